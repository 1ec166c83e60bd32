// Engine's trading surface for agents between minutes: orders placed alone or as a step's batch,
// waiting orders read and cancelled, fills and impacts collected, a cohort's arrival order, the
// depth-counterfactual switch and one instrument's executable book. This file only converts;
// the rules live in binding/orders.h.
//
//     engine.submit("ann", "AAA", 100.0, limit_price=None, order_id=None) -> report dict
//     engine.submit_many([{"agent": "ann", "ticker": "AAA", "quantity": -5.0}, ...])
//     engine.cancel("ann-0", agent=None) -> bool    engine.open_orders(agent=None)
//     engine.take_fills(agent=None)    engine.take_impacts(agent=None)
//     engine.arrival_order(day, step_of_day, ["ann", "bo"])    .book_live
//     engine.settle_depth_counterfactual(on=True)    engine.book("AAA") -> OrderBook

#include "python/engine_orders.h"

#include "binding/orders.h"
#include "python/book.h"
#include "python/engine.h"
#include "python/support.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// ---- Dictionaries out ----

PyObject* side_str(Side side) { return new_str(side_name(side)); }

// Turns one fill into a dict whose key order is the order of the chain below. A report's "fills"
// and take_fills both come through here, so a key added or renamed changes both results.
PyObject* fill_to_py(const AgentFill& fill) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The chain stops at the first key that fails, with that error left set. The dict is released
    // only when is_built is true; otherwise its PyRef drops the partial dict.
    const bool is_built =
        put_item(d, "agent", new_str(fill.agent)) &&
        put_item(d, "order_id", new_str(fill.order_id)) &&
        put_item(d, "ticker", new_str(fill.ticker)) && put_item(d, "side", side_str(fill.side)) &&
        put_item(d, "quantity", PyFloat_FromDouble(fill.quantity)) &&
        put_item(d, "price", PyFloat_FromDouble(fill.price)) &&
        put_item(d, "liquidity", new_str(liquidity_name(fill.liquidity))) &&
        put_item(d, "counterparty", new_str(fill.counterparty)) &&
        put_item(d, "reference", PyFloat_FromDouble(fill.reference)) &&
        put_item(d, "day", PyLong_FromLongLong(fill.day)) &&
        put_item(d, "tick", PyLong_FromUnsignedLong(fill.tick)) &&
        put_item(d, "sequence", PyLong_FromUnsignedLongLong(fill.sequence));
    return is_built ? dict.release() : nullptr;
}

// Takes a span so that the fills inside a report and a separately collected vector are converted
// by the same code.
PyObject* fill_list(std::span<const AgentFill> fills) { return new_list_of(fills, fill_to_py); }

PyObject* report_to_py(const binding::OrderReport& report) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // All thirteen keys are written for every report. Prices or a mode that the report lacks show
    // up in the value and not as a missing key, so callers can index without testing for presence.
    const bool is_built =
        put_item(d, "order_id", new_str(report.order_id)) &&
        put_item(d, "agent", new_str(report.agent)) &&
        put_item(d, "ticker", new_str(report.ticker)) &&
        put_item(d, "side", side_str(report.side)) &&
        put_item(d, "requested", PyFloat_FromDouble(report.requested)) &&
        put_item(d, "filled", PyFloat_FromDouble(report.filled)) &&
        put_item(d, "average_price", new_optional_float(report.average_price)) &&
        put_item(d, "worst_price", new_optional_float(report.worst_price)) &&
        put_item(d, "reference", PyFloat_FromDouble(report.reference)) &&
        put_item(d, "resting", PyFloat_FromDouble(report.resting)) &&
        put_item(d, "unfilled", PyFloat_FromDouble(report.unfilled)) &&
        put_item(d, "mode",
                 report.mode ? new_str(rest_mode_name(*report.mode)) : Py_NewRef(Py_None)) &&
        put_item(d, "fills", fill_list(report.fills));
    return is_built ? dict.release() : nullptr;
}

