// A short look at the foundations: a generated universe and the engine's derived draw streams.
//
//     qv_demo [n] [seed]

#include "rng.h"
#include "universe.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 12;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 7;
    if (n < 1 || n > qv::MAX_UNIVERSE_SIZE) {
        std::fprintf(stderr, "n must be 1 to %" PRIu64 "\n", qv::MAX_UNIVERSE_SIZE);
        return 2;
    }

    std::printf("quorvantis 0.10.2: a universe of %" PRIu64 " companies from seed %" PRIu64 "\n\n",
                n, seed);
    std::printf("%-6s %-24s %9s %15s %9s %13s %6s\n", "ticker", "sector", "price", "market cap",
                "eps", "avg volume", "beta");
    for (const auto& row : qv::random_universe(n, seed)) {
        std::printf("%-6s %-24.*s %9.2f %15.0f %9.3f %13.0f %6.2f\n", row.ticker.c_str(),
                    static_cast<int>(row.sector.size()), row.sector.data(), row.initial_price,
                    row.initial_price * row.shares_outstanding, row.eps, row.avg_volume,
                    row.beta);
    }

    std::printf("\nFirst uniforms of each engine stream for root seed %" PRIu64 ":\n", seed);
    for (std::uint32_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
        const auto derived = qv::derive(seed, k);
        auto rng = qv::GameRng::seeded(derived.seed, derived.sequence);
        const double a = rng.next_f64();
        const double b = rng.next_f64();
        const auto name = qv::DRAW_STREAMS[k];
        std::printf("  %-17.*s %.17f %.17f\n", static_cast<int>(name.size()), name.data(), a, b);
    }
    return 0;
}
