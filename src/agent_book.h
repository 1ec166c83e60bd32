#pragma once
// The engine's record of agents trading between ticks: their waiting orders, fills and flows,
// the maker and depth size they have consumed, and the per-company impact memory with the law
// that reprices one side of a book against it.

#include "order_book.h"
#include "params.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// How a limit order's remainder waits: in every agent-facing book's queue, or for the traded
/// range of a minute to reach its limit.
enum class RestMode : std::uint8_t { queue = 0, range = 1 };

/// "queue" or "range".
std::string_view rest_mode_name(RestMode mode);
/// The mode named exactly "queue" or "range" (case-sensitive), or nothing.
std::optional<RestMode> parse_rest_mode(std::string_view name);

/// An agent's role in one fill.
enum class Liquidity : std::uint8_t { taker = 0, maker = 1, range = 2 };

/// "taker", "maker" or "range".
std::string_view liquidity_name(Liquidity liquidity);
/// The role named exactly "taker", "maker" or "range" (case-sensitive), or nothing.
std::optional<Liquidity> parse_liquidity(std::string_view name);

/// A waiting order whose remaining falls to this or below is removed.
inline constexpr double AGENT_ORDER_DUST = 1e-9;

/// One waiting agent order.
struct AgentOrder {
    std::string order_id;
    std::string agent;
    std::string ticker;
    Side side;
    double limit_price;
    double quantity;         // as submitted
    double remaining;        // still waiting
    std::uint64_t sequence;  // arrival number, from BookState::sequence
    RestMode mode;
};

/// One agent execution.
struct AgentFill {
    std::string agent;
    std::string order_id;
    std::string ticker;
    Side side;
    double quantity;
    double price;
    Liquidity liquidity;
    std::string counterparty;  // "mm", "depth", "flow", "range" or another agent's label
    double reference;          // the mid the order met
    std::int64_t day;
    std::uint32_t tick;
    std::uint64_t sequence = 0;  // from BookState::fill_sequence, set by record_fill
};

/// The price impact of one agent's trading in one ticker on one tick.
struct AgentImpact {
    std::string agent;
    std::string ticker;
    double bought;
    double sold;
    double permanent;                 // change to the mispricing state, log units
    std::optional<double> transient;  // only with the impact memory on
    std::int64_t day;
    std::uint32_t tick;
};

/// One (agent, ticker) pair's traded totals.
struct AgentFlow {
    std::string agent;
    std::string ticker;
    double bought;
    double sold;
};

/// One company's row of `taken` or `memory` (40 bytes).
using BookRow = std::array<double, 5>;

// Slots of a `taken` row.
inline constexpr std::size_t TAKEN_MM_BIDS = 0;     // maker ladder size taken from the bids
inline constexpr std::size_t TAKEN_MM_ASKS = 1;     // ... from the asks
inline constexpr std::size_t TAKEN_DEPTH_BIDS = 2;  // latent depth taken from the bids
inline constexpr std::size_t TAKEN_DEPTH_ASKS = 3;  // ... from the asks
inline constexpr std::size_t TAKEN_MAKER_NET = 4;   // maker's net fill, + when the maker bought

// Slots of a `memory` row.
inline constexpr std::size_t MEMORY_FAST = 0;  // fast memory, units of daily volume, + buying
inline constexpr std::size_t MEMORY_SLOW = 1;  // slow memory, same units
inline constexpr std::size_t MEMORY_DISPLACEMENT = 2;  // log-price units
inline constexpr std::size_t MEMORY_IMPACT_COST = 3;   // sum of quantity × |ln(price / reference)|
inline constexpr std::size_t MEMORY_PENDING_FLOW = 4;  // signed shares not yet sent to the market

/// A memory slot this close to zero is zero: decay and netting leave rounding dust otherwise.
inline constexpr double MEMORY_DUST = 1e-12;

/// A fast or slow memory as the row stores it: a flow pushed in or netted from a memory at its
/// bound (a blend of opposite memories nets one past its own) holds at LARGEST_MEMORY_FLOW.
/// A NaN stays a NaN.
double held_memory_flow(double flow);

/// A displacement as the row stores it: a memory near its bound on a volatile name displaces
/// more than a finite day's move, so it holds at LARGEST_LOG. A NaN stays a NaN.
double held_displacement(double displacement);

