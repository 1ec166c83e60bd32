// The engine's own tables and small solves, without an engine: none builds or touches one, none
// takes a draw from an engine's streams, each returns a fresh value.
//
//     market_status(9, 30, 3) -> "open"
//     random_instruments(108, seed=0) -> [Instrument, ...]      same (n, seed), same list
//     rate_instruments(["UST10Y"]) -> [Instrument]              rate_specs() -> [dict] * 3
//     sector_volatility("energy") -> 1.3                        sector_daily_sigma("energy")
//     stationary_sigma(0.01) -> float or None                   crisis_epicentre_solve(1.93)

#include "python/engine_functions.h"

#include "engine/tick.h"
#include "market/factors.h"
#include "message_format.h"
#include "name_lookup.h"
#include "python/engine_args.h"
#include "python/instrument.h"
#include "python/support.h"
#include "rates.h"
#include "sectors.h"
#include "universe.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <Python.h>

namespace qv::py {
namespace {

// ---- market_status ----

constexpr Param MARKET_STATUS_PARAMS[] = {{"hour"}, {"minute"}, {"day_of_week"}};
// The mutable signature lives for the whole program and is parsed through by each call; its three
// parameters are read by position below.
constinit Signature MARKET_STATUS{"market_status", MARKET_STATUS_PARAMS};

PyObject* module_market_status(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = MARKET_STATUS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Filled in parameter order, which the structured binding below relies on: 0 is the hour,
        // 1 the minute, 2 the day of the week.
        std::array<std::int64_t, 3> clock{};
        for (std::size_t i = 0; i < clock.size(); ++i) {
            const auto value = to_i64((*parsed)[i], parsed->name(i));
            if (!value) return nullptr;
            clock[i] = *value;
        }
        const auto [hour, minute, day_of_week] = clock;
        // Runs after all three values have converted, so a minute of the wrong type is reported
        // ahead of an hour of 99. The limits are inclusive: 23:59 on day 6 passes, while hour 24,
        // minute 60 and day 7 are refused.
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || day_of_week < 0 ||
            day_of_week > 6) {
            set_validation_error("invalid time");
            return nullptr;
        }
        return new_str(market_status_name(session_phase(hour, minute, day_of_week)));
    });
}

// ---- random_instruments ----

constexpr Param RANDOM_INSTRUMENTS_PARAMS[] = {{"n", false, false}, {"seed", true, false}};
// In the table above, the first flag makes seed keyword-only and the second makes both parameters
// optional, matching the signature text in RANDOM_INSTRUMENTS_DEF.
constinit Signature RANDOM_INSTRUMENTS{"random_instruments", RANDOM_INSTRUMENTS_PARAMS};

// The docstring of random_instruments spells out this default as n=108, so the two have to change
// together.
constexpr std::int64_t DEFAULT_UNIVERSE_SIZE = 108;

PyObject* module_random_instruments(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = RANDOM_INSTRUMENTS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        std::int64_t n = DEFAULT_UNIVERSE_SIZE;
        if (parsed->has(0)) {
            // Ties the literal in the message to the constant, so a new limit fails to compile
            // until the text is looked at. The limit is 26 * 26 * 26 = 17576, the number of
            // three-letter tickers. The later error text and the docstring repeat it as 17,576
            // without such a check.
            static_assert(MAX_UNIVERSE_SIZE == 17576, "name the new size in the range below");
            const auto given =
                to_i64_naming((*parsed)[0], parsed->name(0), "an integer from 1 to 17576");
            if (!given) return nullptr;
            n = *given;
        }
        // An omitted seed means 0, a fixed value and not a random one, so two calls without a seed
        // give the same list.
        std::uint64_t seed = 0;
        if (parsed->has(1)) {
            const auto given = seed_from((*parsed)[1], "seed");
            if (!given) return nullptr;
            seed = *given;
        }
        // The range is tested after the seed has been read, so with both arguments bad the seed's
        // error is the one raised.
        if (n < 1) {
            set_validation_error(
                "random_instruments needs a number of companies of 1 or more, got " +
                std::to_string(n));
            return nullptr;
        }
        // The cast depends on the check above: a negative n would wrap to a huge unsigned value
        // and be refused with the wrong message. An n of 17576 passes and 17577 does not.
        if (static_cast<std::uint64_t>(n) > MAX_UNIVERSE_SIZE) {
            set_validation_error(
                "random_instruments makes at most 17,576 companies, since tickers are three "
                "letters; got " +
                std::to_string(n) + ". For more, run several universes.");
            return nullptr;
        }
        const std::vector<GeneratedInstrument> rows =
            random_universe(static_cast<std::uint64_t>(n), seed);
        // `rows` outlives the list building, and row i becomes item i, which keeps the generation
        // order.
        return new_list(rows.size(),
                        [&](std::size_t i) { return new_instrument(to_instrument_init(rows[i])); });
    });
}

