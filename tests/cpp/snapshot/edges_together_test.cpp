// Several numbers of the macro and price-model state at their domains' edges together, each
// accepted by restore: whole days keep every price finite and the engine's own snapshot
// restoring to the same state hash after the first minute and at every close. A step that a
// neighbour's edge carries past a number's bound holds it there, and a reading that would
// overflow on its own is bounded.

#include "snapshot/domains.h"

#include "engine/engine.h"
#include "numeric.h"
#include "params.h"
#include "snapshot_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
namespace snap = qv::snapshot;

constexpr double LARGEST = std::numeric_limits<double>::max();

// The largest and the smallest value the domain of `path` holds (of its item `index`).
double highest(std::string_view path, std::size_t index = 0) {
    const snap::FieldDomain* field = snap::field_domain(path, index);
    EXPECT_NE(field, nullptr) << path;
    return field == nullptr ? 0.0 : qv::num_min(field->domain.high, LARGEST);
}
double lowest(std::string_view path, std::size_t index = 0) {
    const snap::FieldDomain* field = snap::field_domain(path, index);
    EXPECT_NE(field, nullptr) << path;
    if (field == nullptr) return 0.0;
    const snap::Domain& domain = field->domain;
    const double low =
        domain.above_low ? std::nextafter(domain.low, std::numeric_limits<double>::infinity())
                         : domain.low;
    return qv::num_max(low, -LARGEST);
}

// Each case's edits, restored onto its preset's engine in a named state (three companies, the
// rate indices and a population, after orders and fills), then whole days. Each value is its
// domain's edge as the table gives it.
TEST(EdgesTogether, MacroAndPriceModelEdgesTogetherRunAndRestore) {
    struct Case {
        const char* name;
        const char* model;
        const char* state;  // "mid-day" or "closed"
        std::uint32_t days;
        std::function<void(Engine&)> edit;
    };
    const std::vector<Case> cases = {
        {"an offset at its top with the VIX feedback at its top", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.roster[2].stock.fair_value_offset = highest("fair_value_offset");
             e.economy.vix_feedback = highest("economy.vix_feedback");
         }},
        {"the output base at its top with buybacks at their top", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.policy.nominal_output_base = highest("nominal_output_base");
             e.roster[1].stock.buyback_log_shares = highest("buyback_log_shares");
         }},
        {"the output base at its bottom with an offset at its bottom", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.policy.nominal_output_base = lowest("nominal_output_base");
             e.roster[0].stock.fair_value_offset = lowest("fair_value_offset");
         }},
        {"the output base at its bottom with an offset at its bottom, an earlier model",
         "pt-v20", "closed", 5,
         [](Engine& e) {
             e.policy.nominal_output_base = lowest("nominal_output_base");
             e.roster[0].stock.fair_value_offset = lowest("fair_value_offset");
         }},
        {"every factor of a valuation at its top, with the deepest VIX discount", "pt-v21",
         "closed", 5,
         [](Engine& e) {
             e.roster[0].eps = highest("fundamentals.eps");
             e.roster[0].stock.fair_value_offset = highest("fair_value_offset");
             e.roster[0].stock.buyback_log_shares = highest("buyback_log_shares");
             e.roster[0].stock.beta = highest("columns.beta");
             e.economy.earnings_cycle = highest("economy.earnings_cycle");
             e.policy.nominal_output_base = lowest("nominal_output_base");
             e.economy.vix_feedback = highest("economy.vix_feedback");
         }},
        {"the output base at its bottom, a company without earnings or book", "pt-v21",
         "closed", 5,
         [](Engine& e) {
             e.policy.nominal_output_base = lowest("nominal_output_base");
             e.roster[0].eps = 0.0;
             e.roster[0].book_value_per_share = 0.0;
         }},
        {"the anticipation's drift at its bottom, output near 0", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.cycle.anticipation_drift = lowest("economy.anticipation_drift");
             e.economy.gdp = lowest("economy.gdp");
         }},
        {"a beta at its bottom, the VIX and its feedback at their tops", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.roster[2].stock.beta = lowest("columns.beta");
             e.economy.vix = highest("economy.vix");
             e.economy.vix_feedback = highest("economy.vix_feedback");
         }},
        {"a momentum and an attribution at their tops in the session", "pt-v1", "mid-day", 5,
         [](Engine& e) {
             e.roster[2].stock.mispricing_momentum = highest("columns.mispricing_momentum");
             e.names.tick.attribution[2][1] = highest("attribution");
         }},
        {"a mispricing at its top, its last close at its bottom", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.roster[1].stock.mispricing_s = highest("columns.mispricing_s");
             e.roster[1].stock.mispricing_s_prev_close =
                 lowest("columns.mispricing_s_prev_close");
         }},
        {"the policy path and inflation at their tops", "pt-v21", "closed", 5,
         [](Engine& e) {
             e.policy.treasury_policy_path = highest("treasury_policy_path");
             e.economy.inflation_rate = highest("economy.inflation_rate");
         }},
        {"the earnings cycle at its bottom, the owed easing at its top", "pt-v21", "closed", 30,
         [](Engine& e) {
             e.economy.earnings_cycle = lowest("economy.earnings_cycle");
             e.economy.fed_put_owed = highest("economy.fed_put_owed");
         }},
        {"the owed easing at its bottom", "pt-v21", "closed", 30,
         [](Engine& e) { e.economy.fed_put_owed = lowest("economy.fed_put_owed"); }},
        {"the day factor at its top in the session", "pt-v3", "mid-day", 1,
         [](Engine& e) {
             e.volatility.market_variance.day_factor = highest("market_variance", 1);
         }},
        {"the market's daily variance at its top before an open", "pt-v21", "closed", 1,
         [](Engine& e) {
             e.volatility.market_variance.variance = highest("market_variance", 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::test::edited_state_restores_itself(*ModelParams::preset(c.model), c.state,
                                                         c.edit, c.days),
                  "");
    }
}

}  // namespace
