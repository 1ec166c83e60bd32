// OrderBook: one limit order book in a caller's hands, and the read-only values it returns.
//
//     book = OrderBook("ACME", last_price=None)          OrderBook("ACME", bid=None, ask=None)
//     book.post_limit("buy", 10.0, 5, owner="ann")       -> "ACME-0"; None when the cap cut it
//     book.submit("sell", 3, taker="bo", limit_price=None, post_remainder=False) -> MatchResult
//     book.append_maker_level("sell", 10.5, 100, owner="mm") -> "ACME-1"; None when side full
//     book.sweep_cost("buy", 150) -> SweepCost or None   book.price_levels("sell", max_levels=10)
//     book.depth("buy")   book.cancel_order("ACME-0")    book.cancel_all_for("ann")
//     .best_bid .best_ask .mid_price .spread .company_id
//     Fill, MatchResult, PriceLevel, SweepCost: no constructor, read-only attributes.

#include "python/book.h"

#include "message_format.h"
#include "order_book.h"
#include "python/support.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

// ---- Values shared by the classes ----

// What a MatchResult shows: the fills as the core reported them and the totals built from them.
struct MatchValues {
    std::vector<qv::Fill> fills;  // execution order
    double unfilled;              // 0 when a remainder rested
    std::optional<double> average_price;
    // Set only when a remainder came to rest; None in Python otherwise.
    std::optional<std::string> resting_order_id;
};

// Some(x) with x in debug form, or None: an absent price never reads as a number.
std::string optional_number(std::optional<double> value) {
    return value ? "Some(" + render_number_debug(*value) + ")" : "None";
}

// ---- Fill ----

const qv::Fill& fill_of(PyObject* self) { return owned_of<qv::Fill>(self); }

// One cell for the type, used both when the module registers Fill and when new_fill makes an
// instance.
PyObject* fill_type_cell = nullptr;

// The number getters go without guarded: PyFloat_FromDouble is a C function that reports failure
// by returning null. The text getters below keep guarded because they go through the C++ string
// helpers.
PyObject* fill_price(PyObject* self, void*) { return PyFloat_FromDouble(fill_of(self).price); }
PyObject* fill_quantity(PyObject* self, void*) {
    return PyFloat_FromDouble(fill_of(self).quantity);
}
PyObject* fill_maker_order_id(PyObject* self, void*) {
    return guarded([&]() { return new_str(fill_of(self).maker_order_id); });
}
PyObject* fill_maker_id(PyObject* self, void*) {
    return guarded([&]() { return new_str(fill_of(self).maker_id); });
}
PyObject* fill_taker_id(PyObject* self, void*) {
    return guarded([&]() { return new_str(fill_of(self).taker_id); });
}
PyObject* fill_taker_side(PyObject* self, void*) {
    return guarded([&]() { return new_str(side_name(fill_of(self).taker_side)); });
}

PyObject* fill_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const qv::Fill& fill = fill_of(self);
        // Leaves out the three ids, so two fills that differ only in maker or taker print the
        // same.
        return new_str("Fill(price=" + render_plain_number(fill.price) +
                       ", quantity=" + render_plain_number(fill.quantity) +
                       ", taker_side=" + quote_name(side_name(fill.taker_side)) + ")");
    });
}

// Null setters keep the fill read-only, so its values can be read without a borrow flag such as
// OrderBook carries.
PyGetSetDef fill_getset[] = {
    {"price", fill_price, nullptr,
     "Always the RESTING order's price, never the incoming one's.\n\n"
     "A large taker walks the book and pays each maker's price in turn, level after level: that "
     "is what makes size costly.",
     nullptr},
    {"quantity", fill_quantity, nullptr, "Shares traded in this fill.", nullptr},
    {"maker_order_id", fill_maker_order_id, nullptr, "Id of the resting order that was hit.",
     nullptr},
    {"maker_id", fill_maker_id, nullptr, "Owner of the resting order that was hit.", nullptr},
    {"taker_id", fill_taker_id, nullptr, "Name of the taker that submitted the order.", nullptr},
    {"taker_side", fill_taker_side, nullptr, "The taker's side, \"buy\" or \"sell\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A Fill owns a C++ value with strings in it, hence owning_dealloc here, where PriceLevel and
// SweepCost get by with free_instance.
PyType_Slot fill_slots[] = {
    {Py_tp_doc, const_cast<char*>("One executed trade.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<qv::Fill>)},
    {Py_tp_repr, reinterpret_cast<void*>(fill_repr)},
    {Py_tp_getset, fill_getset},
    {0, nullptr},
};

PyType_Spec fill_spec = {
    .name = "quorvantis._core.Fill",
    .basicsize = sizeof(OwningInstance<qv::Fill>),
    .itemsize = 0,
    // Made only by MatchResult.fills: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = fill_slots,
};

// Shared by add_fill_type and new_fill, so both go through the same cell and spec.
PyTypeObject* fill_type() { return type_from_spec(fill_type_cell, fill_spec); }

// Takes the fill by const reference, so the vector inside the MatchResult stays intact and can be
// read again.
PyObject* new_fill(const qv::Fill& fill) {
    PyTypeObject* type = fill_type();
    if (type == nullptr) return nullptr;
    return new_owning_instance(type, fill);
}

// ---- MatchResult ----

struct PyMatchResult {
    // Must stay first for the cast in match_of. `values` sits in the instance's own memory, so
    // sizeof(PyMatchResult) in the spec accounts for it and there is no second pointer to free.
    PyObject_HEAD
    // Constructed in place before the instance reaches any caller, destroyed in dealloc: one
    // allocation fewer on submit, the class's hot call.
    MatchValues values;
};

// Returns a reference into the instance; it is good only while the MatchResult is alive.
const MatchValues& match_of(PyObject* self) {
    return reinterpret_cast<PyMatchResult*>(self)->values;
}

PyObject* match_type_cell = nullptr;

void match_dealloc(PyObject* self) {
    // The values were made with placement new, so nothing else runs their destructor. Without this
    // call the fills vector and the order id would leak. It must come before free_instance, which
    // gives up the memory they lie in.
    reinterpret_cast<PyMatchResult*>(self)->values.~MatchValues();
    free_instance(self);
}

// A new list of new Fill objects on every read, so a caller's list is its own.
PyObject* match_fills(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const std::vector<qv::Fill>& fills = match_of(self).fills;
        // new_fill is called once per element, in vector order. Because each read builds new
        // objects, `result.fills[0] is result.fills[0]` is False in Python.
        return new_list_of(std::span<const qv::Fill>(fills), new_fill);
    });
}

PyObject* match_unfilled(PyObject* self, void*) {
    return PyFloat_FromDouble(match_of(self).unfilled);
}

PyObject* match_average_price(PyObject* self, void*) {
    return new_optional_float(match_of(self).average_price);
}

PyObject* match_resting_order_id(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const std::optional<std::string>& id = match_of(self).resting_order_id;
        // Passing None through Py_NewRef gives the caller a reference of its own, as a getter
        // must.
        return id ? new_str(*id) : Py_NewRef(Py_None);
    });
}

