// The extension module quorvantis._core: start-up, registration and the module functions that
// check seeds, rates and names, and the determinism probe.
//
//     import quorvantis._core as core
//     core.version()                      -> "0.10.2"
//     core.fixed_simulation_digest(size=5, universe_seed=1, seed=7, days=2, ticks=390,
//                                  preset="pt-v21")  -> 64 hex characters
//     core.check_seed(7)                  -> 7
//     core.check_rate("gdp_growth", 0.02) -> 0.02
//     core.sectors(), core.preset_names(), core.model_preset("pt-v21")
//     core.ValidationError, core.OrderError (both ValueError)

#include "engine/simulation_digest.h"
#include "message_format.h"
#include "name_lookup.h"
#include "out_of_memory.h"
#include "params.h"
#include "python/analysis.h"
#include "python/arrow.h"
#include "python/batch.h"
#include "python/book.h"
#include "python/engine.h"
#include "python/engine_functions.h"
#include "python/game_rng.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "python/news.h"
#include "python/support.h"
#include "python/valuation.h"
#include "sectors.h"
#include "units.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include <Python.h>

namespace qv::py {
namespace {

// Builds the `_core` module object and defines the functions that check seeds, rates and names or
// run the determinism digest. A call passes through its `Signature`, which binds the arguments,
// then through one converter per argument, and then into the engine or lookup code; a failed step
// returns null to Python. Import runs the other way: `PyInit__core` calls `init_module`, which
// admits one interpreter per process, and `build_module` then walks `MODULE_ITEMS` in order. The
// finished module is kept in `module_cell`, so a later import gets that same object.
constexpr const char* VERSION = "0.10.2";

// ---- Module functions ----

PyObject* module_version(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return new_str(VERSION); });
}

// The position of an entry here is the index used on `parsed` below, so reordering the table means
// changing those indices too. The `true` flag matches the `*` in the docstring: these arguments
// are given by keyword.
constexpr Param DIGEST_PARAMS[] = {{"size", true}, {"universe_seed", true}, {"seed", true},
                                   {"days", true},  {"ticks", true},         {"preset", true}};
// `constinit` makes the compiler reject this object if it would need code to run at load time, so
// it is ready before the first call whatever the order of static initialisation.
constinit Signature DIGEST{"fixed_simulation_digest", DIGEST_PARAMS};

// Converts the six arguments one at a time, leaving at the first that fails, and only then starts
// the run. Nothing that touches a Python object happens inside the run itself, because the lock is
// released there.
PyObject* module_fixed_simulation_digest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = DIGEST.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // The published conversion order, which decides the error when several are wrong.
        const auto size = to_u64((*parsed)[0], parsed->name(0));
        if (!size) return nullptr;
        const auto seed = seed_from((*parsed)[2], "seed");
        if (!seed) return nullptr;
        const auto days = to_u64((*parsed)[3], parsed->name(3));
        if (!days) return nullptr;
        const auto ticks = to_u64((*parsed)[4], parsed->name(4));
        if (!ticks) return nullptr;
        const auto preset = to_str((*parsed)[5], parsed->name(5));
        if (!preset) return nullptr;
        // Second in the table but converted last: when both `preset` and `universe_seed` are bad,
        // the caller sees the error for `preset`. Moving this line up beside index 1 would change
        // which error is raised.
        const auto universe_seed = seed_from((*parsed)[1], "universe_seed");
        if (!universe_seed) return nullptr;
        const FixedSimulation run{
            .size = *size,
            .universe_seed = *universe_seed,
            .seed = *seed,
            .days = *days,
            .ticks = *ticks,
            .preset = *preset,
        };
        // The run releases the interpreter lock as run_session's loop does, so that a signal
        // another thread sends mid-run is answered between two minutes, not after the last.
        try {
            // The result has two layers: a refusal in the `Outcome`, and inside a success an
            // optional that is empty when the run was interrupted. The lambda ends the life of
            // `released` before anything below touches Python, since setting errors and making
            // strings need the interpreter lock. An exception unwinds through it as well, so the
            // handler also runs after `released` is gone.
            const Outcome<std::optional<std::string>> digest = [&] {
                ReleasedLock released(IfSignalThread{});
                return fixed_simulation_digest(run, released.interrupt_hook());
            }();
            // The refusal has to be tested first, because `value()` has meaning only for a
            // successful outcome. A refusal still needs its Python error set here, whereas an
            // interrupted run already carries one.
            if (!digest) {
                set_refusal(digest.refusal());
                return nullptr;
            }
            // Interrupted: the signal handler's exception is set.
            if (!digest.value()) return nullptr;
            return new_str(*digest.value());
        } catch (const std::bad_alloc&) {
            // size and ticks size what the run holds: its market and a session's tape.
            set_error(PyExc_MemoryError,
                      out_of_memory_text("fixed_simulation_digest",
                                         "size=" + std::to_string(run.size) +
                                             ", ticks=" + std::to_string(run.ticks),
                                         "a market of " + std::to_string(run.size) +
                                             " instruments and a tape of " +
                                             std::to_string(run.ticks) + " ticks"));
            return nullptr;
        }
    });
}

