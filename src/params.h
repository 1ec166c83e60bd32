#pragma once
// The model's coefficients and the surface through which callers name them by text.
//
// ModelParams is a plain value of doubles, one per entry of QV_MODEL_PARAM_FIELDS, in that
// order; positions are the stored format of the shipped presets. The simulation reads its fields
// directly; only the parameter surface (preset lookup, get, with_override, to_pairs, the digest
// and the invariants) goes by name.

#include "outcome.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Every field in declaration order; the one list both the record and its name table expand.
#define QV_MODEL_PARAM_FIELDS(X) \
    /* 0 */ \
    X(market_factor_sigma) \
    X(market_beta_normalise) \
    X(sector_vix_coupling) \
    X(sector_factor_sigma) \
    X(sector_loading) \
    X(sector_loading_beta_slope) \
    X(crisis_blend_variance_damp) \
    X(qe_pe_gain) \
    X(qe_pe_stock_gain) \
    X(idio_sigma_scale) \
    /* 10 */ \
    X(idio_sigma_beta_exponent) \
    X(order_flow_coefficient) \
    X(order_flow_impact_law) \
    X(order_flow_depth_law) \
    X(informed_flow_fraction) \
    X(inflation_reversion) \
    X(inflation_ceiling) \
    X(inflation_floor) \
    X(endogenous_news_intensity) \
    X(endogenous_news_sigma) \
    /* 20 */ \
    X(news_sector_weight) \
    X(news_market_weight) \
    X(news_peer_weight) \
    X(news_peer_weight_down) \
    X(news_peer_vix_coupling) \
    X(news_absorption_half_life) \
    X(news_absorption_drift_share) \
    X(news_absorption_drift_half_life) \
    X(news_quote_revision) \
    X(quote_model_weight) \
    /* 30 */ \
    X(closing_auction) \
    X(earnings_cycle_depth) \
    X(earnings_cycle_upside) \
    X(earnings_cycle_half_life) \
    X(earnings_cycle_sigma) \
    X(earnings_anticipation_half_life) \
    X(rate_pe_sensitivity) \
    X(cycle_publication_lag) \
    X(cycle_publication_lag_draw) \
    X(gdp_publication_lag) \
    /* 40 */ \
    X(unemployment_adjustment_half_life) \
    X(unemployment_natural_pull) \
    X(unemployment_okun_coefficient) \
    X(unemployment_natural_rate) \
    X(oil_inventory_reversion) \
    X(oil_inflation_passthrough) \
    X(fear_greed_published_inputs) \
    X(macro_publication_repricing) \
    X(treasury_10y_noise) \
    X(treasury_2y_noise) \
    /* 50 */ \
    X(flight_to_quality_gain) \
    X(flight_to_quality_day) \
    X(corporate_yield_daily) \
    X(cycle_nowcast_accuracy) \
    X(corporate_spread_cycle) \
    X(earnings_anticipation_drift_share) \
    X(earnings_anticipation_drift_half_life) \
    X(fed_growth_cut) \
    X(macro_pins_hold) \
    X(fair_value_news_share) \
    /* 60 */ \
    X(fair_value_market_share) \
    X(fair_value_market_linear) \
    X(fair_value_market_vol_cap) \
    X(fair_value_market_excess_share) \
    X(fair_value_vix_discount) \
    X(fair_value_vix_knee) \
    X(fair_value_vix_half_life) \
    X(fair_value_vix_release_half_life) \
    X(fair_value_relative_knee) \
    X(fair_value_relative_half_life) \
    /* 70 */ \
    X(pinned_vix_feedback) \
    X(pinned_vix_variance_share) \
    X(pinned_vix_calm_knee) \
    X(pinned_vix_calm_share) \
    X(pinned_vix_priced_cap) \
    X(buyback_yield_cap) \
    X(buyback_accrual) \
    X(rate_close_remark) \
    X(rate_intraday_live) \
    X(fed_stress_cut) \
    /* 80 */ \
    X(fed_stress_vix) \
    X(fed_stress_inflation_gap) \
    X(dividend_payout_share) \
    X(dividend_growth_cutoff) \
    X(dividend_adjustment_speed) \
    X(dividend_yield_ceiling) \
    X(dividend_buyback_substitution) \
    X(overnight_market_share) \
    X(overnight_idio_share) \
    X(overnight_idio_df) \
    /* 90 */ \
    X(earnings_surprise_sigma) \
    X(earnings_surprise_df) \
    X(earnings_session_sigma) \
    X(earnings_followthrough_sigma) \
    X(earnings_volume_multiple) \
    X(earnings_cycle_report_share) \
    X(market_vol_cycle_ratio) \
    X(market_vol_cycle_expansion) \
    X(market_vol_cycle_half_life) \
    X(market_vol_cycle_relative) \
    /* 100 */ \
    X(market_vol_cycle_relative_calm) \
    X(market_vol_cycle_cap_relative) \
    X(market_vol_cycle_pin_neutral) \
    X(market_vol_cycle_pin_phase) \
    X(market_vol_cycle_trough_release) \
    X(market_vol_cycle_release_half_life) \
    X(market_vol_cycle_recovery_release) \
    X(market_vol_cycle_recovery_scale) \
    X(vix_stress_premium) \
    X(vix_stress_premium_knee) \
    /* 110 */ \
    X(vix_stress_premium_cap) \
    X(fed_put_gain) \
    X(fed_put_threshold) \
    X(fed_put_half_life) \
    X(fed_put_emergency_vix) \
    X(treasury_put_pricing) \
    X(treasury_haven_gain) \
    X(fed_stress_hold) \
    X(treasury_path_pricing) \
    X(treasury_path_half_life) \
    /* 120 */ \
    X(treasury_policy_damping) \
    X(policy_anticipation) \
    X(policy_anticipation_cut_share) \
    X(corporate_spread_vix_cut) \
    X(corporate_spread_equity_gain) \
    X(corporate_spread_equity_half_life) \
    X(cycle_equity_hazard) \
    X(cycle_equity_hazard_knee) \
    X(cycle_equity_hazard_opening) \
    X(market_prehistory_sessions) \
    /* 130 */ \
    X(market_prehistory_valuation) \
    X(fed_put_carry) \
    X(fed_drawdown_hold) \
    X(opening_mispricing_sigma) \
    X(opening_market_sigma) \
    X(crash_amplifier_threshold) \
    X(crash_amplifier_slope) \
    X(crash_amplifier_conditional_sigma) \
    X(market_vol_vix_excursion) \
    X(crisis_blend_ramp) \
    /* 140 */ \
    X(crisis_blend_cap) \
    X(crisis_blend_gain) \
    X(crisis_blend_source) \
    X(garch_omega) \
    X(garch_alpha) \
    X(garch_beta) \
    X(garch_gamma) \
    X(garch_ceiling_multiple) \
    X(garch_vix_coupling) \
    X(garch_vix_exponent) \
    /* 150 */ \
    X(garch_floor_multiple) \
    X(garch_omega_sector_scaled) \
    X(garch_innovation_commensurate) \
    X(idio_sigma_floor) \
    X(market_vol_alpha) \
    X(market_vol_beta) \
    X(market_vol_gamma) \
    X(market_vol_slow_gamma) \
    X(market_vol_leverage) \
    X(market_vol_leverage_half_life) \
    /* 160 */ \
    X(market_vol_leverage_down) \
    X(market_vol_leverage_standardise) \
    X(market_day_tail_df) \
    X(market_day_tail_state_share) \
    X(market_vol_alpha_excursion) \
    X(market_vol_level_persistence) \
    X(market_vol_level_sigma) \
    X(vix_level_persistence) \
    X(vix_level_sigma) \
    X(vix_level_loop_gain) \
    /* 170 */ \
    X(vix_anchor_reversion) \
    X(vix_anchor_weight) \
    X(vix_anchor_memory) \
    X(macro_compound_days_per_year) \
    X(macro_calendar_days_per_year) \
    X(cycle_us_calibration) \
    X(fed_liftoff_rule) \
    X(market_pe_buybacks) \
    X(vix_anchor_centre) \
    X(vix_anchor_weight_level) \
    /* 180 */ \
    X(vix_anchor_weight_level_cap) \
    X(vix_anchor_weight_level_knee) \
    X(vix_anchor_weight_level_below) \
    X(vix_anchor_weight_level_knee_fixed) \
    X(market_burn_in_sessions) \
    X(market_vol_ceiling_multiple) \
    X(market_vol_floor_multiple) \
    X(market_vol_vix_coupling) \
    X(market_vol_vix_anchor) \
    X(market_vol_vix_smooth) \
    /* 190 */ \
    X(market_vol_vix_exponent) \
    X(market_vol_vix_exponent_below) \
    X(market_beta_down_asym) \
    X(market_beta_down_asym_lag) \
    X(market_beta_down_asym_lag_live) \
    X(market_beta_down_asym_recentre) \
    X(market_beta_down_asym_lag_recentre) \
    X(market_idio_down_suppress) \
    X(oil_supply_response) \
    X(oil_opec_symmetry) \
    /* 200 */ \
    X(oil_seasonality_target) \
    X(cycle_hazard_per_month) \
    X(trough_growth_floor) \
    X(phase_target_range_draw) \
    X(neutral_discount_rate) \
    X(macro_burn_in_days) \
    X(cycle_stationary_opening) \
    X(buyback_payout_share) \
    X(jump_mean_compensated) \
    X(cascade_symmetry) \
    /* 210 */ \
    X(cascade_gain) \
    X(market_vol_slow_persistence) \
    X(market_vol_slow_gain) \
    X(fair_value_book_floor) \
    X(earnings_nominal_growth) \
    X(market_vol_slow_weight) \
    X(volume_variance_gain) \
    X(volume_idio_persistence) \
    X(volume_idio_variance_gain) \
    X(volume_idio_sigma) \
    /* 220 */ \
    X(garch_cascade_components) \
    X(garch_cascade_ratio) \
    X(garch_cascade_weight) \
    X(volume_move_floor) \
    X(volume_move_response) \
    X(volume_move_cap) \
    X(volume_move_noise) \
    X(volume_move_jump_share) \
    X(universe_stress_decay) \
    X(universe_stress_weight) \
    /* 230 */ \
    X(regime_stress_points) \
    X(market_vol_slow_vix_damp) \
    X(jump_intensity_market) \
    X(jump_mean_market) \
    X(jump_sigma_market) \
    X(jump_intensity_idio) \
    X(jump_sigma_idio) \
    X(jump_market_variance_share) \
    X(jump_vix_coupling) \
    X(overnight_variance_ratio) \
    /* 240 */ \
    X(garch_beta_dispersion) \
    X(jump_momentum_share) \
    X(volume_persistence) \
    X(volume_innovation_sigma) \
    X(size_effect_smoothness) \
    X(size_effect_exponent) \
    X(spread_size_smoothness) \
    X(spread_size_exponent) \
    X(book_depth_coefficient) \
    X(book_depth_exponent) \
    /* 250 */ \
    X(book_depth_reach) \
    X(book_depth_nesting) \
    X(book_shared) \
    X(book_refill_half_life) \
    X(book_resting) \
    X(book_arrival_shuffle) \
    X(book_cross_at_limit) \
    X(fill_impact_coefficient) \
    X(impact_memory_coefficient) \
    X(impact_memory_half_life) \
    /* 260 */ \
    X(impact_memory_slow_half_life) \
    X(impact_memory_slow_weight) \
    X(impact_memory_crossover) \
    X(impact_memory_refill) \
    X(vix_mean_reversion) \
    X(vix_decay_ratio) \
    X(vix_jump_intensity) \
    X(vix_jump_scale) \
    X(vix_return_level_exponent) \
    X(vix_return_exponent_up) \
    /* 270 */ \
    X(vix_return_level_exponent_up) \
    X(vix_innovation_sigma) \
    X(vix_innovation_return_sigma) \
    X(vix_jump_level_scale) \
    X(vix_jump_return_intensity) \
    X(sector_vol_alpha) \
    X(sector_vol_beta) \
    X(idio_vol_alpha) \
    X(idio_vol_beta) \
    X(idio_vol_jump_bump) \
    /* 280 */ \
    X(jump_idio_excitation) \
    X(jump_idio_excitation_decay) \
    X(jump_idio_vix_decoupled) \
    X(forced_flow_gain) \
    X(forced_flow_threshold) \
    X(forced_flow_beta_exponent) \
    X(forced_flow_reservoir) \
    X(forced_flow_replenish) \
    X(vix_realised_vol_weight) \
    X(vix_level_identity) \
    /* 290 */ \
    X(vix_variance_premium) \
    X(vix_return_source) \
    X(vix_cycle_amplitude) \
    X(vix_return_gain) \
    X(vix_return_gain_up) \
    X(vix_return_exponent) \
    X(vix_return_clamp) \
    X(vix_target_shock_cap) \
    X(vix_ceiling) \
    X(vix_target_offset) \
    /* 300 */ \
    X(crisis_vix_threshold) \
    X(crisis_epicentre_extra) \
    X(crisis_epicentre_end_sessions) \
    X(usd_crisis_vix_threshold) \
    X(daily_credit_floor_gain) \
    X(mispricing_half_life_days) \
    X(mispricing_phi) \
    X(s_phi_tick) \
    X(momentum_theta) \
    X(mispricing_cap) \
    /* 310 */ \
    X(crowd_valuation_gain) \
    X(crowd_momentum_gain) \
    X(crowd_lean_cap) \
    X(price_breaker_fraction) \
    X(price_hard_cap) \
    X(breaker_up) \
    X(breaker_down)

