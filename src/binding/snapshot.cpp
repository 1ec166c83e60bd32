#include "binding/snapshot.h"

#include "sha256.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"

#include <atomic>
#include <utility>

namespace qv::binding {

snapshot::SnapshotMap snapshot_of(const BindingState& state) {
    return snapshot::snapshot_with(state.engine, state.loop);
}

std::string state_hash_hex(const BindingState& state) {
    return lower_hex(snapshot::state_hash_with_pending(state.engine, state.loop));
}

void count_copy(const BindingState& state) {
    state.copy_count.count.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Refusal> restore_state(BindingState& state, const snapshot::SnapshotMap& snapshot) {
    Outcome<snapshot::DayLoop> restored = snapshot::restore(state.engine, snapshot);
    if (!restored) return restored.refusal();
    state.loop = std::move(restored).value();
    state.clock.reset();
    state.restore_mark = state.order_log.size();
    // A copy recorded before the restore is of a day this state no longer runs: its close
    // must not land there.
    state.recorded_since_open = state.recorded.size();
    return std::nullopt;
}

std::optional<std::uint32_t> session_tick(const BindingState& state) {
    const std::vector<DayMark>& marks = state.engine.days.day_marks;
    if (!marks.empty()) return marks.back().ticks;
    return state.engine.days.session_tick;
}

}  // namespace qv::binding
