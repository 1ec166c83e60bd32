// A short run of the simulator's core: a generated universe of n companies and the three rate
// indices traded through a few whole days (open, a 390-minute session, close with the macro
// step), printed day by day. Same arguments, same output, on every platform.
//
//     qv_demo [n] [seed] [days]

#include "engine/engine.h"
#include "engine/close.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "presets.h"
#include "rates.h"
#include "sectors.h"
#include "universe.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

qv::Engine demo_engine(std::uint64_t n, std::uint64_t seed) {
    std::vector<qv::TickCompany> roster;
    for (const qv::GeneratedInstrument& row : qv::random_universe(n, seed)) {
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& row : qv::SECTORS) sectors.emplace_back(row.key);
    // The opening's short form: the record as built, without the macro prehistory and the
    // warm-up sessions a full build plays first.
    qv::Engine engine = qv::assemble_engine(
        seed, std::move(roster), qv::economy::create_initial_economy_state({}),
        qv::economy::CentralBankState{}, std::move(sectors),
        *qv::ModelParams::preset(qv::DEFAULT_PRESET));
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    return engine;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 12;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 7;
    const std::int64_t days = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 5;
    if (n < 1 || n > qv::MAX_UNIVERSE_SIZE || days < 1 || days > 250) {
        std::fprintf(stderr, "n must be 1 to %" PRIu64 " and days 1 to 250\n",
                     qv::MAX_UNIVERSE_SIZE);
        return 2;
    }

    qv::Engine engine = demo_engine(n, seed);
    std::printf("quorvantis 0.10.2 core: %" PRIu64 " companies and 3 rate indices, seed %" PRIu64
                ", preset %s\n\n",
                n, seed, qv::DEFAULT_PRESET.data());
    std::printf("%-4s", "day");
    for (std::uint64_t i = 0; i < n && i < 6; ++i) {
        std::printf(" %9s", engine.roster[i].ticker.c_str());
    }
    std::printf(" %8s %8s %7s %6s\n", "UST10Y", "10y %", "VIX", "phase");

    qv::SessionBuffer tape;
    for (std::int64_t day = 0; day < days; ++day) {
        qv::set_day(engine, day);
        qv::set_elapsed_days(engine, day);
        qv::set_closing_day(engine, day + 1);
        qv::SessionRequest session;
        session.ticks = 390;
        session.open = true;
        if (!qv::run_session(engine, session, tape)) return 1;
        qv::close_day(engine);

        std::printf("%-4" PRId64, day + 1);
        for (std::uint64_t i = 0; i < n && i < 6; ++i) {
            std::printf(" %9.2f", engine.roster[i].stock.price);
        }
        const qv::RateInstrument& ten_year = engine.rates.instruments[1];
        std::printf(" %8.3f %8.3f %7.2f %6.*s\n", ten_year.price,
                    engine.economy.treasury_yield_10y, engine.economy.vix,
                    static_cast<int>(
                        qv::economy::cycle_phase_name(engine.economy.cycle_phase).size()),
                    qv::economy::cycle_phase_name(engine.economy.cycle_phase).data());
    }
    std::printf("\n%" PRIu64 " market-stream draws over %" PRId64 " days\n",
                engine.generators.stream(qv::DrawStream::market).uniforms() +
                    engine.generators.stream(qv::DrawStream::market).normals(),
                days);
    return 0;
}