constexpr Param CHECK_RATE_PARAMS[] = {{"name"}, {"fraction"}};
// Both parameters are required and may be given by position, as in `check_rate("gdp_growth",
// 0.02)`.
constinit Signature CHECK_RATE{"check_rate", CHECK_RATE_PARAMS};

PyObject* module_check_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CHECK_RATE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto name = to_str((*parsed)[0], parsed->name(0));
        if (!name) return nullptr;
        const auto fraction = to_f64((*parsed)[1], parsed->name(1));
        if (!fraction) return nullptr;
        // The limits live in `units::check_rate`; this wrapper only converts the arguments and
        // turns a refusal into a Python error. Change a range there, and the docstring of
        // `CHECK_RATE_DEF` with it.
        const Outcome<double> checked = units::check_rate(*name, *fraction);
        if (!checked) {
            set_refusal(checked.refusal());
            return nullptr;
        }
        return PyFloat_FromDouble(checked.value());
    });
}

// `name` is the optional one. It changes only the wording of the error, so a host can have its own
// argument named when it checks a seed.
constexpr Param CHECK_SEED_PARAMS[] = {{"value"}, {"name", false, false}};
constinit Signature CHECK_SEED{"check_seed", CHECK_SEED_PARAMS};

PyObject* module_check_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CHECK_SEED.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::string_view name = "seed";
        // Only an absent `name` falls back to "seed". An explicit None is passed to `to_str` like
        // any other value, unlike in `model_preset`, where None selects the default.
        if (parsed->has(1)) {
            const auto given = to_str((*parsed)[1], parsed->name(1));
            if (!given) return nullptr;
            name = *given;
        }
        // The name is converted before the value because the value's error quotes it. With both
        // arguments bad, the caller therefore hears about `name` first.
        const auto seed = seed_from((*parsed)[0], name);
        if (!seed) return nullptr;
        // The unsigned conversion matters for the upper half of the range: a seed of 2**63 would
        // come back negative through a signed one.
        return PyLong_FromUnsignedLongLong(*seed);
    });
}

PyObject* module_sectors(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        // The array is sized by `SECTOR_COUNT` and filled in table order, so entry i of the Python
        // list is the key of sector i. It holds views only; the text stays in `SECTORS`.
        std::array<std::string_view, SECTOR_COUNT> keys;
        for (std::size_t i = 0; i < SECTOR_COUNT; ++i) keys[i] = SECTORS[i].key;
        return new_str_list(keys);
    });
}

