/*
 * Carries the market factor's daily variance from one session to the next and gives the VIX-forced
 * level it reverts to. During a session add_day_move sums log moves into day_factor;
 * close_day_scaled then smooths the VIX, derives the targets, updates the fast and slow
 * components, blends them, applies the leverage multiplier and resets the sum. Order matters in
 * the close, because several steps read what the previous close stored before it is overwritten.
 * Components and their blend are held within a MarketBand. The sector sigmas and the intraday
 * factor do not touch this state.
 */
#include "market/factor_vol.h"

#include "domain_bounds.h"
#include "market/calendar.h"
#include "market/factors.h"
#include "numeric.h"
#include "portable_math.h"

namespace qv::market {

namespace {

// Targets before any clamp: the fast one and the slow one with its damped coupling.
struct ForcedTargets {
    double fast;
    double slow;
};

ForcedTargets forced_targets(const ModelParams& params, double anchor, double vix,
                             double scale) {
    double base = market_base_variance(params);
    if (scale != 1.0) base *= scale;
    // The anchor follows the VIX in this call but precedes it in forced_targets' own parameters.
    // Both are doubles, so a swap would compile and invert the ratio.
    const ForcedFactors f = vix_forced_factors(params, vix, anchor);
    return {base * f.fast, base * f.slow};
}

// The fourth moment of the GJR update under normal shocks; below 1 keeps it finite.
double fourth_moment(double a, double b, double gamma) {
    return b * b + b * gamma + 2.0 * a * b + 3.0 * (a * a) + 3.0 * a * gamma +
           1.5 * (gamma * gamma);
}

// Slightly under 1, so the search in alpha_beta_at stops short of the point where the moment
// diverges.
constexpr double FOURTH_MOMENT_EDGE = 0.999;

}  // namespace

double MarketBand::keep(double v, NanRule rule) const {
    if (rule == NanRule::contain) return num_max(num_min(v, ceiling), floor);
    return nan_max(nan_min(v, ceiling), floor);
}

// The sigma is never checked, so its square times a multiple may pass the largest variance:
// the band's edges then saturate there, and with them every variance it keeps.
MarketBand market_band(const ModelParams& params) {
    const double base = market_base_variance(params);
    return MarketBand{saturated_variance(base * params.market_vol_floor_multiple),
                      saturated_variance(base * params.market_vol_ceiling_multiple)};
}

ForcedFactors vix_forced_factors(const ModelParams& params, double vix, double anchor) {
    const double q = vix / anchor;
    double exponent = params.market_vol_vix_exponent;
    // The separate exponent below the anchor counts only when it is not 0; a 0 there means the
    // main exponent serves both sides.
    if (q < 1.0 && params.market_vol_vix_exponent_below != 0.0) {
        exponent = params.market_vol_vix_exponent_below;
    }
    const double f = vix_power(q, exponent);
    const double c = params.market_vol_vix_coupling;
    // Mixes a constant 1 with the VIX power, so a coupling of 0 ignores the VIX. With c = 0.5 and
    // f = 2.25 the fast loading is 1.625; a damp of 0.5 cuts the slow coupling to 0.25 and its
    // loading to 1.3125.
    const double fast = (1.0 - c) + c * f;
    const double damp = params.market_vol_slow_vix_damp;
    if (damp == 0.0) return {fast, fast};
    const double slow_c = c * (1.0 - damp);
    return {fast, (1.0 - slow_c) + slow_c * f};
}

double blended_market_variance(const ModelParams& params, const MarketBand& band, double fast,
                               double slow, NanRule rule) {
    const double w = params.market_vol_slow_weight;
    // Here `fast` comes back without a clamp, so a caller that needs it within the band must clamp
    // it, as forced_level and the close do.
    if (w == 0.0) return fast;
    return band.keep((1.0 - w) * fast + w * slow, rule);
}

double leverage_multiplier(const ModelParams& params, double leverage_memory) {
    const double lambda = params.market_vol_leverage;
    const double h = half_life_decay(params.market_vol_leverage_half_life);
    const double down = params.market_vol_leverage_down;
    const double kept = 1.0 - down;
    // The memory averages x - kappa with weight 1 - h, so its stationary variance is (1 - h) / (1
    // + h) times that of one day's term. The last factor is that term's variance for a standard
    // normal move whose up side is scaled by 1 - down: 1 when down is 0, about 0.341 when down is
    // 1.
    const double drift = lambda * lambda / 2.0 * (1.0 - h) / (1.0 + h) *
                         ((kept * kept + 1.0) / 2.0 - down * down / TWO_PI);
    return math::exp(lambda * leverage_memory - drift);
}

double MarketVarianceState::forced_level(const ModelParams& params, double anchor, double vix,
                                         double scale) const {
    const ForcedTargets targets = forced_targets(params, anchor, vix, scale);
    const MarketBand band = market_band(params);
    constexpr NanRule rule = NanRule::propagate;
    // Takes the VIX as given, without smoothing, and leaves out the leverage multiplier.
    if (params.market_vol_slow_weight == 0.0) return band.keep(targets.fast, rule);
    return blended_market_variance(params, band, band.keep(targets.fast, rule),
                                   band.keep(targets.slow, rule), rule);
}

double MarketVarianceState::smooth_vix(const ModelParams& params, double vix) {
    const double n = params.market_vol_vix_smooth;
    if (n == 0.0) return vix;
    // The first call has no average yet and starts from `vix` itself, so it returns `vix`.
    const double previous = smoothed_vix.value_or(vix);
    // With n = 9 the weight is 0.2, so an average of 20 meeting a VIX of 30 moves to 22. Each call
    // moves the average again, so it belongs once in a session.
    smoothed_vix = previous + 2.0 / (n + 1.0) * (vix - previous);
    return *smoothed_vix;
}

void MarketVarianceState::step_leverage_memory(const ModelParams& params) {
    const double down = params.market_vol_leverage_down;
    const double standardise = params.market_vol_leverage_standardise;
    const double base = market_base_variance(params);
    // Up moves are shrunk by `down` before they enter the memory; down moves count in full.
    const double d = day_factor >= 0.0 ? (1.0 - down) * day_factor : day_factor;
    double x = 0.0;
    double kappa = 0.0;
    if (base == 0.0) {
        // A flat market factor (a sigma of 0) makes no move, so it leaves nothing to remember.
    } else if (standardise == 0.0) {
        x = -d / params.market_factor_sigma;
        // Shrinking only up moves gives x a positive mean, down / sqrt(2π) in units of the day's
        // standard deviation. Subtracting kappa centres the daily term, as the drift in
        // leverage_multiplier assumes.
        if (down != 0.0) kappa = down * math::sqrt(variance / base) / math::SQRT_TWO_PI;
    } else {
        // Interpolates geometrically between the base sigma and the day's own: at standardise = 1
        // the scale is sqrt(variance), at 0.5 it is the geometric mean of the two.
        const double scale = math::pow(base, (1.0 - standardise) / 2.0) *
                             math::pow(variance, standardise / 2.0);
        x = -d / scale;
        if (down != 0.0) kappa = down * math::sqrt(variance) / scale / math::SQRT_TWO_PI;
    }
    const double h = half_life_decay(params.market_vol_leverage_half_life);
    // The minus sign in x makes a falling market raise the memory, and a positive leverage then
    // raises the variance. On a flat factor both terms are 0 and the memory just decays.
    leverage_memory = h * leverage_memory + (1.0 - h) * (x - kappa);
}

void MarketVarianceState::add_day_move(double move) {
    day_factor = saturated_log(day_factor + move);
}

MarketVarianceTargets MarketVarianceState::close_day_scaled(const ModelParams& params,
                                                            double anchor, double vix,
                                                            double scale) {
    // Comes first so that the targets below use the smoothed VIX.
    vix = smooth_vix(params, vix);
    const ForcedTargets targets = forced_targets(params, anchor, vix, scale);
    const MarketBand band = market_band(params);
    constexpr NanRule rule = NanRule::propagate;
    const double lambda = params.market_vol_leverage;
    const double w = params.market_vol_slow_weight;

    double d = day_factor;
    if (lambda != 0.0) {
        const double effective = blended_market_variance(params, band, fast, slow, rule);
        // The stored variance includes the last leverage multiplier, but the components do not, so
        // the move is rescaled to their level. With effective = 0.0001 and variance = 0.0004, a
        // day of -0.02 counts as -0.01. The test above 0 avoids a division by zero.
        if (variance > 0.0 && effective > 0.0) d = day_factor * math::sqrt(effective / variance);
    }

    // Without leverage or a slow part the fast component is the variance itself.
    const double previous = lambda == 0.0 && w == 0.0 ? variance : fast;
    const AlphaBeta loadings = alpha_beta_at(params, previous, targets.fast);
    const double a = loadings.alpha;
    const double b = loadings.beta;
    const double gamma = params.market_vol_gamma;
    // A GJR step whose weights sum to 1 on average, since gamma applies to down moves only and
    // half of it is charged to the target. With a = 0.1, b = 0.8, gamma = 0, previous and target
    // both 0.0001 and d = -0.02, the result is 0.00008 + 0.00004 + 0.00001 = 0.00013.
    fast = band.keep(b * previous + (d < 0.0 ? a + gamma : a) * (d * d) +
                         targets.fast * (1.0 - a - b - gamma / 2.0),
                     rule);

    if (w != 0.0) slow = slow_step(params, slow, d, targets.slow);
    double v = blended_market_variance(params, band, fast, slow, rule);
    if (lambda != 0.0) {
        // Reads the variance before this close stores the new one.
        step_leverage_memory(params);
        // The memory already holds today's move here. The multiplier can push a blended variance
        // out of the band, hence the second clamp.
        v = band.keep(v * leverage_multiplier(params, leverage_memory), rule);
    }

    variance = v;
    // Keeps the raw session move, not the rescaled d, and must run before the reset.
    previous_day_factor = day_factor;
    day_factor = 0.0;
    if (w == 0.0) return {targets.fast, std::nullopt};
    return {targets.fast, targets.slow};
}

AlphaBeta alpha_beta_at(const ModelParams& params, double v, double target) {
    const double alpha = params.market_vol_alpha;
    const double beta = params.market_vol_beta;
    const double gamma = params.market_vol_gamma;
    const double excursion = params.market_vol_alpha_excursion;
    if (v <= 0.0 || target <= 0.0 || excursion == 0.0) return {alpha, beta};
    // If the unshifted loadings already reach the edge there is no room to shift. Passing this
    // test also makes lo = 0 a valid start for the bisection.
    if (!(fourth_moment(alpha, beta, gamma) < FOURTH_MOMENT_EDGE)) return {alpha, beta};

    // The widest shift of loading from β to α that keeps the fourth moment finite.
    double lo = 0.0;
    double hi = 0.5;
    // lo stays a shift that passes the test, so it can be used as it stands. Sixty halvings of 0.5
    // leave a gap near 4e-19. With alpha = 0.1, beta = 0.8 and gamma = 0 the widest shift is about
    // 0.207.
    for (int step = 0; step < 60; ++step) {
        const double mid = (lo + hi) / 2.0;
        if (fourth_moment(alpha + mid, beta - mid, gamma) >= FOURTH_MOMENT_EDGE) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // With a positive excursion, a variance above target moves loading toward the latest shock and
    // one below moves it toward the past. Alpha plus beta is unchanged, so persistence is too.
    const double shift = nan_clamp(excursion * math::log(v / target), -lo, lo);
    return {alpha + shift, beta - shift};
}

double slow_step(const ModelParams& params, double slow, double d, double target) {
    const double persistence = params.market_vol_slow_persistence;
    const double gain = params.market_vol_slow_gain;
    const double gamma = params.market_vol_slow_gamma;
    const double a = persistence * gain;
    const double b = persistence * (1.0 - gain);
    double next = 0.0;
    if (gamma == 0.0) {
        next = b * slow + a * (d * d) + target * (1.0 - a - b);
    } else {
        // Half of gamma comes out of the lagged weight, so the expected persistence stays a + b.
        // With persistence 0.99, gain 0.05 and gamma 0.02, a is 0.0495, lagged is 0.9305 and the
        // target keeps a weight of 0.01.
        const double lagged = b - gamma / 2.0;
        next = lagged * slow + (d < 0.0 ? a + gamma : a) * (d * d) +
               target * (1.0 - a - lagged - gamma / 2.0);
    }
    return market_band(params).keep(next, NanRule::propagate);
}

void sector_sigmas_now_into(const ModelParams& params, double vix, double vix_anchor,
                            std::span<const double> sector_variances,
                            std::vector<double>& sigmas) {
    // Cleared before the early return, so sigmas from an earlier call never survive.
    sigmas.clear();
    if (params.sector_vol_alpha == 0.0 && params.sector_vol_beta == 0.0) return;
    const double base = params.sector_factor_sigma *
                        vix_sigma_multiplier(params.sector_vix_coupling, vix, vix_anchor);
    for (const double variance : sector_variances) {
        // The variance acts as a multiple of the base: 1.44 gives 1.2 times the coupled sigma. A
        // NaN fails the test and gets the plain one.
        sigmas.push_back(variance > 0.0 ? base * math::sqrt(variance) : base);
    }
}

std::vector<double> sector_sigmas_now(const ModelParams& params, double vix, double vix_anchor,
                                      std::span<const double> sector_variances) {
    std::vector<double> sigmas;
    sector_sigmas_now_into(params, vix, vix_anchor, sector_variances, sigmas);
    return sigmas;
}

double intraday_variance_factor() {
    // Each minute's term is divided before summing: dividing the sum once lands one unit in
    // the last place away from the stated constant.
    static const double factor = [] {
        double sum = 0.0;
        for (std::uint32_t i = 0; i < SESSION_MINUTES; ++i) {
            // Maps the minute onto a range from -1 at the open to just under 1 at the last minute,
            // so the profile is 1.2 at i = 0 and 1 at i = 195.
            const double x = 2.0 * i / SESSION_MINUTES - 1.0;
            const double profile = 1.0 + 0.2 * (x * x * x * x);
            sum += profile * profile / SESSION_MINUTES;
        }
        return sum;
    }();
    return factor;
}

}  // namespace qv::market
