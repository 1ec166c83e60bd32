// Engine: one simulated market, built from keyword arguments. This file holds the type: its
// construction, the getters of what it is, and the member table; each group of members lives in
// engine_<group>.cpp and is declared in the header of that name.
//
//     engine = Engine(seed=7, universe=random_instruments(40, seed=1), model=None,
//                     macro_state=None, population=None)
//     .tickers .day_count .session_tick .order_log .model .len    Engine.FACTORS
//     engine.population_spec()   engine.population_report()   .population_fingerprint
//     Engine.set_opening_cache_capacity(64)   Engine.opening_cache_info()

#include "python/engine.h"

#include "binding/roster.h"
#include "binding/snapshot.h"
#include "binding/state.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/opening_cache.h"
#include "engine/population_state.h"
#include "python/engine_args.h"
#include "python/engine_draws.h"
#include "python/engine_explain.h"
#include "python/engine_log.h"
#include "python/engine_macro.h"
#include "python/engine_orders.h"
#include "python/engine_record.h"
#include "python/engine_roster.h"
#include "python/engine_session.h"
#include "python/engine_state.h"
#include "python/engine_tables.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "python/population_spec.h"
#include "python/support.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {

namespace {

using binding::BindingState;

// ---- Instance ----

PyObject* engine_type_cell = nullptr;

// Ends an engine's life in two steps whose order matters: `state` is read through `self`, so the
// C++ state has to go before the instance memory does. This is the counterpart of the
// `state.release()` in engine_new, which makes the instance the sole owner of its BindingState.
void engine_dealloc(PyObject* self) {
    delete as_engine(self)->state;
    free_instance(self);
}

// ---- Construction ----

// What a universe that is not a list of instruments was, for the refusal.
std::string universe_description(PyObject* universe) {
    // The cases run from the most specific to the most general, and each ends in a full sentence
    // that universe_from appends to its refusal. No case leaves a Python error set, since the
    // caller sets the exception after this text is built.
    if (universe == Py_None) return "Got None.";
    // Python's bool is a subclass of int, so True also passes PyIndex_Check. Asked after the
    // number case, `universe=True` would be described as the number 1 with a suggestion for 1
    // random company.
    if (PyBool_Check(universe)) return universe == Py_True ? "Got True." : "Got False.";
    // Wider than a test for int: an object with `__index__` counts too, such as a NumPy integer. A
    // float has no `__index__` and goes on to the general cases below, where it ends as a bare
    // type name because it cannot be iterated.
    if (PyIndex_Check(universe)) {
        // PyNumber_Index can run Python code and can fail, in which case `index` is empty and an
        // exception is set. The PyRef owns the returned reference and drops it on each way out of
        // this block.
        const PyRef index = PyRef::steal(PyNumber_Index(universe));
        // The value -1 stands both for a failed conversion and for a real -1, so it cannot settle
        // the matter alone; the next line also asks PyErr_Occurred. An empty `index` skips the
        // conversion, as PyLong_AsLongLong must not be given null here.
        const long long number = index ? PyLong_AsLongLong(index.get()) : -1;
        // Passes for a number that fits in 64 bits. 40 gives "Got the number 40. For 40 random
        // companies use quorvantis.random_instruments(40, seed=1)." The PyErr_Occurred test relies
        // on no error being set on entry, which universe_from ensures by clearing the TypeError
        // before it calls.
        if (index && !(number == -1 && PyErr_Occurred())) {
            // Formatted once because the sentence uses it three times, the last of them inside the
            // suggested call, so that the caller can paste that call as it stands.
            const std::string n = std::to_string(number);
            return "Got the number " + n + ". For " + n +
                   " random companies use quorvantis.random_instruments(" + n + ", seed=1).";
        }
        // Reached when `__index__` raised or the number overflowed, as 2**70 does. The exception
        // is dropped and the cases below describe the object by its type instead, so an oversized
        // number still gets a refusal rather than a stray OverflowError.
        PyErr_Clear();
    }
    // Has to come before the iteration further down: a string is iterable and yields strings, so
    // "AAA" would otherwise be reported as a list of ticker strings, when the caller passed a
    // single one.
    if (PyUnicode_Check(universe)) {
        // "?" is the mark repr_or_unknown gives when it has no text. A plain string's repr carries
        // its quotes, so the string "?" itself comes back as '?' with quotes and is not mistaken
        // for the mark.
        std::string repr = repr_or_unknown(universe);
        if (repr == "?") repr.clear();
        return "Got the string " + repr +
               ". Tickers alone are not enough: the simulator needs each company's price, shares "
               "and sector.";
    }
    // Used for the universe itself and for the first item that is not an instrument. The "?" mark
    // for an unknown type name becomes "value", so that the sentence still reads as one: "Got a
    // value."
    const auto name_of = [](PyObject* object) {
        const std::string name = type_name_or_unknown(object);
        return name == "?" ? std::string("value") : name;
    };
    // Read before the iteration, since each of the remaining sentences except the one for ticker
    // strings starts from it.
    const std::string type_name = name_of(universe);
    // Asks for an iterator instead of testing for list, so tuples, sets and generators are
    // described as well. It may run the object's own `__iter__`, and an exception from there is
    // treated like an object that cannot be iterated.
    const PyRef iterator = PyRef::steal(PyObject_GetIter(universe));
    if (!iterator) {
        // The exception from PyObject_GetIter would only say that the object is not iterable. It
        // is cleared because the caller raises its own error, which names what was passed; a float
        // ends here as "Got a float."
        PyErr_Clear();
        return "Got a " + type_name + ".";
    }
    // Doubles as the position of the current item: it is raised at the end of each round, so
    // during the round it still holds the number of items before this one, which is the zero-based
    // index reported later.
    std::size_t count = 0;
    // Starts true and can only turn false, so it holds after the loop when no item seen was
    // anything but a string. With no items it is still true, which is why the empty case is
    // answered first.
    bool all_text = true;
    // Position and type name of the first item that is not an instrument. Only the first is kept,
    // because the sentence points the caller at one place to look; the type name is copied, so it
    // outlives the item.
    std::optional<std::pair<std::size_t, std::string>> first_other;
    // Goes on to the end even after an offending item is found, since whether the items are all
    // strings is known only once the last one has been seen.
    while (true) {
        // PyIter_Next hands back an owned reference, or null both at the end and when the
        // iteration raised. The PyRef is made anew each round, so an item is released before the
        // next one is fetched.
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            // Covers both meanings of null: at a normal end there is nothing to clear, and after
            // an exception the description goes on with the items seen so far. An error left set
            // here would be pending while the caller sets its own.
            PyErr_Clear();
            break;
        }
        // Once one item is not a string the left side is false and the type check is skipped for
        // the rest. A str subclass counts as text, as PyUnicode_Check accepts subclasses.
        all_text = all_text && PyUnicode_Check(item.get());
        // A null from instrument_of is the test for "not an instrument". For a list holding an
        // instrument and then a dict, the second round finds `count` at 1 and stores {1, "dict"},
        // which reads "Got a list holding a dict at position 1."
        if (!first_other && instrument_of(item.get()) == nullptr) {
            first_other = {count, name_of(item.get())};
        }
        ++count;
    }
    // Nothing came out: an empty container, an iterator already used up, or one that raised at its
    // first step. This must precede the all-strings test, which would otherwise call an empty
    // generator a list of ticker strings.
    if (count == 0) return "Got a " + type_name + ".";
    // Asked before the mixed case because strings are not instruments either: for ["AAA", "BBB"]
    // `first_other` is filled too, and the caller would be told about position 0 instead of the
    // real misunderstanding, that names alone were given.
    if (all_text) {
        return "Got a list of ticker strings; the simulator needs each company's price, shares "
               "and sector, not only its name.";
    }
    // The position is zero-based, so it can be used directly as an index into the list the caller
    // passed. Items after it may be wrong as well, and show up once this one is mended.
    if (first_other) {
        return "Got a " + type_name + " holding a " + first_other->second + " at position " +
               std::to_string(first_other->first) + ".";
    }
    // Left for a container in which each item seen was an instrument, although the conversion
    // raised TypeError. The items give nothing to point at, so the sentence names the container's
    // type alone.
    return "Got a " + type_name + ".";
}

