// Instrument, Macro and TickResult: what goes into an engine, checked whole when it is made, and
// what one minute produced, and the starting economy a Macro argument gives an engine.
//
//     Instrument("AAA", "technology", initial_price=50.0, shares_outstanding=1e8, eps=2.0)
//     Instrument("UST10Y", "rates", initial_price=100.0, shares_outstanding=3e8)
//     .ticker .sector .initial_price ... .short_interest   .market_cap = price * shares
//     Macro(vix=20.0, federal_funds_rate=0.05, cycle="peak")    rates as fractions
//     TickResult (made only by Engine.tick)   .market_status .draws_consumed .active
//     No equality beyond identity; no class can be subclassed.

#include "python/instrument.h"

#include "binding/entry_domains.h"
#include "binding/macro.h"
#include "economy/state.h"
#include "engine/tick.h"
#include "message_format.h"
#include "name_lookup.h"
#include "python/engine_args.h"
#include "python/support.h"
#include "rates.h"
#include "sectors.h"
#include "units.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include <Python.h>

namespace qv::py {
namespace {

// ---- Instrument checks ----

struct NamedNumber {
    // Spelled as the Python caller wrote the argument, since refusal messages start with it.
    const char* name;
    double value;
};

// An empty value means the argument was not given, and the loops below skip it. A plain double
// converts to a filled one, which lets required and optional figures share a list.
struct NamedOptional {
    const char* name;
    std::optional<double> value;
};

// A value and the domain of the state it becomes (null: checked elsewhere).
struct BoundedNumber {
    // Goes into the refusal text unchanged, so it has to be the Python argument name.
    const char* name;
    double value;
    const snapshot::Domain* domain;
};

// The refusal text, or nothing when the value may stand. Nothing is also the answer for a null
// domain, whatever the value is, so callers make their finite and sign tests first: for beta and
// revenue_growth those are the tests that count here.
std::optional<std::string> outside_entry(const BoundedNumber& number) {
    // The null test has to come first, because the second operand dereferences the domain.
    if (number.domain == nullptr || snapshot::is_within(*number.domain, number.value)) {
        return std::nullopt;
    }
    return binding::outside_domain_text(number.name, *number.domain, number.value);
}

// Covers only what sets a rate index apart from a company. When it returns nothing,
// instrument_refusal still goes on to the price, share and volume checks, which both kinds share.
std::optional<std::string> rate_index_refusal(const InstrumentInit& listed) {
    // The ticker is settled before the company fields, because the later messages state that it is
    // a rate index.
    if (find_rate_spec(listed.ticker) == nullptr) {
        return quote_name(listed.ticker) +
               " is not a rate instrument this build prices. Sector \"rates\" takes one of: " +
               rate_ticker_list() +
               ". They are simulated constant-maturity indices, not real securities; "
               "quorvantis.rate_instruments() builds them with their defaults.";
    }
    const NamedOptional company_fields[] = {
        {"eps", listed.eps},
        {"book_value_per_share", listed.book_value_per_share},
        {"revenue_growth", listed.revenue_growth},
    };
    for (const NamedOptional& field : company_fields) {
        // Tests presence, not value: eps=0.0 on a rate index is refused just as eps=2.0 is, and
        // only an unset field passes.
        if (field.value) {
            return std::string(field.name) + " is a company field and " + listed.ticker +
                   " is a rate index; leave it unset.";
        }
    }
    // Any value but zero, NaN included: an index has no short position to squeeze.
    if (listed.short_interest != 0.0) {
        return "short_interest is a company field and " + listed.ticker +
               " is a rate index; leave it at 0.";
    }
    return std::nullopt;
}

// The first check `listed` fails, in the published order, or nothing.
std::optional<std::string> instrument_refusal(const InstrumentInit& listed) {
    // The sector decides which rules apply, so it is settled before any number: an instrument with
    // an unknown sector and a negative price is refused for its sector. The rates sector takes its
    // own branch and is not looked up among the company sectors.
    if (listed.sector == RATES_SECTOR) {
        if (auto refusal = rate_index_refusal(listed)) return refusal;
    } else if (sectors::by_key(listed.sector) == nullptr) {
        return unknown_sector(listed.sector) + ", or \"rates\" for a simulated rate index (" +
               rate_ticker_list() + ")";
    }
    // Each value's own rule, then the domain of the state it becomes.
    for (const BoundedNumber& size :
         {BoundedNumber{"initial_price", listed.initial_price, &binding::PRICE_ENTRY},
          BoundedNumber{"shares_outstanding", listed.shares_outstanding,
                        &binding::SHARE_COUNT_ENTRY}}) {
        // Zero is refused here, unlike in the volume, beta and short interest loop below. The
        // finite test catches NaN and both infinities, so the domain check that follows sees only
        // a positive finite number.
        if (!(std::isfinite(size.value) && size.value > 0.0)) {
            return std::string(size.name) + " must be finite and greater than zero, got " +
                   render_number(size.value);
        }
        if (auto refusal = outside_entry(size)) return refusal;
    }
    // Two factors inside their own domains can still give a product outside the market cap's, so
    // the product gets its own check: 50.0 * 1e8 = 5e9 is what is tested for the example at the
    // top. instrument_market_cap repeats this expression, so a caller reads back the same figure
    // that was checked here.
    const double market_cap = listed.initial_price * listed.shares_outstanding;
    if (!snapshot::is_within(binding::MARKET_CAP_ENTRY, market_cap)) {
        return binding::outside_domain_text("market_cap = initial_price * shares_outstanding",
                                     binding::MARKET_CAP_ENTRY, market_cap);
    }
    // A beta's domain holds once the build has normalised it by the whole roster, so the
    // constructors check it there.
    for (const BoundedNumber& amount :
         {BoundedNumber{"avg_volume", listed.avg_volume, &binding::LISTED_VOLUME_ENTRY},
          BoundedNumber{"beta", listed.beta, nullptr},
          BoundedNumber{"short_interest", listed.short_interest,
                        &binding::SHORT_INTEREST_ENTRY}}) {
        // Zero is a valid amount: no short position, no volume or a beta of 0. NaN fails the
        // finite test, so the fraction test further down can compare short_interest without
        // thinking of it.
        if (!(std::isfinite(amount.value) && amount.value >= 0.0)) {
            return std::string(amount.name) + " must be finite and not negative, got " +
                   render_number(amount.value);
        }
        // Returns nothing for beta, whose domain is null here.
        if (auto refusal = outside_entry(amount)) return refusal;
    }
    const double short_interest = listed.short_interest;
    const double shares = listed.shares_outstanding;
    // Below 1000 shares a short position under one share is a real count, not a fraction.
    if (shares >= 1000.0 && short_interest > 0.0 && short_interest < 1.0) {
        // For shares_outstanding=1e8 and short_interest=0.05 the text reads the value as 5% of 1e8
        // shares and suggests passing 5e6. Exactly 0 and exactly 1 do not come here, and with 999
        // shares a value of 0.5 is accepted.
        return "short_interest = " + render_number(short_interest) +
               " looks like a fraction, but it is a SHARE COUNT: the squeeze rule divides it by "
               "the float. If you meant " +
               render_number(short_interest * 100.0) + "% of " + render_number(shares) +
               " shares, pass " + render_number(shares * short_interest) +
               ". Values between 0 and 1 are refused because a fractional short position is "
               "never what anyone means.";
    }
    // Any finite revenue growth lies in its domain.
    const struct {
        // The field keeps its optional, so one loop can tell an unset figure from a given one.
        NamedOptional field;
        const snapshot::Domain* domain;
    } company_fields[] = {
        {{"eps", listed.eps}, &binding::PER_SHARE_ENTRY},
        {{"book_value_per_share", listed.book_value_per_share}, &binding::PER_SHARE_ENTRY},
        {{"revenue_growth", listed.revenue_growth}, nullptr},
    };
    for (const auto& [field, domain] : company_fields) {
        // An unset company field is valid and stays empty, which the getters hand back as None. A
        // rate index that came this far has all three empty, so it skips the whole loop.
        if (!field.value) continue;
        // Comes before the domain so that NaN or infinity is reported as not finite and not as out
        // of range. Sign is no matter here: a negative eps is refused only if its domain leaves it
        // out.
        if (!std::isfinite(*field.value)) return not_finite_text(field.name, *field.value);
        if (auto refusal = outside_entry({field.name, *field.value, domain})) return refusal;
    }
    return std::nullopt;
}

// ---- Instrument ----

PyObject* instrument_type_cell = nullptr;

// The reference points into the value the Python object owns, so it must not be used after self is
// released.
const InstrumentInit& listed_of(PyObject* self) { return owned_of<InstrumentInit>(self); }

// The order is a contract with instrument_arguments, which reads by position: 0 is ticker, 4 to 6
// are the three company fields, 9 is short_interest. A parameter put in the middle shifts those
// indices and changes the 10 in Args<10>. The flags follow the signature in the docstring: names
// after the star are keyword-only, and those marked false as well may be left out.
constexpr Param INSTRUMENT_PARAMS[] = {
    {"ticker"},
    {"sector"},
    {"initial_price", true},
    {"shares_outstanding", true},
    {"eps", true, false},
    {"book_value_per_share", true, false},
    {"revenue_growth", true, false},
    {"avg_volume", true, false},
    {"beta", true, false},
    {"short_interest", true, false},
};
constinit Signature INSTRUMENT_NEW{"Instrument", INSTRUMENT_PARAMS};

// Every argument converted in signature order, so the first one of the wrong type is the one a
// TypeError names; nothing with the error set.
std::optional<InstrumentInit> instrument_arguments(const Args<10>& args) {
    // Only types are converted in this function. Whether the values make sense is left to
    // instrument_refusal, so a wrong type anywhere is reported before a bad value anywhere.
    const auto ticker = to_str(args[0], args.name(0));
    if (!ticker) return std::nullopt;
    const auto sector = to_str(args[1], args.name(1));
    if (!sector) return std::nullopt;
    const auto initial_price = to_f64(args[2], args.name(2));
    if (!initial_price) return std::nullopt;
    const auto shares_outstanding = to_f64(args[3], args.name(3));
    if (!shares_outstanding) return std::nullopt;
    // Filled from positions 4, 5 and 6, and read below as eps, book_value_per_share and
    // revenue_growth in that order.
    std::optional<double> company_fields[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // Two optionals are nested here: the outer one is empty when the conversion failed with
        // the error set, the inner one when the caller gave no figure. Testing field alone
        // therefore does not reject None.
        const auto field = to_optional_f64(args[4 + i], args.name(4 + i));
        if (!field) return std::nullopt;
        company_fields[i] = *field;
    }
    // The defaults in this call and the two after it are repeated in the class docstring's
    // signature, so a change has to be made in both places.
    const auto avg_volume = f64_or(args[7], args.name(7), 1000000.0);
    if (!avg_volume) return std::nullopt;
    const auto beta = f64_or(args[8], args.name(8), 1.0);
    if (!beta) return std::nullopt;
    const auto short_interest = f64_or(args[9], args.name(9), 0.0);
    if (!short_interest) return std::nullopt;
    return InstrumentInit{
        .ticker = std::string(*ticker),
        .sector = std::string(*sector),
        .initial_price = *initial_price,
        .shares_outstanding = *shares_outstanding,
        .eps = company_fields[0],
        .book_value_per_share = company_fields[1],
        .revenue_growth = company_fields[2],
        .avg_volume = *avg_volume,
        .beta = *beta,
        .short_interest = *short_interest,
    };
}

// Parses, converts, checks and only then allocates, so a refused argument leaves no half-made
// Instrument behind. The checks happen once, here: the getters offer no way to change a value
// afterwards.
PyObject* instrument_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = INSTRUMENT_NEW.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        // Left non-const so that the strings can be moved into the instance at the end, after the
        // refusal has finished reading them.
        auto listed = instrument_arguments(*parsed);
        if (!listed) return nullptr;
        if (const auto refusal = instrument_refusal(*listed)) {
            set_validation_error(*refusal);
            return nullptr;
        }
        return new_owning_instance(type, std::move(*listed));
    });
}

