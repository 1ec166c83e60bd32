#pragma once
// Comparisons of short texts (tickers, sector keys) for the per-minute loops, inline: a library
// memcmp call costs more than comparing a few bytes. Each gives what std::string_view's operator
// gives.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace qv {

/// a == b.
inline bool text_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) return false;
    return true;
}

/// a < b: bytes compared as unsigned char, then the shorter text first.
inline bool text_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace qv
