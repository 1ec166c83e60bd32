#include "engine/book.h"

#include "domain_bounds.h"
#include "market/price_model.h"
#include "market_maker.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qv {

namespace {

// The latent-depth size grid's ratio, and its smallest size as a share of daily volume.
constexpr double DEPTH_GRID_RATIO = 1.25;
constexpr double DEPTH_GRID_FLOOR = 1e-4;

// The spread law of the plain book handed out while agents have done nothing.
constexpr double PLAIN_BOOK_BLEND = 0.0;
constexpr double PLAIN_BOOK_EXPONENT = 0.455;

// Adds a fill's quantity to a day's taken amount. A row restored at the largest amount takes
// more on a day of orders at it, so the sum holds there; a run's stay within a day's volume.
void add_taken(double& taken, double quantity) {
    taken = saturated(taken + quantity, -LARGEST_AMOUNT, LARGEST_AMOUNT);
}

// What the book operations read of one company's size and risk.
struct CompanyRisk {
    double volume;    // daily volume V, shares
    double variance;  // daily price variance: the market's through beta plus its own
    double sigma;
};

CompanyRisk company_risk(const BookContext& context, const TickCompany& company) {
    const TickStock& stock = company.stock;
    const double volume = book_daily_volume(stock);
    const double variance = company_price_variance(context.market_variance, stock);
    return {volume, variance, math::sqrt(variance)};
}

// Whether V is one the depth grid and the memory law can walk: both step down to 1e-4 × V, so
// that must be above 0, and an infinite V gives infinite ladder sizes no walk can slice.
bool is_sliceable(double volume) {
    return DEPTH_GRID_FLOOR * volume > 0.0 && std::isfinite(volume);
}

// A company's row, or zeros when the rows have not grown that far yet.
BookRow row_or_zero(const std::vector<BookRow>& rows, std::size_t index) {
    return index < rows.size() ? rows[index] : BookRow{};
}

// The memory position the book reprices against, in units of daily volume.
double blended_memory(const ModelParams& params, const BookRow& memory) {
    const double slow_weight = params.impact_memory_slow_weight;
    if (slow_weight == 0.0) return memory[MEMORY_FAST];
    return (1.0 - slow_weight) * memory[MEMORY_FAST] + slow_weight * memory[MEMORY_SLOW];
}

// A fresh book for `company` holding only the maker's ten-level ladder at its price.
OrderBook maker_book(const BookContext& context, const TickCompany& company, double blend,
                     double exponent) {
    const double price = company.stock.price;
    OrderBook book(company.id, price);
    book.max_depth = MAX_DEPTH_PER_SIDE;
    const LiveBookOptions options{
        .resting = {},
        .vix = context.vix,
        .blend = blend,
        .exponent = exponent,
        .levels = static_cast<double>(BOOK_LEVELS),
        .regime = NO_REGIME,
    };
    fill_live_book(market::micro_view(company, price), options, book);
    return book;
}

// The depth law's dials, with their unset values read as the square-root law of reach 1.
struct DepthLaw {
    double scale;     // book_depth_coefficient × sigma: relative price move at one day's volume
    double exponent;  // δ
    double reach;     // R, the grid's largest size in days of volume
    double nesting;   // N, how much of the ladder the depth already counts
    double volume;    // V
};

DepthLaw depth_law(const ModelParams& params, const CompanyRisk& risk) {
    return DepthLaw{
        .scale = params.book_depth_coefficient * risk.sigma,
        .exponent = params.book_depth_exponent == 0.0 ? 0.5 : params.book_depth_exponent,
        .reach = params.book_depth_reach == 0.0 ? 1.0 : params.book_depth_reach,
        .nesting = params.book_depth_nesting,
        .volume = risk.volume,
    };
}

// Depth the agents' own past buying (asks) or selling (bids) has already eaten, per the
// displacement the memory holds.
struct ConsumedDepth {
    std::optional<Side> side;  // where the consumed orders rest: buy = bids, sell = asks
    double share = 0.0;        // w, in days of volume
    double shares = 0.0;       // C = V × w
};

ConsumedDepth consumed_depth(const ModelParams& params, const DepthLaw& law,
                             const CompanyRisk& risk, double displacement) {
    if (displacement == 0.0 || !(risk.variance > 0.0) || !(params.impact_memory_coefficient > 0.0))
        return {};
    const double share = math::pow(std::fabs(displacement) / law.scale, 1.0 / law.exponent);
    if (!(share > 0.0)) return {};
    return {displacement > 0.0 ? Side::sell : Side::buy, share, law.volume * share};
}

// Ladder shares resting on `side` at `price` or better.
double ladder_through(const std::vector<BookOrder>& orders, Side side, double price) {
    double total = 0.0;
    for (const BookOrder& order : orders) {
        const bool reached = side == Side::buy ? order.price >= price : order.price <= price;
        if (!reached) break;
        if (order.owner == OWNER_MM) total += order.remaining;
    }
    return total;
}

struct DepthLevel {
    double price;
    double quantity;
};

// One side's latent depth behind its ladder, nearest first, for consumed share `consumed`.
// Precondition: the side holds ladder orders, its best price is above 0, V is sliceable and
// V × R is finite.
std::vector<DepthLevel> depth_levels(const OrderBook& book, Side side, const DepthLaw& law,
                                     double consumed) {
    const std::vector<BookOrder>& ladder = book.orders(side);
    const double best = ladder.front().price;
    const bool bids = side == Side::buy;

    // The grid falls from V × R by the ratio; a finite start reaches the floor in a bounded
    // number of steps.
    std::vector<double> grid;
    const double smallest = DEPTH_GRID_FLOOR * law.volume;
    for (double size = law.volume * law.reach;;) {
        grid.push_back(size);
        size = size / DEPTH_GRID_RATIO;
        if (!(size >= smallest)) break;
    }

    const double consumed_rel = consumed > 0.0 ? math::pow(consumed, law.exponent) : 0.0;
    std::vector<DepthLevel> levels;
    double placed = 0.0;  // whole shares placed so far
    for (auto it = grid.rbegin(); it != grid.rend(); ++it) {
        double q = *it;
        const double days = q / law.volume;
        const double rel =
            consumed > 0.0 ? law.scale * (math::pow(consumed + days, law.exponent) - consumed_rel)
                           : law.scale * math::pow(days, law.exponent);
        // Whole cents away from the mid; ceil(y) is written -floor(-y).
        double price = bids ? math::floor(100.0 * best * (1.0 - rel) + 1e-7) / 100.0
                            : -math::floor(-(100.0 * best * (1.0 + rel) - 1e-7)) / 100.0;
        if (!(price > 0.0)) break;
        price = held_quote_price(price);
        if (law.nesting > 0.0) q -= law.nesting * ladder_through(ladder, side, price);
        const double increment = math::floor(num_max(q, placed)) - placed;
        if (!(increment >= 1.0)) continue;
        placed += increment;
        if (!levels.empty() && levels.back().price == price) {
            levels.back().quantity += increment;
        } else {
            levels.push_back({price, increment});
        }
    }
    return levels;
}

void place_latent_depth(OrderBook& book, const DepthLaw& law, const ConsumedDepth& consumed) {
    for (const Side side : {Side::buy, Side::sell}) {
        const std::vector<BookOrder>& ladder = book.orders(side);
        if (ladder.empty() || !(ladder.front().price > 0.0)) continue;
        const double share = consumed.side == side ? consumed.share : 0.0;
        // Every level is priced above 0 and holds at least one share.
        for (const DepthLevel& level : depth_levels(book, side, law, share)) {
            (void)book.insert_resting(BookOrder{
                .order_id = std::nullopt,
                .owner = std::string(OWNER_DEPTH),
                .price = level.price,
                .quantity = level.quantity,
                .remaining = level.quantity,
                .sequence = book.next_seq++,
                .part = 0,
                .side = side,
            });
        }
    }
}

// Depth size taken from `side`, less what the consumed depth already accounts for there.
double depth_taken(double taken, const ConsumedDepth& consumed, Side side) {
    if (consumed.side != side) return taken;
    return num_max(taken - consumed.shares, 0.0);
}

// Reprices the side the memory leans on against it.
void apply_memory(const BookContext& context, const TickCompany& company, const CompanyRisk& risk,
                  const BookRow& memory, OrderBook& book) {
    const double position =
        memory[MEMORY_PENDING_FLOW] / risk.volume + blended_memory(context.params, memory);
    if (!(position > 0.0) && !(position < 0.0)) return;
    const Side side = position > 0.0 ? Side::buy : Side::sell;
    const MemoryBound bound{context.params,       risk.sigma, risk.volume, company.stock.price,
                            position, memory[MEMORY_DISPLACEMENT]};
    std::vector<BookOrder> repriced = bound.apply(book.orders(side), side, book.company_id);
    // The law may split a side into any number of slices, and every book keeps its depth cap:
    // the result is best first, so the far end goes, as an insert would cut it.
    if (repriced.size() > book.max_depth) repriced.resize(book.max_depth);
    book.orders(side) = std::move(repriced);
}

const AgentOrder* find_order(const BookState& book, std::string_view order_id) {
    for (const AgentOrder& order : book.orders) {
        if (order.order_id == order_id) return &order;
    }
    return nullptr;
}

}  // namespace

