#include "engine/rate_live.h"

#include "economy/cycle.h"
#include "economy/daily.h"
#include "economy/daily_inputs.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/tick.h"
#include "market/garch.h"
#include "market/index_var.h"
#include "opening_support.h"
#include "params.h"
#include "rates.h"
#include "rng.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace {

using qv::CurveYields;
using qv::DrawKind;
using qv::DrawStream;
using qv::Engine;
using qv::ModelParams;
using qv::economy::MacroPin;
using qv::economy::pin_bit;

ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The default model without what the projection holds at today's values (the sector and
// idiosyncratic variance states) and without the cycle nowcast, whose measurement it leaves
// out: the projection is then the close itself, bit for bit.
ModelParams replayable() {
    ModelParams p = defaults();
    p.sector_vol_alpha = 0.0;
    p.sector_vol_beta = 0.0;
    p.idio_vol_alpha = 0.0;
    p.idio_vol_beta = 0.0;
    p.idio_vol_jump_bump = 0.0;
    p.cycle_nowcast_accuracy = 0.0;
    return p;
}

Engine rate_engine(const ModelParams& params) {
    Engine engine = qv::test::assembled_engine(5, params);
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    return engine;
}

qv::TickRequest minute_at(std::int64_t hour, std::int64_t minute) {
    qv::TickRequest request;
    request.hour = hour;
    request.minute = minute;
    request.day_of_week = 2;
    return request;
}

// Stamps `day` (labelled `label`, by default the day itself) with its close on the day after,
// opens it and trades its first `ticks` minutes from 9:30.
void open_and_trade(Engine& engine, std::int64_t day, std::int64_t ticks,
                    std::optional<std::int64_t> label = std::nullopt) {
    qv::set_day(engine, label.value_or(day));
    qv::set_elapsed_days(engine, day);
    qv::set_closing_day(engine, day + 1);
    qv::open_market(engine);
    for (std::int64_t t = 0; t < ticks; ++t) {
        qv::tick(engine, minute_at(9 + (30 + t) / 60, (30 + t) % 60));
    }
}

