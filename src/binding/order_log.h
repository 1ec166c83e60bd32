#pragma once
// The order log: one entry per input that crossed into an engine, in call order, holding the
// call's inputs as given. A seed alone does not reproduce a run, because the market an agent
// trades in depends on its own orders; the log is the rest of what a replay needs. Entries hold
// names, never roster positions that a later roster change could repoint.

#include "market/news.h"
#include "market/price_model.h"
#include "rng.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qv::binding {

/// One news event as the log keeps it: (ticker or none, sector or none, price impact), the
/// ticker resolved from the company id when the entry is appended.
using NewsTriple = std::tuple<std::optional<std::string>, std::optional<std::string>, double>;

namespace log_entry {

/// A day opened; `day` is shown only when `carries_day` (it differed from the day counter).
struct OpenMarket {
    std::int64_t day = 0;
    bool carries_day = false;
};
struct CloseMarket {};
struct SetDay {
    std::int64_t day = 0;
};
struct Tick {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t day_of_week = 0;
    double volatility = 1.0;
    std::vector<NewsTriple> news;
    std::vector<market::TickerVolume> order_flow;  // the built flow list, byte order
};
struct RunSession {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t day_of_week = 0;
    std::uint64_t ticks = 0;
    double volatility = 1.0;
    bool close_at_end = false;
    std::vector<NewsTriple> news;
    std::vector<market::TickerVolume> flow_per_tick;
    std::vector<market::TickerVolume> fills;
};
struct PinMacro {
    std::vector<std::pair<std::string, double>> fields;  // pin_macro's own field order
    std::optional<std::string> cycle;
    std::optional<std::string> epicentre;
    bool vix_sets_variance = false;
};
struct SetAvgVolume {
    std::vector<double> values;
};
struct SetFundamentals {
    std::vector<double> eps;  // NaN where the stored value is absent
    std::vector<double> book_value_per_share;
    std::vector<double> revenue_growth;
};
struct SetSharesOutstanding {
    std::vector<double> shares;
};
struct SetVixTargetPremium {
    double points = 0.0;
    double half_life_sessions = 0.0;
};
struct SetVixTargetFloor {
    std::optional<double> floor;
};
struct ListInstrument {
    InstrumentInit instrument;
};
struct Delist {
    std::uint64_t index = 0;
};
struct Record {
    std::uint32_t day = 0;
};
struct Submit {
    std::string agent;
    std::string ticker;
    double quantity = 0.0;
    std::optional<double> limit_price;
    std::optional<std::string> order_id;  // as the caller gave it, not an assigned one
};
struct Cancel {
    std::string order_id;
    std::optional<std::string> agent;
};
struct TakeFills {
    std::optional<std::string> agent;
};
struct TakeImpacts {
    std::optional<std::string> agent;
};
/// draw_uniform or draw_normal, by kind.
struct Draw {
    DrawKind kind = DrawKind::uniform;
};

}  // namespace log_entry

/// One order-log entry.
using LogEntry =
    std::variant<log_entry::OpenMarket, log_entry::CloseMarket, log_entry::SetDay,
                 log_entry::Tick, log_entry::RunSession, log_entry::PinMacro,
                 log_entry::SetAvgVolume, log_entry::SetFundamentals,
                 log_entry::SetSharesOutstanding, log_entry::SetVixTargetPremium,
                 log_entry::SetVixTargetFloor, log_entry::ListInstrument, log_entry::Delist,
                 log_entry::Record, log_entry::Submit, log_entry::Cancel, log_entry::TakeFills,
                 log_entry::TakeImpacts, log_entry::Draw>;

/// The "op" name of `entry`.
std::string_view op_name(const LogEntry& entry);

/// Whether the log, read from its newest entry back to `mark`, shows a day still open: an
/// open_market met before any close_market or closing run_session. Reaching the mark without
/// either answers `open_at_mark`, what the state the log starts from held.
bool log_shows_open_day(std::span<const LogEntry> log, std::size_t mark, bool open_at_mark);

}  // namespace qv::binding