// Adds `value` under `key`; false with the error set.
bool set_float(PyObject* dict, const char* key, double value) {
    // `PyDict_SetItemString` takes its own reference, so `number` must still drop the one it owns.
    // If the float cannot be made, the `&&` below skips the insertion and the allocation error
    // stays set.
    const PyRef number = PyRef::steal(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

constexpr Param MODEL_PRESET_PARAMS[] = {{"name", false, false}};
constinit Signature MODEL_PRESET{"model_preset", MODEL_PRESET_PARAMS};

PyObject* module_model_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = MODEL_PRESET.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::string_view name = DEFAULT_PRESET;
        // An omitted name and an explicit None both leave `DEFAULT_PRESET` in place, which agrees
        // with the `name=None` shown in the docstring.
        if (parsed->has(0) && (*parsed)[0] != Py_None) {
            const auto given = to_str((*parsed)[0], parsed->name(0));
            if (!given) return nullptr;
            name = *given;
        }
        // An unknown name gives an empty result, not a fallback to the default, and is reported as
        // a ValidationError that names the text the caller gave.
        const auto preset = ModelParams::preset(name);
        if (!preset) {
            set_validation_error(unknown_preset(name));
            return nullptr;
        }
        // A fixed shape that callers hash; the full coefficient set is ModelParams's.
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        const PyRef name_object = PyRef::steal(new_str(name));
        if (!name_object || PyDict_SetItemString(dict.get(), "name", name_object.get()) < 0) {
            return nullptr;
        }
        const ModelParams& p = *preset;
        // A Python dict keeps insertion order, so the order of these calls is part of the fixed
        // shape: the name first, then eight floats, nine entries in all. The `&&` chain stops at
        // the first failure, so no further Python call runs with an error already set.
        const bool ok = set_float(dict.get(), "mispricing_half_life_days",
                                  p.mispricing_half_life_days) &&
                        set_float(dict.get(), "mispricing_phi", p.mispricing_phi) &&
                        set_float(dict.get(), "momentum_theta", p.momentum_theta) &&
                        set_float(dict.get(), "mispricing_cap", p.mispricing_cap) &&
                        set_float(dict.get(), "daily_shock_cap", *carried_read_only("daily_shock_cap")) &&
                        set_float(dict.get(), "crowd_valuation_gain", p.crowd_valuation_gain) &&
                        set_float(dict.get(), "crowd_momentum_gain", p.crowd_momentum_gain) &&
                        set_float(dict.get(), "crowd_lean_cap", p.crowd_lean_cap);
        // `release` hands the only reference to the caller. On failure `dict` keeps it and frees
        // the partly filled dict on return.
        return ok ? dict.release() : nullptr;
    });
}

PyObject* module_preset_names(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return new_str_list(PRESET_NAMES); });
}

// Python function objects keep a pointer to their `PyMethodDef`, so these definitions need static
// storage. In the doc text, the part before the `--` line is what Python reads as the call
// signature; losing that separator would leave the signature as plain text.
PyMethodDef VERSION_DEF = {
    "version", module_version, METH_NOARGS,
    "version()\n--\n\nThe module's version, the same text as `__version__`."};

// `METH_FASTCALL | METH_KEYWORDS` has to match the handler's form: an argument array, a count of
// positional arguments and a tuple of keyword names. `fast_keywords` adapts the pointer to the
// type of the table field, so the compiler does not check the flags against it.
PyMethodDef FIXED_SIMULATION_DIGEST_DEF = {
    "fixed_simulation_digest", fast_keywords(module_fixed_simulation_digest),
    METH_FASTCALL | METH_KEYWORDS,
    "fixed_simulation_digest(*, size, universe_seed, seed, days, ticks, preset)\n--\n\n"
    "The cross-binding determinism probe: one fixed simulation, hashed.\n\n"
    "Builds an engine from `size` generated instruments (`universe_seed`), the shipped preset "
    "`preset` and the default macro start, runs `days` whole trading days of `ticks` minutes "
    "from root seed `seed`, and returns the SHA-256 of the final company prices and the VIX, "
    "federal funds rate, inflation rate, corporate bond yield and fear-greed index as 64 "
    "lower-case hex characters.\n\n"
    "Every surface of the engine calls this one routine, so whether two builds agree is "
    "answered by one implementation rather than by two harnesses kept in step; the macro state "
    "is part of the digest. Ctrl-C stops it between two minutes."};

