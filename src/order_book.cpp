/*
 * Keeps one instrument's resting orders in two vectors sorted best first, so the front is the best
 * price and a matching walk can stop at the first price the limit does not reach. Orders enter by
 * a sorted insert or by an append at the worst end, and both draw on one sequence counter, which
 * also labels unnamed orders. Matching eats the opposite side from the front, updates the last
 * price and may rest what is left through the same sorted insert. Cancels compare labels in place
 * instead of building them.
 */
#include "order_book.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace qv {

std::string_view side_name(Side side) { return side == Side::buy ? "buy" : "sell"; }

std::optional<Side> parse_side(std::string_view name) {
    if (name == "buy") return Side::buy;
    if (name == "sell") return Side::sell;
    return std::nullopt;
}

bool is_system_owner(std::string_view owner) {
    return owner == OWNER_MM || owner == OWNER_FLOW || owner == OWNER_DEPTH ||
           owner == OWNER_RANGE;
}

std::string owner_id(std::string_view owner) { return std::string(owner); }

std::string order_label(std::string_view company_id, const BookOrder& order) {
    std::string text;
    if (order.order_id) {
        text = *order.order_id;
    } else {
        text.append(company_id);
        text += '-';
        text += std::to_string(order.sequence);
    }
    // Company "acme", sequence 7 and part 2 give "acme-7.2"; part 0 gives "acme-7". Any change to
    // this format must be made in has_label too.
    if (order.part != 0) {
        text += '.';
        text += std::to_string(order.part);
    }
    return text;
}

// Works from the end of the label: the part suffix is cut off first, then the rest is compared
// with the order_id or with company and sequence. For "acme-7.2" and part 2, ".2" goes and
// "acme-7" is left to compare.
bool has_label(std::string_view company_id, const BookOrder& order, std::string_view label) {
    char digits[24];  // a 64-bit number in decimal
    if (order.part != 0) {
        // A 64-bit number has at most 20 digits, so the conversion cannot run out of room and its
        // error code is not read.
        const char* end = std::to_chars(digits, digits + sizeof digits, order.part).ptr;
        const std::string_view part(digits, static_cast<std::size_t>(end - digits));
        // The label must be longer than the digits, or the index of the '.' before them would wrap
        // below zero.
        if (label.size() <= part.size() || !label.ends_with(part) ||
            label[label.size() - part.size() - 1] != '.') {
            return false;
        }
        label.remove_suffix(part.size() + 1);
    }
    if (order.order_id) return label == *order.order_id;
    const char* end = std::to_chars(digits, digits + sizeof digits, order.sequence).ptr;
    const std::string_view sequence(digits, static_cast<std::size_t>(end - digits));
    // The length is tested first: it keeps the index of the '-' in range and leaves no room for
    // extra text between the prefix and the digits.
    return label.size() == company_id.size() + 1 + sequence.size() &&
           label.starts_with(company_id) && label[company_id.size()] == '-' &&
           label.ends_with(sequence);
}

namespace {

std::optional<double> front_price(const std::vector<BookOrder>& orders) {
    if (orders.empty()) return std::nullopt;
    return orders.front().price;
}

}  // namespace

OrderBook::OrderBook(std::string company_id, std::optional<double> last_price)
    : last_price(last_price), company_id(std::move(company_id)) {}

// Numbering restarts at 0 and a changed max_depth returns to the default, so nothing of the
// previous company's book carries over.
void OrderBook::reset(std::string_view new_company_id, std::optional<double> new_last_price) {
    last_price = new_last_price;
    company_id.assign(new_company_id);
    bids.clear();
    asks.clear();
    next_seq = 0;
    max_depth = MAX_DEPTH_PER_SIDE;
}

std::optional<PostedOrder> OrderBook::post_limit(Side side, std::string_view owner,
                                                 std::optional<std::string_view> order_id,
                                                 double price, double quantity) {
    // Negated comparisons also catch NaN, which fails every ordering test. Returning here leaves
    // next_seq untouched.
    if (!(price > 0.0) || !(quantity > 0.0)) return std::nullopt;
    BookOrder order{
        .order_id = order_id ? std::optional<std::string>(*order_id) : std::nullopt,
        .owner = std::string(owner),
        .price = price,
        .quantity = quantity,
        .remaining = quantity,
        .sequence = next_seq++,
        .part = 0,
        .side = side,
    };
    // Copied before the order is moved into the book, so the caller's copy does not follow later
    // fills.
    PostedOrder posted{order, false};
    posted.is_resting = insert_resting(std::move(order));
    return posted;
}

