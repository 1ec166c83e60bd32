#pragma once
// When a company reports: each company's earnings reaction falls on one session of every
// 63-session quarter, fixed by the engine's earnings key and the company's id alone, so no engine
// stream is drawn and the schedule survives restores and forks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

/// Sessions in an earnings quarter.
inline constexpr std::uint64_t SESSIONS_PER_QUARTER = 63;

inline constexpr std::size_t EARNINGS_REACTION_OFFSET_COUNT = 39;

/// Where in its quarter a company's reaction centres, in sessions; a company draws one entry for
/// the whole run, and the list's repeats make the common report weeks more likely.
inline constexpr std::array<double, EARNINGS_REACTION_OFFSET_COUNT> EARNINGS_REACTION_OFFSETS{
    8.0,  9.0,  9.0,  10.0, 10.0, 10.0, 11.0, 11.0, 12.0, 14.0, 14.0, 14.0, 15.0,
    16.0, 16.0, 16.5, 17.0, 17.0, 17.5, 18.0, 18.0, 18.0, 18.0, 18.5, 19.0, 19.0,
    19.0, 19.0, 19.5, 20.0, 20.0, 20.0, 20.0, 21.0, 32.0, 32.5, 33.0, 43.5, 58.0,
};

/// The session (counted from the run's first) of the earnings reaction in `quarter` of the
/// company whose id hashes (FNV-1a 64) to `name_hash`, under the engine's `seed` (its earnings
/// key). Always session 1 to 62 of that quarter, never its first.
std::uint64_t reaction_session(std::uint64_t seed, std::uint64_t name_hash, std::uint64_t quarter);

}  // namespace qv
