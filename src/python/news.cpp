// News and NewsImpact, and the session inputs a tick or a session is handed: news, news impacts
// and order flow, checked against the engine's names and turned into its records.
//
//     News(ticker="AAA", price_impact=0.02)       that company; its sector's others as peers
//     News(sector="energy", price_impact=-0.01)   every company of the sector
//     News(price_impact=0.005)                    the whole market
//     NewsImpact(ticker="AAA", remaining_impact=0.01, reversal_phase=False)
//     .ticker .sector .sectors .remaining_impact .reversal_phase   read-only
//     flow dicts: {"AAA": (bought, sold)} in shares, read in byte order of the tickers
//     No equality beyond identity; neither class can be subclassed.

#include "python/news.h"

#include "binding/carried_domain.h"
#include "invariant.h"
#include "message_format.h"
#include "name_lookup.h"
#include "python/support.h"
#include "sectors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <Python.h>

namespace qv::py {
namespace {

// ---- Instances ----

template <class Value, std::optional<std::string> Value::*member>
PyObject* given_optional_text(PyObject* self, void*) {
    // The field is a template argument, so one getter serves the text fields of both classes and
    // each instantiation fits the plain getter signature in the tables below. An empty field reads
    // as None.
    return new_optional_str(owned_of<Value>(self).*member);
}

// ---- Argument values ----

// The refusal of the first of `keys` that SECTORS does not hold, or nothing.
std::optional<std::string> unknown_sector_among(std::span<const std::string> keys) {
    // Stops at the first unknown key in the caller's order, so the message names that one. An
    // empty span passes, and a repeated key is accepted.
    for (const std::string& key : keys) {
        if (sectors::by_key(key) == nullptr) return unknown_sector(key);
    }
    return std::nullopt;
}

std::optional<std::string> unknown_sector_in(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    // Views the single string as a span of length one, so both forms share one check and one
    // message without copying the key.
    return unknown_sector_among(std::span<const std::string>(&*key, 1));
}

std::optional<std::string> non_finite(const char* name, double value) {
    // Like the other checks here, this returns the refusal's text and does not set a Python error.
    // That lets the constructors chain several checks and raise once at the end.
    if (std::isfinite(value)) return std::nullopt;
    return not_finite_text(name, value);
}

// A caller's news impact joins the minute's news beside the day's own events, so it holds to
// their domain: a log move, whose square a fair value's offset takes each minute.
std::optional<std::string> impact_outside_domain(double impact) {
    // The bounds come from the carried domain of the session's news field and are not repeated as
    // numbers here, so a change to that domain reaches this check by itself.
    const snapshot::Domain& domain = binding::carried_domain("session_news[].price_impact");
    if (snapshot::is_within(domain, impact)) return std::nullopt;
    return binding::outside_domain_text("price_impact", domain, impact);
}

// "None", or Some("text") with the text in quoted-literal form.
std::string optional_form(const std::optional<std::string>& text) {
    return text ? "Some(" + quote_name(*text) + ")" : std::string("None");
}

// ---- News ----

PyObject* news_type_cell = nullptr;

// The first flag makes each field keyword-only and the second makes it optional, as `News(*,
// ticker=None, ...)` shows. The order gives the indices used in `news_new`.
constexpr Param NEWS_PARAMS[] = {
    {"ticker", true, false},
    {"sector", true, false},
    {"price_impact", true, false},
};
constinit Signature NEWS_NEW{"News", NEWS_PARAMS};

// Every argument is converted before any value is judged, so a wrong type is reported ahead of an
// unknown sector or an impact out of range. No ticker is looked up here, because the object is not
// tied to a universe.
PyObject* news_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = NEWS_NEW.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        auto ticker = to_optional_string((*parsed)[0], parsed->name(0));
        // There are two layers of optional: the outer one is empty when the conversion failed with
        // an error set, and the inner one is empty when the field is simply None. Only the outer
        // one is tested here.
        if (!ticker) return nullptr;
        auto sector = to_optional_string((*parsed)[1], parsed->name(1));
        if (!sector) return nullptr;
        const auto price_impact = f64_or((*parsed)[2], parsed->name(2), 0.0);
        if (!price_impact) return nullptr;
        // The first refusal wins, since each later check runs only while there is none. Finiteness
        // comes first, so a NaN or an infinity gets its own message and is not described as
        // outside a range.
        std::optional<std::string> refusal = non_finite("price_impact", *price_impact);
        if (!refusal) refusal = impact_outside_domain(*price_impact);
        if (!refusal) refusal = unknown_sector_in(*sector);
        if (refusal) {
            set_validation_error(*refusal);
            return nullptr;
        }
        // The strings are moved out of the local optionals, so `ticker` and `sector` must not be
        // read after this point.
        return new_owning_instance(type, GivenNews{.ticker = std::move(*ticker),
                                          .sector = std::move(*sector),
                                          .price_impact = *price_impact});
    });
}

