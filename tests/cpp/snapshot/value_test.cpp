/*
 * Checks how snapshot values are stored, read by type, matched against expected key sets and
 * turned into records, largely by comparing exact text. Each test builds its own SnapshotMap from
 * small helpers, passes it to a reader or checker, and compares the result or the refusal's
 * wording, so rewording a message in the library fails a row here. Readers return different types,
 * so the reader tests go through run, which picks the call and renders either outcome as one
 * string. The larger tests are tables of cases whose names are added to the failure trace. Nothing
 * mutable is shared between tests, so they can run in any order.
 */
#include "snapshot/value.h"

#include "engine/engine.h"
#include "message_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::snapshot::Gated;
using qv::snapshot::SnapshotKind;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
using Value = SnapshotValue;
namespace snap = qv::snapshot;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// The first integer that no longer fits a signed 64-bit value: the signed maximum is
// 9223372036854775807 and this is one more. Rows use it to sit exactly on the border between the
// integer and unsigned_integer kinds.
constexpr std::uint64_t TWO_63 = std::uint64_t{1} << 63;

// Builds the UInt alternative directly. int_or_uint_value would pick the signed kind for anything
// below 2^63, so tests that need the unsigned tag itself come through here.
Value uint_value(std::uint64_t x) { return Value{Value::UInt{x}}; }
Value bytes_value(std::vector<std::uint8_t> bytes) { return Value{Value::Bytes{std::move(bytes)}}; }

// Makes a map with a single entry. Callers often pass the result as a temporary, so anything that
// points into it has to be used within the same full expression.
SnapshotMap one(std::string key, Value value) {
    SnapshotMap map;
    map.put(std::move(key), std::move(value));
    return map;
}

// A reader's result as text: the value, or the refusal's text.
template <class T>
std::string shown(const qv::Outcome<T>& outcome, std::string (*render)(const T&)) {
    // The renderer runs only on success, and a refusal's text goes back unchanged. That lets one
    // expected string in a table stand for either outcome. T is deduced from the outcome and from
    // the renderer together, so both must agree on the exact type.
    return outcome.ok() ? render(outcome.value()) : outcome.refusal().text;
}

// Takes a double by const reference because shown expects a renderer of const T&; a by-value
// signature would not match the function pointer type. The same holds for the renderers below.
std::string as_text(const double& x) { return qv::render_number(x); }
std::string as_text_opt(const std::optional<double>& x) {
    return x ? qv::render_number(*x) : std::string("None");
}
// Joins with a bare comma and no space, so three numbers read as [1,2,NaN] and an empty list as
// [].
std::string as_text_list(const std::vector<double>& xs) {
    std::string out = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i != 0) out += ',';
        out += qv::render_number(xs[i]);
    }
    out += ']';
    return out;
}
// Prints each digit of the integer. 2^63 comes out here as 9223372036854775808, while
// render_number shows the same quantity held as a double as 9223372036854776000, so the expected
// text also tells which path a reader took.
template <class T>
std::string as_text_int(const T& x) {
    return std::to_string(x);
}
std::string as_text_bool(const bool& x) { return x ? "true" : "false"; }
std::string as_text_str(const std::string_view& x) { return std::string(x); }
std::string as_text_opt_str(const std::optional<std::string>& x) { return x ? *x : "None"; }
// T is itself a pointer type here, hence the const after the star. The pointer is dereferenced at
// once, so a successful read_map has to yield a non-null map.
std::string as_text_map(const SnapshotMap* const& map) {
    return "dict of " + std::to_string(map->entries.size());
}
std::string as_text_items(const std::span<const Value>& items) {
    return "items " + std::to_string(items.size());
}
// A field may hold a value of any kind, so the type name is all that is rendered. It shows that
// the entry was found and not converted.
std::string as_text_field(const Value* const& value) {
    return std::string(snap::type_name(value->kind()));
}

// Names one reader, or one integer width of read_int, per entry. u64_int and u64 are kept apart
// because they differ at the top: read_int<std::uint64_t> refuses a stored 2^63, while read_u64
// accepts it.
enum class Reader {
    number,
    finite,
    opt_number,
    numbers,
    i32,
    u32,
    u16,
    i64,
    u64_int,
    u64,
    boolean,
    str,
    opt_str,
    map,
    items,
    buffer,
    field,
};

