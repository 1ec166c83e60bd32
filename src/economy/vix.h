#pragma once
// The volatility index's daily rule: its target (the phase table, or the index's own variance
// blended with its anchor), the pull toward it, its noise and its jumps, and the VIX the market
// is shown under the stress premium. Every function is pure: the rate indices' live marks
// replay the rule with the jump and the noise at zero and must land on the same bits.

#include "economy/daily_inputs.h"
#include "economy/state.h"
#include "exact_table.h"
#include "params.h"

namespace qv::economy {

/// The VIX a phase pulls toward off the identity, points.
inline constexpr PhaseTable PHASE_VIX_TARGET =
    exact_table<PhaseTable>({14.0, 18.0, 25.0, 22.0, 16.0});

/// What the VIX rule reads of the economy.
struct VixReading {
    double vix;              // points, before the rule
    CyclePhase phase;        // the true phase
    double start_inflation;  // pct, as the day's step found it
};

/// The anchor the target blends with, the memory compares against and the reversion pulls
/// toward: the level-corrected anchor times the cycle factor, times exp(−centre) when the
/// centre is not 0.
double vix_anchor_point(double anchor_level, double cycle_factor, double centre);

/// The return the VIX reads, pct: the shocks record's return blended toward the measured one
/// by `vix_return_source`, within ±`vix_return_clamp`.
double vix_return(const DailyInputs& in);

/// The day's target, points.
double vix_target(const DailyInputs& in, const VixReading& now);

/// The sd of the day's normal move, points.
double vix_volatility(const DailyInputs& in, double vix);

/// Whether the day draws for a jump: either jump intensity dial is on.
bool has_vix_jumps(const DailyInputs& in);

/// The chance a jump happens today: the yearly intensity over 252.
double vix_jump_probability(const DailyInputs& in);

/// The size of a jump drawn with uniform `u`, points: exponential at the jump scale.
double vix_jump_size(const DailyInputs& in, double vix, double u);

/// The VIX after the day: `jump` plus the pull toward the target, the noise `z` at the
/// volatility and the anchor reversion, within [10, `vix_ceiling`].
double vix_next(const DailyInputs& in, const VixReading& now, double jump, double z);

/// The VIX the market is shown: `vix` raised by the stress premium while `stress_memory`
/// exceeds `vix_stress_premium_knee`, never over `vix_ceiling` and never lowered.
double published_vix(const ModelParams& params, double vix, double stress_memory);

}  // namespace qv::economy
