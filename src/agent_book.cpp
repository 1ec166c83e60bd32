#include "agent_book.h"

#include "domain_bounds.h"
#include "invariant.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <limits>
#include <utility>

namespace qv {

std::string_view rest_mode_name(RestMode mode) {
    return mode == RestMode::queue ? "queue" : "range";
}

std::optional<RestMode> parse_rest_mode(std::string_view name) {
    if (name == "queue") return RestMode::queue;
    if (name == "range") return RestMode::range;
    return std::nullopt;
}

std::string_view liquidity_name(Liquidity liquidity) {
    switch (liquidity) {
        case Liquidity::taker:
            return "taker";
        case Liquidity::maker:
            return "maker";
        case Liquidity::range:
            return "range";
    }
    return "range";
}

std::optional<Liquidity> parse_liquidity(std::string_view name) {
    if (name == "taker") return Liquidity::taker;
    if (name == "maker") return Liquidity::maker;
    if (name == "range") return Liquidity::range;
    return std::nullopt;
}

void grow_rows(std::vector<BookRow>& rows, std::size_t count) {
    if (rows.size() < count) rows.resize(count, BookRow{});
}

namespace {

bool rows_are_zero(const std::vector<BookRow>& rows) {
    for (const BookRow& row : rows) {
        for (const double value : row) {
            if (value != 0.0) return false;
        }
    }
    return true;
}

}  // namespace

double held_memory_flow(double flow) {
    return saturated(flow, -LARGEST_MEMORY_FLOW, LARGEST_MEMORY_FLOW);
}

double held_displacement(double displacement) {
    return saturated_log(displacement);
}

std::uint64_t BookState::take_fill_sequence() { return saturating_increment(fill_sequence); }

const AgentFill& BookState::record_fill(AgentFill fill) {
    // The mid or print a fill met moves with the price it follows: one that passed the largest
    // price (a name at it with a wide spread) holds at the price bounds; a NaN (none) stays.
    fill.reference = saturated_price(fill.reference);
    fill.sequence = take_fill_sequence();
    return fills.emplace_back(std::move(fill));
}

void BookState::add_flow(std::string_view agent, std::string_view ticker, Side side,
                         double quantity) {
    AgentFlow* entry = nullptr;
    for (AgentFlow& flow : flows) {
        if (flow.agent == agent && flow.ticker == ticker) {
            entry = &flow;
            break;
        }
    }
    if (entry == nullptr) {
        flows.push_back(AgentFlow{std::string(agent), std::string(ticker), 0.0, 0.0});
        entry = &flows.back();
    }
    // Flows wait here, summed, until the next minute the market is not closed; fills handed in
    // over a weekend would add up past the largest amount the book carries, so the sum holds
    // there. A run's flows stay within a few days' volume, far below it.
    double& flow = side == Side::buy ? entry->bought : entry->sold;
    flow = saturated(flow + quantity, -UNBOUNDED, LARGEST_AMOUNT);
}

void BookState::add_house_flow(std::size_t rows, std::size_t index, Side side, double quantity,
                               double price, double reference) {
    if (!(quantity > 0.0)) return;  // NaN included: nothing changes, not even the row count
    grow_rows(memory, rows);
    if (index >= memory.size()) return;
    BookRow& row = memory[index];
    // Fills waiting for the next open minute add up, and the sum holds at the largest amount,
    // far past what a run's minute of house flow reaches. (The cost, an amount times a log move
    // of at most 231, rounds back to its bound there.)
    row[MEMORY_PENDING_FLOW] =
        saturated(row[MEMORY_PENDING_FLOW] + (side == Side::buy ? quantity : -quantity),
                  -LARGEST_AMOUNT, LARGEST_AMOUNT);
    if (price > 0.0 && reference > 0.0) {
        row[MEMORY_IMPACT_COST] += quantity * std::fabs(math::log(price / reference));
    }
}

bool BookState::is_pristine() const {
    return sequence == 0 && fill_sequence == 0 && orders.empty() && flows.empty() &&
           fills.empty() && impacts.empty() && rows_are_zero(taken) && rows_are_zero(memory);
}

std::vector<std::size_t> BookState::orders_of(std::optional<std::string_view> agent) const {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (!agent || orders[i].agent == *agent) positions.push_back(i);
    }
    return positions;
}

void BookState::range_orders(std::vector<std::size_t>& out) const {
    out.clear();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (orders[i].mode == RestMode::range) out.push_back(i);
    }
}

bool BookState::has_order_id(std::string_view order_id) const {
    for (const AgentOrder& order : orders) {
        if (order.order_id == order_id) return true;
    }
    return false;
}

bool BookState::has_queue_order(std::string_view ticker) const {
    for (const AgentOrder& order : orders) {
        if (order.mode == RestMode::queue && order.ticker == ticker) return true;
    }
    return false;
}

