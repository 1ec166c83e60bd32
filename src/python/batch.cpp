// EngineBatch: N independent markets over one universe, advanced together by one call per step.
// This file only converts; the rules live in binding/batch.h.
//
//     batch = EngineBatch(seeds=[1, 2, 3], universe=random_instruments(40, seed=1),
//                         macro_state=None, model=None)
//     batch.open_market()    batch.tick(9, 30, 3, volatility=1.0)
//     batch.run_session(9, 30, 3, 390, volatility=1.0)
//     batch.prices(), batch.column("volume")  -> packed doubles, members × tickers, row-major
//     .draws_consumed .model_fingerprint .model .seeds .tickers .shape    len(batch)

#include "python/batch.h"

#include "binding/batch.h"
#include "binding/roster.h"
#include "out_of_memory.h"
#include "python/arrow.h"
#include "python/engine_args.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "python/support.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

// ---- Instance ----

struct PyEngineBatch {
    // PyObject_HEAD has to stay the first member: CPython hands the slots a PyObject*, and
    // as_batch reinterprets that same address as this struct.
    PyObject_HEAD
    binding::EngineBatch* batch;  // owned; set before the instance reaches any caller
    // Taken exclusively by open_market, tick and run_session, and shared by the readers. A method
    // that reaches `batch` without going through with_exclusive or with_shared would skip this
    // check.
    BorrowFlag borrow;
};

// An unchecked cast. It holds because the callers are this type's own slots, methods and getters,
// which CPython calls with an instance of the type.
PyEngineBatch* as_batch(PyObject* self) { return reinterpret_cast<PyEngineBatch*>(self); }

// Null until type_from_spec is called with it from add_engine_batch_type.
PyObject* batch_type_cell = nullptr;

// The C++ batch goes first, because the pointer to it lives in the memory that free_instance gives
// back. Deleting a null pointer does nothing, so an instance without a batch would pass through
// here too.
void batch_dealloc(PyObject* self) {
    delete as_batch(self)->batch;
    free_instance(self);
}

// Runs body(batch) holding the batch exclusively: a step that moves the members.
template <class Body>
PyObject* with_exclusive(PyObject* self, Body&& body) {
    // The reference to the C++ batch is formed here, but the body sees it only through
    // call_exclusive, which gets the borrow flag along with it.
    return call_exclusive(as_batch(self)->borrow, *as_batch(self)->batch, body);
}

// Runs body(batch) holding the batch shared: a call that only reads it.
template <class Body>
auto with_shared(PyObject* self, Body&& body) {
    // The cast to const keeps a reader's body from calling anything that changes the batch, which
    // is what makes a shared hold enough. The return type is left to the body because batch_length
    // returns a Py_ssize_t where the others return an object.
    return call_shared(as_batch(self)->borrow,
                       static_cast<const binding::EngineBatch&>(*as_batch(self)->batch), body);
}

// A list of int; null with the error set.
PyObject* u64_list(std::span<const std::uint64_t> values) {
    // The unsigned conversion matters for the top half of the range: 2^64 - 1 must come out as
    // 18446744073709551615, which a signed conversion would turn into -1.
    return new_list_of(values, PyLong_FromUnsignedLongLong);
}

// ---- Construction ----

constexpr Param NEW_PARAMS[] = {{"seeds", true},
                                {"universe", true},
                                {"macro_state", true, false},
                                {"model", true, false}};
// constinit demands constant initialization, so the signature is ready before any dynamic
// initializer runs. The indexes used on the parsed arguments in batch_new (0 seeds, 1 universe, 2
// macro_state, 3 model) follow the order of NEW_PARAMS, so reordering one means reordering the
// other.
constinit Signature NEW_SIGNATURE{"EngineBatch", NEW_PARAMS};

