/*
 * Pins what the soundness check answers for a parameter record: std::nullopt when it accepts the
 * record, or one complete message that names the failing dial. A record is made by taking a
 * shipped preset and chaining overrides onto it, and is then handed to params_soundness. The
 * override tables also pass it through params_invariants, which has to accept it, so a refusal
 * listed here is the soundness check's own. The last test shows that the market factor's sigma
 * changes neither a pass nor a refusal. The tests share no state and can run in any order.
 */
#include "params_soundness.h"

#include "params.h"
#include "params_invariants.h"
#include "presets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::ModelParams;

// Each override is applied to the record the previous one returned, so the changes build up in
// list order into one record. An empty list gives the preset back as it is.
ModelParams with(std::vector<std::pair<const char*, double>> changes,
                 const char* preset = "pt-v21") {
    // The optional is dereferenced without a test, so the caller must pass the name of a preset
    // that exists.
    ModelParams params = *ModelParams::preset(preset);
    // The result is unwrapped at once, so the pairs must be ones with_override accepts. A derived
    // name such as mispricing_phi, which it refuses, cannot be set through this helper.
    for (const auto& [name, value] : changes) params = params.with_override(name, value).value();
    return params;
}

// Every shipped preset, the market sigma of -5 and the compounding year of one day, and the
// worked examples the invariants accept, each at every bound of the soundness check.
TEST(ParamsSoundness, ShippedPresetsAndTheAcceptedExamplesPass) {
    for (const std::string_view name : qv::PRESET_NAMES) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qv::params_soundness(*ModelParams::preset(name)), std::nullopt);
    }
    // Each inner list is applied as a whole to one pt-v21 record. The long lists put many dials on
    // a bound together and take opposite ends: volume_persistence is -1 in one and 1 in the next,
    // so both closed ends of [-1, 1] are shown to pass.
    const std::vector<std::vector<std::pair<const char*, double>>> accepted = {
        {{"market_factor_sigma", -5.0}},
        {{"macro_compound_days_per_year", 1.0}},
        {{"fed_growth_cut", -5.0}},
        {{"fed_growth_cut", 5.0}},
        {{"macro_calendar_days_per_year", 252.0}},
        {{"macro_calendar_days_per_year", 365.0}},
        {{"market_day_tail_df", 3.5}},
        {{"market_day_tail_df", 0.0}},
        // Every bound of the check at once.
        {{"crisis_blend_source", 0.0},
         {"vix_ceiling", 0.0},
         {"market_vol_vix_smooth", 0.0},
         {"market_vol_vix_anchor", 0.01},
         {"jump_intensity_market", 0.0},
         {"jump_intensity_idio", 0.0},
         {"volume_persistence", -1.0},
         {"volume_idio_persistence", 1.0},
         {"universe_stress_decay", 1.0},
         {"jump_idio_excitation_decay", 1.0},
         {"forced_flow_replenish", 0.0},
         {"phase_target_range_draw", -65.0}},
        {{"crisis_blend_source", 1.0},
         {"market_vol_vix_smooth", 1.0},
         {"volume_persistence", 1.0},
         {"volume_idio_persistence", -1.0},
         {"universe_stress_decay", -1.0},
         {"jump_idio_excitation", 0.0},
         {"jump_idio_excitation_decay", 0.0},
         {"forced_flow_replenish", 2.0},
         {"phase_target_range_draw", 65.0}},
        {{"universe_stress_decay", 0.0}, {"jump_idio_excitation_decay", 0.0}},
    };
    for (const auto& changes : accepted) {
        const ModelParams params = with(changes);
        // Only the first dial labels a failure, so a list needs at least one entry, and in a long
        // list the fault may lie with a later dial.
        SCOPED_TRACE(changes.front().first);
        EXPECT_EQ(qv::params_invariants(params), std::nullopt);
        EXPECT_EQ(qv::params_soundness(params), std::nullopt);
    }
}

