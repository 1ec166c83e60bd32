/*
 * Checks how a book is read back from its snapshot map, and what the reader says when it refuses
 * one. The first test snapshots a real engine and compares the book it reads with the one it
 * wrote. The other two start from hand_book, a small valid map, apply one edit per case, and
 * compare the result with hand_state under a matching edit or with an exact refusal text.
 * hand_book and hand_state must therefore describe the same book: a change to one needs the same
 * change in the other.
 */
#include "snapshot/book.h"

#include "agent_book.h"
#include "params.h"
#include "snapshot/snapshot.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qv::AgentFill;
using qv::AgentFlow;
using qv::AgentImpact;
using qv::AgentOrder;
using qv::BookRow;
using qv::BookState;
using qv::Liquidity;
using qv::RestMode;
using qv::Side;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
using Value = SnapshotValue;
namespace snap = qv::snapshot;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// One above the largest signed 64-bit value. TWO_63 - 1 is thus the highest counter the reader
// accepts, and TWO_63 the first it refuses.
constexpr std::uint64_t TWO_63 = std::uint64_t{1} << 63;

// Comparing bits tells -0.0 from 0.0 and lets a NaN match itself, neither of which == does. It
// also tells apart NaNs with different payloads, which the round-trip test depends on.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// ---- Comparing books: every field, doubles by bit pattern ---------------------------------

void expect_same_rows(const std::vector<BookRow>& got, const std::vector<BookRow>& want) {
    // Guards the indexing below. A fatal failure returns only from this helper, so
    // expect_same_book still goes on to its next check.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t k = 0; k < got[i].size(); ++k) {
            EXPECT_EQ(bits(got[i][k]), bits(want[i][k])) << "row " << i << " slot " << k;
        }
    }
}

// Lists are compared by position, so a reader that kept the items but changed their order fails. A
// field added to one of these structs has to be added here too, or a loss in reading it goes
// unnoticed.
void expect_same_book(const BookState& got, const BookState& want) {
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.fill_sequence, want.fill_sequence);
    {
        SCOPED_TRACE("taken");
        expect_same_rows(got.taken, want.taken);
    }
    {
        SCOPED_TRACE("memory");
        expect_same_rows(got.memory, want.memory);
    }
    // A different count leaves the function here, so the flows, fills and impacts then go
    // uncompared. The same holds for each later size check.
    ASSERT_EQ(got.orders.size(), want.orders.size());
    for (std::size_t i = 0; i < got.orders.size(); ++i) {
        SCOPED_TRACE("order " + std::to_string(i));
        const AgentOrder& g = got.orders[i];
        const AgentOrder& w = want.orders[i];
        EXPECT_EQ(g.order_id, w.order_id);
        EXPECT_EQ(g.agent, w.agent);
        EXPECT_EQ(g.ticker, w.ticker);
        EXPECT_EQ(g.side, w.side);
        EXPECT_EQ(bits(g.limit_price), bits(w.limit_price));
        EXPECT_EQ(bits(g.quantity), bits(w.quantity));
        EXPECT_EQ(bits(g.remaining), bits(w.remaining));
        EXPECT_EQ(g.sequence, w.sequence);
        EXPECT_EQ(g.mode, w.mode);
    }
    ASSERT_EQ(got.flows.size(), want.flows.size());
    for (std::size_t i = 0; i < got.flows.size(); ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        const AgentFlow& g = got.flows[i];
        const AgentFlow& w = want.flows[i];
        EXPECT_EQ(g.agent, w.agent);
        EXPECT_EQ(g.ticker, w.ticker);
        EXPECT_EQ(bits(g.bought), bits(w.bought));
        EXPECT_EQ(bits(g.sold), bits(w.sold));
    }
    ASSERT_EQ(got.fills.size(), want.fills.size());
    for (std::size_t i = 0; i < got.fills.size(); ++i) {
        SCOPED_TRACE("fill " + std::to_string(i));
        const AgentFill& g = got.fills[i];
        const AgentFill& w = want.fills[i];
        EXPECT_EQ(g.agent, w.agent);
        EXPECT_EQ(g.order_id, w.order_id);
        EXPECT_EQ(g.ticker, w.ticker);
        EXPECT_EQ(g.side, w.side);
        EXPECT_EQ(bits(g.quantity), bits(w.quantity));
        EXPECT_EQ(bits(g.price), bits(w.price));
        EXPECT_EQ(g.liquidity, w.liquidity);
        EXPECT_EQ(g.counterparty, w.counterparty);
        EXPECT_EQ(bits(g.reference), bits(w.reference));
        EXPECT_EQ(g.day, w.day);
        EXPECT_EQ(g.tick, w.tick);
        EXPECT_EQ(g.sequence, w.sequence);
    }
    ASSERT_EQ(got.impacts.size(), want.impacts.size());
    for (std::size_t i = 0; i < got.impacts.size(); ++i) {
        SCOPED_TRACE("impact " + std::to_string(i));
        const AgentImpact& g = got.impacts[i];
        const AgentImpact& w = want.impacts[i];
        EXPECT_EQ(g.agent, w.agent);
        EXPECT_EQ(g.ticker, w.ticker);
        EXPECT_EQ(bits(g.bought), bits(w.bought));
        EXPECT_EQ(bits(g.sold), bits(w.sold));
        EXPECT_EQ(bits(g.permanent), bits(w.permanent));
        // An absent transient is not the same as one of 0.0, so presence is compared first. The
        // check is fatal because the next lines dereference both sides.
        ASSERT_EQ(g.transient.has_value(), w.transient.has_value());
        if (g.transient) {
            EXPECT_EQ(bits(*g.transient), bits(*w.transient));
        }
        EXPECT_EQ(g.day, w.day);
        EXPECT_EQ(g.tick, w.tick);
    }
}

