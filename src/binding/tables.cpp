/*
 * Builds the Arrow tables a caller reads: bars, truth and prints from whole days, and book, macro
 * and distributions from stored rows. The three day tables share one path: select_days yields the
 * recorded days, or the last session's tape reshaped as a day when nothing is recorded, and
 * per_day turns each into a batch. Any refused day refuses the whole table. The others gather one
 * column per field and go through one_batch. snapshot_book is the one function here that changes
 * the state, by appending the rows book_table later reads.
 */
#include "binding/tables.h"

#include "arrow/tables.h"
#include "binding/record.h"
#include "message_format.h"
#include "numeric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::binding {

namespace {

using arrow::Column;
using arrow::RecordBatch;
using arrow::Table;

// ---- Day selection ----

// At most the first `n` values of `path`.
std::vector<double> cut(const std::vector<double>& path, std::size_t n) {
    // The lower of the two lengths keeps the end iterator inside `path`. A shorter path comes back
    // whole, so a column the tape left empty stays empty and counterfactual_state can still tell
    // that it never ran.
    return {path.begin(), path.begin() + static_cast<std::ptrdiff_t>(std::min(n, path.size()))};
}

// The last session's tape as one day labelled `label`, shaped like a recorded day so every
// table reads live and recorded days alike.
RecordedDay live_day(const BindingState& state, std::uint32_t label) {
    const SessionBuffer& tape = state.session;
    const Engine& engine = state.engine;
    // Rows written times values per row. Anything a tape column holds past this count is left out
    // of the day.
    const std::size_t n = static_cast<std::size_t>(tape.ticks * tape.names_per_row);
    RecordedDay day;
    DayBuffer& paths = day.paths;
    paths.prices = cut(tape.price, n);
    paths.volumes = cut(tape.volume, n);
    // Tape volumes are running totals, so the first tick's own volume needs the column from before
    // this session, not from before the day's first one.
    paths.start_volumes = state.live_volume_base;
    paths.mispricing_s = cut(tape.mispricing, n);
    paths.fundamental_value = cut(tape.fundamental, n);
    paths.anchor_price = cut(tape.anchor, n);
    constexpr std::size_t session_factors = 8;  // reversion through circuit_breaker
    // The first eight tape components sit in the same order as the first eight factor slots, so
    // one index serves both. The ninth does not follow that rule and is placed by name below.
    for (std::size_t k = 0; k < session_factors; ++k) {
        paths.factors[k] = cut(tape.components[k], n);
    }
    paths.factors[factor_slot(Factor::fair_value_shift)] = cut(tape.components[8], n);
    // The pending moves land only when a session is folded into a day; the tape has none.
    const std::size_t zeros = paths.factors[factor_slot(Factor::reversion)].size();
    // Zeros as long as the reversion path keep these factors on the same grid as those copied from
    // the tape, so a reader can index them all alike.
    for (const Factor factor : {Factor::jump, Factor::overnight, Factor::dividend}) {
        paths.factors[factor_slot(factor)].assign(zeros, 0.0);
    }
    paths.shock = cut(tape.shock, n);
    paths.absorbed = cut(tape.absorbed, n);
    paths.clamp = cut(tape.clamp, n);
    paths.repriced = cut(tape.repriced, n);
    paths.unbounded_print = cut(tape.unbounded_print, n);
    paths.liquidity_share = cut(tape.liquidity_share, n);
    paths.ticks = tape.ticks;
    paths.instruments = tape.names_per_row;
    paths.roster_edited = state.roster_edited_since_session;
    // The tape carries no open column, so it is read from the engine as it stands at the time of
    // the call.
    day.open = all_column(engine, snapshot::PriceField::open);
    // Left empty when the payout share is zero. prints_table takes an empty column to mean a day
    // without dividends and decides from it whether to show distributions.
    if (engine.params.dividend_payout_share != 0.0) day.dividends = dividends_padded(engine);
    day.day = label;
    return day;
}

// The selected recorded days, or the live session when nothing is recorded.
Outcome<std::vector<RecordedDay>> select_days(const BindingState& state,
                                             std::optional<std::uint32_t> day) {
    // With a store, `day` picks among the recorded days. Without one it selects nothing and merely
    // labels the live session: asking for day 7 returns the last session marked 7, and asking for
    // none marks it 0.
    if (!state.recorded.empty()) return select_recorded(state, day);
    std::vector<RecordedDay> live;
    live.push_back(live_day(state, day.value_or(0)));
    return live;
}

// A day whose roster changed after its first tick: its rows are not one grid.
std::optional<Refusal> check_roster(const RecordedDay& day) {
    // The flag is the only sign of the edit. Path lengths alone could still pass the size checks
    // while instrument i meant different names in different rows.
    if (!day.paths.roster_edited) return std::nullopt;
    return validation_refusal("day " + std::to_string(day.day) +
                              " changed its roster part way through, so its rows are not one "
                              "grid of ticks x instruments; list and delist between days to "
                              "record them.");
}

// ticks x instruments, or none when it overflows.
std::optional<std::size_t> cell_count(const DayBuffer& paths) {
    std::size_t n = 0;
    // The builtin returns true when the product does not fit in `n`. Callers must test for none,
    // since a wrapped product would be small and let a short buffer through.
    if (__builtin_mul_overflow(paths.ticks, paths.instruments, &n)) return std::nullopt;
    return n;
}

// A builder's or the Arrow layer's refusal, raised as a validation error whatever its kind.
Refusal as_validation(const Refusal& refusal) { return validation_refusal(refusal.text); }

// ---- Bars ----

// The bar length of a day: a fixed number of minutes, the day's own ticks, or none for the
// tick grain.
struct Grain {
    // `minutes` has a meaning only for Kind::minutes; bars_batch works out the day grain's length
    // from the day itself.
    enum class Kind : std::uint8_t { tick, minutes, day } kind = Kind::tick;
    std::uint64_t minutes = 0;
};

// Reads the two exclusive ways of asking for a bar length. With neither given the grain is tick. A
// length of zero is refused here because ohlc_bars divides by it.
Outcome<Grain> grain_of(const BarsCall& call) {
    if (call.minutes) {
        if (call.grain) return validation_refusal("pass either minutes or grain, not both");
        if (*call.minutes == 0) return validation_refusal("minutes must be at least 1");
        return Grain{Grain::Kind::minutes, *call.minutes};
    }
    if (!call.grain || *call.grain == "tick") return Grain{};
    if (*call.grain == "day") return Grain{Grain::Kind::day, 0};
    return validation_refusal("unknown grain " + quote_name(*call.grain) +
                              ". Valid: \"tick\", \"day\", or minutes=N");
}

// Instrument i's running volume before the day's first tick (0 past the base's end).
double base_of(const DayBuffer& paths, std::size_t i) {
    // The base can be narrower than the day's rows, so the index is checked before it is read.
    return i < paths.start_volumes.size() ? paths.start_volumes[i] : 0.0;
}

// Writes one row per tick and instrument, tick-major like the paths. `n` must be ticks x
// instruments, and prices and volumes must hold that many values; bars_batch checks both before
// calling.
Outcome<RecordBatch> tick_bars(const RecordedDay& day, std::size_t n) {
    const DayBuffer& paths = day.paths;
    const auto ticks = static_cast<std::size_t>(paths.ticks);
    const auto width = static_cast<std::size_t>(paths.instruments);
    std::vector<std::uint32_t> labels(n, day.day);
    std::vector<std::uint32_t> tick_ids(n);
    std::vector<std::uint32_t> ids(n);
    std::vector<double> close(n);
    std::vector<double> volume(n);
    for (std::size_t t = 0; t < ticks; ++t) {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t at = t * width + i;
            // Running totals become per-tick volume by subtracting the same instrument's total one
            // row earlier, which lies `width` cells back. With a base of 100 and totals 150 then
            // 180, the two ticks trade 50 and 30.
            const double before = t == 0 ? base_of(paths, i) : paths.volumes[at - width];
            tick_ids[at] = static_cast<std::uint32_t>(t);
            ids[at] = static_cast<std::uint32_t>(i);
            close[at] = paths.prices[at];
            volume[at] = paths.volumes[at] - before;
        }
    }
    std::vector<Column> columns;
    columns.push_back(arrow::u32_column(std::move(labels)));
    columns.push_back(arrow::u32_column(std::move(tick_ids)));
    columns.push_back(arrow::u32_column(std::move(ids)));
    columns.push_back(arrow::f64_column(std::move(close)));
    columns.push_back(arrow::f64_column(std::move(volume)));
    return RecordBatch::make(arrow::bars_schema(), n, std::move(columns));
}

