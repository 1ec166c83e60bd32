/*
 * Checks what closing a trading day does to an engine's state. A test sets the model parameters,
 * assembles an engine from them, writes the starting state it needs, runs the close and compares
 * the result with a value worked out in the test itself. Most closes go through close_market with
 * inputs sized to the roster; one goes through close_day, which also runs the macro step. Where
 * the expected value depends on random draws, the test copies the generator stream before the
 * close and replays it in the same order, so the copy has to come first.
 */
#include "engine/close.h"

#include "economy/state.h"
#include "engine/engine.h"
#include "market/garch.h"
#include "market/index_var.h"
#include "params.h"
#include "rng.h"
#include "sectors.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using qv::DayCloseRequest;
using qv::DrawStream;
using qv::Engine;
using qv::GameRng;
using qv::ModelParams;
using qv::TickCompany;
using qv::test::assembled_engine;

// Stands for an innovation that is present but unusable, as opposed to an absent optional; the
// variance step is expected to treat both alike.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returns the preset by value, so a test can change its own copy without affecting another test.
ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// No jump happens and none reaches fair value: a mispricing moves only where a test moves it.
ModelParams without_jumps(ModelParams params) {
    // A zero intensity stops the jump but not the draw: the close still takes a uniform and a
    // normal for the market and for each company, so stream positions stay the same.
    params.jump_intensity_market = 0.0;
    params.jump_intensity_idio = 0.0;
    params.jump_mean_compensated = 0.0;
    params.fair_value_market_share = 0.0;
    params.fair_value_news_share = 0.0;
    return params;
}

// A close over the engine's roster with every innovation absent and one base variance for all.
struct CloseInputs {
    std::vector<std::optional<double>> innovations;
    std::vector<double> base_variances;

    // Both vectors take their length from the roster at construction, so build this after the
    // roster has its final size. The default base variance 0.0004 corresponds to a volatility of
    // 2%, since 0.02² = 0.0004.
    explicit CloseInputs(const Engine& engine, double base = 0.0004)
        : innovations(engine.roster.size()), base_variances(engine.roster.size(), base) {}
    DayCloseRequest request() const { return DayCloseRequest{innovations, base_variances}; }
};

// The temporary CloseInputs lives until the end of the full expression, so its vectors outlast the
// close even if the request only refers to them.
void close_plain(Engine& engine) { qv::close_market(engine, CloseInputs(engine).request()); }

struct Position {
    std::uint64_t uniforms;
    std::uint64_t normals;
};

// Reports how many uniforms and normals a stream has handed out so far. It reads the counters
// through a const reference, so asking for the position does not move it.
Position position(const Engine& engine, DrawStream stream) {
    const GameRng& rng = engine.generators.stream(stream);
    return Position{rng.uniforms(), rng.normals()};
}

// ---- Draws ----------------------------------------------------------------------------------

