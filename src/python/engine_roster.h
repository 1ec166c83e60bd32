#pragma once
// Engine members for the roster, the companies' inputs and the model readers.
// Declares what python/engine_roster.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_list_instrument;
FastKeywordsMethod engine_delist;
FastKeywordsMethod engine_index_of;
FastKeywordsMethod engine_set_fundamentals;
FastKeywordsMethod engine_set_shares_outstanding;
FastKeywordsMethod engine_set_avg_volume;
FastKeywordsMethod engine_earnings_calendar;

// Methods without arguments.
NoArgsMethod engine_session_news;
NoArgsMethod engine_fundamentals;
NoArgsMethod engine_fair_values;
NoArgsMethod engine_shares_outstanding;

// Getters.
Getter engine_model_fingerprint;
Getter engine_model_params;

}  // namespace qv::py
