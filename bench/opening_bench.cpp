// Building an engine from an opening with the default model: 108 generated companies, the
// macro prehistory and the warm-up sessions, first uncached (the cache bypassed), then through
// the opening cache (one miss that builds, then hits that copy the kept engine). Reports the
// seconds a build takes each way.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_opening && build/bench/qv_bench_opening
// clang-format on

#include "economy/state.h"
#include "engine.h"
#include "opening_cache.h"
#include "params.h"
#include "presets.h"
#include "sectors.h"
#include "universe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t COMPANY_COUNT = 108;
constexpr int UNCACHED_BUILDS = 3;
constexpr int CACHED_HITS = 50;

struct Opening {
    std::vector<qv::TickCompany> roster;
    std::vector<std::string> sectors;
    qv::economy::EconomyState economy;
    qv::ModelParams params;
};

Opening opening() {
    Opening o{
        .roster = {},
        .sectors = {},
        .economy = qv::economy::create_initial_economy_state({}),
        .params = *qv::ModelParams::preset(qv::DEFAULT_PRESET),
    };
    for (const qv::GeneratedInstrument& row : qv::random_universe(COMPANY_COUNT, 2024)) {
        o.roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), o.roster.size()));
    }
    for (const qv::SectorSpec& row : qv::SECTORS) o.sectors.emplace_back(row.key);
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// A build through the cache entry point; `use_cache` off is the uncached build.
double build_seconds(const Opening& o, bool use_cache, double& checksum) {
    const auto begin = std::chrono::steady_clock::now();
    const qv::Engine engine =
        qv::with_params_from_opening(7, o.roster, o.economy, qv::economy::CentralBankState{},
                                     o.sectors, o.params, true, use_cache);
    const double seconds = seconds_since(begin);
    for (const qv::TickCompany& company : engine.roster) checksum += company.stock.garch_variance;
    return seconds;
}

}  // namespace

int main() {
    const Opening o = opening();
    double checksum = 0.0;
    std::printf("%zu companies, preset %s: %g macro days, %g warm-up sessions\n", COMPANY_COUNT,
                qv::DEFAULT_PRESET.data(), o.params.macro_burn_in_days,
                o.params.market_prehistory_sessions);

    double uncached = 0.0;
    for (int k = 0; k < UNCACHED_BUILDS; ++k) uncached += build_seconds(o, false, checksum);
    std::printf("  uncached build: %8.3f s  (mean of %d)\n", uncached / UNCACHED_BUILDS,
                UNCACHED_BUILDS);

    const double miss = build_seconds(o, true, checksum);
    double hits = 0.0;
    for (int k = 0; k < CACHED_HITS; ++k) hits += build_seconds(o, true, checksum);
    const qv::opening_cache::CacheInfo info = qv::opening_cache::info();
    std::printf("  cached, miss:   %8.3f s\n", miss);
    std::printf("  cached, hit:    %8.3f ms (mean of %d)\n", hits / CACHED_HITS * 1e3, CACHED_HITS);
    std::printf("  cache: %llu entries, %llu names, %llu hits, %llu misses  (checksum %.6g)\n",
                static_cast<unsigned long long>(info.entries),
                static_cast<unsigned long long>(info.names),
                static_cast<unsigned long long>(info.hits),
                static_cast<unsigned long long>(info.misses), checksum);
    return 0;
}
