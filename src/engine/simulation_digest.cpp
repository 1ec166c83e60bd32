#include "engine/simulation_digest.h"

#include "economy/state.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/opening_cache.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "message_format.h"
#include "params.h"
#include "sectors.h"
#include "sha256.h"
#include "universe.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

Refusal non_finite(const std::string& what, double value) {
    return validation_refusal("the fixed simulation ended with a non-finite " + what + ": " +
                              render_number(value));
}

// Refuses, with std::bad_alloc, a roster or a session tape that no vector can hold, so such a
// size fails before the engine is built; an allocation that fails later throws the same.
void check_sizes(const FixedSimulation& run, const std::vector<TickCompany>& roster) {
    if (run.size > roster.max_size()) throw std::bad_alloc();
    std::uint64_t cells = 0;
    if (run.days > 0 && (__builtin_mul_overflow(run.ticks, run.size, &cells) ||
                         cells > std::vector<double>().max_size())) {
        throw std::bad_alloc();
    }
}

// The simulation, polling `cancel` as fixed_simulation_digest describes: nothing when it asked
// to stop, the part-run engine dropped.
Outcome<std::optional<Engine>> simulate(const FixedSimulation& run, const CancelHook& cancel) {
    const std::optional<ModelParams> params = ModelParams::preset(run.preset);
    if (!params) return validation_refusal("unknown preset " + quote_name(run.preset));

    std::vector<TickCompany> roster;
    check_sizes(run, roster);
    roster.reserve(run.size);
    for (const GeneratedInstrument& row : random_universe(run.size, run.universe_seed)) {
        roster.push_back(to_tick_company(to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sectors;
    for (const SectorSpec& sector : SECTORS) sectors.emplace_back(sector.key);

    const economy::EconomyState economy = economy::create_initial_economy_state({});
    // The bank's defaults are the probe's start: meetings at minute 0 and 64800, targets of 2
    // and 4 percent, no QE, a neutral score and guidance "as appropriate".
    const economy::CentralBankState central_bank{};
    std::optional<Engine> built = with_params_from_opening(
        run.seed, std::move(roster), economy, central_bank, std::move(sectors), *params, true,
        true, cancel);
    if (!built) return std::optional<Engine>();
    Engine& engine = *built;

    SessionBuffer buffer;
    SessionRequest request;
    request.hour = 9;
    request.minute = 30;
    request.day_of_week = 3;
    request.ticks = run.ticks;
    request.volatility = 1.0;
    for (std::uint64_t d = 0; d < run.days; ++d) {
        if (d > 0 && cancel.stop_requested()) return std::optional<Engine>();
        // Day numbers are signed in the engine; a count past INT64_MAX days cannot finish anyway.
        const auto day = static_cast<std::int64_t>(d);
        set_day(engine, day);
        set_elapsed_days(engine, day);
        set_closing_day(engine, day + 1);
        open_market(engine);
        // With the tape checked above, the session's one refusal left is an unallocatable tape.
        const Outcome<SessionOutcome> ran = run_session(engine, request, buffer, cancel);
        if (!ran.ok()) throw std::bad_alloc();
        if (ran.value().status == SESSION_CANCELLED) return std::optional<Engine>();
        close_day(engine);
    }
    return built;
}

}  // namespace

Outcome<Engine> run_fixed_simulation(const FixedSimulation& run) {
    Outcome<std::optional<Engine>> ran = simulate(run, CancelHook{});
    if (!ran.ok()) return ran.refusal();
    return never_cancelled(std::move(ran).value());
}

Outcome<std::string> simulation_digest(const Engine& engine) {
    Sha256 hasher;
    for (const TickCompany& company : engine.roster) {
        if (!std::isfinite(company.stock.price)) {
            return non_finite("price of " + company.id, company.stock.price);
        }
        hasher.update_f64_bits(company.stock.price);
    }
    const economy::EconomyState& state = engine.economy;
    const std::array<std::pair<const char*, double>, 5> macro = {{
        {"vix", state.vix},
        {"federal_funds_rate", state.federal_funds_rate},
        {"inflation_rate", state.inflation_rate},
        {"corporate_bond_yield", state.corporate_bond_yield},
        {"fear_greed_index", state.fear_greed_index},
    }};
    for (const auto& [name, value] : macro) {
        if (!std::isfinite(value)) return non_finite(name, value);
        hasher.update_f64_bits(value);
    }
    return lower_hex(hasher.finish());
}

Outcome<std::string> fixed_simulation_digest(const FixedSimulation& run) {
    const Outcome<Engine> ran = run_fixed_simulation(run);
    if (!ran.ok()) return ran.refusal();
    return simulation_digest(ran.value());
}

Outcome<std::optional<std::string>> fixed_simulation_digest(const FixedSimulation& run,
                                                            const CancelHook& cancel) {
    const Outcome<std::optional<Engine>> ran = simulate(run, cancel);
    if (!ran.ok()) return ran.refusal();
    if (!ran.value().has_value()) return std::optional<std::string>();
    const Outcome<std::string> digest = simulation_digest(*ran.value());
    if (!digest.ok()) return digest.refusal();
    return std::optional<std::string>(digest.value());
}

}  // namespace qv
