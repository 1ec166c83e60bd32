/*
 * Collects, without changing the state, what is needed to explain one company's day. After
 * refusing a rate index, gather_explanation looks up the opening copy kept for that day, and
 * without one it returns early with the sector taken from the live roster. With one, the log
 * length saved in the copy marks where the day starts in the order log: one helper walks forward
 * from there to the end of the day, the other backward to the open before it.
 */
#include "binding/explain.h"

#include "binding/order_log.h"
#include "engine/columns.h"
#include "engine/engine.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace qv::binding {

namespace {

// A "close_market", or a "run_session" that closed the day at its end.
bool closes_day(const LogEntry& entry) {
    if (std::holds_alternative<log_entry::CloseMarket>(entry)) return true;
    const auto* session = std::get_if<log_entry::RunSession>(&entry);
    return session != nullptr && session->close_at_end;
}

// The sector of the company at `ticker`'s position in `tickers`; empty past the roster.
std::string sector_of(const BindingState& state, std::string_view ticker) {
    const auto found = std::ranges::find(state.tickers, ticker);
    const auto position = static_cast<std::size_t>(found - state.tickers.begin());
    // Tickers and roster are matched by position, so a ticker listed beyond the roster's end
    // counts as not found.
    if (found == state.tickers.end() || position >= state.engine.roster.size()) return {};
    return state.engine.roster[position].sector;
}

}  // namespace

std::size_t day_slice_end(std::span<const LogEntry> log, std::size_t begin) {
    if (begin >= log.size()) return begin;
    // The first entry belongs to the slice whatever its kind, and it may itself close the day.
    bool closed = closes_day(log[begin]);
    std::size_t end = begin + 1;
    for (; end < log.size(); ++end) {
        const LogEntry& entry = log[end];
        // For the log open, close, record, record, open and a begin of 0, the close sets the flag,
        // both records are taken and the second open stops the loop, giving 4. Until a close is
        // seen nothing stops it, so a day still open runs to the end of the log.
        if (closed) {
            if (!std::holds_alternative<log_entry::Record>(entry)) break;
        } else {
            closed = closes_day(entry);
        }
    }
    return end;
}

std::vector<RosterChange> roster_changes_before(std::span<const LogEntry> log,
                                                std::size_t position) {
    const std::size_t end = std::min(position, log.size());
    // Moves back to just after the nearest earlier open, or to 0 when there is none, in which case
    // the edits since the start of the log are returned.
    std::size_t start = end;
    while (start > 0 && !std::holds_alternative<log_entry::OpenMarket>(log[start - 1])) --start;
    if (start > 0) --start;  // the open itself; it is no edit
    std::vector<RosterChange> changes;
    for (std::size_t i = start; i < end; ++i) {
        if (const auto* listed = std::get_if<log_entry::ListInstrument>(&log[i])) {
            changes.emplace_back("list_instrument", listed->instrument.ticker);
        } else if (const auto* delisted = std::get_if<log_entry::Delist>(&log[i])) {
            changes.emplace_back("delist", std::to_string(delisted->index));
        }
    }
    return changes;
}

Outcome<ExplainGather> gather_explanation(const BindingState& state, std::string_view ticker,
                                          std::int64_t day) {
    if (is_rate_index(state.engine, ticker)) {
        return validation_refusal(
            std::string(ticker) +
            " is a rate index, and explain walks the equity factor model, which never runs on "
            "one. Its move is the repricing formula: read rate_attribution(\"carry\" | "
            "\"duration\" | \"convexity\" | \"flow\").");
    }
    const Explanations& explanations = state.explanations;
    ExplainGather gathered;
    gathered.window = explanations.window;
    gathered.kept_days.reserve(explanations.kept.size());
    for (const auto& entry : explanations.kept) gathered.kept_days.push_back(entry.first);
    // The most negative day has no day before it.
    if (day != std::numeric_limits<std::int64_t>::min()) {
        const auto before = explanations.kept.find(day - 1);
        if (before != explanations.kept.end()) {
            gathered.tickers_before = before->second.state->tickers;
        }
    }
    const auto kept = explanations.kept.find(day);
    if (kept == explanations.kept.end()) {
        gathered.sector = sector_of(state, ticker);
        return gathered;
    }
    const std::span<const LogEntry> log = state.order_log;
    gathered.kept = &kept->second;
    gathered.slice_begin = std::min(kept->second.log_length, log.size());
    gathered.slice_end = day_slice_end(log, gathered.slice_begin);
    gathered.roster_changes = roster_changes_before(log, kept->second.log_length);
    // Read from the kept copy and not the live roster, which may have been edited since that day
    // opened.
    gathered.sector = sector_of(*kept->second.state, ticker);
    return gathered;
}

}  // namespace qv::binding
