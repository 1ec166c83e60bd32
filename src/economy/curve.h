#pragma once
// The yield curve's daily rule: the 10-year toward its term premium over the policy anchor, the
// 2-year between the anchor and the 10-year, flight to quality, the equity gap and the daily
// corporate yield; and the corporate spread a policy meeting sets. Every function is pure: the
// rate indices' live marks replay the rule with the noise at zero and must land on the same
// bits.

#include "economy/daily_inputs.h"
#include "economy/state.h"

namespace qv::economy {

/// The curve's yields after the day, pct, and the equity gap (log).
struct CurveOutcome {
    double treasury_yield_10y;
    double treasury_yield_2y;
    double corporate_bond_yield;
    double mortgage_rate_30y;
    double spread_equity_gap;
};

/// The day's two curve normals; the 2-year's is drawn only while `treasury_2y_noise` is on.
struct CurveDraws {
    double ten_year;
    double two_year;
};

/// The policy anchor A0 at policy rate `rate`: the rate less the Fed put the curve prices,
/// plus the priced policy path and the priced anticipation of the next meeting.
double policy_anchor(const DailyInputs& in, double rate);

/// What `treasury_policy_damping` takes off the 10-year's anchor: the damping times the policy
/// stance (`rate` with the put still owed, the path and the anticipation) over a neutral 2.5.
double policy_damping_offset(const DailyInputs& in, double rate, double fed_put_owed);

/// What `treasury_haven_gain` takes off the 10-year's term premium: the gain per VIX point
/// above 20 while inflation is below 4.
double haven_relief(const DailyInputs& in, double inflation, double vix);

/// The corporate spread of the daily corporate-yield rule, pct: `multiplier` times the base
/// 1 + q G + (1 - c) 0.02 (V - 12), summed in that order (the equity gap's term first), within
/// [0.8, 6]; q is `corporate_spread_equity_gain`, G `equity_gap`, c `corporate_spread_vix_cut`
/// and V `vix`.
double credit_spread(const DailyInputs& in, double multiplier, double equity_gap, double vix);

/// The corporate spread a policy meeting sets, pct: the base 1 + (1 - c) 0.02 (V - 12) + q G,
/// summed in that order (the VIX's term first), times `multiplier`, within [0.8, 6]. The two
/// orders differ in the last bit; each rule keeps its own.
double meeting_credit_spread(const DailyInputs& in, double multiplier, double equity_gap,
                             double vix);

/// The curve after the day. `economy` holds the day's new VIX and everything else as the curve
/// step finds it; `vix_before` is the VIX before the day's VIX step.
CurveOutcome curve_step(const DailyInputs& in, const EconomyState& economy, double vix_before,
                        const CurveDraws& draws);

}  // namespace qv::economy
