#pragma once
// The factors a name's day move is attributed to, their names in slot order, and the rows the
// engine keeps per name. A small header of its own so the tables that export the attribution
// read the names without the engine record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

/// The factors a name's day move is attributed to; the code is the slot in a FactorRow.
enum class Factor : std::uint8_t {
    reversion = 0,
    momentum = 1,
    crowd_lean = 2,
    company_news = 3,
    order_flow_impact = 4,
    short_squeeze_effect = 5,
    random_noise = 6,
    circuit_breaker = 7,
    jump = 8,
    overnight = 9,
    fair_value_shift = 10,
    dividend = 11,
};

inline constexpr std::size_t FACTOR_COUNT = 12;

/// Factor names in slot order.
inline constexpr std::array<std::string_view, FACTOR_COUNT> FACTORS{
    "reversion",         "momentum",
    "crowd_lean",        "company_news",
    "order_flow_impact", "short_squeeze_effect",
    "random_noise",      "circuit_breaker",
    "jump",              "overnight",
    "fair_value_shift",  "dividend",
};

/// The slot of `factor` in a FactorRow.
constexpr std::size_t factor_slot(Factor factor) { return static_cast<std::size_t>(factor); }

/// One name's day attribution, a log move per factor (96 bytes).
using FactorRow = std::array<double, FACTOR_COUNT>;
/// One name's contributions of its last active minute, in the order of the first nine factors
/// with fair_value_shift last, as market::AppliedContributions lists them (72 bytes).
using ComponentRow = std::array<double, 9>;
/// One name's noise of the day split into its market, sector and idiosyncratic parts (24 bytes).
using NoiseRow = std::array<double, 3>;

}  // namespace qv
