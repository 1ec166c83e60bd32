/*
 * Exercises the agent-facing order book from placement through reports, batches, collection and
 * cancelling to the order in which agents arrive. Each test starts from a desk of equities plus
 * rate indices and drives it through the binding calls. The placement tests compare a compact
 * trace of the state before and after, so a refusal that consumed a sequence number, logged an
 * entry or left an order behind would show. The book's sequence counter ties much of this
 * together: it numbers orders, forms the generated ids and has a hard upper limit. The closing
 * tests cover the deterministic arrival shuffle and the switches that turn book features on.
 */
#include "binding/orders.h"
#include "binding/snapshot.h"
#include "binding_support.h"

#include "hash.h"
#include "opening_support.h"
#include "rates.h"
#include "snapshot/state_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::binding {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Three equities and the three rate indices, the book switches as shipped.
BindingState desk() {
    // Equity tickers are collected first, in roster order, and the rate tickers are appended in
    // the same step that installs the instruments. The engine is moved into the state last because
    // the loop above still reads its roster.
    const test::Opening opening = test::small_opening(3, test::reduced_model());
    Engine engine = test::build(11, opening);
    std::vector<std::string> tickers;
    for (const TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    set_rate_instruments(engine, spec_rate_instruments());
    for (const RateSpec& spec : RATE_SPECS) tickers.emplace_back(spec.ticker);
    return new_state(std::move(engine), std::move(tickers));
}

// Everything a refused order must leave as it was.
struct Trace {
    // The log is not an input to the hash, so its length is compared separately. The sequence and
    // the number of waiting orders are kept beside the hash as plain numbers.
    Sha256Digest hash;
    std::size_t log_length;
    std::uint64_t sequence;
    std::size_t waiting;

    friend bool operator==(const Trace&, const Trace&) = default;
};

Trace trace(const BindingState& state) {
    return Trace{snapshot::state_hash_with_pending(state.engine, state.loop),
                 state.order_log.size(), state.engine.book.sequence,
                 state.engine.book.orders.size()};
}

std::string ticker_of(const BindingState& state, std::size_t index) {
    return state.engine.roster[index].ticker;
}

// For orders a test expects to succeed. A refusal is recorded as a failure with its text, and an
// empty report is returned so that the test can run on. The conditionals keep refusal() and
// value() from being called on the wrong kind of outcome.
OrderReport place(BindingState& state, const OrderCall& call) {
    Outcome<OrderReport> placed = submit_one(state, call);
    EXPECT_TRUE(placed.ok()) << (placed.ok() ? "" : placed.refusal().text);
    return placed.ok() ? std::move(placed).value() : OrderReport{};
}

// A limit far from the market, so the order only waits.
double far_bid(const BindingState& state, std::size_t index) {
    // Half the current price is far below what sellers ask, so a buy at this limit finds nothing
    // to match. A share at 80 gives a bid of 40.
    return state.engine.roster[index].stock.price * 0.5;
}

// ---- Placement refusals ----

TEST(BindingOrders, EachPlacementCheckRefusesWithItsKindAndChangesNothing) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    const std::string b = ticker_of(state, 1);
    const std::string c = ticker_of(state, 2);
    // One equity is bankrupt and another is no longer public, two separate reasons that lead to
    // the same refusal text. The first equity stays tradable for the remaining cases.
    state.engine.roster[1].is_bankrupt = true;
    state.engine.roster[2].is_public = false;
    // A waiting order with an explicit id, and one whose id the next generated id of "bo"
    // takes (placing it uses sequence s, so bo's next order gets s + 1).
    (void)place(state, {.agent = "ann", .ticker = a, .quantity = 1.0,
                        .limit_price = far_bid(state, 0), .order_id = "x1"});
    const std::string next_bo = "bo-" + std::to_string(state.engine.book.sequence + 1);
    (void)place(state, {.agent = "ann", .ticker = a, .quantity = 1.0,
                        .limit_price = far_bid(state, 0), .order_id = next_bo});
    // Taken from the tradable equity and reused below. Four times this bid is twice the market
    // price, so it also serves as a sell limit that would have waited.
    const double limit = far_bid(state, 0);
    const std::string rate_text =
        " is a simulated rate index, and the agent-facing book holds equities only: pass its "
        "flow in run_session's fills";
    const std::string owners =
        " cannot place orders: agent labels are non-empty and not one of the book's own owners "
        "(mm, depth, flow, range)";

    // The nearest doubles outside each edge, so the domain cases fail by the smallest possible
    // step. The edges themselves are accepted, as the next test shows.
    const double above_amount = std::nextafter(1e50, INF);
    const double below_divisor = std::nextafter(1e-50, 0.0);
    const std::string limit_domain = "limit_price must be from 10**-50 to 10**50 (dollars), got ";
    const std::string size_domain =
        "quantity must be from 0 to 10**50 in size for a limit order, got ";

    struct Case {
        const char* name;
        OrderCall call;
        RefusalKind kind;
        std::string text;
    };
    // Several cases break two rules to fix the order of the checks: quantity, a limit order's
    // size, ticker, label, limit value, limit domain, rate index, tradability, id. A bad quantity,
    // an oversized limit order and an unknown ticker are validation refusals, and the rest are
    // order refusals. The last case shows that a generated id is checked for duplicates just like
    // one the caller gives.
    const Case cases[] = {
        {"zero quantity before the ticker", {.agent = "ann", .ticker = "NOPE", .quantity = 0.0},
         RefusalKind::validation, "quantity must be non-zero and finite, got 0"},
        {"NaN quantity", {.agent = "ann", .ticker = a, .quantity = NaN}, RefusalKind::validation,
         "quantity must be non-zero and finite, got NaN"},
        {"infinite quantity", {.agent = "ann", .ticker = a, .quantity = -INF},
         RefusalKind::validation, "quantity must be non-zero and finite, got -inf"},
        {"unknown ticker before the label", {.agent = "mm", .ticker = "NOPE", .quantity = 1.0},
         RefusalKind::validation, "no instrument with ticker \"NOPE\" in this universe"},
        {"empty label", {.agent = "", .ticker = a, .quantity = 1.0}, RefusalKind::order,
         "\"\"" + owners},
        {"mm", {.agent = "mm", .ticker = a, .quantity = 1.0}, RefusalKind::order,
         "\"mm\"" + owners},
        {"depth", {.agent = "depth", .ticker = a, .quantity = 1.0}, RefusalKind::order,
         "\"depth\"" + owners},
        {"flow", {.agent = "flow", .ticker = a, .quantity = 1.0}, RefusalKind::order,
         "\"flow\"" + owners},
        {"range before the limit",
         {.agent = "range", .ticker = a, .quantity = 1.0, .limit_price = -1.0},
         RefusalKind::order, "\"range\"" + owners},
        {"zero limit", {.agent = "ann", .ticker = a, .quantity = 1.0, .limit_price = 0.0},
         RefusalKind::order, "limit_price must be finite and greater than zero, got 0"},
        {"negative limit", {.agent = "ann", .ticker = a, .quantity = 1.0, .limit_price = -2.5},
         RefusalKind::order, "limit_price must be finite and greater than zero, got -2.5"},
        {"infinite limit", {.agent = "ann", .ticker = a, .quantity = 1.0, .limit_price = INF},
         RefusalKind::order, "limit_price must be finite and greater than zero, got inf"},
        {"NaN limit before the rate index",
         {.agent = "ann", .ticker = "UST2Y", .quantity = 1.0, .limit_price = NaN},
         RefusalKind::order, "limit_price must be finite and greater than zero, got NaN"},
        {"limit above its domain",
         {.agent = "ann", .ticker = a, .quantity = -1.0, .limit_price = above_amount},
         RefusalKind::order, limit_domain + "1.0000000000000003e50"},
        {"limit below its domain",
         {.agent = "ann", .ticker = a, .quantity = 1.0, .limit_price = below_divisor},
         RefusalKind::order, limit_domain + "9.999999999999999e-51"},
        {"limit past its domain before the rate index",
         {.agent = "ann", .ticker = "UST2Y", .quantity = 1.0, .limit_price = 1e51},
         RefusalKind::order, limit_domain + "1e51"},
        {"limit order's size past its domain before the ticker",
         {.agent = "ann", .ticker = "NOPE", .quantity = -above_amount, .limit_price = limit},
         RefusalKind::validation, size_domain + "-1.0000000000000003e50"},
        {"rate index", {.agent = "ann", .ticker = "IGCORP", .quantity = 1.0},
         RefusalKind::order, "IGCORP" + rate_text},
        {"bankrupt", {.agent = "ann", .ticker = b, .quantity = 1.0}, RefusalKind::order,
         b + " does not trade: it is bankrupt or no longer public"},
        {"not public before the id",
         {.agent = "ann", .ticker = c, .quantity = 1.0, .order_id = ""}, RefusalKind::order,
         c + " does not trade: it is bankrupt or no longer public"},
        {"empty id", {.agent = "ann", .ticker = a, .quantity = 1.0, .order_id = ""},
         RefusalKind::order, "order_id cannot be empty"},
        {"duplicate id", {.agent = "bo", .ticker = a, .quantity = 1.0, .order_id = "x1"},
         RefusalKind::order, "order id \"x1\" is already waiting in the book"},
        {"generated id colliding with an explicit one",
         {.agent = "bo", .ticker = a, .quantity = -3.0, .limit_price = limit * 4.0},
         RefusalKind::order, "order id \"" + next_bo + "\" is already waiting in the book"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The trace is taken again for each case, so a change is reported under the case that
        // caused it.
        const Trace before = trace(state);
        const Outcome<OrderReport> placed = submit_one(state, test_case.call);
        // Fatal on purpose: the lines below read the refusal, which an accepted order does not
        // have.
        ASSERT_FALSE(placed.ok());
        EXPECT_EQ(placed.refusal().kind, test_case.kind);
        EXPECT_EQ(placed.refusal().text, test_case.text);
        EXPECT_EQ(trace(state), before);
    }
}

TEST(BindingOrders, OrdersAtTheDomainsEdgesWaitAndTheSnapshotTakesThemBack) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    // A market order's size is never held, so any finite size is placed.
    EXPECT_GT(place(state, {.agent = "cy", .ticker = a, .quantity = 1e60}).filled, 0.0);
    (void)place(state, {.agent = "ann", .ticker = a, .quantity = -1e50, .limit_price = 1e50});
    (void)place(state, {.agent = "bo", .ticker = a, .quantity = 1e50, .limit_price = 1e-50});
    // Only the two limit orders wait. The market order for 1e60 is past the limit-order size, but
    // it left nothing in the book.
    ASSERT_EQ(state.engine.book.orders.size(), 2u);
    // Waiting orders hold an unsigned size, so the sell of -1e50 is stored as 1e50. The two stay
    // in the order they were placed, with the buy at 1e-50 second.
    EXPECT_EQ(state.engine.book.orders[0].quantity, 1e50);
    EXPECT_EQ(state.engine.book.orders[1].limit_price, 1e-50);
    const Sha256Digest before = snapshot::state_hash_with_pending(state.engine, state.loop);
    // Restoring a state from its own snapshot must accept these extreme values and give back the
    // same hash. If placement admitted more than restore does, a state could save a snapshot it
    // cannot load.
    const std::optional<Refusal> refused = restore_state(state, snapshot_of(state));
    EXPECT_FALSE(refused.has_value()) << (refused ? refused->text : "");
    EXPECT_EQ(snapshot::state_hash_with_pending(state.engine, state.loop), before);
}

