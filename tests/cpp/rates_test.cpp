/*
 * Tests the three simulated rate indices: how they are built from a listing, repriced from the
 * yield curve, quoted by a maker and stepped through a minute of trading. Most tests start from
 * economy() and installed(), which give a book with levels of 100 and a flat maker, then change
 * one input and compare with a figure worked out by hand. Two quantities must be kept apart: the
 * level, which follows the curve and carry, and the price, which adds the maker's inventory skew
 * and trades. Yields are in percent in the economy state and in fractions in the book.
 */
#include "rates.h"

#include "economy/state.h"
#include "market/price_model.h"
#include "order_book.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::CurvePoint;
using qv::RATE_SPECS;
using qv::RateBook;
using qv::RateInstrument;
using qv::RateMinute;
using qv::economy::EconomyState;
using qv::market::TickerVolume;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// These follow the row order of RATE_SPECS, which installed() keeps when it fills the book. Live
// changes are passed in the same order.
constexpr std::size_t UST2Y = 0;
constexpr std::size_t UST10Y = 1;
constexpr std::size_t IGCORP = 2;

// A flat curve at the VIX knee: 2-year 4 %, 10-year 4.5 %, corporate 5.5 %.
EconomyState economy() {
    // The yields and the VIX are set explicitly, so the expected numbers below do not depend on
    // the library's initial state. At a VIX of 15 the spread is not yet widened, which lets a test
    // add stress by raising the VIX alone.
    EconomyState e = qv::economy::create_initial_economy_state({});
    e.treasury_yield_2y = 4.0;
    e.treasury_yield_10y = 4.5;
    e.corporate_bond_yield = 5.5;
    e.vix = 15.0;
    return e;
}

qv::InstrumentInit listing(std::string ticker, double avg_volume) {
    return qv::InstrumentInit{
        .ticker = std::move(ticker),
        .sector = "rates",
        .initial_price = 100.0,
        .shares_outstanding = 300000000.0,
        .eps = std::nullopt,
        .book_value_per_share = std::nullopt,
        .revenue_growth = std::nullopt,
        .avg_volume = avg_volume,
        .beta = 0.0,
        .short_interest = 0.0,
    };
}

// The three indices at their default sizes, installed on economy().
RateBook installed(const EconomyState& e) {
    std::vector<RateInstrument> instruments;
    // make_rate_instrument returns an optional, empty for a ticker that is not in the table.
    // Dereferencing it directly is sound here because the tickers come from RATE_SPECS itself.
    for (const qv::RateSpec& spec : RATE_SPECS)
        instruments.push_back(*qv::make_rate_instrument(listing(std::string(spec.ticker),
                                                                spec.avg_volume)));
    return RateBook::install(e, std::move(instruments));
}

// A quote unit of each index at its default average volume: floor(avg_volume / 100).
double unit_of(std::size_t index) { return std::floor(RATE_SPECS[index].avg_volume / 100.0); }

// ---- Table and construction ----

