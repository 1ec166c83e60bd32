#include "microstructure.h"

#include "invariant.h"
#include "numeric.h"
#include "portable_math.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace {

// Room for a full side of ladder and agent orders plus the one a remainder insert holds before
// the far end is cut back, and again as much for the filled orders before a side's head.
constexpr std::size_t SETTLE_SIDE_CAPACITY = 2 * (MAX_DEPTH_PER_SIDE + 1);

// A taker walks at most one side (at most MAX_DEPTH_PER_SIDE orders), so one match never fills
// more than this.
constexpr std::size_t FILLS_PER_MATCH = MAX_DEPTH_PER_SIDE + 1;

// The book's own liquidity. Any other maker is an agent whose remainder rested in the book.
bool is_book_liquidity(std::string_view owner) {
    return owner == OWNER_MM || owner == OWNER_FLOW || owner == OWNER_DEPTH;
}

// The texts behind a settlement's owner codes: the maker's name, or the owner and order id of
// the waiting order whose remainder rested. Every test on an owner goes through its text, as a
// book of texts decides it, so an agent label spelled like a system owner trades as it would
// there; the maker's own code skips the comparison.
struct Owners {
    std::span<const RestingOrder> resting;

    std::string_view text(std::uint32_t code) const {
        return code == SETTLE_OWNER_MM ? OWNER_MM : resting[code - 1].owner;
    }
    bool is_mm(std::uint32_t code) const {
        return code == SETTLE_OWNER_MM || resting[code - 1].owner == OWNER_MM;
    }
    bool is_book_liquidity(std::uint32_t code) const {
        return code == SETTLE_OWNER_MM || qv::is_book_liquidity(resting[code - 1].owner);
    }
    // The label a fill gives the resting order: a system owner's name, else the order's id
    // (a remainder is posted whole and named).
    std::string_view order_label(std::uint32_t code) const {
        const std::string_view owner = text(code);
        return is_system_owner(owner) ? owner : resting[code - 1].order_id;
    }
};

// The side where orders of `side` rest: bids for buy, asks for sell.
SettleSide& resting_side(SettleScratch& scratch, Side side) {
    return side == Side::buy ? scratch.bids : scratch.asks;
}

void clear_side(SettleSide& side) {
    side.orders.clear();
    side.head = 0;
    side.next_rung = 0;
    side.orders.reserve(SETTLE_SIDE_CAPACITY);
}

// Appends the side's next quoted rung of the maker's ladder (bids for buy, asks for sell); false
// when none is left. Rungs are best first, and unpriced or empty ones are skipped, so an append
// never lands out of order; the side takes at most MAX_DEPTH_PER_SIDE of them.
bool append_next_rung(SettleSide& side, Side which, const LadderTerms& terms) {
    while (side.next_rung < terms.rung_count) {
        const std::size_t rung = side.next_rung++;
        const LadderLevel level =
            which == Side::buy ? ladder_bid(terms, rung) : ladder_ask(terms, rung);
        if (!(level.price > 0.0 && level.quantity > 0.0)) continue;
        if (side.orders.size() >= MAX_DEPTH_PER_SIDE) {
            side.next_rung = terms.rung_count;
            return false;
        }
        side.orders.push_back({level.price, level.quantity, SETTLE_OWNER_MM});
        return true;
    }
    return false;
}

// Appends every rung the side has left.
void append_all_rungs(SettleSide& side, Side which, const LadderTerms& terms) {
    while (append_next_rung(side, which, terms)) {
    }
}

// Places a remainder behind every order of equal price (time priority within a price), then cuts
// the side back to MAX_DEPTH_PER_SIDE from the far end: the worst prices, and among them the
// latest arrivals.
void rest_remainder(SettleSide& side, Side order_side, const SettleOrder& order) {
    std::vector<SettleOrder>& orders = side.orders;
    const bool was_full = orders.size() - side.head >= MAX_DEPTH_PER_SIDE;
    std::size_t at = side.head;
    while (at < orders.size() && !is_worse(order_side, orders[at].price, order.price)) ++at;
    orders.insert(orders.begin() + static_cast<std::ptrdiff_t>(at), order);
    if (was_full && orders.size() - side.head > MAX_DEPTH_PER_SIDE)
        orders.resize(side.head + MAX_DEPTH_PER_SIDE);
}

// A taker's terms for one match.
struct Taker {
    Side side;
    double quantity;
    bool has_limit;
    double limit;
    // An agent: it passes over its own resting remainders and its unfilled remainder rests at
    // the limit under `code`. Empty for the model flow.
    std::optional<std::string_view> owner;
    std::uint32_t code;
};

