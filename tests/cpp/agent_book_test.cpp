/*
 * Pins down the book-keeping around agents' orders and the price impact that bounds displayed
 * depth. The tests move from parsing names, through the flows and rows BookState records, to
 * remove_front on a real order book, then to the impact law and its inverse, and last to
 * MemoryBound, which relies on that law. Most tests walk a table of named cases and build fresh
 * state for each, so cases don't influence one another and a failure names its case. The law and
 * bound tests share law_params, which fixes the coefficients so that expected values can be worked
 * out by hand.
 */
#include "agent_book.h"

#include "invariant.h"
#include "order_book.h"
#include "params.h"
#include "portable_math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::AgentOrder;
using qv::BookOrder;
using qv::BookRow;
using qv::BookState;
using qv::Liquidity;
using qv::MemoryBound;
using qv::ModelParams;
using qv::OrderBook;
using qv::RestMode;
using qv::Side;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The default preset with the three coefficients the impact law reads set by hand.
ModelParams law_params(double coefficient, double exponent, double crossover) {
    // A copy, so the edits below stay with the caller; parameters other than these three keep the
    // preset's values.
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.impact_memory_coefficient = coefficient;
    params.book_depth_exponent = exponent;
    params.impact_memory_crossover = crossover;
    return params;
}

// `remaining` fills both the original size and what is left, so the order starts unfilled. A test
// that needs a partly filled order changes `quantity` afterwards.
BookOrder resting(std::optional<std::string> order_id, std::string owner, double price,
                  double remaining, std::uint64_t sequence, std::uint32_t part, Side side) {
    return BookOrder{std::move(order_id), std::move(owner), price, remaining, remaining,
                     sequence, part, side};
}

// Side and amounts are fixed because the tests that use this look at the id, agent, ticker and
// mode, or just at whether an order is present.
AgentOrder waiting(std::string order_id, std::string agent, std::string ticker, RestMode mode,
                   std::uint64_t sequence) {
    return AgentOrder{std::move(order_id), std::move(agent), std::move(ticker), Side::buy, 10.0,
                      5.0, 5.0, sequence, mode};
}

// Compared with the input's total to show that slicing neither loses nor invents shares.
double slice_total(const std::vector<BookOrder>& slices) {
    double total = 0.0;
    for (const BookOrder& slice : slices) total += slice.remaining;
    return total;
}

}  // namespace

