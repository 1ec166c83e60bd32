// The day open: rolls the engine from the last close into the day its caller stamped. The draws
// of the open come in a fixed order (crisis, news, overnight, fat-tailed day scale, t-scales):
// changing the order changes every later price.

#include "engine/open.h"

#include "domain_bounds.h"
#include "earnings.h"
#include "engine/rate_live.h"
#include "engine/tick.h"
#include "fair_value.h"
#include "hash.h"
#include "market/calendar.h"
#include "market/factor_vol.h"
#include "market/factors.h"
#include "market/index_var.h"
#include "numeric.h"
#include "portable_math.h"
#include "sectors.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace {

// The crisis epicentre codes are SECTORS positions.
constexpr std::int32_t TECHNOLOGY = 0;
constexpr std::int32_t FINANCIAL_SERVICES = 1;
constexpr std::int32_t NO_EPICENTRE = -1;
static_assert(SECTORS[TECHNOLOGY].key == "technology");
static_assert(SECTORS[FINANCIAL_SERVICES].key == "financial_services");
constexpr double FINANCIAL_EPICENTRE_BELOW = 0.6;
// Marsaglia-Tsang tries before the fat-tailed day scale falls back to the gamma's mean.
constexpr int GAMMA_TRIES = 64;
// Re-valuations after the first when buybacks make the fair value depend on the price.
constexpr int BUYBACK_REPRICE_PASSES = 16;
// The dividend cycle: 63 sessions, the amount declared at session 42 of it.
constexpr std::int64_t DIVIDEND_CYCLE = 63;
constexpr std::int64_t DECLARATION_SESSION = 42;
constexpr std::int64_t EMPTY_TICKER_CYCLE_OFFSET = 23;
constexpr double QUARTER_OF_YEAR = 0.25;
// Half-life of the dividend's price average, in sessions.
constexpr double DIVIDEND_EMA_HALF_LIFE = 21.0;
constexpr std::uint64_t SURPRISE_SEQUENCE = 1280;

std::uint32_t tag_of(std::size_t position) { return static_cast<std::uint32_t>(position); }

bool has_overnight_shares(const ModelParams& p) {
    return p.overnight_market_share != 0.0 || p.overnight_idio_share != 0.0;
}

// The open states no NaN rule for its clamps, so each keeps the other bound: a NaN mispricing
// lands on the lower cap and a NaN value on the price floor.
double clip_mispricing(const ModelParams& p, double s) {
    return saturated_log(num_clamp(s, -p.mispricing_cap, p.mispricing_cap));
}

double sum_of_squared_normals(GameRng& rng, std::uint64_t count) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < count; ++j) {
        const double z = rng.next_normal();
        sum += z * z;
    }
    return sum;
}

double fair_value_at(const Engine& engine, const TickCompany& company, double price) {
    return tick_fair_value(engine.params, engine.economy, engine.days.elapsed_days, company,
                           engine.policy.nominal_output_base, price);
}

// ---- Crisis, accumulators, day mark, news -------------------------------------------------------

void settle_crisis(Engine& engine) {
    const ModelParams& p = engine.params;
    if (p.crisis_epicentre_extra == 0.0) return;
    CrisisState& crisis = engine.crisis;
    const double vix = engine.economy.vix;
    const double threshold = p.crisis_vix_threshold;
    if (!crisis.crisis_in_episode) {
        if (!(vix > threshold)) return;
        crisis.crisis_in_episode = true;
        crisis.crisis_sessions_under = 0;
        if (crisis.crisis_epicentre_pin.has_value()) {
            crisis.crisis_epicentre = *crisis.crisis_epicentre_pin;
            return;
        }
        GameRng& rng = engine.generators.stream(DrawStream::crisis_epicentre);
        rng.label(DrawSite::crisis_epicentre_u, 0);
        const double u = rng.next_f64();
        // A plain uniform is never below 0: technology is reachable only through a patch.
        crisis.crisis_epicentre = u < 0.0                         ? TECHNOLOGY
                                  : u < FINANCIAL_EPICENTRE_BELOW ? FINANCIAL_SERVICES
                                                                  : NO_EPICENTRE;
    } else if (vix <= threshold) {
        saturating_increment(crisis.crisis_sessions_under);
        // Written as "not above" so a NaN setting ends the episode too.
        const auto under = static_cast<double>(crisis.crisis_sessions_under);
        if (!(p.crisis_epicentre_end_sessions > under)) {
            crisis.crisis_in_episode = false;
            crisis.crisis_sessions_under = 0;
            crisis.crisis_epicentre = NO_EPICENTRE;
        }
    } else if (vix > threshold) {
        crisis.crisis_sessions_under = 0;
    }
}

