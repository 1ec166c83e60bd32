/*
 * Pins the parameter record's contract: field positions, the default values to the last bit, name
 * lookup, overrides and the sorted list of pairs. Most tests start from the default preset, derive
 * new records through with_override and compare them with literal tables or with one another.
 * Doubles are mostly compared as bit patterns, so a changed sign of zero or last digit counts as a
 * difference. An override returns a new record and leaves its source alone; setting the half-life
 * or the breaker fraction also updates the fields derived from it. The tables are constants, so
 * the tests do not depend on each other's order.
 */
#include "params.h"

#include "message_format.h"
#include "portable_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Comparing patterns is stricter than ==. 0.0 and -0.0 are equal as doubles but differ in the sign
// bit, and a NaN, which never equals itself, matches here when its bits are the same.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// If the default preset were missing, the calling test would be marked as failed but would go on
// with a value-initialised record. That way the optional is never dereferenced while empty.
qv::ModelParams default_params() {
    const auto params = qv::ModelParams::preset(qv::DEFAULT_PRESET);
    EXPECT_TRUE(params.has_value());
    return params.value_or(qv::ModelParams{});
}

// One row of the default table. A row's index is also its field position, so rows must stay in
// field order and a new field needs its row at the same place.
struct NamedValue {
    const char* name;
    double value;
};

