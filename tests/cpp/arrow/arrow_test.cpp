/*
 * Builds small batches and tables, then checks them by reading column buffers directly or by
 * exporting a table as an ArrowArrayStream and reading it back through the test consumer. The
 * tests share the fixture ArrowLive under two alias names; it compares the counts of live buffers
 * and readers before and after a test, so storage left behind fails a test whose own checks
 * passed. Local tables, columns and batches are gone by the time of that comparison, but a raw
 * stream or array is a plain C struct: the consumer or the test body has to release it.
 */
#include "arrow/arrow.h"

#include "arrow_consumer.h"
#include "nan_patterns.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::arrow::Column;
using qv::arrow::DataType;
using qv::arrow::Field;
using qv::arrow::RecordBatch;
using qv::arrow::Schema;
using qv::arrow::SchemaValue;
using qv::arrow::Table;

// Each call makes a separate schema object with no metadata. Tests pair a table from one call with
// batches from another, so they rely on equal fields and not on a shared pointer.
Schema two_field_schema() {
    return std::make_shared<const SchemaValue>(SchemaValue{
        {Field{"id", DataType::uint32}, Field{"value", DataType::float64}}, {}});
}

// Both vectors must have the same length: the row count comes from ids, and make refuses a column
// of any other length, which would leave value() without a batch.
RecordBatch id_value_batch(std::vector<std::uint32_t> ids, std::vector<double> values) {
    // Read before the move below, which leaves ids without its elements.
    const std::size_t rows = ids.size();
    std::vector<Column> columns;
    columns.push_back(qv::arrow::u32_column(std::move(ids)));
    columns.push_back(qv::arrow::f64_column(std::move(values)));
    return RecordBatch::make(two_field_schema(), rows, std::move(columns)).value();
}

// Three columns of every type, two batches (the second empty), schema metadata of two entries.
Table mixed_table() {
    // The second entry has an empty value, so a reader must keep a key whose value has length 0.
    // Both batches and the table hold this one schema.
    const auto schema = std::make_shared<const SchemaValue>(SchemaValue{
        {Field{"n", DataType::uint32}, Field{"x", DataType::float64},
         Field{"kind", DataType::utf8}},
        {{"a", "1"}, {"key", ""}}});
    std::vector<RecordBatch> batches;
    for (const std::size_t rows : {std::size_t{3}, std::size_t{0}}) {
        // The empty text gives two equal offsets, and the last text is three characters in five
        // bytes, so offsets must count bytes: 0, 4, 4, 9 for the three rows.
        const std::vector<std::string_view> texts = {"cash", "", "\xc3\xa9t\xc3\xa9"};
        std::vector<Column> columns;
        // The largest UInt32 would read back as -1 if it were taken as signed.
        columns.push_back(qv::arrow::u32_column(std::vector<std::uint32_t>(rows, 4294967295u)));
        columns.push_back(qv::arrow::f64_column(std::vector<double>(rows, -0.0)));
        // first(rows) needs rows to be at most the three texts; for the second batch it is an
        // empty span.
        columns.push_back(
            qv::arrow::utf8_column(std::span(texts).first(rows)).value());
        batches.push_back(RecordBatch::make(schema, rows, std::move(columns)).value());
    }
    return Table::make(schema, std::move(batches), "mixed");
}

// Compares against a baseline and not against zero, so buffers that were alive before the test do
// not count.
class ArrowLive : public ::testing::Test {
protected:
    // Runs after the test body has returned, when its local holders have been destroyed.
    void TearDown() override {
        const qv::arrow::LiveCounts now = qv::arrow::live_counts();
        EXPECT_EQ(now.buffers, start_.buffers) << "a buffer outlived every holder";
        EXPECT_EQ(now.readers, start_.readers) << "a reader outlived its stream";
    }

private:
    // Initialised when the fixture is constructed, which happens anew for each test and before its
    // body.
    qv::arrow::LiveCounts start_ = qv::arrow::live_counts();
};

using ArrowBatch = ArrowLive;
using ArrowStreamExport = ArrowLive;