PyObject* open_order_to_py(const AgentOrder& order) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // Unlike in an order report, the limit price and the mode are plain fields here, so they are
    // converted directly with no empty case.
    const bool is_built =
        put_item(d, "order_id", new_str(order.order_id)) &&
        put_item(d, "agent", new_str(order.agent)) &&
        put_item(d, "ticker", new_str(order.ticker)) &&
        put_item(d, "side", side_str(order.side)) &&
        put_item(d, "limit_price", PyFloat_FromDouble(order.limit_price)) &&
        put_item(d, "quantity", PyFloat_FromDouble(order.quantity)) &&
        put_item(d, "remaining", PyFloat_FromDouble(order.remaining)) &&
        put_item(d, "sequence", PyLong_FromUnsignedLongLong(order.sequence)) &&
        put_item(d, "mode", new_str(rest_mode_name(order.mode)));
    return is_built ? dict.release() : nullptr;
}

PyObject* impact_to_py(const AgentImpact& impact) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // "transient" is left out when the impact has none, so readers must test for it. That differs
    // from the report dict, which keeps the key "mode" and sets it to None.
    const bool is_built =
        put_item(d, "agent", new_str(impact.agent)) &&
        put_item(d, "ticker", new_str(impact.ticker)) &&
        put_item(d, "bought", PyFloat_FromDouble(impact.bought)) &&
        put_item(d, "sold", PyFloat_FromDouble(impact.sold)) &&
        put_item(d, "permanent", PyFloat_FromDouble(impact.permanent)) &&
        (!impact.transient || put_item(d, "transient", PyFloat_FromDouble(*impact.transient))) &&
        put_item(d, "day", PyLong_FromLongLong(impact.day)) &&
        put_item(d, "tick", PyLong_FromUnsignedLong(impact.tick));
    return is_built ? dict.release() : nullptr;
}

// ---- Arguments ----