// Gives the readers one signature so that tables can choose among them by value. The result is an
// owning string, rendered before returning, so readers that yield a string_view, a span or a
// pointer leave nothing tied to the map, which may be a temporary of the caller.
std::string run(Reader reader, const SnapshotMap& m, std::string_view prefix,
                std::string_view key) {
    // There is no default label, so a compiler's switch warning can point at an enumerator added
    // without a case. The return after the switch covers a value outside the listed ones.
    switch (reader) {
    case Reader::number: return shown(snap::read_number(m, prefix, key), as_text);
    case Reader::finite: return shown(snap::read_finite(m, prefix, key), as_text);
    case Reader::opt_number: return shown(snap::read_opt_number(m, prefix, key), as_text_opt);
    case Reader::numbers: return shown(snap::read_numbers(m, prefix, key), as_text_list);
    case Reader::i32:
        return shown(snap::read_int<std::int32_t>(m, prefix, key), as_text_int<std::int32_t>);
    case Reader::u32:
        return shown(snap::read_int<std::uint32_t>(m, prefix, key), as_text_int<std::uint32_t>);
    case Reader::u16:
        return shown(snap::read_int<std::uint16_t>(m, prefix, key), as_text_int<std::uint16_t>);
    case Reader::i64:
        return shown(snap::read_int<std::int64_t>(m, prefix, key), as_text_int<std::int64_t>);
    case Reader::u64_int:
        return shown(snap::read_int<std::uint64_t>(m, prefix, key), as_text_int<std::uint64_t>);
    case Reader::u64: return shown(snap::read_u64(m, prefix, key), as_text_int<std::uint64_t>);
    case Reader::boolean: return shown(snap::read_bool(m, prefix, key), as_text_bool);
    case Reader::str: return shown(snap::read_str(m, prefix, key), as_text_str);
    case Reader::opt_str: return shown(snap::read_opt_str(m, prefix, key), as_text_opt_str);
    case Reader::map: return shown(snap::read_map(m, prefix, key), as_text_map);
    case Reader::items:
        // The caller supplies the noun phrase, and the reader puts it into its refusal: a dict
        // stored here gives "must be a list of x, got dict".
        return shown(snap::read_items(m, prefix, key, "a list of x"), as_text_items);
    case Reader::buffer: return shown(snap::read_buffer(m, prefix, key), as_text_list);
    case Reader::field: return shown(snap::field(m, prefix, key), as_text_field);
    }
    return "unreachable";
}

