// The day close: the per-name GARCH update, the day's jumps and the share of them fair value
// keeps, the idiosyncratic, market and sector variance states, volumes, stress memories and the
// buyback accrual; then, for close_day, the macro step.
//
// Every clamp written here keeps the other bound when one side is NaN (num_min / num_max): a
// NaN state stays contained in one name instead of spreading through the variance laws. The
// volatility laws called from here keep their own NaN rule.

#include "engine/close.h"

#include "domain_bounds.h"
#include "economy/daily.h"
#include "economy/daily_inputs.h"
#include "engine/macro.h"
#include "engine/tick.h"
#include "fair_value.h"
#include "invariant.h"
#include "market/calendar.h"
#include "market/factor_vol.h"
#include "market/factors.h"
#include "market/garch.h"
#include "market/index_var.h"
#include "numeric.h"
#include "portable_math.h"
#include "rates.h"
#include "rng.h"
#include "sectors.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace qv {

namespace {

// The base variance of a company whose sector has no row: 0.015².

// Most warm-up steps the first close runs on the market components: the earliest steps weigh
// φ^k, next to nothing this far back, and the cap keeps a huge dial from hanging the close.
constexpr std::uint64_t MAX_BURN_IN_SESSIONS = 1'000'000;

// Halvings of the VIX-set close's model-VIX bisection.
constexpr int MODEL_VIX_HALVINGS = 80;

// The close's clamp: upper bound first, then lower, so the floor wins where the bounds cross.
double keep_within(double x, double lo, double hi) { return num_max(num_min(x, hi), lo); }

// A variance multiplier within the GARCH multiples; a floor multiple of any size passes the
// checks, so the result then saturates at the largest variance, as the GARCH variance does.
double held_multiplier(const ModelParams& p, double next) {
    return saturated_variance(
        keep_within(next, p.garch_floor_multiple, p.garch_ceiling_multiple));
}

bool is_idio_vol_on(const ModelParams& p) {
    return p.idio_vol_alpha != 0.0 || p.idio_vol_beta != 0.0 || p.idio_vol_jump_bump != 0.0;
}

// Grows `column` with zeros to `n` entries; a longer column keeps its length.
void grow_to(std::vector<double>& column, std::size_t n) {
    if (column.size() < n) column.resize(n, 0.0);
}

// The implied VIX of the index conditional variance at market variance `w`, the anchor when
// that is not positive. NaN counts as not positive, so a broken index cannot carry NaN into
// the market variance.
double model_vix_at(const Engine& engine, double w) {
    const ModelParams& p = engine.params;
    const bool down_day = engine.volatility.market_variance.previous_day_factor < 0.0;
    const market::IndexVarianceTerms terms =
        market::index_conditional_variance_terms_with(volatility_view(engine), {}, w, down_day);
    const double v = market::index_variance_total(terms);
    const double vix =
        100.0 * (1.0 + p.vix_variance_premium) * math::sqrt(market::SESSIONS_PER_YEAR * v);
    return vix > 0.0 ? vix : engine.volatility.vix_anchor;
}

// ---- Per-name variance ----------------------------------------------------------------------

// Day return, GARCH update and the mispricing's momentum, per company.
void update_name_variances(Engine& engine, const DayCloseRequest& request, double vix_ratio) {
    const ModelParams& p = engine.params;
    const double c = p.garch_vix_coupling;
    const double coupling = garch_vix_coupling_factor(p, vix_ratio);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        TickStock& stock = engine.roster[i].stock;
        const double e = close_innovation(stock, request.innovations[i]);
        double b = request.sector_base_variances[i];
        const double beta = market::garch_beta_for(p, stock.market_cap);
        if (c != 0.0) b = b * coupling;
        stock.garch_variance =
            closed_name_variance(p, stock.garch_variance, stock.garch_cascade, beta, e, b);

        stock.last_daily_return = day_return(stock);
        if (stock.mispricing_s.has_value()) {
            const double s = *stock.mispricing_s;
            stock.mispricing_momentum =
                saturated_log(s - stock.mispricing_s_prev_close.value_or(s));
            stock.mispricing_s_prev_close = s;
        }
    }
}

// ---- Jumps ----------------------------------------------------------------------------------

// What the jump draws left for the steps after them.
struct DayJumps {
    double market;        // Jm
    double compensation;  // C
};