double book_daily_volume(const TickStock& stock) {
    return market::daily_volume(stock.avg_volume, stock.volume, stock.shares_outstanding);
}

double company_price_variance(double market_variance, const TickStock& stock) {
    // A company without a beta moves one for one with the market, as everywhere in the model.
    const double s = math::sqrt(market_variance) * stock.beta.value_or(1.0);
    return s * s + num_max(stock.garch_variance, 0.0);
}

std::optional<OrderBook> agent_book_at(const BookContext& context, std::size_t index,
                                       std::optional<std::string_view> excluded) {
    if (index >= context.roster.size()) return std::nullopt;
    const ModelParams& params = context.params;
    const TickCompany& company = context.roster[index];
    const BookState& state = context.book;
    const CompanyRisk risk = company_risk(context, company);

    OrderBook book = maker_book(context, company, params.spread_size_smoothness,
                                params.spread_size_exponent);

    ConsumedDepth consumed;
    if (params.book_depth_coefficient > 0.0) {
        const DepthLaw law = depth_law(params, risk);
        const BookRow memory = row_or_zero(state.memory, index);
        consumed = consumed_depth(params, law, risk, memory[MEMORY_DISPLACEMENT]);
        // An infinite V × R would leave the grid without an end (a caller may store an
        // infinite avg_volume), so such a company shows no latent depth.
        const bool has_grid = is_sliceable(risk.volume) && std::isfinite(law.volume * law.reach);
        if (has_grid && risk.variance > 0.0) place_latent_depth(book, law, consumed);
    }

    const BookRow taken = row_or_zero(state.taken, index);
    remove_front(book, Side::buy, OWNER_MM, taken[TAKEN_MM_BIDS]);
    remove_front(book, Side::sell, OWNER_MM, taken[TAKEN_MM_ASKS]);
    remove_front(book, Side::buy, OWNER_DEPTH,
                 depth_taken(taken[TAKEN_DEPTH_BIDS], consumed, Side::buy));
    remove_front(book, Side::sell, OWNER_DEPTH,
                 depth_taken(taken[TAKEN_DEPTH_ASKS], consumed, Side::sell));

    if (params.impact_memory_coefficient > 0.0 && company.stock.price > 0.0 &&
        risk.variance > 0.0 && is_sliceable(risk.volume)) {
        apply_memory(context, company, risk, row_or_zero(state.memory, index), book);
    }

    for (const AgentOrder& order : state.orders) {
        if (order.mode != RestMode::queue || order.ticker != company.ticker) continue;
        if (excluded && order.agent == *excluded) continue;
        (void)book.post_limit(order.side, order.agent, order.order_id, order.limit_price,
                              order.remaining);
    }
    return book;
}

