#include "binding/batch.h"

#include "binding/state.h"
#include "engine/columns.h"
#include "engine/open.h"
#include "engine/opening_cache.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "invariant.h"
#include "out_of_memory.h"
#include "rates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace qv::binding {

namespace {

// Sizes every member's tape before any member moves, so a session that cannot fit refuses
// whole instead of at member k after members 0 to k - 1 ran.
std::optional<Refusal> reserve_tapes(EngineBatch& batch, std::uint64_t ticks) {
    const std::uint64_t width = batch.tickers.size();
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(ticks, width, &cells) ||
        cells > std::vector<double>().max_size()) {
        return tape_refusal("ticks", ticks, width);
    }
    std::uint64_t total_bytes = 0;
    for (const Engine& engine : batch.engines) {
        std::uint64_t bytes = 0;
        const std::uint64_t paths = tape_path_count(engine.switches.depth_counterfactual);
        if (__builtin_mul_overflow(cells, paths * sizeof(double), &bytes) ||
            __builtin_add_overflow(total_bytes, bytes, &total_bytes)) {
            return tape_refusal("ticks", ticks, width);
        }
    }
    const auto length = static_cast<std::size_t>(cells);
    try {
        for (std::size_t m = 0; m < batch.engines.size(); ++m) {
            reserve_tape_columns(batch.sessions[m],
                                 batch.engines[m].switches.depth_counterfactual, length);
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(tape_shortfall_text("EngineBatch.run_session", "ticks", ticks, width,
                                              batch.engines.size()));
    }
    return std::nullopt;
}

// A NaN volatility would price every member NaN without a word, so it is refused as an Engine
// refuses it; any other value, a negative or an infinite one included, goes to the engines.
std::optional<Refusal> check_volatility(double volatility) {
    if (std::isnan(volatility)) return volatility_refusal(volatility);
    return std::nullopt;
}

bool is_clock_time(std::int64_t hour, std::int64_t minute, std::int64_t day_of_week) {
    // Compared unsigned, so a negative field reads as a huge one and fails with it.
    return static_cast<std::uint64_t>(hour) <= 23 && static_cast<std::uint64_t>(minute) <= 59 &&
           static_cast<std::uint64_t>(day_of_week) <= 6;
}

}  // namespace

std::optional<Refusal> check_members(std::span<const std::uint64_t> seeds,
                                     std::span<const InstrumentInit> universe) {
    if (seeds.empty()) return validation_refusal("no seeds given");
    if (universe.empty()) return validation_refusal("universe is empty");
    for (const InstrumentInit& instrument : universe) {
        if (instrument.sector == RATES_SECTOR) {
            return validation_refusal(
                instrument.ticker +
                " is a rate index, and EngineBatch runs equities only. Run a roster with rate "
                "instruments on Engine, or through a loop of Engines, one seed per engine.");
        }
    }
    return std::nullopt;
}

std::optional<Refusal> check_distinct_seeds(std::span<const std::uint64_t> seeds) {
    std::vector<std::uint64_t> sorted(seeds.begin(), seeds.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return validation_refusal(
            "seeds must be distinct - a repeated seed is the same market twice, which reads as "
            "two samples and is one");
    }
    return std::nullopt;
}

EngineBatch build_batch(const BatchOpening& opening) {
    return never_cancelled(build_batch(opening, CancelHook{}));
}

std::optional<EngineBatch> build_batch(const BatchOpening& opening, const CancelHook& cancel) {
    EngineBatch batch;
    batch.engines.reserve(opening.seeds.size());
    for (const std::uint64_t seed : opening.seeds) {
        // Polled here too: a member the cache serves never polls inside its build.
        if (!batch.engines.empty() && cancel.stop_requested()) return std::nullopt;
        std::optional<Engine> engine = with_params_from_opening(
            seed, opening.roster, opening.economy, economy::CentralBankState{}, opening.sectors,
            opening.params, opening.use_cache, opening.use_cache, cancel);
        if (!engine) return std::nullopt;
        batch.engines.push_back(*std::move(engine));
    }
    batch.sessions.resize(batch.engines.size());
    batch.seeds = opening.seeds;
    batch.tickers = opening.tickers;
    batch.innovation_overrides.assign(opening.roster.size(), std::nullopt);
    if (!batch.engines.empty()) {
        batch.sector_base_variances = sector_base_variances(batch.engines.front());
    }
    return batch;
}

void open_market(EngineBatch& batch) {
    batch.opened = true;
    for (Engine& engine : batch.engines) qv::open_market(engine);
}

