#pragma once
// The trading day an engine runs through: the clock, one minute (tick), the open, the close with
// the macro step, and a session of many minutes written into a reused tape or into none. The
// caller stamps the day (set_day, set_elapsed_days) before each open; no step here advances the
// day numbers.

#include "engine.h"
#include "market/news.h"
#include "market/tick.h"
#include "outcome.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

// ---- Clock ----------------------------------------------------------------------------------

/// The session phase of (hour, minute, day_of_week): days 0 and 6 are closed; 7:00 to 9:30
/// pre-market, 9:30 to 16:00 open, 16:00 to 20:00 after hours, anything else (NaN) closed.
market::MarketStatus session_phase(std::int64_t hour, std::int64_t minute,
                                   std::int64_t day_of_week);

/// "closed", "pre_market", "open" or "after_hours".
std::string_view market_status_name(market::MarketStatus status);

// SESSION_MINUTES, the 390 minutes of the regular session, comes with engine.h.

/// The share of the session's intraday variance still to come, by regular-session minute:
/// entry i sums the minute weights from i to 389 (from 389 down), entry 390 is 0. Computed
/// once per process.
const std::array<double, SESSION_MINUTES + 1>& session_variance_remaining();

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

// ---- The open -------------------------------------------------------------------------------

/// Rolls the engine into the day its caller stamped: crisis, day accumulators, the day mark,
/// news, overnight moves, dividends, the rate indices, house flow into inventories and waiting
/// orders that became marketable. Does not check that the previous day was closed.
void open_market(Engine& engine);

// ---- The close ------------------------------------------------------------------------------

/// The stress point of each cycle phase, by phase code.
inline constexpr std::array<double, 5> PHASE_STRESS = {0.0, 0.25, 1.0, 0.75, 0.25};

/// The close's per-company inputs, borrowed for one call; both one entry per roster company.
struct DayCloseRequest {
    // The innovation that drives each company's GARCH update; absent or not finite: the
    // company's total return of the day.
    std::span<const std::optional<double>> innovations;
    std::span<const double> sector_base_variances;  // the company's sector daily_sigma²
};

/// Closes the day: jumps, volatility states, volumes, dividends' bookkeeping and the closing
/// marks, without the macro step. Precondition: both request spans have the roster's length.
void close_market(Engine& engine, const DayCloseRequest& request);

/// Closes the day with the engine's own innovations and sector base variances, then runs the
/// macro step for `day`, the new day number.
void close_day(Engine& engine, std::int64_t day);

/// Each company's eps, book value per share and revenue growth, NaN where it holds none.
struct FundamentalColumns {
    std::vector<double> eps;
    std::vector<double> book_value_per_share;
    std::vector<double> revenue_growth;
};
FundamentalColumns fundamentals(const Engine& engine);

/// Every company's eight GARCH-cascade components, eight per company in roster order.
std::vector<double> garch_cascade(const Engine& engine);

// ---- A session ------------------------------------------------------------------------------

/// Stop a session when the watched company's price leaves the band.
struct RunUntilBand {
    std::optional<double> below;  // stop when the price is strictly below it
    std::optional<double> above;  // stop when the price is strictly above it
    std::uint64_t index = 0;      // roster position of the watched company
};

/// The argument record of a session; every span is the caller's and must outlive the call.
struct SessionRequest {
    std::optional<RunUntilBand> band;
    std::span<const market::NewsEvent> news;           // passed to every tick
    std::span<const market::NewsImpact> news_impacts;  // passed to every tick
    std::span<const market::TickerVolume> flow_per_tick;
    std::span<const market::TickerVolume> fills;  // reach the market once, on the first tick
    std::span<const std::optional<double>> innovation_overrides;  // per company, for the close
    std::span<const double> sector_base_variances;                // per company, for the close
    std::uint64_t hour = 9;
    std::uint64_t minute = 30;
    std::uint64_t day_of_week = 3;
    std::uint64_t ticks = 0;
    double volatility = 1.0;
    bool close_at_end = false;
    bool open = false;
};

/// How a session ended.
struct SessionOutcome {
    std::uint64_t status = 0;  // 0: every asked tick ran; 1: the band fired (no close)
    std::uint64_t tick = 0;    // status 0: ticks asked; status 1: the tick the band fired on
    std::uint64_t ticks_asked = 0;
    std::uint64_t ticks_written = 0;
    std::uint64_t draws = 0;  // the market-stream draws of the session's ticks
};

/// The tape of the last session, reused from session to session: every column holds row
/// t × names_per_row + i, the companies in roster order then the rate indices in book order.
/// A column may hold more values than ticks × names_per_row; readers cut it.
struct SessionBuffer {
    std::vector<double> price;
    std::vector<double> volume;
    std::vector<double> mispricing;
    std::vector<double> fundamental;
    std::vector<double> anchor;
    std::vector<double> shock;
    std::vector<double> absorbed;
    std::vector<double> clamp;
    std::vector<double> repriced;
    std::array<std::vector<double>, 9> components;  // the nine tick_components, in their order
    std::vector<double> unbounded_print;            // the depth counterfactual's print
    std::vector<double> liquidity_share;            // the depth counterfactual's share
    std::uint64_t names_per_row = 0;
    std::uint64_t ticks = 0;  // rows written by the last session
};

/// Runs a session: opens the day when asked, one tick per minute (a start minute past 59 carries
/// into the hour, then the clock rolls at 60 minutes), stops early only on the band, and with
/// close_at_end closes the market (no macro step). Refuses, before anything runs, a tape of
/// ticks × names that overflows or cannot be allocated, and a closing session without one
/// innovation override and one sector base variance per company.
[[nodiscard]] Outcome<SessionOutcome> run_session(Engine& engine, const SessionRequest& request,
                                                  SessionBuffer& buffer);

/// Runs a session as run_session does, to the same engine state and outcome, but writes no
/// tape (ticks_written counts the rows a tape would hold): for a caller that reads only the state
/// a session leaves, such as the build's warm-up. Refuses only a closing session without one
/// innovation override and one sector base variance per company.
[[nodiscard]] Outcome<SessionOutcome> run_session_without_tape(Engine& engine,
                                                               const SessionRequest& request);

// ---- Day numbers ----------------------------------------------------------------------------

/// Stamps the day label: `current_day` and the day of each of the ten named streams (the
/// cycle nowcast's generator keeps its own).
void set_day(Engine& engine, std::int64_t day);

/// Sets the sessions counted since the start (`elapsed_days`), the earnings calendar's index.
void set_elapsed_days(Engine& engine, std::int64_t elapsed_days);

}  // namespace qv