// ---- Editing snapshot maps ------------------------------------------------------------------

Value packed(std::vector<double> values) { return snap::packed_value(values); }

// The first entry under `key`. Precondition: there is one.
Value& at(SnapshotMap& map, std::string_view key) {
    // The reference returned points into the map's own entries, so assigning through it edits the
    // map in place. Don't hold it across a put or a drop, which can move the entries.
    for (snap::SnapshotEntry& entry : map.entries) {
        if (entry.key == key) return entry.value;
    }
    // Records the failure and still returns a reference, so the case runs on with the wrong entry
    // edited and the test is already marked failed. The map has to hold at least one entry for
    // this to work.
    ADD_FAILURE() << "no key " << key;
    return map.entries.front().value;
}

// Removes the first entry under the key and leaves later repeats. It returns straight after the
// erase, because `it` is no longer valid then.
void drop(SnapshotMap& map, std::string_view key) {
    for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
        if (it->key == key) {
            map.entries.erase(it);
            return;
        }
    }
    ADD_FAILURE() << "no key " << key;
}

std::vector<Value>& list_at(SnapshotMap& book, std::string_view key) {
    // std::get throws if the entry is not a list. A case that edits an item must do so before it
    // replaces the list that holds it with another kind of value.
    return std::get<Value::List>(at(book, key).data).items;
}

// The map of the first item of the book's list `key`.
SnapshotMap& first_item(SnapshotMap& book, std::string_view key) {
    // Needs a list that is not empty and whose first item is a dict, as hand_book provides for
    // orders, fills and impacts. The reference leads into the book, so edits to the item show in
    // it.
    return std::get<Value::Dict>(list_at(book, key).front().data).map;
}

SnapshotMap& order_of(SnapshotMap& book) { return first_item(book, "orders"); }
SnapshotMap& fill_of(SnapshotMap& book) { return first_item(book, "fills"); }
SnapshotMap& impact_of(SnapshotMap& book) { return first_item(book, "impacts"); }
// A flow item is a tuple without keys, so this gives the whole value, and the cases replace it
// rather than edit a field.
Value& flow_of(SnapshotMap& book) { return list_at(book, "flow").front(); }

// ---- A small book written by hand, and the state it describes ------------------------------

Value str(const char* text) { return snap::str_value(text); }
Value num(double x) { return snap::float_value(x); }
// Whole numbers and floats are separate kinds to the reader: a counter given as `num(3.0)` is
// refused. The fields built with this helper have to stay integers.
Value whole(std::int64_t x) { return snap::int_value(x); }

// An order of 100 with 40 remaining. The keys are put in the field order of AgentOrder, but the
// reader doesn't depend on it, as the case with swapped entries shows.
SnapshotMap hand_order() {
    SnapshotMap m;
    m.put("order_id", str("alice-3"));
    m.put("agent", str("alice"));
    m.put("ticker", str("AAA"));
    m.put("side", str("buy"));
    m.put("limit_price", num(10.5));
    m.put("quantity", num(100.0));
    m.put("remaining", num(40.0));
    m.put("sequence", whole(3));
    m.put("mode", str("queue"));
    return m;
}

// Price and reference differ, as do day, tick and sequence, so a reader that took one from the
// other's key would fail the comparison with hand_state.
SnapshotMap hand_fill() {
    SnapshotMap m;
    m.put("agent", str("bob"));
    m.put("order_id", str("bob-market"));
    m.put("ticker", str("BBB"));
    m.put("side", str("sell"));
    m.put("quantity", num(5.0));
    m.put("price", num(20.25));
    m.put("liquidity", str("maker"));
    m.put("counterparty", str("mm"));
    m.put("reference", num(20.5));
    m.put("day", whole(2));
    m.put("tick", whole(17));
    m.put("sequence", whole(1));
    return m;
}

// The transient is the one key of an impact that may be left out; dropping another one is refused.
SnapshotMap hand_impact() {
    SnapshotMap m;
    m.put("agent", str("bob"));
    m.put("ticker", str("BBB"));
    m.put("bought", num(0.0));
    m.put("sold", num(5.0));
    m.put("permanent", num(-0.001));
    m.put("transient", num(-0.0005));
    m.put("day", whole(2));
    m.put("tick", whole(17));
    return m;
}

