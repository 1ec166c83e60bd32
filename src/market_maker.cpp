#include "market_maker.h"

#include "invariant.h"
#include "numeric.h"

#include <algorithm>

namespace qv {

namespace {

// Where the maker's clamps state no NaN rule they use the one that returns the other operand
// (num_*): a NaN input then falls back to the bound instead of spreading through the ladder.

// Appends one side's rungs of the ladder, best first, until the side is full; a rung priced at or
// below 0 is not quoted.
void append_rungs(OrderBook& book, Side side, const LadderTerms& terms,
                  LadderLevel (*rung)(const LadderTerms&, std::size_t)) {
    for (std::size_t i = 0; i < terms.rung_count; ++i) {
        const LadderLevel level = rung(terms, i);
        if (!(level.price > 0.0 && level.quantity > 0.0)) continue;
        const AppendResult result =
            book.append_maker_level(side, level.price, level.quantity, OWNER_MM);
        if (result.status == AppendStatus::side_full) break;
        // The ladder is best first; a refusal here means the book already held worse orders.
        QV_ASSERT(result.status == AppendStatus::appended);
    }
}

void reserve_side(std::vector<BookOrder>& side, std::size_t wanted, std::size_t max_depth) {
    side.reserve(std::min(wanted, max_depth + 1));
}

}  // namespace

LadderTerms ladder_terms(const MakerQuote& quote) {
    const double half =
        quote.mid * quote.half_spread_bps / 10000.0 * num_max(quote.spread_mult, 0.1);
    const double q = quote.max_inventory > 0.0
                         ? num_clamp(quote.inventory / quote.max_inventory, -1.0, 1.0)
                         : 0.0;
    const double centre = quote.mid - q * half * num_clamp(quote.skew, 0.0, 1.0);

    // The ask stays a cent above the bid before rounding, so the rounded quote never crosses.
    const double raw_bid = num_max(centre - half, 0.01);
    const double raw_ask = num_max(centre + half, raw_bid + 0.01);
    const double bid = cent(raw_bid);
    const double ask = cent(raw_ask);

    // Only the side that would add to the maker's position shrinks, by the inventory share.
    double bid_size = quote.size;
    double ask_size = quote.size;
    if (q > 0.0) bid_size = quote.size * num_clamp(1.0 - q, 0.15, 1.0);
    if (q < 0.0) ask_size = quote.size * num_clamp(1.0 + q, 0.15, 1.0);
    bid_size = num_max(qv::math::floor(bid_size), 1.0);
    ask_size = num_max(qv::math::floor(ask_size), 1.0);

    // `i < levels` as doubles: a fractional count rounds up and NaN makes no level.
    std::size_t rung_count = 0;
    while (rung_count < MAX_LADDER_LEVELS && static_cast<double>(rung_count) < quote.levels)
        ++rung_count;

    return LadderTerms{
        .bid = bid,
        .ask = ask,
        // The step comes from the rounded quote, so levels sit whole cents apart.
        .step = num_max((ask - bid) * quote.spacing, 0.01),
        .bid_size = bid_size,
        .ask_size = ask_size,
        .rung_count = rung_count,
    };
}

void quote_ladder_into(const MakerQuote& quote, std::vector<LadderLevel>& bids,
                       std::vector<LadderLevel>& asks) {
    bids.clear();
    asks.clear();
    bids.reserve(MAX_LADDER_LEVELS);
    asks.reserve(MAX_LADDER_LEVELS);
    const LadderTerms terms = ladder_terms(quote);
    for (std::size_t i = 0; i < terms.rung_count; ++i) {
        const LadderLevel bid = ladder_bid(terms, i);
        if (bid.price > 0.0) bids.push_back(bid);
        asks.push_back(ladder_ask(terms, i));
    }
}

double quote_units(const market::MicroView& view) {
    return num_max(qv::math::floor(market::daily_volume(view) / 100.0), 1.0);
}

MakerQuote live_maker_quote(const market::MicroView& view, const LiveBookOptions& options) {
    return live_maker_quote(view, options, quote_units(view));
}

MakerQuote live_maker_quote(const market::MicroView& view, const LiveBookOptions& options,
                            double units) {
    // Size tier, in basis points: larger companies quote tighter.
    const double cap = view.market_cap / 1e9;
    double tier = 30.0;
    if (cap > 50.0) {
        tier = 3.0;
    } else if (cap > 10.0) {
        tier = 5.0;
    } else if (cap > 1.0) {
        tier = 10.0;
    }
    if (options.blend != 0.0 && cap > 0.0) {
        const double power_law =
            num_clamp(5.0 * qv::math::pow(cap / 25.0, -options.exponent), 1.0, 100.0);
        tier = (1.0 - options.blend) * tier + options.blend * power_law;
    }

    // Volatility widening; the stressed regimes widen further once the index is above 25.
    double widening = 1.0 + num_max((options.vix - 15.0) / 30.0, 0.0);
    if (options.vix > 25.0) {
        if (options.regime == 2) widening = widening * (1.0 + (options.vix - 25.0) * 0.05);
        if (options.regime == 3) widening = widening * (1.0 + (options.vix - 25.0) * 0.1);
    }

    // Short interest as a share of the float (at least one share) widens past 15%.
    double float_shares = 1.0;
    if (view.float_shares.has_value() && *view.float_shares != 0.0)
        float_shares = *view.float_shares;
    float_shares = num_max(float_shares, 1.0);
    const double short_share = view.short_interest.value_or(0.0) / float_shares;
    const double short_widening = short_share > 0.15 ? 1.0 + 2.0 * (short_share - 0.15) : 1.0;

    const double risk = 0.7 + 0.3 * view.sector_volatility.value_or(1.0) * view.beta.value_or(1.0);
    const double half_spread_bps = tier * risk * widening * short_widening * 0.5;

    return MakerQuote{
        .inventory = view.maker_inventory.value_or(0.0),
        .max_inventory = num_max(static_cast<double>(INVENTORY_LIMIT_LEVELS) * units, 1.0),
        .mid = view.price,
        .half_spread_bps = half_spread_bps,
        .size = units,
        .spread_mult = 1.0,
        .skew = 1.0,
        .levels = options.levels,
        .spacing = 0.5,
    };
}

void fill_live_book(const market::MicroView& view, const LiveBookOptions& options,
                    OrderBook& book) {
    if (!(view.price > 0.0)) return;
    // Priced rung by rung straight into the book: no ladder is kept in between.
    const LadderTerms terms = ladder_terms(live_maker_quote(view, options));

    reserve_side(book.bids, book.bids.size() + terms.rung_count + options.resting.size(),
                 book.max_depth);
    reserve_side(book.asks, book.asks.size() + terms.rung_count + options.resting.size(),
                 book.max_depth);

    // Bids take their sequence numbers first, then asks: labels depend on it.
    append_rungs(book, Side::buy, terms, ladder_bid);
    append_rungs(book, Side::sell, terms, ladder_ask);

    // A refused or at once truncated order simply does not appear.
    for (const RestingOrder& order : options.resting)
        (void)book.post_limit(order.side, order.owner, order.order_id, order.price, order.quantity);
}

}  // namespace qv
