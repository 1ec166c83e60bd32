#pragma once
// Engine members that record days and read the day per instrument.
// Declares what python/engine_record.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_run_days;
FastKeywordsMethod engine_attribution;
FastKeywordsMethod engine_rate_attribution;
FastKeywordsMethod engine_noise_split;
FastKeywordsMethod engine_record;

// Methods without arguments.
NoArgsMethod engine_dividends_today;
NoArgsMethod engine_session_prices;
NoArgsMethod engine_session_volumes;
NoArgsMethod engine_session_mispricing_s;
NoArgsMethod engine_garch_innovation;
NoArgsMethod engine_earnings_surprises;
NoArgsMethod engine_clear_recording;

// Getters.
Getter engine_recorded_days;
Getter engine_recorded_book_rows;

}  // namespace qv::py
