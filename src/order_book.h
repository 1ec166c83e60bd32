#pragma once
// The central limit order book of one instrument: two short sides of resting orders in
// price-time priority, a matching walk for takers, and a few reads. Every printed price comes out
// of one of these.

#include "domain_bounds.h"
#include "market/calendar.h"
#include "numeric.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// A buy rests on the bid side and takes from the asks; a sell the reverse.
enum class Side : std::uint8_t { buy = 0, sell = 1 };

constexpr Side opposite(Side side) { return side == Side::buy ? Side::sell : Side::buy; }

/// Whether `price` is strictly worse than `other` for orders resting on `side`.
constexpr bool is_worse(Side side, double price, double other) {
    return side == Side::buy ? price < other : price > other;
}

/// A price a system maker quotes, held within the prices a fill may carry: from one cent, the
/// lowest a company trades at, to the largest amount. Near either end a spread, a depth law or
/// the impact memory carries a quote past it (to 0, or to infinity), and a fill prints at its
/// quote. A NaN stays a NaN.
inline double held_quote_price(double price) {
    return saturated(price, market::MIN_PRICE, LARGEST_AMOUNT);
}

/// Whether a taker of `side` with this limit may trade at `price`.
constexpr bool limit_reaches(Side taker_side, double limit, double price) {
    return taker_side == Side::buy ? limit >= price : limit <= price;
}

/// "buy" or "sell".
std::string_view side_name(Side side);
/// The side named exactly "buy" or "sell" (case-sensitive), or nothing.
std::optional<Side> parse_side(std::string_view name);

/// The most orders a side holds in every book the system builds.
inline constexpr std::size_t MAX_DEPTH_PER_SIDE = 32;

// The system's own owners. Owners are compared by text; these are short enough that a
// std::string holds them without allocating.
inline constexpr std::string_view OWNER_MM = "mm";        // the market maker
inline constexpr std::string_view OWNER_FLOW = "flow";    // the model's order flow
inline constexpr std::string_view OWNER_DEPTH = "depth";  // latent depth
inline constexpr std::string_view OWNER_RANGE = "range";  // an agent order filled by the range

/// True for "mm", "flow", "depth" and "range".
bool is_system_owner(std::string_view owner);

/// The owner text as a book stores it.
std::string owner_id(std::string_view owner);

/// One resting order.
struct BookOrder {
    std::optional<std::string> order_id;  // agent and named orders; absent for ladder levels
    std::string owner;
    double price;
    double quantity;   // as created
    double remaining;  // still open; reduced in place by fills
    std::uint64_t sequence;
    std::uint32_t part;  // 0 for a whole order; k > 0 for the k-th further slice of a split one
    Side side;
};

/// An order's public id in a book of `company_id`: its order_id, else
/// "<company_id>-<sequence>", with ".<part>" appended for a slice.
std::string order_label(std::string_view company_id, const BookOrder& order);

/// Whether order_label(company_id, order) equals `label`, without building the label: a cancel
/// compares every resting order's.
bool has_label(std::string_view company_id, const BookOrder& order, std::string_view label);

/// One execution against one resting order.
struct Fill {
    std::string maker_order_id;  // the resting order's label, or a system owner's name
    std::string maker_id;        // the resting order's owner
    std::string taker_id;
    double price;  // always the resting order's
    double quantity;
    Side taker_side;
};

/// A taker's options for one match.
struct MatchSpec {
    bool has_limit = false;
    double limit = 0.0;
    std::optional<std::string_view> order_id;  // given to the remainder if it rests
    bool post_remainder = false;  // with a limit, an unfilled remainder rests in the book
    bool skip_own = false;        // pass over resting orders of the taker's own owner
    bool label_always = false;    // fills against system owners carry the label, not the owner
};

struct MatchOutcome {
    double unfilled;  // not traded and not resting
    std::optional<BookOrder> rested;  // a copy of the remainder put on the book
};

/// What a new limit order became: the order, and whether it is still on the book (the depth cap
/// may drop it at once).
struct PostedOrder {
    BookOrder order;
    bool is_resting;
};

/// How an append of a maker level ended.
enum class AppendStatus : std::uint8_t {
    appended,
    side_full,     // the side holds max_depth orders: nothing changed, no sequence used
    out_of_order,  // the price is better than the side's last order: nothing changed
};

struct AppendResult {
    AppendStatus status;
    std::uint64_t sequence;  // the appended order's, when appended
};

struct SweepCost {
    double average_price;
    double worst_price;
    double filled;
};

struct PriceLevel {
    double price;
    double quantity;      // summed remaining
    std::uint32_t orders;
};

/// One instrument's book. The sides stay sorted best first (bids by falling price, asks by
/// rising price, equal prices in arrival order) as long as they are changed only through these
/// operations.
struct OrderBook {
    std::optional<double> last_price;  // the last fill's price, or the opening reference
    std::string company_id;            // labels unnamed orders
    std::vector<BookOrder> bids;
    std::vector<BookOrder> asks;
    std::uint64_t next_seq = 0;  // consumed by every order posted or rested
    std::size_t max_depth = MAX_DEPTH_PER_SIDE;

    OrderBook(std::string company_id, std::optional<double> last_price);

    /// Empties the book for another company, keeping the sides' storage.
    void reset(std::string_view company_id, std::optional<double> last_price);

    /// The orders where orders of `side` rest: bids for buy, asks for sell.
    std::vector<BookOrder>& orders(Side side) { return side == Side::buy ? bids : asks; }
    const std::vector<BookOrder>& orders(Side side) const {
        return side == Side::buy ? bids : asks;
    }

    /// An order's public id in this book (order_label with this book's company_id).
    std::string label(const BookOrder& order) const { return order_label(company_id, order); }

    /// Rests a limit order: nothing for a price or quantity that is not above 0 (NaN included).
    /// The order takes the next sequence number even when the depth cap drops it at once.
    std::optional<PostedOrder> post_limit(Side side, std::string_view owner,
                                          std::optional<std::string_view> order_id, double price,
                                          double quantity);

    /// Places a built order behind every order of equal price on its side, then cuts the side
    /// back to max_depth from the far end. True when the order is still on the book.
    bool insert_resting(BookOrder order);

    /// Appends a maker level to the END of a side without sorting: the fast path for a ladder
    /// built best first. Refuses a price better than the side's last order, which would leave
    /// the side mis-ordered, and then refuses at the cap; a refusal uses no sequence number.
    AppendResult append_maker_level(Side side, double price, double quantity,
                                    std::string_view owner);

    /// Matches a taker of `side` for `quantity` against the opposite side; fills are appended to
    /// `fills` (a caller-owned vector, so hot callers reuse one).
    MatchOutcome match_into(Side side, std::string_view taker, const MatchSpec& spec,
                            std::vector<Fill>& fills, double quantity);

    /// What a market taker of `side` for `quantity` would pay, without executing; nothing when
    /// nothing could be taken.
    std::optional<SweepCost> sweep_cost(Side side, double quantity) const;

    /// The side where orders of `side` rest, aggregated best first into at most `max_levels`
    /// levels of equal price.
    std::vector<PriceLevel> price_levels(Side side, std::size_t max_levels) const;

    /// Total remaining on the side where orders of `side` rest.
    double depth(Side side) const;

    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;
    std::optional<double> mid_price() const;
    std::optional<double> spread() const;

    /// Removes the first order, bids then asks, whose label equals `label`.
    bool cancel_order(std::string_view label);

    /// Removes every order of `owner` from both sides; the count removed.
    std::size_t cancel_all_for(std::string_view owner);
};

}  // namespace qv
