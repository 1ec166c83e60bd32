/*
 * Checks the valuation code at two levels: the pure formula on hand-set inputs, and the
 * per-company value that a tick computes from parameters, economy and company. Most tests walk a
 * table of named cases, and SCOPED_TRACE puts the case name into any failure message. The company
 * tests start from a fresh quiet world worth exactly 40, and a case then switches on what it
 * needs, so the distance from 40 shows the effect of that change. Smaller tests pin the helpers
 * behind those values: VIX excess, earnings restatement, payout share and buyback share.
 */
#include "fair_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using qv::economy::EconomyState;

// Quiet NaN compares unequal to everything, itself included, so expectations holding it must go
// through expect_close rather than a plain equality check.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Equal to within a few ulps, or both NaN: expected values come from another math library.
void expect_close(double actual, double expected) {
    // EXPECT_DOUBLE_EQ fails when both sides are NaN, so an expected NaN needs its own branch. A
    // NaN result against a finite expectation still fails in the other branch.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_DOUBLE_EQ(actual, expected);
    }
}

// The reference constants of the module's fair_value function: neutral rate 4 %, sensitivity
// 1.5, QE gain 1; no book floor and no stock channel unless a case sets them.
constexpr double NEUTRAL = 0.04;
constexpr double SENSITIVITY = 1.5;
constexpr double QE_GAIN = 1.0;

