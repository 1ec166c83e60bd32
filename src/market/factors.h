#pragma once
// Formulas several model steps share, written once so every caller gets the same bits: the
// VIX coupling of a variance or sigma, the size factor by market cap, and the crisis weight.

#include "params.h"

namespace qv::market {

/// 2π, the normal density's normaliser.
inline constexpr double TWO_PI = 6.283185307179586;

/// The standard normal density at x.
double standard_normal_density(double x);

/// 1 − c + c (vix / anchor)², the factor a variance takes from the VIX's distance to its
/// anchor; exactly 1 when `coupling` c is 0, whatever vix and anchor are.
double vix_variance_multiplier(double coupling, double vix, double anchor);

/// sqrt(1 − c + c (vix / anchor)²), the same coupling applied to a sigma; exactly 1 when
/// `coupling` is 0.
double vix_sigma_multiplier(double coupling, double vix, double anchor);

/// The idiosyncratic size factor of a company of `market_cap` (currency units): 1.6 up to one
/// billion, 1.3 up to ten, 1.0 up to fifty, else 0.8, blended by `size_effect_smoothness`
/// toward (cap in billions / 25)^(−`size_effect_exponent`) limited to [0.5, 3].
double size_factor(const ModelParams& params, double market_cap);

/// The crisis weight cw in [0, `crisis_blend_cap`]: the VIX's excess over
/// `crisis_vix_threshold`, raised toward `universe_stress` by `universe_stress_weight`, over
/// `crisis_blend_ramp`. 0 when the excess is not above 0 (a NaN excess included).
double crisis_weight(const ModelParams& params, double vix, double universe_stress);

}  // namespace qv::market
