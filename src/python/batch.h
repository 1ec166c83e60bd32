#pragma once
// EngineBatch. The surface python/batch.cpp gives the rest of the binding.

#include <Python.h>

namespace qv::py {

int add_engine_batch_type(PyObject* module);

}  // namespace qv::py
