// The session clock and one minute of an engine: the participants, the minute's share of the
// day's news, the opening re-anchor, the price model's inputs, the price model itself, the
// day accumulators and per-name columns it feeds, the agents' executions and the rate indices.

#include "engine/tick.h"

#include "domain_bounds.h"
#include "earnings.h"
#include "economy/daily_inputs.h"
#include "engine/agents.h"
#include "engine/rate_live.h"
#include "fair_value.h"
#include "hash.h"
#include "invariant.h"
#include "market/calendar.h"
#include "market/factor_vol.h"
#include "market/factors.h"
#include "numeric.h"
#include "portable_math.h"
#include "sectors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace qv {

namespace {

using market::MarketStatus;

// The regular session's first minute, 9:30, in minutes of the day.
constexpr double SESSION_START_MINUTE = 570.0;
// The private generators of the intraday earnings moves run on this PCG sequence.
constexpr std::uint64_t EARNINGS_SEQUENCE = 1280;
// Keys of the reaction-session and follow-through draws.
constexpr std::uint64_t SESSION_MOVE_KEY = 3;
constexpr std::uint64_t FOLLOW_THROUGH_KEY = 4;

// The minute of the regular session, m = hour × 60 + minute − 570, in doubles so that no clock
// value overflows; exact for every clock a day can reach.
double session_minute(std::int64_t hour, std::int64_t minute) {
    return static_cast<double>(hour) * 60.0 + static_cast<double>(minute) - SESSION_START_MINUTE;
}

// The intraday sigma profile 1 + 0.2 (2m/390 − 1)⁴ at regular minute m.
double intraday_shape(double m) {
    const double t = 2.0 * m / market::SESSION_MINUTES - 1.0;
    const double t2 = t * t;
    return 1.0 + 0.2 * (t2 * t2);
}

// sqrt(max(1 − p²/v, 1 − share)): what a pinned VIX jump p leaves of the market sigma.
double pinned_sigma_share(double jump, double variance, double share) {
    return math::sqrt(num_max(1.0 - jump * jump / variance, 1.0 - share));
}

// The market factor's daily sigma for the minute.
double minute_market_sigma(const Engine& engine) {
    const double v = engine.volatility.market_variance.variance;
    const double jump = engine.pending.pinned_vix_jump;
    const double share = engine.params.pinned_vix_variance_share;
    double sigma = math::sqrt(v);
    if (jump != 0.0 && v > 0.0 && share != 0.0) sigma = sigma * pinned_sigma_share(jump, v, share);
    const double scale = engine.policy.market_day_scale;
    if (scale != 1.0) sigma = sigma * math::sqrt(scale);
    return sigma;
}

// The crisis epicentre's sector key, when the episode has one some company belongs to.
std::optional<std::string_view> crisis_epicentre(const Engine& engine) {
    const CrisisState& crisis = engine.crisis;
    if (!crisis.crisis_in_episode || crisis.crisis_epicentre < 0 ||
        static_cast<std::size_t>(crisis.crisis_epicentre) >= SECTOR_COUNT) {
        return std::nullopt;
    }
    const std::string_view key = SECTORS[static_cast<std::size_t>(crisis.crisis_epicentre)].key;
    for (const TickCompany& company : engine.roster) {
        if (company.sector == key) return key;
    }
    return std::nullopt;
}

// The minute's news: the request's as they stand when the day drew none, else the request's
// followed by each session event's share of the minute. A session event's impact is its whole
// move by the close, so the 390 minute shares sum back to it.
std::span<const market::NewsEvent> minute_news(Engine& engine, const TickRequest& request,
                                               double m) {
    const std::vector<market::NewsEvent>& session = engine.pending.session_news;
    if (session.empty()) return request.news;
    const ModelParams& p = engine.params;
    double share = 1.0;
    if (p.news_absorption_half_life != 0.0) {
        share = 0.0;
        if (m >= 0.0 && m < market::SESSION_MINUTES) {
            share = market::SESSION_MINUTES * (market::news_absorbed_share(p, m + 1.0).share -
                                               market::news_absorbed_share(p, m).share);
        }
    }
    // Assigned element by element so the events' strings keep their capacity.
    std::vector<market::NewsEvent>& news = engine.scratch.tick.news;
    news.resize(request.news.size() + session.size());
    std::size_t k = 0;
    for (const market::NewsEvent& event : request.news) news[k++] = event;
    for (const market::NewsEvent& event : session) {
        market::NewsEvent& copy = news[k++];
        copy = event;
        if (p.news_absorption_half_life != 0.0 && copy.price_impact.has_value()) {
            *copy.price_impact = *copy.price_impact * share;
        }
    }
    return news;
}

// The offset that makes the fair value times exp(s) equal the price. The offset scales the
// valuation before the accrual A is added, so from a fair value FV reached with offset o the
// new one is o + ln((P·e^(−s) − A) / (FV − A)); without an accrual that is o + (y − s), y the
// gap ln(P / FV). The earlier offset stays in: y − s alone would leave the model price off by
// exp(−o). With an accrual the log form holds where both sides are positive; elsewhere the
// accrual is ignored, the plain form being the nearest defined offset.
double anchor_offset(const TickStock& stock, double fair, double gap, double s) {
    const double offset = stock.fair_value_offset.value_or(0.0);
    const double accrual = stock.dividend.has_value() ? stock.dividend->accrual : 0.0;
    if (accrual != 0.0) {
        const double valued = nan_max(stock.price, market::MIN_PRICE) * math::exp(-s) - accrual;
        const double core = fair - accrual;
        if (valued > 0.0 && core > 0.0) return saturated_offset(offset + math::log(valued / core));
    }
    return saturated_offset(offset + (gap - s));
}

// The first non-closed minute after the build or an open sets the mispricing of every
// company not yet valued around the market's opening gap, and anchors its fair value to the
// price. Sums take only finite gaps and draws with a finite positive weight: one company
// without a fair value must not turn every price NaN; with no weight the means are 0.
void reanchor_opening(Engine& engine) {
    std::vector<double>& draws = engine.names.day.opening_z;
    if (draws.empty()) return;
    std::vector<double>& carry = engine.names.day.opening_carry;
    const ModelParams& p = engine.params;
    const std::size_t n = std::min(draws.size() - 1, engine.roster.size());
    std::vector<double>& fair_values = engine.scratch.tick.opening_fair_values;
    fair_values.assign(n, NaN);
    const auto gap = [&engine, &fair_values](std::size_t i) {
        return math::log(nan_max(engine.roster[i].stock.price, market::MIN_PRICE) / fair_values[i]);
    };

    double weight_sum = 0.0;
    double gap_sum = 0.0;
    double draw_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const TickCompany& company = engine.roster[i];
        const TickStock& stock = company.stock;
        if (!company.is_active() || stock.mispricing_s.has_value()) continue;
        fair_values[i] = tick_fair_value(p, engine.economy, engine.days.elapsed_days, company,
                                         engine.policy.nominal_output_base, stock.price);
        const double y = gap(i);
        const double carried = i < carry.size() ? carry[i] : NaN;
        if (std::isfinite(carried)) continue;
        const double w = stock.price * stock.shares_outstanding;
        if (!std::isfinite(y) || !std::isfinite(draws[i]) || !std::isfinite(w) || !(w > 0.0)) {
            continue;
        }
        gap_sum += w * y;
        weight_sum += w;
        draw_sum += w * draws[i];
    }
    const bool weighted = weight_sum > 0.0;
    const double mean_gap = weighted ? gap_sum / weight_sum : 0.0;
    const double mean_draw = weighted ? draw_sum / weight_sum : 0.0;
    const double market = p.opening_market_sigma != 0.0
                              ? p.opening_market_sigma * draws.back()
                              : mean_gap;

