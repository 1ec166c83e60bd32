#pragma once
// The daily macro step. The outer operation measures the market, runs the inner step on the
// economy stream and reprices the market to the newly published macro state; the inner step
// (which the opening prehistory also calls) prepares the day's inputs, runs the economy
// series, the business cycle and the central bank, prices the policy anticipation and
// publishes. Also the services the day close and the valuation read of the cycle: the priced
// credit-spread multiplier, the market-volatility cycle and the earnings anticipation.

#include "economy/daily_inputs.h"
#include "economy/state.h"
#include "engine.h"
#include "rng.h"

#include <cstdint>
#include <optional>
#include <span>

namespace qv::economy {

/// What one macro step reports.
struct DailyResult {
    std::optional<std::uint8_t> meeting_slot;  // floor(6 u) of the meeting's first uniform
    std::uint64_t draws;         // economy draws taken; written by the outer operation
    bool phase_changed;          // the true phase differs from the one the step started in
    bool meeting_held;
    std::uint8_t decision_code;  // a DecisionCode, or NO_MEETING_CODE
};

/// A capitalisation-weighted mean, summed in the order values are added.
struct CapWeighted {
    double weighted = 0.0;
    double weights = 0.0;

    void add(double value, double cap) {
        weighted = weighted + value * cap;
        weights = weights + cap;
    }
    /// The mean; 0 when the weights do not sum above 0.
    double mean() const { return weights > 0.0 ? weighted / weights : 0.0; }
};

/// The day's cap-weighted return of the listed companies with a positive previous close, pct.
double market_return_pct(std::span<const TickCompany> roster);

/// The cap-weighted P/E of the listed, solvent companies with positive earnings whose P/E lies
/// in (0, 200), earnings restated to the macro state; nothing when none counts.
std::optional<double> market_pe_reading(const Engine& engine);

/// The VIX level correction exp(L − s²/(2(1 − p²))) of the engine's `vix_log_level` L; 1 when
/// `vix_level_sigma` or L is 0.
double vix_level_correction(const Engine& engine);

/// The market-volatility cycle's factor on the VIX anchor; 1 when the cycle is off, pinned
/// neutral or its exponent is 0.
double vix_cycle_factor(const Engine& engine);

/// The annualised VIX the index variance `v` implies: correction × sqrt(252 v) × (1 +
/// `vix_variance_premium`) × 100.
double identity_vix(const ModelParams& params, double correction, double v);

/// The credit-spread multiplier the market prices: the phase's (nowcast-weighted with
/// nowcasting on), blended toward the stationary mean by `corporate_spread_cycle`.
double priced_spread_multiplier(const Engine& engine, CyclePhase phase);

/// The market-volatility cycle's next log level, read by the day close.
double market_vol_cycle_next_log(const Engine& engine);

/// Recomputes the economy's `earnings_anticipation` from the cycle and the anticipation drift.
void refresh_earnings_anticipation(Engine& engine);

/// The inputs of the day's step from the engine as it stands, with the day's `shocks`, the
/// measured `market_return` (pct), the index variance `index_variance`, the anchor memory
/// `vix_anchor_slow` and the VIX `cycle_factor`. Both priced multipliers are the engine's
/// current one. Reads only.
DailyInputs daily_inputs(const Engine& engine, const MacroShocks& shocks, double market_return,
                         double index_variance, double vix_anchor_slow, double cycle_factor);

/// The inner step: one day of the macro economy on `engine`, drawing from `draws` (the
/// economy stream) in the fixed order of the series, the cycle and the bank. The cycle
/// nowcast draws from the engine's own nowcast generator. Clears the day's pins.
DailyResult advance_day_with(Engine& engine, Counting& draws, const MacroShocks& shocks);

/// The outer step the day close runs for `day`: market P/E and return, the inner step on the
/// economy stream, the earnings report's share, repricing to the published macro state and
/// the rate indices' re-mark.
DailyResult advance_macro_day_with_shocks(Engine& engine, std::int64_t day);

}  // namespace qv::economy
