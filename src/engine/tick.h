#pragma once
// One minute of the trading day and the clock it runs on: the session phase, the share of the
// day's variance still to come, the volatility cycle's factor the minute reads, and the day
// numbers the caller stamps (set_day, set_elapsed_days) before each open; no step of the day
// advances them.

#include "engine/engine.h"
#include "market/calendar.h"
#include "market/news.h"
#include "market/price_model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// ---- Clock ----------------------------------------------------------------------------------

/// The session phase of (hour, minute, day_of_week): days 0 and 6 are closed; 7:00 to 9:30
/// pre-market, 9:30 to 16:00 open, 16:00 to 20:00 after hours, anything else (NaN) closed.
market::MarketStatus session_phase(std::int64_t hour, std::int64_t minute,
                                   std::int64_t day_of_week);

/// "closed", "pre_market", "open" or "after_hours".
std::string_view market_status_name(market::MarketStatus status);

/// The share of the session's intraday variance still to come, by regular-session minute:
/// entry i sums the minute weights from i to 389 (from 389 down), entry 390 is 0. Computed
/// once per process.
const std::array<double, market::SESSION_MINUTES + 1>& session_variance_remaining();

// ---- One minute -----------------------------------------------------------------------------

/// The argument record of one minute. The spans must outlive the call.
struct TickRequest {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t day_of_week = 0;  // 0 and 6 are closed days
    double volatility = 1.0;       // the caller's multiplier of the idiosyncratic scale
    std::span<const market::NewsEvent> news;
    std::span<const market::NewsImpact> news_impacts;
    std::span<const market::TickerVolume> order_flow;  // by ticker, in the caller's order
};

/// What one minute did. The three lists are views of the engine's minute result, in roster
/// order of the active companies; they stay valid until the engine's next tick or copy.
struct TickOutcome {
    std::span<const std::size_t> active;    // roster positions of the public, solvent companies
    std::span<const double> model_prices;   // per active company, at most price_hard_cap
    std::span<const double> model_volumes;  // per active company, whole shares
    std::uint64_t draws_consumed = 0;       // taken from the market stream this minute
    market::MarketStatus status = market::MarketStatus::closed;
};

/// Runs one minute at the request's clock. Never refuses: a closed minute draws nothing and
/// changes no price, but still counts on the day mark.
TickOutcome tick(Engine& engine, const TickRequest& request);

/// `first` in its order, then each entry of `second` added to the first entry of the same
/// ticker (byte-equal) or appended. Duplicates within `first` stay separate entries.
std::vector<market::TickerVolume> merge_order_volumes(std::span<const market::TickerVolume> first,
                                                      std::span<const market::TickerVolume> second);

/// The volatility-cycle factor g that widens the fair-value market cap: exp(cap_relative × L)
/// while the cycle log L is above 0, the cycle dials are on and no pin holds the day; else 1.
double vol_cycle_factor(const Engine& engine);

/// Whether today's macro pins hold the market-volatility cycle neutral: the VIX pin with
/// `market_vol_cycle_pin_neutral` on, or the cycle pin with `market_vol_cycle_pin_phase` on.
bool is_vol_cycle_pinned(const Engine& engine);

// ---- Day numbers ----------------------------------------------------------------------------

/// Stamps the day label: `current_day` and the day of each of the ten named streams (the
/// cycle nowcast's generator keeps its own).
void set_day(Engine& engine, std::int64_t day);

/// Sets the sessions counted since the start (`elapsed_days`), the earnings calendar's index.
void set_elapsed_days(Engine& engine, std::int64_t elapsed_days);

/// Sets the day the next close will step the macro calendar with (`closing_day`): the caller
/// stamps it whenever its day counter moves, so the live marks project the close it will run.
void set_closing_day(Engine& engine, std::int64_t day);

}  // namespace qv