// A short label and not a constructor call: it prints price= where the constructor takes
// initial_price=, and it leaves out the share count, which the constructor requires.
PyObject* instrument_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const InstrumentInit& listed = listed_of(self);
        return new_str("Instrument(" + quote_name(listed.ticker) +
                       ", sector=" + quote_name(listed.sector) +
                       ", price=" + render_plain_number(listed.initial_price) + ")");
    });
}

// The member pointer is a template argument, so each string field gets its own getter function and
// the closure pointer stays unused. The two templates below do the same for numbers and optional
// numbers.
template <std::string InstrumentInit::*member>
PyObject* instrument_text(PyObject* self, void*) {
    return new_str(listed_of(self).*member);
}

template <double InstrumentInit::*member>
PyObject* instrument_number(PyObject* self, void*) {
    return PyFloat_FromDouble(listed_of(self).*member);
}

// An empty field comes back as None, which keeps "not given" distinct from a given 0.0.
template <std::optional<double> InstrumentInit::*member>
PyObject* instrument_optional(PyObject* self, void*) {
    return new_optional_float(listed_of(self).*member);
}

// Worked out on each read from the two stored factors, so it cannot disagree with them.
PyObject* instrument_market_cap(PyObject* self, void*) {
    const InstrumentInit& listed = listed_of(self);
    return PyFloat_FromDouble(listed.initial_price * listed.shares_outstanding);
}