// The agent argument of the per-agent readers, parsed from a call of `signature`.
template <class Sig>
std::optional<std::optional<std::string_view>> agent_argument(Sig& signature,
                                                               PyObject* const* args,
                                                               Py_ssize_t nargs,
                                                               PyObject* kwnames) {
    // Returns two layers of optional. The outer one is empty when parsing or conversion failed and
    // a Python error is set; the inner one is empty when no agent was named. Thus take_fills()
    // yields a filled outer optional with nothing inside, and take_fills("ann") yields "ann".
    const auto parsed = signature.parse(args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    // The view points into the caller's str and not into parsed, so it stays good after this
    // function returns, for as long as the call's arguments live.
    return to_optional_str((*parsed)[0], parsed->name(0));
}

// ---- submit_many ----

// The keys of one order, in the order they are read; the first three are required.
constexpr std::array<std::string_view, 5> ORDER_KEYS = {"agent", "ticker", "quantity",
                                                        "limit_price", "order_id"};
// Counts from the front of ORDER_KEYS, so a new optional key belongs after the first three. The
// fixed indices 0 to 4 used in orders_from depend on the same order.
constexpr std::size_t REQUIRED_KEYS = 3;

// One order's values, held: converting one runs the caller's code, which may change the dict.
using OrderValues = std::array<PyRef, ORDER_KEYS.size()>;

// Every element's shape and values, read in list order before any order is placed. The texts
// stay views into `held`, which keeps each value alive.
std::optional<std::vector<binding::OrderCall>> orders_from(const SequenceItems& items,
                                                           ArgName arg,
                                                           std::vector<OrderValues>& held) {
    // Runs in two stages per order: gather references to the dict's values, then convert them in
    // key order. Any failure returns an empty optional with the error set, and because nothing is
    // placed here, a bad order late in the list stops the earlier ones as well.
    std::vector<binding::OrderCall> orders;
    orders.reserve(items.size());
    // Gives each order a row of empty references at the same index. The caller owns this vector
    // because the finished orders go on pointing into the strings it keeps alive.
    held.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        // Subclasses of dict pass this check; other mapping types are refused, with the position
        // of the item in the error.
        if (!PyDict_Check(item)) {
            set_wrong_item_type(item, arg, i, "dict");
            return std::nullopt;
        }
        OrderValues& values = held[i];
        // The walk only stores references and leaves every value unconverted, so no conversion of
        // a value can alter the dict while it is being iterated.
        const bool is_walked = for_each_item(item, [&](PyObject* key, PyObject* value) {
            // Returning true means carry on, so a key that is not a string is passed over without
            // an error.
            if (!PyUnicode_Check(key)) return true;
            // A string key can still fail here, for instance when it holds a lone surrogate and
            // has no UTF-8 form. False then ends the walk with the error set.
            const auto name = utf8_in(key, arg, " item " + std::to_string(i) + " key");
            if (!name) return false;
            for (std::size_t k = 0; k < ORDER_KEYS.size(); ++k) {
                // Values are filed by the position of their key in ORDER_KEYS, so the order in
                // which the caller wrote the dict does not matter. A name that matches none, such
                // as "side", is ignored.
                if (*name == ORDER_KEYS[k]) values[k] = PyRef::borrow(value);
            }
            return true;
        });
        if (!is_walked) return std::nullopt;
        for (std::size_t k = 0; k < REQUIRED_KEYS; ++k) {
            // Tests for the presence of the key, not for a usable value: {"quantity": None} passes
            // here and is left to to_f64 below. If the third dict lacks the key, the message is:
            // order 2 has no "quantity".
            if (values[k]) continue;
            set_validation_error("order " + std::to_string(i) + " has no " +
                                 "\"" + std::string(ORDER_KEYS[k]) + "\"");
            return std::nullopt;
        }
        // A wrong value is named by the order and the key it sits under.
        const auto key = [&](std::size_t k) {
            // data() carries no length, so this relies on the views in ORDER_KEYS being made from
            // string literals, which end in a null character.
            return ArgName{arg.function, arg.name, ORDER_KEYS[k].data(), i};
        };
        // Values are converted in key order and the first failure wins, so an order with a bad
        // agent and a bad quantity reports the agent.
        const auto agent = to_str(values[0].get(), key(0));
        if (!agent) return std::nullopt;
        const auto ticker = to_str(values[1].get(), key(1));
        if (!ticker) return std::nullopt;
        const auto quantity = to_f64(values[2].get(), key(2));
        if (!quantity) return std::nullopt;
        // The slot is null when the key was left out, and the inner optional then stays empty. The
        // test below therefore fires on a failed conversion and not on a missing limit price.
        const auto limit_price = to_optional_f64(values[3].get(), key(3));
        if (!limit_price) return std::nullopt;
        const auto order_id = to_optional_str(values[4].get(), key(4));
        if (!order_id) return std::nullopt;
        // The texts in the call are views, so nothing is copied here and the order is usable only
        // while its row in held exists.
        orders.push_back(binding::OrderCall{
            .agent = *agent,
            .ticker = *ticker,
            .quantity = *quantity,
            .limit_price = *limit_price,
            .order_id = *order_id,
        });
    }
    // An empty input list gives a filled optional with an empty vector, which the caller must not
    // confuse with the failure case.
    return orders;
}

// ---- Signatures ----

constexpr Param SUBMIT_PARAMS[] = {{"agent"},
                                   {"ticker"},
                                   {"quantity"},
                                   {"limit_price", true, false},
                                   {"order_id", true, false}};
// The table order is the index order that engine_submit reads, and it matches ORDER_KEYS, so both
// ways of placing an order use the same names.
constinit Signature SUBMIT{"Engine.submit", SUBMIT_PARAMS};

constexpr Param SUBMIT_MANY_PARAMS[] = {{"orders"}};
constinit Signature SUBMIT_MANY{"Engine.submit_many", SUBMIT_MANY_PARAMS};

constexpr Param CANCEL_PARAMS[] = {{"order_id"}, {"agent", true, false}};
constinit Signature CANCEL{"Engine.cancel", CANCEL_PARAMS};