// The OHLC columns of one day's bars, bar-major.
struct OhlcColumns {
    // The nine vectors grow together, one value each per bar and instrument, so they must stay
    // equal in length.
    std::vector<std::uint32_t> day, bar, instrument_id;
    std::vector<double> open, high, low, close, volume;

    void reserve(std::size_t rows) {
        for (auto* column : {&day, &bar, &instrument_id}) column->reserve(rows);
        for (auto* column : {&open, &high, &low, &close, &volume}) column->reserve(rows);
    }
};

// Folds each run of `length` ticks into one row per instrument. `length` must be at least 1, and
// the paths must hold every cell of the day, which bars_batch has checked.
Outcome<RecordBatch> ohlc_bars(const RecordedDay& day, std::uint64_t length) {
    const DayBuffer& paths = day.paths;
    const auto ticks = static_cast<std::size_t>(paths.ticks);
    const auto width = static_cast<std::size_t>(paths.instruments);
    // Division rounded up, so a short last bar is kept: 390 ticks in bars of 60 give 389 / 60 + 1
    // = 7 bars, the last of 30 ticks. Testing for zero ticks first stops the unsigned `ticks - 1`
    // from wrapping.
    const std::size_t bars = ticks == 0 || width == 0 ? 0 : (ticks - 1) / length + 1;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The open column is used only when it has one value per instrument of the day's grid;
    // otherwise its positions could not be matched to the rows.
    const bool has_open = day.open.size() == width;
    OhlcColumns out;
    out.reserve(bars * width);
    for (std::size_t b = 0; b < bars; ++b) {
        const std::size_t start = b * static_cast<std::size_t>(length);
        // The cap at `ticks` shortens the last bar instead of reading past the day's final row.
        const std::size_t end = std::min<std::size_t>(start + length, ticks);
        for (std::size_t i = 0; i < width; ++i) {
            // Only the first bar can start from the day's open, and that open also counts towards
            // its high and low. With an open of 100 and prices 101 then 103, the bar is open 100,
            // high 103, low 100, close 103. A later bar, or a missing open, starts at NaN and
            // takes its first price.
            double open = b == 0 && has_open ? day.open[i] : nan;
            // Without an open, the infinities lose to the first ordinary price, which therefore
            // sets both extremes.
            double high = std::isnan(open) ? -inf : open;
            double low = std::isnan(open) ? inf : open;
            for (std::size_t t = start; t < end; ++t) {
                const double p = paths.prices[t * width + i];
                if (t == start && std::isnan(open)) open = p;
                if (p > high) high = p;
                if (p < low) low = p;
            }
            // The total at the end of the previous bar, or the day's base for the first bar, so
            // the volumes of an instrument's bars add up to its volume for the day.
            const double before =
                start > 0 ? paths.volumes[(start - 1) * width + i] : base_of(paths, i);
            out.day.push_back(day.day);
            out.bar.push_back(static_cast<std::uint32_t>(b));
            out.instrument_id.push_back(static_cast<std::uint32_t>(i));
            out.open.push_back(open);
            out.high.push_back(high);
            out.low.push_back(low);
            out.close.push_back(paths.prices[(end - 1) * width + i]);
            out.volume.push_back(paths.volumes[(end - 1) * width + i] - before);
        }
    }
    // The row count is taken before the vectors are moved into columns, after which their sizes
    // can no longer be relied on.
    const std::size_t rows = out.day.size();
    std::vector<Column> columns;
    columns.push_back(arrow::u32_column(std::move(out.day)));
    columns.push_back(arrow::u32_column(std::move(out.bar)));
    columns.push_back(arrow::u32_column(std::move(out.instrument_id)));
    for (auto* column : {&out.open, &out.high, &out.low, &out.close, &out.volume}) {
        columns.push_back(arrow::f64_column(std::move(*column)));
    }
    return RecordBatch::make(arrow::ohlc_schema(), rows, std::move(columns));
}

