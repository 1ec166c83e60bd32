#pragma once
// Putting a population in place: the checks of the caller's participant list and the
// installation of a fresh run, and the restore of a run state from its flat vector. Both change nothing when refused.

#include "engine/population.h"
#include "outcome.h"
#include "universe.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Engine;

/// A population as the caller specifies it.
struct PopulationSpec {
    std::string fingerprint;  // the caller's name for the population, kept unchanged
    std::vector<Participant> participants;
};

/// A fresh run of `spec` aligned to `companies`, or the refusal of its first faulty
/// participant.
[[nodiscard]] Outcome<PopulationRun> build_population(PopulationSpec spec,
                                                      std::span<const TickCompany> companies);

/// Installs a fresh run of `spec` aligned to the engine's roster, replacing any population
/// held; nothing changes when the participant list is refused.
[[nodiscard]] std::optional<Refusal> set_population(Engine& engine, PopulationSpec spec);

/// `run`'s state as one flat vector of doubles, layout 1.0.
std::vector<double> to_flat(const PopulationRun& run);

/// Replaces `run`'s state from flat layout 1.0, keyed to `tickers`; the participants, the
/// fingerprint, the sharing table and the width stay. Returns the reason when the vector is
/// malformed, and then changes nothing.
[[nodiscard]] std::optional<std::string_view> set_flat(PopulationRun& run,
                                                       std::vector<std::string> tickers,
                                                       std::span<const double> flat);

/// Replaces the installed population's run state from a flat vector keyed to `tickers` (the
/// population's roster as a snapshot carries it); nothing changes when refused.
[[nodiscard]] std::optional<Refusal> set_population_state(Engine& engine,
                                                          std::vector<std::string> tickers,
                                                          std::span<const double> flat);

/// set_population_state keyed to the engine's own roster.
[[nodiscard]] std::optional<Refusal> set_population_state(Engine& engine,
                                                          std::span<const double> flat);

}  // namespace qv
