/*
 * Checks the exact text that the qv helpers give for numbers, quoted names and joined lists. Most
 * tests walk a local table and compare one result per row, with SCOPED_TRACE putting the row's
 * label into a failure message. One number test builds its inputs from powers of ten instead, and
 * parses each text back through read_back to show that no bit was lost. The tests change no shared
 * state, so they can run in any order.
 */
#include "message_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// U+FFFD as UTF-8, kept apart so a following hex-looking character is not read into the escape.
const std::string replacement = "\xEF\xBF\xBD";

// Parses the whole text as one double. The checks are EXPECT because ASSERT returns without a
// value and does not compile in a function that returns double.
double read_back(const std::string& text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(error, std::errc());
    // from_chars stops at the first character it cannot use and still reports success, so 1.5x
    // would parse as 1.5; only the end pointer shows that something was left over.
    EXPECT_EQ(end, text.data() + text.size());
    return value;
}

}  // namespace

// Zero and magnitudes from 1e-7 up to, but not including, 1e21 are written out; other finite
// values take an exponent. The table has a value on each side of both limits: 1e-7 against
// 9.999999999999998e-8, and 999999999999999900000 against 1e21.
TEST(RenderNumber, ShortestPlainDecimal) {
    struct Case {
        const char* name;
        double value;
        std::string expected;
    };
    // Expected texts follow the stored double, not the decimal in the source. Doubles near 1e15
    // lie 0.125 apart, so 1e15 + 0.3 is stored as 1000000000000000.25, and one digit after the
    // point is enough to find it again, hence .2. The NaN rows differ in their bits but share one
    // text.
    const Case cases[] = {
        {"zero", 0.0, "0"},
        {"negative zero keeps its sign", -0.0, "-0"},
        {"whole number has no fraction", 2.0, "2"},
        {"negative whole number", -1.0, "-1"},
        {"five", 5.0, "5"},
        {"half", 0.5, "0.5"},
        {"few digits after the point", 0.052, "0.052"},
        {"tenth", 0.1, "0.1"},
        {"third", 1.0 / 3.0, "0.3333333333333333"},
        {"two thirds", 2.0 / 3.0, "0.6666666666666666"},
        {"sum off by one unit", 0.1 + 0.2, "0.30000000000000004"},
        {"mixed", 1234.5678, "1234.5678"},
        {"negative mixed", -4.35, "-4.35"},
        {"small written out", 1e-7, "0.0000001"},
        {"negative small written out", -1e-7, "-0.0000001"},
        {"small with two digits", 1.5e-5, "0.000015"},
        {"fraction beyond 2^50", 1e15 + 0.3, "1000000000000000.2"},
        {"hundred keeps its zeros", 100.0, "100"},
        {"speed of light", 299792458.0, "299792458"},
        {"2^53", 9007199254740992.0, "9007199254740992"},
        {"2^53 + 2", 9007199254740994.0, "9007199254740994"},
        {"1e16", 1e16, "10000000000000000"},
        {"just below 1e21 written out", 999999999999999900000.0, "999999999999999900000"},
        {"1e21 in exponent form", 1e21, "1e21"},
        {"1e23 shortest, not exact", 1e23, "1e23"},
        {"trailing zeros after shortest digits", 123456789012345680000.0,
         "123456789012345680000"},
        {"just below 1e-7 in exponent form", 9.999999999999998e-8, "9.999999999999998e-8"},
        {"1e-300 in exponent form", 1e-300, "1e-300"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {"smallest normal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"negative smallest subnormal", -std::numeric_limits<double>::denorm_min(), "-5e-324"},
        {"infinity", inf, "inf"},
        {"negative infinity", -inf, "-inf"},
        {"quiet NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {"NaN with the sign bit", std::bit_cast<double>(std::uint64_t{0xfff8000000000000}), "NaN"},
        {"signalling NaN", std::numeric_limits<double>::signaling_NaN(), "NaN"},
        {"NaN with a payload", std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::render_number(c.value), c.expected);
    }
}

TEST(RenderPlainNumber, WritesEveryDigitOutWhereRefusalsUseTheExponent) {
    struct Case {
        const char* name;
        double value;
        std::string expected;
    };
    // The zero counts follow from the decimal exponent. The largest double,
    // 1.7976931348623157e308, has 309 digits before the point, 17 of them significant, which
    // leaves 292 zeros. The smallest normal, 2.2250738585072014e-308, has its first digit in the
    // 308th place, after 307 zeros.
    const Case cases[] = {
        {"1e21 written out", 1e21, "1000000000000000000000"},
        {"largest double", std::numeric_limits<double>::max(),
         "17976931348623157" + std::string(292, '0')},
        {"smallest normal", std::numeric_limits<double>::min(),
         "0." + std::string(307, '0') + "22250738585072014"},
        {"negative smallest subnormal", -std::numeric_limits<double>::denorm_min(),
         "-0." + std::string(323, '0') + "5"},
        {"ordinary value as render_number", 1234.5678, "1234.5678"},
        {"infinity", inf, "inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::render_plain_number(c.value), c.expected);
    }
}

TEST(RenderNumber, BothFormsReadBackExactlyAndOnlyTheRefusalFormUsesAnExponentFarFromOne) {
    // Powers of ten over the whole range and their neighbouring doubles, both signs: the
    // neighbours need all seventeen digits.
    std::vector<double> values;
    // Starting at -323 keeps the step down valid: 1e-323 is stored as bit pattern 2, so its lower
    // neighbour is pattern 1, the smallest subnormal. 1e-324 would round to zero, and one below
    // zero's pattern wraps round to a NaN.
    for (int exponent = -323; exponent <= 308; ++exponent) {
        const std::string text = "1e" + std::to_string(exponent);
        const double power = read_back(text);
        const auto bits = std::bit_cast<std::uint64_t>(power);
        // For a positive finite double, one more or one less in the bit pattern is the next double
        // up or down. The neighbours of 1e21 and 1e-7 therefore test both limits at the closest
        // possible distance.
        for (const std::uint64_t neighbour : {bits - 1, bits, bits + 1}) {
            const double value = std::bit_cast<double>(neighbour);
            if (value == inf) continue;
            values.push_back(value);
            values.push_back(-value);
        }
    }
    for (const double value : values) {
        const std::string text = qv::render_number(value);
        const std::string plain = qv::render_plain_number(value);
        SCOPED_TRACE(text);
        const double magnitude = value < 0.0 ? -value : value;
        const bool far_from_one = magnitude >= 1e21 || magnitude < 1e-7;
        EXPECT_EQ(text.find('e') != std::string::npos, far_from_one);
        EXPECT_EQ(plain.find_first_of("eE"), std::string::npos);
        if (!far_from_one) {
            EXPECT_EQ(text, plain);
        }
        // Matching bit patterns demand the very same double; a text one digit short could land on
        // a neighbour one unit away.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(text)),
                  std::bit_cast<std::uint64_t>(value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(plain)),
                  std::bit_cast<std::uint64_t>(value));
    }
}

// The limits are narrower than render_number's: values are written out from 0.0001 up to just
// below 1e16. So 1e-7 keeps its exponent here, where render_number gives 0.0000001. A whole number
// gains .0 only when written out, which is why 1e16 has none.
TEST(RenderNumberDebug, FractionAlwaysShownExponentFarFromOne) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.0, "-1.0"},
        {0.5, "0.5"},
        {0.0001, "0.0001"},  // the smallest magnitude still written out
        {0.00009, "9e-5"},
        {1e-7, "1e-7"},
        {-2.5e-7, "-2.5e-7"},
        {9999999999999998.0, "9999999999999998.0"},  // the largest below 1e16
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {-1.2345e300, "-1.2345e300"},
        {5e-324, "5e-324"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(qv::render_number_debug(c.value), c.expected);
    }
}

// Rounding works on the exact binary value, and only a true tie goes to the even digit. 1.03125 is
// 1 + 1/32, stored exactly and halfway between 1.0312 and 1.0313, so it gives 1.0312; 1.09375 is
// halfway between 1.0937 and 1.0938 and gives 1.0938.
TEST(RenderFixed, ExactDigitsAfterThePoint) {
    struct Case {
        double value;
        int decimals;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, 4, "0.0000"},
        {1.0, 4, "1.0000"},
        {123.456789, 4, "123.4568"},
        {-2.5, 4, "-2.5000"},
        {0.00004, 4, "0.0000"},
        {0.00005, 4, "0.0001"},   // 0.00005 is stored slightly above the tie
        {1.03125, 4, "1.0312"},   // an exact tie rounds to even
        {1.09375, 4, "1.0938"},   // an exact tie rounds to even
        {1e20, 4, "100000000000000000000.0000"},
        {std::numeric_limits<double>::quiet_NaN(), 4, "NaN"},
        {-std::numeric_limits<double>::infinity(), 4, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(qv::render_fixed(c.value, c.decimals), c.expected);
    }
}

TEST(QuoteName, EscapesAndPassesThrough) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "pt-v21", R"("pt-v21")"},
        {"empty", "", R"("")"},
        {"space stands", "tech sector", R"("tech sector")"},
        {"double quote", R"(say "hi")", R"("say \"hi\"")"},
        {"backslash", R"(a\b\\)", R"("a\\b\\\\")"},
        {"single quote stands", "it's", R"("it's")"},
        {"tab, carriage return, newline", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {"NUL has no short escape", std::string("a\0b", 3), R"("a\u{0}b")"},
        {"C0 controls without a short escape", std::string("\x01\x08\x0b\x0c\x1b\x1f"),
         R"("\u{1}\u{8}\u{b}\u{c}\u{1b}\u{1f}")"},
        {"DEL", "x\x7fy", R"("x\u{7f}y")"},
        {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"("\u{80}\u{85}\u{9b}\u{9f}")"},
        {"no-break space after C1 stands", "a\xc2\xa0z", "\"a\xc2\xa0z\""},
        {"accented letters stand", "Soci\xc3\xa9t\xc3\xa9", "\"Soci\xc3\xa9t\xc3\xa9\""},
        {"CJK stands", "\xe6\xa0\xaa", "\"\xe6\xa0\xaa\""},
        {"emoji stands", "\xf0\x9f\x93\x88", "\"\xf0\x9f\x93\x88\""},
        {"largest code point, a noncharacter", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
        {"last code point before surrogates, unassigned", "\xed\x9f\xbf", R"("\u{d7ff}")"},
        {"literal replacement character stands", replacement, "\"" + replacement + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::quote_name(c.input), c.expected);
    }
}

// Some rows pair up across a category border: U+0377 stands and U+0378 is escaped, U+D7FB stands
// and U+D7FC is escaped. An unassigned code point such as U+0378 can gain a character in a later
// Unicode version, which would change its row; noncharacters such as U+FDD0 stay unassigned for
// good.
TEST(QuoteName, EveryCategoryThatIsNotPrintableIsEscaped) {
    // Cc, Cf, Co, Cn, Zl and Zp are escaped; every other category, spaces included, stands.
    struct Case {
        const char* name;
        std::string input;  // UTF-8
        std::string expected;
    };
    // The input bytes spell the code point in the expected escape: f0 91 82 bd carries 0, 11, 02
    // and 3d in hex, which add up as 11000 + 80 + 3d = 110bd. The zero width space row splits its
    // literal because the b after \x8b is a hex digit and would be read into the escape.
    const Case cases[] = {
        {"Cc NUL", std::string("\0", 1), R"("\u{0}")"},
        {"Cc escape", "\x1b", R"("\u{1b}")"},
        {"Cc next line", "\xc2\x85", R"("\u{85}")"},
        {"Cf soft hyphen", "\xc2\xad", R"("\u{ad}")"},
        {"Cf Arabic letter mark", "\xd8\x9c", R"("\u{61c}")"},
        {"Cf zero width space", "a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},
        {"Cf left-to-right mark", "\xe2\x80\x8e", R"("\u{200e}")"},
        {"Cf word joiner", "\xe2\x81\xa0", R"("\u{2060}")"},
        {"Cf byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
        {"Cf interlinear annotation anchor", "\xef\xbf\xb9", R"("\u{fff9}")"},
        {"Cf Kaithi number sign", "\xf0\x91\x82\xbd", R"("\u{110bd}")"},
        {"Cf musical symbol begin beam", "\xf0\x9d\x85\xb3", R"("\u{1d173}")"},
        {"Cf language tag", "\xf3\xa0\x80\x81", R"("\u{e0001}")"},
        {"Cf cancel tag", "\xf3\xa0\x81\xbf", R"("\u{e007f}")"},
        {"Co first private use", "\xee\x80\x80", R"("\u{e000}")"},
        {"Co last of the BMP's private use", "\xef\xa3\xbf", R"("\u{f8ff}")"},
        {"Co plane 15", "\xf3\xb0\x80\x80", R"("\u{f0000}")"},
        {"Co last of plane 16", "\xf4\x8f\xbf\xbd", R"("\u{10fffd}")"},
        {"Cn unassigned Greek", "\xcd\xb8", R"("\u{378}")"},
        {"Cn noncharacter FDD0", "\xef\xb7\x90", R"("\u{fdd0}")"},
        {"Cn noncharacter FFFE", "\xef\xbf\xbe", R"("\u{fffe}")"},
        {"Cn noncharacter FFFF", "\xef\xbf\xbf", R"("\u{ffff}")"},
        {"Cn noncharacter 1FFFE", "\xf0\x9f\xbf\xbe", R"("\u{1fffe}")"},
        {"Cn after the variation selectors", "\xf3\xa0\x87\xb0", R"("\u{e01f0}")"},
        {"Cn just past Hangul Jamo Extended-B", "\xed\x9f\xbc", R"("\u{d7fc}")"},
        {"Zl line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
        {"Zp paragraph separator", "\xe2\x80\xa9", R"("\u{2029}")"},
        {"Zs no-break space stands", "\xc2\xa0", "\"\xc2\xa0\""},
        {"Zs ideographic space stands", "\xe3\x80\x80", "\"\xe3\x80\x80\""},
        {"Mn combining acute stands", "e\xcc\x81", "\"e\xcc\x81\""},
        {"Mn variation selector 17 stands", "\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
        {"Ll just before the unassigned Greek stands", "\xcd\xb7", "\"\xcd\xb7\""},
        {"Lo last of Hangul Jamo Extended-B stands", "\xed\x9f\xbb", "\"\xed\x9f\xbb\""},
        {"So object replacement stands", "\xef\xbf\xbc", "\"\xef\xbf\xbc\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::quote_name(c.input), c.expected);
    }
}

// The count depends on where a sequence breaks off. After ed only 80 to 9f may follow, so ed a0 80
// fails at a0, and ed, a0 and 80 each become one replacement. The pair e2 82 is a proper beginning
// that lacks its last byte, so both bytes share one.
TEST(QuoteName, IllFormedUtf8BecomesReplacementCharacters) {
    // One U+FFFD per maximal ill-formed subpart, as Python's "replace" decoder gives.
    struct Case {
        const char* name;
        std::string input;
        int replacement_count;
        std::string after;  // what follows the replacements inside the quotes
    };
    const Case cases[] = {
        {"stray continuation byte", "\x80", 1, ""},
        {"byte never in UTF-8", "\xff", 1, ""},
        {"overlong two-byte form", "\xc0\xaf", 2, ""},
        {"overlong three-byte form", "\xe0\x80\x80", 3, ""},
        {"overlong four-byte form", "\xf0\x80\x80\x80", 4, ""},
        {"surrogate", "\xed\xa0\x80", 3, ""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 4, ""},
        {"lead beyond F4", "\xf5\x80", 2, ""},
        {"truncated at the end", "\xe2\x82", 1, ""},
        {"truncated four-byte form", "\xf0\x9f\x93", 1, ""},
        {"truncated before a letter", "\xe2\x82" "A", 1, "A"},
        {"truncated before a quote, which is still escaped", "\xc2\"", 1, R"(\")"},
        {"truncated before a C1 control", "\xe1\x80\xc2\x85", 1, R"(\u{85})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = "\"";
        for (int i = 0; i < c.replacement_count; ++i) expected += replacement;
        // The after text is already escaped and is added as it stands. In the row with c2 before a
        // quote, the broken sequence does not swallow the quote, which still gets its backslash.
        expected += c.after + "\"";
        EXPECT_EQ(qv::quote_name(c.input), expected);
    }
}

// The separator goes between neighbours only: no names give an empty string, and two empty names
// give a single comma and space. Names go in unescaped, so the last row's two names read like
// three and the result cannot be split back reliably.
TEST(JoinNames, CommaSpaceBetweenNamesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"one", {"pt-v1"}, "pt-v1"},
        {"three in order", {"pt-v2", "pt-v1", "pt-v3"}, "pt-v2, pt-v1, pt-v3"},
        {"empty names still separated", {"", ""}, ", "},
        {"names are not quoted or escaped", {"a, b", "\"c\""}, "a, b, \"c\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::join_names(c.names), c.expected);
    }
}

TEST(JoinNames, AcceptsTheContainersMessagesUse) {
    constexpr std::array<std::string_view, 3> table = {"energy", "utilities", "tech"};
    EXPECT_EQ(qv::join_names(table), "energy, utilities, tech");
    EXPECT_EQ(qv::join_names(std::vector<std::string>{"a", "b"}), "a, b");
    // A braced list has no type from which a plain template parameter could be deduced, so this
    // call compiles only while join_names has a signature that accepts one.
    EXPECT_EQ(qv::join_names({"x", "y", "z"}), "x, y, z");
    const char* const pointers[] = {"p", "q"};
    EXPECT_EQ(qv::join_names(pointers), "p, q");
}
