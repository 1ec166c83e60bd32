#pragma once
// The cancel hook: how a caller asks a long call to stop early. The call polls it only at
// boundaries where stopping leaves a whole state (between a session's minutes, between warm-up
// sessions, between batch members, between whole days), so the core never needs to know who
// asks or why.

#include "invariant.h"

#include <optional>
#include <utility>

namespace qv {

/// A caller's stop request, polled by long calls at their whole-state boundaries. A plain
/// function pointer with its context, so a poll is one indirect call and no allocation; an
/// empty hook never asks to stop. A session polls once per minute, so a hook must answer most
/// polls at once and pace its own costly work (the binding reads the clock only every so many
/// polls, and retakes the interpreter lock at most every 100 ms); no call polls per name.
struct CancelHook {
    bool (*should_stop)(void* context) = nullptr;  // true: stop at this boundary
    void* context = nullptr;

    /// Whether this hook can ever ask to stop: a call may skip what it keeps only to stop.
    [[nodiscard]] bool can_stop() const { return should_stop != nullptr; }

    [[nodiscard]] bool stop_requested() const {
        return should_stop != nullptr && should_stop(context);
    }
};

/// How a call that polls a CancelHook ended.
enum class Completion : unsigned char {
    finished,
    cancelled,  // the hook asked to stop; the call says what it left
};

/// The result of a call made with an empty hook, which runs to the end and so always has one.
template <class T>
T never_cancelled(std::optional<T> result) {
    QV_ASSERT(result.has_value());
    return *std::move(result);
}

}  // namespace qv