PyObject* match_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const MatchValues& values = match_of(self);
        // Shows the number of fills rather than the fills, so the text stays short after a sweep
        // through many orders. The resting order's id is left out.
        return new_str("MatchResult(fills=" + std::to_string(values.fills.size()) +
                       ", unfilled=" + render_plain_number(values.unfilled) +
                       ", average_price=" + optional_number(values.average_price) + ")");
    });
}

// `fills` builds a list each time it is read; code that loops over indexes should read it once and
// keep the list.
PyGetSetDef match_getset[] = {
    {"fills", match_fills, nullptr,
     "The fills in execution order: a new list of new Fill objects on every read.", nullptr},
    {"unfilled", match_unfilled, nullptr,
     "Shares that could not be filled. Zero when a remainder was posted.", nullptr},
    {"average_price", match_average_price, nullptr,
     "Volume-weighted average across the fills, or None if nothing filled.\n\n"
     "The gap between this and the mid price before submission is the cost of the levels the "
     "order consumed; no slippage coefficient is applied.",
     nullptr},
    {"resting_order_id", match_resting_order_id, nullptr,
     "Id of the resting remainder, when one was posted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new here: instances come from new_match_result, which constructs `values`
// itself. match_dealloc relies on that having happened.
PyType_Slot match_slots[] = {
    {Py_tp_doc, const_cast<char*>("The outcome of submitting an order.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(match_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(match_repr)},
    {Py_tp_getset, match_getset},
    {0, nullptr},
};

PyType_Spec match_spec = {
    .name = "quorvantis._core.MatchResult",
    .basicsize = sizeof(PyMatchResult),
    .itemsize = 0,
    // Made only by OrderBook.submit: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = match_slots,
};

// Called by add_match_result_type and, for each submit that gets that far, by new_match_result.
PyTypeObject* match_type() { return type_from_spec(match_type_cell, match_spec); }

// Takes over `values`' contents; null with the error set.
PyObject* new_match_result(MatchValues&& values) {
    PyTypeObject* type = match_type();
    if (type == nullptr) return nullptr;
    // Gives raw room for the struct; `values` is not yet an object. Until the placement new below
    // has run, the instance must not be released, since match_dealloc would destroy a MatchValues
    // that was never made.
    PyMatchResult* self = allocate_instance<PyMatchResult>(type);
    if (self == nullptr) return nullptr;
    // Guards that gap at compile time: with a move that cannot throw, no exception can leave
    // between the allocation and the finished value. Adding a member whose move may throw to
    // MatchValues stops the build here.
    static_assert(std::is_nothrow_move_constructible_v<MatchValues>);
    // Placement new rather than assignment, because assigning would treat the unconstructed memory
    // as an existing vector and string.
    new (&self->values) MatchValues(std::move(values));
    return reinterpret_cast<PyObject*>(self);
}

// ---- PriceLevel ----


const qv::PriceLevel& level_of(PyObject* self) { return value_of<qv::PriceLevel>(self); }

// Filled through level_type, which serves both module registration and new_price_level.
PyObject* level_type_cell = nullptr;

PyObject* level_price(PyObject* self, void*) { return PyFloat_FromDouble(level_of(self).price); }
PyObject* level_quantity(PyObject* self, void*) {
    return PyFloat_FromDouble(level_of(self).quantity);
}
PyObject* level_orders(PyObject* self, void*) {
    // The order count goes out as an int, whereas price and quantity are floats.
    return PyLong_FromUnsignedLong(level_of(self).orders);
}

PyObject* level_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const qv::PriceLevel& level = level_of(self);
        return new_str("PriceLevel(price=" + render_plain_number(level.price) +
                       ", quantity=" + render_plain_number(level.quantity) +
                       ", orders=" + std::to_string(level.orders) + ")");
    });
}

// The three attributes are fixed at the time of the price_levels call; trading on the book
// afterwards does not alter a level already returned.
PyGetSetDef level_getset[] = {
    {"price", level_price, nullptr, "The level's price.", nullptr},
    {"quantity", level_quantity, nullptr, "Summed remaining quantity of the level's orders.",
     nullptr},
    {"orders", level_orders, nullptr, "Number of orders resting at the level.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// free_instance is the whole deallocator, so no destructor runs for the stored value.
// qv::PriceLevel must therefore stay a type without one; giving it a string would call for the
// owning form that Fill uses.
PyType_Slot level_slots[] = {
    {Py_tp_doc, const_cast<char*>("One aggregated price level.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(level_repr)},
    {Py_tp_getset, level_getset},
    {0, nullptr},
};

// basicsize covers the object header and the value stored next to it, so a change to
// qv::PriceLevel is followed on the next build.
PyType_Spec level_spec = {
    .name = "quorvantis._core.PriceLevel",
    .basicsize = sizeof(ValueInstance<qv::PriceLevel>),
    .itemsize = 0,
    // Made only by OrderBook.price_levels: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = level_slots,
};

PyTypeObject* level_type() { return type_from_spec(level_type_cell, level_spec); }

PyObject* new_price_level(const qv::PriceLevel& level) {
    // The type is passed on without a test here, so a null from level_type reaches
    // new_value_instance; new_fill, by contrast, returns early.
    return new_value_instance(level_type(), level);
}

// ---- SweepCost ----

const qv::SweepCost& cost_of(PyObject* self) { return value_of<qv::SweepCost>(self); }

// Filled through cost_type, which serves both module registration and new_sweep_cost.
PyObject* cost_type_cell = nullptr;

// Like the other number getters, a plain C call on a stored value, so no guarded and no borrow.
PyObject* cost_average_price(PyObject* self, void*) {
    return PyFloat_FromDouble(cost_of(self).average_price);
}
PyObject* cost_worst_price(PyObject* self, void*) {
    return PyFloat_FromDouble(cost_of(self).worst_price);
}
PyObject* cost_filled(PyObject* self, void*) { return PyFloat_FromDouble(cost_of(self).filled); }

PyObject* cost_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const qv::SweepCost& cost = cost_of(self);
        // Prints all three values. `filled` matters most when it is less than the quantity asked
        // for, and this object does not record that quantity.
        return new_str("SweepCost(average_price=" + render_plain_number(cost.average_price) +
                       ", worst_price=" + render_plain_number(cost.worst_price) +
                       ", filled=" + render_plain_number(cost.filled) + ")");
    });
}

PyGetSetDef cost_getset[] = {
    {"average_price", cost_average_price, nullptr,
     "Volume-weighted average price the sweep would pay.", nullptr},
    {"worst_price", cost_worst_price, nullptr, "Price of the last order the sweep would reach.",
     nullptr},
    {"filled", cost_filled, nullptr,
     "Shares the side would fill: the quantity asked, or all the side holds when that is less.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As with PriceLevel, the deallocator only frees memory, so qv::SweepCost must stay free of
// members that need destroying.
PyType_Slot cost_slots[] = {
    {Py_tp_doc, const_cast<char*>("What sweeping a given size would cost, without executing it.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(cost_repr)},
    {Py_tp_getset, cost_getset},
    {0, nullptr},
};

PyType_Spec cost_spec = {
    .name = "quorvantis._core.SweepCost",
    .basicsize = sizeof(ValueInstance<qv::SweepCost>),
    .itemsize = 0,
    // Made only by OrderBook.sweep_cost: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cost_slots,
};

PyTypeObject* cost_type() { return type_from_spec(cost_type_cell, cost_spec); }

// Copies the numbers into the new instance, so the result does not depend on the book it came
// from.
PyObject* new_sweep_cost(const qv::SweepCost& cost) { return new_value_instance(cost_type(), cost); }

// ---- OrderBook ----

struct PyOrderBook {
    // First member, as the cast in as_book requires.
    PyObject_HEAD
    qv::OrderBook* book;  // owned; set before the instance reaches any caller
    // Exclusive for post_limit, submit, append_maker_level and the two cancels; shared for the
    // readers and getters. Each method takes it itself through Borrow, and the hold ends with the
    // enclosing scope, early returns included.
    BorrowFlag borrow;
};

// Unchecked, like as_batch: valid because it is called from OrderBook's own slots, methods and
// getters.
PyOrderBook* as_book(PyObject* self) { return reinterpret_cast<PyOrderBook*>(self); }

PyObject* book_type_cell = nullptr;

// ---- Argument rules ----

// "buy" or "sell" exactly; ValidationError otherwise. Checked before any number.
std::optional<Side> side_argument(std::string_view text) {
    // Needs an exact match and quotes the text it was given in the error, which makes a wrong case
    // or a stray space visible.
    const std::optional<Side> side = parse_side(text);
    if (!side) set_validation_error("side must be \"buy\" or \"sell\", got " + quote_name(text));
    return side;
}

// The core ignores a size or price that is not above zero; a caller would then believe it
// traded, so every number of this class is refused unless finite and positive.
bool is_positive_finite(double value, const char* name) {
    // The finite test rejects NaN and both infinities, and the comparison rejects 0.0, -0.0 and
    // negative numbers. So 1e-9 passes, while 0.0 and NaN end in a ValidationError that names the
    // argument.
    if (std::isfinite(value) && value > 0.0) return true;
    set_validation_error(std::string(name) + " must be finite and greater than zero, got " +
                         render_number(value));
    return false;
}

// A resting order's terms as post_limit and append_maker_level take them, from parameters 0 to
// 3 in signature order.
struct RestingTerms {
    // Kept as text, not yet as a Side. Like `owner` it is a view into the caller's arguments, so a
    // RestingTerms must not be stored beyond the call.
    std::string_view side_text;
    double price;
    double quantity;
    std::string_view owner;  // lives as long as the call's arguments
};

// The four terms' shapes, converted in order; nothing with TypeError set. Their values are
// checked apart (checked_side), after the caller has converted its remaining arguments.
template <std::size_t N>
std::optional<RestingTerms> resting_terms_from(const Args<N>& parsed) {
    // Only types are judged here. With side "up" and a price that is no number, the caller gets
    // the TypeError about the price, and the bad side is never looked at.
    const auto side_text = to_str(parsed[0], parsed.name(0));
    if (!side_text) return std::nullopt;
    const auto price = to_f64(parsed[1], parsed.name(1));
    if (!price) return std::nullopt;
    const auto quantity = to_f64(parsed[2], parsed.name(2));
    if (!quantity) return std::nullopt;
    const auto owner = to_str(parsed[3], parsed.name(3));
    if (!owner) return std::nullopt;
    // Packs the four in declaration order; this is an aggregate, so swapping price and quantity in
    // the struct would still compile and silently exchange them here.
    return RestingTerms{*side_text, *price, *quantity, *owner};
}

// The side of `terms`, its price and quantity checked; nothing with ValidationError set.
std::optional<Side> checked_side(const RestingTerms& terms) {
    const auto side = side_argument(terms.side_text);
    // The || chain stops at the first failure, so exactly one error is set. With side "up", price
    // -1 and quantity 0 the message is about the side.
    if (!side || !is_positive_finite(terms.price, "price") ||
        !is_positive_finite(terms.quantity, "quantity")) {
        return std::nullopt;
    }
    return side;
}

// ---- Construction ----

constexpr Param NEW_PARAMS[] = {{"company_id"}, {"last_price", false, false}};
// last_price may be given by position or by name and may be left out; company_id is required.
constinit Signature NEW_SIGNATURE{"OrderBook", NEW_PARAMS};

PyObject* book_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEW_SIGNATURE.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        const auto company_id = to_str((*parsed)[0], parsed->name(0));
        if (!company_id) return nullptr;
        // A nested optional: the outer one is empty when conversion failed with an error set, the
        // inner one when the caller gave no price. The test below looks at the outer,
        // `*last_price` at the inner, and `**last_price` is the number.
        const auto last_price = to_optional_f64((*parsed)[1], parsed->name(1));
        if (!last_price) return nullptr;
        // A missing price is accepted as it is; a price that is given must be finite and above
        // zero.
        if (*last_price && !is_positive_finite(**last_price, "last_price")) return nullptr;

        PyOrderBook* self = allocate_instance<PyOrderBook>(type);
        if (self == nullptr) return nullptr;
        // Takes over the new instance at once, because the next line allocates and may throw.
        // Unwinding then drops the reference, and book_dealloc runs with the book pointer still
        // unset, so that pointer has to be null until the assignment.
        PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(self));
        // Copies the id into a string of the book's own, since the view lasts only as long as the
        // argument.
        self->book = new qv::OrderBook(std::string(*company_id), *last_price);
        // Gives up ownership without lowering the count, so the caller gets the one reference.
        return owner.release();
    });
}

void book_dealloc(PyObject* self) {
    // The book is deleted before free_instance returns the memory that holds the pointer to it.
    delete as_book(self)->book;
    free_instance(self);
}

// ---- Mutators ----

constexpr Param POST_LIMIT_PARAMS[] = {
    {"side"}, {"price"}, {"quantity"}, {"owner", true}, {"order_id", true, false}};
// The indexes used in book_post_limit and resting_terms_from (0 side, 1 price, 2 quantity, 3
// owner, 4 order_id) follow this table.
constinit Signature POST_LIMIT{"OrderBook.post_limit", POST_LIMIT_PARAMS};

PyObject* book_post_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = POST_LIMIT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Parameters 0 to 3 only; order_id is converted next, before any value is checked, so that
        // a wrong type anywhere is reported ahead of a wrong value.
        const auto terms = resting_terms_from(*parsed);
        if (!terms) return nullptr;
        // Nested like last_price: an empty outer optional is a failed conversion, an empty inner
        // one means that no id was chosen.
        const auto order_id = to_optional_str((*parsed)[4], parsed->name(4));
        if (!order_id) return nullptr;

        const auto side = checked_side(*terms);
        if (!side) return nullptr;

        // Taken once every argument is converted, so Python code that a conversion might run can
        // still use this same book. From here to the end of the lambda no other call may change
        // it.
        const auto borrow = Borrow::exclusive(as_book(self)->borrow);
        if (!borrow) return nullptr;
        qv::OrderBook& book = *as_book(self)->book;
        const std::optional<PostedOrder> posted =
            book.post_limit(*side, terms->owner, *order_id, terms->price, terms->quantity);
        // An empty result is a refusal by the core and becomes the order error type. That differs
        // from an order that was accepted and then cut by the depth cap, which returns None below.
        if (!posted) {
            set_error(order_error_type(), "the book rejected the limit order");
            return nullptr;
        }
        // An order the depth cap dropped at once has no id a caller could use: cancelling it
        // would find nothing. Its sequence number stays used all the same.
        if (!posted->is_resting) Py_RETURN_NONE;
        // The label is asked of the book after posting and while the borrow is still held. The
        // first unnamed order on a new OrderBook("ACME") gets "ACME-0".
        return new_str(book.label(posted->order));
    });
}

