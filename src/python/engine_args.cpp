// What the Engine and EngineBatch constructors make of their arguments: the universe read from
// Instrument objects, the model, the roster split and its collectors, and the names a column or
// a rate index is given by. Declared in python/engine_args.h.

#include "python/engine_args.h"

#include "engine/columns.h"
#include "message_format.h"
#include "name_lookup.h"
#include "python/instrument.h"
#include "python/model_params.h"
#include "sectors.h"

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include <Python.h>

namespace qv::py {
namespace {

// ---- The roster split ----

std::optional<std::string> roster_refusal(std::span<const InstrumentInit> universe,
                                          Roster& roster) {
    // Each ticker's first position: the first earlier match of a repeated ticker.
    std::unordered_map<std::string_view, std::size_t> first_position;
    // Keys are views into the tickers of `universe`, not copies, so the map may not outlive the
    // span. Nothing here changes the listings while it is in use.
    first_position.reserve(universe.size());
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const InstrumentInit& listed = universe[i];
        // Only earlier rate indices are searched here. A rate index that repeats an equity's
        // ticker passes this branch and is refused by the pairwise check after the loop, which
        // words that case differently.
        if (listed.sector == RATES_SECTOR) {
            for (const InstrumentInit& index : roster.rate_indices) {
                if (index.ticker == listed.ticker) {
                    return listed.ticker +
                           " is listed twice. Each rate index is one instrument; list it once.";
                }
            }
            roster.rate_indices.push_back(listed);
        } else {
            // The repeat test comes before the order test, so an equity that repeats an earlier
            // rate index's ticker is reported as a duplicate, not as misplaced. Positions count
            // from 0 over the whole universe: tickers A, B, A, all equities, give positions 0 and
            // 2.
            const auto earlier = first_position.find(listed.ticker);
            if (earlier != first_position.end()) {
                return "ticker " + quote_name(listed.ticker) +
                       " appears twice in the universe (positions " +
                       std::to_string(earlier->second) + " and " + std::to_string(i) +
                       "). Each ticker must be unique: orders and books find a name by its "
                       "ticker, so the second one could never be traded.";
            }
            // One rate index already collected is enough to show that this equity is out of order.
            // Passing this test keeps an equity's position in `roster.equities` equal to its
            // position in the universe.
            if (!roster.rate_indices.empty()) {
                return listed.ticker + " is an equity listed after the rate instrument " +
                       roster.rate_indices.front().ticker +
                       ". Rate instruments must come after every equity in the roster, because "
                       "the engine lists them in that order and roster order is contractual. "
                       "Append them: random_instruments(...) + rate_instruments() does.";
            }
            roster.equities.push_back(listed);
        }
        // Rate tickers are recorded too, which lets the equity branch find them. emplace leaves an
        // existing entry alone, so a rate index that shares an equity's ticker does not overwrite
        // the equity's position.
        first_position.emplace(listed.ticker, i);
    }
    // Both lists empty is not refused here, so an empty universe passes.
    if (!roster.rate_indices.empty() && roster.equities.empty()) {
        return "this universe holds rate instruments and no equities. The curve they are priced "
               "off is the economy's, which steps with an equity market; add equities, for "
               "example random_instruments(20, seed=...) + rate_instruments().";
    }
    // The one clash still possible is an equity followed by a rate index of the same ticker, as in
    // equity X at 0 and rate index X at 1; the loop above has returned on the other repeats.
    for (const InstrumentInit& equity : roster.equities) {
        for (const InstrumentInit& index : roster.rate_indices) {
            if (equity.ticker == index.ticker) {
                return "the equity " + equity.ticker + " carries the ticker of the rate index " +
                       index.ticker +
                       ". Order flow and books are found by ticker, so the two would trade as "
                       "one; rename the equity.";
            }
        }
    }
    return std::nullopt;
}

// Built on the first call and kept for the life of the process. The preset is dereferenced
// unchecked, so DEFAULT_PRESET must name a preset that exists.
const ModelParams& default_model() {
    static const ModelParams model = *ModelParams::preset(DEFAULT_PRESET);
    return model;
}

}  // namespace

// ---- Arguments ----

