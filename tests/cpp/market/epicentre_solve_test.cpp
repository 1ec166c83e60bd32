#include "market/factors.h"

#include "numeric.h"
#include "portable_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using qv::market::EpicentreParts;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double MARKET = qv::market::EPICENTRE_MARKET_SHARE;
constexpr double SECTOR = qv::market::EPICENTRE_SECTOR_SHARE;

TEST(EpicentreSolve, HoldsItsTwoEquationsInsideTheInterval) {
    for (const double extra : {0.61, 0.8, 1.0, 1.5, 1.93, 2.5, 3.5, 4.0}) {
        SCOPED_TRACE(extra);
        const EpicentreParts squares = qv::market::epicentre_squares(extra);
        ASSERT_GT(squares.home, 0.0);
        ASSERT_GT(squares.away, 0.0);
        // The roster's mean non-market variance is held...
        EXPECT_NEAR(SECTOR * squares.home + (1.0 - SECTOR) * squares.away, 1.0, 1e-12);
        // ...and an epicentre name's total variance is extra² times any other name's.
        const double home_total = MARKET + (1.0 - MARKET) * squares.home;
        const double away_total = MARKET + (1.0 - MARKET) * squares.away;
        EXPECT_NEAR(home_total / away_total, extra * extra, 1e-12 * extra * extra);
    }
}

TEST(EpicentreSolve, NoExtraMovesNobody) {
    const EpicentreParts gains = qv::market::epicentre_gains(1.0);
    EXPECT_EQ(gains.home, 1.0);
    EXPECT_EQ(gains.away, 1.0);
}

TEST(EpicentreSolve, TheIntervalEndsAreWhereASquareVanishes) {
    const double below = qv::market::epicentre_squares(qv::market::EPICENTRE_EXTRA_MIN).home;
    const double above = qv::market::epicentre_squares(qv::market::EPICENTRE_EXTRA_MAX).away;
    EXPECT_NEAR(below, 0.0, 1e-14);
    EXPECT_NEAR(above, 0.0, 1e-14);
}

// The floors come after both squares are solved: the epicentre's square is formed from the
// other names' square before that one is floored.
TEST(EpicentreSolve, FloorsEachSquareAfterTheSolve) {
    struct Case {
        const char* name;
        double extra;
    };
    const Case cases[] = {{"below the interval", 0.5}, {"above it", 4.5}, {"far above", 40.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double q = c.extra * c.extra - 1.0;
        const double away = (q * -0.03990404 + 0.6084) / ((q * 0.1019 + 1.0) * 0.6084);
        const double home = q * 0.3916 / 0.6084 + c.extra * c.extra * away;
        const EpicentreParts gains = qv::market::epicentre_gains(c.extra);
        EXPECT_EQ(gains.home, home > 0.0 ? qv::math::sqrt(home) : 0.0);
        EXPECT_EQ(gains.away, away > 0.0 ? qv::math::sqrt(away) : 0.0);
    }
}

TEST(EpicentreSolve, NanStaysNan) {
    const EpicentreParts gains = qv::market::epicentre_gains(NaN);
    EXPECT_TRUE(std::isnan(gains.home));
    EXPECT_TRUE(std::isnan(gains.away));
}

// Inside the interval the floors never bite, so the tick's factors are the bits it had when it
// floored the other names' square first.
TEST(EpicentreSolve, InsideTheIntervalMatchesTheEarlierFloorOrderBitForBit) {
    for (int i = 1; i < 400; ++i) {
        const double extra = 0.6053 + (4.0306 - 0.6053) * i / 400.0;
        SCOPED_TRACE(extra);
        const double e2 = extra * extra;
        const double t = e2 - 1.0;
        const double a =
            qv::nan_max((-0.03990404 * t + 0.6084) / ((0.1019 * t + 1.0) * 0.6084), 0.0);
        const double b = qv::nan_max(0.3916 * t / 0.6084 + e2 * a, 0.0);
        const EpicentreParts gains = qv::market::epicentre_gains(extra);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(gains.home),
                  std::bit_cast<std::uint64_t>(qv::math::sqrt(b)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(gains.away),
                  std::bit_cast<std::uint64_t>(qv::math::sqrt(a)));
    }
}

}  // namespace