constexpr Param SUBMIT_PARAMS[] = {
    {"side"},
    {"quantity"},
    {"taker", true, false},
    {"limit_price", true, false},
    {"post_remainder", true, false},
    {"order_id", true, false},
};
// Only side and quantity are required; the other four are keyword-only with defaults that
// book_submit fills in itself.
constinit Signature SUBMIT{"OrderBook.submit", SUBMIT_PARAMS};

// The fills' volume-weighted price, summed left to right in execution order; nothing when
// nothing filled.
std::optional<double> average_price_of(const std::vector<qv::Fill>& fills) {
    // Without fills both sums would be zero and the division would yield NaN; an empty result
    // becomes None in Python instead.
    if (fills.empty()) return std::nullopt;
    double cost = 0.0;
    double filled = 0.0;
    // Floating-point sums depend on their order, so walking the fills in another order could
    // change the last bits. Example: 5 at 10.0 and 3 at 10.5 give a cost of 50 + 31.5 = 81.5 over
    // 8 shares, an average of 10.1875.
    for (const qv::Fill& fill : fills) {
        cost += fill.price * fill.quantity;
        filled += fill.quantity;
    }
    return cost / filled;
}

// Converts all six arguments, then checks values, then takes the borrow and matches. A refused
// argument therefore leaves the book untouched.
PyObject* book_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = SUBMIT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto side_text = to_str((*parsed)[0], parsed->name(0));
        if (!side_text) return nullptr;
        const auto quantity = to_f64((*parsed)[1], parsed->name(1));
        if (!quantity) return nullptr;
        // Used when the caller names no taker. A view of a string literal stays valid for the
        // whole run, and a given name lives as long as the call's arguments, so neither needs a
        // copy.
        std::string_view taker = "taker";
        if (parsed->has(2)) {
            const auto given = to_str((*parsed)[2], parsed->name(2));
            if (!given) return nullptr;
            taker = *given;
        }
        // Nested optional again: an inner empty value means a market order, which is a valid
        // request and not an error.
        const auto limit_price = to_optional_f64((*parsed)[3], parsed->name(3));
        if (!limit_price) return nullptr;
        bool post_remainder = false;
        if (parsed->has(4)) {
            // post_remainder goes through the strict conversion, while leaving it out keeps false.
            const auto given = to_strict_bool((*parsed)[4], parsed->name(4));
            if (!given) return nullptr;
            post_remainder = *given;
        }
        const auto order_id = to_optional_str((*parsed)[5], parsed->name(5));
        if (!order_id) return nullptr;

        const auto side = side_argument(*side_text);
        // Side first, then quantity, then the limit price when there is one, so one call reports
        // one error.
        if (!side || !is_positive_finite(*quantity, "quantity")) return nullptr;
        if (*limit_price && !is_positive_finite(**limit_price, "limit_price")) return nullptr;

        // The taker may trade with its own resting orders, and every fill names its maker by
        // label, system owners included.
        MatchSpec spec;
        // The flag, not the number, says whether a limit applies. The 0.0 stored for a market
        // order is a filler and must not be read as a price.
        spec.has_limit = limit_price->has_value();
        spec.limit = limit_price->value_or(0.0);
        spec.order_id = *order_id;
        // Passed on even for a market order, for which the method's text says it is ignored; no
        // check is made here.
        spec.post_remainder = post_remainder;
        spec.skip_own = false;
        spec.label_always = true;

        // Exclusive even if nothing should match, because match_into may remove resting orders and
        // may rest a remainder.
        const auto borrow = Borrow::exclusive(as_book(self)->borrow);
        if (!borrow) return nullptr;
        qv::OrderBook& book = *as_book(self)->book;
        // A new MatchValues for each call, so match_into starts from an empty fills vector and the
        // average covers this order alone.
        MatchValues values;
        const MatchOutcome outcome = book.match_into(*side, taker, spec, values.fills, *quantity);
        // For a market buy of 10 against asks of 8 in total this is 2. If the order has a limit
        // and its remainder is posted instead, it is 0 and resting_order_id names the order that
        // rests.
        values.unfilled = outcome.unfilled;
        // Must follow match_into, which fills the vector that the average is taken from.
        values.average_price = average_price_of(values.fills);
        // Turned into text now, while the book is held; the MatchResult keeps the string and has
        // no tie to the book afterwards.
        if (outcome.rested) values.resting_order_id = book.label(*outcome.rested);
        return new_match_result(std::move(values));
    });
}

