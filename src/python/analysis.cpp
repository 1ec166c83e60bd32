// The model-analysis functions: the model studied without an engine. Each returns a fresh value
// and keeps no state.
//
//     fair_value(eps=5.0, sector="technology") -> FairValue      model= or the five keywords
//     step_mispricing_daily(MispricingState(0.1), innovation=0.0, shock=1.0) -> MispricingState
//     apply_mispricing(100.0, 0.2) -> float                      impulse_response(2) -> [1.0, ...]
//     characteristic_root_moduli() -> (float, float)             crowd_adjusted_root_moduli()
//     calibrated_flow("pt-v21") -> dict                          assess_external_flow(tally)

#include "python/analysis.h"

#include "fair_value.h"
#include "flow.h"
#include "market/factors.h"
#include "message_format.h"
#include "mispricing_daily.h"
#include "name_lookup.h"
#include "out_of_memory.h"
#include "params.h"
#include "python/engine_args.h"
#include "python/support.h"
#include "python/valuation.h"
#include "sectors.h"
#include "units.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <Python.h>

namespace qv::py {
namespace {

// A key and its float value, as the returned dicts hold them.
struct FloatEntry {
    const char* key;
    double value;
};

// Adds the entries to `dict` in order; false with the error set.
template <std::size_t N>
bool put_floats(PyObject* dict, const FloatEntry (&entries)[N]) {
    // Stops at the first failure, which can leave part of the entries in the dict. Both callers
    // then return null, and their PyRef drops the unfinished dict.
    for (const FloatEntry& entry : entries) {
        if (!put_item(dict, entry.key, PyFloat_FromDouble(entry.value))) return false;
    }
    return true;
}

// ---- fair_value ----

enum FairValueArg : std::size_t {
    // The enumerators are positions shared by FAIR_VALUE_PARAMS, the parsed arguments and the
    // array of converted numbers: EPS is 0 and MODEL is 13. A new argument needs the same place in
    // this list and in the table, ahead of FAIR_VALUE_ARG_COUNT.
    EPS,
    SECTOR,
    REVENUE_GROWTH,
    FEDERAL_FUNDS_RATE,
    CORPORATE_BOND_YIELD,
    QE_PE_BOOST,
    BOOK_VALUE_PER_SHARE,
    NEUTRAL_DISCOUNT_RATE,
    QE_ASSETS_RATIO,
    QE_PE_GAIN,
    QE_PE_STOCK_GAIN,
    RATE_PE_SENSITIVITY,
    FAIR_VALUE_BOOK_FLOOR,
    MODEL,
    FAIR_VALUE_ARG_COUNT,
};

// The first flag makes a parameter keyword-only; a false second flag makes it optional. Only
// sector omits the second flag, and it is the one argument without a default in the signature text
// of FAIR_VALUE_DEF.
constexpr Param FAIR_VALUE_PARAMS[] = {
    {"eps", true, false},
    {"sector", true},
    {"revenue_growth", true, false},
    {"federal_funds_rate", true, false},
    {"corporate_bond_yield", true, false},
    {"qe_pe_boost", true, false},
    {"book_value_per_share", true, false},
    {"neutral_discount_rate", true, false},
    {"qe_assets_ratio", true, false},
    {"qe_pe_gain", true, false},
    {"qe_pe_stock_gain", true, false},
    {"rate_pe_sensitivity", true, false},
    {"fair_value_book_floor", true, false},
    {"model", true, false},
};
// Catches an argument added to one list and not the other. Two swapped entries still pass, so the
// order has to be kept by hand.
static_assert(std::size(FAIR_VALUE_PARAMS) == FAIR_VALUE_ARG_COUNT);
// constinit turns any need for run-time initialization into a compile error, so the signature is
// ready before the first call whatever the order of static initializers.
constinit Signature FAIR_VALUE{"fair_value", FAIR_VALUE_PARAMS};

// The arguments that must be finite when given, in the order they are checked.
constexpr FairValueArg FINITE_ORDER[] = {
    EPS,        BOOK_VALUE_PER_SHARE, REVENUE_GROWTH,      QE_PE_BOOST,           QE_ASSETS_RATIO,
    QE_PE_GAIN, QE_PE_STOCK_GAIN,     RATE_PE_SENSITIVITY, FAIR_VALUE_BOOK_FLOOR,
};

// The valuation keywords, in the order a conflict with `model` names them: the coefficients a
// model carries, with the fixed values of the reference valuation.
struct ValuationKeyword {
    FairValueArg arg;
    // A pointer to member, so that one loop can fill the five coefficients without naming them
    // again.
    double ModelParams::*field;
    // Used when there is no model and the keyword is absent.
    double reference;
};

// The order here is the order of names in a conflict message: with fair_value_book_floor and
// qe_pe_gain both passed next to a model, qe_pe_gain is collected first and also becomes the
// example keyword in the advice.
constexpr ValuationKeyword VALUATION_KEYWORDS[] = {
    {NEUTRAL_DISCOUNT_RATE, &ModelParams::neutral_discount_rate, 0.04},
    {QE_PE_GAIN, &ModelParams::qe_pe_gain, 1.0},
    {QE_PE_STOCK_GAIN, &ModelParams::qe_pe_stock_gain, 0.0},
    {RATE_PE_SENSITIVITY, &ModelParams::rate_pe_sensitivity, 1.5},
    {FAIR_VALUE_BOOK_FLOOR, &ModelParams::fair_value_book_floor, 0.0},
};

// `given` must not be empty, because front() is read without a test; the caller checks this first.
// One name gives "the model carries it", two or more give "them".
std::string model_conflict(const std::vector<std::string_view>& given) {
    return "model and " + join_names(given) + " were both given, and the model carries " +
           (given.size() == 1 ? "it" : "them") +
           ". Pass the model alone, or a ModelParams built with the value you want "
           "(ModelParams.from_preset(name, " +
           std::string(given.front()) + "=...)).";
}

// The rate under `name` when the rate check passes it; false with ValidationError set.
bool rate_passes(std::string_view name, double fraction) {
    const Outcome<double> checked = units::check_rate(name, fraction);
    if (!checked) set_refusal(checked.refusal());
    return static_cast<bool>(checked);
}

// Works in stages: convert the arguments, check sector, finiteness and rates, refuse a model mixed
// with keywords, settle the coefficients, then compute. The first failure returns null with its
// error set, so moving a stage changes which error a caller sees when several arguments are bad.
PyObject* module_fair_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = FAIR_VALUE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Shapes first, in signature order; every value rule below runs on converted values.
        std::array<std::optional<double>, FAIR_VALUE_ARG_COUNT> number{};
        std::string_view sector_key;
        for (std::size_t i = 0; i < FAIR_VALUE_ARG_COUNT; ++i) {
            if (i == MODEL) continue;
            if (i == SECTOR) {
                const auto key = to_str((*parsed)[i], parsed->name(i));
                if (!key) return nullptr;
                sector_key = *key;
            } else if (i == FEDERAL_FUNDS_RATE) {
                // A numeric default: None is refused like any other non-number.
                number[i] = 0.0;
                if (parsed->has(i)) {
                    const auto value = to_f64((*parsed)[i], parsed->name(i));
                    if (!value) return nullptr;
                    number[i] = *value;
                }
            } else {
                // There are two layers of optional. An empty outer one means the conversion failed
                // and the error is set; an empty inner one means no value was given, and that
                // absence is kept in `number` for the checks and the valuation to see.
                const auto value = to_optional_f64((*parsed)[i], parsed->name(i));
                if (!value) return nullptr;
                number[i] = *value;
            }
        }

