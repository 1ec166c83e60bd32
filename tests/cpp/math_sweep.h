#pragma once
// The fixed sweep of arguments the portable math functions are checked over: ordinary ranges,
// tiny and huge magnitudes, the neighbourhoods of the kernels' breakpoints and the special
// values, about a million a function. Made with integer arithmetic only, so every platform and
// compiler makes the same arguments.

#include "nan_patterns.h"
#include "numeric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::test {

inline std::uint64_t canonical_bits(double x) {
    return std::bit_cast<std::uint64_t>(with_canonical_nan(x));
}

inline double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// A fixed argument stream: splitmix64, integer arithmetic only, so every platform makes the
// same arguments.
class Stream {
public:
    explicit Stream(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

    // Uniform in [low, high): one rounding of exactly representable terms, the same everywhere.
    double uniform(double low, double high) {
        const double unit = static_cast<double>(next() >> 11) * 0x1p-53;
        return low + (high - low) * unit;
    }

    // Any double of the sign, with its exponent uniform over the given range of powers of two.
    double log_uniform(int low_exponent, int high_exponent) {
        const std::uint64_t span = static_cast<std::uint64_t>(high_exponent - low_exponent);
        const int exponent = low_exponent + static_cast<int>(next() % span);
        const std::uint64_t mantissa = (next() >> 12) | (std::uint64_t{1} << 52);
        if (exponent >= -1022) {
            const auto field = static_cast<std::uint64_t>(exponent + 1023);
            return from_bits((field << 52) | (mantissa & 0x000fffffffffffff));
        }
        // Below the normal range: the subnormal with the leading bits of the mantissa.
        return from_bits(mantissa >> std::min(-1022 - exponent, 63));
    }

    // v or -v, even odds.
    double either_sign(double v) { return next() & 1 ? v : -v; }

    // Within `ulps` units in the last place of `centre`, either side.
    double near(double centre, std::uint64_t ulps) {
        const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(centre));
        const auto offset = static_cast<std::int64_t>(next() % (2 * ulps + 1)) -
                            static_cast<std::int64_t>(ulps);
        return from_bits(static_cast<std::uint64_t>(bits + offset));
    }

private:
    std::uint64_t state_;
};

// A pair is built as a braced list, whose elements are drawn left to right; the two arguments
// of a call would be drawn in an order the compiler chooses.
struct Pair {
    double x;
    double y;
};

struct Arguments {
    std::vector<double> x;
    std::vector<double> y;  // the second argument (pow) or the exponent (scalbn); else unused

    void add(Pair p) {
        x.push_back(p.x);
        y.push_back(p.y);
    }
    void add(double a) { add(Pair{a, 0.0}); }
};

// Values every function also sees: zeros, infinities, the smallest and largest magnitudes, and
// NaNs of both signs, with payloads and signalling.
inline void add_specials(Arguments& args, double second) {
    const double specials[] = {0.0,
                               -0.0,
                               INFINITY,
                               -INFINITY,
                               from_bits(0x0000000000000001),
                               from_bits(0x000fffffffffffff),
                               from_bits(0x0010000000000000),
                               from_bits(0x7fefffffffffffff),
                               -from_bits(0x7fefffffffffffff),
                               1.0,
                               -1.0};
    for (double s : specials) args.add({s, second});
    for (const NanPattern& nan : NAN_PATTERNS) args.add({from_bits(nan.bits), second});
}

constexpr std::size_t PER_GROUP = 1 << 17;  // eight groups a function: about a million arguments

