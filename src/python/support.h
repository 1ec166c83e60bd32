#pragma once
// What every class and function of the extension module shares: owned references, the module's
// exceptions, the guard that keeps C++ exceptions out of the interpreter, the one argument
// parser with its converters, seeds, and the borrow check.

#include "cancel_hook.h"
#include "out_of_memory.h"
#include "outcome.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <Python.h>

namespace qv::py {

/// Every class is created under this module path, so its __module__ is "quorvantis._core".
inline constexpr const char* MODULE_PATH = "quorvantis._core";

/// An owned reference: released when the PyRef goes out of scope.
class PyRef {
public:
    PyRef() noexcept = default;
    /// Takes over a new reference (null allowed: an empty PyRef).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    /// Adds a reference to a borrowed one.
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef moved(std::move(other));
        std::swap(object_, moved.object_);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    /// Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// ---- Exceptions ----

/// The module's exception types, each created on first use and kept for the process.
/// Borrowed; null with the error set when creating it fails.
PyObject* validation_error_type();
PyObject* order_error_type();
/// What a broken internal invariant becomes: derived from BaseException so that no
/// `except Exception` swallows a bug, and never registered in the module.
PyObject* internal_failure_type();

/// Sets the Python exception a refusal's kind names, with its text.
void set_refusal(const Refusal& refusal);
/// Sets an exception of `type` with the UTF-8 `text` (all of it, NUL bytes included).
void set_error(PyObject* type, std::string_view text);
/// Sets ValidationError with `text`.
void set_validation_error(const std::string& text);
/// Sets TypeError with `text`.
void set_type_error(const std::string& text);
/// Sets MemoryError "memory ran out in {call}()", or "memory ran out" for no call: running out
/// of memory where no argument sized the allocation (an OutOfMemory names its own).
void set_memory_ran_out(const char* call) noexcept;
/// Sets the internal-failure exception with `text`.
void set_internal_failure(const char* text) noexcept;

namespace detail {

/// The function whose arguments this thread parsed last inside the innermost guarded call, or
/// null: what a MemoryError of an allocation that no argument sized can name.
inline thread_local const char* current_call = nullptr;

/// Puts back the caller's current_call when a guarded call ends, so that a call made from
/// Python code inside another (a __float__, a ledger) leaves the outer one's name in place.
class CallScope {
public:
    CallScope() noexcept : outer_(std::exchange(current_call, nullptr)) {}
    ~CallScope() { current_call = outer_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const char* outer_;
};

template <class R>
R failure_value() noexcept {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<R>, "a guarded call returns a pointer or a status");
        return -1;
    }
}

}  // namespace detail

/// Runs `body`, the whole of a function the interpreter calls, so that no C++ exception crosses
/// into the interpreter: running out of memory becomes MemoryError and anything else the
/// internal-failure exception. Returns body's result, or null (or -1) with the error set.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    const detail::CallScope scope;
    try {
        return body();
    } catch (const OutOfMemory& shortfall) {
        set_error(PyExc_MemoryError, shortfall.what());
    } catch (const std::bad_alloc&) {
        set_memory_ran_out(detail::current_call);
    } catch (const std::exception& failure) {
        set_internal_failure(failure.what());
    } catch (...) {
        set_internal_failure("an unknown internal failure");
    }
    return detail::failure_value<R>();
}

// ---- Arguments ----

/// One parameter of a function's Python signature.
struct Param {
    const char* name;
    bool is_keyword_only = false;
    bool is_required = true;
};

/// A parameter as argument errors name it: "<function>() argument '<name>'", then
/// " item <item> <field>" when a converter reads one field of an item of a sequence argument.
struct ArgName {
    const char* function;
    const char* name;
    const char* field = nullptr;  // null for the argument itself
    std::size_t item = 0;         // the item's position; read only with `field`
};

