/*
 * Checks the daily update of the market factor's variance against values worked out by hand. The
 * tests start from parameters with the optional mechanisms off, switch on the one under test and
 * compare the resulting state or targets. The close ties the pieces together: it smooths the VIX,
 * forms the targets, moves the fast and slow parts, blends them, applies the leverage multiplier
 * and clears the session's move. It changes the state in place, so a test that needs the starting
 * values builds a new state. The forcing, loading, slow-part and memory steps are also tested
 * alone, which helps to locate a failure in the close.
 */
#include "market/factor_vol.h"

#include "params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using qv::ModelParams;
using qv::market::MarketVarianceState;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double SIGMA2 = 1e-4;  // σm²

// σm = 0.01, variance limited to [0.1, 10] × σm², VIX coupling 0.5 at exponent 2, and every
// optional mechanism off.
ModelParams vol_params() {
    // A field that is not overwritten here keeps the value from the default preset, so a test that
    // depends on another field has to set it itself, as the sector tests do.
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.market_factor_sigma = 0.01;
    params.market_vol_ceiling_multiple = 10.0;
    params.market_vol_floor_multiple = 0.1;
    params.market_vol_vix_coupling = 0.5;
    params.market_vol_vix_exponent = 2.0;
    params.market_vol_vix_exponent_below = 0.0;
    params.market_vol_slow_vix_damp = 0.0;
    params.market_vol_slow_weight = 0.0;
    params.market_vol_alpha = 0.03;
    params.market_vol_beta = 0.9;
    params.market_vol_gamma = 0.05;
    params.market_vol_alpha_excursion = 0.0;
    params.market_vol_leverage = 0.0;
    params.market_vol_leverage_down = 0.0;
    params.market_vol_leverage_standardise = 0.0;
    params.market_vol_leverage_half_life = 10.0;
    params.market_vol_vix_smooth = 0.0;
    params.market_vol_slow_persistence = 0.99;
    params.market_vol_slow_gain = 0.02;
    params.market_vol_slow_gamma = 0.0;
    return params;
}

// The variance 2e-4 is deliberately neither the fast part 3e-4 nor the slow part 1.5e-4, so an
// expected value shows which of the three an update read. Every call builds a new object, which
// lets a test compare a changed state with the starting one.
MarketVarianceState calm_state() {
    return MarketVarianceState{
        .smoothed_vix = std::nullopt,
        .variance = 2e-4,
        .day_factor = -0.02,
        .fast = 3e-4,
        .slow = 1.5e-4,
        .previous_day_factor = 0.0,
        .leverage_memory = 0.0,
    };
}

// A state at the given variances and session move, with no smoothed VIX and no memory.
MarketVarianceState state_of(double variance, double day_factor, double fast, double slow) {
    return MarketVarianceState{
        .smoothed_vix = std::nullopt,
        .variance = variance,
        .day_factor = day_factor,
        .fast = fast,
        .slow = slow,
        .previous_day_factor = 0.0,
        .leverage_memory = 0.0,
    };
}

// The mean of (b + (a + g·[z < 0]) z²)² for a standard normal z, with a, b and g the alpha, beta
// and gamma loadings. Below 1 the fourth moment of the process is finite. For the loadings in
// vol_params it is 0.81 + 0.045 + 0.054 + 0.0027 + 0.0045 + 0.00375 = 0.91995.
double fourth_moment(double a, double b, double g) {
    return b * b + b * g + 2.0 * a * b + 3.0 * a * a + 3.0 * a * g + 1.5 * g * g;
}

// The hand values below are exact decimals; the code reaches them through roundings.
void expect_close(double actual, double expected) {
    // The tolerance is relative because the variances are near 1e-4, where a fixed 1e-12 would be
    // loose. An expected value of zero would demand an exact match.
    EXPECT_NEAR(actual, expected, 1e-12 * std::fabs(expected));
}

