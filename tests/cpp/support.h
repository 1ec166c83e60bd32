#pragma once
// Small fixtures shared by the C++ tests.

#include "economy/state.h"
#include "engine/engine.h"
#include "engine/macro.h"
#include "market/price_model.h"
#include "params.h"
#include "sectors.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// Defined by AddressSanitizer's runtime, when the program links it.
extern "C" void __asan_init() __attribute__((weak));

namespace qv::test {

/// Whether the program runs under AddressSanitizer. Asked at run time: the test objects are
/// compiled once, without the sanitizers' macros, for the plain and the sanitized test programs.
inline bool under_address_sanitizer() { return __asan_init != nullptr; }

/// A company at `price` with nothing optional set but a daily volume of 100, one quote unit:
/// no capitalisation puts it in the 30-basis-point tier, and without beta or sector volatility
/// its risk factor is 1.
inline market::MicroView plain_company(double price) {
    return market::MicroView{
        .id = "ACME-0",
        .price = price,
        .sector_volatility = std::nullopt,
        .shares_outstanding = std::nullopt,
        .market_cap = 0.0,
        .beta = std::nullopt,
        .short_interest = std::nullopt,
        .float_shares = std::nullopt,
        .volume = std::nullopt,
        .avg_volume = 100.0,
        .maker_inventory = std::nullopt,
    };
}

/// Everything one minute of the price model reads besides the roster, owning what the inputs'
/// spans point into: the default model, two sectors, no news, flow or pending moves.
struct MinuteScene {
    ModelParams params = *ModelParams::preset(DEFAULT_PRESET);
    economy::EconomyState economy = economy::create_initial_economy_state({});
    std::vector<std::string_view> sectors{"technology", "energy"};
    std::vector<market::NewsEvent> news;
    std::vector<market::NewsImpact> impacts;
    std::vector<market::TickerVolume> flows;
    std::vector<double> sector_sigmas;
    std::vector<double> jump_move;
    std::vector<double> volume_multiplier;
    std::vector<double> extra_drift;
    double market_sigma_ratio = 1.0;  // the market sigma now over `market_factor_sigma`
    double forced_flow_room = 1.0;
    double volume_state = 0.0;
    bool down_lag_flag = false;