/// A method or function of the vectorcall convention (METH_FASTCALL | METH_KEYWORDS): the
/// positional arguments, then the keyword values, in one array; `kwnames` names the keywords.
/// The function types declare a class's members by kind in its headers
/// (`FastKeywordsMethod engine_submit;`); their definitions are written out as usual.
using FastKeywordsMethod = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
using FastKeywordsFunction = FastKeywordsMethod*;
/// A method without arguments (METH_NOARGS).
using NoArgsMethod = PyObject*(PyObject* self, PyObject* unused);
/// A getter of a PyGetSetDef.
using Getter = PyObject*(PyObject* self, void* closure);

/// A FastKeywordsFunction as a method table stores it.
inline PyCFunction fast_keywords(FastKeywordsFunction function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

namespace detail {

// What the parser reads of a signature; see Signature.
struct SignatureView {
    const char* function;
    const Param* params;
    PyObject** interned;  // one cell per parameter, filled on first use
    std::size_t count;
    std::size_t positional_count;  // the leading parameters that are not keyword-only
    bool takes_var_keywords;
    bool collects_positionals;
};

// Match one call to a signature. `values` has view.count cells, all null on entry; each given
// argument's cell receives it (borrowed). Keywords no parameter takes go to `var_keywords` (a
// new dict) when the signature takes **kwargs; positional arguments past the signature's go to
// `var_positionals` (a new tuple) when it collects them. False with TypeError (or MemoryError)
// set.
bool parse_vector(const SignatureView& view, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, PyObject** values, PyRef& var_keywords,
                  PyRef& var_positionals);
bool parse_tuple(const SignatureView& view, PyObject* args, PyObject* kwargs, PyObject** values,
                 PyRef& var_keywords, PyRef& var_positionals);

}  // namespace detail

/// The arguments of one call, matched to a signature of N parameters. Values are borrowed from
/// the call and live as long as it does.
template <std::size_t N>
class Args {
public:
    /// The argument for parameter `i` (borrowed), or null when it was not given.
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    bool has(std::size_t i) const { return values_[i] != nullptr; }
    ArgName name(std::size_t i) const { return {function_, params_[i].name}; }
    /// The keywords no parameter took (a dict), or null; only a signature with **kwargs has any.
    PyObject* var_keywords() const { return var_keywords_.get(); }
    /// The positional arguments no parameter took (a tuple), or null; only a signature that
    /// collects positionals has any.
    PyObject* var_positionals() const { return var_positionals_.get(); }

private:
    template <std::size_t>
    friend class Signature;
    Args(const char* function, const Param* params) : function_(function), params_(params) {}

    const char* function_;
    const Param* params_;
    PyObject* values_[N] = {};
    PyRef var_keywords_;
    PyRef var_positionals_;
};

/// What a signature takes beyond its parameters.
struct SignatureExtras {
    bool takes_var_keywords = false;  // unknown keywords are collected, not refused
    // Surplus positional arguments are collected, not refused, so that a constructor can check
    // a keyword first and word the positional refusal itself.
    bool collects_positionals = false;
};

/// A function's Python signature: parses its calls and words their argument errors. Declare
/// each one `constinit` at namespace scope (never const): the parameter names are interned
/// into it on first use, so keywords are matched by identity. A successful parse allocates
/// nothing and builds no text; messages are built only for a refused call.
template <std::size_t N>
class Signature {
public:
    constexpr Signature(const char* function, const Param (&params)[N],
                        bool takes_var_keywords = false)
        : Signature(function, params, SignatureExtras{.takes_var_keywords = takes_var_keywords}) {}

    constexpr Signature(const char* function, const Param (&params)[N], SignatureExtras extras)
        : function_(function),
          params_(params),
          takes_var_keywords_(extras.takes_var_keywords),
          collects_positionals_(extras.collects_positionals) {
        while (positional_count_ < N && !params[positional_count_].is_keyword_only) {
            ++positional_count_;
        }
    }

    /// The arguments of a vectorcall, or nothing with TypeError set when the call does not fit.
    std::optional<Args<N>> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        std::optional<Args<N>> parsed(Args<N>(function_, params_));
        if (!detail::parse_vector(view(), args, nargs, kwnames, parsed->values_,
                                  parsed->var_keywords_, parsed->var_positionals_)) {
            return std::nullopt;
        }
        return parsed;
    }

    /// The arguments of a tuple-and-dict call (a type's tp_new), as parse.
    std::optional<Args<N>> parse_tuple(PyObject* args, PyObject* kwargs) {
        std::optional<Args<N>> parsed(Args<N>(function_, params_));
        if (!detail::parse_tuple(view(), args, kwargs, parsed->values_, parsed->var_keywords_,
                                 parsed->var_positionals_)) {
            return std::nullopt;
        }
        return parsed;
    }

private:
    detail::SignatureView view() {
        return {function_,          params_,
                interned_,          N,
                positional_count_,  takes_var_keywords_,
                collects_positionals_};
    }

    const char* function_;  // as callers see it, e.g. "check_seed" or "GameRng.next_int"
    const Param* params_;
    PyObject* interned_[N] = {};  // the names as interned str, kept for the process
    std::size_t positional_count_ = 0;
    bool takes_var_keywords_;
    bool collects_positionals_;
};

