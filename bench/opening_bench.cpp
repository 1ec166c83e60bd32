// Building an engine from an opening with the default model: 108 generated companies (or
// --names N), the macro prehistory and the warm-up sessions. First cold builds with the
// opening cache bypassed, each timed in process CPU time and wall time, reported as median and
// least; then, unless --no-cache, through the opening cache (one miss that builds, then hits
// that copy the kept engine). The state hash of the built engine is the same for two builds of
// equal numbers.
//
// Run (from the repository root; three cold builds by default, about a minute on today's core):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_opening && build/bench/qv_bench_opening [--builds N] [--names N] [--no-cache]
// clang-format on
// Two builds side by side: bench/compare.sh BEFORE/qv_bench_opening AFTER/qv_bench_opening --no-cache
// (the "result" lines are what compare.sh takes medians of, the "check" lines what it matches).

#include "bench_engine.h"
#include "bench_measure.h"
#include "bench_workload.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/opening_cache.h"
#include "params.h"
#include "presets.h"
#include "sectors.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int CACHED_HITS = 50;

// The built engine's state hash: the workload its figures measure. Other sizes are unchecked.
constexpr qv::bench::Pin PINS[] = {
    {"built_state_hash.108", "30d4d69ee12e74ce664a247230f13cbdf0596a274e660ca2121651449c4f2604"},
};

constexpr const char* USAGE = "qv_bench_opening [--builds N] [--names N] [--no-cache]";

struct Opening {
    std::vector<qv::TickCompany> roster;
    std::vector<std::string> sectors;
    qv::economy::EconomyState economy;
    qv::ModelParams params;
};

Opening opening(std::size_t names) {
    Opening o{
        .roster = {},
        .sectors = {},
        .economy = qv::economy::create_initial_economy_state({}),
        .params = *qv::ModelParams::preset(qv::DEFAULT_PRESET),
    };
    for (const qv::GeneratedInstrument& row : qv::random_universe(names, 2024)) {
        o.roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), o.roster.size()));
    }
    for (const qv::SectorSpec& row : qv::SECTORS) o.sectors.emplace_back(row.key);
    return o;
}

struct BuildCost {
    double cpu_seconds;
    double wall_seconds;
};

// A build through the cache entry point; `use_cache` off is the cold build. `hash` receives the
// built engine's state hash when given.
BuildCost build(const Opening& o, bool use_cache, std::string* hash) {
    const double wall_begin = qv::bench::wall_seconds();
    const double begin = qv::bench::cpu_seconds();
    const qv::Engine engine =
        qv::with_params_from_opening(7, o.roster, o.economy, qv::economy::CentralBankState{},
                                     o.sectors, o.params, true, use_cache);
    const BuildCost cost{qv::bench::cpu_seconds() - begin, qv::bench::wall_seconds() - wall_begin};
    if (hash != nullptr) *hash = qv::bench::state_hash_hex(engine, 0);
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    long long builds = 3;
    std::size_t names = 108;
    bool with_cache = true;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--no-cache") == 0) {
            with_cache = false;
        } else if (std::strcmp(argv[k], "--builds") == 0 && k + 1 < argc) {
            builds = qv::bench::count_of(USAGE, argv[++k]);
        } else if (std::strcmp(argv[k], "--names") == 0 && k + 1 < argc) {
            names = static_cast<std::size_t>(qv::bench::count_of(USAGE, argv[++k]));
        } else {
            qv::bench::usage_error(USAGE, argv[k]);
        }
    }

    const Opening o = opening(names);
    std::printf("%zu companies, preset %s: %g macro days, %g warm-up sessions\n", names,
                qv::DEFAULT_PRESET.data(), o.params.macro_burn_in_days,
                o.params.market_prehistory_sessions);

    std::vector<double> cpu;
    std::vector<double> wall;
    std::string hash;
    for (long long k = 0; k < builds; ++k) {
        const BuildCost cost = build(o, false, k == 0 ? &hash : nullptr);
        cpu.push_back(cost.cpu_seconds);
        wall.push_back(cost.wall_seconds);
    }
    std::printf("  cold build CPU  median %8.3f s   least %8.3f s   (wall median %.3f s, %lld "
                "builds)\n",
                qv::bench::median(cpu), qv::bench::least(cpu), qv::bench::median(wall), builds);
    std::printf("result build_cpu_s_median.%zu %.4f\n", names, qv::bench::median(cpu));
    std::printf("result build_cpu_s_least.%zu %.4f\n", names, qv::bench::least(cpu));
    qv::bench::check_workload(PINS, "built_state_hash." + std::to_string(names), hash);
    if (!with_cache) return 0;

    const double miss = build(o, true, nullptr).wall_seconds;
    double hits = 0.0;
    for (int k = 0; k < CACHED_HITS; ++k) hits += build(o, true, nullptr).wall_seconds;
    const qv::opening_cache::CacheInfo info = qv::opening_cache::info();
    std::printf("  cached, miss:   %8.3f s wall\n", miss);
    std::printf("  cached, hit:    %8.3f ms wall (mean of %d)\n", hits / CACHED_HITS * 1e3,
                CACHED_HITS);
    std::printf("  cache: %llu entries, %llu names, %llu hits, %llu misses\n",
                static_cast<unsigned long long>(info.entries),
                static_cast<unsigned long long>(info.names),
                static_cast<unsigned long long>(info.hits),
                static_cast<unsigned long long>(info.misses));
    return 0;
}
