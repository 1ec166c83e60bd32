// Rules of the per-minute price model, each observed through one minute of
// simulate_market_tick over a one- or two-company roster, with every other term held still, and
// checked against values worked from the model's formulas.

#include "market/price_model.h"

#include "economy/state.h"
#include "market/news.h"
#include "microstructure.h"
#include "params.h"
#include "rng.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qv::DrawSite;
using qv::ModelParams;
using qv::TickCompany;
using qv::market::MarketStatus;
using qv::market::MarketTickInputs;
using qv::market::MarketTickResult;
using qv::market::NewsEvent;

// One minute's share of a daily sigma.
const double MINUTE = 1.0 / std::sqrt(390.0);

// The market stream every minute here draws from.
constexpr std::uint64_t SEED = 7;
constexpr std::uint64_t SEQUENCE = 54;

// A company of `sector` at 100 with a million shares, all floating, trading 390,000 shares a
// day, beta 1.2 and 1% of its float sold short.
TickCompany listed(const char* ticker, const char* sector, std::uint64_t index) {
    qv::InstrumentInit init;
    init.ticker = ticker;
    init.sector = sector;
    init.initial_price = 100.0;
    init.shares_outstanding = 1e6;
    init.eps = 5.0;
    init.book_value_per_share = 40.0;
    init.revenue_growth = 0.05;
    init.avg_volume = 390000.0;
    init.beta = 1.2;
    init.short_interest = 1e4;
    return qv::to_tick_company(init, index);
}

// The default model without overnight shares, so every intraday scale is 1/sqrt(390) and moves
// count from the open.
struct Scene : qv::test::MinuteScene {
    Scene() {
        params.overnight_market_share = 0.0;
        params.overnight_idio_share = 0.0;
    }

    // The crisis weight is (vix − 30) / 20, at most 0.6, from the vix alone.
    void crisis_ramp() {
        params.crisis_vix_threshold = 30.0;
        params.crisis_blend_ramp = 20.0;
        params.crisis_blend_cap = 0.6;
        params.universe_stress_weight = 0.0;
    }

    // No sector or idiosyncratic noise: only the market factor moves prices.
    void silence_factors() {
        params.sector_factor_sigma = 0.0;
        params.idio_sigma_scale = 0.0;
    }

    // Nothing moves the mispricing but what a case adds: no factor, no market move, no lean.
    void hold_still() {
        silence_factors();
        still_mispricing();
        market_sigma_ratio = 0.0;
    }

    // The market part is beta × m alone: no asymmetry, recentring, crash or crisis terms.
    void plain_market_part() {
        params.market_beta_down_asym = 0.0;
        params.market_beta_down_asym_lag = 0.0;
        params.crash_amplifier_slope = 0.0;
        params.crisis_blend_gain = 0.0;
    }

    // The minute's volume is shape × k × avg_volume / 390 × the given move floor, nothing else.
    void plain_volume(double move_floor, double move_response) {
        params.volume_variance_gain = 0.0;
        params.volume_idio_variance_gain = 0.0;
        params.volume_move_floor = move_floor;
        params.volume_move_response = move_response;
        params.volume_move_noise = 0.0;
    }

    // No crowd lean, momentum or reversion: the mispricing moves only by what a case adds.
    void still_mispricing() {
        params.crowd_momentum_gain = 0.0;
        params.crowd_valuation_gain = 0.0;
        params.momentum_theta = 0.0;
        params.s_phi_tick = 1.0;
    }
};

struct Ticked {
    MarketTickResult result;
    std::vector<qv::DrawRecord> draws;  // the market stream's draws, in order
};

Ticked tick_once(std::vector<TickCompany>& roster, const MarketTickInputs& inputs) {
    qv::GameRng rng = qv::GameRng::seeded(SEED, SEQUENCE);
    rng.set_log(qv::DrawLog{.records = {}, .from_day = 0, .to_day = 0});
    qv::Counting draws(rng);
    MarketTickResult result = qv::market::simulate_market_tick(roster, inputs, draws);
    return Ticked{.result = std::move(result), .draws = rng.log()->records};
}

// The values drawn at `site` for `tag`, in order.
std::vector<double> drawn(const Ticked& ticked, DrawSite site, std::uint32_t tag) {
    std::vector<double> values;
    for (const qv::DrawRecord& record : ticked.draws) {
        if (record.site == site && record.tag == tag) values.push_back(record.value);
    }
    return values;
}

