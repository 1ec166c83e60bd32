#pragma once
// The macro economy, the volatility machinery and the rate indices as a Python Engine shows
// them, in the units a caller writes them in (rates as fractions, the VIX in points): the day's
// macro pins checked whole and then written, the yield curve, the macro readers, the crisis
// episode, the index-variance read-back and the two VIX-target setters. Plain C++ beside
// binding/state.h.

#include "binding/state.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "outcome.h"
#include "rates.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::binding {

// ---- Pins -----------------------------------------------------------------------------------

/// pin_macro's arguments as given; rates are fractions, an absent value pins nothing.
struct MacroPinCall {
    std::optional<double> vix{};
    std::optional<double> federal_funds_rate{};
    std::optional<double> corporate_bond_yield{};
    std::optional<double> inflation_rate{};
    std::optional<double> qe_pe_boost{};
    std::optional<double> qe_assets_ratio{};
    std::optional<double> fear_greed_index{};
    std::optional<double> gdp_growth{};
    std::optional<double> unemployment_rate{};
    std::optional<double> tariff_rate{};
    std::optional<double> oil_price{};
    std::optional<std::string> cycle{};
    std::optional<std::string> epicentre{};  // "none" or a SECTORS key
    bool vix_sets_variance = false;
    std::optional<double> treasury_yield_2y{};
    std::optional<double> treasury_yield_10y{};
    std::optional<double> corporate_spread{};
};

/// Checks every pin first, then logs the call, writes the pinned series (rates in percent),
/// marks the pins the next macro step reads and reprices the market to the new published
/// figures. A refusal changes nothing and logs nothing.
[[nodiscard]] std::optional<Refusal> pin_macro(BindingState& state, const MacroPinCall& call);

// ---- Readers --------------------------------------------------------------------------------

/// The yield curve as fractions; the investment-grade yield only while rate indices are held.
struct Curve {
    double policy_rate;
    double treasury_2y;
    double treasury_10y;
    double corporate;
    std::optional<double> investment_grade;
};
Curve curve(const Engine& engine);

/// The macro figures as macro_state and macro_fields report them: the reported VIX (points),
/// rates as fractions (GDP growth as published under a publication lag), oil in dollars and
/// the published cycle phase.
struct MacroFigures {
    double vix;
    double federal_funds_rate;
    double corporate_bond_yield;
    double inflation_rate;
    double qe_pe_boost;
    double qe_assets_ratio;
    double fear_greed_index;
    double gdp_growth;
    double unemployment_rate;
    double tariff_rate;
    double oil_price;
    economy::CyclePhase cycle;
    double treasury_yield_2y;
    double treasury_yield_10y;
};
MacroFigures macro_figures(const Engine& engine);

/// The crisis episode; `epicentre` is absent outside an episode or for a code past the sectors,
/// "none" for an episode without an epicentre, else its sector key.
struct CrisisEpisode {
    bool in_episode;
    std::uint64_t sessions_under;
    std::optional<std::string_view> epicentre;
};
CrisisEpisode crisis_episode(const Engine& engine);

/// The index-variance terms the last VIX update read, in the reader's key order, with their
/// total and the VIX it implies; absent until a day advanced with the level identity on.
struct IndexVarianceReading {
    double factor;
    double sector;
    double idio;
    double crash;
    double crisis;
    double tilt;
    double market_jump;
    double idio_jump;
    double news;
    double k;
    double total;    // per session, a fraction squared
    double implied;  // that variance as a VIX, points
};
std::optional<IndexVarianceReading> index_variance_terms(const Engine& engine);

/// The threshold the close's market-jump uniform is compared against, at the economy's VIX.
double market_jump_intensity(const Engine& engine);

/// One rate index with its spec terms and its current mark; the yield a fraction.
struct RateInstrumentRow {
    RateSpec spec;
    double level;
    double yield;
    double price;
    double avg_volume;
};
/// One row per rate index, in roster order.
std::vector<RateInstrumentRow> rate_instruments(const Engine& engine);

// ---- VIX target setters ---------------------------------------------------------------------

/// Stores (or with none, clears) the floor under each close's VIX target and logs the call;
/// refuses a floor that is not finite and above 0, then one past the domain the snapshot holds
/// it to.
[[nodiscard]] std::optional<Refusal> set_vix_target_floor(BindingState& state,
                                                          std::optional<double> floor);

/// Replaces the VIX target premium and logs the call as given; zero points store (0, 0).
/// Refuses non-finite points, then points past the domain the snapshot holds them to, then a
/// half-life that is neither 0 nor finite and above 0.
[[nodiscard]] std::optional<Refusal> set_vix_target_premium(BindingState& state, double points,
                                                            double half_life_sessions);

}  // namespace qv::binding