// The default vector as published, every field in field order, values as their shortest decimal
// texts: an independent record to read the shipped vector against.
constexpr NamedValue PUBLISHED_DEFAULT[] = {
    {"market_factor_sigma", 0.007099478},
    {"market_beta_normalise", 1.0},
    {"sector_vix_coupling", 1.0},
    {"sector_factor_sigma", 0.008583053614},
    {"sector_loading", 0.6},
    {"sector_loading_beta_slope", 0.7},
    {"crisis_blend_variance_damp", 0.0},
    {"qe_pe_gain", 0.0},
    {"qe_pe_stock_gain", 0.0},
    {"idio_sigma_scale", 0.52},
    {"idio_sigma_beta_exponent", 0.0},
    {"order_flow_coefficient", 800.0},
    {"order_flow_impact_law", 1.0},
    {"order_flow_depth_law", 1.0},
    {"informed_flow_fraction", 0.35},
    {"inflation_reversion", 0.55},
    {"inflation_ceiling", 6.0},
    {"inflation_floor", -1.0},
    {"endogenous_news_intensity", 0.05},
    {"endogenous_news_sigma", 0.01751004376},
    {"news_sector_weight", 0.5},
    {"news_market_weight", 0.3},
    {"news_peer_weight", 0.05},
    {"news_peer_weight_down", 0.05},
    {"news_peer_vix_coupling", 8.0},
    {"news_absorption_half_life", 0.6},
    {"news_absorption_drift_share", 0.12},
    {"news_absorption_drift_half_life", 42.0},
    {"news_quote_revision", 1.0},
    {"quote_model_weight", 1.0},
    {"closing_auction", 1.0},
    {"earnings_cycle_depth", 0.2},
    {"earnings_cycle_upside", 0.09},
    {"earnings_cycle_half_life", 150.0},
    {"earnings_cycle_sigma", 0.0},
    {"earnings_anticipation_half_life", 126.0},
    {"rate_pe_sensitivity", 3.0},
    {"cycle_publication_lag", 252.0},
    {"cycle_publication_lag_draw", 1.0},
    {"gdp_publication_lag", 21.0},
    {"unemployment_adjustment_half_life", 84.0},
    {"unemployment_natural_pull", 0.0},
    {"unemployment_okun_coefficient", 0.75},
    {"unemployment_natural_rate", 0.0},
    {"oil_inventory_reversion", 0.002},
    {"oil_inflation_passthrough", 1.0},
    {"fear_greed_published_inputs", 1.0},
    {"macro_publication_repricing", 1.0},
    {"treasury_10y_noise", 0.038},
    {"treasury_2y_noise", 0.008},
    {"flight_to_quality_gain", 0.013},
    {"flight_to_quality_day", 1.0},
    {"corporate_yield_daily", 1.0},
    {"cycle_nowcast_accuracy", 0.4},
    {"corporate_spread_cycle", 0.75},
    {"earnings_anticipation_drift_share", 0.9},
    {"earnings_anticipation_drift_half_life", 252.0},
    {"fed_growth_cut", 2.0},
    {"macro_pins_hold", 1.0},
    {"fair_value_news_share", 1.0},
    {"fair_value_market_share", 1.0},
    {"fair_value_market_linear", 1.0},
    {"fair_value_market_vol_cap", 1.5},
    {"fair_value_market_excess_share", 0.5},
    {"fair_value_vix_discount", 0.35},
    {"fair_value_vix_knee", 40.0},
    {"fair_value_vix_half_life", 5.0},
    {"fair_value_vix_release_half_life", 504.0},
    {"fair_value_relative_knee", 4.0},
    {"fair_value_relative_half_life", 63.0},
    {"pinned_vix_feedback", 0.8},
    {"pinned_vix_variance_share", 0.7},
    {"pinned_vix_calm_knee", 17.6},
    {"pinned_vix_calm_share", 0.2},
    {"pinned_vix_priced_cap", 1.0},
    {"buyback_yield_cap", 0.15},
    {"buyback_accrual", 1.0},
    {"rate_close_remark", 1.0},
    {"rate_intraday_live", 1.0},
    {"fed_stress_cut", 0.1},
    {"fed_stress_vix", 30.0},
    {"fed_stress_inflation_gap", 2.0},
    {"dividend_payout_share", 1.2},
    {"dividend_growth_cutoff", 0.3},
    {"dividend_adjustment_speed", 0.4},
    {"dividend_yield_ceiling", 2.0},
    {"dividend_buyback_substitution", 1.0},
    {"overnight_market_share", 0.55},
    {"overnight_idio_share", 0.1},
    {"overnight_idio_df", 4.0},
    {"earnings_surprise_sigma", 3.5},
    {"earnings_surprise_df", 0.0},
    {"earnings_session_sigma", 1.9},
    {"earnings_followthrough_sigma", 1.1},
    {"earnings_volume_multiple", 1.2},
    {"earnings_cycle_report_share", 0.0},
    {"market_vol_cycle_ratio", 2.4705882352941178},
    {"market_vol_cycle_expansion", 0.82},
    {"market_vol_cycle_half_life", 10.0},
    {"market_vol_cycle_relative", 0.75},
    {"market_vol_cycle_relative_calm", 0.0},
    {"market_vol_cycle_cap_relative", 1.0},
    {"market_vol_cycle_pin_neutral", 1.0},
    {"market_vol_cycle_pin_phase", 1.0},
    {"market_vol_cycle_trough_release", 0.0},
    {"market_vol_cycle_release_half_life", 0.0},
    {"market_vol_cycle_recovery_release", 0.45},
    {"market_vol_cycle_recovery_scale", 0.1},
    {"vix_stress_premium", 3.0},
    {"vix_stress_premium_knee", 0.6},
    {"vix_stress_premium_cap", 0.35},
    {"fed_put_gain", 3.0},
    {"fed_put_threshold", 0.0},
    {"fed_put_half_life", 126.0},
    {"fed_put_emergency_vix", 50.0},
    {"treasury_put_pricing", 1.0},
    {"treasury_haven_gain", 0.014},
    {"fed_stress_hold", 42.0},
    {"treasury_path_pricing", 1.0},
    {"treasury_path_half_life", 63.0},
    {"treasury_policy_damping", 0.5},
    {"policy_anticipation", 1.8},
    {"policy_anticipation_cut_share", 0.0},
    {"corporate_spread_vix_cut", 1.0},
    {"corporate_spread_equity_gain", 1.8},
    {"corporate_spread_equity_half_life", 126.0},
    {"cycle_equity_hazard", 5.0},
    {"cycle_equity_hazard_knee", 0.1},
    {"cycle_equity_hazard_opening", 0.011},
    {"market_prehistory_sessions", 504.0},
    {"market_prehistory_valuation", 1.0},
    {"fed_put_carry", 1.0},
    {"fed_drawdown_hold", 0.12},
    {"opening_mispricing_sigma", 0.016},
    {"opening_market_sigma", 0.001},
    {"crash_amplifier_threshold", 2.0},
    {"crash_amplifier_slope", 0.2},
    {"crash_amplifier_conditional_sigma", 1.0},
    {"market_vol_vix_excursion", 0.0},
    {"crisis_blend_ramp", 1.4},
    {"crisis_blend_cap", 0.98},
    {"crisis_blend_gain", 0.0},
    {"crisis_blend_source", 1.0},
    {"garch_omega", 2e-06},
    {"garch_alpha", 0.059507211981547736},
    {"garch_beta", 0.7905},
    {"garch_gamma", 0.18318536187800277},
    {"garch_ceiling_multiple", 5.0},
    {"garch_vix_coupling", 0.14219611},
    {"garch_vix_exponent", 2.0},
    {"garch_floor_multiple", 0.25},
    {"garch_omega_sector_scaled", 0.0},
    {"garch_innovation_commensurate", 0.0},
    {"idio_sigma_floor", 0.0001},
    {"market_vol_alpha", 0.0066},
    {"market_vol_beta", 0.9446},
    {"market_vol_gamma", 0.06},
    {"market_vol_slow_gamma", 0.05},
    {"market_vol_leverage", 2.5},
    {"market_vol_leverage_half_life", 15.0},
    {"market_vol_leverage_down", 0.0},
    {"market_vol_leverage_standardise", 1.0},
    {"market_day_tail_df", 0.0},
    {"market_day_tail_state_share", 0.0},
    {"market_vol_alpha_excursion", 0.0},
    {"market_vol_level_persistence", 0.0},
    {"market_vol_level_sigma", 0.0},
    {"vix_level_persistence", 0.9979},
    {"vix_level_sigma", 0.009},
    {"vix_level_loop_gain", 1.79},
    {"vix_anchor_reversion", 0.0},
    {"vix_anchor_weight", 0.375},
    {"vix_anchor_memory", 0.05555555555555555},
    {"macro_compound_days_per_year", 252.0},
    {"macro_calendar_days_per_year", 252.0},
    {"cycle_us_calibration", 1.0},
    {"fed_liftoff_rule", 1.0},
    {"market_pe_buybacks", 1.0},
    {"vix_anchor_centre", 0.1515},
    {"vix_anchor_weight_level", 1.0},
    {"vix_anchor_weight_level_cap", 2.2159},
    {"vix_anchor_weight_level_knee", 0.3888},
    {"vix_anchor_weight_level_below", 0.0},
    {"vix_anchor_weight_level_knee_fixed", 0.0},
    {"market_burn_in_sessions", 0.0},
    {"market_vol_ceiling_multiple", 32.0},
    {"market_vol_floor_multiple", 0.05},
    {"market_vol_vix_coupling", 0.75},
    {"market_vol_vix_anchor", 15.98426471},
    {"market_vol_vix_smooth", 3.0},
    {"market_vol_vix_exponent", 4.0},
    {"market_vol_vix_exponent_below", 2.5},
    {"market_beta_down_asym", 0.025},
    {"market_beta_down_asym_lag", 0.46},
    {"market_beta_down_asym_lag_live", 1.0},
    {"market_beta_down_asym_recentre", 1.0},
    {"market_beta_down_asym_lag_recentre", 0.0},
    {"market_idio_down_suppress", 0.0},
    {"oil_supply_response", 1.0},
    {"oil_opec_symmetry", 1.0},
    {"oil_seasonality_target", 1.0},
    {"cycle_hazard_per_month", 1.0},
    {"trough_growth_floor", 0.0},
    {"phase_target_range_draw", 0.0},
    {"neutral_discount_rate", 0.0482},
    {"macro_burn_in_days", 755.0},
    {"cycle_stationary_opening", 1.0},
    {"buyback_payout_share", 0.9},
    {"jump_mean_compensated", 1.0},
    {"cascade_symmetry", 1.0},
    {"cascade_gain", 0.1},
    {"market_vol_slow_persistence", 0.9913},
    {"market_vol_slow_gain", 0.05},
    {"fair_value_book_floor", 0.0},
    {"earnings_nominal_growth", 1.0},
    {"market_vol_slow_weight", 0.35},
    {"volume_variance_gain", 0.028403829887593345},
    {"volume_idio_persistence", 0.0},
    {"volume_idio_variance_gain", 0.65},
    {"volume_idio_sigma", 0.0},
    {"garch_cascade_components", 0.0},
    {"garch_cascade_ratio", 3.0},
    {"garch_cascade_weight", 1.0},
    {"volume_move_floor", 0.6},
    {"volume_move_response", 0.6},
    {"volume_move_cap", 12.0},
    {"volume_move_noise", 0.2},
    {"volume_move_jump_share", 1.0},
    {"universe_stress_decay", 0.0},
    {"universe_stress_weight", 0.0},
    {"regime_stress_points", 0.0},
    {"market_vol_slow_vix_damp", 0.374},
    {"jump_intensity_market", 0.005},
    {"jump_mean_market", -0.03},
    {"jump_sigma_market", 0.01},
    {"jump_intensity_idio", 0.009},
    {"jump_sigma_idio", 0.0318},
    {"jump_market_variance_share", 0.0},
    {"jump_vix_coupling", 0.2626},
    {"overnight_variance_ratio", 0.0},
    {"garch_beta_dispersion", 0.0},
    {"jump_momentum_share", 0.0},
    {"volume_persistence", 0.7},
    {"volume_innovation_sigma", 0.21},
    {"size_effect_smoothness", 0.0},
    {"size_effect_exponent", 0.15},
    {"spread_size_smoothness", 0.0},
    {"spread_size_exponent", 0.455},
    {"book_depth_coefficient", 0.75},
    {"book_depth_exponent", 0.5},
    {"book_depth_reach", 1.0},
    {"book_depth_nesting", 1.0},
    {"book_shared", 1.0},
    {"book_refill_half_life", 27.0},
    {"book_resting", 1.0},
    {"book_arrival_shuffle", 1.0},
    {"book_cross_at_limit", 1.0},
    {"fill_impact_coefficient", 0.15},
    {"impact_memory_coefficient", 0.65},
    {"impact_memory_half_life", 12.0},
    {"impact_memory_slow_half_life", 780.0},
    {"impact_memory_slow_weight", 0.1},
    {"impact_memory_crossover", 0.001},
    {"impact_memory_refill", 1.0},
    {"vix_mean_reversion", 0.27},
    {"vix_decay_ratio", 1.0},
    {"vix_jump_intensity", 0.0},
    {"vix_jump_scale", 0.0},
    {"vix_return_level_exponent", 0.4483},
    {"vix_return_exponent_up", 0.5433},
    {"vix_return_level_exponent_up", -1.0},
    {"vix_innovation_sigma", 0.0},
    {"vix_innovation_return_sigma", 0.0175},
    {"vix_jump_level_scale", 1.7},
    {"vix_jump_return_intensity", 6.199},
    {"sector_vol_alpha", 0.067},
    {"sector_vol_beta", 0.837},
    {"idio_vol_alpha", 0.25},
    {"idio_vol_beta", 0.5},
    {"idio_vol_jump_bump", 1.0},
    {"jump_idio_excitation", 0.0},
    {"jump_idio_excitation_decay", 0.0},
    {"jump_idio_vix_decoupled", 0.0},
    {"forced_flow_gain", 0.0},
    {"forced_flow_threshold", 40.0},
    {"forced_flow_beta_exponent", 0.0},
    {"forced_flow_reservoir", 0.0},
    {"forced_flow_replenish", 0.0},
    {"vix_realised_vol_weight", 0.3},
    {"vix_level_identity", 1.0},
    {"vix_variance_premium", 0.252},
    {"vix_return_source", 1.0},
    {"vix_cycle_amplitude", 0.85},
    {"vix_return_gain", 8.83},
    {"vix_return_gain_up", 0.049},
    {"vix_return_exponent", 1.4483},
    {"vix_return_clamp", 15.0},
    {"vix_target_shock_cap", 158.8524},
    {"vix_ceiling", 181.3295},
    {"vix_target_offset", 0.0},
    {"crisis_vix_threshold", 30.88325108},
    {"crisis_epicentre_extra", 1.93},
    {"crisis_epicentre_end_sessions", 21.0},
    {"usd_crisis_vix_threshold", 25.5},
    {"daily_credit_floor_gain", 1.0},
    {"mispricing_half_life_days", 60.0},
    {"mispricing_phi", 0.9885140203528962},
    {"s_phi_tick", 0.9999703787643346},
    {"momentum_theta", 0.018551562499999993},
    {"mispricing_cap", 0.9},
    {"crowd_valuation_gain", 0.006},
    {"crowd_momentum_gain", 0.02},
    {"crowd_lean_cap", 0.02},
    {"price_breaker_fraction", 0.25},
    {"price_hard_cap", 1000000000.0},
    {"breaker_up", 1.25},
    {"breaker_down", 0.75},
};
// Tests index this table with field positions up to the parameter count. Adding or removing a
// field without its row therefore stops the build, before any loop can read past the end.
static_assert(std::size(PUBLISHED_DEFAULT) == qv::MODEL_PARAM_COUNT);