void reset_day_columns(Engine& engine) {
    const std::size_t n = engine.roster.size();
    const ModelParams& p = engine.params;
    TickColumns& t = engine.names.tick;
    DayColumns& d = engine.names.day;
    t.attribution.assign(n, FactorRow{});
    t.noise_parts.assign(n, NoiseRow{});
    t.noise_own_scale2.assign(n, 0.0);
    if (has_overnight_shares(p)) {
        t.innovation_day.assign(n, 0.0);
    } else {
        t.innovation_day.clear();
    }
    t.tick_components.assign(n, ComponentRow{});
    t.tick_fundamental.assign(n, NaN);
    t.tick_anchor.assign(n, NaN);
    t.shock.assign(n, 0.0);
    t.absorbed.assign(n, 0.0);
    t.clamp.assign(n, 0.0);
    t.repriced.assign(n, 0.0);
    // Re-marks made since the last minute stay owed to the next one.
    t.pending_repriced.resize(n, 0.0);
    if (engine.switches.depth_counterfactual) {
        t.unbounded_print.assign(n, NaN);
        t.liquidity_share.assign(n, 0.0);
    } else {
        t.unbounded_print.clear();
        t.liquidity_share.clear();
    }
    d.overnight_move.assign(n, 0.0);
    d.fair_value_move.assign(n, 0.0);
    d.earnings_move.assign(n, 0.0);
    if (p.dividend_payout_share != 0.0) d.dividend_move.assign(n, 0.0);
}

void push_day_mark(Engine& engine) {
    engine.volatility.market_variance.day_factor = 0.0;
    engine.days.session_tick.reset();
    DayMark mark{
        .active = {},
        .day = engine.days.current_day,
        .positions = {},
        .sectors = static_cast<std::uint32_t>(engine.sectors.size()),
        .ticks = 0,
    };
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        if (engine.roster[i].is_active()) mark.active.push_back(tag_of(i));
    }
    for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        const GameRng& rng = engine.generators.streams[k];
        mark.positions[k] = StreamPosition{rng.uniforms(), rng.normals()};
    }
    engine.days.day_marks.push_back(std::move(mark));
}

void draw_session_news(Engine& engine) {
    const ModelParams& p = engine.params;
    std::vector<market::NewsEvent>& news = engine.pending.session_news;
    news.clear();
    const double intensity = p.endogenous_news_intensity;
    if (intensity == 0.0) return;
    GameRng& rng = engine.generators.stream(DrawStream::news);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        const TickCompany& company = engine.roster[i];
        // Both draws for every company, active or not, so one name's state moves no other's.
        rng.label(DrawSite::news_u, tag_of(i));
        const double u = rng.next_f64();
        rng.label(DrawSite::news_z, tag_of(i));
        const double z = rng.next_normal();
        if (u < intensity) {
            news.push_back(market::NewsEvent{
                .ticker = company.id,
                .sector = company.sector,
                // A log move: a patched normal or a sigma of any size passes the checks, so
                // the draw is held at the log domain's edge.
                .price_impact = saturated_log(p.endogenous_news_sigma * z),
            });
        }
    }
}

// ---- Overnight draws ------------------------------------------------------------------------

struct OvernightDraws {
    double market;
    std::vector<double> sector;  // per sector-list entry
    std::vector<double> idio;    // per company
};

OvernightDraws draw_overnight(Engine& engine) {
    GameRng& rng = engine.generators.stream(DrawStream::overnight);
    OvernightDraws draws{};
    rng.label(DrawSite::overnight_market_z, 0);
    draws.market = rng.next_normal();
    draws.sector.reserve(engine.sectors.size());
    for (std::size_t s = 0; s < engine.sectors.size(); ++s) {
        rng.label(DrawSite::overnight_sector_z, tag_of(s));
        draws.sector.push_back(rng.next_normal());
    }
    draws.idio.reserve(engine.roster.size());
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        rng.label(DrawSite::overnight_idio_z, tag_of(i));
        draws.idio.push_back(rng.next_normal());
    }
    return draws;
}