TEST(RateSpecs, RowsAreTheThreeIndicesInOrder) {
    struct Case {
        const char* ticker;
        const char* name;
        double duration;
        double convexity;
        double spread_bps;
        double avg_volume;
        CurvePoint point;
        const char* point_name;
    };
    const Case cases[] = {
        {"UST2Y", "Simulated 2-year constant-maturity US Treasury index (not a real security)",
         1.9, 4.6, 0.6, 2200000.0, CurvePoint::treasury_2y, "treasury_2y"},
        {"UST10Y", "Simulated 10-year constant-maturity US Treasury index (not a real security)",
         8.5, 84.0, 0.6, 4600000.0, CurvePoint::treasury_10y, "treasury_10y"},
        {"IGCORP", "Simulated investment-grade US corporate bond index (not a real security)",
         7.0, 100.0, 0.8, 14000000.0, CurvePoint::investment_grade, "investment_grade"},
    };
    // An ASSERT, since the loop indexes cases by the size of RATE_SPECS; going on after a mismatch
    // could read past the end of the array.
    ASSERT_EQ(RATE_SPECS.size(), std::size(cases));
    for (std::size_t i = 0; i < RATE_SPECS.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.ticker);
        const qv::RateSpec& spec = RATE_SPECS[i];
        EXPECT_EQ(spec.ticker, c.ticker);
        EXPECT_EQ(spec.name, c.name);
        EXPECT_EQ(spec.duration, c.duration);
        EXPECT_EQ(spec.convexity, c.convexity);
        EXPECT_EQ(spec.spread_bps, c.spread_bps);
        EXPECT_EQ(spec.avg_volume, c.avg_volume);
        EXPECT_EQ(spec.units_outstanding, 300000000.0);
        EXPECT_EQ(spec.initial_price, 100.0);
        EXPECT_EQ(spec.curve_point, c.point);
        EXPECT_EQ(qv::curve_point_name(spec.curve_point), c.point_name);
        // Compares addresses: the lookup must return a pointer to the row in RATE_SPECS, not to a
        // copy with equal contents.
        EXPECT_EQ(qv::find_rate_spec(c.ticker), &spec);
    }
}

TEST(RateInstrument, IsBuiltOnlyForTheThreeTickers) {
    // Tickers match exactly, so lower case and a trailing space are refused just like an unknown
    // or empty ticker.
    for (const char* ticker : {"ust2y", "UST2Y ", "AAA", ""}) {
        SCOPED_TRACE(ticker);
        EXPECT_EQ(qv::find_rate_spec(ticker), nullptr);
        EXPECT_FALSE(qv::make_rate_instrument(listing(ticker, 1000.0)).has_value());
    }
}

TEST(RateInstrument, StartsAtTheListedPriceAndSizes) {
    // The listing differs from the IGCORP row in price, units and volume, so each check below
    // shows that the listing's figure is used and not the default of the row.
    qv::InstrumentInit listed = listing("IGCORP", 5000.0);
    listed.initial_price = 97.5;
    listed.shares_outstanding = 1000.0;
    const RateInstrument r = *qv::make_rate_instrument(listed);
    for (const double mark : {r.level, r.price, r.previous_close, r.open, r.high, r.low})
        EXPECT_EQ(mark, 97.5);
    EXPECT_EQ(r.avg_volume, 5000.0);
    EXPECT_EQ(r.units_outstanding, 1000.0);
    for (const double zero : {r.marked_yield, r.volume, r.maker_inventory, r.day_carry,
                              r.day_duration, r.day_convexity, r.shock, r.absorbed,
                              r.remark_return, r.last_remark_return})
        EXPECT_EQ(zero, 0.0);
    EXPECT_EQ(r.spec.ticker, "IGCORP");
    EXPECT_EQ(r.spec.avg_volume, 14000000.0);  // the row is copied whole; the listing sizes it
}

TEST(RateBook, InstallMarksEachIndexAtItsCurvePoint) {
    const RateBook book = installed(economy());
    EXPECT_EQ(book.last_corporate, 5.5);
    EXPECT_DOUBLE_EQ(book.ig_spread, 0.01);
    EXPECT_FALSE(book.closed_since_open);
    EXPECT_EQ(book.instruments[UST2Y].marked_yield, 0.04);
    EXPECT_EQ(book.instruments[UST10Y].marked_yield, 0.045);
    // The corporate yield is rebuilt as the spread plus the 10-year yield, (0.055 - 0.045) +
    // 0.045, so it may miss 0.055 in the last bits. The Treasury yields are a plain division by
    // 100 and compare exactly.
    EXPECT_DOUBLE_EQ(book.instruments[IGCORP].marked_yield, 0.055);
    for (const RateInstrument& r : book.instruments) EXPECT_EQ(r.level, 100.0);
}

// ---- Repricing ----

