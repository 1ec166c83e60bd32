#pragma once
// What a listed company is worth: the valuation proper (earnings times a sector multiple moved by
// rates and quantitative easing, or book value when earnings are not positive), and the engine's
// fair value of a roster company, which restates its earnings to the macro state and applies its
// level, buybacks, the VIX discount and the accrued dividend first and after. Everything here is
// pure; rates are in percent, as in EconomyState.

#include "domain_bounds.h"
#include "economy/state.h"
#include "numeric.h"
#include "params.h"
#include "universe.h"

#include <cstdint>
#include <optional>

namespace qv {

/// The company side of a valuation.
struct ValuationInputs {
    std::optional<double> sector_anchor_pe;      // absent or 0: the 18.0 default
    std::optional<double> eps;                   // currency per share
    std::optional<double> book_value_per_share;  // currency per share
    std::optional<double> revenue_growth;        // fraction per year
};

/// The macro side of a valuation.
struct ValuationMacro {
    std::optional<double> corporate_bond_yield;  // pct; absent: the policy rate stands in
    std::optional<double> qe_pe_boost;           // multiplier delta
    std::optional<double> qe_assets_ratio;       // central-bank balance sheet over a neutral 1.0
    double federal_funds_rate;                   // pct
};

/// A valuation and the factors it was made of.
struct FairValue {
    double fair_value;        // currency per share, at least 0.01 when finite
    double target_pe;         // the multiple applied; 0 on the book-value path
    double sector_anchor_pe;  // the anchor used, before the rate and QE factors
    double rate_adjustment;
    double qe_adjustment;
    bool book_value_path;  // valued at 1.2 × book because earnings were not positive
};

/// The fair value per share of `inputs` under `macro`. `neutral_discount_rate` is a fraction,
/// compared with the yield over 100; a `fair_value_book_floor` of 0 sets no book floor.
FairValue compute_fair_value_at(const ValuationInputs& inputs, const ValuationMacro& macro,
                                double fair_value_book_floor, double qe_pe_gain,
                                double qe_pe_stock_gain, double neutral_discount_rate,
                                double rate_pe_sensitivity);

/// The factor a company's reported earnings and book value are restated by: nominal output
/// against `nominal_output_base` (gdp × cpi when earnings were reported) and the earnings cycle.
/// 1 when both channels are off; the one formula every valuation of the run uses.
double earnings_restatement_factor(const ModelParams& params,
                                   const economy::EconomyState& economy,
                                   double nominal_output_base);

/// The output base earnings restate against from `economy`: gdp × cpi, saturated within its
/// domain (a quotient by a base near 0 overflows).
double nominal_output_base_of(const economy::EconomyState& economy);

/// The share of earnings `company` pays out as dividends, as buybacks see it: its dividend
/// block's payout, else the sector's while it earns (`restated_eps` positive) and grows below
/// the cutoff; 0 when the dividend channel or its substitution for buybacks is off.
double company_payout_share(const ModelParams& params, const TickCompany& company,
                            std::optional<double> restated_eps);

/// The share of earnings `company` spends on buybacks: `buyback_payout_share`, less the payout
/// share while dividends substitute for buybacks, never below 0.
double buyback_share(const ModelParams& params, const TickCompany& company,
                     std::optional<double> restated_eps);

/// The factor buybacks have grown earnings per share by after `elapsed_days` sessions: the
/// stored log share count under accrual, else one implied by the buyback yield at `price`;
/// 1 when neither applies. `restated_eps` is earnings after restatement and fair-value level.
double buyback_growth_factor(const ModelParams& params, const TickCompany& company,
                             std::int64_t elapsed_days, std::optional<double> restated_eps,
                             double price);

/// A fair-value offset (a log level) saturated at its bounds, ±LARGEST_SHIFTED_LOG: the moves
/// added to it (a patched normal, a caller's volatility) have no bound of their own. No natural
/// run comes near them; a NaN stays NaN.
// Inline: every minute prices each name through it.
inline double saturated_offset(double offset) {
    return saturated(offset, -LARGEST_SHIFTED_LOG, LARGEST_SHIFTED_LOG);
}

/// `offset` (0 when absent) shifted by the log move `x` less its convexity, x - x²/2, and
/// saturated.
inline double offset_shifted_by(const std::optional<double>& offset, double x) {
    return saturated_offset(offset.value_or(0.0) + x - x * x / 2.0);
}

/// The engine's fair value per share of `company` at `price`, `elapsed_days` sessions into the
/// run, with earnings restated against `nominal_output_base`. Reads nothing else.
double tick_fair_value(const ModelParams& params, const economy::EconomyState& economy,
                       std::int64_t elapsed_days, const TickCompany& company,
                       double nominal_output_base, double price);

/// The factor the VIX discount leaves of a fair value: exp(−excess × discount × beta) while the
/// VIX excess (today's, or the economy's smoothed one) is above 0, else 1. Absent beta counts 1.
double fair_value_vix_factor(const ModelParams& params, const economy::EconomyState& economy,
                             std::optional<double> beta);

/// ln(vix / knee) when knee > 0 and the VIX is above it, else 0.
double vix_excess(double knee, double vix);

}  // namespace qv
