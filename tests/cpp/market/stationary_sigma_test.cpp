/*
 * Checks stationary_mispricing_sigma against an independent calculation: settled_sigma steps the
 * variance of the two-lag process until it stops moving, and the function must land on the same
 * width. Parameters with no finite stationary width must give an empty optional, while zero
 * innovations must give a real zero.
 */
#include "market/factors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    const char* name;
    double sigma;
    double phi;
    double theta;
};

// The variance of sₜ = (φ + θ)·sₜ₋₁ − θ·sₜ₋₂ + εₜ carried forward from rest until it settles.
double settled_sigma(double sigma, double phi, double theta) {
    const double b1 = phi + theta;
    const double b2 = -theta;
    double var_now = 0.0;
    double var_before = 0.0;
    double cov = 0.0;  // Cov(sₜ, sₜ₋₁)
    for (int step = 0; step < 20000; ++step) {
        const double var_next = b1 * b1 * var_now + b2 * b2 * var_before +
                                2.0 * b1 * b2 * cov + sigma * sigma;
        // Needs var_now before it is overwritten below: Cov(sₜ₊₁, sₜ) = b1·Var(sₜ) + b2·Cov(sₜ,
        // sₜ₋₁), so shifting the variances first would mix two time steps.
        const double cov_next = b1 * var_now + b2 * cov;
        var_before = var_now;
        var_now = var_next;
        cov = cov_next;
    }
    return std::sqrt(var_now);
}

TEST(StationaryMispricingSigma, IsWhereTheProcessSettles) {
    const Case cases[] = {
        {"defaults", 0.01, qv::market::DAILY_MISPRICING_PHI, qv::market::DAILY_MISPRICING_THETA},
        {"no momentum", 0.2, 0.9, 0.0},
        {"negative theta", 1.0, 0.5, -0.3},
        {"strong momentum", 3.0, 0.2, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> sigma =
            qv::market::stationary_mispricing_sigma(c.sigma, c.phi, c.theta);
        ASSERT_TRUE(sigma.has_value());
        const double settled = settled_sigma(c.sigma, c.phi, c.theta);
        // Relative tolerance, so rows of different scale are held equally tightly. With φ = 0.9, θ
        // = 0 and σ = 0.2 the variance settles at 0.04 / (1 − 0.81) ≈ 0.2105, a width of about
        // 0.459.
        EXPECT_NEAR(*sigma, settled, 1e-9 * settled);
    }
}

TEST(StationaryMispricingSigma, NothingWithoutAStationaryWidth) {
    // φ = 1 puts a root of z² − (φ + θ)z + θ at exactly 1 and φ = 1.5 puts one above it, so the
    // variance grows without bound. With 1e200 the process is stationary, but the squared
    // innovation overflows.
    const Case cases[] = {
        {"theta 1 makes the denominator 0", 1.0, 0.9, 1.0},
        {"a unit root", 1.0, 1.0, 0.25},
        {"explosive", 1.0, 1.5, 0.25},
        {"NaN theta", 1.0, 0.9, NaN},
        {"NaN phi", 1.0, NaN, 0.25},
        {"a variance past the double range", 1e200, 0.9, 0.25},
        {"an infinite innovation", std::numeric_limits<double>::infinity(), 0.9, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(qv::market::stationary_mispricing_sigma(c.sigma, c.phi, c.theta));
    }
}

TEST(StationaryMispricingSigma, ZeroInnovationsRestAtZero) {
    EXPECT_EQ(qv::market::stationary_mispricing_sigma(0.0, 0.9, 0.25), 0.0);
    EXPECT_EQ(qv::market::stationary_mispricing_sigma(-0.0, 0.9, 0.25), 0.0);
}

}  // namespace
