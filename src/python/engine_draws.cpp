// Engine's draw forensics: what each stream has taken, patched draws, per-stream draw logs, the
// day marks, where a day's market normals lie, the caller's own draws and the surgery generator.
//
//     engine.draws_by_stream() -> {"market": n, "economy": n, "external": n}; .draws_consumed
//     engine.stream_positions() -> {"market": (uniforms, normals), ...}
//     engine.patch_draws([("market", "normal", 12, 0.5)]); engine.draw_patches()
//     engine.trace_draws("market", 0, 3); engine.draw_log("market", 0, 3)
//     engine.day_marks(); engine.market_day_layout(2)
//     engine.draw_uniform(); engine.draw_normal()
//     Engine.surgery_draws(7, "market", 99, ["normal", "uniform"])

#include "python/engine_draws.h"

#include "binding/draws.h"
#include "python/engine.h"
#include "python/support.h"
#include "snapshot/keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// Names the result tuples share, made once per call rather than once per record.
template <std::size_t N>
std::optional<std::array<PyRef, N>> name_objects(const std::array<std::string_view, N>& names) {
    // An array of empty references filled in place. On a failed string the early return destroys
    // the array, and the names already made are released with it.
    std::array<PyRef, N> objects;
    for (std::size_t i = 0; i < N; ++i) {
        objects[i] = PyRef::steal(new_str(names[i]));
        if (!objects[i]) return std::nullopt;
    }
    return objects;
}

// {stream name: (uniforms, normals)} over the ten streams in id order.
PyObject* positions_dict(const std::array<StreamPosition, DRAW_STREAM_COUNT>& positions) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // The index k pairs DRAW_STREAMS[k] with positions[k], so the name table and the position
    // array must keep the same order. A stream moved in one alone would report its counts under
    // another's name.
    for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        // Copied into a std::string because a string_view does not promise the terminating zero
        // that c_str() gives.
        const std::string name(DRAW_STREAMS[k]);
        // The K format reads an unsigned long long from the variadic arguments, where nothing
        // converts the type, hence the explicit casts. A stream that has taken 4 uniforms and 12
        // normals becomes (4, 12).
        if (!put_item(dict.get(), name.c_str(),
                      Py_BuildValue("(KK)", static_cast<unsigned long long>(positions[k].uniforms),
                                    static_cast<unsigned long long>(positions[k].normals)))) {
            return nullptr;
        }
    }
    return dict.release();
}

// One day's mark as a dict, its "positions" entry being the same per-stream dict that
// stream_positions gives, but for the counts stored in the mark. Returns a new reference, or null
// when some entry fails.
PyObject* day_mark_to_py(const DayMark& mark) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::span<const std::uint32_t> active(mark.active);
    // The chain runs left to right and stops at the first entry that fails, so no later value is
    // created while an error is set. It also fixes the key order of the dict a caller sees.
    const bool is_built = put_item(dict.get(), "day", PyLong_FromLongLong(mark.day)) &&
                          put_item(dict.get(), "positions", positions_dict(mark.positions)) &&
                          put_item(dict.get(), "active",
                                   new_list_of(active,
                                               [](std::uint32_t position) {
                                                   return PyLong_FromUnsignedLong(position);
                                               })) &&
                          put_item(dict.get(), "sectors", PyLong_FromUnsignedLong(mark.sectors)) &&
                          put_item(dict.get(), "ticks", PyLong_FromUnsignedLong(mark.ticks));
    // release() hands the one reference to the caller. On failure the half-filled dict stays with
    // the PyRef and goes away with it.
    return is_built ? dict.release() : nullptr;
}

// A stream name and two days, the shape trace_draws and draw_log share.
struct Window {
    // A view, not a copy: the text belongs to the caller's str argument, so a Window must not
    // outlive the call it was parsed from.
    std::string_view stream;
    std::int64_t from_day;
    std::int64_t to_day;
};

// The order here is the order window_from reads by index: 0 the stream, 1 and 2 the days.
// Reordering the table means changing those indices too.
constexpr Param WINDOW_PARAMS[] = {{"stream"}, {"from_day"}, {"to_day"}};

