#pragma once
// The Engine class: its type object and registration, and what each file of its members shares:
// the instance, the borrow taken for a call, and the refusal-or-None return. The members live in
// python/engine_*.cpp by topic; the member table in python/engine.cpp lists them in order.

#include "binding/state.h"
#include "outcome.h"
#include "python/support.h"

#include <optional>
#include <span>

#include <Python.h>

namespace qv::py {

/// The Engine type, created on first use (with its class attributes); borrowed, null with the
/// error set.
PyTypeObject* engine_type();
/// Adds Engine to `module`; 0, or -1 with the error set.
int add_engine_type(PyObject* module);

/// An Engine instance.
struct PyEngine {
    PyObject_HEAD
    binding::BindingState* state;  // owned; set before the instance reaches any caller
    BorrowFlag borrow;
};

inline PyEngine* as_engine(PyObject* self) { return reinterpret_cast<PyEngine*>(self); }
inline binding::BindingState& state_of(PyObject* self) { return *as_engine(self)->state; }

/// Runs body(state) holding the engine exclusively: a call that changes it.
template <class Body>
PyObject* with_exclusive(PyObject* self, Body&& body) {
    return call_exclusive(as_engine(self)->borrow, state_of(self), body);
}

/// Runs body(state) holding the engine shared: a call that only reads it.
template <class Body>
auto with_shared(PyObject* self, Body&& body) {
    return call_shared(as_engine(self)->borrow,
                       static_cast<const binding::BindingState&>(state_of(self)), body);
}

/// A list of floats, a NaN as None when `nan_as_none`; null with the error set.
PyObject* float_list(std::span<const double> values, bool nan_as_none);

}  // namespace qv::py