// Every draw the close and its macro step can take, patched: normals at 0 and uniforms just
// below 1, so no jump, phase change or supply decision fires (a uniform of 0 would fire them).
void patch_close_draws(Engine& engine) {
    constexpr double NEVER_FIRES = 0.9999999999999999;
    constexpr std::uint64_t AHEAD = 64;  // more than a five-name close and step take
    for (const DrawStream stream :
         {DrawStream::jumps, DrawStream::market_vol_level, DrawStream::volume,
          DrawStream::volume_idio, DrawStream::economy}) {
        qv::GameRng& rng = engine.generators.stream(stream);
        qv::DrawOverlay& overlay = rng.ensure_overlay();
        for (std::uint64_t k = 0; k < AHEAD; ++k) {
            overlay.insert_or_assign(DrawKind::uniform, rng.uniforms() + k, NEVER_FIRES);
            overlay.insert_or_assign(DrawKind::normal, rng.normals() + k, 0.0);
        }
    }
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A meeting falls due at tonight's close.
void meeting_tonight(Engine& engine) {
    engine.central_bank.next_meeting_date = engine.days.closing_day * 1440;
}

// The yields at the last minute of the day: all of the day's variance has come.
CurveYields yields_at_the_close(const Engine& engine) {
    return qv::expected_close_yields(engine, false, qv::economy::market_return_pct(engine.roster),
                                     engine.volatility.market_variance.day_factor, 0.0);
}

// ---- Agreement with the close ---------------------------------------------------------------

// Each case twice: labelled with its day, and with a label 7919 days on.
template <class Case, std::size_t N>
std::vector<std::pair<Case, std::int64_t>> cases_with_labels(const Case (&cases)[N]) {
    std::vector<std::pair<Case, std::int64_t>> out;
    for (const std::int64_t shift : {0, 7919}) {
        for (const Case& c : cases) out.emplace_back(c, shift);
    }
    return out;
}

TEST(RateLive, ProjectionEqualsTheCloseWithEveryDrawAtZero) {
    struct Case {
        const char* name;
        void (*model)(ModelParams&);
        void (*before_close)(Engine&);  // what the caller sets on the day compared
        bool meets = false;             // the bank meets at both closes
        // The day opened before the second close. Its close, 11 by default, is the first of a
        // 21-day month past the phase table's early lift (15 × 252 / 365 days), so the close's
        // day label shows in the yields; 21 starts a month, 63 a quarter.
        std::int64_t day = 10;
    };
    const Case cases[] = {
        {"identity VIX with anchor memory, level and cycle", [](ModelParams&) {}, [](Engine&) {}},
        {"phase-table VIX blended with the realised VIX",
         [](ModelParams& p) {
             p.vix_level_identity = 0.0;
             p.vix_realised_vol_weight = 0.3;
         },
         [](Engine&) {}},
        {"cascade of GARCH components", [](ModelParams& p) { p.garch_cascade_components = 3.0; },
         [](Engine&) {}},
        {"market-volatility level warmed up at the first close",
         [](ModelParams& p) {
             p.market_vol_level_sigma = 0.2;
             p.market_vol_level_persistence = 0.9;
             p.market_burn_in_sessions = 20.0;
         },
         [](Engine&) {}},
        {"priced credit-spread multiplier", [](ModelParams& p) { p.corporate_spread_cycle = 0.75; },
         [](Engine& e) { e.cycle.stationary_spread_multiplier = 1.6; }},
        {"volatility cycle above neutral",
         [](ModelParams& p) { p.market_vol_cycle_expansion = 1.3; }, [](Engine&) {}},
        {"Fed put priced after a fall", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.intermeeting_return = -0.3;
             e.economy.fed_put_mcap_prev = 1.05 * qv::economy::listed_market_cap(e.roster);
         }},
        {"policy path priced", [](ModelParams&) {},
         [](Engine& e) { e.policy.treasury_policy_path = 0.5; }},
        {"VIX pinned and held", [](ModelParams&) {},
         [](Engine& e) { e.pending.macro_pins_today = pin_bit(MacroPin::vix); }},
        {"VIX and 10-year pinned and held", [](ModelParams&) {},
         [](Engine& e) {
             e.pending.macro_pins_today =
                 pin_bit(MacroPin::vix) | pin_bit(MacroPin::treasury_yield_10y);
         }},
        {"corporate yield pinned", [](ModelParams&) {},
         [](Engine& e) { e.pending.macro_pins_today = pin_bit(MacroPin::corporate_bond_yield); }},
        {"corporate spread pinned", [](ModelParams&) {},
         [](Engine& e) {
             e.pending.macro_pins_today = pin_bit(MacroPin::corporate_spread);
             e.pending.pinned_corporate_spread = 1.25;
         }},
        {"anticipation priced toward a hike", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.inflation_rate = 3.0;
             e.policy.policy_anticipation_priced = 0.05;
         }},
        {"anticipation priced toward a cut", [](ModelParams& p) {
             p.policy_anticipation_cut_share = 0.6;
         },
         [](Engine& e) {
             e.economy.unemployment_rate = 6.0;
             e.policy.policy_anticipation_priced = 0.2;
         }},
        {"a month's first night moves inflation and unemployment", [](ModelParams&) {},
         [](Engine& e) { e.economy.inflation_rate = 3.4; }, false, 20},
        {"a quarter's first night pulls growth", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.gdp_growth = 0.5;
             e.central_bank.next_meeting_date = 100 * 1440;  // the first falls due at day 45
         },
         false, 62},
        {"a scheduled meeting hikes, half its priced move expected", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.inflation_rate = 3.5;
             e.policy.fed_stress_hold_age = 100.0;  // past the stress hold
             e.policy.policy_anticipation_priced = 0.3;
             meeting_tonight(e);
         },
         true},
        {"a scheduled meeting on a month's first night", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.inflation_rate = 3.5;
             e.policy.fed_stress_hold_age = 100.0;
             meeting_tonight(e);
         },
         true, 20},
        {"the inflation trigger calls a meeting", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.inflation_rate = 6.5;
             e.economy.federal_funds_rate = 1.0;
         },
         true},
        {"a meeting cuts on the Fed put", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.intermeeting_return = -0.3;
             e.economy.fed_put_mcap_prev = qv::economy::listed_market_cap(e.roster);
             meeting_tonight(e);
         },
         true},
        {"a meeting's emergency cut takes its uniform", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.gdp_growth = -3.0;
             e.economy.unemployment_rate = 11.0;
             meeting_tonight(e);
         },
         true},
        {"a contraction's first night at the zero bound buys assets", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.cycle_phase = qv::economy::CyclePhase::contraction;
             e.economy.months_in_current_phase = 0.0;
             e.economy.federal_funds_rate = 0.25;
             meeting_tonight(e);
         },
         true, 20},
        {"the VIX calls an emergency meeting", [](ModelParams&) {},
         [](Engine& e) {
             e.economy.vix = 65.0;
             e.central_bank.last_meeting_date = 0;  // over three weeks since the last meeting
         },
         true, 30},
    };
    // A label far from the day counter prices nothing: the projection steps the close's day.
    for (const auto& [c, label_shift] : cases_with_labels(cases)) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(label_shift);
        ModelParams params = replayable();
        // Off its floor and with half its VIX slope the corporate yield follows the VIX, and
        // above 20 so does the 10-year, through the haven term.
        params.daily_credit_floor_gain = 0.0;
        params.corporate_spread_vix_cut = 0.5;
        params.corporate_spread_cycle = 0.0;
        c.model(params);
        Engine engine = rate_engine(params);
        engine.economy.vix = 26.0;
        // The first close starts every level from nothing; the second steps them on.
        for (std::int64_t day = c.day - 1; day <= c.day; ++day) {
            SCOPED_TRACE(day);
            open_and_trade(engine, day, 40, day + label_shift);
            c.before_close(engine);
            const CurveYields projected = yields_at_the_close(engine);
            Engine closed = engine;
            patch_close_draws(closed);
            qv::close_day(closed);
            EXPECT_EQ(bits(projected[0]), bits(closed.economy.treasury_yield_2y));
            EXPECT_EQ(bits(projected[1]), bits(closed.economy.treasury_yield_10y));
            EXPECT_EQ(bits(projected[2]), bits(closed.economy.corporate_bond_yield));
            EXPECT_EQ(closed.central_bank.last_meeting_date == (day + 1) * 1440, c.meets);
            qv::close_day(engine);
        }
    }
}

