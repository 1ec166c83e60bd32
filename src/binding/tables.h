#pragma once
// The Engine's tables as Arrow streams: the recorded days (or, with none recorded, the live
// session) as bars, truth and prints, one batch per day; the recorded book depth; the macro
// rows; and the declared cash dividends. Plain C++ beside binding/state.h.

#include "arrow/arrow.h"
#include "binding/state.h"
#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::binding {

/// bars' converted arguments.
struct BarsCall {
    std::optional<std::uint32_t> day;
    std::optional<std::uint64_t> minutes;
    std::optional<std::string> grain;
};

/// Prices and volume per selected day at tick grain, or as bars of `minutes` or of the day.
/// Refuses, in order: the selection, the grain arguments, then a day's roster edit or short
/// buffers.
[[nodiscard]] Outcome<arrow::Table> bars_table(const BindingState& state, const BarsCall& call);

/// The hidden per-tick decomposition of each selected day.
[[nodiscard]] Outcome<arrow::Table> truth_table(const BindingState& state,
                                                std::optional<std::uint32_t> day);

/// How each print of each selected day was arrived at; refuses days that disagree on whether
/// the depth counterfactual ran.
[[nodiscard]] Outcome<arrow::Table> prints_table(const BindingState& state,
                                                 std::optional<std::uint32_t> day);

/// Appends up to `levels` price levels a side of every instrument's current book under the
/// labels; the rows appended. Refuses levels 0, appending nothing.
[[nodiscard]] Outcome<std::size_t> snapshot_book(BindingState& state, std::uint32_t day,
                                                 std::uint32_t tick, std::uint64_t levels);

/// Every stored book row, in store order, as one batch.
[[nodiscard]] Outcome<arrow::Table> book_table(const BindingState& state);

/// Every stored macro row, in store order, as one batch.
[[nodiscard]] Outcome<arrow::Table> macro_table(const BindingState& state);

/// The engine's declared cash dividends in declaration order, those going ex on `day` only when
/// it is given, as one batch.
[[nodiscard]] Outcome<arrow::Table> distributions_table(const Engine& engine,
                                                        std::optional<std::int64_t> day);

}  // namespace qv::binding