// Every settable name in the fixed order, joined as refusal texts show them.
const std::string SETTABLE_SURFACE =
    "cascade_symmetry, cascade_gain, crash_amplifier_conditional_sigma, "
    "market_vol_vix_excursion, crash_amplifier_slope, crash_amplifier_threshold, "
    "crisis_blend_cap, crisis_blend_gain, crisis_blend_ramp, crisis_blend_source, "
    "garch_omega_sector_scaled, garch_innovation_commensurate, idio_sigma_floor, "
    "crisis_blend_variance_damp, crisis_vix_threshold, crisis_epicentre_extra, "
    "crisis_epicentre_end_sessions, crowd_lean_cap, crowd_momentum_gain, crowd_valuation_gain, "
    "daily_credit_floor_gain, endogenous_news_intensity, endogenous_news_sigma, "
    "fair_value_book_floor, earnings_nominal_growth, garch_alpha, garch_beta, "
    "garch_beta_dispersion, garch_cascade_components, garch_cascade_ratio, "
    "garch_cascade_weight, garch_ceiling_multiple, garch_floor_multiple, garch_gamma, "
    "garch_omega, garch_vix_coupling, garch_vix_exponent, idio_sigma_beta_exponent, "
    "idio_sigma_scale, inflation_ceiling, inflation_floor, inflation_reversion, "
    "informed_flow_fraction, jump_intensity_idio, jump_intensity_market, "
    "jump_market_variance_share, jump_mean_compensated, jump_mean_market, jump_momentum_share, "
    "jump_sigma_idio, jump_sigma_market, jump_vix_coupling, market_factor_sigma, "
    "market_beta_normalise, market_vol_alpha, market_vol_beta, market_vol_gamma, "
    "market_vol_slow_gamma, market_vol_leverage, market_vol_leverage_half_life, "
    "market_vol_leverage_down, market_vol_leverage_standardise, market_day_tail_df, "
    "market_day_tail_state_share, market_vol_alpha_excursion, market_vol_level_persistence, "
    "market_vol_level_sigma, vix_level_persistence, vix_level_sigma, vix_level_loop_gain, "
    "vix_anchor_reversion, vix_anchor_weight, vix_anchor_memory, macro_compound_days_per_year, "
    "macro_calendar_days_per_year, cycle_us_calibration, fed_liftoff_rule, market_pe_buybacks, "
    "vix_anchor_centre, vix_anchor_weight_level, vix_anchor_weight_level_cap, "
    "vix_anchor_weight_level_knee, vix_anchor_weight_level_below, "
    "vix_anchor_weight_level_knee_fixed, market_burn_in_sessions, market_vol_ceiling_multiple, "
    "market_vol_floor_multiple, market_vol_slow_gain, market_vol_slow_persistence, "
    "market_vol_slow_vix_damp, market_vol_slow_weight, market_vol_vix_anchor, "
    "market_vol_vix_smooth, market_vol_vix_exponent, market_vol_vix_exponent_below, "
    "market_beta_down_asym, market_beta_down_asym_lag, market_beta_down_asym_lag_live, "
    "market_beta_down_asym_recentre, market_beta_down_asym_lag_recentre, "
    "market_idio_down_suppress, oil_opec_symmetry, oil_seasonality_target, "
    "cycle_hazard_per_month, trough_growth_floor, phase_target_range_draw, "
    "neutral_discount_rate, macro_burn_in_days, cycle_stationary_opening, "
    "buyback_payout_share, oil_supply_response, market_vol_vix_coupling, mispricing_cap, "
    "mispricing_half_life_days, momentum_theta, news_market_weight, news_absorption_half_life, "
    "news_absorption_drift_share, news_absorption_drift_half_life, news_quote_revision, "
    "quote_model_weight, closing_auction, earnings_cycle_depth, earnings_cycle_upside, "
    "earnings_cycle_half_life, earnings_cycle_sigma, earnings_anticipation_half_life, "
    "rate_pe_sensitivity, cycle_publication_lag, cycle_publication_lag_draw, "
    "gdp_publication_lag, unemployment_adjustment_half_life, unemployment_natural_pull, "
    "unemployment_okun_coefficient, unemployment_natural_rate, oil_inventory_reversion, "
    "oil_inflation_passthrough, fear_greed_published_inputs, macro_publication_repricing, "
    "treasury_10y_noise, treasury_2y_noise, flight_to_quality_gain, flight_to_quality_day, "
    "corporate_yield_daily, cycle_nowcast_accuracy, corporate_spread_cycle, "
    "earnings_anticipation_drift_share, earnings_anticipation_drift_half_life, fed_growth_cut, "
    "macro_pins_hold, fair_value_news_share, fair_value_market_share, "
    "fair_value_market_linear, fair_value_market_vol_cap, fair_value_market_excess_share, "
    "fair_value_vix_discount, fair_value_vix_knee, fair_value_vix_half_life, "
    "fair_value_vix_release_half_life, fair_value_relative_knee, "
    "fair_value_relative_half_life, pinned_vix_feedback, pinned_vix_variance_share, "
    "pinned_vix_calm_knee, pinned_vix_calm_share, pinned_vix_priced_cap, buyback_yield_cap, "
    "buyback_accrual, rate_close_remark, rate_intraday_live, fed_stress_cut, fed_stress_vix, "
    "fed_stress_inflation_gap, dividend_payout_share, dividend_growth_cutoff, "
    "dividend_adjustment_speed, dividend_yield_ceiling, dividend_buyback_substitution, "
    "overnight_market_share, overnight_idio_share, overnight_idio_df, earnings_surprise_sigma, "
    "earnings_surprise_df, earnings_session_sigma, earnings_followthrough_sigma, "
    "earnings_volume_multiple, earnings_cycle_report_share, market_vol_cycle_ratio, "
    "market_vol_cycle_expansion, market_vol_cycle_half_life, market_vol_cycle_relative, "
    "market_vol_cycle_relative_calm, market_vol_cycle_cap_relative, "
    "market_vol_cycle_pin_neutral, market_vol_cycle_pin_phase, "
    "market_vol_cycle_trough_release, market_vol_cycle_release_half_life, "
    "market_vol_cycle_recovery_release, market_vol_cycle_recovery_scale, vix_stress_premium, "
    "vix_stress_premium_knee, vix_stress_premium_cap, fed_put_gain, fed_put_threshold, "
    "fed_put_half_life, fed_put_emergency_vix, treasury_put_pricing, treasury_haven_gain, "
    "fed_stress_hold, treasury_path_pricing, treasury_path_half_life, treasury_policy_damping, "
    "policy_anticipation, policy_anticipation_cut_share, corporate_spread_vix_cut, "
    "corporate_spread_equity_gain, corporate_spread_equity_half_life, cycle_equity_hazard, "
    "cycle_equity_hazard_knee, cycle_equity_hazard_opening, market_prehistory_sessions, "
    "market_prehistory_valuation, fed_put_carry, fed_drawdown_hold, opening_mispricing_sigma, "
    "opening_market_sigma, book_depth_coefficient, book_depth_exponent, book_depth_reach, "
    "book_depth_nesting, book_shared, book_refill_half_life, book_resting, "
    "book_arrival_shuffle, book_cross_at_limit, fill_impact_coefficient, "
    "impact_memory_coefficient, impact_memory_half_life, impact_memory_slow_half_life, "
    "impact_memory_slow_weight, impact_memory_crossover, impact_memory_refill, "
    "news_peer_vix_coupling, news_peer_weight, news_peer_weight_down, news_sector_weight, "
    "order_flow_coefficient, order_flow_impact_law, order_flow_depth_law, "
    "overnight_variance_ratio, price_breaker_fraction, price_hard_cap, qe_pe_gain, "
    "qe_pe_stock_gain, regime_stress_points, sector_factor_sigma, sector_loading, "
    "sector_loading_beta_slope, sector_vix_coupling, size_effect_exponent, "
    "size_effect_smoothness, spread_size_exponent, spread_size_smoothness, "
    "universe_stress_decay, universe_stress_weight, usd_crisis_vix_threshold, "
    "vix_cycle_amplitude, vix_mean_reversion, vix_decay_ratio, vix_jump_intensity, "
    "vix_jump_scale, vix_return_level_exponent, vix_return_exponent_up, "
    "vix_return_level_exponent_up, vix_innovation_sigma, vix_innovation_return_sigma, "
    "vix_jump_level_scale, vix_jump_return_intensity, sector_vol_alpha, sector_vol_beta, "
    "idio_vol_alpha, idio_vol_beta, idio_vol_jump_bump, jump_idio_excitation, "
    "jump_idio_excitation_decay, jump_idio_vix_decoupled, forced_flow_gain, "
    "forced_flow_threshold, forced_flow_beta_exponent, forced_flow_reservoir, "
    "forced_flow_replenish, vix_realised_vol_weight, vix_level_identity, vix_variance_premium, "
    "vix_return_clamp, vix_return_gain, vix_return_gain_up, vix_return_exponent, "
    "vix_return_source, vix_target_shock_cap, vix_ceiling, vix_target_offset, "
    "volume_idio_persistence, volume_idio_sigma, volume_idio_variance_gain, "
    "volume_innovation_sigma, volume_move_cap, volume_move_floor, volume_move_jump_share, "
    "volume_move_noise, volume_move_response, volume_persistence, volume_variance_gain";


