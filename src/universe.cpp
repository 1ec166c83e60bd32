/*
 * Makes reproducible lists of invented companies and turns a company's description into the
 * starting state the price model moves. random_universe seeds one generator and hands it to
 * generate_company for each index in turn, so a row depends on the draws of the rows before it. A
 * generated row becomes a caller's description through to_instrument_init, and to_tick_company
 * builds the roster entry from such a description. Generation picks the sector by position in the
 * table; the roster entry looks it up again by key.
 */
#include "universe.h"

#include "invariant.h"
#include "numeric.h"
#include "portable_math.h"
#include "rng.h"
#include "sectors.h"

#include <algorithm>
#include <utility>

namespace qv {

TickCompany to_tick_company(const InstrumentInit& instrument, std::uint64_t index) {
    const SectorSpec* row = sectors::by_key(instrument.sector);
    // The sector's figures are read through this pointer below, so an unknown key must stop here.
    QV_ASSERT(row != nullptr);
    const double price = instrument.initial_price;
    const double shares = instrument.shares_outstanding;
    // A daily sigma of 0.02 gives a daily variance of 0.0004.
    const double variance = row->daily_sigma * row->daily_sigma;

    // Nothing has traded yet, so the day's prices all start at the initial price and the optional
    // state starts empty.
    TickStock stock{
        .price = price,
        .previous_close = price,
        .previous_tick_price = std::nullopt,
        .open = price,
        .high = price,
        .low = price,
        .volume = 0.0,
        .avg_volume = instrument.avg_volume,
        .shares_outstanding = shares,
        .market_cap = price * shares,
        .mispricing_s = std::nullopt,
        .mispricing_s_prev_close = std::nullopt,
        .mispricing_momentum = std::nullopt,
        .fair_value_offset = std::nullopt,
        .buyback_log_shares = std::nullopt,
        .dividend = std::nullopt,
        .maker_inventory = std::nullopt,
        .garch_variance = variance,
        .garch_cascade = {},
        .last_daily_return = std::nullopt,
        .beta = instrument.beta,
        .short_interest = instrument.short_interest,
        .float_shares = shares,
    };
    // Each horizon starts from the same variance as garch_variance.
    stock.garch_cascade.fill(variance);

    // The index keeps ids distinct when two companies share a ticker.
    return TickCompany{
        .id = instrument.ticker + "-" + std::to_string(index),
        .ticker = instrument.ticker,
        .sector = instrument.sector,
        .is_bankrupt = false,
        .is_public = true,
        .stock = std::move(stock),
        .sector_volatility = row->volatility,
        .sector_avg_pe = row->avg_pe,
        .eps = instrument.eps,
        .book_value_per_share = instrument.book_value_per_share,
        .revenue_growth = instrument.revenue_growth,
    };
}

// Index 28 gives 0, 1 and 2, so "ABC"; 17,575 gives "ZZZ".
std::string ticker_for(std::uint64_t index) {
    return {
        static_cast<char>('A' + index / 676 % 26),
        static_cast<char>('A' + index / 26 % 26),
        static_cast<char>('A' + index % 26),
    };
}

namespace {

// The universe generator's own stream; it never touches an engine's generators.
constexpr std::uint64_t UNIVERSE_SEQUENCE = 21;

// Below this a company is a loss maker.
constexpr double LOSS_MAKER_SHARE = 0.11;

// The constants fold ranges into one multiply-add inside exp, evaluated in the order written:
// the same expressions give the same bits everywhere.
GeneratedInstrument generate_company(GameRng& rng, std::uint64_t index) {
    const SectorSpec& row = SECTORS[index % SECTOR_COUNT];

    // Draw order is part of the contract: u1 to u10, with u5 only for a loss maker.
    const double u1 = rng.next_f64();
    // Uniform in the logarithm: u1 = 0.5 gives 2e10, the geometric middle of the range.
    const double cap = math::exp(u1 * 9.210340371976184 + 19.11382792451231);  // [2e8, 2e12)
    const double u2 = rng.next_f64();
    const double price = math::exp(u2 * 5.298317366548037 + 1.0986122886681096);  // [3, 600)
    const double u3 = rng.next_f64();
    // A factor from 1/1.7 up to 1.7; u3 = 0.5 gives 1.
    const double pe_mult = math::exp(u3 * 1.0612565021243408 - 0.5306282510621704);
    const double u4 = rng.next_f64();
    double eps;
    // The extra draw shifts all later draws, those of the following companies included.
    if (u4 < LOSS_MAKER_SHARE) {
        const double u5 = rng.next_f64();
        // A loss of 1 % to 9 % of the price.
        eps = -(price * (u5 * 0.08 + 0.01));
    } else {
        eps = price / (row.avg_pe * pe_mult);
    }
    const double u6 = rng.next_f64();
    // Book value spreads log-uniformly around price / 1.2: a price of 120 gives 100 / 2.4 to 100 ×
    // 2.4.
    const double b = price / 1.2;
    const double lo = math::log(b / 2.4);
    const double hi = math::log(b * 2.4);
    const double book_value_per_share = math::exp(lo + u6 * (hi - lo));
    const double u7 = rng.next_f64();
    // An average P/E of 20 gives growth from 0.04 to 0.24.
    const double revenue_growth = (row.avg_pe - 10.0) / 100.0 + (u7 * 0.2 - 0.06);
    const double u8 = rng.next_f64();
    // Daily volume is 0.1 % to 2 % of the shares. The floor matters for small counts: 2e8 / 600 is
    // about 333,333 shares, whose 0.1 % is only 333.
    const double shares = cap / price;
    // Floors raise a value that falls below them; no operand here can be NaN.
    const double avg_volume = nan_max(shares * (u8 * 0.019 + 0.001), 1000.0);
    const double u9 = rng.next_f64();
    // 0.7500000000000001 is one unit in the last place above 0.75, as generated universes
    // have always used.
    const double beta = nan_max(row.volatility * (u9 * 0.7500000000000001 + 0.6), 0.15);
    const double u10 = rng.next_f64();
    const double short_interest =
        shares * math::exp(u10 * 4.31748811353631 - 5.521460917862246);  // [0.004, 0.3) of shares

    return GeneratedInstrument{
        .ticker = ticker_for(index),
        .sector = row.key,
        .initial_price = price,
        .shares_outstanding = shares,
        .eps = eps,
        .book_value_per_share = book_value_per_share,
        .revenue_growth = revenue_growth,
        .avg_volume = avg_volume,
        .beta = beta,
        .short_interest = short_interest,
    };
}

}  // namespace

// No draw depends on n, so a shorter list is a prefix of a longer one with the same seed.
std::vector<GeneratedInstrument> random_universe(std::uint64_t n, std::uint64_t seed) {
    GameRng rng = GameRng::seeded(seed, UNIVERSE_SEQUENCE);
    std::vector<GeneratedInstrument> rows;
    // The cap limits the memory reserved up front, not the number of rows.
    rows.reserve(std::min(n, MAX_UNIVERSE_SIZE));
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(generate_company(rng, i));
    }
    return rows;
}

// The sector is copied out of the static table, so the result owns its text.
InstrumentInit to_instrument_init(const GeneratedInstrument& row) {
    return InstrumentInit{
        .ticker = row.ticker,
        .sector = std::string(row.sector),
        .initial_price = row.initial_price,
        .shares_outstanding = row.shares_outstanding,
        .eps = row.eps,
        .book_value_per_share = row.book_value_per_share,
        .revenue_growth = row.revenue_growth,
        .avg_volume = row.avg_volume,
        .beta = row.beta,
        .short_interest = row.short_interest,
    };
}

}  // namespace qv