    const double cap = p.mispricing_cap;
    for (std::size_t i = 0; i < n; ++i) {
        const double y = gap(i);
        if (!std::isfinite(y)) continue;
        TickStock& stock = engine.roster[i].stock;
        const double carried = i < carry.size() ? carry[i] : NaN;
        const double drawn = market + p.opening_mispricing_sigma * (draws[i] - mean_draw);
        const double s =
            saturated_log(num_clamp(std::isfinite(carried) ? carried : drawn, -cap, cap));
        stock.fair_value_offset = anchor_offset(stock, fair_values[i], y, s);
        stock.mispricing_s = s;
        stock.mispricing_s_prev_close = s;
        stock.mispricing_momentum = 0.0;
    }
    // Consumed: no draws wait, and no company carries a value into a later anchor.
    draws.clear();
    carry.clear();
}

// Sets the reaction flags of every company for session s, reusing entries whose id hash is
// unchanged since the calendar was built for the same key and session.
const EarningsCalendar& earnings_calendar(Engine& engine) {
    EarningsCalendar& calendar = engine.scratch.tick.earnings;
    const std::uint64_t key = engine.generators.earnings_key;
    const std::int64_t s = engine.days.elapsed_days;
    const std::size_t n = engine.roster.size();
    const bool fresh = !calendar.is_built || calendar.key != key || calendar.session != s;
    calendar.key = key;
    calendar.session = s;
    calendar.is_built = true;
    calendar.name_hashes.resize(n);
    calendar.reactions.resize(n);
    const auto reacts_on = [key](std::uint64_t hash, std::int64_t session) {
        const auto u = static_cast<std::uint64_t>(session);
        return session >= 0 && reaction_session(key, hash, u / SESSIONS_PER_QUARTER) == u;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t hash = fnv1a64(engine.roster[i].id);
        if (!fresh && calendar.name_hashes[i] == hash) continue;
        calendar.name_hashes[i] = hash;
        std::uint8_t flags = 0;
        if (reacts_on(hash, s)) flags |= EARNINGS_TODAY;
        if (s > 0 && reacts_on(hash, s - 1)) flags |= EARNINGS_YESTERDAY;
        calendar.reactions[i] = flags;
    }
    return calendar;
}

