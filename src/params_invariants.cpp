/*
 * Checks a model vector against ordered tables of rules and returns the message of the first rule
 * it breaks, or nothing. A row is a plain range, a dial that needs another dial, or a function
 * over several dials; first_failure walks the rows and the matching check overload builds the text
 * through fill. params_invariants runs chain A, the book rows, the impact-memory group and chain D
 * in that order, so row order decides which message a vector with several failures gets. No state
 * is kept between calls. The tables also feed invariant_dial_ranges, which lists interval bounds.
 */
#include "params_invariants.h"

#include "invariant.h"
#include "market/factors.h"
#include "message_format.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {
namespace {

// Stands for "no ceiling" as an upper bound. With a closed end an infinite value equals the bound
// and passes; with an open end the strict comparison refuses it.
constexpr double INF = std::numeric_limits<double>::infinity();

// The values a plain row accepts. Every test compares numerically, so -0.0 counts as 0.0, and a
// NaN fails every one of them (no ordered comparison with a NaN holds, nor == 0.0).
struct Range {
    // Both bounds start at 0.0 with closed ends, so a default Range accepts nothing but zero until
    // a builder below fills it in.
    double low = 0.0;
    double high = 0.0;
    // An open end refuses the bound itself: with low 0 and high 1, an open high end takes 0.0 and
    // 0.999 and refuses 1.0.
    bool is_low_open = false;
    bool is_high_open = false;
    bool admits_zero = false;  // 0.0, the off value, passes whatever the interval
    // Applied on top of the interval, not instead of it: a whole number outside low and high is
    // still refused.
    bool is_whole_only = false;
    bool is_switch = false;  // exactly 0.0 or 1.0; low and high are not read
};

// These builders fill Range by position: low, high, is_low_open, is_high_open. The two flags are
// both bool, so swapping those fields would still compile and would open the wrong end of the
// ranges built here.
constexpr Range closed(double low, double high) { return {low, high}; }
constexpr Range open_low(double low, double high) { return {low, high, true}; }
constexpr Range open_high(double low, double high) { return {low, high, false, true}; }
constexpr Range open_both(double low, double high) { return {low, high, true, true}; }
// Above `low` with no ceiling: an infinity passes. The finite forms shut it out.
constexpr Range above(double low) { return open_low(low, INF); }
// The open end at infinity refuses infinity because INF < INF is false, while the largest finite
// double still passes.
constexpr Range finite_above(double low) { return open_both(low, INF); }
// Takes `low` itself, unlike finite_above: finite_at_least(1) accepts 1.0 and refuses 0.999 and
// infinity.
constexpr Range finite_at_least(double low) { return open_high(low, INF); }
// Takes the range by value and returns the changed copy, so wrappers nest. zero_or(whole(closed(3,
// 30))) accepts 0.0, 3 and 30, and refuses 2, 3.5 and 31.
constexpr Range whole(Range range) {
    range.is_whole_only = true;
    return range;
}
// Needed where the off value lies outside the working interval or on an open end.
// zero_or(open_low(0.2, 1)) accepts 0.0, 0.5 and 1.0, but refuses 0.1 and 0.2, so there is a gap
// between off and the smallest working value.
constexpr Range zero_or(Range range) {
    range.admits_zero = true;
    return range;
}
// Leaves low and high at their 0.0 defaults. Code that reads the bounds of a row must therefore
// test is_switch first, or it would take a switch for the range [0, 0].
constexpr Range switch_value() {
    Range range;
    range.is_switch = true;
    return range;
}

// Exact equality, so 0.5 and 0.9999 are refused. A NaN equals neither value and is refused too.
bool is_switch(double value) { return value == 0.0 || value == 1.0; }

// A whole value equals its truncation. Below 2^52 in magnitude the cast to int64 truncates
// exactly; every double at or past 2^52, an infinity included, is already whole. No libm.
bool is_whole(double value) {
    // A NaN has to leave before the cast, because converting it to an integer is undefined and
    // neither magnitude test below would catch it.
    if (value != value) return false;
    // This guard also keeps values outside the int64 range away from the cast, where the
    // conversion would be undefined.
    if (value >= 0x1p52 || value <= -0x1p52) return true;
    // The cast drops the fraction toward zero: 3.5 becomes 3 and differs from the original, -2.5
    // becomes -2 and differs, 252.0 comes back unchanged.
    return static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

// The tests go from the special cases to the general one. A switch ignores the other fields, then
// the off value is let through, and only then do the interval and the whole-number rule apply.
bool accepts(const Range& range, double value) {
    if (range.is_switch) return is_switch(value);
    // Comes before the interval test because the off value may lie outside it, as with a range
    // that starts above 0.2.
    if (range.admits_zero && value == 0.0) return true;
    // Both bounds are asked as "is inside" and not as "is outside". A NaN makes each comparison
    // false and so is refused; a test written the other way round would let it through.
    const bool is_above_low = range.is_low_open ? value > range.low : value >= range.low;
    const bool is_below_high = range.is_high_open ? value < range.high : value <= range.high;
    return is_above_low && is_below_high && (!range.is_whole_only || is_whole(value));
}

// The text with each "{}" replaced, in order, by the next argument; the counts must agree.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args) {
    // Copies the text between placeholders and the arguments in turn. Inserted text goes to `out`
    // and is not scanned again, so an argument that itself contained a pair of braces would appear
    // as it is.
    std::string out;
    const std::string_view* arg = args.begin();
    std::size_t from = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos;
         at = text.find("{}", from)) {
        // Fires when the text has more placeholders than arguments, before the argument pointer
        // would be read past its end.
        QV_ASSERT(arg != args.end());
        out += text.substr(from, at - from);
        out += *arg++;
        // Steps over the two characters of the placeholder, so the next search starts in the text
        // that follows it.
        from = at + 2;
    }
    // Catches the opposite miscount, an argument that no placeholder took. A text without
    // placeholders needs an empty argument list.
    QV_ASSERT(arg == args.end());
    out += text.substr(from);
    return out;
}

// Returns an owning string, while fill takes views. The calls are therefore written inside fill's
// argument list, where the temporaries live until fill has returned; a view stored in a variable
// beforehand would dangle.
std::string num(double value) { return render_number(value); }

// Counts placeholders by the same left-to-right, non-overlapping search as fill, so that the
// compile-time check and the run-time replacement agree. It is constexpr because
// placeholders_agree runs it during compilation; a change to the placeholder syntax has to be made
// in both functions.
constexpr std::size_t placeholder_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos;
         at = text.find("{}", at + 2)) {
        ++count;
    }
    return count;
}

// What a plain row's message shows: the value; or the dial's name and value (a text shared by
// several dials); or those and the range's upper bound.
enum class Shows : unsigned char { value, name_value, name_value_bound };

// One dial in one range.
struct RangeRow {
    // The name is used for messages and for the listed ranges, the member pointer for reading the
    // value. The tables produce both from one token through QV_DIAL, so they cannot name different
    // dials.
    std::string_view name;
    double ModelParams::*dial;
    Range range;
    std::string_view text;
    // Must match the number of placeholders in `text`: one, two or three. Rows with a text of
    // their own leave the default, since such a text spells the dial's name out.
    Shows shows = Shows::value;
};

// A dial that means something only beside another: fails when `dial` is not 0.0 and `needed` is
// 0.0. The message shows the dial's value.
struct NeedsRow {
    // The pair is directional. A zero `dial` passes whatever `needed` holds, and a nonzero
    // `needed` with a zero `dial` is fine as well. Range checks on either dial belong in rows of
    // their own.
    double ModelParams::*dial;
    double ModelParams::*needed;
    std::string_view text;
};

// A row that reads several dials or builds its message from more than the value.
using CompositeRow = std::optional<std::string> (*)(const ModelParams&);

using Row = std::variant<RangeRow, NeedsRow, CompositeRow>;

// Reads the dial through its member pointer and builds a message only on refusal, so an accepted
// value costs no string work.
std::optional<std::string> check(const ModelParams& p, const RangeRow& row) {
    const double value = p.*row.dial;
    if (accepts(row.range, value)) return std::nullopt;
    switch (row.shows) {
        case Shows::value:
            return fill(row.text, {num(value)});
        case Shows::name_value:
            return fill(row.text, {row.name, num(value)});
        case Shows::name_value_bound:
            // The bound in the message is taken from the row's own range, so changing the range
            // changes the text with it. The number is shown alike for an open and a closed end;
            // the brackets come from the text.
            return fill(row.text, {row.name, num(value), num(row.range.high)});
    }
    // Reached only if `shows` holds none of the three enumerators. A new enumerator needs a case
    // above and a count in placeholders_agree.
    QV_ASSERT(false);
    return std::nullopt;
}

// A NaN is unequal to zero, so a NaN in `dial` counts as set, and a NaN in `needed` also counts as
// set and satisfies the row. This check therefore does not replace a range row for either dial.
std::optional<std::string> check(const ModelParams& p, const NeedsRow& row) {
    const double value = p.*row.dial;
    if (value != 0.0 && p.*row.needed == 0.0) return fill(row.text, {num(value)});
    return std::nullopt;
}

// Lets a function row go through the same overload set as the data rows. The function decides for
// itself and returns a finished message or nothing.
std::optional<std::string> check(const ModelParams& p, const CompositeRow& row) { return row(p); }

// The first failing row's message; the rows after it are not evaluated.
std::optional<std::string> first_failure(const ModelParams& p, std::span<const Row> rows) {
    // Stopping early lets a later row build on what earlier rows have established, such as a dial
    // already known to lie in its range. Moving a row can change both the message and what the
    // rows after it may assume.
    for (const Row& row : rows) {
        // The generic lambda is instantiated for each alternative of Row and overload resolution
        // picks the check. A new alternative without a check overload fails to compile here.
        std::optional<std::string> failure =
            std::visit([&p](const auto& r) { return check(p, r); }, row);
        if (failure) return failure;
    }
    return std::nullopt;
}

// Pairs a dial with its printable name, for the rows that search a list and report which entry was
// set.
struct NamedDial {
    std::string_view name;
    double ModelParams::*dial;
};

// The first of `dials` that is not 0.0 (a NaN counts as set), or nothing.
const NamedDial* first_set(const ModelParams& p, std::span<const NamedDial> dials) {
    // Array order is the order of reporting: with two dials set, the earlier entry is named and
    // the other comes to light once the first is cleared. The result points into the caller's
    // array, so that array must outlive it; the arrays passed in this code have static storage.
    for (const NamedDial& d : dials) {
        if (p.*d.dial != 0.0) return &d;
    }
    return nullptr;
}