BookMeeting meet_book_as(const BookContext& context, std::size_t index, const MeetOrder& order) {
    std::optional<OrderBook> book = agent_book_at(context, index, order.owner);
    if (!book) return {{}, std::numeric_limits<double>::quiet_NaN()};
    const ModelParams& params = context.params;
    const TickCompany& company = context.roster[index];
    BookState& state = context.book;

    const double reference = !book->bids.empty() && !book->asks.empty()
                                 ? (book->bids.front().price + book->asks.front().price) * 0.5
                                 : company.stock.price;
    const MatchSpec spec{
        .has_limit = order.limit.has_value(),
        .limit = order.limit.value_or(0.0),
        .order_id = std::nullopt,
        .post_remainder = false,
        .skip_own = true,
        .label_always = false,
    };
    std::vector<Fill> fills;
    (void)book->match_into(order.side, order.owner, spec, fills, order.quantity);

    const bool is_shared = params.book_shared != 0.0;
    if (is_shared) grow_rows(state.taken, context.roster.size());
    const bool bought = order.side == Side::buy;

    BookMeeting meeting{{}, reference};
    meeting.fills.reserve(fills.size());
    for (const Fill& fill : fills) {
        const double quantity = fill.quantity;
        const bool is_system_maker = is_system_owner(fill.maker_id);
        const double price =
            order.limit && order.price_at_limit && is_system_maker ? *order.limit : fill.price;

        if (is_shared) {
            BookRow& taken = state.taken[index];
            if (fill.maker_id == OWNER_MM) {
                add_taken(taken[bought ? TAKEN_MM_ASKS : TAKEN_MM_BIDS], quantity);
                add_taken(taken[TAKEN_MAKER_NET], bought ? -quantity : quantity);
            } else if (fill.maker_id == OWNER_DEPTH) {
                add_taken(taken[bought ? TAKEN_DEPTH_ASKS : TAKEN_DEPTH_BIDS], quantity);
            }
        }

        // The resting agent's fill is numbered before the taker's of the same execution.
        if (!is_system_maker) {
            reduce_order(state, fill.maker_order_id, quantity);
            state.record_fill(AgentFill{
                .agent = fill.maker_id,
                .order_id = fill.maker_order_id,
                .ticker = company.ticker,
                .side = opposite(order.side),
                .quantity = quantity,
                .price = price,
                .liquidity = Liquidity::maker,
                .counterparty = std::string(order.owner),
                .reference = reference,
                .day = context.day,
                .tick = context.tick,
            });
        }

        AgentFill taker{
            .agent = std::string(order.owner),
            .order_id = std::string(order.order_id),
            .ticker = company.ticker,
            .side = order.side,
            .quantity = quantity,
            .price = price,
            .liquidity = Liquidity::taker,
            .counterparty = fill.maker_id,
            .reference = reference,
            .day = context.day,
            .tick = context.tick,
        };
        if (order.unrecorded) {
            taker.sequence = state.take_fill_sequence();
            taker.agent.clear();
            taker.order_id.clear();
            taker.ticker.clear();
            taker.counterparty.clear();
            meeting.fills.push_back(std::move(taker));
        } else {
            meeting.fills.push_back(state.record_fill(std::move(taker)));
        }

        // With the memory on, trading between agents moves no price: only system makers'
        // fills become flow.
        if (params.impact_memory_coefficient == 0.0) {
            state.add_flow(order.owner, company.ticker, order.side, quantity);
        } else if (is_system_maker) {
            state.add_flow(order.owner, company.ticker, order.side, quantity);
            const double refilled = order.refill && params.impact_memory_refill != 0.0
                                        ? refill_memory(context, index, order.side, quantity)
                                        : 0.0;
            state.add_house_flow(context.roster.size(), index, order.side, quantity - refilled,
                                 price, reference);
        }
    }
    return meeting;
}