// The jump intensities' VIX coupling (1 when uncoupled).
double jump_vix_factor(const ModelParams& p, double vix_ratio) {
    return market::vix_ratio_factor(p.jump_vix_coupling, vix_ratio, 2.0);
}

// Draws the market jump and every company's jump, always all of them and in this order:
// changing the order changes every later draw of the stream.
DayJumps draw_jumps(Engine& engine, double vix_ratio) {
    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    const double k = jump_vix_factor(p, vix_ratio);
    const double lambda_market = market_jump_intensity(p, vix_ratio);
    const double lambda_idio =
        p.jump_idio_vix_decoupled != 0.0 ? p.jump_intensity_idio : p.jump_intensity_idio * k;
    const bool excites = p.jump_idio_excitation != 0.0;
    std::vector<double>& excitation = engine.names.day.jump_excitation;
    if (excites) grow_to(excitation, n);

    GameRng& rng = engine.generators.stream(DrawStream::jumps);
    rng.label(DrawSite::jump_market_u, 0);
    const double u = rng.next_f64();
    rng.label(DrawSite::jump_market_z, 0);
    const double z = rng.next_normal();
    const double jm = u < lambda_market ? p.jump_mean_market + z * p.jump_sigma_market : 0.0;
    const double compensation = p.jump_mean_compensated != 0.0
                                    ? lambda_market * p.jump_mean_market * p.jump_mean_compensated
                                    : 0.0;

    std::vector<FactorRow>& attribution = engine.names.tick.attribution;
    constexpr std::size_t jump_slot = factor_slot(Factor::jump);
    for (std::size_t i = 0; i < n; ++i) {
        const auto tag = static_cast<std::uint32_t>(i);
        rng.label(DrawSite::jump_company_u, tag);
        const double ui = rng.next_f64();
        rng.label(DrawSite::jump_company_z, tag);
        const double zi = rng.next_normal();
        double ji = 0.0;
        if (!excites) {
            if (ui < lambda_idio) ji = zi * p.jump_sigma_idio;
        } else {
            const double e = excitation[i];
            const bool jumped = ui < lambda_idio * (e + 1.0);
            if (jumped) ji = zi * p.jump_sigma_idio;
            excitation[i] = p.jump_idio_excitation_decay * e +
                            (jumped ? p.jump_idio_excitation : 0.0);
        }

        const double total = jm + ji - compensation;
        TickStock& stock = engine.roster[i].stock;
        if (total == 0.0 || !stock.mispricing_s.has_value()) continue;
        const double s = *stock.mispricing_s;
        const double moved =
            saturated_log(keep_within(s + total, -p.mispricing_cap, p.mispricing_cap));
        const double step = moved - s;
        if (i < attribution.size())
            attribution[i][jump_slot] = plus_log_move(attribution[i][jump_slot], step);
        stock.mispricing_s = moved;
        if (stock.mispricing_s_prev_close.has_value()) {
            *stock.mispricing_s_prev_close = saturated_log(
                *stock.mispricing_s_prev_close + step * (1.0 - p.jump_momentum_share));
        }
    }

    if (jm != 0.0 && p.jump_market_variance_share != 0.0) {
        engine.volatility.market_variance.day_factor += jm * p.jump_market_variance_share;
    }
    return DayJumps{jm, compensation};
}

// The expected variance of each company's next idiosyncratic jump, from the pre-draw
// excitation (or none), pending for the idiosyncratic variance step.
void expect_idio_jumps(Engine& engine, double vix_ratio,
                       const std::vector<double>& excitation_before) {
    const ModelParams& p = engine.params;
    double lambda = p.jump_intensity_idio;
    if (p.jump_vix_coupling != 0.0 && p.jump_idio_vix_decoupled == 0.0) {
        lambda = lambda * jump_vix_factor(p, vix_ratio);
    }
    const double sigma2 = p.jump_sigma_idio * p.jump_sigma_idio;
    std::vector<double>& pending = engine.names.day.idio_jump_var_pending;
    for (std::size_t i = 0; i < engine.roster.size() && i < pending.size(); ++i) {
        const double intensity =
            i < excitation_before.size() ? lambda * (excitation_before[i] + 1.0) : lambda;
        // A jump sigma of any size passes the checks: the expected variance saturates at the
        // largest variance, as the variances it feeds do.
        pending[i] = saturated_variance(sigma2 * num_min(intensity, 1.0));
    }
}

