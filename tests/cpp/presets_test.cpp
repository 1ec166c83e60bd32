/*
 * Pins the table of shipped parameter presets, so that an edit to a preset's numbers shows up as a
 * failing test. Presets are rows and fields are columns: preset_index turns a name into a row,
 * value_of adds the lookup of a field, and changed_fields compares two rows bit by bit. On these
 * the tests build their checks of which fields move from one preset to the next, which hold over a
 * run of presets, and how each row fares against the identity claims. Row order matters, because
 * neighbours and ranges are taken by position in PRESET_NAMES.
 */
#include "presets.h"

#include "params.h"
#include "params_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::PARAM_FIELDS;
using qv::PRESET_NAMES;

// Comparing bit patterns is stricter than ==: 0.0 and -0.0 count as different, while a NaN matches
// a NaN with the same bits. A preset that held -0.0 where a test expects 0.0 would therefore fail.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The position found in PRESET_NAMES is also used as the index into shipped_presets(), so the two
// must keep the same order. ASSERT_NE cannot be used in a function that returns a value, so an
// unknown name is recorded as a failure and the function still returns, with PRESET_NAMES.size().
std::size_t preset_index(std::string_view name) {
    const auto it = std::find(PRESET_NAMES.begin(), PRESET_NAMES.end(), name);
    EXPECT_NE(it, PRESET_NAMES.end()) << name;
    return static_cast<std::size_t>(it - PRESET_NAMES.begin());
}

double value_of(std::string_view preset, std::string_view field) {
    const auto& values = qv::shipped_presets()[preset_index(preset)];
    // Index i serves both tables: the values of a preset lie in the order of PARAM_FIELDS.
    // Reordering one without the other would make every lookup by name read the wrong dial.
    for (std::size_t i = 0; i < PARAM_FIELDS.size(); ++i) {
        if (PARAM_FIELDS[i].name == field) return values[i];
    }
    // The 0.0 below only satisfies the return type. Without the failure recorded here, a misspelt
    // field would pass as a genuine zero in the tests that expect a dial to be off.
    ADD_FAILURE() << "no field " << field;
    return 0.0;
}

// Fields whose bit patterns differ between two adjacent presets.
std::set<std::string> changed_fields(std::size_t older, std::size_t newer) {
    const auto& presets = qv::shipped_presets();
    // A set makes the result independent of the order of PARAM_FIELDS, so the test cases may list
    // their names in any order.
    std::set<std::string> names;
    for (std::size_t i = 0; i < PARAM_FIELDS.size(); ++i) {
        if (bits(presets[older][i]) != bits(presets[newer][i])) {
            names.insert(std::string(PARAM_FIELDS[i].name));
        }
    }
    return names;
}

