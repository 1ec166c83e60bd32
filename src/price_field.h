#pragma once
// The per-instrument columns a caller reads and writes by name, with their stable codes. The
// engine's column access, the snapshot and the binding all name a column through these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

/// One of the eighteen per-instrument columns. The codes are not the COLUMN_FIELDS order.
enum class PriceField : std::uint8_t {
    price = 0,
    previous_close = 1,
    open = 2,
    high = 3,
    low = 4,
    volume = 5,
    market_cap = 6,
    mispricing_s = 7,
    maker_inventory = 8,
    garch_variance = 9,
    previous_tick_price = 10,
    mispricing_s_prev_close = 11,
    mispricing_momentum = 12,
    last_daily_return = 13,
    avg_volume = 14,
    beta = 15,
    short_interest = 16,
    float_shares = 17,
};

inline constexpr std::size_t PRICE_FIELD_COUNT = 18;

/// The column named exactly `name` (case-sensitive), or nothing.
std::optional<PriceField> parse_column(std::string_view name);

}  // namespace qv
