#pragma once
// The market factor's variance state and the laws that move it at each close: the VIX-forced
// target, the fast and slow components, the level-dependent ARCH loading and the leverage
// memory; with the per-sector sigmas of the moment and the intraday variance factor.
//
// Within these laws a NaN on either side of a comparison or clamp gives NaN.

#include "params.h"

#include <optional>
#include <span>
#include <vector>

namespace qv::market {

/// The market targets a close forced the fast and slow components toward (daily variances).
struct MarketVarianceTargets {
    double target;
    std::optional<double> slow_target;  // present when `market_vol_slow_weight` is not 0
};

/// The market factor's variance state; an engine field, moved once per session by the close.
struct MarketVarianceState {
    std::optional<double> smoothed_vix;  // exponential average of the VIX, index points
    double variance = 0.0;               // daily variance the tick reads
    double day_factor = 0.0;             // log market move summed over the current session
    double fast = 0.0;                   // fast component, a daily variance
    double slow = 0.0;                   // slow component, a daily variance
    double previous_day_factor = 0.0;    // the last closed session's day_factor
    double leverage_memory = 0.0;        // standardised return memory of the leverage effect

    /// The VIX-forced variance level at `vix` against `anchor`, the base variance times
    /// `scale`, within the market floor and ceiling. Changes nothing.
    double forced_level(const ModelParams& params, double anchor, double vix,
                        double scale) const;

    /// Closes the session: smooths the VIX, updates the fast (and slow) components and the
    /// leverage memory, stores the new variance, moves day_factor into previous_day_factor
    /// and resets it to 0. Returns the targets the components were pulled toward.
    MarketVarianceTargets close_day_scaled(const ModelParams& params, double anchor, double vix,
                                           double scale);

    /// Moves leverage_memory by one session from day_factor and the variance as it stands.
    void step_leverage_memory(const ModelParams& params);
};

/// The ARCH and GARCH loadings of the fast component's update.
struct AlphaBeta {
    double alpha;
    double beta;
};

/// The fast update's loadings at variance `v` against `target`: `market_vol_alpha` and
/// `market_vol_beta` moved apart by the log excursion of v from target, as far as the normal
/// fourth-moment condition stays below 0.999.
AlphaBeta alpha_beta_at(const ModelParams& params, double v, double target);

/// The slow component after a session whose market move was `d`, reverting to `target`,
/// within the market floor and ceiling.
double slow_step(const ModelParams& params, double slow, double d, double target);

/// One sigma per active sector: the VIX-coupled `sector_factor_sigma` times the square root of
/// the sector's variance (`sector_variances`, one per active sector), the plain coupled sigma
/// where that variance is not above 0. Empty when `sector_vol_alpha` and `sector_vol_beta` are
/// both 0.
std::vector<double> sector_sigmas_now(const ModelParams& params, double vix, double vix_anchor,
                                      std::span<const double> sector_variances);

/// sector_sigmas_now written into `sigmas`, cleared first; its capacity is kept, so the minute
/// that calls it every tick allocates nothing.
void sector_sigmas_now_into(const ModelParams& params, double vix, double vix_anchor,
                            std::span<const double> sector_variances,
                            std::vector<double>& sigmas);

/// The mean over the session's 390 minutes of the squared intraday sigma profile
/// (1 + 0.2 (2i/390 − 1)⁴)²: 1.084448652180367. Computed once per process, on first use.
double intraday_variance_factor();

}  // namespace qv::market