// Each row gives the complete difference from the preset just before it. Both a change that is not
// listed and a listed field that did not change fail the comparison, so a retuned dial must be
// entered here too.
TEST(Presets, AdjacentPresetsDifferInTheirNamedFields) {
    struct Case {
        std::string_view preset;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"pt-v2",
         {
             "idio_sigma_scale", "garch_alpha", "garch_beta", "garch_gamma", "market_vol_alpha",
             "market_vol_beta", "market_vol_vix_coupling", "momentum_theta"
         }},
        {"pt-v3",
         {
             "garch_alpha", "garch_beta", "garch_gamma", "market_vol_alpha", "market_vol_beta",
             "market_vol_vix_coupling", "momentum_theta"
         }},
        {"pt-v4",
         {
             "market_factor_sigma", "volume_variance_gain", "jump_intensity_market",
             "jump_mean_market", "jump_sigma_market", "jump_intensity_idio", "jump_sigma_idio",
             "volume_persistence", "volume_innovation_sigma"
         }},
        {"pt-v5",
         {
             "jump_momentum_share"
         }},
        {"pt-v6",
         {
             "momentum_theta"
         }},
        {"pt-v7",
         {
             "sector_vix_coupling", "sector_factor_sigma", "idio_sigma_scale", "crisis_blend_cap",
             "crisis_blend_source", "market_vol_ceiling_multiple"
         }},
        {"pt-v8",
         {
             "market_factor_sigma", "sector_factor_sigma", "idio_sigma_scale", "market_vol_alpha",
             "market_vol_beta", "jump_intensity_market", "jump_sigma_market"
         }},
        {"pt-v9",
         {
             "vix_return_source", "vix_cycle_amplitude", "vix_return_gain", "vix_return_gain_up",
             "vix_return_clamp", "vix_target_shock_cap", "momentum_theta"
         }},
        {"pt-v10",
         {
             "garch_vix_coupling", "market_vol_ceiling_multiple", "volume_persistence",
             "volume_innovation_sigma", "vix_cycle_amplitude"
         }},
        {"pt-v11",
         {
             "sector_vix_coupling", "idio_sigma_scale", "endogenous_news_intensity",
             "endogenous_news_sigma", "news_peer_weight", "news_peer_weight_down",
             "news_peer_vix_coupling", "crisis_blend_gain", "jump_intensity_idio"
         }},
        {"pt-v12",
         {
             "volume_move_cap"
         }},
        {"pt-v13",
         {
             "sector_factor_sigma", "sector_loading", "idio_sigma_scale", "endogenous_news_sigma",
             "crisis_blend_gain", "garch_vix_coupling", "market_vol_alpha", "market_vol_beta",
             "market_vol_vix_anchor", "jump_intensity_market", "jump_intensity_idio",
             "jump_sigma_idio", "jump_vix_coupling", "crisis_vix_threshold"
         }},
        {"pt-v14",
         {
             "sector_factor_sigma", "sector_loading", "idio_sigma_scale", "endogenous_news_sigma",
             "garch_vix_coupling", "market_vol_alpha", "market_vol_beta", "jump_sigma_idio"
         }},
        {"pt-v15",
         {
             "sector_loading_beta_slope", "market_vol_slow_persistence", "market_vol_slow_gain",
             "market_vol_slow_weight", "market_vol_slow_vix_damp", "daily_credit_floor_gain"
         }},
        {"pt-v16",
         {
             "market_factor_sigma", "sector_factor_sigma", "sector_loading_beta_slope",
             "qe_pe_gain", "idio_sigma_scale", "endogenous_news_sigma", "market_beta_down_asym",
             "volume_move_response", "jump_sigma_market", "jump_sigma_idio", "vix_mean_reversion",
             "vix_decay_ratio", "vix_realised_vol_weight", "vix_cycle_amplitude"
         }},
        {"pt-v18",
         {
             "market_beta_down_asym_lag", "market_beta_down_asym_recentre", "oil_supply_response",
             "oil_opec_symmetry", "oil_seasonality_target", "cycle_hazard_per_month",
             "neutral_discount_rate", "macro_burn_in_days", "buyback_payout_share",
             "jump_mean_compensated", "cascade_symmetry", "earnings_nominal_growth",
             "vix_mean_reversion"
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset));
        const std::size_t index = preset_index(c.preset);
        // The predecessor is the row before in PRESET_NAMES, whatever its number. The first preset
        // cannot have a case, since index 0 minus 1 wraps round to the largest std::size_t; pt-v2
        // compares rows 0 and 1.
        EXPECT_EQ(changed_fields(index - 1, index),
                  std::set<std::string>(c.fields.begin(), c.fields.end()));
    }
}

TEST(Presets, LatestPresetsChangeTheirCountOfFields) {
    struct Case {
        std::string_view preset;
        std::size_t count;
    };
    // For these presets just the size of the difference is pinned. Moving one more dial in pt-v20
    // alters its own count, and may alter that of pt-v21 as well, because pt-v21 is measured
    // against it.
    const Case cases[] = {{"pt-v19", 49}, {"pt-v20", 38}, {"pt-v21", 104}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset));
        const std::size_t index = preset_index(c.preset);
        EXPECT_EQ(changed_fields(index - 1, index).size(), c.count);
    }
}