// Returns the instruments, or an empty optional with a Python error set. An empty list is a
// success here: it gives an engaged optional around an empty vector, and engine_new refuses that
// separately with a message of its own.
std::optional<std::vector<InstrumentInit>> universe_from(PyObject* universe, ArgName arg) {
    // A string goes straight to the refusal without being handed to instruments_from, so the
    // caller gets the sentence about tickers and not a complaint about single characters.
    if (!PyUnicode_Check(universe)) {
        auto listed = instruments_from(universe, arg);
        // Only a TypeError, subclasses included, is replaced by the friendlier text below. Other
        // exceptions pass through untouched, so a specific complaint raised during the conversion,
        // or a KeyboardInterrupt, is not hidden. The `listed ||` in front matters:
        // PyErr_ExceptionMatches may be asked only while an exception is set.
        if (listed || !PyErr_ExceptionMatches(PyExc_TypeError)) return listed;
        // Needed before universe_description runs: it calls back into Python and tells a real -1
        // from a failed conversion by PyErr_Occurred, which would see this stale TypeError and
        // take a valid -1 for a failure.
        PyErr_Clear();
    }
    // One message for the wrong kinds of universe: first what is wanted, with a call that can be
    // copied, then what was given. The description is built in full before the error is set, since
    // it is an argument of this call.
    set_validation_error("universe must be a list of instruments, such as "
                         "quorvantis.random_instruments(40, seed=1). " +
                         universe_description(universe));
    return std::nullopt;
}

// The order is a contract with engine_new, which reads the parsed values by position: 0 seed, 1
// universe, 2 macro_state, 3 model, 4 population. Moving or inserting an entry means changing
// those indices too. The docstring in engine_slots spells out the same names by hand.
constexpr Param NEW_PARAMS[] = {{"seed", true, false},
                                {"universe", true, false},
                                {"macro_state", true, false},
                                {"model", true, false},
                                {"population", true, false}};
// Positional arguments are collected, not refused by the parser, so that engine_new can answer
// `Engine(7, universe)` with a sentence that shows the keyword form.
constinit Signature NEW_SIGNATURE{"Engine", NEW_PARAMS,
                                  SignatureExtras{.collects_positionals = true}};

// Builds the whole engine in the `__new__` step; the type has no init slot. Arguments are
// converted and checked first, then the market is opened with the interpreter lock released, then
// rate indices and population are attached, and the Python object is allocated last. A refusal on
// the way therefore returns null with the error set and leaves no half-built Engine for Python to
// see.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEW_SIGNATURE.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        // Converted ahead of the checks on the other arguments, so when several are wrong at once
        // the complaint about macro_state is the one raised. `parsed->name(2)` supplies the
        // argument's name for that message.
        const auto economy = economy_from((*parsed)[2], parsed->name(2));
        if (!economy) return nullptr;
        if (PyObject* positionals = parsed->var_positionals()) {
            // Only for the wording: Engine(7, universe) is told of "2 positional arguments",
            // Engine(7) of "1 positional argument". The tuple is not looked into, so the values
            // are not guessed to be the seed or the universe.
            const Py_ssize_t count = PyTuple_Size(positionals);
            set_type_error("Engine takes keyword arguments: Engine(seed=7, universe=universe). "
                           "It was given " +
                           std::to_string(count) + " positional argument" +
                           (count == 1 ? "" : "s") + ".");
            return nullptr;
        }
        // Missing is refused here, while a seed that is present but unusable is left to seed_from.
        // Keeping the two apart lets this message explain why there is no default.
        if (!parsed->has(0)) {
            set_type_error("Engine needs a seed: Engine(seed=7, universe=universe). There is no "
                           "default, because a run seeded from the clock cannot be reproduced.");
            return nullptr;
        }
        // Yields a plain C++ value, as the conversions below do as well. The opening later runs
        // without the interpreter lock and must not need the Python arguments any more.
        const auto seed = seed_from((*parsed)[0], "seed");
        if (!seed) return nullptr;
        // Comes after the seed checks, so a bare `Engine()` hears about the seed first and about
        // the universe only on the next try.
        if (!parsed->has(1)) {
            set_type_error("Engine needs a universe: Engine(seed=7, "
                           "universe=quorvantis.random_instruments(40, seed=1)).");
            return nullptr;
        }
        // Copies the instruments out of the Python objects. From here on the list is no longer
        // read, so changing it afterwards does not reach this engine.
        const auto universe = universe_from((*parsed)[1], parsed->name(1));
        if (!universe) return nullptr;
        // Differs from the test above it: an empty optional means the conversion failed and an
        // error is already set, whereas an engaged one holding no instruments, as from
        // `universe=[]`, has raised nothing yet and is refused here.
        if (universe->empty()) {
            set_validation_error(
                "universe is empty - an engine with no instruments has nothing to simulate");
            return nullptr;
        }
        // Read before the roster is checked because check_universe judges the companies against
        // these parameters. The slot is null when the argument was left out, and model_params_from
        // receives it as it is.
        const auto params = model_params_from((*parsed)[3]);
        if (!params) return nullptr;
        // Separates the equities from the rate indices, since the two enter the engine by
        // different doors: the equities go into the opening as companies, the rate indices are
        // attached to the finished engine further down.
        auto roster = split_roster(*universe);
        if (!roster) return nullptr;

        // Holds equities only. The vector is moved into the opening later, so whatever needs the
        // companies, like the check that follows, has to come before that call.
        std::vector<TickCompany> companies = companies_of(roster->equities);
        // Here an engaged optional is the bad case: it carries the reason for the refusal, and an
        // empty one means the roster was accepted. Doing this before the opening spares the caller
        // the long computation for a roster that would be turned down.
        if (const auto refused = binding::check_universe(companies, *params)) {
            set_refusal(*refused);
            return nullptr;
        }
        // Taken from the whole universe and not from `companies`, so the rate indices are named
        // too. The readers for `tickers`, `len` and the repr count these names, which is how they
        // include instruments that are not equities.
        std::vector<std::string> tickers;
        tickers.reserve(universe->size());
        for (const InstrumentInit& instrument : *universe) tickers.push_back(instrument.ticker);
        std::vector<std::string> sectors = sector_names();
        // True both when macro_state was left out, which gives a null slot, and when None was
        // passed. `macro_state=Macro()` makes it false even though its figures are the defaults,
        // because what counts is whether a state was given, not what it holds.
        const bool default_macro = (*parsed)[2] == nullptr || (*parsed)[2] == Py_None;
        // Asked while this thread still holds the interpreter lock. CPython runs signal handlers
        // only in the main thread, so polling for Ctrl-C makes sense only there; the answer is
        // carried into the block below. An empty optional means the question itself raised.
        const auto polls = runs_signal_handlers();
        if (!polls) return nullptr;
        // Declared outside the block because the result has to outlive ReleasedLock: the engine is
        // made without the interpreter lock and examined after the lock is back.
        std::optional<Engine> engine;
        {
            // Gives up the interpreter lock until the end of this scope, so other Python threads
            // can run during the opening. Nothing between here and the closing brace may touch a
            // Python object; that is why the arguments were all turned into C++ values beforehand.
            // The destructor ends the release even if the opening throws.
            ReleasedLock released(*polls);
            // `companies` and `sectors` are moved away and must not be read after this call.
            // `default_macro` is passed twice, for two separate parameters, and both are false
            // once a macro_state was given. The interrupt hook is what allows a long opening to be
            // stopped, in which case the optional comes back empty.
            engine = with_params_from_opening(*seed, std::move(companies), *economy,
                                              economy::CentralBankState{}, std::move(sectors),
                                              *params, default_macro, default_macro,
                                              released.interrupt_hook());
        }
        // Interrupted: the signal handler's exception is set, and nothing was built.
        if (!engine) return nullptr;
        // Held by a unique_ptr while steps that can still fail follow: a refused population
        // returns early, and the state with its engine is then freed without further code.
        // `engine` is moved from here, so the steps below go through `state->engine`.
        auto state = std::make_unique<BindingState>(
            binding::new_state(*std::move(engine), std::move(tickers)));
        // Skipped for a universe of equities only, which leaves the engine as the opening made it.
        // This runs before the population is set, so set_population receives an engine that
        // already has its rate indices.
        if (!roster->rate_indices.empty()) {
            set_rate_instruments(state->engine, rate_indices_of(roster->rate_indices));
        }
        PyObject* population = (*parsed)[4];
        // Left out and None mean the same: the engine keeps no population, and
        // `population_fingerprint` then reads None.
        if (population != nullptr && population != Py_None) {
            // Two failures are kept apart: population_from has already set its Python error when
            // it returns nothing, whereas set_population knows no Python and hands back a text,
            // which has to be raised here.
            auto spec = population_from(population);
            if (!spec) return nullptr;
            // An engaged result is the refusal. The spec is moved in, so it is gone afterwards
            // either way; on a refusal the whole engine is discarded too, and no engine without
            // its requested population escapes.
            if (const auto refused = set_population(state->engine, *std::move(spec))) {
                set_validation_error(refused->text);
                return nullptr;
            }
        }
        // Allocated last so that engine_dealloc does not meet an instance without a state: nothing
        // between here and the assignment of `state` can fail. Should the allocation itself fail,
        // the unique_ptr still owns the state and frees it.
        PyEngine* self = allocate_instance<PyEngine>(type);
        if (self == nullptr) return nullptr;
        // Ownership passes from the unique_ptr to the instance. Using `get()` here would free the
        // state twice, once at the end of this function and once in engine_dealloc.
        self->state = state.release();
        return reinterpret_cast<PyObject*>(self);
    });
}

