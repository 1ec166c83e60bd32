#pragma once
// Engine's macro economy, volatility machinery and rate indices, in the units a caller writes
// them in (rates as fractions, the VIX in points).
// Declares what python_engine_macro.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_vix_anchor(PyObject* self, void*);
PyObject* engine_index_variance_terms(PyObject* self, PyObject*);
PyObject* engine_market_variance_target(PyObject* self, PyObject*);
PyObject* engine_market_jump_intensity(PyObject* self, PyObject*);
PyObject* engine_macro_state(PyObject* self, void*);
PyObject* engine_pin_macro(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* engine_earnings_anticipation(PyObject* self, void*);
PyObject* engine_vix_sets_variance_pending(PyObject* self, void*);
PyObject* engine_crisis_episode(PyObject* self, void*);
PyObject* engine_macro_fields(PyObject* self, void*);
PyObject* engine_set_vix_target_premium(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyObject* engine_vix_target_premium(PyObject* self, PyObject*);
PyObject* engine_set_vix_target_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);
PyObject* engine_vix_target_floor(PyObject* self, PyObject*);
/// The Engine.RATE_COMPONENTS class attribute; null with the error set.
PyObject* engine_rate_components();
PyObject* engine_rate_instruments(PyObject* self, void*);
PyObject* engine_curve(PyObject* self, void*);

}  // namespace qv::py
