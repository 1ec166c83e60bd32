#pragma once
// The three simulated rate indices: their fixed terms, their marks priced off the economy's yield
// curve by duration and convexity, the carry they earn from one close to the next open, the maker
// book they trade against, and their minute. Yields and spreads here are fractions; the economy
// they are read from holds percent.

#include "economy/state.h"
#include "market/price_model.h"
#include "order_book.h"
#include "universe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

/// The sector key that makes a listed instrument a rate index rather than an equity.
inline constexpr std::string_view RATES_SECTOR = "rates";

/// The point of the yield curve an index is priced from.
enum class CurvePoint : std::uint8_t {
    treasury_2y = 0,
    treasury_10y = 1,
    investment_grade = 2,
};

/// "treasury_2y", "treasury_10y" or "investment_grade".
std::string_view curve_point_name(CurvePoint point);

/// The fixed terms of one index.
struct RateSpec {
    std::string_view ticker;
    std::string_view name;  // display name
    double duration;        // years
    double convexity;
    double spread_bps;  // the maker's full quoted spread
    double avg_volume;  // default units a day
    double units_outstanding;
    double initial_price;
    CurvePoint curve_point;
};

/// The indices this build prices, in their fixed order.
inline constexpr std::array<RateSpec, 3> RATE_SPECS = {{
    {"UST2Y", "Simulated 2-year constant-maturity US Treasury index (not a real security)", 1.9,
     4.6, 0.6, 2200000.0, 300000000.0, 100.0, CurvePoint::treasury_2y},
    {"UST10Y", "Simulated 10-year constant-maturity US Treasury index (not a real security)", 8.5,
     84.0, 0.6, 4600000.0, 300000000.0, 100.0, CurvePoint::treasury_10y},
    {"IGCORP", "Simulated investment-grade US corporate bond index (not a real security)", 7.0,
     100.0, 0.8, 14000000.0, 300000000.0, 100.0, CurvePoint::investment_grade},
}};

/// The RATE_SPECS row whose ticker equals `ticker` exactly, or null.
const RateSpec* find_rate_spec(std::string_view ticker);

/// The state of one index.
struct RateInstrument {
    double level;         // the index priced from the curve: carry, duration and convexity applied
    double marked_yield;  // fraction: the curve yield `level` was last priced at
    double price;         // the last marked or traded price
    double previous_close;
    double open;
    double high;
    double low;
    double volume;  // units today: book fills plus each minute's background volume
    double avg_volume;
    double units_outstanding;
    double maker_inventory;  // signed units, positive = long
    double day_carry;        // today's accumulated return components of `level`
    double day_duration;
    double day_convexity;
    double shock;     // the last minute's ln(model / start)
    double absorbed;  // the last minute's ln(print / model)
    double remark_return;       // log moves of re-marks between minutes, not yet seen by a minute
    double last_remark_return;  // what remark_return held when the last minute ran
    RateSpec spec;

    /// The maker's book around `price` at volatility index `vix` (points): ten levels a side of
    /// owner "mm", bids first, last price = this instrument's price; empty when `price` is not
    /// above 0.
    OrderBook book_at(double price, double vix) const;

    /// book_at written into `book`, reset first (its storage is kept).
    void book_into(double price, double vix, OrderBook& book) const;
};

/// A new index from a listed instrument whose ticker is one of RATE_SPECS': priced at the listed
/// initial price, sized by its average volume and shares, its row copied in, every other state
/// field 0. Nothing for any other ticker. Precondition: the listing's sector is "rates".
std::optional<RateInstrument> make_rate_instrument(const InstrumentInit& listed);

/// The listing of `spec`'s index on its own terms: sector "rates", its initial price, units
/// outstanding and average volume, beta 0 and no company fields.
InstrumentInit rate_listing(const RateSpec& spec);

/// The three indices listed on their own terms (RATE_SPECS' initial price, average volume and
/// units), in RATE_SPECS order.
std::vector<RateInstrument> spec_rate_instruments();

/// The indices an engine carries, and the curve state they were last priced at.
struct RateBook {
    std::vector<RateInstrument> instruments;  // in roster order
    double ig_spread = 0.0;       // fraction: corporate minus 10-year yield
    double last_corporate = 0.0;  // pct: the corporate yield ig_spread was last taken from
    bool closed_since_open = false;

    /// A book of `instruments`, each marked at its curve point's yield in `economy`, with the
    /// corporate spread taken from it and no close pending.
    static RateBook install(const economy::EconomyState& economy,
                            std::vector<RateInstrument> instruments);

    /// The yield of `point` as a fraction: the 2-year, the 10-year, or the 10-year plus
    /// ig_spread.
    double base_yield(const economy::EconomyState& economy, CurvePoint point) const;

    /// Reprices every index to the curve of `economy`; with `carry` each also earns one day of
    /// its marked yield.
    void sync(const economy::EconomyState& economy, bool carry);

    /// Reprices without carry, then marks each price at its level moved by the maker's stressed
    /// inventory mark, logging the move in remark_return.
    void remark_now(const economy::EconomyState& economy);
};

/// Per-minute decay of a rate maker's inventory, 0.5^(1/15). Computed once per process.
double inventory_decay();

/// The background volume profile summed over the session's 390 minutes. Computed once per
/// process.
double volume_profile_total();

/// Eight standard-normal nodes of weight 1/8 each, ascending and symmetric, whose squares
/// average 1.
const std::array<double, 8>& live_mark_nodes();

/// The day open's step: yesterday's close taken, the night's carry applied when a close ran,
/// and the day's marks set at the inventory-adjusted level. With `log_open_remark` the mark's
/// move from the last price is added to remark_return. Nothing when the book is empty.
void open_rate_day(RateBook& book, const economy::EconomyState& economy, bool log_open_remark);

/// The day close's step: the next open applies carry. Nothing when the book is empty.
void close_rate_day(RateBook& book);

/// What the rate indices' minute reads besides the book and the economy.
struct RateMinute {
    std::int64_t hour;
    std::int64_t minute;
    bool is_open_phase;
    std::span<const double> live_changes_pct;    // one per instrument, book order; empty for none
    std::span<const market::TickerVolume> flow;  // units; the first entry naming a ticker trades it
};

/// The indices' reusable minute state, kept by the caller (the engine's minute scratch), so a
/// minute allocates no book or fill list once one has run.
struct RateScratch {
    std::optional<OrderBook> book;
    std::vector<Fill> fills;
};

/// The indices' minute: reprice to the curve, then per index take the minute's flow against its
/// maker book (or move to the reference price without flow), add background volume and decay
/// the maker's inventory. The VIX of `economy` sets the maker's stress.
void run_rate_minute(RateBook& book, const economy::EconomyState& economy,
                     const RateMinute& minute, RateScratch& scratch);

/// One index's mark: its level and its yield (a fraction).
struct RateMark {
    double level;
    double yield;
};

/// Each index's mark in book order: moved by its live change (pct, one per instrument) when
/// `live_changes_pct` is not empty, else its stored level and yield.
std::vector<RateMark> rate_marks(const RateBook& book, std::span<const double> live_changes_pct);

}  // namespace qv
