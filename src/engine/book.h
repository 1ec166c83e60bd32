#pragma once
// The book an agent trades against between ticks: the maker's ladder, the latent depth behind
// it, the impact memory of recent agent flow and the other agents' waiting orders, and what
// meeting that book writes into the engine's BookState.

#include "agent_book.h"
#include "order_book.h"
#include "params.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

/// The engine state the book operations read, and the BookState they write. The engine fills
/// one per call; every reference must outlive it.
struct BookContext {
    const ModelParams& params;            // the book and impact-memory switches
    std::span<const TickCompany> roster;  // the equities, in roster order
    BookState& book;                      // the agents' book, written by the operations
    double vix;                           // the volatility index level
    double market_variance;               // the market factor's daily variance
    std::int64_t day;                     // the current day label, stamped on fills
    std::int64_t elapsed_days;  // the days this engine has run: the participants' day, as a
                                // label prices nothing
    std::uint32_t tick;  // the tick of the day: the day mark's count, else the session's, else 0
};

/// A company's daily volume V as the book and the impact memory read it, shares.
double book_daily_volume(const TickStock& stock);

/// A company's daily price variance: the market's through its beta (1 when it has none) plus
/// its own GARCH variance, not below 0.
double company_price_variance(double market_variance, const TickStock& stock);

/// One order meeting the agent book.
struct MeetOrder {
    std::string_view owner;     // the taker's label; its own waiting orders are left out
    std::string_view order_id;  // stamped on the taker's fills
    Side side;
    double quantity;
    std::optional<double> limit;
    bool price_at_limit;  // fills against system makers print at the limit
    bool refill;          // fills against the memory net it down (with impact_memory_refill)
    bool unrecorded;      // the participants': not kept in `fills`, returned without texts
};

/// What an order met: the taker's fills in execution order and the reference mid.
struct BookMeeting {
    std::vector<AgentFill> fills;
    double reference;  // NaN when there was no book
};

/// The executable book of company `index` as agents see it, leaving out the waiting orders of
/// `excluded`; nothing for an index beyond the roster.
std::optional<OrderBook> agent_book_at(const BookContext& context, std::size_t index,
                                       std::optional<std::string_view> excluded);

/// Matches `order` against company `index`'s agent book and records the fills, flows, taken
/// size and house flow it produced; a remainder is the caller's.
BookMeeting meet_book_as(const BookContext& context, std::size_t index, const MeetOrder& order);

/// Crosses company `index`'s waiting `queue` orders that have become marketable, each against
/// the book the previous ones left; `at_open` marks the day open's crossing.
void cross_resting(const BookContext& context, std::size_t index, bool at_open);

/// Takes `quantity` from the first waiting order named `order_id`, then removes every waiting
/// order left at or below AGENT_ORDER_DUST.
void reduce_order(BookState& book, std::string_view order_id, double quantity);

/// Nets a fill of `quantity` on `side` against company `index`'s impact memory when it trades
/// against it; the shares refilled.
double refill_memory(const BookContext& context, std::size_t index, Side side, double quantity);

/// The book handed out for equity `index`: the agent book once any book switch is on or the
/// BookState has been touched, else the plain ten-level maker book; nothing past the equities.
std::optional<OrderBook> equity_book_for(const BookContext& context, std::size_t index);

}  // namespace qv