TEST(RateBook, SyncPricesByDurationAndConvexityUpToTheCap) {
    // UST10Y: D = 8.5, C = 84, so the cap is D/C = 0.10119...; at the cap the factor is
    // 1 − D²/(2C) = 0.5699404761904762.
    struct Case {
        const char* name;
        double ten_year;  // pct
        double level;
    };
    // The factor is 1 - D*d + C/2*d², with d the yield change as a fraction. This parabola has its
    // lowest point at d = D/C and would climb again beyond it: without the cap, fifty points up
    // would give 1 - 4.25 + 10.5 = 7.25, a level of 725 after a huge rise in yields.
    const Case cases[] = {
        {"one point up: 1 - 0.085 + 42 * 0.0001", 5.5, 91.92},
        {"one point down", 3.5, 108.92},
        {"twenty points up, beyond the cap", 24.5, 56.99404761904762},
        {"fifty points up prices at the same cap", 54.5, 56.99404761904762},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EconomyState e = economy();
        RateBook book = installed(e);
        e.treasury_yield_10y = c.ten_year;
        book.sync(e, false);
        const RateInstrument& r = book.instruments[UST10Y];
        EXPECT_NEAR(r.level, c.level, 1e-12);
        EXPECT_EQ(r.marked_yield, c.ten_year / 100.0);  // stored uncapped
        EXPECT_EQ(r.day_carry, 0.0);
        // Only rises are capped. For one point down d stays at -0.01, which gives 0.085 from
        // duration and 0.0042 from convexity, hence 108.92.
        const double d = std::min(c.ten_year / 100.0 - 0.045, 8.5 / 84.0);
        EXPECT_NEAR(r.day_duration, -8.5 * d, 1e-15);
        EXPECT_NEAR(r.day_convexity, 42.0 * d * d, 1e-15);
        // The 2-year did not move and earns no carry: untouched.
        EXPECT_EQ(book.instruments[UST2Y].level, 100.0);
        EXPECT_EQ(book.instruments[UST2Y].day_duration, 0.0);
    }
}

TEST(RateBook, SyncKeepsTheCorporateSpreadUntilTheCorporateYieldMoves) {
    EconomyState e = economy();
    RateBook book = installed(e);
    const double spread = book.ig_spread;

    // The economy still says 5.5 % for corporates, yet the index is marked at 0.01 + 0.05 = 6 %.
    // An unchanged corporate yield is taken as not yet updated, so the index moves with the
    // 10-year in the meantime.
    e.treasury_yield_10y = 5.0;  // corporate unchanged: the spread is held, IG follows the 10-year
    book.sync(e, false);
    EXPECT_EQ(book.ig_spread, spread);
    EXPECT_EQ(book.instruments[IGCORP].marked_yield, spread + 0.05);

    // The new spread is taken against the current 10-year yield: 0.07 - 0.05 = 0.02. Both
    // last_corporate and ig_spread must move together, or the next sync would compare with an
    // outdated yield.
    e.corporate_bond_yield = 7.0;  // now the spread is taken afresh
    book.sync(e, false);
    EXPECT_EQ(book.last_corporate, 7.0);
    EXPECT_EQ(book.ig_spread, 0.07 - 0.05);
    EXPECT_DOUBLE_EQ(book.instruments[IGCORP].marked_yield, 0.07);
}

