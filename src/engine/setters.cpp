/*
 * Puts saved state back into an Engine. The setters that return a SetResult first test list
 * lengths, some values and the model dials, and then write, so a refusal leaves the engine as it
 * was and nullopt means the state was taken. Per-company lists carry no names: position i belongs
 * to roster entry i, so the roster must be in place before they are set, and the dial tests read
 * engine.params, so the model must be too. The void functions refuse nothing: they replace, mask,
 * clear or reset state. The helpers at the top word the refusals, widen narrow rows and turn
 * marker values into absent optionals.
 */
#include "engine/setters.h"

#include "economy/daily.h"
#include "economy/daily_inputs.h"
#include "economy/publication.h"
#include "invariant.h"
#include "market/dividends.h"
#include "message_format.h"
#include "numeric.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace qv {

namespace {

// Three refusal texts carry runs of eighteen blanks between phrases; readers match them exactly.
constexpr std::string_view GAP = "                  ";
// Blanks are hard to count by eye, so the build stops if an edit changes the length of the run.
static_assert(GAP.size() == 18);

std::string count_text(std::size_t value) { return std::to_string(value); }

// "{name} has {given} values, expected {expected}".
Refusal length_refusal(std::string_view name, std::size_t given, std::size_t expected) {
    return validation_refusal(std::string(name) + " has " + count_text(given) +
                              " values, expected " + count_text(expected));
}

// A roster-positional list of the wrong length: `what` names the list, `holds` ends the
// roster's clause, `subject` opens the closing sentence ("They", "The states").
Refusal roster_refusal(std::size_t given, std::string_view what, std::size_t n,
                       std::string_view holds, std::string_view subject) {
    // `holds` follows "companies" directly, so it must bring its own leading blank or comma:
    // set_opening_z passes ", which draws 6" for five companies, and a caller with nothing to add
    // passes "".
    return validation_refusal("this snapshot carries " + count_text(given) + " " +
                              std::string(what) + " and the roster holds " + count_text(n) +
                              " companies" + std::string(holds) + ". " + std::string(subject) +
                              " are positional against the roster, so this restore is refused "
                              "rather than padded or truncated.");
}

// A value that only a model with `dial` on writes, given to a model with it off.
Refusal gate_refusal(std::string_view what, std::string_view key, std::string_view dial) {
    // `what` is wording for a reader, while `key` and `dial` are spelled as the snapshot field and
    // the model parameter, so that both can be looked up.
    return validation_refusal("this snapshot carries " + std::string(what) + " (" +
                              std::string(key) + "), which only an engine with " +
                              std::string(dial) +
                              " on writes, and this engine's model has it off. Restore it into "
                              "the model it was taken from.");
}

// Appends each piece in turn. (A temporary string of GAP joined to a literal drew a false
// array-bounds warning from g++ 12 in some builds.)
void append(std::string& text, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) text += piece;
}

// A per-sector list of the wrong length. The text breaks its lines at gaps: `first` ends the
// count's line, `second` opens the next.
Refusal sector_refusal(std::size_t given, std::string_view first, std::string_view second,
                       std::size_t sector_count, std::string_view subject) {
    // `first` follows the count directly and so starts with a blank, but ends without one because
    // GAP comes next. `second` follows GAP and needs no leading blank.
    std::string text = "this snapshot carries " + count_text(given);
    append(text, {first, GAP, second, " sector table holds "});
    text += count_text(sector_count);
    append(text, {". The ", subject, " are", GAP,
                  "positional against that table, so the restore is refused", GAP,
                  "rather than padded or truncated."});
    return validation_refusal(std::move(text));
}

// The position of the first value of `values` that is NaN or infinite.
std::optional<std::size_t> first_non_finite_index(std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return i;
    }
    return std::nullopt;
}

// The first value of `values` that is NaN or infinite.
std::optional<double> first_non_finite(std::span<const double> values) {
    const std::optional<std::size_t> at = first_non_finite_index(values);
    if (!at) return std::nullopt;
    return values[*at];
}

// `values` read as n rows of `width`, each row filled out with zeros to W.
// Precondition: values.size() == n × width and width ≤ W.
template <std::size_t W>
std::vector<std::array<double, W>> rows_of(std::span<const double> values, std::size_t n,
                                           std::size_t width) {
    // Values lie row after row, so with n = 2 and width = 8 company 1 starts at values[8]. For W =
    // 9 its rows[1][8] is not read from the list and keeps the zero that the array was built with.
    QV_ASSERT(width <= W && values.size() == n * width);
    std::vector<std::array<double, W>> rows(n, std::array<double, W>{});
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < width; ++k) rows[i][k] = values[i * width + k];
    }
    return rows;
}

// The row width `length` values carry when they are n rows of a width from `narrowest` to
// `full`; else `full` (the length is then checked against full rows as it stands).
std::size_t row_width(std::size_t length, std::size_t n, std::size_t narrowest, std::size_t full) {
    // The test for n == 0 must come first, since the remainder by zero is undefined. With 4
    // companies, rows of 8 to 9 values and a length of 32, the width is 8; a length of 30 does not
    // divide and 28 gives 7, which is too narrow, so both return 9 and fail the caller's length
    // check.
    if (n == 0 || length % n != 0) return full;
    const std::size_t width = length / n;
    return width >= narrowest && width <= full ? width : full;
}