constexpr Param APPEND_PARAMS[] = {{"side"}, {"price"}, {"quantity"}, {"owner", true}};
// The same first four parameters as post_limit, which lets both share resting_terms_from. There is
// no order_id: the label comes from the book.
constinit Signature APPEND_MAKER_LEVEL{"OrderBook.append_maker_level", APPEND_PARAMS};

// Only sets the error; the caller returns null. For a buy, prices worsen downwards, so with a last
// bid of 10.0 an append at 10.2 is told to be at or below 10.0. For a sell the wording turns to
// "above".
void refuse_out_of_order(Side side, double price, double last_price) {
    const std::string name(side_name(side));
    set_validation_error("price must be at or " +
                         std::string(side == Side::buy ? "below" : "above") + " the last " +
                         name + " level (" + render_number(last_price) + "), got " +
                         render_number(price) +
                         ": append_maker_level adds levels in worsening price order; use "
                         "post_limit for an order whose place is not known");
}

PyObject* book_append_maker_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = APPEND_MAKER_LEVEL.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto terms = resting_terms_from(*parsed);
        if (!terms) return nullptr;

        const auto side = checked_side(*terms);
        // Price and quantity meet the same rules as in post_limit; the order of levels is left to
        // the core, which reports it through the status.
        if (!side) return nullptr;

        const auto borrow = Borrow::exclusive(as_book(self)->borrow);
        if (!borrow) return nullptr;
        qv::OrderBook& book = *as_book(self)->book;
        const AppendResult appended =
            book.append_maker_level(*side, terms->price, terms->quantity, terms->owner);
        switch (appended.status) {
            // An append goes to the end of the side, so right after it the last order is the new
            // one and its label is the id to return.
            case AppendStatus::appended: return new_str(book.label(book.orders(*side).back()));
            case AppendStatus::side_full: Py_RETURN_NONE;
            case AppendStatus::out_of_order:
                // The refused append changed nothing, so back() is still the earlier last order,
                // whose price the message needs. There must be one, since a price can be out of
                // order only against an existing level.
                refuse_out_of_order(*side, terms->price, book.orders(*side).back().price);
                return nullptr;
        }
        // Reached only by a status outside the three cases. The switch has no default, so
        // compilers can warn when a new enumerator is left unhandled.
        set_internal_failure("append_maker_level returned an unknown status");
        return nullptr;
    });
}

