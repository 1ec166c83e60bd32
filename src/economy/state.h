#pragma once
// The macro state the daily step advances and the price model, valuation and rate indices read.
// Every rate and yield here is in percent (2.5 means 2.5 %); the module boundary speaks fractions
// and converts on the way in and out.

#include "exact_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::economy {

/// The business-cycle phases, in the order the cycle moves through them (recovery wraps to
/// expansion). The code indexes every per-phase table.
enum class CyclePhase : std::uint8_t {
    expansion = 0,
    peak = 1,
    contraction = 2,
    trough = 3,
    recovery = 4,
};

inline constexpr std::size_t PHASE_COUNT = 5;

/// The phase's position in every per-phase table.
inline std::size_t phase_index(CyclePhase phase) { return static_cast<std::size_t>(phase); }

/// Whether the cycle is in its downswing (contraction or trough).
inline bool is_stressed(CyclePhase phase) {
    return phase == CyclePhase::contraction || phase == CyclePhase::trough;
}

/// A value for each phase, in code order. Its tables are listed through exact_table, so that a
/// list one phase short stops the build.
using PhaseTable = std::array<double, PHASE_COUNT>;

/// Months a phase lasts at least before it can end.
inline constexpr PhaseTable PHASE_MIN_DURATION_MONTHS =
    exact_table<PhaseTable>({6.0, 2.0, 4.0, 2.0, 4.0});
/// Weibull scale of a phase's duration, months.
inline constexpr PhaseTable PHASE_WEIBULL_SCALE_MONTHS =
    exact_table<PhaseTable>({36.0, 6.0, 12.0, 4.0, 12.0});
/// Weibull scale of the calibrated variant, months; it shares the shapes.
inline constexpr PhaseTable PHASE_CALIBRATED_WEIBULL_SCALE_MONTHS =
    exact_table<PhaseTable>({90.453, 6.289, 0.546, 2.564, 10.336});
/// Weibull shape of a phase's duration.
inline constexpr PhaseTable PHASE_WEIBULL_SHAPE =
    exact_table<PhaseTable>({1.8, 2.0, 0.7, 1.5, 1.3});
/// `fear_greed_index` of an economy that starts in the phase.
inline constexpr PhaseTable PHASE_INITIAL_FEAR_GREED =
    exact_table<PhaseTable>({60.0, 55.0, 30.0, 25.0, 55.0});
/// `vix` of an economy that starts in the phase, points.
inline constexpr PhaseTable PHASE_INITIAL_VIX =
    exact_table<PhaseTable>({15.0, 18.0, 25.0, 30.0, 15.0});
/// Growth the phase pulls GDP growth toward, pct.
inline constexpr PhaseTable PHASE_GDP_TARGET =
    exact_table<PhaseTable>({3.0, 1.25, -1.5, -0.25, 2.25});
/// Multiplier of the credit spread in the phase.
inline constexpr PhaseTable PHASE_CREDIT_SPREAD_MULTIPLIER =
    exact_table<PhaseTable>({1.0, 1.1, 2.8, 3.5, 1.4});

/// The phase's lower-case name, as snapshots and the state hash write it.
std::string_view cycle_phase_name(CyclePhase phase);
/// The phase with exactly this lower-case name, or nothing ("Expansion" is none).
std::optional<CyclePhase> cycle_phase_from_name(std::string_view name);

enum class ForwardGuidance : std::uint8_t {
    ongoing_increases = 0,
    accommodative = 1,
    as_appropriate = 2,
};

/// The guidance's lower-case name.
std::string_view forward_guidance_name(ForwardGuidance guidance);
/// The guidance with exactly this lower-case name, or nothing.
std::optional<ForwardGuidance> forward_guidance_from_name(std::string_view name);

/// The macro economy. Field order is the declared order snapshots and hashes follow.
struct EconomyState {
    double federal_funds_rate;        // pct, policy rate
    double prime_rate;                // pct
    double corporate_bond_yield;      // pct, the rate equities are discounted off
    double treasury_yield_10y;        // pct
    double treasury_yield_2y;         // pct
    double mortgage_rate_30y;         // pct
    double cpi;                       // index, 100 at start
    double inflation_rate;            // pct, headline
    double core_inflation;            // pct
    double gdp_growth;                // pct, real, annualised
    double gdp;                       // level
    std::array<double, 4> gdp_trend;  // pct, growth trend around the starting growth
    double unemployment_rate;         // pct
    double jobs_created;              // monthly payroll change
    double labor_force_participation; // pct
    double usd_index;
    double oil_price;  // dollars
    double gold_price;
    double copper_price;
    double housing_index;
    double home_starts_monthly;
    double housing_transaction_volume;
    double long_term_unemployment_rate;  // pct
    double structural_unemployment;      // pct
    double consumer_confidence;
    double business_confidence;
    double fear_greed_index;  // 0 to 100
    double vix;               // points
    double tariff_rate;       // pct
    double trade_balance;
    double oil_inventory_level;
    std::int64_t oil_last_opec_day;      // day number of the last supply decision
    double wage_growth;                  // pct
    double previous_day_market_return;   // pct, cap-weighted return of the last session
    double rolling_market_return_30d;    // pct
    double earnings_cycle;               // log, cyclical part of aggregate earnings
    double vix_feedback;                 // points, VIX feedback memory
    double intermeeting_return;          // log, equity return since the last policy meeting
    double fed_put;                      // pct, easing owed to a market drawdown
    double fed_put_owed;                 // pct, the part not yet delivered
    double fed_put_mcap_prev;            // market cap at the last drawdown check
    double spread_equity_gap;            // log, raises cycle hazards
    double earnings_anticipation;        // log, recomputed from the rest, never carried
    double unemployment_impulse;         // pct, pending adjustment
    std::optional<double> market_pe;     // absent when no equity has earnings
    double qe_pe_boost;                  // multiple
    double qe_assets_ratio;              // balance sheet over its start (1.0)
    double fiscal_stimulus;              // pct
    double government_debt_to_gdp;       // pct
    CyclePhase cycle_phase;              // the true phase
    double months_in_current_phase;
    double phase_gdp_target;       // pct, growth the phase pulls GDP growth toward
    double recession_probability;  // 0 to 1
};

/// The central bank. Meeting dates are in minutes.
struct CentralBankState {
    std::int64_t last_meeting_date = 0;
    std::int64_t next_meeting_date = 64800;  // 45 days of 1440 minutes
    double target_inflation = 2.0;            // pct
    double target_unemployment = 4.0;         // pct
    bool qe_active = false;
    double qe_monthly_purchases = 0.0;
    double hawkish_dovish_score = 0.0;
    ForwardGuidance forward_guidance = ForwardGuidance::as_appropriate;
};

/// The optional starting values of a new economy; rates in percent.
struct InitialEconomyInputs {
    std::optional<double> inflation = std::nullopt;     // pct, 2.0 when absent
    std::optional<double> gdp_growth = std::nullopt;    // pct, 2.5 when absent
    std::optional<double> unemployment = std::nullopt;  // pct, 4.0 when absent
    std::optional<CyclePhase> phase = std::nullopt;     // expansion when absent
};

/// The economy every engine starts from, shaped by the optional inputs. Never fails.
EconomyState create_initial_economy_state(const InitialEconomyInputs& inputs);

}  // namespace qv::economy
