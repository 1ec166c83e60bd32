#pragma once
// The module's eight table formats and the builders of the truth, prints and fills tables.
// Every table producer builds against these schemas, so a format is written down once.

#include "arrow/arrow.h"
#include "outcome.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::arrow {

// ---- Schemas: each call builds a new one ----

/// Bars at tick grain: day, tick, instrument_id (UInt32), close, volume (Float64).
Schema bars_schema();
/// Bars bucketed by minutes or by day: day, bar, instrument_id, then open to volume.
Schema ohlc_schema();
/// Recorded book depth: day, tick, instrument_id, side (0 bid, 1 ask), level, price, size.
Schema book_schema();
/// Fills: day, step, tick, instrument_id (UInt32), quantity, price, worst_price, notional.
Schema fills_schema();
/// One row per recorded day: day, then nine macro series (rates as fractions).
Schema macro_schema();
/// The per-print decomposition: day, tick, instrument_id, mispricing_s, fundamental_value,
/// anchor_price, then one Float64 column per FACTORS name (eighteen fields).
Schema truth_schema();
/// Declared cash dividends: day, instrument_id, declared_day, ex_day, amount, kind (Utf8).
Schema distributions_schema();

/// Whether the day's depth counterfactual ran; the byte the prints format is chosen by.
enum class CounterfactualState : std::uint8_t {
    ran = 0,       // every row of the day has a counterfactual value
    absent = 1,    // the counterfactual did not run
    switched = 2,  // it was switched on or off part way through the day
};

/// The prints schema's "caveat" metadata: the base text followed by the state's suffix.
std::string prints_caveat(CounterfactualState state);

/// How each print was arrived at: nine fields, unbounded_print and liquidity_share when the
/// state is `ran`, then distribution when `with_distribution`; metadata {"caveat": ...}.
Schema prints_schema_with(CounterfactualState state, bool with_distribution);

// ---- Day builders ----
// A day buffer holds one value per tick and instrument, tick-major (tick t, instrument i at
// t * instruments + i); only its first ticks * instruments values are read. Batch rows run in
// the same order. The day builders are module-internal: ticks and instruments come from an
// engine's day, never from a caller.

/// The number of truth components, one per FACTORS name.
inline constexpr std::size_t TRUTH_COMPONENT_COUNT = 12;

/// One day of the truth table's value columns.
struct TruthDay {
    std::span<const double> mispricing_s;
    std::span<const double> fundamental_value;
    std::span<const double> anchor_price;
    std::array<std::span<const double>, TRUTH_COMPONENT_COUNT> components;  // FACTORS order
};

/// One day of the truth table, or the text of the first buffer too short for the day.
[[nodiscard]] Outcome<RecordBatch> truth_batch(std::uint32_t day, std::size_t ticks,
                                               std::size_t instruments, const TruthDay& buffers);

/// One day of the prints table's value columns.
struct PrintsDay {
    std::span<const double> print;
    std::span<const double> model_price;
    std::span<const double> shock;
    std::span<const double> absorbed;
    std::span<const double> clamp;
    std::span<const double> repriced;
    std::span<const double> unbounded_print;  // read only when the state is `ran`
    std::span<const double> liquidity_share;  // read only when the state is `ran`
    // Per instrument, not per row: entry i is instrument i's distribution of the day. Empty
    // optional: the table has no distribution column.
    std::optional<std::span<const double>> distribution;
};

/// One day of the prints table in the format `prints_schema_with` gives for `state` and the
/// presence of a distribution buffer, or the text of the first buffer too short for the day.
[[nodiscard]] Outcome<RecordBatch> prints_batch_with(std::uint32_t day, std::size_t ticks,
                                                     std::size_t instruments,
                                                     const PrintsDay& buffers,
                                                     CounterfactualState state);

// ---- Fills ----

/// The eight parallel columns of a fills table, in the fills format's order.
struct FillsColumns {
    std::vector<std::uint32_t> day;
    std::vector<std::uint32_t> step;
    std::vector<std::uint32_t> tick;
    std::vector<std::uint32_t> instrument_id;
    std::vector<double> quantity;
    std::vector<double> price;
    std::vector<double> worst_price;
    std::vector<double> notional;
};

/// A fills table of one batch holding `columns` (taken over, not copied), labelled "fills";
/// refused when a column's length differs from `day`'s (the first such column in order).
[[nodiscard]] Outcome<Table> fills_stream(FillsColumns columns);

}  // namespace qv::arrow
