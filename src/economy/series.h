#pragma once
// The economy series of the daily macro step, in their draw order on the economy stream: GDP
// growth, the month's labour, prices, confidence and housing, then every day oil, metals, the
// dollar and trade, the volatility index and the curve, fear and greed, the recession
// probability and the bookkeeping.

#include "economy/daily_inputs.h"
#include "economy/macro_parts.h"
#include "economy/state.h"
#include "exact_table.h"
#include "rng.h"

namespace qv::economy {

/// The range a phase's growth target is drawn in, pct (the trough's low is scaled by
/// 1 - `trough_growth_floor`).
inline constexpr PhaseTable PHASE_GROWTH_LOW =
    exact_table<PhaseTable>({2.0, 0.5, -3.0, -1.0, 1.0});
inline constexpr PhaseTable PHASE_GROWTH_HIGH =
    exact_table<PhaseTable>({4.0, 2.0, 0.0, 0.5, 3.5});

/// The series of one day on `parts`' economy (and the VIX target premium's decay), drawing from
/// `draws` (labelled economy_daily, tag 0, by the caller). `start_inflation` is the inflation
/// rate the step started from. Held pins are written back at the end. Built for Counting and
/// QuietDraws.
template <DrawSource D>
void run_economy_series(MacroParts& parts, D& draws, const DailyInputs& in, const HeldPins& held,
                        double start_inflation);

}  // namespace qv::economy
