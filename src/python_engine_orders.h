/*
 * Gives the member table functions in the C shapes CPython calls them by. All but engine_book_live
 * take an argument array with keyword names, which needs METH_FASTCALL | METH_KEYWORDS in their
 * table entries.
 */
#pragma once
// Engine's trading surface for agents between minutes.
// Declares what python_engine_orders.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_settle_depth_counterfactual(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames);
// nargs counts positional arguments only; keyword values follow them in args, named in order by
// kwnames, which is null when there are none.
PyObject* engine_book(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_submit_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_open_orders(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_take_fills(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* engine_take_impacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
// The void* closure marks an attribute getter, read without parentheses.
PyObject* engine_book_live(PyObject* self, void*);
PyObject* engine_arrival_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

}  // namespace qv::py