// The refusal expected when a carried constant or a sector sigma is overridden. It ends with the
// full settable list, so a change to a settable name or to the order alters every text built here.
std::string read_only_text(std::string_view name) {
    return std::string(name) +
           " is in the preset but is not yet runtime-settable: it is compile-time in this build, "
           "and accepting an override the engine would ignore would make the fingerprint a lie. "
           "The settable surface is: " +
           SETTABLE_SURFACE;
}

// Takes the name already quoted and escaped, so each case spells out the exact escaping it expects
// and this helper does not repeat the logic under test. For an empty name the caller passes just
// the two quote marks.
std::string unknown_text(std::string_view quoted) {
    return "unknown model parameter " + std::string(quoted) +
           ". The settable surface is: " + SETTABLE_SURFACE;
}

// The one refusal text of these three that does not list the settable surface; it points to the
// half-life as the dial to change instead. The word "both" covers mispricing_phi and s_phi_tick,
// which share this message.
std::string derived_text(std::string_view name) {
    return std::string(name) +
           " is a derived coefficient carried as recorded bits; it cannot be set directly. "
           "Override mispricing_half_life_days and both are recomputed from it \xE2\x80\x94 "
           "deterministically, but not bit-identically to the recorded constants.";
}

}  // namespace

// Positions matter because from_values and values exchange a bare array with no names in it.
// Inserting a field in the middle would shift the later ones and make a stored array read into the
// wrong members.
TEST(ModelParams, FieldPositionsAreTheStoredFormat) {
    struct Case {
        std::size_t position;
        const char* name;
    };
    // Ends of the published position ranges: a field out of place moves one of them.
    const Case cases[] = {
        {0, "market_factor_sigma"},        {19, "endogenous_news_sigma"},
        {20, "news_sector_weight"},        {99, "market_vol_cycle_relative"},
        {143, "garch_omega"},              {239, "overnight_variance_ratio"},
        {305, "mispricing_half_life_days"}, {306, "mispricing_phi"},
        {307, "s_phi_tick"},               {313, "price_breaker_fraction"},
        {314, "price_hard_cap"},           {315, "breaker_up"},
        {316, "breaker_down"},
    };
    std::array<double, qv::MODEL_PARAM_COUNT> stored{};
    // Gives each position its own value, index plus one half, so that two swapped fields cannot go
    // unnoticed. Such halves are exact in a double, which makes plain equality enough.
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = 0.5 + static_cast<double>(i);
    const qv::ModelParams params = qv::ModelParams::from_values(stored);
    // The array must come back unchanged, which also shows that from_values derives nothing.
    // Position 315 keeps 315.5 for breaker_up, although a band worked out from the 313.5 at the
    // breaker fraction would be something else.
    EXPECT_EQ(params.values(), stored);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::PARAM_FIELDS[c.position].name, c.name);
        // The table's pointer to member is applied to the record, which ties three things
        // together: the position, the name and the member that really holds the value.
        EXPECT_EQ(params.*qv::PARAM_FIELDS[c.position].member, stored[c.position]);
    }
    // Reads the last field by its C++ member name, past the field table, so a table entry bound to
    // the wrong member cannot hide behind its own mistake. Position 316 plus one half gives 316.5.
    EXPECT_EQ(params.breaker_down, 316.5);
    // The same check through the lookup by name: position 305 must give 305.5.
    EXPECT_EQ(params.get("mispricing_half_life_days"), 305.5);
}