        const SectorSpec* sector = sectors::by_key(sector_key);
        if (sector == nullptr) {
            set_validation_error(unknown_sector(sector_key));
            return nullptr;
        }
        // Absent arguments are skipped. The three rates are not in this list because rate_passes
        // checks them next.
        for (const FairValueArg arg : FINITE_ORDER) {
            if (number[arg] && !std::isfinite(*number[arg])) {
                set_validation_error(not_finite_text(FAIR_VALUE_PARAMS[arg].name, *number[arg]));
                return nullptr;
            }
        }
        // The policy rate holds a number by now, 0.0 if it was not passed, so it is checked on
        // every call; the other two are checked only when given.
        for (const FairValueArg arg :
             {FEDERAL_FUNDS_RATE, CORPORATE_BOND_YIELD, NEUTRAL_DISCOUNT_RATE}) {
            if (number[arg] && !rate_passes(FAIR_VALUE_PARAMS[arg].name, *number[arg])) {
                return nullptr;
            }
        }
        PyObject* model = (*parsed)[MODEL];
        // An explicit model=None counts as no model, so the keywords and reference values apply.
        const bool has_model = model != nullptr && model != Py_None;
        if (has_model) {
            std::vector<std::string_view> given;
            // What counts is presence, not value: qe_pe_gain=1.0 next to a model is refused
            // although 1.0 is the reference value, while qe_pe_gain=None is not in conflict.
            for (const ValuationKeyword& keyword : VALUATION_KEYWORDS) {
                if (number[keyword.arg]) given.emplace_back(FAIR_VALUE_PARAMS[keyword.arg].name);
            }
            if (!given.empty()) {
                set_validation_error(model_conflict(given));
                return nullptr;
            }
        }
        // The five coefficients under their own names: all the model's, or each keyword given
        // and the reference value of each absent one. The model is converted only here, so that
        // every argument error above is reported before a bad model.
        ModelParams chosen{};
        // Without a model only the five fields of VALUATION_KEYWORDS are filled in; the rest of
        // `chosen` stays as initialized and must not be read below.
        if (has_model) {
            const auto params = model_params_from(model);
            if (!params) return nullptr;
            chosen = *params;
        } else {
            for (const ValuationKeyword& keyword : VALUATION_KEYWORDS) {
                // With neutral_discount_rate=0.03 as the only keyword, the coefficients are 0.03,
                // 1.0, 0.0, 1.5 and 0.0 in table order.
                chosen.*keyword.field = number[keyword.arg].value_or(keyword.reference);
            }
        }
        // The two rates cross the boundary as fractions; the valuation takes them in percent.
        const auto percent = [](std::optional<double> fraction) -> std::optional<double> {
            // Absence has to survive the conversion: a missing bond yield falls back to the policy
            // rate, whereas 0.0 is a real yield of zero. A given 0.05 becomes 5.0.
            if (!fraction) return std::nullopt;
            return *fraction * 100.0;
        };
        const ValuationInputs inputs{
            .sector_anchor_pe = sector->avg_pe,
            .eps = number[EPS],
            .book_value_per_share = number[BOOK_VALUE_PER_SHARE],
            .revenue_growth = number[REVENUE_GROWTH],
        };
        // The policy rate can be dereferenced without a test because the conversion loop filled it
        // in even when the caller left it out. The bond yield may still be empty.
        const ValuationMacro macro{
            .corporate_bond_yield = percent(number[CORPORATE_BOND_YIELD]),
            .qe_pe_boost = number[QE_PE_BOOST],
            .qe_assets_ratio = number[QE_ASSETS_RATIO],
            .federal_funds_rate = *percent(number[FEDERAL_FUNDS_RATE]),
        };
        // neutral_discount_rate goes in as a fraction, unlike the two percent rates in `macro`.
        // The five coefficients are adjacent doubles, so a swapped pair would compile and only
        // give wrong values.
        return new_fair_value(compute_fair_value_at(
            inputs, macro, chosen.fair_value_book_floor, chosen.qe_pe_gain, chosen.qe_pe_stock_gain,
            chosen.neutral_discount_rate, chosen.rate_pe_sensitivity));
    });
}

