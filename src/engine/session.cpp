// A session: many minutes in one call, each minute's values for every instrument written into
// the caller's reused tape, or into no tape for a caller that reads only the state it leaves.
// The results equal those of the same minutes ticked one by one.

#include "engine/session.h"

#include "agent_book.h"
#include "engine/close.h"
#include "engine/open.h"
#include "engine/tick.h"
#include "invariant.h"
#include "numeric.h"
#include "outcome.h"
#include "rates.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

namespace {

// Calls visit(column) for the eighteen columns every session writes.
template <class F>
void for_each_ordinary_column(SessionBuffer& buffer, F&& visit) {
    visit(buffer.price);
    visit(buffer.volume);
    visit(buffer.mispricing);
    visit(buffer.fundamental);
    visit(buffer.anchor);
    visit(buffer.shock);
    visit(buffer.absorbed);
    visit(buffer.clamp);
    visit(buffer.repriced);
    for (std::vector<double>& column : buffer.components) visit(column);
}

std::string tape_text(std::string_view rule, std::uint64_t ticks, std::uint64_t names) {
    return "ticks must keep the session tape (ticks × instruments values a column) " +
           std::string(rule) + ", got " + std::to_string(ticks) + " ticks × " +
           std::to_string(names) + " instruments";
}

Refusal length_refusal(std::string_view field, std::string_view what, std::size_t companies,
                       std::size_t given) {
    return validation_refusal(std::string(field) + " must hold one " + std::string(what) +
                              " per company (" + std::to_string(companies) + "), got " +
                              std::to_string(given));
}

// Reserves the tape for `ticks` rows of `names`, or refuses when that many values a column
// overflow or cannot be allocated, leaving every column's values as they were. The columns
// grow a row at a time as the minutes write them (write_row): filling them all before the
// first minute would keep a long session from its first poll for as long as the fill takes.
std::optional<Refusal> size_tape(SessionBuffer& buffer, std::uint64_t ticks, std::uint64_t names,
                                 bool counterfactual) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(ticks, names, &cells) ||
        cells > buffer.price.max_size()) {
        return Refusal{RefusalKind::overflow, tape_text("addressable", ticks, names)};
    }
    const auto length = static_cast<std::size_t>(cells);
    try {
        for_each_ordinary_column(buffer, [length](std::vector<double>& c) { c.reserve(length); });
        if (counterfactual) {
            buffer.unbounded_print.reserve(length);
            buffer.liquidity_share.reserve(length);
        }
    } catch (const std::bad_alloc&) {
        return Refusal{RefusalKind::overflow, tape_text("allocatable", ticks, names)};
    } catch (const std::length_error&) {
        return Refusal{RefusalKind::overflow, tape_text("allocatable", ticks, names)};
    }
    if (!counterfactual) {
        buffer.unbounded_print.clear();
        buffer.liquidity_share.clear();
    }
    buffer.names_per_row = names;
    buffer.ticks = 0;
    return std::nullopt;
}

// Grows `column` to hold `end` values; within the capacity size_tape reserved, so it never
// allocates.
void hold(std::vector<double>& column, std::size_t end) {
    QV_ASSERT(end <= column.capacity());
    if (column.size() < end) column.resize(end);
}

// Copies the first `count` entries of an engine column to `out`, `fill` past the column's end.
void copy_or(double* out, const std::vector<double>& column, std::size_t count, double fill) {
    const std::size_t have = std::min(count, column.size());
    std::copy_n(column.data(), have, out);
    std::fill(out + have, out + count, fill);
}

