#pragma once
// The market factor's variance state and the laws that move it at each close: the VIX-forced
// target, the fast and slow components, the level-dependent ARCH loading and the leverage
// memory; with the per-sector sigmas of the moment and the intraday variance factor.
//
// Within these laws a NaN on either side of a comparison or clamp gives NaN; the close's own
// steps that share the band pass a NaN over instead (NanRule).

#include "domain_bounds.h"
#include "numeric.h"
#include "params.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::market {

/// σ², the market factor's base daily variance: `market_factor_sigma` squared. No check reads
/// the sigma, so a square past the largest variance saturates there.
inline double market_base_variance(const ModelParams& params) {
    return saturated_variance(params.market_factor_sigma * params.market_factor_sigma);
}

/// How a clamp of the market variance treats a NaN.
enum class NanRule : std::uint8_t {
    propagate,  // NaN in, NaN out: the variance laws' own rule
    contain,    // a NaN operand is passed over: the close's rule, so a NaN stays where it arose
};

/// The market floor and ceiling as daily variances: the base variance times
/// `market_vol_floor_multiple` and `market_vol_ceiling_multiple`.
struct MarketBand {
    double floor;
    double ceiling;

    /// `v` within the band; the ceiling is applied first, so the floor wins where they cross.
    double keep(double v, NanRule rule) const;
};

MarketBand market_band(const ModelParams& params);

/// The VIX-forced loadings (1 − c) + c q^p of the fast and slow components, q = vix / anchor,
/// c = `market_vol_vix_coupling`, p the exponent at q; the slow one's coupling damped by
/// `market_vol_slow_vix_damp` (equal to the fast one when that is 0).
struct ForcedFactors {
    double fast;
    double slow;
};

ForcedFactors vix_forced_factors(const ModelParams& params, double vix, double anchor);

/// The market variance the components give as they stand: `fast` while
/// `market_vol_slow_weight` w is 0, else (1 − w) fast + w slow kept in the band.
double blended_market_variance(const ModelParams& params, const MarketBand& band, double fast,
                               double slow, NanRule rule);

/// What the leverage effect multiplies the market variance by at `leverage_memory`:
/// exp(λ m − drift), the drift being half the memory's stationary variance under normal moves
/// (the lognormal correction that keeps the multiplier's mean at 1).
double leverage_multiplier(const ModelParams& params, double leverage_memory);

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

    /// Moves smoothed_vix toward `vix` by the `market_vol_vix_smooth` average when that is set
    /// and returns it; returns `vix` unchanged when it is not.
    double smooth_vix(const ModelParams& params, double vix);

    /// Closes the session: smooths the VIX, updates the fast (and slow) components and the
    /// leverage memory, stores the new variance, moves day_factor into previous_day_factor
    /// and resets it to 0. Returns the targets the components were pulled toward.
    MarketVarianceTargets close_day_scaled(const ModelParams& params, double anchor, double vix,
                                           double scale);

    /// Moves leverage_memory by one session from day_factor and the variance as it stands.
    void step_leverage_memory(const ModelParams& params);

    /// Adds a log move of the market (a minute's, or the night's at the open) to day_factor,
    /// held within ±LARGEST_LOG: a day factor or a variance restored at its bound carries the
    /// sum past it, which no run comes near.
    void add_day_move(double move);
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
