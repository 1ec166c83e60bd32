// MispricingState and FairValue: the immutable values of the valuation functions.
//
//     MispricingState(s=0.0, s_prev=None)   .s  .s_prev
//     FairValue (made only by fair_value)    .fair_value .target_pe .sector_anchor_pe
//                                            .rate_adjustment .qe_adjustment .book_value_path

#include "python/valuation.h"

#include "fair_value.h"
#include "message_format.h"
#include "mispricing_daily.h"
#include "numeric.h"
#include "python/support.h"

#include <cmath>
#include <string>

#include <Python.h>

namespace qv::py {
namespace {

// ---- MispricingState ----

struct PyMispricingState {
    // The header must stay the first member: as_state casts between PyObject* and this struct,
    // which only works with the header at offset zero.
    PyObject_HEAD
    double s;
    double s_prev;
};

// Unchecked cast, so the caller must already know the type. The getters and the repr get that from
// CPython's slot dispatch; mispricing_state_of tests the object first.
PyMispricingState* as_state(PyObject* self) { return reinterpret_cast<PyMispricingState*>(self); }

// A state at rest sits inside the cap the daily step keeps it in.
constexpr double REST_BOUND = 0.9;

// Stores both numbers as given, with no finite check and no clamp. Whatever limits apply must be
// enforced before this call, as state_new does.
PyObject* make_state(PyTypeObject* type, double s, double s_prev) {
    PyMispricingState* self = allocate_instance<PyMispricingState>(type);
    if (self == nullptr) return nullptr;
    self->s = s;
    self->s_prev = s_prev;
    return reinterpret_cast<PyObject*>(self);
}

// state_new reads the arguments by position in this array, s at 0 and s_prev at 1, so reordering
// the entries means changing those indices too.
constexpr Param STATE_PARAMS[] = {{"s", false, false}, {"s_prev", false, false}};
constinit Signature STATE_SIGNATURE{"MispricingState", STATE_PARAMS};

// The value of a finite-only argument; nothing with ValidationError set otherwise.
std::optional<double> finite_argument(PyObject* object, ArgName arg) {
    const auto value = to_f64(object, arg);
    if (!value) return std::nullopt;
    // Refuses NaN and both infinities, so no state built from Python can carry them into later
    // arithmetic.
    if (!std::isfinite(*value)) {
        set_validation_error(not_finite_text(arg.name, *value));
        return std::nullopt;
    }
    return value;
}

// Has two forms. With s alone the state is at rest: MispricingState(1.5) is clamped to s = s_prev
// = 0.9. With both values nothing is clamped: MispricingState(1.5, 0.2) keeps 1.5 and 0.2, so an
// existing state can be rebuilt exactly.
PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = STATE_SIGNATURE.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        double s = 0.0;
        if (parsed->has(0)) {
            const auto given = finite_argument((*parsed)[0], parsed->name(0));
            if (!given) return nullptr;
            s = *given;
        }
        double s_prev = 0.0;
        // An explicit None means the same as leaving s_prev out. The has(1) test comes first so
        // that the slot is read only when it was given.
        if (!parsed->has(1) || (*parsed)[1] == Py_None) {
            // Clamp before copying: s_prev must equal the clamped s, so that the difference
            // between the two is zero at rest.
            s = nan_clamp(s, -REST_BOUND, REST_BOUND);
            s_prev = s;
        } else {
            const auto given = finite_argument((*parsed)[1], parsed->name(1));
            if (!given) return nullptr;
            s_prev = *given;
        }
        return make_state(type, s, s_prev);
    });
}

void state_dealloc(PyObject* self) { free_instance(self); }

PyObject* state_s(PyObject* self, void*) { return PyFloat_FromDouble(as_state(self)->s); }

PyObject* state_s_prev(PyObject* self, void*) {
    return PyFloat_FromDouble(as_state(self)->s_prev);
}

// Prints both fields in the form of a constructor call. Because s_prev is always present, that
// form takes the branch that does not clamp.
PyObject* state_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        return new_str("MispricingState(s=" + render_plain_number(as_state(self)->s) +
                       ", s_prev=" + render_plain_number(as_state(self)->s_prev) + ")");
    });
}