// One normal of the private generator of a reaction (kind 3) or follow-through (kind 4) move
// at regular minute m of `session`, for the company whose id hashes to `hash`.
double earnings_normal(std::uint64_t key, std::uint64_t hash, std::uint64_t kind,
                       std::int64_t session, std::uint64_t m) {
    const std::uint64_t quarter = static_cast<std::uint64_t>(session) / SESSIONS_PER_QUARTER;
    const std::uint64_t k = mix((kind + 256 * quarter) ^ ((m + 1) << 40));
    return GameRng::seeded(mix(key ^ mix(k ^ hash)), EARNINGS_SEQUENCE).next_normal();
}

// The daily sd of a company's sector factor and of its own noise, which size its intraday
// earnings move: the sector's sigma of the minute times the company's sector loading, and its
// GARCH sigma (floored) times the beta exponent's and the size class's multipliers, as the
// price model scales its minute moves before the intraday and overnight splits.
double earnings_move_sd(const Engine& engine, const TickCompany& company,
                        std::span<const double> sector_sigmas, double default_sector_sigma) {
    const ModelParams& p = engine.params;
    const TickStock& stock = company.stock;
    const double beta = stock.beta.value_or(1.0);
    double sector_sd = 0.0;
    const std::span<const std::string> sectors = engine.sectors;
    std::size_t s = 0;
    while (s < sectors.size() && sectors[s] != company.sector) ++s;
    if (s < sectors.size()) {
        double loading = p.sector_loading;
        if (p.sector_loading_beta_slope != 0.0) {
            loading = loading * ((beta - 1.0) * p.sector_loading_beta_slope + 1.0);
        }
        sector_sd = loading * (s < sector_sigmas.size() ? sector_sigmas[s] : default_sector_sigma);
    }
    double k = p.idio_sigma_scale;
    if (beta > 0.0 && p.idio_sigma_beta_exponent != 0.0) {
        k = k * nan_clamp(math::pow(beta, p.idio_sigma_beta_exponent), 0.1, 4.0);
    }
    const double idio_sd = math::sqrt(nan_max(stock.garch_variance, p.idio_sigma_floor)) * k *
                           market::size_factor(p, stock.market_cap);
    return math::sqrt(sector_sd * sector_sd + idio_sd * idio_sd);
}

