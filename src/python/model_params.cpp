// ModelParams: an immutable model coefficient set, a shipped preset or a named deviation from one.
//
//     p = ModelParams.from_preset("pt-v21", garch_beta=0.9)    invariants and identity claims
//     ModelParams.from_preset_unchecked("pt-v19", ...)          invariants only
//     p.fingerprint -> "pt-v21" or "custom-1a2b3c4d"            p.garch_beta -> 0.9
//     ModelParams.from_dict(p.to_dict()) == p                   ==, != by digest; not hashable
//     ModelParams.identity_breaks(p, preset="pt-v19") -> [{"dial": ..., ...}, ...]
//     ModelParams.settable(), .digest_silent_at_zero(), .digest_silent_at_default()
//     No constructor: ModelParams() is a TypeError.

#include "python/model_params.h"

#include "message_format.h"
#include "name_lookup.h"
#include "params.h"
#include "params_digest.h"
#include "params_invariants.h"
#include "params_soundness.h"
#include "python/support.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

PyObject* params_type_cell = nullptr;

const qv::ModelParams& params_of(PyObject* self) { return owned_of<qv::ModelParams>(self); }

// What from_dict starts from and repr compares against: the first preset, not the default one,
// so that a stored dictionary and a repr mean the same whatever the default becomes.
constexpr std::string_view BASE_PRESET = "pt-v1";

constexpr const char* NAMES_MUST_BE_STRINGS = "model parameter names must be strings";

// ---- Conversions ----

// An override or dictionary value as a float (int and bool accepted); ValidationError
// "<key> must be a number" when it does not convert. Any other error from the value's own
// conversion code passes through unchanged.
std::optional<double> number_of(PyObject* value, std::string_view key) {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            set_validation_error(std::string(key) + " must be a number");
        }
        return std::nullopt;
    }
    return number;
}

// One (key, value) of a dictionary, both borrowed from a snapshot of its items.
struct Item {
    PyObject* key;
    PyObject* value;
};

// The items of `dict` in its own order, taken as a list first so that a value's conversion code
// cannot change what is walked. `snapshot` keeps the keys and values alive.
std::optional<std::vector<Item>> items_of(PyObject* dict, PyRef& snapshot) {
    snapshot = PyRef::steal(PyDict_Items(dict));
    if (!snapshot) return std::nullopt;
    const Py_ssize_t count = PyList_Size(snapshot.get());
    if (count < 0) return std::nullopt;
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GetItem(snapshot.get(), i);
        if (pair == nullptr) return std::nullopt;
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (key == nullptr || value == nullptr) return std::nullopt;
        items.push_back({key, value});
    }
    return items;
}

// A parameter name from a dictionary key; ValidationError when the key is not a str.
std::optional<std::string_view> name_of(PyObject* key) {
    if (!PyUnicode_Check(key)) {
        set_validation_error(NAMES_MUST_BE_STRINGS);
        return std::nullopt;
    }
    const auto name = utf8_of(key);
    if (!name) name_unencodable(key, "a model parameter name");
    return name;
}

// A named value before and after its conversion to a float; keys borrowed from the snapshot.
struct NamedObject {
    std::string_view key;
    PyObject* value;
};

struct NamedValue {
    std::string_view key;
    double value;
};