// Expands to two initialisers, the field's name as a string and the pointer to the member, which
// fill the first two members of RangeRow or NamedDial. Renaming a field in ModelParams thus
// changes the reported name too, while the names written inside the message texts have to be
// edited by hand.
#define QV_DIAL(field) #field, &ModelParams::field

// A1: the slow VIX level needs a stationary persistence.
constexpr std::string_view LEVEL_PERSISTENCE_TEXT =
    "vix_level_sigma is {} but vix_level_persistence is {}. A slow level at or past a persistence "
    "of one has no stationary dispersion to open from or normalise against; it is a random walk "
    "on the VIX's own scale. Set the persistence inside [0, 1) or the sigma to 0.0.";

// With sigma at 0.0 the persistence is not judged, so a vector with the level off may hold any
// persistence. With sigma set, 0.95 passes, and 1.0, -0.1 and NaN are refused.
std::optional<std::string> level_persistence_row(const ModelParams& p) {
    if (p.vix_level_sigma == 0.0 || accepts(open_high(0, 1), p.vix_level_persistence)) {
        return std::nullopt;
    }
    return fill(LEVEL_PERSISTENCE_TEXT, {num(p.vix_level_sigma), num(p.vix_level_persistence)});
}

// A3: the epicentre names' total volatility is scaled by e while the market factor keeps its
// share 0.3916 of a name's variance and the epicentre sector carries 0.1019 of the non-market
// variance (0.6084). The solved squares q and k must stay positive; the interval's ends are
// where they vanish. Evaluated exactly in this order of operations: the ends are sharp.
constexpr std::string_view EPICENTRE_EXTRA_TEXT =
    "crisis_epicentre_extra is {}. It is a multiple on the epicentre names' TOTAL volatility, the "
    "market factor carries {} of a name's variance and is not scaled, and the epicentre sector "
    "carries {} of the roster's non-market variance, whose mean the solve holds -- so the solved "
    "squares are ({}, {}) and an extra outside ({}, {}) asks a name for a negative variance: "
    "below it the epicentre's own non-market parts, above it every other name's. Set it inside "
    "that interval, or to 0.0, where the mechanism does not run.";

// Zero means off and leaves before the solve. Any other value, including a NaN, is put to the
// tests below.
std::optional<std::string> epicentre_extra_row(const ModelParams& p) {
    const double e = p.crisis_epicentre_extra;
    if (e == 0.0) return std::nullopt;
    // The solve gives two squares: `home` for the epicentre's own parts and `away` for the other
    // names. Both have to be positive, since they stand for variances.
    const market::EpicentreParts squares = market::epicentre_squares(e);
    const double k = squares.away;
    const double q = squares.home;
    // The strict comparisons refuse the end points themselves, where a square vanishes. They are
    // also false for a NaN, which sends it on to the message.
    if (k > 0.0 && market::EPICENTRE_EXTRA_MIN < e && e < market::EPICENTRE_EXTRA_MAX &&
        q > 0.0) {
        return std::nullopt;
    }
    // Seven placeholders, filled in the order of the text: the extra, the two shares, the
    // epicentre's square before the other names' square, then the lower and upper limits. q and k
    // have the same type, so exchanging them would go unnoticed by the compiler and by the count
    // check.
    return fill(EPICENTRE_EXTRA_TEXT,
                {num(e), num(market::EPICENTRE_MARKET_SHARE), num(market::EPICENTRE_SECTOR_SHARE),
                 num(q), num(k), num(market::EPICENTRE_EXTRA_MIN),
                 num(market::EPICENTRE_EXTRA_MAX)});
}

// A25: the live mark is on only with the close's re-mark on. With the re-mark off, a live value
// of exactly 1.0 is told why it needs the re-mark; any other value is told it is a switch.
constexpr std::string_view LIVE_WITHOUT_REMARK_TEXT =
    "rate_intraday_live is {} but rate_close_remark is 0. The live mark commits nothing, so "
    "without the close's re-mark the curve it anticipated would reach the rate indices only at "
    "the next open: with rate_intraday_live on, rate_close_remark is 1.0.";
// Used when the re-mark dial is neither 0.0 nor 1.0, whatever the live dial holds.
constexpr std::string_view REMARK_SWITCH_TEXT =
    "rate_close_remark is {}. It is a switch, 0.0 off or 1.0 on, and 1.0 while rate_intraday_live "
    "is on.";
// Serves two branches of rate_remark_row: a live value that is no switch value with the re-mark
// off, and the same with the re-mark on.
constexpr std::string_view LIVE_SWITCH_TEXT =
    "rate_intraday_live is {}. It is a switch, 0.0 off or 1.0 on, and on only with "
    "rate_close_remark on.";

// One row covers both dials because the right message depends on the pair. Accepted pairs of
// re-mark and live are (0, 0), (1, 0) and (1, 1).
std::optional<std::string> rate_remark_row(const ModelParams& p) {
    const double remark = p.rate_close_remark;
    const double live = p.rate_intraday_live;
    if (remark == 0.0) {
        if (live == 0.0) return std::nullopt;
        // With the re-mark off, live at 1.0 is a valid switch value in the wrong company and gets
        // the explanation. Live at 0.5 or NaN is no switch value at all and gets the switch text.
        return fill(live == 1.0 ? LIVE_WITHOUT_REMARK_TEXT : LIVE_SWITCH_TEXT, {num(live)});
    }
    // The re-mark is judged before the live dial, so with both at 0.5 the message names
    // rate_close_remark. A NaN re-mark ends here too, because it is unequal to 0.0 and to 1.0.
    if (remark != 1.0) return fill(REMARK_SWITCH_TEXT, {num(remark)});
    if (!is_switch(live)) return fill(LIVE_SWITCH_TEXT, {num(live)});
    return std::nullopt;
}

// A30: the night ratio adds a night, the shares split the day; not both.
constexpr std::string_view NIGHT_SPLIT_TEXT =
    "overnight_variance_ratio is {} and a night share is set (overnight_market_share {}, "
    "overnight_idio_share {}). The ratio ADDS a night to the day and the shares SPLIT the day "
    "between the night and the session; set one or the other.";

// Either share alone is enough to count as a split. A ratio of 0.2 with both shares at 0.0 passes,
// shares with the ratio at 0.0 pass, and a ratio of 0.2 beside an idio share of 0.3 is refused
// with the three values shown.
std::optional<std::string> night_split_row(const ModelParams& p) {
    const bool is_split = p.overnight_market_share != 0.0 || p.overnight_idio_share != 0.0;
    if (p.overnight_variance_ratio == 0.0 || !is_split) return std::nullopt;
    return fill(NIGHT_SPLIT_TEXT, {num(p.overnight_variance_ratio), num(p.overnight_market_share),
                                   num(p.overnight_idio_share)});
}

// A35: the earnings surprise is priced at the opening print, which only a night split has.
constexpr std::string_view SURPRISE_SPLIT_TEXT =
    "earnings_surprise_sigma is {} and no night share is set. The surprise is realised at the "
    "reaction session's opening print, which only a split prices; set overnight_idio_share (or "
    "overnight_market_share) too.";

// One share is enough, and the row does not ask which. The shares' own ranges have been checked by
// the A29 rows before this one runs.
std::optional<std::string> surprise_split_row(const ModelParams& p) {
    const bool is_split = p.overnight_market_share != 0.0 || p.overnight_idio_share != 0.0;
    if (p.earnings_surprise_sigma == 0.0 || is_split) return std::nullopt;
    return fill(SURPRISE_SPLIT_TEXT, {num(p.earnings_surprise_sigma)});
}

// A42: the slow component's GJR loading gives back half of itself from the persistence the slow
// component keeps on its own level, so it may be at most twice that share.
constexpr std::string_view SLOW_GAMMA_TEXT =
    "market_vol_slow_gamma is {}, and the slow component carries only {} of its persistence on "
    "its own level ((1 - market_vol_slow_gain) * market_vol_slow_persistence). The dial gives "
    "back half of itself from that share, so it may be at most twice it.";

// Bounds one dial by two others, which a plain range cannot express. Its place after A41 means
// gamma is already in [0, 1] when the chain gets here.
std::optional<std::string> slow_gamma_row(const ModelParams& p) {
    const double gamma = p.market_vol_slow_gamma;
    if (gamma == 0.0) return std::nullopt;
    const double own_share = (1.0 - p.market_vol_slow_gain) * p.market_vol_slow_persistence;
    // With a slow gain of 0.75 and a persistence of 0.8, the share kept is 0.25 * 0.8 = 0.2. A
    // gamma of 0.3 gives back 0.15 and passes; a gamma of 0.5 would give back 0.25 and is refused.
    // The limit itself passes.
    if (own_share >= gamma * 0.5) return std::nullopt;
    return fill(SLOW_GAMMA_TEXT, {num(gamma), num(own_share)});
}

// A68: while the recovery release is on, its scale divides the rally and must be above 0.
constexpr std::string_view RECOVERY_SCALE_TEXT =
    "market_vol_cycle_recovery_scale is {} with market_vol_cycle_recovery_release set. It is the "
    "rally off the low, in log points of the index, at which the release is complete, in (0, 2].";

// Runs before the plain row A69, which accepts a scale of 0.0. With the release on, a zero scale
// is stopped here; with the release off, this row is silent and A69 still holds the scale to [0,
// 2].
std::optional<std::string> recovery_scale_row(const ModelParams& p) {
    const double scale = p.market_vol_cycle_recovery_scale;
    // open_low refuses 0.0 itself but keeps 2.0, as the (0, 2] in the text says.
    if (p.market_vol_cycle_recovery_release == 0.0 || accepts(open_low(0, 2), scale)) {
        return std::nullopt;
    }
    return fill(RECOVERY_SCALE_TEXT, {num(scale)});
}

// A74: the stress premium reads the identity's read-back at the anchor memory's rate.
constexpr std::string_view STRESS_PREMIUM_TEXT =
    "vix_stress_premium is {} but vix_level_identity is {} and vix_anchor_memory is {}. The "
    "premium reads the identity's variance read-back at the anchor memory's rate, so it needs "
    "both. Set them, or vix_stress_premium to 0.0.";

