/*
 * Pins update_garch_cascade and garch_beta_for to values worked out by hand. The tests start from
 * garch_params and change the fields they are about. The cascade tests pass a fresh array by
 * reference: the call moves the leading components in place and returns one variance, blended from
 * their mean and a single GJR update. That single update lags on the first component as it stood
 * before the call, so expected values take the lag from initial_cascade and not from the changed
 * array. Inputs that rule a cascade out must leave the array untouched.
 */
#include "market/garch.h"

#include "params.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace {

using qv::ModelParams;
using qv::market::update_garch_cascade;
using Cascade = std::array<double, qv::market::GARCH_CASCADE_CAPACITY>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double BASE = 1e-4;  // base variance V

// α = 0.05, γ = 0.1, β = 0.85: persistence α + β + γ/2 = 0.95, so the cascade runs.
ModelParams garch_params() {
    // The preset is copied, so a test can edit its own parameters. The fields set below keep the
    // hand-worked numbers from moving when the preset does.
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.garch_alpha = 0.05;
    params.garch_gamma = 0.1;
    params.garch_beta = 0.85;
    params.garch_beta_dispersion = 0.0;
    params.garch_omega = 1e-6;
    params.garch_omega_sector_scaled = 0.0;
    params.garch_floor_multiple = 0.2;
    params.garch_ceiling_multiple = 50.0;
    params.garch_cascade_components = 3.0;
    params.garch_cascade_ratio = 3.0;
    params.garch_cascade_weight = 0.5;
    return params;
}

// The values differ from one another, so a component read or written at the wrong index shows.
// With three components in use, the last five serve to check that nothing beyond them is touched.
Cascade initial_cascade() { return {4e-4, 2e-4, 1e-4, 5e-5, 3e-4, 6e-4, 7e-4, 8e-4}; }