// The length `length` values take once rows of `width` are widened to `full`.
std::size_t widened_length(std::size_t length, std::size_t n, std::size_t width, std::size_t full) {
    // A width equal to `full` means either full rows or a length that row_width could not place.
    // Returning the length unchanged lets the caller's check catch the second case and quote the
    // count that was really given. For 4 companies, 32 values in rows of 8 become 36, while a
    // misfit of 30 stays 30.
    return width == full ? length : n * full;
}

// Replaces both the contents and the size of the column with a copy, so the caller's values need
// not outlive the call. `values` must not view the same column, because vector::assign does not
// allow iterators into itself.
void assign(std::vector<double>& column, std::span<const double> values) {
    column.assign(values.begin(), values.end());
}

// A stored optional value: absent for NaN.
std::optional<double> present_unless_nan(double value) {
    // NaN is the marker here, so 0.0 stays a real value, unlike in present_unless_zero. An
    // infinity also counts as present.
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// A stored optional value: absent for 0.0 (either sign), present otherwise, NaN included.
std::optional<double> present_unless_zero(double value) {
    if (value == 0.0) return std::nullopt;
    return value;
}

// One optional value per company, absent where the value is 0.0; `what` and `subject` word the
// refusal of a wrong length.
SetResult set_present_unless_zero(Engine& engine, std::span<const double> values,
                                  std::optional<double> TickStock::*field, std::string_view what,
                                  std::string_view subject) {
    // The pointer to member chooses the field, which lets the buyback and fair-value setters share
    // one check and one loop. An empty list gets no exception: it passes only for an empty roster.
    const std::size_t n = engine.roster.size();
    if (values.size() != n) return roster_refusal(values.size(), what, n, "", subject);
    for (std::size_t i = 0; i < n; ++i) {
        engine.roster[i].stock.*field = present_unless_zero(values[i]);
    }
    return std::nullopt;
}

// A dial-gated scalar: absent stores `absent`, present needs the dial on.
SetResult set_gated(double& field, std::optional<double> value, double dial, double absent,
                    std::string_view what, std::string_view key, std::string_view dial_name) {
    // What is tested is whether a value is present, not what it is: with the dial at 0.0 even a
    // value equal to `absent` is refused. An absent value is accepted under either dial setting
    // and overwrites the field, so nothing from the engine's earlier state survives a restore that
    // lacks the key.
    if (value.has_value() && dial == 0.0) return gate_refusal(what, key, dial_name);
    field = value.value_or(absent);
    return std::nullopt;
}

// The five weights as "[a, b, c, d, e]".
std::string weights_text(const economy::PhaseTable& weights) {
    std::string text = "[";
    for (std::size_t k = 0; k < weights.size(); ++k) {
        if (k > 0) text += ", ";
        text += render_number(weights[k]);
    }
    return text + "]";
}

// The pending queue as "[(close, phase), ...]", phases by their lower-case names.
std::string pending_phases_text(const std::vector<PendingPhase>& pending) {
    std::string text = "[";
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (k > 0) text += ", ";
        text += '(';
        text += std::to_string(pending[k].close);
        text += ", ";
        text += economy::cycle_phase_name(pending[k].phase);
        text += ')';
    }
    return text + "]";
}

}  // namespace

// Builds the set of pins this model reads, bit by bit from its dials. set_macro_pins_today keeps
// just these bits of a day's mask, so a new reader of a pin needs its dial added here, or the pin
// is dropped without a refusal.
std::uint16_t pins_read_next_day(const ModelParams& p) {
    using economy::MacroPin;
    using economy::pin_bit;
    const std::uint16_t vix = pin_bit(MacroPin::vix);
    const std::uint16_t cycle = pin_bit(MacroPin::cycle);
    // The corporate spread needs no dial. With every dial below at 0.0 it is the one bit returned.
    std::uint16_t allowed = pin_bit(MacroPin::corporate_spread);
    // One dial admits two pins: the volatility index and the corporate bond yield.
    if (p.corporate_yield_daily != 0.0) allowed |= vix | pin_bit(MacroPin::corporate_bond_yield);
    // This route needs all three dials at once. With one of them at 0.0 it does not admit vix,
    // though another dial below still may.
    if (p.pinned_vix_feedback != 0.0 && p.fair_value_vix_discount != 0.0 &&
        p.fair_value_vix_half_life != 0.0) {
        allowed |= vix;
    }
    // This assigns where the other lines OR, so it replaces what was gathered above. It has to
    // stay ahead of the lines below, whose bits are added to whichever mask stands at this point.
    if (p.macro_pins_hold != 0.0) allowed = 0x7FFF;
    if (p.cycle_nowcast_accuracy != 0.0) allowed |= cycle;
    if (p.vix_stress_premium != 0.0) allowed |= vix;
    // The ratio dial admits nothing by itself. It opens the way for two further dials, which add
    // the vix pin and the cycle pin independently of each other.
    if (p.market_vol_cycle_ratio != 0.0) {
        if (p.market_vol_cycle_pin_neutral != 0.0) allowed |= vix;
        if (p.market_vol_cycle_pin_phase != 0.0) allowed |= cycle;
    }
    return allowed;
}

