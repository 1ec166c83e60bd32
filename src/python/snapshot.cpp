// Snapshot values as Python objects and back. Not a class: the conversions Engine's
// state_snapshot, restore_state, economy and dividend_states go through.
//
//     snapshot = engine.state_snapshot()      # {"state_schema": 1, "tickers": [...], ...}
//     engine.restore_state(snapshot)

#include "python/snapshot.h"

#include "binding/snapshot.h"
#include "out_of_memory.h"
#include "python/support.h"
#include "snapshot/keys.h"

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

// How deep lists, tuples and dicts may hold one another, the snapshot dict itself counted as
// one. A snapshot nests them SNAPSHOT_NESTING deep (an order of book.orders is a dict in a list
// in a dict in the snapshot); twice that leaves a layout room to grow. The bound is the
// converter's own, not the interpreter's recursion limit: each level takes far more C stack
// than an interpreter frame, so a caller's raised limit must not let a deep value overflow it.
constexpr int SNAPSHOT_NESTING = 4;
constexpr int DEEPEST_NESTING = 2 * SNAPSHOT_NESTING;

std::optional<SnapshotMap> map_from_py(PyObject* dict, std::string_view prefix, int depth,
                                       const Engine& engine);
std::optional<SnapshotValue> value_from_py(PyObject* object, const std::string& path, int depth,
                                           const Engine& engine);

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

// Whether a container at `depth` (the snapshot dict being 1) lies deeper than any may; true
// with ValidationError set.
bool is_too_deep(const std::string& path, int depth) {
    if (depth <= DEEPEST_NESTING) return false;
    set_validation_error("snapshot field " + path + " nests lists, tuples or dicts more than " +
                         std::to_string(DEEPEST_NESTING) + " deep; a snapshot nests them " +
                         std::to_string(SNAPSHOT_NESTING) + " deep at most");
    return true;
}

// The refusal of a value that is no snapshot value.
void set_no_snapshot_value(PyObject* object, const std::string& path) {
    set_validation_error("snapshot field " + path + " holds a " + type_name_or_unknown(object) +
                         ", which no snapshot field is");
}

// The number of items a container holds: a list's or tuple's own storage, whatever its class's
// __len__ or __iter__ say, else the length it reports; nothing when it reports none.
std::optional<Py_ssize_t> held_count(PyObject* container) {
    if (PyList_Check(container)) return PyList_Size(container);
    if (PyTuple_Check(container)) return PyTuple_Size(container);
    const Py_ssize_t length = PyObject_Size(container);
    if (length >= 0) return length;
    PyErr_Clear();
    return std::nullopt;
}

// The items of a list, tuple or other sequence at `path`, each converted under path + "[]";
// nothing with the error set. Iteration runs the container's own __iter__, and stops one item
// past the count it holds: an iterator that yields more than its container holds may never
// end, and would fill the memory item by item. A sequence other than a list or tuple only
// claims its count (one claiming 10**18 may hold 3): it is read no further than one item past
// the claim but never sized by it, and at a field whose length the roster or the layout fixes
// no further than one item past that length, the item that shows it too long. So a sequence
// that yields no more than it claims gets the answer a list of its items gets, and an endless
// one at such a field is refused by the field's own length check.
std::optional<std::vector<SnapshotValue>> collect_items(PyObject* container,
                                                        const std::string& path, int depth,
                                                        const Engine& engine) {
    // A sequence that cannot say how many items it holds is no list, and reading it could
    // never stop.
    const std::optional<Py_ssize_t> length = held_count(container);
    if (!length) {
        set_no_snapshot_value(container, path);
        return std::nullopt;
    }
    const auto count = static_cast<std::size_t>(*length);
    std::vector<SnapshotValue> items;
    std::optional<std::size_t> read_at_most;
    if (PyList_Check(container) || PyTuple_Check(container)) {
        // Its items are in the caller's memory already.
        items.reserve(count);
    } else if (const std::optional<std::size_t> fixed =
                   snapshot::fixed_list_length(engine, path)) {
        read_at_most = *fixed + 1;
    }
    const PyRef iterator = PyRef::steal(PyObject_GetIter(container));
    if (!iterator) return std::nullopt;
    const std::string item_path = path + "[]";
    while (!read_at_most || items.size() < *read_at_most) {
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) break;
        if (items.size() == count) {
            set_validation_error("snapshot field " + path + " yields more than the " +
                                 std::to_string(count) + " items it holds");
            return std::nullopt;
        }
        auto converted = value_from_py(item.get(), item_path, depth, engine);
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
std::optional<SnapshotValue> other_from_py(PyObject* object, const std::string& path,
                                           int depth, const Engine& engine) {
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
        if (is_too_deep(path, depth)) return std::nullopt;
        auto items = collect_items(object, path, depth, engine);
        if (!items) return std::nullopt;
        return snapshot::list_value(*std::move(items));
    }
    set_no_snapshot_value(object, path);
    return std::nullopt;
}

