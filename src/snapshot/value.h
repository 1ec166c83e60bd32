#pragma once
// The state snapshot as a tree of typed values: an ordered map of text keys at the root, ten
// kinds of value below it, and the typed readers every snapshot reader goes through. A reader
// returns the typed value or refuses with a text naming the field by its full path; nothing
// here touches an engine.
//
// The tree mirrors the Python objects it converts to one for one (bool, int, float, str,
// bytes, list, tuple, dict, None), so the conversion either way is a plain walk over kind().

#include "economy/state.h"
#include "outcome.h"
#include "price_field.h"
#include "rng.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

namespace economy {
struct GdpPublication;
struct CyclePublication;
}  // namespace economy
using economy::CyclePublication;
using economy::GdpPublication;

namespace snapshot {

struct SnapshotValue;
struct SnapshotEntry;

/// An ordered list of (key, value) entries in insertion order. Keys are not unique by
/// construction: put never looks for an existing key and get returns the first match.
struct SnapshotMap {
    std::vector<SnapshotEntry> entries;

    /// The value of the first entry whose key equals `key` byte for byte, or null.
    const SnapshotValue* get(std::string_view key) const;
    /// Appends (key, value); no duplicate check.
    void put(std::string key, SnapshotValue value);
};

/// The ten kinds of value, in tag order.
enum class SnapshotKind : std::uint8_t {
    none = 0,
    boolean = 1,
    integer = 2,           // signed 64-bit
    unsigned_integer = 3,  // unsigned 64-bit, only from 2^63 when it came from Python
    real = 4,
    text = 5,
    bytes = 6,
    list = 7,
    tuple = 8,
    dict = 9,
};

/// One value of the tree. The variant's index is the kind's tag.
struct SnapshotValue {
    struct None {};
    struct Bool {
        bool value;
    };
    struct Int {
        std::int64_t value;
    };
    struct UInt {
        std::uint64_t value;
    };
    struct Float {
        double value;  // any bit pattern, NaN payloads included
    };
    struct Str {
        std::string value;  // UTF-8
    };
    struct Bytes {
        std::vector<std::uint8_t> value;  // any length
    };
    struct List {
        std::vector<SnapshotValue> items;
    };
    struct Tuple {
        std::vector<SnapshotValue> items;
    };
    struct Dict {
        SnapshotMap map;
    };

    std::variant<None, Bool, Int, UInt, Float, Str, Bytes, List, Tuple, Dict> data;

    SnapshotKind kind() const { return static_cast<SnapshotKind>(data.index()); }

    /// Bool as 0.0 or 1.0, Int and UInt converted (rounded to nearest), Float itself; nothing
    /// for every other kind.
    std::optional<double> number() const;

