/*
 * Advances the simulated economy by one market day and works out the readings that day depends on.
 * The outer entry point takes the market's price readings before the step, lends the economy's
 * random stream to it, then books earnings reports and reprices to the published figures. The
 * inner step updates memories first (nowcast, drawdown window, anchor memories), freezes the
 * readings into one input record, and runs the series, the business cycle, the central bank and
 * the policy anticipation in that order. These stages change the same economy, policy and cycle
 * state in place, so a later stage sees what an earlier one left, and moving one changes the
 * results.
 */
#include "economy/daily.h"

#include "domain_bounds.h"
#include "economy/central_bank.h"
#include "economy/curve.h"
#include "economy/cycle.h"
#include "economy/publication.h"
#include "economy/repricing.h"
#include "economy/series.h"
#include "economy/vix.h"
#include "fair_value.h"
#include "market/calendar.h"
#include "market/index_var.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace qv::economy {
namespace {

// The natural logarithm of 2, which turns a half-life h into a continuous rate LN2 / h: exp(-LN2 /
// h) applied h times leaves one half.
constexpr double LN2 = 0.6931471805599453;
// A company whose ratio reaches this is dropped from the market reading, not clipped to it: a
// price of 100 on earnings of 0.4 gives 250 and does not count.
constexpr double PE_CEILING = 200.0;
// Stops the count of calm days from growing without end, at a size where adding 1 to a double is
// still exact.
constexpr double STRESS_AGE_CAP = 1e9;

// Relies on the phase codes running in cycle order from 0; the remainder wraps the last phase back
// to the first, so code 4 of five phases leads to code 0.
CyclePhase next_phase(CyclePhase phase) {
    return static_cast<CyclePhase>((phase_index(phase) + 1) % PHASE_COUNT);
}

// The expected Fed put the curve prices: the cut the bank would make on the fall since the
// last meeting (`intermeeting_return`), unrounded, while the put could be given (inflation
// below 4).
double treasury_put_term(const ModelParams& p, const EconomyState& e, double intermeeting_return) {
    if (p.treasury_put_pricing == 0.0 || p.fed_put_gain == 0.0) return 0.0;
    // Written as a negated comparison so that a NaN inflation prices no put, just as inflation of
    // 4 or more does.
    if (!(e.inflation_rate < 4.0)) return 0.0;
    // Only the part of the fall beyond the threshold counts: a return of -0.12 with a threshold of
    // 0.05 leaves 0.07, while a rise or a smaller fall leaves 0.
    const double fall = num_max(0.0, -intermeeting_return - p.fed_put_threshold);
    // The priced cut cannot exceed the policy rate, and a negative rate leaves no room at all.
    // With a gain of 10 and a fall of 0.07 the cut is 0.7, but at a rate of 0.5 it stops at 0.5.
    const double cut = num_min(p.fed_put_gain * fall, num_max(e.federal_funds_rate, 0.0));
    return p.treasury_put_pricing * cut;
}

// The log return from one summed capitalisation to the next, both above 0. A sum may lie
// anywhere from the smallest double to 1e100, so the ratio of two may leave the doubles (0 or
// inf); the difference of their logs is then finite, and within 1,000.
double cap_log_return(double cap, double previous) {
    const double ratio = cap / previous;
    // This test also turns away subnormal ratios, which are finite but have lost precision, so
    // they take the log difference as well.
    if (std::isnormal(ratio)) return math::log(ratio);
    // For a rise from about 4.9e-324 to 1e100 the ratio is infinite, while the logs give 230.3 +
    // 744.4, about 974.7.
    return math::log(cap) - math::log(previous);
}

// The Fed put's intermeeting return once the day's listed capitalisation `cap` is counted;
// unchanged while `fed_put_gain` is 0 or either capitalisation is not above 0.
double next_intermeeting_return(const ModelParams& params, const EconomyState& economy,
                                double cap) {
    if (params.fed_put_gain == 0.0) return economy.intermeeting_return;
    if (!(economy.fed_put_mcap_prev > 0.0 && cap > 0.0)) return economy.intermeeting_return;
    // Log returns add up, so an unbroken run of days equals the log of the last capitalisation
    // over the first: 100 to 90 to 99 gives ln 0.9 + ln 1.1 = ln 0.99.
    return economy.intermeeting_return + cap_log_return(cap, economy.fed_put_mcap_prev);
}

// The treasury policy path after one step's decay; unchanged while `treasury_path_pricing` is 0.
double next_policy_path(const ModelParams& params, double path) {
    if (params.treasury_path_pricing == 0.0) return path;
    return path * half_life_decay(params.treasury_path_half_life);
}

// One noisy report of the phase a day updates the nowcast weights (a Bayes step through one
// step of the cycle).
void update_nowcast(MacroStepInputs& step) {
    // The report draws from its own generator, so turning the nowcast on does not shift the
    // economy stream or its draw count.
    GameRng& rng = step.cycle_nowcast_rng;
    rng.label(DrawSite::cycle_nowcast_u, 0);
    const double u = rng.next_f64();
    const double a = step.params.cycle_nowcast_accuracy;
    const std::size_t truth = phase_index(step.economy.cycle_phase);
    std::size_t signal = truth;
    // One uniform decides both whether the report is wrong and which wrong phase it names. Given u
    // >= a, (u - a) / (1 - a) is again uniform, and adding 1 to 4 places around a five-phase cycle
    // cannot land on the truth. With a = 0.8 and u = 0.91 the scaled value is 2.2, so the signal
    // lies three phases on.
    if (!(u < a)) signal = (truth + 1 + to_count(4.0 * (u - a) / (1.0 - a), 3)) % PHASE_COUNT;

    PhaseTable& w = step.cycle.nowcast_weights;
    // Yesterday's belief must first move through the chance of a phase exit; weighing the report
    // against the unmoved weights would treat the cycle as standing still.
    const PhaseTable predicted = predicted_nowcast(w, step.cycle.exit_rates);
    PhaseTable next{};
    double sum = 0.0;
    for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
        // The report's chance under each phase: the accuracy if it names that phase, an equal
        // quarter of the rest otherwise. At 0.8 these are 0.8 and 0.05, so two phases believed at
        // 0.5 each become 0.4 and 0.025, or 0.941 and 0.059 after the division by the sum.
        const double likelihood = q == signal ? a : (1.0 - a) / 4.0;
        next[q] = predicted[q] * likelihood;
        sum = sum + next[q];
    }
    // Dividing by a zero, subnormal or non-finite sum would spoil the weights for good, since each
    // day builds on the last. The belief restarts with full weight on the actual phase. An
    // accuracy of 1 gets here when the predicted weight of the true phase is 0.
    if (sum == 0.0 || !std::isfinite(sum) || !std::isnormal(sum)) {
        w = PhaseTable{};
        w[truth] = 1.0;
        return;
    }
    for (std::size_t q = 0; q < PHASE_COUNT; ++q) w[q] = next[q] / sum;
}

