/*
 * Drives roster changes on an engine at two levels and checks that what is kept per company stays
 * lined up by position. The first tests call the core listing and delisting directly, after
 * stamping the per-name arrays with their own indices so that a shifted or lost entry shows up as
 * a wrong number. The later ones go through the binding, where the ticker list, the pending lists
 * of the day loop, snapshots and the order log must follow the change too. State hashes serve as
 * the witness: a refused call must leave the hash as it was, and a restored snapshot must
 * reproduce it. The last group covers the binding's per-company inputs and read-outs, which are
 * positional and so depend on the same alignment.
 */
#include "engine/roster.h"

#include "binding/roster.h"
#include "binding_support.h"
#include "earnings.h"
#include "hash.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using binding::BindingState;
using binding::test_support::small_state;
using test::install_test_rates;
using test::place_test_order;

// The value an array's entry is marked with: a double itself, a row its first element.
template <class T>
double& marked(T& entry) {
    // The choice has to be made at compile time: indexing a plain double would not compile, and
    // the untaken branch of a constexpr if in a template is discarded.
    if constexpr (std::is_same_v<T, double>) {
        return entry;
    } else {
        return entry[0];
    }
}

// Gives every per-name array that holds entries the marks 0, 1, 2, ... (the market entry of the
// opening draws included), and the empty-while-off ones three entries first.
void mark_every_array(Engine& engine) {
    // Taken before the visit and captured by value, so the roster size sets the length even for
    // arrays that are empty at this point.
    const std::size_t n = engine.roster.size();
    for_each_name_array(engine, [n](auto& array, const auto& fill, ColumnExtent extent) {
        // Assigning replaces whatever the array held. With three companies a plain array gets
        // marks 0, 1, 2, and one that also carries the market gets 0, 1, 2, 3.
        array.assign(extent == ColumnExtent::roster_and_market ? n + 1 : n, fill);
        for (std::size_t i = 0; i < array.size(); ++i) marked(array[i]) = static_cast<double>(i);
    });
}

// The marks of every array, in list order.
std::vector<std::vector<double>> marks_of(Engine& engine) {
    std::vector<std::vector<double>> marks;
    // Columns are pushed in visiting order, so column k of two separate calls refers to the same
    // array. The listing test relies on this when it compares before with after.
    for_each_name_array(engine, [&](auto& array, const auto&, ColumnExtent) {
        std::vector<double> column;
        for (auto& entry : array) column.push_back(marked(entry));
        marks.push_back(column);
    });
    return marks;
}

// The earnings figure is set and the book value is left out on purpose, so one listing exercises
// both a present and an absent optional. The price of 42 is recognisable later in the
// closing-price columns.
InstrumentInit listing(const char* ticker, const char* sector = "technology") {
    return InstrumentInit{
        .ticker = ticker,
        .sector = sector,
        .initial_price = 42.0,
        .shares_outstanding = 5e6,
        .eps = 2.0,
        .book_value_per_share = std::nullopt,
        .revenue_growth = 0.05,
    };
}

// ---- The core ----

TEST(EngineRoster, DelistingRemovesTheEntryFromEveryArrayThatHoldsOne) {
    // First, middle and last of three companies, so an erase is seen with entries after it, on
    // both sides of it, and before it.
    const std::size_t positions[] = {0, 1, 2};
    for (const std::size_t index : positions) {
        SCOPED_TRACE(index);
        // Built anew for each position, because the marks and the delisting overwrite the state
        // and the expected numbers assume three companies.
        BindingState state = small_state(3);
        Engine& engine = state.engine;
        mark_every_array(engine);
        delist_company(engine, index);
        for (const std::vector<double>& column : marks_of(engine)) {
            // Worked case for index 1: a plain column 0, 1, 2 must become 0, 2, while the opening
            // draws 0, 1, 2, 3 must become 0, 2, 3, with the market's mark 3 still at the end.
            std::vector<double> expected;
            for (std::size_t i = 0; i < column.size(); ++i) {
                // Entries past `index` moved down one; the opening draws' market entry stays last.
                expected.push_back(static_cast<double>(i < index ? i : i + 1));
            }
            EXPECT_EQ(column, expected);
        }
        // The roster itself and the opening figures carry no marks here, so their lengths are
        // checked separately.
        EXPECT_EQ(engine.roster.size(), 2u);
        EXPECT_EQ(engine.opening.eps.size(), 2u);
        EXPECT_EQ(engine.opening.shares_outstanding.size(), 2u);
    }
}