// The day's fat-tailed variance scale: a gamma of shape df/2 by Marsaglia-Tsang on the
// overnight stream (the draws' stream is not named; they are the open's, like the rest of it).
void draw_day_scale(Engine& engine) {
    const ModelParams& p = engine.params;
    const double df = p.market_day_tail_df;
    if (df == 0.0) return;
    GameRng& rng = engine.generators.stream(DrawStream::overnight);
    rng.label(DrawSite::market_day_tail_chi2, 0);
    const double d = df / 2.0 - 1.0 / 3.0;
    const double c = 1.0 / math::sqrt(9.0 * d);
    double gamma = df / 2.0;
    for (int attempt = 0; attempt < GAMMA_TRIES; ++attempt) {
        const double z = rng.next_normal();
        const double w = 1.0 + c * z;
        if (!(w > 0.0)) continue;
        const double u = rng.next_f64();
        if (!(u > 0.0)) continue;
        const double w3 = w * w * w;
        if (math::log(u) < z * z / 2.0 + d - d * w3 + d * math::log(w3)) {
            gamma = d * w3;
            break;
        }
    }
    double scale = 2.0 * gamma <= 0.0 ? 1.0 : (df - 2.0) / (2.0 * gamma);
    const double variance = engine.volatility.market_variance.variance;
    const double base = market::market_base_variance(p);
    if (variance > 0.0 && base > 0.0) {
        scale = num_min(scale, num_max(1.0, market::market_band(p).ceiling / variance));
    }
    engine.policy.market_day_scale = scale;
}

// One Student-t scale per company for the overnight idiosyncratic move; 1 where none is drawn.
std::vector<double> draw_t_scales(Engine& engine) {
    const ModelParams& p = engine.params;
    std::vector<double> scales(engine.roster.size(), 1.0);
    const double df = p.overnight_idio_df;
    if (!has_overnight_shares(p) || df == 0.0) return scales;
    const std::uint64_t count = to_count(df, std::numeric_limits<std::uint64_t>::max());
    GameRng& rng = engine.generators.stream(DrawStream::overnight);
    for (std::size_t i = 0; i < scales.size(); ++i) {
        rng.label(DrawSite::overnight_idio_chi2, tag_of(i));
        const double sum = sum_of_squared_normals(rng, count);
        if (count != 0 && !(sum <= 0.0)) scales[i] = math::sqrt((df - 2.0) / sum);
    }
    return scales;
}

// ---- Overnight terms ------------------------------------------------------------------------

// The market-wide terms both overnight laws read.
struct NightMarket {
    double root_variance;  // √V
    double pinned_sigma;   // √V with the pinned-VIX share taken out; √V without a pin
    bool is_pinned;
    double sigma;         // σ: the pinned sigma times √(day scale)
    double sector_sigma;  // σ_sec, VIX-coupled
};

NightMarket night_market(const Engine& engine) {
    const ModelParams& p = engine.params;
    const double variance = engine.volatility.market_variance.variance;
    const double jump = engine.pending.pinned_vix_jump;
    NightMarket night{};
    night.root_variance = math::sqrt(variance);
    night.pinned_sigma = night.root_variance;
    night.is_pinned = jump != 0.0 && variance > 0.0 && p.pinned_vix_variance_share != 0.0;
    if (night.is_pinned) {
        night.pinned_sigma = night.root_variance * math::sqrt(num_max(
                                 1.0 - jump * jump / variance, 1.0 - p.pinned_vix_variance_share));
    }
    night.sigma = night.pinned_sigma;
    const double day_scale = engine.policy.market_day_scale;
    if (day_scale != 1.0) night.sigma = night.sigma * math::sqrt(day_scale);
    night.sector_sigma =
        p.sector_factor_sigma * market::vix_sigma_multiplier(p.sector_vix_coupling,
                                                             engine.economy.vix,
                                                             engine.volatility.vix_anchor);
    return night;
}

// One company's loadings in the overnight laws.
struct NameTerms {
    double beta;          // 1 when unset
    std::size_t sector;   // position in the engine's sector list, or NO_SECTOR
    double loading;       // L, read only with a sector
    double variance;      // v: the GARCH variance at its floor
    double idio_scale;    // k
};

NameTerms name_terms(const Engine& engine, std::size_t i) {
    const ModelParams& p = engine.params;
    const TickCompany& company = engine.roster[i];
    NameTerms terms{};
    terms.beta = company.stock.beta.value_or(1.0);
    terms.sector = market::NO_SECTOR;
    for (std::size_t s = 0; s < engine.sectors.size(); ++s) {
        if (engine.sectors[s] == company.sector) {
            terms.sector = s;
            break;
        }
    }
    terms.loading = p.sector_loading;
    if (p.sector_loading_beta_slope != 0.0) {
        terms.loading = terms.loading * (1.0 + (terms.beta - 1.0) * p.sector_loading_beta_slope);
    }
    // NaN-propagating: a NaN variance must not pass for the floor.
    terms.variance = nan_max(company.stock.garch_variance, p.idio_sigma_floor);
    double k = p.idio_sigma_scale;
    if (terms.beta > 0.0 && p.idio_sigma_beta_exponent != 0.0) {
        k = k * num_clamp(math::pow(terms.beta, p.idio_sigma_beta_exponent), 0.1, 4.0);
    }
    k = k * market::size_factor(p, company.stock.market_cap);
    if (p.idio_vol_alpha != 0.0 || p.idio_vol_beta != 0.0 || p.idio_vol_jump_bump != 0.0) {
        const std::vector<double>& ratios = engine.names.tick.idio_variance;
        const double ratio = i < ratios.size() ? ratios[i] : 0.0;
        k = k * math::sqrt(ratio <= 0.0 ? 1.0 : ratio);
    }
    terms.idio_scale = k;
    return terms;
}

