/*
 * Splits the variance of a cap-weighted index into additive terms, starting from a view of the
 * roster. index_variance_prepare gathers the constituents, sector sigmas and per-name columns into
 * a scratch, index_variance_sums_over reduces them to a few sums, and index_variance_terms_at
 * evaluates the terms for one market variance. The sums do not depend on the market variance, so
 * they can serve several values of it without another walk over the names. The scratch lists run
 * in constituent order, so preparation has to come before the sums, on the same roster.
 */
#include "market/index_var.h"

#include "invariant.h"
#include "market/factor_vol.h"
#include "market/factors.h"
#include "numeric.h"
#include "portable_math.h"
#include "sectors.h"

namespace qv::market {

namespace {

// The result is a position within `active_sectors`, not the sector's own index, because the sector
// sigmas and sums are laid out in that order. An unknown or inactive sector gives NO_SECTOR.
std::size_t active_position(const VolatilityView& view, const TickCompany& company) {
    const auto index = sectors::index_of(company.sector);
    if (!index) return NO_SECTOR;
    for (std::size_t s = 0; s < view.active_sectors.size(); ++s) {
        if (view.active_sectors[s] == *index) return s;
    }
    return NO_SECTOR;
}

// The power applies only to a positive beta, as a negative base with a fractional exponent would
// give NaN. Its clamp bounds the effect: with exponent 1, a beta of 2 doubles the scale, while a
// beta of 5 multiplies it by 4.
double idiosyncratic_loading(const ModelParams& params, double beta) {
    const double exponent = params.idio_sigma_beta_exponent;
    if (beta > 0.0 && exponent != 0.0) {
        return params.idio_sigma_scale * nan_clamp(math::pow(beta, exponent), 0.1, 4.0);
    }
    return params.idio_sigma_scale;
}

double sector_loading(const ModelParams& params, double beta) {
    const double slope = params.sector_loading_beta_slope;
    if (slope == 0.0) return params.sector_loading;
    return ((beta - 1.0) * slope + 1.0) * params.sector_loading;
}

}  // namespace

double index_variance_total(const IndexVarianceTerms& terms) {
    const double factors = terms.market + terms.sector + terms.idiosyncratic + terms.crash +
                           terms.crisis + terms.asymmetry;
    // The scale multiplies only the factor and idiosyncratic terms; jump and news variances are
    // added after it, unscaled.
    return factors * terms.scale + terms.market_jumps + terms.idiosyncratic_jumps + terms.news;
}

// With a market draw z amplified by A = 1 + a(|z| − t)⁺, this gives E[z²A] and E[z²A²]. The second
// applies where the amplified move meets itself, the first where it meets an unamplified loading.
// At threshold 0 and a = 0.1 they are about 1.16 and 1.35.
CrashMoments crash_moments(const ModelParams& params, double market_variance) {
    double q = math::sqrt(market_variance) / params.market_factor_sigma;
    // Setting q to 1 measures the threshold in units of the current sigma, so the moments stop
    // depending on the variance's level. A zero or NaN variance is left as it is and takes the
    // no-amplification return below.
    if (params.crash_amplifier_conditional_sigma != 0.0 && q > 0.0) q = 1.0;
    const double slope = params.crash_amplifier_slope;
    if (slope == 0.0 || !(q > 0.0)) return {1.0, 1.0};
    const double a = slope * q;
    const double t = params.crash_amplifier_threshold / q;
    const double phi = standard_normal_density(t);
    // This is the two-sided tail P(|z| > t), 1 at t = 0, which is why the closed forms below carry
    // no extra factor of 2 on it.
    const double tail = math::erfc(t / math::sqrt(2.0));
    // E[z²(|z| − t)⁺] and E[z²((|z| − t)⁺)²] of a standard normal z, in closed form.
    const double first_excess = 4.0 * phi - t * tail;
    const double second_excess = t * t * (2.0 * t * phi + tail) +
                                 2.0 * (phi * (3.0 * t + t * t * t) + 1.5 * tail) -
                                 2.0 * t * phi * (2.0 * (t * t) + 4.0);
    return {1.0 + a * first_excess, 1.0 + 2.0 * a * first_excess + a * a * second_excess};
}

IndexVarianceSums index_variance_sums(const ModelParams& params,
                                      std::span<const IndexName> names,
                                      std::span<const double> sector_sigmas,
                                      std::span<const double> jump_excitations,
                                      std::span<const double> idio_multipliers,
                                      double jump_multiplier, double crisis_weight, double scale,
                                      std::vector<double>& sector_sums) {
    // Resizing and zeroing here lets the caller reuse one buffer across calls; it ends with one
    // sum per sector sigma.
    sector_sums.assign(sector_sigmas.size(), 0.0);
    double idiosyncratic = 0.0;
    double loading_sum = 0.0;
    double excitation = 0.0;
    double beta_sum = 0.0;
    double weight_square_sum = 0.0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const IndexName& name = names[i];
        const double w = name.weight;
        const double w2 = w * w;
        const double own = math::sqrt(nan_max(name.variance, params.idio_sigma_floor)) *
                           idiosyncratic_loading(params, name.beta) *
                           size_factor(params, name.cap);
        // A missing entry counts as 1, so an empty span leaves the names unscaled.
        const double multiplier = i < idio_multipliers.size() ? idio_multipliers[i] : 1.0;
        idiosyncratic += own * own * w2 * multiplier;
        // A name positioned past the sums adds no sector variance, yet it still counts in the
        // idiosyncratic, beta and squared-weight sums.
        if (name.sector < sector_sums.size()) {
            const double loading = w * sector_loading(params, name.beta);
            sector_sums[name.sector] += loading;
            loading_sum += loading;
        }
        // Excitation is weighted by w² like the idiosyncratic jumps it enlarges, so it can later
        // be added straight to the sum of squared weights.
        if (i < jump_excitations.size()) excitation += w2 * jump_excitations[i];
        beta_sum += w * name.beta;
        weight_square_sum += w2;
    }