// ---- The market, sector and idiosyncratic terms -------------------------------------------

TEST(PriceModel, SectorMoveBlendsTheMarketMoveByCrisisWeightThenTheOwnMoveBySource) {
    struct Case {
        const char* name;
        double vix;     // threshold 30, ramp 20, cap 0.6
        double source;  // u
        double cw;
    };
    const Case cases[] = {
        {"calm, no source: the own move", 15.0, 0.0, 0.0},
        {"half crisis, no source", 40.0, 0.0, 0.5},
        {"crisis at the cap, no source", 80.0, 0.0, 0.6},
        {"half crisis, a quarter source", 40.0, 0.25, 0.5},
        {"half crisis, full source: the own move", 40.0, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.crisis_ramp();
        scene.params.crisis_blend_source = c.source;
        scene.economy.vix = c.vix;
        scene.sector_sigmas = {0.01, 0.03};
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        const double m = MINUTE * drawn(t, DrawSite::market_factor_z, 0).at(0) * scene.market_sigma_ratio * scene.params.market_factor_sigma;
        EXPECT_NEAR(t.result.shared.market_move, m, 1e-17);
        EXPECT_DOUBLE_EQ(t.result.shared.crisis_weight, c.cw);
        ASSERT_EQ(t.result.shared.sector_moves.size(), 2u);
        for (std::uint32_t s = 0; s < 2; ++s) {
            SCOPED_TRACE(s);
            const double own =
                MINUTE * scene.sector_sigmas[s] * drawn(t, DrawSite::sector_z, s).at(0);
            const double blended = c.cw * m + (1.0 - c.cw) * own;
            const double expected = c.source * own + (1.0 - c.source) * blended;
            EXPECT_EQ(t.result.shared.sector_moves[s].sector, scene.sectors[s]);
            EXPECT_NEAR(t.result.shared.sector_moves[s].move, expected, 1e-17);
        }
    }
}

TEST(PriceModel, CrisisAddIsDampedByTheMarketMoveSizeWithinATenfoldClamp) {
    // add = m × u × gain × cw × clamp((|m| / (sigma/sqrt(390)))^-damp, 0.1, 10); with u 1,
    // gain 2 and cw 0.5 the market part is 1.2 m + m × the damp factor.
    struct Case {
        const char* name;
        double damp;
        double sigma_scale;  // the minute's market sigma over the model's market factor sigma
        double factor;       // NaN: (|m| / unit)^-damp, inside the clamp
    };
    const double inside = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"no damp", 0.0, 1e-4, 1.0},
        {"a tiny move is lifted at most tenfold", 1.0, 1e-4, 10.0},
        {"a huge move is cut at most tenfold", 1.0, 1e3, 0.1},
        {"an ordinary move inside the clamp", 0.5, 1.0, inside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.plain_market_part();
        scene.crisis_ramp();
        scene.params.crisis_blend_source = 1.0;
        scene.params.crisis_blend_gain = 2.0;
        scene.params.crisis_blend_variance_damp = c.damp;
        scene.economy.vix = 40.0;
        scene.market_sigma_ratio = c.sigma_scale;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        const double m = t.result.shared.market_move;
        ASSERT_NE(m, 0.0);
        ASSERT_DOUBLE_EQ(t.result.shared.crisis_weight, 0.5);
        const double size = std::fabs(m) / (scene.params.market_factor_sigma * MINUTE);
        const double factor = std::isnan(c.factor) ? std::pow(size, -c.damp) : c.factor;
        if (std::isnan(c.factor)) {
            ASSERT_TRUE(factor > 0.1 && factor < 10.0);
        }
        const qv::market::AttributionRow& row = t.result.attribution[0];
        EXPECT_NEAR(row.plain_beta_move, 1.2 * m, 1e-15 * std::fabs(m));
        EXPECT_NEAR(row.market_part, 1.2 * m + m * 1.0 * 2.0 * 0.5 * factor,
                    1e-13 * std::fabs(m));
    }
}