#define QV_COUNT_PARAM_FIELD(name) +1
inline constexpr std::size_t MODEL_PARAM_COUNT = 0 QV_MODEL_PARAM_FIELDS(QV_COUNT_PARAM_FIELD);
#undef QV_COUNT_PARAM_FIELD

/// The fields recomputed from others, never set by name: the half-life's pair and the breaker's.
inline constexpr auto DERIVED_PARAM_NAMES = std::to_array<std::string_view>(
    {"mispricing_phi", "s_phi_tick", "breaker_up", "breaker_down"});

/// Every field but the derived ones is settable (params.cpp checks SETTABLE_NAMES against this).
inline constexpr std::size_t SETTABLE_PARAM_COUNT = MODEL_PARAM_COUNT - DERIVED_PARAM_NAMES.size();

/// One (name, value) entry of the parameter surface.
struct ParamPair {
    std::string_view name;
    double value;

    friend bool operator==(const ParamPair&, const ParamPair&) = default;
};

/// The model's coefficients. Immutable once built: every change is a new record from
/// with_override. Compared and hashed only through to_pairs and the digest.
struct ModelParams {
#define QV_DECLARE_PARAM_FIELD(name) double name;
    QV_MODEL_PARAM_FIELDS(QV_DECLARE_PARAM_FIELD)
#undef QV_DECLARE_PARAM_FIELD