    double sector = 0.0;
    for (std::size_t s = 0; s < sector_sums.size(); ++s) {
        // Loadings are summed within a sector before squaring because its names share one factor,
        // while separate sectors add as squares. Weights 0.3 and 0.2 at loading 1 give 0.25σ² in
        // one sector but 0.13σ² in two.
        sector += sector_sigmas[s] * sector_sigmas[s] * (sector_sums[s] * sector_sums[s]);
    }
    return IndexVarianceSums{
        .idiosyncratic = idiosyncratic,
        .sector = sector,
        .loading_sum = loading_sum,
        .excitation = excitation,
        .beta_sum = beta_sum,
        .weight_square_sum = weight_square_sum,
        .has_names = !names.empty(),
        .jump_multiplier = jump_multiplier,
        .crisis_weight = crisis_weight,
        .scale = scale,
    };
}

// The market, sector and crash terms are computed as if there were no crisis or asymmetry; those
// two terms hold only the differences to add, so nothing is counted twice in the total.
IndexVarianceTerms index_variance_terms_at(const ModelParams& params,
                                           const IndexVarianceSums& sums,
                                           double market_variance, bool down_asymmetry) {
    const double sector = sums.sector;
    const CrashMoments moments = crash_moments(params, market_variance);
    const double mv = market_variance;
    const double b = sums.beta_sum;
    const double cw = sums.crisis_weight;
    const double source = params.crisis_blend_source;
    // The crisis shift is added to every constituent's beta: weights summing to 1 pass it to
    // the index whole, and an index without constituents takes none of it.
    const double shift = sums.has_names ? cw * source * params.crisis_blend_gain : 0.0;
    // A crisis moves the share cw(1 − source) of the sector loadings onto the market factor, and
    // this is the index's resulting extra market loading. The `source` share acts through the beta
    // shift instead.
    const double crisis_loading = cw == 0.0 ? 0.0 : cw * sums.loading_sum * (1.0 - source);

    double crisis = 0.0;
    if (cw != 0.0) {
        const double shifted = b + shift;
        // `kept` is the part of each sector loading that remains. With cw = 0.5 and source = 0 it
        // is 0.5, so the sector variance changes by 0.25 − 1 = −0.75 of itself.
        const double kept = 1.0 - cw * (1.0 - source);
        // The market part expands (shifted·A + crisis_loading)², with A the crash amplifier, and
        // subtracts the b² that the market and crash terms already hold. The moved sector loading
        // is not amplified, hence the first moment in the cross term.
        crisis = sector * (kept * kept - 1.0) +
                 mv * (crisis_loading * crisis_loading +
                       moments.second * (shifted * shifted - b * b) +
                       2.0 * moments.first * crisis_loading * shifted);
    }

    const double lag = params.market_beta_down_asym_lag;
    // The flag gates only the lag, which scales beta on both sides; `market_beta_down_asym`
    // applies whatever the flag says.
    const double g = down_asymmetry && lag != 0.0 ? 1.0 + lag : 1.0;
    const double down = params.market_beta_down_asym;
    double asymmetry = 0.0;
    if (g != 1.0 || down != 0.0) {
        const double centre = b + shift;
        const double up_beta = g * b + shift;
        const double down_beta = g * b * (1.0 + down) + shift;
        // A symmetric market draw puts half its variance on each side of zero, so the squared up
        // and down betas are averaged and the centre already counted is removed. With b = 1, no
        // shift, g = 1 and down = 0.2, that is (1 + 1.44)/2 − 1 = 0.22.
        asymmetry =
            mv * (moments.second *
                      ((up_beta * up_beta + down_beta * down_beta) / 2.0 - centre * centre) +
                  2.0 * moments.first * crisis_loading * ((up_beta + down_beta) / 2.0 - centre));
    }

    const double jump_multiplier = sums.jump_multiplier;
    double market_intensity = params.jump_intensity_market;
    double idio_intensity = params.jump_intensity_idio;
    // At zero coupling the multiplier in the sums is ignored. Otherwise it scales the market
    // intensity, and the idiosyncratic one too unless that is decoupled.
    if (params.jump_vix_coupling != 0.0) {
        market_intensity = jump_multiplier * params.jump_intensity_market;
        if (params.jump_idio_vix_decoupled == 0.0) {
            idio_intensity = params.jump_intensity_idio * jump_multiplier;
        }
    }
    const double mu = params.jump_mean_market;
    const double sigma = params.jump_sigma_market;
    const double mean_jump = market_intensity * mu;
    const double idio_sigma = params.jump_sigma_idio;
    const double weight_square_sum = sums.weight_square_sum;
    // Each name's jump intensity is raised by the factor 1 + excitation, so the weight is Σw²(1 +
    // excitation).
    const double jump_weight =
        sums.excitation != 0.0 ? weight_square_sum + sums.excitation : weight_square_sum;
    const double news_sigma = params.endogenous_news_sigma;

    // The market jump variance is the second moment less the squared mean, as for at most one jump
    // a period. Intensity 0.1, mean −0.02 and sigma 0.03 give 0.00013 − 0.000004 = 0.000126.
    return IndexVarianceTerms{
        .market = mv * (b * b),
        .sector = sector,
        .idiosyncratic = sums.idiosyncratic,
        .crash = mv * (b * b) * (moments.second - 1.0),
        .crisis = crisis,
        .asymmetry = asymmetry,
        .scale = sums.scale,
        .market_jumps = market_intensity * (mu * mu + sigma * sigma) - mean_jump * mean_jump,
        .idiosyncratic_jumps = idio_sigma * idio_sigma * idio_intensity * jump_weight,
        .news = news_sigma * news_sigma * weight_square_sum * params.endogenous_news_intensity,
    };
}