TEST(EngineRoster, ListingAppendsTheFillAndKeepsTheMarketDrawLast) {
    BindingState state = small_state(3);
    Engine& engine = state.engine;
    mark_every_array(engine);
    // A copy of the values, not a view, since the listing below changes the arrays in place.
    const std::vector<std::vector<double>> before = marks_of(engine);
    list_company(engine, to_tick_company(listing("NEW"), 3));

    const std::vector<std::vector<double>> after = marks_of(engine);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < after.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(after[k].size(), before[k].size() + 1);
        // With three companies, a length of 4 singles out an array that ends in a market entry;
        // the plain ones hold 3.
        const bool has_market = before[k].size() == 4;
        // The market entry is left out of the unchanged prefix because slot 3 changes meaning: it
        // held the market draw before the listing and belongs to the new company afterwards.
        const std::size_t kept = has_market ? 3 : before[k].size();
        for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(after[k][i], before[k][i]);
        if (has_market) {
            EXPECT_EQ(after[k][3], 0.0);  // the new name's own draw
            EXPECT_EQ(after[k][4], 3.0);  // the market draw, still last
        }
    }
    // Not every column is filled with zero. The two closing-price columns start at the listing
    // price, while the opening carry and the tick fundamental start as NaN, meaning there is no
    // value yet.
    const DayColumns& day = engine.names.day;
    EXPECT_EQ(day.closing_prices[3], 42.0);
    EXPECT_EQ(day.open_closing_prices[3], 42.0);
    EXPECT_TRUE(std::isnan(day.opening_carry[3]));
    EXPECT_TRUE(std::isnan(engine.names.tick.tick_fundamental[3]));
    // The opening figures are taken from the listing, and the absent book value must stay absent
    // rather than turn into a zero.
    EXPECT_EQ(engine.opening.eps.back(), std::optional<double>(2.0));
    EXPECT_EQ(engine.opening.book_value_per_share.back(), std::nullopt);
    EXPECT_EQ(engine.opening.shares_outstanding.back(), 5e6);
    // The id joins the ticker to the number handed to to_tick_company, here 3, which is also the
    // new company's position.
    EXPECT_EQ(engine.roster.back().id, "NEW-3");
}

TEST(EngineRoster, ArraysEmptyWhileUnusedStayEmptyOnListing) {
    BindingState state = small_state(3);
    Engine& engine = state.engine;
    // Emptied by hand to stand for features that are off. Growing such an array to a single entry
    // would leave it neither empty nor one per company.
    engine.names.tick.unbounded_print.clear();
    engine.names.tick.liquidity_share.clear();
    engine.names.day.opening_z.clear();
    engine.book.taken.clear();
    list_company(engine, to_tick_company(listing("NEW"), 3));
    EXPECT_TRUE(engine.names.tick.unbounded_print.empty());
    EXPECT_TRUE(engine.names.day.opening_z.empty());
    EXPECT_TRUE(engine.book.taken.empty());
    // The counterpart to the checks above: an array that was in use does grow, from three entries
    // to four.
    EXPECT_EQ(engine.names.tick.attribution.size(), 4u);
}