// ---- The daily mispricing process ----

constexpr Param STEP_PARAMS[] = {{"state"}, {"innovation", true, false}, {"shock", true, false}};
// The signature's positions matter below: state is 0, and innovation and shock at 1 and 2 map to
// pressure[0] and pressure[1], hence the i + 1 in both loops.
constinit Signature STEP{"step_mispricing_daily", STEP_PARAMS};

// Checks the state's type first, then converts both numbers, then tests them for finiteness. With
// an infinite innovation and a str as shock, the error is therefore about shock.
PyObject* module_step_mispricing_daily(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = STEP.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const std::optional<DailyMispricing> state = mispricing_state_of((*parsed)[0]);
        if (!state) {
            set_wrong_type((*parsed)[0], parsed->name(0), "MispricingState");
            return nullptr;
        }
        std::array<double, 2> pressure{0.0, 0.0};  // innovation, shock
        for (std::size_t i = 0; i < pressure.size(); ++i) {
            // A parameter that was not passed keeps its 0.0, which adds nothing to the step.
            if (!parsed->has(i + 1)) continue;
            const auto value = to_f64((*parsed)[i + 1], parsed->name(i + 1));
            if (!value) return nullptr;
            pressure[i] = *value;
        }
        for (std::size_t i = 0; i < pressure.size(); ++i) {
            if (!std::isfinite(pressure[i])) {
                set_validation_error(not_finite_text(STEP_PARAMS[i + 1].name, pressure[i]));
                return nullptr;
            }
        }
        // The state was taken out as a plain value and the result goes into a new object, so the
        // caller's MispricingState is left unchanged and can be stepped again with other inputs.
        const DailyMispricing next = step_mispricing_daily(*state, pressure[0], pressure[1]);
        return new_mispricing_state(next.s, next.s_prev);
    });
}

constexpr Param APPLY_PARAMS[] = {{"fair_value"}, {"s"}};
constinit Signature APPLY{"apply_mispricing", APPLY_PARAMS};

// Unlike the daily step, this has no finiteness check, since a NaN is meant to come out as NaN.
// For 100.0 and 0.2 the result is 100 * exp(0.2), about 122.14; an s of 2 is held to 0.9 and gives
// about 245.96.
PyObject* module_apply_mispricing(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = APPLY.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto fair_value = to_f64((*parsed)[0], parsed->name(0));
        if (!fair_value) return nullptr;
        const auto s = to_f64((*parsed)[1], parsed->name(1));
        if (!s) return nullptr;
        return PyFloat_FromDouble(apply_mispricing(*fair_value, *s));
    });
}

// The optional phi and theta at parameters `first` and first + 1, each defaulting to the daily
// process's own; nothing with the error set.
struct Coefficients {
    // Weight of the current value in the daily step.
    double phi;
    // Weight of the last change, the momentum term.
    double theta;
};

// `first` is 0 for the root moduli and 1 for the impulse response, where horizon_days comes
// before; first + 1 must be a parameter too. Each coefficient defaults on its own, so passing only
// theta keeps the daily phi. No range is imposed here, which lets callers study a process that is
// not stationary.
template <std::size_t N>
std::optional<Coefficients> coefficients_of(const Args<N>& parsed, std::size_t first) {
    const auto phi = to_optional_f64(parsed[first], parsed.name(first));
    if (!phi) return std::nullopt;
    const auto theta = to_optional_f64(parsed[first + 1], parsed.name(first + 1));
    if (!theta) return std::nullopt;
    return Coefficients{.phi = phi->value_or(market::DAILY_MISPRICING_PHI),
                        .theta = theta->value_or(market::DAILY_MISPRICING_THETA)};
}

// Returns a new reference to a pair of floats, or null with the error set if the tuple cannot be
// built.
PyObject* new_moduli_tuple(const RootModuli& moduli) {
    return Py_BuildValue("(dd)", moduli.first, moduli.second);
}

constexpr Param ROOT_MODULI_PARAMS[] = {{"phi", false, false}, {"theta", false, false}};
constinit Signature ROOT_MODULI{"characteristic_root_moduli", ROOT_MODULI_PARAMS};