// ---- Readers ----

PyObject* engine_population_spec(PyObject* self, PyObject*) {
    // The callback receives the state as const, as in the other readers below, so the compiler
    // stops it from assigning to the engine's members. It returns a new reference, or null with an
    // error set.
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return population_spec_to_py(state.engine);
    });
}

// Same shape as the reader above, but for what the participants hold now and not for how they were
// described when the engine was built.
PyObject* engine_population_report(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return population_report_to_py(state.engine);
    });
}

// A single entry, at index 0. The docstring for set_opening_cache_capacity in engine_methods
// repeats the name by hand, so the two have to change together.
constexpr Param CAPACITY_PARAMS[] = {{"entries"}};
constinit Signature CAPACITY{"Engine.set_opening_cache_capacity", CAPACITY_PARAMS};

// A static method in the table, so there is no engine in the unnamed first parameter and no state
// to borrow. The setting belongs to the process: it affects engines built later anywhere in it,
// not one particular engine.
PyObject* engine_set_opening_cache_capacity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CAPACITY.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Read as a signed number on purpose. -1 then arrives as -1 and can be refused by name,
        // where an unsigned conversion would have to fail with a less helpful error or wrap round.
        const auto entries = to_i64((*parsed)[0], parsed->name(0));
        if (!entries) return nullptr;
        // Zero is let through as a valid setting. Without this check the cast below would turn -1
        // into 18446744073709551615, a cache with practically no limit.
        if (*entries < 0) {
            set_validation_error("entries must be 0 or more, got " + std::to_string(*entries));
            return nullptr;
        }
        // The cast cannot change the value: it is at least 0 here, and a non-negative signed
        // 64-bit number fits in an unsigned one.
        opening_cache::set_capacity(static_cast<std::uint64_t>(*entries));
        // None has to be returned as an owned reference like any other result; a plain null would
        // tell Python that an exception is set.
        return Py_NewRef(Py_None);
    });
}

// Static like the setter above, so it can be asked before any engine exists. It reports on the
// cache shared by the process, which means hits and misses from other engines are counted in.
PyObject* engine_opening_cache_info(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        // Read once into a local, so the five figures below come from a single call. Asking again
        // for each one could mix numbers from before and after a build in another thread.
        const opening_cache::CacheInfo info = opening_cache::info();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // The chain stops at the first item that fails, so no further Python calls are made while
        // that exception is set, and it is the one the caller sees.
        const bool is_built =
            put_item(dict.get(), "capacity", PyLong_FromUnsignedLongLong(info.capacity)) &&
            put_item(dict.get(), "entries", PyLong_FromUnsignedLongLong(info.entries)) &&
            put_item(dict.get(), "names", PyLong_FromUnsignedLongLong(info.names)) &&
            put_item(dict.get(), "hits", PyLong_FromUnsignedLongLong(info.hits)) &&
            put_item(dict.get(), "misses", PyLong_FromUnsignedLongLong(info.misses));
        // On success `release` hands the only reference to the caller. On failure the PyRef keeps
        // it and drops the partly filled dict when the function returns.
        return is_built ? dict.release() : nullptr;
    });
}

// ---- Getters ----

PyObject* engine_population_fingerprint(PyObject* self, void*) {
    // None is the answer for an engine without a population, and it is tested before the
    // fingerprint is read, since there is nothing to dereference then.
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const auto& population = state.engine.population;
        return population ? new_str(population->fingerprint) : Py_NewRef(Py_None);
    });
}

PyObject* engine_session_ticks_written(PyObject* self, void*) {
    // Counts the latest session alone, unlike `session_tick`, which counts through the day. After
    // two sessions of 100 minutes in one day this reads 100 and the other 200.
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return PyLong_FromUnsignedLongLong(state.session.ticks);
    });
}

PyObject* engine_day_count(PyObject* self, void*) {
    // The counter's ceiling is 4294967295, which fits an unsigned long even on platforms where
    // that type has 32 bits.
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return PyLong_FromUnsignedLong(state.loop.day_count);
    });
}

PyObject* engine_tickers(PyObject* self, void*) {
    // Reads the binding's own list of names, which covers equities and rate indices alike. A
    // position in it is the index the per-instrument columns use.
    return with_shared(self,
                       [](const BindingState& state) { return new_str_list(state.tickers); });
}

PyObject* engine_model(PyObject* self, void*) {
    // Wraps the parameters the engine itself runs on, not the `model` argument as it was passed,
    // so a preset given by name also comes back as a ModelParams.
    return with_shared(self, [](const BindingState& state) {
        return new_model_params(state.engine.params);
    });
}

PyObject* engine_session_tick(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The optional keeps two cases apart that a plain number would merge: None before the
        // first open, and 0 for a day that is open but has not run a minute yet.
        const std::optional<std::uint32_t> ticks = binding::session_tick(state);
        return ticks ? PyLong_FromUnsignedLong(*ticks) : Py_NewRef(Py_None);
    });
}

// This is the `len` attribute, read as `engine.len`. The slot function below serves `len(engine)`;
// both count the same tickers, so they agree, and a change to one has to be made in the other.
PyObject* engine_len(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyLong_FromSize_t(state.tickers.size());
    });
}

// Returns a number and not an object, because the sequence-length slot reports an error as -1 with
// an exception set instead of as null. As the type defines no truth slot, `bool(engine)` also
// comes here, and an engine with zero instruments would count as false.
Py_ssize_t engine_length(PyObject* self) {
    return with_shared(self, [](const BindingState& state) {
        return static_cast<Py_ssize_t>(state.tickers.size());
    });
}

// Meant for telling engines apart at a glance: 40 tickers and 1200 draws read "Engine(40
// instruments, draws=1200)". The count of draws moves as the market runs, so two reprs of one
// engine may differ. It only reads the counter and takes no draw itself.
PyObject* engine_repr(PyObject* self) {
    return with_shared(self, [](const BindingState& state) {
        const std::string text = "Engine(" + std::to_string(state.tickers.size()) +
                                 " instruments, draws=" +
                                 std::to_string(state.engine.generators.draws_consumed()) + ")";
        return new_str(text);
    });
}

// Makes the value of the class attribute FACTORS and is called from engine_type, once for each
// attempt to build the type. The order of the names is that of the C++ table.
PyObject* factor_list() {
    return new_str_list(FACTORS);
}

