#pragma once
// Engine members that hand the recorded days and stores over as Arrow streams.
// Declares what python/engine_tables.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_distributions;
FastKeywordsMethod engine_bars;
FastKeywordsMethod engine_truth;
FastKeywordsMethod engine_prints;
FastKeywordsMethod engine_snapshot_book;

// Methods without arguments.
NoArgsMethod engine_macro_table;
NoArgsMethod engine_book_table;

}  // namespace qv::py