PyMethodDef CHECK_RATE_DEF = {
    "check_rate", fast_keywords(module_check_rate),
    METH_FASTCALL | METH_KEYWORDS,
    "check_rate(name, fraction)\n--\n\n"
    "Return `fraction` when it is a plausible rate for `name`, else raise ValidationError.\n\n"
    "Rates cross the boundary as fractions (0.025 for 2.5%): -0.05 to 0.5, or -0.1 to 0.5 for "
    "gdp_growth. A value that looks like a percentage gets a hint."};

PyMethodDef CHECK_SEED_DEF = {
    "check_seed", fast_keywords(module_check_seed),
    METH_FASTCALL | METH_KEYWORDS,
    "check_seed(value, name=\"seed\")\n--\n\n"
    "Return `value` as a seed, an int from 0 to 2**64 - 1, else raise ValidationError naming "
    "`name`.\n\nbool and float are refused: True is not a seed, and a float seed has lost its "
    "low bits."};

PyMethodDef SECTORS_DEF = {"sectors", module_sectors, METH_NOARGS,
                           "sectors()\n--\n\nThe twelve sector keys, in sector order."};

PyMethodDef MODEL_PRESET_DEF = {
    "model_preset", fast_keywords(module_model_preset),
    METH_FASTCALL | METH_KEYWORDS,
    "model_preset(name=None)\n--\n\n"
    "The mispricing and crowd coefficients of a shipped preset (default \"pt-v21\") as a dict "
    "of nine entries: its name and eight floats.\n\nThe shape is fixed; ModelParams serves the "
    "full coefficient set."};

PyMethodDef PRESET_NAMES_DEF = {"preset_names", module_preset_names, METH_NOARGS,
                                "preset_names()\n--\n\nThe shipped preset names, oldest first."};

// ---- Registration ----

int add_function(PyObject* module, PyMethodDef& def) {
    // The module's name is passed on to the new function, where it becomes `__module__`. Fetching
    // it from the module object keeps it in step with the definition.
    const PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    const PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function) return -1;
    // `PyModule_AddObjectRef` does not steal the reference, so `function` releases its own at
    // return and the module keeps the other.
    return PyModule_AddObjectRef(module, def.ml_name, function.get());
}

int add_exception(PyObject* module, const char* name, PyObject* type) {
    // A null `type` means that making the exception class failed, and the module must not be given
    // a null attribute; -1 stops `build_module`.
    return type == nullptr ? -1 : PyModule_AddObjectRef(module, name, type);
}

int add_validation_error(PyObject* module) {
    return add_exception(module, "ValidationError", validation_error_type());
}

int add_order_error(PyObject* module) {
    return add_exception(module, "OrderError", order_error_type());
}

int add_version(PyObject* module) { return PyModule_AddStringConstant(module, "__version__", VERSION); }

// One item of the module: a function, or anything else with its own adder.
struct ModuleItem {
    // An entry sets exactly one of the two pointers. `build_module` looks at `function` first and
    // otherwise calls `add` without testing it, so an entry with both null would crash on import.
    PyMethodDef* function;
    int (*add)(PyObject* module);
};

