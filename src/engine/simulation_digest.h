#pragma once
// The determinism probe: one fully specified simulation from scratch, reduced to the SHA-256 of
// its final company prices and five macro values. Every surface calls this one routine, so two
// builds agree exactly when they print the same 64 characters.

#include "cancel_hook.h"
#include "engine/engine.h"
#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// The arguments of one fixed simulation.
struct FixedSimulation {
    std::uint64_t size = 0;           // generated instruments
    std::uint64_t universe_seed = 0;  // seeds the universe generator
    std::uint64_t seed = 0;           // the engine's root seed
    std::uint64_t days = 0;           // whole trading days run
    std::uint64_t ticks = 0;          // minutes in each day's session
    std::string_view preset;          // a shipped preset name, matched exactly
};

/// The engine after the simulation's days, from scratch. Refuses an unknown preset before
/// anything is built; throws std::bad_alloc, before anything is built, when the roster or the
/// session tape cannot be addressed or allocated.
[[nodiscard]] Outcome<Engine> run_fixed_simulation(const FixedSimulation& run);

/// The digest of an engine's company prices, then its VIX, federal funds rate, inflation,
/// corporate bond yield and fear and greed index, as 64 lower-case hex characters. Refuses a
/// NaN or infinite value.
[[nodiscard]] Outcome<std::string> simulation_digest(const Engine& engine);

/// The simulation's digest as 64 lower-case hex characters. Refuses an unknown preset before
/// anything is built and a NaN or infinite hashed value; throws std::bad_alloc, before anything
/// is built, when the roster or the session tape cannot be addressed or allocated.
[[nodiscard]] Outcome<std::string> fixed_simulation_digest(const FixedSimulation& run);

/// As above, polling `cancel` before each warm-up session of the build, between two days and
/// between two minutes of each day's session: nothing when it asked to stop. The same digest
/// as above when it never asks.
[[nodiscard]] Outcome<std::optional<std::string>> fixed_simulation_digest(
    const FixedSimulation& run, const CancelHook& cancel);

}  // namespace qv
