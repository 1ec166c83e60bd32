#include "hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Both functions key private generators, so they must also be usable in constant expressions.
static_assert(qv::fnv1a64("a") == 0xaf63dc4c8601ec8c);
static_assert(qv::mix(0) == 0xe220a8397b1dcdaf);

TEST(Fnv1a64, MatchesKnownValues) {
    struct Case {
        const char* name;
        std::string_view bytes;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"empty input is the offset basis", ""sv, 0xcbf29ce484222325},
        {"one byte", "a"sv, 0xaf63dc4c8601ec8c},
        {"several bytes", "foobar"sv, 0x85944171f73967e8},
        // A byte above 0x7f is hashed as itself, not sign-extended.
        {"high byte", "\xff"sv, 0xaf64724c8602eb6e},
        // An embedded NUL is a byte like any other, not the end of the input.
        {"embedded NUL", "a\0b"sv, 0xe5d29919042666b2},
        {"company id", "AAPL-0"sv, 0xfc2af971cab57e06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::fnv1a64(c.bytes), c.expected);
    }
}

TEST(Mix, MatchesSplitMix64Outputs) {
    // SplitMix64 seeded with 0 adds the golden gamma before each output, so its n-th output is
    // mix((n - 1) × gamma).
    constexpr std::uint64_t gamma = 0x9e3779b97f4a7c15;
    struct Case {
        const char* name;
        std::uint64_t x;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"first output", 0, 0xe220a8397b1dcdaf},
        {"second output", gamma, 0x6e789e6aa1b965f4},
        {"third output", 2 * gamma, 0x06c45d188009454f},
        // The first addition wraps modulo 2^64.
        {"all ones", 0xffffffffffffffff, 0xe4d971771b652c20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::mix(c.x), c.expected);
    }
}

}  // namespace
