// The extension module quorvantis._core_testing: the hooks through which the tests reach the
// binding's helpers with hostile input, built only for the tests and never shipped. It links the
// same binding code as _core and takes _core's classes and exceptions, so the hooks read and make
// the very objects the published module does.
//
//     from quorvantis import _core_testing as testing
//     testing.throw_released()           -> MemoryError, raised with the lock retaken
//     testing.read_numbers([1, 2.5])     -> [1.0, 2.5], as the binding reads caller containers
//     testing.class_attribute()          -> a class whose VALUE is ("kept", 1)
//     testing.engine_args(universe=...)  -> what an Engine makes of its arguments
//     testing.session_inputs(news=...)   -> what a tick makes of its inputs

#include "economy/state.h"
#include "engine/engine.h"
#include "engine/population_state.h"
#include "params.h"
#include "python/arrow.h"
#include "python/batch.h"
#include "python/book.h"
#include "python/engine_args.h"
#include "python/game_rng.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "python/news.h"
#include "python/population_spec.h"
#include "python/support.h"
#include "python/valuation.h"
#include "rates.h"
#include "sectors.h"
#include "universe.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

// ---- The lock and caller containers ----

PyObject* module_throw_released(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        const ReleasedLock released;
        std::rethrow_exception(std::make_exception_ptr(std::bad_alloc()));
    });
}

constexpr ArgName READ_NUMBERS_ARG{"read_numbers", "container"};

// [(key, float), ...] of a dict, or [float, ...] of a sequence, read as every Engine argument is.
PyObject* module_read_numbers(PyObject*, PyObject* container) {
    return guarded([&]() -> PyObject* {
        PyRef numbers = PyRef::steal(PyList_New(0));
        if (!numbers) return nullptr;
        if (PyDict_Check(container)) {
            const bool is_read = for_each_item(container, [&](PyObject* key, PyObject* value) {
                const auto number = to_f64(value, READ_NUMBERS_ARG);
                if (!number) return false;
                const PyRef pair = PyRef::steal(Py_BuildValue("(Od)", key, *number));
                return pair && PyList_Append(numbers.get(), pair.get()) == 0;
            });
            return is_read ? numbers.release() : nullptr;
        }
        const auto items = SequenceItems::of(container, READ_NUMBERS_ARG, "a sequence or a dict");
        if (!items) return nullptr;
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto number = to_f64((*items)[i], READ_NUMBERS_ARG);
            if (!number) return nullptr;
            const PyRef item = PyRef::steal(PyFloat_FromDouble(*number));
            if (!item || PyList_Append(numbers.get(), item.get()) < 0) return nullptr;
        }
        return numbers.release();
    });
}

PyType_Slot frozen_slots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable class with one class attribute, VALUE.")},
    {0, nullptr},
};

PyType_Spec frozen_spec = {
    .name = "quorvantis._core_testing._Frozen",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = frozen_slots,
};

// A new immutable class whose VALUE is ("kept", 1), set as the Engine's class attributes are.
PyObject* module_class_attribute(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        PyRef type = PyRef::steal(PyType_FromSpec(&frozen_spec));
        if (!type) return nullptr;
        if (set_class_attribute(reinterpret_cast<PyTypeObject*>(type.get()), "VALUE",
                                Py_BuildValue("(si)", "kept", 1)) < 0) {
            return nullptr;
        }
        return type.release();
    });
}

// ---- An Engine's arguments ----
// The conversions an Engine's construction runs, in its order, without building an engine.

struct Figure {
    const char* name;
    double value;
};

// Adds each figure to `dict` as a float; false with the error set.
bool put_figures(PyObject* dict, std::span<const Figure> figures) {
    return std::all_of(figures.begin(), figures.end(), [dict](const Figure& figure) {
        return put_item(dict, figure.name, PyFloat_FromDouble(figure.value));
    });
}

