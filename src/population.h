#pragma once
// The simulated trading population an engine may carry: its participants, their states and
// the shared run state they trade from. The engine holds at most one run; an engine without a
// population holds none and trades only through its agents.

namespace qv {

/// One participant's running state. Empty until the population's rules give it fields.
struct ParticipantState {};

/// An installed population and its run state. Empty until the population's rules give it
/// fields; the engine keeps it as an optional value, so a copy of the engine copies it whole.
struct PopulationRun {};

}  // namespace qv