SnapshotMap hand_book() {
    SnapshotMap book;
    book.put("sequence", whole(3));
    book.put("fill_sequence", whole(1));
    // Rows are packed flat, five doubles each, so these ten values (80 bytes) are the two rows of
    // `taken` in hand_state: 1, 2, 3, 4, -5 and then 0.5, 0, 0, 0, 0.25.
    book.put("taken", packed({1.0, 2.0, 3.0, 4.0, -5.0, 0.5, 0.0, 0.0, 0.0, 0.25}));
    book.put("orders", snap::list_value({snap::dict_value(hand_order())}));
    // Position alone gives the four values their meaning: agent, ticker, bought, sold.
    book.put("flow",
             snap::list_value({snap::tuple_value({str("bob"), str("BBB"), num(0.0), num(5.0)})}));
    book.put("fills", snap::list_value({snap::dict_value(hand_fill())}));
    book.put("impacts", snap::list_value({snap::dict_value(hand_impact())}));
    book.put("memory", packed({0.1, 0.2, -0.003, 7.5, -5.0}));
    return book;
}

// The state hand_book must read back as. Orders, fills, flows and impacts are initialised by
// position, so reordering the fields of those structs would silently change the meaning of the
// numbers here.
BookState hand_state() {
    BookState s;
    s.sequence = 3;
    s.fill_sequence = 1;
    s.taken = {BookRow{1.0, 2.0, 3.0, 4.0, -5.0}, BookRow{0.5, 0.0, 0.0, 0.0, 0.25}};
    s.orders = {
        AgentOrder{"alice-3", "alice", "AAA", Side::buy, 10.5, 100.0, 40.0, 3, RestMode::queue}};
    s.flows = {AgentFlow{"bob", "BBB", 0.0, 5.0}};
    s.fills = {AgentFill{"bob", "bob-market", "BBB", Side::sell, 5.0, 20.25, Liquidity::maker, "mm",
                         20.5, 2, 17, 1}};
    s.impacts = {AgentImpact{"bob", "BBB", 0.0, 5.0, -0.001, -0.0005, 2, 17}};
    s.memory = {BookRow{0.1, 0.2, -0.003, 7.5, -5.0}};
    return s;
}

// ---- Tests ----------------------------------------------------------------------------------

TEST(SnapshotBook, WrittenBookReadsBackExactly) {
    // Skipping leaves the test at once. With such a writer, only the hand-written maps below
    // exercise the reader.
    if (qv::test::writer_asserts_domains())
        GTEST_SKIP() << "it snapshots an engine crafted outside the snapshot domains";
    struct Case {
        const char* name;
        bool holds_memory;      // the engine's book holds metaorder memory rows
        bool drops_memory_key;  // the map loses its `memory` entry before reading
    };
    const Case cases[] = {
        {"memory rows", true, false},
        {"no memory rows: empty bytes", false, false},
        {"memory key left out", true, true},
    };
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(*qv::ModelParams::preset("pt-v21"));
    // Points into `states`, which is const and lives to the end of the test, so the pointer stays
    // valid through all the cases.
    const qv::test::EngineState* mid_day = nullptr;
    for (const qv::test::EngineState& state : states) {
        if (state.name == "mid-day") mid_day = &state;
    }
    ASSERT_NE(mid_day, nullptr);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy of the engine, so the extreme values put in below don't
        // carry over to the next case. `book` refers into that copy, and the snapshot therefore
        // sees the edits.
        qv::Engine engine = mid_day->engine;
        BookState& book = engine.book;
        // The state's own range order, fills and impacts, with a queue order and flows added:
        // the population takes the state's queue order before the snapshot.
        qv::test::place_test_order(engine, "frank", 0, Side::sell, 25.0,
                                   3.0 * engine.roster[0].stock.price);
        book.add_flow("frank", engine.roster[0].ticker, Side::buy, 12.5);
        book.add_flow("grace", engine.roster[1].ticker, Side::sell, 0.75);
        bool has_queue = false;
        bool has_range = false;
        for (const AgentOrder& o : book.orders) {
            has_queue = has_queue || o.mode == RestMode::queue;
            has_range = has_range || o.mode == RestMode::range;
        }
        // These checks keep the test from passing on too little: an empty list would compare equal
        // without any item having been read, and a book with one mode would leave the other
        // untested.
        ASSERT_TRUE(has_queue && has_range);
        ASSERT_FALSE(book.fills.empty());
        ASSERT_FALSE(book.impacts.empty());
        ASSERT_FALSE(book.taken.empty());

        // The top of the counters' range, a negative NaN with a payload (read back as the
        // canonical NaN, the one every NaN is written as), infinities and negative zero.
        book.orders.back().sequence = TWO_63 - 1;
        book.sequence = TWO_63 - 1;
        const std::string ticker = engine.roster[0].ticker;
        const Liquidity roles[] = {Liquidity::taker, Liquidity::maker, Liquidity::range};
        const double prices[] = {-0.0, std::bit_cast<double>(std::uint64_t{0xfff8000000000123}),
                                 INF};
        // Adds one fill per liquidity. In turn they are a sell at -0.0, a buy at the NaN and a
        // sell at infinity, on days -3, -2 and -1, with ticks counting down from 4294967295, the
        // largest 32-bit value. `i` is cast to a signed type before the addition so that the days
        // come out negative.
        for (std::size_t i = 0; i < 3; ++i) {
            // Raised before use, so each fill gets a new number and the book's counter ends equal
            // to the last fill's.
            book.fill_sequence += 1;
            book.fills.push_back(
                AgentFill{"erin", "erin-" + std::to_string(i), ticker,
                          i == 1 ? Side::buy : Side::sell, 1.5 + i, prices[i], roles[i],
                          i == 2 ? "range" : "mm", 0.1 * (i + 1), -3 + std::int64_t(i),
                          static_cast<std::uint32_t>(4294967295U - i), book.fill_sequence});
        }
        // The first impact has no transient and must read back without one, not with zero. The
        // second has a transient of negative infinity and a negative zero as its permanent part.
        book.impacts.push_back(AgentImpact{"erin", ticker, 1.0, 0.0, 1e-300, std::nullopt, -7, 0});
        book.impacts.push_back(AgentImpact{"erin", ticker, 0.0, 2.0, -0.0, -INF, 7, 389});
        // Whatever rows the state came with are removed, so the case alone decides whether there
        // are any.
        book.memory.clear();
        if (c.holds_memory) {
            // The NaN in these rows is already the canonical one, so unlike the fill price further
            // down it needs no correction in the expected book.
            for (std::size_t i = 0; i < engine.roster.size(); ++i)
                book.memory.push_back(BookRow{0.1 * i, -0.2, NaN, 1e300, -0.0});
        }

        // Copies the book's map out of the snapshot, which is a temporary gone at the end of this
        // statement; a reference into it would dangle.
        SnapshotMap map =
            std::get<Value::Dict>(snap::snapshot_with(engine, mid_day->loop).get("book")->data).map;
        BookState want = book;
        // Three fills were appended last, so size - 2 is the middle one, whose price was the
        // negative NaN with a payload. It is the one value expected to come back with other bits
        // than were put in.
        want.fills[want.fills.size() - 2].price =
            std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
        if (c.drops_memory_key) {
            drop(map, "memory");
            // A map without the `memory` key is accepted and read as a book with no memory rows,
            // although this engine holds some.
            want.memory.clear();
        }
        const qv::Outcome<BookState> read = snap::book_from(map);
        // Fatal, since a refused read has no value to compare. The refusal's text is printed to
        // show which field was at fault.
        ASSERT_TRUE(read.ok()) << read.refusal().text;
        expect_same_book(read.value(), want);
    }
}