// The market share of a jump that fair value keeps, damped while the market variance runs
// above its cap.
double fair_value_market_share(const Engine& engine) {
    const ModelParams& p = engine.params;
    double m = p.fair_value_market_share;
    if (p.fair_value_market_vol_cap == 0.0) return m;
    double g = 1.0;
    const std::optional<double>& cycle = engine.volatility.market_vol_cycle_log;
    if (cycle.has_value() && *cycle > 0.0 && p.market_vol_cycle_cap_relative != 0.0 &&
        p.market_vol_cycle_ratio != 0.0 && !is_vol_cycle_pinned(engine)) {
        g = math::exp(p.market_vol_cycle_cap_relative * *cycle);
    }
    const double cap = p.fair_value_market_vol_cap * p.market_factor_sigma * g;
    const double sigma = math::sqrt(engine.volatility.market_variance.variance);
    if (sigma > cap) {
        m = m * cap / sigma;
        if (p.fair_value_market_excess_share != 0.0) {
            m = m + (p.fair_value_market_share - m) * p.fair_value_market_excess_share;
        }
    }
    return m;
}

// Moves the fundamental share of each company's jump out of its mispricing into its fair value.
void absorb_jumps_into_fair_value(Engine& engine, const DayJumps& jumps,
                                  const std::vector<double>& mispricing_before, bool idio_on) {
    const ModelParams& p = engine.params;
    const double m = fair_value_market_share(engine);
    const double market_part = jumps.market - jumps.compensation;
    std::vector<double>& pending = engine.names.day.idio_jump_pending;
    std::vector<double>& moves = engine.names.day.close_fair_value_move;
    std::vector<FactorRow>& attribution = engine.names.tick.attribution;
    constexpr std::size_t shift_slot = factor_slot(Factor::fair_value_shift);
    for (std::size_t i = 0; i < engine.roster.size() && i < mispricing_before.size(); ++i) {
        TickStock& stock = engine.roster[i].stock;
        const double before = mispricing_before[i];
        if (!stock.mispricing_s.has_value() || !std::isfinite(before)) continue;
        const double s = *stock.mispricing_s;
        const double d = s - before;
        double e = d - market_part;
        // Rounding of the market part alone must not count as a company jump.
        if (std::fabs(e) <= 1e-9) e = 0.0;
        if (idio_on && i < pending.size()) pending[i] = e;
        const double a = p.fair_value_news_share * e + m * (d - e);
        if (a == 0.0) continue;
        stock.mispricing_s = saturated_log(s - a);
        if (i < attribution.size())
            attribution[i][shift_slot] = plus_log_move(attribution[i][shift_slot], -a);
        if (i < moves.size()) moves[i] = -a;
        if (stock.mispricing_s_prev_close.has_value()) {
            *stock.mispricing_s_prev_close = saturated_log(
                *stock.mispricing_s_prev_close - a * (1.0 - p.jump_momentum_share));
        }
        stock.fair_value_offset = offset_shifted_by(stock.fair_value_offset, a);
    }
}

// The idiosyncratic variance multipliers from today's own noise, and the jump memories moved
// one close back, so a jump bumps the multiplier at the close after it.
void update_idio_variance(Engine& engine, const std::vector<double>& garch_before) {
    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    std::vector<double>& multiplier = engine.names.tick.idio_variance;
    DayColumns& day = engine.names.day;
    grow_to(multiplier, n);
    grow_to(day.idio_last_jump, n);
    grow_to(day.idio_last_jump_variance, n);
    grow_to(day.idio_jump_pending, n);
    grow_to(day.idio_jump_var_pending, n);
    const std::vector<double>& scale2 = engine.names.tick.noise_own_scale2;
    const std::vector<NoiseRow>& parts = engine.names.tick.noise_parts;
    const double sigma2 = p.jump_sigma_idio * p.jump_sigma_idio;
    const bool bumps = p.idio_vol_jump_bump != 0.0 && sigma2 > 0.0;

    for (std::size_t i = 0; i < n; ++i) {
        const double own = i < scale2.size() ? scale2[i] : 0.0;
        const double garch = i < garch_before.size() ? garch_before[i] : 0.0;
        const double q = own * num_max(garch, p.idio_sigma_floor);
        const double x = i < parts.size() ? parts[i][2] : 0.0;
        if (!std::isfinite(x) || !(q > 0.0)) continue;
        const double k = multiplier[i];
        double next = (k > 0.0 ? p.idio_vol_beta * k : p.idio_vol_beta) +
                      (1.0 - p.idio_vol_alpha - p.idio_vol_beta) + p.idio_vol_alpha * (x * x) / q;
        if (bumps) {
            const double jumped = day.idio_last_jump[i] != 0.0 ? 1.0 : 0.0;
            next = next + p.idio_vol_jump_bump * (jumped - day.idio_last_jump_variance[i] / sigma2);
        }
        multiplier[i] = held_multiplier(p, next);
    }
    for (std::size_t i = 0; i < n; ++i) {
        day.idio_last_jump[i] = day.idio_jump_pending[i];
        day.idio_last_jump_variance[i] = day.idio_jump_var_pending[i];
        day.idio_jump_pending[i] = 0.0;
        day.idio_jump_var_pending[i] = 0.0;
    }
}

