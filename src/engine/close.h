#pragma once
// The day close: jumps, volatility states, volumes, dividends' bookkeeping and the closing marks,
// then the macro step; and the close's rules that the rate indices' live marks replay: the
// per-name variance step, the model VIX, the VIX and market-volatility levels and the volatility
// cycle's factors. The close runs them on the engine's own state; the projection of tonight's
// close runs them on copies with every draw at zero, so both land on the same bits.

#include "engine/engine.h"
#include "exact_table.h"
#include "market/factor_vol.h"
#include "market/garch.h"
#include "params.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// ---- The close ------------------------------------------------------------------------------

/// The stress point of each cycle phase, by phase code.
inline constexpr economy::PhaseTable PHASE_STRESS =
    exact_table<economy::PhaseTable>({0.0, 0.25, 1.0, 0.75, 0.25});

/// The close's per-company inputs, borrowed for one call; both one entry per roster company.
struct DayCloseRequest {
    // The innovation that drives each company's GARCH update; absent or not finite: the
    // company's total return of the day.
    std::span<const std::optional<double>> innovations;
    std::span<const double> sector_base_variances;  // the company's sector daily_sigma²
};

/// Closes the day: jumps, volatility states, volumes, dividends' bookkeeping and the closing
/// marks, without the macro step. Precondition: both request spans have the roster's length.
void close_market(Engine& engine, const DayCloseRequest& request);

/// Closes the day with the engine's own innovations and sector base variances, then runs the
/// macro step for `days.closing_day`, the day the caller stamped (set_closing_day): the live
/// rate marks project that same day.
void close_day(Engine& engine);

/// Each company's eps, book value per share and revenue growth, NaN where it holds none.
struct FundamentalColumns {
    std::vector<double> eps;
    std::vector<double> book_value_per_share;
    std::vector<double> revenue_growth;
};
FundamentalColumns fundamentals(const Engine& engine);

/// Every company's eight GARCH-cascade components, eight per company in roster order.
std::vector<double> garch_cascade(const Engine& engine);

// ---- What the live marks replay -------------------------------------------------------------

/// A company's return of the day: (price − previous close) / previous close, 0 when the
/// previous close is not above 0.
double day_return(const TickStock& stock);

/// The innovation that drives a company's variance step: `given` when present and finite, else
/// its day return.
double close_innovation(const TickStock& stock, std::optional<double> given);

/// The VIX ratio the close reads: the economy's VIX over the engine's VIX anchor.
double close_vix_ratio(const Engine& engine);

/// The threshold the close's market-jump uniform is compared against: `jump_intensity_market`
/// times (1 − c) + c × `vix_ratio`² with c = `jump_vix_coupling` (times 1 when c is 0). Above 1
/// every uniform falls under it.
double market_jump_intensity(const ModelParams& params, double vix_ratio);

/// What the close multiplies every base variance by: (1 − c) + c × `vix_ratio`^p with
/// c = `garch_vix_coupling` and p = `garch_vix_exponent` (the square when p is 2); 1 when c
/// is 0.
double garch_vix_coupling_factor(const ModelParams& params, double vix_ratio);

/// A company's GARCH variance after the close at `innovation`, with persistence `beta` and
/// base variance `base_variance` (already coupled): the cascade update of `cascade` (which it
/// moves) with at least one component, else the GJR step from `variance` kept within the
/// floor and ceiling multiples of the base (upper bound first).
double closed_name_variance(const ModelParams& params, double variance,
                            std::array<double, market::GARCH_CASCADE_CAPACITY>& cascade,
                            double beta, double innovation, double base_variance);

/// The close's model VIX: the anchor while `market_vol_vix_excursion` is 0, else the VIX the
/// index variance implies at the current market variance (the anchor when not above 0).
double close_model_vix(const Engine& engine);

/// The VIX log level after a close whose level draw is `z`; `level` itself while
/// `vix_level_sigma` is 0.
double next_vix_log_level(const ModelParams& params, double level, double z);

/// What the close's market-volatility step leaves for the market variance's close.
struct MarketVolatilityStep {
    double scale;                     // the variance scale, the volatility cycle's factor included
    double model_vix;                 // the model VIX, the volatility cycle's factor included
    std::optional<double> cycle_log;  // the cycle's new log level
};

/// The close's market-volatility level and cycle with level draw `z`: moves `level` (the first
/// close, at a level of exactly 0, draws it from its stationary law and may warm `state`'s
/// components up first) and applies the cycle's factors unless the caller set the VIX today.
/// Reads the engine's cycle, not `state` or `level`, so they may be the engine's own.
MarketVolatilityStep step_market_volatility(const Engine& engine,
                                            market::MarketVarianceState& state, double& level,
                                            double z, double model_vix);

}  // namespace qv
