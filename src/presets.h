#pragma once
// The shipped presets' stored vectors.

#include "params.h"

#include <array>

namespace qv {

using ParamValues = std::array<double, MODEL_PARAM_COUNT>;

/// One stored vector per name of PRESET_NAMES, in that order. Built once on first use (safe
/// from any thread) and never changed.
const std::array<ParamValues, PRESET_NAMES.size()>& shipped_presets();

}  // namespace qv