TEST(RateBook, CarryAccruesOnceAcrossTwoClosesAtTheNextOpen) {
    const EconomyState e = economy();
    RateBook one_close = installed(e);
    RateBook two_closes = installed(e);
    // No close has happened yet, so this first open pays no carry and the levels stay at 100.
    qv::open_rate_day(one_close, e, false);
    qv::open_rate_day(two_closes, e, false);
    for (const RateInstrument& r : one_close.instruments) EXPECT_EQ(r.level, 100.0);

    qv::close_rate_day(one_close);
    qv::close_rate_day(two_closes);
    // The second close finds the flag already set and changes nothing. Carry hangs on that flag
    // and not on a count of closes, so both books earn a single day at the next open.
    qv::close_rate_day(two_closes);
    EXPECT_TRUE(two_closes.closed_since_open);
    qv::open_rate_day(one_close, e, false);
    qv::open_rate_day(two_closes, e, false);
    EXPECT_FALSE(two_closes.closed_since_open);

    const double yields[] = {0.04, 0.045, 0.055};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(RATE_SPECS[i].ticker);
        const RateInstrument& r = two_closes.instruments[i];
        EXPECT_EQ(r.level, one_close.instruments[i].level);
        // One day of carry is the yield over 252: for UST2Y 0.04 / 252 = 0.0001587, a level of
        // about 100.0159.
        EXPECT_NEAR(r.level, 100.0 * (1.0 + yields[i] / 252.0), 1e-12);
        EXPECT_NEAR(r.day_carry, yields[i] / 252.0, 1e-17);
        EXPECT_EQ(r.price, r.level);
        EXPECT_EQ(r.previous_close, 100.0);
    }

    // An open with no close before it earns nothing.
    const double level = two_closes.instruments[UST2Y].level;
    // The open before this one cleared the flag. Opening again therefore resets day_carry to zero
    // and leaves the level where it was.
    qv::open_rate_day(two_closes, e, false);
    EXPECT_EQ(two_closes.instruments[UST2Y].level, level);
    EXPECT_EQ(two_closes.instruments[UST2Y].day_carry, 0.0);
}

TEST(RateBook, OpenAndCloseLeaveAnEmptyBookAlone) {
    const EconomyState e = economy();
    RateBook book;
    qv::close_rate_day(book);
    EXPECT_FALSE(book.closed_since_open);
    // Setting the flag by hand shows that open returns before it does any work on an empty book:
    // otherwise it would clear the flag and store 5.5 in last_corporate.
    book.closed_since_open = true;
    qv::open_rate_day(book, e, true);
    EXPECT_TRUE(book.closed_since_open);
    EXPECT_EQ(book.last_corporate, 0.0);
}

TEST(RateBook, OpenMarksTheDayAtTheInventoryAdjustedLevel) {
    // A long maker at half its cap and the VIX at 45 (stress 1): the mark is
    // 1 − 0.5 × 0.3 × 2 / 10000 of the level.
    EconomyState e = economy();
    e.vix = 45.0;
    for (const bool log_remark : {false, true}) {
        SCOPED_TRACE(log_remark ? "logged" : "not logged");
        RateBook book = installed(e);
        RateInstrument& r = book.instruments[UST2Y];
        // Price, volume and the day's accumulators are given leftover values, so the checks after
        // the open can tell a real reset from a field that was zero anyway.
        r.maker_inventory = 6.0 * unit_of(UST2Y);
        r.price = 101.0;
        r.volume = 5.0;
        r.shock = 0.1;
        r.absorbed = 0.2;
        r.day_duration = 3.0;
        qv::open_rate_day(book, e, log_remark);
        const double mark = 100.0 * (1.0 - 0.00003);
        EXPECT_NEAR(r.price, mark, 1e-12);
        EXPECT_EQ(r.open, r.price);
        EXPECT_EQ(r.high, r.price);
        EXPECT_EQ(r.low, r.price);
        // The old price has to be saved as the previous close before the new mark overwrites it.
        // The logged return runs from that same 101 to the new mark.
        EXPECT_EQ(r.previous_close, 101.0);
        for (const double zero : {r.volume, r.shock, r.absorbed, r.day_duration})
            EXPECT_EQ(zero, 0.0);
        EXPECT_NEAR(r.remark_return, log_remark ? std::log(mark / 101.0) : 0.0, 1e-15);
    }
}

