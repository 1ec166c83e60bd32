#include "snapshot/packed_doubles.h"

#include "invariant.h"
#include "numeric.h"

#include <bit>
#include <cstdint>

namespace qv {

void pack_f64_le(std::span<const double> values, std::span<unsigned char> out) {
    QV_ASSERT(out.size() == packed_size(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Byte by byte from the bit pattern: the same bytes on a big-endian host, and the sign
        // of zero kept.
        const auto bits = std::bit_cast<std::uint64_t>(with_canonical_nan(values[i]));
        for (std::size_t b = 0; b < 8; ++b) {
            out[8 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
    }
}

}  // namespace qv
