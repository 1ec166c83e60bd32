/*
 * Builds, reads and checks the tree of tagged values a snapshot is made of. Builder functions wrap
 * plain values, and the typed readers look a key up in a SnapshotMap and give back either the
 * value or a refusal that names the field's full path. Key checks compare a map's keys with what
 * the engine's state carries and word the difference. On top of these, the two publication readers
 * and the generator helpers rebuild engine records. Views, spans and pointers that readers return
 * refer into the map, which must stay alive and unchanged while they are used.
 */
#include "snapshot/value.h"

#include "engine/engine.h"
#include "message_format.h"
#include "numeric.h"
#include "snapshot/packed_doubles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace qv::snapshot {

namespace {

using Value = SnapshotValue;

// "{prefix}{key}": the field's full path.
std::string path(std::string_view prefix, std::string_view key) {
    // The prefix brings its own trailing dot: "economy." and "market_pe" give "economy.market_pe".
    // Top-level fields pass an empty prefix.
    std::string out(prefix);
    out += key;
    return out;
}

// For an absent key only; a key that is present and holds None is handled by the readers as a
// kind.
SnapshotError missing(std::string_view prefix, std::string_view key) {
    return snapshot_error("snapshot has no " + path(prefix, key));
}

// "snapshot field {}{} must be {what}, got {got}".
SnapshotError wrong_kind(std::string_view prefix, std::string_view key, std::string_view what,
                         std::string_view got) {
    return snapshot_error("snapshot field " + path(prefix, key) + " must be " + std::string(what) +
                          ", got " + std::string(got));
}

SnapshotError not_finite(std::string_view prefix, std::string_view key, double value) {
    return not_finite_refusal(path(prefix, key), value);
}

// Gives null for another alternative instead of throwing, so callers can test and use it in one
// step. The pointer refers into the value.
template <class Alternative>
const Alternative* as(const Value& value) {
    return std::get_if<Alternative>(&value.data);
}

// The range and wording of each read_int width.
template <class T>
struct IntWidth;
// Each specialisation holds its limits as signed 64-bit numbers, because read_int compares in that
// type before it narrows.
template <>
struct IntWidth<std::int32_t> {
    static constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    static constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    static constexpr std::string_view what = "an integer";
};
// The lower limit of 0 is what turns a negative number away before the cast could wrap it.
template <>
struct IntWidth<std::uint32_t> {
    static constexpr std::int64_t low = 0;
    static constexpr std::int64_t high = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::string_view what = "a whole number";
};
template <>
struct IntWidth<std::uint16_t> {
    static constexpr std::int64_t low = 0;
    static constexpr std::int64_t high = std::numeric_limits<std::uint16_t>::max();
    static constexpr std::string_view what = "an integer from 0 to 65535";
};
// The limits span the whole type, so for this width the range check in read_int cannot fail.
template <>
struct IntWidth<std::int64_t> {
    static constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    static constexpr std::string_view what = "an integer";
};
// The upper limit is the signed maximum, as the comparison runs in signed 64 bits. A field that
// needs the full unsigned range is read with read_u64 instead.
template <>
struct IntWidth<std::uint64_t> {
    static constexpr std::int64_t low = 0;
    static constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    static constexpr std::string_view what = "a whole number";
};

// A Bool or an Int as a signed 64-bit integer; nothing for any other kind.
std::optional<std::int64_t> whole_of(const Value& value) {
    // True and false count as 1 and 0, as they do in Python. A UInt gives nothing, and so does a
    // Float, even a whole one such as 3.0.
    if (const auto* b = as<Value::Bool>(value)) return b->value ? 1 : 0;
    if (const auto* i = as<Value::Int>(value)) return i->value;
    return std::nullopt;
}

// The pending closes or release days: Bool or Int items as signed 64-bit integers.
Outcome<std::vector<std::int64_t>> read_whole_items(const SnapshotMap& map,
                                                    std::string_view prefix,
                                                    std::string_view key) {
    constexpr std::string_view what = "a list of integers";
    Outcome<std::span<const Value>> items = read_items(map, prefix, key, what);
    if (!items) return items.refusal();
    std::vector<std::int64_t> out;
    out.reserve(items.value().size());
    // The first item of a wrong kind refuses the whole list, so a caller gets a complete list or
    // none.
    for (const Value& item : items.value()) {
        const std::optional<std::int64_t> whole = whole_of(item);
        if (!whole) return wrong_item(prefix, key, what, item.kind());
        out.push_back(*whole);
    }
    return out;
}

// A phase name read from a Str field.
Outcome<economy::CyclePhase> read_phase(const SnapshotMap& map, std::string_view prefix,
                                        std::string_view key) {
    // Two separate refusals are possible: the field is absent or not a string, or the string names
    // no known phase.
    Outcome<std::string_view> name = read_str(map, prefix, key);
    if (!name) return name.refusal();
    const std::optional<economy::CyclePhase> phase = economy::cycle_phase_from_name(name.value());
    if (!phase) {
        return snapshot_error("snapshot field " + path(prefix, key) + " holds " +
                              quote_name(name.value()) + ", which is not a cycle phase");
    }
    return *phase;
}

}  // namespace

