/*
 * Pins down the state an economy starts from, the central bank's construction values and the text
 * names of two enums. Starting states are built from optional inputs, first across the cycle
 * phases, then for the defaults and for values that pass straight through. Doubles are compared
 * with exact equality, so reordering a sum in the starting formulas can fail a test over the last
 * bit. The name tests share one helper that runs the lookup in both directions and then tries text
 * that must not match.
 */
#include "economy/state.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using qv::economy::CentralBankState;
using qv::economy::CyclePhase;
using qv::economy::EconomyState;
using qv::economy::ForwardGuidance;
using qv::economy::InitialEconomyInputs;
using qv::economy::create_initial_economy_state;

// Among the checked figures the phase leaves confidence alone, while growth and unemployment move
// nothing but confidence. With growth at 1.0 instead of 2.5 and unemployment at 6.0 instead of
// 4.0, confidence falls from 100.5 to 87.0.
TEST(InitialEconomy, PhaseAndInputsShapeTheStart) {
    // Expected yields are the exact doubles the stated sums give: 3.5 + 1.06 is
    // 4.5600000000000005 and 3.5 + 1.36 is 4.859999999999999.
    struct Case {
        const char* name;
        // Fields left out of the braces stay absent and take their defaults, so a row names just
        // what it varies.
        InitialEconomyInputs inputs;
        CyclePhase phase;
        double vix;
        double fear_greed;
        double confidence;
        // The 3.5 ten-year yield plus a spread set by the phase: 1.12 at the peak gives 4.62, 1.26
        // in contraction gives 4.76.
        double corporate_yield;
        double recession_probability;
        double phase_gdp_target;
    };
    // The ceiling and floor rows end on a clamp, at 130 and 40. The inside row lands between them,
    // so it is the one that shows how strongly the two inputs pull.
    const Case cases[] = {
        {"no inputs", {}, CyclePhase::expansion, 15.0, 60.0, 100.5, 4.5600000000000005, 0.1, 3.0},
        {"peak", {.phase = CyclePhase::peak}, CyclePhase::peak, 18.0, 55.0, 100.5, 4.62, 0.1, 1.25},
        {"contraction", {.phase = CyclePhase::contraction}, CyclePhase::contraction, 25.0, 30.0,
         100.5, 4.76, 0.5, -1.5},
        {"trough", {.phase = CyclePhase::trough}, CyclePhase::trough, 30.0, 25.0, 100.5,
         4.859999999999999, 0.3, -0.25},
        {"recovery", {.phase = CyclePhase::recovery}, CyclePhase::recovery, 15.0, 55.0, 100.5,
         4.5600000000000005, 0.1, 2.25},
        {"confidence ceiling", {.gdp_growth = 10.0, .unemployment = 0.0}, CyclePhase::expansion,
         15.0, 60.0, 130.0, 4.5600000000000005, 0.1, 3.0},
        {"confidence floor", {.gdp_growth = -5.0, .unemployment = 15.0}, CyclePhase::expansion,
         15.0, 60.0, 40.0, 4.5600000000000005, 0.1, 3.0},
        {"confidence inside", {.gdp_growth = 1.0, .unemployment = 6.0}, CyclePhase::expansion,
         15.0, 60.0, 87.0, 4.5600000000000005, 0.1, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EconomyState e = create_initial_economy_state(c.inputs);
        EXPECT_EQ(e.cycle_phase, c.phase);
        EXPECT_EQ(e.vix, c.vix);
        EXPECT_EQ(e.fear_greed_index, c.fear_greed);
        EXPECT_EQ(e.consumer_confidence, c.confidence);
        // Both confidences start from the same figure, so a change that separates them needs a
        // second column in the table.
        EXPECT_EQ(e.business_confidence, c.confidence);
        EXPECT_EQ(e.corporate_bond_yield, c.corporate_yield);
        // The phase tables keep 3.5 + spread below the 6.0 floor, so every start is at 6.0.
        EXPECT_EQ(e.mortgage_rate_30y, 6.0);
        EXPECT_EQ(e.recession_probability, c.recession_probability);
        EXPECT_EQ(e.phase_gdp_target, c.phase_gdp_target);
    }
}

TEST(InitialEconomy, DefaultsFillAbsentInputs) {
    const EconomyState e = create_initial_economy_state({});
    EXPECT_EQ(e.inflation_rate, 2.0);
    // Core inflation starts at the headline figure: the 2.0 default here, 3.25 in the next test.
    EXPECT_EQ(e.core_inflation, 2.0);
    EXPECT_EQ(e.gdp_growth, 2.5);
    EXPECT_EQ(e.unemployment_rate, 4.0);
    EXPECT_EQ(e.federal_funds_rate, 2.5);
    EXPECT_EQ(e.treasury_yield_10y, 3.5);
    EXPECT_EQ(e.treasury_yield_2y, 2.8);
    // Asserted because the next line dereferences the optional, which must not happen when it is
    // empty.
    ASSERT_TRUE(e.market_pe.has_value());
    EXPECT_EQ(*e.market_pe, 18.0);
    EXPECT_EQ(e.qe_assets_ratio, 1.0);
    EXPECT_EQ(e.government_debt_to_gdp, 100.0);
    EXPECT_EQ(e.months_in_current_phase, 0.0);
    EXPECT_EQ(e.earnings_anticipation, 0.0);
    EXPECT_EQ(e.fed_put_mcap_prev, 0.0);
    EXPECT_EQ(e.oil_last_opec_day, 0);
}

TEST(InitialEconomy, InputsReachTheirSeries) {
    const EconomyState e =
        create_initial_economy_state({.inflation = 3.25, .gdp_growth = 1.5, .unemployment = 5.5});
    EXPECT_EQ(e.inflation_rate, 3.25);
    EXPECT_EQ(e.core_inflation, 3.25);
    EXPECT_EQ(e.gdp_growth, 1.5);
    EXPECT_EQ(e.unemployment_rate, 5.5);
    // Four points rising by 0.1 with the input in third place: 1.5 gives 1.3, 1.4, 1.5 and 1.6.
    // They are written as sums so that they round as the tested values do.
    const std::array<double, 4> trend = {1.5 - 0.2, 1.5 - 0.1, 1.5, 1.5 + 0.1};
    EXPECT_EQ(e.gdp_trend, trend);
}

TEST(CentralBank, StartsAtTheConstructionValues) {
    // A const object without an initialiser compiles as long as the type supplies its own starting
    // values.
    const CentralBankState bank;
    EXPECT_EQ(bank.last_meeting_date, 0);
    // Day 45 at 1440 time units to the day, which is 64,800.
    EXPECT_EQ(bank.next_meeting_date, 45 * 1440);
    EXPECT_EQ(bank.target_inflation, 2.0);
    EXPECT_EQ(bank.target_unemployment, 4.0);
    EXPECT_FALSE(bank.qe_active);
    EXPECT_EQ(bank.qe_monthly_purchases, 0.0);
    EXPECT_EQ(bank.hawkish_dovish_score, 0.0);
    EXPECT_EQ(bank.forward_guidance, ForwardGuidance::as_appropriate);
}

// Each enumerator's name reads back to it; every near miss reads back to nothing.
template <typename Enum, std::size_t N>
void expect_exact_names(const std::array<std::pair<const char*, Enum>, N>& named,
                        std::initializer_list<const char*> near_misses,
                        std::string_view (*name_of)(Enum),
                        std::optional<Enum> (*from_name)(std::string_view)) {
    for (const auto& [name, value] : named) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name_of(value), name);
        // An empty optional is unequal to any value, so a failed lookup is reported here without
        // being dereferenced.
        EXPECT_EQ(from_name(name), value);
    }
    for (const char* other : near_misses) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(from_name(other).has_value());
    }
}