// Byte order of the names: the order in which overrides apply, whatever order the caller wrote.
template <class Entry>
void sort_by_key(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

// `params` with one value set; false with the refusal raised, `params` then unchanged.
bool apply_override(qv::ModelParams& params, std::string_view key, double value) {
    Outcome<qv::ModelParams> next = params.with_override(key, value);
    if (!next) {
        set_refusal(next.refusal());
        return false;
    }
    params = std::move(next).value();
    return true;
}

// ---- Construction rules ----

// The preset `name` with `overrides` (a dict, or null for none) applied in byte order of their
// names; nothing with ValidationError set at the first failure.
std::optional<qv::ModelParams> build(std::string_view name, PyObject* overrides) {
    std::optional<qv::ModelParams> params = qv::ModelParams::preset(name);
    if (!params) {
        set_validation_error(unknown_preset(name));
        return std::nullopt;
    }
    if (overrides == nullptr) return params;
    PyRef snapshot;
    const auto items = items_of(overrides, snapshot);
    if (!items) return std::nullopt;
    // Every name is checked before any value is read.
    std::vector<NamedObject> named;
    named.reserve(items->size());
    for (const Item& item : *items) {
        const auto key = name_of(item.key);
        if (!key) return std::nullopt;
        named.push_back({*key, item.value});
    }
    sort_by_key(named);
    for (const NamedObject& entry : named) {
        const auto value = number_of(entry.value, entry.key);
        if (!value || !apply_override(*params, entry.key, *value)) return std::nullopt;
    }
    return params;
}

// The invariants' chain, then the soundness check on what it passes: every vector built here
// goes through both before any engine can take it.
bool check_invariants(const qv::ModelParams& params) {
    std::optional<std::string> failure = params_invariants(params);
    if (!failure) failure = params_soundness(params);
    if (!failure) return true;
    set_validation_error("REFUSED: " + *failure);
    return false;
}

std::string identity_refusal(const std::vector<Inconsistency>& breaks, std::string_view preset) {
    std::string lines;
    for (const Inconsistency& broken : breaks) {
        if (!lines.empty()) lines += '\n';
        lines += "  - " + to_string(broken);
    }
    return "REFUSED: this vector breaks " + std::to_string(breaks.size()) + " identit" +
           (breaks.size() == 1 ? "y" : "ies") + " that " + std::string(preset) +
           " claims about its own dials:\n" + lines +
           "\n\nA derived dial moved off its identity is a dial that follows from nothing, and a "
           "reading taken on one is a reading of the break as much as of the arm. Either move the "
           "dials the identity depends on so it holds again, or build the vector with "
           "ModelParams.from_preset_unchecked(...) and record the waiver with the measurement.";
}

bool is_shipped(std::string_view name) {
    return std::find(PRESET_NAMES.begin(), PRESET_NAMES.end(), name) != PRESET_NAMES.end();
}

// Whether `params`, built from preset `name`, keeps the identities that preset claims; false
// with the refusal raised. A vector whose digest is another shipped preset's is that preset, so
// it answers to that preset's claims instead.
bool keeps_claimed_identities(const qv::ModelParams& params, std::string_view name) {
    const auto claims = identity_claims_of(name);
    if (claims.empty()) return true;
    std::vector<Inconsistency> breaks = claimed_inconsistencies(params, claims);
    if (breaks.empty()) return true;
    const std::string fingerprint = params_fingerprint(params);
    std::string judge(name);
    if (fingerprint != name && is_shipped(fingerprint)) {
        judge = fingerprint;
        breaks = claimed_inconsistencies(params, identity_claims_of(judge));
        if (breaks.empty()) return true;
    }
    set_validation_error(identity_refusal(breaks, judge));
    return false;
}

// ---- Static methods ----

constexpr Param FROM_PRESET_PARAMS[] = {{"name", false, false}};
constinit Signature FROM_PRESET{"ModelParams.from_preset", FROM_PRESET_PARAMS, true};
constinit Signature FROM_PRESET_UNCHECKED{"ModelParams.from_preset_unchecked",
                                          FROM_PRESET_PARAMS, true};

PyObject* preset_with_overrides(Signature<1>& signature, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, bool checks_claims) {
    const auto parsed = signature.parse(args, nargs, kwnames);
    if (!parsed) return nullptr;
    std::string_view name = DEFAULT_PRESET;
    if (parsed->has(0)) {
        const auto given = to_str((*parsed)[0], parsed->name(0));
        if (!given) return nullptr;
        name = *given;
    }
    const auto params = build(name, parsed->var_keywords());
    if (!params || !check_invariants(*params)) return nullptr;
    if (checks_claims && !keeps_claimed_identities(*params, name)) return nullptr;
    return new_model_params(*params);
}

PyObject* params_from_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded(
        [&]() { return preset_with_overrides(FROM_PRESET, args, nargs, kwnames, true); });
}

PyObject* params_from_preset_unchecked(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return guarded([&]() {
        return preset_with_overrides(FROM_PRESET_UNCHECKED, args, nargs, kwnames, false);
    });
}

// Sets dict[key] = value, taking over `value` (a new reference, or null after a failure);
// false with the error set.
bool put(PyObject* dict, std::string_view key, PyObject* value) {
    const PyRef owned = PyRef::steal(value);
    if (!owned) return false;
    const PyRef key_object = PyRef::steal(new_str(key));
    return key_object && PyDict_SetItem(dict, key_object.get(), owned.get()) == 0;
}

