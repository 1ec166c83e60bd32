#pragma once
// The NaNs a written double must not tell apart: both signs (an invalid operation gives the sign
// bit set on x86_64 and clear on aarch64), payloads and signalling ones.

#include <cstdint>

namespace qv::test {

struct NanPattern {
    const char* name;
    std::uint64_t bits;
};

/// The canonical quiet NaN every written NaN becomes.
inline constexpr std::uint64_t CANONICAL_NAN_BITS = 0x7FF8000000000000;

inline constexpr NanPattern NAN_PATTERNS[] = {
    {"quiet, sign clear (aarch64's 0/0)", 0x7FF8000000000000},
    {"quiet, sign set (x86_64's 0/0)", 0xFFF8000000000000},
    {"quiet with a payload", 0x7FF800000000ABCD},
    {"sign set with a payload", 0xFFF80000000000AB},
    {"signalling", 0x7FF0000000000001},
    {"signalling, sign set", 0xFFF4000000000000},
};

}  // namespace qv::test
