/*
 * Carries values, errors and types across the border between the Python C API and the C++ code of
 * the binding. A call's arguments are sorted into slots by parse_vector or parse_tuple, and the
 * to_ converters then turn a slot into a C++ value. A failed conversion gives an empty optional
 * and leaves a Python exception set, so a caller tests the result and returns without raising
 * again. The exception and class types live in process-wide cells filled on first use, so
 * share_types_of has to run before a type is first asked for. The later parts let long work notice
 * signals, with or without the interpreter lock, and guard objects against conflicting borrows.
 */
#include "python/support.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <Python.h>

namespace qv::py {
namespace {

// Process-wide cells, filled once under the interpreter lock and kept until the process ends.
PyObject* validation_error_cell = nullptr;
PyObject* order_error_cell = nullptr;
PyObject* internal_failure_cell = nullptr;

constexpr const char* VALIDATION_ERROR_DOC =
    "Raised when a call's input is refused: a value outside its rule, a name that does not "
    "exist, a malformed scenario. Subclasses ValueError, so `except ValueError` keeps working "
    "while the specific type is available to callers who want it. The taxonomy is deliberately "
    "tiny: a simulator that invents an error type per field teaches users to catch Exception, "
    "which catches the bugs too.";

constexpr const char* ORDER_ERROR_DOC =
    "Raised when Engine.submit or Engine.submit_many refuses an order: an agent label that is "
    "empty, one of the book's own owners (mm, depth, flow, range), or starting "
    "\"population:\" on an engine with a population; a limit_price not finite and above zero, "
    "or outside 10**-50 to 10**50; a rate index's ticker; an order_id that is empty or already "
    "waiting; the order sequence used up. A bad quantity or an unknown ticker is a "
    "ValidationError. Neither the hour nor the size is refused: a market order fills at any "
    "hour, and one larger than the book fills what it holds and reports the rest unfilled.";

constexpr const char* INTERNAL_FAILURE_DOC =
    "An internal invariant of quorvantis broke: a bug, never a caller's mistake. Please report "
    "it with the call that raised it.";

// The module whose types this copy of the binding takes instead of making its own; null (make
// them) unless share_types_of named one.
PyObject* type_owner = nullptr;

// Fills an empty `cell` with the type the owner module holds under the last dotted part of
// `name`, when there is an owner and it holds one; a cell left empty is the caller's to fill.
// False with the error set.
bool take_owned_type(PyObject*& cell, const char* name) {
    // A filled cell is left alone, so a type that has been handed out stays the same object until
    // the process ends. Without an owner the cell stays empty and the caller creates the type.
    if (cell != nullptr || type_owner == nullptr) return true;
    // "_core.ValidationError" is looked up as "ValidationError"; a name without a dot is looked up
    // whole.
    const char* dot = std::strrchr(name, '.');
    PyObject* attribute = PyObject_GetAttrString(type_owner, dot != nullptr ? dot + 1 : name);
    if (attribute == nullptr) {
        // Not published (the internal-failure exception): this copy keeps its own.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        // The pending AttributeError has to go, since true with an empty cell tells the caller to
        // carry on and create the type.
        PyErr_Clear();
        return true;
    }
    // The cell's content is later raised as an exception type or cast to PyTypeObject, so an
    // attribute that is an instance, a function or a module must not get in.
    if (!PyType_Check(attribute)) {
        Py_DECREF(attribute);
        PyErr_Format(PyExc_TypeError, "the shared attribute for %s is not a type", name);
        return false;
    }
    // The new reference from the attribute lookup moves into the cell, which is why it is not
    // released here.
    cell = attribute;
    return true;
}

// Gives a borrowed reference to the type in `cell`, or null with the error set. A failed attempt
// leaves the cell empty, so the next call tries again.
PyObject* exception_type(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
    // The cell is tested twice because take_owned_type may fill it in between; creating a type
    // then would replace the shared one, and `except` clauses naming the shared type would no
    // longer match.
    if (cell == nullptr && take_owned_type(cell, name) && cell == nullptr) {
        cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    }
    return cell;
}

// The quoted key for a TypeError message, or "?" for one UTF-8 cannot hold. The encoding error is
// cleared because the caller is about to set the TypeError itself.
std::string quoted_keyword(PyObject* key) {
    const auto text = utf8_of(key);
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    std::string quoted = "'";
    quoted.append(*text);
    quoted += '\'';
    return quoted;
}

std::string function_prefix(const char* function) { return std::string(function) + "()"; }

// "<function>() argument '<name>'", and " item <i> <field>" for one field of an item.
std::string argument_words(ArgName arg) {
    // For function "f", name "orders", item 3 and field "price" this gives "f() argument 'orders'
    // item 3 price"; with a null field it ends after 'orders'.
    std::string words = function_prefix(arg.function) + " argument '" + arg.name + "'";
    if (arg.field != nullptr) words += " item " + std::to_string(arg.item) + " " + arg.field;
    return words;
}

void set_out_of_range(ArgName arg, const char* range) {
    set_error(PyExc_OverflowError, argument_words(arg) + " must be " + range);
}

// The object as an int through __index__ (a new reference), or null with TypeError set.
PyRef index_of(PyObject* object, ArgName arg) {
    // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 3.0 is a wrong
    // type and is not rounded. An exception other than TypeError, raised inside __index__, stays
    // set as it is.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        set_wrong_type(object, arg, "int");
    }
    return index;
}

constexpr const char* SEED_RANGE = "an integer from 0 to 2**64 - 1 (18446744073709551615)";

}  // namespace

