/*
 * Checks how ExternalFlow::assess turns a tally of outside news, VIX writes, macro steps and ticks
 * into numeric measures, worded findings and an inside flag, judged against a ModelParams preset.
 * Tests build a tally with designated initializers, so a field left out keeps its default and a
 * row shows just the channels it exercises. The helpers supply presets with round variances and
 * flatten an assessment into a vector whose positions the tests rely on. Table-driven cases pin
 * the bounds, one long case pins the full wording, and the remaining tests cover zero, infinite,
 * NaN and very large input.
 */
#include "flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::ExternalFlow;
using qv::FlowAssessment;
using qv::ModelParams;

// Serves both as the direction for nextafter and as the expected ratio when the preset's variance
// is zero.
constexpr double INF = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so results holding it are checked with std::isnan or by their
// printed text, not with EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Gives the next representable double toward infinity, the smallest step that can cross a bound.
// For a negative bound the tests negate the result, since -just_above(x) is the first double below
// -x.
double just_above(double x) { return std::nextafter(x, INF); }

::testing::AssertionResult starts_with(const std::string& text, const std::string& prefix) {
    if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
    // Carrying both strings in the result lets EXPECT_TRUE print the finding that failed to match;
    // a plain bool would show just false.
    return ::testing::AssertionFailure() << "\"" << text << "\" does not begin \"" << prefix
                                         << "\"";
}

// A preset whose own flow is easy to reason about: company news of variance 0.5² × 0.25 =
// 0.0625 a name a session, weights 0.5 and 1 and a unit market factor, all exact in binary.
ModelParams exact_params() {
    // The dereference relies on DEFAULT_PRESET naming a preset that exists. Fields not overwritten
    // below keep that preset's values.
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.endogenous_news_intensity = 0.25;
    params.endogenous_news_sigma = 0.5;
    params.news_sector_weight = 0.5;
    params.news_market_weight = 1.0;
    params.market_factor_sigma = 1.0;
    return params;
}

// Starts from exact_params, so weights and market factor stay the same across cases. Company news
// variance is sigma² × intensity, so a zero in either argument gives a preset without company
// news.
ModelParams with_company_news(double intensity, double sigma) {
    ModelParams params = exact_params();
    params.endogenous_news_intensity = intensity;
    params.endogenous_news_sigma = sigma;
    return params;
}

// The order is a contract: WordsEveryFindingInOrder compares by position, and
// ZeroNamesAndSessionsCountAsOne takes macro_steps_per_session at index 8. A new measure put
// before that index must move both. These positions are unrelated to the rule numbers of the
// findings.
std::vector<double> measures(const FlowAssessment& a) {
    return {a.company_news_ratio,
            a.common_news_ratio,
            a.fundamental_ratio,
            a.vix_write_per_session,
            a.vix_target_per_session,
            a.vix_target_floor_share,
            a.macro_shock_share,
            a.macro_shock_load,
            a.macro_steps_per_session,
            a.off_session_ticks_per_session,
            a.news_drift,
            a.fundamental_drift};
}

