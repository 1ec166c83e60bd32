#pragma once
// What the whole-run benchmarks measure with: process CPU time and wall time in seconds, the
// median and least of a sample, and their command lines' counts.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace qv::bench {

/// CPU time the process has used, every thread counted: on a shared machine this moves less
/// than wall time when other work takes the cores.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// The median of a non-empty sample (the mean of the middle two when even).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

/// The least value of a non-empty sample.
inline double least(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

/// Ends the program on a command line it does not take, naming the argument and the usage.
[[noreturn]] inline void usage_error(const char* usage, const char* given) {
    std::fprintf(stderr, "unexpected argument %s\nusage: %s\n", given, usage);
    std::exit(2);
}

/// A whole count of at least 1 written in `text`; anything else is a usage error.
inline long long count_of(const char* usage, const char* text) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 1) usage_error(usage, text);
    return value;
}

}  // namespace qv::bench
