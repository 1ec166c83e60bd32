// Engine's macro economy, volatility machinery and rate indices, in the units a caller writes
// them in (rates as fractions, the VIX in points).
//
//     engine.pin_macro(vix=30.0, federal_funds_rate=0.05, cycle="peak", corporate_spread=0.02)
//     .curve .macro_state .macro_fields .crisis_episode .rate_instruments .vix_anchor
//     .earnings_anticipation .vix_sets_variance_pending        Engine.RATE_COMPONENTS
//     engine.index_variance_terms(), engine.market_variance_target(),
//     engine.market_jump_intensity(), engine.vix_target_floor(), engine.vix_target_premium()
//     engine.set_vix_target_floor(25.0); engine.set_vix_target_premium(5.0, half_life_sessions=10)

#include "python/engine_macro.h"

#include "binding/macro.h"
#include "binding/record.h"
#include "economy/state.h"
#include "python/engine.h"
#include "python/instrument.h"
#include "python/support.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// Gives the phase as the text from cycle_phase_name, so Python callers see a name and not an enum
// number.
PyObject* new_phase_name(economy::CyclePhase phase) {
    return new_str(economy::cycle_phase_name(phase));
}

}  // namespace

// ---- pin_macro ----

constexpr Param PIN_MACRO_PARAMS[] = {
    {"vix", true, false},
    {"federal_funds_rate", true, false},
    {"corporate_bond_yield", true, false},
    {"inflation_rate", true, false},
    {"qe_pe_boost", true, false},
    {"qe_assets_ratio", true, false},
    {"fear_greed_index", true, false},
    {"gdp_growth", true, false},
    {"unemployment_rate", true, false},
    {"tariff_rate", true, false},
    {"oil_price", true, false},
    {"cycle", true, false},
    {"epicentre", true, false},
    {"vix_sets_variance", true, false},
    {"treasury_yield_2y", true, false},
    {"treasury_yield_10y", true, false},
    {"corporate_spread", true, false},
};
// Positions in the parameter table are the indices engine_pin_macro reads with, so inserting or
// moving a parameter means changing the numbers there too. The object is constinit but not const:
// it is ready before any dynamic initialisation runs, and parse can be called on it as a mutable
// object.
constinit Signature PIN_MACRO{"Engine.pin_macro", PIN_MACRO_PARAMS};

PyObject* engine_pin_macro(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    // All keywords are first gathered in a local MacroPinCall, and the state is touched by a
    // single call at the end. A keyword that fails to convert therefore leaves the economy as it
    // was, even if those before it were valid.
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = PIN_MACRO.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto& a = *parsed;
        binding::MacroPinCall call;
        // The numeric keywords by parameter position; 11 to 13 are cycle, epicentre and the flag.
        const std::pair<std::size_t, std::optional<double>*> numbers[] = {
            {0, &call.vix},
            {1, &call.federal_funds_rate},
            {2, &call.corporate_bond_yield},
            {3, &call.inflation_rate},
            {4, &call.qe_pe_boost},
            {5, &call.qe_assets_ratio},
            {6, &call.fear_greed_index},
            {7, &call.gdp_growth},
            {8, &call.unemployment_rate},
            {9, &call.tariff_rate},
            {10, &call.oil_price},
            {14, &call.treasury_yield_2y},
            {15, &call.treasury_yield_10y},
            {16, &call.corporate_spread},
        };
        for (const auto& [i, field] : numbers) {
            // There are two layers of optional. The outer one is empty when the conversion failed
            // with a Python error set; the inner one is empty when no number was given. With
            // pin_macro(vix=30.0), row 0 stores 30.0 and the other rows store an empty field,
            // which is not the same as pinning 0.0.
            const auto value = to_optional_f64(a[i], a.name(i));
            if (!value) return nullptr;
            *field = *value;
        }
        // The same two layers as for the numbers: the test catches a failed conversion, and the
        // move then stores the inner optional, which may be empty.
        auto cycle = to_optional_string(a[11], a.name(11));
        if (!cycle) return nullptr;
        call.cycle = std::move(*cycle);
        auto epicentre = to_optional_string(a[12], a.name(12));
        if (!epicentre) return nullptr;
        call.epicentre = std::move(*epicentre);
        // The flag has no empty form to convert to, so its presence is tested first. When it is
        // omitted, call keeps the default that MacroPinCall gives it.
        if (a.has(13)) {
            const auto flag = to_strict_bool(a[13], a.name(13));
            if (!flag) return nullptr;
            call.vix_sets_variance = *flag;
        }
        return none_after(binding::pin_macro(state, call));
    });
}

// ---- Readers ----

