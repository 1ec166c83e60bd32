/*
 * Exercises a limit order book in which both sides are kept sorted best price first, with ties
 * settled by an arrival number. Orders enter through post_limit, append_maker_level or the
 * unfilled rest of a taker, and leave when match_into fills them, when the depth cap cuts them or
 * when they are cancelled. The cases follow one shared counter, next_seq, closely, because time
 * priority and the default order labels both come from it. Each test builds its own book, so none
 * depends on another having run.
 */
#include "order_book.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::BookOrder;
using qv::Fill;
using qv::MatchSpec;
using qv::OrderBook;
using qv::Side;

// Comparisons with NaN are false, so a guard written as "refuse if price <= 0" would let it
// through; the refusal tests pass it in for that reason.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Reduces a side to its prices in book order, so that sorting can be checked with one comparison.
std::vector<double> prices(const std::vector<BookOrder>& orders) {
    std::vector<double> out;
    for (const BookOrder& order : orders) out.push_back(order.price);
    return out;
}

// The arrival numbers show which of two orders at the same price stands first, which the prices
// alone cannot.
std::vector<std::uint64_t> sequences(const std::vector<BookOrder>& orders) {
    std::vector<std::uint64_t> out;
    for (const BookOrder& order : orders) out.push_back(order.sequence);
    return out;
}

// A default spec has no limit, so the taker accepts whatever price the book offers.
MatchSpec market() { return MatchSpec{}; }

// The limit counts only when has_limit is set. Unless post_remainder is asked for, what the limit
// leaves unfilled is reported and not put on the book.
MatchSpec limit(double price, bool post_remainder = false) {
    MatchSpec spec;
    spec.has_limit = true;
    spec.limit = price;
    spec.post_remainder = post_remainder;
    return spec;
}

TEST(OrderBook, PriceTimePriority) {
    OrderBook book("ACME-0", std::nullopt);
    book.post_limit(Side::buy, "a", std::nullopt, 10.00, 1);
    book.post_limit(Side::buy, "b", std::nullopt, 10.00, 1);
    book.post_limit(Side::buy, "c", std::nullopt, 10.01, 1);
    EXPECT_EQ(prices(book.bids), (std::vector<double>{10.01, 10.00, 10.00}));
    // The third order came last but pays more, so it leads; the two at 10.00 keep their order of
    // arrival.
    EXPECT_EQ(sequences(book.bids), (std::vector<std::uint64_t>{2, 0, 1}));

    std::vector<Fill> fills;
    const auto outcome = book.match_into(Side::sell, "taker", market(), fills, 3);
    EXPECT_EQ(outcome.unfilled, 0.0);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].maker_id, "c");
    EXPECT_EQ(fills[1].maker_id, "a");
    EXPECT_EQ(fills[2].maker_id, "b");
    EXPECT_TRUE(book.bids.empty());
    // The last price is that of the final fill, 10.00, not the best price of the sweep.
    EXPECT_EQ(book.last_price, 10.00);
}

TEST(OrderBook, AsksSortRisingWithTimePriority) {
    OrderBook book("X", std::nullopt);
    for (const double price : {10.5, 10.2, 10.5, 10.3}) {
        book.post_limit(Side::sell, "m", std::nullopt, price, 1);
    }
    EXPECT_EQ(prices(book.asks), (std::vector<double>{10.2, 10.3, 10.5, 10.5}));
    // Arrivals 0 to 3 came at 10.5, 10.2, 10.5 and 10.3, so the rising order is 1, 3 and then the
    // two at 10.5 with the earlier first.
    EXPECT_EQ(sequences(book.asks), (std::vector<std::uint64_t>{1, 3, 0, 2}));
}

