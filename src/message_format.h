#pragma once
// How values appear inside refusal texts: numbers, quoted names and lists of names. Every
// message goes through these, so a value reads the same word for word wherever it is refused.

#include <concepts>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

namespace qv {

/// The shortest decimal that reads back to the same double, as refusals write it: in plain
/// notation from 1e-7 up to below 1e21, without a fractional part when integral ("2", "0.5",
/// "0.0000001"), and in exponent form beyond ("1e-300", "1.7976931348623157e308", "5e-324",
/// "1e21"); "inf", "-inf", "NaN" and "-0". Independent of the locale.
[[nodiscard]] std::string render_number(double value);

/// The same digits, never in exponent form ("0.00000001", "1000000000000000000000"): the
/// value reprs, whose form is fixed in plain notation.
[[nodiscard]] std::string render_plain_number(double value);

/// "{name} must be finite, got {value}": the refusal text of a value that must be finite.
[[nodiscard]] inline std::string not_finite_text(std::string_view name, double value) {
    return std::string(name) + " must be finite, got " + render_number(value);
}

/// "snapshot field {path} is {value}, and it must be finite": a snapshot's number that must be
/// finite, wherever restore finds it.
[[nodiscard]] inline std::string snapshot_not_finite_text(std::string_view path, double value) {
    return "snapshot field " + std::string(path) + " is " + render_number(value) +
           ", and it must be finite";
}

/// The debug form: the shortest round-trip decimal with a fractional part always shown for
/// integral values ("1.0", "100.0", "-0.0"), in exponent form at magnitudes from 1e16 and below
/// 1e-4 ("1e16", "1.5e-7"); "inf", "-inf", "NaN".
[[nodiscard]] std::string render_number_debug(double value);

/// Exactly `decimals` digits after the point, correctly rounded ("1.2346", "0.0000"); "inf",
/// "-inf", "NaN". Independent of the locale.
[[nodiscard]] std::string render_fixed(double value, int decimals);

/// name between double quotes, with \" \\ \t \r \n escapes and \u{hex} (lower case, no
/// padding) for every other character that is not printable (is_printable: controls, NUL
/// included, format characters, private use, unassigned, line and paragraph separators); all
/// else stands as it is. name is UTF-8; each ill-formed part of it is shown as U+FFFD.
[[nodiscard]] std::string quote_name(std::string_view name);

/// The names in order, separated by ", " (the empty text for no names). Takes any range of
/// items that convert to std::string_view: an array of views, a vector of strings.
template <std::ranges::input_range Names>
    requires std::convertible_to<std::ranges::range_reference_t<Names>, std::string_view>
[[nodiscard]] std::string join_names(Names&& names) {
    std::string out;
    bool is_first = true;
    for (auto&& name : names) {
        if (!is_first) out += ", ";
        out += std::string_view(name);
        is_first = false;
    }
    return out;
}

/// join_names for a braced list: join_names({"a", "b"}).
[[nodiscard]] inline std::string join_names(std::initializer_list<std::string_view> names) {
    return join_names(std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace qv
