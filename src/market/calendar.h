#pragma once
// The market's clock and price grid, each number defined once: the minutes of the regular
// session, the sessions of a year, the minutes of a calendar day and the lowest price a company
// trades at.

#include "domain_bounds.h"
#include "numeric.h"

#include <cstdint>

namespace qv::market {

/// Minutes of the regular session, 9:30 to 16:00: one tick each.
inline constexpr std::uint32_t SESSION_MINUTES = 390;

/// Sessions of a trading year: what annualises a daily variance and spreads a yearly yield.
inline constexpr std::uint32_t SESSIONS_PER_YEAR = 252;

/// Minutes of a calendar day, the unit of the game clock's dates.
inline constexpr std::int64_t MINUTES_PER_DAY = 1440;

/// The lowest price a company trades or is valued at: one cent.
inline constexpr double MIN_PRICE = 0.01;

/// `price` within [MIN_PRICE, `cap`], by the rule that keeps the other bound (a NaN lands on the
/// floor). Any finite positive cap passes the parameter checks, so a price past the price
/// domain's edges is then held at them.
inline double within_price_caps(double price, double cap) {
    return saturated_price(num_min(num_max(MIN_PRICE, price), cap));
}

}  // namespace qv::market