// The anchor memories take the day's log deviation of the identity from the anchor.
void update_anchor_memories(MacroStepInputs& step, double index_variance, double cycle_factor) {
    // Both memories are computed from the old values before either is stored, so neither update
    // sees the other's result.
    const MacroView view = step.view();
    const AnchorMemories next =
        next_anchor_memories(view, vix_level_correction(view), index_variance, cycle_factor);
    step.vix_anchor_slow = next.slow;
    step.vix_stress_memory = next.stress;
}

// The business cycle: the phase may end, then the earnings cycle, the fair value's VIX
// feedback and the bank's stress memory move.
template <DrawSource D>
void business_cycle_step(MacroParts& parts, D& draws, const HeldPins& held) {
    const ModelParams& p = parts.params;
    EconomyState& e = parts.economy;
    // The label is set even on days when the phase is too young to end and no uniform is taken.
    draws.label(DrawSite::economy_cycle, 0);
    const CycleHazardParams cycle = cycle_hazard_params(p, parts.cycle.in_opening);
    const double months = e.months_in_current_phase;
    // A phase under its minimum age takes no uniform, so the number of draws in a day depends on
    // the cycle's state.
    if (months >= PHASE_MIN_DURATION_MONTHS[phase_index(e.cycle_phase)]) {
        // At age 0 the Weibull formula raises 0 to the power shape - 1, which is infinite for a
        // shape below 1; such a phase gets a base hazard of 0 and only the macro additions.
        const double h =
            months <= 0.0 ? 0.0 : phase_weibull_hazard(e.cycle_phase, months, cycle.calibrated);
        // The macro adjustment returns an uncapped number, so the bound is applied after it and
        // before the conversion to a daily chance.
        double chance = num_clamp(adjust_transition_probability(e, cycle, h), 0.0,
                                  cycle.calibrated ? 1.0 : 0.3);
        if (cycle.hazard_per_month != 0.0) {
            const double d = cycle.days_per_month;
            // Spreads a monthly chance over the month's steps as far as the dial asks. At a dial
            // of 1 and 21 steps the factor is (21 - 20) / 21, turning 0.21 into 0.01; at a dial
            // near 0 the chance stays almost whole.
            chance = chance * (d - cycle.hazard_per_month * (d - 1.0)) / d;
        }
        // The strict comparison means that a chance of 0 cannot end the phase, even on a draw of
        // exactly 0.
        if (draws.next_f64() < chance) {
            e.cycle_phase = next_phase(e.cycle_phase);
            e.months_in_current_phase = 0.0;
        }
    }
    // A held phase ages as if it had not ended.
    if (held.cycle_phase.has_value()) {
        // The hold is put back after the draw rather than skipping it, so holding the phase for
        // this day does not by itself remove the phase uniform from the stream.
        e.cycle_phase = *held.cycle_phase;
        e.months_in_current_phase = months;
    }

    const double depth = p.earnings_cycle_depth;
    if (depth != 0.0) {
        // Uses the phase as it stands after the possible change above, so a contraction that
        // begins today already pulls earnings down. With a depth of 0.2 and an upside of 0.5 the
        // target is -0.2 under stress and +0.1 otherwise.
        const double target = is_stressed(e.cycle_phase) ? -depth : depth * p.earnings_cycle_upside;
        const double speed = 1.0 - half_life_decay(p.earnings_cycle_half_life);
        // Closes a fixed share of the gap per step, so half of it is left after one half-life if
        // the target stays put.
        e.earnings_cycle = e.earnings_cycle + speed * (target - e.earnings_cycle);
        if (p.earnings_cycle_sigma != 0.0) {
            // The normal is taken only while the sigma is not 0, so this dial changes the stream
            // position of the draws that follow.
            draws.label(DrawSite::economy_cycle, 1);
            e.earnings_cycle = e.earnings_cycle + p.earnings_cycle_sigma * draws.next_normal();
        }
    }

    const bool vix_pinned = is_pinned(parts.pins, MacroPin::vix);
    if (p.fair_value_vix_discount != 0.0 && p.fair_value_vix_half_life != 0.0 &&
        !(p.pinned_vix_feedback != 0.0 && vix_pinned)) {
        const double x = vix_excess(p.fair_value_vix_knee, e.vix);
        const double release = p.fair_value_vix_release_half_life;
        // The feedback may fade at another pace than it builds. With a memory of 10, an excess of
        // 4 and a release half-life of 5, five steps bring it to 7; a release dial of 0 uses one
        // half-life both ways.
        const double half_life =
            x < e.vix_feedback && release != 0.0 ? release : p.fair_value_vix_half_life;
        // A model whose VIX ceiling passes a million points may give a larger excess.
        e.vix_feedback =
            saturated(e.vix_feedback + (1.0 - half_life_decay(half_life)) * (x - e.vix_feedback),
                      -LARGEST_VIX_EXCESS, LARGEST_VIX_EXCESS);
    }

    PolicyMemory& policy = parts.policy;
    if (p.fed_stress_cut != 0.0) {
        // A running maximum: nothing in this step lowers it, so it keeps the highest VIX seen
        // since it was last set elsewhere.
        policy.fed_stress_vix_max = num_max(policy.fed_stress_vix_max, e.vix);
    }
    if (p.fed_stress_hold != 0.0) {
        // The count of calm days follows the published VIX, stress memory included, and not the
        // raw state, so the anchor memories must have been updated before this runs.
        const double shown = published_vix(p, e.vix, parts.vix_stress_memory);
        const double older = num_min(policy.fed_stress_hold_age + 1.0, STRESS_AGE_CAP);
        // Counts consecutive days below the stress level: three calm days give 3, and one day at
        // or above it puts the count back to 0.
        policy.fed_stress_hold_age = shown < p.fed_stress_vix ? older : 0.0;
    }
}

// Keeps a slowly fading sum of past raw anticipations. It must run before
// refresh_earnings_anticipation, which overwrites the raw value read here and subtracts the drift
// built here. Under a constant raw value the drift settles near share * raw * D / h, with D its
// own half-life and h the anticipation's.
void drift_anticipation(const ModelParams& p, CycleMemory& cycle) {
    const double share = p.earnings_anticipation_drift_share;
    const double h = p.earnings_anticipation_half_life;
    // With the feature off the stored drift is left as it is, not cleared.
    if (share == 0.0 || !(h > 0.0) || p.earnings_cycle_depth == 0.0) return;
    const double dial = p.earnings_anticipation_drift_half_life;
    // A dial of 0 stands for the default half-life of 1,260 steps, not for instant decay.
    const double drift_half_life = dial != 0.0 ? dial : 1260.0;
    // The anticipation less its drift is exponentiated: a short half-life takes the drift of a
    // raw anticipation at its bound past any bound, so it is held at a log's.
    cycle.anticipation_drift =
        saturated_log(cycle.anticipation_drift * math::exp(-LN2 / drift_half_life) +
                      share * (LN2 / h) * cycle.anticipation_raw);
}

