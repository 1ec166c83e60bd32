/*
 * Pins how news acts on one company, XOM-3 in energy: the weight each event has in its drive, the
 * lift to its trading volume, and the share of an event absorbed by a given minute. news_weights
 * derives the weights from the parameters and a crisis weight, and news_drive applies such weights
 * to the events. Absorption is a cumulative curve from 0 at the open to 1 at minute 390, so what
 * one minute takes in is the difference between two points on it.
 */
#include "market/news.h"

#include "params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::ModelParams;
using qv::market::NewsEvent;
using qv::market::NewsImpact;
using qv::market::NewsWeights;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returned by value, so a test can change fields without affecting the others; whatever it does
// not set keeps the default preset's value.
ModelParams base_params() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

NewsEvent event(std::optional<std::string> ticker, std::optional<std::string> sector,
                std::optional<double> impact) {
    return NewsEvent{.ticker = std::move(ticker), .sector = std::move(sector),
                     .price_impact = impact};
}

TEST(NewsDrive, WeighsEachImpulseByItsScope) {
    const NewsWeights weights{.market = 0.3, .sector = 0.5, .peer_up = 0.05, .peer_down = 0.1};
    struct Case {
        const char* name;
        NewsEvent news;
        double total;
        double market;
    };
    // The company's own ticker takes the impact in full, whatever sector is named. Another ticker
    // counts as a peer only when the event's sector is the company's, and the sign of the impact
    // picks the weight: 0.02 gives 0.001 and −0.02 gives −0.002. Without a ticker the sector
    // decides, and with neither the event is market-wide and enters the market part as well as the
    // total.
    const Case cases[] = {
        {"market-wide", event(std::nullopt, std::nullopt, 0.02), 0.3 * 0.02, 0.3 * 0.02},
        {"own sector", event(std::nullopt, "energy", 0.02), 0.5 * 0.02, 0.0},
        {"another sector", event(std::nullopt, "utilities", 0.02), 0.0, 0.0},
        {"own ticker, any sector", event("XOM-3", "utilities", -0.04), -0.04, 0.0},
        {"peer, good news", event("CVX-4", "energy", 0.02), 0.05 * 0.02, 0.0},
        {"peer, bad news", event("CVX-4", "energy", -0.02), 0.1 * -0.02, 0.0},
        {"other company elsewhere", event("AAPL-0", "technology", 0.02), 0.0, 0.0},
        {"other company, no sector", event("CVX-4", std::nullopt, 0.02), 0.0, 0.0},
        {"absent impact", event(std::nullopt, std::nullopt, std::nullopt), 0.0, 0.0},
        {"zero impact", event("XOM-3", std::nullopt, 0.0), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<NewsEvent> news{c.news};
        const qv::market::NewsDrive drive = qv::market::news_drive(news, "XOM-3", "energy", weights);
        EXPECT_DOUBLE_EQ(drive.total, c.total);
        EXPECT_DOUBLE_EQ(drive.market, c.market);
    }

    // The market part is summed apart from the total. The NaN of the sector event therefore spoils
    // the total, while the market part stays at 0.3 × 0.01 = 0.003.
    const std::vector<NewsEvent> several{event(std::nullopt, std::nullopt, 0.01),
                                         event("XOM-3", std::nullopt, 0.02),
                                         event(std::nullopt, "energy", NaN)};
    const qv::market::NewsDrive drive = qv::market::news_drive(several, "XOM-3", "energy", weights);
    EXPECT_TRUE(std::isnan(drive.total));
    EXPECT_DOUBLE_EQ(drive.market, 0.003);
}

// Both peer weights are multiplied by 1 + coupling × crisis weight, here 1 + 8 × 0.5 = 5; the
// market and sector weights are not. A crisis weight of 0 makes the factor exactly 1, so the calm
// figures can be compared with EXPECT_EQ.
TEST(NewsDrive, PeerWeightsRiseWithTheCrisisWeight) {
    ModelParams params = base_params();
    params.news_peer_weight = 0.05;
    params.news_peer_weight_down = 0.08;
    params.news_peer_vix_coupling = 8.0;
    const NewsWeights calm = qv::market::news_weights(params, 0.0);
    const NewsWeights stressed = qv::market::news_weights(params, 0.5);
    EXPECT_EQ(calm.peer_up, 0.05);
    EXPECT_EQ(calm.peer_down, 0.08);
    EXPECT_DOUBLE_EQ(stressed.peer_up, 0.05 * 5.0);
    EXPECT_DOUBLE_EQ(stressed.peer_down, 0.08 * 5.0);
    EXPECT_EQ(stressed.market, params.news_market_weight);
    EXPECT_EQ(stressed.sector, params.news_sector_weight);

    // A coupling of 0 switches the crisis effect off, even at a crisis weight of 0.5.
    params.news_peer_vix_coupling = 0.0;
    EXPECT_EQ(qv::market::news_weights(params, 0.5).peer_up, 0.05);
}

NewsImpact impact(std::vector<std::string> sectors, std::optional<std::string> ticker,
                  std::optional<std::string> sector, double remaining, bool reversal = false) {
    return NewsImpact{.sectors = std::move(sectors),
                      .ticker = std::move(ticker),
                      .sector = std::move(sector),
                      .remaining_impact = remaining,
                      .reversal_phase = reversal};
}

// The boost is 1 + 100 × the sum of |remaining_impact| over the matching impacts, at most 10:
// 0.004 gives 1.4, and 0.5 would give 51 but is capped. An impact matches by ticker, by sector or
// by an entry of its sector list, and counts once however many of these agree. One in its reversal
// phase adds nothing.
TEST(NewsVolumeBoost, SumsTheUnspentImpactsThatNameTheCompany) {
    struct Case {
        const char* name;
        std::vector<NewsImpact> impacts;
        double boost;
    };
    const Case cases[] = {
        {"none", {}, 1.0},
        {"by ticker", {impact({}, "XOM-3", std::nullopt, 0.004)}, 1.4},
        {"by sector", {impact({}, std::nullopt, "energy", 0.003)}, 1.3},
        {"by sector list", {impact({"utilities", "energy"}, std::nullopt, std::nullopt, 0.002)},
         1.2},
        {"bad news lifts too", {impact({}, "XOM-3", std::nullopt, -0.004)}, 1.4},
        {"in reversal", {impact({}, "XOM-3", std::nullopt, 0.004, true)}, 1.0},
        {"elsewhere", {impact({"utilities"}, "CVX-4", "materials", 0.004)}, 1.0},
        {"named three ways, counted once", {impact({"energy"}, "XOM-3", "energy", 0.001)}, 1.1},
        {"summed", {impact({}, "XOM-3", std::nullopt, 0.001), impact({"energy"}, {}, {}, 0.002)},
         1.3},
        {"capped at ten", {impact({}, "XOM-3", std::nullopt, 0.5)}, 10.0},
        {"zero impact", {impact({}, "XOM-3", std::nullopt, 0.0)}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(qv::market::news_volume_boost(c.impacts, "XOM-3", "energy"), c.boost);
    }
}

// Times outside the session are held to its ends, so both ends are compared exactly. At the close
// drift_share is the whole configured 0.12: the drift is a part of the share of 1, not an addition
// to it.
TEST(NewsAbsorbedShare, IsNothingAtTheOpenAndWholeAtTheClose) {
    ModelParams params = base_params();
    params.news_absorption_drift_share = 0.12;
    for (double t : {0.0, -3.0, -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(t);
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, t);
        EXPECT_EQ(share.share, 0.0);
        EXPECT_EQ(share.drift_share, 0.0);
    }
    for (double t : {390.0, 391.0, 1e9}) {
        SCOPED_TRACE(t);
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, t);
        EXPECT_EQ(share.share, 1.0);
        EXPECT_EQ(share.drift_share, 0.12);
    }
}

// The share is the absorption curve times (1 − drift share) plus the drift curve times the drift
// share, and the returned drift_share is that second term alone. In the half drift row t = 2 is
// two absorption half-lives but one drift half-life, giving 0.375 + 0.25 = 0.625. A half-life of 0
// selects the straight line t / 390, so minute 39 gives 0.1.
TEST(NewsAbsorbedShare, FollowsItsHalfLives) {
    struct Case {
        const char* name;
        double half_life;
        double drift_share;
        double drift_half_life;
        double t;
        double share;
        double drift;
    };
    // After one half-life half the decay is done, rescaled by 1 − 2^(−390/h), which is 1 to
    // double precision for h = 1.
    const Case cases[] = {
        {"even absorption", 0.0, 0.0, 0.0, 39.0, 0.1, 0.0},
        {"one half-life", 1.0, 0.0, 0.0, 1.0, 0.5, 0.0},
        {"two half-lives", 1.0, 0.0, 0.0, 2.0, 0.75, 0.0},
        {"half drift", 1.0, 0.5, 2.0, 2.0, 0.75 * 0.5 + 0.5 * 0.5, 0.25},
        {"even drift", 1.0, 0.5, 0.0, 39.0, (1.0 - std::pow(2.0, -39.0)) * 0.5 + 0.05, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = base_params();
        params.news_absorption_half_life = c.half_life;
        params.news_absorption_drift_share = c.drift_share;
        params.news_absorption_drift_half_life = c.drift_half_life;
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, c.t);
        EXPECT_DOUBLE_EQ(share.share, c.share);
        EXPECT_DOUBLE_EQ(share.drift_share, c.drift);
    }
}

TEST(NewsAbsorbedShare, MinuteSharesSumBackToTheWholeEvent) {
    struct Case {
        const char* name;
        double half_life;
        double drift_share;
    };
    // A half-life of −1 is a marker for the loop below to leave the preset's own values in place.
    // With a half-life of 200 the raw decay reaches only 1 − 2^(−1.95), about 0.74, by the close,
    // so the rescaling is far from 1 in that row.
    const Case cases[] = {
        {"default preset", -1.0, -1.0},
        {"even", 0.0, 0.0},
        {"slow", 200.0, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = base_params();
        if (c.half_life >= 0.0) {
            params.news_absorption_half_life = c.half_life;
            params.news_absorption_drift_share = c.drift_share;
        }
        double total = 0.0;
        double previous = 0.0;
        // previous starts at 0, the share at the open, and each pass asks for the end of minute m,
        // so the last call is at t = 390. The differences telescope to 1 within rounding. The
        // factor 390 makes an even curve give about 1 in each minute.
        for (int m = 0; m < 390; ++m) {
            const double next = qv::market::news_absorbed_share(params, m + 1.0).share;
            const double minute_share = 390.0 * (next - previous);
            // A negative value would mean that the cumulative curve falls and takes back news
            // already absorbed.
            EXPECT_GE(minute_share, 0.0);
            total = total + minute_share / 390.0;
            previous = next;
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
}

}  // namespace