// On a company's earnings reaction session, and the session after it, each open
// minute moves its fair value by a draw of its own generators, shaped like the day's variance.
void earnings_intraday_moves(Engine& engine, const EarningsCalendar& calendar, double m,
                             std::span<const double> sector_sigmas) {
    const ModelParams& p = engine.params;
    const double session_sigma = p.earnings_session_sigma;
    const double follow_sigma = p.earnings_followthrough_sigma;
    const std::int64_t s = engine.days.elapsed_days;
    const std::uint64_t key = engine.generators.earnings_key;
    const auto minute = static_cast<std::uint64_t>(m);
    const double session_variance = market::SESSION_MINUTES * market::intraday_variance_factor();
    const double shape = intraday_shape(m) / math::sqrt(session_variance);
    const double default_sector_sigma =
        p.sector_factor_sigma *
        market::vix_sigma_multiplier(p.sector_vix_coupling, engine.economy.vix,
                                     engine.volatility.vix_anchor);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        TickCompany& company = engine.roster[i];
        if (!company.is_active() || !company.stock.mispricing_s.has_value()) continue;
        const std::uint8_t flags = calendar.reactions[i];
        const bool today = session_sigma != 0.0 && (flags & EARNINGS_TODAY) != 0;
        const bool follow = follow_sigma != 0.0 && (flags & EARNINGS_YESTERDAY) != 0;
        if (!today && !follow) continue;
        const std::uint64_t hash = calendar.name_hashes[i];
        const double z1 = today ? earnings_normal(key, hash, SESSION_MOVE_KEY, s, minute) : 0.0;
        const double z2 =
            follow ? earnings_normal(key, hash, FOLLOW_THROUGH_KEY, s - 1, minute) : 0.0;
        const double x = shape * (session_sigma * z1 + follow_sigma * z2) *
                         earnings_move_sd(engine, company, sector_sigmas, default_sector_sigma);
        std::optional<double>& offset = company.stock.fair_value_offset;
        offset = offset_shifted_by(offset, x);
    }
}

// The per-name multipliers: the earnings day's volume and the idiosyncratic variance
// factors; each left empty when its mechanism is off.
void per_name_multipliers(Engine& engine, const EarningsCalendar* calendar) {
    const ModelParams& p = engine.params;
    TickScratch& scratch = engine.scratch.tick;
    const std::size_t n = engine.roster.size();
    scratch.volume_multipliers.clear();
    if (calendar != nullptr) {
        scratch.volume_multipliers.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool today = (calendar->reactions[i] & EARNINGS_TODAY) != 0;
            scratch.volume_multipliers[i] = today ? p.earnings_volume_multiple : 1.0;
        }
    }
    scratch.idio_factors.clear();
    if (p.idio_vol_alpha != 0.0 || p.idio_vol_beta != 0.0 || p.idio_vol_jump_bump != 0.0) {
        const std::vector<double>& variance = engine.names.tick.idio_variance;
        scratch.idio_factors.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool held = i < variance.size() && variance[i] > 0.0;
            scratch.idio_factors[i] = held ? variance[i] : 1.0;
        }
    }
}

// The minute's market move, restated to the plain market variance, joins the day's.
void add_market_day_move(Engine& engine) {
    const ModelParams& p = engine.params;
    market::MarketVarianceState& state = engine.volatility.market_variance;
    double r = engine.scratch.result.shared.market_move;
    const double scale = engine.policy.market_day_scale;
    if (scale != 1.0 && p.market_day_tail_state_share != 1.0) {
        r = r * math::pow(scale, -(1.0 - p.market_day_tail_state_share) / 2.0);
    }
    const double jump = engine.pending.pinned_vix_jump;
    if (jump != 0.0 && p.pinned_vix_variance_share != 0.0) {
        const double v = state.variance;
        const double full = math::sqrt(v);
        const double pinned =
            v > 0.0 ? full * pinned_sigma_share(jump, v, p.pinned_vix_variance_share) : full;
        if (pinned > 0.0 && pinned != full) r = r * (full / pinned);
    }
    state.add_day_move(r);
}