TEST(EngineRoster, DelistingDropsOnlyTheRemovedTickersOrdersAndFlows) {
    BindingState state = small_state(3);
    Engine& engine = state.engine;
    // Order ids share one running number across both owners, so these four become a-1, b-2, a-3
    // and b-4. The two orders on company 1 are one buy and one sell, so both sides have to be
    // cleared.
    place_test_order(engine, "a", 0, Side::buy, 10.0, 1.0);
    place_test_order(engine, "b", 1, Side::buy, 10.0, 1.0);
    place_test_order(engine, "a", 2, Side::sell, 10.0, 1e6);
    place_test_order(engine, "b", 1, Side::sell, 10.0, 1e6);
    engine.book.add_flow("a", engine.roster[1].ticker, Side::buy, 5.0);
    engine.book.add_flow("a", engine.roster[2].ticker, Side::buy, 5.0);
    // Both tickers are copied before the delisting, because afterwards position 1 holds what was
    // company 2 and position 2 no longer exists.
    const std::string removed = engine.roster[1].ticker;
    const std::string last = engine.roster[2].ticker;

    delist_company(engine, 1);
    ASSERT_EQ(engine.book.orders.size(), 2u);
    EXPECT_EQ(engine.book.orders[0].order_id, "a-1");
    EXPECT_EQ(engine.book.orders[1].order_id, "a-3");
    // The surviving flow is found by its ticker, so it stays attached to its company even though
    // that company moved from position 2 to 1.
    ASSERT_EQ(engine.book.flows.size(), 1u);
    EXPECT_EQ(engine.book.flows[0].ticker, last);
    for (const TickCompany& company : engine.roster) EXPECT_NE(company.ticker, removed);
}

// ---- The binding's roster changes ----

// A state of three equities and the three rate indices after one closed day.
BindingState state_with_rates() {
    BindingState state = small_state(3);
    install_test_rates(state.engine);
    // Extends the binding's own ticker list to match the rates put into the engine. They follow
    // the three equities, so UST2Y sits at position 3 and IGCORP at position 5, and later
    // expectations count on that order.
    for (const RateInstrument& index : state.engine.rates.instruments) {
        state.tickers.emplace_back(index.spec.ticker);
    }
    return state;
}

// Runs one session the way a caller of the binding would: reserve room on the tape, check the
// clock, then run from the start that the check returned. The result is the number of ticks
// actually written, which tests compare with the number requested.
std::uint64_t run_ticks(BindingState& state, std::uint64_t ticks, bool close_at_end) {
    binding::SessionCall call;
    call.ticks = ticks;
    call.close_at_end = close_at_end;
    EXPECT_FALSE(binding::reserve_tape(state, ticks, "Engine.run_session", "ticks").has_value());
    const binding::ClockCheck clock = binding::check_clock(state, call);
    // The last argument decides how the tick loop is invoked; this one simply calls it in place
    // and hands back its result.
    return binding::run_session(state, call, clock.start, [](auto loop) { return loop(); })
        .written;
}

// Reduces outcomes of different value types to an optional refusal, empty on success. That lets
// listing, which yields an index, and delisting, which yields a ticker, share one function-pointer
// type in the case table below.
template <class T>
std::optional<Refusal> refusal_of(const Outcome<T>& outcome) {
    if (outcome) return std::nullopt;
    return outcome.refusal();
}

// Covers the engine and the pending day loop, but not the binding's ticker list or order log, so
// tests that need those unchanged compare them separately.
Sha256Digest hash_of(const BindingState& state) {
    return state_hash_with_pending(state.engine, state.loop);
}

