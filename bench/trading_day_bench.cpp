// Whole default trading days: the open (with the news the engine draws for the day), a
// 390-minute session written into a reused tape and the close with the macro step, for rosters
// of generated companies (108, 500, 2,000 and 10,000 by default) and the three rate indices.
// Each day is timed in process CPU time; per roster size it reports the median and the least
// day, the cost per instrument-day, instrument-minutes per second over whole days (companies
// and rate indices, session minutes), the allocations of the steady state (counted by this
// program's own global operator new: per session minute, per open and per close), and the
// state hash after the last day, which two builds of equal numbers share. The days follow a
// few unmeasured warm-up days, so scratch and tape have reached their size.
//
// Run (from the repository root; --names picks sizes, --days and --warm-up override the
// measured and warm-up days of every size; a little over a minute on today's core):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_trading_day && build/bench/qv_bench_trading_day [--names 108,500,2000,10000] [--days N] [--warm-up N]
// clang-format on
// Two builds side by side: bench/compare.sh BEFORE/qv_bench_trading_day AFTER/qv_bench_trading_day
// (the "result" lines are what compare.sh takes medians of, the "check" lines what it matches).

#include "bench_engine.h"
#include "bench_measure.h"
#include "bench_workload.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/session.h"
#include "engine/tick.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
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

// Measured and warm-up days by roster size: enough days for a median where days are cheap, few
// where one day costs seconds, so the default run stays within a couple of minutes.
struct SizePlan {
    std::size_t names;
    std::int64_t days;
    std::int64_t warm_up_days;
    bool checked = true;  // the days are a default plan's, whose state hash is pinned
};

constexpr SizePlan DEFAULT_PLANS[] = {
    {108, 21, 3},
    {500, 9, 2},
    {2000, 5, 1},
    {10000, 3, 1},
};

// The state hash after a default plan's days: the workload its figures measure.
constexpr qv::bench::Pin PINS[] = {
    {"state_hash.108", "7348fa7d7dc949c2b61c7e8087a855ca24e353b302b9e85b2fef1854adaed9a6"},
    {"state_hash.500", "ecfea0b53c876ff08b7c969a936c1488b8dd9fc4d49c029d47eaa4caa7e78d99"},
    {"state_hash.2000", "c2cfee6780765a519f69d8f8851d6d93629cbeeab32a5acde2a7df7d24c68cfd"},
    {"state_hash.10000", "2578f96ce4aac771c2364026caaeacf70de5beb51e379240ceae50f54c56ba03"},
};

struct DayCost {
    double cpu_seconds;
    double session_cpu_seconds;
    double wall_seconds;
    std::uint64_t open_allocations;
    std::uint64_t session_allocations;
    std::uint64_t close_allocations;
    std::size_t news_events;  // the events the open drew for the day
};

DayCost run_day(qv::Engine& engine, std::int64_t day, qv::SessionBuffer& buffer) {
    qv::SessionRequest request;
    request.hour = 9;
    request.minute = 30;
    request.day_of_week = static_cast<std::uint64_t>(day % 5 + 1);
    request.ticks = qv::market::SESSION_MINUTES;

    const double wall_begin = qv::bench::wall_seconds();
    const double begin = qv::bench::cpu_seconds();
    const std::uint64_t at_begin = allocation_count.load();
    qv::bench::stamp_day(engine, day);
    qv::open_market(engine);
    const std::uint64_t after_open = allocation_count.load();
    const std::size_t news_events = engine.pending.session_news.size();
    const double session_begin = qv::bench::cpu_seconds();
    if (!qv::run_session(engine, request, buffer).ok()) std::abort();
    const double session_end = qv::bench::cpu_seconds();
    const std::uint64_t after_session = allocation_count.load();
    qv::close_day(engine);
    const std::uint64_t after_close = allocation_count.load();
    const double end = qv::bench::cpu_seconds();
    return DayCost{
        .cpu_seconds = end - begin,
        .session_cpu_seconds = session_end - session_begin,
        .wall_seconds = qv::bench::wall_seconds() - wall_begin,
        .open_allocations = after_open - at_begin,
        .session_allocations = after_session - after_open,
        .close_allocations = after_close - after_session,
        .news_events = news_events,
    };
}

struct SizeResult {
    std::size_t names;
    double day_seconds;  // the median day
    double us_per_instrument_day;
};

