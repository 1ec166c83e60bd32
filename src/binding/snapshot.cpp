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

snapshot::SnapshotMap handed_snapshot(const BindingState& state) {
    note_day_point(state);
    return snapshot_of(state);
}

std::string state_hash_hex(const BindingState& state) {
    return lower_hex(snapshot::state_hash_with_pending(state.engine, state.loop));
}

void count_copy(const BindingState& state) {
    state.copy_count.count.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Refusal> restore_state(BindingState& state, const snapshot::SnapshotMap& snapshot) {
    Sha256 hash;  // before the restore: what follows it allocates nothing
    Outcome<snapshot::DayLoop> restored = snapshot::restore(state.engine, snapshot);
    if (!restored) return restored.refusal();
    state.loop = std::move(restored).value();
    state.restore_mark = state.order_log.size();
    state.open_at_mark = snapshot::day_left_open(state.engine, state.loop);
    // A copy recorded before the restore is of a day this state no longer runs: its close
    // must not land there.
    state.recorded_since_open = state.recorded.size();
    rewind_day(state, hash);
    return std::nullopt;
}

std::optional<std::uint32_t> session_tick(const BindingState& state) {
    const std::vector<DayMark>& marks = state.engine.days.day_marks;
    if (!marks.empty()) return marks.back().ticks;
    return state.engine.days.session_tick;
}

}  // namespace qv::binding
