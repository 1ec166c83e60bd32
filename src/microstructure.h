#pragma once
// Tick settlement: one company's minute of model order flow settled against its live book (the
// maker's ladder around the start price, crossed first by the agents' waiting orders). It prints
// the minute's price and splits the minute's log return into the model's shock and the part the
// book absorbed.

#include "market/micro_view.h"
#include "market_maker.h"
#include "order_book.h"
#include "rng.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

/// Uniforms a settlement takes when it reaches the model flow: one per chunk, in chunk order.
/// None when it exits before (no flow, no price, an empty book).
inline constexpr std::size_t SETTLE_UNIFORMS = 4;
static_assert(SETTLE_UNIFORMS == PredrawnUniforms::COUNT,
              "PredrawnUniforms holds exactly one settlement's uniforms");

/// The caller's settings for one settlement.
struct SettleOptions {
    std::optional<double> bias;  // tilts the flow's buy probability by 10 × bias
    double vix;                  // volatility index level, for the live book
    double blend;                // power-law spread weight, for the live book
    double exponent;             // power-law exponent, for the live book
    double depth_mult = 1.0;     // multiplies the ladder's level count (at most 10 either way)
    std::uint8_t regime = NO_REGIME;
};

/// One agent execution inside a settlement. Owns its texts: the book they came from is reused
/// for the next company.
struct SettledAgentFill {
    std::string agent;         // whose order traded
    std::string order_id;      // that order's label
    std::string counterparty;  // "mm", "depth", "flow" or another agent's label
    double price;              // the resting order's
    double quantity;
    Side side;   // this agent's order's side
    bool taker;  // this agent's order was the taker

    friend bool operator==(const SettledAgentFill&, const SettledAgentFill&) = default;
};

/// One order resting in a settlement's book (24 bytes): a level of the maker's ladder or the
/// remainder of an agent's waiting order. Plain numbers only; the owner's texts stay with the
/// caller's RestingOrder until an agent's fill is reported.
struct SettleOrder {
    double price;
    double remaining;
    std::uint32_t owner;  // SETTLE_OWNER_MM, or 1 + the order's position in the settled `resting`
};

/// The owner code of the maker's ladder levels.
inline constexpr std::uint32_t SETTLE_OWNER_MM = 0;

/// One execution inside a settlement (24 bytes): the resting order's price and owner code.
struct SettleFill {
    double price;
    double quantity;
    std::uint32_t owner;
};

/// One side of a settlement's book, best first from `head`: the orders before it have been
/// filled and are never read again, so a fill at the front costs no erase. The maker's rungs
/// from `next_rung` on are not in `orders` yet: a match prices them only when it reaches them.
struct SettleSide {
    std::vector<SettleOrder> orders;
    std::size_t head = 0;
    std::size_t next_rung = 0;
};

/// The working storage of settlement, kept by its owner (the engine's minute scratch, else the
/// calling thread) and reused for every company and minute, so a steady settlement allocates
/// nothing. Holds no state between settlements: each one starts by clearing what it uses.
struct SettleScratch {
    LadderTerms ladder{};  // the maker's quote, whose rungs enter the book as they are reached
    SettleSide bids;
    SettleSide asks;
    std::vector<SettleFill> fills;  // one match's executions, in execution order
    // The price model's minute: the crowd lean each settlement is biased by (one per active
    // company) and one settlement's agent executions before they are tagged with their company.
    std::vector<double> bias;
    std::vector<SettledAgentFill> agent_fills;
};

/// What a settlement printed.
struct Settlement {
    double price;       // the last trade's price when anything traded, else the model price
    double volume;      // agents' crossings plus model flow, shares
    double maker_fill;  // the maker's signed net: + shares "mm" bought, - shares it sold
    double shock;       // ln(model / start)
    double absorbed;    // ln(price / model)
    bool traded;        // price came from a trade
};

/// What a settlement printed, before its return is split: Settlement without shock and absorbed.
struct SettledPrint {
    double price;
    double volume;
    double maker_fill;
    bool traded;
};

/// The minute's log return from start to print, split at the model price.
struct ReturnSplit {
    double shock;     // ln(model / start)
    double absorbed;  // ln(print / model)
};

