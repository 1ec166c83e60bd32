#pragma once
// The daily macro step. The outer operation measures the market, runs the inner step on the
// economy stream and reprices the market to the newly published macro state; the inner step
// (which the opening prehistory also calls) prepares the day's inputs, runs the economy
// series, the business cycle and the central bank, prices the policy anticipation and
// publishes. Also the services the day close and the valuation read of the cycle: the priced
// credit-spread multiplier, the market-volatility cycle and the earnings anticipation.

#include "economy/central_bank.h"
#include "economy/daily_inputs.h"
#include "economy/macro_inputs.h"
#include "economy/macro_parts.h"
#include "economy/memory.h"
#include "economy/state.h"
#include "params.h"
#include "rng.h"
#include "universe.h"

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

/// The market capitalisation of the listed, solvent companies, summed in roster order.
double listed_market_cap(std::span<const TickCompany> roster);

/// The VIX anchor memories: the slow anchor deviation and the stress memory (logs).
struct AnchorMemories {
    double slow;
    double stress;
};

/// The anchor memories after the day's update at VIX level correction `correction`, index
/// variance `index_variance` and cycle factor `cycle_factor`; the view's own while
/// `vix_anchor_memory` or `vix_level_identity` is 0.
AnchorMemories next_anchor_memories(const MacroView& view, double correction,
                                    double index_variance, double cycle_factor);

/// The corporate yield the day's pins leave: the 10-year `ten_year` plus the pinned spread when
/// the spread is pinned, else `at_start` when the yield is pinned, else `corporate`.
double pinned_corporate_yield(const MacroParts& parts, double at_start, double ten_year,
                              double corporate);

/// The values held pins write back, taken before anything moves; empty without
/// `macro_pins_hold` or a pin.
HeldPins remember_pins(const MacroView& view);

/// Whether the step keeps the drawdown window: `fed_drawdown_hold` or
/// `market_vol_cycle_recovery_release` is on.
bool watches_drawdown(const ModelParams& params);

/// The step's market watch on `parts`: the Fed put's intermeeting return and decay, the
/// drawdown window and the treasury path's decay, from `roster`'s listed capitalisation.
void track_market(MacroParts& parts, std::span<const TickCompany> roster);

/// The policy anticipation the curve prices, on `parts`: the Taylor target's gap scaled by the
/// cut share, `policy_anticipation` and the time since the last meeting, its change moving the
/// 10-year, the 2-year and the corporate yield. `meeting`: a meeting was held today.
void price_policy_anticipation(MacroParts& parts, const DailyInputs& in, bool meeting);

/// The step after its preparation, on `parts`: the series, the business cycle, the central
/// bank, the corporate pins and the policy anticipation. `start_inflation` and
/// `corporate_at_start` are the values the step started from. Built for Counting (the step)
/// and QuietDraws (the live marks' replay).
template <DrawSource D>
BankDay run_series_to_anticipation(MacroParts& parts, D& draws, const DailyInputs& in,
                                   const HeldPins& held, double start_inflation,
                                   double corporate_at_start);

/// The cap-weighted P/E of the listed, solvent companies with positive earnings whose P/E lies
/// in (0, 200), earnings restated to the macro state; nothing when none counts.
std::optional<double> market_pe_reading(const MacroView& view);

/// The VIX level correction exp(L − s²/(2(1 − p²))) of the view's `vix_log_level` L; 1 when
/// `vix_level_sigma` or L is 0.
double vix_level_correction(const MacroView& view);

/// The same correction at VIX log level `level`.
double vix_level_correction_at(const ModelParams& params, double level);

/// The market-volatility cycle's factor on the VIX anchor; 1 when the cycle is off, pinned
/// neutral or its exponent is 0.
double vix_cycle_factor(const MacroView& view);

/// The same factor with the cycle's log level at `log_level`.
double vix_cycle_factor_at(const MacroView& view, std::optional<double> log_level);

/// The annualised VIX the index variance `v` implies: correction × sqrt(252 v) × (1 +
/// `vix_variance_premium`) × 100.
double identity_vix(const ModelParams& params, double correction, double v);

/// Whether the day's step updates the cycle nowcast: nowcasting is on and `pins` leaves the
/// phase free.
bool nowcast_moves(const ModelParams& params, std::uint16_t pins);

/// The credit-spread multiplier the market prices: the phase's (nowcast-weighted with
/// nowcasting on), blended toward the stationary mean by `corporate_spread_cycle`, from the
/// model `params` and the cycle memory `cycle`.
double priced_spread_multiplier(const ModelParams& params, const CycleMemory& cycle,
                                CyclePhase phase);

/// The market-volatility cycle's next log level, read by the day close.
double market_vol_cycle_next_log(const MacroView& view);

/// Recomputes the economy's `earnings_anticipation` from the cycle and the anticipation drift;
/// keeps the raw anticipation in `cycle` while the drift is on.
void refresh_earnings_anticipation(const ModelParams& params, EconomyState& economy,
                                   CycleMemory& cycle);

/// The shocks record of the step after a close: noise scale 1, the day's `market_return`
/// (pct), day `day` and its first minute.
MacroShocks close_shocks(double market_return, std::int64_t day);

/// What the close and the step's preparation leave for the day's inputs. The step reads them
/// off its view; the rate indices' live marks project them.
struct StepReadings {
    double market_return;         // pct, measured
    double index_variance;        // daily; 0 off the identity
    double vix_anchor_slow;       // the anchor memory after the day's update
    double cycle_factor;          // the volatility cycle's factor on the VIX anchor
    double level_correction;      // of the VIX log level
    double market_variance;       // daily
    double intermeeting_return;   // the Fed put's, log
    double treasury_policy_path;  // pct
};

/// The inputs of the day's step from `view` as it stands, with the day's `shocks`, the
/// measured `market_return` (pct), the index variance `index_variance`, the anchor memory
/// `vix_anchor_slow` and the VIX `cycle_factor`. Both priced multipliers are the current one.
DailyInputs daily_inputs(const MacroView& view, const MacroShocks& shocks, double market_return,
                         double index_variance, double vix_anchor_slow, double cycle_factor);

/// The same with every reading the step moves before it given in `readings`.
DailyInputs daily_inputs(const MacroView& view, const MacroShocks& shocks,
                         const StepReadings& readings);

/// The inner step: one day of the macro economy on `step`, drawing from `draws` (the economy
/// stream) in the fixed order of the series, the cycle and the bank. The cycle nowcast draws
/// from its own generator. Clears the day's pins.
DailyResult advance_day_with(MacroStepInputs& step, Counting& draws, const MacroShocks& shocks);

/// The outer step the day close runs for `day`: market P/E and return, the inner step on the
/// economy stream, the earnings report's share, repricing to the published macro state and
/// the rate indices' re-mark. The caller drops the rate indices' live marks after it.
DailyResult advance_macro_day_with_shocks(MacroStepInputs& step, std::int64_t day);

}  // namespace qv::economy
