#pragma once
// Engine members that drive the market: the open, a minute, a session, a run until a price is
// reached, the close and the day, with the columns a session leaves.
// Declares what python/engine_session.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_open_market;
FastKeywordsMethod engine_tick;
FastKeywordsMethod engine_run_session;
FastKeywordsMethod engine_run_until;
FastKeywordsMethod engine_set_day;
FastKeywordsMethod engine_keep_explanations;
FastKeywordsMethod engine_column;

// Methods without arguments.
NoArgsMethod engine_close_market;
NoArgsMethod engine_prices;

}  // namespace qv::py
