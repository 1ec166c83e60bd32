/*
 * Pins the central bank's policy arithmetic by feeding hand-built inputs to free functions and
 * comparing the results with worked values. The decision test starts from a neutral reading that
 * leads to a hold, changes the fields one rule looks at, and passes the reading with a counted
 * random stream to the decision function. The remaining tests cover the numbers around a decision:
 * the scale of a step, the cut after a market fall, the fall and rise measured over a window of
 * returns, and the target rate. The tests share no state, so they can run in any order.
 */
#include "economy/central_bank.h"

#include "rng.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace {

using qv::economy::CyclePhase;
using qv::economy::DecisionCode;
using qv::economy::PolicyDecision;
using qv::economy::PolicyReading;

// A neutral economy: at target, at full employment, no Taylor gap. The table holds here.
PolicyReading neutral() {
    // Fields a case leaves alone keep these values, so a changed number here shifts the starting
    // point of the whole table. Inflation and unemployment sit on their targets and the gap is 0,
    // which is why the untouched reading expects a hold with no change and no score.
    return PolicyReading{
        .growth = 2.5,
        .unemployment = 4.0,
        .inflation = 2.0,
        .rate = 2.5,
        .target_inflation = 2.0,
        .target_unemployment = 4.0,
        .score = 0.0,
        .gap = 0.0,
        .phase = CyclePhase::expansion,
        .fed_growth_cut = 0.0,
        .liftoff = false,
    };
}

