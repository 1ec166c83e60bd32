// One minute of the price model (simulate_market_tick) over a small roster: its draws and their
// order, the session's shape, the closing auction, the breaker, flow impact and the write-back.

#include "market/price_model.h"

#include "economy/state.h"
#include "market/news.h"
#include "market_maker.h"
#include "microstructure.h"
#include "numeric.h"
#include "params.h"
#include "portable_math.h"
#include "rng.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Counting;
using qv::DrawKind;
using qv::DrawSite;
using qv::GameRng;
using qv::ModelParams;
using qv::TickCompany;
using qv::market::MarketStatus;
using qv::market::MarketTickInputs;
using qv::market::MarketTickResult;
using qv::market::NewsImpact;
using qv::market::OrderVolume;
using qv::market::TickerVolume;

// Serves both as broken input data and, in the breaker table, as the marker for a price that stays
// inside the band.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Stricter than == because 0.0 and -0.0 differ, and looser because a NaN equals a NaN with the
// same bits.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The figures are chosen for easy arithmetic: an average volume of 390000 is 1000 shares a minute
// over 390 minutes, and 1e6 shares outstanding make the market cap the price times a million. News
// finds the company under the ticker joined with its index, such as AAA-0, while order flow uses
// the bare ticker.
TickCompany company(std::string ticker, std::string sector, std::uint64_t index,
                    double price = 100.0) {
    const qv::InstrumentInit init{
        .ticker = std::move(ticker),
        .sector = std::move(sector),
        .initial_price = price,
        .shares_outstanding = 1e6,
        .eps = 5.0,
        .book_value_per_share = 40.0,
        .revenue_growth = 0.05,
        .avg_volume = 390000.0,
        .beta = 1.2,
        .short_interest = 1e4,
    };
    return qv::to_tick_company(init, index);
}

using Minute = qv::test::MinuteScene;

// No factor noise: with no sigma anywhere the model price follows the mispricing law alone.
void make_quiet(Minute& minute) {
    minute.params.sector_factor_sigma = 0.0;
    minute.params.idio_sigma_scale = 0.0;
}

// What one run leaves behind, apart from the changes made to the roster itself. The count comes
// from the counting wrapper and the records from the generator's log, so a test can check one
// against the other.
struct Ticked {
    MarketTickResult result;
    std::vector<qv::DrawRecord> draws;
    std::uint64_t count;
};

// Changes the roster in place, so a comparison needs a fresh roster for each run. The generator is
// rebuilt from the seed on each call, which gives two runs with the same seed the same stream of
// numbers.
Ticked run(std::vector<TickCompany>& roster, const MarketTickInputs& inputs,
        std::uint64_t seed = 7) {
    GameRng rng = GameRng::seeded(seed, 54);
    // The log has to be attached before the tick draws, because the records are read back from it
    // afterwards.
    rng.set_log(qv::DrawLog{.records = {}, .from_day = 0, .to_day = 0});
    // The tick draws through this wrapper and not from the generator directly; otherwise the count
    // would stay behind.
    Counting draws(rng);
    // Braced initialisers are evaluated from left to right, so the tick has finished before count
    // is read. Moving count ahead of result would break that.
    Ticked out{.result = qv::market::simulate_market_tick(roster, inputs, draws),
            .draws = {},
            .count = draws.count()};
    // Copied out because the generator and its log end with this function.
    out.draws = rng.log()->records;
    return out;
}

// Two companies share a sector and two stand alone, at four different prices. Each index equals
// the roster position, which lets tests use one k for both.
std::vector<TickCompany> two_sector_roster() {
    std::vector<TickCompany> roster;
    roster.push_back(company("AAA", "technology", 0));
    roster.push_back(company("BBB", "technology", 1, 50.0));
    roster.push_back(company("CCC", "energy", 2, 20.0));
    roster.push_back(company("DDD", "healthcare", 3, 75.0));
    return roster;
}

