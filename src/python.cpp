// The extension module quorvantis._core.
//
//     import quorvantis._core as core
//     core.__version__  -> "0.10.2"

#include <Python.h>

namespace {

constexpr const char* VERSION = "0.10.2";

// The -1 declares state kept in globals, which rules out a separate copy per sub-interpreter.
PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Deterministic stock-market simulator core.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() {
    PyObject* module = PyModule_Create(&core_module);
    if (module == nullptr) {
        return nullptr;
    }
    // On failure the new module is still owned here, so its reference is dropped before returning
    // null.
    if (PyModule_AddStringConstant(module, "__version__", VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
