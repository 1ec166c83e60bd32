#pragma once
// Fixtures of the opening tests: a small opening, a reduced model whose build takes a few
// milliseconds, and a digest of an engine's state for comparing engines reached by different
// routes.

#include "cancel_hook.h"
#include "economy/state.h"
#include "engine/build.h"
#include "engine/engine.h"
#include "engine/opening_cache.h"
#include "message_format.h"
#include "params.h"
#include "presets.h"
#include "sectors.h"
#include "sha256.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

/// What a build takes besides the seed.
struct Opening {
    std::vector<TickCompany> roster;
    economy::EconomyState economy;
    economy::CentralBankState central_bank;
    std::vector<std::string> sectors;  // the twelve SECTORS keys
    ModelParams params;
};

/// The default model with a short prehistory: `burn_in_days` macro days and `sessions` warm-up
/// sessions, everything else as shipped.
inline ModelParams reduced_model(double burn_in_days = 40.0, double sessions = 2.0) {
    ModelParams params = *ModelParams::preset(DEFAULT_PRESET);
    params.macro_burn_in_days = burn_in_days;
    params.market_prehistory_sessions = sessions;
    return params;
}

/// The first `company_count` companies generated from `universe_seed`, the default economy and
/// central bank, the twelve sector keys and `params`.
inline Opening small_opening(std::size_t company_count, const ModelParams& params,
                             std::uint64_t universe_seed = 7) {
    Opening opening{
        .roster = {},
        .economy = economy::create_initial_economy_state({}),
        .central_bank = economy::CentralBankState{},
        .sectors = {},
        .params = params,
    };
    for (const GeneratedInstrument& row : random_universe(company_count, universe_seed)) {
        opening.roster.push_back(to_tick_company(to_instrument_init(row), opening.roster.size()));
    }
    for (const SectorSpec& sector : SECTORS) opening.sectors.emplace_back(sector.key);
    return opening;
}

/// build_from_opening of the opening, with the default macro flag.
inline Engine build(std::uint64_t seed, const Opening& o, bool default_macro = true) {
    return build_from_opening(seed, o.roster, o.economy, o.central_bank, o.sectors, o.params,
                              default_macro);
}

/// with_params_from_opening of the opening, default macro flag set.
inline Engine build_cached(std::uint64_t seed, const Opening& o, bool use_cache = true) {
    return with_params_from_opening(seed, o.roster, o.economy, o.central_bank, o.sectors, o.params,
                                    true, use_cache);
}

/// A cancel hook's poll counter: asks to stop at poll number `stop_at` (from 1), or never with
/// 0, and counts every poll.
struct StopAtPoll {
    std::uint64_t stop_at = 0;
    std::uint64_t polls = 0;

    CancelHook hook() { return CancelHook{&StopAtPoll::poll, this}; }
    static bool poll(void* self) {
        auto* const counter = static_cast<StopAtPoll*>(self);
        counter->polls = counter->polls + 1;
        return counter->polls == counter->stop_at;
    }
};

namespace digest_detail {

inline void put(std::string& out, double value) {
    out += render_plain_number(value);
    out += ',';
}
inline void put(std::string& out, const std::optional<double>& value) {
    if (value.has_value()) {
        put(out, *value);
    } else {
        out += "none,";
    }
}
inline void put_count(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
    out += ',';
}
inline void put(std::string& out, const GameRng& rng) {
    const RngParts parts = rng.parts();
    put(out, parts.spare);
    put_count(out, parts.state);
    put_count(out, parts.increment);
    put_count(out, parts.uniforms);
    put_count(out, parts.normals);
}
template <std::size_t N>
inline void put(std::string& out, const std::array<double, N>& row) {
    for (const double value : row) put(out, value);
}

}  // namespace digest_detail