constexpr Param AGENT_PARAMS[] = {{"agent", false, false}};
// This and the next two signatures share one parameter table but carry their own method names.
// agent_argument receives the signature so that parsing is done under the name of the method
// actually called.
constinit Signature OPEN_ORDERS{"Engine.open_orders", AGENT_PARAMS};
constinit Signature TAKE_FILLS{"Engine.take_fills", AGENT_PARAMS};
constinit Signature TAKE_IMPACTS{"Engine.take_impacts", AGENT_PARAMS};

constexpr Param ARRIVAL_PARAMS[] = {{"day"}, {"step_of_day"}, {"labels"}};
constinit Signature ARRIVAL{"Engine.arrival_order", ARRIVAL_PARAMS};

constexpr Param SETTLE_PARAMS[] = {{"on", false, false}};
constinit Signature SETTLE{"Engine.settle_depth_counterfactual", SETTLE_PARAMS};

constexpr Param BOOK_PARAMS[] = {{"ticker"}};
constinit Signature BOOK{"Engine.book", BOOK_PARAMS};

}  // namespace

// ---- submit ----

PyObject* engine_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // Converts all five arguments before anything is placed, so a bad order_id leaves no order
    // behind. The strings are views into the caller's arguments, which stay alive for the length
    // of the call.
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SUBMIT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto agent = to_str((*parsed)[0], parsed->name(0));
        if (!agent) return nullptr;
        const auto ticker = to_str((*parsed)[1], parsed->name(1));
        if (!ticker) return nullptr;
        const auto quantity = to_f64((*parsed)[2], parsed->name(2));
        if (!quantity) return nullptr;
        const auto limit_price = to_optional_f64((*parsed)[3], parsed->name(3));
        if (!limit_price) return nullptr;
        const auto order_id = to_optional_str((*parsed)[4], parsed->name(4));
        if (!order_id) return nullptr;
        const Outcome<binding::OrderReport> placed = binding::submit_one(
            state, binding::OrderCall{
                       .agent = *agent,
                       .ticker = *ticker,
                       .quantity = *quantity,
                       .limit_price = *limit_price,
                       .order_id = *order_id,
                   });
        // A refusal is an ordinary result of the binding and not a Python error yet; set_refusal
        // must run before null is returned, or the interpreter would see a failure with no
        // exception set.
        if (!placed) {
            set_refusal(placed.refusal());
            return nullptr;
        }
        return report_to_py(placed.value());
    });
}

PyObject* engine_submit_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SUBMIT_MANY.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const ArgName arg = parsed->name(0);
        // Fetches the elements once, and both the size and the items used later come from this
        // object.
        const auto items = SequenceItems::of((*parsed)[0], arg, "a sequence of dict");
        if (!items) return nullptr;
        // Must be declared before orders: locals are destroyed in reverse, so the references
        // outlive the views that point into their strings. It also has to last through the
        // submit_many call below.
        std::vector<OrderValues> held;
        const auto orders = orders_from(*items, arg, held);
        if (!orders) return nullptr;
        // Reached only when every dict in the list has been converted, so type errors and missing
        // keys cannot interrupt a batch that has started.
        const binding::BatchOutcome outcome = binding::submit_many(state, *orders);
        // The outcome has room for both reports and a refusal. When a refusal is present the
        // caller gets only the exception, and the reports are not returned.
        if (outcome.refusal) {
            set_refusal(*outcome.refusal);
            return nullptr;
        }
        return new_list_of(std::span<const binding::OrderReport>(outcome.reports), report_to_py);
    });
}

// ---- cancel and the per-agent readers ----

PyObject* engine_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = CANCEL.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto order_id = to_str((*parsed)[0], parsed->name(0));
        if (!order_id) return nullptr;
        const auto agent = to_optional_str((*parsed)[1], parsed->name(1));
        if (!agent) return nullptr;
        // A cancel that does not succeed is answered with False and raises nothing, so callers
        // have to look at the result. Exceptions come only from the argument handling above.
        return PyBool_FromLong(binding::cancel(state, *order_id, *agent) ? 1 : 0);
    });
}

