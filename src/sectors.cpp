#include "sectors.h"

namespace qv::sectors {

std::optional<std::size_t> index_of(std::string_view key) {
    for (std::size_t i = 0; i < SECTORS.size(); ++i) {
        if (SECTORS[i].key == key) return i;
    }
    return std::nullopt;
}

const SectorSpec* by_key(std::string_view key) {
    const auto index = index_of(key);
    return index ? &SECTORS[*index] : nullptr;
}

double base_variance(std::string_view key) {
    // A company outside the table still needs a level to revert to.
    constexpr double UNKNOWN_SECTOR_BASE_VARIANCE = 0.000225;
    const SectorSpec* const row = by_key(key);
    return row != nullptr ? row->daily_sigma * row->daily_sigma : UNKNOWN_SECTOR_BASE_VARIANCE;
}

}  // namespace qv::sectors
