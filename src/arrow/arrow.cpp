#include "arrow/arrow.h"

#include "invariant.h"
#include "numeric.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace qv::arrow {
namespace {

// Counted so tests can see that every export was released; relaxed would do, but the counts
// are read rarely and seq_cst keeps the reasoning simple.
std::atomic<std::int64_t> live_buffer_count{0};
std::atomic<std::int64_t> live_reader_count{0};

// Where an empty buffer points: the C Data Interface wants a non-null data and offsets buffer
// even for zero rows, and consumers may check its alignment.
alignas(64) constexpr unsigned char EMPTY_BLOCK[64] = {};

const char* type_name(DataType type) {
    switch (type) {
        case DataType::uint32: return "UInt32";
        case DataType::float64: return "Float64";
        case DataType::utf8: return "Utf8";
    }
    return "?";
}

// The bytes one value of a fixed-width type takes; Utf8 has no fixed width.
std::size_t value_width(DataType type) {
    switch (type) {
        case DataType::uint32: return sizeof(std::uint32_t);
        case DataType::float64: return sizeof(double);
        case DataType::utf8: return 0;
    }
    return 0;
}

std::string column_count_mismatch(std::size_t given, std::size_t expected) {
    return "record batch has " + std::to_string(given) + " columns, expected " +
           std::to_string(expected);
}

std::string column_type_mismatch(const Field& field, DataType given) {
    return "record batch column " + field.name + " is " + type_name(given) + ", expected " +
           type_name(field.type);
}

std::string column_length_mismatch(const Field& field, std::size_t given, std::size_t expected) {
    return "record batch column " + field.name + " has " + std::to_string(given) +
           " rows, expected " + std::to_string(expected);
}

std::string text_column_too_long(std::size_t bytes) {
    return "text column holds " + std::to_string(bytes) +
           " bytes, more than the 2147483647 its 32-bit offsets reach";
}

// ---- What an export owns ----

// The children of one exported structure. Each child has its own private data, so a consumer
// may move a child out and release it apart from its parent.
template <class Struct>
struct Children {
    std::vector<Struct> structs;  // zeroed when sized: a child not yet made has no release
    std::vector<Struct*> pointers;

    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    // Releases the children still here: those a consumer has not moved out, and on a failed
    // export those already made.
    ~Children() {
        for (Struct& child : structs) {
            if (child.release != nullptr) child.release(&child);
        }
    }