// The report share of the earnings cycle's change over the step moves into the companies'
// fair-value levels and the report column.
void book_earnings_report(MacroStepInputs& step, double change) {
    if (change == 0.0) return;
    std::vector<double>& reported = step.earnings_withheld;
    // The column runs parallel to the roster by position. It grows with zeros for new companies
    // and is not shortened, so reordering the roster would give companies each other's balances.
    if (reported.size() < step.roster.size()) reported.resize(step.roster.size(), 0.0);
    for (std::size_t i = 0; i < step.roster.size(); ++i) {
        TickCompany& company = step.roster[i];
        if (!company.is_active() || !company.eps.has_value()) continue;
        // What the offset loses the column gains, unless the offset is at its bound: a change of
        // 0.02 takes an offset of 0 to -0.02 and the column to 0.02. The offset is a log, so that
        // is about 2% less in the earnings that market_pe_reading sees.
        company.stock.fair_value_offset =
            saturated_offset(company.stock.fair_value_offset.value_or(0.0) - change);
        reported[i] = reported[i] + change;
    }
}

}  // namespace

// Adds in roster order. Floating-point sums depend on that order, so a reordered roster can change
// the last bits of the returns derived from it.
double listed_market_cap(std::span<const TickCompany> roster) {
    double cap = 0.0;
    for (const TickCompany& company : roster) {
        if (company.is_active()) cap = cap + company.stock.market_cap;
    }
    return cap;
}

// Each memory is an exponential average, with weight m on today, of the log gap between the VIX
// the index's variance implies and its anchor. It returns new values and leaves the view's state
// alone; with the feature off they come back unchanged.
AnchorMemories next_anchor_memories(const MacroView& view, double correction,
                                    double index_variance, double cycle_factor) {
    const ModelParams& p = view.params;
    AnchorMemories next{view.vix_anchor_slow, view.vix_stress_memory};
    const double m = p.vix_anchor_memory;
    if (m == 0.0 || p.vix_level_identity == 0.0) return next;
    const bool vix_pinned = is_pinned(view.pins, MacroPin::vix);
    // Dials of any size scale the index's variance, up to inf: the level it implies is held at
    // the VIX's bound, as the opening anchor holds it, so the memories stay finite.
    const double implied =
        saturated(identity_vix(p, correction, index_variance), -UNBOUNDED, LARGEST_VIX);
    const double anchor =
        vix_anchor_point(correction * view.vix_anchor, cycle_factor, p.vix_anchor_centre);
    // Both levels must be positive for the log to exist. A zero index variance implies a level of
    // 0, and the memories then skip the day instead of decaying.
    if (implied > 0.0 && anchor > 0.0) {
        // With an implied level of 22 over an anchor of 20 the deviation is ln 1.1 = 0.0953; at m
        // = 0.1 a memory of 0 moves to 0.0095.
        const double deviation = math::log(implied / anchor);
        next.slow = (1.0 - m) * view.vix_anchor_slow + m * deviation;
        if (p.vix_stress_premium != 0.0 && !vix_pinned) {
            next.stress = (1.0 - m) * view.vix_stress_memory + m * deviation;
        }
    }
    // A pinned VIX clears the stress memory even on days with no usable deviation, while the slow
    // memory keeps following the index.
    if (vix_pinned && p.vix_stress_premium != 0.0) next.stress = 0.0;
    return next;
}

// Settles which pin wins. A pinned spread beats a pinned yield: over a 10-year of 4.2 a spread of
// 1.5 gives 5.7, whatever the yield was at the start. It has to run after the bank, whose meeting
// may still move the rates.
double pinned_corporate_yield(const MacroParts& parts, double at_start, double ten_year,
                              double corporate) {
    const std::uint16_t mask = parts.pins;
    if (is_pinned(mask, MacroPin::corporate_spread)) {
        return ten_year + parts.pinned_corporate_spread;
    }
    if (is_pinned(mask, MacroPin::corporate_bond_yield)) return at_start;
    return corporate;
}

// Copies the pinned values before the day moves them, so that later stages can put them back. An
// empty result means nothing is held, either because no pin is set or because the hold dial is
// off.
HeldPins remember_pins(const MacroView& view) {
    HeldPins held;
    const std::uint16_t mask = view.pins;
    if (view.params.macro_pins_hold == 0.0 || mask == 0) return held;
    const EconomyState& e = view.economy;
    // An unpinned value stays empty and is not stored as 0, since 0 is a valid level for several
    // of these series.
    const auto take = [mask](MacroPin pin, double value) {
        return is_pinned(mask, pin) ? std::optional<double>(value) : std::nullopt;
    };
    held.federal_funds_rate = take(MacroPin::federal_funds_rate, e.federal_funds_rate);
    held.treasury_yield_10y = take(MacroPin::treasury_yield_10y, e.treasury_yield_10y);
    held.treasury_yield_2y = take(MacroPin::treasury_yield_2y, e.treasury_yield_2y);
    held.inflation_rate = take(MacroPin::inflation_rate, e.inflation_rate);
    held.gdp_growth = take(MacroPin::gdp_growth, e.gdp_growth);
    held.unemployment_rate = take(MacroPin::unemployment_rate, e.unemployment_rate);
    held.oil_price = take(MacroPin::oil_price, e.oil_price);
    held.fear_greed_index = take(MacroPin::fear_greed_index, e.fear_greed_index);
    held.vix = take(MacroPin::vix, e.vix);
    held.tariff_rate = take(MacroPin::tariff_rate, e.tariff_rate);
    held.qe_pe_boost = take(MacroPin::qe_pe_boost, e.qe_pe_boost);
    held.qe_assets_ratio = take(MacroPin::qe_assets_ratio, e.qe_assets_ratio);
    if (is_pinned(mask, MacroPin::cycle)) held.cycle_phase = e.cycle_phase;
    return held;
}

// Two separate features read the same window of returns, so it must be kept while either is on.
bool watches_drawdown(const ModelParams& params) {
    return params.fed_drawdown_hold != 0.0 || params.market_vol_cycle_recovery_release != 0.0;
}

