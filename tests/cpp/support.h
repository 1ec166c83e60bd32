#pragma once
// Small fixtures shared by the C++ tests.

#include "economy/state.h"
#include "engine.h"
#include "market/tick.h"
#include "params.h"
#include "sectors.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

/// A company at `price` with nothing optional set but a daily volume of 100, one quote unit:
/// no capitalisation puts it in the 30-basis-point tier, and without beta or sector volatility
/// its risk factor is 1.
inline market::MicroView plain_company(double price) {
    return market::MicroView{
        .id = "ACME-0",
        .price = price,
        .sector_volatility = std::nullopt,
        .shares_outstanding = std::nullopt,
        .market_cap = 0.0,
        .beta = std::nullopt,
        .short_interest = std::nullopt,
        .float_shares = std::nullopt,
        .volume = std::nullopt,
        .avg_volume = 100.0,
        .maker_inventory = std::nullopt,
    };
}

/// An engine from the assembly alone (no prehistory, no warm-up, no stream drawn) over the
/// first `company_count` (0 to 5) companies of the universe generated from `universe_seed`,
/// with the default economy and central bank and the twelve sector keys.
inline Engine assembled_engine(std::size_t company_count, const ModelParams& params,
                               std::uint64_t seed = 42, std::uint64_t universe_seed = 7) {
    std::vector<TickCompany> roster;
    for (const GeneratedInstrument& row : random_universe(company_count, universe_seed)) {
        roster.push_back(to_tick_company(to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sector_keys;
    for (const SectorSpec& sector : SECTORS) sector_keys.emplace_back(sector.key);
    return assemble_engine(seed, std::move(roster), economy::create_initial_economy_state({}),
                           economy::CentralBankState{}, std::move(sector_keys), params);
}

}  // namespace qv::test
