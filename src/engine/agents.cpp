#include "engine/agents.h"

#include "agent_book.h"
#include "invariant.h"
#include "market/calendar.h"
#include "microstructure.h"
#include "numeric.h"
#include "portable_math.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace qv {

namespace {

using market::MarketStatus;

// Latent depth taken below this many shares is back in full.
constexpr double DEPTH_DUST = 1e-6;

// 0.5^(1/half-life) per step; `off` when the half-life is not above 0.
double decay_per_step(double half_life, double off) {
    return half_life > 0.0 ? half_life_decay(half_life) : off;
}

// The log drift one flow's net shares add through `fill_impact_coefficient`.
double flow_pressure(const ModelParams& params, double market_variance, const TickStock& stock,
                     double bought, double sold) {
    const double sigma = math::sqrt(company_price_variance(market_variance, stock));
    return (bought - sold) * sigma * params.fill_impact_coefficient / book_daily_volume(stock);
}

// The impact memory's law for one company this minute.
struct MemoryLaw {
    const ModelParams& params;
    double variance;  // σ², the company's daily price variance
    double sigma;

    double displacement(double memory) const {
        return variance > 0.0 ? impact_law(params, sigma, memory) : 0.0;
    }
    double blend(double fast, double slow) const {
        const double w = params.impact_memory_slow_weight;
        return w == 0.0 ? fast : (1.0 - w) * fast + w * slow;
    }
};

double without_dust(double value) { return std::fabs(value) < MEMORY_DUST ? 0.0 : value; }

// One company's memory minute: decays the memories, pushes the pending house flow in (held to
// the impact cost it paid), stores the new row and returns the memory's impact of the minute.
double step_memory_row(const MemoryLaw& law, BookRow& row, double volume, double fast_keep,
                       double slow_keep, bool slow_on, bool open) {
    const ModelParams& p = law.params;
    double fast = without_dust(fast_keep * row[MEMORY_FAST]);
    double slow = slow_on ? without_dust(slow_keep * row[MEMORY_SLOW]) : 0.0;
    const double memory = law.blend(fast, slow);
    const double before = law.displacement(memory);

    double push = volume > 0.0 ? row[MEMORY_PENDING_FLOW] / volume : 0.0;
    if (push != 0.0) {
        const double delta = p.book_depth_exponent == 0.0 ? 0.5 : p.book_depth_exponent;
        // The flow moves the displacement no further than its impact cost pays for.
        const double limit =
            (delta + 1.0) * row[MEMORY_IMPACT_COST] / std::fabs(row[MEMORY_PENDING_FLOW]);
        if (std::fabs(law.displacement(memory + push) - before) > limit) {
            const double target = push > 0.0 ? before + limit : before - limit;
            push = impact_law_inverse(p, law.sigma, target) - memory;
        }
    }
    fast = held_memory_flow(fast + push);
    if (slow_on) slow = held_memory_flow(slow + push);
    const double after = held_displacement(law.displacement(law.blend(fast, slow)));

    double impact = after - row[MEMORY_DISPLACEMENT];
    // The open minute's reversion takes (1 − φ) of the held displacement back out of the
    // mispricing; the memory puts it back, so the displacement it holds stays in the price.
    if (open) impact = impact + (1.0 - p.s_phi_tick) * row[MEMORY_DISPLACEMENT];
    row = BookRow{fast, slow, after, 0.0, 0.0};
    return impact;
}

// The impact memory of every company with a touched row; impacts go to `impact` and join
// `pressure`.
void run_impact_memory(Engine& engine, MarketStatus phase, std::vector<double>& impact,
                       std::vector<double>& pressure) {
    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    const bool open = phase == MarketStatus::open;
    const bool slow_on = p.impact_memory_slow_half_life > 0.0;
    const double fast_keep = open ? decay_per_step(p.impact_memory_half_life, 1.0) : 1.0;
    const double slow_keep = open ? decay_per_step(p.impact_memory_slow_half_life, 1.0) : 1.0;
    const double market_variance = engine.volatility.market_variance.variance;

    std::vector<BookRow>& rows = engine.book.memory;
    grow_rows(rows, n);
    QV_ASSERT(impact.size() == n && pressure.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
        BookRow& row = rows[i];
        if (row == BookRow{}) continue;
        const TickStock& stock = engine.roster[i].stock;
        const double variance = company_price_variance(market_variance, stock);
        const MemoryLaw law{p, variance, math::sqrt(variance)};
        const double moved = step_memory_row(law, row, book_daily_volume(stock), fast_keep,
                                             slow_keep, slow_on, open);
        impact[i] = moved;
        if (moved != 0.0) pressure[i] = pressure[i] + moved;
    }
}

// The price a taker fill's house flow is booked at: the order's own limit when fills against
// the makers print there and the order still waits, else the fill's price.
double house_flow_price(const ModelParams& params, const BookState& book,
                        const SettledAgentFill& fill) {
    if (params.book_cross_at_limit == 0.0 || !is_system_owner(fill.counterparty))
        return fill.price;
    for (const AgentOrder& order : book.orders) {
        if (order.order_id == fill.order_id) return order.limit_price;
    }
    return fill.price;
}

}  // namespace