// The null setters make both attributes read-only, which is what keeps a state immutable from
// Python. The all-null row ends the table.
PyGetSetDef state_getset[] = {
    {"s", state_s, nullptr, "Current log-mispricing.", nullptr},
    {"s_prev", state_s_prev, nullptr, "Previous day's value, the momentum term's other operand.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot, so all argument checking sits in state_new and calling __init__ again
// cannot change a state. CPython takes the doc text before the "--" line as the signature.
PyType_Slot state_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MispricingState(s=0.0, s_prev=None)\n--\n\n"
                    "The daily log-mispricing state.\n\n"
                    "Immutable: a step returns a new state rather than mutating this one, so a "
                    "trajectory is a list of values.")},
    {Py_tp_new, reinterpret_cast<void*>(state_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
    {Py_tp_getset, state_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass this type. It also needs no
// garbage-collector support, since an instance holds two doubles and no references.
PyType_Spec state_spec = {
    .name = "quorvantis._core.MispricingState",
    .basicsize = sizeof(PyMispricingState),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = state_slots,
};

// Shared by every call to mispricing_state_type; null until the type has been created.
PyObject* state_type_cell = nullptr;

// ---- FairValue ----

const qv::FairValue& fair_value_of(PyObject* self) { return value_of<qv::FairValue>(self); }

PyObject* fair_value_fair_value(PyObject* self, void*) {
    return PyFloat_FromDouble(fair_value_of(self).fair_value);
}
PyObject* fair_value_target_pe(PyObject* self, void*) {
    return PyFloat_FromDouble(fair_value_of(self).target_pe);
}
PyObject* fair_value_sector_anchor_pe(PyObject* self, void*) {
    return PyFloat_FromDouble(fair_value_of(self).sector_anchor_pe);
}
PyObject* fair_value_rate_adjustment(PyObject* self, void*) {
    return PyFloat_FromDouble(fair_value_of(self).rate_adjustment);
}
PyObject* fair_value_qe_adjustment(PyObject* self, void*) {
    return PyFloat_FromDouble(fair_value_of(self).qe_adjustment);
}
// Returns a real Python bool, unlike the float getters above.
PyObject* fair_value_book_value_path(PyObject* self, void*) {
    return PyBool_FromLong(fair_value_of(self).book_value_path);
}

// A rounded summary, not a constructor call: 12.34567 prints as 12.3457, the flag prints in lower
// case, and the anchor and both adjustments are left out. Read the attributes for full precision.
PyObject* fair_value_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const qv::FairValue& value = fair_value_of(self);
        return new_str("FairValue(fair_value=" + render_fixed(value.fair_value, 4) +
                       ", target_pe=" + render_fixed(value.target_pe, 4) +
                       ", book_value_path=" + (value.book_value_path ? "true" : "false") + ")");
    });
}

PyGetSetDef fair_value_getset[] = {
    {"fair_value", fair_value_fair_value, nullptr, "Fair value per share.", nullptr},
    {"target_pe", fair_value_target_pe, nullptr,
     "The multiple EPS is valued at: sector_anchor_pe x rate_adjustment x qe_adjustment. Zero on "
     "the book-value path; a book floor (fair_value_book_floor) can lift fair_value above "
     "eps x target_pe.",
     nullptr},
    {"sector_anchor_pe", fair_value_sector_anchor_pe, nullptr,
     "The sector's anchor multiple, before adjustment.", nullptr},
    {"rate_adjustment", fair_value_rate_adjustment, nullptr,
     "Rate adjustment applied to the anchor.", nullptr},
    {"qe_adjustment", fair_value_qe_adjustment, nullptr, "QE adjustment applied to the anchor.",
     nullptr},
    {"book_value_path", fair_value_book_value_path, nullptr,
     "True when valued off book because EPS was not positive.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fair_value_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A fair-value result and its decomposition.\n\n"
                    "The decomposition is the point, not a debugging aid: it says which multiple "
                    "was applied and how rates and QE moved the sector's anchor.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(fair_value_repr)},
    {Py_tp_getset, fair_value_getset},
    {0, nullptr},
};

// The size must be that of ValueInstance<qv::FairValue>, the layout that value_of reads the result
// from.
PyType_Spec fair_value_spec = {
    .name = "quorvantis._core.FairValue",
    .basicsize = sizeof(ValueInstance<qv::FairValue>),
    .itemsize = 0,
    // Made only by fair_value: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = fair_value_slots,
};

PyObject* fair_value_type_cell = nullptr;

}  // namespace

PyTypeObject* mispricing_state_type() { return type_from_spec(state_type_cell, state_spec); }

int add_mispricing_state_type(PyObject* module) {
    return add_type(module, "MispricingState", mispricing_state_type());
}

// Skips the checks and the clamp of the Python constructor, so new_mispricing_state(1.5, 1.5)
// keeps 1.5 where MispricingState(1.5) gives 0.9.
PyObject* new_mispricing_state(double s, double s_prev) {
    PyTypeObject* type = mispricing_state_type();
    return type == nullptr ? nullptr : make_state(type, s, s_prev);
}

// Copies the two doubles out, so the result stays valid after the Python object is gone.
std::optional<DailyMispricing> mispricing_state_of(PyObject* object) {
    PyTypeObject* type = mispricing_state_type();
    if (type == nullptr) {
        // A type that cannot be created is reported as "not one". The error is cleared because
        // callers are promised that none is left set.
        PyErr_Clear();
        return std::nullopt;
    }
    if (!PyObject_TypeCheck(object, type)) return std::nullopt;
    const PyMispricingState* state = as_state(object);
    return DailyMispricing{.s = state->s, .s_prev = state->s_prev};
}

PyTypeObject* fair_value_type() { return type_from_spec(fair_value_type_cell, fair_value_spec); }

int add_fair_value_type(PyObject* module) {
    return add_type(module, "FairValue", fair_value_type());
}

// The class cannot be called from Python, so C++ code makes its instances here. The figures are
// passed on without checks or rounding.
PyObject* new_fair_value(const qv::FairValue& value) {
    return new_value_instance(fair_value_type(), value);
}

}  // namespace qv::py