SizeResult run(const SizePlan& plan) {
    const std::size_t n = plan.names;
    qv::Engine engine = qv::bench::assembled_engine(n);
    qv::SessionBuffer buffer;
    std::int64_t day = 1;
    for (; day <= plan.warm_up_days; ++day) run_day(engine, day, buffer);

    std::vector<double> day_cpu;
    std::vector<double> session_cpu;
    std::vector<double> day_wall;
    DayCost total{};
    for (std::int64_t k = 0; k < plan.days; ++k, ++day) {
        const DayCost cost = run_day(engine, day, buffer);
        day_cpu.push_back(cost.cpu_seconds);
        session_cpu.push_back(cost.session_cpu_seconds);
        day_wall.push_back(cost.wall_seconds);
        total.open_allocations += cost.open_allocations;
        total.session_allocations += cost.session_allocations;
        total.close_allocations += cost.close_allocations;
        total.news_events += cost.news_events;
    }
    const double d = static_cast<double>(plan.days);
    const auto instruments = static_cast<double>(buffer.names_per_row);
    const double minutes = d * static_cast<double>(qv::market::SESSION_MINUTES);
    const double day_median = qv::bench::median(day_cpu);
    const double day_least = qv::bench::least(day_cpu);
    const double per_instrument_day_us = day_median / instruments * 1e6;
    const double allocations_per_minute = static_cast<double>(total.session_allocations) / minutes;

    std::printf("%zu companies + %zu rate indices: %lld measured days after %lld warm-up, %.1f "
                "news events a day\n",
                n, engine.rates.instruments.size(), static_cast<long long>(plan.days),
                static_cast<long long>(plan.warm_up_days),
                static_cast<double>(total.news_events) / d);
    std::printf("  day CPU      median %10.2f ms   least %10.2f ms   (wall median %.2f ms)\n",
                day_median * 1e3, day_least * 1e3, qv::bench::median(day_wall) * 1e3);
    std::printf("  session CPU  median %10.2f ms   least %10.2f ms\n", qv::bench::median(session_cpu) * 1e3,
                qv::bench::least(session_cpu) * 1e3);
    std::printf("  %.1f us per instrument-day, %.3f million instrument-minutes/s (median day)\n",
                per_instrument_day_us,
                instruments * static_cast<double>(qv::market::SESSION_MINUTES) / day_median * 1e-6);
    std::printf("  allocations: %.3f per session minute, %.1f per open, %.1f per close\n",
                allocations_per_minute, static_cast<double>(total.open_allocations) / d,
                static_cast<double>(total.close_allocations) / d);
    std::printf("result day_cpu_ms_median.%zu %.4f\n", n, day_median * 1e3);
    std::printf("result day_cpu_ms_least.%zu %.4f\n", n, day_least * 1e3);
    std::printf("result us_per_instrument_day.%zu %.4f\n", n, per_instrument_day_us);
    std::printf("result allocations_per_session_minute.%zu %.4f\n", n, allocations_per_minute);
    const std::span<const qv::bench::Pin> pins(PINS, plan.checked ? std::size(PINS) : 0);
    qv::bench::check_workload(pins, "state_hash." + std::to_string(n),
                              qv::bench::state_hash_hex(engine, day - 1));
    return SizeResult{n, day_median, per_instrument_day_us};
}

constexpr const char* USAGE = "qv_bench_trading_day [--names N,N,...] [--days N] [--warm-up N]";

std::vector<SizePlan> plans_from(int argc, char** argv) {
    std::vector<SizePlan> plans(std::begin(DEFAULT_PLANS), std::end(DEFAULT_PLANS));
    std::optional<std::int64_t> days;
    std::optional<std::int64_t> warm_up;
    for (int k = 1; k < argc; ++k) {
        const char* option = argv[k];
        if (k + 1 >= argc) qv::bench::usage_error(USAGE, option);
        const char* value = argv[++k];
        if (std::strcmp(option, "--names") == 0) {
            plans.clear();
            std::string list = value;
            std::size_t from = 0;
            while (from <= list.size()) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                const std::string item = list.substr(from, comma - from);
                const auto n = static_cast<std::size_t>(qv::bench::count_of(USAGE, item.c_str()));
                SizePlan plan{n, 3, 1};
                for (const SizePlan& known : DEFAULT_PLANS) {
                    if (known.names == n) plan = known;
                }
                plans.push_back(plan);
                from = comma + 1;
            }
        } else if (std::strcmp(option, "--days") == 0) {
            days = qv::bench::count_of(USAGE, value);
        } else if (std::strcmp(option, "--warm-up") == 0) {
            warm_up = qv::bench::count_of(USAGE, value);
        } else {
            qv::bench::usage_error(USAGE, option);
        }
    }
    for (SizePlan& plan : plans) {
        if (days) plan.days = *days;
        if (warm_up) plan.warm_up_days = *warm_up;
        plan.checked = !days && !warm_up;
    }
    return plans;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<SizePlan> plans = plans_from(argc, argv);
    std::vector<SizeResult> results;
    for (const SizePlan& plan : plans) results.push_back(run(plan));

    // How the cost of an instrument-day grows with the roster: the exponent of the day's cost in
    // names between neighbouring sizes (1 is linear) and the cost relative to the first size.
    if (results.size() > 1) {
        std::printf("scaling (median day, per instrument-day relative to %zu names):\n",
                    results.front().names);
        for (std::size_t k = 1; k < results.size(); ++k) {
            const SizeResult& a = results[k - 1];
            const SizeResult& b = results[k];
            const double ratio_names = static_cast<double>(b.names) / static_cast<double>(a.names);
            const double ratio_day = b.day_seconds / a.day_seconds;
            std::printf("  %5zu -> %5zu names: exponent %.2f, cost per instrument-day x%.2f\n",
                        a.names, b.names, std::log(ratio_day) / std::log(ratio_names),
                        b.us_per_instrument_day / results.front().us_per_instrument_day);
        }
    }
    return 0;
}
