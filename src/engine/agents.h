#pragma once
// The agents' part of one minute: the liquidity they consumed between minutes, their flows and
// the impact memory that reach the price model, and the executions the minute's settlement and
// traded range gave them. The tick calls these in its order; nothing else does.

#include "engine/engine.h"
#include "market/price_model.h"

#include <span>
#include <vector>

namespace qv {

/// Open minutes: the maker's net fill from agent trading goes into its inventory, the maker
/// ladder taken is restored and the latent depth taken decays by `book_refill_half_life`.
/// Nothing while the agent book is pristine.
void consume_liquidity(Engine& engine);

/// What the agents hand the price model this minute: views into the engine's scratch, empty
/// when absent.
struct AgentInputs {
    std::span<const market::TickerVolume> volumes;  // one per drained flow, in flow order
    std::span<const double> fill_pressure;          // per name, drift added to the mispricing
};

/// Non-closed minutes with a touched agent book: drains the recorded flows into order volumes
/// and fill pressure, moves the impact memory (its impact joins the fill pressure) and books one
/// AgentImpact per drained flow.
AgentInputs drain_agent_flows(Engine& engine, market::MarketStatus phase);

/// Open minutes: each company's waiting queue-mode orders as resting orders for settlement,
/// with their remaining quantity; empty when none waits. Valid until the waiting orders change.
std::span<const std::vector<RestingOrder>> queue_resting_orders(Engine& engine,
                                                               market::MarketStatus phase);

/// After the price model: where the breaker undid part of a company's memory impact this
/// minute, the displacement the memory holds gives back the same part.
void correct_memory_for_breaker(Engine& engine);

/// Books the minute's settled agent fills in settlement order: flows and house flow, memory
/// refills, the waiting order reduced and an AgentFill recorded for each.
void book_agent_executions(Engine& engine);

/// Open minutes: fills at its limit every range-mode order whose settled company's new price
/// reached it, for its whole remaining quantity.
void fill_range_orders(Engine& engine, market::MarketStatus phase);

/// The roster position of the first company with `ticker`, or the roster length for none.
std::size_t roster_position(std::span<const TickCompany> roster, std::string_view ticker);

}  // namespace qv
