// Population throughput: the population step and end of minute of one open minute, for a
// population holding every kind (trend, reversion, liquidity, two detectors sharing one
// profile, a crowd) over 108 and 500 generated companies, reported as participant-minutes per
// second. Between minutes the prices take a small random step, a few agent flows arrive and
// the agent book's flows and consumed depth are cleared, as the tick does; only the two
// population calls are timed (clock reads included). Three schedules: every participant
// deciding every minute; the same with a band so wide that few decisions trade, which shows
// the cost of deciding apart from the book operations each order pays; and staggered
// intervals (the usual shape). The absent population's cost is shown too.
//
// Run (from the repository root):
// clang-format off
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_population && build/bench/qv_bench_population
// clang-format on

#include "bench_engine.h"
#include "bench_workload.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/population.h"
#include "engine/population_state.h"
#include "market/price_model.h"
#include "params.h"
#include "rng.h"
#include "sectors.h"
#include "universe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::Participant;
using qv::ParticipantKind;
using qv::market::MarketStatus;

constexpr std::uint32_t SESSION = 390;
constexpr std::int64_t WARM_UP_DAYS = 6;  // fills the trend's five-session history
constexpr std::int64_t TIMED_DAYS = 5;

qv::Engine engine_of(std::size_t n) {
    std::vector<qv::TickCompany> roster;
    const std::vector<qv::GeneratedInstrument> rows = qv::random_universe(n, 2024);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(rows[i]), i));
    }
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& row : qv::SECTORS) sectors.emplace_back(row.key);
    return qv::assemble_engine(42, std::move(roster),
                               qv::economy::create_initial_economy_state({}),
                               qv::economy::CentralBankState{}, std::move(sectors),
                               *qv::ModelParams::preset(qv::DEFAULT_PRESET));
}

struct Schedule {
    const char* label;
    const char* key;  // the label as one word, for the workload's check line
    bool staggered;  // each kind at its usual interval, else every minute
    double band;
};

constexpr Schedule SCHEDULES[] = {
    {"every minute", "every_minute", false, 0.1},
    {"every minute, band 0.95", "band_0.95", false, 0.95},
    {"staggered intervals", "staggered", true, 0.1},
};

// The orders each run places: the workload its figures measure.
constexpr qv::bench::Pin PINS[] = {
    {"orders.108.every_minute", "378715"}, {"orders.108.band_0.95", "17644"},
    {"orders.108.staggered", "96389"},     {"orders.500.every_minute", "1476704"},
    {"orders.500.band_0.95", "50882"},     {"orders.500.staggered", "418214"},
};

Participant member(const char* name, ParticipantKind kind, std::uint32_t interval, double band) {
    Participant p;
    p.name = name;
    p.kind = kind;
    p.size = 0.01;
    p.rate = 0.002;
    p.band = band;
    p.interval = interval;
    return p;
}

std::vector<Participant> every_kind(const Schedule& schedule) {
    const bool staggered = schedule.staggered;
    const double band = schedule.band;
    Participant trend = member("trend", ParticipantKind::trend, staggered ? 15 : 1, band);
    trend.lookback = 5;
    trend.scale = 1.0;
    Participant reversion =
        member("reversion", ParticipantKind::reversion, staggered ? 15 : 1, band);
    reversion.lookback = 1;
    reversion.scale = 1.0;
    Participant liquidity =
        member("liquidity", ParticipantKind::liquidity, staggered ? 5 : 1, band);
    liquidity.half_life = 30.0;
    liquidity.scale = 1.0;
    liquidity.vix_calm = 15.0;
    liquidity.vix_stress = 40.0;
    Participant fast = member("fast", ParticipantKind::detector, 1, band);
    fast.bucket = 15;
    fast.lead = 15;
    fast.hold = 15;
    fast.memory = 5.0;
    fast.max_spread = 0.5;
    Participant slow = fast;
    slow.name = "slow";
    slow.interval = staggered ? 3 : 1;
    Participant crowd = member("crowd", ParticipantKind::crowd, staggered ? 30 : 1, band);
    crowd.lookback = staggered ? 60 : 30;
    crowd.top_k = 10;
    crowd.buffer = 5;
    crowd.stop = 0.05;
    crowd.recover = 0.25;
    return {trend, reversion, liquidity, fast, slow, crowd};
}

