/*
 * Checks how news events become a company's price drive, volume boost and intraday absorption,
 * mostly against tables of hand-worked values. The plain scan news_drive is first tested on such
 * numbers and then serves as the reference for NewsIndex, which must be built from the events
 * before it is queried and must agree with the scan bit for bit. The weights that both take as an
 * argument come from news_weights, which has a test of its own. Parameters start from the default
 * preset and are changed on a local copy, so no test depends on another.
 */
#include "market/news.h"

#include "params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::ModelParams;
using qv::market::NewsEvent;
using qv::market::NewsImpact;
using qv::market::NewsIndex;
using qv::market::NewsWeights;

// As an impact this must carry through to the result, unlike an absent or zero impact, which adds
// nothing.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// DEFAULT_PRESET has to name an existing preset, because the lookup is dereferenced directly. The
// return is by value, so a test can overwrite fields without changing what the next test starts
// from.
ModelParams base_params() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The optionals set the scope: neither given is market-wide news, a sector alone is sector news,
// and a ticker is company news that also reaches peers in the sector it is filed under.
NewsEvent event(std::optional<std::string> ticker, std::optional<std::string> sector,
                std::optional<double> impact) {
    return NewsEvent{.ticker = std::move(ticker), .sector = std::move(sector),
                     .price_impact = impact};
}

// Each single-event case is read from the seat of one energy company. The sign of the impact picks
// the peer weight: 0.02 on a peer gives 0.05 × 0.02 = 0.001, while -0.02 gives 0.1 × -0.02 =
// -0.002. The company's own news counts in full, whatever sector it is filed under.
TEST(NewsDrive, WeighsEachImpulseByItsScope) {
    // Four different weights, so an event handled under the wrong scope gives a different number.
    const NewsWeights weights{.market = 0.3, .sector = 0.5, .peer_up = 0.05, .peer_down = 0.1};
    struct Case {
        const char* name;
        NewsEvent news;
        double total;
        // The market-wide portion of total, not an addition to it: the first case expects 0.006 in
        // both fields.
        double market;
    };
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

    // Contributions add up, and a NaN in sector news spoils total alone. The market portion is
    // summed from market-wide events only, so it stays at 0.3 × 0.01 = 0.003.
    const std::vector<NewsEvent> several{event(std::nullopt, std::nullopt, 0.01),
                                         event("XOM-3", std::nullopt, 0.02),
                                         event(std::nullopt, "energy", NaN)};
    const qv::market::NewsDrive drive = qv::market::news_drive(several, "XOM-3", "energy", weights);
    EXPECT_TRUE(std::isnan(drive.total));
    EXPECT_DOUBLE_EQ(drive.market, 0.003);
}