// Reads the three shared arguments in order and stops at the first that does not convert, leaving
// that one's error set. It checks neither the stream's name nor whether from_day comes before
// to_day; both go on to the binding call as given.
template <std::size_t N>
std::optional<Window> window_from(const Args<N>& parsed) {
    const auto stream = to_str(parsed[0], parsed.name(0));
    if (!stream) return std::nullopt;
    const auto from_day = to_i64(parsed[1], parsed.name(1));
    if (!from_day) return std::nullopt;
    const auto to_day = to_i64(parsed[2], parsed.name(2));
    if (!to_day) return std::nullopt;
    return Window{*stream, *from_day, *to_day};
}

// Two signatures over one parameter table, so each method parses under its own name. constinit has
// them initialised before any code runs yet leaves them mutable, which constexpr would not.
constinit Signature TRACE{"Engine.trace_draws", WINDOW_PARAMS};
constinit Signature LOG{"Engine.draw_log", WINDOW_PARAMS};

constexpr Param PATCH_PARAMS[] = {{"patches"}};
constinit Signature PATCH{"Engine.patch_draws", PATCH_PARAMS};

// The wording for one wrong item; engine_patch_draws has its own for an argument that is not a
// sequence at all.
constexpr const char* PATCH_SHAPE = "a (stream, kind, index, value) tuple";

// Every patch's shape, converted before any value is checked; the names stay views into
// `items`, which holds the tuples alive. A wrong field is named with its patch's position.
std::optional<std::vector<binding::NamedPatch>> patches_from(const SequenceItems& items,
                                                             ArgName arg) {
    std::vector<binding::NamedPatch> patches;
    patches.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        // A tuple subclass such as a namedtuple passes this check, but a list of four values does
        // not. The size test also guards the four PyTuple_GetItem calls below, which would return
        // null past the end.
        if (!PyTuple_Check(item) || PyTuple_Size(item) != 4) {
            set_wrong_item_type(item, arg, i, PATCH_SHAPE);
            return std::nullopt;
        }
        // Builds the name an error uses for one field: the function and argument from `arg`, then
        // the field and the patch's zero-based position. For the second patch's index that is
        // field "index" at position 1.
        const auto field = [&](const char* name) {
            return ArgName{arg.function, arg.name, name, i};
        };
        // PyTuple_GetItem lends its reference, so nothing is released here. The four fields
        // convert in tuple order, and the first bad one ends the whole conversion.
        const auto stream = to_str(PyTuple_GetItem(item, 0), field("stream"));
        if (!stream) return std::nullopt;
        const auto kind = to_str(PyTuple_GetItem(item, 1), field("kind"));
        if (!kind) return std::nullopt;
        const auto index = to_u64(PyTuple_GetItem(item, 2), field("index"));
        if (!index) return std::nullopt;
        const auto value = to_f64(PyTuple_GetItem(item, 3), field("value"));
        if (!value) return std::nullopt;
        // Stream and kind are still plain text at this point; whether they name anything is left
        // to binding::patch_draws. For ("market", "normal", 12, 0.5) the entry holds the two
        // views, 12 and 0.5.
        patches.push_back({*stream, *kind, *index, *value});
    }
    return patches;
}

constexpr Param LAYOUT_PARAMS[] = {{"day"}};
constinit Signature LAYOUT{"Engine.market_day_layout", LAYOUT_PARAMS};

constexpr Param SURGERY_PARAMS[] = {{"seed"}, {"stream"}, {"surgery_seed"}, {"kinds"}};
constinit Signature SURGERY{"Engine.surgery_draws", SURGERY_PARAMS};

// Shared by draw_uniform and draw_normal, which differ in the kind alone. It takes the exclusive
// borrow because draw_external works on a mutable state, unlike the read-only reports in this
// file.
PyObject* draw_external_py(PyObject* self, DrawKind kind) {
    return with_exclusive(self, [kind](BindingState& state) -> PyObject* {
        return PyFloat_FromDouble(binding::draw_external(state, kind));
    });
}

}  // namespace

