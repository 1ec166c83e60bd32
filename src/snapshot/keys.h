#pragma once
// The keys layout version 1 carries for an engine: the required, optional and gated keys of the
// top level and the economy, the exact key sets of the other nested maps, and the model
// conditions (dials) that decide which gated keys an engine carries. The writer, the state hash
// and restore's key-set check all read the conditions from here, so the three agree.

#include "economy/state.h"
#include "engine/engine.h"
#include "params.h"
#include "snapshot/value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace qv::snapshot {

/// The layout version this build writes and reads.
inline constexpr std::int64_t STATE_SCHEMA = 1;

// ---- Model conditions -----------------------------------------------------------------------

/// A dial is set when it is not 0.0: NaN counts as set, -0.0 as unset.
constexpr bool is_set(double dial) { return dial != 0.0; }

/// fair_value_news_share, fair_value_market_share, opening_mispricing_sigma,
/// opening_market_sigma or earnings_surprise_sigma is set.
bool can_move_fair_value_level(const ModelParams& p);
/// earnings_session_sigma or earnings_followthrough_sigma is set: each open minute of a
/// company's earnings sessions moves its fair-value offset, drawn from the earnings key.
bool moves_level_in_earnings_sessions(const ModelParams& p);
/// The fair-value offset travels: the model can move a fair-value level, or moves one in its
/// earnings sessions.
bool carries_fair_value_offset(const ModelParams& p);
/// The earnings key travels: earnings_surprise_sigma is set, or the model moves a level in its
/// earnings sessions.
bool carries_earnings_key(const ModelParams& p);
/// The opening carry travels: market_prehistory_valuation on a model that can move a level.
bool carries_opening_carry(const ModelParams& p);
/// overnight_market_share or overnight_idio_share is set.
bool carries_innovation_day(const ModelParams& p);
/// buyback_accrual and buyback_payout_share are both set.
bool carries_buyback_log_shares(const ModelParams& p);
/// earnings_surprise_sigma, earnings_cycle_report_share and earnings_cycle_depth are all set.
bool carries_earnings_withheld(const ModelParams& p);
/// overnight_market_share, market_beta_down_asym_lag and market_beta_down_asym_lag_live are all
/// set.
bool carries_night_market_factor(const ModelParams& p);
/// idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is set.
bool carries_idio_vol_state(const ModelParams& p);
/// fed_drawdown_hold or market_vol_cycle_recovery_release is set.
bool carries_drawdown_state(const ModelParams& p);
/// garch_cascade_components is 1.0 or more (NaN is not).
bool carries_garch_cascade(const ModelParams& p);
/// cycle_publication_lag_draw is unset and cycle_publication_lag is 1.0 or more.
bool carries_cycle_history(const ModelParams& p);
/// fair_value_vix_discount and fair_value_vix_half_life are both set.
bool carries_vix_feedback(const ModelParams& p);
/// corporate_spread_equity_gain or cycle_equity_hazard is set.
bool carries_spread_equity_gap(const ModelParams& p);

// ---- Key tables -----------------------------------------------------------------------------

/// Top-level keys every version-1 snapshot carries.
extern const std::array<std::string_view, 37> TOP_LEVEL_REQUIRED;
/// Top-level keys that may be present or absent (their absence stands for a value).
extern const std::array<std::string_view, 12> TOP_LEVEL_OPTIONAL;

/// An economy scalar held as a double, with its key.
struct EconomyDouble {
    std::string_view key;
    double economy::EconomyState::*member;
};

/// Where oil_last_opec_day and market_pe stand among ECONOMY_DOUBLES: before entry 30 and
/// before entry 33.
inline constexpr std::size_t OIL_OPEC_DAY_BEFORE = 30;
inline constexpr std::size_t MARKET_PE_BEFORE = 33;

/// The 39 double scalars of the economy in write order: the 41 scalars without
/// oil_last_opec_day and market_pe.
inline constexpr std::array<EconomyDouble, 39> ECONOMY_DOUBLES = {{
    {"federal_funds_rate", &economy::EconomyState::federal_funds_rate},
    {"prime_rate", &economy::EconomyState::prime_rate},
    {"corporate_bond_yield", &economy::EconomyState::corporate_bond_yield},
    {"treasury_yield_10y", &economy::EconomyState::treasury_yield_10y},
    {"treasury_yield_2y", &economy::EconomyState::treasury_yield_2y},
    {"mortgage_rate_30y", &economy::EconomyState::mortgage_rate_30y},
    {"cpi", &economy::EconomyState::cpi},
    {"inflation_rate", &economy::EconomyState::inflation_rate},
    {"core_inflation", &economy::EconomyState::core_inflation},
    {"gdp_growth", &economy::EconomyState::gdp_growth},
    {"gdp", &economy::EconomyState::gdp},
    {"unemployment_rate", &economy::EconomyState::unemployment_rate},
    {"jobs_created", &economy::EconomyState::jobs_created},
    {"labor_force_participation", &economy::EconomyState::labor_force_participation},
    {"usd_index", &economy::EconomyState::usd_index},
    {"oil_price", &economy::EconomyState::oil_price},
    {"gold_price", &economy::EconomyState::gold_price},
    {"copper_price", &economy::EconomyState::copper_price},
    {"housing_index", &economy::EconomyState::housing_index},
    {"home_starts_monthly", &economy::EconomyState::home_starts_monthly},
    {"housing_transaction_volume", &economy::EconomyState::housing_transaction_volume},
    {"long_term_unemployment_rate", &economy::EconomyState::long_term_unemployment_rate},
    {"structural_unemployment", &economy::EconomyState::structural_unemployment},
    {"consumer_confidence", &economy::EconomyState::consumer_confidence},
    {"business_confidence", &economy::EconomyState::business_confidence},
    {"fear_greed_index", &economy::EconomyState::fear_greed_index},
    {"vix", &economy::EconomyState::vix},
    {"tariff_rate", &economy::EconomyState::tariff_rate},
    {"trade_balance", &economy::EconomyState::trade_balance},
    {"oil_inventory_level", &economy::EconomyState::oil_inventory_level},
    {"wage_growth", &economy::EconomyState::wage_growth},
    {"previous_day_market_return", &economy::EconomyState::previous_day_market_return},
    {"rolling_market_return_30d", &economy::EconomyState::rolling_market_return_30d},
    {"qe_pe_boost", &economy::EconomyState::qe_pe_boost},
    {"fiscal_stimulus", &economy::EconomyState::fiscal_stimulus},
    {"government_debt_to_gdp", &economy::EconomyState::government_debt_to_gdp},
    {"months_in_current_phase", &economy::EconomyState::months_in_current_phase},
    {"phase_gdp_target", &economy::EconomyState::phase_gdp_target},
    {"recession_probability", &economy::EconomyState::recession_probability},
}};

