#include "economy/central_bank.h"

#include "domain_bounds.h"
#include "economy/curve.h"
#include "economy/daily.h"
#include "market/calendar.h"
#include "numeric.h"
#include "portable_math.h"

#include <vector>

namespace qv::economy {
namespace {

// More than 21 days since the last meeting: an emergency meeting never follows a meeting
// within three weeks.
constexpr std::int64_t EMERGENCY_SPACING_MINUTES = 30239;
constexpr double RATE_HIGH = 8.0;
constexpr double PUT_STEP = 0.25;

double clamp_score(double score) { return num_clamp(score, -1.0, 1.0); }

PolicyDecision decision(double change, double score, DecisionCode code) {
    return PolicyDecision{change, clamp_score(score), code};
}

// The cumulative log path of the window, from 0 at its start.
struct WindowPath {
    double last = 0.0;
    double peak = 0.0;
    double low = 0.0;
};

WindowPath window_path(const std::optional<DrawdownState>& window) {
    WindowPath path;
    if (!window.has_value()) return path;
    for (const double r : window->returns) {
        path.last = path.last + r;
        path.peak = num_max(path.peak, path.last);
        path.low = num_min(path.low, path.last);
    }
    return path;
}

// Whether the stress or the drawdown hold keeps the bank from raising the rate today.
bool hold_applies(const MacroParts& parts) {
    const ModelParams& p = parts.params;
    const double i = parts.economy.inflation_rate;
    if (!(i < parts.bank.target_inflation + p.fed_stress_inflation_gap)) return false;
    const bool stress_hold =
        p.fed_stress_hold != 0.0 && parts.policy.fed_stress_hold_age < p.fed_stress_hold;
    const bool drawdown_hold =
        p.fed_drawdown_hold != 0.0 &&
        drawdown_from_peak(parts.policy.fed_drawdown) >= p.fed_drawdown_hold;
    return stress_hold || drawdown_hold;
}

bool rate_is_held(const MacroParts& parts) {
    return parts.params.macro_pins_hold != 0.0 &&
           is_pinned(parts.pins, MacroPin::federal_funds_rate);
}

// Emergency scheduling: a VIX at the emergency level brings the next meeting forward to now.
void schedule_emergency(MacroParts& parts, std::int64_t now) {
    const ModelParams& p = parts.params;
    const EconomyState& e = parts.economy;
    CentralBankState& bank = parts.bank;
    if (p.fed_put_gain == 0.0 || p.fed_put_emergency_vix == 0.0) return;
    if (!(e.vix >= p.fed_put_emergency_vix) || !(e.inflation_rate < 4.0)) return;
    if (!(e.federal_funds_rate > 0.0)) return;
    if (saturating_sub(now, bank.last_meeting_date) > EMERGENCY_SPACING_MINUTES &&
        now < bank.next_meeting_date) {
        bank.next_meeting_date = now;
    }
}

struct MeetingChange {
    double change;
    double score;
    DecisionCode code;
    double put;        // the Fed put's cut when it set the change, else 0
    double give_back;  // the owed put returned by a calm meeting, else 0
};

// The meeting's change: the rule table, the stress cut, the holds and the Fed put.
template <DrawSource D>
MeetingChange meeting_change(const MacroParts& parts, D& draws) {
    const ModelParams& p = parts.params;
    const EconomyState& e = parts.economy;
    const CentralBankState& bank = parts.bank;
    const double r = e.federal_funds_rate;
    const double i = e.inflation_rate;
    const double target = taylor_target(p, e, bank);
    const PolicyReading reading{
        .growth = e.gdp_growth,
        .unemployment = e.unemployment_rate,
        .inflation = i,
        .rate = r,
        .target_inflation = bank.target_inflation,
        .target_unemployment = bank.target_unemployment,
        .score = bank.hawkish_dovish_score,
        .gap = target - r,
        .phase = e.cycle_phase,
        .fed_growth_cut = p.fed_growth_cut,
        .liftoff = p.fed_liftoff_rule != 0.0,
    };
    const PolicyDecision table = decide_policy(reading, draws);
    MeetingChange m{table.change, table.score, table.code, 0.0, 0.0};

    const double vix_max = parts.policy.fed_stress_vix_max;
    if (p.fed_stress_cut != 0.0 && vix_max >= p.fed_stress_vix && r > 0.0 &&
        i < bank.target_inflation + p.fed_stress_inflation_gap) {
        const double tiers = num_min(
            4.0, static_cast<double>(to_count((vix_max - p.fed_stress_vix) / 10.0, 4)) + 1.0);
        const double cut = num_min(r, p.fed_stress_cut * tiers);
        if (-cut < m.change) {
            m.change = -cut;
            m.code = cut <= 0.25 ? DecisionCode::cut : DecisionCode::large_cut;
            m.score = clamp_score(m.score - 0.2);
        }
    }

    const bool hold = hold_applies(parts);
    const bool rate_held = rate_is_held(parts);
    if (hold && m.change > 0.0) {
        // A hike the hold cancels leaves no trace: the score keeps its value from before.
        m = MeetingChange{0.0, bank.hawkish_dovish_score, DecisionCode::hold, 0.0, 0.0};
    }
    if (rate_held) {
        m.change = 0.0;
        m.code = DecisionCode::hold;
    }
    if (m.change > 0.0) m.change = m.change * policy_step_scale(i, bank.target_inflation);

    if (p.fed_put_gain == 0.0 || rate_held) return m;
    if (i < 4.0) {
        // The put answers only a fall deeper than the cut already planned; a planned hike
        // plans a cut of 0, so a put of 0 leaves it alone.
        const double put = fed_put_cut(p, e.intermeeting_return, r);
        if (put > num_max(0.0, -m.change)) {
            m.change = -put;
            m.code = DecisionCode::cut;
            m.score = clamp_score(m.score - 0.2);
            m.put = put;
        }
        if (e.vix >= 30.0 && m.change > 0.0) {
            m.change = 0.0;
            m.code = DecisionCode::hold;
        }
    }
    const bool calm = e.vix < 30.0;
    if (m.put == 0.0 && e.fed_put_owed - e.fed_put > 0.125 && calm && m.change >= 0.0 && !hold) {
        m.give_back = num_min(0.25, e.fed_put_owed);
        m.change = m.change + m.give_back;
        if (m.code == DecisionCode::hold) m.code = DecisionCode::hike;
    }
    return m;
}

// The bookkeeping of the put at the meeting that moved the rate from `rate` to `next`.
// A delivered put joins the decaying stock (fed_put) and the owed easing (fed_put_owed); a
// calm meeting's give-back leaves the owed easing. The fall the meeting's cut answered is
// cut / fed_put_gain; fed_put_carry of what stays unanswered starts the next intermeeting
// return, so a rounded-down or rate-capped put is not forgotten.
void book_fed_put(const ModelParams& p, EconomyState& e, const MeetingChange& m, double rate,
                  double next) {
    if (p.fed_put_gain == 0.0) {
        e.intermeeting_return = 0.0;
        return;
    }
    e.fed_put = e.fed_put + m.put;
    // Puts delivered on top of an owed easing at its bound hold it there.
    e.fed_put_owed = saturated(num_max(0.0, e.fed_put_owed + m.put - m.give_back),
                               -LARGEST_RATE_POINTS, LARGEST_RATE_POINTS);
    const double answered = num_max(0.0, rate - next) / p.fed_put_gain;
    const double unanswered = num_min(0.0, e.intermeeting_return + answered);
    e.intermeeting_return = p.fed_put_carry != 0.0 ? p.fed_put_carry * unanswered : 0.0;
}

// The meeting's curve: the 10-year closes half its gap to the meeting's anchor with the
// policy surprise, then prime, mortgage and corporate yields follow. `in` carries the
// meeting's own state: the path after the meeting and no anticipation (a meeting prices none
// of itself afterwards).
// The surprise is the change the curve did not expect: the meeting's change less the change
// the curve priced. The priced value is policy_anticipation times the expected change, so the
// expected change is priced / policy_anticipation, in points of the policy rate like the
// delivered change: the surprise is 0 when the bank does what was priced, and it moves the
// anchor one for one, as the new rate does. With the anticipation off every change is a
// surprise. It enters the target whose gap closes by half, so it takes half weight.
void meeting_curve(MacroParts& parts, const DailyInputs& in, double rate, double next,
                   double priced_before) {
    const ModelParams& p = parts.params;
    EconomyState& e = parts.economy;
    const double i = e.inflation_rate;
    const double anchor = next + in.treasury_path_term + 1.0 + num_max(0.0, 0.3 * (i - 2.0)) -
                          haven_relief(in, i, e.vix) -
                          policy_damping_offset(in, next, e.fed_put_owed);
    const double expected =
        p.policy_anticipation != 0.0 ? priced_before / p.policy_anticipation : 0.0;
    const double surprise = (next - rate) - expected;
    const double ten = e.treasury_yield_10y;
    e.treasury_yield_10y = num_clamp(ten + 0.5 * (anchor + surprise - ten), 0.5, 12.0);
    const double ten_new = e.treasury_yield_10y;
    e.prime_rate = next + 3.0;
    const double mortgage_spread = num_clamp(1.5 + 0.015 * (e.vix - 12.0), 1.5, 2.8);
    e.mortgage_rate_30y =
        num_min(ten_new + 3.5, num_max(num_max(e.prime_rate + 0.5, ten_new + 0.5),
                                       ten_new + mortgage_spread));
    const double multiplier = in.spread_multiplier_after.has_value()
                                  ? priced_spread_multiplier(parts.params, parts.cycle,
                                                             e.cycle_phase)
                                  : PHASE_CREDIT_SPREAD_MULTIPLIER[phase_index(e.cycle_phase)];
    e.corporate_bond_yield =
        ten_new + meeting_credit_spread(in, multiplier, e.spread_equity_gap, e.vix);
}

// Asset purchases, every day: they start at the zero bound of a contraction and taper in an
// expansion; while they run they press the 10-year and lift P/Es and the balance sheet.
void asset_purchases(EconomyState& e, CentralBankState& bank) {
    if (e.cycle_phase == CyclePhase::contraction && e.federal_funds_rate <= 0.25) {
        bank.qe_active = true;
        bank.qe_monthly_purchases = 120.0;
    } else if (e.cycle_phase == CyclePhase::expansion && bank.qe_active) {
        bank.qe_monthly_purchases = bank.qe_monthly_purchases - 15.0;
        if (!(bank.qe_monthly_purchases > 0.0)) {
            bank.qe_monthly_purchases = 0.0;
            bank.qe_active = false;
        }
    }
    const double q = bank.qe_monthly_purchases;
    if (bank.qe_active && q > 0.0) {
        e.treasury_yield_10y = num_max(
            0.1, e.treasury_yield_10y - 0.5 * (q / 120.0) / market::SESSIONS_PER_YEAR);
        e.qe_pe_boost = 0.1 * (q / 120.0);
        e.qe_assets_ratio = e.qe_assets_ratio + (q / 21.0) / 5000.0;
    } else {
        e.qe_pe_boost = 0.0;
    }
}

ForwardGuidance guidance_for(double score) {
    if (score > 0.3) return ForwardGuidance::ongoing_increases;
    if (score < -0.3) return ForwardGuidance::accommodative;
    return ForwardGuidance::as_appropriate;
}

// The next date, drawn; the 2-year sets to the meeting's policy path.
template <DrawSource D>
void schedule_next(MacroParts& parts, D& draws, const DailyInputs& in, std::int64_t now) {
    EconomyState& e = parts.economy;
    CentralBankState& bank = parts.bank;
    const double v = draws.next_f64();
    const double r = e.federal_funds_rate;
    const bool calm = e.inflation_rate <= 4.0 || e.inflation_rate <= r + 2.0;
    std::int64_t gap = calm ? static_cast<std::int64_t>(to_count(14.0 * v, 13)) + 42
                            : static_cast<std::int64_t>(to_count(10.0 * v, 9)) + 21;
    if (!in.calendar_365) gap = gap * in.days_per_year / 365;
    bank.next_meeting_date = saturating_add(now, gap * market::MINUTES_PER_DAY);
    bank.last_meeting_date = now;
    if (parts.params.fed_stress_cut != 0.0) parts.policy.fed_stress_vix_max = 0.0;
    e.treasury_yield_2y =
        num_clamp(0.85 * (r + in.treasury_path_term) + 0.15 * e.treasury_yield_10y, 0.0, 12.0);
}

// Held pins written back; the 10-year's pin carries the corporate and mortgage rates
// (and the 2-year at 0.15) with it.
void write_back_bank_pins(EconomyState& e, const HeldPins& held) {
    if (held.treasury_yield_10y.has_value()) {
        const double diff = *held.treasury_yield_10y - e.treasury_yield_10y;
        e.treasury_yield_10y = *held.treasury_yield_10y;
        e.corporate_bond_yield = e.corporate_bond_yield + diff;
        e.mortgage_rate_30y = e.mortgage_rate_30y + diff;
        if (!held.treasury_yield_2y.has_value()) {
            e.treasury_yield_2y = e.treasury_yield_2y + 0.15 * diff;
        }
    }
    if (held.treasury_yield_2y.has_value()) e.treasury_yield_2y = *held.treasury_yield_2y;
    if (held.federal_funds_rate.has_value()) e.federal_funds_rate = *held.federal_funds_rate;
    if (held.qe_assets_ratio.has_value()) e.qe_assets_ratio = *held.qe_assets_ratio;
    // Asset purchases reset the P/E boost every day; a held pin of it must outlast them too.
    if (held.qe_pe_boost.has_value()) e.qe_pe_boost = *held.qe_pe_boost;
}

}  // namespace

template <DrawSource D>
PolicyDecision decide_policy(const PolicyReading& p, D& draws) {
    const double g = p.growth;
    const double u = p.unemployment;
    const double i = p.inflation;
    const double r = p.rate;
    const double i_star = p.target_inflation;
    const double u_star = p.target_unemployment;
    const double gap = p.gap;
    const double s = p.score;
    const bool stressed = is_stressed(p.phase);
    using enum DecisionCode;

    if (g < -2.0 && u > 10.0) {
        const double v = draws.next_f64();
        return decision(-(1.0 + 0.5 * v), s - 0.5, large_cut);
    }
    if (g < 0.0 && u > 8.0) {
        const double v = draws.next_f64();
        return decision(-(0.5 + 0.5 * v), s - 0.4, large_cut);
    }
    if (g < 0.0 && u > 7.0 && stressed) {
        if (r <= i) return decision(0.0, s, hold);
        return decision(-0.25, s - 0.2, cut);
    }
    if (g >= 0.0 && i < 3.0 && u > 8.0) return decision(-0.75, s - 0.4, weak_cut);
    if (r > 5.0 && stressed) return decision(-0.25, s - 0.15, cut);
    if (gap > 2.0 && r < i && i > i_star + 4.0) {
        return decision(i - r > 4.0 ? 1.0 : 0.75, s + 0.4, large_hike);
    }
    if (i > 4.0 && i - r > 2.0) return decision(0.75, s + 0.35, large_hike);
    if (i > i_star + 2.0 && gap > 1.0) return decision(0.5, s + 0.3, large_hike);
    if (i > i_star + 1.0 && gap > 0.5) return decision(0.25, s + 0.2, hike);
    if (i < i_star + 2.0 && u > u_star + 1.0 && gap < -0.5) return decision(-0.25, s - 0.2, cut);
    if (i < i_star + 1.5 && gap < -1.0 && stressed) return decision(-0.5, s - 0.3, large_cut);
    if (u < 8.0 && i > r && i > i_star + 1.5) {
        return decision(i - r > 3.0 ? 0.5 : 0.25, s + 0.15, inflation_hike);
    }
    if (r > 0.0 && p.fed_growth_cut != 0.0 && g < p.fed_growth_cut && i < i_star + 1.5) {
        return decision(-0.25, s - 0.2, cut);
    }
    if (p.liftoff && gap > 0.5 && u <= u_star + 1.0 && !stressed) {
        return decision(0.25, s + 0.2, hike);
    }
    return decision(0.0, s, hold);
}

double taylor_target(const ModelParams& params, const EconomyState& e,
                     const CentralBankState& bank) {
    const double i = e.inflation_rate;
    const double i_star = bank.target_inflation;
    double target = 2.0 + 0.5 * (i - i_star) + 0.5 * (i / i_star - 1.0) +
                    0.5 * (bank.target_unemployment - e.unemployment_rate) +
                    0.1 * bank.hawkish_dovish_score;
    if (params.fed_put_gain != 0.0) target = target - e.fed_put_owed;
    return target;
}

double policy_step_scale(double inflation, double target_inflation) {
    const double distance = num_max(inflation - target_inflation, target_inflation - inflation);
    if (distance <= 4.0) return num_max(1.0, distance / 2.0);
    return num_max(2.0, distance / 1.5);
}

// The cap at the rate comes before the rounding, so the cut is a multiple of 0.25 even when
// the rate is not: rounding first and capping after could hand back an odd remainder.
double fed_put_cut(const ModelParams& params, double intermeeting_return, double rate) {
    const double raw =
        params.fed_put_gain * num_max(0.0, -intermeeting_return - params.fed_put_threshold);
    const double capped = num_min(raw, num_max(rate, 0.0));
    return static_cast<double>(to_count(capped / PUT_STEP, UINT64_MAX)) * PUT_STEP;
}

double drawdown_from_peak(const std::optional<DrawdownState>& window) {
    const WindowPath path = window_path(window);
    return path.peak - path.last;
}

double rally_from_low(const std::optional<DrawdownState>& window) {
    const WindowPath path = window_path(window);
    return path.last - path.low;
}

template <DrawSource D>
BankDay run_central_bank(MacroParts& parts, D& draws, const DailyInputs& in,
                         const HeldPins& held) {
    draws.label(DrawSite::central_bank, 0);
    const ModelParams& p = parts.params;
    EconomyState& e = parts.economy;
    CentralBankState& bank = parts.bank;
    const std::int64_t now = in.shocks.minute;

    schedule_emergency(parts, now);
    const bool meeting =
        now >= bank.next_meeting_date ||
        (e.inflation_rate - e.federal_funds_rate > 4.0 && e.inflation_rate > 4.0);
    BankDay day{meeting, std::nullopt, NO_MEETING_CODE};
    if (meeting) {
        const double rate = e.federal_funds_rate;
        const MeetingChange m = meeting_change(parts, draws);
        const double u = draws.next_f64();
        day.meeting_slot = static_cast<std::uint8_t>(to_count(6.0 * u, 5));
        day.decision_code = static_cast<std::uint8_t>(m.code);
        const double next = num_clamp(rate + m.change, 0.0, RATE_HIGH);
        e.federal_funds_rate = next;
        bank.hawkish_dovish_score = m.score;
        book_fed_put(p, e, m, rate, next);
        // The market's forecast of the path follows the bank's own moves: a hike makes further
        // hikes expected, decaying at treasury_path_half_life.
        DailyInputs meeting_in = in;
        meeting_in.policy_anticipation_priced = 0.0;
        if (p.treasury_path_pricing != 0.0) {
            double& path = parts.policy.treasury_policy_path;
            // A move on top of a path at its bound holds it there.
            path = saturated(path + (next - rate), -LARGEST_RATE_POINTS, LARGEST_RATE_POINTS);
            meeting_in.treasury_path_term = p.treasury_path_pricing * path;
        }
        meeting_curve(parts, meeting_in, rate, next, in.policy_anticipation_priced);
        asset_purchases(e, bank);
        bank.forward_guidance = guidance_for(bank.hawkish_dovish_score);
        schedule_next(parts, draws, meeting_in, now);
    } else {
        asset_purchases(e, bank);
    }
    write_back_bank_pins(e, held);
    return day;
}

template PolicyDecision decide_policy(const PolicyReading&, Counting&);
template PolicyDecision decide_policy(const PolicyReading&, QuietDraws&);
template BankDay run_central_bank(MacroParts&, Counting&, const DailyInputs&, const HeldPins&);
template BankDay run_central_bank(MacroParts&, QuietDraws&, const DailyInputs&, const HeldPins&);

}  // namespace qv::economy