TEST(GarchBetaFor, MovesWithCapWithinItsBounds) {
    struct Case {
        const char* name;
        double beta;
        double dispersion;
        double cap;
        double expected;
        bool exact;  // the result is the stated double itself, not a rounding of it
    };
    // The tilt is dispersion × x, with x = ln(cap / 2e10) / 3 held to [−1, 1]. A cap of 1 gives x
    // ≈ −7.9, held at −1, so 0.85 − 0.05 = 0.80; with beta 0.1 and dispersion 0.5 the same cap
    // gives −0.4, raised to 0. A cap that is zero, negative or NaN has no usable logarithm and
    // leaves beta as it is.
    const Case cases[] = {
        {"no dispersion", 0.85, 0.0, 1e6, 0.85, true},
        {"twenty billion sits at the centre", 0.85, 0.05, 2e10, 0.85, true},
        {"zero cap", 0.85, 0.05, 0.0, 0.85, true},
        {"negative cap", 0.85, 0.05, -1.0, 0.85, true},
        {"NaN cap", 0.85, 0.05, NaN, 0.85, true},
        {"tiny cap takes the whole dispersion off", 0.85, 0.05, 1.0, 0.80, false},
        // 0.85 + 0.1 = 0.95 exceeds 0.97 − 0.05 − 0.05.
        {"huge cap is capped", 0.85, 0.1, 1e18, 0.97 - 0.05 - 0.1 / 2.0, true},
        // x stops at 1: 0.85 + 0.005, below the cap 0.87.
        {"huge cap adds the whole dispersion", 0.85, 0.005, 1e18, 0.855, false},
        {"raised to zero", 0.1, 0.5, 1.0, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_beta = c.beta;
        params.garch_beta_dispersion = c.dispersion;
        const double beta = qv::market::garch_beta_for(params, c.cap);
        // EXPECT_DOUBLE_EQ allows a few units in the last place. Results that are beta itself or
        // one of its bounds are held to exact equality instead, and the slack is kept for those
        // that come out of an addition.
        if (c.exact) {
            EXPECT_EQ(beta, c.expected);
        } else {
            EXPECT_DOUBLE_EQ(beta, c.expected);
        }
    }
}

TEST(GarchBetaFor, HalfWayOnTheLogScaleMovesHalfTheDispersion) {
    ModelParams params = garch_params();
    params.garch_beta_dispersion = 0.04;
    // ln(cap / 2e10) / 3 = 0.5.
    EXPECT_DOUBLE_EQ(qv::market::garch_beta_for(params, 2e10 * std::exp(1.5)), 0.87);
}

// The single GJR update by hand: ω + α r² + β c0 (+ γ r² on a down move), clamped.
double single_update(const ModelParams& p, double beta, double r, double lag) {
    double g = p.garch_omega + p.garch_alpha * r * r + beta * lag;
    if (r < 0.0) g += p.garch_gamma * r * r;
    // The ceiling is applied first and the floor last, so the floor wins if the multiples cross.
    // std::fmin drops a NaN and would return the ceiling here, so this helper cannot give the
    // expected value for a NaN beta; the caller tests for NaN separately.
    return std::fmax(std::fmin(g, BASE * p.garch_ceiling_multiple),
                     BASE * p.garch_floor_multiple);
}

TEST(UpdateGarchCascade, WeightZeroIsTheSingleUpdateLaggedOnTheFirstComponent) {
    ModelParams params = garch_params();
    params.garch_cascade_weight = 0.0;
    Cascade cascade = initial_cascade();
    // 1e-6 + (0.05 + 0.1) × 4e-4 + 0.85 × 4e-4 = 4.01e-4.
    const double result = update_garch_cascade(params, cascade, 0.85, -0.02, BASE);
    EXPECT_DOUBLE_EQ(result, 4.01e-4);
    EXPECT_NE(cascade[0], initial_cascade()[0]);  // the components moved all the same
}

TEST(UpdateGarchCascade, WeightOneIsTheMeanOfTheUpdatedComponents) {
    ModelParams params = garch_params();
    params.garch_cascade_weight = 1.0;
    const Cascade before = initial_cascade();
    Cascade cascade = before;
    const double r = 0.015;
    const double result = update_garch_cascade(params, cascade, 0.85, r, BASE);

    // Component k decays at P^(1/3^k): its half-life is P's times 3^k.
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // The decays are 0.95, 0.983 and 0.994, so b is 0.85, 0.883 and 0.894. The base variance
        // takes what is left of a unit sum, 1 − 0.1 − b. γ/2 = 0.05 counts in that sum although r
        // is positive and the shock itself loads on α alone.
        const double decay = std::pow(0.95, 1.0 / std::pow(3.0, k));
        const double b = decay - 0.05 - 0.05;
        const double expected = b * before[k] + 0.05 * r * r + BASE * (1.0 - 0.05 - 0.05 - b);
        EXPECT_NEAR(cascade[k], expected, 1e-15);
        sum += cascade[k];
    }
    // The sum is taken over the components the call stored, not over the hand-worked ones, so this
    // line tests the averaging alone.
    EXPECT_DOUBLE_EQ(result, sum / 3.0);
    for (int k = 3; k < 8; ++k) EXPECT_EQ(cascade[k], before[k]);
}