void remove_front(OrderBook& book, Side side, std::string_view owner, double quantity) {
    if (!(quantity > 0.0)) return;
    std::vector<BookOrder>& orders = book.orders(side);
    double left = quantity;
    for (BookOrder& order : orders) {
        if (!(left > 0.0)) break;
        if (order.owner != owner) continue;
        // Other-operand rule: against a NaN remaining the take is what is left.
        const double take = num_min(order.remaining, left);
        order.remaining -= take;
        left -= take;
    }
    // Every exhausted order of the side goes, whatever its owner; erase_if keeps the order.
    std::erase_if(orders, [](const BookOrder& order) { return order.remaining <= 0.0; });
}

namespace {

// The depth exponent δ; an unset 0.0 means the square-root law.
double depth_exponent(const ModelParams& params) {
    return params.book_depth_exponent == 0.0 ? 0.5 : params.book_depth_exponent;
}

}  // namespace

double impact_law(const ModelParams& params, double sigma, double z) {
    const double y = params.impact_memory_coefficient;
    if (sigma <= 0.0 || y <= 0.0 || z == 0.0) return 0.0;
    const double delta = depth_exponent(params);
    const double knee = params.impact_memory_crossover;
    const double size = std::fabs(z);
    // Below the knee the law is linear, meeting the power law at |z| = knee.
    const double magnitude = (knee <= 0.0 || size >= knee)
                                 ? y * sigma * math::pow(size, delta)
                                 : y * sigma * size * math::pow(knee, delta - 1.0);
    return z < 0.0 ? -magnitude : magnitude;
}

double impact_law_inverse(const ModelParams& params, double sigma, double x) {
    const double y = params.impact_memory_coefficient;
    if (sigma <= 0.0 || y <= 0.0 || x == 0.0) return 0.0;
    const double delta = depth_exponent(params);
    const double knee = params.impact_memory_crossover;
    const double u = std::fabs(x) / (sigma * y);
    const double magnitude = (knee <= 0.0 || math::pow(knee, delta) <= u)
                                 ? math::pow(u, 1.0 / delta)
                                 : u / math::pow(knee, delta - 1.0);
    return x <= 0.0 ? -magnitude : magnitude;
}

std::vector<BookOrder> MemoryBound::apply(std::span<const BookOrder> orders, Side side,
                                          std::string_view company_id) const {
    const bool bids = side == Side::buy;
    const double v = volume;
    const double min_slice = 1e-4 * v;
    // A slice of at least min_slice is what makes every remainder shrink to the end.
    QV_ASSERT(min_slice > 0.0);

    std::vector<BookOrder> out;
    out.reserve(orders.size());
    double cum = 0.0;  // shares the side has given so far, across orders
    bool has_previous = false;
    double previous = 0.0;  // the last slice's price on this side

    // Appends one slice of `order`; `k` counts the order's slices so far. Min and max use the
    // other-operand rule, so a NaN price takes the bound.
    const auto append = [&](const BookOrder& order, std::uint32_t k, double price, double size,
                            std::optional<std::string>& further_id) {
        if (has_previous) price = bids ? num_min(price, previous) : num_max(price, previous);
        previous = price;
        has_previous = true;
        if (k == 0) {
            out.push_back(BookOrder{order.order_id, order.owner, price, size, size, order.sequence,
                                    order.part, order.side});
            return;
        }
        // Slices nest: a slice of an already split order is named by that slice's label.
        if (k == 1 && order.part != 0) further_id = order_label(company_id, order);
        out.push_back(BookOrder{order.part == 0 ? order.order_id : further_id, order.owner, price,
                                size, size, order.sequence, k, order.side});
    };

    for (const BookOrder& order : orders) {
        QV_ASSERT(order.remaining != std::numeric_limits<double>::infinity());
        const double p = order.price;
        double r = order.remaining;
        std::uint32_t k = 0;
        std::optional<std::string> further_id;

        const double z_p = impact_law_inverse(params, sigma, math::log(p / reference) + offset);
        const double target = bids ? memory - z_p : z_p - memory;
        const double allowed = v * target - cum;
        const double kept = num_min(allowed, r);
        if (kept > 0.0) {
            append(order, k, p, kept, further_id);
            ++k;
            r -= kept;
            cum += kept;
        }
        while (r > 1e-9) {
            const double q = num_min(num_max(min_slice, 0.25 * cum), r);
            cum += q;
            const double z = bids ? memory - cum / v : memory + cum / v;
            const double raw = reference * math::exp(impact_law(params, sigma, z) - offset);
            // Whole cents away from the mid; ceil(y) is written -floor(-y).
            const double cents = bids ? math::floor(100.0 * raw + 1e-7) / 100.0
                                      : -math::floor(-(100.0 * raw - 1e-7)) / 100.0;
            // Below a cent the bids hold there, and the asks at the largest price: a steep law
            // or a tiny volume carries a slice to 0 or past every price.
            const double held = held_quote_price(cents);
            const double price = bids ? num_min(held, p) : num_max(held, p);
            append(order, k, price, q, further_id);
            ++k;
            r -= q;
        }
    }
    return out;
}

}  // namespace qv