// Must run before the day's inputs are built, because they read the intermeeting return and the
// policy path it updates.
void track_market(MacroParts& parts, std::span<const TickCompany> roster) {
    const ModelParams& p = parts.params;
    EconomyState& e = parts.economy;
    PolicyMemory& policy = parts.policy;
    const bool drawdown_on = watches_drawdown(p);
    const bool reads_cap = p.fed_put_gain != 0.0 || drawdown_on;
    // A summed cap of 0 is no reading, whatever the roster: none is taken before the first
    // check, and a listed roster at the bottom of the price and share domains sums below the
    // smallest double. No return runs from or to it (the log of 0 is no move the bank could
    // answer), so such a day is skipped, as the first check is, and the next one too. Upwards
    // the sum holds at the largest cap: several names at the largest cap add up past it.
    const double cap =
        reads_cap ? saturated(listed_market_cap(roster), 0.0, LARGEST_MARKET_CAP) : 0.0;
    if (p.fed_put_gain != 0.0) {
        // The return needs yesterday's capitalisation, so it is taken before the next statement
        // overwrites it; the other way round each return would be 0.
        e.intermeeting_return = next_intermeeting_return(p, e, cap);
        e.fed_put_mcap_prev = cap;
        e.fed_put = e.fed_put * half_life_decay(p.fed_put_half_life);
    }
    if (drawdown_on) {
        // The window is created on first use with a previous capitalisation of 0, so its first day
        // stores a level but no return.
        if (!policy.fed_drawdown.has_value()) policy.fed_drawdown = DrawdownState{{}, 0.0};
        DrawdownState& window = *policy.fed_drawdown;
        if (window.mcap_prev > 0.0 && cap > 0.0) {
            window.returns.push_back(cap_log_return(cap, window.mcap_prev));
            // One return is added per day, so removing the oldest one is enough to keep the window
            // at its length.
            if (window.returns.size() > DRAWDOWN_WINDOW) {
                window.returns.erase(window.returns.begin());
            }
        }
        window.mcap_prev = cap;
    }
    policy.treasury_policy_path = next_policy_path(p, policy.treasury_policy_path);
}

// Compares what the yields should price of the next policy move with what they already price, and
// shifts them by the difference. The amount priced is stored at the end, so days build on one
// another without counting the same move twice.
void price_policy_anticipation(MacroParts& parts, const DailyInputs& in, bool meeting) {
    const ModelParams& p = parts.params;
    if (p.policy_anticipation == 0.0) return;
    EconomyState& e = parts.economy;
    const CentralBankState& bank = parts.bank;
    double move = taylor_target(p, e, bank) - e.federal_funds_rate;
    // Expected cuts can be priced at another strength than expected rises; the sign is tested
    // before the general dial scales both.
    if (move < 0.0) move = move * p.policy_anticipation_cut_share;
    move = move * p.policy_anticipation;
    const auto span =
        static_cast<double>(saturating_sub(bank.next_meeting_date, bank.last_meeting_date));
    const auto elapsed =
        static_cast<double>(saturating_sub(in.shocks.minute, bank.last_meeting_date));
    // The priced share grows from 0 at the last meeting to the full move at the next: a gap of 0.5
    // at full strength prices 0.25 halfway. An interval of no length prices it in full, which also
    // avoids dividing by zero.
    move = move * (span > 0.0 ? num_clamp(elapsed / span, 0.0, 1.0) : 1.0);

    const double previous = parts.policy.policy_anticipation_priced;
    // On a meeting day only half of the old pricing is taken out of the yields here. With 0.4
    // priced before and nothing now, the shift is -0.2, against -0.4 on an ordinary day.
    const double delta = move - (meeting ? 0.5 * previous : previous);
    const double kept = 1.0 - p.treasury_policy_damping;
    const double ten_before = e.treasury_yield_10y;
    if (!in.ten_year_held) {
        e.treasury_yield_10y = num_clamp(ten_before + kept * delta, 0.5, 12.0);
    }
    if (!in.two_year_held) {
        // With a damping of 0.2, kept is 0.8, so the 2-year takes 0.97 of the shift on an ordinary
        // day and 0.06 on a meeting day.
        const double share = meeting ? 0.075 * kept : 0.85 + 0.15 * kept;
        e.treasury_yield_2y = num_clamp(e.treasury_yield_2y + share * delta, 0.0, 12.0);
    }
    const std::uint16_t mask = parts.pins;
    if (!is_pinned(mask, MacroPin::corporate_bond_yield) && !in.ten_year_held &&
        !is_pinned(mask, MacroPin::corporate_spread)) {
        // Adds the change the 10-year really made after its bounds, which keeps the spread. If a
        // shift of 0.3 finds the 10-year at 11.9, it stops at 12.0 and the corporate yield rises
        // by 0.1.
        e.corporate_bond_yield = e.corporate_bond_yield + (e.treasury_yield_10y - ten_before);
    }
    // The Taylor gap from rates at their bounds may price more than a rate's bound: held there.
    parts.policy.policy_anticipation_priced =
        saturated(move, -LARGEST_RATE_POINTS, LARGEST_RATE_POINTS);
}

MacroShocks close_shocks(double market_return, std::int64_t day) {
    // Labels beyond about ±6.4e15 days have no minute in range: theirs is held at the nearer end
    // of the range rather than wrapped, so any label a caller stamps stays defined.
    std::int64_t minute = 0;
    if (__builtin_mul_overflow(day, market::MINUTES_PER_DAY, &minute)) {
        minute = day < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
    }
    // Day and minute name the same close in two units; price_policy_anticipation measures the time
    // since the last meeting in minutes.
    return MacroShocks{1.0, market_return, day, minute};
}

// Averages simple returns weighted by capitalisation, in percent rather than as fractions: +2 at a
// cap of 300 and -1 at a cap of 100 give 1.25.
double market_return_pct(std::span<const TickCompany> roster) {
    CapWeighted mean;
    for (const TickCompany& company : roster) {
        const double previous = company.stock.previous_close;
        // A company without a positive previous close has no return to measure and is left out of
        // the weights too, so it does not pull the mean towards 0.
        if (!company.is_public || !(previous > 0.0)) continue;
        mean.add((company.stock.price - previous) / previous * 100.0, company.stock.market_cap);
    }
    return mean.mean();
}

// Averages price over adjusted earnings by capitalisation. An empty result means that no company
// qualified, and the caller then keeps the last reading.
std::optional<double> market_pe_reading(const MacroView& view) {
    const ModelParams& p = view.params;
    const double scale =
        earnings_restatement_factor(p, view.economy, view.policy.nominal_output_base);
    CapWeighted mean;
    bool counted = false;
    for (const TickCompany& company : view.roster) {
        if (!company.is_active() || !company.eps.has_value() || !(*company.eps > 0.0)) continue;
        const double price = company.stock.price;
        double earnings = scale * *company.eps;
        const std::optional<double>& offset = company.stock.fair_value_offset;
        // The offset is a log adjustment to earnings: -0.1 multiplies them by 0.905 and so raises
        // the ratio by about 10.5%.
        if (offset.has_value() && *offset != 0.0) earnings = earnings * math::exp(*offset);
        // Comes last because the buyback factor is worked out from the earnings already restated
        // and offset.
        if (p.market_pe_buybacks != 0.0) {
            earnings = earnings * buyback_growth_factor(p, company, view.elapsed_days,
                                                        earnings, price);
        }
        const double pe = price / earnings;
        // The negated test also drops NaN and infinite ratios, either of which would spoil the
        // whole mean.
        if (!(pe > 0.0 && pe < PE_CEILING)) continue;
        mean.add(pe, company.stock.market_cap);
        counted = true;
    }
    if (!counted) return std::nullopt;
    return mean.mean();
}