TEST(OrderBook, DepthCapDropsTheFarEnd) {
    OrderBook book("X", std::nullopt);
    // Fills the side to its cap with asks from 100 to 131, using up sequences 0 to 31.
    for (int i = 0; i < 32; ++i) book.post_limit(Side::sell, "m", std::nullopt, 100.0 + i, 1);
    ASSERT_EQ(book.asks.size(), 32u);

    // Better than all: rests, and the worst ask goes.
    const auto better = book.post_limit(Side::sell, "m", std::nullopt, 99.0, 1);
    ASSERT_TRUE(better);
    EXPECT_TRUE(better->is_resting);
    EXPECT_EQ(book.asks.size(), 32u);
    EXPECT_EQ(book.asks.front().price, 99.0);
    // The ask at 131 made room for the one at 99, so 130 is now the worst.
    EXPECT_EQ(book.asks.back().price, 130.0);

    // Worse than all: cut at once, its sequence consumed all the same.
    const auto worse = book.post_limit(Side::sell, "m", std::nullopt, 500.0, 1);
    ASSERT_TRUE(worse);
    // An order cut by the cap is still accepted and returned, with is_resting false; an empty
    // result is kept for orders that are refused.
    EXPECT_FALSE(worse->is_resting);
    EXPECT_EQ(worse->order.sequence, 33u);
    EXPECT_EQ(book.asks.back().price, 130.0);
    EXPECT_EQ(book.next_seq, 34u);

    // Equal to the worst price: the later arrival is the one dropped.
    const auto tie = book.post_limit(Side::sell, "late", std::nullopt, 130.0, 1);
    // Time priority holds at the cut as well: a newcomer at 130 sorts behind the order already
    // there and falls off the end.
    EXPECT_FALSE(tie->is_resting);
    EXPECT_EQ(book.asks.back().owner, "m");
}

TEST(OrderBook, PostLimitRefusesNonPositiveOrNaN) {
    struct Case {
        const char* name;
        double price;
        double quantity;
    };
    const Case cases[] = {
        {"zero price", 0.0, 1.0},   {"negative price", -1.0, 1.0}, {"NaN price", NaN, 1.0},
        {"zero quantity", 1.0, 0.0}, {"NaN quantity", 1.0, NaN},   {"negative quantity", 1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderBook book("X", std::nullopt);
        EXPECT_FALSE(book.post_limit(Side::buy, "a", std::nullopt, c.price, c.quantity));
        EXPECT_TRUE(book.bids.empty());
        // A refused order takes no sequence number, unlike one that is accepted and then cut by
        // the cap.
        EXPECT_EQ(book.next_seq, 0u);
    }
}

TEST(OrderBook, LimitTakerFillsAtAnEqualPriceAndStopsPastIt) {
    OrderBook book("X", std::nullopt);
    book.post_limit(Side::sell, "m", std::nullopt, 10.0, 5);
    book.post_limit(Side::sell, "m", std::nullopt, 10.5, 5);
    std::vector<Fill> fills;
    // Buys 8 with a limit of 10.0: the 5 at exactly 10.0 trade, the ask at 10.5 is past the limit,
    // and 3 stay unfilled.
    const auto outcome = book.match_into(Side::buy, "t", limit(10.0), fills, 8);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].price, 10.0);
    EXPECT_EQ(fills[0].quantity, 5.0);
    EXPECT_EQ(outcome.unfilled, 3.0);
    EXPECT_FALSE(outcome.rested);
    EXPECT_EQ(book.asks.size(), 1u);
}

TEST(OrderBook, SkipOwnPassesOverTheTakersOrders) {
    for (const bool skip_own : {true, false}) {
        SCOPED_TRACE(skip_own);
        OrderBook book("X", std::nullopt);
        book.post_limit(Side::sell, "me", std::nullopt, 10.0, 5);
        book.post_limit(Side::sell, "other", std::nullopt, 10.1, 5);
        MatchSpec spec = market();
        spec.skip_own = skip_own;
        std::vector<Fill> fills;
        book.match_into(Side::buy, "me", spec, fills, 2);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_EQ(fills[0].maker_id, skip_own ? "other" : "me");
        // With skipping on, the taker's own order keeps its 5 and also its place at the front;
        // with it off, 2 are taken from it and 3 remain.
        EXPECT_EQ(book.asks.front().remaining, skip_own ? 5.0 : 3.0);
    }
}