// With the defaults phi 0.9885 and theta 0.25 the polynomial is z**2 - 1.2385 z + 0.25. Its
// discriminant is 1.2385 squared minus 1, about 0.534, and the roots are about 0.985 and 0.254.
PyObject* module_characteristic_root_moduli(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = ROOT_MODULI.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto given = coefficients_of(*parsed, 0);
        if (!given) return nullptr;
        return new_moduli_tuple(characteristic_root_moduli(given->phi, given->theta));
    });
}

// Takes no arguments, so there is nothing to parse or capture. It still runs under guarded and can
// return null, because building the tuple allocates.
PyObject* module_crowd_adjusted_root_moduli(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return new_moduli_tuple(CROWD_ADJUSTED_ROOT_MODULI); });
}

// What one day of a response takes at its largest: the double computed, then a float object
// (24 bytes, which the interpreter's allocator rounds to 32) and its slot in the list.
constexpr std::uint64_t RESPONSE_BYTES = sizeof(double) + 32 + sizeof(PyObject*);

// The most memory this process can hold: the machine's memory, or less under an address-space
// limit. A horizon beyond it can never be met, so it is refused before anything is allocated;
// one within it may still find the memory taken, and then fails as it allocates.
std::uint64_t memory_ceiling() {
    // Starts at the largest value, so a query that fails leaves no limit instead of a limit of
    // zero, which would refuse every horizon.
    std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it has no answer. The sign is tested before the casts, as -1 made
    // unsigned would look like an enormous memory.
    if (pages > 0 && page_size > 0) {
        std::uint64_t machine = 0;
        // If the product does not fit in 64 bits, the ceiling keeps its starting value, which is
        // below the true product anyway.
        if (!__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                                    static_cast<std::uint64_t>(page_size), &machine)) {
            ceiling = machine;
        }
    }
    rlimit address_space{};
    // rlim_cur is the soft limit, the one the kernel enforces. It can only lower the ceiling: 16
    // GiB of memory under a 4 GiB limit gives 4 GiB, and a limit above the machine's memory
    // changes nothing.
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        ceiling = std::min<std::uint64_t>(ceiling, address_space.rlim_cur);
    }
    return ceiling;
}

constexpr Param IMPULSE_PARAMS[] = {
    {"horizon_days"}, {"phi", false, false}, {"theta", false, false}};
constinit Signature IMPULSE{"impulse_response", IMPULSE_PARAMS};

// Converts the arguments, refuses horizons that are negative or cannot fit, then computes into a
// vector and copies that into a list. For a time both exist together, which is why RESPONSE_BYTES
// counts a double as well as a float object and its slot.
PyObject* module_impulse_response(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = IMPULSE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto horizon_days = to_i64((*parsed)[0], parsed->name(0));
        if (!horizon_days) return nullptr;
        const auto given = coefficients_of(*parsed, 1);
        if (!given) return nullptr;
        // Tested after phi and theta are converted, so a bad type in either is reported ahead of a
        // negative horizon. Zero is valid and gives the single response of day 0.
        if (*horizon_days < 0) {
            set_validation_error("horizon_days must be >= 0, got " + std::to_string(*horizon_days));
            return nullptr;
        }
        // Sized before anything is allocated: a count no vector can hold, or whose values
        // need more memory than the process can hold, is refused at once.
        const std::uint64_t count = static_cast<std::uint64_t>(*horizon_days) + 1;
        const std::string arguments = "horizon_days=" + std::to_string(*horizon_days);
        const std::string what = std::to_string(count) + " responses";
        const std::optional<std::size_t> length = impulse_response_length(*horizon_days);
        const std::uint64_t ceiling = memory_ceiling();
        // Dividing the ceiling avoids the overflow that count * RESPONSE_BYTES could have. Where a
        // pointer and a double take 8 bytes each, a response needs 48, so a ceiling of 1 GiB
        // admits 22369621 responses: a horizon of 22369620 passes this test and the next one is
        // refused.
        if (!length || count > ceiling / RESPONSE_BYTES) {
            set_error(PyExc_MemoryError,
                      "impulse_response(" + arguments + ") could not allocate " + what +
                          ": at " + std::to_string(RESPONSE_BYTES) +
                          " bytes each they need more than the " + std::to_string(ceiling) +
                          " bytes of memory this process can hold");
            return nullptr;
        }
        // Memory can still run out in two ways: the vector throws bad_alloc, or the list fails
        // with a Python MemoryError. Both end at the shared error below.
        try {
            std::vector<double> values(*length);
            // The vector's size sets how many days are computed. With the defaults it begins 1.0,
            // then 0.9885 + 0.25 = 1.2385, then 0.9885 * 1.2385 + 0.25 * 0.2385, about 1.284.
            fill_impulse_response(values, given->phi, given->theta);
            PyObject* list = new_list_of(std::span<const double>(values), PyFloat_FromDouble);
            // A finished list is returned, and so is a null whose error is something other than
            // MemoryError, with that error untouched. The exception is looked at only when the
            // list is null, since only then is one pending.
            if (list != nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) return list;
        } catch (const std::bad_alloc&) {
        }
        // By this point the vector has been destroyed on leaving the try block, so its memory is
        // free again for building the message. On the list path this replaces the pending
        // MemoryError with one that names the call and its size.
        set_error(PyExc_MemoryError, out_of_memory_text("impulse_response", arguments, what));
        return nullptr;
    });
}