// The refusal text also serves a day whose cell count overflows, since no buffer could hold that
// many values.
std::string shorter_than(const DayBuffer& paths) {
    return "buffer shorter than " + std::to_string(paths.ticks) + " ticks x " +
           std::to_string(paths.instruments) + " instruments";
}

// Checks one day and then builds its batch. The roster comes first because a size check means
// little when the rows are not one grid. A day with no ticks passes and gives an empty batch.
Outcome<RecordBatch> bars_batch(const RecordedDay& day, const Grain& grain) {
    if (auto refused = check_roster(day)) return *std::move(refused);
    const DayBuffer& paths = day.paths;
    const std::optional<std::size_t> n = cell_count(paths);
    // Both grains read every tick of the day, so both refuse a day holding fewer values.
    if (!n || paths.prices.size() < *n || paths.volumes.size() < *n) {
        return validation_refusal(shorter_than(paths));
    }
    switch (grain.kind) {
        case Grain::Kind::tick: return tick_bars(day, *n);
        case Grain::Kind::minutes: return ohlc_bars(day, grain.minutes);
        // A bar as long as the day gives a single bar. A day with no ticks passes 1 to respect the
        // minimum length, and ohlc_bars then makes no bars.
        case Grain::Kind::day: return ohlc_bars(day, paths.ticks < 2 ? 1 : paths.ticks);
    }
    return ohlc_bars(day, grain.minutes);
}