TEST(OrderBook, LimitRemainderRestsWithItsWholeSize) {
    OrderBook book("X", std::nullopt);
    book.post_limit(Side::sell, "m", std::nullopt, 10.0, 40);
    MatchSpec spec = limit(10.2, true);
    // The remainder is labelled with this id instead of one built from its sequence.
    spec.order_id = "mine";
    std::vector<Fill> fills;
    const auto outcome = book.match_into(Side::buy, "t", spec, fills, 100);
    // What rests on the book is not counted as unfilled, so the caller must look at rested to
    // learn that 60 are still open.
    EXPECT_EQ(outcome.unfilled, 0.0);
    ASSERT_TRUE(outcome.rested);
    // The resting order records the full 100 as its quantity and the open 60 as its remaining, so
    // the part already traded can be read from the difference.
    EXPECT_EQ(outcome.rested->quantity, 100.0);
    EXPECT_EQ(outcome.rested->remaining, 60.0);
    EXPECT_EQ(outcome.rested->price, 10.2);
    // The taker gets a number only when it comes to rest: the maker holds 0, so this one is 1.
    EXPECT_EQ(outcome.rested->sequence, 1u);
    ASSERT_EQ(book.bids.size(), 1u);
    EXPECT_EQ(book.label(book.bids.front()), "mine");
    EXPECT_EQ(book.next_seq, 2u);
}

TEST(OrderBook, RemainderCutByTheCapIsReportedUnfilled) {
    OrderBook book("X", std::nullopt);
    for (int i = 0; i < 32; ++i) book.post_limit(Side::buy, "m", std::nullopt, 100.0 + i, 1);
    std::vector<Fill> fills;
    // There are no asks, so nothing trades, and a bid at 50 sorts below the 32 bids from 100 to
    // 131. The cap cuts it at once, and its whole size comes back as unfilled.
    const auto outcome = book.match_into(Side::buy, "t", limit(50.0, true), fills, 7);
    EXPECT_EQ(outcome.unfilled, 7.0);
    EXPECT_FALSE(outcome.rested);
    EXPECT_EQ(book.bids.size(), 32u);
    EXPECT_EQ(book.bids.back().price, 100.0);
    EXPECT_EQ(book.next_seq, 33u);  // the sequence stays consumed
}

TEST(OrderBook, MarketTakerNeverRests) {
    OrderBook book("X", std::nullopt);
    book.post_limit(Side::buy, "m", std::nullopt, 9.0, 5);
    MatchSpec spec = market();
    // Asking for the remainder to be posted has no effect here, since without a limit there is no
    // price at which it could rest.
    spec.post_remainder = true;
    std::vector<Fill> fills;
    const auto outcome = book.match_into(Side::sell, "t", spec, fills, 12);
    EXPECT_EQ(outcome.unfilled, 7.0);
    EXPECT_FALSE(outcome.rested);
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    // The 7 left over took no sequence; only the maker's own number has been used.
    EXPECT_EQ(book.next_seq, 1u);
}

TEST(OrderBook, SystemOwnersNameFillsUnlessLabelsAreAsked) {
    for (const bool label_always : {false, true}) {
        SCOPED_TRACE(label_always);
        OrderBook book("ACME-0", std::nullopt);
        // These two bids use up sequences 0 and 1, so the maker level below gets 2 and its built
        // label is ACME-0-2.
        book.post_limit(Side::buy, "x", std::nullopt, 1.0, 1);
        book.post_limit(Side::buy, "y", std::nullopt, 1.0, 1);
        book.append_maker_level(Side::sell, 10.0, 5, qv::OWNER_MM);
        book.post_limit(Side::sell, "agent", "a-1", 10.0, 5);
        MatchSpec spec = market();
        spec.label_always = label_always;
        std::vector<Fill> fills;
        book.match_into(Side::buy, "t", spec, fills, 10);
        ASSERT_EQ(fills.size(), 2u);
        // A fill against a system owner carries just the owner's name unless labels are requested.
        // An order with an id of its own is reported under that id either way, as the second fill
        // shows.
        EXPECT_EQ(fills[0].maker_order_id, label_always ? "ACME-0-2" : "mm");
        EXPECT_EQ(fills[0].maker_id, "mm");
        EXPECT_EQ(fills[1].maker_order_id, "a-1");
        EXPECT_EQ(fills[1].taker_id, "t");
        EXPECT_EQ(fills[1].taker_side, Side::buy);
    }
}

