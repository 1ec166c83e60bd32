#pragma once
// Engine members that hand the recorded days and stores over as Arrow streams.
// Declares what python_engine_tables.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_distributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* engine_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_truth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_prints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_macro_table(PyObject* self, PyObject*);
PyObject* engine_snapshot_book(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* engine_book_table(PyObject* self, PyObject*);

}  // namespace qv::py
