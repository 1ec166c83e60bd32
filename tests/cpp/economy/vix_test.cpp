/*
 * Checks one day's VIX step: the target it reverts to, the speed of the move, jumps, the clamps,
 * and the premium added when the figure is published. The tests build model parameters, turn them
 * into the day's inputs through an engine without companies, and call the VIX functions on those
 * inputs. Many then overwrite fields of the inputs directly, which isolates one term without
 * building a new model. Expected values are mostly written out from the same parameters, so they
 * follow the preset when its numbers change.
 */
#include "economy/vix.h"

#include "economy/daily.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::economy::CyclePhase;
using qv::economy::DailyInputs;
using qv::economy::VixReading;

// Overrides are applied in list order, each on the result of the one before, so a name given twice
// keeps its last value. Parameters not named keep the preset's values.
qv::ModelParams model(const std::vector<std::pair<std::string, double>>& overrides,
                      const char* preset = "pt-v21") {
    qv::ModelParams params = *qv::ModelParams::preset(preset);
    for (const auto& [name, value] : overrides) {
        params = params.with_override(name, value).value();
    }
    return params;
}

// The day's inputs from an engine with no company, on day `day` with market return `r`.
DailyInputs inputs(const qv::ModelParams& params, std::int64_t day = 20, double r = 0.0,
                   double index_variance = 0.0001) {
    // The return goes in twice, once inside the shocks and once as the separate argument, so both
    // sources agree until a test sets them apart.
    const qv::Engine engine = qv::test::assembled_engine(0, params);
    return qv::economy::daily_inputs(engine, {1.0, r, day, day * 1440}, r, index_variance, 0.0,
                                     1.0);
}

// A model whose target is the bare phase table: no return spike, no realised-volatility
// blend, no offset.
qv::ModelParams phase_table_model() {
    return model({{"vix_level_identity", 0.0},
                  {"vix_anchor_weight", 0.0},
                  {"vix_anchor_memory", 0.0},
                  {"vix_anchor_centre", 0.0},
                  {"vix_anchor_weight_level", 0.0},
                  {"vix_anchor_weight_level_cap", 0.0},
                  {"vix_anchor_weight_level_knee", 0.0},
                  {"vix_stress_premium", 0.0},
                  {"vix_level_sigma", 0.0},
                  {"vix_level_loop_gain", 0.0},
                  {"vix_realised_vol_weight", 0.0},
                  {"vix_return_gain", 0.0},
                  {"vix_return_gain_up", 0.0},
                  {"vix_cycle_amplitude", 1.0},
                  {"market_vol_vix_excursion", 0.0}});
}

// The two last arguments are the day's draws. Values of a billion swamp every other term, so the
// results show the clamps alone: 10 below, the model's ceiling above.
TEST(Vix, StaysWithinTenAndTheCeiling) {
    // A falling market gives the return-driven noise a size.
    const DailyInputs in = inputs(model({}), 20, -2.0);
    const VixReading now{20.0, CyclePhase::expansion, 2.0};
    EXPECT_EQ(qv::economy::vix_next(in, now, 0.0, -1e9), 10.0);
    EXPECT_EQ(qv::economy::vix_next(in, now, 1e9, 0.0), in.vix_ceiling);
}

