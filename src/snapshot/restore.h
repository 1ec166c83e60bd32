#pragma once
// Putting an engine back into the state a snapshot describes, or refusing and leaving it
// exactly as it was. The layout version is checked first, then the key sets, then the roster
// and the model against the live engine; every field is then read, checked and installed on a
// copy, which replaces the engine only when all of them succeeded.

#include "engine/engine.h"
#include "outcome.h"
#include "snapshot/snapshot.h"
#include "snapshot/value.h"

namespace qv::snapshot {

/// Restores `engine` from `snapshot` and returns the day-loop values it carries; on refusal
/// the first defect in the fixed reading order, with the engine unchanged.
[[nodiscard]] Outcome<DayLoop> restore(Engine& engine, const SnapshotMap& snapshot);

}  // namespace qv::snapshot