PyObject* news_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const GivenNews& news = owned_of<GivenNews>(self);
        // `News(ticker="AAA", price_impact=0.02)` prints its ticker as Some("AAA") and its sector
        // as None, so the text is for reading and cannot be evaluated back into an object.
        return new_str("News(ticker=" + optional_form(news.ticker) +
                       ", sector=" + optional_form(news.sector) +
                       ", price_impact=" + render_plain_number(news.price_impact) + ")");
    });
}

PyObject* news_price_impact(PyObject* self, void*) {
    return PyFloat_FromDouble(owned_of<GivenNews>(self).price_impact);
}

// The null setters are what make the attributes read-only. The last entry, all null, ends the
// table, because Python is given no length.
PyGetSetDef news_getset[] = {
    {"ticker", given_optional_text<GivenNews, &GivenNews::ticker>, nullptr,
     "The instrument the event names, or None.", nullptr},
    {"sector", given_optional_text<GivenNews, &GivenNews::sector>, nullptr,
     "A sector key, or None.", nullptr},
    {"price_impact", news_price_impact, nullptr, "The impulse, finite.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The id 0 ends the slot list. Handlers pass through `void*`, so the compiler cannot check their
// signatures; each has to match what its slot id calls for.
PyType_Slot news_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "News(*, ticker=None, sector=None, price_impact=0.0)\n--\n\n"
                    "A news event as the price model sees it: an impulse and its scope.\n\n"
                    "Which fields are set decides the scope, and the rules are not symmetric:\n\n"
                    "    ticker  sector  reaches\n"
                    "    set     None    that instrument, and the rest of its sector as peers\n"
                    "    set     set     that instrument, and the given sector's others as peers\n"
                    "    None    set     every instrument of the sector\n"
                    "    None    None    every equity of the market\n\n"
                    "The named instrument takes the whole impulse; the others take it scaled by "
                    "the model's news_peer_weight (news_peer_weight_down for bad news), "
                    "news_sector_weight or news_market_weight. So an event with neither is "
                    "market-wide, the broadest event there is, not an inert one. Rate indices "
                    "take no impulse; they move only as they follow the equities. The ticker is "
                    "looked up when a tick or a session uses the event. A host's richer event "
                    "objects (headlines, bodies) never reach the price loop; only these three "
                    "fields do.")},
    {Py_tp_new, reinterpret_cast<void*>(news_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<GivenNews>)},
    {Py_tp_repr, reinterpret_cast<void*>(news_repr)},
    {Py_tp_getset, news_getset},
    {0, nullptr},
};

