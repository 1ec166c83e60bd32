#pragma once
// The model-analysis functions, as the module registers them. The surface python/analysis.cpp gives
// the rest of the binding.

#include <Python.h>

namespace qv::py {

extern PyMethodDef FAIR_VALUE_DEF;
extern PyMethodDef STEP_MISPRICING_DAILY_DEF;
extern PyMethodDef APPLY_MISPRICING_DEF;
extern PyMethodDef CHARACTERISTIC_ROOT_MODULI_DEF;
extern PyMethodDef CROWD_ADJUSTED_ROOT_MODULI_DEF;
extern PyMethodDef IMPULSE_RESPONSE_DEF;
extern PyMethodDef CALIBRATED_FLOW_DEF;
extern PyMethodDef ASSESS_EXTERNAL_FLOW_DEF;

}  // namespace qv::py
