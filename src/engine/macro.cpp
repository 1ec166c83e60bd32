/*
 * Adapts a whole engine to the economy's macro functions: one builder gathers a view for readings,
 * the other gathers the inputs of the daily step, and the forwarders below pass one of them, or a
 * few engine parts, to the overload of the same name. Passing a record instead of the engine is
 * what selects the economy's overload; passing the engine again would make a forwarder call
 * itself. Records are built afresh on each call, so a reading taken after a step starts from the
 * engine as that step left it.
 */
#include "engine/macro.h"

namespace qv {

// Takes a const engine, so readings can be made from code that must not move it. Today's pins come
// from the pending state, so they travel with the view and callers need not pass them.
economy::MacroView macro_view(const Engine& engine) {
    const VolatilityStates& vol = engine.volatility;
    return economy::MacroView{
        .params = engine.params,
        .economy = engine.economy,
        .cycle = engine.cycle,
        .policy = engine.policy,
        .roster = engine.roster,
        .market_variance = vol.market_variance,
        .market_vol_cycle_log = vol.market_vol_cycle_log,
        .vix_anchor = vol.vix_anchor,
        .vix_anchor_slow = vol.vix_anchor_slow,
        .vix_stress_memory = vol.vix_stress_memory,
        .vix_log_level = vol.vix_log_level,
        .elapsed_days = engine.days.elapsed_days,
        .pins = engine.pending.macro_pins_today,
    };
}

// Besides what the view holds, this carries the bank, the rates, the generators' state and two
// per-company columns, earnings_withheld and pending_repriced. The day open resizes both columns,
// so build the record after such a resize and don't keep it across one.
economy::MacroStepInputs macro_step_inputs(Engine& engine) {
    VolatilityStates& vol = engine.volatility;
    return economy::MacroStepInputs{
        .params = engine.params,
        .economy = engine.economy,
        .bank = engine.central_bank,
        .cycle = engine.cycle,
        .policy = engine.policy,
        .roster = engine.roster,
        .market_variance = vol.market_variance,
        .volatility = volatility_view(engine),
        .index_variance = vol.index_variance,
        .market_vol_cycle_log = vol.market_vol_cycle_log,
        .vix_anchor_slow = vol.vix_anchor_slow,
        .vix_stress_memory = vol.vix_stress_memory,
        .vix_anchor = vol.vix_anchor,
        .vix_log_level = vol.vix_log_level,
        .elapsed_days = engine.days.elapsed_days,
        .pins = engine.pending.macro_pins_today,
        .pinned_corporate_spread = engine.pending.pinned_corporate_spread,
        .economy_stream = engine.generators.stream(DrawStream::economy),
        .cycle_nowcast_rng = engine.generators.cycle_nowcast_rng,
        .publication_key = engine.generators.publication_key,
        .economy_draws = engine.generators.economy_draws,
        .earnings_withheld = engine.names.day.earnings_withheld,
        .pending_repriced = engine.names.tick.pending_repriced,
        .rates = engine.rates,
    };
}

}  // namespace qv

namespace qv::economy {

AnchorMemories next_anchor_memories(const Engine& engine, double correction, double index_variance,
                                    double cycle_factor) {
    return next_anchor_memories(macro_view(engine), correction, index_variance, cycle_factor);
}

HeldPins remember_pins(const Engine& engine) { return remember_pins(macro_view(engine)); }

// An empty result passes through unchanged, so callers must handle the case of no reading.
std::optional<double> market_pe_reading(const Engine& engine) {
    return market_pe_reading(macro_view(engine));
}

double vix_level_correction(const Engine& engine) {
    return vix_level_correction(macro_view(engine));
}

double vix_cycle_factor(const Engine& engine) { return vix_cycle_factor(macro_view(engine)); }

// The caller's log_level is handed on as given, empty included; no default is filled in here.
double vix_cycle_factor_at(const Engine& engine, std::optional<double> log_level) {
    return vix_cycle_factor_at(macro_view(engine), log_level);
}

// Needs only the parameters and the cycle, so no view is built. The phase is the caller's and need
// not be the engine's current one.
double priced_spread_multiplier(const Engine& engine, CyclePhase phase) {
    return priced_spread_multiplier(engine.params, engine.cycle, phase);
}

double market_vol_cycle_next_log(const Engine& engine) {
    return market_vol_cycle_next_log(macro_view(engine));
}

// Works on the engine's own economy and cycle directly, without a step record.
void refresh_earnings_anticipation(Engine& engine) {
    refresh_earnings_anticipation(engine.params, engine.economy, engine.cycle);
}

DailyInputs daily_inputs(const Engine& engine, const MacroShocks& shocks, double market_return,
                         double index_variance, double vix_anchor_slow, double cycle_factor) {
    return daily_inputs(macro_view(engine), shocks, market_return, index_variance,
                        vix_anchor_slow, cycle_factor);
}

// Same as the overload above, with the readings bundled in one StepReadings instead of passed as
// separate numbers.
DailyInputs daily_inputs(const Engine& engine, const MacroShocks& shocks,
                         const StepReadings& readings) {
    return daily_inputs(macro_view(engine), shocks, readings);
}

// Leaves the live rate marks in place, unlike advance_macro_day_with_shocks; a caller using this
// form directly must drop them itself if they no longer hold.
DailyResult advance_day_with(Engine& engine, Counting& draws, const MacroShocks& shocks) {
    MacroStepInputs step = macro_step_inputs(engine);
    return advance_day_with(step, draws, shocks);
}

DailyResult advance_macro_day_with_shocks(Engine& engine, std::int64_t day) {
    MacroStepInputs step = macro_step_inputs(engine);
    const DailyResult result = advance_macro_day_with_shocks(step, day);
    // Dropped only after the step has returned, so the next reader cannot pick up marks made from
    // the earlier state. The day open clears them too, before it refreshes them.
    engine.rate_live_marks.reset();
    return result;
}

CyclePhase published_cycle_phase(const Engine& engine) {
    return published_cycle_phase(macro_view(engine));
}

double published_gdp_growth(const Engine& engine) {
    return published_gdp_growth(macro_view(engine));
}

void publish_cycle(Engine& engine, CyclePhase shown) {
    MacroStepInputs step = macro_step_inputs(engine);
    publish_cycle(step, shown);
}

void publish_gdp(Engine& engine, std::int64_t day, std::int64_t quarter_length) {
    MacroStepInputs step = macro_step_inputs(engine);
    publish_gdp(step, day, quarter_length);
}

// Touches the cycle alone.
void shift_publication_days(Engine& engine, std::int64_t days) {
    shift_publication_days(engine.cycle, days);
}

std::optional<std::vector<double>> published_macro_marks(const Engine& engine) {
    return published_macro_marks(macro_view(engine));
}

// The record includes pending_repriced, the per-company log moves still owed to the next minute,
// which the open's own price changes also add to.
void reprice_to_published_macro(Engine& engine, std::span<const double> marks) {
    MacroStepInputs step = macro_step_inputs(engine);
    reprice_to_published_macro(step, marks);
}

}  // namespace qv::economy
