// Whole trading days: the open, a 390-minute session written into a reused tape and the close
// with the macro step, for rosters of 108 and 500 generated companies and the three rate
// indices. Reports simulated trading days per second, instrument-minutes per second (companies
// and rate indices, session minutes only) and the allocations of the steady state, counted by
// this program's own global operator new: per session minute, per open and per close.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_trading_day && build/bench/qv_bench_trading_day
// clang-format on

#include "bench_engine.h"
#include "engine.h"
#include "engine_day.h"
#include "params.h"
#include "rates.h"
#include "sectors.h"
#include "universe.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocation_count{0};

void* counted_allocation(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::int64_t WARM_UP_DAYS = 3;

struct DayCost {
    double seconds;
    double session_seconds;
    std::uint64_t open_allocations;
    std::uint64_t session_allocations;
    std::uint64_t close_allocations;
};

DayCost run_day(qv::Engine& engine, std::int64_t day, qv::SessionBuffer& buffer) {
    qv::SessionRequest request;
    request.hour = 9;
    request.minute = 30;
    request.day_of_week = static_cast<std::uint64_t>(day % 5 + 1);
    request.ticks = qv::SESSION_MINUTES;

    const auto begin = std::chrono::steady_clock::now();
    const std::uint64_t at_begin = allocation_count.load();
    qv::set_day(engine, day);
    qv::set_elapsed_days(engine, day);
    qv::open_market(engine);
    const std::uint64_t after_open = allocation_count.load();
    const auto session_begin = std::chrono::steady_clock::now();
    if (!qv::run_session(engine, request, buffer).ok()) std::abort();
    const auto session_end = std::chrono::steady_clock::now();
    const std::uint64_t after_session = allocation_count.load();
    qv::close_day(engine, day + 1);
    const std::uint64_t after_close = allocation_count.load();
    const auto end = std::chrono::steady_clock::now();
    return DayCost{
        .seconds = std::chrono::duration<double>(end - begin).count(),
        .session_seconds = std::chrono::duration<double>(session_end - session_begin).count(),
        .open_allocations = after_open - at_begin,
        .session_allocations = after_session - after_open,
        .close_allocations = after_close - after_session,
    };
}

void run(std::size_t n, std::int64_t days) {
    qv::Engine engine = qv::bench::assembled_engine(n);
    qv::SessionBuffer buffer;
    std::int64_t day = 1;
    for (; day <= WARM_UP_DAYS; ++day) run_day(engine, day, buffer);

    DayCost total{};
    for (std::int64_t k = 0; k < days; ++k, ++day) {
        const DayCost cost = run_day(engine, day, buffer);
        total.seconds += cost.seconds;
        total.session_seconds += cost.session_seconds;
        total.open_allocations += cost.open_allocations;
        total.session_allocations += cost.session_allocations;
        total.close_allocations += cost.close_allocations;
    }
    const double d = static_cast<double>(days);
    const double instruments = static_cast<double>(buffer.names_per_row);
    const double minutes = d * static_cast<double>(qv::SESSION_MINUTES);
    double checksum = 0.0;
    for (const qv::TickCompany& company : engine.roster) checksum += company.stock.price;
    std::printf("%4zu companies + %zu rate indices, %lld days\n", n,
                engine.rates.instruments.size(), static_cast<long long>(days));
    std::printf("  %10.2f trading days/s  (%.1f ms a day, session %.1f ms)\n", d / total.seconds,
                total.seconds / d * 1e3, total.session_seconds / d * 1e3);
    std::printf("  %10.0f instrument-minutes/s over whole days, %.0f over sessions alone\n",
                instruments * minutes / total.seconds,
                instruments * minutes / total.session_seconds);
    std::printf("  allocations: %.3f per session minute, %.1f per open, %.1f per close\n",
                static_cast<double>(total.session_allocations) / minutes,
                static_cast<double>(total.open_allocations) / d,
                static_cast<double>(total.close_allocations) / d);
    std::printf("  (checksum %.6g)\n", checksum);
}

}  // namespace

int main() {
    run(108, 20);
    run(500, 8);
    return 0;
}
