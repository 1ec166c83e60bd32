/*
 * Pins the message that the parameter invariants report for a broken vector, and the values they
 * let through. A test writes a few fields straight into the default preset, runs the invariants
 * and compares the result: nullopt when the vector passes, else the text of the first rule that
 * fails. Because just one failure is reported, a case often has to switch off the mechanisms that
 * earlier rules look at before a later rule can speak. The book and impact-memory groups are also
 * run on their own, apart from the rest of the chain.
 */
#include "params.h"

#include "params_invariants.h"
#include "presets.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::ModelParams;

// A NaN compares false with both ends of a range, so a rule written as below the low end or above
// the high end would let it through. The NaN rows hold the rules to the other form, where a value
// has to be shown inside its range to pass.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// An infinity satisfies a bound such as above zero, so a rule with no upper end needs a separate
// test for finiteness. price_hard_cap, market_vol_vix_exponent_below and
// vix_anchor_weight_level_cap are set to it for that reason.
constexpr double INF = std::numeric_limits<double>::infinity();

// One field and the value to store in it. The field is a pointer to member, so a misspelt or
// removed dial stops the build, where a name held as text would fail at run time.
struct Change {
    double ModelParams::*field;
    // Stored unchanged, so a -0.0 keeps its sign and can show that the rules treat it as zero.
    double value;
};

// The default preset with `changes` written straight into its fields: no override check runs,
// so a NaN or an infinity reaches the invariants as stored.
ModelParams with(const std::vector<Change>& changes) {
    // Each call starts from its own copy of the default, so a case can't see the changes made by
    // the one before it. The fields a case doesn't list keep the default's values, and several
    // expected messages quote them, such as the sigma of 0.009 or the loop gain of 1.79.
    ModelParams params = ModelParams::preset(qv::DEFAULT_PRESET).value();
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // params.*(change.field). A later change to the same field would win. Otherwise the order of
    // the list has no effect, since the invariants see the finished vector and not the steps that
    // led to it.
    for (const Change& change : changes) params.*change.field = change.value;
    return params;
}

}  // namespace

// The other tests lean on this one: they change a few fields of the default preset and expect one
// particular result. If the default broke a rule by itself, that rule's message could come up in
// place of the one a case expects, and the rows for accepted values would fail together.
TEST(ParamInvariants, EveryShippedPresetPasses) {
    for (std::size_t i = 0; i < qv::PRESET_NAMES.size(); ++i) {
        SCOPED_TRACE(std::string(qv::PRESET_NAMES[i]));
        // Builds the vector from the stored values by index, without a lookup by name. This relies
        // on shipped_presets() having the order and length of PRESET_NAMES; with another order the
        // trace above would blame the wrong preset.
        const ModelParams params = ModelParams::from_values(qv::shipped_presets()[i]);
        // nullopt means that no rule failed. The function is written without qv:: and is found
        // through the namespace of its argument.
        EXPECT_EQ(params_invariants(params), std::nullopt);
    }
}

