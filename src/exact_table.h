#pragma once
// Tables whose length is fixed elsewhere (one entry per field of a record, say). A std::array
// initialised from a list one entry short compiles, its last slot zero or empty; a list given
// to exact_table must fill every slot, or the build stops.

#include <array>
#include <cstddef>

namespace qv {

/// `entries` as the std::array `Array`. Compiles only when the list has exactly as many entries
/// as `Array` has slots.
template <class Array, std::size_t Count>
constexpr Array exact_table(const typename Array::value_type (&entries)[Count]) {
    static_assert(Count == std::tuple_size_v<Array>,
                  "exact_table: the list must have exactly one entry per slot of the table");
    Array table{};
    for (std::size_t i = 0; i < Count; ++i) table[i] = entries[i];
    return table;
}

}  // namespace qv