TEST(BindingOrders, LabelsOnlyResemblingReservedOnesAreOrdinary) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    // Reserved names match only as whole labels with exact case, so a capital letter, a trailing
    // space or an extra character makes an ordinary label.
    for (const char* label : {"MM", "Flow", "range ", "mmm", "population:x", "population"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(submit_one(state, {.agent = label, .ticker = a, .quantity = 1.0,
                                       .limit_price = far_bid(state, 0)})
                        .ok());
    }
}

// ---- Reports ----

TEST(BindingOrders, AMarketOrderIntoNoLiquidityFillsNothingAndNothingWaits) {
    BindingState state = desk();
    // Without this, depth behind the visible ladder could go on filling buyers after the sweep,
    // and the second order would not find the book dry.
    state.engine.params.book_depth_coefficient = 0.0;  // no latent depth behind the ladder
    const std::string a = ticker_of(state, 0);
    // With the shared book on, the first sweep takes every ask the maker shows.
    const OrderReport sweep = place(state, {.agent = "ann", .ticker = a, .quantity = 1e12});
    ASSERT_FALSE(sweep.fills.empty());
    // The totals are rebuilt from the fills in list order with the same additions, so the exact
    // comparisons below can hold. Summing in another order could round differently.
    double filled = 0.0;
    double notional = 0.0;
    for (const AgentFill& fill : sweep.fills) {
        filled += fill.quantity;
        notional += fill.quantity * fill.price;
    }
    EXPECT_EQ(sweep.filled, filled);
    // The average is weighted by size. Fills of 100 at 10 and 300 at 11 would give 4300 / 400 =
    // 10.75, with a worst price of 11.
    EXPECT_EQ(sweep.average_price, notional / filled);
    // Fills are listed in the order the sweep took them, so for a buy the last one carries the
    // highest price paid.
    EXPECT_EQ(sweep.worst_price, sweep.fills.back().price);
    EXPECT_EQ(sweep.unfilled, 1e12 - filled);
    EXPECT_EQ(sweep.resting, 0.0);
    EXPECT_FALSE(sweep.mode.has_value());

    // Nothing is left to buy, so the whole 250 is reported as unfilled. Both prices are empty
    // optionals because no quantity exists to average over, and a reader must not treat them as
    // zero.
    const OrderReport dry = place(state, {.agent = "bo", .ticker = a, .quantity = 250.0});
    EXPECT_EQ(dry.side, Side::buy);
    EXPECT_EQ(dry.requested, 250.0);
    EXPECT_EQ(dry.filled, 0.0);
    EXPECT_FALSE(dry.average_price.has_value());
    EXPECT_FALSE(dry.worst_price.has_value());
    EXPECT_EQ(dry.resting, 0.0);
    EXPECT_EQ(dry.unfilled, 250.0);
    EXPECT_FALSE(dry.mode.has_value());
    EXPECT_TRUE(dry.fills.empty());
    // The unfilled part of a market order is dropped and not kept waiting.
    EXPECT_TRUE(state.engine.book.orders.empty());
}

