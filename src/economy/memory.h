#pragma once
// What the macro economy carries from step to step besides the economy's own fields: the
// lagged publication of the cycle phase and of GDP, the cycle's nowcast and anticipation
// memory, and the policy and valuation memory. The engine owns one of each; the daily step
// reads and moves them through its inputs record.

#include "economy/state.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::economy {

/// A quarter's GDP growth waiting for its release.
struct PendingGdp {
    std::int64_t release_day;
    double figure;  // pct
};

/// The quarterly GDP publication: the quarter being summed and the figures not yet released.
struct GdpPublication {
    std::vector<PendingGdp> pending;  // front first
    double published = 0.0;           // pct, the last released quarterly growth
    std::int64_t quarter = 0;
    std::uint32_t count = 0;  // readings summed in the current quarter
    double sum = 0.0;
};

/// A true phase waiting for its publication.
struct PendingPhase {
    std::int64_t close;
    CyclePhase phase;
};

/// The cycle publication with drawn lags.
struct CyclePublication {
    std::vector<PendingPhase> pending;  // front first
    std::uint64_t key = 0;
    CyclePhase published = CyclePhase::expansion;
    CyclePhase last_true = CyclePhase::expansion;
    std::int64_t closes = 0;
    std::uint64_t turns = 0;
};

/// What the cycle carries between macro steps besides the economy's own fields.
struct CycleMemory {
    PhaseTable nowcast_weights{};  // snapshot `cycle_nowcast`; sums to 1
    PhaseTable exit_rates{};       // per macro step, from the stationary durations
    double stationary_spread_multiplier = 0.0;  // duration-weighted credit-spread multiplier
    double anticipation_drift = 0.0;
    double anticipation_raw = 0.0;
    std::vector<CyclePhase> cycle_history;  // fixed-lag publication queue, front first
    GdpPublication gdp_publication;
    CyclePublication cycle_publication;
    // Set while the build plays the economy without a market; the cycle's opening hazard
    // (CycleHazardParams::opening_hazard) counts only then.
    bool in_opening = false;
};

/// The VIX target's premium: points that decay with a half-life in sessions.
struct VixTargetPremium {
    double points = 0.0;
    double half_life = 0.0;
};

/// Sessions the drawdown watch keeps; the macro step drops the oldest past it.
inline constexpr std::size_t DRAWDOWN_WINDOW = 252;

/// The central bank's drawdown watch (snapshot fed_drawdown_returns, fed_drawdown_mcap_prev).
struct DrawdownState {
    std::vector<double> returns;  // daily log returns of market cap, oldest first, at most 252
    double mcap_prev;
};

/// Policy and valuation memory the macro step and the valuation carry from day to day.
struct PolicyMemory {
    double fed_stress_vix_max = 0.0;
    double fed_stress_hold_age = 0.0;  // sessions since the last stress cut
    double treasury_policy_path = 0.0;
    std::optional<DrawdownState> fed_drawdown;
    double policy_anticipation_priced = 0.0;
    double market_day_scale = 1.0;     // today's fat-tailed variance scale; 1 when off
    double nominal_output_base = 0.0;  // gdp × cpi at the opening: earnings restate against it
    VixTargetPremium vix_target_premium;
    std::optional<double> vix_target_floor;  // points
};

}  // namespace qv::economy

namespace qv {

// The engine record and its readers name these in qv, where they lived before the economy
// owned them.
using economy::PendingGdp;
using economy::GdpPublication;
using economy::PendingPhase;
using economy::CyclePublication;
using economy::CycleMemory;
using economy::VixTargetPremium;
using economy::DRAWDOWN_WINDOW;
using economy::DrawdownState;
using economy::PolicyMemory;

}  // namespace qv