TEST(RateBook, InventoryBeyondTwelveUnitsMarksByTheFullStressedHalfSpread) {
    // UST2Y quotes 0.6 bp; at VIX 45 the stressed half-spread is 0.3 × 2 = 0.6 bp of the level.
    struct Case {
        const char* name;
        double units;  // maker inventory in quote units
        double factor;
    };
    const Case cases[] = {
        {"flat", 0.0, 1.0},
        {"long at half the cap", 6.0, 1.0 - 0.00003},
        {"long at the cap", 12.0, 1.0 - 0.00006},
        {"long beyond the cap", 13.0, 1.0 - 0.00006},
        {"long far beyond the cap", 1000.0, 1.0 - 0.00006},
        {"short beyond the cap", -13.0, 1.0 + 0.00006},
    };
    EconomyState e = economy();
    e.vix = 45.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateBook book = installed(e);
        RateInstrument& r = book.instruments[UST2Y];
        r.maker_inventory = c.units * unit_of(UST2Y);
        book.remark_now(e);
        EXPECT_NEAR(r.price, 100.0 * c.factor, 1e-12);
        // Unlike an open, a remark within the day keeps the earlier high and low and only widens
        // them, here from the starting 100.
        EXPECT_EQ(r.high, std::max(100.0, r.price));
        EXPECT_EQ(r.low, std::min(100.0, r.price));
        EXPECT_NEAR(r.remark_return, std::log(c.factor), 1e-15);
        EXPECT_EQ(r.level, 100.0);  // the mark moves the price, never the level
    }
}

TEST(RateBook, RemarkNowRepricesWithoutCarryAndSkipsLogsFromANonPositivePrice) {
    EconomyState e = economy();
    RateBook book = installed(e);
    // The flag is set to show that a remark neither pays the pending carry nor clears the flag;
    // both are left for the next open.
    book.closed_since_open = true;
    book.instruments[UST10Y].price = 0.0;
    e.treasury_yield_10y = 5.5;
    book.remark_now(e);
    const RateInstrument& r = book.instruments[UST10Y];
    EXPECT_NEAR(r.price, 91.92, 1e-12);
    EXPECT_EQ(r.day_carry, 0.0);
    // The price was 0 before the remark, and the log of 91.92 / 0 would be infinite. The return
    // stays at zero while the price itself recovers.
    EXPECT_EQ(r.remark_return, 0.0);
    EXPECT_TRUE(book.closed_since_open);
}

// ---- The maker book ----

TEST(RateInstrument, BookSpreadWidensOnlyAboveTheVixKnee) {
    // At 1,000,000 a half-spread of h bp is 100 × h dollars, far above a cent.
    struct Case {
        const char* name;
        double vix;
        double half_spread_bps;
    };
    // The half-spread is 0.3 bp times 1 + (VIX - 15) / 30, with the added part never below zero. A
    // VIX of 30 gives 0.3 * 1.5 = 0.45 bp, while a VIX of 5 does not narrow the quote.
    const Case cases[] = {
        {"calm", 5.0, 0.3},
        {"at the knee", 15.0, 0.3},
        {"halfway", 30.0, 0.45},
        {"stressed", 45.0, 0.6},
    };
    const RateBook book = installed(economy());
    const RateInstrument& r = book.instruments[UST2Y];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::OrderBook maker = r.book_at(1000000.0, c.vix);
        const double half = 100.0 * c.half_spread_bps;
        // Quotes are rounded to whole cents, so the tolerance allows a cent's rounding of up to
        // half a cent and a little floating-point error.
        EXPECT_NEAR(*maker.best_bid(), 1000000.0 - half, 0.0051);
        EXPECT_NEAR(*maker.best_ask(), 1000000.0 + half, 0.0051);
    }
}

TEST(RateInstrument, BookIsTenMakerLevelsASideNumberedBidsFirst) {
    RateBook book = installed(economy());
    RateInstrument& r = book.instruments[UST10Y];
    // The instrument's own price differs from the price passed to book_at, which shows that
    // last_price comes from the instrument while the quotes are built around the argument.
    r.price = 99.0;
    const qv::OrderBook maker = r.book_at(100.0, 15.0);
    EXPECT_EQ(maker.company_id, "UST10Y");
    EXPECT_EQ(maker.last_price, std::optional<double>(99.0));
    ASSERT_EQ(maker.bids.size(), 10u);
    ASSERT_EQ(maker.asks.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(maker.bids[i].owner, "mm");
        EXPECT_EQ(maker.asks[i].owner, "mm");
        EXPECT_EQ(maker.bids[i].sequence, i);
        EXPECT_EQ(maker.asks[i].sequence, 10 + i);
    }
    // A flat maker's best level is one quote unit.
    EXPECT_EQ(maker.asks[0].quantity, unit_of(UST10Y));
    EXPECT_EQ(maker.bids[0].quantity, unit_of(UST10Y));
}

