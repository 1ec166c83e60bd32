#pragma once
// Agents trading against the live market between minutes: one order or a step's batch checked
// and placed on the agent book, the waiting orders read and cancelled, fills and impacts
// collected, the order in which a cohort of agents reaches the book on a step, the switch that
// settles every minute a second time against unbounded depth, and the executable book of one
// instrument handed out detached. Every call that is accepted is logged; a refused one changes
// nothing.

#include "agent_book.h"
#include "binding/state.h"
#include "engine/engine.h"
#include "order_book.h"
#include "outcome.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::binding {

/// One order as its caller placed it. The views live as long as the call.
struct OrderCall {
    std::string_view agent{};
    std::string_view ticker{};
    double quantity = 0.0;  // signed: positive buys, otherwise sells
    std::optional<double> limit_price = std::nullopt;
    std::optional<std::string_view> order_id = std::nullopt;
};

/// What one placed order did.
struct OrderReport {
    std::string order_id;  // the given id or the generated one
    std::string agent;
    std::string ticker;
    Side side = Side::buy;
    double requested = 0.0;  // the absolute quantity
    double filled = 0.0;
    std::optional<double> average_price;  // none unless filled > 0
    std::optional<double> worst_price;    // the last fill's price; none without fills
    double reference = 0.0;               // the mid the order met
    double resting = 0.0;                 // left waiting in the book
    double unfilled = 0.0;                // neither filled nor waiting
    std::optional<RestMode> mode;         // none when nothing waits
    std::vector<AgentFill> fills;         // execution order
};

/// Checks `call` in the placement order (quantity, ticker, owner labels, population labels,
/// limit, rate index, company, id, uniqueness), then places it: crosses the company's marketable
/// queue orders, meets the book, rests a limit remainder above AGENT_ORDER_DUST and logs the
/// call. A refusal uses no sequence number and logs nothing.
[[nodiscard]] Outcome<OrderReport> submit_one(BindingState& state, const OrderCall& call);

/// The positions of `orders` in the order a step places them: by agent label bytes (unsigned),
/// ties by list position.
std::vector<std::size_t> batch_order(std::span<const OrderCall> orders);

/// A step's orders as placed: the reports in processing order, and the refusal that stopped it
/// (the orders before it stand, the later ones were not placed).
struct BatchOutcome {
    std::vector<OrderReport> reports;
    std::optional<Refusal> refusal;
};

/// Places `orders` one by one in batch order, each as submit_one does.
BatchOutcome submit_many(BindingState& state, std::span<const OrderCall> orders);

/// Logs the call, then removes every waiting order with `order_id` (and of `agent` when given);
/// whether any was removed.
bool cancel(BindingState& state, std::string_view order_id,
            std::optional<std::string_view> agent);

/// Logs the call, then takes out the fills of `agent` (all when absent) in the order they
/// happened; the others stay in theirs.
std::vector<AgentFill> take_fills(BindingState& state, std::optional<std::string_view> agent);

/// As take_fills, on the impacts.
std::vector<AgentImpact> take_impacts(BindingState& state,
                                      std::optional<std::string_view> agent);

/// Copies of the waiting orders of `agent` (all when absent), in arrival order.
std::vector<AgentOrder> open_orders(const Engine& engine, std::optional<std::string_view> agent);

/// The step key of the arrival shuffle for root seed `root`.
std::uint64_t arrival_key(std::uint64_t root, std::uint64_t day, std::uint64_t step_of_day);

/// A label's place in the shuffle under `key`; it does not depend on the other labels.
std::uint64_t arrival_priority(std::uint64_t key, std::string_view label);

/// The order in which `labels` reach the book on a step: byte order while
/// book_arrival_shuffle is 0, else by (priority, label). Takes no draw.
std::vector<std::string> arrival_order(const Engine& engine, std::uint64_t day,
                                       std::uint64_t step_of_day,
                                       std::span<const std::string_view> labels);

/// Whether agents trade against a live book: book_shared or book_resting is on.
bool book_live(const ModelParams& params);

/// Stores the depth-counterfactual switch and empties its two per-company buffers, refilling
/// them (NaN prints, 0 shares) for the roster when `on`.
void settle_depth_counterfactual(Engine& engine, bool on);

/// The executable book of the instrument with `ticker`, built afresh; the engine is unchanged.
[[nodiscard]] Outcome<OrderBook> book(const BindingState& state, std::string_view ticker);

}  // namespace qv::binding
