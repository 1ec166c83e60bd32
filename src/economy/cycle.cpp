#include "economy/cycle.h"

#include "numeric.h"
#include "portable_math.h"

#include <bit>
#include <cmath>

namespace qv::economy {
namespace {

constexpr double SQRT_PI = 1.7724538509055159;
constexpr double SQRT_2_OVER_PI = 0.7978845608028654;

struct DurationMemo {
    bool filled = false;
    CycleHazardParams key{};
    PhaseDurations durations{};
    std::uint64_t computation_count = 0;
};

// One entry per thread: engine builds run on several threads at once with no lock to share.
thread_local DurationMemo DURATION_MEMO;

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_key(const CycleHazardParams& a, const CycleHazardParams& b) {
    return same_bits(a.hazard_per_month, b.hazard_per_month) &&
           same_bits(a.days_per_month, b.days_per_month) &&
           same_bits(a.equity_hazard, b.equity_hazard) &&
           same_bits(a.equity_hazard_knee, b.equity_hazard_knee) &&
           same_bits(a.opening_hazard, b.opening_hazard) && a.calibrated == b.calibrated;
}

double expected_phase_duration(const CycleHazardParams& cycle, CyclePhase phase) {
    SurvivalWalk walk;
    while (advance_survival_walk(walk, cycle, phase)) {
    }
    return walk.sum;
}

PhaseDurations compute_phase_durations(const CycleHazardParams& cycle) {
    PhaseDurations durations{};
    double sum = 0.0;
    for (std::size_t p = 0; p < PHASE_COUNT; ++p) {
        durations.steps[p] = expected_phase_duration(cycle, static_cast<CyclePhase>(p));
        sum += durations.steps[p];
    }
    durations.sum = sum;
    return durations;
}

// The VIX-level factor level^(-exponent) of the return spike; exactly 1 when switched off.
double level_factor(double level, double exponent) {
    return exponent == 0.0 ? 1.0 : math::pow(level, -exponent);
}

// E|r|^order for r ~ N(0, sigma²).
double absolute_moment(double sigma, double order) {
    return math::pow(sigma, order) * math::pow(2.0, order / 2.0) *
           math::tgamma((order + 1.0) / 2.0) / SQRT_PI;
}

// The daily step's usual settings, for which the laws have shorter closed forms.
bool is_short_form(double exponent_up, double level_exponent_down, double level_exponent_up) {
    return level_exponent_down == 0.0 && exponent_up == 1.0 && level_exponent_up == 0.0;
}

}  // namespace

double calendar_days_per_month(double days_per_year) {
    if (days_per_year == 365.0) return 30.0;
    const double twelfth = days_per_year / 12.0;
    // Anything below one step a month (a NaN calendar included) still gets one.
    if (!(twelfth >= 1.0)) return 1.0;
    // Halves round away from zero; x - floor(x) is exact, so no sum can round past a half.
    double whole = math::floor(twelfth);
    if (twelfth - whole >= 0.5) whole += 1.0;
    return whole;
}

CycleHazardParams cycle_hazard_params(const ModelParams& params, bool in_opening) {
    return CycleHazardParams{
        .hazard_per_month = params.cycle_hazard_per_month,
        .days_per_month = calendar_days_per_month(params.macro_calendar_days_per_year),
        .equity_hazard = params.cycle_equity_hazard,
        .equity_hazard_knee = params.cycle_equity_hazard_knee,
        .opening_hazard = in_opening ? params.cycle_equity_hazard_opening : 0.0,
        .calibrated = params.cycle_us_calibration != 0.0,
    };
}

double stationary_share(const PhaseDurations& durations, CyclePhase phase) {
    return durations.steps[phase_index(phase)] / durations.sum;
}

double phase_exit_rate(const PhaseDurations& durations, CyclePhase phase) {
    const double duration = durations.steps[phase_index(phase)];
    return duration > 0.0 ? 1.0 / duration : 0.0;
}

double phase_weibull_hazard(CyclePhase phase, double months, bool calibrated) {
    const std::size_t p = phase_index(phase);
    const double scale =
        calibrated ? PHASE_CALIBRATED_WEIBULL_SCALE_MONTHS[p] : PHASE_WEIBULL_SCALE_MONTHS[p];
    const double shape = PHASE_WEIBULL_SHAPE[p];
    return num_min(shape / scale * math::pow(months / scale, shape - 1.0), 0.8);
}

double phase_step_hazard(const CycleHazardParams& cycle, CyclePhase phase, std::uint64_t step) {
    const double d = cycle.days_per_month;
    const double months = static_cast<double>(step) / d;
    double h = 0.0;
    if (!(months < PHASE_MIN_DURATION_MONTHS[phase_index(phase)])) {
        h = phase_weibull_hazard(phase, months, cycle.calibrated);
        const bool is_upswing = phase == CyclePhase::expansion || phase == CyclePhase::peak;
        if (is_upswing && cycle.opening_hazard != 0.0) h += cycle.opening_hazard;
        h = num_clamp(h, 0.0, cycle.calibrated ? 1.0 : 0.3);
    }
    if (cycle.hazard_per_month != 0.0) h = h * (d - (d - 1.0) * cycle.hazard_per_month) / d;
    // A per-month dial outside [0, d / (d - 1)] or NaN would give a negative, above-one or NaN
    // hazard and a survival that grows or never settles; a NaN becomes 0 like any unset hazard.
    return num_clamp(h, 0.0, 1.0);
}

bool advance_survival_walk(SurvivalWalk& walk, const CycleHazardParams& cycle, CyclePhase phase) {
    if (walk.ended) return false;
    const std::uint64_t step = walk.step + 1;
    walk.survival = walk.survival * (1.0 - phase_step_hazard(cycle, phase, step));
    const double sum = walk.sum + walk.survival;
    // A zero hazard adds 1 a step for ever, so the cap, far above any convergent walk, keeps
    // the sum reached. With the hazard in [0, 1] the sum stays finite; the test is a backstop.
    walk.ended = sum == walk.sum || !std::isfinite(sum) || step >= SURVIVAL_WALK_STEP_CAP;
    walk.step = step;
    walk.sum = sum;
    return !walk.ended;
}

PhaseDurations stationary_phase_shares_for(const CycleHazardParams& cycle) {
    DurationMemo& memo = DURATION_MEMO;
    if (memo.filled && same_key(memo.key, cycle)) return memo.durations;
    memo.durations = compute_phase_durations(cycle);
    memo.key = cycle;
    memo.filled = true;
    ++memo.computation_count;
    return memo.durations;
}

std::uint64_t stationary_phase_computation_count() { return DURATION_MEMO.computation_count; }

PhaseTable predicted_nowcast(const PhaseTable& weights, const PhaseTable& exit_rates) {
    const PhaseTable& w = weights;
    const PhaseTable& x = exit_rates;
    PhaseTable predicted{};
    for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
        const std::size_t before = (q + PHASE_COUNT - 1) % PHASE_COUNT;
        predicted[q] = w[q] * (1.0 - x[q]) + w[before] * x[before];
    }
    return predicted;
}

