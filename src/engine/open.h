#pragma once
// The open: rolls the engine into the day its caller stamped (see engine/tick.h for the day
// numbers).

#include "engine/engine.h"

namespace qv {

/// Rolls the engine into the day its caller stamped: crisis, day accumulators, the day mark,
/// news, overnight moves, dividends, the rate indices, house flow into inventories and waiting
/// orders that became marketable. Does not check that the previous day was closed.
void open_market(Engine& engine);

}  // namespace qv