// ---- Market variance ------------------------------------------------------------------------

using market::MarketBand;
using market::NanRule;

// The close's own band clamps contain a NaN, as every clamp written here does.
constexpr NanRule CLOSE_NAN_RULE = NanRule::contain;

// The market variance from the fast and slow components as they stand.
double blended_variance(const ModelParams& p, const MarketBand& band,
                        const market::MarketVarianceState& state) {
    return market::blended_market_variance(p, band, state.fast, state.slow, CLOSE_NAN_RULE);
}

// The first close's warm-up of the market components: `steps` sessions of the level process
// decaying toward today's draw x, then the leverage multiplier on the variance.
void burn_in_market_variance(const ModelParams& p, double vix, market::MarketVarianceState& state,
                             double x, double v, double phi, std::uint64_t steps,
                             double model_vix) {
    const MarketBand band = market::market_band(p);
    const market::ForcedFactors f = market::vix_forced_factors(p, vix, model_vix);
    const double base = market::market_base_variance(p);
    const double persistence = p.market_vol_alpha + p.market_vol_beta + p.market_vol_gamma / 2.0;
    const double slow_persistence = p.market_vol_slow_persistence;
    const bool has_slow = p.market_vol_slow_weight != 0.0;
    for (std::uint64_t step = steps; step > 0; --step) {
        const double k = static_cast<double>(step - 1);
        const double target = base * math::exp(x * math::pow(phi, k) - v / 4.0);
        state.fast = band.keep(
            persistence * state.fast + (1.0 - persistence) * f.fast * target, CLOSE_NAN_RULE);
        if (has_slow) {
            state.slow = band.keep(slow_persistence * state.slow +
                                       (1.0 - slow_persistence) * f.slow * target,
                                   CLOSE_NAN_RULE);
        }
    }
    double variance = blended_variance(p, band, state);
    if (p.market_vol_leverage != 0.0) {
        variance = band.keep(variance * market::leverage_multiplier(p, state.leverage_memory),
                             CLOSE_NAN_RULE);
    }
    state.variance = variance;
}

