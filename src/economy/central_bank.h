#pragma once
// The central bank's daily step: emergency scheduling and the meeting test every day; at a
// meeting the Taylor rule, the decision table with its stress cut, holds and Fed put, the
// meeting's curve, guidance and the next date; asset purchases and held pins every day.

#include "economy/daily_inputs.h"
#include "economy/macro_parts.h"
#include "economy/memory.h"
#include "economy/state.h"
#include "params.h"
#include "rng.h"

#include <cstdint>
#include <optional>

namespace qv::economy {

/// What a meeting decided, as the result record reports it.
enum class DecisionCode : std::uint8_t {
    large_hike = 0,      // a hike of 0.5 to 1.0 point
    hike = 1,            // a hike of 0.25
    cut = 2,             // a cut of 0.25
    large_cut = 3,       // a larger or emergency cut
    inflation_hike = 4,  // 0.25 or 0.5 on inflation above the rate
    weak_cut = 5,        // 0.75 on weak inflation with high unemployment
    hold = 6,            // no change
};

/// The decision code a day without a meeting reports.
inline constexpr std::uint8_t NO_MEETING_CODE = 255;

/// What the decision table reads at a meeting; rates in pct.
struct PolicyReading {
    double growth;
    double unemployment;
    double inflation;
    double rate;
    double target_inflation;
    double target_unemployment;
    double score;  // hawkish_dovish_score before the meeting
    double gap;    // the Taylor target less the rate
    CyclePhase phase;
    double fed_growth_cut;  // 0 is off
    bool liftoff;           // fed_liftoff_rule on
};

/// The table's decision: the signed rate change before the step scale, the new score.
struct PolicyDecision {
    double change;
    double score;  // within [-1, 1]
    DecisionCode code;
};

/// The first rule of the decision table that applies. The two emergency rules draw one
/// uniform each from `draws` when they apply; no other rule draws. Built for Counting and
/// QuietDraws.
template <DrawSource D>
PolicyDecision decide_policy(const PolicyReading& reading, D& draws);

/// The Taylor target T, pct, less the Fed put still owed while `fed_put_gain` is on.
double taylor_target(const ModelParams& params, const EconomyState& economy,
                     const CentralBankState& bank);

/// The factor a hike is multiplied by: the inflation gap over 2 (at least 1) within 4 points
/// of target, its gap over 1.5 (at least 2) beyond.
double policy_step_scale(double inflation, double target_inflation);

/// The Fed put's cut at a meeting, pct: `fed_put_gain` times the intermeeting fall beyond
/// `fed_put_threshold`, no more than `rate` and rounded down to a multiple of 0.25.
double fed_put_cut(const ModelParams& params, double intermeeting_return, double rate);

/// The log fall of the index from its highest close in the drawdown window (the window's
/// start counts as a close), 0 without a window.
double drawdown_from_peak(const std::optional<DrawdownState>& window);

/// The log rally of the index off its lowest close in the drawdown window (the window's start
/// counts as a close), 0 without a window.
double rally_from_low(const std::optional<DrawdownState>& window);

/// What the bank did today.
struct BankDay {
    bool meeting_held;
    std::optional<std::uint8_t> meeting_slot;  // 0 to 5, present at a meeting
    std::uint8_t decision_code;                // NO_MEETING_CODE without a meeting
};

/// The bank's step on `parts`, drawing from `draws` at site central_bank. `held` carries the
/// values held pins write back. Built for Counting and QuietDraws.
template <DrawSource D>
BankDay run_central_bank(MacroParts& parts, D& draws, const DailyInputs& in,
                         const HeldPins& held);

}  // namespace qv::economy
