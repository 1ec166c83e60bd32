#pragma once
// Engine members that hand the whole state across: snapshots, restore, the state hash, forks
// and the partial readers built on a snapshot.
// Declares what python_engine_state.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_fork(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_copy_count(PyObject* self, void*);
PyObject* engine_economy(PyObject* self, PyObject*);
PyObject* engine_dividend_states(PyObject* self, PyObject*);
PyObject* engine_state_hash(PyObject* self, PyObject*);
PyObject* engine_state_snapshot(PyObject* self, PyObject*);
PyObject* engine_restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

}  // namespace qv::py