/// (ln(model / start), ln(print / model)) by the portable logarithm: a ratio of exactly 1 gives
/// exactly 0, a ratio of 0 gives -inf and a negative ratio NaN.
ReturnSplit decompose(double start, double model, double print);

/// The chance that a chunk of model flow buys: 40 × the model's relative move from start, plus
/// 0.5, plus 10 × bias when present, held to [0.05, 0.95]. NaN stays NaN, so every chunk sells.
double flow_buy_probability(double start, double model, std::optional<double> bias);

/// Settles one company's minute: builds its live book around the view's price (the start) in
/// `scratch`, crosses `resting` (the agents' waiting orders, in arrival order) against it, then
/// sends `flow` shares of model flow in four chunks whose sides come from four uniforms of
/// `draws`. Appends the agents' executions to `agent_fills` unless it is null; `agent_fills`
/// must not be one of `scratch`'s own vectors.
///
/// Draws: exactly SETTLE_UNIFORMS uniforms when the flow phase is reached, none otherwise, and
/// never a normal. The caller labels the draws (site settle_u, the company's tag) and, on the
/// engine's path, draws the four uniforms before the call into a PredrawnUniforms, so the
/// settlement itself takes nothing from a generator; with Counting they are drawn live, in the
/// same order. A PredrawnUniforms is consumed by the call: copy it first to replay the same four.
///
/// Defined for Counting and PredrawnUniforms only.
template <DrawSource Draws>
Settlement settle_inner(SettleScratch& scratch, const market::MicroView& view,
                        const SettleOptions& options, std::span<const RestingOrder> resting,
                        Draws& draws, std::vector<SettledAgentFill>* agent_fills,
                        double model_price, double flow);

/// settle_inner without the split of its return, for a caller that splits the return it prints
/// itself: the same book, draws, executions and print.
template <DrawSource Draws>
SettledPrint settle_print(SettleScratch& scratch, const market::MicroView& view,
                          const SettleOptions& options, std::span<const RestingOrder> resting,
                          Draws& draws, std::vector<SettledAgentFill>* agent_fills,
                          double model_price, double flow);

/// settle_inner in the calling thread's own scratch.
template <DrawSource Draws>
Settlement settle_inner(const market::MicroView& view, const SettleOptions& options,
                        std::span<const RestingOrder> resting, Draws& draws,
                        std::vector<SettledAgentFill>* agent_fills, double model_price,
                        double flow);

/// The calling thread's settlement scratch, for callers that keep none of their own. Fetch it
/// once per batch of settlements: a thread-local lookup is not free.
SettleScratch& thread_settle_scratch();

extern template Settlement settle_inner<Counting>(SettleScratch&, const market::MicroView&,
                                                  const SettleOptions&,
                                                  std::span<const RestingOrder>, Counting&,
                                                  std::vector<SettledAgentFill>*, double, double);
extern template Settlement settle_inner<PredrawnUniforms>(
    SettleScratch&, const market::MicroView&, const SettleOptions&,
    std::span<const RestingOrder>, PredrawnUniforms&, std::vector<SettledAgentFill>*, double,
    double);
extern template SettledPrint settle_print<Counting>(SettleScratch&, const market::MicroView&,
                                                    const SettleOptions&,
                                                    std::span<const RestingOrder>, Counting&,
                                                    std::vector<SettledAgentFill>*, double,
                                                    double);
extern template SettledPrint settle_print<PredrawnUniforms>(
    SettleScratch&, const market::MicroView&, const SettleOptions&,
    std::span<const RestingOrder>, PredrawnUniforms&, std::vector<SettledAgentFill>*, double,
    double);
extern template Settlement settle_inner<Counting>(const market::MicroView&, const SettleOptions&,
                                                  std::span<const RestingOrder>, Counting&,
                                                  std::vector<SettledAgentFill>*, double, double);
extern template Settlement settle_inner<PredrawnUniforms>(
    const market::MicroView&, const SettleOptions&, std::span<const RestingOrder>,
    PredrawnUniforms&, std::vector<SettledAgentFill>*, double, double);

}  // namespace qv
