#pragma once
// The elementary functions of the model. Each is musl's own implementation, compiled by the build
// from musl's source without fused multiply-adds and linked into the core under a private name
// (see cmake/PortableMath.cmake), so a simulated value has the same bits on every platform and
// never comes from the platform's math library. Two are not: IEEE-754 fixes their results
// exactly, so floor is computed inline and the square root is the hardware's.

#include <cmath>
#include <cstdint>

#define QV_MUSL_ENTRY __attribute__((visibility("hidden")))

extern "C" {
QV_MUSL_ENTRY double qv_musl_sin(double) noexcept;
QV_MUSL_ENTRY double qv_musl_cos(double) noexcept;
QV_MUSL_ENTRY double qv_musl_exp(double) noexcept;
QV_MUSL_ENTRY double qv_musl_log(double) noexcept;
QV_MUSL_ENTRY double qv_musl_pow(double, double) noexcept;
QV_MUSL_ENTRY double qv_musl_tgamma(double) noexcept;
QV_MUSL_ENTRY double qv_musl_erfc(double) noexcept;
QV_MUSL_ENTRY double qv_musl_floor(double) noexcept;
QV_MUSL_ENTRY double qv_musl_scalbn(double, int) noexcept;
}

#undef QV_MUSL_ENTRY

namespace qv::math {

/// 2π, the normal density's normaliser.
inline constexpr double TWO_PI = 6.283185307179586;
/// √(2π) as math::sqrt(TWO_PI) returns it: the correctly rounded root.
inline constexpr double SQRT_TWO_PI = 2.5066282746310002;

inline double sin(double x) { return qv_musl_sin(x); }
inline double cos(double x) { return qv_musl_cos(x); }
inline double exp(double x) { return qv_musl_exp(x); }
/// Natural logarithm.
inline double log(double x) { return qv_musl_log(x); }
inline double pow(double x, double y) { return qv_musl_pow(x, y); }
inline double tgamma(double x) { return qv_musl_tgamma(x); }
inline double erfc(double x) { return qv_musl_erfc(x); }
/// Largest integer not above x. Computed inline: IEEE 754 fixes floor's result exactly, so this
/// equals musl's bit for bit for every input (NaNs and infinities returned as they are, -0 kept),
/// at a fraction of a call's cost on the hot path.
inline double floor(double x) {
    // NaN, the infinities and every |x| >= 2^52 are integers already.
    if (!(x < 0x1p52 && x > -0x1p52)) return x;
    const double toward_zero = static_cast<double>(static_cast<std::int64_t>(x));
    if (toward_zero == x) return x;  // an integer: x itself, so -0 stays -0
    return toward_zero > x ? toward_zero - 1.0 : toward_zero;
}
/// x × 2^n, exactly where representable.
inline double scalbn(double x, int n) { return qv_musl_scalbn(x, n); }
/// Correctly rounded square root (one hardware instruction; the build sets -fno-math-errno).
inline double sqrt(double x) { return std::sqrt(x); }

}  // namespace qv::math