// ---- Map and value --------------------------------------------------------------------------

const SnapshotValue* SnapshotMap::get(std::string_view key) const {
    // A linear scan in which the first match wins, so with a key present twice the earlier entry
    // is the one read. The pointer is good until the entries change.
    for (const SnapshotEntry& entry : entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Appends without looking for an existing key. Insertion order is kept, and a repeated key leaves
// both entries in the map.
void SnapshotMap::put(std::string key, SnapshotValue value) {
    entries.push_back(SnapshotEntry{std::move(key), std::move(value)});
}

// Covers the four numeric kinds, with bools as 1.0 or 0.0. Integers beyond 2^53 may round, and NaN
// or infinity in a Float passes through, so finiteness is for the caller to check.
std::optional<double> SnapshotValue::number() const {
    switch (kind()) {
    case SnapshotKind::boolean:
        return std::get<Bool>(data).value ? 1.0 : 0.0;
    case SnapshotKind::integer:
        return static_cast<double>(std::get<Int>(data).value);
    case SnapshotKind::unsigned_integer:
        return static_cast<double>(std::get<UInt>(data).value);
    case SnapshotKind::real:
        return std::get<Float>(data).value;
    default:
        return std::nullopt;
    }
}

// Lists and tuples are treated alike, so readers built on this accept either. Null means the value
// is neither.
const std::vector<SnapshotValue>* SnapshotValue::items() const {
    if (const auto* list = as<List>(*this)) return &list->items;
    if (const auto* tuple = as<Tuple>(*this)) return &tuple->items;
    return nullptr;
}

SnapshotValue none_value() { return Value{Value::None{}}; }
SnapshotValue bool_value(bool value) { return Value{Value::Bool{value}}; }
SnapshotValue int_value(std::int64_t value) { return Value{Value::Int{value}}; }
// Goes through with_canonical_nan so that differing NaN bit patterns do not produce differing
// snapshots.
SnapshotValue float_value(double value) { return exact_float_value(with_canonical_nan(value)); }
// Leaves the bits untouched. That matters for a double that carries raw bits, like the words
// generator_from_words casts back, where replacing a NaN pattern would change the number carried.
SnapshotValue exact_float_value(double value) { return Value{Value::Float{value}}; }
SnapshotValue str_value(std::string value) { return Value{Value::Str{std::move(value)}}; }
SnapshotValue list_value(std::vector<SnapshotValue> items) {
    return Value{Value::List{std::move(items)}};
}
SnapshotValue tuple_value(std::vector<SnapshotValue> items) {
    return Value{Value::Tuple{std::move(items)}};
}
SnapshotValue dict_value(SnapshotMap map) { return Value{Value::Dict{std::move(map)}}; }

// 2^63 - 1 is still an Int and 2^63 is the first UInt. A UInt made here thus lies above the signed
// range, which is why read_int can call it out of range without comparing.
SnapshotValue int_or_uint_value(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value{Value::UInt{value}};
    return int_value(static_cast<std::int64_t>(value));
}

// Sizes the buffer first because pack_f64_le fills a span and cannot grow it. read_buffer is the
// reading counterpart.
SnapshotValue packed_value(std::span<const double> values) {
    std::vector<std::uint8_t> bytes(packed_size(values.size()));
    pack_f64_le(values, bytes);
    return Value{Value::Bytes{std::move(bytes)}};
}

// Items go through float_value, so NaNs in the list are canonical, in contrast to
// exact_float_value.
SnapshotValue float_list_value(std::span<const double> values) {
    std::vector<SnapshotValue> items;
    items.reserve(values.size());
    for (const double value : values) items.push_back(float_value(value));
    return list_value(std::move(items));
}

std::string_view type_name(SnapshotKind kind) {
    // Indexed by the enum's numeric value, so the order must match SnapshotKind and a new kind
    // needs an entry here. Signed and unsigned integers both show as "int". The views point to
    // literals and stay valid.
    static constexpr std::array<std::string_view, 10> names = {
        "NoneType", "bool", "int", "int", "float", "str", "bytes", "list", "tuple", "dict"};
    return names[static_cast<std::size_t>(kind)];
}

// The other refusals here are built through this function, which gives them one common error form.
SnapshotError snapshot_error(std::string message) { return validation_refusal(std::move(message)); }

SnapshotError not_finite_refusal(std::string_view path, double value) {
    return snapshot_error(snapshot_not_finite_text(path, value));
}

// Takes a path that is already complete, so the key passed on is empty and the rule fills the
// "must be" part of the message.
SnapshotError outside_domain(std::string_view path, std::string_view rule, double value) {
    return wrong_kind(path, "", rule, render_number(value));
}

// ---- Typed readers --------------------------------------------------------------------------

Outcome<double> read_number(const SnapshotMap& map, std::string_view prefix,
                            std::string_view key) {
    // Accepts bools and both integer kinds as well as floats, and lets NaN and infinity through.
    // None is refused as a wrong kind.
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    const std::optional<double> number = value->number();
    if (!number) return wrong_kind(prefix, key, "a number", type_name(value->kind()));
    return *number;
}

Outcome<double> read_finite(const SnapshotMap& map, std::string_view prefix,
                            std::string_view key) {
    // A refusal from read_number is returned as it is; the finiteness test runs only once there is
    // a number to look at.
    Outcome<double> number = read_number(map, prefix, key);
    if (number && !std::isfinite(number.value())) return not_finite(prefix, key, number.value());
    return number;
}

Outcome<std::optional<double>> read_opt_number(const SnapshotMap& map, std::string_view prefix,
                                               std::string_view key) {
    // The key must exist even when there is no value: None gives an empty optional, an absent key
    // is a refusal. Finiteness is not tested.
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    if (value->kind() == SnapshotKind::none) return std::optional<double>{};
    const std::optional<double> number = value->number();
    if (!number) return wrong_kind(prefix, key, "a number or None", type_name(value->kind()));
    return number;
}

Outcome<std::vector<double>> read_numbers(const SnapshotMap& map, std::string_view prefix,
                                          std::string_view key) {
    constexpr std::string_view what = "a list of numbers";
    // Uses the same description for a field that is no list and for a bad item inside one, so both
    // refusals name the same expectation.
    Outcome<std::span<const Value>> items = read_items(map, prefix, key, what);
    if (!items) return items.refusal();
    std::vector<double> out;
    out.reserve(items.value().size());
    for (const Value& item : items.value()) {
        const std::optional<double> number = item.number();
        if (!number) return wrong_item(prefix, key, what, item.kind());
        out.push_back(*number);
    }
    return out;
}

// Works in three steps: refuse a UInt, turn a Bool or Int into a signed 64-bit number, then
// compare it with the width's limits. A Float is refused even when it is whole.
template <class T>
Outcome<T> read_int(const SnapshotMap& map, std::string_view prefix, std::string_view key) {
    using Width = IntWidth<T>;
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // Handled first because whole_of yields nothing for a UInt, and the general message would then
    // read "must be an integer, got int". This way the text shows the number itself.
    if (const auto* big = as<Value::UInt>(*value)) {
        return snapshot_error("snapshot field " + path(prefix, key) + " must be " +
                              std::string(Width::what) + ", got " + std::to_string(big->value) +
                              ", which is out of range");
    }
    const std::optional<std::int64_t> whole = whole_of(*value);
    if (!whole) return wrong_kind(prefix, key, Width::what, type_name(value->kind()));
    // For the 16-bit width, 70000 is refused with "must be an integer from 0 to 65535, got 70000".
    // After this test the cast below cannot lose bits.
    if (*whole < Width::low || *whole > Width::high)
        return wrong_kind(prefix, key, Width::what, std::to_string(*whole));
    return static_cast<T>(*whole);
}

// The template's body is in a source file, so callers elsewhere link against these instantiations.
// A new width needs an IntWidth specialisation and a line here.
template Outcome<std::int32_t> read_int<std::int32_t>(const SnapshotMap&, std::string_view,
                                                      std::string_view);
template Outcome<std::uint32_t> read_int<std::uint32_t>(const SnapshotMap&, std::string_view,
                                                        std::string_view);
template Outcome<std::uint16_t> read_int<std::uint16_t>(const SnapshotMap&, std::string_view,
                                                        std::string_view);
template Outcome<std::int64_t> read_int<std::int64_t>(const SnapshotMap&, std::string_view,
                                                      std::string_view);
template Outcome<std::uint64_t> read_int<std::uint64_t>(const SnapshotMap&, std::string_view,
                                                        std::string_view);

Outcome<std::uint64_t> read_u64(const SnapshotMap& map, std::string_view prefix,
                                std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // The one integer reader that accepts a UInt, which makes values from 2^63 upwards readable.
    if (const auto* big = as<Value::UInt>(*value)) return big->value;
    const std::optional<std::int64_t> whole = whole_of(*value);
    // A negative Int prints its type name, not its value.
    if (!whole || *whole < 0) {
        return wrong_kind(prefix, key, "a whole number from 0 to 2**64 - 1",
                          type_name(value->kind()));
    }
    // The value is known to be zero or more here, so the conversion is exact.
    return static_cast<std::uint64_t>(*whole);
}

Outcome<bool> read_bool(const SnapshotMap& map, std::string_view prefix, std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // Strict in one direction: an Int of 1 is not taken as a bool, although the integer readers
    // take a bool as 0 or 1.
    if (const auto* b = as<Value::Bool>(*value)) return b->value;
    return wrong_kind(prefix, key, "a bool", type_name(value->kind()));
}

Outcome<std::string_view> read_str(const SnapshotMap& map, std::string_view prefix,
                                   std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // Returns a view of the text stored in the map, not a copy; read_opt_str copies instead.
    if (const auto* s = as<Value::Str>(*value)) return std::string_view(s->value);
    return wrong_kind(prefix, key, "a string", type_name(value->kind()));
}

Outcome<std::optional<std::string>> read_opt_str(const SnapshotMap& map, std::string_view prefix,
                                                 std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // None becomes an empty optional inside a successful result, which callers must keep apart
    // from a refusal.
    if (value->kind() == SnapshotKind::none) return std::optional<std::string>{};
    if (const auto* s = as<Value::Str>(*value)) return std::optional<std::string>{s->value};
    return wrong_kind(prefix, key, "a string or None", type_name(value->kind()));
}

Outcome<const SnapshotMap*> read_map(const SnapshotMap& map, std::string_view prefix,
                                     std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // Points at the nested map in place, so large sections are read without copying.
    if (const auto* d = as<Value::Dict>(*value)) return &d->map;
    return snapshot_error("snapshot field " + path(prefix, key) + " must be a dict");
}

Outcome<std::span<const SnapshotValue>> read_items(const SnapshotMap& map,
                                                   std::string_view prefix, std::string_view key,
                                                   std::string_view what) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    const std::vector<SnapshotValue>* items = value->items();
    if (items == nullptr) return wrong_kind(prefix, key, what, type_name(value->kind()));
    // The span covers the stored items directly. Their kinds are not examined here; the caller
    // tests them one by one.
    return std::span<const SnapshotValue>(*items);
}

Outcome<std::vector<double>> read_buffer(const SnapshotMap& map, std::string_view prefix,
                                         std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    // Takes packed bytes only. A list of numbers under the same key is refused, since read_numbers
    // is the reader for that form.
    const auto* bytes = as<Value::Bytes>(*value);
    if (bytes == nullptr) {
        return snapshot_error("snapshot field " + path(prefix, key) +
                              " must be bytes of little-endian f64s");
    }
    // A double takes eight bytes: 16 bytes give two values, 12 are refused, and an empty buffer
    // gives an empty list. Checked before unpacking because f64s_of would drop the remainder.
    if (bytes->value.size() % 8 != 0) {
        return snapshot_error("snapshot field " + path(prefix, key) + " carries " +
                              std::to_string(bytes->value.size()) +
                              " bytes, which is not a whole number of f64s.");
    }
    return f64s_of(bytes->value);
}

Outcome<const SnapshotValue*> field(const SnapshotMap& map, std::string_view prefix,
                                    std::string_view key) {
    // Checks presence alone and hands back the raw value, for callers that decide on the kind
    // themselves.
    const Value* value = map.get(key);
    if (value == nullptr) return missing(prefix, key);
    return value;
}

Outcome<double> economy_value(const SnapshotMap& economy, std::string_view key) {
    // The map passed in is the economy section itself; the prefix only serves the path in
    // messages.
    return read_finite(economy, "economy.", key);
}

Outcome<std::optional<double>> economy_opt_value(const SnapshotMap& economy,
                                                 std::string_view key) {
    Outcome<std::optional<double>> value = read_opt_number(economy, "economy.", key);
    // The nested tests run in order: the read succeeded, a value is held, and it is finite. None
    // therefore passes, while NaN and infinity are refused.
    if (value && value.value().has_value() && !std::isfinite(*value.value())) {
        return snapshot_error("snapshot field economy." + std::string(key) + " is Some(" +
                              render_number(*value.value()) + "), and it must be finite or None");
    }
    return value;
}

// ---- Other pieces ---------------------------------------------------------------------------

SnapshotError wrong_item(std::string_view prefix, std::string_view key, std::string_view what,
                         SnapshotKind item) {
    // States the kind of the offending item but not its position in the list.
    return snapshot_error("snapshot field " + path(prefix, key) + " must be " + std::string(what) +
                          ", and it holds a " + std::string(type_name(item)));
}

// The result is inverted compared with the readers: an empty optional means the lengths agree, a
// held value is the refusal.
std::optional<SnapshotError> check_len(std::string_view key, std::size_t carried,
                                       std::size_t held) {
    if (carried == held) return std::nullopt;
    return snapshot_error("snapshot field " + std::string(key) + " carries " +
                          std::to_string(carried) + " values and this engine holds " +
                          std::to_string(held) + ".");
}

// Renders names as a Python list: a and b give ['a', 'b'], and no names give [].
std::string py_names(std::span<const std::string_view> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
    out += ']';
    return out;
}

// Gives nothing when the keys fit. Required keys must be present, optional ones may be, and a
// gated key is judged by its gate: carried makes it allowed, and also demanded unless while_held
// is set.
std::optional<std::string> key_mismatch(std::string_view label, const SnapshotMap& map,
                                        std::span<const std::string_view> required,
                                        std::span<const Gated> gated,
                                        std::span<const std::string_view> optional) {
    // The map's keys as a set in byte order: a key written twice counts once.
    std::vector<std::string_view> present;
    // The views refer to the keys inside the map, so nothing is copied. Sorting must come before
    // both the duplicate removal and the binary search, which rely on it.
    present.reserve(map.entries.size());
    for (const SnapshotEntry& entry : map.entries) present.emplace_back(entry.key);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    const auto has = [&present](std::string_view key) {
        return std::binary_search(present.begin(), present.end(), key);
    };
    const auto contains = [](std::span<const std::string_view> keys, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };

    std::vector<std::string_view> missing_keys;
    for (const std::string_view key : required) {
        if (!has(key)) missing_keys.push_back(key);
    }
    // A while_held gate is left out because its key may rightly be absent even when the gate is
    // carried.
    for (const Gated& gate : gated) {
        if (gate.carried && !gate.while_held && !has(gate.key)) missing_keys.emplace_back(gate.key);
    }
    // Required and gated names were collected in two passes; sorting makes the message independent
    // of that. The unexpected list needs no sort, as it is drawn from sorted keys.
    std::sort(missing_keys.begin(), missing_keys.end());

    std::vector<std::string_view> unexpected;
    for (const std::string_view key : present) {
        // A gate that is not carried gives no permission, so its key counts as unexpected unless
        // it is also listed as required or optional.
        const bool is_carried_gate =
            std::any_of(gated.begin(), gated.end(),
                        [key](const Gated& gate) { return gate.carried && gate.key == key; });
        if (!contains(required, key) && !contains(optional, key) && !is_carried_gate)
            unexpected.push_back(key);
    }
    if (missing_keys.empty() && unexpected.empty()) return std::nullopt;

    std::string text = std::string(label) +
                       " does not match the fields this engine's state carries: missing " +
                       py_names(missing_keys) + ", unexpected " + py_names(unexpected) + ".";
    // Adds a sentence for each gate that disagrees with the map, to explain the lists above it. A
    // key present without being carried gets one, and so does a carried key that is absent, unless
    // it is while_held. Gates that agree add nothing.
    for (const Gated& gate : gated) {
        const bool is_present = has(gate.key);
        if (is_present && !gate.carried) {
            text += " " + gate.key + (gate.while_held ? " is carried only when "
                                                      : " is carried exactly when ") +
                    gate.wording + ".";
        } else if (!is_present && gate.carried && !gate.while_held) {
            text += " " + gate.key + " is carried exactly when " + gate.wording + ".";
        }
    }
    return text;
}

// For maps whose keys are fixed: with no gates and no optional keys, the set must equal the
// required one exactly.
std::optional<SnapshotError> check_keys(std::string_view label, const SnapshotMap& map,
                                        std::span<const std::string_view> required) {
    std::optional<std::string> text = key_mismatch(label, map, required, {}, {});
    if (!text) return std::nullopt;
    return snapshot_error(std::move(*text));
}

// Starts with a space because check_snapshot_keys appends it to a finished sentence.
const std::string_view NO_VERSION_PARAGRAPH =
    " This snapshot carries no state_schema, so a release before the version was recorded "
    "wrote it. quorvantis 0.8.5 to 0.8.8 wrote every field version 1 needs, apart from "
    "economy.qe_assets_ratio under a model with qe_pe_stock_gain set. A snapshot missing "
    "anything else was written before 0.8.5, when the session tick was not carried and the day "
    "label and the valuation clock were one field that was not carried either, or it was "
    "edited. A restore cannot know what the missing fields held. Resume it under the release "
    "that wrote it, or replay the run from its Engine.order_log. A caller who knows what a "
    "missing field held can write it into the dict and restore that.";

std::optional<SnapshotError> check_snapshot_keys(const SnapshotMap& snapshot,
                                                 std::string_view label, const SnapshotMap& map,
                                                 std::span<const std::string_view> required,
                                                 std::span<const Gated> gated,
                                                 std::span<const std::string_view> optional) {
    std::optional<std::string> text = key_mismatch(label, map, required, gated, optional);
    if (!text) return std::nullopt;
    // Looks at the top-level snapshot, not at the map being checked, which can be a nested section
    // that has no version of its own.
    if (snapshot.get("state_schema") == nullptr) *text += NO_VERSION_PARAGRAPH;
    return snapshot_error(std::move(*text));
}

std::vector<double> f64s_of(std::span<const std::uint8_t> bytes) {
    // Whole doubles only, with trailing bytes ignored: 16 bytes are read at offsets 0 and 8.
    // read_buffer tests the length before calling.
    std::vector<double> out(bytes.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f64_le_at(bytes, 8 * i);
    return out;
}

// Pending releases are stored as two parallel lists, days and figures, and joined again by index.
// Returns the first refusal met, so the order of the reads decides which fault is reported when
// there are several.
Outcome<GdpPublication> gdp_publication_from(const SnapshotMap& entries) {
    constexpr std::string_view prefix = "economy.gdp_publication.";
    Outcome<std::vector<std::int64_t>> days = read_whole_items(entries, prefix, "pending_days");
    if (!days) return days.refusal();
    Outcome<std::vector<double>> values = read_numbers(entries, prefix, "pending_values");
    if (!values) return values.refusal();
    // Must come before the pairing loop, which indexes both lists by the length of the first: two
    // days and one figure are refused here.
    if (days.value().size() != values.value().size()) {
        return snapshot_error("snapshot economy.gdp_publication has " +
                              std::to_string(days.value().size()) + " pending release days and " +
                              std::to_string(values.value().size()) +
                              " pending figures (gdp_publication_lag)");
    }
    // Read without a finiteness test, as is sum below, so NaN and infinity are accepted in both.
    Outcome<double> published = read_number(entries, prefix, "published");
    if (!published) return published.refusal();
    Outcome<std::int64_t> quarter = read_int<std::int64_t>(entries, prefix, "quarter");
    if (!quarter) return quarter.refusal();
    Outcome<std::uint32_t> count = read_int<std::uint32_t>(entries, prefix, "count");
    if (!count) return count.refusal();
    Outcome<double> sum = read_number(entries, prefix, "sum");
    if (!sum) return sum.refusal();

    // Filled in only after the reads have succeeded, so a half-read record cannot reach the
    // caller.
    GdpPublication record;
    record.pending.reserve(days.value().size());
    for (std::size_t i = 0; i < days.value().size(); ++i)
        record.pending.push_back(PendingGdp{days.value()[i], values.value()[i]});
    record.published = published.value();
    record.quarter = quarter.value();
    record.count = count.value();
    record.sum = sum.value();
    return record;
}

// Same parallel-list form as gdp_publication_from, but the second list holds phase names, which
// are converted while pairing.
Outcome<CyclePublication> cycle_publication_from(const SnapshotMap& entries) {
    constexpr std::string_view prefix = "economy.cycle_publication.";
    constexpr std::string_view phases_what = "a list of cycle phases";
    Outcome<std::vector<std::int64_t>> closes = read_whole_items(entries, prefix, "pending_closes");
    if (!closes) return closes.refusal();
    // Only the list itself is checked at this point; whether the items are strings that name a
    // phase is tested in the loop below.
    Outcome<std::span<const Value>> phases =
        read_items(entries, prefix, "pending_phases", phases_what);
    if (!phases) return phases.refusal();
    if (closes.value().size() != phases.value().size()) {
        return snapshot_error("snapshot economy.cycle_publication has " +
                              std::to_string(closes.value().size()) + " pending closes and " +
                              std::to_string(phases.value().size()) +
                              " pending phases (cycle_publication_lag_draw)");
    }
    CyclePublication record;
    record.pending.reserve(closes.value().size());
    // Equal lengths were established above, so one index serves both lists. A wrong kind and an
    // unknown name give different refusals.
    for (std::size_t i = 0; i < closes.value().size(); ++i) {
        const auto* name = as<Value::Str>(phases.value()[i]);
        if (name == nullptr)
            return wrong_item(prefix, "pending_phases", phases_what, phases.value()[i].kind());
        const std::optional<economy::CyclePhase> phase =
            economy::cycle_phase_from_name(name->value);
        if (!phase) {
            return snapshot_error("snapshot field " + path(prefix, "pending_phases") + " holds " +
                                  quote_name(name->value) + ", which is not a cycle phase");
        }
        record.pending.push_back(PendingPhase{closes.value()[i], *phase});
    }
    // The key may use all 64 bits, hence read_u64 rather than read_int, which would refuse values
    // from 2^63.
    Outcome<std::uint64_t> key = read_u64(entries, prefix, "key");
    if (!key) return key.refusal();
    Outcome<economy::CyclePhase> published = read_phase(entries, prefix, "published");
    if (!published) return published.refusal();
    Outcome<economy::CyclePhase> last_true = read_phase(entries, prefix, "last_true");
    if (!last_true) return last_true.refusal();
    // This is the counter stored under "closes"; the local named closes above holds the list from
    // "pending_closes".
    Outcome<std::int64_t> closes_count = read_int<std::int64_t>(entries, prefix, "closes");
    if (!closes_count) return closes_count.refusal();
    Outcome<std::uint64_t> turns = read_u64(entries, prefix, "turns");
    if (!turns) return turns.refusal();

    record.key = key.value();
    record.published = published.value();
    record.last_true = last_true.value();
    record.closes = closes_count.value();
    record.turns = turns.value();
    return record;
}

// ---- Small pieces restore calls -------------------------------------------------------------

SnapshotError column_refusal(std::string_view column, std::string_view text) {
    // Puts a quoted column name in front of a reason supplied by the caller.
    return snapshot_error("snapshot column " + quote_name(column) + ": " + std::string(text));
}

// Both arrays are flat, with three words and two counts per stream. Stream 2 takes rng[6] to
// rng[8] and draw_counts[4] and [5].
RngParts generator_from(std::span<const double> rng, std::span<const double> draw_counts,
                        std::size_t stream) {
    // Lengths are asserted, not refused, so a caller must have checked them against the snapshot
    // beforehand.
    QV_ASSERT(rng.size() == 3 * DRAW_STREAM_COUNT && draw_counts.size() == 2 * DRAW_STREAM_COUNT &&
              stream < DRAW_STREAM_COUNT);
    return generator_from_words(rng[3 * stream], rng[3 * stream + 1], rng[3 * stream + 2],
                                draw_counts[2 * stream], draw_counts[2 * stream + 1]);
}

// State and increment are doubles only as containers: their bits are cast back, not converted. The
// two counts are real numbers and go through to_count. A NaN spare stands for none held, the same
// convention the state hash uses.
RngParts generator_from_words(double state, double increment, double spare, double uniforms,
                              double normals) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    return RngParts{
        .spare = std::isnan(spare) ? std::nullopt : std::optional<double>(spare),
        .state = std::bit_cast<std::uint64_t>(state),
        .increment = std::bit_cast<std::uint64_t>(increment),
        .uniforms = to_count(uniforms, saturated),
        .normals = to_count(normals, saturated),
    };
}

// draw_overlay is a top-level field, so the prefix is empty.
SnapshotError overlay_item_refusal(SnapshotKind item) {
    return wrong_item("", "draw_overlay", "a list of (stream, kind, index, value)", item);
}

SnapshotError news_list_refusal() {
    return snapshot_error("snapshot field session_news must be a list of dicts");
}

Outcome<std::optional<double>> read_gated_finite(const SnapshotMap& map, std::string_view prefix,
                                                 std::string_view key, bool gate) {
    // With the gate off the map is not looked at, so a stray key goes unreported here; that is the
    // task of key_mismatch. With it on, the key must exist and be finite.
    if (!gate) return std::optional<double>{};
    Outcome<double> value = read_finite(map, prefix, key);
    if (!value) return value.refusal();
    return std::optional<double>{value.value()};
}

// Tests for infinities alone. NaN passes, which suits arrays where it marks an absent figure, as
// in the state hash. Empty spans give false.
bool has_infinite_fundamental(std::span<const double> eps,
                              std::span<const double> book_value_per_share,
                              std::span<const double> revenue_growth) {
    const auto any_infinite = [](std::span<const double> values) {
        return std::any_of(values.begin(), values.end(), [](double x) { return std::isinf(x); });
    };
    return any_infinite(eps) || any_infinite(book_value_per_share) ||
           any_infinite(revenue_growth);
}

}  // namespace qv::snapshot
