// The opening build. A freshly described market has no history, so before an engine is handed
// out its betas are normalised, its VIX anchor is set from the index its roster makes, its
// business cycle is placed, its economy plays a prehistory of whole days and, when the model
// asks, a re-keyed copy plays warm-up sessions whose settled states come back. The engine's own
// streams take only the draws of the cycle placement and the prehistory.

#include "engine/build.h"

#include "domain_bounds.h"
#include "economy/curve.h"
#include "economy/cycle.h"
#include "economy/daily.h"
#include "economy/publication.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/macro.h"
#include "engine/open.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "fair_value.h"
#include "hash.h"
#include "invariant.h"
#include "market/calendar.h"
#include "market/factor_vol.h"
#include "market/garch.h"
#include "market/index_var.h"
#include "numeric.h"
#include "outcome.h"
#include "portable_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv {

namespace {

using economy::CyclePhase;
using economy::PHASE_COUNT;

// The meeting spacing of the starting central bank: 45 days of 1440 minutes.
constexpr std::int64_t STARTING_MEETING_SPACING = 64800;
// Rounds of the per-name fixed-point iteration the opening anchor is read from.
constexpr int STATIONARY_ROUNDS = 32;
// The prehistory is a loop count. Its dial has no range check, so a bound keeps an absurd
// value from running for ever: a million days is four thousand years of 252 steps.
constexpr std::uint64_t MAX_BURN_IN_DAYS = 1'000'000;
constexpr std::uint64_t MAX_PREHISTORY_SESSIONS = 2520;
constexpr std::uint64_t MAX_CALENDAR_DAYS = 365;

// The warm-up copy's seed constants: the eight ASCII bytes PREHSURG for roots below 2^32, and
// the constant of the long form; its keys are mixed with the bytes PREHPREH.
constexpr std::uint64_t WARM_UP_SALT_LONG = 0x64360e83f8c4b15e;
constexpr std::uint64_t WARM_UP_SALT_SHORT = 0x5052454853555247;
constexpr std::uint64_t WARM_UP_KEY_SALT = 0x5052454850524548;
constexpr std::uint32_t WARM_UP_SEQUENCE_LONG = 1024;
constexpr std::uint32_t WARM_UP_SEQUENCE_SHORT = 512;

// The warm-up session: 390 minutes from 9:30 on a Wednesday.
constexpr std::uint64_t WARM_UP_TICKS = market::SESSION_MINUTES;
constexpr std::uint64_t WARM_UP_DAY_OF_WEEK = 3;

// One day of the prehistory as the warm-up replays it.
struct PhaseAge {
    CyclePhase phase;
    double months;
};

// ---- 1. Beta normalisation ------------------------------------------------------------------

// Divides every constituent's beta by the roster's cap-weighted mean beta raised to the dial,
// so with the dial at 1 the index's beta is 1 and the market factor is the index's own move.
void normalise_betas(std::vector<TickCompany>& roster, double exponent) {
    const std::optional<double> factor = beta_normalisation(roster, exponent);
    if (!factor) return;
    for (TickCompany& company : roster) {
        if (!is_beta_constituent(company)) continue;
        company.stock.beta = *factor * company.stock.beta.value_or(1.0);
    }
}

// ---- 5. The opening VIX anchor --------------------------------------------------------------

// A name's expected squared daily return at GARCH variance `v`: the market, sector and
// idiosyncratic terms of the index law for an index of this one name, scaled to the day by
// the intraday variance factor as the ticks scale their minute moves.
double name_day_variance(const ModelParams& p, market::IndexName name, double v,
                         std::span<const double> sector_sigmas, double market_variance) {
    name.weight = 1.0;
    name.variance = v;
    const market::IndexVarianceTerms terms = market::index_conditional_variance_terms_with_states(
        p, std::span<const market::IndexName>(&name, 1), sector_sigmas, {}, {}, market_variance,
        1.0, 0.0, 1.0, false);
    return (terms.market + terms.sector + terms.idiosyncratic) * market::intraday_variance_factor();
}

// The name's stationary GARCH variance. The close's single GJR update reverts to the base
// variance b with persistence β; under symmetric shocks its mean square is the day variance
// above, of which the negative half carries γ. So the fixed point is
//     v = clamp(ω + (α + γ/2) E[r²](v) + β v, b × floor, b × ceiling),
// ω as the close takes it (sector-scaled or not), reached from b in a fixed number of rounds.
// The VIX couplings are 1 here: the stationary point is the one where the VIX is at its anchor.
double stationary_name_variance(const ModelParams& p, const market::IndexName& name, double base,
                                std::span<const double> sector_sigmas, double market_variance) {
    const double alpha = p.garch_alpha;
    const double half_gamma = p.garch_gamma / 2.0;
    const double beta = market::garch_beta_for(p, name.cap);
    const double persistence = alpha + beta + half_gamma;
    const double scaled = p.garch_omega_sector_scaled;
    const double omega = scaled == 0.0 ? p.garch_omega
                                       : scaled * base * nan_max(1.0 - persistence, 0.0) +
                                             (1.0 - scaled) * p.garch_omega;
    double v = base;
    for (int round = 0; round < STATIONARY_ROUNDS; ++round) {
        const double r2 = name_day_variance(p, name, v, sector_sigmas, market_variance);
        const double next = omega + (alpha + half_gamma) * r2 + beta * v;
        v = nan_max(nan_min(next, base * p.garch_ceiling_multiple), base * p.garch_floor_multiple);
    }
    return v;
}

// ---- 6. Durations ---------------------------------------------------------------------------

// The first meeting keeps its 45 days as a share of the year on a shorter calendar.
void fit_first_meeting(Engine& engine) {
    const double days_per_year = engine.params.macro_calendar_days_per_year;
    economy::CentralBankState& bank = engine.central_bank;
    if (days_per_year == 365.0 ||
        bank.next_meeting_date - bank.last_meeting_date != STARTING_MEETING_SPACING) {
        return;
    }
    const auto year = static_cast<std::int64_t>(to_count(days_per_year, MAX_CALENDAR_DAYS));
    bank.next_meeting_date = bank.last_meeting_date + year * 45 / 365 * market::MINUTES_PER_DAY;
}

// The per-step exit rates and the stationary credit-spread multiplier of the live cycle. The
// days per month are the daily step's own (cycle_hazard_params), so the rates are per step of
// the calendar the step runs.
void set_stationary_cycle(Engine& engine) {
    const economy::PhaseDurations durations =
        economy::stationary_phase_shares_for(economy::cycle_hazard_params(engine.params, false));
    double multiplier = 0.0;
    for (std::size_t q = 0; q < PHASE_COUNT; ++q) {
        const double d = durations.steps[q];
        engine.cycle.exit_rates[q] = d > 0.0 ? num_min(1.0, 1.0 / d) : 0.0;
        multiplier = multiplier + d / durations.sum * economy::PHASE_CREDIT_SPREAD_MULTIPLIER[q];
    }
    engine.cycle.stationary_spread_multiplier = multiplier;
}

// ---- 7. Opening cycle phase -----------------------------------------------------------------

// Places the cycle at a phase drawn by its stationary share and an age drawn from the phase's
// survival curve, so the economy opens as a random day of a long-running cycle.
void place_cycle(Engine& engine) {
    const economy::CycleHazardParams cycle = economy::cycle_hazard_params(engine.params, true);
    const economy::PhaseDurations durations = economy::stationary_phase_shares_for(cycle);
    GameRng& rng = engine.generators.stream(DrawStream::economy);
    rng.label(DrawSite::economy_cycle, 0);
    const double u = rng.next_f64();
    const double u2 = rng.next_f64();

    std::optional<CyclePhase> drawn;
    double running = 0.0;
    for (std::size_t q = 0; q < PHASE_COUNT && !drawn; ++q) {
        running = running + durations.steps[q];
        if (u <= running / durations.sum) drawn = static_cast<CyclePhase>(q);
    }
    // Durations are sums of survivals from 1, so the last phase's share reaches 1 and some
    // phase is always drawn; a patched draw above 1 keeps the economy's phase.
    if (!drawn) return;
    const double duration = durations.steps[economy::phase_index(*drawn)];
    economy::SurvivalWalk walk;
    while (!(u2 <= walk.sum / duration)) {
        if (!economy::advance_survival_walk(walk, cycle, *drawn)) break;
    }
    engine.economy.cycle_phase = *drawn;
    engine.economy.months_in_current_phase = static_cast<double>(walk.step) / cycle.days_per_month;
}

// ---- 8. Macro prehistory --------------------------------------------------------------------

// Plays `days` macro days with no market: no shocks, sigma 1, market return 0, day d at minute
// 1440 d. The build's own draws count on no draw counter. Returns each day's phase and age
// when `record` is set.
std::vector<PhaseAge> play_prehistory(Engine& engine, std::uint64_t days, bool record) {
    std::vector<PhaseAge> history;
    if (record) history.reserve(static_cast<std::size_t>(days));
    GameRng& slot = engine.generators.stream(DrawStream::economy);
    GameRng rng = std::move(slot);
    Counting draws(rng);
    for (std::uint64_t d = 1; d <= days; ++d) {
        const auto day = static_cast<std::int64_t>(d);
        const economy::MacroShocks shocks{1.0, 0.0, day, day * market::MINUTES_PER_DAY};
        (void)economy::advance_day_with(engine, draws, shocks);
        if (record) {
            history.push_back(
                PhaseAge{engine.economy.cycle_phase, engine.economy.months_in_current_phase});
        }
    }
    slot = std::move(rng);
    return history;
}

// Puts the prehistory behind day 0. Every day or minute stamp the steps left moves back by the
// days played: a stamp left in the live future would freeze what it dates (an emergency
// meeting waits 21 days after the last one; GDP releases wait for their day and must stay in
// release order).
void shift_stamps_to_day_zero(Engine& engine, std::uint64_t days) {
    const auto n = static_cast<std::int64_t>(days);
    economy::CentralBankState& bank = engine.central_bank;
    bank.last_meeting_date = bank.last_meeting_date - n * market::MINUTES_PER_DAY;
    bank.next_meeting_date = bank.next_meeting_date - n * market::MINUTES_PER_DAY;
    engine.economy.oil_last_opec_day = engine.economy.oil_last_opec_day - n;
    economy::shift_publication_days(engine, n);
}

// ---- 10 and 11. Warm-up ---------------------------------------------------------------------

void rekey_for_warm_up(Engine& clone, std::uint64_t root) {
    EngineGenerators& generators = clone.generators;
    for (std::uint32_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        generators.streams[k] = warm_up_generator(root, k);
    }
    generators.cycle_nowcast_rng = warm_up_generator(root, CYCLE_NOWCAST_GENERATOR);
    generators.earnings_key = mix(generators.earnings_key ^ WARM_UP_KEY_SALT);
    generators.publication_key = mix(generators.publication_key ^ WARM_UP_KEY_SALT);
}

// The prehistory day warm-up session `i` of `sessions` replays: the record aligned to its end.
const PhaseAge& replayed_day(const std::vector<PhaseAge>& history, std::uint64_t i,
                             std::uint64_t sessions) {
    const std::uint64_t back = sessions - i;
    return back <= history.size() ? history[history.size() - back] : history.front();
}

// Plays the warm-up sessions on `clone`: volatility 1, no news, impacts, flows or fills; the
// day is opened before and closed (with its macro step) after each session. Polls `cancel`
// before each session; cancelled leaves the clone part-played, for the caller to drop.
Completion play_warm_up(Engine& clone, std::uint64_t sessions,
                        const std::vector<PhaseAge>& history, const CancelHook& cancel) {
    const std::vector<double> base_variances = sector_base_variances(clone);
    SessionRequest request;
    request.sector_base_variances = base_variances;
    request.hour = 9;
    request.minute = 30;
    request.day_of_week = WARM_UP_DAY_OF_WEEK;
    request.ticks = WARM_UP_TICKS;
    for (std::uint64_t i = 0; i < sessions; ++i) {
        if (cancel.stop_requested()) return Completion::cancelled;
        const auto day = static_cast<std::int64_t>(i);
        set_day(clone, day);
        set_elapsed_days(clone, day);
        set_closing_day(clone, day + 1);
        if (!history.empty()) {
            const PhaseAge& replayed = replayed_day(history, i, sessions);
            clone.economy.cycle_phase = replayed.phase;
            clone.economy.months_in_current_phase = replayed.months;
        }
        open_market(clone);
        // Only the settled state is carried back, so no tape is written. The session does not
        // close, so nothing here can be refused.
        const Outcome<SessionOutcome> played = run_session_without_tape(clone, request);
        QV_ASSERT(played.ok());
        close_day(clone);
    }
    return Completion::finished;
}

// ---- 12. Copy-back --------------------------------------------------------------------------

// The credit spread the corporate yield carries at the engine's multiplier, equity gap and VIX,
// by the daily corporate-yield rule, in its order: the copy-back's change of spread stands for
// a day's change passed through that rule, not for a meeting's reset. The priced multiplier
// where one is priced, else the phase's.
double carried_credit_spread(const Engine& engine, const economy::DailyInputs& in) {
    const ModelParams& p = engine.params;
    const economy::EconomyState& e = engine.economy;
    const bool priced = p.cycle_nowcast_accuracy != 0.0 || p.corporate_spread_cycle != 0.0;
    const double multiplier =
        priced ? economy::priced_spread_multiplier(engine, e.cycle_phase)
               : economy::PHASE_CREDIT_SPREAD_MULTIPLIER[economy::phase_index(e.cycle_phase)];
    return economy::credit_spread(in, multiplier, e.spread_equity_gap, e.vix);
}

// Copies a per-name column over its first `count` entries; a shorter column keeps its length.
template <class Column>
void copy_prefix(Column& to, const Column& from, std::size_t count) {
    const std::size_t shared = std::min({count, to.size(), from.size()});
    std::copy_n(from.begin(), shared, to.begin());
}

// Takes the warm-up's settled states. Beyond the index variance, the VIX memories and the
// names' GARCH variances, each state below comes back only while its mechanism is on: the
// cascade behind each GARCH variance, the sector, idiosyncratic, jump-excitation, stress and
// volume states, the cycle nowcast's belief, the credit spread's equity gap and, with
// `market_prehistory_valuation`, each name's mispricing as the opening carry. Generators,
// roster order, prices and parameters stay the engine's.
void copy_back(Engine& engine, const Engine& clone) {
    const ModelParams& p = engine.params;
    VolatilityStates& vol = engine.volatility;
    const VolatilityStates& settled = clone.volatility;
    vol.market_variance = settled.market_variance;
    vol.market_vol_log_level = settled.market_vol_log_level;
    vol.vix_log_level = settled.vix_log_level;
    vol.vix_anchor_slow = settled.vix_anchor_slow;
    vol.vix_stress_memory = settled.vix_stress_memory;
    vol.market_vol_cycle_log = settled.market_vol_cycle_log;
    engine.economy.vix = clone.economy.vix;

    const std::size_t n = std::min(engine.roster.size(), clone.roster.size());
    const bool cascades = p.garch_cascade_components >= 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        TickStock& stock = engine.roster[i].stock;
        stock.garch_variance = clone.roster[i].stock.garch_variance;
        if (cascades) stock.garch_cascade = clone.roster[i].stock.garch_cascade;
    }
    if (p.sector_vol_alpha != 0.0 || p.sector_vol_beta != 0.0) {
        copy_prefix(vol.sector_variance, settled.sector_variance, vol.sector_variance.size());
    }
    if (p.idio_vol_alpha != 0.0 || p.idio_vol_beta != 0.0 || p.idio_vol_jump_bump != 0.0) {
        copy_prefix(engine.names.tick.idio_variance, clone.names.tick.idio_variance, n);
    }
    if (p.jump_idio_excitation != 0.0) {
        copy_prefix(engine.names.day.jump_excitation, clone.names.day.jump_excitation, n);
    }
    if (p.universe_stress_weight != 0.0) vol.universe_stress = settled.universe_stress;
    if (p.volume_persistence != 0.0 || p.volume_innovation_sigma != 0.0) {
        vol.volume_state = settled.volume_state;
    }
    if (p.volume_idio_persistence != 0.0 || p.volume_idio_sigma != 0.0) {
        copy_prefix(engine.names.tick.volume_idio, clone.names.tick.volume_idio, n);
    }
    if (p.cycle_nowcast_accuracy != 0.0) engine.cycle.nowcast_weights = clone.cycle.nowcast_weights;
    if (p.corporate_spread_equity_gain != 0.0 || p.cycle_equity_hazard != 0.0) {
        engine.economy.spread_equity_gap = clone.economy.spread_equity_gap;
    }
    if (p.market_prehistory_valuation != 0.0) {
        std::vector<double>& carry = engine.names.day.opening_carry;
        carry.assign(engine.roster.size(), NaN);
        for (std::size_t i = 0; i < n; ++i) {
            carry[i] = clone.roster[i].stock.mispricing_s.value_or(NaN);
        }
    }
}