// Leaving out `Py_TPFLAGS_BASETYPE` is what refuses subclasses, and `Py_TPFLAGS_IMMUTABLETYPE`
// stops attributes being set on the class. `basicsize` has to cover the whole owning wrapper, not
// just the value in it, so it must name the same value type as the dealloc slot.
PyType_Spec news_spec = {
    .name = "quorvantis._core.News",
    .basicsize = sizeof(OwningInstance<GivenNews>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = news_slots,
};

PyTypeObject* news_type() { return type_from_spec(news_type_cell, news_spec); }

// ---- NewsImpact ----

PyObject* impact_type_cell = nullptr;

// `impact_new` reads these by position, 0 for `ticker` to 4 for `reversal_phase`. A new field
// belongs at the end unless those indices change with it.
constexpr Param IMPACT_PARAMS[] = {
    {"ticker", true, false},
    {"sector", true, false},
    {"sectors", true, false},
    {"remaining_impact", true, false},
    {"reversal_phase", true, false},
};
constinit Signature IMPACT_NEW{"NewsImpact", IMPACT_PARAMS};

// The `sectors` argument: empty for not given or None, else a sequence of str.
std::optional<std::vector<std::string>> sector_list_from(PyObject* object, ArgName arg) {
    std::vector<std::string> keys;
    // An empty vector is a valid answer and differs from an empty optional, which means an error
    // is set. Callers must test the optional, not the size of the list.
    if (object == nullptr || object == Py_None) return keys;
    const auto items = SequenceItems::of(object, arg, "a list of str");
    if (!items) return std::nullopt;
    keys.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        PyObject* item = (*items)[i];
        // The type is checked before the text is read, so a wrong item is reported with its
        // position in the list; the count starts at 0.
        if (!PyUnicode_Check(item)) {
            set_wrong_item_type(item, arg, i, "str");
            return std::nullopt;
        }
        const auto key = utf8_in(item, arg, " item " + std::to_string(i));
        if (!key) return std::nullopt;
        // Copies the text, because the item belongs to the caller's sequence and the keys must
        // outlive this call.
        keys.emplace_back(*key);
    }
    return keys;
}

// Follows the same path as `news_new`: convert all five arguments, then judge the values, then
// build. The ticker stays free text until `build_impacts` meets the engine's names.
PyObject* impact_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto parsed = IMPACT_NEW.parse_tuple(args, kwargs);
        if (!parsed) return nullptr;
        auto ticker = to_optional_string((*parsed)[0], parsed->name(0));
        if (!ticker) return nullptr;
        auto sector = to_optional_string((*parsed)[1], parsed->name(1));
        if (!sector) return nullptr;
        auto sectors = sector_list_from((*parsed)[2], parsed->name(2));
        if (!sectors) return nullptr;
        const auto remaining_impact = f64_or((*parsed)[3], parsed->name(3), 0.0);
        if (!remaining_impact) return nullptr;
        // Starts out holding false, so an omitted argument passes the test below. Only a failed
        // conversion empties it, which keeps "not given" apart from "wrong type".
        std::optional<bool> reversal_phase = false;
        if (parsed->has(4)) reversal_phase = to_strict_bool((*parsed)[4], parsed->name(4));
        if (!reversal_phase) return nullptr;
        // The impact needs only to be finite here; the domain check made for News is not applied.
        // The single `sector` is checked before the `sectors` list, so with both wrong the message
        // is about `sector`.
        std::optional<std::string> refusal = non_finite("remaining_impact", *remaining_impact);
        if (!refusal) refusal = unknown_sector_in(*sector);
        if (!refusal) refusal = unknown_sector_among(*sectors);
        if (refusal) {
            set_validation_error(*refusal);
            return nullptr;
        }
        return new_owning_instance(type, GivenImpact{.sectors = std::move(*sectors),
                                            .ticker = std::move(*ticker),
                                            .sector = std::move(*sector),
                                            .remaining_impact = *remaining_impact,
                                            .reversal_phase = *reversal_phase});
    });
}

PyObject* impact_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const GivenImpact& impact = owned_of<GivenImpact>(self);
        return new_str("NewsImpact(ticker=" + optional_form(impact.ticker) +
                       ", remaining_impact=" + render_plain_number(impact.remaining_impact) +
                       ", reversal_phase=" + (impact.reversal_phase ? "true" : "false") + ")");
    });
}

PyObject* impact_sectors(PyObject* self, void*) {
    // Builds a fresh list on each read, so a caller who changes the list it got does not change
    // the impact.
    return guarded(
        [&]() -> PyObject* { return new_str_list(owned_of<GivenImpact>(self).sectors); });
}

PyObject* impact_remaining_impact(PyObject* self, void*) {
    return PyFloat_FromDouble(owned_of<GivenImpact>(self).remaining_impact);
}