PyObject* engine_curve(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The curve is computed once and kept, so all rates in the dict belong to the same
        // reading.
        const binding::Curve c = binding::curve(state.engine);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict || !put_item(dict.get(), "policy_rate", PyFloat_FromDouble(c.policy_rate)) ||
            !put_item(dict.get(), "treasury_2y", PyFloat_FromDouble(c.treasury_2y)) ||
            !put_item(dict.get(), "treasury_10y", PyFloat_FromDouble(c.treasury_10y)) ||
            !put_item(dict.get(), "corporate", PyFloat_FromDouble(c.corporate))) {
            return nullptr;
        }
        // This key is present only when the curve has such a value. The other four are always
        // there, so a caller must test for this one before indexing.
        if (c.investment_grade &&
            !put_item(dict.get(), "investment_grade", PyFloat_FromDouble(*c.investment_grade))) {
            return nullptr;
        }
        return dict.release();
    });
}

PyObject* engine_macro_state(PyObject* self, void*) {
    // Uses the same binding::macro_figures as engine_macro_fields, so the object and the dict are
    // two views of one set of figures.
    return with_shared(self, [](const BindingState& state) {
        return new_macro(binding::macro_figures(state.engine));
    });
}

PyObject* engine_macro_fields(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const binding::MacroFigures f = binding::macro_figures(state.engine);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // Only the doubles that come before "cycle" are in this table. The phase is text and is
        // put in after the loop, followed by the two treasury yields, which fixes the key order.
        // The thirteen keys are all keywords of pin_macro, but qe_assets_ratio, corporate_spread,
        // epicentre and vix_sets_variance are accepted there and not reported here.
        const std::pair<const char*, double> before_cycle[] = {
            {"vix", f.vix},
            {"federal_funds_rate", f.federal_funds_rate},
            {"corporate_bond_yield", f.corporate_bond_yield},
            {"inflation_rate", f.inflation_rate},
            {"qe_pe_boost", f.qe_pe_boost},
            {"fear_greed_index", f.fear_greed_index},
            {"gdp_growth", f.gdp_growth},
            {"unemployment_rate", f.unemployment_rate},
            {"tariff_rate", f.tariff_rate},
            {"oil_price", f.oil_price},
        };
        for (const auto& [key, value] : before_cycle) {
            if (!put_item(dict.get(), key, PyFloat_FromDouble(value))) return nullptr;
        }
        if (!put_item(dict.get(), "cycle", new_phase_name(f.cycle)) ||
            !put_item(dict.get(), "treasury_yield_2y", PyFloat_FromDouble(f.treasury_yield_2y)) ||
            !put_item(dict.get(), "treasury_yield_10y", PyFloat_FromDouble(f.treasury_yield_10y))) {
            return nullptr;
        }
        return dict.release();
    });
}

PyObject* engine_vix_anchor(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyFloat_FromDouble(state.engine.volatility.vix_anchor);
    });
}

PyObject* engine_earnings_anticipation(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyFloat_FromDouble(state.engine.economy.earnings_anticipation);
    });
}

PyObject* engine_vix_sets_variance_pending(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) {
        return PyBool_FromLong(state.engine.pending.vix_sets_variance_pending);
    });
}

PyObject* engine_crisis_episode(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const binding::CrisisEpisode c = binding::crisis_episode(state.engine);
        // Both branches yield a reference that the PyRef then owns: a new string, or a counted
        // None when there is no epicentre.
        PyRef epicentre = PyRef::steal(c.epicentre ? new_str(*c.epicentre) : Py_NewRef(Py_None));
        if (!epicentre) return nullptr;
        // N hands the bool's reference to the tuple, while O adds a reference of the tuple's own,
        // so the PyRef can still drop its one on return. Using N for the epicentre would release
        // it twice. K expects exactly an unsigned long long, hence the cast.
        return Py_BuildValue("(NKO)", PyBool_FromLong(c.in_episode),
                             static_cast<unsigned long long>(c.sessions_under), epicentre.get());
    });
}

PyObject* engine_index_variance_terms(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const auto r = binding::index_variance_terms(state.engine);
        // The result is None, not a dict of zeros, when the binding has no terms to give, so
        // callers must test it before indexing.
        if (!r) return Py_NewRef(Py_None);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // The table fixes the key order: the separate terms come first, and total and implied come
        // last. The values are copied from the result unchanged, with no arithmetic here.
        const std::pair<const char*, double> entries[] = {
            {"factor", r->factor},
            {"sector", r->sector},
            {"idio", r->idio},
            {"crash", r->crash},
            {"crisis", r->crisis},
            {"tilt", r->tilt},
            {"market_jump", r->market_jump},
            {"idio_jump", r->idio_jump},
            {"news", r->news},
            {"k", r->k},
            {"total", r->total},
            {"implied", r->implied},
        };
        for (const auto& [key, value] : entries) {
            if (!put_item(dict.get(), key, PyFloat_FromDouble(value))) return nullptr;
        }
        return dict.release();
    });
}

