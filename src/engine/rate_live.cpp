#include "engine/rate_live.h"

#include "economy/cycle.h"
#include "economy/daily.h"
#include "economy/daily_inputs.h"
#include "economy/macro_parts.h"
#include "economy/state.h"
#include "engine/close.h"
#include "engine/macro.h"
#include "market/garch.h"
#include "market/index_var.h"
#include "numeric.h"
#include "portable_math.h"
#include "rates.h"
#include "rng.h"
#include "sectors.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace qv {

namespace {

// sqrt(3): the outer nodes of the three-point Gauss–Hermite rule, in standard deviations.
constexpr double SQRT_3 = 1.7320508075688772;

// The engine's index variance at its current market variance and names, over the constituents
// `scratch` was prepared with from `view`.
double current_index_variance(const Engine& engine, const market::VolatilityView& view,
                              market::IndexVarianceScratch& scratch) {
    const market::MarketVarianceState& state = engine.volatility.market_variance;
    const market::IndexVarianceSums sums = market::index_variance_sums_over(view, {}, scratch);
    return market::index_variance_total(market::index_variance_terms_at(
        engine.params, sums, state.variance, state.previous_day_factor < 0.0));
}

}  // namespace

double projected_name_variance(const Engine& engine, std::size_t index, double beta,
                               double base_variance, double innovation) {
    const TickStock& stock = engine.roster[index].stock;
    std::array<double, market::GARCH_CASCADE_CAPACITY> cascade = stock.garch_cascade;
    return closed_name_variance(engine.params, stock.garch_variance, cascade, beta, innovation,
                                base_variance);
}

void projected_name_variances_into(const Engine& engine, bool flat, double share,
                                   std::vector<double>& innovations,
                                   std::vector<double>& variances) {
    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    // Exactly 1 without coupling, so the product below is the close's uncoupled base.
    const double coupling = garch_vix_coupling_factor(p, close_vix_ratio(engine));
    if (!flat) daily_innovation_column_into(engine, innovations);
    variances.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const TickCompany& company = engine.roster[i];
        const TickStock& stock = company.stock;
        const double b = sectors::base_variance(company.sector) * coupling;
        const double beta = market::garch_beta_for(p, stock.market_cap);
        const double e = flat ? 0.0 : close_innovation(stock, innovations[i]);
        const auto f = [&](double x) { return projected_name_variance(engine, i, beta, b, x); };
        const double v = share * stock.garch_variance;
        if (v <= 0.0) {
            variances.push_back(f(e));
            continue;
        }
        const double k = math::sqrt(v) * SQRT_3;
        variances.push_back((f(e - k) + 4.0 * f(e) + f(e + k)) / 6.0);
    }
}

std::vector<double> projected_name_variances(const Engine& engine, bool flat, double share) {
    std::vector<double> innovations;
    std::vector<double> variances;
    variances.reserve(engine.roster.size());
    projected_name_variances_into(engine, flat, share, innovations, variances);
    return variances;
}

