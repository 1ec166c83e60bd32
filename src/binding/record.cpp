/*
 * Turns the engine's current state into stored per-day rows and into columns along the instrument
 * axis, equities first and rate indices after them. Recording copies the day's paths and macro
 * figures out of the binding state, and selection later reads those copies back by label. The
 * column readers store nothing: each builds a fresh vector from the engine, with zeros where a
 * figure does not apply. A name lookup gives the position that the matching column reader takes as
 * its slot. The whole-day checks run before the first day opens, so a refused call starts no
 * session.
 */
#include "binding/record.h"

#include "binding/macro.h"
#include "economy/publication.h"
#include "economy/vix.h"
#include "message_format.h"
#include "numeric.h"
#include "snapshot/snapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace qv::binding {

namespace {

// The length of each per-instrument column here; an equity's slot is its roster position, and rate
// index k sits at roster.size() + k.
std::size_t instrument_count(const Engine& engine) {
    return engine.roster.size() + engine.rates.instruments.size();
}

// One value per equity from `per_equity` (0 past its end), then 0 per rate index.
template <class F>
std::vector<double> equity_column(const Engine& engine, std::size_t available, F&& per_equity) {
    std::vector<double> values(instrument_count(engine), 0.0);
    // The source can be shorter than the roster, so the loop stops at the smaller count and the
    // remaining equities keep their 0.
    const std::size_t n = std::min(engine.roster.size(), available);
    for (std::size_t i = 0; i < n; ++i) values[i] = per_equity(i);
    return values;
}

// The position of `name` in `names`, or the unknown-name refusal "unknown {what} "name".
// Valid: {valid}".
template <std::size_t N>
Outcome<std::size_t> position_named(std::string_view name,
                                    const std::array<std::string_view, N>& names,
                                    std::string_view what) {
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
    return validation_refusal("unknown " + std::string(what) + " " + quote_name(name) +
                              ". Valid: " + join_names(names));
}

// "none", "{first} to {last}" for one contiguous run, else the labels joined by ", ".
std::string describe_labels(std::vector<std::uint32_t> labels) {
    // Sorting and dropping duplicates comes first, because the run test below compares the span of
    // the labels with the number of distinct ones.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    if (labels.empty()) return "none";
    const std::uint32_t first = labels.front();
    const std::uint32_t last = labels.back();
    // Labels 4, 3, 5, 4 become 3, 4, 5: 5 - 3 + 1 equals the size 3, giving "3 to 5". Labels 3 and
    // 5 span 3 but count 2, so they are listed singly. A lone 7 reads "7 to 7".
    if (static_cast<std::uint32_t>(last - first + 1u) == labels.size()) {
        return std::to_string(first) + " to " + std::to_string(last);
    }
    std::vector<std::string> texts;
    texts.reserve(labels.size());
    for (const std::uint32_t label : labels) texts.push_back(std::to_string(label));
    return join_names(texts);
}

// Held in 64 bits so that check_days can compare a label sum that has already passed the 32-bit
// range.
constexpr std::uint64_t LABEL_TOP = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// ---- Recording ----

double reported_vix(const Engine& engine) {
    return economy::published_vix(engine.params, engine.economy.vix,
                                  engine.volatility.vix_stress_memory);
}

MacroRow macro_row(const Engine& engine, std::uint32_t day) {
    // The figures macro_state reports, so a recorded row and a live read cannot differ.
    const MacroFigures figures = macro_figures(engine);
    // universe_stress is read straight from the volatility state; the other figures come through
    // macro_figures.
    return MacroRow{
        .vix = figures.vix,
        .federal_funds_rate = figures.federal_funds_rate,
        .corporate_bond_yield = figures.corporate_bond_yield,
        .inflation_rate = figures.inflation_rate,
        .unemployment_rate = figures.unemployment_rate,
        .gdp_growth = figures.gdp_growth,
        .qe_pe_boost = figures.qe_pe_boost,
        .fear_greed_index = figures.fear_greed_index,
        .universe_stress = engine.volatility.universe_stress,
        .day = day,
    };
}

void record(BindingState& state, std::uint32_t day) {
    const Engine& engine = state.engine;
    RecordedDay recorded{
        .paths = state.day,
        .open = all_column(engine, snapshot::PriceField::open),
        .dividends = {},
        .day = day,
    };
    // With a payout share of 0 the column stays empty instead of being filled with zeros, so a
    // reader must accept an empty dividends vector.
    if (engine.params.dividend_payout_share != 0.0) recorded.dividends = dividends_padded(engine);
    const MacroRow row = macro_row(engine, day);
    LogEntry entry = log_entry::Record{.day = day};
    // Room is made in the three vectors before the first append. The appends then need no
    // reallocation, which keeps the log, the recorded days and the macro rows in step if memory
    // runs out.
    reserve_one_more(state.order_log);
    reserve_one_more(state.recorded);
    reserve_one_more(state.macro_rows);

    state.order_log.push_back(std::move(entry));
    state.recorded.push_back(std::move(recorded));
    state.macro_rows.push_back(row);
}

void clear_recording(BindingState& state) {
    state.recorded.clear();
    // This counter goes back to 0 together with the rows it counts. The paths of the day in
    // progress and the log entries of earlier records stay.
    state.recorded_since_open = 0;
    state.macro_rows.clear();
    state.book_rows.clear();
}

Outcome<std::vector<RecordedDay>> select_recorded(const BindingState& state,
                                                  std::optional<std::uint32_t> day) {
    std::vector<RecordedDay> selected;
    for (const RecordedDay& recorded : state.recorded) {
        // Labels need not be unique: a day recorded twice under one label yields both copies.
        if (!day || recorded.day == *day) selected.push_back(recorded);
    }
    // Without a label an empty result is a valid answer; only a label that matched nothing goes on
    // to the refusal.
    if (!day || !selected.empty()) return selected;
    std::vector<std::uint32_t> labels;
    labels.reserve(state.recorded.size());
    for (const RecordedDay& recorded : state.recorded) labels.push_back(recorded.day);
    return validation_refusal("day " + std::to_string(*day) + " was not recorded; recorded "
                              "days are " + describe_labels(std::move(labels)) +
                              ". A day reaches these tables through `record(day)`, and the "
                              "label it was given there is what this selects on.");
}

// ---- Per-day columns ----

Outcome<std::size_t> factor_named(std::string_view name) {
    return position_named(name, FACTORS, "factor");
}

Outcome<std::size_t> noise_part_named(std::string_view name) {
    return position_named(name, NOISE_PARTS, "noise part");
}

Outcome<std::size_t> rate_component_named(std::string_view name) {
    return position_named(name, RATE_COMPONENTS, "rate component");
}

std::vector<double> attribution(const Engine& engine, std::size_t slot) {
    const std::vector<FactorRow>& rows = engine.names.tick.attribution;
    // `slot` is used as given, so it must be a FACTORS position such as factor_named returns.
    return equity_column(engine, rows.size(), [&](std::size_t i) { return rows[i][slot]; });
}

std::vector<double> noise_split(const Engine& engine, std::size_t part) {
    const std::vector<NoiseRow>& rows = engine.names.tick.noise_parts;
    return equity_column(engine, rows.size(), [&](std::size_t i) { return rows[i][part]; });
}

std::vector<double> garch_innovation(const Engine& engine) {
    const std::vector<double> noise = day_noise_column(engine);
    return equity_column(engine, noise.size(), [&](std::size_t i) { return noise[i]; });
}

std::vector<double> earnings_surprises(const Engine& engine) {
    const std::vector<double>& moves = engine.names.day.earnings_move;
    return equity_column(engine, moves.size(), [&](std::size_t i) { return moves[i]; });
}

std::vector<double> rate_attribution(const Engine& engine, std::size_t component) {
    const std::vector<RateInstrument>& indices = engine.rates.instruments;
    std::vector<double> values(instrument_count(engine), 0.0);
    // A view of the part after the equities, so slots[k] belongs to rate index k and the equity
    // slots keep their 0.
    const std::span<double> slots = std::span(values).subspan(engine.roster.size());
    // Flat to projected close, pct; empty without live marks, and then no live terms.
    const std::vector<double> live_pct = live_rate_changes_pct(engine);
    // Only the flow component compares prices with marks, so the other components skip building
    // them.
    const std::vector<RateMark> marks =
        component == 3 ? engine.rate_marks() : std::vector<RateMark>();
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const RateInstrument& index = indices[k];
        double live_duration = 0.0;
        double live_convexity = 0.0;
        if (k < live_pct.size()) {
            const double d = index.spec.duration;
            const double c = index.spec.convexity;
            double dy = live_pct[k] / 100.0;
            // -d * dy + c * dy * dy / 2 is lowest at dy = d / c, and past that a larger yield rise
            // would shrink the loss. With d = 8 and c = 80, a live change of 15 pct is 0.15, cut
            // to 0.1: duration gives -0.8 and convexity 0.4. A NaN change skips the cut and stays
            // NaN.
            if (c > 0.0 && !std::isnan(dy)) dy = nan_min(dy, d / c);
            live_duration = -d * dy;
            live_convexity = dy * (c * 0.5 * dy);
        }
        // Duration and convexity add the live move to what the day has already booked; carry has
        // no live term.
        switch (component) {
            case 0: slots[k] = index.day_carry; break;
            case 1: slots[k] = index.day_duration + live_duration; break;
            case 2: slots[k] = index.day_convexity + live_convexity; break;
            default:
                // The price's gap over its mark, as a fraction: 101 against a level of 100 gives
                // 0.01. An index without a mark stays 0.
                if (k < marks.size()) slots[k] = index.price / marks[k].level - 1.0;
                break;
        }
    }
    return values;
}