// With nothing tallied, a preset of zero variance would make the company ratio 0 / 0. These cases
// require a plain 0 there, whereas PresetWithoutCompanyNewsReportsInfiniteRatios requires infinity
// once there is news to measure.
TEST(ExternalFlow, EmptyTallyMeasuresNothingAndIsInside) {
    struct Case {
        const char* name;
        ModelParams params;
    };
    const Case cases[] = {
        {"default preset", *ModelParams::preset(qv::DEFAULT_PRESET)},
        {"no company news", with_company_news(0.0, 0.5)},
        // σ² overflows to infinity and meets λ = 0: still a preset without company news.
        {"infinite sd without events", with_company_news(0.0, 1e200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowAssessment a = ExternalFlow::assess(ExternalFlow{}, c.params);
        // Exact equality also rejects NaN, so an undefined 0 / 0 or 0 × infinity leaking into a
        // measure fails here.
        for (const double m : measures(a)) EXPECT_EQ(m, 0.0);
        EXPECT_TRUE(a.findings.empty());
        EXPECT_TRUE(a.inside);
    }
}

// The words that tell each finding apart, by its place in the rule order (1 to 11).
const char* const FINDING_MARKS[] = {
    "company news adds",
    "sector and market-wide news add",
    "fundamental revisions add",
    "the host wrote the VIX ",
    "premium on the VIX target",
    "of sessions closed with a floor",
    "of macro steps carried",
    "the economy stepped",
    "ticks a session outside",
    "the host's news leans",
    "the host's earnings revisions",
};

// Rows mostly come in pairs, one on the bound that must stay silent and one just past it that must
// raise a single finding, which pins the comparison as strict. The variance rows leave the signed
// sums at zero so the drift findings stay quiet.
TEST(ExternalFlow, EachFindingRisesOnlyPastItsBound) {
    struct Case {
        const char* name;
        ExternalFlow tally;
        // One-based so that 0 can mean silence; the lookup into FINDING_MARKS subtracts the one
        // again.
        int finding;  // 1 to 11 in the rule order; 0: none
    };
    // News drift cases: 4 names over 252 sessions (one year), squared impacts summing to 1, so
    // the standard error is sqrt(1 / 4²) = 0.25 and the bound 3 × 0.25 + 0.01; a company sum of
    // 4 × bound puts the drift on it.
    const double drift_bound = 3.0 * 0.25 + 0.01;
    // The bound is 0.76 and the sum 3.04. Scaling by four is exact in binary, so dividing by the
    // four names gives the bound back unchanged. The squared sum of 1 spreads over 4 × 252 = 1008
    // name-sessions, about 0.001 each against the preset's 0.0625, so the variance findings stay
    // silent in these rows.
    const double drift_sum = 4.0 * drift_bound;
    // Some rows need arithmetic. Sector news of 4.9 is weighted by 0.5² and spread over 12
    // sectors: 0.25 × 4.9 / 12 = 0.102, past the tenth. Macro steps sit on their bound at 21 / 20
    // = 1.05 and pass it at 2101 / 2000 = 1.0505; off-session ticks do the same at 39 / 10 and
    // 3901 / 1000. The target premium and shock findings follow the counts, so points or load
    // without a count raise nothing.
    const Case cases[] = {
        {"company news at the preset's variance",
         {.names = 1, .sessions = 1, .company_events = 1, .company_sum_sq = 0.0625}, 0},
        {"company news past it",
         {.names = 1, .sessions = 1, .company_events = 1, .company_sum_sq = just_above(0.0625)},
         1},
        {"common news at a tenth", {.names = 1, .sessions = 1, .market_sum_sq = 0.1}, 0},
        {"common news past it", {.names = 1, .sessions = 1, .market_sum_sq = just_above(0.1)}, 2},
        {"common sector news past it", {.names = 1, .sessions = 1, .sector_sum_sq = 4.9}, 2},
        {"revisions at the preset's variance",
         {.names = 1, .sessions = 1, .fundamental_sum_sq = 0.0625}, 0},
        {"revisions past it",
         {.names = 1, .sessions = 1, .fundamental_sum_sq = just_above(0.0625)}, 3},
        {"VIX writes at a tenth of a point", {.sessions = 1, .vix_writes = 1, .vix_write_abs = 0.1},
         0},
        {"VIX writes past it",
         {.sessions = 1, .vix_writes = 1, .vix_write_abs = just_above(0.1)}, 4},
        {"target premium points without a write", {.vix_target_write_abs = 5.0}, 0},
        {"one target premium write", {.vix_target_writes = 1}, 5},
        {"one floored session", {.vix_target_floor_sessions = 1}, 6},
        {"a shock load without a shock step", {.macro_steps = 1, .macro_shock_load = 3.0}, 0},
        {"one shock step", {.macro_steps = 1, .macro_shock_steps = 1}, 7},
        {"1.05 macro steps a session", {.sessions = 20, .macro_steps = 21}, 0},
        {"1.0505 macro steps a session", {.sessions = 2000, .macro_steps = 2101}, 8},
        {"3.9 off-session ticks", {.sessions = 10, .off_session_ticks = 39}, 0},
        {"3.901 off-session ticks", {.sessions = 1000, .off_session_ticks = 3901}, 9},
        {"news drift at three errors",
         {.names = 4, .sessions = 252, .company_sum_sq = 1.0, .company_sum = drift_sum}, 0},
        {"news drift past it",
         {.names = 4, .sessions = 252, .company_sum_sq = 1.0, .company_sum = just_above(drift_sum)},
         10},
        {"negative news drift at three errors",
         {.names = 4, .sessions = 252, .company_sum_sq = 1.0, .company_sum = -drift_sum}, 0},
        {"negative news drift past it",
         {.names = 4,
          .sessions = 252,
          .company_sum_sq = 1.0,
          .company_sum = -just_above(drift_sum)},
         10},
        {"revision drift at three errors",
         {.names = 4, .sessions = 252, .fundamental_sum_sq = 1.0, .fundamental_sum = drift_sum},
         0},
        {"revision drift past it",
         {.names = 4,
          .sessions = 252,
          .fundamental_sum_sq = 1.0,
          .fundamental_sum = -just_above(drift_sum)},
         11},
    };
    // Bounds in the table, such as 0.0625, are computed from these parameters, so changing
    // exact_params means reworking the rows.
    const ModelParams params = exact_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowAssessment a = ExternalFlow::assess(c.tally, params);
        if (c.finding == 0) {
            // The streamed front() is evaluated just when the expectation fails, which is when the
            // list has an element, so a passing case does not touch an empty vector.
            EXPECT_TRUE(a.findings.empty()) << a.findings.front();
            EXPECT_TRUE(a.inside);
            continue;
        }
        // Exactly one finding shows that pushing one channel past its bound does not trip another.
        // The ASSERT also guards the indexing below, and its failure ends the whole test, so later
        // cases do not run.
        ASSERT_EQ(a.findings.size(), 1u);
        // Searches anywhere in the text because some marks follow a leading percentage, as in "25%
        // of sessions closed with a floor".
        EXPECT_NE(a.findings[0].find(FINDING_MARKS[c.finding - 1]), std::string::npos)
            << a.findings[0];
        EXPECT_FALSE(a.inside);
    }
}

// Ten names over twenty sessions against a preset with company news of variance
// 0.02² × 0.05 = 0.00002 a name a session and a market factor of variance 0.0001. Every
// channel runs outside, so every finding appears, in the rule order.
TEST(ExternalFlow, WordsEveryFindingInOrder) {
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.endogenous_news_intensity = 0.05;
    params.endogenous_news_sigma = 0.02;
    params.news_sector_weight = 0.5;
    params.news_market_weight = 0.3;
    params.market_factor_sigma = 0.01;
    // Counts, sums and squared sums must agree with each other: 40 company events of +0.02 give a
    // sum of 0.8 and a squared sum of 40 × 0.0004 = 0.016. The printed rms moves depend on that
    // agreement.
    const ExternalFlow tally{
        .names = 10,
        .sessions = 20,
        .company_events = 40,  // each +0.02
        .company_sum_sq = 0.016,
        .sector_events = 6,  // each +0.02
        .sector_sum_sq = 0.0024,
        .market_events = 2,  // each +0.05
        .market_sum_sq = 0.005,
        .fundamental_events = 20,  // each -0.02
        .fundamental_sum_sq = 0.008,
        .vix_writes = 3,
        .vix_write_abs = 9.0,
        .vix_write_max = 4.5,
        .macro_steps = 30,
        .macro_shock_steps = 9,
        .macro_shock_load = 12.0,
        .company_sum = 0.8,
        .sector_sum = 0.12,
        .market_sum = 0.1,
        .fundamental_sum = -0.4,
        .off_session_ticks = 100,
        .vix_target_writes = 2,
        .vix_target_write_abs = 3.0,
        .vix_target_floor_sessions = 5,
    };
    const FlowAssessment a = ExternalFlow::assess(tally, params);

    // Hand values: 0.016/200 over 0.00002; (0.25 × 0.0024/240 + 0.09 × 0.005/20) / 0.0001;
    // 0.008/200 over 0.00002; 12.6 × (0.3 × 0.1 + 0.8/10 + 0.5 × 0.12/12); 12.6 × -0.4/10.
    const double expected[] = {4.0, 0.25, 2.0, 0.45, 0.15, 0.25, 0.3, 0.4, 1.5, 5.0, 1.449, -0.504};
    // The other expected values are plain averages. Over 20 sessions: 9 / 20 = 0.45 VIX points, 3
    // / 20 = 0.15 premium points, 5 / 20 = 0.25 floored, 30 / 20 = 1.5 steps and 100 / 20 = 5
    // ticks. Over 30 macro steps: 9 / 30 = 0.3 shocked and a load of 12 / 30 = 0.4, averaged over
    // all steps and not just the 9 with a shock.
    const std::vector<double> got = measures(a);
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        // A tolerance is needed because inputs such as 0.02 and 0.3 have no exact binary form,
        // unlike those of exact_params.
        EXPECT_NEAR(got[k], expected[k], 1e-12);
    }

    // Standard errors: 12.6 × sqrt(0.016/100 + (0.5/12)² × 0.0024 + 0.09 × 0.005) = 0.31226
    // and 12.6 × sqrt(0.008)/10 = 0.11270.
    const std::vector<std::string> findings = {
        "company news adds 4.00x the variance the preset's own company news carries (0.200 "
        "events a name a session, rms log move 0.0200, against 0.050 at sd 0.0200), so the news "
        "channel runs at 5.00x its fitted size",
        "sector and market-wide news add 0.25 of the market factor's base daily variance (0.300 "
        "sector and 0.100 market-wide events a session); the preset draws no news of either "
        "scope, so every name moves together by that much more than it was fitted at",
        "fundamental revisions add 2.00x the fitted company news variance (0.1000 revisions a "
        "name a session, rms log change 0.0200); fair value moves one for one with earnings, and "
        "the preset was fitted with earnings moved only by its own nominal and cycle terms",
        "the host wrote the VIX 3 times, 0.45 points a session in absolute terms and up to 4.5 "
        "points at once; the preset writes none, and the market factor's variance target follows "
        "the VIX on a preset with `market_vol_vix_coupling`",
        "the host wrote a premium on the VIX target 2 times, 0.15 points a session in absolute "
        "terms; the preset was fitted with none, and the VIX reverts toward the target the "
        "premium raises for as long as it stands",
        "25% of sessions closed with a floor under the VIX target; the preset was fitted with "
        "none, and the VIX reverts toward the floor while the target is under it",
        "30% of macro steps carried an active economic shock, at a mean load of 0.40; the preset "
        "was fitted with none, and each step's load adds twice itself to the VIX target, and on "
        "a preset with `market_vol_vix_coupling` the market factor's variance target follows the "
        "VIX",
        "the economy stepped 1.50 times a trading session; the preset's macro calendar counts "
        "sessions, so its months, quarters and phases run 1.50x fast",
        "the host ran 5 ticks a session outside 09:30 to 16:00; the preset is fitted on the "
        "regular session's 390, each tick outside it draws noise at the session's per-minute "
        "scale, and on a preset with an overnight move the open already carries the night",
        "the host's news leans +144.9% a year a name on average (standard error 31.2%); the "
        "preset's own news has mean zero, and on a preset with `fair_value_news_share` a "
        "company's news moves its fair value for good, so the market drifts by about that much",
        "the host's earnings revisions move each name's fair value by -50.4% a year on average "
        "(standard error 11.3%; log changes summing to -0.4000 over 20 revisions across all "
        "names); fair value moves one for one with earnings, and a stock split written as an "
        "earnings cut without dividing the engine's price is a revision of -ln(ratio)",
    };
    // Comparing the whole vector pins wording, rounding, count and order together. Figures found
    // just in the text follow from the tally: 40 / 200 = 0.200 events, rms sqrt(0.016 / 40) =
    // 0.0200, and a channel at 1 + 4.00 = 5.00x its fitted size.
    EXPECT_EQ(a.findings, findings);
    EXPECT_FALSE(a.inside);
}