// Each case changes the default preset so that one row fails first; where the default would
// trip an earlier row, the case switches that earlier mechanism off too.
TEST(ParamInvariants, FirstFailureIsReportedExactly) {
    // The expected text is compared whole, so a row pins the rule that fired, the dial it names,
    // the value as printed and the bounds that hold for this vector. Numbers are printed in short
    // form that still tells doubles apart: 1.0 reads 1, 100000.0 reads 100000, 0.6052382524776199
    // keeps its sixteen digits, and the special values read inf and NaN. A change to the number
    // formatting would therefore break rows whose rules are untouched.
    struct Case {
        // Carries the rule's label into the trace. The message itself holds no label, so this is
        // what ties a failing row to its rule.
        const char* name;
        // Holds the field under test and the fields that must be quiet for its rule to be reached.
        // A7 needs four changes: with vix_level_identity at 0 a nonzero vix_level_sigma would stop
        // at A2, and with the sigma at 0 the loop gain of 1.79 would stop at A5, so both go to 0.0
        // before the reversion of 0.5 is reported. D16 lies behind more rules and needs ten fields
        // set to 0.0 besides its own.
        std::vector<Change> changes;
        // Some texts hold numbers derived from two dials. In the A42 row the gain is 0.05, so the
        // slow component's own share is 0.95 * 0.05 = 0.0475; twice that is 0.095, and the gamma
        // of 0.1 is past it. In the A104 row 0.4 and 0.6 are each under 1, but their sum is 1, so
        // each dial's open upper end is printed as 1 less the other: 0.4 for alpha and 0.6 for
        // beta.
        const char* expected;
    };
    // The A3 rows can be checked by hand. The pair is the epicentre's square followed by the other
    // names', and their weighted mean is one: for an extra of 6, 0.1019 * 12.3141 + 0.8981 *
    // -0.2837 = 1.0000. The interval decides, not the sign of the squares. At the lower end the
    // first square is a positive 1.67e-16, and at -1 both squares are 1, yet both values are
    // refused. The ends themselves are outside, since the interval is open.
    const Case cases[] = {
        {"A1 persistence at the open end 1",
         {{&ModelParams::vix_level_persistence, 1.0}},
         "vix_level_sigma is 0.009 but vix_level_persistence is 1. A slow level at or past a "
         "persistence of one has no stationary dispersion to open from or normalise against; it "
         "is a random walk on the VIX's own scale. Set the persistence inside [0, 1) or the sigma "
         "to 0.0."},
        {"A1 before A2 when both fail",
         {{&ModelParams::vix_level_persistence, 1.0}, {&ModelParams::vix_level_identity, 0.0}},
         "vix_level_sigma is 0.009 but vix_level_persistence is 1. A slow level at or past a "
         "persistence of one has no stationary dispersion to open from or normalise against; it "
         "is a random walk on the VIX's own scale. Set the persistence inside [0, 1) or the sigma "
         "to 0.0."},
        {"A1 persistence NaN",
         {{&ModelParams::vix_level_persistence, NaN}},
         "vix_level_sigma is 0.009 but vix_level_persistence is NaN. A slow level at or past a "
         "persistence of one has no stationary dispersion to open from or normalise against; it "
         "is a random walk on the VIX's own scale. Set the persistence inside [0, 1) or the sigma "
         "to 0.0."},
        {"A2 level sigma without the identity",
         {{&ModelParams::vix_level_identity, 0.0}},
         "vix_level_sigma is 0.009 but vix_level_identity is 0. The VIX level multiplies the "
         "target the identity derives from the index's own variance; off the identity the target "
         "is the phase table and the multiplier is not applied, so a non-zero sigma would be a "
         "dial that reads as live and does nothing."},
        {"A3 epicentre at the lower end",
         {{&ModelParams::crisis_epicentre_extra, 0.6052382524776199}},
         "crisis_epicentre_extra is 0.6052382524776199. It is a multiple on the epicentre names' "
         "TOTAL volatility, the market factor carries 0.3916 of a name's variance and is not "
         "scaled, and the epicentre sector carries 0.1019 of the roster's non-market variance, "
         "whose mean the solve holds -- so the solved squares are "
         "(1.6653345369377348e-16, 1.1134617525887986) and an extra outside "
         "(0.6052382524776199, 4.030704223471692) asks a name for a negative variance: below it "
         "the epicentre's own non-market parts, above it every other name's. Set it inside that "
         "interval, or to 0.0, where the mechanism does not run."},
        {"A3 epicentre at the upper end",
         {{&ModelParams::crisis_epicentre_extra, 4.030704223471692}},
         "crisis_epicentre_extra is 4.030704223471692. It is a multiple on the epicentre names' "
         "TOTAL volatility, the market factor carries 0.3916 of a name's variance and is not "
         "scaled, and the epicentre sector carries 0.1019 of the roster's non-market variance, "
         "whose mean the solve holds -- so the solved squares are (9.813542688910696, "
         "-7.146011447127075e-17) and an extra outside (0.6052382524776199, "
         "4.030704223471692) asks a name for a negative variance: below it the epicentre's own "
         "non-market parts, above it every other name's. Set it inside that interval, or to 0.0, "
         "where the mechanism does not run."},
        {"A3 epicentre past the upper end, in the written order",
         {{&ModelParams::crisis_epicentre_extra, 6.0}},
         "crisis_epicentre_extra is 6. It is a multiple on the epicentre names' TOTAL volatility, "
         "the market factor carries 0.3916 of a name's variance and is not scaled, and the "
         "epicentre sector carries 0.1019 of the roster's non-market variance, whose mean the "
         "solve holds -- so the solved squares are (12.314101574273895, -0.28371779358480165) and "
         "an extra outside (0.6052382524776199, 4.030704223471692) asks a name for a negative "
         "variance: below it the epicentre's own non-market parts, above it every other name's. "
         "Set it inside that interval, or to 0.0, where the mechanism does not run."},
        {"A3 epicentre negative",
         {{&ModelParams::crisis_epicentre_extra, -1.0}},
         "crisis_epicentre_extra is -1. It is a multiple on the epicentre names' TOTAL "
         "volatility, the market factor carries 0.3916 of a name's variance and is not scaled, "
         "and the epicentre sector carries 0.1019 of the roster's non-market variance, whose mean "
         "the solve holds -- so the solved squares are (1, 1) and an extra outside "
         "(0.6052382524776199, 4.030704223471692) asks a name for a negative variance: below it "
         "the epicentre's own non-market parts, above it every other name's. Set it inside that "
         "interval, or to 0.0, where the mechanism does not run."},
        {"A3 epicentre NaN",
         {{&ModelParams::crisis_epicentre_extra, NaN}},
         "crisis_epicentre_extra is NaN. It is a multiple on the epicentre names' TOTAL "
         "volatility, the market factor carries 0.3916 of a name's variance and is not scaled, "
         "and the epicentre sector carries 0.1019 of the roster's non-market variance, whose mean "
         "the solve holds -- so the solved squares are (NaN, NaN) and an extra outside "
         "(0.6052382524776199, 4.030704223471692) asks a name for a negative variance: below it "
         "the epicentre's own non-market parts, above it every other name's. Set it inside that "
         "interval, or to 0.0, where the mechanism does not run."},
        {"A4 loop gain negative",
         {{&ModelParams::vix_level_loop_gain, -1.0}},
         "vix_level_loop_gain is -1. It divides the VIX level's dispersion and the loop's own "
         "transmission is 1 / (1 - h) with h the read-back's held-VIX elasticity in [0, 1), so it "
         "is never below one and never negative. A non-positive value would flip the level's sign "
         "or divide by nothing. Set it above zero or to 0.0, where it is not applied."},
        {"A5 loop gain without a level",
         {{&ModelParams::vix_level_sigma, 0.0}},
         "vix_level_loop_gain is 1.79 but vix_level_sigma is 0. The gain corrects the slow "
         "level's dispersion for what the variance loop does to it on the way to the VIX, and "
         "with no level there is nothing to correct, so it would read as live and do nothing. Set "
         "vix_level_sigma or the gain to 0.0."},
        {"A6 anchor reversion at the open end 1",
         {{&ModelParams::vix_anchor_reversion, 1.0}},
         "vix_anchor_reversion is 1. It is the share of the distance to the identity's anchor the "
         "VIX takes in ONE session, added to the step beside vix_mean_reversion, so it lives in "
         "[0, 1): at or above one the step lands on or past the anchor every day and the "
         "reversion becomes an oscillation, and below zero it pushes the VIX away from the anchor "
         "it is named for. Set it inside [0, 1), or to 0.0, where the term is not added at all."},
        {"A7 anchor reversion without the identity",
         {{&ModelParams::vix_level_sigma, 0.0},
          {&ModelParams::vix_level_loop_gain, 0.0},
          {&ModelParams::vix_anchor_reversion, 0.5},
          {&ModelParams::vix_level_identity, 0.0}},
         "vix_anchor_reversion is 0.5 but vix_level_identity is 0. The reversion pulls the VIX "
         "toward the DERIVED identity anchor -- the VIX the index's own variance implies at the "
         "unconditional point -- times the slow level multiplier, and off the identity there is "
         "no such anchor: `derive_vix_anchor` returns the dial `market_vol_vix_anchor` and the "
         "VIX's target is the phase table, so the term would pull a VIX on one scale toward a "
         "level on another. Set vix_level_identity to 1.0, or vix_anchor_reversion to 0.0."},
        {"A8 anchor weight negative",
         {{&ModelParams::vix_anchor_weight, -0.25}},
         "vix_anchor_weight is -0.25. It is the anchor's share of the VIX's target in logs, so it "
         "lives in [0, 1): at one the VIX ignores the index's variance altogether. Set it inside "
         "[0, 1), or to 0.0."},
        {"A9 compound days past 366",
         {{&ModelParams::macro_compound_days_per_year, 366.5}},
         "macro_compound_days_per_year is 366.5. It is the number of economy steps a year's GDP "
         "and CPI growth is compounded over: 365.0 on the calendar, 252.0 on the session clock. "
         "Set it inside [1, 366]."},
        {"A10 exponent below infinite",
         {{&ModelParams::market_vol_vix_exponent_below, INF}},
         "market_vol_vix_exponent_below is inf. It is the exponent on the VIX ratio below the "
         "anchor, so it is positive and finite, or 0.0 to read market_vol_vix_exponent on both "
         "sides."},
        {"A11 calendar days not whole",
         {{&ModelParams::macro_calendar_days_per_year, 252.5}},
         "macro_calendar_days_per_year is 252.5. It is the number of economy steps in a macro "
         "year: 365.0 on the calendar, 252.0 on the session calendar. Set a whole number inside "
         "[24, 365]."},
        {"A11 calendar days 366",
         {{&ModelParams::macro_calendar_days_per_year, 366.0}},
         "macro_calendar_days_per_year is 366. It is the number of economy steps in a macro year: "
         "365.0 on the calendar, 252.0 on the session calendar. Set a whole number inside [24, "
         "365]."},
        {"A12 nowcast at the open end 0.2",
         {{&ModelParams::cycle_nowcast_accuracy, 0.2}},
         "cycle_nowcast_accuracy is 0.2. It is the probability a session's report names the true "
         "phase, in (0.2, 1], or 0.0 to price the true phase."},
        {"A13 NaN",
         {{&ModelParams::corporate_spread_cycle, NaN}},
         "corporate_spread_cycle is NaN. It is a share, in [0, 1]."},
        {"A16 growth cut just below -5",
         {{&ModelParams::fed_growth_cut, -5.000001}},
         "fed_growth_cut is -5.000001. It is a growth rate in per cent a year, in [-5, 5]; 0 is "
         "off."},
        {"A17 not a switch",
         {{&ModelParams::cycle_publication_lag_draw, 0.5}},
         "cycle_publication_lag_draw is 0.5. It is a switch: 0 (the fixed cycle_publication_lag) "
         "or 1 (a lag drawn for each turn)."},
        {"A18 names its dial",
         {{&ModelParams::flight_to_quality_day, 2.0}},
         "flight_to_quality_day is 2. It is a switch: 0.0 off, 1.0 on."},
        {"A18 names the first in its order",
         {{&ModelParams::book_cross_at_limit, 2.0}, {&ModelParams::cycle_us_calibration, NaN}},
         "cycle_us_calibration is NaN. It is a switch: 0.0 off, 1.0 on."},
        {"A19 shows its bound",
         {{&ModelParams::treasury_2y_noise, 0.6}},
         "treasury_2y_noise is 0.6. It is in percentage points of yield, in [0, 0.5]."},
        {"A25 live without the re-mark",
         {{&ModelParams::rate_close_remark, 0.0}},
         "rate_intraday_live is 1 but rate_close_remark is 0. The live mark commits nothing, so "
         "without the close's re-mark the curve it anticipated would reach the rate indices only "
         "at the next open: with rate_intraday_live on, rate_close_remark is 1.0."},
        {"A25 live not a switch, re-mark off",
         {{&ModelParams::rate_close_remark, 0.0}, {&ModelParams::rate_intraday_live, 0.5}},
         "rate_intraday_live is 0.5. It is a switch, 0.0 off or 1.0 on, and on only with "
         "rate_close_remark on."},
        {"A25 re-mark not a switch",
         {{&ModelParams::rate_close_remark, 0.5}},
         "rate_close_remark is 0.5. It is a switch, 0.0 off or 1.0 on, and 1.0 while "
         "rate_intraday_live is on."},
        {"A25 live not a switch, re-mark on",
         {{&ModelParams::rate_intraday_live, 2.0}},
         "rate_intraday_live is 2. It is a switch, 0.0 off or 1.0 on, and on only with "
         "rate_close_remark on."},
        {"A29 night share past 0.9",
         {{&ModelParams::overnight_idio_share, 0.95}},
         "overnight_idio_share is 0.95. It is the night's share of the day's variance, in [0, "
         "0.9]; 0 is no split."},
        {"A30 ratio beside the night shares",
         {{&ModelParams::overnight_variance_ratio, 0.5}},
         "overnight_variance_ratio is 0.5 and a night share is set (overnight_market_share 0.55, "
         "overnight_idio_share 0.1). The ratio ADDS a night to the day and the shares SPLIT the "
         "day between the night and the session; set one or the other."},
        {"A31 degrees of freedom not whole",
         {{&ModelParams::overnight_idio_df, 3.5}},
         "overnight_idio_df is 3.5. It is a student t's degrees of freedom, a whole number in [3, "
         "30], or 0.0 for a normal."},
        {"A31 degrees of freedom below 3",
         {{&ModelParams::earnings_surprise_df, 2.0}},
         "earnings_surprise_df is 2. It is a student t's degrees of freedom, a whole number in "
         "[3, 30], or 0.0 for a normal."},
        {"A32 shows each dial its bound",
         {{&ModelParams::earnings_volume_multiple, 10.5}},
         "earnings_volume_multiple is 10.5. It is in [0, 10]; 0 is off."},
        {"A34 report share without the calendar",
         {{&ModelParams::earnings_cycle_report_share, 0.5},
          {&ModelParams::earnings_surprise_sigma, 0.0}},
         "earnings_cycle_report_share is 0.5 and earnings_surprise_sigma is 0.0. The share is "
         "given back at a name's report, and without the calendar no name reports; set the "
         "calendar too."},
        {"A35 surprise without a night split",
         {{&ModelParams::overnight_market_share, 0.0}, {&ModelParams::overnight_idio_share, 0.0}},
         "earnings_surprise_sigma is 3.5 and no night share is set. The surprise is realised at "
         "the reaction session's opening print, which only a split prices; set "
         "overnight_idio_share (or overnight_market_share) too."},
        {"A42 slow gamma past twice the own share",
         {{&ModelParams::market_vol_slow_gamma, 0.1},
          {&ModelParams::market_vol_slow_persistence, 0.05}},
         "market_vol_slow_gamma is 0.1, and the slow component carries only 0.0475 of its "
         "persistence on its own level ((1 - market_vol_slow_gain) * "
         "market_vol_slow_persistence). The dial gives back half of itself from that share, so it "
         "may be at most twice it."},
        {"A49 day tail below 3",
         {{&ModelParams::market_day_tail_df, 2.5}},
         "market_day_tail_df is 2.5. It is the degrees of freedom of the day's market draw, in "
         "[3, 200], or 0.0 for a normal day."},
        {"A54 adjustment speed at the open end 0",
         {{&ModelParams::dividend_adjustment_speed, 0.0}},
         "dividend_adjustment_speed is 0. It is an annual adjustment speed, in (0, 1]."},
        {"A68 recovery scale 0 with the release on",
         {{&ModelParams::market_vol_cycle_recovery_scale, 0.0}},
         "market_vol_cycle_recovery_scale is 0 with market_vol_cycle_recovery_release set. It is "
         "the rally off the low, in log points of the index, at which the release is complete, in "
         "(0, 2]."},
        {"A69 recovery scale past 2, release off",
         {{&ModelParams::market_vol_cycle_recovery_release, 0.0},
          {&ModelParams::market_vol_cycle_recovery_scale, 2.5}},
         "market_vol_cycle_recovery_scale is 2.5. It is a rally in log points of the index, in "
         "[0, 2]."},
        {"A74 premium without the anchor memory",
         {{&ModelParams::vix_anchor_memory, 0.0}},
         "vix_stress_premium is 3 but vix_level_identity is 1 and vix_anchor_memory is 0. The "
         "premium reads the identity's variance read-back at the anchor memory's rate, so it "
         "needs both. Set them, or vix_stress_premium to 0.0."},
        {"A95 prehistory not whole",
         {{&ModelParams::market_prehistory_sessions, 504.5}},
         "market_prehistory_sessions is 504.5. It is the number of sessions the market lives "
         "before day zero, a whole number in [0, 2520]."},
        {"A96 valuation not a switch",
         {{&ModelParams::market_prehistory_valuation, 0.5}},
         "market_prehistory_valuation is 0.5. It is a switch: 0 opens the valuation state as it "
         "stood, 1 carries it from the market's prehistory."},
        {"A96 valuation without a prehistory",
         {{&ModelParams::market_prehistory_sessions, 0.0}},
         "market_prehistory_valuation is 1 but market_prehistory_sessions is 0. The valuation "
         "state is carried from the market's prehistory, so set the prehistory's length as well."},
        {"A102 alpha at its open end 1",
         {{&ModelParams::idio_vol_alpha, 1.0}},
         "idio_vol_alpha is 1. It is the idiosyncratic variance state's shock share, in [0, 0.5) "
         "beside idio_vol_beta 0.5: at least 0, and under 1 less the persistence, or the state "
         "has no mean of one to revert to."},
        {"A103 beta negative",
         {{&ModelParams::idio_vol_beta, -0.1}},
         "idio_vol_beta is -0.1. It is the idiosyncratic variance state's persistence, in [0, "
         "0.75) beside idio_vol_alpha 0.25: at least 0, and under 1 less the shock share, or the "
         "state has no mean of one to revert to."},
        {"A104 sum reaching 1",
         {{&ModelParams::idio_vol_alpha, 0.4}, {&ModelParams::idio_vol_beta, 0.6}},
         "idio_vol_alpha is 0.4, and idio_vol_beta is 0.6. Their sum must be under 1, or the "
         "idiosyncratic variance state has no mean of one to revert to, so idio_vol_alpha is in "
         "[0, 0.4) here and idio_vol_beta in [0, 0.6)."},
        {"A111 knee at the open end 0",
         {{&ModelParams::fair_value_vix_knee, 0.0}},
         "fair_value_vix_knee is 0. It is a VIX level, in (0, 200]."},
        {"A117 publication lag not whole",
         {{&ModelParams::cycle_publication_lag, 252.5}},
         "cycle_publication_lag is 252.5. It is a whole number of sessions, in [0, 2520]; 0 is "
         "off."},
        {"A127 cascade gain past 1",
         {{&ModelParams::cascade_gain, 1.5}},
         "cascade_gain is 1.5. It scales the squeeze and stop ladders, in [0, 1]; 1.0 leaves them "
         "as they are."},
        {"A128 names its dial",
         {{&ModelParams::fair_value_market_share, 1.5}},
         "fair_value_market_share is 1.5. It is a weight in [0, 1]."},
        {"A131 names its dial",
         {{&ModelParams::news_absorption_drift_half_life, 400.0}},
         "news_absorption_drift_half_life is 400. It is a half-life in ticks inside the 390-tick "
         "session, in [0, 390]; 0.0 is the straight-line spread."},
        {"A133 drift share without the fast profile",
         {{&ModelParams::news_absorption_half_life, 0.0}},
         "news_absorption_drift_share is 0.12 but news_absorption_half_life is 0: it splits the "
         "fast profile and is read by nothing without it."},
        {"B1 depth past 10",
         {{&ModelParams::book_depth_coefficient, 10.5}},
         "book_depth_coefficient is 10.5. It is the latent depth's Y in Y sigma (Q/V)^delta, a "
         "non-negative number of order one; 0.0 is no depth past the maker's ladder. Set it "
         "inside [0, 10]."},
        {"B2 names the exponent first",
         {{&ModelParams::book_depth_coefficient, 0.0}},
         "book_depth_exponent is 0.5 but book_depth_coefficient is 0: it shapes the latent depth "
         "and is read by nothing without it."},
        {"B2 names the reach",
         {{&ModelParams::book_depth_coefficient, 0.0},
          {&ModelParams::book_depth_exponent, 0.0},
          {&ModelParams::book_depth_reach, 2.0}},
         "book_depth_reach is 2 but book_depth_coefficient is 0: it shapes the latent depth and "
         "is read by nothing without it."},
        {"B2 names the nesting",
         {{&ModelParams::book_depth_coefficient, 0.0},
          {&ModelParams::book_depth_exponent, 0.0},
          {&ModelParams::book_depth_reach, 0.0}},
         "book_depth_nesting is 1 but book_depth_coefficient is 0: it shapes the latent depth and "
         "is read by nothing without it."},
        {"B6 refill past 390",
         {{&ModelParams::book_refill_half_life, 390.5}},
         "book_refill_half_life is 390.5. It is a half-life in ticks inside the 390-tick session, "
         "in [0, 390]; 0.0 refills at the next tick."},
        {"B7 refill without the shared book",
         {{&ModelParams::book_shared, 0.0}},
         "book_refill_half_life is 27 but the consumed latent depth it refills needs book_shared "
         "on and book_depth_coefficient off zero: it is read by nothing without both."},
        {"B8 fill impact past 5",
         {{&ModelParams::fill_impact_coefficient, 5.5}},
         "fill_impact_coefficient is 5.5. It is gamma in gamma sigma Q/V, non-negative and of "
         "order 0.1 to 1; 0.0 is the order-imbalance law. Set it inside [0, 5]."},
        {"C1 shows the cap and the depth",
         {{&ModelParams::impact_memory_coefficient, 10.5}},
         "impact_memory_coefficient is 10.5. It is the metaorder memory's Y in Y sigma (M)^delta, "
         "in [0, 0.75] here; 0.0 is off. On, it is at most 10 and at most book_depth_coefficient "
         "(0.75), and it needs book_shared on and impact_memory_half_life above 0."},
        {"C1 cap 0 with the memory off",
         {{&ModelParams::book_shared, 0.0},
          {&ModelParams::book_refill_half_life, 0.0},
          {&ModelParams::impact_memory_coefficient, 11.0}},
         "impact_memory_coefficient is 11. It is the metaorder memory's Y in Y sigma (M)^delta, "
         "in [0, 0] here; 0.0 is off. On, it is at most 10 and at most book_depth_coefficient "
         "(0.75), and it needs book_shared on and impact_memory_half_life above 0."},
        {"C2 open bracket with the memory set",
         {{&ModelParams::impact_memory_half_life, 40000.0}},
         "impact_memory_half_life is 40000. It is a half-life in open ticks, in (0, 780] here: at "
         "most 39000, at most impact_memory_slow_half_life when the slow part is on, and above 0 "
         "with the memory on."},
        {"C2 closed bracket with the memory at 0",
         {{&ModelParams::impact_memory_coefficient, 0.0},
          {&ModelParams::impact_memory_half_life, 40000.0}},
         "impact_memory_half_life is 40000. It is a half-life in open ticks, in [0, 780] here: at "
         "most 39000, at most impact_memory_slow_half_life when the slow part is on, and above 0 "
         "with the memory on."},
        {"C2 bound 39000 without a slow part",
         {{&ModelParams::impact_memory_coefficient, 0.0},
          {&ModelParams::impact_memory_half_life, -1.0},
          {&ModelParams::impact_memory_slow_half_life, 0.0},
          {&ModelParams::impact_memory_slow_weight, 0.0}},
         "impact_memory_half_life is -1. It is a half-life in open ticks, in [0, 39000] here: at "
         "most 39000, at most impact_memory_slow_half_life when the slow part is on, and above 0 "
         "with the memory on."},
        {"C2 bound 39000 with the slow part at 39000",
         {{&ModelParams::impact_memory_half_life, NaN},
          {&ModelParams::impact_memory_slow_half_life, 39000.0}},
         "impact_memory_half_life is NaN. It is a half-life in open ticks, in (0, 39000] here: at "
         "most 39000, at most impact_memory_slow_half_life when the slow part is on, and above 0 "
         "with the memory on."},
        {"C3 slow part below the fast part",
         {{&ModelParams::impact_memory_slow_half_life, 10.0}},
         "impact_memory_half_life is 12 but impact_memory_slow_half_life is 10: the slow part's "
         "half-life is at least the fast part's, so impact_memory_half_life is in (0, 10] here."},
        {"C4 slow part past 98280",
         {{&ModelParams::impact_memory_slow_half_life, 100000.0}},
         "impact_memory_slow_half_life is 100000. It is 0.0 (no slow part) or a half-life in open "
         "ticks from impact_memory_half_life (12) to 98280."},
        {"C4 slow part negative",
         {{&ModelParams::impact_memory_slow_half_life, -5.0}},
         "impact_memory_slow_half_life is -5. It is 0.0 (no slow part) or a half-life in open "
         "ticks from impact_memory_half_life (12) to 98280."},
        {"C5 weight at the open end 1",
         {{&ModelParams::impact_memory_slow_weight, 1.0}},
         "impact_memory_slow_weight is 1. It is the slow part's weight, in [0, 1)."},
        {"C5 before C6 for a weight out of range",
         {{&ModelParams::impact_memory_slow_half_life, 0.0},
          {&ModelParams::impact_memory_slow_weight, 1.5}},
         "impact_memory_slow_weight is 1.5. It is the slow part's weight, in [0, 1)."},
        {"C6 weight without the slow part",
         {{&ModelParams::impact_memory_slow_half_life, 0.0}},
         "impact_memory_slow_weight is 0.1 but impact_memory_slow_half_life is 0: the weight is "
         "read by nothing without the slow part."},
        {"C7 crossover past 0.05",
         {{&ModelParams::impact_memory_crossover, 0.06}},
         "impact_memory_crossover is 0.06. It is a fraction of daily volume, in [0, 0.05]; 0.0 is "
         "a pure power law."},
        {"C7 refill not a switch",
         {{&ModelParams::impact_memory_refill, 0.5}},
         "impact_memory_refill is 0.5. It is a switch: 0.0 off, 1.0 on."},
        {"C8 memory off reaches C8",
         {{&ModelParams::book_shared, 0.0}, {&ModelParams::book_refill_half_life, 0.0}},
         "impact_memory_coefficient is 0.65 but the memory needs book_shared on and "
         "book_depth_coefficient off zero: it continues the latent depth's curve and is fed by "
         "the flow the shared book records. Here it is in [0, 0], off."},
        {"C8 memory past the latent depth",
         {{&ModelParams::impact_memory_coefficient, 0.8}},
         "impact_memory_coefficient is 0.8 but book_depth_coefficient is 0.75. The memory's Y "
         "must not exceed the latent book's, or a fill could be priced better than the "
         "displacement it leaves, so here it is in [0, 0.75]."},
        {"C8 latent bound before the half-life",
         {{&ModelParams::impact_memory_coefficient, 0.8},
          {&ModelParams::impact_memory_half_life, 0.0}},
         "impact_memory_coefficient is 0.8 but book_depth_coefficient is 0.75. The memory's Y "
         "must not exceed the latent book's, or a fill could be priced better than the "
         "displacement it leaves, so here it is in [0, 0]."},
        {"C8 memory without a half-life",
         {{&ModelParams::impact_memory_half_life, 0.0}},
         "impact_memory_coefficient is 0.65 but impact_memory_half_life is 0: the memory needs a "
         "half-life, in open ticks, in (0, 39000], so here it is in [0, 0], off."},
        {"D1 hard cap 0",
         {{&ModelParams::price_hard_cap, 0.0}},
         "price_hard_cap is 0. It is the absolute cap on any model price, in dollars, so it is "
         "finite and above zero."},
        {"D1 hard cap infinite",
         {{&ModelParams::price_hard_cap, INF}},
         "price_hard_cap is inf. It is the absolute cap on any model price, in dollars, so it is "
         "finite and above zero."},
        {"D1 before the breaker width",
         {{&ModelParams::price_hard_cap, NaN}, {&ModelParams::price_breaker_fraction, -0.1}},
         "price_hard_cap is NaN. It is the absolute cap on any model price, in dollars, so it is "
         "finite and above zero."},
        {"breaker width negative",
         {{&ModelParams::price_breaker_fraction, -0.1}},
         "price_breaker_fraction is -0.1. It is the circuit breaker's half-width as a share of "
         "the previous close, in [0, 1); a negative width turns the band inside out."},
        {"breaker width NaN",
         {{&ModelParams::price_breaker_fraction, NaN}},
         "price_breaker_fraction is NaN. It is the circuit breaker's half-width as a share of the "
         "previous close, in [0, 1); a negative width turns the band inside out."},
        {"breaker width at the open end 1",
         {{&ModelParams::price_breaker_fraction, 1.0}},
         "price_breaker_fraction is 1. It is the circuit breaker's half-width as a share of the "
         "previous close, in [0, 1); a negative width turns the band inside out."},
        {"breaker width before D2",
         {{&ModelParams::price_breaker_fraction, -0.25}, {&ModelParams::buyback_payout_share, 2.0}},
         "price_breaker_fraction is -0.25. It is the circuit breaker's half-width as a share of "
         "the previous close, in [0, 1); a negative width turns the band inside out."},
        {"D2 buyback share past 1",
         {{&ModelParams::buyback_payout_share, 2.0}},
         "buyback_payout_share is 2. It is the share of earnings spent on buybacks, in [0, 1]; "
         "0.0 is none."},
        {"D3 drift half-life without the drift share",
         {{&ModelParams::news_absorption_drift_share, 0.0}},
         "news_absorption_drift_half_life is 42 but news_absorption_drift_share is 0: it shapes "
         "the drift part and is read by nothing without it."},
        {"D4 anchor memory past 1",
         {{&ModelParams::vix_anchor_memory, 1.5}},
         "vix_anchor_memory is 1.5. It is the share of today's deviation the anchor's memory "
         "takes in one session, so it lives in (0, 1], or 0.0 for the instantaneous form."},
        {"D5 names the centre first",
         {{&ModelParams::vix_anchor_weight, 0.0}},
         "vix_anchor_centre is 0.1515 but vix_anchor_weight is 0. It shapes the anchor weight's "
         "pull and with no weight it is read by nothing. Set vix_anchor_weight, or "
         "vix_anchor_centre to 0.0."},
        {"D5 names the level law before its cap",
         {{&ModelParams::vix_anchor_weight, 0.0}, {&ModelParams::vix_anchor_centre, 0.0}},
         "vix_anchor_weight_level is 1 but vix_anchor_weight is 0. It shapes the anchor weight's "
         "pull and with no weight it is read by nothing. Set vix_anchor_weight, or "
         "vix_anchor_weight_level to 0.0."},
        {"D5 names the level cap",
         {{&ModelParams::vix_anchor_weight, 0.0},
          {&ModelParams::vix_anchor_centre, 0.0},
          {&ModelParams::vix_anchor_weight_level, 0.0}},
         "vix_anchor_weight_level_cap is 2.2159 but vix_anchor_weight is 0. It shapes the anchor "
         "weight's pull and with no weight it is read by nothing. Set vix_anchor_weight, or "
         "vix_anchor_weight_level_cap to 0.0."},
        {"D6 centre past 3",
         {{&ModelParams::vix_anchor_centre, 3.5}},
         "vix_anchor_centre is 3.5. It is a log offset on the anchor, so it lives in [-3, 3]; 0.0 "
         "is the anchor itself."},
        {"D8 level cap below 1",
         {{&ModelParams::vix_anchor_weight_level_cap, 0.5}},
         "vix_anchor_weight_level_cap is 0.5. It is a multiple of the centre at or above one, or "
         "0.0 for no cap."},
        {"D8 level cap infinite",
         {{&ModelParams::vix_anchor_weight_level_cap, INF}},
         "vix_anchor_weight_level_cap is inf. It is a multiple of the centre at or above one, or "
         "0.0 for no cap."},
        {"D9 names the knee first",
         {{&ModelParams::vix_anchor_weight_level, 0.0}},
         "vix_anchor_weight_level_knee is 0.3888 but vix_anchor_weight_level is 0: it shapes the "
         "level law and is read by nothing without it."},
        {"D9 names the switch below before the fixed knee",
         {{&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0},
          {&ModelParams::vix_anchor_weight_level_below, 1.0},
          {&ModelParams::vix_anchor_weight_level_knee_fixed, 1.0}},
         "vix_anchor_weight_level_below is 1 but vix_anchor_weight_level is 0: it shapes the "
         "level law and is read by nothing without it."},
        {"D9 names the fixed knee",
         {{&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee_fixed, 1.0}},
         "vix_anchor_weight_level_knee_fixed is 1 but vix_anchor_weight_level is 0: it shapes the "
         "level law and is read by nothing without it."},
        {"D11 not a switch",
         {{&ModelParams::vix_anchor_weight_level_below, 0.5}},
         "vix_anchor_weight_level_below is 0.5. It is a switch, 0.0 or 1.0."},
        {"D13 level cap without the level law",
         {{&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0}},
         "vix_anchor_weight_level_cap is 2.2159 but vix_anchor_weight_level is 0: the cap bounds "
         "the level law and is read by nothing without it."},
        {"D14 anchor memory without the weight",
         {{&ModelParams::vix_anchor_weight, 0.0},
          {&ModelParams::vix_anchor_centre, 0.0},
          {&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_cap, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0}},
         "vix_anchor_memory is 0.05555555555555555 but vix_anchor_weight is 0. The memory is what "
         "the anchor weight pulls against, and with no weight it is read by nothing. Set "
         "vix_anchor_weight, or vix_anchor_memory to 0.0."},
        {"D15 anchor weight without the identity",
         {{&ModelParams::vix_level_sigma, 0.0},
          {&ModelParams::vix_level_loop_gain, 0.0},
          {&ModelParams::vix_stress_premium, 0.0},
          {&ModelParams::vix_level_identity, 0.0}},
         "vix_anchor_weight is 0.375 but vix_level_identity is 0. The blend is between the "
         "identity's read-back and its derived anchor, and off the identity there is neither. Set "
         "vix_level_identity to 1.0, or vix_anchor_weight to 0.0."},
        {"D16 excursion without the identity",
         {{&ModelParams::vix_level_sigma, 0.0},
          {&ModelParams::vix_level_loop_gain, 0.0},
          {&ModelParams::vix_stress_premium, 0.0},
          {&ModelParams::vix_level_identity, 0.0},
          {&ModelParams::vix_anchor_weight, 0.0},
          {&ModelParams::vix_anchor_centre, 0.0},
          {&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_cap, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0},
          {&ModelParams::vix_anchor_memory, 0.0},
          {&ModelParams::market_vol_vix_excursion, 0.5}},
         "market_vol_vix_excursion is 0.5 but vix_level_identity is 0. The excursion reads the "
         "VIX's distance ABOVE the level the index's own conditional variance implies, and off "
         "the identity there is no such level: the ratio's denominator is the variance read-back "
         "while its numerator is anchored to `market_vol_vix_anchor`, so the ratio means "
         "something else and no band would catch it. Set vix_level_identity to 1.0, or set "
         "market_vol_vix_excursion to 0.0. There is no override for this one."},
    };
    // Where two rules could fail, the rows fix which one speaks: A1 before A2, the hard cap before
    // the breaker width, the breaker width before the buyback share. A slow half-life of 10 is
    // outside the range in C4's text as well, but C3 answers. Inside A18 the rule's own order
    // counts: book_cross_at_limit comes first in the changes, yet cycle_us_calibration is named.
    // Moving a check would change these messages even though the same vectors are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A vector that passes fails its row, since nullopt is unequal to a text. The comparison
        // covers computed bounds too. The impact-memory coefficient's upper end is the smaller of
        // 10 and the book depth, 0.75 here, and drops to 0 when the shared book is off or the
        // half-life is 0. The half-life's is the smaller of 39000 and the slow half-life, so 780
        // by default and 39000 without a slow part; its lower end is open while the memory is on
        // and closed at a coefficient of 0.
        EXPECT_EQ(params_invariants(with(c.changes)), std::optional<std::string>(c.expected));
    }
}

