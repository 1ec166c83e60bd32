/*
 * Moves the yield curve forward one day and supplies the yield terms that a central bank meeting
 * shares. curve_step reads the economy through a const reference and hands back new yields, so
 * storing them is left to its caller. The order inside it matters: the 10-year moves first, the
 * 2-year is set from the new 10-year, the market-day shift adjusts both, and the corporate yield
 * then follows the 10-year's total move. Nothing here draws random numbers; the noise arrives in
 * CurveDraws.
 */
#include "economy/curve.h"

#include "numeric.h"
#include "portable_math.h"

namespace qv::economy {
namespace {

constexpr double TEN_YEAR_LOW = 0.5;
constexpr double TEN_YEAR_HIGH = 12.0;
constexpr double TWO_YEAR_LOW = 0.0;
constexpr double TWO_YEAR_HIGH = 12.0;

double clamp_ten_year(double y) { return num_clamp(y, TEN_YEAR_LOW, TEN_YEAR_HIGH); }
double clamp_two_year(double y) { return num_clamp(y, TWO_YEAR_LOW, TWO_YEAR_HIGH); }

// The corporate spread's change over the day: between the priced levels when a priced
// multiplier is carried, else the phase's multiplier applied to the VIX and gap moves.
double spread_change(const DailyInputs& in, const EconomyState& e, double vix_before,
                     double gap_before, double gap_after) {
    const double v0 = vix_before;
    // A pinned VIX counts as unmoved, so the priced branch below sees only the multiplier and the
    // gap change.
    const double v1 = in.vix_pinned ? vix_before : e.vix;
    if (in.spread_multiplier_before.has_value() && in.spread_multiplier_after.has_value()) {
        // Each level is clamped before the subtraction, so a spread resting at 6.0 on both sides
        // changes by 0.
        return credit_spread(in, *in.spread_multiplier_after, gap_after, v1) -
               credit_spread(in, *in.spread_multiplier_before, gap_before, v0);
    }
    const double m = PHASE_CREDIT_SPREAD_MULTIPLIER[phase_index(e.cycle_phase)];
    const double c = in.corporate_spread_vix_cut;
    const double q = in.corporate_spread_equity_gain;
    // With m at 1 and c at 0, a VIX going from 20 to 25 adds 5 * 0.02 = 0.1 point.
    const double vix_part = in.vix_pinned ? 0.0 : (v1 - v0) * m * (1.0 - c) * 0.02;
    return vix_part + (gap_after - gap_before) * q * m;
}

}  // namespace

double policy_anchor(const DailyInputs& in, double rate) {
    return rate - in.treasury_put_term + in.treasury_path_term + in.policy_anticipation_priced;
}

double policy_damping_offset(const DailyInputs& in, double rate, double fed_put_owed) {
    const double d = in.treasury_policy_damping;
    if (d == 0.0) return 0.0;
    // The offset is zero when the sum in brackets is 2.5 and turns negative below it, which lifts
    // the anchor. With d at 0.2 and a sum of 4.5 it takes off 0.4.
    return d * (rate + fed_put_owed + in.treasury_path_term + in.policy_anticipation_priced - 2.5);
}

double haven_relief(const DailyInputs& in, double inflation, double vix) {
    // Written as a negation so that a NaN inflation also gives no relief.
    if (!(inflation < 4.0) || in.treasury_haven_gain == 0.0) return 0.0;
    return in.treasury_haven_gain * num_max(0.0, vix - 20.0);
}

double credit_spread(const DailyInputs& in, double multiplier, double equity_gap, double vix) {
    const double base = 1.0 + in.corporate_spread_equity_gain * equity_gap +
                        (1.0 - in.corporate_spread_vix_cut) * 0.02 * (vix - 12.0);
    return num_clamp(multiplier * base, 0.8, 6.0);
}

// With both dials at 0 this is 1 + 0.02 (V - 12) exactly: the cut's factor is 1 and the gap's
// term a zero.
double meeting_credit_spread(const DailyInputs& in, double multiplier, double equity_gap,
                             double vix) {
    const double base = 1.0 + (1.0 - in.corporate_spread_vix_cut) * 0.02 * (vix - 12.0) +
                        in.corporate_spread_equity_gain * equity_gap;
    return num_clamp(base * multiplier, 0.8, 6.0);
}

CurveOutcome curve_step(const DailyInputs& in, const EconomyState& e, double vix_before,
                        const CurveDraws& draws) {
    const double r = e.federal_funds_rate;
    const double i = e.inflation_rate;
    const double sigma = in.shocks.sigma;

    // Debt at 120 and inflation at 4 give 1 + 0.04 + 0.6 = 1.64; neither term can go below zero.
    double premium = 1.0 + num_max(0.0, 0.002 * (e.government_debt_to_gdp - 100.0)) +
                     num_max(0.0, 0.3 * (i - 2.0));
    premium = premium - haven_relief(in, i, e.vix);
    // Kept apart from the damped anchor because the 2-year target below uses the undamped value.
    const double a0 = policy_anchor(in, r);
    const double anchor = a0 - policy_damping_offset(in, r, e.fed_put_owed);

    const double ten_before = e.treasury_yield_10y;
    double ten = ten_before;
    if (!in.ten_year_held) {
        ten = clamp_ten_year(ten + 0.05 * ((premium + anchor) - ten) +
                             sigma * in.treasury_10y_noise * draws.ten_year);
    }
    const bool two_is_noisy = in.treasury_2y_noise != 0.0;
    double two = e.treasury_yield_2y;
    if (!in.two_year_held) {
        const double target = 0.85 * a0 + 0.15 * ten;
        // With noise on, the 2-year closes 5% of its gap a day; with noise off it lands on the
        // target at once.
        two = two_is_noisy ? clamp_two_year(two + 0.05 * (target - two) +
                                            sigma * in.treasury_2y_noise * draws.two_year)
                           : clamp_two_year(target);
    }

    // Flight to quality: a big market day moves money into or out of treasuries. A shift of 0
    // (inflation between 3 and 4) moves nothing.
    const double move = in.flight_to_quality_day ? in.market_return : e.previous_day_market_return;
    const double threshold = in.flight_to_quality_day ? 0.0 : 0.5;
    if (num_max(move, -move) > threshold) {
        double shift = 0.0;
        // Above 4, yields move against the market: a move of -2 with a gain of 0.05 gives +0.1.
        // Below 3, the same move gives -0.1.
        if (i > 4.0) shift = -move * in.flight_to_quality_gain;
        if (i < 3.0) shift = move * in.flight_to_quality_gain;
        if (shift != 0.0) {
            if (!in.ten_year_held) ten = clamp_ten_year(ten + shift);
            if (!in.two_year_held) {
                two = two_is_noisy ? clamp_two_year(two + shift)
                                   : clamp_two_year(0.85 * r + 0.15 * ten);
            }
        }
    }

    const double gap_before = e.spread_equity_gap;
    double gap_after = gap_before;
    if (in.equity_gap_decay != 0.0) {
        // The return is in percent; the floor keeps the logarithm finite when the market loses
        // everything.
        const double growth = num_max(1e-6, 1.0 + in.market_return / 100.0);
        // A fall widens the gap: from 0, a 10% loss with a decay of 0.9 gives 0.9 * 0.105, about
        // 0.095.
        gap_after = in.equity_gap_decay * (gap_before - math::log(growth));
    }

    double corporate = e.corporate_bond_yield;
    double mortgage = e.mortgage_rate_30y;
    if (in.corporate_yield_daily && !in.corporate_yield_pinned) {
        const double change = (ten - ten_before) + spread_change(in, e, vix_before, gap_before,
                                                                 gap_after);
        corporate = corporate + num_clamp(change, -0.5, 0.5);
        // Applied after the daily cap of 0.5, so this floor can lift the yield by more than the
        // cap.
        corporate = num_max(corporate, ten + 0.8);
    }
    const double floor_gain = in.daily_credit_floor_gain;
    if (floor_gain > 0.0) {
        // These floors only raise: a gain of 0.5 keeps corporate at least 0.4 and mortgage at
        // least 0.25 above the 10-year.
        corporate = num_max(corporate, ten + 0.8 * floor_gain);
        mortgage = num_max(mortgage, ten + 0.5 * floor_gain);
    }
    return CurveOutcome{
        .treasury_yield_10y = ten,
        .treasury_yield_2y = two,
        .corporate_bond_yield = corporate,
        .mortgage_rate_30y = mortgage,
        .spread_equity_gap = gap_after,
    };
}

}  // namespace qv::economy
