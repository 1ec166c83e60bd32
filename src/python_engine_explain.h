#pragma once
// Engine.explain: one company's day handed to the package's explanation module.
// Declares what python_engine_explain.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

}  // namespace qv::py