/// SHA-256 (hex) over the engine's market and macro state: every field of the roster, economy,
/// central bank and parameters, the generators' positions and keys, the volatility, crisis,
/// cycle and policy memories, the day counters and every per-name column. Two engines with the
/// same digest hand the same future to their caller.
inline std::string engine_digest(const Engine& e) {
    using digest_detail::put;
    using digest_detail::put_count;
    std::string out =
        opening_cache::key_text(0, e.roster, e.economy, e.central_bank, e.sectors, e.params, true);
    out += "|generators:";
    for (const GameRng& rng : e.generators.streams) put(out, rng);
    put(out, e.generators.cycle_nowcast_rng);
    put_count(out, e.generators.earnings_key);
    put_count(out, e.generators.publication_key);
    put_count(out, e.generators.draws_consumed());

    out += "|volatility:";
    const VolatilityStates& v = e.volatility;
    const market::MarketVarianceState& m = v.market_variance;
    put(out, m.smoothed_vix);
    for (const double value :
         {m.variance, m.day_factor, m.fast, m.slow, m.previous_day_factor, m.leverage_memory,
          v.market_vol_log_level, v.vix_log_level, v.vix_anchor, v.vix_anchor_slow,
          v.vix_stress_memory, v.sector_target_day, v.volume_state, v.universe_stress,
          v.night_market_factor}) {
        put(out, value);
    }
    put(out, v.market_vol_cycle_log);
    for (const double value : v.sector_variance) put(out, value);
    for (const double value : v.sector_day_factor) put(out, value);

    out += "|cycle:";
    const CycleMemory& c = e.cycle;
    put(out, c.nowcast_weights);
    put(out, c.exit_rates);
    for (const double value :
         {c.stationary_spread_multiplier, c.anticipation_drift, c.anticipation_raw}) {
        put(out, value);
    }
    for (const economy::CyclePhase phase : c.cycle_history) put_count(out, phase_index(phase));
    for (const PendingGdp& pending : c.gdp_publication.pending) {
        put_count(out, static_cast<std::uint64_t>(pending.release_day));
        put(out, pending.figure);
    }
    put(out, c.gdp_publication.published);
    put_count(out, static_cast<std::uint64_t>(c.gdp_publication.quarter));
    put_count(out, c.gdp_publication.count);
    put(out, c.gdp_publication.sum);
    for (const PendingPhase& pending : c.cycle_publication.pending) {
        put_count(out, static_cast<std::uint64_t>(pending.close));
        put_count(out, phase_index(pending.phase));
    }
    put_count(out, c.cycle_publication.key);
    put_count(out, phase_index(c.cycle_publication.published));
    put_count(out, phase_index(c.cycle_publication.last_true));
    put_count(out, static_cast<std::uint64_t>(c.cycle_publication.closes));
    put_count(out, c.cycle_publication.turns);
    put_count(out, c.in_opening ? 1 : 0);

    out += "|policy:";
    const PolicyMemory& p = e.policy;
    for (const double value :
         {p.fed_stress_vix_max, p.fed_stress_hold_age, p.treasury_policy_path,
          p.policy_anticipation_priced, p.market_day_scale, p.nominal_output_base,
          p.vix_target_premium.points, p.vix_target_premium.half_life}) {
        put(out, value);
    }
    put(out, p.vix_target_floor);
    if (p.fed_drawdown.has_value()) {
        for (const double value : p.fed_drawdown->returns) put(out, value);
        put(out, p.fed_drawdown->mcap_prev);
    }

    out += "|days:";
    put_count(out, static_cast<std::uint64_t>(e.days.current_day));
    put_count(out, static_cast<std::uint64_t>(e.days.elapsed_days));
    put_count(out, e.days.day_marks.size());
    put_count(out, e.crisis.crisis_in_episode ? 1 : 0);
    put_count(out, e.crisis.crisis_sessions_under);

    out += "|names:";
    e.names.for_each_column([&out](const auto& column, const auto&, ColumnExtent) {
        put_count(out, column.size());
        for (const auto& entry : column) put(out, entry);
    });
    return lower_hex(sha256(out));
}

}  // namespace qv::test