    /// The items of a List or Tuple, else null.
    const std::vector<SnapshotValue>* items() const;
};

struct SnapshotEntry {
    std::string key;
    SnapshotValue value;
};

// ---- Building values ------------------------------------------------------------------------

SnapshotValue none_value();
SnapshotValue bool_value(bool value);
SnapshotValue int_value(std::int64_t value);
/// A Float holding a number of the engine's state, a NaN of any sign or payload as the canonical
/// NaN: a snapshot must not depend on the platform that made its NaNs.
SnapshotValue float_value(double value);
/// A Float holding `value`'s bits as they are: a generator word (an integer's bits, which may
/// form any NaN) or a number read from a caller, which restore must see unchanged.
SnapshotValue exact_float_value(double value);
SnapshotValue str_value(std::string value);
SnapshotValue list_value(std::vector<SnapshotValue> items);
SnapshotValue tuple_value(std::vector<SnapshotValue> items);
SnapshotValue dict_value(SnapshotMap map);
/// An unsigned counter or key: Int below 2^63, UInt when its top bit is set.
SnapshotValue int_or_uint_value(std::uint64_t value);
/// Bytes of each value's eight little-endian bytes, in order (empty for no values), every NaN as
/// the canonical one.
SnapshotValue packed_value(std::span<const double> values);
/// A List of one Float per value, as float_value writes it.
SnapshotValue float_list_value(std::span<const double> values);

/// The Python type name of a kind: "NoneType", "bool", "int", "float", "str", "bytes",
/// "list", "tuple" or "dict".
std::string_view type_name(SnapshotKind kind);

// ---- Errors ---------------------------------------------------------------------------------

/// The refusal of a snapshot reader: a validation refusal carrying the message alone.
using SnapshotError = Refusal;

/// A SnapshotError with `message`.
SnapshotError snapshot_error(std::string message);

/// "snapshot field {path} is {value}, and it must be finite".
SnapshotError not_finite_refusal(std::string_view path, double value);

/// "snapshot field {path} must be {rule}, got {value}": a number outside its domain.
SnapshotError outside_domain(std::string_view path, std::string_view rule, double value);

// ---- Typed readers --------------------------------------------------------------------------
// Each takes the map, the path prefix of the enclosing map ("" at the top level, "economy.",
// "book.orders[]." ...) and the key. A missing key is refused with "snapshot has no {}{}".

/// Bool, Int, UInt or Float as a double; NaN and infinities pass.
[[nodiscard]] Outcome<double> read_number(const SnapshotMap& map, std::string_view prefix,
                                          std::string_view key);
/// read_number, then the value must be finite.
[[nodiscard]] Outcome<double> read_finite(const SnapshotMap& map, std::string_view prefix,
                                          std::string_view key);
/// None as nothing, a number as a present double.
[[nodiscard]] Outcome<std::optional<double>> read_opt_number(const SnapshotMap& map,
                                                             std::string_view prefix,
                                                             std::string_view key);
/// A List or Tuple of numbers, in item order.
[[nodiscard]] Outcome<std::vector<double>> read_numbers(const SnapshotMap& map,
                                                        std::string_view prefix,
                                                        std::string_view key);
/// Bool as 0 or 1, or an Int within T's range. T is one of std::int32_t, std::uint32_t,
/// std::uint16_t, std::int64_t or std::uint64_t (0 to 2^63 - 1: Int only; see read_u64).
template <class T>
[[nodiscard]] Outcome<T> read_int(const SnapshotMap& map, std::string_view prefix,
                                  std::string_view key);
/// Bool as 0 or 1, an Int from 0, or a UInt: the whole unsigned 64-bit range.
[[nodiscard]] Outcome<std::uint64_t> read_u64(const SnapshotMap& map, std::string_view prefix,
                                              std::string_view key);
/// Bool only; the integers 0 and 1 are refused.
[[nodiscard]] Outcome<bool> read_bool(const SnapshotMap& map, std::string_view prefix,
                                      std::string_view key);
/// A Str, borrowed from the map.
[[nodiscard]] Outcome<std::string_view> read_str(const SnapshotMap& map, std::string_view prefix,
                                                 std::string_view key);
/// None as nothing, a Str as an owned copy.
[[nodiscard]] Outcome<std::optional<std::string>> read_opt_str(const SnapshotMap& map,
                                                               std::string_view prefix,
                                                               std::string_view key);
/// A Dict's map, borrowed.
[[nodiscard]] Outcome<const SnapshotMap*> read_map(const SnapshotMap& map, std::string_view prefix,
                                                   std::string_view key);
/// A List's or Tuple's items, borrowed; `what` words the expected shape in the refusal.
[[nodiscard]] Outcome<std::span<const SnapshotValue>> read_items(const SnapshotMap& map,
                                                                 std::string_view prefix,
                                                                 std::string_view key,
                                                                 std::string_view what);
/// Bytes of a whole number of little-endian doubles, as doubles.
[[nodiscard]] Outcome<std::vector<double>> read_buffer(const SnapshotMap& map,
                                                       std::string_view prefix,
                                                       std::string_view key);
/// The value of any kind, borrowed.
[[nodiscard]] Outcome<const SnapshotValue*> field(const SnapshotMap& map, std::string_view prefix,
                                                  std::string_view key);

extern template Outcome<std::int32_t> read_int<std::int32_t>(const SnapshotMap&, std::string_view,
                                                             std::string_view);
extern template Outcome<std::uint32_t> read_int<std::uint32_t>(const SnapshotMap&,
                                                               std::string_view, std::string_view);
extern template Outcome<std::uint16_t> read_int<std::uint16_t>(const SnapshotMap&,
                                                               std::string_view, std::string_view);
extern template Outcome<std::int64_t> read_int<std::int64_t>(const SnapshotMap&, std::string_view,
                                                             std::string_view);
extern template Outcome<std::uint64_t> read_int<std::uint64_t>(const SnapshotMap&,
                                                               std::string_view, std::string_view);

/// An economy double: read_finite with prefix "economy.".
[[nodiscard]] Outcome<double> economy_value(const SnapshotMap& economy, std::string_view key);
/// An economy optional double (market_pe): None or a finite number.
[[nodiscard]] Outcome<std::optional<double>> economy_opt_value(const SnapshotMap& economy,
                                                               std::string_view key);

// ---- Other pieces ---------------------------------------------------------------------------

/// "snapshot field {prefix}{key} must be {what}, and it holds a {type}" for a bad list item.
SnapshotError wrong_item(std::string_view prefix, std::string_view key, std::string_view what,
                         SnapshotKind item);

/// Refuses when `carried` differs from `held`, naming `key` alone.
[[nodiscard]] std::optional<SnapshotError> check_len(std::string_view key, std::size_t carried,
                                                     std::size_t held);

/// "['a', 'b']": each name in single quotes, unescaped; "[]" for none.
std::string py_names(std::span<const std::string_view> names);

/// A key carried only under a model condition (or only while it holds something).
struct Gated {
    std::string key;
    std::string wording;  // the condition in words, after "when"
    bool carried;         // the condition holds for this engine
    bool while_held;      // absent is accepted even while carried
};

/// The key-set check: the refusal text, or nothing when nothing is missing or unexpected.
/// `label` is the subject of the message ("this snapshot", "snapshot field rates").
[[nodiscard]] std::optional<std::string> key_mismatch(std::string_view label,
                                                      const SnapshotMap& map,
                                                      std::span<const std::string_view> required,
                                                      std::span<const Gated> gated,
                                                      std::span<const std::string_view> optional);

/// key_mismatch with only required keys, as a refusal.
[[nodiscard]] std::optional<SnapshotError> check_keys(std::string_view label,
                                                      const SnapshotMap& map,
                                                      std::span<const std::string_view> required);

/// Appended to a key-set refusal of the top level, the economy, the central bank and the
/// columns when the snapshot carries no state_schema.
extern const std::string_view NO_VERSION_PARAGRAPH;

/// Restore's key-set check of one of those four maps: key_mismatch, with the no-version
/// paragraph appended when `snapshot` (the root) carries no state_schema.
[[nodiscard]] std::optional<SnapshotError> check_snapshot_keys(
    const SnapshotMap& snapshot, std::string_view label, const SnapshotMap& map,
    std::span<const std::string_view> required, std::span<const Gated> gated,
    std::span<const std::string_view> optional);

// The per-instrument columns are the core's (price_field.h); the snapshot names them here too.
using qv::parse_column;
using qv::PRICE_FIELD_COUNT;
using qv::PriceField;

/// The double whose eight little-endian bytes start at `offset`, its bits as they are.
/// Precondition: offset + 8 <= bytes.size(). Inline: the domain walk reads every packed value
/// with it, in place.
inline double f64_le_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&bits, bytes.data() + offset, sizeof bits);
    } else {
        for (std::size_t b = 0; b < 8; ++b) bits |= std::uint64_t{bytes[offset + b]} << (8 * b);
    }
    return std::bit_cast<double>(bits);
}