PyObject* engine_draws_consumed(PyObject* self, void*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return PyLong_FromUnsignedLongLong(state.engine.generators.draws_consumed());
    });
}

// Three counters read under one shared borrow, so they belong to the same moment. This is the
// coarse view by group; engine_stream_positions splits the counts by individual stream and by
// uniform or normal.
PyObject* engine_draws_by_stream(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const EngineGenerators& g = state.engine.generators;
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        const bool is_built =
            put_item(dict.get(), "market", PyLong_FromUnsignedLongLong(g.market_draws)) &&
            put_item(dict.get(), "economy", PyLong_FromUnsignedLongLong(g.economy_draws)) &&
            put_item(dict.get(), "external", PyLong_FromUnsignedLongLong(g.external_draws));
        return is_built ? dict.release() : nullptr;
    });
}

// Needs no engine: the self argument is ignored and no borrow is taken, so guarded stands where
// the instance methods use with_shared or with_exclusive. All the input comes from the two seeds,
// the stream and the kinds.
PyObject* engine_surgery_draws(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = SURGERY.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Shapes first: a TypeError precedes the seed reader's and the names' refusals.
        const auto stream = to_str((*parsed)[1], parsed->name(1));
        if (!stream) return nullptr;
        const ArgName kinds_arg = parsed->name(3);
        const auto items = SequenceItems::of((*parsed)[3], kinds_arg, "a list of str");
        if (!items) return nullptr;
        // Views into the str objects that `items` keeps alive, so `items` has to stay in scope
        // until binding::surgery_draws has returned.
        std::vector<std::string_view> kinds;
        kinds.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            // The type is tested before the text is read, so a wrong item is reported with its
            // position and the expected type. A real str whose text cannot be read falls to
            // utf8_in below.
            if (!PyUnicode_Check((*items)[i])) {
                set_wrong_item_type((*items)[i], kinds_arg, i, "str");
                return nullptr;
            }
            const auto kind = utf8_in((*items)[i], kinds_arg, " item " + std::to_string(i));
            if (!kind) return nullptr;
            kinds.push_back(*kind);
        }
        const auto seed = seed_from((*parsed)[0], "seed");
        if (!seed) return nullptr;
        const auto surgery_seed = seed_from((*parsed)[2], "surgery_seed");
        if (!surgery_seed) return nullptr;
        const Outcome<std::vector<double>> values =
            binding::surgery_draws(*seed, *stream, *surgery_seed, kinds);
        // A refusal is an answer from the binding, not an exception; it has to be turned into a
        // Python error here before null is returned.
        if (!values) {
            set_refusal(values.refusal());
            return nullptr;
        }
        return new_list_of(std::span<const double>(values.value()),
                           [](double value) { return PyFloat_FromDouble(value); });
    });
}

PyObject* engine_stream_positions(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return positions_dict(binding::stream_positions(state.engine));
    });
}

PyObject* engine_patch_draws(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    // Parsing happens inside the exclusive borrow, but the engine is not touched until the last
    // statement. A bad shape anywhere in the sequence therefore returns before a single patch
    // reaches binding::patch_draws.
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = PATCH.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const ArgName arg = parsed->name(0);
        const auto items = SequenceItems::of((*parsed)[0], arg,
                                             "a sequence of (stream, kind, index, value) tuples");
        if (!items) return nullptr;
        const auto patches = patches_from(*items, arg);
        if (!patches) return nullptr;
        // The views in `patches` point into the tuples held by `items`, which is still in scope
        // during this call.
        return none_after(binding::patch_draws(state.engine, *patches));
    });
}

PyObject* engine_draw_patches(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        const std::vector<binding::InstalledPatch> patches = binding::draw_patches(state.engine);
        // One str per name is made up front and shared by every tuple in the list. The O format
        // takes its own reference each time, so the arrays can drop theirs on return.
        const auto streams = name_objects(DRAW_STREAMS);
        if (!streams) return nullptr;
        const auto kinds = name_objects(DRAW_KINDS);
        if (!kinds) return nullptr;
        // The enum values of stream and kind index the name arrays directly, so DRAW_STREAMS and
        // DRAW_KINDS must follow the order of their enums. Each tuple has the four-field shape
        // patch_draws accepts, so the list can be fed back to it.
        return new_list_of(std::span<const binding::InstalledPatch>(patches),
                           [&](const binding::InstalledPatch& patch) {
                               return Py_BuildValue(
                                   "(OOKd)",
                                   (*streams)[static_cast<std::size_t>(patch.stream)].get(),
                                   (*kinds)[static_cast<std::size_t>(patch.kind)].get(),
                                   static_cast<unsigned long long>(patch.index), patch.value);
                           });
    });
}