// ---- Per-name and per-sector lists -----------------------------------------------------------

SetResult set_jump_move(Engine& engine, std::span<const double> values) {
    // Unlike the opening lists below, this one has no exception for empty input: an empty list is
    // refused as soon as the roster holds a company.
    const std::size_t n = engine.roster.size();
    if (values.size() != n) return length_refusal("jump_move", values.size(), n);
    assign(engine.names.tick.jump_move, values);
    return std::nullopt;
}

SetResult set_opening_z(Engine& engine, std::span<const double> values) {
    // The list holds one draw more than there are companies. With 5 companies, 6 draws pass and 5
    // are refused; an empty list passes too and empties the column.
    const std::size_t n = engine.roster.size();
    if (!values.empty() && values.size() != n + 1) {
        return roster_refusal(values.size(), "opening draws", n,
                              ", which draws " + count_text(n + 1), "The draws");
    }
    assign(engine.names.day.opening_z, values);
    return std::nullopt;
}

SetResult set_opening_carry(Engine& engine, std::span<const double> values) {
    // Either one value per company or none at all. The empty list is not padded with zeros, so the
    // column ends up empty and its readers must allow for that.
    const std::size_t n = engine.roster.size();
    if (!values.empty() && values.size() != n) {
        return roster_refusal(values.size(), "opening mispricings", n, "", "They");
    }
    assign(engine.names.day.opening_carry, values);
    return std::nullopt;
}

SetResult restore_innovation_day(Engine& engine, std::span<const double> values) {
    // An empty list passes and leaves the column with no entries; otherwise the length must match
    // the roster exactly.
    const std::size_t n = engine.roster.size();
    if (!values.empty() && values.size() != n) {
        return length_refusal("innovation_day", values.size(), n);
    }
    assign(engine.names.tick.innovation_day, values);
    return std::nullopt;
}

SetResult set_earnings_withheld(Engine& engine, std::span<const double> values) {
    // One amount per company is required. A caller with nothing held back passes zeros, since an
    // empty list is refused for a roster that has companies.
    const std::size_t n = engine.roster.size();
    if (values.size() != n) {
        return roster_refusal(values.size(), "held-back earnings-cycle amounts", n, "", "They");
    }
    assign(engine.names.day.earnings_withheld, values);
    return std::nullopt;
}

SetResult set_volume_idio(Engine& engine, std::span<const double> values) {
    // The expected length is the column's present size, although the refusal calls it the
    // roster's. The column must therefore have been brought to the roster's width before this
    // call. The assignment below then keeps that width.
    std::vector<double>& column = engine.names.tick.volume_idio;
    if (values.size() != column.size()) {
        return validation_refusal(
            "this snapshot carries " + count_text(values.size()) +
            " per-name volume states and the roster holds " + count_text(column.size()) +
            " companies. A snapshot written before issue #148 was fixed records the array at "
            "the width the engine was constructed with, so a run that listed or delisted an "
            "instrument saved a width its own roster disagrees with. The states are positional "
            "against the roster, so this restore is refused rather than padded or truncated. "
            "Reproduce the run from its seed and its order log to get a snapshot at the "
            "roster's width.");
    }
    assign(column, values);
    return std::nullopt;
}

SetResult set_jump_excitation(Engine& engine, std::span<const double> values) {
    // As in set_volume_idio, the column's own size is the measure, so it has to match the roster
    // already when the restore reaches this point.
    std::vector<double>& column = engine.names.day.jump_excitation;
    if (values.size() != column.size()) {
        std::string text = "this snapshot carries " + count_text(values.size());
        append(text, {" per-name jump excitation states", GAP, "and the roster holds "});
        text += count_text(column.size());
        append(text, {" companies. The states are", GAP,
                      "positional against the roster, so this restore is refused", GAP,
                      "rather than padded or truncated."});
        return validation_refusal(std::move(text));
    }
    assign(column, values);
    return std::nullopt;
}

SetResult set_sector_variance(Engine& engine, std::span<const double> values) {
    // Counted against the engine's sector table, not the roster: two companies in one sector share
    // one entry.
    const std::size_t sector_count = engine.sectors.size();
    if (values.size() != sector_count) {
        return sector_refusal(values.size(), " per-sector variance states and", "this engine's",
                              sector_count, "states");
    }
    assign(engine.volatility.sector_variance, values);
    return std::nullopt;
}

SetResult set_sector_day(Engine& engine, std::span<const double> factors, double target_day) {
    // The factors and the target day belong to one moment, so both are written after the length
    // check. A refusal leaves the old pair together.
    const std::size_t sector_count = engine.sectors.size();
    if (factors.size() != sector_count) {
        return sector_refusal(factors.size(), " per-sector day factors and this", "engine's",
                              sector_count, "accumulators");
    }
    assign(engine.volatility.sector_day_factor, factors);
    engine.volatility.sector_target_day = target_day;
    return std::nullopt;
}