// Closed ends, the off value 0.0 (also as -0.0) and whole numbers where wholeness is not asked.
TEST(ParamInvariants, BoundaryAndOffValuesPass) {
    // There is no expected text: a row holds when the whole chain reports nothing. It therefore
    // shows that the value suits its own rule and also the rules that tie it to other dials.
    struct Case {
        const char* name;
        // Several changes in one row keep linked rules satisfied. With rate_close_remark off,
        // rate_intraday_live has to be off too, or A25 would refuse the vector; with
        // market_prehistory_sessions at 0.0 the valuation switch has to be off because of A96.
        // Likewise the shared book can be off only when the refill half-life and the memory
        // coefficient are 0.0, which B7 and C8 ask for.
        std::vector<Change> changes;
    };
    // Many rows sit right beside a refused value in the table above: -5 passes and -5.000001 does
    // not, 366 compound days pass and 366.5 do not, a slow half-life of 12 equals the fast one and
    // passes while 10 does not. The two crisis_epicentre_extra values lie just inside the open
    // interval, as 4.030704223471691 does against the refused 4.030704223471692. A
    // market_day_tail_df of 3.5 passes, while 3.5 in overnight_idio_df is refused, because that
    // dial has to be whole.
    const Case cases[] = {
        {"growth cut at -5", {{&ModelParams::fed_growth_cut, -5.0}}},
        {"growth cut at 5", {{&ModelParams::fed_growth_cut, 5.0}}},
        {"calendar days 252", {{&ModelParams::macro_calendar_days_per_year, 252.0}}},
        {"calendar days 365", {{&ModelParams::macro_calendar_days_per_year, 365.0}}},
        {"compound days 366", {{&ModelParams::macro_compound_days_per_year, 366.0}}},
        {"day tail 3.5, no wholeness", {{&ModelParams::market_day_tail_df, 3.5}}},
        {"day tail 0", {{&ModelParams::market_day_tail_df, 0.0}}},
        {"persistence at the closed end 0", {{&ModelParams::vix_level_persistence, 0.0}}},
        {"epicentre off", {{&ModelParams::crisis_epicentre_extra, 0.0}}},
        {"epicentre just inside the lower end",
         {{&ModelParams::crisis_epicentre_extra, 0.60523825247762}}},
        {"epicentre just inside the upper end",
         {{&ModelParams::crisis_epicentre_extra, 4.030704223471691}}},
        {"nowcast at the closed end 1", {{&ModelParams::cycle_nowcast_accuracy, 1.0}}},
        {"switches at -0.0",
         {{&ModelParams::cycle_us_calibration, -0.0},
          {&ModelParams::rate_close_remark, -0.0},
          {&ModelParams::rate_intraday_live, 0.0},
          {&ModelParams::market_prehistory_valuation, -0.0},
          {&ModelParams::market_prehistory_sessions, 0.0}}},
        {"off value -0.0 where a range excludes 0",
         {{&ModelParams::cycle_nowcast_accuracy, -0.0},
          {&ModelParams::vix_anchor_reversion, -0.0},
          {&ModelParams::market_day_tail_df, -0.0}}},
        {"breaker width 0", {{&ModelParams::price_breaker_fraction, 0.0}}},
        {"breaker width -0.0", {{&ModelParams::price_breaker_fraction, -0.0}}},
        {"memory off at 0 with the shared book off",
         {{&ModelParams::book_shared, 0.0},
          {&ModelParams::book_refill_half_life, 0.0},
          {&ModelParams::impact_memory_coefficient, 0.0}}},
        {"no slow part and no weight",
         {{&ModelParams::impact_memory_slow_half_life, 0.0},
          {&ModelParams::impact_memory_slow_weight, 0.0}}},
        {"slow part at 98280", {{&ModelParams::impact_memory_slow_half_life, 98280.0}}},
        {"slow part equal to the fast part", {{&ModelParams::impact_memory_slow_half_life, 12.0}}},
        {"memory at the latent depth", {{&ModelParams::impact_memory_coefficient, 0.75}}},
        {"level cap at 1", {{&ModelParams::vix_anchor_weight_level_cap, 1.0}}},
        {"identity off with everything it feeds off",
         {{&ModelParams::vix_level_sigma, 0.0},
          {&ModelParams::vix_level_loop_gain, 0.0},
          {&ModelParams::vix_stress_premium, 0.0},
          {&ModelParams::vix_level_identity, 0.0},
          {&ModelParams::vix_anchor_weight, 0.0},
          {&ModelParams::vix_anchor_centre, 0.0},
          {&ModelParams::vix_anchor_weight_level, 0.0},
          {&ModelParams::vix_anchor_weight_level_cap, 0.0},
          {&ModelParams::vix_anchor_weight_level_knee, 0.0},
          {&ModelParams::vix_anchor_memory, 0.0}}},
    };
    // The last row sets the same ten fields to 0.0 as the D16 row and leaves out
    // market_vol_vix_excursion. That it passes shows that the excursion of 0.5 is what D16 reports
    // on, and not a side effect of switching the others off. A new dial that depends on the
    // identity would have to be switched off in both rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -0.0 equals 0.0 in a comparison, so it has to count as off; a rule that looked at the
        // sign bit would refuse the breaker width of -0.0 as negative. An off value also has to
        // pass where the range leaves zero out, as for market_day_tail_df in [3, 200] or
        // cycle_nowcast_accuracy in (0.2, 1], so those rules need a test for zero besides the
        // range.
        EXPECT_EQ(params_invariants(with(c.changes)), std::nullopt);
    }
}

