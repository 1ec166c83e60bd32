#pragma once
// The opening cache: the process's recently built engines, kept by a digest of their opening,
// so a repeated build hands out a copy instead of playing the prehistory and warm-up again. A
// copy is the same engine to the bit; the cache changes only time and memory. Every engine
// build goes through with_params_from_opening.

#include "cancel_hook.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "params.h"
#include "sha256.h"
#include "universe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace opening_cache {

/// The capacity the cache has when the process starts, in entries.
inline constexpr std::uint64_t INITIAL_CAPACITY = 16;
/// Most roster names the kept engines hold between them, whatever the capacity.
inline constexpr std::uint64_t NAME_LIMIT = 2000;

/// The cache's settings and counters at one moment.
struct CacheInfo {
    std::uint64_t capacity;  // most entries kept; 0: off
    std::uint64_t entries;   // kept engines
    std::uint64_t names;     // their roster lengths summed
    std::uint64_t hits;      // builds served from the cache since the process started
    std::uint64_t misses;    // builds the cache had to play

    friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
};

/// Sets the capacity, then drops the oldest entries while more than `entries` are kept or they
/// hold more than NAME_LIMIT names. 0 empties the cache and turns it off.
void set_capacity(std::uint64_t entries);

/// The capacity, the kept entries and names, and the hit and miss counts.
CacheInfo info();

/// The complete text of an opening: the seed, every field of every company, the economy and
/// the central bank by name, the sector keys, every model coefficient by name and the flag.
/// Numbers read back to the same value (a NaN as "NaN"); texts are length-prefixed, so
/// different openings always give different text.
std::string key_text(std::uint64_t seed, const std::vector<TickCompany>& roster,
                     const economy::EconomyState& economy,
                     const economy::CentralBankState& central_bank,
                     const std::vector<std::string>& sectors, const ModelParams& params,
                     bool default_macro);

/// The SHA-256 of the key text's bytes; nothing when the text contains "NaN" (such an
/// opening is never kept or looked up).
std::optional<Sha256Digest> key_of(std::uint64_t seed, const std::vector<TickCompany>& roster,
                                   const economy::EconomyState& economy,
                                   const economy::CentralBankState& central_bank,
                                   const std::vector<std::string>& sectors,
                                   const ModelParams& params, bool default_macro);

}  // namespace opening_cache

/// The engine for an opening, through the cache when `use_cache` is set and the model plays a
/// warm-up: a copy of a kept engine on a hit, else build_from_opening (with `default_macro`),
/// kept for later. Builds run outside the cache's lock, so threads build at once; two that
/// miss on one opening both build and the later keeps its engine. Refuses nothing.
Engine with_params_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                const economy::EconomyState& economy,
                                const economy::CentralBankState& central_bank,
                                std::vector<std::string> sectors, const ModelParams& params,
                                bool default_macro, bool use_cache);

/// As above, the build polling `cancel` before each warm-up session: nothing when it asked to
/// stop. A cancelled build keeps nothing and counts no miss, so the cache is as if it had
/// never been asked; a hit is quick and never polls.
std::optional<Engine> with_params_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                               const economy::EconomyState& economy,
                                               const economy::CentralBankState& central_bank,
                                               std::vector<std::string> sectors,
                                               const ModelParams& params, bool default_macro,
                                               bool use_cache, const CancelHook& cancel);

}  // namespace qv
