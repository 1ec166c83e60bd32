#pragma once
// Formulas several model steps share, written once so every caller gets the same bits: the
// VIX coupling of a variance or sigma, the size factor by market cap, the crisis weight, the
// crisis epicentre's solve and the stationary width of the daily mispricing process.

#include "params.h"
#include "portable_math.h"

#include <optional>

namespace qv::market {

using math::TWO_PI;

/// q^p as the VIX-coupled laws take it: the square, exactly, when p is 2.
double vix_power(double q, double p);

/// The standard normal density at x.
double standard_normal_density(double x);

/// (1 − c) + c q^p (vix_power), the factor a coupled quantity takes from the VIX ratio `q`
/// under `coupling` c and `exponent` p; exactly 1 when c is 0, whatever q is.
double vix_ratio_factor(double coupling, double q, double exponent);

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

/// The market factor's measured share of a name's variance, which the epicentre solve holds.
inline constexpr double EPICENTRE_MARKET_SHARE = 0.3916;
/// The epicentre sector's measured share of the roster's non-market variance.
inline constexpr double EPICENTRE_SECTOR_SHARE = 0.1019;
/// The ends of the open interval of `crisis_epicentre_extra` where both solved squares are
/// positive.
inline constexpr double EPICENTRE_EXTRA_MIN = 0.6052382524776199;
inline constexpr double EPICENTRE_EXTRA_MAX = 4.030704223471692;

/// One value of the crisis epicentre's solve for the epicentre sector's names and for every
/// other name.
struct EpicentreParts {
    double home;  // the epicentre sector's names (U for the squares)
    double away;  // every other name (D for the squares)
};

/// The multiples of a name's non-market variance the solve asks for at `extra`, before any
/// floor: with q = extra² − 1, D = (q × −0.03990404 + 0.6084) / ((q × 0.1019 + 1) × 0.6084)
/// and U = q × 0.3916 / 0.6084 + extra² × D, evaluated in exactly that order.
EpicentreParts epicentre_squares(double extra);

/// The factors the epicentre's names and the others carry: the square roots of the squares,
/// each floored at 0 first (a NaN stays NaN).
EpicentreParts epicentre_gains(double extra);

/// The defaults of the daily mispricing process sₜ = (φ + θ)·sₜ₋₁ − θ·sₜ₋₂ + εₜ.
inline constexpr double DAILY_MISPRICING_PHI = 0.9885140203528962;
inline constexpr double DAILY_MISPRICING_THETA = 0.25;

/// The standard deviation the daily mispricing process reaches at rest under innovations of
/// `innovation_sigma`: √(σ² (1 + θ) / ((1 − θ)((1 + θ)² − (φ + θ)²))). Nothing when the
/// parameters have no stationary width (a denominator not above 0, or a non-finite variance).
std::optional<double> stationary_mispricing_sigma(double innovation_sigma, double phi,
                                                  double theta);

}  // namespace qv::market