// ---- Tables ----

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// The flags have to match the real C signature, since the casts hide a mismatch from the compiler:
// METH_NOARGS calls with (self, null), FAST with (self, args, count, keyword names). Each
// docstring starts with a signature and a "--" line, which CPython cuts off and offers to
// `inspect.signature`; nothing checks it against the parser's parameters, so both are edited
// together. Static methods leave out `$self`. The null row ends the table, and the table must have
// static storage because the type keeps pointers into it.
PyMethodDef engine_methods[] = {
    {"population_spec", engine_population_spec, METH_NOARGS,
     "population_spec($self, /)\n--\n\n"
     "The population's description as a dict of \"fingerprint\" and \"participants\", or "
     "None for an engine without a population. Population(**spec) rebuilds it for "
     "population=."},
    {"population_report", engine_population_report, METH_NOARGS,
     "population_report($self, /)\n--\n\n"
     "Each participant's ledger, one dict per participant; [] without a population."},
    {"open_market", fast_keywords(engine_open_market), FAST,
     "open_market($self, /, *, day=None)\n--\n\n"
     "Open a trading day, labelled `day` (default: the day counter).\n\n"
     "The label stamps the draw log, the day marks and the fills, and the state snapshot and "
     "state hash carry it; nothing that prices reads it, as the model counts the days this "
     "engine has run. draw_log, market_day_layout and explain find days by label: where two "
     "days share one, draw_log gives both and the other two the latest. Refused while a day "
     "is open that no close_market or closing session has ended, a day a restored snapshot "
     "holds open included."},
    {"tick", fast_keywords(engine_tick), FAST,
     "tick($self, /, hour, minute, day_of_week, *, volatility=1.0, news=None, "
     "news_impacts=None, order_flow=None)\n--\n\n"
     "Run one minute and return a TickResult. Neither opens nor closes a day; a minute whose "
     "market status is closed draws nothing.\n\n"
     "Writes no row of the day's tape: a day's tape holds its sessions' minutes only, so a day "
     "that starts with tick calls has a tape without those minutes and without the open's "
     "moves (overnight, fair-value and dividend), which the tick takes."},
    {"run_session", fast_keywords(engine_run_session), FAST,
     "run_session($self, /, hour, minute, day_of_week, ticks, *, volatility=1.0, "
     "close_at_end=False, news=None, news_impacts=None, fills=None, flow_per_tick=None, "
     "order_flow=None)\n--\n\n"
     "Run `ticks` minutes in one call and return the ticks written; the same market as calling "
     "tick minute by minute.\n\n"
     "Opens the day when the market is closed. A session with close_at_end=True closes the "
     "day itself (the daily roll, the macro step, one more day on the counter): call "
     "open_market() next, or run_days. Not close_market(), which would close a second day (one "
     "more on the counter and one more macro step); and a run_session or run_until called "
     "next runs on the closed day and opens none. `fills` reach the market once, on the first "
     "tick; `flow_per_tick` trades on every tick. Starting before "
     "the day's previous session ended raises a RuntimeWarning. The interpreter lock is "
     "released while the minutes run. Ctrl-C stops it between two minutes: the engine and the "
     "order log then hold a session of the minutes that ran, which does not close. Running out "
     "of memory raises MemoryError and may leave a partly run session."},
    {"run_days", fast_keywords(engine_run_days), FAST,
     "run_days($self, /, days, *, hour=9, minute=30, day_of_week=3, ticks_per_day=390, "
     "volatility=1.0, record=True, first_day=None, ledger=None)\n--\n\n"
     "Run `days` whole days and return `days`: each day opens under its label (first_day, "
     "default the day counter, rising by one), runs one session, is recorded when `record`, "
     "and closes.\n\n"
     "After each close `ledger._close(state_hash, snapshot)` receives the day's state hash and, "
     "when `ledger.keeps_snapshots` (a bool, read once), its state snapshot, which does not "
     "count as a copy. The ledger runs while this engine is held, so it cannot call back into "
     "it; its exception ends the run with that day closed."},
    {"run_until", fast_keywords(engine_run_until), FAST,
     "run_until($self, /, *, ticker, above=None, below=None, max_ticks=390, hour=9, minute=30, "
     "day_of_week=3, volatility=1.0)\n--\n\n"
     "Run minutes until the equity's price is strictly above `above` or below `below`: the "
     "position of the tick it fired after, or None when all max_ticks ran.\n\n"
     "Opens the day when the market is closed; logs only that open. After a run_session with "
     "close_at_end=True it opens no day and runs on the closed one: call open_market() first. "
     "Ctrl-C stops it between two minutes, leaving what a call for the minutes that ran "
     "leaves."},
    {"close_market", engine_close_market, METH_NOARGS,
     "close_market($self, /)\n--\n\n"
     "Close the day: the daily roll, the macro step, and one more day on the counter.\n\n"
     "A run_session with close_at_end=True has already closed its day: call open_market() "
     "next, since this would close a second day (one more on the counter and one more macro "
     "step)."},
    {"column", fast_keywords(engine_column), FAST,
     "column($self, /, field)\n--\n\n"
     "One column over every instrument as packed little-endian doubles, in `tickers` order; "
     "\"dividend\" gives the cash dividend each instrument went ex for at the latest open."},
    {"dividends_today", engine_dividends_today, METH_NOARGS,
     "dividends_today($self, /)\n--\n\n"
     "The cash dividend per share each instrument went ex for at the latest open, kept until "
     "the next, as a list of float in `tickers` order; 0.0 where none and on every rate "
     "index."},
    {"distributions", fast_keywords(engine_distributions), FAST,
     "distributions($self, /, day=None)\n--\n\n"
     "The cash dividends declared since the build or the last restore_state, in declaration "
     "order, as an ArrowStream \"distributions\": day (the ex day), instrument_id, "
     "declared_day, ex_day, amount per share, kind \"cash\".\n\n"
     "With `day`, only those going ex on it. One batch, maybe of 0 rows."},
    {"prices", engine_prices, METH_NOARGS,
     "prices($self, /)\n--\n\n"
     "Every instrument's price as packed little-endian doubles, in `tickers` order."},
    {"session_prices", engine_session_prices, METH_NOARGS,
     "session_prices($self, /)\n--\n\n"
     "The last session's price path as packed doubles, ticks x instruments, tick-major; cut "
     "to the ticks it wrote."},
    {"session_volumes", engine_session_volumes, METH_NOARGS,
     "session_volumes($self, /)\n--\n\n"
     "The last session's running volume totals, shaped as session_prices."},
    {"session_mispricing_s", engine_session_mispricing_s, METH_NOARGS,
     "session_mispricing_s($self, /)\n--\n\n"
     "The last session's mispricing_s path, shaped as session_prices."},
    {"list_instrument", fast_keywords(engine_list_instrument), FAST,
     "list_instrument($self, /, instrument)\n--\n\n"
     "List a new equity after the last one, before the rate indices, and return its index. "
     "Every later draw shifts, since the ticks draw per instrument; logged."},
    {"delist", fast_keywords(engine_delist), FAST,
     "delist($self, /, index)\n--\n\n"
     "Remove the equity at `index` with its waiting orders and flows, and return its ticker. "
     "Positions at and above `index` move down one; rate indices cannot be delisted. Logged."},
    {"index_of", fast_keywords(engine_index_of), FAST,
     "index_of($self, /, ticker)\n--\n\n"
     "The position of `ticker` in tickers (case-sensitive), or None."},
    {"index_variance_terms", engine_index_variance_terms, METH_NOARGS,
     "index_variance_terms($self, /)\n--\n\n"
     "The index-variance terms the last VIX update read, as a dict: factor, sector, idio, "
     "crash, crisis, tilt, market_jump, idio_jump, news and k, then total (k times the six "
     "factor terms, plus the three jump and news terms: a variance per session) and implied "
     "(that variance as a VIX: 100 x sqrt(252 x total) x (1 + vix_variance_premium)).\n\n"
     "None on a model with vix_level_identity off; with it on, a new engine already holds its "
     "warm-up's. Not part of the state snapshot or the state hash: a fork copies it, "
     "restore_state leaves this engine's own."},
    {"market_variance_target", engine_market_variance_target, METH_NOARGS,
     "market_variance_target($self, /)\n--\n\n"
     "The market variance target of the last close as (fast, slow), slow None on a model "
     "without a slow component; None before the first close."},
    {"draws_by_stream", engine_draws_by_stream, METH_NOARGS,
     "draws_by_stream($self, /)\n--\n\n"
     "The engine's draw counters, {\"market\": n, \"economy\": n, \"external\": n}: the draws of "
     "those three streams (the economy's since the build), none of the seven others. Counts, "
     "not state: restore_state leaves them as they are. On one schedule the market's count is "
     "the same for every seed, while the economy's can differ."},
    {"surgery_draws", fast_keywords(engine_surgery_draws), FAST | METH_STATIC,
     "surgery_draws(seed, stream, surgery_seed, kinds)\n--\n\n"
     "One draw per entry of `kinds` (\"uniform\" or \"normal\"), in order, from the surgery "
     "generator of (seed, stream, surgery_seed): independent of every engine stream, and the "
     "same on every call and platform. Reads and moves no engine.\n\n"
     "Patch its values into a run with patch_draws to replace chosen draws."},
    {"market_jump_intensity", engine_market_jump_intensity, METH_NOARGS,
     "market_jump_intensity($self, /)\n--\n\n"
     "The threshold the close's market-jump uniform is compared against: "
     "jump_intensity_market, coupled to the economy's VIX over vix_anchor by "
     "jump_vix_coupling. Above 1 every uniform falls under it."},
    {"set_day", fast_keywords(engine_set_day), FAST,
     "set_day($self, /, day)\n--\n\n"
     "Stamp `day` on the draws and the fills until the next open, which stamps its own label "
     "(open_market's `day`, else the day counter): on a new engine, set_day(100) then "
     "run_days(2) labels days 0 and 1. The state snapshot and state hash carry it. Moves no price, as the model counts "
     "the days this engine has run. A day already opened keeps the label its open gave in "
     "day_marks and for explain. A negative day is refused."},
    {"stream_positions", engine_stream_positions, METH_NOARGS,
     "stream_positions($self, /)\n--\n\n"
     "Each of the ten streams' (uniforms, normals) taken so far: the index its next draw of "
     "each kind will take."},
    {"patch_draws", fast_keywords(engine_patch_draws), FAST,
     "patch_draws($self, /, patches)\n--\n\n"
     "Install (stream, kind, index, value) patches: the draw at that address delivers `value` "
     "while the stream still advances there.\n\n"
     "All or nothing: every patch is checked first (a normal finite, a uniform in [0, 1]; 1.0 "
     "fires no event of chance up to 1, but a market jump of intensity above 1 still fires). "
     "A patch at a patched address replaces its value, and restore_state puts the snapshot's "
     "patches in place of all. Not logged."},
    {"draw_patches", engine_draw_patches, METH_NOARGS,
     "draw_patches($self, /)\n--\n\n"
     "Every installed patch as (stream, kind, index, value): streams in id order, uniforms "
     "before normals, ascending index."},
    {"trace_draws", fast_keywords(engine_trace_draws), FAST,
     "trace_draws($self, /, stream, from_day, to_day)\n--\n\n"
     "Record the stream's draws on days from_day to to_day (inclusive). A later trace of the "
     "same stream widens the window to span both, the days between included, and keeps what "
     "was recorded; a day between that has already run stays unrecorded. Not logged."},
    {"draw_log", fast_keywords(engine_draw_log), FAST,
     "draw_log($self, /, stream, from_day, to_day)\n--\n\n"
     "The stream's recorded draws on days from_day to to_day, in draw order, as "
     "((stream, kind, index), value, day, site, tag); [] when the stream records nothing. "
     "restore_state empties every stream's records and keeps the windows."},
    {"day_marks", engine_day_marks, METH_NOARGS,
     "day_marks($self, /)\n--\n\n"
     "One dict per day opened since the build or the last restore_state (which empties the "
     "list): its label, every stream's (uniforms, normals) before the open's own draws, the "
     "active roster positions, the sector count and the ticks run since the open."},
    {"session_news", engine_session_news, METH_NOARGS,
     "session_news($self, /)\n--\n\n"
     "The news drawn at the latest open, one dict each: ticker, sector, price_impact and day. "
     "The day is not the open's label but the day counter while the market is open and one "
     "less once it is closed, so after N closing run_sessions with no open between it reads N "
     "ahead."},
    {"market_day_layout", fast_keywords(engine_market_day_layout), FAST,
     "market_day_layout($self, /, day)\n--\n\n"
     "Where each active company's market-stream normals lie on the latest day opened as `day`: "
     "(company, first, stride, ticks), its normal at tick t being number first + t * stride. "
     "None when no open since the build or the last restore_state carried that label."},
    {"keep_explanations", fast_keywords(engine_keep_explanations), FAST,
     "keep_explanations($self, /, from_day, to_day)\n--\n\n"
     "Keep what explain() needs for the days from_day to to_day: a copy of the engine just "
     "before each of those days' opens, and every stream's draws from the day before. Not "
     "logged.\n\n"
     "A call moves the window and drops nothing: the copies kept for earlier windows stay for "
     "the engine's life, each a whole engine, and every fork carries them; the draw windows "
     "widen to span every window, the days between included, though a day between that has "
     "already run stays unrecorded. So a window moved along with the "
     "run grows by an engine copy a day. To drop them, restore a state_snapshot() into a new "
     "Engine of the same seed, universe and model: it keeps none (nor the order log)."},
    {"explain", fast_keywords(engine_explain), FAST,
     "explain($self, /, ticker, day)\n--\n\n"
     "Hand the company's day to quorvantis.explain with what keep_explanations kept for it: "
     "the window, the kept days, a copy of the engine just before the day's open, the day's "
     "slice of the order log, the tickers at the previous day's open (None when that day was "
     "not kept) and the roster edits since that open. Returns what the explanation module "
     "returns; a ticker not in the roster is not refused (its sector is \"\").\n\n"
     "Kept days outlive a restore_state: after one to an earlier day, the kept days of the "
     "abandoned branch that the new one has not reached are still handed out."},
    {"draw_uniform", engine_draw_uniform, METH_NOARGS,
     "draw_uniform($self, /)\n--\n\n"
     "One uniform in [0, 1) from the external stream, counted and logged (a patch there may "
     "deliver another value)."},
    {"draw_normal", engine_draw_normal, METH_NOARGS,
     "draw_normal($self, /)\n--\n\n"
     "One standard normal from the external stream, counted and logged."},
    {"pin_macro", fast_keywords(engine_pin_macro), FAST,
     "pin_macro($self, /, *, vix=None, federal_funds_rate=None, corporate_bond_yield=None, "
     "inflation_rate=None, qe_pe_boost=None, qe_assets_ratio=None, fear_greed_index=None, "
     "gdp_growth=None, unemployment_rate=None, tariff_rate=None, oil_price=None, cycle=None, "
     "epicentre=None, vix_sets_variance=False, treasury_yield_2y=None, "
     "treasury_yield_10y=None, corporate_spread=None)\n--\n\n"
     "Write today's value of the given macro series; None leaves a series alone.\n\n"
     "Rates are FRACTIONS (0.025 for 2.5%), the units of macro_fields. Under pt-v21 "
     "(macro_pins_hold) the pinned series come out of the next close as pinned and the model "
     "moves them again from the close after; a corporate_spread only nearly, as the close "
     "sets it over the 10-year before pricing the policy path (policy_anticipation), whose "
     "move of the 10-year then comes off it: far, after a pinned inflation_rate. "
     "Without macro_pins_hold that close may move them. Under pt-v21 a vix, "
     "corporate_bond_yield, corporate_spread or cycle pin reprices the equities at once, a "
     "pin of any other series moves no equity price before the next close, and every call "
     "reprices the rate indices; presets before pt-v19 reprice nothing at once. `cycle` "
     "writes the TRUE phase, while macro_state and macro_fields report the published one, so "
     "under a publication lag a value read and written back is not a round trip. "
     "corporate_spread (a fraction in [0, 0.2]) is stored clamped to 0.8 to 6.0 points over "
     "the 10-year. Everything is checked before anything is written; logged."},
    {"fundamentals", engine_fundamentals, METH_NOARGS,
     "fundamentals($self, /)\n--\n\n"
     "(eps, book_value_per_share, revenue_growth): three lists, one value per equity, NaN "
     "where absent."},
    {"fair_values", engine_fair_values, METH_NOARGS,
     "fair_values($self, /)\n--\n\n"
     "The fair value each equity's next tick starts from; NaN where a company does not trade."},
    {"set_fundamentals", fast_keywords(engine_set_fundamentals), FAST,
     "set_fundamentals($self, /, eps, book_value_per_share, revenue_growth)\n--\n\n"
     "Replace every equity's three figures (NaN clears one); prices move from the next tick. "
     "Logged."},
    {"shares_outstanding", engine_shares_outstanding, METH_NOARGS,
     "shares_outstanding($self, /)\n--\n\n"
     "Each equity's share count, in roster order."},
    {"set_shares_outstanding", fast_keywords(engine_set_shares_outstanding), FAST,
     "set_shares_outstanding($self, /, shares)\n--\n\n"
     "Replace every equity's share count (finite, above 0) and its market cap at the standing "
     "price; the float stays. Logged."},
    {"set_vix_target_premium", fast_keywords(engine_set_vix_target_premium), FAST,
     "set_vix_target_premium($self, /, points, half_life_sessions=0.0)\n--\n\n"
     "Replace (not add to) the premium in VIX points that joins each close's VIX target, "
     "fading by half every `half_life_sessions` closes (0.0 holds it). 0 points clears it to "
     "(0.0, 0.0). To add to a premium still fading, read vix_target_premium() and write the "
     "sum. Logged."},
    {"vix_target_premium", engine_vix_target_premium, METH_NOARGS,
     "vix_target_premium($self, /)\n--\n\n"
     "The standing VIX target premium as (points, half_life_sessions); (0.0, 0.0) for none."},
    {"set_vix_target_floor", fast_keywords(engine_set_vix_target_floor), FAST,
     "set_vix_target_floor($self, /, floor)\n--\n\n"
     "Hold each close's VIX target at least at `floor` points until cleared with None. "
     "Logged."},
    {"vix_target_floor", engine_vix_target_floor, METH_NOARGS,
     "vix_target_floor($self, /)\n--\n\n"
     "The VIX target floor in points, or None."},
    {"set_avg_volume", fast_keywords(engine_set_avg_volume), FAST,
     "set_avg_volume($self, /, values)\n--\n\n"
     "Replace avg_volume of every instrument, the equities then the rate indices (finite, "
     "positive). Logged."},
    {"set_opening_cache_capacity", fast_keywords(engine_set_opening_cache_capacity),
     FAST | METH_STATIC,
     "set_opening_cache_capacity(entries)\n--\n\n"
     "Set how many built openings the process keeps; 0 turns the cache off and empties it."},
    {"opening_cache_info", engine_opening_cache_info, METH_NOARGS | METH_STATIC,
     "opening_cache_info()\n--\n\n"
     "The opening cache's capacity, entries, names, hits and misses."},
    {"attribution", fast_keywords(engine_attribution), FAST,
     "attribution($self, /, factor)\n--\n\n"
     "The day's applied contribution of one FACTORS factor to mispricing_s per instrument, as "
     "packed doubles (0.0 on a rate index). A truth column summed over the day gives it."},
    {"garch_innovation", engine_garch_innovation, METH_NOARGS,
     "garch_innovation($self, /)\n--\n\n"
     "The day's noise per name, as packed doubles (0.0 on a rate index), which the per-name "
     "variance steps on at the close (under garch_innovation_commensurate, on its blend with "
     "the name's own noise). Not a decomposition of the price move."},
    {"earnings_calendar", fast_keywords(engine_earnings_calendar), FAST,
     "earnings_calendar($self, /, horizon=63)\n--\n\n"
     "The earnings reactions in the next `horizon` sessions (0 to 2520), one dict each: ticker, "
     "session and sessions_ahead, by session then roster position. Draws nothing."},
    {"earnings_surprises", engine_earnings_surprises, METH_NOARGS,
     "earnings_surprises($self, /)\n--\n\n"
     "The earnings surprise realised at the last open, a log move of fair value, as packed "
     "doubles (0.0 where none and on a rate index)."},
    {"rate_attribution", fast_keywords(engine_rate_attribution), FAST,
     "rate_attribution($self, /, component)\n--\n\n"
     "One rate component (\"carry\", \"duration\", \"convexity\" or \"flow\") of each rate "
     "index's day move, as packed doubles (0.0 on an equity)."},
    {"noise_split", fast_keywords(engine_noise_split), FAST,
     "noise_split($self, /, part)\n--\n\n"
     "One of the three parts of the day's noise (\"market\", \"sector\" or \"idio\") per "
     "instrument, as packed doubles (0.0 on a rate index). The three add up to "
     "garch_innovation(), to rounding: attribution(\"random_noise\") plus the open's "
     "attribution(\"overnight\")."},
    {"fork", fast_keywords(engine_fork), FAST,
     "fork($self, /, count=2)\n--\n\n"
     "`count` independent engines at exactly this state.\n\n"
     "Each copy carries everything this one holds (the recorded days, the order log, the day "
     "state) and starts its copy_count at 0; this engine's copy_count rises by one."},
    {"economy", engine_economy, METH_NOARGS,
     "economy($self, /)\n--\n\n"
     "The economy block of state_snapshot(), and only that, without counting as a copy."},
    {"dividend_states", engine_dividend_states, METH_NOARGS,
     "dividend_states($self, /)\n--\n\n"
     "The \"dividend\" block of state_snapshot(), or None on a model without dividends; not "
     "counted as a copy."},
    {"state_hash", engine_state_hash, METH_NOARGS,
     "state_hash($self, /)\n--\n\n"
     "The SHA-256 state hash as 64 lower-case hexadecimal characters. Not a copy.\n\n"
     "On a model with idiosyncratic volatility the bytes hashed also hold the jump memory "
     "(state_snapshot()'s idio_jump_memory: last_jump, then last_expected_variance, each as "
     "a count and its values), right after idio_jump_var_pending: two states that differ only "
     "there run differently, so they hash apart.\n\n"
     "Engines restored from one snapshot hash alike, even when built on universes that differ "
     "beyond their tickers: see restore_state."},
    {"state_snapshot", engine_state_snapshot, METH_NOARGS,
     "state_snapshot($self, /)\n--\n\n"
     "The engine's state as one dict, for restore_state. Counts as a copy.\n\n"
     "It holds every column, the generators' positions, the economy and the day in "
     "progress; not the recorded days, the order log or the universe's sectors, and its "
     "fundamentals and share counts only where a setter changed them."},
    {"restore_state", fast_keywords(engine_restore_state), FAST,
     "restore_state($self, /, snapshot)\n--\n\n"
     "Put the engine back into the state of a state_snapshot() dict, or refuse and change "
     "nothing.\n\n"
     "Restore into an engine built with the snapshot's seed, universe, model and population: "
     "of these only the model, the population and the tickers are checked. A snapshot holds "
     "no sectors, and fundamentals and share counts only where a setter changed them, so one "
     "taken on random_instruments(10, seed=2) restores into an engine on "
     "random_instruments(10, seed=1), the state hashes then match, and the two run apart from "
     "the next day.\n\n"
     "Counts as a copy once the argument is a dict, refused or not. Empties distributions() "
     "and day_marks(); keeps the recorded days and the order log. A day the snapshot holds "
     "open stays open: open_market() and run_days() refuse it until it closes, as they would "
     "on the engine that took it. Two things a snapshot cannot tell: at day_count 4294967295, "
     "where a close no longer moves the counter, a day closed by a closing session also reads "
     "as open (close_market() ends it); and where the day ran tick() minutes, the refusal "
     "counts them among the ticks it has run unless this engine handed out the state.\n\n"
     "A later record() holds the day as it was run to the restored state. Restoring a "
     "state this engine handed out earlier the same day (by state_snapshot() or to a ledger; "
     "a fork also holds those its engine handed out before the fork) takes the day back to "
     "it, whichever engine's snapshot of that state is given: the day then records as the "
     "straight run does, row by row, and a session that runs its minutes again warns as it "
     "would have there. After any other state (from another day, from a run this engine did "
     "not make, or from a stretch of the day it has since restored away from), a record() "
     "holds the minutes run since the restore."},
    {"record", fast_keywords(engine_record), FAST,
     "record($self, /, day)\n--\n\n"
     "Store the day's paths so far and the macro figures under the label `day` (0 to "
     "4294967295) for the day tables. Logged; changes nothing else, and a label may be "
     "recorded twice.\n\n"
     "A whole day's recorded copy (taken after its last session and before its close, as "
     "run_days records) takes the close's moves (jumps and fair-value shifts, on its last row) "
     "when the day closes; a copy taken mid-day, or before a restore_state, stays as it was."},
    {"clear_recording", engine_clear_recording, METH_NOARGS,
     "clear_recording($self, /)\n--\n\n"
     "Empty the recorded days, the macro rows and the book rows. Not logged."},
    {"bars", fast_keywords(engine_bars), FAST,
     "bars($self, /, *, day=None, minutes=None, grain=None)\n--\n\n"
     "Prices and volume of the recorded days (every one, or those labelled `day`) as an "
     "ArrowStream \"bars\", one batch per day.\n\n"
     "By default one row per tick and instrument (close, volume traded in the tick); "
     "minutes=N or grain=\"day\" gives open, high, low, close and volume per bar. With "
     "nothing recorded, the last session, its rows labelled `day` (0 when None)."},
    {"truth", fast_keywords(engine_truth), FAST,
     "truth($self, /, *, day=None)\n--\n\n"
     "The hidden decomposition of every print of the recorded days (or, with none, the last "
     "session) as an ArrowStream \"truth\": mispricing, fair value, anchor and one column "
     "per FACTORS name, one batch per day.\n\n"
     "A day's tape holds its sessions' minutes only, so a day that starts with tick calls has a "
     "tape without those minutes and without the open's moves. A whole day's recorded copy "
     "takes the close's moves when the day closes (on its last row), so over a day run as "
     "sessions each column sums to attribution(factor)."},
    {"settle_depth_counterfactual", fast_keywords(engine_settle_depth_counterfactual), FAST,
     "settle_depth_counterfactual($self, /, on=True)\n--\n\n"
     "Settle every open minute a second time against unbounded depth, on a book of its own, "
     "taking no draw and changing no price; the prints table then carries unbounded_print and "
     "liquidity_share. Set it before a day's first session: a day whose sessions disagree "
     "drops both columns. Not logged."},
    {"prints", fast_keywords(engine_prints), FAST,
     "prints($self, /, *, day=None)\n--\n\n"
     "How each print of the recorded days (or, with none, the last session) was arrived at, "
     "as an ArrowStream \"prints\", one batch per day.\n\n"
     "The counterfactual columns appear when the depth counterfactual ran; days that differ "
     "in that are refused together. The schema's \"caveat\" says which case holds."},
    {"macro_table", engine_macro_table, METH_NOARGS,
     "macro_table($self, /)\n--\n\n"
     "The macro row of every record() call, in order, as an ArrowStream \"macro\" of one "
     "batch: day, vix, then the rates as fractions and the other figures."},
    {"book", fast_keywords(engine_book), FAST,
     "book($self, /, ticker)\n--\n\n"
     "The instrument's executable book as the next minute would settle it, as a new "
     "OrderBook.\n\n"
     "Detached: trading against it prices a fill and changes nothing here. To trade with this "
     "market use submit, or pass the flow in a later run_session's fills."},
    {"snapshot_book", fast_keywords(engine_snapshot_book), FAST,
     "snapshot_book($self, /, *, day=0, tick=0, levels=10)\n--\n\n"
     "Store up to `levels` price levels a side of every instrument's current book under the "
     "labels `day` and `tick`; the number of rows stored. Takes no draw and is not logged."},
    {"book_table", engine_book_table, METH_NOARGS,
     "book_table($self, /)\n--\n\n"
     "Every stored book level, in store order, as an ArrowStream \"book\" of one batch: day, "
     "tick, instrument_id, side (0 bid, 1 ask), level (0 at the touch), price, size."},
    {"submit", fast_keywords(engine_submit), FAST,
     "submit($self, /, agent, ticker, quantity, *, limit_price=None, order_id=None)\n--\n\n"
     "Place one order for `agent` on the live book and return its report dict: order_id, "
     "agent, ticker, side, requested, filled, average_price, worst_price (the last fill's "
     "price), reference, resting, unfilled, mode and fills.\n\n"
     "A positive quantity buys, a negative one sells; without limit_price it is a market "
     "order and nothing of it waits. A limit remainder waits as \"queue\" (book_resting on) or "
     "\"range\". Without order_id the id is the agent, a hyphen and the order's sequence "
     "number. Refusals raise ValidationError (the quantity, an unknown ticker) or OrderError "
     "(the agent label, the limit price, the order id or sequence, a name the book does not "
     "trade) and change nothing; the shares filled reach the market on the next minute that "
     "is not closed."},
    {"submit_many", fast_keywords(engine_submit_many), FAST,
     "submit_many($self, /, orders)\n--\n\n"
     "Place a step's orders, each a dict with \"agent\", \"ticker\", \"quantity\" and "
     "optionally \"limit_price\" and \"order_id\", and return their reports in processing "
     "order.\n\n"
     "Every dict is read before any order is placed. They are placed by agent label (byte "
     "order), one agent's in list order, each exactly as submit places it; the first refusal "
     "raises, leaving the orders placed before it standing."},
    {"cancel", fast_keywords(engine_cancel), FAST,
     "cancel($self, /, order_id, *, agent=None)\n--\n\n"
     "Remove the waiting orders with this id (of `agent` only, when given); True when any was. "
     "Logged either way."},
    {"open_orders", fast_keywords(engine_open_orders), FAST,
     "open_orders($self, /, agent=None)\n--\n\n"
     "The waiting orders (of `agent` only, when given) in arrival order, as dicts: order_id, "
     "agent, ticker, side, limit_price, quantity, remaining, sequence, mode."},
    {"take_fills", fast_keywords(engine_take_fills), FAST,
     "take_fills($self, /, agent=None)\n--\n\n"
     "Collect the fills of `agent` (every fill when None) in the order they happened, "
     "removing them; other agents' fills stay. Fills of waiting orders made during minutes "
     "arrive only here."},
    {"take_impacts", fast_keywords(engine_take_impacts), FAST,
     "take_impacts($self, /, agent=None)\n--\n\n"
     "Collect the price impacts booked for `agent` (all when None), removing them: agent, "
     "ticker, bought, sold, permanent, transient (only with the impact memory on), day, tick.\n\n"
     "Impacts stay booked until taken, and every state_snapshot, fork and state_hash carries "
     "them. A population can book hundreds or thousands a day, so a run that keeps snapshots "
     "(RunLedger(keeps_snapshots=True)) grows with the square of its days unless this is "
     "called between days: run_days(1, ...) in a loop, take_impacts() after each."},
    {"arrival_order", fast_keywords(engine_arrival_order), FAST,
     "arrival_order($self, /, day, step_of_day, labels)\n--\n\n"
     "The order in which agents with these labels reach the book on one step: byte order "
     "while book_arrival_shuffle is 0, else a shuffle keyed by the seed, the day and the step, "
     "the same on every call. A label's place does not depend on the others, so removing one "
     "keeps the rest in order. Takes no draw."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes the attribute read-only: assigning
// to it raises AttributeError. The last null is the closure handed to the getter as its void
// pointer, which the getters defined above leave unnamed. CPython reads on until the row whose
// name is null, so new rows go before it.
PyGetSetDef engine_getset[] = {
    {"population_fingerprint", engine_population_fingerprint, nullptr,
     "The population's fingerprint, or None without a population.", nullptr},
    {"session_ticks_written", engine_session_ticks_written, nullptr,
     "Ticks the latest session wrote (0 before any).", nullptr},
    {"day_count", engine_day_count, nullptr, "Days closed so far.", nullptr},
    {"tickers", engine_tickers, nullptr,
     "The instruments' tickers: the equities in roster order, then the rate indices.", nullptr},
    {"draws_consumed", engine_draws_consumed, nullptr,
     "Draws taken so far: the market, economy and external counters together.", nullptr},
    {"model_fingerprint", engine_model_fingerprint, nullptr,
     "The model's fingerprint: a shipped preset's name, or \"custom-\" and eight hex digits.",
     nullptr},
    {"vix_anchor", engine_vix_anchor, nullptr,
     "The VIX level, in points, at which the variance couplings read one: the model's "
     "market_vol_vix_anchor, or under vix_level_identity the level this roster's index "
     "implies (set when the engine was built, and by restore_state).",
     nullptr},
    {"model", engine_model, nullptr, "The model this engine runs, as a `ModelParams`.",
     nullptr},
    {"model_params", engine_model_params, nullptr,
     "The model's coefficients as ModelParams.to_dict() gives them, \"name\" first.", nullptr},
    {"session_tick", engine_session_tick, nullptr,
     "Minutes run since the current day's open, or None before the first open; after a "
     "restore_state, the minutes the snapshot's day had run.",
     nullptr},
    {"len", engine_len, nullptr, "The number of instruments, rate indices included.", nullptr},
    {"macro_state", engine_macro_state, nullptr,
     "The macro figures as a Macro: the reported VIX (the stress premium on top of the "
     "economy's), rates as fractions, and the PUBLISHED cycle phase (the true one is in the "
     "state snapshot's economy block; pin_macro writes the true one).\n\n"
     "Built from the engine's values without the constructor's checks, so it never raises "
     "and may hold values Macro(...) would refuse.",
     nullptr},
    {"earnings_anticipation", engine_earnings_anticipation, nullptr,
     "The anticipated earnings level's offset over the earnings cycle's current level; 0.0 "
     "while earnings_anticipation_half_life is off.",
     nullptr},
    {"vix_sets_variance_pending", engine_vix_sets_variance_pending, nullptr,
     "Whether a pin_macro(vix_sets_variance=True) waits for the next close.", nullptr},
    {"crisis_episode", engine_crisis_episode, nullptr,
     "(in_episode, sessions_under, epicentre): epicentre is a sector key, \"none\" for an "
     "episode without one, and None outside an episode.",
     nullptr},
    {"macro_fields", engine_macro_fields, nullptr,
     "The series pin_macro writes, in its units, as a dict of 13: the reported VIX, rates as "
     "fractions (GDP growth as published under gdp_publication_lag), oil in dollars and the "
     "PUBLISHED cycle phase; qe_assets_ratio, corporate_spread and epicentre are not among "
     "them. Under a publication lag the "
     "cycle read here is not the true phase pin_macro writes, so it is not a round trip.",
     nullptr},
    {"rate_instruments", engine_rate_instruments, nullptr,
     "One dict per rate index this engine holds, in roster order, with its fixed terms and its "
     "current mark (level, yield as a fraction, price, avg_volume); [] without rate indices. "
     "Not the module function rate_instruments(), which makes Instruments to list.",
     nullptr},
    {"curve", engine_curve, nullptr,
     "The yield curve as fractions: policy_rate, treasury_2y, treasury_10y, corporate, and "
     "investment_grade while the engine holds rate indices.",
     nullptr},
    {"copy_count", engine_copy_count, nullptr,
     "The number of state_snapshot, fork and restore_state calls on this engine (a "
     "restore_state given a dict counts, refused or not).",
     nullptr},
    {"recorded_days", engine_recorded_days, nullptr,
     "Recorded days held, a label recorded twice counting twice.", nullptr},
    {"recorded_book_rows", engine_recorded_book_rows, nullptr, "Book rows held.", nullptr},
    {"book_live", engine_book_live, nullptr,
     "True when agents trade against a live book: book_shared or book_resting is on.",
     nullptr},
    {"order_log", engine_order_log, nullptr,
     "Every accepted input, oldest first, one dict each: \"op\", the method it replays "
     "through, then its arguments by name.\n\n"
     "An entry replays as getattr(engine, op)(**arguments) on an engine built with the same "
     "arguments, except: "
     "pin_macro's arguments are under \"fields\"; list_instrument's make the Instrument(...) "
     "it takes; a news item is a dict to make News(**item) of; order_flow, flow_per_tick and "
     "fills hold [bought, sold] lists, passed back as tuples; a None among set_fundamentals' "
     "figures is a NaN to pass back.\n\n"
     "A run that used run_until, news_impacts, patch_draws or restore_state cannot be replayed "
     "from the log alone: run_until logs only its open, and no entry holds news impacts, draw "
     "patches or restored state.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With a new slot and no init slot, Python falls back on `object.__init__`, which ignores the
// keyword arguments because `__new__` is overridden; they are parsed once, in engine_new. Function
// pointers travel as void pointers, so the compiler does not check that a function fits its slot.
// The row with slot 0 ends the list.
PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Engine(*, seed, universe, macro_state=None, model=None, population=None)\n"
                    "--\n\n"
                    "One simulated market: the instruments of `universe` (companies, and the "
                    "rate indices of rate_instruments()) priced one minute at a time by the "
                    "model (a ModelParams or a preset's name; pt-v21 by default), with its "
                    "macro economy, from `seed`, bit for bit the same on every run. Drive it "
                    "by days: open_market(), then tick() or run_session(), then "
                    "close_market() (or close_at_end=True on the last run_session); or "
                    "run_days(). Read prices(), bars(), truth() and the other tables; trade "
                    "with submit(); keep or compare states with "
                    "state_snapshot(), restore_state(), fork() and state_hash().\n\n"
                    "`macro_state`, a Macro, is where the economy's prehistory starts; None "
                    "starts at Macro()'s figures in a cycle phase drawn from the seed (while "
                    "cycle_stationary_opening is on). A given state keeps its phase, so "
                    "macro_state=Macro() is another market than None. The engine opens at the "
                    "figures the prehistory reaches: Macro(vix=30.0) opens at the VIX of "
                    "Macro() to seven digits. A given state skips the opening cache, so every "
                    "such build plays the prehistory and warm-up again.\n\n"
                    "Class attributes:\n"
                    "  FACTORS: the names of the factors attribution() and truth() split a "
                    "day's mispricing move into, in their order.\n"
                    "  RATE_COMPONENTS: the parts of a rate index's day move that "
                    "rate_attribution() names, in their order.\n"
                    "  STATE_SCHEMA: the layout version of state_snapshot()'s dict, which "
                    "restore_state() reads.\n\n"
                    "A call that runs out of memory inside the engine's own step (an open, a "
                    "minute, a session loop, a close, the macro step) raises MemoryError, and "
                    "the engine may then hold that step partly done.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_sq_length, reinterpret_cast<void*>(engine_length)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Engine, and IMMUTABLETYPE stops it
// from setting attributes on the class. The garbage-collector flag is absent too: were PyEngine
// ever to hold a Python object that can point back at the engine, the type would need that flag
// and a traverse function, or such a cycle would never be freed.
PyType_Spec engine_spec = {
    .name = "quorvantis._core.Engine",
    .basicsize = sizeof(PyEngine),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = engine_slots,
};

}  // namespace

// Builds the type on the first call and returns the same one afterwards, so type checks against it
// stay valid for the life of the process. Returns null with an error set when the build fails, and
// a later call then tries again from the start.
PyTypeObject* engine_type() {
    // A filled cell means a finished type: the failure path below empties it again, so a class
    // that lacks some of its constants is not handed out by a later call.
    if (engine_type_cell != nullptr) return reinterpret_cast<PyTypeObject*>(engine_type_cell);
    PyTypeObject* type = type_from_spec(engine_type_cell, engine_spec);
    if (type == nullptr) return nullptr;
    // These constants are added after the type exists because a spec has no slot for plain class
    // attributes. The chain stops at the first failure, so the values after it are not even
    // created and the first exception stays the one reported.
    if (set_class_attribute(type, "STATE_SCHEMA", engine_state_schema()) < 0 ||
        set_class_attribute(type, "FACTORS", factor_list()) < 0 ||
        set_class_attribute(type, "RATE_COMPONENTS", engine_rate_components()) < 0) {
        // Without this the cell would keep a type lacking STATE_SCHEMA, FACTORS or
        // RATE_COMPONENTS, and the test at the top would return it as finished on the next call.
        // Py_CLEAR sets the cell to null before it drops the reference.
        Py_CLEAR(engine_type_cell);
        return nullptr;
    }
    return type;
}

// Asking for the type here is what triggers its first build, when the module is being set up. If
// that build failed, add_type is given null while the error is still set.
int add_engine_type(PyObject* module) { return add_type(module, "Engine", engine_type()); }

// Turns a row of doubles into a Python list of the same length and order. With `nan_as_none`,
// {1.5, NaN} becomes [1.5, None]; without it, [1.5, nan]. Only NaN is translated, so an infinity
// stays a float in both modes.
PyObject* float_list(std::span<const double> values, bool nan_as_none) {
    // Each call of the lambda has to return an owned reference, which is why None goes through
    // Py_NewRef while PyFloat_FromDouble already makes a new object. NaN is found with
    // `std::isnan` because it compares unequal even to itself.
    return new_list_of(values, [nan_as_none](double value) {
        return nan_as_none && std::isnan(value) ? Py_NewRef(Py_None) : PyFloat_FromDouble(value);
    });
}

}  // namespace qv::py