TEST(BindingOrders, ALimitRemainderRestsInTheModeTheBookAsks) {
    struct Case {
        const char* name;
        double book_resting;
        RestMode mode;
    };
    for (const Case& test_case : {Case{"resting on", 1.0, RestMode::queue},
                                  Case{"resting off", 0.0, RestMode::range}}) {
        SCOPED_TRACE(test_case.name);
        BindingState state = desk();
        state.engine.params.book_resting = test_case.book_resting;
        const std::string a = ticker_of(state, 0);
        // Read before placing, because the order takes this value for its id and its own sequence
        // and moves the counter on by one.
        const std::uint64_t sequence = state.engine.book.sequence;
        const double limit = far_bid(state, 0);
        const OrderReport report = place(
            state, {.agent = "ann", .ticker = a, .quantity = 40.0, .limit_price = limit});
        EXPECT_EQ(report.order_id, "ann-" + std::to_string(sequence));
        EXPECT_EQ(report.filled, 0.0);
        // The whole 40 is reported as resting, so unfilled is 0. For this order filled, resting
        // and unfilled add up to the size asked for: 0 + 40 + 0.
        EXPECT_EQ(report.resting, 40.0);
        EXPECT_EQ(report.unfilled, 0.0);
        // The book's resting dial picks the mode: 1 puts the remainder in the queue and 0 leaves
        // it as a range order. The order waits in both modes, and the report and the open-order
        // listing must agree on which it is.
        EXPECT_EQ(report.mode, test_case.mode);
        const std::vector<AgentOrder> waiting = open_orders(state.engine, std::nullopt);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].order_id, report.order_id);
        EXPECT_EQ(waiting[0].limit_price, limit);
        EXPECT_EQ(waiting[0].remaining, 40.0);
        EXPECT_EQ(waiting[0].sequence, sequence);
        EXPECT_EQ(waiting[0].mode, test_case.mode);
        EXPECT_EQ(state.engine.book.sequence, sequence + 1);
    }
}