// One batch per day from `batch_of(day)`, as a table of `schema` labelled `label`.
template <class BatchOf>
Outcome<Table> per_day(const std::vector<RecordedDay>& days, arrow::Schema schema,
                       std::string label, BatchOf&& batch_of) {
    std::vector<RecordBatch> batches;
    // The first refused day ends the build and drops the batches made so far, so a caller gets
    // every selected day or none.
    batches.reserve(days.size());
    for (const RecordedDay& day : days) {
        Outcome<RecordBatch> batch = batch_of(day);
        if (!batch) return as_validation(batch.refusal());
        batches.push_back(std::move(batch).value());
    }
    return Table::make(std::move(schema), std::move(batches), std::move(label));
}

// ---- Prints ----

arrow::CounterfactualState counterfactual_state(const DayBuffer& paths) {
    // Compares how many counterfactual values the day holds with its cell count. On 10 ticks x 3
    // instruments, 30 values mean it ran throughout, 12 that it was switched part way, and 0 that
    // it was absent. A day without cells counts as absent.
    const std::optional<std::size_t> n = cell_count(paths);
    const std::size_t k = paths.unbounded_print.size();
    if (k == 0 || !n || *n == 0) return arrow::CounterfactualState::absent;
    return k >= *n ? arrow::CounterfactualState::ran : arrow::CounterfactualState::switched;
}

// Each word completes the sentence in prints_table's refusal, "ran ... the depth counterfactual",
// so a changed word must still read well there.
std::string_view state_word(arrow::CounterfactualState state) {
    switch (state) {
        case arrow::CounterfactualState::ran: return "with";
        case arrow::CounterfactualState::absent: return "without";
        case arrow::CounterfactualState::switched: return "part way through";
    }
    return "without";
}

// ---- Book ----