void set_error(PyObject* type, std::string_view text) {
    // Decoded with its length, so a NUL in a caller's name does not cut the message short, and
    // with replacement, so stray bytes cannot turn a refusal into a UnicodeDecodeError.
    const PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // When the message itself cannot be built, the error from the decoding stays set, so the
    // caller still returns with an exception pending.
    if (message) PyErr_SetObject(type, message.get());
}

PyObject* validation_error_type() {
    return exception_type(validation_error_cell, "_core.ValidationError", VALIDATION_ERROR_DOC,
                          PyExc_ValueError);
}

PyObject* order_error_type() {
    return exception_type(order_error_cell, "_core.OrderError", ORDER_ERROR_DOC,
                          PyExc_ValueError);
}

PyObject* internal_failure_type() {
    // With BaseException as its base, an `except Exception` in the caller's code does not swallow
    // a broken invariant.
    return exception_type(internal_failure_cell, "quorvantis._core.InternalFailure",
                          INTERNAL_FAILURE_DOC, PyExc_BaseException);
}

void set_refusal(const Refusal& refusal) {
    PyObject* type = nullptr;
    switch (refusal.kind) {
        case RefusalKind::validation: type = validation_error_type(); break;
        case RefusalKind::order: type = order_error_type(); break;
        case RefusalKind::type: type = PyExc_TypeError; break;
        case RefusalKind::overflow: type = PyExc_OverflowError; break;
    }
    // The type is null when creating the exception class failed; the error from that failure is
    // already set and stands in for the refusal.
    if (type != nullptr) set_error(type, refusal.text);
}

void set_validation_error(const std::string& text) {
    set_refusal(Refusal{RefusalKind::validation, text});
}

void set_type_error(const std::string& text) { set_error(PyExc_TypeError, text); }

// What a wrong argument was, for "must be <expected>, not <given>": a tuple by its length,
// since a tuple refused where a tuple shape is asked for has the wrong number of items.
std::string given_shape(PyObject* object) {
    // A 3-tuple given where a pair is wanted reads "not a tuple of 3", where the bare type name
    // would say "not tuple" and hide the cause.
    if (PyTuple_Check(object)) return "a tuple of " + std::to_string(PyTuple_Size(object));
    return type_name_or_unknown(object);
}

void set_wrong_type(PyObject* object, ArgName arg, const char* expected) {
    set_type_error(argument_words(arg) + " must be " + expected + ", not " + given_shape(object));
}