// The shipped model's natural nights, the nowcast on with the build's exit rates, less only
// the sector and idiosyncratic variance states the projection holds at today's values. The
// curve of a close with every draw patched as the projection counts it is the projection with
// the close's own nowcast in place of the prediction, on every night: meetings, a month's and
// a quarter's first nights and nights with a priced anticipation among them. The live marks
// themselves price the prediction, which reads nothing of the night's report.
TEST(RateLive, ProjectionIsTheClosesCurveAtThePredictedNowcast) {
    constexpr std::int64_t DAYS = 250;
    constexpr std::int64_t MONTH = 21;  // the shipped calendar's 252 days a year
    ModelParams params = qv::test::reduced_model();
    params.sector_vol_alpha = 0.0;
    params.sector_vol_beta = 0.0;
    params.idio_vol_alpha = 0.0;
    params.idio_vol_beta = 0.0;
    params.idio_vol_jump_bump = 0.0;
    ASSERT_NE(params.cycle_nowcast_accuracy, 0.0);

    struct Tally {
        std::size_t nights = 0;
        std::size_t meetings = 0;
        std::size_t months = 0;
        std::size_t quarters = 0;
        std::size_t priced = 0;  // a priced anticipation above 0.1 going into the night
    } tally;
    for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(seed);
        Engine engine = qv::test::build(seed, qv::test::small_opening(5, params, 7 + seed));
        qv::set_rate_instruments(engine, qv::spec_rate_instruments());
        ASSERT_NE(engine.cycle.exit_rates, qv::economy::PhaseTable{});
        for (std::int64_t day = 1; day <= DAYS; ++day) {
            SCOPED_TRACE(day);
            open_and_trade(engine, day, 40, 1000000 - 7 * day);
            const double market_return = qv::economy::market_return_pct(engine.roster);
            qv::market::MarketVarianceState state = engine.volatility.market_variance;
            const std::vector<double> variances = qv::projected_name_variances(engine, false, 0.0);
            const auto at = [&](const qv::economy::PhaseTable& nowcast) {
                return qv::projected_close_yields(engine, market_return, state, variances,
                                                  nowcast);
            };
            Engine closed = engine;
            patch_close_draws(closed);
            qv::close_day(closed);

            const CurveYields replayed = at(closed.cycle.nowcast_weights);
            EXPECT_EQ(bits(replayed[0]), bits(closed.economy.treasury_yield_2y));
            EXPECT_EQ(bits(replayed[1]), bits(closed.economy.treasury_yield_10y));
            EXPECT_EQ(bits(replayed[2]), bits(closed.economy.corporate_bond_yield));
            const CurveYields predicted = at(qv::economy::predicted_nowcast(
                engine.cycle.nowcast_weights, engine.cycle.exit_rates));
            EXPECT_EQ(yields_at_the_close(engine), predicted);

            tally.nights += 1;
            if (closed.central_bank.last_meeting_date == (day + 1) * 1440) tally.meetings += 1;
            if ((day + 1) % MONTH == 0) tally.months += 1;
            if ((day + 1) % (3 * MONTH) == 0) tally.quarters += 1;
            if (engine.policy.policy_anticipation_priced > 0.1) tally.priced += 1;
            qv::close_day(engine);
        }
    }
    EXPECT_EQ(tally.nights, 1000U);
    EXPECT_GT(tally.meetings, 0U);
    EXPECT_GT(tally.months, 0U);
    EXPECT_GT(tally.quarters, 0U);
    EXPECT_GT(tally.priced, 0U);
}

