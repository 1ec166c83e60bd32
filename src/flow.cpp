/*
 * Turns a host's totals of injected news, revisions, VIX writes and macro steps into rates per
 * name, session or year, and words a finding for each rate past its bound. ExternalFlow::assess
 * works in two passes: it first fills the measures of a FlowAssessment from the tally and the
 * preset's parameters, then runs the rules over them in a fixed order, which is the order of the
 * findings. The helpers before it settle the comparison with a preset that has no company news and
 * the wording of signed numbers. Nothing is kept between calls, and `inside` is set last because
 * it reads the finished list.
 */
#include "flow.h"

#include "market/calendar.h"
#include "market/factor_vol.h"
#include "message_format.h"
#include "portable_math.h"
#include "sectors.h"

#include <limits>
#include <string>

namespace qv {

namespace {

// The sector count, for the averages over sectors below.
constexpr double SECTOR_COUNT_DOUBLE = static_cast<double>(SECTOR_COUNT);

// The placeholder "{:+.N}": a sign always, "+" before any text that does not carry a "-"
// ("+inf", "+NaN").
std::string render_signed_fixed(double value, int decimals) {
    // The first character is read without a check, so the rendered text must not be empty. A value
    // of 1.5 at one decimal gains a "+", while -1.5 keeps its own sign.
    std::string text = render_fixed(value, decimals);
    if (text.front() != '-') text.insert(0, 1, '+');
    return text;
}

// The root-mean-square size of `count` events whose squares sum to `sum_sq`; 0 without events.
double rms_size(double sum_sq, std::uint64_t count) {
    // Squares summing to 0.0008 over 2 events give sqrt(0.0004) = 0.02. The test for 0 events
    // keeps 0 / 0, a NaN, out of the findings' text.
    return count == 0 ? 0.0 : math::sqrt(sum_sq / static_cast<double>(count));
}

// Injected variance a name a session over the preset's own company-news variance. A variance
// that is not a positive number is a preset without company news: σ² overflowing to infinity
// times λ = 0 gives NaN, and that preset still carries none.
double ratio_to_company_news(double injected, double company_news_variance) {
    // The negated comparison sends a NaN variance into this branch too. Any injected variance
    // above 0 then counts as infinitely larger than the preset's, which is past every finite
    // bound.
    if (!(company_news_variance > 0.0)) {
        return injected > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return injected / company_news_variance;
}

// A measure raises its finding unless it is shown to be within its bound, so a NaN measure is
// reported, never counted inside: inside is a claim the tally has to support.
bool exceeds(double measure, double bound) { return !(measure <= bound); }

// |x|, a NaN staying NaN.
double magnitude(double x) { return x < 0.0 ? -x : x; }

}  // namespace

FlowAssessment ExternalFlow::assess(const ExternalFlow& tally, const ModelParams& params) {
    // Products of the counts are taken in double: a u64 product could wrap.
    const double n = static_cast<double>(tally.names == 0 ? 1 : tally.names);
    // Zero sessions count as 1, like zero names, so dividing by n, s or ns never divides by zero.
    const double s = static_cast<double>(tally.sessions == 0 ? 1 : tally.sessions);
    const double ns = n * s;

    const double lambda = params.endogenous_news_intensity;
    const double sigma = params.endogenous_news_sigma;
    const double ws = params.news_sector_weight;
    const double wm = params.news_market_weight;
    const double sigma_m2 = market::market_base_variance(params);
    // Variance the preset's own news gives one name in a session: events a session times the
    // squared size of one. An intensity of 0.02 at a sigma of 0.05 gives 0.00005.
    const double company_news_variance = sigma * sigma * lambda;

    FlowAssessment out{};
    // Squares summing to 0.1 over 100 names and 10 sessions are 0.0001 a name a session, a ratio
    // of 2 against a preset variance of 0.00005.
    out.company_news_ratio =
        ratio_to_company_news(tally.company_sum_sq / ns, company_news_variance);
    // Sector impacts are averaged over sectors and sessions, market impacts over sessions only,
    // since a market event reaches every name. The weights are squared because scaling an impact
    // by w scales its variance by w².
    const double common_variance = ws * ws * tally.sector_sum_sq / (s * SECTOR_COUNT_DOUBLE) +
                                   wm * wm * tally.market_sum_sq / s;
    // A flat market factor leaves no variance to compare with, so the ratio is 0 and its rule
    // stays quiet.
    out.common_news_ratio = sigma_m2 <= 0.0 ? 0.0 : common_variance / sigma_m2;
    out.fundamental_ratio =
        ratio_to_company_news(tally.fundamental_sum_sq / ns, company_news_variance);
    out.vix_write_per_session = tally.vix_write_abs / s;
    out.vix_target_per_session = tally.vix_target_write_abs / s;
    out.vix_target_floor_share = static_cast<double>(tally.vix_target_floor_sessions) / s;
    const double macro_steps = static_cast<double>(tally.macro_steps);
    out.macro_shock_share =
        tally.macro_steps == 0 ? 0.0 : static_cast<double>(tally.macro_shock_steps) / macro_steps;
    // The mean runs over all macro steps, not just the shocked ones: a summed load of 3 over 10
    // steps is 0.3 even if only 2 of them carried a shock.
    out.macro_shock_load = tally.macro_steps == 0 ? 0.0 : tally.macro_shock_load / macro_steps;
    // Tests the raw count instead of dividing by s, so a tally without sessions reports a pace of
    // 0.
    out.macro_steps_per_session =
        tally.sessions == 0 ? 0.0 : macro_steps / static_cast<double>(tally.sessions);
    out.off_session_ticks_per_session = static_cast<double>(tally.off_session_ticks) / s;

    // Scales a sum over the tally to one trading year: with 126 sessions this is 252 / 126 = 2.
    const double years = market::SESSIONS_PER_YEAR / s;
    // Mean signed impact on a name: a market event counts in full, a company event for one name in
    // n, a sector event for one sector in SECTOR_COUNT. Company impacts summing to 10 over 100
    // names in 126 sessions give 2 * 0.1 = 0.2, or +20% a year.
    out.news_drift = years * (wm * tally.market_sum + tally.company_sum / n +
                              ws * tally.sector_sum / SECTOR_COUNT_DOUBLE);
    const double ws_share = ws / SECTOR_COUNT_DOUBLE;
    // Standard error of that drift for independent events of mean zero, where the sum of squares
    // estimates the variance of the sum. Each term carries the square of its weight in the drift,
    // so the two must change together. Company squares summing to 1 over 100 names in 126 sessions
    // give 2 * sqrt(1 / 10000) = 0.02.
    const double news_error = years * math::sqrt(tally.company_sum_sq / (n * n) +
                                                 ws_share * ws_share * tally.sector_sum_sq +
                                                 wm * wm * tally.market_sum_sq);
    out.fundamental_drift = years * tally.fundamental_sum / n;
    const double fundamental_error = years * math::sqrt(tally.fundamental_sum_sq) / n;

    auto& findings = out.findings;
    // A ratio of 1 means the host adds as much variance as the preset already has. A ratio of 1.5
    // is worded as 1.5x added and, with the preset's own share included, 2.5x in total.
    if (exceeds(out.company_news_ratio, 1.0)) {
        findings.push_back(
            "company news adds " + render_fixed(out.company_news_ratio, 2) +
            "x the variance the preset's own company news carries (" +
            render_fixed(static_cast<double>(tally.company_events) / ns, 3) +
            " events a name a session, rms log move " +
            render_fixed(rms_size(tally.company_sum_sq, tally.company_events), 4) + ", against " +
            render_fixed(lambda, 3) + " at sd " + render_fixed(sigma, 4) +
            "), so the news channel runs at " + render_fixed(out.company_news_ratio + 1.0, 2) +
            "x its fitted size");
    }
    if (exceeds(out.common_news_ratio, 0.1)) {
        findings.push_back(
            "sector and market-wide news add " + render_fixed(out.common_news_ratio, 2) +
            " of the market factor's base daily variance (" +
            render_fixed(static_cast<double>(tally.sector_events) / s, 3) + " sector and " +
            render_fixed(static_cast<double>(tally.market_events) / s, 3) +
            " market-wide events a session); the preset draws no news of either scope, so every "
            "name moves together by that much more than it was fitted at");
    }
    // The yardstick is company news variance, so on a preset without company news any revision of
    // nonzero size gives an infinite ratio and a finding.
    if (exceeds(out.fundamental_ratio, 1.0)) {
        findings.push_back(
            "fundamental revisions add " + render_fixed(out.fundamental_ratio, 2) +
            "x the fitted company news variance (" +
            render_fixed(static_cast<double>(tally.fundamental_events) / ns, 4) +
            " revisions a name a session, rms log change " +
            render_fixed(rms_size(tally.fundamental_sum_sq, tally.fundamental_events), 4) +
            "); fair value moves one for one with earnings, and the preset was fitted with "
            "earnings moved only by its own nominal and cycle terms");
    }
    // Uses absolute points, so opposite writes do not cancel: +2 and -2 over 10 sessions make 0.4
    // a session, past the bound.
    if (exceeds(out.vix_write_per_session, 0.1)) {
        findings.push_back(
            "the host wrote the VIX " + std::to_string(tally.vix_writes) + " times, " +
            render_fixed(out.vix_write_per_session, 2) +
            " points a session in absolute terms and up to " +
            render_fixed(tally.vix_write_max, 1) +
            " points at once; the preset writes none, and the market factor's variance target "
            "follows the VIX on a preset with `market_vol_vix_coupling`");
    }
    // This rule and the next two test a raw count with no tolerance, so a single write, floored
    // session or shocked step is enough for a finding.
    if (tally.vix_target_writes != 0) {
        findings.push_back(
            "the host wrote a premium on the VIX target " +
            std::to_string(tally.vix_target_writes) + " times, " +
            render_fixed(out.vix_target_per_session, 2) +
            " points a session in absolute terms; the preset was fitted with none, and the VIX "
            "reverts toward the target the premium raises for as long as it stands");
    }
    if (tally.vix_target_floor_sessions != 0) {
        findings.push_back(
            render_fixed(100.0 * out.vix_target_floor_share, 0) +
            "% of sessions closed with a floor under the VIX target; the preset was fitted with "
            "none, and the VIX reverts toward the floor while the target is under it");
    }
    if (tally.macro_shock_steps != 0) {
        findings.push_back(
            render_fixed(100.0 * out.macro_shock_share, 0) +
            "% of macro steps carried an active economic shock, at a mean load of " +
            render_fixed(out.macro_shock_load, 2) +
            "; the preset was fitted with none, and each step's load adds twice itself to the "
            "VIX target, and on a preset with `market_vol_vix_coupling` the market factor's "
            "variance target follows the VIX");
    }
    // Leaves 5% of slack: 21 steps in 20 sessions is 1.05 and passes, 22 steps is 1.1 and does
    // not.
    if (exceeds(out.macro_steps_per_session, 1.05)) {
        const std::string pace = render_fixed(out.macro_steps_per_session, 2);
        findings.push_back("the economy stepped " + pace +
                           " times a trading session; the preset's macro calendar counts "
                           "sessions, so its months, quarters and phases run " +
                           pace + "x fast");
    }
    // The bound is one hundredth of the regular session's 390 ticks.
    if (exceeds(out.off_session_ticks_per_session, 3.9)) {
        findings.push_back(
            "the host ran " + render_fixed(out.off_session_ticks_per_session, 0) +
            " ticks a session outside 09:30 to 16:00; the preset is fitted on the regular "
            "session's 390, each tick outside it draws noise at the session's per-minute scale, "
            "and on a preset with an overnight move the open already carries the night");
    }
    // The lean must pass three standard errors plus 0.01, which is 1% a year. A drift of 0.2 with
    // an error of 0.02 faces a bound of 0.07 and is reported; the fixed part keeps a tiny lean
    // quiet even when the error is near 0.
    if (exceeds(magnitude(out.news_drift), 3.0 * news_error + 0.01)) {
        findings.push_back(
            "the host's news leans " + render_signed_fixed(100.0 * out.news_drift, 1) +
            "% a year a name on average (standard error " + render_fixed(100.0 * news_error, 1) +
            "%); the preset's own news has mean zero, and on a preset with "
            "`fair_value_news_share` a company's news moves its fair value for good, so the "
            "market drifts by about that much");
    }
    // Since k equal revisions sum to k times one of them while the error grows with sqrt(k), more
    // than nine are needed to pass three errors.
    if (exceeds(magnitude(out.fundamental_drift), 3.0 * fundamental_error + 0.01)) {
        findings.push_back(
            "the host's earnings revisions move each name's fair value by " +
            render_signed_fixed(100.0 * out.fundamental_drift, 1) +
            "% a year on average (standard error " + render_fixed(100.0 * fundamental_error, 1) +
            "%; log changes summing to " + render_signed_fixed(tally.fundamental_sum, 4) +
            " over " + std::to_string(tally.fundamental_events) +
            " revisions across all names); fair value moves one for one with earnings, and a "
            "stock split written as an earnings cut without dividing the engine's price is a "
            "revision of -ln(ratio)");
    }
    out.inside = findings.empty();
    return out;
}

}  // namespace qv
