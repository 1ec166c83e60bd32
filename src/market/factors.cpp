#include "market/factors.h"

#include "numeric.h"
#include "portable_math.h"

namespace qv::market {

double standard_normal_density(double x) {
    return math::exp(-(x * x) / 2.0) / math::sqrt(TWO_PI);
}

double vix_variance_multiplier(double coupling, double vix, double anchor) {
    if (coupling == 0.0) return 1.0;
    const double q = vix / anchor;
    return 1.0 - coupling + coupling * (q * q);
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

}  // namespace qv::market
