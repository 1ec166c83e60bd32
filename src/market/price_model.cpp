#include "market/price_model.h"

#include "domain_bounds.h"
#include "fair_value.h"
#include "market/calendar.h"
#include "market/factors.h"
#include "market_maker.h"
#include "microstructure.h"
#include "numeric.h"
#include "portable_math.h"
#include "sectors.h"
#include "short_text.h"

#include <cmath>
#include <limits>

namespace qv::market {

namespace {

// One minute's share of a daily sigma: 1/sqrt(390).
constexpr double MINUTE_SCALE = 0.05063696835418333;
// A company without an average volume trades as one of a million shares a day.
constexpr double DEFAULT_MINUTE_DEPTH = 2564.102564102564;
constexpr double MIN_MINUTE_DEPTH = 100.0;
// The liquidity factor of the second depth law: the same for every company.
constexpr double SQRT_LAW_LIQUIDITY = 0.00039;
// Outside the regular session the market reacts at this fraction of its intraday pace.
constexpr double OFF_HOURS_NOISE = 0.15;
constexpr double OFF_HOURS_VOLUME_SHAPE = 0.3;
constexpr double OFF_HOURS_VOLUME_SCALE = 0.1;
// The session's last minute, 15:59, where the closing auction prints the model price.
constexpr double CLOSING_AUCTION_FRACTION = (SESSION_MINUTES - 1.0) / SESSION_MINUTES;
constexpr double INF = std::numeric_limits<double>::infinity();

bool is_open(const MarketTickInputs& inputs) { return inputs.phase == MarketStatus::open; }

// sqrt(1 − share)/sqrt(390): the intraday part of a daily sigma once `share` of its variance
// has moved overnight.
double intraday_scale(double overnight_share, double sqrt_minutes) {
    if (overnight_share == 0.0) return MINUTE_SCALE;
    return math::sqrt(1.0 - overnight_share) / sqrt_minutes;
}

// Position of `key` in the active sector list, or the list's length when it is not there.
std::size_t sector_position(std::span<const std::string_view> sectors, std::string_view key) {
    std::size_t s = 0;
    while (s < sectors.size() && !text_equal(sectors[s], key)) ++s;
    return s;
}

// The entry for roster position `i` of an optional per-name vector.
const double* per_name(std::span<const double> values, std::size_t i) {
    return i < values.size() ? &values[i] : nullptr;
}

const OrderVolume* find_flow(std::span<const TickerVolume> flows, std::string_view ticker) {
    for (const TickerVolume& entry : flows) {
        if (text_equal(entry.ticker, ticker)) return &entry.volume;
    }
    return nullptr;
}

// The breaker's band around the previous close; where the two cross the floor wins.
struct Band {
    double up;
    double down;
};

Band breaker_band(const ModelParams& params, double previous_close) {
    return Band{
        .up = previous_close * params.breaker_up,
        .down = nan_max(previous_close * params.breaker_down, MIN_PRICE),
    };
}

double within_band(double price, const Band& band) {
    return nan_max(nan_min(price, band.up), band.down);
}

// The minute's values every company reads, computed once.
struct Minute {
    double market_move;        // m
    double crisis_add;         // added to every market part: not beta-scaled
    double crash_factor;       // multiplies every market part; 1 below the threshold
    double suppression;        // g of the idiosyncratic down-suppression; 1 when off
    double epicentre_home;     // sqrt(B): the epicentre sector's factor
    double epicentre_away;     // sqrt(A): everyone else's
    double idio_base;          // the request's multiplier net of the overnight share
    double sqrt_minutes;       // sqrt(390)
    double noise_shape;        // h
    double volume_shape;       // intraday volume profile at x
    double volume_scale;       // k with the market-wide multipliers
    double forced_flow;        // before the beta exponent; 0 when off
    double fair_value_weight;  // w of the market share of the fair-value shift
    NewsWeights news;
    bool open;
    bool down_lag;
    bool closing_auction;
};

// Steps that depend on the minute alone: shapes, multipliers and the terms of the market part.
Minute minute_constants(const MarketTickInputs& inputs, const SharedFactors& shared,
                        double sqrt_minutes) {
    const ModelParams& p = inputs.params;
    const double vix = inputs.economy.vix;
    const double m = shared.market_move;
    const double x = inputs.day_fraction;
    const bool open = is_open(inputs);
    Minute minute{};
    minute.market_move = m;
    minute.sqrt_minutes = sqrt_minutes;
    minute.open = open;
    minute.down_lag = shared.down_lag_flag;
    minute.news = news_weights(p, shared.crisis_weight);

    const double unit_move = p.market_factor_sigma / sqrt_minutes;
    if (p.crisis_blend_source != 0.0) {
        double add = m * p.crisis_blend_source * p.crisis_blend_gain * shared.crisis_weight;
        if (p.crisis_blend_variance_damp != 0.0) {
            const double size = nan_max(std::fabs(m) / unit_move, 1e-6);
            add = add * nan_clamp(math::pow(size, -p.crisis_blend_variance_damp), 0.1, 10.0);
        }
        minute.crisis_add = add;
    }
    double q = std::fabs(m) / unit_move;
    if (p.crash_amplifier_conditional_sigma != 0.0) {
        q = shared.market_move_sd > 0.0 ? std::fabs(m) / shared.market_move_sd : 0.0;
    }
    minute.crash_factor = 1.0;
    if (q > p.crash_amplifier_threshold) {
        minute.crash_factor = 1.0 + (q - p.crash_amplifier_threshold) * p.crash_amplifier_slope;
    }

    minute.suppression = 1.0;
    if (p.market_idio_down_suppress != 0.0) {
        const double g0 = nan_clamp(1.0 - p.market_idio_down_suppress, 0.0, math::sqrt(2.0));
        minute.suppression = m < 0.0 ? g0 : math::sqrt(nan_max(2.0 - g0 * g0, 0.0));
    }

    if (inputs.crisis_epicentre.has_value()) {
        const EpicentreParts gains = epicentre_gains(p.crisis_epicentre_extra);
        minute.epicentre_home = gains.home;
        minute.epicentre_away = gains.away;
    }

    minute.idio_base = inputs.idio_scale;
    if (p.overnight_idio_share != 0.0) {
        minute.idio_base = minute.idio_base * math::sqrt(1.0 - p.overnight_idio_share);
    }

    if (open) {
        const double t = 2.0 * x - 1.0;
        const double t2 = t * t;
        minute.noise_shape = 1.0 + 0.2 * (t2 * t2);
        const double y = 1.0 - x;
        minute.volume_shape = 2.5 * (y * y * y) + 0.4 + 2.0 * math::pow(x, 2.5);
        minute.volume_scale = 1.0;
        // Compared exactly: the tick's fraction of 15:59 is 389/390 to the last bit.
        minute.closing_auction = x == CLOSING_AUCTION_FRACTION && p.closing_auction != 0.0;
    } else {
        minute.noise_shape = OFF_HOURS_NOISE;
        minute.volume_shape = OFF_HOURS_VOLUME_SHAPE;
        minute.volume_scale = OFF_HOURS_VOLUME_SCALE;
    }
    if (p.volume_variance_gain != 0.0 && p.market_factor_sigma > 0.0) {
        const double r = inputs.market_sigma / p.market_factor_sigma;
        minute.volume_scale =
            minute.volume_scale *
            nan_clamp(p.volume_variance_gain * (r * r - 1.0) + 1.0, 0.25, 4.0);
    }
    if (inputs.volume_state != 0.0) {
        minute.volume_scale =
            minute.volume_scale * nan_clamp(math::exp(inputs.volume_state), 0.25, 4.0);
    }

    if (p.forced_flow_gain != 0.0) {
        minute.forced_flow = -nan_max(vix - p.forced_flow_threshold, 0.0) * p.forced_flow_gain *
                             inputs.forced_flow_room;
    }

    const double fm = p.fair_value_market_share;
    if (fm != 0.0) {
        double w = fm;
        if (p.fair_value_market_vol_cap != 0.0) {
            const double kappa = p.fair_value_market_vol_cap * p.market_factor_sigma *
                                 inputs.market_day_scale * inputs.vol_cycle_factor;
            if (inputs.market_sigma > kappa) w = fm * kappa / inputs.market_sigma;
        }
        if (p.fair_value_market_excess_share != 0.0) {
            w = w + (fm - w) * p.fair_value_market_excess_share;
        }
        minute.fair_value_weight = w;
    }
    return minute;
}

// I: the signed pressure of the minute's flow on the company's mispricing.
double flow_impact(const ModelParams& p, const TickStock& stock, const OrderVolume& flow) {
    const double total = flow.bought + flow.sold;
    // No trade is no pressure under either law; the imbalance below would be 0/0 and turn the
    // company's mispricing into NaN for the rest of the run.
    if (total == 0.0) return 0.0;
    const double imbalance = (flow.bought - flow.sold) / total;
    const double depth = nan_max(
        stock.avg_volume == 0.0 ? DEFAULT_MINUTE_DEPTH : stock.avg_volume / SESSION_MINUTES,
        MIN_MINUTE_DEPTH);
    const double r = total / depth;
    double impact = 0.0;
    if (p.order_flow_impact_law == 0.0) {
        impact = imbalance * nan_max(nan_min(0.15 * r, 1.5), 0.2);
    } else if (r <= 10.0) {
        impact = imbalance * (0.15 * r);
    } else {
        impact = imbalance * (1.5 * math::sqrt(r / 10.0));
    }
    double liquidity = SQRT_LAW_LIQUIDITY;
    if (p.order_flow_depth_law == 0.0) {
        const double daily = nan_max(stock.avg_volume, 0.005 * stock.shares_outstanding);
        liquidity = 1.0 / nan_max(daily / SESSION_MINUTES, MIN_MINUTE_DEPTH);
    }
    return impact * liquidity * p.order_flow_coefficient * p.informed_flow_fraction;
}

// The short-squeeze and stop-loss ladders on yesterday's return.
double squeeze_term(const ModelParams& p, const TickStock& stock) {
    const double d = stock.last_daily_return.value_or(0.0);
    const double sr = stock.short_interest / nan_max(stock.float_shares, 1.0);
    const double cs = p.cascade_symmetry;
    double squeeze = 0.0;
    if (d > 0.03 && sr > 0.2) squeeze = nan_min(0.5 * sr * d, 0.02);
    if (d < -(0.02 + 0.005 * cs)) {
        const double fall = std::fabs(d);
        double stops = 0.001 - 0.0005 * cs;
        if (fall > 0.07) {
            stops = 0.008 - 0.001 * cs;
        } else if (fall > 0.05) {
            stops = 0.005 - 0.0005 * cs;
        } else if (fall > 0.03) {
            stops = 0.003 - 0.0005 * cs;
        }
        squeeze = squeeze - stops;
    }
    if (sr > 0.1 && d > 0.03 - 0.005 * cs) {
        double cover = 0.0005 * cs;
        if (d > 0.07) {
            cover = 0.006 + 0.001 * cs;
        } else if (d > 0.05) {
            cover = 0.004 + 0.0005 * cs;
        } else if (d > 0.03) {
            cover = 0.002 + 0.0005 * cs;
        }
        squeeze = squeeze + cover;
    }
    if (p.cascade_gain != 1.0) squeeze = squeeze * p.cascade_gain;
    return squeeze;
}

// The model price's move for the volume response, in units of 1%.
double volume_move_size(const ModelParams& p, const TickStock& stock, double model,
                        const double* jump_move) {
    const bool overnight = p.overnight_market_share != 0.0 || p.overnight_idio_share != 0.0;
    double relative = 0.0;
    // With an overnight share the day's move counts from the previous close, else from the
    // open; a company with neither price above 0 has moved nothing.
    if (overnight && stock.previous_close > 0.0) {
        relative = (model - stock.previous_close) / stock.previous_close;
    } else if (stock.open > 0.0) {
        double open = stock.open;
        if (!overnight && p.volume_move_jump_share != 1.0 && jump_move != nullptr &&
            *jump_move != 0.0) {
            open = open * math::exp((1.0 - p.volume_move_jump_share) * *jump_move);
        }
        relative = (model - open) / open;
    }
    return nan_min(std::fabs(relative) / 0.01, p.volume_move_cap);
}

// The price the live book is built around: the model price, the current one, or a blend.
double quote_reference(const ModelParams& p, double price, double model, double company_news) {
    const double w = p.quote_model_weight;
    if (w != 0.0) return w == 1.0 ? model : price * math::exp(w * math::log(model / price));
    if (p.news_quote_revision != 0.0 && company_news != 0.0) {
        return price * math::exp(company_news);
    }
    return price;
}

// Empties every list, keeping its capacity, and makes room for `room` entries.
template <class... Lists>
void clear_lists(std::size_t room, Lists&... lists) {
    ((lists.clear(), lists.reserve(room)), ...);
}

void clear_result(MarketTickResult& r, std::size_t room) {
    clear_lists(room, r.active, r.model_prices, r.fair_values, r.contributions, r.noise_parts,
                r.idio_noise_variances, r.model_volumes, r.attribution, r.shocks, r.absorbed,
                r.settled_model_prices, r.clamps);
    // Only minutes with the depth counterfactual fill these, and settlements the fills.
    clear_lists(0, r.unbounded_prints, r.liquidity_shares, r.agent_fills);
    // The sector moves keep their strings: the next minute assigns the same keys into them.
    r.shared.crisis_epicentre.reset();
    r.shared.market_move = 0.0;
    r.shared.crisis_weight = 0.0;
    r.shared.market_move_sd = 0.0;
    r.shared.down_lag_flag = false;
}

// Steps 1 to 3: the market move, the crisis weight, the sector moves and the down-lag flag.
// Draw order: one market normal (tag 0), then one normal per active sector (tag = position).
void draw_shared_factors(const MarketTickInputs& inputs, Counting& draws, double sqrt_minutes,
                         SharedFactors& shared) {
    const ModelParams& p = inputs.params;
    const double vix = inputs.economy.vix;

    draws.label(DrawSite::market_factor_z, 0);
    const double z = draws.next_normal();
    const double km = intraday_scale(p.overnight_market_share, sqrt_minutes);
    const double m = km * z * inputs.market_sigma;
    shared.market_move = m;
    shared.market_move_sd = km * inputs.market_sigma;
    const double cw = crisis_weight(p, vix, inputs.universe_stress);
    shared.crisis_weight = cw;
    const double default_sigma =
        p.sector_factor_sigma * vix_sigma_multiplier(p.sector_vix_coupling, vix, inputs.vix_anchor);

    const double ks = intraday_scale(p.overnight_idio_share, sqrt_minutes);
    const double u = p.crisis_blend_source;
    shared.sector_moves.resize(inputs.sectors.size());
    for (std::size_t s = 0; s < inputs.sectors.size(); ++s) {
        draws.label(DrawSite::sector_z, static_cast<std::uint32_t>(s));
        const double zs = draws.next_normal();
        const double sigma = s < inputs.sector_sigmas.size() ? inputs.sector_sigmas[s]
                                                             : default_sigma;
        const double own = ks * sigma * zs;
        double move = cw * m + (1.0 - cw) * own;
        if (u != 0.0) move = u * own + (1.0 - u) * move;
        shared.sector_moves[s].sector.assign(inputs.sectors[s]);
        shared.sector_moves[s].move = move;
    }
    if (inputs.crisis_epicentre.has_value()) {
        if (!shared.crisis_epicentre.has_value()) shared.crisis_epicentre.emplace();
        shared.crisis_epicentre->assign(*inputs.crisis_epicentre);
    }

    bool flag = inputs.down_lag_flag;
    if (p.market_beta_down_asym_lag_live != 0.0) {
        const double y =
            inputs.day_factor_net + inputs.previous_day_factor * (1.0 - inputs.day_fraction);
        flag = p.market_beta_down_asym_lag_live >= 2.0 ? y > 0.0 : y < 0.0;
    }
    shared.down_lag_flag = flag;
}

// Steps 4 to 6 for one active company at roster position i: its factor move (one normal and one
// uniform, in that order), its valuation and new mispricing with the breaker, and its model
// volume. Appends the company's entries to every per-company list but the settlement's.
void price_company(const MarketTickInputs& inputs, const Minute& minute,
                   const std::vector<SectorMove>& sector_moves, const NewsIndex& news_index,
                   std::size_t i, TickCompany& company, Counting& draws,
                   MarketTickResult& result, std::vector<double>& settle_bias) {
    const ModelParams& p = inputs.params;
    TickStock& stock = company.stock;
    const auto tag = static_cast<std::uint32_t>(i);
    const double m = minute.market_move;

    // 4.1 to 4.3: flow, news, size.
    const OrderVolume* const flow_entry = find_flow(inputs.order_volumes, company.ticker);
    const double flow = flow_entry != nullptr ? flow_impact(p, stock, *flow_entry) : 0.0;
    const NewsDrive news = news_index.drive(company.id, company.sector);
    const double size = size_factor(p, stock.market_cap);

    // 4.4 to 4.6: the market part a and its recentring rho.
    const double beta = stock.beta.value_or(1.0);
    const double plain = beta * m;
    double a = plain;
    if (m < 0.0 && p.market_beta_down_asym != 0.0) a = a * (1.0 + p.market_beta_down_asym);
    if (p.market_beta_down_asym_lag != 0.0 && minute.down_lag) {
        a = a * (1.0 + p.market_beta_down_asym_lag);
    }
    if (p.crisis_blend_source != 0.0) a = a + minute.crisis_add;
    a = a * minute.crash_factor;
    double rho = 0.0;
    if (p.market_beta_down_asym != 0.0 && p.market_beta_down_asym_recentre != 0.0) {
        rho = beta * p.market_beta_down_asym * p.market_beta_down_asym_recentre *
              result.shared.market_move_sd / math::sqrt(TWO_PI);
        if (p.market_beta_down_asym_lag != 0.0 && p.market_beta_down_asym_lag_recentre != 0.0 &&
            minute.down_lag) {
            rho = rho * (1.0 + p.market_beta_down_asym_lag * p.market_beta_down_asym_lag_recentre);
        }
    }

    // 4.7 and 4.8: the idiosyncratic move and scale.
    draws.label(DrawSite::factor_idio_z, tag);
    const double zi = draws.next_normal();
    const double variance = nan_max(stock.garch_variance, p.idio_sigma_floor);
    double k = p.idio_sigma_scale;
    if (beta > 0.0 && p.idio_sigma_beta_exponent != 0.0) {
        k = k * nan_clamp(math::pow(beta, p.idio_sigma_beta_exponent), 0.1, 4.0);
    }
    double n = minute.idio_base;
    if (const double* factor = per_name(inputs.idio_variance_factor, i)) {
        n = n * math::sqrt(*factor);
    }
    double idio_move = n * size * math::sqrt(variance) * k / minute.sqrt_minutes * zi;
    double idio_scale = n * size * k / minute.sqrt_minutes;
    if (p.market_idio_down_suppress != 0.0) {
        idio_move = idio_move * minute.suppression;
        idio_scale = idio_scale * minute.suppression;
    }
    // The sector part; the epicentre factor scales it with the idiosyncratic terms.
    const std::size_t s = sector_position(inputs.sectors, company.sector);
    double sector_part = 0.0;
    if (s < sector_moves.size()) {
        double loading = p.sector_loading;
        if (p.sector_loading_beta_slope != 0.0) {
            loading = loading * ((beta - 1.0) * p.sector_loading_beta_slope + 1.0);
        }
        sector_part = loading * sector_moves[s].move;
    }
    if (inputs.crisis_epicentre.has_value()) {
        const double e = company.sector == *inputs.crisis_epicentre ? minute.epicentre_home
                                                                    : minute.epicentre_away;
        idio_move = idio_move * e;
        idio_scale = idio_scale * e;
        sector_part = sector_part * e;
    }

    // 4.10 to 4.12: squeeze, the factor move F and the drift D.
    const double squeeze = squeeze_term(p, stock);
    const double market_part = a + rho;
    const double factor_move = idio_move + sector_part + a + rho;
    double drift = minute.open ? (news.total + flow + squeeze) / SESSION_MINUTES
                               : (news.total + flow) / SESSION_MINUTES;
    const double move = minute.open ? factor_move : OFF_HOURS_NOISE * factor_move;
    const double* const extra = per_name(inputs.extra_drift, i);
    const bool has_extra = extra != nullptr && *extra != 0.0;
    if (has_extra) drift = drift + *extra;
    result.attribution.push_back(AttributionRow{
        .news = news.total,
        .market_news = news.market,
        .flow_impact = flow,
        .squeeze = squeeze,
        .factor_move = factor_move,
        .market_part = market_part,
        .plain_beta_move = plain,
        .sector_part = sector_part,
        .idio_move = idio_move,
        .idio_scale = idio_scale,
    });

    // 4.13 and 4.14: the volume boost and the volume noise's uniform.
    const double boost = news_volume_boost(inputs.news_impacts, company.id, company.sector);
    draws.label(DrawSite::stash_u, tag);
    const double ui = draws.next_f64();

    // Value the company, then move its mispricing.
    const double cap = p.mispricing_cap;
    double fair = tick_fair_value(p, inputs.economy, inputs.elapsed_days, company,
                                  inputs.nominal_output_base, stock.price);
    if (!stock.mispricing_s.has_value()) {
        const double first = saturated_log(
            nan_clamp(math::log(nan_max(stock.price, MIN_PRICE) / fair), -cap, cap));
        stock.mispricing_s = first;
        stock.mispricing_s_prev_close = first;
        stock.mispricing_momentum = 0.0;
    }
    const double s_old = *stock.mispricing_s;
    const double momentum = stock.mispricing_momentum.value_or(0.0);
    const double h = minute.noise_shape;
    const double lean = nan_clamp(momentum * p.crowd_momentum_gain - s_old * p.crowd_valuation_gain,
                                  -p.crowd_lean_cap, p.crowd_lean_cap);
    double forced = 0.0;
    if (p.forced_flow_gain != 0.0) {
        forced = minute.forced_flow;
        if (p.forced_flow_beta_exponent != 0.0) {
            forced = forced * math::pow(nan_max(beta, 0.1), p.forced_flow_beta_exponent);
        }
    }
    AppliedContributions applied{};
    double s_new = 0.0;
    if (minute.open) {
        applied.momentum = momentum * p.momentum_theta / SESSION_MINUTES;
        applied.crowd_lean = (lean + forced) / SESSION_MINUTES;
        s_new = s_old * p.s_phi_tick + applied.momentum + applied.crowd_lean + drift + h * move;
        applied.reversion = s_old * (p.s_phi_tick - 1.0);
        applied.short_squeeze_effect = squeeze / SESSION_MINUTES;
        applied.random_noise = h * move;
    } else {
        s_new = s_old + drift + move;
        applied.random_noise = move;
    }
    applied.company_news = news.total / SESSION_MINUTES;
    applied.order_flow_impact = flow / SESSION_MINUTES;
    if (has_extra) applied.order_flow_impact = applied.order_flow_impact + *extra;

    // The part of the move that is news about value shifts the fair value instead.
    const double fn = p.fair_value_news_share;
    const double fm = p.fair_value_market_share;
    if (fn != 0.0 || fm != 0.0) {
        double delta = fn * (sector_part + idio_move) * h +
                       fn * (news.total - news.market) / SESSION_MINUTES;
        if (fm != 0.0) {
            const double w = minute.fair_value_weight;
            const double market = p.fair_value_market_linear != 0.0 ? plain : market_part;
            delta += w * news.market / SESSION_MINUTES + w * h * market;
        }
        if (delta != 0.0) {
            // No shift moves the level further than the offset's whole range: held there, its
            // factor stays finite and above 0, so an infinite or zero fair value stays so.
            delta = saturated(delta, -2.0 * LARGEST_SHIFTED_LOG, 2.0 * LARGEST_SHIFTED_LOG);
            s_new = s_new - delta;
            fair = fair * math::exp(delta);
            stock.fair_value_offset = offset_shifted_by(stock.fair_value_offset, delta);
            applied.fair_value_shift = -delta;
        }
    }

    // 5.9 to 5.11: the model price, held to the breaker's band around the previous close.
    // A model's cap may pass the mispricing's bound.
    s_new = saturated_log(nan_clamp(s_new, -cap, cap));
    double price = nan_max(fair * math::exp(s_new), MIN_PRICE);
    const Band band = breaker_band(p, stock.previous_close);
    if (price > band.up || price < band.down) {
        price = within_band(price, band);
        const double banded = saturated_log(nan_clamp(math::log(price / fair), -cap, cap));
        applied.circuit_breaker = banded - s_new;
        s_new = banded;
    }
    stock.mispricing_s = s_new;
    // Any finite positive cap passes the checks, so past the price domain's edges the capped
    // price is held there.
    const double model = saturated_price(nan_min(price, p.price_hard_cap));

    // The model volume.
    double scale = minute.volume_scale;
    if (const double* idio = per_name(inputs.volume_idio, i); idio != nullptr && *idio != 0.0) {
        scale = scale * nan_clamp(math::exp(*idio), 0.25, 4.0);
    }
    if (p.volume_idio_variance_gain != 0.0) {
        const SectorSpec* const row = sectors::by_key(company.sector);
        const double daily = row != nullptr ? row->daily_sigma * row->daily_sigma : 0.0;
        if (daily > 0.0) {
            scale = scale * nan_clamp(p.volume_idio_variance_gain *
                                              (stock.garch_variance / daily - 1.0) +
                                          1.0,
                                      0.25, 4.0);
        }
    }
    const double x_move = volume_move_size(p, stock, model, per_name(inputs.jump_move, i));
    // A count of shares: a floor, response, cap or noise that makes the minute's share of the
    // base volume negative trades nothing that minute.
    double volume = nan_max(
        math::floor(boost * minute.volume_shape * scale * stock.avg_volume / SESSION_MINUTES *
                    (p.volume_move_floor + p.volume_move_response * x_move +
                     ui * p.volume_move_noise)),
        0.0);
    if (const double* mult = per_name(inputs.volume_multiplier, i);
        mult != nullptr && *mult != 1.0) {
        volume = math::floor(volume * *mult);
    }

    const double shaped_scale = h * idio_scale;
    result.active.push_back(i);
    result.model_prices.push_back(model);
    result.fair_values.push_back(fair);
    result.contributions.push_back(applied);
    result.noise_parts.push_back(
        NoiseParts{.market = h * market_part, .sector = h * sector_part, .idio = h * idio_move});
    result.idio_noise_variances.push_back(shaped_scale * shaped_scale);
    result.model_volumes.push_back(volume);
    result.settled_model_prices.push_back(model);
    settle_bias.push_back(lean);
}

// ln(print / unbounded) / ln(print / start): the share of the minute's move the book's finite
// depth made.
double liquidity_share(double start, double print, double unbounded) {
    if (print == unbounded) return 0.0;
    if (print == start) return NaN;
    return math::log(print / unbounded) / math::log(print / start);
}

// Settlement of the active company at list position k: four uniforms drawn first (or live draws),
// the settlement, the closing auction, the counterfactual and the breaker on the print.
// Returns the print.
double settle_company(const MarketTickInputs& inputs, const Minute& minute, std::size_t k,
                      TickCompany& company, Counting& draws, MarketTickResult& result,
                      SettleScratch& scratch) {
    const ModelParams& p = inputs.params;
    TickStock& stock = company.stock;
    const std::size_t i = result.active[k];
    const double start = stock.price;
    const double model = result.model_prices[k];
    const double flow = result.model_volumes[k];

    draws.label(DrawSite::settle_u, static_cast<std::uint32_t>(i));
    const MicroView view = micro_view(
        company, quote_reference(p, start, model, result.contributions[k].company_news));
    const SettleOptions options{
        .bias = scratch.bias[k],
        .vix = inputs.economy.vix,
        .blend = p.spread_size_smoothness,
        .exponent = p.spread_size_exponent,
    };
    const std::span<const RestingOrder> resting =
        i < inputs.resting_orders.size() ? std::span<const RestingOrder>(inputs.resting_orders[i])
                                         : std::span<const RestingOrder>();
    std::vector<SettledAgentFill>& fills = scratch.agent_fills;
    fills.clear();
    SettledPrint settled{};
    double unbounded = NaN;
    const bool counterfactual = inputs.depth_counterfactual && !inputs.settle_live;
    if (inputs.settle_live) {
        settled = settle_print(scratch, view, options, resting, draws, &fills, model, flow);
    } else {
        PredrawnUniforms uniforms = PredrawnUniforms::draw_from(draws);
        // The settlement consumes its uniforms; the counterfactual replays them from the start.
        const PredrawnUniforms replay = uniforms;
        settled = settle_print(scratch, view, options, resting, uniforms, &fills, model, flow);
        if (counterfactual) {
            SettleOptions unbounded_options = options;
            unbounded_options.depth_mult = INF;
            PredrawnUniforms again = replay;
            unbounded = settle_print(scratch, view, unbounded_options, resting, again, nullptr,
                                     model, flow)
                            .price;
        }
    }
    for (SettledAgentFill& fill : fills) result.agent_fills.emplace_back(i, std::move(fill));

    const double raw = minute.closing_auction ? model : settled.price;
    const double print = within_band(raw, breaker_band(p, stock.previous_close));
    result.clamps.push_back(print == raw ? 0.0 : math::log(print / raw));
    if (settled.maker_fill != 0.0 && !minute.closing_auction) {
        stock.maker_inventory = stock.maker_inventory.value_or(0.0) + settled.maker_fill;
    }
    if (counterfactual) {
        if (unbounded != unbounded) unbounded = print;
        result.unbounded_prints.push_back(unbounded);
        result.liquidity_shares.push_back(liquidity_share(start, print, unbounded));
    }
    return print;
}

}  // namespace

MicroView micro_view(const TickCompany& company, double price) {
    const TickStock& stock = company.stock;
    return MicroView{
        .id = company.id,
        .price = price,
        .sector_volatility = company.sector_volatility,
        .shares_outstanding = stock.shares_outstanding,
        .market_cap = stock.market_cap,
        .beta = stock.beta,
        .short_interest = stock.short_interest,
        .float_shares = stock.float_shares,
        .volume = stock.volume,
        .avg_volume = stock.avg_volume,
        .maker_inventory = stock.maker_inventory,
    };
}

double order_flow_impact(const ModelParams& params, const TickStock& stock,
                         const OrderVolume& flow) {
    return flow_impact(params, stock, flow);
}

MarketTickResult simulate_market_tick(std::span<TickCompany> roster,
                                      const MarketTickInputs& inputs, Counting& draws) {
    MarketTickResult result;
    simulate_market_tick_into(roster, inputs, draws, result);
    return result;
}

void simulate_market_tick_into(std::span<TickCompany> roster, const MarketTickInputs& inputs,
                               Counting& draws, MarketTickResult& result) {
    simulate_market_tick_into(roster, inputs, draws, result, thread_settle_scratch());
}

void simulate_market_tick_into(std::span<TickCompany> roster, const MarketTickInputs& inputs,
                               Counting& draws, MarketTickResult& result, SettleScratch& scratch) {
    if (inputs.phase == MarketStatus::closed) {
        clear_result(result, 0);
        result.shared.sector_moves.clear();
        return;
    }
    clear_result(result, roster.size());
    scratch.bias.clear();
    scratch.bias.reserve(roster.size());

    const double sqrt_minutes = math::sqrt(SESSION_MINUTES);
    draw_shared_factors(inputs, draws, sqrt_minutes, result.shared);
    const Minute minute = minute_constants(inputs, result.shared, sqrt_minutes);
    // Indexed once, so each company reads only the events that reach it: a scan of every event
    // per company costs the square of the roster.
    NewsIndex fresh_index;
    NewsIndex& news_index = inputs.news_index != nullptr ? *inputs.news_index : fresh_index;
    news_index.build(inputs.news, minute.news);

    // Draw order: every active company's normal and uniform, in roster order, before any
    // settlement uniform; changing it changes every price of the run.
    for (std::size_t i = 0; i < roster.size(); ++i) {
        if (!roster[i].is_active()) continue;
        price_company(inputs, minute, result.shared.sector_moves, news_index, i, roster[i], draws,
                      result, scratch.bias);
    }

    const std::size_t active = result.active.size();
    if (minute.open && inputs.depth_counterfactual && !inputs.settle_live) {
        result.unbounded_prints.reserve(active);
        result.liquidity_shares.reserve(active);
    }
    for (std::size_t k = 0; k < active; ++k) {
        TickCompany& company = roster[result.active[k]];
        TickStock& stock = company.stock;
        const double start = stock.price;
        const double model = result.model_prices[k];
        double print = model;
        if (minute.open) {
            print = settle_company(inputs, minute, k, company, draws, result, scratch);
        } else {
            result.clamps.push_back(0.0);
        }
        // A price at its bound settles around it with no bound of its own: the print saturates
        // there, which no natural run comes near.
        print = saturated(print, -UNBOUNDED, LARGEST_AMOUNT);
        const ReturnSplit split = decompose(start, model, print);
        result.shocks.push_back(split.shock);
        result.absorbed.push_back(split.absorbed);

        // Write-back. The day's volume counts the model's flow, off hours included.
        stock.previous_tick_price = start;
        stock.price = print;
        stock.high = nan_max(stock.high, print);
        stock.low = nan_min(stock.low, print);
        stock.volume = stock.volume + result.model_volumes[k];
        stock.market_cap = market_cap_at(print, stock.shares_outstanding);
    }
}

}  // namespace qv::market