// The maker's side of a fill: it bought when the taker sold.
double maker_signed(Side taker_side, double quantity) {
    return taker_side == Side::sell ? quantity : -quantity;
}

// What the model flow's chunks have done so far, summed in execution order.
struct FlowSums {
    double volume = 0.0;
    double maker_net = 0.0;
    double last_price;
};

// One chunk of model flow when no agent is in the book, so every order it meets is a rung of
// the maker's: match without the owner tests and the fill list, each execution added to `sums`
// as it happens, which is the order the fills would be read in.
void match_flow_with_maker(SettleScratch& scratch, Side taker_side, double quantity,
                           FlowSums& sums) {
    if (!(quantity > 0.0)) return;
    const Side resting = opposite(taker_side);
    SettleSide& side = resting_side(scratch, resting);
    std::vector<SettleOrder>& orders = side.orders;
    double left = quantity;
    std::size_t i = side.head;
    while (i < orders.size() || append_next_rung(side, resting, scratch.ladder)) {
        SettleOrder& order = orders[i];
        const double fill = std::min(left, order.remaining);
        order.remaining -= fill;
        sums.volume = sums.volume + fill;
        sums.maker_net = sums.maker_net + maker_signed(taker_side, fill);
        sums.last_price = order.price;
        // Nothing is skipped, so a filled order is always at the head.
        if (!(order.remaining <= 0.0)) {
            ++i;
        } else {
            ++side.head;
            ++i;
        }
        left -= fill;
        if (!(left > 0.0)) return;
    }
}

// Matches `taker` against the opposite side, best first, writing the executions to
// scratch.fills (cleared first) and the last one's price to `last_price`. A fully filled order
// at the head only moves the head; one behind a skipped own order is erased.
void match(SettleScratch& scratch, const Owners& owners, const Taker& taker, double& last_price) {
    std::vector<SettleFill>& fills = scratch.fills;
    fills.clear();
    if (!(taker.quantity > 0.0)) return;
    const Side resting = opposite(taker.side);
    SettleSide& side = resting_side(scratch, resting);
    std::vector<SettleOrder>& orders = side.orders;
    const bool taker_is_mm = taker.owner && *taker.owner == OWNER_MM;
    double left = taker.quantity;
    std::size_t i = side.head;
    while (i < orders.size() || append_next_rung(side, resting, scratch.ladder)) {
        SettleOrder& order = orders[i];
        if (taker.has_limit && !limit_reaches(taker.side, taker.limit, order.price)) break;
        if (taker.owner) {
            const bool is_own = order.owner == SETTLE_OWNER_MM
                                    ? taker_is_mm
                                    : owners.text(order.owner) == *taker.owner;
            if (is_own) {
                ++i;
                continue;
            }
        }
        const double fill = std::min(left, order.remaining);
        order.remaining -= fill;
        fills.push_back({order.price, fill, order.owner});
        last_price = order.price;
        if (!(order.remaining <= 0.0)) {
            ++i;
        } else if (i == side.head) {
            ++side.head;
            ++i;
        } else {
            orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(i));
        }
        left -= fill;
        if (!(left > 0.0)) return;
    }
    if (taker.owner && taker.has_limit) {
        rest_remainder(resting_side(scratch, taker.side), taker.side,
                       SettleOrder{taker.limit, left, taker.code});
    }
}


// Nothing traded: the model price stands.
SettledPrint unsettled(double model_price) {
    return SettledPrint{.price = model_price, .volume = 0.0, .maker_fill = 0.0, .traded = false};
}

// Ladder levels a side: enough for the flow in quote units plus one, at least 2, scaled by the
// depth multiplier and at most BOOK_LEVELS. Minimum and maximum return the other operand on NaN,
// so a NaN or infinite multiplier gives BOOK_LEVELS.
double ladder_levels(double flow, double unit, double depth_mult) {
    // ceil(x) = -floor(-x), exactly: the portable layer carries floor only.
    const double units_of_flow = -qv::math::floor(-(flow / unit));
    double levels = num_max(units_of_flow + 1.0, 2.0);
    if (depth_mult != 1.0) levels = levels * depth_mult;
    return num_min(levels, static_cast<double>(BOOK_LEVELS));
}

}  // namespace

ReturnSplit decompose(double start, double model, double print) {
    return ReturnSplit{
        .shock = qv::math::log(model / start),
        .absorbed = qv::math::log(print / model),
    };
}

