#pragma once
// The invariants of a parameter record: the checks every record must pass before a model runs,
// each failure worded as its message states.

#include "params.h"

#include <optional>
#include <string>

namespace qv {

/// The message of the first failing check of the whole chain, or nothing when all pass.
std::optional<std::string> params_invariants(const ModelParams& params);

/// The order-book group, ending with the impact-memory group.
std::optional<std::string> book_invariants(const ModelParams& params);

/// The impact-memory group.
std::optional<std::string> impact_memory_invariants(const ModelParams& params);

}  // namespace qv
