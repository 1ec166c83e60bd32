#pragma once
// Engine's draw forensics: what each stream has taken, patched draws, per-stream draw logs, the
// day marks, where a day's market normals lie, the caller's own draws and the surgery generator.
// Declares what python/engine_draws.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_surgery_draws;
FastKeywordsMethod engine_patch_draws;
FastKeywordsMethod engine_trace_draws;
FastKeywordsMethod engine_draw_log;
FastKeywordsMethod engine_market_day_layout;

// Methods without arguments.
NoArgsMethod engine_draws_by_stream;
NoArgsMethod engine_stream_positions;
NoArgsMethod engine_draw_patches;
NoArgsMethod engine_day_marks;
NoArgsMethod engine_draw_uniform;
NoArgsMethod engine_draw_normal;

// Getters.
Getter engine_draws_consumed;

/// The Engine.STATE_SCHEMA class attribute; null with the error set.
PyObject* engine_state_schema();

}  // namespace qv::py