// A NeedsRow names one needed dial, and this premium needs two, so the condition is written out.
// The message shows both, which tells the reader which of them is at zero.
std::optional<std::string> stress_premium_row(const ModelParams& p) {
    if (p.vix_stress_premium == 0.0) return std::nullopt;
    // Asks only that both dials are set. The range of vix_anchor_memory is checked later, in row
    // D4.
    if (p.vix_level_identity != 0.0 && p.vix_anchor_memory != 0.0) return std::nullopt;
    return fill(STRESS_PREMIUM_TEXT,
                {num(p.vix_stress_premium), num(p.vix_level_identity), num(p.vix_anchor_memory)});
}

// A96: a switch first; on, it needs a prehistory to carry the valuation state from. The second
// text states the value 1 outright: only a switch that is on reaches it.
constexpr std::string_view VALUATION_SWITCH_TEXT =
    "market_prehistory_valuation is {}. It is a switch: 0 opens the valuation state as it stood, "
    "1 carries it from the market's prehistory.";
// Has no placeholders, so it is filled with an empty argument list.
constexpr std::string_view VALUATION_PREHISTORY_TEXT =
    "market_prehistory_valuation is 1 but market_prehistory_sessions is 0. The valuation state is "
    "carried from the market's prehistory, so set the prehistory's length as well.";

// The switch test comes first so that a value such as 0.5 is told it is no switch, instead of
// being told about the missing prehistory.
std::optional<std::string> prehistory_valuation_row(const ModelParams& p) {
    const double valuation = p.market_prehistory_valuation;
    if (!is_switch(valuation)) return fill(VALUATION_SWITCH_TEXT, {num(valuation)});
    // After the switch test, a nonzero valuation here can only be 1.0. The length has passed A95
    // by now, so it is a whole number from 0 to 2520, and zero is the one value that fails.
    if (valuation != 0.0 && p.market_prehistory_sessions == 0.0) {
        return fill(VALUATION_PREHISTORY_TEXT, {});
    }
    return std::nullopt;
}

// A102 to A104: each of the idiosyncratic variance state's two weights is in [0, 1), then their
// sum is under 1. The texts show each weight's room beside the other (1 less the other).
constexpr std::string_view IDIO_ALPHA_TEXT =
    "idio_vol_alpha is {}. It is the idiosyncratic variance state's shock share, in [0, {}) "
    "beside idio_vol_beta {}: at least 0, and under 1 less the persistence, or the state has no "
    "mean of one to revert to.";
// Mirrors the alpha text with the roles exchanged: the dial, the room left beside the other
// weight, then the other weight.
constexpr std::string_view IDIO_BETA_TEXT =
    "idio_vol_beta is {}. It is the idiosyncratic variance state's persistence, in [0, {}) beside "
    "idio_vol_alpha {}: at least 0, and under 1 less the shock share, or the state has no mean of "
    "one to revert to.";
// Shows both weights first and then the room of each. The third value belongs to alpha and is 1
// less beta; the fourth belongs to beta and is 1 less alpha.
constexpr std::string_view IDIO_SUM_TEXT =
    "idio_vol_alpha is {}, and idio_vol_beta is {}. Their sum must be under 1, or the "
    "idiosyncratic variance state has no mean of one to revert to, so idio_vol_alpha is in [0, "
    "{}) here and idio_vol_beta in [0, {}).";

// Tests alpha alone against [0, 1). Beta appears in the message but does not decide; the joint
// limit is left to idio_sum_row.
std::optional<std::string> idio_alpha_row(const ModelParams& p) {
    if (accepts(open_high(0, 1), p.idio_vol_alpha)) return std::nullopt;
    return fill(IDIO_ALPHA_TEXT,
                {num(p.idio_vol_alpha), num(1.0 - p.idio_vol_beta), num(p.idio_vol_beta)});
}

// Reached in the chain only once alpha has passed, so the room printed here, 1 less alpha, lies in
// (0, 1].
std::optional<std::string> idio_beta_row(const ModelParams& p) {
    if (accepts(open_high(0, 1), p.idio_vol_beta)) return std::nullopt;
    return fill(IDIO_BETA_TEXT,
                {num(p.idio_vol_beta), num(1.0 - p.idio_vol_alpha), num(p.idio_vol_alpha)});
}

// The two rows before it have put both weights in [0, 1), but that does not bound their sum. Alpha
// 0.25 with beta 0.875 gives 1.125 and is refused, and the text allows alpha under 0.125 beside
// that beta and beta under 0.75 beside that alpha.
std::optional<std::string> idio_sum_row(const ModelParams& p) {
    // Strictly under one: 0.25 with 0.75 sums to exactly 1.0 and is refused.
    if (p.idio_vol_alpha + p.idio_vol_beta < 1.0) return std::nullopt;
    return fill(IDIO_SUM_TEXT, {num(p.idio_vol_alpha), num(p.idio_vol_beta),
                                num(1.0 - p.idio_vol_beta), num(1.0 - p.idio_vol_alpha)});
}

// B2: with no latent depth its shape dials are read by nothing; the first set one is named.
constexpr std::string_view DEPTH_SHAPE_TEXT =
    "{} is {} but book_depth_coefficient is 0: it shapes the latent depth and is read by nothing "
    "without it.";

// The order is the order of blame: exponent before reach before nesting. A new shape dial of the
// latent depth has to be added here, or setting it without a depth would pass this row.
constexpr NamedDial DEPTH_SHAPE_DIALS[] = {
    {QV_DIAL(book_depth_exponent)},
    {QV_DIAL(book_depth_reach)},
    {QV_DIAL(book_depth_nesting)},
};

// Runs before the range rows of these dials. An exponent of 3.0 with no depth is therefore told
// that nothing reads it; with a depth set, the same value goes on to B3 and is told its range.
std::optional<std::string> depth_shape_row(const ModelParams& p) {
    if (p.book_depth_coefficient != 0.0) return std::nullopt;
    const NamedDial* set = first_set(p, DEPTH_SHAPE_DIALS);
    if (set == nullptr) return std::nullopt;
    // Name and value both come from the entry that was found, so the message cannot pair one
    // dial's name with another's number.
    return fill(DEPTH_SHAPE_TEXT, {set->name, num(p.*set->dial)});
}

// B7: the refill restores consumed latent depth, which exists only in a shared book with depth.
constexpr std::string_view REFILL_TEXT =
    "book_refill_half_life is {} but the consumed latent depth it refills needs book_shared on "
    "and book_depth_coefficient off zero: it is read by nothing without both.";

// A half-life of 0.0 passes without either of the other dials. B6 has already held the value to
// [0, 390].
std::optional<std::string> refill_row(const ModelParams& p) {
    if (p.book_refill_half_life == 0.0) return std::nullopt;
    // Both conditions must hold together: a depth without a shared book is refused just like a
    // shared book without depth. The text names the two requirements and does not say which one
    // failed.
    if (p.book_depth_coefficient != 0.0 && p.book_shared != 0.0) return std::nullopt;
    return fill(REFILL_TEXT, {num(p.book_refill_half_life)});
}

// D5: with no anchor weight its shape dials are read by nothing; the first set one is named.
constexpr std::string_view ANCHOR_SHAPE_TEXT =
    "{} is {} but vix_anchor_weight is 0. It shapes the anchor weight's pull and with no weight "
    "it is read by nothing. Set vix_anchor_weight, or {} to 0.0.";

// Lists the dials that hang directly on vix_anchor_weight. The dials that hang on the level law
// are in LEVEL_SHAPE_DIALS, one step further down.
constexpr NamedDial ANCHOR_SHAPE_DIALS[] = {
    {QV_DIAL(vix_anchor_centre)},
    {QV_DIAL(vix_anchor_weight_level)},
    {QV_DIAL(vix_anchor_weight_level_cap)},
};

// With the weight set, the shape dials are free as far as this row goes, and their ranges follow
// in D6 to D8. With it at zero, a centre of 0.5 is refused although it is inside its own range.
std::optional<std::string> anchor_shape_row(const ModelParams& p) {
    if (p.vix_anchor_weight != 0.0) return std::nullopt;
    const NamedDial* set = first_set(p, ANCHOR_SHAPE_DIALS);
    if (set == nullptr) return std::nullopt;
    // The name is passed twice because the text ends by offering two remedies, setting the weight
    // or zeroing the dial that was named.
    return fill(ANCHOR_SHAPE_TEXT, {set->name, num(p.*set->dial), set->name});
}

// D9: with no level law its shape dials are read by nothing; the first set one is named.
constexpr std::string_view LEVEL_SHAPE_TEXT =
    "{} is {} but vix_anchor_weight_level is 0: it shapes the level law and is read by nothing "
    "without it.";

// These depend on vix_anchor_weight_level, which itself depends on vix_anchor_weight. A knee set
// with both at zero passes D5, where it is not listed, and is caught by this list in D9.
constexpr NamedDial LEVEL_SHAPE_DIALS[] = {
    {QV_DIAL(vix_anchor_weight_level_knee)},
    {QV_DIAL(vix_anchor_weight_level_below)},
    {QV_DIAL(vix_anchor_weight_level_knee_fixed)},
};

// Comes after D5, so if the level law is on here, the anchor weight is on as well. Its position
// ahead of D10 to D12 gives a dial that nothing reads this message and not one about its range.
std::optional<std::string> level_shape_row(const ModelParams& p) {
    if (p.vix_anchor_weight_level != 0.0) return std::nullopt;
    const NamedDial* set = first_set(p, LEVEL_SHAPE_DIALS);
    if (set == nullptr) return std::nullopt;
    return fill(LEVEL_SHAPE_TEXT, {set->name, num(p.*set->dial)});
}

// Texts shared by several dials of one row, the dial's name first.
constexpr std::string_view SWITCH_TEXT = "{} is {}. It is a switch: 0.0 off, 1.0 on.";
// The upper bound is a placeholder filled from the row, while the lower bound of 0 is fixed in the
// text. A row that uses this text must therefore have a closed range starting at 0.
constexpr std::string_view YIELD_POINTS_TEXT =
    "{} is {}. It is in percentage points of yield, in [0, {}].";
// The interval is part of the text and is not filled in, so the rows sharing it must keep the
// range closed(0, 0.9). A change to one side has to be made on the other.
constexpr std::string_view NIGHT_SHARE_TEXT =
    "{} is {}. It is the night's share of the day's variance, in [0, 0.9]; 0 is no split.";
// States the three parts of its rows' range: whole numbers, the interval [3, 30], and the extra
// value 0.0. So 5.0 and 0.0 pass, and 2.0, 4.5 and 31.0 are refused.
constexpr std::string_view DEGREES_OF_FREEDOM_TEXT =
    "{} is {}. It is a student t's degrees of freedom, a whole number in [3, 30], or 0.0 for a "
    "normal.";