constexpr Param CANCEL_ORDER_PARAMS[] = {{"order_id"}};
constinit Signature CANCEL_ORDER{"OrderBook.cancel_order", CANCEL_ORDER_PARAMS};

PyObject* book_cancel_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CANCEL_ORDER.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto order_id = to_str((*parsed)[0], parsed->name(0));
        if (!order_id) return nullptr;
        const auto borrow = Borrow::exclusive(as_book(self)->borrow);
        if (!borrow) return nullptr;
        // An unknown id gives False and not an exception, so cancelling an order that has already
        // been filled needs no special care from the caller.
        return PyBool_FromLong(as_book(self)->book->cancel_order(*order_id));
    });
}

constexpr Param CANCEL_ALL_FOR_PARAMS[] = {{"owner_id"}};
constinit Signature CANCEL_ALL_FOR{"OrderBook.cancel_all_for", CANCEL_ALL_FOR_PARAMS};

PyObject* book_cancel_all_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CANCEL_ALL_FOR.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto owner_id = to_str((*parsed)[0], parsed->name(0));
        // The owner is matched as given and no check is made that it is known.
        if (!owner_id) return nullptr;
        const auto borrow = Borrow::exclusive(as_book(self)->borrow);
        if (!borrow) return nullptr;
        // 0 when the owner has nothing resting, which is not an error.
        return PyLong_FromSize_t(as_book(self)->book->cancel_all_for(*owner_id));
    });
}

