/*
 * Checks the schemas, the truth and prints batches of a day and the fills table against names,
 * formats, texts and values spelled out here. Day tests fill DayBuffers with numbers that encode
 * their origin, pass them through truth_day or prints_day to a batch builder, and read the columns
 * back as vectors, so a swapped or shifted column shows in the values. Refusal tests shorten
 * chosen inputs and compare the exact text. Since the expected texts and field orders are literal
 * copies, a deliberate change to the library's wording or columns has to be made here too.
 */
#include "arrow/tables.h"

#include "arrow_consumer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using qv::arrow::CounterfactualState;
using qv::arrow::RecordBatch;
using qv::arrow::Schema;

// The field names and one letter per type (I UInt32, g Float64, u Utf8), as the C Data
// Interface formats them.
std::vector<std::string> names_of(const Schema& schema) {
    std::vector<std::string> names;
    for (const auto& field : schema->fields) names.push_back(field.name);
    return names;
}

std::string formats_of(const Schema& schema) {
    // Callers match this string to the fields by position, which works because each of the formats
    // I, g and u is a single character.
    std::string formats;
    for (const auto& field : schema->fields) formats += qv::arrow::format_of(field.type);
    return formats;
}

// Reads the buffer as doubles without looking at the column's type, so the caller must pick a
// Float64 column. The values are copied out, exactly c.length of them, and the result does not
// depend on the batch staying alive.
std::vector<double> f64_of(const RecordBatch& batch, std::size_t column) {
    const qv::arrow::Column& c = batch.columns()[column];
    const auto* values = static_cast<const double*>(c.values->data());
    return std::vector<double>(values, values + c.length);
}

// The counterpart of f64_of for UInt32 columns, with the same duty on the caller to pick the right
// type.
std::vector<std::uint32_t> u32_of(const RecordBatch& batch, std::size_t column) {
    const qv::arrow::Column& c = batch.columns()[column];
    const auto* values = static_cast<const std::uint32_t*>(c.values->data());
    return std::vector<std::uint32_t>(values, values + c.length);
}

// Compared byte for byte, including the trailing space that separates it from the suffix. An
// example of the cancelling it describes: with clamp 0.02 and book -0.02, absorbed is 0 although
// the breaker moved the price.
const std::string CAVEAT_BASE =
    "absorbed is measured to the printed price, so it carries the circuit breaker as well as the "
    "book. clamp is the breaker's own part and book = absorbed - clamp is the book's. Read them "
    "apart: on a halted print the two pull opposite ways and often cancel exactly, so absorbed "
    "alone reads zero on a name the breaker had just moved. repriced is what was written to the "
    "price between the last print and the tick: the close's re-mark to a published macro figure, "
    "a pin_macro's re-mark and the overnight opening print. repriced + shock + absorbed is the "
    "print's log move from the last print; it is NaN where not known, on the first print after a "
    "restore on a model that can write a price between prints. ";

// By its last sentence, a liquidity_share of -0.5 on a printed move of 0.02 means an unbounded
// move of 1.5 * 0.02 = 0.03: a negative share is a print that moved less than the full book would
// have moved it.
const std::string SUFFIX_RAN =
    "unbounded_print is the same tick settled against every resting level, under the same draws "
    "and from the same book state; it is one tick from the real state and says nothing about the "
    "next one. liquidity_share is NEGATIVE where the depth bound truncated a walk, which is most "
    "rows that carry one, it is not bounded by one, and it is NaN where the print did not move. "
    "The unbounded move is (1 - liquidity_share) times the printed move.";

const std::string SUFFIX_ABSENT =
    "The depth counterfactual did not run, so unbounded_print and liquidity_share are absent. "
    "Set Engine.settle_depth_counterfactual(True) before the run to get them.";

const std::string SUFFIX_SWITCHED =
    "The depth counterfactual was switched part way through a day, so that day recorded fewer "
    "counterfactual values than it has rows. unbounded_print and liquidity_share are dropped for "
    "the whole day rather than served with a gap in them. Set "
    "Engine.settle_depth_counterfactual before the first session of a day.";

// The order matters: these names follow the six leading fields of the truth schema, so name k is
// column 6 + k, which truth_day fills from buffer 3 + k.
const std::vector<std::string> FACTOR_NAMES = {
    "reversion",         "momentum",     "crowd_lean",           "company_news",
    "order_flow_impact", "short_squeeze_effect", "random_noise", "circuit_breaker",
    "jump",              "overnight",    "fair_value_shift",     "dividend"};