// Each default is checked along two routes, the array in field order and the pairs in name order.
// An error in only one of them still shows up.
TEST(ModelParams, DefaultPresetIsThePublishedVectorBitForBit) {
    const qv::ModelParams params = default_params();
    const auto stored = params.values();
    // Counts the pairs that were really compared, so that the test cannot pass with too many
    // fields skipped.
    std::size_t compared_pairs = 0;
    const auto pairs = params.to_pairs();
    for (std::size_t i = 0; i < qv::MODEL_PARAM_COUNT; ++i) {
        const NamedValue& published = PUBLISHED_DEFAULT[i];
        SCOPED_TRACE(published.name);
        EXPECT_EQ(qv::PARAM_FIELDS[i].name, published.name);
        EXPECT_EQ(bits(stored[i]), bits(published.value));
        // Pairs are sorted by name and also hold carried constants, so field index i does not
        // point at the matching pair and it has to be searched for.
        const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const qv::ParamPair& p) {
            return p.name == published.name;
        });
        const std::string_view name = published.name;
        // The band ends are stored fields but are not listed among the pairs. Their absence is
        // asserted before they are skipped, so starting to list them would fail here.
        if (name == "breaker_up" || name == "breaker_down") {
            EXPECT_EQ(pair, pairs.end());
            continue;
        }
        // Must stop the test when the pair is absent, because the next line dereferences the
        // iterator.
        ASSERT_NE(pair, pairs.end());
        EXPECT_EQ(bits(pair->value), bits(published.value));
        ++compared_pairs;
    }
    // The two extra are mispricing_phi and s_phi_tick, which can be read but not set. With 317
    // fields, 313 are settable, and 313 + 2 = 315 is also 317 less the two band ends.
    EXPECT_EQ(compared_pairs, qv::SETTABLE_PARAM_COUNT + 2);
}

// A preset name is matched byte for byte, with no trimming, case folding or prefix match. An
// unknown name gives an empty optional and no fallback to the default.
TEST(ModelParams, PresetLookupIsExact) {
    struct Case {
        std::string name;
        bool is_found;
    };
    // The name with an embedded NUL is built with an explicit length of 6. From the literal alone
    // the string would end after five characters and the NUL would never reach the lookup. The
    // pt-v17 row shows that the numbers have gaps: a number below a shipped one need not exist.
    const Case cases[] = {
        {"pt-v21", true},   {"pt-v1", true},    {"pt-v18", true},   {"pt-v17", false},
        {"PT-V21", false},  {"Pt-v21", false},  {" pt-v21", false}, {"pt-v21 ", false},
        {"pt-v", false},    {"pt-v210", false}, {"", false},
        {std::string("pt-v2\0", 6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::ModelParams::preset(c.name).has_value(), c.is_found);
    }
    // Guards the list of names against the lookup: a name added to the list without a preset
    // behind it fails here.
    for (const std::string_view name : qv::PRESET_NAMES) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(qv::ModelParams::preset(name).has_value());
    }
}

// A single lookup serves three kinds of name: stored fields, carried constants and the per-sector
// sigmas. Whatever it does not know comes back as an empty optional, which callers must test
// before they use the value.
TEST(ModelParams, GetReadsFieldsConstantsAndSectorSigmas) {
    struct Case {
        std::string name;
        std::optional<double> expected;
    };
    // Near misses sit beside the valid names: the sector prefix with nothing after it, a wrong
    // capital, a trailing space, a name one letter short, and garch_beta with a NUL as its
    // eleventh byte. Each must be unknown, so the whole length has to be compared.
    const Case cases[] = {
        {"market_factor_sigma", 0.007099478},
        {"mispricing_phi", 0.9885140203528962},
        {"s_phi_tick", 0.9999703787643346},
        {"breaker_up", std::nullopt},  // a field, but not a readable name
        {"breaker_down", std::nullopt},
        {"book_levels", 10.0},
        {"daily_shock_cap", 0.15},
        {"fiscal_multiplier", 0.3},
        {"gold_mean_reversion", 0.002},
        {"sector_daily_sigma_technology", 0.025},
        {"sector_daily_sigma_consumer_staples", 0.008},
        {"sector_daily_sigma_telecommunications", 0.01},
        {"sector_daily_sigma_transportation", 0.015},
        {"sector_daily_sigma_", std::nullopt},
        {"sector_daily_sigma", std::nullopt},
        {"sector_daily_sigma_Technology", std::nullopt},
        {"sector_daily_sigma_technology ", std::nullopt},
        {"sector_daily_sigma_bananas", std::nullopt},
        {"Market_factor_sigma", std::nullopt},
        {"market_factor_sigma ", std::nullopt},
        {"market_factor_sigm", std::nullopt},
        {"", std::nullopt},
        {std::string("garch_beta\0", 11), std::nullopt},
    };
    const qv::ModelParams params = default_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so one comparison covers a wrong value, a value where none is
        // expected and a missing one.
        EXPECT_EQ(params.get(c.name), c.expected);
    }
}