// Appends one side's levels: equal prices merge, and the walk ends at the level limit.
void append_levels(std::vector<BookRow>& rows, const std::vector<BookOrder>& orders,
                   const BookRow& stamp, std::uint64_t levels) {
    std::uint64_t formed = 0;
    for (const BookOrder& order : orders) {
        // `formed > 0` ensures that the last row belongs to this side of this book; without it, an
        // order could merge into the previous side or instrument. Only neighbouring orders merge,
        // so equal prices must arrive next to each other.
        if (formed > 0 && order.price == rows.back().price) {
            rows.back().size += order.remaining;
            continue;
        }
        // Tested after the merge, so more orders at the last allowed price still add their size.
        // With a limit of 1, orders of 5 and 3 at 10.0 and then 2 at 9.9 give one row of size 8.
        if (formed == levels) break;
        BookRow row = stamp;
        row.price = order.price;
        row.size = order.remaining;
        row.level = static_cast<std::uint32_t>(formed);
        rows.push_back(row);
        ++formed;
    }
}

// One-batch table of `schema` labelled `label` holding `columns` of `rows` rows.
Outcome<Table> one_batch(arrow::Schema schema, std::size_t rows, std::vector<Column> columns,
                         std::string label) {
    // The schema is not moved here because the table below still needs it.
    Outcome<RecordBatch> batch = RecordBatch::make(schema, rows, std::move(columns));
    if (!batch) return as_validation(batch.refusal());
    std::vector<RecordBatch> batches;
    batches.push_back(std::move(batch).value());
    return Table::make(std::move(schema), std::move(batches), std::move(label));
}

// A field of every row of `rows`, in store order.
template <class Row, class Get>
auto column_of(const std::vector<Row>& rows, Get&& get) {
    // The value type comes from what `get` returns. The call inside decltype is never run, so an
    // empty `rows` is fine and gives an empty column.
    std::vector<std::decay_t<decltype(get(rows.front()))>> values;
    values.reserve(rows.size());
    for (const Row& row : rows) values.push_back(get(row));
    return values;
}

// A session number in the unsigned 32-bit day columns, saturating at both ends rather than
// wrapping.
std::uint32_t day_cell(std::int64_t day) {
    constexpr std::int64_t top = std::numeric_limits<std::uint32_t>::max();
    // For example, -1 becomes 0 and 5000000000 becomes 4294967295.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(day, 0, top));
}

}  // namespace

// ---- Day tables ----

Outcome<Table> bars_table(const BindingState& state, const BarsCall& call) {
    // Days are selected before the grain is read, so when both are bad the day's refusal is the
    // one returned.
    Outcome<std::vector<RecordedDay>> days = select_days(state, call.day);
    if (!days) return days.refusal();
    const Outcome<Grain> grain = grain_of(call);
    if (!grain) return grain.refusal();
    // This choice must agree with the switch in bars_batch: tick_bars fills the bars schema, and
    // both other grains go through ohlc_bars.
    arrow::Schema schema =
        grain.value().kind == Grain::Kind::tick ? arrow::bars_schema() : arrow::ohlc_schema();
    return per_day(days.value(), std::move(schema), "bars",
                   [&](const RecordedDay& day) { return bars_batch(day, grain.value()); });
}

Outcome<Table> truth_table(const BindingState& state, std::optional<std::uint32_t> day) {
    Outcome<std::vector<RecordedDay>> days = select_days(state, day);
    if (!days) return days.refusal();
    return per_day(days.value(), arrow::truth_schema(), "truth",
                   [](const RecordedDay& recorded) -> Outcome<RecordBatch> {
                       if (auto refused = check_roster(recorded)) return *std::move(refused);
                       const DayBuffer& paths = recorded.paths;
                       arrow::TruthDay buffers{
                           .mispricing_s = paths.mispricing_s,
                           .fundamental_value = paths.fundamental_value,
                           .anchor_price = paths.anchor_price,
                           .components = {},
                       };
                       // Factors are handed over slot by slot, so the components follow the
                       // FACTORS order of the day paths.
                       for (std::size_t k = 0; k < FACTOR_COUNT; ++k) {
                           buffers.components[k] = paths.factors[k];
                       }
                       return arrow::truth_batch(recorded.day, paths.ticks, paths.instruments,
                                                 buffers);
                   });
}