// This is a macro because the table glues it to the text before it, and the language joins
// adjacent strings only when both are literals.
#define EXCITATION_RULE                                                                         \
    "It is what a jump adds to its name's jump excitation, in [0, inf); below 0 it can take "   \
    "the name's jump intensity below 0."
// Rows on both sides of the range use this sentence, from 1.0000000000000002 above it to -5e-324
// below it, so it has to explain both ends.
#define EXCITATION_DECAY_RULE                                                                   \
    "It is the share of a name's jump excitation a close carries to the next, in [0, 1]; past " \
    "1 the excitation compounds at every close, and below 0 it swings below 0 and can take the " \
    "name's jump intensity with it."

// Each refusal just past its bound, with its message; the first failing dial names itself.
TEST(ParamsSoundness, ValuesNoFormulaReadsAreRefusedWithTheirRange) {
    struct Case {
        std::vector<std::pair<const char*, double>> changes;
        const char* preset;
        const char* expected;
    };
    // Some values miss by the smallest step a double has: 1.0000000000000002 is the next double
    // above 1, and -5e-324 the nearest below 0. A check with a tolerance would let them pass. For
    // phase_target_range_draw the bound itself moves: 44 is inside [-65, 65] but outside the [-43,
    // 43] left by a trough_growth_floor of -3. In the last row volume_persistence is set first,
    // yet vix_ceiling is reported, so the check's order decides and not the order of the
    // overrides.
    const std::vector<Case> cases = {
        {{{"crisis_blend_source", 1.5}}, "pt-v21",
         "crisis_blend_source is 1.5. It is a blend weight, in [0, 1]."},
        {{{"crisis_blend_source", -0.001}}, "pt-v1",
         "crisis_blend_source is -0.001. It is a blend weight, in [0, 1]."},
        {{{"vix_ceiling", -0.5}}, "pt-v21",
         "vix_ceiling is -0.5. It is the highest VIX level in points, in [0, inf)."},
        {{{"market_vol_vix_smooth", -0.25}}, "pt-v21",
         "market_vol_vix_smooth is -0.25. It is a smoothing length in sessions, in [1, inf); 0 "
         "is off."},
        {{{"market_vol_vix_smooth", 0.999}}, "pt-v21",
         "market_vol_vix_smooth is 0.999. It is a smoothing length in sessions, in [1, inf); 0 "
         "is off."},
        {{{"market_vol_vix_anchor", 0.009}}, "pt-v12",
         "market_vol_vix_anchor is 0.009. It is a VIX level in points, in [0.01, inf)."},
        {{{"jump_intensity_market", -0.005}}, "pt-v21",
         "jump_intensity_market is -0.005. It is a daily jump intensity, in [0, inf)."},
        {{{"jump_intensity_idio", -0.009}}, "pt-v12",
         "jump_intensity_idio is -0.009. It is a daily jump intensity, in [0, inf)."},
        {{{"volume_persistence", -1.5}}, "pt-v1",
         "volume_persistence is -1.5. It is a daily persistence, in [-1, 1]."},
        {{{"volume_idio_persistence", 1.0000001}}, "pt-v21",
         "volume_idio_persistence is 1.0000001. It is a daily persistence, in [-1, 1]."},
        {{{"universe_stress_decay", 1.0000000000000002}}, "pt-v21",
         "universe_stress_decay is 1.0000000000000002. It is the share of the universe stress a "
         "close carries to the next, in [-1, 1]; past 1 in magnitude the stress compounds at "
         "every close."},
        {{{"universe_stress_decay", 1.1}}, "pt-v21",
         "universe_stress_decay is 1.1. It is the share of the universe stress a close carries "
         "to the next, in [-1, 1]; past 1 in magnitude the stress compounds at every close."},
        {{{"universe_stress_decay", 2.0}}, "pt-v1",
         "universe_stress_decay is 2. It is the share of the universe stress a close carries to "
         "the next, in [-1, 1]; past 1 in magnitude the stress compounds at every close."},
        {{{"universe_stress_decay", -1.5}}, "pt-v21",
         "universe_stress_decay is -1.5. It is the share of the universe stress a close carries "
         "to the next, in [-1, 1]; past 1 in magnitude the stress compounds at every close."},
        {{{"jump_idio_excitation_decay", 1.0000000000000002}}, "pt-v21",
         "jump_idio_excitation_decay is 1.0000000000000002. " EXCITATION_DECAY_RULE},
        {{{"jump_idio_excitation_decay", -3.0}}, "pt-v12",
         "jump_idio_excitation_decay is -3. " EXCITATION_DECAY_RULE},
        // A negative share swings the excitation below 0 at the next close.
        {{{"jump_idio_excitation_decay", -1.0}}, "pt-v21",
         "jump_idio_excitation_decay is -1. " EXCITATION_DECAY_RULE},
        {{{"jump_idio_excitation_decay", -5e-324}}, "pt-v1",
         "jump_idio_excitation_decay is -5e-324. " EXCITATION_DECAY_RULE},
        {{{"jump_idio_excitation", -5.0}}, "pt-v21",
         "jump_idio_excitation is -5. " EXCITATION_RULE},
        {{{"jump_idio_excitation", -0.001}, {"jump_idio_excitation_decay", -2.0}}, "pt-v1",
         "jump_idio_excitation is -0.001. " EXCITATION_RULE},
        {{{"forced_flow_replenish", -0.01}}, "pt-v21",
         "forced_flow_replenish is -0.01. A calm close multiplies the spent reservoir by 1 minus "
         "it, so it is in [0, 2]; outside it the spent amount compounds at every calm close."},
        {{{"forced_flow_replenish", 2.5}}, "pt-v1",
         "forced_flow_replenish is 2.5. A calm close multiplies the spent reservoir by 1 minus "
         "it, so it is in [0, 2]; outside it the spent amount compounds at every calm close."},
        {{{"phase_target_range_draw", -66.0}}, "pt-v21",
         "phase_target_range_draw is -66. It is a multiple of a phase's growth range, in [-65, "
         "65]."},
        // A deeper trough widens its range: the bound follows it.
        {{{"trough_growth_floor", -3.0}, {"phase_target_range_draw", 44.0}}, "pt-v21",
         "phase_target_range_draw is 44. It is a multiple of a phase's growth range, in [-43, "
         "43]."},
        // The first failing row wins.
        {{{"volume_persistence", 2.0}, {"vix_ceiling", -1.0}}, "pt-v21",
         "vix_ceiling is -1. It is the highest VIX level in points, in [0, inf)."},
    };
    for (const Case& c : cases) {
        const ModelParams params = with(c.changes, c.preset);
        SCOPED_TRACE(c.expected);
        // If the invariants began to refuse one of these records, the row would no longer show
        // that soundness is the check that catches it.
        EXPECT_EQ(qv::params_invariants(params), std::nullopt);
        // The whole text is compared, printed value and range included. A missing refusal fails
        // too, because an empty optional does not equal one that holds a string.
        EXPECT_EQ(qv::params_soundness(params), std::optional<std::string>(c.expected));
    }
}

#undef EXCITATION_RULE
#undef EXCITATION_DECAY_RULE

// The market factor's sigma has no row: a 0 is a flat market, and any finite value passes.
TEST(ParamsSoundness, NeverReadsTheMarketFactorSigma) {
    for (const double sigma : {0.0, -5.0, 1e300, -1e300, 5e-324}) {
        EXPECT_EQ(qv::params_soundness(with({{"market_factor_sigma", sigma}})), std::nullopt);
        // Two refusals are compared instead of a literal text. With vix_ceiling at -1 the answer
        // must be the same whether or not sigma was changed, so sigma can neither hide another
        // dial's failure nor alter its message.
        EXPECT_EQ(qv::params_soundness(with({{"market_factor_sigma", sigma},
                                             {"vix_ceiling", -1.0}})),
                  qv::params_soundness(with({{"vix_ceiling", -1.0}})));
    }
}

}  // namespace
