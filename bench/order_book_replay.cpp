// The order-book replay against the core's book alone: the workload bench/order_book_replay.py
// writes, run as a C++ caller would run it (one fills vector reused, the rested order's id
// formed as the binding forms it). Prints the best nanoseconds per operation over the runs, then
// the fills and the volume filled in a run, which the script checks against its own replay.
//
// Usage: qv_bench_order_book_replay WORKLOAD_FILE [RUNS]  (bench/order_book_replay.py runs it)

#include "bench_workload.h"
#include "order_book.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Kind : unsigned char { market, limit, cancel };

struct Operation {
    Kind kind;
    qv::Side side;
    double quantity;
    std::string taker;
    double limit_price;
    std::string order_id;
};

std::optional<std::vector<Operation>> read_workload(const char* path) {
    std::ifstream in(path);
    std::size_t count = 0;
    if (!(in >> count)) return std::nullopt;
    std::vector<Operation> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string kind;
        in >> kind;
        Operation op{Kind::cancel, qv::Side::buy, 0.0, "", 0.0, ""};
        if (kind == "C") {
            in >> op.order_id;
        } else {
            std::string side;
            in >> side >> op.quantity;
            op.side = side == "b" ? qv::Side::buy : qv::Side::sell;
            op.kind = kind == "M" ? Kind::market : Kind::limit;
            if (op.kind == Kind::limit) in >> op.taker >> op.limit_price >> op.order_id;
        }
        if (!in) return std::nullopt;
        ops.push_back(std::move(op));
    }
    return ops;
}

// What a run filled, summed as the script sums it; `sink` keeps the other results observable.
struct Tally {
    std::size_t fills = 0;
    double volume = 0.0;
    double sink = 0.0;
};

// Runs the workload on a fresh book; the seconds taken.
double replay(const std::vector<Operation>& ops, Tally& tally) {
    qv::OrderBook book("BENCH", std::nullopt);
    std::vector<qv::Fill> fills;
    const auto start = std::chrono::steady_clock::now();
    for (const Operation& op : ops) {
        if (op.kind == Kind::cancel) {
            tally.sink += book.cancel_order(op.order_id) ? 1.0 : 0.0;
            continue;
        }
        qv::MatchSpec spec;
        spec.label_always = true;
        std::string_view taker = "taker";
        if (op.kind == Kind::limit) {
            spec.has_limit = true;
            spec.limit = op.limit_price;
            spec.post_remainder = true;
            spec.order_id = op.order_id;
            taker = op.taker;
        }
        fills.clear();
        const qv::MatchOutcome outcome = book.match_into(op.side, taker, spec, fills, op.quantity);
        tally.fills += fills.size();
        for (const qv::Fill& fill : fills) tally.volume += fill.quantity;
        tally.sink += outcome.unfilled;
        if (outcome.rested) tally.sink += static_cast<double>(book.label(*outcome.rested).size());
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKLOAD_FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::optional<std::vector<Operation>> ops = read_workload(argv[1]);
    if (!ops || ops->empty()) {
        std::fprintf(stderr, "cannot read the workload in %s\n", argv[1]);
        return 1;
    }
    Tally tally;
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        tally = Tally{};
        best = std::min(best, replay(*ops, tally));
    }
    std::printf("%.1f ns/op (sink %.0f)\n", best / static_cast<double>(ops->size()) * 1e9,
                tally.sink);
    qv::bench::check_workload({}, "fills", std::to_string(tally.fills));
    qv::bench::check_workload({}, "volume", qv::bench::exact(tally.volume));
    return 0;
}