// A value that is not a scalar: a dict, list, tuple or other sequence; nothing with the error
// set.
std::optional<SnapshotValue> container_from_py(PyObject* object, const std::string& path,
                                               int depth, const Engine& engine) {
    if (PyDict_Check(object)) {
        if (is_too_deep(path, depth)) return std::nullopt;
        auto map = map_from_py(object, path + ".", depth, engine);
        if (!map) return std::nullopt;
        return snapshot::dict_value(*std::move(map));
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        if (is_too_deep(path, depth)) return std::nullopt;
        auto items = collect_items(object, path, depth, engine);
        if (!items) return std::nullopt;
        return PyTuple_Check(object) ? snapshot::tuple_value(*std::move(items))
                                     : snapshot::list_value(*std::move(items));
    }
    return other_from_py(object, path, depth, engine);
}

// One value, `depth` being the depth it takes if it holds others.
std::optional<SnapshotValue> scalar_or_container_from_py(PyObject* object,
                                                         const std::string& path, int depth,
                                                         const Engine& engine) {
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
        if (!text) {
            name_unencodable(object, "snapshot field " + path);
            return std::nullopt;
        }
        return snapshot::str_value(std::string(*text));
    }
    if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return SnapshotValue{SnapshotValue::Bytes{std::vector<std::uint8_t>(bytes, bytes + size)}};
    }
    return container_from_py(object, path, depth, engine);
}

std::optional<SnapshotValue> value_from_py(PyObject* object, const std::string& path, int depth,
                                           const Engine& engine) {
    // Running out of memory is reported at the innermost value it struck, so the MemoryError
    // names the field; the levels above only see the failure.
    try {
        return scalar_or_container_from_py(object, path, depth + 1, engine);
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) {
            set_error(PyExc_MemoryError,
                      out_of_memory_text("Engine.restore_state", "snapshot",
                                         "snapshot field " + path));
        }
        return std::nullopt;
    }
}

std::optional<SnapshotMap> map_from_py(PyObject* dict, std::string_view prefix, int depth,
                                       const Engine& engine) {
    SnapshotMap map;
    // Only str subclasses that compare unequal can repeat a key's text; the later value then
    // takes the first entry's place.
    std::unordered_map<std::string, std::size_t> position;
    const auto label = [prefix] {
        return prefix.empty() ? std::string("this snapshot")
                              : "snapshot field " +
                                    std::string(prefix.substr(0, prefix.size() - 1));
    };
    const bool read = for_each_item(dict, [&](PyObject* key, PyObject* value) -> bool {
        std::optional<std::string_view> text;
        if (PyUnicode_Check(key)) {
            text = utf8_of(key);
            if (!text) {
                name_unencodable(key, label() + "'s key");
                return false;
            }
        }
        if (!text) {
            const auto shown = text_of(key);
            if (!shown) return false;
            set_validation_error(label() + " has a key that is not a string: " + *shown);
            return false;
        }
        std::string key_text(*text);
        auto converted = value_from_py(value, std::string(prefix) + key_text, depth, engine);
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

std::optional<SnapshotMap> snapshot_map_from_py(PyObject* dict, std::string_view prefix,
                                                const Engine& engine) {
    return map_from_py(dict, prefix, 1, engine);
}

std::optional<SnapshotValue> snapshot_value_from_py(PyObject* object, const std::string& path,
                                                    const Engine& engine) {
    return value_from_py(object, path, 1, engine);
}

PyObject* snapshot_dict(const binding::BindingState& state) {
    return snapshot_map_to_py(binding::handed_snapshot(state));
}

}  // namespace qv::py