TEST(RateLive, PinnedYieldsKeepTheirValues) {
    Engine engine = rate_engine(replayable());
    open_and_trade(engine, 2, 20);
    engine.economy.treasury_yield_2y = 3.1;
    engine.economy.treasury_yield_10y = 4.4;
    engine.pending.macro_pins_today = pin_bit(MacroPin::treasury_yield_2y) |
                                      pin_bit(MacroPin::treasury_yield_10y) |
                                      pin_bit(MacroPin::corporate_bond_yield);
    const double corporate = engine.economy.corporate_bond_yield;
    const CurveYields projected = yields_at_the_close(engine);
    EXPECT_EQ(projected[0], 3.1);
    EXPECT_EQ(projected[1], 4.4);
    EXPECT_EQ(projected[2], corporate);
}

// ---- Projection ----------------------------------------------------------------------------

// Without leverage or clamp the GJR step is quadratic in the innovation, where the three-point
// rule is exact: the mean over a normal of variance v around ε is β g + ω + α (ε² + v).
TEST(RateLive, NameVarianceAveragesTheSquaredInnovationExactly) {
    ModelParams params = defaults();
    params.garch_cascade_components = 0.0;
    params.garch_gamma = 0.0;
    params.garch_omega_sector_scaled = 0.0;
    params.garch_vix_coupling = 0.0;
    params.garch_floor_multiple = 0.0;
    params.garch_ceiling_multiple = 1e9;
    params.garch_innovation_commensurate = 0.0;
    params.overnight_market_share = 0.0;
    params.overnight_idio_share = 0.0;
    Engine engine = qv::test::assembled_engine(3, params);
    engine.roster[1].stock.garch_variance = 0.0009;
    engine.names.tick.attribution[1][qv::factor_slot(qv::Factor::random_noise)] = -0.02;

    struct Case {
        const char* name;
        bool flat;
        double share;
        double innovation;  // ε the rule centres on
    };
    const Case cases[] = {
        {"the day's innovation, nothing left to come", false, 0.0, -0.02},
        {"the day's innovation, half the day to come", false, 0.5, -0.02},
        {"a flat day, the whole day to come", true, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> v = qv::projected_name_variances(engine, c.flat, c.share);
        ASSERT_EQ(v.size(), 3U);
        const double g = 0.0009;
        const double beta = qv::market::garch_beta_for(params, engine.roster[1].stock.market_cap);
        const double e = c.innovation;
        const double expected =
            beta * g + params.garch_omega + params.garch_alpha * (e * e + c.share * g);
        EXPECT_NEAR(v[1], expected, 1e-15);
    }
}

TEST(RateLive, ProjectionChangesNoEngineState) {
    Engine engine = rate_engine(replayable());
    open_and_trade(engine, 2, 30);
    const Engine before = engine;
    const CurveYields yields = qv::expected_close_yields(
        engine, false, 1.5, engine.volatility.market_variance.day_factor, 0.6);
    EXPECT_TRUE(std::isfinite(yields[0]) && std::isfinite(yields[1]) && std::isfinite(yields[2]));
    EXPECT_EQ(bits(engine.economy.vix), bits(before.economy.vix));
    EXPECT_EQ(bits(engine.economy.treasury_yield_10y), bits(before.economy.treasury_yield_10y));
    EXPECT_EQ(bits(engine.volatility.market_variance.variance),
              bits(before.volatility.market_variance.variance));
    EXPECT_EQ(bits(engine.volatility.vix_anchor_slow), bits(before.volatility.vix_anchor_slow));
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        EXPECT_EQ(bits(engine.roster[i].stock.garch_variance),
                  bits(before.roster[i].stock.garch_variance));
        EXPECT_EQ(engine.roster[i].stock.garch_cascade, before.roster[i].stock.garch_cascade);
    }
    for (std::size_t s = 0; s < qv::DRAW_STREAM_COUNT; ++s) {
        EXPECT_EQ(engine.generators.streams[s].parts(), before.generators.streams[s].parts());
    }
}