// The seeds of a sequence, read from a copy of it, each checked as a seed.
std::optional<std::vector<std::uint64_t>> seeds_from(PyObject* seeds, ArgName arg) {
    // `arg` names the whole parameter in a complaint about the sequence, while the loop below
    // passes "seed" for a complaint about one element.
    const auto items = SequenceItems::of(seeds, arg, "a sequence of int");
    if (!items) return std::nullopt;
    std::vector<std::uint64_t> values;
    values.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto seed = seed_from((*items)[i], "seed");
        // One bad element gives up the whole list; the values gathered so far are dropped with the
        // vector.
        if (!seed) return std::nullopt;
        values.push_back(*seed);
    }
    return values;
}

// Works in three stages: convert and check each argument while the interpreter lock is held, build
// the C++ batch with the lock released, then wrap it in a Python instance. The order of the checks
// decides which error a caller sees when several arguments are wrong, so moving one changes
// visible behaviour.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // CPython calls this through a C function pointer, and a C++ exception must not travel through
    // C frames, so the body runs inside guarded.
    return guarded([&]() -> PyObject* {
        const auto parsed = NEW_SIGNATURE.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        // Collects plain C++ values for build_batch, so that the build has no need to touch the
        // Python arguments once the lock is released.
        binding::BatchOpening opening;
        auto seeds = seeds_from((*parsed)[0], parsed->name(0));
        if (!seeds) return nullptr;
        const auto universe = instruments_from((*parsed)[1], parsed->name(1));
        if (!universe) return nullptr;
        // economy_from refuses nothing but a macro_state that is no Macro, so it runs here as
        // that type check; the conversion it also makes has no refusal left for later.
        const auto economy = economy_from((*parsed)[2], parsed->name(2));
        if (!economy) return nullptr;
        // Needs the converted universe as well as the seeds, so it waits for both. The refusal
        // comes back as a value and becomes a Python error in set_refusal.
        if (const auto refused = binding::check_members(*seeds, *universe)) {
            set_refusal(*refused);
            return nullptr;
        }
        // Only the equities of the split are used below; both the roster and the tickers are taken
        // from them, which keeps the two in the same order.
        const auto roster = split_roster(*universe);
        if (!roster) return nullptr;
        // Runs after the roster split, so a universe that split_roster refuses is reported ahead
        // of a repeated seed such as [1, 2, 1].
        if (const auto refused = binding::check_distinct_seeds(*seeds)) {
            set_refusal(*refused);
            return nullptr;
        }
        // The slot is a null pointer when `model` was left out, so model_params_from receives null
        // as well as None and has to accept both.
        const auto params = model_params_from((*parsed)[3]);
        if (!params) return nullptr;

        // Moves the vector out, so from here on the seeds are to be read from `opening`; the
        // memory error below does so.
        opening.seeds = *std::move(seeds);
        opening.roster = companies_of(roster->equities);
        // Checks the roster against the coefficients, so it has to come after both the roster and
        // `params` are in hand.
        if (const auto refused = binding::check_universe(opening.roster, *params)) {
            set_refusal(*refused);
            return nullptr;
        }
        opening.tickers = tickers_of(roster->equities);
        opening.economy = *economy;
        opening.sectors = sector_names();
        opening.params = *params;
        // True when macro_state was omitted (null) or passed as None, false once the caller gives
        // a Macro of their own.
        opening.use_cache = (*parsed)[2] == nullptr || (*parsed)[2] == Py_None;
        // An optional<bool> with three outcomes: empty means an error is set, otherwise the bool
        // says whether signals are to be polled. The test below therefore looks at the optional,
        // and `*polls` reads the answer.
        const auto polls = runs_signal_handlers();
        if (!polls) return nullptr;
        // Declared outside the try block so that it outlives ReleasedLock: the finished batch is
        // still owned here when the lock is held again.
        std::unique_ptr<binding::EngineBatch> batch;
        try {
            // Its scope ends with the try block. When the build throws, unwinding destroys it
            // before the catch body starts, so set_error runs with the interpreter lock held
            // again. Nothing inside this scope may touch a Python object.
            ReleasedLock released(*polls);
            std::optional<binding::EngineBatch> built =
                binding::build_batch(opening, released.interrupt_hook());
            // An empty `built` means the build was interrupted; the pointer then stays null and is
            // tested after the block. The move to the heap happens inside the try, so running out
            // of memory here gets the same message.
            if (built) batch = std::make_unique<binding::EngineBatch>(*std::move(built));
        } catch (const std::bad_alloc&) {
            // Gives the count alone, since the list of seeds may be very long. For three seeds the
            // text contains "seeds=<3 seeds>" and "its 3 members".
            const std::string members = std::to_string(opening.seeds.size());
            set_error(PyExc_MemoryError,
                      out_of_memory_text("EngineBatch", "seeds=<" + members + " seeds>",
                                         "its " + members + " members"));
            return nullptr;
        }
        // Interrupted: the signal handler's exception is set, and no member is kept.
        if (!batch) return nullptr;
        // The instance is allocated last. If that fails, the unique_ptr still owns the batch and
        // deletes it on return.
        PyEngineBatch* self = allocate_instance<PyEngineBatch>(type);
        if (self == nullptr) return nullptr;
        // Ownership passes to the instance here, and batch_dealloc deletes it from now on. No step
        // that can fail stands between the allocation and this line.
        self->batch = batch.release();
        return reinterpret_cast<PyObject*>(self);
    });
}