IndexVarianceTerms index_conditional_variance_terms_with_states(
    const ModelParams& params, std::span<const IndexName> names,
    std::span<const double> sector_sigmas, std::span<const double> jump_excitations,
    std::span<const double> idio_multipliers, double market_variance, double jump_multiplier,
    double crisis_weight, double scale, bool down_asymmetry) {
    std::vector<double> sector_sums;
    const IndexVarianceSums sums =
        index_variance_sums(params, names, sector_sigmas, jump_excitations, idio_multipliers,
                            jump_multiplier, crisis_weight, scale, sector_sums);
    return index_variance_terms_at(params, sums, market_variance, down_asymmetry);
}

// A state-free evaluation: every sector has the same sigma, the empty spans mean no excitation and
// unit multipliers, and the 1.0 and 0.0 arguments leave jump intensities unscaled and the crisis
// off.
double index_conditional_variance(const ModelParams& params, std::span<const IndexName> names,
                                  std::size_t sector_count, bool down_asymmetry,
                                  double market_variance, double flat_sector_sigma,
                                  double scale) {
    const std::vector<double> sigmas(sector_count, flat_sector_sigma);
    return index_variance_total(index_conditional_variance_terms_with_states(
        params, names, sigmas, {}, {}, market_variance, 1.0, 0.0, scale, down_asymmetry));
}

