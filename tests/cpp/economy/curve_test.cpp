/*
 * Checks one daily step of the yield curve: the 10-year and 2-year Treasury yields, the corporate
 * yield, the mortgage rate and the credit spread. Two helpers build fresh inputs and a fresh
 * economy, so a test edits its own copies, silences the terms it isn't about and calls the step.
 * Many expected values are compared bit for bit, so the order of additions in them matters.
 */
#include "economy/curve.h"

#include "economy/daily.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using qv::economy::CurveDraws;
using qv::economy::CurveOutcome;
using qv::economy::DailyInputs;
using qv::economy::EconomyState;

constexpr CurveDraws NO_NOISE{0.0, 0.0};

// The default model's curve inputs on a quiet day with no market move.
DailyInputs inputs() {
    const qv::ModelParams params = *qv::ModelParams::preset("pt-v21");
    const qv::Engine engine = qv::test::assembled_engine(0, params);
    return qv::economy::daily_inputs(engine, {1.0, 0.0, 20, 20 * 1440}, 0.0, 0.0001, 0.0, 1.0);
}

EconomyState economy() {
    EconomyState e = qv::economy::create_initial_economy_state({});
    e.previous_day_market_return = 0.0;
    return e;
}

TEST(Curve, YieldsStayWithinTheirClamps) {
    const DailyInputs in = inputs();
    const EconomyState e = economy();
    // Draws of a billion swamp the other terms, so the clamp itself decides the result. The floors
    // differ, 0.5 for the 10-year and 0.0 for the 2-year, while both yields stop at 12.0.
    const CurveOutcome low = qv::economy::curve_step(in, e, e.vix, CurveDraws{-1e9, -1e9});
    EXPECT_EQ(low.treasury_yield_10y, 0.5);
    EXPECT_EQ(low.treasury_yield_2y, 0.0);
    const CurveOutcome high = qv::economy::curve_step(in, e, e.vix, CurveDraws{1e9, 1e9});
    EXPECT_EQ(high.treasury_yield_10y, 12.0);
    EXPECT_EQ(high.treasury_yield_2y, 12.0);
}

TEST(Curve, TenYearClosesFivePercentOfItsGap) {
    DailyInputs in = inputs();
    // With these two gains at zero, debt at 100 and inflation at 2, the 10-year's target is the
    // policy anchor plus 1.0. A yield 2.0 below it would rise by 0.05 × 2.0 = 0.1.
    in.treasury_policy_damping = 0.0;
    in.treasury_haven_gain = 0.0;
    EconomyState e = economy();
    e.government_debt_to_gdp = 100.0;
    e.inflation_rate = 2.0;
    const double anchor = qv::economy::policy_anchor(in, e.federal_funds_rate);
    const CurveOutcome out = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
    EXPECT_EQ(out.treasury_yield_10y,
              e.treasury_yield_10y + 0.05 * ((1.0 + anchor) - e.treasury_yield_10y));
}

TEST(Curve, TwoYearIsTheBlendWithoutNoise) {
    DailyInputs in = inputs();
    in.treasury_2y_noise = 0.0;
    in.treasury_put_term = 0.3;
    in.treasury_path_term = 0.2;
    in.policy_anticipation_priced = 0.1;
    const EconomyState e = economy();
    // The second draw meets the 2-year's zeroed noise, so 123.0 must leave no trace. The first may
    // move the 10-year, so the blend below reads the new yield, not the starting one.
    const CurveOutcome out = qv::economy::curve_step(in, e, e.vix, CurveDraws{0.7, 123.0});
    const double a0 = e.federal_funds_rate - 0.3 + 0.2 + 0.1;
    EXPECT_EQ(qv::economy::policy_anchor(in, e.federal_funds_rate), a0);
    EXPECT_EQ(out.treasury_yield_2y, 0.85 * a0 + 0.15 * out.treasury_yield_10y);
}

TEST(Curve, HeldYieldsKeepTheirValues) {
    DailyInputs in = inputs();
    in.ten_year_held = true;
    in.two_year_held = true;
    in.market_return = -3.0;  // a flight to quality that would move both
    EconomyState e = economy();
    e.inflation_rate = 5.0;
    const CurveOutcome out = qv::economy::curve_step(in, e, e.vix, CurveDraws{2.0, 2.0});
    EXPECT_EQ(out.treasury_yield_10y, e.treasury_yield_10y);
    EXPECT_EQ(out.treasury_yield_2y, e.treasury_yield_2y);
}