TEST(ExternalFlow, PresetWithoutCompanyNewsReportsInfiniteRatios) {
    struct Case {
        const char* name;
        ModelParams params;
    };
    const Case cases[] = {
        {"no intensity", with_company_news(0.0, 0.5)},
        {"no size", with_company_news(0.25, 0.0)},
        {"sd overflowing with no intensity", with_company_news(0.0, 1e200)},
    };
    // The signed sums are left out, so both drifts are zero and the two ratio findings are the
    // only ones expected.
    const ExternalFlow tally{.names = 1,
                             .sessions = 1,
                             .company_events = 1,
                             .company_sum_sq = 0.25,
                             .fundamental_events = 1,
                             .fundamental_sum_sq = 0.25};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowAssessment a = ExternalFlow::assess(tally, c.params);
        EXPECT_EQ(a.company_news_ratio, INF);
        // Revisions are measured against the same company news variance, so a zero there makes
        // this ratio infinite too.
        EXPECT_EQ(a.fundamental_ratio, INF);
        ASSERT_EQ(a.findings.size(), 2u);
        EXPECT_TRUE(starts_with(a.findings[0], "company news adds infx"));
        EXPECT_TRUE(starts_with(a.findings[1], "fundamental revisions add infx"));
    }
    // The full text is checked for one case because the preset's intensity and sd are printed and
    // differ between cases. The rms is sqrt(0.25 / 1) = 0.5, and one plus an infinite ratio still
    // prints as inf.
    EXPECT_EQ(ExternalFlow::assess(tally, cases[0].params).findings[0],
              "company news adds infx the variance the preset's own company news carries (1.000 "
              "events a name a session, rms log move 0.5000, against 0.000 at sd 0.5000), so the "
              "news channel runs at infx its fitted size");
}