// Every setter is null, so assigning to an attribute raises an AttributeError. That is what keeps
// an Instrument as it was when instrument_refusal passed it.
PyGetSetDef instrument_getset[] = {
    {"ticker", instrument_text<&InstrumentInit::ticker>, nullptr,
     "Trading symbol; unique within a universe.", nullptr},
    {"sector", instrument_text<&InstrumentInit::sector>, nullptr,
     "A sector key, or \"rates\" for a simulated rate index.", nullptr},
    {"initial_price", instrument_number<&InstrumentInit::initial_price>, nullptr,
     "Opening price (the index level for a rate index).", nullptr},
    {"shares_outstanding", instrument_number<&InstrumentInit::shares_outstanding>, nullptr,
     "Share count (units outstanding for a rate index).", nullptr},
    {"eps", instrument_optional<&InstrumentInit::eps>, nullptr,
     "Earnings per share, or None.", nullptr},
    {"book_value_per_share", instrument_optional<&InstrumentInit::book_value_per_share>, nullptr,
     "Book value per share, or None.", nullptr},
    {"revenue_growth", instrument_optional<&InstrumentInit::revenue_growth>, nullptr,
     "Revenue growth, a fraction per year, or None.", nullptr},
    {"avg_volume", instrument_number<&InstrumentInit::avg_volume>, nullptr,
     "Average daily volume in shares.", nullptr},
    {"beta", instrument_number<&InstrumentInit::beta>, nullptr, "Market beta.", nullptr},
    {"short_interest", instrument_number<&InstrumentInit::short_interest>, nullptr,
     "Shares sold short: a SHARE COUNT, not a fraction.", nullptr},
    {"market_cap", instrument_market_cap, nullptr,
     "initial_price * shares_outstanding, derived and never stored.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The value holds std::string members, so the dealloc slot has to be the owning one for this exact
// type; the plain free_instance that Macro uses is not told what type it frees.
PyType_Slot instrument_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Instrument(ticker, sector, *, initial_price, shares_outstanding, eps=None, "
                    "book_value_per_share=None, revenue_growth=None, avg_volume=1000000.0, "
                    "beta=1.0, short_interest=0.0)\n--\n\n"
                    "One listed instrument.\n\n"
                    "Checked whole when it is made, so that an engine can rely on every "
                    "Instrument it is given. market_cap is derived, never stored: the spread tier "
                    "is chosen from market cap, so the API takes price and shares and lets market "
                    "cap follow. short_interest is a SHARE COUNT, not a fraction.")},
    {Py_tp_new, reinterpret_cast<void*>(instrument_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<InstrumentInit>)},
    {Py_tp_repr, reinterpret_cast<void*>(instrument_repr)},
    {Py_tp_getset, instrument_getset},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python refuses to subclass the class, and the immutable flag
// stops attributes being set on the class itself. The basic size has to name the same instance
// template that new_owning_instance fills.
PyType_Spec instrument_spec = {
    .name = "quorvantis._core.Instrument",
    .basicsize = sizeof(OwningInstance<InstrumentInit>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = instrument_slots,
};

PyTypeObject* instrument_type() { return type_from_spec(instrument_type_cell, instrument_spec); }

// ---- Macro ----

// A checked macro starting state; rates are fractions.
struct MacroValues {
    // An index level such as 20, not a fraction, and so not scaled when the economy is built.
    double vix;
    double federal_funds_rate;
    // Empty means the caller gave none, and economy_of then keeps the yield the initial economy
    // came with.
    std::optional<double> corporate_bond_yield;
    double inflation_rate;
    double qe_pe_boost;
    double qe_assets_ratio;
    double fear_greed_index;
    economy::CyclePhase cycle;
};

// If PHASE_COUNT grew and this list did not, the code would still compile, with the extra slots
// holding the enumerator of value 0. A new phase therefore has to be added here by hand.
constexpr std::array<economy::CyclePhase, economy::PHASE_COUNT> PHASES = {
    economy::CyclePhase::expansion, economy::CyclePhase::peak, economy::CyclePhase::contraction,
    economy::CyclePhase::trough, economy::CyclePhase::recovery};

// Built from the same enumerators the engine uses, so the list in the "unknown cycle" message
// follows a renamed phase without an edit here.
std::string phase_names() {
    std::array<std::string_view, economy::PHASE_COUNT> names;
    for (std::size_t i = 0; i < PHASES.size(); ++i) names[i] = economy::cycle_phase_name(PHASES[i]);
    return join_names(names);
}

// The whole check of a Macro, which also makes the default one: the values, or the first
// refusal in the published order.
Outcome<MacroValues> checked_macro(std::string_view cycle,
                                   std::optional<double> corporate_bond_yield, double vix,
                                   double federal_funds_rate, double inflation_rate,
                                   double qe_pe_boost, double qe_assets_ratio,
                                   double fear_greed_index) {
    // The cycle is checked before any number, although it is the last parameter of the
    // constructor: Macro(vix=-1.0, cycle="boom") is refused for the cycle.
    const auto phase = economy::cycle_phase_from_name(cycle);
    if (!phase) {
        return validation_refusal("unknown cycle " + quote_name(cycle) +
                                  ". Valid: " + phase_names());
    }
    // The first two are plain doubles and become filled optionals, so only corporate_bond_yield
    // can be skipped. The order of the list decides which bad rate is reported.
    for (const NamedOptional& rate :
         {NamedOptional{"federal_funds_rate", federal_funds_rate},
          NamedOptional{"inflation_rate", inflation_rate},
          NamedOptional{"corporate_bond_yield", corporate_bond_yield}}) {
        if (!rate.value) continue;
        // Only the verdict is used. The value stored below is the argument as given, still a
        // fraction.
        const Outcome<double> checked = units::check_rate(rate.name, *rate.value);
        if (!checked) return checked.refusal();
    }
    // These figures need only be finite, apart from the sign test on vix below: a fear_greed_index
    // of 250 is accepted in spite of its 0 to 100 scale.
    for (const NamedNumber& level :
         {NamedNumber{"vix", vix}, NamedNumber{"qe_pe_boost", qe_pe_boost},
          NamedNumber{"qe_assets_ratio", qe_assets_ratio},
          NamedNumber{"fear_greed_index", fear_greed_index}}) {
        if (!std::isfinite(level.value)) {
            return validation_refusal(not_finite_text(level.name, level.value));
        }
    }
    // Has to follow the finite test, because NaN < 0.0 is false and would pass here. A vix of
    // exactly 0 is accepted.
    if (vix < 0.0) {
        return validation_refusal("vix cannot be negative, got " + render_number(vix) +
                                  ". It is the index level, such as 20.");
    }
    return MacroValues{
        .vix = vix,
        .federal_funds_rate = federal_funds_rate,
        .corporate_bond_yield = corporate_bond_yield,
        .inflation_rate = inflation_rate,
        .qe_pe_boost = qe_pe_boost,
        .qe_assets_ratio = qe_assets_ratio,
        .fear_greed_index = fear_greed_index,
        .cycle = *phase,
    };
}

// These defaults serve both macro_new and economy_from, so Macro() and an absent macro_state give
// the same economy_of result. The docstring's signature repeats the numbers and has to change with
// them.
constexpr double DEFAULT_VIX = 15.0;
constexpr double DEFAULT_FEDERAL_FUNDS_RATE = 0.025;
constexpr double DEFAULT_INFLATION_RATE = 0.02;
constexpr double DEFAULT_QE_PE_BOOST = 0.0;
constexpr double DEFAULT_QE_ASSETS_RATIO = 1.0;
constexpr double DEFAULT_FEAR_GREED_INDEX = 50.0;
// Has to be a name cycle_phase_from_name knows, since economy_from takes the result of its check
// without testing it.
constexpr std::string_view DEFAULT_CYCLE = "expansion";

PyObject* macro_type_cell = nullptr;

// Positions matter as they do for Instrument: macro_new reads vix at 0, corporate_bond_yield at 2
// and cycle at 7. Every entry is keyword-only and may be left out, so Macro() is a valid call.
constexpr Param MACRO_PARAMS[] = {
    {"vix", true, false},
    {"federal_funds_rate", true, false},
    {"corporate_bond_yield", true, false},
    {"inflation_rate", true, false},
    {"qe_pe_boost", true, false},
    {"qe_assets_ratio", true, false},
    {"fear_greed_index", true, false},
    {"cycle", true, false},
};
constinit Signature MACRO_NEW{"Macro", MACRO_PARAMS};

PyObject* macro_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = MACRO_NEW.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        const Args<8>& a = *parsed;
        const auto vix = f64_or(a[0], a.name(0), DEFAULT_VIX);
        if (!vix) return nullptr;
        const auto federal_funds_rate = f64_or(a[1], a.name(1), DEFAULT_FEDERAL_FUNDS_RATE);
        if (!federal_funds_rate) return nullptr;
        // The outer optional reports a failed conversion, the inner one a yield that was not
        // given. Only the first ends the call.
        const auto corporate_bond_yield = to_optional_f64(a[2], a.name(2));
        if (!corporate_bond_yield) return nullptr;
        const auto inflation_rate = f64_or(a[3], a.name(3), DEFAULT_INFLATION_RATE);
        if (!inflation_rate) return nullptr;
        const auto qe_pe_boost = f64_or(a[4], a.name(4), DEFAULT_QE_PE_BOOST);
        if (!qe_pe_boost) return nullptr;
        const auto qe_assets_ratio = f64_or(a[5], a.name(5), DEFAULT_QE_ASSETS_RATIO);
        if (!qe_assets_ratio) return nullptr;
        const auto fear_greed_index = f64_or(a[6], a.name(6), DEFAULT_FEAR_GREED_INDEX);
        if (!fear_greed_index) return nullptr;
        // Needed only until checked_macro has turned it into an enumerator; the finished Macro
        // stores no text.
        std::string_view cycle = DEFAULT_CYCLE;
        if (a.has(7)) {
            const auto given = to_str(a[7], a.name(7));
            if (!given) return nullptr;
            cycle = *given;
        }
        // All eight arguments are converted by now, so a wrong type is reported ahead of any bad
        // value. checked_macro takes its parameters in another order than the constructor, and
        // five neighbouring doubles would swap without a compile error.
        const Outcome<MacroValues> macro =
            checked_macro(cycle, *corporate_bond_yield, *vix, *federal_funds_rate,
                          *inflation_rate, *qe_pe_boost, *qe_assets_ratio, *fear_greed_index);
        if (!macro) {
            set_refusal(macro.refusal());
            return nullptr;
        }
        return new_value_instance(type, macro.value());
    });
}