// A text may be a rest mode, a liquidity role, both or neither; "range" is the one accepted by
// both parsers. Case and trailing spaces count, so "Queue" and "queue " are refused.
TEST(AgentBook, ParsesModesAndRolesByExactText) {
    struct Case {
        const char* text;
        std::optional<RestMode> mode;
        std::optional<Liquidity> liquidity;
    };
    const Case cases[] = {
        {"queue", RestMode::queue, std::nullopt},
        {"range", RestMode::range, Liquidity::range},
        {"taker", std::nullopt, Liquidity::taker},
        {"maker", std::nullopt, Liquidity::maker},
        {"Queue", std::nullopt, std::nullopt},
        {"RANGE", std::nullopt, std::nullopt},
        {"Taker", std::nullopt, std::nullopt},
        {"queue ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing whole optionals catches a text accepted by the wrong parser as well as one
        // wrongly refused.
        EXPECT_EQ(qv::parse_rest_mode(c.text), c.mode);
        EXPECT_EQ(qv::parse_liquidity(c.text), c.liquidity);
        // A name is checked only where parsing is expected to succeed; it must give back the exact
        // text that was parsed.
        if (c.mode) {
            EXPECT_EQ(qv::rest_mode_name(*c.mode), c.text);
        }
        if (c.liquidity) {
            EXPECT_EQ(qv::liquidity_name(*c.liquidity), c.text);
        }
    }
}

// A quantity that is zero, negative or NaN must return before anything is touched, including the
// growth of the rows.
TEST(BookState, HouseFlowOfNoQuantityChangesNothing) {
    struct Case {
        const char* name;
        double quantity;
        std::size_t rows_before;
    };
    const Case cases[] = {
        {"zero, no rows", 0.0, 0},
        {"negative zero, no rows", -0.0, 0},
        {"negative, no rows", -5.0, 0},
        {"NaN, no rows", kNan, 0},
        {"zero, short rows", 0.0, 1},
        {"negative, short rows", -5.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BookState state;
        qv::grow_rows(state.memory, c.rows_before);
        // Four rows are asked for, so growing them before testing the quantity would show in the
        // size. The price differs from the reference, so a cost booked by mistake would show too.
        state.add_house_flow(4, 0, Side::buy, c.quantity, 101.0, 100.0);
        ASSERT_EQ(state.memory.size(), c.rows_before);
        for (const BookRow& row : state.memory) EXPECT_EQ(row, BookRow{});
    }
}

// With a quantity of 100, pending flow is +100 for a buy and -100 for a sell, and the cost is that
// signed flow times ln(price / reference). A buy at 200 against 100 costs 100 × ln 2; a sell at 50
// costs -100 × ln 0.5, the same amount. A price or reference that has no usable logarithm leaves
// the cost at zero but still books the flow.
TEST(BookState, HouseFlowBooksPendingFlowAndImpactCost) {
    constexpr double ln2 = 0.6931471805599453;
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t index;
        Side side;
        double price;
        double reference;
        std::size_t expected_rows;
        double pending;  // slot [4] of row `index`, when it exists
        double cost;     // slot [3]
    };
    const Case cases[] = {
        {"buy above the reference", 3, 1, Side::buy, 200.0, 100.0, 3, 100.0, 100.0 * ln2},
        {"sell below the reference", 3, 1, Side::sell, 50.0, 100.0, 3, -100.0, 100.0 * ln2},
        {"at the reference", 3, 1, Side::buy, 100.0, 100.0, 3, 100.0, 0.0},
        {"reference zero", 3, 1, Side::buy, 200.0, 0.0, 3, 100.0, 0.0},
        {"reference NaN", 3, 1, Side::sell, 200.0, kNan, 3, -100.0, 0.0},
        {"price zero", 3, 1, Side::buy, 0.0, 100.0, 3, 100.0, 0.0},
        {"price negative", 3, 1, Side::sell, -1.0, 100.0, 3, -100.0, 0.0},
        {"index at the rows", 3, 3, Side::buy, 200.0, 100.0, 3, 0.0, 0.0},
        {"no rows asked", 0, 0, Side::buy, 200.0, 100.0, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BookState state;
        // Starting from no rows shows that the call itself grows them to `rows`, even when the
        // index lies past the end and nothing is booked.
        state.add_house_flow(c.rows, c.index, c.side, 100.0, c.price, c.reference);
        ASSERT_EQ(state.memory.size(), c.expected_rows);
        for (std::size_t i = 0; i < state.memory.size(); ++i) {
            const BookRow& row = state.memory[i];
            // False for every row when the index is out of range, so those cases expect zeros
            // throughout.
            const bool booked = i == c.index;
            EXPECT_EQ(row[0], 0.0);
            EXPECT_EQ(row[1], 0.0);
            EXPECT_EQ(row[2], 0.0);
            // The cost comes through a logarithm and gets a few units of rounding slack; the
            // pending flow is a plain sum and must match exactly.
            EXPECT_DOUBLE_EQ(row[qv::MEMORY_IMPACT_COST], booked ? c.cost : 0.0);
            EXPECT_EQ(row[qv::MEMORY_PENDING_FLOW], booked ? c.pending : 0.0);
        }
    }
}

// Zero price and reference keep the cost out of the way, leaving the flow: 30 bought less 50 sold
// is -20.
TEST(BookState, HouseFlowAccumulatesAndNeverShrinksRows) {
    BookState state;
    state.add_house_flow(4, 2, Side::buy, 30.0, 0.0, 0.0);
    // Index 2 lies beyond the two rows asked for but within the four held, so it must still be
    // booked.
    state.add_house_flow(2, 2, Side::sell, 50.0, 0.0, 0.0);  // rows asked below those held
    ASSERT_EQ(state.memory.size(), 4u);
    EXPECT_EQ(state.memory[2][qv::MEMORY_PENDING_FLOW], -20.0);
    state.add_house_flow(6, 0, Side::buy, 1.0, 0.0, 0.0);  // grows although row 0 existed
    ASSERT_EQ(state.memory.size(), 6u);
    EXPECT_EQ(state.memory[0][qv::MEMORY_PENDING_FLOW], 1.0);
    // Rows added by growth start at zero.
    EXPECT_EQ(state.memory[5], BookRow{});
}

// Each amount is within bounds by itself and only the sum goes past: 1e50 twice would be 2e50, and
// 7e49 twice 1.4e50. Both totals must stop at 1e50. The empty agent name is a key like any other,
// so a single entry results.
TEST(BookState, AFlowsSumHoldsAtTheLargestAmount) {
    BookState state;
    for (int i = 0; i < 2; ++i) {
        state.add_flow("", "ACME", Side::buy, 1e50);
        state.add_flow("", "ACME", Side::sell, 7e49);
    }
    ASSERT_EQ(state.flows.size(), 1u);
    EXPECT_EQ(state.flows[0].bought, 1e50);
    EXPECT_EQ(state.flows[0].sold, 1e50);
}

// An entry belongs to an agent and ticker pair. Alice's second ACME buy joins her first, 10 + 5 =
// 15, while her BOLT sale opens a new entry after Bob's. Bought and sold stay separate totals and
// aren't netted.
TEST(BookState, FlowsKeepFirstAppearanceOrderAndAccumulate) {
    BookState state;
    state.add_flow("alice", "ACME", Side::buy, 10.0);
    state.add_flow("bob", "ACME", Side::sell, 4.0);
    state.add_flow("alice", "BOLT", Side::sell, 3.0);
    state.add_flow("alice", "ACME", Side::buy, 5.0);
    state.add_flow("alice", "ACME", Side::sell, 2.0);
    state.add_flow("carol", "ACME", Side::buy, 1.0);

    struct Expected {
        const char* agent;
        const char* ticker;
        double bought;
        double sold;
    };
    const Expected expected[] = {
        {"alice", "ACME", 15.0, 2.0},
        {"bob", "ACME", 0.0, 4.0},
        {"alice", "BOLT", 0.0, 3.0},
        {"carol", "ACME", 1.0, 0.0},
    };
    // The size must match before the loop, which indexes `expected` by position in the flows.
    ASSERT_EQ(state.flows.size(), std::size(expected));
    for (std::size_t i = 0; i < state.flows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.flows[i].agent, expected[i].agent);
        EXPECT_EQ(state.flows[i].ticker, expected[i].ticker);
        EXPECT_EQ(state.flows[i].bought, expected[i].bought);
        EXPECT_EQ(state.flows[i].sold, expected[i].sold);
    }
}

// Pristine depends on content, not on size: rows that hold zeros don't count, whereas one entry in
// a list does, even a flow of quantity 0.
TEST(BookState, PristineUntilAnythingIsRecorded) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*touch)(BookState&);
        bool pristine;
    };
    // Slots are compared with zero exactly. Negative zero equals zero and passes; 1e-300 is tiny
    // but not zero, and NaN equals nothing, so both end the pristine state.
    const Case cases[] = {
        {"untouched", [](BookState&) {}, true},
        {"zero rows grown",
         [](BookState& s) {
             qv::grow_rows(s.taken, 3);
             qv::grow_rows(s.memory, 3);
         },
         true},
        {"negative zero in a row",
         [](BookState& s) {
             qv::grow_rows(s.memory, 1);
             s.memory[0][2] = -0.0;
         },
         true},
        {"order counter", [](BookState& s) { s.sequence = 1; }, false},
        {"fill counter", [](BookState& s) { s.fill_sequence = 1; }, false},
        {"waiting order",
         [](BookState& s) { s.orders.push_back(waiting("o", "a", "T", RestMode::range, 0)); },
         false},
        {"flow", [](BookState& s) { s.add_flow("a", "T", Side::buy, 0.0); }, false},
        {"fill", [](BookState& s) { s.fills.emplace_back(); }, false},
        {"impact", [](BookState& s) { s.impacts.emplace_back(); }, false},
        {"taken slot",
         [](BookState& s) {
             qv::grow_rows(s.taken, 2);
             s.taken[1][qv::TAKEN_MAKER_NET] = -1.0;
         },
         false},
        {"memory slot",
         [](BookState& s) {
             qv::grow_rows(s.memory, 2);
             s.memory[1][qv::MEMORY_FAST] = 1e-300;
         },
         false},
        {"NaN in a row",
         [](BookState& s) {
             qv::grow_rows(s.taken, 1);
             s.taken[0][0] = kNan;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BookState state;
        c.touch(state);
        EXPECT_EQ(state.is_pristine(), c.pristine);
    }
}

// The filters return positions in `orders`, in ascending order, rather than copies of the orders.
// Matching is by exact text.
TEST(BookState, FiltersWaitingOrders) {
    BookState state;
    state.orders = {
        waiting("a-1", "alice", "ACME", RestMode::queue, 0),
        waiting("b-1", "bob", "ACME", RestMode::range, 1),
        waiting("a-2", "alice", "BOLT", RestMode::range, 2),
        waiting("c-1", "carol", "CORE", RestMode::queue, 3),
        waiting("a-3", "alice", "DUNE", RestMode::range, 4),
    };
    using Positions = std::vector<std::size_t>;
    EXPECT_EQ(state.orders_of("alice"), (Positions{0, 2, 4}));
    EXPECT_EQ(state.orders_of("bob"), (Positions{1}));
    EXPECT_EQ(state.orders_of("Alice"), Positions{});
    // No agent means no filter, unlike a name that nobody has, which gives an empty list.
    EXPECT_EQ(state.orders_of(std::nullopt), (Positions{0, 1, 2, 3, 4}));

    Positions range{7, 7, 7, 7, 7, 7, 7, 7};  // stale content is replaced
    state.range_orders(range);
    EXPECT_EQ(range, (Positions{1, 2, 4}));

    struct Case {
        const char* text;
        bool is_order_id;
        bool has_queue_order;  // read as a ticker
    };
    // ACME has a waiting order of each mode and CORE a queue order, so both count; BOLT and DUNE
    // have range orders alone. "a-" is a prefix of real ids and must not match.
    const Case cases[] = {
        {"a-2", true, false},  {"c-1", true, false},   {"a-", false, false},
        {"ACME", false, true}, {"CORE", false, true},  {"BOLT", false, false},  // range only
        {"DUNE", false, false}, {"acme", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(state.has_order_id(c.text), c.is_order_id);
        EXPECT_EQ(state.has_queue_order(c.text), c.has_queue_order);
    }
}

// Removal passes over other owners' orders. For 150 of "depth", the 100 at 10.01 goes entirely and
// the remaining 50 comes off the 100 at 9.99, while both "mm" orders stay. Asking for more than
// the owner has removes all of it and drops the excess.
TEST(RemoveFront, ConsumesOneOwnersOrdersBestFirst) {
    struct Case {
        const char* name;
        Side side;
        const char* owner;
        double quantity;
        std::vector<double> remaining;  // the side afterwards, best first
        std::vector<std::uint64_t> sequences;
    };
    // Bids (best first): mm 100 @10.02 (sequence 0), depth 100 @10.01 (1), mm 40 @10.00 (2),
    // depth 100 @9.99 (3). Asks: depth 70 @10.05 (4), mm 20 @10.06 (5).
    const Case cases[] = {
        {"depth 150 against 100 and 100", Side::buy, "depth", 150.0, {100, 40, 50}, {0, 2, 3}},
        {"mm beyond its size", Side::buy, "mm", 500.0, {100, 100}, {1, 3}},
        {"exactly one order", Side::buy, "mm", 100.0, {100, 40, 100}, {1, 2, 3}},
        {"owner by exact text", Side::buy, "MM", 50.0, {100, 100, 40, 100}, {0, 1, 2, 3}},
        {"asks for a sell", Side::sell, "depth", 30.0, {40, 20}, {4, 5}},
        {"zero", Side::buy, "depth", 0.0, {100, 100, 40, 100}, {0, 1, 2, 3}},
        {"negative", Side::buy, "depth", -10.0, {100, 100, 40, 100}, {0, 1, 2, 3}},
        {"NaN", Side::buy, "depth", kNan, {100, 100, 40, 100}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The six posts take sequences 0 to 5 across both sides, and the expected lists identify
        // the survivors by these numbers. Changing the order of the posts changes the table.
        OrderBook book("ACME-0", 10.03);
        book.post_limit(Side::buy, "mm", std::nullopt, 10.02, 100.0);
        book.post_limit(Side::buy, "depth", std::nullopt, 10.01, 100.0);
        book.post_limit(Side::buy, "mm", std::nullopt, 10.00, 40.0);
        book.post_limit(Side::buy, "depth", std::nullopt, 9.99, 100.0);
        book.post_limit(Side::sell, "depth", std::nullopt, 10.05, 70.0);
        book.post_limit(Side::sell, "mm", std::nullopt, 10.06, 20.0);
        // Taken before the call so that the untouched side can be checked afterwards.
        const std::size_t other_count = book.orders(qv::opposite(c.side)).size();

        qv::remove_front(book, c.side, c.owner, c.quantity);

        std::vector<double> remaining;
        std::vector<std::uint64_t> sequences;
        for (const BookOrder& order : book.orders(c.side)) {
            remaining.push_back(order.remaining);
            sequences.push_back(order.sequence);
        }
        // The sizes are whole numbers, so exact comparison is sound.
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(sequences, c.sequences);
        EXPECT_EQ(book.orders(qv::opposite(c.side)).size(), other_count);
    }
}

// The sweep covers the whole side, not just the owner named in the call. Alice's emptied order
// disappears although "depth" is the one being reduced, from 100 to 99, which leaves two bids.
TEST(RemoveFront, SweepsEveryExhaustedOrderOfTheSide) {
    OrderBook book("ACME-0", 10.0);
    book.post_limit(Side::buy, "mm", std::nullopt, 10.02, 100.0);
    book.post_limit(Side::buy, "alice", std::nullopt, 10.01, 5.0);
    book.post_limit(Side::buy, "depth", std::nullopt, 10.00, 100.0);
    // Set directly, so the exhausted order is still in the book when remove_front runs.
    book.bids[1].remaining = 0.0;  // exhausted, another owner

    qv::remove_front(book, Side::buy, "depth", 1.0);
    ASSERT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.bids[0].owner, "mm");
    EXPECT_EQ(book.bids[1].remaining, 99.0);

    // Without a positive quantity nothing happens, not even the sweep.
    book.bids[0].remaining = 0.0;
    qv::remove_front(book, Side::buy, "depth", 0.0);
    EXPECT_EQ(book.bids.size(), 2u);
}

TEST(ImpactLaw, TableAndInverse) {
    // Y × σ = 0.01 wherever the law is on, so the expected values are exact decimals.
    struct Case {
        const char* name;
        double coefficient;
        double exponent;
        double crossover;
        double sigma;
        double z;
        double g;
    };
    const Case cases[] = {
        {"square root, buying", 0.5, 0.5, 0.0, 0.02, 0.25, 0.005},
        {"square root, selling", 0.5, 0.5, 0.0, 0.02, -0.25, -0.005},
        {"exponent 0 read as 0.5", 0.5, 0.0, 0.0, 0.02, 0.25, 0.005},
        {"exponent 0 read as 0.5, selling", 0.5, 0.0, 0.0, 0.02, -0.25, -0.005},
        {"linear exponent", 0.5, 1.0, 0.0, 0.02, 0.25, 0.0025},
        {"knee off, small z", 0.5, 0.5, 0.0, 0.02, 0.01, 0.001},
        {"negative knee is off", 0.5, 0.5, -1.0, 0.02, 0.01, 0.001},
        {"below the knee", 0.5, 0.5, 0.04, 0.02, 0.01, 0.0005},
        {"below the knee, selling", 0.5, 0.5, 0.04, 0.02, -0.01, -0.0005},
        {"at the knee", 0.5, 0.5, 0.04, 0.02, 0.04, 0.002},
        {"above the knee", 0.5, 0.5, 0.04, 0.02, -0.25, -0.005},
        {"below the knee, exponent 0", 0.5, 0.0, 0.04, 0.02, 0.01, 0.0005},
        {"below the knee, linear", 0.5, 1.0, 0.04, 0.02, 0.01, 0.0001},
        {"z zero", 0.5, 0.5, 0.04, 0.02, 0.0, 0.0},
        {"sigma zero", 0.5, 0.5, 0.0, 0.0, 0.25, 0.0},
        {"sigma negative", 0.5, 0.5, 0.0, -0.02, 0.25, 0.0},
        {"coefficient zero", 0.0, 0.5, 0.0, 0.02, 0.25, 0.0},
        {"coefficient negative", -0.5, 0.5, 0.04, 0.02, -0.25, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelParams params = law_params(c.coefficient, c.exponent, c.crossover);
        const double g = qv::impact_law(params, c.sigma, c.z);
        EXPECT_DOUBLE_EQ(g, c.g);
        // Zero displacement maps to zero flow whether or not the law is on.
        EXPECT_EQ(qv::impact_law_inverse(params, c.sigma, 0.0), 0.0);
        // A σ or coefficient that isn't positive switches the law off. It then has no true
        // inverse, and any displacement must give 0 rather than a division by zero.
        const bool law_on = c.sigma > 0.0 && c.coefficient > 0.0;
        if (law_on) {
            // Recovering z from the computed g checks the two functions against each other on both
            // sides of the knee.
            EXPECT_NEAR(qv::impact_law_inverse(params, c.sigma, g), c.z, 1e-12);
        } else {
            EXPECT_EQ(qv::impact_law_inverse(params, c.sigma, 0.003), 0.0);
            EXPECT_EQ(qv::impact_law_inverse(params, c.sigma, -0.003), 0.0);
        }
    }
}

// The round trip is checked from both ends, displacement to flow and back, then flow to
// displacement and back, so an error confined to one function shows up.
TEST(ImpactLaw, InverseRoundTripsAcrossSignsAndTheKnee) {
    struct Law {
        const char* name;
        double coefficient;
        double exponent;
        double crossover;
        double sigma;
    };
    // The knees lie among the displacements tried below. For the second law, g at the knee is
    // 0.01365 × 0.001^0.6, about 2.16e-4, so 2.1e-4 falls just under it and 1e-3 above.
    const Law laws[] = {
        {"square root, no knee", 0.65, 0.5, 0.0, 0.021},
        {"exponent 0.6, knee", 0.65, 0.6, 0.001, 0.021},
        {"exponent 0 read as 0.5, knee", 1.3, 0.0, 0.01, 0.0137},
        {"exponent above 1, knee", 0.2, 1.4, 0.05, 0.03},
    };
    // Displacements from far below any knee to far above, both signs.
    const double xs[] = {1e-9, 3e-7, 1e-5, 2.1e-4, 1e-3, 0.0137, 0.2, 1.5};
    for (const Law& law : laws) {
        SCOPED_TRACE(law.name);
        const ModelParams params = law_params(law.coefficient, law.exponent, law.crossover);
        // Starting at zero also makes the first inverse prove that it is positive.
        double previous = 0.0;
        for (const double magnitude : xs) {
            for (const double x : {magnitude, -magnitude}) {
                SCOPED_TRACE(x);
                const double z = qv::impact_law_inverse(params, law.sigma, x);
                EXPECT_EQ(z < 0.0, x < 0.0);
                // Tolerances scale with the value; a fixed one would accept nearly anything at
                // 1e-9.
                EXPECT_NEAR(qv::impact_law(params, law.sigma, z), x, 1e-12 * magnitude);
                EXPECT_NEAR(qv::impact_law_inverse(params, law.sigma,
                                                   qv::impact_law(params, law.sigma, z)),
                            z, 1e-12 * std::fabs(z));
            }
            // The law is increasing, so its inverse is too.
            const double z = qv::impact_law_inverse(params, law.sigma, magnitude);
            EXPECT_GT(z, previous);
            previous = z;
        }
    }
}

namespace {

// Y × σ = 0.01, square root, no knee; V = 10000 shares around P0 = 100.
constexpr double kVolume = 10000.0;
constexpr double kReference = 100.0;

// The price at which an order's room reaches |position| days of volume, above the reference for a
// positive position and below it for a negative one. 0.5 gives 100 × exp(0.01 × √0.5), about
// 100.71, and -0.5 about 99.30.
double memory_price(double position) {
    const double z = position < 0.0 ? -position : position;
    const double g = 0.01 * qv::math::sqrt(z);
    return kReference * qv::math::exp(position < 0.0 ? -g : g);
}

}  // namespace

// Room is counted from the reference across the whole side, so shares given at better prices use
// up part of it. Whatever exceeds an order's room moves to worse prices, slice by slice, and asks
// and bids must mirror each other.
TEST(MemoryBound, KeepsTheRoomAndSlicesTheRest) {
    const ModelParams params = law_params(0.5, 0.5, 0.0);
    struct Case {
        const char* name;
        Side side;
        double sign;  // + asks, - bids
        double prices[3];  // the slices beyond the room, whole cents away from the mid
    };
    const Case cases[] = {
        {"asks", Side::sell, 1.0, {100.80, 100.89, 100.94}},
        {"bids", Side::buy, -1.0, {99.21, 99.12, 99.07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A better order inside the room at 0.1 V, then the order whose room ends at 0.5 V.
        const double better_price = memory_price(c.sign * 0.1);
        // At this price the side may give 5000 shares in total, so 8000 can't all stay.
        const double price = memory_price(c.sign * 0.5);
        std::vector<BookOrder> side_orders = {
            resting(std::nullopt, "mm", better_price, 600.0, 3, 0, c.side),
            resting("agent-9", "alice", price, 8000.0, 7, 0, c.side),
        };
        side_orders[0].quantity = 900.0;  // partly filled: a slice's quantity is its size
        // Neither memory nor held displacement, so the room starts at zero flow.
        const MemoryBound bound{params, 0.02, kVolume, kReference, 0.0, 0.0};
        const std::vector<BookOrder> out = bound.apply(side_orders, c.side, "ACME-0");

        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(out[0].price, better_price);
        EXPECT_EQ(out[0].remaining, 600.0);
        // 0.5 V less the 600 the better order used stays at its own price.
        EXPECT_EQ(out[1].price, price);
        EXPECT_NEAR(out[1].remaining, 4400.0, 1e-6);
        // Then slices of a quarter of what the side has given: 1250, 1562.5, and the rest.
        const double sizes[] = {1250.0, 1562.5, 787.5};
        // A slice is priced where it ends, rounded to a cent away from the mid. The first ends at
        // 6250 shares: 100 × exp(0.01 × √0.625) is about 100.794, so 100.80. Its size is 5000 / 4,
        // the next is 6250 / 4, and the last takes the 787.5 left over.
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[2 + i].price, c.prices[i]);
            EXPECT_NEAR(out[2 + i].remaining, sizes[i], 1e-6);
        }
        // 600 + 8000: nothing is lost in the split.
        EXPECT_NEAR(slice_total(out), 8600.0, 1e-9);
        for (const BookOrder& slice : out) {
            EXPECT_EQ(slice.quantity, slice.remaining);
            EXPECT_EQ(slice.side, c.side);
        }
    }
}

// At this price the room is 0.5 days of volume, which the memory has already used up, so no share
// keeps the order's own price.
TEST(MemoryBound, FullMemoryLeavesNoRoom) {
    // Agents bought half a day's volume: the ask at the 0.5 V point is all repriced above it.
    const ModelParams params = law_params(0.5, 0.5, 0.0);
    const double price = memory_price(0.5);
    const std::vector<BookOrder> side_orders = {
        resting("agent-9", "alice", price, 8000.0, 7, 0, Side::sell)};
    const MemoryBound bound{params, 0.02, kVolume, kReference, 0.5, 0.0};
    const std::vector<BookOrder> out = bound.apply(side_orders, Side::sell, "ACME-0");

    // Enough slices to see sizes grow, checked first because front() needs a nonempty list.
    ASSERT_GT(out.size(), 10u);
    EXPECT_EQ(out.front().price, 100.71);  // the first share past 0.5 V, rounded up
    double given = 0.0;
    double last_price = price;
    for (std::size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        const BookOrder& slice = out[k];
        EXPECT_GT(slice.price, price);
        EXPECT_GE(slice.price, last_price);
        EXPECT_EQ(slice.price, std::round(slice.price * 100.0) / 100.0);
        // The minimum is 1e-4 × 10000 = 1 share, and a quarter of what was given takes over once
        // that is larger. The first five slices are 1 share each, the sixth is 5 / 4 = 1.25, and
        // sizes grow from there, which keeps the number of slices small.
        const double floor_size = std::max(1e-4 * kVolume, 0.25 * given);
        if (k + 1 < out.size()) {
            EXPECT_EQ(slice.remaining, floor_size);
        } else {
            // The last slice takes what is left, which may be less than a full step.
            EXPECT_LE(slice.remaining, floor_size);
        }
        // One order's slices: its sequence, parts 0, 1, 2, ... and the id it was given.
        EXPECT_EQ(slice.sequence, 7u);
        EXPECT_EQ(slice.part, k);
        EXPECT_EQ(slice.order_id, std::optional<std::string>("agent-9"));
        EXPECT_EQ(slice.owner, "alice");
        given += slice.remaining;
        last_price = slice.price;
    }
    EXPECT_DOUBLE_EQ(given, 8000.0);
}

// The first slice keeps the order's own id and part. Later slices count parts from 1, and if the
// order was itself a slice, its label becomes their id, so labels nest: part 3 of an unnamed order
// yields "ACME-0-5.3.1". An unnamed whole order stays unnamed, since its sequence already
// identifies it.
TEST(MemoryBound, SlicesAreLabelledAndNest) {
    // Memory 0.5 prices every share beyond the orders, so each splits into several slices.
    const ModelParams params = law_params(0.5, 0.5, 0.0);
    struct Case {
        const char* name;
        std::optional<std::string> order_id;
        std::uint32_t part;
        const char* first_label;
        const char* further_id;  // nullptr: none
        const char* second_label;
    };
    const Case cases[] = {
        {"unnamed whole order", std::nullopt, 0, "ACME-0-5", nullptr, "ACME-0-5.1"},
        {"named whole order", "agent-9", 0, "agent-9", "agent-9", "agent-9.1"},
        {"unnamed slice", std::nullopt, 3, "ACME-0-5.3", "ACME-0-5.3", "ACME-0-5.3.1"},
        {"named slice", "agent-9", 2, "agent-9.2", "agent-9.2", "agent-9.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BookOrder> side_orders = {
            resting(c.order_id, "depth", 100.5, 3.0, 5, c.part, Side::sell)};
        const MemoryBound bound{params, 0.02, kVolume, kReference, 0.5, 0.0};
        const std::vector<BookOrder> out = bound.apply(side_orders, Side::sell, "ACME-0");

        // With no room left, 3 shares split into three slices of the 1-share minimum.
        ASSERT_EQ(out.size(), 3u);
        // Used only to render labels, so it holds no orders; its name supplies the prefix for
        // unnamed ones.
        const OrderBook book("ACME-0", std::nullopt);
        EXPECT_EQ(out[0].order_id, c.order_id);
        EXPECT_EQ(out[0].part, c.part);
        EXPECT_EQ(book.label(out[0]), c.first_label);
        // Built outside the comparison because a null pointer here stands for "no id" and must not
        // become a string.
        const std::optional<std::string> further =
            c.further_id ? std::optional<std::string>(c.further_id) : std::nullopt;
        for (std::size_t k = 1; k < out.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(out[k].order_id, further);
            EXPECT_EQ(out[k].part, k);
            EXPECT_EQ(out[k].sequence, 5u);
            EXPECT_EQ(out[k].owner, "depth");
        }
        EXPECT_EQ(book.label(out[1]), c.second_label);
    }
}

// Rounding and fresh room can each suggest a price better than the order's own or the slice before
// it. Either would put the output out of best-first order, so the worse price has to win.
TEST(MemoryBound, SliceNeverBetterThanItsOrderOrTheSliceBefore) {
    struct Case {
        const char* name;
        Side side;
        double sigma;
        double reference;
        double memory;
        std::vector<double> prices;  // the side's orders, best first
        std::vector<double> remaining;
        std::vector<double> expected;  // the first slices' prices
    };
    // In the last two cases one share moves the price to 100 × exp(0.01005 × 0.01), about
    // 100.01005. That is just past a cent, so the ask rounds up to 100.02. The second order has
    // room for about 1.2 more shares at 100.015, which the previous slice overrides.
    const Case cases[] = {
        // No room, and σ so small that every slice rounds onto the reference's cent, which
        // would be better than the order's own price: the order's price holds.
        {"asks, own price", Side::sell, 1e-11, 100.01, 0.5, {100.0100000001}, {2.0},
         {100.0100000001, 100.0100000001}},
        {"bids, own price", Side::buy, 1e-11, 100.01, -0.5, {100.0099999999}, {2.0},
         {100.0099999999, 100.0099999999}},
        // The first order's one slice rounds to 100.02 (99.98); the next order has room at
        // its own 100.015 (99.985), better than the slice before it: the slice before holds.
        {"asks, slice before", Side::sell, 0.0201, 100.0, 0.0, {100.0, 100.015}, {1.0, 10.0},
         {100.02, 100.02}},
        {"bids, slice before", Side::buy, 0.0201, 100.0, 0.0, {100.0, 99.985}, {1.0, 10.0},
         {99.98, 99.98}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelParams params = law_params(0.5, 0.5, 0.0);
        std::vector<BookOrder> side_orders;
        for (std::size_t i = 0; i < c.prices.size(); ++i) {
            // The index serves as the sequence, so orders at the front of the side are also the
            // earlier ones.
            side_orders.push_back(resting(std::nullopt, "mm", c.prices[i], c.remaining[i],
                                          i, 0, c.side));
        }
        const MemoryBound bound{params, c.sigma, kVolume, c.reference, c.memory, 0.0};
        const std::vector<BookOrder> out = bound.apply(side_orders, c.side, "ACME-0");
        ASSERT_GE(out.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].price, c.expected[i]);
        }
        // The whole output is checked, not just the slices with listed prices; equal neighbours
        // are allowed.
        for (std::size_t i = 1; i < out.size(); ++i) {
            if (c.side == Side::sell) {
                EXPECT_GE(out[i].price, out[i - 1].price);
            } else {
                EXPECT_LE(out[i].price, out[i - 1].price);
            }
        }
        EXPECT_DOUBLE_EQ(slice_total(out), slice_total(side_orders));
    }
}

TEST(MemoryBound, OffsetShiftsRoomAndPricesTogether) {
    // A displacement already held moves both the room an order has and the slice prices, so
    // an offset equal to the memory's own displacement gives the same side as memory alone.
    const ModelParams params = law_params(0.5, 0.5, 0.0);
    const std::vector<BookOrder> side_orders = {
        resting(std::nullopt, "mm", 100.75, 3000.0, 0, 0, Side::sell)};
    // The displacement for 0.2 days of volume, 0.01 × √0.2, or about 0.0045, which moves the
    // reference to about 100.45.
    const double held = qv::impact_law(params, 0.02, 0.2);
    const MemoryBound by_offset{params, 0.02, kVolume, kReference * qv::math::exp(held), 0.0,
                                held};
    const std::vector<BookOrder> out = by_offset.apply(side_orders, Side::sell, "ACME-0");
    // ln(100.75 / P0') + held = ln(100.75 / 100): the room is that of the plain law.
    const MemoryBound plain{params, 0.02, kVolume, kReference, 0.0, 0.0};
    const std::vector<BookOrder> expected = plain.apply(side_orders, Side::sell, "ACME-0");
    // Sizes must agree before the loop, which reads both lists at the same index.
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        // exp and log leave tiny rounding differences in the room, so sizes get a tolerance;
        // prices must match exactly.
        EXPECT_NEAR(out[i].remaining, expected[i].remaining, 1e-6);
        EXPECT_EQ(out[i].price, expected[i].price);
    }
}

// Memory 0.5 leaves the order no room at 100.5, so its shares would have to be sliced.
TEST(MemoryBound, RefusesToWalkWithoutAMinimumSlice) {
    // With no positive minimum slice a remainder could never shrink; the walk must not start.
    const ModelParams params = law_params(0.5, 0.5, 0.0);
    const std::vector<BookOrder> side_orders = {
        resting(std::nullopt, "mm", 100.5, 10.0, 0, 0, Side::sell)};
    // A positive volume isn't enough: 1e-322 times 1e-4 underflows to zero. NaN fails ordinary
    // comparisons, so it must be refused as well.
    for (const double volume : {0.0, -1.0, kNan, 1e-322}) {
        SCOPED_TRACE(volume);
        const MemoryBound bound{params, 0.02, volume, kReference, 0.5, 0.0};
        // The cast discards the result explicitly; what matters here is the exception.
        EXPECT_THROW((void)bound.apply(side_orders, Side::sell, "ACME-0"), qv::InternalFailure);
    }
}
