#include "presets.h"

#include "exact_table.h"
#include "invariant.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {
namespace {

// "pt-v21", the default, in field order.
constexpr ParamValues PT_V21 = exact_table<ParamValues>({
    0.007099478,  // 0 market_factor_sigma
    1.0,  // 1 market_beta_normalise
    1.0,  // 2 sector_vix_coupling
    0.008583053614,  // 3 sector_factor_sigma
    0.6,  // 4 sector_loading
    0.7,  // 5 sector_loading_beta_slope
    0.0,  // 6 crisis_blend_variance_damp
    0.0,  // 7 qe_pe_gain
    0.0,  // 8 qe_pe_stock_gain
    0.52,  // 9 idio_sigma_scale
    0.0,  // 10 idio_sigma_beta_exponent
    800.0,  // 11 order_flow_coefficient
    1.0,  // 12 order_flow_impact_law
    1.0,  // 13 order_flow_depth_law
    0.35,  // 14 informed_flow_fraction
    0.55,  // 15 inflation_reversion
    6.0,  // 16 inflation_ceiling
    -1.0,  // 17 inflation_floor
    0.05,  // 18 endogenous_news_intensity
    0.01751004376,  // 19 endogenous_news_sigma
    0.5,  // 20 news_sector_weight
    0.3,  // 21 news_market_weight
    0.05,  // 22 news_peer_weight
    0.05,  // 23 news_peer_weight_down
    8.0,  // 24 news_peer_vix_coupling
    0.6,  // 25 news_absorption_half_life
    0.12,  // 26 news_absorption_drift_share
    42.0,  // 27 news_absorption_drift_half_life
    1.0,  // 28 news_quote_revision
    1.0,  // 29 quote_model_weight
    1.0,  // 30 closing_auction
    0.2,  // 31 earnings_cycle_depth
    0.09,  // 32 earnings_cycle_upside
    150.0,  // 33 earnings_cycle_half_life
    0.0,  // 34 earnings_cycle_sigma
    126.0,  // 35 earnings_anticipation_half_life
    3.0,  // 36 rate_pe_sensitivity
    252.0,  // 37 cycle_publication_lag
    1.0,  // 38 cycle_publication_lag_draw
    21.0,  // 39 gdp_publication_lag
    84.0,  // 40 unemployment_adjustment_half_life
    0.0,  // 41 unemployment_natural_pull
    0.75,  // 42 unemployment_okun_coefficient
    0.0,  // 43 unemployment_natural_rate
    0.002,  // 44 oil_inventory_reversion
    1.0,  // 45 oil_inflation_passthrough
    1.0,  // 46 fear_greed_published_inputs
    1.0,  // 47 macro_publication_repricing
    0.038,  // 48 treasury_10y_noise
    0.008,  // 49 treasury_2y_noise
    0.013,  // 50 flight_to_quality_gain
    1.0,  // 51 flight_to_quality_day
    1.0,  // 52 corporate_yield_daily
    0.4,  // 53 cycle_nowcast_accuracy
    0.75,  // 54 corporate_spread_cycle
    0.9,  // 55 earnings_anticipation_drift_share
    252.0,  // 56 earnings_anticipation_drift_half_life
    2.0,  // 57 fed_growth_cut
    1.0,  // 58 macro_pins_hold
    1.0,  // 59 fair_value_news_share
    1.0,  // 60 fair_value_market_share
    1.0,  // 61 fair_value_market_linear
    1.5,  // 62 fair_value_market_vol_cap
    0.5,  // 63 fair_value_market_excess_share
    0.35,  // 64 fair_value_vix_discount
    40.0,  // 65 fair_value_vix_knee
    5.0,  // 66 fair_value_vix_half_life
    504.0,  // 67 fair_value_vix_release_half_life
    4.0,  // 68 fair_value_relative_knee
    63.0,  // 69 fair_value_relative_half_life
    0.8,  // 70 pinned_vix_feedback
    0.7,  // 71 pinned_vix_variance_share
    17.6,  // 72 pinned_vix_calm_knee
    0.2,  // 73 pinned_vix_calm_share
    1.0,  // 74 pinned_vix_priced_cap
    0.15,  // 75 buyback_yield_cap
    1.0,  // 76 buyback_accrual
    1.0,  // 77 rate_close_remark
    1.0,  // 78 rate_intraday_live
    0.1,  // 79 fed_stress_cut
    30.0,  // 80 fed_stress_vix
    2.0,  // 81 fed_stress_inflation_gap
    1.2,  // 82 dividend_payout_share
    0.3,  // 83 dividend_growth_cutoff
    0.4,  // 84 dividend_adjustment_speed
    2.0,  // 85 dividend_yield_ceiling
    1.0,  // 86 dividend_buyback_substitution
    0.55,  // 87 overnight_market_share
    0.1,  // 88 overnight_idio_share
    4.0,  // 89 overnight_idio_df
    3.5,  // 90 earnings_surprise_sigma
    0.0,  // 91 earnings_surprise_df
    1.9,  // 92 earnings_session_sigma
    1.1,  // 93 earnings_followthrough_sigma
    1.2,  // 94 earnings_volume_multiple
    0.0,  // 95 earnings_cycle_report_share
    2.4705882352941178,  // 96 market_vol_cycle_ratio
    0.82,  // 97 market_vol_cycle_expansion
    10.0,  // 98 market_vol_cycle_half_life
    0.75,  // 99 market_vol_cycle_relative
    0.0,  // 100 market_vol_cycle_relative_calm
    1.0,  // 101 market_vol_cycle_cap_relative
    1.0,  // 102 market_vol_cycle_pin_neutral
    1.0,  // 103 market_vol_cycle_pin_phase
    0.0,  // 104 market_vol_cycle_trough_release
    0.0,  // 105 market_vol_cycle_release_half_life
    0.45,  // 106 market_vol_cycle_recovery_release
    0.1,  // 107 market_vol_cycle_recovery_scale
    3.0,  // 108 vix_stress_premium
    0.6,  // 109 vix_stress_premium_knee
    0.35,  // 110 vix_stress_premium_cap
    3.0,  // 111 fed_put_gain
    0.0,  // 112 fed_put_threshold
    126.0,  // 113 fed_put_half_life
    50.0,  // 114 fed_put_emergency_vix
    1.0,  // 115 treasury_put_pricing
    0.014,  // 116 treasury_haven_gain
    42.0,  // 117 fed_stress_hold
    1.0,  // 118 treasury_path_pricing
    63.0,  // 119 treasury_path_half_life
    0.5,  // 120 treasury_policy_damping
    1.8,  // 121 policy_anticipation
    0.0,  // 122 policy_anticipation_cut_share
    1.0,  // 123 corporate_spread_vix_cut
    1.8,  // 124 corporate_spread_equity_gain
    126.0,  // 125 corporate_spread_equity_half_life
    5.0,  // 126 cycle_equity_hazard
    0.1,  // 127 cycle_equity_hazard_knee
    0.011,  // 128 cycle_equity_hazard_opening
    504.0,  // 129 market_prehistory_sessions
    1.0,  // 130 market_prehistory_valuation
    1.0,  // 131 fed_put_carry
    0.12,  // 132 fed_drawdown_hold
    0.016,  // 133 opening_mispricing_sigma
    0.001,  // 134 opening_market_sigma
    2.0,  // 135 crash_amplifier_threshold
    0.2,  // 136 crash_amplifier_slope
    1.0,  // 137 crash_amplifier_conditional_sigma
    0.0,  // 138 market_vol_vix_excursion
    1.4,  // 139 crisis_blend_ramp
    0.98,  // 140 crisis_blend_cap
    0.0,  // 141 crisis_blend_gain
    1.0,  // 142 crisis_blend_source
    2e-06,  // 143 garch_omega
    0.059507211981547736,  // 144 garch_alpha
    0.7905,  // 145 garch_beta
    0.18318536187800277,  // 146 garch_gamma
    5.0,  // 147 garch_ceiling_multiple
    0.14219611,  // 148 garch_vix_coupling
    2.0,  // 149 garch_vix_exponent
    0.25,  // 150 garch_floor_multiple
    0.0,  // 151 garch_omega_sector_scaled
    0.0,  // 152 garch_innovation_commensurate
    0.0001,  // 153 idio_sigma_floor
    0.0066,  // 154 market_vol_alpha
    0.9446,  // 155 market_vol_beta
    0.06,  // 156 market_vol_gamma
    0.05,  // 157 market_vol_slow_gamma
    2.5,  // 158 market_vol_leverage
    15.0,  // 159 market_vol_leverage_half_life
    0.0,  // 160 market_vol_leverage_down
    1.0,  // 161 market_vol_leverage_standardise
    0.0,  // 162 market_day_tail_df
    0.0,  // 163 market_day_tail_state_share
    0.0,  // 164 market_vol_alpha_excursion
    0.0,  // 165 market_vol_level_persistence
    0.0,  // 166 market_vol_level_sigma
    0.9979,  // 167 vix_level_persistence
    0.009,  // 168 vix_level_sigma
    1.79,  // 169 vix_level_loop_gain
    0.0,  // 170 vix_anchor_reversion
    0.375,  // 171 vix_anchor_weight
    0.05555555555555555,  // 172 vix_anchor_memory
    252.0,  // 173 macro_compound_days_per_year
    252.0,  // 174 macro_calendar_days_per_year
    1.0,  // 175 cycle_us_calibration
    1.0,  // 176 fed_liftoff_rule
    1.0,  // 177 market_pe_buybacks
    0.1515,  // 178 vix_anchor_centre
    1.0,  // 179 vix_anchor_weight_level
    2.2159,  // 180 vix_anchor_weight_level_cap
    0.3888,  // 181 vix_anchor_weight_level_knee
    0.0,  // 182 vix_anchor_weight_level_below
    0.0,  // 183 vix_anchor_weight_level_knee_fixed
    0.0,  // 184 market_burn_in_sessions
    32.0,  // 185 market_vol_ceiling_multiple
    0.05,  // 186 market_vol_floor_multiple
    0.75,  // 187 market_vol_vix_coupling
    15.98426471,  // 188 market_vol_vix_anchor
    3.0,  // 189 market_vol_vix_smooth
    4.0,  // 190 market_vol_vix_exponent
    2.5,  // 191 market_vol_vix_exponent_below
    0.025,  // 192 market_beta_down_asym
    0.46,  // 193 market_beta_down_asym_lag
    1.0,  // 194 market_beta_down_asym_lag_live
    1.0,  // 195 market_beta_down_asym_recentre
    0.0,  // 196 market_beta_down_asym_lag_recentre
    0.0,  // 197 market_idio_down_suppress
    1.0,  // 198 oil_supply_response
    1.0,  // 199 oil_opec_symmetry
    1.0,  // 200 oil_seasonality_target
    1.0,  // 201 cycle_hazard_per_month
    0.0,  // 202 trough_growth_floor
    0.0,  // 203 phase_target_range_draw
    0.0482,  // 204 neutral_discount_rate
    755.0,  // 205 macro_burn_in_days
    1.0,  // 206 cycle_stationary_opening
    0.9,  // 207 buyback_payout_share
    1.0,  // 208 jump_mean_compensated
    1.0,  // 209 cascade_symmetry
    0.1,  // 210 cascade_gain
    0.9913,  // 211 market_vol_slow_persistence
    0.05,  // 212 market_vol_slow_gain
    0.0,  // 213 fair_value_book_floor
    1.0,  // 214 earnings_nominal_growth
    0.35,  // 215 market_vol_slow_weight
    0.028403829887593345,  // 216 volume_variance_gain
    0.0,  // 217 volume_idio_persistence
    0.65,  // 218 volume_idio_variance_gain
    0.0,  // 219 volume_idio_sigma
    0.0,  // 220 garch_cascade_components
    3.0,  // 221 garch_cascade_ratio
    1.0,  // 222 garch_cascade_weight
    0.6,  // 223 volume_move_floor
    0.6,  // 224 volume_move_response
    12.0,  // 225 volume_move_cap
    0.2,  // 226 volume_move_noise
    1.0,  // 227 volume_move_jump_share
    0.0,  // 228 universe_stress_decay
    0.0,  // 229 universe_stress_weight
    0.0,  // 230 regime_stress_points
    0.374,  // 231 market_vol_slow_vix_damp
    0.005,  // 232 jump_intensity_market
    -0.03,  // 233 jump_mean_market
    0.01,  // 234 jump_sigma_market
    0.009,  // 235 jump_intensity_idio
    0.0318,  // 236 jump_sigma_idio
    0.0,  // 237 jump_market_variance_share
    0.2626,  // 238 jump_vix_coupling
    0.0,  // 239 overnight_variance_ratio
    0.0,  // 240 garch_beta_dispersion
    0.0,  // 241 jump_momentum_share
    0.7,  // 242 volume_persistence
    0.21,  // 243 volume_innovation_sigma
    0.0,  // 244 size_effect_smoothness
    0.15,  // 245 size_effect_exponent
    0.0,  // 246 spread_size_smoothness
    0.455,  // 247 spread_size_exponent
    0.75,  // 248 book_depth_coefficient
    0.5,  // 249 book_depth_exponent
    1.0,  // 250 book_depth_reach
    1.0,  // 251 book_depth_nesting
    1.0,  // 252 book_shared
    27.0,  // 253 book_refill_half_life
    1.0,  // 254 book_resting
    1.0,  // 255 book_arrival_shuffle
    1.0,  // 256 book_cross_at_limit
    0.15,  // 257 fill_impact_coefficient
    0.65,  // 258 impact_memory_coefficient
    12.0,  // 259 impact_memory_half_life
    780.0,  // 260 impact_memory_slow_half_life
    0.1,  // 261 impact_memory_slow_weight
    0.001,  // 262 impact_memory_crossover
    1.0,  // 263 impact_memory_refill
    0.27,  // 264 vix_mean_reversion
    1.0,  // 265 vix_decay_ratio
    0.0,  // 266 vix_jump_intensity
    0.0,  // 267 vix_jump_scale
    0.4483,  // 268 vix_return_level_exponent
    0.5433,  // 269 vix_return_exponent_up
    -1.0,  // 270 vix_return_level_exponent_up
    0.0,  // 271 vix_innovation_sigma
    0.0175,  // 272 vix_innovation_return_sigma
    1.7,  // 273 vix_jump_level_scale
    6.199,  // 274 vix_jump_return_intensity
    0.067,  // 275 sector_vol_alpha
    0.837,  // 276 sector_vol_beta
    0.25,  // 277 idio_vol_alpha
    0.5,  // 278 idio_vol_beta
    1.0,  // 279 idio_vol_jump_bump
    0.0,  // 280 jump_idio_excitation
    0.0,  // 281 jump_idio_excitation_decay
    0.0,  // 282 jump_idio_vix_decoupled
    0.0,  // 283 forced_flow_gain
    40.0,  // 284 forced_flow_threshold
    0.0,  // 285 forced_flow_beta_exponent
    0.0,  // 286 forced_flow_reservoir
    0.0,  // 287 forced_flow_replenish
    0.3,  // 288 vix_realised_vol_weight
    1.0,  // 289 vix_level_identity
    0.252,  // 290 vix_variance_premium
    1.0,  // 291 vix_return_source
    0.85,  // 292 vix_cycle_amplitude
    8.83,  // 293 vix_return_gain
    0.049,  // 294 vix_return_gain_up
    1.4483,  // 295 vix_return_exponent
    15.0,  // 296 vix_return_clamp
    158.8524,  // 297 vix_target_shock_cap
    181.3295,  // 298 vix_ceiling
    0.0,  // 299 vix_target_offset
    30.88325108,  // 300 crisis_vix_threshold
    1.93,  // 301 crisis_epicentre_extra
    21.0,  // 302 crisis_epicentre_end_sessions
    25.5,  // 303 usd_crisis_vix_threshold
    1.0,  // 304 daily_credit_floor_gain
    60.0,  // 305 mispricing_half_life_days
    0.9885140203528962,  // 306 mispricing_phi
    0.9999703787643346,  // 307 s_phi_tick
    0.018551562499999993,  // 308 momentum_theta
    0.9,  // 309 mispricing_cap
    0.006,  // 310 crowd_valuation_gain
    0.02,  // 311 crowd_momentum_gain
    0.02,  // 312 crowd_lean_cap
    0.25,  // 313 price_breaker_fraction
    1000000000.0,  // 314 price_hard_cap
    1.25,  // 315 breaker_up
    0.75,  // 316 breaker_down
});

struct Change {
    std::string_view field;
    double value;
};

// One older preset as the fields in which it differs from the next newer one, with its own
// values: the changed values, then the fields the newer preset switched on, 0.0 here.
struct Step {
    std::string_view preset;
    std::vector<Change> changes;
    std::vector<std::string_view> off;
};

// Newest first: reading down walks the lineage back from "pt-v21" to "pt-v1".
const std::vector<Step>& lineage() {
    static const std::vector<Step> steps = {
        // pt-v21 changed 104 fields: the shared order book with resting orders and impact memory,
        // order flow priced in the book's own terms, the VIX anchor and level, and the macro,
        // earnings, dividend and rate mechanisms switched on.
        {"pt-v20",
         {
             {"market_factor_sigma", 0.006454071},
             {"order_flow_coefficient", 50.0},
             {"informed_flow_fraction", 0.25},
             {"fed_stress_inflation_gap", 1.0},
             {"cascade_gain", 1.0},
             {"price_hard_cap", 50000.0},
         },
         // Off (0.0) in pt-v20:
         {
             "market_beta_normalise", "order_flow_impact_law", "order_flow_depth_law",
             "cycle_publication_lag_draw", "unemployment_okun_coefficient",
             "oil_inventory_reversion", "oil_inflation_passthrough", "cycle_nowcast_accuracy",
             "corporate_spread_cycle", "earnings_anticipation_drift_share",
             "earnings_anticipation_drift_half_life", "fed_growth_cut", "macro_pins_hold",
             "fair_value_market_excess_share", "fair_value_vix_release_half_life",
             "fair_value_relative_knee", "fair_value_relative_half_life", "pinned_vix_feedback",
             "pinned_vix_variance_share", "pinned_vix_calm_knee", "pinned_vix_calm_share",
             "pinned_vix_priced_cap", "buyback_accrual", "rate_close_remark", "rate_intraday_live",
             "fed_stress_cut", "dividend_payout_share", "dividend_buyback_substitution",
             "overnight_market_share", "overnight_idio_share", "overnight_idio_df",
             "earnings_surprise_sigma", "earnings_session_sigma", "earnings_followthrough_sigma",
             "earnings_volume_multiple", "market_vol_cycle_ratio", "market_vol_cycle_expansion",
             "market_vol_cycle_half_life", "market_vol_cycle_relative",
             "market_vol_cycle_cap_relative", "market_vol_cycle_pin_neutral",
             "market_vol_cycle_pin_phase", "market_vol_cycle_recovery_release",
             "market_vol_cycle_recovery_scale", "vix_stress_premium", "vix_stress_premium_knee",
             "vix_stress_premium_cap", "fed_put_gain", "fed_put_half_life",
             "fed_put_emergency_vix", "treasury_put_pricing", "treasury_haven_gain",
             "fed_stress_hold", "treasury_path_pricing", "treasury_path_half_life",
             "treasury_policy_damping", "policy_anticipation", "corporate_spread_vix_cut",
             "corporate_spread_equity_gain", "corporate_spread_equity_half_life",
             "cycle_equity_hazard", "cycle_equity_hazard_knee", "cycle_equity_hazard_opening",
             "market_prehistory_sessions", "market_prehistory_valuation", "fed_put_carry",
             "fed_drawdown_hold", "market_vol_slow_gamma", "market_vol_leverage",
             "market_vol_leverage_half_life", "market_vol_leverage_standardise", "vix_level_sigma",
             "vix_level_loop_gain", "vix_anchor_weight", "vix_anchor_memory", "vix_anchor_centre",
             "vix_anchor_weight_level", "vix_anchor_weight_level_cap",
             "vix_anchor_weight_level_knee", "book_depth_coefficient", "book_depth_exponent",
             "book_depth_reach", "book_depth_nesting", "book_shared", "book_refill_half_life",
             "book_resting", "book_arrival_shuffle", "book_cross_at_limit",
             "fill_impact_coefficient", "impact_memory_coefficient", "impact_memory_half_life",
             "impact_memory_slow_half_life", "impact_memory_slow_weight",
             "impact_memory_crossover", "impact_memory_refill", "idio_vol_alpha", "idio_vol_beta",
             "idio_vol_jump_bump"
         }},
        // pt-v20 changed 38 fields: valuation and quotes: the fair value's news and market shares,
        // quote revision, the closing auction, news absorption and the opening mispricing.
        {"pt-v19",
         {
             {"market_factor_sigma", 0.0072},
             {"sector_factor_sigma", 0.009},
             {"sector_loading", 0.65},
             {"idio_sigma_scale", 0.55},
             {"endogenous_news_intensity", 0.04},
             {"endogenous_news_sigma", 0.019},
             {"news_peer_weight", 0.03},
             {"earnings_cycle_depth", 0.15},
             {"earnings_cycle_upside", 0.1},
             {"rate_pe_sensitivity", 2.0},
             {"fair_value_vix_discount", 0.25},
             {"fair_value_vix_knee", 30.0},
             {"buyback_yield_cap", 0.1},
             {"garch_vix_coupling", 0.13},
             {"market_vol_alpha", 0.007},
             {"market_vol_beta", 0.94},
             {"market_vol_vix_anchor", 17.0},
             {"volume_variance_gain", 0.03},
             {"jump_intensity_market", 0.0055},
             {"jump_sigma_market", 0.012},
             {"jump_intensity_idio", 0.01},
             {"jump_sigma_idio", 0.035},
             {"jump_vix_coupling", 0.2},
             {"vix_mean_reversion", 0.3},
             {"crisis_vix_threshold", 32.0},
         },
         // Off (0.0) in pt-v19:
         {
             "news_absorption_half_life", "news_absorption_drift_share",
             "news_absorption_drift_half_life", "news_quote_revision", "quote_model_weight",
             "closing_auction", "fair_value_news_share", "fair_value_market_share",
             "fair_value_market_linear", "fair_value_market_vol_cap", "fair_value_vix_half_life",
             "opening_mispricing_sigma", "opening_market_sigma"
         }},
        // pt-v19 changed 49 fields: the identity release: the VIX return law and the GARCH
        // persistence follow their claimed identities, and the macro economy steps on the session
        // clock.
        {"pt-v18",
         {
             {"market_factor_sigma", 0.0081},
             {"sector_factor_sigma", 0.0092},
             {"idio_sigma_scale", 0.56},
             {"inflation_reversion", 0.5},
             {"inflation_ceiling", 8.0},
             {"inflation_floor", -2.0},
             {"treasury_10y_noise", 0.05},
             {"treasury_2y_noise", 0.01},
             {"garch_omega", 2.5e-06},
             {"garch_alpha", 0.065},
             {"garch_beta", 0.915},
             {"garch_gamma", 0.055},
             {"garch_ceiling_multiple", 4.0},
             {"garch_vix_exponent", 1.0},
             {"garch_floor_multiple", 0.3},
             {"market_vol_alpha", 0.008},
             {"market_vol_beta", 0.93},
             {"market_vol_gamma", 0.08},
             {"vix_level_persistence", 0.995},
             {"macro_compound_days_per_year", 365.0},
             {"macro_calendar_days_per_year", 365.0},
             {"vix_return_level_exponent", 0.5},
             {"vix_return_exponent_up", 0.5},
             {"vix_innovation_return_sigma", 0.02},
             {"vix_jump_level_scale", 1.5},
             {"vix_jump_return_intensity", 5.0},
             {"sector_vol_alpha", 0.05},
             {"sector_vol_beta", 0.9},
             {"vix_variance_premium", 0.2},
             {"vix_return_gain", 6.0},
             {"vix_return_gain_up", 0.04},
             {"vix_return_exponent", 1.5},
             {"vix_return_clamp", 12.0},
             {"vix_target_shock_cap", 45.0},
             {"vix_ceiling", 120.0},
             {"crisis_epicentre_end_sessions", 10.0},
             {"usd_crisis_vix_threshold", 30.0},
         },
         // Off (0.0) in pt-v18:
         {
             "cycle_publication_lag", "gdp_publication_lag", "unemployment_adjustment_half_life",
             "fear_greed_published_inputs", "macro_publication_repricing", "flight_to_quality_day",
             "corporate_yield_daily", "cycle_us_calibration", "fed_liftoff_rule",
             "market_pe_buybacks", "vix_level_identity", "crisis_epicentre_extra"
         }},
        // pt-v18 changed 13 fields: the oil market, the cycle hazard, buybacks, compensated jumps
        // and the down-beta lag.
        {"pt-v16",
         {
             {"neutral_discount_rate", 0.05},
             {"macro_burn_in_days", 500.0},
             {"vix_mean_reversion", 0.25},
         },
         // Off (0.0) in pt-v16:
         {
             "market_beta_down_asym_lag", "market_beta_down_asym_recentre", "oil_supply_response",
             "oil_opec_symmetry", "oil_seasonality_target", "cycle_hazard_per_month",
             "buyback_payout_share", "jump_mean_compensated", "cascade_symmetry",
             "earnings_nominal_growth"
         }},
        // pt-v16 changed 14 fields: a calmer market factor, the VIX's realised-volatility weight,
        // and the QE P/E gain retired.
        {"pt-v15",
         {
             {"market_factor_sigma", 0.0095},
             {"sector_factor_sigma", 0.0095},
             {"sector_loading_beta_slope", 0.5},
             {"qe_pe_gain", 0.1},
             {"idio_sigma_scale", 0.58},
             {"endogenous_news_sigma", 0.02},
             {"market_beta_down_asym", 0.0},
             {"volume_move_response", 0.5},
             {"jump_sigma_market", 0.015},
             {"jump_sigma_idio", 0.04},
             {"vix_mean_reversion", 0.2},
             {"vix_decay_ratio", 0.5},
             {"vix_realised_vol_weight", 0.0},
             {"vix_cycle_amplitude", 0.7},
         },
         {}},
        // pt-v15 changed 6 fields: the slow market-volatility component and the credit floor.
        {"pt-v14",
         {
         },
         // Off (0.0) in pt-v14:
         {
             "sector_loading_beta_slope", "market_vol_slow_persistence", "market_vol_slow_gain",
             "market_vol_slow_weight", "market_vol_slow_vix_damp", "daily_credit_floor_gain"
         }},
        // pt-v14 changed 8 fields: sector and company volatility recalibrated.
        {"pt-v13",
         {
             {"sector_factor_sigma", 0.01},
             {"sector_loading", 0.7},
             {"idio_sigma_scale", 0.6},
             {"endogenous_news_sigma", 0.022},
             {"garch_vix_coupling", 0.12},
             {"market_vol_alpha", 0.0085},
             {"market_vol_beta", 0.925},
             {"jump_sigma_idio", 0.045},
         },
         {}},
        // pt-v13 changed 14 fields: jumps recalibrated, the market volatility's VIX anchor, and the
        // crisis blend gain retired.
        {"pt-v12",
         {
             {"sector_factor_sigma", 0.0105},
             {"sector_loading", 0.8},
             {"idio_sigma_scale", 0.62},
             {"endogenous_news_sigma", 0.025},
             {"crisis_blend_gain", 0.3},
             {"garch_vix_coupling", 0.1},
             {"market_vol_alpha", 0.009},
             {"market_vol_beta", 0.92},
             {"market_vol_vix_anchor", 20.0},
             {"jump_intensity_market", 0.006},
             {"jump_intensity_idio", 0.012},
             {"jump_sigma_idio", 0.05},
             {"jump_vix_coupling", 0.0},
             {"crisis_vix_threshold", 35.0},
         },
         {}},
        // pt-v12 changed 1 fields: a higher cap on volume moves.
        {"pt-v11",
         {
             {"volume_move_cap", 8.0},
         },
         {}},
        // pt-v11 changed 9 fields: endogenous news and peer news.
        {"pt-v10",
         {
             {"sector_vix_coupling", 0.5},
             {"idio_sigma_scale", 0.66},
             {"endogenous_news_intensity", 0.0},
             {"endogenous_news_sigma", 0.0},
             {"news_peer_weight", 0.0},
             {"news_peer_weight_down", 0.0},
             {"news_peer_vix_coupling", 0.0},
             {"crisis_blend_gain", 0.5},
             {"jump_intensity_idio", 0.015},
         },
         {}},
        // pt-v10 changed 5 fields: GARCH coupled to the VIX, and a more persistent volume process.
        {"pt-v9",
         {
             {"garch_vix_coupling", 0.0},
             {"market_vol_ceiling_multiple", 16.0},
             {"volume_persistence", 0.6},
             {"volume_innovation_sigma", 0.25},
             {"vix_cycle_amplitude", 0.6},
         },
         {}},
        // pt-v9 changed 7 fields: the VIX return law with its down-spike cap.
        {"pt-v8",
         {
             {"vix_return_source", 0.0},
             {"vix_cycle_amplitude", 0.5},
             {"vix_return_gain", 5.0},
             {"vix_return_gain_up", 0.0},
             {"vix_return_clamp", 10.0},
             {"vix_target_shock_cap", 12.0},
             {"momentum_theta", 0.017},
         },
         {}},
        // pt-v8 changed 7 fields: a calmer market factor with rarer market jumps.
        {"pt-v7",
         {
             {"market_factor_sigma", 0.012},
             {"sector_factor_sigma", 0.011},
             {"idio_sigma_scale", 0.7},
             {"market_vol_alpha", 0.01},
             {"market_vol_beta", 0.915},
             {"jump_intensity_market", 0.008},
             {"jump_sigma_market", 0.02},
         },
         {}},
        // pt-v7 changed 6 fields: sector VIX coupling and the crisis blend.
        {"pt-v6",
         {
             {"sector_vix_coupling", 0.0},
             {"sector_factor_sigma", 0.012},
             {"idio_sigma_scale", 0.75},
             {"crisis_blend_cap", 0.9},
             {"crisis_blend_source", 0.0},
             {"market_vol_ceiling_multiple", 8.0},
         },
         {}},
        // pt-v6 changed 1 fields: a stronger momentum term.
        {"pt-v5",
         {
             {"momentum_theta", 0.015},
         },
         {}},
        // pt-v5 changed 1 fields: jump momentum retired.
        {"pt-v4",
         {
             {"jump_momentum_share", 0.3},
         },
         {}},
        // pt-v4 changed 9 fields: market and company jumps, and the volume process.
        {"pt-v3",
         {
             {"market_factor_sigma", 0.016},
             {"volume_persistence", 0.5},
             {"volume_innovation_sigma", 0.3},
         },
         // Off (0.0) in pt-v3:
         {
             "volume_variance_gain", "jump_intensity_market", "jump_mean_market",
             "jump_sigma_market", "jump_intensity_idio", "jump_sigma_idio"
         }},
        // pt-v3 changed 7 fields: GARCH and market volatility recalibrated.
        {"pt-v2",
         {
             {"garch_alpha", 0.07},
             {"garch_beta", 0.91},
             {"garch_gamma", 0.06},
             {"market_vol_alpha", 0.011},
             {"market_vol_beta", 0.91},
             {"market_vol_vix_coupling", 0.6},
             {"momentum_theta", 0.012},
         },
         {}},
        // pt-v2 changed 8 fields: GARCH and market volatility recalibrated.
        {"pt-v1",
         {
             {"idio_sigma_scale", 0.8},
             {"garch_alpha", 0.08},
             {"garch_beta", 0.9},
             {"garch_gamma", 0.05},
             {"market_vol_alpha", 0.012},
             {"market_vol_beta", 0.9},
             {"market_vol_vix_coupling", 0.5},
             {"momentum_theta", 0.01},
         },
         {}},
    };
    return steps;
}

std::size_t field_position(std::string_view name) {
    std::size_t i = 0;
    while (i < PARAM_FIELDS.size() && PARAM_FIELDS[i].name != name) ++i;
    // The table above names only fields of the record.
    QV_ASSERT(i < PARAM_FIELDS.size());
    return i;
}

std::array<ParamValues, PRESET_NAMES.size()> build_presets() {
    std::array<ParamValues, PRESET_NAMES.size()> presets{};
    std::size_t newest = PRESET_NAMES.size() - 1;
    QV_ASSERT(PRESET_NAMES[newest] == "pt-v21");
    presets[newest] = PT_V21;
    for (const Step& step : lineage()) {
        QV_ASSERT(newest > 0 && PRESET_NAMES[newest - 1] == step.preset);
        presets[newest - 1] = presets[newest];
        for (const Change& change : step.changes) {
            presets[newest - 1][field_position(change.field)] = change.value;
        }
        for (const std::string_view field : step.off) {
            presets[newest - 1][field_position(field)] = 0.0;
        }
        --newest;
    }
    QV_ASSERT(newest == 0);
    return presets;
}

}  // namespace

const std::array<ParamValues, PRESET_NAMES.size()>& shipped_presets() {
    static const std::array<ParamValues, PRESET_NAMES.size()> presets = build_presets();
    return presets;
}

}  // namespace qv