// Each active sector's move of the minute joins its day factor.
void add_sector_day_moves(Engine& engine) {
    const ModelParams& p = engine.params;
    if (p.sector_vol_alpha == 0.0 && p.sector_vol_beta == 0.0) return;
    std::vector<double>& day = engine.volatility.sector_day_factor;
    const std::vector<market::SectorMove>& moves = engine.scratch.result.shared.sector_moves;
    for (std::size_t s = 0; s < moves.size() && s < day.size(); ++s) {
        day[s] = day[s] + moves[s].move;
    }
}

// The per-name columns of the minute. Every name's components and settlement values
// start at 0 and its pending re-mark moves into `repriced`; the active companies' values come
// from the price model's result by active position: components from the applied
// contributions, `tick_fundamental` the fair value after the minute's shift, `tick_anchor` the
// model price, and, while the depth counterfactual's columns are held (reset to their fill
// each minute), its print and liquidity share.
void write_minute_columns(Engine& engine) {
    TickColumns& t = engine.names.tick;
    const market::MarketTickResult& r = engine.scratch.result;
    const std::size_t n = engine.roster.size();
    QV_ASSERT(t.tick_components.size() == n && t.shock.size() == n && t.absorbed.size() == n &&
              t.clamp.size() == n && t.repriced.size() == n && t.pending_repriced.size() == n &&
              t.attribution.size() == n && t.noise_parts.size() == n &&
              t.noise_own_scale2.size() == n && t.tick_fundamental.size() == n &&
              t.tick_anchor.size() == n);
    std::fill(t.tick_components.begin(), t.tick_components.end(), ComponentRow{});
    std::fill(t.shock.begin(), t.shock.end(), 0.0);
    std::fill(t.absorbed.begin(), t.absorbed.end(), 0.0);
    std::fill(t.clamp.begin(), t.clamp.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        t.repriced[i] = t.pending_repriced[i];
        t.pending_repriced[i] = 0.0;
    }
    const bool counterfactual = t.unbounded_print.size() == n && t.liquidity_share.size() == n;
    if (counterfactual) {
        std::fill(t.unbounded_print.begin(), t.unbounded_print.end(), NaN);
        std::fill(t.liquidity_share.begin(), t.liquidity_share.end(), 0.0);
    }
    const bool has_counterfactual = counterfactual && !r.unbounded_prints.empty();

    constexpr std::size_t FAIR_VALUE_SLOT = factor_slot(Factor::fair_value_shift);
    for (std::size_t k = 0; k < r.active.size(); ++k) {
        const std::size_t i = r.active[k];
        const market::AppliedContributions& c = r.contributions[k];
        const ComponentRow row{c.reversion,         c.momentum,     c.crowd_lean,
                               c.company_news,      c.order_flow_impact,
                               c.short_squeeze_effect, c.random_noise, c.circuit_breaker,
                               c.fair_value_shift};
        t.tick_components[i] = row;
        FactorRow& attribution = t.attribution[i];
        for (std::size_t j = 0; j < 8; ++j) attribution[j] = plus_log_move(attribution[j], row[j]);
        attribution[FAIR_VALUE_SLOT] = plus_log_move(attribution[FAIR_VALUE_SLOT], row[8]);
        if (i < t.innovation_day.size()) {
            t.innovation_day[i] = t.innovation_day[i] + c.random_noise;
        }
        const market::NoiseParts& parts = r.noise_parts[k];
        NoiseRow& noise = t.noise_parts[i];
        noise = NoiseRow{noise[0] + parts.market, noise[1] + parts.sector, noise[2] + parts.idio};
        t.noise_own_scale2[i] = t.noise_own_scale2[i] + r.idio_noise_variances[k];
        t.tick_fundamental[i] = r.fair_values[k];
        t.tick_anchor[i] = r.model_prices[k];
        t.shock[i] = r.shocks[k];
        t.absorbed[i] = r.absorbed[k];
        t.clamp[i] = r.clamps[k];
        if (has_counterfactual) {
            t.unbounded_print[i] = r.unbounded_prints[k];
            t.liquidity_share[i] = r.liquidity_shares[k];
        }
    }
}

