/*
 * Pins down the market maker from its cent rounding up to a filled order book. live_maker_quote
 * turns a company view and the book options into a MakerQuote, quote_ladder_into turns that quote
 * into bid and ask levels, and fill_live_book posts those levels followed by the resting orders.
 * The tests take the stages in that order, and one of them checks that the book equals the ladder
 * built by calling the first two stages by hand. Most expectations are worked out as literal
 * numbers, so a change to a tier, factor, rounding rule or posting order shows up as a specific
 * failing row.
 */
#include "market_maker.h"

#include "invariant.h"
#include "market/price_model.h"
#include "order_book.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using qv::LadderLevel;
using qv::MakerQuote;
using qv::OrderBook;
using qv::RestingOrder;
using qv::Side;
using qv::market::MicroView;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

MicroView company(double price) { return qv::test::plain_company(price); }

// Neutral settings: a vix of 15 adds no widening and a blend of 0 leaves the power law out, so the
// spread comes from the capitalisation tier and the company's own risk until a test overrides a
// field.
qv::LiveBookOptions options(double levels) {
    return qv::LiveBookOptions{
        .resting = {}, .vix = 15.0, .blend = 0.0, .exponent = 0.0, .levels = levels};
}

// Flat, with a 10 bp half-spread at 100 (half = 0.10), size 20, position limit 100, one level.
MakerQuote quote(double mid, double half_spread_bps) {
    // Spacing is a fraction of the full spread, so 0.5 puts neighbouring levels one half-spread
    // apart: 0.10 at a mid of 100 with 10 bp.
    return MakerQuote{
        .inventory = 0.0,
        .max_inventory = 100.0,
        .mid = mid,
        .half_spread_bps = half_spread_bps,
        .size = 20.0,
        .spread_mult = 1.0,
        .skew = 1.0,
        .levels = 1.0,
        .spacing = 0.5,
    };
}

std::vector<double> level_prices(const std::vector<LadderLevel>& levels) {
    std::vector<double> out;
    for (const LadderLevel& level : levels) out.push_back(level.price);
    return out;
}

std::vector<double> level_sizes(const std::vector<LadderLevel>& levels) {
    std::vector<double> out;
    for (const LadderLevel& level : levels) out.push_back(level.quantity);
    return out;
}

// Plain == calls 0.0 and -0.0 equal, which would hide the signed zeros the rounding cases expect.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// ---- Cent rounding ----

TEST(MarketMaker, CentRoundsToTheNearestCentWithHalvesUpward) {
    struct Case {
        const char* name;
        double x;
        double expected;  // compared bit for bit, so the sign of zero counts
    };
    // Halves go towards plus infinity, not away from zero: 0.125 is 12.5 cents and becomes 13,
    // while -0.125 is -12.5 cents and becomes -12. Both values are exact in binary, so they are
    // true ties.
    const Case cases[] = {
        {"below a half cent rounds down", 1.234, 1.23},
        {"above a half cent rounds up", 1.236, 1.24},
        {"an exact half rounds up", 0.125, 0.13},
        {"a negative exact half rounds up too", -0.125, -0.12},
        {"a whole cent is kept", 99.95, 99.95},
        {"rounding up carries into the dollar", 99.999, 100.0},
        {"half a cent becomes one cent", 0.005, 0.01},
        {"under half a cent is positive zero", 0.004, 0.0},
        {"a small negative rounds to negative zero", -0.004, -0.0},
        {"a negative half cent rounds to negative zero", -0.005, -0.0},
        {"below minus half a cent is minus a cent", -0.006, -0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(qv::cent(c.x), c.expected)) << qv::cent(c.x);
    }
    // Kept out of the table because a NaN can carry different bit patterns, so only its being a
    // NaN is checked.
    EXPECT_TRUE(std::isnan(qv::cent(NaN)));
}

// ---- The ladder ----

