#pragma once
// A Python Engine's roster and company inputs: listing and delisting names, reading and writing
// every company's fundamentals, share count and average volume, and the readers of what the
// engine values on (fair values, the earnings reports ahead, the day's drawn news). Writers
// check everything before they write and log only what they accepted.

#include "binding/state.h"
#include "outcome.h"
#include "params.h"
#include "universe.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::binding {

// ---- Roster ---------------------------------------------------------------------------------

/// The position of the first instrument named `ticker` (byte for byte), or none.
std::optional<std::size_t> index_of(const BindingState& state, std::string_view ticker);

/// Refuses a universe whose equities (`companies`, as the constructors build them) hold a state
/// restore would refuse: a summed market cap outside its domain, then a beta outside its domain
/// once the build has normalised it under `params`.
[[nodiscard]] std::optional<Refusal> check_universe(std::span<const TickCompany> companies,
                                                    const ModelParams& params);

/// Lists `instrument` as equity n (after the last equity, before the rate indices) and returns
/// n; refuses a rate index, a ticker already listed, a beta outside its domain and a summed
/// market cap outside its domain. Each pending per-name list that holds
/// values gains 0.0 for it. Throws std::bad_alloc before changing anything.
[[nodiscard]] Outcome<std::size_t> list_instrument(BindingState& state,
                                                   const InstrumentInit& instrument);

/// Removes the equity at `index` and returns its ticker; refuses an index past every
/// instrument and a rate index's position.
[[nodiscard]] Outcome<std::string> delist(BindingState& state, std::uint64_t index);

// ---- Company inputs -------------------------------------------------------------------------

/// Each equity's eps, book value per share and revenue growth, NaN where absent.
std::array<std::vector<double>, 3> fundamentals(const Engine& engine);

/// Writes the three figures of every equity (NaN clears one) and logs them; refuses a
/// value that is infinite or, for eps and book value, outside its domain, then a list whose
/// length is not the equity count.
[[nodiscard]] std::optional<Refusal> set_fundamentals(BindingState& state,
                                                      std::span<const double> eps,
                                                      std::span<const double> book_value_per_share,
                                                      std::span<const double> revenue_growth);

/// Each equity's share count, in roster order.
std::vector<double> shares_outstanding(const Engine& engine);

/// Sets every equity's share count and market cap at its standing price, and logs it; refuses a
/// wrong length, then a count that is not finite and above 0.
[[nodiscard]] std::optional<Refusal> set_shares_outstanding(BindingState& state,
                                                            std::span<const double> shares);

/// Sets avg_volume of the equities, then of the rate indices, and logs it; refuses a wrong
/// length, then a value that is not finite and positive or outside its domain.
[[nodiscard]] std::optional<Refusal> set_avg_volume(BindingState& state,
                                                    std::span<const double> values);

// ---- Readers --------------------------------------------------------------------------------

/// The fair value each equity's next tick starts from; NaN for a bankrupt or delisted one.
std::vector<double> fair_values(const Engine& engine);

/// One earnings reaction ahead: the equity's roster position and its session number.
struct CalendarEntry {
    std::size_t index = 0;
    std::uint64_t session = 0;
};

/// Furthest the earnings calendar looks ahead, in sessions (ten years).
inline constexpr std::int64_t CALENDAR_HORIZON_LIMIT = 2520;

/// The reactions in the `horizon` sessions from the day counter on, by session then roster
/// position; refuses a horizon outside 0 to 2520.
[[nodiscard]] Outcome<std::vector<CalendarEntry>> earnings_calendar(const BindingState& state,
                                                                    std::int64_t horizon);

/// One event of the day's drawn news as a caller reads it.
struct NewsRow {
    std::optional<std::string> ticker;  // none when it names no company still on the roster
    std::optional<std::string> sector;
    std::optional<double> price_impact;
};

/// The session news in the engine's order.
std::vector<NewsRow> session_news(const BindingState& state);

/// The day session_news reports: the day counter while the market is open, else the last
/// closed day; none before the first close.
std::optional<std::int64_t> session_news_day(const BindingState& state);

}  // namespace qv::binding
