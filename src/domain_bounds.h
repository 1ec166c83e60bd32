#pragma once
// The bounds of the numbers an engine holds: what its snapshot carries and restore accepts
// (snapshot/domains.cpp), what each entry point accepts from a caller (the binding), and where
// a model step that could carry a value past one holds it there instead. Each bound is written
// here once.
//
// Each bound holds what the model carries through any long run (a thousand days of every
// shipped preset stays far inside each one), and a day started from it stays finite. The model
// cannot step past one from inside the domains: either its step holds the value there (each
// comment says how), or the step saturates at the bound, which no natural run comes near.

#include "numeric.h"

namespace qv {

// Amounts in dollars or shares: prices, volumes, share counts, quantities, amounts per share.
// A thousand days of every shipped preset keep them below 1e13 (a market capitalisation), and
// a run moves one by growth and drift, never near 1e50; from 1e50 the model's products of two
// amounts (a capitalisation, a notional, a trade's cash) stay within 1e100. Sums the model
// adds to (a rate index's day volume, the house flow waiting for the market) saturate here:
// a day of background volume at the largest average already adds up to just past it.
inline constexpr double LARGEST_AMOUNT = 1e50;
// A price, and a volume the model sizes by, are divided by (returns, flows in base sizes). The
// model prices nothing below a cent (0.01, the floor prices reach); from 1e-50 a ratio of two
// amounts stays within 1e100. A rate index's level compounds a daily factor and saturates at
// these two bounds.
inline constexpr double SMALLEST_DIVISOR = 1e-50;
// A dividend's target yield is its earnings times a payout share (at most 1) over the price it
// was set at: an amount over a price, so from inside their domains at most 1e50 / 1e-50. A
// price crash or a large eps makes it any size; the amounts it sets saturate at the largest.
inline constexpr double LARGEST_DIVIDEND_YIELD = LARGEST_AMOUNT / SMALLEST_DIVISOR;
// A market capitalisation: a price times a share count, or a sum of them (a run's largest is
// about 1.3e12). Downwards a product of two amounts reaches 0 (5e-324 shares at a cent), so the
// domain starts there: what divides by a cap or takes its log (the cap-weighted means, the
// spread's size law, the watches of the summed cap) reads only one above 0. Upwards the two
// amounts at their bounds multiply to just past 1e100 in rounding, so each step that sets one
// saturates here.
inline constexpr double LARGEST_MARKET_CAP = 1e100;
// Logs the model takes the exponential of without a clamp (the earnings cycle, the
// anticipation it prices and its drift, a day's market move, a news impact, the memory's
// displacement, the market-volatility and VIX log levels, the log share count buybacks have
// retired, a name's mispricing, its last close's and their difference, the momentum): the
// dials keep the model's own within a few units (the cycle's depth is at most 1.5, its daily
// sd 0.05; the log levels are AR(1) processes whose stationary spread is below 0.1 under every
// shipped preset; a thousand days of every preset keep the drift within 0.013, the buyback log
// below 0.2, the mispricing within its cap of 0.9 and the momentum within 0.28); e^100 keeps
// every product of such factors finite. A mispricing is held within the model's
// mispricing_cap, which a model may set above 100; a momentum is the difference of two
// mispricings; a buyback log adds a day's yield, which the largest earnings over the smallest
// price make any size; and a short half-life takes the drift far past the anticipation: those
// steps saturate here.
inline constexpr double LARGEST_LOG = 100.0;
// A log level the model adds each minute's shift to (a fair value's offset), and whose
// exponential scales a company's earnings: a thousand days of every shipped preset keep it
// within 1.9 either way, and e^300 (1.9e130) and e^-300 stay far inside the doubles, so its
// factor is never infinite nor 0 and a fair value scaled by it from the largest eps stays
// finite; so does e^600, the factor of the widest shift from one bound to the other, at which
// a minute's shift is held. A patched normal or a caller's volatility makes a shift of any
// size, so the offset saturates here.
inline constexpr double LARGEST_SHIFTED_LOG = 300.0;
// The day's records of log moves by factor (the attribution), which the model adds each
// minute's, the night's and the close's contributions to and only reports: a thousand days of
// every shipped preset keep each within 0.33. A minute's contribution may be any finite size
// (the widest draws), so each sum saturates here, where adding any finite contribution stays
// finite.
inline constexpr double LARGEST_LOG_RECORD = 1e100;
// The fair value's VIX feedback: an EMA of ln(VIX / knee), within 1.42 over a thousand days of
// every shipped preset. Its steps move it toward a new excess, from a VIX of at most its bound
// (or the model's ceiling) over a knee above 0: at most 759 for the million-point VIX over the
// least double (a model's higher ceiling may give more: the steps saturate here). The discount
// exponentiates it times the model's discount (at most 1) and a beta (at most 100): from 1000
// that exponent stays finite, and a factor it takes to 0 or inf meets a valuation held at the
// largest double, which gives 0 or inf, never NaN.
inline constexpr double LARGEST_VIX_EXCESS = 1000.0;
// The caller's multiplier of a minute's idiosyncratic scale (1 in a plain session), which a
// batch takes unchecked. It saturates here: a minute's move and its square then stay finite.
inline constexpr double LARGEST_VOLATILITY = 1e50;
// Daily variances and variance multipliers, whose roots scale the day's draws: a run keeps
// them below 0.03 (a variance) and 5 (a multiplier), and each close clamps a name's variance
// to multiples of its base, which the VIX scales, and then saturates it here; from 1e4,
// e^(root x 40), the widest move drawn, stays finite.
inline constexpr double LARGEST_VARIANCE = 1e4;
// A flow the agents' impact memory holds, in daily volumes: the impact it presses on the price
// grows with it, and a run keeps it within a few units (2.2 at most); from 1e4 (ten thousand
// days' volume) a day's impact stays a finite exponent. Flow pushed in over a tiny daily
// volume, or netted against a blend of opposite memories, passes any bound: the memory
// saturates here, and the displacement it gives (a log move) at LARGEST_LOG.
inline constexpr double LARGEST_MEMORY_FLOW = 1e4;
// A market beta multiplies the market's move: real ones lie within a few units (0.56 to 1.7
// in a run); from 100 a day's move stays a finite exponent.
inline constexpr double LARGEST_BETA = 100.0;
// The population's flat state: prices and positions (amounts), cash and notionals (sums of
// amount products, below 1e13 in a run), flows in base sizes and their variances. From 1e150
// the square of any value stays finite. What the population adds to saturates here.
inline constexpr double LARGEST_POPULATION_VALUE = 1e150;
// A patched normal may be any finite value (a generator's own lie within 6.79): the model reads
// one saturated here, so that times the widest scale it gives a draw (a volatility up to
// LARGEST_VOLATILITY, a variance's root up to 100) a move and its square stay finite.
inline constexpr double LARGEST_PATCHED_NORMAL = 1e50;
// A held spare normal is r sin(theta) with r = sqrt(-2 ln u) and u at least 1e-10 (the
// stand-in for a zero draw), so no generator holds one beyond 6.79 in magnitude; 7 leaves the
// rounding room.
inline constexpr double LARGEST_SPARE_NORMAL = 7.0;
// The VIX in points: every step clamps it to [10, vix_ceiling], pins take it up to the larger
// of this model's and the default preset's ceiling (181.33), and a Macro may start it at any
// level that is not negative, which the first close clamps. Negative levels make the close's
// power of the VIX over the anchor NaN; a million points keeps that power's squares finite,
// far past any level a Macro is given for; a model whose own ceiling is higher keeps it.
// The universe stress and the forced flow's spent reservoir count VIX points past thresholds
// and stress points that any finite value may set: the close saturates both here.
inline constexpr double LARGEST_VIX = 1e6;
// The anchor is a VIX level in points, set once at the opening from the index's variance (23
// to 34 in a run). From 0.01 points the ratio of a VIX at its ceiling to the anchor stays below
// 1e8 and its squares finite; near 0 they overflow.
inline constexpr double SMALLEST_VIX_ANCHOR = 0.01;
// The cycle level moves only toward ln(expansion) + ln(ratio), and the parameter checks cap
// market_vol_cycle_expansion at 2 and market_vol_cycle_ratio at 5: it never passes
// ln 10 = 2.30. 10 keeps a margin while e^(2 * 10), the most it scales a variance by, stays
// finite in every product. Downwards any finite level is carried: its exponential goes to 0.
inline constexpr double LARGEST_CYCLE_LOG = 10.0;
// Rates in percent. The policy rate is clamped to [0, 8] at each meeting, the 10-year to
// [0.5, 12] and the 2-year to [0, 12] each step, growth at each month's start, pins take any
// rate to [-10, 50] and a pinned corporate spread to [0.8, 6]. 100 points either side is far
// out of all of that, keeps each yield change small enough that a rate index's convexity term
// (C/2 d^2 on the change d) stays finite, and keeps the daily growth of the GDP level finite.
inline constexpr double LARGEST_RATE_POINTS = 100.0;
// Yields set over the 10-year (the corporate and mortgage yields, the live marks' corporate
// yield) add a spread to it, so their range is twice the rates'. After a meeting the corporate
// yield sits at most 6 over the 10-year, and between meetings it moves at most 0.5 a day; the
// corporate and mortgage yields saturate here at the end of each macro day.
inline constexpr double LARGEST_SPREAD_YIELD_POINTS = 200.0;
// The rate book's numbers are fractions taken from those rates: the corporate spread over the
// 10-year is within 3 (300 points), and a marked yield, a spread plus a 10-year, within 4.
inline constexpr double LARGEST_IG_SPREAD = 3.0;
inline constexpr double LARGEST_MARKED_YIELD = 4.0;
// The bank's inflation target is 2 in every engine; the Taylor rule divides inflation by it.
inline constexpr double SMALLEST_TARGET_INFLATION = 0.01;
// Levels the macro step multiplies by a day's growth (the price and output levels, and their
// product at the opening): about 1e2, 1e4 and 1e6 at the opening, they grow by less than 1e10
// over a century at the largest clamped rates; a product of two stays within 1e100. The step
// saturates each level here.
inline constexpr double LARGEST_LEVEL = 1e50;
// The output base earnings restate against: gdp x cpi at the opening (2.6e6 to 3e6 in every
// shipped preset), so at most two levels' product. The restatement divides gdp x cpi by it:
// from 1e-100 the quotient stays within 1e200, and times the cycle's factor (at most e^200)
// finite; near 0 it overflows. The opening saturates the base within its bounds.
inline constexpr double SMALLEST_NOMINAL_OUTPUT_BASE = 1e-100;
inline constexpr double LARGEST_NOMINAL_OUTPUT_BASE = 1e100;

// The saturations many steps share.

/// A log the model exponentiates (a mispricing, its last close's or their difference, a
/// buyback log, a log level, a news move, the drift), held within ±LARGEST_LOG.
inline double saturated_log(double x) { return saturated(x, -LARGEST_LOG, LARGEST_LOG); }

/// A variance or a variance multiplier that dials or the VIX scale with no bound of their own,
/// held at LARGEST_VARIANCE from above only (a NaN stays a NaN).
inline double saturated_variance(double v) { return saturated(v, -UNBOUNDED, LARGEST_VARIANCE); }

/// A price, or a level or reference in price units, held within the price domain.
inline double saturated_price(double price) {
    return saturated(price, SMALLEST_DIVISOR, LARGEST_AMOUNT);
}

/// A day's record of log moves `total` with `move` added, held within ±LARGEST_LOG_RECORD.
inline double plus_log_move(double total, double move) {
    return saturated(total + move, -LARGEST_LOG_RECORD, LARGEST_LOG_RECORD);
}

}  // namespace qv
