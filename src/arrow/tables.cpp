#include "arrow/tables.h"

#include "attribution.h"
#include "invariant.h"

#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

namespace qv::arrow {
namespace {

static_assert(TRUTH_COMPONENT_COUNT == FACTOR_COUNT);

Field u32(std::string_view name) { return Field{std::string(name), DataType::uint32}; }
Field f64(std::string_view name) { return Field{std::string(name), DataType::float64}; }

Schema schema_of(std::vector<Field> fields) {
    return std::make_shared<const SchemaValue>(SchemaValue{std::move(fields), {}});
}

constexpr const char* CAVEAT_BASE =
    "absorbed is measured to the printed price, so it carries the circuit breaker as well as the "
    "book. clamp is the breaker's own part and book = absorbed - clamp is the book's. Read them "
    "apart: on a halted print the two pull opposite ways and often cancel exactly, so absorbed "
    "alone reads zero on a name the breaker had just moved. repriced is what was written to the "
    "price between the last print and the tick: the close's re-mark to a published macro figure, "
    "a pin_macro's re-mark and the overnight opening print. repriced + shock + absorbed is the "
    "print's log move from the last print; it is NaN where not known, on the first print after a "
    "restore on a model that can write a price between prints. ";

constexpr const char* CAVEAT_RAN =
    "unbounded_print is the same tick settled against every resting level, under the same draws "
    "and from the same book state; it is one tick from the real state and says nothing about the "
    "next one. liquidity_share is NEGATIVE where the depth bound truncated a walk, which is most "
    "rows that carry one, it is not bounded by one, and it is NaN where the print did not move. "
    "The unbounded move is (1 - liquidity_share) times the printed move.";

constexpr const char* CAVEAT_ABSENT =
    "The depth counterfactual did not run, so unbounded_print and liquidity_share are absent. "
    "Set Engine.settle_depth_counterfactual(True) before the run to get them.";

constexpr const char* CAVEAT_SWITCHED =
    "The depth counterfactual was switched part way through a day, so that day recorded fewer "
    "counterfactual values than it has rows. unbounded_print and liquidity_share are dropped for "
    "the whole day rather than served with a gap in them. Set "
    "Engine.settle_depth_counterfactual before the first session of a day.";

// ---- Refusal texts ----

std::string day_size(std::size_t ticks, std::size_t instruments) {
    return std::to_string(ticks) + " ticks x " + std::to_string(instruments) + " instruments";
}

std::string buffer_too_short(std::size_t ticks, std::size_t instruments) {
    return "buffer shorter than " + day_size(ticks, instruments);
}

std::string component_too_short(std::size_t ticks, std::size_t instruments) {
    return "component buffer shorter than " + day_size(ticks, instruments);
}

std::string print_buffer_too_short(std::string_view column, std::size_t ticks,
                                   std::size_t instruments) {
    return std::string(column) + " buffer shorter than " + day_size(ticks, instruments);
}

std::string counterfactual_too_short(std::size_t ticks, std::size_t instruments) {
    return "counterfactual buffer shorter than " + day_size(ticks, instruments);
}

std::string fills_length_mismatch(std::string_view column, std::size_t given,
                                  std::size_t expected) {
    return std::string(column) + " has " + std::to_string(given) + " rows, expected " +
           std::to_string(expected);
}

// ---- Day builders ----

// ticks x instruments, or nothing when the product overflows: no buffer can hold that many
// values, so the caller reports it as its first length refusal.
std::optional<std::size_t> cell_count(std::size_t ticks, std::size_t instruments) {
    std::size_t n = 0;
    if (__builtin_mul_overflow(ticks, instruments, &n)) return std::nullopt;
    return n;
}

// Appends day, tick and instrument_id for the n = ticks x instruments rows, tick-major.
void append_row_index(std::vector<Column>& columns, std::uint32_t day, std::size_t ticks,
                      std::size_t instruments, std::size_t n) {
    // Held as UInt32: a day past 2^32 ticks or names would need buffers of over 32 GiB each,
    // which no engine day comes near.
    constexpr std::size_t u32_count = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    QV_ASSERT(n == 0 || (ticks <= u32_count && instruments <= u32_count));
    std::vector<std::uint32_t> tick_column(n);
    std::vector<std::uint32_t> instrument_column(n);
    std::size_t row = 0;
    for (std::size_t t = 0; t < ticks && row < n; ++t) {
        for (std::size_t i = 0; i < instruments; ++i, ++row) {
            tick_column[row] = static_cast<std::uint32_t>(t);
            instrument_column[row] = static_cast<std::uint32_t>(i);
        }
    }
    columns.push_back(u32_column(std::vector<std::uint32_t>(n, day)));
    columns.push_back(u32_column(std::move(tick_column)));
    columns.push_back(u32_column(std::move(instrument_column)));
}

// The first n values of `buffer` as a Float64 column; precondition: it holds at least n.
Column prefix_column(std::span<const double> buffer, std::size_t n) {
    QV_ASSERT(buffer.size() >= n);
    return f64_column(std::vector<double>(buffer.begin(), buffer.begin() + n));
}

}  // namespace

// ---- Schemas ----

Schema bars_schema() {
    return schema_of({u32("day"), u32("tick"), u32("instrument_id"), f64("close"),
                      f64("volume")});
}

Schema ohlc_schema() {
    return schema_of({u32("day"), u32("bar"), u32("instrument_id"), f64("open"), f64("high"),
                      f64("low"), f64("close"), f64("volume")});
}

Schema book_schema() {
    return schema_of({u32("day"), u32("tick"), u32("instrument_id"), u32("side"), u32("level"),
                      f64("price"), f64("size")});
}

Schema fills_schema() {
    return schema_of({u32("day"), u32("step"), u32("tick"), u32("instrument_id"),
                      f64("quantity"), f64("price"), f64("worst_price"), f64("notional")});
}

Schema macro_schema() {
    return schema_of({u32("day"), f64("vix"), f64("federal_funds_rate"),
                      f64("corporate_bond_yield"), f64("inflation_rate"),
                      f64("unemployment_rate"), f64("gdp_growth"), f64("qe_pe_boost"),
                      f64("fear_greed_index"), f64("universe_stress")});
}

Schema truth_schema() {
    std::vector<Field> fields = {u32("day"),          u32("tick"),
                                 u32("instrument_id"), f64("mispricing_s"),
                                 f64("fundamental_value"), f64("anchor_price")};
    for (const std::string_view factor : FACTORS) fields.push_back(f64(factor));
    return schema_of(std::move(fields));
}

Schema distributions_schema() {
    return schema_of({u32("day"), u32("instrument_id"), u32("declared_day"), u32("ex_day"),
                      f64("amount"), Field{"kind", DataType::utf8}});
}

std::string prints_caveat(CounterfactualState state) {
    std::string caveat = CAVEAT_BASE;
    switch (state) {
        case CounterfactualState::ran: caveat += CAVEAT_RAN; break;
        case CounterfactualState::absent: caveat += CAVEAT_ABSENT; break;
        case CounterfactualState::switched: caveat += CAVEAT_SWITCHED; break;
    }
    return caveat;
}

Schema prints_schema_with(CounterfactualState state, bool with_distribution) {
    std::vector<Field> fields = {u32("day"),   u32("tick"),          u32("instrument_id"),
                                 f64("print"), f64("model_price"),   f64("shock"),
                                 f64("absorbed"), f64("clamp"),      f64("repriced")};
    if (state == CounterfactualState::ran) {
        fields.push_back(f64("unbounded_print"));
        fields.push_back(f64("liquidity_share"));
    }
    if (with_distribution) fields.push_back(f64("distribution"));
    return std::make_shared<const SchemaValue>(
        SchemaValue{std::move(fields), {MetadataEntry{"caveat", prints_caveat(state)}}});
}

// ---- Day builders ----

Outcome<RecordBatch> truth_batch(std::uint32_t day, std::size_t ticks, std::size_t instruments,
                                 const TruthDay& buffers) {
    const std::optional<std::size_t> cells = cell_count(ticks, instruments);
    if (!cells) return validation_refusal(buffer_too_short(ticks, instruments));
    const std::size_t n = *cells;
    for (const std::span<const double> buffer :
         {buffers.mispricing_s, buffers.fundamental_value, buffers.anchor_price}) {
        if (buffer.size() < n) return validation_refusal(buffer_too_short(ticks, instruments));
    }
    for (const std::span<const double> component : buffers.components) {
        if (component.size() < n) {
            return validation_refusal(component_too_short(ticks, instruments));
        }
    }

    std::vector<Column> columns;
    columns.reserve(6 + TRUTH_COMPONENT_COUNT);
    append_row_index(columns, day, ticks, instruments, n);
    columns.push_back(prefix_column(buffers.mispricing_s, n));
    columns.push_back(prefix_column(buffers.fundamental_value, n));
    columns.push_back(prefix_column(buffers.anchor_price, n));
    for (const std::span<const double> component : buffers.components) {
        columns.push_back(prefix_column(component, n));
    }
    return RecordBatch::make(truth_schema(), n, std::move(columns));
}

Outcome<RecordBatch> prints_batch_with(std::uint32_t day, std::size_t ticks,
                                       std::size_t instruments, const PrintsDay& buffers,
                                       CounterfactualState state) {
    struct Named {
        std::string_view name;
        std::span<const double> buffer;
    };
    const Named printed[] = {
        {"print", buffers.print},       {"model_price", buffers.model_price},
        {"shock", buffers.shock},       {"absorbed", buffers.absorbed},
        {"clamp", buffers.clamp},       {"repriced", buffers.repriced},
    };
    const std::optional<std::size_t> cells = cell_count(ticks, instruments);
    if (!cells) return validation_refusal(print_buffer_too_short("print", ticks, instruments));
    const std::size_t n = *cells;
    for (const Named& column : printed) {
        if (column.buffer.size() < n) {
            return validation_refusal(print_buffer_too_short(column.name, ticks, instruments));
        }
    }
    const bool has_counterfactual = state == CounterfactualState::ran;
    if (has_counterfactual &&
        (buffers.unbounded_print.size() < n || buffers.liquidity_share.size() < n)) {
        return validation_refusal(counterfactual_too_short(ticks, instruments));
    }

    std::vector<Column> columns;
    columns.reserve(12);
    append_row_index(columns, day, ticks, instruments, n);
    for (const Named& column : printed) columns.push_back(prefix_column(column.buffer, n));
    if (has_counterfactual) {
        columns.push_back(prefix_column(buffers.unbounded_print, n));
        columns.push_back(prefix_column(buffers.liquidity_share, n));
    }
    if (buffers.distribution) {
        // The day's distribution sits on its first tick, row i for instrument i. A day of no
        // ticks has no such rows, so an entry is set only where its row exists.
        const std::span<const double> paid = *buffers.distribution;
        std::vector<double> distribution(n, 0.0);
        for (std::size_t i = 0; i < instruments && i < paid.size() && i < n; ++i) {
            distribution[i] = paid[i];
        }
        columns.push_back(f64_column(std::move(distribution)));
    }
    return RecordBatch::make(prints_schema_with(state, buffers.distribution.has_value()), n,
                             std::move(columns));
}

// ---- Fills ----

Outcome<Table> fills_stream(FillsColumns columns) {
    const std::size_t rows = columns.day.size();
    const std::pair<std::string_view, std::size_t> lengths[] = {
        {"step", columns.step.size()},
        {"tick", columns.tick.size()},
        {"instrument_id", columns.instrument_id.size()},
        {"quantity", columns.quantity.size()},
        {"price", columns.price.size()},
        {"worst_price", columns.worst_price.size()},
        {"notional", columns.notional.size()},
    };
    for (const auto& [name, length] : lengths) {
        if (length != rows) return validation_refusal(fills_length_mismatch(name, length, rows));
    }
    std::vector<Column> built;
    built.reserve(8);
    built.push_back(u32_column(std::move(columns.day)));
    built.push_back(u32_column(std::move(columns.step)));
    built.push_back(u32_column(std::move(columns.tick)));
    built.push_back(u32_column(std::move(columns.instrument_id)));
    built.push_back(f64_column(std::move(columns.quantity)));
    built.push_back(f64_column(std::move(columns.price)));
    built.push_back(f64_column(std::move(columns.worst_price)));
    built.push_back(f64_column(std::move(columns.notional)));
    Outcome<RecordBatch> batch = RecordBatch::make(fills_schema(), rows, std::move(built));
    if (!batch) return batch.refusal();
    std::vector<RecordBatch> batches;
    batches.push_back(std::move(batch).value());
    return Table::make(fills_schema(), std::move(batches), "fills");
}

}  // namespace qv::arrow