// The level is σm² × scale × (1 − c + c × (vix / anchor)^exponent), then limited to the floor and
// the ceiling. An exponent_below of 0 means that the main exponent also serves below the anchor.
TEST(ForcedLevel, ScalesTheBaseVarianceByTheVixCoupling) {
    struct Case {
        const char* name;
        double vix;
        double scale;
        double exponent_below;
        double slow_weight;
        double slow_damp;
        double expected;
    };
    // With its own exponent 1, a VIX of 10 gives 0.5 + 0.5 × 0.5 = 0.75, where the main exponent 2
    // would give 0.625. A VIX of 200 gives 50.5, which the ceiling cuts to 10. A NaN VIX has to
    // come through the limits as NaN instead of turning into one of them.
    const Case cases[] = {
        {"at the anchor", 20.0, 1.0, 0.0, 0.0, 0.0, SIGMA2},
        {"twice the anchor", 40.0, 1.0, 0.0, 0.0, 0.0, SIGMA2 * 2.5},
        {"scaled", 40.0, 2.0, 0.0, 0.0, 0.0, SIGMA2 * 5.0},
        {"below the anchor with its own exponent", 10.0, 1.0, 1.0, 0.0, 0.0, SIGMA2 * 0.75},
        {"below exponent unused above the anchor", 40.0, 1.0, 1.0, 0.0, 0.0, SIGMA2 * 2.5},
        {"limited by the ceiling", 200.0, 1.0, 0.0, 0.0, 0.0, SIGMA2 * 10.0},
        {"limited by the floor", 20.0, 0.01, 0.0, 0.0, 0.0, SIGMA2 * 0.1},
        // Slow coupling 0.25: 0.75 + 0.25 × 4 = 1.75; blend (2.5 + 1.75) / 2.
        {"blended with the damped slow target", 40.0, 1.0, 0.0, 0.5, 0.5, SIGMA2 * 2.125},
        {"NaN vix", NaN, 1.0, 0.0, 0.0, 0.0, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_vix_exponent_below = c.exponent_below;
        params.market_vol_slow_weight = c.slow_weight;
        params.market_vol_slow_vix_damp = c.slow_damp;
        const MarketVarianceState state = calm_state();
        const double level = state.forced_level(params, 20.0, c.vix, c.scale);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(level));
        } else {
            EXPECT_DOUBLE_EQ(level, c.expected);
        }
    }
}

// The other forcing cases use exponents 1 and 2. A fractional one needs a real power: 0.5 + 0.5 ×
// 2^1.5 is about 1.914.
TEST(ForcedLevel, GeneralExponentIsAPower) {
    ModelParams params = vol_params();
    params.market_vol_vix_exponent = 1.5;
    const double level = calm_state().forced_level(params, 20.0, 40.0, 1.0);
    EXPECT_DOUBLE_EQ(level, SIGMA2 * (0.5 + 0.5 * std::pow(2.0, 1.5)));
}