TEST(UpdateGarchCascade, EachComponentTakesTheShockWithItsDownLoading) {
    // P = 0.95. The first component decays at P: b0 = 0.85, V keeps 1 − 0.1 − 0.85 = 0.05.
    // With ratio 0.1 the third component's half-life is a hundredth of P's, 0.135 sessions:
    // d2 = 0.5^7.4 is below α + γ/2, so it keeps none of its past, b2 = 0, and V keeps 0.9.
    struct Case {
        const char* name;
        double r;
        double ratio;
        int component;
        double expected;
    };
    const Case cases[] = {
        {"up move", 0.015, 3.0, 0, 0.85 * 4e-4 + 0.05 * 2.25e-4 + BASE * 0.05},
        {"down move", -0.015, 3.0, 0, 0.85 * 4e-4 + 0.15 * 2.25e-4 + BASE * 0.05},
        {"no memory after an up move", 0.015, 0.1, 2, 0.05 * 2.25e-4 + BASE * 0.9},
        {"no memory after a down move", -0.015, 0.1, 2, 0.15 * 2.25e-4 + BASE * 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_cascade_ratio = c.ratio;
        Cascade cascade{};
        cascade.fill(4e-4);  // away from V, so a lag loading shows
        update_garch_cascade(params, cascade, 0.85, c.r, BASE);
        // The first component ends at 3.4e-4 + 1.125e-5 + 5e-6 = 3.5625e-4 after the up move and
        // at 3.7875e-4 after the down move. The tolerance is relative because the values are
        // themselves of the order of 1e-4.
        EXPECT_NEAR(cascade[c.component], c.expected, 1e-12 * c.expected);
    }
}

TEST(UpdateGarchCascade, BlendsMeanAndSingleUpdateByTheWeight) {
    ModelParams params = garch_params();
    params.garch_cascade_weight = 0.25;
    Cascade cascade = initial_cascade();
    const double result = update_garch_cascade(params, cascade, 0.85, -0.01, BASE);
    const double mean = (cascade[0] + cascade[1] + cascade[2]) / 3.0;
    // cascade[0] has already been overwritten by the call, so the lag has to come from the
    // starting values: 1e-6 + 0.15 × 1e-4 + 0.85 × 4e-4 = 3.56e-4.
    const double single = single_update(params, 0.85, -0.01, initial_cascade()[0]);
    EXPECT_DOUBLE_EQ(result, 0.25 * mean + 0.75 * single);
}

TEST(UpdateGarchCascade, WithoutACascadeOnlyTheSingleUpdateRuns) {
    struct Case {
        const char* name;
        double components;
        double beta;
    };
    // Persistence follows the beta argument, not params.garch_beta, which stays at 0.85: 0.95 +
    // 0.05 + 0.05 = 1.05 rules the cascade out. The weight stays at 0.5 so that a blend would
    // show; the result has to be the whole single update, 4.01e-4 for beta 0.85.
    const Case cases[] = {
        {"persistence above one", 3.0, 0.95},
        {"persistence exactly one", 3.0, 0.9},
        {"persistence NaN", 3.0, NaN},
        {"zero components", 0.0, 0.85},
        {"fewer than one component", 0.9, 0.85},
        {"negative components", -3.0, 0.85},
        {"NaN components", NaN, 0.85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_cascade_components = c.components;
        params.garch_cascade_weight = 0.5;
        Cascade cascade = initial_cascade();
        const double result = update_garch_cascade(params, cascade, c.beta, -0.02, BASE);
        EXPECT_EQ(cascade, initial_cascade());
        const double expected = single_update(params, c.beta, -0.02, initial_cascade()[0]);
        if (std::isnan(c.beta)) {
            EXPECT_TRUE(std::isnan(result));
        } else {
            EXPECT_DOUBLE_EQ(result, expected);
        }
    }
}

TEST(UpdateGarchCascade, UsesTheWholeComponentsUpToEight) {
    struct Case {
        const char* name;
        double components;
        int used;
    };
    // The count is cut to a whole number and held at eight. The limit has to come before any
    // conversion to an integer, because converting an infinite double to int is undefined.
    const Case cases[] = {{"one", 1.0, 1}, {"truncated", 2.7, 2}, {"all", 8.0, 8},
                          {"beyond eight", 20.0, 8}, {"infinite", INFINITY, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_cascade_components = c.components;
        params.garch_cascade_weight = 1.0;
        Cascade cascade = initial_cascade();
        const double result = update_garch_cascade(params, cascade, 0.85, 0.03, BASE);
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
            if (k < c.used) {
                EXPECT_NE(cascade[k], initial_cascade()[k]) << k;
                sum += cascade[k];
            } else {
                EXPECT_EQ(cascade[k], initial_cascade()[k]) << k;
            }
        }
        // The mean divides by the components in use, not by the capacity of the array.
        EXPECT_DOUBLE_EQ(result, sum / c.used);
    }
}

TEST(UpdateGarchCascade, ClampsToTheBaseVarianceMultiples) {
    struct Case {
        const char* name;
        double floor;
        double ceiling;
        double r;
        double lag;
        double expected;
    };
    // The crossed case fixes the order of the clamp: a value near 3.4e-4 is cut to 2e-4 and then
    // raised to 3e-4, while the reverse order would end at 2e-4.
    const Case cases[] = {
        {"a crash hits the ceiling", 0.2, 50.0, -1.0, 4e-4, BASE * 50.0},
        {"a calm session rests on the floor", 0.2, 50.0, 0.0, 0.0, BASE * 0.2},
        {"the floor wins when the multiples cross", 3.0, 2.0, 0.0, 4e-4, BASE * 3.0},
        {"NaN innovation", 0.2, 50.0, NaN, 4e-4, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_omega = 0.0;
        params.garch_floor_multiple = c.floor;
        params.garch_ceiling_multiple = c.ceiling;
        Cascade cascade{};
        cascade.fill(c.lag);
        const double result = update_garch_cascade(params, cascade, 0.85, c.r, BASE);
        // NaN compares unequal even to itself, so it needs its own check. It has to pass through
        // the clamp into both the result and the stored component.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(result));
            EXPECT_TRUE(std::isnan(cascade[0]));
        } else {
            // The components and the single update are each clamped to the same bound, so their
            // blend at weight 0.5 is that bound as well.
            EXPECT_DOUBLE_EQ(result, c.expected);
            for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(cascade[k], c.expected) << k;
        }
    }
}

TEST(UpdateGarchCascade, ZeroPersistenceLeavesTheComponents) {
    ModelParams params = garch_params();
    params.garch_alpha = 0.0;
    params.garch_gamma = 0.0;
    Cascade cascade = initial_cascade();
    // P = 0 is outside (0, 1): ω alone, raised to the floor 0.2 V.
    EXPECT_DOUBLE_EQ(update_garch_cascade(params, cascade, 0.0, 0.01, BASE), 0.2 * BASE);
    EXPECT_EQ(cascade, initial_cascade());
}

TEST(UpdateGarchCascade, SectorScaledOmegaBlendsTheBaseVarianceShareAndTheFixedOmega) {
    // r = 0 from a lag of V: the update is ω + β V, ω = s V max(1 − P, 0) + (1 − s) 1e-6.
    struct Case {
        const char* name;
        double scaled;
        double beta;
        double expected;
    };
    const Case cases[] = {
        // P = 0.95: 0.25 × 0.05 V + 0.75e-6.
        {"a quarter scaled", 0.25, 0.85, 1.25e-6 + 0.75e-6 + 0.85 * BASE},
        // P = 1.05 leaves no share of V.
        {"no share above unit persistence", 0.25, 0.95, 0.75e-6 + 0.95 * BASE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = garch_params();
        params.garch_omega_sector_scaled = c.scaled;
        // ω enters the single update only; the components draw on V through 1 − 0.1 − b. Weight 0
        // therefore returns the part under test, 8.7e-5 in the first case and 9.575e-5 in the
        // second.
        params.garch_cascade_weight = 0.0;
        Cascade cascade{};
        cascade.fill(BASE);
        EXPECT_DOUBLE_EQ(update_garch_cascade(params, cascade, c.beta, 0.0, BASE), c.expected);
    }
}

TEST(UpdateGarchCascade, SectorScaledOmegaTargetsTheBaseVariance) {
    ModelParams params = garch_params();
    // With r² = V and half the moves down, the shock would add (α + γ/2) V = 0.1 V, and 0.05 V +
    // 0.1 V + 0.85 V gives V back. The test leaves the shock out, so exactly that tenth is
    // missing.
    params.garch_omega_sector_scaled = 1.0;
    params.garch_cascade_weight = 0.0;
    Cascade cascade{};
    cascade.fill(BASE);
    // ω = V (1 − P) = 0.05 V; with r = 0 the update is ω + β V = 0.9 V.
    EXPECT_DOUBLE_EQ(update_garch_cascade(params, cascade, 0.85, 0.0, BASE), 0.9 * BASE);
}

}  // namespace