TEST(CentralBank, DecisionTableOneFixturePerRule) {
    struct Case {
        const char* name;
        std::function<void(PolicyReading&)> set;
        double change;       // the fixed part of the signed change
        double per_uniform;  // the part per unit of the rule's uniform, 0 when it draws none
        double score;
        DecisionCode code;
    };
    using enum DecisionCode;
    // A reading may meet several rules, and the expected values fix which one wins. Inflation 6.5
    // with rate 2.0 and gap 2.5 also fits the rows for inflation above 4 and for 2 over target,
    // yet the change must be 1.0, not 0.75 or 0.5.
    const Case cases[] = {
        {"deep recession cuts by one and a drawn half",
         [](PolicyReading& r) { r.growth = -3.0, r.unemployment = 11.0; }, -1.0, -0.5, -0.5,
         large_cut},
        {"recession with high unemployment cuts a drawn half more",
         [](PolicyReading& r) { r.growth = -1.0, r.unemployment = 9.0; }, -0.5, -0.5, -0.4,
         large_cut},
        {"contraction at a rate under inflation holds",
         [](PolicyReading& r) {
             // Growth and unemployment match the next row; with the rate 0.5 below inflation the
             // bank holds instead of cutting.
             r.growth = -1.0, r.unemployment = 7.5, r.phase = CyclePhase::contraction;
             r.rate = 2.0, r.inflation = 2.5;
         },
         0.0, 0.0, 0.0, hold},
        {"contraction at a rate over inflation cuts",
         [](PolicyReading& r) {
             // The rate is now 0.5 above inflation, which turns the hold into a quarter cut; a
             // trough counts here as well as a contraction.
             r.growth = -1.0, r.unemployment = 7.5, r.phase = CyclePhase::trough;
             r.rate = 3.0, r.inflation = 2.5;
         },
         -0.25, 0.0, -0.2, cut},
        {"weak inflation with high unemployment",
         [](PolicyReading& r) { r.growth = 1.0, r.unemployment = 9.0; }, -0.75, 0.0, -0.4,
         weak_cut},
        {"a high rate in a trough",
         [](PolicyReading& r) {
             r.rate = 5.5, r.phase = CyclePhase::trough, r.inflation = 3.0, r.unemployment = 5.0;
         },
         -0.25, 0.0, -0.15, cut},
        {"inflation far above target, the rate more than 4 behind",
         [](PolicyReading& r) { r.inflation = 6.5, r.rate = 2.0, r.gap = 2.5; }, 1.0, 0.0, 0.4,
         large_hike},
        {"inflation far above target, the rate up to 4 behind",
         [](PolicyReading& r) { r.inflation = 6.5, r.rate = 3.0, r.gap = 2.5; }, 0.75, 0.0, 0.4,
         large_hike},
        {"inflation above 4, the rate more than 2 behind",
         [](PolicyReading& r) { r.inflation = 4.5, r.rate = 2.0, r.gap = 1.0; }, 0.75, 0.0, 0.35,
         large_hike},
        {"inflation 2 over target with a gap over 1",
         [](PolicyReading& r) { r.inflation = 4.2, r.rate = 3.0, r.gap = 1.5; }, 0.5, 0.0, 0.3,
         large_hike},
        {"inflation 1 over target with a gap over 0.5",
         [](PolicyReading& r) { r.inflation = 3.2, r.rate = 3.0, r.gap = 0.6; }, 0.25, 0.0, 0.2,
         hike},
        {"slack near target",
         [](PolicyReading& r) { r.unemployment = 5.5, r.gap = -0.6; }, -0.25, 0.0, -0.2, cut},
        {"a contraction with a gap under -1",
         [](PolicyReading& r) {
             // Growth stays positive, unlike in the contraction rows above, so the expected
             // half-point cut comes from the gap of -1.5.
             r.gap = -1.5, r.phase = CyclePhase::contraction, r.growth = 0.5;
         },
         -0.5, 0.0, -0.3, large_cut},
        {"inflation above the rate by up to 3",
         [](PolicyReading& r) { r.inflation = 3.8, r.rate = 1.0; }, 0.25, 0.0, 0.15,
         inflation_hike},
        {"inflation above the rate by more than 3",
         [](PolicyReading& r) { r.inflation = 3.8, r.rate = 0.5; }, 0.5, 0.0, 0.15,
         inflation_hike},
        {"growth under the cut level",
         [](PolicyReading& r) { r.fed_growth_cut = 2.0, r.growth = 1.5; }, -0.25, 0.0, -0.2,
         cut},
        {"no cut for slow growth at a zero rate",
         [](PolicyReading& r) { r.fed_growth_cut = 2.0, r.growth = 1.5, r.rate = 0.0; }, 0.0,
         0.0, 0.0, hold},
        {"liftoff",
         [](PolicyReading& r) {
             r.liftoff = true, r.gap = 0.6, r.unemployment = 4.5, r.rate = 1.0;
         },
         0.25, 0.0, 0.2, hike},
        {"no liftoff in a contraction",
         [](PolicyReading& r) {
             // The same gap and rate as in the liftoff row, but the contraction blocks the hike.
             r.liftoff = true, r.gap = 0.6, r.phase = CyclePhase::contraction, r.rate = 1.0;
         },
         0.0, 0.0, 0.0, hold},
        {"neutral holds", [](PolicyReading&) {}, 0.0, 0.0, 0.0, hold},
        {"the score stays within one",
         [](PolicyReading& r) { r.inflation = 6.5, r.rate = 2.0, r.gap = 2.5, r.score = 0.9; },
         1.0, 0.0, 1.0, large_hike},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyReading reading = neutral();
        c.set(reading);
        qv::GameRng rng = qv::GameRng::seeded(11, 3);
        qv::GameRng copy = rng;
        // Drawing from a copy reveals the uniform the rule will see without advancing the
        // original. With v = 0.4 the deep recession row would expect -1.0 - 0.5 * 0.4 = -1.2.
        const double v = copy.next_f64();
        qv::Counting draws(rng);
        const PolicyDecision d = qv::economy::decide_policy(reading, draws);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.change, c.change + c.per_uniform * v);
        // The score is the starting score plus the rule's step, held within one: in the last row
        // 0.9 + 0.4 = 1.3 becomes 1.0.
        EXPECT_EQ(d.score, c.score);
        // A rule without a random part must leave the stream untouched, since an extra draw would
        // shift every later value taken from it.
        EXPECT_EQ(draws.count(), c.per_uniform != 0.0 ? 1u : 0u);
    }
}