// merge_order_volumes written into `out`, reused from minute to minute.
void merge_order_volumes_into(std::span<const market::TickerVolume> first,
                              std::span<const market::TickerVolume> second,
                              std::vector<market::TickerVolume>& out) {
    // Assigned element by element so the tickers' strings keep their capacity.
    out.resize(first.size());
    for (std::size_t k = 0; k < first.size(); ++k) out[k] = first[k];
    for (const market::TickerVolume& entry : second) {
        auto same = std::find_if(out.begin(), out.end(), [&entry](const auto& merged) {
            return merged.ticker == entry.ticker;
        });
        if (same == out.end()) {
            out.push_back(entry);
            continue;
        }
        same->volume.bought = same->volume.bought + entry.volume.bought;
        same->volume.sold = same->volume.sold + entry.volume.sold;
    }
}

// The equity part of the minute, in its order. Every draw is taken inside the price model.
void tick_body(Engine& engine, const TickRequest& request, MarketStatus phase,
               std::span<const market::NewsEvent> news, Counting& draws) {
    const ModelParams& p = engine.params;
    const double m = session_minute(request.hour, request.minute);
    const bool open = phase == MarketStatus::open;
    const bool trading = phase != MarketStatus::closed;

    const double market_sigma = minute_market_sigma(engine);
    std::vector<double>& sector_sigmas = engine.scratch.tick.sector_sigmas;
    market::sector_sigmas_now_into(p, engine.economy.vix, engine.volatility.vix_anchor,
                                   engine.volatility.sector_variance, sector_sigmas);
    const std::optional<std::string_view> epicentre = crisis_epicentre(engine);
    if (!sector_sigmas.empty()) {
        const double sigma =
            p.sector_factor_sigma * market::vix_sigma_multiplier(p.sector_vix_coupling,
                                                                 engine.economy.vix,
                                                                 engine.volatility.vix_anchor);
        // The VIX scales it without a bound of its own until the close clamps the VIX: it
        // saturates at the largest variance.
        engine.volatility.sector_target_day = saturated_variance(sigma * sigma);
    }
    if (trading) reanchor_opening(engine);
    if (open) consume_liquidity(engine);
    const AgentInputs agents = drain_agent_flows(engine, phase);

    TickScratch& scratch = engine.scratch.tick;
    std::span<const market::TickerVolume> volumes = request.order_flow;
    if (!agents.volumes.empty()) {
        merge_order_volumes_into(request.order_flow, agents.volumes, scratch.order_volumes);
        volumes = scratch.order_volumes;
    }

    // Earnings and the per-name multipliers; the calendar is built only when one reads it.
    const bool intraday_earnings =
        open && (p.earnings_session_sigma != 0.0 || p.earnings_followthrough_sigma != 0.0) &&
        m >= 0.0 && m <= market::SESSION_MINUTES - 1.0;
    const bool earnings_volume = p.earnings_volume_multiple != 0.0 &&
                                 p.earnings_volume_multiple != 1.0 &&
                                 p.earnings_surprise_sigma != 0.0;
    const EarningsCalendar* calendar =
        trading && (intraday_earnings || earnings_volume) ? &earnings_calendar(engine) : nullptr;
    if (intraday_earnings) earnings_intraday_moves(engine, *calendar, m, sector_sigmas);
    per_name_multipliers(engine, earnings_volume ? calendar : nullptr);

    scratch.sectors.assign(engine.sectors.begin(), engine.sectors.end());
    const VolatilityStates& vol = engine.volatility;
    const double reservoir = p.forced_flow_reservoir;
    const double room =
        reservoir > 0.0 ? num_max(1.0 - engine.pending.forced_flow_spent / reservoir, 0.0) : 1.0;
    const double elapsed = (static_cast<double>(request.hour) - 9.0) * 60.0 +
                           static_cast<double>(request.minute) - 30.0;
    const market::MarketTickInputs inputs{
        .params = p,
        .economy = engine.economy,
        .crisis_epicentre = epicentre,
        .news = news,
        .news_index = &scratch.news_index,
        .news_impacts = request.news_impacts,
        .order_volumes = volumes,
        .sectors = scratch.sectors,
        .sector_sigmas = sector_sigmas,
        .idio_variance_factor = scratch.idio_factors,
        .volume_idio = engine.names.tick.volume_idio,
        .jump_move = engine.names.tick.jump_move,
        .volume_multiplier = scratch.volume_multipliers,
        .resting_orders = queue_resting_orders(engine, phase),
        .extra_drift = agents.fill_pressure,
        .day_fraction = num_clamp(elapsed / market::SESSION_MINUTES, 0.0, 1.0),
        .idio_scale = saturated(request.volatility, -LARGEST_VOLATILITY, LARGEST_VOLATILITY),
        .previous_day_factor = vol.market_variance.previous_day_factor,
        .day_factor_net = vol.market_variance.day_factor - vol.night_market_factor,
        .forced_flow_room = room,
        .market_sigma = market_sigma,
        .market_day_scale = engine.policy.market_day_scale,
        .vix_anchor = vol.vix_anchor,
        .universe_stress = vol.universe_stress,
        .volume_state = vol.volume_state,
        .nominal_output_base = engine.policy.nominal_output_base,
        .elapsed_days = engine.days.elapsed_days,
        .vol_cycle_factor = vol_cycle_factor(engine),
        .phase = phase,
        .down_lag_flag = vol.market_variance.previous_day_factor < 0.0,
        .settle_live = false,
        .depth_counterfactual = engine.switches.depth_counterfactual,
    };
    market::simulate_market_tick_into(engine.roster, inputs, draws, engine.scratch.result,
                                      scratch.settle);

    correct_memory_for_breaker(engine);
    if (trading) add_market_day_move(engine);
    add_sector_day_moves(engine);
    write_minute_columns(engine);
    book_agent_executions(engine);
    fill_range_orders(engine, phase);
}

