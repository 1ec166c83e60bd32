#include "mispricing_daily.h"

#include "market/factors.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <vector>

namespace qv {

DailyMispricing step_mispricing_daily(const DailyMispricing& state, double innovation,
                                      double shock) {
    // The order of operations is part of the result: each rounding lands where the model's does.
    const double momentum = (state.s - state.s_prev) * market::DAILY_MISPRICING_THETA;
    const double decay = state.s * market::DAILY_MISPRICING_PHI;
    const double base = decay + momentum;
    double next = innovation + base;
    // Both bounds propagate NaN: holding a NaN to a bound would report a plausible mispricing
    // (-0.15 or -0.9) that no input carried.
    next = next + nan_clamp(shock, -DAILY_SHOCK_CAP, DAILY_SHOCK_CAP);
    return DailyMispricing{
        .s = nan_clamp(next, -DAILY_MISPRICING_BOUND, DAILY_MISPRICING_BOUND),
        .s_prev = state.s,
    };
}

double apply_mispricing(double fair_value, double s) {
    const double price =
        fair_value * math::exp(nan_clamp(s, -DAILY_MISPRICING_BOUND, DAILY_MISPRICING_BOUND));
    return nan_max(price, MISPRICED_PRICE_FLOOR);
}

RootModuli characteristic_root_moduli(double phi, double theta) {
    const double a = phi + theta;
    const double d = a * a + theta * -4.0;
    if (d >= 0.0) {
        const double root = math::sqrt(d);
        return RootModuli{.first = std::fabs((a + root) * 0.5),
                          .second = std::fabs((a - root) * 0.5)};
    }
    // Complex roots share the modulus √theta; a NaN discriminant lands here too.
    const double modulus = math::sqrt(theta);
    return RootModuli{.first = modulus, .second = modulus};
}

std::optional<std::size_t> impulse_response_length(std::int64_t horizon_days) {
    std::int64_t count = 0;
    if (__builtin_add_overflow(horizon_days, std::int64_t{1}, &count)) return std::nullopt;
    if (static_cast<std::uint64_t>(count) > std::vector<double>().max_size()) return std::nullopt;
    return static_cast<std::size_t>(count);
}

void fill_impulse_response(std::span<double> out, double phi, double theta) {
    double previous = 0.0;
    double r = 1.0;
    for (double& value : out) {
        value = r;
        const double next = phi * r + theta * (r - previous);
        previous = r;
        r = next;
    }
}

}  // namespace qv