TEST(BindingRoster, RosterChangesKeepTheSnapshotRestorableAndTheMarketRunning) {
    struct Case {
        const char* name;
        std::optional<std::size_t> delisted;  // none: a listing
        bool is_opened;                       // between an open and its first tick
    };
    const Case cases[] = {
        {"delist first, between days", 0, false},  {"delist middle, between days", 1, false},
        {"delist last, between days", 2, false},   {"list, between days", std::nullopt, false},
        {"delist first, after the open", 0, true}, {"delist middle, after the open", 1, true},
        {"delist last, after the open", 2, true},  {"list, after the open", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = state_with_rates();
        if (c.is_opened) {
            // The build's opening draws wait for the first day's first tick.
            binding::open_market_on(state, 0);
            // Three companies plus the market. The draws are still unused here, so a roster change
            // has to edit them along with everything else.
            ASSERT_EQ(state.engine.names.day.opening_z.size(), 4u);
        } else {
            run_ticks(state, 5, true);
        }
        // Copied before the change, so the removed ticker can still be looked up by its old
        // position.
        const std::vector<std::string> tickers = state.tickers;
        if (c.delisted) {
            const Outcome<std::string> removed = binding::delist(state, *c.delisted);
            ASSERT_TRUE(removed.ok());
            EXPECT_EQ(removed.value(), tickers[*c.delisted]);
            // Six instruments become five, and UST2Y slides from position 3 to 2, because the
            // rates follow the equities whichever equity left.
            EXPECT_EQ(state.tickers.size(), 5u);
            EXPECT_EQ(binding::index_of(state, tickers[*c.delisted]), std::nullopt);
            EXPECT_EQ(binding::index_of(state, "UST2Y"), std::optional<std::size_t>(2));
        } else {
            const Outcome<std::size_t> listed = binding::list_instrument(state, listing("NEW"));
            ASSERT_TRUE(listed.ok());
            // A new equity goes in after the last equity and before the rates, not at the end of
            // the list: NEW takes position 3 and IGCORP moves from 5 to 6.
            EXPECT_EQ(listed.value(), 3u);
            EXPECT_EQ(binding::index_of(state, "NEW"), std::optional<std::size_t>(3));
            EXPECT_EQ(binding::index_of(state, "IGCORP"), std::optional<std::size_t>(6));
        }
        // Now 2 after a delisting and 4 after a listing, so the opening draws must number 3 or 5.
        const std::size_t n = state.engine.roster.size();
        if (c.is_opened) {
            EXPECT_EQ(state.engine.names.day.opening_z.size(), n + 1);
            const std::vector<double>& carry = state.engine.names.day.opening_carry;
            EXPECT_TRUE(carry.empty() || carry.size() == n);
        }

        const snapshot::SnapshotMap snapshot = snapshot::snapshot_with(state.engine, state.loop);
        // Restoring into a copy leaves the state itself untouched, so its hash can be compared
        // with the restored one and it can go on running below.
        Engine restored = state.engine;
        const Outcome<snapshot::DayLoop> loop = snapshot::restore(restored, snapshot);
        ASSERT_TRUE(loop.ok()) << loop.refusal().text;
        EXPECT_EQ(state_hash_with_pending(restored, loop.value()), hash_of(state));

        // The edited market must still be able to trade. In the opened cases these ticks are the
        // first to use the edited opening draws.
        EXPECT_EQ(run_ticks(state, 4, true), 4u);
        // Runs over the ticker list rather than the roster, so the prices of the rate indices are
        // checked along with the equities.
        for (std::size_t i = 0; i < state.tickers.size(); ++i) {
            EXPECT_TRUE(std::isfinite(state.day.prices[i])) << state.tickers[i];
        }
    }
}

TEST(BindingRoster, ListingInsertsZeroOnlyIntoPendingListsThatHoldValues) {
    struct Case {
        const char* name;
        bool is_filled;
        bool is_open;
    };
    const Case cases[] = {
        {"empty, between days", false, false},
        {"filled, between days", true, false},
        {"empty, mid-day", false, true},
        {"filled, mid-day", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = state_with_rates();
        if (c.is_open) run_ticks(state, 3, false);
        // A reference into the state, so the lists set here are the ones the binding edits, and
        // the later checks see the result without fetching them again.
        snapshot::DayLoop& loop = state.loop;
        loop.pending_jump =
            c.is_filled ? std::vector<double>{1.0, 2.0, 3.0} : std::vector<double>{};
        // Two lists stay empty even in the filled cases, which shows that each list is judged by
        // its own contents and not by whether another one holds values.
        loop.pending_overnight.clear();
        loop.pending_fair_value =
            c.is_filled ? std::vector<double>{4.0, 5.0, 6.0} : std::vector<double>{};
        loop.pending_dividend.clear();
        const std::vector<double> live_base = state.live_volume_base;
        const std::uint64_t day_ticks = state.day.ticks;

        ASSERT_TRUE(binding::list_instrument(state, listing("NEW")).ok());
        // An empty list means nothing is pending, so it must stay empty; a filled one needs a slot
        // for the newcomer. Thus 1, 2, 3 becomes 1, 2, 3, 0.
        const std::vector<double> expected_jump =
            c.is_filled ? std::vector<double>{1.0, 2.0, 3.0, 0.0} : std::vector<double>{};
        const std::vector<double> expected_shift =
            c.is_filled ? std::vector<double>{4.0, 5.0, 6.0, 0.0} : std::vector<double>{};
        EXPECT_EQ(loop.pending_jump, expected_jump);
        EXPECT_EQ(loop.pending_fair_value, expected_shift);
        EXPECT_TRUE(loop.pending_overnight.empty());
        EXPECT_TRUE(loop.pending_dividend.empty());
        // The day's tape describes the sessions before the edit and stays as it was.
        EXPECT_EQ(state.live_volume_base, live_base);
        EXPECT_EQ(state.day.ticks, day_ticks);

        // Removing the first company from 1, 2, 3, 0 leaves 2, 3, 0: the zero stays with the
        // company just listed.
        ASSERT_TRUE(binding::delist(state, 0).ok());
        const std::vector<double> after_delist =
            c.is_filled ? std::vector<double>{2.0, 3.0, 0.0} : std::vector<double>{};
        EXPECT_EQ(loop.pending_jump, after_delist);
    }
}

TEST(BindingRoster, RefusedRosterChangesChangeNothing) {
    BindingState state = state_with_rates();
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas below capture nothing and receive
        // the state as an argument.
        std::optional<Refusal> (*call)(BindingState&);
        const char* expected;
    };
    const Case cases[] = {
        {"a rate index listed",
         [](BindingState& s) {
             // UST2Y is on the ticker list as well, yet the rate refusal is expected, so that
             // check comes before the duplicate one. IGCORP below, listed under an equity sector,
             // gets the duplicate message instead.
             return refusal_of(binding::list_instrument(s, listing("UST2Y", "rates")));
         },
         "UST2Y is a rate index; rate instruments are fixed when the engine is built. Include it "
         "in the universe instead."},
        {"an equity's ticker listed again",
         [](BindingState& s) { return refusal_of(binding::list_instrument(s, listing("AAB"))); },
         "ticker \"AAB\" is already listed, at position 1. Each ticker must be unique: orders "
         "and books find a name by its ticker, so a second one could never be traded. Delist "
         "the first one, or give the new name another ticker."},
        {"a rate index's ticker as an equity",
         [](BindingState& s) { return refusal_of(binding::list_instrument(s, listing("IGCORP"))); },
         "ticker \"IGCORP\" is already listed, at position 5. Each ticker must be unique: orders "
         "and books find a name by its ticker, so a second one could never be traded. Delist "
         "the first one, or give the new name another ticker."},
        {"delist past every instrument",
         [](BindingState& s) { return refusal_of(binding::delist(s, 6)); },
         "no instrument at index 6; the roster holds 3"},
        {"delist the first rate index",
         [](BindingState& s) { return refusal_of(binding::delist(s, 3)); },
         "index 3 is the rate index UST2Y; rate instruments are fixed when the engine is built "
         "and cannot be delisted."},
    };
    // Taken once for the whole table. The cases share one state, so a change left behind by one
    // refusal would also show in those after it.
    const Sha256Digest hash = hash_of(state);
    const std::vector<std::string> tickers = state.tickers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Refusal> refused = c.call(state);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text, c.expected);
        EXPECT_EQ(hash_of(state), hash);
        EXPECT_EQ(state.tickers, tickers);
        // A refused call must not be logged; the input tests further down show that an accepted
        // one adds a single entry.
        EXPECT_TRUE(state.order_log.empty());
    }
}

