/*
 * Rebuilds an engine from a snapshot map, all or nothing. Layout version, key sets, roster and
 * model fingerprint are checked against the live engine first; then one reader after another fills
 * a copy of it, and the copy replaces the live engine only when the last check has passed. Readers
 * return an empty Step to go on or a refusal to stop, so the first refusal ends the work and the
 * half-filled copy is dropped. The order of the readers matters where one builds on another, as
 * the day counters do on the day loop. What belongs to the day loop and not to the engine is
 * gathered in a DayLoop and returned.
 */
#include "snapshot/restore.h"

#include "economy/daily.h"
#include "engine/columns.h"
#include "engine/macro.h"
#include "engine/population_state.h"
#include "engine/setters.h"
#include "engine/tick.h"
#include "invariant.h"
#include "message_format.h"
#include "numeric.h"
#include "snapshot/book.h"
#include "snapshot/domains.h"
#include "snapshot/keys.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::snapshot {

namespace {

// Every read refuses with its own text; the restore passes the first refusal on unchanged.
#define QV_TRY(target, expression)                               \
    auto target##_outcome = (expression);                        \
    if (!target##_outcome) return target##_outcome.refusal();    \
    auto target = std::move(target##_outcome).value()

// A setter's refusal, if any, ends the restore.
#define QV_INSTALL(expression)                                   \
    if (std::optional<Refusal> refused = (expression)) return std::move(*refused)

using Step = std::optional<SnapshotError>;

// The largest value 32 unsigned bits hold. read_day_counters reads day_count as a signed 64-bit
// number and narrows it after testing this bound; without the test 4294967296 would narrow to 0.
constexpr std::int64_t LARGEST_DAY_COUNT = 4294967295;

// The value as the refusals of the fixed-length number lists show it: a list or tuple of
// numbers in bracketed number form, anything else by its type name.
std::string shown_numbers(const SnapshotValue& value) {
    // A null pointer means the value is no list or tuple; an empty list is not null and shows as
    // "[]".
    const std::vector<SnapshotValue>* items = value.items();
    if (items == nullptr) return std::string(type_name(value.kind()));
    std::string out = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
        const std::optional<double> number = (*items)[i].number();
        // One item that is no number gives up the whole rendering: a list of 1.0 and a text shows
        // as the name of the list's type, never as half a list.
        if (!number) return std::string(type_name(value.kind()));
        if (i != 0) out += ", ";
        out += render_number(*number);
    }
    return out + "]";
}

// Exactly `count` numbers (each finite when `finite`), else "snapshot field {path} must be
// {count} {what}, got {value}".
Outcome<std::vector<double>> read_fixed_numbers(const SnapshotMap& map, std::string_view prefix,
                                                std::string_view key, std::size_t count,
                                                bool finite, std::string_view what) {
    // QV_TRY declares `value_outcome` beside `value` and may return from the function. It expands
    // to several statements, so it needs a braced scope of its own, and one name can be read just
    // once per scope.
    QV_TRY(value, field(map, prefix, key));
    const std::vector<SnapshotValue>* items = value->items();
    std::vector<double> numbers;
    // The length is settled before an item is looked at, so the reserve below is for `count`
    // numbers and not for whatever length the snapshot claims.
    bool fits = items != nullptr && items->size() == count;
    if (fits) {
        numbers.reserve(count);
        for (const SnapshotValue& item : *items) {
            const std::optional<double> number = item.number();
            // With `finite` false, NaN and the infinities pass and only an item that is no number
            // fails. The words of cycle_nowcast_rng are read that way; the other callers here ask
            // for finite numbers.
            if (!number || (finite && !std::isfinite(*number))) {
                fits = false;
                break;
            }
            numbers.push_back(*number);
        }
    }
    // Not a list, a wrong length and a bad item share one text: `what` states the count and kind
    // wanted, and the value shown tells which of the three it was.
    if (!fits) {
        return snapshot_error("snapshot field " + std::string(prefix) + std::string(key) +
                              " must be " + std::string(what) + ", got " +
                              shown_numbers(*value));
    }
    return numbers;
}

// A phase or guidance name from a Str field; an unknown name is refused with `not_one`.
template <class T, class Parse>
Outcome<T> read_named(const SnapshotMap& map, std::string_view prefix, std::string_view key,
                      Parse parse, std::string_view not_one) {
    // Two refusals are possible: read_str's own when the field can't be read as text, and the one
    // below when the text is read but `parse` doesn't know it. The second quotes the name found.
    QV_TRY(name, read_str(map, prefix, key));
    const std::optional<T> parsed = parse(name);
    if (!parsed) {
        return snapshot_error("snapshot field " + std::string(prefix) + std::string(key) +
                              " is " + quote_name(name) + ", which is not " +
                              std::string(not_one));
    }
    return *parsed;
}

// An integer item of a draw_overlay entry: a Bool, an Int or a UInt.
struct WholeItem {
    // The sign is kept apart from the size so that one type holds the full range of both Int and
    // UInt: neither the lowest signed value nor the highest unsigned one would fit in the other's
    // type.
    bool negative;
    std::uint64_t magnitude;  // the value itself when not negative

    // Gives the number as the snapshot wrote it, for refusals: negative with magnitude 3 gives
    // "-3", and the lowest 64-bit value gives "-9223372036854775808".
    std::string text() const {
        // Built by insertion: g++ 12 misreads "-" + std::string here as an overlapping copy.
        std::string digits = std::to_string(magnitude);
        if (negative) digits.insert(0, 1, '-');
        return digits;
    }
};

// A Bool counts as 0 or 1, and a double is not accepted even when it is whole: 1.0 gives nothing,
// so the entry that holds it is refused.
std::optional<WholeItem> whole_item(const SnapshotValue& value) {
    if (const auto* b = std::get_if<SnapshotValue::Bool>(&value.data))
        return WholeItem{false, b->value ? 1u : 0u};
    if (const auto* u = std::get_if<SnapshotValue::UInt>(&value.data))
        return WholeItem{false, u->value};
    if (const auto* i = std::get_if<SnapshotValue::Int>(&value.data)) {
        // An Int from 0 up becomes the same WholeItem as a UInt of that value, so read_overlay
        // need not care which of the two kinds carried it.
        if (i->value >= 0) return WholeItem{false, static_cast<std::uint64_t>(i->value)};
        // Two's complement magnitude: exact for every negative value, the lowest included.
        return WholeItem{true, 0 - static_cast<std::uint64_t>(i->value)};
    }
    return std::nullopt;
}

// The patch API's own rule for entry `at` of draw_overlay: a value the generator itself could
// deliver, a uniform from 0 to 1 or a finite normal.
Step check_patched_value(std::size_t at, bool is_uniform, double value) {
    // The conditional picks the test by kind: both ends count for a uniform, so 0.0 and 1.0 pass
    // and 1.5 does not, while 1.5 is a valid normal. NaN fails either test, since its comparisons
    // are false and it is not finite.
    if (is_uniform ? value >= 0.0 && value <= 1.0 : std::isfinite(value)) return std::nullopt;
    return outside_domain("draw_overlay[" + std::to_string(at) + "][3]",
                          is_uniform ? "a uniform from 0 to 1" : "a finite normal", value);
}

// ---- Steps 1 to 3: version, key sets, roster and model, on the live engine -------------------

Step check_version(const SnapshotMap& snapshot) {
    // A snapshot without a version is let through here, not refused; the key checks that follow
    // still hold it to this engine's keys.
    const SnapshotValue* version = snapshot.get("state_schema");
    if (version == nullptr) return std::nullopt;
    // Only the Int kind is taken. A Bool, a UInt or a double is refused by its type name, whatever
    // its value.
    const auto* whole = std::get_if<SnapshotValue::Int>(&version->data);
    if (whole == nullptr) {
        return snapshot_error("snapshot field state_schema must be an integer, got " +
                              std::string(type_name(version->kind())));
    }
    // With STATE_SCHEMA at 1 this and the next test leave 1 as the single accepted version: 2 is
    // refused as newer, 0 and -1 as below the first. When the constant is raised, the older
    // versions from 1 pass here, so the readers must then cope with them.
    if (whole->value > STATE_SCHEMA) {
        return snapshot_error("this snapshot's state_schema is " + std::to_string(whole->value) +
                              ", newer than this build reads (" + std::to_string(STATE_SCHEMA) +
                              "). Upgrade quorvantis rather than restoring it in part.");
    }
    if (whole->value < 1) {
        return snapshot_error("this snapshot's state_schema is " + std::to_string(whole->value) +
                              ", and versions run from 1.");
    }
    return std::nullopt;
}

// Compares the keys of the top level, the economy, the central bank and the columns before the
// engine is copied. The remaining nested maps have their keys checked by the reader that opens
// them. The top level goes first, so a key missing there is named by that check and not by a
// failed read_map.
Step check_key_sets(const Engine& engine, const SnapshotMap& snapshot) {
    if (Step refused = check_top_level_keys(engine, snapshot)) return refused;
    QV_TRY(economy, read_map(snapshot, "", "economy"));
    if (Step refused = check_economy_keys(engine, snapshot, *economy)) return refused;
    QV_TRY(bank, read_map(snapshot, "", "central_bank"));
    if (Step refused = check_nested_keys(snapshot, NestedMap::central_bank, *bank)) return refused;
    QV_TRY(columns, read_map(snapshot, "", "columns"));
    return check_nested_keys(snapshot, NestedMap::columns, *columns);
}

// Runs on the live engine, so a snapshot of another roster or model is turned away before the cost
// of a copy. The later readers rely on it: they size per-company lists by this engine's roster and
// choose widths by its dials.
Step check_roster_and_model(const Engine& engine, const SnapshotMap& snapshot) {
    constexpr std::string_view what = "a list of tickers";
    QV_TRY(items, read_items(snapshot, "", "tickers", what));
    for (const SnapshotValue& item : items) {
        // Each item must be text before the comparison below, where std::get would throw on
        // another kind.
        if (item.kind() != SnapshotKind::text) return wrong_item("", "tickers", what, item.kind());
    }
    const std::vector<std::string> held = ids(engine);
    // Order counts as well as content: tickers A, B against B, A is a mismatch. When the sizes
    // differ `same` starts false and the loop never runs, so it can't index past the shorter list.
    bool same = items.size() == held.size();
    for (std::size_t i = 0; same && i < held.size(); ++i)
        same = std::get<SnapshotValue::Str>(items[i].data).value == held[i];
    if (!same) {
        return snapshot_error(
            "snapshot roster does not match this engine. Columns are positional, so restoring "
            "across rosters would attach every value to the wrong instrument.");
    }
    // The fingerprints are compared as whole strings. The roster is judged first, so a snapshot
    // wrong in both is refused for its roster.
    QV_TRY(fingerprint, read_str(snapshot, "", "model_fingerprint"));
    const std::string& own = engine.model_fingerprint();
    if (fingerprint != own) {
        return snapshot_error("this snapshot was taken under model " + std::string(fingerprint) +
                              " and this engine runs " + own +
                              ". Restoring across models would continue the frozen market under "
                              "coefficients it was never priced with; build the engine with the "
                              "snapshot's model instead.");
    }
    return std::nullopt;
}

// ---- Step 4: every field, on the copy ---------------------------------------------------------

Step read_columns(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(columns, read_map(snapshot, "", "columns"));
    // COLUMN_FIELDS[c] names the key to read and column_field(c) the column to fill, so the two
    // must list the columns in one order; otherwise values land in the wrong column under the
    // right name.
    for (std::size_t c = 0; c < COLUMN_FIELDS.size(); ++c) {
        QV_TRY(values, read_buffer(*columns, "columns.", COLUMN_FIELDS[c]));
        // The setter's refusal is not passed on bare as QV_INSTALL would do: column_refusal gets
        // the column's name along with the setter's text.
        if (std::optional<Refusal> refused = set_column(copy, column_field(c), values))
            return column_refusal(COLUMN_FIELDS[c], refused->text);
    }
    return std::nullopt;
}

// Both lists are read and checked in full before a generator is built, and the positions then go
// in with one call. Each stream needs its part of both: three numbers of `rng` and two draw
// counts.
Step read_generators(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(rng, read_numbers(snapshot, "", "rng"));
    // Ten streams at three numbers each make the 30 the message names. The test follows
    // DRAW_STREAM_COUNT but the figures in the texts here and in read_overlay are written out, so
    // a change of the constant must be carried into them.
    if (rng.size() != 3 * DRAW_STREAM_COUNT) {
        return snapshot_error("snapshot field rng carries " + std::to_string(rng.size()) +
                              " numbers and version 1 carries 30: 10 generator streams, each as "
                              "(state, increment, spare).");
    }
    QV_TRY(counts, read_numbers(snapshot, "", "draw_counts"));
    if (counts.size() != 2 * DRAW_STREAM_COUNT) {
        return snapshot_error("snapshot field draw_counts carries " +
                              std::to_string(counts.size()) +
                              " numbers and version 1 carries 20, two per stream.");
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double count = counts[i];
        // Counts travel as doubles, so a fraction or a negative number could arrive; the check
        // covers the whole list before generator_from uses a single count.
        if (!is_draw_count(count)) {
            return snapshot_error("snapshot field draw_counts holds " + render_number(count) +
                                  ". Each is a count of draws taken: a whole number from 0.");
        }
    }
    std::array<RngParts, DRAW_STREAM_COUNT> positions{};
    for (std::size_t i = 0; i < DRAW_STREAM_COUNT; ++i)
        positions[i] = generator_from(rng, counts, i);
    // Streams are set by position, so the order of DrawStream is part of the layout: moving a
    // stream in the enum would hand it another's place in its sequence.
    set_rng_state(copy, positions);
    return std::nullopt;
}

// Replaces the patched draws of the copy with those of the snapshot. Each entry is checked in two
// rounds: first that its four parts have the right kinds, then that their values are in range, so
// a message that prints a stream or kind number has a whole number to print.
Step read_overlay(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(entries,
           read_items(snapshot, "", "draw_overlay", "a list of (stream, kind, index, value)"));
    // The copy begins with the live engine's patches. They are dropped from each stream first, or
    // they would stay in force next to the snapshot's own, and an empty draw_overlay would clear
    // nothing.
    for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id)
        set_draw_overlay(copy, static_cast<DrawStream>(id), std::nullopt);
    for (const SnapshotValue& entry : entries) {
        const std::vector<SnapshotValue>* items = entry.items();
        if (items == nullptr || items->size() != OVERLAY_ENTRY_PARTS)
            return overlay_item_refusal(entry.kind());
        const SnapshotValue& stream_item = (*items)[0];
        const SnapshotValue& kind_item = (*items)[1];
        const SnapshotValue& index_item = (*items)[2];
        const std::optional<WholeItem> stream = whole_item(stream_item);
        if (!stream) return overlay_item_refusal(stream_item.kind());
        const std::optional<WholeItem> kind = whole_item(kind_item);
        // A kind above 255 is refused here as an ill-formed item, while -1 or 2 to 255 passes on
        // to the range test below and is quoted there: 7 gives "has kind 7", 256 gives the general
        // text.
        if (!kind || (!kind->negative && kind->magnitude > 255))
            return overlay_item_refusal(kind_item.kind());
        const std::optional<WholeItem> index = whole_item(index_item);
        // A negative index is treated as an ill-formed item, not as out of range; from here on
        // magnitude is the index itself. No upper bound is set on it here.
        if (!index || index->negative) return overlay_item_refusal(index_item.kind());
        const std::optional<double> value = (*items)[3].number();
        if (!value) return overlay_item_refusal((*items)[3].kind());
        // A negative stream must never index the streams: it is refused as out of range.
        if (stream->negative || stream->magnitude >= DRAW_STREAM_COUNT) {
            return snapshot_error("snapshot field draw_overlay names stream " + stream->text() +
                                  ", and there are 10.");
        }
        if (kind->negative || kind->magnitude > 1) {
            return snapshot_error("snapshot field draw_overlay has kind " + kind->text() +
                                  "; a kind is 0 (uniform) or 1 (normal).");
        }
        // The entry's position comes from its address, which works because `entry` is a reference
        // into contiguous storage. Looping by value would make this subtract unrelated addresses.
        const std::size_t at = static_cast<std::size_t>(&entry - entries.data());
        // `at` counts from 0, so a bad value in the third entry is reported as draw_overlay[2][3],
        // the last index being the value's place among the four parts.
        if (Step refused = check_patched_value(at, kind->magnitude == 0, *value)) return refused;
        // The range tests above have left a stream below DRAW_STREAM_COUNT and a kind of 0 or 1,
        // so the cast names a real stream and whatever is not a uniform is a normal.
        patch_draw(copy, static_cast<DrawStream>(stream->magnitude),
                   kind->magnitude == 0 ? DrawKind::uniform : DrawKind::normal, index->magnitude,
                   *value);
    }
    return std::nullopt;
}

// Restores the rows kept for the current day. The first four lists are read and measured together
// because one call installs them all; the rest follow one by one, each with its setter's refusal
// ending the restore.
Step read_day_rows(Engine& copy, const SnapshotMap& snapshot) {
    const std::size_t n = copy.roster.size();
    // The row width depends on the model: with dividend_payout_share set a company has 12
    // attribution numbers, else 11. For 3 companies the list must hold 36 or 33. The fingerprint
    // check has already tied these params to the snapshot's model.
    const std::size_t attribution_width = is_set(copy.params.dividend_payout_share) ? 12 : 11;
    QV_TRY(attribution, read_buffer(snapshot, "", "attribution"));
    QV_TRY(components, read_buffer(snapshot, "", "tick_components"));
    QV_TRY(fundamental, read_buffer(snapshot, "", "tick_fundamental"));
    QV_TRY(anchor, read_buffer(snapshot, "", "tick_anchor"));
    // Flat lists hide a wrong shape, so the total is compared with companies times width: 3
    // companies need 27 tick components, and 3 each of the fundamentals and anchors.
    if (Step refused = check_len("attribution", attribution.size(), n * attribution_width))
        return refused;
    if (Step refused = check_len("tick_components", components.size(), n * 9)) return refused;
    if (Step refused = check_len("tick_fundamental", fundamental.size(), n)) return refused;
    if (Step refused = check_len("tick_anchor", anchor.size(), n)) return refused;
    QV_INSTALL(restore_day_state(copy, attribution, components, fundamental, anchor));

    QV_TRY(noise_parts, read_buffer(snapshot, "", "noise_parts"));
    QV_TRY(noise_own_scale2, read_buffer(snapshot, "", "noise_own_scale2"));
    QV_INSTALL(restore_noise_split(copy, noise_parts, noise_own_scale2));
    // Carried only by a model with one of the overnight shares set. Where the key is absent no
    // setter runs and the copy keeps what it took from the live engine.
    if (snapshot.get("innovation_day") != nullptr) {
        QV_TRY(innovation, read_buffer(snapshot, "", "innovation_day"));
        QV_INSTALL(restore_innovation_day(copy, innovation));
    }
    QV_TRY(jump_move, read_buffer(snapshot, "", "jump_move"));
    QV_INSTALL(set_jump_move(copy, jump_move));
    return std::nullopt;
}

// A per-name list carried only under a model condition: installed through `set` when present.
template <class Set>
Step read_optional_buffer(Engine& copy, const SnapshotMap& snapshot, std::string_view key,
                          Set set) {
    // Absence here means "leave the copy alone", not "clear it". A list whose absence stands for a
    // value needs its own handling, as fair_value_offset has in read_valuation.
    if (snapshot.get(key) == nullptr) return std::nullopt;
    QV_TRY(values, read_buffer(snapshot, "", key));
    // The span points into a vector that dies with this call, so a function passed as `set` must
    // copy what it keeps.
    return set(copy, std::span<const double>(values));
}

// Splits the day's running state between two owners: volume_state, universe_stress, the per-name
// volumes and the sector day go to the engine copy, the market_open flag and the pending lists to
// `loop`. The pending lists are all measured before the first of these is stored.
Step read_day_loop(Engine& copy, const SnapshotMap& snapshot, DayLoop& loop) {
    QV_TRY(market_open, read_bool(snapshot, "", "market_open"));
    QV_TRY(volume_state, read_finite(snapshot, "", "volume_state"));
    QV_TRY(universe_stress, read_finite(snapshot, "", "universe_stress"));
    QV_TRY(pending_jump, read_buffer(snapshot, "", "pending_jump"));
    QV_TRY(pending_overnight, read_buffer(snapshot, "", "pending_overnight"));
    // The fair-value and dividend lists may be absent; they then stay empty, which is also how a
    // present list says that nothing is pending.
    std::vector<double> pending_fair_value;
    if (snapshot.get("pending_fair_value") != nullptr) {
        QV_TRY(values, read_buffer(snapshot, "", "pending_fair_value"));
        pending_fair_value = std::move(values);
    }
    std::vector<double> pending_dividend;
    if (snapshot.get("pending_dividend") != nullptr) {
        QV_TRY(values, read_buffer(snapshot, "", "pending_dividend"));
        pending_dividend = std::move(values);
    }
    // Each pending list is per name, or empty when nothing is pending.
    for (const auto& [key, pending] : {
             // The pairs hold pointers so that the lists are measured in place and not copied; the
             // key beside each is the name the refusal shows.
             std::pair{"pending_jump", &pending_jump},
             std::pair{"pending_overnight", &pending_overnight},
             std::pair{"pending_fair_value", &pending_fair_value},
             std::pair{"pending_dividend", &pending_dividend},
         }) {
        // With 5 companies a list of 0 or 5 values passes and one of 3 is refused. Dropping this
        // line would refuse each snapshot taken with nothing pending.
        if (pending->empty()) continue;
        if (Step refused = check_len(key, pending->size(), copy.roster.size())) return refused;
    }
    copy.volatility.volume_state = volume_state;
    copy.volatility.universe_stress = universe_stress;
    loop.market_open = market_open;
    loop.pending_jump = std::move(pending_jump);
    loop.pending_overnight = std::move(pending_overnight);
    loop.pending_fair_value = std::move(pending_fair_value);
    loop.pending_dividend = std::move(pending_dividend);

    QV_TRY(volume_idio, read_buffer(snapshot, "", "volume_idio"));
    QV_INSTALL(set_volume_idio(copy, volume_idio));
    QV_TRY(sector_day_factor, read_buffer(snapshot, "", "sector_day_factor"));
    QV_TRY(sector_target_day, read_finite(snapshot, "", "sector_target_day"));
    // The factors and the target go in through one call, so the setter sees both and one can't be
    // replaced without the other.
    QV_INSTALL(set_sector_day(copy, sector_day_factor, sector_target_day));
    return std::nullopt;
}

// idio_variance speaks for its group: when it is there the two pending lists must be readable too,
// and when it is not the copy keeps the state it has. The jump memory is optional within the
// group.
Step read_idio_vol_state(Engine& copy, const SnapshotMap& snapshot) {
    if (snapshot.get("idio_variance") == nullptr) return std::nullopt;
    QV_TRY(ratios, read_buffer(snapshot, "", "idio_variance"));
    QV_TRY(pending, read_buffer(snapshot, "", "idio_jump_pending"));
    QV_TRY(pending_variances, read_buffer(snapshot, "", "idio_jump_var_pending"));
    // Left empty when the key is absent and still handed to the setter, so the setter is told that
    // the snapshot holds no memory.
    std::optional<IdioJumpMemory> memory;
    if (snapshot.get("idio_jump_memory") != nullptr) {
        QV_TRY(map, read_map(snapshot, "", "idio_jump_memory"));
        if (Step refused = check_nested_keys(snapshot, NestedMap::idio_jump_memory, *map))
            return refused;
        QV_TRY(last_jump, read_buffer(*map, "idio_jump_memory.", "last_jump"));
        QV_TRY(last_variance, read_buffer(*map, "idio_jump_memory.", "last_expected_variance"));
        memory = IdioJumpMemory{std::move(last_jump), std::move(last_variance)};
    }
    // The three lists and the memory are installed together, after the last of them has been read.
    QV_INSTALL(set_idio_vol_state(copy, ratios, pending, pending_variances, memory));
    return std::nullopt;
}

// Absent keys are treated in two ways here. The fair-value offsets and the earnings key have a
// meaning when absent, so a default is written over the copy's value; the opening lists,
// dividends, buyback shares, night factor, withheld earnings and idiosyncratic state are then left
// as the copy has them. A new key must be put in the right group, or state of the abandoned run
// leaks into the restored one.
Step read_valuation(Engine& copy, const SnapshotMap& snapshot) {
    // Absence stands for no offset at any company, whatever the engine restored into holds.
    // Only a stored snapshot of a model whose offsets move in its earnings sessions alone
    // (earnings_session_sigma or earnings_followthrough_sigma set, none of the five dials of a
    // fair-value level) can lack the key while it held offsets: releases that carried the key
    // only under the five dials wrote it so. It restores with every offset absent, as it did
    // into a fresh engine, and what its sessions had moved is lost with it.
    std::vector<double> offsets(copy.roster.size(), 0.0);
    if (snapshot.get("fair_value_offset") != nullptr) {
        QV_TRY(values, read_buffer(snapshot, "", "fair_value_offset"));
        offsets = std::move(values);
    }
    // Called whether or not the key was there: the vector of zeros, one per company, is what
    // clears the offsets the live engine held.
    QV_INSTALL(set_fair_value_offsets(copy, offsets));
    if (Step refused = read_optional_buffer(copy, snapshot, "opening_z", set_opening_z))
        return refused;
    if (Step refused = read_optional_buffer(copy, snapshot, "opening_carry", set_opening_carry))
        return refused;
    if (Step refused =
            read_optional_buffer(copy, snapshot, "dividend", set_dividend_states))
        return refused;
    if (Step refused = read_optional_buffer(copy, snapshot, "buyback_log_shares",
                                            set_buyback_log_shares))
        return refused;
    // Absent, the key is the one the engine's seed gives, whatever an earlier restore set: a
    // stored snapshot of a model with only the earnings-session dials set may lack it, and
    // restores into an engine of its seed with the key it ran under.
    std::uint64_t earnings_key = earnings_key_for(copy.generators.root_seed);
    if (snapshot.get("earnings_key") != nullptr) {
        // The whole unsigned range: the key is a 64-bit hash, above 2^63 for half of all seeds.
        QV_TRY(key, read_u64(snapshot, "", "earnings_key"));
        earnings_key = key;
    }
    // Stored in both cases, from the snapshot or from the root seed. root_seed itself is not read
    // from the snapshot in this function, so the fallback follows the seed this engine was built
    // with.
    copy.generators.earnings_key = earnings_key;
    if (snapshot.get("night_market_factor") != nullptr) {
        QV_TRY(factor, read_finite(snapshot, "", "night_market_factor"));
        copy.volatility.night_market_factor = factor;
    }
    if (Step refused = read_optional_buffer(copy, snapshot, "earnings_withheld",
                                            set_earnings_withheld))
        return refused;
    if (Step refused = read_idio_vol_state(copy, snapshot)) return refused;

    // From here the keys are read without a presence test, so a snapshot lacking one is refused
    // rather than restored in part.
    QV_TRY(sector_variance, read_buffer(snapshot, "", "sector_variance"));
    QV_INSTALL(set_sector_variance(copy, sector_variance));
    QV_TRY(jump_excitation, read_buffer(snapshot, "", "jump_excitation"));
    QV_INSTALL(set_jump_excitation(copy, jump_excitation));
    return std::nullopt;
}

// Builds the whole list aside and hands it over in one call, so an item refused halfway leaves no
// partial news behind. An empty list is valid and leaves the session without news.
Step read_session_news(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(value, field(snapshot, "", "session_news"));
    const std::vector<SnapshotValue>* items = value->items();
    if (items == nullptr) return news_list_refusal();
    std::vector<market::NewsEvent> news;
    news.reserve(items->size());
    // The brackets carry no index: a refusal names the kind of item and its key, not which item in
    // the list was at fault.
    constexpr std::string_view prefix = "session_news[].";
    for (const SnapshotValue& item : *items) {
        const auto* dict = std::get_if<SnapshotValue::Dict>(&item.data);
        if (dict == nullptr) return news_list_refusal();
        // The exact key set is checked for each item, so the three reads below look for keys known
        // to be there and a stray key is refused instead of ignored.
        if (Step refused = check_nested_keys(snapshot, NestedMap::session_news_item, dict->map))
            return refused;
        QV_TRY(ticker, read_opt_str(dict->map, prefix, "ticker"));
        QV_TRY(sector, read_opt_str(dict->map, prefix, "sector"));
        QV_TRY(impact, read_opt_number(dict->map, prefix, "price_impact"));
        // The braces fill NewsEvent by position: ticker, sector, impact. The first two are both
        // optional texts, so swapping them would still compile.
        news.push_back(market::NewsEvent{std::move(ticker), std::move(sector), impact});
    }
    set_session_news(copy, std::move(news));
    return std::nullopt;
}

// A finite number stored through `target` when the key is present.
Step read_present_finite(const SnapshotMap& map, std::string_view prefix, std::string_view key,
                         double& target) {
    // On absence `target` keeps what it held. That is the live engine's value when it is a member
    // of the copy, as with vix_anchor_slow, and the caller's default when it is a local, as with
    // market_day_scale starting at 1.0.
    if (map.get(key) == nullptr) return std::nullopt;
    QV_TRY(value, read_finite(map, prefix, key));
    // Written only after the read has succeeded, so a refused value never reaches the target.
    target = value;
    return std::nullopt;
}

// Three levels are required and read before any is stored. The other four may be absent:
// vix_anchor_slow, vix_anchor and vix_stress_memory then keep the copy's value, while the cycle
// level is cleared.
Step read_volatility(Engine& copy, const SnapshotMap& snapshot) {
    VolatilityStates& vol = copy.volatility;
    QV_TRY(forced_flow_spent, read_finite(snapshot, "", "forced_flow_spent"));
    QV_TRY(market_vol_log_level, read_finite(snapshot, "", "market_vol_log_level"));
    QV_TRY(vix_log_level, read_finite(snapshot, "", "vix_log_level"));
    copy.pending.forced_flow_spent = forced_flow_spent;
    vol.market_vol_log_level = market_vol_log_level;
    vol.vix_log_level = vix_log_level;
    if (Step refused = read_present_finite(snapshot, "", "vix_anchor_slow", vol.vix_anchor_slow))
        return refused;
    // Absent, the engine keeps its own anchor: every snapshot of a model that reads it carries
    // it, and it is not part of the state hash.
    if (snapshot.get("vix_anchor") != nullptr) {
        QV_TRY(anchor, read_finite(snapshot, "", "vix_anchor"));
        // Zero is refused along with negative values. Written as "not above 0", the test would
        // also catch a NaN if one ever got past read_finite.
        if (!(anchor > 0.0)) return outside_domain("vix_anchor", "above 0", anchor);
        vol.vix_anchor = anchor;
    }
    // Absence stands for no cycle level: the writer leaves the key out exactly then.
    vol.market_vol_cycle_log.reset();
    if (snapshot.get("market_vol_cycle_log") != nullptr) {
        QV_TRY(level, read_finite(snapshot, "", "market_vol_cycle_log"));
        vol.market_vol_cycle_log = level;
    }
    return read_present_finite(snapshot, "", "vix_stress_memory", vol.vix_stress_memory);
}

// Checks the three numbers as a group and reports all of them in one text, since together they
// describe one episode. Nothing is stored until the group has passed.
Step read_crisis(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(in_episode, read_bool(snapshot, "", "crisis_in_episode"));
    // Read as signed although the engine stores it unsigned: a -1 is then refused by the range
    // test below, where a plain cast would turn it into an enormous count of sessions.
    QV_TRY(sessions_under, read_int<std::int64_t>(snapshot, "", "crisis_sessions_under"));
    QV_TRY(epicentre, read_int<std::int32_t>(snapshot, "", "crisis_epicentre"));
    QV_TRY(pin, read_int<std::int32_t>(snapshot, "", "crisis_epicentre_pin"));
    if (sessions_under < 0 || epicentre < -1 || pin < -2) {
        return snapshot_error("this snapshot's crisis episode is out of range: "
                              "crisis_sessions_under " + std::to_string(sessions_under) +
                              " (from 0), crisis_epicentre " + std::to_string(epicentre) +
                              " (from -1, which is none) and crisis_epicentre_pin " +
                              std::to_string(pin) + " (from -2, which is no pin).");
    }
    copy.crisis.crisis_in_episode = in_episode;
    copy.crisis.crisis_sessions_under = static_cast<std::uint64_t>(sessions_under);
    // -1 is stored as it stands and means no epicentre; there is no optional here as there is for
    // the pin.
    copy.crisis.crisis_epicentre = epicentre;
    // Only -2 becomes an empty optional. -1 is kept as a value, so it counts as a pin and is
    // distinct from having none.
    copy.crisis.crisis_epicentre_pin =
        pin == -2 ? std::nullopt : std::optional<std::int32_t>(pin);
    return std::nullopt;
}

// Takes false, 0 and no spread for absent keys and writes them all, so pins set on the live engine
// today don't survive into the restored day.
Step read_macro_pins(Engine& copy, const SnapshotMap& snapshot) {
    bool variance_pending = false;
    if (snapshot.get("vix_sets_variance_pending") != nullptr) {
        QV_TRY(pending, read_bool(snapshot, "", "vix_sets_variance_pending"));
        variance_pending = pending;
    }
    std::uint16_t pins = 0;
    if (snapshot.get("macro_pins_today") != nullptr) {
        QV_TRY(mask, read_int<std::uint16_t>(snapshot, "", "macro_pins_today"));
        pins = mask;
    }
    std::optional<double> spread;
    if (snapshot.get("pinned_corporate_spread") != nullptr) {
        QV_TRY(value, read_finite(snapshot, "", "pinned_corporate_spread"));
        spread = value;
    }
    // Bit 0x4000 of the mask marks a pinned corporate spread. The comparison catches both
    // mismatches: a mask of 0 with a spread, and a mask of 0x4000 without one. A mask of 0x4000
    // with a spread of 1.2, or neither, passes.
    if (spread.has_value() != ((pins & 0x4000) != 0)) {
        return snapshot_error("this snapshot carries pinned_corporate_spread without its mark in "
                              "macro_pins_today, or the mark without the spread. The engine "
                              "writes both or neither.");
    }
    copy.pending.vix_sets_variance_pending = variance_pending;
    set_macro_pins_today(copy, pins, spread);
    return std::nullopt;
}

// Restores the state behind rate policy and the rate marks. The optional parts go through setters
// even when they are absent, so the copy's own values are replaced and not kept by accident.
Step read_policy(Engine& copy, const SnapshotMap& snapshot) {
    const ModelParams& p = copy.params;
    // The dial is handed over with the key so that the reader knows whether this model uses the
    // field at all; the same pattern serves the hold age, the policy path and the priced
    // anticipation.
    QV_TRY(vix_max, read_gated_finite(snapshot, "", "fed_stress_vix_max", is_set(p.fed_stress_cut)));
    QV_INSTALL(set_stress_vix_max(copy, vix_max));
    QV_TRY(hold_age,
           read_gated_finite(snapshot, "", "fed_stress_hold_age", is_set(p.fed_stress_hold)));
    QV_INSTALL(set_stress_hold_age(copy, hold_age));
    QV_TRY(path, read_gated_finite(snapshot, "", "treasury_policy_path",
                                   is_set(p.treasury_path_pricing)));
    QV_INSTALL(set_policy_path(copy, path));
    // The returns and the previous market value are one state: the presence of the first makes the
    // second required, and without the first an empty optional goes to the setter.
    std::optional<DrawdownState> drawdown;
    if (snapshot.get("fed_drawdown_returns") != nullptr) {
        QV_TRY(returns, read_buffer(snapshot, "", "fed_drawdown_returns"));
        QV_TRY(mcap_prev, read_finite(snapshot, "", "fed_drawdown_mcap_prev"));
        drawdown = DrawdownState{std::move(returns), mcap_prev};
    }
    QV_INSTALL(set_drawdown_state(copy, drawdown));
    QV_TRY(priced, read_gated_finite(snapshot, "", "policy_anticipation_priced",
                                     is_set(p.policy_anticipation)));
    QV_INSTALL(set_policy_anticipation_priced(copy, priced));

    // Absence stands for no live mark: the writer leaves the key out exactly then.
    std::optional<std::array<double, 6>> marks;
    if (snapshot.get("rate_live_marks") != nullptr) {
        QV_TRY(values, read_numbers(snapshot, "", "rate_live_marks"));
        // Finiteness is tested before length, so seven values with a NaN among them are refused
        // for the NaN, and seven finite ones for their number.
        for (const double value : values) {
            if (!std::isfinite(value)) {
                return snapshot_error("this snapshot's rate_live_marks holds " +
                                      render_number(value) +
                                      "; the live mark is six finite yields.");
            }
        }
        // Must come before the fill: the loop below indexes six items, and a shorter list would be
        // read past its end.
        if (values.size() != RATE_LIVE_MARK_NUMBERS) {
            return snapshot_error("this snapshot's rate_live_marks carries " +
                                  std::to_string(values.size()) +
                                  " values; the live mark is six: the open's projection and the "
                                  "session's, three yields each.");
        }
        marks.emplace();
        for (std::size_t i = 0; i < 6; ++i) (*marks)[i] = values[i];
    }
    QV_INSTALL(set_rate_live_marks(copy, marks));

    double vix_jump = 0.0;
    if (Step refused = read_present_finite(snapshot, "", "pinned_vix_jump", vix_jump))
        return refused;
    // 1.0 is the multiplier that changes nothing, as 0.0 above is no jump. Both are written to the
    // copy when their keys are absent, so neither is carried over from the live engine.
    double day_scale = 1.0;
    if (Step refused = read_present_finite(snapshot, "", "market_day_scale", day_scale))
        return refused;
    // An absent key passes with the default of 1.0; a scale of 0 or below is refused.
    if (!(day_scale > 0.0)) {
        return snapshot_error("this snapshot's market_day_scale is " + render_number(day_scale) +
                              "; the engine writes a positive finite multiplier.");
    }
    QV_TRY(output_base, read_finite(snapshot, "", "nominal_output_base"));
    copy.pending.pinned_vix_jump = vix_jump;
    copy.policy.market_day_scale = day_scale;
    copy.policy.nominal_output_base = output_base;
    return std::nullopt;
}

// The list has no names inside, so the meaning of a number is its place: the assignments below and
// the text of the refusal must follow one order. A change to either has to be made in both, and in
// what writes the list.
Step read_market_variance(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(values, read_fixed_numbers(snapshot, "", "market_variance", MARKET_VARIANCE_NUMBERS,
                                      true,
                                      "six finite numbers (variance, day factor, the fast and "
                                      "slow components, the previous day's factor and the "
                                      "smoothed VIX)"));
    market::MarketVarianceState& v = copy.volatility.market_variance;
    v.variance = values[0];
    v.day_factor = values[1];
    v.fast = values[2];
    v.slow = values[3];
    v.previous_day_factor = values[4];
    // A negative sixth number stands for "no smoothed VIX yet": -1.0 gives an empty optional,
    // while 0.0 is a value and is kept. A list of plain numbers has no other way to say none.
    v.smoothed_vix = values[5] >= 0.0 ? std::optional<double>(values[5]) : std::nullopt;
    return read_present_finite(snapshot, "", "market_vol_leverage_memory", v.leverage_memory);
}

// Restores the economy from its nested map, and the nowcast's generator from the top level.
// Scalars are written to the copy as they are read, which is harmless because a refusal drops the
// copy. The GDP publication is only parsed here and handed back: read_fields installs it later,
// once the day counters, fundamentals and share counts are in place.
Step read_economy(Engine& copy, const SnapshotMap& snapshot,
                  std::optional<GdpPublication>& gdp_publication) {
    QV_TRY(map, read_map(snapshot, "", "economy"));
    const SnapshotMap& economy = *map;
    constexpr std::string_view prefix = "economy.";
    economy::EconomyState& e = copy.economy;
    // Walks the scalars in write order, slipping in the two that aren't plain doubles: after entry
    // 29, oil_inventory_level, comes oil_last_opec_day, then entry 30, wage_growth; market_pe
    // comes before entry 33, qe_pe_boost. With several bad fields, this order decides which one is
    // reported.
    for (std::size_t i = 0; i < ECONOMY_DOUBLES.size(); ++i) {
        if (i == OIL_OPEC_DAY_BEFORE) {
            QV_TRY(day, read_int<std::int64_t>(economy, prefix, "oil_last_opec_day"));
            e.oil_last_opec_day = day;
        }
        if (i == MARKET_PE_BEFORE) {
            // market_pe may be none, so it is read as an optional and stored as one, where the
            // table's entries must each give a number.
            QV_TRY(pe, economy_opt_value(economy, "market_pe"));
            e.market_pe = pe;
        }
        QV_TRY(value, economy_value(economy, ECONOMY_DOUBLES[i].key));
        // The table's pointer to member picks the field, so key and destination stand in one row
        // of ECONOMY_DOUBLES and a new scalar needs no line here.
        e.*ECONOMY_DOUBLES[i].member = value;
    }
    QV_TRY(trend, read_fixed_numbers(economy, prefix, "gdp_trend", GDP_TREND_NUMBERS, true,
                                     "4 finite numbers"));
    for (std::size_t i = 0; i < e.gdp_trend.size(); ++i) e.gdp_trend[i] = trend[i];
    QV_TRY(phase, read_named<economy::CyclePhase>(economy, prefix, "cycle_phase",
                                                  economy::cycle_phase_from_name,
                                                  "a cycle phase"));
    e.cycle_phase = phase;
    for (const auto& [key, member] : {
             std::pair{"earnings_cycle", &economy::EconomyState::earnings_cycle},
             std::pair{"vix_feedback", &economy::EconomyState::vix_feedback},
             std::pair{"qe_assets_ratio", &economy::EconomyState::qe_assets_ratio},
             std::pair{"intermeeting_return", &economy::EconomyState::intermeeting_return},
             std::pair{"fed_put", &economy::EconomyState::fed_put},
             std::pair{"fed_put_owed", &economy::EconomyState::fed_put_owed},
             std::pair{"fed_put_mcap_prev", &economy::EconomyState::fed_put_mcap_prev},
             std::pair{"spread_equity_gap", &economy::EconomyState::spread_equity_gap},
         }) {
        // An absent key leaves the member as the copy has it. Which of these keys may be absent
        // for this model was settled by check_economy_keys before the copy was made.
        if (Step refused = read_present_finite(economy, prefix, key, e.*member)) return refused;
    }
    std::optional<economy::PhaseTable> weights;
    if (economy.get("cycle_nowcast") != nullptr) {
        QV_TRY(values,
               read_fixed_numbers(economy, prefix, "cycle_nowcast", CYCLE_NOWCAST_NUMBERS, true,
                                  "5 finite numbers"));
        weights.emplace();
        for (std::size_t i = 0; i < weights->size(); ++i) (*weights)[i] = values[i];
    }

    // Lives at the top level and not in the economy map, hence the empty prefix. It is read ahead
    // of the install because the weights and their generator go in together.
    std::optional<RngParts> nowcast_rng;
    if (snapshot.get("cycle_nowcast_rng") != nullptr) {
        QV_TRY(words,
               read_fixed_numbers(snapshot, "", "cycle_nowcast_rng", CYCLE_NOWCAST_RNG_NUMBERS,
                                  false, "5 numbers"));
        // Words 3 and 4 are the uniforms and normals taken, so they must be whole numbers from 0.
        // The first three, the state, increment and spare, were only required to be numbers.
        for (std::size_t i = 3; i < 5; ++i) {
            if (!is_draw_count(words[i])) {
                return snapshot_error("snapshot field cycle_nowcast_rng holds a draw count of " +
                                      render_number(words[i]) +
                                      ". Each is a count of draws taken: a whole number from 0.");
            }
        }
        nowcast_rng = generator_from_words(words[0], words[1], words[2], words[3], words[4]);
    }
    // The generator goes in only along with weights. QV_INSTALL is a single if statement, which is
    // why it can stand here without braces; an else added after it would bind to the macro's if
    // and not to this one.
    if (weights.has_value()) QV_INSTALL(set_cycle_nowcast(copy, *weights, nowcast_rng));

    // Takes its input from the copy, so it has to follow the scalars, the phase and the nowcast
    // weights; called earlier it would work on the live engine's economy.
    economy::refresh_earnings_anticipation(copy);

    if (economy.get("cycle_history") != nullptr) {
        constexpr std::string_view what = "a list of cycle phases";
        QV_TRY(items, read_items(economy, prefix, "cycle_history", what));
        std::vector<economy::CyclePhase> history;
        // The names are parsed into a list of their own, and a single unknown name refuses it all,
        // so the copy never holds a history with gaps.
        history.reserve(items.size());
        for (const SnapshotValue& item : items) {
            const auto* name = std::get_if<SnapshotValue::Str>(&item.data);
            if (name == nullptr) return wrong_item(prefix, "cycle_history", what, item.kind());
            const std::optional<economy::CyclePhase> parsed =
                economy::cycle_phase_from_name(name->value);
            if (!parsed) {
                return snapshot_error("snapshot field economy.cycle_history holds " +
                                      quote_name(name->value) + ", which is not a cycle phase");
            }
            history.push_back(*parsed);
        }
        QV_INSTALL(set_cycle_history(copy, history));
    }
    if (economy.get("cycle_publication") != nullptr) {
        QV_TRY(entries, read_map(economy, prefix, "cycle_publication"));
        // The key set is checked before the map is turned into a schedule, so a missing or stray
        // key is reported by name; gdp_publication below follows the same order.
        if (Step refused = check_nested_keys(snapshot, NestedMap::cycle_publication, *entries))
            return refused;
        QV_TRY(schedule, cycle_publication_from(*entries));
        QV_INSTALL(set_cycle_publication(copy, schedule));
    }

    // The drift speaks for the pair: once it is there anticipation_raw must be readable too, and
    // both go to one setter.
    if (economy.get("anticipation_drift") != nullptr) {
        QV_TRY(drift, read_finite(economy, prefix, "anticipation_drift"));
        QV_TRY(raw, read_finite(economy, prefix, "anticipation_raw"));
        QV_INSTALL(set_anticipation_drift(copy, drift, raw));
    }
    if (Step refused =
            read_present_finite(economy, prefix, "unemployment_impulse", e.unemployment_impulse))
        return refused;
    if (economy.get("gdp_publication") != nullptr) {
        QV_TRY(entries, read_map(economy, prefix, "gdp_publication"));
        if (Step refused = check_nested_keys(snapshot, NestedMap::gdp_publication, *entries))
            return refused;
        QV_TRY(record, gdp_publication_from(*entries));
        gdp_publication = std::move(record);
    }
    return std::nullopt;
}

// Reads the eight fields into locals, then writes them together. The key set was checked with the
// top-level maps, so no nested check is repeated here.
Step read_central_bank(Engine& copy, const SnapshotMap& snapshot) {
    QV_TRY(map, read_map(snapshot, "", "central_bank"));
    const SnapshotMap& bank = *map;
    constexpr std::string_view prefix = "central_bank.";
    QV_TRY(last_meeting, read_int<std::int64_t>(bank, prefix, "last_meeting_date"));
    QV_TRY(next_meeting, read_int<std::int64_t>(bank, prefix, "next_meeting_date"));
    QV_TRY(target_inflation, read_finite(bank, prefix, "target_inflation"));
    QV_TRY(target_unemployment, read_finite(bank, prefix, "target_unemployment"));
    QV_TRY(qe_active, read_bool(bank, prefix, "qe_active"));
    QV_TRY(purchases, read_finite(bank, prefix, "qe_monthly_purchases"));
    QV_TRY(score, read_finite(bank, prefix, "hawkish_dovish_score"));
    // The enum travels as its name and not as a number, so reordering ForwardGuidance would not
    // change what a stored snapshot means, while renaming a value would.
    QV_TRY(guidance, read_named<economy::ForwardGuidance>(bank, prefix, "forward_guidance",
                                                          economy::forward_guidance_from_name,
                                                          "a forward guidance"));
    economy::CentralBankState& b = copy.central_bank;
    b.last_meeting_date = last_meeting;
    b.next_meeting_date = next_meeting;
    b.target_inflation = target_inflation;
    b.target_unemployment = target_unemployment;
    b.qe_active = qe_active;
    b.qe_monthly_purchases = purchases;
    b.hawkish_dovish_score = score;
    b.forward_guidance = guidance;
    return std::nullopt;
}

// Restores where the run stands in time. The day count comes first because the expected day is
// worked out from the loop, and the expected day in turn is the default for the two day numbers.
// It runs after clear_day_marks, so what it sets is not cleared again.
Step read_day_counters(Engine& copy, const SnapshotMap& snapshot, DayLoop& loop) {
    QV_TRY(day_count, read_int<std::int64_t>(snapshot, "", "day_count"));
    // Both ends are tested on the wide signed value; after the cast on the next line a -1 would
    // look like a valid large count.
    if (day_count < 0 || day_count > LARGEST_DAY_COUNT) {
        return snapshot_error("this snapshot's day_count is " + std::to_string(day_count) +
                              ". It counts the days the engine has closed, from 0.");
    }
    loop.day_count = static_cast<std::uint32_t>(day_count);
    // Takes the whole loop, so whatever it uses must be there already: day_count from the line
    // above, the market flag and pending lists from read_day_loop.
    const std::int64_t expected = expected_day(loop);
    std::int64_t current_day = expected;
    if (snapshot.get("current_day") != nullptr) {
        QV_TRY(day, read_int<std::int64_t>(snapshot, "", "current_day"));
        current_day = day;
    }
    // Each of the two falls back to the expected day on its own, so a snapshot may carry one
    // without the other.
    std::int64_t elapsed_days = expected;
    if (snapshot.get("elapsed_days") != nullptr) {
        QV_TRY(days, read_int<std::int64_t>(snapshot, "", "elapsed_days"));
        elapsed_days = days;
    }
    // Only negative values are refused. A day number that differs from the expected one is
    // accepted as given.
    if (current_day < 0 || elapsed_days < 0) {
        return snapshot_error("this snapshot's day numbers are " + std::to_string(current_day) +
                              " (current_day) and " + std::to_string(elapsed_days) +
                              " (elapsed_days). Days count from 0.");
    }
    QV_TRY(session_tick, read_int<std::uint32_t>(snapshot, "", "session_tick"));
    copy.days.current_day = current_day;
    copy.days.elapsed_days = elapsed_days;
    // Worked out from the restored loop and not read from the snapshot, so it can't disagree with
    // day_count.
    set_closing_day(copy, day_count_after_close(loop));
    // The running tick count: with the day marks cleared, the minute of the day reads it.
    copy.days.session_tick = session_tick;
    return std::nullopt;
}

Step read_fundamentals(Engine& copy, const SnapshotMap& snapshot) {
    if (snapshot.get("fundamentals") == nullptr) {
        // Absence has a meaning here: the copy's fundamentals, which may have been changed on the
        // live engine, are reset instead of kept.
        reset_fundamentals(copy);
        return std::nullopt;
    }
    QV_TRY(map, read_map(snapshot, "", "fundamentals"));
    if (Step refused = check_nested_keys(snapshot, NestedMap::fundamentals, *map)) return refused;
    constexpr std::string_view prefix = "fundamentals.";
    QV_TRY(eps, read_buffer(*map, prefix, "eps"));
    QV_TRY(book_value, read_buffer(*map, prefix, "book_value_per_share"));
    QV_TRY(growth, read_buffer(*map, prefix, "revenue_growth"));
    // NaN passes because it marks a company that has no such figure; only infinities are refused.
    // This is why the three lists are not simply required to be finite.
    if (has_infinite_fundamental(eps, book_value, growth)) {
        return snapshot_error("this snapshot's fundamentals hold an infinite value. Each is "
                              "finite, or NaN where the company has none.");
    }
    QV_INSTALL(set_fundamentals(copy, eps, book_value, growth));
    return std::nullopt;
}

Step read_shares_and_vix_target(Engine& copy, const SnapshotMap& snapshot) {
    // Absence stands for the opening share counts: the writer leaves the key out exactly then.
    if (snapshot.get("shares_outstanding") != nullptr) {
        QV_TRY(shares, read_buffer(snapshot, "", "shares_outstanding"));
        QV_INSTALL(restore_shares_outstanding(copy, shares));
    } else {
        // Without this branch, share counts the live engine had moved would outlast a restore to a
        // snapshot from before the move.
        reset_shares_outstanding(copy);
    }
    // An empty premium is the state for an absent key, and it is written at the end like the
    // floor, so a premium or floor standing on the live engine is removed.
    VixTargetPremium premium{};
    if (snapshot.get("vix_target_premium") != nullptr) {
        QV_TRY(map, read_map(snapshot, "", "vix_target_premium"));
        if (Step refused = check_nested_keys(snapshot, NestedMap::vix_target_premium, *map))
            return refused;
        QV_TRY(points, read_finite(*map, "vix_target_premium.", "points"));
        QV_TRY(half_life, read_finite(*map, "vix_target_premium.", "half_life"));
        // The table's rule, so the setter, the writer's check and this reader hold one.
        const FieldDomain* half_lives = field_domain("vix_target_premium.half_life", 0);
        // A missing row would be a mistake in the domain table and not in the snapshot, so it is
        // asserted and not refused.
        QV_ASSERT(half_lives != nullptr);
        // 0 points is refused because absence already says "no premium", and one state should have
        // one form. Negative points pass: -2.0 at a half-life of 0 is a premium held below zero.
        if (points == 0.0 || !is_within(half_lives->domain, half_life)) {
            return snapshot_error("this snapshot's vix_target_premium is " +
                                  render_number(points) + " points at a half-life of " +
                                  render_number(half_life) +
                                  ". A snapshot carries the premium only while it stands (not "
                                  "0), and its half-life is 0 (held) or above.");
        }
        premium = VixTargetPremium{points, half_life};
    }
    std::optional<double> floor;
    if (snapshot.get("vix_target_floor") != nullptr) {
        QV_TRY(value, read_finite(snapshot, "", "vix_target_floor"));
        // As with the premium, no floor is said by leaving the key out, so a 0 is refused and not
        // read as "none".
        if (!(value > 0.0)) {
            return snapshot_error("this snapshot's vix_target_floor is " + render_number(value) +
                                  "; a floor is above 0");
        }
        floor = value;
    }
    copy.policy.vix_target_premium = premium;
    copy.policy.vix_target_floor = floor;
    return std::nullopt;
}

// One rate index as the snapshot carries it.
struct RateRow {
    // A view of the snapshot's own text, not a copy. The rows must not outlive the snapshot, and
    // they don't leave read_rates.
    std::string_view ticker;
    // In the order of RATE_NUMBERS, which says which member each place fills.
    std::array<double, 14> numbers;
};

// The order must match the key list of NestedMap::rate_instrument after its first key, since
// read_rates pairs the two by index alone. Swapping two entries compiles and quietly puts, say,
// the high in the low's place.
constexpr std::array<double RateInstrument::*, 14> RATE_NUMBERS = {
    &RateInstrument::level,          &RateInstrument::marked_yield,
    &RateInstrument::price,          &RateInstrument::previous_close,
    &RateInstrument::open,           &RateInstrument::high,
    &RateInstrument::low,            &RateInstrument::volume,
    &RateInstrument::avg_volume,     &RateInstrument::units_outstanding,
    &RateInstrument::maker_inventory, &RateInstrument::day_carry,
    &RateInstrument::day_duration,   &RateInstrument::day_convexity,
};

// Reads all rows and the three shared values before it changes an instrument, and matches the
// tickers in between. An engine keeps its rate state untouched when the key is absent.
Step read_rates(Engine& copy, const SnapshotMap& snapshot) {
    if (snapshot.get("rates") == nullptr) return std::nullopt;
    QV_TRY(map, read_map(snapshot, "", "rates"));
    if (Step refused = check_nested_keys(snapshot, NestedMap::rates, *map)) return refused;
    constexpr std::string_view what = "a list of dicts";
    QV_TRY(items, read_items(*map, "rates.", "instruments", what));
    // Supplies the names of the 14 numbers, so the keys are not spelled out a second time here.
    const std::span<const std::string_view> keys = nested_keys(NestedMap::rate_instrument).keys;
    std::vector<RateRow> rows;
    rows.reserve(items.size());
    for (const SnapshotValue& item : items) {
        const auto* dict = std::get_if<SnapshotValue::Dict>(&item.data);
        if (dict == nullptr) return wrong_item("rates.", "instruments", what, item.kind());
        if (Step refused = check_nested_keys(snapshot, NestedMap::rate_instrument, dict->map))
            return refused;
        constexpr std::string_view prefix = "rates.instruments[].";
        QV_TRY(ticker, read_str(dict->map, prefix, "ticker"));
        RateRow row{ticker, {}};
        for (std::size_t k = 0; k < row.numbers.size(); ++k) {
            // The first key is skipped because the ticker was read by name above: k = 0 reads
            // keys[1] and k = 13 reads keys[14], so the list must hold at least 15 keys with the
            // ticker at its head.
            QV_TRY(number, read_finite(dict->map, prefix, keys[k + 1]));
            row.numbers[k] = number;
        }
        rows.push_back(row);
    }
    const std::vector<std::string> held = rate_tickers(copy);
    // The same rule as for the company roster: equal length and equal order. The copy loop below
    // relies on it, as it writes row i to instrument i without looking at the ticker again.
    bool same = rows.size() == held.size();
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows[i].ticker == held[i];
    if (!same) {
        std::vector<std::string_view> carried;
        for (const RateRow& row : rows) carried.push_back(row.ticker);
        return snapshot_error("the snapshot's rate instruments are [" + join_names(carried) +
                              "] and this engine holds [" + join_names(held) +
                              "]. Columns are positional, so they must match.");
    }
    QV_TRY(ig_spread, read_finite(*map, "rates.", "ig_spread"));
    QV_TRY(last_corporate, read_finite(*map, "rates.", "last_corporate"));
    QV_TRY(closed_since_open, read_bool(*map, "rates.", "closed_since_open"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Both arrays have 14 entries, so one index serves the member table and the row's numbers.
        for (std::size_t k = 0; k < RATE_NUMBERS.size(); ++k)
            copy.rates.instruments[i].*RATE_NUMBERS[k] = rows[i].numbers[k];
    }
    copy.rates.ig_spread = ig_spread;
    copy.rates.last_corporate = last_corporate;
    copy.rates.closed_since_open = closed_since_open;
    return std::nullopt;
}

Step read_book(Engine& copy, const SnapshotMap& snapshot) {
    if (snapshot.get("book") == nullptr) {
        // No key means an empty book: the copy's orders and holdings are replaced by a default
        // BookState, so nothing of the live engine's book is carried into the restored run.
        QV_INSTALL(set_book_state(copy, BookState{}));
        return std::nullopt;
    }
    QV_TRY(map, read_map(snapshot, "", "book"));
    QV_TRY(book, book_from(*map));
    QV_INSTALL(set_book_state(copy, std::move(book)));
    return std::nullopt;
}

Step read_population(Engine& copy, const SnapshotMap& snapshot) {
    // The engine decides, not the key: without a population there is nothing to fill, and with one
    // the map is required, so its absence is refused by read_map below.
    if (!copy.population.has_value()) return std::nullopt;
    QV_TRY(map, read_map(snapshot, "", "population"));
    if (Step refused = check_nested_keys(snapshot, NestedMap::population, *map)) return refused;
    constexpr std::string_view prefix = "population.";
    QV_TRY(fingerprint, read_str(*map, prefix, "fingerprint"));
    // Compared before the tickers and state are read, so a snapshot of another population is
    // refused for that reason and not for a state of the wrong shape.
    if (fingerprint != copy.population->fingerprint) {
        return snapshot_error("this snapshot was taken with population " +
                              std::string(fingerprint) + ", and this engine holds population " +
                              copy.population->fingerprint +
                              ". Build the engine with the population the snapshot came from.");
    }
    constexpr std::string_view what = "a list of tickers";
    QV_TRY(items, read_items(*map, prefix, "tickers", what));
    std::vector<std::string> tickers;
    tickers.reserve(items.size());
    for (const SnapshotValue& item : items) {
        const auto* text = std::get_if<SnapshotValue::Str>(&item.data);
        if (text == nullptr) return wrong_item(prefix, "tickers", what, item.kind());
        tickers.push_back(text->value);
    }
    QV_TRY(state, read_buffer(*map, prefix, "state"));
    // The tickers travel with the state so that the setter can tell which name each part belongs
    // to; both are checked for kind before the call.
    QV_INSTALL(set_population_state(copy, std::move(tickers), state));
    return std::nullopt;
}

// A restored engine keeps tracing: each stream's log keeps its window and loses the records of
// the abandoned branch, so a re-run day never mixes two branches.
void keep_draw_logs(const Engine& engine, Engine& copy) {
    // The windows are read from the live engine, whose streams the restore has not touched, and
    // written to the copy. A stream without a log is given none.
    for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id) {
        GameRng& stream = copy.generators.streams[id];
        if (const DrawLog* log = engine.generators.streams[id].log())
            stream.set_log(DrawLog{.records = {}, .from_day = log->from_day, .to_day = log->to_day});
        // Set on each stream, traced or not, and from the restored day, so this must come after
        // read_day_counters; before it, new records would be stamped with the abandoned run's day.
        stream.set_day(copy.days.current_day);
    }
}

// Runs the readers in an order that later ones depend on: the loop's flag and pending lists before
// the day counters, the day marks cleared before the counters are set, and the draw logs last
// because they need the restored day. Move a line only after checking what it reads from `copy`
// and `loop`.
Step read_fields(const Engine& engine, Engine& copy, const SnapshotMap& snapshot,
                 DayLoop& loop) {
    if (Step refused = read_columns(copy, snapshot)) return refused;
    if (Step refused = read_generators(copy, snapshot)) return refused;
    if (Step refused = read_overlay(copy, snapshot)) return refused;
    if (Step refused = read_day_rows(copy, snapshot)) return refused;
    if (Step refused = read_day_loop(copy, snapshot, loop)) return refused;
    if (Step refused = read_valuation(copy, snapshot)) return refused;
    if (Step refused = read_session_news(copy, snapshot)) return refused;
    if (Step refused = read_volatility(copy, snapshot)) return refused;
    if (Step refused = read_crisis(copy, snapshot)) return refused;
    if (Step refused = read_macro_pins(copy, snapshot)) return refused;
    if (Step refused = read_policy(copy, snapshot)) return refused;
    if (Step refused = read_market_variance(copy, snapshot)) return refused;
    // Carries the parsed publication from read_economy to its install further down.
    std::optional<GdpPublication> gdp_publication;
    if (Step refused = read_economy(copy, snapshot, gdp_publication)) return refused;
    if (Step refused = read_central_bank(copy, snapshot)) return refused;
    // Must stand before read_day_counters, which sets the session tick and the closing day that
    // the restored engine goes on from.
    clear_day_marks(copy);
    if (Step refused = read_day_counters(copy, snapshot, loop)) return refused;
    if (Step refused = read_fundamentals(copy, snapshot)) return refused;
    if (Step refused = read_shares_and_vix_target(copy, snapshot)) return refused;
    // Present only for a model with one or more cascade components; otherwise the copy's cascade
    // is left as it is.
    if (snapshot.get("garch_cascade") != nullptr) {
        QV_TRY(cascade, read_buffer(snapshot, "", "garch_cascade"));
        QV_INSTALL(set_garch_cascade(copy, cascade));
    }
    if (gdp_publication.has_value()) QV_INSTALL(set_gdp_publication(copy, *gdp_publication));
    if (Step refused = read_rates(copy, snapshot)) return refused;
    if (Step refused = read_book(copy, snapshot)) return refused;
    if (Step refused = read_population(copy, snapshot)) return refused;
    // Last, with every field read and its kind known: each number within its domain.
    if (const std::optional<DomainFault> fault = first_domain_fault(snapshot, copy);
        fault.has_value() && fault->field != nullptr)
        return domain_refusal(*fault, copy.params);
    forget_repriced(copy);
    // Needs both engines: the live one for the windows of its logs, the copy for the day just
    // restored.
    keep_draw_logs(engine, copy);
    return std::nullopt;
}

#undef QV_INSTALL
#undef QV_TRY

}  // namespace

// Puts `engine` into the state the snapshot holds and returns the day loop that goes with it. On a
// refusal the engine is exactly as before and the caller gets the first reason found. The caller
// must take the returned loop in place of its own, since the pending lists and the day count live
// there and not in the engine.
Outcome<DayLoop> restore(Engine& engine, const SnapshotMap& snapshot) {
    if (Step refused = check_version(snapshot)) return std::move(*refused);
    if (Step refused = check_key_sets(engine, snapshot)) return std::move(*refused);
    if (Step refused = check_roster_and_model(engine, snapshot)) return std::move(*refused);
    // Every field goes to a copy; the live engine sees only the final move.
    Engine copy = engine;
    // Starts from its defaults and not from the caller's current loop, so nothing pending in the
    // abandoned day can slip through.
    DayLoop loop;
    if (Step refused = read_fields(engine, copy, snapshot, loop)) return std::move(*refused);
    // The one write to the live engine, made when no refusal is possible any more. References or
    // pointers into the old engine's contents must not be used after it.
    engine = std::move(copy);
    return loop;
}

}  // namespace qv::snapshot
