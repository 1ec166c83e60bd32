#pragma once
// The two fixed hash functions the draws are keyed with: FNV-1a over a name's bytes, and the
// SplitMix64 output function for mixing 64-bit keys into generator seeds. Both are part of the
// reproducibility contract: changing either changes every run.

#include <cstdint>
#include <string_view>

namespace qv {

/// FNV-1a, 64-bit, over the bytes of `bytes` (embedded NUL bytes included).
constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : bytes) {
        // Through unsigned char: a byte above 0x7f must not sign-extend into the high bits.
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    }
    return h;
}

/// The SplitMix64 output function applied to x + 0x9e3779b97f4a7c15, so mix(0) is the first
/// output of SplitMix64 seeded with 0. All arithmetic wraps modulo 2^64.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    std::uint64_t z = x + 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

}  // namespace qv