// ---- calibrated_flow ----

constexpr Param CALIBRATED_FLOW_PARAMS[] = {{"model", false, false}};
constinit Signature CALIBRATED_FLOW{"calibrated_flow", CALIBRATED_FLOW_PARAMS};

// An absent model is handed to model_params_from as it is, whereas fair_value treats it as a
// request for reference values. The result is a mix of parameters copied from the model and
// constants describing what its own flow never does.
PyObject* module_calibrated_flow(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CALIBRATED_FLOW.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto params = model_params_from((*parsed)[0]);
        if (!params) return nullptr;
        const ModelParams& p = *params;
        // Rate and size combine into company_news_variance as intensity * sigma squared: 0.5
        // events of size 0.02 give 0.0002. The grouping sigma * (intensity * sigma) matters for
        // exact results, since regrouping floating-point products can change the last bit.
        const double intensity = p.endogenous_news_intensity;
        const double sigma = p.endogenous_news_sigma;
        // The preset's own shock flow: it draws news of company scope only, steps the economy
        // once a session and runs no tick outside the session.
        const FloatEntry entries[] = {
            {"company_news_rate", intensity},
            {"company_news_sigma", sigma},
            {"company_news_variance", sigma * (intensity * sigma)},
            {"sector_news_rate", 0.0},
            {"market_news_rate", 0.0},
            {"news_sector_weight", p.news_sector_weight},
            {"news_market_weight", p.news_market_weight},
            {"idio_jump_rate", p.jump_intensity_idio},
            {"idio_jump_sigma", p.jump_sigma_idio},
            {"market_jump_rate", p.jump_intensity_market},
            {"market_jump_mean", p.jump_mean_market},
            {"market_jump_sigma", p.jump_sigma_market},
            {"market_factor_sigma", p.market_factor_sigma},
            {"macro_shock_share", 0.0},
            {"macro_steps_per_session", 1.0},
            {"off_session_ticks_per_session", 0.0},
            {"news_drift", 0.0},
        };
        // PyRef owns the dict while it is being filled, so a failed insertion frees it; release()
        // hands ownership to the caller only once it is complete.
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict || !put_floats(dict.get(), entries)) return nullptr;
        return dict.release();
    });
}

// ---- assess_external_flow ----

enum class TallyKind {
    count,      // a non-negative integer
    magnitude,  // a finite non-negative number; -0.0 passes
    signed_sum  // a finite number of any sign
};

struct TallyKey {
    // The name as it appears in the caller's dict and in error texts.
    const char* name;
    TallyKind kind;
    // When false, a missing key is no error and the field of ExternalFlow keeps its default.
    bool is_required;
    // Exactly one of the two member pointers is set, and `kind` tells which. Reading through the
    // other would dereference a null member pointer, so entries are built with the two helpers
    // below.
    std::uint64_t ExternalFlow::*count;  // for TallyKind::count
    double ExternalFlow::*number;        // for the other kinds
};

// Fixes the kind to count and leaves `number` null, so a count entry cannot be given a
// floating-point field.
constexpr TallyKey count_key(const char* name, std::uint64_t ExternalFlow::*field,
                             bool is_required = true) {
    return {name, TallyKind::count, is_required, field, nullptr};
}

// `kind` must be magnitude or signed_sum. Passing count would send read_tally_value to the null
// `count` pointer.
constexpr TallyKey number_key(const char* name, TallyKind kind, double ExternalFlow::*field,
                              bool is_required = true) {
    return {name, kind, is_required, nullptr, field};
}

// The tally's keys as callers see them listed: the sixteen required, then the eight optional.
constexpr TallyKey TALLY_KEYS[] = {
    count_key("names", &ExternalFlow::names),
    count_key("sessions", &ExternalFlow::sessions),
    count_key("company_events", &ExternalFlow::company_events),
    number_key("company_sum_sq", TallyKind::magnitude, &ExternalFlow::company_sum_sq),
    count_key("sector_events", &ExternalFlow::sector_events),
    number_key("sector_sum_sq", TallyKind::magnitude, &ExternalFlow::sector_sum_sq),
    count_key("market_events", &ExternalFlow::market_events),
    number_key("market_sum_sq", TallyKind::magnitude, &ExternalFlow::market_sum_sq),
    count_key("fundamental_events", &ExternalFlow::fundamental_events),
    number_key("fundamental_sum_sq", TallyKind::magnitude, &ExternalFlow::fundamental_sum_sq),
    count_key("vix_writes", &ExternalFlow::vix_writes),
    number_key("vix_write_abs", TallyKind::magnitude, &ExternalFlow::vix_write_abs),
    number_key("vix_write_max", TallyKind::magnitude, &ExternalFlow::vix_write_max),
    count_key("macro_steps", &ExternalFlow::macro_steps),
    count_key("macro_shock_steps", &ExternalFlow::macro_shock_steps),
    number_key("macro_shock_load", TallyKind::magnitude, &ExternalFlow::macro_shock_load),
    number_key("company_sum", TallyKind::signed_sum, &ExternalFlow::company_sum, false),
    number_key("sector_sum", TallyKind::signed_sum, &ExternalFlow::sector_sum, false),
    number_key("market_sum", TallyKind::signed_sum, &ExternalFlow::market_sum, false),
    number_key("fundamental_sum", TallyKind::signed_sum, &ExternalFlow::fundamental_sum, false),
    count_key("off_session_ticks", &ExternalFlow::off_session_ticks, false),
    count_key("vix_target_writes", &ExternalFlow::vix_target_writes, false),
    number_key("vix_target_write_abs", TallyKind::magnitude, &ExternalFlow::vix_target_write_abs,
               false),
    count_key("vix_target_floor_sessions", &ExternalFlow::vix_target_floor_sessions, false),
};
// Must equal the number of leading TALLY_KEYS entries that are required. It only divides the lists
// shown in messages; whether a missing key is refused depends on is_required, so the two have to
// agree.
constexpr std::size_t REQUIRED_TALLY_KEYS = 16;

