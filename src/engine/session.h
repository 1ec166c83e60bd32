#pragma once
// A session of many minutes: an optional open, one tick per minute written into a reused tape
// or into none, and an optional close.

#include "cancel_hook.h"
#include "engine/engine.h"
#include "market/news.h"
#include "market/price_model.h"
#include "outcome.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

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

/// The statuses of a session's outcome.
inline constexpr std::uint64_t SESSION_FINISHED = 0;    // every asked tick ran
inline constexpr std::uint64_t SESSION_BAND_FIRED = 1;  // the band fired (no close)
inline constexpr std::uint64_t SESSION_CANCELLED = 2;   // the hook stopped it (no close)

/// How a session ended.
struct SessionOutcome {
    std::uint64_t status = SESSION_FINISHED;
    // finished: ticks asked; band fired: the tick it fired on; cancelled: the ticks run
    std::uint64_t tick = 0;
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

/// Shown every row a session writes to its tape as soon as it is written, so that a caller
/// can copy rows out while the minutes run instead of all at once after the last. Called once
/// per minute, so it must answer most calls at once; it may read the tape, never change it.
struct TapeWatch {
    void (*on_row)(void* context, const SessionBuffer& tape) = nullptr;  // tape.ticks rows
    void* context = nullptr;

    void row_written(const SessionBuffer& tape) const {
        if (on_row != nullptr) on_row(context, tape);
    }
};

/// Runs a session: opens the day when asked, one tick per minute (a start minute past 59 carries
/// into the hour, then the clock rolls at 60 minutes), stops early on the band or when `cancel`
/// asks to between two minutes, and, when every tick ran, with close_at_end closes the market
/// (no macro step). A stopped session is the session of the minutes that ran: its tape holds
/// them and it does not close. `cancel` is polled once per minute boundary, so it must answer
/// in a few nanoseconds; the first poll comes after the first minute, whatever the session's
/// length (the tape grows a row a minute within the capacity reserved first). Refuses, before
/// anything runs, a tape of ticks × names that overflows or cannot be allocated, and a closing
/// session without one innovation override and one sector base variance per company.
[[nodiscard]] Outcome<SessionOutcome> run_session(Engine& engine, const SessionRequest& request,
                                                  SessionBuffer& buffer,
                                                  const CancelHook& cancel = {},
                                                  const TapeWatch& watch = {});

/// Runs a session as run_session does, to the same engine state and outcome, but writes no
/// tape (ticks_written counts the rows a tape would hold): for a caller that reads only the state
/// a session leaves, such as the build's warm-up. Refuses only a closing session without one
/// innovation override and one sector base variance per company.
[[nodiscard]] Outcome<SessionOutcome> run_session_without_tape(Engine& engine,
                                                               const SessionRequest& request);

}  // namespace qv