TEST(BindingRoster, AnEngineRunsOnWithoutEquities) {
    for (const bool has_rates : {false, true}) {
        SCOPED_TRACE(has_rates);
        BindingState state = has_rates ? state_with_rates() : small_state(3);
        run_ticks(state, 3, true);
        // Position 0 is delisted three times because the remaining companies move down after each
        // removal. With rates present, the rate indices are then left from position 0 on.
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(binding::delist(state, 0).ok());
        EXPECT_TRUE(state.engine.roster.empty());

        // The day to open is the loop's own count, read again at each opening because closing a
        // day moves it on.
        binding::open_market_on(state, state.loop.day_count);
        const snapshot::SnapshotMap opened = snapshot::snapshot_with(state.engine, state.loop);
        Engine restored = state.engine;
        ASSERT_TRUE(snapshot::restore(restored, opened).ok());

        // Three rate indices still give the tape something to record, so a session can run. With
        // no instruments at all the reservation is refused, and the open day has to be closed
        // without a tick.
        if (has_rates) {
            EXPECT_EQ(run_ticks(state, 5, true), 5u);
            for (const double price : state.day.prices) EXPECT_TRUE(std::isfinite(price));
        } else {
            const std::optional<Refusal> refused =
                binding::reserve_tape(state, 5, "Engine.run_session", "ticks");
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->text,
                      "ticks = 5 is too many for one session of 0 instruments: its tape would "
                      "not fit in memory. Run the day as several shorter sessions.");
            binding::close_market(state);
        }
        // Days without any ticks must still open and close cleanly in sequence, and the economy
        // must stay finite with no equities to draw on.
        for (int day = 0; day < 3; ++day) {
            binding::open_market_on(state, state.loop.day_count);
            binding::close_market(state);
        }
        EXPECT_TRUE(std::isfinite(state.engine.economy.vix));
        EXPECT_TRUE(std::isfinite(state.engine.economy.federal_funds_rate));
        const snapshot::SnapshotMap closed = snapshot::snapshot_with(state.engine, state.loop);
        Engine again = state.engine;
        const Outcome<snapshot::DayLoop> loop = snapshot::restore(again, closed);
        ASSERT_TRUE(loop.ok()) << loop.refusal().text;
        EXPECT_EQ(state_hash_with_pending(again, loop.value()), hash_of(state));
    }
}

