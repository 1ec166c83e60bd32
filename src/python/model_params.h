#pragma once
// ModelParams. The surface python/model_params.cpp gives the rest of the binding.

#include <Python.h>

namespace qv {
struct ModelParams;
}

namespace qv::py {

PyTypeObject* model_params_type();
int add_model_params_type(PyObject* module);
/// A new ModelParams holding `params`; null with the error set.
PyObject* new_model_params(const ModelParams& params);
/// The record inside a ModelParams object, or null when `object` is not one (no error set).
const ModelParams* model_params_of(PyObject* object);

}  // namespace qv::py