    /// The record stored as `values`, in field order.
    static ModelParams from_values(const std::array<double, MODEL_PARAM_COUNT>& values);
    /// Every field's value, in field order.
    std::array<double, MODEL_PARAM_COUNT> values() const;

    /// A copy of the shipped preset named exactly `name` (byte comparison), or nothing.
    static std::optional<ModelParams> preset(std::string_view name);

    /// The value named `name`: a carried read-only constant or sector sigma first, else one of
    /// the fields other than breaker_up and breaker_down; nothing for any other name.
    std::optional<double> get(std::string_view name) const;

    /// A copy with one coefficient set (a zero of either sign stored as +0.0), or the refusal;
    /// this record is never changed.
    Outcome<ModelParams> with_override(std::string_view name, double value) const;

    /// Every named value (settable, derived pair, carried constants, sector sigmas), sorted by
    /// name bytes.
    std::vector<ParamPair> to_pairs() const;
};

static_assert(sizeof(ModelParams) == MODEL_PARAM_COUNT * sizeof(double),
              "ModelParams must be exactly one double per field: positions are the stored format");

/// A field's name and where it lives in the record.
struct ParamField {
    std::string_view name;
    double ModelParams::*member;
};

/// Every field, in declaration order.
extern const std::array<ParamField, MODEL_PARAM_COUNT> PARAM_FIELDS;