// ---- Readers ----

constexpr Param SWEEP_COST_PARAMS[] = {{"side"}, {"quantity"}};
// Both parameters are required and may be given by position.
constinit Signature SWEEP_COST{"OrderBook.sweep_cost", SWEEP_COST_PARAMS};

PyObject* book_sweep_cost(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = SWEEP_COST.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto side_text = to_str((*parsed)[0], parsed->name(0));
        if (!side_text) return nullptr;
        const auto quantity = to_f64((*parsed)[1], parsed->name(1));
        if (!quantity) return nullptr;
        // `side` is the taker's side, as in submit: "buy" prices a walk through the asks. The
        // readers price_levels and depth, in contrast, take the side to be looked at.
        const auto side = side_argument(*side_text);
        if (!side || !is_positive_finite(*quantity, "quantity")) return nullptr;

        // A shared hold is enough because the sweep is only worked out, and the orders stay where
        // they are.
        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        const std::optional<qv::SweepCost> cost = as_book(self)->book->sweep_cost(*side, *quantity);
        // None stands for an empty side alone. A side that is merely too thin still gives a
        // SweepCost: asks of 100 at 10.0 and 20 at 11.0 against a buy of 150 give filled 120,
        // worst price 11.0 and an average of 1220 / 120, about 10.17.
        if (!cost) Py_RETURN_NONE;
        return new_sweep_cost(*cost);
    });
}