SetResult restore_day_state(Engine& engine, std::span<const double> attribution,
                            std::span<const double> tick_components,
                            std::span<const double> tick_fundamental,
                            std::span<const double> tick_anchor) {
    // Takes four lists as one unit. The two tables may come in narrower rows, which are measured
    // first and then checked at the length they would have once widened; the two plain columns
    // need exactly one value per company.
    const std::size_t n = engine.roster.size();
    // Older snapshots wrote 9 to 11 factors per name and 8 components: the later ones are 0.
    const std::size_t factor_width = row_width(attribution.size(), n, 9, FACTOR_COUNT);
    // With 3 companies, 24 components are read as rows of 8 and counted as 27, which passes the
    // check below; 27 are taken as full rows. A length of 26 fits no width and is refused as 26.
    const std::size_t component_width =
        row_width(tick_components.size(), n, 8, std::tuple_size_v<ComponentRow>);
    const std::size_t attribution_length =
        widened_length(attribution.size(), n, factor_width, FACTOR_COUNT);
    const std::size_t components_length =
        widened_length(tick_components.size(), n, component_width, std::tuple_size_v<ComponentRow>);
    if (attribution_length != FACTOR_COUNT * n) {
        return length_refusal("attribution", attribution_length, FACTOR_COUNT * n);
    }
    if (components_length != 9 * n) {
        return length_refusal("tick_components", components_length, 9 * n);
    }
    if (tick_fundamental.size() != n) {
        return length_refusal("tick_fundamental", tick_fundamental.size(), n);
    }
    if (tick_anchor.size() != n) return length_refusal("tick_anchor", tick_anchor.size(), n);

    // All four lengths have passed by now and no refusal follows, so the columns change together.
    // Writing any of them earlier could leave a table of one day beside a column of another.
    TickColumns& tick = engine.names.tick;
    tick.attribution = rows_of<FACTOR_COUNT>(attribution, n, factor_width);
    tick.tick_components =
        rows_of<std::tuple_size_v<ComponentRow>>(tick_components, n, component_width);
    assign(tick.tick_fundamental, tick_fundamental);
    assign(tick.tick_anchor, tick_anchor);
    return std::nullopt;
}

SetResult restore_noise_split(Engine& engine, std::span<const double> noise_parts,
                              std::span<const double> noise_own_scale2) {
    // No narrower rows are accepted here: noise_parts must be full NoiseRow rows, so rows_of is
    // called with the full width and pads nothing.
    const std::size_t n = engine.roster.size();
    constexpr std::size_t width = std::tuple_size_v<NoiseRow>;
    if (noise_parts.size() != width * n) {
        return length_refusal("noise_parts", noise_parts.size(), width * n);
    }
    if (noise_own_scale2.size() != n) {
        return length_refusal("noise_own_scale2", noise_own_scale2.size(), n);
    }
    engine.names.tick.noise_parts = rows_of<width>(noise_parts, n, width);
    assign(engine.names.tick.noise_own_scale2, noise_own_scale2);
    return std::nullopt;
}

SetResult set_idio_vol_state(Engine& engine, std::span<const double> ratios,
                             std::span<const double> pending_jumps,
                             std::span<const double> pending_jump_variances,
                             const std::optional<IdioJumpMemory>& memory) {
    // Three lists are required and the jump memory is optional, but when the memory is given its
    // two lists must match the roster as well. Everything is checked before the first column is
    // written, because the five columns describe the same companies and must not be mixed from two
    // states.
    const std::size_t n = engine.roster.size();
    struct Labelled {
        std::span<const double> values;
        std::string_view label;
    };
    // Gives nullopt for a list of the right length, so the loops below can return the first
    // refusal directly. The label completes the phrase "idiosyncratic variance ...", which tells
    // the reader which list was wrong.
    const auto refused_length = [n](const Labelled& list) -> SetResult {
        if (list.values.size() == n) return std::nullopt;
        return roster_refusal(list.values.size(),
                              "idiosyncratic variance " + std::string(list.label), n, "",
                              "The states");
    };
    for (const Labelled& list :
         {Labelled{ratios, "ratios"}, Labelled{pending_jumps, "pending own jumps"},
          Labelled{pending_jump_variances, "pending jump variances"}}) {
        if (SetResult refused = refused_length(list)) return refused;
    }
    if (memory.has_value()) {
        // Shapes first, then values: a list of the wrong length is refused as such even when
        // it also holds a non-finite value.
        const std::array<Labelled, 2> lists = {
            Labelled{memory->last_jump, "last jumps"},
            Labelled{memory->last_expected_variance, "last jump variances"}};
        // The snapshot fields the two lists come from, in the same order.
        constexpr std::array<std::string_view, 2> fields = {
            "idio_jump_memory.last_jump", "idio_jump_memory.last_expected_variance"};
        for (const Labelled& list : lists) {
            if (SetResult refused = refused_length(list)) return refused;
        }
        // `lists` and `fields` are matched by index k, so they must keep the same order. A NaN at
        // position 2 of the second list is reported as idio_jump_memory.last_expected_variance[2],
        // together with the value found.
        for (std::size_t k = 0; k < lists.size(); ++k) {
            if (const std::optional<std::size_t> bad = first_non_finite_index(lists[k].values)) {
                return validation_refusal(snapshot_not_finite_text(
                    std::string(fields[k]) + "[" + std::to_string(*bad) + "]",
                    lists[k].values[*bad]));
            }
        }
    }

    TickColumns& tick = engine.names.tick;
    DayColumns& day = engine.names.day;
    assign(tick.idio_variance, ratios);
    assign(day.idio_jump_pending, pending_jumps);
    assign(day.idio_jump_var_pending, pending_jump_variances);
    if (memory.has_value()) {
        assign(day.idio_last_jump, memory->last_jump);
        assign(day.idio_last_jump_variance, memory->last_expected_variance);
    } else {
        // Without a memory the two columns are filled with n zeros, not left alone. Otherwise the
        // last jumps of the state held before the restore would stay next to the new variances.
        day.idio_last_jump.assign(n, 0.0);
        day.idio_last_jump_variance.assign(n, 0.0);
    }
    return std::nullopt;
}

