/*
 * Pins what the numeric helpers do with NaN, infinities and values at the edge of a range.
 * Minimum, maximum and clamp come in two families: the nan_ forms return NaN if any argument is
 * NaN, while the num_ forms pass over a NaN in favour of a number. with_canonical_nan is compared
 * by bit pattern, because == is false for any NaN and cannot tell 0.0 from −0.0. to_count turns a
 * double into an unsigned count under a cap.
 */
#include "nan_patterns.h"
#include "numeric.h"
#include "same_value.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using qv::test::expect_same;

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// NaN is tried in both positions because a plain a < b ? a : b returns b whenever either is NaN,
// which makes the result depend on argument order. The num_ forms give NaN only when both
// arguments are NaN.
TEST(Numeric, MinimumAndMaximumByNanRule) {
    struct Case {
        const char* name;
        double a;
        double b;
        double nan_min;
        double nan_max;
        double num_min;
        double num_max;
    };
    const Case cases[] = {
        {"ordered", 1.0, 2.0, 1.0, 2.0, 1.0, 2.0},
        {"reversed", 2.0, 1.0, 1.0, 2.0, 1.0, 2.0},
        {"equal", 3.0, 3.0, 3.0, 3.0, 3.0, 3.0},
        {"negative and positive", -5.0, 0.5, -5.0, 0.5, -5.0, 0.5},
        {"infinities", -inf, inf, -inf, inf, -inf, inf},
        {"NaN first", quiet_nan, 1.0, quiet_nan, quiet_nan, 1.0, 1.0},
        {"NaN second", 1.0, quiet_nan, quiet_nan, quiet_nan, 1.0, 1.0},
        {"NaN with infinity", quiet_nan, -inf, quiet_nan, quiet_nan, -inf, -inf},
        {"both NaN", quiet_nan, quiet_nan, quiet_nan, quiet_nan, quiet_nan, quiet_nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(c.nan_min, qv::nan_min(c.a, c.b));
        expect_same(c.nan_max, qv::nan_max(c.a, c.b));
        expect_same(c.num_min, qv::num_min(c.a, c.b));
        expect_same(c.num_max, qv::num_max(c.a, c.b));
    }
}

TEST(Numeric, ClampByNanRule) {
    struct Case {
        const char* name;
        double x;
        double lo;
        double hi;
        double nan_clamp;
        double num_clamp;
    };
    const Case cases[] = {
        {"inside", 0.5, 0.0, 1.0, 0.5, 0.5},
        {"below", -3.0, 0.0, 1.0, 0.0, 0.0},
        {"above", 7.0, 0.0, 1.0, 1.0, 1.0},
        {"on the lower bound", 0.0, 0.0, 1.0, 0.0, 0.0},
        {"on the upper bound", 1.0, 0.0, 1.0, 1.0, 1.0},
        {"negative infinity", -inf, 0.01, 100.0, 0.01, 0.01},
        {"positive infinity", inf, 0.01, 100.0, 100.0, 100.0},
        {"NaN x", quiet_nan, 0.01, 100.0, quiet_nan, 0.01},
        {"NaN lower bound", 500.0, quiet_nan, 100.0, quiet_nan, 100.0},
        {"NaN upper bound", -2.0, 0.01, quiet_nan, quiet_nan, 0.01},
        {"open below through infinity", -1e300, -inf, 5.0, -1e300, -1e300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(c.nan_clamp, qv::nan_clamp(c.x, c.lo, c.hi));
        expect_same(c.num_clamp, qv::num_clamp(c.x, c.lo, c.hi));
    }
}

TEST(Numeric, EveryNaNBecomesTheCanonicalOneAndOtherValuesKeepTheirBits) {
    const auto written = [](double x) {
        return std::bit_cast<std::uint64_t>(qv::with_canonical_nan(x));
    };
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(written(std::bit_cast<double>(p.bits)), qv::test::CANONICAL_NAN_BITS);
    }
    // NaNs made at run time by invalid operations, whichever sign this machine gives them.
    volatile double zero = 0.0;
    // Reading the operands through volatile keeps the operations from being folded at compile
    // time, where the NaN's sign need not be the one the machine gives.
    volatile double infinity = inf;
    for (const double made : {zero / zero, infinity - infinity, zero * infinity})
        EXPECT_EQ(written(made), qv::test::CANONICAL_NAN_BITS);
    struct Case {
        const char* name;
        std::uint64_t bits;
    };
    // Infinity shares the all-ones exponent of a NaN and differs in having a zero fraction, so a
    // test on the exponent alone would rewrite it. The negative zero row catches arithmetic such
    // as x + 0.0, which would lose the sign.
    const Case kept[] = {
        {"zero", 0x0000000000000000},
        {"negative zero", 0x8000000000000000},
        {"one", 0x3FF0000000000000},
        {"negative one and a half", 0xBFF8000000000000},
        {"smallest subnormal", 0x0000000000000001},
        {"negative subnormal", 0x800000000000ABCD},
        {"largest finite", 0x7FEFFFFFFFFFFFFF},
        {"infinity", 0x7FF0000000000000},
        {"negative infinity", 0xFFF0000000000000},
    };
    for (const Case& c : kept) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(std::bit_cast<double>(c.bits)), c.bits);
    }
}

// x is cut toward zero and held to the cap: 99.99 gives 99 and 100.5 gives 100. Converting a
// double outside the target's range is undefined in C++, so NaN, negative and too large values
// have to be settled before the cast.
TEST(Numeric, ToCountTruncatesAndSaturates) {
    struct Case {
        const char* name;
        double x;
        std::uint64_t cap;
        std::uint64_t expected;
    };
    // u64_max has no exact double and rounds up to 2^64, so a guard of x > cap in doubles would
    // let 2^64 through to the cast; equality has to saturate as well. Doubles just below 2^64 are
    // 2048 apart, which makes 2^64 − 2048 the largest that converts.
    const Case cases[] = {
        {"NaN", quiet_nan, 100, 0},
        {"negative", -1.0, 100, 0},
        {"negative infinity", -inf, 100, 0},
        {"negative zero", -0.0, 100, 0},
        {"zero", 0.0, 100, 0},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), 100, 0},
        {"below one", 0.999, 100, 0},
        {"one", 1.0, 100, 1},
        {"truncates toward zero", 2.7, 100, 2},
        {"just below the cap", 99.99, 100, 99},
        {"at the cap", 100.0, 100, 100},
        {"above the cap", 100.5, 100, 100},
        {"zero cap", 5.0, 0, 0},
        {"huge", 1e300, 100, 100},
        {"infinity", inf, 100, 100},
        {"2^63 fits", 9223372036854775808.0, u64_max, 9223372036854775808u},
        {"largest double below 2^64", 18446744073709549568.0, u64_max, 18446744073709549568u},
        {"2^64 does not convert", 18446744073709551616.0, u64_max, u64_max},
        {"infinity with the widest cap", inf, u64_max, u64_max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::to_count(c.x, c.cap), c.expected);
    }
}
