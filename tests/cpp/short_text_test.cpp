#include "short_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The news index sorts and searches with these, so they must order exactly as string_view does,
// bytes above 0x7f included (a signed char comparison would put them first).
TEST(ShortText, OrdersAndMatchesAsStringView) {
    struct Case {
        const char* name;
        std::string_view a;
        std::string_view b;
    };
    const Case cases[] = {
        {"equal", "AAPL", "AAPL"},
        {"both empty", "", ""},
        {"empty before text", "", "A"},
        {"prefix before longer", "AB", "ABC"},
        {"first differing byte decides", "ABD", "ABCZ"},
        {"case: upper before lower", "Tech", "tech"},
        {"high byte after ASCII", "caf\xc3\xa9", "cafe"},
        {"same length, last byte", "energy", "energz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::text_equal(c.a, c.b), c.a == c.b);
        EXPECT_EQ(qv::text_less(c.a, c.b), c.a < c.b);
        EXPECT_EQ(qv::text_less(c.b, c.a), c.b < c.a);
    }
}

}  // namespace