std::optional<Refusal> tick(EngineBatch& batch, std::int64_t hour, std::int64_t minute,
                            std::int64_t day_of_week, double volatility) {
    if (!is_clock_time(hour, minute, day_of_week)) return validation_refusal("invalid time");
    if (auto refused = check_volatility(volatility)) return refused;
    const TickRequest request{
        .hour = hour,
        .minute = minute,
        .day_of_week = day_of_week,
        .volatility = volatility,
        .news = {},
        .news_impacts = {},
        .order_flow = {},
    };
    for (Engine& engine : batch.engines) static_cast<void>(qv::tick(engine, request));
    return std::nullopt;
}

std::optional<Refusal> run_session(EngineBatch& batch, std::int64_t hour, std::int64_t minute,
                                   std::int64_t day_of_week, std::uint64_t ticks,
                                   double volatility) {
    const Outcome<Completion> ran =
        run_session(batch, hour, minute, day_of_week, ticks, volatility, CancelHook{});
    if (!ran) return ran.refusal();
    QV_ASSERT(ran.value() == Completion::finished);
    return std::nullopt;
}

Outcome<Completion> run_session(EngineBatch& batch, std::int64_t hour, std::int64_t minute,
                                std::int64_t day_of_week, std::uint64_t ticks, double volatility,
                                const CancelHook& cancel) {
    if (ticks == 0) return validation_refusal("ticks must be greater than zero");
    if (auto refused = check_volatility(volatility)) return *std::move(refused);
    if (auto refused = reserve_tapes(batch, ticks)) return *std::move(refused);
    // A stop between members would leave members 0 to m - 1 a session ahead of the rest, and
    // one inside member m's session would leave it part of a session ahead: a batch no step
    // can make. So the step keeps every member as it was and a stop puts them all back:
    // members move together or not at all. The copies cost one engine copy per member, small
    // beside a session's minutes but as much as a whole one-minute step; so a one-minute step,
    // like a tick step, never polls, and with no stop to come keeps no copy.
    const bool polls = cancel.can_stop() && ticks > 1;
    std::vector<Engine> before;
    if (polls) {
        try {
            before = batch.engines;
        } catch (const std::bad_alloc&) {
            throw OutOfMemory(out_of_memory_text(
                "EngineBatch.run_session", "ticks=" + std::to_string(ticks),
                batch.engines.size() == 1
                    ? std::string("the copy of its one member that Ctrl-C puts back")
                    : "the copy of its " + std::to_string(batch.engines.size()) +
                          " members that Ctrl-C puts back"));
        }
    }
    const bool was_opened = batch.opened;
    if (!batch.opened) open_market(batch);
    // The engine's clock is unsigned and rolls with wrapping arithmetic, so any given clock
    // (a negative one reads as a huge hour) runs without overflow.
    const SessionRequest request{
        .band = std::nullopt,
        .news = {},
        .news_impacts = {},
        .flow_per_tick = {},
        .fills = {},
        .innovation_overrides = batch.innovation_overrides,
        .sector_base_variances = batch.sector_base_variances,
        .hour = static_cast<std::uint64_t>(hour),
        .minute = static_cast<std::uint64_t>(minute),
        .day_of_week = static_cast<std::uint64_t>(day_of_week),
        .ticks = ticks,
        .volatility = volatility,
        .close_at_end = false,
        .open = false,
    };
    const auto put_back = [&] {
        batch.engines = std::move(before);
        batch.opened = was_opened;
        return Completion::cancelled;
    };
    for (std::size_t m = 0; m < batch.engines.size(); ++m) {
        if (polls && m > 0 && cancel.stop_requested()) return put_back();
        // The tape is reserved and the session never closes: the engine cannot refuse it.
        const Outcome<SessionOutcome> outcome = qv::run_session(
            batch.engines[m], request, batch.sessions[m], polls ? cancel : CancelHook{});
        QV_ASSERT(outcome.ok());
        if (outcome.value().status == SESSION_CANCELLED) return put_back();
    }
    return Completion::finished;
}

std::vector<double> prices(const EngineBatch& batch) {
    return column(batch, snapshot::PriceField::price);
}

std::vector<double> column(const EngineBatch& batch, snapshot::PriceField field) {
    std::vector<double> values;
    values.reserve(batch.engines.size() * batch.tickers.size());
    for (const Engine& engine : batch.engines) {
        const std::vector<double> member = qv::column(engine, field);
        values.insert(values.end(), member.begin(), member.end());
    }
    return values;
}

std::vector<std::uint64_t> draws_consumed(const EngineBatch& batch) {
    std::vector<std::uint64_t> draws;
    draws.reserve(batch.engines.size());
    for (const Engine& engine : batch.engines) draws.push_back(engine.generators.draws_consumed());
    return draws;
}

}  // namespace qv::binding