// ---- Company inputs ----

TEST(BindingRoster, FundamentalsRefuseAnInfinityBeforeAWrongLength) {
    BindingState state = small_state(3);
    const Sha256Digest hash = hash_of(state);
    const std::vector<double> short_list = {1.0};
    const std::vector<double> with_inf = {1.0, -std::numeric_limits<double>::infinity(), 1.0};
    const std::vector<double> three = {1.0, 2.0, 3.0};
    // This call is wrong in two ways, a one-entry first list and an infinity in the second. The
    // message must name the infinity, which shows that values are checked before lengths.
    const std::optional<Refusal> refused =
        binding::set_fundamentals(state, short_list, with_inf, three);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text,
              "book_value_per_share[1] = -inf. Each value must be finite, or NaN to clear it, as "
              "Instrument takes it; nothing was written.");
    EXPECT_EQ(binding::set_fundamentals(state, short_list, three, three)->text,
              "eps has 1 values for 3 companies");
    EXPECT_EQ(hash_of(state), hash);
    EXPECT_TRUE(state.order_log.empty());

    // NaN is the one non-finite value accepted. It clears the stored figure to an empty optional,
    // and reading the figures back turns that into NaN again.
    const std::vector<double> cleared = {NaN, 2.0, 3.0};
    ASSERT_FALSE(binding::set_fundamentals(state, cleared, three, three).has_value());
    const auto figures = binding::fundamentals(state.engine);
    EXPECT_TRUE(std::isnan(figures[0][0]));
    EXPECT_FALSE(state.engine.roster[0].eps.has_value());
    EXPECT_EQ(figures[1], three);
    // One entry after three calls: the two refused ones above left no trace in the log.
    EXPECT_EQ(state.order_log.size(), 1u);
    EXPECT_NE(hash_of(state), hash);
}