bool moves_overnight(const TickCompany& company) {
    return company.is_active() && company.stock.mispricing_s.has_value();
}

// Books an overnight mispricing move d everywhere the day reads it.
void book_overnight_move(Engine& engine, std::size_t i, double before, double after) {
    TickStock& stock = engine.roster[i].stock;
    const double d = after - before;
    stock.mispricing_s = after;
    if (stock.mispricing_s_prev_close.has_value())
        *stock.mispricing_s_prev_close = saturated_log(*stock.mispricing_s_prev_close + d);
    double& overnight = engine.names.tick.attribution[i][factor_slot(Factor::overnight)];
    overnight = plus_log_move(overnight, d);
    engine.names.day.overnight_move[i] = d;
}

void set_price(Engine& engine, std::size_t i, double price) {
    TickStock& stock = engine.roster[i].stock;
    engine.names.tick.pending_repriced[i] += math::log(price / stock.price);
    stock.price = price;
    stock.market_cap = market_cap_at(price, stock.shares_outstanding);
}

// ---- Earnings reaction ----------------------------------------------------------------------

// The quarter's standardised surprise from its own generator: no engine stream moves.
double earnings_surprise(const ModelParams& p, std::uint64_t key, std::uint64_t name_hash,
                         std::uint64_t quarter) {
    const std::uint64_t a = mix(quarter * 256 + 2);
    const std::uint64_t b = mix(a ^ name_hash);
    const std::uint64_t c = mix(b ^ key);
    GameRng rng = GameRng::seeded(c, SURPRISE_SEQUENCE);
    double z = rng.next_normal();
    if (p.earnings_surprise_df != 0.0) {
        const std::uint64_t count =
            to_count(p.earnings_surprise_df, std::numeric_limits<std::uint64_t>::max());
        const double sum = sum_of_squared_normals(rng, count);
        if (sum > 0.0) z = z * math::sqrt((static_cast<double>(count) - 2.0) / sum);
    }
    return z;
}

void react_to_earnings(Engine& engine, std::size_t i, const NameTerms& terms) {
    const ModelParams& p = engine.params;
    const std::int64_t elapsed = engine.days.elapsed_days;
    // The calendar starts at session 0: no company reports before it.
    if (p.earnings_surprise_sigma == 0.0 || elapsed < 0) return;
    TickCompany& company = engine.roster[i];
    const auto session = static_cast<std::uint64_t>(elapsed);
    const std::uint64_t quarter = session / SESSIONS_PER_QUARTER;
    const std::uint64_t name_hash = fnv1a64(company.id);
    const std::uint64_t key = engine.generators.earnings_key;
    if (reaction_session(key, name_hash, quarter) != session) return;

    std::optional<double>& offset = company.stock.fair_value_offset;
    if (p.earnings_cycle_report_share != 0.0 && p.earnings_cycle_depth != 0.0) {
        std::vector<double>& withheld = engine.names.day.earnings_withheld;
        if (withheld.size() < engine.roster.size()) withheld.resize(engine.roster.size(), 0.0);
        const double released = withheld[i];
        withheld[i] = 0.0;
        if (released != 0.0) offset = saturated_offset(offset.value_or(0.0) + released);
    }
    const double z = earnings_surprise(p, key, name_hash, quarter);
    const double sigma =
        p.earnings_surprise_sigma * math::sqrt(terms.variance) * terms.idio_scale;
    const double move = sigma * z - sigma * sigma / 2.0;
    offset = saturated_offset(offset.value_or(0.0) + move);
    engine.names.day.earnings_move[i] = move;
}

// ---- The two overnight laws -----------------------------------------------------------------