// Takes the warm-up's states, refreshes the anticipation and, with the anticipation on, moves
// the corporate yield by the change of the credit spread the copy-back made: the spread of the
// daily corporate-yield rule before and after (each side within [0.8, 6]), as if the day's
// change of multiplier, equity gap and VIX had passed through that rule.
void take_warm_up(Engine& engine, const Engine& clone) {
    const ModelParams& p = engine.params;
    const economy::DailyInputs in =
        economy::daily_inputs(engine, economy::MacroShocks{1.0, 0.0, 0, 0}, 0.0, 0.0,
                              engine.volatility.vix_anchor_slow, 1.0);
    const double spread_before = carried_credit_spread(engine, in);
    copy_back(engine, clone);
    economy::refresh_earnings_anticipation(engine);
    if (p.earnings_anticipation_half_life > 0.0 && p.earnings_cycle_depth != 0.0) {
        const double change = carried_credit_spread(engine, in) - spread_before;
        engine.economy.corporate_bond_yield = engine.economy.corporate_bond_yield + change;
    }
}

}  // namespace

// ---- The build ------------------------------------------------------------------------------

double opening_vix_anchor(const Engine& engine) {
    const ModelParams& p = engine.params;
    const market::VolatilityView view = volatility_view(engine);
    std::vector<market::IndexName> names = market::index_variance_names_with(view, {});
    const std::vector<double> bases = sector_base_variances(engine);
    const double mv = engine.volatility.market_variance.variance;
    // At the stationary point the VIX sits at its anchor, where the sector coupling is 1.
    const std::vector<double> sigmas(engine.sectors.size(), p.sector_factor_sigma);
    // The constituents are the index members in roster order, so they pair up with the roster.
    std::size_t k = 0;
    for (std::size_t i = 0; i < engine.roster.size() && k < names.size(); ++i) {
        if (!market::is_index_constituent(engine.roster[i])) continue;
        names[k].variance = stationary_name_variance(p, names[k], bases[i], sigmas, mv);
        ++k;
    }
    const std::size_t sector_count = engine.sectors.size();
    const double scale = market::intraday_variance_factor();
    double v = market::index_conditional_variance(p, names, sector_count, false, mv,
                                                  p.sector_factor_sigma, scale);
    if (p.market_beta_down_asym_lag != 0.0) {
        const double lagged = market::index_conditional_variance(p, names, sector_count, true, mv,
                                                                 p.sector_factor_sigma, scale);
        v = (v + lagged) / 2.0;
    }
    const double level = economy::identity_vix(p, 1.0, v);
    // Dials of any size scale the index's variance, so a level past the anchor's domain is held
    // at its edge.
    return std::isfinite(level) && level > 0.0
               ? saturated(level, SMALLEST_VIX_ANCHOR, LARGEST_VIX)
               : p.market_vol_vix_anchor;
}