// The order in which values are read, as positions in TALLY_KEYS: it decides which of several
// bad values is reported.
constexpr std::size_t TALLY_READ_ORDER[] = {0, 16, 17, 18, 19, 20, 21, 23, 22, 1,  2,  3,
                                            4, 5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
// Only the lengths are compared. A position written twice would pass and leave another key unread,
// so the list must remain a permutation of 0 to 23. As it stands, a bad company_sum (16) is
// reported before a missing sessions (1).
static_assert(std::size(TALLY_READ_ORDER) == std::size(TALLY_KEYS));

// ["a", "b", ...]: keys `first` to `last` of TALLY_KEYS, each in quoted-literal form.
std::string bracketed_keys(std::size_t first, std::size_t last) {
    // `last` is excluded: 0 and 16 give "names" through "macro_shock_load", and 16 and 24 give the
    // optional keys.
    std::string out = "[";
    for (std::size_t i = first; i < last; ++i) {
        if (i != first) out += ", ";
        out += quote_name(TALLY_KEYS[i].name);
    }
    out += ']';
    return out;
}

// Shared by the unknown-key and missing-key messages, so both show the same list.
std::string required_keys() { return bracketed_keys(0, REQUIRED_TALLY_KEYS); }

// Required and optional keys count alike, and the match is exact: "Names" is not a key.
bool is_tally_key(std::string_view name) {
    for (const TallyKey& key : TALLY_KEYS) {
        if (name == key.name) return true;
    }
    return false;
}

// Refuses the first key, in the dict's order, that is not a str (TypeError) or not a tally key
// (ValidationError); false with the error set.
bool tally_keys_pass(PyObject* tally, ArgName arg) {
    // Runs over all the keys before any value is read. A misspelt required key is therefore
    // reported as unknown, with the valid names, and not as the absence of the correct one.
    return for_each_item(tally, [&](PyObject* key, PyObject*) {
        if (!PyUnicode_Check(key)) {
            set_type_error(std::string(arg.function) + "() argument '" + arg.name +
                           "' keys must be str, not " + type_name_or_unknown(key));
            return false;
        }
        const auto name = utf8_in(key, arg, " key");
        if (!name) return false;
        if (is_tally_key(*name)) return true;
        set_validation_error("unknown flow tally key " + quote_name(*name) + "; the keys are " +
                             required_keys() + " and, optionally, " +
                             bracketed_keys(REQUIRED_TALLY_KEYS, std::size(TALLY_KEYS)));
        return false;
    });
}

// Replaces the error a value's conversion raised (TypeError, OverflowError, or whatever the
// caller's __index__ or __float__ raised) with `text`; false. An interrupt or an exit is not a
// bad value, so anything outside Exception goes on as it is.
bool refuse_conversion(const std::string& text) {
    // Requires a pending error. KeyboardInterrupt and SystemExit derive from BaseException alone,
    // so they pass through; a MemoryError is an Exception and is replaced like the rest.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        set_validation_error(text);
    }
    return false;
}

