#pragma once
// How a model vector is identified: its digest and fingerprint, and the identity claims a preset
// makes about its own dials.

#include "params.h"
#include "sha256.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Switches and dials left out of the digest while their value is 0.0 (either sign): at 0.0
/// each is the model that existed before it, so adding one moves no fingerprint. Sized by its
/// list, which no other count fixes.
inline constexpr auto DIGEST_SILENT_AT_ZERO = std::to_array<std::string_view>({
    "book_arrival_shuffle", "book_cross_at_limit", "book_depth_nesting", "buyback_accrual",
    "corporate_spread_cycle", "corporate_spread_equity_gain", "corporate_spread_equity_half_life",
    "corporate_spread_vix_cut", "cycle_equity_hazard", "cycle_equity_hazard_knee",
    "cycle_equity_hazard_opening", "cycle_nowcast_accuracy", "cycle_publication_lag_draw",
    "dividend_buyback_substitution", "dividend_payout_share",
    "earnings_anticipation_drift_half_life", "earnings_anticipation_drift_share",
    "earnings_cycle_report_share", "earnings_followthrough_sigma", "earnings_session_sigma",
    "earnings_surprise_df", "earnings_surprise_sigma", "earnings_volume_multiple",
    "fair_value_market_excess_share", "fair_value_relative_half_life", "fair_value_relative_knee",
    "fair_value_vix_release_half_life", "fed_drawdown_hold", "fed_growth_cut", "fed_put_carry",
    "fed_put_emergency_vix", "fed_put_gain", "fed_put_half_life", "fed_put_threshold",
    "fed_stress_cut", "fed_stress_hold", "idio_vol_alpha", "idio_vol_beta", "idio_vol_jump_bump",
    "impact_memory_coefficient", "impact_memory_crossover", "impact_memory_half_life",
    "impact_memory_refill", "impact_memory_slow_half_life", "impact_memory_slow_weight",
    "macro_pins_hold", "market_beta_normalise", "market_day_tail_df",
    "market_day_tail_state_share", "market_prehistory_sessions", "market_prehistory_valuation",
    "market_vol_cycle_cap_relative", "market_vol_cycle_expansion", "market_vol_cycle_half_life",
    "market_vol_cycle_pin_neutral", "market_vol_cycle_pin_phase", "market_vol_cycle_ratio",
    "market_vol_cycle_recovery_release", "market_vol_cycle_recovery_scale",
    "market_vol_cycle_relative", "market_vol_cycle_relative_calm",
    "market_vol_cycle_release_half_life", "market_vol_cycle_trough_release", "market_vol_leverage",
    "market_vol_leverage_down", "market_vol_leverage_half_life", "market_vol_leverage_standardise",
    "market_vol_slow_gamma", "order_flow_depth_law", "overnight_idio_df", "overnight_idio_share",
    "overnight_market_share", "pinned_vix_calm_knee", "pinned_vix_calm_share",
    "pinned_vix_feedback", "pinned_vix_priced_cap", "pinned_vix_variance_share",
    "policy_anticipation", "policy_anticipation_cut_share", "rate_close_remark",
    "rate_intraday_live", "treasury_haven_gain", "treasury_path_half_life",
    "treasury_path_pricing", "treasury_policy_damping", "treasury_put_pricing",
    "vix_stress_premium", "vix_stress_premium_cap", "vix_stress_premium_knee",
    "unemployment_natural_pull", "unemployment_okun_coefficient", "unemployment_natural_rate",
    "oil_inventory_reversion", "oil_inflation_passthrough",
});

/// A dial left out of the digest while it holds exactly its default's bits.
struct SilentDefault {
    std::string_view name;
    double value;
};

/// Dials that are read only while a silent-at-zero switch is set.
inline constexpr auto DIGEST_SILENT_AT_DEFAULT = std::to_array<SilentDefault>({
    {"fed_stress_vix", 30.0},
    {"dividend_growth_cutoff", 0.3},
    {"dividend_yield_ceiling", 2.0},
    {"fed_stress_inflation_gap", 1.0},
    {"dividend_adjustment_speed", 0.4},
});

/// A shipped preset's name and its digest.
struct PresetDigest {
    std::string_view name;
    std::string digest;  // 64 lower-case hex characters
};

/// Every shipped preset's digest, in PRESET_NAMES order. Computed once, on first use, safe
/// from any thread; the reference stays valid for the life of the process.
const std::vector<PresetDigest>& shipped_digests();

/// 0.9416 - garch_alpha - garch_gamma / 2, in that order of operations.
double garch_beta_image(const ModelParams& params);
/// vix_return_exponent - 1.
double level_exponent_image(const ModelParams& params);
/// vix_return_gain * vix_return_clamp ** vix_return_exponent * 10 ** -vix_return_level_exponent.
double cap_image(const ModelParams& params);

/// A preset's claim that one dial follows from others by a formula.
struct IdentityClaim {
    std::string_view dial;
    std::string_view identity;    // the formula and what it means, as shown to callers
    std::string_view claimed_by;  // a preset name
    double (*image)(const ModelParams&);  // the value the identity gives the dial
    double tolerance;             // the largest |dial - image| that still holds
};

inline constexpr std::array<IdentityClaim, 3> IDENTITY_CLAIMS = {{
    {"vix_target_shock_cap",
     "vix_return_gain * vix_return_clamp ** vix_return_exponent * 10 ** "
     "-vix_return_level_exponent, the down spike's supremum at the VIX state floor",
     "pt-v19", &cap_image, 0.001},
    {"vix_return_level_exponent", "vix_return_exponent - 1, the standardised down law", "pt-v19",
     &level_exponent_image, 1e-9},
    {"garch_beta",
     "0.9416 - garch_alpha - garch_gamma / 2, the GJR persistence identity at the tape's "
     "per-name decay rate",
     "pt-v19", &garch_beta_image, 0.0001},
}};

/// The claims `preset_name` makes, in IDENTITY_CLAIMS order; none for any name but "pt-v19".
std::vector<IdentityClaim> identity_claims_of(std::string_view preset_name);

/// A claim that does not hold on a vector.
struct Inconsistency {
    std::string dial;
    std::string identity;
    std::string claimed_by;
    double expected;   // the claim's image of the vector
    double actual;     // the dial's value on the vector, NaN when the dial is unreadable
    double tolerance;
};

/// "<dial> is <actual> where <claimed_by> claims <expected> (<identity>), a gap of <gap> against
/// a tolerance of <tolerance>", numbers as in refusal texts.
std::string to_string(const Inconsistency& inconsistency);

/// SHA-256 over the record's named values, silent entries left out: 64 lower-case hex characters.
std::string params_digest(const ModelParams& params);

/// The name of the shipped preset with the same digest, else "custom-" and eight hex characters
/// of the digest.
std::string params_fingerprint(const ModelParams& params);

/// The claims that do not hold on `params`, in the claims' order.
std::vector<Inconsistency> claimed_inconsistencies(const ModelParams& params,
                                                   std::span<const IdentityClaim> claims);

namespace params {

/// Two lower-case hex characters per byte; the engine's state hash shares it.
using qv::lower_hex;

}  // namespace params
}  // namespace qv
