#include "economy/publication.h"

#include "economy/daily_inputs.h"
#include "hash.h"
#include "numeric.h"

#include <algorithm>
#include <limits>

namespace qv::economy {
namespace {

constexpr std::uint64_t MAX_LAG = 2520;

}  // namespace

std::uint64_t fixed_cycle_lag(const ModelParams& params) {
    if (params.cycle_publication_lag_draw != 0.0) return 0;
    return to_count(params.cycle_publication_lag, MAX_LAG);
}

CyclePhase published_cycle_phase(const MacroView& view) {
    const ModelParams& p = view.params;
    if (p.cycle_publication_lag_draw != 0.0) return view.cycle.cycle_publication.published;
    if (p.cycle_publication_lag != 0.0 && !view.cycle.cycle_history.empty()) {
        return view.cycle.cycle_history.front();
    }
    return view.economy.cycle_phase;
}

double published_gdp_growth(const MacroView& view) {
    if (view.params.gdp_publication_lag == 0.0) return view.economy.gdp_growth;
    return view.cycle.gdp_publication.published;
}

// The low bit picks a quick (84) or a slow (168) dating of the turn and the other bits spread
// it evenly up to 273 steps, so the two floors' ranges meet and no lag passes 273.
std::int64_t drawn_cycle_lag(std::uint64_t key) {
    const std::uint64_t floor = (key & 1u) == 0 ? 84 : 168;
    return static_cast<std::int64_t>(floor + (key >> 1) % (274 - floor));
}

void publish_cycle(MacroStepInputs& step, CyclePhase shown) {
    const ModelParams& p = step.params;
    const CyclePhase phase = step.economy.cycle_phase;
    const std::uint64_t lag = fixed_cycle_lag(p);
    if (lag > 0) {
        // A history shorter than k + 1 (a new engine) is padded with what was published, so
        // that phase holds until the first recorded phase reaches the front.
        std::vector<CyclePhase>& history = step.cycle.cycle_history;
        if (history.size() < lag) history.insert(history.begin(), lag - history.size(), shown);
        history.push_back(phase);
        if (history.size() > lag + 1) {
            history.erase(history.begin(),
                          history.begin() + static_cast<std::ptrdiff_t>(history.size() - lag - 1));
        }
    }
    if (p.cycle_publication_lag_draw == 0.0) return;
    CyclePublication& schedule = step.cycle.cycle_publication;
    // Both counters hold at 2^63 - 1 rather than wrap: a snapshot may carry them there.
    saturating_increment(schedule.closes);
    if (phase != schedule.last_true) {
        // Each turn's lag is a pure hash of the engine's publication key and the turn count:
        // no stream draw. The key kept is the last turn's hash.
        saturating_increment(schedule.turns);
        schedule.key = mix(step.publication_key ^ schedule.turns);
        std::int64_t release = saturating_add(schedule.closes, drawn_cycle_lag(schedule.key));
        // A quick dating of a later turn waits for the earlier one: releases stay in order.
        if (!schedule.pending.empty()) release = std::max(release, schedule.pending.back().close);
        schedule.pending.push_back(PendingPhase{release, phase});
        schedule.last_true = phase;
    }
    std::size_t released = 0;
    while (released < schedule.pending.size() &&
           schedule.pending[released].close <= schedule.closes) {
        schedule.published = schedule.pending[released].phase;
        ++released;
    }
    schedule.pending.erase(schedule.pending.begin(),
                           schedule.pending.begin() + static_cast<std::ptrdiff_t>(released));
}

void publish_gdp(MacroStepInputs& step, std::int64_t day, std::int64_t quarter_length) {
    const ModelParams& p = step.params;
    if (p.gdp_publication_lag == 0.0) return;
    GdpPublication& gdp = step.cycle.gdp_publication;
    const double reading = step.economy.gdp_growth;
    const bool starts_quarter = starts_period(day, quarter_length);
    if (gdp.count == 0) {
        gdp.quarter = day;
        gdp.count = 1;
        gdp.sum = reading;
    } else if (starts_quarter && day != gdp.quarter) {
        const auto lag = static_cast<std::int64_t>(to_count(p.gdp_publication_lag, MAX_LAG));
        std::int64_t release = saturating_add(saturating_sub(day, 1), lag);
        // Days that run backwards must not put a release before one already queued.
        if (!gdp.pending.empty())
            release = std::max(release, saturating_add(gdp.pending.back().release_day, 1));
        gdp.pending.push_back(PendingGdp{release, gdp.sum / static_cast<double>(gdp.count)});
        gdp.quarter = day;
        gdp.count = 1;
        gdp.sum = reading;
    } else {
        // Held at its largest, what a snapshot carries, rather than wrapped to 0 (which would
        // start the quarter again).
        if (gdp.count != std::numeric_limits<std::uint32_t>::max()) gdp.count = gdp.count + 1;
        gdp.sum = gdp.sum + reading;
    }
    std::size_t released = 0;
    while (released < gdp.pending.size() && gdp.pending[released].release_day <= day) {
        gdp.published = gdp.pending[released].figure;
        ++released;
    }
    gdp.pending.erase(gdp.pending.begin(),
                      gdp.pending.begin() + static_cast<std::ptrdiff_t>(released));
}

void shift_publication_days(CycleMemory& cycle, std::int64_t days) {
    GdpPublication& gdp = cycle.gdp_publication;
    gdp.quarter = gdp.quarter - days;
    for (PendingGdp& pending : gdp.pending) pending.release_day = pending.release_day - days;
}

}  // namespace qv::economy
