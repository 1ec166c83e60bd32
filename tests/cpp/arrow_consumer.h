#pragma once
// A consumer of exported Arrow structures written from the C Data and C Stream Interface rules
// alone, as pyarrow or polars would read them: it checks every structural rule it relies on
// (non-fatally, so one walk reports every break) and copies the values out.

#include "arrow/arrow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

/// One column as the consumer read it; only the vector of its format is filled.
struct ReadColumn {
    std::string name;
    std::string format;
    std::vector<std::uint32_t> u32 = {};
    std::vector<double> f64 = {};
    std::vector<std::string> text = {};
    std::vector<const void*> data_addresses = {};  // each batch's data buffer, for zero copy
};

/// A whole stream as the consumer read it.
struct ReadTable {
    std::string format;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool has_metadata = false;
    std::vector<ReadColumn> columns;
    std::vector<std::int64_t> batch_rows;
};

/// The pairs of the C Data Interface's metadata encoding (native-order int32 lengths).
inline std::vector<std::pair<std::string, std::string>> decode_metadata(const char* metadata) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (metadata == nullptr) return pairs;
    auto next_i32 = [&metadata]() {
        std::int32_t value = 0;
        std::memcpy(&value, metadata, sizeof value);
        metadata += sizeof value;
        return value;
    };
    auto next_text = [&]() {
        const std::int32_t length = next_i32();
        std::string text(metadata, static_cast<std::size_t>(length));
        metadata += length;
        return text;
    };
    const std::int32_t count = next_i32();
    for (std::int32_t i = 0; i < count; ++i) {
        std::string key = next_text();
        pairs.emplace_back(std::move(key), next_text());
    }
    return pairs;
}

inline bool is_aligned_8(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % 8 == 0;
}

/// No child to move out.
inline constexpr std::size_t NO_CHILD = std::numeric_limits<std::size_t>::max();

/// Reads `schema`'s root and children into `table`; moves child `moved` out (when it exists),
/// releases the root, reads the moved child again and releases it.
inline void consume_schema(ArrowSchema& schema, std::size_t moved, ReadTable& table) {
    ASSERT_NE(schema.release, nullptr);
    table.format = schema.format;
    ASSERT_NE(schema.name, nullptr);
    EXPECT_STREQ(schema.name, "");
    EXPECT_EQ(schema.flags, 0);
    EXPECT_EQ(schema.dictionary, nullptr);
    table.has_metadata = schema.metadata != nullptr;
    table.metadata = decode_metadata(schema.metadata);
    ASSERT_GE(schema.n_children, 0);
    if (schema.n_children > 0) {
        ASSERT_NE(schema.children, nullptr);
    }
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema& child = *schema.children[i];
        EXPECT_NE(child.release, nullptr);
        EXPECT_EQ(child.metadata, nullptr);
        EXPECT_EQ(child.flags, 0);
        EXPECT_EQ(child.n_children, 0);
        EXPECT_EQ(child.dictionary, nullptr);
        table.columns.push_back(ReadColumn{.name = child.name, .format = child.format});
    }
    ArrowSchema kept{};
    if (moved < table.columns.size()) {
        kept = *schema.children[moved];  // a move: copy, then null the source's release
        schema.children[moved]->release = nullptr;
    }
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
    if (kept.release != nullptr) {
        EXPECT_EQ(kept.name, table.columns[moved].name);  // its own storage, after the root
        kept.release(&kept);
        EXPECT_EQ(kept.release, nullptr);
    }
}