// Spells out the full sequence of draws for each phase, since one extra or swapped draw would
// shift every later number from the same seed. With two active companies an open minute takes 1 +
// 2 + 2 × 2 + 2 × 4 = 15 draws, a minute outside the session takes 7 and a closed one takes none.
TEST(PriceModelMinute, DrawsInTheFixedOrderWithSiteAndTag) {
    struct Label {
        DrawSite site;
        std::uint32_t tag;
        DrawKind kind;
    };
    struct Case {
        const char* name;
        MarketStatus phase;
        bool counterfactual;
        bool draws;
        // Settlement draws belong to the open session alone; the other trading phases stop after
        // the factor draws.
        bool settles;
    };
    const Case cases[] = {
        {"closed", MarketStatus::closed, false, false, false},
        {"pre-market", MarketStatus::pre_market, false, true, false},
        {"after hours", MarketStatus::after_hours, true, true, false},
        {"open", MarketStatus::open, false, true, true},
        {"open with the depth counterfactual", MarketStatus::open, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TickCompany> roster = two_sector_roster();
        // Bankruptcy and not being public are two separate reasons to sit out, so one company is
        // given each.
        roster[1].is_bankrupt = true;
        roster[3].is_public = false;
        // A deep copy taken before the tick, as run overwrites the roster.
        const std::vector<TickCompany> before = roster;
        Minute minute;
        MarketTickInputs inputs = minute.inputs(c.phase, 0.5);
        inputs.depth_counterfactual = c.counterfactual;
        const Ticked r = run(roster, inputs);

        std::vector<Label> expected;
        if (c.draws) {
            expected.push_back({DrawSite::market_factor_z, 0, DrawKind::normal});
            expected.push_back({DrawSite::sector_z, 0, DrawKind::normal});
            expected.push_back({DrawSite::sector_z, 1, DrawKind::normal});
            // The tags are roster positions, 0 and 2, not positions among the active companies.
            // Both draws of one company come together before the next company starts.
            for (std::uint32_t i : {0u, 2u}) {
                expected.push_back({DrawSite::factor_idio_z, i, DrawKind::normal});
                expected.push_back({DrawSite::stash_u, i, DrawKind::uniform});
            }
            if (c.settles) {
                // Settlement is a second pass: it starts once all companies have their factor
                // draws, then takes four uniforms for each company in turn.
                for (std::uint32_t i : {0u, 2u}) {
                    for (int u = 0; u < 4; ++u) {
                        expected.push_back({DrawSite::settle_u, i, DrawKind::uniform});
                    }
                }
            }
        }
        // Stops the case on a length mismatch, since the loop below would otherwise read past the
        // shorter list.
        ASSERT_EQ(r.draws.size(), expected.size());
        // A draw that was taken but not logged would show up here.
        EXPECT_EQ(r.count, expected.size());
        for (std::size_t d = 0; d < expected.size(); ++d) {
            SCOPED_TRACE(d);
            EXPECT_EQ(r.draws[d].site, expected[d].site);
            EXPECT_EQ(r.draws[d].tag, expected[d].tag);
            EXPECT_EQ(r.draws[d].kind, expected[d].kind);
        }

        // The result vectors run parallel to active, so row k belongs to the company at roster
        // position active[k], here 0 or 2.
        const std::vector<std::size_t> active =
            c.draws ? std::vector<std::size_t>{0, 2} : std::vector<std::size_t>{};
        EXPECT_EQ(r.result.active, active);
        EXPECT_EQ(r.result.model_prices.size(), active.size());
        EXPECT_EQ(r.result.attribution.size(), active.size());
        EXPECT_EQ(r.result.shocks.size(), active.size());
        EXPECT_EQ(r.result.clamps.size(), active.size());
        // The counterfactual needs both the flag and an open session. The after-hours case sets
        // the flag and still expects empty vectors.
        const std::size_t counterfactual_rows = c.counterfactual && c.settles ? active.size() : 0;
        EXPECT_EQ(r.result.unbounded_prints.size(), counterfactual_rows);
        EXPECT_EQ(r.result.liquidity_shares.size(), counterfactual_rows);
        EXPECT_EQ(r.result.shared.sector_moves.size(), c.draws ? 2u : 0u);
        // Inactive companies are never touched; a closed minute touches nobody.
        for (std::size_t i : {1u, 3u}) {
            EXPECT_EQ(roster[i].stock.price, before[i].stock.price);
            EXPECT_FALSE(roster[i].stock.mispricing_s.has_value());
        }
        // A company has no mispricing until its first active minute writes one.
        EXPECT_EQ(roster[0].stock.mispricing_s.has_value(), c.draws);
    }
}

// Runs equal rosters on the same seed with the flag off and on. The flag may add output rows but
// must not take a draw or move a price, or measuring would change the thing measured.
TEST(PriceModelMinute, DepthCounterfactualDrawsNothingAndLeavesPricesAlone) {
    Minute minute;
    MarketTickInputs inputs = minute.inputs(MarketStatus::open, 0.3);
    std::vector<TickCompany> plain = two_sector_roster();
    std::vector<TickCompany> measured = two_sector_roster();
    const Ticked without = run(plain, inputs);
    inputs.depth_counterfactual = true;
    const Ticked with = run(measured, inputs);

    EXPECT_EQ(with.count, without.count);
    // All four companies are active here, so k indexes both the roster and the result rows.
    ASSERT_EQ(with.result.unbounded_prints.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(same_bits(measured[k].stock.price, plain[k].stock.price));
        EXPECT_TRUE(std::isfinite(with.result.unbounded_prints[k]));
        const double print = measured[k].stock.price;
        const double unbounded = with.result.unbounded_prints[k];
        // The tick stores the price it started from in this field, so the start can still be read
        // after the price has been overwritten.
        const double start = measured[k].stock.previous_tick_price.value();
        // Equal prints mean depth had no effect, and the share is defined as zero. Treating this
        // apart also avoids 0 / 0 when the price did not move at all.
        if (print == unbounded) {
            EXPECT_EQ(with.result.liquidity_shares[k], 0.0);
        } else {
            // The share is the part of the minute's log move due to limited depth. Moving from 100
            // to 102 when unlimited depth would have printed 101 gives ln(102/101) / ln(102/100),
            // about 0.4975.
            EXPECT_DOUBLE_EQ(with.result.liquidity_shares[k],
                             std::log(print / unbounded) / std::log(print / start));
        }
    }
}

// Recovers the shape factors from the outputs by dividing shaped values by unshaped ones, so the
// size of the random draws cancels out. At midday the volume shape is 0.3125 + 0.4 + about 0.354,
// or roughly 1.066.
TEST(PriceModelMinute, ShapesVolumeAndNoiseOverTheSession) {
    struct Case {
        const char* name;
        MarketStatus phase;
        // Position in the session, from 0 at the open to 1 at the close.
        double x;
        double noise_shape;
        double volume_shape;  // with the off-hours scale of 0.1 folded in
    };
    const Case cases[] = {
        {"open", MarketStatus::open, 0.0, 1.2, 2.9},
        {"midday", MarketStatus::open, 0.5, 1.0, 0.3125 + 0.4 + 2.0 * std::pow(0.5, 2.5)},
        {"close", MarketStatus::open, 1.0, 1.2, 2.4},
        {"pre-market", MarketStatus::pre_market, 0.0, 0.15, 0.03},
        {"after hours", MarketStatus::after_hours, 1.0, 0.15, 0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Minute minute;
        // One share a minute per unit of shape: no variance, state, move or noise multiplier.
        minute.params.volume_variance_gain = 0.0;
        minute.params.volume_idio_variance_gain = 0.0;
        minute.params.volume_move_floor = 1.0;
        minute.params.volume_move_response = 0.0;
        minute.params.volume_move_noise = 0.0;
        std::vector<TickCompany> roster{company("AAA", "technology", 0)};
        // Gives a million shares a minute per unit of shape, so rounding down to whole shares
        // stays within the tolerance of one share used below.
        roster[0].stock.avg_volume = 390e6;
        const Ticked r = run(roster, minute.inputs(c.phase, c.x));

        EXPECT_NEAR(r.result.model_volumes[0], c.volume_shape * 1e6, 1.0);
        // Model volume is a whole number of shares.
        EXPECT_EQ(r.result.model_volumes[0], std::floor(r.result.model_volumes[0]));
        const qv::market::AttributionRow& row = r.result.attribution[0];
        const qv::market::NoiseParts& noise = r.result.noise_parts[0];
        // The next line divides by this value, and a zero would make the ratio meaningless.
        ASSERT_NE(row.market_part, 0.0);
        // The attribution row keeps the part before the session shape is applied, while
        // noise_parts holds it afterwards, so the quotient is the shape itself.
        EXPECT_NEAR(noise.market / row.market_part, c.noise_shape, 1e-14);
        EXPECT_NEAR(noise.idio / row.idio_move, c.noise_shape, 1e-14);
        EXPECT_NEAR(r.result.contributions[0].random_noise, c.noise_shape * row.factor_move, 1e-15);
        // The stored variance is the square of the shaped scale. With the 1.2 shape at the open it
        // is 1.44 times the unshaped variance.
        const double scale = c.noise_shape * row.idio_scale;
        EXPECT_DOUBLE_EQ(r.result.idio_noise_variances[0], scale * scale);
    }
}

// The auction applies in the last minute alone, x = 389/390, and only while its setting is on. The
// other two cases each drop one of those conditions and must fall back to ordinary settlement.
TEST(PriceModelMinute, ClosingAuctionPrintsTheModelPriceAndKeepsTheMakerFlat) {
    struct Case {
        const char* name;
        double x;
        double closing_auction;
        bool auction;
    };
    const Case cases[] = {
        {"last minute", 389.0 / 390.0, 1.0, true},
        {"one minute earlier", 388.0 / 390.0, 1.0, false},
        {"auction switched off", 389.0 / 390.0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Minute minute;
        minute.params.closing_auction = c.closing_auction;
        // The book stays around the current price while the model moves 2% up, so the flow
        // buys from the maker and prints near the start, well away from the model price.
        minute.params.quote_model_weight = 0.0;
        minute.params.news_quote_revision = 0.0;
        // One entry for each roster position; this roster has one company.
        minute.extra_drift = {0.02};
        std::vector<TickCompany> roster{company("AAA", "technology", 0)};
        const Ticked r = run(roster, minute.inputs(MarketStatus::open, c.x));

        const double model = r.result.model_prices[0];
        // One market draw, two sector draws, two for the company and four for settlement, 9 in
        // all. The auction consumes the same draws although it prints the model price, so
        // switching it on does not shift later random numbers.
        EXPECT_EQ(r.count, 1u + 2u + 2u + 4u);
        if (c.auction) {
            EXPECT_TRUE(same_bits(roster[0].stock.price, model));
            // The auction leaves the inventory unset instead of writing a zero, so has_value tells
            // the two paths apart.
            EXPECT_FALSE(roster[0].stock.maker_inventory.has_value());
            EXPECT_EQ(r.result.absorbed[0], 0.0);
        } else {
            EXPECT_NE(roster[0].stock.price, model);
            EXPECT_TRUE(roster[0].stock.maker_inventory.has_value());
        }
    }
}

TEST(PriceModelMinute, BreakerHoldsTheModelPriceInsideTheBand) {
    struct Case {
        const char* name;
        double previous_close;
        double breaker_up;
        double breaker_down;
        double bound;  // NaN: inside the band
    };
    const Case cases[] = {
        {"inside", 100.0, 1.25, 0.75, NaN},
        {"above the band", 50.0, 1.25, 0.75, 62.5},
        {"below the band", 200.0, 1.25, 0.75, 150.0},
        {"crossed band: the floor wins", 100.0, 0.5, 0.9, 90.0},
        {"tiny close: the cent floor", 0.001, 1.25, 0.75, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Minute minute;
        make_quiet(minute);
        std::vector<TickCompany> free_roster{company("AAA", "technology", 0)};
        // Runs before the breaker settings change, to record the mispricing the model reaches
        // without the bound under test. Both runs share a seed and a start price, so any
        // difference comes from the band.
        const Ticked free = run(free_roster, minute.inputs(MarketStatus::pre_market, 0.0));
        minute.params.breaker_up = c.breaker_up;
        minute.params.breaker_down = c.breaker_down;
        std::vector<TickCompany> roster{company("AAA", "technology", 0)};
        // Moves the band and leaves the current price at 100, which puts the price outside the
        // band without changing the model's own move.
        roster[0].stock.previous_close = c.previous_close;
        const Ticked r = run(roster, minute.inputs(MarketStatus::pre_market, 0.0));

        const double fair = r.result.fair_values[0];
        const double unbanded = *free_roster[0].stock.mispricing_s;
        const double breaker = r.result.contributions[0].circuit_breaker;
        if (std::isnan(c.bound)) {
            EXPECT_EQ(breaker, 0.0);
            EXPECT_TRUE(same_bits(r.result.model_prices[0], free.result.model_prices[0]));
            // States the link the model keeps: price = fair value × e^mispricing.
            EXPECT_DOUBLE_EQ(r.result.model_prices[0], fair * std::exp(unbanded));
            continue;
        }
        const double cap = minute.params.mispricing_cap;
        // Once the price is held, the mispricing is solved back from it as ln(bound / fair) and
        // then limited to ±cap. If the limit cuts in, the price still sits on the bound. The
        // model's own log function is used because the next checks compare bits.
        const double banded = qv::nan_clamp(qv::math::log(c.bound / fair), -cap, cap);
        EXPECT_EQ(r.result.model_prices[0], c.bound);
        EXPECT_EQ(roster[0].stock.price, c.bound);
        EXPECT_TRUE(same_bits(*roster[0].stock.mispricing_s, banded));
        // The breaker's contribution is the change it made to the mispricing, so the contributions
        // still add up to the stored state.
        EXPECT_TRUE(same_bits(breaker, banded - unbanded));
        EXPECT_NE(breaker, 0.0);
    }
}

TEST(PriceModelMinute, FlowImpactFollowsTheLaw) {
    // Depth 1000 shares a minute; under the square-root depth law I = impact × 0.1092.
    struct Case {
        const char* name;
        double law;
        double bought;
        double sold;
        double impact;
    };
    const Case cases[] = {
        {"nothing traded, law 1", 1.0, 0.0, 0.0, 0.0},
        {"nothing traded, law 0", 0.0, 0.0, 0.0, 0.0},
        {"law 1, linear below ten depths", 1.0, 3000.0, 1000.0, 0.5 * 0.6 * 0.1092},
        {"law 1, at ten depths", 1.0, 10000.0, 0.0, 1.5 * 0.1092},
        {"law 1, square root beyond", 1.0, 40000.0, 0.0, 3.0 * 0.1092},
        {"law 1, sold", 1.0, 1000.0, 3000.0, -0.5 * 0.6 * 0.1092},
        {"law 0, floor", 0.0, 100.0, 0.0, 0.2 * 0.1092},
        {"law 0, linear", 0.0, 3000.0, 1000.0, 0.5 * 0.6 * 0.1092},
        {"law 0, cap", 0.0, 20000.0, 0.0, 1.5 * 0.1092},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exchanging bought and sold must flip the sign and keep the size, so neither side of the
        // market is favoured.
        for (bool swapped : {false, true}) {
            Minute minute;
            minute.params.order_flow_impact_law = c.law;
            // An entry for a ticker outside the roster comes first, so a lookup that took the
            // front entry would fail.
            minute.flows.push_back({.ticker = "ZZZ", .volume = {.bought = 7e5, .sold = 0}});
            const OrderVolume volume = swapped ? OrderVolume{.bought = c.sold, .sold = c.bought}
                                               : OrderVolume{.bought = c.bought, .sold = c.sold};
            minute.flows.push_back({.ticker = "AAA", .volume = volume});
            // Only the first entry under a ticker counts.
            minute.flows.push_back({.ticker = "AAA", .volume = {.bought = 9e5, .sold = 0}});
            std::vector<TickCompany> roster{company("AAA", "technology", 0)};
            const Ticked r = run(roster, minute.inputs(MarketStatus::open, 0.5));

            const double impact = r.result.attribution[0].flow_impact;
            EXPECT_NEAR(impact, swapped ? -c.impact : c.impact, 1e-15);
            // The impact is quoted for a whole session and spread over its minutes: 0.3 × 0.1092 =
            // 0.03276 becomes 0.000084 for this minute.
            EXPECT_DOUBLE_EQ(r.result.contributions[0].order_flow_impact, impact / 390.0);
            // With no trades the imbalance could become 0 / 0; these checks make sure no NaN
            // reaches the stored state.
            EXPECT_TRUE(std::isfinite(*roster[0].stock.mispricing_s));
            EXPECT_TRUE(std::isfinite(roster[0].stock.price));
        }
    }
}

// Net buying of 2000 shares is two depths, which gives the same 0.3 multiple as the linear cases
// of the previous test. It is applied outside the open session too.
TEST(PriceModelMinute, FlowDepthLawZeroDividesByTheDailyDepth) {
    Minute minute;
    minute.params.order_flow_depth_law = 0.0;
    minute.flows.push_back({.ticker = "AAA", .volume = {.bought = 3000, .sold = 1000}});
    std::vector<TickCompany> roster{company("AAA", "technology", 0)};
    const Ticked r = run(roster, minute.inputs(MarketStatus::pre_market, 0.0));
    // max(390000, 0.005 × 1e6) / 390 = 1000 shares a minute.
    EXPECT_NEAR(r.result.attribution[0].flow_impact, 0.3 * 0.001 * 800.0 * 0.35, 1e-15);

    std::vector<TickCompany> untraded{company("AAA", "technology", 0)};
    // With no entry for the ticker the impact must be exactly zero, with no minimum applied.
    minute.flows.clear();
    const Ticked none = run(untraded, minute.inputs(MarketStatus::pre_market, 0.0));
    EXPECT_EQ(none.result.attribution[0].flow_impact, 0.0);
}

// An unspent impact of 0.005 lifts volume by 1 + 100 × 0.005 = 1.5, and bad news lifts it as much
// as good. The ratio of two runs on the same seed cancels the remaining volume factors.
TEST(PriceModelMinute, NewsImpactsLiftVolume) {
    Minute minute;
    minute.params.volume_move_noise = 0.0;
    std::vector<TickCompany> plain{company("AAA", "technology", 0)};
    // Volume outside the session is thin, so a large average keeps the loss from rounding down to
    // whole shares small against the tolerance of 1e-4.
    plain[0].stock.avg_volume = 390e6;
    const Ticked base = run(plain, minute.inputs(MarketStatus::pre_market, 0.0));
    minute.impacts.push_back(NewsImpact{.sectors = {},
                                        .ticker = std::string("AAA-0"),
                                        .sector = std::nullopt,
                                        .remaining_impact = -0.005,
                                        .reversal_phase = false});
    std::vector<TickCompany> lifted{company("AAA", "technology", 0)};
    lifted[0].stock.avg_volume = 390e6;
    const Ticked boosted = run(lifted, minute.inputs(MarketStatus::pre_market, 0.0));
    EXPECT_NEAR(boosted.result.model_volumes[0] / base.result.model_volumes[0], 1.5, 1e-4);
}

// The broken company shares a sector with a healthy one, so a NaN leaking through a sector or
// market total would show at index 0. Keeping the number of draws the same matters as well, since
// a skipped draw would change the companies after it.
TEST(PriceModelMinute, NaNFairValueStaysWithItsCompany) {
    Minute minute;
    std::vector<TickCompany> clean = two_sector_roster();
    std::vector<TickCompany> broken = two_sector_roster();
    broken[1].eps = NaN;
    broken[1].book_value_per_share = NaN;
    const MarketTickInputs inputs = minute.inputs(MarketStatus::open, 0.4);
    const Ticked ok = run(clean, inputs);
    const Ticked bad = run(broken, inputs);

    EXPECT_EQ(bad.count, ok.count);
    EXPECT_TRUE(std::isnan(bad.result.fair_values[1]));
    EXPECT_TRUE(std::isnan(bad.result.model_prices[1]));
    // The NaN is kept in the stored price and is not replaced with an older value.
    EXPECT_TRUE(std::isnan(broken[1].stock.price));
    EXPECT_TRUE(std::isnan(*broken[1].stock.mispricing_s));
    for (std::size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        // Checked apart from the bits, because two identical NaNs would pass same_bits.
        EXPECT_TRUE(std::isfinite(broken[i].stock.price));
        EXPECT_TRUE(same_bits(broken[i].stock.price, clean[i].stock.price));
        EXPECT_TRUE(same_bits(bad.result.model_volumes[i], ok.result.model_volumes[i]));
    }
}

// With the cap on, the first run is held at 1.5 × sigma and the second, whose cap is 3 × sigma,
// takes the full 2 × sigma, so the shifts differ. With the cap off the cycle factor must leave the
// fair value shift alone.
TEST(PriceModelMinute, VolatilityCycleFactorWidensTheFairValueCapOnlyWhenOn) {
    struct Case {
        const char* name;
        double vol_cap;
        bool differs;
    };
    const Case cases[] = {
        {"cap on, sigma between the two caps", 1.5, true},
        {"cap off", 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Minute minute;
        minute.params.fair_value_market_vol_cap = c.vol_cap;
        MarketTickInputs inputs = minute.inputs(MarketStatus::open, 0.5);
        // 2 × the market factor sigma: above 1.5 × sigma, below 1.5 × 2 × sigma.
        inputs.market_sigma = 2.0 * minute.params.market_factor_sigma;
        std::vector<TickCompany> one{company("AAA", "technology", 0)};
        const Ticked calm = run(one, inputs);
        inputs.vol_cycle_factor = 2.0;
        std::vector<TickCompany> two{company("AAA", "technology", 0)};
        const Ticked wide = run(two, inputs);

        const double a = calm.result.contributions[0].fair_value_shift;
        const double b = wide.result.contributions[0].fair_value_shift;
        // A zero shift in the first run would leave the comparison below with little to show.
        ASSERT_NE(a, 0.0);
        EXPECT_EQ(!same_bits(a, b), c.differs);
    }
}

// First shows that two runs with equal inputs agree to the last bit, then changes one company's
// drift and expects the other three to stay identical.
TEST(PriceModelMinute, SameSeedSameBitsAndOneInputMovesOneCompany) {
    Minute minute;
    std::vector<TickCompany> first = two_sector_roster();
    std::vector<TickCompany> second = two_sector_roster();
    const Ticked a = run(first, minute.inputs(MarketStatus::open, 0.25));
    const Ticked b = run(second, minute.inputs(MarketStatus::open, 0.25));
    // Compares whole draw records and stops on a difference, since the later comparisons assume
    // the same random numbers.
    ASSERT_EQ(a.draws, b.draws);
    for (std::size_t k = 0; k < first.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(same_bits(a.result.model_prices[k], b.result.model_prices[k]));
        EXPECT_TRUE(same_bits(a.result.fair_values[k], b.result.fair_values[k]));
        EXPECT_TRUE(same_bits(a.result.model_volumes[k], b.result.model_volumes[k]));
        EXPECT_TRUE(same_bits(a.result.shocks[k], b.result.shocks[k]));
        EXPECT_TRUE(same_bits(first[k].stock.price, second[k].stock.price));
        EXPECT_TRUE(same_bits(*first[k].stock.mispricing_s, *second[k].stock.mispricing_s));
    }

    // Entries go by roster position, so only the third company drifts.
    minute.extra_drift = {0.0, 0.0, 0.002, 0.0};
    std::vector<TickCompany> third = two_sector_roster();
    const Ticked c = run(third, minute.inputs(MarketStatus::open, 0.25));
    EXPECT_EQ(c.count, a.count);
    for (std::size_t k = 0; k < first.size(); ++k) {
        SCOPED_TRACE(k);
        const bool moved = k == 2;
        EXPECT_EQ(!same_bits(c.result.model_prices[k], a.result.model_prices[k]), moved);
        EXPECT_EQ(!same_bits(*third[k].stock.mispricing_s, *first[k].stock.mispricing_s), moved);
    }
    // The extra drift is booked under order flow and added whole, not divided by 390 as flow
    // impact is.
    EXPECT_DOUBLE_EQ(c.result.contributions[2].order_flow_impact,
                     a.result.contributions[2].order_flow_impact + 0.002);
}

// With the setting at 0 the given flag passes through. At 1 a negative y sets it, and at 2 a
// positive y does. The tipping point is a net of -0.005: -0.006 + 0.01 × 0.5 = -0.001 is down, and
// -0.004 + 0.005 = 0.001 is up.
TEST(PriceModelMinute, DownLagFlagFollowsTheLiveSetting) {
    struct Case {
        const char* name;
        double live;
        bool given;
        double day_factor_net;
        bool flag;
    };
    // y = day_factor_net + previous_day_factor × (1 − x), with previous 0.01 and x 0.5.
    const Case cases[] = {
        {"off: the flag as given", 0.0, true, -0.5, true},
        {"off: the flag as given, clear", 0.0, false, -0.5, false},
        {"live: the day so far is down", 1.0, false, -0.006, true},
        {"live: the day so far is up", 1.0, true, -0.004, false},
        {"live 2: up counts", 2.0, false, -0.004, true},
        {"live 2: down does not", 2.0, true, -0.006, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Minute minute;
        minute.params.market_beta_down_asym_lag_live = c.live;
        MarketTickInputs inputs = minute.inputs(MarketStatus::pre_market, 0.5);
        // In the live cases the given flag is the opposite of the expected one, so merely passing
        // it on would fail.
        inputs.down_lag_flag = c.given;
        inputs.previous_day_factor = 0.01;
        inputs.day_factor_net = c.day_factor_net;
        std::vector<TickCompany> roster{company("AAA", "technology", 0)};
        EXPECT_EQ(run(roster, inputs).result.shared.down_lag_flag, c.flag);
    }
}

TEST(PriceModelMinute, CrisisEpicentreScalesIdiosyncraticAndSectorTerms) {
    Minute minute;
    // Set explicitly because the tabled factors were worked out for this value.
    minute.params.crisis_epicentre_extra = 1.93;
    std::vector<TickCompany> calm_roster = two_sector_roster();
    // The baseline uses the same setting and seed before a sector is named, so each ratio below
    // isolates the epicentre's effect.
    const Ticked calm = run(calm_roster, minute.inputs(MarketStatus::pre_market, 0.0));
    MarketTickInputs inputs = minute.inputs(MarketStatus::pre_market, 0.0);
    inputs.crisis_epicentre = "energy";
    std::vector<TickCompany> crisis_roster = two_sector_roster();
    const Ticked crisis = run(crisis_roster, inputs);

    ASSERT_EQ(crisis.result.shared.crisis_epicentre, std::optional<std::string>("energy"));
    // sqrt(B) for the epicentre's companies and sqrt(A) for the rest, with e = 1.93.
    const double factors[] = {0.8017448513806007, 0.8017448513806007, 2.036723648341936,
                              0.8017448513806007};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const qv::market::AttributionRow& a = calm.result.attribution[k];
        const qv::market::AttributionRow& b = crisis.result.attribution[k];
        EXPECT_NEAR(b.idio_scale / a.idio_scale, factors[k], 1e-14);
        EXPECT_NEAR(b.idio_move / a.idio_move, factors[k], 1e-14);
        // A company can have no sector part at all, and dividing by zero would give NaN.
        if (a.sector_part != 0.0) {
            EXPECT_NEAR(b.sector_part / a.sector_part, factors[k], 1e-14);
        }
        // Exact equality, because the common market move is not rescaled by the crisis.
        EXPECT_EQ(b.market_part, a.market_part);
    }
}

// Runs after hours, where no settlement takes place and the print is the model price itself, so
// each stored field can be worked out from the result.
TEST(PriceModelMinute, WritesBackThePrintAndTheModelVolume) {
    Minute minute;
    std::vector<TickCompany> roster{company("AAA", "technology", 0)};
    // Starts above zero to show that the minute's volume is added to the day's total and does not
    // replace it.
    roster[0].stock.volume = 1000.0;
    // High and low both start at the current price, so a move in either direction must widen one
    // of them and leave the other.
    roster[0].stock.high = 100.0;
    roster[0].stock.low = 100.0;
    const Ticked r = run(roster, minute.inputs(MarketStatus::after_hours, 1.0));

    const qv::TickStock& stock = roster[0].stock;
    const double print = r.result.model_prices[0];
    EXPECT_EQ(stock.price, print);
    // The old price moves here before the new print takes its place; later readers need it to work
    // out the minute's return.
    EXPECT_EQ(stock.previous_tick_price, 100.0);
    EXPECT_EQ(stock.volume, 1000.0 + r.result.model_volumes[0]);
    EXPECT_EQ(stock.high, std::fmax(100.0, print));
    EXPECT_EQ(stock.low, std::fmin(100.0, print));
    EXPECT_EQ(stock.market_cap, print * 1e6);
    EXPECT_EQ(r.result.absorbed[0], 0.0);
    // The shock is the log return of the whole minute: a print of 101 would give about 0.00995.
    EXPECT_DOUBLE_EQ(r.result.shocks[0], std::log(print / 100.0));
    EXPECT_EQ(stock.mispricing_momentum, 0.0);
}

}  // namespace
