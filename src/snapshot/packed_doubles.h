#pragma once
// Packed doubles: how per-instrument columns cross the module boundary and how a snapshot holds
// its columns, each double's IEEE-754 bit pattern in little-endian byte order, whatever the
// host's order, every NaN as the canonical one.

#include <cstddef>
#include <span>

namespace qv {

/// The bytes `values` pack into: eight per value.
constexpr std::size_t packed_size(std::size_t value_count) { return 8 * value_count; }

/// Writes each value's eight little-endian bytes to `out`, in order; a NaN of any sign or
/// payload as the canonical NaN's bytes.
/// Precondition: out.size() == packed_size(values.size()).
void pack_f64_le(std::span<const double> values, std::span<unsigned char> out);

}  // namespace qv