bool OrderBook::insert_resting(BookOrder order) {
    std::vector<BookOrder>& side_orders = orders(order.side);
    const bool was_full = side_orders.size() >= max_depth;
    const Side side = order.side;
    const double price = order.price;
    // Behind every order of equal price: time priority within a price.
    const auto at = std::find_if(side_orders.begin(), side_orders.end(), [&](const BookOrder& o) {
        // Bids at 101, 100, 100, 99 and a new bid of 100: the search stops at 99, index 3.
        return is_worse(side, o.price, price);
    });
    // Kept as an index because the insert may reallocate and invalidate the iterator.
    const auto position = static_cast<std::size_t>(at - side_orders.begin());
    side_orders.insert(at, std::move(order));
    // The cut drops the far end: the worst prices, and among them the latest arrivals.
    if (was_full && side_orders.size() > max_depth) side_orders.resize(max_depth);
    // On a side full at 32, an order placed at index 32 is the one the cut removed: 32 < 32 is
    // false.
    return position < side_orders.size();
}

AppendResult OrderBook::append_maker_level(Side side, double price, double quantity,
                                           std::string_view owner) {
    // Checking the last order is enough because the side is already sorted. Asks ending at 101
    // accept 101 or 102 and refuse 100.
    std::vector<BookOrder>& side_orders = orders(side);
    // Order before room: an out-of-order append is the caller's mistake however full the side
    // is, and reporting it as a full side would hide it.
    if (!side_orders.empty() && is_worse(side, side_orders.back().price, price)) {
        return {AppendStatus::out_of_order, 0};
    }
    if (side_orders.size() >= max_depth) return {AppendStatus::side_full, 0};
    const std::uint64_t sequence = next_seq++;
    side_orders.push_back(BookOrder{
        .order_id = std::nullopt,
        .owner = std::string(owner),
        .price = price,
        .quantity = quantity,
        .remaining = quantity,
        .sequence = sequence,
        .part = 0,
        .side = side,
    });
    return {AppendStatus::appended, sequence};
}

