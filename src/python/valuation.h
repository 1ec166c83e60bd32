#pragma once
// MispricingState and FairValue. The surface python/valuation.cpp gives the rest of the binding.

#include <optional>

#include <Python.h>

namespace qv {
struct DailyMispricing;
struct FairValue;
}

namespace qv::py {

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

}  // namespace qv::py
