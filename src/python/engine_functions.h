#pragma once
// The engine-side module functions, as the module registers them: declares what
// python/engine_functions.cpp defines.

#include <Python.h>

namespace qv::py {

extern PyMethodDef MARKET_STATUS_DEF;
extern PyMethodDef RANDOM_INSTRUMENTS_DEF;
extern PyMethodDef RATE_INSTRUMENTS_DEF;
extern PyMethodDef RATE_SPECS_DEF;
extern PyMethodDef SECTOR_VOLATILITY_DEF;
extern PyMethodDef SECTOR_DAILY_SIGMA_DEF;
extern PyMethodDef STATIONARY_SIGMA_DEF;
extern PyMethodDef CRISIS_EPICENTRE_SOLVE_DEF;

}  // namespace qv::py
