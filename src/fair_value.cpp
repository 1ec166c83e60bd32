#include "fair_value.h"

#include "market/calendar.h"
#include "numeric.h"
#include "portable_math.h"
#include "sectors.h"

#include <cmath>
#include <limits>

namespace qv {

namespace {

// The maximum of every valuation clamp: NaN when either side is NaN, and +0 above −0 whichever
// side it is on, so a clamp at 0 never hands back a −0 (nan_max returns its first operand on a tie).
double value_max(double a, double b) {
    if (a != a || b != b) return std::numeric_limits<double>::quiet_NaN();
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

bool is_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

bool is_positive_finite(const std::optional<double>& x) {
    return x.has_value() && is_positive_finite(*x);
}

// The anchor multiple when the company has none: the market's long-run P/E.
constexpr double DEFAULT_ANCHOR_PE = 18.0;
constexpr double MIN_FAIR_VALUE = 0.01;
// Book value carries a 20 % premium, on the book path and under the book floor alike.
constexpr double BOOK_PREMIUM = 1.2;
// The stock channel reads ln of the balance-sheet ratio; an empty balance sheet is this small.
constexpr double MIN_QE_ASSETS_RATIO = 1e-6;

}  // namespace

FairValue compute_fair_value_at(const ValuationInputs& inputs, const ValuationMacro& macro,
                                double fair_value_book_floor, double qe_pe_gain,
                                double qe_pe_stock_gain, double neutral_discount_rate,
                                double rate_pe_sensitivity) {
    const double eps = inputs.eps.value_or(0.0);
    const double book = inputs.book_value_per_share.value_or(0.0);
    // A zero anchor means "none given"; any other value, NaN included, is used as it is.
    const double anchor = inputs.sector_anchor_pe.has_value() && *inputs.sector_anchor_pe != 0.0
                              ? *inputs.sector_anchor_pe
                              : DEFAULT_ANCHOR_PE;
    if (!(eps > 0.0)) {
        return FairValue{
            .fair_value = value_max(BOOK_PREMIUM * book, MIN_FAIR_VALUE),
            .target_pe = 0.0,
            .sector_anchor_pe = anchor,
            .rate_adjustment = 1.0,
            .qe_adjustment = 1.0,
            .book_value_path = true,
        };
    }
    // A yield of 0 is a yield: only an absent one falls back to the policy rate.
    const double yield = macro.corporate_bond_yield.has_value() ? *macro.corporate_bond_yield
                                                                : macro.federal_funds_rate;
    // Shrinking revenue earns no discount for duration; growth stretches it.
    const double growth = value_max(inputs.revenue_growth.value_or(0.0), 0.0);
    const double rate_factor = value_max(
        1.0 - rate_pe_sensitivity * (yield / 100.0 - neutral_discount_rate) * (2.0 * growth + 1.0),
        0.5);
    double stock_channel = 0.0;
    if (qe_pe_stock_gain != 0.0 && macro.qe_assets_ratio.has_value()) {
        stock_channel =
            qe_pe_stock_gain * math::log(value_max(*macro.qe_assets_ratio, MIN_QE_ASSETS_RATIO));
    }
    const double qe_factor = 1.0 + qe_pe_gain * macro.qe_pe_boost.value_or(0.0) + stock_channel;
    const double multiple = anchor * rate_factor * qe_factor;
    double value = value_max(eps * multiple, MIN_FAIR_VALUE);
    if (fair_value_book_floor != 0.0) {
        value = value_max(value, fair_value_book_floor * BOOK_PREMIUM * book);
    }
    return FairValue{
        .fair_value = value,
        .target_pe = multiple,
        .sector_anchor_pe = anchor,
        .rate_adjustment = rate_factor,
        .qe_adjustment = qe_factor,
        .book_value_path = false,
    };
}

double earnings_restatement_factor(const ModelParams& params,
                                   const economy::EconomyState& economy,
                                   double nominal_output_base) {
    double factor = 1.0;
    if (params.earnings_nominal_growth != 0.0 && is_positive_finite(nominal_output_base)) {
        factor = 1.0 + params.earnings_nominal_growth *
                           (economy.gdp * economy.cpi / nominal_output_base - 1.0);
    }
    if (params.earnings_cycle_depth != 0.0) {
        const double cycle = economy.earnings_cycle + economy.earnings_anticipation;
        if (cycle != 0.0) factor = factor * math::exp(cycle);
    }
    return factor;
}

double nominal_output_base_of(const economy::EconomyState& economy) {
    return saturated(economy.gdp * economy.cpi, SMALLEST_NOMINAL_OUTPUT_BASE,
                     LARGEST_NOMINAL_OUTPUT_BASE);
}

double company_payout_share(const ModelParams& params, const TickCompany& company,
                            std::optional<double> restated_eps) {
    if (params.dividend_payout_share == 0.0 || params.dividend_buyback_substitution == 0.0) {
        return 0.0;
    }
    if (company.stock.dividend.has_value()) return company.stock.dividend->payout;
    // A NaN growth is not at or above the cutoff, so it does not stop the payout.
    const bool is_growing = company.revenue_growth.value_or(0.0) >= params.dividend_growth_cutoff;
    if (!is_positive_finite(restated_eps) || is_growing) return 0.0;
    const SectorSpec* const row = sectors::by_key(company.sector);
    if (row == nullptr) return 0.0;
    return num_min(params.dividend_payout_share * row->payout, 1.0);
}

double buyback_share(const ModelParams& params, const TickCompany& company,
                     std::optional<double> restated_eps) {
    if (params.dividend_payout_share == 0.0 || params.dividend_buyback_substitution == 0.0) {
        return params.buyback_payout_share;
    }
    return value_max(params.buyback_payout_share -
                         company_payout_share(params, company, restated_eps),
                     0.0);
}

double buyback_growth_factor(const ModelParams& params, const TickCompany& company,
                             std::int64_t elapsed_days, std::optional<double> restated_eps,
                             double price) {
    if (params.buyback_accrual != 0.0) {
        const std::optional<double>& log_shares = company.stock.buyback_log_shares;
        return log_shares.has_value() && *log_shares != 0.0 ? math::exp(*log_shares) : 1.0;
    }
    if (params.buyback_payout_share == 0.0 || !is_positive_finite(restated_eps) ||
        elapsed_days < 1 || !is_positive_finite(price)) {
        return 1.0;
    }
    const double share = buyback_share(params, company, restated_eps);
    if (share == 0.0) return 1.0;
    double yield = *restated_eps * share / price;
    if (params.buyback_yield_cap != 0.0) yield = num_min(yield, params.buyback_yield_cap);
    return math::exp(yield * static_cast<double>(elapsed_days) / market::SESSIONS_PER_YEAR);
}

double tick_fair_value(const ModelParams& params, const economy::EconomyState& economy,
                       std::int64_t elapsed_days, const TickCompany& company,
                       double nominal_output_base, double price) {
    std::optional<double> eps = company.eps;
    std::optional<double> book = company.book_value_per_share;
    // Multiplying by a factor of exactly 1 changes no bits, so no factor needs a skip test.
    const auto scale = [&eps, &book](double factor) {
        if (eps.has_value()) *eps *= factor;
        if (book.has_value()) *book *= factor;
    };
    scale(earnings_restatement_factor(params, economy, nominal_output_base));
    const std::optional<double>& offset = company.stock.fair_value_offset;
    if (offset.has_value() && *offset != 0.0) scale(math::exp(*offset));
    scale(buyback_growth_factor(params, company, elapsed_days, eps, price));

    const ValuationInputs inputs{
        .sector_anchor_pe = company.sector_avg_pe,
        .eps = eps,
        .book_value_per_share = book,
        .revenue_growth = company.revenue_growth,
    };
    const ValuationMacro macro{
        .corporate_bond_yield = economy.corporate_bond_yield,
        .qe_pe_boost = economy.qe_pe_boost,
        .qe_assets_ratio = economy.qe_assets_ratio,
        .federal_funds_rate = economy.federal_funds_rate,
    };
    double value = compute_fair_value_at(inputs, macro, params.fair_value_book_floor,
                                         params.qe_pe_gain, params.qe_pe_stock_gain,
                                         params.neutral_discount_rate, params.rate_pe_sensitivity)
                       .fair_value;
    // Several numbers at their edges together can value past the largest double, and a deep
    // discount round to 0: held at the largest double, such a value discounts to 0, not NaN.
    value = saturated(value, 0.0, std::numeric_limits<double>::max()) *
            fair_value_vix_factor(params, economy, company.stock.beta);
    const std::optional<market::DividendState>& dividend = company.stock.dividend;
    if (dividend.has_value() && dividend->accrual != 0.0) value += dividend->accrual;
    return value;
}

double fair_value_vix_factor(const ModelParams& params, const economy::EconomyState& economy,
                             std::optional<double> beta) {
    if (params.fair_value_vix_discount == 0.0) return 1.0;
    // With smoothing on, the economy carries the excess the VIX has held, not today's.
    const double excess = params.fair_value_vix_half_life == 0.0
                              ? vix_excess(params.fair_value_vix_knee, economy.vix)
                              : economy.vix_feedback;
    if (!(excess > 0.0)) return 1.0;
    return math::exp(-excess * params.fair_value_vix_discount * beta.value_or(1.0));
}

double vix_excess(double knee, double vix) {
    return knee > 0.0 && vix > knee ? math::log(vix / knee) : 0.0;
}

}  // namespace qv