PyObject* engine_open_orders(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    // Shared access is enough because the orders are returned as a separate vector and the state
    // is const here. The take methods below need the exclusive form, since their binding calls
    // receive mutable state.
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto agent = agent_argument(OPEN_ORDERS, args, nargs, kwnames);
        if (!agent) return nullptr;
        // The vector must stay named and in scope: the span passed to new_list_of only views it.
        const std::vector<AgentOrder> orders = binding::open_orders(state.engine, *agent);
        return new_list_of(std::span<const AgentOrder>(orders), open_order_to_py);
    });
}

PyObject* engine_take_fills(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        // The argument is checked before the binding call, so a call with an invalid agent
        // collects nothing.
        const auto agent = agent_argument(TAKE_FILLS, args, nargs, kwnames);
        if (!agent) return nullptr;
        const std::vector<AgentFill> fills = binding::take_fills(state, *agent);
        return fill_list(fills);
    });
}

PyObject* engine_take_impacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto agent = agent_argument(TAKE_IMPACTS, args, nargs, kwnames);
        if (!agent) return nullptr;
        // The impacts are held in a local vector while the list is built, since impact_to_py reads
        // them through a span.
        const std::vector<AgentImpact> impacts = binding::take_impacts(state, *agent);
        return new_list_of(std::span<const AgentImpact>(impacts), impact_to_py);
    });
}

// ---- Arrival order, the live-book flag, the counterfactual switch and the book ----

PyObject* engine_arrival_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    // Works on const state, so asking for an order does not change the engine's own state, and
    // shared access suffices.
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = ARRIVAL.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto day = to_u64((*parsed)[0], parsed->name(0));
        if (!day) return nullptr;
        const auto step = to_u64((*parsed)[1], parsed->name(1));
        if (!step) return nullptr;
        const ArgName arg = parsed->name(2);
        const auto items = SequenceItems::of((*parsed)[2], arg, "a list of str");
        if (!items) return nullptr;
        // These views point into the str objects of the caller's sequence, so items must stay in
        // scope until binding::arrival_order has returned.
        std::vector<std::string_view> labels;
        labels.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            PyObject* item = (*items)[i];
            // The type is tested before decoding, so a wrong element is reported with its
            // position. For ["ann", 7] the error names item 1.
            if (!PyUnicode_Check(item)) {
                set_wrong_item_type(item, arg, i, "str");
                return nullptr;
            }
            const auto label = utf8_in(item, arg, " item " + std::to_string(i));
            if (!label) return nullptr;
            labels.push_back(*label);
        }
        // The result holds strings of its own and not views, so it no longer depends on the
        // labels.
        const std::vector<std::string> order =
            binding::arrival_order(state.engine, *day, *step, labels);
        return new_str_list(order);
    });
}

PyObject* engine_book_live(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The answer depends on the engine's parameters alone, so it is the same for every
        // instrument.
        return PyBool_FromLong(binding::book_live(state.engine.params) ? 1 : 0);
    });
}

PyObject* engine_settle_depth_counterfactual(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SETTLE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // A call without an argument switches the setting on; turning it off takes an explicit
        // False. The presence test is needed because the strict conversion has no empty case.
        bool on = true;
        if (parsed->has(0)) {
            const auto given = to_strict_bool((*parsed)[0], parsed->name(0));
            if (!given) return nullptr;
            on = *given;
        }
        // The binding call gives no outcome to check, so None is returned directly once the
        // argument has been accepted.
        binding::settle_depth_counterfactual(state.engine, on);
        return Py_NewRef(Py_None);
    });
}

PyObject* engine_book(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = BOOK.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto ticker = to_str((*parsed)[0], parsed->name(0));
        if (!ticker) return nullptr;
        // Not const, so that the book can be moved out of the outcome below; a const outcome could
        // not give it up that way.
        Outcome<OrderBook> executable = binding::book(state, *ticker);
        if (!executable) {
            set_refusal(executable.refusal());
            return nullptr;
        }
        // Reached only with a book present, since the refusal branch has returned. The move hands
        // the local value to the Python object, and executable must not be read after it.
        return new_order_book(std::move(executable).value());
    });
}

}  // namespace qv::py
