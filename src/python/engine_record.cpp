// Engine members that record days and read the day per instrument; the rules live in
// binding/record.h.
//
//     engine.run_days(5, ticks_per_day=390, record=True, first_day=None, ledger=RunLedger())
//     engine.record(day)    engine.clear_recording()    .recorded_days .recorded_book_rows
//     engine.attribution("momentum"), engine.noise_split("market"), engine.garch_innovation()
//     engine.rate_attribution("carry"), engine.earnings_surprises()  -> packed doubles
//     engine.session_prices(), engine.session_volumes(), engine.session_mispricing_s()
//     engine.dividends_today()  -> list of float

#include "python/engine_record.h"

#include "binding/record.h"
#include "binding/snapshot.h"
#include "binding/state.h"
#include "python/arrow.h"
#include "python/engine.h"
#include "python/snapshot.h"
#include "python/support.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// ---- Whole days ----

constexpr Param DAYS_PARAMS[] = {{"days"},
                                 {"hour", true, false},
                                 {"minute", true, false},
                                 {"day_of_week", true, false},
                                 {"ticks_per_day", true, false},
                                 {"volatility", true, false},
                                 {"record", true, false},
                                 {"first_day", true, false},
                                 {"ledger", true, false}};
constinit Signature DAYS{"Engine.run_days", DAYS_PARAMS};

// run_days' arguments, each at its default when not given.
std::optional<binding::DaysCall> days_call_from(const Args<std::size(DAYS_PARAMS)>& parsed) {
    binding::DaysCall call;
    std::int64_t* const integers[] = {&call.days, &call.hour, &call.minute, &call.day_of_week,
                                      &call.ticks_per_day};
    for (std::size_t i = 0; i < std::size(integers); ++i) {
        if (!parsed.has(i)) continue;
        const auto value = to_i64(parsed[i], parsed.name(i));
        if (!value) return std::nullopt;
        *integers[i] = *value;
    }
    if (parsed.has(5)) {
        const auto volatility = to_f64(parsed[5], parsed.name(5));
        if (!volatility) return std::nullopt;
        call.volatility = *volatility;
    }
    if (parsed.has(6)) {
        const auto record = to_strict_bool(parsed[6], parsed.name(6));
        if (!record) return std::nullopt;
        call.record = *record;
    }
    if (parsed.has(7) && parsed[7] != Py_None) {
        const auto first = to_u32(parsed[7], parsed.name(7));
        if (!first) return std::nullopt;
        call.first_day = *first;
    }
    return call;
}

// The ledger's side of run_days: whether it keeps snapshots, read once, and its _close.
struct Ledger {
    PyObject* object = nullptr;  // borrowed from the call; null without a ledger
    bool keeps_snapshots = false;

    // Hands the closed day to the ledger: the state hash, and the snapshot (not counted as a
    // copy) when it keeps them. False with the ledger's error set.
    bool close(const BindingState& state) const {
        const PyRef hash = PyRef::steal(new_str(binding::state_hash_hex(state)));
        if (!hash) return false;
        const PyRef snapshot =
            keeps_snapshots ? PyRef::steal(snapshot_dict(state)) : PyRef::borrow(Py_None);
        if (!snapshot) return false;
        const PyRef result = PyRef::steal(
            PyObject_CallMethod(object, "_close", "OO", hash.get(), snapshot.get()));
        return static_cast<bool>(result);
    }
};

// The ledger argument: none for an absent or None one; otherwise its keeps_snapshots, which
// must be exactly a bool. Nothing with the error set.
std::optional<Ledger> ledger_from(PyObject* given) {
    if (given == nullptr || given == Py_None) return Ledger{};
    const PyRef keeps = PyRef::steal(PyObject_GetAttrString(given, "keeps_snapshots"));
    if (!keeps) return std::nullopt;
    const auto flag = to_strict_bool(keeps.get(), ArgName{"Engine.run_days", "keeps_snapshots"});
    if (!flag) return std::nullopt;
    return Ledger{.object = given, .keeps_snapshots = *flag};
}

// ---- Per-day columns ----

