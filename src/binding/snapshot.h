#pragma once
// The whole state of a Python Engine crossing its boundary: the snapshot taken with the
// binding's day-loop values, its state hash, and a restore that hands the day loop back to the
// binding. Plain C++, so the rules can be tested without an interpreter.

#include "binding/state.h"
#include "outcome.h"
#include "snapshot/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::binding {

/// The engine's whole state with the binding's day loop, in the writer's order. Not counted.
snapshot::SnapshotMap snapshot_of(const BindingState& state);

/// snapshot_of for a snapshot that leaves the object (state_snapshot, a ledger's): it notes the
/// day's point first, so a restore of that state here cuts the day's paths back to it.
snapshot::SnapshotMap handed_snapshot(const BindingState& state);

/// The state hash over the engine and the day loop, as 64 lower-case hexadecimal characters.
std::string state_hash_hex(const BindingState& state);

/// Adds one to the copy counter: a whole state left the object (or a restore was tried).
void count_copy(const BindingState& state);

/// Restores the engine from `snapshot`; on success installs the restored day loop, moves the
/// restore mark to the log's end with whether the restored day is open, and rewinds the day's
/// paths and clock (rewind_day). The log, the recordings and the kept copies stay, but a later
/// close lands nothing on a copy recorded before the restore. On refusal nothing changes.
[[nodiscard]] std::optional<Refusal> restore_state(BindingState& state,
                                                   const snapshot::SnapshotMap& snapshot);

/// Minutes run since the current day's open: the day's mark, else (after a restore, which
/// clears the marks) the engine's running count; none before the first open.
std::optional<std::uint32_t> session_tick(const BindingState& state);

}  // namespace qv::binding