// The arguments for each function: ordinary ranges, tiny and huge magnitudes, and the
// neighbourhoods of the breakpoints where the kernels switch branches or tables.
inline Arguments sweep_arguments(std::string_view function) {
    Arguments args;
    std::uint64_t seed = 0;
    for (char c : function) seed = seed * 131 + static_cast<unsigned char>(c);
    Stream s(seed);
    const double pi = 3.141592653589793;
    auto group = [&](auto make) {
        for (std::size_t i = 0; i < PER_GROUP; ++i) make();
    };
    if (function == "sin" || function == "cos") {
        group([&] { args.add(s.uniform(-10.0, 10.0)); });
        group([&] { args.add(s.uniform(-1e6, 1e6)); });
        group([&] { args.add(s.either_sign(s.log_uniform(-1074, -20))); });
        group([&] { args.add(s.either_sign(s.log_uniform(20, 1024))); });
        // Multiples of pi/4 up to 2^20 and their neighbours: the argument reduction's hard cases.
        group([&] {
            const double k = static_cast<double>(s.next() % (1u << 20));
            args.add(s.near(k * (pi / 4), 64));
        });
        group([&] { args.add(s.near(static_cast<double>(s.next() % 8 + 1) * (pi / 4), 1 << 20)); });
        group([&] { args.add(s.uniform(-0.8, 0.8)); });
        group([&] { args.add(s.log_uniform(-30, 30)); });
    } else if (function == "exp") {
        group([&] { args.add(s.uniform(-745.2, 709.8)); });
        group([&] { args.add(s.uniform(-1.0, 1.0)); });
        group([&] { args.add(s.either_sign(s.log_uniform(-1074, -1))); });
        group([&] { args.add(s.near(709.782712893384, 1 << 24)); });    // overflow
        group([&] { args.add(s.near(-708.3964185322641, 1 << 24)); });  // subnormal results
        group([&] { args.add(s.near(-745.1332191019411, 1 << 24)); });  // underflow to zero
        group([&] { args.add(s.uniform(-20.0, 20.0)); });
        group([&] { args.add(s.either_sign(s.log_uniform(10, 1024))); });
    } else if (function == "log") {
        group([&] { args.add(s.uniform(0.5, 2.0)); });
        group([&] { args.add(s.uniform(0.5, 2.0)); });
        group([&] { args.add(s.near(1.0, 1 << 20)); });
        group([&] { args.add(s.uniform(0.9394130628134757, 1.0644944589178595)); });  // near 1
        group([&] { args.add(s.log_uniform(-1074, 1024)); });
        group([&] { args.add(from_bits(s.next() % 0x0010000000000000)); });  // subnormal
        group([&] { args.add(s.uniform(0.0, 1e6)); });
        group([&] { args.add(-s.log_uniform(-1074, 1024)); });  // invalid
    } else if (function == "pow") {
        group([&] { args.add({s.uniform(0.5, 2.0), s.uniform(-50.0, 50.0)}); });
        group([&] { args.add({s.near(1.0, 1 << 16), s.either_sign(s.log_uniform(0, 60))}); });
        group([&] { args.add({s.log_uniform(-1074, 1024), s.uniform(-4.0, 4.0)}); });
        group([&] { args.add({s.uniform(0.0, 10.0), s.uniform(-400.0, 400.0)}); });  // over/underflow
        group([&] {
            args.add({-s.uniform(0.0, 10.0),
                      static_cast<double>(static_cast<std::int64_t>(s.next() % 200) - 100)});
        });
        group([&] { args.add({-s.uniform(0.0, 10.0), s.uniform(-10.0, 10.0)}); });  // invalid
        group([&] { args.add({s.uniform(0.0, 3.0), static_cast<double>(s.next() % 64) * 0.5}); });
        group([&] { args.add({s.log_uniform(-30, 30), s.either_sign(s.log_uniform(-60, 12))}); });
    } else if (function == "tgamma") {
        group([&] { args.add(s.uniform(-180.0, 180.0)); });
        group([&] { args.add(s.uniform(0.0, 10.0)); });
        group([&] { args.add(s.near(-static_cast<double>(s.next() % 180 + 1), 1 << 20)); });
        group([&] { args.add(s.near(171.62437695630271, 1 << 24)); });  // overflow
        group([&] { args.add(s.either_sign(s.log_uniform(-1074, -1))); });
        group([&] { args.add(s.near(0.5, 1 << 24)); });
        group([&] { args.add(static_cast<double>(s.next() % 200) - 30.0); });  // integers
        group([&] { args.add(s.uniform(-10.0, 0.0)); });
    } else if (function == "erfc") {
        group([&] { args.add(s.uniform(-6.0, 28.0)); });
        group([&] { args.add(s.uniform(-1.0, 1.0)); });
        const double breaks[] = {0.84375, 1.25, 2.857142857142857, 6.0, 28.0, 26.55};
        for (double b : breaks) group([&] { args.add(s.near(s.next() & 1 ? b : -b, 1 << 24)); });
    } else if (function == "floor") {
        group([&] { args.add(from_bits(s.next())); });
        group([&] { args.add(from_bits(s.next())); });
        group([&] { args.add(s.uniform(-1e6, 1e6)); });
        group([&] { args.add(s.near(static_cast<double>(static_cast<std::int64_t>(s.next() % 2001) - 1000), 4)); });
        group([&] { args.add(s.near(s.next() & 1 ? 0x1p52 : -0x1p52, 1 << 16)); });
        group([&] { args.add(s.either_sign(s.log_uniform(-1074, 0))); });
        group([&] { args.add(s.either_sign(s.near(0.5, 1 << 10))); });
        group([&] { args.add(s.either_sign(s.log_uniform(40, 60))); });
    } else if (function == "scalbn") {
        auto exponent = [&](int range) {
            return static_cast<double>(static_cast<std::int64_t>(s.next() % (2 * range + 1)) - range);
        };
        group([&] { args.add({from_bits(s.next()), exponent(2200)}); });
        group([&] { args.add({s.uniform(-2.0, 2.0), exponent(1100)}); });
        group([&] { args.add({s.uniform(-2.0, 2.0), -1022.0 - static_cast<double>(s.next() % 60)}); });
        group([&] { args.add({s.log_uniform(-1074, -1000), exponent(100)}); });
        group([&] { args.add({s.log_uniform(1000, 1024), exponent(100)}); });
        group([&] { args.add({s.log_uniform(-30, 30), exponent(30)}); });
        group([&] { args.add({from_bits(s.next()), exponent(1 << 20)}); });
        group([&] { args.add({s.uniform(-1.0, 1.0), -1074.0 + exponent(3)}); });
    }
    add_specials(args, function == "pow" ? 0.5 : 3.0);
    return args;
}

}  // namespace qv::test
