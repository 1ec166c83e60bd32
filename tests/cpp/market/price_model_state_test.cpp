// One minute of the price model, one rule at a time: the minute's draws are patched so that
// only the term under test moves the value observed, and each expectation is the rule's own
// formula worked by hand (or evaluated here as written).

#include "market/price_model.h"

#include "economy/state.h"
#include "market/news.h"
#include "microstructure.h"
#include "params.h"
#include "rng.h"
#include "sectors.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::ModelParams;
using qv::TickCompany;
using qv::market::AttributionRow;
using qv::market::MarketStatus;
using qv::market::MarketTickInputs;
using qv::market::MarketTickResult;

constexpr double SQRT_390 = 19.748417658131498;
constexpr double SQRT_TWO_PI = 2.5066282746310002;

// The default model with every term that could blur one rule switched off: no overnight split,
// no crisis blend, no crash amplifier, no down-beta terms, no fair-value shift, no crowd lean,
// no reversion, and a breaker band and mispricing cap too wide to bind.
ModelParams quiet_params() {
    ModelParams p = *ModelParams::preset(qv::DEFAULT_PRESET);
    p.overnight_market_share = 0.0;
    p.overnight_idio_share = 0.0;
    p.crisis_blend_source = 0.0;
    p.crash_amplifier_threshold = 1e9;
    p.market_beta_down_asym = 0.0;
    p.market_beta_down_asym_lag = 0.0;
    p.market_beta_down_asym_lag_live = 0.0;
    p.market_beta_down_asym_recentre = 0.0;
    p.market_beta_down_asym_lag_recentre = 0.0;
    p.fair_value_news_share = 0.0;
    p.fair_value_market_share = 0.0;
    p.crowd_valuation_gain = 0.0;
    p.crowd_momentum_gain = 0.0;
    p.forced_flow_gain = 0.0;
    p.s_phi_tick = 1.0;
    p.momentum_theta = 0.0;
    p.breaker_up = 1e9;
    p.breaker_down = 0.0;
    p.mispricing_cap = 5.0;
    return p;
}

// A technology company at 100 with beta 1.2, alone in its sector.
TickCompany company() {
    const qv::InstrumentInit init{
        .ticker = "AAA",
        .sector = "technology",
        .initial_price = 100.0,
        .shares_outstanding = 1e6,
        .eps = 5.0,
        .book_value_per_share = 40.0,
        .revenue_growth = 0.05,
        .avg_volume = 390000.0,
        .beta = 1.2,
        .short_interest = 1e4,
    };
    return qv::to_tick_company(init, 0);
}

// The minute's draws for a one-sector, one-company roster, delivered in place of the stream's.
struct Draws {
    double market_z = 0.0;
    double sector_z = 0.0;
    double idio_z = 0.0;
    double volume_u = 0.0;
};

// The quiet model on one technology company's sector.
struct Scene : qv::test::MinuteScene {
    Scene() {
        params = quiet_params();
        sectors = {"technology"};
    }

    // One minute of `one` with the draws patched; the company is written back into `one`.
    MarketTickResult run(TickCompany& one, MarketStatus phase, const Draws& d) const {
        qv::GameRng rng = qv::GameRng::seeded(7, 54);
        qv::DrawOverlay& overlay = rng.ensure_overlay();
        overlay.insert_or_assign(qv::DrawKind::normal, 0, d.market_z);
        overlay.insert_or_assign(qv::DrawKind::normal, 1, d.sector_z);
        overlay.insert_or_assign(qv::DrawKind::normal, 2, d.idio_z);
        overlay.insert_or_assign(qv::DrawKind::uniform, 0, d.volume_u);
        qv::Counting draws(rng);
        std::vector<TickCompany> roster{one};
        MarketTickResult result = qv::market::simulate_market_tick(roster, inputs(phase), draws);
        one = roster[0];
        return result;
    }
};