// The scan walks the whole event list for one company, while the index is built once per list and
// then asked for each company. Both must add the same terms in the same order.
TEST(NewsIndex, GivesEachCompanyThePlainScansDriveBitForBit) {
    // Sums like 0.1 + 0.2 + 0.3 round differently in another order, and the weights differ by
    // scope, so a company reading an event out of order or in the wrong role shows in the bits.
    const NewsWeights weight_sets[] = {
        {.market = 0.3, .sector = 0.5, .peer_up = 0.05, .peer_down = 0.1},
        {.market = 1.0, .sector = 1.0, .peer_up = 1.0, .peer_down = 1.0},
    };
    struct Company {
        const char* id;
        const char* sector;
    };
    // Two energy names, two in technology, one in a sector no event names, one whose id no event
    // names in a sector only a ticker event without the sector points at.
    const Company companies[] = {{"XOM-3", "energy"},       {"CVX-4", "energy"},
                                 {"AAPL-0", "technology"}, {"MSFT-1", "technology"},
                                 {"NEE-2", "utilities"},   {"DOW-5", "materials"}};
    struct Case {
        const char* name;
        std::vector<NewsEvent> news;
    };
    // The two mixed cases hold the same events, one list reversed. In the case with several events
    // for one name, the first company under the first weights adds 0.005 + 0.2 - 0.03 + 0.3 + 0.01
    // - 0.1 = 0.385, so its own and its peers' terms must interleave as listed.
    const Case cases[] = {
        {"market-wide",
         {event(std::nullopt, std::nullopt, 0.1), event(std::nullopt, std::nullopt, 0.2),
          event(std::nullopt, std::nullopt, 0.3)}},
        {"sector",
         {event(std::nullopt, "energy", 0.1), event(std::nullopt, "technology", -0.2),
          event(std::nullopt, "energy", 0.2), event(std::nullopt, "energy", 0.3)}},
        {"ticker, own sector and peers",
         {event("XOM-3", "energy", 0.1), event("CVX-4", "energy", -0.2),
          event("AAPL-0", "technology", 0.3), event("CVX-4", "energy", 0.3)}},
        {"ticker filed elsewhere or without a sector",
         {event("XOM-3", "technology", 0.1), event("MSFT-1", std::nullopt, 0.2),
          event("AAPL-0", "energy", -0.3), event("DOW-5", std::nullopt, 0.3)}},
        {"unknown ticker",
         {event("ZZZ-9", "energy", 0.1), event("ZZZ-9", std::nullopt, 0.2),
          event(std::nullopt, std::nullopt, 0.3), event("ZZZ-9", "energy", -0.3)}},
        {"several events for one name among its peers'",
         {event("CVX-4", "energy", 0.1), event("XOM-3", "energy", 0.2),
          event("CVX-4", "energy", -0.3), event("XOM-3", std::nullopt, 0.3),
          event("CVX-4", "energy", 0.2), event("XOM-3", "energy", -0.1)}},
        {"mixed scopes, one order",
         {event(std::nullopt, std::nullopt, 0.1), event("XOM-3", "energy", 0.2),
          event(std::nullopt, "energy", 0.3), event("AAPL-0", "technology", -0.2),
          event("CVX-4", "energy", 0.1), event(std::nullopt, "technology", 0.3),
          event(std::nullopt, std::nullopt, -0.3)}},
        {"mixed scopes, the reverse order",
         {event(std::nullopt, std::nullopt, -0.3), event(std::nullopt, "technology", 0.3),
          event("CVX-4", "energy", 0.1), event("AAPL-0", "technology", -0.2),
          event(std::nullopt, "energy", 0.3), event("XOM-3", "energy", 0.2),
          event(std::nullopt, std::nullopt, 0.1)}},
        {"absent, zero and NaN impulses",
         {event("XOM-3", "energy", std::nullopt), event(std::nullopt, std::nullopt, 0.1),
          event("CVX-4", "energy", 0.0), event(std::nullopt, "energy", 0.2),
          event("AAPL-0", "technology", NaN), event("XOM-3", std::nullopt, 0.3)}},
        {"no news", {}},
    };
    // Comparing the integer patterns lets a NaN match an identical NaN, which double equality
    // would reject, and tells 0.0 from -0.0.
    const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    // One index for every case, as a tick reuses it: nothing of a build may reach the next.
    NewsIndex index;
    // With all weights at 1 in the second set, a mistaken role no longer changes a term's size,
    // which leaves membership and summing order as what the bits can show.
    for (const NewsWeights& weights : weight_sets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Building again replaces the earlier contents without a separate reset. The empty
            // list follows the NaN case, so any leftover would turn its expected zero drive into
            // something else.
            index.build(c.news, weights);
            for (const Company& company : companies) {
                SCOPED_TRACE(company.id);
                const qv::market::NewsDrive scan =
                    qv::market::news_drive(c.news, company.id, company.sector, weights);
                const qv::market::NewsDrive indexed = index.drive(company.id, company.sector);
                EXPECT_EQ(bits(indexed.total), bits(scan.total));
                EXPECT_EQ(bits(indexed.market), bits(scan.market));
            }
        }
    }
}

// Both peer weights are multiplied by 1 + coupling × crisis weight, here 1 + 8 × 0.5 = 5, which
// gives 0.25 and 0.4. Market and sector weights pass through unchanged.
TEST(NewsDrive, PeerWeightsRiseWithTheCrisisWeight) {
    ModelParams params = base_params();
    params.news_peer_weight = 0.05;
    params.news_peer_weight_down = 0.08;
    params.news_peer_vix_coupling = 8.0;
    const NewsWeights calm = qv::market::news_weights(params, 0.0);
    const NewsWeights stressed = qv::market::news_weights(params, 0.5);
    // Exact equality holds because a crisis weight of zero makes the multiplier exactly 1.
    EXPECT_EQ(calm.peer_up, 0.05);
    EXPECT_EQ(calm.peer_down, 0.08);
    EXPECT_DOUBLE_EQ(stressed.peer_up, 0.05 * 5.0);
    EXPECT_DOUBLE_EQ(stressed.peer_down, 0.08 * 5.0);
    EXPECT_EQ(stressed.market, params.news_market_weight);
    EXPECT_EQ(stressed.sector, params.news_sector_weight);

    // Zero coupling switches the effect off, even at a crisis weight of 0.5.
    params.news_peer_vix_coupling = 0.0;
    EXPECT_EQ(qv::market::news_weights(params, 0.5).peer_up, 0.05);
}