const MacroValues& macro_of(PyObject* self) { return value_of<MacroValues>(self); }

// Shows three of the eight figures, so two Macros with the same text can still differ.
PyObject* macro_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const MacroValues& macro = macro_of(self);
        return new_str("Macro(vix=" + render_plain_number(macro.vix) +
                       ", federal_funds_rate=" + render_plain_number(macro.federal_funds_rate) +
                       ", cycle=" + quote_name(economy::cycle_phase_name(macro.cycle)) + ")");
    });
}

// Serves the six plain doubles. The optional yield and the cycle, which is stored as an
// enumerator, have getters of their own below.
template <double MacroValues::*member>
PyObject* macro_number(PyObject* self, void*) {
    return PyFloat_FromDouble(macro_of(self).*member);
}

PyObject* macro_corporate_bond_yield(PyObject* self, void*) {
    return new_optional_float(macro_of(self).corporate_bond_yield);
}

PyObject* macro_cycle(PyObject* self, void*) {
    return new_str(economy::cycle_phase_name(macro_of(self).cycle));
}

// With null setters a Macro stays as checked_macro left it, which is why economy_from can read one
// without checking it again.
PyGetSetDef macro_getset[] = {
    {"vix", macro_number<&MacroValues::vix>, nullptr, "VIX level in index points.", nullptr},
    {"federal_funds_rate", macro_number<&MacroValues::federal_funds_rate>, nullptr,
     "Policy rate, a fraction.", nullptr},
    {"corporate_bond_yield", macro_corporate_bond_yield, nullptr,
     "Corporate bond yield, a fraction, or None for the engine's own. A given one changes no "
     "engine: the prehistory sets the yield anew.",
     nullptr},
    {"inflation_rate", macro_number<&MacroValues::inflation_rate>, nullptr,
     "Inflation rate, a fraction.", nullptr},
    {"qe_pe_boost", macro_number<&MacroValues::qe_pe_boost>, nullptr,
     "Quantitative easing's lift to P/E: a valuation multiplies the multiple by 1 + qe_pe_gain "
     "x qe_pe_boost, so under pt-v21 (qe_pe_gain 0) it does nothing. A given one changes no "
     "engine: the central bank sets it each day.",
     nullptr},
    {"qe_assets_ratio", macro_number<&MacroValues::qe_assets_ratio>, nullptr,
     "Central-bank balance sheet over its neutral 1.0. A given one changes no engine.", nullptr},
    {"fear_greed_index", macro_number<&MacroValues::fear_greed_index>, nullptr,
     "Sentiment on a 0 to 100 scale; any finite value is taken.", nullptr},
    {"cycle", macro_cycle, nullptr,
     "Business-cycle phase: expansion, peak, contraction, trough or recovery.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// free_instance gets no type and so runs no destructor for the values. That suits doubles, an
// optional double and an enumerator; a member such as std::string would need the owning instance
// and dealloc that Instrument has.
PyType_Slot macro_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Macro(*, vix=15.0, federal_funds_rate=0.025, corporate_bond_yield=None, "
                    "inflation_rate=0.02, qe_pe_boost=0.0, qe_assets_ratio=1.0, "
                    "fear_greed_index=50.0, cycle=\"expansion\")\n--\n\n"
                    "A macro state: what Engine.macro_state reports, and where an Engine or "
                    "EngineBatch given it as macro_state starts its macro prehistory.\n\n"
                    "Rates are FRACTIONS (0.025 means 2.5%); the engine holds percent and "
                    "converts on the way in. Every other macro figure starts where the engine's "
                    "own initial economy puts it.\n\n"
                    "A given state is not the state the market opens in: the prehistory runs on "
                    "from it, starting in its cycle phase where the default draws one, and the "
                    "build skips the opening cache, so macro_state=Macro() is another market "
                    "than no macro_state. At seed 7 on random_instruments(1, seed=1), Macro() "
                    "opens in expansion at a policy rate of 0.023 against recovery at 0.0 "
                    "without one, and Macro(vix=30.0) opens at the VIX Macro() opens at, "
                    "23.37.")},
    {Py_tp_new, reinterpret_cast<void*>(macro_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(macro_repr)},
    {Py_tp_getset, macro_getset},
    {0, nullptr},
};

PyType_Spec macro_spec = {
    .name = "quorvantis._core.Macro",
    .basicsize = sizeof(ValueInstance<MacroValues>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = macro_slots,
};

PyTypeObject* macro_type() { return type_from_spec(macro_type_cell, macro_spec); }

// The engine's starting economy for `macro`: the builder's own initial state, whatever phase the
// macro names, with the macro's eight figures written over it in percent.
economy::EconomyState economy_of(const MacroValues& macro) {
    // Fields that are not written below keep what the initial state gives them, and nothing is
    // worked out again after the writes. The phase in particular is just overwritten, so the other
    // fields are not those of an economy built for that phase.
    economy::EconomyState economy = economy::create_initial_economy_state({});
    // From fraction to percent: 0.025 becomes 2.5. The corporate yield and inflation below are
    // scaled alike; a rate added without the factor would enter the engine a hundred times too
    // small.
    economy.federal_funds_rate = 100.0 * macro.federal_funds_rate;
    if (macro.corporate_bond_yield) {
        economy.corporate_bond_yield = 100.0 * *macro.corporate_bond_yield;
    }
    economy.inflation_rate = 100.0 * macro.inflation_rate;
    // From here on the figures are levels, ratios or a phase and are copied without scaling: a vix
    // of 20 stays 20.
    economy.fear_greed_index = macro.fear_greed_index;
    economy.vix = macro.vix;
    economy.qe_pe_boost = macro.qe_pe_boost;
    economy.qe_assets_ratio = macro.qe_assets_ratio;
    economy.cycle_phase = macro.cycle;
    return economy;
}

// ---- TickResult ----

struct TickValues {
    // Kept as the enumerator and turned into its name only when it is read or printed.
    market::MarketStatus status;
    std::uint64_t draws_consumed;
    std::uint64_t active;
};

PyObject* tick_result_type_cell = nullptr;

// Like macro_of, a reference into the Python object, valid only while that object lives.
const TickValues& tick_of(PyObject* self) { return value_of<TickValues>(self); }

PyObject* tick_result_market_status(PyObject* self, void*) {
    return new_str(market_status_name(tick_of(self).status));
}

PyObject* tick_result_draws_consumed(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(tick_of(self).draws_consumed);
}

PyObject* tick_result_active(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(tick_of(self).active);
}

PyObject* tick_result_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const TickValues& tick = tick_of(self);
        return new_str("TickResult(market_status=" + quote_name(market_status_name(tick.status)) +
                       ", draws_consumed=" + std::to_string(tick.draws_consumed) +
                       ", active=" + std::to_string(tick.active) + ")");
    });
}