/// Sets TypeError "<function>() argument '<name>' must be <expected>, not <type>" (with the
/// item and field between, for an ArgName that names them).
void set_wrong_type(PyObject* object, ArgName arg, const char* expected);

// Converters: the value, or nothing with the error set (TypeError for a wrong type,
// OverflowError for an integer out of range), naming the argument.

/// An int (or an object that declares itself one through __index__), 0 to 2**64 - 1.
std::optional<std::uint64_t> to_u64(PyObject* object, ArgName arg);
/// As to_u64, 0 to 2**32 - 1.
std::optional<std::uint32_t> to_u32(PyObject* object, ArgName arg);
/// An int (or __index__), -2**63 to 2**63 - 1.
std::optional<std::int64_t> to_i64(PyObject* object, ArgName arg);
/// As to_i64, but an int beyond that range is an OverflowError naming `accepted`, what the call
/// itself takes ("an integer from 1 to 17576"), not the range of the type.
std::optional<std::int64_t> to_i64_naming(PyObject* object, ArgName arg, const char* accepted);
/// A float, an int, or anything with __float__ or __index__.
std::optional<double> to_f64(PyObject* object, ArgName arg);
/// A str, as UTF-8 that lives as long as `object` (read in place, never copied).
std::optional<std::string_view> to_str(PyObject* object, ArgName arg);
/// Exactly True or False.
std::optional<bool> to_strict_bool(PyObject* object, ArgName arg);

/// An optional number: empty for an argument not given (null) or None, else as to_f64.
std::optional<std::optional<double>> to_optional_f64(PyObject* object, ArgName arg);
/// An optional str: empty for an argument not given (null) or None, else as to_str (the text
/// lives as long as `object`).
std::optional<std::optional<std::string_view>> to_optional_str(PyObject* object, ArgName arg);
/// As to_optional_str, the text copied: for a value kept past the call.
std::optional<std::optional<std::string>> to_optional_string(PyObject* object, ArgName arg);
/// A number with a default: `fallback` for an argument not given (null), else as to_f64.
inline std::optional<double> f64_or(PyObject* object, ArgName arg, double fallback) {
    if (object == nullptr) return fallback;
    return to_f64(object, arg);
}

/// A seed, 0 to 2**64 - 1, checked the same way wherever one crosses the boundary; refusals are
/// ValidationError naming `name`.
std::optional<std::uint64_t> seed_from(PyObject* value, std::string_view name);

/// Sets TypeError "<function>() argument '<name>' item <index> must be <expected>, not <type>".
void set_wrong_item_type(PyObject* item, ArgName arg, std::size_t index, const char* expected);

