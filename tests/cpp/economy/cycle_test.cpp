/*
 * Checks the business-cycle hazard model: how long phases last, how likely a step is to leave one,
 * and how market returns move the VIX. Monthly dials become a per-step hazard, a survival walk
 * turns that hazard into a phase's expected duration in steps, and the durations, kept in a memo,
 * give exit rates and shares of time. Extreme dials exercise the guards, while a second, unguarded
 * copy of the law shows that they change nothing for the shipped presets. The spike formulas are
 * held against closed forms and a numerical integral.
 */
#include "economy/cycle.h"

#include "numeric.h"
#include "portable_math.h"
#include "presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using qv::economy::CycleHazardParams;
using qv::economy::CyclePhase;
using qv::economy::EconomyState;
using qv::economy::PhaseDurations;
using qv::economy::PHASE_COUNT;

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A neutral starting key: a hazard dial of 1.0 spreads a month's hazard evenly over its steps, and
// the equity, opening and calibration settings are off, so a test switches on just what it
// studies.
CycleHazardParams plain_cycle(double days_per_month) {
    return CycleHazardParams{.hazard_per_month = 1.0,
                             .days_per_month = days_per_month,
                             .equity_hazard = 0.0,
                             .equity_hazard_knee = 0.0,
                             .opening_hazard = 0.0,
                             .calibrated = false};
}

// Relies on the enumerators running from 0 in the order of the phase tables: expansion, peak,
// contraction, trough, recovery.
CyclePhase phase_at(std::size_t p) { return static_cast<CyclePhase>(p); }

// The duration law exactly as first written: no clamp after the per-step conversion, no step
// cap, no finiteness test. It ends only for dials that make every hazard a probability.
double unguarded_duration(const CycleHazardParams& c, std::size_t p) {
    const double d = c.days_per_month;
    const double scale = c.calibrated ? qv::economy::PHASE_CALIBRATED_WEIBULL_SCALE_MONTHS[p]
                                      : qv::economy::PHASE_WEIBULL_SCALE_MONTHS[p];
    const double shape = qv::economy::PHASE_WEIBULL_SHAPE[p];
    double survival = 1.0;
    double sum = 1.0;
    // Starts at 1 because the sum already holds age 0, where survival is certain.
    for (std::uint64_t k = 1;; ++k) {
        const double t = static_cast<double>(k) / d;
        double h = 0.0;
        if (!(t < qv::economy::PHASE_MIN_DURATION_MONTHS[p])) {
            // Weibull hazard by age in months, limited to 0.8 before the opening hazard is added.
            // That extra goes to phases 0 and 1, expansion and peak, and the final clamp then
            // covers the total.
            h = qv::num_min((shape / scale) * qv::math::pow(t / scale, shape - 1.0), 0.8);
            if (p <= 1 && c.opening_hazard != 0.0) h += c.opening_hazard;
            h = qv::num_clamp(h, 0.0, c.calibrated ? 1.0 : 0.3);
        }
        // Turns the monthly hazard into one per step. With 21 days and a dial of 1.0 the factor is
        // (21 - 20) / 21, so 0.3 becomes about 0.0143. A dial of 0 skips the line, which spares
        // the hazard a rounding from multiplying and dividing by d.
        if (c.hazard_per_month != 0.0) h = h * (d - (d - 1.0) * c.hazard_per_month) / d;
        survival *= 1.0 - h;
        const double next = sum + survival;
        // Survival has become too small to change the sum, and later ages can't change it either,
        // because survival never grows while the hazards are probabilities.
        if (next == sum) return sum;
        sum = next;
    }
}

TEST(CycleCalendar, DaysPerMonthRoundsTheTwelfthToNearest) {
    struct Case {
        const char* name;
        double days_per_year;
        double days_per_month;
    };
    // Halves go up and not to the even neighbour: 366 / 12 = 30.5 gives 31 and 30 / 12 = 2.5 gives
    // 3. Results below 1, and NaN, become 1, so the count can serve as a divisor, while huge
    // values have no fraction left to round.
    const Case cases[] = {
        {"365 is 30", 365.0, 30.0},
        {"360", 360.0, 30.0},
        {"252", 252.0, 21.0},
        {"366 rounds half up", 366.0, 31.0},
        {"138 rounds half up", 138.0, 12.0},
        {"30 rounds half up", 30.0, 3.0},
        {"24", 24.0, 2.0},
        {"just under a half", 365.9, 30.0},
        {"a twelfth below one", 6.0, 1.0},
        {"zero", 0.0, 1.0},
        {"negative", -240.0, 1.0},
        {"NaN", NAN_VALUE, 1.0},
        {"huge", 1e300, 1e300 / 12.0},
        {"infinite", INF, INF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::economy::calendar_days_per_month(c.days_per_year), c.days_per_month);
    }
}