PyObject* engine_trace_draws(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    // Exclusive because turning tracing on changes the engine; engine_draw_log reads the result
    // under a shared borrow and takes the same three arguments.
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = TRACE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto window = window_from(*parsed);
        if (!window) return nullptr;
        return none_after(
            binding::trace_draws(state.engine, window->stream, window->from_day, window->to_day));
    });
}

PyObject* engine_draw_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = LOG.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto window = window_from(*parsed);
        if (!window) return nullptr;
        const Outcome<std::vector<DrawRecord>> records =
            binding::draw_log(state.engine, window->stream, window->from_day, window->to_day);
        // Checked before any name object is built, so a refused stream or range costs no Python
        // allocation. An accepted window without records goes on and gives an empty list.
        if (!records) {
            set_refusal(records.refusal());
            return nullptr;
        }
        // The stream is named as the caller asked, which matched exactly: a plain str of it.
        const PyRef stream = PyRef::steal(new_str(window->stream));
        if (!stream) return nullptr;
        const auto kinds = name_objects(DRAW_KINDS);
        if (!kinds) return nullptr;
        const auto sites = name_objects(DRAW_SITES);
        if (!sites) return nullptr;
        // Each record nests its address: ((stream, kind, index), value, day, site, tag). The
        // market's normal 12 with value 0.5 on day 3 starts (("market", "normal", 12), 0.5, 3, and
        // then come its site name and tag. The inner triple has the same first three fields as a
        // patch.
        return new_list_of(std::span<const DrawRecord>(records.value()), [&](const DrawRecord& r) {
            return Py_BuildValue(
                "((OOK)dLOk)", stream.get(), (*kinds)[static_cast<std::size_t>(r.kind)].get(),
                static_cast<unsigned long long>(r.index), r.value, static_cast<long long>(r.day),
                (*sites)[static_cast<std::size_t>(r.site)].get(),
                static_cast<unsigned long>(r.tag));
        });
    });
}

PyObject* engine_day_marks(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        // The span looks straight into the engine's own vector without copying it, so the list
        // must be finished inside the shared borrow. An engine with no marks gives an empty list.
        return new_list_of(std::span<const DayMark>(state.engine.days.day_marks), day_mark_to_py);
    });
}

PyObject* engine_market_day_layout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = LAYOUT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto day = to_i64((*parsed)[0], parsed->name(0));
        if (!day) return nullptr;
        const auto rows = binding::market_day_layout(state.engine, *day);
        // No layout for the day is reported as None, which a caller can tell apart from a list
        // that happens to be empty.
        if (!rows) return Py_NewRef(Py_None);
        // Rows become (company, first, stride, ticks). The k and K formats differ in width, so the
        // casts must change along with the format string.
        return new_list_of(
            std::span<const binding::LayoutRow>(*rows), [](const binding::LayoutRow& row) {
                return Py_BuildValue("(kKKk)", static_cast<unsigned long>(row.company),
                                     static_cast<unsigned long long>(row.first),
                                     static_cast<unsigned long long>(row.stride),
                                     static_cast<unsigned long>(row.ticks));
            });
    });
}

PyObject* engine_draw_uniform(PyObject* self, PyObject*) {
    return draw_external_py(self, DrawKind::uniform);
}

PyObject* engine_draw_normal(PyObject* self, PyObject*) {
    return draw_external_py(self, DrawKind::normal);
}

// Takes no engine and no borrow: the value is a compile-time constant of the snapshot format.
PyObject* engine_state_schema() { return PyLong_FromLongLong(snapshot::STATE_SCHEMA); }

}  // namespace qv::py
