// GameRng: a seeded generator a Python caller owns, drawing exactly what an engine's generator
// seeded alike draws.
//
//     rng = GameRng(seed, sequence)
//     rng.next_float() -> float in [0, 1)      rng.next_normal() -> float
//     rng.next_int(min, max) -> int             rng.next_bool(p) -> bool
//     copy.copy(rng), copy.deepcopy(rng)        -> an independent generator at the same position

#include "python/game_rng.h"

#include "python/support.h"
#include "rng.h"

#include <cstdint>

#include <Python.h>

namespace qv::py {
namespace {

struct PyGameRng {
    PyObject_HEAD
    qv::GameRng* rng;  // owned
    BorrowFlag borrow;
};

PyGameRng* as_rng(PyObject* self) { return reinterpret_cast<PyGameRng*>(self); }

// A new instance owning a copy of `rng`; null with the error set.
PyObject* wrap(PyTypeObject* type, const qv::GameRng& rng) {
    PyGameRng* self = allocate_instance<PyGameRng>(type);
    if (self == nullptr) return nullptr;
    PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(self));
    self->rng = new qv::GameRng(rng);
    return owner.release();
}

constexpr Param NEW_PARAMS[] = {{"seed"}, {"sequence"}};
constinit Signature NEW_SIGNATURE{"GameRng", NEW_PARAMS};

PyObject* rng_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEW_SIGNATURE.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        const auto seed = seed_from((*parsed)[0], "seed");
        if (!seed) return nullptr;
        const auto sequence = to_u32((*parsed)[1], parsed->name(1));
        if (!sequence) return nullptr;
        return wrap(type, qv::GameRng::seeded(*seed, *sequence));
    });
}

void rng_dealloc(PyObject* self) {
    delete as_rng(self)->rng;
    free_instance(self);
}

PyObject* rng_next_float(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto borrow = Borrow::exclusive(as_rng(self)->borrow);
        if (!borrow) return nullptr;
        return PyFloat_FromDouble(as_rng(self)->rng->next_f64());
    });
}

PyObject* rng_next_normal(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto borrow = Borrow::exclusive(as_rng(self)->borrow);
        if (!borrow) return nullptr;
        return PyFloat_FromDouble(as_rng(self)->rng->next_normal());
    });
}

constexpr Param NEXT_INT_PARAMS[] = {{"min"}, {"max"}};
constinit Signature NEXT_INT{"GameRng.next_int", NEXT_INT_PARAMS};

// The largest span of one draw: a 32-bit output reduced modulo span + 1 covers at most 2**32
// values, and a span past 2**63 - 2 would need more than the signed range holds.
constexpr std::uint64_t MAX_INT_SPAN = 9223372036854775806ULL;

PyObject* rng_next_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEXT_INT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto min = to_i64((*parsed)[0], parsed->name(0));
        if (!min) return nullptr;
        const auto max = to_i64((*parsed)[1], parsed->name(1));
        if (!max) return nullptr;
        // An empty or too-wide range returns min without a step. max < min is tested on the
        // signed values first: the unsigned span alone misses some of those cases.
        const auto low = static_cast<std::uint64_t>(*min);
        const std::uint64_t span = static_cast<std::uint64_t>(*max) - low;
        if (*max < *min || span > MAX_INT_SPAN) return PyLong_FromLongLong(*min);

        const auto borrow = Borrow::exclusive(as_rng(self)->borrow);
        if (!borrow) return nullptr;
        const std::uint32_t output = as_rng(self)->rng->next_u32_raw();
        // Formed in unsigned arithmetic, which wraps where min + x would overflow as signed;
        // the result lies in [min, max] and converts back exactly.
        const std::uint64_t value = low + output % (span + 1);
        return PyLong_FromLongLong(static_cast<std::int64_t>(value));
    });
}

constexpr Param NEXT_BOOL_PARAMS[] = {{"p"}};
constinit Signature NEXT_BOOL{"GameRng.next_bool", NEXT_BOOL_PARAMS};

PyObject* rng_next_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEXT_BOOL.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto p = to_f64((*parsed)[0], parsed->name(0));
        if (!p) return nullptr;
        const auto borrow = Borrow::exclusive(as_rng(self)->borrow);
        if (!borrow) return nullptr;
        // One uniform whatever p is: p <= 0 or NaN is never true, p > 1 always.
        return PyBool_FromLong(as_rng(self)->rng->next_f64() < *p);
    });
}

PyObject* rng_copy(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto borrow = Borrow::shared(as_rng(self)->borrow);
        if (!borrow) return nullptr;
        return wrap(Py_TYPE(self), *as_rng(self)->rng);
    });
}

PyObject* rng_deepcopy(PyObject* self, PyObject*) { return rng_copy(self, nullptr); }

PyObject* rng_repr(PyObject*) {
    return guarded([]() -> PyObject* { return new_str("GameRng(...)"); });
}

PyMethodDef rng_methods[] = {
    {"next_float", rng_next_float, METH_NOARGS,
     "next_float($self, /)\n--\n\nA uniform draw in [0, 1)."},
    {"next_normal", rng_next_normal, METH_NOARGS,
     "next_normal($self, /)\n--\n\nA standard normal draw (mean 0, standard deviation 1)."},
    {"next_int", fast_keywords(rng_next_int), METH_FASTCALL | METH_KEYWORDS,
     "next_int($self, /, min, max)\n--\n\nAn integer in `[min, max]`, inclusive at both ends: "
     "`min` plus one 32-bit draw modulo the range's size, so a range of more than 2**32 values "
     "reaches only its lowest 2**32. When max < min, or the range holds 2**63 values or more, it "
     "returns `min` without a draw."},
    {"next_bool", fast_keywords(rng_next_bool), METH_FASTCALL | METH_KEYWORDS,
     "next_bool($self, /, p)\n--\n\nA boolean that is true with probability `p`."},
    {"__copy__", rng_copy, METH_NOARGS,
     "__copy__($self, /)\n--\n\nAn independent generator at this one's exact position.\n\n"
     "Both continue with the same draws, the held Box-Muller spare included, and neither moves "
     "the other: what a deep copy of an agent holding a generator needs."},
    {"__deepcopy__", rng_deepcopy, METH_O, "__deepcopy__($self, _memo, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rng_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "GameRng(seed, sequence)\n--\n\n"
                    "Deterministic seeded random number generator (PCG32 + Box-Muller).\n\n"
                    "Seeded and drawing as an engine's own streams do, so it matches a stream "
                    "given that stream's (seed, sequence). An engine derives those pairs from "
                    "its root seed and exposes none of them, so GameRng(7, k) is no stream of "
                    "Engine(seed=7), and no call of this package gives the pair of one.")},
    {Py_tp_new, reinterpret_cast<void*>(rng_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rng_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rng_repr)},
    {Py_tp_methods, rng_methods},
    {0, nullptr},
};

PyType_Spec rng_spec = {
    .name = "quorvantis._core.GameRng",
    .basicsize = sizeof(PyGameRng),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = rng_slots,
};

PyObject* rng_type_cell = nullptr;

}  // namespace

PyTypeObject* game_rng_type() { return type_from_spec(rng_type_cell, rng_spec); }

int add_game_rng_type(PyObject* module) { return add_type(module, "GameRng", game_rng_type()); }

}  // namespace qv::py
