/*
 * Builds the starting economy and translates the cycle phase and the forward guidance to and from
 * text. Both directions of a translation share one array in which a name's position is the
 * enumerator's code, so encoding indexes it and decoding searches it. The starting state takes the
 * optional inputs or their defaults, then derives spreads, confidence and recession odds from them
 * and the per-phase tables, so that all fields describe the same phase.
 */
#include "economy/state.h"

#include "exact_table.h"
#include "invariant.h"
#include "numeric.h"

namespace qv::economy {
namespace {

constexpr std::array<std::string_view, PHASE_COUNT> CYCLE_PHASE_NAMES =
    exact_table<std::array<std::string_view, PHASE_COUNT>>(
        {"expansion", "peak", "contraction", "trough", "recovery"});
// The order must match the ForwardGuidance codes, since name_of indexes this array and from_name
// casts the position back.
constexpr std::array<std::string_view, 3> FORWARD_GUIDANCE_NAMES = {
    "ongoing_increases", "accommodative", "as_appropriate"};

// The enumerator whose code is the position of `name` in `names`, compared byte for byte so
// no other letter case matches.
template <typename Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Enum value) {
    const auto code = static_cast<std::size_t>(value);
    // An enum with a one-byte base can hold a code without an enumerator, such as 5 for a
    // CyclePhase, which would index past the array.
    QV_ASSERT(code < N);
    return names[code];
}

}  // namespace

std::string_view cycle_phase_name(CyclePhase phase) { return name_of(CYCLE_PHASE_NAMES, phase); }

std::optional<CyclePhase> cycle_phase_from_name(std::string_view name) {
    return from_name<CyclePhase>(CYCLE_PHASE_NAMES, name);
}

std::string_view forward_guidance_name(ForwardGuidance guidance) {
    return name_of(FORWARD_GUIDANCE_NAMES, guidance);
}

std::optional<ForwardGuidance> forward_guidance_from_name(std::string_view name) {
    return from_name<ForwardGuidance>(FORWARD_GUIDANCE_NAMES, name);
}

EconomyState create_initial_economy_state(const InitialEconomyInputs& inputs) {
    // Only an absent input takes the default; a supplied 0.0 is kept, and no input is
    // range-checked here.
    const double inflation = inputs.inflation.value_or(2.0);
    const double growth = inputs.gdp_growth.value_or(2.5);
    const double unemployment = inputs.unemployment.value_or(4.0);
    const CyclePhase phase = inputs.phase.value_or(CyclePhase::expansion);
    const std::size_t p = phase_index(phase);
    const double vix = PHASE_INITIAL_VIX[p];

    // The starting spreads widen with the phase's VIX above a calm 12 points.
    const double credit_spread = num_clamp(1.0 + 0.02 * (vix - 12.0), 0.8, 3.5);
    // With the table's VIX of 30 in a trough this is 1.77, and 3.5 + 1.77 = 5.27 is below the 6.0
    // floor applied to mortgage_rate_30y, so each phase starts at 6.0.
    const double mortgage_spread = num_clamp(1.5 + 0.015 * (vix - 12.0), 1.5, 2.8);
    // The defaults give 100 + 12.5 - 12 = 100.5, used for both consumers and businesses.
    const double confidence = num_clamp(100.0 + 5.0 * growth - 3.0 * unemployment, 40.0, 130.0);
    const double treasury_10y = 3.5;

    // Expansion, peak and recovery keep this value; only the two stressed phases replace it.
    double recession_probability = 0.1;
    if (phase == CyclePhase::contraction) recession_probability = 0.5;
    if (phase == CyclePhase::trough) recession_probability = 0.3;

    // Designated initialisers must follow the declaration order of EconomyState, and a field left
    // out would silently become zero or empty. A new field therefore needs its entry here at the
    // matching place.
    return EconomyState{
        .federal_funds_rate = 2.5,
        .prime_rate = 5.5,
        .corporate_bond_yield = num_max(treasury_10y + credit_spread, 4.3),
        .treasury_yield_10y = treasury_10y,
        .treasury_yield_2y = 2.8,
        .mortgage_rate_30y = num_clamp(treasury_10y + mortgage_spread, 6.0, 7.0),
        .cpi = 100.0,
        .inflation_rate = inflation,
        .core_inflation = inflation,
        .gdp_growth = growth,
        .gdp = 25000.0,
        .gdp_trend = {growth - 0.2, growth - 0.1, growth, growth + 0.1},
        .unemployment_rate = unemployment,
        .jobs_created = 200000.0,
        .labor_force_participation = 62.5,
        .usd_index = 100.0,
        .oil_price = 75.0,
        .gold_price = 1900.0,
        .copper_price = 4.0,
        .housing_index = 100.0,
        .home_starts_monthly = 1500000.0,
        .housing_transaction_volume = 100.0,
        .long_term_unemployment_rate = 1.5,
        .structural_unemployment = 4.5,
        .consumer_confidence = confidence,
        .business_confidence = confidence,
        .fear_greed_index = PHASE_INITIAL_FEAR_GREED[p],
        .vix = vix,
        .tariff_rate = 5.0,
        .trade_balance = -50.0,
        .oil_inventory_level = 50.0,
        .oil_last_opec_day = 0,
        .wage_growth = 3.0,
        .previous_day_market_return = 0.0,
        .rolling_market_return_30d = 0.0,
        .earnings_cycle = 0.0,
        .vix_feedback = 0.0,
        .intermeeting_return = 0.0,
        .fed_put = 0.0,
        .fed_put_owed = 0.0,
        .fed_put_mcap_prev = 0.0,
        .spread_equity_gap = 0.0,
        .earnings_anticipation = 0.0,
        .unemployment_impulse = 0.0,
        .market_pe = 18.0,
        .qe_pe_boost = 0.0,
        .qe_assets_ratio = 1.0,
        .fiscal_stimulus = 0.0,
        .government_debt_to_gdp = 100.0,
        .cycle_phase = phase,
        .months_in_current_phase = 0.0,
        .phase_gdp_target = PHASE_GDP_TARGET[p],
        .recession_probability = recession_probability,
    };
}

}  // namespace qv::economy