// On the earnings path the target P/E is anchor × rate factor × QE factor, and the value is eps ×
// target P/E. Without positive eps the value is 1.2 × book instead, as in 1.2 × 10 = 12, and the
// target P/E is reported as 0. Both paths end at a floor of 0.01, while NaN passes through.
TEST(FairValue, ComputedAtMatchesHandValues) {
    struct Case {
        const char* name;
        qv::ValuationInputs inputs;
        qv::ValuationMacro macro;
        double book_floor;
        double stock_gain;
        qv::FairValue expected;
    };
    // Order: corporate yield in percent, QE boost, asset ratio, policy rate in percent. A yield of
    // 4 equals the neutral 0.04, so the rate factor is 1; the policy rate of 5 matters when the
    // yield is absent, giving 1 − 1.5 × 0.01 = 0.985.
    const qv::ValuationMacro at_neutral{4.0, 0.0, 1.0, 5.0};
    // Order: sector anchor P/E, eps, book value per share, revenue growth. With neutral macro
    // inputs this company is worth 1 × 20 = 20.
    const qv::ValuationInputs earner{20.0, 1.0, 10.0, 0.0};
    // Worked rows: a yield of 6 % gives 1 − 1.5 × 0.02 = 0.97, and growth of 0.5 doubles that
    // discount to 0.94. A ratio of 2 with gain 0.1 adds 0.1 × ln 2 to the QE factor; a ratio of 0
    // is read as 1e-6, which drives the factor to −0.38 and the value to one cent. The book floor
    // lifts the value alone: 1.2 × 50 = 60 beats 0.1 × 20 = 2, yet the target P/E stays 20.
    const Case cases[] = {
        {"book path without book value", {std::nullopt, -1.0, std::nullopt, std::nullopt},
         at_neutral, 0.0, 0.0, {0.01, 0.0, 18.0, 1.0, 1.0, true}},
        {"book path with book value", {25.0, 0.0, 10.0, 0.3}, at_neutral, 0.0, 0.0,
         {12.0, 0.0, 25.0, 1.0, 1.0, true}},
        {"zero anchor falls back to 18", {0.0, 2.0, 10.0, 0.0}, at_neutral, 0.0, 0.0,
         {36.0, 18.0, 18.0, 1.0, 1.0, false}},
        {"zero corporate yield is used", earner, {0.0, 0.0, 1.0, 5.0}, 0.0, 0.0,
         {21.2, 21.2, 20.0, 1.06, 1.0, false}},
        {"absent corporate yield uses the policy rate", earner, {std::nullopt, 0.0, 1.0, 5.0},
         0.0, 0.0, {19.7, 19.7, 20.0, 0.985, 1.0, false}},
        {"negative growth counts as zero", {20.0, 1.0, 10.0, -0.5}, {6.0, 0.0, 1.0, 5.0}, 0.0,
         0.0, {19.4, 19.4, 20.0, 0.97, 1.0, false}},
        {"growth stretches the rate discount", {20.0, 1.0, 10.0, 0.5}, {6.0, 0.0, 1.0, 5.0}, 0.0,
         0.0, {18.8, 18.8, 20.0, 0.94, 1.0, false}},
        {"very high yield floors the rate factor", earner, {100.0, 0.0, 1.0, 5.0}, 0.0, 0.0,
         {10.0, 10.0, 20.0, 0.5, 1.0, false}},
        {"infinite yield floors the rate factor", earner, {inf, 0.0, 1.0, 5.0}, 0.0, 0.0,
         {10.0, 10.0, 20.0, 0.5, 1.0, false}},
        {"QE boost", earner, {4.0, 0.2, 1.0, 5.0}, 0.0, 0.0, {24.0, 24.0, 20.0, 1.0, 1.2, false}},
        {"stock channel reads a zero ratio as 1e-6", earner, {4.0, 0.0, 0.0, 5.0}, 0.0, 0.1,
         {0.01, -7.631021115928549, 20.0, 1.0, -0.38155105579642745, false}},
        {"stock channel below the ratio floor", earner, {4.0, 0.0, 1e-9, 5.0}, 0.0, 0.1,
         {0.01, -7.631021115928549, 20.0, 1.0, -0.38155105579642745, false}},
        {"stock channel at ratio 2", earner, {4.0, 0.0, 2.0, 5.0}, 0.0, 0.1,
         {21.38629436111989, 21.38629436111989, 20.0, 1.0, 1.0693147180559945, false}},
        {"stock channel needs a ratio", earner, {4.0, 0.0, std::nullopt, 5.0}, 0.0, 0.1,
         {20.0, 20.0, 20.0, 1.0, 1.0, false}},
        {"book floor lifts a low value", {20.0, 0.1, 50.0, 0.0}, at_neutral, 1.0, 0.0,
         {60.0, 20.0, 20.0, 1.0, 1.0, false}},
        {"book floor under the value", {20.0, 2.0, 10.0, 0.0}, at_neutral, 1.0, 0.0,
         {40.0, 20.0, 20.0, 1.0, 1.0, false}},
        {"NaN yield stays NaN", earner, {nan, 0.0, 1.0, 5.0}, 0.0, 0.0,
         {nan, nan, 20.0, nan, 1.0, false}},
        {"NaN growth stays NaN", {20.0, 1.0, 10.0, nan}, at_neutral, 0.0, 0.0,
         {nan, nan, 20.0, nan, 1.0, false}},
        {"NaN book on the book path", {20.0, 0.0, nan, 0.0}, at_neutral, 0.0, 0.0,
         {nan, 0.0, 20.0, 1.0, 1.0, true}},
        {"NaN book under a book floor", {20.0, 2.0, nan, 0.0}, at_neutral, 1.0, 0.0,
         {nan, 20.0, 20.0, 1.0, 1.0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::FairValue got = qv::compute_fair_value_at(c.inputs, c.macro, c.book_floor,
                                                            QE_GAIN, c.stock_gain, NEUTRAL,
                                                            SENSITIVITY);
        // Comparing the intermediate factors as well as the value catches errors that cancel out
        // in the product or vanish behind a floor.
        expect_close(got.fair_value, c.expected.fair_value);
        expect_close(got.target_pe, c.expected.target_pe);
        expect_close(got.sector_anchor_pe, c.expected.sector_anchor_pe);
        expect_close(got.rate_adjustment, c.expected.rate_adjustment);
        expect_close(got.qe_adjustment, c.expected.qe_adjustment);
        EXPECT_EQ(got.book_value_path, c.expected.book_value_path);
    }
}

// Uses exact equality where the tables allow a few ulps. At a 40 % yield the factor would be 1 −
// 1.5 × 0.36 = 0.46 even before growth deepens the discount, so the clamp decides the result, and
// 0.5 and 10 are exactly representable.
TEST(FairValue, RateFactorFloorIsExactlyHalf) {
    const qv::FairValue got = qv::compute_fair_value_at(
        {20.0, 1.0, std::nullopt, 2.0}, {40.0, std::nullopt, std::nullopt, 5.0}, 0.0, QE_GAIN,
        0.0, NEUTRAL, SENSITIVITY);
    EXPECT_EQ(got.rate_adjustment, 0.5);
    EXPECT_EQ(got.target_pe, 10.0);
}

TEST(FairValue, FiniteResultsNeverFallBelowOneCent) {
    // The values −5 and 0 take the book path, the positive ones the earnings path, so the cent
    // floor is tried on both.
    for (const double eps : {-5.0, 0.0, 1e-9, 0.3, 4.0}) {
        for (const double book : {-10.0, 0.0, 1e-6, 20.0}) {
            for (const double yield : {-2.0, 0.0, 4.0, 30.0}) {
                // A QE boost of −3 makes the QE factor negative, so positive earnings give a
                // negative raw value. The book floor cannot rescue the rows whose book value is
                // zero, negative or tiny, which leaves the one-cent minimum to do it. EXPECT_GE
                // would also fail on NaN.
                const qv::FairValue got = qv::compute_fair_value_at(
                    {15.0, eps, book, 0.1}, {yield, -3.0, 0.5, 5.0}, 0.5, QE_GAIN, 0.2, NEUTRAL,
                    SENSITIVITY);
                EXPECT_GE(got.fair_value, 0.01) << eps << " " << book << " " << yield;
            }
        }
    }
}

TEST(FairValue, VixExcessIsLogAboveTheKnee) {
    struct Case {
        const char* name;
        double knee;
        double vix;
        double expected;
    };
    // Above the knee the excess is ln(vix / knee), here ln(60 / 40) = 0.405. A knee that is zero,
    // negative or NaN yields 0, and so does a NaN VIX: unlike in the valuation formula, NaN is not
    // passed on here.
    const Case cases[] = {
        {"above the knee", 40.0, 60.0, 0.4054651081081644},
        {"at the knee", 40.0, 40.0, 0.0},
        {"below the knee", 40.0, 20.0, 0.0},
        {"zero knee", 0.0, 60.0, 0.0},
        {"negative knee", -5.0, 60.0, 0.0},
        {"NaN vix", 40.0, nan, 0.0},
        {"NaN knee", nan, 60.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_close(qv::vix_excess(c.knee, c.vix), c.expected);
    }
}

// ---- the engine's fair value of a roster company ----

// Every channel off; the corporate yield sits at the neutral rate, so a company is worth
// eps × anchor: 2 × 20 = 40.
struct World {
    qv::ModelParams params;
    EconomyState economy;
    qv::TickCompany company;
    // 252 sessions count as one year, so an annual buyback yield applies in full by default.
    std::int64_t elapsed_days = 252;
    // Equals gdp × cpi of the quiet world, 100 × 100, so nominal growth since the base is zero
    // until a case moves gdp.
    double nominal_output_base = 10000.0;
    double price = 40.0;
};

World quiet_world() {
    World s{qv::ModelParams::from_values({}), EconomyState{}, qv::TickCompany{}};
    s.params.neutral_discount_rate = NEUTRAL;
    s.params.rate_pe_sensitivity = SENSITIVITY;
    // Deliberately apart from the 4 % neutral rate: reading this rate in place of the corporate
    // yield would pull the value below 40.
    s.economy.federal_funds_rate = 5.0;
    s.economy.corporate_bond_yield = 4.0;
    s.economy.gdp = 100.0;
    s.economy.cpi = 100.0;
    // ln 1 = 0, so the asset ratio contributes nothing.
    s.economy.qe_assets_ratio = 1.0;
    // Below the knee of 40 that the VIX cases set, so a case must raise it to see a discount.
    s.economy.vix = 15.0;
    s.company.id = "ACME-0";
    s.company.ticker = "ACME";
    s.company.sector = "technology";  // payout 0.32
    s.company.is_public = true;
    s.company.stock.price = 40.0;
    s.company.sector_avg_pe = 20.0;
    s.company.eps = 2.0;
    s.company.book_value_per_share = 10.0;
    // Above zero but under the 0.2 cutoff of the dividend cases, so the sector payout applies
    // unless a case changes one of the two.
    s.company.revenue_growth = 0.1;
    return s;
}

double tick_value(const World& s) {
    return qv::tick_fair_value(s.params, s.economy, s.elapsed_days, s.company,
                               s.nominal_output_base, s.price);
}

// Buybacks at half of earnings, implied from the yield: 2 × 0.5 / 40 = 2.5 % a year.
void implied_buybacks(World& s) { s.params.buyback_payout_share = 0.5; }

// Dividends substitute for buybacks; the sector pays 0.32 of earnings below 20 % growth.
void substituting_dividends(World& s) {
    // Sets the buyback share to 0.5, so a case that wants another share must assign it after
    // calling this helper.
    implied_buybacks(s);
    s.params.dividend_payout_share = 1.0;
    s.params.dividend_buyback_substitution = 1.0;
    s.params.dividend_growth_cutoff = 0.2;
}

// The discount is exp(−strength × beta × excess): 0.35 × 1.2 × ln 1.5 = 0.1703, and 40 ×
// exp(−0.1703) = 33.74.
void vix_discount_today(World& s) {
    s.params.fair_value_vix_discount = 0.35;
    s.params.fair_value_vix_knee = 40.0;
    s.economy.vix = 60.0;
    s.company.stock.beta = 1.2;
}

TEST(TickFairValue, EachTermAloneMovesTheValueByItsFactor) {
    struct Case {
        const char* name;
        // A plain function pointer suffices: the lambdas capture nothing, and the named helpers
        // fit the same signature.
        void (*arrange)(World&);
        double expected;
    };
    // Log-scale terms enter as exponentials: an offset of −0.2 gives 40 × exp(−0.2) = 32.75.
    const Case cases[] = {
        {"everything off", [](World&) {}, 40.0},
        {"nominal growth", [](World& s) {
             s.params.earnings_nominal_growth = 1.0;
             // Nominal output becomes 110 × 100 = 11000, which is 1.1 times the base, so 40 turns
             // into 44. At strength 0.5 half of the 10 % passes through, giving 42.
             s.economy.gdp = 110.0;
         }, 44.0},
        {"nominal growth at half strength", [](World& s) {
             s.params.earnings_nominal_growth = 0.5;
             s.economy.gdp = 110.0;
         }, 42.0},
        {"nominal growth restates book value too", [](World& s) {
             s.params.earnings_nominal_growth = 1.0;
             s.economy.gdp = 110.0;
             // Without eps the book path applies: 10 × 1.1 × 1.2 = 13.2.
             s.company.eps.reset();
         }, 13.2},
        {"nominal growth without a base", [](World& s) {
             s.params.earnings_nominal_growth = 1.0;
             s.economy.gdp = 110.0;
             // A base that is zero, infinite or NaN turns the growth channel off instead of
             // spoiling the value.
             s.nominal_output_base = 0.0;
         }, 40.0},
        {"nominal growth with an infinite base", [](World& s) {
             s.params.earnings_nominal_growth = 1.0;
             s.economy.gdp = 110.0;
             s.nominal_output_base = inf;
         }, 40.0},
        {"nominal growth with a NaN base", [](World& s) {
             s.params.earnings_nominal_growth = 1.0;
             s.economy.gdp = 110.0;
             s.nominal_output_base = nan;
         }, 40.0},
        {"earnings cycle and anticipation", [](World& s) {
             // The depth acts as a switch here and does not scale the cycle: the factor is
             // exp(0.05 + 0.05), without the 0.2.
             s.params.earnings_cycle_depth = 0.2;
             s.economy.earnings_cycle = 0.05;
             s.economy.earnings_anticipation = 0.05;
         }, 44.20683672302591},
        {"earnings cycle with depth off", [](World& s) { s.economy.earnings_cycle = 0.1; },
         40.0},
        {"fair-value offset", [](World& s) { s.company.stock.fair_value_offset = -0.2; },
         32.749230123119276},
        {"stored buybacks under accrual", [](World& s) {
             // Under accrual the stored log share reduction replaces the yield-implied one: the
             // factor is exp(0.1), and the 0.5 payout share adds nothing. With nothing stored the
             // value stays 40.
             s.params.buyback_accrual = 1.0;
             s.params.buyback_payout_share = 0.5;
             s.company.stock.buyback_log_shares = 0.1;
         }, 44.20683672302591},
        {"accrual with nothing stored", [](World& s) {
             s.params.buyback_accrual = 1.0;
             s.params.buyback_payout_share = 0.5;
         }, 40.0},
        {"implied buybacks over a year", implied_buybacks, 41.01260482097715},
        {"implied buybacks over half a year", [](World& s) {
             implied_buybacks(s);
             // Half a year halves the exponent: 40 × exp(0.0125) = 40.50.
             s.elapsed_days = 126;
         }, 40.50313806162538},
        {"implied buybacks on the first session", [](World& s) {
             implied_buybacks(s);
             s.elapsed_days = 0;
         }, 40.0},
        {"implied buybacks capped", [](World& s) {
             implied_buybacks(s);
             // The implied yield of 2.5 % is cut to 1 %, giving 40 × exp(0.01) = 40.40.
             s.params.buyback_yield_cap = 0.01;
         }, 40.40200668336672},
        {"implied buybacks without a price", [](World& s) {
             implied_buybacks(s);
             // The implied yield divides by the price, so a zero or NaN price has to disable the
             // term.
             s.price = 0.0;
         }, 40.0},
        {"implied buybacks at a NaN price", [](World& s) {
             implied_buybacks(s);
             s.price = nan;
         }, 40.0},
        {"implied buybacks need positive earnings", [](World& s) {
             implied_buybacks(s);
             // Losses move the company to the book path, 1.2 × 10 = 12, with no buyback growth on
             // top.
             s.company.eps = -1.0;
         }, 12.0},
        {"sector payout takes its share", substituting_dividends, 40.361624870954714},
        {"no payout at or above the growth cutoff", [](World& s) {
             substituting_dividends(s);
             // Growth of 0.1 now equals the cutoff, which already ends the sector payout, so the
             // full 0.5 goes to buybacks.
             s.params.dividend_growth_cutoff = 0.1;
         }, 41.01260482097715},
        {"payout of the dividend block", [](World& s) {
             substituting_dividends(s);
             // The block's payout replaces the sector's 0.32, leaving 0.4 for buybacks: 2 × 0.4 /
             // 40 = 2 %, and 40 × exp(0.02) = 40.81.
             s.company.stock.dividend = qv::market::DividendState{.payout = 0.1};
         }, 40.80805360107023},
        {"payout above the buyback share leaves none", [](World& s) {
             substituting_dividends(s);
             // 0.2 − 0.32 is negative and is clamped to zero, so dividends never turn buybacks
             // into dilution.
             s.params.buyback_payout_share = 0.2;
         }, 40.0},
        {"VIX discount on today's excess", vix_discount_today, 33.73662723445753},
        {"VIX discount without beta", [](World& s) {
             vix_discount_today(s);
             // An absent beta counts as 1: 40 × exp(−0.35 × ln 1.5) = 34.71.
             s.company.stock.beta.reset();
         }, 34.707877076450224},
        {"VIX below the knee", [](World& s) {
             vix_discount_today(s);
             s.economy.vix = 30.0;
         }, 40.0},
        {"VIX discount on the smoothed excess", [](World& s) {
             vix_discount_today(s);
             // A positive half-life switches the source from today's VIX to the stored feedback
             // value: 0.35 × 1.2 × 0.2 = 0.084, and 40 × exp(−0.084) = 36.78.
             s.params.fair_value_vix_half_life = 5.0;
             s.economy.vix_feedback = 0.2;
         }, 36.777250243804986},
        {"smoothed excess of zero", [](World& s) {
             vix_discount_today(s);
             // Today's VIX of 60 is far above the knee, yet the value stays 40 because the
             // smoothed excess is what counts.
             s.params.fair_value_vix_half_life = 5.0;
         }, 40.0},
        {"accrued dividend", [](World& s) {
             // The accrued dividend is added in currency per share, not applied as a factor.
             s.company.stock.dividend = qv::market::DividendState{.accrual = 0.75};
         }, 40.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps one case's settings from leaking into the next.
        World s = quiet_world();
        c.arrange(s);
        expect_close(tick_value(s), c.expected);
    }
}

// Confirms that the tick passes economy fields on to the formula: 2 × 20 × 0.5 × 1.5 = 30.
TEST(TickFairValue, ReadsTheMacroRatesAndQe) {
    World s = quiet_world();
    s.economy.corporate_bond_yield = 100.0;  // rate factor 0.5
    s.params.qe_pe_gain = 1.0;
    s.economy.qe_pe_boost = 0.5;  // QE factor 1.5
    expect_close(tick_value(s), 30.0);
}

TEST(EarningsRestatementFactor, AppliesOnlyItsSwitchedOnChannels) {
    struct Case {
        const char* name;
        double nominal_growth;
        double cycle_depth;
        double gdp;
        double cycle;
        double base;
        double expected;
    };
    // The growth factor is 1 + strength × (gdp × cpi / base − 1): with half strength and output at
    // 0.8 of the base, 1 + 0.5 × (−0.2) = 0.9. The cycle factor is exp(cycle), and the two
    // multiply: 1.2 × exp(−0.1) = 1.0858. The smallest positive double as base shows that the
    // guard is a strict comparison with zero, not a tolerance. A NaN cycle passes through, unlike
    // an unusable base.
    const Case cases[] = {
        {"both off", 0.0, 0.0, 121.0, 0.3, 10000.0, 1.0},
        {"nominal output up a fifth", 1.0, 0.0, 120.0, 0.0, 10000.0, 1.2},
        {"nominal output down, half passed on", 0.5, 0.0, 80.0, 0.0, 10000.0, 0.9},
        {"base zero", 1.0, 0.0, 120.0, 0.0, 0.0, 1.0},
        {"base negative", 1.0, 0.0, 120.0, 0.0, -1.0, 1.0},
        {"base subnormal is still above zero", 1.0, 0.0, 0.0, 0.0, 5e-324, 0.0},
        {"cycle", 0.0, 0.2, 100.0, -0.1, 10000.0, 0.9048374180359595},
        {"both", 1.0, 0.2, 120.0, -0.1, 10000.0, 1.0858049016431514},
        {"NaN cycle", 0.0, 0.2, 100.0, nan, 10000.0, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::ModelParams params = qv::ModelParams::from_values({});
        params.earnings_nominal_growth = c.nominal_growth;
        params.earnings_cycle_depth = c.cycle_depth;
        EconomyState economy{};
        economy.gdp = c.gdp;
        economy.cpi = 100.0;
        economy.earnings_cycle = c.cycle;
        expect_close(qv::earnings_restatement_factor(params, economy, c.base), c.expected);
    }
}

TEST(CompanyPayoutShare, FollowsBlockSectorAndGrowth) {
    struct Case {
        const char* name;
        const char* sector;
        std::optional<double> restated_eps;
        std::optional<double> growth;
        std::optional<double> block_payout;
        double payout_share;
        double expected;
    };
    // The sector payout is scaled by the parameter and capped at 1, as in 0.32 × 1.5 = 0.48. It
    // needs finite positive earnings, growth below the cutoff and an exact, case-sensitive sector
    // name. A dividend block overrides all of that, so 0.7 holds despite losses and growth of 0.5,
    // but a payout parameter of 0 turns the block off too.
    const Case cases[] = {
        {"sector payout", "technology", 2.0, 0.1, std::nullopt, 1.0, 0.32},
        {"sector payout scaled", "technology", 2.0, 0.1, std::nullopt, 1.5, 0.48},
        {"capped at all earnings", "real_estate", 2.0, 0.1, std::nullopt, 1.5, 1.0},
        {"absent growth counts as none", "technology", 2.0, std::nullopt, std::nullopt, 1.0,
         0.32},
        {"NaN growth is not at the cutoff", "technology", 2.0, nan, std::nullopt, 1.0, 0.32},
        {"growth at the cutoff", "technology", 2.0, 0.2, std::nullopt, 1.0, 0.0},
        {"unknown sector", "Technology", 2.0, 0.1, std::nullopt, 1.0, 0.0},
        {"no earnings", "technology", std::nullopt, 0.1, std::nullopt, 1.0, 0.0},
        {"losses", "technology", -1.0, 0.1, std::nullopt, 1.0, 0.0},
        {"infinite earnings", "technology", inf, 0.1, std::nullopt, 1.0, 0.0},
        {"dividend block wins", "technology", -1.0, 0.5, 0.7, 1.0, 0.7},
        {"dividend channel off", "technology", 2.0, 0.1, 0.7, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World s = quiet_world();
        s.params.dividend_payout_share = c.payout_share;
        s.params.dividend_buyback_substitution = 1.0;
        s.params.dividend_growth_cutoff = 0.2;
        s.company.sector = c.sector;
        s.company.revenue_growth = c.growth;
        // The block is created only when the case names a payout; its mere presence would
        // otherwise bypass the sector rules under test.
        if (c.block_payout) {
            s.company.stock.dividend = qv::market::DividendState{.payout = *c.block_payout};
        }
        expect_close(qv::company_payout_share(s.params, s.company, c.restated_eps), c.expected);
    }
}

TEST(BuybackShare, SubtractsThePayoutOnlyWhileDividendsSubstitute) {
    World s = quiet_world();
    s.params.buyback_payout_share = -0.1;
    // Substitution off: the parameter as it stands, even below zero.
    EXPECT_EQ(qv::buyback_share(s.params, s.company, 2.0), -0.1);
    substituting_dividends(s);
    s.params.buyback_payout_share = 0.2;
    // The sector payout of 0.32 exceeds 0.2, so the clamp gives 0.
    EXPECT_EQ(qv::buyback_share(s.params, s.company, 2.0), 0.0);
    s.params.buyback_payout_share = 0.5;
    // 0.5 − 0.32 is subject to rounding, hence the tolerant comparison here and exact ones around
    // it.
    EXPECT_DOUBLE_EQ(qv::buyback_share(s.params, s.company, 2.0), 0.18);
    // Dividends are still being paid at this point; with substitution off they no longer reduce
    // the buyback share.
    s.params.dividend_buyback_substitution = 0.0;
    EXPECT_EQ(qv::buyback_share(s.params, s.company, 2.0), 0.5);
}

TEST(BuybackShare, ClampAtZeroGivesPositiveZero) {
    // −0 − 0 is −0; the clamp ranks +0 above it.
    World s = quiet_world();
    substituting_dividends(s);
    s.params.buyback_payout_share = -0.0;
    s.company.revenue_growth = 0.5;  // above the cutoff: payout share +0
    const double share = qv::buyback_share(s.params, s.company, 2.0);
    EXPECT_EQ(share, 0.0);
    // −0 == +0 holds, so the equality check above cannot tell the two zeros apart; the sign bit
    // can.
    EXPECT_FALSE(std::signbit(share));
}

}  // namespace