// ---- rate_instruments and rate_specs ----

constexpr Param RATE_INSTRUMENTS_PARAMS[] = {{"tickers", false, false}};
// The single parameter is optional and may be passed by position; its absence and None are treated
// alike below.
constinit Signature RATE_INSTRUMENTS{"rate_instruments", RATE_INSTRUMENTS_PARAMS};

PyObject* module_rate_instruments(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = RATE_INSTRUMENTS.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Pointers to the specs rather than copies, so choosing the instruments and making them
        // stay two separate steps.
        std::vector<const RateSpec*> specs;
        // Nothing but an absent argument or None selects the whole table, in table order; an empty
        // sequence does not. has(0) comes first, so the slot is compared with None only when an
        // argument was given.
        if (!parsed->has(0) || (*parsed)[0] == Py_None) {
            for (const RateSpec& spec : RATE_SPECS) specs.push_back(&spec);
        } else {
            const ArgName arg = parsed->name(0);
            const auto tickers = SequenceItems::of((*parsed)[0], arg, "a sequence of str");
            if (!tickers) return nullptr;
            // Every ticker is found before any Instrument is made: one unknown refuses the call.
            for (std::size_t i = 0; i < tickers->size(); ++i) {
                PyObject* item = (*tickers)[i];
                if (!PyUnicode_Check(item)) {
                    set_wrong_item_type(item, arg, i, "str");
                    return nullptr;
                }
                const auto ticker = utf8_in(item, arg, " item " + std::to_string(i));
                if (!ticker) return nullptr;
                const RateSpec* spec = find_rate_spec(*ticker);
                // A null spec means the ticker was not found. The message quotes it and lists the
                // valid ones, and the pointers collected so far are simply dropped.
                if (spec == nullptr) {
                    set_validation_error(quote_name(*ticker) +
                                         " is not a rate instrument this build prices. Valid: " +
                                         rate_ticker_list());
                    return nullptr;
                }
                // Nothing removes repeats: naming UST10Y twice stores the same pointer twice and
                // gives two separate Instruments.
                specs.push_back(spec);
            }
        }
        return new_list(specs.size(),
                        [&](std::size_t i) { return new_instrument(rate_listing(*specs[i])); });
    });
}

// The table row as a new dict, with the curve point given by name instead of its enum value. Null
// with the error set if an entry cannot be made.
PyObject* rate_spec_dict(const RateSpec& spec) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Stops at the first entry that fails, and the PyRef then frees the partial dict. The key
    // order callers see is the order written here.
    const bool is_built =
        put_item(dict.get(), "ticker", new_str(spec.ticker)) &&
        put_item(dict.get(), "name", new_str(spec.name)) &&
        put_item(dict.get(), "curve_point", new_str(curve_point_name(spec.curve_point))) &&
        put_item(dict.get(), "duration", PyFloat_FromDouble(spec.duration)) &&
        put_item(dict.get(), "convexity", PyFloat_FromDouble(spec.convexity)) &&
        put_item(dict.get(), "spread_bps", PyFloat_FromDouble(spec.spread_bps)) &&
        put_item(dict.get(), "avg_volume", PyFloat_FromDouble(spec.avg_volume)) &&
        put_item(dict.get(), "units_outstanding", PyFloat_FromDouble(spec.units_outstanding)) &&
        put_item(dict.get(), "initial_price", PyFloat_FromDouble(spec.initial_price));
    return is_built ? dict.release() : nullptr;
}

PyObject* module_rate_specs(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        // New dicts on each call, so a caller who edits one changes neither the table nor a later
        // call's result.
        return new_list(RATE_SPECS.size(),
                        [](std::size_t i) { return rate_spec_dict(RATE_SPECS[i]); });
    });
}

// ---- sector_volatility and sector_daily_sigma ----

constexpr Param SECTOR_PARAMS[] = {{"sector"}};
// Both functions take the same single argument, but each has its own signature so that parsing
// runs under the right function name.
constinit Signature SECTOR_VOLATILITY{"sector_volatility", SECTOR_PARAMS};
constinit Signature SECTOR_DAILY_SIGMA{"sector_daily_sigma", SECTOR_PARAMS};

