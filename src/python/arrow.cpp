// ArrowStream: a table on its way to an Arrow consumer; the module function fills_stream; and
// packed doubles, the other form in which columns leave the module.
//
//     stream = fills_stream(day, step, tick, instrument_id, quantity, price, worst_price, notional)
//     pyarrow.table(stream)    polars.DataFrame(stream)    (the __arrow_c_stream__ protocol)
//     stream.__arrow_c_stream__(requested_schema=None) -> PyCapsule "arrow_array_stream"
//     stream.num_rows   stream.num_batches   stream.columns
//     ArrowStream()     -> TypeError: only the module's producers make one

#include "python/arrow.h"

#include "arrow/arrow.h"
#include "arrow/tables.h"
#include "message_format.h"
#include "python/support.h"
#include "snapshot/packed_doubles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

constexpr const char* STREAM_CAPSULE_NAME = "arrow_array_stream";

const arrow::Table& table_of(PyObject* self) { return owned_of<arrow::Table>(self); }

PyObject* stream_type_cell = nullptr;

// ---- Methods ----

// Runs when the capsule is collected. A consumer that took the stream moved it out (its release
// is then null); one that never did leaves it to be released here.
void release_stream_capsule(PyObject* capsule) noexcept {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, STREAM_CAPSULE_NAME));
    if (stream == nullptr) {
        PyErr_Clear();  // never for a capsule made here; nothing to free if it happens
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

constexpr Param C_STREAM_PARAMS[] = {{"requested_schema", false, false}};
constinit Signature C_STREAM{"ArrowStream.__arrow_c_stream__", C_STREAM_PARAMS};

PyObject* stream_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // requested_schema is held by the call and never read: the stream has one schema.
        if (!C_STREAM.parse(args, nargs, kwnames)) return nullptr;
        auto stream = std::make_unique<ArrowArrayStream>();
        arrow::export_stream(table_of(self), stream.get());
        PyObject* capsule = PyCapsule_New(stream.get(), STREAM_CAPSULE_NAME,
                                          release_stream_capsule);
        if (capsule == nullptr) {
            stream->release(stream.get());
            return nullptr;
        }
        stream.release();  // the capsule owns it now
        return capsule;
    });
}

PyObject* stream_live_counts(PyObject*, PyObject*) {
    const arrow::LiveCounts counts = arrow::live_counts();
    return Py_BuildValue("(LL)", static_cast<long long>(counts.buffers),
                         static_cast<long long>(counts.readers));
}

// ---- Getters ----

PyObject* stream_num_rows(PyObject* self, void*) {
    return PyLong_FromSize_t(table_of(self).row_count());
}

PyObject* stream_num_batches(PyObject* self, void*) {
    return PyLong_FromSize_t(table_of(self).batches().size());
}

PyObject* stream_columns(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const std::vector<arrow::Field>& fields = table_of(self).schema()->fields;
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const arrow::Field& field : fields) names.push_back(field.name);
        return new_str_list(names);
    });
}

PyObject* stream_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const arrow::Table& table = table_of(self);
        return new_str("ArrowStream(" + quote_name(table.label()) + ", " +
                       std::to_string(table.row_count()) + " rows in " +
                       std::to_string(table.batches().size()) +
                       " batch(es)). Read it with pyarrow.table(stream) or "
                       "polars.DataFrame(stream); pip install \"quorvantis[arrow]\" for "
                       "pyarrow.");
    });
}

// ---- Tables ----

