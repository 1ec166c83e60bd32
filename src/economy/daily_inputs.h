#pragma once
// What one daily macro step reads besides the economy it moves: the day's shocks record, the
// pins set for the day, and the dials and engine readings the step and its pure rules (the
// volatility index and the yield curve) take. The rate indices' live marks build the same
// record and replay the same rules with every random term at zero.

#include "economy/state.h"

#include <cstdint>
#include <optional>

namespace qv::economy {

/// The series a caller can pin for one day; the code is the bit in the day's pin mask.
enum class MacroPin : std::uint8_t {
    vix = 0,
    corporate_bond_yield = 1,
    cycle = 2,
    treasury_yield_10y = 3,
    treasury_yield_2y = 4,
    federal_funds_rate = 5,
    inflation_rate = 6,
    gdp_growth = 7,
    unemployment_rate = 8,
    fear_greed_index = 9,
    oil_price = 10,
    qe_pe_boost = 11,
    qe_assets_ratio = 12,
    tariff_rate = 13,
    corporate_spread = 14,
};

/// The pin's bit in a pin mask.
constexpr std::uint16_t pin_bit(MacroPin pin) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(pin));
}

/// Whether `mask` pins `pin`.
constexpr bool is_pinned(std::uint16_t mask, MacroPin pin) { return (mask & pin_bit(pin)) != 0; }

/// The day's shocks record. No caller injects macro shocks, so the injected-shock terms of the
/// series (GDP, VIX, oil, inflation) are all 0 and the record carries none.
struct MacroShocks {
    double sigma;          // noise scale of the series, 1.0 at a close
    double market_return;  // pct, the day's cap-weighted return
    std::int64_t day;      // the day number the calendar reads
    std::int64_t minute;   // the day's time in minutes from the start, meetings are dated in it
};

/// The pinned values a held pin writes back after the series, the cycle and the bank.
struct HeldPins {
    std::optional<double> federal_funds_rate;
    std::optional<double> treasury_yield_10y;
    std::optional<double> treasury_yield_2y;
    std::optional<double> inflation_rate;
    std::optional<double> gdp_growth;
    std::optional<double> unemployment_rate;
    std::optional<double> oil_price;
    std::optional<double> fear_greed_index;
    std::optional<double> vix;
    std::optional<double> tariff_rate;
    std::optional<double> qe_pe_boost;
    std::optional<double> qe_assets_ratio;
    std::optional<CyclePhase> cycle_phase;
};

/// The flags and dials the daily step reads, built once before its series run. Rates in pct.
struct DailyInputs {
    std::optional<double> vix_target_floor;           // points
    std::optional<double> spread_multiplier_before;   // priced credit-spread multiplier, M0
    std::optional<double> spread_multiplier_after;    // after the day's nowcast, M1
    double treasury_10y_noise;
    double treasury_2y_noise;
    double flight_to_quality_gain;
    bool flight_to_quality_day;
    bool corporate_yield_daily;
    double treasury_put_term;           // pct the curve prices of the Fed put's cut
    double treasury_path_term;          // pct, treasury_path_pricing × treasury_policy_path
    double policy_anticipation_priced;  // pct; 0 while policy_anticipation is off
    double treasury_policy_damping;
    double treasury_haven_gain;
    double corporate_spread_vix_cut;
    double corporate_spread_equity_gain;
    double equity_gap_decay;  // per step; 0 while neither equity-gap reader is on
    bool vix_pinned;
    bool corporate_yield_pinned;
    bool ten_year_held;  // pinned and held
    bool two_year_held;  // pinned and held
    std::int64_t days_per_year;
    std::int64_t days_per_month;
    bool calendar_365;
    std::optional<CyclePhase> published_phase;
    double published_growth;           // pct
    bool fear_greed_published_inputs;  // fear and greed read the published phase and growth
    MacroShocks shocks;
    double vix_mean_reversion;
    double vix_decay_ratio;
    double vix_anchor_reversion;
    double anchor_level;  // points: the engine's vix_anchor times the level correction
    double vix_anchor_weight;
    double vix_anchor_memory;
    double macro_compound_days_per_year;
    bool cycle_us_calibration;
    double vix_anchor_centre;
    double vix_anchor_weight_level;
    double vix_anchor_weight_level_cap;
    double vix_anchor_weight_level_knee;
    bool vix_anchor_weight_level_below;
    bool vix_anchor_weight_level_knee_fixed;
    double raw_anchor;    // points, the engine's vix_anchor
    double cycle_factor;  // the market-volatility cycle's factor on the anchor, 1 when off
    double vix_jump_intensity;
    double vix_jump_scale;
    double vix_return_gain;
    double vix_realised_vol_weight;
    double vix_return_source;
    double vix_cycle_amplitude;
    double market_return;     // pct, measured from the roster; 0 while no reader needs it
    double realised_vol_vix;  // points, annualised
    double vix_return_gain_up;
    bool vix_level_identity;
    double identity_vix_daily;  // sqrt(V) × 100: the index's daily move deviation, pct
    double vix_return_exponent;
    double vix_return_clamp;
    double vix_target_shock_cap;
    double vix_ceiling;
    double vix_target_offset;
    double vix_return_level_exponent;
    double vix_return_exponent_up;
    double vix_return_level_exponent_up;
    double vix_innovation_sigma;
    double vix_innovation_return_sigma;
    double vix_jump_level_scale;
    double vix_jump_return_intensity;
    double inflation_reversion;
    double inflation_ceiling;
    double inflation_floor;
    double crisis_vix_threshold;
    double usd_crisis_vix_threshold;
    double daily_credit_floor_gain;
    double oil_supply_response;
    double oil_opec_symmetry;
    double oil_seasonality_target;
    double trough_growth_floor;
    double phase_target_range_draw;
    double unemployment_adjustment_share;  // per month; 0 while the half-life is 0
    double unemployment_natural_pull;
    double unemployment_okun_coefficient;
    double unemployment_natural_rate;
    double oil_inventory_reversion;
    double oil_inflation_passthrough;
    double vix_anchor_slow;            // the anchor memory, a log deviation
    double vix_target_premium_points;  // the standing premium on the VIX target
};

/// Whether `day` starts a period of `length` steps; day 0 starts every period.
inline bool starts_period(std::int64_t day, std::int64_t length) {
    if (length <= 0) return false;
    return day % length == 0;
}

/// Steps of a quarter: 90 on the 365-day calendar, else three months.
inline std::int64_t quarter_days(const DailyInputs& in) {
    return in.calendar_365 ? 90 : 3 * in.days_per_month;
}

}  // namespace qv::economy