// The corporate yield moves with the equity gap, which falls by ln(1 + R/100) of the return:
// averaged over a normal return of daily variance S the expected yield sits q m decay S / 2
// above the yield at the mean return (Jensen, to first order in S; the nodes' squares average
// 1). Everything else the curve reads is linear in the return or does not move with it, so
// the treasuries average back to their yields at the mean return.
TEST(RateLive, ExpectedCorporateYieldCarriesTheEquityGapConvexity) {
    ModelParams params = replayable();
    params.treasury_haven_gain = 0.0;
    params.corporate_spread_cycle = 0.0;
    params.corporate_spread_vix_cut = 1.0;
    params.daily_credit_floor_gain = 0.0;
    Engine engine = rate_engine(params);
    open_and_trade(engine, 2, 30);
    const double u = engine.volatility.market_variance.day_factor;
    const CurveYields spread = qv::expected_close_yields(engine, false, 0.0, u, 1.0);
    qv::market::MarketVarianceState state = engine.volatility.market_variance;
    state.day_factor = u;
    const CurveYields centre = qv::projected_close_yields(
        engine, 0.0, state, qv::projected_name_variances(engine, false, 1.0));

    const qv::market::MarketVarianceState& now = engine.volatility.market_variance;
    const double s =
        qv::market::index_variance_total(qv::market::index_conditional_variance_terms_with(
            qv::volatility_view(engine), {}, now.variance, now.previous_day_factor < 0.0));
    const double decay = std::pow(0.5, 1.0 / params.corporate_spread_equity_half_life);
    const double multiplier = 1.0;  // the expansion's credit-spread multiplier
    const double lift = params.corporate_spread_equity_gain * multiplier * decay * s / 2.0;
    ASSERT_GT(lift, 1e-6);
    EXPECT_NEAR(spread[2] - centre[2], lift, 0.01 * lift);
    EXPECT_NEAR(spread[0], centre[0], 1e-12);
    EXPECT_NEAR(spread[1], centre[1], 1e-12);
}

// ---- Refresh --------------------------------------------------------------------------------

TEST(RateLive, UnmovedMarketProjectsTheFlatMarks) {
    ModelParams params = replayable();
    params.rate_intraday_live = 1.0;
    params.treasury_haven_gain = 0.0;  // the VIX then leaves the 10-year alone
    Engine engine = rate_engine(params);
    refresh_rate_live(engine, 1.0);
    ASSERT_TRUE(engine.rate_live_marks.has_value());
    const qv::RateLiveMarks unmoved = *engine.rate_live_marks;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(bits(unmoved.projected[k]), bits(unmoved.flat[k]));

    // Inflation below 3: money leaves treasuries on an up day, so the 10-year rises.
    for (qv::TickCompany& company : engine.roster) company.stock.price *= 1.03;
    refresh_rate_live(engine, 1.0);
    EXPECT_EQ(engine.rate_live_marks->flat, unmoved.flat);
    EXPECT_GT(engine.rate_live_marks->projected[1], unmoved.flat[1]);
}