// ---- Caller containers ----
// Converting an item runs the caller's code (__index__, __float__, an iterator), which can
// change or free the container being read. So a sequence is copied first and a dict's entries
// are held while they are converted.

/// The items of a sequence argument, copied into a tuple before any is converted: what the
/// caller's code does to its own sequence afterwards changes nothing here.
class SequenceItems {
public:
    /// The items of `sequence`, any sequence but a str or bytes (a text is never a list of
    /// names); nothing with TypeError set naming `arg`, "must be <expected>", otherwise. A list
    /// or tuple is copied whole; any other sequence is read item by item, never sized by what
    /// its __len__ claims, and when `at_most` is given (the length the roster or the layout
    /// fixes) the reading stops one item past it, the item that shows it too long.
    static std::optional<SequenceItems> of(PyObject* sequence, ArgName arg, const char* expected,
                                           std::optional<std::size_t> at_most = std::nullopt);

    std::size_t size() const noexcept { return size_; }
    /// Item `i` (borrowed), alive as long as this object. Precondition: i < size().
    PyObject* operator[](std::size_t i) const {
        return PyTuple_GetItem(tuple_.get(), static_cast<Py_ssize_t>(i));
    }

private:
    SequenceItems(PyRef tuple, std::size_t size) : tuple_(std::move(tuple)), size_(size) {}
    PyRef tuple_;
    std::size_t size_;
};

namespace detail {
// Sets RuntimeError "dictionary changed size during iteration", as the interpreter's own dict
// iterator does.
void set_dict_changed_size();
}  // namespace detail

/// Calls visit(key, value) (both borrowed, returning false with the error set) for each entry
/// of `dict` in its order, holding the dict, the key and the value by strong references while
/// visit runs; when the dict's size has changed after a visit the walk stops with RuntimeError
/// "dictionary changed size during iteration". False with the error set. Precondition: `dict`
/// is a dict.
template <class Visit>
[[nodiscard]] bool for_each_item(PyObject* dict, Visit&& visit) {
    const PyRef held = PyRef::borrow(dict);
    const Py_ssize_t size = PyDict_Size(dict);
    if (size < 0) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        const PyRef held_key = PyRef::borrow(key);
        const PyRef held_value = PyRef::borrow(value);
        if (!visit(key, value)) return false;
        if (PyDict_Size(dict) != size) {
            detail::set_dict_changed_size();
            return false;
        }
    }
    return true;
}

// ---- The interpreter lock ----

/// Whether this thread runs the interpreter's signal handlers (the main thread): only there can
/// Ctrl-C raise, so only there do long calls poll for it. Nothing with the error set (a
/// KeyboardInterrupt raised while asking, say). Needs the lock.
std::optional<bool> runs_signal_handlers();

/// A hook for core work that runs with the lock held: each poll runs the pending signal
/// handlers and asks the work to stop when one raised (KeyboardInterrupt after Ctrl-C), leaving
/// that exception set. Empty on a thread that runs no signal handlers.
CancelHook signal_hook(bool runs_handlers);

/// Paces a hook that may be polled far more often than it needs to answer: once per simulated
/// minute, a fraction of a microsecond apart, or once per warm-up session, milliseconds apart.
/// It reads the clock only every stride-th poll, the stride doubling while reads come less than
/// SPACING apart and halving while they come more than four SPACINGs apart, so a poll between
/// two reads costs a decrement and a branch and a read comes every SPACING or so.
class PollPacer {
public:
    /// Whether this poll reads the clock, whose time last_read() then holds; the polls between
    /// two reads only count down. Inline, and no optional is returned through memory: this is
    /// the whole cost of a simulated minute's poll.
    bool reads_clock() noexcept {
        if (--polls_left_ != 0) return false;
        read_clock();
        return true;
    }
    std::chrono::steady_clock::time_point last_read() const noexcept { return last_read_; }

