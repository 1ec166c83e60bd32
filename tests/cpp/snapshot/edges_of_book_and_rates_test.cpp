// Several numbers of the agents' impact memory, the maker's quote and the rate indices at their
// domains' edges together: each restore is accepted, and from it the memory (pushed by pending
// flow, netted by a fill), the maker's rungs and a rate index's day volume hold at their bounds,
// so every price stays finite and the engine's own snapshot restores to the same state hash
// after the first minute and at every close.

#include "agent_book.h"
#include "domain_bounds.h"
#include "engine/book.h"
#include "engine/engine.h"
#include "params.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::Engine;
namespace snap = qv::snapshot;

// The states of one model, built once per model.
const qv::test::EngineState& state_of(const std::string& model, const std::string& name) {
    // The cache lives for the whole test run, and the references handed out stay valid because a
    // map does not move its entries and each vector is left alone once filled.
    static std::map<std::string, std::vector<qv::test::EngineState>> built;
    auto [at, fresh] = built.try_emplace(model);
    if (fresh) at->second = qv::test::snapshot_states(*qv::ModelParams::preset(model));
    for (const qv::test::EngineState& state : at->second)
        if (state.name == name) return state;
    // A reference has no empty value to return, so a misspelt state name ends the test with an
    // exception naming it.
    throw std::logic_error("no state " + name);
}

// The table is grown to one row per company before it is indexed, so an edit works on a state
// whose memory has fewer rows. The row is a reference into the engine, so writing to it edits the
// engine itself.
qv::BookRow& memory_row(Engine& engine, std::size_t company) {
    qv::grow_rows(engine.book.memory, engine.roster.size());
    return engine.book.memory[company];
}

