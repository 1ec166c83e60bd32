/*
 * Takes agents' orders into the engine's book and hands back what came of them. An order passes
 * checks that write nothing, takes a sequence number, meets the book, and then rests its remainder
 * or reports it unfilled; the log entry comes last. A batch follows the same path one order at a
 * time, sorted by agent label. Fills and impacts stay in the engine's book until a take call
 * removes them, and those calls are logged as cancels are. The remaining functions read the book,
 * rank agents for arrival and reset the depth counterfactual's columns.
 */
#include "binding/orders.h"

#include "binding/carried_domain.h"
#include "engine/agents.h"
#include "engine/columns.h"
#include "hash.h"
#include "message_format.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::binding {

namespace {

// The book's own owners: no agent may place orders under their names.
constexpr std::string_view RESERVED_LABELS[] = {"mm", "depth", "flow", "range"};
// Reserved only while the engine has a population; without one, an agent may carry a label that
// starts this way.
constexpr std::string_view POPULATION_PREFIX = "population:";
constexpr std::uint64_t LARGEST_ORDER_SEQUENCE =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Refusal order_refusal(std::string text) { return Refusal{RefusalKind::order, std::move(text)}; }

// The checks of one order, in their order; the roster position of its company on success.
Outcome<std::size_t> check_order(const BindingState& state, const OrderCall& call) {
    const Engine& engine = state.engine;
    // Zero is refused because the sign of the quantity picks the side, and zero has none. The
    // finite test also stops NaN, which would pass the comparison with 0.
    if (!std::isfinite(call.quantity) || call.quantity == 0.0) {
        return validation_refusal("quantity must be non-zero and finite, got " +
                                  render_number(call.quantity));
    }
    // Only a limit order can wait with its size; a market order fills what the book holds.
    if (const snapshot::Domain& domain = carried_domain("book.orders[].quantity");
        call.limit_price && !snapshot::is_within(domain, std::fabs(call.quantity))) {
        // The domain is tested on the absolute size, so a sell of -500 is judged as 500, while the
        // message shows the signed quantity the caller gave.
        return validation_refusal(outside_domain_text("quantity", domain, call.quantity,
                                                      " in size for a limit order"));
    }
    if (std::ranges::find(state.tickers, call.ticker) == state.tickers.end()) {
        return validation_refusal("no instrument with ticker " + quote_name(call.ticker) +
                                  " in this universe");
    }
    if (call.agent.empty() || std::ranges::find(RESERVED_LABELS, call.agent) !=
                                  std::end(RESERVED_LABELS)) {
        return order_refusal(quote_name(call.agent) +
                             " cannot place orders: agent labels are non-empty and not one of "
                             "the book's own owners (mm, depth, flow, range)");
    }
    if (engine.population && call.agent.starts_with(POPULATION_PREFIX)) {
        return order_refusal(quote_name(call.agent) + " cannot place orders: labels starting " +
                             quote_name(POPULATION_PREFIX) +
                             " belong to this engine's population");
    }
    // The presence test must come first, since the rest of the condition dereferences the limit. A
    // market order has no limit and skips this check.
    if (call.limit_price && !(std::isfinite(*call.limit_price) && *call.limit_price > 0.0)) {
        return order_refusal("limit_price must be finite and greater than zero, got " +
                             render_number(*call.limit_price));
    }
    // Checked whether or not the order will wait: what rests is known only once it has met
    // the book, and a refusal must come before that.
    if (const snapshot::Domain& domain = carried_domain("book.orders[].limit_price");
        call.limit_price && !snapshot::is_within(domain, *call.limit_price)) {
        return order_refusal(outside_domain_text("limit_price", domain, *call.limit_price));
    }
    // Tested ahead of the roster lookup, so a rate index gets the message that tells the caller
    // where its flow belongs.
    if (is_rate_index(engine, call.ticker)) {
        return order_refusal(std::string(call.ticker) +
                             " is a simulated rate index, and the agent-facing book holds "
                             "equities only: pass its flow in run_session's fills");
    }
    const std::size_t index = roster_position(engine.roster, call.ticker);
    // roster_position answers the roster's size for a ticker it does not find, so this test must
    // precede the indexing below.
    if (index == engine.roster.size()) {
        return order_refusal("no instrument with ticker " + quote_name(call.ticker));
    }
    const TickCompany& company = engine.roster[index];
    if (!company.is_active()) {
        return order_refusal(std::string(call.ticker) +
                             " does not trade: it is bankrupt or no longer public");
    }
    // An absent id is fine and gets a generated one; an id given as empty text is refused, not
    // replaced.
    if (call.order_id && call.order_id->empty()) {
        return order_refusal("order_id cannot be empty");
    }
    return index;
}

// The id an order carries: the given one, else the agent and the sequence number it will take.
std::string order_id_of(const Engine& engine, const OrderCall& call) {
    // Must run before the sequence is advanced, so that the id and the stored sequence agree:
    // agent "a1" at sequence 7 gets "a1-7".
    if (call.order_id) return std::string(*call.order_id);
    return std::string(call.agent) + "-" + std::to_string(engine.book.sequence);
}

// Fills the report's totals from its fills, in execution order.
void total_fills(OrderReport& report) {
    // The average is weighted by quantity: 10 at 100 and 30 at 104 give 4120 over 40, so 103. The
    // last fill's price, 104 here, is reported as the worst, which relies on the fills being in
    // execution order. With no fills both prices stay absent, and the division by zero is avoided.
    double notional = 0.0;
    for (const AgentFill& fill : report.fills) {
        report.filled += fill.quantity;
        notional += fill.quantity * fill.price;
    }
    if (report.filled > 0.0) report.average_price = notional / report.filled;
    if (!report.fills.empty()) report.worst_price = report.fills.back().price;
}

// Removes and returns, in order, the items `is_taken` selects; the rest keep their order.
template <class Item, class IsTaken>
std::vector<Item> take_where(std::vector<Item>& items, IsTaken&& is_taken) {
    // The iterator form: clang with this standard library rejects the ranges one here.
    const auto first_taken = std::stable_partition(
        items.begin(), items.end(), [&](const Item& item) { return !is_taken(item); });
    // The partition has put the kept items first and the taken ones behind them. The taken ones
    // are moved out before the erase below, which then drops only their emptied shells.
    std::vector<Item> taken(std::make_move_iterator(first_taken),
                            std::make_move_iterator(items.end()));
    items.erase(first_taken, items.end());
    return taken;
}

// Copies the text, because a log entry outlives the caller's buffer that the view points into.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// An absent agent matches every label, so the callers use it to mean all agents.
bool is_of(std::optional<std::string_view> agent, std::string_view label) {
    return !agent || label == *agent;
}

}  // namespace

