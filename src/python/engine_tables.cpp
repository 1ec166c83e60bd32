// Engine members that hand the recorded days and stores over as Arrow streams; the rules live
// in binding/tables.h.
//
//     engine.bars(day=None, minutes=5)   engine.truth(day=3)   engine.prints()
//     engine.snapshot_book(day=0, tick=0, levels=10) -> rows appended
//     engine.book_table()   engine.macro_table()   engine.distributions(day=None)

#include "python/engine_tables.h"

#include "binding/tables.h"
#include "python/arrow.h"
#include "python/engine.h"
#include "python/support.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// engine_bars reads these by position: day at 0, minutes at 1, grain at 2.
constexpr Param BARS_PARAMS[] = {
    {"day", true, false}, {"minutes", true, false}, {"grain", true, false}};
constinit Signature BARS{"Engine.bars", BARS_PARAMS};
constexpr Param TRUTH_PARAMS[] = {{"day", true, false}};
constinit Signature TRUTH{"Engine.truth", TRUTH_PARAMS};
// Shares the parameter table with TRUTH but keeps its own signature, so that it carries its own
// member name. Both have one parameter, as day_table's Signature<1> requires.
constinit Signature PRINTS{"Engine.prints", TRUTH_PARAMS};
constexpr Param SNAPSHOT_PARAMS[] = {
    {"day", true, false}, {"tick", true, false}, {"levels", true, false}};
constinit Signature SNAPSHOT_BOOK{"Engine.snapshot_book", SNAPSHOT_PARAMS};
constexpr Param DISTRIBUTIONS_PARAMS[] = {{"day", false, false}};
constinit Signature DISTRIBUTIONS{"Engine.distributions", DISTRIBUTIONS_PARAMS};

// Whether argument i was given as something other than None.
template <std::size_t N>
bool given(const Args<N>& parsed, std::size_t i) {
    // The has test comes first, so an argument that was not passed is never compared. None is
    // recognised by identity.
    return parsed.has(i) && parsed[i] != Py_None;
}

// Argument i through `convert` when given and not None: the converted value, none for an
// absent one, or false with the error set.
template <std::size_t N, class Convert>
bool optional_arg(const Args<N>& parsed, std::size_t i, Convert&& convert, auto& out) {
    // Success without touching out, so the caller's starting value is the default: an optional
    // stays empty, and a plain number such as levels in engine_snapshot_book keeps its 10.
    if (!given(parsed, i)) return true;
    auto value = convert(parsed[i], parsed.name(i));
    // out is not written on failure. The converter has set the error, so callers just return null.
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// The table as a new ArrowStream, or null with its refusal raised.
PyObject* stream_or_refusal(Outcome<arrow::Table> table) {
    // The refusal has to be tested before value() is taken.
    if (!table) {
        set_refusal(table.refusal());
        return nullptr;
    }
    // Moves the table out of the outcome into the stream, so table must not be used after this.
    return new_arrow_stream(std::move(table).value());
}

// A day table member taking only `day`.
template <class Build>
PyObject* day_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Signature<1>& signature, Build&& build) {
    // Shared by truth and prints, which differ in their signature and in the build function. An
    // absent or None day reaches build as an empty optional, and build decides what that means.
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = signature.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::optional<std::uint32_t> day;
        if (!optional_arg(*parsed, 0, to_u32, day)) return nullptr;
        return stream_or_refusal(build(state, day));
    });
}

}  // namespace

// Fills a BarsCall from the arguments that were given. The fields for the others keep the values
// BarsCall starts with, so defaults are changed there and not here.
PyObject* engine_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = BARS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        binding::BarsCall call;
        if (!optional_arg(*parsed, 0, to_u32, call.day)) return nullptr;
        if (!optional_arg(*parsed, 1, to_u64, call.minutes)) return nullptr;
        // Converted into a local view first, because call.grain is then given its own string and
        // does not depend on the Python object's text.
        std::optional<std::string_view> grain;
        if (!optional_arg(*parsed, 2, to_str, grain)) return nullptr;
        if (grain) call.grain = std::string(*grain);
        return stream_or_refusal(binding::bars_table(state, call));
    });
}

// Passes binding::truth_table as the build step; day_table does the parsing, the locking and the
// refusal.
PyObject* engine_truth(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return day_table(self, args, nargs, kwnames, TRUTH, binding::truth_table);
}

PyObject* engine_prints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return day_table(self, args, nargs, kwnames, PRINTS, binding::prints_table);
}

// Holds the state exclusively, unlike the table readers here, because it appends rows to the book
// store. A call with just tick=30 records day 0, tick 30, 10 levels, and passing None for an
// argument gives the same default as leaving it out.
PyObject* engine_snapshot_book(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SNAPSHOT_BOOK.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::uint32_t day = 0;
        std::uint32_t tick = 0;
        std::uint64_t levels = 10;
        if (!optional_arg(*parsed, 0, to_u32, day)) return nullptr;
        if (!optional_arg(*parsed, 1, to_u32, tick)) return nullptr;
        if (!optional_arg(*parsed, 2, to_u64, levels)) return nullptr;
        const Outcome<std::size_t> rows = binding::snapshot_book(state, day, tick, levels);
        // This tests for a refusal, not for an empty result: a count of 0 rows is a success and is
        // returned as 0.
        if (!rows) {
            set_refusal(rows.refusal());
            return nullptr;
        }
        return PyLong_FromSize_t(rows.value());
    });
}

// Reads what engine_snapshot_book has appended. It takes no day, so there is nothing to parse.
PyObject* engine_book_table(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return stream_or_refusal(binding::book_table(state));
    });
}

// Follows the same path as engine_book_table, with the macro table as its source.
PyObject* engine_macro_table(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return stream_or_refusal(binding::macro_table(state));
    });
}

// Does not go through day_table, since its day is a signed 64-bit number and its builder takes the
// engine, not the whole state. A negative day therefore converts without error here, where truth
// and prints convert to an unsigned 32-bit day.
PyObject* engine_distributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = DISTRIBUTIONS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::optional<std::int64_t> day;
        if (!optional_arg(*parsed, 0, to_i64, day)) return nullptr;
        return stream_or_refusal(binding::distributions_table(state.engine, day));
    });
}

}  // namespace qv::py