double flow_buy_probability(double start, double model, std::optional<double> bias) {
    double p = (model - start) / start * 40.0 + 0.5;
    if (bias.has_value()) p = p + *bias * 10.0;
    // NaN-propagating: a NaN probability is below no uniform, so every chunk sells.
    return nan_clamp(p, 0.05, 0.95);
}

template <DrawSource Draws>
SettledPrint settle_print(SettleScratch& scratch, const market::MicroView& view,
                          const SettleOptions& options, std::span<const RestingOrder> resting,
                          Draws& draws, std::vector<SettledAgentFill>* agent_fills,
                          double model_price, double flow) {
    const double start = view.price;
    if (!(flow > 0.0) || !(model_price > 0.0) || !(start > 0.0))
        return unsettled(model_price);

    const double units = quote_units(view);
    const LiveBookOptions book_options{
        .resting = {},  // agents cross below as takers, not as resting orders
        .vix = options.vix,
        .blend = options.blend,
        .exponent = options.exponent,
        .levels = ladder_levels(flow, units, options.depth_mult),
        .regime = options.regime,
    };
    scratch.ladder = ladder_terms(live_maker_quote(view, book_options, units));
    clear_side(scratch.bids);
    clear_side(scratch.asks);
    // The model flow alone reaches only the first rungs of each side as a rule, so the rest are
    // priced when a match walks into them. Agents need the whole ladder first: the flow's limit
    // is its deepest quote, and their remainders rest among its rungs.
    const bool has_agents = !resting.empty();
    if (has_agents) {
        append_all_rungs(scratch.bids, Side::buy, scratch.ladder);
        append_all_rungs(scratch.asks, Side::sell, scratch.ladder);
    } else {
        append_next_rung(scratch.bids, Side::buy, scratch.ladder);
        append_next_rung(scratch.asks, Side::sell, scratch.ladder);
    }
    if (scratch.bids.orders.empty() || scratch.asks.orders.empty())
        return unsettled(model_price);

    scratch.fills.reserve(FILLS_PER_MATCH);
    const Owners owners{resting};
    double last_price = start;
    double maker_net = 0.0;  // over both phases, in fill order

    // Agents first, in arrival order. A remainder rests at its limit, where later agents and the
    // flow can fill it; an agent never trades with its own remainder.
    double deepest_bid = 0.0;
    double deepest_ask = 0.0;
    double agent_volume = 0.0;
    if (has_agents) {
        deepest_bid = scratch.bids.orders.back().price;
        deepest_ask = scratch.asks.orders.back().price;
        for (std::size_t k = 0; k < resting.size(); ++k) {
            const RestingOrder& order = resting[k];
            const Taker taker{
                .side = order.side,
                .quantity = order.quantity,
                .has_limit = true,
                .limit = order.price,
                .owner = order.owner,
                .code = static_cast<std::uint32_t>(k + 1),
            };
            match(scratch, owners, taker, last_price);
            for (const SettleFill& fill : scratch.fills) {
                if (agent_fills != nullptr) {
                    agent_fills->push_back(SettledAgentFill{
                        .agent = std::string(order.owner),
                        .order_id = std::string(order.order_id),
                        .counterparty = std::string(owners.text(fill.owner)),
                        .price = fill.price,
                        .quantity = fill.quantity,
                        .side = order.side,
                        .taker = true,
                    });
                    if (!owners.is_book_liquidity(fill.owner))
                        agent_fills->push_back(SettledAgentFill{
                            .agent = std::string(owners.text(fill.owner)),
                            .order_id = std::string(owners.order_label(fill.owner)),
                            .counterparty = std::string(order.owner),
                            .price = fill.price,
                            .quantity = fill.quantity,
                            .side = opposite(order.side),
                            .taker = false,
                        });
                }
                agent_volume = agent_volume + fill.quantity;
                if (owners.is_mm(fill.owner))
                    maker_net = maker_net + maker_signed(order.side, fill.quantity);
            }
        }
    }

    // Model flow in four chunks. With agents in the book each chunk is limited at the ladder's
    // deepest quote, so an agent order resting beyond the ladder never fills at a worse price.
    const double p_buy = flow_buy_probability(start, model_price, options.bias);
    const double chunk = num_max(qv::math::floor(flow * 0.25), 1.0);
    if (!has_agents) {
        FlowSums sums{.volume = 0.0, .maker_net = maker_net, .last_price = last_price};
        for (std::size_t k = 0; k < SETTLE_UNIFORMS; ++k) {
            // Draw order: as below.
            const double u = draws.next_f64();
            match_flow_with_maker(scratch, u < p_buy ? Side::buy : Side::sell, chunk, sums);
        }
        if (sums.volume + agent_volume == 0.0) return unsettled(model_price);
        return SettledPrint{
            .price = sums.last_price,
            .volume = sums.volume + agent_volume,
            .maker_fill = sums.maker_net,
            .traded = true,
        };
    }
    double flow_volume = 0.0;
    for (std::size_t k = 0; k < SETTLE_UNIFORMS; ++k) {
        // Draw order: one uniform per chunk, in chunk order; changing it changes every print.
        const double u = draws.next_f64();
        const Side side = u < p_buy ? Side::buy : Side::sell;
        const Taker taker{
            .side = side,
            .quantity = chunk,
            .has_limit = has_agents,
            .limit = !has_agents ? 0.0 : side == Side::buy ? deepest_ask : deepest_bid,
            .owner = std::nullopt,
            .code = SETTLE_OWNER_MM,  // unused: the flow's remainder never rests
        };
        match(scratch, owners, taker, last_price);
        for (const SettleFill& fill : scratch.fills) {
            flow_volume = flow_volume + fill.quantity;
            if (owners.is_mm(fill.owner)) {
                maker_net = maker_net + maker_signed(side, fill.quantity);
            } else if (has_agents && agent_fills != nullptr &&
                       !owners.is_book_liquidity(fill.owner)) {
                agent_fills->push_back(SettledAgentFill{
                    .agent = std::string(owners.text(fill.owner)),
                    .order_id = std::string(owners.order_label(fill.owner)),
                    .counterparty = std::string(OWNER_FLOW),
                    .price = fill.price,
                    .quantity = fill.quantity,
                    .side = opposite(side),
                    .taker = false,
                });
            }
        }
    }

    const double volume = flow_volume + agent_volume;
    if (volume == 0.0) return unsettled(model_price);
    return SettledPrint{
        .price = last_price,
        .volume = volume,
        .maker_fill = maker_net,
        .traded = true,
    };
}