// Places one order. Each refusal returns before the sequence, the book or the log is touched, so a
// refused order uses up no number and leaves no trace for a replay.
Outcome<OrderReport> submit_one(BindingState& state, const OrderCall& call) {
    const Outcome<std::size_t> checked = check_order(state, call);
    if (!checked) return checked.refusal();
    const std::size_t index = checked.value();
    Engine& engine = state.engine;
    // A snapshot carries the sequence as a signed 64-bit integer, so it never passes 2^63 - 1;
    // holding it there instead would give every later order one id.
    if (engine.book.sequence >= LARGEST_ORDER_SEQUENCE) {
        return order_refusal("order sequence exhausted");
    }
    std::string order_id = order_id_of(engine, call);
    // Generated ids are tested as well as given ones, since a caller may already have chosen the
    // same text for a waiting order.
    if (engine.book.has_order_id(order_id)) {
        return order_refusal("order id " + quote_name(order_id) +
                             " is already waiting in the book");
    }

    // The old value is kept for this order and matches the one its generated id was built from.
    // The number is spent even if the order fills at once or does not fill at all.
    const std::uint64_t sequence = engine.book.sequence++;
    const Side side = call.quantity > 0.0 ? Side::buy : Side::sell;
    const double requested = std::fabs(call.quantity);
    if (engine.book.has_queue_order(call.ticker)) engine.cross_resting(index, false);
    BookMeeting meeting = engine.meet_book_as(index, MeetOrder{
                                                         .owner = call.agent,
                                                         .order_id = order_id,
                                                         .side = side,
                                                         .quantity = requested,
                                                         .limit = call.limit_price,
                                                         .price_at_limit = false,
                                                         .refill = false,
                                                         .unrecorded = false,
                                                     });
    OrderReport report{
        .order_id = order_id,
        .agent = std::string(call.agent),
        .ticker = std::string(call.ticker),
        .side = side,
        .requested = requested,
        .filled = 0.0,
        .average_price = std::nullopt,
        .worst_price = std::nullopt,
        .reference = meeting.reference,
        .resting = 0.0,
        .unfilled = 0.0,
        .mode = std::nullopt,
        .fills = std::move(meeting.fills),
    };
    // The totals must be filled in before the remainder is worked out, because that subtracts
    // report.filled.
    total_fills(report);
    const double remaining = requested - report.filled;
    // A limit buy of 100 that fills 60 rests 40; a market order in the same place reports 40
    // unfilled. A limit order's remainder no larger than AGENT_ORDER_DUST is also reported as
    // unfilled, so crumbs do not wait in the book.
    if (call.limit_price && remaining > AGENT_ORDER_DUST) {
        const RestMode mode =
            engine.params.book_resting == 0.0 ? RestMode::range : RestMode::queue;
        // The resting order keeps both its full requested size and what is left of it. The id can
        // be moved here because the report already holds its own copy.
        engine.book.orders.push_back(AgentOrder{
            .order_id = std::move(order_id),
            .agent = report.agent,
            .ticker = report.ticker,
            .side = side,
            .limit_price = *call.limit_price,
            .quantity = requested,
            .remaining = remaining,
            .sequence = sequence,
            .mode = mode,
        });
        report.resting = remaining;
        report.mode = mode;
    } else {
        report.unfilled = remaining;
    }
    // The entry holds the inputs, not the results: the signed quantity, and the id only if the
    // caller gave one. A replay builds a missing id again from the same sequence.
    state.order_log.emplace_back(log_entry::Submit{
        .agent = report.agent,
        .ticker = report.ticker,
        .quantity = call.quantity,
        .limit_price = call.limit_price,
        .order_id = owned(call.order_id),
    });
    return report;
}