PyObject* break_row(const Inconsistency& broken) {
    PyRef row = PyRef::steal(PyDict_New());
    if (!row) return nullptr;
    const bool ok = put(row.get(), "dial", new_str(broken.dial)) &&
                    put(row.get(), "identity", new_str(broken.identity)) &&
                    put(row.get(), "expected", PyFloat_FromDouble(broken.expected)) &&
                    put(row.get(), "actual", PyFloat_FromDouble(broken.actual)) &&
                    put(row.get(), "tolerance", PyFloat_FromDouble(broken.tolerance)) &&
                    put(row.get(), "claimed_by", new_str(broken.claimed_by));
    return ok ? row.release() : nullptr;
}

constexpr Param IDENTITY_BREAKS_PARAMS[] = {{"params"}, {"preset", false, false}};
constinit Signature IDENTITY_BREAKS{"ModelParams.identity_breaks", IDENTITY_BREAKS_PARAMS};

PyObject* params_identity_breaks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = IDENTITY_BREAKS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const qv::ModelParams* params = model_params_of((*parsed)[0]);
        if (params == nullptr) {
            set_wrong_type((*parsed)[0], parsed->name(0), "ModelParams");
            return nullptr;
        }
        std::string_view preset = DEFAULT_PRESET;
        if (parsed->has(1)) {
            const auto given = to_str((*parsed)[1], parsed->name(1));
            if (!given) return nullptr;
            preset = *given;
        }
        // Any text is a preset name here: one that claims nothing has nothing to break.
        const auto breaks = claimed_inconsistencies(*params, identity_claims_of(preset));
        return new_list_of(std::span(breaks), break_row);
    });
}

constexpr Param FROM_DICT_PARAMS[] = {{"values"}};
constinit Signature FROM_DICT{"ModelParams.from_dict", FROM_DICT_PARAMS};

bool is_settable(std::string_view name) {
    return std::find(SETTABLE_NAMES.begin(), SETTABLE_NAMES.end(), name) != SETTABLE_NAMES.end();
}

// The values a dictionary gives for names this build does not let callers set must be exactly
// the build's own: the dictionary then describes a model this build runs.
bool matches_build(const qv::ModelParams& params, const NamedValue& entry) {
    const std::optional<double> current = params.get(entry.key);
    if (!current) {
        set_validation_error("unknown model parameter " + quote_name(entry.key) +
                             " in the dictionary. A newer build may have written it; upgrade "
                             "quorvantis rather than dropping it silently.");
        return false;
    }
    if (entry.value == *current) return true;
    set_validation_error(std::string(entry.key) + " is " + render_number_debug(entry.value) +
                         " in this dictionary but " + render_number_debug(*current) +
                         " on this build, and it is not runtime-settable here. The dictionary "
                         "describes a model this build cannot run; use the build that wrote it.");
    return false;
}

PyObject* params_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = FROM_DICT.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        PyObject* values = (*parsed)[0];
        if (!PyDict_Check(values)) {
            set_wrong_type(values, parsed->name(0), "dict");
            return nullptr;
        }
        PyRef snapshot;
        const auto items = items_of(values, snapshot);
        if (!items) return nullptr;
        std::vector<NamedValue> named;
        named.reserve(items->size());
        for (const Item& item : *items) {
            const auto key = name_of(item.key);
            if (!key) return nullptr;
            // The fingerprint is recomputed from the values, never trusted.
            if (*key == "name") continue;
            const auto value = number_of(item.value, *key);
            if (!value) return nullptr;
            named.push_back({*key, *value});
        }
        sort_by_key(named);

        std::optional<qv::ModelParams> params = qv::ModelParams::preset(BASE_PRESET);
        QV_ASSERT(params.has_value());
        // Settable values first: the derived pair follows mispricing_half_life_days, so it can
        // be compared only once every settable value is in place.
        for (const NamedValue& entry : named) {
            if (is_settable(entry.key) && !apply_override(*params, entry.key, entry.value)) {
                return nullptr;
            }
        }
        for (const NamedValue& entry : named) {
            if (!is_settable(entry.key) && !matches_build(*params, entry)) return nullptr;
        }
        if (!check_invariants(*params)) return nullptr;
        return new_model_params(*params);
    });
}

PyObject* params_settable(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return new_str_list(SETTABLE_NAMES); });
}

PyObject* params_digest_silent_at_zero(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return new_str_list(DIGEST_SILENT_AT_ZERO); });
}

