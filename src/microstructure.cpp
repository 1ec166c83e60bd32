#include "microstructure.h"

#include "invariant.h"
#include "numeric.h"
#include "portable_math.h"

#include <string_view>

namespace qv {

namespace {

// The calling thread's fill scratch, cleared before each match; its capacity carries over from
// minute to minute, so a settlement allocates no fill vector.
thread_local std::vector<Fill> SETTLE_FILLS;

// A taker walks at most one side (at most MAX_DEPTH_PER_SIDE orders), so one match never fills
// more than this.
constexpr std::size_t FILLS_PER_MATCH = MAX_DEPTH_PER_SIDE + 1;

// The book's own liquidity. Any other maker is an agent whose remainder rested in the book.
bool is_book_liquidity(std::string_view owner) {
    return owner == OWNER_MM || owner == OWNER_FLOW || owner == OWNER_DEPTH;
}

// The maker's side of a fill: it bought when the taker sold.
double maker_signed(const Fill& fill) {
    return fill.taker_side == Side::sell ? fill.quantity : -fill.quantity;
}

// Nothing traded: the model price stands.
Settlement unsettled(double start, double model_price) {
    const ReturnSplit split = decompose(start, model_price, model_price);
    return Settlement{
        .price = model_price,
        .volume = 0.0,
        .maker_fill = 0.0,
        .shock = split.shock,
        .absorbed = split.absorbed,
        .traded = false,
    };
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
Settlement settle_inner(const market::MicroView& view, const SettleOptions& options,
                        std::span<const RestingOrder> resting, Draws& draws,
                        std::vector<SettledAgentFill>* agent_fills, double model_price,
                        double flow) {
    const double start = view.price;
    if (!(flow > 0.0) || !(model_price > 0.0) || !(start > 0.0))
        return unsettled(start, model_price);

    SettleBook handle = SettleBook::take(view);
    OrderBook& book = handle.book();
    const LiveBookOptions book_options{
        .resting = {},  // agents cross below as takers, not as resting orders
        .vix = options.vix,
        .blend = options.blend,
        .exponent = options.exponent,
        .levels = ladder_levels(flow, quote_units(view), options.depth_mult),
        .regime = options.regime,
    };
    fill_live_book(view, book_options, book);
    if (book.bids.empty() || book.asks.empty()) return unsettled(start, model_price);

    std::vector<Fill>& fills = SETTLE_FILLS;
    fills.reserve(FILLS_PER_MATCH);
    double maker_net = 0.0;  // over both phases, in fill order

    // Agents first, in arrival order. A remainder rests at its limit, where later agents and the
    // flow can fill it; skip_own keeps an agent from trading with its own remainder.
    const bool has_agents = !resting.empty();
    double deepest_bid = 0.0;
    double deepest_ask = 0.0;
    double agent_volume = 0.0;
    if (has_agents) {
        deepest_bid = book.bids.back().price;
        deepest_ask = book.asks.back().price;
        for (const RestingOrder& order : resting) {
            const MatchSpec spec{
                .has_limit = true,
                .limit = order.price,
                .order_id = order.order_id,
                .post_remainder = true,
                .skip_own = true,
                .label_always = false,
            };
            fills.clear();
            (void)book.match_into(order.side, order.owner, spec, fills, order.quantity);
            for (const Fill& fill : fills) {
                if (agent_fills != nullptr) {
                    agent_fills->push_back(SettledAgentFill{
                        .agent = std::string(order.owner),
                        .order_id = std::string(order.order_id),
                        .counterparty = fill.maker_id,
                        .price = fill.price,
                        .quantity = fill.quantity,
                        .side = order.side,
                        .taker = true,
                    });
                    if (!is_book_liquidity(fill.maker_id))
                        agent_fills->push_back(SettledAgentFill{
                            .agent = fill.maker_id,
                            .order_id = fill.maker_order_id,
                            .counterparty = std::string(order.owner),
                            .price = fill.price,
                            .quantity = fill.quantity,
                            .side = opposite(order.side),
                            .taker = false,
                        });
                }
                agent_volume = agent_volume + fill.quantity;
                if (fill.maker_id == OWNER_MM) maker_net = maker_net + maker_signed(fill);
            }
        }
    }

    // Model flow in four chunks. With agents in the book each chunk is limited at the ladder's
    // deepest quote, so an agent order resting beyond the ladder never fills at a worse price.
    const double p_buy = flow_buy_probability(start, model_price, options.bias);
    const double chunk = num_max(qv::math::floor(flow * 0.25), 1.0);
    double flow_volume = 0.0;
    for (std::size_t k = 0; k < SETTLE_UNIFORMS; ++k) {
        // Draw order: one uniform per chunk, in chunk order; changing it changes every print.
        const double u = draws.next_f64();
        const Side side = u < p_buy ? Side::buy : Side::sell;
        MatchSpec spec{};
        if (has_agents) {
            spec.has_limit = true;
            spec.limit = side == Side::buy ? deepest_ask : deepest_bid;
        }
        fills.clear();
        (void)book.match_into(side, OWNER_FLOW, spec, fills, chunk);
        for (const Fill& fill : fills) {
            flow_volume = flow_volume + fill.quantity;
            if (fill.maker_id == OWNER_MM) {
                maker_net = maker_net + maker_signed(fill);
            } else if (has_agents && agent_fills != nullptr && !is_book_liquidity(fill.maker_id)) {
                agent_fills->push_back(SettledAgentFill{
                    .agent = fill.maker_id,
                    .order_id = fill.maker_order_id,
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
    if (volume == 0.0) return unsettled(start, model_price);
    QV_ASSERT(book.last_price.has_value());
    const double price = *book.last_price;
    const ReturnSplit split = decompose(start, model_price, price);
    return Settlement{
        .price = price,
        .volume = volume,
        .maker_fill = maker_net,
        .shock = split.shock,
        .absorbed = split.absorbed,
        .traded = true,
    };
}

template Settlement settle_inner<Counting>(const market::MicroView&, const SettleOptions&,
                                           std::span<const RestingOrder>, Counting&,
                                           std::vector<SettledAgentFill>*, double, double);
template Settlement settle_inner<PredrawnUniforms>(const market::MicroView&, const SettleOptions&,
                                                   std::span<const RestingOrder>, PredrawnUniforms&,
                                                   std::vector<SettledAgentFill>*, double, double);

}  // namespace qv