// Moves the opening price to the company's mispricing over its fair value; with buybacks the
// fair value depends on the price, so it is settled by a few more passes.
void reprice_to_mispricing(Engine& engine, std::size_t i) {
    const ModelParams& p = engine.params;
    const TickCompany& company = engine.roster[i];
    const double level = math::exp(*company.stock.mispricing_s);
    const double cap = p.price_hard_cap;
    double price = market::within_price_caps(
        level * fair_value_at(engine, company, company.stock.price), cap);
    if (p.buyback_payout_share != 0.0) {
        for (int pass = 0; pass < BUYBACK_REPRICE_PASSES; ++pass) {
            const double next =
                market::within_price_caps(level * fair_value_at(engine, company, price), cap);
            if (next == price) break;
            price = next;
        }
    }
    set_price(engine, i, price);
}

void run_shares_law(Engine& engine, const OvernightDraws& draws,
                    std::span<const double> t_scales) {
    const ModelParams& p = engine.params;
    market::MarketVarianceState& variance_state = engine.volatility.market_variance;
    const NightMarket night = night_market(engine);
    const double day_scale = engine.policy.market_day_scale;
    const double market_root = math::sqrt(p.overnight_market_share);
    const double idio_root = math::sqrt(p.overnight_idio_share);

    // The market move the names see (r) and the one the variance state keeps (m), which has
    // the fat tail and the pinned share put back.
    const double r = draws.market * market_root * night.sigma;
    double m = r;
    const double tail_share = p.market_day_tail_state_share;
    if (day_scale != 1.0 && tail_share != 1.0) {
        m = m * math::pow(day_scale, -(1.0 - tail_share) / 2.0);
    }
    if (night.is_pinned && night.pinned_sigma > 0.0 &&
        night.pinned_sigma != night.root_variance) {
        m = m * (night.root_variance / night.pinned_sigma);
    }
    variance_state.add_day_move(m);
    if (p.overnight_market_share != 0.0 && p.market_beta_down_asym_lag != 0.0 &&
        p.market_beta_down_asym_lag_live != 0.0) {
        engine.volatility.night_market_factor = m;
    }

    const double asym = p.market_beta_down_asym;
    const double k_down = asym != 0.0 && r < 0.0 ? 1.0 + asym : 1.0;
    const double k_lag = p.market_beta_down_asym_lag != 0.0 &&
                                 variance_state.previous_day_factor < 0.0
                             ? 1.0 + p.market_beta_down_asym_lag
                             : 1.0;
    double rho = 0.0;
    if (asym != 0.0) {
        const double h = market_root * night.sigma * asym / math::SQRT_TWO_PI;
        rho = h * (k_lag - 1.0) + h * p.market_beta_down_asym_recentre;
    }

    const bool scales_by_sector = p.sector_vol_alpha != 0.0 || p.sector_vol_beta != 0.0;
    const std::vector<double>& sector_variance = engine.volatility.sector_variance;
    std::vector<double> sector_moves(draws.sector.size(), 0.0);
    for (std::size_t s = 0; s < sector_moves.size(); ++s) {
        double sigma = night.sector_sigma;
        if (scales_by_sector && s < sector_variance.size() && sector_variance[s] > 0.0) {
            sigma = sigma * math::sqrt(sector_variance[s]);
        }
        sector_moves[s] = draws.sector[s] * idio_root * sigma;
    }

    // The share of the market move that reaches fair value, cut where the move outruns the cap.
    const double news_share = p.fair_value_news_share;
    const double market_share = p.fair_value_market_share;
    const bool transfers = news_share != 0.0 || market_share != 0.0;
    double market_transfer = market_share;
    const double vol_cap = p.fair_value_market_vol_cap;
    if (vol_cap != 0.0) {
        const double cap = vol_cap * p.market_factor_sigma * vol_cycle_factor(engine);
        if (cap < night.sigma) {
            const double reduced = market_share * cap / night.sigma;
            market_transfer = reduced;
            if (p.fair_value_market_excess_share != 0.0) {
                market_transfer = reduced + (market_share - reduced) *
                                                p.fair_value_market_excess_share;
            }
        }
    }

    TickColumns& columns = engine.names.tick;
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        if (!moves_overnight(engine.roster[i])) continue;
        const NameTerms terms = name_terms(engine, i);
        const double beta = terms.beta;
        const double market_part = beta * rho + k_lag * k_down * r * beta;
        const double sector_part =
            terms.sector < sector_moves.size() ? terms.loading * sector_moves[terms.sector] : 0.0;
        const double idio_part = t_scales[i] * idio_root * math::sqrt(terms.variance) *
                                 terms.idio_scale * draws.idio[i];
        const double total = market_part + sector_part + idio_part;
        const double before = *engine.roster[i].stock.mispricing_s;
        const double after = clip_mispricing(p, before + total);
        book_overnight_move(engine, i, before, after);
        columns.innovation_day[i] += total;
        columns.noise_parts[i][0] += market_part;
        columns.noise_parts[i][1] += sector_part;
        columns.noise_parts[i][2] += idio_part;
        columns.noise_own_scale2[i] +=
            p.overnight_idio_share * (terms.idio_scale * terms.idio_scale);

        if (transfers) {
            const double linear_market =
                p.fair_value_market_linear != 0.0 ? beta * r : market_part;
            double transfer = news_share * (sector_part + idio_part);
            if (market_share != 0.0) transfer = transfer + market_transfer * linear_market;
            if (transfer != 0.0) {
                TickStock& stock = engine.roster[i].stock;
                const double moved = clip_mispricing(p, after - transfer);
                engine.names.day.fair_value_move[i] = moved - after;
                double& shift = columns.attribution[i][factor_slot(Factor::fair_value_shift)];
                shift = plus_log_move(shift, moved - after);
                if (stock.mispricing_s_prev_close.has_value()) {
                    *stock.mispricing_s_prev_close =
                        saturated_log(*stock.mispricing_s_prev_close - transfer);
                }
                stock.fair_value_offset = offset_shifted_by(stock.fair_value_offset, transfer);
                stock.mispricing_s = moved;
            }
        }
        react_to_earnings(engine, i, terms);
        reprice_to_mispricing(engine, i);
    }
}

