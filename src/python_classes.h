#pragma once
// The classes of the extension module, one file each: their type objects (created once, on first
// use) and the functions that add them to the module.

#include <optional>
#include <span>

#include <Python.h>

namespace qv {
struct DailyMispricing;
struct FairValue;
struct ModelParams;
struct OrderBook;
}

namespace qv::arrow {
class Table;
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
/// The values inside a MispricingState object, or nothing when `object` is not one (no error
/// set).
std::optional<DailyMispricing> mispricing_state_of(PyObject* object);
/// A new FairValue showing `value`; null with the error set.
PyObject* new_fair_value(const FairValue& value);

// OrderBook and its values Fill, MatchResult, PriceLevel and SweepCost (python_book.cpp)
PyTypeObject* order_book_type();
int add_order_book_type(PyObject* module);
int add_fill_type(PyObject* module);
int add_match_result_type(PyObject* module);
int add_price_level_type(PyObject* module);
int add_sweep_cost_type(PyObject* module);
/// A new OrderBook holding `book`, detached from wherever it came from; null with the error set.
PyObject* new_order_book(OrderBook book);

// ModelParams (python_params.cpp)
PyTypeObject* model_params_type();
int add_model_params_type(PyObject* module);
/// A new ModelParams holding `params`; null with the error set.
PyObject* new_model_params(const ModelParams& params);
/// The record inside a ModelParams object, or null when `object` is not one (no error set).
const ModelParams* model_params_of(PyObject* object);

// ArrowStream, the module function fills_stream and packed doubles: the two forms in which
// columns leave the module (python_arrow.cpp)
PyTypeObject* arrow_stream_type();
int add_arrow_stream_type(PyObject* module);
/// A new ArrowStream holding `table`; null with the error set.
PyObject* new_arrow_stream(arrow::Table table);
/// fills_stream, as the module registers it.
extern PyMethodDef FILLS_STREAM_DEF;
/// Packed doubles: a bytes object of 8 * n bytes, each value's IEEE-754 bit pattern in
/// little-endian order, in order; null with the error set.
PyObject* f64_bytes(std::span<const double> values);

// EngineBatch (python_batch.cpp)
int add_engine_batch_type(PyObject* module);

// The engine-side module functions, as the module registers them (python_engine_functions.cpp)
extern PyMethodDef MARKET_STATUS_DEF;
extern PyMethodDef RANDOM_INSTRUMENTS_DEF;
extern PyMethodDef RATE_INSTRUMENTS_DEF;
extern PyMethodDef RATE_SPECS_DEF;
extern PyMethodDef SECTOR_VOLATILITY_DEF;
extern PyMethodDef SECTOR_DAILY_SIGMA_DEF;
extern PyMethodDef STATIONARY_SIGMA_DEF;
extern PyMethodDef CRISIS_EPICENTRE_SOLVE_DEF;

// The model-analysis functions, as the module registers them (python_analysis.cpp)
extern PyMethodDef FAIR_VALUE_DEF;
extern PyMethodDef STEP_MISPRICING_DAILY_DEF;
extern PyMethodDef APPLY_MISPRICING_DEF;
extern PyMethodDef CHARACTERISTIC_ROOT_MODULI_DEF;
extern PyMethodDef CROWD_ADJUSTED_ROOT_MODULI_DEF;
extern PyMethodDef IMPULSE_RESPONSE_DEF;
extern PyMethodDef CALIBRATED_FLOW_DEF;
extern PyMethodDef ASSESS_EXTERNAL_FLOW_DEF;

}  // namespace qv::py
