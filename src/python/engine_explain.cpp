// Engine.explain: hands one company's day, with what the engine kept for it, to the package's
// explanation module. The binding gathers and passes; the explaining is the package's.
//
//     engine.keep_explanations(3, 5)     engine.run_days(6)
//     engine.explain("AAA", 4) -> whatever quorvantis.explain._explain returns

#include "python/engine_explain.h"

#include "binding/explain.h"
#include "python/engine.h"
#include "python/engine_log.h"
#include "python/support.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <Python.h>

namespace qv::py {

namespace {

using binding::BindingState;

// Both arguments are read by index in engine_explain: 0 is the ticker, 1 the day.
constexpr Param EXPLAIN_PARAMS[] = {{"ticker"}, {"day"}};
constinit Signature EXPLAIN{"Engine.explain", EXPLAIN_PARAMS};
// The number of positional arguments _explain receives. engine_explain fills slots 0 to 2 and
// gathered_values slots 3 to 9, so a new value needs this count, one of those two places and the
// Python function changed together.
constexpr Py_ssize_t EXPLAIN_VALUES = 10;

// Each change becomes an (op, operand) pair of str, in the order the span gives them.
PyObject* roster_change_list(std::span<const binding::RosterChange> changes) {
    return new_list_of(changes, [](const binding::RosterChange& change) -> PyObject* {
        const PyRef op = PyRef::steal(new_str(change.first));
        const PyRef operand = PyRef::steal(new_str(change.second));
        if (!op || !operand) return nullptr;
        // PyTuple_Pack takes its own references, so the two PyRefs still release theirs on the way
        // out.
        return PyTuple_Pack(2, op.get(), operand.get());
    });
}

PyObject* log_slice(std::span<const binding::LogEntry> entries) {
    return new_list_of(entries, order_entry_to_py);
}

// A new Engine around a fresh copy of a kept opening state: the kept one is never handed out.
PyObject* engine_around_copy(PyTypeObject* type, const BindingState& kept) {
    // Copied before the instance is allocated: if the copy throws, no half-made Engine exists, and
    // if the allocation fails, the unique_ptr frees the copy.
    std::unique_ptr<BindingState> copy = binding::deep_copy(kept);
    PyEngine* wrapped = allocate_instance<PyEngine>(type);
    if (wrapped == nullptr) return nullptr;
    // Ownership of the state passes to the new Engine here; the unique_ptr is empty afterwards.
    wrapped->state = copy.release();
    return reinterpret_cast<PyObject*>(wrapped);
}

// Positions 3 to 9 of the call, built under the shared borrow; the first three are the
// caller's own objects. Null with the error set.
PyObject* gathered_values(PyObject* self, const BindingState& state,
                          const binding::ExplainGather& gathered) {
    // The slots start as null and 0 to 2 are still null when this function returns, so the tuple
    // must not reach Python code until engine_explain has filled them.
    PyRef values = PyRef::steal(PyTuple_New(EXPLAIN_VALUES));
    if (!values) return nullptr;
    // Returns false for a null value, so the chain below stops at the first object that could not
    // be made and the error already set is kept.
    const auto set = [&](Py_ssize_t position, PyObject* value) {
        if (value == nullptr) return false;
        PyTuple_SetItem(values.get(), position, value);  // steals value
        return true;
    };
    const auto& window = gathered.window;
    // Governs slots 6 and 7 together: either both the opening Engine and its stretch of the order
    // log are given, or both are None. The tickers in slot 8 have their own test.
    const bool kept = gathered.kept != nullptr;
    PyObject* window_value =
        window ? Py_BuildValue("(LL)", static_cast<long long>(window->first),
                               static_cast<long long>(window->second))
               : Py_NewRef(Py_None);
    PyRef days = PyRef::steal(new_list_of(std::span(gathered.kept_days), [](auto day) {
        return PyLong_FromLongLong(static_cast<long long>(day));
    }));
    if (!days) return nullptr;
    // subspan takes an offset and a count, not two ends: a slice from 4 to 9 passes 4 and 5 and
    // covers entries 4 to 8. The gathered bounds must lie within this log, since subspan does not
    // check them.
    const std::span<const binding::LogEntry> log = state.order_log;
    const bool ok =
        set(3, new_str(gathered.sector)) && set(4, window_value) && set(5, days.release()) &&
        set(6, kept ? engine_around_copy(Py_TYPE(self), *gathered.kept->state)
                    : Py_NewRef(Py_None)) &&
        set(7, kept ? log_slice(log.subspan(gathered.slice_begin,
                                            gathered.slice_end - gathered.slice_begin))
                    : Py_NewRef(Py_None)) &&
        set(8, gathered.tickers_before ? new_str_list(std::span<const std::string>(
                                             *gathered.tickers_before))
                                       : Py_NewRef(Py_None)) &&
        set(9, roster_change_list(gathered.roster_changes));
    return ok ? values.release() : nullptr;
}

}  // namespace

PyObject* engine_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = EXPLAIN.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Borrowed from the caller's arguments and kept beside the converted values, because the
        // ticker's original object is what _explain is given.
        PyObject* ticker_object = (*parsed)[0];
        PyObject* day_object = (*parsed)[1];
        const auto ticker = to_str(ticker_object, parsed->name(0));
        if (!ticker) return nullptr;
        const auto day = to_i64(day_object, parsed->name(1));
        if (!day) return nullptr;
        // The shared borrow ends with this call, before the import: _explain may call back.
        PyRef values = PyRef::steal(with_shared(self, [&](const BindingState& state) -> PyObject* {
            // What is gathered can point into the state, such as the kept opening, so it is turned
            // into Python objects before the borrow ends.
            auto gathered = binding::gather_explanation(state, *ticker, *day);
            if (!gathered) {
                set_refusal(gathered.refusal());
                return nullptr;
            }
            return gathered_values(self, state, gathered.value());
        }));
        if (!values) return nullptr;
        // PyTuple_SetItem steals a reference, while self and the ticker are only borrowed here, so
        // each needs a new one first.
        PyTuple_SetItem(values.get(), 0, Py_NewRef(self));
        PyTuple_SetItem(values.get(), 1, Py_NewRef(ticker_object));
        // The day is made afresh from the converted integer, so _explain gets a plain int whatever
        // object the caller passed.
        PyObject* day_value = PyLong_FromLongLong(*day);
        if (day_value == nullptr) return nullptr;
        PyTuple_SetItem(values.get(), 2, day_value);
        // Looked up on each call; after the first import Python answers from its module cache.
        PyRef module = PyRef::steal(PyImport_ImportModule("quorvantis.explain"));
        if (!module) return nullptr;
        PyRef explain = PyRef::steal(PyObject_GetAttrString(module.get(), "_explain"));
        if (!explain) return nullptr;
        // Whatever _explain returns is passed on unchanged, and an exception it raises comes
        // through as the null result.
        return PyObject_Call(explain.get(), values.get(), nullptr);
    });
}

}  // namespace qv::py