// The scale depends on the distance from the target of 2.0, not its sign: inflation of 6.5 and of
// -2.5 are both 4.5 away and both give 3.
TEST(CentralBank, StepScaleGrowsWithTheInflationGap) {
    struct Case {
        const char* name;
        double inflation;
        double scale;
    };
    const Case cases[] = {
        {"at target", 2.0, 1.0},         {"below target", 0.0, 1.0},
        {"3 over", 5.0, 1.5},            {"4 over", 6.0, 2.0},
        {"4.5 over", 6.5, 3.0},         {"6 over", 8.0, 4.0},
        {"4.5 under", -2.5, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(qv::economy::policy_step_scale(c.inflation, 2.0), c.scale);
    }
}

TEST(CentralBank, FedPutCutIsAQuarterMultipleWithinTheRate) {
    qv::ModelParams params = *qv::ModelParams::preset("pt-v21");  // gain 3, threshold 0
    struct Case {
        const char* name;
        double threshold;
        double intermeeting;
        double rate;
        double cut;
    };
    // The cut is the fall beyond the threshold times the gain of 3, capped at the rate, then
    // rounded down to a quarter. With threshold 0.1 a fall of 0.2 leaves 0.1 * 3 = 0.3, hence
    // 0.25.
    const Case cases[] = {
        {"0.6 rounds down to 0.5", 0.0, -0.2, 2.0, 0.5},
        {"capped at 0.3 then rounded", 0.0, -0.5, 0.3, 0.25},
        {"under a quarter is none", 0.0, -0.05, 2.0, 0.0},
        {"a zero rate takes none", 0.0, -0.5, 0.0, 0.0},
        {"a rise takes none", 0.0, 0.1, 2.0, 0.0},
        {"the fall within the threshold is ignored", 0.1, -0.2, 2.0, 0.25},
        {"a NaN return takes none", 0.0, std::numeric_limits<double>::quiet_NaN(), 2.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.fed_put_threshold = c.threshold;
        EXPECT_EQ(qv::economy::fed_put_cut(params, c.intermeeting, c.rate), c.cut);
    }
}

// The returns add up to a path: 0.1, -0.1, -0.05. It ends 0.15 under its peak and 0.05 over its
// low.
TEST(CentralBank, DrawdownAndRallyReadTheWindowsPath) {
    const qv::DrawdownState window{{0.1, -0.2, 0.05}, 1.0};
    EXPECT_DOUBLE_EQ(qv::economy::drawdown_from_peak(window), 0.15);
    EXPECT_DOUBLE_EQ(qv::economy::rally_from_low(window), 0.05);
    const qv::DrawdownState rising{{0.1, 0.1}, 1.0};
    EXPECT_EQ(qv::economy::drawdown_from_peak(rising), 0.0);
    // The path starts at 0 and that start counts as a low; measured from the first return's 0.1,
    // the rally would be only 0.1.
    EXPECT_DOUBLE_EQ(qv::economy::rally_from_low(rising), 0.2);
    // A missing window and an empty one both read as no move.
    EXPECT_EQ(qv::economy::drawdown_from_peak(std::nullopt), 0.0);
    EXPECT_EQ(qv::economy::rally_from_low(qv::DrawdownState{{}, 0.0}), 0.0);
}

TEST(CentralBank, TaylorTargetTakesOffThePutStillOwed) {
    qv::ModelParams params = *qv::ModelParams::preset("pt-v21");
    qv::economy::EconomyState e = qv::economy::create_initial_economy_state({});
    e.inflation_rate = 3.0;
    e.unemployment_rate = 5.0;
    e.fed_put_owed = 0.5;
    qv::economy::CentralBankState bank;
    bank.hawkish_dovish_score = 0.5;
    // 2 + 0.5 + 0.25 - 0.5 + 0.05, less the owed 0.5.
    EXPECT_DOUBLE_EQ(qv::economy::taylor_target(params, e, bank), 1.8);
    // With the gain at zero the owed 0.5 is ignored although the state still holds it, so the
    // target returns to 2.3.
    params.fed_put_gain = 0.0;
    EXPECT_DOUBLE_EQ(qv::economy::taylor_target(params, e, bank), 2.3);
}

}  // namespace
