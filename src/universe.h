#pragma once
// Listed companies: what a caller describes (InstrumentInit), what the generator makes
// (GeneratedInstrument), and the per-minute roster entry the price model moves (TickCompany).

#include "domain_bounds.h"
#include "market/dividends.h"
#include "numeric.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// A listed company as a caller describes it.
struct InstrumentInit {
    std::string ticker;
    std::string sector;  // a SECTORS key
    double initial_price = 0.0;
    double shares_outstanding = 0.0;
    std::optional<double> eps;
    std::optional<double> book_value_per_share;
    std::optional<double> revenue_growth;  // a fraction per year
    double avg_volume = 1000000.0;         // shares per day
    double beta = 1.0;
    double short_interest = 0.0;  // shares sold short
};

/// One row of random_universe: every field present.
struct GeneratedInstrument {
    std::string ticker;
    std::string_view sector;  // the SECTORS row's key; points into the static table
    double initial_price;
    double shares_outstanding;
    double eps;
    double book_value_per_share;
    double revenue_growth;
    double avg_volume;
    double beta;
    double short_interest;
};

/// A company's price state.
struct TickStock {
    double price;
    double previous_close;
    std::optional<double> previous_tick_price;
    double open;
    double high;
    double low;
    double volume;  // shares traded today
    double avg_volume;
    double shares_outstanding;
    double market_cap;
    std::optional<double> mispricing_s;
    std::optional<double> mispricing_s_prev_close;
    std::optional<double> mispricing_momentum;
    std::optional<double> fair_value_offset;
    std::optional<double> buyback_log_shares;
    std::optional<market::DividendState> dividend;
    std::optional<double> maker_inventory;
    double garch_variance;                 // daily variance
    std::array<double, 8> garch_cascade;   // daily variances, one per horizon
    std::optional<double> last_daily_return;
    std::optional<double> beta;
    double short_interest;  // shares sold short
    double float_shares;    // shares available to trade
};

/// The market capitalisation a company carries at `price` with `shares` outstanding. Two
/// amounts at their bounds multiply to just past the largest capitalisation; it holds there.
inline double market_cap_at(double price, double shares) {
    return saturated(price * shares, 0.0, LARGEST_MARKET_CAP);
}

/// A roster entry: one listed company and its per-minute state.
struct TickCompany {
    std::string id;  // "{ticker}-{roster index}", unique in the roster
    std::string ticker;
    std::string sector;  // a SECTORS key
    bool is_bankrupt;
    bool is_public;  // listed and trading
    TickStock stock;
    std::optional<double> sector_volatility;
    std::optional<double> sector_avg_pe;
    std::optional<double> eps;
    std::optional<double> book_value_per_share;
    std::optional<double> revenue_growth;

    /// True when the company trades: public and not bankrupt.
    bool is_active() const { return is_public && !is_bankrupt; }
};

/// A generated row as a caller's description of the same company.
InstrumentInit to_instrument_init(const GeneratedInstrument& row);

/// The roster entry for `instrument` at roster position `index`. Precondition: the sector is a
/// SECTORS key (callers refuse any other first).
TickCompany to_tick_company(const InstrumentInit& instrument, std::uint64_t index);

/// Three capital letters counting in base 26 from AAA; index 17,576 wraps to AAA.
std::string ticker_for(std::uint64_t index);

/// Most companies a universe can hold: tickers are three letters.
inline constexpr std::uint64_t MAX_UNIVERSE_SIZE = 17576;

/// `n` generated companies in index order, drawn from their own generator seeded by `seed`, so
/// (n, seed) alone reproduces the list. Callers bound n to 1..MAX_UNIVERSE_SIZE; n = 0 gives an
/// empty list.
std::vector<GeneratedInstrument> random_universe(std::uint64_t n, std::uint64_t seed);

}  // namespace qv