// Reads `key` of the tally into `flow`, leaving an absent optional key at its default; false
// with ValidationError set (or another error the interpreter raised while looking it up).
bool read_tally_value(PyObject* tally, const TallyKey& key, ExternalFlow& flow) {
    // The lookup needs a Python str, and creating one can fail; that error is passed on as it is.
    const PyRef name = PyRef::steal(PyUnicode_FromString(key.name));
    if (!name) return false;
    // Held: converting the value runs the caller's code, which may change the dict.
    const PyRef value = PyRef::borrow(PyDict_GetItemWithError(tally, name.get()));
    if (!value) {
        // A null lookup has two meanings: with an error pending the lookup itself failed, and
        // without one the key is missing. The error-reporting variant of the dict lookup is what
        // makes them distinguishable.
        if (PyErr_Occurred()) return false;
        // Only a missing key is skipped. An optional key present with the value None goes on to
        // conversion and is refused there.
        if (!key.is_required) return true;
        set_validation_error("the flow tally needs " + quote_name(key.name) + "; the keys are " +
                             required_keys());
        return false;
    }
    if (key.kind == TallyKind::count) {
        // Accepts int, bool and anything with __index__, but not float: 3 passes, True counts as
        // 1, and 3.0 is refused even though it is whole.
        const PyRef index = PyRef::steal(PyNumber_Index(value.get()));
        if (index) {
            const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
            // The all-ones value is both the error marker and the valid count 2**64 - 1, so the
            // pending error decides. Negative integers and those above that count raise
            // OverflowError and fall through to the refusal below.
            if (!(count == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                flow.*key.count = count;
                return true;
            }
        }
        return refuse_conversion(std::string(key.name) + " must be a non-negative integer");
    }
    // Takes ints and objects with __float__ or __index__ as well as floats.
    const double number = PyFloat_AsDouble(value.get());
    // -1.0 is also a legitimate signed sum, so it means failure only together with a pending
    // error.
    if (number == -1.0 && PyErr_Occurred()) {
        return refuse_conversion(std::string(key.name) + " must be a number");
    }
    // isfinite turns away NaN and both infinities. The sign test is written as "not below zero",
    // which lets -0.0 through because it compares equal to 0.0.
    if (key.kind == TallyKind::magnitude && !(std::isfinite(number) && !(number < 0.0))) {
        set_validation_error(std::string(key.name) + " must be finite and non-negative, got " +
                             render_number(number));
        return false;
    }
    if (key.kind == TallyKind::signed_sum && !std::isfinite(number)) {
        set_validation_error(not_finite_text(key.name, number));
        return false;
    }
    // Written only after the checks for its kind have passed, so a refused value never reaches the
    // assessment.
    flow.*key.number = number;
    return true;
}

// Python dicts keep insertion order, so callers see "inside" first, then the measures, then
// "findings". Any failed step returns null, and the PyRef frees what was built.
PyObject* new_assessment_dict(const FlowAssessment& assessment) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    if (!put_item(dict.get(), "inside", PyBool_FromLong(assessment.inside))) return nullptr;
    const FloatEntry measures[] = {
        {"company_news_ratio", assessment.company_news_ratio},
        {"common_news_ratio", assessment.common_news_ratio},
        {"fundamental_ratio", assessment.fundamental_ratio},
        {"vix_write_per_session", assessment.vix_write_per_session},
        {"vix_target_per_session", assessment.vix_target_per_session},
        {"vix_target_floor_share", assessment.vix_target_floor_share},
        {"macro_shock_share", assessment.macro_shock_share},
        {"macro_shock_load", assessment.macro_shock_load},
        {"macro_steps_per_session", assessment.macro_steps_per_session},
        {"off_session_ticks_per_session", assessment.off_session_ticks_per_session},
        {"news_drift", assessment.news_drift},
        {"fundamental_drift", assessment.fundamental_drift},
    };
    if (!put_floats(dict.get(), measures)) return nullptr;
    if (!put_item(dict.get(), "findings", new_str_list(assessment.findings))) return nullptr;
    return dict.release();
}

constexpr Param ASSESS_PARAMS[] = {{"tally"}, {"model", false, false}};
constinit Signature ASSESS{"assess_external_flow", ASSESS_PARAMS};

// Errors surface in a fixed order: a tally that is not a dict, a bad model, a bad key, then a
// missing or bad value in TALLY_READ_ORDER.
PyObject* module_assess_external_flow(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = ASSESS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        PyObject* tally = (*parsed)[0];
        // Subclasses of dict pass this check too.
        if (!PyDict_Check(tally)) {
            set_wrong_type(tally, parsed->name(0), "dict");
            return nullptr;
        }
        const auto params = model_params_from((*parsed)[1]);
        if (!params) return nullptr;
        if (!tally_keys_pass(tally, parsed->name(0))) return nullptr;
        // Required fields are overwritten by the loop or the call fails; optional ones that are
        // absent keep the defaults of the struct, so those defaults must mean that nothing was
        // injected.
        ExternalFlow flow;
        for (const std::size_t position : TALLY_READ_ORDER) {
            if (!read_tally_value(tally, TALLY_KEYS[position], flow)) return nullptr;
        }
        // Reached only with the whole tally read, since the measures combine several of its
        // fields.
        return new_assessment_dict(ExternalFlow::assess(flow, *params));
    });
}

}  // namespace

// The interpreter keeps a pointer to a method definition for as long as the function object lives,
// so these are static objects and never temporaries. The text before the "--" line is what
// Python's introspection shows as the signature; it is a separate copy of the names and defaults
// in FAIR_VALUE_PARAMS and must be changed along with them.
PyMethodDef FAIR_VALUE_DEF = {
    "fair_value", fast_keywords(module_fair_value), METH_FASTCALL | METH_KEYWORDS,
    "fair_value(*, eps=None, sector, revenue_growth=None, federal_funds_rate=0.0, "
    "corporate_bond_yield=None, qe_pe_boost=None, book_value_per_share=None, "
    "neutral_discount_rate=None, qe_assets_ratio=None, qe_pe_gain=None, qe_pe_stock_gain=None, "
    "rate_pe_sensitivity=None, fair_value_book_floor=None, model=None)\n--\n\n"
    "The fair value of one company under a macro state, as a FairValue.\n\n"
    "Rates are fractions (0.05 for 5%); eps and book_value_per_share are in currency, "
    "revenue_growth a yearly fraction. A non-positive or absent eps values the name off its book. "
    "An absent corporate_bond_yield falls back to the policy rate; 0.0 is a yield of zero.\n\n"
    "Without model, the five valuation coefficients (neutral_discount_rate, qe_pe_gain, "
    "qe_pe_stock_gain, rate_pe_sensitivity, fair_value_book_floor) take the keywords given and "
    "fixed reference values otherwise, so the reference valuation never moves with the presets. "
    "With model (a preset name or a ModelParams), all five come from it: the valuation an engine "
    "built with that model applies. Passing both is refused."};

