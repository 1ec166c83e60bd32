#pragma once
// Engine.explain: one company's day handed to the package's explanation module.
// Declares what python/engine_explain.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_explain;

}  // namespace qv::py
