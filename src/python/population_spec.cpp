// The population an Engine is built with, read from the package's Population object through its
// `_engine_spec()` dict, and the population given back: its description in the same shape and
// each participant's ledger.
//
//     spec = {"fingerprint": "mine", "participants": [
//         {"kind": "trend", "name": "t1", "size": 1.0, "rate": 0.5, "interval": 5,
//          "band": 0.1, "lookback": 20, "scale": 1.0}, ...]}
//     population_spec  -> the same shape, keys in their fixed order
//     population_report -> [{"name", "kind", "label", "names": {ticker: {...}}, "pnl",
//                            "volume", "notional", "orders"[, crowd extras]}, ...]

#include "python/population_spec.h"

#include "engine/population.h"
#include "invariant.h"
#include "message_format.h"
#include "python/support.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

constexpr std::array<std::string_view, 5> KIND_NAMES = {"trend", "reversion", "liquidity",
                                                        "detector", "crowd"};

std::string_view kind_name(ParticipantKind kind) {
    return KIND_NAMES[static_cast<std::size_t>(kind)];
}

std::string_view signal_name(CrowdSignal signal) {
    return signal == CrowdSignal::momentum ? "momentum" : "reversal";
}

// One parameter of a participant as its description carries it: a number, or a whole number
// (0 to 2**32 - 1) read as a number and held as an unsigned 32-bit integer.
struct FieldSpec {
    const char* key;
    double Participant::*number = nullptr;       // set for a number
    std::uint32_t Participant::*whole = nullptr;  // set for a whole number
};

constexpr FieldSpec number_field(const char* key, double Participant::*member) {
    return {key, member, nullptr};
}

constexpr FieldSpec whole_field(const char* key, std::uint32_t Participant::*member) {
    return {key, nullptr, member};
}

// The parameters every kind carries, after its name, in the description's fixed order.
constexpr FieldSpec COMMON_FIELDS[] = {
    number_field("size", &Participant::size),
    number_field("rate", &Participant::rate),
    whole_field("interval", &Participant::interval),
    number_field("band", &Participant::band),
};

constexpr FieldSpec SESSION_FIELDS[] = {
    whole_field("lookback", &Participant::lookback),
    number_field("scale", &Participant::scale),
};

constexpr FieldSpec LIQUIDITY_FIELDS[] = {
    number_field("half_life", &Participant::half_life),
    number_field("scale", &Participant::scale),
    number_field("vix_calm", &Participant::vix_calm),
    number_field("vix_stress", &Participant::vix_stress),
};

constexpr FieldSpec DETECTOR_FIELDS[] = {
    number_field("memory", &Participant::memory),
    whole_field("bucket", &Participant::bucket),
    whole_field("lead", &Participant::lead),
    whole_field("hold", &Participant::hold),
    number_field("max_spread", &Participant::max_spread),
};

// After the crowd's "signal", which is text.
constexpr FieldSpec CROWD_FIELDS[] = {
    whole_field("lookback", &Participant::lookback),
    whole_field("offset", &Participant::offset),
    whole_field("top_k", &Participant::top_k),
    whole_field("buffer", &Participant::buffer),
    number_field("stop", &Participant::stop),
    number_field("recover", &Participant::recover),
};

std::span<const FieldSpec> kind_fields(ParticipantKind kind) {
    switch (kind) {
        case ParticipantKind::trend:
        case ParticipantKind::reversion:
            return SESSION_FIELDS;
        case ParticipantKind::liquidity:
            return LIQUIDITY_FIELDS;
        case ParticipantKind::detector:
            return DETECTOR_FIELDS;
        case ParticipantKind::crowd:
            return CROWD_FIELDS;
    }
    QV_ASSERT(false);
    return {};
}

// ---- Reading ----

constexpr const char* POPULATION_REFUSAL =
    "population= takes a quorvantis.Population, or None for an isolated engine.";

// The value under `key`, held; empty with ValidationError set when the dict has no such key.
PyRef required(PyObject* dict, const char* key) {
    const PyRef key_object = PyRef::steal(PyUnicode_FromString(key));
    if (!key_object) return {};
    PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
    if (value == nullptr && !PyErr_Occurred()) {
        set_validation_error(std::string("population spec has no ") + key);
    }
    return PyRef::borrow(value);
}

std::optional<std::string> text_at(PyObject* dict, const char* key) {
    const PyRef value = required(dict, key);
    if (!value) return std::nullopt;
    if (!PyUnicode_Check(value.get())) {
        set_type_error(std::string("population spec field ") + key + " must be str, not " +
                       type_name_or_unknown(value.get()));
        return std::nullopt;
    }
    const auto text = utf8_of(value.get());
    if (!text) {
        name_unencodable(value.get(), std::string("population spec field ") + key);
        return std::nullopt;
    }
    return std::string(*text);
}

// The interpreter's float conversion, its error unchanged; no range is set here.
std::optional<double> number_at(PyObject* dict, const char* key) {
    const PyRef value = required(dict, key);
    if (!value) return std::nullopt;
    const double number = PyFloat_AsDouble(value.get());
    if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
    return number;
}

