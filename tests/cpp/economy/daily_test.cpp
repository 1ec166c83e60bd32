#include "economy/daily.h"

#include "economy/central_bank.h"
#include "economy/curve.h"
#include "economy/cycle.h"
#include "economy/publication.h"
#include "economy/repricing.h"
#include "fair_value.h"
#include "hash.h"
#include "numeric.h"
#include "portable_math.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::DrawKind;
using qv::DrawRecord;
using qv::DrawSite;
using qv::DrawStream;
using qv::Engine;
using qv::GameRng;
using qv::ModelParams;
using qv::economy::CyclePhase;
using qv::economy::DailyResult;
using qv::economy::EconomyState;
using qv::economy::MacroPin;
using qv::economy::pin_bit;

constexpr std::int64_t MINUTES_PER_DAY = 1440;

using Overrides = std::vector<std::pair<std::string, double>>;

ModelParams model(const Overrides& overrides = {}, const char* preset = "pt-v21") {
    ModelParams params = *ModelParams::preset(preset);
    for (const auto& [name, value] : overrides) {
        params = params.with_override(name, value).value();
    }
    return params;
}

// An assembled engine with what the build's calendar step leaves for the macro step (the exit
// rates and the stationary spread multiplier), every company valued (a mispricing present) and
// the anchor memory at its neutral 0 (a log deviation).
Engine macro_engine(const ModelParams& params, std::size_t companies = 5,
                    std::uint64_t seed = 42) {
    Engine engine = qv::test::assembled_engine(companies, params, seed);
    const qv::economy::PhaseDurations durations = qv::economy::stationary_phase_shares_for(
        qv::economy::cycle_hazard_params(params, false));
    double spread = 0.0;
    for (std::size_t q = 0; q < qv::economy::PHASE_COUNT; ++q) {
        const double d = durations.steps[q];
        engine.cycle.exit_rates[q] = d > 0.0 ? qv::num_min(1.0, 1.0 / d) : 0.0;
        spread += d / durations.sum * qv::economy::PHASE_CREDIT_SPREAD_MULTIPLIER[q];
    }
    engine.cycle.stationary_spread_multiplier = spread;
    engine.volatility.vix_anchor_slow = 0.0;
    for (qv::TickCompany& company : engine.roster) company.stock.mispricing_s = 0.0;
    return engine;
}

// A day with nothing due: past the phase's first day and below its minimum duration, no
// supply decision and no meeting.
void make_quiet(Engine& engine, std::int64_t day) {
    engine.economy.months_in_current_phase = 1.0;
    engine.economy.oil_last_opec_day = day;
    engine.central_bank.next_meeting_date = (day + 100) * MINUTES_PER_DAY;
}

GameRng& economy_stream(Engine& engine) { return engine.generators.stream(DrawStream::economy); }

std::uint64_t stream_count(const GameRng& rng) { return rng.uniforms() + rng.normals(); }

// Substitutes the k-th uniform the economy stream will deliver from now on.
void patch_uniform(Engine& engine, std::uint64_t k, double value) {
    GameRng& rng = economy_stream(engine);
    rng.ensure_overlay().insert_or_assign(DrawKind::uniform, rng.uniforms() + k, value);
}

struct LoggedStep {
    DailyResult result;
    std::vector<DrawRecord> records;
    std::uint64_t counter_change;
};

LoggedStep logged_step(Engine& engine, std::int64_t day) {
    GameRng& rng = economy_stream(engine);
    rng.set_day(day);
    rng.set_log(qv::DrawLog{{}, day, day});
    const std::uint64_t before = stream_count(rng);
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, day);
    GameRng& after = economy_stream(engine);
    LoggedStep step{result, after.log()->records, stream_count(after) - before};
    after.set_log(std::nullopt);
    return step;
}

struct Draw {
    DrawKind kind;
    DrawSite site;
    std::uint32_t tag;
};

constexpr Draw N14{DrawKind::normal, DrawSite::economy_daily, 0};
constexpr Draw U14{DrawKind::uniform, DrawSite::economy_daily, 0};
constexpr Draw U15{DrawKind::uniform, DrawSite::economy_cycle, 0};
constexpr Draw N15{DrawKind::normal, DrawSite::economy_cycle, 1};
constexpr Draw U16{DrawKind::uniform, DrawSite::central_bank, 0};

std::vector<Draw> normals(std::size_t count) { return std::vector<Draw>(count, N14); }