    /// Short against the fraction of a second Ctrl-C may take to answer; long against the
    /// nanoseconds a clock read takes.
    static constexpr std::chrono::microseconds SPACING{250};
    /// At most this many polls between two reads, so that minutes that turn slow mid-call
    /// cannot stretch the spacing by more than this factor before the stride halves.
    static constexpr std::uint32_t MAX_STRIDE = 4096;

private:
    void read_clock() noexcept;

    std::chrono::steady_clock::time_point last_read_{};
    std::uint32_t stride_ = 1;
    std::uint32_t polls_left_ = 1;  // the first poll reads at once
};

/// A hook for core work that runs with the lock held and polls once per simulated minute: at
/// each paced clock read it runs the pending signal handlers and asks the work to stop when one
/// raised, leaving that exception set. Off the main thread the interpreter runs no handlers
/// and the poll never asks. Valid while this object lives.
class MinuteSignalPoll {
public:
    CancelHook hook() noexcept { return CancelHook{&MinuteSignalPoll::poll, this}; }

private:
    static bool poll(void* self) noexcept;

    PollPacer pacer_;
};

/// Asks a ReleasedLock to poll for signals if this thread runs their handlers.
struct IfSignalThread {};

/// Releases the interpreter lock for its lifetime and retakes it on every way out, an
/// exception's included, so that `guarded` always converts a C++ exception with the lock held.
/// The only way the binding releases the lock. While one lives no Python object may be touched.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    /// Releases the lock; interrupt_hook() polls for signals only when `polls_signals` (pass
    /// runs_signal_handlers()).
    explicit ReleasedLock(bool polls_signals) noexcept
        : state_(PyEval_SaveThread()),
          polls_signals_(polls_signals),
          next_poll_(std::chrono::steady_clock::now() + POLL_INTERVAL) {}
    /// Releases the lock; interrupt_hook() polls for signals if this thread runs their
    /// handlers, which the first poll that retakes the lock asks (runs_signal_handlers()), so a
    /// call shorter than POLL_INTERVAL pays nothing for the lookup. A lookup that fails stops
    /// the work with its error set; off that thread no later poll retakes the lock.
    explicit ReleasedLock(IfSignalThread) noexcept : ReleasedLock(true) { asks_thread_ = true; }
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    /// A hook for the core work run while this lock is released, valid while this object
    /// lives: a poll retakes the lock briefly, runs the pending signal handlers and asks the
    /// work to stop when one raised, leaving that exception set for when the lock comes back
    /// for good. Retakes the lock at most once per POLL_INTERVAL, the first time a
    /// POLL_INTERVAL after the release, so that a call waiting for a lock another thread holds
    /// loses little and a short one never waits, and reads the clock through a PollPacer, so
    /// that it may be polled once per simulated minute. Empty unless made polling signals.
    CancelHook interrupt_hook() noexcept;

    /// The least time between two polls that retake the lock: short against the 2 s a user
    /// waits for Ctrl-C to answer, long against the 5 ms the lock may take to come back.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{100};

private:
    static bool poll(void* self) noexcept;

    PyThreadState* state_;
    bool polls_signals_ = false;
    bool asks_thread_ = false;  // the next retake looks up whether this thread runs handlers
    PollPacer pacer_;
    std::chrono::steady_clock::time_point next_poll_{};  // the first retake's earliest time
};

// ---- Conversions out ----

/// The UTF-8 text of a str, alive as long as `object`; nothing with the error set.
std::optional<std::string_view> utf8_of(PyObject* object);
/// After utf8_of(object) failed: when the error is the UnicodeEncodeError of a lone surrogate,
/// replaces it with ValidationError "{subject} holds a string UTF-8 cannot encode (the lone
/// surrogate \u{d800} at index 3)", so the refusal names what held it; any other error stays.
void name_unencodable(PyObject* object, std::string_view subject);
/// The UTF-8 text of a str that `arg` holds, alive as long as `object`; nothing with the error
/// set, a lone surrogate refused naming "{function}() argument '{name}'" and `part` after it
/// (" item 3", " key").
std::optional<std::string_view> utf8_in(PyObject* object, ArgName arg, std::string_view part);

