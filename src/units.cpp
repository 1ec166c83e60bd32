/*
 * Screens a rate where it enters the module: a plausible fraction comes back as it was, and
 * anything else becomes a refusal whose text names the rate.
 */
#include "units.h"

#include "message_format.h"

#include <string>

namespace qv::units {

Outcome<double> check_rate(std::string_view name, double fraction) {
    // Range comparisons with NaN are false, so it gets its own message here.
    if (fraction != fraction) return validation_refusal(std::string(name) + " is NaN");
    const double lower = name == "gdp_growth" ? -0.1 : -0.05;
    const double upper = 0.5;
    if (fraction >= lower && fraction <= upper) return fraction;

    // Values in (1, 100] are most likely percentages passed where fractions belong.
    std::string hint;
    // 2.5 earns the hint to pass 0.025; 0.6 is refused without one.
    if (fraction > 1.0 && fraction <= 100.0) {
        hint = " - this looks like a percent value. Rates are FRACTIONAL here: pass " +
               render_number(fraction / 100.0) + " for " + render_number(fraction) + "%.";
    }
    return validation_refusal(std::string(name) + " = " + render_number(fraction) +
                              " is outside the plausible range [" + render_number(lower) + ", " +
                              render_number(upper) + "]" + hint);
}

}  // namespace qv::units