// ---- Per-company fields ----------------------------------------------------------------------

SetResult set_fundamentals(Engine& engine, std::span<const double> eps,
                           std::span<const double> book_value_per_share,
                           std::span<const double> revenue_growth) {
    const std::size_t n = engine.roster.size();
    const std::array<std::pair<std::string_view, std::span<const double>>, 3> slices = {{
        {"eps", eps},
        {"book_value_per_share", book_value_per_share},
        {"revenue_growth", revenue_growth},
    }};
    // All three lengths are tested before the first company is touched, because the loop below
    // reads the three lists with the same index and writes as it goes.
    for (const auto& [name, values] : slices) {
        if (values.size() != n) {
            return validation_refusal(std::string(name) + " has " + count_text(values.size()) +
                                      " values for " + count_text(n) + " companies");
        }
    }
    // A NaN clears just the field it stands for, so a company can have its earnings absent while
    // its book value and growth are present.
    for (std::size_t i = 0; i < n; ++i) {
        TickCompany& company = engine.roster[i];
        company.eps = present_unless_nan(eps[i]);
        company.book_value_per_share = present_unless_nan(book_value_per_share[i]);
        company.revenue_growth = present_unless_nan(revenue_growth[i]);
    }
    return std::nullopt;
}

SetResult set_garch_cascade(Engine& engine, std::span<const double> values) {
    const std::size_t n = engine.roster.size();
    constexpr std::size_t width = std::tuple_size_v<decltype(TickStock::garch_cascade)>;
    // The length test comes before the search for a non-finite value, so a list that is wrong in
    // both ways is refused for its length.
    if (values.size() != width * n) {
        return roster_refusal(values.size(), "variance cascade components", n,
                              " of " + count_text(width) + " each", "The components");
    }
    if (const std::optional<double> bad = first_non_finite(values)) {
        return validation_refusal("this snapshot's variance cascade holds " + render_number(*bad) +
                                  ". A component is a variance, and a non-finite one would "
                                  "carry into every price its name prints.");
    }
    // Components lie company by company: with a width of 3, company 2 would own values 6 to 8. The
    // width is taken from the field's own type, so the check, the refusal and this copy follow if
    // the type grows.
    for (std::size_t i = 0; i < n; ++i) {
        std::array<double, width>& cascade = engine.roster[i].stock.garch_cascade;
        for (std::size_t k = 0; k < width; ++k) cascade[k] = values[i * width + k];
    }
    return std::nullopt;
}

SetResult set_dividend_states(Engine& engine, std::span<const double> values) {
    const std::size_t n = engine.roster.size();
    // Must equal the number of entries read from v below. With 7 values per company, company 3
    // owns values 21 to 27.
    constexpr std::size_t width = 7;
    if (values.size() != width * n) {
        return validation_refusal("dividend has " + count_text(values.size()) +
                                  " values, expected " + count_text(width * n) + " (" +
                                  count_text(width) + " per company)");
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> v = values.subspan(i * width, width);
        std::optional<market::DividendState>& dividend = engine.roster[i].stock.dividend;
        // One NaN among the seven is enough to make the company's whole dividend state absent. A
        // state is restored complete or not at all, and the reset also removes one that the
        // company held before.
        bool has_nan = false;
        for (const double value : v) has_nan = has_nan || std::isnan(value);
        if (has_nan) {
            dividend.reset();
            continue;
        }
        // The positions v[0] to v[6] are the saved layout, so reordering them would misread stored
        // rows without an error. The flag is stored as a number: 0.0 is false and anything else is
        // true.
        dividend = market::DividendState{
            .payout = v[0],
            .target_yield = v[1],
            .price_ema = v[2],
            .amount = v[3],
            .declared = v[4] != 0.0,
            .accrual = v[5],
            .paid_today = v[6],
        };
    }
    return std::nullopt;
}