/// A str from UTF-8 text; null with the error set.
PyObject* new_str(std::string_view text);
/// A float, or None for an absent value; null with the error set.
PyObject* new_optional_float(std::optional<double> value);
/// A str, or None for an absent text; null with the error set.
PyObject* new_optional_str(const std::optional<std::string>& text);

/// Sets dict[key] = value, taking over `value` (a new reference; null passes on the failure that
/// made it); false with the error set.
[[nodiscard]] bool put_item(PyObject* dict, const char* key, PyObject* value);
/// A new list of `count` items, the i-th make(i) (a new reference, or null with the error set);
/// null with the error set.
template <class Make>
PyObject* new_list(std::size_t count, Make&& make) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
}

/// A new list of to_item(item) for each of `items` in order, to_item returning a new reference
/// or null with the error set; null with the error set.
template <class Item, class ToItem>
PyObject* new_list_of(std::span<const Item> items, ToItem&& to_item) {
    return new_list(items.size(), [&](std::size_t i) { return to_item(items[i]); });
}

/// A list of str; null with the error set.
PyObject* new_str_list(std::span<const std::string_view> items);
PyObject* new_str_list(std::span<const std::string> items);

/// repr(object) as UTF-8, or "?" when it cannot be computed (the error is cleared).
std::string repr_or_unknown(PyObject* object);
/// The name of the object's type, or "?" (the error is cleared).
std::string type_name_or_unknown(PyObject* object);

// ---- Types ----

/// Creates the heap type of `spec` once (or takes the shared one: share_types_of) and keeps it in
/// `cell`; later calls return the kept type. Borrowed; null with the error set when creation
/// fails.
PyTypeObject* type_from_spec(PyObject*& cell, PyType_Spec& spec);

/// Makes every type and exception type that this copy of the binding has not yet created come
/// from `module` instead: the attribute named as the type, where `module` has one. For a second
/// extension module linked from the same binding code (the tests' hooks), so that an instance
/// either module makes is one the other recognises. Call before any type is created; the first
/// `module` given is kept for the process.
void share_types_of(PyObject* module);

/// Adds `type` to `module` under `name`; 0, or -1 with the error set.
int add_type(PyObject* module, const char* name, PyTypeObject* type);

/// Sets the class attribute `name` of the immutable heap type `type` to `value` (a new
/// reference, taken over; null passes on the failure that made it). Only right after the type
/// is created: it writes the type's dictionary past the immutable-type check. 0, or -1 with the
/// error set.
int set_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

/// A new, zeroed instance of `type` through its allocator; null with the error set.
template <class Instance>
Instance* allocate_instance(PyTypeObject* type) {
    const auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return reinterpret_cast<Instance*>(alloc(type, 0));
}

/// Frees an instance's memory and drops the reference it held to its heap type: the last step
/// of every dealloc, and the whole dealloc of a value instance.
void free_instance(PyObject* self) noexcept;

/// The instance of a small read-only value class: the object header and one plain value.
template <class Value>
struct ValueInstance {
    PyObject_HEAD
    Value value;
};

/// The value inside a ValueInstance<Value>.
template <class Value>
const Value& value_of(PyObject* self) {
    return reinterpret_cast<ValueInstance<Value>*>(self)->value;
}

