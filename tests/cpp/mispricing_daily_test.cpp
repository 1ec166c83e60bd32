/*
 * Pins the daily mispricing process: one step of the recurrence, the price made from its state,
 * the recurrence's characteristic roots and its response to a unit impulse. Expected figures are
 * literals or are reached by another route than the code under test, such as the residual of a
 * root or a closed form. The tests share no mutable state and can run in any order. They do share
 * the default φ and θ, so changing either default means recomputing the literals that depend on
 * them.
 */
#include "mispricing_daily.h"

#include "market/factors.h"
#include "same_value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::test::expect_same;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double phi = qv::market::DAILY_MISPRICING_PHI;
constexpr double theta = qv::market::DAILY_MISPRICING_THETA;
// exp(±0.9) correctly rounded, from a 60-digit decimal expansion.
constexpr double exp_0_9 = 2.45960311115695;
constexpr double exp_minus_0_9 = 0.4065696597405991;

}  // namespace

// The rows fix the step as φ·s + θ·(s − s_prev) + innovation + shock, with the shock first held to
// ±0.15 and the sum then held to ±0.9. With θ = 0.25 the upper bound row sums to 0.8φ + 0.2 + 0.5,
// about 1.49, which becomes 0.9.
TEST(MispricingDaily, StepDecaysAddsMomentumAndHoldsTheBounds) {
    struct Case {
        const char* name;
        qv::DailyMispricing state;
        double innovation;
        double shock;
        double s;
    };
    // NaN enters through the innovation, the shock and s in turn, because a clamp can turn NaN
    // into one of its bounds and hide it. In the huge history row s − s_prev is 2e308, past the
    // largest double, and the outcome must still be the bound.
    const Case cases[] = {
        {"decay alone", {0.1, 0.1}, 0.0, 0.0, 0.09885140203528962},
        // 0.1 × φ + 0.1 × θ, then the shock held to 0.15.
        {"shock held to its cap", {0.1, 0.0}, 0.0, 1.0, 0.2738514020352896},
        {"negative shock held", {0.0, 0.0}, 0.05, -1.0, -0.09999999999999999},
        {"shock inside the cap", {0.0, 0.0}, 0.0, 0.1, 0.1},
        {"innovation is not capped", {0.0, 0.0}, 0.6, 0.0, 0.6},
        {"upper bound", {0.8, 0.0}, 0.5, 0.0, 0.9},
        {"lower bound", {-0.8, 0.0}, -0.5, -1.0, -0.9},
        {"huge history saturates", {1e308, -1e308}, 0.0, 0.0, 0.9},
        {"NaN innovation stays NaN", {0.1, 0.0}, NaN, 0.0, NaN},
        {"NaN shock stays NaN", {0.1, 0.0}, 0.0, NaN, NaN},
        {"NaN state stays NaN", {NaN, 0.0}, 0.0, 0.0, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::DailyMispricing next = qv::step_mispricing_daily(c.state, c.innovation, c.shock);
        expect_same(c.s, next.s);
        // The old s moves into s_prev unchanged, NaN included; the next step takes its momentum
        // from the difference of the two.
        expect_same(c.state.s, next.s_prev);
    }
}

// s is held to ±0.9 before the exponential and the product is then floored at 0.01, so s = 2
// prices 100 at about 245.96. A floor that simply preferred a number over NaN would turn a NaN
// input into a plausible price of 0.01.
TEST(MispricingDaily, ApplyFloorsThePriceAndPropagatesNan) {
    struct Case {
        const char* name;
        double fair_value;
        double s;
        double price;
    };
    const Case cases[] = {
        {"no mispricing", 100.0, 0.0, 100.0},
        {"s held to 0.9", 100.0, 2.0, 100.0 * exp_0_9},
        {"s held to -0.9", 100.0, -5.0, 100.0 * exp_minus_0_9},
        {"negative fair value floored", -5.0, 0.0, 0.01},
        {"zero fair value floored", 0.0, 0.0, 0.01},
        {"negative zero floored", -0.0, 0.3, 0.01},
        {"NaN fair value", NaN, 0.0, NaN},
        {"NaN s", 100.0, NaN, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(c.price, qv::apply_mispricing(c.fair_value, c.s));
    }
}

TEST(MispricingDaily, RootModuliAreThePolynomialsRoots) {
    struct Case {
        const char* name;
        double phi;
        double theta;
    };
    // These rows keep (φ + θ)² − 4θ positive. φ = 0.5 and θ = −0.3 give 0.04 + 1.2 = 1.24 and
    // roots near 0.657 and −0.457, the one case that needs −modulus below. The explosive row has a
    // root near 1.59: moduli above 1 are not capped.
    const Case real_roots[] = {
        {"defaults", phi, theta},
        {"no momentum", 0.9, 0.0},
        {"negative theta", 0.5, -0.3},
        {"explosive", 1.5, 0.25},
    };
    for (const Case& c : real_roots) {
        SCOPED_TRACE(c.name);
        const qv::RootModuli moduli = qv::characteristic_root_moduli(c.phi, c.theta);
        // Each modulus belongs to a root z of z² − (φ + θ) z + θ; the roots are real here, so
        // one of ±modulus is it.
        for (const double modulus : {moduli.first, moduli.second}) {
            const auto residual = [&](double z) { return z * z - (c.phi + c.theta) * z + c.theta; };
            EXPECT_LT(std::min(std::fabs(residual(modulus)), std::fabs(residual(-modulus))), 1e-12);
        }
        // The same root returned twice would pass the residual check. The product of the two roots
        // is θ, so this ties the moduli together as a pair.
        EXPECT_NEAR(moduli.first * moduli.second, std::fabs(c.theta), 1e-12);
    }
    // Exact equality also fixes the order, larger modulus first. With θ = 0 the polynomial is z(z
    // − φ), so φ and 0 must come out without rounding error.
    const qv::RootModuli defaults = qv::characteristic_root_moduli(phi, theta);
    EXPECT_EQ(defaults.first, 0.9846051245176521);
    EXPECT_EQ(defaults.second, 0.253908895835244);
    const qv::RootModuli no_momentum = qv::characteristic_root_moduli(phi, 0.0);
    EXPECT_EQ(no_momentum.first, phi);
    EXPECT_EQ(no_momentum.second, 0.0);
}

// Complex roots are conjugates with product θ, so both have modulus √θ; φ = 0.2 and θ = 0.6 give
// the discriminant 0.64 − 2.4 = −1.76. A NaN φ ends in the same result, 0.5 for θ = 0.25, while a
// NaN θ gives NaN.
TEST(MispricingDaily, ComplexOrNanDiscriminantGivesRootOfTheta) {
    struct Case {
        const char* name;
        double phi;
        double theta;
        double modulus;
    };
    const Case cases[] = {
        {"complex roots", 0.2, 0.6, std::sqrt(0.6)},
        {"NaN phi", NaN, 0.25, 0.5},
        {"NaN theta", 0.9, NaN, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::RootModuli moduli = qv::characteristic_root_moduli(c.phi, c.theta);
        expect_same(c.modulus, moduli.first);
        expect_same(c.modulus, moduli.second);
    }
}

TEST(MispricingDaily, ImpulseResponseFollowsTheRoots) {
    // With distinct real roots r1 and r2 the response on day k is (r1^(k+1) − r2^(k+1)) /
    // (r1 − r2), a closed form the recurrence does not use.
    const double a = phi + theta;
    const double root = std::sqrt(a * a - 4.0 * theta);
    const double r1 = (a + root) / 2.0;
    const double r2 = (a - root) / 2.0;
    std::vector<double> response(200);
    qv::fill_impulse_response(response, phi, theta);
    // While day k is compared, p1 and p2 hold the powers k + 1, so they start at the first power
    // and are multiplied after the check. Day 0 then gives (r1 − r2) / (r1 − r2) = 1.
    double p1 = r1;
    double p2 = r2;
    for (std::size_t k = 0; k < response.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(response[k], (p1 - p2) / (r1 - r2), 1e-12);
        p1 *= r1;
        p2 *= r2;
    }
    // Each value is (φ + θ) times the last minus θ times the one before: 1.2385² − 0.25 is about
    // 1.2839. The closed form agrees only within a tolerance, so these literals pin the exact
    // bits.
    const double head[] = {1.0, 1.2385140203528962, 1.2839169786106939};
    for (std::size_t k = 0; k < std::size(head); ++k) EXPECT_EQ(response[k], head[k]);
}

TEST(MispricingDaily, ImpulseResponseLengthIsCheckedBeforeAnyAllocation) {
    // Day 0 counts, so the length is the horizon plus one. Adding 1 to the largest int64_t
    // overflows a signed sum, and that row must yield nullopt, not a wrapped length.
    const std::size_t most = std::vector<double>().max_size();
    struct Case {
        const char* name;
        std::int64_t horizon_days;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {"day 0 alone", 0, 1},
        {"two days", 2, 3},
        {"the most a vector holds", static_cast<std::int64_t>(most - 1), most},
        {"one more than a vector holds", static_cast<std::int64_t>(most), std::nullopt},
        {"top of the range overflows", std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::impulse_response_length(c.horizon_days), c.length);
    }
}