struct Result {
    double per_second;  // participant-minutes
    double minute_us;
    double checksum;  // keeps the work observable, and fingerprints it
};

Result run(std::size_t n, const Schedule& schedule, bool present) {
    qv::Engine engine = engine_of(n);
    const std::vector<Participant> participants = every_kind(schedule);
    if (present) {
        if (qv::set_population(engine, {"bench", participants})) return {0.0, 0.0, 0.0};
    }
    qv::GameRng rng = qv::GameRng::seeded(7, 54);
    double seconds = 0.0;
    std::size_t timed_minutes = 0;
    for (std::int64_t day = 0; day < WARM_UP_DAYS + TIMED_DAYS; ++day) {
        qv::bench::stamp_day(engine, day);
        for (std::uint32_t t = 0; t < SESSION; ++t) {
            engine.days.session_tick = t;
            // A few agents trade every minute, so the detectors have flow to learn.
            for (std::size_t j = t % 7; j < n; j += 23) {
                const qv::Side side = rng.next_f64() < 0.55 ? qv::Side::buy : qv::Side::sell;
                engine.book.add_flow("agent", engine.roster[j].ticker, side, 500.0);
            }
            const auto step_begin = std::chrono::steady_clock::now();
            qv::population_step(engine, MarketStatus::open);
            const auto step_end = std::chrono::steady_clock::now();
            // The market moves between the step and the end of the minute.
            for (qv::TickCompany& company : engine.roster) {
                company.stock.price *= 1.0 + 0.001 * rng.next_normal();
            }
            const auto end_begin = std::chrono::steady_clock::now();
            qv::population_end_of_minute(engine, MarketStatus::open);
            const auto end_end = std::chrono::steady_clock::now();
            if (day >= WARM_UP_DAYS) {
                seconds += std::chrono::duration<double>(step_end - step_begin).count() +
                           std::chrono::duration<double>(end_end - end_begin).count();
                ++timed_minutes;
            }
            // What the tick does between minutes: flows leave the book, depth comes back.
            engine.book.flows.clear();
            for (qv::BookRow& row : engine.book.taken) row = qv::BookRow{};
            for (qv::BookRow& row : engine.book.memory) row = qv::BookRow{};
        }
    }
    double checksum = 0.0;
    if (engine.population) {
        for (const qv::ParticipantState& state : engine.population->states) {
            checksum += state.orders;
        }
    }
    const double participant_minutes =
        static_cast<double>(timed_minutes) * static_cast<double>(participants.size());
    return {participant_minutes / seconds, seconds / static_cast<double>(timed_minutes) * 1e6,
            checksum};
}

}  // namespace

int main() {
    std::printf("population step and end of minute; %zu participants, %lld timed sessions\n",
                every_kind(SCHEDULES[0]).size(), static_cast<long long>(TIMED_DAYS));
    for (const std::size_t n : {std::size_t{108}, std::size_t{500}}) {
        for (const Schedule& schedule : SCHEDULES) {
            const Result r = run(n, schedule, true);
            std::printf("%4zu companies  %-24s %10.0f participant-minutes/s  %8.2f us a minute"
                        "  (orders %.0f)\n",
                        n, schedule.label, r.per_second, r.minute_us, r.checksum);
            qv::bench::check_workload(PINS,
                                      "orders." + std::to_string(n) + "." + schedule.key,
                                      qv::bench::exact(r.checksum));
        }
        const Result absent = run(n, SCHEDULES[0], false);
        std::printf("%4zu companies  %-24s %10s                          %8.2f us a minute\n", n,
                    "no population", "", absent.minute_us);
    }
    return 0;
}