/// A new instance of the value class `type` holding `value`; null with the error set (also when
/// `type` is null, as a failed type creation leaves it).
template <class Value>
PyObject* new_value_instance(PyTypeObject* type, const Value& value) {
    static_assert(std::is_trivially_destructible_v<Value>,
                  "value instances are freed without running destructors");
    if (type == nullptr) return nullptr;
    auto* self = allocate_instance<ValueInstance<Value>>(type);
    if (self == nullptr) return nullptr;
    self->value = value;
    return reinterpret_cast<PyObject*>(self);
}

/// Whether `object` is an instance of the type kept in `cell`. Asking neither creates the type
/// nor sets an error: no instance exists before its type does, so an empty cell means none.
inline bool is_instance_of(PyObject* object, PyObject* cell) {
    return cell != nullptr && Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(cell);
}

/// The instance of a read-only class whose value needs its destructor run (it holds strings or
/// vectors): the object header and an owned heap copy, deleted by owning_dealloc.
template <class Value>
struct OwningInstance {
    PyObject_HEAD
    Value* value;  // owned; set before the instance reaches any caller, never changed
};

/// The value inside an OwningInstance<Value>.
template <class Value>
const Value& owned_of(PyObject* self) {
    return *reinterpret_cast<OwningInstance<Value>*>(self)->value;
}

/// The value inside `object` when it is an instance of the type kept in `cell`, else null (no
/// error set), as is_instance_of decides.
template <class Value>
const Value* owned_in(PyObject* object, PyObject* cell) {
    return is_instance_of(object, cell) ? &owned_of<Value>(object) : nullptr;
}

/// A new instance of the owning class `type` holding `value`; null with the error set. The copy
/// is made after the instance exists, so a failed copy frees the instance through its dealloc.
template <class Value>
PyObject* new_owning_instance(PyTypeObject* type, Value value) {
    auto* self = allocate_instance<OwningInstance<Value>>(type);
    if (self == nullptr) return nullptr;
    PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(self));
    self->value = new Value(std::move(value));
    return owner.release();
}

/// The dealloc of an owning class: deletes the copy (none when its making failed), then frees.
template <class Value>
void owning_dealloc(PyObject* self) {
    delete reinterpret_cast<OwningInstance<Value>*>(self)->value;
    free_instance(self);
}

// ---- Borrowing ----

/// Whether an object's core state is in use: objects whose work may release the interpreter
/// lock, or call back into Python, refuse an overlapping use instead of corrupting the state.
struct BorrowFlag {
    std::int32_t state = 0;  // 0 free, -1 held exclusively, n > 0 held by n shared users
};

/// Holds a BorrowFlag for the length of a call.
class Borrow {
public:
    /// Exclusive use, or nothing with RuntimeError set when the object is in use.
    static std::optional<Borrow> exclusive(BorrowFlag& flag);
    /// Shared use, or nothing with RuntimeError set when the object is held exclusively.
    static std::optional<Borrow> shared(BorrowFlag& flag);

    Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow();

private:
    explicit Borrow(BorrowFlag* flag) noexcept : flag_(flag) {}
    BorrowFlag* flag_;
};

/// Runs body(value) holding `flag` exclusively: a call that changes the object.
template <class T, class Body>
PyObject* call_exclusive(BorrowFlag& flag, T& value, Body&& body) {
    return guarded([&]() -> PyObject* {
        const auto held = Borrow::exclusive(flag);
        if (!held) return nullptr;
        return body(value);
    });
}

/// Runs body(value) holding `flag` shared: a call that only reads the object.
template <class T, class Body>
auto call_shared(BorrowFlag& flag, const T& value, Body&& body) -> decltype(body(value)) {
    using Result = decltype(body(value));
    return guarded([&]() -> Result {
        const auto held = Borrow::shared(flag);
        if (!held) return detail::failure_value<Result>();
        return body(value);
    });
}

/// None, or null with `refusal` raised.
inline PyObject* none_after(const std::optional<Refusal>& refusal) {
    if (refusal) {
        set_refusal(*refusal);
        return nullptr;
    }
    return Py_NewRef(Py_None);
}

}  // namespace qv::py
