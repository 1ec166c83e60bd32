/*
 * Finds a column's code by scanning a table of names whose positions are the PriceField values, so
 * table and enum must keep one order.
 */
#include "price_field.h"

#include "exact_table.h"

#include <array>

namespace qv {
namespace {

// Names in code order.
constexpr std::array<std::string_view, PRICE_FIELD_COUNT> PRICE_FIELD_NAMES =
    exact_table<std::array<std::string_view, PRICE_FIELD_COUNT>>({
    "price", "previous_close", "open", "high", "low", "volume", "market_cap", "mispricing_s",
    "maker_inventory", "garch_variance", "previous_tick_price", "mispricing_s_prev_close",
    "mispricing_momentum", "last_daily_return", "avg_volume", "beta", "short_interest",
    "float_shares",
});

}  // namespace

std::optional<PriceField> parse_column(std::string_view name) {
    for (std::size_t code = 0; code < PRICE_FIELD_NAMES.size(); ++code) {
        // The position is the code: "open" matches at 2 and gives PriceField::open.
        if (PRICE_FIELD_NAMES[code] == name) return static_cast<PriceField>(code);
    }
    return std::nullopt;
}

}  // namespace qv