TEST(CycleHazard, BuiltFromTheModelDials) {
    qv::ModelParams params = qv::ModelParams::from_values(qv::shipped_presets().back());
    params.cycle_hazard_per_month = 0.75;
    params.macro_calendar_days_per_year = 252.0;
    params.cycle_equity_hazard = 3.0;
    params.cycle_equity_hazard_knee = 0.1;
    params.cycle_equity_hazard_opening = 0.2;
    params.cycle_us_calibration = 1.0;

    const CycleHazardParams opening = qv::economy::cycle_hazard_params(params, true);
    EXPECT_EQ(opening.hazard_per_month, 0.75);
    EXPECT_EQ(opening.days_per_month, 21.0);
    EXPECT_EQ(opening.equity_hazard, 3.0);
    EXPECT_EQ(opening.equity_hazard_knee, 0.1);
    EXPECT_EQ(opening.opening_hazard, 0.2);
    EXPECT_TRUE(opening.calibrated);

    params.cycle_us_calibration = 0.0;
    // The opening dial is still 0.2 here; outside the opening the key must carry 0 regardless.
    const CycleHazardParams live = qv::economy::cycle_hazard_params(params, false);
    EXPECT_EQ(live.opening_hazard, 0.0);
    EXPECT_FALSE(live.calibrated);
}

TEST(StationaryDurations, EqualKeysReuseTheMemo) {
    const CycleHazardParams key = plain_cycle(21.0);
    const PhaseDurations first = qv::economy::stationary_phase_shares_for(key);
    // The count is read after the first request, since an earlier test may already have stored
    // this key; what matters is that the second request adds nothing.
    const std::uint64_t computed = qv::economy::stationary_phase_computation_count();
    const PhaseDurations again = qv::economy::stationary_phase_shares_for(key);
    EXPECT_EQ(qv::economy::stationary_phase_computation_count(), computed);
    EXPECT_EQ(again.steps, first.steps);
    EXPECT_EQ(again.sum, first.sum);

    // A NaN key field is still bit-equal to itself.
    CycleHazardParams nan_key = key;
    // NaN compares unequal to itself, so a memo matched with == would miss on every request with
    // this key. The count must stand still on the second one.
    nan_key.equity_hazard = NAN_VALUE;
    (void)qv::economy::stationary_phase_shares_for(nan_key);
    const std::uint64_t after_nan = qv::economy::stationary_phase_computation_count();
    (void)qv::economy::stationary_phase_shares_for(nan_key);
    EXPECT_EQ(qv::economy::stationary_phase_computation_count(), after_nan);
}

TEST(StationaryDurations, AnyChangedKeyFieldRecomputes) {
    struct Case {
        const char* name;
        void (*change)(CycleHazardParams&);
    };
    // The last row changes just the sign bit: -0.0 equals 0.0 by value but has other bits, so it
    // counts as a different key.
    const Case cases[] = {
        {"hazard_per_month", [](CycleHazardParams& c) { c.hazard_per_month = 0.5; }},
        {"days_per_month", [](CycleHazardParams& c) { c.days_per_month = 30.0; }},
        {"equity_hazard", [](CycleHazardParams& c) { c.equity_hazard = 2.0; }},
        {"equity_hazard_knee", [](CycleHazardParams& c) { c.equity_hazard_knee = 0.05; }},
        {"opening_hazard", [](CycleHazardParams& c) { c.opening_hazard = 0.1; }},
        {"calibrated", [](CycleHazardParams& c) { c.calibrated = true; }},
        {"negative zero", [](CycleHazardParams& c) { c.equity_hazard = -0.0; }},
    };
    const CycleHazardParams base = plain_cycle(21.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asking for the base again makes it the latest key, so the count read next isolates the
        // cost of the changed one.
        const PhaseDurations base_durations = qv::economy::stationary_phase_shares_for(base);
        const std::uint64_t before = qv::economy::stationary_phase_computation_count();
        CycleHazardParams changed = base;
        c.change(changed);
        const PhaseDurations durations = qv::economy::stationary_phase_shares_for(changed);
        EXPECT_EQ(qv::economy::stationary_phase_computation_count(), before + 1);
        // The equity-hazard fields are memo key only; they leave the durations alone.
        if (changed.hazard_per_month == base.hazard_per_month &&
            changed.days_per_month == base.days_per_month &&
            changed.opening_hazard == base.opening_hazard &&
            changed.calibrated == base.calibrated) {
            // The -0.0 row comes here too, because == sees both zeros as equal: it recomputes, yet
            // must give the same steps.
            EXPECT_EQ(durations.steps, base_durations.steps);
        }
    }
}