template <DrawSource Draws>
Settlement settle_inner(SettleScratch& scratch, const market::MicroView& view,
                        const SettleOptions& options, std::span<const RestingOrder> resting,
                        Draws& draws, std::vector<SettledAgentFill>* agent_fills,
                        double model_price, double flow) {
    const SettledPrint settled =
        settle_print(scratch, view, options, resting, draws, agent_fills, model_price, flow);
    const ReturnSplit split = decompose(view.price, model_price, settled.price);
    return Settlement{
        .price = settled.price,
        .volume = settled.volume,
        .maker_fill = settled.maker_fill,
        .shock = split.shock,
        .absorbed = split.absorbed,
        .traded = settled.traded,
    };
}

template <DrawSource Draws>
Settlement settle_inner(const market::MicroView& view, const SettleOptions& options,
                        std::span<const RestingOrder> resting, Draws& draws,
                        std::vector<SettledAgentFill>* agent_fills, double model_price,
                        double flow) {
    return settle_inner(thread_settle_scratch(), view, options, resting, draws, agent_fills,
                        model_price, flow);
}

SettleScratch& thread_settle_scratch() {
    thread_local SettleScratch scratch;
    return scratch;
}

template SettledPrint settle_print<Counting>(SettleScratch&, const market::MicroView&,
                                             const SettleOptions&, std::span<const RestingOrder>,
                                             Counting&, std::vector<SettledAgentFill>*, double,
                                             double);
template SettledPrint settle_print<PredrawnUniforms>(SettleScratch&, const market::MicroView&,
                                                     const SettleOptions&,
                                                     std::span<const RestingOrder>,
                                                     PredrawnUniforms&,
                                                     std::vector<SettledAgentFill>*, double,
                                                     double);
template Settlement settle_inner<Counting>(SettleScratch&, const market::MicroView&,
                                           const SettleOptions&, std::span<const RestingOrder>,
                                           Counting&, std::vector<SettledAgentFill>*, double,
                                           double);
template Settlement settle_inner<PredrawnUniforms>(SettleScratch&, const market::MicroView&,
                                                   const SettleOptions&,
                                                   std::span<const RestingOrder>,
                                                   PredrawnUniforms&,
                                                   std::vector<SettledAgentFill>*, double, double);
template Settlement settle_inner<Counting>(const market::MicroView&, const SettleOptions&,
                                           std::span<const RestingOrder>, Counting&,
                                           std::vector<SettledAgentFill>*, double, double);
template Settlement settle_inner<PredrawnUniforms>(const market::MicroView&, const SettleOptions&,
                                                   std::span<const RestingOrder>, PredrawnUniforms&,
                                                   std::vector<SettledAgentFill>*, double, double);

}  // namespace qv
