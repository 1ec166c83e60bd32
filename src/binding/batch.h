#pragma once
// A batch of engines: one market per seed over one roster, one model and one starting economy,
// opened, ticked and run together, every member in member order and every member alike. The
// members run equities only, with no news, flow, agents, recording or close. Plain C++, so the
// Python class only converts.

#include "cancel_hook.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "outcome.h"
#include "params.h"
#include "snapshot/value.h"
#include "universe.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::binding {

/// Everything the members are built from, in core values.
struct BatchOpening {
    std::vector<std::uint64_t> seeds;  // one member each, in this order
    std::vector<TickCompany> roster;   // the equities, roster index = position
    std::vector<std::string> tickers;  // the equities' tickers, roster order
    economy::EconomyState economy{};
    std::vector<std::string> sectors;  // the engine build's sector keys
    ModelParams params{};
    bool use_cache = true;  // no macro state was given, so the opening cache may serve it
};

/// N engines advanced together. Members share nothing: each owns its roster, economy and model.
struct EngineBatch {
    std::vector<Engine> engines;          // one per seed, in seed order
    std::vector<SessionBuffer> sessions;  // the session tape of the engine at the same position
    std::vector<std::uint64_t> seeds;     // as given, not sorted
    std::vector<std::string> tickers;     // the equities, roster order
    // The close inputs a session request carries, alike for every member (a batch session
    // never closes, so the engine does not read them).
    std::vector<std::optional<double>> innovation_overrides;
    std::vector<double> sector_base_variances;
    bool opened = false;  // set by open_market and the first run_session, never cleared
};

/// The member checks before the roster is split: no seeds, an empty universe, then the first
/// rate index (the batch runs equities only).
[[nodiscard]] std::optional<Refusal> check_members(std::span<const std::uint64_t> seeds,
                                                   std::span<const InstrumentInit> universe);

/// Refuses a seed given twice: two members on one seed are the same market.
[[nodiscard]] std::optional<Refusal> check_distinct_seeds(std::span<const std::uint64_t> seeds);

/// Builds one engine per seed, in seed order, each through the opening cache when the opening
/// allows it, with the central bank's initial state. Refuses nothing; may take long.
EngineBatch build_batch(const BatchOpening& opening);

/// As above, polling `cancel` between members and inside each member's warm-up: nothing when
/// it asked to stop (the members built so far are dropped).
std::optional<EngineBatch> build_batch(const BatchOpening& opening, const CancelHook& cancel);

/// Opens the day on every member, in member order, and marks the batch opened.
void open_market(EngineBatch& batch);

/// One minute on every member at this clock and volatility, no inputs. Refuses "invalid time"
/// (any field negative, hour above 23, minute above 59, day above 6), then a NaN volatility,
/// before any member moves; any other volatility goes to the engines unchecked.
[[nodiscard]] std::optional<Refusal> tick(EngineBatch& batch, std::int64_t hour,
                                          std::int64_t minute, std::int64_t day_of_week,
                                          double volatility);

/// A session of `ticks` minutes on every member; opens the members first when the batch has
/// never been opened. The clock and any volatility but NaN go to the engines unchecked. Refuses
/// ticks 0, a NaN volatility, and a tape (every member's, together) whose size overflows, in
/// that order, before anything moves; throws std::bad_alloc, nothing moved, when a member's
/// tape cannot be allocated.
[[nodiscard]] std::optional<Refusal> run_session(EngineBatch& batch, std::int64_t hour,
                                                 std::int64_t minute, std::int64_t day_of_week,
                                                 std::uint64_t ticks, double volatility);

/// As above, polling `cancel` between members and between two minutes of each member's
/// session, when the session has two minutes or more; a one-minute step polls nothing.
/// Cancelled puts every member, and the opened flag, back as they were before the call: a step
/// moves all members or none. Keeps a copy of every member for the length of the step when it
/// polls a hook that can stop (throws std::bad_alloc, nothing moved, when the copies do not
/// fit).
[[nodiscard]] Outcome<Completion> run_session(EngineBatch& batch, std::int64_t hour,
                                              std::int64_t minute, std::int64_t day_of_week,
                                              std::uint64_t ticks, double volatility,
                                              const CancelHook& cancel);

/// Every member's price column, member after member: members × companies values.
std::vector<double> prices(const EngineBatch& batch);

/// Every member's `field` column, member after member, laid out as prices.
std::vector<double> column(const EngineBatch& batch, snapshot::PriceField field);

/// Each member's draws consumed (market, economy and external counters), in seed order.
std::vector<std::uint64_t> draws_consumed(const EngineBatch& batch);

}  // namespace qv::binding