Outcome<Table> prints_table(const BindingState& state, std::optional<std::uint32_t> day) {
    Outcome<std::vector<RecordedDay>> selected = select_days(state, day);
    if (!selected) return selected.refusal();
    const std::vector<RecordedDay>& days = selected.value();
    const auto has_distribution = [](const RecordedDay& recorded) {
        return !recorded.dividends.empty();
    };
    // The live day stands for the store when nothing is recorded.
    const bool with_distribution = state.recorded.empty()
                                       ? std::any_of(days.begin(), days.end(), has_distribution)
                                       : std::any_of(state.recorded.begin(),
                                                     state.recorded.end(), has_distribution);
    // The counterfactual state decides the table's schema, so one state must hold for all its
    // days. The first day sets it and any day that differs is refused.
    const arrow::CounterfactualState reference =
        days.empty() ? arrow::CounterfactualState::absent : counterfactual_state(days[0].paths);
    for (const RecordedDay& recorded : days) {
        const arrow::CounterfactualState own = counterfactual_state(recorded.paths);
        if (own == reference) continue;
        return validation_refusal(
            "day " + std::to_string(recorded.day) + " ran " + std::string(state_word(own)) +
            " the depth counterfactual and the rest ran " + std::string(state_word(reference)) +
            " it. Ask for one day at a time, or re-run with one setting.");
    }
    // Kept outside the lambda because `distribution` is only a view of it: the vector must live,
    // unchanged, until the day's batch has been built.
    std::vector<double> zeros;
    return per_day(
        days, arrow::prints_schema_with(reference, with_distribution), "prints",
        [&](const RecordedDay& recorded) -> Outcome<RecordBatch> {
            if (auto refused = check_roster(recorded)) return *std::move(refused);
            const DayBuffer& paths = recorded.paths;
            std::optional<std::span<const double>> distribution;
            if (with_distribution) {
                // A day without dividends in a table that shows them gets one zero per instrument,
                // so its batch has the same columns as the others.
                if (recorded.dividends.empty()) {
                    zeros.assign(static_cast<std::size_t>(paths.instruments), 0.0);
                    distribution = zeros;
                } else {
                    distribution = recorded.dividends;
                }
            }
            const arrow::PrintsDay buffers{
                .print = paths.prices,
                .model_price = paths.anchor_price,
                .shock = paths.shock,
                .absorbed = paths.absorbed,
                .clamp = paths.clamp,
                .repriced = paths.repriced,
                .unbounded_print = paths.unbounded_print,
                .liquidity_share = paths.liquidity_share,
                .distribution = distribution,
            };
            return arrow::prints_batch_with(recorded.day, paths.ticks, paths.instruments,
                                            buffers, reference);
        });
}

// ---- Book depth ----

Outcome<std::size_t> snapshot_book(BindingState& state, std::uint32_t day, std::uint32_t tick,
                                   std::uint64_t levels) {
    // Records up to `levels` price levels per side of every instrument's book and returns the
    // number of rows added, bids and asks together. `day` and `tick` are stored as the caller
    // gives them.
    if (levels == 0) return validation_refusal("levels must be at least 1");
    Engine& engine = state.engine;
    // Books are numbered over the companies first and then the rate indices, and that number
    // becomes the row's instrument_id.
    const std::size_t n = engine.roster.size() + engine.rates.instruments.size();
    std::vector<BookRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<OrderBook> book = engine.book_for(i);
        // An instrument without a book adds no rows but keeps its number, so the ids after it do
        // not shift.
        if (!book) continue;
        BookRow stamp{.day = day, .tick = tick, .instrument_id = static_cast<std::uint32_t>(i)};
        stamp.side = 0;
        append_levels(rows, book->bids, stamp, levels);
        stamp.side = 1;
        append_levels(rows, book->asks, stamp, levels);
    }
    // Rows are gathered apart and appended in one step, so a failure while walking the books
    // leaves the store as it was.
    state.book_rows.insert(state.book_rows.end(), rows.begin(), rows.end());
    return rows.size();
}

