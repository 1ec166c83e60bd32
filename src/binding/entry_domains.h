#pragma once
// What a caller's number may be as it enters an engine through an Instrument, the constructors
// or a roster setter: the domain restore checks on the state it becomes, so an engine given any
// value accepted here writes a snapshot it can read back. The bounds are the core's
// (domain_bounds.h); each rule is the words a refusal puts in place of the call's own rule
// (outside_domain_text).

#include "binding/carried_domain.h"
#include "domain_bounds.h"
#include "snapshot/domains.h"

namespace qv::binding {

/// A price, and a rate index's level: every price column and mark starts at it.
inline constexpr snapshot::Domain PRICE_ENTRY{
    .low = SMALLEST_DIVISOR, .high = LARGEST_AMOUNT, .rule = "from 10**-50 to 10**50 (dollars)"};

/// A share count (the float starts at it; a rate index's units outstanding).
inline constexpr snapshot::Domain SHARE_COUNT_ENTRY{
    .low = 0.0, .high = LARGEST_AMOUNT, .above_low = true, .rule = "above 0 and at most 10**50"};

/// An Instrument's avg_volume: 0 leaves the engine to measure the volume it sizes by. A rate
/// index takes the same rule, narrower than its own column's, so that one rule covers both.
inline constexpr snapshot::Domain LISTED_VOLUME_ENTRY{
    .low = SMALLEST_DIVISOR,
    .high = LARGEST_AMOUNT,
    .zero_too = true,
    .rule = "0 (none) or from 10**-50 to 10**50 (shares)"};

/// A volume set_avg_volume writes, which refuses 0 by its own rule.
inline constexpr snapshot::Domain SET_VOLUME_ENTRY{
    .low = SMALLEST_DIVISOR, .high = LARGEST_AMOUNT, .rule = "from 10**-50 to 10**50 (shares)"};

/// Shares sold short.
inline constexpr snapshot::Domain SHORT_INTEREST_ENTRY{
    .low = 0.0, .high = LARGEST_AMOUNT, .rule = "from 0 to 10**50 (shares)"};

/// Earnings and book value per share.
inline constexpr snapshot::Domain PER_SHARE_ENTRY{
    .low = -LARGEST_AMOUNT, .high = LARGEST_AMOUNT, .rule = "from -10**50 to 10**50 (dollars)"};

/// A market cap: one name's, its price times its share count, and the listed companies' caps
/// summed, as the central bank's watches hold it each close.
inline constexpr snapshot::Domain MARKET_CAP_ENTRY{
    .low = 0.0, .high = LARGEST_MARKET_CAP, .rule = "from 0 to 10**100"};

/// A market beta as the engine holds it.
inline constexpr snapshot::Domain BETA_ENTRY{
    .low = -LARGEST_BETA, .high = LARGEST_BETA, .rule = "from -100 to 100 (a market beta)"};

}  // namespace qv::binding