void cross_resting(const BookContext& context, std::size_t index, bool at_open) {
    if (index >= context.roster.size()) return;
    BookState& state = context.book;
    const std::string& ticker = context.roster[index].ticker;

    // Ids, not positions: every crossing below may remove orders.
    std::vector<std::string> ids;
    for (const AgentOrder& order : state.orders) {
        if (order.mode == RestMode::queue && order.ticker == ticker) ids.push_back(order.order_id);
    }

    const bool is_at_limit = at_open && context.params.book_cross_at_limit != 0.0;
    for (const std::string& id : ids) {
        const AgentOrder* waiting = find_order(state, id);
        if (waiting == nullptr) continue;
        const AgentOrder order = *waiting;  // meeting the book rewrites `orders`

        const std::optional<OrderBook> book = agent_book_at(context, index, order.agent);
        const std::optional<double> best =
            order.side == Side::buy ? book->best_ask() : book->best_bid();
        const bool is_marketable = best.has_value() && (order.side == Side::buy
                                                            ? order.limit_price >= *best
                                                            : order.limit_price <= *best);
        if (!is_marketable) continue;

        const BookMeeting meeting = meet_book_as(context, index,
                                                 MeetOrder{
                                                     .owner = order.agent,
                                                     .order_id = order.order_id,
                                                     .side = order.side,
                                                     .quantity = order.remaining,
                                                     .limit = order.limit_price,
                                                     .price_at_limit = is_at_limit,
                                                     .refill = at_open,
                                                     .unrecorded = false,
                                                 });
        double filled = 0.0;
        for (const AgentFill& fill : meeting.fills) filled += fill.quantity;
        reduce_order(state, id, filled);
    }
}

