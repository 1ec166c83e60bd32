#pragma once
// The macro state the daily step's series, business cycle, central bank and policy
// anticipation read and move, held by reference. The step hands in the engine's own records;
// the rate indices' live marks hand in copies of the few records the night moves and replay
// the same functions on them, so no engine is copied.

#include "economy/memory.h"
#include "economy/state.h"
#include "params.h"

#include <cstdint>

namespace qv::economy {

/// The records one daily step moves after its preparation, and what it reads beside them.
struct MacroParts {
    const ModelParams& params;
    EconomyState& economy;
    CentralBankState& bank;
    PolicyMemory& policy;
    const CycleMemory& cycle;        // nowcast weights, stationary spread multiplier, opening flag
    std::uint16_t pins;              // the day's macro_pins_today
    double pinned_corporate_spread;  // pct, read while the corporate spread is pinned
    double vix_stress_memory;        // log, after the day's anchor-memory update
};

}  // namespace qv::economy