/// The economy's 41 scalars in write order.
inline constexpr std::array<std::string_view, 41> ECONOMY_SCALARS = [] {
    std::array<std::string_view, 41> keys{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < ECONOMY_DOUBLES.size(); ++i) {
        if (i == OIL_OPEC_DAY_BEFORE) keys[k++] = "oil_last_opec_day";
        if (i == MARKET_PE_BEFORE) keys[k++] = "market_pe";
        keys[k++] = ECONOMY_DOUBLES[i].key;
    }
    return keys;
}();

/// The economy's required keys: the 41 scalars, then gdp_trend and cycle_phase.
inline constexpr std::array<std::string_view, 43> ECONOMY_REQUIRED = [] {
    std::array<std::string_view, 43> keys{};
    for (std::size_t i = 0; i < ECONOMY_SCALARS.size(); ++i) keys[i] = ECONOMY_SCALARS[i];
    keys[41] = "gdp_trend";
    keys[42] = "cycle_phase";
    return keys;
}();

/// The 32 top-level gates of `engine`, in table order, worded with its dial values: the
/// layout's 31 with idio_jump_memory (carried while held, on the idiosyncratic volatility
/// dials) after idio_jump_var_pending.
std::vector<Gated> top_level_gates(const Engine& engine);
/// The 15 economy gates of `engine`, in table order.
std::vector<Gated> economy_gates(const Engine& engine);

/// The nested maps whose key set is exact: every key required, no other allowed.
enum class NestedMap : std::uint8_t {
    central_bank,
    columns,
    session_news_item,
    cycle_publication,
    gdp_publication,
    fundamentals,
    vix_target_premium,
    rates,
    rate_instrument,
    population,
    idio_jump_memory,
};

/// A nested map's keys in write order and its name in refusals.
struct NestedKeys {
    std::string_view label;
    std::span<const std::string_view> keys;
};

/// The keys and label of `map`.
NestedKeys nested_keys(NestedMap map);

// ---- List lengths ---------------------------------------------------------------------------

/// The numbers each generator stream carries in `rng` (state, increment, spare) and in
/// `draw_counts` (uniforms, normals).
inline constexpr std::size_t RNG_NUMBERS_PER_STREAM = 3;
inline constexpr std::size_t DRAW_COUNTS_PER_STREAM = 2;

/// The numbers of the other lists of numbers whose length the layout fixes.
inline constexpr std::size_t MARKET_VARIANCE_NUMBERS = 6;
inline constexpr std::size_t GDP_TREND_NUMBERS =
    std::tuple_size_v<decltype(economy::EconomyState::gdp_trend)>;
inline constexpr std::size_t CYCLE_NOWCAST_NUMBERS = economy::PHASE_COUNT;
/// state, increment, spare, uniforms taken, normals taken
inline constexpr std::size_t CYCLE_NOWCAST_RNG_NUMBERS = 5;
/// the open's projection and the session's, three yields each
inline constexpr std::size_t RATE_LIVE_MARK_NUMBERS = 6;
/// The parts of a draw_overlay entry (stream, kind, index, value) and of a book.flow entry
/// (agent, ticker, bought, sold).
inline constexpr std::size_t OVERLAY_ENTRY_PARTS = 4;
inline constexpr std::size_t FLOW_ENTRY_PARTS = 4;

/// The items the roster or the layout fixes for the list at `path` in a snapshot of `engine`:
/// `tickers` one per company, `rng` and `draw_counts` so many per stream, the number lists and
/// entries above; none for a list that may hold any number. A reader need never read further
/// than one item past it: that item shows the list too long, whatever follows.
std::optional<std::size_t> fixed_list_length(const Engine& engine, std::string_view path);

// ---- Checks ---------------------------------------------------------------------------------

/// The top level of `snapshot` against `engine`'s keys, named "this snapshot".
[[nodiscard]] std::optional<SnapshotError> check_top_level_keys(const Engine& engine,
                                                                const SnapshotMap& snapshot);
/// `economy` (the snapshot's economy map) against `engine`'s keys.
[[nodiscard]] std::optional<SnapshotError> check_economy_keys(const Engine& engine,
                                                              const SnapshotMap& snapshot,
                                                              const SnapshotMap& economy);
/// A nested map with an exact key set. The central bank and the columns take the no-version
/// paragraph when `snapshot` carries no state_schema; the others never do.
[[nodiscard]] std::optional<SnapshotError> check_nested_keys(const SnapshotMap& snapshot,
                                                             NestedMap which,
                                                             const SnapshotMap& map);

}  // namespace qv::snapshot
