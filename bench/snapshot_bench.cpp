// The state snapshot writer, its restore and the state hash, per call, for rosters of 108 and
// 500 generated companies with the three rate indices, after two whole trading days under the
// default preset. A run ledger hashes after every close, so the hash's cost is paid once a
// simulated day. The restore goes onto an engine of the same build, every field checked and
// installed on a copy of it. Each cost is the least of three rounds of 200 calls, in process
// CPU time, so other work on a shared machine moves it little.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_snapshot && build/bench/qv_bench_snapshot
// clang-format on
// Two builds side by side: bench/compare.sh BEFORE/qv_bench_snapshot AFTER/qv_bench_snapshot
// (the "result" lines are what compare.sh takes medians of, the "check" lines what it matches:
// the state hash of the restored engine).

#include "bench_engine.h"
#include "bench_measure.h"
#include "bench_workload.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/tick.h"
#include "params.h"
#include "rates.h"
#include "sectors.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int CALLS = 200;
constexpr int ROUNDS = 3;

// The restored engine's state hash: the workload its figures measure.
constexpr qv::bench::Pin PINS[] = {
    {"restored_state_hash.108", "131ef8d3cfbee4e4c2cce84c72672f9772c5a4c9ed1953605e357eea99e4520d"},
    {"restored_state_hash.500", "b36f8ff19e63faeac77523463a45afc5e62e4e6eea8d611f78b8e7280c6316b8"},
};

qv::Engine engine_of(std::size_t n, qv::snapshot::DayLoop& loop) {
    qv::Engine engine = qv::bench::assembled_engine(n);
    for (int day = 0; day < 2; ++day) {
        qv::bench::stamp_day(engine, loop.day_count);
        qv::open_market(engine);
        for (std::int64_t m = 0; m < 390; ++m) {
            qv::TickRequest request;
            request.hour = 9 + (30 + m) / 60;
            request.minute = (30 + m) % 60;
            request.day_of_week = 3;
            (void)qv::tick(engine, request);
        }
        qv::close_day(engine);
        loop.day_count += 1;
    }
    loop.pending_jump.assign(n, 0.0);
    loop.pending_overnight.assign(n, 0.0);
    return engine;
}

// The least over the rounds of the CPU time per call, in microseconds.
template <class F>
double microseconds_per_call(F&& call) {
    std::vector<double> rounds;
    for (int round = 0; round < ROUNDS; ++round) {
        const double start = qv::bench::cpu_seconds();
        for (int i = 0; i < CALLS; ++i) call();
        rounds.push_back((qv::bench::cpu_seconds() - start) * 1e6 / CALLS);
    }
    return qv::bench::least(rounds);
}

}  // namespace

int main() {
    std::printf("%8s %16s %16s %16s %16s %12s\n", "names", "snapshot us", "restore us",
                "hash bytes us", "state hash us", "hash bytes");
    for (const std::size_t n : {std::size_t{108}, std::size_t{500}}) {
        qv::snapshot::DayLoop loop;
        const qv::Engine engine = engine_of(n, loop);
        std::size_t entries = 0;
        const double snapshot_us = microseconds_per_call(
            [&] { entries += qv::snapshot::snapshot_with(engine, loop).entries.size(); });
        const qv::snapshot::SnapshotMap snapshot = qv::snapshot::snapshot_with(engine, loop);
        qv::Engine target = engine;
        std::size_t restored = 0;
        const double restore_us = microseconds_per_call(
            [&] { restored += qv::snapshot::restore(target, snapshot).ok() ? 1 : 0; });
        std::vector<std::uint8_t> bytes;
        const double bytes_us = microseconds_per_call([&] {
            bytes.clear();
            qv::snapshot::write_state_bytes(engine, loop, bytes);
        });
        volatile std::uint8_t sink = 0;
        const double hash_us = microseconds_per_call(
            [&] { sink = qv::snapshot::state_hash_with_pending(engine, loop)[0]; });
        std::printf("%8zu %16.1f %16.1f %16.1f %16.1f %12zu\n", n, snapshot_us, restore_us,
                    bytes_us, hash_us, bytes.size());
        std::printf("result snapshot_us.%zu %.2f\n", n, snapshot_us);
        std::printf("result restore_us.%zu %.2f\n", n, restore_us);
        std::printf("result hash_bytes_us.%zu %.2f\n", n, bytes_us);
        std::printf("result state_hash_us.%zu %.2f\n", n, hash_us);
        qv::bench::check_workload(PINS, "restored_state_hash." + std::to_string(n),
                                  qv::bench::state_hash_hex(target, loop.day_count));
        if (entries == 0 || restored != ROUNDS * CALLS) return 1;
    }
    return 0;
}