/// Grows `rows` with zero rows to `count`; never shrinks. Invalidates references into `rows`.
void grow_rows(std::vector<BookRow>& rows, std::size_t count);

/// The agents' book. Fields are named by their snapshot keys.
struct BookState {
    std::uint64_t sequence = 0;        // numbers agent orders
    std::uint64_t fill_sequence = 0;   // numbers agent fills
    std::vector<BookRow> taken;        // one per company in roster order, grown on demand
    std::vector<AgentOrder> orders;    // waiting orders in arrival order
    std::vector<AgentFlow> flows;      // one per (agent, ticker), in order of first appearance
    std::vector<AgentFill> fills;      // not yet collected
    std::vector<AgentImpact> impacts;  // not yet collected
    std::vector<BookRow> memory;       // one per company in roster order, grown on demand

    /// The number of the next execution's fill; fill_sequence moves on. Every execution takes
    /// one, whether its fill is kept or not.
    std::uint64_t take_fill_sequence();

    /// Numbers `fill` (take_fill_sequence) and keeps it in `fills` until collected. Returns the
    /// kept fill, valid until `fills` changes.
    const AgentFill& record_fill(AgentFill fill);

    /// Adds `quantity` to the pair's bought (buy) or sold (sell), appending the pair when new;
    /// the sum holds at LARGEST_AMOUNT.
    void add_flow(std::string_view agent, std::string_view ticker, Side side, double quantity);

    /// Records house flow for company `index`: nothing unless quantity > 0; else grows `memory`
    /// to `rows` rows and, when `index` is within them, adds the signed quantity to the pending
    /// flow and, when price and reference are both > 0, quantity × |ln(price / reference)| to
    /// the impact cost.
    void add_house_flow(std::size_t rows, std::size_t index, Side side, double quantity,
                        double price, double reference);

    /// True when nothing has happened: both counters 0, no orders, flows, fills or impacts,
    /// and every `taken` and `memory` row all zeros.
    bool is_pristine() const;

    /// Positions in `orders` of the orders of `agent` (of everyone when absent), in arrival
    /// order. Valid until `orders` changes.
    std::vector<std::size_t> orders_of(std::optional<std::string_view> agent) const;

    /// Refills `out` (cleared first, capacity kept) with the positions in `orders` of the
    /// `range`-mode orders, in arrival order. Valid until `orders` changes.
    void range_orders(std::vector<std::size_t>& out) const;

    /// True when a waiting order carries `order_id`.
    bool has_order_id(std::string_view order_id) const;

    /// True when a `queue`-mode order waits on `ticker`.
    bool has_queue_order(std::string_view ticker) const;
};

/// Consumes `quantity` from the front of `owner`'s orders on the side where orders of `side`
/// rest, then removes every order of that side left with remaining at or below 0. Nothing
/// happens unless quantity > 0.
void remove_front(OrderBook& book, Side side, std::string_view owner, double quantity);

/// The impact law g(z): the log-price displacement held by a memory position z (units of daily
/// volume) for a company of per-day volatility `sigma`. Reads impact_memory_coefficient,
/// book_depth_exponent (0 read as 0.5) and impact_memory_crossover.
double impact_law(const ModelParams& params, double sigma, double z);

/// The memory position whose displacement under impact_law is `x`.
double impact_law_inverse(const ModelParams& params, double sigma, double x);

/// The inputs of the impact-memory law for one company.
struct MemoryBound {
    const ModelParams& params;  // read as by impact_law
    double sigma;               // per-day price volatility
    double volume;              // daily volume V, shares
    double reference;           // reference price P0
    double memory;              // signed memory position, units of V
    double offset;              // displacement, log-price units

    /// `orders` (one side, best first) repriced and split by the law, best first: the caller
    /// replaces the side with the result. `side` is buy for the bids, sell for the asks;
    /// `company_id` labels the further slices of an already split unnamed order.
    /// Preconditions: 1e-4 × volume > 0 and every remaining finite, so the walk ends.
    std::vector<BookOrder> apply(std::span<const BookOrder> orders, Side side,
                                 std::string_view company_id) const;
};

}  // namespace qv