constexpr Param PRICE_LEVELS_PARAMS[] = {{"side"}, {"max_levels", false, false}};
constinit Signature PRICE_LEVELS{"OrderBook.price_levels", PRICE_LEVELS_PARAMS};

// Also written as max_levels=10 in the method's text signature; change both together.
constexpr std::uint64_t DEFAULT_MAX_LEVELS = 10;

PyObject* book_price_levels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = PRICE_LEVELS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto side_text = to_str((*parsed)[0], parsed->name(0));
        if (!side_text) return nullptr;
        std::uint64_t max_levels = DEFAULT_MAX_LEVELS;
        // The default stays in place when the argument is omitted. A given value has only to
        // convert to an unsigned 64-bit number; no upper limit is set here, and 0 is passed on as
        // it is.
        if (parsed->has(1)) {
            const auto given = to_u64((*parsed)[1], parsed->name(1));
            if (!given) return nullptr;
            max_levels = *given;
        }
        const auto side = side_argument(*side_text);
        if (!side) return nullptr;

        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        // Collected into a vector first, then turned into Python objects one by one, so the list
        // returned is a snapshot and does not follow later changes to the book.
        const std::vector<qv::PriceLevel> levels =
            as_book(self)->book->price_levels(*side, static_cast<std::size_t>(max_levels));
        return new_list_of(std::span<const qv::PriceLevel>(levels), new_price_level);
    });
}

constexpr Param DEPTH_PARAMS[] = {{"side"}};
constinit Signature DEPTH{"OrderBook.depth", DEPTH_PARAMS};

PyObject* book_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    // Follows the pattern of the other readers: parse, convert, check the side, then hold the book
    // shared just for the read.
    return guarded([&]() -> PyObject* {
        const auto parsed = DEPTH.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto side_text = to_str((*parsed)[0], parsed->name(0));
        if (!side_text) return nullptr;
        const auto side = side_argument(*side_text);
        if (!side) return nullptr;
        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        return PyFloat_FromDouble(as_book(self)->book->depth(*side));
    });
}

// ---- Getters ----

// One optional price of the book, read under a shared borrow.
template <class Read>
PyObject* read_price(PyObject* self, Read read) {
    return guarded([&]() -> PyObject* {
        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        // `read` returns an optional; an empty one becomes None, so a missing price cannot be
        // taken for 0.0.
        return new_optional_float(read(*as_book(self)->book));
    });
}

PyObject* book_best_bid(PyObject* self, void*) {
    return read_price(self, [](const qv::OrderBook& book) { return book.best_bid(); });
}
PyObject* book_best_ask(PyObject* self, void*) {
    return read_price(self, [](const qv::OrderBook& book) { return book.best_ask(); });
}
// With a best bid of 10.0 and a best ask of 10.5 the mid price is 10.25 and the spread 0.5; with
// one side empty both are None.
PyObject* book_mid_price(PyObject* self, void*) {
    return read_price(self, [](const qv::OrderBook& book) { return book.mid_price(); });
}
PyObject* book_spread(PyObject* self, void*) {
    return read_price(self, [](const qv::OrderBook& book) { return book.spread(); });
}

PyObject* book_company_id(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        // Reads through the borrow like the prices do, although this getter returns text and so
        // cannot use read_price.
        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        return new_str(as_book(self)->book->company_id);
    });
}

PyObject* book_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        // One shared borrow spans both prices, so the bid and the ask printed belong to the same
        // state of the book. If the book is held exclusively, repr fails with the error that
        // Borrow set.
        const auto borrow = Borrow::shared(as_book(self)->borrow);
        if (!borrow) return nullptr;
        const qv::OrderBook& book = *as_book(self)->book;
        return new_str("OrderBook(" + quote_name(book.company_id) +
                       ", bid=" + optional_number(book.best_bid()) +
                       ", ask=" + optional_number(book.best_ask()) + ")");
    });
}

// ---- Tables ----

