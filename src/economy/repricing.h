#pragma once
// Repricing to the published macro state: the fair values the market held before the macro
// state changed, and the move of every equity's price by the change of its fair value.

#include "economy/macro_inputs.h"

#include <optional>
#include <span>
#include <vector>

namespace qv::economy {

/// One fair value per company at the current macro state and price, NaN for a company that is
/// bankrupt, not public, without `mispricing_s` or without a positive price; nothing while
/// `macro_publication_repricing` is 0. Changes nothing.
std::optional<std::vector<double>> published_macro_marks(const MacroView& view);

/// Moves each listed, solvent company with a positive mark F0 (up to the shorter of `marks`
/// and the roster) to its price times F1 / F0, F1 its fair value now, within [0.01,
/// `price_hard_cap`]; a fair value that depends on the price is solved by iteration. Logs the
/// move ln(new / old) in the pending re-mark column. An unchanged fair value moves nothing.
void reprice_to_published_macro(MacroStepInputs& step, std::span<const double> marks);

}  // namespace qv::economy