PyObject* impact_reversal_phase(PyObject* self, void*) {
    return PyBool_FromLong(owned_of<GivenImpact>(self).reversal_phase ? 1 : 0);
}

PyGetSetDef impact_getset[] = {
    {"ticker", given_optional_text<GivenImpact, &GivenImpact::ticker>, nullptr,
     "The instrument the impact names, or None.", nullptr},
    {"sector", given_optional_text<GivenImpact, &GivenImpact::sector>, nullptr,
     "A sector key, or None.", nullptr},
    {"sectors", impact_sectors, nullptr, "Further sector keys it reaches (a new list).",
     nullptr},
    {"remaining_impact", impact_remaining_impact, nullptr,
     "The impact still to work through; its magnitude is its size.", nullptr},
    {"reversal_phase", impact_reversal_phase, nullptr,
     "Whether it is reversing; a reversing impact lifts no volume.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot impact_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "NewsImpact(*, ticker=None, sector=None, sectors=None, remaining_impact=0.0, "
                    "reversal_phase=False)\n--\n\n"
                    "A decaying news impact, carried across ticks.\n\n"
                    "The residue of a news impulse still working through the tape. It lifts the "
                    "volume of the instruments it names by ticker, sector or sectors, unless it "
                    "is in its reversal phase. It moves no mispricing, but that volume trades "
                    "against the market maker's quotes, so the prints move: on "
                    "random_instruments(1, seed=1) at "
                    "seed 7, NewsImpact(ticker=\"AAA\", remaining_impact=0.02) changes 95 of a "
                    "session's 390 prices by 0.01. The ticker is free text, looked up when a "
                    "tick or a session uses the impact.")},
    {Py_tp_new, reinterpret_cast<void*>(impact_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(owning_dealloc<GivenImpact>)},
    {Py_tp_repr, reinterpret_cast<void*>(impact_repr)},
    {Py_tp_getset, impact_getset},
    {0, nullptr},
};

// The same choices as for News: no base-type flag, and a size taken from the wrapper around
// `GivenImpact`, the type its dealloc slot destroys.
PyType_Spec impact_spec = {
    .name = "quorvantis._core.NewsImpact",
    .basicsize = sizeof(OwningInstance<GivenImpact>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = impact_slots,
};

PyTypeObject* impact_type() { return type_from_spec(impact_type_cell, impact_spec); }

// A list argument of instances of the type in `cell`, which errors call `name`: empty for null
// or None, else a copy of each item's value in order; nothing with TypeError set.
template <class Value>
std::optional<std::vector<Value>> given_list(PyObject* list, ArgName arg, PyObject* cell,
                                             const char* expected, const char* name) {
    std::vector<Value> given;
    // Both an omitted argument and None mean "nothing this time" and give an empty vector, so a
    // caller need not tell them apart.
    if (list == nullptr || list == Py_None) return given;
    const auto items = SequenceItems::of(list, arg, expected);
    if (!items) return std::nullopt;
    given.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        // A null result means the item is not an instance of the type in `cell`. Nothing is
        // converted: a dict with the same fields is refused, with its position in the error.
        const Value* one = owned_in<Value>((*items)[i], cell);
        if (one == nullptr) {
            set_wrong_item_type((*items)[i], arg, i, name);
            return std::nullopt;
        }
        // Stores a copy, so the result does not depend on the Python objects staying alive once
        // `items` is gone.
        given.push_back(*one);
    }
    return given;
}

// ---- Lookups ----

std::optional<std::size_t> position_of(std::span<const std::string> names, std::string_view name) {
    // A linear search that returns the first match, so each lookup costs time in proportion to the
    // number of names. Comparison is exact, by bytes and case.
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) return std::nullopt;
    return static_cast<std::size_t>(found - names.begin());
}

std::string no_instrument(std::string_view ticker) {
    return "no instrument with ticker " + quote_name(ticker) + " in this universe";
}