TEST(StationaryDurations, NeverBelowTheMinimumDurations) {
    for (const double days_per_month : {1.0, 21.0, 30.0}) {
        for (const double hazard_per_month : {0.0, 0.5, 1.0}) {
            for (const double opening_hazard : {0.0, 0.5}) {
                for (const bool calibrated : {false, true}) {
                    CycleHazardParams c = plain_cycle(days_per_month);
                    c.hazard_per_month = hazard_per_month;
                    c.opening_hazard = opening_hazard;
                    c.calibrated = calibrated;
                    SCOPED_TRACE(std::to_string(days_per_month) + " days, per month " +
                                 std::to_string(hazard_per_month) + ", opening " +
                                 std::to_string(opening_hazard) + ", calibrated " +
                                 std::to_string(calibrated));
                    const PhaseDurations d = qv::economy::stationary_phase_shares_for(c);
                    double sum = 0.0;
                    for (std::size_t p = 0; p < PHASE_COUNT; ++p) {
                        // The hazard is 0 before the minimum age, so each step up to it adds a
                        // full 1 to the sum. The trough's two months at 21 days a month give at
                        // least 42 steps.
                        EXPECT_GE(d.steps[p],
                                  qv::economy::PHASE_MIN_DURATION_MONTHS[p] * days_per_month);
                        sum += d.steps[p];
                    }
                    EXPECT_EQ(d.sum, sum);
                }
            }
        }
    }
}

