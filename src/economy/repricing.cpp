/*
 * Carries a change of the macro state into equity prices in two passes. The first records each
 * company's fair value at the old state; the second values it again at its old price and scales
 * that price by the ratio. The marks must be taken before the state moves and are matched to the
 * roster by index, so its order must not change in between.
 */
#include "economy/repricing.h"

#include "fair_value.h"
#include "market/calendar.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <limits>

namespace qv::economy {
namespace {

constexpr int MAX_PRICE_SOLVES = 16;

double fair_value_at(const MacroView& view, const TickCompany& company, double price) {
    return tick_fair_value(view.params, view.economy, view.elapsed_days, company,
                           view.policy.nominal_output_base, price);
}

}  // namespace

std::optional<std::vector<double>> published_macro_marks(const MacroView& view) {
    if (view.params.macro_publication_repricing == 0.0) return std::nullopt;
    std::vector<double> marks;
    marks.reserve(view.roster.size());
    for (const TickCompany& company : view.roster) {
        const double price = company.stock.price;
        const bool valued =
            company.is_active() && company.stock.mispricing_s.has_value() && price > 0.0;
        // NaN keeps the company's slot, so later marks stay aligned, and it fails the
        // positive-mark test when prices are moved.
        marks.push_back(valued ? fair_value_at(view, company, price)
                               : std::numeric_limits<double>::quiet_NaN());
    }
    return marks;
}

void reprice_to_published_macro(MacroStepInputs& step, std::span<const double> marks) {
    const MacroView view = step.view();
    const double cap = step.params.price_hard_cap;
    const bool price_dependent = step.params.buyback_payout_share != 0.0;
    std::vector<double>& log = step.pending_repriced;
    const std::size_t n = marks.size() < step.roster.size() ? marks.size() : step.roster.size();
    for (std::size_t i = 0; i < n; ++i) {
        TickCompany& company = step.roster[i];
        const double before = marks[i];
        if (!(before > 0.0) || !company.is_active()) continue;
        TickStock& stock = company.stock;
        const double old_price = stock.price;
        const double now = fair_value_at(view, company, old_price);
        // A fair value that is not a positive number cannot price: NaN would otherwise floor
        // the price at 0.01.
        if (!(now > 0.0) || !std::isfinite(now) || now == before) continue;
        // The price's ratio to its old fair value is kept: price 50 on mark 40 gives k = 1.25, so
        // a new value of 44 gives 55.
        const double k = old_price / before;
        double price = market::within_price_caps(k * now, cap);
        if (price_dependent) {
            for (int solve = 0; solve < MAX_PRICE_SOLVES; ++solve) {
                // Looks for the price that equals k times the fair value at that same price,
                // stopping on exact equality or keeping the sixteenth result.
                const double next =
                    market::within_price_caps(k * fair_value_at(view, company, price), cap);
                if (next == price) break;
                price = next;
            }
        }
        stock.price = price;
        stock.high = num_max(stock.high, price);
        stock.low = num_min(stock.low, price);
        stock.market_cap = market_cap_at(price, stock.shares_outstanding);
        if (i < log.size()) log[i] = log[i] + math::log(price / old_price);
    }
}

}  // namespace qv::economy