PyObject* engine_market_variance_target(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const auto& targets = state.engine.volatility.market_variance_targets;
        // Two kinds of absence stay apart. With no targets at all the result is None; with a
        // target of 0.04 and no slow target it is a pair whose first item is 0.04 and whose second
        // is the empty form from new_optional_float.
        if (!targets) return Py_NewRef(Py_None);
        // N passes the new object's reference into the tuple. If creating it failed, Py_BuildValue
        // sees the null and fails too, keeping the error already set.
        return Py_BuildValue("(dN)", targets->target, new_optional_float(targets->slow_target));
    });
}

PyObject* engine_market_jump_intensity(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) {
        return PyFloat_FromDouble(binding::market_jump_intensity(state.engine));
    });
}

PyObject* engine_rate_instruments(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The rows are a local value and the span only views them, so they must stay in scope
        // until new_list_of has built the whole list.
        const auto rows = binding::rate_instruments(state.engine);
        return new_list_of(std::span(rows), [](const binding::RateInstrumentRow& row) -> PyObject* {
            PyRef d = PyRef::steal(PyDict_New());
            // Bound before d is checked, which does no harm because it reads only the row. The
            // dict then joins the fixed terms of the spec with the row's current level, yield,
            // price and volume.
            const RateSpec& spec = row.spec;
            if (!d || !put_item(d.get(), "ticker", new_str(spec.ticker)) ||
                !put_item(d.get(), "name", new_str(spec.name)) ||
                !put_item(d.get(), "curve_point", new_str(curve_point_name(spec.curve_point))) ||
                !put_item(d.get(), "duration", PyFloat_FromDouble(spec.duration)) ||
                !put_item(d.get(), "convexity", PyFloat_FromDouble(spec.convexity)) ||
                !put_item(d.get(), "spread_bps", PyFloat_FromDouble(spec.spread_bps)) ||
                !put_item(d.get(), "level", PyFloat_FromDouble(row.level)) ||
                !put_item(d.get(), "yield", PyFloat_FromDouble(row.yield)) ||
                !put_item(d.get(), "price", PyFloat_FromDouble(row.price)) ||
                !put_item(d.get(), "avg_volume", PyFloat_FromDouble(row.avg_volume))) {
                return nullptr;
            }
            return d.release();
        });
    });
}

PyObject* engine_rate_components() {
    // A class attribute has no engine behind it, so this runs under guarded alone and takes no
    // shared access to any state.
    return guarded([]() -> PyObject* {
        return new_str_list(binding::RATE_COMPONENTS);
    });
}

// ---- VIX target ----

constexpr Param FLOOR_PARAMS[] = {{"floor"}};
constinit Signature FLOOR{"Engine.set_vix_target_floor", FLOOR_PARAMS};

PyObject* engine_set_vix_target_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = FLOOR.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // The outer optional reports a conversion failure. The inner one goes on to the binding as
        // it is, so a call that gives no number reaches it as an empty floor and not as 0.0.
        const auto floor = to_optional_f64((*parsed)[0], parsed->name(0));
        if (!floor) return nullptr;
        return none_after(binding::set_vix_target_floor(state, *floor));
    });
}

PyObject* engine_vix_target_floor(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) {
        return new_optional_float(state.engine.policy.vix_target_floor);
    });
}

constexpr Param PREMIUM_PARAMS[] = {{"points"}, {"half_life_sessions", false, false}};
// Points are required and the half-life is not. The positions 0 and 1 in the table are the ones
// the method below reads.
constinit Signature PREMIUM{"Engine.set_vix_target_premium", PREMIUM_PARAMS};

PyObject* engine_set_vix_target_premium(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = PREMIUM.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto points = to_f64((*parsed)[0], parsed->name(0));
        if (!points) return nullptr;
        // An omitted half-life is sent as 0.0, so set_vix_target_premium(5.0) and
        // set_vix_target_premium(5.0, half_life_sessions=0.0) make the same binding call. Both
        // numbers are converted before that call, so a bad half-life does not leave new points
        // behind.
        double half_life = 0.0;
        if (parsed->has(1)) {
            const auto given = to_f64((*parsed)[1], parsed->name(1));
            if (!given) return nullptr;
            half_life = *given;
        }
        return none_after(binding::set_vix_target_premium(state, *points, half_life));
    });
}

PyObject* engine_vix_target_premium(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) {
        const VixTargetPremium& premium = state.engine.policy.vix_target_premium;
        // The pair is in the order of the setter's parameters, points first and then the
        // half-life.
        return Py_BuildValue("(dd)", premium.points, premium.half_life);
    });
}

}  // namespace qv::py
