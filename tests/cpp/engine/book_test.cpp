/*
 * Runs an agent's order against one company's book and checks the fills, the state left behind and
 * the next book built from it. A small desk holds parameters, roster and book state, and hands the
 * engine a fresh context for each call, so state written by one call is seen by the next. The book
 * combines the maker's ladder, waiting agent orders and, when switched on, a grid of further
 * depth. Tests start with the switches off and turn on what they need, which keeps the hand-worked
 * prices and sizes valid.
 */
#include "engine/book.h"

#include "agent_book.h"
#include "market_maker.h"
#include "order_book.h"
#include "params.h"
#include "universe.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::AgentFill;
using qv::AgentOrder;
using qv::BookContext;
using qv::BookMeeting;
using qv::BookOrder;
using qv::BookRow;
using qv::BookState;
using qv::Liquidity;
using qv::MeetOrder;
using qv::ModelParams;
using qv::OrderBook;
using qv::RestMode;
using qv::Side;

// The default preset with every book switch off; the spread law is the size tier alone, so
// the agent book quotes as the plain maker book does.
ModelParams switches_off() {
    ModelParams params = *ModelParams::preset(qv::DEFAULT_PRESET);
    params.book_shared = 0.0;
    params.book_resting = 0.0;
    params.book_cross_at_limit = 0.0;
    params.book_depth_coefficient = 0.0;
    params.book_depth_nesting = 0.0;
    params.impact_memory_coefficient = 0.0;
    params.impact_memory_refill = 0.0;
    params.spread_size_smoothness = 0.0;
    return params;
}

// One company at 100 with 10,000 shares a day (quote unit 100), capitalisation 0.1 billion
// (the 30-basis-point tier) and risk factor 1: the maker quotes 99.85 / 100.15, levels 0.15
// apart, sizes 100, 76, 62, 52, 45, 40, 35, 32, 29, 27 from the best.
qv::TickCompany acme(double price, double avg_volume) {
    qv::InstrumentInit init;
    init.ticker = "ACME";
    init.sector = "technology";
    init.initial_price = price;
    // Dividing by the price holds the capitalisation at 0.1 billion whatever price is asked for
    // (100 gives a million shares), so the company stays in the same spread tier.
    init.shares_outstanding = 1e8 / price;
    init.avg_volume = avg_volume;
    init.beta = 1.0;
    qv::TickCompany company = qv::to_tick_company(init, 0);
    company.sector_volatility = std::nullopt;
    // The square root of 0.0004 is the 0.02 that the depth and memory figures further down are
    // worked from.
    company.stock.garch_variance = 0.0004;  // sigma 0.02 with no market variance
    return company;
}

// The engine state the operations see, with the engine's day and tick stamped on fills.
struct Desk {
    // Tests change these members directly between calls. The roster holds a single company, so
    // index 0 is the valid one and index 1 lies past the end.
    ModelParams params = switches_off();
    std::vector<qv::TickCompany> roster = {acme(100.0, 10000.0)};
    BookState book;
    double vix = 15.0;
    double market_variance = 0.0;

    BookContext context() {
        // Fills are stamped with day 7 and tick 42 from here, which the tests read back.
        return BookContext{params, roster, book, vix, market_variance, 7, 7, 42};
    }

    void wait(const char* order_id, const char* agent, Side side, double limit, double quantity) {
        // The order goes straight into the queue without being matched, so a test can leave one
        // waiting that is already marketable. The quantity is given twice, as the original size
        // and as what remains. Taking the next sequence number keeps orders in the order they were
        // added.
        book.orders.push_back(AgentOrder{order_id, agent, "ACME", side, limit, quantity, quantity,
                                         book.sequence++, RestMode::queue});
    }

    // No limit is set, so the order takes whatever the opposite side offers, level after level.
    // The fills it returns are the taker's; records of both sides end up in the desk's book.
    BookMeeting market_order(const char* owner, Side side, double quantity) {
        return qv::meet_book_as(context(), 0,
                                MeetOrder{.owner = owner,
                                          .order_id = "t1",
                                          .side = side,
                                          .quantity = quantity,
                                          .limit = std::nullopt,
                                          .price_at_limit = false,
                                          .refill = false,
                                          .unrecorded = false});
    }
};