GameRng warm_up_generator(std::uint64_t root, std::uint32_t k) {
    constexpr std::uint64_t two_pow_32 = std::uint64_t{1} << 32;
    if (root >= two_pow_32) {
        // The long derivation's seed is mix(root XOR C_k) itself.
        const std::uint64_t base = derive(root, k).seed;
        return GameRng::seeded(mix(base ^ WARM_UP_SALT_LONG), WARM_UP_SEQUENCE_LONG + k);
    }
    const std::uint64_t base = mix((root << 32) + k);
    return GameRng::seeded(mix(base ^ WARM_UP_SALT_SHORT) >> 32, WARM_UP_SEQUENCE_SHORT + k);
}

bool is_beta_constituent(const TickCompany& company) {
    return market::is_index_constituent(company) &&
           company.stock.market_cap < std::numeric_limits<double>::infinity();
}

std::optional<double> beta_normalisation(std::span<const TickCompany> roster, double exponent) {
    if (exponent == 0.0) return std::nullopt;
    economy::CapWeighted mean;
    for (const TickCompany& company : roster) {
        if (!is_beta_constituent(company)) continue;
        mean.add(company.stock.beta.value_or(1.0), company.stock.market_cap);
    }
    if (!(mean.weights > 0.0)) return std::nullopt;
    const double m = mean.mean();
    if (!std::isfinite(m) || !(m > 0.0)) return std::nullopt;
    return exponent == 1.0 ? 1.0 / m : math::pow(m, -exponent);
}

