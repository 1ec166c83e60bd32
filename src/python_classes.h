#pragma once
// The classes of the extension module, one file each: their type objects (created once, on first
// use) and the functions that add them to the module.

#include <Python.h>

namespace qv {
struct FairValue;
struct ModelParams;
}

namespace qv::py {

// GameRng (python_rng.cpp)
PyTypeObject* game_rng_type();
int add_game_rng_type(PyObject* module);

// MispricingState and FairValue (python_valuation.cpp)
PyTypeObject* mispricing_state_type();
int add_mispricing_state_type(PyObject* module);
PyTypeObject* fair_value_type();
int add_fair_value_type(PyObject* module);

/// A new MispricingState holding exactly (s, s_prev); null with the error set.
PyObject* new_mispricing_state(double s, double s_prev);
/// A new FairValue showing `value`; null with the error set.
PyObject* new_fair_value(const FairValue& value);

// OrderBook and its values Fill, MatchResult, PriceLevel and SweepCost (python_book.cpp)
PyTypeObject* order_book_type();
int add_order_book_type(PyObject* module);
int add_fill_type(PyObject* module);
int add_match_result_type(PyObject* module);
int add_price_level_type(PyObject* module);
int add_sweep_cost_type(PyObject* module);

// ModelParams (python_params.cpp)
PyTypeObject* model_params_type();
int add_model_params_type(PyObject* module);
/// A new ModelParams holding `params`; null with the error set.
PyObject* new_model_params(const ModelParams& params);
/// The record inside a ModelParams object, or null when `object` is not one (no error set).
const ModelParams* model_params_of(PyObject* object);

}  // namespace qv::py
