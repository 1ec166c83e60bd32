/*
 * Checks the scaling rules of the factor model one at a time: how the VIX scales a variance or a
 * sigma, how company size scales a factor, how strongly a crisis blends in, and the normal
 * density. The functions take their inputs as arguments and the tests share no state. The tables
 * concentrate on the edges, such as tier limits, caps, zero and NaN.
 */
#include "market/factors.h"

#include "params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using qv::ModelParams;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returns a separate copy, so settings changed in one case do not reach the next.
ModelParams base_params() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The variance multiplier is 1 − c + c × (vix / anchor)² and the sigma multiplier is its square
// root. With c = 0 both must be 1 without using the ratio, because zero times NaN or infinity
// would give NaN.
TEST(VixCoupling, MultipliesByTheSquaredVixRatio) {
    struct Case {
        const char* name;
        double coupling;
        double vix;
        double anchor;
        double variance_multiplier;
    };
    const Case cases[] = {
        {"uncoupled", 0.0, 40.0, 20.0, 1.0},
        {"uncoupled ignores a NaN vix", 0.0, NaN, 20.0, 1.0},
        {"uncoupled ignores a zero anchor", 0.0, 40.0, 0.0, 1.0},
        {"at the anchor", 0.7, 20.0, 20.0, 1.0},
        {"half coupled at twice the anchor", 0.5, 40.0, 20.0, 1.0 - 0.5 + 0.5 * 4.0},
        {"fully coupled below the anchor", 1.0, 10.0, 20.0, 0.25},
        {"NaN vix", 0.5, NaN, 20.0, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double variance = qv::market::vix_variance_multiplier(c.coupling, c.vix, c.anchor);
        const double sigma = qv::market::vix_sigma_multiplier(c.coupling, c.vix, c.anchor);
        if (std::isnan(c.variance_multiplier)) {
            EXPECT_TRUE(std::isnan(variance));
            EXPECT_TRUE(std::isnan(sigma));
        } else {
            EXPECT_DOUBLE_EQ(variance, c.variance_multiplier);
            EXPECT_DOUBLE_EQ(sigma, std::sqrt(c.variance_multiplier));
        }
    }
}

// The upper limit of a tier belongs to that tier. A NaN cap fails every comparison and so lands in
// the last one. The blend is (1 − s) × tier + s × power law, with the power law limited to 0.5 and
// 3. A zero cap must skip it, or its infinite power would be limited to 3 and give 2.3 instead of
// 1.6.
TEST(SizeFactor, TiersByBillionsAndBlendsTowardThePowerLaw) {
    struct Case {
        const char* name;
        double smoothness;
        double exponent;
        double cap;
        double size;
    };
    const Case cases[] = {
        {"one billion is small", 0.0, 0.5, 1e9, 1.6},
        {"just above one billion", 0.0, 0.5, 1.000001e9, 1.3},
        {"ten billion", 0.0, 0.5, 1e10, 1.3},
        {"fifty billion", 0.0, 0.5, 5e10, 1.0},
        {"above fifty billion", 0.0, 0.5, 5.1e10, 0.8},
        {"zero cap", 0.0, 0.5, 0.0, 1.6},
        {"NaN cap is large", 0.0, 0.5, NaN, 0.8},
        // (25/25)^-0.5 = 1, half way from the 1.0 tier.
        {"blend at 25 billion", 0.5, 0.5, 2.5e10, 1.0},
        // (1/25)^-0.5 = 5, limited to 3.
        {"blend limited above", 0.5, 0.5, 1e9, 0.5 * 1.6 + 0.5 * 3.0},
        // (2500/25)^-0.5 = 0.1, limited to 0.5.
        {"blend limited below", 0.5, 0.5, 2.5e12, 0.5 * 0.8 + 0.5 * 0.5},
        // (100/25)^-0.5 = 0.5 exactly.
        {"blend inside", 0.25, 0.5, 1e11, 0.75 * 0.8 + 0.25 * 0.5},
        {"zero cap is not blended", 0.5, 0.5, 0.0, 1.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = base_params();
        params.size_effect_smoothness = c.smoothness;
        params.size_effect_exponent = c.exponent;
        EXPECT_DOUBLE_EQ(qv::market::size_factor(params, c.cap), c.size);
    }
}

// The VIX excess is floored at zero before stress adds its weighted gap. With a VIX of 25 and a
// stress of 10 that gives 0.5 × 10 / 20 = 0.25; an excess left at −5 would give 0.125. A NaN
// stress discards even a real VIX excess.
TEST(CrisisWeight, RampsTheVixExcessUpToTheCap) {
    struct Case {
        const char* name;
        double stress_weight;
        double vix;
        double stress;
        double weight;
    };
    // Threshold 30, ramp 20, cap 0.6.
    const Case cases[] = {
        {"below the threshold", 0.0, 25.0, 0.0, 0.0},
        {"at the threshold", 0.0, 30.0, 0.0, 0.0},
        {"half way up the ramp", 0.0, 35.0, 0.0, 0.25},
        {"beyond the cap", 0.0, 80.0, 0.0, 0.6},
        {"stress ignored without its weight", 0.0, 25.0, 10.0, 0.0},
        {"stress lifts a calm vix", 0.5, 25.0, 10.0, 0.25},
        {"stress below the excess adds nothing", 0.5, 40.0, 5.0, 0.5},
        {"stress above the excess adds half the gap", 0.5, 34.0, 12.0, (4.0 + 4.0) / 20.0},
        {"NaN vix gives no crisis", 0.0, NaN, 0.0, 0.0},
        {"NaN stress gives no crisis", 0.5, 40.0, NaN, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = base_params();
        params.crisis_vix_threshold = 30.0;
        params.crisis_blend_ramp = 20.0;
        params.crisis_blend_cap = 0.6;
        params.universe_stress_weight = c.stress_weight;
        EXPECT_DOUBLE_EQ(qv::market::crisis_weight(params, c.vix, c.stress), c.weight);
    }
}

TEST(StandardNormalDensity, MatchesTheClosedForm) {
    // At 0 the tolerance leaves room for about one rounding step. At 8 the density is about 5e-15,
    // so the same tolerance allows an error near 2 percent.
    for (const double x : {0.0, 0.5, -1.0, 2.5, 8.0}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(qv::market::standard_normal_density(x),
                    std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi), 1e-16);
    }
}

}  // namespace