// The numbers in this text are literals, not taken from the constants, so a change of the process
// has to be repeated here. The half-life follows from phi: ln 0.5 / ln 0.9885 is about 60 days.
PyMethodDef STEP_MISPRICING_DAILY_DEF = {
    "step_mispricing_daily", fast_keywords(module_step_mispricing_daily),
    METH_FASTCALL | METH_KEYWORDS,
    "step_mispricing_daily(state, *, innovation=0.0, shock=0.0)\n--\n\n"
    "One day of the clean daily mispricing process, as a new MispricingState.\n\n"
    "s moves by decay (phi 0.9885, a 60-day half-life) and momentum (theta 0.25 on yesterday's "
    "change), plus the innovation as given and the shock held to +-0.15; the result stays in "
    "[-0.9, 0.9]. This is not the engine's per-minute process: a trajectory of one does not "
    "reproduce the other."};

PyMethodDef APPLY_MISPRICING_DEF = {
    "apply_mispricing", fast_keywords(module_apply_mispricing), METH_FASTCALL | METH_KEYWORDS,
    "apply_mispricing(fair_value, s)\n--\n\n"
    "The price a log mispricing s puts on a fair value: fair_value * exp(s), s held to "
    "[-0.9, 0.9].\n\n"
    "Never below 0.01, so a negative fair value gives 0.01; a NaN in either argument gives NaN."};

// For the complex case, phi 0.5 and theta 0.5 give z**2 - z + 0.5 with discriminant -1, and both
// moduli are sqrt(0.5), about 0.707.
PyMethodDef CHARACTERISTIC_ROOT_MODULI_DEF = {
    "characteristic_root_moduli", fast_keywords(module_characteristic_root_moduli),
    METH_FASTCALL | METH_KEYWORDS,
    "characteristic_root_moduli(phi=None, theta=None)\n--\n\n"
    "The moduli of the roots of z**2 - (phi + theta) z + theta, as a pair.\n\n"
    "The characteristic polynomial of the daily step's linear part: both moduli below 1 means the "
    "process is stationary. Complex roots give sqrt(theta) twice."};

// METH_NOARGS matches the plain two-parameter function, so it needs no fast_keywords wrapper,
// unlike the other entries.
PyMethodDef CROWD_ADJUSTED_ROOT_MODULI_DEF = {
    "crowd_adjusted_root_moduli", module_crowd_adjusted_root_moduli, METH_NOARGS,
    "crowd_adjusted_root_moduli()\n--\n\n"
    "The root moduli with the engine's crowd feedback included, a fixed pair.\n\n"
    "Next to characteristic_root_moduli(): the larger modulus falls from 0.985 to 0.976, so the "
    "crowd speeds the return to fair value. Reads no preset."};

// The quoted peak and crossing day hold for the default coefficients only and have to be worked
// out again if those change.
PyMethodDef IMPULSE_RESPONSE_DEF = {
    "impulse_response", fast_keywords(module_impulse_response), METH_FASTCALL | METH_KEYWORDS,
    "impulse_response(horizon_days, phi=None, theta=None)\n--\n\n"
    "The daily step's response to a unit impulse, one value a day from day 0 to horizon_days.\n\n"
    "r0 = 1 and each next r = phi * r + theta * (r - previous), the previous of r0 being 0. It "
    "does not decay at once: with the defaults (phi 0.9885, theta 0.25) momentum lifts it to "
    "1.28 on day 2, and it falls below 1 only on day 20. A horizon whose responses need more "
    "memory than the process can hold raises MemoryError before anything is allocated."};

// The count of seventeen refers to the entries array in module_calibrated_flow, so a key added
// there has to be reflected here.
PyMethodDef CALIBRATED_FLOW_DEF = {
    "calibrated_flow", fast_keywords(module_calibrated_flow), METH_FASTCALL | METH_KEYWORDS,
    "calibrated_flow(model=None)\n--\n\n"
    "The shock flow a preset generates for itself, as a dict of seventeen floats.\n\n"
    "The yardstick assess_external_flow measures injected flow against: the company, sector and "
    "market news rates, the company news size and variance, the sector and market news weights, "
    "the idiosyncratic and market jump terms, the market factor's sigma, the macro shock share "
    "and steps per session, the off-session ticks per session and the news drift."};

// Sixteen and eight restate the split of TALLY_KEYS, so moving a key between required and optional
// also means editing this text.
PyMethodDef ASSESS_EXTERNAL_FLOW_DEF = {
    "assess_external_flow", fast_keywords(module_assess_external_flow),
    METH_FASTCALL | METH_KEYWORDS,
    "assess_external_flow(tally, model=None)\n--\n\n"
    "Measure a host's injected flow against the preset's own, as a dict.\n\n"
    "tally counts what the host injected (news impacts, earnings revisions, VIX writes, macro "
    "steps and shocks, ticks outside the session): sixteen required keys and eight optional "
    "ones. The result's \"inside\" is True when no channel runs outside what the preset was "
    "fitted on; \"findings\" says, one text per channel, what does."};

}  // namespace qv::py