// The cases where both columns disagree, in type or in length, expect the text to name id, the
// first of the two.
TEST_F(ArrowBatch, CheckNamesTheFirstColumnThatDisagrees) {
    struct Case {
        const char* name;
        std::vector<Column> columns;
        std::size_t rows;
        const char* refusal;
    };
    // Not const, because each case's columns are moved into make.
    Case cases[] = {
        {"one column short", {qv::arrow::u32_column({1, 2})}, 2,
         "record batch has 1 columns, expected 2"},
        {"types swapped",
         {qv::arrow::f64_column({1.0}), qv::arrow::u32_column({1})}, 1,
         "record batch column id is Float64, expected UInt32"},
        {"text where a number belongs",
         {qv::arrow::u32_column({1}), qv::arrow::utf8_column(std::vector<std::string_view>{"a"})
                                          .value()},
         1, "record batch column value is Utf8, expected Float64"},
        {"second column long",
         {qv::arrow::u32_column({1, 2}), qv::arrow::f64_column({1.0, 2.0, 3.0})}, 2,
         "record batch column value has 3 rows, expected 2"},
        {"both short of the row count",
         {qv::arrow::u32_column({1}), qv::arrow::f64_column({1.0})}, 2,
         "record batch column id has 1 rows, expected 2"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = RecordBatch::make(two_field_schema(), c.rows, std::move(c.columns));
        ASSERT_FALSE(batch.ok());
        EXPECT_EQ(batch.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(batch.refusal().text, c.refusal);
    }
}

TEST_F(ArrowBatch, ColumnsTakeTheirValuesOverWithoutCopying) {
    std::vector<double> values = {1.5, 2.5};
    // Taken before the move: a moved vector hands over its allocation, so an equal address
    // afterwards shows that no value was copied.
    const double* before = values.data();
    const Column column = qv::arrow::f64_column(std::move(values));
    EXPECT_EQ(column.values->data(), before);
    EXPECT_EQ(column.values->size_bytes(), 16u);
}

TEST_F(ArrowBatch, Float64ColumnsHoldEveryNaNAsTheCanonicalOne) {
    // Each NaN between two values that must keep their bits, -0.0 among them.
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        const Column column =
            qv::arrow::f64_column({-0.0, std::bit_cast<double>(p.bits), 2.5});
        ASSERT_EQ(column.values->size_bytes(), 3 * sizeof(double));
        const auto* held = static_cast<const double*>(column.values->data());
        // Compared as bits, since -0.0 == 0.0 would hide a lost sign and a NaN is unequal even to
        // itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(held[0]), 0x8000000000000000u);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(held[1]), qv::test::CANONICAL_NAN_BITS);
        EXPECT_EQ(held[2], 2.5);
    }
}

// A consumer may reject a null or unaligned pointer even when the length is 0. A text column of n
// rows has n + 1 offsets, so no rows still needs one offset of four bytes.
TEST_F(ArrowBatch, EmptyBuffersStillPointSomewhereAligned) {
    const Column u32 = qv::arrow::u32_column({});
    const Column text = qv::arrow::utf8_column({}).value();
    EXPECT_NE(u32.values->data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(u32.values->data()) % 64, 0u);
    ASSERT_EQ(text.offsets->size_bytes(), sizeof(std::int32_t));  // the one offset 0
    EXPECT_EQ(*static_cast<const std::int32_t*>(text.offsets->data()), 0);
    EXPECT_NE(text.values->data(), nullptr);
}

TEST_F(ArrowStreamExport, ConsumerReadsEveryBatchAndReleasesEverything) {
    const Table table = mixed_table();
    // The table is exported afresh on each pass, and what is read must be the same whether the
    // consumer is given no child, the first or the last.
    for (const std::size_t moved : {qv::test::NO_CHILD, std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(moved);
        ArrowArrayStream stream{};
        qv::arrow::export_stream(table, &stream);
        const qv::test::ReadTable read = qv::test::consume_stream(stream, moved);

        // The C Data Interface presents a record batch as a struct, "+s", whose children are the
        // columns.
        EXPECT_EQ(read.format, "+s");
        EXPECT_TRUE(read.has_metadata);
        const std::vector<std::pair<std::string, std::string>> metadata = {{"a", "1"},
                                                                           {"key", ""}};
        EXPECT_EQ(read.metadata, metadata);
        // The empty batch must arrive as a batch of 0 rows and not be skipped.
        EXPECT_EQ(read.batch_rows, (std::vector<std::int64_t>{3, 0}));
        ASSERT_EQ(read.columns.size(), 3u);
        EXPECT_EQ(read.columns[0].name, "n");
        EXPECT_EQ(read.columns[0].format, "I");
        EXPECT_EQ(read.columns[0].u32, std::vector<std::uint32_t>(3, 4294967295u));
        EXPECT_EQ(read.columns[1].format, "g");
        ASSERT_EQ(read.columns[1].f64.size(), 3u);
        // Equality with 0.0 would also hold for a positive zero, so the sign bit is tested.
        EXPECT_TRUE(std::signbit(read.columns[1].f64[0]));
        EXPECT_EQ(read.columns[2].format, "u");
        EXPECT_EQ(read.columns[2].text,
                  (std::vector<std::string>{"cash", "", "\xc3\xa9t\xc3\xa9"}));
    }
}

TEST_F(ArrowStreamExport, ExportsShareTheTablesBuffers) {
    const Table table = Table::make(two_field_schema(), {id_value_batch({7, 8}, {0.5, 1.5})},
                                    "pair");
    // Both exports are open at once below, and each must report this address; a copied buffer
    // would have another.
    const void* stored = table.batches()[0].columns()[1].values->data();
    ArrowArrayStream first{};
    ArrowArrayStream second{};
    qv::arrow::export_stream(table, &first);
    qv::arrow::export_stream(table, &second);
    const qv::test::ReadTable a = qv::test::consume_stream(first);
    const qv::test::ReadTable b = qv::test::consume_stream(second);
    EXPECT_EQ(a.columns[1].data_addresses, std::vector<const void*>{stored});
    EXPECT_EQ(b.columns[1].data_addresses, std::vector<const void*>{stored});
    EXPECT_EQ(a.columns[1].f64, b.columns[1].f64);
}

TEST_F(ArrowStreamExport, ExportedArraysOutliveTheTableAndTheStream) {
    // Declared outside the block so that it outlives both the table and the stream.
    ArrowArray array{};
    {
        const Table table =
            Table::make(two_field_schema(), {id_value_batch({1, 2, 3}, {0.1, 0.2, 0.3})}, "t");
        ArrowArrayStream stream{};
        qv::arrow::export_stream(table, &stream);
        ASSERT_EQ(stream.get_next(&stream, &array), 0);
        stream.release(&stream);
    }
    // Only the consumer's array holds the buffers now.
    ASSERT_NE(array.release, nullptr);
    // For a fixed-width column, buffers[0] is the validity bitmap and buffers[1] the values;
    // children[1] is the value column.
    const auto* values = static_cast<const double*>(array.children[1]->buffers[1]);
    EXPECT_EQ(values[2], 0.3);
    array.release(&array);
    // Under the C Data Interface a released struct is marked by its null release pointer.
    EXPECT_EQ(array.release, nullptr);
}

TEST_F(ArrowStreamExport, StreamDroppedUnreadOrHalfwayReleasesEverything) {
    const Table table = Table::make(
        two_field_schema(), {id_value_batch({1}, {1.0}), id_value_batch({2}, {2.0})}, "t");
    // Taken once the table exists, so its own buffers are part of the baseline and only what an
    // export adds can make a difference.
    const qv::arrow::LiveCounts held = qv::arrow::live_counts();
    for (const int batches_read : {0, 1}) {
        SCOPED_TRACE(batches_read);
        ArrowArrayStream stream{};
        qv::arrow::export_stream(table, &stream);
        EXPECT_EQ(qv::arrow::live_counts().readers, held.readers + 1);
        for (int i = 0; i < batches_read; ++i) {
            ArrowArray array{};
            ASSERT_EQ(stream.get_next(&stream, &array), 0);
            // Releases the batch that was read, so that after stream.release nothing but the table
            // may hold buffers.
            array.release(&array);
        }
        stream.release(&stream);
        EXPECT_EQ(qv::arrow::live_counts().readers, held.readers);
        EXPECT_EQ(qv::arrow::live_counts().buffers, held.buffers);
    }
}

TEST_F(ArrowStreamExport, TableWithoutBatchesGivesTheSchemaThenTheEnd) {
    const Table table = Table::make(two_field_schema(), {}, "empty");
    EXPECT_EQ(table.row_count(), 0u);
    ArrowArrayStream stream{};
    qv::arrow::export_stream(table, &stream);
    // No array ever arrives, so child 1 is never there to take; the columns below come from the
    // schema alone.
    const qv::test::ReadTable read = qv::test::consume_stream(stream, 1);
    EXPECT_FALSE(read.has_metadata);  // empty metadata is a null pointer
    ASSERT_EQ(read.columns.size(), 2u);
    EXPECT_EQ(read.columns[1].name, "value");
    EXPECT_TRUE(read.batch_rows.empty());
}

}  // namespace
