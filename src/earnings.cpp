#include "earnings.h"

#include "hash.h"
#include "numeric.h"
#include "portable_math.h"
#include "rng.h"

#include <algorithm>

namespace qv {

namespace {

// Both private generators run on this PCG sequence; they are dropped after one draw and never
// touch an engine stream or the draw log.
constexpr std::uint64_t REACTION_SEQUENCE = 1280;
// Keys the company's whole-run table entry apart from its per-quarter draws.
constexpr std::uint64_t TABLE_ENTRY_KEY = 0xc375cf7abd03aee6;
// The last session of a quarter; the first (0) never reports.
constexpr std::int64_t LAST_SESSION = static_cast<std::int64_t>(SESSIONS_PER_QUARTER) - 1;

// Moves the reaction within a week around the company's offset, afresh each quarter.
GameRng quarter_rng(std::uint64_t seed, std::uint64_t name_hash, std::uint64_t quarter) {
    return GameRng::seeded(mix(seed ^ mix(name_hash ^ mix(256 * quarter + 1))), REACTION_SEQUENCE);
}

// Picks the company's offset; it does not depend on the quarter.
GameRng table_rng(std::uint64_t seed, std::uint64_t name_hash) {
    return GameRng::seeded(mix(seed ^ mix(name_hash ^ TABLE_ENTRY_KEY)), REACTION_SEQUENCE);
}

}  // namespace

std::uint64_t reaction_session(std::uint64_t seed, std::uint64_t name_hash,
                               std::uint64_t quarter) {
    const double u_week = quarter_rng(seed, name_hash, quarter).next_f64();
    const double u_entry = table_rng(seed, name_hash).next_f64();
    const double offset = EARNINGS_REACTION_OFFSETS[to_count(
        math::floor(static_cast<double>(EARNINGS_REACTION_OFFSET_COUNT) * u_entry),
        EARNINGS_REACTION_OFFSET_COUNT - 1)];
    // Offsets are positive, so floor(T + 0.5) rounds the halves up: 16.5 gives 17.
    const auto day =
        static_cast<std::int64_t>(to_count(math::floor(7.0 * u_week), 6) +
                                  to_count(math::floor(offset + 0.5), SESSIONS_PER_QUARTER)) -
        3;
    const std::int64_t in_quarter = std::clamp<std::int64_t>(day, 1, LAST_SESSION);
    return SESSIONS_PER_QUARTER * quarter + static_cast<std::uint64_t>(in_quarter);
}

}  // namespace qv