constexpr double WHOLE_MAX = 4294967295.0;

std::optional<std::uint32_t> whole_at(PyObject* dict, const char* key) {
    const auto number = number_at(dict, key);
    if (!number) return std::nullopt;
    // NaN fails both comparisons; in range, the cast truncates and must give the value back.
    if (*number >= 0.0 && *number <= WHOLE_MAX) {
        const auto whole = static_cast<std::uint32_t>(*number);
        if (static_cast<double>(whole) == *number) return whole;
    }
    set_validation_error(std::string("population participant field ") + key +
                         " must be a whole number, got " + render_number(*number));
    return std::nullopt;
}

bool read_fields(PyObject* dict, std::span<const FieldSpec> fields, Participant& participant) {
    for (const FieldSpec& field : fields) {
        if (field.number != nullptr) {
            const auto number = number_at(dict, field.key);
            if (!number) return false;
            participant.*field.number = *number;
        } else {
            const auto whole = whole_at(dict, field.key);
            if (!whole) return false;
            participant.*field.whole = *whole;
        }
    }
    return true;
}

std::optional<ParticipantKind> kind_at(PyObject* dict) {
    const auto text = text_at(dict, "kind");
    if (!text) return std::nullopt;
    for (std::size_t code = 0; code < KIND_NAMES.size(); ++code) {
        if (*text == KIND_NAMES[code]) return static_cast<ParticipantKind>(code);
    }
    set_validation_error("unknown population participant kind " + quote_name(*text) +
                         ": trend, reversion, liquidity, detector or crowd");
    return std::nullopt;
}

std::optional<CrowdSignal> signal_at(PyObject* dict) {
    const auto text = text_at(dict, "signal");
    if (!text) return std::nullopt;
    for (const CrowdSignal signal : {CrowdSignal::momentum, CrowdSignal::reversal}) {
        if (*text == signal_name(signal)) return signal;
    }
    set_validation_error("a crowd's signal is \"momentum\" or \"reversal\", got " +
                         quote_name(*text));
    return std::nullopt;
}

// One participant: its kind, the kind's own parameters, then the common ones. Keys the kind does
// not read are ignored, whatever they hold.
std::optional<Participant> participant_from(PyObject* item) {
    if (!PyDict_Check(item)) {
        set_validation_error("each population participant must be a dict");
        return std::nullopt;
    }
    const auto kind = kind_at(item);
    if (!kind) return std::nullopt;
    Participant participant;
    participant.kind = *kind;
    if (*kind == ParticipantKind::crowd) {
        const auto signal = signal_at(item);
        if (!signal) return std::nullopt;
        participant.signal = *signal;
    }
    if (!read_fields(item, kind_fields(*kind), participant)) return std::nullopt;
    auto name = text_at(item, "name");
    if (!name) return std::nullopt;
    participant.name = std::move(*name);
    if (!read_fields(item, COMMON_FIELDS, participant)) return std::nullopt;
    return participant;
}

// The result of population._engine_spec(). Any Exception it raises, a missing method included,
// becomes the population= refusal; what is no Exception (KeyboardInterrupt) passes unchanged.
PyRef engine_spec_of(PyObject* population) {
    const PyRef method = PyRef::steal(PyObject_GetAttrString(population, "_engine_spec"));
    PyRef result;
    if (method) result = PyRef::steal(PyObject_CallNoArgs(method.get()));
    if (!result && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        set_validation_error(POPULATION_REFUSAL);
    }
    return result;
}

// ---- Writing ----

PyObject* field_to_py(const Participant& participant, const FieldSpec& field) {
    if (field.number != nullptr) return PyFloat_FromDouble(participant.*field.number);
    return PyLong_FromUnsignedLong(participant.*field.whole);
}

bool put_fields(PyObject* dict, const Participant& participant,
                std::span<const FieldSpec> fields) {
    for (const FieldSpec& field : fields) {
        if (!put_item(dict, field.key, field_to_py(participant, field))) return false;
    }
    return true;
}

// Keys in their fixed order: kind, name, the common parameters, then the kind's own (a crowd's
// signal first).
PyObject* participant_to_py(const Participant& participant) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !put_item(dict.get(), "kind", new_str(kind_name(participant.kind))) ||
        !put_item(dict.get(), "name", new_str(participant.name)) ||
        !put_fields(dict.get(), participant, COMMON_FIELDS)) {
        return nullptr;
    }
    if (participant.kind == ParticipantKind::crowd &&
        !put_item(dict.get(), "signal", new_str(signal_name(participant.signal)))) {
        return nullptr;
    }
    if (!put_fields(dict.get(), participant, kind_fields(participant.kind))) return nullptr;
    return dict.release();
}

// Per name of the population's roster, the price of the engine's company with that ticker (the
// first in roster order), or NaN when none carries it.
std::vector<double> roster_prices(std::span<const std::string> tickers,
                                  std::span<const TickCompany> roster) {
    std::vector<double> prices;
    prices.reserve(tickers.size());
    for (const std::string& ticker : tickers) {
        double price = std::numeric_limits<double>::quiet_NaN();
        for (const TickCompany& company : roster) {
            if (company.ticker == ticker) {
                price = company.stock.price;
                break;
            }
        }
        prices.push_back(price);
    }
    return prices;
}

