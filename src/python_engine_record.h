/*
 * Mixes three C shapes, and the shape decides how the table must list a function: four parameters
 * for keyword calls, two objects for plain methods, a void* closure for attributes. Change a
 * signature and its table entry together, since a cast there can hide a mismatch.
 */
#pragma once
// Engine members that record days and read the day per instrument.
// Declares what python_engine_record.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_run_days(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
// For this shape CPython passes null as the second object under METH_NOARGS, and the sole argument
// under METH_O.
PyObject* engine_dividends_today(PyObject* self, PyObject*);
PyObject* engine_session_prices(PyObject* self, PyObject*);
PyObject* engine_session_volumes(PyObject* self, PyObject*);
PyObject* engine_session_mispricing_s(PyObject* self, PyObject*);
PyObject* engine_attribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_garch_innovation(PyObject* self, PyObject*);
PyObject* engine_earnings_surprises(PyObject* self, PyObject*);
PyObject* engine_rate_attribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* engine_noise_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* engine_clear_recording(PyObject* self, PyObject*);
PyObject* engine_recorded_days(PyObject* self, void*);
PyObject* engine_recorded_book_rows(PyObject* self, void*);

}  // namespace qv::py