// Returns positions into the caller's list and leaves the list itself alone. Labels b, a, b give
// 1, 0, 2.
std::vector<std::size_t> batch_order(std::span<const OrderCall> orders) {
    std::vector<std::size_t> positions(orders.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // string_view compares through char_traits<char>, whose ordering is that of unsigned char
    // on every standard library; the stable sort keeps list order among equal labels.
    std::ranges::stable_sort(positions, [&](std::size_t a, std::size_t b) {
        return orders[a].agent < orders[b].agent;
    });
    return positions;
}

// Each order meets the book as the earlier ones left it. The first refusal ends the batch without
// undoing anything: orders already placed stay placed, and their reports return beside the
// refusal. Reports follow the sorted order, so report k belongs to the order at batch_order's
// position k.
BatchOutcome submit_many(BindingState& state, std::span<const OrderCall> orders) {
    BatchOutcome outcome;
    const std::vector<std::size_t> positions = batch_order(orders);
    outcome.reports.reserve(positions.size());
    for (const std::size_t position : positions) {
        Outcome<OrderReport> placed = submit_one(state, orders[position]);
        if (!placed) {
            outcome.refusal = placed.refusal();
            break;
        }
        outcome.reports.push_back(std::move(placed).value());
    }
    return outcome;
}

bool cancel(BindingState& state, std::string_view order_id,
            std::optional<std::string_view> agent) {
    // Logged before the search, so a cancel that matches nothing still leaves an entry.
    state.order_log.emplace_back(
        log_entry::Cancel{.order_id = std::string(order_id), .agent = owned(agent)});
    const std::size_t removed = std::erase_if(state.engine.book.orders, [&](const AgentOrder& o) {
        // When an agent is given, an order with the right id but another agent's label stays in
        // the book.
        return o.order_id == order_id && is_of(agent, o.agent);
    });
    return removed > 0;
}

// Drains the store: fills handed out here are gone from the book, so a second call returns only
// what has arrived since. Other agents' fills stay, in their order.
std::vector<AgentFill> take_fills(BindingState& state, std::optional<std::string_view> agent) {
    state.order_log.emplace_back(log_entry::TakeFills{.agent = owned(agent)});
    return take_where(state.engine.book.fills,
                      [&](const AgentFill& fill) { return is_of(agent, fill.agent); });
}

// Drains the impacts in the same way as take_fills drains the fills, and is logged even when
// nothing is waiting.
std::vector<AgentImpact> take_impacts(BindingState& state,
                                      std::optional<std::string_view> agent) {
    state.order_log.emplace_back(log_entry::TakeImpacts{.agent = owned(agent)});
    return take_where(state.engine.book.impacts,
                      [&](const AgentImpact& impact) { return is_of(agent, impact.agent); });
}

// Returns copies and changes nothing, so unlike the take calls it needs no log entry.
std::vector<AgentOrder> open_orders(const Engine& engine, std::optional<std::string_view> agent) {
    std::vector<AgentOrder> orders;
    for (const AgentOrder& order : engine.book.orders) {
        if (is_of(agent, order.agent)) orders.push_back(order);
    }
    return orders;
}

std::uint64_t arrival_key(std::uint64_t root, std::uint64_t day, std::uint64_t step_of_day) {
    constexpr std::uint64_t two_pow_32 = std::uint64_t{1} << 32;
    // Only a root below 2^32 is shifted, so no bits are lost: root 5 becomes 5 * 2^32 + 12 =
    // 21474836492. A larger root would lose its high bits that way and is combined by XOR instead.
    const std::uint64_t x = root >= two_pow_32 ? root ^ 0x89edda9b9aa18995 : (root << 32) | 12;
    // Day and step go in through separate rounds. Combined in one XOR, day 1 step 2 and day 2 step
    // 1 would give the same key.
    return mix(mix(mix(x) ^ day) ^ step_of_day);
}

// Depends on the key and the label alone, so an agent joining or leaving does not change another's
// priority.
std::uint64_t arrival_priority(std::uint64_t key, std::string_view label) {
    return mix(fnv1a64(label) ^ key);
}

// Ranks by ascending priority, with equal priorities falling back to label order. With the shuffle
// off, each label gets priority 0 and the result is plain label order. The order the labels are
// passed in does not affect the result.
std::vector<std::string> arrival_order(const Engine& engine, std::uint64_t day,
                                       std::uint64_t step_of_day,
                                       std::span<const std::string_view> labels) {
    struct Ranked {
        std::uint64_t priority;
        std::string_view label;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(labels.size());
    const bool is_shuffled = engine.params.book_arrival_shuffle != 0.0;
    const std::uint64_t key =
        is_shuffled ? arrival_key(engine.generators.root_seed, day, step_of_day) : 0;
    for (const std::string_view label : labels) {
        ranked.push_back({is_shuffled ? arrival_priority(key, label) : 0, label});
    }
    std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.label < b.label;
    });
    std::vector<std::string> order;
    order.reserve(ranked.size());
    for (const Ranked& entry : ranked) order.emplace_back(entry.label);
    return order;
}