std::optional<std::vector<InstrumentInit>> instruments_from(PyObject* universe, ArgName arg) {
    const auto items = SequenceItems::of(universe, arg, "a list of Instrument");
    if (!items) return std::nullopt;
    std::vector<InstrumentInit> listed;
    listed.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const InstrumentInit* instrument = instrument_of((*items)[i]);
        // One wrong item refuses the whole argument; the copies made so far are dropped.
        if (instrument == nullptr) {
            set_wrong_item_type((*items)[i], arg, i, "Instrument");
            return std::nullopt;
        }
        listed.push_back(*instrument);
    }
    return listed;
}

std::optional<ModelParams> model_params_from(PyObject* model) {
    // Null has to be ruled out first, since the type checks below read the object.
    if (model == nullptr || model == Py_None) return default_model();
    if (PyUnicode_Check(model)) {
        const auto name = utf8_of(model);
        // A Python str can hold a lone surrogate, which has no UTF-8 form, so a str may fail
        // before any preset is looked up.
        if (!name) {
            name_unencodable(model, "model");
            return std::nullopt;
        }
        auto params = ModelParams::preset(*name);
        // An unknown name leaves `params` empty, so the return below hands back nothing with the
        // error set.
        if (!params) {
            set_validation_error(unknown_preset(*name) +
                                 ". For a modified model, pass ModelParams.from_preset(name, "
                                 "...) instead of a string.");
        }
        return params;
    }
    if (const ModelParams* params = model_params_of(model)) return *params;
    set_validation_error("model must be a preset name or a ModelParams, got " +
                         type_name_or_unknown(model));
    return std::nullopt;
}

std::optional<Roster> split_roster(std::span<const InstrumentInit> universe) {
    Roster roster;
    // roster_refusal fills `roster` as it checks, so after a refusal it may be half filled; it is
    // discarded and only the message is raised.
    if (const auto refusal = roster_refusal(universe, roster)) {
        set_validation_error(*refusal);
        return std::nullopt;
    }
    return roster;
}

std::vector<TickCompany> companies_of(std::span<const InstrumentInit> equities) {
    std::vector<TickCompany> companies;
    companies.reserve(equities.size());
    for (std::size_t i = 0; i < equities.size(); ++i) {
        // The index is the position within `equities`, so the span must be the full equity list
        // for it to be a roster index.
        companies.push_back(to_tick_company(equities[i], i));
    }
    return companies;
}

std::vector<std::string> tickers_of(std::span<const InstrumentInit> equities) {
    std::vector<std::string> tickers;
    tickers.reserve(equities.size());
    // Same order as companies_of: for one span, entry i of both results describes the same equity.
    for (const InstrumentInit& equity : equities) tickers.push_back(equity.ticker);
    return tickers;
}

std::vector<std::string> sector_names() {
    std::vector<std::string> names;
    names.reserve(SECTOR_COUNT);
    for (const SectorSpec& row : SECTORS) names.emplace_back(row.key);
    return names;
}

std::vector<RateInstrument> rate_indices_of(std::span<const InstrumentInit> rate_indices) {
    std::vector<RateInstrument> instruments;
    instruments.reserve(rate_indices.size());
    for (const InstrumentInit& listed : rate_indices) {
        std::optional<RateInstrument> instrument = make_rate_instrument(listed);
        // A listing that make_rate_instrument turns down is a broken precondition, so it is
        // asserted and no Python error is set.
        QV_ASSERT(instrument.has_value());
        instruments.push_back(*instrument);
    }
    return instruments;
}

std::string rate_ticker_list() {
    std::array<std::string_view, RATE_SPECS.size()> tickers;
    for (std::size_t i = 0; i < RATE_SPECS.size(); ++i) tickers[i] = RATE_SPECS[i].ticker;
    return join_names(tickers);
}

// `also` only extends the message and is never matched against `name`. A caller that accepts it
// must test for it before calling, or it is refused as unknown unless it is a column too.
std::optional<snapshot::PriceField> parse_field(std::string_view name, std::string_view also) {
    const auto field = snapshot::parse_column(name);
    if (!field) {
        std::string valid = join_names(COLUMN_FIELDS);
        if (!also.empty()) valid += ", " + std::string(also);
        set_validation_error("unknown field " + quote_name(name) + ". Valid: " + valid);
    }
    return field;
}

}  // namespace qv::py