/// Appends one column array's values to `column`.
inline void read_child(const ArrowArray& child, std::int64_t rows, ReadColumn& column) {
    EXPECT_EQ(child.length, rows);
    EXPECT_EQ(child.null_count, 0);
    EXPECT_EQ(child.offset, 0);
    EXPECT_EQ(child.n_children, 0);
    EXPECT_EQ(child.dictionary, nullptr);
    EXPECT_NE(child.release, nullptr);
    ASSERT_NE(child.buffers, nullptr);
    EXPECT_EQ(child.buffers[0], nullptr);  // no validity bitmap: every null_count is 0
    const auto n = static_cast<std::size_t>(rows);
    if (column.format == "u") {
        ASSERT_EQ(child.n_buffers, 3);
        const auto* offsets = static_cast<const std::int32_t*>(child.buffers[1]);
        const auto* bytes = static_cast<const char*>(child.buffers[2]);
        ASSERT_NE(offsets, nullptr);
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(is_aligned_8(offsets));
        EXPECT_TRUE(is_aligned_8(bytes));
        EXPECT_EQ(offsets[0], 0);
        for (std::size_t r = 0; r < n; ++r) {
            ASSERT_LE(offsets[r], offsets[r + 1]);
            column.text.emplace_back(bytes + offsets[r],
                                     static_cast<std::size_t>(offsets[r + 1] - offsets[r]));
        }
        column.data_addresses.push_back(bytes);
        return;
    }
    ASSERT_EQ(child.n_buffers, 2);
    const void* data = child.buffers[1];
    ASSERT_NE(data, nullptr);  // even for zero rows
    EXPECT_TRUE(is_aligned_8(data));
    column.data_addresses.push_back(data);
    if (column.format == "I") {
        const auto* values = static_cast<const std::uint32_t*>(data);
        column.u32.insert(column.u32.end(), values, values + n);
    } else {
        ASSERT_EQ(column.format, "g");
        const auto* values = static_cast<const double*>(data);
        column.f64.insert(column.f64.end(), values, values + n);
    }
}

/// Reads one batch into `table`'s columns, then moves child `moved` out (when it exists),
/// releases the root, reads the moved child once more (its buffers must outlive the root) and
/// releases it.
inline void consume_batch(ArrowArray& array, std::size_t moved, ReadTable& table) {
    EXPECT_EQ(array.null_count, 0);
    EXPECT_EQ(array.offset, 0);
    EXPECT_EQ(array.dictionary, nullptr);
    ASSERT_EQ(array.n_buffers, 1);
    ASSERT_NE(array.buffers, nullptr);
    EXPECT_EQ(array.buffers[0], nullptr);
    ASSERT_EQ(array.n_children, static_cast<std::int64_t>(table.columns.size()));
    table.batch_rows.push_back(array.length);
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        read_child(*array.children[i], array.length, table.columns[i]);
    }
    ArrowArray kept{};
    if (moved < table.columns.size()) {
        kept = *array.children[moved];
        array.children[moved]->release = nullptr;
    }
    array.release(&array);
    EXPECT_EQ(array.release, nullptr);
    if (kept.release != nullptr) {
        ReadColumn again{.name = "again", .format = table.columns[moved].format};
        read_child(kept, array.length, again);
        EXPECT_EQ(again.data_addresses, std::vector<const void*>{
                                            table.columns[moved].data_addresses.back()});
        kept.release(&kept);
        EXPECT_EQ(kept.release, nullptr);
    }
}

/// Reads a whole stream as a consumer would: the schema (twice, each copy independent), every
/// batch until the end, the end once more, then releases the stream. Moves child `moved` out of
/// every structure that has it.
inline ReadTable consume_stream(ArrowArrayStream& stream, std::size_t moved = NO_CHILD) {
    ReadTable table;
    EXPECT_NE(stream.release, nullptr);
    ArrowSchema first{};
    ArrowSchema second{};
    EXPECT_EQ(stream.get_schema(&stream, &first), 0);
    EXPECT_EQ(stream.get_schema(&stream, &second), 0);
    EXPECT_NE(first.private_data, second.private_data);
    first.release(&first);  // the second copy must not depend on the first
    consume_schema(second, moved, table);
    for (;;) {
        ArrowArray array{};
        EXPECT_EQ(stream.get_next(&stream, &array), 0);
        if (array.release == nullptr) break;
        consume_batch(array, moved, table);
    }
    ArrowArray after_end{};
    EXPECT_EQ(stream.get_next(&stream, &after_end), 0);
    EXPECT_EQ(after_end.release, nullptr);  // stays at the end
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
    return table;
}

}  // namespace qv::test