// ---- Steps ----

PyObject* batch_open_market(PyObject* self, PyObject*) {
    return with_exclusive(self, [](binding::EngineBatch& batch) -> PyObject* {
        // There is no result to inspect, unlike tick and run_session, which can come back with a
        // refusal.
        binding::open_market(batch);
        return Py_NewRef(Py_None);
    });
}

// The two flags after a name are keyword-only and required, as the text signature in batch_methods
// shows: hour, minute and day_of_week may be positional, while volatility follows the `*` and has
// a default.
constexpr Param TICK_PARAMS[] = {
    {"hour"}, {"minute"}, {"day_of_week"}, {"volatility", true, false}};
constinit Signature TICK{"EngineBatch.tick", TICK_PARAMS};

PyObject* batch_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The exclusive hold begins before the arguments are parsed, so Python code that a conversion
    // might run would find the batch already in use. The OrderBook methods do it the other way
    // round.
    return with_exclusive(self, [&](binding::EngineBatch& batch) -> PyObject* {
        const auto parsed = TICK.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Reads three parameters starting at index 0, so hour, minute and day_of_week must stay
        // first and in this order in TICK_PARAMS.
        const auto clock = clock_from(*parsed, 0);
        if (!clock) return nullptr;
        // The default of 1.0 is repeated in the text signature shown to Python; change both
        // together.
        const auto volatility = f64_or((*parsed)[3], parsed->name(3), 1.0);
        if (!volatility) return nullptr;
        return none_after(
            binding::tick(batch, clock->hour, clock->minute, clock->day_of_week, *volatility));
    });
}

constexpr Param SESSION_PARAMS[] = {
    {"hour"}, {"minute"}, {"day_of_week"}, {"ticks"}, {"volatility", true, false}};
constinit Signature SESSION{"EngineBatch.run_session", SESSION_PARAMS};

