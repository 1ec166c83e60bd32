#pragma once
// Broken internal invariants: our bugs, never a caller's mistake. A caller's mistake is a
// refusal the core returns; QV_ASSERT is only for what no input can cause.

#include <stdexcept>

namespace qv {

/// Thrown when an internal invariant does not hold. The binding's guard turns it into its
/// internal-failure exception; nothing catches it inside the core.
class InternalFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

/// Throws InternalFailure naming the condition and its place. Kept out of line and cold so a
/// check in a hot loop costs one predictable branch.
[[noreturn]] void fail_invariant(const char* condition, const char* file, int line);

}  // namespace qv

#define QV_ASSERT(condition)                                            \
    do {                                                                \
        if (!(condition)) [[unlikely]]                                  \
            ::qv::fail_invariant(#condition, __FILE__, __LINE__);       \
    } while (false)