void set_memory_ran_out(const char* call) noexcept {
    try {
        set_error(PyExc_MemoryError, call == nullptr
                                         ? std::string("memory ran out")
                                         : "memory ran out in " + std::string(call) + "()");
    } catch (const std::bad_alloc&) {
        // Building the message allocates and can throw too. An exception leaving this noexcept
        // function would end the process, so the fallback raises a MemoryError without composing
        // any text.
        PyErr_NoMemory();
    }
}

void set_internal_failure(const char* text) noexcept {
    PyObject* type = internal_failure_type();
    // The text goes in as a plain C string, so no std::string allocation can throw out of this
    // noexcept function. If the type could not be made, the error from that attempt stays set.
    if (type != nullptr) PyErr_SetString(type, text);
}

// ---- Arguments ----

namespace detail {
namespace {

// Interns the signature's names once, under the interpreter lock; false with the error set.
// Keywords written in Python source are interned, so they then match by identity.
bool intern_names(const SignatureView& view) {
    // Names are filled in order, so a filled last slot means all are filled. The count is tested
    // first because count - 1 would wrap around for a signature without parameters.
    if (view.count == 0 || view.interned[view.count - 1] != nullptr) return true;
    for (std::size_t i = 0; i < view.count; ++i) {
        // Slots filled before an earlier failure are kept, and the work resumes at the first empty
        // one.
        if (view.interned[i] != nullptr) continue;
        // The table keeps this reference, so the pointer find_param compares with stays valid.
        view.interned[i] = PyUnicode_InternFromString(view.params[i].name);
        if (view.interned[i] == nullptr) return false;
    }
    return true;
}

// The parameter `key` names, or view.count when none does. Identity first; a keyword built at
// run time (or a str subclass) is compared by its text.
std::size_t find_param(const SignatureView& view, PyObject* key) {
    // The identity pass covers the whole list before any text is compared, so an ordinary keyword
    // costs a few pointer comparisons wherever its parameter stands.
    for (std::size_t i = 0; i < view.count; ++i) {
        if (view.interned[i] == key) return i;
    }
    for (std::size_t i = 0; i < view.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, view.params[i].name) == 0) return i;
    }
    return view.count;
}

// Returns false in every case, so a parser can refuse and leave in one statement. With one allowed
// and three given the text reads "f() takes 1 positional argument but 3 were given".
bool refuse_positional_count(const SignatureView& view, Py_ssize_t given) {
    const std::string prefix = function_prefix(view.function);
    const std::size_t allowed = view.positional_count;
    if (allowed == 0) {
        set_type_error(prefix + " takes no positional arguments");
    } else {
        set_type_error(prefix + " takes " + std::to_string(allowed) + " positional argument" +
                       (allowed == 1 ? "" : "s") + " but " + std::to_string(given) +
                       (given == 1 ? " was" : " were") + " given");
    }
    return false;
}

// Places one keyword argument; false with the error set.
bool take_keyword(const SignatureView& view, PyObject* key, PyObject* value, PyObject** values,
                  PyRef& var_keywords) {
    if (!PyUnicode_Check(key)) {
        set_type_error(function_prefix(view.function) + " keywords must be strings");
        return false;
    }
    const std::size_t match = find_param(view, key);
    if (match == view.count) {
        if (!view.takes_var_keywords) {
            set_type_error(function_prefix(view.function) +
                           " got an unexpected keyword argument " + quoted_keyword(key));
            return false;
        }
        // The dict is made at the first unmatched keyword, so var_keywords stays null for a call
        // that has none.
        if (!var_keywords) {
            var_keywords = PyRef::steal(PyDict_New());
            if (!var_keywords) return false;
        }
        return PyDict_SetItem(var_keywords.get(), key, value) == 0;
    }
    // A filled slot means the parameter already has a value, as in f(1, a=2) when `a` is the first
    // parameter.
    if (values[match] != nullptr) {
        set_type_error(function_prefix(view.function) + " got multiple values for argument '" +
                       view.params[match].name + "'");
        return false;
    }
    // The slot borrows the value, while the var_keywords dict above takes its own reference.
    values[match] = value;
    return true;
}