// This lookup is a free function that takes only a name, so its answers cannot depend on
// overrides. It knows the constants and sector sigmas but gives nothing for a stored field such as
// market_factor_sigma, which get does read.
TEST(ModelParams, CarriedReadOnlyIgnoresTheRecord) {
    struct Case {
        std::string name;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"book_levels", 10.0},
        {"inventory_limit_levels", 12.0},
        {"sector_daily_sigma_financial_services", 0.015},
        {"sector_daily_sigma_real_estate", 0.008},
        {"market_factor_sigma", std::nullopt},  // a field, not a carried constant
        {"sector_daily_sigma_", std::nullopt},
        {"book_level", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::carried_read_only(c.name), c.expected);
    }
}

// The settable order is not the field order: it begins with cascade_symmetry, while field 0 is
// market_factor_sigma. Order and membership are therefore checked separately, the first against
// the joined text and the second as sets.
TEST(ModelParams, SettableNamesAreTheUnderivedFieldsInTheFixedOrder) {
    // Refusal messages contain this joined list, so moving one name changes their text even when
    // the set of names stays the same.
    EXPECT_EQ(qv::join_names(qv::SETTABLE_NAMES), SETTABLE_SURFACE);

    std::vector<std::string_view> names = qv::params::settable_names();
    ASSERT_EQ(names.size(), qv::SETTABLE_PARAM_COUNT);
    // The length is asserted just before, which matters because this form of std::equal takes no
    // end for its second range and would read past it if the first were longer.
    EXPECT_TRUE(std::equal(names.begin(), names.end(), qv::SETTABLE_NAMES.begin()));
    names.clear();  // each call hands out its own list
    EXPECT_EQ(qv::params::settable_names().size(), qv::SETTABLE_PARAM_COUNT);

    // Built as sets because the two sources have different orders. A duplicated settable name
    // would leave this set short, and the comparison at the end would fail.
    std::set<std::string_view> settable(qv::SETTABLE_NAMES.begin(), qv::SETTABLE_NAMES.end());
    std::set<std::string_view> underived;
    for (const qv::ParamField& field : qv::PARAM_FIELDS) underived.insert(field.name);
    for (const std::string_view derived :
         {"mispricing_phi", "s_phi_tick", "breaker_up", "breaker_down"}) {
        // Expecting exactly one removal shows that the name really is a stored field. If one were
        // renamed, the erase would remove nothing and say so here, instead of leaving a puzzling
        // mismatch between the sets below.
        EXPECT_EQ(underived.erase(derived), 1u);
    }
    // Works in both directions: a new field left out of the settable list fails, and so does a
    // settable name that has no field behind it.
    EXPECT_EQ(settable, underived);
}

// Several refusals can apply to one call, and the first check in a fixed order decides the text:
// finiteness, then derived names, then carried constants, then the rule of the dial itself, with
// unknown names last.
TEST(ModelParams, WithOverrideRefusesInOrderOfChecks) {
    struct Case {
        const char* label;
        std::string name;
        double value;
        std::string expected;
    };
    // Rows with two faults show the order: NaN on book_levels reports the NaN, not that the name
    // is read-only. The finiteness message carries the name raw, newline included, whereas the
    // unknown-name message quotes and escapes it. A half-life of -0.0 is reported as -0, so a
    // refusal prints the value as it was passed in.
    const Case cases[] = {
        // Finiteness is checked before anything about the name.
        {"nan on a carried constant", "book_levels", not_a_number,
         "book_levels must be finite, got NaN"},
        {"inf on a field", "market_factor_sigma", infinity,
         "market_factor_sigma must be finite, got inf"},
        {"-inf on an unknown name", "no such\n", -infinity, "no such\n must be finite, got -inf"},
        {"nan on a derived name", "mispricing_phi", not_a_number,
         "mispricing_phi must be finite, got NaN"},
        {"nan on the half-life", "mispricing_half_life_days", not_a_number,
         "mispricing_half_life_days must be finite, got NaN"},
        {"inf on the breaker fraction", "price_breaker_fraction", infinity,
         "price_breaker_fraction must be finite, got inf"},
        // Derived pair.
        {"phi", "mispricing_phi", 0.5, derived_text("mispricing_phi")},
        {"tick phi", "s_phi_tick", 0.99, derived_text("s_phi_tick")},
        // Carried read-only, with the settable surface.
        {"carried constant", "book_levels", 12.0, read_only_text("book_levels")},
        {"last carried constant", "fiscal_multiplier", 0.3, read_only_text("fiscal_multiplier")},
        {"sector sigma", "sector_daily_sigma_technology", 0.02,
         read_only_text("sector_daily_sigma_technology")},
        // Settable with a rule.
        {"half-life zero", "mispricing_half_life_days", 0.0,
         "mispricing_half_life_days must be greater than zero, got 0"},
        {"half-life negative zero", "mispricing_half_life_days", -0.0,
         "mispricing_half_life_days must be greater than zero, got -0"},
        {"half-life negative", "mispricing_half_life_days", -2.5,
         "mispricing_half_life_days must be greater than zero, got -2.5"},
        {"fraction one", "price_breaker_fraction", 1.0,
         "price_breaker_fraction must be inside [0, 1) for the band to exist, got 1"},
        {"fraction minus one", "price_breaker_fraction", -1.0,
         "price_breaker_fraction must be inside [0, 1) for the band to exist, got -1"},
        {"fraction beyond", "price_breaker_fraction", 1.0000000000000002,
         "price_breaker_fraction must be inside [0, 1) for the band to exist, got "
         "1.0000000000000002"},
        // Unknown, the name quoted.
        {"breaker up", "breaker_up", 1.3, unknown_text("\"breaker_up\"")},
        {"breaker down", "breaker_down", 0.7, unknown_text("\"breaker_down\"")},
        {"not a sector", "sector_daily_sigma_bananas", 0.01,
         unknown_text("\"sector_daily_sigma_bananas\"")},
        {"bare prefix", "sector_daily_sigma_", 0.01, unknown_text("\"sector_daily_sigma_\"")},
        {"upper case", "Market_factor_sigma", 1.0, unknown_text("\"Market_factor_sigma\"")},
        {"quote, backslash, newline", "a\"b\\c\n", 1.0, unknown_text("\"a\\\"b\\\\c\\n\"")},
        {"empty", "", 1.0, unknown_text("\"\"")},
    };
    const qv::ModelParams params = default_params();
    // A copy taken before any call, against which the record is compared after each refusal.
    const auto before = params.values();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto outcome = params.with_override(c.name, c.value);
        // Stops the test if an override was accepted, since a refusal is only there to be read
        // when the outcome is not ok.
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(outcome.refusal().text, c.expected);
        // A refused override must leave its source untouched; a half-applied change would show up
        // as a difference from the copy.
        EXPECT_EQ(params.values(), before);
    }
}