PyMethodDef book_methods[] = {
    {"post_limit", fast_keywords(book_post_limit), METH_FASTCALL | METH_KEYWORDS,
     "post_limit($self, /, side, price, quantity, *, owner, order_id=None)\n--\n\n"
     "Rest a limit order on the book. Returns its id.\n\n"
     "Returns None instead when the side is full and the new order is the worst on it: the "
     "depth cap drops it at once, so it never rests, and its sequence number stays used."},
    {"submit", fast_keywords(book_submit), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, /, side, quantity, *, taker=\"taker\", limit_price=None, "
     "post_remainder=False, order_id=None)\n--\n\n"
     "Submit an order against the book.\n\n"
     "`limit_price=None` is a market order. Market orders never rest: an unfilled remainder of "
     "one stays unfilled, so `post_remainder` is ignored for them."},
    {"append_maker_level", fast_keywords(book_append_maker_level), METH_FASTCALL | METH_KEYWORDS,
     "append_maker_level($self, /, side, price, quantity, *, owner)\n--\n\n"
     "Append a level to the END of one side, skipping the sorted insert.\n\n"
     "# Callers MUST append in worsening price order\n\n"
     "This is a fast path for building a ladder that is already sorted. It does NOT sort: an "
     "append out of order (a bid above the side's last bid, an ask below its last ask) is "
     "refused with ValidationError and changes nothing; an equal price is in order. Use "
     "`OrderBook.post_limit` for anything whose position is not already known: that sorts.\n\n"
     "On a full side (32 orders) this REFUSES and consumes no sequence number, while "
     "`post_limit` accepts and truncates the far end, so substituting one for the other "
     "desynchronises order ids once a side is full.\n\n"
     "Returns the new order's id, or None when the side is already full."},
    {"sweep_cost", fast_keywords(book_sweep_cost), METH_FASTCALL | METH_KEYWORDS,
     "sweep_cost($self, /, side, quantity)\n--\n\n"
     "What sweeping `quantity` would cost, without executing it.\n\n"
     "A SweepCost over the side the sweep walks (the asks for a buy, the bids for a sell), "
     "`filled` short of `quantity` where that side holds less; None when that side is empty."},
    {"price_levels", fast_keywords(book_price_levels), METH_FASTCALL | METH_KEYWORDS,
     "price_levels($self, /, side, max_levels=10)\n--\n\n"
     "Aggregated levels on one side, best first."},
    {"depth", fast_keywords(book_depth), METH_FASTCALL | METH_KEYWORDS,
     "depth($self, /, side)\n--\n\nTotal resting quantity on one side."},
    {"cancel_order", fast_keywords(book_cancel_order), METH_FASTCALL | METH_KEYWORDS,
     "cancel_order($self, /, order_id)\n--\n\n"
     "Remove the first resting order with this id, bids then asks. Returns True when one was "
     "removed."},
    {"cancel_all_for", fast_keywords(book_cancel_all_for), METH_FASTCALL | METH_KEYWORDS,
     "cancel_all_for($self, /, owner_id)\n--\n\n"
     "Remove every resting order of `owner_id` from both sides. Returns the number removed."},
    {nullptr, nullptr, 0, nullptr},
};

// Each attribute is worked out from the live book on every read, unlike those of MatchResult,
// PriceLevel and SweepCost, which stay as they were returned.
PyGetSetDef book_getset[] = {
    {"best_bid", book_best_bid, nullptr, "Price of the best bid, or None when there is none.",
     nullptr},
    {"best_ask", book_best_ask, nullptr, "Price of the best ask, or None when there is none.",
     nullptr},
    {"mid_price", book_mid_price, nullptr,
     "(best bid + best ask) * 0.5, or None unless both sides hold an order.", nullptr},
    {"spread", book_spread, nullptr,
     "Best ask - best bid, or None unless both sides hold an order.", nullptr},
    {"company_id", book_company_id, nullptr, "The instrument's id; it labels unnamed orders.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The only one of this module's five classes in this part of the binding with a Py_tp_new and a
// method table; the others are plain results. The list ends at the zero slot.
PyType_Slot book_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "OrderBook(company_id, last_price=None)\n--\n\n"
         "A central limit order book with price-time priority.\n\n"
         "# Why a book and not a slippage coefficient\n\n"
         "A fill price comes from matching two orders. A large order pays worse prices because "
         "it consumes the levels above it; no coefficient scales the cost with size, and the "
         "depth you read is the depth you trade against.\n\n"
         "# Why this class validates where the core book does not\n\n"
         "The core book answers a size or price that is not positive, or NaN, with an empty "
         "result. This class refuses such a call with ValidationError instead, because a "
         "silently ignored order would leave the caller believing it traded.")},
    {Py_tp_new, reinterpret_cast<void*>(book_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(book_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(book_repr)},
    {Py_tp_methods, book_methods},
    {Py_tp_getset, book_getset},
    {0, nullptr},
};

// No Py_TPFLAGS_DISALLOW_INSTANTIATION here, because callers create books themselves through
// book_new. Without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec book_spec = {
    .name = "quorvantis._core.OrderBook",
    .basicsize = sizeof(PyOrderBook),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = book_slots,
};

}  // namespace

// Stands outside the unnamed namespace so that the rest of the binding can reach the type.
// new_order_book and add_order_book_type go through it too.
PyTypeObject* order_book_type() { return type_from_spec(book_type_cell, book_spec); }

// Wraps a book that already exists, without the argument checks of book_new. It takes the book by
// value: a caller that passes a copy keeps its own, and changes made from Python do not reach it.
PyObject* new_order_book(qv::OrderBook book) {
    PyTypeObject* type = order_book_type();
    if (type == nullptr) return nullptr;
    PyOrderBook* self = allocate_instance<PyOrderBook>(type);
    if (self == nullptr) return nullptr;
    // The same guard as in book_new: if the allocation below throws, the half-made instance is
    // released during unwinding.
    PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(self));
    self->book = new qv::OrderBook(std::move(book));
    return owner.release();
}

// This and the four functions below each register one class. The result of add_type is returned
// unchanged, so the module's set-up has to test each one.
int add_order_book_type(PyObject* module) {
    return add_type(module, "OrderBook", order_book_type());
}

int add_fill_type(PyObject* module) { return add_type(module, "Fill", fill_type()); }

int add_match_result_type(PyObject* module) {
    return add_type(module, "MatchResult", match_type());
}

int add_price_level_type(PyObject* module) {
    return add_type(module, "PriceLevel", level_type());
}

int add_sweep_cost_type(PyObject* module) { return add_type(module, "SweepCost", cost_type()); }

}  // namespace qv::py