PyObject* params_digest_silent_at_default(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        std::vector<SilentDefault> silent(DIGEST_SILENT_AT_DEFAULT.begin(),
                                          DIGEST_SILENT_AT_DEFAULT.end());
        std::sort(silent.begin(), silent.end(), [](const SilentDefault& a, const SilentDefault& b) {
            return a.name < b.name;
        });
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const SilentDefault& entry : silent) {
            if (!put(dict.get(), entry.name, PyFloat_FromDouble(entry.value))) return nullptr;
        }
        return dict.release();
    });
}

// ---- Instance methods and slots ----

PyObject* params_to_dict(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const qv::ModelParams& params = params_of(self);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict || !put(dict.get(), "name", new_str(params_fingerprint(params)))) return nullptr;
        for (const ParamPair& pair : params.to_pairs()) {
            if (!put(dict.get(), pair.name, PyFloat_FromDouble(pair.value))) return nullptr;
        }
        return dict.release();
    });
}

PyObject* params_fingerprint(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return new_str(params_fingerprint(params_of(self))); });
}

// Methods and the fingerprint getter first; only a name they do not know is a parameter name.
PyObject* params_getattro(PyObject* self, PyObject* name) {
    return guarded([&]() -> PyObject* {
        PyObject* found = PyObject_GenericGetAttr(self, name);
        if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
        PyErr_Clear();
        const auto text = utf8_of(name);
        if (!text) return nullptr;
        const std::optional<double> value = params_of(self).get(*text);
        if (!value) {
            set_error(PyExc_AttributeError, "ModelParams has no parameter " + quote_name(*text));
            return nullptr;
        }
        return PyFloat_FromDouble(*value);
    });
}

// Equal digests are equal models; ordering means nothing, so only == and != are answered.
PyObject* params_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded([&]() -> PyObject* {
        const qv::ModelParams* theirs = model_params_of(other);
        if (theirs == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
        const bool is_equal = params_digest(params_of(self)) == params_digest(*theirs);
        return PyBool_FromLong(is_equal == (op == Py_EQ));
    });
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Named by fingerprint and told as a deviation from pt-v1, whatever preset the vector came from,
// so that two reprs are always read against the same base. A value differs when its bits do,
// as the digest sees it.
PyObject* params_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const qv::ModelParams& params = params_of(self);
        const std::string fingerprint = params_fingerprint(params);
        if (fingerprint == BASE_PRESET) {
            return new_str("ModelParams(\"" + fingerprint + "\")");
        }
        const std::optional<qv::ModelParams> base = qv::ModelParams::preset(BASE_PRESET);
        QV_ASSERT(base.has_value());
        std::vector<std::string> items;
        for (const std::string_view name : SETTABLE_NAMES) {
            const std::optional<double> value = params.get(name);
            const std::optional<double> base_value = base->get(name);
            QV_ASSERT(value.has_value() && base_value.has_value());
            if (same_bits(*value, *base_value)) continue;
            items.push_back(std::string(name) + "=" + render_plain_number(*value));
        }
        return new_str("ModelParams(\"" + fingerprint + "\", from " + std::string(BASE_PRESET) +
                       " with " + join_names(items) + ")");
    });
}

// ---- Tables ----