PyObject* batch_run_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    // The borrow covers the whole session, so the members cannot be read or stepped through this
    // object until all `ticks` minutes are done or undone.
    return with_exclusive(self, [&](binding::EngineBatch& batch) -> PyObject* {
        const auto parsed = SESSION.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto clock = clock_from(*parsed, 0);
        if (!clock) return nullptr;
        const auto ticks = to_u64((*parsed)[3], parsed->name(3));
        if (!ticks) return nullptr;
        const auto volatility = f64_or((*parsed)[4], parsed->name(4), 1.0);
        if (!volatility) return nullptr;
        // Polled between two minutes of every member's session, so paced; off the main thread
        // no hook, so no member is copied for a stop that cannot come. A one-minute step polls
        // nothing, so it does not ask.
        const auto polls = *ticks > 1 ? runs_signal_handlers() : std::optional<bool>(false);
        if (!polls) return nullptr;
        // Lives in this frame rather than in the call's argument list, so the hook taken from it
        // stays valid for the whole of run_session. When polling is off, an empty CancelHook is
        // passed instead.
        MinuteSignalPoll interrupts;
        // Three endings to tell apart: a refusal, which becomes a Python error, a cancelled run,
        // and a completed one. The refusal is tested first because value() is meaningful only
        // without one.
        const Outcome<Completion> ran =
            binding::run_session(batch, clock->hour, clock->minute, clock->day_of_week, *ticks,
                                 *volatility, *polls ? interrupts.hook() : CancelHook{});
        if (!ran) return none_after(ran.refusal());
        // Interrupted: the signal handler's exception is set, and every member is back where
        // the call found it.
        if (ran.value() == Completion::cancelled) return nullptr;
        return Py_NewRef(Py_None);
    });
}

// ---- Readers ----

PyObject* batch_prices(PyObject* self, PyObject*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        // Row-major with one row per member. For 3 seeds and 40 tickers this is 120 doubles, 960
        // bytes; the price of member 1 and ticker 2 is number 1 * 40 + 2 = 42 and starts at byte
        // 336.
        return f64_bytes(binding::prices(batch));
    });
}

constexpr Param COLUMN_PARAMS[] = {{"field"}};
constinit Signature COLUMN{"EngineBatch.column", COLUMN_PARAMS};

PyObject* batch_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return with_shared(self, [&](const binding::EngineBatch& batch) -> PyObject* {
        const auto parsed = COLUMN.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto name = to_str((*parsed)[0], parsed->name(0));
        if (!name) return nullptr;
        // The field name is resolved before any data is read; an unknown name ends the call with
        // the error already set.
        const auto field = parse_field(*name);
        if (!field) return nullptr;
        return f64_bytes(binding::column(batch, *field));
    });
}

PyObject* batch_draws_consumed(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        return u64_list(binding::draws_consumed(batch));
    });
}

PyObject* batch_model_fingerprint(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        // The first engine speaks for the whole batch, because build_batch gets one set of params
        // for all of them. front() is undefined on an empty vector, so this and batch_model need
        // at least one member.
        return new_str(batch.engines.front().model_fingerprint());
    });
}

PyObject* batch_model(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        return new_model_params(batch.engines.front().params);
    });
}

PyObject* batch_seeds(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        return u64_list(batch.seeds);
    });
}

PyObject* batch_tickers(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        return new_str_list(std::span<const std::string>(batch.tickers));
    });
}

PyObject* batch_shape(PyObject* self, void*) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        // "n" makes Py_BuildValue read a Py_ssize_t from its variable arguments, where no
        // conversion takes place, so the casts have to supply exactly that type.
        return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(batch.engines.size()),
                             static_cast<Py_ssize_t>(batch.tickers.size()));
    });
}

// This slot reports failure as -1 rather than null, since its result is no object. The lambda's
// explicit return type is what makes with_shared return a Py_ssize_t here.
Py_ssize_t batch_length(PyObject* self) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> Py_ssize_t {
        return static_cast<Py_ssize_t>(batch.engines.size());
    });
}

PyObject* batch_repr(PyObject* self) {
    return with_shared(self, [](const binding::EngineBatch& batch) -> PyObject* {
        // With 3 seeds and 40 tickers this reads "EngineBatch(3 markets x 40 instruments)".
        return new_str("EngineBatch(" + std::to_string(batch.engines.size()) + " markets x " +
                       std::to_string(batch.tickers.size()) + " instruments)");
    });
}