// Adds up what is left on one side for a single owner: "mm" for the maker's ladder, "depth" for
// the latent grid. This lets a test check one layer without the others.
double owner_depth(const std::vector<BookOrder>& side, const char* owner) {
    double total = 0.0;
    for (const BookOrder& order : side) {
        if (order.owner == owner) total += order.remaining;
    }
    return total;
}

}  // namespace

// Before any agent has traded, the published book is the plain ladder. The first trade switches it
// to the agent book, seen here through the wider spread that the plain book leaves out.
TEST(EngineBook, SwitchesOffGivesThePlainMakerBookUntilAnAgentTrades) {
    Desk desk;
    // The agent book blends in the power-law spread; the plain book must ignore it.
    desk.params.spread_size_smoothness = 1.0;
    const std::optional<OrderBook> plain = qv::equity_book_for(desk.context(), 0);
    ASSERT_TRUE(plain.has_value());
    // One entry per ladder level: the loop below indexes this array up to BOOK_LEVELS, so the two
    // must stay the same length.
    const double sizes[] = {100, 76, 62, 52, 45, 40, 35, 32, 29, 27};
    ASSERT_EQ(plain->bids.size(), qv::BOOK_LEVELS);
    ASSERT_EQ(plain->asks.size(), qv::BOOK_LEVELS);
    for (std::size_t i = 0; i < qv::BOOK_LEVELS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(plain->bids[i].price, 99.85 - 0.15 * static_cast<double>(i), 1e-9);
        EXPECT_NEAR(plain->asks[i].price, 100.15 + 0.15 * static_cast<double>(i), 1e-9);
        EXPECT_EQ(plain->bids[i].remaining, sizes[i]);
        EXPECT_EQ(plain->asks[i].remaining, sizes[i]);
        EXPECT_EQ(plain->bids[i].owner, "mm");
    }
    EXPECT_EQ(plain->company_id, "ACME-0");
    EXPECT_EQ(plain->last_price, 100.0);

    // Ten shares fit inside the best ask of 100, hence one fill. The trade matters here for
    // marking the state as touched.
    const BookMeeting meeting = desk.market_order("bob", Side::buy, 10.0);
    ASSERT_EQ(meeting.fills.size(), 1u);
    // The power law quotes this small company wider than its tier.
    const std::optional<OrderBook> after = qv::equity_book_for(desk.context(), 0);
    const std::optional<OrderBook> agent = qv::agent_book_at(desk.context(), 0, std::nullopt);
    ASSERT_TRUE(after.has_value() && agent.has_value());
    // The plain quotes 99.85 and 100.15 are 0.30 apart, so anything wider must come from the power
    // law.
    EXPECT_GT(*after->spread(), 0.3 + 1e-9);
    EXPECT_EQ(after->best_bid(), agent->best_bid());
    EXPECT_EQ(after->best_ask(), agent->best_ask());
}

// An index past the roster is answered quietly: no book, no fills and a NaN reference. The state
// must remain untouched, with nothing written for a company that does not exist.
TEST(EngineBook, NoBookPastTheRoster) {
    Desk desk;
    EXPECT_FALSE(qv::agent_book_at(desk.context(), 1, std::nullopt).has_value());
    EXPECT_FALSE(qv::equity_book_for(desk.context(), 1).has_value());
    const BookMeeting meeting =
        qv::meet_book_as(desk.context(), 1, MeetOrder{"bob", "t1", Side::buy, 10.0, std::nullopt,
                                                      false, false, false});
    EXPECT_TRUE(meeting.fills.empty());
    EXPECT_TRUE(std::isnan(meeting.reference));
    EXPECT_TRUE(desk.book.is_pristine());
}