// A zero market variance yields 0 even though news was tallied, the opposite of the company ratio,
// which becomes infinite when its variance is zero. No finding follows, so the assessment stays
// inside.
TEST(ExternalFlow, FlatMarketFactorLeavesCommonNewsUnmeasured) {
    ModelParams params = exact_params();
    params.market_factor_sigma = 0.0;
    const FlowAssessment a = ExternalFlow::assess(
        {.sessions = 1, .sector_events = 1, .sector_sum_sq = 4.0, .market_sum_sq = 4.0}, params);
    EXPECT_EQ(a.common_news_ratio, 0.0);
    EXPECT_TRUE(a.inside);
}

TEST(ExternalFlow, ZeroNamesAndSessionsCountAsOne) {
    const ModelParams params = exact_params();
    // Names and sessions stay at zero here; the copy below differs in those two fields alone, so
    // any difference in the measures comes from how zero coverage is handled.
    const ExternalFlow empty_cover{.company_events = 2,
                                   .company_sum_sq = 0.125,
                                   .macro_steps = 5,
                                   .company_sum = 0.5,
                                   .off_session_ticks = 7};
    ExternalFlow unit_cover = empty_cover;
    unit_cover.names = 1;
    unit_cover.sessions = 1;
    const FlowAssessment a = ExternalFlow::assess(empty_cover, params);
    const FlowAssessment b = ExternalFlow::assess(unit_cover, params);
    // 0.125 over one name-session against 0.0625 gives 2, and the drift below is one session's 0.5
    // scaled to 252 sessions, 126.
    EXPECT_EQ(a.company_news_ratio, 2.0);
    EXPECT_EQ(a.off_session_ticks_per_session, 7.0);
    EXPECT_EQ(a.news_drift, 252.0 * 0.5);
    std::vector<double> measured = measures(a);
    std::vector<double> unit_measured = measures(b);
    // Macro steps a session alone divide by the sessions as given: none given, none measured.
    EXPECT_EQ(measured[8], 0.0);
    EXPECT_EQ(unit_measured[8], 5.0);
    // Index 8 has to leave both vectors before they are compared, since 5 steps measure 0 with no
    // sessions and 5 with one.
    measured.erase(measured.begin() + 8);
    unit_measured.erase(unit_measured.begin() + 8);
    EXPECT_EQ(measured, unit_measured);
}