// Leaves the ceiling open because the rows that share it differ: the three sigmas stop at 20 and
// the volume multiple at 10.
constexpr std::string_view EARNINGS_SIZE_TEXT = "{} is {}. It is in [0, {}]; 0 is off.";
// Shared by three dials with the same fixed interval, so it needs the name and the value but no
// bound.
constexpr std::string_view WEIGHT_TEXT = "{} is {}. It is a weight in [0, 1].";
// The ceiling of 390 stands in the text and again in the ranges of the two rows that use it; the
// two have to be changed together.
constexpr std::string_view TICK_HALF_LIFE_TEXT =
    "{} is {}. It is a half-life in ticks inside the 390-tick session, in [0, 390]; 0.0 is the "
    "straight-line spread.";

// Chain A, rows A1 to A133 in order.
constexpr Row CHAIN_A[] = {
    // A1
    &level_persistence_row,
    // A2
    NeedsRow{&ModelParams::vix_level_sigma, &ModelParams::vix_level_identity,
             "vix_level_sigma is {} but vix_level_identity is 0. The VIX level multiplies the "
             "target the identity derives from the index's own variance; off the identity the "
             "target is the phase table and the multiplier is not applied, so a non-zero sigma "
             "would be a dial that reads as live and does nothing."},
    // A3
    &epicentre_extra_row,
    // A4
    RangeRow{QV_DIAL(vix_level_loop_gain), zero_or(above(0)),
             "vix_level_loop_gain is {}. It divides the VIX level's dispersion and the loop's own "
             "transmission is 1 / (1 - h) with h the read-back's held-VIX elasticity in [0, 1), "
             "so it is never below one and never negative. A non-positive value would flip the "
             "level's sign or divide by nothing. Set it above zero or to 0.0, where it is not "
             "applied."},
    // A5
    NeedsRow{&ModelParams::vix_level_loop_gain, &ModelParams::vix_level_sigma,
             "vix_level_loop_gain is {} but vix_level_sigma is 0. The gain corrects the slow "
             "level's dispersion for what the variance loop does to it on the way to the VIX, and "
             "with no level there is nothing to correct, so it would read as live and do nothing. "
             "Set vix_level_sigma or the gain to 0.0."},
    // A6
    RangeRow{QV_DIAL(vix_anchor_reversion), zero_or(open_both(0, 1)),
             "vix_anchor_reversion is {}. It is the share of the distance to the identity's "
             "anchor the VIX takes in ONE session, added to the step beside vix_mean_reversion, "
             "so it lives in [0, 1): at or above one the step lands on or past the anchor every "
             "day and the reversion becomes an oscillation, and below zero it pushes the VIX away "
             "from the anchor it is named for. Set it inside [0, 1), or to 0.0, where the term is "
             "not added at all."},
    // A7
    NeedsRow{&ModelParams::vix_anchor_reversion, &ModelParams::vix_level_identity,
             "vix_anchor_reversion is {} but vix_level_identity is 0. The reversion pulls the VIX "
             "toward the DERIVED identity anchor -- the VIX the index's own variance implies at "
             "the unconditional point -- times the slow level multiplier, and off the identity "
             "there is no such anchor: `derive_vix_anchor` returns the dial "
             "`market_vol_vix_anchor` and the VIX's target is the phase table, so the term would "
             "pull a VIX on one scale toward a level on another. Set vix_level_identity to 1.0, "
             "or vix_anchor_reversion to 0.0."},
    // A8
    RangeRow{QV_DIAL(vix_anchor_weight), zero_or(open_both(0, 1)),
             "vix_anchor_weight is {}. It is the anchor's share of the VIX's target in logs, so "
             "it lives in [0, 1): at one the VIX ignores the index's variance altogether. Set it "
             "inside [0, 1), or to 0.0."},
    // A9
    RangeRow{QV_DIAL(macro_compound_days_per_year), closed(1, 366),
             "macro_compound_days_per_year is {}. It is the number of economy steps a year's GDP "
             "and CPI growth is compounded over: 365.0 on the calendar, 252.0 on the session clock. "
             "Set it inside [1, 366]."},
    // A10
    RangeRow{QV_DIAL(market_vol_vix_exponent_below), zero_or(finite_above(0)),
             "market_vol_vix_exponent_below is {}. It is the exponent on the VIX ratio below the "
             "anchor, so it is positive and finite, or 0.0 to read market_vol_vix_exponent on "
             "both sides."},
    // A11
    RangeRow{QV_DIAL(macro_calendar_days_per_year), whole(closed(24, 365)),
             "macro_calendar_days_per_year is {}. It is the number of economy steps in a macro "
             "year: 365.0 on the calendar, 252.0 on the session calendar. Set a whole number inside "
             "[24, 365]."},
    // A12
    RangeRow{QV_DIAL(cycle_nowcast_accuracy), zero_or(open_low(0.2, 1)),
             "cycle_nowcast_accuracy is {}. It is the probability a session's report names the "
             "true phase, in (0.2, 1], or 0.0 to price the true phase."},
    // A13
    RangeRow{QV_DIAL(corporate_spread_cycle), closed(0, 1),
             "corporate_spread_cycle is {}. It is a share, in [0, 1]."},
    // A14
    RangeRow{QV_DIAL(earnings_anticipation_drift_share), closed(0, 1),
             "earnings_anticipation_drift_share is {}. It is a share, in [0, 1]; 0 prices the "
             "anticipated level as it stood."},
    // A15
    RangeRow{QV_DIAL(earnings_anticipation_drift_half_life), closed(0, 5040),
             "earnings_anticipation_drift_half_life is {}. It is sessions, in [0, 5040]; 0 is "
             "1260."},
    // A16
    RangeRow{QV_DIAL(fed_growth_cut), closed(-5, 5),
             "fed_growth_cut is {}. It is a growth rate in per cent a year, in [-5, 5]; 0 is off."},
    // A17
    RangeRow{QV_DIAL(cycle_publication_lag_draw), switch_value(),
             "cycle_publication_lag_draw is {}. It is a switch: 0 (the fixed "
             "cycle_publication_lag) or 1 (a lag drawn for each turn)."},
    // A18
    RangeRow{QV_DIAL(cycle_us_calibration), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(fed_liftoff_rule), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(market_pe_buybacks), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(news_quote_revision), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(closing_auction), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(flight_to_quality_day), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(corporate_yield_daily), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(macro_pins_hold), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(macro_publication_repricing), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(book_shared), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(book_resting), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(book_arrival_shuffle), switch_value(), SWITCH_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(book_cross_at_limit), switch_value(), SWITCH_TEXT, Shows::name_value},
    // A19
    RangeRow{QV_DIAL(treasury_10y_noise), closed(0, 0.5), YIELD_POINTS_TEXT,
             Shows::name_value_bound},
    RangeRow{QV_DIAL(treasury_2y_noise), closed(0, 0.5), YIELD_POINTS_TEXT,
             Shows::name_value_bound},
    RangeRow{QV_DIAL(flight_to_quality_gain), closed(0, 0.5), YIELD_POINTS_TEXT,
             Shows::name_value_bound},
    // A20
    RangeRow{QV_DIAL(earnings_cycle_depth), closed(0, 1.5),
             "earnings_cycle_depth is {}. It is a log level in [0, 1.5]; 0.0 is no cycle."},
    // A21
    RangeRow{QV_DIAL(earnings_cycle_upside), closed(0, 1),
             "earnings_cycle_upside is {}. It is a share of the depth, in [0, 1]."},
    // A22
    RangeRow{QV_DIAL(earnings_cycle_half_life), closed(1, 2520),
             "earnings_cycle_half_life is {}. It is a half-life in sessions, in [1, 2520]."},
    // A23
    RangeRow{QV_DIAL(earnings_anticipation_half_life), closed(0, 5040),
             "earnings_anticipation_half_life is {}. It is a half-life in sessions, in [0, 5040]; "
             "0 is off."},
    // A24
    RangeRow{QV_DIAL(buyback_accrual), switch_value(),
             "buyback_accrual is {}. It is a switch: 0.0 is the term that stood, 1.0 accrues the "
             "share count."},
    // A25
    &rate_remark_row,
    // A26
    RangeRow{QV_DIAL(fed_stress_cut), closed(0, 1),
             "fed_stress_cut is {}. It is a cut in points per step, in [0, 1]; 0 is off."},
    // A27
    RangeRow{QV_DIAL(fed_stress_vix), closed(10, 200),
             "fed_stress_vix is {}. It is a VIX level, in [10, 200]."},
    // A28
    RangeRow{QV_DIAL(fed_stress_inflation_gap), closed(0, 10),
             "fed_stress_inflation_gap is {}. It is points of inflation over target, in [0, 10]."},
    // A29
    RangeRow{QV_DIAL(overnight_market_share), closed(0, 0.9), NIGHT_SHARE_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(overnight_idio_share), closed(0, 0.9), NIGHT_SHARE_TEXT, Shows::name_value},
    // A30
    &night_split_row,
    // A31
    RangeRow{QV_DIAL(overnight_idio_df), zero_or(whole(closed(3, 30))), DEGREES_OF_FREEDOM_TEXT,
             Shows::name_value},
    RangeRow{QV_DIAL(earnings_surprise_df), zero_or(whole(closed(3, 30))), DEGREES_OF_FREEDOM_TEXT,
             Shows::name_value},
    // A32
    RangeRow{QV_DIAL(earnings_surprise_sigma), closed(0, 20), EARNINGS_SIZE_TEXT,
             Shows::name_value_bound},
    RangeRow{QV_DIAL(earnings_session_sigma), closed(0, 20), EARNINGS_SIZE_TEXT,
             Shows::name_value_bound},
    RangeRow{QV_DIAL(earnings_followthrough_sigma), closed(0, 20), EARNINGS_SIZE_TEXT,
             Shows::name_value_bound},
    RangeRow{QV_DIAL(earnings_volume_multiple), closed(0, 10), EARNINGS_SIZE_TEXT,
             Shows::name_value_bound},
    // A33
    RangeRow{QV_DIAL(earnings_cycle_report_share), closed(0, 1),
             "earnings_cycle_report_share is {}. It is a share of the cycle's move, in [0, 1]."},
    // A34
    NeedsRow{&ModelParams::earnings_cycle_report_share, &ModelParams::earnings_surprise_sigma,
             "earnings_cycle_report_share is {} and earnings_surprise_sigma is 0.0. The share is "
             "given back at a name's report, and without the calendar no name reports; set the "
             "calendar too."},
    // A35
    &surprise_split_row,
    // A36
    RangeRow{QV_DIAL(pinned_vix_feedback), closed(0, 1),
             "pinned_vix_feedback is {}. It is the share of the gap to the pinned VIX's excess a "
             "VIX pin prices, in [0, 1]: 0 is off, 1 the whole gap."},
    // A37
    RangeRow{QV_DIAL(pinned_vix_variance_share), closed(0, 1),
             "pinned_vix_variance_share is {}. It is the most of a session's market-factor "
             "variance a pinned VIX's priced move may take, in [0, 1]."},
    // A38
    RangeRow{QV_DIAL(pinned_vix_calm_knee), closed(0, 200),
             "pinned_vix_calm_knee is {}. It is the VIX level from which a pinned VIX is priced "
             "below the knee, in [0, 200]; 0 is none."},
    // A39
    RangeRow{QV_DIAL(pinned_vix_calm_share), closed(0, 1),
             "pinned_vix_calm_share is {}. It is the calm line's slope as a share of the knee's, "
             "in [0, 1]."},
    // A40
    RangeRow{QV_DIAL(pinned_vix_priced_cap), closed(0, 1),
             "pinned_vix_priced_cap is {}. It is a switch, in [0, 1]."},
    // A41
    RangeRow{QV_DIAL(market_vol_slow_gamma), closed(0, 1),
             "market_vol_slow_gamma is {}. It is a GJR loading on the slow component's squared "
             "shock, in [0, 1]."},
    // A42
    &slow_gamma_row,
    // A43
    RangeRow{QV_DIAL(market_vol_leverage), closed(0, 50),
             "market_vol_leverage is {}. It is a gain on log variance per unit of the return "
             "memory, in [0, 50]; 0 is off."},
    // A44
    RangeRow{QV_DIAL(market_vol_leverage_half_life), closed(0, 2520),
             "market_vol_leverage_half_life is {}. It is a half-life in sessions, in [0, 2520]."},
    // A45
    NeedsRow{&ModelParams::market_vol_leverage, &ModelParams::market_vol_leverage_half_life,
             "market_vol_leverage is {} but market_vol_leverage_half_life is 0. The return memory "
             "needs a half-life in sessions."},
    // A46
    RangeRow{QV_DIAL(market_vol_leverage_down), closed(0, 1),
             "market_vol_leverage_down is {}. It is the share of an up day the return memory "
             "ignores, in [0, 1]."},
    // A47
    RangeRow{QV_DIAL(market_beta_normalise), closed(0, 1),
             "market_beta_normalise is {}. It is the power of the roster's cap-weighted beta each "
             "name's beta is divided by, in [0, 1]."},
    // A48
    RangeRow{QV_DIAL(market_vol_leverage_standardise), closed(0, 1),
             "market_vol_leverage_standardise is {}. It is the power on the day's own sd the "
             "return memory counts a day in, in [0, 1]."},
    // A49
    RangeRow{QV_DIAL(market_day_tail_df), zero_or(closed(3, 200)),
             "market_day_tail_df is {}. It is the degrees of freedom of the day's market draw, in "
             "[3, 200], or 0.0 for a normal day."},
    // A50
    RangeRow{QV_DIAL(market_day_tail_state_share), closed(0, 1),
             "market_day_tail_state_share is {}. It is the share of the day's t scale the market "
             "variance state reads, in [0, 1]."},
    // A51
    RangeRow{QV_DIAL(buyback_yield_cap), closed(0, 1),
             "buyback_yield_cap is {}. It is an annual yield, in [0, 1]; 0 is none."},
    // A52
    RangeRow{QV_DIAL(dividend_payout_share), closed(0, 2),
             "dividend_payout_share is {}. It is a scale on the sector payout, in [0, 2]; 0 is no "
             "dividend."},
    // A53
    RangeRow{QV_DIAL(dividend_growth_cutoff), closed(0, 10),
             "dividend_growth_cutoff is {}. It is a revenue growth rate, in [0, 10]."},
    // A54
    RangeRow{QV_DIAL(dividend_adjustment_speed), open_low(0, 1),
             "dividend_adjustment_speed is {}. It is an annual adjustment speed, in (0, 1]."},
    // A55
    RangeRow{QV_DIAL(dividend_yield_ceiling), closed(1, 100),
             "dividend_yield_ceiling is {}. It is a multiple of the target yield, in [1, 100]."},
    // A56
    RangeRow{QV_DIAL(dividend_buyback_substitution), switch_value(),
             "dividend_buyback_substitution is {}. It is a switch, 0 or 1."},
    // A57
    RangeRow{QV_DIAL(market_vol_cycle_ratio), closed(0, 5),
             "market_vol_cycle_ratio is {}. It is the market factor's volatility in a contraction "
             "or a trough over its volatility in every other phase, in [0, 5]; 0 is off."},
    // A58
    RangeRow{QV_DIAL(market_vol_cycle_expansion), closed(0, 2),
             "market_vol_cycle_expansion is {}. It is the market factor's volatility multiplier "
             "outside a contraction or a trough, in [0, 2]; 0 derives it from the phase shares."},
    // A59
    RangeRow{QV_DIAL(market_vol_cycle_half_life), closed(0, 2520),
             "market_vol_cycle_half_life is {}. It is a half-life in sessions, in [0, 2520]; 0 is "
             "instant."},
    // A60
    RangeRow{QV_DIAL(market_vol_cycle_relative), closed(0, 1),
             "market_vol_cycle_relative is {}. It is the power of the cycle multiplier the VIX's "
             "reading of fear is scaled by, in [0, 1]."},
    // A61
    RangeRow{QV_DIAL(market_vol_cycle_relative_calm), closed(0, 1),
             "market_vol_cycle_relative_calm is {}. It is the power of the cycle multiplier the "
             "VIX's reading of fear is scaled by while the multiplier is under one, in [0, 1]."},
    // A62
    RangeRow{QV_DIAL(market_vol_cycle_cap_relative), closed(0, 1),
             "market_vol_cycle_cap_relative is {}. It is the power of the cycle multiplier the "
             "fair-value volatility cap's ceiling is scaled by in a stormier phase, in [0, 1]."},
    // A63
    RangeRow{QV_DIAL(market_vol_cycle_pin_neutral), switch_value(),
             "market_vol_cycle_pin_neutral is {}. It is a switch, 0 or 1: the cycle multiplier is "
             "not applied on a session whose VIX a caller pinned."},
    // A64
    RangeRow{QV_DIAL(market_vol_cycle_pin_phase), switch_value(),
             "market_vol_cycle_pin_phase is {}. It is a switch, 0 or 1: the cycle multiplier is "
             "not applied on a session whose cycle phase a caller pinned."},
    // A65
    RangeRow{QV_DIAL(market_vol_cycle_trough_release), closed(0, 1),
             "market_vol_cycle_trough_release is {}. It is the share of the contraction's "
             "volatility multiplier (in logs) the trough gives back, in [0, 1]."},
    // A66
    RangeRow{QV_DIAL(market_vol_cycle_release_half_life), closed(0, 2520),
             "market_vol_cycle_release_half_life is {}. It is a half-life in sessions, in [0, "
             "2520]; 0 is market_vol_cycle_half_life."},
    // A67
    RangeRow{
        QV_DIAL(market_vol_cycle_recovery_release), closed(0, 1),
        "market_vol_cycle_recovery_release is {}. It is the share of the contraction's "
        "volatility multiplier (in logs) the index's rally off its low gives back, in [0, 1]."},
    // A68
    &recovery_scale_row,
    // A69
    RangeRow{QV_DIAL(market_vol_cycle_recovery_scale), closed(0, 2),
             "market_vol_cycle_recovery_scale is {}. It is a rally in log points of the index, in "
             "[0, 2]."},
    // A70
    RangeRow{QV_DIAL(vix_stress_premium), closed(0, 10),
             "vix_stress_premium is {}. It is the published VIX premium's gain per unit of the "
             "anchor memory above the knee, in [0, 10]; 0 is none."},
    // A71
    RangeRow{QV_DIAL(vix_stress_premium_knee), closed(0, 3),
             "vix_stress_premium_knee is {}. It is a log deviation of the anchor memory, in [0, "
             "3]; at or above 0 so a pinned session, whose memory is 0, publishes the pin."},
    // A72
    RangeRow{QV_DIAL(vix_stress_premium_cap), closed(0, 1),
             "vix_stress_premium_cap is {}. It is the largest log premium of the published VIX "
             "over the state, in [0, 1]."},
    // A73
    NeedsRow{&ModelParams::vix_stress_premium, &ModelParams::vix_stress_premium_cap,
             "vix_stress_premium is {} but vix_stress_premium_cap is 0. The premium approaches "
             "the cap, so it needs one above 0."},
    // A74
    &stress_premium_row,
    // A75
    RangeRow{QV_DIAL(fed_put_gain), closed(0, 10),
             "fed_put_gain is {}. It is percentage points of policy-rate cut per unit of the "
             "index's log fall since the last meeting, in [0, 10]; 0 is off."},
    // A76
    RangeRow{QV_DIAL(fed_put_threshold), closed(0, 0.2),
             "fed_put_threshold is {}. It is the intermeeting log fall the Fed put ignores, in "
             "[0, 0.2]."},
    // A77
    RangeRow{QV_DIAL(fed_put_half_life), closed(0, 504),
             "fed_put_half_life is {}. It is a half-life in sessions, in [0, 504]."},
    // A78
    RangeRow{QV_DIAL(fed_put_emergency_vix), closed(0, 90),
             "fed_put_emergency_vix is {}. It is a VIX level, in [0, 90]; 0 is never."},
    // A79
    RangeRow{QV_DIAL(treasury_put_pricing), closed(0, 1),
             "treasury_put_pricing is {}. It is the share of the Fed put's expected cut the curve "
             "prices, in [0, 1]."},
    // A80
    RangeRow{QV_DIAL(treasury_haven_gain), closed(0, 0.05),
             "treasury_haven_gain is {}. It is percentage points off the 10-year's term premium "
             "per VIX point above 20, in [0, 0.05]; 0 is none."},
    // A81
    RangeRow{QV_DIAL(fed_stress_hold), closed(0, 504),
             "fed_stress_hold is {}. It is sessions after a stressed close in which the bank does "
             "not raise the rate, in [0, 504]; 0 is off."},
    // A82
    RangeRow{QV_DIAL(treasury_path_pricing), closed(0, 3),
             "treasury_path_pricing is {}. It is the share of the expected policy path the curve "
             "prices, in [0, 3]; 0 is off."},
    // A83
    RangeRow{QV_DIAL(treasury_path_half_life), closed(0, 504),
             "treasury_path_half_life is {}. It is a half-life in sessions, in [0, 504]."},
    // A84
    RangeRow{QV_DIAL(treasury_policy_damping), closed(0, 0.9),
             "treasury_policy_damping is {}. It is the share of the policy rate's distance from "
             "neutral the 10-year leaves out, in [0, 0.9]."},
    // A85
    RangeRow{QV_DIAL(policy_anticipation), closed(0, 3),
             "policy_anticipation is {}. It is how much of the next meeting's expected change the "
             "curve prices before the meeting, in multiples of it, in [0, 3]; 0 is off."},
    // A86
    RangeRow{QV_DIAL(policy_anticipation_cut_share), closed(0, 1),
             "policy_anticipation_cut_share is {}. It is the share of policy_anticipation an "
             "expected cut is priced at, in [0, 1]; 0 prices rises only."},
    // A87
    NeedsRow{&ModelParams::treasury_path_pricing, &ModelParams::treasury_path_half_life,
             "treasury_path_pricing is {} but treasury_path_half_life is 0. The market's forecast "
             "of the policy path decays at that half-life, so the pricing needs one above 0."},
    // A88
    RangeRow{QV_DIAL(corporate_spread_vix_cut), closed(0, 1),
             "corporate_spread_vix_cut is {}. It is the share of the VIX slope taken out of the "
             "corporate spread's formula, in [0, 1]; 0 is the slope as it stands."},
    // A89
    RangeRow{QV_DIAL(corporate_spread_equity_gain), closed(0, 10),
             "corporate_spread_equity_gain is {}. It is percentage points of corporate spread per "
             "unit of the index's log fall below its slow average, in [0, 10]; 0 is off."},
    // A90
    RangeRow{QV_DIAL(corporate_spread_equity_half_life), closed(0, 1260),
             "corporate_spread_equity_half_life is {}. It is a half-life in sessions, in [0, "
             "1260]."},
    // A91
    NeedsRow{&ModelParams::corporate_spread_equity_gain,
             &ModelParams::corporate_spread_equity_half_life,
             "corporate_spread_equity_gain is {} but corporate_spread_equity_half_life is 0. The "
             "gain reads the index's fall below its own average at that half-life, so it needs "
             "one above 0."},
    // A92
    RangeRow{QV_DIAL(cycle_equity_hazard), closed(0, 20),
             "cycle_equity_hazard is {}. It is monthly cycle hazard per unit of the index's log "
             "fall below its slow average beyond the knee, in [0, 20]; 0 is off."},
    // A93
    RangeRow{QV_DIAL(cycle_equity_hazard_knee), closed(0, 1),
             "cycle_equity_hazard_knee is {}. It is a log fall of the index below its slow "
             "average, in [0, 1]."},
    // A94
    RangeRow{QV_DIAL(cycle_equity_hazard_opening), closed(0, 1),
             "cycle_equity_hazard_opening is {}. It is monthly cycle hazard added in an expansion "
             "and at a peak where the economy runs without a market, in [0, 1]."},
    // A95
    RangeRow{QV_DIAL(market_prehistory_sessions), whole(closed(0, 2520)),
             "market_prehistory_sessions is {}. It is the number of sessions the market lives "
             "before day zero, a whole number in [0, 2520]."},
    // A96
    &prehistory_valuation_row,
    // A97
    RangeRow{QV_DIAL(fed_put_carry), closed(0, 1),
             "fed_put_carry is {}. It is the share of the Fed put's unanswered fall carried to "
             "the next meeting, in [0, 1]; 0 is none."},
    // A98
    RangeRow{QV_DIAL(fed_drawdown_hold), closed(0, 1),
             "fed_drawdown_hold is {}. It is the index's log fall from its highest close of the "
             "last 252 sessions at or above which the bank holds any rise, in [0, 1]; 0 is off."},
    // A99
    NeedsRow{&ModelParams::cycle_equity_hazard, &ModelParams::corporate_spread_equity_half_life,
             "cycle_equity_hazard is {} but corporate_spread_equity_half_life is 0. The hazard "
             "reads the index's fall below its own average at that half-life, so it needs one "
             "above 0."},
    // A100
    NeedsRow{&ModelParams::fed_put_gain, &ModelParams::fed_put_half_life,
             "fed_put_gain is {} but fed_put_half_life is 0. The put's stock decays at that "
             "half-life and the calm meetings give the cut back as it does, so a put needs one "
             "above 0."},
    // A101
    RangeRow{QV_DIAL(fair_value_vix_discount), closed(0, 1),
             "fair_value_vix_discount is {}. It is a log discount per log VIX above the knee, in "
             "[0, 1]."},
    // A102
    &idio_alpha_row,
    // A103
    &idio_beta_row,
    // A104
    &idio_sum_row,
    // A105
    RangeRow{QV_DIAL(idio_vol_jump_bump), closed(0, 4),
             "idio_vol_jump_bump is {}. It is the idiosyncratic variance ratio's move the session "
             "after an own jump, in [0, 4]; 0 is none."},
    // A106
    RangeRow{QV_DIAL(fair_value_vix_half_life), closed(0, 252),
             "fair_value_vix_half_life is {}. It is a half-life in sessions, in [0, 252]; 0 reads "
             "the VIX as it stands."},
    // A107
    RangeRow{QV_DIAL(fair_value_vix_release_half_life), closed(0, 2520),
             "fair_value_vix_release_half_life is {}. It is a half-life in sessions, in [0, "
             "2520]; 0 gives the discount back at fair_value_vix_half_life."},
    // A108
    RangeRow{QV_DIAL(fair_value_relative_knee), closed(0, 20),
             "fair_value_relative_knee is {}. It is a depth in log units below the roster's mean "
             "fair-value level, in [0, 20]; 0 is no knee."},
    // A109
    RangeRow{QV_DIAL(fair_value_relative_half_life), closed(0, 25200),
             "fair_value_relative_half_life is {}. It is a half-life in sessions, in [0, 25200], "
             "and above 0 while fair_value_relative_knee is set."},
    // A110
    NeedsRow{&ModelParams::fair_value_relative_knee, &ModelParams::fair_value_relative_half_life,
             "fair_value_relative_knee is {} but fair_value_relative_half_life is 0. The knee "
             "pulls at that half-life, so set it (in sessions, above 0)."},
    // A111
    RangeRow{QV_DIAL(fair_value_vix_knee), open_low(0, 200),
             "fair_value_vix_knee is {}. It is a VIX level, in (0, 200]."},
    // A112
    RangeRow{QV_DIAL(fair_value_market_vol_cap), closed(0, 32),
             "fair_value_market_vol_cap is {}. It is a multiple of market_factor_sigma, in [0, "
             "32]; 0 is no ceiling."},
    // A113
    RangeRow{QV_DIAL(fair_value_market_excess_share), closed(0, 1),
             "fair_value_market_excess_share is {}. It is the share of what the volatility "
             "ceiling takes off the market's permanent share that stays permanent, in [0, 1]."},
    // A114
    RangeRow{QV_DIAL(fair_value_market_linear), closed(0, 1),
             "fair_value_market_linear is {}. It is a switch, in [0, 1]."},
    // A115
    RangeRow{QV_DIAL(market_beta_down_asym_lag_recentre), closed(0, 1),
             "market_beta_down_asym_lag_recentre is {}. It is the share of the lagged tilt's mean "
             "given back, in [0, 1]."},
    // A116
    RangeRow{QV_DIAL(rate_pe_sensitivity), closed(0, 10),
             "rate_pe_sensitivity is {}. It is P/E compression per unit of yield, in [0, 10]."},
    // A117
    RangeRow{QV_DIAL(cycle_publication_lag), whole(closed(0, 2520)),
             "cycle_publication_lag is {}. It is a whole number of sessions, in [0, 2520]; 0 is "
             "off."},
    // A118
    RangeRow{QV_DIAL(gdp_publication_lag), whole(closed(0, 2520)),
             "gdp_publication_lag is {}. It is a whole number of sessions after a quarter's last "
             "day, in [0, 2520]; 0 is off (growth reported daily)."},
    // A119
    RangeRow{QV_DIAL(unemployment_adjustment_half_life), closed(0, 2520),
             "unemployment_adjustment_half_life is {}. It is a half-life in sessions, in [0, "
             "2520]; 0 is off."},
    // A120
    RangeRow{QV_DIAL(unemployment_natural_pull), closed(0, 1),
             "unemployment_natural_pull is {}. It is the share of the gap to the natural rate "
             "closed at a monthly release, in [0, 1]; 0 keeps the built-in 0.06."},
    // A121
    RangeRow{QV_DIAL(unemployment_okun_coefficient), closed(0, 2.4),
             "unemployment_okun_coefficient is {}. It is points of unemployment a year per point "
             "of growth below 2 per cent, in [0, 2.4]; 0 is the built-in term."},
    // A122
    RangeRow{QV_DIAL(unemployment_natural_rate), closed(0, 8),
             "unemployment_natural_rate is {}. It is the natural rate with no long-term "
             "unemployment, percent, in [0, 8]; 0 is the built-in 4.0."},
    // A123
    RangeRow{QV_DIAL(oil_inventory_reversion), closed(0, 1),
             "oil_inventory_reversion is {}. It is the daily share of inventory's gap to 50 "
             "closed, in [0, 1]; 0 is off."},
    // A124
    RangeRow{QV_DIAL(oil_inflation_passthrough), closed(0, 3),
             "oil_inflation_passthrough is {}. It is the oil pass-through as a multiple of the "
             "built-in 0.01 a dollar, both sides, in [0, 3]; 0 is the built-in branch."},
    // A125
    RangeRow{QV_DIAL(fear_greed_published_inputs), switch_value(),
             "fear_greed_published_inputs is {}. It is a switch: 0 (the index reads the true "
             "phase and growth) or 1 (it reads them as published)."},
    // A126
    RangeRow{QV_DIAL(earnings_cycle_sigma), closed(0, 0.05),
             "earnings_cycle_sigma is {}. It is a daily sd, in [0, 0.05]."},
    // A127
    RangeRow{QV_DIAL(cascade_gain), closed(0, 1),
             "cascade_gain is {}. It scales the squeeze and stop ladders, in [0, 1]; 1.0 leaves them "
             "as they are."},
    // A128
    RangeRow{QV_DIAL(quote_model_weight), closed(0, 1), WEIGHT_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(fair_value_news_share), closed(0, 1), WEIGHT_TEXT, Shows::name_value},
    RangeRow{QV_DIAL(fair_value_market_share), closed(0, 1), WEIGHT_TEXT, Shows::name_value},
    // A129
    RangeRow{QV_DIAL(opening_market_sigma), closed(0, 0.9),
             "opening_market_sigma is {}. It is the sd of the market's opening mispricing, in [0, "
             "0.9]; 0.0 keeps the roster's own premium."},
    // A130
    RangeRow{QV_DIAL(opening_mispricing_sigma), closed(0, 0.9),
             "opening_mispricing_sigma is {}. It is the sd of the opening mispricing, in [0, "
             "0.9]; 0.0 adopts the whole day-zero premium."},
    // A131
    RangeRow{QV_DIAL(news_absorption_half_life), closed(0, 390), TICK_HALF_LIFE_TEXT,
             Shows::name_value},
    RangeRow{QV_DIAL(news_absorption_drift_half_life), closed(0, 390), TICK_HALF_LIFE_TEXT,
             Shows::name_value},
    // A132
    RangeRow{QV_DIAL(news_absorption_drift_share), closed(0, 1),
             "news_absorption_drift_share is {}. It is a share of the move, in [0, 1]."},
    // A133
    NeedsRow{&ModelParams::news_absorption_drift_share, &ModelParams::news_absorption_half_life,
             "news_absorption_drift_share is {} but news_absorption_half_life is 0: it splits the "
             "fast profile and is read by nothing without it."},
};