SetResult set_buyback_log_shares(Engine& engine, std::span<const double> values) {
    // Through the shared helper, 0.0 leaves the field absent instead of storing a zero, which
    // clears a reduction set earlier.
    return set_present_unless_zero(engine, values, &TickStock::buyback_log_shares,
                                   "buyback share-count reductions", "They");
}

SetResult set_fair_value_offsets(Engine& engine, std::span<const double> values) {
    return set_present_unless_zero(engine, values, &TickStock::fair_value_offset,
                                   "fair-value levels", "The levels");
}

SetResult restore_shares_outstanding(Engine& engine, std::span<const double> values) {
    const std::size_t n = engine.roster.size();
    if (values.size() != n) {
        return roster_refusal(values.size(), "share counts", n, "", "They");
    }
    // This first pass only checks; the writes wait for the second loop. If they were merged, a bad
    // count for company 4 would be refused after companies 0 to 3 had already changed.
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(values[i]) && values[i] > 0.0)) {
            return validation_refusal("this snapshot's shares_outstanding[" + count_text(i) +
                                      "] is " + render_number(values[i]) +
                                      "; a share count is finite and above 0");
        }
    }
    for (std::size_t i = 0; i < n; ++i) engine.roster[i].stock.shares_outstanding = values[i];
    return std::nullopt;
}

void reset_fundamentals(Engine& engine) {
    // Matches by position alone. Each loop stops at the shorter of the roster and its own opening
    // list, so with 6 companies and 5 opening values the sixth company keeps its current figure.
    // The lists are bounded separately because their lengths are not compared with one another.
    const OpeningBaseline& opening = engine.opening;
    std::vector<TickCompany>& roster = engine.roster;
    for (std::size_t i = 0; i < roster.size() && i < opening.eps.size(); ++i) {
        roster[i].eps = opening.eps[i];
    }
    for (std::size_t i = 0; i < roster.size() && i < opening.book_value_per_share.size(); ++i) {
        roster[i].book_value_per_share = opening.book_value_per_share[i];
    }
    for (std::size_t i = 0; i < roster.size() && i < opening.revenue_growth.size(); ++i) {
        roster[i].revenue_growth = opening.revenue_growth[i];
    }
}

void reset_shares_outstanding(Engine& engine) {
    // Follows the rule of reset_fundamentals: companies past the end of the opening list keep the
    // share count they have.
    const std::vector<double>& shares = engine.opening.shares_outstanding;
    for (std::size_t i = 0; i < engine.roster.size() && i < shares.size(); ++i) {
        engine.roster[i].stock.shares_outstanding = shares[i];
    }
}

// ---- Scalars gated by a model dial -----------------------------------------------------------

SetResult set_stress_vix_max(Engine& engine, std::optional<double> value) {
    return set_gated(engine.policy.fed_stress_vix_max, value, engine.params.fed_stress_cut, 0.0,
                     "the central bank's stress level", "fed_stress_vix_max", "fed_stress_cut");
}

SetResult set_stress_hold_age(Engine& engine, std::optional<double> value) {
    // Absent stores 1e9, whereas the other three gated scalars store 0.0. A missing clock thus
    // reads as a very large age and not as age zero.
    return set_gated(engine.policy.fed_stress_hold_age, value, engine.params.fed_stress_hold, 1e9,
                     "the central bank's stress-hold clock", "fed_stress_hold_age",
                     "fed_stress_hold");
}

SetResult set_policy_path(Engine& engine, std::optional<double> value) {
    return set_gated(engine.policy.treasury_policy_path, value, engine.params.treasury_path_pricing,
                     0.0, "the market's forecast of the policy path", "treasury_policy_path",
                     "treasury_path_pricing");
}

SetResult set_policy_anticipation_priced(Engine& engine, std::optional<double> value) {
    return set_gated(engine.policy.policy_anticipation_priced, value,
                     engine.params.policy_anticipation, 0.0,
                     "what the curve prices of the next meeting", "policy_anticipation_priced",
                     "policy_anticipation");
}

SetResult set_rate_live_marks(Engine& engine, const std::optional<std::array<double, 6>>& marks) {
    // Clearing comes before the dial test, so a snapshot without marks restores into any model and
    // removes marks the engine already had.
    if (!marks.has_value()) {
        engine.rate_live_marks.reset();
        return std::nullopt;
    }
    if (engine.params.rate_intraday_live == 0.0) {
        return gate_refusal("the rate indices' live mark", "rate_live_marks", "rate_intraday_live");
    }
    const std::array<double, 6>& m = *marks;
    // The six numbers are two groups of three: 0 to 2 are the flat marks and 3 to 5 the projected
    // ones. Whatever writes the array must use the same order.
    engine.rate_live_marks =
        RateLiveMarks{.flat = {m[0], m[1], m[2]}, .projected = {m[3], m[4], m[5]}};
    return std::nullopt;
}

// ---- Macro memory ----------------------------------------------------------------------------

