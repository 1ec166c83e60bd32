#pragma once
// The engine the core's benchmarks measure: `n` generated companies (universe seed 2024) and the
// three rate indices under the default preset, assembled without prehistory so a build is cheap.

#include "economy/state.h"
#include "engine/engine.h"
#include "engine/tick.h"
#include "params.h"
#include "rates.h"
#include "sectors.h"
#include "sha256.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

inline Engine assembled_engine(std::size_t n) {
    std::vector<TickCompany> roster;
    roster.reserve(n);
    for (const GeneratedInstrument& row : random_universe(n, 2024)) {
        roster.push_back(to_tick_company(to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sectors;
    for (const SectorSpec& row : SECTORS) sectors.emplace_back(row.key);
    Engine engine = assemble_engine(7, std::move(roster),
                                    economy::create_initial_economy_state({}),
                                    economy::CentralBankState{}, std::move(sectors),
                                    *ModelParams::preset(DEFAULT_PRESET));
    set_rate_instruments(engine, spec_rate_instruments());
    return engine;
}

/// Stamps day `day` before its open as a run of whole days from day 0 does: its label, the
/// sessions run before it (the earnings calendar's and the participants' day) and the day its
/// close will step the macro calendar with.
inline void stamp_day(Engine& engine, std::int64_t day) {
    set_day(engine, day);
    set_elapsed_days(engine, day);
    set_closing_day(engine, day + 1);
}

/// The state hash of `engine` after `days_closed` days with nothing pending, in hex: two builds
/// that simulate the same numbers print the same one.
inline std::string state_hash_hex(const Engine& engine, std::int64_t days_closed) {
    snapshot::DayLoop loop;
    loop.day_count = static_cast<std::uint32_t>(days_closed);
    loop.pending_jump.assign(engine.roster.size(), 0.0);
    loop.pending_overnight.assign(engine.roster.size(), 0.0);
    return lower_hex(snapshot::state_hash_with_pending(engine, loop));
}

}  // namespace qv::bench