// Runs each reader on kinds it takes and kinds it refuses. Bools count as numbers, so true reads
// as 1, but the integer 1 is not taken as a bool. A wrong kind is reported by type name, while an
// integer outside a width is reported by its value; read_u64 differs and names the type for -1 as
// well.
TEST(SnapshotReaders, EachReaderTakesItsKindsAndRefusesTheRestInItsWords) {
    // Expected holds the rendered value for an accepted row and the whole refusal for a refused
    // one, so a row that flips from one to the other fails on the text.
    struct Case {
        const char* name;
        Reader reader;
        Value value;
        const char* expected;
    };
    // Width rows sit on the limits: -2147483648 passes as i32 and 2147483648, one above its
    // maximum, is refused. An unsigned value of 2^63 adds "which is out of range" for the signed
    // widths and for read_int<std::uint64_t> too. In a list the first bad item decides the
    // message: 1.0, "2", None is refused for holding a str, and None is never named.
    const Case cases[] = {
        {"number bool", Reader::number, snap::bool_value(true), "1"},
        {"number int", Reader::number, snap::int_value(-5), "-5"},
        {"number uint", Reader::number, uint_value(TWO_63), "9223372036854776000"},
        {"number NaN passes", Reader::number, snap::float_value(NaN), "NaN"},
        {"number infinity passes", Reader::number, snap::float_value(-INF), "-inf"},
        {"number str", Reader::number, snap::str_value("1"),
         "snapshot field economy.x must be a number, got str"},
        {"number None", Reader::number, snap::none_value(),
         "snapshot field economy.x must be a number, got NoneType"},
        {"finite bool", Reader::finite, snap::bool_value(false), "0"},
        {"finite NaN", Reader::finite, snap::float_value(NaN),
         "snapshot field economy.x is NaN, and it must be finite"},
        {"finite inf", Reader::finite, snap::float_value(INF),
         "snapshot field economy.x is inf, and it must be finite"},
        {"finite list", Reader::finite, snap::list_value({}),
         "snapshot field economy.x must be a number, got list"},
        {"opt None", Reader::opt_number, snap::none_value(), "None"},
        {"opt bool", Reader::opt_number, snap::bool_value(true), "1"},
        {"opt uint", Reader::opt_number, uint_value(TWO_63), "9223372036854776000"},
        {"opt str", Reader::opt_number, snap::str_value("x"),
         "snapshot field economy.x must be a number or None, got str"},
        {"numbers list", Reader::numbers,
         snap::list_value({snap::bool_value(true), snap::int_value(2), snap::float_value(NaN)}),
         "[1,2,NaN]"},
        {"numbers tuple", Reader::numbers, snap::tuple_value({snap::float_value(0.5)}), "[0.5]"},
        {"numbers bad item", Reader::numbers,
         snap::list_value({snap::float_value(1.0), snap::str_value("2"), snap::none_value()}),
         "snapshot field economy.x must be a list of numbers, and it holds a str"},
        {"numbers bytes", Reader::numbers, bytes_value({}),
         "snapshot field economy.x must be a list of numbers, got bytes"},
        {"i32 bool", Reader::i32, snap::bool_value(true), "1"},
        {"i32 low", Reader::i32, snap::int_value(-2147483648LL), "-2147483648"},
        {"i32 high+1", Reader::i32, snap::int_value(2147483648LL),
         "snapshot field economy.x must be an integer, got 2147483648"},
        {"i32 uint", Reader::i32, uint_value(TWO_63),
         "snapshot field economy.x must be an integer, got 9223372036854775808, which is out of "
         "range"},
        {"i32 float", Reader::i32, snap::float_value(1.0),
         "snapshot field economy.x must be an integer, got float"},
        {"u32 high", Reader::u32, snap::int_value(4294967295LL), "4294967295"},
        {"u32 -1", Reader::u32, snap::int_value(-1),
         "snapshot field economy.x must be a whole number, got -1"},
        {"u32 uint", Reader::u32, uint_value(~std::uint64_t{0}),
         "snapshot field economy.x must be a whole number, got 18446744073709551615, which is "
         "out of range"},
        {"u16 high", Reader::u16, snap::int_value(65535), "65535"},
        {"u16 -1", Reader::u16, snap::int_value(-1),
         "snapshot field economy.x must be an integer from 0 to 65535, got -1"},
        {"u16 65536", Reader::u16, snap::int_value(65536),
         "snapshot field economy.x must be an integer from 0 to 65535, got 65536"},
        {"u16 bool", Reader::u16, snap::bool_value(false), "0"},
        {"i64 low", Reader::i64, snap::int_value(std::numeric_limits<std::int64_t>::min()),
         "-9223372036854775808"},
        {"i64 uint", Reader::i64, uint_value(TWO_63),
         "snapshot field economy.x must be an integer, got 9223372036854775808, which is out of "
         "range"},
        {"u64 width high", Reader::u64_int,
         snap::int_value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {"u64 width 2^63", Reader::u64_int, uint_value(TWO_63),
         "snapshot field economy.x must be a whole number, got 9223372036854775808, which is out "
         "of range"},
        {"u64 width -1", Reader::u64_int, snap::int_value(-1),
         "snapshot field economy.x must be a whole number, got -1"},
        {"read_u64 2^63", Reader::u64, uint_value(TWO_63), "9223372036854775808"},
        {"read_u64 max", Reader::u64, uint_value(~std::uint64_t{0}), "18446744073709551615"},
        {"read_u64 bool", Reader::u64, snap::bool_value(true), "1"},
        {"read_u64 -1 names the type", Reader::u64, snap::int_value(-1),
         "snapshot field economy.x must be a whole number from 0 to 2**64 - 1, got int"},
        {"read_u64 float", Reader::u64, snap::float_value(3.0),
         "snapshot field economy.x must be a whole number from 0 to 2**64 - 1, got float"},
        {"bool", Reader::boolean, snap::bool_value(true), "true"},
        {"bool refuses 1", Reader::boolean, snap::int_value(1),
         "snapshot field economy.x must be a bool, got int"},
        {"str", Reader::str, snap::str_value("abc"), "abc"},
        {"str int", Reader::str, snap::int_value(1),
         "snapshot field economy.x must be a string, got int"},
        {"opt str None", Reader::opt_str, snap::none_value(), "None"},
        {"opt str", Reader::opt_str, snap::str_value("t"), "t"},
        {"opt str bytes", Reader::opt_str, bytes_value({1}),
         "snapshot field economy.x must be a string or None, got bytes"},
        {"map", Reader::map, snap::dict_value(one("a", snap::none_value())), "dict of 1"},
        {"map tuple", Reader::map, snap::tuple_value({}),
         "snapshot field economy.x must be a dict"},
        {"items list", Reader::items, snap::list_value({snap::none_value()}), "items 1"},
        {"items tuple", Reader::items, snap::tuple_value({}), "items 0"},
        {"items dict", Reader::items, snap::dict_value({}),
         "snapshot field economy.x must be a list of x, got dict"},
        {"buffer empty", Reader::buffer, bytes_value({}), "[]"},
        {"buffer 12 bytes", Reader::buffer, bytes_value(std::vector<std::uint8_t>(12, 0)),
         "snapshot field economy.x carries 12 bytes, which is not a whole number of f64s."},
        {"buffer list", Reader::buffer, snap::list_value({}),
         "snapshot field economy.x must be bytes of little-endian f64s"},
        {"field any", Reader::field, snap::tuple_value({}), "tuple"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each value is stored under "x" and read with the prefix "economy.", which is why the
        // refusals name economy.x. The prefix is used for the message and is not part of the
        // lookup key.
        EXPECT_EQ(run(c.reader, one("x", c.value), "economy.", "x"), c.expected);
    }
}

// A missing key is refused by all the readers, the optional ones included. An optional field
// therefore has to be present and hold None; leaving it out is a different case with its own
// message.
TEST(SnapshotReaders, EveryReaderRefusesAMissingKeyByItsPath) {
    // Written out by hand, so a new Reader entry gets this check only once it is added here as
    // well.
    const Reader readers[] = {Reader::number, Reader::finite,  Reader::opt_number, Reader::numbers,
                              Reader::i32,    Reader::u32,     Reader::u16,        Reader::i64,
                              Reader::u64_int, Reader::u64,    Reader::boolean,    Reader::str,
                              Reader::opt_str, Reader::map,    Reader::items,      Reader::buffer,
                              Reader::field};
    // The map holds some other key, so the refusal comes from the lookup of "x" and not from the
    // map being empty.
    const SnapshotMap map = one("y", snap::int_value(1));
    for (const Reader reader : readers) {
        SCOPED_TRACE(static_cast<int>(reader));
        EXPECT_EQ(run(reader, map, "book.orders[].", "x"), "snapshot has no book.orders[].x");
    }
    // With an empty prefix the path is the bare key, with no leading dot: the separator belongs to
    // the prefix, as in "book.orders[].".
    EXPECT_EQ(run(Reader::u16, map, "", "macro_pins_today"), "snapshot has no macro_pins_today");
}

TEST(SnapshotReaders, BufferReadsLittleEndianBitPatternsWhole) {
    // 1.0 then a signalling NaN with a payload, as little-endian bytes.
    const std::uint64_t signalling = 0x7FF0000000000001;
    // The bytes of 1.0, whose pattern is 0x3FF0000000000000, lowest byte first. That puts F0 and
    // 3F at the end.
    std::vector<std::uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    // Shifting by 8 * b brings byte b to the bottom and the cast keeps just that byte, so the
    // order is little-endian on any host: b = 0 appends 01, b = 6 appends F0 and b = 7 appends 7F.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(signalling >> (8 * b)));
    const qv::Outcome<std::vector<double>> read =
        snap::read_buffer(one("x", bytes_value(bytes)), "", "x");
    // Stops the test here on a refusal, since the lines below take value() and index into it.
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read.value().size(), 2U);
    EXPECT_EQ(read.value()[0], 1.0);
    // Compared as integers because a NaN is unequal to itself, and because the payload is what
    // must survive. A reader that passed the value through arithmetic could turn it into a quiet
    // NaN.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read.value()[1]), signalling);
    // packed_value is its inverse, bit for bit, except that it writes the canonical NaN;
    // f64s_of ignores a trailing remainder.
    const Value packed = snap::packed_value(read.value());
    // The first eight bytes must come back as they went in, and the second number is expected as
    // 0x7FF8000000000000, again lowest byte first.
    std::vector<std::uint8_t> canonical(bytes.begin(), bytes.begin() + 8);
    canonical.insert(canonical.end(), {0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
    EXPECT_EQ(std::get<Value::Bytes>(packed.data).value, canonical);
    // The buffer is now 17 bytes, which f64s_of reads as two numbers. read_buffer is stricter: it
    // refuses a length that is not a multiple of eight, as the 12-byte row above shows.
    bytes.push_back(0xAA);
    EXPECT_EQ(snap::f64s_of(bytes).size(), 2U);
}

// put appends and does not replace, so one key can occur twice. Lookups take the earliest entry,
// which means a later put of the same key does not change what readers see.
TEST(SnapshotMap, GetReturnsTheFirstOfTwoEntriesWithOneKey) {
    SnapshotMap map;
    map.put("a", snap::int_value(1));
    map.put("b", snap::int_value(2));
    map.put("a", snap::str_value("second"));
    ASSERT_EQ(map.entries.size(), 3U);
    // Reading as i64 tells the two entries apart: the first gives 1, whereas the second holds a
    // string and would come back as a refusal.
    EXPECT_EQ(run(Reader::i64, map, "", "a"), "1");
    // An absent key yields a null pointer, so callers of get have to test it before use.
    EXPECT_EQ(map.get("c"), nullptr);
    // Insertion order stands: the second "a" stays last.
    EXPECT_EQ(map.entries[2].value.kind(), SnapshotKind::text);
}

// Pins each kind's numeric tag, its Python-style type name and its conversion to double. Both
// integer kinds report "int", so a message cannot tell them apart by name.
TEST(SnapshotValue, KindsKeepTheirTagsAndNumbersConvert) {
    struct Case {
        const char* name;
        Value value;
        SnapshotKind kind;
        const char* type;
        std::optional<double> number;
    };
    // Rows must stay in the order of the enumerators, since the loop uses the row's index as the
    // expected tag. The largest unsigned value, 2^64 - 1, has no exact double and rounds up to
    // 18446744073709551616. The string "1" gives no number: text is not parsed.
    const Case cases[] = {
        {"none", snap::none_value(), SnapshotKind::none, "NoneType", std::nullopt},
        {"bool", snap::bool_value(true), SnapshotKind::boolean, "bool", 1.0},
        {"int", snap::int_value(-3), SnapshotKind::integer, "int", -3.0},
        {"uint", uint_value(~std::uint64_t{0}), SnapshotKind::unsigned_integer, "int",
         18446744073709551616.0},
        {"float", snap::float_value(0.25), SnapshotKind::real, "float", 0.25},
        {"str", snap::str_value("1"), SnapshotKind::text, "str", std::nullopt},
        {"bytes", bytes_value({}), SnapshotKind::bytes, "bytes", std::nullopt},
        {"list", snap::list_value({}), SnapshotKind::list, "list", std::nullopt},
        {"tuple", snap::tuple_value({}), SnapshotKind::tuple, "tuple", std::nullopt},
        {"dict", snap::dict_value({}), SnapshotKind::dict, "dict", std::nullopt},
    };
    for (std::size_t tag = 0; tag < std::size(cases); ++tag) {
        const Case& c = cases[tag];
        SCOPED_TRACE(c.name);
        // Compares the tag with the row's position, so inserting or reordering a kind fails here
        // even when the name and the conversion still agree.
        EXPECT_EQ(static_cast<std::size_t>(c.value.kind()), tag);
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(snap::type_name(c.value.kind()), c.type);
        EXPECT_EQ(c.value.number(), c.number);
    }
    // The switch between the two kinds falls exactly at 2^63: one below still fits a signed 64-bit
    // integer and is stored as one.
    EXPECT_EQ(snap::int_or_uint_value(TWO_63 - 1).kind(), SnapshotKind::integer);
    EXPECT_EQ(snap::int_or_uint_value(TWO_63).kind(), SnapshotKind::unsigned_integer);
}

// Stores each pattern, copies the whole map and reads from the copy, so both construction and
// copying have to leave the bits alone.
TEST(SnapshotValue, FloatKeepsEveryBitPatternThroughCopies) {
    const std::uint64_t patterns[] = {0x7FF0000000000001, 0xFFF8000000000123, 0x8000000000000000,
                                      0x7FF4000000000000};
    for (const std::uint64_t bits : patterns) {
        SCOPED_TRACE(bits);
        SnapshotMap map = one("x", snap::exact_float_value(std::bit_cast<double>(bits)));
        const SnapshotMap copy = map;
        const auto& value = std::get<Value::Float>(copy.get("x")->data).value;
        // Equality on doubles would not do: a NaN never equals itself, and negative zero equals
        // positive zero, so a lost sign bit would pass unnoticed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value), bits);
    }
}

// ---- Key-set check --------------------------------------------------------------------------

SnapshotMap keys_map(std::initializer_list<const char*> keys) {
    SnapshotMap map;
    for (const char* key : keys) map.put(key, snap::none_value());
    return map;
}

// Required keys must be present, optional ones may be, and a gated key depends on its two flags.
// When carried is true the key is expected, but held being true as well lets it be absent. When
// carried is false its presence is unexpected, whatever held says. A clause is added just for
// gates that caused a mismatch.
TEST(SnapshotKeyMismatch, ListsMissingAndUnexpectedAndExplainsEachGateInvolved) {
    // Given out of alphabetical order on purpose of the check: the expected text lists 'alpha'
    // before 'zeta', which shows that missing names are sorted.
    const std::string_view required[] = {"zeta", "alpha"};
    const std::string_view optional[] = {"maybe"};
    // Derives the condition text from the key, so gate "g" reads W(g) and each clause in the
    // expected text can be traced to its gate.
    const auto gate = [](const char* key, bool carried, bool held) {
        return Gated{key, std::string("W(") + key + ")", carried, held};
    };
    struct Case {
        const char* name;
        SnapshotMap map;
        std::vector<Gated> gates;
        std::optional<std::string> expected;
    };
    const std::string head = "L does not match the fields this engine's state carries: ";
    // The wording follows held: "exactly when" if it is false, "only when" if it is true. In the
    // last row h is present but not carried, g is present and carried, and k is carried but
    // absent. So h is unexpected, g is accepted silently, and k joins zeta as missing. Names are
    // sorted, while the clauses keep the order of the gate list, h before k.
    const Case cases[] = {
        {"all there", keys_map({"alpha", "zeta", "maybe"}), {}, std::nullopt},
        {"optional absent", keys_map({"zeta", "alpha"}), {}, std::nullopt},
        {"duplicates count once, missing sorted",
         keys_map({"maybe", "maybe"}),
         {},
         head + "missing ['alpha', 'zeta'], unexpected []."},
        {"unexpected sorted and unique",
         keys_map({"alpha", "zeta", "b", "a", "b"}),
         {},
         head + "missing [], unexpected ['a', 'b']."},
        {"nothing wrong though a gate does not hold",
         keys_map({"alpha", "zeta"}),
         {gate("g", false, false), gate("h", true, true)},
         std::nullopt},
        {"carried exactly and absent: missing with clause",
         keys_map({"alpha", "zeta"}),
         {gate("g", true, false)},
         head + "missing ['g'], unexpected []. g is carried exactly when W(g)."},
        {"carried while held and absent: neither missing nor clause",
         keys_map({"alpha", "zeta", "x"}),
         {gate("g", true, true)},
         head + "missing [], unexpected ['x']."},
        {"present, not carried, exactly",
         keys_map({"alpha", "zeta", "g"}),
         {gate("g", false, false)},
         head + "missing [], unexpected ['g']. g is carried exactly when W(g)."},
        {"present, not carried, while held",
         keys_map({"alpha", "zeta", "g"}),
         {gate("g", false, true)},
         head + "missing [], unexpected ['g']. g is carried only when W(g)."},
        {"present and carried: accepted, but clauses follow list order",
         keys_map({"alpha", "g", "h"}),
         {gate("h", false, true), gate("g", true, false), gate("k", true, false)},
         head + "missing ['k', 'zeta'], unexpected ['h']. h is carried only when W(h). k is "
                "carried exactly when W(k)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means the keys match. The whole optional is compared, so a row that expects
        // acceptance also fails if any text is produced.
        EXPECT_EQ(snap::key_mismatch("L", c.map, required, c.gates, optional), c.expected);
    }
}

// The map being checked and the root of the snapshot are separate arguments. The root is searched
// for state_schema, and its absence adds the version paragraph to a mismatch found in the other
// map.
TEST(SnapshotKeyMismatch, VersionParagraphFollowsOnlyWhenTheRootLacksStateSchema) {
    const std::string_view required[] = {"a"};
    const SnapshotMap map = keys_map({"b"});
    const std::string text = "M does not match the fields this engine's state carries: missing "
                             "['a'], unexpected ['b'].";
    const SnapshotMap versioned = keys_map({"state_schema"});
    const SnapshotMap bare = keys_map({"other"});
    const std::optional<qv::Refusal> with = snap::check_snapshot_keys(versioned, "M", map, required,
                                                                      {}, {});
    const std::optional<qv::Refusal> without = snap::check_snapshot_keys(bare, "M", map, required,
                                                                         {}, {});
    // Both must hold a refusal before the arrow operator is used on them below, hence the
    // assertions that end the test.
    ASSERT_TRUE(with.has_value());
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(with->text, text);
    EXPECT_EQ(without->text, text + std::string(snap::NO_VERSION_PARAGRAPH));
    EXPECT_TRUE(without->text.ends_with(" A caller who knows what a missing field held can write "
                                        "it into the dict and restore that."));
    EXPECT_TRUE(snap::NO_VERSION_PARAGRAPH.starts_with(" This snapshot carries no state_schema, "));
    // check_keys has no root to look at, so its text ends without the paragraph.
    EXPECT_EQ(snap::check_keys("M", map, required)->text, text);
    // A missing state_schema is not an error by itself: when the keys match there is no refusal,
    // even with the bare root.
    EXPECT_FALSE(snap::check_snapshot_keys(bare, "M", keys_map({"a"}), required, {}, {}));
}

// Pins small helpers one by one. Those that build a refusal are compared by full text, since other
// checks embed the same wording.
TEST(SnapshotPieces, SmallTextsAndHelpers) {
    EXPECT_EQ(snap::py_names({}), "[]");
    const std::string_view names[] = {"a", "b\"c"};
    // Names are wrapped in single quotes, so a double quote inside one is left unescaped.
    EXPECT_EQ(snap::py_names(names), "['a', 'b\"c']");
    // Equal lengths give no refusal; the first number in the message is what the snapshot carries
    // and the second what the engine holds.
    EXPECT_FALSE(snap::check_len("attribution", 3, 3));
    EXPECT_EQ(snap::check_len("attribution", 4, 3)->text,
              "snapshot field attribution carries 4 values and this engine holds 3.");
    EXPECT_EQ(snap::wrong_item("book.", "flow", "a list of x", SnapshotKind::tuple).text,
              "snapshot field book.flow must be a list of x, and it holds a tuple");
    EXPECT_EQ(snap::column_refusal("beta", "expected 1 values for 1 companies, got 2").text,
              "snapshot column \"beta\": expected 1 values for 1 companies, got 2");
    EXPECT_EQ(snap::overlay_item_refusal(SnapshotKind::dict).text,
              "snapshot field draw_overlay must be a list of (stream, kind, index, value), and it "
              "holds a dict");
    EXPECT_EQ(snap::news_list_refusal().text,
              "snapshot field session_news must be a list of dicts");
    EXPECT_EQ(snap::news_list_refusal().kind, qv::RefusalKind::validation);
    // Column names are matched by case, and an unknown name gives no value instead of a refusal.
    EXPECT_EQ(snap::parse_column("Price"), std::nullopt);
    EXPECT_EQ(snap::parse_column("beta"), snap::PriceField::beta);
    // The numeric positions are pinned as well as the names, so reordering the PriceField
    // enumerators or inserting one before these fails here.
    EXPECT_EQ(static_cast<int>(*snap::parse_column("beta")), 15);
    EXPECT_EQ(static_cast<int>(*snap::parse_column("previous_tick_price")), 10);
    EXPECT_EQ(static_cast<int>(*snap::parse_column("float_shares")), 17);
    const double none[] = {NaN, 1.0};
    const double inf[] = {-INF};
    // NaN does not count as infinite, so three arrays that hold NaN and 1.0 pass. One negative
    // infinity in any single array would be tested the same way; here it sits in the second
    // argument.
    EXPECT_FALSE(snap::has_infinite_fundamental(none, none, none));
    EXPECT_TRUE(snap::has_infinite_fundamental(none, inf, none));
}

// These helpers put "economy." in front of the key themselves, as the refusals show for plain
// keys. Infinity is refused by both, but the optional one prints it as Some(inf). None is a valid
// result for the optional reader and a wrong type for the other.
TEST(SnapshotPieces, EconomyReadersRefuseNonFiniteValues) {
    SnapshotMap economy;
    economy.put("vix", snap::float_value(INF));
    economy.put("market_pe", snap::float_value(INF));
    economy.put("cpi", snap::none_value());
    EXPECT_EQ(snap::economy_value(economy, "vix").refusal().text,
              "snapshot field economy.vix is inf, and it must be finite");
    EXPECT_EQ(snap::economy_opt_value(economy, "market_pe").refusal().text,
              "snapshot field economy.market_pe is Some(inf), and it must be finite or None");
    EXPECT_EQ(snap::economy_opt_value(economy, "cpi").value(), std::nullopt);
    EXPECT_EQ(snap::economy_value(economy, "cpi").refusal().text,
              "snapshot field economy.cpi must be a number, got NoneType");
}

// With the gate off the map is not judged at all: a stored NaN and an absent key both give an
// empty result. With the gate on the field has to be finite, and the integer 2 is converted to
// 2.0.
TEST(SnapshotPieces, GatedFiniteReadsOnlyUnderItsGate) {
    const SnapshotMap map = one("fed_stress_vix_max", snap::float_value(NaN));
    EXPECT_EQ(snap::read_gated_finite(map, "", "fed_stress_vix_max", false).value(), std::nullopt);
    EXPECT_EQ(snap::read_gated_finite(map, "", "absent", false).value(), std::nullopt);
    EXPECT_EQ(snap::read_gated_finite(map, "", "fed_stress_vix_max", true).refusal().text,
              "snapshot field fed_stress_vix_max is NaN, and it must be finite");
    EXPECT_EQ(snap::read_gated_finite(one("k", snap::int_value(2)), "", "k", true).value(), 2.0);
}

TEST(SnapshotPieces, GeneratorsRebuildFromWordBitsAndSaturatingCounts) {
    // Ten generators fit in each array: three words apiece in rng and two counts apiece in counts.
    // Generator 7 therefore starts at index 21 in the first and at index 14 in the second.
    std::vector<double> rng(30, 0.0);
    std::vector<double> counts(20, 0.0);
    const std::uint64_t nan_state = 0x7FF0000000000001;  // a signalling NaN pattern
    const std::uint64_t increment = 0xFFFFFFFFFFFFFFFF;
    // State and increment are 64-bit integers carried as the bits of a double, so they must be
    // moved by bit pattern and never converted by value. The third word, the spare, is an ordinary
    // number.
    rng[3 * 7] = std::bit_cast<double>(nan_state);
    rng[3 * 7 + 1] = std::bit_cast<double>(increment);
    rng[3 * 7 + 2] = 0.5;
    counts[14] = 12.0;
    // Far above the largest 64-bit count, so the conversion has to stop at the maximum, 2^64 - 1.
    // A plain cast of such a double to an integer would be undefined behaviour.
    counts[15] = 1e30;
    const qv::RngParts parts = snap::generator_from(rng, counts, 7);
    EXPECT_EQ(parts.state, nan_state);
    EXPECT_EQ(parts.increment, increment);
    EXPECT_EQ(parts.spare, 0.5);
    EXPECT_EQ(parts.uniforms, 12U);
    EXPECT_EQ(parts.normals, ~std::uint64_t{0});
    // The arguments are state, increment, spare and the two counts. Negative zero still has its
    // sign bit, so the increment becomes 0x8000000000000000. A NaN spare means there is none, and
    // a NaN or negative count becomes 0.
    const qv::RngParts none = snap::generator_from_words(0.0, -0.0, NaN, NaN, -3.0);
    EXPECT_EQ(none.spare, std::nullopt);
    EXPECT_EQ(none.increment, 0x8000000000000000U);
    EXPECT_EQ(none.uniforms, 0U);
    EXPECT_EQ(none.normals, 0U);
}

// ---- Publication records --------------------------------------------------------------------

SnapshotMap gdp_entries(Value days, Value values) {
    SnapshotMap map;
    map.put("published", snap::float_value(2.5));
    map.put("quarter", snap::int_value(-3));
    map.put("count", snap::bool_value(true));
    map.put("sum", snap::float_value(NaN));
    map.put("pending_days", std::move(days));
    map.put("pending_values", std::move(values));
    return map;
}

// Days and figures are stored as two parallel sequences and joined by position. Day 10 stays ahead
// of day 1, so the queue is not sorted. A list and a tuple are both accepted, and a bool passes as
// an integer: true becomes day 1 and a count of 1.
TEST(SnapshotPublication, GdpRecordReadsPairsInQueueOrder) {
    const qv::Outcome<qv::GdpPublication> read = snap::gdp_publication_from(gdp_entries(
        snap::list_value({snap::int_value(10), snap::bool_value(true)}),
        snap::tuple_value({snap::float_value(1.5), snap::int_value(2)})));
    ASSERT_TRUE(read.ok()) << read.refusal().text;
    const qv::GdpPublication& g = read.value();
    ASSERT_EQ(g.pending.size(), 2U);
    EXPECT_EQ(g.pending[0].release_day, 10);
    EXPECT_EQ(g.pending[0].figure, 1.5);
    EXPECT_EQ(g.pending[1].release_day, 1);
    EXPECT_EQ(g.pending[1].figure, 2.0);
    EXPECT_EQ(g.published, 2.5);
    EXPECT_EQ(g.quarter, -3);
    EXPECT_EQ(g.count, 1U);
    // A NaN sum is accepted and kept, and needs isnan because it would fail an equality check.
    EXPECT_TRUE(std::isnan(g.sum));

    struct Case {
        const char* name;
        SnapshotMap entries;
        const char* expected;
    };
    SnapshotMap count_uint = gdp_entries(snap::list_value({}), snap::list_value({}));
    // Index 2 is "count" by the order of puts in gdp_entries. Both queues are empty, so the count
    // is the one thing left to refuse.
    count_uint.entries[2].value = uint_value(TWO_63);
    // The float-day row also has one day against no figures, yet it expects the message about the
    // item's type, so item types are checked before the lengths are compared.
    const Case refusals[] = {
        {"float day",
         gdp_entries(snap::list_value({snap::float_value(1.0)}), snap::list_value({})),
         "snapshot field economy.gdp_publication.pending_days must be a list of integers, and "
         "it holds a float"},
        {"lengths differ",
         gdp_entries(snap::list_value({snap::int_value(1)}), snap::list_value({})),
         "snapshot economy.gdp_publication has 1 pending release days and 0 pending figures "
         "(gdp_publication_lag)"},
        {"values not numbers",
         gdp_entries(snap::list_value({}), snap::str_value("x")),
         "snapshot field economy.gdp_publication.pending_values must be a list of numbers, got "
         "str"},
        {"count out of range", count_uint,
         "snapshot field economy.gdp_publication.count must be a whole number, got "
         "9223372036854775808, which is out of range"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snap::gdp_publication_from(c.entries).refusal().text, c.expected);
    }
}

// Valid scalars around two varying queues, as for the other record. The key is the largest
// unsigned value, which read_int<std::uint64_t> would refuse, so it needs a reader that takes the
// full range. "published" must stay second, because a test overwrites entries[1].
SnapshotMap cycle_entries(Value closes, Value phases) {
    SnapshotMap map;
    map.put("key", uint_value(~std::uint64_t{0}));
    map.put("published", snap::str_value("peak"));
    map.put("last_true", snap::str_value("trough"));
    map.put("closes", snap::int_value(7));
    map.put("turns", snap::int_value(3));
    map.put("pending_closes", std::move(closes));
    map.put("pending_phases", std::move(phases));
    return map;
}

// Phases are stored as names and come back as CyclePhase values, paired with closes by position.
// Two entries with the same close, 10, are both kept, in order.
TEST(SnapshotPublication, CycleRecordReadsPhasesByNameAndRefusesOthers) {
    using qv::economy::CyclePhase;
    const qv::Outcome<qv::CyclePublication> read = snap::cycle_publication_from(cycle_entries(
        snap::list_value({snap::int_value(10), snap::int_value(10)}),
        snap::list_value({snap::str_value("recovery"), snap::str_value("expansion")})));
    ASSERT_TRUE(read.ok()) << read.refusal().text;
    const qv::CyclePublication& c = read.value();
    ASSERT_EQ(c.pending.size(), 2U);
    EXPECT_EQ(c.pending[0].close, 10);
    EXPECT_EQ(c.pending[0].phase, CyclePhase::recovery);
    EXPECT_EQ(c.pending[1].phase, CyclePhase::expansion);
    EXPECT_EQ(c.key, ~std::uint64_t{0});
    EXPECT_EQ(c.published, CyclePhase::peak);
    EXPECT_EQ(c.last_true, CyclePhase::trough);
    EXPECT_EQ(c.closes, 7);
    EXPECT_EQ(c.turns, 3U);

    struct Case {
        const char* name;
        SnapshotMap entries;
        const char* expected;
    };
    SnapshotMap bad_published = cycle_entries(snap::list_value({}), snap::list_value({}));
    // Differs from the valid "peak" in its capital letter alone, which shows that phase names are
    // matched by case.
    bad_published.entries[1].value = snap::str_value("Peak");
    // An unknown name is quoted in the refusal with its newline escaped as a backslash and n, so
    // the message stays on one line. An integer is refused by type, even 0, so enumerator numbers
    // are not accepted in place of names. The string-close row also has unequal lengths, and the
    // type message comes first.
    const Case refusals[] = {
        {"unknown phase name",
         cycle_entries(snap::list_value({snap::int_value(1)}),
                       snap::list_value({snap::str_value("boom\n")})),
         "snapshot field economy.cycle_publication.pending_phases holds \"boom\\n\", which is not "
         "a cycle phase"},
        {"integer phase",
         cycle_entries(snap::list_value({snap::int_value(1)}),
                       snap::list_value({snap::int_value(0)})),
         "snapshot field economy.cycle_publication.pending_phases must be a list of cycle "
         "phases, and it holds a int"},
        {"lengths differ",
         cycle_entries(snap::list_value({}), snap::list_value({snap::str_value("peak")})),
         "snapshot economy.cycle_publication has 0 pending closes and 1 pending phases "
         "(cycle_publication_lag_draw)"},
        {"published not a phase", bad_published,
         "snapshot field economy.cycle_publication.published holds \"Peak\", which is not a "
         "cycle phase"},
        {"string close",
         cycle_entries(snap::list_value({snap::str_value("1")}), snap::list_value({})),
         "snapshot field economy.cycle_publication.pending_closes must be a list of integers, "
         "and it holds a str"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snap::cycle_publication_from(c.entries).refusal().text, c.expected);
    }
}

}  // namespace
