#pragma once
// The invariants of a parameter record: the checks every record must pass before a model runs,
// each failure worded as its message states.

#include "params.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// The message of the first failing check of the whole chain, or nothing when all pass.
std::optional<std::string> params_invariants(const ModelParams& params);

/// The order-book group, ending with the impact-memory group.
std::optional<std::string> book_invariants(const ModelParams& params);

/// The impact-memory group.
std::optional<std::string> impact_memory_invariants(const ModelParams& params);

/// A dial's interval as a plain row of the chain states it (either end may be infinite).
struct DialRange {
    std::string_view name;
    double low = 0.0;
    double high = 0.0;
};

/// The intervals of the chain's plain one-dial rows, in chain order: the edges a sweep of the
/// dials probes.
std::vector<DialRange> invariant_dial_ranges();

}  // namespace qv