double adjust_transition_probability(const EconomyState& economy, const CycleHazardParams& cycle,
                                     double p) {
    const EconomyState& e = economy;
    if (e.cycle_phase == CyclePhase::expansion || e.cycle_phase == CyclePhase::peak) {
        if (cycle.equity_hazard != 0.0) {
            p += cycle.equity_hazard * num_max(0.0, e.spread_equity_gap - cycle.equity_hazard_knee);
        }
        if (cycle.opening_hazard != 0.0) p += cycle.opening_hazard;
    }
    switch (e.cycle_phase) {
    case CyclePhase::expansion: {
        if (e.inflation_rate > 4.0) p += 0.1;
        if (e.federal_funds_rate > 5.0) p += 0.1;
        if (e.treasury_yield_2y > e.treasury_yield_10y) {
            p += num_min(0.15, 0.08 * (e.treasury_yield_2y - e.treasury_yield_10y));
        }
        const double pe = e.market_pe.value_or(18.0);
        if (pe > 28.0) p += num_min(0.1, 0.005 * (pe - 28.0));
        if (e.unemployment_rate > 8.0 || e.gdp_growth < 1.0) p = num_max(0.0, p - 0.2);
        break;
    }
    case CyclePhase::peak:
        break;
    case CyclePhase::contraction:
        if (e.federal_funds_rate < 1.0) p += 0.1;
        if (e.gdp_growth < -2.0) p += 0.05;
        if (e.unemployment_rate > 10.0) p += 0.05;
        if (e.treasury_yield_10y - e.treasury_yield_2y > 1.5) p += 0.05;
        break;
    case CyclePhase::trough:
        if (e.federal_funds_rate < 3.0) p += 0.1;
        if (e.unemployment_rate > 8.0) p += 0.05;
        break;
    case CyclePhase::recovery:
        if (e.unemployment_rate > 10.0) p = num_max(0.0, p - 0.1);
        break;
    }
    return p;
}

double return_spike_at_level(double r, double gain_down, double gain_up, double exponent_down,
                             double exponent_up, double level_exponent_down,
                             double level_exponent_up, double level) {
    // pow(x, 1) is x and the switched-off level factor is exactly 1, so this one form also
    // yields the short form's values bit for bit; no move is +0 and a NaN return stays NaN.
    if (r < 0.0) {
        return gain_down * math::pow(-r, exponent_down) * level_factor(level, level_exponent_down);
    }
    if (r > 0.0) {
        return -(gain_up * math::pow(r, exponent_up)) * level_factor(level, level_exponent_up);
    }
    return r == 0.0 ? 0.0 : r;
}

double expected_return_spike_at_level(double sigma, double gain_down, double gain_up,
                                      double exponent_down, double exponent_up,
                                      double level_exponent_down, double level_exponent_up,
                                      double level) {
    if (is_short_form(exponent_up, level_exponent_down, level_exponent_up)) {
        if (exponent_down == 1.0) return sigma * (gain_down - gain_up) / 2.0 * SQRT_2_OVER_PI;
        return (gain_down * absolute_moment(sigma, exponent_down) -
                gain_up * sigma * SQRT_2_OVER_PI) /
               2.0;
    }
    const double down = gain_down * level_factor(level, level_exponent_down);
    const double up = gain_up * level_factor(level, level_exponent_up);
    return (down * absolute_moment(sigma, exponent_down) -
            up * absolute_moment(sigma, exponent_up)) /
           2.0;
}

}  // namespace qv::economy
