#pragma once
// The opening build: the engine handed out for an opening, with its prehistory and warm-up
// played, and the pieces of that build other code replays.

#include "cancel_hook.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "params.h"
#include "rng.h"
#include "universe.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

/// The engine handed out for an opening: betas normalised, the record assembled, the VIX
/// anchor set from the roster's index, the business cycle placed (drawn only when
/// `default_macro`, which is true when the caller gave no macro state), a macro prehistory
/// played and, when the model asks, warm-up sessions played on a re-keyed copy whose settled
/// states come back. Day count 0, market closed, no draw counted. Parameter invariants are
/// checked before; the build refuses nothing (it throws std::bad_alloc when memory runs out).
Engine build_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                          const economy::EconomyState& economy,
                          const economy::CentralBankState& central_bank,
                          std::vector<std::string> sectors, const ModelParams& params,
                          bool default_macro);

/// As above, polling `cancel` before each warm-up session: nothing when it asked to stop (the
/// part-built engine is dropped). The same engine as above when it never asks.
std::optional<Engine> build_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                         const economy::EconomyState& economy,
                                         const economy::CentralBankState& central_bank,
                                         std::vector<std::string> sectors,
                                         const ModelParams& params, bool default_macro,
                                         const CancelHook& cancel);

/// Whether the build's beta normalisation counts and scales `company`: an index constituent
/// whose capitalisation is finite.
bool is_beta_constituent(const TickCompany& company);

/// The factor the build multiplies each constituent's beta by (an absent beta counting as 1):
/// the roster's cap-weighted mean beta to the power -`exponent`; none where it leaves every
/// beta as given (the dial at 0, no constituent, or a mean that is not finite and positive).
std::optional<double> beta_normalisation(std::span<const TickCompany> roster, double exponent);

/// The opening level of the VIX anchor, points: the annualised VIX of the index variance of
/// the roster with every name at its stationary variance, or `market_vol_vix_anchor` when that
/// is not finite and positive. Reads the assembled engine only.
double opening_vix_anchor(const Engine& engine);

/// The generator that replaces generator `k` (a stream id, or CYCLE_NOWCAST_GENERATOR) of an
/// engine seeded from `root` in its warm-up copy: its own seed and sequence, so no warm-up
/// draw can reach the engine's streams.
GameRng warm_up_generator(std::uint64_t root, std::uint32_t k);

}  // namespace qv