// An accepted override changes the named field and, for the breaker fraction, the two band ends
// computed from it. The half-life is left out of this table because it also moves the mispricing
// pair, which has a test of its own.
TEST(ModelParams, WithOverrideSetsOneFieldAndItsBand) {
    struct Case {
        const char* name;
        double value;
        double breaker_up;    // expected after the override
        double breaker_down;
    };
    // The band ends are 1 plus and 1 minus the fraction, so -0.5 gives 0.5 up and 1.5 down. For
    // 0.9999999999999999 the sum falls halfway between two doubles and rounds to 2, while the
    // difference is exact at 1.1102230246251565e-16. The first three rows leave the band at the
    // default 1.25 and 0.75.
    const Case cases[] = {
        {"market_factor_sigma", -5.0, 1.25, 0.75},  // only finiteness is checked
        {"garch_beta", 0.0, 1.25, 0.75},
        {"price_hard_cap", 1e300, 1.25, 0.75},
        {"price_breaker_fraction", 0.0, 1.0, 1.0},
        {"price_breaker_fraction", -0.5, 0.5, 1.5},
        {"price_breaker_fraction", 0.9999999999999999, 2.0, 1.1102230246251565e-16},
    };
    const qv::ModelParams params = default_params();
    const auto before = params.values();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = params.with_override(c.name, c.value);
        ASSERT_TRUE(outcome.ok());
        const qv::ModelParams& next = outcome.value();
        // Finds the override through the lookup by name, and by its bits, so a value such as 1e300
        // must be stored with no rounding or clamping.
        EXPECT_EQ(bits(*next.get(c.name)), bits(c.value));
        EXPECT_EQ(bits(next.breaker_up), bits(c.breaker_up));
        EXPECT_EQ(bits(next.breaker_down), bits(c.breaker_down));
        const auto after = next.values();
        for (std::size_t i = 0; i < qv::MODEL_PARAM_COUNT; ++i) {
            const std::string_view field = qv::PARAM_FIELDS[i].name;
            // The band ends are skipped because they were compared with the row's own numbers
            // above. Every other field must keep its exact bits, which catches an override that
            // writes to a neighbour or recomputes something unrelated.
            if (field == c.name || field == "breaker_up" || field == "breaker_down") continue;
            EXPECT_EQ(bits(after[i]), bits(before[i])) << field;
        }
        // The source record must stay the same after a successful override too, which is what lets
        // each row start again from the same defaults.
        EXPECT_EQ(params.values(), before);
    }
}

// A zero is one model: -0.0 set on any dial of any preset gives the record +0.0 gives, bit for
// bit, or is refused as +0.0 is.
TEST(ModelParams, NegativeZeroIsStoredAsZero) {
    // Walks every preset and every settable name, so a dial added later is covered without a
    // change to this test.
    for (const std::string_view preset : qv::PRESET_NAMES) {
        const qv::ModelParams params = *qv::ModelParams::preset(preset);
        for (const std::string_view name : qv::SETTABLE_NAMES) {
            SCOPED_TRACE(std::string(preset) + " " + std::string(name));
            const auto negative = params.with_override(name, -0.0);
            const auto positive = params.with_override(name, 0.0);
            // Once both outcomes are known to agree, testing one of them is enough before either
            // value is read.
            ASSERT_EQ(negative.ok(), positive.ok());
            // Reached for the half-life, where neither zero is greater than zero and both are
            // refused. There is then no record to compare.
            if (!negative.ok()) continue;
            // The pattern is needed here: with == a stored -0.0 would pass as zero.
            EXPECT_EQ(bits(*negative.value().get(name)), bits(0.0));
            const auto negative_values = negative.value().values();
            const auto positive_values = positive.value().values();
            for (std::size_t i = 0; i < qv::MODEL_PARAM_COUNT; ++i) {
                // Compares the whole record and not only the dial, because the sign of a zero
                // could also travel into a field computed from it.
                EXPECT_EQ(bits(negative_values[i]), bits(positive_values[i]))
                    << qv::PARAM_FIELDS[i].name;
            }
        }
    }
}

// The pair is recomputed only when the half-life's bits change. The steps below cover a repeat of
// the same value, a repeat over a pair that does not fit, a real change to 30, and the way back to
// 60.
TEST(ModelParams, HalfLifeOverrideRecomputesTheDerivedPair) {
    const qv::ModelParams params = default_params();

    // 60 is already the default half-life, so this override has nothing to change and the recorded
    // pair must survive as it is.
    const auto same = params.with_override("mispricing_half_life_days", 60.0);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value().values(), params.values());
    EXPECT_EQ(bits(same.value().mispricing_phi), bits(0.9885140203528962));
    EXPECT_EQ(bits(same.value().s_phi_tick), bits(0.9999703787643346));

    // Equal bits keep whatever pair the record carries, even one the half-life would not give.
    auto stored = params.values();
    stored[306] = 0.5;   // mispricing_phi
    stored[307] = 0.25;  // s_phi_tick
    // from_values takes the odd pair as given, and the half-life in the array is still 60. Setting
    // 60 again therefore keeps 0.5 and 0.25, whereas a recomputation would replace them with about
    // 0.98851 and 0.99997.
    const auto kept = qv::ModelParams::from_values(stored).with_override(
        "mispricing_half_life_days", 60.0);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(bits(kept.value().mispricing_phi), bits(0.5));
    EXPECT_EQ(bits(kept.value().s_phi_tick), bits(0.25));

    const auto thirty = params.with_override("mispricing_half_life_days", 30.0);
    ASSERT_TRUE(thirty.ok());
    EXPECT_EQ(bits(thirty.value().mispricing_half_life_days), bits(30.0));
    // The daily factor is the one that halves a value over the half-life: applied 30 times, 0.5 to
    // the power 1/30 gives 0.5. The expected value comes from the portable power function, so
    // another pow that differs in the last bit would fail.
    EXPECT_EQ(bits(thirty.value().mispricing_phi), bits(qv::math::pow(0.5, 1.0 / 30.0)));
    // The same decay in finer steps, 390 to the day: 30 * 390 = 11700 steps to halve. For the
    // default half-life the count is 60 * 390 = 23400, which gives the recorded
    // 0.9999703787643346.
    EXPECT_EQ(bits(thirty.value().s_phi_tick), bits(qv::math::pow(0.5, 1.0 / 11700.0)));
    // The correctly rounded values, which the portable power function reaches here.
    EXPECT_EQ(bits(thirty.value().mispricing_phi), bits(0.9771599684342459));
    // A literal beside the computed expectation above. If the power function itself changed, code
    // and expectation would move together there, and only the literal would notice.
    EXPECT_EQ(bits(thirty.value().s_phi_tick), bits(0.9999407584060868));
    // The breaker band has its own source, the breaker fraction, so a new half-life must leave it
    // alone.
    EXPECT_EQ(bits(thirty.value().breaker_up), bits(params.breaker_up));

    // Away and back: recomputed from 60, the pair lands on the recorded bits again.
    const auto back = thirty.value().with_override("mispricing_half_life_days", 60.0);
    ASSERT_TRUE(back.ok());
    const auto original_pairs = params.to_pairs();
    const auto back_pairs = back.value().to_pairs();
    // Both lists are indexed together below, so unequal lengths must stop the test first.
    ASSERT_EQ(back_pairs.size(), original_pairs.size());
    for (std::size_t i = 0; i < back_pairs.size(); ++i) {
        SCOPED_TRACE(std::string(back_pairs[i].name));
        EXPECT_EQ(back_pairs[i].name, original_pairs[i].name);
        EXPECT_EQ(bits(back_pairs[i].value), bits(original_pairs[i].value));
    }
}