TEST(EngineClose, TakesItsDrawsPerStreamWhateverTheIntensities) {
    // Draw counts may depend on the roster size but not on the parameters. If a dial at 0 skipped
    // its draw, changing that dial would shift the later draws of the stream and alter unrelated
    // results.
    struct Case {
        const char* name;
        std::size_t companies;
        bool zero_intensities;
    };
    const Case cases[] = {
        {"empty roster", 0, false},
        {"three names", 3, false},
        {"three names, every jump and volume dial 0", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = c.zero_intensities ? without_jumps(defaults()) : defaults();
        // without_jumps leaves the excitation, volume and level dials as they were, so they are
        // cleared here. The counts below must hold all the same.
        if (c.zero_intensities) {
            params.jump_idio_excitation = 0.0;
            params.volume_persistence = 0.0;
            params.volume_innovation_sigma = 0.0;
            params.volume_idio_persistence = 0.0;
            params.volume_idio_sigma = 0.0;
            params.market_vol_level_sigma = 0.0;
            params.vix_level_sigma = 0.0;
        }
        Engine engine = assembled_engine(c.companies, params);
        // Gives each company a mispricing that could jump, so finding exactly 0.01 after the close
        // shows that no jump was applied.
        for (std::size_t i = 0; i < c.companies; ++i) engine.roster[i].stock.mispricing_s = 0.01;
        const std::uint64_t n = c.companies;
        // Read before the close, as is the volume state: the first gives the number of
        // idiosyncratic volume draws to expect, the second the value that must survive when the
        // dials are 0.
        const std::uint64_t idio_entries = engine.names.tick.volume_idio.size();
        const double volume_state = engine.volatility.volume_state;

        close_plain(engine);

        const Position jumps = position(engine, DrawStream::jumps);
        // One pair for the market and one for each company: three names give 1 + 3 = 4 uniforms
        // and 4 normals, and an empty roster still gives one of each.
        EXPECT_EQ(jumps.uniforms, 1 + n);
        EXPECT_EQ(jumps.normals, 1 + n);
        // A single normal serves the whole market, whatever the number of companies; the volume
        // stream below follows the same rule.
        EXPECT_EQ(position(engine, DrawStream::market_vol_level).normals, 1u);
        EXPECT_EQ(position(engine, DrawStream::market_vol_level).uniforms, 0u);
        EXPECT_EQ(position(engine, DrawStream::volume).normals, 1u);
        EXPECT_EQ(position(engine, DrawStream::volume_idio).normals, idio_entries);
        // Zero here also means that assembling the engine took nothing from these streams. The
        // economy stream stays still because close_market leaves out the macro step, which
        // close_day runs.
        for (const DrawStream untouched : {DrawStream::market, DrawStream::economy,
                                           DrawStream::external, DrawStream::news,
                                           DrawStream::overnight, DrawStream::crisis_epicentre}) {
            EXPECT_EQ(position(engine, untouched).uniforms, 0u);
            EXPECT_EQ(position(engine, untouched).normals, 0u);
        }
        if (c.zero_intensities) {
            // Nothing jumped and no volume state moved.
            EXPECT_EQ(engine.volatility.volume_state, volume_state);
            for (std::size_t i = 0; i < c.companies; ++i) {
                EXPECT_EQ(engine.roster[i].stock.mispricing_s, 0.01);
                EXPECT_EQ(engine.names.tick.attribution[i][qv::factor_slot(qv::Factor::jump)],
                          0.0);
                EXPECT_EQ(engine.names.tick.volume_idio[i], 0.0);
            }
        }
    }
}

// A second close on the same engine must continue along the stream, not rewind it: the sites and
// tags repeat in the same order while the values and indices are new.
TEST(EngineClose, ClosingTwiceTakesAFreshSetOfDraws) {
    Engine engine = assembled_engine(3, defaults());
    // The log must be in place before the first close, because it records draws as they are made.
    // Its day range has to cover both closes, or the record count below falls short.
    engine.generators.stream(DrawStream::jumps)
        .set_log(qv::DrawLog{.records = {}, .from_day = -1, .to_day = 1});
    close_plain(engine);
    close_plain(engine);

    const std::vector<qv::DrawRecord>& records =
        engine.generators.stream(DrawStream::jumps).log()->records;
    // Two draws for the market and two for each of three companies make 8 records a close, so 16
    // in all. Half of them are uniforms, which gives the 2 × 4 checked below.
    const std::size_t per_close = 2 + 2 * 3;
    ASSERT_EQ(records.size(), 2 * per_close);
    EXPECT_EQ(position(engine, DrawStream::jumps).uniforms, 2u * 4u);
    for (std::size_t k = 0; k < per_close; ++k) {
        SCOPED_TRACE(k);
        // Record k of the first close is paired with record k of the second, 8 places later, so 0
        // goes with 8 and 7 with 15.
        EXPECT_EQ(records[k].site, records[per_close + k].site);
        EXPECT_EQ(records[k].tag, records[per_close + k].tag);
        EXPECT_NE(records[k].value, records[per_close + k].value);
        EXPECT_NE(records[k].index, records[per_close + k].index);
    }
    // The order of one close: market u, market z, then (u, z) per company, tagged by position.
    EXPECT_EQ(records[0].site, qv::DrawSite::jump_market_u);
    EXPECT_EQ(records[1].site, qv::DrawSite::jump_market_z);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Company i has its pair at 2 + 2i and 3 + 2i; for i = 2 these are records 6 and 7, the
        // last two of the close.
        EXPECT_EQ(records[2 + 2 * i].site, qv::DrawSite::jump_company_u);
        EXPECT_EQ(records[3 + 2 * i].site, qv::DrawSite::jump_company_z);
        EXPECT_EQ(records[2 + 2 * i].tag, i);
        EXPECT_EQ(records[3 + 2 * i].tag, i);
    }
}

// ---- Jumps ----------------------------------------------------------------------------------

