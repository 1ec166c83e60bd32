#pragma once
// Units at the module boundary: callers pass rates as fractions (0.025 for 2.5 %); inside, macro
// rates are in percent.

#include "outcome.h"

#include <string_view>

namespace qv::units {

/// `fraction` unchanged when it is a plausible rate: in [-0.05, 0.5], or [-0.1, 0.5] for the
/// name "gdp_growth". A NaN or a value outside is refused, with a hint when the value looks like
/// a percentage.
Outcome<double> check_rate(std::string_view name, double fraction);

}  // namespace qv::units