// Shows that the settable values are enough to describe a record: replaying them on the default
// preset must also bring back the fields that cannot be set, namely the mispricing pair and the
// band ends.
TEST(ModelParams, SettablePairsRebuildTheVector) {
    // The two dials with dependent fields are both moved off their defaults. A half-life of 30
    // forces a new pair and a fraction of 0.1 a new band, so a replay that failed to derive them
    // would keep the default values and be caught.
    auto custom = default_params().with_override("mispricing_half_life_days", 30.0);
    ASSERT_TRUE(custom.ok());
    custom = custom.value().with_override("price_breaker_fraction", 0.1);
    ASSERT_TRUE(custom.ok());
    // A negative zero is included because it is stored as plain zero. The pairs then hold 0.0, and
    // the replay has to end with the same bits.
    custom = custom.value().with_override("market_vol_cycle_relative_calm", -0.0);
    ASSERT_TRUE(custom.ok());
    const auto pairs = custom.value().to_pairs();

    // The replay starts from the default preset and not from the custom record, so a setting that
    // failed to carry over would be left at its default.
    qv::ModelParams rebuilt = default_params();
    for (const std::string_view name : qv::SETTABLE_NAMES) {
        const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                       [&](const qv::ParamPair& p) { return p.name == name; });
        ASSERT_NE(pair, pairs.end());
        // Not const, so that the new record can be moved out of the result two lines below. Each
        // round builds on the record of the round before.
        auto next = rebuilt.with_override(name, pair->value);
        ASSERT_TRUE(next.ok()) << name;
        rebuilt = std::move(next).value();
    }
    const auto expected = custom.value().values();
    const auto actual = rebuilt.values();
    for (std::size_t i = 0; i < qv::MODEL_PARAM_COUNT; ++i) {
        // Covers every stored field, including the band ends, which the pairs leave out.
        EXPECT_EQ(bits(actual[i]), bits(expected[i])) << qv::PARAM_FIELDS[i].name;
    }
}

// The pairs must be exactly the names get can read, sorted by byte value. The checks rest on one
// another: the count and the strict order come first, then the values, then single landmarks.
TEST(ModelParams, ToPairsIsEveryReadableNameInByteOrder) {
    const qv::ModelParams params = default_params();
    const auto pairs = params.to_pairs();
    // The 341 pairs are 315 stored fields, which is 317 without the band ends, plus 26 carried
    // values, of which 12 are sector sigmas. Adding a field or a constant changes this number.
    ASSERT_EQ(pairs.size(), 341u);
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        // Strictly less, so the list is shown to be sorted and free of duplicates in one pass.
        EXPECT_LT(pairs[i - 1].name, pairs[i].name) << "at " << i;
    }
    for (const qv::ParamPair& pair : pairs) {
        SCOPED_TRACE(std::string(pair.name));
        const auto value = params.get(pair.name);
        ASSERT_TRUE(value.has_value());
        // Lists and lookup must agree to the bit, so that a value read from the pairs can stand in
        // for a call to get.
        EXPECT_EQ(bits(*value), bits(pair.value));
    }

    // Returns the list's size for an absent name, a value no real position can have. Callers use
    // that both to require a name and to require its absence.
    const auto index_of = [&](std::string_view name) {
        const auto found = std::find_if(pairs.begin(), pairs.end(),
                                        [&](const qv::ParamPair& p) { return p.name == name; });
        return static_cast<std::size_t>(found - pairs.begin());  // pairs.size() when absent
    };
    struct Order {
        const char* first;
        const char* second;
    };
    // Landmarks where another collation could differ. An underscore has a lower byte value than
    // any small letter, so s_phi_tick comes before the names starting with "se". The carried
    // constants are mixed in among the fields and do not form a block of their own: book_levels
    // follows book_depth_reach.
    const Order orders[] = {
        {"vix_ceiling", "vix_cycle_amplitude"},
        {"market_vol_alpha", "market_vol_alpha_excursion"},  // a prefix sorts first
        {"s_phi_tick", "sector_daily_sigma_consumer_discretionary"},  // "_" before letters
        {"s_phi_tick", "sector_factor_sigma"},
        {"book_depth_reach", "book_levels"},
        {"sector_daily_sigma_utilities", "sector_factor_sigma"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(std::string(o.first) + " < " + o.second);
        // Only the second name needs this test. If the first were absent its index would be the
        // list size, which is larger than any position, and the comparison below would fail by
        // itself.
        ASSERT_LT(index_of(o.second), pairs.size());
        EXPECT_LT(index_of(o.first), index_of(o.second));
    }
    // An index equal to the size means absent: the band ends are stored but are not listed.
    EXPECT_EQ(index_of("breaker_up"), pairs.size());
    EXPECT_EQ(index_of("breaker_down"), pairs.size());
    EXPECT_EQ(pairs.front().name, "book_arrival_shuffle");
    EXPECT_EQ(pairs.back().name, "volume_variance_gain");

    std::size_t sector_count = 0;
    for (const qv::ParamPair& pair : pairs) {
        if (pair.name.starts_with("sector_daily_sigma_")) ++sector_count;
    }
    // The strict order has already excluded duplicates, so this means twelve different sectors.
    EXPECT_EQ(sector_count, 12u);
    for (const auto& [name, value] : qv::CARRIED_READ_ONLY) {
        SCOPED_TRACE(std::string(name));
        // Must hold before the next line uses the index, since an absent name would index one past
        // the end of the list.
        ASSERT_LT(index_of(name), pairs.size());
        EXPECT_EQ(bits(pairs[index_of(name)].value), bits(value));
    }
}
