#pragma once
// Engine members that hand the whole state across: snapshots, restore, the state hash, forks
// and the partial readers built on a snapshot.
// Declares what python/engine_state.cpp defines for the member table in python/engine.cpp.

#include "python/support.h"

#include <Python.h>

namespace qv::py {

// Methods with arguments (vectorcall).
FastKeywordsMethod engine_fork;
FastKeywordsMethod engine_restore_state;

// Methods without arguments.
NoArgsMethod engine_economy;
NoArgsMethod engine_dividend_states;
NoArgsMethod engine_state_hash;
NoArgsMethod engine_state_snapshot;

// Getters.
Getter engine_copy_count;

}  // namespace qv::py