// A null slot means the argument was not passed. The parsers do not clear the array, so it has to
// arrive filled with nulls; a stale pointer would pass for an argument. Optional parameters may
// stay null, and the to_optional_ converters read that as absent.
bool check_required(const SignatureView& view, PyObject* const* values) {
    for (std::size_t i = 0; i < view.count; ++i) {
        if (values[i] == nullptr && view.params[i].is_required) {
            set_type_error(function_prefix(view.function) + " missing required argument '" +
                           view.params[i].name + "'");
            return false;
        }
    }
    return true;
}

}  // namespace

// Serves the vectorcall convention, where arguments come as a C array and keyword names as a
// separate tuple. The slots borrow from the caller's array and own nothing, whereas the surplus
// tuple and the keyword dict own what they hold.
bool parse_vector(const SignatureView& view, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, PyObject** values, PyRef& var_keywords,
                  PyRef& var_positionals) {
    current_call = view.function;
    if (!intern_names(view)) return false;
    const auto taken = static_cast<Py_ssize_t>(view.positional_count);
    if (nargs > taken) {
        if (!view.collects_positionals) return refuse_positional_count(view, nargs);
        // Positionals beyond the declared ones move to a tuple of their own: with 2 declared and 5
        // given it has 3 items, args[2] to args[4] at positions 0 to 2.
        var_positionals = PyRef::steal(PyTuple_New(nargs - taken));
        if (!var_positionals) return false;
        for (Py_ssize_t i = taken; i < nargs; ++i) {
            PyTuple_SetItem(var_positionals.get(), i - taken, Py_NewRef(args[i]));  // steals
        }
        nargs = taken;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t keyword_count = PyTuple_Size(kwnames);
        if (keyword_count < 0) return false;
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (key == nullptr ||
                !take_keyword(view, key, args[nargs + k], values, var_keywords)) {
                return false;
            }
        }
    }
    return check_required(view, values);
}

// The same binding for a call that arrives as an argument tuple and a keyword dict, either of
// which may be null. The slots borrow from both, so these must outlive the use of the values.
bool parse_tuple(const SignatureView& view, PyObject* args, PyObject* kwargs, PyObject** values,
                 PyRef& var_keywords, PyRef& var_positionals) {
    current_call = view.function;
    if (!intern_names(view)) return false;
    Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
    if (nargs < 0) return false;
    const auto taken = static_cast<Py_ssize_t>(view.positional_count);
    if (nargs > taken) {
        if (!view.collects_positionals) return refuse_positional_count(view, nargs);
        var_positionals = PyRef::steal(PyTuple_GetSlice(args, taken, nargs));
        if (!var_positionals) return false;
        // Capped so that the loop below fills the declared positional slots and does not run on
        // into the slots after them.
        nargs = taken;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = PyTuple_GetItem(args, i);
        if (values[i] == nullptr) return false;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next lends the key and value and needs the dict to keep its size while it walks.
        // That holds here, since take_keyword adds to var_keywords, which is a different dict.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!take_keyword(view, key, value, values, var_keywords)) return false;
        }
    }
    return check_required(view, values);
}

}  // namespace detail