// The refusal for a ticker that has no company id: the rate indices are the tickers past the
// equities.
std::string no_news_for(std::span<const std::string> rate_tickers, std::string_view ticker) {
    // Separates two mistakes that would otherwise read alike: a ticker that exists but is a rate
    // index gets advice on what to do instead, and one that is not in the roster gets the plain
    // message.
    if (position_of(rate_tickers, ticker)) {
        return std::string(ticker) +
               " is a rate index. News moves equities through the factor model, which never "
               "runs on an index; move a rate index by writing the yield it reads with "
               "pin_macro.";
    }
    return no_instrument(ticker);
}

// The roster position of the equity `ticker` names; nothing with ValidationError set.
std::optional<std::size_t> equity_position(std::string_view ticker, const InputNames& names) {
    // Tickers list the equities first and the rate indices after them, while `ids` covers equities
    // only. With 3 ids and 5 tickers, positions 0 to 2 pass and positions 3 and 4 are refused as
    // rate indices.
    const auto position = position_of(names.tickers, ticker);
    if (position && *position < names.ids.size()) return position;
    // `subspan` with an offset past the end is undefined, so the offset is held to the length of
    // `tickers`. In the case of 3 ids and 5 tickers it is 3, which leaves the two rate tickers to
    // search.
    const std::size_t equity_count = std::min(names.ids.size(), names.tickers.size());
    set_validation_error(no_news_for(names.tickers.subspan(equity_count), ticker));
    return std::nullopt;
}

// ---- Flow ----

constexpr const char* FLOW_SHAPE = "a dict of str to (bought, sold) tuples";

// One (bought, sold) value: exactly a tuple of two numbers.
std::optional<market::OrderVolume> volume_from(PyObject* value, ArgName arg) {
    // The size is read only once the object is known to be a tuple. A subclass such as a named
    // tuple passes, while a list of two numbers is refused.
    if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) {
        set_wrong_type(value, arg, FLOW_SHAPE);
        return std::nullopt;
    }
    // `PyTuple_GetItem` returns a borrowed reference, so there is nothing to release. Both sides
    // are converted under the same argument name; sign and range are left to `build_flow`.
    const auto bought = to_f64(PyTuple_GetItem(value, 0), arg);
    if (!bought) return std::nullopt;
    const auto sold = to_f64(PyTuple_GetItem(value, 1), arg);
    if (!sold) return std::nullopt;
    return market::OrderVolume{.bought = *bought, .sold = *sold};
}

// The finite test removes NaN and infinity, and zero is allowed, so a one-sided flow such as (100,
// 0) passes.
bool is_flow_amount(double amount) { return std::isfinite(amount) && amount >= 0.0; }

// The slots of a book flow's (agent, ticker, bought, sold) that hold its shares.
constexpr std::size_t FLOW_BOUGHT = 2;
constexpr std::size_t FLOW_SOLD = 3;

}  // namespace

// ---- Shapes ----

std::optional<std::vector<GivenNews>> news_from(PyObject* news, ArgName arg) {
    // The first of two steps: it checks shape and type and copies the values, without needing an
    // engine. `build_news` does the part that depends on the universe, so the result can be kept
    // and resolved later.
    return given_list<GivenNews>(news, arg, news_type_cell, "a list of News", "News");
}

std::optional<std::vector<GivenImpact>> impacts_from(PyObject* impacts, ArgName arg) {
    return given_list<GivenImpact>(impacts, arg, impact_type_cell, "a list of NewsImpact",
                                   "NewsImpact");
}

std::optional<std::vector<market::TickerVolume>> flow_from(PyObject* flow, ArgName arg) {
    std::vector<market::TickerVolume> given;
    if (flow == nullptr || flow == Py_None) return given;
    // A dict subclass passes this test too. Other mappings are refused, because the loop below
    // reads the object as a dict.
    if (!PyDict_Check(flow)) {
        set_wrong_type(flow, arg, FLOW_SHAPE);
        return std::nullopt;
    }
    // The callback returns false to stop at the first bad entry, with the error already set, and
    // `is_read` carries that out of the loop. Entries gathered before it are discarded.
    const bool is_read = for_each_item(flow, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            set_wrong_type(key, arg, FLOW_SHAPE);
            return false;
        }
        const auto ticker = utf8_in(key, arg, " key");
        if (!ticker) return false;
        const auto volume = volume_from(value, arg);
        if (!volume) return false;
        // The key's text is copied into the record, so the flow outlives the caller's dict.
        // Entries stand in the dict's own order until `build_flow` sorts them.
        given.push_back(market::TickerVolume{.ticker = std::string(*ticker), .volume = *volume});
        return true;
    });
    if (!is_read) return std::nullopt;
    return given;
}

