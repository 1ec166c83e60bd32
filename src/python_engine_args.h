#pragma once
// What the Engine and EngineBatch constructors make of their arguments before anything is built,
// in the order they call it: the universe as Instrument descriptions, the model, the macro state
// as a starting economy, the roster split and its collectors; and the values one minute or one
// column name becomes. Each refusal is raised here, so both constructors word it alike.

#include "economy/state.h"
#include "market/tick.h"
#include "params.h"
#include "python_support.h"
#include "rates.h"
#include "snapshot_value.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Python.h>

namespace qv::binding {
struct MacroFigures;
}

namespace qv::py {

// ---- Value objects ----

/// The description inside an Instrument object, or null when `object` is not one (no error set).
const InstrumentInit* instrument_of(PyObject* object);

/// A new Instrument holding `instrument`. Precondition: it passes the Instrument checks (made
/// by the core's own tables or read from another Instrument). Null with the error set.
PyObject* new_instrument(const InstrumentInit& instrument);

/// A new Macro holding `figures` as they are, without the constructor's checks: an engine's
/// state may hold values the constructor refuses. Null with the error set.
PyObject* new_macro(const binding::MacroFigures& figures);

/// A new TickResult; null with the error set.
PyObject* new_tick_result(market::MarketStatus status, std::uint64_t draws_consumed,
                          std::uint64_t active);

// ---- Arguments, in the constructors' order ----

/// The `universe` argument, any sequence of Instrument, copied in order; nothing with TypeError
/// set naming `arg` for anything else.
[[nodiscard]] std::optional<std::vector<InstrumentInit>> instruments_from(PyObject* universe,
                                                                          ArgName arg);

/// The `model` argument as a coefficient record: absent (null) or None the default preset, a str
/// the shipped preset of that name, a ModelParams a copy of its record; nothing with
/// ValidationError set for an unknown name or any other object.
[[nodiscard]] std::optional<ModelParams> model_params_from(PyObject* model);

/// The `macro_state` argument as the engine's starting economy: absent (null) or None the
/// default Macro's, a Macro its own (rates turned into percent); nothing with TypeError set
/// naming `arg` for any other object.
[[nodiscard]] std::optional<economy::EconomyState> economy_from(PyObject* macro_state,
                                                                ArgName arg);

/// A universe split by sector, each list in universe order.
struct Roster {
    std::vector<InstrumentInit> equities;
    std::vector<InstrumentInit> rate_indices;  // sector "rates"; after every equity
};

/// `universe` split into its equities and rate indices; nothing with ValidationError set when a
/// ticker repeats, an equity follows a rate index or rate indices stand alone. An empty universe
/// gives two empty lists: refusing it is the constructor's own business.
[[nodiscard]] std::optional<Roster> split_roster(std::span<const InstrumentInit> universe);

/// The roster entries of `equities`, the i-th with roster index i.
std::vector<TickCompany> companies_of(std::span<const InstrumentInit> equities);

/// The equities' tickers, in order.
std::vector<std::string> tickers_of(std::span<const InstrumentInit> equities);

/// The twelve sector keys in SECTORS order, as the names an engine build takes.
std::vector<std::string> sector_names();

/// The mark states of `rate_indices`, each priced at its listed level and sized by its listing,
/// its RATE_SPECS row copied in. Precondition: each is a rate index split_roster returned.
std::vector<RateInstrument> rate_indices_of(std::span<const InstrumentInit> rate_indices);

// ---- One call's minute ----

/// The hour, minute and day_of_week of a call.
struct Clock {
    std::int64_t hour = 9;
    std::int64_t minute = 30;
    std::int64_t day_of_week = 3;
};

/// The clock from the three parameters starting at `first`, in order, each at its default when
/// not given; nothing with the error set.
template <std::size_t N>
std::optional<Clock> clock_from(const Args<N>& parsed, std::size_t first) {
    Clock clock;
    for (std::int64_t* field : {&clock.hour, &clock.minute, &clock.day_of_week}) {
        if (parsed.has(first)) {
            const auto value = to_i64(parsed[first], parsed.name(first));
            if (!value) return std::nullopt;
            *field = *value;
        }
        ++first;
    }
    return clock;
}

// ---- Names ----

/// "UST2Y, UST10Y, IGCORP": the tickers a rate index may carry, as every refusal lists them.
std::string rate_ticker_list();

/// The column `name` names exactly; nothing with ValidationError set listing the valid names.
[[nodiscard]] std::optional<snapshot::PriceField> parse_field(std::string_view name);

}  // namespace qv::py
