#include "earnings.h"

#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

namespace {

constexpr std::uint64_t SEEDS[] = {0, 1, 42, 0xdeadbeefcafef00d, ~std::uint64_t{0}};

std::uint64_t id_hash(std::uint64_t i) { return qv::fnv1a64("CO" + std::to_string(i)); }

TEST(ReactionSession, FallsOnSessionOneToSixtyTwoOfItsQuarter) {
    const std::uint64_t quarters[] = {0, 1, 2, 3, 17, 63, 1000, 123456789, 1ull << 40};
    for (const std::uint64_t seed : SEEDS) {
        for (std::uint64_t i = 0; i < 200; ++i) {
            for (const std::uint64_t q : quarters) {
                const std::uint64_t session = qv::reaction_session(seed, id_hash(i), q);
                ASSERT_EQ(session / 63, q) << seed << " " << i;
                ASSERT_GE(session % 63, 1u) << seed << " " << i << " " << q;
            }
        }
    }
}

// Across quarters a company's reaction moves only within the week drawn each quarter around its
// one table entry T: sessions round(T) − 3 to round(T) + 3 of the quarter, all seven reached.
TEST(ReactionSession, KeepsOneTableEntryForTheWholeRun) {
    std::set<std::int64_t> rounded_offsets;
    for (const double t : qv::EARNINGS_REACTION_OFFSETS) {
        rounded_offsets.insert(static_cast<std::int64_t>(t + 0.5));
    }
    std::set<std::int64_t> entries_seen;
    for (const std::uint64_t seed : SEEDS) {
        for (std::uint64_t i = 0; i < 40; ++i) {
            std::int64_t lowest = 63;
            std::int64_t highest = 0;
            for (std::uint64_t q = 0; q < 300; ++q) {
                const auto in_quarter =
                    static_cast<std::int64_t>(qv::reaction_session(seed, id_hash(i), q) % 63);
                lowest = std::min(lowest, in_quarter);
                highest = std::max(highest, in_quarter);
            }
            ASSERT_EQ(highest - lowest, 6) << seed << " " << i;
            const std::int64_t entry = lowest + 3;
            EXPECT_EQ(rounded_offsets.count(entry), 1u) << entry;
            entries_seen.insert(entry);
        }
    }
    // Companies do not share one entry: the table is drawn per company.
    EXPECT_GE(entries_seen.size(), 8u);
}

TEST(ReactionSession, SameSeedAndHashGiveTheSameSession) {
    for (const std::uint64_t seed : SEEDS) {
        for (std::uint64_t q = 0; q < 20; ++q) {
            EXPECT_EQ(qv::reaction_session(seed, id_hash(7), q),
                      qv::reaction_session(seed, id_hash(7), q));
        }
    }
}

// Values from an independent script over the same PCG32 (XSH-RR, reference seeding) and
// SplitMix64 definitions. The third draws entry 19.5, whose half rounds up to 20.
TEST(ReactionSession, MatchesGoldenValues) {
    struct Case {
        const char* id;
        std::uint64_t seed;
        std::uint64_t quarter;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"AAA-0", 42, 0, 15},
        {"XYZ-17", 0xdeadbeefcafef00d, 5, 321},
        {"MSFT-3", 7, 1000000, 63000022},
        {"", 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(qv::reaction_session(c.seed, qv::fnv1a64(c.id), c.quarter), c.expected);
    }
}

TEST(EarningsReactionOffsets, AreAscendingWithinTheQuarter) {
    EXPECT_TRUE(std::is_sorted(qv::EARNINGS_REACTION_OFFSETS.begin(),
                               qv::EARNINGS_REACTION_OFFSETS.end()));
    EXPECT_EQ(qv::EARNINGS_REACTION_OFFSETS.front(), 8.0);
    EXPECT_EQ(qv::EARNINGS_REACTION_OFFSETS.back(), 58.0);
    double sum = 0.0;
    for (const double t : qv::EARNINGS_REACTION_OFFSETS) sum += t;
    EXPECT_EQ(sum, 733.0);
}

}  // namespace