// The model VIX at which the VIX-forced variance implies itself, by bisection; `fallback` when
// the bracket does not hold a crossing.
double solve_model_vix(const Engine& engine, double scale, double fallback) {
    const ModelParams& p = engine.params;
    const market::MarketVarianceState& state = engine.volatility.market_variance;
    const MarketBand band = market::market_band(p);
    const double vix = engine.economy.vix;
    const auto gap = [&](double m) {
        return model_vix_at(engine, state.forced_level(p, m, vix, scale)) - m;
    };
    double lo = model_vix_at(engine, band.floor);
    double hi = model_vix_at(engine, band.ceiling);
    if (!(lo > 0.0 && hi > lo && gap(lo) >= 0.0 && gap(hi) <= 0.0)) return fallback;
    for (int halving = 0; halving < MODEL_VIX_HALVINGS; ++halving) {
        const double mid = (lo + hi) / 2.0;
        if (gap(mid) >= 0.0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return (lo + hi) / 2.0;
}

// A close after the caller set the VIX: the components jump to the level that VIX forces
// instead of stepping toward it.
market::MarketVarianceTargets force_market_variance(Engine& engine, double scale,
                                                    double model_vix) {
    const ModelParams& p = engine.params;
    market::MarketVarianceState& state = engine.volatility.market_variance;
    const double vix = engine.economy.vix;
    if (p.market_vol_vix_excursion != 0.0) model_vix = solve_model_vix(engine, scale, model_vix);
    // The set VIX itself drives the target: the smoothed average only keeps its memory.
    (void)state.smooth_vix(p, vix);
    const double base = market::market_base_variance(p) * scale;
    const market::ForcedFactors f = market::vix_forced_factors(p, vix, model_vix);
    const double target = base * f.fast;
    const double slow_target = base * f.slow;
    if (p.market_vol_leverage != 0.0) state.step_leverage_memory(p);
    state.previous_day_factor = state.day_factor;
    state.day_factor = 0.0;
    const MarketBand band = market::market_band(p);
    state.fast = band.keep(target, CLOSE_NAN_RULE);
    if (p.market_vol_slow_weight == 0.0) {
        state.variance = state.fast;
        return {target, std::nullopt};
    }
    state.slow = band.keep(slow_target, CLOSE_NAN_RULE);
    state.variance = blended_variance(p, band, state);
    return {target, slow_target};
}

// Today's draw moves the log level; the first close draws it from its stationary law and may
// warm the components up first.
double step_market_vol_level(const ModelParams& p, double vix, market::MarketVarianceState& state,
                             double& level, double z, double model_vix) {
    const double sigma = p.market_vol_level_sigma;
    if (sigma == 0.0) return 1.0;
    const double phi = p.market_vol_level_persistence;
    const double spread = 1.0 - phi * phi;
    const double v = spread > 0.0 ? sigma * sigma / spread : 0.0;
    double x = 0.0;
    if (level == 0.0) {
        x = z * math::sqrt(v);
        const std::uint64_t steps = to_count(p.market_burn_in_sessions, MAX_BURN_IN_SESSIONS);
        if (v > 0.0 && steps >= 1) {
            burn_in_market_variance(p, vix, state, x, v, phi, steps, model_vix);
        }
    } else {
        x = sigma * z + phi * level;
    }
    // A patched normal may be any finite size: the level saturates at a log's bound.
    x = saturated_log(x);
    level = x;
    return math::exp(x - v / 4.0);
}

// The market-volatility level, the volatility cycle and the market variance's close.
void close_market_variance(Engine& engine, double z, double model_vix) {
    const ModelParams& p = engine.params;
    VolatilityStates& vol = engine.volatility;
    const MarketVolatilityStep step =
        step_market_volatility(engine, vol.market_variance, vol.market_vol_log_level, z, model_vix);
    vol.market_vol_cycle_log = step.cycle_log;
    if (!engine.pending.vix_sets_variance_pending) {
        vol.market_variance_targets =
            vol.market_variance.close_day_scaled(p, step.model_vix, engine.economy.vix, step.scale);
        return;
    }
    engine.pending.vix_sets_variance_pending = false;
    vol.market_variance_targets = force_market_variance(engine, step.scale, step.model_vix);
}

// ---- The rest of the close ------------------------------------------------------------------

void close_sector_variances(Engine& engine, double vix_ratio) {
    const ModelParams& p = engine.params;
    if (p.sector_vol_alpha == 0.0 && p.sector_vol_beta == 0.0) return;
    VolatilityStates& vol = engine.volatility;
    const double cs = p.sector_vix_coupling;
    double target = vol.sector_target_day;
    if (!(target > 0.0)) {
        double sigma = p.sector_factor_sigma;
        if (cs != 0.0) sigma = sigma * math::sqrt(market::vix_ratio_factor(cs, vix_ratio, 2.0));
        target = sigma * sigma;
    }
    for (std::size_t j = 0; j < engine.sectors.size() && j < vol.sector_variance.size(); ++j) {
        const double k = vol.sector_variance[j];
        const double f = j < vol.sector_day_factor.size() ? vol.sector_day_factor[j] : 0.0;
        const double news = target > 0.0 ? p.sector_vol_alpha * (f * f) / target : 0.0;
        const double next = (k > 0.0 ? p.sector_vol_beta * k : p.sector_vol_beta) +
                            (1.0 - p.sector_vol_alpha - p.sector_vol_beta) + news;
        vol.sector_variance[j] = held_multiplier(p, next);
        if (j < vol.sector_day_factor.size()) vol.sector_day_factor[j] = 0.0;
    }
}

// Both states are in VIX points, and the thresholds, the stress points and the VIX ceiling take
// any finite value: a close holds each at the VIX's bound, which no natural run comes near.
void close_stress(Engine& engine) {
    const ModelParams& p = engine.params;
    const double vix = engine.economy.vix;
    if (p.forced_flow_gain != 0.0 && p.forced_flow_reservoir > 0.0) {
        double& spent = engine.pending.forced_flow_spent;
        const double excess = vix - p.forced_flow_threshold;
        if (excess > 0.0) {
            spent = saturated(spent + excess, -LARGEST_VIX, LARGEST_VIX);
        } else if (p.forced_flow_replenish != 0.0) {
            spent = (1.0 - p.forced_flow_replenish) * spent;
        }
    }
    const double crisis = vix > p.crisis_vix_threshold ? vix - p.crisis_vix_threshold : 0.0;
    const std::size_t phase = economy::phase_index(engine.economy.cycle_phase);
    const double regime = p.regime_stress_points * PHASE_STRESS[phase];
    double& stress = engine.volatility.universe_stress;
    stress = saturated(num_max(num_max(crisis, regime), p.universe_stress_decay * stress),
                       -LARGEST_VIX, LARGEST_VIX);
}

// Two volume draws, each always taken: the market's and one per idiosyncratic entry.
void close_volumes(Engine& engine) {
    const ModelParams& p = engine.params;
    GameRng& market_rng = engine.generators.stream(DrawStream::volume);
    market_rng.label(DrawSite::volume_z, 0);
    const double z = market_rng.next_normal();
    if (p.volume_persistence != 0.0 || p.volume_innovation_sigma != 0.0) {
        double& state = engine.volatility.volume_state;
        state = p.volume_persistence * state + p.volume_innovation_sigma * z;
    }
    GameRng& idio_rng = engine.generators.stream(DrawStream::volume_idio);
    const bool moves = p.volume_idio_persistence != 0.0 || p.volume_idio_sigma != 0.0;
    std::vector<double>& idio = engine.names.tick.volume_idio;
    for (std::size_t j = 0; j < idio.size(); ++j) {
        idio_rng.label(DrawSite::volume_idio_z, static_cast<std::uint32_t>(j));
        const double zj = idio_rng.next_normal();
        if (moves) idio[j] = p.volume_idio_persistence * idio[j] + p.volume_idio_sigma * zj;
    }
}

void accrue_buybacks(Engine& engine) {
    const ModelParams& p = engine.params;
    if (p.buyback_accrual == 0.0 || p.buyback_payout_share == 0.0) return;
    const double growth =
        earnings_restatement_factor(p, engine.economy, engine.policy.nominal_output_base);
    for (TickCompany& company : engine.roster) {
        TickStock& stock = company.stock;
        if (!company.is_active() || !stock.mispricing_s.has_value() ||
            !company.eps.has_value()) {
            continue;
        }
        double earnings = *company.eps * growth;
        const std::optional<double>& offset = stock.fair_value_offset;
        if (offset.has_value() && *offset != 0.0) earnings = earnings * math::exp(*offset);
        const double share = buyback_share(p, company, company.eps);
        if (!(share > 0.0)) continue;
        const double b = stock.buyback_log_shares.value_or(0.0);
        const bool prices = std::isfinite(stock.price) && stock.price > 0.0;
        if (!(std::isfinite(earnings) && earnings > 0.0) || !prices) continue;
        double yield = share * earnings * math::exp(b) / stock.price;
        if (p.buyback_yield_cap != 0.0) yield = num_min(yield, p.buyback_yield_cap);
        const double daily = yield / market::SESSIONS_PER_YEAR;
        // A yield from the largest earnings over the smallest price passes any bound.
        if (daily != 0.0)
            stock.buyback_log_shares = saturated_log(b + daily);
    }
}

// Companies valued far below the rest catch part of the way up toward the mean level.
void catch_up_relative_fair_values(Engine& engine) {
    const ModelParams& p = engine.params;
    const double knee = p.fair_value_relative_knee;
    const bool moves_fair_values = p.opening_mispricing_sigma != 0.0 ||
                                   p.opening_market_sigma != 0.0 ||
                                   p.fair_value_news_share != 0.0 ||
                                   p.fair_value_market_share != 0.0 ||
                                   p.earnings_surprise_sigma != 0.0;
    if (knee == 0.0 || !moves_fair_values) return;
    const auto counts = [](const TickCompany& c) {
        return c.is_active() && c.stock.mispricing_s.has_value();
    };
    double sum = 0.0;
    std::size_t count = 0;
    for (const TickCompany& company : engine.roster) {
        if (!counts(company)) continue;
        sum = sum + company.stock.fair_value_offset.value_or(0.0);
        ++count;
    }
    if (count < 2) return;
    const double target = sum / static_cast<double>(count) - knee;
    const double h = half_life_decay(p.fair_value_relative_half_life);
    for (TickCompany& company : engine.roster) {
        if (!counts(company)) continue;
        const double offset = company.stock.fair_value_offset.value_or(0.0);
        if (offset < target) {
            company.stock.fair_value_offset = offset + (1.0 - h) * (target - offset);
        }
    }
}

}  // namespace

// ---- Rules the live marks replay ------------------------------------------------------------

double day_return(const TickStock& stock) {
    if (!(stock.previous_close > 0.0)) return 0.0;
    return (stock.price - stock.previous_close) / stock.previous_close;
}

double close_innovation(const TickStock& stock, std::optional<double> given) {
    return given.has_value() && std::isfinite(*given) ? *given : day_return(stock);
}

double close_vix_ratio(const Engine& engine) {
    return engine.economy.vix / engine.volatility.vix_anchor;
}

double market_jump_intensity(const ModelParams& params, double vix_ratio) {
    return params.jump_intensity_market * jump_vix_factor(params, vix_ratio);
}

double garch_vix_coupling_factor(const ModelParams& params, double vix_ratio) {
    return market::vix_ratio_factor(params.garch_vix_coupling, vix_ratio,
                                    params.garch_vix_exponent);
}

double closed_name_variance(const ModelParams& p, double variance,
                            std::array<double, market::GARCH_CASCADE_CAPACITY>& cascade,
                            double beta, double innovation, double base_variance) {
    const double e = innovation;
    const double b = base_variance;
    if (p.garch_cascade_components >= 1.0) {
        return market::update_garch_cascade(p, cascade, beta, e, b);
    }
    const double s = p.garch_omega_sector_scaled;
    double omega = p.garch_omega;
    if (s != 0.0) {
        omega = b * num_max(0.0, 1.0 - (beta + p.garch_alpha + p.garch_gamma / 2.0));
        if (s != 1.0) omega = s * omega + (1.0 - s) * p.garch_omega;
    }
    double v = beta * variance + omega + p.garch_alpha * (e * e);
    if (e < 0.0) v = v + p.garch_gamma * (e * e);
    // The multiples scale the base, which the VIX coupling scales without a bound of its own:
    // the variance saturates at the largest one, as the cascade's does.
    return saturated_variance(
        keep_within(v, b * p.garch_floor_multiple, b * p.garch_ceiling_multiple));
}

double close_model_vix(const Engine& engine) {
    if (engine.params.market_vol_vix_excursion == 0.0) return engine.volatility.vix_anchor;
    return model_vix_at(engine, engine.volatility.market_variance.variance);
}

double next_vix_log_level(const ModelParams& p, double level, double z) {
    if (p.vix_level_sigma == 0.0) return level;
    double sigma = p.vix_level_sigma;
    if (p.vix_level_loop_gain != 0.0) sigma = sigma / p.vix_level_loop_gain;
    const double phi = p.vix_level_persistence;
    double next = sigma * z + phi * level;
    if (level == 0.0) {
        const double spread = 1.0 - phi * phi;
        next = spread > 0.0 ? z * math::sqrt(sigma * sigma / spread) : 0.0;
    }
    // A sigma of any size passes the checks; the level's exponential scales a VIX the close
    // clamps anyway, so a level past the log domain is held at its edge.
    return saturated_log(next);
}

MarketVolatilityStep step_market_volatility(const Engine& engine,
                                            market::MarketVarianceState& state, double& level,
                                            double z, double model_vix) {
    const ModelParams& p = engine.params;
    MarketVolatilityStep step{
        .scale = step_market_vol_level(p, engine.economy.vix, state, level, z, model_vix),
        .model_vix = model_vix,
        .cycle_log = engine.volatility.market_vol_cycle_log,
    };
    if (p.market_vol_cycle_ratio == 0.0) return step;
    const double next_log = economy::market_vol_cycle_next_log(engine);
    step.cycle_log = next_log;
    if (engine.pending.vix_sets_variance_pending) return step;
    const double c = is_vol_cycle_pinned(engine) ? 0.0 : next_log;
    const double grown = math::exp(c);
    step.scale = step.scale * (grown * grown);
    // The cycle's factor keeps the anchor at or above 10 points: a lower bound.
    step.model_vix = step.model_vix * economy::vix_cycle_factor_at(engine, next_log);
    return step;
}

// ---- The close ------------------------------------------------------------------------------

void close_market(Engine& engine, const DayCloseRequest& request) {
    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    QV_ASSERT(request.innovations.size() == n);
    QV_ASSERT(request.sector_base_variances.size() == n);
    engine.rate_live_marks.reset();

    std::vector<double>& closing = engine.names.day.closing_prices;
    closing.resize(n);
    for (std::size_t i = 0; i < n; ++i) closing[i] = engine.roster[i].stock.price;

    const double vix_ratio = close_vix_ratio(engine);
    const double model = close_model_vix(engine);
    const bool idio_on = is_idio_vol_on(p);

    std::vector<double> garch_before;
    if (idio_on) {
        garch_before.reserve(n);
        for (const TickCompany& company : engine.roster)
            garch_before.push_back(company.stock.garch_variance);
    }
    update_name_variances(engine, request, vix_ratio);
    engine.names.day.close_fair_value_move.assign(n, 0.0);

    std::vector<double> excitation_before;
    if (idio_on && p.jump_idio_excitation != 0.0) {
        excitation_before = engine.names.day.jump_excitation;
    }
    std::vector<double> mispricing_before;
    if (idio_on || p.fair_value_market_share != 0.0 || p.fair_value_news_share != 0.0) {
        mispricing_before.reserve(n);
        for (const TickCompany& company : engine.roster)
            mispricing_before.push_back(company.stock.mispricing_s.value_or(NaN));
    }

    const DayJumps jumps = draw_jumps(engine, vix_ratio);
    if (idio_on) expect_idio_jumps(engine, vix_ratio, excitation_before);
    if (!mispricing_before.empty()) {
        absorb_jumps_into_fair_value(engine, jumps, mispricing_before, idio_on);
    }
    if (idio_on) update_idio_variance(engine, garch_before);

    // One draw drives both the VIX level and the market-volatility level.
    GameRng& level_rng = engine.generators.stream(DrawStream::market_vol_level);
    level_rng.label(DrawSite::market_vol_level_z, 0);
    const double z = level_rng.next_normal();
    // A patched normal may be any finite size: the step saturates the level at a log's bound.
    engine.volatility.vix_log_level = next_vix_log_level(p, engine.volatility.vix_log_level, z);
    close_market_variance(engine, z, model);

    close_sector_variances(engine, vix_ratio);
    engine.volatility.night_market_factor = 0.0;
    close_stress(engine);

    if (p.volume_move_jump_share != 1.0) {
        std::vector<double>& jump_move = engine.names.tick.jump_move;
        grow_to(jump_move, n);
        const std::vector<FactorRow>& attribution = engine.names.tick.attribution;
        constexpr std::size_t jump_slot = factor_slot(Factor::jump);
        for (std::size_t i = 0; i < n; ++i)
            jump_move[i] = i < attribution.size() ? attribution[i][jump_slot] : 0.0;
    }
    close_volumes(engine);
    close_rate_day(engine.rates);
    accrue_buybacks(engine);
    catch_up_relative_fair_values(engine);
    engine.policy.market_day_scale = 1.0;
}

void close_day(Engine& engine) {
    const std::vector<double> column = daily_innovation_column(engine);
    std::vector<std::optional<double>> innovations(column.begin(), column.end());
    const std::vector<double> base_variances = sector_base_variances(engine);
    close_market(engine, DayCloseRequest{innovations, base_variances});
    economy::advance_macro_day_with_shocks(engine, engine.days.closing_day);
}

// ---- Column readers -------------------------------------------------------------------------

FundamentalColumns fundamentals(const Engine& engine) {
    FundamentalColumns columns;
    const std::size_t n = engine.roster.size();
    columns.eps.reserve(n);
    columns.book_value_per_share.reserve(n);
    columns.revenue_growth.reserve(n);
    for (const TickCompany& company : engine.roster) {
        columns.eps.push_back(company.eps.value_or(NaN));
        columns.book_value_per_share.push_back(company.book_value_per_share.value_or(NaN));
        columns.revenue_growth.push_back(company.revenue_growth.value_or(NaN));
    }
    return columns;
}

std::vector<double> garch_cascade(const Engine& engine) {
    std::vector<double> flat;
    flat.reserve(engine.roster.size() * market::GARCH_CASCADE_CAPACITY);
    for (const TickCompany& company : engine.roster) {
        flat.insert(flat.end(), company.stock.garch_cascade.begin(),
                    company.stock.garch_cascade.end());
    }
    return flat;
}

}  // namespace qv
