#pragma once
// What a session or a tick is handed from outside, read from Python into the engine's records:
// news (the News class), decaying news impacts (the NewsImpact class) and order flow given as a
// dict of shares bought and sold per ticker. Every refusal is a ValidationError (an argument of
// the wrong shape a TypeError naming it), raised here so every caller words it alike. Sequences
// and dicts are read through the owned-reference helpers.
//
// Each input is read in two steps, so that a caller can convert every argument's shape before it
// checks any value: `*_from` turns the Python argument into plain values (TypeErrors only), and
// `build_*` checks those values against the engine's names (ValidationErrors only).

#include "market/news.h"
#include "market/price_model.h"
#include "python/support.h"

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <Python.h>

namespace qv::py {

/// The names a session's inputs are checked against: the engine's ticker list (the equities in
/// roster order, then the rate indices), the company ids of the equities (Engine ids, same
/// positions) and the equities' sector keys (same positions).
struct InputNames {
    std::span<const std::string> tickers;
    std::span<const std::string> ids;
    std::span<const std::string> sectors;
};

/// A News as its caller made it; the ticker is looked up only when a tick or session uses it.
struct GivenNews {
    std::optional<std::string> ticker;  // the caller's ticker
    std::optional<std::string> sector;  // a SECTORS key
    double price_impact = 0.0;          // a log move within the session news' domain
};

/// A NewsImpact as its caller made it.
struct GivenImpact {
    std::vector<std::string> sectors;   // SECTORS keys
    std::optional<std::string> ticker;  // the caller's ticker
    std::optional<std::string> sector;  // a SECTORS key
    double remaining_impact = 0.0;      // finite
    bool reversal_phase = false;
};

// ---- Shapes: the arguments as plain values ----

/// `news`: null or None for none, else a sequence (not a str) of News, in order; nothing with
/// TypeError set naming `arg`.
[[nodiscard]] std::optional<std::vector<GivenNews>> news_from(PyObject* news, ArgName arg);

/// `impacts`: null or None for none, else a sequence of NewsImpact, in order; as news_from.
[[nodiscard]] std::optional<std::vector<GivenImpact>> impacts_from(PyObject* impacts,
                                                                   ArgName arg);

/// `flow`: null or None for none, else a dict str -> (bought, sold) with exactly a tuple of two
/// numbers per key, in the dict's order; as news_from.
[[nodiscard]] std::optional<std::vector<market::TickerVolume>> flow_from(PyObject* flow,
                                                                         ArgName arg);

// ---- Values: checked against the engine's names ----

/// The engine's events, in order: company ids, and a ticker without a sector takes its
/// company's sector. Nothing with ValidationError set for a ticker no equity carries.
[[nodiscard]] std::optional<std::vector<market::NewsEvent>> build_news(
    std::span<const GivenNews> news, const InputNames& names);

/// The engine's impact records, in order, the ticker turned into its company id as build_news
/// does; nothing else is derived.
[[nodiscard]] std::optional<std::vector<market::NewsImpact>> build_impacts(
    std::span<const GivenImpact> impacts, const InputNames& names);

/// The flow list in ascending byte order of the tickers, checked in that order: amounts first
/// (finite, not negative, then within the domain of the book's flows), then the ticker (a rate
/// index's accepted). Nothing with ValidationError set.
[[nodiscard]] std::optional<std::vector<market::TickerVolume>> build_flow(
    std::vector<market::TickerVolume> flow, const InputNames& names);

// ---- Both steps at once ----

/// news_from, then build_news.
[[nodiscard]] std::optional<std::vector<market::NewsEvent>> build_news(PyObject* news,
                                                                       const InputNames& names,
                                                                       ArgName arg);

/// impacts_from, then build_impacts.
[[nodiscard]] std::optional<std::vector<market::NewsImpact>> build_impacts(
    PyObject* impacts, const InputNames& names, ArgName arg);

/// flow_from, then build_flow.
[[nodiscard]] std::optional<std::vector<market::TickerVolume>> build_flow(PyObject* flow,
                                                                          const InputNames& names,
                                                                          ArgName arg);

// ---- Log forms ----

/// A built news list in its log form: (ticker or None, sector or None, price impact) per event,
/// the ticker found from the company id among `names.ids` at the time of the call (none when
/// the id is not there).
using NewsTriple = std::tuple<std::optional<std::string>, std::optional<std::string>, double>;
std::vector<NewsTriple> news_log_form(std::span<const market::NewsEvent> news,
                                      const InputNames& names);

/// A list of (ticker or None, sector or None, price impact) tuples; null with the error set.
PyObject* news_triples_to_py(std::span<const NewsTriple> triples);
/// A flow list as a list of (ticker, bought, sold) tuples; null with the error set.
PyObject* flow_to_py(std::span<const market::TickerVolume> flow);

// ---- Registration ----

/// Add News and NewsImpact to the module, each created once; 0, or -1 with the error set.
int add_news_type(PyObject* module);
int add_news_impact_type(PyObject* module);

}  // namespace qv::py