std::size_t roster_position(std::span<const TickCompany> roster, std::string_view ticker) {
    std::size_t i = 0;
    while (i < roster.size() && roster[i].ticker != ticker) ++i;
    return i;
}

void consume_liquidity(Engine& engine) {
    BookState& book = engine.book;
    if (book.is_pristine()) return;
    const double keep = decay_per_step(engine.params.book_refill_half_life, 0.0);
    for (std::size_t i = 0; i < book.taken.size(); ++i) {
        BookRow& row = book.taken[i];
        const double net = row[TAKEN_MAKER_NET];
        if (net != 0.0) {
            if (i < engine.roster.size()) {
                std::optional<double>& inventory = engine.roster[i].stock.maker_inventory;
                inventory = inventory.value_or(0.0) + net;
            }
            row[TAKEN_MAKER_NET] = 0.0;
        }
        row[TAKEN_MM_BIDS] = 0.0;
        row[TAKEN_MM_ASKS] = 0.0;
        for (const std::size_t slot : {TAKEN_DEPTH_BIDS, TAKEN_DEPTH_ASKS}) {
            row[slot] = row[slot] * keep;
            if (row[slot] < DEPTH_DUST) row[slot] = 0.0;
        }
    }
}

AgentInputs drain_agent_flows(Engine& engine, MarketStatus phase) {
    TickScratch& scratch = engine.scratch.tick;
    scratch.fill_pressure.clear();
    scratch.memory_impact.clear();
    if (phase == MarketStatus::closed || engine.book.is_pristine()) return {};

    const ModelParams& p = engine.params;
    const std::size_t n = engine.roster.size();
    const double market_variance = engine.volatility.market_variance.variance;
    const bool pressure_on = p.fill_impact_coefficient != 0.0;
    const bool memory_on = p.impact_memory_coefficient > 0.0;
    if (pressure_on || memory_on) scratch.fill_pressure.assign(n, 0.0);
    if (memory_on) {
        scratch.memory_impact.assign(n, 0.0);
        scratch.drained_net.assign(n, 0.0);
    }

    // Each flow becomes one order-volume entry and presses its company's mispricing.
    std::vector<AgentFlow>& flows = engine.book.flows;
    scratch.agent_volumes.resize(flows.size());
    scratch.flow_companies.clear();
    for (std::size_t k = 0; k < flows.size(); ++k) {
        const AgentFlow& flow = flows[k];
        scratch.agent_volumes[k].ticker.assign(flow.ticker);
        scratch.agent_volumes[k].volume = market::OrderVolume{flow.bought, flow.sold};
        const std::size_t i = roster_position(engine.roster, flow.ticker);
        scratch.flow_companies.push_back(i);
        if (i == n) continue;
        if (pressure_on) {
            scratch.fill_pressure[i] =
                scratch.fill_pressure[i] +
                flow_pressure(p, market_variance, engine.roster[i].stock, flow.bought, flow.sold);
        }
        if (memory_on) scratch.drained_net[i] = scratch.drained_net[i] + (flow.bought - flow.sold);
    }
    if (memory_on) run_impact_memory(engine, phase, scratch.memory_impact, scratch.fill_pressure);

    // One impact per drained flow. permanent: what the flow law and the fill pressure add to
    // the mispricing for this flow's own shares; transient: the company's memory impact in
    // proportion to this flow's part of the company's net drained flow.
    const std::int64_t day = engine.days.current_day;
    const std::uint32_t tick = engine.tick_of_day();
    for (std::size_t k = 0; k < flows.size(); ++k) {
        AgentFlow& flow = flows[k];
        const std::size_t i = scratch.flow_companies[k];
        double permanent = 0.0;
        std::optional<double> transient;
        if (memory_on) transient = 0.0;
        if (i < n && engine.roster[i].is_active()) {
            const TickStock& stock = engine.roster[i].stock;
            permanent = market::order_flow_impact(p, stock, {flow.bought, flow.sold}) /
                        market::SESSION_MINUTES;
            if (pressure_on) {
                permanent = permanent +
                            flow_pressure(p, market_variance, stock, flow.bought, flow.sold);
            }
            const double net = memory_on ? scratch.drained_net[i] : 0.0;
            if (net != 0.0) {
                transient = scratch.memory_impact[i] * ((flow.bought - flow.sold) / net);
            }
        }
        engine.book.impacts.push_back(AgentImpact{
            .agent = std::move(flow.agent),
            .ticker = std::move(flow.ticker),
            .bought = flow.bought,
            .sold = flow.sold,
            .permanent = permanent,
            .transient = transient,
            .day = day,
            .tick = tick,
        });
    }
    flows.clear();
    return AgentInputs{.volumes = scratch.agent_volumes, .fill_pressure = scratch.fill_pressure};
}