// The SECTORS row's `column` for the call's sector key; null with the error set.
PyObject* sector_column(Signature<1>& signature, double SectorSpec::*column,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No guard is set up here; both callers already run this inside guarded, and a further caller
    // would have to do the same.
    const auto parsed = signature.parse(args, nargs, kwnames);
    if (!parsed) return nullptr;
    const auto key = to_str((*parsed)[0], parsed->name(0));
    if (!key) return nullptr;
    // The row belongs to the sector table and is only read. Null means no such key, which becomes
    // a ValidationError and not a default multiplier.
    const SectorSpec* row = sectors::by_key(*key);
    if (row == nullptr) {
        set_validation_error(unknown_sector(*key));
        return nullptr;
    }
    // The member pointer picks the column, so the lookup and its errors are written once for both
    // functions. For &SectorSpec::volatility this reads row->volatility.
    return PyFloat_FromDouble(row->*column);
}

PyObject* module_sector_volatility(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return guarded([&]() {
        return sector_column(SECTOR_VOLATILITY, &SectorSpec::volatility, args, nargs, kwnames);
    });
}

PyObject* module_sector_daily_sigma(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return guarded([&]() {
        return sector_column(SECTOR_DAILY_SIGMA, &SectorSpec::daily_sigma, args, nargs, kwnames);
    });
}

// ---- stationary_sigma and crisis_epicentre_solve ----

constexpr Param STATIONARY_SIGMA_PARAMS[] = {
    {"innovation_sigma"}, {"phi", true, false}, {"theta", true, false}};
// Only innovation_sigma is required; phi and theta are optional and must be passed by keyword.
constinit Signature STATIONARY_SIGMA{"stationary_sigma", STATIONARY_SIGMA_PARAMS};

PyObject* module_stationary_sigma(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = STATIONARY_SIGMA.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto innovation_sigma = to_f64((*parsed)[0], parsed->name(0));
        if (!innovation_sigma) return nullptr;
        // Two levels of optional: an empty outer one means the conversion failed with an error
        // set, an empty inner one means no value was given. Testing the outer one here is what
        // lets value_or below supply the default.
        const auto phi = to_optional_f64((*parsed)[1], parsed->name(1));
        if (!phi) return nullptr;
        const auto theta = to_optional_f64((*parsed)[2], parsed->name(2));
        if (!theta) return nullptr;
        // Written as a negated "finite and not negative", so NaN and both infinities are refused
        // along with negative numbers. Zero is accepted. phi and theta get no range check here.
        if (!(std::isfinite(*innovation_sigma) && *innovation_sigma >= 0.0)) {
            set_validation_error("innovation_sigma must be finite and not negative, got " +
                                 render_number(*innovation_sigma));
            return nullptr;
        }
        // Each missing parameter falls back to the market's daily constant independently, so a
        // caller may give phi alone and keep the default theta. A result without a value becomes
        // None.
        return new_optional_float(market::stationary_mispricing_sigma(
            *innovation_sigma, phi->value_or(market::DAILY_MISPRICING_PHI),
            theta->value_or(market::DAILY_MISPRICING_THETA)));
    });
}

constexpr Param CRISIS_EPICENTRE_SOLVE_PARAMS[] = {{"extra"}};
// One required number, read as index 0 below.
constinit Signature CRISIS_EPICENTRE_SOLVE{"crisis_epicentre_solve",
                                           CRISIS_EPICENTRE_SOLVE_PARAMS};

PyObject* module_crisis_epicentre_solve(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto parsed = CRISIS_EPICENTRE_SOLVE.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto extra = to_f64((*parsed)[0], parsed->name(0));
        if (!extra) return nullptr;
        // `extra` is not compared with the admitted interval here. The bounds go into the result
        // as extra_min and extra_max, where a caller can compare them with the value used.
        const market::EpicentreParts gains = market::epicentre_gains(*extra);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // A local table of key and value pairs, so one loop handles insertion and failure for all
        // seven entries. The solve calls its results home and away; the dict calls them gain_up
        // and gain_down, in that order.
        const struct {
            const char* key;
            double value;
        } entries[] = {
            {"extra", *extra},
            {"market_share", market::EPICENTRE_MARKET_SHARE},
            {"sector_share", market::EPICENTRE_SECTOR_SHARE},
            {"gain_up", gains.home},
            {"gain_down", gains.away},
            {"extra_min", market::EPICENTRE_EXTRA_MIN},
            {"extra_max", market::EPICENTRE_EXTRA_MAX},
        };
        for (const auto& entry : entries) {
            // An early return leaves the dict to its PyRef, so a partly filled one does not reach
            // the caller.
            if (!put_item(dict.get(), entry.key, PyFloat_FromDouble(entry.value))) return nullptr;
        }
        return dict.release();
    });
}

}  // namespace