Engine build_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                          const economy::EconomyState& economy,
                          const economy::CentralBankState& central_bank,
                          std::vector<std::string> sectors, const ModelParams& params,
                          bool default_macro) {
    return never_cancelled(build_from_opening(seed, std::move(roster), economy, central_bank,
                                              std::move(sectors), params, default_macro,
                                              CancelHook{}));
}

std::optional<Engine> build_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                         const economy::EconomyState& economy,
                                         const economy::CentralBankState& central_bank,
                                         std::vector<std::string> sectors,
                                         const ModelParams& params, bool default_macro,
                                         const CancelHook& cancel) {
    const ModelParams& p = params;
    normalise_betas(roster, p.market_beta_normalise);
    Engine engine =
        assemble_engine(seed, std::move(roster), economy, central_bank, std::move(sectors), p);

    // The opening anchor lives in the engine's anchor field and not in its parameter copy: the
    // copy stays the caller's, so the fingerprint still names the model the caller chose, and
    // a snapshot restores onto any engine built from the same model.
    if (p.vix_level_identity != 0.0) engine.volatility.vix_anchor = opening_vix_anchor(engine);

    fit_first_meeting(engine);
    set_stationary_cycle(engine);

    const std::uint64_t burn_in_days = to_count(p.macro_burn_in_days, MAX_BURN_IN_DAYS);
    const std::uint64_t sessions = to_count(p.market_prehistory_sessions, MAX_PREHISTORY_SESSIONS);
    // The economy runs without a market from here to the end of the prehistory.
    engine.cycle.in_opening = true;
    // A drawn phase needs the prehistory behind it: without one the economy would open with
    // the starting series of one phase (its VIX, growth target, sentiment) in another.
    if (p.cycle_stationary_opening != 0.0 && default_macro && burn_in_days > 0) {
        place_cycle(engine);
    }
    std::vector<PhaseAge> history;
    if (burn_in_days > 0) {
        history = play_prehistory(engine, burn_in_days, sessions > 0);
        shift_stamps_to_day_zero(engine, burn_in_days);
        engine.cycle.nowcast_weights = {};
        engine.cycle.nowcast_weights[economy::phase_index(engine.economy.cycle_phase)] = 1.0;
        // Earnings restate against the output the live run starts from.
        engine.policy.nominal_output_base = nominal_output_base_of(engine.economy);
    }
    engine.cycle.in_opening = false;
    economy::refresh_earnings_anticipation(engine);

    if (sessions > 0) {
        Engine clone = engine;
        rekey_for_warm_up(clone, seed);
        // The warm-up is the long part of a build, so it alone polls; a cancelled build drops
        // the engine and its clone, and the caller gets nothing half-built.
        if (play_warm_up(clone, sessions, history, cancel) == Completion::cancelled) {
            return std::nullopt;
        }
        take_warm_up(engine, clone);
    }
    return engine;
}

}  // namespace qv