TEST(BindingOrders, GeneratedIdsCountTheSequenceAndTheLogKeepsOnlyTheCallersId) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    const std::uint64_t s = state.engine.book.sequence;
    const std::size_t log_length = state.order_log.size();
    const OrderReport first = place(state, {.agent = "ann", .ticker = a, .quantity = -2.0});
    const OrderReport second = place(state, {.agent = "ann", .ticker = a, .quantity = 3.0});
    const OrderReport named =
        place(state, {.agent = "ann", .ticker = a, .quantity = 1.0, .order_id = "mine"});
    // Starting from s, the three orders take s, s + 1 and s + 2. The third has the caller's id but
    // still uses up a number, hence s + 3 below.
    EXPECT_EQ(first.order_id, "ann-" + std::to_string(s));
    EXPECT_EQ(first.side, Side::sell);
    EXPECT_EQ(second.order_id, "ann-" + std::to_string(s + 1));
    EXPECT_EQ(named.order_id, "mine");
    EXPECT_EQ(state.engine.book.sequence, s + 3);

    ASSERT_EQ(state.order_log.size(), log_length + 3);
    // The entry keeps the call as it was given: the signed -2, where the report shows a sell side,
    // and an empty id, where the report shows the generated one. Only an id supplied by the caller
    // appears in the log.
    const auto& logged = std::get<log_entry::Submit>(state.order_log[log_length]);
    EXPECT_EQ(logged.agent, "ann");
    EXPECT_EQ(logged.quantity, -2.0);
    EXPECT_FALSE(logged.limit_price.has_value());
    EXPECT_FALSE(logged.order_id.has_value());
    EXPECT_EQ(std::get<log_entry::Submit>(state.order_log.back()).order_id, "mine");
}