TEST(PriceModel, IdiosyncraticDownSuppressionDependsOnTheMarketMoveSign) {
    // g0 = clamp(1 − q, 0, sqrt 2); g = g0 when m < 0, sqrt(max(2 − g0², 0)) when m ≥ 0.
    struct Case {
        const char* name;
        double suppress;
        double m_sign;  // the sign wanted of the market move m; 0 gives m = 0
        double g;
    };
    const Case cases[] = {
        {"falling market", 0.3, -1.0, 0.7},
        {"rising market", 0.3, 1.0, std::sqrt(2.0 - 0.49)},
        {"still market counts as rising", 0.3, 0.0, std::sqrt(2.0 - 0.49)},
        {"over-suppressed, falling: nothing", 1.5, -1.0, 0.0},
        {"over-suppressed, rising: sqrt 2", 1.5, 1.0, std::sqrt(2.0)},
        {"negative, falling: held at sqrt 2", -1.0, -1.0, std::sqrt(2.0)},
        {"negative, rising: floored at 0", -1.0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // m = z × sigma / sqrt(390): the sigma's sign picks the move's side.
        const double z = qv::GameRng::seeded(SEED, SEQUENCE).next_normal();
        scene.market_sigma_ratio = c.m_sign * std::copysign(1.0, z);
        scene.params.market_idio_down_suppress = 0.0;
        std::vector<TickCompany> free_roster{listed("AAA", "technology", 0)};
        const Ticked free = tick_once(free_roster, scene.inputs(MarketStatus::open, 0.5));
        scene.params.market_idio_down_suppress = c.suppress;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        const double m = t.result.shared.market_move;
        if (c.m_sign < 0.0) {
            ASSERT_LT(m, 0.0);
        } else if (c.m_sign > 0.0) {
            ASSERT_GT(m, 0.0);
        } else {
            ASSERT_EQ(m, 0.0);
        }
        const qv::market::AttributionRow& before = free.result.attribution[0];
        const qv::market::AttributionRow& after = t.result.attribution[0];
        ASSERT_NE(before.idio_move, 0.0);
        EXPECT_NEAR(after.idio_scale, c.g * before.idio_scale, 1e-15 * before.idio_scale);
        EXPECT_NEAR(after.idio_move, c.g * before.idio_move, 1e-15 * std::fabs(before.idio_move));
    }
}

TEST(PriceModel, BetaExponentScalesTheIdiosyncraticSigmaWithinAClamp) {
    // k = idio_sigma_scale × clamp(beta^e, 0.1, 4) for a positive beta and e ≠ 0.
    struct Case {
        const char* name;
        double beta;
        double exponent;
        double factor;
    };
    const Case cases[] = {
        {"no exponent", 2.0, 0.0, 1.0},
        {"inside the clamp", 2.0, 1.0, 2.0},
        {"above: held at 4", 2.0, 3.0, 4.0},
        {"below: held at 0.1", 0.5, 4.0, 0.1},
        {"zero beta is not scaled", 0.0, 1.0, 1.0},
        {"negative beta is not scaled", -0.5, 2.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.idio_sigma_beta_exponent = 0.0;
        std::vector<TickCompany> free_roster{listed("AAA", "technology", 0)};
        free_roster[0].stock.beta = c.beta;
        const Ticked free = tick_once(free_roster, scene.inputs(MarketStatus::open, 0.5));
        scene.params.idio_sigma_beta_exponent = c.exponent;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.beta = c.beta;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        const double base = free.result.attribution[0].idio_scale;
        ASSERT_GT(base, 0.0);
        EXPECT_NEAR(t.result.attribution[0].idio_scale, c.factor * base, 1e-15 * base);
    }
}

// ---- Drift: squeeze, forced flow, news and the fair value ---------------------------------

TEST(PriceModel, ShortSqueezeIsCappedAtTwoPercentBeforeTheCoverLadder) {
    // Symmetry 0: squeeze = min(0.5 sr d, 0.02) for d > 0.03 and sr > 0.2, then the cover
    // ladder adds 0.002, 0.004 or 0.006 above 0.03, 0.05 or 0.07 when sr > 0.1.
    struct Case {
        const char* name;
        double last_return;
        double short_ratio;
        double gain;
        double squeeze;
    };
    const Case cases[] = {
        {"under the cap", 0.04, 0.5, 1.0, 0.01 + 0.002},
        {"at the cap", 0.06, 0.8, 1.0, 0.02 + 0.004},
        {"far over the cap", 0.10, 1.0, 1.0, 0.02 + 0.006},
        {"too little short interest to squeeze", 0.06, 0.15, 1.0, 0.004},
        {"capped, then scaled by the gain", 0.06, 0.8, 0.1, 0.1 * (0.02 + 0.004)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.cascade_symmetry = 0.0;
        scene.params.cascade_gain = c.gain;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.last_daily_return = c.last_return;
        roster[0].stock.short_interest = c.short_ratio * 1e6;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        EXPECT_NEAR(t.result.attribution[0].squeeze, c.squeeze, 1e-16);
        EXPECT_NEAR(t.result.contributions[0].short_squeeze_effect, c.squeeze / 390.0, 1e-19);
    }
}

TEST(PriceModel, ForcedFlowScalesByTheReservoirRoomAndAFlooredBeta) {
    // ff = −max(vix − 40, 0) × 0.01 × room × max(beta, 0.1)^e; with no crowd lean the open
    // minute's crowd_lean contribution is ff / 390.
    struct Case {
        const char* name;
        double vix;
        double room;
        std::optional<double> beta;
        double exponent;
        double forced;
    };
    const Case cases[] = {
        {"full reservoir", 50.0, 1.0, 1.2, 0.0, -0.1},
        {"a quarter of the reservoir left", 50.0, 0.25, 1.2, 0.0, -0.025},
        {"reservoir spent", 50.0, 0.0, 1.2, 0.0, 0.0},
        {"vix under the threshold", 35.0, 1.0, 1.2, 0.0, 0.0},
        {"beta squared", 50.0, 1.0, 2.0, 2.0, -0.4},
        {"low beta floored at 0.1", 50.0, 1.0, 0.05, 2.0, -0.001},
        {"negative beta floored at 0.1", 50.0, 0.5, -1.0, 1.0, -0.005},
        {"absent beta counts as 1", 50.0, 1.0, std::nullopt, 2.0, -0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.still_mispricing();
        scene.params.forced_flow_gain = 0.01;
        scene.params.forced_flow_threshold = 40.0;
        scene.params.forced_flow_beta_exponent = c.exponent;
        scene.economy.vix = c.vix;
        scene.forced_flow_room = c.room;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.beta = c.beta;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        EXPECT_NEAR(t.result.contributions[0].crowd_lean * 390.0, c.forced, 1e-16);
    }
}

TEST(PriceModel, NewsAboutTheCompanyShiftsItsFairValueAndMarketNewsOnlyByTheMarketShare) {
    // No factor noise and no market move: δ = fn × (N − market news)/390 + fm × market news/390.
    // Weights: market 0.3, sector 0.5, a peer's good news 0.05.
    struct Case {
        const char* name;
        double news_share;    // fn
        double market_share;  // fm
        double company;       // impulse on the company
        double sector;        // impulse on its sector
        double market;        // market-wide impulse
        double peer;          // impulse on another company of its sector
        double delta;
    };
    const Case cases[] = {
        {"company news", 1.0, 0.0, 0.39, 0.0, 0.0, 0.0, 0.001},
        {"company news, half share", 0.5, 0.0, 0.39, 0.0, 0.0, 0.0, 0.0005},
        {"sector news", 1.0, 0.0, 0.0, 0.78, 0.0, 0.0, 0.001},
        {"peer news", 1.0, 0.0, 0.0, 0.0, 0.0, 0.39, 0.00005},
        {"market news without a market share", 1.0, 0.0, 0.0, 0.0, 0.39, 0.0, 0.0},
        {"market news is not company news", 1.0, 0.0, 0.39, 0.0, 0.39, 0.0, 0.001},
        {"market news by the market share", 0.0, 0.5, 0.0, 0.0, 0.39, 0.0, 0.5 * 0.0003},
        {"both shares", 1.0, 0.5, 0.39, 0.0, 0.39, 0.0, 0.001 + 0.5 * 0.0003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.silence_factors();
        scene.market_sigma_ratio = 0.0;
        scene.params.news_market_weight = 0.3;
        scene.params.news_sector_weight = 0.5;
        scene.params.news_peer_weight = 0.05;
        scene.params.news_peer_vix_coupling = 0.0;
        scene.params.fair_value_market_vol_cap = 0.0;
        scene.params.fair_value_market_excess_share = 0.0;
        const auto add = [&scene](std::optional<std::string> ticker,
                                  std::optional<std::string> sector, double impact) {
            if (impact != 0.0) scene.news.push_back({ticker, sector, impact});
        };
        add("AAA-0", std::nullopt, c.company);
        add(std::nullopt, "technology", c.sector);
        add(std::nullopt, std::nullopt, c.market);
        add("BBB-1", "technology", c.peer);
        scene.params.fair_value_news_share = 0.0;
        scene.params.fair_value_market_share = 0.0;
        std::vector<TickCompany> unshifted{listed("AAA", "technology", 0)};
        const Ticked before = tick_once(unshifted, scene.inputs(MarketStatus::open, 0.5));
        scene.params.fair_value_news_share = c.news_share;
        scene.params.fair_value_market_share = c.market_share;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        EXPECT_NEAR(t.result.contributions[0].fair_value_shift, -c.delta, 1e-18);
        EXPECT_NEAR(t.result.fair_values[0], before.result.fair_values[0] * std::exp(c.delta),
                    1e-12);
        EXPECT_NEAR(*roster[0].stock.mispricing_s, *unshifted[0].stock.mispricing_s - c.delta,
                    1e-15);
        if (c.delta == 0.0) {
            EXPECT_FALSE(roster[0].stock.fair_value_offset.has_value());
        } else {
            EXPECT_NEAR(roster[0].stock.fair_value_offset.value(),
                        c.delta - c.delta * c.delta / 2.0, 1e-18);
        }
    }
}

TEST(PriceModel, FirstTickMeasuresTheMispricingFromAPriceOfAtLeastOneCent) {
    // s = clamp(ln(max(price, 0.01) / φ), ±cap), kept as the previous close's mispricing.
    struct Case {
        const char* name;
        double price;
        double measured;  // the price the mispricing is measured from
    };
    const Case cases[] = {
        {"an ordinary price", 5.0, 5.0},
        {"one cent", 0.01, 0.01},
        {"a tenth of a cent", 0.001, 0.01},
        {"nothing", 0.0, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.mispricing_cap = 30.0;
        scene.params.fair_value_news_share = 0.0;
        scene.params.fair_value_market_share = 0.0;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.price = c.price;
        roster[0].stock.market_cap = c.price * 1e6;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::pre_market, 0.0));

        const double fair = t.result.fair_values[0];
        ASSERT_GT(fair, 0.0);
        EXPECT_NEAR(roster[0].stock.mispricing_s_prev_close.value(), std::log(c.measured / fair),
                    1e-14);
        EXPECT_EQ(roster[0].stock.mispricing_momentum, 0.0);
    }
}

// ---- The model volume ---------------------------------------------------------------------

TEST(PriceModel, VolumeStateScalesVolumeWithinAFourfoldClamp) {
    // At 9:30 the shape is 2.9: volume = floor(2.9 × clamp(exp(state), 0.25, 4) × 1e6).
    struct Case {
        const char* name;
        double state;
        double factor;
    };
    const Case cases[] = {
        {"no state", 0.0, 1.0},
        {"doubled", std::log(2.0), 2.0},
        {"halved", -std::log(2.0), 0.5},
        {"eightfold held at 4", std::log(8.0), 4.0},
        {"an eighth held at a quarter", -std::log(8.0), 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.plain_volume(1.0, 0.0);
        scene.volume_state = c.state;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.avg_volume = 390e6;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.0));

        EXPECT_NEAR(t.result.model_volumes[0], 2.9e6 * c.factor, 1.0);
    }
}

TEST(PriceModel, JumpShareMovesTheOpenTheVolumeResponseCountsFrom) {
    // Volume = floor(2.9 × 1e6 × min(|model − o| / o / 0.01, 12)) with
    // o = open × exp((1 − share) × jump), or the previous close under an overnight share.
    struct Case {
        const char* name;
        double share;
        double jump;
        double overnight;
        double from_open;  // NaN: from the previous close
    };
    const double close = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"the whole jump is in the open", 1.0, 0.05, 0.0, 100.0},
        {"no jump today", 0.4, 0.0, 0.0, 100.0},
        {"up jump, share 0.4", 0.4, 0.05, 0.0, 100.0 * std::exp(0.03)},
        {"down jump, share 0.4", 0.4, -0.05, 0.0, 100.0 * std::exp(-0.03)},
        {"an overnight share ignores the jump", 0.4, 0.05, 0.1, close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.plain_volume(0.0, 1.0);
        scene.params.volume_move_cap = 12.0;
        scene.params.volume_move_jump_share = c.share;
        scene.params.overnight_idio_share = c.overnight;
        scene.jump_move = {c.jump};
        scene.extra_drift = {0.02};
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.avg_volume = 390e6;
        roster[0].stock.previous_close = 97.0;
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.0));

        const double reference = std::isnan(c.from_open) ? 97.0 : c.from_open;
        const double model = t.result.model_prices[0];
        const double size = std::fmin(std::fabs(model - reference) / reference / 0.01, 12.0);
        ASSERT_GT(size, 0.5);
        EXPECT_NEAR(t.result.model_volumes[0], 2.9e6 * size, 1.0);
    }
}

