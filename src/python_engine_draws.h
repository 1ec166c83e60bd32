#pragma once
// Engine's draw forensics: what each stream has taken, patched draws, per-stream draw logs, the
// day marks, where a day's market normals lie, the caller's own draws and the surgery generator.
// Declares what python_engine_draws.cpp defines for the member table in python_engine.cpp.

#include <Python.h>

namespace qv::py {

PyObject* engine_draws_consumed(PyObject* self, void*);
PyObject* engine_draws_by_stream(PyObject* self, PyObject*);
PyObject* engine_surgery_draws(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* engine_stream_positions(PyObject* self, PyObject*);
PyObject* engine_patch_draws(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_draw_patches(PyObject* self, PyObject*);
PyObject* engine_trace_draws(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* engine_draw_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* engine_day_marks(PyObject* self, PyObject*);
PyObject* engine_market_day_layout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* engine_draw_uniform(PyObject* self, PyObject*);
PyObject* engine_draw_normal(PyObject* self, PyObject*);
/// The Engine.STATE_SCHEMA class attribute; null with the error set.
PyObject* engine_state_schema();

}  // namespace qv::py