// The book group ends with the impact-memory group; each reports its own first failure whatever
// the rest of the chain holds.
TEST(ParamInvariants, BookGroupsRunOnTheirOwn) {
    // The A1 message for a persistence of 1 beside the default sigma of 0.009. It stands for a
    // failure that comes before the book rules and that those rules know nothing of.
    const std::string level_persistence =
        "vix_level_sigma is 0.009 but vix_level_persistence is 1. A slow level at or past a "
        "persistence of one has no stationary dispersion to open from or normalise against; it is "
        "a "
        "random walk on the VIX's own scale. Set the persistence inside [0, 1) or the sigma to "
        "0.0.";
    // The range in this text belongs to the vector tested: the shared book is on and the half-life
    // of 12 is above zero, so the upper end is the depth of 0.75. With either of them off it would
    // read [0, 0].
    const std::string memory_above_depth =
        "impact_memory_coefficient is 0.8 but book_depth_coefficient is 0.75. The memory's Y must "
        "not "
        "exceed the latent book's, or a fill could be priced better than the displacement it "
        "leaves, "
        "so here it is in [0, 0.75].";
    // Concerns the depth's own range, which the book group checks and the memory group does not.
    const std::string depth_above_ten =
        "book_depth_coefficient is 10.5. It is the latent depth's Y in Y sigma (Q/V)^delta, a "
        "non-negative number of order one; 0.0 is no depth past the maker's ladder. Set it inside "
        "[0, "
        "10].";

    // Breaks two rules at once, one ahead of the book group and one inside the memory group: the
    // persistence sits on its open end and the coefficient of 0.8 is above the depth of 0.75.
    // Which of them is reported then depends on the function called.
    const ModelParams both = with({{&ModelParams::vix_level_persistence, 1.0},
                                   {&ModelParams::impact_memory_coefficient, 0.8}});
    // An optional equals a plain string only when it holds that text, so nullopt would fail here.
    // The full chain answers with the level rule and does not mention the memory, so a caller that
    // mends one failure has to run the chain again to see the next.
    EXPECT_EQ(params_invariants(both), level_persistence);
    // The book group works without the level rules having passed. Its own checks on depth, refill
    // and fill impact hold for this vector, so it goes on to the memory rules and returns their
    // message.
    EXPECT_EQ(book_invariants(both), memory_above_depth);
    // The same text as from the book group, which shows that the group hands the memory message on
    // unchanged.
    EXPECT_EQ(impact_memory_invariants(both), memory_above_depth);

    // A depth of 10.5 is just past the closed end of 10, and the memory dials keep their defaults.
    const ModelParams deep = with({{&ModelParams::book_depth_coefficient, 10.5}});
    EXPECT_EQ(book_invariants(deep), depth_above_ten);
    // To the memory rules the depth is just a bound on the coefficient: 0.65 is under both 10 and
    // 10.5, so they pass. A nullopt from this group alone therefore doesn't say that the depth is
    // in range; that takes the book group or the full chain.
    EXPECT_EQ(impact_memory_invariants(deep), std::nullopt);
}