// The near misses cover a capital, all capitals, a trailing space, empty text, a plausible word
// that is no phase, and the start of a name from the other enum. The table is written by hand, so
// a new enumerator is covered once it is added here.
TEST(CyclePhaseNames, RoundTripExactLowerCaseOnly) {
    const std::array<std::pair<const char*, CyclePhase>, 5> named = {{
        {"expansion", CyclePhase::expansion},
        {"peak", CyclePhase::peak},
        {"contraction", CyclePhase::contraction},
        {"trough", CyclePhase::trough},
        {"recovery", CyclePhase::recovery},
    }};
    expect_exact_names(named, {"Expansion", "PEAK", "expansion ", "", "recession", "ongoing"},
                       qv::economy::cycle_phase_name, qv::economy::cycle_phase_from_name);
}

// "expansion" is a valid name of the other enum and must not be accepted here; "as appropriate"
// differs from the real name by its underscore alone.
TEST(ForwardGuidanceNames, RoundTripExactLowerCaseOnly) {
    const std::array<std::pair<const char*, ForwardGuidance>, 3> named = {{
        {"ongoing_increases", ForwardGuidance::ongoing_increases},
        {"accommodative", ForwardGuidance::accommodative},
        {"as_appropriate", ForwardGuidance::as_appropriate},
    }};
    expect_exact_names(named, {"Accommodative", "as appropriate", "", "expansion"},
                       qv::economy::forward_guidance_name, qv::economy::forward_guidance_from_name);
}

}  // namespace