// The market part is beta × m, raised by the down asymmetry on a falling market and
// by the lagged asymmetry on a flagged day, whatever the market's sign.
TEST(PriceModelMarketPart, DownBetaAsymmetryRaisesOnlyFallingOrFlaggedMoves) {
    struct Case {
        const char* name;
        double z;
        double asym;
        double lag;
        bool flag;
        double factor;  // market part over beta × m
    };
    const Case cases[] = {
        {"falling market takes the asymmetry", -1.0, 0.5, 0.0, false, 1.5},
        {"rising market does not", 1.0, 0.5, 0.0, false, 1.0},
        {"lag on a flagged day, rising market", 1.0, 0.5, 0.4, true, 1.4},
        {"lag and asymmetry on a falling, flagged day", -1.0, 0.5, 0.4, true, 1.5 * 1.4},
        {"lag without the flag", -1.0, 0.0, 0.4, false, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.market_beta_down_asym = c.asym;
        scene.params.market_beta_down_asym_lag = c.lag;
        scene.down_lag_flag = c.flag;
        TickCompany one = company();
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.market_z = c.z});

        const double m = c.z * scene.params.market_factor_sigma / SQRT_390;
        const AttributionRow& row = r.attribution[0];
        EXPECT_NEAR(r.shared.market_move, m, 1e-15);
        EXPECT_NEAR(row.plain_beta_move, 1.2 * m, 1e-15);
        EXPECT_NEAR(row.market_part, 1.2 * m * c.factor, 1e-15);
    }
}

// Beyond the threshold the market part grows by (q − threshold) × slope, q being
// |m| in units of the long-run minute sigma, or of today's minute sigma when conditional.
TEST(PriceModelMarketPart, CrashAmplifierGrowsWithTheMoveBeyondTheThreshold) {
    struct Case {
        const char* name;
        double z;
        double sigma_ratio;  // today's market sigma over the long-run one
        double conditional;
        double slope;
        double factor;
    };
    const Case cases[] = {
        {"below the threshold", -1.5, 1.0, 1.0, 0.2, 1.0},
        {"one sigma beyond, falling", -3.0, 1.0, 1.0, 0.2, 1.2},
        {"one sigma beyond, rising", 3.0, 1.0, 1.0, 0.2, 1.2},
        {"steeper slope", -4.0, 1.0, 1.0, 0.5, 2.0},
        {"conditional: today's doubled sigma is the unit", -1.5, 2.0, 1.0, 0.2, 1.0},
        {"unconditional: the long-run sigma is the unit", -1.5, 2.0, 0.0, 0.2, 1.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.crash_amplifier_threshold = 2.0;
        scene.params.crash_amplifier_slope = c.slope;
        scene.params.crash_amplifier_conditional_sigma = c.conditional;
        scene.market_sigma_ratio = c.sigma_ratio;
        TickCompany one = company();
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.market_z = c.z});

        const double m = r.shared.market_move;
        EXPECT_NEAR(m, c.z * c.sigma_ratio * scene.params.market_factor_sigma / SQRT_390, 1e-15);
        EXPECT_NEAR(r.attribution[0].market_part, 1.2 * m * c.factor, 1e-15);
    }
}

// With the market still (m = 0) the market part is the recentring term alone,
// β × asym × recentre × sd(m) / sqrt(2π), raised on a flagged day by lag × lag recentre. It is
// positive: it offsets the mean the down asymmetry takes off a symmetric market.
TEST(PriceModelMarketPart, RecentringOffsetsTheDownAsymmetrysMean) {
    struct Case {
        const char* name;
        double asym;
        double recentre;
        double lag;
        double lag_recentre;
        bool flag;
        double lag_factor;  // NaN: no recentring at all
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"recentre off", 0.5, 0.0, 0.0, 0.0, false, none},
        {"asymmetry off", 0.0, 1.0, 0.0, 0.0, false, none},
        {"full recentre", 0.5, 1.0, 0.0, 0.0, false, 1.0},
        {"half recentre", 0.5, 0.5, 0.0, 0.0, false, 1.0},
        {"flagged day raises it", 0.5, 1.0, 0.4, 0.5, true, 1.0 + 0.4 * 0.5},
        {"unflagged day does not", 0.5, 1.0, 0.4, 0.5, false, 1.0},
        {"lag recentre off", 0.5, 1.0, 0.4, 0.0, true, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.market_beta_down_asym = c.asym;
        scene.params.market_beta_down_asym_recentre = c.recentre;
        scene.params.market_beta_down_asym_lag = c.lag;
        scene.params.market_beta_down_asym_lag_recentre = c.lag_recentre;
        scene.down_lag_flag = c.flag;
        TickCompany one = company();
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.market_z = 0.0});

        const double sd = scene.params.market_factor_sigma / SQRT_390;
        EXPECT_NEAR(r.shared.market_move_sd, sd, 1e-18);
        const double rho = std::isnan(c.lag_factor)
                               ? 0.0
                               : 1.2 * c.asym * c.recentre * sd / SQRT_TWO_PI * c.lag_factor;
        EXPECT_NEAR(r.attribution[0].market_part, rho, 1e-17);
        EXPECT_NEAR(r.attribution[0].factor_move, rho, 1e-17);
    }
}

