#pragma once
// The Engine's order log as Python sees it: one dict per accepted input, "op" first.
// Declares what python/engine_log.cpp defines.

#include "binding/state.h"
#include "python/support.h"

#include <Python.h>

namespace qv::py {

/// The Engine.order_log getter.
Getter engine_order_log;

/// One order-log entry as a dict, "op" first; null with the error set.
PyObject* order_entry_to_py(const binding::LogEntry& entry);

}  // namespace qv::py