namespace {

// Room in `policy` for a copy of the engine's policy memory: a drawdown window at its longest
// plus the night's return, so the copies of every node and the night's push reuse one
// allocation, kept from refresh to refresh.
void make_policy_room(const Engine& engine, PolicyMemory& policy) {
    if (!engine.policy.fed_drawdown.has_value()) return;
    if (!policy.fed_drawdown.has_value()) policy.fed_drawdown = DrawdownState{{}, 0.0};
    policy.fed_drawdown->returns.reserve(DRAWDOWN_WINDOW + 1);
}

// The engine's cycle memory, copied into `cycle`, with the nowcast's weights as the night
// prices them when its step moves them: carried one step along the cycle by the step's own
// prediction, and no further. The step then weighs the night's report of the phase, whose
// signal is a function of the hidden true phase (with its uniform at 0 it names the true phase,
// with the quiet uniform just below 1 the one before it); a price every caller reads each minute
// must not reveal that phase, so the projection leaves the report out.
void predict_cycle(const Engine& engine, economy::CycleMemory& cycle) {
    cycle = engine.cycle;
    if (economy::nowcast_moves(engine.params, engine.pending.macro_pins_today)) {
        cycle.nowcast_weights =
            economy::predicted_nowcast(engine.cycle.nowcast_weights, engine.cycle.exit_rates);
    }
}

// The projection with `policy` as the room for the copy of the engine's policy memory: a caller
// that projects several nodes hands in one, so its drawdown window's storage is reused. The
// index variance reads `index_sums`, the sums over the names after the close, which the nodes
// share; they are present exactly when `vix_level_identity` is not 0. `cycle` is the cycle
// memory the night prices once its nowcast has moved (M1 and the meeting's multiplier).
CurveYields project_close(const Engine& engine, double market_return,
                          market::MarketVarianceState state,
                          const std::optional<market::IndexVarianceSums>& index_sums,
                          const economy::CycleMemory& cycle, PolicyMemory& policy) {
    const ModelParams& p = engine.params;
    const economy::EconomyState& e = engine.economy;
    const VolatilityStates& vol = engine.volatility;

    // Tonight's close on copies, its level draw at zero. A VIX the caller set today makes the
    // close force the variance instead; the projection steps it as on any other day.
    double market_level = vol.market_vol_log_level;
    const MarketVolatilityStep step =
        step_market_volatility(engine, state, market_level, 0.0, close_model_vix(engine));
    state.close_day_scaled(p, step.model_vix, e.vix, step.scale);
    const double vix_level = next_vix_log_level(p, vol.vix_log_level, 0.0);

    // The macro step's preparation, reading the closed market, on copies of the records the
    // step moves.
    economy::EconomyState economy = e;
    economy::CentralBankState bank = engine.central_bank;
    policy = engine.policy;
    double index_variance = 0.0;
    if (index_sums.has_value()) {
        index_variance = market::index_variance_total(market::index_variance_terms_at(
            p, *index_sums, state.variance, state.previous_day_factor < 0.0));
    }
    const double correction = economy::vix_level_correction_at(p, vix_level);
    const double cycle_factor = economy::vix_cycle_factor_at(engine, step.cycle_log);
    const economy::AnchorMemories memories =
        economy::next_anchor_memories(engine, correction, index_variance, cycle_factor);
    economy::MacroParts parts{
        .params = p,
        .economy = economy,
        .bank = bank,
        .policy = policy,
        .cycle = cycle,
        .pins = engine.pending.macro_pins_today,
        .pinned_corporate_spread = engine.pending.pinned_corporate_spread,
        .vix_stress_memory = memories.stress,
    };
    const economy::HeldPins held = economy::remember_pins(engine);
    economy::track_market(parts, engine.roster);
    const economy::StepReadings readings{
        .market_return = market_return,
        .index_variance = index_variance,
        .vix_anchor_slow = memories.slow,
        .cycle_factor = cycle_factor,
        .level_correction = correction,
        .market_variance = state.variance,
        .intermeeting_return = economy.intermeeting_return,
        .treasury_policy_path = policy.treasury_policy_path,
    };
    // The calendar steps to the day the close will be given, never to the day label: a label
    // prices nothing.
    economy::DailyInputs in = economy::daily_inputs(
        engine, economy::close_shocks(market_return, engine.days.closing_day), readings);
    // The inputs price the multiplier before the nowcast moves (M0); the step prices it again
    // after (M1).
    if (in.spread_multiplier_after.has_value()) {
        in.spread_multiplier_after = economy::priced_spread_multiplier(p, cycle, e.cycle_phase);
    }

    // The rest of the step with every normal at zero and no chance event firing: the series
    // (the month's among them), the cycle, the bank with its meeting and the anticipation.
    QuietDraws quiet;
    economy::run_series_to_anticipation(parts, quiet, in, held, e.inflation_rate,
                                        e.corporate_bond_yield);
    return {economy.treasury_yield_2y, economy.treasury_yield_10y, economy.corporate_bond_yield};
}

// The index variance sums over the companies' variances after the close, which every node of
// a projection reads, over the constituents `scratch` was prepared with from `view`; absent
// when the identity is off, as nothing reads them then.
std::optional<market::IndexVarianceSums> closed_index_sums(
    const Engine& engine, const market::VolatilityView& view,
    std::span<const double> name_variances, market::IndexVarianceScratch& scratch) {
    if (engine.params.vix_level_identity == 0.0) return std::nullopt;
    return market::index_variance_sums_over(view, name_variances, scratch);
}

// The projection over the whole of `name_variances` at the nowcast of `cycle`, in storage of
// its own.
CurveYields project_close_at(const Engine& engine, double market_return,
                             const market::MarketVarianceState& state,
                             std::span<const double> name_variances,
                             const economy::CycleMemory& cycle) {
    PolicyMemory policy;
    make_policy_room(engine, policy);
    const market::VolatilityView view = volatility_view(engine);
    market::IndexVarianceScratch scratch;
    market::index_variance_prepare(view, scratch);
    return project_close(engine, market_return, state,
                         closed_index_sums(engine, view, name_variances, scratch), cycle, policy);
}

}  // namespace

