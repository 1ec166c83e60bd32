// Snapshot values as Python objects and back. Not a class: the conversions Engine's
// state_snapshot, restore_state, economy and dividend_states go through.
//
//     snapshot = engine.state_snapshot()      # {"state_schema": 1, "tickers": [...], ...}
//     engine.restore_state(snapshot)

#include "python/snapshot.h"

#include "binding/snapshot.h"
#include "python/support.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

using snapshot::SnapshotMap;
using snapshot::SnapshotValue;

// ---- To Python ----

// A list or tuple of converted items; null with the error set.
PyObject* sequence_to_py(const std::vector<SnapshotValue>& items, bool is_tuple) {
    const auto size = static_cast<Py_ssize_t>(items.size());
    PyRef sequence = PyRef::steal(is_tuple ? PyTuple_New(size) : PyList_New(size));
    if (!sequence) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = snapshot_value_to_py(items[static_cast<std::size_t>(i)]);
        if (item == nullptr) return nullptr;
        const int set = is_tuple ? PyTuple_SetItem(sequence.get(), i, item)
                                 : PyList_SetItem(sequence.get(), i, item);
        if (set < 0) return nullptr;
    }
    return sequence.release();
}

// ---- From Python ----

// One level of the interpreter's recursion check, so a self-containing or deeply nested value
// raises RecursionError instead of overflowing the C stack.
class RecursionLevel {
public:
    RecursionLevel() noexcept
        : entered_(Py_EnterRecursiveCall(" while converting a snapshot") == 0) {}
    ~RecursionLevel() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

// str(object) as UTF-8, characters UTF-8 cannot hold written as backslash escapes; nothing with
// the error set.
std::optional<std::string> text_of(PyObject* object) {
    const PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) return std::nullopt;
    const PyRef bytes =
        PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// NumPy's boolean scalar: its type is named bool_ (bool from NumPy 2) in module numpy.
bool is_numpy_bool(PyObject* object) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    const PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    const PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    const auto equals = [](const PyRef& text, const char* expected) {
        return text && PyUnicode_Check(text.get()) &&
               PyUnicode_CompareWithASCIIString(text.get(), expected) == 0;
    };
    const bool numpy_bool =
        equals(module, "numpy") && (equals(name, "bool_") || equals(name, "bool"));
    PyErr_Clear();
    return numpy_bool;
}

// The number of items to make room for: a list's or tuple's own storage, whatever its class's
// __len__ says, else the length the object reports; nothing when it reports none.
std::optional<Py_ssize_t> length_hint(PyObject* container) {
    if (PyList_Check(container)) return PyList_Size(container);
    if (PyTuple_Check(container)) return PyTuple_Size(container);
    const Py_ssize_t length = PyObject_Size(container);
    if (length >= 0) return length;
    PyErr_Clear();
    return std::nullopt;
}

// The items of an iterable, each converted under `item_path`; nothing with the error set.
std::optional<std::vector<SnapshotValue>> collect_items(PyObject* container,
                                                        const std::string& item_path) {
    const PyRef iterator = PyRef::steal(PyObject_GetIter(container));
    if (!iterator) return std::nullopt;
    std::vector<SnapshotValue> items;
    // Reserving the length up front makes a sequence too long to hold (a huge range) fail at
    // once instead of after filling the memory item by item; the MemoryError names the field.
    if (const std::optional<Py_ssize_t> length = length_hint(container)) {
        const auto count = static_cast<std::size_t>(*length);
        bool is_held = count <= items.max_size();
        if (is_held) {
            try {
                items.reserve(count);
            } catch (const std::bad_alloc&) {
                is_held = false;
            }
        }
        if (!is_held) {
            const std::string field = item_path.substr(0, item_path.size() - 2);
            PyErr_SetString(PyExc_MemoryError, ("snapshot field " + field + " reports " +
                                                std::to_string(count) +
                                                " items, more than this process can hold")
                                                   .c_str());
            return std::nullopt;
        }
    }
    while (true) {
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) break;
        auto converted = snapshot_value_from_py(item.get(), item_path);
        if (!converted) return std::nullopt;
        items.push_back(*std::move(converted));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return items;
}

std::optional<SnapshotValue> integer_from_py(PyObject* object, const std::string& path) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) return snapshot::int_value(value);
    if (overflow > 0) {
        const unsigned long long wide = PyLong_AsUnsignedLongLong(object);
        if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return SnapshotValue{SnapshotValue::UInt{wide}};
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
        PyErr_Clear();
    }
    const auto text = text_of(object);
    if (!text) return std::nullopt;
    set_validation_error("snapshot field " + path + " holds " + *text +
                         ", an integer outside 64 bits");
    return std::nullopt;
}

