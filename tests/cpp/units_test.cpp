/*
 * Runs one table of cases through qv::units::check_rate, which hands a plausible fraction back
 * unchanged or refuses it with an exact validation message. Each row ends in either the value
 * comparison or the comparison of the refusal's kind and text. The accepted range depends on the
 * name passed in: -0.08 is fine for gdp_growth but refused for inflation_rate.
 */
#include "units.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(CheckRate, AcceptsPlausibleFractionsAndExplainsTheRest) {
    struct Case {
        const char* name;
        double fraction;
        const char* refusal;  // nullptr: accepted unchanged
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The percent hint is expected for 5 and 100 but not for 1 or 150, so the rows cover both
    // sides of it.
    const Case cases[] = {
        {"federal_funds_rate", 0.5, nullptr},
        {"federal_funds_rate", -0.05, nullptr},
        {"inflation_rate", 0.0, nullptr},
        {"gdp_growth", -0.08, nullptr},
        {"gdp_growth", -0.1, nullptr},
        {"inflation_rate", -0.08,
         "inflation_rate = -0.08 is outside the plausible range [-0.05, 0.5]"},
        {"gdp_growth", -0.1000001,
         "gdp_growth = -0.1000001 is outside the plausible range [-0.1, 0.5]"},
        {"federal_funds_rate", 0.5000000000000001,
         "federal_funds_rate = 0.5000000000000001 is outside the plausible range [-0.05, 0.5]"},
        {"federal_funds_rate", 1.0,
         "federal_funds_rate = 1 is outside the plausible range [-0.05, 0.5]"},
        {"federal_funds_rate", 5.0,
         "federal_funds_rate = 5 is outside the plausible range [-0.05, 0.5] - this looks like a "
         "percent value. Rates are FRACTIONAL here: pass 0.05 for 5%."},
        {"x", 100.0,
         "x = 100 is outside the plausible range [-0.05, 0.5] - this looks like a percent value. "
         "Rates are FRACTIONAL here: pass 1 for 100%."},
        {"x", 150.0, "x = 150 is outside the plausible range [-0.05, 0.5]"},
        {"x", std::numeric_limits<double>::infinity(),
         "x = inf is outside the plausible range [-0.05, 0.5]"},
        {"x", nan, "x is NaN"},
        {"gdp_growth", nan, "gdp_growth is NaN"},
    };
    for (const Case& c : cases) {
        // std::to_string keeps six decimals, so 0.5 and 0.5000000000000001 both trace as 0.500000.
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.fraction));
        const auto outcome = qv::units::check_rate(c.name, c.fraction);
        if (c.refusal == nullptr) {
            // ASSERT leaves the whole test on failure, so value() is not reached on a refusal.
            ASSERT_TRUE(outcome.ok());
            EXPECT_EQ(outcome.value(), c.fraction);
        } else {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.refusal().kind, qv::RefusalKind::validation);
            EXPECT_EQ(outcome.refusal().text, c.refusal);
        }
    }
}

}  // namespace