void reduce_order(BookState& book, std::string_view order_id, double quantity) {
    for (AgentOrder& order : book.orders) {
        if (order.order_id == order_id) {
            order.remaining -= quantity;
            break;
        }
    }
    std::erase_if(book.orders,
                  [](const AgentOrder& order) { return order.remaining <= AGENT_ORDER_DUST; });
}

double refill_memory(const BookContext& context, std::size_t index, Side side, double quantity) {
    BookState& state = context.book;
    // A missing row is all zeros: there is no memory to net against.
    if (index >= context.roster.size() || index >= state.memory.size()) return 0.0;
    BookRow& memory = state.memory[index];
    const double m = blended_memory(context.params, memory);
    const double volume = book_daily_volume(context.roster[index].stock);
    const bool is_against = side == Side::sell ? m > 0.0 : m < 0.0;
    if (!(quantity > 0.0) || !(volume > 0.0) || !is_against) return 0.0;

    const double a = num_min(quantity / volume, std::fabs(m));
    // An infinite V nets nothing, and then nothing is refilled: V × a would be NaN there.
    if (!(a > 0.0)) return 0.0;
    const double step = m > 0.0 ? -a : a;
    // Netting follows the blend, so a slow memory opposite the fast one moves away from zero
    // and holds at its bound.
    const auto move = [step](double& slot) {
        slot = held_memory_flow(slot + step);
        if (std::fabs(slot) < MEMORY_DUST) slot = 0.0;
    };
    move(memory[MEMORY_FAST]);
    if (context.params.impact_memory_slow_half_life > 0.0) move(memory[MEMORY_SLOW]);
    return num_min(volume * a, quantity);
}

std::optional<OrderBook> equity_book_for(const BookContext& context, std::size_t index) {
    if (index >= context.roster.size()) return std::nullopt;
    const ModelParams& params = context.params;
    const bool is_agent_book = params.book_shared != 0.0 || params.book_resting != 0.0 ||
                               params.book_depth_coefficient != 0.0 ||
                               !context.book.is_pristine();
    if (is_agent_book) return agent_book_at(context, index, std::nullopt);
    return maker_book(context, context.roster[index], PLAIN_BOOK_BLEND, PLAIN_BOOK_EXPONENT);
}

}  // namespace qv
