/*
 * Advances the economy by one day, moving one shared state in place so that each step reads what
 * earlier steps have just written and otherwise the previous day's values. Growth comes first,
 * then on a month's first day labour, prices and confidence, then oil, the other markets, the VIX
 * and the curve, sentiment and recession odds. Bookkeeping and the pins close the day. The steps
 * take their noise from one draw source in sequence, so reordering them, or adding or dropping a
 * draw, changes the results that follow.
 */
#include "economy/series.h"

#include "domain_bounds.h"
#include "economy/curve.h"
#include "economy/vix.h"
#include "exact_table.h"
#include "numeric.h"
#include "portable_math.h"

namespace qv::economy {
namespace {

// A phase's age at its first step is 0 (a change restarts it there). The bound of one day plus
// this tolerance would also take the second day, whose age is exactly one day, and re-anchor
// growth twice; the tolerance alone marks the first day once.
constexpr double FIRST_DAY_AGE = 0.001;

// Monthly drifts by phase: unemployment (points) and inflation (points).
constexpr PhaseTable PHASE_UNEMPLOYMENT_DRIFT =
    exact_table<PhaseTable>({-0.015, 0.0, 0.09, 0.012, -0.03});
constexpr PhaseTable PHASE_INFLATION_DRIFT =
    exact_table<PhaseTable>({0.0006, 0.0006, -0.0008, -0.0004, 0.0004});
// Offsets by phase: confidence and fear/greed levels, and the recession probability's level.
constexpr PhaseTable PHASE_CONFIDENCE_OFFSET =
    exact_table<PhaseTable>({0.0, 5.0, -20.0, -15.0, -5.0});
constexpr PhaseTable PHASE_FEAR_GREED_OFFSET =
    exact_table<PhaseTable>({15.0, 5.0, -25.0, -20.0, 10.0});
constexpr PhaseTable PHASE_RECESSION_LEVEL = exact_table<PhaseTable>({0.1, 0.3, 0.7, 0.5, 0.2});

bool is_upswing(CyclePhase phase) {
    return phase == CyclePhase::expansion || phase == CyclePhase::recovery;
}

// The remainder takes the sign of x in C++, so a negative one is lifted into range: -1 with m =
// 365 gives 364.
std::int64_t positive_mod(std::int64_t x, std::int64_t m) {
    const std::int64_t rest = x % m;
    return rest < 0 ? rest + m : rest;
}

// Noisier settings allow deeper slumps: the floor is -5 at sigma 0.5 and -10 at sigma 1, while the
// ceiling stays at 6.
double clamp_growth(double g, double sigma) {
    return num_clamp(g, -5.0 - 10.0 * (sigma - 0.5), 6.0);
}

// GDP growth: re-anchored with a new target on a phase's first day, pulled toward the target
// each quarter and each month.
template <DrawSource D>
void gdp_growth_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double sigma = in.shocks.sigma;
    const std::size_t p = phase_index(e.cycle_phase);
    double g = e.gdp_growth;
    if (e.months_in_current_phase < FIRST_DAY_AGE) {
        // Drawn in whatever phase has begun, though only a contraction uses it, so the phase does
        // not change how many draws are taken. At sigma 1 and u = 0.5 a contraction opens with a
        // fall of 3 points.
        const double u = draws.next_f64();
        switch (e.cycle_phase) {
        case CyclePhase::expansion: g = g + 0.5; break;
        case CyclePhase::peak: break;
        case CyclePhase::contraction: g = g - (2.0 + (sigma + 1.0) * u); break;
        case CyclePhase::trough: g = g - 0.5; break;
        case CyclePhase::recovery: g = g + 1.0; break;
        }
        g = clamp_growth(g, sigma);
        double low = PHASE_GROWTH_LOW[p];
        // The dial scales the trough's low end toward zero: 0 keeps the table's value and 1 makes
        // it 0. The mid-point used as target moves with it.
        if (e.cycle_phase == CyclePhase::trough) low = low * (1.0 - in.trough_growth_floor);
        const double high = PHASE_GROWTH_HIGH[p];
        const double mid = (low + high) / 2.0;
        // A new phase resets the target to its range's mid-point: the fixed phase targets are
        // those mid-points, and the range draw, when on, spreads around the same point.
        double target = mid;
        if (in.phase_target_range_draw != 0.0) {
            const double u2 = draws.next_f64();
            // The dial sets how far the target may stray from the mid-point. For a range of 1 to 3
            // and u2 = 0.75, a dial of 1 gives 2.5 and a dial of 0.5 gives 2.25.
            target = mid + in.phase_target_range_draw * ((low + u2 * (high - low)) - mid);
        }
        e.phase_gdp_target = target;
    }
    const double target = e.phase_gdp_target;
    const std::int64_t day = in.shocks.day;
    // On a day that starts both periods the month's pull acts on growth the quarter's pull has
    // already moved. From -2 with target 2 and no noise, the quarter gives -1; in an upswing the
    // doubled monthly pull then gives -0.28.
    if (starts_period(day, quarter_days(in))) {
        const double z1 = draws.next_normal();
        g = clamp_growth(g + (target - g) / 4.0 + 0.3 * sigma * z1, sigma);
    }
    if (starts_period(day, in.days_per_month)) {
        const double z2 = draws.next_normal();
        // Growth whose sign contradicts the phase is pulled twice as fast, so it does not linger,
        // say, above zero in a stressed phase.
        const bool against = (is_stressed(e.cycle_phase) && g > 0.0) ||
                             (is_upswing(e.cycle_phase) && g < 0.0);
        const double k = against ? 2.0 : 1.0;
        g = clamp_growth(g + 0.12 * k * (target - g) + 0.1 * sigma * z2, sigma);
    }
    e.gdp_growth = g;
}

// Works from the unemployment rate at the start of the step, held in u, and stores the new rate
// last. Structural unemployment and growth are updated on the way because the rate's own change
// depends on both.
template <DrawSource D>
void labour_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double sigma = in.shocks.sigma;
    const CyclePhase phase = e.cycle_phase;
    const bool stressed = is_stressed(phase);
    const double u = e.unemployment_rate;

