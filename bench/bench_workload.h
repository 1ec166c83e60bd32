#pragma once
// The workload a benchmark measures, checked. Each prints a fingerprint of what it ran (orders
// placed, a state hash, a checksum of the results) and compares it with the value pinned for
// its default arguments, so that a change of workload cannot pass for a change of speed.
// bench/bench_workload.py is the same check for the Python benchmarks.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace qv::bench {

/// A fingerprint's expected value under a benchmark's default arguments.
struct Pin {
    std::string_view name;
    std::string_view value;
};

/// Prints "check NAME VALUE", the line bench/compare.sh also matches across builds. When
/// `pins` names it with another value, says so on stderr and ends the program with status 3.
/// A benchmark passes its pins only under its default arguments; other arguments measure
/// another workload, which is printed unchecked.
inline void check_workload(std::span<const Pin> pins, const std::string& name,
                           const std::string& value) {
    std::printf("check %s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
    for (const Pin& pin : pins) {
        if (pin.name != name || pin.value == value) continue;
        std::fprintf(stderr,
                     "WORKLOAD CHANGED: %s is %s, expected %.*s: the figures measure another "
                     "workload than the pinned one. Pin the new value only if the change of "
                     "workload is meant.\n",
                     name.c_str(), value.c_str(), static_cast<int>(pin.value.size()),
                     pin.value.data());
        std::exit(3);
    }
}

/// A double written so that it reads back as the same double: a fingerprint of exact results.
inline std::string exact(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace qv::bench
