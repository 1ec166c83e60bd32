#pragma once
// The twelve sectors of the market. Their order is the sector index 0 to 11 wherever sectors
// are counted (sums, draws, per-sector arrays), so it must never change.

#include "exact_table.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qv {

struct SectorSpec {
    std::string_view key;           // lower snake case, the only name callers match
    std::string_view display_name;
    double avg_pe;       // the sector's average price/earnings ratio, the anchor of valuations
    double volatility;   // relative volatility of the sector's names, near 1.0
    double daily_sigma;  // daily return standard deviation, a fraction
    double payout;       // dividend payout share of earnings
};

inline constexpr std::size_t SECTOR_COUNT = 12;

inline constexpr std::array<SectorSpec, SECTOR_COUNT> SECTORS =
    exact_table<std::array<SectorSpec, SECTOR_COUNT>>({
    {"technology", "Technology", 32.0, 1.2, 0.025, 0.32},
    {"financial_services", "Financial Services", 12.0, 1.1, 0.015, 0.24},
    {"healthcare", "Healthcare", 24.0, 0.9, 0.018, 0.58},
    {"energy", "Energy", 10.0, 1.3, 0.015, 0.4},
    {"consumer_discretionary", "Consumer Discretionary", 20.0, 1.0, 0.018, 0.4},
    {"consumer_staples", "Consumer Staples", 20.0, 0.7, 0.008, 0.52},
    {"industrials", "Industrials", 17.0, 1.0, 0.015, 0.32},
    {"materials", "Materials", 14.0, 1.2, 0.015, 0.29},
    {"real_estate", "Real Estate", 35.0, 0.9, 0.008, 1.0},
    {"utilities", "Utilities", 16.0, 0.6, 0.008, 0.53},
    {"telecommunications", "Telecommunications", 14.0, 0.8, 0.01, 0.63},
    {"transportation", "Transportation", 15.0, 1.1, 0.015, 0.42},
});

namespace sectors {

/// The row whose key equals `key` byte for byte (case-sensitive, no trimming), or nullptr.
const SectorSpec* by_key(std::string_view key);

/// The sector index (position in SECTORS) of `key`, or nothing when no row has that key.
std::optional<std::size_t> index_of(std::string_view key);

/// The daily base variance of a company in sector `key`: the row's daily_sigma², or 0.000225
/// (a 1.5 % daily sigma, an average sector's) for a key outside the table.
double base_variance(std::string_view key);

}  // namespace sectors
}  // namespace qv