std::vector<double> session_path(const SessionBuffer& tape, SessionPath path) {
    const std::vector<double>& column = path == SessionPath::prices   ? tape.price
                                        : path == SessionPath::volumes ? tape.volume
                                                                       : tape.mispricing;
    std::uint64_t cells = 0;
    // Two ticks of three names use 6 cells, so a buffer still holding 12 is cut to its first 6.
    // When the product overflows, its wrapped value is replaced by the column's size, and the
    // minimum below keeps the copy within the column.
    if (__builtin_mul_overflow(tape.ticks, tape.names_per_row, &cells)) cells = column.size();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cells, column.size()));
    return std::vector<double>(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- Whole days ----

std::optional<Refusal> check_days(BindingState& state, const DaysCall& call) {
    // The two counts are checked first because they are converted to unsigned further down, where
    // a negative one would turn into a huge number.
    if (call.days < 1) {
        return validation_refusal("run_days: days must be 1 or more, got " +
                                  std::to_string(call.days));
    }
    if (call.ticks_per_day < 1) {
        return validation_refusal("ticks_per_day must be 1 or more, got " +
                                  std::to_string(call.ticks_per_day));
    }
    if (day_is_open(state)) {
        return validation_refusal(open_day_refusal(
            state.engine.days.current_day, day_ticks_run(state),
            "run_days runs whole days. Finish this one with run_session(...) and "
            "close_market(), or call close_market() now, then run_days()."));
    }
    if (auto refused =
            check_session_start(call.hour, call.minute, call.day_of_week, call.volatility)) {
        return refused;
    }
    // run_days' labels are 32-bit: a run past the top would wrap back to day 0 without a word.
    const std::uint64_t last = std::uint64_t{first_label(state, call)} +
                               static_cast<std::uint64_t>(call.days - 1);
    // This precedes the label check, so a call refused for its last label may already have
    // enlarged the tape.
    if (auto refused = reserve_tape(state, static_cast<std::uint64_t>(call.ticks_per_day),
                                    "Engine.run_days", "ticks_per_day")) {
        return refused;
    }
    // From first label 4294967290, 6 days end exactly on 4294967295 and pass; a seventh would need
    // 4294967296 and is refused.
    if (last > LABEL_TOP) {
        return validation_refusal("run_days: the last day would be labelled " +
                                  std::to_string(last) +
                                  ", past 4294967295; run_days numbers its days in 32 bits. "
                                  "Start at a lower first_day or run fewer days.");
    }
    return std::nullopt;
}

std::uint32_t first_label(const BindingState& state, const DaysCall& call) {
    return call.first_day.value_or(state.loop.day_count);
}

}  // namespace qv::binding
