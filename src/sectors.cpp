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

}  // namespace qv::sectors
