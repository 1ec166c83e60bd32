/*
 * Turns a half-life into a per-step factor: 2 gives about 0.707.
 */
#include "numeric.h"

#include "portable_math.h"

namespace qv {

double half_life_decay(double half_life) { return math::pow(0.5, 1.0 / half_life); }

}  // namespace qv