PyObject* economy_dict(const economy::EconomyState& economy) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const Figure figures[] = {
        {"federal_funds_rate", economy.federal_funds_rate},
        {"corporate_bond_yield", economy.corporate_bond_yield},
        {"inflation_rate", economy.inflation_rate},
        {"fear_greed_index", economy.fear_greed_index},
        {"vix", economy.vix},
        {"qe_pe_boost", economy.qe_pe_boost},
        {"qe_assets_ratio", economy.qe_assets_ratio},
        {"treasury_yield_10y", economy.treasury_yield_10y},
        {"gdp_growth", economy.gdp_growth},
        {"unemployment_rate", economy.unemployment_rate},
    };
    if (!put_figures(dict.get(), figures) ||
        !put_item(dict.get(), "cycle_phase",
                  new_str(economy::cycle_phase_name(economy.cycle_phase)))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* rate_index_dict(const RateInstrument& index) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !put_item(dict.get(), "ticker", new_str(index.spec.ticker))) return nullptr;
    const Figure figures[] = {
        {"level", index.level},
        {"marked_yield", index.marked_yield},
        {"price", index.price},
        {"avg_volume", index.avg_volume},
        {"units_outstanding", index.units_outstanding},
        {"duration", index.spec.duration},
    };
    return put_figures(dict.get(), figures) ? dict.release() : nullptr;
}

std::vector<std::string> ids_of(std::span<const TickCompany> companies) {
    std::vector<std::string> ids;
    ids.reserve(companies.size());
    for (const TickCompany& company : companies) ids.push_back(company.id);
    return ids;
}

constexpr Param ENGINE_ARGS_PARAMS[] = {
    {"universe", true, false},
    {"model", true, false},
    {"macro_state", true, false},
    {"field", true, false},
};
constinit Signature ENGINE_ARGS{"engine_args", ENGINE_ARGS_PARAMS};

PyObject* module_engine_args(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = ENGINE_ARGS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::vector<InstrumentInit> universe;
        if (parsed->has(0)) {
            auto listed = instruments_from((*parsed)[0], parsed->name(0));
            if (!listed) return nullptr;
            universe = std::move(*listed);
        }
        const auto model = model_params_from((*parsed)[1]);
        if (!model) return nullptr;
        const auto economy = economy_from((*parsed)[2], parsed->name(2));
        if (!economy) return nullptr;
        const auto roster = split_roster(universe);
        if (!roster) return nullptr;
        PyRef field = PyRef::borrow(Py_None);
        if (parsed->has(3)) {
            const auto name = to_str((*parsed)[3], parsed->name(3));
            if (!name) return nullptr;
            const auto parsed_field = parse_field(*name);
            if (!parsed_field) return nullptr;
            field = PyRef::steal(PyLong_FromLong(static_cast<long>(*parsed_field)));
        }
        PyRef result = PyRef::steal(PyDict_New());
        if (!result) return nullptr;
        const std::vector<TickCompany> companies = companies_of(roster->equities);
        const std::vector<RateInstrument> rate_indices = rate_indices_of(roster->rate_indices);
        const bool is_built =
            put_item(result.get(), "companies", new_str_list(ids_of(companies))) &&
            put_item(result.get(), "tickers", new_str_list(tickers_of(roster->equities))) &&
            put_item(result.get(), "sector_names", new_str_list(sector_names())) &&
            put_item(result.get(), "rate_indices",
                     new_list_of(std::span<const RateInstrument>(rate_indices),
                                 rate_index_dict)) &&
            put_item(result.get(), "model", new_model_params(*model)) &&
            put_item(result.get(), "economy", economy_dict(*economy)) &&
            put_item(result.get(), "field", field.release());
        return is_built ? result.release() : nullptr;
    });
}

// ---- A session's inputs ----
// The session inputs converted against a given ticker list, and a population installed on an
// engine assembled from those names, without building an Engine.

std::optional<std::vector<std::string>> texts_from(PyObject* object, ArgName arg) {
    std::vector<std::string> texts;
    const auto items = SequenceItems::of(object, arg, "a list of str");
    if (!items) return std::nullopt;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto text = to_str((*items)[i], arg);
        if (!text) return std::nullopt;
        texts.emplace_back(*text);
    }
    return texts;
}