// Each definition needs static storage, because a Python function object keeps a pointer to it.
// The flags must match the handler's C signature. The text before the "--" line is what Python
// shows as the call signature, so it has to agree with the parameter table by hand.
PyMethodDef MARKET_STATUS_DEF = {
    "market_status", fast_keywords(module_market_status), METH_FASTCALL | METH_KEYWORDS,
    "market_status(hour, minute, day_of_week)\n--\n\n"
    "The session of a minute: \"closed\", \"pre_market\", \"open\" or \"after_hours\".\n\n"
    "The rule the engine's own tick uses: days 0 and 6 are closed; 7:00 to 9:30 is pre-market, "
    "9:30 to 16:00 open, 16:00 to 20:00 after hours. A time outside 00:00 to 23:59 or a day "
    "outside 0 to 6 raises ValidationError."};

PyMethodDef RANDOM_INSTRUMENTS_DEF = {
    "random_instruments", fast_keywords(module_random_instruments),
    METH_FASTCALL | METH_KEYWORDS,
    "random_instruments(n=108, *, seed=0)\n--\n\n"
    "`n` generated Instruments (1 to 17,576), in generation order.\n\n"
    "`seed` is the UNIVERSE seed, independent of any simulation seed: the same n and seed "
    "always give the same list, and no engine's draws are taken."};

// The text says "all three" for None, while the code walks the whole of RATE_SPECS; a row added to
// the table makes this wording wrong.
PyMethodDef RATE_INSTRUMENTS_DEF = {
    "rate_instruments", fast_keywords(module_rate_instruments), METH_FASTCALL | METH_KEYWORDS,
    "rate_instruments(tickers=None)\n--\n\n"
    "One rate-index Instrument per ticker, in the order given (all three for None).\n\n"
    "Each carries its index's own level, units and average volume, beta 0.0 and no company "
    "fields. An engine prices rate indices only when its universe lists them: append these to "
    "it."};

// METH_NOARGS, unlike its neighbours: Python itself refuses arguments, so the handler has no
// signature to parse.
PyMethodDef RATE_SPECS_DEF = {
    "rate_specs", module_rate_specs, METH_NOARGS,
    "rate_specs()\n--\n\n"
    "The fixed terms of the three simulated rate indices, one dict each, in the order "
    "rate_instruments() gives them: UST2Y, UST10Y, IGCORP."};

PyMethodDef SECTOR_VOLATILITY_DEF = {
    "sector_volatility", fast_keywords(module_sector_volatility), METH_FASTCALL | METH_KEYWORDS,
    "sector_volatility(sector)\n--\n\n"
    "The sector's relative volatility multiplier, near 1.0 (not to be squared for a "
    "variance)."};

PyMethodDef SECTOR_DAILY_SIGMA_DEF = {
    "sector_daily_sigma", fast_keywords(module_sector_daily_sigma),
    METH_FASTCALL | METH_KEYWORDS,
    "sector_daily_sigma(sector)\n--\n\n"
    "The sector's base daily standard deviation, a fraction.\n\n"
    "Its square is where each of the sector's names starts its GARCH variance, and the base "
    "that variance's floor and ceiling multiples (garch_floor_multiple, garch_ceiling_multiple) "
    "scale."};

// None for phi or theta stands for the engine's own daily constants, which module_stationary_sigma
// fills in. A None result is a normal return, not an error, so callers must test for it.
PyMethodDef STATIONARY_SIGMA_DEF = {
    "stationary_sigma", fast_keywords(module_stationary_sigma), METH_FASTCALL | METH_KEYWORDS,
    "stationary_sigma(innovation_sigma, *, phi=None, theta=None)\n--\n\n"
    "The standard deviation the daily mispricing process reaches at rest, or None.\n\n"
    "A universe can start at the cross-sectional mispricing width it would reach instead of at "
    "zero. None means the parameters have no stationary width: a large number would be worse, "
    "because a caller would use it."};

// The text names four of the seven keys; the result also echoes `extra` and carries market_share
// and sector_share.
PyMethodDef CRISIS_EPICENTRE_SOLVE_DEF = {
    "crisis_epicentre_solve", fast_keywords(module_crisis_epicentre_solve),
    METH_FASTCALL | METH_KEYWORDS,
    "crisis_epicentre_solve(extra)\n--\n\n"
    "The crisis epicentre's solve at `extra`, as the numbers the engine's tick uses.\n\n"
    "gain_up is the multiple the epicentre sector's names carry on their non-market parts while "
    "an episode runs, gain_down the multiple every other name carries; extra_min and extra_max "
    "bound the interval the parameter checks admit."};

}  // namespace qv::py
