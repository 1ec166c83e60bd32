#pragma once
// The state snapshot writer: an engine's whole market state, with the binding's day-loop
// values, as one SnapshotMap in layout version 1. Restore reads exactly this layout and the
// state hash covers the same content, so the key order, kinds and conditions here are a
// contract with both and with every snapshot already stored.

#include "engine/engine.h"
#include "snapshot/value.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv::snapshot {

/// What the binding holds between sessions rather than the engine.
struct DayLoop {
    std::vector<double> pending_jump;        // per name, waiting for the next session
    std::vector<double> pending_overnight;   // per name, waiting for the next open
    std::vector<double> pending_fair_value;  // per name
    std::vector<double> pending_dividend;    // per name
    std::uint32_t day_count = 0;             // days closed, from 0
    bool market_open = false;                // a day is open (opened and not yet closed)
};

/// The engine's whole market state as a new map; changes nothing but computing the model
/// fingerprint on first use.
SnapshotMap snapshot_with(const Engine& engine, const DayLoop& loop);

/// The day the engine's day numbers are expected to hold: day_count - 1 once a day has closed
/// and none is open, else day_count.
std::int64_t expected_day(const DayLoop& loop);

/// Whether the day is open and no close has ended it. A closing session leaves the flag set but
/// counts its close, while the open stamped elapsed_days with the counter it found: the flag
/// with the two still equal is a day no close has ended. At the counter's top, where a close
/// no longer counts, a closed day reads as open. Both values are carried and hashed already, so
/// no key of its own is needed: every stored snapshot and its hash stay as they were.
bool day_left_open(const Engine& engine, const DayLoop& loop);

/// The day counter after one more close: it holds at its largest (what a snapshot accepts)
/// rather than wrap to day 0. That close steps the macro calendar with it.
std::uint32_t day_count_after_close(const DayLoop& loop);

/// Whether some company's eps, book value per share or revenue growth differs from the opening
/// baseline in presence or bit pattern, or the roster's length differs from the baseline's.
bool fundamentals_changed(const Engine& engine);
/// Whether some company's share count differs from the opening baseline in bit pattern, or the
/// roster's length differs from the baseline's.
bool shares_changed(const Engine& engine);

/// The drawdown watch when fed_drawdown_hold or market_vol_cycle_recovery_release is set (an
/// empty window and 0.0 before the first watch), else nothing.
std::optional<DrawdownState> drawdown_state(const Engine& engine);

/// Seven values per company in roster order (payout, target_yield, price_ema, amount,
/// declared as 1.0 or 0.0, accrual, paid_today); seven NaNs for a company without a dividend.
std::vector<double> dividend_states(const Engine& engine);

}  // namespace qv::snapshot
