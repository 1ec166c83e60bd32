#pragma once
// Small numeric rules every model step shares: the two minimum/maximum rules, so each clamp
// names how it treats NaN, the one NaN every written double uses, the one safe conversion of a
// double used as a count, the one increment of an engine counter and the one per-step factor of
// a half-life.

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>

namespace qv {

/// Minimum that propagates NaN: NaN when either operand is NaN.
inline double nan_min(double a, double b) {
    if (a != a || b != b) return std::numeric_limits<double>::quiet_NaN();
    return b < a ? b : a;
}

/// Maximum that propagates NaN: NaN when either operand is NaN.
inline double nan_max(double a, double b) {
    if (a != a || b != b) return std::numeric_limits<double>::quiet_NaN();
    return b > a ? b : a;
}

/// Minimum that ignores a NaN operand and returns the other one (NaN only when both are).
inline double num_min(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

/// Maximum that ignores a NaN operand and returns the other one (NaN only when both are).
inline double num_max(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return b > a ? b : a;
}

/// 0.5^(1/half_life): what a quantity keeps per step when it halves every `half_life` steps.
/// Out of line: the portable pow's header brings <cmath>'s global names with it.
double half_life_decay(double half_life);

/// x limited to [lo, hi] with the NaN-propagating rule: a NaN x (or bound) gives NaN.
inline double nan_clamp(double x, double lo, double hi) { return nan_min(nan_max(x, lo), hi); }

/// x limited to [lo, hi] with the other-operand rule: a NaN x gives lo.
inline double num_clamp(double x, double lo, double hi) { return num_min(num_max(x, lo), hi); }

/// x held within [lo, hi] by a model step that could carry it past a bound: a value beyond a
/// bound, infinities included, is held at that bound, and a NaN stays NaN. A saturation only
/// stops a number at the edge of its domain; it never turns a fault into a plausible number.
inline double saturated(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

/// The bound of a side a saturation leaves open: saturated(x, -UNBOUNDED, hi) holds x at hi only.
inline constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();

/// The quiet NaN, for values that stand for "none".
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// `x`, except that every NaN, whatever its sign and payload, becomes the canonical quiet NaN
/// (bits 0x7ff8000000000000); -0.0 and every other value stay as they are.
/// Every path that writes a double's bits out (hashes, digests, snapshots, exported columns)
/// writes through this: an invalid operation's NaN has its sign bit set on x86_64 and clear on
/// aarch64, and the written bytes must be the same on both.
constexpr double with_canonical_nan(double x) {
    return x != x ? std::numeric_limits<double>::quiet_NaN() : x;
}

static_assert(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()) ==
                  0x7FF8000000000000,
              "the canonical NaN is the positive quiet NaN with no payload");

/// A double used as a count: truncated toward zero, NaN and negatives give 0, and values at or
/// above cap give cap. Never undefined behaviour, whatever x is.
inline std::uint64_t to_count(double x, std::uint64_t cap) {
    if (!(x > 0.0)) return 0;  // NaN, zero and negatives
    // 2^64 as a double; anything at or above it cannot be converted.
    if (x >= 18446744073709551616.0) return cap;
    const auto n = static_cast<std::uint64_t>(x);
    return n < cap ? n : cap;
}

/// Adds 1 to `counter` unless it has reached 2^63 - 1, the largest count a snapshot holds, and
/// returns the value it had. A counter at or above that stays where it is: never wraps.
template <std::integral T>
constexpr T saturating_increment(T& counter) {
    static_assert(sizeof(T) == sizeof(std::int64_t), "engine counters are 64 bits wide");
    constexpr auto cap = static_cast<T>(std::numeric_limits<std::int64_t>::max());
    const T before = counter;
    if (before < cap) counter = before + 1;
    return before;
}

/// a + b held within the signed 64-bit range: day numbers and minutes a snapshot may carry at
/// either end of it move on without overflowing.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

/// a - b held within the signed 64-bit range.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

}  // namespace qv