TEST(EdgesOfBookAndRates, TogetherTheyHoldAtTheirBoundsAndRestore) {
    struct Case {
        const char* name;
        const char* model;
        const char* state;  // "mid-day" (mid-session) or "closed"
        std::function<void(Engine&)> edit;        // written into the restored snapshot
        // Left out, this is an empty function, which tests false in the loop below, so the case
        // runs its day straight after the restore.
        std::function<void(Engine&)> then = {};  // a trade or flow on the restored engine
    };
    const std::vector<Case> cases = {
        {"a memory at its bound on a name at the largest variance displaces past a log",
         "pt-v21", "mid-day",
         [](Engine& e) {
             e.roster[1].stock.garch_variance = qv::LARGEST_VARIANCE;
             memory_row(e, 1)[qv::MEMORY_SLOW] = -qv::LARGEST_MEMORY_FLOW;
         }},
        {"a rate index's day volume and average at the largest amount", "pt-v1", "mid-day",
         [](Engine& e) {
             e.rates.instruments[0].volume = qv::LARGEST_AMOUNT;
             e.rates.instruments[0].avg_volume = qv::LARGEST_AMOUNT;
         }},
        {"pending house flow at the largest amount, paid for by the largest impact cost",
         "pt-v21", "closed",
         [](Engine& e) {
             memory_row(e, 2)[qv::MEMORY_IMPACT_COST] = qv::LARGEST_MARKET_CAP;
             memory_row(e, 2)[qv::MEMORY_PENDING_FLOW] = qv::LARGEST_AMOUNT;
         }},
        // Beyond the first cases: pairs of the same fields' edges.
        {"a fill netted against opposite fast and slow memories at their bounds", "pt-v21",
         "mid-day",
         [](Engine& e) {
             // The two memories have equal size and opposite sign, so they sum to 0 while each is
             // at its own bound; the buy that follows then meets both edges.
             memory_row(e, 0)[qv::MEMORY_FAST] = -qv::LARGEST_MEMORY_FLOW;
             memory_row(e, 0)[qv::MEMORY_SLOW] = qv::LARGEST_MEMORY_FLOW;
         },
         [](Engine& e) {
             (void)qv::test::trade_as_agent(e, "fay", 0, qv::Side::buy, 1e12, /*refill=*/true);
         }},
        {"house flow of the largest amount adds to pending flow and impact cost at their bounds",
         "pt-v21", "mid-day",
         [](Engine& e) {
             memory_row(e, 0)[qv::MEMORY_IMPACT_COST] = qv::LARGEST_MARKET_CAP;
             memory_row(e, 0)[qv::MEMORY_PENDING_FLOW] = qv::LARGEST_AMOUNT;
         },
         [](Engine& e) {
             const double price = e.roster[0].stock.price;
             e.book.add_house_flow(e.roster.size(), 0, qv::Side::buy, qv::LARGEST_AMOUNT,
                                   qv::LARGEST_AMOUNT, price);
         }},
        {"a memory at its bound pushed further by pending flow on the smallest volume", "pt-v21",
         "mid-day",
         [](Engine& e) {
             // The smallest volume goes with the largest pending flow, so a ratio of flow to
             // volume is as large as the domains allow.
             e.roster[1].stock.avg_volume = qv::SMALLEST_DIVISOR;
             memory_row(e, 1)[qv::MEMORY_FAST] = qv::LARGEST_MEMORY_FLOW;
             memory_row(e, 1)[qv::MEMORY_SLOW] = qv::LARGEST_MEMORY_FLOW;
             memory_row(e, 1)[qv::MEMORY_IMPACT_COST] = qv::LARGEST_MARKET_CAP;
             memory_row(e, 1)[qv::MEMORY_PENDING_FLOW] = qv::LARGEST_AMOUNT;
         }},
        {"a day's taken depth at the largest amount on a name of the largest volume takes more",
         "pt-v21", "mid-day",
         [](Engine& e) {
             e.roster[1].stock.avg_volume = qv::LARGEST_AMOUNT;
             qv::grow_rows(e.book.taken, e.roster.size());
             e.book.taken[1][qv::TAKEN_DEPTH_ASKS] = qv::LARGEST_AMOUNT;
             e.book.taken[1][qv::TAKEN_MM_ASKS] = qv::LARGEST_AMOUNT;
             // The maker's net has the opposite sign to its taken asks and the same size, as depth
             // bought from the maker leaves it short.
             e.book.taken[1][qv::TAKEN_MAKER_NET] = -qv::LARGEST_AMOUNT;
             memory_row(e, 1)[qv::MEMORY_FAST] = qv::LARGEST_MEMORY_FLOW;
         },
         [](Engine& e) {
             (void)qv::test::trade_as_agent(e, "fay", 1, qv::Side::buy, qv::LARGEST_AMOUNT);
         }},
        {"two names at the largest cap sum past it in the bank's watches", "pt-v21", "closed",
         [](Engine& e) {
             // Each cap is within its domain alone, but the two add up to twice
             // LARGEST_MARKET_CAP, so it is the sum that leaves the range.
             for (const std::size_t i : {0, 2}) {
                 e.roster[i].stock.price = qv::LARGEST_AMOUNT;
                 e.roster[i].stock.shares_outstanding = qv::LARGEST_AMOUNT;
                 e.roster[i].stock.market_cap = qv::LARGEST_MARKET_CAP;
             }
         }},
        {"a buy on a name at the largest price meets a mid above it", "pt-v18", "mid-day",
         [](Engine& e) {
             e.roster[2].stock.price = qv::LARGEST_AMOUNT;
             // The previous tick's price is raised along with the price, so the session does not
             // resume with a jump between the two.
             e.roster[2].stock.previous_tick_price = qv::LARGEST_AMOUNT;
             e.roster[2].stock.beta = -qv::LARGEST_BETA;
         },
         [](Engine& e) {
             (void)qv::test::trade_as_agent(e, "fay", 2, qv::Side::buy, 10.0);
         }},
        {"a sell on a name at the largest price meets a bid quoted above it", "pt-v9", "closed",
         [](Engine& e) {
             e.roster[2].stock.price = qv::LARGEST_AMOUNT;
             e.roster[2].stock.beta = -10.0;
         },
         [](Engine& e) {
             // The price is read before the sell, because the trade may move it and the fills are
             // compared with what stood before.
             const double standing = e.roster[2].stock.price;
             const qv::BookMeeting met = qv::test::trade_as_agent(e, "fay", 2, qv::Side::sell,
                                                                  1000.0);
             // Without a fill the loop below would check nothing and still pass. The assertion
             // leaves only this lambda, so the checks after it in the test still run.
             ASSERT_FALSE(met.fills.empty());
             for (const qv::AgentFill& fill : met.fills) {
                 EXPECT_LE(fill.price, met.reference);
                 EXPECT_LE(fill.price, standing);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::test::EngineState& state = state_of(c.model, c.state);
        // Two copies are taken: the edits go into one, and its snapshot is restored onto the
        // other, so the edges reach the tested engine only through restore and the shared state
        // stays as built.
        Engine source = state.engine;
        c.edit(source);
        Engine engine = state.engine;
        const qv::Outcome<snap::DayLoop> restored =
            snap::restore(engine, snap::snapshot_with(source, state.loop));
        // A refusal ends the whole test, later cases included, since the lines below read the
        // restored value.
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;
        // After a trade or flow the snapshot is checked at once, before a day's run could move the
        // numbers off their edges.
        if (c.then) {
            c.then(engine);
            EXPECT_EQ(qv::test::own_snapshot_restores(engine, restored.value(), state.engine,
                                                      "after the edit"),
                      "");
        }
        EXPECT_EQ(qv::test::whole_days_restore_themselves(engine, restored.value(), state.engine,
                                                          1),
                  "");
    }
}

}  // namespace
