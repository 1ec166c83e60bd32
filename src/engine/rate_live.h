#pragma once
// The rate indices' live marks: tonight's close and macro step projected from the market as it
// stands, with no draw and every random term at zero, and the curve yields they would leave.
// A chance event does not fire: each uniform counts as the largest below 1 (QuietDraws). The
// projection calls the close's and the macro step's own functions on copies, so at the last
// minute of a day it lands on the yields the close itself sets with its draws so patched: the
// series with the month's, the business cycle, the central bank with a meeting due tonight, the
// priced policy anticipation, and the cycle nowcast carried through its prediction step (its
// belief moved one step along the cycle), which prices the corporate spread.
//
// Two things stay at today's values, so the marks differ from such a close by them alone:
// - The nowcast's measurement, the Bayes weighing of the night's report of the phase. The
//   report's signal is a function of the hidden true phase, and a price every caller reads
//   each minute must not reveal it; the corporate yield then differs by the report's news.
// - The sector and idiosyncratic variance states and the other states the close moves besides
//   the market variance and the names' GARCH variances (jump excitation, universe stress). They
//   move with each sector's and each name's own squared move of the day, which the market's
//   nodes do not span: projecting them would take averages of their own over the rest of the
//   day, as the GARCH variances take, and they reach the curve only through the index
//   variance behind the VIX.
// What the second costs, measured over 1,800 nights of pt-v21 (six names and the rate indices,
// six seeds of 300 days each) by comparing the marks after the 390th minute with that night's
// close on a copy with every draw patched quiet and the nowcast's measurement skipped: up to
// 0.29 bp on the 10-year and corporate yields on natural nights, up to 1.04 bp with a meeting
// forced due that night, and equal marks on every night with the sector and idiosyncratic
// variance states off.

#include "engine/engine.h"
#include "market/factor_vol.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace qv {

/// Yields in pct by CurvePoint code: 2-year, 10-year, investment-grade corporate.
using CurveYields = std::array<double, 3>;

/// Company `index`'s GARCH variance after tonight's close at `innovation`, with persistence
/// `beta` and base variance `base_variance` (coupled to the VIX as the close couples it).
/// Changes nothing. Precondition: `index` is a roster position.
double projected_name_variance(const Engine& engine, std::size_t index, double beta,
                               double base_variance, double innovation);

/// Every company's projected variance after tonight's close, in roster order, averaged over a
/// normal innovation of variance `share` × its GARCH variance around today's (0 under `flat`).
std::vector<double> projected_name_variances(const Engine& engine, bool flat, double share);

/// projected_name_variances written into `variances`, cleared first, with `innovations` as
/// working storage for the close's innovations; both keep their capacity.
void projected_name_variances_into(const Engine& engine, bool flat, double share,
                                   std::vector<double>& innovations,
                                   std::vector<double>& variances);

/// The yields tonight's close and macro step would set at market return `market_return` (pct),
/// from `state` (the engine's market variance state with the day's move to close on) and the
/// companies' variances after the close (`name_variances`, roster order; read on the identity
/// only), with no draw, every normal at zero, no chance event firing and the cycle nowcast
/// predicted, not measured. A pinned yield keeps its value.
CurveYields projected_close_yields(const Engine& engine, double market_return,
                                   market::MarketVarianceState state,
                                   std::span<const double> name_variances);

/// The same with the cycle nowcast's weights after tonight's update at `nowcast_after` in place
/// of their prediction: the curve a close whose nowcast lands there sets.
CurveYields projected_close_yields(const Engine& engine, double market_return,
                                   market::MarketVarianceState state,
                                   std::span<const double> name_variances,
                                   const economy::PhaseTable& nowcast_after);

/// The yields expected at tonight's close with share `share` of the day's variance still to
/// come: the projection averaged over eight nodes of the market's remaining move around return
/// `market_return` (pct) and market move `market_move`; with `flat`, today's innovations at 0.
CurveYields expected_close_yields(const Engine& engine, bool flat, double market_return,
                                  double market_move, double share);

/// expected_close_yields with `scratch` as its working storage, so a steady refresh allocates
/// nothing. The sums over the names are taken once and shared by the eight nodes.
CurveYields expected_close_yields(const Engine& engine, bool flat, double market_return,
                                  double market_move, double share, LiveMarkScratch& scratch);

/// Stores the engine's live marks for remaining-variance share `share`: the flat marks (kept
/// when held) and tonight's close projected from the market now.
void refresh_rate_live(Engine& engine, double share);

}  // namespace qv