PyGetSetDef tick_result_getset[] = {
    {"market_status", tick_result_market_status, nullptr,
     "The minute's session: closed, pre_market, open or after_hours.", nullptr},
    {"draws_consumed", tick_result_draws_consumed, nullptr,
     "Draws the minute took from the market stream.", nullptr},
    {"active", tick_result_active, nullptr,
     "Companies that traded: the public, solvent ones, or 0 in a closed minute.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no new slot, in line with the flag in the spec that forbids calling the class.
// Instances come from new_tick_result.
PyType_Slot tick_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("What one tick produced.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(tick_result_repr)},
    {Py_tp_getset, tick_result_getset},
    {0, nullptr},
};

PyType_Spec tick_result_spec = {
    .name = "quorvantis._core.TickResult",
    .basicsize = sizeof(ValueInstance<TickValues>),
    .itemsize = 0,
    // Made only by Engine.tick: calling the class is a TypeError.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = tick_result_slots,
};

PyTypeObject* tick_result_type() {
    return type_from_spec(tick_result_type_cell, tick_result_spec);
}


}  // namespace

// ---- Value objects ----

const InstrumentInit* instrument_of(PyObject* object) {
    // Compares against the type cell and does not call instrument_type(), so asking about an
    // object never creates the class. The pointer is borrowed: it stays valid only while the
    // caller keeps the object alive.
    return owned_in<InstrumentInit>(object, instrument_type_cell);
}

// Stores a copy, so the caller's value may go away afterwards. instrument_refusal is not run on
// this path, so the caller has to pass values that already meet its rules.
PyObject* new_instrument(const InstrumentInit& instrument) {
    PyTypeObject* type = instrument_type();
    return type == nullptr ? nullptr : new_owning_instance(type, instrument);
}

// draws_consumed and active have the same type and are passed by position, so swapping them at a
// call would compile and show up only as wrong numbers in Python.
PyObject* new_tick_result(market::MarketStatus status, std::uint64_t draws_consumed,
                          std::uint64_t active) {
    return new_value_instance(tick_result_type(), TickValues{status, draws_consumed, active});
}

// Copies the figures as they are, without checked_macro and without scaling. The rates have to
// arrive as fractions: a Macro made here can be given back as macro_state, and economy_of would
// then multiply them by 100.
PyObject* new_macro(const binding::MacroFigures& figures) {
    const MacroValues values{
        .vix = figures.vix,
        .federal_funds_rate = figures.federal_funds_rate,
        .corporate_bond_yield = figures.corporate_bond_yield,
        .inflation_rate = figures.inflation_rate,
        .qe_pe_boost = figures.qe_pe_boost,
        .qe_assets_ratio = figures.qe_assets_ratio,
        .fear_greed_index = figures.fear_greed_index,
        .cycle = figures.cycle,
    };
    return new_value_instance(macro_type(), values);
}

int add_instrument_type(PyObject* module) {
    return add_type(module, "Instrument", instrument_type());
}

int add_macro_type(PyObject* module) { return add_type(module, "Macro", macro_type()); }

// The class is put in the module although it cannot be called, so Python code can still name it,
// for instance in isinstance.
int add_tick_result_type(PyObject* module) {
    return add_type(module, "TickResult", tick_result_type());
}

// ---- Arguments ----

std::optional<economy::EconomyState> economy_from(PyObject* macro_state, ArgName arg) {
    // A null pointer stands for an argument that was left out; None is treated the same.
    if (macro_state == nullptr || macro_state == Py_None) {
        // The defaults go through the same check as a caller's values, so there is one path that
        // builds MacroValues from loose figures.
        const Outcome<MacroValues> defaults = checked_macro(
            DEFAULT_CYCLE, std::nullopt, DEFAULT_VIX, DEFAULT_FEDERAL_FUNDS_RATE,
            DEFAULT_INFLATION_RATE, DEFAULT_QE_PE_BOOST, DEFAULT_QE_ASSETS_RATIO,
            DEFAULT_FEAR_GREED_INDEX);
        // Read without testing for a refusal, which holds only as long as every default passes
        // checked_macro. Check that when a default or a rule changes.
        return economy_of(defaults.value());
    }
    // Only a real Macro is taken; a dict with the same keys gets a TypeError. Nothing is returned
    // then, with the error set, so the caller has to stop and pass the error on.
    if (!is_instance_of(macro_state, macro_type_cell)) {
        set_wrong_type(macro_state, arg, "Macro or None");
        return std::nullopt;
    }
    // The result is a separate state in the engine's units, so it does not depend on the Macro
    // object living on.
    return economy_of(macro_of(macro_state));
}

}  // namespace qv::py