std::span<const std::vector<RestingOrder>> queue_resting_orders(Engine& engine,
                                                               MarketStatus phase) {
    if (phase != MarketStatus::open) return {};
    const std::vector<AgentOrder>& orders = engine.book.orders;
    bool any = false;
    for (const AgentOrder& order : orders) any = any || order.mode == RestMode::queue;
    if (!any) return {};

    const std::size_t n = engine.roster.size();
    std::vector<std::vector<RestingOrder>>& lists = engine.scratch.tick.resting;
    lists.resize(n);
    for (std::vector<RestingOrder>& list : lists) list.clear();
    for (const AgentOrder& order : orders) {
        if (order.mode != RestMode::queue) continue;
        const std::size_t i = roster_position(engine.roster, order.ticker);
        if (i == n) continue;
        // What is left of a partly filled order waits, never what was first asked.
        lists[i].push_back(RestingOrder{
            .order_id = order.order_id,
            .owner = order.agent,
            .price = order.limit_price,
            .quantity = order.remaining,
            .side = order.side,
        });
    }
    return lists;
}

void correct_memory_for_breaker(Engine& engine) {
    const std::vector<double>& impact = engine.scratch.tick.memory_impact;
    if (impact.empty()) return;
    const market::MarketTickResult& result = engine.scratch.result;
    std::vector<BookRow>& rows = engine.book.memory;
    for (std::size_t k = 0; k < result.active.size(); ++k) {
        const std::size_t i = result.active[k];
        if (i >= impact.size() || i >= rows.size()) continue;
        const double moved = impact[i];
        const double breaker = result.contributions[k].circuit_breaker;
        double& held = rows[i][MEMORY_DISPLACEMENT];
        // The correction lies between the displacement and the one before the minute, but
        // its rounding may step just past their bound.
        if (moved > 0.0 && breaker < 0.0) {
            held = held_displacement(held - moved + num_max(moved + breaker, 0.0));
        } else if (moved < 0.0 && breaker > 0.0) {
            held = held_displacement(held - moved + num_min(moved + breaker, 0.0));
        }
    }
}

