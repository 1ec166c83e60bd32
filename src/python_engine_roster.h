/*
 * Puts readers and writers of company data side by side, with fundamentals and shares outstanding
 * each having both. By CPython's convention each function returns a new reference, or null with an
 * exception set.
 */
#pragma once
// Engine members for the roster, the companies' inputs and the model readers.
// Declares what python_engine_roster.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_list_instrument(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* engine_delist(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_index_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
// This and engine_model_params are attribute getters, while the readers below them have the method
// shape and are called with parentheses.
PyObject* engine_model_fingerprint(PyObject* self, void*);
PyObject* engine_model_params(PyObject* self, void*);
PyObject* engine_session_news(PyObject* self, PyObject*);
PyObject* engine_fundamentals(PyObject* self, PyObject*);
PyObject* engine_fair_values(PyObject* self, PyObject*);
// A method, not an attribute setter: it returns an object and takes keywords, where a PyGetSetDef
// setter would return int and receive one value.
PyObject* engine_set_fundamentals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* engine_shares_outstanding(PyObject* self, PyObject*);
PyObject* engine_set_shares_outstanding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyObject* engine_set_avg_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* engine_earnings_calendar(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

}  // namespace qv::py