// The order-book group's own rows, B1 to B8; the impact-memory group follows them.
constexpr Row CHAIN_B[] = {
    // B1
    RangeRow{QV_DIAL(book_depth_coefficient), closed(0, 10),
             "book_depth_coefficient is {}. It is the latent depth's Y in Y sigma (Q/V)^delta, a "
             "non-negative number of order one; 0.0 is no depth past the maker's ladder. Set it "
             "inside [0, 10]."},
    // B2
    &depth_shape_row,
    // B3
    RangeRow{QV_DIAL(book_depth_exponent), closed(0, 1),
             "book_depth_exponent is {}. It is the exponent of the price-for-size law, in [0, 1]: "
             "0.5 is the square root, 1.0 is linear, and 0.0 reads as the square root."},
    // B4
    RangeRow{QV_DIAL(book_depth_reach), closed(0, 10),
             "book_depth_reach is {}. It is how far the latent depth reaches, in multiples of "
             "daily volume, inside [0, 10]; 0.0 reads as one day's volume."},
    // B5
    RangeRow{QV_DIAL(book_depth_nesting), closed(0, 1),
             "book_depth_nesting is {}. It is the share of the maker's ladder the latent depth "
             "counts as its own front, in [0, 1]: 0.0 puts the latent pool beside the ladder, 1.0 "
             "makes the depth within any distance the larger of the two."},
    // B6
    RangeRow{QV_DIAL(book_refill_half_life), closed(0, 390),
             "book_refill_half_life is {}. It is a half-life in ticks inside the 390-tick "
             "session, in [0, 390]; 0.0 refills at the next tick."},
    // B7
    &refill_row,
    // B8
    RangeRow{QV_DIAL(fill_impact_coefficient), closed(0, 5),
             "fill_impact_coefficient is {}. It is gamma in gamma sigma Q/V, non-negative and of "
             "order 0.1 to 1; 0.0 is the order-imbalance law. Set it inside [0, 5]."},
};

