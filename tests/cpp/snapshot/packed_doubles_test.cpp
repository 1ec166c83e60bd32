/*
 * Pins the bytes that pack_f64_le writes: eight per double, least significant first, in list
 * order, with NaNs collapsed to one pattern.
 */
#include "snapshot/packed_doubles.h"

#include "nan_patterns.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

std::vector<unsigned char> packed(const std::vector<double>& values) {
    // The 0xAA fill appears in no expected list, so a byte the packer leaves unwritten fails the
    // comparison; a zero fill could hide it.
    std::vector<unsigned char> out(qv::packed_size(values.size()), 0xAA);
    qv::pack_f64_le(values, out);
    return out;
}

TEST(PackedDoubles, EachValueIsItsBitPatternLittleEndian) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<unsigned char> bytes;
    };
    // 1.0 is 0x3FF0000000000000, so F0 3F come last; 0x0102030405060708 has eight different bytes,
    // so any misplaced byte shows.
    const Case cases[] = {
        {"one", {1.0}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {"nothing", {}, {}},
        {"negative zero keeps its sign", {-0.0}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"in list order",
         {2.0, std::bit_cast<double>(std::uint64_t{0x0102030405060708})},
         {0, 0, 0, 0, 0, 0, 0, 0x40, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"a NaN with a payload is the canonical NaN",
         {std::bit_cast<double>(std::uint64_t{0x7FF800000000ABCD})},
         {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}},
        {"infinity", {-std::numeric_limits<double>::infinity()},
         {0, 0, 0, 0, 0, 0, 0xF0, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as bytes because, as doubles, -0.0 equals 0.0 and a NaN never equals itself.
        EXPECT_EQ(packed(c.values), c.bytes);
    }
}

TEST(PackedDoubles, EveryNaNIsWrittenAsTheCanonicalOne) {
    // 0x7FF8000000000000, low byte first: positive sign, quiet bit set, no payload.
    const std::vector<unsigned char> canonical = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(packed({std::bit_cast<double>(p.bits)}), canonical);
    }
}

}  // namespace
