/*
 * Checks that values let in at the entry points also satisfy the domains a snapshot restore
 * applies, so an accepted value cannot later be refused there. The first test walks a table that
 * pairs an entry domain with the snapshot fields its values end up in, trying the edges of the
 * domain. The second builds an engine from a small opening, confirms how betas are scaled, and
 * then compares check_universe with the scaled beta over a range of inputs.
 */
#include "binding/entry_domains.h"

#include "binding/roster.h"
#include "binding_support.h"
#include "engine/build.h"
#include "opening_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv::binding {
namespace {

using test_support::refusal_text;

constexpr double INF = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    // A reference, so the test reads the very domain the entry point is declared with; that object
    // must outlive the table.
    const snapshot::Domain& entry;
    std::vector<const char*> fields;  // the snapshot fields a value accepted here becomes
};

// Every value an entry point accepts lies in the domain of each field it becomes: at both
// edges, and at 0 where 0 stands for none.
TEST(EntryDomains, LieWithinTheDomainsRestoreChecks) {
    const Case cases[] = {
        {"price", PRICE_ENTRY,
         {"columns.price", "columns.previous_close", "columns.open", "columns.high",
          "columns.low", "rates.instruments[].level", "rates.instruments[].price",
          "rates.instruments[].previous_close", "rates.instruments[].open",
          "rates.instruments[].high", "rates.instruments[].low"}},
        {"share count", SHARE_COUNT_ENTRY,
         {"shares_outstanding", "columns.float_shares", "rates.instruments[].units_outstanding"}},
        {"listed volume", LISTED_VOLUME_ENTRY,
         {"columns.avg_volume", "rates.instruments[].avg_volume"}},
        {"set volume", SET_VOLUME_ENTRY, {"columns.avg_volume", "rates.instruments[].avg_volume"}},
        {"short interest", SHORT_INTEREST_ENTRY, {"columns.short_interest"}},
        {"per share", PER_SHARE_ENTRY,
         {"fundamentals.eps", "fundamentals.book_value_per_share"}},
        {"market cap", MARKET_CAP_ENTRY,
         {"columns.market_cap", "fed_drawdown_mcap_prev", "economy.fed_put_mcap_prev"}},
        {"beta", BETA_ENTRY, {"columns.beta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With above_low set, low itself is excluded and the lowest accepted value is the next
        // double up. For a low of 0 that is about 4.9e-324.
        const double low = c.entry.above_low ? std::nextafter(c.entry.low, INF) : c.entry.low;
        std::vector<double> edges = {low, c.entry.high};
        if (c.entry.zero_too) edges.push_back(0.0);
        for (const double edge : edges) {
            EXPECT_TRUE(snapshot::is_within(c.entry, edge)) << edge;
            for (const char* path : c.fields) {
                SCOPED_TRACE(path);
                const snapshot::FieldDomain* field = snapshot::field_domain(path, 0);
                // A path without a domain would give null, so the test must stop here before the
                // pointer is read.
                ASSERT_NE(field, nullptr);
                EXPECT_TRUE(snapshot::is_within(field->domain, edge)) << edge;
            }
        }
        // One double beyond high and one below low must be refused, so the range is no wider than
        // stated. Above 100, for instance, the next double is about 1.4e-14 away.
        EXPECT_FALSE(snapshot::is_within(c.entry, std::nextafter(c.entry.high, INF)));
        EXPECT_FALSE(snapshot::is_within(c.entry, std::nextafter(c.entry.low, -INF)));
    }
}

// The check before the build takes each beta as the build leaves it.
TEST(EntryDomains, TheUniverseCheckReadsTheBetasTheBuildHolds) {
    test::Opening opening = test::small_opening(3, test::reduced_model());
    opening.roster[1].stock.beta = 90.0;
    const Engine engine = build_from_opening(7, opening.roster, opening.economy,
                                             opening.central_bank, opening.sectors,
                                             opening.params, true);
    const std::optional<double> factor =
        beta_normalisation(opening.roster, opening.params.market_beta_normalise);
    ASSERT_TRUE(factor.has_value());
    for (std::size_t i = 0; i < opening.roster.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared exactly, not within a tolerance: the build must hold the same product of factor
        // and given beta.
        EXPECT_EQ(engine.roster[i].stock.beta, *factor * *opening.roster[i].stock.beta);
    }
    // Refused exactly where a beta the build would hold leaves its domain: on the smallest name,
    // made smaller, whose beta moves the cap-weighted mean least.
    std::size_t small = 0;
    for (std::size_t i = 1; i < opening.roster.size(); ++i) {
        if (opening.roster[i].stock.market_cap < opening.roster[small].stock.market_cap) small = i;
    }
    TickStock& small_stock = opening.roster[small].stock;
    // Shares and market cap shrink by the same 1e-4, which keeps the ratio between them.
    small_stock.shares_outstanding = small_stock.shares_outstanding * 1e-4;
    small_stock.market_cap = small_stock.market_cap * 1e-4;
    int refused = 0;
    for (const double given : {50.0, 150.0, 400.0, 2000.0, 1e6}) {
        SCOPED_TRACE(given);
        opening.roster[small].stock.beta = given;
        // The factor is worked out again in each round because the new beta is part of the mean it
        // comes from.
        const double scale =
            *beta_normalisation(opening.roster, opening.params.market_beta_normalise);
        // The bound of 100 is inclusive and applies to the scaled beta, not the given one: 400
        // with a scale of 0.25 gives exactly 100 and is accepted, while a scale of 0.3 gives 120
        // and is refused.
        const bool is_held_within = std::fabs(scale * given) <= 100.0;
        const bool is_accepted =
            refusal_text(check_universe(opening.roster, opening.params)) == "(accepted)";
        EXPECT_EQ(is_accepted, is_held_within);
        refused += is_accepted ? 0 : 1;
    }
    // The table reaches both sides of the edge.
    EXPECT_GT(refused, 0);
    // The loop tries five betas, so a count of 5 would mean none was accepted. Change this number
    // along with the list.
    EXPECT_LT(refused, 5);
}

}  // namespace
}  // namespace qv::binding