TEST(Presets, NinetyThreeFieldsHoldInEveryPreset) {
    const auto& presets = qv::shipped_presets();
    std::size_t constant = 0;
    for (std::size_t i = 0; i < PARAM_FIELDS.size(); ++i) {
        bool same = true;
        // Comparing with the first preset is enough, as bit equality is transitive. A field that
        // changes once and later returns to its first value still counts as changed.
        for (const auto& values : presets) same = same && bits(values[i]) == bits(presets[0][i]);
        constant += same ? 1 : 0;
    }
    EXPECT_EQ(constant, 93u);
}

TEST(Presets, AllPresetsAreDistinct) {
    const auto& presets = qv::shipped_presets();
    for (std::size_t a = 0; a < presets.size(); ++a) {
        // Starting b at a + 1 visits each pair once and never compares a preset with itself.
        // Unlike the neighbour tests, this also catches a preset that returns to the exact values
        // of a much earlier one.
        for (std::size_t b = a + 1; b < presets.size(); ++b) {
            EXPECT_FALSE(changed_fields(a, b).empty()) << PRESET_NAMES[a] << " " << PRESET_NAMES[b];
        }
    }
}

TEST(Presets, MarketFactorSigmaFallsStepByStep) {
    for (const auto* name : {"pt-v1", "pt-v2", "pt-v3"}) {
        EXPECT_EQ(value_of(name, "market_factor_sigma"), 0.016) << name;
    }
    double previous = 0.016;
    // The walk starts at index 3, after the three presets checked above, and stops before the last
    // one. EXPECT_LE lets a preset keep its predecessor's value, so only a rise fails. The last
    // preset is left out because it does rise, from 0.006454071 to 0.007099478.
    for (std::size_t i = 3; i + 1 < PRESET_NAMES.size(); ++i) {
        const double sigma = value_of(PRESET_NAMES[i], "market_factor_sigma");
        EXPECT_LE(sigma, previous) << PRESET_NAMES[i];
        previous = sigma;
    }
    EXPECT_EQ(value_of("pt-v20", "market_factor_sigma"), 0.006454071);
    EXPECT_EQ(value_of("pt-v21", "market_factor_sigma"), 0.007099478);
}

TEST(Presets, DialsFixedAcrossEras) {
    struct Case {
        std::string_view field;
        std::string_view from;  // first preset of the era, inclusive
        std::string_view to;    // last preset of the era, inclusive
        double value;
    };
    // Several of these values are tied together. With a half-life of 60 days the daily factor is
    // 2^(-1/60) = 0.98851402..., and its 390th root is the tick factor 0.99997037.... The breaker
    // levels are 1 + 0.25 and 1 - 0.25. Changing one of them alone breaks the relation as well as
    // the row.
    const Case cases[] = {
        {"order_flow_coefficient", "pt-v1", "pt-v20", 50.0},
        {"order_flow_coefficient", "pt-v21", "pt-v21", 800.0},
        {"vix_target_shock_cap", "pt-v1", "pt-v8", 12.0},
        {"vix_target_shock_cap", "pt-v9", "pt-v18", 45.0},
        {"price_hard_cap", "pt-v1", "pt-v20", 50000.0},
        {"price_hard_cap", "pt-v21", "pt-v21", 1000000000.0},
        {"mispricing_half_life_days", "pt-v1", "pt-v21", 60.0},
        {"mispricing_phi", "pt-v1", "pt-v21", 0.9885140203528962},
        {"s_phi_tick", "pt-v1", "pt-v21", 0.9999703787643346},
        {"price_breaker_fraction", "pt-v1", "pt-v21", 0.25},
        {"breaker_up", "pt-v1", "pt-v21", 1.25},
        {"breaker_down", "pt-v1", "pt-v21", 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field));
        // Both ends are included, so an era of one preset, such as pt-v21 to pt-v21, is checked
        // once.
        for (std::size_t i = preset_index(c.from); i <= preset_index(c.to); ++i) {
            EXPECT_EQ(bits(value_of(PRESET_NAMES[i], c.field)), bits(c.value)) << PRESET_NAMES[i];
        }
    }
}