// A per-instrument reader taking one name: `named` resolves it, `read` builds the column.
template <class Named, class Read>
PyObject* read_named(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Signature<1>& signature, Named&& named, Read&& read) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = signature.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto name = to_str((*parsed)[0], parsed->name(0));
        if (!name) return nullptr;
        const Outcome<std::size_t> position = named(*name);
        if (!position) {
            set_refusal(position.refusal());
            return nullptr;
        }
        return f64_bytes(read(state.engine, position.value()));
    });
}

PyObject* session_path_bytes(PyObject* self, binding::SessionPath path) {
    return with_shared(self, [path](const BindingState& state) -> PyObject* {
        return f64_bytes(binding::session_path(state.session, path));
    });
}

constexpr Param FACTOR_PARAMS[] = {{"factor"}};
constinit Signature ATTRIBUTION{"Engine.attribution", FACTOR_PARAMS};
constexpr Param COMPONENT_PARAMS[] = {{"component"}};
constinit Signature RATE_ATTRIBUTION{"Engine.rate_attribution", COMPONENT_PARAMS};
constexpr Param PART_PARAMS[] = {{"part"}};
constinit Signature NOISE_SPLIT{"Engine.noise_split", PART_PARAMS};
constexpr Param RECORD_PARAMS[] = {{"day"}};
constinit Signature RECORD{"Engine.record", RECORD_PARAMS};

}  // namespace

// ---- Members ----

PyObject* engine_run_days(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = DAYS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto call = days_call_from(*parsed);
        if (!call) return nullptr;
        if (const auto refused = binding::check_days(state, *call)) return none_after(refused);
        const auto ledger = ledger_from((*parsed)[8]);
        if (!ledger) return nullptr;
        const auto polls = runs_signal_handlers();
        if (!polls) return nullptr;
        // The ledger runs while this call still holds the engine exclusively, so a ledger that
        // calls back into this engine is refused by the borrow and ends the run. Ctrl-C is
        // answered between days, with the lock held: the days run stay closed and logged.
        const bool completed = binding::run_days(
            state, *call,
            [](auto loop) {
                const ReleasedLock released;
                return loop();
            },
            [&] { return ledger->object == nullptr || ledger->close(state); },
            signal_hook(*polls));
        if (!completed) return nullptr;
        return PyLong_FromLongLong(call->days);
    });
}

PyObject* engine_dividends_today(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return float_list(binding::dividends_padded(state.engine), false);
    });
}

PyObject* engine_session_prices(PyObject* self, PyObject*) {
    return session_path_bytes(self, binding::SessionPath::prices);
}

PyObject* engine_session_volumes(PyObject* self, PyObject*) {
    return session_path_bytes(self, binding::SessionPath::volumes);
}

PyObject* engine_session_mispricing_s(PyObject* self, PyObject*) {
    return session_path_bytes(self, binding::SessionPath::mispricing_s);
}

PyObject* engine_attribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return read_named(self, args, nargs, kwnames, ATTRIBUTION, binding::factor_named,
                      binding::attribution);
}

PyObject* engine_garch_innovation(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return f64_bytes(binding::garch_innovation(state.engine));
    });
}

PyObject* engine_earnings_surprises(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return f64_bytes(binding::earnings_surprises(state.engine));
    });
}

PyObject* engine_rate_attribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return read_named(self, args, nargs, kwnames, RATE_ATTRIBUTION,
                      binding::rate_component_named, binding::rate_attribution);
}

PyObject* engine_noise_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return read_named(self, args, nargs, kwnames, NOISE_SPLIT, binding::noise_part_named,
                      binding::noise_split);
}

PyObject* engine_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = RECORD.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto day = to_u32((*parsed)[0], parsed->name(0));
        if (!day) return nullptr;
        binding::record(state, *day);
        return Py_NewRef(Py_None);
    });
}

PyObject* engine_clear_recording(PyObject* self, PyObject*) {
    return with_exclusive(self, [](BindingState& state) -> PyObject* {
        binding::clear_recording(state);
        return Py_NewRef(Py_None);
    });
}

PyObject* engine_recorded_days(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyLong_FromSize_t(state.recorded.size());
    });
}

PyObject* engine_recorded_book_rows(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyLong_FromSize_t(state.book_rows.size());
    });
}

}  // namespace qv::py
