#pragma once
// The daily macro step on an engine: the economy's inputs records built from the engine's
// parts, and the step's functions taking the engine whole, each building its record and
// calling the economy's own.

#include "economy/daily.h"
#include "economy/macro_inputs.h"
#include "economy/publication.h"
#include "economy/repricing.h"
#include "engine/engine.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

/// The readings' view of `engine` as it stands. Valid while the engine is not moved.
economy::MacroView macro_view(const Engine& engine);

/// What the daily step reads and moves of `engine`. Valid while the engine is neither moved
/// nor resized.
economy::MacroStepInputs macro_step_inputs(Engine& engine);

}  // namespace qv

namespace qv::economy {

// The engine forms of the step's functions; each is the function of the same name on the
// engine's view or inputs record.

AnchorMemories next_anchor_memories(const Engine& engine, double correction, double index_variance,
                                    double cycle_factor);
HeldPins remember_pins(const Engine& engine);
std::optional<double> market_pe_reading(const Engine& engine);
double vix_level_correction(const Engine& engine);
double vix_cycle_factor(const Engine& engine);
double vix_cycle_factor_at(const Engine& engine, std::optional<double> log_level);
double priced_spread_multiplier(const Engine& engine, CyclePhase phase);
double market_vol_cycle_next_log(const Engine& engine);
void refresh_earnings_anticipation(Engine& engine);
DailyInputs daily_inputs(const Engine& engine, const MacroShocks& shocks, double market_return,
                         double index_variance, double vix_anchor_slow, double cycle_factor);
DailyInputs daily_inputs(const Engine& engine, const MacroShocks& shocks,
                         const StepReadings& readings);
DailyResult advance_day_with(Engine& engine, Counting& draws, const MacroShocks& shocks);
/// Also drops the rate indices' live marks, which the published state makes stale.
DailyResult advance_macro_day_with_shocks(Engine& engine, std::int64_t day);
CyclePhase published_cycle_phase(const Engine& engine);
double published_gdp_growth(const Engine& engine);
void publish_cycle(Engine& engine, CyclePhase shown);
void publish_gdp(Engine& engine, std::int64_t day, std::int64_t quarter_length);
void shift_publication_days(Engine& engine, std::int64_t days);
std::optional<std::vector<double>> published_macro_marks(const Engine& engine);
void reprice_to_published_macro(Engine& engine, std::span<const double> marks);

}  // namespace qv::economy