// Chain D, after the book groups: D1, the breaker's width, then D2 to D16.
constexpr Row CHAIN_D[] = {
    // D1
    RangeRow{QV_DIAL(price_hard_cap), finite_above(0),
             "price_hard_cap is {}. It is the absolute cap on any model price, in dollars, so it is "
             "finite and above zero."},
    // D1a: a negative width turns the band inside out
    RangeRow{QV_DIAL(price_breaker_fraction), open_high(0, 1),
             "price_breaker_fraction is {}. It is the circuit breaker's half-width as a share of "
             "the previous close, in [0, 1); a negative width turns the band inside out."},
    // D2
    RangeRow{QV_DIAL(buyback_payout_share), closed(0, 1),
             "buyback_payout_share is {}. It is the share of earnings spent on buybacks, in [0, "
             "1]; 0.0 is none."},
    // D3
    NeedsRow{&ModelParams::news_absorption_drift_half_life,
             &ModelParams::news_absorption_drift_share,
             "news_absorption_drift_half_life is {} but news_absorption_drift_share is 0: it "
             "shapes the drift part and is read by nothing without it."},
    // D4
    RangeRow{QV_DIAL(vix_anchor_memory), zero_or(open_low(0, 1)),
             "vix_anchor_memory is {}. It is the share of today's deviation the anchor's memory "
             "takes in one session, so it lives in (0, 1], or 0.0 for the instantaneous form."},
    // D5
    &anchor_shape_row,
    // D6
    RangeRow{QV_DIAL(vix_anchor_centre), closed(-3, 3),
             "vix_anchor_centre is {}. It is a log offset on the anchor, so it lives in [-3, 3]; "
             "0.0 is the anchor itself."},
    // D7
    RangeRow{QV_DIAL(vix_anchor_weight_level), closed(0, 4),
             "vix_anchor_weight_level is {}. It is the exponent of the weight's level law, in [0, "
             "4]; 0.0 is the constant weight."},
    // D8
    RangeRow{QV_DIAL(vix_anchor_weight_level_cap), zero_or(finite_at_least(1)),
             "vix_anchor_weight_level_cap is {}. It is a multiple of the centre at or above one, "
             "or 0.0 for no cap."},
    // D9
    &level_shape_row,
    // D10
    RangeRow{QV_DIAL(vix_anchor_weight_level_knee), closed(-3, 3),
             "vix_anchor_weight_level_knee is {}. It is a log offset on the anchor, in [-3, 3]."},
    // D11
    RangeRow{QV_DIAL(vix_anchor_weight_level_below), switch_value(),
             "vix_anchor_weight_level_below is {}. It is a switch, 0.0 or 1.0."},
    // D12
    RangeRow{QV_DIAL(vix_anchor_weight_level_knee_fixed), switch_value(),
             "vix_anchor_weight_level_knee_fixed is {}. It is a switch, 0.0 or 1.0."},
    // D13
    NeedsRow{&ModelParams::vix_anchor_weight_level_cap, &ModelParams::vix_anchor_weight_level,
             "vix_anchor_weight_level_cap is {} but vix_anchor_weight_level is 0: the cap bounds "
             "the level law and is read by nothing without it."},
    // D14
    NeedsRow{&ModelParams::vix_anchor_memory, &ModelParams::vix_anchor_weight,
             "vix_anchor_memory is {} but vix_anchor_weight is 0. The memory is what the anchor "
             "weight pulls against, and with no weight it is read by nothing. Set "
             "vix_anchor_weight, or vix_anchor_memory to 0.0."},
    // D15
    NeedsRow{&ModelParams::vix_anchor_weight, &ModelParams::vix_level_identity,
             "vix_anchor_weight is {} but vix_level_identity is 0. The blend is between the "
             "identity's read-back and its derived anchor, and off the identity there is neither. "
             "Set vix_level_identity to 1.0, or vix_anchor_weight to 0.0."},
    // D16
    NeedsRow{&ModelParams::market_vol_vix_excursion, &ModelParams::vix_level_identity,
             "market_vol_vix_excursion is {} but vix_level_identity is 0. The excursion reads the "
             "VIX's distance ABOVE the level the index's own conditional variance implies, and "
             "off the identity there is no such level: the ratio's denominator is the variance "
             "read-back while its numerator is anchored to `market_vol_vix_anchor`, so the ratio "
             "means something else and no band would catch it. Set vix_level_identity to 1.0, or "
             "set market_vol_vix_excursion to 0.0. There is no override for this one."},
};

