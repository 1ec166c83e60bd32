#pragma once
// A value comparison for tests whose expected values may be NaN.

#include <gtest/gtest.h>

namespace qv::test {

/// Expects `actual` to equal `expected` as a value, a NaN matching only a NaN.
inline void expect_same(double expected, double actual) {
    if (expected != expected) {
        EXPECT_NE(actual, actual) << "expected NaN, got " << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace qv::test