TEST(ExternalFlow, HugeCoverageDoesNotWrapTheNameSessionCount) {
    // 2^32 names over 2^32 sessions: a 64-bit product would wrap to 0.
    const std::uint64_t many = std::uint64_t{1} << 32;
    // The squared sum is 2^64 × 0.125, so each name-session carries 0.125, twice the preset's
    // 0.0625. All factors are powers of two, which a double holds exactly, so the ratio can be
    // compared without a tolerance.
    const FlowAssessment a = ExternalFlow::assess(
        {.names = many, .sessions = many, .company_sum_sq = 0x1p64 * 0.125}, exact_params());
    EXPECT_EQ(a.company_news_ratio, 2.0);
}

// Ordered comparisons with NaN are false, so a rule written as "measure > bound" would let NaN
// through in silence. These cases require a finding and a cleared inside flag instead.
TEST(ExternalFlow, NaNMeasureIsReportedNeverInside) {
    const ModelParams params = exact_params();
    // The company squared sum feeds both the variance ratio and the standard error of the news
    // drift, so one NaN raises two findings while the drift itself remains 0.
    const FlowAssessment ratio = ExternalFlow::assess({.company_sum_sq = NaN}, params);
    EXPECT_TRUE(std::isnan(ratio.company_news_ratio));
    ASSERT_EQ(ratio.findings.size(), 2u);  // the ratio, and the drift's NaN standard error
    EXPECT_TRUE(starts_with(ratio.findings[0], "company news adds NaNx"));
    EXPECT_TRUE(starts_with(ratio.findings[1], "the host's news leans +0.0% a year a name on "
                                               "average (standard error NaN%)"));
    EXPECT_FALSE(ratio.inside);

    // The signed sum enters the drift but not the ratio, so this NaN raises one finding, with the
    // standard error still 0.
    const FlowAssessment drift = ExternalFlow::assess({.company_sum = NaN}, params);
    ASSERT_EQ(drift.findings.size(), 1u);
    EXPECT_TRUE(starts_with(drift.findings[0], "the host's news leans +NaN% a year a name on "
                                               "average (standard error 0.0%)"));
    EXPECT_FALSE(drift.inside);
}

// Infinity must keep its sign in the text, as finite drifts do. The squared sums are zero, so the
// standard error prints as 0.0% and no ratio finding joins the drift.
TEST(ExternalFlow, InfiniteDriftPrintsSignedInf) {
    const FlowAssessment news = ExternalFlow::assess({.company_sum = INF}, exact_params());
    ASSERT_EQ(news.findings.size(), 1u);
    EXPECT_TRUE(starts_with(news.findings[0], "the host's news leans +inf% a year a name on "
                                              "average (standard error 0.0%)"));

    // The infinite sum appears twice in this finding, as the yearly percentage and as the raw log
    // change, and both must read -inf.
    const FlowAssessment a = ExternalFlow::assess(
        {.sessions = 1, .fundamental_events = 1, .fundamental_sum = -INF}, exact_params());
    ASSERT_EQ(a.findings.size(), 1u);
    EXPECT_TRUE(starts_with(a.findings[0],
                            "the host's earnings revisions move each name's fair value by -inf% a "
                            "year on average (standard error 0.0%; log changes summing to -inf "
                            "over 1 revisions across all names)"));
}

}  // namespace
