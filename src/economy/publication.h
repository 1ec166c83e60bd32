#pragma once
// The lagged publication of the macro state: the cycle phase as the market learns it (a fixed
// lag through the cycle history, or a lag drawn for each turn through the publication
// schedule) and the quarterly GDP figure released a fixed number of steps after its quarter.
//
// Every state these steps leave passes the restore's checks: the history holds exactly k + 1
// phases, pending cycle closes never decrease, pending GDP release days strictly increase, the
// published GDP quarter averages at least one reading and the close count is not negative.

#include "economy/macro_inputs.h"
#include "economy/memory.h"
#include "economy/state.h"
#include "params.h"

#include <cstdint>

namespace qv::economy {

/// The fixed publication lag k in steps: `cycle_publication_lag` truncated (negatives and NaN
/// give 0) while the lag draw is off, else 0.
std::uint64_t fixed_cycle_lag(const ModelParams& params);

/// The phase the market sees: the schedule's published phase with the drawn lag, the front of
/// the cycle history with a fixed lag, else the true phase.
CyclePhase published_cycle_phase(const MacroView& view);

/// The GDP growth the market sees, pct: the last released quarterly figure while
/// `gdp_publication_lag` is on, else the true growth.
double published_gdp_growth(const MacroView& view);

/// The lag in steps of the cycle turn keyed `key`: an 84- or 168-step floor plus a spread,
/// at most 273.
std::int64_t drawn_cycle_lag(std::uint64_t key);

/// Records the day's true phase and releases what is due: the cycle history with a fixed lag,
/// the publication schedule with a drawn one. `shown` is the phase published before the day,
/// which pads a history shorter than the lag.
void publish_cycle(MacroStepInputs& step, CyclePhase shown);

/// Adds the day's growth reading to its quarter, queues a finished quarter's mean for release
/// `gdp_publication_lag` steps after its last day and releases what is due on `day`.
/// `quarter_length` is the calendar's quarter in steps.
void publish_gdp(MacroStepInputs& step, std::int64_t day, std::int64_t quarter_length);

/// Moves the GDP publication's day stamps back by `days`, as the prehistory does to the
/// calendar it played; the cycle's records count steps and need no move.
void shift_publication_days(CycleMemory& cycle, std::int64_t days);

}  // namespace qv::economy