namespace {

// An int (or __index__) in [0, max]; `range` words the bound for the OverflowError.
std::optional<std::uint64_t> to_unsigned(PyObject* object, ArgName arg, std::uint64_t max,
                                         const char* range) {
    const PyRef index = index_of(object, arg);
    if (!index) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // 2**64 - 1 has the same bits as the error marker, so the pending error decides whether the
    // value is real.
    const bool failed = value == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    // There are two ways to be out of range. -1 or 2**64 already fails in the conversion, while
    // 2**32 passed to to_u32 converts and then exceeds `max`; both get the same OverflowError
    // text.
    if (failed || value > max) {
        PyErr_Clear();
        set_out_of_range(arg, range);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::uint64_t> to_u64(PyObject* object, ArgName arg) {
    return to_unsigned(object, arg, UINT64_MAX, "an integer from 0 to 18446744073709551615");
}

std::optional<std::uint32_t> to_u32(PyObject* object, ArgName arg) {
    const auto value = to_unsigned(object, arg, UINT32_MAX, "an integer from 0 to 4294967295");
    if (!value) return std::nullopt;
    // The cast loses nothing, as to_unsigned has refused whatever exceeds UINT32_MAX.
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> to_i64(PyObject* object, ArgName arg) {
    return to_i64_naming(object, arg,
                         "an integer from -9223372036854775808 to 9223372036854775807");
}

// `accepted` lets a caller word the permitted range in its own terms; the check itself is always
// the full signed 64-bit range.
std::optional<std::int64_t> to_i64_naming(PyObject* object, ArgName arg, const char* accepted) {
    const PyRef index = index_of(object, arg);
    if (!index) return std::nullopt;
    const long long value = PyLong_AsLongLong(index.get());
    // -1 is both a legal value and the error marker, so it counts as a failure only with an error
    // pending.
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
        PyErr_Clear();
        set_out_of_range(arg, accepted);
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<double> to_f64(PyObject* object, ArgName arg) {
    // Accepts ints and objects with __float__ or __index__ as well as floats. NaN and the
    // infinities pass through, so a caller that needs a finite number checks for that itself.
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            set_wrong_type(object, arg, "a number");
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            set_out_of_range(arg, "a number within the range of a float");
        }
        return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> to_str(PyObject* object, ArgName arg) {
    if (!PyUnicode_Check(object)) {
        set_wrong_type(object, arg, "str");
        return std::nullopt;
    }
    // The view points into storage owned by the str object, so it is good only while that object
    // is alive.
    return utf8_in(object, arg, "");
}

std::optional<std::string_view> utf8_in(PyObject* object, ArgName arg, std::string_view part) {
    const auto text = utf8_of(object);
    if (!text) {
        // Replaces the encoding error with a ValidationError that names the argument; `part` is
        // appended to those words to point inside it, and to_str has nothing to add.
        name_unencodable(object, argument_words(arg) + std::string(part));
    }
    return text;
}

std::optional<bool> to_strict_bool(PyObject* object, ArgName arg) {
    // Truthiness is not consulted: 1, 0 and None are refused. True and False are single objects,
    // so comparing the pointer afterwards is enough.
    if (!PyBool_Check(object)) {
        set_wrong_type(object, arg, "bool");
        return std::nullopt;
    }
    return object == Py_True;
}

// Two levels of optional keep failure and absence apart. An empty outer one means the error is
// set; an empty inner one means the argument was left out or was None.
std::optional<std::optional<double>> to_optional_f64(PyObject* object, ArgName arg) {
    if (object == nullptr || object == Py_None) return std::optional<double>();
    const auto number = to_f64(object, arg);
    if (!number) return std::nullopt;
    return std::optional<double>(*number);
}

std::optional<std::optional<std::string_view>> to_optional_str(PyObject* object, ArgName arg) {
    if (object == nullptr || object == Py_None) return std::optional<std::string_view>();
    const auto text = to_str(object, arg);
    if (!text) return std::nullopt;
    return std::optional<std::string_view>(*text);
}

std::optional<std::optional<std::string>> to_optional_string(PyObject* object, ArgName arg) {
    const auto text = to_optional_str(object, arg);
    if (!text) return std::nullopt;
    if (!*text) return std::optional<std::string>();
    // Copies the text, so this result outlives the Python object, unlike the view from
    // to_optional_str.
    return std::optional<std::string>(std::string(**text));
}

void set_wrong_item_type(PyObject* item, ArgName arg, std::size_t index, const char* expected) {
    set_type_error(argument_words(arg) + " item " + std::to_string(index) + " must be " +
                   expected + ", not " + given_shape(item));
}

// A bad seed is a ValidationError whether its type or its range is wrong, unlike in to_u64, which
// raises TypeError or OverflowError. `name` opens the message.
std::optional<std::uint64_t> seed_from(PyObject* value, std::string_view name) {
    const std::string head = std::string(name) + " must be " + SEED_RANGE + ", got ";
    // bool is an int to Python, but a seed of True is a mistake, not a choice.
    if (PyBool_Check(value)) {
        set_validation_error(head + repr_or_unknown(value) + ", a bool");
        return std::nullopt;
    }
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
        const unsigned long long seed = PyLong_AsUnsignedLongLong(index.get());
        if (!(seed == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return static_cast<std::uint64_t>(seed);
        }
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // Cleared before repr runs, because Python code must not be called with an exception
            // pending. For -1 or 2**64 the message shows the value alone, since its type was
            // right.
            PyErr_Clear();
            set_validation_error(head + repr_or_unknown(value));
            return std::nullopt;
        }
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return std::nullopt;
    // Whatever the conversion raised says less than the refusal does.
    PyErr_Clear();
    // Reached by values without a usable __index__: 1.5 ends the message with "got 1.5, a float".
    set_validation_error(head + repr_or_unknown(value) + ", a " + type_name_or_unknown(value));
    return std::nullopt;
}

std::optional<std::string_view> utf8_of(PyObject* object) {
    Py_ssize_t size = 0;
    // The UTF-8 form is cached inside the str object, which is what the returned view points to. A
    // lone surrogate makes this fail with UnicodeEncodeError. The size is taken along because a
    // str may contain NUL characters.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(size));
}

void name_unencodable(PyObject* object, std::string_view subject) {
    // Does something only for a str with an encoding error pending; after any other failure, such
    // as lack of memory, the original error stays.
    if (!PyUnicode_Check(object) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
    const Py_ssize_t length = PyUnicode_GetLength(object);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code_point = PyUnicode_ReadChar(object, i);
        if (code_point < 0xD800 || code_point > 0xDFFF) continue;
        PyErr_Clear();
        // Written as a quoted name writes a character it cannot show: \u{hex}, lower case.
        std::array<char, 8> hex{};
        const auto written = std::to_chars(hex.data(), hex.data() + hex.size(), code_point, 16);
        set_validation_error(std::string(subject) +
                             " holds a string UTF-8 cannot encode (the lone surrogate \\u{" +
                             std::string(hex.data(), written.ptr) + "} at index " +
                             std::to_string(i) + ")");
        return;
    }
}

// ---- Caller containers ----

std::optional<SequenceItems> SequenceItems::of(PyObject* sequence, ArgName arg,
                                               const char* expected,
                                               std::optional<std::size_t> at_most) {
    // Text and byte strings pass PySequence_Check, so without this test "abc" would be taken as
    // three one-character items.
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || PyByteArray_Check(sequence) ||
        !PySequence_Check(sequence)) {
        set_wrong_type(sequence, arg, expected);
        return std::nullopt;
    }
    PyRef tuple;
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        // An exact list or tuple cannot override iteration or length. The result is a tuple, so
        // the items stay fixed even if the caller's list changes while they are being converted.
        tuple = PyRef::steal(PySequence_Tuple(sequence));
    } else {
        // PySequence_Tuple would size its tuple by __len__ first: a sequence that claims 10**8
        // items would cost their memory before the first was read.
        const PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
        if (!iterator) return std::nullopt;
        const PyRef read = PyRef::steal(PyList_New(0));
        if (!read) return std::nullopt;
        // Reads one item past the limit on purpose: with at_most 3 it stops at 4 items, and the
        // resulting size shows the caller that the sequence is too long.
        while (!at_most || static_cast<std::size_t>(PyList_Size(read.get())) <= *at_most) {
            const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
            if (!item) break;
            if (PyList_Append(read.get(), item.get()) < 0) return std::nullopt;
        }
        // PyIter_Next returns null both at the end and on an exception; the pending error tells
        // which of the two it was.
        if (PyErr_Occurred() != nullptr) return std::nullopt;
        tuple = PyRef::steal(PyList_AsTuple(read.get()));
    }
    if (!tuple) return std::nullopt;
    const Py_ssize_t size = PyTuple_Size(tuple.get());
    if (size < 0) return std::nullopt;
    return SequenceItems(std::move(tuple), static_cast<std::size_t>(size));
}

void detail::set_dict_changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// ---- The interpreter lock ----

std::optional<bool> runs_signal_handlers() {
    // threading knows the main thread even after a fork from another thread; the limited API
    // has no call that says it.
    const PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    // Needs the interpreter lock. CPython runs Python-level signal handlers on the main thread, so
    // the answer comes from comparing that thread's ident with the current one; an empty result
    // means the lookup failed with the error set.
    if (!threading) return std::nullopt;
    const PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return std::nullopt;
    const PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return std::nullopt;
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
        return std::nullopt;
    }
    return main_ident == PyThread_get_thread_ident();
}

namespace {

// True asks the work to stop and means that a handler raised, so its exception, such as
// KeyboardInterrupt, is already set.
bool check_signals(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace

// For work that keeps the interpreter lock, since check_signals calls the interpreter without
// retaking it. On a thread that runs no handlers the hook is empty.
CancelHook signal_hook(bool runs_handlers) {
    return runs_handlers ? CancelHook{&check_signals, nullptr} : CancelHook{};
}

CancelHook ReleasedLock::interrupt_hook() noexcept {
    // The hook carries a pointer to this object, which therefore must stay at its address for as
    // long as the work may poll.
    return polls_signals_ ? CancelHook{&ReleasedLock::poll, this} : CancelHook{};
}

void PollPacer::read_clock() noexcept {
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - last_read_;
    last_read_ = now;
    // Tunes how many polls go by between clock reads. From a stride of 8, reads closer together
    // than SPACING make it 16, and a gap over four times SPACING makes it 4; in between it stays.
    // The ceiling is MAX_STRIDE and the floor 1, as halving 1 would give 0.
    if (since < SPACING) {
        stride_ = std::min(stride_ * 2, MAX_STRIDE);
    } else if (since > 4 * SPACING) {
        stride_ = std::max(stride_ / 2, std::uint32_t{1});
    }
    polls_left_ = stride_;
}

bool MinuteSignalPoll::poll(void* self) noexcept {
    // The pacer is asked first, so most of the cost of a signal check is skipped on the polls it
    // turns down. The lock is not retaken here, so this hook is for work that holds it.
    return static_cast<MinuteSignalPoll*>(self)->pacer_.reads_clock() &&
           PyErr_CheckSignals() != 0;
}

bool ReleasedLock::poll(void* self) noexcept {
    auto* const released = static_cast<ReleasedLock*>(self);
    // Runs on the working thread without the lock. The pacer and then next_poll_ turn polls away
    // before the lock is touched, because retaking it may mean waiting for other Python threads.
    if (!released->pacer_.reads_clock()) return false;
    // Reuses the time the pacer has just read, which saves a second clock call.
    const std::chrono::steady_clock::time_point now = released->pacer_.last_read();
    if (now < released->next_poll_) return false;
    released->next_poll_ = now + POLL_INTERVAL;
    // From here to PyEval_SaveThread this thread holds the lock, and interpreter calls are allowed
    // only between those two.
    PyEval_RestoreThread(released->state_);
    bool stop = false;
    // Asked once, at the first poll that retakes the lock, because the question needs the
    // interpreter. If it cannot be answered the work stops with that error set.
    if (released->asks_thread_) {
        released->asks_thread_ = false;
        const std::optional<bool> runs = runs_signal_handlers();
        stop = !runs.has_value();
        // Off the thread that runs the handlers no signal can stop the work: no retake needed.
        if (runs.has_value() && !*runs) {
            // With the next poll at the end of time, the comparison above turns back every later
            // poll before it reaches the lock.
            released->next_poll_ = std::chrono::steady_clock::time_point::max();
        }
    }
    // The handlers are not run when stop is already true, since an exception is then pending.
    stop = stop || PyErr_CheckSignals() != 0;
    // The saved state is stored again for the next retake. An exception set above belongs to this
    // thread's state and survives the release.
    released->state_ = PyEval_SaveThread();
    return stop;
}

// ---- Conversions out ----

PyObject* new_str(std::string_view text) {
    // Decodes strictly: bytes that are not UTF-8 give null with the error set, whereas set_error
    // replaces them.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_optional_str(const std::optional<std::string>& text) {
    return text ? new_str(*text) : Py_NewRef(Py_None);
}

PyObject* new_optional_float(std::optional<double> value) {
    return value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None);
}

namespace {

template <class Text>
PyObject* str_list_of(std::span<const Text> items) {
    return new_list_of(items, [](const Text& item) { return new_str(item); });
}
}  // namespace

PyObject* new_str_list(std::span<const std::string_view> items) { return str_list_of(items); }

PyObject* new_str_list(std::span<const std::string> items) { return str_list_of(items); }

bool put_item(PyObject* dict, const char* key, PyObject* value) {
    // Takes over the reference to `value` even when it fails, and the dict adds its own. A null
    // value counts as a failure with the error already set, so a conversion can be passed in
    // directly, as in put_item(dict, "x", new_str(text)).
    const PyRef owned = PyRef::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

std::string repr_or_unknown(PyObject* object) {
    const PyRef repr = PyRef::steal(PyObject_Repr(object));
    if (repr) {
        if (const auto text = utf8_of(repr.get())) return std::string(*text);
    }
    // A __repr__ that raises, or text that cannot be encoded, must not displace the refusal being
    // worded, so the error is dropped and "?" stands in.
    PyErr_Clear();
    return "?";
}

std::string type_name_or_unknown(PyObject* object) {
    const PyRef name = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (const auto text = utf8_of(name.get())) return std::string(*text);
    }
    PyErr_Clear();
    return "?";
}

// ---- Types ----

PyTypeObject* type_from_spec(PyObject*& cell, PyType_Spec& spec) {
    // Follows the steps of exception_type: a filled cell first, then the owner's type, then a new
    // one. A failure gives null, which add_type turns into -1.
    if (cell == nullptr && take_owned_type(cell, spec.name) && cell == nullptr) {
        cell = PyType_FromSpec(&spec);
    }
    return reinterpret_cast<PyTypeObject*>(cell);
}

void share_types_of(PyObject* module) {
    // The first module named wins, and its reference is kept for good. Cells already filled are
    // not revisited, so a late call leaves those types unshared.
    if (type_owner == nullptr) type_owner = Py_NewRef(module);
}

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return -1;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

int set_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    // Owns `value` from here on, on failure too; a null one means its creation failed with the
    // error set.
    const PyRef owned = PyRef::steal(value);
    if (!owned) return -1;
    const PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
    if (!key) return -1;
    // The generic setter writes the type's own dictionary without asking the type whether it
    // may be changed; the type's attribute cache is then told that it was.
    if (PyObject_GenericSetAttr(reinterpret_cast<PyObject*>(type), key.get(), owned.get()) < 0) {
        return -1;
    }
    PyType_Modified(type);
    return 0;
}

void free_instance(PyObject* self) noexcept {
    // The type is read first because `self` is gone after the free. An instance of a heap type
    // holds a reference to its type, which is given back last; without that the type would never
    // be released. No destructor runs here, so C++ members must be destroyed beforehand.
    PyTypeObject* type = Py_TYPE(self);
    const auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    Py_DECREF(type);
}

// ---- Borrowing ----

std::optional<Borrow> Borrow::exclusive(BorrowFlag& flag) {
    // The flag is -1 under an exclusive borrow, 0 when free and otherwise the number of shared
    // borrows. An exclusive borrow needs exactly 0, and the two messages tell which kind stands in
    // the way.
    if (flag.state < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
    }
    if (flag.state > 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
    }
    flag.state = -1;
    return Borrow(&flag);
}

std::optional<Borrow> Borrow::shared(BorrowFlag& flag) {
    if (flag.state < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
    }
    // Shared borrows stack: a second one takes the flag from 1 to 2, and an exclusive one is
    // refused until it is back at 0.
    ++flag.state;
    return Borrow(&flag);
}

Borrow::~Borrow() {
    if (flag_ == nullptr) return;
    // Undoes what the borrow did: -1 returns to 0, and a count of 2 drops to 1. A Borrow with a
    // null flag has nothing to give back.
    flag_->state = flag_->state < 0 ? 0 : flag_->state - 1;
}

}  // namespace qv::py
