/*
 * Builds the refusal sentences for unknown names: the quoted name, a case hint when one applies,
 * then the joined list of valid names. The two builders share one hint routine, which scans its
 * candidates in order and stops at the first match.
 */
#include "name_lookup.h"

#include "message_format.h"
#include "params.h"
#include "sectors.h"

#include <array>

namespace qv {
namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folding_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
    }
    return true;
}

constexpr std::array<std::string_view, SECTOR_COUNT> sector_keys() {
    std::array<std::string_view, SECTOR_COUNT> keys{};
    for (std::size_t i = 0; i < SECTOR_COUNT; ++i) keys[i] = SECTORS[i].key;
    return keys;
}

}  // namespace

std::string case_hint(std::string_view name, std::span<const std::string_view> candidates,
                      std::string_view advice) {
    for (const std::string_view candidate : candidates) {
        // An exact match is passed over, since case is then not what is wrong: "TECH" against
        // "tech" gives a hint, "tech" against itself does not.
        if (candidate != name && equal_folding_ascii(candidate, name)) {
            return " Did you mean " + quote_name(candidate) + "? " + std::string(advice);
        }
    }
    return "";
}

std::string unknown_preset(std::string_view name) {
    return "unknown model preset " + quote_name(name) + "." +
           case_hint(name, PRESET_NAMES, "Preset names are lower case.") +
           " Shipped presets: " + join_names(PRESET_NAMES);
}

std::string unknown_sector(std::string_view name) {
    // Built at compile time and kept static, so calls share one array.
    static constexpr std::array<std::string_view, SECTOR_COUNT> keys = sector_keys();
    return "unknown sector " + quote_name(name) + "." +
           case_hint(name, keys, "Sector names are lower case.") + " Valid sectors: " +
           join_names(keys);
}

}  // namespace qv