TEST(Curve, FlightToQualityShiftsWithInflation) {
    struct Case {
        const char* name;
        double inflation;
        double shift_per_point;  // of the market move, in units of the gain
    };
    const Case cases[] = {
        {"inflation above 4: bonds and stocks fall together", 5.0, -1.0},
        {"inflation below 3: money flees into treasuries", 2.0, 1.0},
        {"in between: no shift", 3.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DailyInputs in = inputs();
        in.treasury_2y_noise = 0.0;
        EconomyState e = economy();
        e.inflation_rate = c.inflation;
        const CurveOutcome calm = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
        // The two runs differ in the market return alone. At 5.0 inflation this 2-point rise
        // lowers the 10-year by twice the gain; at 2.0 inflation it raises it by as much.
        in.market_return = 2.0;
        const CurveOutcome moved = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
        const double shift = c.shift_per_point * 2.0 * in.flight_to_quality_gain;
        EXPECT_EQ(moved.treasury_yield_10y, calm.treasury_yield_10y + shift);
        if (shift != 0.0) {
            // The 2-year gets no shift of its own; it feels the move through the 10-year's 15
            // percent weight, here with the anchor equal to the policy rate.
            EXPECT_EQ(moved.treasury_yield_2y,
                      0.85 * e.federal_funds_rate + 0.15 * moved.treasury_yield_10y);
        } else {
            EXPECT_EQ(moved.treasury_yield_2y, calm.treasury_yield_2y);
        }
    }
}

TEST(Curve, YesterdaysMoveNeedsHalfAPointWithoutTheDayDial) {
    DailyInputs in = inputs();
    // With the day dial off, the shift comes from yesterday's return: 0.4 must count as no move at
    // all, while 0.6 does count.
    in.flight_to_quality_day = false;
    EconomyState e = economy();
    e.inflation_rate = 2.0;
    e.previous_day_market_return = 0.4;
    const CurveOutcome small = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
    e.previous_day_market_return = 0.0;
    EXPECT_EQ(small.treasury_yield_10y,
              qv::economy::curve_step(in, e, e.vix, NO_NOISE).treasury_yield_10y);
    e.previous_day_market_return = 0.6;
    EXPECT_GT(qv::economy::curve_step(in, e, e.vix, NO_NOISE).treasury_yield_10y,
              small.treasury_yield_10y);
}

TEST(Curve, CorporateYieldMovesAtMostHalfAPointAndStaysOverTheTenYear) {
    DailyInputs in = inputs();
    // Equal multipliers leave the VIX as the main push on the spread. At 80 it asks for 2 × (1 +
    // 0.02 × 68) = 4.72 before any equity-gap term, against 2.0 at a VIX of 12.
    in.spread_multiplier_before = 2.0;
    in.spread_multiplier_after = 2.0;
    in.corporate_spread_vix_cut = 0.0;
    in.daily_credit_floor_gain = 0.0;
    EconomyState e = economy();
    const double vix_before = e.vix;
    e.vix = 80.0;  // a spike that asks for far more spread than half a point
    const CurveOutcome out = qv::economy::curve_step(in, e, vix_before, NO_NOISE);
    EXPECT_DOUBLE_EQ(out.corporate_bond_yield, e.corporate_bond_yield + 0.5);
    // A corporate yield below the 10-year's floor is lifted to it.
    e.vix = vix_before;
    // The VIX is restored first, so the floor alone explains the lift: a yield level with the old
    // 10-year ends 0.8 above the new one.
    e.corporate_bond_yield = e.treasury_yield_10y;
    const CurveOutcome floored = qv::economy::curve_step(in, e, vix_before, NO_NOISE);
    EXPECT_EQ(floored.corporate_bond_yield, floored.treasury_yield_10y + 0.8);
    // A pinned corporate yield is left to the pin.
    in.corporate_yield_pinned = true;
    e.corporate_bond_yield = 7.0;
    EXPECT_EQ(qv::economy::curve_step(in, e, 30.0, NO_NOISE).corporate_bond_yield, 7.0);
}

TEST(Curve, SpreadMovesWithThePhaseMultiplierWithoutAPricedOne) {
    DailyInputs in = inputs();
    // With no priced multipliers, a change in the VIX is scaled by the phase's own, 1.1 at the
    // peak: 5.0 × 1.1 × 0.02 = 0.11 on top of the 10-year's change. The equity terms are zeroed to
    // leave just these two.
    in.spread_multiplier_before.reset();
    in.spread_multiplier_after.reset();
    in.daily_credit_floor_gain = 0.0;
    in.corporate_spread_vix_cut = 0.0;
    in.corporate_spread_equity_gain = 0.0;
    in.equity_gap_decay = 0.0;
    EconomyState e = economy();
    e.cycle_phase = qv::economy::CyclePhase::peak;
    e.corporate_bond_yield = 6.0;
    const double vix_before = e.vix;
    e.vix = vix_before + 5.0;
    const CurveOutcome out = qv::economy::curve_step(in, e, vix_before, NO_NOISE);
    const double ten_change = out.treasury_yield_10y - e.treasury_yield_10y;
    EXPECT_DOUBLE_EQ(out.corporate_bond_yield, 6.0 + ten_change + 5.0 * 1.1 * 0.02);
    in.vix_pinned = true;  // a pinned VIX moves no spread
    EXPECT_DOUBLE_EQ(qv::economy::curve_step(in, e, vix_before, NO_NOISE).corporate_bond_yield,
                     6.0 + ten_change);
}

TEST(Curve, CreditFloorLiftsCorporateAndMortgageRates) {
    DailyInputs in = inputs();
    // The floor must work with the daily corporate rule switched off. At a gain of 1.0 the whole
    // shortfall closes in one step, to 0.8 over the 10-year for the corporate yield and 0.5 for
    // the mortgage rate.
    in.corporate_yield_daily = false;
    in.daily_credit_floor_gain = 1.0;
    EconomyState e = economy();
    e.corporate_bond_yield = 1.0;
    e.mortgage_rate_30y = 1.0;
    const CurveOutcome out = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
    EXPECT_EQ(out.corporate_bond_yield, out.treasury_yield_10y + 0.8);
    EXPECT_EQ(out.mortgage_rate_30y, out.treasury_yield_10y + 0.5);
}

TEST(Curve, EquityGapDecaysAndReadsTheDaysReturn) {
    DailyInputs in = inputs();
    // A decay of zero would make both expectations compare zero with zero and prove nothing.
    ASSERT_GT(in.equity_gap_decay, 0.0);
    in.market_return = -5.0;
    EconomyState e = economy();
    e.spread_equity_gap = 0.1;
    const CurveOutcome out = qv::economy::curve_step(in, e, e.vix, NO_NOISE);
    // A 5 percent fall adds -ln(0.95), about 0.051, to the gap of 0.1, and the decay then scales
    // the sum of 0.151.
    EXPECT_DOUBLE_EQ(out.spread_equity_gap, in.equity_gap_decay * (0.1 - std::log(0.95)));
    in.market_return = -150.0;  // a wipe-out reads as ln(1e-6), not the log of a negative
    EXPECT_DOUBLE_EQ(qv::economy::curve_step(in, e, e.vix, NO_NOISE).spread_equity_gap,
                     in.equity_gap_decay * (0.1 - std::log(1e-6)));
}

TEST(Curve, CreditSpreadIsTheVixSlopedBaseWithinItsBounds) {
    DailyInputs in = inputs();
    in.corporate_spread_vix_cut = 0.0;
    in.corporate_spread_equity_gain = 0.0;
    // 1.0 × (1 + 0.02 × 10) = 1.2 lies between the bounds, 10 × 1.56 = 15.6 is cut to 6.0, and 0.1
    // × 1.0 is lifted to 0.8.
    EXPECT_DOUBLE_EQ(qv::economy::credit_spread(in, 1.0, 0.0, 22.0), 1.2);
    EXPECT_EQ(qv::economy::credit_spread(in, 10.0, 0.0, 40.0), 6.0);
    EXPECT_EQ(qv::economy::credit_spread(in, 0.1, 0.0, 12.0), 0.8);
}

// The daily rule sums M (1 + q G + (1 - c) 0.02 (V - 12)), the equity gap's term first; a
// meeting sums 1 + (1 - c) 0.02 (V - 12) + q G, the VIX's first. At these states the two orders
// part in the last bit, and each function keeps its own.
TEST(Curve, DailyAndMeetingSpreadsSumInTheirOwnOrders) {
    DailyInputs in = inputs();
    in.corporate_spread_vix_cut = 0.5;
    in.corporate_spread_equity_gain = 1.8;
    struct Case {
        const char* name;
        double multiplier;
        double gap;
        double vix;
    };
    const Case cases[] = {
        {"expansion's multiplier, gap 0.05", 1.0, 0.05, 25.0},
        {"expansion's multiplier, gap 0.1", 1.0, 0.1, 25.0},
        {"recovery's multiplier, gap 0.03", 1.4, 0.03, 25.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double volatility = (1.0 - 0.5) * 0.02 * (c.vix - 12.0);
        const double equity = 1.8 * c.gap;
        const double daily = c.multiplier * ((1.0 + equity) + volatility);
        const double meeting = ((1.0 + volatility) + equity) * c.multiplier;
        // Guards the cases themselves: if both orders rounded alike, the checks below couldn't
        // tell the functions apart. On paper the first case is 1 + 0.09 + 0.13 = 1.22 either way.
        ASSERT_NE(daily, meeting);
        EXPECT_EQ(qv::economy::credit_spread(in, c.multiplier, c.gap, c.vix), daily);
        EXPECT_EQ(qv::economy::meeting_credit_spread(in, c.multiplier, c.gap, c.vix), meeting);
    }
}

}  // namespace