double vix_level_correction(const MacroView& view) {
    return vix_level_correction_at(view.params, view.vix_log_level);
}

// Turns a log level into a factor. Subtracting half the stationary variance of a first-order
// autoregression, s² / (1 - phi²), makes the factor average 1 for normal levels, so the level's
// swings do not raise the mean VIX. This needs a persistence strictly between -1 and 1.
double vix_level_correction_at(const ModelParams& p, double level) {
    // A level of exactly 0 gives exactly 1 and skips the variance term.
    if (p.vix_level_sigma == 0.0 || level == 0.0) return 1.0;
    double s = p.vix_level_sigma;
    if (p.vix_level_loop_gain != 0.0) s = s / p.vix_level_loop_gain;
    const double phi = p.vix_level_persistence;
    // With s = 0.1, phi = 0.9 and a level of 0.1, the term taken off is 0.01 / 0.38 = 0.0263, so
    // the factor is exp(0.0737), about 1.076.
    return math::exp(level - s * s / (2.0 * (1.0 - phi * phi)));
}

double vix_cycle_factor(const MacroView& view) {
    return vix_cycle_factor_at(view, view.market_vol_cycle_log);
}

double vix_cycle_factor_at(const MacroView& view, std::optional<double> log_level) {
    const ModelParams& p = view.params;
    if (!log_level.has_value() || p.market_vol_cycle_ratio == 0.0) return 1.0;
    const std::uint16_t mask = view.pins;
    double c = *log_level;
    // A pin can call for a neutral cycle. The log level is then read as 0, which gives a factor of
    // 1 unless the floor below lifts it.
    if ((p.market_vol_cycle_pin_neutral != 0.0 && is_pinned(mask, MacroPin::vix)) ||
        (p.market_vol_cycle_pin_phase != 0.0 && is_pinned(mask, MacroPin::cycle))) {
        c = 0.0;
    }
    // Levels above and below normal have their own strength, so calm can lower the VIX by less
    // than stress raises it; an exponent of 0 turns that side off, floor included.
    const double exponent =
        c >= 0.0 ? p.market_vol_cycle_relative : p.market_vol_cycle_relative_calm;
    if (exponent == 0.0) return 1.0;
    const double anchor = view.vix_anchor;
    // The anchor times the factor stays at or above the VIX floor of 10.
    const double bound = anchor > 0.0 ? 10.0 / anchor : 0.0;
    // With an anchor of 20 the bound is 0.5, so a calm factor of exp(-1) = 0.37 is lifted to 0.5
    // and the product stays at 10.
    return num_max(math::exp(c * exponent), bound);
}

// Scales a one-session variance to a year and takes the root to get volatility in points. The
// premium applies to the volatility, not the variance: 0.1 turns 15 into 16.5.
double identity_vix(const ModelParams& params, double correction, double v) {
    return correction * math::sqrt(market::SESSIONS_PER_YEAR * v) *
           (1.0 + params.vix_variance_premium) * 100.0;
}

// While the phase is pinned the belief stands still; priced_spread_multiplier still reads the
// stored weights.
bool nowcast_moves(const ModelParams& params, std::uint16_t pins) {
    return params.cycle_nowcast_accuracy != 0.0 && !is_pinned(pins, MacroPin::cycle);
}

double priced_spread_multiplier(const ModelParams& p, const CycleMemory& cycle, CyclePhase phase) {
    double m = PHASE_CREDIT_SPREAD_MULTIPLIER[phase_index(phase)];
    if (p.cycle_nowcast_accuracy != 0.0) {
        // With the nowcast on, the spread follows the market's belief and not the true phase, so a
        // downturn is priced in gradually as reports arrive.
        m = 0.0;
        for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
            m = m + cycle.nowcast_weights[q] * PHASE_CREDIT_SPREAD_MULTIPLIER[q];
        }
    }
    const double c = p.corporate_spread_cycle;
    // Pulls the multiplier towards its long-run value after the belief is averaged: 1.5 against
    // 1.1 at a share of 0.5 gives 1.3, and a share of 1 removes the cycle from the spread.
    if (c != 0.0) m = (1.0 - c) * m + c * cycle.stationary_spread_multiplier;
    return m;
}

// Returns the next log level of the volatility cycle without storing it. The target is the
// expansion level plus, in a stressed phase, the log of the stress ratio less what has been
// released; the current level then moves part of the way there.
double market_vol_cycle_next_log(const MacroView& view) {
    const ModelParams& p = view.params;
    const std::uint16_t mask = view.pins;
    if ((p.market_vol_cycle_pin_neutral != 0.0 && is_pinned(mask, MacroPin::vix)) ||
        (p.market_vol_cycle_pin_phase != 0.0 && is_pinned(mask, MacroPin::cycle))) {
        // A neutralising pin takes the level to 0 at once, with no half-life.
        return 0.0;
    }
    const double k = p.market_vol_cycle_ratio;
    double expansion = p.market_vol_cycle_expansion;
    // An expansion level of 0 means it is to be derived from the phases' long-run shares of time.
    if (expansion == 0.0) {
        const PhaseDurations durations =
            stationary_phase_shares_for(cycle_hazard_params(p, view.cycle.in_opening));
        const double x = stationary_share(durations, CyclePhase::contraction) +
                         stationary_share(durations, CyclePhase::trough);
        // Chosen so that variance averages 1 over the cycle. With a stress share x = 0.2 and k = 2
        // the level is 1 / sqrt(1.6) = 0.79, and 1.58 under stress: 0.8 * 0.625 + 0.2 * 2.5 = 1.
        expansion = 1.0 / math::sqrt((1.0 - x) + k * k * x);
    }
    const CyclePhase phase = view.economy.cycle_phase;
    double stress = 0.0;
    if (is_stressed(phase) && k > 0.0) {
        stress = math::log(k);
        if (phase == CyclePhase::trough && p.market_vol_cycle_trough_release != 0.0) {
            // The release works on the log, so at k = 2 and a release of 0.5 the trough's
            // volatility is sqrt(2), about 1.41 times expansion's, not 1.5.
            stress = stress * (1.0 - p.market_vol_cycle_trough_release);
        }
        // The index's rally off its low gives the stress back, fully at the recovery scale.
        const double release = p.market_vol_cycle_recovery_release;
        if (release != 0.0) {
            const double scale = p.market_vol_cycle_recovery_scale;
            const double rally = rally_from_low(view.policy.fed_drawdown);
            // A rally of 0.1 on a scale of 0.2 gives back half of the releasable stress; beyond
            // the scale nothing more is given back, and a scale not above 0 gives back none.
            const double regained = scale > 0.0 ? num_min(1.0, rally / scale) : 0.0;
            stress = stress * (1.0 - release * regained);
        }
    }
    const double target = math::log(expansion) + stress;
    const std::optional<double>& current = view.market_vol_cycle_log;
    // The first reading starts at the target itself, so a new series has no artificial approach
    // from 0.
    if (!current.has_value()) return target;
    const double release_half_life = p.market_vol_cycle_release_half_life;
    // Volatility may settle at another speed than it rises; a release half-life of 0 uses the
    // common one for both.
    const double half_life = target < *current && release_half_life != 0.0
                                 ? release_half_life
                                 : p.market_vol_cycle_half_life;
    if (!(half_life > 0.0)) return target;
    return *current + (1.0 - math::exp(-LN2 / half_life)) * (target - *current);
}