// ---- Tables ----

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// CPython cuts the part of each text up to "--" and the blank line out of __doc__ and offers it as
// __text_signature__, so the first line must stay a valid signature and agree with the matching
// Param table.
PyMethodDef batch_methods[] = {
    {"open_market", batch_open_market, METH_NOARGS,
     "open_market($self, /)\n--\n\n"
     "Open every member's market. A batch never closes a day, so a call on an open day is "
     "accepted and rolls new opening marks on that same day, where an Engine refuses a second "
     "open."},
    {"tick", fast_keywords(batch_tick), FAST,
     "tick($self, /, hour, minute, day_of_week, *, volatility=1.0)\n--\n\n"
     "Advance every member one minute. Returns None."},
    {"run_session", fast_keywords(batch_run_session), FAST,
     "run_session($self, /, hour, minute, day_of_week, ticks, *, volatility=1.0)\n--\n\n"
     "Advance every member by `ticks` minutes. Returns None.\n\n"
     "The batch's first run_session opens every member's market unless open_market() came "
     "first; a session never closes the day."},
    {"prices", batch_prices, METH_NOARGS,
     "prices($self, /)\n--\n\n"
     "Prices across every member as packed little-endian doubles: `len(seeds) x len(tickers)`, "
     "row-major.\n\n"
     "One member per row, so that a vectorised policy reads one market's cross-section "
     "contiguously, which is the direction it consumes."},
    {"column", fast_keywords(batch_column), FAST,
     "column($self, /, field)\n--\n\n"
     "One column across every member, same shape as `prices`."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in each entry's setter place makes the attribute read-only.
PyGetSetDef batch_getset[] = {
    {"draws_consumed", batch_draws_consumed, nullptr,
     "Draws consumed by each member, in seed order.\n\n"
     "Members agree here: a batch never closes a day, so only the market stream draws, and its "
     "count follows the minutes and the names, not the seed. Use it to compare a batch member "
     "against the same seed run alone.",
     nullptr},
    {"model_fingerprint", batch_model_fingerprint, nullptr,
     "The name of the model every member runs: a shipped preset's name, or \"custom-\" and "
     "eight hex digits. One value for the whole batch, since the constructor builds every "
     "engine from the same coefficient set.",
     nullptr},
    {"model", batch_model, nullptr, "The model every member runs, as a `ModelParams`.", nullptr},
    {"seeds", batch_seeds, nullptr, "The members' seeds, one per row of `prices`, in order.",
     nullptr},
    {"tickers", batch_tickers, nullptr,
     "The tickers every member lists, one per column of `prices`, in roster order.", nullptr},
    {"shape", batch_shape, nullptr,
     "`(len(seeds), len(tickers))`: the rows and columns of `prices` and `column`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_doc, const_cast<char*>("EngineBatch(*, seeds, universe, macro_state=None, "
                                  "model=None)\n--\n\n"
                                  "N independent markets, advanced together.\n\n"
                                  "One engine per seed, stepped alike. Moving from Engine: a "
                                  "rate index in `universe` and a repeated seed are refused; "
                                  "there is no news, flow, order, recording or ledger; and a "
                                  "batch never closes a day or steps the macro, so a second "
                                  "open_market() rolls new opening marks on the open day. A "
                                  "member therefore equals an Engine of its seed driven by the "
                                  "same calls within one day only: from the batch's next "
                                  "open_market() it runs apart from an Engine that closes the "
                                  "day and opens the next. tick and run_session return None.")},
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(batch_repr)},
    {Py_sq_length, reinterpret_cast<void*>(batch_length)},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python. It also lacks the
// garbage collection flag, so the instance should not come to hold Python objects that could refer
// back to it.
PyType_Spec batch_spec = {
    .name = "quorvantis._core.EngineBatch",
    .basicsize = sizeof(PyEngineBatch),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = batch_slots,
};

}  // namespace

int add_engine_batch_type(PyObject* module) {
    // A null from type_from_spec is passed straight on, so add_type is the place where that
    // failure becomes the int result.
    return add_type(module, "EngineBatch", type_from_spec(batch_type_cell, batch_spec));
}

}  // namespace qv::py