SetResult set_drawdown_state(Engine& engine, const std::optional<DrawdownState>& state) {
    // An absent watch reads as an empty window at 0.0 and the macro step starts one when it is
    // on, so absent is stored as absent: what a new engine holds.
    if (!state.has_value()) {
        engine.policy.fed_drawdown.reset();
        return std::nullopt;
    }
    if (!economy::watches_drawdown(engine.params)) {
        return validation_refusal(
            "this snapshot carries the drawdown hold's window (fed_drawdown_returns), which only "
            "an engine with fed_drawdown_hold or market_vol_cycle_recovery_release on writes, "
            "and this engine's model has both off. Restore it into the model it was taken "
            "from.");
    }
    // DRAWDOWN_WINDOW is an upper limit, not a required length: a window that has not filled up
    // yet is accepted with the sessions it has.
    if (state->returns.size() > DRAWDOWN_WINDOW) {
        return validation_refusal("this snapshot's fed_drawdown_returns carries " +
                                  count_text(state->returns.size()) + " sessions; the window is " +
                                  count_text(DRAWDOWN_WINDOW) + ".");
    }
    engine.policy.fed_drawdown = state;
    return std::nullopt;
}

SetResult set_cycle_history(Engine& engine, std::span<const economy::CyclePhase> phases) {
    // The accepted length follows from the lag: a lag of 3 keeps 4 phases, so a list of 4 or an
    // empty one passes and a list of 3 is refused.
    const std::uint64_t lag = economy::fixed_cycle_lag(engine.params);
    if (lag == 0) {
        // With no lag, an empty list is accepted and cycle_history is left untouched; the
        // assignment at the end is not reached.
        if (phases.empty()) return std::nullopt;
        return validation_refusal("this snapshot carries a published-phase history of " +
                                  count_text(phases.size()) +
                                  " phases, and this engine's cycle_publication_lag is 0, so it "
                                  "keeps none");
    }
    // An engine before its first macro step holds no history yet (the step pads it), and its
    // snapshot must restore: an empty list passes whatever the lag.
    if (!phases.empty() && phases.size() != lag + 1) {
        return validation_refusal("this snapshot carries a published-phase history of " +
                                  count_text(phases.size()) +
                                  " phases, and cycle_publication_lag " + std::to_string(lag) +
                                  " keeps " + std::to_string(lag + 1));
    }
    engine.cycle.cycle_history.assign(phases.begin(), phases.end());
    return std::nullopt;
}

SetResult set_cycle_nowcast(Engine& engine, const economy::PhaseTable& weights,
                            const std::optional<RngParts>& generator) {
    if (engine.params.cycle_nowcast_accuracy == 0.0) {
        return validation_refusal(
            "this snapshot carries a cycle nowcast, and this engine's cycle_nowcast_accuracy is "
            "0, so it keeps none");
    }
    bool is_valid = true;
    double sum = 0.0;
    for (const double weight : weights) {
        // -0.0 is not below zero, so it passes.
        is_valid = is_valid && std::isfinite(weight) && !(weight < 0.0);
        sum += weight;
    }
    // The comparison is negated so that a NaN sum, for which every comparison is false, is
    // refused. The tolerance absorbs rounding: five weights of 0.2 pass, while a table that adds
    // up to 0.9 does not.
    if (!is_valid || !(std::fabs(sum - 1.0) <= 1e-9)) {
        return validation_refusal(
            "a cycle nowcast is five finite non-negative weights summing to one, got " +
            weights_text(weights));
    }
    // The weights are always replaced, but the generator only when one is given. Without it the
    // engine's own generator stays at its current position, so later draws continue from there.
    engine.cycle.nowcast_weights = weights;
    // A position alone: no overlay or log, day 0, tag 0, site unset.
    if (generator.has_value())
        engine.generators.cycle_nowcast_rng = GameRng::from_parts(*generator);
    return std::nullopt;
}

SetResult set_gdp_publication(Engine& engine, const GdpPublication& state) {
    if (engine.params.gdp_publication_lag == 0.0) {
        return validation_refusal(
            "this snapshot carries a published GDP growth state, and this engine's "
            "gdp_publication_lag is 0, so it keeps none");
    }
    // This is tested before the figures, so a state with no close behind its average is refused
    // for that reason even if a figure is non-finite too.
    if (state.count == 0) {
        return validation_refusal(
            "this snapshot's published GDP growth state averages no close in its quarter; "
            "gdp_publication_lag's state always holds one");
    }
    // Collects one verdict over the published figure, the running sum and each pending release, so
    // a single bad figure anywhere refuses the whole state.
    bool is_finite = std::isfinite(state.published) && std::isfinite(state.sum);
    for (const PendingGdp& release : state.pending) {
        is_finite = is_finite && std::isfinite(release.figure);
    }
    if (!is_finite) {
        return validation_refusal(
            "this snapshot's published GDP growth state (gdp_publication_lag) carries a "
            "non-finite figure");
    }
    // Starting at 1 lets an empty or one-entry queue pass. The order is strict: release days 10
    // and 12 pass, 10 and 10 are refused.
    for (std::size_t k = 1; k < state.pending.size(); ++k) {
        if (state.pending[k].release_day <= state.pending[k - 1].release_day) {
            return validation_refusal(
                "this snapshot's pending GDP releases (gdp_publication_lag) are not in release "
                "order");
        }
    }
    engine.cycle.gdp_publication = state;
    return std::nullopt;
}

