// Engine members that hand the whole state across: snapshots, restore, the state hash, forks
// and the partial readers built on a snapshot. Only converts; the rules live in
// binding/snapshot.h.
//
//     snapshot = engine.state_snapshot()     engine.restore_state(snapshot)
//     engine.state_hash() -> "3fa2..."       children = engine.fork(3)
//     engine.economy()    engine.dividend_states()    engine.copy_count

#include "python/engine_state.h"

#include "binding/snapshot.h"
#include "out_of_memory.h"
#include "python/engine.h"
#include "python/snapshot.h"
#include "python/support.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// The value under `key` of a fresh snapshot, or null with no error set when the snapshot has
// no such key; not counted as a copy.
PyObject* snapshot_entry(const BindingState& state, std::string_view key) {
    const snapshot::SnapshotMap map = binding::snapshot_of(state);
    const snapshot::SnapshotValue* value = map.get(key);
    return value == nullptr ? nullptr : snapshot_value_to_py(*value);
}

constexpr Param FORK_PARAMS[] = {{"count", false, false}};
constinit Signature FORK{"Engine.fork", FORK_PARAMS};

constexpr Param RESTORE_PARAMS[] = {{"snapshot", false, true}};
constinit Signature RESTORE{"Engine.restore_state", RESTORE_PARAMS};

}  // namespace

PyObject* engine_state_snapshot(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) {
        binding::count_copy(state);
        return snapshot_dict(state);
    });
}

PyObject* engine_economy(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        PyObject* economy = snapshot_entry(state, "economy");
        if (economy == nullptr && !PyErr_Occurred()) {
            set_validation_error("the snapshot carried no economy block");
        }
        return economy;
    });
}

PyObject* engine_dividend_states(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        PyObject* dividend = snapshot_entry(state, "dividend");
        if (dividend == nullptr && !PyErr_Occurred()) return Py_NewRef(Py_None);
        return dividend;
    });
}

PyObject* engine_state_hash(PyObject* self, PyObject*) {
    return with_shared(
        self, [](const BindingState& state) { return new_str(binding::state_hash_hex(state)); });
}

PyObject* engine_copy_count(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyLong_FromUnsignedLongLong(state.copy_count.count.load(std::memory_order_relaxed));
    });
}

PyObject* engine_fork(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = FORK.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::int64_t count = 2;
        if (parsed->has(0)) {
            // Memory, not the type, bounds the copies: name the floor the call checks.
            const auto given =
                to_i64_naming((*parsed)[0], parsed->name(0), "an integer of 1 or more");
            if (!given) return nullptr;
            count = *given;
        }
        if (count < 1) {
            set_validation_error("count must be at least 1, got " + std::to_string(count));
            return nullptr;
        }
        return with_shared(self, [&](const BindingState& state) -> PyObject* {
            // The MemoryError says what did not fit: the list, or which copy.
            const auto ran_out = [&](const std::string& what) -> PyObject* {
                set_error(PyExc_MemoryError,
                          out_of_memory_text("Engine.fork", "count=" + std::to_string(count),
                                             what));
                return nullptr;
            };
            const auto copy_text = [](Py_ssize_t i) {
                return "copy " + std::to_string(i + 1) + " of this engine";
            };
            // The list first, so a count that cannot be held fails before any copy is made;
            // the call counts only once every copy exists.
            PyRef forks = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
            if (!forks) {
                if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
                return ran_out("a list of " + std::to_string(count) + " engines");
            }
            // The copies made so far hold the memory that ran out: they go before the text is
            // built, which needs some of it.
            const auto ran_out_at = [&](Py_ssize_t i) {
                forks = PyRef();
                return ran_out(copy_text(i));
            };
            for (Py_ssize_t i = 0; i < count; ++i) {
                std::unique_ptr<BindingState> copy;
                try {
                    copy = binding::deep_copy(state);
                } catch (const std::bad_alloc&) {
                    return ran_out_at(i);
                }
                PyEngine* child = allocate_instance<PyEngine>(Py_TYPE(self));
                if (child == nullptr) {
                    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
                    copy.reset();
                    return ran_out_at(i);
                }
                child->state = copy.release();
                if (PyList_SetItem(forks.get(), i, reinterpret_cast<PyObject*>(child)) < 0) {
                    return nullptr;
                }
            }
            binding::count_copy(state);
            return forks.release();
        });
    });
}

PyObject* engine_restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = RESTORE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        PyObject* given = (*parsed)[0];
        return with_exclusive(self, [&](BindingState& state) -> PyObject* {
            if (!PyDict_Check(given)) {
                set_type_error("argument 'snapshot': '" + type_name_or_unknown(given) +
                               "' object cannot be converted to 'PyDict'");
                return nullptr;
            }
            binding::count_copy(state);
            const auto map = snapshot_map_from_py(given, "", state.engine);
            if (!map) return nullptr;
            return none_after(binding::restore_state(state, *map));
        });
    });
}

}  // namespace qv::py
