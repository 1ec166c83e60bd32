// Engine members for the roster and the companies' inputs. This file only converts; the rules
// live in binding/roster.h.
//
//     n = engine.list_instrument(Instrument(...))      engine.delist(0) -> "AAA"
//     engine.index_of("AAA") -> 0 or None               engine.fair_values()
//     engine.fundamentals() -> (eps, book_value_per_share, revenue_growth)
//     engine.set_fundamentals(eps, bvps, growth)        engine.set_shares_outstanding(shares)
//     engine.set_avg_volume(values)                     engine.earnings_calendar(horizon=63)
//     engine.session_news()   .model_params   .model_fingerprint

#include "python/engine_roster.h"

#include "binding/roster.h"
#include "python/engine.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "python/support.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Python.h>

namespace qv::py {

namespace {

using binding::BindingState;

// A sequence argument of `length` doubles, each item read as a float, one past `length` at
// most (the length check then refuses it); nothing with the error set.
std::optional<std::vector<double>> doubles_from(PyObject* sequence, ArgName arg,
                                                std::size_t length) {
    const auto items = SequenceItems::of(sequence, arg, "a sequence of float", length);
    if (!items) return std::nullopt;
    std::vector<double> values;
    values.reserve(items->size());
    // Conversion stops at the first item that fails, with the error to_f64 has set, and the values
    // read so far are dropped with the vector. Callers therefore see a whole list or nothing.
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto value = to_f64((*items)[i], arg);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// The lengths the roster fixes: one value per company, or per instrument (the rate indices
// after the companies).
std::size_t companies(const BindingState& state) { return state.engine.roster.size(); }
std::size_t instruments(const BindingState& state) {
    return static_cast<std::size_t>(binding::tape_width(state.engine));
}

// The converted value, or null with the refusal raised.
template <class T, class Convert>
PyObject* value_after(const Outcome<T>& outcome, Convert&& convert) {
    // An Outcome carries its refusal as plain data, and no Python error exists until set_refusal
    // raises it here. convert runs only on success; if it returns null itself, that null and its
    // error pass straight through to the caller.
    if (!outcome) {
        set_refusal(outcome.refusal());
        return nullptr;
    }
    return convert(outcome.value());
}

// A writer of N lists of length_of(state) values each: reads every list argument first, then
// runs write(state, lists) holding the engine exclusively, so an item's __float__ may still
// read this engine.
template <std::size_t N, class Length, class Write>
PyObject* write_lists(PyObject* self, Signature<N>& signature, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Length&& length_of, Write&& write) {
    // Parsing and conversion sit outside both borrows. Wrapping the whole body in with_exclusive
    // would make an item's __float__ that reads this engine collide with the borrow held by its
    // own call.
    return guarded([&]() -> PyObject* {
        const auto parsed = signature.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // This borrow ends as soon as the length is known. The result is signed so that a negative
        // value can report failure, which is tested next; a size_t could not carry it.
        const Py_ssize_t length = with_shared(self, [&](const BindingState& state) {
            return static_cast<Py_ssize_t>(length_of(state));
        });
        if (length < 0) return nullptr;
        std::array<std::vector<double>, N> lists;
        // Lists convert in parameter order, so with bad items in both the first and the third, the
        // error names the first. All N must convert before write runs, so a bad item in the last
        // list leaves the engine as it was. The length only caps how much is read: for 3 companies
        // up to 4 items are taken, and a list of 2 is not refused in this loop.
        for (std::size_t k = 0; k < N; ++k) {
            auto values =
                doubles_from((*parsed)[k], parsed->name(k), static_cast<std::size_t>(length));
            if (!values) return nullptr;
            lists[k] = std::move(*values);
        }
        // A second, separate borrow. An item's __float__ may have changed the roster since the
        // length was read, so write gets the current state and the lists at the size they have,
        // not a promise that the two agree.
        return with_exclusive(self, [&](BindingState& state) -> PyObject* {
            return none_after(write(state, lists));
        });
    });
}

// The calendar as dicts of ticker, session and sessions_ahead; null with the error set.
PyObject* calendar_list(const BindingState& state,
                        const std::vector<binding::CalendarEntry>& entries) {
    // Sessions are counted on the same scale as day_count, so with day_count 10 an entry for
    // session 14 is 4 sessions ahead. The subtraction is unsigned: entries must not lie before
    // start, or the difference wraps to a huge number.
    const std::uint64_t start = state.loop.day_count;
    // entry.index goes into the roster without a check, so the entries must come from this same
    // state with no roster change in between. engine_earnings_calendar ensures that by computing
    // and converting them under one shared borrow.
    return new_list_of(std::span(entries), [&](const binding::CalendarEntry& entry) -> PyObject* {
        PyRef item = PyRef::steal(PyDict_New());
        // The chain stops at the first failure, so no further value is built once an error is set.
        // The half-filled dict is still owned by item and is freed on return; release hands over
        // only a complete one.
        if (!item ||
            !put_item(item.get(), "ticker", new_str(state.engine.roster[entry.index].ticker)) ||
            !put_item(item.get(), "session", PyLong_FromUnsignedLongLong(entry.session)) ||
            !put_item(item.get(), "sessions_ahead",
                      PyLong_FromUnsignedLongLong(entry.session - start))) {
            return nullptr;
        }
        return item.release();
    });
}

constexpr Param INSTRUMENT_PARAMS[] = {{"instrument"}};
// constinit makes the compiler reject a signature that would need run-time initialisation, so the
// signatures here do not depend on the order in which static objects are set up.
constinit Signature LIST_INSTRUMENT{"Engine.list_instrument", INSTRUMENT_PARAMS};

constexpr Param INDEX_PARAMS[] = {{"index"}};
constinit Signature DELIST{"Engine.delist", INDEX_PARAMS};

constexpr Param TICKER_PARAMS[] = {{"ticker"}};
constinit Signature INDEX_OF{"Engine.index_of", TICKER_PARAMS};

// The order here fixes what write_lists passes on: lists[0] is eps, lists[1] book value and
// lists[2] growth. Reordering the names without changing engine_set_fundamentals would store
// figures under the wrong heading.
constexpr Param FUNDAMENTALS_PARAMS[] = {{"eps"}, {"book_value_per_share"}, {"revenue_growth"}};
constinit Signature SET_FUNDAMENTALS{"Engine.set_fundamentals", FUNDAMENTALS_PARAMS};

constexpr Param SHARES_PARAMS[] = {{"shares"}};
constinit Signature SET_SHARES{"Engine.set_shares_outstanding", SHARES_PARAMS};

constexpr Param VALUES_PARAMS[] = {{"values"}};
constinit Signature SET_AVG_VOLUME{"Engine.set_avg_volume", VALUES_PARAMS};

// The last false makes horizon optional; engine_earnings_calendar holds its default.
constexpr Param HORIZON_PARAMS[] = {{"horizon", false, false}};
constinit Signature CALENDAR{"Engine.earnings_calendar", HORIZON_PARAMS};

}  // namespace

// ---- Roster ----

PyObject* engine_list_instrument(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = LIST_INSTRUMENT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // A null here means the argument is of another type and no error has been set yet, so the
        // TypeError is raised by hand.
        const InstrumentInit* given = instrument_of((*parsed)[0]);
        if (given == nullptr) {
            set_wrong_type((*parsed)[0], parsed->name(0), "Instrument");
            return nullptr;
        }
        // Copied out of the Python object before the engine is borrowed, so the listing works on
        // its own value and not through a pointer into the argument.
        const InstrumentInit instrument = *given;
        return with_exclusive(self, [&](BindingState& state) -> PyObject* {
            return value_after(binding::list_instrument(state, instrument), PyLong_FromSize_t);
        });
    });
}

