/*
 * Sets how strongly a company's variance persists, from its cap, and then moves that variance by
 * one day's return. The beta of the first step feeds the second, where it sets the half-life from
 * which the component decays are derived. The cascade array is the state carried between calls:
 * components are advanced in place, while the blended result is only returned.
 */
#include "market/garch.h"

#include "domain_bounds.h"
#include "numeric.h"
#include "portable_math.h"

namespace qv::market {

namespace {

// The ceiling is applied first, so the floor wins when the two multiples cross. Both scale
// with the base, which the VIX coupling scales without a bound of its own, so the result then
// saturates at the largest variance.
double clamp_to_base(const ModelParams& params, double variance, double base_variance) {
    return saturated_variance(
        nan_max(nan_min(variance, base_variance * params.garch_ceiling_multiple),
                base_variance * params.garch_floor_multiple));
}

}  // namespace

double garch_beta_for(const ModelParams& params, double market_cap) {
    if (params.garch_beta_dispersion == 0.0 || !(market_cap > 0.0)) return params.garch_beta;
    // The log distance saturates at a factor of e³, about 20, so caps above roughly 400 billion or
    // below 1 billion get the full dispersion.
    const double x = nan_clamp(math::log(market_cap / 2e10) / 3.0, -1.0, 1.0);
    const double beta = params.garch_beta + params.garch_beta_dispersion * x;
    const double cap = 0.97 - params.garch_alpha - params.garch_gamma / 2.0;
    return nan_max(nan_min(beta, cap), 0.0);
}

double update_garch_cascade(const ModelParams& params,
                            std::array<double, GARCH_CASCADE_CAPACITY>& cascade, double beta,
                            double r, double base_variance) {
    const double alpha = params.garch_alpha;
    const double gamma = params.garch_gamma;
    const double persistence = alpha + beta + gamma / 2.0;
    const double r2 = r * r;
    // Yesterday's first component is read before the loop overwrites it, since the single update
    // lags on it.
    const double lag = cascade[0];
    const std::size_t count = static_cast<std::size_t>(
        to_count(params.garch_cascade_components, GARCH_CASCADE_CAPACITY));
    // With no component the mean is undefined, so K = 0 takes the single update alone.
    const bool cascades = count > 0 && persistence > 0.0 && persistence < 1.0;

    double mean = 0.0;
    if (cascades) {
        const double ln_half = math::log(0.5);
        const double half_life = ln_half / math::log(persistence);
        const double shock = (r < 0.0 ? alpha + gamma : alpha) * r2;
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            const double horizon =
                half_life * math::pow(params.garch_cascade_ratio, static_cast<double>(k));
            // At k = 0 the decay equals the persistence, so b comes back to `beta`; with a ratio
            // above 1, later components decay more slowly.
            const double decay = math::exp(ln_half / horizon);
            const double b = nan_max(decay - alpha - gamma / 2.0, 0.0);
            // The last term makes the base the resting point: for symmetric returns the shock
            // averages (α + γ/2) times the variance, and the weights then sum to 1.
            const double next = b * cascade[k] + shock +
                                base_variance * (1.0 - alpha - gamma / 2.0 - b);
            cascade[k] = clamp_to_base(params, next, base_variance);
            sum += cascade[k];
        }
        mean = sum / static_cast<double>(count);
    }

    const double scaled = params.garch_omega_sector_scaled;
    const double omega =
        scaled == 0.0 ? params.garch_omega
                      : scaled * base_variance * nan_max(1.0 - persistence, 0.0) +
                            (1.0 - scaled) * params.garch_omega;
    double single = omega + alpha * r2 + beta * lag;
    if (r < 0.0) single += gamma * r2;
    single = clamp_to_base(params, single, base_variance);

    if (!cascades) return single;
    const double weight = params.garch_cascade_weight;
    return mean * weight + (1.0 - weight) * single;
}

}  // namespace qv::market
