#pragma once
// The market maker: the ladder of bids and asks it quotes around a price, and the live book a
// company trades against (that ladder, then the agents' waiting orders). Settlement quotes the
// same ladder into a book of plain records of its own (microstructure.h).

#include "domain_bounds.h"
#include "market/micro_view.h"
#include "numeric.h"
#include "order_book.h"
#include "portable_math.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

/// Levels a side the maker quotes in the agent-facing book, and the most settlement asks for.
inline constexpr std::size_t BOOK_LEVELS = 10;

/// The maker's position limit, in quote units: max_inventory = 12 × units.
inline constexpr std::size_t INVENTORY_LIMIT_LEVELS = 12;

/// The regime code that widens nothing. Codes 2 and 3 widen the spread in a volatile market;
/// callers without a regime (the engine's agent book, the price model's settlement) pass this.
inline constexpr std::uint8_t NO_REGIME = 255;

/// The most levels a side quote_ladder_into makes. No book holds more orders a side, so a
/// larger (or infinite) level count gives the same books and cannot loop without end.
inline constexpr std::size_t MAX_LADDER_LEVELS = MAX_DEPTH_PER_SIDE;

/// One rung of a ladder side.
struct LadderLevel {
    double price;
    double quantity;
};

/// What the maker quotes from.
struct MakerQuote {
    double inventory;        // signed position, positive = long
    double max_inventory;    // the position at which the skew saturates
    double mid;              // reference price
    double half_spread_bps;  // basis points of mid
    double size;             // best level's size
    double spread_mult;      // multiplies the half-spread; floored at 0.1
    double skew;             // how far inventory moves the quote centre, clamped to [0, 1]
    double levels;           // levels a side; a fraction rounds up, NaN makes none
    double spacing;          // level step as a fraction of the quoted spread
};

/// An agent order to place in a live book. Borrows its texts: they must outlive the book's use
/// of them (the engine's waiting orders do).
struct RestingOrder {
    std::string_view order_id;
    std::string_view owner;  // the agent's label
    double price;
    double quantity;
    Side side;
};

/// How a live book is built.
struct LiveBookOptions {
    std::span<const RestingOrder> resting;  // posted after the ladder, in this order
    double vix;                             // volatility index level
    double blend;                           // power-law spread's weight against the size tier
    double exponent;                        // the power law's exponent
    double levels;                          // ladder levels a side
    std::uint8_t regime = NO_REGIME;
};

/// x rounded to the nearest cent, halves upward; -0.0 when a negative x rounds to zero. Books
/// print whole cents, and this rounding decides which.
inline double cent(double x) {
    const double y = 100.0 * x;
    const double below = qv::math::floor(y);
    // below + 1 or below, picked by a mask rather than a branch: whether a price rounds up is a
    // coin toss the branch predictor loses about every other quote.
    const std::uint64_t up = 0 - static_cast<std::uint64_t>(y - below >= 0.5);
    const double r = std::bit_cast<double>((std::bit_cast<std::uint64_t>(below + 1.0) & up) |
                                           (std::bit_cast<std::uint64_t>(below) & ~up));
    if (r == 0.0 && y < 0.0) return -0.0;
    return r / 100.0;
}

/// The terms every rung of the maker's ladder for one quote is priced from, so a caller can
/// price only the rungs it reaches; rung r of either side is the r-th level quote_ladder_into
/// would make, before its bid side leaves out the levels at or below 0.
struct LadderTerms {
    double bid;            // the best bid, in whole cents
    double ask;            // the best ask, in whole cents
    double step;           // the price step between rungs
    double bid_size;       // the best bid's size
    double ask_size;       // the best ask's size
    std::size_t rung_count;  // rungs a side, at most MAX_LADDER_LEVELS
};

/// The terms of the maker's ladder for `quote`.
LadderTerms ladder_terms(const MakerQuote& quote);

/// Rung `rung` (below terms.rung_count) of the bid side; priced at or below 0 it is not quoted.
/// Past the largest price a rung holds there, as the asks' do.
inline LadderLevel ladder_bid(const LadderTerms& terms, std::size_t rung) {
    const double r = static_cast<double>(rung);
    const double shrink = 1.0 + 0.3 * r;
    // A risk factor below 0 (a negative beta) quotes the bid above the mid; holding both sides
    // at the same bound keeps it at or below the held ask. Only the top: a rung at 0 stays out.
    return {saturated(cent(terms.bid - r * terms.step), -UNBOUNDED, LARGEST_AMOUNT),
            num_max(qv::math::floor(terms.bid_size / shrink), 1.0)};
}

/// Rung `rung` (below terms.rung_count) of the ask side. Past the largest price (a mid near it,
/// or a spread widened without bound) a rung holds there.
inline LadderLevel ladder_ask(const LadderTerms& terms, std::size_t rung) {
    const double r = static_cast<double>(rung);
    const double shrink = 1.0 + 0.3 * r;
    return {held_quote_price(cent(terms.ask + r * terms.step)),
            num_max(qv::math::floor(terms.ask_size / shrink), 1.0)};
}

/// Clears `bids` and `asks` and fills them, best first, with the maker's ladder for `quote`.
/// Bid levels at or below 0 are left out, so the bid side may be shorter than the ask side.
/// Allocates only while the vectors' capacity is below MAX_LADDER_LEVELS.
void quote_ladder_into(const MakerQuote& quote, std::vector<LadderLevel>& bids,
                       std::vector<LadderLevel>& asks);

/// The company's quote unit count: max(floor(V / 100), 1), V its daily volume.
double quote_units(const market::MicroView& view);

/// The quote the maker shows for the view's company at the view's price: the spread from its
/// size tier, the volatility index, the regime, its short interest and its risk.
MakerQuote live_maker_quote(const market::MicroView& view, const LiveBookOptions& options);

/// live_maker_quote for a caller that already holds quote_units(view) as `units`.
MakerQuote live_maker_quote(const market::MicroView& view, const LiveBookOptions& options,
                            double units);

/// Adds the maker's ladder around the view's price to `book` (bids first, then asks, each in
/// sequence order), then posts the options' resting orders; nothing when the price is not above
/// 0. Precondition: each side of `book` holds no order priced worse than the ladder's best (an
/// empty or freshly reset book does). Uses the calling thread's scratch ladder.
void fill_live_book(const market::MicroView& view, const LiveBookOptions& options, OrderBook& book);

}  // namespace qv