// The module's attributes in their published order: callers and documentation list them so.
const ModuleItem MODULE_ITEMS[] = {
    {nullptr, add_game_rng_type},
    {&VERSION_DEF, nullptr},
    {&FIXED_SIMULATION_DIGEST_DEF, nullptr},
    {&CHECK_RATE_DEF, nullptr},
    {&CHECK_SEED_DEF, nullptr},
    {&FAIR_VALUE_DEF, nullptr},
    {&SECTORS_DEF, nullptr},
    {&STEP_MISPRICING_DAILY_DEF, nullptr},
    {&APPLY_MISPRICING_DEF, nullptr},
    {&CHARACTERISTIC_ROOT_MODULI_DEF, nullptr},
    {&CROWD_ADJUSTED_ROOT_MODULI_DEF, nullptr},
    {&IMPULSE_RESPONSE_DEF, nullptr},
    {&MODEL_PRESET_DEF, nullptr},
    {&PRESET_NAMES_DEF, nullptr},
    {&CALIBRATED_FLOW_DEF, nullptr},
    {&ASSESS_EXTERNAL_FLOW_DEF, nullptr},
    {nullptr, add_mispricing_state_type},
    {nullptr, add_fair_value_type},
    {nullptr, add_order_book_type},
    {nullptr, add_fill_type},
    {nullptr, add_match_result_type},
    {nullptr, add_price_level_type},
    {nullptr, add_sweep_cost_type},
    {nullptr, add_model_params_type},
    {nullptr, add_engine_type},
    {nullptr, add_instrument_type},
    {nullptr, add_macro_type},
    {nullptr, add_tick_result_type},
    {nullptr, add_engine_batch_type},
    {nullptr, add_news_type},
    {nullptr, add_news_impact_type},
    {nullptr, add_arrow_stream_type},
    {&FILLS_STREAM_DEF, nullptr},
    {&MARKET_STATUS_DEF, nullptr},
    {&RANDOM_INSTRUMENTS_DEF, nullptr},
    {&RATE_INSTRUMENTS_DEF, nullptr},
    {&RATE_SPECS_DEF, nullptr},
    {&SECTOR_VOLATILITY_DEF, nullptr},
    {&SECTOR_DAILY_SIGMA_DEF, nullptr},
    {&STATIONARY_SIGMA_DEF, nullptr},
    {&CRISIS_EPICENTRE_SOLVE_DEF, nullptr},
    {nullptr, add_validation_error},
    {nullptr, add_order_error},
    {nullptr, add_version},
};

int build_module(PyObject* module) {
    // Stops at the first item that fails and leaves its error set. The partly filled module is not
    // cleaned up here; `init_module` owns it and drops it.
    for (const ModuleItem& item : MODULE_ITEMS) {
        const int status = item.function != nullptr ? add_function(module, *item.function)
                                                    : item.add(module);
        if (status < 0) return -1;
    }
    return 0;
}

constexpr const char* MODULE_DOC =
    "The compiled extension.\n\n"
    "It is named with a leading underscore because the Python package quorvantis wraps it: the "
    "package re-exports everything defined here and adds the classes better written in Python, "
    "Population and RunLedger.";

// The method table is null because `build_module` adds functions and types together, in one
// published order. The slots are null too, which makes this single-phase initialisation:
// `PyInit__core` returns a finished module.
PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    MODULE_DOC,
    0,  // no per-module state; 0 (not -1) so that a second interpreter reaches PyInit__core
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object, built once; re-imports in this interpreter get the same object.
PyObject* module_cell = nullptr;
// The interpreter that first initialised the module; -1 before that.
std::atomic<std::int64_t> first_interpreter{-1};

// The interpreter check comes before the cached object is looked at, so a module made in one
// interpreter is not handed to another.
PyObject* init_module() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) {
        // An import that returns null without an exception set is itself an error in Python, so a
        // generic one is supplied when the failed call left none.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
        return nullptr;
    }
    // The first import finds -1 and stores its own id. A later import in the same interpreter, say
    // 0, fails the exchange, which loads 0 into `expected`; the ids match and it goes on.
    // Interpreter 1 finds 0 there, which differs from its own id, and gets the ImportError.
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, interpreter) &&
        expected != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvantis._core does not support sub-interpreters: it is loaded in "
                        "another interpreter of this process");
        return nullptr;
    }
    if (module_cell != nullptr) return Py_NewRef(module_cell);

    PyRef module = PyRef::steal(PyModule_Create(&core_module));
    // If building fails, `module` frees the partial object and `module_cell` stays null, so
    // another import in this interpreter builds from the start. The interpreter id claimed above
    // is kept.
    if (!module || build_module(module.get()) < 0) return nullptr;
    // The cell takes a reference of its own, beside the one returned to the importer, so the
    // module stays alive even when Python code drops it.
    module_cell = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace qv::py

// Python finds this function by name: `PyInit_` followed by the last part of the module's dotted
// name, `_core`. Renaming the module means renaming this as well.
PyMODINIT_FUNC PyInit__core() {
    return qv::py::guarded([]() -> PyObject* { return qv::py::init_module(); });
}