PyMethodDef stream_methods[] = {
    {"__arrow_c_stream__", fast_keywords(stream_arrow_c_stream), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "The Arrow PyCapsule stream protocol.\n\n"
     "Returns a PyCapsule named \"arrow_array_stream\" holding a new, independent Arrow C "
     "stream over this table's batches; no column is copied.\n\n"
     "`requested_schema` is accepted and ignored, which the protocol allows: it is a hint for "
     "casting, this stream can produce exactly one schema, and casting Float64 columns to "
     "something narrower on request would break the bit parity the module keeps, so a caller "
     "who asks for that gets the stream's own schema."},
    {"_live_counts", stream_live_counts, METH_NOARGS | METH_STATIC,
     "_live_counts()\n--\n\n"
     "For tests: (buffers, readers) that exported or held tables keep alive in the process."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"num_rows", stream_num_rows, nullptr, "Number of rows across every batch.", nullptr},
    {"num_batches", stream_num_batches, nullptr, "Number of record batches, in stream order.",
     nullptr},
    {"columns", stream_columns, nullptr, "Column names, in schema order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "A stream of record batches, consumable by anything that speaks Arrow.\n\n"
         "It exposes `__arrow_c_stream__`, the Arrow PyCapsule stream protocol, so "
         "pyarrow.table(stream), polars.DataFrame(stream), pandas.DataFrame.from_arrow(stream) "
         "and duckdb read it directly. The package depends on none of them.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<arrow::Table>)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    .name = "quorvantis._core.ArrowStream",
    .basicsize = sizeof(OwningInstance<arrow::Table>),
    .itemsize = 0,
    // Made only by the module's table producers: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = stream_slots,
};

// ---- fills_stream ----

// Reads `object`, any sequence but a str, item by item through `convert`, holding each item
// while it is converted: a conversion may run Python code that changes the sequence, which
// the iterator then sees as a list's own iterator would. The column grows as the items come,
// never sized by what the sequence's __len__ claims. False with the error set.
template <class T>
bool read_column(PyObject* object, ArgName arg, const char* expected,
                 std::optional<T> (*convert)(PyObject*, ArgName), std::vector<T>& out) {
    // A str is a sequence of characters to Python; as a column it is a mistake.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        set_wrong_type(object, arg, expected);
        return false;
    }
    const PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (const PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        const std::optional<T> value = convert(item.get(), arg);
        if (!value) return false;
        out.push_back(*value);
    }
    return PyErr_Occurred() == nullptr;
}

constexpr Param FILLS_STREAM_PARAMS[] = {
    {"day"},      {"step"},  {"tick"},        {"instrument_id"},
    {"quantity"}, {"price"}, {"worst_price"}, {"notional"},
};
constinit Signature FILLS_STREAM{"fills_stream", FILLS_STREAM_PARAMS};

PyObject* module_fills_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = FILLS_STREAM.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        arrow::FillsColumns columns;
        std::vector<std::uint32_t>* const integers[] = {&columns.day, &columns.step,
                                                        &columns.tick, &columns.instrument_id};
        std::vector<double>* const reals[] = {&columns.quantity, &columns.price,
                                              &columns.worst_price, &columns.notional};
        // Every argument is converted, in parameter order, before any length is compared.
        for (std::size_t i = 0; i < 4; ++i) {
            if (!read_column((*parsed)[i], parsed->name(i), "a sequence of integers", to_u32,
                             *integers[i])) {
                return nullptr;
            }
        }
        for (std::size_t i = 0; i < 4; ++i) {
            if (!read_column((*parsed)[4 + i], parsed->name(4 + i), "a sequence of numbers",
                             to_f64, *reals[i])) {
                return nullptr;
            }
        }
        Outcome<arrow::Table> table = arrow::fills_stream(std::move(columns));
        if (!table) {
            set_refusal(table.refusal());
            return nullptr;
        }
        return new_arrow_stream(std::move(table).value());
    });
}

}  // namespace

PyMethodDef FILLS_STREAM_DEF = {
    "fills_stream", fast_keywords(module_fills_stream), METH_FASTCALL | METH_KEYWORDS,
    "fills_stream(day, step, tick, instrument_id, quantity, price, worst_price, notional)\n"
    "--\n\n"
    "Build a `fills` stream from parallel columns.\n\n"
    "`day`, `step`, `tick` and `instrument_id` are sequences of integers from 0 to 4294967295, "
    "the other four sequences of floats, all as long as `day`. The result is an ArrowStream of "
    "one batch.\n\n"
    "It takes columns rather than a list of row objects because the data is already in "
    "columns on both sides: marshalling a million small objects across the boundary only to "
    "transpose them is the cost this surface exists to avoid."};

PyTypeObject* arrow_stream_type() { return type_from_spec(stream_type_cell, stream_spec); }

int add_arrow_stream_type(PyObject* module) {
    return add_type(module, "ArrowStream", arrow_stream_type());
}

PyObject* new_arrow_stream(arrow::Table table) {
    return guarded([&]() -> PyObject* {
        PyTypeObject* type = arrow_stream_type();
        if (type == nullptr) return nullptr;
        return new_owning_instance(type, std::move(table));
    });
}

PyObject* f64_bytes(std::span<const double> values) {
    return guarded([&]() -> PyObject* {
        const std::size_t size = packed_size(values.size());
        PyRef bytes =
            PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!bytes) return nullptr;
        char* data = PyBytes_AsString(bytes.get());
        if (data == nullptr) return nullptr;
        pack_f64_le(values, std::span(reinterpret_cast<unsigned char*>(data), size));
        return bytes.release();
    });
}

}  // namespace qv::py