std::vector<Draw> joined(std::initializer_list<std::vector<Draw>> parts) {
    std::vector<Draw> all;
    for (const std::vector<Draw>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string describe(const std::vector<Draw>& draws) {
    std::string text;
    for (const Draw& d : draws) {
        text += std::string(qv::draw_kind_name(d.kind)).substr(0, 1) +
                std::string(qv::draw_site_name(d.site)) + "/" + std::to_string(d.tag) + " ";
    }
    return text;
}

TEST(DailyMacro, DrawSequencePerKindOfDay) {
    // The nine-normal parameter set: no VIX jump intensity, no 2-year noise, no earnings-cycle
    // noise; each case adds what its kind of day needs.
    const Overrides nine = {{"vix_jump_return_intensity", 0.0}, {"treasury_2y_noise", 0.0}};
    const auto with = [&nine](Overrides extra) {
        Overrides all = nine;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const std::function<void(Engine&)> none = [](Engine&) {};
    struct Case {
        const char* name;
        Overrides overrides;
        std::int64_t day;
        std::function<void(Engine&)> setup;
        std::vector<Draw> expected;
    };
    // Month block: growth, unemployment, jobs, inflation, consumer, business, housing, starts.
    const std::vector<Draw> month = normals(8);
    const Case cases[] = {
        {"plain day: nine normals", nine, 5, none, normals(9)},
        {"month boundary", nine, 21, none, joined({month, normals(9)})},
        {"quarter boundary", nine, 63, none, joined({normals(1), month, normals(9)})},
        {"day zero is a quarter boundary", nine, 0, none, joined({normals(1), month, normals(9)})},
        {"a phase's first day", nine, 5,
         [](Engine& e) { e.economy.months_in_current_phase = 0.0; },
         joined({{U14}, normals(9)})},
        {"a phase's second day draws nothing more", nine, 5,
         [](Engine& e) { e.economy.months_in_current_phase = 1.0 / 21.0; }, normals(9)},
        {"a phase's first day with its target drawn", with({{"phase_target_range_draw", 1.0}}), 5,
         [](Engine& e) { e.economy.months_in_current_phase = 0.0; },
         joined({{U14, U14}, normals(9)})},
        {"a supply decision that acts", nine, 5,
         [](Engine& e) {
             e.economy.oil_last_opec_day = 5 - 63;
             e.economy.oil_price = 60.0;
             patch_uniform(e, 0, 0.0);
         },
         joined({normals(1), {U14, U14}, normals(8)})},
        {"a supply decision that holds", nine, 5,
         [](Engine& e) {
             e.economy.oil_last_opec_day = 5 - 63;
             e.economy.oil_price = 80.0;
             patch_uniform(e, 0, 0.99);
         },
         joined({normals(1), {U14}, normals(8)})},
        {"VIX jump intensity on, no jump", {{"treasury_2y_noise", 0.0}}, 5,
         [](Engine& e) { patch_uniform(e, 0, 0.99); },
         joined({normals(6), {U14}, normals(3)})},
        {"VIX jump intensity on, a jump", {{"treasury_2y_noise", 0.0}}, 5,
         [](Engine& e) {
             // A falling market gives the return intensity something to act on.
             for (qv::TickCompany& company : e.roster) company.stock.previous_close /= 0.95;
             patch_uniform(e, 0, 0.0);
         },
         joined({normals(6), {U14, U14}, normals(3)})},
        {"2-year noise on", {{"vix_jump_return_intensity", 0.0}}, 5, none, normals(10)},
        {"the phase can end", nine, 5,
         [](Engine& e) { e.economy.months_in_current_phase = 7.0; },
         joined({normals(9), {U15}})},
        {"earnings-cycle noise", with({{"earnings_cycle_sigma", 0.01}}), 5, none,
         joined({normals(9), {N15}})},
        {"a meeting", nine, 5,
         [](Engine& e) { e.central_bank.next_meeting_date = 5 * MINUTES_PER_DAY; },
         joined({normals(9), {U16, U16}})},
        {"an emergency cut at a meeting", nine, 5,
         [](Engine& e) {
             e.central_bank.next_meeting_date = 5 * MINUTES_PER_DAY;
             e.economy.gdp_growth = -3.0;
             e.economy.unemployment_rate = 11.0;
         },
         joined({normals(9), {U16, U16, U16}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = macro_engine(model(c.overrides));
        make_quiet(engine, c.day);
        c.setup(engine);
        const LoggedStep step = logged_step(engine, c.day);
        std::vector<Draw> got;
        for (const DrawRecord& r : step.records) got.push_back(Draw{r.kind, r.site, r.tag});
        EXPECT_EQ(describe(got), describe(c.expected));
        EXPECT_EQ(step.result.draws, step.records.size());
        EXPECT_EQ(step.result.draws, step.counter_change);
    }
}

TEST(DailyMacro, OuterStepCountsEconomyDrawsAndDropsLiveMarks) {
    Engine engine = macro_engine(model());
    engine.rate_live_marks = qv::RateLiveMarks{};
    const std::uint64_t before = engine.generators.economy_draws;
    const std::uint64_t nowcast = stream_count(engine.generators.cycle_nowcast_rng);
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 1);
    EXPECT_EQ(engine.generators.economy_draws - before, result.draws);
    EXPECT_FALSE(engine.rate_live_marks.has_value());
    // The nowcast report comes from its own generator, one uniform a day.
    EXPECT_EQ(stream_count(engine.generators.cycle_nowcast_rng), nowcast + 1);
    EXPECT_EQ(engine.pending.macro_pins_today, 0);
}

TEST(DailyMacro, PinnedPhaseWithHoldSurvivesTheDay) {
    struct Case {
        const char* name;
        double hold;
        CyclePhase expected;
    };
    const Case cases[] = {
        {"held: the pin survives a firing uniform", 1.0, CyclePhase::contraction},
        {"not held: the pin is only the starting point", 0.0, CyclePhase::trough},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = macro_engine(model({{"macro_pins_hold", c.hold}}));
        make_quiet(engine, 5);
        engine.economy.cycle_phase = CyclePhase::contraction;
        engine.economy.months_in_current_phase = 30.0;
        engine.pending.macro_pins_today = pin_bit(MacroPin::cycle);
        // Every uniform of the day at 0 makes the cycle's exit fire.
        for (std::uint64_t k = 0; k < 4; ++k) patch_uniform(engine, k, 0.0);
        qv::economy::advance_macro_day_with_shocks(engine, 5);
        EXPECT_EQ(engine.economy.cycle_phase, c.expected);
        EXPECT_EQ(engine.pending.macro_pins_today, 0);
    }
}

TEST(DailyMacro, HeldPinsKeepTheirValuesThroughTheDay) {
    Engine engine = macro_engine(model());
    make_quiet(engine, 5);
    EconomyState& e = engine.economy;
    e.vix = 33.0;
    e.treasury_yield_10y = 4.25;
    e.treasury_yield_2y = 3.75;
    e.federal_funds_rate = 3.5;
    e.oil_price = 91.0;
    e.fear_greed_index = 12.0;
    e.qe_assets_ratio = 1.3;
    engine.pending.macro_pins_today =
        pin_bit(MacroPin::vix) | pin_bit(MacroPin::treasury_yield_10y) |
        pin_bit(MacroPin::treasury_yield_2y) | pin_bit(MacroPin::federal_funds_rate) |
        pin_bit(MacroPin::oil_price) | pin_bit(MacroPin::fear_greed_index) |
        pin_bit(MacroPin::qe_assets_ratio);
    qv::economy::advance_macro_day_with_shocks(engine, 5);
    EXPECT_EQ(e.vix, 33.0);
    EXPECT_EQ(e.treasury_yield_10y, 4.25);
    EXPECT_EQ(e.treasury_yield_2y, 3.75);
    EXPECT_EQ(e.federal_funds_rate, 3.5);
    EXPECT_EQ(e.oil_price, 91.0);
    EXPECT_EQ(e.fear_greed_index, 12.0);
    EXPECT_EQ(e.qe_assets_ratio, 1.3);
}

TEST(DailyMacro, OilWrittenAboveItsCeilingIsClampedByTheNextStep) {
    Engine engine = macro_engine(model({{"macro_pins_hold", 0.0}}));
    engine.economy.oil_price = 200.0;
    qv::economy::advance_macro_day_with_shocks(engine, 3);
    EXPECT_EQ(engine.economy.oil_price, 150.0);
}

TEST(DailyMacro, PinnedCorporateSpreadSetsTheCorporateYield) {
    Engine engine = macro_engine(model({{"policy_anticipation", 0.0}}));
    make_quiet(engine, 5);
    engine.pending.macro_pins_today = pin_bit(MacroPin::corporate_spread);
    engine.pending.pinned_corporate_spread = 2.5;
    qv::economy::advance_macro_day_with_shocks(engine, 5);
    EXPECT_EQ(engine.economy.corporate_bond_yield, engine.economy.treasury_yield_10y + 2.5);
    EXPECT_EQ(engine.pending.pinned_corporate_spread, 0.0);
}

TEST(DailyMacro, NowcastOfPerfectAccuracyCollapsesOnTheTruePhase) {
    Engine engine = macro_engine(model({{"cycle_nowcast_accuracy", 1.0}}));
    engine.economy.cycle_phase = CyclePhase::peak;
    engine.cycle.nowcast_weights = {0.2, 0.2, 0.2, 0.2, 0.2};
    make_quiet(engine, 5);
    qv::economy::advance_macro_day_with_shocks(engine, 5);
    const qv::economy::PhaseTable expected = {0.0, 1.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(engine.cycle.nowcast_weights, expected);
}

TEST(DailyMacro, NowcastWeightsStayADistribution) {
    Engine engine = macro_engine(model());
    for (std::int64_t day = 1; day <= 300; ++day) {
        qv::economy::advance_macro_day_with_shocks(engine, day);
        double sum = 0.0;
        for (const double w : engine.cycle.nowcast_weights) {
            ASSERT_TRUE(std::isfinite(w) && w >= 0.0);
            sum += w;
        }
        ASSERT_LE(std::abs(sum - 1.0), 1e-9);
    }
}

// ---- The outer step's market readings -------------------------------------------------------

TEST(DailyMacro, MarketReturnIsCapWeightedOverListedCompanies) {
    Engine engine = macro_engine(model(), 3);
    const double caps[] = {100.0, 300.0, 600.0};
    const double moves[] = {0.10, -0.02, 0.05};
    for (std::size_t i = 0; i < 3; ++i) {
        qv::TickStock& s = engine.roster[i].stock;
        s.previous_close = 10.0;
        s.price = 10.0 * (1.0 + moves[i]);
        s.market_cap = caps[i];
    }
    engine.roster[2].is_public = false;
    const double expected = (100.0 * 10.0 + 300.0 * -2.0) / 400.0;
    EXPECT_NEAR(qv::economy::market_return_pct(engine.roster), expected, 1e-12);
    engine.roster[0].stock.market_cap = 0.0;
    engine.roster[1].stock.market_cap = 0.0;
    EXPECT_EQ(qv::economy::market_return_pct(engine.roster), 0.0);
    EXPECT_EQ(qv::economy::market_return_pct({}), 0.0);
}

TEST(DailyMacro, MarketPeWithoutEarnersIsLeftUnchanged) {
    Engine engine = macro_engine(model());
    for (qv::TickCompany& company : engine.roster) company.eps = -1.0;
    engine.economy.market_pe = 21.5;
    EXPECT_FALSE(qv::economy::market_pe_reading(engine).has_value());
    qv::economy::advance_macro_day_with_shocks(engine, 1);
    EXPECT_EQ(engine.economy.market_pe, 21.5);
}

TEST(DailyMacro, MarketPeIsTheCapWeightedMeanOfCountedRatios) {
    const ModelParams params = model({{"market_pe_buybacks", 0.0},
                                      {"earnings_nominal_growth", 0.0},
                                      {"earnings_cycle_depth", 0.0}});
    Engine engine = macro_engine(params, 3);
    const double eps[] = {1.0, 2.0, 0.001};  // the third's P/E passes 200
    for (std::size_t i = 0; i < 3; ++i) {
        qv::TickStock& s = engine.roster[i].stock;
        s.price = 20.0;
        s.market_cap = 100.0 * static_cast<double>(i + 1);
        engine.roster[i].eps = eps[i];
    }
    const double expected = (20.0 * 100.0 + 10.0 * 200.0) / 300.0;
    EXPECT_NEAR(*qv::economy::market_pe_reading(engine), expected, 1e-12);
}

// ---- Repricing to the published macro state --------------------------------------------------

TEST(DailyMacro, PublishedMarksAreNaNOutsideTheValuedCompanies) {
    Engine engine = macro_engine(model(), 4);
    engine.roster[0].is_bankrupt = true;
    engine.roster[1].is_public = false;
    engine.roster[2].stock.mispricing_s.reset();
    const std::vector<double> marks = *qv::economy::published_macro_marks(engine);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_TRUE(std::isnan(marks[0]));
    EXPECT_TRUE(std::isnan(marks[1]));
    EXPECT_TRUE(std::isnan(marks[2]));
    EXPECT_GT(marks[3], 0.0);
    EXPECT_FALSE(qv::economy::published_macro_marks(
                     macro_engine(model({{"macro_publication_repricing", 0.0}})))
                     .has_value());
}

TEST(DailyMacro, RepricingLeavesAnUnchangedFairValueAlone) {
    Engine engine = macro_engine(model(), 3);
    const std::vector<double> marks = *qv::economy::published_macro_marks(engine);
    const Engine before = engine;
    qv::economy::reprice_to_published_macro(engine, marks);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(engine.roster[i].stock.price, before.roster[i].stock.price);
        EXPECT_EQ(engine.names.tick.pending_repriced[i], 0.0);
    }
}

TEST(DailyMacro, RepricingMovesThePriceWithTheFairValueAndLogsTheMove) {
    // Without buybacks the fair value does not depend on the price: one step is exact.
    Engine engine = macro_engine(model({{"buyback_payout_share", 0.0}}), 2);
    const std::vector<double> marks = *qv::economy::published_macro_marks(engine);
    engine.economy.corporate_bond_yield += 0.5;
    engine.names.tick.pending_repriced[1] = 0.25;
    const double old_price = engine.roster[1].stock.price;
    const double now = qv::tick_fair_value(engine.params, engine.economy, 0, engine.roster[1],
                                           engine.policy.nominal_output_base, old_price);
    qv::economy::reprice_to_published_macro(engine, marks);
    const double price = engine.roster[1].stock.price;
    EXPECT_EQ(price, old_price / marks[1] * now);
    EXPECT_LT(price, old_price);
    EXPECT_EQ(engine.roster[1].stock.low, price);
    EXPECT_EQ(engine.roster[1].stock.market_cap, price * engine.roster[1].stock.shares_outstanding);
    EXPECT_EQ(engine.names.tick.pending_repriced[1], 0.25 + qv::math::log(price / old_price));
}

TEST(DailyMacro, RepricingSolvesAPriceDependentFairValue) {
    // Buybacks implied from the yield at the price make the fair value read the price.
    Engine engine = macro_engine(model({{"buyback_accrual", 0.0}}), 1);
    engine.days.elapsed_days = 500;
    const std::vector<double> marks = *qv::economy::published_macro_marks(engine);
    engine.economy.corporate_bond_yield -= 1.0;
    const double old_price = engine.roster[0].stock.price;
    qv::economy::reprice_to_published_macro(engine, marks);
    const double price = engine.roster[0].stock.price;
    const double k = old_price / marks[0];
    const double fixed_point = k * qv::tick_fair_value(engine.params, engine.economy, 500,
                                                       engine.roster[0],
                                                       engine.policy.nominal_output_base, price);
    EXPECT_GT(price, old_price);
    EXPECT_NEAR(price, fixed_point, 1e-9 * price);
}

// ---- Earnings anticipation -------------------------------------------------------------------

TEST(DailyMacro, EarningsAnticipationSolvesItsCycleEquations) {
    const ModelParams params =
        model({{"cycle_nowcast_accuracy", 0.0}, {"earnings_anticipation_drift_share", 0.0}});
    Engine engine = macro_engine(params, 0);
    engine.economy.earnings_cycle = 0.0;
    // With the true phase priced and no cycle level, A is V of the phase.
    qv::economy::PhaseTable value{};
    for (std::size_t q = 0; q < qv::economy::PHASE_COUNT; ++q) {
        engine.economy.cycle_phase = static_cast<CyclePhase>(q);
        qv::economy::refresh_earnings_anticipation(engine);
        value[q] = engine.economy.earnings_anticipation;
    }
    const double ln2 = std::log(2.0);
    const double a = ln2 / params.earnings_anticipation_half_life;
    const double b = ln2 / params.earnings_cycle_half_life;
    const double w = a / (a + b);
    const qv::economy::PhaseDurations durations = qv::economy::stationary_phase_shares_for(
        qv::economy::cycle_hazard_params(params, false));
    for (std::size_t q = 0; q < qv::economy::PHASE_COUNT; ++q) {
        SCOPED_TRACE(q);
        const double x = 1.0 / durations.steps[q];
        const bool stressed = q == 2 || q == 3;
        const double depth = params.earnings_cycle_depth;
        const double c = stressed ? -depth : depth * params.earnings_cycle_upside;
        const double rhs = c * b * w / (a + x) + x / (a + x) * value[(q + 1) % 5];
        EXPECT_NEAR(value[q], rhs, 8.0 * std::numeric_limits<double>::epsilon() * std::abs(rhs));
    }
    // The cycle level already reached is taken off at 1 - w.
    engine.economy.earnings_cycle = 0.05;
    qv::economy::refresh_earnings_anticipation(engine);
    EXPECT_NEAR(engine.economy.earnings_anticipation, value[4] - (1.0 - w) * 0.05, 1e-15);
}

TEST(DailyMacro, EarningsAnticipationSubtractsItsDrift) {
    Engine engine = macro_engine(model());
    engine.cycle.anticipation_drift = 0.01;
    qv::economy::refresh_earnings_anticipation(engine);
    EXPECT_EQ(engine.economy.earnings_anticipation, engine.cycle.anticipation_raw - 0.01);
    Engine off = macro_engine(model({{"earnings_cycle_depth", 0.0}}));
    off.cycle.anticipation_drift = 0.01;
    qv::economy::refresh_earnings_anticipation(off);
    EXPECT_EQ(off.cycle.anticipation_raw, 0.0);
    EXPECT_EQ(off.economy.earnings_anticipation, -0.01);
}

TEST(DailyMacro, EarningsReportShareMovesFairValueLevels) {
    const ModelParams params = model({{"earnings_cycle_report_share", 0.5},
                                      {"earnings_anticipation_half_life", 0.0}});
    Engine engine = macro_engine(params, 2);
    make_quiet(engine, 5);
    engine.economy.cycle_phase = CyclePhase::contraction;
    engine.economy.earnings_cycle = 0.0;
    engine.economy.earnings_anticipation = 0.0;
    qv::economy::advance_macro_day_with_shocks(engine, 5);
    const double d = engine.economy.earnings_cycle * 0.5;
    ASSERT_LT(d, 0.0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(engine.roster[i].stock.fair_value_offset.value(), -d);
        EXPECT_EQ(engine.names.day.earnings_withheld[i], d);
    }
}

// ---- Market-volatility cycle and priced multiplier ------------------------------------------

TEST(DailyMacro, MarketVolCycleLevels) {
    const ModelParams params = model({{"market_vol_cycle_half_life", 0.0},
                                      {"market_vol_cycle_recovery_release", 0.0},
                                      {"market_vol_cycle_trough_release", 0.5}});
    const double e = params.market_vol_cycle_expansion;
    const double k = params.market_vol_cycle_ratio;
    struct Case {
        const char* name;
        CyclePhase phase;
        std::uint16_t pins;
        double expected;
    };
    const Case cases[] = {
        {"expansion", CyclePhase::expansion, 0, std::log(e)},
        {"contraction", CyclePhase::contraction, 0, std::log(e) + std::log(k)},
        {"trough gives half back", CyclePhase::trough, 0, std::log(e) + 0.5 * std::log(k)},
        {"a pinned VIX is neutral", CyclePhase::contraction, pin_bit(MacroPin::vix), 0.0},
        {"a pinned phase is neutral", CyclePhase::contraction, pin_bit(MacroPin::cycle), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = macro_engine(params, 0);
        engine.economy.cycle_phase = c.phase;
        engine.pending.macro_pins_today = c.pins;
        engine.volatility.market_vol_cycle_log = 0.3;
        EXPECT_NEAR(qv::economy::market_vol_cycle_next_log(engine), c.expected, 1e-15);
    }
}

TEST(DailyMacro, MarketVolCycleMovesByItsHalfLifeAndRecoversWithTheIndex) {
    const ModelParams params = model();
    Engine engine = macro_engine(params, 0);
    engine.economy.cycle_phase = CyclePhase::contraction;
    const double target =
        std::log(params.market_vol_cycle_expansion) + std::log(params.market_vol_cycle_ratio);
    engine.volatility.market_vol_cycle_log.reset();
    EXPECT_NEAR(qv::economy::market_vol_cycle_next_log(engine), target, 1e-15);
    engine.volatility.market_vol_cycle_log = 0.0;
    const double step = 1.0 - std::pow(0.5, 1.0 / params.market_vol_cycle_half_life);
    EXPECT_NEAR(qv::economy::market_vol_cycle_next_log(engine), step * target, 1e-15);
    // A rally off the window's low of the full recovery scale releases the release share.
    engine.volatility.market_vol_cycle_log.reset();
    engine.policy.fed_drawdown = qv::DrawdownState{{-0.3, 0.05, 0.05}, 1.0};
    const double stress = std::log(params.market_vol_cycle_ratio) *
                          (1.0 - params.market_vol_cycle_recovery_release);
    EXPECT_NEAR(qv::economy::market_vol_cycle_next_log(engine),
                std::log(params.market_vol_cycle_expansion) + stress, 1e-14);
}

TEST(DailyMacro, PricedSpreadMultiplierBlendsTowardTheStationaryMean) {
    Engine engine = macro_engine(model({{"cycle_nowcast_accuracy", 0.0}}), 0);
    const double c = engine.params.corporate_spread_cycle;
    const double m = engine.cycle.stationary_spread_multiplier;
    EXPECT_EQ(qv::economy::priced_spread_multiplier(engine, CyclePhase::trough),
              (1.0 - c) * 3.5 + c * m);
    Engine nowcast = macro_engine(model({{"corporate_spread_cycle", 0.0}}), 0);
    nowcast.cycle.nowcast_weights = {0.5, 0.0, 0.5, 0.0, 0.0};
    EXPECT_EQ(qv::economy::priced_spread_multiplier(nowcast, CyclePhase::expansion),
              0.5 * 1.0 + 0.5 * 2.8);
}

// ---- The central bank inside the step ---------------------------------------------------------

// An engine whose next step is a meeting on day 5 with the given economy.
// An equity gap whose day of decay leaves the daily and the meeting's spread orders apart.
constexpr double GAP_BEFORE_THE_MEETING = 0.06;

Engine meeting_engine(const ModelParams& params, const std::function<void(EconomyState&)>& set) {
    Engine engine = macro_engine(params);
    make_quiet(engine, 5);
    engine.central_bank.next_meeting_date = 5 * MINUTES_PER_DAY;
    engine.central_bank.last_meeting_date = -40 * MINUTES_PER_DAY;
    set(engine.economy);
    return engine;
}

TEST(DailyMacro, InflationFarAboveTargetHikesByTheStepScale) {
    Engine engine = meeting_engine(model({{"policy_anticipation", 0.0}}), [](EconomyState& e) {
        e.inflation_rate = 7.0;
        e.federal_funds_rate = 2.0;
        e.unemployment_rate = 4.0;
        e.gdp_growth = 2.0;
    });
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
    ASSERT_TRUE(result.meeting_held);
    EXPECT_EQ(result.decision_code, 0);
    const double scale = qv::economy::policy_step_scale(7.0, 2.0);
    EXPECT_EQ(engine.economy.federal_funds_rate, 2.0 + 1.0 * scale);
    EXPECT_EQ(engine.central_bank.hawkish_dovish_score, 0.4);
}

TEST(DailyMacro, FedPutCutsInQuarterPointsNeverBelowZero) {
    struct Case {
        const char* name;
        double rate;
        double intermeeting;
        double expected_rate;
    };
    const Case cases[] = {
        // A fall of 0.2 at gain 3 asks for 0.6: two quarter points.
        {"a fall answered in quarter points", 2.0, -0.2, 1.5},
        {"a cut capped at the rate is still a quarter multiple", 0.3, -0.5, 0.05},
        {"no cut at a zero rate", 0.0, -0.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the liftoff rule the table holds at these readings: the put alone acts.
        Engine engine = meeting_engine(model({{"fed_liftoff_rule", 0.0}}), [&c](EconomyState& e) {
            e.federal_funds_rate = c.rate;
            e.intermeeting_return = c.intermeeting;
            e.inflation_rate = 2.0;
            e.unemployment_rate = 4.0;
            e.gdp_growth = 2.5;
            e.vix = 18.0;
        });
        engine.policy.fed_stress_hold_age = 1e9;  // no stress hold
        const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
        const double r = engine.economy.federal_funds_rate;
        EXPECT_NEAR(r, c.expected_rate, 1e-12);
        EXPECT_GE(r, 0.0);
        const double cut = c.rate - r;
        EXPECT_NEAR(cut * 4.0, std::round(cut * 4.0), 1e-12);
        if (cut > 0.0) {
            EXPECT_EQ(result.decision_code, 2);
            EXPECT_EQ(engine.economy.fed_put_owed, cut);
        }
    }
}

// A meeting on day 5 at a rate of 1 with inflation and unemployment at target: a Taylor gap
// of 1, which the liftoff rule answers with a quarter point. The VIX, inflation, unemployment
// and growth are pinned and held, so the bank reads exactly these values; the stress cut, the
// stress hold and the drawdown hold are off unless a case turns them on.
struct MeetingCase {
    const char* name;
    Overrides model;
    std::function<void(Engine&)> set;
    double rate;  // after the meeting
    std::uint8_t code;
    double score;
};

void expect_meeting(const MeetingCase& c) {
    SCOPED_TRACE(c.name);
    Overrides overrides = {{"fed_stress_cut", 0.0}, {"fed_stress_hold", 0.0},
                           {"fed_drawdown_hold", 0.0}};
    overrides.insert(overrides.end(), c.model.begin(), c.model.end());
    Engine engine = meeting_engine(model(overrides), [](EconomyState& e) {
        e.federal_funds_rate = 1.0;
        e.inflation_rate = 2.0;
        e.unemployment_rate = 4.0;
        e.gdp_growth = 2.5;
        e.vix = 20.0;
        e.intermeeting_return = 0.0;
        e.fed_put_mcap_prev = 0.0;  // no capitalisation read: the return stays as set
        e.fed_put = 0.0;
        e.fed_put_owed = 0.0;
    });
    engine.central_bank.hawkish_dovish_score = 0.0;
    engine.pending.macro_pins_today = pin_bit(MacroPin::vix) | pin_bit(MacroPin::inflation_rate) |
                                      pin_bit(MacroPin::unemployment_rate) |
                                      pin_bit(MacroPin::gdp_growth);
    c.set(engine);
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
    ASSERT_TRUE(result.meeting_held);
    EXPECT_EQ(engine.economy.federal_funds_rate, c.rate);
    EXPECT_EQ(result.decision_code, c.code);
    EXPECT_DOUBLE_EQ(engine.central_bank.hawkish_dovish_score, c.score);
}

TEST(DailyMacro, TheFedPutAnswersOnlyAFallDeeperThanThePlannedCut) {
    const auto fall = [](double r) { return [r](Engine& e) { e.economy.intermeeting_return = r; }; };
    const MeetingCase cases[] = {
        {"liftoff with no fall hikes", {}, [](Engine&) {}, 1.25, 1, 0.2},
        {"inflation 1.2 over target, a gap of 1.9, hikes a quarter", {},
         [](Engine& e) { e.economy.inflation_rate = 3.2; }, 1.25, 1, 0.2},
        {"the same without the put", {{"fed_put_gain", 0.0}},
         [](Engine& e) { e.economy.inflation_rate = 3.2; }, 1.25, 1, 0.2},
        // 3 × 0.2 = 0.6, rounded down to 0.5; the planned hike's score change stays.
        {"a fall of 0.2 cuts by a put of 0.5 instead of the hike", {}, fall(-0.2), 0.5, 2, 0.0},
        // Owed 0.5 lowers the target by 0.5; unemployment 1 under target lifts it back.
        {"calm with 0.5 owed: the hike plus a quarter given back", {},
         [](Engine& e) {
             e.economy.fed_put_owed = 0.5;
             e.economy.unemployment_rate = 3.0;
         },
         1.5, 1, 0.2},
        {"a VIX of 30 makes no hike", {}, [](Engine& e) { e.economy.vix = 30.0; }, 1.0, 6, 0.2},
        // Unemployment 1.5 over target: a gap of -0.75 and the slack rule's cut of 0.25.
        {"a put deeper than the planned cut replaces it", {},
         [](Engine& e) {
             e.economy.federal_funds_rate = 2.0;
             e.economy.unemployment_rate = 5.5;
             e.economy.intermeeting_return = -0.2;
         },
         1.5, 2, -0.4},
        {"a put no deeper than the planned cut leaves it", {},
         [](Engine& e) {
             e.economy.federal_funds_rate = 2.0;
             e.economy.unemployment_rate = 5.5;
             e.economy.intermeeting_return = -0.1;
         },
         1.75, 2, -0.2},
    };
    for (const MeetingCase& c : cases) expect_meeting(c);
}

TEST(DailyMacro, StressCutAndHoldsAtAMeeting) {
    const MeetingCase cases[] = {
        // The VIX's peak 15 over the stress level: two tiers of 0.1.
        {"the stress cut overrides the planned hike", {{"fed_stress_cut", 0.1}},
         [](Engine& e) { e.policy.fed_stress_vix_max = 45.0; }, 0.8, 2, 0.0},
        {"a stress cut of a quarter is a cut", {{"fed_stress_cut", 0.125}},
         [](Engine& e) { e.policy.fed_stress_vix_max = 45.0; }, 0.75, 2, 0.0},
        // 20 over the stress level: three tiers.
        {"a stress cut over a quarter is a large cut", {{"fed_stress_cut", 0.1}},
         [](Engine& e) { e.policy.fed_stress_vix_max = 50.0; }, 0.7, 3, 0.0},
        {"the stress cut is at most the rate", {{"fed_stress_cut", 1.0}},
         [](Engine& e) { e.policy.fed_stress_vix_max = 55.0; }, 0.0, 3, 0.0},
        // A shown VIX at the stress level restarts the hold's age at 0, under its 42 days.
        {"the stress hold cancels a hike and leaves the score",
         {{"fed_stress_hold", 42.0}, {"fed_stress_vix", 25.0}},
         [](Engine& e) {
             e.economy.vix = 26.0;
             e.central_bank.hawkish_dovish_score = 0.1;
         },
         1.0, 6, 0.1},
        {"no stress hold with inflation past the hold's gap",
         {{"fed_stress_hold", 42.0}, {"fed_stress_vix", 25.0}, {"fed_stress_inflation_gap", 1.0},
          {"fed_put_gain", 0.0}},
         [](Engine& e) {
             e.economy.vix = 26.0;
             e.economy.inflation_rate = 3.2;
         },
         1.25, 1, 0.2},
        // Windows 0.25 and 0.1 below their peak of 0.05: past and short of the hold's 0.12.
        {"the drawdown hold cancels a hike and leaves the score", {{"fed_drawdown_hold", 0.12}},
         [](Engine& e) { e.policy.fed_drawdown = qv::DrawdownState{{0.05, -0.25}, 0.0}; }, 1.0, 6,
         0.0},
        {"a drawdown short of the hold lets the hike through", {{"fed_drawdown_hold", 0.12}},
         [](Engine& e) { e.policy.fed_drawdown = qv::DrawdownState{{0.05, -0.1}, 0.0}; }, 1.25,
         1, 0.2},
    };
    for (const MeetingCase& c : cases) expect_meeting(c);
}

TEST(DailyMacro, MeetingCurveTakesTheSurpriseAtHalfWeight) {
    // Without path, damping, haven or put terms the meeting's anchor is r' + 1 + 0.3 (i - 2);
    // the phase table's spread multiplier prices the corporate yield.
    const ModelParams params =
        model({{"treasury_policy_damping", 0.0}, {"treasury_path_pricing", 0.0},
               {"treasury_haven_gain", 0.0}, {"treasury_put_pricing", 0.0},
               {"policy_anticipation", 1.8}, {"cycle_nowcast_accuracy", 0.0},
               {"corporate_spread_cycle", 0.0}, {"corporate_spread_vix_cut", 0.5},
               {"fed_stress_cut", 0.0}, {"fed_stress_hold", 0.0}, {"fed_drawdown_hold", 0.0}});
    constexpr double PRICED = 0.3;  // the anticipation priced before the meeting
    struct Case {
        const char* name;
        double rate;
        double vix;
        double next;  // the rate the meeting sets
    };
    // Inflation 2.5 at full employment: a Taylor target of 2.375.
    const Case cases[] = {
        {"liftoff, the prime rate bounds the mortgage rate", 1.0, 25.0, 1.25},
        {"liftoff, the VIX's spread bounds the mortgage rate", 0.25, 28.0, 0.5},
        {"a hold far above the target, the 10-year's cap bounds the mortgage rate", 6.0, 25.0,
         6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&params, &c] {
            Engine engine = meeting_engine(params, [&c](EconomyState& e) {
                e.federal_funds_rate = c.rate;
                e.inflation_rate = 2.5;
                e.unemployment_rate = 4.0;
                e.gdp_growth = 2.5;
                e.vix = c.vix;
                e.intermeeting_return = 0.0;
                e.fed_put_owed = 0.0;
            });
            engine.central_bank.hawkish_dovish_score = 0.0;
            engine.policy.policy_anticipation_priced = PRICED;
            engine.pending.macro_pins_today =
                pin_bit(MacroPin::vix) | pin_bit(MacroPin::inflation_rate) |
                pin_bit(MacroPin::unemployment_rate) | pin_bit(MacroPin::gdp_growth);
            return engine;
        };
        // The same day without a meeting, its last meeting just now: the anticipation prices 0
        // and gives back all it priced, so its 10-year shows where the curve step left the
        // yield.
        Engine quiet = make();
        quiet.central_bank.last_meeting_date = 5 * MINUTES_PER_DAY;
        quiet.central_bank.next_meeting_date = 105 * MINUTES_PER_DAY;
        ASSERT_FALSE(qv::economy::advance_macro_day_with_shocks(quiet, 5).meeting_held);
        const double before = quiet.economy.treasury_yield_10y + PRICED;

        Engine met = make();
        ASSERT_TRUE(qv::economy::advance_macro_day_with_shocks(met, 5).meeting_held);
        const EconomyState& e = met.economy;
        ASSERT_EQ(e.federal_funds_rate, c.next);
        const double anchor = c.next + 1.0 + 0.3 * 0.5;
        // The curve priced 1.8 times the change it expected.
        const double surprise = (c.next - c.rate) - PRICED / 1.8;
        const double ten = before + 0.5 * (anchor + surprise - before);
        // After the meeting the anticipation prices 0 and the previous value counts at half.
        const double give_back = -0.5 * PRICED;
        EXPECT_NEAR(e.treasury_yield_10y, ten + give_back, 1e-12);
        EXPECT_NEAR(e.treasury_yield_2y, 0.85 * c.next + 0.15 * ten + 0.075 * give_back, 1e-12);
        EXPECT_EQ(e.prime_rate, c.next + 3.0);
        const double mortgage_spread = qv::num_clamp(1.5 + 0.015 * (c.vix - 12.0), 1.5, 2.8);
        EXPECT_NEAR(e.mortgage_rate_30y,
                    std::min(ten + 3.5,
                             std::max({c.next + 3.0 + 0.5, ten + 0.5, ten + mortgage_spread})),
                    1e-12);
        const double spread = 1.0 + 0.5 * 0.02 * (c.vix - 12.0) +
                              params.corporate_spread_equity_gain * e.spread_equity_gap;
        EXPECT_NEAR(e.corporate_bond_yield,
                    ten + qv::num_clamp(spread * 1.0, 0.8, 6.0) + give_back, 1e-12);
    }
}

// A meeting sets the corporate yield over the new 10-year with the meeting's own sum, the VIX's
// term before the equity gap's; at this state the daily rule's order gives another last bit.
TEST(DailyMacro, MeetingSpreadSumsTheVixTermFirst) {
    const ModelParams params =
        model({{"policy_anticipation", 0.0}, {"cycle_nowcast_accuracy", 0.0},
               {"corporate_spread_cycle", 0.0}, {"corporate_spread_vix_cut", 0.5}});
    Engine engine = meeting_engine(params, [](EconomyState& e) {
        e.vix = 25.0;
        e.spread_equity_gap = GAP_BEFORE_THE_MEETING;
    });
    engine.pending.macro_pins_today = pin_bit(MacroPin::vix);
    ASSERT_TRUE(qv::economy::advance_macro_day_with_shocks(engine, 5).meeting_held);
    const EconomyState& e = engine.economy;
    const qv::economy::DailyInputs in =
        qv::economy::daily_inputs(engine, {1.0, 0.0, 5, 5 * MINUTES_PER_DAY}, 0.0, 0.0, 0.0, 1.0);
    // The expansion's multiplier of 1 prices the spread.
    const double meeting =
        qv::economy::meeting_credit_spread(in, 1.0, e.spread_equity_gap, e.vix);
    ASSERT_NE(meeting, qv::economy::credit_spread(in, 1.0, e.spread_equity_gap, e.vix));
    EXPECT_EQ(e.corporate_bond_yield, e.treasury_yield_10y + meeting);
}

TEST(DailyMacro, AssetPurchasesRunEveryDay) {
    struct Case {
        const char* name;
        CyclePhase phase;
        double rate;
        bool active;
        double purchases;  // monthly, before the day
        bool active_after;
        double purchases_after;
    };
    const Case cases[] = {
        {"start at the zero bound of a contraction", CyclePhase::contraction, 0.25, false, 0.0,
         true, 120.0},
        {"no start above the zero bound", CyclePhase::contraction, 0.5, false, 0.0, false, 0.0},
        {"taper by 15 a day in an expansion", CyclePhase::expansion, 1.0, true, 120.0, true,
         105.0},
        {"stop at 0", CyclePhase::expansion, 1.0, true, 10.0, false, 0.0},
        {"hold in a recovery", CyclePhase::recovery, 1.0, true, 60.0, true, 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = macro_engine(model());
        make_quiet(engine, 5);
        engine.economy.cycle_phase = c.phase;
        engine.economy.federal_funds_rate = c.rate;
        engine.economy.qe_assets_ratio = 1.0;
        engine.central_bank.qe_active = c.active;
        engine.central_bank.qe_monthly_purchases = c.purchases;
        ASSERT_FALSE(qv::economy::advance_macro_day_with_shocks(engine, 5).meeting_held);
        EXPECT_EQ(engine.central_bank.qe_active, c.active_after);
        EXPECT_EQ(engine.central_bank.qe_monthly_purchases, c.purchases_after);
        const double q = c.active_after ? c.purchases_after : 0.0;
        EXPECT_DOUBLE_EQ(engine.economy.qe_pe_boost, 0.1 * (q / 120.0));
        EXPECT_DOUBLE_EQ(engine.economy.qe_assets_ratio, 1.0 + (q / 21.0) / 5000.0);
    }
    // Purchases press the 10-year by half a point a year at 120 a month.
    Engine full = macro_engine(model());
    make_quiet(full, 5);
    full.economy.cycle_phase = CyclePhase::recovery;
    full.central_bank.qe_active = true;
    full.central_bank.qe_monthly_purchases = 120.0;
    Engine half = full;
    half.central_bank.qe_monthly_purchases = 60.0;
    qv::economy::advance_macro_day_with_shocks(full, 5);
    qv::economy::advance_macro_day_with_shocks(half, 5);
    EXPECT_NEAR(half.economy.treasury_yield_10y - full.economy.treasury_yield_10y,
                0.5 * 0.5 / 252.0, 1e-12);
}

TEST(DailyMacro, GuidanceFollowsTheScoreAtItsBoundaries) {
    struct Case {
        const char* name;
        double score;
        qv::economy::ForwardGuidance expected;
    };
    using qv::economy::ForwardGuidance;
    const Case cases[] = {
        {"0.3 is as appropriate", 0.3, ForwardGuidance::as_appropriate},
        {"-0.3 is as appropriate", -0.3, ForwardGuidance::as_appropriate},
        {"above 0.3 is ongoing increases", 0.3000001, ForwardGuidance::ongoing_increases},
        {"below -0.3 is accommodative", -0.3000001, ForwardGuidance::accommodative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A neutral economy: the table holds and leaves the score as it is.
        Engine engine = meeting_engine(model({{"fed_liftoff_rule", 0.0}, {"fed_growth_cut", 0.0}}),
                                       [](EconomyState& e) {
                                           e.inflation_rate = 2.0;
                                           e.federal_funds_rate = 2.5;
                                           e.unemployment_rate = 4.0;
                                           e.gdp_growth = 2.5;
                                       });
        engine.central_bank.hawkish_dovish_score = c.score;
        const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
        ASSERT_EQ(result.decision_code, 6);
        EXPECT_EQ(engine.central_bank.forward_guidance, c.expected);
    }
}

TEST(DailyMacro, MeetingGapsFollowInflation) {
    struct Case {
        const char* name;
        const char* preset;
        double inflation;
        std::int64_t low;
        std::int64_t high;
    };
    const Case cases[] = {
        {"calm, 365-day calendar", "pt-v1", 2.0, 42, 55},
        {"hot, 365-day calendar", "pt-v1", 7.5, 21, 30},
        {"calm, 252-day calendar", "pt-v21", 2.0, 42 * 252 / 365, 55 * 252 / 365},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(model({}, c.preset).macro_calendar_days_per_year,
                  std::string(c.preset) == "pt-v1" ? 365.0 : 252.0);
        std::int64_t seen_low = 1000;
        std::int64_t seen_high = 0;
        for (std::uint64_t seed = 1; seed <= 200; ++seed) {
            Engine engine = macro_engine(model({{"inflation_ceiling", 8.0}}, c.preset), 0, seed);
            make_quiet(engine, 5);
            engine.central_bank.next_meeting_date = 5 * MINUTES_PER_DAY;
            engine.economy.inflation_rate = c.inflation;
            engine.economy.federal_funds_rate = 0.5;
            engine.pending.macro_pins_today = 0;
            const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
            ASSERT_TRUE(result.meeting_held);
            ASSERT_EQ(engine.central_bank.last_meeting_date, 5 * MINUTES_PER_DAY);
            const std::int64_t gap =
                (engine.central_bank.next_meeting_date - 5 * MINUTES_PER_DAY) / MINUTES_PER_DAY;
            ASSERT_EQ((engine.central_bank.next_meeting_date) % MINUTES_PER_DAY, 0);
            seen_low = std::min(seen_low, gap);
            seen_high = std::max(seen_high, gap);
        }
        EXPECT_EQ(seen_low, c.low);
        EXPECT_EQ(seen_high, c.high);
    }
}

TEST(DailyMacro, HeldPinsOnADayWithoutAMeeting) {
    Engine engine = macro_engine(model());
    make_quiet(engine, 5);
    engine.economy.treasury_yield_10y = 5.0;
    engine.economy.federal_funds_rate = 1.25;
    engine.pending.macro_pins_today =
        pin_bit(MacroPin::treasury_yield_10y) | pin_bit(MacroPin::federal_funds_rate);
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 5);
    EXPECT_FALSE(result.meeting_held);
    EXPECT_EQ(result.decision_code, qv::economy::NO_MEETING_CODE);
    EXPECT_FALSE(result.meeting_slot.has_value());
    EXPECT_EQ(engine.economy.treasury_yield_10y, 5.0);
    EXPECT_EQ(engine.economy.federal_funds_rate, 1.25);
}

TEST(DailyMacro, EmergencyMeetingWhenTheVixReachesItsLevel) {
    Engine engine = macro_engine(model());
    make_quiet(engine, 30);
    engine.central_bank.last_meeting_date = 0;
    engine.central_bank.next_meeting_date = 60 * MINUTES_PER_DAY;
    engine.pending.macro_pins_today = pin_bit(MacroPin::vix);
    engine.economy.vix = 60.0;
    const DailyResult result = qv::economy::advance_macro_day_with_shocks(engine, 30);
    EXPECT_TRUE(result.meeting_held);
    EXPECT_EQ(engine.central_bank.last_meeting_date, 30 * MINUTES_PER_DAY);
}

// ---- Publication -------------------------------------------------------------------------------

TEST(DailyMacro, GdpQuarterIsReleasedItsLagAfterTheQuartersLastDay) {
    Engine engine = macro_engine(model({{"gdp_publication_lag", 10.0}}), 0);
    const std::int64_t quarter = 63;
    // A new engine's quarter starts at day 0 with the opening growth as its first reading.
    ASSERT_EQ(engine.cycle.gdp_publication.count, 1u);
    double sum = engine.economy.gdp_growth;
    for (std::int64_t day = 1; day < quarter; ++day) {
        engine.economy.gdp_growth += 0.01;
        qv::economy::publish_gdp(engine, day, quarter);
        sum += engine.economy.gdp_growth;
    }
    const double published = engine.cycle.gdp_publication.published;
    qv::economy::publish_gdp(engine, quarter, quarter);
    ASSERT_EQ(engine.cycle.gdp_publication.pending.size(), 1u);
    EXPECT_EQ(engine.cycle.gdp_publication.pending[0].release_day, quarter - 1 + 10);
    EXPECT_EQ(engine.cycle.gdp_publication.pending[0].figure, sum / 63.0);
    EXPECT_EQ(engine.cycle.gdp_publication.count, 1u);
    for (std::int64_t day = quarter + 1; day < quarter + 9; ++day) {
        qv::economy::publish_gdp(engine, day, quarter);
        EXPECT_EQ(engine.cycle.gdp_publication.published, published);
    }
    qv::economy::publish_gdp(engine, quarter + 9, quarter);
    EXPECT_EQ(engine.cycle.gdp_publication.published, sum / 63.0);
    EXPECT_TRUE(engine.cycle.gdp_publication.pending.empty());
    EXPECT_EQ(qv::economy::published_gdp_growth(engine), sum / 63.0);
}

TEST(DailyMacro, ShiftedGdpDaysKeepReleasesInOrder) {
    Engine engine = macro_engine(model({{"gdp_publication_lag", 100.0}}), 0);
    for (std::int64_t day = 1; day <= 200; ++day) qv::economy::publish_gdp(engine, day, 63);
    ASSERT_EQ(engine.cycle.gdp_publication.pending.size(), 2u);
    qv::economy::shift_publication_days(engine, 200);
    EXPECT_EQ(engine.cycle.gdp_publication.pending[0].release_day, 125 + 100 - 200);
    EXPECT_EQ(engine.cycle.gdp_publication.quarter, 189 - 200);
    // The live calendar starts again at day 0, a quarter boundary.
    qv::economy::publish_gdp(engine, 0, 63);
    const auto& pending = engine.cycle.gdp_publication.pending;
    for (std::size_t i = 1; i < pending.size(); ++i) {
        EXPECT_LT(pending[i - 1].release_day, pending[i].release_day);
    }
}

TEST(DailyMacro, DrawnCycleLagsStayInTheirRange) {
    std::int64_t low = 1000;
    std::int64_t high = 0;
    for (std::uint64_t key = 0; key < 5000; ++key) {
        const std::int64_t lag = qv::economy::drawn_cycle_lag(qv::mix(key));
        low = std::min(low, lag);
        high = std::max(high, lag);
    }
    EXPECT_EQ(low, 84);
    EXPECT_EQ(high, 273);
}

TEST(DailyMacro, CycleHistoryPublishesThePhaseALagBack) {
    Engine engine =
        macro_engine(model({{"cycle_publication_lag_draw", 0.0}, {"cycle_publication_lag", 3.0}}));
    engine.economy.cycle_phase = CyclePhase::expansion;
    const CyclePhase path[] = {CyclePhase::peak, CyclePhase::peak, CyclePhase::contraction,
                               CyclePhase::contraction, CyclePhase::contraction};
    const CyclePhase shown[] = {CyclePhase::expansion, CyclePhase::expansion,
                                CyclePhase::expansion, CyclePhase::peak, CyclePhase::peak};
    for (std::size_t day = 0; day < 5; ++day) {
        const CyclePhase before = qv::economy::published_cycle_phase(engine);
        engine.economy.cycle_phase = path[day];
        qv::economy::publish_cycle(engine, before);
        EXPECT_EQ(engine.cycle.cycle_history.size(), 4u);
        EXPECT_EQ(qv::economy::published_cycle_phase(engine), shown[day]);
    }
}

TEST(DailyMacro, CycleScheduleReleasesATurnAfterItsDrawnLag) {
    Engine engine = macro_engine(model());
    engine.economy.cycle_phase = CyclePhase::peak;
    qv::economy::publish_cycle(engine, CyclePhase::expansion);
    const qv::CyclePublication& schedule = engine.cycle.cycle_publication;
    ASSERT_EQ(schedule.pending.size(), 1u);
    const std::int64_t lag = qv::economy::drawn_cycle_lag(schedule.key);
    EXPECT_EQ(schedule.pending[0].close, 1 + lag);
    EXPECT_EQ(schedule.key, qv::mix(engine.generators.publication_key ^ 1u));
    for (std::int64_t close = 2; close < 1 + lag; ++close) {
        qv::economy::publish_cycle(engine, CyclePhase::expansion);
    }
    EXPECT_EQ(qv::economy::published_cycle_phase(engine), CyclePhase::expansion);
    qv::economy::publish_cycle(engine, CyclePhase::expansion);
    EXPECT_EQ(qv::economy::published_cycle_phase(engine), CyclePhase::peak);
    EXPECT_TRUE(schedule.pending.empty());
}

// ---- Long runs -----------------------------------------------------------------------------

// A market that moves: a common and a name-level lognormal move a day.
void move_market(Engine& engine, GameRng& rng, double sigma) {
    const double common = sigma * rng.next_normal();
    for (qv::TickCompany& company : engine.roster) {
        qv::TickStock& s = company.stock;
        s.previous_close = s.price;
        s.price = s.price * qv::math::exp(common + 0.5 * sigma * rng.next_normal());
        s.market_cap = s.price * s.shares_outstanding;
    }
}

struct Bound {
    const char* name;
    double EconomyState::*field;
    double low;
    double high;
};

// The clamps the step gives each series; the 10-year's floor is QE's, under the curve's 0.5.
std::vector<Bound> series_bounds(const ModelParams& p) {
    return {
        {"vix", &EconomyState::vix, 10.0, p.vix_ceiling},
        {"federal_funds_rate", &EconomyState::federal_funds_rate, 0.0, 8.0},
        {"treasury_yield_10y", &EconomyState::treasury_yield_10y, 0.1, 12.0},
        {"treasury_yield_2y", &EconomyState::treasury_yield_2y, 0.0, 12.0},
        {"inflation_rate", &EconomyState::inflation_rate, p.inflation_floor, p.inflation_ceiling},
        {"core_inflation", &EconomyState::core_inflation, -1.0, 12.0},
        {"gdp_growth", &EconomyState::gdp_growth, -10.0, 6.0},
        {"unemployment_rate", &EconomyState::unemployment_rate, 2.5, 15.0},
        {"jobs_created", &EconomyState::jobs_created, -500000.0, 500000.0},
        {"labor_force_participation", &EconomyState::labor_force_participation, 55.0, 68.0},
        {"consumer_confidence", &EconomyState::consumer_confidence, 40.0, 130.0},
        {"business_confidence", &EconomyState::business_confidence, 40.0, 130.0},
        {"housing_index", &EconomyState::housing_index, 75.0, 180.0},
        {"home_starts_monthly", &EconomyState::home_starts_monthly, 500000.0, 2000000.0},
        {"oil_price", &EconomyState::oil_price, 35.0, 150.0},
        {"gold_price", &EconomyState::gold_price, 800.0, 5000.0},
        {"copper_price", &EconomyState::copper_price, 2.0, 8.0},
        {"usd_index", &EconomyState::usd_index, 80.0, 130.0},
        {"trade_balance", &EconomyState::trade_balance, -200.0, 50.0},
        {"fear_greed_index", &EconomyState::fear_greed_index, 0.0, 100.0},
        {"recession_probability", &EconomyState::recession_probability, 0.05, 0.95},
        {"long_term_unemployment_rate", &EconomyState::long_term_unemployment_rate, 0.5, 15.0},
        {"housing_transaction_volume", &EconomyState::housing_transaction_volume, 30.0, 130.0},
        {"fiscal_stimulus", &EconomyState::fiscal_stimulus, 0.0, 6.0},
        {"hawkish_dovish_score", nullptr, -1.0, 1.0},
    };
}

// The checks a restore makes of the publication records and the windows, in words.
void expect_restorable(const Engine& engine) {
    const ModelParams& p = engine.params;
    if (p.gdp_publication_lag != 0.0) {
        const qv::GdpPublication& gdp = engine.cycle.gdp_publication;
        ASSERT_GE(gdp.count, 1u);
        ASSERT_TRUE(std::isfinite(gdp.published) && std::isfinite(gdp.sum));
        for (std::size_t i = 1; i < gdp.pending.size(); ++i) {
            ASSERT_LT(gdp.pending[i - 1].release_day, gdp.pending[i].release_day);
        }
        for (const qv::PendingGdp& pending : gdp.pending) {
            ASSERT_TRUE(std::isfinite(pending.figure));
        }
    }
    if (p.cycle_publication_lag_draw != 0.0) {
        const qv::CyclePublication& schedule = engine.cycle.cycle_publication;
        ASSERT_GE(schedule.closes, 0);
        for (std::size_t i = 1; i < schedule.pending.size(); ++i) {
            ASSERT_LE(schedule.pending[i - 1].close, schedule.pending[i].close);
        }
    }
    const std::uint64_t lag = qv::economy::fixed_cycle_lag(p);
    ASSERT_EQ(engine.cycle.cycle_history.size(), lag == 0 ? 0 : lag + 1);
    if (engine.policy.fed_drawdown.has_value()) {
        ASSERT_LE(engine.policy.fed_drawdown->returns.size(), 252u);
    }
    ASSERT_TRUE(std::isfinite(engine.cycle.anticipation_drift));
    ASSERT_TRUE(std::isfinite(engine.cycle.anticipation_raw));
}

TEST(DailyMacro, SeriesStayInTheirClampsAndRecordsStayRestorable) {
    struct Case {
        const char* name;
        const char* preset;
        Overrides overrides;
    };
    const Case cases[] = {
        {"default model", "pt-v21", {}},
        {"fixed publication lag", "pt-v21",
         {{"cycle_publication_lag_draw", 0.0}, {"cycle_publication_lag", 5.0}}},
        {"365-day calendar", "pt-v1", {}},
        {"stressed market", "pt-v21", {{"phase_target_range_draw", 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelParams params = model(c.overrides, c.preset);
        const std::vector<Bound> bounds = series_bounds(params);
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(seed);
            Engine engine = macro_engine(params, 5, seed);
            GameRng market = GameRng::seeded(seed, 77);
            const double sigma = std::string(c.name) == "stressed market" ? 0.04 : 0.015;
            for (std::int64_t day = 1; day <= 400; ++day) {
                move_market(engine, market, sigma);
                qv::economy::advance_macro_day_with_shocks(engine, day);
                for (const Bound& b : bounds) {
                    const double v = b.field == nullptr ? engine.central_bank.hawkish_dovish_score
                                                        : engine.economy.*b.field;
                    ASSERT_TRUE(v >= b.low && v <= b.high) << b.name << " = " << v << " on day "
                                                           << day;
                }
                expect_restorable(engine);
                ASSERT_EQ(engine.pending.macro_pins_today, 0);
            }
        }
    }
}

constexpr double EconomyState::*ECONOMY_DOUBLES[] = {
    &EconomyState::federal_funds_rate,   &EconomyState::prime_rate,
    &EconomyState::corporate_bond_yield, &EconomyState::treasury_yield_10y,
    &EconomyState::treasury_yield_2y,    &EconomyState::mortgage_rate_30y,
    &EconomyState::cpi,                  &EconomyState::inflation_rate,
    &EconomyState::core_inflation,       &EconomyState::gdp_growth,
    &EconomyState::gdp,                  &EconomyState::unemployment_rate,
    &EconomyState::jobs_created,         &EconomyState::labor_force_participation,
    &EconomyState::usd_index,            &EconomyState::oil_price,
    &EconomyState::gold_price,           &EconomyState::copper_price,
    &EconomyState::housing_index,        &EconomyState::home_starts_monthly,
    &EconomyState::housing_transaction_volume, &EconomyState::long_term_unemployment_rate,
    &EconomyState::structural_unemployment,    &EconomyState::consumer_confidence,
    &EconomyState::business_confidence,  &EconomyState::fear_greed_index,
    &EconomyState::vix,                  &EconomyState::tariff_rate,
    &EconomyState::trade_balance,        &EconomyState::oil_inventory_level,
    &EconomyState::wage_growth,          &EconomyState::previous_day_market_return,
    &EconomyState::rolling_market_return_30d, &EconomyState::earnings_cycle,
    &EconomyState::vix_feedback,         &EconomyState::intermeeting_return,
    &EconomyState::fed_put,              &EconomyState::fed_put_owed,
    &EconomyState::fed_put_mcap_prev,    &EconomyState::spread_equity_gap,
    &EconomyState::earnings_anticipation, &EconomyState::unemployment_impulse,
    &EconomyState::qe_pe_boost,          &EconomyState::qe_assets_ratio,
    &EconomyState::fiscal_stimulus,      &EconomyState::government_debt_to_gdp,
    &EconomyState::months_in_current_phase, &EconomyState::phase_gdp_target,
    &EconomyState::recession_probability,
};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(DailyMacro, TwoEnginesWithOneSeedStayBitIdentical) {
    const ModelParams params = model();
    Engine a = macro_engine(params, 5, 9);
    Engine b = macro_engine(params, 5, 9);
    GameRng market_a = GameRng::seeded(3, 5);
    GameRng market_b = GameRng::seeded(3, 5);
    for (std::int64_t day = 1; day <= 300; ++day) {
        move_market(a, market_a, 0.02);
        move_market(b, market_b, 0.02);
        const DailyResult ra = qv::economy::advance_macro_day_with_shocks(a, day);
        const DailyResult rb = qv::economy::advance_macro_day_with_shocks(b, day);
        ASSERT_EQ(ra.draws, rb.draws);
        ASSERT_EQ(ra.decision_code, rb.decision_code);
        ASSERT_EQ(ra.meeting_slot, rb.meeting_slot);
    }
    for (double EconomyState::*field : ECONOMY_DOUBLES) {
        EXPECT_EQ(bits(a.economy.*field), bits(b.economy.*field));
    }
    EXPECT_EQ(a.economy.cycle_phase, b.economy.cycle_phase);
    EXPECT_EQ(a.generators.stream(DrawStream::economy).parts(),
              b.generators.stream(DrawStream::economy).parts());
    EXPECT_EQ(a.generators.cycle_nowcast_rng.parts(), b.generators.cycle_nowcast_rng.parts());
    EXPECT_EQ(bits(a.volatility.vix_anchor_slow), bits(b.volatility.vix_anchor_slow));
    EXPECT_EQ(bits(a.volatility.vix_stress_memory), bits(b.volatility.vix_stress_memory));
    EXPECT_EQ(bits(a.policy.policy_anticipation_priced), bits(b.policy.policy_anticipation_priced));
    EXPECT_EQ(bits(a.central_bank.hawkish_dovish_score), bits(b.central_bank.hawkish_dovish_score));
    EXPECT_EQ(a.central_bank.next_meeting_date, b.central_bank.next_meeting_date);
    for (std::size_t i = 0; i < a.roster.size(); ++i) {
        EXPECT_EQ(bits(a.roster[i].stock.price), bits(b.roster[i].stock.price));
    }
    // The run did meet, ease and publish: the comparison covered the paths that matter.
    EXPECT_GT(a.central_bank.last_meeting_date, 0);
    EXPECT_GT(a.economy.gdp, 25000.0);
}


// ---- Policy anticipation --------------------------------------------------------------------

// What the anticipation reads and moves, away from an engine. The base: a Taylor target of
// 2 + 0.5 (3 − 2) + 0.5 (3/2 − 1) + 0.5 (4 − 3) + 0.1 × 0.5 = 3.3 over a rate of 2, so a move
// of 1.3; at `policy_anticipation` 0.5 and a quarter of the way from the last meeting (day 0)
// to the next (day 40) it prices 1.3 × 0.5 × 0.25 = 0.1625 over the 0.1 priced before: a
// change of 0.0625, which the damping of 0.2 passes at 0.8 to the 10-year and at
// 0.85 + 0.15 × 0.8 = 0.97 to the 2-year. The owed put of 0.5 counts only with a put gain.
struct AnticipationDay {
    ModelParams params = model({{"policy_anticipation", 0.5},
                                {"policy_anticipation_cut_share", 0.4},
                                {"treasury_policy_damping", 0.2},
                                {"fed_put_gain", 0.0}});
    EconomyState economy = qv::economy::create_initial_economy_state({});
    qv::economy::CentralBankState bank;
    qv::PolicyMemory policy;
    qv::CycleMemory cycle;
    std::uint16_t pins = 0;
    qv::economy::DailyInputs in{};
    bool meeting = false;

    AnticipationDay() {
        economy.inflation_rate = 3.0;
        economy.unemployment_rate = 3.0;
        economy.federal_funds_rate = 2.0;
        economy.treasury_yield_10y = 4.0;
        economy.treasury_yield_2y = 3.0;
        economy.corporate_bond_yield = 5.0;
        economy.fed_put_owed = 0.5;
        bank.target_inflation = 2.0;
        bank.target_unemployment = 4.0;
        bank.hawkish_dovish_score = 0.5;
        bank.last_meeting_date = 0;
        bank.next_meeting_date = 40 * MINUTES_PER_DAY;
        policy.policy_anticipation_priced = 0.1;
        in.shocks.minute = 10 * MINUTES_PER_DAY;
    }

    void price() {
        qv::economy::MacroParts parts{
            .params = params,
            .economy = economy,
            .bank = bank,
            .policy = policy,
            .cycle = cycle,
            .pins = pins,
            .pinned_corporate_spread = 1.0,
            .vix_stress_memory = 0.0,
        };
        qv::economy::price_policy_anticipation(parts, in, meeting);
    }
};

TEST(DailyMacro, PolicyAnticipationPricesTheTaylorGapByTheTimeToTheMeeting) {
    struct Case {
        const char* name;
        void (*set)(AnticipationDay&);
        double priced;
        double ten_year;
        double two_year;
        double corporate;
    };
    const Case cases[] = {
        {"a hike a quarter of the way to the meeting", [](AnticipationDay&) {}, 0.1625, 4.05,
         3.060625, 5.05},
        // Rate 4: a move of −0.7, times the cut share 0.4, 0.5 and 0.25: −0.035, a change of
        // −0.135.
        {"a cut priced at its share",
         [](AnticipationDay& d) { d.economy.federal_funds_rate = 4.0; }, -0.035, 3.892, 2.86905,
         4.892},
        // The owed 0.5 lowers the target to 2.8: 0.8 × 0.5 × 0.25 = 0.1 over 0.05 before.
        {"the put still owed lowers the target",
         [](AnticipationDay& d) {
             d.params.fed_put_gain = 3.0;
             d.policy.policy_anticipation_priced = 0.05;
         },
         0.1, 4.04, 3.0485, 5.04},
        // Day 50 is past the next meeting: the whole 1.3 × 0.5, a change of 0.55.
        {"past the meeting date the whole move",
         [](AnticipationDay& d) { d.in.shocks.minute = 50 * MINUTES_PER_DAY; }, 0.65, 4.44, 3.5335,
         5.44},
        {"before the last meeting nothing",
         [](AnticipationDay& d) {
             d.bank.last_meeting_date = 20 * MINUTES_PER_DAY;
             d.bank.next_meeting_date = 60 * MINUTES_PER_DAY;
         },
         0.0, 3.92, 2.903, 4.92},
        // The meeting dated the last meeting now: nothing priced, the 0.1 before counts half,
        // and the 2-year takes 0.075 × 0.8 = 0.06 of the change of −0.05.
        {"a meeting day, the last meeting now",
         [](AnticipationDay& d) {
             d.meeting = true;
             d.bank.last_meeting_date = d.in.shocks.minute;
             d.bank.next_meeting_date = d.in.shocks.minute + 45 * MINUTES_PER_DAY;
         },
         0.0, 3.96, 2.997, 4.96},
        // The half weight alone: 0.1625 − 0.05 = 0.1125.
        {"a meeting day with a quarter of the way priced",
         [](AnticipationDay& d) { d.meeting = true; }, 0.1625, 4.09, 3.00675, 5.09},
        {"the 10-year stops at 12 and the corporate yield with it",
         [](AnticipationDay& d) {
             d.in.shocks.minute = 50 * MINUTES_PER_DAY;
             d.economy.treasury_yield_10y = 11.99;
             d.economy.corporate_bond_yield = 13.0;
         },
         0.65, 12.0, 3.5335, 13.01},
        {"the 10-year stops at 0.5",
         [](AnticipationDay& d) {
             d.economy.federal_funds_rate = 4.0;
             d.economy.treasury_yield_10y = 0.6;
         },
         -0.035, 0.5, 2.86905, 4.9},
        {"the 2-year stops at 12",
         [](AnticipationDay& d) {
             d.in.shocks.minute = 50 * MINUTES_PER_DAY;
             d.economy.treasury_yield_2y = 11.99;
         },
         0.65, 4.44, 12.0, 5.44},
        {"the 2-year stops at 0",
         [](AnticipationDay& d) {
             d.economy.federal_funds_rate = 4.0;
             d.economy.treasury_yield_2y = 0.05;
         },
         -0.035, 3.892, 0.0, 4.892},
        {"a pinned corporate yield stays",
         [](AnticipationDay& d) { d.pins = pin_bit(MacroPin::corporate_bond_yield); }, 0.1625,
         4.05, 3.060625, 5.0},
        {"a pinned corporate spread keeps the corporate yield",
         [](AnticipationDay& d) { d.pins = pin_bit(MacroPin::corporate_spread); }, 0.1625, 4.05,
         3.060625, 5.0},
        {"a held 10-year stays and the corporate yield with it",
         [](AnticipationDay& d) { d.in.ten_year_held = true; }, 0.1625, 4.0, 3.060625, 5.0},
        {"a held 2-year stays", [](AnticipationDay& d) { d.in.two_year_held = true; }, 0.1625,
         4.05, 3.0, 5.05},
        {"off, nothing priced and nothing moves",
         [](AnticipationDay& d) { d.params.policy_anticipation = 0.0; }, 0.1, 4.0, 3.0, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnticipationDay day;
        c.set(day);
        day.price();
        EXPECT_NEAR(day.policy.policy_anticipation_priced, c.priced, 1e-12);
        EXPECT_NEAR(day.economy.treasury_yield_10y, c.ten_year, 1e-12);
        EXPECT_NEAR(day.economy.treasury_yield_2y, c.two_year, 1e-12);
        EXPECT_NEAR(day.economy.corporate_bond_yield, c.corporate, 1e-12);
    }
}

// The meeting dates the last meeting to the step's own minute before the anticipation is
// priced, so a meeting day prices nothing however far the target stands from the new rate; the
// next day prices its first day's share of the way to the next meeting.
TEST(DailyMacro, AMeetingDayPricesNoAnticipation) {
    Engine engine = meeting_engine(model(), [](EconomyState& e) {
        e.inflation_rate = 5.0;
        e.federal_funds_rate = 1.0;
        e.unemployment_rate = 4.0;
        e.gdp_growth = 2.0;
    });
    engine.policy.policy_anticipation_priced = 0.4;
    const DailyResult meeting = qv::economy::advance_macro_day_with_shocks(engine, 5);
    ASSERT_TRUE(meeting.meeting_held);
    const qv::economy::CentralBankState& bank = engine.central_bank;
    ASSERT_EQ(bank.last_meeting_date, 5 * MINUTES_PER_DAY);
    ASSERT_GT(qv::economy::taylor_target(engine.params, engine.economy, bank),
              engine.economy.federal_funds_rate);
    EXPECT_EQ(engine.policy.policy_anticipation_priced, 0.0);

    const std::int64_t scheduled = bank.next_meeting_date;
    make_quiet(engine, 6);
    engine.central_bank.next_meeting_date = scheduled;
    const DailyResult next = qv::economy::advance_macro_day_with_shocks(engine, 6);
    ASSERT_FALSE(next.meeting_held);
    EXPECT_GT(engine.policy.policy_anticipation_priced, 0.0);
}

}  // namespace