constexpr std::size_t decimal_digits(std::size_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// `head`, `Count` in decimal and `tail` as one NUL-terminated constant, so that a count a
// docstring states is the code's own.
template <std::size_t Count, std::size_t Head, std::size_t Tail>
constexpr std::array<char, Head - 1 + decimal_digits(Count) + Tail> with_count(
    const char (&head)[Head], const char (&tail)[Tail]) {
    constexpr std::size_t digits = decimal_digits(Count);
    std::array<char, Head - 1 + digits + Tail> text{};
    for (std::size_t i = 0; i + 1 < Head; ++i) text[i] = head[i];
    std::size_t rest = Count;
    for (std::size_t i = Head - 1 + digits; i > Head - 1; --i, rest /= 10) {
        text[i - 1] = static_cast<char>('0' + rest % 10);
    }
    for (std::size_t i = 0; i < Tail; ++i) text[Head - 1 + digits + i] = tail[i];
    return text;
}

constexpr auto SETTABLE_DOC = with_count<SETTABLE_PARAM_COUNT>(
    "settable()\n--\n\nThe ",
    " settable coefficient names in their fixed order: from_preset accepts these names as "
    "keywords.");

PyMethodDef params_methods[] = {
    {"from_preset", fast_keywords(params_from_preset), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_preset(name=\"pt-v21\", **overrides)\n--\n\n"
     "The shipped preset `name` with `overrides` applied, its invariants and the identities "
     "the preset claims checked.\n\n"
     "With no name this is the engine's default preset, pt-v21. Refused: unknown preset or "
     "parameter names, non-finite values, the derived coefficients mispricing_phi and s_phi_tick "
     "(override mispricing_half_life_days instead) and the carried read-only surface, by name."},
    {"from_preset_unchecked", fast_keywords(params_from_preset_unchecked),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_preset_unchecked(name=\"pt-v21\", **overrides)\n--\n\n"
     "As from_preset, without the identities the preset claims; invariants are still checked.\n\n"
     "A second constructor rather than a keyword, because the keyword arguments are the "
     "settable surface. Record the waiver with any measurement taken on such a vector."},
    {"identity_breaks", fast_keywords(params_identity_breaks),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "identity_breaks(params, preset=\"pt-v21\")\n--\n\n"
     "One dict per identity that `preset` claims about its own dials and `params` breaks, in "
     "the claims' order.\n\n"
     "Each has dial, identity, expected, actual, tolerance and claimed_by. Only pt-v19 claims "
     "identities, so for any other name the list is empty."},
    {"from_dict", fast_keywords(params_from_dict), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_dict(values)\n--\n\n"
     "The ModelParams a parameter dictionary describes: the inverse of to_dict.\n\n"
     "The \"name\" entry is ignored, since the fingerprint is recomputed; values this build does "
     "not let callers set must equal its own exactly."},
    {"settable", params_settable, METH_STATIC | METH_NOARGS, SETTABLE_DOC.data()},
    {"digest_silent_at_zero", params_digest_silent_at_zero, METH_STATIC | METH_NOARGS,
     "digest_silent_at_zero()\n--\n\n"
     "The names left out of the digest while their value is 0.0: switched off, each is the "
     "model that existed before it, so adding one moves no fingerprint."},
    {"digest_silent_at_default", params_digest_silent_at_default, METH_STATIC | METH_NOARGS,
     "digest_silent_at_default()\n--\n\n"
     "The dials left out of the digest while they hold exactly their default, as name to "
     "default, sorted by name. Each is read only while a silent-at-zero switch is set."},
    {"to_dict", params_to_dict, METH_NOARGS,
     "to_dict($self, /)\n--\n\n"
     "The parameter dictionary: \"name\" (the fingerprint) first, then every named value in "
     "byte order of the names.\n\n"
     "from_dict turns it back into an equal ModelParams, so a run manifest can embed the exact "
     "model."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef params_getset[] = {
    {"fingerprint", params_fingerprint, nullptr,
     "The shipped preset's name when the digest is that preset's, else \"custom-\" and the first "
     "eight hexadecimal characters of the digest: a vector that is not a shipped preset can "
     "never present as one.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_hash is left unset beside tp_richcompare: equal digests compare equal, so instances are
// not hashable (hash() raises TypeError).
PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable model coefficient set: a shipped preset, or a "
                                  "named\ndeviation from one.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<qv::ModelParams>)},
    {Py_tp_repr, reinterpret_cast<void*>(params_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(params_getattro)},
    {Py_tp_richcompare, reinterpret_cast<void*>(params_richcompare)},
    {Py_tp_methods, params_methods},
    {Py_tp_getset, params_getset},
    {0, nullptr},
};

PyType_Spec params_spec = {
    .name = "quorvantis._core.ModelParams",
    .basicsize = sizeof(OwningInstance<qv::ModelParams>),
    .itemsize = 0,
    // Made only by the static constructors and the engine: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = params_slots,
};

}  // namespace

PyTypeObject* model_params_type() { return type_from_spec(params_type_cell, params_spec); }

int add_model_params_type(PyObject* module) {
    return add_type(module, "ModelParams", model_params_type());
}

PyObject* new_model_params(const qv::ModelParams& params) {
    PyTypeObject* type = model_params_type();
    return type == nullptr ? nullptr : new_owning_instance(type, params);
}

const qv::ModelParams* model_params_of(PyObject* object) {
    // The cell, not model_params_type(): asking must not create the type or set an error.
    return owned_in<qv::ModelParams>(object, params_type_cell);
}

}  // namespace qv::py
