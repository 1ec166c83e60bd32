#pragma once
// The soundness of a parameter record: what the invariants pass but no formula of the model can
// read, refused after them with a message in their pattern.

#include "params.h"

#include <optional>
#include <string>

namespace qv {

/// The message of the first dial whose value no formula of the model can read (a negative
/// level, length, intensity or jump excitation; a persistence or decay that makes a state
/// explode), or nothing. Run on a record that passed params_invariants.
std::optional<std::string> params_soundness(const ModelParams& params);

}  // namespace qv