TEST(BindingOrders, TheSequenceStopsAtTheLargestValueASnapshotCarries) {
    // The largest signed 64-bit value. The counter's unsigned type could go about twice as high,
    // so this limit has to be enforced by a check and not by the type.
    constexpr std::uint64_t top = 9223372036854775807;  // 2^63 - 1
    struct Case {
        const char* name;
        std::uint64_t sequence;
        std::optional<std::string_view> order_id;
        std::string placed_id;  // empty: refused
    };
    // An order uses the current number and then adds one, so at top - 1 a single order still fits
    // and leaves the counter at top. From there even an order with the caller's own id is refused,
    // because it too would need a number.
    const Case cases[] = {
        {"one below the top takes the last id", top - 1, std::nullopt,
         "ann-9223372036854775806"},
        {"one below the top with the caller's id", top - 1, "mine", "mine"},
        {"at the top a generated id is refused", top, std::nullopt, ""},
        {"at the top the caller's id is refused too", top, "mine", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = desk();
        // The counter is set directly, since reaching this value by placing orders is not
        // practical.
        state.engine.book.sequence = c.sequence;
        const std::string ticker = ticker_of(state, 0);
        const OrderCall call{.agent = "ann", .ticker = ticker, .quantity = 1.0,
                             .limit_price = far_bid(state, 0), .order_id = c.order_id};
        const Trace before = trace(state);
        const Outcome<OrderReport> placed = submit_one(state, call);
        if (c.placed_id.empty()) {
            ASSERT_FALSE(placed.ok());
            EXPECT_EQ(placed.refusal().kind, RefusalKind::order);
            EXPECT_EQ(placed.refusal().text, "order sequence exhausted");
            EXPECT_EQ(trace(state), before);
        } else {
            ASSERT_TRUE(placed.ok()) << placed.refusal().text;
            EXPECT_EQ(placed.value().order_id, c.placed_id);
            EXPECT_EQ(state.engine.book.sequence, top);
        }
        // Whatever happened, the state still restores from its own snapshot.
        BindingState twin = desk();
        EXPECT_EQ(test_support::refusal_text(restore_state(twin, snapshot_of(state))),
                  "(accepted)");
    }
}

// ---- Batches ----

TEST(BindingOrders, ABatchRunsByLabelBytesThenListPosition) {
    // Only the labels are filled in, since the ordering looks at nothing else. Equal labels keep
    // their list positions: the two "a" entries at 1 and 6 come first, then "ab" at 4, then "b" at
    // 0 and 2.
    const std::vector<OrderCall> orders = {
        {.agent = "b"}, {.agent = "a"}, {.agent = "b"}, {.agent = "\xc3\xa9"},
        {.agent = "ab"}, {.agent = "z"}, {.agent = "a"},
    };
    // "é" (0xc3 0xa9) sorts after "z" (0x7a) only when bytes compare unsigned.
    const std::vector<std::size_t> expected = {1, 6, 4, 0, 2, 5, 3};
    EXPECT_EQ(batch_order(orders), expected);
}

TEST(BindingOrders, ABatchStopsAtTheFirstRefusalWithEarlierOrdersStanding) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    const double limit = far_bid(state, 0);
    // Listed as cy, bo, ann but run as ann, bo, cy. The id "dup" is therefore taken by ann, bo's
    // order is refused for it, and the batch stops before it reaches cy.
    const std::vector<OrderCall> orders = {
        {.agent = "cy", .ticker = a, .quantity = 1.0, .limit_price = limit},
        {.agent = "bo", .ticker = a, .quantity = 1.0, .limit_price = limit, .order_id = "dup"},
        {.agent = "ann", .ticker = a, .quantity = 1.0, .limit_price = limit, .order_id = "dup"},
    };
    const std::size_t log_length = state.order_log.size();
    const BatchOutcome outcome = submit_many(state, orders);
    // Reports cover the orders that were placed, and the refusal comes back beside them. Earlier
    // orders are not rolled back, so a caller has to handle both parts of the outcome.
    ASSERT_EQ(outcome.reports.size(), 1u);
    EXPECT_EQ(outcome.reports[0].agent, "ann");
    ASSERT_TRUE(outcome.refusal.has_value());
    EXPECT_EQ(outcome.refusal->text, "order id \"dup\" is already waiting in the book");
    // ann's order stands and is logged; cy's was never placed.
    EXPECT_EQ(state.order_log.size(), log_length + 1);
    ASSERT_EQ(state.engine.book.orders.size(), 1u);
    EXPECT_EQ(state.engine.book.orders[0].agent, "ann");
}

