// The Engine's order log: every accepted input, oldest first, as the dicts order_log returns.
//
//     engine.order_log -> [{"op": "open_market"}, {"op": "tick", "hour": 9, ...}, ...]

#include "python/engine_log.h"

#include "python/engine.h"
#include "python/support.h"

#include <cstdint>
#include <span>
#include <variant>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// Builds one dict per news entry, in the order the span holds them. All three keys are written
// unconditionally, so an entry without a ticker or a sector still carries both keys, with the
// absence shown by the value that new_optional_str gives.
PyObject* news_list(std::span<const binding::NewsTriple> news) {
    return new_list_of(news, [](const binding::NewsTriple& entry) -> PyObject* {
        const auto& [ticker, sector, impact] = entry;
        // The PyRef owns the half-built dict, so the early return below drops it. Ownership passes
        // to the list only through release, once all three keys are in.
        PyRef item = PyRef::steal(PyDict_New());
        if (!item || !put_item(item.get(), "ticker", new_optional_str(ticker)) ||
            !put_item(item.get(), "sector", new_optional_str(sector)) ||
            !put_item(item.get(), "price_impact", PyFloat_FromDouble(impact))) {
            return nullptr;
        }
        return item.release();
    });
}

// {ticker: [bought, sold]}, in list order; a later pair for a ticker replaces an earlier one.
PyObject* flow_map(std::span<const market::TickerVolume> flow) {
    // Volumes for a repeated ticker are not summed. Entries AAA 100/50, BBB 5/5, AAA 10/0 give
    // {"AAA": [10.0, 0.0], "BBB": [5.0, 5.0]}; AAA keeps its first place because replacing a dict
    // value does not move the key.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const market::TickerVolume& entry : flow) {
        const PyRef key = PyRef::steal(new_str(entry.ticker));
        const PyRef pair =
            PyRef::steal(Py_BuildValue("[dd]", entry.volume.bought, entry.volume.sold));
        // PyDict_SetItem takes its own references to the key and the value, so both stay in PyRefs
        // here and are dropped at the end of each pass. Releasing them into this call would leak
        // them.
        if (!key || !pair || PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

// Used for the signed calendar fields. Unsigned fields such as ticks and index go through the
// unsigned CPython constructors instead, so a large count cannot turn negative.
PyObject* new_i64(std::int64_t value) { return PyLong_FromLongLong(value); }

// The keys after "op" of each entry kind; false with the error set.
struct EntryKeys {
    // Borrowed: order_entry_to_py owns the dict and drops it when an overload returns false, so
    // the overloads can stop halfway without cleaning up.
    PyObject* d;

    bool operator()(const binding::log_entry::OpenMarket& e) const {
        // The key is left out, not set to None, when the entry carries no day. Day 3 gives {"op":
        // "open_market", "day": 3}; without a day the dict holds "op" alone.
        return !e.carries_day || put_item(d, "day", new_i64(e.day));
    }
    bool operator()(const binding::log_entry::CloseMarket&) const { return true; }
    bool operator()(const binding::log_entry::SetDay& e) const {
        return put_item(d, "day", new_i64(e.day));
    }
    bool operator()(const binding::log_entry::Tick& e) const {
        // Dicts keep insertion order, so the order of this chain is the key order a reader sees.
        // The && also stops at the first failure, so no further Python object is built while an
        // error is pending.
        return put_item(d, "hour", new_i64(e.hour)) && put_item(d, "minute", new_i64(e.minute)) &&
               put_item(d, "day_of_week", new_i64(e.day_of_week)) &&
               put_item(d, "volatility", PyFloat_FromDouble(e.volatility)) &&
               put_item(d, "news", news_list(e.news)) &&
               put_item(d, "order_flow", flow_map(e.order_flow));
    }
    bool operator()(const binding::log_entry::RunSession& e) const {
        return put_item(d, "hour", new_i64(e.hour)) && put_item(d, "minute", new_i64(e.minute)) &&
               put_item(d, "day_of_week", new_i64(e.day_of_week)) &&
               put_item(d, "ticks", PyLong_FromUnsignedLongLong(e.ticks)) &&
               put_item(d, "volatility", PyFloat_FromDouble(e.volatility)) &&
               put_item(d, "close_at_end", PyBool_FromLong(e.close_at_end)) &&
               put_item(d, "news", news_list(e.news)) &&
               put_item(d, "flow_per_tick", flow_map(e.flow_per_tick)) &&
               put_item(d, "fills", flow_map(e.fills));
    }
    bool operator()(const binding::log_entry::PinMacro& e) const {
        // The pinned values go in a dict of their own under "fields". Its numeric part has just
        // the names the entry lists, so an unpinned number is absent.
        PyRef fields = PyRef::steal(PyDict_New());
        if (!fields) return false;
        for (const auto& [name, value] : e.fields) {
            if (!put_item(fields.get(), name.c_str(), PyFloat_FromDouble(value))) return false;
        }
        // Cycle, epicentre and the flag are each skipped when unset, and a flag that is written
        // has the value True. The inner dict is released into the outer one as the last step;
        // until then a failure leaves it with its PyRef.
        return (!e.cycle || put_item(fields.get(), "cycle", new_str(*e.cycle))) &&
               (!e.epicentre || put_item(fields.get(), "epicentre", new_str(*e.epicentre))) &&
               (!e.vix_sets_variance ||
                put_item(fields.get(), "vix_sets_variance", Py_NewRef(Py_True))) &&
               put_item(d, "fields", fields.release());
    }
    bool operator()(const binding::log_entry::SetAvgVolume& e) const {
        return put_item(d, "values", float_list(e.values, false));
    }
    bool operator()(const binding::log_entry::SetFundamentals& e) const {
        return put_item(d, "eps", float_list(e.eps, true)) &&
               put_item(d, "book_value_per_share", float_list(e.book_value_per_share, true)) &&
               put_item(d, "revenue_growth", float_list(e.revenue_growth, true));
    }
    bool operator()(const binding::log_entry::SetSharesOutstanding& e) const {
        return put_item(d, "shares", float_list(e.shares, false));
    }
    bool operator()(const binding::log_entry::SetVixTargetPremium& e) const {
        return put_item(d, "points", PyFloat_FromDouble(e.points)) &&
               put_item(d, "half_life_sessions", PyFloat_FromDouble(e.half_life_sessions));
    }
    bool operator()(const binding::log_entry::SetVixTargetFloor& e) const {
        // Written even when no floor is set, so an entry that carries no floor still has its
        // "floor" key.
        return put_item(d, "floor", new_optional_float(e.floor));
    }
    bool operator()(const binding::log_entry::ListInstrument& e) const {
        const InstrumentInit& i = e.instrument;
        return put_item(d, "ticker", new_str(i.ticker)) &&
               put_item(d, "sector", new_str(i.sector)) &&
               put_item(d, "initial_price", PyFloat_FromDouble(i.initial_price)) &&
               put_item(d, "shares_outstanding", PyFloat_FromDouble(i.shares_outstanding)) &&
               put_item(d, "eps", new_optional_float(i.eps)) &&
               put_item(d, "book_value_per_share", new_optional_float(i.book_value_per_share)) &&
               put_item(d, "revenue_growth", new_optional_float(i.revenue_growth)) &&
               put_item(d, "avg_volume", PyFloat_FromDouble(i.avg_volume)) &&
               put_item(d, "beta", PyFloat_FromDouble(i.beta)) &&
               put_item(d, "short_interest", PyFloat_FromDouble(i.short_interest));
    }
    bool operator()(const binding::log_entry::Delist& e) const {
        // The entry holds a position and no ticker, so a reader has to relate it to the instrument
        // order itself.
        return put_item(d, "index", PyLong_FromUnsignedLongLong(e.index));
    }
    bool operator()(const binding::log_entry::Record& e) const {
        return put_item(d, "day", PyLong_FromUnsignedLong(e.day));
    }
    bool operator()(const binding::log_entry::Submit& e) const {
        // There is no side key: the quantity is written just as logged, sign included.
        return put_item(d, "agent", new_str(e.agent)) && put_item(d, "ticker", new_str(e.ticker)) &&
               put_item(d, "quantity", PyFloat_FromDouble(e.quantity)) &&
               put_item(d, "limit_price", new_optional_float(e.limit_price)) &&
               put_item(d, "order_id", new_optional_str(e.order_id));
    }
    bool operator()(const binding::log_entry::Cancel& e) const {
        return put_item(d, "order_id", new_str(e.order_id)) &&
               put_item(d, "agent", new_optional_str(e.agent));
    }
    bool operator()(const binding::log_entry::TakeFills& e) const {
        return put_item(d, "agent", new_optional_str(e.agent));
    }
    bool operator()(const binding::log_entry::TakeImpacts& e) const {
        return put_item(d, "agent", new_optional_str(e.agent));
    }
    bool operator()(const binding::log_entry::Draw&) const { return true; }
};

}  // namespace

PyObject* order_entry_to_py(const binding::LogEntry& entry) {
    PyRef dict = PyRef::steal(PyDict_New());
    // "op" goes in before the visit, which is what makes it the first key. The visitor needs an
    // overload for each alternative of LogEntry, so a new entry kind does not compile until
    // EntryKeys handles it.
    if (!dict || !put_item(dict.get(), "op", new_str(binding::op_name(entry))) ||
        !std::visit(EntryKeys{dict.get()}, entry)) {
        return nullptr;
    }
    return dict.release();
}

PyObject* engine_order_log(PyObject* self, void*) {
    // Each read converts the whole log into new lists and dicts, so the cost grows with its
    // length, and a caller who edits the result does not change the engine's log.
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return new_list_of(std::span<const binding::LogEntry>(state.order_log), order_entry_to_py);
    });
}

}  // namespace qv::py