#undef QV_DIAL

// Every text has as many "{}" as its row fills in; checked here so a miscount cannot wait for
// the refused path.
consteval bool placeholders_agree(std::span<const Row> rows) {
    // Function rows are neither of the two types tested here and pass uncounted. Their texts rely
    // on the assertions in fill, which act when a message is built, so a new function row deserves
    // a test that takes its refusal path.
    for (const Row& row : rows) {
        if (const RangeRow* r = std::get_if<RangeRow>(&row)) {
            // Repeats the argument counts of the RangeRow check: the value alone, the name and
            // value, or those and the bound. A new way of showing a row must be added in both
            // places.
            const std::size_t wanted = r->shows == Shows::value        ? 1
                                       : r->shows == Shows::name_value ? 2
                                                                       : 3;
            if (placeholder_count(r->text) != wanted) return false;
        } else if (const NeedsRow* n = std::get_if<NeedsRow>(&row)) {
            // A NeedsRow is filled with the dial's value and nothing else; the name of the needed
            // dial is written out in the text.
            if (placeholder_count(n->text) != 1) return false;
        }
    }
    return true;
}
// Each table has its own assertion. A further table would need another one, since nothing collects
// the tables automatically.
static_assert(placeholders_agree(CHAIN_A));
static_assert(placeholders_agree(CHAIN_B));
static_assert(placeholders_agree(CHAIN_D));

// The impact-memory group's texts, C1 to C8.
constexpr std::string_view MEMORY_COEFFICIENT_TEXT =
    "impact_memory_coefficient is {}. It is the metaorder memory's Y in Y sigma (M)^delta, in [0, "
    "{}] here; 0.0 is off. On, it is at most 10 and at most book_depth_coefficient ({}), and it "
    "needs book_shared on and impact_memory_half_life above 0.";
// The second placeholder takes an opening bracket together with its zero, "[0" or "(0", because
// whether zero is allowed depends on the coefficient. The brackets in the raw text look unbalanced
// for that reason.
constexpr std::string_view MEMORY_HALF_LIFE_TEXT =
    "impact_memory_half_life is {}. It is a half-life in open ticks, in {}, {}] here: at most "
    "39000, at most impact_memory_slow_half_life when the slow part is on, and above 0 with the "
    "memory on.";