// ---- Collecting ----

AgentFill fill_of(std::string agent, std::uint64_t sequence) {
    // Only the agent and the sequence differ between these fills. The sequence then identifies
    // each one after the list has been split.
    return AgentFill{.agent = std::move(agent), .order_id = "o", .ticker = "T",
                     .side = Side::buy, .quantity = 1.0, .price = 10.0,
                     .liquidity = Liquidity::taker, .counterparty = "mm", .reference = 10.0,
                     .day = 0, .tick = 0, .sequence = sequence};
}

TEST(BindingOrders, TakingOneAgentsFillsLeavesTheOthersInOrder) {
    BindingState state = desk();
    for (std::uint64_t s = 0; s < 6; ++s) {
        // Numbers 0 and 3 go to ann and 1, 2, 4 and 5 to bo, so the two agents are interleaved and
        // a split that disturbed the order would be noticed.
        state.engine.book.fills.push_back(fill_of(s % 3 == 0 ? "ann" : "bo", s));
    }
    const std::vector<AgentFill> ann = take_fills(state, "ann");
    ASSERT_EQ(ann.size(), 2u);
    EXPECT_EQ(ann[0].sequence, 0u);
    EXPECT_EQ(ann[1].sequence, 3u);
    EXPECT_EQ(std::get<log_entry::TakeFills>(state.order_log.back()).agent, "ann");
    // With no agent given, everything that is left is taken. Ann's two fills are already gone,
    // which shows that taking removes them and does not merely copy them.
    const std::vector<AgentFill> rest = take_fills(state, std::nullopt);
    std::vector<std::uint64_t> sequences;
    for (const AgentFill& fill : rest) sequences.push_back(fill.sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_FALSE(std::get<log_entry::TakeFills>(state.order_log.back()).agent.has_value());
    EXPECT_TRUE(state.engine.book.fills.empty());
    // Finding nothing is not a refusal: the result is empty and the call still gets its log entry.
    EXPECT_TRUE(take_fills(state, "ann").empty());  // logged all the same
    EXPECT_EQ(op_name(state.order_log.back()), "take_fills");
}

TEST(BindingOrders, TakingImpactsSplitsByAgentAndLogsFirst) {
    BindingState state = desk();
    for (std::uint32_t t = 0; t < 4; ++t) {
        // The agents alternate, with ann on even ticks and bo on odd ones. Taking bo's removes
        // ticks 1 and 3 and leaves 0 and 2 in their original order.
        state.engine.book.impacts.push_back(AgentImpact{
            .agent = t % 2 == 0 ? "ann" : "bo", .ticker = "T", .bought = 1.0, .sold = 0.0,
            .permanent = 0.01, .transient = std::nullopt, .day = 0, .tick = t});
    }
    const std::vector<AgentImpact> bo = take_impacts(state, "bo");
    ASSERT_EQ(bo.size(), 2u);
    EXPECT_EQ(bo[0].tick, 1u);
    EXPECT_EQ(bo[1].tick, 3u);
    ASSERT_EQ(state.engine.book.impacts.size(), 2u);
    EXPECT_EQ(state.engine.book.impacts[1].tick, 2u);
    EXPECT_EQ(op_name(state.order_log.back()), "take_impacts");
}

TEST(BindingOrders, OpenOrdersAndCancelFilterByAgent) {
    BindingState state = desk();
    const std::string a = ticker_of(state, 0);
    const double limit = far_bid(state, 0);
    for (const char* agent : {"ann", "bo", "ann"}) {
        (void)place(state, {.agent = agent, .ticker = a, .quantity = 1.0, .limit_price = limit});
    }
    (void)place(state, {.agent = "bo", .ticker = a, .quantity = 1.0, .limit_price = limit,
                        .order_id = "x"});
    const std::vector<AgentOrder> ann = open_orders(state.engine, "ann");
    ASSERT_EQ(ann.size(), 2u);
    // The listing keeps placement order for one agent even though bo's first order was placed
    // between these two.
    EXPECT_LT(ann[0].sequence, ann[1].sequence);
    EXPECT_EQ(open_orders(state.engine, std::nullopt).size(), 4u);

    const std::size_t log_length = state.order_log.size();
    // Cancelling with an agent works only on that agent's own orders, so an existing id under the
    // wrong name returns false, just as an unknown id does. The result alone does not tell the
    // caller which of the two happened.
    EXPECT_FALSE(cancel(state, "x", "ann"));  // bo's x stays
    EXPECT_FALSE(cancel(state, "missing", std::nullopt));
    // Both failed cancels are logged, as the length grows by two although the book did not change.
    EXPECT_EQ(state.order_log.size(), log_length + 2);
    EXPECT_TRUE(cancel(state, "x", "bo"));
    EXPECT_EQ(open_orders(state.engine, "bo").size(), 1u);
    // Leaving the agent out lifts the ownership filter, and the id alone decides.
    EXPECT_TRUE(cancel(state, ann[1].order_id, std::nullopt));
    EXPECT_EQ(open_orders(state.engine, "ann").size(), 1u);
}

// ---- Arrival order ----

std::vector<std::string> arrivals(const BindingState& state, std::uint64_t day,
                                  std::uint64_t step,
                                  const std::vector<std::string_view>& labels) {
    return arrival_order(state.engine, day, step, labels);
}

TEST(BindingOrders, WithoutTheShuffleArrivalIsByteOrderWithDuplicatesKept) {
    BindingState state = desk();
    state.engine.params.book_arrival_shuffle = 0.0;
    // Bytes are compared as unsigned, so the two-byte letter starting with 0xc3 comes after "z".
    // Both "b" entries survive, so duplicate labels are not merged.
    EXPECT_EQ(arrivals(state, 3, 9, {"b", "\xc3\xa9", "a", "z", "b", "ab"}),
              (std::vector<std::string>{"a", "ab", "b", "b", "z", "\xc3\xa9"}));
    EXPECT_TRUE(arrivals(state, 3, 9, {}).empty());
}

TEST(BindingOrders, TheShuffleIsFixedPerStepAndIndependentOfOtherLabels) {
    BindingState state = desk();
    state.engine.params.book_arrival_shuffle = 1.0;
    std::vector<std::string_view> labels;
    std::vector<std::string> names;
    // All the names are built before any view of them is taken. Adding a string can make the
    // vector move its contents, which would leave earlier views pointing at freed memory.
    for (int i = 0; i < 12; ++i) names.push_back("agent" + std::to_string(i));
    for (const std::string& name : names) labels.push_back(name);

    const std::vector<std::string> first = arrivals(state, 5, 17, labels);
    EXPECT_EQ(arrivals(state, 5, 17, labels), first);
    // Comparing as multisets ignores the order and checks that the shuffle neither lost nor
    // repeated a label.
    const std::multiset<std::string> same(first.begin(), first.end());
    EXPECT_EQ(same, std::multiset<std::string>(names.begin(), names.end()));

    // Twelve labels keep one order on every step only by a 1-in-479001600 accident.
    std::set<std::vector<std::string>> orders;
    for (std::uint64_t step = 0; step < 4; ++step) orders.insert(arrivals(state, 5, step, labels));
    EXPECT_GT(orders.size(), 1u);

    std::vector<std::string_view> fewer = labels;
    // Removes agent4. The other eleven must keep their relative order, which holds because a
    // label's priority depends on the step's key and the label alone, not on its position or on
    // how many others there are.
    fewer.erase(fewer.begin() + 4);
    std::vector<std::string> expected = first;
    std::erase(expected, std::string("agent4"));
    EXPECT_EQ(arrivals(state, 5, 17, fewer), expected);

    // The priorities are ordered as the result is.
    const std::uint64_t key = arrival_key(state.engine.generators.root_seed, 5, 17);
    for (std::size_t i = 1; i < first.size(); ++i) {
        // Equal priorities are allowed here, since two labels could in principle hash to the same
        // value.
        EXPECT_LE(arrival_priority(key, first[i - 1]), arrival_priority(key, first[i]));
    }
}

TEST(BindingOrders, TheArrivalKeyFollowsTheRootsTwoForms) {
    // mix(0) is the first SplitMix64 output from seed 0; both forms reduce to it here.
    constexpr std::uint64_t mix0 = 0xe220a8397b1dcdaf;
    EXPECT_EQ(mix(0), mix0);
    // A small root 0 gives x = 12; a large root equal to the salt gives x = 0.
    const std::uint64_t salt = 0x89edda9b9aa18995;
    // The key is three nested mixes, which take in the root, the day and the step in turn. Day and
    // step are 0 here, and combining with 0 changes nothing, so what is left is the mixing itself.
    EXPECT_EQ(arrival_key(salt, 0, 0), mix(mix(mix0)));
    EXPECT_EQ(arrival_key(0, 0, 0), mix(mix(mix(12))));
    // The day is combined by exclusive or after the first mix and before the second. Putting it in
    // at another stage would change the key, and with it the arrival order.
    EXPECT_EQ(arrival_key(0, 7, 0), mix(mix(mix(12) ^ 7)));
    EXPECT_EQ(arrival_priority(0, ""), mix(0xcbf29ce484222325));
}

// ---- Switches and the book ----

TEST(BindingOrders, TheBookIsLiveWhenEitherSwitchIsSet) {
    struct Case {
        double shared;
        double resting;
        bool live;
    };
    // The NaN case fixes how the switch is read: it is live when it differs from 0, and NaN
    // differs from everything. A test for greater than 0 would be false for NaN and give the
    // opposite answer.
    for (const Case& c : {Case{0.0, 0.0, false}, Case{1.0, 0.0, true}, Case{0.0, 1.0, true},
                          Case{NaN, 0.0, true}}) {
        ModelParams params = test::reduced_model();
        params.book_shared = c.shared;
        params.book_resting = c.resting;
        EXPECT_EQ(book_live(params), c.live) << c.shared << " " << c.resting;
    }
}

TEST(BindingOrders, TheCounterfactualSwitchRefillsOrEmptiesItsBuffers) {
    BindingState state = desk();
    const std::size_t n = state.engine.roster.size();
    settle_depth_counterfactual(state.engine, true);
    EXPECT_TRUE(state.engine.switches.depth_counterfactual);
    // Both buffers get one slot per roster entry, with NaN for a print that has not happened and 0
    // for the liquidity share. NaN does not equal itself, so isnan is needed to check it.
    ASSERT_EQ(state.engine.names.tick.unbounded_print.size(), n);
    EXPECT_TRUE(std::isnan(state.engine.names.tick.unbounded_print[n - 1]));
    EXPECT_EQ(state.engine.names.tick.liquidity_share, std::vector<double>(n, 0.0));
    // A recorded print is planted so the next call has something to erase. Switching on while
    // already on starts the buffers afresh instead of keeping 101.
    state.engine.names.tick.unbounded_print[0] = 101.0;
    settle_depth_counterfactual(state.engine, true);
    EXPECT_TRUE(std::isnan(state.engine.names.tick.unbounded_print[0]));
    settle_depth_counterfactual(state.engine, false);
    EXPECT_FALSE(state.engine.switches.depth_counterfactual);
    // Switching off empties the buffers completely, so code that indexes them by name must look at
    // the switch first.
    EXPECT_TRUE(state.engine.names.tick.unbounded_print.empty());
    EXPECT_TRUE(state.engine.names.tick.liquidity_share.empty());
}

TEST(BindingOrders, TheBookIsBuiltAfreshForEquitiesAndRateIndices) {
    BindingState state = desk();
    // Taken before the three lookups and compared at the end, which shows that building a book for
    // display, or failing to find one, leaves the state unchanged.
    const Trace before = trace(state);
    const Outcome<OrderBook> equity = book(state, ticker_of(state, 0));
    ASSERT_TRUE(equity.ok());
    EXPECT_FALSE(equity.value().bids.empty());
    EXPECT_FALSE(equity.value().asks.empty());
    // Agents may not place orders on a rate index, but its book can still be read.
    const Outcome<OrderBook> rate = book(state, "UST10Y");
    ASSERT_TRUE(rate.ok());
    EXPECT_FALSE(rate.value().asks.empty());
    // Tickers are matched with exact case, so the lower-case spelling is refused as unknown.
    const Outcome<OrderBook> missing = book(state, "ust10y");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.refusal().text, "no instrument with ticker \"ust10y\" in this universe");
    EXPECT_EQ(trace(state), before);
}

}  // namespace
}  // namespace qv::binding
