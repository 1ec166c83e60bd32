#pragma once
// What explain gathers for one company's day: the explanation window, the kept opening copies,
// the day's slice of the order log and the roster edits made before that day's open.

#include "binding/state.h"
#include "outcome.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::binding {

/// One roster edit before a day: ("list_instrument", ticker) or ("delist", index in decimal).
using RosterChange = std::pair<std::string, std::string>;

/// The end (exclusive) of the day's slice of `log` that starts at `begin`: the first entry,
/// then entries while the day is open, then the "record" entries right after its close.
std::size_t day_slice_end(std::span<const LogEntry> log, std::size_t begin);

/// The roster edits from the last "open_market" before `position` (clamped to the log) up to
/// it, in log order.
std::vector<RosterChange> roster_changes_before(std::span<const LogEntry> log,
                                                std::size_t position);

/// Everything explain hands on, read from a state without changing it.
struct ExplainGather {
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    std::vector<std::int64_t> kept_days;                    // ascending
    std::optional<std::vector<std::string>> tickers_before;  // of day - 1's kept copy
    const KeptOpen* kept = nullptr;                          // the day's copy, when kept
    std::size_t slice_begin = 0;                             // the day's log slice, when kept
    std::size_t slice_end = 0;
    std::vector<RosterChange> roster_changes;
    std::string sector;  // empty when the ticker names no company
};

/// Gathers for `ticker` on `day`; refuses a rate index. `kept` points into `state`.
[[nodiscard]] Outcome<ExplainGather> gather_explanation(const BindingState& state,
                                                        std::string_view ticker,
                                                        std::int64_t day);

}  // namespace qv::binding