TEST(RateLive, TickRefreshesOnTheFirstMinutesEveryFifthAndWhenAbsent) {
    ModelParams params = replayable();
    params.rate_intraday_live = 1.0;
    Engine engine = rate_engine(params);
    qv::set_day(engine, 2);
    qv::open_market(engine);
    ASSERT_TRUE(engine.rate_live_marks.has_value());
    const qv::RateLiveMarks held{{1.0, 2.0, 3.0}, {-1.0, -2.0, -3.0}};
    const auto& remaining = qv::session_variance_remaining();

    struct Case {
        std::int64_t hour;
        std::int64_t minute;
        bool absent;  // the marks are cleared before the minute
        bool refreshes;
    };
    const Case cases[] = {
        {9, 25, false, false},  // pre-market
        {9, 30, false, true},  {9, 31, false, false},  {9, 32, true, true},
        {9, 33, false, false}, {9, 34, false, true},   {9, 35, false, false},
        {9, 39, false, true},  {15, 58, false, false}, {15, 59, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour * 100 + c.minute);
        if (c.absent) {
            engine.rate_live_marks.reset();
        } else {
            engine.rate_live_marks = held;
        }
        qv::tick(engine, minute_at(c.hour, c.minute));
        ASSERT_TRUE(engine.rate_live_marks.has_value());
        const bool refreshed = engine.rate_live_marks->projected != held.projected;
        EXPECT_EQ(refreshed, c.refreshes);
        if (!refreshed || c.absent) continue;
        // A held flat baseline stays; the projection reads the share of the day still to come.
        EXPECT_EQ(engine.rate_live_marks->flat, held.flat);
        const auto next = static_cast<std::size_t>(c.hour * 60 + c.minute - 569);
        const CurveYields expected = qv::expected_close_yields(
            engine, false, qv::economy::market_return_pct(engine.roster),
            engine.volatility.market_variance.day_factor, remaining[next] / remaining[0]);
        EXPECT_EQ(engine.rate_live_marks->projected, expected);
    }
}

TEST(RateLive, LiveOffNeverRefreshes) {
    ModelParams params = replayable();
    params.rate_intraday_live = 0.0;
    Engine engine = rate_engine(params);
    open_and_trade(engine, 2, 6);
    EXPECT_FALSE(engine.rate_live_marks.has_value());
}

TEST(RateLive, RateMarksFollowTheLiveMarks) {
    ModelParams params = replayable();
    params.rate_intraday_live = 1.0;
    Engine engine = rate_engine(params);
    open_and_trade(engine, 2, 6);
    ASSERT_TRUE(engine.rate_live_marks.has_value());
    // A live mark a quarter point above the flat one on every curve point.
    qv::RateLiveMarks marks = *engine.rate_live_marks;
    for (std::size_t k = 0; k < 3; ++k) marks.projected[k] = marks.flat[k] + 0.25;
    engine.rate_live_marks = marks;
    const std::vector<qv::RateMark> live = engine.rate_marks();
    ASSERT_EQ(live.size(), engine.rates.instruments.size());
    for (std::size_t r = 0; r < live.size(); ++r) {
        const qv::RateInstrument& index = engine.rates.instruments[r];
        SCOPED_TRACE(index.spec.ticker);
        EXPECT_NEAR(live[r].yield, index.marked_yield + 0.0025, 1e-15);
        EXPECT_LT(live[r].level, index.level);
    }
    engine.rate_live_marks.reset();
    const std::vector<qv::RateMark> stored = engine.rate_marks();
    for (std::size_t r = 0; r < stored.size(); ++r) {
        EXPECT_EQ(stored[r].level, engine.rates.instruments[r].level);
        EXPECT_EQ(stored[r].yield, engine.rates.instruments[r].marked_yield);
    }
}

}  // namespace