// The company's fair value as the variance-ratio law values it: restated earnings and book at
// the fair-value level, with the VIX discount, without buybacks or the dividend accrual. That is
// tick_fair_value of the company without its dividend and stored buybacks at session 0, where
// no implied buyback has accrued yet.
double restated_fair_value(const Engine& engine, const TickCompany& company) {
    TickCompany bare = company;
    bare.stock.dividend.reset();
    bare.stock.buyback_log_shares.reset();
    return tick_fair_value(engine.params, engine.economy, 0, bare,
                           engine.policy.nominal_output_base, company.stock.price);
}

void run_variance_ratio_law(Engine& engine, const OvernightDraws& draws) {
    const ModelParams& p = engine.params;
    const NightMarket night = night_market(engine);
    const double root_ratio = math::sqrt(p.overnight_variance_ratio);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        if (!moves_overnight(engine.roster[i])) continue;
        const NameTerms terms = name_terms(engine, i);
        const double sector_move = terms.sector < draws.sector.size()
                                       ? draws.sector[terms.sector] * night.sector_sigma *
                                             terms.loading
                                       : 0.0;
        const double idio_move =
            draws.idio[i] * math::sqrt(terms.variance) * terms.idio_scale;
        const double before = *engine.roster[i].stock.mispricing_s;
        const double after = clip_mispricing(
            p, before + root_ratio * (draws.market * night.sigma * terms.beta + sector_move +
                                      idio_move));
        book_overnight_move(engine, i, before, after);
        const double value = restated_fair_value(engine, engine.roster[i]);
        set_price(engine, i, market::within_price_caps(value * math::exp(after), p.price_hard_cap));
    }
}

// ---- Dividends ------------------------------------------------------------------------------

// The company's session in its 63-session dividend cycle, in [0, 62] whatever the sign of
// `elapsed_days`. Remainders come first, so no day count can overflow the subtraction.
std::int64_t dividend_cycle_session(std::string_view ticker, std::int64_t elapsed_days) {
    const std::int64_t offset =
        ticker.empty() ? EMPTY_TICKER_CYCLE_OFFSET
                       : static_cast<std::int64_t>(fnv1a64(ticker) %
                                                   static_cast<std::uint64_t>(DIVIDEND_CYCLE));
    const std::int64_t q = (elapsed_days % DIVIDEND_CYCLE - offset) % DIVIDEND_CYCLE;
    return q < 0 ? q + DIVIDEND_CYCLE : q;
}

// adj(x): x moved part of the way toward the target amount, then held within the yield
// ceiling at `price`.
// An amount's accrual by cycle session q: the share q/63 of it.
double accrued(double amount, std::int64_t q) {
    return amount * static_cast<double>(q) / static_cast<double>(DIVIDEND_CYCLE);
}

double adjusted_amount(const ModelParams& p, const market::DividendState& state, double price,
                       double amount) {
    const double goal = state.target_yield * state.price_ema * QUARTER_OF_YEAR;
    const double step = 1.0 - math::pow(1.0 - p.dividend_adjustment_speed, QUARTER_OF_YEAR);
    const double moved = amount + step * (goal - amount);
    const double ceiling =
        num_max(price, 0.0) * state.target_yield * p.dividend_yield_ceiling * QUARTER_OF_YEAR;
    // A yield up to 10**100 at a price up to 10**50 puts the ceiling past any amount: the
    // amount saturates at the largest one, which no natural run comes near.
    return saturated(num_clamp(moved, 0.0, ceiling), -UNBOUNDED, LARGEST_AMOUNT);
}