SetResult set_cycle_publication(Engine& engine, const CyclePublication& schedule) {
    if (engine.params.cycle_publication_lag_draw == 0.0) {
        return validation_refusal(
            "this snapshot carries a cycle publication schedule, and this engine's "
            "cycle_publication_lag_draw is 0, so it keeps none");
    }
    // Each close is compared with the one before it. Equal closes are allowed here, unlike the
    // release days in set_gdp_publication: 5, 5, 8 passes and 5, 4 is refused.
    for (std::size_t k = 1; k < schedule.pending.size(); ++k) {
        if (schedule.pending[k].close < schedule.pending[k - 1].close) {
            return validation_refusal(
                "a cycle publication schedule's pending closes are in order, got " +
                pending_phases_text(schedule.pending));
        }
    }
    if (schedule.closes < 0) {
        return validation_refusal("a cycle publication schedule's closes are " +
                                  std::to_string(schedule.closes));
    }
    engine.cycle.cycle_publication = schedule;
    return std::nullopt;
}

SetResult set_anticipation_drift(Engine& engine, double drift, double raw) {
    if (engine.params.earnings_anticipation_drift_share == 0.0) {
        return validation_refusal(
            "this snapshot carries an anticipation drift, and this engine's "
            "earnings_anticipation_drift_share is 0, so it keeps none");
    }
    if (!std::isfinite(drift) || !std::isfinite(raw)) {
        return validation_refusal("an anticipation drift and its last A - e are finite, got " +
                                  render_number(drift) + " and " + render_number(raw));
    }
    engine.cycle.anticipation_drift = drift;
    engine.cycle.anticipation_raw = raw;
    // The anticipation is derived, not passed in: raw 0.05 with drift 0.02 gives 0.03. All three
    // fields have to agree, so a restore that also writes engine.economy as a whole must do that
    // before this call, or the derived value is lost.
    engine.economy.earnings_anticipation = raw - drift;
    return std::nullopt;
}

void set_macro_pins_today(Engine& engine, std::uint16_t mask, std::optional<double> spread) {
    // Tests the mask as the caller gave it. A spread passed without its pin bit is ignored and 0.0
    // is stored, which also wipes the spread of an earlier call.
    const bool pins_spread = economy::is_pinned(mask, economy::MacroPin::corporate_spread);
    // A spread pin given without its value pins nothing readable: 0.0, as without the pin.
    engine.pending.pinned_corporate_spread = pins_spread ? spread.value_or(0.0) : 0.0;
    // Pins that this model does not read are dropped here without a refusal. With all the dials of
    // pins_read_next_day at 0.0, a mask of vix and corporate_spread is stored as corporate_spread
    // alone.
    engine.pending.macro_pins_today = mask & pins_read_next_day(engine.params);
}

// ---- Book, news, day records -----------------------------------------------------------------

SetResult set_book_state(Engine& engine, BookState book) {
    // The two tables are checked independently, and each may be empty: a book with one row per
    // name in `taken` and no `memory` is accepted. A table that is not empty must have exactly one
    // row per company.
    const std::size_t n = engine.roster.size();
    if (!book.taken.empty() && book.taken.size() != n) {
        return validation_refusal("the book's consumed-depth table has " +
                                  count_text(book.taken.size()) + " rows and the roster " +
                                  count_text(n) + " names");
    }
    if (!book.memory.empty() && book.memory.size() != n) {
        return validation_refusal("the book's metaorder memory has " +
                                  count_text(book.memory.size()) + " rows and the roster " +
                                  count_text(n) + " names");
    }
    engine.book = std::move(book);
    return std::nullopt;
}

void set_session_news(Engine& engine, std::vector<market::NewsEvent> news) {
    // Replaces the pending list and does not add to it, so events set earlier and not yet used are
    // gone.
    engine.pending.session_news = std::move(news);
}

void clear_day_marks(Engine& engine) {
    engine.days.day_marks.clear();
    engine.days.distributions.clear();
}

void forget_repriced(Engine& engine) {
    const ModelParams& p = engine.params;
    // Either of the two dials lets a name carry a pending repricing. The column is then filled
    // with NaN, which keeps a forgotten value apart from a true 0.0; a model with both off gets
    // plain zeros. The fill also brings the column to the roster's current size.
    const bool can_reprice_names =
        p.overnight_variance_ratio != 0.0 || p.macro_publication_repricing != 0.0;
    engine.names.tick.pending_repriced.assign(engine.roster.size(), can_reprice_names ? NaN : 0.0);
    // The rate instruments follow the same rule under a dial of their own, so names can be marked
    // NaN while the rates hold 0.0, or the reverse.
    const double remark = p.rate_close_remark != 0.0 ? NaN : 0.0;
    for (RateInstrument& instrument : engine.rates.instruments) instrument.remark_return = remark;
}

}  // namespace qv
