// Settlement throughput: one company's minute settled against its live book, alone and with a
// few waiting agent orders, reported as settlements per second. Each settlement includes the
// caller's part of the engine path: drawing its four uniforms beforehand.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_settlement && build/bench/qv_bench_settlement
// clang-format on

#include "bench_workload.h"
#include "market/price_model.h"
#include "market_maker.h"
#include "microstructure.h"
#include "order_book.h"
#include "rng.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t SETTLEMENTS = 1'000'000;
constexpr std::size_t WARM_UP = 10'000;
constexpr std::size_t MINUTE_KINDS = 64;  // distinct (model price, flow) pairs, cycled

// A mid-cap company: 12bn capitalisation, 2.4m shares a day (quote units of 24,000).
qv::market::MicroView company() {
    return qv::market::MicroView{
        .id = "QVX-17",
        .price = 57.31,
        .sector_volatility = 1.2,
        .shares_outstanding = 2.1e8,
        .market_cap = 12e9,
        .beta = 1.1,
        .short_interest = 6e6,
        .float_shares = 1.9e8,
        .volume = 8.5e5,
        .avg_volume = 2.4e6,
        .maker_inventory = -3500.0,
    };
}

struct Minute {
    double model_price;
    double flow;
};

// Model prices within about 0.2% of the start and flows from a few hundred shares to about
// twice a quote unit, so the chunks trade on both sides and the ladder runs to several levels.
std::array<Minute, MINUTE_KINDS> minutes(double start) {
    qv::GameRng rng = qv::GameRng::seeded(2024, 5);
    std::array<Minute, MINUTE_KINDS> out{};
    for (Minute& m : out) {
        m.model_price = start * (1.0 + (rng.next_f64() - 0.5) * 0.004);
        m.flow = 300.0 + rng.next_f64() * 48000.0;
    }
    return out;
}

struct Result {
    double per_second;
    double checksum;  // keeps the work observable, and fingerprints it
};

Result run(std::span<const qv::RestingOrder> resting) {
    const qv::market::MicroView view = company();
    const std::array<Minute, MINUTE_KINDS> kinds = minutes(view.price);
    const qv::SettleOptions options{.bias = 0.002, .vix = 19.5, .blend = 0.3, .exponent = 0.455};
    qv::GameRng rng = qv::GameRng::seeded(42, 54);
    qv::Counting draws(rng);
    std::vector<qv::SettledAgentFill> fills;
    fills.reserve(64);
    double checksum = 0.0;

    auto settle_once = [&](std::size_t i) {
        const Minute& m = kinds[i % MINUTE_KINDS];
        qv::PredrawnUniforms uniforms = qv::PredrawnUniforms::draw_from(draws);
        fills.clear();
        const qv::Settlement s =
            qv::settle_inner(view, options, resting, uniforms, &fills, m.model_price, m.flow);
        checksum = checksum + s.price + s.volume;
    };

    for (std::size_t i = 0; i < WARM_UP; ++i) settle_once(i);
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < SETTLEMENTS; ++i) settle_once(i);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - begin).count();
    return {static_cast<double>(SETTLEMENTS) / seconds, checksum};
}

// The sum of the settled prices and volumes of each case: the workload its figures measure.
constexpr qv::bench::Pin PINS[] = {
    {"checksum.live_book", "25039645991.05027"},
    {"checksum.waiting_orders", "54661429687.117096"},
};

void report(const char* name, const char* key, const Result& result) {
    std::printf("%-34s %12.0f settlements/s  %8.1f ns each\n", name, result.per_second,
                1e9 / result.per_second);
    qv::bench::check_workload(PINS, std::string("checksum.") + key,
                              qv::bench::exact(result.checksum));
}

}  // namespace

int main() {
    // Around the start of 57.31: one bid inside the spread, one sell crossing the maker's bids,
    // one buy far below that only rests.
    const qv::RestingOrder waiting[] = {
        {"ord-1001", "agent-3", 57.30, 500.0, qv::Side::buy},
        {"ord-1002", "agent-8", 57.20, 30000.0, qv::Side::sell},
        {"ord-1003", "agent-3", 55.00, 1200.0, qv::Side::buy},
    };
    std::printf("%zu settlements per case after %zu to warm up\n", SETTLEMENTS, WARM_UP);
    report("live book only", "live_book", run({}));
    report("live book + 3 waiting agent orders", "waiting_orders", run(waiting));
    return 0;
}