// Either setting alone is enough to make the book live.
bool book_live(const ModelParams& params) {
    return params.book_shared != 0.0 || params.book_resting != 0.0;
}

// Starts the columns afresh on each call, even if the switch was already on. On, they hold one
// entry per roster position, with NaN for a print not yet known and 0 for the share; off, they are
// left empty, so they must not be indexed.
void settle_depth_counterfactual(Engine& engine, bool on) {
    engine.switches.depth_counterfactual = on;
    TickColumns& columns = engine.names.tick;
    columns.unbounded_print.clear();
    columns.liquidity_share.clear();
    if (on) {
        columns.unbounded_print.assign(engine.roster.size(), NaN);
        columns.liquidity_share.assign(engine.roster.size(), 0.0);
    }
}

Outcome<OrderBook> book(const BindingState& state, std::string_view ticker) {
    const auto found = std::ranges::find(state.tickers, ticker);
    if (found == state.tickers.end()) {
        return validation_refusal("no instrument with ticker " + quote_name(ticker) +
                                  " in this universe");
    }
    // The position in state.tickers is used as the engine's instrument index, so the two must keep
    // the same order.
    const auto index = static_cast<std::size_t>(found - state.tickers.begin());
    // book_for builds the book afresh and writes nothing; it takes the engine mutably only
    // because the book operations share one context with those that do write.
    std::optional<OrderBook> executable = const_cast<Engine&>(state.engine).book_for(index);
    if (!executable) return validation_refusal("no instrument at index " + std::to_string(index));
    return *std::move(executable);
}

}  // namespace qv::binding