TEST(PriceModel, VolumeMultiplierScalesEachNamesWholeSharesAndFloors) {
    // Multipliers with a full mantissa, so no volume times one is a whole number and the floor
    // shows.
    const double up = std::sqrt(2.0);
    const double down = 1.0 / std::sqrt(3.0);
    struct Case {
        const char* name;
        std::vector<double> multiplier;
        double expected[2];  // times each name's volume without the multiplier, then floored
    };
    const Case cases[] = {
        {"absent", {}, {1.0, 1.0}},
        {"one", {1.0, 1.0}, {1.0, 1.0}},
        {"the first name lifted", {up, 1.0}, {up, 1.0}},
        {"the second name cut", {1.0, down}, {1.0, down}},
        {"a list shorter than the roster", {down}, {down, 1.0}},
    };
    Scene scene;
    std::vector<TickCompany> plain{listed("AAA", "technology", 0), listed("CCC", "energy", 1)};
    const Ticked base = tick_once(plain, scene.inputs(MarketStatus::open, 0.3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.volume_multiplier = c.multiplier;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0), listed("CCC", "energy", 1)};
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.3));
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const double volume = base.result.model_volumes[k];
            ASSERT_GT(volume, 1000.0);
            EXPECT_EQ(t.result.model_volumes[k], std::floor(volume * c.expected[k]));
        }
    }
}