    double ltu = e.long_term_unemployment_rate;
    // Under stress the long-term rate closes 5% of its gap to two fifths of unemployment;
    // otherwise it fades by 3% a step. The floor of 0.5 below stops it fading away.
    ltu = stressed ? ltu + 0.05 * (0.4 * u - ltu) : ltu * 0.97;
    e.long_term_unemployment_rate = num_max(0.5, ltu);
    // A dial of 0 means unset here and selects the built-in 4.0, so a natural rate of exactly zero
    // cannot be asked for.
    const double natural = in.unemployment_natural_rate != 0.0 ? in.unemployment_natural_rate : 4.0;
    e.structural_unemployment = 0.3 * e.long_term_unemployment_rate + natural;

    const double participation_target =
        stressed ? 60.0 - 0.5 * (u - 5.0) : 63.0 + 0.3 * (e.gdp_growth - 1.0);
    e.labor_force_participation = num_clamp(
        e.labor_force_participation + 0.01 * (participation_target - e.labor_force_participation),
        55.0, 68.0);

    if (stressed) {
        // Stimulus stays at 1 until unemployment passes 7. At 8 it is 1 + 0.8 × 3 = 3.4, and from
        // 10 upward it stays at 5.
        e.fiscal_stimulus = u > 7.0 ? num_min(6.0, 1.0 + num_min(4.0, 0.8 * (u - 5.0))) : 1.0;
        e.government_debt_to_gdp = e.government_debt_to_gdp + e.fiscal_stimulus / 12.0;
        // The stimulus is treated as a yearly figure, so a twelfth counts each month: 3.4 adds
        // 0.085 points to growth.
        e.gdp_growth = e.gdp_growth + 0.3 * e.fiscal_stimulus / 12.0;
    } else {
        e.fiscal_stimulus = num_max(0.0, e.fiscal_stimulus - 0.2);
        if (e.gdp_growth > 2.0) {
            e.government_debt_to_gdp = num_max(60.0, e.government_debt_to_gdp - 0.05);
        }
    }

