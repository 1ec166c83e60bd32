#include "market/factors.h"

#include "numeric.h"
#include "portable_math.h"

#include <cmath>

namespace qv::market {

double standard_normal_density(double x) {
    return math::exp(-(x * x) / 2.0) / math::SQRT_TWO_PI;
}

double vix_power(double q, double p) { return p == 2.0 ? q * q : math::pow(q, p); }

// A multiplier of a variance or an intensity, so never below 0: a coupling above 1 on a calm
// day, or below 0 on a stressed one, switches what it scales off rather than making it negative.
// A NaN ratio stays NaN.
double vix_ratio_factor(double coupling, double q, double exponent) {
    if (coupling == 0.0) return 1.0;
    return nan_max((1.0 - coupling) + coupling * vix_power(q, exponent), 0.0);
}

double vix_variance_multiplier(double coupling, double vix, double anchor) {
    return vix_ratio_factor(coupling, vix / anchor, 2.0);
}

double vix_sigma_multiplier(double coupling, double vix, double anchor) {
    if (coupling == 0.0) return 1.0;
    return math::sqrt(vix_variance_multiplier(coupling, vix, anchor));
}

double size_factor(const ModelParams& params, double market_cap) {
    const double billions = market_cap / 1e9;
    double size = 0.8;
    if (billions <= 1.0) {
        size = 1.6;
    } else if (billions <= 10.0) {
        size = 1.3;
    } else if (billions <= 50.0) {
        size = 1.0;
    }
    const double smoothness = params.size_effect_smoothness;
    if (smoothness != 0.0 && billions > 0.0) {
        const double smooth =
            nan_clamp(math::pow(billions / 25.0, -params.size_effect_exponent), 0.5, 3.0);
        size = (1.0 - smoothness) * size + smoothness * smooth;
    }
    return size;
}

double crisis_weight(const ModelParams& params, double vix, double universe_stress) {
    double excess = nan_max(vix - params.crisis_vix_threshold, 0.0);
    if (params.universe_stress_weight != 0.0) {
        excess += params.universe_stress_weight * nan_max(universe_stress - excess, 0.0);
    }
    if (!(excess > 0.0)) return 0.0;
    return nan_min(excess / params.crisis_blend_ramp, params.crisis_blend_cap);
}

// 0.6084 is 1 − 0.3916 and 0.03990404 the two shares' product, each written as its decimal
// rather than formed at run time, so the solve's bits do not depend on how it is compiled.
EpicentreParts epicentre_squares(double extra) {
    const double e2 = extra * extra;
    const double q = e2 - 1.0;
    const double away = (q * -0.03990404 + 0.6084) / ((q * EPICENTRE_SECTOR_SHARE + 1.0) * 0.6084);
    const double home = q * EPICENTRE_MARKET_SHARE / 0.6084 + e2 * away;
    return EpicentreParts{.home = home, .away = away};
}

EpicentreParts epicentre_gains(double extra) {
    const EpicentreParts squares = epicentre_squares(extra);
    return EpicentreParts{
        .home = math::sqrt(nan_max(squares.home, 0.0)),
        .away = math::sqrt(nan_max(squares.away, 0.0)),
    };
}

std::optional<double> stationary_mispricing_sigma(double innovation_sigma, double phi,
                                                  double theta) {
    const double s2 = innovation_sigma * innovation_sigma;
    if (!std::isfinite(s2)) return std::nullopt;
    const double a = theta + 1.0;
    const double root_sum = phi + theta;
    const double d = (1.0 - theta) * (a * a - root_sum * root_sum);
    if (!(d > 0.0)) return std::nullopt;
    const double v = s2 * a / d;
    if (!(std::isfinite(v) && v >= 0.0)) return std::nullopt;
    return math::sqrt(v);
}

}  // namespace qv::market