// Pins the order of the steps: limit both targets, blend them, then limit the result. In the
// second case blending first would give 0.75 × 13 + 0.25 × 3.4 = 10.6, cut to 10 instead of 8.35.
// In the third it would give 0.101 instead of 0.115. In the last the blend is −3.5, so without the
// final limit the variance would be negative.
TEST(ForcedLevel, BlendsTheLimitedFastAndSlowTargetsByTheSlowWeight) {
    struct Case {
        const char* name;
        double vix;
        double scale;
        double slow_weight;
        double slow_damp;
        double expected;  // in σm²
    };
    const Case cases[] = {
        // T = 2.5; slow coupling 0.25, Ts = 0.75 + 0.25 × 4 = 1.75: 0.8 × 2.5 + 0.2 × 1.75.
        {"weighted toward the fast target", 40.0, 1.0, 0.2, 0.5, 2.35},
        // T = 0.5 + 0.5 × 25 = 13 stops at the ceiling 10; slow coupling 0.1,
        // Ts = 0.9 + 0.1 × 25 = 3.4: 0.75 × 10 + 0.25 × 3.4.
        {"fast target limited before the blend", 100.0, 1.0, 0.25, 0.8, 8.35},
        // Base 0.05: T = 0.05 × 2.5 = 0.125, Ts = 0.05 × 1.3 = 0.065 rises to the floor 0.1:
        // 0.6 × 0.125 + 0.4 × 0.1.
        {"slow target limited before the blend", 40.0, 0.05, 0.4, 0.8, 0.115},
        // Ts = 1 undamped by the VIX: −0.5 × 10 + 1.5 × 1 is below the floor.
        {"a weight above one is limited after the blend", 100.0, 1.0, 1.5, 1.0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_slow_weight = c.slow_weight;
        params.market_vol_slow_vix_damp = c.slow_damp;
        expect_close(calm_state().forced_level(params, 20.0, c.vix, c.scale),
                     SIGMA2 * c.expected);
    }
}

// These cases must return the configured loadings untouched, hence the exact comparison. At the
// stationarity edge alpha + beta + gamma / 2 is 0.1 + 0.9 + 0.05 = 1.05, which leaves no room for
// a shift. A zero variance or target has no usable logarithm of their ratio.
TEST(AlphaBetaAt, KeepsTheLoadingsWhenTheExcursionCannotApply) {
    struct Case {
        const char* name;
        double alpha;
        double beta;
        double gamma;
        double excursion;
        double v;
        double target;
    };
    const Case cases[] = {
        {"excursion off", 0.03, 0.9, 0.05, 0.0, 4e-4, 1e-4},
        {"at the stationarity edge", 0.1, 0.9, 0.1, 0.5, 4e-4, 1e-4},
        {"zero variance", 0.03, 0.9, 0.05, 0.5, 0.0, 1e-4},
        {"zero target", 0.03, 0.9, 0.05, 0.5, 4e-4, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_alpha = c.alpha;
        params.market_vol_beta = c.beta;
        params.market_vol_gamma = c.gamma;
        params.market_vol_alpha_excursion = c.excursion;
        const auto loadings = qv::market::alpha_beta_at(params, c.v, c.target);
        EXPECT_EQ(loadings.alpha, c.alpha);
        EXPECT_EQ(loadings.beta, c.beta);
    }
}

// The variance is e times its target, so the log ratio is 1 and the shift is 0.01 × 1. What alpha
// gains beta loses, which keeps their sum at 0.93. The shift is well inside the bound, which for
// these loadings is about 0.151.
TEST(AlphaBetaAt, ShiftsByTheLogExcursionInsideTheBound) {
    ModelParams params = vol_params();
    params.market_vol_alpha_excursion = 0.01;
    const auto loadings = qv::market::alpha_beta_at(params, 1e-4 * std::exp(1.0), 1e-4);
    EXPECT_DOUBLE_EQ(loadings.alpha, 0.04);
    EXPECT_DOUBLE_EQ(loadings.beta, 0.89);
}

TEST(AlphaBetaAt, TheBisectionStopsJustInsideTheFourthMomentCondition) {
    ModelParams params = vol_params();
    // Already at twice the target the raw shift is 100 × ln 2, about 69, so the returned loadings
    // reveal the bound itself.
    params.market_vol_alpha_excursion = 100.0;  // every excursion hits the bound
    const double a = params.market_vol_alpha;
    const double b = params.market_vol_beta;
    const double g = params.market_vol_gamma;
    // The search for the bound needs a starting point that meets the condition; with no shift the
    // value is 0.91995.
    ASSERT_LT(fourth_moment(a, b, g), 0.999);

    // The bound is not returned, so it is read off as the change in alpha. Together the next
    // checks bracket it: at the bound the fourth moment is still under 0.999, and a shift larger
    // by 1e-12 reaches it. A coarser bisection would fail the second check.
    const auto above = qv::market::alpha_beta_at(params, 2e-4, 1e-4);
    const double bound = above.alpha - a;
    ASSERT_GT(bound, 0.0);
    EXPECT_LT(fourth_moment(a + bound, b - bound, g), 0.999);
    EXPECT_GE(fourth_moment(a + bound + 1e-12, b - bound - 1e-12, g), 0.999);
    EXPECT_NEAR(above.beta, b - bound, 1e-15);

    // Below the target the loadings move the other way by the same bound.
    const auto below = qv::market::alpha_beta_at(params, 0.5e-4, 1e-4);
    EXPECT_NEAR(below.alpha, a - bound, 1e-15);
    EXPECT_NEAR(below.beta, b + bound, 1e-15);
}

// A NaN variance must not be taken for the zero variance that keeps the loadings; it has to show
// up in both of them.
TEST(AlphaBetaAt, NaNVariancePropagates) {
    ModelParams params = vol_params();
    params.market_vol_alpha_excursion = 0.5;
    const auto loadings = qv::market::alpha_beta_at(params, NaN, 1e-4);
    EXPECT_TRUE(std::isnan(loadings.alpha));
    EXPECT_TRUE(std::isnan(loadings.beta));
}

// The slow part starts on its target, so that the weights on the lag, the squared move and the
// target must add up to one on average. With gamma 0.01 the up move gives 0.995 of the target and
// the down move 1.005: the mean is the target and the gap is 0.01 of it.
TEST(SlowStep, KeepsTheTargetOnAverage) {
    struct Case {
        const char* name;
        double gamma;
    };
    const Case cases[] = {{"symmetric", 0.0}, {"asymmetric", 0.01}};
    const double target = 1e-4;
    const double d = std::sqrt(target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        // A non-zero slow gamma also lowers the weight on the lag by half of itself. Without that
        // the two moves would average above the target.
        params.market_vol_slow_gamma = c.gamma;
        // A move of one target sigma up and one down leave the target in place on average,
        // and the down move raises it by γs/2 × target.
        const double up = qv::market::slow_step(params, target, d, target);
        const double down = qv::market::slow_step(params, target, -d, target);
        EXPECT_DOUBLE_EQ((up + down) / 2.0, target);
        EXPECT_NEAR(down - up, c.gamma * target, 1e-18);
    }
}

// The weights come from the persistence 0.99 and the gain 0.02: a = 0.99 × 0.02 = 0.0198 and b =
// 0.99 × 0.98 = 0.9702, which leaves 0.01 for the target. The first result is about 2.1286e-4.
TEST(SlowStep, HandComputedAndClamped) {
    ModelParams params = vol_params();
    // a = 0.0198, b = 0.9702: 0.9702 × 2e-4 + 0.0198 × 9e-4 + 1e-4 × 0.01.
    EXPECT_DOUBLE_EQ(qv::market::slow_step(params, 2e-4, 0.03, 1e-4),
                     0.9702 * 2e-4 + 0.0198 * 9e-4 + 1e-6);
    // Starting from a variance of 1, the lag alone gives 0.9702, far over the ceiling of 1e-3, so
    // the step has to limit its own result.
    EXPECT_DOUBLE_EQ(qv::market::slow_step(params, 1.0, 0.0, 1e-4), SIGMA2 * 10.0);
}

TEST(SlowStep, TheDownLoadingTakesHalfItsWeightFromThePersistence) {
    // a = 0.0198, b = 0.9702, γs = 0.02: b′ = 0.9602 and the target keeps
    // 1 − 0.0198 − 0.9602 − 0.01 = 0.01. A slow part away from its target shows b′.
    struct Case {
        const char* name;
        double d;
        double expected;
    };
    // The down row differs in the weight on the squared move alone, 0.0198 + 0.02 = 0.0398. The
    // reduced lag weight applies to both signs; if it applied just to down moves, the up row would
    // need 0.9702.
    const Case cases[] = {
        {"up move", 0.03, 0.9602 * 2e-4 + 0.0198 * 9e-4 + 1e-4 * 0.01},
        {"down move", -0.03, 0.9602 * 2e-4 + 0.0398 * 9e-4 + 1e-4 * 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_slow_gamma = 0.02;
        expect_close(qv::market::slow_step(params, 2e-4, c.d, 1e-4), c.expected);
    }
}

// With leverage and the slow weight both zero, the close lags on the combined variance and not on
// the fast part, then stores the result in both. Here that gives 1.8e-4 + 0.32e-4 + 0.1125e-4 =
// 2.2325e-4; a lag on the fast part would give 3.1325e-4.
TEST(CloseDayScaled, WithoutLeverageOrSlowPartTheFastComponentIsTheVariance) {
    ModelParams params = vol_params();
    MarketVarianceState state = calm_state();
    // If the two were equal, the test could not tell which one the update lags on.
    ASSERT_NE(state.fast, state.variance);
    const auto targets = state.close_day_scaled(params, 20.0, 40.0, 1.0);
    // Lag on the variance 2e-4, a down move of 0.02, target 2.5 σm².
    const double expected = 0.9 * 2e-4 + (0.03 + 0.05) * 4e-4 + 2.5e-4 * (1.0 - 0.93 - 0.025);
    EXPECT_DOUBLE_EQ(state.variance, expected);
    EXPECT_EQ(state.fast, state.variance);
    EXPECT_DOUBLE_EQ(targets.target, 2.5e-4);
    EXPECT_FALSE(targets.slow_target.has_value());
    EXPECT_EQ(state.slow, calm_state().slow);
}

// The session's move is cleared for the next day and its raw value moves to previous_day_factor,
// whichever mechanisms are on. With leverage the variance update works on a rescaled move, here
// −0.02 × sqrt(3e-4 / 2e-4), about −0.0245, but the stored one must stay exactly −0.02.
TEST(CloseDayScaled, ResetsTheDayFactorAndKeepsTheRawMove) {
    struct Case {
        const char* name;
        double leverage;
        double slow_weight;
        double excursion;
        double smooth;
    };
    const Case cases[] = {
        {"plain", 0.0, 0.0, 0.0, 0.0},
        {"leverage standardises the move", 2.0, 0.0, 0.0, 0.0},
        {"slow part", 0.0, 0.3, 0.0, 0.0},
        {"everything on", 2.0, 0.3, 0.5, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_leverage = c.leverage;
        params.market_vol_slow_weight = c.slow_weight;
        params.market_vol_alpha_excursion = c.excursion;
        params.market_vol_vix_smooth = c.smooth;
        MarketVarianceState state = calm_state();
        const auto targets = state.close_day_scaled(params, 20.0, 30.0, 1.0);
        EXPECT_EQ(state.day_factor, 0.0);
        EXPECT_EQ(state.previous_day_factor, calm_state().day_factor);
        // A slow target exists just when the slow weight is non-zero, so a caller has to test for
        // it before reading it.
        EXPECT_EQ(targets.slow_target.has_value(), c.slow_weight != 0.0);
        EXPECT_GE(state.variance, SIGMA2 * 0.1);
        EXPECT_LE(state.variance, SIGMA2 * 10.0);
    }
}

// The limits apply to the variance, not to the targets handed back. At ten times the anchor both
// targets lie far above the ceiling of 10 σm² and still come back whole. The damp of 0.5 halves
// the slow coupling from 0.5 to 0.25.
TEST(CloseDayScaled, ReturnsTheUnclampedTargets) {
    ModelParams params = vol_params();
    params.market_vol_slow_weight = 0.5;
    params.market_vol_slow_vix_damp = 0.5;
    MarketVarianceState state = calm_state();
    const auto targets = state.close_day_scaled(params, 20.0, 200.0, 1.0);
    EXPECT_DOUBLE_EQ(targets.target, SIGMA2 * 50.5);  // 0.5 + 0.5 × 100
    ASSERT_TRUE(targets.slow_target.has_value());
    EXPECT_DOUBLE_EQ(*targets.slow_target, SIGMA2 * 25.75);  // 0.75 + 0.25 × 100
}

TEST(CloseDayScaled, SmoothsTheVixBeforeForcing) {
    ModelParams params = vol_params();
    params.market_vol_vix_smooth = 3.0;  // weight 2/(3 + 1) on the new value
    MarketVarianceState state = calm_state();
    // There is no smoothed value yet, so the first close takes the VIX of 30 as it is instead of
    // averaging it with a made-up start.
    auto targets = state.close_day_scaled(params, 20.0, 30.0, 1.0);
    ASSERT_TRUE(state.smoothed_vix.has_value());
    EXPECT_EQ(*state.smoothed_vix, 30.0);
    // The first close has set the move to zero, so the second session needs a new one. It does not
    // affect the target checked below.
    state.day_factor = 0.01;
    // The smoothed VIX becomes 0.5 × 30 + 0.5 × 40 = 35, and the target is formed from 35 / 20 =
    // 1.75, not from the day's own ratio of 2.
    targets = state.close_day_scaled(params, 20.0, 40.0, 1.0);
    EXPECT_EQ(*state.smoothed_vix, 35.0);
    EXPECT_DOUBLE_EQ(targets.target, SIGMA2 * (0.5 + 0.5 * 1.75 * 1.75));
}

TEST(CloseDayScaled, LeverageRaisesVarianceAfterADownDayAndLowersItAfterAnUpDay) {
    for (const double move : {-0.03, 0.03}) {
        SCOPED_TRACE(move);
        ModelParams plain = vol_params();
        ModelParams levered = vol_params();
        levered.market_vol_leverage = 0.5;
        levered.market_vol_leverage_half_life = 1.0;
        MarketVarianceState a = calm_state();
        MarketVarianceState b = calm_state();
        // Without leverage the update lags on the variance, with it on the fast part. Making them
        // equal gives both runs the same lag and a rescaling factor of exactly 1, so any
        // difference left in the variance is the leverage multiplier.
        a.fast = a.variance;
        b.fast = b.variance;
        a.day_factor = move;
        b.day_factor = move;
        a.close_day_scaled(plain, 20.0, 20.0, 1.0);
        b.close_day_scaled(levered, 20.0, 20.0, 1.0);
        // Leverage multiplies the published variance and must not leak into the fast part, or it
        // would compound from day to day. After the down day the memory is 0.5 × 3 = 1.5 and the
        // multiplier is exp(0.5 × 1.5 − 1/24), about 2.03.
        EXPECT_EQ(b.fast, a.fast);
        if (move < 0.0) {
            EXPECT_GT(b.variance, a.variance);
            EXPECT_GT(b.leverage_memory, 0.0);
        } else {
            EXPECT_LT(b.variance, a.variance);
            EXPECT_LT(b.leverage_memory, 0.0);
        }
    }
}

// With leverage on, the move enters the update as d × sqrt(v_eff / variance), where v_eff is the
// limited blend of fast and slow without the multiplier. This takes the leverage multiplier back
// out of the move. If either variance is zero the move is used as it stands, which avoids a
// division by zero or a move wiped out.
TEST(CloseDayScaled, LeverageStandardisesTheDayMoveByTheEffectiveVariance) {
    // Target σm² at the anchor; the fast update is 0.9 × fast + (0.03 + 0.05·[d < 0]) d²
    // + 1e-4 × 0.045 on the standardised move d.
    struct Case {
        const char* name;
        double slow_weight;
        double variance;
        double fast;
        double slow;
        double day_factor;
        double expected_fast;
        double expected_slow;
    };
    // Where the slow weight is zero the slow part must keep its starting 1.5e-4. In the ceiling
    // case the blend is 13e-4, cut to 10e-4, and 10e-4 / 2.5e-4 = 4 doubles the move; the slow
    // part, 0.9702 × 40e-4 before its own limit, also ends at the ceiling.
    const Case cases[] = {
        // d = −0.02 × sqrt(4e-4 / 1e-4) = −0.04.
        {"by the fast part", 0.0, 1e-4, 4e-4, 1.5e-4, -0.02, 4.925e-4, 1.5e-4},
        {"an up move keeps its sign", 0.0, 1e-4, 4e-4, 1.5e-4, 0.02, 4.125e-4, 1.5e-4},
        // v_eff = 0.75 × 5e-4 + 0.25 × 1e-4 = 4e-4: d = −0.04;
        // slow 0.9702 × 1e-4 + 0.0198 × 16e-4 + 1e-4 × 0.01.
        {"by the blend of fast and slow", 0.25, 1e-4, 5e-4, 1e-4, -0.02, 5.825e-4, 1.297e-4},
        // 0.75 × 4e-4 + 0.25 × 40e-4 stops at the ceiling 10e-4: d = −0.02 × sqrt(4).
        {"by the blend within the ceiling", 0.25, 2.5e-4, 4e-4, 40e-4, -0.02, 4.925e-4, 10e-4},
        {"no variance leaves the move", 0.0, 0.0, 4e-4, 1.5e-4, -0.02, 3.965e-4, 1.5e-4},
        {"no effective variance leaves the move", 0.0, 1e-4, 0.0, 1.5e-4, -0.02, 0.365e-4,
         1.5e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_leverage = 1.0;
        params.market_vol_slow_weight = c.slow_weight;
        MarketVarianceState state = state_of(c.variance, c.day_factor, c.fast, c.slow);
        state.close_day_scaled(params, 20.0, 20.0, 1.0);
        expect_close(state.fast, c.expected_fast);
        expect_close(state.slow, c.expected_slow);
        EXPECT_EQ(state.previous_day_factor, c.day_factor);
    }
}

TEST(CloseDayScaled, BlendsTheSlowPartIntoTheVariance) {
    // Twice the anchor: T = 2.5e-4. From fast 3e-4 and a move of −0.02 the fast update is
    // 0.9 × 3e-4 + 0.08 × 4e-4 + 2.5e-4 × 0.045; the slow one 0.9702 × slow + 0.0198 d²
    // + Ts × 0.01.
    struct Case {
        const char* name;
        double slow_weight;
        double slow_damp;
        double slow;
        double day_factor;
        double expected_fast;
        double expected_slow;
        double expected_variance;
    };
    // With a slow weight the fast part lags on its own 3e-4 although the variance is 2e-4. With
    // leverage off the move is not rescaled. In the crash case the fast part is limited before the
    // blend, so the result stays under the ceiling.
    const Case cases[] = {
        // 0.75 × 3.1325e-4 + 0.25 × 1.5595e-4.
        {"toward the fast target", 0.25, 0.0, 1.5e-4, -0.02, 3.1325e-4, 1.5595e-4, 2.73925e-4},
        // Ts = 1.75e-4.
        {"toward the damped slow target", 0.25, 0.5, 1.5e-4, -0.02, 3.1325e-4, 1.552e-4,
         2.737375e-4},
        // d² = 0.04 takes the fast part to the ceiling; 0.75 × 10e-4 + 0.25 × 9.4003e-4.
        {"after a crash", 0.25, 0.0, 1.5e-4, -0.2, 10e-4, 9.4003e-4, 9.850075e-4},
        // −0.5 × 3.1325e-4 + 1.5 × 0.29824e-4 is below the floor.
        {"a weight above one is limited", 1.5, 0.0, 0.2e-4, -0.02, 3.1325e-4, 0.29824e-4,
         0.1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_slow_weight = c.slow_weight;
        params.market_vol_slow_vix_damp = c.slow_damp;
        MarketVarianceState state = state_of(2e-4, c.day_factor, 3e-4, c.slow);
        state.close_day_scaled(params, 20.0, 40.0, 1.0);
        expect_close(state.fast, c.expected_fast);
        expect_close(state.slow, c.expected_slow);
        expect_close(state.variance, c.expected_variance);
    }
}

// The memory is stepped first and the multiplier exp(leverage × memory − drift) uses the new
// value. In the plain case the memory falls from 0.4 to 0.2 and the drift is 1/6, so the variance
// is 0.945e-4 × exp(0.2 − 1/6), about 0.977e-4.
TEST(CloseDayScaled, LeverageScalesTheVarianceByTheMemoryLessItsDrift) {
    // A flat day at the anchor from fast = slow = variance = σm²: the fast part becomes
    // 0.9e-4 + 1e-4 × 0.045 = 0.945e-4 and the slow one 0.9702e-4 + 1e-4 × 0.01 = 0.9802e-4.
    // The memory takes x = 0 and κ = ℓ / sqrt(2π).
    struct Case {
        const char* name;
        double leverage;
        double down;
        double half_life;
        double slow_weight;
        double memory;
        double before;  // the variance before the leverage multiplier
    };
    const Case cases[] = {
        {"plain", 1.0, 0.0, 1.0, 0.0, 0.4, 0.945e-4},
        {"slower memory", 2.0, 0.0, 2.0, 0.0, 0.4, 0.945e-4},
        {"up days damped", 2.0, 0.5, 2.0, 0.0, 0.0, 0.945e-4},
        // 0.75 × 0.945e-4 + 0.25 × 0.9802e-4.
        {"on the slow blend", 2.0, 0.5, 2.0, 0.25, 0.4, 0.9538e-4},
        {"limited by the ceiling", 2.0, 0.0, 1.0, 0.0, 5.0, 0.945e-4},
    };
    const double two_pi = 2.0 * std::numbers::pi;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_leverage = c.leverage;
        params.market_vol_leverage_down = c.down;
        params.market_vol_leverage_half_life = c.half_life;
        params.market_vol_slow_weight = c.slow_weight;
        MarketVarianceState state = state_of(SIGMA2, 0.0, SIGMA2, SIGMA2);
        state.leverage_memory = c.memory;
        state.close_day_scaled(params, 20.0, 20.0, 1.0);

        const double h = std::pow(0.5, 1.0 / c.half_life);
        // κ is the mean of x under a normal move. Damping up moves makes that mean positive, so
        // even a flat day with no memory moves the memory slightly below zero when down is set.
        const double memory = h * c.memory + (1.0 - h) * (0.0 - c.down / std::sqrt(two_pi));
        const double kept = 1.0 - c.down;
        // Half the long-run variance of leverage × memory. A memory that keeps h and takes 1 − h
        // of the innovation has (1 − h) / (1 + h) times the innovation's variance. Subtracting
        // this half keeps the multiplier from raising the average variance, as for the mean of a
        // log-normal.
        const double drift = c.leverage * c.leverage / 2.0 * (1.0 - h) / (1.0 + h) *
                             ((kept * kept + 1.0) / 2.0 - c.down * c.down / two_pi);
        // In the ceiling case the exponent is 2 × 2.5 − 2/3, a multiplier of about 76, so the
        // limit has to come after the multiplication.
        const double expected =
            std::min(c.before * std::exp(c.leverage * memory - drift), 10.0 * SIGMA2);
        expect_close(state.leverage_memory, memory);
        expect_close(state.variance, expected);
    }
}

// The innovation is x − κ with x = −d′ / D, so a down move raises the memory. d′ is the move,
// multiplied by 1 − down when it is up. D is σm^(1 − s) × sqrt(variance)^s for the standardise
// setting s: 0 divides by the base sigma, 1 by the current one.
TEST(StepLeverageMemory, HandComputed) {
    struct Case {
        const char* name;
        double down;
        double standardise;
        double variance;
        double day_factor;
        double innovation;  // x − κ
    };
    const double root_two_pi = std::sqrt(2.0 * std::numbers::pi);
    const Case cases[] = {
        {"plain down day", 0.0, 0.0, SIGMA2, -0.02, 2.0},
        {"plain up day", 0.0, 0.0, SIGMA2, 0.01, -1.0},
        // d′ = 0.005, x = −0.5, κ = 0.5 × sqrt(4) / √2π.
        {"up moves damped", 0.5, 0.0, 4.0 * SIGMA2, 0.01, -0.5 - 1.0 / root_two_pi},
        // D = sqrt(variance) = 0.02: x = 0.02 / 0.02, κ = 0.5 × 0.02 / 0.02 / √2π.
        {"standardised by the variance", 0.5, 1.0, 4.0 * SIGMA2, -0.02,
         1.0 - 0.5 / root_two_pi},
        // D = (σm²)^(1/4) × variance^(1/4) = sqrt(0.01 × 0.02).
        {"half standardised", 0.0, 0.5, 4.0 * SIGMA2, -0.02, 0.02 / std::sqrt(2e-4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_leverage_down = c.down;
        params.market_vol_leverage_standardise = c.standardise;
        params.market_vol_leverage_half_life = 1.0;  // h = 0.5
        MarketVarianceState state = calm_state();
        state.variance = c.variance;
        state.day_factor = c.day_factor;
        state.leverage_memory = 0.4;
        state.step_leverage_memory(params);
        EXPECT_NEAR(state.leverage_memory, 0.5 * 0.4 + 0.5 * c.innovation, 1e-14);
        // The step reads the move but leaves it in place; clearing it is the close's job.
        EXPECT_EQ(state.day_factor, c.day_factor);
    }
}

TEST(StepLeverageMemory, DecaysByItsHalfLife) {
    // A plain down day of two sigmas: innovation 2, from a memory of 0.4.
    struct Case {
        const char* name;
        double half_life;
        double expected;
    };
    const Case cases[] = {
        {"half a session", 0.5, 0.25 * 0.4 + 0.75 * 2.0},
        // h = 1/√2: 0.4 h + 2 (1 − h).
        {"two sessions", 2.0, 2.0 - 1.6 / std::numbers::sqrt2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = vol_params();
        params.market_vol_leverage_half_life = c.half_life;
        MarketVarianceState state = state_of(SIGMA2, -0.02, SIGMA2, SIGMA2);
        state.leverage_memory = 0.4;
        state.step_leverage_memory(params);
        expect_close(state.leverage_memory, c.expected);
    }
}

TEST(StepLeverageMemory, InnovationHasMeanZeroAndTheVarianceTheCloseCorrectsFor) {
    // Integrate the memory's innovation over a normal day move at the variance σm²: its mean
    // is 0 and its variance ((1 − ℓ)² + 1)/2 − ℓ²/(2π), which the close's drift removes.
    const double down = 0.4;
    ModelParams params = vol_params();
    params.market_vol_leverage_down = down;
    params.market_vol_leverage_half_life = 1.0;
    const double sigma = 0.01;
    // Simpson's rule needs an even number of intervals. This count also puts z = 0 on the boundary
    // between two panels, so the kink where up moves start to be damped does not fall inside one.
    // Beyond 12 sigmas the normal density is too small to matter here.
    const int steps = 20000;
    const double width = 12.0;
    // This h is the grid spacing, 0.0012, not the memory's decay factor.
    const double h = 2.0 * width / steps;
    double mean = 0.0;
    double second = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double z = -width + i * h;
        const double w = (i == 0 || i == steps) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        // A new state for each point, with zero memory, so that the stepped memory is exactly half
        // of the innovation.
        MarketVarianceState state = calm_state();
        state.variance = sigma * sigma;
        state.leverage_memory = 0.0;
        state.day_factor = sigma * z;
        state.step_leverage_memory(params);
        const double innovation = 2.0 * state.leverage_memory;  // (1 − h) = 0.5
        const double density = std::exp(-z * z / 2.0) / std::sqrt(2.0 * std::numbers::pi);
        mean += w * innovation * density;
        second += w * innovation * innovation * density;
    }
    mean *= h / 3.0;
    second *= h / 3.0;
    EXPECT_NEAR(mean, 0.0, 1e-9);
    // For down = 0.4 this is 0.68 − 0.16 / (2π), about 0.6545. It is the same factor that the
    // drift of the close uses, so a change to the damping has to change both.
    const double expected = ((1.0 - down) * (1.0 - down) + 1.0) / 2.0 -
                            down * down / (2.0 * std::numbers::pi);
    EXPECT_NEAR(second, expected, 1e-8);
}

// The sigma is the base × sqrt(1 − c + c × (vix / anchor)²) × sqrt(sector variance). A variance
// that is zero, negative or NaN counts as 1, so that sector falls back to the coupled base. Note
// that the VIX comes before the anchor here, whereas forced_level takes the anchor first.
TEST(SectorSigmasNow, CouplesTheBaseSigmaAndScalesBySectorVariance) {
    ModelParams params = vol_params();
    params.sector_factor_sigma = 0.01;
    params.sector_vix_coupling = 0.5;
    params.sector_vol_alpha = 0.05;
    params.sector_vol_beta = 0.0;
    const std::vector<double> variances = {4.0, 0.0, -1.0, NaN, 0.25};
    const auto sigmas = qv::market::sector_sigmas_now(params, 40.0, 20.0, variances);
    const double base = 0.01 * std::sqrt(2.5);
    ASSERT_EQ(sigmas.size(), variances.size());
    EXPECT_DOUBLE_EQ(sigmas[0], base * 2.0);
    EXPECT_EQ(sigmas[1], sigmas[2]);
    EXPECT_DOUBLE_EQ(sigmas[1], base);
    EXPECT_EQ(sigmas[3], sigmas[1]);
    EXPECT_DOUBLE_EQ(sigmas[4], base * 0.5);

    // With no coupling the VIX must not enter the sum at all, since zero times NaN is still NaN.
    params.sector_vix_coupling = 0.0;
    EXPECT_EQ(qv::market::sector_sigmas_now(params, NaN, 20.0, variances)[1], 0.01);
}

// An empty result means that no sector variance is modelled, even though variances were passed in.
// A caller has to check for it before indexing by sector.
TEST(SectorSigmasNow, EmptyWhenBothSectorDialsAreOff) {
    ModelParams params = vol_params();
    params.sector_vol_alpha = 0.0;
    params.sector_vol_beta = 0.0;
    const std::vector<double> variances = {1.0, 2.0};
    EXPECT_TRUE(qv::market::sector_sigmas_now(params, 20.0, 20.0, variances).empty());
}

TEST(IntradayVarianceFactor, IsTheStatedConstantBitForBit) {
    // The comparison is exact, so even a reordered sum that changes the last bit fails here.
    EXPECT_EQ(qv::market::intraday_variance_factor(), 1.084448652180367);
    // The profile mean by an independent route, in long double.
    long double sum = 0.0L;
    // The grid takes the left end of each of the 390 steps, so x runs from −1 to just under 1. The
    // profile is 1.2 at the first step and 1 in the middle.
    for (int i = 0; i < 390; ++i) {
        const long double x = 2.0L * i / 390.0L - 1.0L;
        const long double p = 1.0L + 0.2L * x * x * x * x;
        sum += p * p;
    }
    EXPECT_NEAR(qv::market::intraday_variance_factor(), static_cast<double>(sum / 390.0L),
                1e-15);
}

}  // namespace