TEST(Presets, MechanismsSwitchedOnOnlyInTheDefault) {
    const char* const fields[] = {
        "market_beta_normalise",   "order_flow_impact_law",     "order_flow_depth_law",
        "cycle_nowcast_accuracy",  "corporate_spread_cycle",    "fair_value_vix_release_half_life",
        "pinned_vix_feedback",     "pinned_vix_variance_share", "pinned_vix_calm_knee",
        "pinned_vix_calm_share",   "pinned_vix_priced_cap",     "rate_close_remark",
        "rate_intraday_live",
    };
    for (const char* field : fields) {
        SCOPED_TRACE(field);
        // Stops before the last preset, which is the one expected to have the mechanism on. A
        // preset appended after pt-v21 would bring pt-v21 into this loop, where its nonzero values
        // fail.
        for (std::size_t i = 0; i + 1 < PRESET_NAMES.size(); ++i) {
            EXPECT_EQ(bits(value_of(PRESET_NAMES[i], field)), bits(0.0)) << PRESET_NAMES[i];
        }
        EXPECT_NE(value_of("pt-v21", field), 0.0);
    }
}

// The claims hold from pt-v19 on; before it only the level-exponent claim does.
TEST(Presets, IdentityClaimsHoldFromTheIdentityRelease) {
    const std::size_t release = preset_index("pt-v19");
    for (std::size_t i = 0; i < PRESET_NAMES.size(); ++i) {
        SCOPED_TRACE(std::string(PRESET_NAMES[i]));
        const auto params = qv::ModelParams::from_values(qv::shipped_presets()[i]);
        std::vector<std::string> broken;
        // claimed_inconsistencies is called without a namespace and is found through the type of
        // params, which belongs to qv.
        for (const auto& inconsistency : claimed_inconsistencies(params, qv::IDENTITY_CLAIMS)) {
            broken.push_back(inconsistency.dial);
        }
        // Vectors compare element by element, so the order in which the inconsistencies are
        // reported counts too: vix_target_shock_cap first, then garch_beta. From pt-v19 on the
        // list must be empty.
        const std::vector<std::string> expected =
            i < release ? std::vector<std::string>{"vix_target_shock_cap", "garch_beta"}
                        : std::vector<std::string>{};
        EXPECT_EQ(broken, expected);
    }
}

// The invariants' messages quote the values the first presets shipped with; pt-v1 carries them.
TEST(Presets, FirstPresetShipsTheValuesMessagesQuote) {
    struct Case {
        std::string_view field;
        double value;
    };
    const Case cases[] = {
        {"macro_compound_days_per_year", 365.0},
        {"macro_calendar_days_per_year", 365.0},
        {"cascade_gain", 1.0},
        {"opening_market_sigma", 0.0},
        {"opening_mispricing_sigma", 0.0},
        {"price_hard_cap", 50000.0},
        {"quote_model_weight", 0.0},
        {"fair_value_news_share", 0.0},
        {"fair_value_market_share", 0.0},
        {"impact_memory_refill", 0.0},
        {"cycle_us_calibration", 0.0},
        {"fed_liftoff_rule", 0.0},
        {"market_pe_buybacks", 0.0},
        {"news_quote_revision", 0.0},
        {"closing_auction", 0.0},
        {"flight_to_quality_day", 0.0},
        {"corporate_yield_daily", 0.0},
        {"macro_pins_hold", 0.0},
        {"macro_publication_repricing", 0.0},
        {"book_shared", 0.0},
        {"book_resting", 0.0},
        {"book_arrival_shuffle", 0.0},
        {"book_cross_at_limit", 0.0},
    };
    // A change to one of these values in pt-v1 also calls for a look at the message that quotes
    // it.
    for (const Case& c : cases) {
        EXPECT_EQ(bits(value_of("pt-v1", c.field)), bits(c.value)) << c.field;
    }
}

}  // namespace