MatchOutcome OrderBook::match_into(Side side, std::string_view taker, const MatchSpec& spec,
                                   std::vector<Fill>& fills, double quantity) {
    // Zero, negative and NaN quantities end here with 0 unfilled: no fill, and nothing rests even
    // if a remainder was asked for.
    if (!(quantity > 0.0)) return {0.0, std::nullopt};
    std::vector<BookOrder>& resting = orders(opposite(side));
    double left = quantity;
    std::size_t i = 0;
    while (i < resting.size()) {
        BookOrder& order = resting[i];
        // Stops instead of skipping: the side is sorted, so no later price can be within the limit
        // either.
        if (spec.has_limit && !limit_reaches(side, spec.limit, order.price)) break;
        // A passed-over order keeps its place and quantity, and the walk goes on to the orders
        // behind it.
        if (spec.skip_own && order.owner == taker) {
            ++i;
            continue;
        }
        // The minimum is exactly one of its operands, so for finite amounts one side of the trade
        // reaches exactly 0. A taker of 50 meeting 30 then 40 empties the first maker, has 20
        // left, and leaves the second with 20.
        const double fill = std::min(left, order.remaining);
        order.remaining -= fill;
        const bool by_owner = !spec.label_always && is_system_owner(order.owner);
        fills.push_back(Fill{
            .maker_order_id = by_owner ? order.owner : label(order),
            .maker_id = order.owner,
            .taker_id = std::string(taker),
            .price = order.price,
            .quantity = fill,
            .taker_side = side,
        });
        last_price = order.price;
        if (order.remaining <= 0.0) {
            // The erase moves the next order into index i, so i must not advance. It also ends the
            // use of the `order` reference, which is why the fill and last_price are written
            // first.
            resting.erase(resting.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
        left -= fill;
        // A fully filled taker leaves here, so the code below the loop sees only a positive
        // remainder.
        if (!(left > 0.0)) return {left, std::nullopt};
    }
    if (spec.has_limit && spec.post_remainder) {
        // The remainder keeps the full size as its quantity: a taker of 100 that traded 70 rests
        // with quantity 100 and remaining 30.
        BookOrder remainder{
            .order_id = spec.order_id ? std::optional<std::string>(*spec.order_id)
                                      : std::nullopt,
            .owner = std::string(taker),
            .price = spec.limit,
            .quantity = quantity,
            .remaining = left,
            .sequence = next_seq++,
            .part = 0,
            .side = side,
        };
        BookOrder copy = remainder;
        // A remainder the depth cap drops at once does not rest: it is reported unfilled, so no
        // caller believes it waits on the book.
        if (!insert_resting(std::move(remainder))) return {left, std::nullopt};
        return {0.0, std::move(copy)};
    }
    return {left, std::nullopt};
}

// Walks the side as a market taker would, with no limit and no skipping of own orders. Asks of 10
// at 100 and 10 at 102 for a buy of 15 cost 1000 + 510, an average of about 100.67, with worst
// price 102.
std::optional<SweepCost> OrderBook::sweep_cost(Side side, double quantity) const {
    double wanted = quantity;
    double cost = 0.0;
    double worst = 0.0;
    for (const BookOrder& order : orders(opposite(side))) {
        if (!(wanted > 0.0)) break;
        const double taken = std::min(wanted, order.remaining);
        cost += taken * order.price;
        wanted -= taken;
        worst = order.price;
    }
    const double filled = quantity - wanted;
    // Stops the division by zero on an empty side, and also turns away a NaN quantity.
    if (!(filled > 0.0)) return std::nullopt;
    return SweepCost{cost / filled, worst, filled};
}

std::vector<PriceLevel> OrderBook::price_levels(Side side, std::size_t max_levels) const {
    std::vector<PriceLevel> levels;
    for (const BookOrder& order : orders(side)) {
        if (!levels.empty() && levels.back().price == order.price) {
            levels.back().quantity += order.remaining;
            ++levels.back().orders;
            continue;
        }
        // Tested only when a new price begins, so the last level allowed still gathers all its
        // orders. With two levels, 100, 100, 99, 99, 98 stops at 98.
        if (levels.size() >= max_levels) break;
        levels.push_back(PriceLevel{order.price, order.remaining, 1});
    }
    return levels;
}

double OrderBook::depth(Side side) const {
    double total = 0.0;
    for (const BookOrder& order : orders(side)) total += order.remaining;
    return total;
}

std::optional<double> OrderBook::best_bid() const { return front_price(bids); }

std::optional<double> OrderBook::best_ask() const { return front_price(asks); }

std::optional<double> OrderBook::mid_price() const {
    // With one side empty there is no midpoint, so the result is nothing, not the price of the
    // other side.
    if (bids.empty() || asks.empty()) return std::nullopt;
    return (bids.front().price + asks.front().price) * 0.5;
}

std::optional<double> OrderBook::spread() const {
    if (bids.empty() || asks.empty()) return std::nullopt;
    return asks.front().price - bids.front().price;
}

bool OrderBook::cancel_order(std::string_view target) {
    for (std::vector<BookOrder>* side_orders : {&bids, &asks}) {
        const auto at =
            std::find_if(side_orders->begin(), side_orders->end(),
                         [&](const BookOrder& o) { return has_label(company_id, o, target); });
        if (at != side_orders->end()) {
            // Erasing keeps the order of the rest, so priority holds. The return must follow at
            // once, as the iterator is no longer valid.
            side_orders->erase(at);
            return true;
        }
    }
    return false;
}

std::size_t OrderBook::cancel_all_for(std::string_view owner) {
    std::size_t removed = 0;
    for (std::vector<BookOrder>* side_orders : {&bids, &asks}) {
        // Removes in one pass per side and keeps the remaining orders in sequence.
        removed += std::erase_if(*side_orders, [&](const BookOrder& o) { return o.owner == owner; });
    }
    return removed;
}

}  // namespace qv