TEST(RateInstrument, BookAtANonPositivePriceIsEmpty) {
    const RateBook book = installed(economy());
    // NaN belongs here because every ordered comparison with it is false: a test for price <= 0
    // alone would let it through to the quotes.
    for (const double price : {0.0, -1.0, NaN}) {
        SCOPED_TRACE(price);
        const qv::OrderBook maker = book.instruments[IGCORP].book_at(price, 15.0);
        EXPECT_TRUE(maker.bids.empty());
        EXPECT_TRUE(maker.asks.empty());
        EXPECT_EQ(maker.last_price, std::optional<double>(100.0));
    }
}

// ---- The minute ----

// The background share at day fraction x, written out independently of the library.
double profile(double x) {
    // The share is highest at the open, 2.9 at x = 0, and ends at 2.4 at x = 1. At 10:00, x =
    // 30/390 gives about 1.966 + 0.4 + 0.003 = 2.37. Outside the open phase the tests expect a
    // flat 0.3 instead.
    return 2.5 * std::pow(std::max(0.0, 1.0 - x), 3.0) + 0.4 + 2.0 * std::pow(x, 2.5);
}

TEST(RateMinute, WithoutFlowMovesToTheReferenceAndAddsOnlyBackgroundVolume) {
    qv::RateScratch scratch;  // one for every minute of the test, as the engine keeps it
    struct Case {
        const char* name;
        bool is_open_phase;
        double share;
        std::vector<TickerVolume> flow;
    };
    const Case cases[] = {
        {"open phase at 10:00", true, profile(30.0 / 390.0), {}},
        {"after hours", false, 0.3, {}},
        {"an empty first entry hides a later one", true, profile(30.0 / 390.0),
         {{"UST2Y", {0.0, 0.0}}, {"UST2Y", {1000.0, 1000.0}}}},
    };
    const EconomyState e = economy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateBook book = installed(e);
        RateInstrument& r = book.instruments[UST2Y];
        r.maker_inventory = 6.0 * unit_of(UST2Y);
        r.remark_return = 0.25;
        r.high = 200.0;
        const double start = 100.5;
        r.price = start;
        qv::run_rate_minute(book, e,
                            RateMinute{.hour = 10,
                                       .minute = 0,
                                       .is_open_phase = c.is_open_phase,
                                       .live_changes_pct = {},
                                       .flow = c.flow},
                            scratch);
        // At a VIX of 15 there is no stress, so half the cap skews the price by 0.5 * 0.3 bp =
        // 0.000015 of the level. The full inventory from before the minute's decay sets this
        // reference.
        const double reference = 100.0 * (1.0 - 0.000015);
        EXPECT_NEAR(r.price, reference, 1e-12);
        EXPECT_NEAR(r.volume, c.share / qv::volume_profile_total() * 2200000.0, 1e-8);
        // The minute's move is split in two: shock runs from the starting price to the model
        // level, absorbed from the level to the final price. Together they add up to the log of
        // final price over starting price.
        EXPECT_NEAR(r.shock, std::log(100.0 / start), 1e-15);
        EXPECT_NEAR(r.absorbed, std::log(reference / 100.0), 1e-15);
        EXPECT_EQ(r.low, r.price);
        EXPECT_EQ(r.high, 200.0);
        EXPECT_EQ(r.maker_inventory, 6.0 * unit_of(UST2Y) * qv::inventory_decay());
        // The remark return waits for the next minute, which moves it to last_remark_return and
        // clears it. It is thus reported once and not again in later minutes.
        EXPECT_EQ(r.last_remark_return, 0.25);
        EXPECT_EQ(r.remark_return, 0.0);
    }
}