void book_agent_executions(Engine& engine) {
    const auto& fills = engine.scratch.result.agent_fills;
    if (fills.empty()) return;
    const ModelParams& p = engine.params;
    const bool memory_on = p.impact_memory_coefficient > 0.0;
    const bool refill_on = memory_on && p.impact_memory_refill != 0.0;
    const std::size_t n = engine.roster.size();
    const std::int64_t day = engine.days.current_day;
    const std::uint32_t tick = engine.tick_of_day();
    BookState& book = engine.book;

    for (const auto& [i, fill] : fills) {
        QV_ASSERT(i < n);
        const TickCompany& company = engine.roster[i];
        // Settled companies printed this minute, so their previous tick price is the start.
        const double start = company.stock.previous_tick_price.value_or(NaN);
        if (fill.taker) {
            if (!memory_on) {
                book.add_flow(fill.agent, company.ticker, fill.side, fill.quantity);
            } else if (is_system_owner(fill.counterparty)) {
                const double price = house_flow_price(p, book, fill);
                book.add_flow(fill.agent, company.ticker, fill.side, fill.quantity);
                const double refilled =
                    refill_on ? engine.refill_memory(i, fill.side, fill.quantity) : 0.0;
                book.add_house_flow(n, i, fill.side, fill.quantity - refilled, price, start);
            }
        } else if (refill_on && fill.counterparty == "flow") {
            engine.refill_memory(i, fill.side, fill.quantity);
        }
        engine.reduce_order(fill.order_id, fill.quantity);
        book.record_fill(AgentFill{
            .agent = fill.agent,
            .order_id = fill.order_id,
            .ticker = company.ticker,
            .side = fill.side,
            .quantity = fill.quantity,
            .price = fill.price,
            .liquidity = fill.taker ? Liquidity::taker : Liquidity::maker,
            .counterparty = fill.counterparty,
            .reference = start,
            .day = day,
            .tick = tick,
        });
    }
}

void fill_range_orders(Engine& engine, MarketStatus phase) {
    if (phase != MarketStatus::open) return;
    BookState& book = engine.book;
    std::vector<std::size_t>& positions = engine.scratch.tick.range_orders;
    book.range_orders(positions);
    if (positions.empty()) return;

    const ModelParams& p = engine.params;
    const bool refill_on = p.impact_memory_coefficient > 0.0 && p.impact_memory_refill != 0.0;
    const std::size_t n = engine.roster.size();
    const std::int64_t day = engine.days.current_day;
    const std::uint32_t tick = engine.tick_of_day();
    const std::size_t first_fill = book.fills.size();
    for (const std::size_t position : positions) {
        const AgentOrder& order = book.orders[position];
        const std::size_t i = roster_position(engine.roster, order.ticker);
        // Every active company settled in this open minute; no other one traded a range.
        if (i == n || !engine.roster[i].is_active()) continue;
        const TickStock& stock = engine.roster[i].stock;
        const bool reached = order.side == Side::buy ? stock.price <= order.limit_price
                                                     : stock.price >= order.limit_price;
        if (!reached) continue;
        if (refill_on) engine.refill_memory(i, order.side, order.remaining);
        book.record_fill(AgentFill{
            .agent = order.agent,
            .order_id = order.order_id,
            .ticker = order.ticker,
            .side = order.side,
            .quantity = order.remaining,
            .price = order.limit_price,
            .liquidity = Liquidity::range,
            .counterparty = "range",
            .reference = stock.previous_tick_price.value_or(NaN),
            .day = day,
            .tick = tick,
        });
    }
    // Reducing removes filled orders and moves the positions above, so it waits until every
    // range order has been looked at; each reduction touches its own order only.
    for (std::size_t k = first_fill; k < book.fills.size(); ++k) {
        engine.reduce_order(book.fills[k].order_id, book.fills[k].quantity);
    }
}

}  // namespace qv