// Uses the same bracket-and-zero placeholder as the half-life text. The upper limit it shows is
// the slow half-life, since this text is reached only with a positive slow value below the fast
// one.
constexpr std::string_view MEMORY_SLOW_BELOW_FAST_TEXT =
    "impact_memory_half_life is {} but impact_memory_slow_half_life is {}: the slow part's "
    "half-life is at least the fast part's, so impact_memory_half_life is in {}, {}] here.";
// Shows the fast half-life as the lower end, so the range printed is the one that holds for this
// vector.
constexpr std::string_view MEMORY_SLOW_HALF_LIFE_TEXT =
    "impact_memory_slow_half_life is {}. It is 0.0 (no slow part) or a half-life in open ticks "
    "from impact_memory_half_life ({}) to 98280.";
constexpr std::string_view MEMORY_SLOW_WEIGHT_TEXT =
    "impact_memory_slow_weight is {}. It is the slow part's weight, in [0, 1).";
// Separate from the range text because the weight itself is valid here; what is absent is the slow
// part it would weigh.
constexpr std::string_view MEMORY_WEIGHT_WITHOUT_SLOW_TEXT =
    "impact_memory_slow_weight is {} but impact_memory_slow_half_life is 0: the weight is read by "
    "nothing without the slow part.";
constexpr std::string_view MEMORY_CROSSOVER_TEXT =
    "impact_memory_crossover is {}. It is a fraction of daily volume, in [0, 0.05]; 0.0 is a pure "
    "power law.";
constexpr std::string_view MEMORY_REFILL_TEXT =
    "impact_memory_refill is {}. It is a switch: 0.0 off, 1.0 on.";
// Ends with the interval that applies while the memory cannot run. The cap is then 0, so it reads
// "[0, 0], off".
constexpr std::string_view MEMORY_NOT_ON_TEXT =
    "impact_memory_coefficient is {} but the memory needs book_shared on and "
    "book_depth_coefficient off zero: it continues the latent depth's curve and is fed by the "
    "flow the shared book records. Here it is in [0, {}], off.";
// The last placeholder is the cap in force and not simply the depth, so it shows 0 when the
// half-life is also at zero.
constexpr std::string_view MEMORY_ABOVE_LATENT_TEXT =
    "impact_memory_coefficient is {} but book_depth_coefficient is {}. The memory's Y must not "
    "exceed the latent book's, or a fill could be priced better than the displacement it leaves, "
    "so here it is in [0, {}].";
// States the fixed ceiling of 39000 in words, while the coefficient's interval is filled in. If
// MEMORY_HALF_LIFE_MAX changes, this text has to follow by hand.
constexpr std::string_view MEMORY_WITHOUT_HALF_LIFE_TEXT =
    "impact_memory_coefficient is {} but impact_memory_half_life is 0: the memory needs a "
    "half-life, in open ticks, in (0, 39000], so here it is in [0, {}], off.";

// The fixed part of the coefficient's limit; a positive depth below it lowers the limit further.
// The coefficient text repeats this number in words.
constexpr double MEMORY_COEFFICIENT_MAX = 10.0;
// Bounds the fast half-life. A slow half-life below it takes its place as the upper limit shown in
// the messages.
constexpr double MEMORY_HALF_LIFE_MAX = 39000.0;  // open ticks
// Bounds the slow half-life in the same unit, open ticks. It lies above the fast ceiling, so a
// slow part can be valid for each permitted fast half-life.
constexpr double MEMORY_SLOW_HALF_LIFE_MAX = 98280.0;

}  // namespace

// Returns nothing when the vector passes, otherwise one message, so a vector with several failures
// is corrected one call at a time. The groups are not independent: chain A establishes that
// book_shared is 0.0 or 1.0 before the book rows read it, and that vix_anchor_weight is in range
// before chain D asks whether it is set.
std::optional<std::string> params_invariants(const ModelParams& params) {
    if (auto failure = first_failure(params, CHAIN_A)) return failure;
    // Sits between the two chains so that a book failure is reported ahead of a failure in chain
    // D.
    if (auto failure = book_invariants(params)) return failure;
    return first_failure(params, CHAIN_D);
}

// Checks the book dials alone, for a caller that needs no verdict on the rest of the vector. It
// does not test whether book_shared is a switch value; that row is in chain A.
std::optional<std::string> book_invariants(const ModelParams& params) {
    if (auto failure = first_failure(params, CHAIN_B)) return failure;
    // Runs after the B rows, which have put book_depth_coefficient in [0, 10] by this point, so
    // the memory's cap is derived from a depth already accepted.
    return impact_memory_invariants(params);
}

// The memory continues the latent depth's curve and is fed by the shared book, so it is on only
// with book_shared exactly 1.0 and a positive depth; its coefficient is then capped by that depth
// and by 10, provided it has a half-life. The texts show the cap in force on this vector.
std::optional<std::string> impact_memory_invariants(const ModelParams& params) {
    // The dials used several times are copied to short names: c is the coefficient, h the fast
    // half-life, s the slow half-life and w the slow weight.
    const double depth = params.book_depth_coefficient;
    // Stricter than the nonzero tests in the B rows, because this function can also be called
    // directly. A book_shared of 0.5 or a negative or NaN depth leaves the memory off.
    const bool is_on = params.book_shared == 1.0 && depth > 0.0;
    const double c = params.impact_memory_coefficient;
    const double h = params.impact_memory_half_life;
    const double s = params.impact_memory_slow_half_life;
    const double w = params.impact_memory_slow_weight;
    // On, depth is a positive number, so the minimum meets no NaN and either rule agrees.
    const double cap =
        is_on && h > 0.0 ? (depth < MEMORY_COEFFICIENT_MAX ? depth : MEMORY_COEFFICIENT_MAX) : 0.0;

    // C1
    if (!accepts(closed(0, MEMORY_COEFFICIENT_MAX), c)) {
        // The text shows the tighter cap straight away. A coefficient of 12 beside a depth of 4 is
        // told [0, 4], not [0, 10], so the next attempt does not run into the depth rule.
        return fill(MEMORY_COEFFICIENT_TEXT, {num(c), num(cap), num(depth)});
    }
    // The half-life's range as the messages state it: open at 0 with the memory's coefficient set,
    // and capped by the slow half-life when that is on and below the fixed ceiling.
    const std::string_view low_bracket = c != 0.0 ? "(0" : "[0";
    // For example, s at 10000 gives 10000, while s at 0.0, at 50000 or below zero leaves the fixed
    // 39000. A NaN fails both comparisons and also leaves the fixed ceiling.
    const double h_max = 0.0 < s && s < MEMORY_HALF_LIFE_MAX ? s : MEMORY_HALF_LIFE_MAX;
    // C2
    if (!accepts(closed(0, MEMORY_HALF_LIFE_MAX), h)) {
        return fill(MEMORY_HALF_LIFE_TEXT, {num(h), low_bracket, num(h_max)});
    }
    // C3
    if (0.0 < s && s < h && s <= MEMORY_SLOW_HALF_LIFE_MAX) {
        return fill(MEMORY_SLOW_BELOW_FAST_TEXT, {num(h), num(s), low_bracket, num(h_max)});
    }
    // C4
    if (s != 0.0 && !(s >= h && s <= MEMORY_SLOW_HALF_LIFE_MAX)) {
        return fill(MEMORY_SLOW_HALF_LIFE_TEXT, {num(s), num(h)});
    }
    // C5, then C6: a weight in [0, 1) without a slow part is told it is read by nothing; a
    // weight outside [0, 1) is told its range whatever the slow part.
    if (!accepts(open_high(0, 1), w)) return fill(MEMORY_SLOW_WEIGHT_TEXT, {num(w)});
    // The slow half-life serves as the on switch of the slow part, so a weight of 0.3 with s at
    // 0.0 is refused even though it is in range. The reverse, a slow half-life with a weight of
    // 0.0, passes.
    if (s == 0.0 && w != 0.0) return fill(MEMORY_WEIGHT_WITHOUT_SLOW_TEXT, {num(w)});
    // C7
    if (!accepts(closed(0, 0.05), params.impact_memory_crossover)) {
        return fill(MEMORY_CROSSOVER_TEXT, {num(params.impact_memory_crossover)});
    }
    // Exact switch values are required; a share such as 0.5 is refused.
    if (!is_switch(params.impact_memory_refill)) {
        return fill(MEMORY_REFILL_TEXT, {num(params.impact_memory_refill)});
    }
    // C8
    if (c == 0.0) return std::nullopt;
    // Asked before the comparison with the depth, so that a coefficient set with no depth is told
    // what the memory needs, and not that it exceeds a depth of 0.
    if (!is_on) return fill(MEMORY_NOT_ON_TEXT, {num(c), num(cap)});
    // The depth is positive here because is_on holds. A coefficient equal to the depth passes: 4
    // beside 4 is accepted, 5 beside 4 is refused.
    if (!(c <= depth)) return fill(MEMORY_ABOVE_LATENT_TEXT, {num(c), num(depth), num(cap)});
    // C2 has already restricted h to [0, 39000], so zero is the single value that fails.
    if (!(h > 0.0)) return fill(MEMORY_WITHOUT_HALF_LIFE_TEXT, {num(c), num(cap)});
    return std::nullopt;
}

// Builds the list anew on each call from the same tables the checks use, in the order A, B, D.
// Changing a row's range there changes what is listed here. The impact-memory rules are code and
// not rows, so they contribute no entries.
std::vector<DialRange> invariant_dial_ranges() {
    std::vector<DialRange> ranges;
    const std::span<const Row> chains[] = {CHAIN_A, CHAIN_B, CHAIN_D};
    for (const std::span<const Row> chain : chains) {
        for (const Row& row : chain) {
            const RangeRow* r = std::get_if<RangeRow>(&row);
            // Needs rows and function rows hold no single interval and are passed over. A dial
            // checked solely by a function row, such as idio_vol_alpha, therefore has no entry.
            // Switches are passed over because their low and high stay at 0.0 and would be listed
            // as [0, 0].
            if (r == nullptr || r->range.is_switch) continue;
            // Carries the bounds alone: open ends, whole-number rules and an extra off value are
            // not included. cycle_nowcast_accuracy is listed from 0.2 to 1 although 0.0 is
            // accepted and 0.2 is not. A dial without a ceiling is listed with an infinite high.
            ranges.push_back({r->name, r->range.low, r->range.high});
        }
    }
    return ranges;
}

}  // namespace qv
