#pragma once
// The Arrow layer: the C Data and C Stream Interface structures, immutable tables whose column
// memory is shared by atomic reference counts, and their zero-copy export. The module depends on
// no Arrow library; consumers (pyarrow, polars, ...) read what this exports.

#include "outcome.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The C structures exactly as the Arrow C Data and C Stream Interfaces define them. The guards
// are the ones the interfaces publish, so another header declaring them does not clash.
extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;  // null, or the encoded key-value pairs
    std::int64_t flags;
    std::int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);  // null once released or moved
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);  // null once released or moved
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);  // null once released or moved
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace qv::arrow {

// ---- Schemas ----

/// The column types the module's tables use.
enum class DataType : std::uint8_t {
    uint32,
    float64,
    utf8,
};

/// The type's format string in the C Data Interface: "I", "g" or "u".
const char* format_of(DataType type) noexcept;

/// One column of a schema: never nullable, no field metadata, no dictionary.
struct Field {
    std::string name;
    DataType type;
};

/// One entry of a schema's metadata.
struct MetadataEntry {
    std::string key;
    std::string value;
};

/// The fields of a table in column order, and its metadata (empty for most tables).
struct SchemaValue {
    std::vector<Field> fields;
    std::vector<MetadataEntry> metadata;
};

/// A schema as every holder shares it: immutable, its count atomic.
using Schema = std::shared_ptr<const SchemaValue>;

/// Whether two schemas have the same field names and types in the same order.
bool same_fields(const SchemaValue& a, const SchemaValue& b) noexcept;

// ---- Columns ----

/// One immutable block of column memory. Its start is never null (an empty buffer points at a
/// static block) and is aligned to at least 8 bytes, as the C Data Interface asks.
class Buffer {
public:
    /// Takes the values over without copying them.
    explicit Buffer(std::vector<std::uint32_t> values) noexcept;
    explicit Buffer(std::vector<std::int32_t> values) noexcept;
    explicit Buffer(std::vector<double> values) noexcept;
    explicit Buffer(std::vector<char> bytes) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    const void* data() const noexcept;
    std::size_t size_bytes() const noexcept;

private:
    std::variant<std::vector<std::uint32_t>, std::vector<std::int32_t>, std::vector<double>,
                 std::vector<char>>
        storage_;
};

/// A buffer as every holder shares it: the table, exported arrays and their consumers.
using SharedBuffer = std::shared_ptr<const Buffer>;

/// One column's data: `length` values of `type`. Never validity bitmaps: no column has nulls.
struct Column {
    DataType type;
    std::size_t length;
    SharedBuffer offsets;  // Utf8 only: length + 1 int32 offsets into values; null otherwise
    SharedBuffer values;   // never null
};

/// A UInt32 column holding `values` (taken over, not copied).
Column u32_column(std::vector<std::uint32_t> values);
/// A Float64 column holding `values` (taken over, not copied), every NaN as the canonical one.
Column f64_column(std::vector<double> values);
/// A Utf8 column of `texts`; refused when they hold more bytes than 32-bit offsets reach.
[[nodiscard]] Outcome<Column> utf8_column(std::span<const std::string_view> texts);

// ---- Record batches and tables ----

/// A schema, a row count and one column per field: built only through `make`, so every batch
/// that exists has passed the record-batch check its export relies on.
class RecordBatch {
public:
    /// The batch, or a refusal when the column count, a column's type or a column's length
    /// disagrees with `schema` and `row_count` (named by the first column that does).
    [[nodiscard]] static Outcome<RecordBatch> make(Schema schema, std::size_t row_count,
                                                   std::vector<Column> columns);

    const Schema& schema() const noexcept { return schema_; }
    std::size_t row_count() const noexcept { return row_count_; }
    std::span<const Column> columns() const noexcept { return columns_; }

private:
    RecordBatch(Schema schema, std::size_t row_count, std::vector<Column> columns);

    Schema schema_;
    std::size_t row_count_;
    std::vector<Column> columns_;
};

/// What an ArrowStream holds: one schema, its batches in order (maybe none) and the table's
/// name. Copying it copies handles, never column memory.
class Table {
public:
    /// Precondition: every batch has `schema`'s field names and types.
    static Table make(Schema schema, std::vector<RecordBatch> batches, std::string label);

    const Schema& schema() const noexcept { return schema_; }
    std::span<const RecordBatch> batches() const noexcept { return batches_; }
    const std::string& label() const noexcept { return label_; }
    /// The sum of the batches' row counts.
    std::size_t row_count() const noexcept;

private:
    Table(Schema schema, std::vector<RecordBatch> batches, std::string label);

    Schema schema_;
    std::vector<RecordBatch> batches_;
    std::string label_;
};

// ---- Export ----

/// Fills `out` with a new, independent ArrowSchema of `schema`: a struct root ("+s", name "")
/// with one child per field. Throws std::bad_alloc, leaving `out` untouched.
void export_schema(const SchemaValue& schema, ArrowSchema* out);

/// Fills `out` with a new ArrowArray of `batch` over its own buffers (nothing is copied): a
/// struct root with one child per column, each releasable on its own. Throws std::bad_alloc,
/// leaving `out` untouched.
void export_batch(const RecordBatch& batch, ArrowArray* out);

/// The reader an exported stream owns: its own handles on the schema and the batches, and a
/// cursor over them.
class BatchReader {
public:
    BatchReader(Schema schema, std::vector<RecordBatch> batches) noexcept;
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;
    ~BatchReader();

    /// The batch at the cursor; null at the end of the stream, and ever after.
    const RecordBatch* peek() const noexcept;
    /// Moves the cursor past the batch `peek` gives (none at the end). Apart from `peek` so an
    /// export that fails loses no batch.
    void advance() noexcept;
    /// A new reference to the shared schema.
    Schema schema() const noexcept { return schema_; }

private:
    Schema schema_;
    std::vector<RecordBatch> batches_;
    std::size_t cursor_ = 0;
};

/// Fills `out` with a stream that reads `table` batch by batch; the stream owns a new reader
/// over new handles, and its release frees it. Throws std::bad_alloc, leaving `out` untouched.
void export_stream(const Table& table, ArrowArrayStream* out);

/// What exports have left alive, for tests: buffers and readers not yet freed.
struct LiveCounts {
    std::int64_t buffers;
    std::int64_t readers;
};

/// The current counts; safe from any thread.
LiveCounts live_counts() noexcept;

}  // namespace qv::arrow