// The rate indices' minute, on weekdays outside the closed phase. In the open phase the live
// marks are refreshed at the first two minutes, when none are held and every fifth minute.
void rate_minute(Engine& engine, const TickRequest& request, MarketStatus phase) {
    if (engine.rates.instruments.empty() || phase == MarketStatus::closed) return;
    const bool open = phase == MarketStatus::open;
    std::vector<double>& live_changes = engine.scratch.live_marks.changes_pct;
    live_changes.clear();
    if (open && engine.params.rate_intraday_live != 0.0) {
        // The next minute's index: 1 at 9:30, 390 at 15:59.
        const double next = session_minute(request.hour, request.minute) + 1.0;
        const auto index = static_cast<std::int64_t>(num_clamp(next, 0.0, market::SESSION_MINUTES));
        if (next < 2.0 || !engine.rate_live_marks.has_value() || index % 5 == 0) {
            const auto& remaining = session_variance_remaining();
            const double share = remaining[0] > 0.0
                                     ? remaining[static_cast<std::size_t>(index)] / remaining[0]
                                     : 0.0;
            refresh_rate_live(engine, share);
        }
        live_rate_changes_pct_into(engine, live_changes);
    }
    run_rate_minute(engine.rates, engine.economy,
                    RateMinute{
                        .hour = request.hour,
                        .minute = request.minute,
                        .is_open_phase = open,
                        .live_changes_pct = live_changes,
                        .flow = request.order_flow,
                    },
                    engine.scratch.rates);
}

// The day's minute count holds at its largest, what a snapshot's session_tick carries, rather
// than wrap to minute 0.
void count_minute(std::uint32_t& ticks) {
    if (ticks != std::numeric_limits<std::uint32_t>::max()) ticks += 1;
}

}  // namespace

// ---- Clock ----------------------------------------------------------------------------------

MarketStatus session_phase(std::int64_t hour, std::int64_t minute, std::int64_t day_of_week) {
    if (day_of_week == 0 || day_of_week == 6) return MarketStatus::closed;
    const double t = static_cast<double>(hour) + static_cast<double>(minute) / 60.0;
    if (t >= 7.0 && t < 9.5) return MarketStatus::pre_market;
    if (t >= 9.5 && t < 16.0) return MarketStatus::open;
    if (t >= 16.0 && t < 20.0) return MarketStatus::after_hours;
    return MarketStatus::closed;
}