PyObject* engine_delist(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = DELIST.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // The index is converted before the exclusive borrow is taken. Whether it names an
        // instrument is decided by binding::delist, whose refusal value_after raises.
        const auto index = to_u64((*parsed)[0], parsed->name(0));
        if (!index) return nullptr;
        return with_exclusive(self, [&](BindingState& state) -> PyObject* {
            return value_after(binding::delist(state, *index),
                               [](const std::string& ticker) { return new_str(ticker); });
        });
    });
}

PyObject* engine_index_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = INDEX_OF.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto ticker = to_str((*parsed)[0], parsed->name(0));
        if (!ticker) return nullptr;
        const std::optional<std::size_t> index = binding::index_of(state, *ticker);
        // The optional is tested, not the number, so the instrument at position 0 gives 0 and only
        // an unknown ticker gives None. Null stays reserved for a raised error.
        return index ? PyLong_FromSize_t(*index) : Py_NewRef(Py_None);
    });
}

// ---- Company inputs ----

PyObject* engine_fundamentals(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const auto figures = binding::fundamentals(state.engine);
        const PyRef eps = PyRef::steal(float_list(figures[0], false));
        const PyRef book = PyRef::steal(float_list(figures[1], false));
        const PyRef growth = PyRef::steal(float_list(figures[2], false));
        // One check serves all three lists: if one failed, the PyRefs free the others.
        if (!eps || !book || !growth) return nullptr;
        // PyTuple_Pack takes its own reference to each list, so the PyRefs can drop theirs on
        // return.
        return PyTuple_Pack(3, eps.get(), book.get(), growth.get());
    });
}