    void resize(std::size_t count) {
        structs.resize(count);
        pointers.resize(count);
        for (std::size_t i = 0; i < count; ++i) pointers[i] = &structs[i];
    }
    std::int64_t count() const { return static_cast<std::int64_t>(structs.size()); }
    Struct** list() { return pointers.empty() ? nullptr : pointers.data(); }
};

// The release callback of a structure whose private data is a `Private`.
template <class Struct, class Private>
void release_exported(Struct* exported) noexcept {
    if (exported->release == nullptr) return;
    delete static_cast<Private*>(exported->private_data);
    exported->release = nullptr;
}

// ---- Schema export ----

// What one exported ArrowSchema owns: a copy of its texts and its children.
struct SchemaPrivate {
    std::string name;
    std::string metadata;  // encoded; empty means the schema has none
    Children<ArrowSchema> children;
};

void append_i32(std::string& out, std::size_t value) {
    QV_ASSERT(value <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    const auto encoded = static_cast<std::int32_t>(value);
    char bytes[sizeof encoded];
    std::memcpy(bytes, &encoded, sizeof encoded);
    out.append(bytes, sizeof encoded);
}

// The C Data Interface's metadata encoding, integers in native byte order: the pair count,
// then each key and value as a length and its bytes.
std::string encode_metadata(const std::vector<MetadataEntry>& metadata) {
    std::string out;
    if (metadata.empty()) return out;
    append_i32(out, metadata.size());
    for (const MetadataEntry& entry : metadata) {
        append_i32(out, entry.key.size());
        out += entry.key;
        append_i32(out, entry.value.size());
        out += entry.value;
    }
    return out;
}

// Writes `out` and hands it `owned`; nothing can fail after this point.
void fill_schema(ArrowSchema* out, const char* format, std::unique_ptr<SchemaPrivate> owned) {
    SchemaPrivate& p = *owned;
    *out = ArrowSchema{
        .format = format,
        .name = p.name.c_str(),
        .metadata = p.metadata.empty() ? nullptr : p.metadata.data(),
        .flags = 0,
        .n_children = p.children.count(),
        .children = p.children.list(),
        .dictionary = nullptr,
        .release = release_exported<ArrowSchema, SchemaPrivate>,
        .private_data = owned.release(),
    };
}

// ---- Array export ----

// What one exported ArrowArray owns: handles on its buffers (the memory itself is shared, never
// copied), the buffer pointer list and its children.
struct ArrayPrivate {
    std::array<SharedBuffer, 2> holds;
    std::array<const void*, 3> buffers{};  // validity (always null), then data or offsets, data
    Children<ArrowArray> children;
};

void fill_array(ArrowArray* out, std::size_t length, std::int64_t buffer_count,
                std::unique_ptr<ArrayPrivate> owned) {
    ArrayPrivate& p = *owned;
    *out = ArrowArray{
        .length = static_cast<std::int64_t>(length),
        .null_count = 0,
        .offset = 0,
        .n_buffers = buffer_count,
        .n_children = p.children.count(),
        .buffers = p.buffers.data(),
        .children = p.children.list(),
        .dictionary = nullptr,
        .release = release_exported<ArrowArray, ArrayPrivate>,
        .private_data = owned.release(),
    };
}

void export_column(const Column& column, ArrowArray* out) {
    auto owned = std::make_unique<ArrayPrivate>();
    std::int64_t buffer_count = 2;
    if (column.type == DataType::utf8) {
        owned->holds = {column.offsets, column.values};
        owned->buffers = {nullptr, column.offsets->data(), column.values->data()};
        buffer_count = 3;
    } else {
        owned->holds = {column.values, nullptr};
        owned->buffers = {nullptr, column.values->data(), nullptr};
    }
    fill_array(out, column.length, buffer_count, std::move(owned));
}

// ---- Stream export ----

BatchReader& reader_of(ArrowArrayStream* stream) {
    return *static_cast<BatchReader*>(stream->private_data);
}

// The callbacks keep every exception inside: a consumer sees an errno code instead.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    try {
        export_schema(*reader_of(stream).schema(), out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    try {
        BatchReader& reader = reader_of(stream);
        const RecordBatch* batch = reader.peek();
        if (batch == nullptr) {
            *out = ArrowArray{};  // release null: the end of the stream
            return 0;
        }
        export_batch(*batch, out);
        reader.advance();  // only once exported, so a failed call loses no batch
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// Every failure is an errno code with nothing more to say.
const char* stream_get_last_error(ArrowArrayStream*) noexcept { return nullptr; }

}  // namespace

const char* format_of(DataType type) noexcept {
    switch (type) {
        case DataType::uint32: return "I";
        case DataType::float64: return "g";
        case DataType::utf8: return "u";
    }
    return "";
}

bool same_fields(const SchemaValue& a, const SchemaValue& b) noexcept {
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].type != b.fields[i].type) {
            return false;
        }
    }
    return true;
}

// ---- Buffers and columns ----

// operator new returns blocks of at least this alignment, which covers every value type here.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8);

Buffer::Buffer(std::vector<std::uint32_t> values) noexcept : storage_(std::move(values)) {
    ++live_buffer_count;
}
Buffer::Buffer(std::vector<std::int32_t> values) noexcept : storage_(std::move(values)) {
    ++live_buffer_count;
}
Buffer::Buffer(std::vector<double> values) noexcept : storage_(std::move(values)) {
    ++live_buffer_count;
}
Buffer::Buffer(std::vector<char> bytes) noexcept : storage_(std::move(bytes)) {
    ++live_buffer_count;
}

Buffer::~Buffer() { --live_buffer_count; }

const void* Buffer::data() const noexcept {
    return std::visit(
        [](const auto& values) -> const void* {
            return values.empty() ? static_cast<const void*>(EMPTY_BLOCK) : values.data();
        },
        storage_);
}

std::size_t Buffer::size_bytes() const noexcept {
    return std::visit(
        [](const auto& values) { return values.size() * sizeof(values[0]); }, storage_);
}

Column u32_column(std::vector<std::uint32_t> values) {
    const std::size_t length = values.size();
    return Column{DataType::uint32, length, nullptr,
                  std::make_shared<const Buffer>(std::move(values))};
}

Column f64_column(std::vector<double> values) {
    // In place, before the buffer is shared: consumers on every platform read the same bytes.
    for (double& value : values) value = with_canonical_nan(value);
    const std::size_t length = values.size();
    return Column{DataType::float64, length, nullptr,
                  std::make_shared<const Buffer>(std::move(values))};
}

