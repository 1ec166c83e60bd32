#pragma once
// What the Engine and EngineBatch constructors make of their arguments before anything is built,
// in the order they call it: the universe as Instrument descriptions, the model, the roster split
// and its collectors; and the values one minute or one column name becomes. Each refusal is
// raised here, so both constructors word it alike. The macro state's economy is the Macro
// class's own (python/instrument.h).

#include "market/price_model.h"
#include "params.h"
#include "python/support.h"
#include "rates.h"
#include "snapshot/value.h"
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

namespace qv::py {

// ---- Arguments, in the constructors' order ----

/// The `universe` argument, any sequence of Instrument, copied in order; nothing with TypeError
/// set naming `arg` for anything else.
[[nodiscard]] std::optional<std::vector<InstrumentInit>> instruments_from(PyObject* universe,
                                                                          ArgName arg);

/// The `model` argument as a coefficient record: absent (null) or None the default preset, a str
/// the shipped preset of that name, a ModelParams a copy of its record; nothing with
/// ValidationError set for an unknown name or any other object.
[[nodiscard]] std::optional<ModelParams> model_params_from(PyObject* model);

/// A universe split by sector, each list in universe order.
struct Roster {
    std::vector<InstrumentInit> equities;
    std::vector<InstrumentInit> rate_indices;  // sector RATES_SECTOR; after every equity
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

/// The column `name` names exactly; nothing with ValidationError set listing the valid names,
/// then `also` (a name the caller reads itself) when not empty.
[[nodiscard]] std::optional<snapshot::PriceField> parse_field(std::string_view name,
                                                              std::string_view also = {});

}  // namespace qv::py