TEST(EngineBook, SharedBookThinsTheNextBookByWhatWasTaken) {
    struct Case {
        const char* name;
        Side side;
        // Slot 0 counts shares taken from the maker's bids and slot 1 from its asks. Slot 4 is
        // signed, -300 when the agent buys and +300 when it sells.
        BookRow taken;
    };
    const Case cases[] = {
        {"buy", Side::buy, {0.0, 300.0, 0.0, 0.0, -300.0}},
        {"sell", Side::sell, {300.0, 0.0, 0.0, 0.0, 300.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.params.book_shared = 1.0;
        // Copied before the trade, since every book built afterwards already has the taken shares
        // removed.
        const OrderBook before = *qv::agent_book_at(desk.context(), 0, std::nullopt);
        const BookMeeting meeting = desk.market_order("bob", c.side, 300.0);
        ASSERT_EQ(meeting.fills.size(), 5u);
        ASSERT_EQ(desk.book.taken.size(), 1u);
        EXPECT_EQ(desk.book.taken[0], c.taken);

        // 100 + 76 + 62 + 52 taken whole, then 10 of the fifth level's 45.
        const OrderBook next = *qv::equity_book_for(desk.context(), 0);
        // A buy eats the asks and a sell eats the bids, so the compared side follows the order's
        // direction.
        const std::vector<BookOrder>& was = c.side == Side::buy ? before.asks : before.bids;
        const std::vector<BookOrder>& now = c.side == Side::buy ? next.asks : next.bids;
        // Four levels are gone completely, so the old fifth level becomes the best price, with 45
        // - 10 = 35 left.
        ASSERT_EQ(now.size(), was.size() - 4);
        EXPECT_EQ(now.front().price, was[4].price);
        EXPECT_EQ(now.front().remaining, 35.0);
        EXPECT_EQ(owner_depth(was, "mm") - owner_depth(now, "mm"), 300.0);
        const std::vector<BookOrder>& other = c.side == Side::buy ? next.bids : next.asks;
        // The side the agent did not touch keeps its full ladder.
        EXPECT_EQ(other.size(), qv::BOOK_LEVELS);
    }
}

// Alice's 100.05 lies inside the maker's 100.15, so it is the best ask and Bob pays her price. The
// meeting returns his fill alone, while the book records hers first and his second under
// consecutive sequence numbers.
TEST(EngineBook, AgentAgainstAgentRecordsBothSidesMakerFirst) {
    Desk desk;
    desk.wait("s1", "alice", Side::sell, 100.05, 50.0);
    const BookMeeting meeting = desk.market_order("bob", Side::buy, 20.0);

    ASSERT_EQ(meeting.fills.size(), 1u);
    const AgentFill& taker = meeting.fills[0];
    EXPECT_EQ(taker.agent, "bob");
    EXPECT_EQ(taker.order_id, "t1");
    EXPECT_EQ(taker.counterparty, "alice");
    EXPECT_EQ(taker.liquidity, Liquidity::taker);
    EXPECT_EQ(taker.side, Side::buy);
    EXPECT_EQ(taker.price, 100.05);
    EXPECT_EQ(taker.quantity, 20.0);
    // The reference is the middle of the book with her order in it, 99.95, and not the maker's own
    // middle of 100.
    EXPECT_NEAR(meeting.reference, (99.85 + 100.05) * 0.5, 1e-12);

    ASSERT_EQ(desk.book.fills.size(), 2u);
    const AgentFill& maker = desk.book.fills[0];
    EXPECT_EQ(maker.agent, "alice");
    EXPECT_EQ(maker.order_id, "s1");
    EXPECT_EQ(maker.counterparty, "bob");
    EXPECT_EQ(maker.liquidity, Liquidity::maker);
    EXPECT_EQ(maker.side, Side::sell);
    EXPECT_EQ(maker.quantity, 20.0);
    EXPECT_EQ(maker.price, 100.05);
    EXPECT_EQ(maker.sequence, 0u);
    EXPECT_EQ(maker.day, 7);
    EXPECT_EQ(maker.tick, 42u);
    EXPECT_EQ(desk.book.fills[1].sequence, 1u);
    EXPECT_EQ(desk.book.fills[1].agent, "bob");
    EXPECT_EQ(desk.book.fill_sequence, 2u);

    ASSERT_EQ(desk.book.orders.size(), 1u);
    // Her order keeps its place in the queue with 50 - 20 = 30 still to fill.
    EXPECT_EQ(desk.book.orders[0].remaining, 30.0);
}

// Bob's 80 take Alice's 50 at 100.05 and then 30 from the maker. With the memory off all 80 count
// as his flow; with it on just the maker's 30 do, and the same 30 wait as pending flow for the
// market.
TEST(EngineBook, WithTheMemoryOnOnlySystemMakersMakeFlow) {
    struct Case {
        const char* name;
        double coefficient;
        double flow;     // bob's bought
        double pending;  // house flow waiting for the market
    };
    const Case cases[] = {
        {"memory off: every fill is flow", 0.0, 80.0, 0.0},
        {"memory on: the agent's 50 are not", 0.65, 30.0, 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.params.impact_memory_coefficient = c.coefficient;
        desk.wait("s1", "alice", Side::sell, 100.05, 50.0);
        const BookMeeting meeting = desk.market_order("bob", Side::buy, 80.0);
        ASSERT_EQ(meeting.fills.size(), 2u);
        EXPECT_EQ(meeting.fills[1].counterparty, "mm");
        ASSERT_EQ(desk.book.flows.size(), 1u);
        EXPECT_EQ(desk.book.flows[0].agent, "bob");
        EXPECT_EQ(desk.book.flows[0].bought, c.flow);
        EXPECT_EQ(desk.book.flows[0].sold, 0.0);
        // With the memory off the state may hold no rows at all, so an empty list is read as a row
        // of zeros.
        const BookRow row = desk.book.memory.empty() ? BookRow{} : desk.book.memory[0];
        EXPECT_EQ(row[qv::MEMORY_PENDING_FLOW], c.pending);
        // Alice's order is filled completely and must leave the queue.
        EXPECT_TRUE(desk.book.orders.empty());
    }
}

// The caller still gets price and quantity, but the names stay blank and no fill is stored. The
// trade is not without effect: it uses up a sequence number and its 10 shares are counted as sold
// flow.
TEST(EngineBook, UnrecordedMeetingReturnsBareFillsAndKeepsNone) {
    Desk desk;
    const BookMeeting meeting = qv::meet_book_as(
        desk.context(), 0, MeetOrder{"crowd-1", "p1", Side::sell, 10.0, std::nullopt, false,
                                     false, true});
    ASSERT_EQ(meeting.fills.size(), 1u);
    const AgentFill& fill = meeting.fills[0];
    EXPECT_TRUE(fill.agent.empty() && fill.order_id.empty() && fill.ticker.empty() &&
                fill.counterparty.empty());
    EXPECT_EQ(fill.price, 99.85);
    EXPECT_EQ(fill.liquidity, Liquidity::taker);
    EXPECT_TRUE(desk.book.fills.empty());
    EXPECT_EQ(desk.book.fill_sequence, 1u);
    ASSERT_EQ(desk.book.flows.size(), 1u);
    EXPECT_EQ(desk.book.flows[0].sold, 10.0);
}

// A resting order fills when the company's price has moved far enough for the maker's quote to
// reach its limit. It then gets the quote, not its limit, except at the open with the switch on,
// where both conditions together give the limit price.
TEST(EngineBook, CrossRestingFillsOnlyMarketableOrders) {
    struct Case {
        const char* name;
        Side side;
        double limit;
        double price;  // the company's; the maker quotes 0.15% either side
        bool at_open;
        double cross_at_limit;
        bool fills;
        // Read just for the rows that fill; the waiting rows leave it at zero.
        double fill_price;
    };
    const Case cases[] = {
        {"buy below the ask waits", Side::buy, 100.0, 100.0, false, 0.0, false, 0.0},
        {"buy at the ask fills", Side::buy, 100.15, 100.0, false, 0.0, true, 100.15},
        {"buy above a lower ask fills at the ask", Side::buy, 100.0, 99.0, false, 1.0, true,
         99.15},
        {"at the open it fills at its limit", Side::buy, 100.0, 99.0, true, 1.0, true, 100.0},
        {"at the open without the switch", Side::buy, 100.0, 99.0, true, 0.0, true, 99.15},
        {"sell above the bid waits", Side::sell, 100.0, 100.0, false, 0.0, false, 0.0},
        {"sell below a higher bid fills", Side::sell, 100.0, 101.0, false, 0.0, true, 100.85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.params.book_cross_at_limit = c.cross_at_limit;
        // Moving the company's price moves the maker's quotes with it. At 99 the ask is 99 *
        // 1.0015 = 99.1485, quoted as 99.15; at 101 the bid is 100.8485, quoted as 100.85.
        desk.roster[0].stock.price = c.price;
        desk.wait("w1", "alice", c.side, c.limit, 50.0);
        qv::cross_resting(desk.context(), 0, c.at_open);
        // An order that cannot trade must be left whole, with all 50 shares and no record of a
        // fill.
        if (!c.fills) {
            ASSERT_EQ(desk.book.orders.size(), 1u);
            EXPECT_EQ(desk.book.orders[0].remaining, 50.0);
            EXPECT_TRUE(desk.book.fills.empty());
            continue;
        }
        EXPECT_TRUE(desk.book.orders.empty());
        ASSERT_EQ(desk.book.fills.size(), 1u);
        EXPECT_EQ(desk.book.fills[0].agent, "alice");
        EXPECT_EQ(desk.book.fills[0].order_id, "w1");
        EXPECT_EQ(desk.book.fills[0].counterparty, "mm");
        EXPECT_NEAR(desk.book.fills[0].price, c.fill_price, 1e-9);
        EXPECT_EQ(desk.book.fills[0].quantity, 50.0);
    }
}

TEST(EngineBook, CrossRestingLetsEachOrderMeetWhatThePreviousLeft) {
    Desk desk;
    // Sharing is what lets the second order see the first one's take. Without it the book would be
    // rebuilt with the full 100 shares at the best ask.
    desk.params.book_shared = 1.0;
    desk.roster[0].stock.price = 99.0;  // best ask 99.15, 100 shares
    desk.wait("w1", "alice", Side::buy, 100.0, 80.0);
    desk.wait("w2", "carol", Side::buy, 100.0, 40.0);
    // Waiting orders are worked in queue order: Alice takes 80 of the 100 at 99.15, then Carol
    // gets the other 20 there and her last 20 one level up, at 99.30.
    qv::cross_resting(desk.context(), 0, false);
    ASSERT_EQ(desk.book.fills.size(), 3u);
    EXPECT_EQ(desk.book.fills[0].agent, "alice");
    EXPECT_EQ(desk.book.fills[0].quantity, 80.0);
    // Carol's order sees only the 20 alice left at the best ask.
    EXPECT_EQ(desk.book.fills[1].agent, "carol");
    EXPECT_EQ(desk.book.fills[1].quantity, 20.0);
    EXPECT_NEAR(desk.book.fills[1].price, 99.15, 1e-9);
    EXPECT_EQ(desk.book.fills[2].quantity, 20.0);
    EXPECT_NEAR(desk.book.fills[2].price, 99.30, 1e-9);
    EXPECT_TRUE(desk.book.orders.empty());
    // Both orders add to the same counter: 80 + 40.
    EXPECT_EQ(desk.book.taken[0][qv::TAKEN_MM_ASKS], 120.0);
}

// Ids need not be unique, so a reduction must stop at the first match; the second "x" keeps its 5.
// The same call removes an unrelated order with 1e-9 left, and an unknown id changes nothing.
TEST(EngineBook, ReduceOrderTakesFromTheFirstMatchAndSweepsDust) {
    BookState book;
    const auto order = [](const char* id, double remaining) {
        return AgentOrder{id, "a", "ACME", Side::buy, 10.0, 5.0, remaining, 0, RestMode::queue};
    };
    book.orders = {order("x", 5.0), order("dust", 1e-9), order("y", 5.0), order("x", 5.0)};
    qv::reduce_order(book, "x", 5.0);
    ASSERT_EQ(book.orders.size(), 2u);
    EXPECT_EQ(book.orders[0].order_id, "y");
    EXPECT_EQ(book.orders[1].order_id, "x");
    EXPECT_EQ(book.orders[1].remaining, 5.0);

    qv::reduce_order(book, "none", 5.0);
    EXPECT_EQ(book.orders.size(), 2u);
}

// Positive memory means past buying, and a trade refills by netting against memory of the opposite
// sign. A memory of 0.01 is 100 shares here, so a sell of 50 nets fully and leaves 0.005, while a
// sell of 500 nets 100 and stops at zero without crossing it.
TEST(EngineBook, RefillNetsOnlyAgainstTheMemory) {
    struct Case {
        const char* name;
        Side side;
        double fast;
        double slow_half_life;
        double quantity;
        double refilled;
        double fast_after;
        // The slow part moves by the netted amount in the trade's direction, so a sell netting
        // 0.005 leaves -0.005. With a half-life of zero there is no slow part and it stays at
        // zero.
        double slow_after;
    };
    // V = 10,000 shares, so 50 shares are 0.005 of a day.
    const Case cases[] = {
        {"buy into buying memory", Side::buy, 0.01, 780.0, 50.0, 0.0, 0.01, 0.0},
        {"sell into selling memory", Side::sell, -0.01, 780.0, 50.0, 0.0, -0.01, 0.0},
        {"sell nets part", Side::sell, 0.01, 780.0, 50.0, 50.0, 0.005, -0.005},
        {"sell nets all", Side::sell, 0.01, 780.0, 500.0, 100.0, 0.0, -0.01},
        {"buy nets selling memory", Side::buy, -0.01, 780.0, 50.0, 50.0, -0.005, 0.005},
        {"no slow memory", Side::sell, 0.01, 0.0, 50.0, 50.0, 0.005, 0.0},
        {"nothing traded", Side::sell, 0.01, 780.0, 0.0, 0.0, 0.01, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        // A slow weight of zero makes the fast part alone decide how much can be netted.
        desk.params.impact_memory_slow_weight = 0.0;
        desk.params.impact_memory_slow_half_life = c.slow_half_life;
        // The displacement and pending slots start at recognisable values so the checks below can
        // prove that refilling leaves them alone.
        desk.book.memory = {BookRow{c.fast, 0.0, 0.25, 0.5, 7.0}};
        const double refilled = qv::refill_memory(desk.context(), 0, c.side, c.quantity);
        EXPECT_NEAR(refilled, c.refilled, 1e-9);
        const BookRow& row = desk.book.memory[0];
        EXPECT_NEAR(row[qv::MEMORY_FAST], c.fast_after, 1e-15);
        EXPECT_NEAR(row[qv::MEMORY_SLOW], c.slow_after, 1e-15);
        EXPECT_EQ(row[qv::MEMORY_DISPLACEMENT], 0.25);
        EXPECT_EQ(row[qv::MEMORY_PENDING_FLOW], 7.0);
    }
}

// A fast memory of -0.001 is 10 shares of past selling at 10,000 a day. Of the 30 bought, 10 net
// against it and bring it to zero, and the other 20 wait as house flow. Counting all 30 would use
// the first 10 twice.
TEST(EngineBook, RefillLeavesOnlyTheUnnettedPartAsHouseFlow) {
    Desk desk;
    desk.params.impact_memory_coefficient = 0.65;
    desk.params.impact_memory_refill = 1.0;
    desk.params.impact_memory_slow_weight = 0.0;
    desk.book.memory = {BookRow{-0.001, 0.0, 0.0, 0.0, 0.0}};  // 10 shares of selling
    const BookMeeting meeting = qv::meet_book_as(
        desk.context(), 0, MeetOrder{"bob", "t1", Side::buy, 30.0, std::nullopt, false, true,
                                     false});
    ASSERT_EQ(meeting.fills.size(), 1u);
    EXPECT_EQ(desk.book.memory[0][qv::MEMORY_FAST], 0.0);
    EXPECT_NEAR(desk.book.memory[0][qv::MEMORY_PENDING_FLOW], 20.0, 1e-9);
}

// The grid is one day's volume, 100 shares a side. Shares already taken come off it, but what the
// displacement consumed is allowed for first: 30 taken against 25 consumed removes 5 and leaves
// 95, and 25 against 25 removes nothing.
TEST(EngineBook, LatentDepthAddsTheGridAndNetsWhatWasTaken) {
    struct Case {
        const char* name;
        double nesting;
        double displacement;  // memory slot 2; 0.0005 consumes 0.25 days (25 shares) of asks
        // Slots 2 and 3 hold what was taken from the depth's bids and asks. The maker's slots stay
        // at zero, so its ladder keeps all 10 shares.
        BookRow taken;
        double bid_depth;
        double ask_depth;
    };
    const Case cases[] = {
        {"whole grid", 0.0, 0.0, {}, 100.0, 100.0},
        // Only the best ladder level (1 share) sits at or above the furthest depth price.
        {"nested", 1.0, 0.0, {}, 99.0, 99.0},
        {"taken from both", 0.0, 0.0, {0.0, 0.0, 10.0, 30.0, 0.0}, 90.0, 70.0},
        {"consumed covers the take", 0.0, 0.0005, {0.0, 0.0, 10.0, 25.0, 0.0}, 90.0, 100.0},
        {"taken beyond the consumed", 0.0, 0.0005, {0.0, 0.0, 10.0, 30.0, 0.0}, 90.0, 95.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        // V = 100 (quote unit 1), sigma 0.02: the depth moves 0.1% at a day's volume.
        desk.roster = {acme(100.0, 100.0)};
        // A coefficient of 0.05, sigma 0.02 and a square root give a price move of 0.001 *
        // sqrt(days of volume). Solving for a displacement of 0.0005 gives sqrt(x) = 0.5, so x is
        // 0.25 days, or 25 shares.
        desk.params.book_depth_coefficient = 0.05;
        desk.params.book_depth_exponent = 0.5;
        desk.params.book_depth_reach = 1.0;
        desk.params.book_depth_nesting = c.nesting;
        // The displacement belongs to the memory, so the memory is switched on for the rows that
        // use one and stays off for the rest.
        desk.params.impact_memory_coefficient = c.displacement != 0.0 ? 0.65 : 0.0;
        desk.book.memory = {BookRow{0.0, 0.0, c.displacement, 0.0, 0.0}};
        desk.book.taken = {c.taken};
        const OrderBook book = *qv::agent_book_at(desk.context(), 0, std::nullopt);
        EXPECT_NEAR(owner_depth(book.bids, "depth"), c.bid_depth, 1e-9);
        EXPECT_NEAR(owner_depth(book.asks, "depth"), c.ask_depth, 1e-9);
        EXPECT_EQ(owner_depth(book.bids, "mm"), 10.0);
        // Depth never improves on the ladder's best and stays within 0.1% (plus a cent) of it.
        for (const BookOrder& order : book.bids) {
            if (order.owner != "depth") continue;
            // Strictly below, so the maker's ladder keeps the best price to itself. The lower
            // bound allows a cent for rounding to the price grid.
            EXPECT_LT(order.price, 99.85);
            EXPECT_GE(order.price, 99.85 * 0.999 - 0.01 - 1e-9);
        }
        for (const BookOrder& order : book.asks) {
            if (order.owner != "depth") continue;
            EXPECT_GT(order.price, 100.15);
            EXPECT_LE(order.price, 100.15 * 1.001 + 0.01 + 1e-9);
        }
    }
}

// Depth is cut into slices sized from the daily volume. An infinite volume gives no finite slice,
// and 1e-4 of 1e-320 is too small for a double and becomes zero. Both must end in a book with no
// depth and the maker's ladder intact, even with the memory active.
TEST(EngineBook, UnsliceableVolumeGivesABookWithoutDepth) {
    struct Case {
        const char* name;
        double avg_volume;
        bool has_depth;
    };
    const Case cases[] = {
        {"finite volume has depth", 10000.0, true},
        {"infinite volume", std::numeric_limits<double>::infinity(), false},
        {"volume whose 1e-4 share underflows", 1e-320, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.roster = {acme(100.0, c.avg_volume)};
        desk.params.book_depth_coefficient = 0.75;
        desk.params.impact_memory_coefficient = 0.65;
        desk.book.memory = {BookRow{0.01, 0.0, 0.0, 0.0, 0.0}};
        const std::optional<OrderBook> book = qv::agent_book_at(desk.context(), 0, std::nullopt);
        ASSERT_TRUE(book.has_value());
        // Compares two booleans, so a row fails both when depth is missing and when it appears
        // where none is expected.
        EXPECT_EQ(owner_depth(book->bids, "depth") > 0.0, c.has_depth);
        EXPECT_EQ(owner_depth(book->asks, "depth") > 0.0, c.has_depth);
        EXPECT_FALSE(book->bids.empty());
        EXPECT_FALSE(book->asks.empty());
    }
}

TEST(EngineBook, MemoryRepricingKeepsTheSideCap) {
    // Daily volume 1 and a million shares of depth in one level: the memory law slices that
    // level into far more than a side may hold.
    Desk desk;
    desk.roster = {acme(100.0, 1.0)};
    // A law so flat that the whole grid lands at the best bid: one level of a million shares.
    desk.params.book_depth_coefficient = 1e-15;
    desk.params.book_depth_exponent = 0.5;
    desk.params.book_depth_reach = 1e6;
    desk.params.impact_memory_slow_weight = 0.0;
    desk.params.impact_memory_crossover = 0.0;
    desk.book.memory = {BookRow{0.5, 0.0, 0.0, 0.0, 0.0}};

    const OrderBook unpriced = *qv::agent_book_at(desk.context(), 0, std::nullopt);
    // Confirms the setup before the real check: a million shares in a single level on top of the
    // ladder. Spread over several levels, they would not test the slicing as intended.
    ASSERT_EQ(owner_depth(unpriced.bids, "depth"), 1e6);
    ASSERT_EQ(unpriced.bids.size(), qv::BOOK_LEVELS + 1);

    desk.params.impact_memory_coefficient = 1.0;
    // Built after the coefficient is set and from the same figures the book uses: sigma 0.02,
    // volume 1, price 100, fast memory 0.5 and no slow memory. If these drift from the desk's
    // setup, the comparison below no longer means anything.
    const qv::MemoryBound bound{desk.params, std::sqrt(0.0004), 1.0, 100.0, 0.5, 0.0};
    const std::vector<BookOrder> sliced = bound.apply(unpriced.bids, Side::buy, "ACME-0");
    // Without more slices than the cap allows, the check that follows would pass with no cut
    // having been made.
    ASSERT_GT(sliced.size(), qv::MAX_DEPTH_PER_SIDE);

    const OrderBook book = *qv::agent_book_at(desk.context(), 0, std::nullopt);
    ASSERT_EQ(book.bids.size(), qv::MAX_DEPTH_PER_SIDE);
    // The capped side must be the first MAX_DEPTH_PER_SIDE slices unchanged, including sequence
    // and part. The cut therefore falls on the far end, and the best prices survive.
    for (std::size_t i = 0; i < book.bids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(book.bids[i].price, sliced[i].price);
        EXPECT_EQ(book.bids[i].remaining, sliced[i].remaining);
        EXPECT_EQ(book.bids[i].sequence, sliced[i].sequence);
        EXPECT_EQ(book.bids[i].part, sliced[i].part);
        if (i > 0) {
            // Bids run from the best price downwards; equal neighbours are allowed because one
            // level can be split into parts at the same price.
            EXPECT_LE(book.bids[i].price, book.bids[i - 1].price);
        }
    }
    // Buying memory reprices the bids here, so the number of asks stays what it was before the
    // memory was switched on.
    EXPECT_EQ(book.asks.size(), unpriced.asks.size());
}