TEST(BindingRoster, ShareCountsNameTheIdAndTakeASubnormal) {
    BindingState state = small_state(3);
    const std::vector<double> with_zero = {1e6, 0.0, 1e6};
    EXPECT_EQ(binding::set_shares_outstanding(state, with_zero)->text,
              "shares_outstanding[1] (AAB-1) is 0; a share count is finite and above 0");
    EXPECT_EQ(binding::set_shares_outstanding(state, std::vector<double>{1.0})->text,
              "shares_outstanding has 1 values for 3 companies");
    EXPECT_TRUE(state.order_log.empty());

    // The smallest positive double. Accepting it pins the rule as strictly above zero, with no
    // larger minimum hidden in the check.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double float_before = state.engine.roster[0].stock.float_shares;
    ASSERT_FALSE(binding::set_shares_outstanding(state, std::vector<double>{tiny, 2e6, 3e6}));
    EXPECT_EQ(binding::shares_outstanding(state.engine), (std::vector<double>{tiny, 2e6, 3e6}));
    // Market value has to follow the new count, 2e6 times the current price, or the two would
    // disagree. The free float is a separate figure and must not move.
    const TickStock& second = state.engine.roster[1].stock;
    EXPECT_EQ(second.market_cap, 2e6 * second.price);
    EXPECT_EQ(state.engine.roster[0].stock.float_shares, float_before);
    EXPECT_EQ(state.order_log.size(), 1u);
}

TEST(BindingRoster, AverageVolumesCountTheRateIndices) {
    BindingState state = state_with_rates();
    EXPECT_EQ(binding::set_avg_volume(state, std::vector<double>{1.0, 2.0, 3.0})->text,
              "set_avg_volume needs one value per instrument: this engine holds 6, got 3. The "
              "column is positional, so a short or long list would attach volumes to the wrong "
              "names.");
    // Here the length is right, so the zero in slot 4, which belongs to the second rate index, is
    // what gets refused.
    EXPECT_EQ(binding::set_avg_volume(state, std::vector<double>{1, 2, 3, 4, 0, 6})->text,
              "avg_volume[4] = 0 is not a positive, finite share count. Zero is not an empty "
              "book here -- the maker reads a zero as ABSENT and quotes off realised volume "
              "instead, so it thins nothing. Scale the column down to thin it.");
    EXPECT_TRUE(state.order_log.empty());
    ASSERT_FALSE(binding::set_avg_volume(state, std::vector<double>{1, 2, 3, 4, 5, 6}));
    // One column feeds two stores: slots 0 to 2 go to the equities and slots 3 to 5 to the rates,
    // so the fourth value lands on rate instrument 0.
    EXPECT_EQ(state.engine.roster[2].stock.avg_volume, 3.0);
    EXPECT_EQ(state.engine.rates.instruments[0].avg_volume, 4.0);
    EXPECT_EQ(state.engine.rates.instruments[2].avg_volume, 6.0);
    EXPECT_EQ(state.order_log.size(), 1u);
}

TEST(BindingRoster, FairValuesAreNaNWhereACompanyDoesNotTrade) {
    BindingState state = small_state(3);
    state.engine.roster[1].is_bankrupt = true;
    state.engine.roster[2].is_public = false;
    // Companies that do not trade keep their slot and get NaN. Dropping them would shift later
    // values onto the wrong company.
    const std::vector<double> values = binding::fair_values(state.engine);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(std::isfinite(values[0]) && values[0] > 0.0);
    EXPECT_TRUE(std::isnan(values[1]));
    EXPECT_TRUE(std::isnan(values[2]));
}