std::string_view market_status_name(MarketStatus status) {
    switch (status) {
        case MarketStatus::closed:
            return "closed";
        case MarketStatus::pre_market:
            return "pre_market";
        case MarketStatus::open:
            return "open";
        case MarketStatus::after_hours:
            return "after_hours";
    }
    return "closed";
}

const std::array<double, market::SESSION_MINUTES + 1>& session_variance_remaining() {
    static const std::array<double, market::SESSION_MINUTES + 1> table = [] {
        std::array<double, market::SESSION_MINUTES + 1> remaining{};
        // Summed from the last minute down: each entry adds its own weight to the later ones.
        for (std::size_t i = market::SESSION_MINUTES; i-- > 0;) {
            const double shape = intraday_shape(static_cast<double>(i));
            remaining[i] = remaining[i + 1] + shape * shape;
        }
        return remaining;
    }();
    return table;
}

// ---- One minute -----------------------------------------------------------------------------

TickOutcome tick(Engine& engine, const TickRequest& request) {
    const MarketStatus phase = session_phase(request.hour, request.minute, request.day_of_week);
    population_step(engine, phase);

    // The minute's draws all come from the market stream, counted here.
    Counting draws(engine.generators.stream(DrawStream::market));
    const double m = session_minute(request.hour, request.minute);
    const std::span<const market::NewsEvent> news =
        phase == MarketStatus::closed ? request.news : minute_news(engine, request, m);
    tick_body(engine, request, phase, news, draws);
    engine.generators.market_draws += draws.count();

    // The minute counts on the day whatever its phase.
    if (!engine.days.day_marks.empty()) {
        count_minute(engine.days.day_marks.back().ticks);
    } else if (engine.days.session_tick.has_value()) {
        count_minute(*engine.days.session_tick);
    }
    rate_minute(engine, request, phase);
    population_end_of_minute(engine, phase);

    const market::MarketTickResult& result = engine.scratch.result;
    return TickOutcome{
        .active = result.active,
        .model_prices = result.model_prices,
        .model_volumes = result.model_volumes,
        .draws_consumed = draws.count(),
        .status = phase,
    };
}

std::vector<market::TickerVolume> merge_order_volumes(
    std::span<const market::TickerVolume> first, std::span<const market::TickerVolume> second) {
    std::vector<market::TickerVolume> merged;
    merge_order_volumes_into(first, second, merged);
    return merged;
}

bool is_vol_cycle_pinned(const Engine& engine) {
    const ModelParams& p = engine.params;
    const std::uint16_t pins = engine.pending.macro_pins_today;
    return (p.market_vol_cycle_pin_neutral != 0.0 && is_pinned(pins, economy::MacroPin::vix)) ||
           (p.market_vol_cycle_pin_phase != 0.0 && is_pinned(pins, economy::MacroPin::cycle));
}

double vol_cycle_factor(const Engine& engine) {
    const ModelParams& p = engine.params;
    const std::optional<double>& cycle_log = engine.volatility.market_vol_cycle_log;
    if (!cycle_log.has_value() || p.market_vol_cycle_cap_relative == 0.0) return 1.0;
    if (is_vol_cycle_pinned(engine)) return 1.0;
    if (p.market_vol_cycle_ratio == 0.0 || !(*cycle_log > 0.0)) return 1.0;
    return math::exp(p.market_vol_cycle_cap_relative * *cycle_log);
}

// ---- Day numbers ----------------------------------------------------------------------------

void set_day(Engine& engine, std::int64_t day) {
    engine.days.current_day = day;
    for (GameRng& stream : engine.generators.streams) stream.set_day(day);
}

void set_elapsed_days(Engine& engine, std::int64_t elapsed_days) {
    engine.days.elapsed_days = elapsed_days;
}

void set_closing_day(Engine& engine, std::int64_t day) { engine.days.closing_day = day; }

}  // namespace qv