// Works out how far the discounted average of the expected future earnings cycle lies from its
// level today. It is positive when better phases lie ahead. The phases are taken to end at
// constant average rates, so the age of the current phase plays no part.
void refresh_earnings_anticipation(const ModelParams& p, EconomyState& e, CycleMemory& cycle) {
    const double h = p.earnings_anticipation_half_life;
    const double depth = p.earnings_cycle_depth;
    double anticipation = 0.0;
    if (h > 0.0 && depth != 0.0) {
        const double a = LN2 / h;
        const double b = LN2 / p.earnings_cycle_half_life;
        // The weight of today's level in that discounted average. If the phase could not end, the
        // result would be (1 - w) * (target - level): with equal half-lives w is 0.5, and a target
        // of 0.1 over a level of 0.04 gives 0.03.
        const double w = a / (a + b);
        const PhaseDurations durations =
            stationary_phase_shares_for(cycle_hazard_params(p, cycle.in_opening));
        PhaseTable term{};
        PhaseTable ratio{};
        for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
            const auto phase = static_cast<CyclePhase>(q);
            const double x = phase_exit_rate(durations, phase);
            const double c = is_stressed(phase) ? -depth : depth * p.earnings_cycle_upside;
            term[q] = c * b * w / (a + x);
            // The discounted chance that the phase hands over to the next one; below 1 because the
            // discount rate is above 0.
            ratio[q] = x / (a + x);
        }
        // V_p = term_p + ratio_p V_(p+1) around the cycle, solved for V_0 and then backward.
        PhaseTable value{};
        double numerator = 0.0;
        double product = 1.0;
        for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
            numerator = numerator + product * term[q];
            product = product * ratio[q];
        }
        // Going round the cycle once gives V_0 = numerator + product * V_0. The product of the
        // five ratios is below 1, so the divisor stays positive.
        value[0] = numerator / (1.0 - product);
        // Runs from the last phase down because each value needs its successor's; the last phase's
        // successor is phase 0, which is already solved. Stopping at 1 also keeps the unsigned
        // index from wrapping below 0.
        for (std::size_t q = PHASE_COUNT - 1; q >= 1; --q) {
            value[q] = term[q] + ratio[q] * value[(q + 1) % PHASE_COUNT];
        }
        if (p.cycle_nowcast_accuracy == 0.0) {
            anticipation = value[phase_index(e.cycle_phase)];
        } else {
            for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
                // When the market does not know the phase, the phase values are averaged with its
                // belief as weights.
                anticipation = anticipation + cycle.nowcast_weights[q] * value[q];
            }
        }
        anticipation = anticipation - (1.0 - w) * e.earnings_cycle;
    }
    if (p.earnings_anticipation_drift_share != 0.0) {
        // The value before the drift is kept for the next day's drift update; storing the reduced
        // value would feed the drift back into itself.
        cycle.anticipation_raw = anticipation;
        anticipation = anticipation - cycle.anticipation_drift;
    }
    e.earnings_anticipation = anticipation;
}

// Fills the readings from the current state. The other overload takes them from the caller, so the
// same rule can run on readings other than those the view holds.
DailyInputs daily_inputs(const MacroView& view, const MacroShocks& shocks, double market_return,
                         double index_variance, double vix_anchor_slow, double cycle_factor) {
    return daily_inputs(view, shocks,
                        StepReadings{
                            .market_return = market_return,
                            .index_variance = index_variance,
                            .vix_anchor_slow = vix_anchor_slow,
                            .cycle_factor = cycle_factor,
                            .level_correction = vix_level_correction(view),
                            .market_variance = view.market_variance.variance,
                            .intermeeting_return = view.economy.intermeeting_return,
                            .treasury_policy_path = view.policy.treasury_policy_path,
                        });
}