// With a zero return and zero draws the step is reversion alone. From 30 the gap to 14 is -16, and
// the 0.5 ratio halves the pull to -8 times the reversion speed; from 11 the gap is +3 at full
// speed.
TEST(Vix, DecaysAboveItsTargetAtTheDecayRatio) {
    qv::ModelParams params = phase_table_model();
    params.vix_decay_ratio = 0.5;
    const DailyInputs in = inputs(params);
    const double target = 14.0;  // the expansion level, late in the month (day 20)
    // Asserted first because both cases build their expected value on 14.0. The second starts at
    // 11, so it also relies on the target not moving with the VIX in this model.
    ASSERT_EQ(qv::economy::vix_target(in, {30.0, CyclePhase::expansion, 2.0}), target);
    struct Case {
        const char* name;
        double vix;
        double speed;
    };
    const Case cases[] = {
        {"above the target: the decay ratio slows it", 30.0, 0.5 * params.vix_mean_reversion},
        {"below the target: full speed", 11.0, params.vix_mean_reversion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VixReading now{c.vix, CyclePhase::expansion, 2.0};
        EXPECT_EQ(qv::economy::vix_next(in, now, 0.0, 0.0), c.vix + (target - c.vix) * c.speed);
    }
}

// Halving the amplitude takes contraction from 25 to 22, not to 12.5: the table is drawn in
// towards a middle level, not scaled as a whole.
TEST(Vix, TargetOffTheIdentityFollowsThePhaseTableAndCalendar) {
    struct Case {
        const char* name;
        double amplitude;
        // Day 22 is one day into the second 21-day month and so early, which adds 0.5 to the
        // contraction level; day 18 is past the first 10.36 days and so late.
        std::int64_t day;
        double inflation;
        CyclePhase phase;
        double target;
    };
    const Case cases[] = {
        {"contraction, late in the month", 1.0, 18, 2.0, CyclePhase::contraction, 25.0},
        {"contraction, early in the month", 1.0, 22, 2.0, CyclePhase::contraction, 25.5},
        {"halved amplitude", 0.5, 18, 2.0, CyclePhase::contraction, 22.0},
        {"inflation over 3 lifts it", 1.0, 18, 5.0, CyclePhase::trough, 22.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::ModelParams params = phase_table_model();
        params.vix_cycle_amplitude = c.amplitude;
        // 252 steps a year: months of 21 days, the first 10.36 of them early.
        const DailyInputs in = inputs(params, c.day);
        // Allows a few units in the last place, since the table level goes through several
        // multiplications before it gets here.
        EXPECT_DOUBLE_EQ(qv::economy::vix_target(in, {20.0, c.phase, c.inflation}), c.target);
    }
}

// The blend is a weighted geometric mean. With a weight of 0.5, an identity of 16 and an anchor of
// 25 would give 20, where a plain average gives 20.5.
TEST(Vix, IdentityTargetBlendsTheIdentityWithTheAnchorInLogs) {
    // The expected value uses one fixed weight and no return or level term, so the parameters
    // behind those are set to zero.
    qv::ModelParams params = model({{"vix_return_gain", 0.0},
                                    {"vix_return_gain_up", 0.0},
                                    {"vix_anchor_weight_level", 0.0},
                                    {"vix_anchor_weight_level_cap", 0.0},
                                    {"vix_anchor_weight_level_knee", 0.0},
                                    {"vix_level_sigma", 0.0},
                                    {"vix_level_loop_gain", 0.0}});
    DailyInputs in = inputs(params);
    // Zero memory makes the weight act on today's gap between identity and anchor.
    in.vix_anchor_memory = 0.0;
    const double identity = in.realised_vol_vix;
    // The anchor comes from the function under the target, fed with the same inputs, so this test
    // checks the blending and not the anchor itself.
    const double anchor =
        qv::economy::vix_anchor_point(in.anchor_level, in.cycle_factor, in.vix_anchor_centre);
    const double w = in.vix_anchor_weight;
    const VixReading now{20.0, CyclePhase::expansion, 2.0};
    EXPECT_NEAR(qv::economy::vix_target(in, now),
                std::exp((1.0 - w) * std::log(identity) + w * std::log(anchor)), 1e-12);
    // With a memory the weight pulls against the remembered deviation instead of today's.
    in.vix_anchor_memory = params.vix_anchor_memory;
    // In logs the target is the identity less the weight times the remembered gap. At a weight of
    // 0.5, a gap of 0.2 lowers the identity by a factor of exp(-0.1), about 0.905. Today's anchor
    // no longer enters.
    in.vix_anchor_slow = 0.2;
    EXPECT_NEAR(qv::economy::vix_target(in, now), identity * std::exp(-w * 0.2), 1e-12);
    // A memory of exactly today's deviation is the plain blend.
    in.vix_anchor_slow = std::log(identity / anchor);
    EXPECT_NEAR(qv::economy::vix_target(in, now),
                std::exp((1.0 - w) * std::log(identity) + w * std::log(anchor)), 1e-12);
}

// The bare table gives 14 for this phase and day, so a floor of 40 must decide the result.
TEST(Vix, TargetIsAtLeastItsFloor) {
    DailyInputs in = inputs(phase_table_model());
    in.vix_target_floor = 40.0;
    EXPECT_EQ(qv::economy::vix_target(in, {20.0, CyclePhase::expansion, 2.0}), 40.0);
}

TEST(Vix, JumpsNeedAnIntensityAndScaleWithTheLevel) {
    qv::ModelParams params = model({});  // return intensity on, level scale on
    DailyInputs in = inputs(params, 20, -4.0);
    ASSERT_TRUE(qv::economy::has_vix_jumps(in));
    // The size of the fall counts, not its sign: a return of -4 contributes 4 times the intensity,
    // spread over 252 steps a year.
    EXPECT_DOUBLE_EQ(qv::economy::vix_jump_probability(in),
                     params.vix_jump_return_intensity * 4.0 / 252.0);
    const double u = std::exp(-1.0);  // -ln(u) = 1: the jump is the scale
    EXPECT_NEAR(qv::economy::vix_jump_size(in, 20.0, u),
                params.vix_jump_level_scale * qv::economy::vix_volatility(in, 20.0), 1e-12);
    // With both innovation sigmas at zero there is no volatility to scale by, and the jump is
    // sized from the VIX level itself, here 20.
    in.vix_innovation_sigma = 0.0;
    in.vix_innovation_return_sigma = 0.0;
    EXPECT_NEAR(qv::economy::vix_jump_size(in, 20.0, u), params.vix_jump_level_scale * 20.0,
                1e-12);
    // A zero level scale hands the sizing over to the fixed jump scale, so the same draw now gives
    // exactly that scale, 3.
    in.vix_jump_level_scale = 0.0;
    in.vix_jump_scale = 3.0;
    EXPECT_NEAR(qv::economy::vix_jump_size(in, 20.0, u), 3.0, 1e-12);
    // A draw of zero would make the logarithm infinite. It is raised to 1e-12 first, which caps
    // the jump at about 27.6 times the scale, or 82.9 here.
    EXPECT_NEAR(qv::economy::vix_jump_size(in, 20.0, 0.0), -std::log(1e-12) * 3.0, 1e-9);
    // The return intensity is the sole source of jumps in this preset, so clearing it turns them
    // off.
    in.vix_jump_return_intensity = 0.0;
    EXPECT_FALSE(qv::economy::has_vix_jumps(in));
}

TEST(Vix, ReturnReadIsClampedAndBlended) {
    DailyInputs in = inputs(model({}), 20, -40.0);
    // Both return sources hold -40 at this point, so the clamp is reached whichever way they are
    // weighted.
    EXPECT_EQ(qv::economy::vix_return(in), -in.vix_return_clamp);
    // A source weight of zero reads the return from the shocks, now 2, and ignores the -40 passed
    // separately.
    in.vix_return_source = 0.0;
    in.shocks.market_return = 2.0;
    EXPECT_EQ(qv::economy::vix_return(in), 2.0);
}

TEST(Vix, PublishedVixCarriesTheStressPremium) {
    const qv::ModelParams params = model({});
    const double knee = params.vix_stress_premium_knee;
    const double cap = params.vix_stress_premium_cap;
    // The premium grows with the stress above the knee but levels off at the cap. With a gain of
    // 1, a cap of 0.5 and an excess of 0.5 it is 0.5 * (1 - exp(-1)), about 0.316, which
    // multiplies the VIX by about 1.37.
    const double premium = cap * (1.0 - std::exp(-(params.vix_stress_premium * 0.5) / cap));
    struct Case {
        const char* name;
        double vix;
        double memory;
        double expected;
    };
    // The ceiling limits what the premium may add; it does not pull down a VIX that is already
    // above it. A memory exactly at the knee earns no premium.
    const Case cases[] = {
        {"below the knee", 20.0, knee, 20.0},
        {"above the knee", 20.0, knee + 0.5, 20.0 * std::exp(premium)},
        {"capped at the ceiling", params.vix_ceiling - 1.0, knee + 0.5, params.vix_ceiling},
        {"a VIX over the ceiling keeps its value", params.vix_ceiling + 5.0, knee + 0.5,
         params.vix_ceiling + 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is relative, so it stays equally strict for small and large VIX values.
        EXPECT_NEAR(qv::economy::published_vix(params, c.vix, c.memory), c.expected,
                    1e-12 * c.expected);
    }
    // A NaN ceiling must show up in the result. A plain minimum could drop it, depending on the
    // order of its arguments.
    qv::ModelParams nan_ceiling = params;
    nan_ceiling.vix_ceiling = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(qv::economy::published_vix(nan_ceiling, 20.0, knee + 0.5)));
}

}  // namespace
