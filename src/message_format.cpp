#include "message_format.h"

#include "invariant.h"
#include "unicode_printable.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace qv {

namespace {

// One step of UTF-8 decoding at a position: the code point and the bytes it took. An ill-formed
// sequence takes its maximal well-formed prefix (at least one byte), the unit Unicode and
// Python's "replace" decoder each turn into a single U+FFFD.
struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes taken, at least 1
    bool is_well_formed;
};

Decoded decode_utf8(std::string_view text, std::size_t at) {
    const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte_at(at);
    if (lead < 0x80) return {lead, 1, true};

    // Second-byte range narrowed for the leads whose full range would admit overlong forms,
    // surrogates or code points above U+10FFFF.
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {U'\uFFFD', 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {U'\uFFFD', k, false};
        const unsigned next = byte_at(at + k);
        if (next < low || next > high) return {U'\uFFFD', k, false};
        code_point = (code_point << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, length, true};
}

// Lower-case hex digits of value without leading zeros ("0" for zero).
void append_lower_hex(std::string& out, char32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

}  // namespace

namespace {

// The shortest decimal that reads back to a finite double: value = ±d.ddd × 10^exponent.
// Shortest digits never end in 0.
struct ShortestDecimal {
    bool is_negative;
    std::string digits;  // no point, first digit non-zero (or "0" for zero)
    int exponent;
};

ShortestDecimal shortest_decimal(double value) {
    // to_chars's shortest scientific form, "-d.ddde+XX", is taken apart here: its own fixed form
    // gives large values their exact digits (1e23 as 99999999999999991611392), not the shortest.
    std::array<char, 32> buffer;
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::scientific);
    QV_ASSERT(error == std::errc());
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    ShortestDecimal out{false, {}, 0};
    if (text.front() == '-') {
        out.is_negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e_at = text.find('e');
    QV_ASSERT(e_at != std::string_view::npos && e_at + 2 < text.size());
    out.digits.assign(1, text[0]);
    if (e_at > 1) out.digits.append(text.substr(2, e_at - 2));

    const bool is_negative_exponent = text[e_at + 1] == '-';
    const std::string_view exponent_text = text.substr(e_at + 2);
    const auto parsed = std::from_chars(exponent_text.data(),
                                        exponent_text.data() + exponent_text.size(), out.exponent);
    QV_ASSERT(parsed.ec == std::errc());
    if (is_negative_exponent) out.exponent = -out.exponent;
    return out;
}

// The digits written out without an exponent; an integral value gets no fractional part.
std::string plain_form(const ShortestDecimal& decimal) {
    std::string out = decimal.is_negative ? "-" : "";
    const std::string& digits = decimal.digits;
    // Digits before the decimal point; zero or less puts zeros between the point and the digits.
    const long whole_count = decimal.exponent + 1L;
    const auto digit_count = static_cast<long>(digits.size());
    if (whole_count <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-whole_count), '0');
        out += digits;
    } else if (whole_count >= digit_count) {
        out += digits;
        out.append(static_cast<std::size_t>(whole_count - digit_count), '0');
    } else {
        const auto split = static_cast<std::size_t>(whole_count);
        out.append(digits, 0, split);
        out += '.';
        out.append(digits, split);
    }
    return out;
}

// The digits with one before the point and an exponent, as "1e-7" and "1.5e16": no plus sign, no
// padding.
std::string exponent_form(const ShortestDecimal& decimal) {
    std::string out = decimal.is_negative ? "-" : "";
    out += decimal.digits[0];
    if (decimal.digits.size() > 1) {
        out += '.';
        out.append(decimal.digits, 1);
    }
    out += 'e';
    out += std::to_string(decimal.exponent);
    return out;
}

// "NaN", "inf" or "-inf" for a non-finite value; nothing for a finite one.
std::optional<std::string> non_finite_form(double value) {
    if (value != value) return "NaN";
    if (value == std::numeric_limits<double>::infinity()) return "inf";
    if (value == -std::numeric_limits<double>::infinity()) return "-inf";
    return std::nullopt;
}

}  // namespace

std::string render_number(double value) {
    if (auto text = non_finite_form(value)) return *text;
    const double magnitude = value < 0.0 ? -value : value;
    // Plain where a value is written out in a few characters, the exponent beyond: a refusal of
    // 1e-300 reads "1e-300", not 300 zeros. The bounds are those of common number printing
    // (ECMAScript's), so every ordinary value keeps its plain text.
    if (magnitude >= 1e21 || (magnitude != 0.0 && magnitude < 1e-7))
        return exponent_form(shortest_decimal(value));
    return plain_form(shortest_decimal(value));
}

std::string render_plain_number(double value) {
    if (auto text = non_finite_form(value)) return *text;
    return plain_form(shortest_decimal(value));
}

std::string render_number_debug(double value) {
    if (auto text = non_finite_form(value)) return *text;
    const ShortestDecimal decimal = shortest_decimal(value);
    const double magnitude = value < 0.0 ? -value : value;
    if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) return exponent_form(decimal);
    std::string out = plain_form(decimal);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string render_fixed(double value, int decimals) {
    if (auto text = non_finite_form(value)) return *text;
    QV_ASSERT(decimals >= 0 && decimals <= 17);
    // Correctly rounded from the exact binary value, whatever the process's locale.
    std::array<char, 400> buffer;
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, decimals);
    QV_ASSERT(error == std::errc());
    return std::string(buffer.data(), end);
}

std::string quote_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < name.size();) {
        const Decoded decoded = decode_utf8(name, at);
        switch (decoded.code_point) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (!is_printable(decoded.code_point)) {
                    out += "\\u{";
                    append_lower_hex(out, decoded.code_point);
                    out += '}';
                } else if (decoded.is_well_formed) {
                    out.append(name.substr(at, decoded.length));
                } else {
                    // A stray byte is no character and has no code point for \u{...}; U+FFFD
                    // is what any UTF-8 reader shows for it, and the message stays valid UTF-8.
                    out += "\xEF\xBF\xBD";
                }
        }
        at += decoded.length;
    }
    out += '"';
    return out;
}

}  // namespace qv