TEST(EngineClose, JumpPastTheCapIsClippedAndRecordedAsClipped) {
    // With the mean, the coupling and the excitation out of the way, a company's jump is its
    // normal draw times 50, so the sign of the draw alone decides which end of the cap is reached.
    ModelParams params = defaults();
    params.jump_intensity_market = 0.0;
    params.jump_mean_compensated = 0.0;
    params.jump_intensity_idio = 1.0;  // every uniform is below 1: every company jumps
    params.jump_vix_coupling = 0.0;
    params.jump_idio_excitation = 0.0;
    params.jump_sigma_idio = 50.0;  // far past any cap for any draw above 0.004 in size
    params.mispricing_cap = 0.2;
    params.fair_value_market_share = 0.0;
    params.fair_value_news_share = 0.0;
    params.jump_momentum_share = 0.25;
    Engine engine = assembled_engine(3, params);
    engine.roster[0].stock.mispricing_s = 0.05;
    engine.roster[0].stock.mispricing_s_prev_close = 0.01;
    engine.roster[1].stock.mispricing_s = -0.1;
    engine.roster[2].stock.mispricing_s.reset();  // draws, but has nothing to jump

    // The same draws, taken from a copy of the stream in the close's order.
    GameRng replay = engine.generators.stream(DrawStream::jumps);
    // The first pair belongs to the market jump. It is consumed even at intensity 0, so it must be
    // taken and dropped here; otherwise each company would be matched with the wrong draw.
    replay.next_f64();
    replay.next_normal();
    std::vector<double> z;
    for (int i = 0; i < 3; ++i) {
        replay.next_f64();
        // The third company's pair is replayed too, though its value is not compared, because the
        // close takes draws for a company without a mispricing.
        z.push_back(replay.next_normal());
    }
    close_plain(engine);

    const std::size_t slot = qv::factor_slot(qv::Factor::jump);
    const double before[] = {0.05, -0.1};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Makes sure the draw is large enough for the test to mean anything. The longest way from
        // a start to a cap is 0.3, from -0.1 up to 0.2, so a jump above 0.5 is clipped in either
        // direction.
        ASSERT_GT(std::fabs(z[i] * 50.0), 0.5);
        const double clipped = z[i] > 0.0 ? 0.2 : -0.2;
        EXPECT_EQ(engine.roster[i].stock.mispricing_s, clipped);
        // The attribution holds the move actually made, not the size drawn: from 0.05 up to the
        // cap it is 0.15, however large z × 50 was.
        EXPECT_EQ(engine.names.tick.attribution[i][slot], clipped - before[i]);
    }
    // The GARCH step moved the close mark to 0.05 before the jump; the jump then moves it by
    // its kept share.
    EXPECT_EQ(engine.roster[0].stock.mispricing_momentum, 0.05 - 0.01);
    // The factor 0.75 is 1 - jump_momentum_share. For an upward jump to 0.2 the mark becomes 0.05
    // + 0.15 × 0.75 = 0.1625, which leaves a quarter of the jump as the gap between mispricing and
    // mark.
    EXPECT_EQ(engine.roster[0].stock.mispricing_s_prev_close,
              0.05 + (*engine.roster[0].stock.mispricing_s - 0.05) * 0.75);
    EXPECT_FALSE(engine.roster[2].stock.mispricing_s.has_value());
    EXPECT_EQ(engine.names.tick.attribution[2][slot], 0.0);
    // The market's normal plus three for the companies, including the one whose mispricing is
    // absent.
    EXPECT_EQ(position(engine, DrawStream::jumps).normals, 4u);
}

TEST(EngineClose, FairValueKeepsItsShareOfTheMarketAndCompanyJumps) {
    ModelParams params = defaults();
    params.jump_intensity_market = 1.0;  // always jumps: the draw is below 1
    params.jump_mean_market = -0.03;
    // With no spread the market jump is exactly its mean of -0.03, so only the company's own draw
    // has to be replayed.
    params.jump_sigma_market = 0.0;
    params.jump_mean_compensated = 0.0;
    params.jump_vix_coupling = 0.0;
    params.jump_market_variance_share = 0.0;
    params.jump_intensity_idio = 1.0;
    params.jump_sigma_idio = 0.01;
    params.jump_idio_excitation = 0.0;
    // Wide enough that these small jumps are not clipped, which would break the split between
    // mispricing and fair value.
    params.mispricing_cap = 1.0;
    params.fair_value_news_share = 0.3;
    params.fair_value_market_share = 0.6;
    params.fair_value_market_vol_cap = 0.0;
    params.jump_momentum_share = 0.0;
    params.idio_vol_alpha = 0.0;
    params.idio_vol_beta = 0.0;
    params.idio_vol_jump_bump = 0.0;
    params.fair_value_relative_knee = 0.0;
    Engine engine = assembled_engine(1, params);
    qv::TickStock& stock = engine.roster[0].stock;
    stock.mispricing_s = 0.0;
    // Starts from an absent offset, so the close has to create it and its final value comes from
    // this close alone.
    stock.fair_value_offset.reset();

    GameRng replay = engine.generators.stream(DrawStream::jumps);
    replay.next_f64();
    replay.next_normal();
    replay.next_f64();
    const double company_jump = replay.next_normal() * 0.01;
    close_plain(engine);

    const double market_jump = -0.03;
    // Fair value keeps 30% of the company jump and 60% of the market jump. With a company jump of
    // 0.01, kept is 0.003 - 0.018 = -0.015 and the whole jump is -0.02, which leaves -0.005 in the
    // mispricing.
    const double kept = 0.3 * company_jump + 0.6 * market_jump;
    const double jumped = market_jump + company_jump;
    EXPECT_NEAR(*engine.roster[0].stock.mispricing_s, jumped - kept, 1e-15);
    // The jump slot gets the whole jump and the fair value slot gets minus the kept part, so the
    // two add up to the change in the mispricing.
    EXPECT_NEAR(engine.names.tick.attribution[0][qv::factor_slot(qv::Factor::jump)], jumped,
                1e-15);
    EXPECT_NEAR(engine.names.tick.attribution[0][qv::factor_slot(qv::Factor::fair_value_shift)],
                -kept, 1e-15);
    EXPECT_NEAR(engine.names.day.close_fair_value_move[0], -kept, 1e-15);
    // The offset gets the kept part less half its square: for kept = -0.015 that is -0.015 -
    // 0.0001125 = -0.0151125.
    EXPECT_NEAR(*engine.roster[0].stock.fair_value_offset, kept - kept * kept / 2.0, 1e-15);
}