struct NamedValue {
    const char* key;
    double value;
};

bool put_floats(PyObject* dict, std::span<const NamedValue> values) {
    for (const NamedValue& entry : values) {
        if (!put_item(dict, entry.key, PyFloat_FromDouble(entry.value))) return false;
    }
    return true;
}

PyObject* ledger_to_py(const PopulationRun& run, std::size_t index,
                       std::span<const double> prices) {
    const Participant& participant = run.participants[index];
    const ParticipantState& state = run.states[index];
    const std::size_t count = run.roster.size();
    QV_ASSERT(state.position.size() == count && state.cash.size() == count &&
              state.volume.size() == count && state.notional.size() == count);

    PyRef row = PyRef::steal(PyDict_New());
    PyRef names = PyRef::steal(PyDict_New());
    if (!row || !names ||
        !put_item(row.get(), "name", new_str(participant.name)) ||
        !put_item(row.get(), "kind", new_str(kind_name(participant.kind))) ||
        !put_item(row.get(), "label",
                  new_str(std::string(POPULATION_LABEL_PREFIX) + participant.name))) {
        return nullptr;
    }
    double pnl_total = 0.0;
    double volume_total = 0.0;
    double notional_total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        // A flat name adds nothing, even at a NaN price: only a held position needs its price.
        const double held = state.position[i] == 0.0 ? 0.0 : state.position[i] * prices[i];
        const double pnl = state.cash[i] + held;
        pnl_total += pnl;
        volume_total += state.volume[i];
        notional_total += state.notional[i];
        const NamedValue entry[] = {{"position", state.position[i]},
                                    {"cash", state.cash[i]},
                                    {"volume", state.volume[i]},
                                    {"notional", state.notional[i]},
                                    {"pnl", pnl}};
        const PyRef name = PyRef::steal(PyDict_New());
        if (!name || !put_floats(name.get(), entry)) return nullptr;
        const PyRef ticker = PyRef::steal(new_str(run.roster[i]));
        if (!ticker || PyDict_SetItem(names.get(), ticker.get(), name.get()) < 0) return nullptr;
    }
    const NamedValue totals[] = {{"pnl", pnl_total},
                                 {"volume", volume_total},
                                 {"notional", notional_total},
                                 {"orders", state.orders}};
    if (!put_item(row.get(), "names", names.release()) || !put_floats(row.get(), totals)) {
        return nullptr;
    }
    // Every state here holds the four crowd values, but only a crowd's mean anything: the other
    // kinds' rows end at "orders". The peak is internal and never reported.
    if (participant.kind == ParticipantKind::crowd) {
        const NamedValue extras[] = {{"exposure", state.exposure},
                                     {"stops", state.stops},
                                     {"price_pnl", state.price_pnl}};
        if (!put_item(row.get(), "signal", new_str(signal_name(participant.signal))) ||
            !put_floats(row.get(), extras)) {
            return nullptr;
        }
    }
    return row.release();
}

}  // namespace

std::optional<PopulationSpec> population_from(PyObject* population) {
    const PyRef spec = engine_spec_of(population);
    if (!spec) return std::nullopt;
    if (!PyDict_Check(spec.get())) {
        set_validation_error("Population._engine_spec() must return a dict");
        return std::nullopt;
    }
    auto fingerprint = text_at(spec.get(), "fingerprint");
    if (!fingerprint) return std::nullopt;
    const PyRef participants = required(spec.get(), "participants");
    if (!participants) return std::nullopt;
    // Any iterable, each item read whole before the next is asked for.
    const PyRef iterator = PyRef::steal(PyObject_GetIter(participants.get()));
    if (!iterator) return std::nullopt;
    PopulationSpec read{.fingerprint = std::move(*fingerprint), .participants = {}};
    while (const PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        auto participant = participant_from(item.get());
        if (!participant) return std::nullopt;
        read.participants.push_back(std::move(*participant));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return read;
}

PyObject* population_spec_to_py(const Engine& engine) {
    if (!engine.population) return Py_NewRef(Py_None);
    const PopulationRun& run = *engine.population;
    PyRef dict = PyRef::steal(PyDict_New());
    const bool is_built =
        dict && put_item(dict.get(), "fingerprint", new_str(run.fingerprint)) &&
        put_item(dict.get(), "participants",
                 new_list_of(std::span<const Participant>(run.participants), participant_to_py));
    return is_built ? dict.release() : nullptr;
}

PyObject* population_report_to_py(const Engine& engine) {
    if (!engine.population) return PyList_New(0);
    const PopulationRun& run = *engine.population;
    QV_ASSERT(run.states.size() == run.participants.size());
    const std::vector<double> prices = roster_prices(run.roster, engine.roster);
    std::vector<std::size_t> indices(run.participants.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return new_list_of(std::span<const std::size_t>(indices),
                       [&](std::size_t i) { return ledger_to_py(run, i, prices); });
}

}  // namespace qv::py