PyObject* engine_set_fundamentals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    // Takes the three lists in the order engine_fundamentals returns them, so its result can be
    // edited and written back as it stands.
    return write_lists(self, SET_FUNDAMENTALS, args, nargs, kwnames, companies,
                       [](BindingState& state, const auto& lists) {
                           return binding::set_fundamentals(state, lists[0], lists[1], lists[2]);
                       });
}

PyObject* engine_shares_outstanding(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return float_list(binding::shares_outstanding(state.engine), false);
    });
}

PyObject* engine_set_shares_outstanding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    return write_lists(self, SET_SHARES, args, nargs, kwnames, companies,
                       [](BindingState& state, const auto& lists) {
                           return binding::set_shares_outstanding(state, lists[0]);
                       });
}

PyObject* engine_set_avg_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    // Sized by instruments, unlike the other two writers: with 3 companies and 2 rate indices it
    // expects 5 values, the companies' first.
    return write_lists(self, SET_AVG_VOLUME, args, nargs, kwnames, instruments,
                       [](BindingState& state, const auto& lists) {
                           return binding::set_avg_volume(state, lists[0]);
                       });
}

// ---- Readers ----

PyObject* engine_fair_values(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return float_list(binding::fair_values(state.engine), false);
    });
}

PyObject* engine_earnings_calendar(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = CALENDAR.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::int64_t horizon = 63;
        // has is true for an explicit None, which therefore goes to to_i64 like any other value
        // and does not select the default. The horizon is signed, and its range is left to
        // binding::earnings_calendar.
        if (parsed->has(0)) {
            const auto given = to_i64((*parsed)[0], parsed->name(0));
            if (!given) return nullptr;
            horizon = *given;
        }
        return value_after(binding::earnings_calendar(state, horizon),
                           [&](const auto& entries) { return calendar_list(state, entries); });
    });
}

PyObject* engine_session_news(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const std::vector<binding::NewsRow> rows = binding::session_news(state);
        // Read once for the whole list, so the rows all carry the same day, or None when there is
        // none.
        const std::optional<std::int64_t> day = binding::session_news_day(state);
        return new_list_of(std::span(rows), [&](const binding::NewsRow& row) -> PyObject* {
            PyRef item = PyRef::steal(PyDict_New());
            // Ticker, sector and price impact can each be absent from a row. The keys are still
            // written, so a reader can index all four without testing for them.
            if (!item || !put_item(item.get(), "ticker", new_optional_str(row.ticker)) ||
                !put_item(item.get(), "sector", new_optional_str(row.sector)) ||
                !put_item(item.get(), "price_impact", new_optional_float(row.price_impact)) ||
                !put_item(item.get(), "day",
                          day ? PyLong_FromLongLong(*day) : Py_NewRef(Py_None))) {
                return nullptr;
            }
            return item.release();
        });
    });
}

PyObject* engine_model_params(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The ModelParams class's own to_dict, so the two forms cannot drift apart.
        const PyRef params = PyRef::steal(new_model_params(state.engine.params));
        if (!params) return nullptr;
        // A null format calls to_dict with no arguments. The dict is a new reference, so it
        // outlives the temporary params object.
        return PyObject_CallMethod(params.get(), "to_dict", nullptr);
    });
}

PyObject* engine_model_fingerprint(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return new_str(state.engine.model_fingerprint());
    });
}

}  // namespace qv::py