// Caps are totalled in a first pass because each weight needs the whole sum; the weights then add
// up to 1. Overrides are indexed by roster position, not by constituent, and a position beyond
// them falls back to the company's own variance.
void index_variance_names_into(const VolatilityView& view,
                               std::span<const double> variance_overrides,
                               std::vector<IndexName>& names) {
    names.clear();
    double total_cap = 0.0;
    std::size_t count = 0;
    for (const TickCompany& company : view.roster) {
        if (!is_index_constituent(company)) continue;
        total_cap += company.stock.market_cap;
        count += 1;
    }
    // A zero or NaN total would make the weights meaningless, so the list stays empty even if
    // constituents exist.
    if (!(total_cap > 0.0)) return;
    names.reserve(count);
    for (std::size_t i = 0; i < view.roster.size(); ++i) {
        const TickCompany& company = view.roster[i];
        if (!is_index_constituent(company)) continue;
        const double cap = company.stock.market_cap;
        names.push_back(IndexName{
            .weight = cap / total_cap,
            .beta = company.stock.beta.value_or(1.0),
            .sector = active_position(view, company),
            .variance = i < variance_overrides.size() ? variance_overrides[i]
                                                      : company.stock.garch_variance,
            .cap = cap,
        });
    }
}

std::vector<IndexName> index_variance_names_with(const VolatilityView& view,
                                                 std::span<const double> variance_overrides) {
    std::vector<IndexName> names;
    index_variance_names_into(view, variance_overrides, names);
    return names;
}

namespace {

// sector_sigmas_now over the view, written into `sigmas` with its capacity kept.
void view_sector_sigmas_into(const VolatilityView& view, std::vector<double>& sigmas) {
    const ModelParams& params = view.params;
    // When sector volatility has its own dynamics, the variances must match the active sectors one
    // for one, since both are read by the same position.
    QV_ASSERT((params.sector_vol_alpha == 0.0 && params.sector_vol_beta == 0.0) ||
              view.sector_variances.size() == view.active_sectors.size());
    sector_sigmas_now_into(params, view.vix, view.vix_anchor, view.sector_variances, sigmas);
}

}  // namespace

std::vector<double> sector_sigmas_now(const VolatilityView& view) {
    std::vector<double> sigmas;
    view_sector_sigmas_into(view, sigmas);
    return sigmas;
}