TEST(OrderBook, ZeroOrNaNTakerChangesNothing) {
    for (const double quantity : {0.0, -1.0, NaN}) {
        SCOPED_TRACE(quantity);
        OrderBook book("X", 7.0);
        book.post_limit(Side::sell, "m", std::nullopt, 10.0, 5);
        std::vector<Fill> fills;
        const auto outcome = book.match_into(Side::buy, "t", limit(11.0, true), fills, quantity);
        // Unfilled is 0 even for −1 and NaN, so a caller that adds up remainders does not pick up
        // a bad number.
        EXPECT_EQ(outcome.unfilled, 0.0);
        EXPECT_FALSE(outcome.rested);
        EXPECT_TRUE(fills.empty());
        EXPECT_EQ(book.last_price, 7.0);
        EXPECT_EQ(book.next_seq, 1u);
        EXPECT_EQ(book.asks.front().remaining, 5.0);
    }
}

TEST(OrderBook, SweepCostReadsWithoutTrading) {
    OrderBook book("X", std::nullopt);
    // An empty side has no average price, so the result is empty rather than zero.
    EXPECT_FALSE(book.sweep_cost(Side::buy, 10));
    book.post_limit(Side::sell, "m", std::nullopt, 10.0, 100);
    book.post_limit(Side::sell, "m", std::nullopt, 11.0, 100);
    const auto cost = book.sweep_cost(Side::buy, 150);
    ASSERT_TRUE(cost);
    // The sweep takes 100 at 10 and 50 at 11, which is 1550 / 150 or about 10.33.
    EXPECT_DOUBLE_EQ(cost->average_price, (1000.0 + 550.0) / 150.0);
    EXPECT_EQ(cost->worst_price, 11.0);
    EXPECT_EQ(cost->filled, 150.0);
    const auto partial = book.sweep_cost(Side::buy, 500);
    // When the book is too thin the cost covers what is there, 200 of the 500, so a caller has to
    // compare filled with what it asked for.
    EXPECT_EQ(partial->filled, 200.0);
    // Both queries must leave the orders whole; the depth would have dropped had either of them
    // traded.
    EXPECT_EQ(book.depth(Side::sell), 200.0);
    EXPECT_EQ(book.asks.front().remaining, 100.0);
}

TEST(OrderBook, PriceLevelsAggregateEqualPrices) {
    OrderBook book("X", std::nullopt);
    EXPECT_TRUE(book.price_levels(Side::buy, 10).empty());
    book.post_limit(Side::buy, "a", std::nullopt, 10.0, 2);
    book.post_limit(Side::buy, "b", std::nullopt, 10.0, 3);
    book.post_limit(Side::buy, "c", std::nullopt, 9.0, 1);
    EXPECT_TRUE(book.price_levels(Side::buy, 0).empty());
    // The limit counts price levels and not orders: one level holds both bids at 10, with a
    // quantity of 2 + 3 = 5.
    const auto one = book.price_levels(Side::buy, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].price, 10.0);
    EXPECT_EQ(one[0].quantity, 5.0);
    EXPECT_EQ(one[0].orders, 2u);
    EXPECT_EQ(book.price_levels(Side::buy, 10).size(), 2u);
    EXPECT_TRUE(book.price_levels(Side::sell, 10).empty());
}

TEST(OrderBook, QuotesNeedBothSides) {
    OrderBook book("X", std::nullopt);
    EXPECT_FALSE(book.best_bid() || book.best_ask() || book.mid_price() || book.spread());
    book.post_limit(Side::buy, "a", std::nullopt, 9.5, 1);
    EXPECT_EQ(book.best_bid(), 9.5);
    // One side alone has a best price but no mid or spread, and an empty result keeps callers from
    // reading a missing side as a price of zero.
    EXPECT_FALSE(book.mid_price() || book.spread());
    book.post_limit(Side::sell, "a", std::nullopt, 10.5, 1);
    EXPECT_EQ(book.mid_price(), 10.0);
    EXPECT_EQ(book.spread(), 1.0);
}