TEST(StationaryDurations, ShippedPresetsUnchangedByTheGuard) {
    for (std::size_t i = 0; i < qv::PRESET_NAMES.size(); ++i) {
        const qv::ModelParams params = qv::ModelParams::from_values(qv::shipped_presets()[i]);
        for (const bool in_opening : {false, true}) {
            SCOPED_TRACE(std::string(qv::PRESET_NAMES[i]) + (in_opening ? " opening" : ""));
            const CycleHazardParams c = qv::economy::cycle_hazard_params(params, in_opening);
            const PhaseDurations d = qv::economy::stationary_phase_shares_for(c);
            for (std::size_t p = 0; p < PHASE_COUNT; ++p) {
                // Compared bit for bit: for these dials the clamp, the step cap and the finiteness
                // test must have no effect, not just a small one. The reference loop has no cap,
                // so a preset whose hazards vanish would practically hang here.
                EXPECT_EQ(d.steps[p], unguarded_duration(c, p)) << "phase " << p;
                EXPECT_LT(d.steps[p], 50'000.0);
            }
        }
    }
}

TEST(StationaryDurations, RunawayDialsEndWithinTheCap) {
    // Zero and NaN hazards both leave survival at 1: each phase lasts the whole cap.
    const double capped = static_cast<double>(qv::economy::SURVIVAL_WALK_STEP_CAP) + 1.0;
    struct Case {
        const char* name;
        double hazard_per_month;
        bool calibrated;
        bool reaches_cap;
    };
    // At 21 days a dial of 1.05 gives 21 - 20 × 1.05 = 0, so no hazard remains and survival stays
    // at 1. A dial of -2.0 gives the factor 61/21, about 2.9, which raises the hazards, so those
    // walks end before the cap.
    const Case cases[] = {
        {"per-step factor exactly zero", 1.05, true, true},
        {"negative dial", -2.0, true, false},
        {"negative dial, uncalibrated", -2.0, false, false},
        {"NaN dial", NAN_VALUE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CycleHazardParams key = plain_cycle(qv::economy::calendar_days_per_month(252.0));
        key.hazard_per_month = c.hazard_per_month;
        key.calibrated = c.calibrated;
        const PhaseDurations d = qv::economy::stationary_phase_shares_for(key);
        for (std::size_t p = 0; p < PHASE_COUNT; ++p) {
            SCOPED_TRACE(p);
            ASSERT_TRUE(std::isfinite(d.steps[p]));
            EXPECT_GE(d.steps[p], qv::economy::PHASE_MIN_DURATION_MONTHS[p] * 21.0);
            if (c.reaches_cap) {
                EXPECT_EQ(d.steps[p], capped);
            } else {
                EXPECT_LT(d.steps[p], capped);
            }
        }
    }
}

TEST(SurvivalWalk, StopsAtTheCapWithTheSumReached) {
    CycleHazardParams key = plain_cycle(21.0);
    key.hazard_per_month = 1.05;
    qv::economy::SurvivalWalk walk;
    std::uint64_t advances = 0;
    while (qv::economy::advance_survival_walk(walk, key, CyclePhase::trough)) ++advances;
    EXPECT_TRUE(walk.ended);
    EXPECT_EQ(walk.step, qv::economy::SURVIVAL_WALK_STEP_CAP);
    // The call that reaches the cap still takes its step but returns false, so the loop counts one
    // advance fewer than the steps.
    EXPECT_EQ(advances + 1, qv::economy::SURVIVAL_WALK_STEP_CAP);
    EXPECT_EQ(walk.survival, 1.0);
    EXPECT_EQ(walk.sum, static_cast<double>(qv::economy::SURVIVAL_WALK_STEP_CAP) + 1.0);

    const qv::economy::SurvivalWalk ended = walk;
    EXPECT_FALSE(qv::economy::advance_survival_walk(walk, key, CyclePhase::trough));
    EXPECT_EQ(walk.step, ended.step);
    EXPECT_EQ(walk.sum, ended.sum);
}

TEST(SurvivalWalk, SumsSurvivalUpToEachAge) {
    // One step a month, hazard used as given: the trough's survival is 1 for its two minimum
    // months, then falls by the Weibull hazard at each age, 0.3 at most.
    CycleHazardParams key = plain_cycle(1.0);
    key.hazard_per_month = 0.0;
    // Weibull hazard with shape 1.5 and scale 4 at age 2, about 0.265. Over the three steps
    // survival goes 1, 0.735, 0.514 and the sum 2, 2.735, 3.249.
    const double h2 = 1.5 / 4.0 * std::pow(2.0 / 4.0, 0.5);
    const double h3 = 0.3;  // 1.5 / 4 × (3 / 4)^0.5 is above the cap
    qv::economy::SurvivalWalk walk;
    ASSERT_TRUE(qv::economy::advance_survival_walk(walk, key, CyclePhase::trough));
    EXPECT_EQ(walk.step, 1u);
    EXPECT_EQ(walk.sum, 2.0);
    ASSERT_TRUE(qv::economy::advance_survival_walk(walk, key, CyclePhase::trough));
    // A tolerance is needed because the expected hazard comes from std::pow, which needn't round
    // the way the tested code does.
    EXPECT_NEAR(walk.survival, 1.0 - h2, 1e-15);
    EXPECT_NEAR(walk.sum, 3.0 - h2, 1e-15);
    ASSERT_TRUE(qv::economy::advance_survival_walk(walk, key, CyclePhase::trough));
    EXPECT_NEAR(walk.survival, (1.0 - h2) * (1.0 - h3), 1e-15);
    EXPECT_NEAR(walk.sum, 3.0 - h2 + (1.0 - h2) * (1.0 - h3), 1e-15);
}

TEST(PhaseStepHazard, StaysInItsBounds) {
    struct Case {
        const char* name;
        double hazard_per_month;
        double opening_hazard;
        bool calibrated;
        double upper;
    };
    // A dial of 1.0 divides the monthly limit by 21, hence 0.3 / 21. The dials of -2.0 and minus
    // infinity push the factor above 1, so the result has to be cut back to 1.0. Before the
    // minimum age the infinite factor meets a hazard of 0, a product that is NaN in plain
    // arithmetic, yet 0 is required. The NaN dial's bound of 0 demands no hazard at all.
    const Case cases[] = {
        {"uncalibrated, monthly", 0.0, 1.0, false, 0.3},
        {"uncalibrated, spread over 21 steps", 1.0, 1.0, false, 0.3 / 21.0},
        {"calibrated, monthly", 0.0, 1.0, true, 1.0},
        {"negative dial", -2.0, 1.0, true, 1.0},
        {"huge dial", 1e300, 0.0, true, 1.0},
        {"infinite dial", -INF, 0.0, true, 1.0},
        {"NaN dial", NAN_VALUE, 0.0, true, 0.0},
        {"NaN opening hazard", 1.0, NAN_VALUE, false, 0.3 / 21.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CycleHazardParams key = plain_cycle(21.0);
        key.hazard_per_month = c.hazard_per_month;
        key.opening_hazard = c.opening_hazard;
        key.calibrated = c.calibrated;
        for (std::size_t p = 0; p < PHASE_COUNT; ++p) {
            for (std::uint64_t step = 0; step < 5000; step += 7) {
                const double h = qv::economy::phase_step_hazard(key, phase_at(p), step);
                // A NaN fails this as well, since no ordering comparison with it holds.
                ASSERT_GE(h, 0.0) << "phase " << p << " step " << step;
                // The tiny slack allows for rounding in the division by 21; the lower bound needs
                // none.
                ASSERT_LE(h, c.upper * (1.0 + 1e-15)) << "phase " << p << " step " << step;
                if (static_cast<double>(step) <
                    qv::economy::PHASE_MIN_DURATION_MONTHS[p] * 21.0) {
                    ASSERT_EQ(h, 0.0) << "phase " << p << " step " << step;
                }
            }
        }
    }
}

TEST(PhaseExit, RateAndShareFollowTheDurations) {
    // The steps follow the phase order, with the trough given 0 to reach the special case: its
    // rate is 0 and not a division by zero. An expansion of 40 steps is left at 1/40 a step, and
    // contraction holds 20 of 100, a share of 0.2.
    const PhaseDurations d{.steps = {40.0, 10.0, 20.0, 0.0, 30.0}, .sum = 100.0};
    EXPECT_EQ(qv::economy::phase_exit_rate(d, CyclePhase::expansion), 1.0 / 40.0);
    EXPECT_EQ(qv::economy::phase_exit_rate(d, CyclePhase::trough), 0.0);
    EXPECT_EQ(qv::economy::stationary_share(d, CyclePhase::contraction), 0.2);
}

// One step of the cycle moves each phase's exiting share into the next phase, recovery's into
// expansion; exit rates of 0 keep the belief and rates of 1 turn it one phase on.
TEST(NowcastPrediction, MovesEachPhasesExitsIntoTheNext) {
    using qv::economy::PhaseTable;
    struct Case {
        const char* name;
        PhaseTable weights;
        PhaseTable exit_rates;
        PhaseTable predicted;
    };
    // The weights, and the rates that meet a nonzero weight, are sums of a few powers of two, so
    // the products are exact and whole tables can be compared. Being sure of recovery with an exit
    // rate of 0.25 leaves 0.75 there and puts 0.25 into expansion.
    const Case cases[] = {
        {"sure of recovery", {0.0, 0.0, 0.0, 0.0, 1.0}, {0.1, 0.2, 0.3, 0.4, 0.25},
         {0.25, 0.0, 0.0, 0.0, 0.75}},
        {"sure of a peak", {0.0, 1.0, 0.0, 0.0, 0.0}, {0.1, 0.5, 0.3, 0.4, 0.25},
         {0.0, 0.5, 0.5, 0.0, 0.0}},
        {"no exits", {0.5, 0.25, 0.125, 0.0625, 0.0625}, {}, {0.5, 0.25, 0.125, 0.0625, 0.0625}},
        {"certain exits", {0.5, 0.25, 0.125, 0.0625, 0.0625}, {1.0, 1.0, 1.0, 1.0, 1.0},
         {0.0625, 0.5, 0.25, 0.125, 0.0625}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::economy::predicted_nowcast(c.weights, c.exit_rates), c.predicted);
    }
}

TEST(TransitionAdjustment, EachRuleMovesTheProbability) {
    struct Case {
        const char* name;
        CyclePhase phase;
        void (*edit)(EconomyState&);
        double equity_hazard;
        double opening_hazard;
        double p;
        double expected;
    };
    const auto calm = [](EconomyState&) {};
    // A limit has to be exceeded: inflation at 4.0 adds nothing while 4.5 adds 0.1, and a curve
    // steep by just 1.5 adds nothing either. Some amounts scale and then stop: an inversion of 3
    // asks for 0.08 × 3 = 0.24 and gets 0.15, and a P/E of 60 asks for 0.005 × 32 = 0.16 and gets
    // 0.1. Reductions stop at a probability of 0.
    const Case cases[] = {
        {"calm expansion", CyclePhase::expansion, calm, 0.0, 0.0, 0.05, 0.05},
        {"equity gap beyond the knee", CyclePhase::expansion,
         [](EconomyState& e) { e.spread_equity_gap = 0.25; }, 2.0, 0.0, 0.05,
         0.05 + 2.0 * (0.25 - 0.1)},
        {"equity gap inside the knee", CyclePhase::peak,
         [](EconomyState& e) { e.spread_equity_gap = 0.05; }, 2.0, 0.0, 0.05, 0.05},
        {"equity gap outside the upswing", CyclePhase::contraction,
         [](EconomyState& e) { e.spread_equity_gap = 0.25; }, 2.0, 0.0, 0.05, 0.05},
        {"opening hazard at a peak", CyclePhase::peak, calm, 0.0, 0.2, 0.05, 0.05 + 0.2},
        {"opening hazard outside the upswing", CyclePhase::recovery, calm, 0.0, 0.2, 0.05, 0.05},
        {"inflation above 4", CyclePhase::expansion,
         [](EconomyState& e) { e.inflation_rate = 4.5; }, 0.0, 0.0, 0.05, 0.05 + 0.1},
        {"inflation at 4", CyclePhase::expansion, [](EconomyState& e) { e.inflation_rate = 4.0; },
         0.0, 0.0, 0.05, 0.05},
        {"policy rate above 5", CyclePhase::expansion,
         [](EconomyState& e) { e.federal_funds_rate = 5.5; }, 0.0, 0.0, 0.05, 0.05 + 0.1},
        {"curve inverted by 1", CyclePhase::expansion,
         [](EconomyState& e) { e.treasury_yield_2y = 4.5; }, 0.0, 0.0, 0.05,
         0.05 + 0.08 * (4.5 - 3.5)},
        {"curve inverted by 3 is capped", CyclePhase::expansion,
         [](EconomyState& e) { e.treasury_yield_2y = 6.5; }, 0.0, 0.0, 0.05, 0.05 + 0.15},
        {"rich market", CyclePhase::expansion, [](EconomyState& e) { e.market_pe = 40.0; }, 0.0,
         0.0, 0.05, 0.05 + 0.005 * (40.0 - 28.0)},
        {"very rich market is capped", CyclePhase::expansion,
         [](EconomyState& e) { e.market_pe = 60.0; }, 0.0, 0.0, 0.05, 0.05 + 0.1},
        {"no market P/E reads 18", CyclePhase::expansion,
         [](EconomyState& e) { e.market_pe.reset(); }, 0.0, 0.0, 0.05, 0.05},
        {"high unemployment damps", CyclePhase::expansion,
         [](EconomyState& e) { e.unemployment_rate = 9.0; }, 0.0, 0.0, 0.5, 0.5 - 0.2},
        {"weak growth damps to zero", CyclePhase::expansion,
         [](EconomyState& e) { e.gdp_growth = 0.5; }, 0.0, 0.0, 0.05, 0.0},
        {"peak ignores the expansion rules", CyclePhase::peak,
         [](EconomyState& e) {
             // In an expansion the first two would each add 0.1 and the weak growth would
             // subtract; at a peak none of them counts.
             e.inflation_rate = 6.0;
             e.federal_funds_rate = 6.0;
             e.gdp_growth = 0.0;
         },
         0.0, 0.0, 0.05, 0.05},
        {"calm contraction", CyclePhase::contraction, calm, 0.0, 0.0, 0.05, 0.05},
        {"contraction, every rule", CyclePhase::contraction,
         [](EconomyState& e) {
             e.federal_funds_rate = 0.5;
             e.gdp_growth = -3.0;
             e.unemployment_rate = 11.0;
             e.treasury_yield_2y = 1.0;
         },
         0.0, 0.0, 0.05, 0.05 + 0.1 + 0.05 + 0.05 + 0.05},
        {"contraction, curve steep by exactly 1.5", CyclePhase::contraction,
         [](EconomyState& e) { e.treasury_yield_2y = 2.0; }, 0.0, 0.0, 0.05, 0.05},
        {"trough with the starting policy rate", CyclePhase::trough, calm, 0.0, 0.0, 0.05,
         0.05 + 0.1},
        {"trough, high unemployment", CyclePhase::trough,
         [](EconomyState& e) {
             // At 3.0 the policy rate no longer earns the 0.1 that a trough gets at the starting
             // rate, so the unemployment rule's 0.05 shows by itself.
             e.federal_funds_rate = 3.0;
             e.unemployment_rate = 9.0;
         },
         0.0, 0.0, 0.05, 0.05 + 0.05},
        {"recovery, high unemployment", CyclePhase::recovery,
         [](EconomyState& e) { e.unemployment_rate = 11.0; }, 0.0, 0.0, 0.25, 0.25 - 0.1},
        {"recovery damps to zero", CyclePhase::recovery,
         [](EconomyState& e) { e.unemployment_rate = 11.0; }, 0.0, 0.0, 0.05, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EconomyState e = qv::economy::create_initial_economy_state({.phase = c.phase});
        c.edit(e);
        CycleHazardParams key = plain_cycle(21.0);
        key.equity_hazard = c.equity_hazard;
        // The knee is the same for every row; a gap of 0.25 exceeds it by 0.15, so an equity
        // hazard of 2.0 adds 0.3.
        key.equity_hazard_knee = 0.1;
        key.opening_hazard = c.opening_hazard;
        EXPECT_EQ(qv::economy::adjust_transition_probability(e, key, c.p), c.expected);
    }
}

// The fields are all doubles and the laws below fill them by position, so a swapped pair would
// still compile.
struct SpikeLaw {
    double gain_down;
    double gain_up;
    double exponent_down;
    double exponent_up;
    double level_exponent_down;
    double level_exponent_up;
};

double spike(const SpikeLaw& law, double r, double level) {
    return qv::economy::return_spike_at_level(r, law.gain_down, law.gain_up, law.exponent_down,
                                              law.exponent_up, law.level_exponent_down,
                                              law.level_exponent_up, level);
}

double expected_spike(const SpikeLaw& law, double sigma, double level) {
    return qv::economy::expected_return_spike_at_level(
        sigma, law.gain_down, law.gain_up, law.exponent_down, law.exponent_up,
        law.level_exponent_down, law.level_exponent_up, level);
}

TEST(ReturnSpike, FallsRaiseTheVixAndRisesLowerIt) {
    // The first law is linear: a 2 percent fall gives 150 × 0.02 = 3.0 and an equal rise gives -60
    // × 0.02 = -1.2. The second bends both sides and damps them by the level.
    const SpikeLaw laws[] = {{150.0, 60.0, 1.0, 1.0, 0.0, 0.0},
                             {150.0, 60.0, 1.4, 0.8, 0.5, 0.3}};
    for (const SpikeLaw& law : laws) {
        SCOPED_TRACE(law.exponent_down);
        EXPECT_GT(spike(law, -0.02, 20.0), 0.0);
        EXPECT_LT(spike(law, 0.02, 20.0), 0.0);
        const double flat = spike(law, 0.0, 20.0);
        EXPECT_EQ(flat, 0.0);
        // A -0.0 would pass the equality above, and a plain -gain_up × 0.0 yields just that, so
        // the sign is checked apart.
        EXPECT_FALSE(std::signbit(flat));
        EXPECT_TRUE(std::isnan(spike(law, NAN_VALUE, 20.0)));
        // A higher VIX damps the move when the level exponents are on.
        if (law.level_exponent_down != 0.0) {
            EXPECT_LT(spike(law, -0.02, 40.0), spike(law, -0.02, 20.0));
            EXPECT_GT(spike(law, 0.02, 40.0), spike(law, 0.02, 20.0));
        }
    }
}

TEST(ReturnSpike, DownSpikeAtTheFloorAndClampIsTheSupremum) {
    // gain 2, clamp 0.1, exponent 2, level exponent 1: 2 × 0.01 × 10^-1.
    const SpikeLaw law{2.0, 1.0, 2.0, 1.0, 1.0, 0.0};
    EXPECT_NEAR(spike(law, -0.1, 10.0), 0.002, 1e-17);
    // Moving off either edge must shrink the spike: a level of 10.5 gives about 0.0019 and a fall
    // of 0.09 gives 0.00162, both under 0.002.
    EXPECT_LT(spike(law, -0.1, 10.5), spike(law, -0.1, 10.0));
    EXPECT_LT(spike(law, -0.09, 10.0), spike(law, -0.1, 10.0));
}

TEST(ReturnSpike, ShortFormEqualsTheGeneralForm) {
    for (const double exponent_down : {1.0, 0.6, 1.5}) {
        // With an up exponent of 1 and level exponents of 0 the law no longer depends on the
        // level, so the 23.0 passed below has to drop out.
        const SpikeLaw law{137.5, 58.25, exponent_down, 1.0, 0.0, 0.0};
        for (double r = -0.2; r <= 0.2; r += 0.000731) {
            SCOPED_TRACE(std::to_string(exponent_down) + " " + std::to_string(r));
            double short_form = -law.gain_up * r;
            if (r < 0.0) {
                // The linear case avoids pow, and the other uses qv::math::pow and not std::pow,
                // since the results are compared bit for bit.
                short_form = exponent_down == 1.0
                                 ? law.gain_down * -r
                                 : law.gain_down * qv::math::pow(-r, exponent_down);
            }
            ASSERT_EQ(spike(law, r, 23.0), short_form);
        }
    }
}

// M(a) = E|r|^a under N(0, sigma²), written out from its definition.
double absolute_moment(double sigma, double a) {
    // For a = 1 this is sigma × sqrt(2 / π), about 0.798 sigma, and for a = 2 it is sigma².
    return qv::math::pow(sigma, a) * qv::math::pow(2.0, a / 2.0) *
           qv::math::tgamma((a + 1.0) / 2.0) / qv::math::sqrt(M_PI);
}

TEST(ExpectedSpike, ShortFormEqualsTheGeneralForm) {
    for (const double exponent_down : {1.0, 0.6, 1.5}) {
        SCOPED_TRACE(exponent_down);
        const SpikeLaw law{137.5, 58.25, exponent_down, 1.0, 0.0, 0.0};
        const double sigma = 0.013;
        // Falls and rises each hold half of the normal distribution, hence the division by 2. With
        // a down exponent of 1 this is 79.25 × 0.01037 / 2, about 0.411.
        const double general = (law.gain_down * absolute_moment(sigma, exponent_down) -
                                law.gain_up * absolute_moment(sigma, 1.0)) /
                               2.0;
        const double value = expected_spike(law, sigma, 23.0);
        EXPECT_NEAR(value, general, 4e-16 * std::fabs(general));
    }
}

TEST(ExpectedSpike, EqualsTheIntegralOverNormalReturns) {
    struct Case {
        const char* name;
        SpikeLaw law;
        double sigma;
        double level;
    };
    const Case cases[] = {
        {"short, linear", {150.0, 60.0, 1.0, 1.0, 0.0, 0.0}, 0.012, 18.0},
        {"short, convex down", {150.0, 60.0, 1.5, 1.0, 0.0, 0.0}, 0.02, 18.0},
        {"short, concave down", {150.0, 60.0, 0.6, 1.0, 0.0, 0.0}, 0.01, 18.0},
        {"general", {150.0, 60.0, 1.3, 0.8, 0.5, 0.25}, 0.015, 25.0},
        {"general, quadratic up", {90.0, 200.0, 1.0, 2.0, 1.0, 0.0}, 0.03, 12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Simpson's rule in standard units on [0, 12] for each side; the tails beyond are
        // below 1e-30 of the mass.
        const int n = 400000;
        const double h = 12.0 / n;
        double integral = 0.0;
        for (int i = 0; i <= n; ++i) {
            const double s = i * h;
            const double weight = (i == 0 || i == n) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
            const double density = std::exp(-s * s / 2.0) / std::sqrt(2.0 * M_PI);
            // Folding the falls onto the rises lets one pass over [0, 12] cover both sides, since
            // the density is the same at -s and s.
            const double both_sides =
                spike(c.law, -c.sigma * s, c.level) + spike(c.law, c.sigma * s, c.level);
            integral += weight * both_sides * density;
        }
        integral *= h / 3.0;
        const double expected = expected_spike(c.law, c.sigma, c.level);
        EXPECT_NEAR(expected, integral, 2e-6 * std::fabs(expected));
    }
}

}  // namespace