TEST(BindingRoster, EarningsCalendarFollowsTheReactionSchedule) {
    BindingState state = small_state(3);
    const std::string text = "It is a number of sessions, in [0, 2520].";
    // The values -1 and 2521 lie just outside the allowed range, while its two ends, 0 and 2520,
    // are both accepted further down.
    EXPECT_EQ(binding::earnings_calendar(state, -1).refusal().text, "horizon is -1. " + text);
    EXPECT_EQ(binding::earnings_calendar(state, 2521).refusal().text, "horizon is 2521. " + text);
    EXPECT_TRUE(binding::earnings_calendar(state, 0).value().empty());

    const auto year = binding::earnings_calendar(state, 2520);
    ASSERT_TRUE(year.ok());
    // Every company reacts once a quarter: 40 quarters in 2520 sessions.
    EXPECT_EQ(year.value().size(), 3u * 40u);
    // The order is strict, by session and then by roster index, so this also rules out the same
    // company appearing twice in one session.
    for (std::size_t k = 1; k < year.value().size(); ++k) {
        const auto& a = year.value()[k - 1];
        const auto& b = year.value()[k];
        EXPECT_TRUE(a.session < b.session || (a.session == b.session && a.index < b.index));
    }
    for (const auto& entry : year.value()) {
        // Recomputes the date independently from the earnings key, the hash of the company's id
        // and the quarter. Integer division gives the quarter: at 2520 / 40 = 63 sessions each,
        // session 130 falls in quarter 2.
        const std::uint64_t hash = fnv1a64(state.engine.roster[entry.index].id);
        EXPECT_EQ(reaction_session(state.engine.generators.earnings_key, hash,
                                   entry.session / SESSIONS_PER_QUARTER),
                  entry.session);
    }
    // With no spread in earnings surprises there is nothing to react to, so the calendar is empty
    // even over the longest horizon.
    state.engine.params.earnings_surprise_sigma = 0.0;
    EXPECT_TRUE(binding::earnings_calendar(state, 2520).value().empty());
}

TEST(BindingRoster, SessionNewsNamesOnlyCompaniesStillListedAndItsDay) {
    BindingState state = small_state(3);
    EXPECT_EQ(binding::session_news_day(state), std::nullopt);
    // Ids are copied first, since delisting company 0 moves the second company into its place.
    const std::string first_id = state.engine.roster[0].id;
    const std::string second_id = state.engine.roster[1].id;
    // Events carry company ids in their ticker field. The three cover a company that stays, one
    // that is about to leave, and sector news with no company.
    state.engine.pending.session_news = {
        market::NewsEvent{.ticker = second_id, .sector = std::nullopt, .price_impact = 0.01},
        market::NewsEvent{.ticker = first_id, .sector = "energy", .price_impact = std::nullopt},
        market::NewsEvent{.ticker = std::nullopt, .sector = "energy", .price_impact = -0.02},
    };
    ASSERT_TRUE(binding::delist(state, 0).ok());
    const std::vector<binding::NewsRow> rows = binding::session_news(state);
    ASSERT_EQ(rows.size(), 3u);
    // The id AAB-1 is translated into the ticker AAB. An id that no longer matches loses its
    // ticker, but the row survives with its sector, so the count stays at three.
    EXPECT_EQ(rows[0].ticker, std::optional<std::string>("AAB"));
    EXPECT_EQ(rows[0].price_impact, std::optional<double>(0.01));
    EXPECT_EQ(rows[1].ticker, std::nullopt);  // delisted: its id is off the roster
    EXPECT_EQ(rows[1].sector, std::optional<std::string>("energy"));
    EXPECT_EQ(rows[2].ticker, std::nullopt);

    // With the market closed, the count of 4 refers to the next day, so the news belongs to day 3.
    // Once the market is open, day 4 is the one in progress and the news is its own.
    state.loop.day_count = 4;
    EXPECT_EQ(binding::session_news_day(state), std::optional<std::int64_t>(3));
    state.loop.market_open = true;
    EXPECT_EQ(binding::session_news_day(state), std::optional<std::int64_t>(4));
}

}  // namespace
}  // namespace qv