    // Growth is read only now so that the stimulus just added already softens this month's rise in
    // unemployment.
    const double g = e.gdp_growth;
    const double okun_dial = in.unemployment_okun_coefficient;
    double terms = PHASE_UNEMPLOYMENT_DRIFT[phase_index(phase)];
    // Growth below 2 raises unemployment and growth above it lowers it. At zero growth a dial of
    // 0.6 adds 0.1 points a month, while the built-in rule adds 0.4.
    terms = terms + (okun_dial != 0.0 ? (2.0 - g) * okun_dial / 12.0 : (2.0 - g) * 0.2);
    // This extra fall belongs to the built-in rule alone. At growth of 3 in an expansion it adds
    // -0.24 to the -0.2 from the line above.
    if (okun_dial == 0.0 && g > 1.0 && is_upswing(phase)) terms = terms + -0.08 * g;
    const double pull_share =
        in.unemployment_natural_pull != 0.0 ? in.unemployment_natural_pull : 0.06;
    const double pull = pull_share * (e.structural_unemployment - u);
    double change = terms + pull;
    if (in.unemployment_adjustment_share != 0.0) {
        const double impulse = e.unemployment_impulse;
        // With partial adjustment on, the phase and growth terms pass through a memory carried
        // between months, so a shock reaches unemployment gradually. The pull toward the
        // structural rate is left out of the memory and acts in full at once.
        e.unemployment_impulse =
            impulse + in.unemployment_adjustment_share * (terms - impulse);
        change = e.unemployment_impulse + pull;
    }
    const double z = draws.next_normal();
    const double next = num_clamp(u + change + 0.06 * sigma * z, 2.5, 15.0);
    const double z_jobs = draws.next_normal();
    // Jobs follow the move that remains after clamping, so a rate stopped at its bound does not
    // imply jobs for the part cut off. A rise of 0.2 points takes 100000 off the base of 200000.
    e.jobs_created = num_clamp(200000.0 - 500000.0 * (next - u) + 30000.0 * sigma * z_jobs,
                               -500000.0, 500000.0);
    e.unemployment_rate = next;
}

// Collects the pressures on inflation in delta and applies them once, all measured against the
// inflation rate i at the start of the step. It must follow the labour step, whose new
// unemployment and structural rates feed both the wage target and the slack term.
template <DrawSource D>
void prices_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double r = e.federal_funds_rate;
    const double i = e.inflation_rate;
    const double oil = e.oil_price;
    double delta = 0.0;
    // A policy rate above inflation cools it by the real gap: 5 against 3 takes off 0.08. A rate
    // that does not exceed inflation still cools a little once above 3.
    if (r > i) {
        delta = delta - 0.04 * (r - i);
    } else if (r > 3.0) {
        delta = delta - 0.015 * (r - 3.0);
    }
    if (in.oil_inflation_passthrough != 0.0) {
        // The dial replaces the banded rule below with a straight line through zero at a price of
        // 81. Without it, prices from 50 to 80 have no effect, 90 adds 0.1 and 40 takes off 0.05.
        delta = delta + in.oil_inflation_passthrough * 0.01 * (oil - 81.0);
    } else if (oil > 80.0) {
        delta = delta + (oil - 80.0) * 0.01;
    } else if (oil < 50.0) {
        delta = delta + (oil - 50.0) * 0.005;
    }
    double wage_target = 0.7 * i + 0.5 * (e.structural_unemployment - e.unemployment_rate);
    // Above 3% inflation, wages aim for at least 0.8 of it even when high unemployment would pull
    // the target lower.
    if (i > 3.0) wage_target = num_max(wage_target, 0.8 * i);
    const double w = e.wage_growth + 0.15 * (wage_target - e.wage_growth);
    e.wage_growth = w;
    delta = delta + 0.08 * num_max(0.0, w - 2.0);
    // High wages and high inflation reinforce each other only when both pass their thresholds:
    // inflation 5 with wage growth 6 adds 0.08.
    if (w > 4.0 && i > 3.0) delta = delta + 0.02 * (i - 3.0) * (w - 4.0);
    delta = delta + (e.tariff_rate - 5.0) * 0.0003;
    delta = delta - (e.usd_index - 100.0) * 0.0003;
    delta = delta - 0.2 * (e.unemployment_rate - e.structural_unemployment);
    delta = delta + PHASE_INFLATION_DRIFT[phase_index(e.cycle_phase)];
    delta = delta + (2.0 - i) * in.inflation_reversion;
    const double z = draws.next_normal();
    delta = delta + 0.04 * in.shocks.sigma * z;
    e.inflation_rate = num_clamp(i + delta, in.inflation_floor, in.inflation_ceiling);
    // Core inflation closes 30% of its gap to the headline rate just set, so it lags and smooths
    // it.
    e.core_inflation =
        num_clamp(e.core_inflation + 0.3 * (e.inflation_rate - e.core_inflation), -1.0, 12.0);
}