DailyInputs daily_inputs(const MacroView& view, const MacroShocks& shocks,
                         const StepReadings& readings) {
    const ModelParams& p = view.params;
    const EconomyState& e = view.economy;
    const std::uint16_t mask = view.pins;
    const bool hold = p.macro_pins_hold != 0.0;
    const double correction = readings.level_correction;
    const double index_variance = readings.index_variance;

    // Stays empty while neither dial is on, which tells the users of the inputs that no belief or
    // blend sets the multiplier.
    std::optional<double> priced;
    if (p.cycle_nowcast_accuracy != 0.0 || p.corporate_spread_cycle != 0.0) {
        priced = priced_spread_multiplier(p, view.cycle, e.cycle_phase);
    }
    const bool calendar_365 = p.macro_calendar_days_per_year == 365.0;
    const std::int64_t year =
        calendar_365 ? 365
                     : static_cast<std::int64_t>(to_count(p.macro_calendar_days_per_year, 365));
    // Whole-number division drops the remainder: a year of 252 steps gives 21 a month and one of
    // 250 gives 20. A year shorter than 12 steps would give 0, hence the minimum of 1.
    std::int64_t month = calendar_365 ? 30 : year / 12;
    if (month < 1) month = 1;
    // The equity gap is fed by two features, so its decay must be set while either one reads it.
    const bool gap_on = p.corporate_spread_equity_gain != 0.0 || p.cycle_equity_hazard != 0.0;
    const bool wants_published_phase =
        p.fear_greed_published_inputs != 0.0 || p.unemployment_adjustment_half_life != 0.0;
    // The realised level comes from the index's own variance with the premium while the identity
    // is on, else from the plain market variance with no premium.
    const double realised =
        p.vix_level_identity != 0.0
            ? identity_vix(p, correction, index_variance)
            : math::sqrt(market::SESSIONS_PER_YEAR * readings.market_variance) * 100.0;
    const double adjustment_half_life = p.unemployment_adjustment_half_life;

    // C++ requires designated initialisers in the order of the members' declaration, so a new
    // field must go in at the same place as in the struct.
    return DailyInputs{
        .vix_target_floor = view.policy.vix_target_floor,
        .spread_multiplier_before = priced,
        .spread_multiplier_after = priced,
        .treasury_10y_noise = p.treasury_10y_noise,
        .treasury_2y_noise = p.treasury_2y_noise,
        .flight_to_quality_gain = p.flight_to_quality_gain,
        .flight_to_quality_day = p.flight_to_quality_day != 0.0,
        .corporate_yield_daily = p.corporate_yield_daily != 0.0,
        .treasury_put_term = treasury_put_term(p, e, readings.intermeeting_return),
        .treasury_path_term = p.treasury_path_pricing * readings.treasury_policy_path,
        .policy_anticipation_priced =
            p.policy_anticipation != 0.0 ? view.policy.policy_anticipation_priced : 0.0,
        .treasury_policy_damping = p.treasury_policy_damping,
        .treasury_haven_gain = p.treasury_haven_gain,
        .corporate_spread_vix_cut = p.corporate_spread_vix_cut,
        .corporate_spread_equity_gain = p.corporate_spread_equity_gain,
        .equity_gap_decay = gap_on ? half_life_decay(p.corporate_spread_equity_half_life) : 0.0,
        .vix_pinned = is_pinned(mask, MacroPin::vix),
        .corporate_yield_pinned = is_pinned(mask, MacroPin::corporate_bond_yield),
        .ten_year_held = hold && is_pinned(mask, MacroPin::treasury_yield_10y),
        .two_year_held = hold && is_pinned(mask, MacroPin::treasury_yield_2y),
        .days_per_year = year,
        .days_per_month = month,
        .calendar_365 = calendar_365,
        .published_phase = wants_published_phase
                               ? std::optional<CyclePhase>(published_cycle_phase(view))
                               : std::nullopt,
        .published_growth = published_gdp_growth(view),
        .fear_greed_published_inputs = p.fear_greed_published_inputs != 0.0,
        .shocks = shocks,
        .vix_mean_reversion = p.vix_mean_reversion,
        .vix_decay_ratio = p.vix_decay_ratio,
        .vix_anchor_reversion = p.vix_anchor_reversion,
        .anchor_level = view.vix_anchor * correction,
        .vix_anchor_weight = p.vix_anchor_weight,
        .vix_anchor_memory = p.vix_anchor_memory,
        .macro_compound_days_per_year = p.macro_compound_days_per_year,
        .cycle_us_calibration = p.cycle_us_calibration != 0.0,
        .vix_anchor_centre = p.vix_anchor_centre,
        .vix_anchor_weight_level = p.vix_anchor_weight_level,
        .vix_anchor_weight_level_cap = p.vix_anchor_weight_level_cap,
        .vix_anchor_weight_level_knee = p.vix_anchor_weight_level_knee,
        .vix_anchor_weight_level_below = p.vix_anchor_weight_level_below != 0.0,
        .vix_anchor_weight_level_knee_fixed = p.vix_anchor_weight_level_knee_fixed != 0.0,
        .raw_anchor = view.vix_anchor,
        .cycle_factor = readings.cycle_factor,
        .vix_jump_intensity = p.vix_jump_intensity,
        .vix_jump_scale = p.vix_jump_scale,
        .vix_return_gain = p.vix_return_gain,
        .vix_realised_vol_weight = p.vix_realised_vol_weight,
        .vix_return_source = p.vix_return_source,
        .vix_cycle_amplitude = p.vix_cycle_amplitude,
        .market_return = readings.market_return,
        .realised_vol_vix = realised,
        .vix_return_gain_up = p.vix_return_gain_up,
        .vix_level_identity = p.vix_level_identity != 0.0,
        .identity_vix_daily = math::sqrt(index_variance) * 100.0,
        .vix_return_exponent = p.vix_return_exponent,
        .vix_return_clamp = p.vix_return_clamp,
        .vix_target_shock_cap = p.vix_target_shock_cap,
        .vix_ceiling = p.vix_ceiling,
        .vix_target_offset = p.vix_target_offset,
        .vix_return_level_exponent = p.vix_return_level_exponent,
        .vix_return_exponent_up = p.vix_return_exponent_up,
        .vix_return_level_exponent_up = p.vix_return_level_exponent_up,
        .vix_innovation_sigma = p.vix_innovation_sigma,
        .vix_innovation_return_sigma = p.vix_innovation_return_sigma,
        .vix_jump_level_scale = p.vix_jump_level_scale,
        .vix_jump_return_intensity = p.vix_jump_return_intensity,
        .inflation_reversion = p.inflation_reversion,
        .inflation_ceiling = p.inflation_ceiling,
        .inflation_floor = p.inflation_floor,
        .crisis_vix_threshold = p.crisis_vix_threshold,
        .usd_crisis_vix_threshold = p.usd_crisis_vix_threshold,
        .daily_credit_floor_gain = p.daily_credit_floor_gain,
        .oil_supply_response = p.oil_supply_response,
        .oil_opec_symmetry = p.oil_opec_symmetry,
        .oil_seasonality_target = p.oil_seasonality_target,
        .trough_growth_floor = p.trough_growth_floor,
        .phase_target_range_draw = p.phase_target_range_draw,
        // The share a month of sessions closes: 0.5 to the power month / h in one pow, not
        // half_life_decay(h) raised to month, which rounds twice and gives other bits.
        .unemployment_adjustment_share =
            adjustment_half_life != 0.0
                ? 1.0 - math::pow(0.5, static_cast<double>(month) / adjustment_half_life)
                : 0.0,
        .unemployment_natural_pull = p.unemployment_natural_pull,
        .unemployment_okun_coefficient = p.unemployment_okun_coefficient,
        .unemployment_natural_rate = p.unemployment_natural_rate,
        .oil_inventory_reversion = p.oil_inventory_reversion,
        .oil_inflation_passthrough = p.oil_inflation_passthrough,
        .vix_anchor_slow = readings.vix_anchor_slow,
        .vix_target_premium_points = view.policy.vix_target_premium.points,
    };
}

// Runs the part of the day that draws, in a fixed order: the series, the cycle that reads them,
// then the bank. It takes the draw source as a parameter, so one body serves counted and quiet
// draws, and a change in the order changes both.
template <DrawSource D>
BankDay run_series_to_anticipation(MacroParts& parts, D& draws, const DailyInputs& in,
                                   const HeldPins& held, double start_inflation,
                                   double corporate_at_start) {
    EconomyState& e = parts.economy;
    run_economy_series(parts, draws, in, held, start_inflation);
    business_cycle_step(parts, draws, held);
    const BankDay bank = run_central_bank(parts, draws, in, held);
    // The pin is applied after the bank so that it overrides both the day's series and a meeting's
    // new spread.
    e.corporate_bond_yield = pinned_corporate_yield(parts, corporate_at_start,
                                                    e.treasury_yield_10y, e.corporate_bond_yield);
    price_policy_anticipation(parts, in, bank.meeting_held);
    // The yields set over the 10-year saturate at their bound: a day's spread move and a
    // pinned 10-year's change carry them with no bound of their own.
    for (double* yield : {&e.corporate_bond_yield, &e.mortgage_rate_30y}) {
        *yield = saturated(*yield, -LARGEST_SPREAD_YIELD_POINTS, LARGEST_SPREAD_YIELD_POINTS);
    }
    return bank;
}

