#pragma once
// The clean daily mispricing process, a closed-form AR(2) step taken once a day with fixed
// coefficients, and its analytic properties: the moduli of its characteristic roots and its
// impulse response. A study aid: the engine's own per-minute process, with crowd feedback, is
// not this one, and a trajectory of one does not reproduce the other.

#include "market/calendar.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv {

/// Today's log mispricing and yesterday's.
struct DailyMispricing {
    double s;
    double s_prev;
};

/// Bound on the day's summed directional shock.
inline constexpr double DAILY_SHOCK_CAP = 0.15;
/// Bound on the log mispricing s.
inline constexpr double DAILY_MISPRICING_BOUND = 0.9;
/// Lowest price apply_mispricing returns.
inline constexpr double MISPRICED_PRICE_FLOOR = market::MIN_PRICE;

/// The state a day after `state`: decay and momentum at the default coefficients, plus
/// `innovation` as it is and `shock` held to the daily shock cap, the sum held to the bound.
/// A NaN anywhere gives a NaN s.
DailyMispricing step_mispricing_daily(const DailyMispricing& state, double innovation,
                                      double shock);

/// fair_value × exp(s held to the bound), never below the price floor; a NaN in either gives NaN.
double apply_mispricing(double fair_value, double s);

/// The moduli of the two roots of z² − (phi + theta) z + theta.
struct RootModuli {
    double first;   // of (a + √d) / 2 when the roots are real
    double second;  // of (a − √d) / 2 when the roots are real
};

/// The moduli of the roots of the daily step's characteristic polynomial: both below 1 means the
/// process is stationary. A negative or NaN discriminant gives √theta twice.
RootModuli characteristic_root_moduli(double phi, double theta);

/// The moduli with the engine's crowd-feedback term included, at the default coefficients.
inline constexpr RootModuli CROWD_ADJUSTED_ROOT_MODULI{0.9758250905200969, 0.2766889298327992};

/// The number of values the impulse response over `horizon_days` holds, horizon_days + 1, or
/// nothing when that count overflows or no vector of doubles can hold it. Precondition:
/// horizon_days >= 0.
[[nodiscard]] std::optional<std::size_t> impulse_response_length(std::int64_t horizon_days);

/// Fills `out` with the response of the daily step's linear part to a unit impulse on day 0:
/// 1, then r = phi × r + theta × (r − previous) for each further day.
void fill_impulse_response(std::span<double> out, double phi, double theta);

}  // namespace qv