TEST(OrderBook, LabelsAndCancellation) {
    OrderBook book("ACME-0", std::nullopt);
    for (int i = 0; i < 6; ++i) book.post_limit(Side::buy, "a", std::nullopt, 10.0 - i, 1);
    // The slice shares its parent's sequence and differs by its part number; the price of 1.0 puts
    // it behind the six bids.
    BookOrder slice = book.bids[5];  // sequence 5
    slice.part = 2;
    slice.price = 1.0;
    // Unlike post_limit, this keeps the sequence the order brings along, which is why the label
    // below still ends in 5.
    book.insert_resting(slice);
    EXPECT_EQ(book.label(book.bids[2]), "ACME-0-2");
    EXPECT_EQ(book.label(book.bids.back()), "ACME-0-5.2");

    EXPECT_FALSE(book.cancel_order("ACME-0-9"));
    // Cancelling a slice must leave its parent, whose label is the same but for the suffix.
    EXPECT_TRUE(book.cancel_order("ACME-0-5.2"));
    EXPECT_EQ(book.bids.size(), 6u);
    EXPECT_EQ(book.label(book.bids.back()), "ACME-0-5");
    EXPECT_TRUE(book.cancel_order("ACME-0-2"));
    // Removing one order neither reorders nor renumbers the rest, so the gap at 2 stays.
    EXPECT_EQ(sequences(book.bids), (std::vector<std::uint64_t>{0, 1, 3, 4, 5}));
}

TEST(OrderBook, HasLabelAgreesWithTheBuiltLabel) {
    struct Case {
        const char* name;
        std::optional<std::string> order_id;
        std::uint64_t sequence;
        std::uint32_t part;
    };
    // Labels are built in two ways, from the book's id and the sequence or from the order's own
    // name, each with a part suffix when the part is not 0. The largest 64-bit sequence checks the
    // longest number, and "o17.2" checks that a name may look like a slice.
    const Case orders[] = {
        {"unnamed", std::nullopt, 0, 0},
        {"unnamed, long sequence", std::nullopt, 18446744073709551615u, 0},
        {"unnamed slice", std::nullopt, 12, 3},
        {"named", "o17", 4, 0},
        {"named slice", "o17", 4, 11},
        {"named like a slice", "o17.2", 4, 0},
        {"empty name", "", 4, 0},
    };
    // Near misses of every label above: a cancel must match the whole label, nothing less.
    const char* texts[] = {"ACME-0",    "ACME-0-",   "ACME-0-0",   "ACME-0-00",   "ACME-0-0.0",
                           "ACME-0-12", "ACME-0-12.3", "ACME-0-12.", "ACME-0-1.3", "o17",
                           "o17.",      "o17.1",     "o17.11",     "o17.2",       "o17.2.0",
                           "",          ".11",       "ACME-0-18446744073709551615",
                           "ACME-0-18446744073709551615.0", "XACME-0-0"};
    for (const Case& c : orders) {
        SCOPED_TRACE(c.name);
        const BookOrder order{c.order_id, "a", 10.0, 1.0, 1.0, c.sequence, c.part, Side::buy};
        const std::string built = order_label("ACME-0", order);
        EXPECT_TRUE(qv::has_label("ACME-0", order, built));
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            // The comparison works in both directions: a text that equals the built label must
            // match, and the others must not.
            EXPECT_EQ(qv::has_label("ACME-0", order, text), built == text);
        }
    }
}

TEST(OrderBook, CancelAllForKeepsTheOthersInOrder) {
    OrderBook book("X", std::nullopt);
    book.post_limit(Side::buy, "a", std::nullopt, 10, 1);
    book.post_limit(Side::buy, "b", std::nullopt, 9, 1);
    book.post_limit(Side::sell, "a", std::nullopt, 11, 1);
    book.post_limit(Side::buy, "c", std::nullopt, 8, 1);
    EXPECT_EQ(book.cancel_all_for("nobody"), 0u);
    // The count covers both sides of the book, here one bid and one ask.
    EXPECT_EQ(book.cancel_all_for("a"), 2u);
    EXPECT_EQ(prices(book.bids), (std::vector<double>{9, 8}));
    EXPECT_TRUE(book.asks.empty());
}