PyObject* events_to_py(std::span<const market::NewsEvent> events) {
    return new_list_of(events, [](const market::NewsEvent& event) {
        return Py_BuildValue("(NNN)", new_optional_str(event.ticker),
                             new_optional_str(event.sector),
                             new_optional_float(event.price_impact));
    });
}

PyObject* impacts_to_py(std::span<const market::NewsImpact> impacts) {
    return new_list_of(impacts, [](const market::NewsImpact& impact) {
        return Py_BuildValue("(NNNdN)", new_str_list(impact.sectors),
                             new_optional_str(impact.ticker), new_optional_str(impact.sector),
                             impact.remaining_impact,
                             PyBool_FromLong(impact.reversal_phase ? 1 : 0));
    });
}

// An engine of one equity per id, each at 100 in its sector, assembled without a build.
Engine hook_engine(const InputNames& names) {
    std::vector<TickCompany> roster;
    for (std::size_t i = 0; i < names.ids.size(); ++i) {
        InstrumentInit listed;
        listed.ticker = names.tickers[i];
        listed.sector = names.sectors[i];
        listed.initial_price = 100.0;
        listed.shares_outstanding = 1e6;
        roster.push_back(to_tick_company(listed, i));
    }
    std::vector<std::string> sector_keys;
    for (const SectorSpec& row : SECTORS) sector_keys.emplace_back(row.key);
    return assemble_engine(7, std::move(roster), economy::create_initial_economy_state({}),
                           economy::CentralBankState{}, std::move(sector_keys),
                           *ModelParams::preset(DEFAULT_PRESET));
}

constexpr Param SESSION_INPUTS_PARAMS[] = {
    {"news", true, false},    {"news_impacts", true, false}, {"flow", true, false},
    {"population", true, false}, {"tickers", true, false}, {"ids", true, false},
    {"sectors", true, false},
};
constinit Signature SESSION_INPUTS{"session_inputs", SESSION_INPUTS_PARAMS};

PyObject* module_session_inputs(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = SESSION_INPUTS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::vector<std::string> lists[3] = {{"AAA", "BBB", "UST10Y"},
                                             {"AAA-0", "BBB-1"},
                                             {"technology", "energy"}};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!parsed->has(4 + i) || (*parsed)[4 + i] == Py_None) continue;
            auto given = texts_from((*parsed)[4 + i], parsed->name(4 + i));
            if (!given) return nullptr;
            lists[i] = std::move(*given);
        }
        const bool is_known_sector = std::all_of(
            lists[2].begin(), lists[2].end(),
            [](const std::string& key) { return sectors::by_key(key) != nullptr; });
        if (lists[1].size() > lists[0].size() || lists[2].size() != lists[1].size() ||
            !is_known_sector) {
            set_validation_error("ids must not outnumber tickers, and sectors are one key per id");
            return nullptr;
        }
        const InputNames names{lists[0], lists[1], lists[2]};
        auto news = build_news((*parsed)[0], names, parsed->name(0));
        if (!news) return nullptr;
        const auto impacts = build_impacts((*parsed)[1], names, parsed->name(1));
        if (!impacts) return nullptr;
        const auto flow = build_flow((*parsed)[2], names, parsed->name(2));
        if (!flow) return nullptr;
        Engine engine = hook_engine(names);
        if (parsed->has(3) && (*parsed)[3] != Py_None) {
            auto spec = population_from((*parsed)[3]);
            if (!spec) return nullptr;
            if (const auto refusal = set_population(engine, std::move(*spec))) {
                set_refusal(*refusal);
                return nullptr;
            }
        }
        const std::vector<NewsTriple> triples = news_log_form(*news, names);
        PyRef result = PyRef::steal(PyDict_New());
        const bool is_built =
            result && put_item(result.get(), "news", events_to_py(*news)) &&
            put_item(result.get(), "news_log", news_triples_to_py(triples)) &&
            put_item(result.get(), "news_impacts", impacts_to_py(*impacts)) &&
            put_item(result.get(), "flow", flow_to_py(*flow)) &&
            put_item(result.get(), "population_spec", population_spec_to_py(engine)) &&
            put_item(result.get(), "population_report", population_report_to_py(engine));
        return is_built ? result.release() : nullptr;
    });
}