// The sector loading tilts with beta, L = loading × ((β − 1) × slope + 1).
TEST(PriceModelSectorPart, LoadingTiltsWithBeta) {
    struct Case {
        const char* name;
        std::optional<double> beta;
        double slope;
        double loading;
    };
    const Case cases[] = {
        {"no slope", 1.5, 0.0, 0.6},
        {"high beta loads more", 1.5, 0.7, 0.6 * 1.35},
        {"low beta loads less", 0.5, 0.7, 0.6 * 0.65},
        {"beta one loads the plain loading", 1.0, 0.7, 0.6},
        {"absent beta counts as one", std::nullopt, 0.7, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.sector_loading = 0.6;
        scene.params.sector_loading_beta_slope = c.slope;
        TickCompany one = company();
        one.stock.beta = c.beta;
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.sector_z = 1.0});

        const double move = r.shared.sector_moves[0].move;
        ASSERT_GT(move, 0.0);
        EXPECT_NEAR(r.attribution[0].sector_part, c.loading * move, 1e-17);
    }
}

// The stop ladder on a fall and the short-cover ladder on a rise, shifted by the
// cascade symmetry cs, plus the squeeze of a heavily shorted riser, all times `cascade_gain`.
TEST(PriceModelSqueeze, LaddersFollowYesterdaysReturn) {
    struct Case {
        const char* name;
        double cs;
        double gain;
        double d;  // yesterday's return
        double sr;  // short interest over float
        double squeeze;
    };
    const Case cases[] = {
        // cs = 0: stops 0.001/0.003/0.005/0.008 below −2%, covers 0.002/0.004/0.006 above 3%.
        {"small fall: no stops", 0.0, 1.0, -0.019, 0.0, 0.0},
        {"fall past 2%", 0.0, 1.0, -0.025, 0.0, -0.001},
        {"fall past 3%", 0.0, 1.0, -0.04, 0.0, -0.003},
        {"fall past 5%", 0.0, 1.0, -0.06, 0.0, -0.005},
        {"fall of exactly 7% stays on the 5% rung", 0.0, 1.0, -0.07, 0.0, -0.005},
        {"fall past 7%", 0.0, 1.0, -0.08, 0.0, -0.008},
        {"rise under 3%: no covers", 0.0, 1.0, 0.029, 0.15, 0.0},
        {"rise past 3%", 0.0, 1.0, 0.04, 0.15, 0.002},
        {"rise past 5%", 0.0, 1.0, 0.06, 0.15, 0.004},
        {"rise past 7%", 0.0, 1.0, 0.08, 0.15, 0.006},
        {"thinly shorted: no covers", 0.0, 1.0, 0.08, 0.1, 0.0},
        {"squeeze of a heavily shorted riser", 0.0, 1.0, 0.04, 0.3, 0.5 * 0.3 * 0.04 + 0.002},
        {"squeeze capped at 2%", 0.0, 1.0, 0.1, 0.5, 0.02 + 0.006},
        // cs = 1: the thresholds move in by half a percent and the rungs shift.
        {"symmetric: fall under 2.5%", 1.0, 1.0, -0.024, 0.0, 0.0},
        {"symmetric: fall past 2.5%", 1.0, 1.0, -0.026, 0.0, -0.0005},
        {"symmetric: fall past 3%", 1.0, 1.0, -0.04, 0.0, -0.0025},
        {"symmetric: fall past 5%", 1.0, 1.0, -0.06, 0.0, -0.0045},
        {"symmetric: fall past 7%", 1.0, 1.0, -0.08, 0.0, -0.007},
        {"symmetric: rise past 2.5%", 1.0, 1.0, 0.028, 0.15, 0.0005},
        {"symmetric: rise past 3%", 1.0, 1.0, 0.04, 0.15, 0.0025},
        {"symmetric: rise past 5%", 1.0, 1.0, 0.06, 0.15, 0.0045},
        {"symmetric: rise past 7%", 1.0, 1.0, 0.08, 0.15, 0.007},
        // The gain scales the whole term.
        {"gain on the stops", 1.0, 0.1, -0.08, 0.0, -0.0007},
        {"gain on squeeze and covers", 0.0, 0.5, 0.04, 0.3, 0.5 * (0.006 + 0.002)},
        {"gain 0 silences the ladders", 1.0, 0.0, -0.08, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.cascade_symmetry = c.cs;
        scene.params.cascade_gain = c.gain;
        TickCompany one = company();
        one.stock.last_daily_return = c.d;
        one.stock.float_shares = 1e6;
        one.stock.short_interest = c.sr * 1e6;
        const MarketTickResult r = scene.run(one, MarketStatus::open, {});

        EXPECT_NEAR(r.attribution[0].squeeze, c.squeeze, 1e-17);
        EXPECT_NEAR(r.contributions[0].short_squeeze_effect, c.squeeze / 390.0, 1e-19);
    }
}

// The crowd leans with the momentum and against the mispricing, within its cap, and
// the lean moves the open minute's mispricing by c / 390.
TEST(PriceModelMispricing, CrowdLeansWithMomentumAndAgainstMispricing) {
    struct Case {
        const char* name;
        MarketStatus phase;
        double s;
        double momentum;
        double lean;  // c
    };
    // Valuation gain 0.006, momentum gain 0.02, cap 0.02.
    const Case cases[] = {
        {"rich name leans down", MarketStatus::open, 0.2, 0.0, -0.0012},
        {"cheap name leans up", MarketStatus::open, -0.2, 0.0, 0.0012},
        {"rising momentum leans up", MarketStatus::open, 0.0, 0.05, 0.001},
        {"falling momentum leans down", MarketStatus::open, 0.0, -0.05, -0.001},
        {"both at once", MarketStatus::open, 0.1, 0.05, 0.001 - 0.0006},
        {"capped above", MarketStatus::open, -4.0, 0.0, 0.02},
        {"capped below", MarketStatus::open, 4.0, 0.0, -0.02},
        {"no lean off hours", MarketStatus::after_hours, 0.2, 0.05, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.crowd_valuation_gain = 0.006;
        scene.params.crowd_momentum_gain = 0.02;
        scene.params.crowd_lean_cap = 0.02;
        TickCompany one = company();
        one.stock.mispricing_s = c.s;
        one.stock.mispricing_momentum = c.momentum;
        const MarketTickResult r = scene.run(one, c.phase, {});

        EXPECT_NEAR(r.contributions[0].crowd_lean, c.lean / 390.0, 1e-19);
        EXPECT_NEAR(*one.stock.mispricing_s - c.s, c.lean / 390.0, 1e-15);
    }
}

// An open minute moves the mispricing by momentum × `momentum_theta` / 390; off
// hours the momentum does nothing.
TEST(PriceModelMispricing, MomentumCarriesTheMispricingInTheSession) {
    struct Case {
        const char* name;
        MarketStatus phase;
        std::optional<double> momentum;
        double theta;
        double step;
    };
    const Case cases[] = {
        {"rising", MarketStatus::open, 0.05, 0.39, 0.00005},
        {"falling", MarketStatus::open, -0.05, 0.39, -0.00005},
        {"double theta", MarketStatus::open, 0.05, 0.78, 0.0001},
        {"theta off", MarketStatus::open, 0.05, 0.0, 0.0},
        {"absent momentum", MarketStatus::open, std::nullopt, 0.39, 0.0},
        {"pre-market", MarketStatus::pre_market, 0.05, 0.39, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.momentum_theta = c.theta;
        TickCompany one = company();
        one.stock.mispricing_s = 0.05;
        one.stock.mispricing_momentum = c.momentum;
        const MarketTickResult r = scene.run(one, c.phase, {});

        EXPECT_NEAR(r.contributions[0].momentum, c.step, 1e-19);
        EXPECT_NEAR(*one.stock.mispricing_s - 0.05, c.step, 1e-16);
    }
}

// A fair-value shift δ moves the offset by δ − δ²/2 (from 0 when it was absent), the
// fair value by exp(δ), and is taken back out of the mispricing.
TEST(PriceModelFairValue, ShiftMovesTheOffsetByItsLogLessHalfItsSquare) {
    struct Case {
        const char* name;
        std::optional<double> offset;
        double impact;  // the company's own news; δ = impact / 390 with the news share 1
    };
    const Case cases[] = {
        {"from absent, up", std::nullopt, 39.0},
        {"from absent, down", std::nullopt, -39.0},
        {"onto an offset", 0.02, 78.0},
        {"no news: no shift", 0.02, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.fair_value_news_share = 1.0;
        scene.news.push_back({.ticker = std::string("AAA-0"),
                              .sector = std::nullopt,
                              .price_impact = c.impact});
        TickCompany one = company();
        one.stock.mispricing_s = 0.0;
        one.stock.fair_value_offset = c.offset;
        TickCompany unshifted = one;
        Scene plain = scene;
        plain.params.fair_value_news_share = 0.0;
        const MarketTickResult base = plain.run(unshifted, MarketStatus::pre_market, {});
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {});

        const double delta = c.impact / 390.0;
        EXPECT_NEAR(r.contributions[0].fair_value_shift, -delta, 1e-17);
        if (delta == 0.0) {
            EXPECT_EQ(one.stock.fair_value_offset, c.offset);
            continue;
        }
        EXPECT_NEAR(*one.stock.fair_value_offset,
                    c.offset.value_or(0.0) + delta - delta * delta / 2.0, 1e-16);
        EXPECT_NEAR(r.fair_values[0], base.fair_values[0] * std::exp(delta), 1e-12);
        EXPECT_NEAR(*one.stock.mispricing_s, 0.0, 1e-16);
    }
}

// The market share of the shift is cut to κ / sigma above the volatility cap
// κ = cap × `market_factor_sigma`, and the excess share hands back its share of the cut.
TEST(PriceModelFairValue, ExcessShareHandsBackPartOfTheVolatilityCut) {
    struct Case {
        const char* name;
        double share;
        double vol_cap;
        double sigma_ratio;
        double excess;
        double weight;  // w
    };
    const Case cases[] = {
        {"sigma under the cap: the whole share", 1.0, 1.5, 1.0, 0.5, 1.0},
        {"sigma twice the cap, no excess share", 1.0, 1.5, 3.0, 0.0, 0.5},
        {"excess share gives back half the cut", 1.0, 1.5, 3.0, 0.5, 0.75},
        {"excess share one gives it all back", 1.0, 1.5, 3.0, 1.0, 1.0},
        {"a smaller market share", 0.8, 1.5, 3.0, 0.5, 0.4 + 0.5 * 0.4},
        {"cap off", 0.8, 0.0, 3.0, 0.5, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.fair_value_market_share = c.share;
        scene.params.fair_value_market_vol_cap = c.vol_cap;
        scene.params.fair_value_market_excess_share = c.excess;
        scene.params.fair_value_market_linear = 1.0;
        scene.market_sigma_ratio = c.sigma_ratio;
        TickCompany one = company();
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.market_z = 1.0});

        // Off hours h = 0.15; no news, so δ = w × h × β m.
        const double plain = r.attribution[0].plain_beta_move;
        EXPECT_NEAR(plain, 1.2 * c.sigma_ratio * scene.params.market_factor_sigma / SQRT_390,
                    1e-15);
        EXPECT_NEAR(r.contributions[0].fair_value_shift, -c.weight * 0.15 * plain, 1e-17);
    }
}

// `fair_value_market_linear` shifts the fair value by the plain beta move; off, by the
// whole market part with its down asymmetry.
TEST(PriceModelFairValue, LinearSwitchChoosesThePlainBetaMove) {
    struct Case {
        const char* name;
        double linear;
        double factor;  // the shifted move over β m
    };
    // A falling market with a down asymmetry of 0.5: the market part is 1.5 β m.
    const Case cases[] = {
        {"linear: the plain beta move", 1.0, 1.0},
        {"not linear: the market part", 0.0, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.market_beta_down_asym = 0.5;
        scene.params.fair_value_market_share = 1.0;
        scene.params.fair_value_market_vol_cap = 0.0;
        scene.params.fair_value_market_linear = c.linear;
        TickCompany one = company();
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {.market_z = -1.0});

        const double beta_m = 1.2 * -scene.params.market_factor_sigma / SQRT_390;
        EXPECT_NEAR(r.attribution[0].market_part, 1.5 * beta_m, 1e-15);
        EXPECT_NEAR(r.contributions[0].fair_value_shift, -0.15 * beta_m * c.factor, 1e-17);
    }
}

// The volatility gains multiply the volume by clamp(g × (ratio − 1) + 1, 0.25, 4), the
// market's on (sigma / long-run sigma)², the name's on its variance over its sector's.
TEST(PriceModelVolume, VarianceGainsScaleTheVolume) {
    struct Case {
        const char* name;
        double market_gain;
        double sigma_ratio;
        double idio_gain;
        double variance_ratio;  // garch variance over the sector's daily variance
        double multiplier;
    };
    const Case cases[] = {
        {"gains off", 0.0, 2.0, 0.0, 3.0, 1.0},
        {"market sigma doubled", 0.5, 2.0, 0.0, 1.0, 0.5 * 3.0 + 1.0},
        {"market sigma halved", 0.5, 0.5, 0.0, 1.0, 0.5 * -0.75 + 1.0},
        {"market gain capped at 4", 2.0, 2.0, 0.0, 1.0, 4.0},
        {"market gain floored at a quarter", 1.0, 0.1, 0.0, 1.0, 0.25},
        {"name variance tripled", 0.0, 1.0, 0.5, 3.0, 0.5 * 2.0 + 1.0},
        {"name variance halved", 0.0, 1.0, 0.5, 0.5, 0.5 * -0.5 + 1.0},
        {"name gain capped at 4", 0.0, 1.0, 2.0, 4.0, 4.0},
        {"both, each clamped alone", 2.0, 2.0, 0.5, 3.0, 4.0 * 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.volume_variance_gain = c.market_gain;
        scene.params.volume_idio_variance_gain = c.idio_gain;
        scene.params.volume_move_floor = 1.0;
        scene.params.volume_move_response = 0.0;
        scene.params.volume_move_noise = 0.0;
        scene.market_sigma_ratio = c.sigma_ratio;
        TickCompany one = company();
        const double daily = qv::sectors::by_key("technology")->daily_sigma;
        one.stock.garch_variance = c.variance_ratio * daily * daily;
        one.stock.avg_volume = 3.9e9;
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {});

        // Off hours: shape 0.3 × scale 0.1 × 1e7 shares a minute.
        EXPECT_NEAR(r.model_volumes[0], 0.3 * 0.1 * 1e7 * c.multiplier, 1.0);
    }
}

// The volume's move counts from the previous close once an overnight share is set
// (the open when there is no close), else from the open, moved by the part of today's jump the
// jump share leaves out.
TEST(PriceModelVolume, MoveCountsFromThePreviousCloseWithAnOvernightShare) {
    struct Case {
        const char* name;
        double market_share;
        double idio_share;
        double previous_close;
        double open;
        double jump;
        double jump_share;
        double reference;  // 0: no move
    };
    const double jumped = 100.0 * std::exp(0.1);
    const Case cases[] = {
        {"no overnight share: from the open", 0.0, 0.0, 80.0, 100.0, 0.0, 1.0, 100.0},
        {"market share: from the previous close", 0.55, 0.0, 80.0, 100.0, 0.0, 1.0, 80.0},
        {"idio share alone: from the previous close", 0.0, 0.1, 80.0, 100.0, 0.0, 1.0, 80.0},
        {"share set, no close: the open, unjumped", 0.55, 0.0, 0.0, 100.0, 0.1, 0.0, 100.0},
        {"jump left out of the move", 0.0, 0.0, 80.0, 100.0, 0.1, 0.0, jumped},
        {"a quarter of the jump counts", 0.0, 0.0, 80.0, 100.0, 0.1, 0.25,
         100.0 * std::exp(0.75 * 0.1)},
        {"jump share one: the plain open", 0.0, 0.0, 80.0, 100.0, 0.1, 1.0, 100.0},
        {"no open: no move", 0.0, 0.0, 80.0, 0.0, 0.0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.params.overnight_market_share = c.market_share;
        scene.params.overnight_idio_share = c.idio_share;
        scene.params.volume_move_jump_share = c.jump_share;
        scene.params.volume_move_floor = 0.0;
        scene.params.volume_move_response = 1.0;
        scene.params.volume_move_noise = 0.0;
        scene.params.volume_move_cap = 1000.0;
        scene.jump_move = {c.jump};
        TickCompany one = company();
        one.stock.previous_close = c.previous_close;
        one.stock.open = c.open;
        one.stock.avg_volume = 3.9e9;
        const MarketTickResult r = scene.run(one, MarketStatus::pre_market, {});

        const double model = r.model_prices[0];
        const double moved =
            c.reference == 0.0 ? 0.0 : std::fabs(model - c.reference) / c.reference / 0.01;
        // The model stays at the price, so the reference alone makes the move; without a close
        // the breaker's band collapses onto the cent floor.
        if (c.previous_close > 0.0) {
            ASSERT_NEAR(model, 100.0, 1.0);
        }
        EXPECT_NEAR(r.model_volumes[0], 0.3 * 0.1 * 1e7 * moved, 1.0);
    }
}

}  // namespace