void index_variance_prepare(const VolatilityView& view, IndexVarianceScratch& scratch) {
    const ModelParams& params = view.params;
    std::vector<IndexName>& names = scratch.names;
    index_variance_names_into(view, {}, names);
    std::vector<std::size_t>& positions = scratch.positions;
    positions.clear();
    // `positions` maps each constituent back to its roster slot and must use the same filter and
    // order as the names. It stays empty when the names do, even if constituents without a
    // positive total cap exist, so the two sizes agree.
    if (!names.empty()) {
        positions.reserve(names.size());
        for (std::size_t i = 0; i < view.roster.size(); ++i) {
            if (is_index_constituent(view.roster[i])) positions.push_back(i);
        }
    }

    std::vector<double>& sigmas = scratch.sector_sigmas;
    if (params.sector_vol_alpha != 0.0 || params.sector_vol_beta != 0.0) {
        view_sector_sigmas_into(view, sigmas);
    } else {
        // Without sector dynamics, every active sector shares one sigma, moved only by the VIX
        // coupling.
        const double flat =
            params.sector_factor_sigma *
            vix_sigma_multiplier(params.sector_vix_coupling, view.vix, view.vix_anchor);
        sigmas.assign(view.active_sectors.size(), flat);
    }

    // The engine's columns run by roster position; the terms read them by constituent.
    const bool excites = params.jump_idio_excitation != 0.0;
    // A disabled feature leaves its list empty, which index_variance_sums reads as excitation 0 or
    // multiplier 1.
    const bool scales_idio = params.idio_vol_alpha != 0.0 || params.idio_vol_beta != 0.0 ||
                             params.idio_vol_jump_bump != 0.0;
    std::vector<double>& excitations = scratch.jump_excitations;
    std::vector<double>& multipliers = scratch.idio_multipliers;
    excitations.clear();
    multipliers.clear();
    if (excites) excitations.reserve(positions.size());
    if (scales_idio) multipliers.reserve(positions.size());
    for (const std::size_t i : positions) {
        if (excites) {
            excitations.push_back(i < view.jump_excitation.size() ? view.jump_excitation[i] : 0.0);
        }
        if (scales_idio) {
            const double factor =
                i < view.idio_variance_factor.size() ? view.idio_variance_factor[i] : 1.0;
            // A factor that is zero, negative or NaN is replaced by 1, so it cannot cancel or
            // corrupt a name's variance.
            multipliers.push_back(factor > 0.0 ? factor : 1.0);
        }
    }
}

// Repeated calls with different overrides can share one preparation, provided the roster and its
// constituents are unchanged. The jump multiplier and crisis weight are taken from the view on
// each call, but sector sigmas stay as prepared, so a VIX change calls for preparing again.
IndexVarianceSums index_variance_sums_over(const VolatilityView& view,
                                          std::span<const double> variance_overrides,
                                          IndexVarianceScratch& scratch) {
    const ModelParams& params = view.params;
    std::vector<IndexName>& names = scratch.names;
    const std::vector<std::size_t>& positions = scratch.positions;
    QV_ASSERT(positions.size() == names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::size_t i = positions[k];
        // Every variance is rewritten, including those without an override, so values from an
        // earlier call do not linger in the scratch.
        names[k].variance = i < variance_overrides.size() ? variance_overrides[i]
                                                          : view.roster[i].stock.garch_variance;
    }
    const double jump_multiplier =
        vix_variance_multiplier(params.jump_vix_coupling, view.vix, view.vix_anchor);
    const double cw = crisis_weight(params, view.vix, view.universe_stress);
    return index_variance_sums(params, names, scratch.sector_sigmas, scratch.jump_excitations,
                               scratch.idio_multipliers, jump_multiplier, cw,
                               intraday_variance_factor(), scratch.sector_sums);
}

IndexVarianceSums index_variance_sums_with(const VolatilityView& view,
                                          std::span<const double> variance_overrides,
                                          IndexVarianceScratch& scratch) {
    index_variance_prepare(view, scratch);
    return index_variance_sums_over(view, variance_overrides, scratch);
}

// The scratch lives for this call alone, so each call rebuilds the constituents; to try many
// market variances, compute the sums once and call index_variance_terms_at on them.
IndexVarianceTerms index_conditional_variance_terms_with(
    const VolatilityView& view, std::span<const double> variance_overrides,
    double market_variance, bool down_asymmetry) {
    IndexVarianceScratch scratch;
    return index_variance_terms_at(view.params,
                                   index_variance_sums_with(view, variance_overrides, scratch),
                                   market_variance, down_asymmetry);
}

}  // namespace qv::market