TEST(ArrowSchemas, EveryFormatHasItsFieldsInOrder) {
    std::vector<std::string> truth = {"day", "tick", "instrument_id", "mispricing_s",
                                      "fundamental_value", "anchor_price"};
    // Six fields plus twelve factors make 18 columns: three UInt32 keys and 15 Float64 values.
    truth.insert(truth.end(), FACTOR_NAMES.begin(), FACTOR_NAMES.end());
    struct Case {
        const char* name;
        // A function and not a finished schema, so that the loop can call it twice and compare the
        // two results.
        Schema (*make)();
        std::vector<std::string> names;
        const char* formats;
    };
    const Case cases[] = {
        {"bars", qv::arrow::bars_schema, {"day", "tick", "instrument_id", "close", "volume"},
         "IIIgg"},
        {"ohlc",
         qv::arrow::ohlc_schema,
         {"day", "bar", "instrument_id", "open", "high", "low", "close", "volume"},
         "IIIggggg"},
        {"book",
         qv::arrow::book_schema,
         {"day", "tick", "instrument_id", "side", "level", "price", "size"},
         "IIIIIgg"},
        {"fills",
         qv::arrow::fills_schema,
         {"day", "step", "tick", "instrument_id", "quantity", "price", "worst_price", "notional"},
         "IIIIgggg"},
        {"macro",
         qv::arrow::macro_schema,
         {"day", "vix", "federal_funds_rate", "corporate_bond_yield", "inflation_rate",
          "unemployment_rate", "gdp_growth", "qe_pe_boost", "fear_greed_index",
          "universe_stress"},
         "Iggggggggg"},
        {"truth", qv::arrow::truth_schema, truth, "IIIggggggggggggggg"},
        {"distributions",
         qv::arrow::distributions_schema,
         {"day", "instrument_id", "declared_day", "ex_day", "amount", "kind"},
         "IIIIgu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schema schema = c.make();
        EXPECT_EQ(names_of(schema), c.names);
        EXPECT_EQ(formats_of(schema), c.formats);
        EXPECT_TRUE(schema->metadata.empty());
        // Compares pointers. The first schema is still held, so the second cannot have been given
        // the same address by reuse.
        EXPECT_NE(c.make(), schema);  // a new schema on every call

        // As a consumer sees it: a struct of non-nullable children, no metadata anywhere.
        ArrowSchema exported{};
        qv::arrow::export_schema(*schema, &exported);
        EXPECT_STREQ(exported.format, "+s");
        EXPECT_EQ(exported.flags, 0);
        EXPECT_EQ(exported.metadata, nullptr);
        // Must stop the test on a mismatch, because the loop below indexes children by the
        // expected count.
        ASSERT_EQ(exported.n_children, static_cast<std::int64_t>(c.names.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(exported.children[i]->name, c.names[i]);
            EXPECT_EQ(exported.children[i]->format, std::string(1, c.formats[i]));
            EXPECT_EQ(exported.children[i]->flags, 0);  // not nullable
        }
        // The exported struct is plain C and frees nothing by itself, so it is released once per
        // case.
        exported.release(&exported);
    }
}

// Every state is tried with and without the distribution column. The nine head fields stay; the
// state decides whether the two counterfactual columns follow and which suffix ends the caveat,
// and distribution comes last when asked for.
TEST(ArrowSchemas, PrintsFieldsAndCaveatFollowTheState) {
    const std::vector<std::string> head = {"day",   "tick",     "instrument_id",
                                           "print", "model_price", "shock",
                                           "absorbed", "clamp", "repriced"};
    struct Case {
        const char* name;
        CounterfactualState state;
        bool with_distribution;
        std::vector<std::string> tail;
        const std::string& suffix;
    };
    const Case cases[] = {
        {"ran with distribution", CounterfactualState::ran, true,
         {"unbounded_print", "liquidity_share", "distribution"}, SUFFIX_RAN},
        {"ran", CounterfactualState::ran, false, {"unbounded_print", "liquidity_share"},
         SUFFIX_RAN},
        {"absent with distribution", CounterfactualState::absent, true, {"distribution"},
         SUFFIX_ABSENT},
        {"absent", CounterfactualState::absent, false, {}, SUFFIX_ABSENT},
        {"switched with distribution", CounterfactualState::switched, true, {"distribution"},
         SUFFIX_SWITCHED},
        {"switched", CounterfactualState::switched, false, {}, SUFFIX_SWITCHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schema schema = qv::arrow::prints_schema_with(c.state, c.with_distribution);
        std::vector<std::string> names = head;
        names.insert(names.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(names_of(schema), names);
        // Three UInt32 keys, then Float64 for the rest: the nine head fields alone give IIIgggggg,
        // and the full twelve give III and nine g.
        EXPECT_EQ(formats_of(schema), std::string(names.size() - 3, 'g').insert(0, "III"));

        // The metadata bytes: one pair, key "caveat", the base text then the suffix.
        const std::string caveat = CAVEAT_BASE + c.suffix;
        std::string expected;
        // Each step writes a four-byte length and then its text. The first has an empty text, so
        // it writes only the number of pairs, 1. The whole is 4 + 4 + 6 + 4 = 18 bytes plus the
        // caveat. Only the first element names its type; the braced ones after it take theirs from
        // it.
        for (const auto& [length, text] : {std::pair<std::int32_t, std::string>{1, ""},
                                           {6, "caveat"},
                                           {static_cast<std::int32_t>(caveat.size()), caveat}}) {
            char bytes[4];
            // Copies the integer in the machine's own byte order, which is what the C Data
            // Interface uses for metadata lengths.
            std::memcpy(bytes, &length, 4);
            expected.append(bytes, 4);
            expected += text;
        }
        ArrowSchema exported{};
        qv::arrow::export_schema(*schema, &exported);
        // Checked before the next line builds a string from the pointer, which must not be null.
        ASSERT_NE(exported.metadata, nullptr);
        // The length is passed explicitly because the encoded lengths contain zero bytes, at which
        // a C string would end.
        EXPECT_EQ(std::string(exported.metadata, expected.size()), expected);
        exported.release(&exported);
    }
    // The two states without a counterfactual differ only in their caveat.
    const Schema absent = qv::arrow::prints_schema_with(CounterfactualState::absent, true);
    const Schema switched = qv::arrow::prints_schema_with(CounterfactualState::switched, true);
    // same_fields has to ignore metadata for this to hold, as the next line shows that the caveats
    // differ.
    EXPECT_TRUE(qv::arrow::same_fields(*absent, *switched));
    EXPECT_NE(absent->metadata[0].value, switched->metadata[0].value);
}

// ---- Day builders ----

// A day of `ticks` x `instruments` whose buffers hold `extra` values past the day; buffer b
// holds 1000 * b + position, so every value says where it came from.
struct DayBuffers {
    std::vector<std::vector<double>> buffers;

    // Position 4 of buffer 3 holds 3004. Values stay distinct while n is at most 1000; the tests
    // use up to 8. With n = 0 the buffers exist but are empty.
    DayBuffers(std::size_t count, std::size_t n) : buffers(count) {
        for (std::size_t b = 0; b < count; ++b) {
            buffers[b].resize(n);
            std::iota(buffers[b].begin(), buffers[b].end(), 1000.0 * static_cast<double>(b));
        }
    }
    // A view into the buffer, not a copy: the DayBuffers must outlive every day made from it, and
    // resizing a buffer has to come before the view is taken.
    std::span<const double> operator[](std::size_t b) const { return buffers[b]; }
};

// Needs 15 buffers: mispricing_s, fundamental_value and anchor_price from 0 to 2, then component k
// from 3 + k, up to buffer 14. They are in schema order, so buffer b ends up in column b + 3.
qv::arrow::TruthDay truth_day(const DayBuffers& d) {
    qv::arrow::TruthDay day{d[0], d[1], d[2], {}};
    for (std::size_t k = 0; k < day.components.size(); ++k) day.components[k] = d[3 + k];
    return day;
}

// Needs eight buffers: print, model_price, shock, absorbed, clamp and repriced from 0 to 5, then
// unbounded_print and liquidity_share in 6 and 7. With distribution unset, the batch gets no such
// column.
qv::arrow::PrintsDay prints_day(const DayBuffers& d) {
    return qv::arrow::PrintsDay{d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], std::nullopt};
}

// With a 64-bit size_t, 2^63. Twice that wraps to 0, so an unchecked product for two instruments
// would find any buffer long enough; three times it wraps to 2^63 again. The size check therefore
// has to catch the overflow itself.
constexpr std::size_t HUGE_TICKS = std::numeric_limits<std::size_t>::max() / 2 + 1;

// One buffer at a time is too short, at both ends of the leading three and of the components. The
// text tells the two groups apart but does not name the buffer.
TEST(TruthBatch, RefusesTheFirstShortBufferInOrder) {
    struct Case {
        const char* name;
        std::size_t ticks;
        std::size_t short_buffer;  // shortened to 5 values; 99: none
        const char* refusal;
    };
    const Case cases[] = {
        {"anchor_price short", 2, 2, "buffer shorter than 2 ticks x 3 instruments"},
        {"mispricing_s short", 2, 0, "buffer shorter than 2 ticks x 3 instruments"},
        {"first component short", 2, 3, "component buffer shorter than 2 ticks x 3 instruments"},
        {"last component short", 2, 14,
         "component buffer shorter than 2 ticks x 3 instruments"},
        {"ticks x instruments overflows", HUGE_TICKS, 99,
         "buffer shorter than 9223372036854775808 ticks x 3 instruments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Six values are exactly 2 ticks x 3 instruments, so cutting a buffer to 5 leaves it a
        // single value short. Index 99 fails the test on the next line and leaves all 15 whole.
        DayBuffers d(15, 6);
        if (c.short_buffer < 15) d.buffers[c.short_buffer].resize(5);
        const auto batch = qv::arrow::truth_batch(4, c.ticks, 3, truth_day(d));
        ASSERT_FALSE(batch.ok());
        EXPECT_EQ(batch.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(batch.refusal().text, c.refusal);
    }
}

TEST(TruthBatch, RowsRunTickMajorOverTheDaysPrefix) {
    // Oversized buffers are accepted, and their surplus, positions 6 and 7, must not reach a
    // column.
    const DayBuffers d(15, 8);  // two values past 2 ticks x 3 instruments
    const auto batch = qv::arrow::truth_batch(4, 2, 3, truth_day(d));
    ASSERT_TRUE(batch.ok());
    const RecordBatch& b = batch.value();
    EXPECT_EQ(b.row_count(), 6u);
    EXPECT_EQ(names_of(b.schema()), names_of(qv::arrow::truth_schema()));
    EXPECT_EQ(u32_of(b, 0), std::vector<std::uint32_t>(6, 4));
    // Row r is tick r / 3 and instrument r % 3: row 4 is tick 1, instrument 1, and takes position
    // 4 of each buffer.
    EXPECT_EQ(u32_of(b, 1), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(u32_of(b, 2), (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}));
    for (std::size_t column = 3; column < 18; ++column) {
        SCOPED_TRACE(column);
        // The three key columns come first, so column 5 is buffer 2 and must read 2000 to 2005.
        const double base = 1000.0 * static_cast<double>(column - 3);
        EXPECT_EQ(f64_of(b, column),
                  (std::vector<double>{base, base + 1, base + 2, base + 3, base + 4, base + 5}));
    }
}

TEST(TruthBatch, NoTicksOrNoInstrumentsGiveNoRows) {
    // Zero ticks or zero instruments need zero values, so empty buffers are long enough and the
    // result is an empty batch, not a refusal.
    const DayBuffers empty(15, 0);
    for (const auto& [ticks, instruments] : {std::pair<std::size_t, std::size_t>{0, 5}, {7, 0}}) {
        const auto batch = qv::arrow::truth_batch(1, ticks, instruments, truth_day(empty));
        ASSERT_TRUE(batch.ok());
        EXPECT_EQ(batch.value().row_count(), 0u);
    }
}

// Where several buffers are short, the text must name the earliest in the order of prints_day. The
// last two share the name counterfactual and are measured only in the state ran; in the other
// states their length does not matter.
TEST(PrintsBatch, RefusesTheFirstShortBufferInOrder) {
    struct Case {
        const char* name;
        CounterfactualState state;
        std::size_t ticks;
        std::vector<std::size_t> short_buffers;  // each shortened to 3 values
        const char* refusal;                     // nullptr: accepted
    };
    const Case cases[] = {
        {"print", CounterfactualState::ran, 2, {0, 5, 6},
         "print buffer shorter than 2 ticks x 2 instruments"},
        {"model_price", CounterfactualState::ran, 2, {1, 4},
         "model_price buffer shorter than 2 ticks x 2 instruments"},
        {"shock", CounterfactualState::ran, 2, {2},
         "shock buffer shorter than 2 ticks x 2 instruments"},
        {"absorbed", CounterfactualState::absent, 2, {3},
         "absorbed buffer shorter than 2 ticks x 2 instruments"},
        {"clamp", CounterfactualState::switched, 2, {4, 7},
         "clamp buffer shorter than 2 ticks x 2 instruments"},
        {"repriced", CounterfactualState::ran, 2, {5, 6},
         "repriced buffer shorter than 2 ticks x 2 instruments"},
        {"unbounded_print", CounterfactualState::ran, 2, {6},
         "counterfactual buffer shorter than 2 ticks x 2 instruments"},
        {"liquidity_share", CounterfactualState::ran, 2, {7},
         "counterfactual buffer shorter than 2 ticks x 2 instruments"},
        {"counterfactual unread when absent", CounterfactualState::absent, 2, {6, 7}, nullptr},
        {"counterfactual unread when switched", CounterfactualState::switched, 2, {6, 7}, nullptr},
        {"ticks x instruments overflows", CounterfactualState::absent, HUGE_TICKS, {},
         "print buffer shorter than 9223372036854775808 ticks x 2 instruments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four values are exactly 2 ticks x 2 instruments, so a buffer cut to 3 is a single value
        // short.
        DayBuffers d(8, 4);
        for (const std::size_t b : c.short_buffers) d.buffers[b].resize(3);
        const auto batch = qv::arrow::prints_batch_with(9, c.ticks, 2, prints_day(d), c.state);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(batch.ok());
            // Three keys and the six values from print to repriced.
            EXPECT_EQ(batch.value().columns().size(), 9u);  // no counterfactual columns
            // An accepted batch has no refusal for the checks below to read.
            continue;
        }
        ASSERT_FALSE(batch.ok());
        EXPECT_EQ(batch.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(batch.refusal().text, c.refusal);
    }
}

TEST(PrintsBatch, ColumnsMatchTheSchemaForTheState) {
    const DayBuffers d(8, 7);  // one value past 3 ticks x 2 instruments
    // The state is passed in, while the absence of distribution is taken from the day, so the
    // schema must equal the one for ran without distribution.
    const auto batch =
        qv::arrow::prints_batch_with(9, 3, 2, prints_day(d), CounterfactualState::ran);
    ASSERT_TRUE(batch.ok());
    const RecordBatch& b = batch.value();
    EXPECT_EQ(b.row_count(), 6u);
    EXPECT_EQ(names_of(b.schema()),
              names_of(qv::arrow::prints_schema_with(CounterfactualState::ran, false)));
    EXPECT_EQ(b.schema()->metadata[0].value, CAVEAT_BASE + SUFFIX_RAN);
    EXPECT_EQ(u32_of(b, 1), (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(u32_of(b, 2), (std::vector<std::uint32_t>{0, 1, 0, 1, 0, 1}));
    // Eight value columns, 3 to 10, from buffers 0 to 7. Column 10 runs from 7000 to 7005; a last
    // value of 7006 would mean that the surplus position had been read.
    for (std::size_t column = 3; column < 11; ++column) {
        SCOPED_TRACE(column);
        const std::vector<double> values = f64_of(b, column);
        ASSERT_EQ(values.size(), 6u);
        EXPECT_EQ(values.front(), 1000.0 * static_cast<double>(column - 3));
        EXPECT_EQ(values.back(), values.front() + 5.0);
    }
}

// Amounts are given per instrument and not per row: entry i goes to row i, which belongs to tick
// 0, and later ticks get 0. Missing entries count as 0 and entries past the instruments are
// dropped, so the length of this buffer is no ground for refusal.
TEST(PrintsBatch, DistributionSitsOnTheFirstTickOnly) {
    struct Case {
        const char* name;
        std::size_t ticks;
        std::vector<double> paid;
        std::vector<double> column;
    };
    const Case cases[] = {
        {"every instrument paid", 2, {0.5, 0.25, 0.125}, {0.5, 0.25, 0.125, 0, 0, 0}},
        {"buffer shorter than the instruments", 2, {0.5}, {0.5, 0, 0, 0, 0, 0}},
        {"buffer longer than the instruments", 1, {0.5, 0.25, 0.125, 9.0}, {0.5, 0.25, 0.125}},
        {"empty buffer", 2, {}, {0, 0, 0, 0, 0, 0}},
        // Entries past the rows that exist: the fault this guards wrote past the column here.
        {"no ticks", 0, {0.5, 0.25, 0.125}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DayBuffers d(8, 6);
        qv::arrow::PrintsDay day = prints_day(d);
        // Setting it is what adds the column, even when the list is empty; prints_day leaves it
        // unset.
        day.distribution = c.paid;
        const auto batch =
            qv::arrow::prints_batch_with(9, c.ticks, 3, day, CounterfactualState::absent);
        ASSERT_TRUE(batch.ok());
        const RecordBatch& b = batch.value();
        // The nine columns of a batch without counterfactual, plus distribution at index 9. In the
        // state ran it would come after two more, at index 11.
        ASSERT_EQ(b.columns().size(), 10u);
        EXPECT_EQ(b.schema()->fields.back().name, "distribution");
        EXPECT_EQ(f64_of(b, 9), c.column);
    }
}

// ---- Fills ----

qv::arrow::FillsColumns fills_of_rows(std::size_t rows) {
    // Column i holds i + 1 in every row, so two exchanged columns of the same type would show:
    // worst_price, column 6, is 7.0.
    return qv::arrow::FillsColumns{
        std::vector<std::uint32_t>(rows, 1), std::vector<std::uint32_t>(rows, 2),
        std::vector<std::uint32_t>(rows, 3), std::vector<std::uint32_t>(rows, 4),
        std::vector<double>(rows, 5.0),      std::vector<double>(rows, 6.0),
        std::vector<double>(rows, 7.0),      std::vector<double>(rows, 8.0)};
}

TEST(FillsStream, RefusesTheFirstColumnWhoseLengthDiffers) {
    struct Case {
        const char* name;
        // A plain function pointer; the lambdas below capture nothing and so convert to it, with
        // auto& becoming FillsColumns&.
        void (*change)(qv::arrow::FillsColumns&);
        const char* refusal;
    };
    // The day column sets the expected count and the others are compared with it in schema order.
    // With day cut to 2, the other seven all differ and step, the first of them, is named as
    // having 3 rows.
    const Case cases[] = {
        {"price one short", [](auto& c) { c.price.pop_back(); },
         "price has 2 rows, expected 3"},
        {"step long, price short",
         [](auto& c) {
             c.step.push_back(0);
             c.price.pop_back();
         },
         "step has 4 rows, expected 3"},
        {"notional empty", [](auto& c) { c.notional.clear(); }, "notional has 0 rows, expected 3"},
        {"day short: every other column differs",
         [](auto& c) { c.day.pop_back(); }, "step has 3 rows, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::arrow::FillsColumns columns = fills_of_rows(3);
        c.change(columns);
        const auto table = qv::arrow::fills_stream(std::move(columns));
        ASSERT_FALSE(table.ok());
        EXPECT_EQ(table.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(table.refusal().text, c.refusal);
    }
}

TEST(FillsStream, OneBatchOverTheGivenColumnsUncopied) {
    qv::arrow::FillsColumns columns = fills_of_rows(3);
    // Addresses have to be noted before the move. The first and the last column are followed, one
    // UInt32 and one Float64.
    const void* day = columns.day.data();
    const void* notional = columns.notional.data();
    const auto made = qv::arrow::fills_stream(std::move(columns));
    ASSERT_TRUE(made.ok());
    // Refers into made, which must stay alive as long as table is used.
    const qv::arrow::Table& table = made.value();
    EXPECT_EQ(table.label(), "fills");
    ASSERT_EQ(table.batches().size(), 1u);
    EXPECT_EQ(names_of(table.schema()), names_of(qv::arrow::fills_schema()));
    const RecordBatch& batch = table.batches()[0];
    EXPECT_EQ(batch.columns()[0].values->data(), day);
    EXPECT_EQ(batch.columns()[7].values->data(), notional);
    EXPECT_EQ(f64_of(batch, 6), std::vector<double>(3, 7.0));
}

// No fills still give one batch, unlike a table made without batches: a consumer receives an array
// of 0 rows before the end of the stream.
TEST(FillsStream, EightEmptyColumnsGiveOneBatchOfNoRows) {
    const auto made = qv::arrow::fills_stream(fills_of_rows(0));
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made.value().batches().size(), 1u);
    EXPECT_EQ(made.value().row_count(), 0u);

    ArrowArrayStream stream{};
    qv::arrow::export_stream(made.value(), &stream);
    // Child 3, instrument_id, is named here, so the consumer's handling of a chosen child is also
    // run on a column of no rows.
    const qv::test::ReadTable read = qv::test::consume_stream(stream, 3);
    EXPECT_EQ(read.batch_rows, std::vector<std::int64_t>{0});
    EXPECT_EQ(read.columns.size(), 8u);
}

}  // namespace