// The template's body is in this source file, so other sources can link only to the draw types
// instantiated here; a new one needs its own line.
template BankDay run_series_to_anticipation(MacroParts&, Counting&, const DailyInputs&,
                                            const HeldPins&, double, double);
template BankDay run_series_to_anticipation(MacroParts&, QuietDraws&, const DailyInputs&,
                                            const HeldPins&, double, double);

// Prepares the day's readings, runs it and publishes the outcome. The caller must already have
// refreshed the market's price-to-earnings reading, which the cycle uses.
DailyResult advance_day_with(MacroStepInputs& step, Counting& draws, const MacroShocks& shocks) {
    const ModelParams& p = step.params;
    EconomyState& e = step.economy;
    const CyclePhase start_phase = e.cycle_phase;
    const double start_inflation = e.inflation_rate;
    // Read before the day moves the cycle, because publish_cycle needs the phase shown at the
    // start.
    const CyclePhase shown_phase = published_cycle_phase(step.view());
    const std::uint16_t mask = step.pins;

    // Preparation: nothing here draws from the economy stream.
    std::optional<double> multiplier_before;
    if (p.cycle_nowcast_accuracy != 0.0 || p.corporate_spread_cycle != 0.0) {
        // Must come before the nowcast update: the curve is given the multiplier from both sides
        // of the day's report, and later this one would equal the other.
        multiplier_before = priced_spread_multiplier(p, step.cycle, e.cycle_phase);
    }
    if (nowcast_moves(p, mask)) update_nowcast(step);
    // Taken before a series moves, so the held values are the ones the day opened with.
    const HeldPins held = remember_pins(step.view());
    const double corporate_at_start = e.corporate_bond_yield;
    MacroParts parts{
        .params = p,
        .economy = e,
        .bank = step.bank,
        .policy = step.policy,
        .cycle = step.cycle,
        .pins = mask,
        .pinned_corporate_spread = step.pinned_corporate_spread,
        .vix_stress_memory = 0.0,  // read once the anchor memories have moved, below
    };
    track_market(parts, step.roster);
    // The roster is scanned only if a dial reads the return; otherwise 0 is passed.
    const bool reads_return = p.vix_return_source != 0.0 || p.vix_level_identity != 0.0 ||
                              p.flight_to_quality_day != 0.0 ||
                              p.corporate_spread_equity_gain != 0.0 || p.cycle_equity_hazard != 0.0;
    const double market_return = reads_return ? market_return_pct(step.roster) : 0.0;
    double index_variance = 0.0;
    if (p.vix_level_identity != 0.0) {
        const market::MarketVarianceState& market = step.market_variance;
        const market::IndexVarianceTerms terms = market::index_conditional_variance_terms_with(
            step.volatility, {}, market.variance, market.previous_day_factor < 0.0);
        step.index_variance = terms;
        index_variance = market::index_variance_total(terms);
    }
    const double cycle_factor = vix_cycle_factor(step.view());
    update_anchor_memories(step, index_variance, cycle_factor);
    // The parts were built with a placeholder of 0, so the updated memory is copied in before the
    // cycle step reads the published VIX.
    parts.vix_stress_memory = step.vix_stress_memory;
    draws.label(DrawSite::economy_daily, 0);
    // A fresh view is taken so the inputs include the market tracking and memories updated above.
    DailyInputs in = daily_inputs(step.view(), shocks, market_return, index_variance,
                                  step.vix_anchor_slow, cycle_factor);
    // daily_inputs sets both multipliers from the updated belief; the earlier one is put back
    // here.
    in.spread_multiplier_before = multiplier_before;

    const BankDay bank =
        run_series_to_anticipation(parts, draws, in, held, start_inflation, corporate_at_start);

    // Pins last for one day: they are cleared once the series, the bank and the anticipation have
    // used them, and must be set again for the next.
    step.pins = 0;
    step.pinned_corporate_spread = 0.0;
    drift_anticipation(p, step.cycle);
    refresh_earnings_anticipation(p, e, step.cycle);
    publish_cycle(step, shown_phase);
    publish_gdp(step, shocks.day, quarter_days(in));

    // The draw count stays 0 here; the caller fills it in from the counting wrapper it owns.
    return DailyResult{
        .meeting_slot = bank.meeting_slot,
        .draws = 0,
        .phase_changed = e.cycle_phase != start_phase,
        .meeting_held = bank.meeting_held,
        .decision_code = bank.decision_code,
    };
}

DailyResult advance_macro_day_with_shocks(MacroStepInputs& step, std::int64_t day) {
    const ModelParams& p = step.params;
    // Comes first because the chance of an expansion ending depends on this ratio; with no reading
    // the last one stands.
    if (const std::optional<double> pe = market_pe_reading(step.view())) {
        step.economy.market_pe = pe;
    }
    const double market_return = market_return_pct(step.roster);
    // The marks are taken before the step so that the repricing at the end can work from the
    // figures published until then.
    const std::optional<std::vector<double>> marks = published_macro_marks(step.view());
    const bool reports = p.earnings_surprise_sigma != 0.0 && p.earnings_cycle_report_share != 0.0 &&
                         p.earnings_cycle_depth != 0.0;
    // Level and anticipation are added because both may move in the step; the report books a share
    // of their combined change.
    const double cycle_before =
        reports ? step.economy.earnings_cycle + step.economy.earnings_anticipation : 0.0;

    // The generator leaves its slot for the step, so the step's borrow of the engine's parts
    // and the stream's never overlap; a moved-from generator holds its place meanwhile.
    GameRng& slot = step.economy_stream;
    GameRng rng = std::move(slot);
    Counting draws(rng);
    DailyResult result = advance_day_with(step, draws, close_shocks(market_return, day));
    // Puts the advanced generator back, without which the next day would draw from a moved-from
    // one.
    slot = std::move(rng);
    result.draws = draws.count();
    step.economy_draws = step.economy_draws + draws.count();

    if (reports) {
        const EconomyState& e = step.economy;
        const double cycle_after = e.earnings_cycle + e.earnings_anticipation;
        // If the sum goes from 0.10 to 0.08 and the report share is 0.5, the booked change is
        // -0.01, which raises the companies' offsets by 0.01.
        book_earnings_report(step, (cycle_after - cycle_before) * p.earnings_cycle_report_share);
    }
    // Runs after the reports are booked, so the repricing finds the fair-value offsets already
    // moved.
    if (marks.has_value()) reprice_to_published_macro(step, *marks);
    if (p.rate_close_remark != 0.0 && !step.rates.instruments.empty()) {
        // Left to the end so that rate instruments are marked on the yields the day finished with.
        step.rates.remark_now(step.economy);
    }
    return result;
}

}  // namespace qv::economy