TEST(RateMinute, FlowTradesAgainstTheMakerAndMovesItsInventory) {
    qv::RateScratch scratch;  // one for every minute of the test, as the engine keeps it
    // UST10Y at 100 with VIX 15: the half-spread 0.003 rounds to a bid of 100.00 and an ask of
    // 100.01; one quote unit (46,000) a level covers both orders.
    struct Case {
        const char* name;
        double bought;
        double sold;
        double print;
        double inventory;  // before the minute's decay
    };
    const Case cases[] = {
        {"a buy lifts the ask", 1000.0, 0.0, 100.01, -1000.0},
        {"a sell hits the bid", 0.0, 700.0, 100.0, 700.0},
        {"buy then sell: the sell prints last", 1000.0, 700.0, 100.0, -300.0},
    };
    const EconomyState e = economy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateBook book = installed(e);
        const std::vector<TickerVolume> flow = {{"UST2Y", {0.0, 0.0}},
                                                {"UST10Y", {c.bought, c.sold}}};
        qv::run_rate_minute(book, e,
                            RateMinute{.hour = 16,
                                       .minute = 30,
                                       .is_open_phase = false,
                                       .live_changes_pct = {},
                                       .flow = flow},
                            scratch);
        const RateInstrument& r = book.instruments[UST10Y];
        EXPECT_EQ(r.price, c.print);
        // Decay comes after the trades, so the minute's own fills shrink with the rest of the
        // inventory.
        EXPECT_EQ(r.maker_inventory, c.inventory * qv::inventory_decay());
        const double background = 0.3 / qv::volume_profile_total() * 4600000.0;
        // Both sides count towards volume in full and are not netted. The background adds 0.3 /
        // 622.86 * 4,600,000, about 2,216 units, on top.
        EXPECT_NEAR(r.volume, c.bought + c.sold + background, 1e-8);
        EXPECT_EQ(r.shock, 0.0);
        EXPECT_NEAR(r.absorbed, std::log(c.print / 100.0), 1e-15);
        EXPECT_EQ(r.high, std::max(100.0, c.print));
        // The index without flow stays at its level.
        EXPECT_EQ(book.instruments[UST2Y].price, 100.0);
        EXPECT_EQ(book.instruments[UST2Y].maker_inventory, 0.0);
    }
}

TEST(RateMinute, ShockIsZeroFromANonPositiveStart) {
    qv::RateScratch scratch;  // one for every minute of the test, as the engine keeps it
    const EconomyState e = economy();
    RateBook book = installed(e);
    // A start at zero has no log return. The minute still moves the price to the level, and shock
    // is left at zero instead of becoming infinite.
    book.instruments[UST2Y].price = 0.0;
    qv::run_rate_minute(book, e,
                        RateMinute{.hour = 9,
                                   .minute = 30,
                                   .is_open_phase = true,
                                   .live_changes_pct = {},
                                   .flow = {}},
                        scratch);
    EXPECT_EQ(book.instruments[UST2Y].price, 100.0);
    EXPECT_EQ(book.instruments[UST2Y].shock, 0.0);
    EXPECT_EQ(book.instruments[UST2Y].absorbed, 0.0);
}