// ---- Values ----

std::optional<std::vector<market::NewsEvent>> build_news(std::span<const GivenNews> news,
                                                         const InputNames& names) {
    // `equity_position` proves a position to be inside `ids` only. This equality is what allows
    // the same position to index `sectors` below.
    QV_ASSERT(names.sectors.size() == names.ids.size());
    std::vector<market::NewsEvent> events;
    events.reserve(news.size());
    for (const GivenNews& given : news) {
        // The sector is copied as given and the ticker starts empty. With neither set, the event
        // goes on with both empty, which is the market-wide form.
        market::NewsEvent event{.ticker = std::nullopt,
                                .sector = given.sector,
                                .price_impact = given.price_impact};
        if (given.ticker) {
            const auto position = equity_position(*given.ticker, names);
            if (!position) return std::nullopt;
            // From here on the event carries the company's id and not the ticker the caller wrote;
            // `news_log_form` turns it back.
            event.ticker = names.ids[*position];
            // A sector given by the caller is kept, even when it is not the company's own.
            // Otherwise the company's sector is filled in, so `News(ticker="AAA")` reaches the
            // rest of AAA's sector as peers.
            if (!event.sector) event.sector = names.sectors[*position];
        }
        events.push_back(std::move(event));
    }
    return events;
}

std::optional<std::vector<market::NewsImpact>> build_impacts(std::span<const GivenImpact> impacts,
                                                             const InputNames& names) {
    std::vector<market::NewsImpact> records;
    records.reserve(impacts.size());
    for (const GivenImpact& given : impacts) {
        market::NewsImpact record{.sectors = given.sectors,
                                  .ticker = std::nullopt,
                                  .sector = given.sector,
                                  .remaining_impact = given.remaining_impact,
                                  .reversal_phase = given.reversal_phase};
        // Resolves the ticker as `build_news` does, with the same refusals, but leaves `sector` as
        // given. An impact that names only a ticker therefore does not spread to that company's
        // sector.
        if (given.ticker) {
            const auto position = equity_position(*given.ticker, names);
            if (!position) return std::nullopt;
            record.ticker = names.ids[*position];
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Takes the vector by value because it is sorted in place and then returned, so a caller that
// moves its own in pays for no copy. The order set here is also the order of checking: of several
// bad entries, the one with the smallest ticker is reported. Keys "B", "AA" and "A" are checked as
// "A", "AA", "B".
std::optional<std::vector<market::TickerVolume>> build_flow(std::vector<market::TickerVolume> flow,
                                                            const InputNames& names) {
    // std::string orders by unsigned bytes, so a shorter key sorts before its extensions. Stable:
    // two keys of one text (a str subclass's own equality) keep the dict's order.
    std::stable_sort(flow.begin(), flow.end(),
                     [](const market::TickerVolume& a, const market::TickerVolume& b) {
                         return a.ticker < b.ticker;
                     });
    if (flow.empty()) return flow;  // most minutes carry none: no domain to look up
    // A flow's shares become an agent flow the book holds (a fill, under a fill impact) or a
    // minute's flow, so each side holds to the domain of the book's flows.
    const snapshot::Domain& bought_domain = binding::carried_domain("book.flow[]", FLOW_BOUGHT);
    const snapshot::Domain& sold_domain = binding::carried_domain("book.flow[]", FLOW_SOLD);
    for (const market::TickerVolume& entry : flow) {
        const market::OrderVolume& volume = entry.volume;
        // Builds one message form for all the amount rules, showing both sides whichever of them
        // failed. It returns `std::nullopt`, so a call can stand directly in a return statement of
        // the enclosing function.
        const auto refuse = [&](std::string_view rule) {
            set_validation_error("order flow for " + quote_name(entry.ticker) + " must be " +
                                 std::string(rule) + ", got (" + render_number(volume.bought) +
                                 ", " + render_number(volume.sold) + ")");
            return std::nullopt;
        };
        // Runs before the domain checks, so a negative or non-finite amount gets this plain rule
        // whatever the domains say.
        if (!is_flow_amount(volume.bought) || !is_flow_amount(volume.sold)) {
            return refuse("finite and not negative");
        }
        if (!snapshot::is_within(bought_domain, volume.bought)) return refuse(bought_domain.rule);
        if (!snapshot::is_within(sold_domain, volume.sold)) return refuse(sold_domain.rule);
        // Searches the whole roster, rate indices included, whereas news accepts equities only.
        // The position itself is not needed, because a flow keeps its ticker and is not given an
        // id.
        if (!position_of(names.tickers, entry.ticker)) {
            set_validation_error(no_instrument(entry.ticker));
            return std::nullopt;
        }
    }
    return flow;
}

// ---- Both steps ----

std::optional<std::vector<market::NewsEvent>> build_news(PyObject* news, const InputNames& names,
                                                         ArgName arg) {
    // Runs both steps for a caller that has the Python list and the names at hand. An error from
    // either step leaves as an empty optional.
    const auto given = news_from(news, arg);
    if (!given) return std::nullopt;
    return build_news(*given, names);
}

std::optional<std::vector<market::NewsImpact>> build_impacts(PyObject* impacts,
                                                             const InputNames& names,
                                                             ArgName arg) {
    const auto given = impacts_from(impacts, arg);
    if (!given) return std::nullopt;
    return build_impacts(*given, names);
}

std::optional<std::vector<market::TickerVolume>> build_flow(PyObject* flow,
                                                            const InputNames& names,
                                                            ArgName arg) {
    // Not const, unlike in the two functions above, so that the vector can be moved into
    // `build_flow` and sorted there without a copy.
    auto given = flow_from(flow, arg);
    if (!given) return std::nullopt;
    return build_flow(std::move(*given), names);
}

// ---- Log forms ----

std::vector<NewsTriple> news_log_form(std::span<const market::NewsEvent> news,
                                      const InputNames& names) {
    std::vector<NewsTriple> triples;
    triples.reserve(news.size());
    for (const market::NewsEvent& event : news) {
        std::optional<std::string> ticker;
        if (event.ticker) {
            // Undoes the lookup made in `build_news`: an id is turned back into the ticker at the
            // same position. An id that is not found leaves the ticker empty, so the log shows
            // None and no error is raised.
            const auto position = position_of(names.ids, *event.ticker);
            if (position && *position < names.tickers.size()) ticker = names.tickers[*position];
        }
        // The sector is the event's, not the caller's: an event given as `News(ticker="AAA")` is
        // logged with the sector that `build_news` filled in. A missing impact is written as 0.0.
        triples.emplace_back(std::move(ticker), event.sector, event.price_impact.value_or(0.0));
    }
    return triples;
}

PyObject* news_triples_to_py(std::span<const NewsTriple> triples) {
    return new_list_of(triples, [](const NewsTriple& triple) {
        const auto& [ticker, sector, price_impact] = triple;
        // `N` hands each new reference to the tuple, so nothing has to be released here; `O` would
        // add a reference and leak the strings. If one of them is null, `Py_BuildValue` fails and
        // returns null too.
        return Py_BuildValue("(NNd)", new_optional_str(ticker), new_optional_str(sector),
                             price_impact);
    });
}

PyObject* flow_to_py(std::span<const market::TickerVolume> flow) {
    // Each entry becomes a flat (ticker, bought, sold) tuple, not the nested pair the caller
    // passed in. A list is used because it keeps the sorted order and can hold two entries with
    // the same ticker.
    return new_list_of(flow, [](const market::TickerVolume& entry) {
        return Py_BuildValue("(Ndd)", new_str(entry.ticker), entry.volume.bought,
                             entry.volume.sold);
    });
}

// ---- Registration ----

int add_news_type(PyObject* module) { return add_type(module, "News", news_type()); }

int add_news_impact_type(PyObject* module) {
    return add_type(module, "NewsImpact", impact_type());
}

}  // namespace qv::py
