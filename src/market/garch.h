#pragma once
// The per-company daily GJR-GARCH variance: its size-dependent persistence and the close's
// update of the cascade of components at geometric half-lives.

#include "params.h"

#include <array>
#include <cstddef>

namespace qv::market {

/// Most cascade components a company carries.
inline constexpr std::size_t GARCH_CASCADE_CAPACITY = 8;

/// The GARCH persistence β of a company of `market_cap`: `garch_beta`, moved by
/// `garch_beta_dispersion` with the log distance of the cap from 20 billion, and kept in
/// [0, 0.97 − α − γ/2].
double garch_beta_for(const ModelParams& params, double market_cap);

/// One session's update of a company's variance at innovation `r` (a daily return), reverting
/// to `base_variance` with persistence `beta` (from garch_beta_for); returns the new variance,
/// which the caller stores. When α + β + γ/2 lies in (0, 1) and
/// K = min(floor(`garch_cascade_components`), 8) is at least 1, the first K components of
/// `cascade` are updated and their mean blended with the single GJR update by
/// `garch_cascade_weight`; otherwise the components stay and the result is the clamped single
/// update, lagged on the first component.
double update_garch_cascade(const ModelParams& params,
                            std::array<double, GARCH_CASCADE_CAPACITY>& cascade, double beta,
                            double r, double base_variance);

}  // namespace qv::market