// Returns every stored row in the order it was recorded. Snapshots taken twice under the same day
// and tick both appear, and an empty store gives a table with no rows.
Outcome<Table> book_table(const BindingState& state) {
    const std::vector<BookRow>& rows = state.book_rows;
    std::vector<Column> columns;
    columns.push_back(arrow::u32_column(column_of(rows, [](const BookRow& r) { return r.day; })));
    columns.push_back(arrow::u32_column(column_of(rows, [](const BookRow& r) { return r.tick; })));
    columns.push_back(
        arrow::u32_column(column_of(rows, [](const BookRow& r) { return r.instrument_id; })));
    columns.push_back(arrow::u32_column(column_of(rows, [](const BookRow& r) { return r.side; })));
    columns.push_back(
        arrow::u32_column(column_of(rows, [](const BookRow& r) { return r.level; })));
    columns.push_back(
        arrow::f64_column(column_of(rows, [](const BookRow& r) { return r.price; })));
    columns.push_back(arrow::f64_column(column_of(rows, [](const BookRow& r) { return r.size; })));
    return one_batch(arrow::book_schema(), rows.size(), std::move(columns), "book");
}

Outcome<Table> macro_table(const BindingState& state) {
    const std::vector<MacroRow>& rows = state.macro_rows;
    // The order of these pointers is the order of the columns after `day`. A field added to
    // MacroRow reaches the table only when it is added here too, in step with the macro schema.
    constexpr double MacroRow::* fields[] = {
        &MacroRow::vix,
        &MacroRow::federal_funds_rate,
        &MacroRow::corporate_bond_yield,
        &MacroRow::inflation_rate,
        &MacroRow::unemployment_rate,
        &MacroRow::gdp_growth,
        &MacroRow::qe_pe_boost,
        &MacroRow::fear_greed_index,
        &MacroRow::universe_stress,
    };
    std::vector<Column> columns;
    columns.push_back(arrow::u32_column(column_of(rows, [](const MacroRow& r) { return r.day; })));
    for (const auto field : fields) {
        columns.push_back(
            arrow::f64_column(column_of(rows, [field](const MacroRow& r) { return r.*field; })));
    }
    return one_batch(arrow::macro_schema(), rows.size(), std::move(columns), "macro");
}

// Lists the engine's distributions, optionally for one ex-day. It reads the engine directly, so it
// does not depend on any day having been recorded.
Outcome<Table> distributions_table(const Engine& engine, std::optional<std::int64_t> day) {
    std::vector<const Distribution*> selected;
    for (const Distribution& distribution : engine.days.distributions) {
        // The pointers refer into the engine's own list, which must not change until the columns
        // are filled. The day is compared at full width, before day_cell saturates it, so only an
        // exact ex-day matches.
        if (!day || distribution.ex_day == *day) selected.push_back(&distribution);
    }
    using Row = const Distribution*;
    const std::vector<std::string_view> kinds(selected.size(), "cash");
    // Building the text column can be refused, so it is done before the others, although it goes
    // in last.
    Outcome<Column> kind = arrow::utf8_column(kinds);
    if (!kind) return as_validation(kind.refusal());
    std::vector<Column> columns;
    columns.push_back(
        arrow::u32_column(column_of(selected, [](Row r) { return day_cell(r->ex_day); })));
    columns.push_back(arrow::u32_column(column_of(
        selected, [](Row r) { return static_cast<std::uint32_t>(r->instrument_index); })));
    columns.push_back(
        arrow::u32_column(column_of(selected, [](Row r) { return day_cell(r->declared_day); })));
    columns.push_back(
        arrow::u32_column(column_of(selected, [](Row r) { return day_cell(r->ex_day); })));
    columns.push_back(arrow::f64_column(column_of(selected, [](Row r) { return r->amount; })));
    columns.push_back(std::move(kind).value());
    return one_batch(arrow::distributions_schema(), selected.size(), std::move(columns),
                     "distributions");
}

}  // namespace qv::binding