// ---- What settlement is handed --------------------------------------------------------------

// Settles the company as it was before the minute, at quote reference `quote` with `bias`,
// replaying the four settlement uniforms the minute drew for it.
qv::Settlement replay_settlement(const Scene& scene, const TickCompany& before, const Ticked& t,
                                 double quote, double bias) {
    const std::vector<double> u = drawn(t, DrawSite::settle_u, 0);
    if (u.size() != 4) {
        ADD_FAILURE() << "the minute drew " << u.size() << " settlement uniforms";
        return qv::Settlement{};
    }
    qv::PredrawnUniforms uniforms(std::array<double, 4>{u[0], u[1], u[2], u[3]});
    const qv::SettleOptions options{
        .bias = bias,
        .vix = scene.economy.vix,
        .blend = scene.params.spread_size_smoothness,
        .exponent = scene.params.spread_size_exponent,
    };
    return qv::settle_inner(qv::market::micro_view(before, quote), options, {}, uniforms, nullptr,
                            t.result.model_prices[0], t.result.model_volumes[0]);
}

TEST(PriceModel, BookIsQuotedAroundTheModelBlendOrTheNewsRevisedPrice) {
    // q = model when w = 1; price × (model/price)^w when w ≠ 0; with w = 0 and the revision on,
    // price × exp(company_news) when there is company news; else the price.
    struct Case {
        const char* name;
        double weight;
        double revision;
        double news;  // impulse on the company: company_news = news / 390
    };
    const Case cases[] = {
        {"the model price", 1.0, 1.0, 0.0},
        {"a quarter of the way to the model", 0.25, 1.0, 3.9},
        {"the price revised by the news", 0.0, 1.0, 7.8},
        {"no news: the price", 0.0, 1.0, 0.0},
        {"revision off: the price", 0.0, 0.0, 7.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.hold_still();
        scene.params.quote_model_weight = c.weight;
        scene.params.news_quote_revision = c.revision;
        scene.params.fair_value_news_share = 0.0;
        scene.extra_drift = {0.08};
        if (c.news != 0.0) scene.news.push_back({"AAA-0", std::nullopt, c.news});
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        const TickCompany before = roster[0];
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        const double price = 100.0;
        const double model = t.result.model_prices[0];
        ASSERT_GT(model, 108.0);
        double quote = price;
        if (c.weight == 1.0) {
            quote = model;
        } else if (c.weight != 0.0) {
            quote = price * std::pow(model / price, c.weight);
        } else if (c.revision != 0.0 && c.news != 0.0) {
            quote = price * std::exp(c.news / 390.0);
        }
        const qv::Settlement settled = replay_settlement(scene, before, t, quote, 0.0);
        EXPECT_NEAR(roster[0].stock.price, settled.price, 1e-12);
        EXPECT_NEAR(roster[0].stock.maker_inventory.value_or(0.0), settled.maker_fill, 1e-9);
        // The case tells the quotes apart: around the plain price the print would differ.
        const double other = quote == price ? model : price;
        EXPECT_GT(std::fabs(replay_settlement(scene, before, t, other, 0.0).price - settled.price),
                  0.05);
    }
}

TEST(PriceModel, SettlementLeansByTheClampedCrowdLeanWithoutForcedFlow) {
    // c = clamp(momentum × gm − s × gv, ±cap) from the minute's starting mispricing; the forced
    // flow moves the mispricing but not the settlement's buy probability.
    struct Case {
        const char* name;
        double momentum;
        double momentum_gain;  // gm
        double value_gain;     // gv
        double cap;
        double forced_gain;
        double lean;  // NaN: momentum × gm − s × gv, inside the cap
    };
    const double inside = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"momentum and value, inside the cap", -0.4, 0.5, 0.1, 0.5, 0.0, inside},
        {"momentum held at the cap", 0.4, 5.0, 0.0, 0.05, 0.0, 0.05},
        {"falling momentum held at the cap", -0.4, 5.0, 0.0, 0.05, 0.0, -0.05},
        {"value held at the cap", 0.0, 0.0, 100.0, 0.05, 0.0, 0.05},
        // ff = −(15 − 10) × 0.02 = −0.1 would turn the lean of 0.05 into −0.05.
        {"forced flow stays out of the lean", 0.4, 5.0, 0.0, 0.05, 0.02, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.hold_still();
        scene.params.quote_model_weight = 0.0;
        scene.params.news_quote_revision = 0.0;
        // Learn the first-tick mispricing of a company at 100 and start from it, so the model
        // price stays near the price and the lean decides the flow's side (momentum_theta is 0:
        // momentum moves nothing but the lean).
        std::vector<TickCompany> probe{listed("AAA", "technology", 0)};
        (void)tick_once(probe, scene.inputs(MarketStatus::open, 0.5));
        const double s = probe[0].stock.mispricing_s_prev_close.value();
        ASSERT_LT(s, 0.0);  // priced under its fair value: the value lean buys

        scene.params.crowd_momentum_gain = c.momentum_gain;
        scene.params.crowd_valuation_gain = c.value_gain;
        scene.params.crowd_lean_cap = c.cap;
        scene.params.forced_flow_gain = c.forced_gain;
        scene.params.forced_flow_threshold = 10.0;
        scene.params.forced_flow_beta_exponent = 0.0;
        std::vector<TickCompany> roster{listed("AAA", "technology", 0)};
        roster[0].stock.mispricing_s = s;
        roster[0].stock.mispricing_s_prev_close = s;
        roster[0].stock.mispricing_momentum = c.momentum;
        const TickCompany before = roster[0];
        const Ticked t = tick_once(roster, scene.inputs(MarketStatus::open, 0.5));

        double lean = c.lean;
        if (std::isnan(lean)) {
            lean = c.momentum * c.momentum_gain - s * c.value_gain;
            ASSERT_LT(std::fabs(lean), c.cap);
        }
        const double forced = -(scene.economy.vix - 10.0) * c.forced_gain;
        EXPECT_NEAR(t.result.contributions[0].crowd_lean, (lean + forced) / 390.0, 1e-17);
        const qv::Settlement settled = replay_settlement(scene, before, t, 100.0, lean);
        EXPECT_NEAR(roster[0].stock.price, settled.price, 1e-12);
        EXPECT_NEAR(roster[0].stock.maker_inventory.value_or(0.0), settled.maker_fill, 1e-9);
        // The case tells the leans apart: with the opposite lean the flow would trade otherwise.
        const qv::Settlement opposite = replay_settlement(scene, before, t, 100.0, -lean);
        EXPECT_NE(opposite.maker_fill, settled.maker_fill);
    }
}

}  // namespace