// Confidence, then housing. The noise is added after the month's partial move toward the
// target, as in the housing index.
template <DrawSource D>
void confidence_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double sigma = in.shocks.sigma;
    const double g = e.gdp_growth;
    const double u = e.unemployment_rate;
    const double roll = e.rolling_market_return_30d;
    const double base =
        100.0 + 5.0 * g - 3.0 * u + PHASE_CONFIDENCE_OFFSET[phase_index(e.cycle_phase)];
    const double z_consumer = draws.next_normal();
    // Sentiment moves consumers only: a fear/greed reading of 75 adds 1 point here and nothing to
    // the business target, which instead weighs the rolling return more heavily.
    const double consumer_target = base + 3.0 * roll + 2.0 * (e.fear_greed_index - 50.0) / 50.0;
    e.consumer_confidence = num_clamp(e.consumer_confidence +
                                          0.25 * (consumer_target - e.consumer_confidence) +
                                          3.0 * sigma * z_consumer,
                                      40.0, 130.0);
    const double z_business = draws.next_normal();
    const double business_target = base + 4.5 * roll;
    e.business_confidence = num_clamp(e.business_confidence +
                                          0.2 * (business_target - e.business_confidence) +
                                          4.5 * sigma * z_business,
                                      40.0, 130.0);

    // Consumer confidence already holds this month's value here, so the order of the two halves
    // matters.
    const double housing_target = num_clamp(
        100.0 - 4.0 * (u - 5.0) + 2.0 * g + 0.1 * (e.consumer_confidence - 100.0), 75.0, 130.0);
    const double z_housing = draws.next_normal();
    // Slow trading slows the index: a volume of 100 closes 8% of the gap and 50 closes 4%. The
    // volume is last month's, since it is updated at the end of the step.
    const double speed = 0.08 * num_max(0.3, e.housing_transaction_volume / 100.0);
    double housing = e.housing_index + speed * (housing_target - e.housing_index);
    if (e.recession_probability > 0.3) housing = housing - 2.0 * (e.recession_probability - 0.3);
    e.housing_index = num_clamp(housing + 0.3 * sigma * z_housing, 75.0, 180.0);

    const double z_starts = draws.next_normal();
    double growth_term = 0.0;
    if (g > 2.0) growth_term = 0.02;
    if (g < 0.0) growth_term = -0.05;
    // Starts are scaled by a factor, so effects compound over months. Unemployment 7 with
    // shrinking growth gives 1 - 0.1 - 0.05 = 0.85 before noise; the jobless term alone cannot
    // take off more than 0.3.
    const double factor =
        1.0 + num_max(-0.3, -0.05 * (u - 5.0)) + growth_term + 0.02 * sigma * z_starts;
    e.home_starts_monthly =
        num_clamp(e.home_starts_monthly * factor, 500000.0, 2000000.0);

    // Transactions follow the housing market's own demand level, the index's target (100 a
    // normal month), so a weak economy also slows the index's adjustment.
    e.housing_transaction_volume = num_max(
        30.0, e.housing_transaction_volume + 0.3 * (housing_target - e.housing_transaction_volume));
}