// An impact can name a company by ticker, by its single sector or through the sector list. The
// reversal flag defaults to false because one case alone needs it.
NewsImpact impact(std::vector<std::string> sectors, std::optional<std::string> ticker,
                  std::optional<std::string> sector, double remaining, bool reversal = false) {
    return NewsImpact{.sectors = std::move(sectors),
                      .ticker = std::move(ticker),
                      .sector = std::move(sector),
                      .remaining_impact = remaining,
                      .reversal_phase = reversal};
}

// The tabled values follow 1 + 100 × the summed size of the matching impacts, with a ceiling of
// 10: 0.004 gives 1.4, and 0.5 would give 51 but stops at 10. The sign does not matter, an impact
// in reversal is skipped, and one that matches in several ways still counts once.
TEST(NewsVolumeBoost, SumsTheUnspentImpactsThatNameTheCompany) {
    struct Case {
        const char* name;
        std::vector<NewsImpact> impacts;
        double boost;
    };
    // In the summed case the empty braces stand for absent optionals, so the second impact matches
    // through its sector list alone: 1 + 100 × (0.001 + 0.002) = 1.3.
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

// Pins both ends exactly, because a rounding residue at the close would leave part of an event
// unspent.
TEST(NewsAbsorbedShare, IsNothingAtTheOpenAndWholeAtTheClose) {
    ModelParams params = base_params();
    params.news_absorption_drift_share = 0.12;
    // Times before the open, even minus infinity, have to give exact zeros and not a negative
    // share or a NaN.
    for (double t : {0.0, -3.0, -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(t);
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, t);
        EXPECT_EQ(share.share, 0.0);
        EXPECT_EQ(share.drift_share, 0.0);
    }
    // The session is 390 minutes long, and later times hold at the full share. The drift portion
    // then equals its configured 0.12.
    for (double t : {390.0, 391.0, 1e9}) {
        SCOPED_TRACE(t);
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, t);
        EXPECT_EQ(share.share, 1.0);
        EXPECT_EQ(share.drift_share, 0.12);
    }
}

// The share is a blend, (1 - d) × main decay + d × drift decay, where d is the drift share. A
// half-life of zero means even absorption, t / 390, so minute 39 gives 0.1. For the half drift
// case, minute 2 gives 0.75 × 0.5 + 0.5 × 0.5 = 0.625, of which 0.25 is drift.
TEST(NewsAbsorbedShare, FollowsItsHalfLives) {
    struct Case {
        const char* name;
        double half_life;
        double drift_share;
        double drift_half_life;
        double t;
        double share;
        // The part of share that comes from the drift term; it is included there, not added on
        // top.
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
        // All three settings are overwritten, since a value left from the preset would enter the
        // blend and shift the expected numbers.
        params.news_absorption_half_life = c.half_life;
        params.news_absorption_drift_share = c.drift_share;
        params.news_absorption_drift_half_life = c.drift_half_life;
        const qv::market::NewsShare share = qv::market::news_absorbed_share(params, c.t);
        EXPECT_DOUBLE_EQ(share.share, c.share);
        EXPECT_DOUBLE_EQ(share.drift_share, c.drift);
    }
}

// The differences between successive cumulative shares telescope, so a full session must hand out
// the whole event once, whatever the half-lives.
TEST(NewsAbsorbedShare, MinuteSharesSumBackToTheWholeEvent) {
    struct Case {
        const char* name;
        double half_life;
        double drift_share;
    };
    // A negative half-life keeps the preset's own settings. Zero could not serve as that marker,
    // because it already means even absorption.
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
        // Minute m covers the step from m to m + 1, so the last pass reads the share at 390, where
        // it is 1. The starting value of 0 for previous matches the share at the open.
        for (int m = 0; m < 390; ++m) {
            const double next = qv::market::news_absorbed_share(params, m + 1.0).share;
            // Scaled so that even absorption gives about 1 each minute. A negative value would
            // mean the cumulative share had fallen.
            const double minute_share = 390.0 * (next - previous);
            EXPECT_GE(minute_share, 0.0);
            total = total + minute_share / 390.0;
            previous = next;
        }
        // The tolerance covers the rounding of 390 differences, scalings and additions.
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
}

}  // namespace
