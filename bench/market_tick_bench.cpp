// Price-model throughput: one regular-session minute of a whole roster (factor draws, valuation,
// model volume and every company's settlement against its live book), for rosters of 108 and
// of 500 generated companies, reported as instrument-minutes per second. The result record is
// reused from minute to minute, as the engine's session loop reuses it.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_market_tick && build/bench/qv_bench_market_tick
// clang-format on

#include "bench_workload.h"
#include "economy/state.h"
#include "market/news.h"
#include "market/price_model.h"
#include "microstructure.h"
#include "params.h"
#include "rng.h"
#include "sectors.h"
#include "universe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t WARM_UP_MINUTES = 20;
// About a million instrument-minutes per roster size.
constexpr std::size_t INSTRUMENT_MINUTES = 1'000'000;

std::vector<qv::TickCompany> roster_of(std::size_t n) {
    std::vector<qv::TickCompany> roster;
    roster.reserve(n);
    const std::vector<qv::GeneratedInstrument> rows = qv::random_universe(n, 2024);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const qv::GeneratedInstrument& row = rows[i];
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), i));
    }
    return roster;
}

struct Result {
    double per_second;  // instrument-minutes
    double minute_us;
    double checksum;  // keeps the work observable, and fingerprints it
};

Result run(std::size_t n) {
    const qv::ModelParams params = *qv::ModelParams::preset(qv::DEFAULT_PRESET);
    const qv::economy::EconomyState economy = qv::economy::create_initial_economy_state({});
    std::vector<qv::TickCompany> roster = roster_of(n);

    std::vector<std::string_view> sectors;
    for (const qv::SectorSpec& row : qv::SECTORS) sectors.push_back(row.key);
    // A day's endogenous news reaches about one company in twenty; a few tickers carry flow.
    std::vector<qv::market::NewsEvent> news;
    for (std::size_t i = 0; i < n; i += 20) {
        news.push_back({.ticker = roster[i].id, .sector = roster[i].sector, .price_impact = 1e-4});
    }
    std::vector<qv::market::TickerVolume> flows;
    for (std::size_t i = 0; i < n; i += 25) {
        flows.push_back({.ticker = roster[i].ticker, .volume = {.bought = 5000.0, .sold = 3000.0}});
    }

    const qv::market::MarketTickInputs inputs{
        .params = params,
        .economy = economy,
        .news = news,
        .order_volumes = flows,
        .sectors = sectors,
        .day_fraction = 0.5,
        .idio_scale = 1.0,
        .previous_day_factor = 0.0,
        .day_factor_net = 0.0,
        .forced_flow_room = 1.0,
        .market_sigma = params.market_factor_sigma,
        .market_day_scale = 1.0,
        .vix_anchor = 18.0,
        .universe_stress = 0.0,
        .volume_state = 0.0,
        .nominal_output_base = economy.gdp * economy.cpi,
        .elapsed_days = 30,
        .vol_cycle_factor = 1.0,
        .phase = qv::market::MarketStatus::open,
        .down_lag_flag = false,
    };

    qv::GameRng rng = qv::GameRng::seeded(42, 54);
    qv::Counting draws(rng);
    qv::market::MarketTickResult result;
    double checksum = 0.0;
    auto minute = [&] {
        qv::market::simulate_market_tick_into(roster, inputs, draws, result);
        checksum = checksum + result.model_prices[0] + result.model_volumes.back();
    };

    for (std::size_t m = 0; m < WARM_UP_MINUTES; ++m) minute();
    const std::size_t minutes = INSTRUMENT_MINUTES / n;
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t m = 0; m < minutes; ++m) minute();
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - begin).count();
    return {static_cast<double>(minutes * n) / seconds, seconds / minutes * 1e6, checksum};
}

// The sum over the minutes of the first company's model price and the last one's model
// volume: the workload its figures measure.
constexpr qv::bench::Pin PINS[] = {
    {"checksum.108", "1107858006.7835054"},
    {"checksum.500", "134258.36985539389"},
};

void report(std::size_t n, const Result& result) {
    std::printf("%4zu companies  %12.0f instrument-minutes/s  %9.1f us a minute\n", n,
                result.per_second, result.minute_us);
    qv::bench::check_workload(PINS, "checksum." + std::to_string(n),
                              qv::bench::exact(result.checksum));
}

}  // namespace

int main() {
    std::printf("one open minute, repeated for about %zu instrument-minutes per roster\n",
                INSTRUMENT_MINUTES);
    for (std::size_t n : {108u, 500u}) report(n, run(n));
    return 0;
}