// ---- Per-name variance ----------------------------------------------------------------------

TEST(EngineClose, GarchStepFollowsTheAsymmetricLawWithinItsBounds) {
    ModelParams params = defaults();
    params.garch_cascade_components = 0.0;
    params.garch_omega_sector_scaled = 0.0;
    params.garch_vix_coupling = 0.0;
    params.garch_omega = 1e-6;
    params.garch_alpha = 0.05;
    params.garch_gamma = 0.1;
    params.garch_floor_multiple = 0.25;
    params.garch_ceiling_multiple = 4.0;
    const double base = 0.0004;
    const double g0 = 0.0005;

    // The two results are independent: last_daily_return comes from the prices even when an
    // innovation is supplied, while epsilon uses the day return only if the innovation is absent
    // or NaN.
    struct Case {
        const char* name;
        std::optional<double> innovation;
        double previous_close;
        double expected_return;  // last_daily_return
        double epsilon;          // the innovation the law sees
    };
    const Case cases[] = {
        {"positive innovation", 0.02, 100.0, 0.01, 0.02},
        {"negative innovation adds the asymmetry", -0.02, 100.0, 0.01, -0.02},
        {"absent innovation takes the day return", std::nullopt, 100.0, 0.01, 0.01},
        {"NaN innovation takes the day return", NaN, 100.0, 0.01, 0.01},
        {"no previous close: return 0", std::nullopt, 0.0, 0.0, 0.0},
        {"huge innovation stops at the ceiling", 10.0, 100.0, 0.01, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = assembled_engine(1, params);
        qv::TickStock& stock = engine.roster[0].stock;
        stock.previous_close = c.previous_close;
        // Against a previous close of 100 this is a return of 1 / 100 = 0.01. A previous close of
        // 0 gives a return of 0 instead of a division by zero.
        stock.price = 101.0;
        stock.garch_variance = g0;
        // The persistence depends on the company's market cap, so it is looked up for this company
        // and not written as a constant.
        const double beta = qv::market::garch_beta_for(params, stock.market_cap);
        CloseInputs inputs(engine, base);
        inputs.innovations[0] = c.innovation;
        qv::close_market(engine, inputs.request());

        const double e = c.epsilon;
        // Squaring loses the sign, so the asymmetry is a separate term for negative values. For
        // 0.02 the shock adds 0.05 × 0.0004 = 0.00002; for -0.02 it adds a further 0.00004.
        double expected = beta * g0 + 1e-6 + 0.05 * e * e + (e < 0.0 ? 0.1 * e * e : 0.0);
        // The bounds are multiples of the base variance, here 0.0001 and 0.0016. An innovation of
        // 10 would add 5 to the variance and ends at 0.0016.
        expected = std::fmin(std::fmax(expected, base * 0.25), base * 4.0);
        EXPECT_NEAR(engine.roster[0].stock.garch_variance, expected, 1e-15);
        EXPECT_EQ(engine.roster[0].stock.last_daily_return, c.expected_return);
    }
}

TEST(EngineClose, CloseDayTakesEachSectorsBaseVarianceAndRunsTheMacroStep) {
    ModelParams params = defaults();
    params.garch_cascade_components = 0.0;
    params.garch_vix_coupling = 0.0;
    // Floor equal to ceiling pins every variance at twice its base variance.
    params.garch_floor_multiple = 2.0;
    params.garch_ceiling_multiple = 2.0;
    Engine engine = assembled_engine(2, params);
    // A sector key with no row must not stop the close; such a company gets a fallback base
    // variance.
    engine.roster[1].sector = "no_such_sector";
    const qv::SectorSpec* const row = qv::sectors::by_key(engine.roster[0].sector);
    ASSERT_NE(row, nullptr);
    // Uniforms and normals are added together, so the test asks only that the macro step draws
    // something, not which kind or how many.
    const std::uint64_t economy_before = position(engine, DrawStream::economy).uniforms +
                                         position(engine, DrawStream::economy).normals;

    qv::set_closing_day(engine, 1);
    // Unlike close_market, close_day is handed no base variances: it finds them itself from each
    // company's sector.
    qv::close_day(engine);

    EXPECT_EQ(engine.roster[0].stock.garch_variance, 2.0 * (row->daily_sigma * row->daily_sigma));
    // The fallback base variance is 0.015² = 0.000225, doubled by the pinned bounds to 0.00045.
    EXPECT_EQ(engine.roster[1].stock.garch_variance, 2.0 * 0.000225);
    EXPECT_GT(position(engine, DrawStream::economy).uniforms +
                  position(engine, DrawStream::economy).normals,
              economy_before);
    EXPECT_FALSE(engine.rate_live_marks.has_value());
}

// ---- Market variance ------------------------------------------------------------------------

// A close whose only market-variance input is the volatility cycle: no level process, no
// smoothing, no leverage, no slow part, full VIX coupling with exponent 2.
ModelParams cycle_only_params() {
    ModelParams params = defaults();
    params.market_vol_level_sigma = 0.0;
    params.market_vol_vix_excursion = 0.0;
    params.market_vol_vix_smooth = 0.0;
    params.market_vol_leverage = 0.0;
    params.market_vol_slow_weight = 0.0;
    params.market_vol_vix_coupling = 1.0;
    params.market_vol_vix_exponent = 2.0;
    params.market_vol_vix_exponent_below = 0.0;
    // The ratio brings the cycle in; tests that need the rest of this setup without a cycle set it
    // back to 0.
    params.market_vol_cycle_ratio = 2.0;
    params.market_vol_cycle_expansion = 0.5;  // calm phases sit at half the volatility
    params.market_vol_cycle_relative = 1.0;
    params.market_vol_cycle_relative_calm = 1.0;
    params.market_vol_cycle_pin_neutral = 0.0;
    params.market_vol_cycle_pin_phase = 0.0;
    return params;
}

TEST(EngineClose, CycleFactorNeverLowersTheModelVixBelowTen) {
    // Halving an anchor of 15 would give 7.5, so the factor is held at 10 / 15 and the model VIX
    // is 10. For an anchor of 30 the limit is 10 / 30, below 0.5, so the cycle's own factor
    // applies and gives 15.
    struct Case {
        const char* name;
        double anchor;
        double model_vix;  // anchor × max(0.5, 10 / anchor)
    };
    const Case cases[] = {
        {"the bound holds the VIX at 10", 15.0, 10.0},
        {"above the bound the cycle acts alone", 30.0, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelParams params = cycle_only_params();
        Engine engine = assembled_engine(2, params);
        engine.economy.cycle_phase = qv::economy::CyclePhase::expansion;
        engine.economy.vix = 20.0;
        engine.volatility.vix_anchor = c.anchor;
        close_plain(engine);

        ASSERT_TRUE(engine.volatility.market_vol_cycle_log.has_value());
        // The log keeps the cycle's full ln 0.5 in both cases: the bound changes the model VIX,
        // not the recorded cycle value or the variance scale.
        EXPECT_NEAR(*engine.volatility.market_vol_cycle_log, std::log(0.5), 1e-15);
        // The target is σ² × scale × (VIX / model VIX)², the scale being exp(c)² = 0.25.
        const double sigma2 = params.market_factor_sigma * params.market_factor_sigma;
        const double ratio = 20.0 / c.model_vix;
        ASSERT_TRUE(engine.volatility.market_variance_targets.has_value());
        // With the VIX at 20, the bounded case gives 0.25 × 2² = 1 times σ²; the other gives 0.25
        // × (4/3)², about 0.44 times σ².
        EXPECT_NEAR(engine.volatility.market_variance_targets->target,
                    sigma2 * 0.25 * ratio * ratio, 1e-12 * sigma2);
    }
}

TEST(EngineClose, VixSetCloseForcesTheVarianceAndClearsTheFlag) {
    ModelParams params = cycle_only_params();
    params.market_vol_cycle_ratio = 0.0;
    // Bounds this wide leave the forced multiple of 2.25 untouched.
    params.market_vol_floor_multiple = 0.05;
    params.market_vol_ceiling_multiple = 32.0;
    params.jump_intensity_market = 0.0;  // no market jump joins the day's move
    Engine engine = assembled_engine(2, params);
    engine.economy.vix = 24.0;
    engine.volatility.vix_anchor = 16.0;
    // Today's move, set so that the test can see it handed on as the previous day's move.
    engine.volatility.market_variance.day_factor = -0.01;
    engine.pending.vix_sets_variance_pending = true;
    close_plain(engine);

    const double sigma2 = params.market_factor_sigma * params.market_factor_sigma;
    // The VIX stands at 24 / 16 = 1.5 times its anchor, and variance goes with the square of
    // volatility, so the result is 2.25 σ².
    const double expected = sigma2 * 1.5 * 1.5;
    const qv::market::MarketVarianceState& state = engine.volatility.market_variance;
    EXPECT_FALSE(engine.pending.vix_sets_variance_pending);
    EXPECT_NEAR(state.variance, expected, 1e-15);
    // With a slow weight of 0 the fast part carries the whole variance.
    EXPECT_EQ(state.fast, state.variance);
    EXPECT_EQ(state.previous_day_factor, -0.01);
    // The day's move is moved, not copied: once it becomes the previous day's factor, the new day
    // starts from 0.
    EXPECT_EQ(state.day_factor, 0.0);
    ASSERT_TRUE(engine.volatility.market_variance_targets.has_value());
    EXPECT_FALSE(engine.volatility.market_variance_targets->slow_target.has_value());
}

TEST(EngineClose, ModelVixIsTheIndexImpliedVolatilityBeforeTheClose) {
    ModelParams params = cycle_only_params();
    params.market_vol_cycle_ratio = 0.0;
    // Takes the model VIX from the index variance of the companies instead of from the fixed
    // anchor.
    params.market_vol_vix_excursion = 1.0;
    params.vix_variance_premium = 0.1;
    Engine engine = assembled_engine(4, params);
    engine.economy.vix = 22.0;
    // A negative previous move selects the terms for a falling market, which is why true is passed
    // for the direction below.
    engine.volatility.market_variance.previous_day_factor = -0.002;

    // Step 3's implied VIX, from the engine as the close found it.
    const double w = engine.volatility.market_variance.variance;
    const double v = qv::market::index_variance_total(
        qv::market::index_conditional_variance_terms_with(qv::volatility_view(engine), {}, w,
                                                          true));
    // Annualises a daily variance over 252 trading days, adds the 10% premium and expresses it in
    // percentage points: v = 0.0001 gives 110 × √0.0252, about 17.5.
    const double model_vix = 100.0 * 1.1 * std::sqrt(252.0 * v);
    close_plain(engine);

    const double sigma2 = params.market_factor_sigma * params.market_factor_sigma;
    const double ratio = 22.0 / model_vix;
    ASSERT_TRUE(engine.volatility.market_variance_targets.has_value());
    EXPECT_NEAR(engine.volatility.market_variance_targets->target, sigma2 * ratio * ratio,
                1e-12 * sigma2);
}

TEST(EngineClose, VixSetCloseSolvesTheModelVixAtItsOwnFixedPoint) {
    // When the VIX sets the variance, the two depend on each other: the model VIX fixes the forced
    // variance, and that variance implies a model VIX. The close has to find the value that
    // reproduces itself, and this test recomputes the loop once to confirm it.
    ModelParams params = cycle_only_params();
    params.market_vol_cycle_ratio = 0.0;
    params.market_vol_vix_excursion = 1.0;
    // Nothing after the market variance may move what the index variance reads.
    params.sector_vol_alpha = 0.0;
    params.sector_vol_beta = 0.0;
    params.regime_stress_points = 0.0;
    // Keeps a VIX of 35 from counting as a crisis, whose stress could change the index variance
    // after the solve.
    params.crisis_vix_threshold = 1000.0;
    Engine engine = assembled_engine(4, params);
    engine.economy.vix = 35.0;
    engine.pending.vix_sets_variance_pending = true;
    close_plain(engine);

    // The target is σ² (VIX / m)², so it names the model VIX m the close solved for.
    const double sigma2 = params.market_factor_sigma * params.market_factor_sigma;
    ASSERT_TRUE(engine.volatility.market_variance_targets.has_value());
    // Inverts the target formula: a target of 4 σ² would mean (35 / m)² = 4, so m = 17.5.
    const double m = 35.0 * std::sqrt(sigma2 / engine.volatility.market_variance_targets->target);
    const double forced = engine.volatility.market_variance.forced_level(params, m, 35.0, 1.0);
    // Read after the close, when previous_day_factor already holds the move of the day just
    // closed, so the direction is that day's.
    const bool down = engine.volatility.market_variance.previous_day_factor < 0.0;
    const double v = qv::market::index_variance_total(
        qv::market::index_conditional_variance_terms_with(qv::volatility_view(engine), {}, forced,
                                                          down));
    const double implied = 100.0 * (1.0 + params.vix_variance_premium) * std::sqrt(252.0 * v);
    EXPECT_NEAR(implied, m, 1e-9 * m);
    // Rules out the trivial answer: if the close had simply used the anchor, m would equal it.
    EXPECT_NE(m, engine.volatility.vix_anchor);
}

TEST(EngineClose, MarketVolatilityLevelFollowsItsLawFromTheStationaryStart) {
    ModelParams params = cycle_only_params();
    params.market_vol_cycle_ratio = 0.0;
    params.market_vol_level_sigma = 0.2;
    params.market_vol_level_persistence = 0.8;
    params.market_burn_in_sessions = 1e300;  // a loop count: capped, never a hang
    Engine engine = assembled_engine(2, params);
    // Copied before either close, so the next two normals are the ones that the two closes will
    // take, one each.
    GameRng replay = engine.generators.stream(DrawStream::market_vol_level);
    const double z1 = replay.next_normal();
    const double z2 = replay.next_normal();
    // The stationary variance of the level is σ² / (1 - persistence²) = 0.04 / 0.36, about 0.111.
    // One step keeps it there: 0.64 × 0.111 + 0.04 is 0.111 again.
    const double v = 0.04 / (1.0 - 0.64);

    close_plain(engine);
    // The first close draws the level from its stationary spread, √0.111 or about 0.33, and not
    // from the smaller step size of 0.2.
    const double x1 = z1 * std::sqrt(v);
    EXPECT_NEAR(engine.volatility.market_vol_log_level, x1, 1e-15);
    const qv::market::MarketVarianceState& state = engine.volatility.market_variance;
    const double base = params.market_factor_sigma * params.market_factor_sigma;
    EXPECT_GE(state.variance, base * params.market_vol_floor_multiple);
    EXPECT_LE(state.variance, base * params.market_vol_ceiling_multiple);

    close_plain(engine);
    // From the second close on, the level keeps 80% of its old value and adds a shock of 0.2 times
    // the draw.
    const double x2 = 0.2 * z2 + 0.8 * x1;
    EXPECT_NEAR(engine.volatility.market_vol_log_level, x2, 1e-15);
    // The target carries the scale exp(x − v/4).
    const double ratio = engine.economy.vix / engine.volatility.vix_anchor;
    // Taking off v/4 makes the square root of the scale, the factor on volatility, average 1 for a
    // normal x of variance v. A level of 0 therefore gives a scale slightly below 1, about 0.97.
    EXPECT_NEAR(engine.volatility.market_variance_targets->target,
                base * std::exp(x2 - v / 4.0) * ratio * ratio, 1e-12 * base);
}

// ---- Stress ---------------------------------------------------------------------------------

TEST(EngineClose, UniverseStressTakesTheLargestOfCrisisPhaseAndDecayedStress) {
    struct Case {
        const char* name;
        qv::economy::CyclePhase phase;
        double vix;
        double stress_before;
        double expected;
    };
    // Points 8 per stress unit, crisis above 30, decay 0.5.
    const Case cases[] = {
        {"calm expansion", qv::economy::CyclePhase::expansion, 20.0, 0.0, 0.0},
        {"contraction", qv::economy::CyclePhase::contraction, 20.0, 0.0, 8.0},
        {"trough", qv::economy::CyclePhase::trough, 20.0, 0.0, 6.0},
        {"crisis VIX", qv::economy::CyclePhase::peak, 45.0, 0.0, 15.0},
        {"decaying memory", qv::economy::CyclePhase::recovery, 20.0, 10.0, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.regime_stress_points = 8.0;
        params.crisis_vix_threshold = 30.0;
        params.universe_stress_decay = 0.5;
        // A new engine for each row keeps the stress of one case from decaying into the next.
        Engine engine = assembled_engine(1, params);
        engine.economy.cycle_phase = c.phase;
        engine.economy.vix = c.vix;
        engine.volatility.universe_stress = c.stress_before;
        close_plain(engine);
        EXPECT_EQ(engine.volatility.universe_stress, c.expected);
    }
}

// ---- Buybacks and relative fair value -------------------------------------------------------

TEST(EngineClose, BuybacksAccrueADaysYieldIntoTheShareCount) {
    struct Case {
        const char* name;
        double cap;
        double daily;  // the expected log share change
    };
    // Payout 0.5 of eps 4 at a price of 50: a yield of 0.04 a year.
    const Case cases[] = {
        {"uncapped", 0.0, 0.04 / 252.0},
        {"capped", 0.01, 0.01 / 252.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.buyback_accrual = 1.0;
        params.buyback_payout_share = 0.5;
        params.buyback_yield_cap = c.cap;
        // These three dials would change the payout or the earnings, and the plain yield of 0.04
        // would no longer hold.
        params.dividend_buyback_substitution = 0.0;
        params.earnings_nominal_growth = 0.0;
        params.earnings_cycle_depth = 0.0;
        Engine engine = assembled_engine(1, params);
        TickCompany& company = engine.roster[0];
        company.eps = 4.0;
        company.stock.price = 50.0;
        company.stock.mispricing_s = 0.0;
        company.stock.fair_value_offset.reset();
        company.stock.buyback_log_shares.reset();
        close_plain(engine);
        // A jump may have set an offset: the earnings scale by it.
        const double level = std::exp(company.stock.fair_value_offset.value_or(0.0));
        // The capped case does not follow the level: the scaled yield stays above 0.01 unless the
        // level falls below a quarter, so the cap decides the result.
        const double expected = c.cap == 0.0 ? c.daily * level : c.daily;
        EXPECT_NEAR(company.stock.buyback_log_shares.value_or(0.0), expected, 1e-15);
    }
}

TEST(EngineClose, CompaniesFarBelowTheMeanLevelCatchUpPartOfTheWay) {
    ModelParams params = without_jumps(defaults());
    // The knee is the distance a company may lie below the mean before it is pulled up, so the
    // target is the mean minus 1.
    params.fair_value_relative_knee = 1.0;
    params.fair_value_relative_half_life = 1.0;  // half the gap a close
    // Leaves buybacks out, so that the catch-up is the only source of change in this test.
    params.buyback_accrual = 0.0;
    params.opening_mispricing_sigma = 0.1;
    Engine engine = assembled_engine(3, params);
    const double offsets[] = {0.0, 0.3, -3.0};
    for (std::size_t i = 0; i < 3; ++i) {
        engine.roster[i].stock.mispricing_s = 0.0;
        engine.roster[i].stock.fair_value_offset = offsets[i];
    }
    close_plain(engine);
    // Mean −0.9, target −1.9: only the third is below it and gains half its gap.
    EXPECT_EQ(engine.roster[0].stock.fair_value_offset, 0.0);
    EXPECT_EQ(engine.roster[1].stock.fair_value_offset, 0.3);
    // The gap is 1.1 and half of it is 0.55, so the offset ends at -2.45.
    EXPECT_NEAR(*engine.roster[2].stock.fair_value_offset, -3.0 + 0.5 * (-1.9 + 3.0), 1e-15);
}

// ---- Resets ---------------------------------------------------------------------------------

TEST(EngineClose, ResetsTheDayValuesAndKeepsTheClosingPrices) {
    Engine engine = assembled_engine(3, defaults());
    // This and the values below are set away from their resting state, so that a reset which did
    // not happen would show.
    engine.rate_live_marks = qv::RateLiveMarks{};
    engine.policy.market_day_scale = 2.5;
    engine.volatility.night_market_factor = 0.01;
    engine.volatility.sector_day_factor.assign(engine.sectors.size(), 0.02);
    for (std::size_t i = 0; i < 3; ++i) {
        // Distinct prices of 10, 11 and 12 let the check on the closing prices prove their order
        // as well as their values.
        engine.roster[i].stock.price = 10.0 + static_cast<double>(i);
    }
    close_plain(engine);

    EXPECT_FALSE(engine.rate_live_marks.has_value());
    EXPECT_EQ(engine.policy.market_day_scale, 1.0);
    EXPECT_EQ(engine.volatility.night_market_factor, 0.0);
    for (const double f : engine.volatility.sector_day_factor) EXPECT_EQ(f, 0.0);
    EXPECT_EQ(engine.names.day.closing_prices, (std::vector<double>{10.0, 11.0, 12.0}));
    EXPECT_EQ(engine.names.day.close_fair_value_move.size(), 3u);
}

// ---- Column readers -------------------------------------------------------------------------

TEST(EngineClose, ColumnReadersFollowTheRosterWithNaNForMissingValues) {
    Engine engine = assembled_engine(2, defaults());
    // Only the second company loses these values, so the test can tell a gap in one row from a gap
    // in a whole column.
    engine.roster[1].eps.reset();
    engine.roster[1].revenue_growth.reset();
    // The two companies get separate ranges, 0 to 7 and 10 to 17, so each value in the flat result
    // shows which company it came from.
    for (std::size_t k = 0; k < 8; ++k) {
        engine.roster[0].stock.garch_cascade[k] = static_cast<double>(k);
        engine.roster[1].stock.garch_cascade[k] = static_cast<double>(10 + k);
    }
    const qv::FundamentalColumns columns = qv::fundamentals(engine);
    ASSERT_EQ(columns.eps.size(), 2u);
    EXPECT_EQ(columns.eps[0], *engine.roster[0].eps);
    EXPECT_TRUE(std::isnan(columns.eps[1]));
    // A missing field affects its own column only; the same company's book value still comes
    // through.
    EXPECT_EQ(columns.book_value_per_share[1], *engine.roster[1].book_value_per_share);
    EXPECT_TRUE(std::isnan(columns.revenue_growth[1]));

    const std::vector<double> cascade = qv::garch_cascade(engine);
    ASSERT_EQ(cascade.size(), 16u);
    // Component k of company i sits at 8i + k: index 7 is the last of the first company and index
    // 8 the first of the second.
    EXPECT_EQ(cascade[7], 7.0);
    EXPECT_EQ(cascade[8], 10.0);
    // An empty roster gives an empty column, not a row of NaN.
    EXPECT_TRUE(qv::garch_cascade(assembled_engine(0, defaults())).empty());
}

}  // namespace