template <DrawSource D>
void oil_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double sigma = in.shocks.sigma;
    const double g = e.gdp_growth;
    const double z_inventory = draws.next_normal();
    // Growth drains the stock, and the supply dial offsets that drain: 0.5 halves it and 1 cancels
    // it, leaving only the noise.
    double inventory = e.oil_inventory_level -
                       (0.15 * g - in.oil_supply_response * 0.15 * g + 0.5 * sigma * z_inventory);
    // The reversion closes its daily share of the gap to 50; without it a cap at 100 bounds
    // the stock instead.
    if (in.oil_inventory_reversion == 0.0) {
        inventory = num_min(inventory, 100.0);
    } else {
        inventory = inventory + in.oil_inventory_reversion * (50.0 - inventory);
    }
    e.oil_inventory_level = inventory;

    const std::int64_t year = in.days_per_year;
    const std::int64_t day = in.shocks.day;
    // Maps the running day to 1 through the year's length. Day 1 gives 1, and day 0 gives the last
    // day of the year.
    const std::int64_t day_of_year = positive_mod(saturating_sub(day, 1), year) + 1;
    // The shift is scaled to the calendar's length in whole days, so a 252-day year uses 62. The
    // sine crosses zero on that day and peaks a quarter of a year later.
    const std::int64_t season_shift = in.calendar_365 ? 90 : 90 * year / 365;
    const double season = math::sin(math::TWO_PI * static_cast<double>(day_of_year - season_shift) /
                                    static_cast<double>(year));

    double decision = 0.0;
    // The gate counts days since the last meeting, not calendar quarters. The meeting day is
    // stamped even when no change is decided, and the size is drawn only when one is.
    if (saturating_sub(day, e.oil_last_opec_day) >= quarter_days(in)) {
        e.oil_last_opec_day = day;
        const double a = in.oil_opec_symmetry;
        const double oil = e.oil_price;
        const double u1 = draws.next_f64();
        // Cheap oil tends to bring a rise and dear oil a cut. With the dial at 0 the odds are 0.6
        // for a rise starting at 3 and 0.5 for a cut starting at 2; at 1 both become 0.55 and
        // start at 2.5.
        if (oil < 70.0) {
            if (u1 < 0.6 - 0.05 * a) decision = (3.0 - 0.5 * a) + 3.0 * draws.next_f64();
        } else if (oil <= 90.0) {
            if (u1 < 0.2) decision = (draws.next_f64() - 0.5) * 3.0;
        } else if (u1 < 0.5 + 0.05 * a) {
            decision = -((2.0 + 0.5 * a) + 3.0 * draws.next_f64());
        }
    }
    double target = 75.0 + 3.0 * g;
    double seasonal = 0.03 * season;
    const double q = in.oil_seasonality_target;
    if (q != 0.0) {
        // The dial shifts the season from the daily price multiplier into the target, which the
        // price approaches by 3% a day. At 0.5 and the season's peak, each carries 1.5%.
        target = target * (1.0 + 0.03 * season * q);
        seasonal = 0.03 * season * (1.0 - q);
    }
    const double z = draws.next_normal();
    const double oil = e.oil_price;
    e.oil_price = num_clamp((1.0 + seasonal) * (oil + 0.03 * (target - oil) -
                                                0.08 * (e.usd_index - 100.0) + decision +
                                                2.0 * sigma * z),
                            35.0, 150.0);
}

// Runs before the VIX and sentiment steps, so gold and the dollar respond to the previous day's
// readings of both. Copper likewise sees the old dollar, while the trade balance, coming after the
// dollar's update, sees the new one.
template <DrawSource D>
void markets_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const double sigma = in.shocks.sigma;
    const double i = e.inflation_rate;
    const double r = e.federal_funds_rate;
    const double g = e.gdp_growth;

    const double z_gold = draws.next_normal();
    const double gold_target =
        2200.0 + 50.0 * (i - 2.5) + 150.0 * num_max(0.0, i - 2.0) - 100.0 * (r - i);
    double gold = e.gold_price + 0.002 * (gold_target - e.gold_price) +
                  num_max(0.0, 1.5 * (i - 2.0)) - 0.8 * (r - i) +
                  0.03 * (50.0 - e.fear_greed_index);
    if (g < -1.0 && e.vix > in.crisis_vix_threshold) {
        // The growth part is the size of the slump. Growth of -2 with the VIX 10 points over the
        // threshold adds 2 + 1.5 = 3.5, and the bonus stops at 5.
        gold = gold + num_min(5.0, num_max(g, -g) + 0.15 * (e.vix - in.crisis_vix_threshold));
    }
    const double last = e.previous_day_market_return;
    // The stored return is still the previous step's, because bookkeeping overwrites it later in
    // the day. A fall of 3% adds 6 to gold.
    if (last < -1.0) gold = gold + 2.0 * -last;
    e.gold_price = num_clamp(gold + 3.0 * sigma * z_gold, 800.0, 5000.0);

    const double z_copper = draws.next_normal();
    e.copper_price = num_clamp(e.copper_price + 0.02 * g + 0.001 * (e.housing_index - 100.0) -
                                   0.003 * (e.usd_index - 100.0) + 0.04 * sigma * z_copper,
                               2.0, 8.0);

    const double z_usd = draws.next_normal();
    // The dollar closes 2% a day of its gap to a level set by the policy rate: 100 at a rate of
    // 2.5, 106 at 4.5.
    double usd = e.usd_index + 0.02 * (100.0 + 3.0 * (r - 2.5) - e.usd_index);
    if (e.vix > in.usd_crisis_vix_threshold) {
        usd = usd + 0.05 * (e.vix - in.usd_crisis_vix_threshold);
    }
    e.usd_index = num_clamp(usd + 0.3 * sigma * z_usd, 80.0, 130.0);

    const double z_trade = draws.next_normal();
    e.trade_balance = num_clamp(e.trade_balance +
                                    0.01 * (0.5 * e.tariff_rate - 0.3 * (e.usd_index - 100.0)) +
                                    0.5 * sigma * z_trade,
                                -200.0, 50.0);
}