Outcome<Column> utf8_column(std::span<const std::string_view> texts) {
    constexpr auto max_bytes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    std::size_t total = 0;
    for (const std::string_view text : texts) {
        total += text.size();
        if (total > max_bytes) return validation_refusal(text_column_too_long(total));
    }
    std::vector<std::int32_t> offsets;
    offsets.reserve(texts.size() + 1);
    std::vector<char> bytes;
    bytes.reserve(total);
    offsets.push_back(0);
    for (const std::string_view text : texts) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    }
    return Column{DataType::utf8, texts.size(), std::make_shared<const Buffer>(std::move(offsets)),
                  std::make_shared<const Buffer>(std::move(bytes))};
}

// ---- Record batches and tables ----

RecordBatch::RecordBatch(Schema schema, std::size_t row_count, std::vector<Column> columns)
    : schema_(std::move(schema)), row_count_(row_count), columns_(std::move(columns)) {}

Outcome<RecordBatch> RecordBatch::make(Schema schema, std::size_t row_count,
                                       std::vector<Column> columns) {
    QV_ASSERT(schema != nullptr);
    const std::vector<Field>& fields = schema->fields;
    if (columns.size() != fields.size()) {
        return validation_refusal(column_count_mismatch(columns.size(), fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Column& column = columns[i];
        if (column.type != fields[i].type) {
            return validation_refusal(column_type_mismatch(fields[i], column.type));
        }
        if (column.length != row_count) {
            return validation_refusal(column_length_mismatch(fields[i], column.length, row_count));
        }
        // What the column builders guarantee and the export relies on: no consumer reads past
        // a buffer's end.
        QV_ASSERT(column.values != nullptr);
        if (column.type == DataType::utf8) {
            QV_ASSERT(column.offsets != nullptr &&
                      column.offsets->size_bytes() == (row_count + 1) * sizeof(std::int32_t));
        } else {
            QV_ASSERT(column.values->size_bytes() >= row_count * value_width(column.type));
        }
    }
    return RecordBatch(std::move(schema), row_count, std::move(columns));
}

Table::Table(Schema schema, std::vector<RecordBatch> batches, std::string label)
    : schema_(std::move(schema)), batches_(std::move(batches)), label_(std::move(label)) {}

Table Table::make(Schema schema, std::vector<RecordBatch> batches, std::string label) {
    QV_ASSERT(schema != nullptr);
    for (const RecordBatch& batch : batches) QV_ASSERT(same_fields(*batch.schema(), *schema));
    return Table(std::move(schema), std::move(batches), std::move(label));
}

std::size_t Table::row_count() const noexcept {
    std::size_t rows = 0;
    for (const RecordBatch& batch : batches_) rows += batch.row_count();
    return rows;
}

// ---- Export ----

void export_schema(const SchemaValue& schema, ArrowSchema* out) {
    auto root = std::make_unique<SchemaPrivate>();
    root->metadata = encode_metadata(schema.metadata);
    const std::size_t count = schema.fields.size();
    root->children.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto child = std::make_unique<SchemaPrivate>();
        child->name = schema.fields[i].name;
        fill_schema(&root->children.structs[i], format_of(schema.fields[i].type),
                    std::move(child));
    }
    fill_schema(out, "+s", std::move(root));
}

void export_batch(const RecordBatch& batch, ArrowArray* out) {
    auto root = std::make_unique<ArrayPrivate>();
    const std::span<const Column> columns = batch.columns();
    root->children.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        export_column(columns[i], &root->children.structs[i]);
    }
    fill_array(out, batch.row_count(), 1, std::move(root));
}

BatchReader::BatchReader(Schema schema, std::vector<RecordBatch> batches) noexcept
    : schema_(std::move(schema)), batches_(std::move(batches)) {
    ++live_reader_count;
}

BatchReader::~BatchReader() { --live_reader_count; }

const RecordBatch* BatchReader::peek() const noexcept {
    return cursor_ < batches_.size() ? &batches_[cursor_] : nullptr;
}

void BatchReader::advance() noexcept {
    if (cursor_ < batches_.size()) ++cursor_;
}

void export_stream(const Table& table, ArrowArrayStream* out) {
    const std::span<const RecordBatch> batches = table.batches();
    auto reader = std::make_unique<BatchReader>(
        table.schema(), std::vector<RecordBatch>(batches.begin(), batches.end()));
    *out = ArrowArrayStream{
        .get_schema = stream_get_schema,
        .get_next = stream_get_next,
        .get_last_error = stream_get_last_error,
        .release = release_exported<ArrowArrayStream, BatchReader>,
        .private_data = reader.release(),
    };
}

LiveCounts live_counts() noexcept { return LiveCounts{live_buffer_count, live_reader_count}; }

}  // namespace qv::arrow
