#pragma once
// The population an Engine is built with, read from the package's Population object, and the
// ways it is given back. Every refusal is a ValidationError, raised here so every caller words it
// alike.

#include "engine/engine.h"
#include "engine/population_state.h"

#include <optional>

#include <Python.h>

namespace qv::py {

/// The `population=` argument: the participant list its `_engine_spec()` describes, in
/// order.
/// Nothing with the error set: ValidationError for every refusal, the interpreter's own error
/// for a value it cannot convert; an Exception raised by `_engine_spec()` becomes the
/// population= refusal, while a BaseException that is no Exception (KeyboardInterrupt) passes.
[[nodiscard]] std::optional<PopulationSpec> population_from(PyObject* population);

/// The installed population's description as a new {"fingerprint", "participants"} dict, the
/// shape population_from reads; None without a population. Null with the error set.
PyObject* population_spec_to_py(const Engine& engine);
/// Each participant's ledger as a list of dicts; an empty list without a population. Null with
/// the error set.
PyObject* population_report_to_py(const Engine& engine);

}  // namespace qv::py