// Writes row `t`, the tape's next, and counts it: the companies in roster order, then the rate
// indices in book order. Column by column, so each loop keeps its one destination in a
// register instead of twenty on the stack.
void write_row(const Engine& engine, SessionBuffer& buffer, std::uint64_t t) {
    const std::size_t companies = engine.roster.size();
    const std::span<const TickCompany> roster = engine.roster;
    const TickColumns& columns = engine.names.tick;
    const std::size_t start = static_cast<std::size_t>(t * buffer.names_per_row);
    const std::size_t end = start + static_cast<std::size_t>(buffer.names_per_row);
    const bool counterfactual = engine.switches.depth_counterfactual;
    for_each_ordinary_column(buffer, [end](std::vector<double>& c) { hold(c, end); });
    if (counterfactual) {
        hold(buffer.unbounded_print, end);
        hold(buffer.liquidity_share, end);
    }
    buffer.ticks = t + 1;

    double* const price = buffer.price.data() + start;
    for (std::size_t i = 0; i < companies; ++i) price[i] = roster[i].stock.price;
    double* const volume = buffer.volume.data() + start;
    for (std::size_t i = 0; i < companies; ++i) volume[i] = roster[i].stock.volume;
    double* const mispricing = buffer.mispricing.data() + start;
    for (std::size_t i = 0; i < companies; ++i)
        mispricing[i] = roster[i].stock.mispricing_s.value_or(NaN);
    copy_or(buffer.fundamental.data() + start, columns.tick_fundamental, companies, NaN);
    copy_or(buffer.anchor.data() + start, columns.tick_anchor, companies, NaN);
    copy_or(buffer.shock.data() + start, columns.shock, companies, 0.0);
    copy_or(buffer.absorbed.data() + start, columns.absorbed, companies, 0.0);
    copy_or(buffer.clamp.data() + start, columns.clamp, companies, 0.0);
    copy_or(buffer.repriced.data() + start, columns.repriced, companies, 0.0);
    const std::size_t with_components = std::min(companies, columns.tick_components.size());
    for (std::size_t k = 0; k < buffer.components.size(); ++k) {
        double* const component = buffer.components[k].data() + start;
        for (std::size_t i = 0; i < with_components; ++i)
            component[i] = columns.tick_components[i][k];
        std::fill(component + with_components, component + companies, 0.0);
    }
    if (counterfactual) {
        double* const unbounded = buffer.unbounded_print.data() + start;
        const std::size_t have = std::min(companies, columns.unbounded_print.size());
        std::copy_n(columns.unbounded_print.data(), have, unbounded);
        for (std::size_t i = have; i < companies; ++i) unbounded[i] = roster[i].stock.price;
        copy_or(buffer.liquidity_share.data() + start, columns.liquidity_share, companies, 0.0);
    }

    const std::vector<RateInstrument>& rates = engine.rates.instruments;
    for (std::size_t r = 0; r < rates.size(); ++r) {
        const RateInstrument& instrument = rates[r];
        const std::size_t at = start + companies + r;
        buffer.price[at] = instrument.price;
        buffer.volume[at] = instrument.volume;
        buffer.mispricing[at] = 0.0;
        buffer.fundamental[at] = instrument.level;
        buffer.anchor[at] = instrument.level;
        buffer.shock[at] = instrument.shock;
        buffer.absorbed[at] = instrument.absorbed;
        buffer.clamp[at] = 0.0;
        buffer.repriced[at] = instrument.last_remark_return;
        for (std::vector<double>& column : buffer.components) column[at] = 0.0;
        if (counterfactual) {
            buffer.unbounded_print[at] = instrument.price;
            buffer.liquidity_share[at] = 0.0;
        }
    }
}

bool is_rate_ticker(const Engine& engine, std::string_view ticker) {
    for (const RateInstrument& instrument : engine.rates.instruments) {
        if (instrument.spec.ticker == ticker) return true;
    }
    return false;
}

// The first tick's flow when the trader's fills change it. With a fill impact, equity fills
// enter the agent book as flow instead, and only fills of the rate indices join the minute's
// flow; without one, every fill joins it.
std::optional<std::vector<market::TickerVolume>> first_tick_flow(Engine& engine,
                                                                 const SessionRequest& request) {
    if (request.fills.empty()) return std::nullopt;
    if (engine.params.fill_impact_coefficient == 0.0) {
        return merge_order_volumes(request.flow_per_tick, request.fills);
    }
    const bool has_rates = !engine.rates.instruments.empty();
    std::vector<market::TickerVolume> rate_fills;
    for (const market::TickerVolume& fill : request.fills) {
        if (has_rates && is_rate_ticker(engine, fill.ticker)) {
            rate_fills.push_back(fill);
            continue;
        }
        if (fill.volume.bought > 0.0)
            engine.book.add_flow("", fill.ticker, Side::buy, fill.volume.bought);
        if (fill.volume.sold > 0.0)
            engine.book.add_flow("", fill.ticker, Side::sell, fill.volume.sold);
    }
    if (rate_fills.empty()) return std::nullopt;
    return merge_order_volumes(request.flow_per_tick, rate_fills);
}

bool band_fires(const Engine& engine, const RunUntilBand& band) {
    if (band.index >= engine.roster.size()) return false;
    const double price = engine.roster[static_cast<std::size_t>(band.index)].stock.price;
    return (band.below.has_value() && price < *band.below) ||
           (band.above.has_value() && price > *band.above);
}

// The close's innovations: each override when given, else the engine's own innovation.
std::vector<std::optional<double>> close_innovations(const Engine& engine,
                                                     const SessionRequest& request) {
    const std::span<const std::optional<double>> overrides = request.innovation_overrides;
    std::vector<std::optional<double>> innovations(overrides.begin(), overrides.end());
    bool complete = true;
    for (const std::optional<double>& given : overrides) complete = complete && given.has_value();
    if (complete) return innovations;
    const std::vector<double> own = daily_innovation_column(engine);
    for (std::size_t k = 0; k < innovations.size(); ++k) {
        if (!innovations[k].has_value() && k < own.size()) innovations[k] = own[k];
    }
    return innovations;
}

