/*
 * Pins the whole text of the errors for an unknown preset or sector name, and the hint that both
 * can carry. A hint appears when the given name equals a known one apart from the case of ASCII
 * letters; otherwise the message goes straight on to the list of valid names. That list is part of
 * the comparison, so its order and separators count too.
 */
#include "name_lookup.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace {

// The numbering skips pt-v17, which the test below uses as a well-formed name that must get no
// hint.
const std::string PRESETS =
    "pt-v1, pt-v2, pt-v3, pt-v4, pt-v5, pt-v6, pt-v7, pt-v8, pt-v9, pt-v10, pt-v11, pt-v12, "
    "pt-v13, pt-v14, pt-v15, pt-v16, pt-v18, pt-v19, pt-v20, pt-v21";
const std::string SECTOR_KEYS =
    "technology, financial_services, healthcare, energy, consumer_discretionary, "
    "consumer_staples, industrials, materials, real_estate, utilities, telecommunications, "
    "transportation";

// Near misses are not guessed at: a leading space or an absent number gets the list alone. A
// newline or quote in the name comes back escaped, which keeps the message on one line.
TEST(NameLookup, UnknownPresetHintsOnlyAtCaseDifferences) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"PT-V21", "unknown model preset \"PT-V21\". Did you mean \"pt-v21\"? Preset names are "
                   "lower case. Shipped presets: " + PRESETS},
        {"Pt-V1", "unknown model preset \"Pt-V1\". Did you mean \"pt-v1\"? Preset names are "
                  "lower case. Shipped presets: " + PRESETS},
        {"pt-v17", "unknown model preset \"pt-v17\". Shipped presets: " + PRESETS},
        {" pt-v1", "unknown model preset \" pt-v1\". Shipped presets: " + PRESETS},
        {"", "unknown model preset \"\". Shipped presets: " + PRESETS},
        {"pt\n\"v1\"", "unknown model preset \"pt\\n\\\"v1\\\"\". Shipped presets: " + PRESETS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::unknown_preset(c.name), c.expected);
    }
}

// A space does not stand for an underscore, so "Real Estate" gets no hint although "REAL_ESTATE"
// does.
TEST(NameLookup, UnknownSectorHintsOnlyAtCaseDifferences) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"Energy", "unknown sector \"Energy\". Did you mean \"energy\"? Sector names are lower "
                   "case. Valid sectors: " + SECTOR_KEYS},
        {"energy ", "unknown sector \"energy \". Valid sectors: " + SECTOR_KEYS},
        {"REAL_ESTATE", "unknown sector \"REAL_ESTATE\". Did you mean \"real_estate\"? Sector "
                        "names are lower case. Valid sectors: " + SECTOR_KEYS},
        {"Real Estate", "unknown sector \"Real Estate\". Valid sectors: " + SECTOR_KEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::unknown_sector(c.name), c.expected);
    }
}

// A hint starts with a space and ends with the advice, ready to follow a finished sentence.
// Lengths must agree too: "ABCD" does not match "abc".
TEST(NameLookup, CaseHintFoldsOnlyAsciiLetters) {
    constexpr std::array<std::string_view, 3> candidates = {"abc", "ÄBC", "x_y"};
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC", " Did you mean \"abc\"? advice"},
        {"abc", ""},   // equal names are no hint
        {"äbc", ""},   // non-ASCII letters are not folded
        {"X_Y", " Did you mean \"x_y\"? advice"},
        {"X-Y", ""},
        {"ABCD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::case_hint(c.name, candidates, "advice"), c.expected);
    }
}

}  // namespace