CurveYields projected_close_yields(const Engine& engine, double market_return,
                                   market::MarketVarianceState state,
                                   std::span<const double> name_variances) {
    economy::CycleMemory cycle;
    predict_cycle(engine, cycle);
    return project_close_at(engine, market_return, state, name_variances, cycle);
}

CurveYields projected_close_yields(const Engine& engine, double market_return,
                                   market::MarketVarianceState state,
                                   std::span<const double> name_variances,
                                   const economy::PhaseTable& nowcast_after) {
    economy::CycleMemory cycle = engine.cycle;
    cycle.nowcast_weights = nowcast_after;
    return project_close_at(engine, market_return, state, name_variances, cycle);
}

CurveYields expected_close_yields(const Engine& engine, bool flat, double market_return,
                                  double market_move, double share) {
    LiveMarkScratch scratch;
    return expected_close_yields(engine, flat, market_return, market_move, share, scratch);
}

CurveYields expected_close_yields(const Engine& engine, bool flat, double market_return,
                                  double market_move, double share, LiveMarkScratch& scratch) {
    const ModelParams& p = engine.params;
    std::vector<double>& name_variances = scratch.name_variances;
    name_variances.clear();
    if (p.vix_level_identity != 0.0) {
        projected_name_variances_into(engine, flat, share, scratch.innovations, name_variances);
    }
    // One set of constituents serves the nodes' sums and today's index variance.
    const market::VolatilityView view = volatility_view(engine);
    market::index_variance_prepare(view, scratch.index);
    const std::optional<market::IndexVarianceSums> index_sums =
        closed_index_sums(engine, view, name_variances, scratch.index);

    market::MarketVarianceState state = engine.volatility.market_variance;
    PolicyMemory& policy = scratch.policy;
    make_policy_room(engine, policy);
    // The nowcast's prediction reads nothing of the market, so the nodes share it.
    economy::CycleMemory& cycle = scratch.cycle;
    predict_cycle(engine, cycle);
    const double d = share * state.variance;
    // A variance that is NaN leaves nothing to average over, like one of 0.
    if (!(d > 0.0)) {
        state.day_factor = market_move;
        return project_close(engine, market_return, state, index_sums, cycle, policy);
    }
    const double s = num_max(share * current_index_variance(engine, view, scratch.index), 0.0);
    CurveYields sum{};
    for (const double z : live_mark_nodes()) {
        state.day_factor = market_move + math::sqrt(d) * z;
        const CurveYields node = project_close(engine, market_return + math::sqrt(s) * z * 100.0,
                                               state, index_sums, cycle, policy);
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = sum[k] + node[k] / 8.0;
    }
    return sum;
}

void refresh_rate_live(Engine& engine, double share) {
    // The flat marks are tonight's close as if the market had not moved: taken once a day, at
    // the first refresh, and kept as the baseline every later refresh moves against.
    LiveMarkScratch& live = engine.scratch.live_marks;
    const CurveYields flat = engine.rate_live_marks.has_value()
                                 ? engine.rate_live_marks->flat
                                 : expected_close_yields(engine, true, 0.0, 0.0, 1.0, live);
    const double market_return = economy::market_return_pct(engine.roster);
    const CurveYields projected = expected_close_yields(
        engine, false, market_return, engine.volatility.market_variance.day_factor, share, live);
    engine.rate_live_marks = RateLiveMarks{flat, projected};
}

}  // namespace qv