// The close needs one entry per company; refusing here keeps a session from running its
// minutes and only then finding it cannot close.
std::optional<Refusal> check_close_inputs(const Engine& engine, const SessionRequest& request) {
    if (!request.close_at_end) return std::nullopt;
    const std::size_t companies = engine.roster.size();
    if (request.innovation_overrides.size() != companies) {
        return length_refusal("innovation_overrides", "innovation", companies,
                              request.innovation_overrides.size());
    }
    if (request.sector_base_variances.size() != companies) {
        return length_refusal("sector_base_variances", "sector base variance", companies,
                              request.sector_base_variances.size());
    }
    return std::nullopt;
}

// The session's minutes after its checks: the open when asked, one tick per minute with its row
// written into `tape` when there is one (reserved for the request by size_tape) and shown to
// `watch`, the band, the cancel hook, the close. Tape or not, the engine ends in the same state.
SessionOutcome run_minutes(Engine& engine, const SessionRequest& request, SessionBuffer* tape,
                           const CancelHook& cancel, const TapeWatch& watch) {
    if (request.open) open_market(engine);
    const std::optional<std::vector<market::TickerVolume>> first_flow =
        first_tick_flow(engine, request);

    TickRequest minute{
        .hour = static_cast<std::int64_t>(request.hour),
        .minute = static_cast<std::int64_t>(request.minute),
        .day_of_week = static_cast<std::int64_t>(request.day_of_week),
        .volatility = request.volatility,
        .news = request.news,
        .news_impacts = request.news_impacts,
        .order_flow = request.flow_per_tick,
    };
    // Minutes past 59 carry into the hour before the clock starts rolling at minute 60, so 9:90
    // runs 10:30, 10:31, ... (unsigned: any clock a caller hands over wraps, never overflows).
    std::uint64_t hour = request.hour + request.minute / 60;
    std::uint64_t clock_minute = request.minute % 60;
    std::uint64_t draws = 0;
    for (std::uint64_t t = 0; t < request.ticks; ++t) {
        minute.hour = static_cast<std::int64_t>(hour);
        minute.minute = static_cast<std::int64_t>(clock_minute);
        minute.order_flow = t == 0 && first_flow.has_value()
                                ? std::span<const market::TickerVolume>(*first_flow)
                                : request.flow_per_tick;
        draws += tick(engine, minute).draws_consumed;
        if (tape != nullptr) {
            write_row(engine, *tape, t);
            watch.row_written(*tape);
        }
        if (request.band.has_value() && band_fires(engine, *request.band)) {
            return SessionOutcome{
                .status = SESSION_BAND_FIRED,
                .tick = t,
                .ticks_asked = request.ticks,
                .ticks_written = t + 1,
                .draws = draws,
            };
        }
        // Polled only between two minutes: a stopped session has run at least one, and one
        // whose last minute ran has finished and closes as asked.
        if (t + 1 < request.ticks && cancel.stop_requested()) {
            return SessionOutcome{
                .status = SESSION_CANCELLED,
                .tick = t + 1,
                .ticks_asked = request.ticks,
                .ticks_written = t + 1,
                .draws = draws,
            };
        }
        // The hour is not wrapped at 24: a session past midnight reads as closed hours.
        if (clock_minute + 1 < 60) {
            clock_minute = clock_minute + 1;
        } else {
            clock_minute = 0;
            hour = hour + 1;
        }
    }

    if (request.close_at_end) {
        const std::vector<std::optional<double>> innovations = close_innovations(engine, request);
        close_market(engine, DayCloseRequest{innovations, request.sector_base_variances});
    }
    return SessionOutcome{
        .status = SESSION_FINISHED,
        .tick = request.ticks,
        .ticks_asked = request.ticks,
        .ticks_written = request.ticks,
        .draws = draws,
    };
}

}  // namespace

Outcome<SessionOutcome> run_session(Engine& engine, const SessionRequest& request,
                                    SessionBuffer& buffer, const CancelHook& cancel,
                                    const TapeWatch& watch) {
    if (std::optional<Refusal> refused = check_close_inputs(engine, request)) {
        return *std::move(refused);
    }
    const std::uint64_t names = engine.roster.size() + engine.rates.instruments.size();
    if (std::optional<Refusal> refused =
            size_tape(buffer, request.ticks, names, engine.switches.depth_counterfactual)) {
        return *std::move(refused);
    }
    return run_minutes(engine, request, &buffer, cancel, watch);
}

Outcome<SessionOutcome> run_session_without_tape(Engine& engine, const SessionRequest& request) {
    if (std::optional<Refusal> refused = check_close_inputs(engine, request)) {
        return *std::move(refused);
    }
    return run_minutes(engine, request, nullptr, CancelHook{}, TapeWatch{});
}

}  // namespace qv