market::DividendState new_dividend_state(const ModelParams& p, const TickCompany& company,
                                         double price) {
    const SectorSpec* const row = sectors::by_key(company.sector);
    // Only a company with positive earnings pays: a loss would give a negative yield and a
    // negative accrual that no payment ever settles, dragging its fair value until the ex-date.
    const bool earns =
        company.eps.has_value() && std::isfinite(*company.eps) && *company.eps > 0.0;
    const bool pays = p.dividend_payout_share != 0.0 && earns &&
                      company.revenue_growth.value_or(0.0) < p.dividend_growth_cutoff &&
                      row != nullptr;
    market::DividendState state{};
    state.payout = pays ? num_min(p.dividend_payout_share * row->payout, 1.0) : 0.0;
    state.target_yield = std::isnormal(price) && price > 0.0 && state.payout > 0.0
                             ? *company.eps * state.payout / price
                             : 0.0;
    state.price_ema = price;
    state.amount = price * state.target_yield * QUARTER_OF_YEAR;
    state.paid_today = 0.0;
    return state;
}

void declare(Engine& engine, std::size_t i, std::int64_t ex_day, double amount) {
    engine.days.distributions.push_back(Distribution{
        .ticker = engine.roster[i].ticker,
        .instrument_index = i,
        .declared_day = engine.days.elapsed_days,
        .ex_day = ex_day,
        .amount = amount,
    });
}

// Re-anchors the mispricing so that e^s times the fair value at `price` is `price`, and moves
// the previous close's mispricing with it. The change, or nothing when either side is not above 0.
std::optional<double> reanchor_mispricing(Engine& engine, std::size_t i, double price) {
    TickCompany& company = engine.roster[i];
    TickStock& stock = company.stock;
    const double value = fair_value_at(engine, company, price);
    if (!(price > 0.0 && value > 0.0)) return std::nullopt;
    const double anchored = clip_mispricing(engine.params, math::log(price / value));
    const double d = anchored - *stock.mispricing_s;
    stock.mispricing_s = anchored;
    if (stock.mispricing_s_prev_close.has_value())
        *stock.mispricing_s_prev_close = saturated_log(*stock.mispricing_s_prev_close + d);
    return d;
}

// The first open that sees the company makes its dividend state, already placed in its cycle.
void start_dividend(Engine& engine, std::size_t i, std::int64_t q) {
    const ModelParams& p = engine.params;
    TickStock& stock = engine.roster[i].stock;
    const double price = stock.price;
    market::DividendState& state =
        stock.dividend.emplace(new_dividend_state(p, engine.roster[i], price));
    if (q == 0) {
        state.accrual = 0.0;
        state.declared = false;
    } else if (q < DECLARATION_SESSION) {
        state.accrual = accrued(adjusted_amount(p, state, price, state.amount), q);
        state.declared = false;
    } else {
        state.declared = true;
        if (state.target_yield > 0.0) {
            declare(engine, i, saturating_add(engine.days.elapsed_days, DIVIDEND_CYCLE - q),
                    state.amount);
        }
        state.accrual = accrued(state.amount, q);
    }
    // The accrual enters the fair value; the price must not move for it.
    if (stock.mispricing_s.has_value() && state.accrual != 0.0) {
        static_cast<void>(reanchor_mispricing(engine, i, price));
    }
}

void step_dividend(Engine& engine, std::size_t i, std::int64_t q) {
    const ModelParams& p = engine.params;
    const double price = engine.roster[i].stock.price;
    market::DividendState& state = *engine.roster[i].stock.dividend;
    const double ema_step = 1.0 - math::pow(2.0, -1.0 / DIVIDEND_EMA_HALF_LIFE);
    state.price_ema += ema_step * (price - state.price_ema);
    const std::int64_t elapsed = engine.days.elapsed_days;
    if (q == 0) {
        // The ex-date. An amount not yet declared is declared and paid on the same day.
        if (!state.declared) {
            state.amount = adjusted_amount(p, state, price, state.amount);
            if (state.target_yield > 0.0) declare(engine, i, elapsed, state.amount);
        }
        state.paid_today = state.amount;
        state.accrual = 0.0;
        state.declared = false;
    } else if (q == DECLARATION_SESSION) {
        state.amount = adjusted_amount(p, state, price, state.amount);
        if (state.target_yield > 0.0) {
            declare(engine, i, saturating_add(elapsed, DIVIDEND_CYCLE - DECLARATION_SESSION),
                    state.amount);
        }
        state.declared = true;
        state.accrual = accrued(state.amount, q);
        state.paid_today = 0.0;
    } else {
        const double amount =
            state.declared ? state.amount : adjusted_amount(p, state, price, state.amount);
        state.accrual = accrued(amount, q);
        state.paid_today = 0.0;
    }
}

