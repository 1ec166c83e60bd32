#include "rates.h"

#include "domain_bounds.h"
#include "invariant.h"
#include "market/calendar.h"
#include "market_maker.h"
#include "microstructure.h"
#include "numeric.h"
#include "portable_math.h"

#include <string>
#include <utility>

namespace qv {

namespace {

using market::OrderVolume;

// Where these rules state no NaN treatment their minimum, maximum and clamps return the other
// operand (num_*), the system's default.

// The yield change that prices the index. The price parabola 1 − D d + C/2 d² turns upward past
// d = D/C, so a larger rise is priced at that vertex instead of lifting the price again.
double capped_change(const RateSpec& spec, double dy) {
    return spec.convexity > 0.0 ? num_min(dy, spec.duration / spec.convexity) : dy;
}

// The factor a level is multiplied by for one day's carry (a fraction) and a priced change d.
double level_factor(const RateSpec& spec, double carry, double d) {
    return 1.0 + carry - spec.duration * d + spec.convexity / 2.0 * (d * d);
}

// The level moved by a live yield change dy (a fraction), without carry.
double live_level(const RateInstrument& instrument, double dy) {
    const double d = capped_change(instrument.spec, dy);
    return instrument.level * level_factor(instrument.spec, 0.0, d);
}

// How far the VIX (points) above 15 widens the maker's spread, as a multiple of it.
double vix_stress(double vix) { return num_max(0.0, (vix - 15.0) / 30.0); }

// The maker's quote unit and the inventory at which its mark saturates.
double quote_unit(double avg_volume) { return num_max(1.0, qv::math::floor(avg_volume / 100.0)); }
double inventory_cap(double avg_volume) {
    return num_max(1.0, static_cast<double>(INVENTORY_LIMIT_LEVELS) * quote_unit(avg_volume));
}

// `level` moved against the maker's inventory by up to its stressed half-spread: a long maker
// marks down, a short one up.
double inventory_marked(const RateInstrument& instrument, double level, double stress) {
    if (instrument.maker_inventory == 0.0) return level;
    const double x =
        num_clamp(instrument.maker_inventory / inventory_cap(instrument.avg_volume), -1.0, 1.0);
    return level * (1.0 - x * instrument.spec.spread_bps / 2.0 * (1.0 + stress) / 10000.0);
}

// The background volume's weight at day fraction x: heavy at the open, light at midday,
// rising into the close.
double volume_profile(double x) {
    const double early = num_max(0.0, 1.0 - x);
    return 2.5 * (early * early * early) + 0.4 + 2.0 * qv::math::pow(x, 2.5);
}

// The maker's side of a fill: it bought when the taker sold.
double maker_signed(const Fill& fill) {
    return fill.taker_side == Side::sell ? fill.quantity : -fill.quantity;
}

const OrderVolume* flow_for(std::span<const market::TickerVolume> flow, std::string_view ticker) {
    for (const market::TickerVolume& entry : flow) {
        if (entry.ticker == ticker) return &entry.volume;
    }
    return nullptr;
}

}  // namespace

std::string_view curve_point_name(CurvePoint point) {
    switch (point) {
    case CurvePoint::treasury_2y:
        return "treasury_2y";
    case CurvePoint::treasury_10y:
        return "treasury_10y";
    case CurvePoint::investment_grade:
        return "investment_grade";
    }
    QV_ASSERT(false);
    return {};
}

const RateSpec* find_rate_spec(std::string_view ticker) {
    for (const RateSpec& spec : RATE_SPECS) {
        if (spec.ticker == ticker) return &spec;
    }
    return nullptr;
}

OrderBook RateInstrument::book_at(double price_at, double vix) const {
    OrderBook book(std::string(spec.ticker), price);
    book_into(price_at, vix, book);
    return book;
}

void RateInstrument::book_into(double price_at, double vix, OrderBook& book) const {
    book.reset(spec.ticker, price);
    if (!(price_at > 0.0)) return;
    const double unit = quote_unit(avg_volume);
    const MakerQuote quote{
        .inventory = maker_inventory,
        .max_inventory = inventory_cap(avg_volume),
        .mid = price_at,
        .half_spread_bps = spec.spread_bps / 2.0 * (1.0 + vix_stress(vix)),
        .size = unit,
        .spread_mult = 1.0,
        .skew = 1.0,
        .levels = static_cast<double>(BOOK_LEVELS),
        .spacing = 0.5,
    };
    // Priced rung by rung straight into the book. Bids take their sequence numbers first; a bid
    // rung at or below 0 is not quoted.
    const LadderTerms terms = ladder_terms(quote);
    for (std::size_t i = 0; i < terms.rung_count; ++i) {
        const LadderLevel level = ladder_bid(terms, i);
        if (level.price > 0.0)
            (void)book.post_limit(Side::buy, OWNER_MM, std::nullopt, level.price, level.quantity);
    }
    for (std::size_t i = 0; i < terms.rung_count; ++i) {
        const LadderLevel level = ladder_ask(terms, i);
        (void)book.post_limit(Side::sell, OWNER_MM, std::nullopt, level.price, level.quantity);
    }
}

std::optional<RateInstrument> make_rate_instrument(const InstrumentInit& listed) {
    const RateSpec* spec = find_rate_spec(listed.ticker);
    if (spec == nullptr) return std::nullopt;
    const double p = listed.initial_price;
    return RateInstrument{
        .level = p,
        .marked_yield = 0.0,
        .price = p,
        .previous_close = p,
        .open = p,
        .high = p,
        .low = p,
        .volume = 0.0,
        .avg_volume = listed.avg_volume,
        .units_outstanding = listed.shares_outstanding,
        .maker_inventory = 0.0,
        .day_carry = 0.0,
        .day_duration = 0.0,
        .day_convexity = 0.0,
        .shock = 0.0,
        .absorbed = 0.0,
        .remark_return = 0.0,
        .last_remark_return = 0.0,
        .spec = *spec,
    };
}

InstrumentInit rate_listing(const RateSpec& spec) {
    return InstrumentInit{
        .ticker = std::string(spec.ticker),
        .sector = std::string(RATES_SECTOR),
        .initial_price = spec.initial_price,
        .shares_outstanding = spec.units_outstanding,
        .eps = std::nullopt,
        .book_value_per_share = std::nullopt,
        .revenue_growth = std::nullopt,
        .avg_volume = spec.avg_volume,
        .beta = 0.0,
        .short_interest = 0.0,
    };
}

std::vector<RateInstrument> spec_rate_instruments() {
    std::vector<RateInstrument> instruments;
    for (const RateSpec& spec : RATE_SPECS) {
        instruments.push_back(*make_rate_instrument(rate_listing(spec)));
    }
    return instruments;
}

RateBook RateBook::install(const economy::EconomyState& economy,
                           std::vector<RateInstrument> instruments) {
    RateBook book{
        .instruments = std::move(instruments),
        .ig_spread =
            economy.corporate_bond_yield / 100.0 - economy.treasury_yield_10y / 100.0,
        .last_corporate = economy.corporate_bond_yield,
        .closed_since_open = false,
    };
    for (RateInstrument& instrument : book.instruments)
        instrument.marked_yield = book.base_yield(economy, instrument.spec.curve_point);
    return book;
}

double RateBook::base_yield(const economy::EconomyState& economy, CurvePoint point) const {
    switch (point) {
    case CurvePoint::treasury_2y:
        return economy.treasury_yield_2y / 100.0;
    case CurvePoint::treasury_10y:
        return economy.treasury_yield_10y / 100.0;
    case CurvePoint::investment_grade:
        return ig_spread + economy.treasury_yield_10y / 100.0;
    }
    QV_ASSERT(false);
    return 0.0;
}

void RateBook::sync(const economy::EconomyState& economy, bool carry) {
    if (economy.corporate_bond_yield != last_corporate) {
        ig_spread = economy.corporate_bond_yield / 100.0 - economy.treasury_yield_10y / 100.0;
        last_corporate = economy.corporate_bond_yield;
    }
    for (RateInstrument& instrument : instruments) {
        const RateSpec& spec = instrument.spec;
        const double y = base_yield(economy, spec.curve_point);
        const double dy = y - instrument.marked_yield;
        if (dy == 0.0 && !carry) continue;
        const double day_carry =
            (carry ? instrument.marked_yield : 0.0) / market::SESSIONS_PER_YEAR;
        const double d = capped_change(spec, dy);
        instrument.day_duration += -spec.duration * d;
        instrument.day_carry += day_carry;
        instrument.day_convexity += spec.convexity / 2.0 * (d * d);
        // A level compounds a factor each day with no bound of its own, and the marks price
        // from it: both hold at a price's bounds, which no natural run comes near.
        instrument.level = saturated_price(instrument.level * level_factor(spec, day_carry, d));
        // The yield is stored uncapped: the next change is measured from the true curve.
        instrument.marked_yield = y;
    }
}

void RateBook::remark_now(const economy::EconomyState& economy) {
    sync(economy, false);
    const double stress = vix_stress(economy.vix);
    for (RateInstrument& instrument : instruments) {
        const double p =
            saturated_price(inventory_marked(instrument, instrument.level, stress));
        const double before = instrument.price;
        instrument.price = p;
        instrument.high = num_max(instrument.high, p);
        instrument.low = num_min(instrument.low, p);
        if (before > 0.0 && p > 0.0) instrument.remark_return += qv::math::log(p / before);
    }
}

double inventory_decay() {
    static const double decay = qv::half_life_decay(15.0);
    return decay;
}

double volume_profile_total() {
    static const double total = [] {
        double sum = 0.0;
        for (std::uint32_t i = 0; i < market::SESSION_MINUTES; ++i) {
            sum += volume_profile(static_cast<double>(i) / market::SESSION_MINUTES);
        }
        return sum;
    }();
    return total;
}

const std::array<double, 8>& live_mark_nodes() {
    static const std::array<double, 8> nodes = {
        -1.6940380781785878, -0.9210843424830625, -0.5053928271855357, -0.162532193558548,
        0.162532193558548,   0.5053928271855357,  0.9210843424830625,  1.6940380781785878,
    };
    return nodes;
}

void open_rate_day(RateBook& book, const economy::EconomyState& economy, bool log_open_remark) {
    if (book.instruments.empty()) return;
    for (RateInstrument& instrument : book.instruments) {
        instrument.previous_close = instrument.price;
        instrument.day_carry = 0.0;
        instrument.day_duration = 0.0;
        instrument.day_convexity = 0.0;
    }
    // Carry accrues once per close-to-open, however many closes ran since the last open.
    book.sync(economy, book.closed_since_open);
    book.closed_since_open = false;
    const double stress = vix_stress(economy.vix);
    for (RateInstrument& instrument : book.instruments) {
        const double p =
            saturated_price(inventory_marked(instrument, instrument.level, stress));
        const double before = instrument.previous_close;
        if (log_open_remark && before > 0.0 && p > 0.0)
            instrument.remark_return += qv::math::log(p / before);
        instrument.price = p;
        instrument.open = p;
        instrument.high = p;
        instrument.low = p;
        instrument.volume = 0.0;
        instrument.shock = 0.0;
        instrument.absorbed = 0.0;
    }
}

void close_rate_day(RateBook& book) {
    if (!book.instruments.empty()) book.closed_since_open = true;
}

void run_rate_minute(RateBook& book, const economy::EconomyState& economy,
                     const RateMinute& minute, RateScratch& scratch) {
    QV_ASSERT(minute.live_changes_pct.empty() ||
              minute.live_changes_pct.size() == book.instruments.size());
    book.sync(economy, false);

    double share = 0.3;
    if (minute.is_open_phase) {
        const double elapsed = (static_cast<double>(minute.hour) - 9.0) * 60.0 +
                               static_cast<double>(minute.minute) - 30.0;
        share = volume_profile(num_clamp(elapsed / market::SESSION_MINUTES, 0.0, 1.0));
    }
    const double background = share / volume_profile_total();
    const double stress = vix_stress(economy.vix);
    const double decay = inventory_decay();

    if (!scratch.book.has_value()) scratch.book.emplace(std::string(), std::nullopt);
    OrderBook& maker_book = *scratch.book;

    for (std::size_t i = 0; i < book.instruments.size(); ++i) {
        RateInstrument& instrument = book.instruments[i];
        instrument.last_remark_return = instrument.remark_return;
        instrument.remark_return = 0.0;

        double model = instrument.level;
        if (!minute.live_changes_pct.empty()) {
            const double dy = minute.live_changes_pct[i] / 100.0;
            if (dy != 0.0) model = live_level(instrument, dy);
        }

        double print = saturated_price(inventory_marked(instrument, model, stress));
        double traded = 0.0;
        const OrderVolume* flow = flow_for(minute.flow, instrument.spec.ticker);
        if (flow != nullptr && (flow->bought > 0.0 || flow->sold > 0.0)) {
            instrument.book_into(model, economy.vix, maker_book);
            scratch.fills.clear();
            const MatchSpec market_order{};
            maker_book.match_into(Side::buy, OWNER_FLOW, market_order, scratch.fills, flow->bought);
            maker_book.match_into(Side::sell, OWNER_FLOW, market_order, scratch.fills, flow->sold);
            double maker_net = 0.0;
            for (const Fill& fill : scratch.fills) {
                traded += fill.quantity;
                if (fill.maker_id == OWNER_MM) maker_net += maker_signed(fill);
            }
            instrument.maker_inventory += maker_net;
            if (traded > 0.0) print = saturated_price(*maker_book.last_price);
        }

        const double start = instrument.price;
        ReturnSplit split = decompose(start, model, print);
        // Log returns are taken only between positive prices; a part with an end at or below 0
        // is left at 0 rather than an infinity or NaN.
        if (!(start > 0.0 && model > 0.0)) split.shock = 0.0;
        if (!(model > 0.0 && print > 0.0)) split.absorbed = 0.0;
        instrument.shock = split.shock;
        instrument.absorbed = split.absorbed;
        instrument.price = print;
        instrument.high = num_max(instrument.high, print);
        instrument.low = num_min(instrument.low, print);
        // A day of background volume at the largest average adds up just past it, and flow
        // handed in adds to that: the day's volume holds at the largest amount.
        instrument.volume = saturated(
            instrument.volume + (traded + background * instrument.avg_volume), 0.0, LARGEST_AMOUNT);
        if (instrument.maker_inventory != 0.0) instrument.maker_inventory *= decay;
    }
}

std::vector<RateMark> rate_marks(const RateBook& book, std::span<const double> live_changes_pct) {
    QV_ASSERT(live_changes_pct.empty() || live_changes_pct.size() == book.instruments.size());
    std::vector<RateMark> marks;
    marks.reserve(book.instruments.size());
    for (std::size_t i = 0; i < book.instruments.size(); ++i) {
        const RateInstrument& instrument = book.instruments[i];
        RateMark mark{instrument.level, instrument.marked_yield};
        if (!live_changes_pct.empty()) {
            const double dy = live_changes_pct[i] / 100.0;
            if (dy != 0.0) mark = {live_level(instrument, dy), instrument.marked_yield + dy};
        }
        marks.push_back(mark);
    }
    return marks;
}

}  // namespace qv
