#pragma once
// Instrument, Macro and TickResult: the value classes an engine is built from and one minute
// returns, with what other files make of them.

#include "economy/state.h"
#include "market/price_model.h"
#include "python/support.h"
#include "universe.h"

#include <cstdint>
#include <optional>

#include <Python.h>

namespace qv::binding {
struct MacroFigures;
}

namespace qv::py {

/// Add Instrument, Macro and TickResult to the module, each created once; 0, or -1 with the
/// error set.
int add_instrument_type(PyObject* module);
int add_macro_type(PyObject* module);
int add_tick_result_type(PyObject* module);

/// The description inside an Instrument object, or null when `object` is not one (no error set).
const InstrumentInit* instrument_of(PyObject* object);

/// A new Instrument holding `instrument`. Precondition: it passes the Instrument checks (made
/// by the core's own tables or read from another Instrument). Null with the error set.
PyObject* new_instrument(const InstrumentInit& instrument);

/// A new Macro holding `figures` as they are, without the constructor's checks: an engine's
/// state may hold values the constructor refuses. Null with the error set.
PyObject* new_macro(const binding::MacroFigures& figures);

/// A new TickResult; null with the error set.
PyObject* new_tick_result(market::MarketStatus status, std::uint64_t draws_consumed,
                          std::uint64_t active);

/// The `macro_state` argument as the engine's starting economy: absent (null) or None the
/// default Macro's, a Macro its own (rates turned into percent); nothing with TypeError set
/// naming `arg` for any other object.
[[nodiscard]] std::optional<economy::EconomyState> economy_from(PyObject* macro_state,
                                                                ArgName arg);

}  // namespace qv::py
