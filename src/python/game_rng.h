#pragma once
// GameRng. The surface python/game_rng.cpp gives the rest of the binding.

#include <Python.h>

namespace qv::py {

PyTypeObject* game_rng_type();
int add_game_rng_type(PyObject* module);

}  // namespace qv::py
