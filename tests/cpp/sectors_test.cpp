/*
 * Pins the sector table: the order of its keys, exact lookup by key in two forms, and plausible
 * bounds on each row's numbers. The lookup cases name rows by index, so they lean on the order
 * that the first test fixes.
 */
#include "sectors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sectors, KeysInIndexOrder) {
    const char* const expected[] = {
        "technology",         "financial_services", "healthcare",
        "energy",             "consumer_discretionary", "consumer_staples",
        "industrials",        "materials",          "real_estate",
        "utilities",          "telecommunications", "transportation",
    };
    // A fatal check, since a longer table would make the loop read past the end of `expected`.
    ASSERT_EQ(qv::SECTORS.size(), std::size(expected));
    for (std::size_t i = 0; i < qv::SECTORS.size(); ++i) {
        EXPECT_EQ(qv::SECTORS[i].key, expected[i]) << "index " << i;
    }
}

TEST(Sectors, LookupIsExactByteMatch) {
    struct Case {
        std::string key;
        int index;  // -1: absent
    };
    // The last key is seven bytes long, its NUL kept by the explicit length; a lookup that stopped
    // at the NUL would find energy.
    const Case cases[] = {
        {"technology", 0},
        {"transportation", 11},
        {"real_estate", 8},
        {"Technology", -1},  // keys are lower case
        {"technology ", -1},
        {" technology", -1},
        {"Real Estate", -1},  // the display name is not a key
        {"", -1},
        {std::string("energy\0", 7), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const qv::SectorSpec* row = qv::sectors::by_key(c.key);
        const auto index = qv::sectors::index_of(c.key);
        if (c.index < 0) {
            EXPECT_EQ(row, nullptr);
            EXPECT_FALSE(index.has_value());
        } else {
            // Compares addresses, so a hit must be the table's own row and not a copy.
            EXPECT_EQ(row, &qv::SECTORS[static_cast<std::size_t>(c.index)]);
            EXPECT_EQ(index, static_cast<std::size_t>(c.index));
        }
    }
}

TEST(Sectors, RowsHavePlausibleValues) {
    for (const auto& row : qv::SECTORS) {
        SCOPED_TRACE(std::string(row.key));
        EXPECT_FALSE(row.display_name.empty());
        EXPECT_GT(row.avg_pe, 0.0);
        EXPECT_GT(row.volatility, 0.5);
        EXPECT_LT(row.volatility, 1.5);
        EXPECT_GT(row.daily_sigma, 0.0);
        EXPECT_LT(row.daily_sigma, 0.05);
        EXPECT_GT(row.payout, 0.0);
        EXPECT_LE(row.payout, 1.0);
    }
}

}  // namespace