void pay_dividend(Engine& engine, std::size_t i) {
    TickCompany& company = engine.roster[i];
    const double paid = company.stock.dividend->paid_today;
    if (!(paid > 0.0)) return;
    set_price(engine, i, num_max(company.stock.price - paid, market::MIN_PRICE));
    if (company.stock.mispricing_s.has_value()) {
        if (const std::optional<double> d = reanchor_mispricing(engine, i, company.stock.price)) {
            double& dividend = engine.names.tick.attribution[i][factor_slot(Factor::dividend)];
            dividend = plus_log_move(dividend, *d);
            engine.names.day.dividend_move[i] = *d;
        }
    }
    // Waiting bids follow the price down by the cash paid; offers keep their limits.
    for (AgentOrder& order : engine.book.orders) {
        if (order.side == Side::buy && order.ticker == company.ticker) {
            order.limit_price = nan_max(order.limit_price - paid, market::MIN_PRICE);
        }
    }
}

void step_dividends(Engine& engine) {
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        TickCompany& company = engine.roster[i];
        if (!company.is_active()) continue;
        const std::int64_t q = dividend_cycle_session(company.ticker, engine.days.elapsed_days);
        if (!company.stock.dividend.has_value()) {
            start_dividend(engine, i, q);
            continue;
        }
        step_dividend(engine, i, q);
        pay_dividend(engine, i);
    }
}

// ---- Day roll, agent book -------------------------------------------------------------------

void roll_day(Engine& engine, std::span<const double> previous_closes) {
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        TickStock& stock = engine.roster[i].stock;
        stock.previous_close = stock.price;
        stock.open = stock.price;
        stock.high = stock.price;
        stock.low = stock.price;
        stock.volume = 0.0;
        if (i < previous_closes.size()) stock.previous_close = previous_closes[i];
    }
}

void carry_house_flow(Engine& engine) {
    std::vector<BookRow>& rows = engine.book.taken;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double net = rows[i][TAKEN_MAKER_NET];
        if (i < engine.roster.size() && net != 0.0) {
            std::optional<double>& inventory = engine.roster[i].stock.maker_inventory;
            inventory = inventory.value_or(0.0) + net;
        }
        rows[i] = BookRow{};
    }
}

void cross_waiting_orders(Engine& engine) {
    // Collected first: a crossing rewrites the orders the search walks.
    std::vector<std::size_t> crossing;
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        if (engine.book.has_queue_order(engine.roster[i].ticker)) crossing.push_back(i);
    }
    for (const std::size_t i : crossing) engine.cross_resting(i, true);
}

}  // namespace

void open_market(Engine& engine) {
    const ModelParams& p = engine.params;
    engine.rate_live_marks.reset();
    settle_crisis(engine);
    reset_day_columns(engine);
    push_day_mark(engine);
    draw_session_news(engine);

    std::vector<double> opening_prices;
    opening_prices.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) opening_prices.push_back(company.stock.price);

    engine.names.day.open_closing_prices = engine.names.day.closing_prices;
    const OvernightDraws draws = draw_overnight(engine);
    draw_day_scale(engine);
    const std::vector<double> t_scales = draw_t_scales(engine);

    const bool is_shares_law = has_overnight_shares(p);
    if (is_shares_law) {
        run_shares_law(engine, draws, t_scales);
    } else if (p.overnight_variance_ratio != 0.0) {
        run_variance_ratio_law(engine, draws);
    }
    if (p.dividend_payout_share != 0.0) step_dividends(engine);
    // Under the shares law the previous close stays the price before the night's move.
    roll_day(engine, is_shares_law ? std::span<const double>(opening_prices)
                                   : std::span<const double>());

    open_rate_day(engine.rates, engine.economy, p.rate_close_remark != 0.0);
    if (!engine.book.is_pristine()) {
        carry_house_flow(engine);
        cross_waiting_orders(engine);
    }
    if (p.rate_intraday_live != 0.0 && !engine.rates.instruments.empty()) {
        refresh_rate_live(engine, 1.0);
    }
}

}  // namespace qv
