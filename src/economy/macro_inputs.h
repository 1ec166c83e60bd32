#pragma once
// The daily macro step's inputs records: the engine's parts the step and its readers reach,
// held by reference, as the price model takes its MarketTickInputs. The engine builds them
// (engine/macro.h); nothing here knows the engine record.

#include "economy/memory.h"
#include "economy/state.h"
#include "market/factor_vol.h"
#include "market/index_var.h"
#include "params.h"
#include "rates.h"
#include "rng.h"
#include "universe.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::economy {

/// What the macro step's readings read: the macro records by reference, the volatility
/// figures as they stand when the view is taken. Valid while the records are not moved.
struct MacroView {
    const ModelParams& params;
    const EconomyState& economy;
    const CycleMemory& cycle;
    const PolicyMemory& policy;
    std::span<const TickCompany> roster;                 // in roster order
    const market::MarketVarianceState& market_variance;  // the market factor's
    std::optional<double> market_vol_cycle_log;
    double vix_anchor;         // points
    double vix_anchor_slow;    // log deviation of the implied VIX from its anchor, smoothed
    double vix_stress_memory;  // log
    double vix_log_level;
    std::int64_t elapsed_days;
    std::uint16_t pins;  // the day's macro pin mask
};

/// What the daily step reads and moves. Valid while the engine it was built from is neither
/// moved nor resized.
struct MacroStepInputs {
    const ModelParams& params;
    EconomyState& economy;
    CentralBankState& bank;
    CycleMemory& cycle;
    PolicyMemory& policy;
    std::span<TickCompany> roster;  // fair-value offsets and prices move, the roster does not
    const market::MarketVarianceState& market_variance;
    market::VolatilityView volatility;  // what the index variance reads of the names
    std::optional<market::IndexVarianceTerms>& index_variance;  // the last VIX update's terms
    const std::optional<double>& market_vol_cycle_log;
    double& vix_anchor_slow;
    double& vix_stress_memory;
    double vix_anchor;     // points
    double vix_log_level;
    std::int64_t elapsed_days;
    std::uint16_t& pins;               // the day's macro pin mask; the step clears it
    double& pinned_corporate_spread;   // pct; the step clears it
    GameRng& economy_stream;           // the economy draw stream
    GameRng& cycle_nowcast_rng;        // the cycle nowcast's own generator
    std::uint64_t publication_key;     // keys the drawn publication lags
    std::uint64_t& economy_draws;      // the engine's economy draw counter
    std::vector<double>& earnings_withheld;  // per name; sized to the roster when booked
    std::vector<double>& pending_repriced;   // per name, log moves made between minutes
    RateBook& rates;

    /// The readings' view of these parts as they stand now.
    MacroView view() const {
        return MacroView{
            .params = params,
            .economy = economy,
            .cycle = cycle,
            .policy = policy,
            .roster = roster,
            .market_variance = market_variance,
            .market_vol_cycle_log = market_vol_cycle_log,
            .vix_anchor = vix_anchor,
            .vix_anchor_slow = vix_anchor_slow,
            .vix_stress_memory = vix_stress_memory,
            .vix_log_level = vix_log_level,
            .elapsed_days = elapsed_days,
            .pins = pins,
        };
    }
};

}  // namespace qv::economy
