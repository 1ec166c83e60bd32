#pragma once
// Flow a host injects into an engine (its own news, earnings revisions, VIX writes, economic
// shocks, extra macro steps, ticks outside the session), measured against the flow the preset
// generates for itself. Pure: nothing is drawn or changed, so every caller gets the same words.

#include "params.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

/// How a host's injected flow compares with the preset's own; `inside` exactly when no finding.
struct FlowAssessment {
    std::vector<std::string> findings;  // one per channel outside, in the rules' order
    double company_news_ratio;          // injected over the preset's company-news variance
    double common_news_ratio;           // sector and market news over the market factor's σm²
    double fundamental_ratio;           // earnings revisions over the company-news variance
    double vix_write_per_session;       // VIX points written a session, absolute
    double vix_target_per_session;      // VIX-target premium points written a session, absolute
    double vix_target_floor_share;      // share of sessions closed with a floor on the target
    double macro_shock_share;           // share of macro steps carrying an economic shock
    double macro_shock_load;            // mean shock load per macro step
    double macro_steps_per_session;
    double off_session_ticks_per_session;
    double news_drift;         // yearly drift a name from the signed news impacts
    double fundamental_drift;  // yearly drift a name from the signed revisions
    bool inside;
};

/// A host's tally of the flow it injected. The first sixteen fields are a caller's required
/// keys, the last eight its optional ones, absent counting 0.
struct ExternalFlow {
    std::uint64_t names = 0;     // companies covered; 0 is measured as 1
    std::uint64_t sessions = 0;  // trading sessions covered; 0 is measured as 1
    std::uint64_t company_events = 0;
    double company_sum_sq = 0.0;  // squared log price impacts
    std::uint64_t sector_events = 0;
    double sector_sum_sq = 0.0;
    std::uint64_t market_events = 0;
    double market_sum_sq = 0.0;
    std::uint64_t fundamental_events = 0;  // earnings revisions
    double fundamental_sum_sq = 0.0;       // squared log revisions
    std::uint64_t vix_writes = 0;
    double vix_write_abs = 0.0;  // VIX points, summed absolute changes
    double vix_write_max = 0.0;  // VIX points, largest single change
    std::uint64_t macro_steps = 0;
    std::uint64_t macro_shock_steps = 0;  // macro steps with an active economic shock
    double macro_shock_load = 0.0;        // summed over those steps
    double company_sum = 0.0;             // signed log price impacts
    double sector_sum = 0.0;
    double market_sum = 0.0;
    double fundamental_sum = 0.0;         // signed log revisions
    std::uint64_t off_session_ticks = 0;  // ticks outside 09:30 to 16:00
    std::uint64_t vix_target_writes = 0;
    double vix_target_write_abs = 0.0;  // VIX points, summed absolute premium changes
    std::uint64_t vix_target_floor_sessions = 0;

    /// The measures of `tally` against the preset's own flow in `params`, and a finding for
    /// every channel that runs outside what the preset was fitted on.
    static FlowAssessment assess(const ExternalFlow& tally, const ModelParams& params);
};

}  // namespace qv