/// The names callers may set, in the fixed order they are listed to callers.
extern const std::array<std::string_view, SETTABLE_PARAM_COUNT> SETTABLE_NAMES;

/// Constants the model uses as fixed values: readable by name and part of the digest, never
/// settable.
inline constexpr auto CARRIED_READ_ONLY = std::to_array<std::pair<std::string_view, double>>({
    {"daily_shock_cap", 0.15},
    {"rate_adjustment_floor", 0.5},
    {"growth_duration_scale", 2.0},
    {"loss_making_price_to_book", 1.2},
    {"fair_value_floor", 0.01},
    {"default_sector_anchor_pe", 18.0},
    {"book_levels", 10.0},
    {"inventory_limit_levels", 12.0},
    {"inflation_target", 2.0},
    {"phillips_curve_coeff", 0.2},
    {"oil_baseline", 75.0},
    {"gold_equilibrium_base", 2200.0},
    {"gold_mean_reversion", 0.002},
    {"fiscal_multiplier", 0.3},
});

/// Followed by a sector key, names that sector's daily sigma (read-only).
inline constexpr std::string_view SECTOR_DAILY_SIGMA_PREFIX = "sector_daily_sigma_";

/// A carried constant, or a sector's daily sigma by "sector_daily_sigma_<key>"; else nothing.
std::optional<double> carried_read_only(std::string_view name);

/// The shipped presets' names in listing order. There is no "pt-v17".
inline constexpr auto PRESET_NAMES = std::to_array<std::string_view>({
    "pt-v1",  "pt-v2",  "pt-v3",  "pt-v4",  "pt-v5",  "pt-v6",  "pt-v7",
    "pt-v8",  "pt-v9",  "pt-v10", "pt-v11", "pt-v12", "pt-v13", "pt-v14",
    "pt-v15", "pt-v16", "pt-v18", "pt-v19", "pt-v20", "pt-v21",
});

/// The preset an engine uses when the caller names no model.
inline constexpr std::string_view DEFAULT_PRESET = "pt-v21";

namespace params {

/// The settable names in their fixed order, as a new list.
std::vector<std::string_view> settable_names();

}  // namespace params
}  // namespace qv