// Maps the writer never makes but the reader accepts, each against the state it must give.
TEST(SnapshotBook, AcceptedShapesGiveTheirState) {
    struct Case {
        const char* name;
        // Plain function pointers, so the lambdas in the table can't capture anything. The two
        // edits of a case belong together: the second states by hand what the first should make
        // the reader return.
        void (*edit_map)(SnapshotMap&);
        void (*edit_state)(BookState&);
    };
    const Case cases[] = {
        {"as written", [](SnapshotMap&) {}, [](BookState&) {}},
        {"without memory", [](SnapshotMap& m) { drop(m, "memory"); },
         [](BookState& s) { s.memory.clear(); }},
        {"taken of zero bytes", [](SnapshotMap& m) { at(m, "taken") = packed({}); },
         [](BookState& s) { s.taken.clear(); }},
        {"empty lists given as tuples",
         [](SnapshotMap& m) {
             // Just the four list fields accept an empty tuple; `taken` and `memory` are bytes and
             // are left as they are.
             for (const char* key : {"orders", "flow", "fills", "impacts"})
                 at(m, key) = snap::tuple_value({});
         },
         [](BookState& s) {
             s.orders.clear();
             s.flows.clear();
             s.fills.clear();
             s.impacts.clear();
         }},
        {"flow item as a list of a bool, an int and a UInt",
         [](SnapshotMap& m) {
             // An amount may be any number: true reads as 1.0, and 2^63, too large for a signed
             // integer, reads as 9223372036854775808.0, which is exact because it is a power of
             // two. A list of four serves as well as a tuple.
             flow_of(m) = snap::list_value(
                 {str("x"), str("y"), snap::bool_value(true), snap::int_or_uint_value(TWO_63)});
         },
         [](BookState& s) {
             s.flows[0] = AgentFlow{"x", "y", 1.0, 9223372036854775808.0};
         }},
        {"impact without transient", [](SnapshotMap& m) { drop(impact_of(m), "transient"); },
         [](BookState& s) { s.impacts[0].transient = std::nullopt; }},
        {"fill liquidity range", [](SnapshotMap& m) { at(fill_of(m), "liquidity") = str("range"); },
         [](BookState& s) { s.fills[0].liquidity = Liquidity::range; }},
        {"fill liquidity taker", [](SnapshotMap& m) { at(fill_of(m), "liquidity") = str("taker"); },
         [](BookState& s) { s.fills[0].liquidity = Liquidity::taker; }},
        {"order mode range and side sell",
         [](SnapshotMap& m) {
             at(order_of(m), "mode") = str("range");
             at(order_of(m), "side") = str("sell");
         },
         [](BookState& s) {
             s.orders[0].mode = RestMode::range;
             s.orders[0].side = Side::sell;
         }},
        {"counters at the top of the range and as bools",
         [](SnapshotMap& m) {
             // The highest counter, 2^63 - 1. Bools count as whole numbers here, true as 1 and
             // false as 0.
             at(m, "sequence") = whole(std::numeric_limits<std::int64_t>::max());
             at(m, "fill_sequence") = snap::bool_value(true);
             at(order_of(m), "sequence") = snap::bool_value(false);
             // The largest tick that fits 32 bits, 2^32 - 1; the next test shows 2^32 refused.
             at(fill_of(m), "tick") = whole(4294967295);
             // A day is signed and takes the full 64-bit range, whereas the counters and ticks
             // refuse -1.
             at(impact_of(m), "day") = whole(std::numeric_limits<std::int64_t>::min());
         },
         [](BookState& s) {
             s.sequence = TWO_63 - 1;
             s.fill_sequence = 1;
             s.orders[0].sequence = 0;
             s.fills[0].tick = 4294967295U;
             s.impacts[0].day = std::numeric_limits<std::int64_t>::min();
         }},
        {"non-finite numbers and integers where numbers are read",
         [](SnapshotMap& m) {
             // Fields read as numbers have no range check, so NaN and infinity pass. Integers and
             // bools are converted: 7 becomes 7.0 and true becomes 1.0. The reverse doesn't hold,
             // as a float is refused where a whole number is read.
             at(order_of(m), "limit_price") = num(NaN);
             at(order_of(m), "quantity") = whole(7);
             at(fill_of(m), "price") = num(INF);
             at(impact_of(m), "transient") = snap::bool_value(true);
         },
         [](BookState& s) {
             s.orders[0].limit_price = NaN;
             s.orders[0].quantity = 7.0;
             s.fills[0].price = INF;
             s.impacts[0].transient = 1.0;
         }},
        {"item keys in another order",
         [](SnapshotMap& m) {
             std::vector<snap::SnapshotEntry>& e = order_of(m).entries;
             // Swaps whole entries, `order_id` and `mode`, each key staying with its value. Items
             // are read by key, so the expected state is unchanged.
             std::swap(e.front(), e.back());
         },
         [](BookState&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are built afresh for each case, so an edit never reaches the next one.
        SnapshotMap map = hand_book();
        c.edit_map(map);
        BookState want = hand_state();
        c.edit_state(want);
        const qv::Outcome<BookState> read = snap::book_from(map);
        ASSERT_TRUE(read.ok()) << read.refusal().text;
        expect_same_book(read.value(), want);
    }
}

// Each row breaks the hand-made book in one or more places; the text is the first defect in
// the reader's fixed order.
TEST(SnapshotBook, RefusalsFollowTheReadOrder) {
    struct Case {
        const char* name;
        void (*edit)(SnapshotMap&);
        const char* text;
    };
    // The book map is first searched for unknown keys. Then `sequence`, `fill_sequence` and
    // `taken` must all be present before the value of any of them is read. `orders`, `flow`,
    // `fills` and `impacts` are looked up and read one after another, so a missing one is reported
    // only when its turn comes. `memory` is last and may be absent.
    const Case cases[] = {
        // The book map.
        {"one extra key", [](SnapshotMap& m) { m.put("extra", whole(1)); },
         "the snapshot's book carries fields this build does not write: ['extra']"},
        {"unknown keys in map order, repeats included",
         [](SnapshotMap& m) {
             m.put("zz", whole(1));
             m.put("aa", whole(1));
             m.put("zz", whole(1));
         },
         "the snapshot's book carries fields this build does not write: ['zz', 'aa', 'zz']"},
        {"unknown key before a missing one",
         [](SnapshotMap& m) {
             // For the book map the unknown key is reported ahead of the missing one. Items inside
             // the lists do the opposite, as the order with `remaining` dropped shows.
             drop(m, "sequence");
             m.put("extra", whole(1));
         },
         "the snapshot's book carries fields this build does not write: ['extra']"},
        {"missing sequence", [](SnapshotMap& m) { drop(m, "sequence"); },
         "the snapshot's book has no \"sequence\""},
        {"missing fill_sequence before missing taken",
         [](SnapshotMap& m) {
             // `taken` is dropped first, yet `fill_sequence` is reported: what counts is the order
             // in which the reader asks for keys, not the order of the edits.
             drop(m, "taken");
             drop(m, "fill_sequence");
         },
         "the snapshot's book has no \"fill_sequence\""},
        {"missing taken before a bad sequence",
         [](SnapshotMap& m) {
             drop(m, "taken");
             at(m, "sequence") = str("3");
         },
         "the snapshot's book has no \"taken\""},
        {"sequence of 2^63",
         [](SnapshotMap& m) { at(m, "sequence") = snap::int_or_uint_value(TWO_63); },
         "snapshot field book.sequence must be a whole number, got 9223372036854775808, which "
         "is out of range"},
        {"negative fill_sequence", [](SnapshotMap& m) { at(m, "fill_sequence") = whole(-1); },
         "snapshot field book.fill_sequence must be a whole number, got -1"},
        {"bad sequence before bad taken",
         [](SnapshotMap& m) {
             // The value 3.0 is whole, but its kind is float, and the kind is what the reader
             // checks for a counter.
             at(m, "sequence") = num(3.0);
             at(m, "taken") = packed({1.0});
         },
         "snapshot field book.sequence must be a whole number, got float"},
        {"taken of 48 bytes",
         [](SnapshotMap& m) {
             // Six doubles are 48 bytes, which is one row of 40 and 8 bytes over.
             at(m, "taken") = packed({1, 2, 3, 4, 5, 6});
         },
         "the snapshot's book `taken` is not whole rows"},
        {"taken of 12 bytes",
         [](SnapshotMap& m) {
             // Twelve bytes are not even whole doubles, and the text is the same as for a broken
             // row.
             at(m, "taken") = Value{Value::Bytes{std::vector<std::uint8_t>(12, 0)}};
         },
         "the snapshot's book `taken` is not whole rows"},
        {"taken as a list of numbers",
         [](SnapshotMap& m) {
             at(m, "taken") = snap::list_value({num(1), num(2)});
         },
         "snapshot field book.taken must be bytes of little-endian f64s"},
        {"bad taken before bad orders",
         [](SnapshotMap& m) {
             // The missing `orders` goes unreported because `taken` is converted before `orders`
             // is looked up.
             at(m, "taken") = snap::none_value();
             drop(m, "orders");
         },
         "snapshot field book.taken must be bytes of little-endian f64s"},
        // Orders.
        {"missing orders", [](SnapshotMap& m) { drop(m, "orders"); },
         "the snapshot's book has no \"orders\""},
        {"orders as a dict", [](SnapshotMap& m) { at(m, "orders") = snap::dict_value({}); },
         "snapshot field book.orders must be a list of dicts, got dict"},
        {"order item as a list",
         [](SnapshotMap& m) { list_at(m, "orders")[0] = snap::list_value({str("buy")}); },
         "an order in the snapshot's book must be a dict, got list"},
        {"second order item as a str",
         [](SnapshotMap& m) { list_at(m, "orders").push_back(str("order")); },
         "an order in the snapshot's book must be a dict, got str"},
        {"order missing side and order_id",
         [](SnapshotMap& m) {
             // `order_id` comes first in the map, yet `side` is reported, so the reader fetches
             // `side` ahead of it.
             drop(order_of(m), "order_id");
             drop(order_of(m), "side");
         },
         "a snapshot order has no \"side\""},
        {"order missing a key and carrying an unknown one",
         [](SnapshotMap& m) {
             // Within an item, required keys are fetched before unknown ones are looked for, the
             // reverse of the book map.
             drop(order_of(m), "remaining");
             order_of(m).put("price", num(1));
         },
         "a snapshot order has no \"remaining\""},
        {"order carrying an unknown key", [](SnapshotMap& m) { order_of(m).put("price", num(1)); },
         "a snapshot order carries fields this build does not write: ['price']"},
        {"mode of the wrong kind read before an unknown side",
         [](SnapshotMap& m) {
             // Two separate checks are at work: that `mode` is a string at all, and that the text
             // of `side` is a known word. The first runs for `mode` before the second runs for
             // `side`.
             at(order_of(m), "mode") = whole(1);
             at(order_of(m), "side") = str("BUY");
         },
         "snapshot field book.orders[].mode must be a string, got int"},
        {"order_id of the wrong kind before an unknown side",
         [](SnapshotMap& m) {
             at(order_of(m), "order_id") = whole(3);
             at(order_of(m), "side") = str("BUY");
         },
         "snapshot field book.orders[].order_id must be a string, got int"},
        {"side in upper case", [](SnapshotMap& m) { at(order_of(m), "side") = str("BUY"); },
         "unknown side \"BUY\""},
        {"side quoted with escapes",
         [](SnapshotMap& m) { at(order_of(m), "side") = str("b\"u\\y\n"); },
         "unknown side \"b\\\"u\\\\y\\n\""},
        {"unknown side before a bad number and an unknown mode",
         [](SnapshotMap& m) {
             // All three edits break the order, and the side wins. Its word is checked after
             // `order_id` has been read but before the numbers, which matches its place among the
             // fields of AgentOrder.
             at(order_of(m), "side") = str("Sell");
             at(order_of(m), "limit_price") = str("10");
             at(order_of(m), "mode") = str("limit");
         },
         "unknown side \"Sell\""},
        {"unknown mode after a bad number",
         [](SnapshotMap& m) {
             // The word of `mode`, the last field of AgentOrder, is checked only after the numbers
             // and the sequence, so a bad `remaining` comes first. Its kind, in contrast, is
             // checked early, as the case with an integer mode shows.
             at(order_of(m), "mode") = str("limit");
             at(order_of(m), "remaining") = str("40");
         },
         "snapshot field book.orders[].remaining must be a number, got str"},
        {"unknown mode after a sequence of 2^63",
         [](SnapshotMap& m) {
             at(order_of(m), "mode") = str("limit");
             at(order_of(m), "sequence") = snap::int_or_uint_value(TWO_63);
         },
         "snapshot field book.orders[].sequence must be a whole number, got "
         "9223372036854775808, which is out of range"},
        {"unknown order mode", [](SnapshotMap& m) { at(order_of(m), "mode") = str("limit"); },
         "unknown order mode \"limit\""},
        {"order sequence of 2^63",
         [](SnapshotMap& m) { at(order_of(m), "sequence") = snap::int_or_uint_value(TWO_63); },
         "snapshot field book.orders[].sequence must be a whole number, got "
         "9223372036854775808, which is out of range"},
        {"bad order before bad flow",
         [](SnapshotMap& m) {
             // A list is read through to the end of its items before the next list is touched, so
             // the flow of the wrong kind is not reached.
             at(order_of(m), "mode") = str("Queue");
             at(m, "flow") = str("flow");
         },
         "unknown order mode \"Queue\""},
        // Flow.
        {"missing flow", [](SnapshotMap& m) { drop(m, "flow"); },
         "the snapshot's book has no \"flow\""},
        {"flow as a str", [](SnapshotMap& m) { at(m, "flow") = str("flow"); },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got str"},
        {"flow tuple of three values",
         [](SnapshotMap& m) {
             // A flow of the wrong shape gives the same text whether the length, a value's kind or
             // the item itself is at fault. Only the last word varies: it names the kind of the
             // item, or of `flow` itself if that is no list.
             flow_of(m) = snap::tuple_value({str("a"), str("b"), num(1)});
         },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got tuple"},
        {"flow tuple whose ticker is a number",
         [](SnapshotMap& m) {
             flow_of(m) = snap::tuple_value({str("a"), num(1), num(1), num(2)});
         },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got tuple"},
        {"flow list of four with a None amount",
         [](SnapshotMap& m) {
             // None is not taken as an amount, although bools and integers are.
             flow_of(m) = snap::list_value({str("a"), str("b"), num(1), snap::none_value()});
         },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got list"},
        {"flow item as a dict", [](SnapshotMap& m) { flow_of(m) = snap::dict_value({}); },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got dict"},
        {"bad flow before bad fills",
         [](SnapshotMap& m) {
             // An empty tuple is refused as an item, while the same value in place of the whole
             // `flow` is accepted as an empty list.
             flow_of(m) = snap::tuple_value({});
             drop(m, "fills");
         },
         "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got tuple"},
        // Fills.
        {"missing fills", [](SnapshotMap& m) { drop(m, "fills"); },
         "the snapshot's book has no \"fills\""},
        {"fills as bytes", [](SnapshotMap& m) { at(m, "fills") = packed({}); },
         "snapshot field book.fills must be a list of dicts, got bytes"},
        {"fill item as a str", [](SnapshotMap& m) { list_at(m, "fills")[0] = str("fill"); },
         "a fill in the snapshot's book must be a dict, got str"},
        {"fill missing liquidity and sequence",
         [](SnapshotMap& m) {
             // Both keys are gone, and `liquidity` is reported because the reader asks for it
             // before `sequence`.
             drop(fill_of(m), "sequence");
             drop(fill_of(m), "liquidity");
         },
         "a snapshot fill has no \"liquidity\""},
        {"fill missing sequence", [](SnapshotMap& m) { drop(fill_of(m), "sequence"); },
         "a snapshot fill has no \"sequence\""},
        {"fill carrying transient", [](SnapshotMap& m) { fill_of(m).put("transient", num(0)); },
         "a snapshot fill carries fields this build does not write: ['transient']"},
        {"liquidity of the wrong kind read before agent",
         [](SnapshotMap& m) {
             // As with an order's mode, the kind of `liquidity` is checked ahead of the other
             // fields, here before `agent`, though its word is looked up later.
             at(fill_of(m), "agent") = whole(1);
             at(fill_of(m), "liquidity") = whole(1);
         },
         "snapshot field book.fills[].liquidity must be a string, got int"},
        {"unknown side before unknown liquidity",
         [](SnapshotMap& m) {
             at(fill_of(m), "side") = str("short");
             at(fill_of(m), "liquidity") = str("Maker");
         },
         "unknown side \"short\""},
        {"unknown liquidity after a bad price",
         [](SnapshotMap& m) {
             // With the next case this fixes where the word of `liquidity` is checked: after
             // `price` and before `counterparty`, its place among the fields of AgentFill.
             at(fill_of(m), "liquidity") = str("Maker");
             at(fill_of(m), "price") = snap::none_value();
         },
         "snapshot field book.fills[].price must be a number, got NoneType"},
        {"unknown liquidity before a bad counterparty",
         [](SnapshotMap& m) {
             at(fill_of(m), "liquidity") = str("Maker");
             at(fill_of(m), "counterparty") = whole(0);
         },
         "unknown liquidity \"Maker\""},
        {"bad reference before a bad day",
         [](SnapshotMap& m) {
             // The later fields follow the same field order, so `reference` is reported ahead of
             // `day`.
             at(fill_of(m), "reference") = str("20.5");
             at(fill_of(m), "day") = str("2");
         },
         "snapshot field book.fills[].reference must be a number, got str"},
        {"fill day as a float", [](SnapshotMap& m) { at(fill_of(m), "day") = num(2); },
         "snapshot field book.fills[].day must be an integer, got float"},
        {"fill tick of -1", [](SnapshotMap& m) { at(fill_of(m), "tick") = whole(-1); },
         "snapshot field book.fills[].tick must be a whole number, got -1"},
        {"fill tick of 2^32", [](SnapshotMap& m) { at(fill_of(m), "tick") = whole(4294967296); },
         "snapshot field book.fills[].tick must be a whole number, got 4294967296"},
        {"fill sequence of 2^63",
         [](SnapshotMap& m) { at(fill_of(m), "sequence") = snap::int_or_uint_value(TWO_63 + 1); },
         "snapshot field book.fills[].sequence must be a whole number, got "
         "9223372036854775809, which is out of range"},
        // Impacts.
        {"missing impacts", [](SnapshotMap& m) { drop(m, "impacts"); },
         "the snapshot's book has no \"impacts\""},
        {"impact item as a list",
         [](SnapshotMap& m) { list_at(m, "impacts")[0] = snap::list_value({}); },
         "an impact in the snapshot's book must be a dict, got list"},
        {"impact missing agent and carrying an unknown key",
         [](SnapshotMap& m) {
             // Impacts follow the rule of the orders: the missing key is reported and the unknown
             // one is not.
             drop(impact_of(m), "agent");
             impact_of(m).put("liquidity", str("maker"));
         },
         "a snapshot impact has no \"agent\""},
        {"impact missing tick", [](SnapshotMap& m) { drop(impact_of(m), "tick"); },
         "a snapshot impact has no \"tick\""},
        {"impact carrying an unknown key",
         [](SnapshotMap& m) { impact_of(m).put("liquidity", str("maker")); },
         "a snapshot impact carries fields this build does not write: ['liquidity']"},
        {"transient as None",
         [](SnapshotMap& m) { at(impact_of(m), "transient") = snap::none_value(); },
         "snapshot field book.impacts[].transient must be a number, got NoneType"},
        {"bad permanent before bad transient",
         [](SnapshotMap& m) {
             // The optional transient is read in its place between `permanent` and `day`, as this
             // case and the next show together. If the key is there it must hold a number; leaving
             // the key out, not None, is how an impact says it has no transient.
             at(impact_of(m), "permanent") = str("p");
             at(impact_of(m), "transient") = snap::none_value();
         },
         "snapshot field book.impacts[].permanent must be a number, got str"},
        {"bad transient before bad day",
         [](SnapshotMap& m) {
             at(impact_of(m), "transient") = snap::none_value();
             at(impact_of(m), "day") = str("2");
         },
         "snapshot field book.impacts[].transient must be a number, got NoneType"},
        {"impact tick as a UInt",
         [](SnapshotMap& m) { at(impact_of(m), "tick") = snap::int_or_uint_value(TWO_63); },
         "snapshot field book.impacts[].tick must be a whole number, got 9223372036854775808, "
         "which is out of range"},
        {"bad impact before bad memory",
         [](SnapshotMap& m) {
             // Memory is read last, so its eight bytes, which are not a whole row, go unreported
             // while an impact is bad.
             at(impact_of(m), "day") = num(1);
             at(m, "memory") = packed({1.0});
         },
         "snapshot field book.impacts[].day must be an integer, got float"},
        // Memory.
        {"memory of 48 bytes",
         [](SnapshotMap& m) {
             // Held to the same row width as `taken`: 48 bytes leave 8 over.
             at(m, "memory") = packed({1, 2, 3, 4, 5, 6});
         },
         "the snapshot's book `memory` is not whole rows"},
        {"memory as a list of numbers",
         [](SnapshotMap& m) { at(m, "memory") = snap::list_value({num(1)}); },
         "snapshot field book.memory must be bytes of little-endian f64s"},
        {"memory as None", [](SnapshotMap& m) { at(m, "memory") = snap::none_value(); },
         "snapshot field book.memory must be bytes of little-endian f64s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap map = hand_book();
        c.edit(map);
        const qv::Outcome<BookState> read = snap::book_from(map);
        // Fatal, since a map that was accepted has no refusal to look at.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.refusal().kind, qv::RefusalKind::validation);
        // Compares the whole text, so the wording of a refusal is part of what these cases fix,
        // and a change to a message in the reader has to be made here as well.
        EXPECT_EQ(read.refusal().text, c.text);
    }
}

}  // namespace
