#pragma once
// The business cycle's duration law (Weibull phase hazards and the stationary phase durations
// they imply), the nowcast's belief carried through one step of the cycle, the macro
// adjustment of a phase-exit probability, and the volatility index's response to the market's
// daily return.

#include "economy/state.h"
#include "params.h"

#include <cstdint>

namespace qv::economy {

/// The settings of the cycle's duration law; also the key of the per-thread duration memo.
struct CycleHazardParams {
    double hazard_per_month;    // cycle_hazard_per_month; not 0: hazards spread over the month
    double days_per_month;      // macro steps per month
    double equity_hazard;       // cycle_equity_hazard
    double equity_hazard_knee;  // cycle_equity_hazard_knee, a log fall
    double opening_hazard;      // cycle_equity_hazard_opening in the opening, else 0
    bool calibrated;            // cycle_us_calibration on: alternative scales, hazard cap 1
};

/// Macro steps per month of a calendar of `days_per_year` steps: 30 at 365, else the year's
/// twelfth rounded to the nearest integer (halves away from zero) and at least 1.
double calendar_days_per_month(double days_per_year);

/// The cycle settings of `params`; the opening hazard counts only while `in_opening`. Every
/// caller (the build's durations, the daily cycle step, the earnings anticipation) uses this.
CycleHazardParams cycle_hazard_params(const ModelParams& params, bool in_opening);

/// The expected duration of each phase in macro steps, in code order, and their sum.
struct PhaseDurations {
    PhaseTable steps;
    double sum;  // the five durations added in phase order
};

/// The phase's share of time in the stationary cycle: its duration over the sum.
double stationary_share(const PhaseDurations& durations, CyclePhase phase);

/// The phase's exit rate per macro step: 1 over its duration, 0 for a duration not above 0.
double phase_exit_rate(const PhaseDurations& durations, CyclePhase phase);

/// The phase's Weibull hazard per month at age `months`, at most 0.8, with the calibrated
/// scales when `calibrated`. The minimum duration is the caller's to apply.
double phase_weibull_hazard(CyclePhase phase, double months, bool calibrated);

/// The phase's exit hazard for the macro step that takes it to age `step` steps: 0 below the
/// minimum duration, else the capped Weibull hazard with the opening hazard in expansion and
/// peak, converted to one step when `hazard_per_month` is not 0. Always in [0, 1].
double phase_step_hazard(const CycleHazardParams& cycle, CyclePhase phase, std::uint64_t step);

/// The most steps a survival walk takes; convergent walks need about 50,000 at most.
inline constexpr std::uint64_t SURVIVAL_WALK_STEP_CAP = 10'000'000;

/// A walk along one phase's survival curve, started at age 0. After step k, `survival` is the
/// chance of lasting past age k and `sum` is survival_0 + ... + survival_k.
struct SurvivalWalk {
    std::uint64_t step = 0;
    double survival = 1.0;
    double sum = 1.0;
    bool ended = false;
};

/// Takes the walk's next step and says whether it can go on. The step that leaves the sum
/// unchanged, makes it not finite, or reaches SURVIVAL_WALK_STEP_CAP ends the walk; an ended
/// walk is left as it is.
bool advance_survival_walk(SurvivalWalk& walk, const CycleHazardParams& cycle, CyclePhase phase);

/// The stationary phase durations under `cycle`. Each thread keeps its last key and result and
/// returns that result again when every field of `cycle` equals the key bit for bit.
PhaseDurations stationary_phase_shares_for(const CycleHazardParams& cycle);

/// How many times this thread has computed durations rather than answering from its memo.
std::uint64_t stationary_phase_computation_count();

/// The cycle nowcast's weights carried through one macro step of the cycle, no report read:
/// w'_q = w_q (1 - x_q) + w_(q-1) x_(q-1), phases in code order and `recovery` before
/// `expansion`, with `exit_rates` x per step. Weights summing to 1 keep their sum.
PhaseTable predicted_nowcast(const PhaseTable& weights, const PhaseTable& exit_rates);

/// The phase-exit probability of one step after macro conditions, from the base probability
/// `p`. Not capped: the caller clamps it and compares it with a uniform.
double adjust_transition_probability(const EconomyState& economy, const CycleHazardParams& cycle,
                                     double p);

/// The VIX move a daily market log return `r` causes at VIX state `level`: a fall raises the
/// VIX, a rise lowers it, no move leaves it. A NaN return gives NaN.
double return_spike_at_level(double r, double gain_down, double gain_up, double exponent_down,
                             double exponent_up, double level_exponent_down,
                             double level_exponent_up, double level);

/// The mean of return_spike_at_level over returns drawn from N(0, sigma²).
double expected_return_spike_at_level(double sigma, double gain_down, double gain_up,
                                      double exponent_down, double exponent_up,
                                      double level_exponent_down, double level_exponent_up,
                                      double level);

}  // namespace qv::economy
