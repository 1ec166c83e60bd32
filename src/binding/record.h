#pragma once
// What a Python Engine records and reads per day: `record` turning the day's paths and the macro
// figures into stored rows, the selection of recorded days by label, the per-day columns over
// the instrument axis (attribution, noise split, rate attribution ...), and whole days run in
// one call with each close handed to a caller's ledger. Plain C++ beside binding/state.h.

#include "binding/state.h"
#include "cancel_hook.h"
#include "engine/engine.h"
#include "market/calendar.h"
#include "outcome.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::binding {

/// The rate components of a day's move, in the order rate_attribution and RATE_COMPONENTS list.
inline constexpr std::array<std::string_view, 4> RATE_COMPONENTS{"carry", "duration",
                                                                 "convexity", "flow"};

/// The noise parts random_noise sums, in the engine's NoiseRow order.
inline constexpr std::array<std::string_view, 3> NOISE_PARTS{"market", "sector", "idio"};

// ---- Recording ------------------------------------------------------------------------------

/// The VIX as reported to the caller: the economy's VIX with the stress premium on top, the
/// same function the macro step publishes with.
double reported_vix(const Engine& engine);

/// The macro row of the engine's current state under label `day`; rates as fractions.
MacroRow macro_row(const Engine& engine, std::uint32_t day);

/// Logs a `record` entry and stores the day's paths and its macro row under `day`. Everything
/// is built and room made before the first append, so running out of memory (std::bad_alloc)
/// leaves the log and both stores as they were.
void record(BindingState& state, std::uint32_t day);

/// Empties the recorded days, the macro rows and the book rows; nothing else, nothing logged.
void clear_recording(BindingState& state);

/// Copies of the recorded days labelled `day` (every day when none), in recording order;
/// refuses a label that was never recorded, describing those that were.
[[nodiscard]] Outcome<std::vector<RecordedDay>> select_recorded(const BindingState& state,
                                                                std::optional<std::uint32_t> day);

// ---- Per-day columns, one value per instrument ---------------------------------------------

/// The FACTORS slot named `name`, or the unknown-factor refusal.
[[nodiscard]] Outcome<std::size_t> factor_named(std::string_view name);
/// The NOISE_PARTS position named `name`, or the unknown-part refusal.
[[nodiscard]] Outcome<std::size_t> noise_part_named(std::string_view name);
/// The RATE_COMPONENTS position named `name`, or the unknown-component refusal.
[[nodiscard]] Outcome<std::size_t> rate_component_named(std::string_view name);

/// The day's applied contribution of FACTORS slot `slot` per equity, 0 per rate index.
std::vector<double> attribution(const Engine& engine, std::size_t slot);
/// One of the day's three noise draws (NOISE_PARTS position `part`) per equity, 0 per rate
/// index.
std::vector<double> noise_split(const Engine& engine, std::size_t part);
/// The day noise the per-name variance steps on at the close, 0 per rate index.
std::vector<double> garch_innovation(const Engine& engine);
/// 0 per equity, then RATE_COMPONENTS position `component` of each rate index's day move.
std::vector<double> rate_attribution(const Engine& engine, std::size_t component);
/// The earnings surprise realised at the last open per equity (0 where none), 0 per rate
/// index.
std::vector<double> earnings_surprises(const Engine& engine);

/// Which path of the last session's tape a session reader packs.
enum class SessionPath : std::uint8_t { prices, volumes, mispricing_s };

/// The last session's path, cut to the ticks it wrote (an earlier, longer session's rows left
/// past them in the reused tape are not the last session's).
std::vector<double> session_path(const SessionBuffer& tape, SessionPath path);

// ---- Whole days -----------------------------------------------------------------------------

/// run_days' converted arguments.
struct DaysCall {
    std::int64_t days = 0;
    std::int64_t hour = 9;
    std::int64_t minute = 30;
    std::int64_t day_of_week = 3;
    std::int64_t ticks_per_day = market::SESSION_MINUTES;
    double volatility = 1.0;
    bool record = true;
    std::optional<std::uint32_t> first_day;
};

/// run_days' refusals before the ledger is read, in order: no days, no ticks, a day part-run,
/// the session start, a tape too large, a last label past 32 bits. Reserves the tape for the
/// days' sessions and otherwise changes nothing.
[[nodiscard]] std::optional<Refusal> check_days(BindingState& state, const DaysCall& call);

/// The first day's label: first_day when given, else the day counter.
std::uint32_t first_label(const BindingState& state, const DaysCall& call);

/// One whole day labelled `label` after check_days: the open, one session (`around(loop)` runs
/// the engine's loop), the record when asked, and the close.
template <class Around>
void run_day(BindingState& state, const DaysCall& call, std::uint32_t label, Around&& around) {
    open_market_on(state, label);
    SessionCall session;
    session.hour = call.hour;
    session.minute = call.minute;
    session.day_of_week = call.day_of_week;
    session.ticks = static_cast<std::uint64_t>(call.ticks_per_day);
    session.volatility = call.volatility;
    const ClockCheck clock = check_clock(state, session);  // the open cleared the clock
    run_session(state, session, clock.start, around);
    if (call.record) binding::record(state, label);
    close_market(state);
}

/// Every day of a checked call; after each close `after_close()` runs (the ledger), and a false
/// from it ends the run with that day closed. Between days `cancel` is polled, and a stop ends
/// the run there: the days run are closed and logged as a call for that many days leaves them.
/// False when the ledger or the hook ended it.
template <class Around, class AfterClose>
bool run_days(BindingState& state, const DaysCall& call, Around&& around,
              AfterClose&& after_close, const CancelHook& cancel = {}) {
    const std::uint32_t first = first_label(state, call);
    for (std::int64_t k = 0; k < call.days; ++k) {
        if (k > 0 && cancel.stop_requested()) return false;
        run_day(state, call, static_cast<std::uint32_t>(first + static_cast<std::uint64_t>(k)),
                around);
        if (!after_close()) return false;
    }
    return true;
}

}  // namespace qv::binding