// The VIX step then the curve step; their rules are the pure ones the live marks replay.
template <DrawSource D>
void vix_and_curve_step(EconomyState& e, D& draws, const DailyInputs& in,
                        const HeldPins& held, double start_inflation) {
    // Inflation comes from the caller's argument because the state's own rate may already have
    // been moved by today's prices step. The old VIX is saved next, as the curve needs it after
    // the field is overwritten.
    const VixReading now{e.vix, e.cycle_phase, start_inflation};
    const double vix_before = e.vix;
    double jump = 0.0;
    if (has_vix_jumps(in)) {
        const double u1 = draws.next_f64();
        if (u1 < vix_jump_probability(in)) jump = vix_jump_size(in, e.vix, draws.next_f64());
    }
    const double z = draws.next_normal();
    // The draws above are taken even when the VIX is pinned, so a pin does not shift the draws
    // that follow within the day.
    e.vix = held.vix.has_value() ? *held.vix : vix_next(in, now, jump, z);

    const double z_ten = draws.next_normal();
    // With its noise off the two-year yield takes no draw, so turning that dial on moves later
    // draws along the stream.
    const double z_two = in.treasury_2y_noise != 0.0 ? draws.next_normal() : 0.0;
    const CurveOutcome curve = curve_step(in, e, vix_before, CurveDraws{z_ten, z_two});
    e.treasury_yield_10y = curve.treasury_yield_10y;
    e.treasury_yield_2y = curve.treasury_yield_2y;
    e.corporate_bond_yield = curve.corporate_bond_yield;
    e.mortgage_rate_30y = curve.mortgage_rate_30y;
    e.spread_equity_gap = curve.spread_equity_gap;
}

template <DrawSource D>
void fear_greed_step(EconomyState& e, D& draws, const DailyInputs& in) {
    const bool published = in.fear_greed_published_inputs;
    // The published phase falls back to the true one when none was supplied, but published growth
    // has no such fallback and is used as given.
    const CyclePhase phase =
        published && in.published_phase.has_value() ? *in.published_phase : e.cycle_phase;
    const double g = published ? in.published_growth : e.gdp_growth;
    const double z = draws.next_normal();
    // A calm VIX of 15 is neutral here and each point above it costs 0.8. The VIX is today's new
    // level, which requires this step to follow the VIX step.
    const double target = 50.0 + 3.0 * g - 0.8 * (e.vix - 15.0) +
                          PHASE_FEAR_GREED_OFFSET[phase_index(phase)] +
                          5.0 * in.shocks.market_return;
    e.fear_greed_index = num_clamp(e.fear_greed_index + 0.25 * (target - e.fear_greed_index) +
                                       2.0 * in.shocks.sigma * z,
                                   0.0, 100.0);
}

void recession_step(EconomyState& e) {
    double target = PHASE_RECESSION_LEVEL[phase_index(e.cycle_phase)];
    const double slope = e.treasury_yield_10y - e.treasury_yield_2y;
    // An inverted curve raises the target: one point of inversion adds 0.15, and the addition
    // stops at 0.25. Both yields must already be today's.
    if (slope < 0.0) target = target + num_min(0.25, 0.15 * -slope);
    target = num_min(0.95, target);
    e.recession_probability = num_clamp(
        e.recession_probability + 0.1 * (target - e.recession_probability), 0.05, 0.95);
}