TEST(RateMinute, LiveChangeMovesTheModelPrice) {
    qv::RateScratch scratch;  // one for every minute of the test, as the engine keeps it
    const EconomyState e = economy();
    RateBook book = installed(e);
    // The changes are percentage points on top of the marked yields, so 1.0 moves UST10Y by 0.01
    // as a fraction.
    const double live[] = {0.0, 1.0, 30.0};  // pct, one per index in book order
    qv::run_rate_minute(
        book, e,
        RateMinute{
            .hour = 11, .minute = 0, .is_open_phase = true, .live_changes_pct = live, .flow = {}},
        scratch);
    EXPECT_EQ(book.instruments[UST2Y].price, 100.0);
    // UST10Y one point up: 1 − 0.085 + 42 × 0.0001.
    EXPECT_NEAR(book.instruments[UST10Y].price, 91.92, 1e-12);
    EXPECT_NEAR(book.instruments[UST10Y].shock, std::log(0.9192), 1e-15);
    // IGCORP thirty points up is beyond D/C = 0.07: 1 − 7²/(2 × 100).
    EXPECT_NEAR(book.instruments[IGCORP].price, 100.0 * (1.0 - 0.245), 1e-12);
    // Live marks move prices, never the curve-priced state.
    EXPECT_EQ(book.instruments[UST10Y].level, 100.0);
    EXPECT_EQ(book.instruments[UST10Y].marked_yield, 0.045);
}

TEST(RateMarks, StoredPairsWithoutLiveChangesAndMovedPairsWithThem) {
    const RateBook book = installed(economy());
    const std::vector<qv::RateMark> stored = qv::rate_marks(book, {});
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].level, book.instruments[i].level);
        EXPECT_EQ(stored[i].yield, book.instruments[i].marked_yield);
    }

    // The cap limits the price effect and not the reported yield. For IGCORP the level stops at
    // 75.5, as for a rise of seven points, while the yield shows the full thirty points: 0.055 +
    // 0.3 = 0.355.
    const double live[] = {0.0, 1.0, 30.0};
    const std::vector<qv::RateMark> moved = qv::rate_marks(book, live);
    EXPECT_EQ(moved[UST2Y].level, 100.0);
    EXPECT_EQ(moved[UST2Y].yield, 0.04);
    EXPECT_NEAR(moved[UST10Y].level, 91.92, 1e-12);
    EXPECT_EQ(moved[UST10Y].yield, 0.045 + 0.01);
    EXPECT_NEAR(moved[IGCORP].level, 75.5, 1e-12);
    EXPECT_EQ(moved[IGCORP].yield, book.instruments[IGCORP].marked_yield + 0.3);  // uncapped
}

// ---- Process-wide constants ----

TEST(RateConstants, InventoryHalvesInFifteenMinutes) {
    double inventory = 1.0;
    // Fifteen equal steps must multiply to one half, so a single minute keeps 2^(-1/15), about
    // 0.955 of the inventory.
    for (int i = 0; i < 15; ++i) inventory *= qv::inventory_decay();
    EXPECT_NEAR(inventory, 0.5, 1e-15);
}

TEST(RateConstants, VolumeProfileTotalMatchesItsIntegral) {
    // Euler–Maclaurin for the left sum of f over 390 steps of h = 1/390:
    // 390 ∫f + (f(0) − f(1))/2 + h (f'(1) − f'(0)) / 12, with ∫f = 2.5/4 + 0.4 + 2/3.5,
    // f(0) = 2.9, f(1) = 2.4, f'(0) = −7.5 and f'(1) = 5.
    const double expected =
        390.0 * (0.625 + 0.4 + 2.0 / 3.5) + 0.25 + (5.0 + 7.5) / (12.0 * 390.0);
    EXPECT_NEAR(qv::volume_profile_total(), expected, 1e-5);
}

TEST(RateConstants, LiveMarkNodesAreSymmetricWithUnitSecondMoment) {
    const std::array<double, 8>& nodes = qv::live_mark_nodes();
    double squares = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Exact mirror pairs make the nodes sum to zero, and the check after the loop fixes their
        // mean square at one, so averaging over them adds no drift and keeps a unit variance.
        EXPECT_EQ(nodes[i], -nodes[nodes.size() - 1 - i]);
        if (i > 0) {
            EXPECT_LT(nodes[i - 1], nodes[i]);
        }
        squares += nodes[i] * nodes[i];
    }
    EXPECT_NEAR(squares / 8.0, 1.0, 1e-15);
    // Repeated calls must return the same array by reference, which lets a caller keep the
    // reference.
    EXPECT_EQ(&qv::live_mark_nodes(), &nodes);
}

}  // namespace
