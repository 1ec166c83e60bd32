#pragma once
// The conditional variance of the cap-weighted index, from which the volatility index is
// built: its constituents, its ten terms, and the engine's form over a view of the fields it
// reads.
//
// Within these laws a NaN on either side of a comparison or clamp gives NaN.

#include "params.h"
#include "universe.h"

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace qv::market {

/// IndexName::sector of a company whose sector is not in the engine's active-sector list.
inline constexpr std::size_t NO_SECTOR = std::numeric_limits<std::size_t>::max();

/// True when `company` is in the cap-weighted index: active with a market cap above 0.
inline bool is_index_constituent(const TickCompany& company) {
    return company.is_active() && company.stock.market_cap > 0.0;
}

/// One index constituent.
struct IndexName {
    double weight;       // capitalisation share of the index
    double beta;         // the company's beta, 1.0 when absent
    std::size_t sector;  // position in the active-sector list, or NO_SECTOR
    double variance;     // the company's daily variance
    double cap;          // market capitalisation
};

/// The index's daily conditional variance in ten terms, each a daily variance but scale.
struct IndexVarianceTerms {
    double market;
    double sector;
    double idiosyncratic;
    double crash;
    double crisis;
    double asymmetry;
    double scale;  // intraday factor applied to the six factor terms
    double market_jumps;
    double idiosyncratic_jumps;
    double news;
};

/// The index variance the terms make: the six factor terms summed, times scale, plus the
/// market-jump, idiosyncratic-jump and news terms. Every caller assembles it here.
double index_variance_total(const IndexVarianceTerms& terms);

/// E[z·Z] and E[Z²] of a standard normal z and its crash-amplified move Z.
struct CrashMoments {
    double first;   // M1
    double second;  // M2
};

/// The crash amplifier's moments at `market_variance`: Z = z (1 + A (|z| − t)) where |z| > t
/// and z elsewhere, with A = `crash_amplifier_slope` q, t = `crash_amplifier_threshold` / q
/// and q = sqrt(market_variance) / `market_factor_sigma` (1 under conditional sigma). Both
/// are 1 when the slope is 0 or q is not above 0.
CrashMoments crash_moments(const ModelParams& params, double market_variance);

/// What the index variance terms read apart from the market variance and the down-asymmetry
/// flag: the sums over the constituents, in constituent order, and the moment's jump multiplier,
/// crisis weight and scale. Projections at several market variances share one pass over the
/// names through it.
struct IndexVarianceSums {
    double idiosyncratic;      // Σ own variance × w² × idiosyncratic multiplier
    double sector;             // Σ over sectors of σ² × (Σ w × sector loading)²
    double loading_sum;        // Σ w × sector loading over the names with an active sector
    double excitation;         // Σ w² × jump excitation
    double beta_sum;           // Σ w × beta: the index's beta
    double weight_square_sum;  // Σ w²
    bool has_names;            // false for an index without constituents
    double jump_multiplier;
    double crisis_weight;
    double scale;
};

/// The sums index_conditional_variance_terms_with_states reads, with its arguments but the
/// market variance and the down-asymmetry flag. `sector_sums` is working storage (one entry per
/// sector sigma on return), its capacity kept.
IndexVarianceSums index_variance_sums(const ModelParams& params,
                                      std::span<const IndexName> names,
                                      std::span<const double> sector_sigmas,
                                      std::span<const double> jump_excitations,
                                      std::span<const double> idio_multipliers,
                                      double jump_multiplier, double crisis_weight, double scale,
                                      std::vector<double>& sector_sums);

/// The ten terms from `sums` at `market_variance`, the lagged down-beta asymmetry on under
/// `down_asymmetry`.
IndexVarianceTerms index_variance_terms_at(const ModelParams& params,
                                           const IndexVarianceSums& sums,
                                           double market_variance, bool down_asymmetry);

/// The ten terms over `names` with one sigma per active sector (`sector_sigmas`; a name's
/// sector at or beyond its length counts as none). `jump_excitations` and
/// `idio_multipliers` are aligned with `names`; entry i applies when i is within the span, so
/// an empty span means absent. `jump_multiplier` j scales the jump intensities,
/// `crisis_weight` cw blends the crisis, `scale` is the scale term, and `down_asymmetry`
/// turns the lagged down-beta asymmetry on.
IndexVarianceTerms index_conditional_variance_terms_with_states(
    const ModelParams& params, std::span<const IndexName> names,
    std::span<const double> sector_sigmas, std::span<const double> jump_excitations,
    std::span<const double> idio_multipliers, double market_variance, double jump_multiplier,
    double crisis_weight, double scale, bool down_asymmetry);

/// The index variance over `names` with every one of `sector_count` sectors at
/// `flat_sector_sigma`, no jump excitation, unit multipliers, j = 1 and cw = 0.
double index_conditional_variance(const ModelParams& params, std::span<const IndexName> names,
                                  std::size_t sector_count, bool down_asymmetry,
                                  double market_variance, double flat_sector_sigma,
                                  double scale);

/// The engine fields the volatility laws read, borrowed for one call.
struct VolatilityView {
    const ModelParams& params;
    std::span<const TickCompany> roster;           // in roster order
    std::span<const std::size_t> active_sectors;   // SECTORS positions, the engine's list order
    std::span<const double> sector_variances;      // one per active sector
    double vix;                                    // the economy's VIX, index points
    double vix_anchor;                             // the engine's VIX anchor, index points
    double universe_stress;                        // the engine's universe stress, VIX points
    std::span<const double> jump_excitation;       // per roster position; may be short or empty
    std::span<const double> idio_variance_factor;  // per roster position; may be short or empty
};

/// The index constituents: the public, solvent companies of market cap above 0, in roster
/// order, weighted by cap. A company's variance is `variance_overrides` at its roster position
/// when the span covers it, else its `garch_variance`. Empty when the caps do not sum above 0.
std::vector<IndexName> index_variance_names_with(const VolatilityView& view,
                                                 std::span<const double> variance_overrides);

/// index_variance_names_with written into `names`, cleared first; its capacity is kept.
void index_variance_names_into(const VolatilityView& view,
                               std::span<const double> variance_overrides,
                               std::vector<IndexName>& names);

/// Working storage of the engine's index variance sums, reused from call to call so a steady
/// caller allocates nothing. Not state: every preparation rebuilds what the sums read.
struct IndexVarianceScratch {
    std::vector<IndexName> names;           // the constituents
    std::vector<std::size_t> positions;     // each constituent's roster position
    std::vector<double> sector_sigmas;      // one per active sector
    std::vector<double> jump_excitations;   // per constituent; empty when not read
    std::vector<double> idio_multipliers;   // per constituent; empty when not read
    std::vector<double> sector_sums;        // per active sector
};

/// Builds in `scratch` what the engine's index variance sums read of `view` apart from the
/// names' variances: the constituents, their roster positions, the sector sigmas (flat,
/// VIX-coupled ones when the sector dials are off) and the per-constituent jump excitations
/// and idiosyncratic factors. Several sums over other variances can then share it.
void index_variance_prepare(const VolatilityView& view, IndexVarianceScratch& scratch);

/// The engine's index variance sums over the constituents `scratch` holds, each at
/// `variance_overrides` at its roster position when the span covers it, else at its
/// `garch_variance`. Precondition: `scratch` was prepared from `view`, and neither has changed
/// since but through other calls of this function.
IndexVarianceSums index_variance_sums_over(const VolatilityView& view,
                                          std::span<const double> variance_overrides,
                                          IndexVarianceScratch& scratch);

/// The engine's index variance sums: index_variance_prepare, then index_variance_sums_over.
IndexVarianceSums index_variance_sums_with(const VolatilityView& view,
                                          std::span<const double> variance_overrides,
                                          IndexVarianceScratch& scratch);

/// The engine's index variance terms at `market_variance`: its constituents, its sector
/// sigmas (flat, VIX-coupled ones when the sector dials are off), its per-name jump
/// excitations and idiosyncratic factors, the intraday scale, its VIX's jump multiplier and
/// its crisis weight.
IndexVarianceTerms index_conditional_variance_terms_with(
    const VolatilityView& view, std::span<const double> variance_overrides,
    double market_variance, bool down_asymmetry);

/// sector_sigmas_now over the engine's VIX, anchor and active-sector variances.
std::vector<double> sector_sigmas_now(const VolatilityView& view);

}  // namespace qv::market
