/*
 * Computes the next VIX reading from the day's inputs and the current one. vix_next pulls the
 * reading toward vix_target, adds the jump and the scaled innovation, and clamps the result. The
 * target starts from either the realised-volatility identity or a phase level, then takes the
 * day's shock. The functions keep no state and draw nothing: the random values arrive as
 * arguments. published_vix stands apart and lifts a given reading by a stress premium.
 */
#include "economy/vix.h"

#include "economy/cycle.h"
#include "market/calendar.h"
#include "numeric.h"
#include "portable_math.h"

#include <cstdint>

namespace qv::economy {
namespace {

constexpr double VIX_FLOOR = 10.0;
// Keeps the logarithm finite at u = 0 and so limits a jump to about 27.6 times its scale.
constexpr double JUMP_UNIFORM_FLOOR = 1e-12;

// The anchor's share of the target in logs: vix_anchor_weight, raised by the level law as the
// VIX climbs over the knee.
double anchor_weight(const DailyInputs& in, double vix, double anchor) {
    const double w0 = in.vix_anchor_weight;
    const double lambda = in.vix_anchor_weight_level;
    if (w0 == 0.0 || lambda == 0.0) return w0;
    // The unfixed knee moves with the cycle factor and the centre already in `anchor`; the fixed
    // one ignores both.
    double knee = in.vix_anchor_weight_level_knee_fixed ? in.raw_anchor : anchor;
    if (in.vix_anchor_weight_level_knee != 0.0) {
        knee = knee * math::exp(-in.vix_anchor_weight_level_knee);
    }
    if (!(vix > 0.0) || !(knee > 0.0)) return w0;
    double x = vix;
    const double cap = in.vix_anchor_weight_level_cap;
    if (cap != 0.0 && x >= knee * cap) x = knee * cap;
    // Raising x to the knee makes the ratio 1 and returns w0. Above it, w0 = 0.2, lambda = 1 and a
    // VIX at twice the knee give 1 - 0.8 * 0.5 = 0.6.
    if (x < knee && !in.vix_anchor_weight_level_below) x = knee;
    return num_max(0.0, 1.0 - (1.0 - w0) * math::pow(knee / x, lambda));
}

// The identity's target before the day's shock: the annualised identity VIX pulled toward the
// anchor by the weight, in logs.
// The anchor memory is the smoothed log deviation of the identity from the anchor, so with a
// memory the weight pulls against it (a memory of 1 is today's deviation, the plain geometric
// blend). A blend needs positive readings; without them the identity stands alone.
double identity_target(const DailyInputs& in, double vix) {
    const double identity = in.realised_vol_vix;
    const double anchor = vix_anchor_point(in.anchor_level, in.cycle_factor, in.vix_anchor_centre);
    const double w = anchor_weight(in, vix, anchor);
    // The negated test also catches NaN, before the logarithms below.
    if (!(identity > 0.0)) return identity;
    if (in.vix_anchor_memory != 0.0) return math::exp(math::log(identity) - w * in.vix_anchor_slow);
    if (!(anchor > 0.0)) return identity;
    // An identity of 16 and an anchor of 25 at w = 0.5 give 20.
    return math::exp((1.0 - w) * math::log(identity) + w * math::log(anchor));
}

// Day d of the month, 1-based, as the calendar counts from day 1.
std::int64_t day_of_month(const DailyInputs& in) {
    const std::int64_t month = in.days_per_month;
    std::int64_t rest = saturating_sub(in.shocks.day, 1) % month;
    // The remainder keeps the dividend's sign, so day 0 of a 30-day month gives -1, then 29, and
    // returns 30.
    if (rest < 0) rest += month;
    return rest + 1;
}

}  // namespace

double vix_anchor_point(double anchor_level, double cycle_factor, double centre) {
    double anchor = anchor_level * cycle_factor;
    if (centre != 0.0) anchor = anchor * math::exp(-centre);
    return anchor;
}

double vix_return(const DailyInputs& in) {
    const double s = in.vix_return_source;
    // A source of 0 takes the shocks' return, 1 the other one, and values between blend them.
    // Target, volatility and jump probability all use this clamped result.
    const double r = (1.0 - s) * in.shocks.market_return + s * in.market_return;
    return num_clamp(r, -in.vix_return_clamp, in.vix_return_clamp);
}

double vix_target(const DailyInputs& in, const VixReading& now) {
    const double r = vix_return(in);
    double target;
    if (in.vix_level_identity) {
        target = identity_target(in, now.vix);
    } else {
        target = PHASE_VIX_TARGET[phase_index(now.phase)];
        // Stretches the phase's distance from 19: a level of 30 at amplitude 1.5 becomes 35.5.
        if (in.vix_cycle_amplitude != 1.0) target = 19.0 + (target - 19.0) * in.vix_cycle_amplitude;
    }
    const double spike = return_spike_at_level(
        r, in.vix_return_gain, in.vix_return_gain_up, in.vix_return_exponent,
        in.vix_return_exponent_up, in.vix_return_level_exponent, in.vix_return_level_exponent_up,
        now.vix);
    double shock = spike + 0.2 * num_max(0.0, now.start_inflation - 3.0) +
                   in.vix_target_premium_points;
    // The cap bounds the sum of spike, inflation and premium from above only, and applies before
    // the expected spike is subtracted.
    shock = num_min(shock, in.vix_target_shock_cap);
    target = target + shock;
    if (in.vix_level_identity) {
        // Uses the same gains, exponents and level as the spike above, so only the spike's
        // departure from its expected size moves the target.
        target = target - expected_return_spike_at_level(
                              in.identity_vix_daily, in.vix_return_gain, in.vix_return_gain_up,
                              in.vix_return_exponent, in.vix_return_exponent_up,
                              in.vix_return_level_exponent, in.vix_return_level_exponent_up,
                              now.vix);
    } else {
        // Scales the first 15 calendar days to the year in use: 252 days give 10.36, so days 1 to
        // 10 get the extra 0.5.
        const double early = in.calendar_365
                                 ? 15.0
                                 : 15.0 * static_cast<double>(in.days_per_year) / 365.0;
        if (static_cast<double>(day_of_month(in)) <= early) target = target + 0.5;
        target = target + in.vix_target_offset;
        const double v = in.vix_realised_vol_weight;
        // Comes after the offset, which is therefore diluted by 1 - v as well.
        if (v != 0.0) target = (1.0 - v) * target + v * in.realised_vol_vix;
    }
    // Applied last so that it holds for both kinds of target.
    if (in.vix_target_floor.has_value()) target = num_max(target, *in.vix_target_floor);
    return target;
}

double vix_volatility(const DailyInputs& in, double vix) {
    const double a = in.vix_innovation_sigma;
    const double b = in.vix_innovation_return_sigma;
    if (a == 0.0 && b == 0.0) return 0.15 * in.shocks.sigma;
    const double rb = vix_return(in) * b;
    // The two parts add in squares: a VIX of 20 with a = 0.03 and rb = 0.04 gives 20 * 0.05 = 1
    // point.
    return vix * math::sqrt(a * a + rb * rb);
}

bool has_vix_jumps(const DailyInputs& in) {
    return in.vix_jump_intensity != 0.0 || in.vix_jump_return_intensity != 0.0;
}

double vix_jump_probability(const DailyInputs& in) {
    // Only a negative return adds intensity; a rise contributes zero.
    const double intensity =
        in.vix_jump_intensity + in.vix_jump_return_intensity * num_max(0.0, -vix_return(in));
    return intensity / market::SESSIONS_PER_YEAR;
}

double vix_jump_size(const DailyInputs& in, double vix, double u) {
    double scale = in.vix_jump_scale;
    if (in.vix_jump_level_scale != 0.0) {
        // The innovation's volatility already carries the VIX, so it stands in for it.
        const bool has_innovation =
            in.vix_innovation_sigma != 0.0 || in.vix_innovation_return_sigma != 0.0;
        scale = in.vix_jump_level_scale * (has_innovation ? vix_volatility(in, vix) : vix);
    }
    // Turns a uniform u into an exponential size with mean `scale`: u = 0.5 and a scale of 2 give
    // about 1.39.
    return -math::log(num_max(u, JUMP_UNIFORM_FLOOR)) * scale;
}

double vix_next(const DailyInputs& in, const VixReading& now, double jump, double z) {
    const double target = vix_target(in, now);
    // The decay ratio applies only above the target. With a reversion of 0.2 and a ratio of 0.5, a
    // VIX 5 points below gains 1, and one 5 above loses 0.5.
    const double speed = now.vix <= target ? in.vix_mean_reversion
                                           : in.vix_mean_reversion * in.vix_decay_ratio;
    double next = jump + now.vix + (target - now.vix) * speed + vix_volatility(in, now.vix) * z;
    if (in.vix_anchor_reversion != 0.0) {
        const double anchor =
            vix_anchor_point(in.anchor_level, in.cycle_factor, in.vix_anchor_centre);
        // Measured from today's reading, not from `next`, so this pull does not depend on the jump
        // or the innovation.
        next = next + in.vix_anchor_reversion * (anchor - now.vix);
    }
    return num_clamp(next, VIX_FLOOR, in.vix_ceiling);
}

double published_vix(const ModelParams& params, double vix, double stress_memory) {
    const double p = params.vix_stress_premium;
    if (p == 0.0) return vix;
    const double excess = stress_memory - params.vix_stress_premium_knee;
    if (!(excess > 0.0)) return vix;
    const double cap = params.vix_stress_premium_cap;
    // Grows at about p per unit of small excess and levels off at the cap; p * excess equal to the
    // cap gives 63 % of it.
    const double premium = cap * (1.0 - math::exp(-(p * excess) / cap));
    if (!(premium > 0.0)) return vix;
    const double raised = vix * math::exp(premium);
    if (raised <= params.vix_ceiling) return raised;
    // With a ceiling of 80, a reading of 75 raised to 90 returns 80, while one already at 85 stays
    // 85.
    return nan_max(vix, params.vix_ceiling);
}

}  // namespace qv::economy