// A value none of the exact kinds matched: the first of these conversions that succeeds decides,
// each one's own error discarded before the next is tried.
std::optional<SnapshotValue> other_from_py(PyObject* object, const std::string& path) {
    if (is_numpy_bool(object)) {
        const int truth = PyObject_IsTrue(object);
        if (truth >= 0) return snapshot::bool_value(truth == 1);
        PyErr_Clear();
    }
    // 64 bits whatever a C long is.
    const long long signed_value = PyLong_AsLongLong(object);
    if (!(signed_value == -1 && PyErr_Occurred())) return snapshot::int_value(signed_value);
    PyErr_Clear();
    if (const PyRef index = PyRef::steal(PyNumber_Index(object))) {
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(index.get());
        if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return SnapshotValue{SnapshotValue::UInt{unsigned_value}};
        }
    }
    PyErr_Clear();
    const double real = PyFloat_AsDouble(object);
    if (!(real == -1.0 && PyErr_Occurred())) return snapshot::exact_float_value(real);
    PyErr_Clear();
    if (PySequence_Check(object)) {
        auto items = collect_items(object, path + "[]");
        if (!items) return std::nullopt;
        return snapshot::list_value(*std::move(items));
    }
    set_validation_error("snapshot field " + path + " holds a " + type_name_or_unknown(object) +
                         ", which no snapshot field is");
    return std::nullopt;
}

std::optional<SnapshotValue> value_from_py(PyObject* object, const std::string& path) {
    if (object == Py_None) return snapshot::none_value();
    if (PyBool_Check(object)) return snapshot::bool_value(object == Py_True);
    if (PyLong_Check(object)) return integer_from_py(object, path);
    if (PyFloat_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
        return snapshot::exact_float_value(value);
    }
    if (PyUnicode_Check(object)) {
        const auto text = utf8_of(object);
        if (!text) return std::nullopt;
        return snapshot::str_value(std::string(*text));
    }
    if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return SnapshotValue{SnapshotValue::Bytes{std::vector<std::uint8_t>(bytes, bytes + size)}};
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        auto items = collect_items(object, path + "[]");
        if (!items) return std::nullopt;
        return PyTuple_Check(object) ? snapshot::tuple_value(*std::move(items))
                                     : snapshot::list_value(*std::move(items));
    }
    if (PyDict_Check(object)) {
        auto map = snapshot_map_from_py(object, path + ".");
        if (!map) return std::nullopt;
        return snapshot::dict_value(*std::move(map));
    }
    return other_from_py(object, path);
}

}  // namespace

PyObject* snapshot_map_to_py(const SnapshotMap& map) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const snapshot::SnapshotEntry& entry : map.entries) {
        const PyRef key = PyRef::steal(new_str(entry.key));
        if (!key) return nullptr;
        const PyRef value = PyRef::steal(snapshot_value_to_py(entry.value));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* snapshot_value_to_py(const SnapshotValue& value) {
    return std::visit(
        [](const auto& held) -> PyObject* {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, SnapshotValue::None>) {
                return Py_NewRef(Py_None);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Bool>) {
                return PyBool_FromLong(held.value ? 1 : 0);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Int>) {
                return PyLong_FromLongLong(held.value);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::UInt>) {
                return PyLong_FromUnsignedLongLong(held.value);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Float>) {
                return PyFloat_FromDouble(held.value);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Str>) {
                return new_str(held.value);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Bytes>) {
                return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(held.value.data()),
                                                 static_cast<Py_ssize_t>(held.value.size()));
            } else if constexpr (std::is_same_v<Held, SnapshotValue::List>) {
                return sequence_to_py(held.items, false);
            } else if constexpr (std::is_same_v<Held, SnapshotValue::Tuple>) {
                return sequence_to_py(held.items, true);
            } else {
                return snapshot_map_to_py(held.map);
            }
        },
        value.data);
}

std::optional<SnapshotMap> snapshot_map_from_py(PyObject* dict, std::string_view prefix) {
    SnapshotMap map;
    // Only str subclasses that compare unequal can repeat a key's text; the later value then
    // takes the first entry's place.
    std::unordered_map<std::string, std::size_t> position;
    const bool read = for_each_item(dict, [&](PyObject* key, PyObject* value) -> bool {
        std::optional<std::string_view> text;
        if (PyUnicode_Check(key)) {
            text = utf8_of(key);
            if (!text) PyErr_Clear();
        }
        if (!text) {
            const auto shown = text_of(key);
            if (!shown) return false;
            const std::string label =
                prefix.empty()
                    ? std::string("this snapshot")
                    : "snapshot field " + std::string(prefix.substr(0, prefix.size() - 1));
            set_validation_error(label + " has a key that is not a string: " + *shown);
            return false;
        }
        std::string key_text(*text);
        auto converted = snapshot_value_from_py(value, std::string(prefix) + key_text);
        if (!converted) return false;
        const auto [slot, is_new] = position.try_emplace(key_text, map.entries.size());
        if (is_new) {
            map.entries.push_back({std::move(key_text), *std::move(converted)});
        } else {
            map.entries[slot->second].value = *std::move(converted);
        }
        return true;
    });
    if (!read) return std::nullopt;
    return map;
}

std::optional<SnapshotValue> snapshot_value_from_py(PyObject* object, const std::string& path) {
    const RecursionLevel level;
    if (!level.entered()) return std::nullopt;
    return value_from_py(object, path);
}

PyObject* snapshot_dict(const binding::BindingState& state) {
    return snapshot_map_to_py(binding::snapshot_of(state));
}

}  // namespace qv::py