TEST(MarketMaker, KnownQuoteGivesTenLevelsFiveCentsApart) {
    // The half-spread is 100 × 5 bp = 0.05, so the best bid is 99.95. The step is half of the 0.10
    // spread, which puts the tenth bid at 99.95 − 9 × 0.05 = 99.50.
    MakerQuote q = quote(100.0, 5.0);
    q.size = 10.0;
    q.levels = 10.0;
    std::vector<LadderLevel> bids;
    std::vector<LadderLevel> asks;
    qv::quote_ladder_into(q, bids, asks);

    EXPECT_EQ(level_prices(bids), (std::vector<double>{99.95, 99.90, 99.85, 99.80, 99.75, 99.70,
                                                       99.65, 99.60, 99.55, 99.50}));
    EXPECT_EQ(level_prices(asks), (std::vector<double>{100.05, 100.10, 100.15, 100.20, 100.25,
                                                       100.30, 100.35, 100.40, 100.45, 100.50}));
    // floor(10 / (1 + 0.3 i)).
    const std::vector<double> sizes{10, 7, 6, 5, 4, 4, 3, 3, 2, 2};
    EXPECT_EQ(level_sizes(bids), sizes);
    EXPECT_EQ(level_sizes(asks), sizes);
}

TEST(MarketMaker, InventorySkewsTheCentreAndShrinksTheSideThatAddsToIt) {
    // Half-spread 0.10 at 100, size 20, position limit 100.
    struct Case {
        const char* name;
        double inventory;
        double max_inventory;
        double skew;
        double size;
        double bid, ask, bid_size, ask_size;
    };
    // The centre moves against the position by half-spread × skew × inventory / limit, with that
    // ratio held within ±1. At 90 of 100 the centre is 100 − 0.09 = 99.91, so the quotes are 99.81
    // and 100.01. The side that would add to the position is scaled by one minus the ratio, but
    // not below 15%: 90% long would leave 20 × 0.1 = 2 shares, and the floor makes it 3. The other
    // side keeps its full size.
    const Case cases[] = {
        {"flat", 0, 100, 1, 20, 99.90, 100.10, 20, 20},
        {"half long", 50, 100, 1, 20, 99.85, 100.05, 10, 20},
        {"long at the limit: centre down one half-spread, bid 15%", 100, 100, 1, 20, 99.80, 100.00,
         3, 20},
        {"short at the limit: centre up, ask 15%", -100, 100, 1, 20, 100.00, 100.20, 20, 3},
        {"beyond the limit saturates", 250, 100, 1, 20, 99.80, 100.00, 3, 20},
        {"90% long: size floored at 15%", 90, 100, 1, 20, 99.81, 100.01, 3, 20},
        {"no skew keeps the centre but still shrinks", 100, 100, 0, 20, 99.90, 100.10, 3, 20},
        {"skew above 1 counts as 1", 100, 100, 5, 20, 99.80, 100.00, 3, 20},
        {"no position limit: no skew", 100, 0, 1, 20, 99.90, 100.10, 20, 20},
        {"a shrunk side keeps at least one share", 100, 100, 1, 1, 99.80, 100.00, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerQuote q = quote(100.0, 10.0);
        q.inventory = c.inventory;
        q.max_inventory = c.max_inventory;
        q.skew = c.skew;
        q.size = c.size;
        std::vector<LadderLevel> bids;
        std::vector<LadderLevel> asks;
        qv::quote_ladder_into(q, bids, asks);
        // The quote has one level, so both sides must hold exactly one entry; the assertions stop
        // the test before an empty vector is indexed.
        ASSERT_EQ(bids.size(), 1u);
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(bids[0].price, c.bid);
        EXPECT_EQ(asks[0].price, c.ask);
        EXPECT_EQ(bids[0].quantity, c.bid_size);
        EXPECT_EQ(asks[0].quantity, c.ask_size);
    }
}

TEST(MarketMaker, LowPricesAreFlooredAtACentAndLoseBidLevels) {
    struct Case {
        const char* name;
        double mid;
        double half_spread_bps;
        std::vector<double> bids;
        std::vector<double> asks;
    };
    // At 0.05 with 100 bp the half-spread is 0.0005, so 0.0495 and 0.0505 both round to 0.05 and
    // the ask is pushed up a cent to 0.06. Levels then step by a whole cent, and the bids end at
    // 0.01 because the next would be zero. The two sides can therefore differ in length, and
    // callers must not assume a bid for each ask.
    const Case cases[] = {
        {"five cents: bids stop above zero while asks go on",
         0.05,
         100.0,
         {0.05, 0.04, 0.03, 0.02, 0.01},
         {0.06, 0.07, 0.08, 0.09, 0.10, 0.11, 0.12, 0.13, 0.14, 0.15}},
        {"under a cent: bid floored at 0.01, ask a cent above",
         0.001,
         100.0,
         {0.01},
         {0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.10, 0.11}},
        {"a spread under a cent is widened to one",
         1.0,
         0.1,
         {1.00, 0.99, 0.98, 0.97, 0.96, 0.95, 0.94, 0.93, 0.92, 0.91},
         {1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08, 1.09, 1.10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerQuote q = quote(c.mid, c.half_spread_bps);
        q.levels = 10.0;
        std::vector<LadderLevel> bids;
        std::vector<LadderLevel> asks;
        qv::quote_ladder_into(q, bids, asks);
        EXPECT_EQ(level_prices(bids), c.bids);
        EXPECT_EQ(level_prices(asks), c.asks);
    }
}

TEST(MarketMaker, LevelCountRoundsUpAndIsBoundedByTheBookDepth) {
    struct Case {
        const char* name;
        double levels;
        std::size_t expected;
    };
    // Both sides can share one expected count because the price is high enough for full depth:
    // with a step of 0.10 the 32nd bid is 99.90 − 3.10 = 96.80, far above the one-cent floor that
    // cuts bids short.
    const Case cases[] = {
        {"one", 1.0, 1},
        {"a fraction rounds up", 2.5, 3},
        {"just above zero makes one", 0.001, 1},
        {"zero makes none", 0.0, 0},
        {"negative makes none", -3.0, 0},
        {"NaN makes none", NaN, 0},
        {"more than a side holds stops at a side's depth", 40.0, qv::MAX_DEPTH_PER_SIDE},
        {"infinite stops at a side's depth", INF, qv::MAX_DEPTH_PER_SIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerQuote q = quote(100.0, 10.0);
        q.levels = c.levels;
        std::vector<LadderLevel> bids{{1.0, 1.0}};  // stale contents are cleared
        std::vector<LadderLevel> asks{{2.0, 1.0}};
        // Passing filled vectors matters most in the rows that make no levels, where the old entry
        // must still go.
        qv::quote_ladder_into(q, bids, asks);
        EXPECT_EQ(bids.size(), c.expected);
        EXPECT_EQ(asks.size(), c.expected);
    }
}

// ---- The live quote ----

TEST(MarketMaker, SpreadFollowsSizeTierPowerLawAndVolatility) {
    // Risk factor 1 and no short interest: half_spread_bps = tier × widening × 0.5.
    struct Case {
        const char* name;
        double market_cap;
        double vix;
        std::uint8_t regime;
        double blend;
        double exponent;
        double half_spread_bps;
    };
    const std::uint8_t none = qv::NO_REGIME;
    // The tier bounds are strict, so a capitalisation exactly on one falls into the wider tier.
    // Volatility multiplies by 1 + (vix − 15) / 30 and not below 1: 35 gives 5/3 and 45 gives 2.
    // Regimes 2 and 3 multiply by a further 1.5 and 2, but only when vix is high enough, as 25
    // shows. The power law is 5 bp × (capitalisation / 25bn)^-exponent, held between 1 and 100 bp:
    // 100bn with exponent 0.5 gives 2.5 bp, and blending that half and half with the 3 bp tier
    // gives 2.75, a half-spread of 1.375.
    const Case cases[] = {
        {"above 50bn: 3 bp", 60e9, 15, none, 0, 0, 1.5},
        {"exactly 50bn: 5 bp", 50e9, 15, none, 0, 0, 2.5},
        {"above 10bn: 5 bp", 10.5e9, 15, none, 0, 0, 2.5},
        {"exactly 10bn: 10 bp", 10e9, 15, none, 0, 0, 5.0},
        {"above 1bn: 10 bp", 2e9, 15, none, 0, 0, 5.0},
        {"exactly 1bn: 30 bp", 1e9, 15, none, 0, 0, 15.0},
        {"no capitalisation: 30 bp", 0, 15, none, 0, 0, 15.0},
        {"vix below 15 widens nothing", 60e9, 10, none, 0, 0, 1.5},
        {"vix 45 doubles", 60e9, 45, none, 0, 0, 3.0},
        {"vix 35 without a regime", 60e9, 35, none, 0, 0, 1.5 * (5.0 / 3.0)},
        {"vix 35 in regime 1 adds nothing", 60e9, 35, 1, 0, 0, 1.5 * (5.0 / 3.0)},
        {"vix 35 in regime 2", 60e9, 35, 2, 0, 0, 1.5 * (5.0 / 3.0) * 1.5},
        {"vix 35 in regime 3", 60e9, 35, 3, 0, 0, 1.5 * (5.0 / 3.0) * 2.0},
        {"vix 25 in regime 3 adds nothing", 60e9, 25, 3, 0, 0, 1.5 * (4.0 / 3.0)},
        {"NaN vix widens nothing", 60e9, NaN, 3, 0, 0, 1.5},
        {"power law alone: 5 × 4^-0.5", 100e9, 15, none, 1.0, 0.5, 1.25},
        {"power law half blended with the tier", 100e9, 15, none, 0.5, 0.5, 1.375},
        {"power law floored at 1 bp", 2500e9, 15, none, 1.0, 1.0, 0.5},
        {"power law capped at 100 bp", 1e6, 15, none, 1.0, 1.0, 50.0},
        {"power law needs a capitalisation", 0, 15, none, 1.0, 1.0, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicroView view = company(100.0);
        view.market_cap = c.market_cap;
        qv::LiveBookOptions o = options(10.0);
        o.vix = c.vix;
        o.regime = c.regime;
        o.blend = c.blend;
        o.exponent = c.exponent;
        // The factors are multiplied in floating point, so this allows a few units in the last
        // place where the ladder tests demand exact prices.
        EXPECT_DOUBLE_EQ(qv::live_maker_quote(view, o).half_spread_bps, c.half_spread_bps);
    }
}

TEST(MarketMaker, ShortInterestRiskAndVolumeSizeTheQuote) {
    // Base: 30 bp tier, so an unwidened half-spread is 15 bp.
    struct Case {
        const char* name;
        std::optional<double> short_interest;
        std::optional<double> float_shares;
        std::optional<double> sector_volatility;
        std::optional<double> beta;
        std::optional<double> avg_volume;
        std::optional<double> volume;
        std::optional<double> shares_outstanding;
        std::optional<double> maker_inventory;
        double half_spread_bps;
        double size;
        double max_inventory;
        double inventory;
    };
    const std::nullopt_t no = std::nullopt;
    // Short interest is taken as a share of the float, with the float counted as at least one: 300
    // / 1000 = 0.3 widens 15 bp by 1.3 to 19.5, while 10% widens nothing. The risk row gives 0.7 +
    // 0.3 × 2.0 × 1.5 = 1.6, hence 24 bp. Size is one unit per 100 shares of daily volume, at
    // least one, and the position limit is 12 times the size. Volume falls back from the average
    // to today's and then to 0.5% of shares outstanding, so 1e6 shares count as 5000 a day and
    // give 50 units.
    const Case cases[] = {
        {"short interest 10% of float", 100, 1000, no, no, 100, no, no, no, 15, 1, 12, 0},
        {"short interest 30% of float", 300, 1000, no, no, 100, no, no, no, 19.5, 1, 12, 0},
        {"no float: divided by one", 0.3, no, no, no, 100, no, no, no, 19.5, 1, 12, 0},
        {"zero float: divided by one", 0.3, 0, no, no, 100, no, no, no, 19.5, 1, 12, 0},
        {"float under one share counts as one", 0.3, 0.5, no, no, 100, no, no, no, 19.5, 1, 12, 0},
        {"risk 0.7 + 0.3 × sector volatility × beta", no, no, 2.0, 1.5, 100, no, no, no, 24, 1, 12,
         0},
        {"average volume 2500: 25 units", no, no, no, no, 2500, no, no, no, 15, 25, 300, 0},
        {"no average volume: today's volume", no, no, no, no, no, 1000, no, no, 15, 10, 120, 0},
        {"zero average volume: today's volume", no, no, no, no, 0, 700, no, no, 15, 7, 84, 0},
        {"no volumes: 0.5% of shares outstanding", no, no, no, no, no, no, 1e6, no, 15, 50, 600, 0},
        {"nothing to size by: one unit", no, no, no, no, no, no, no, no, 15, 1, 12, 0},
        {"under 100 shares a day: still one unit", no, no, no, no, 50, no, no, no, 15, 1, 12, 0},
        {"the maker's position passes through", no, no, no, no, 100, no, no, -7, 15, 1, 12, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicroView view = company(42.0);
        // Each optional is assigned even when the row leaves it empty, so a result cannot depend
        // on a value that plain_company filled in.
        view.short_interest = c.short_interest;
        view.float_shares = c.float_shares;
        view.sector_volatility = c.sector_volatility;
        view.beta = c.beta;
        view.avg_volume = c.avg_volume;
        view.volume = c.volume;
        view.shares_outstanding = c.shares_outstanding;
        view.maker_inventory = c.maker_inventory;
        const MakerQuote q = qv::live_maker_quote(view, options(7.0));
        EXPECT_DOUBLE_EQ(q.half_spread_bps, c.half_spread_bps);
        EXPECT_EQ(q.size, c.size);
        EXPECT_EQ(q.max_inventory, c.max_inventory);
        EXPECT_EQ(q.inventory, c.inventory);
        // These come out the same for each row: the mid is the company's price, the level count is
        // taken from the options, and the last three are fixed by live_maker_quote.
        EXPECT_EQ(q.mid, 42.0);
        EXPECT_EQ(q.levels, 7.0);
        EXPECT_EQ(q.spread_mult, 1.0);
        EXPECT_EQ(q.skew, 1.0);
        EXPECT_EQ(q.spacing, 0.5);
    }
}

// ---- The live book ----

TEST(MarketMaker, LiveBookAppendsLadderBidsThenAsksThenPostsRestingOrders) {
    // 30 bp tier at 100: half-spread 0.15, levels 0.15 apart, one share each.
    const RestingOrder resting[] = {
        {"a1", "alice", 99.70, 5.0, Side::buy},    // behind the maker's 99.70
        {"b1", "bob", 0.0, 5.0, Side::sell},       // refused: posts nothing, takes no sequence
        {"c1", "carol", 100.20, 2.0, Side::sell},  // between the maker's first two asks
    };
    qv::LiveBookOptions o = options(3.0);
    o.resting = resting;
    OrderBook book("ACME-0", 100.0);
    qv::fill_live_book(company(100.0), o, book);

    struct Expected {
        double price;
        double quantity;
        std::uint64_t sequence;
        const char* owner;
        std::optional<std::string> order_id;
    };
    // Each side is sorted by price and then by sequence, so alice at 99.70 stands behind the
    // maker, whose order has sequence 1 against her 6. The maker's bids take 0 to 2 and its asks 3
    // to 5. Bob's refused order uses no number, so carol gets 7 although she is third in the list.
    const std::vector<Expected> bids{{99.85, 1, 0, "mm", std::nullopt},
                                     {99.70, 1, 1, "mm", std::nullopt},
                                     {99.70, 5, 6, "alice", "a1"},
                                     {99.55, 1, 2, "mm", std::nullopt}};
    const std::vector<Expected> asks{{100.15, 1, 3, "mm", std::nullopt},
                                     {100.20, 2, 7, "carol", "c1"},
                                     {100.30, 1, 4, "mm", std::nullopt},
                                     {100.45, 1, 5, "mm", std::nullopt}};
    // The tuples hold pointers, so one loop checks both sides of the book without copying them.
    for (const auto& [name, side, expected] :
         {std::tuple{"bids", &book.bids, &bids}, std::tuple{"asks", &book.asks, &asks}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(side->size(), expected->size());
        for (std::size_t i = 0; i < side->size(); ++i) {
            SCOPED_TRACE(i);
            const qv::BookOrder& order = (*side)[i];
            EXPECT_EQ(order.price, (*expected)[i].price);
            EXPECT_EQ(order.quantity, (*expected)[i].quantity);
            EXPECT_EQ(order.remaining, (*expected)[i].quantity);
            EXPECT_EQ(order.sequence, (*expected)[i].sequence);
            EXPECT_EQ(order.owner, (*expected)[i].owner);
            EXPECT_EQ(order.order_id, (*expected)[i].order_id);
            EXPECT_EQ(order.part, 0u);
        }
    }
    EXPECT_EQ(book.next_seq, 8u);
    // The label is the book's name followed by the order's sequence, not its position: the maker's
    // second ask sits at index 2 behind carol's order but carries sequence 4.
    EXPECT_EQ(book.label(book.asks[2]), "ACME-0-4");
}

TEST(MarketMaker, LiveBookHoldsTheLadderTheQuoteDescribes) {
    // A low price and a skewed, multi-unit maker: the book is the ladder, level for level.
    MicroView view = company(0.05);
    // 2500 shares a day give a size of 25 and a limit of 300, so a position of 150 makes the maker
    // half long: its centre is skewed and its bids are smaller than its asks.
    view.avg_volume = 2500.0;
    view.maker_inventory = 150.0;
    const qv::LiveBookOptions o = options(10.0);
    OrderBook book("ACME-0", 0.05);
    qv::fill_live_book(view, o, book);

    std::vector<LadderLevel> bids;
    std::vector<LadderLevel> asks;
    qv::quote_ladder_into(qv::live_maker_quote(view, o), bids, asks);
    // Confirms that the low price really did cut the bids short; without that the test would not
    // cover sides of unequal length. No resting orders are set, so book and ladder can be compared
    // index by index.
    ASSERT_LT(bids.size(), asks.size());
    ASSERT_EQ(book.bids.size(), bids.size());
    ASSERT_EQ(book.asks.size(), asks.size());
    for (std::size_t i = 0; i < bids.size(); ++i) {
        EXPECT_EQ(book.bids[i].price, bids[i].price);
        EXPECT_EQ(book.bids[i].quantity, bids[i].quantity);
    }
    for (std::size_t i = 0; i < asks.size(); ++i) {
        EXPECT_EQ(book.asks[i].price, asks[i].price);
        EXPECT_EQ(book.asks[i].quantity, asks[i].quantity);
    }
}

TEST(MarketMaker, LiveBookAtANonPositivePriceAddsNothing) {
    const RestingOrder resting[] = {{"a1", "alice", 10.0, 1.0, Side::buy}};
    // NaN is in the list because it fails every ordered comparison, so a guard written as price <=
    // 0 would let it through. The resting buy is valid in itself, yet it must not be posted
    // either, and next_seq staying at 0 shows that no order used up a number.
    for (const double price : {0.0, -1.0, NaN}) {
        SCOPED_TRACE(price);
        qv::LiveBookOptions o = options(10.0);
        o.resting = resting;
        OrderBook book("ACME-0", std::nullopt);
        qv::fill_live_book(company(price), o, book);
        EXPECT_TRUE(book.bids.empty());
        EXPECT_TRUE(book.asks.empty());
        EXPECT_EQ(book.next_seq, 0u);
    }
}

TEST(MarketMaker, FullSideKeepsItsBestOrders) {
    // 40 levels ask for more than a side holds: each side stops at 32, and a resting ask worse
    // than all of them is dropped at once (its sequence still used) while a better bid evicts the
    // maker's deepest one.
    const RestingOrder resting[] = {
        {"far", "alice", 500.0, 1.0, Side::sell},
        {"near", "bob", 99.90, 1.0, Side::buy},
    };
    qv::LiveBookOptions o = options(40.0);
    o.resting = resting;
    OrderBook book("ACME-0", 100.0);
    qv::fill_live_book(company(100.0), o, book);

    ASSERT_EQ(book.bids.size(), qv::MAX_DEPTH_PER_SIDE);
    ASSERT_EQ(book.asks.size(), qv::MAX_DEPTH_PER_SIDE);
    // The maker's bids take 0 to 31 and its asks 32 to 63, then the dropped ask takes 64 and bob's
    // bid 65, so the next number is 66.
    EXPECT_EQ(book.next_seq, 2 * qv::MAX_DEPTH_PER_SIDE + 2);
    EXPECT_EQ(book.asks.back().owner, "mm");
    // Bob's 99.90 beats the maker's best bid of 99.85 and goes to the front, which pushes out the
    // 32nd maker bid, sequence 31, and leaves sequence 30 as the last one.
    EXPECT_EQ(book.bids[0].owner, "bob");
    EXPECT_EQ(book.bids.back().sequence, qv::MAX_DEPTH_PER_SIDE - 2);  // the 31st bid level
}

// ---- The settlement book ----

}  // namespace