/// The bytes as little-endian doubles, size / 8 of them; a trailing remainder is ignored.
std::vector<double> f64s_of(std::span<const std::uint8_t> bytes);

/// The GDP publication record from the entries of economy.gdp_publication (key set checked).
[[nodiscard]] Outcome<GdpPublication> gdp_publication_from(const SnapshotMap& entries);
/// The cycle publication record from the entries of economy.cycle_publication (key set
/// checked).
[[nodiscard]] Outcome<CyclePublication> cycle_publication_from(const SnapshotMap& entries);

// ---- Small pieces restore calls -------------------------------------------------------------

/// A column setter's refusal framed as "snapshot column {quoted name}: {text}".
SnapshotError column_refusal(std::string_view column, std::string_view text);

/// Stream `stream`'s position from `rng` items 3i..3i+2 and `draw_counts` items 2i, 2i+1.
/// Preconditions: rng holds 30 values, draw_counts 20, stream < 10.
RngParts generator_from(std::span<const double> rng, std::span<const double> draw_counts,
                        std::size_t stream);
/// A position from its stored words: state and increment are the doubles' bits, the spare is
/// absent when NaN, and the counts saturate to unsigned 64-bit (NaN and negatives give 0).
RngParts generator_from_words(double state, double increment, double spare, double uniforms,
                              double normals);

/// The refusal of a draw_overlay item of kind `item`.
SnapshotError overlay_item_refusal(SnapshotKind item);
/// "snapshot field session_news must be a list of dicts".
SnapshotError news_list_refusal();

/// With `gate` on, `key` read as a finite number (present); with it off, nothing, unread.
[[nodiscard]] Outcome<std::optional<double>> read_gated_finite(const SnapshotMap& map,
                                                               std::string_view prefix,
                                                               std::string_view key, bool gate);

/// Whether any of the three per-company sequences holds +inf or -inf (NaN does not count).
bool has_infinite_fundamental(std::span<const double> eps,
                              std::span<const double> book_value_per_share,
                              std::span<const double> revenue_growth);

}  // namespace snapshot
}  // namespace qv
