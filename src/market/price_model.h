#pragma once
// The per-minute price model: one game minute of every company of the roster. It draws the
// minute's market, sector and company shocks, moves each company's mispricing by them and by
// news, order flow and the squeeze ladder, values the company, derives a model price and a model
// volume, and in the regular session settles each company's book against that flow, which
// prints the price. Also the book layer's view of one company, taken from the roster entry.
//
// The book layer (market_maker.h, microstructure.h) reads MicroView from this header, so this
// header only names the settlement types it carries; a caller that keeps a MarketTickResult
// includes microstructure.h, which completes them.

#include "economy/state.h"
#include "market/micro_view.h"
#include "market/news.h"
#include "params.h"
#include "rng.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {
struct RestingOrder;
struct SettleScratch;
struct SettledAgentFill;
}  // namespace qv

namespace qv::market {

/// The session phase of a minute. The code is the stored form.
enum class MarketStatus : std::uint8_t { closed = 0, pre_market = 1, open = 2, after_hours = 3 };

/// Shares bought and sold in one minute under one ticker.
struct OrderVolume {
    double bought;
    double sold;
};

/// One entry of a minute's order flow, keyed by the caller's ticker.
struct TickerVolume {
    std::string ticker;
    OrderVolume volume;
};

/// Everything one minute of the price model reads besides the roster. Built anew each minute;
/// every span and reference must outlive the call. A per-name span is indexed by roster
/// position; an empty one is absent, and a position past its end is absent for that company.
struct MarketTickInputs {
    const ModelParams& params;
    const economy::EconomyState& economy;
    std::optional<std::string_view> crisis_epicentre = std::nullopt;  // a sector key
    std::span<const NewsEvent> news = {};
    NewsIndex* news_index = nullptr;  // the caller's, reused every minute; null: a fresh one
    std::span<const NewsImpact> news_impacts = {};  // lift volume only
    std::span<const TickerVolume> order_volumes = {};
    std::span<const std::string_view> sectors = {};  // the engine's active sector keys, in order
    std::span<const double> sector_sigmas = {};      // per entry of `sectors`; empty: the default
    std::span<const double> idio_variance_factor = {};  // per name, multiplies the idio variance
    std::span<const double> volume_idio = {};           // per name, log volume state
    std::span<const double> jump_move = {};             // per name, today's jump (log)
    std::span<const double> volume_multiplier = {};     // per name
    std::span<const std::vector<RestingOrder>> resting_orders = {};  // per name, arrival order
    std::span<const double> extra_drift = {};  // per name, added to the drift
    double day_fraction;         // x in [0, 1]: share of the regular session elapsed
    double idio_scale;           // the request's volatility multiplier
    double previous_day_factor;  // the market factor's last closed session move
    double day_factor_net;       // today's market move so far, net of the overnight part
    double forced_flow_room;     // share of the forced-flow reservoir still unspent, in [0, 1]
    double market_sigma;         // the market factor's daily sigma now
    double market_day_scale;
    double vix_anchor;
    double universe_stress;
    double volume_state;  // log market volume state
    double nominal_output_base;
    std::int64_t elapsed_days;
    double vol_cycle_factor = 1.0;  // g: widens the fair-value market cap
    MarketStatus phase;
    bool down_lag_flag;                 // the market factor's last closed session fell
    bool settle_live = false;           // draw settlement uniforms live instead of beforehand
    bool depth_counterfactual = false;  // settle each company again against unbounded depth
};

/// Why an active company moved this minute: ten parts.
struct AttributionRow {
    double news;             // N, the total news drive
    double market_news;      // the part of N from market-wide news
    double flow_impact;      // I
    double squeeze;          // the short-squeeze and stop-ladder term
    double factor_move;      // F, the total factor move
    double market_part;      // β-scaled market move with asymmetry, crash, crisis and recentre
    double plain_beta_move;  // β × market move
    double sector_part;
    double idio_move;
    double idio_scale;  // name scale × size × k / sqrt(390) × suppression, without the variance
};

/// What each driver did to an active company's mispricing this minute, in the order of the
/// first nine FACTORS.
struct AppliedContributions {
    double reversion;
    double momentum;
    double crowd_lean;
    double company_news;
    double order_flow_impact;
    double short_squeeze_effect;
    double random_noise;
    double circuit_breaker;
    double fair_value_shift;
};

/// The shaped market, sector and idiosyncratic parts of an active company's noise.
struct NoiseParts {
    double market;
    double sector;
    double idio;
};

/// One active sector's move of the minute.
struct SectorMove {
    std::string sector;
    double move;
};

/// The minute's values every company shares.
struct SharedFactors {
    std::vector<SectorMove> sector_moves;  // in `sectors` order
    std::optional<std::string> crisis_epicentre;
    double market_move = 0.0;     // m
    double crisis_weight = 0.0;   // cw
    double market_move_sd = 0.0;  // sd(m)
    bool down_lag_flag = false;   // as applied
};

/// One minute of the price model. Every per-company list is indexed by position in `active`;
/// `unbounded_prints` and `liquidity_shares` are empty unless the depth counterfactual ran.
struct MarketTickResult {
    std::vector<std::size_t> active;  // roster positions of the public, solvent companies
    std::vector<double> model_prices;
    std::vector<double> fair_values;
    std::vector<AppliedContributions> contributions;
    std::vector<NoiseParts> noise_parts;
    std::vector<double> idio_noise_variances;
    std::vector<double> model_volumes;  // whole shares
    std::vector<AttributionRow> attribution;
    SharedFactors shared;
    std::vector<double> shocks;    // ln(model / start)
    std::vector<double> absorbed;  // ln(print / model)
    std::vector<double> settled_model_prices;  // as handed to settlement: the model prices
    std::vector<double> clamps;                // ln(banded print / raw print)
    std::vector<double> unbounded_prints;
    std::vector<double> liquidity_shares;
    // (roster position, execution), in settlement order
    std::vector<std::pair<std::size_t, SettledAgentFill>> agent_fills;
};

/// `company` seen at `price`: what the book layer reads of it. Here rather than beside MicroView,
/// so the view's header needs nothing of the price model.
MicroView micro_view(const TickCompany& company, double price);

/// The flow law's signed pressure I of `flow` on a company's mispricing over one session (the
/// minute adds I / 390); 0 when nothing was bought or sold.
double order_flow_impact(const ModelParams& params, const TickStock& stock,
                         const OrderVolume& flow);

/// Runs one minute over `roster`, taking its draws from `draws` (the market stream) in the
/// fixed order: one market normal, one normal per active sector, one normal and one uniform per
/// active company, then in the regular session four uniforms per active company. A closed minute
/// draws nothing and changes nothing. Updates each active company's price state, mispricing,
/// fair-value offset and maker inventory.
MarketTickResult simulate_market_tick(std::span<TickCompany> roster,
                                      const MarketTickInputs& inputs, Counting& draws);

/// The same minute written into `result`, whose lists are cleared first and keep their
/// capacity, so a caller reusing one result allocates nothing from minute to minute.
void simulate_market_tick_into(std::span<TickCompany> roster, const MarketTickInputs& inputs,
                               Counting& draws, MarketTickResult& result);

/// The same minute settled in the caller's `scratch` (the engine keeps one in its minute
/// scratch) rather than the calling thread's.
void simulate_market_tick_into(std::span<TickCompany> roster, const MarketTickInputs& inputs,
                               Counting& draws, MarketTickResult& result, SettleScratch& scratch);

}  // namespace qv::market
