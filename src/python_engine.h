#pragma once
// The Engine class (python_engine.cpp): its type object, created once, and its registration.

#include <Python.h>

namespace qv::py {

/// The Engine type, created on first use (with its class attributes); borrowed, null with the
/// error set.
PyTypeObject* engine_type();
/// Adds Engine to `module`; 0, or -1 with the error set.
int add_engine_type(PyObject* module);

}  // namespace qv::py
