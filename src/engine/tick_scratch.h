#pragma once
// The tick's working storage: the price model's per-minute inputs, the agents' minute and the
// settlements' books, rebuilt every minute into buffers that keep their capacity, so a steady
// minute allocates nothing per company. Not market state: whatever a copy carries is rebuilt, or
// checked, before it is read.

#include "market/news.h"
#include "market/price_model.h"
#include "market_maker.h"
#include "microstructure.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

/// Which companies react to earnings on one session, kept for the session it was built for.
/// The flags depend only on the earnings key, the session and a company's id hash, so an entry
/// whose hash still matches is reused and any other is recomputed.
struct EarningsCalendar {
    std::uint64_t key = 0;      // the earnings key the flags were computed under
    std::int64_t session = 0;   // the session (elapsed days) they hold for
    bool is_built = false;      // false until the first build: key and session mean nothing
    std::vector<std::uint64_t> name_hashes;  // FNV-1a of each company's id, roster order
    std::vector<std::uint8_t> reactions;      // EARNINGS_TODAY and EARNINGS_YESTERDAY bits
};

/// The company's reaction session is this session.
inline constexpr std::uint8_t EARNINGS_TODAY = 1;
/// The company's reaction session was the session before.
inline constexpr std::uint8_t EARNINGS_YESTERDAY = 2;

/// Reused per-minute buffers of the tick. Per-name vectors are either empty (absent this
/// minute) or one entry per roster company.
struct TickScratch {
    std::vector<market::NewsEvent> news;  // the request's news, then the session's minute shares
    market::NewsIndex news_index;  // the minute's news (the request's or `news`) by sector, ticker
    std::vector<market::TickerVolume> order_volumes;  // the request's flow merged with agents'
    std::vector<market::TickerVolume> agent_volumes;  // one per drained agent flow, flow order
    std::vector<std::string_view> sectors;  // views of the engine's sector keys, rebuilt per use
    std::vector<double> sector_sigmas;      // the minute's sector sigmas, one per sector entry
    std::vector<double> idio_factors;
    std::vector<double> volume_multipliers;
    std::vector<double> fill_pressure;  // log drift per name from agent fills and the memory
    std::vector<double> memory_impact;  // the impact memory's log move per name this minute
    std::vector<double> drained_net;    // net shares bought per name by the drained flows
    std::vector<std::size_t> flow_companies;  // roster position per drained flow; n for none
    std::vector<double> opening_fair_values;  // per name at the re-anchor; NaN: not anchored
    std::vector<std::vector<RestingOrder>> resting;  // per name; views into the waiting orders
    std::vector<std::size_t> range_orders;  // positions of the range-mode waiting orders
    SettleScratch settle;  // the settlements' books, fills and per-minute lists
    EarningsCalendar earnings;
};

}  // namespace qv