    market::MarketTickInputs inputs(market::MarketStatus phase, double day_fraction = 0.5) const {
        return market::MarketTickInputs{
            .params = params,
            .economy = economy,
            .news = news,
            .news_impacts = impacts,
            .order_volumes = flows,
            .sectors = sectors,
            .sector_sigmas = sector_sigmas,
            .jump_move = jump_move,
            .volume_multiplier = volume_multiplier,
            .extra_drift = extra_drift,
            .day_fraction = day_fraction,
            .idio_scale = 1.0,
            .previous_day_factor = 0.0,
            .day_factor_net = 0.0,
            .forced_flow_room = forced_flow_room,
            .market_sigma = market_sigma_ratio * params.market_factor_sigma,
            .market_day_scale = 1.0,
            .vix_anchor = 18.0,
            .universe_stress = 0.0,
            .volume_state = volume_state,
            .nominal_output_base = economy.gdp * economy.cpi,
            .elapsed_days = 10,
            .vol_cycle_factor = 1.0,
            .phase = phase,
            .down_lag_flag = down_lag_flag,
        };
    }
};

/// An engine from the assembly alone (no prehistory, no warm-up, no stream drawn) over the
/// first `company_count` (0 to 5) companies of the universe generated from `universe_seed`,
/// with the default economy and central bank and the twelve sector keys.
inline Engine assembled_engine(std::size_t company_count, const ModelParams& params,
                               std::uint64_t seed = 42, std::uint64_t universe_seed = 7) {
    std::vector<TickCompany> roster;
    for (const GeneratedInstrument& row : random_universe(company_count, universe_seed)) {
        roster.push_back(to_tick_company(to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sector_keys;
    for (const SectorSpec& sector : SECTORS) sector_keys.emplace_back(sector.key);
    return assemble_engine(seed, std::move(roster), economy::create_initial_economy_state({}),
                           economy::CentralBankState{}, std::move(sector_keys), params);
}

}  // namespace qv::test

// ---- Driving an engine through days and into the states snapshots and hashes cover ----------

#include "agent_book.h"
#include "engine/book.h"
#include "engine/close.h"
#include "engine/columns.h"
#include "engine/open.h"
#include "engine/population_state.h"
#include "engine/tick.h"
#include "rates.h"
#include "snapshot/snapshot.h"

#include <optional>
#include <string_view>

namespace qv::test {

/// One minute of the regular session of a mid-week day: minute 0 is 9:30.
inline TickRequest session_minute(std::uint32_t minute) {
    TickRequest request;
    request.hour = 9 + (30 + minute) / 60;
    request.minute = (30 + minute) % 60;
    request.day_of_week = 3;
    return request;
}

/// Opens day `loop.day_count` as the binding does: the day label and the valuation clock
/// follow the day counter, then the open.
inline void open_test_day(Engine& engine, snapshot::DayLoop& loop) {
    set_day(engine, loop.day_count);
    set_elapsed_days(engine, loop.day_count);
    set_closing_day(engine, snapshot::day_count_after_close(loop));
    open_market(engine);
    loop.market_open = true;
}

/// Runs `count` session minutes from `first` (0 is 9:30) on the open day.
inline void tick_test_minutes(Engine& engine, std::uint32_t count, std::uint32_t first = 0) {
    for (std::uint32_t m = first; m < first + count; ++m) (void)tick(engine, session_minute(m));
}

/// Closes the open day with the macro step, as the binding does, and counts it (the count
/// saturates, as the binding's does).
inline void close_test_day(Engine& engine, snapshot::DayLoop& loop) {
    close_day(engine);
    loop.day_count = snapshot::day_count_after_close(loop);
    loop.market_open = false;
}

/// A whole day: open, `minutes` session minutes, close.
inline void run_test_day(Engine& engine, snapshot::DayLoop& loop, std::uint32_t minutes = 390) {
    open_test_day(engine, loop);
    tick_test_minutes(engine, minutes);
    close_test_day(engine, loop);
}

/// The three rate indices on their own terms.
inline void install_test_rates(Engine& engine) {
    set_rate_instruments(engine, spec_rate_instruments());
}

/// A population of one participant of every kind (two detectors, so they share a block), each
/// deciding every `interval` minutes but the crowd (every 30), the detectors' profiles in
/// buckets of `bucket` minutes. Precondition: the roster holds at least one company.
inline void install_test_population(Engine& engine, std::uint32_t interval = 1,
                                    std::uint32_t bucket = 5) {
    const auto member = [interval](const char* name, ParticipantKind kind) {
        Participant p;
        p.name = name;
        p.kind = kind;
        p.size = 1.0;
        p.rate = 1.0;
        p.interval = interval;
        return p;
    };
    Participant trend = member("t", ParticipantKind::trend);
    trend.lookback = 2;
    trend.scale = 1.0;
    Participant liquidity = member("l", ParticipantKind::liquidity);
    liquidity.half_life = 30.0;
    liquidity.scale = 1.0;
    liquidity.vix_calm = 15.0;
    liquidity.vix_stress = 40.0;
    Participant detector = member("d1", ParticipantKind::detector);
    detector.bucket = bucket;
    detector.lead = 10;
    detector.hold = 10;
    detector.memory = 5.0;
    detector.max_spread = 1e9;
    Participant second = detector;
    second.name = "d2";
    Participant crowd = member("c", ParticipantKind::crowd);
    crowd.interval = 30;
    crowd.lookback = 60;
    crowd.top_k = 1;
    crowd.recover = 0.5;
    const std::optional<Refusal> refused = set_population(
        engine, PopulationSpec{"test-population", {trend, liquidity, detector, second, crowd}});
    QV_ASSERT(!refused.has_value());
}

/// A waiting limit order of `agent` on company `index`, numbered from the book's sequence.
inline void place_test_order(Engine& engine, std::string_view agent, std::size_t index, Side side,
                             double quantity, double limit, RestMode mode = RestMode::queue) {
    BookState& book = engine.book;
    book.sequence += 1;
    book.orders.push_back(AgentOrder{
        .order_id = std::string(agent) + "-" + std::to_string(book.sequence),
        .agent = std::string(agent),
        .ticker = engine.roster[index].ticker,
        .side = side,
        .limit_price = limit,
        .quantity = quantity,
        .remaining = quantity,
        .sequence = book.sequence,
        .mode = mode,
    });
}

/// `agent` takes `quantity` from company `index`'s book at market: fills, flows and taken size;
/// with `refill`, its fills net against the impact memory first.
inline BookMeeting trade_as_agent(Engine& engine, std::string_view agent, std::size_t index,
                                  Side side, double quantity, bool refill = false) {
    const std::string order_id = std::string(agent) + "-market";
    return engine.meet_book_as(index, MeetOrder{.owner = agent,
                                                .order_id = order_id,
                                                .side = side,
                                                .quantity = quantity,
                                                .limit = std::nullopt,
                                                .price_at_limit = false,
                                                .refill = refill,
                                                .unrecorded = false});
}

/// Today's macro pins: the bit set, and the pinned corporate spread (pct) it carries while bit
/// 14 is on.
inline void pin_test_macro(Engine& engine, std::uint16_t pins, double corporate_spread = 0.0) {
    engine.pending.macro_pins_today = pins;
    engine.pending.pinned_corporate_spread = corporate_spread;
}

/// A VIX target premium of `points` decaying with `half_life` sessions, and a floor.
inline void set_test_vix_target(Engine& engine, double points, double half_life,
                                std::optional<double> floor) {
    engine.policy.vix_target_premium = VixTargetPremium{points, half_life};
    engine.policy.vix_target_floor = floor;
}

/// Patches two draws of the news and volume_idio streams and logs the market stream's draws.
inline void patch_and_log_test_draws(Engine& engine) {
    patch_draw(engine, DrawStream::news, DrawKind::uniform, 3, 0.25);
    patch_draw(engine, DrawStream::volume_idio, DrawKind::normal, 0, -1.5);
    enable_draw_log(engine, DrawStream::market, 0, 10);
}

}  // namespace qv::test

namespace qv::test {

/// Every dial a snapshot key, a hash item or a key gate reads.
inline constexpr double ModelParams::*SNAPSHOT_GATE_DIALS[] = {
    &ModelParams::vix_anchor_memory,
    &ModelParams::vix_level_identity,
    &ModelParams::fair_value_news_share,
    &ModelParams::fair_value_market_share,
    &ModelParams::opening_mispricing_sigma,
    &ModelParams::opening_market_sigma,
    &ModelParams::earnings_surprise_sigma,
    &ModelParams::earnings_session_sigma,
    &ModelParams::earnings_followthrough_sigma,
    &ModelParams::garch_cascade_components,
    &ModelParams::market_vol_leverage,
    &ModelParams::market_vol_cycle_ratio,
    &ModelParams::vix_stress_premium,
    &ModelParams::cycle_nowcast_accuracy,
    &ModelParams::fed_stress_cut,
    &ModelParams::fed_stress_hold,
    &ModelParams::treasury_path_pricing,
    &ModelParams::fed_drawdown_hold,
    &ModelParams::market_vol_cycle_recovery_release,
    &ModelParams::policy_anticipation,
    &ModelParams::rate_intraday_live,
    &ModelParams::pinned_vix_variance_share,
    &ModelParams::market_day_tail_df,
    &ModelParams::buyback_accrual,
    &ModelParams::buyback_payout_share,
    &ModelParams::market_prehistory_valuation,
    &ModelParams::overnight_market_share,
    &ModelParams::overnight_idio_share,
    &ModelParams::dividend_payout_share,
    &ModelParams::earnings_cycle_report_share,
    &ModelParams::earnings_cycle_depth,
    &ModelParams::market_beta_down_asym_lag,
    &ModelParams::market_beta_down_asym_lag_live,
    &ModelParams::idio_vol_alpha,
    &ModelParams::idio_vol_beta,
    &ModelParams::idio_vol_jump_bump,
    &ModelParams::fair_value_vix_discount,
    &ModelParams::fair_value_vix_half_life,
    &ModelParams::qe_pe_stock_gain,
    &ModelParams::cycle_publication_lag,
    &ModelParams::cycle_publication_lag_draw,
    &ModelParams::earnings_anticipation_drift_share,
    &ModelParams::fed_put_gain,
    &ModelParams::corporate_spread_equity_gain,
    &ModelParams::cycle_equity_hazard,
    &ModelParams::unemployment_adjustment_half_life,
    &ModelParams::gdp_publication_lag,
};

/// `params` with every snapshot gate dial at 0.0.
inline ModelParams without_gate_dials(ModelParams params) {
    for (double ModelParams::*dial : SNAPSHOT_GATE_DIALS) params.*dial = 0.0;
    return params;
}

}  // namespace qv::test

namespace qv::test {

/// An engine in a named state, with the binding's day-loop values that go with it.
struct EngineState {
    std::string name;
    Engine engine;
    snapshot::DayLoop loop;
};

/// `values` per company: i + base, one per roster company.
inline std::vector<double> per_name(const Engine& engine, double base) {
    std::vector<double> values;
    for (std::size_t i = 0; i < engine.roster.size(); ++i) values.push_back(base + i);
    return values;
}

/// One engine of `params` over `companies` companies followed through the states a snapshot
/// and a state hash must cover, each a copy: fresh; equipped (rate indices, a population when
/// there are companies, patched and logged draws); mid-day (30 minutes, agent orders, fills,
/// impacts and pending day-loop lists); closed (the day run out and closed); pinned (macro
/// pins, a VIX target premium and floor, moved fundamentals and share counts, a crisis pin of
/// none); the next day open; and day numbers that leave the day counter.
inline std::vector<EngineState> snapshot_states(const ModelParams& params,
                                                std::size_t companies = 3) {
    std::vector<EngineState> states;
    Engine engine = assembled_engine(companies, params);
    snapshot::DayLoop loop;
    states.push_back({"fresh", engine, loop});

    install_test_rates(engine);
    if (companies > 0) install_test_population(engine);
    patch_and_log_test_draws(engine);
    states.push_back({"equipped", engine, loop});

    open_test_day(engine, loop);
    tick_test_minutes(engine, 30);
    if (companies > 0) {
        const double price = engine.roster[0].stock.price;
        place_test_order(engine, "alice", 0, Side::buy, 100.0, 0.5 * price);
        place_test_order(engine, "bob", companies - 1, Side::sell, 50.0, 2.0 * price,
                         RestMode::range);
        (void)trade_as_agent(engine, "carol", 0, Side::buy, 500.0);
        (void)trade_as_agent(engine, "dave", companies - 1, Side::sell, 300.0);
    }
    tick_test_minutes(engine, 5, 30);
    loop.pending_jump = per_name(engine, 0.001);
    loop.pending_overnight = per_name(engine, -0.002);
    loop.pending_fair_value = per_name(engine, 0.5);
    // The binding keeps pending dividends only for a model that pays them.
    if (params.dividend_payout_share != 0.0) loop.pending_dividend = per_name(engine, 0.01);
    states.push_back({"mid-day", engine, loop});

    tick_test_minutes(engine, 355, 35);
    close_test_day(engine, loop);
    loop.pending_fair_value.clear();
    states.push_back({"closed", engine, loop});

    pin_test_macro(engine, 0x4005, 1.75);
    set_test_vix_target(engine, 4.0, 10.0, 12.5);
    engine.pending.vix_sets_variance_pending = true;
    engine.crisis.crisis_epicentre_pin = -1;
    if (companies > 0) {
        engine.roster[0].eps = std::nullopt;
        engine.roster[0].stock.shares_outstanding *= 0.5;
    }
    states.push_back({"pinned", engine, loop});

    pin_test_macro(engine, 0);
    open_test_day(engine, loop);
    tick_test_minutes(engine, 10);
    states.push_back({"next day", engine, loop});

    set_day(engine, 40);
    set_elapsed_days(engine, 3);
    states.push_back({"day numbers apart", engine, loop});
    return states;
}

}  // namespace qv::test

namespace qv::test {

/// Every shipped preset by name, then custom models the presets never take: every snapshot
/// gate dial off; the cycle history with a GARCH cascade, fat-tailed days, withheld earnings
/// and QE assets but no dividends; a fair-value level without the prehistory's valuation;
/// offsets moved only in the earnings sessions.
inline std::vector<std::pair<std::string, ModelParams>> snapshot_models() {
    std::vector<std::pair<std::string, ModelParams>> models;
    for (const std::string_view name : PRESET_NAMES)
        models.emplace_back(std::string(name), *ModelParams::preset(name));
    const ModelParams defaults = *ModelParams::preset(DEFAULT_PRESET);
    models.emplace_back("gates off", without_gate_dials(defaults));
    ModelParams history = defaults;
    history.cycle_publication_lag_draw = 0.0;
    history.dividend_payout_share = 0.0;
    history.garch_cascade_components = 3.0;
    history.earnings_cycle_report_share = 0.5;
    history.qe_pe_stock_gain = 0.5;
    history.market_day_tail_df = 5.0;
    models.emplace_back("history, cascade, tails", history);
    ModelParams level = *ModelParams::preset("pt-v20");
    level.market_prehistory_valuation = 0.0;
    level.opening_market_sigma = 0.0;
    level.earnings_surprise_sigma = 1.0;
    level.overnight_idio_share = 0.2;
    level.idio_vol_jump_bump = 1.0;
    models.emplace_back("fair-value level without prehistory", level);
    ModelParams sessions = without_gate_dials(defaults);
    sessions.earnings_session_sigma = 1.9;
    sessions.earnings_followthrough_sigma = 1.1;
    models.emplace_back("earnings sessions without a fair-value level", sessions);
    return models;
}

}  // namespace qv::test
