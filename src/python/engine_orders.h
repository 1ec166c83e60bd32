#pragma once
// Engine's trading surface for agents between minutes.
// Declares what python/engine_orders.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_settle_depth_counterfactual;
FastKeywordsMethod engine_book;
FastKeywordsMethod engine_submit;
FastKeywordsMethod engine_submit_many;
FastKeywordsMethod engine_cancel;
FastKeywordsMethod engine_open_orders;
FastKeywordsMethod engine_take_fills;
FastKeywordsMethod engine_take_impacts;
FastKeywordsMethod engine_arrival_order;

// Getters.
Getter engine_book_live;

}  // namespace qv::py