void bookkeeping_step(EconomyState& e, VixTargetPremium& premium, const DailyInputs& in) {
    const double compound = in.macro_compound_days_per_year;
    const double per_month = static_cast<double>(in.days_per_month);
    const double r = in.shocks.market_return;
    // Both levels saturate at their bound: a day's growth from it would step past it.
    e.cpi =
        saturated(e.cpi * (1.0 + e.inflation_rate / 100.0 / compound), -UNBOUNDED, LARGEST_LEVEL);
    e.gdp = saturated(e.gdp * (1.0 + e.gdp_growth / 100.0 / compound), -UNBOUNDED, LARGEST_LEVEL);
    e.previous_day_market_return = r;
    // A running average rather than a true window: each day closes one part in days_per_month of
    // the gap. With 21 days, a return of 2.1 on an average of 0 gives 0.1.
    e.rolling_market_return_30d =
        e.rolling_market_return_30d + (r - e.rolling_market_return_30d) / per_month;
    // The age advances after growth has read it, so a new phase is seen at age 0 exactly once.
    // With 21-day months the next day reads about 0.048, past the first-day tolerance.
    e.months_in_current_phase = e.months_in_current_phase + 1.0 / per_month;
    // A premium with a half-life of 0 does not decay. Once its size is below a millionth of a
    // point, of either sign, the whole record is reset, half-life included.
    if (premium.points != 0.0 && premium.half_life != 0.0) {
        premium.points = premium.points * half_life_decay(premium.half_life);
    }
    if (num_max(premium.points, -premium.points) < 1e-6) premium = VixTargetPremium{};
}

// An unset pin leaves the field as the series left it. Apart from the VIX, pinned fields move
// during the day and are read by later steps in that state; the pinned value returns only here, so
// this must stay last.
void write_back_series_pins(EconomyState& e, const HeldPins& held) {
    const auto put = [](double& field, const std::optional<double>& value) {
        if (value.has_value()) field = *value;
    };
    put(e.federal_funds_rate, held.federal_funds_rate);
    put(e.treasury_yield_10y, held.treasury_yield_10y);
    put(e.treasury_yield_2y, held.treasury_yield_2y);
    put(e.inflation_rate, held.inflation_rate);
    put(e.gdp_growth, held.gdp_growth);
    put(e.unemployment_rate, held.unemployment_rate);
    put(e.oil_price, held.oil_price);
    put(e.fear_greed_index, held.fear_greed_index);
    put(e.vix, held.vix);
    put(e.tariff_rate, held.tariff_rate);
    put(e.qe_pe_boost, held.qe_pe_boost);
    put(e.qe_assets_ratio, held.qe_assets_ratio);
    if (held.cycle_phase.has_value()) e.cycle_phase = *held.cycle_phase;
}

}  // namespace

template <DrawSource D>
void run_economy_series(MacroParts& parts, D& draws, const DailyInputs& in, const HeldPins& held,
                        double start_inflation) {
    EconomyState& e = parts.economy;
    gdp_growth_step(e, draws, in);
    // On other days these three steps neither move the state nor take draws, so the day number
    // affects the draw sequence too.
    if (starts_period(in.shocks.day, in.days_per_month)) {
        labour_step(e, draws, in);
        prices_step(e, draws, in);
        confidence_step(e, draws, in);
    }
    oil_step(e, draws, in);
    markets_step(e, draws, in);
    vix_and_curve_step(e, draws, in, held, start_inflation);
    fear_greed_step(e, draws, in);
    recession_step(e);
    bookkeeping_step(e, parts.policy.vix_target_premium, in);
    write_back_series_pins(e, held);
}

// The template's body lives in this source file, so each draw source used elsewhere needs its own
// instantiation here or the program will not link.
template void run_economy_series(MacroParts&, Counting&, const DailyInputs&, const HeldPins&,
                                 double);
template void run_economy_series(MacroParts&, QuietDraws&, const DailyInputs&, const HeldPins&,
                                 double);

}  // namespace qv::economy