TEST(OrderBook, AppendMakerLevelRefusesAtTheCapAndOutOfOrder) {
    OrderBook book("X", std::nullopt);
    EXPECT_EQ(book.append_maker_level(Side::buy, 10.0, 1, qv::OWNER_MM).status,
              qv::AppendStatus::appended);
    EXPECT_EQ(book.append_maker_level(Side::buy, 10.0, 1, qv::OWNER_MM).status,
              qv::AppendStatus::appended);  // an equal price is no crossing
    // Maker levels are appended at the far end and not sorted in, so a bid above the last one, or
    // an ask below it, would break the order of the side and is refused.
    EXPECT_EQ(book.append_maker_level(Side::buy, 10.01, 1, qv::OWNER_MM).status,
              qv::AppendStatus::out_of_order);
    EXPECT_EQ(book.append_maker_level(Side::sell, 11.0, 1, qv::OWNER_MM).status,
              qv::AppendStatus::appended);
    EXPECT_EQ(book.append_maker_level(Side::sell, 10.99, 1, qv::OWNER_MM).status,
              qv::AppendStatus::out_of_order);
    // Three levels were appended and two refused, and the refused ones used no sequence.
    EXPECT_EQ(book.next_seq, 3u);

    // Adds 30 bids, from 8.98 down to 8.69, to the two at 10.0, which brings the side to its cap
    // of 32.
    for (int i = 2; i < 32; ++i) book.append_maker_level(Side::buy, 9.0 - i * 0.01, 1, "mm");
    ASSERT_EQ(book.bids.size(), 32u);
    const auto full = book.append_maker_level(Side::buy, 1.0, 1, qv::OWNER_MM);
    EXPECT_EQ(full.status, qv::AppendStatus::side_full);
    // A full side still reports a crossing price as out of order: that is the caller's mistake.
    EXPECT_EQ(book.append_maker_level(Side::buy, 50.0, 1, qv::OWNER_MM).status,
              qv::AppendStatus::out_of_order);
    // Read before posting, to show that maker levels and ordinary orders draw from the same
    // counter.
    const std::uint64_t next = book.next_seq;
    EXPECT_EQ(book.post_limit(Side::sell, "a", std::nullopt, 12.0, 1)->order.sequence, next);
}

TEST(OrderBook, ResetKeepsNothingButStorage) {
    OrderBook book("A", 1.0);
    book.post_limit(Side::buy, "a", std::nullopt, 1.0, 1);
    // Changed so that the reset has something to undo; a reused book must not inherit the depth
    // limit of its last user.
    book.max_depth = 3;
    book.reset("B", 2.0);
    EXPECT_EQ(book.company_id, "B");
    EXPECT_EQ(book.last_price, 2.0);
    EXPECT_TRUE(book.bids.empty() && book.asks.empty());
    EXPECT_EQ(book.next_seq, 0u);
    EXPECT_EQ(book.max_depth, qv::MAX_DEPTH_PER_SIDE);
}

TEST(OrderBook, SideNames) {
    EXPECT_EQ(qv::side_name(Side::buy), "buy");
    EXPECT_EQ(qv::side_name(Side::sell), "sell");
    EXPECT_EQ(qv::parse_side("sell"), Side::sell);
    // Parsing is case-sensitive, and text it does not know gives an empty result, not a default
    // side.
    EXPECT_FALSE(qv::parse_side("Buy"));
    EXPECT_FALSE(qv::parse_side(""));
    EXPECT_TRUE(qv::is_system_owner("depth"));
    // System owner names are matched by exact case too, so an agent called "MM" is not taken for
    // the market maker.
    EXPECT_FALSE(qv::is_system_owner("MM"));
}

}  // namespace