// ---- Registration ----

PyMethodDef testing_methods[] = {
    {"throw_released", module_throw_released, METH_NOARGS,
     "throw_released()\n--\n\n"
     "Raise MemoryError from a std::bad_alloc thrown while the interpreter lock is released."},
    {"read_numbers", module_read_numbers, METH_O,
     "read_numbers(container, /)\n--\n\n"
     "The numbers of a sequence, or the (key, number) pairs of a dict, read as the binding "
     "reads caller containers."},
    {"class_attribute", module_class_attribute, METH_NOARGS,
     "class_attribute()\n--\n\n"
     "A new immutable class whose class attribute VALUE is set as the Engine's are."},
    {"engine_args", fast_keywords(module_engine_args), METH_FASTCALL | METH_KEYWORDS,
     "engine_args(*, universe=None, model=None, macro_state=None, field=None)\n--\n\n"
     "What an Engine's construction makes of these arguments, in its order, without building "
     "one: companies (ids), tickers, sector_names, rate_indices, model, economy (percent) and "
     "field (its code)."},
    {"session_inputs", fast_keywords(module_session_inputs), METH_FASTCALL | METH_KEYWORDS,
     "session_inputs(*, news=None, news_impacts=None, flow=None, population=None, "
     "tickers=None, ids=None, sectors=None)\n--\n\n"
     "The session inputs as a tick would build them against `tickers` (default AAA, BBB, "
     "UST10Y), `ids` (AAA-0, BBB-1) and `sectors` (technology, energy), and `population` "
     "installed on an engine of those equities assembled without a build: news (engine "
     "events), news_log, news_impacts (records as tuples), flow, population_spec and "
     "population_report."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT,
    "_core_testing",
    "The binding's test hooks, built for the tests only; the classes are _core's.",
    -1,  // one instance per process, like the test run it serves
    testing_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The adders _core registers its classes with, each of which fills its class's cell. Not
// Engine: its type's maker sets class attributes after making it, which must not run again on
// _core's type, and no hook reads an Engine.
int (*const CLASS_ADDERS[])(PyObject* module) = {
    add_game_rng_type,     add_mispricing_state_type, add_fair_value_type,
    add_order_book_type,   add_fill_type,             add_match_result_type,
    add_price_level_type,  add_sweep_cost_type,       add_model_params_type,
    add_instrument_type,   add_macro_type,            add_tick_result_type,
    add_engine_batch_type, add_news_type,             add_news_impact_type,
    add_arrow_stream_type,
};

// Takes _core's classes and exceptions into this copy of the binding before it makes any of its
// own. Every class cell is filled now, not on first use: the argument readers take an empty cell
// to mean that no instance can exist. The adders fill the cells by registering each class with a
// module object that is then dropped. 0, or -1 with the error set.
int share_core_types() {
    const PyRef core = PyRef::steal(PyImport_ImportModule("quorvantis._core"));
    if (!core) return -1;
    share_types_of(core.get());
    const PyRef scratch = PyRef::steal(PyModule_New("quorvantis._core_testing.classes"));
    if (!scratch) return -1;
    for (const auto add : CLASS_ADDERS) {
        if (add(scratch.get()) < 0) return -1;
    }
    return validation_error_type() != nullptr && order_error_type() != nullptr ? 0 : -1;
}

PyObject* init_module() {
    if (share_core_types() < 0) return nullptr;
    return PyModule_Create(&testing_module);
}

}  // namespace
}  // namespace qv::py

PyMODINIT_FUNC PyInit__core_testing() {
    return qv::py::guarded([]() -> PyObject* { return qv::py::init_module(); });
}
