#pragma once
// Engine's macro economy, volatility machinery and rate indices, in the units a caller writes
// them in (rates as fractions, the VIX in points).
// Declares what python/engine_macro.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_pin_macro;
FastKeywordsMethod engine_set_vix_target_premium;
FastKeywordsMethod engine_set_vix_target_floor;

// Methods without arguments.
NoArgsMethod engine_index_variance_terms;
NoArgsMethod engine_market_variance_target;
NoArgsMethod engine_market_jump_intensity;
NoArgsMethod engine_vix_target_premium;
NoArgsMethod engine_vix_target_floor;

// Getters.
Getter engine_vix_anchor;
Getter engine_macro_state;
Getter engine_earnings_anticipation;
Getter engine_vix_sets_variance_pending;
Getter engine_crisis_episode;
Getter engine_macro_fields;
Getter engine_rate_instruments;
Getter engine_curve;

/// The Engine.RATE_COMPONENTS class attribute; null with the error set.
PyObject* engine_rate_components();

}  // namespace qv::py
