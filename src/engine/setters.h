#pragma once
// Installing one field, or one small group of fields, of an engine's state: what restore hands
// each decoded snapshot value to, and what the binding calls directly (set_fundamentals). Each
// setter checks everything first, in the order its documentation gives, and then installs; a
// refusal carries one message and changes nothing.
//
// Per-name lists are positional against the roster (n companies) and per-sector ones against
// the engine's sector list (S entries): a wrong length is refused, never padded or cut.

#include "agent_book.h"
#include "engine/engine.h"
#include "market/news.h"
#include "outcome.h"
#include "rng.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

/// What a setter returns: nothing when it installed, else the refusal (kind validation).
using SetResult = std::optional<Refusal>;

// ---- Per-name and per-sector lists -----------------------------------------------------------

/// Exactly n values.
[[nodiscard]] SetResult set_jump_move(Engine& engine, std::span<const double> values);
/// 0 or n + 1 values (one draw per company, then the market draw).
[[nodiscard]] SetResult set_opening_z(Engine& engine, std::span<const double> values);
/// 0 or n values.
[[nodiscard]] SetResult set_opening_carry(Engine& engine, std::span<const double> values);
/// 0 or n values.
[[nodiscard]] SetResult restore_innovation_day(Engine& engine, std::span<const double> values);
/// Exactly n values.
[[nodiscard]] SetResult set_earnings_withheld(Engine& engine, std::span<const double> values);
/// The length the engine's volume_idio holds now.
[[nodiscard]] SetResult set_volume_idio(Engine& engine, std::span<const double> values);
/// The length the engine's jump_excitation holds now.
[[nodiscard]] SetResult set_jump_excitation(Engine& engine, std::span<const double> values);
/// S values.
[[nodiscard]] SetResult set_sector_variance(Engine& engine, std::span<const double> values);
/// S day factors, and the sector target day.
[[nodiscard]] SetResult set_sector_day(Engine& engine, std::span<const double> factors,
                                       double target_day);

/// The day rows: attribution (12n, or 9n to 11n rows widened with trailing zeros),
/// tick_components (9n, or 8n widened), tick_fundamental (n) and tick_anchor (n).
[[nodiscard]] SetResult restore_day_state(Engine& engine, std::span<const double> attribution,
                                          std::span<const double> tick_components,
                                          std::span<const double> tick_fundamental,
                                          std::span<const double> tick_anchor);
/// The day's noise split: noise_parts (3n) and noise_own_scale2 (n).
[[nodiscard]] SetResult restore_noise_split(Engine& engine, std::span<const double> noise_parts,
                                            std::span<const double> noise_own_scale2);

/// The two per-name lists of the idiosyncratic jump memory (snapshot idio_jump_memory).
struct IdioJumpMemory {
    std::vector<double> last_jump;
    std::vector<double> last_expected_variance;
};

/// The idiosyncratic-volatility state: ratios, pending own jumps and pending jump variances
/// (n each); the jump memory's two lists (n each, finite) when given, else zeros.
[[nodiscard]] SetResult set_idio_vol_state(Engine& engine, std::span<const double> ratios,
                                           std::span<const double> pending_jumps,
                                           std::span<const double> pending_jump_variances,
                                           const std::optional<IdioJumpMemory>& memory);

// ---- Per-company fields ----------------------------------------------------------------------

/// Each company's eps, book value per share and revenue growth (n each): NaN makes the value
/// absent, anything else (infinities included) is stored.
[[nodiscard]] SetResult set_fundamentals(Engine& engine, std::span<const double> eps,
                                         std::span<const double> book_value_per_share,
                                         std::span<const double> revenue_growth);
/// 8n finite variance components, company by company.
[[nodiscard]] SetResult set_garch_cascade(Engine& engine, std::span<const double> values);
/// 7n values, seven per company; a NaN among a company's seven leaves it without a dividend.
[[nodiscard]] SetResult set_dividend_states(Engine& engine, std::span<const double> values);
/// n values; 0.0 leaves the company's reduction absent.
[[nodiscard]] SetResult set_buyback_log_shares(Engine& engine, std::span<const double> values);
/// n values; 0.0 leaves the company's level absent.
[[nodiscard]] SetResult set_fair_value_offsets(Engine& engine, std::span<const double> values);
/// n finite share counts above 0; market_cap and every other field stay.
[[nodiscard]] SetResult restore_shares_outstanding(Engine& engine,
                                                   std::span<const double> values);
/// Every company, up to the baseline's length, takes back the fundamentals the roster was
/// built with.
void reset_fundamentals(Engine& engine);
/// Every company, up to the baseline's length, takes back the share count the roster was
/// built with; market_cap stays.
void reset_shares_outstanding(Engine& engine);

// ---- Scalars gated by a model dial -----------------------------------------------------------
// Absent stores the documented default; present with the dial off is refused.

[[nodiscard]] SetResult set_stress_vix_max(Engine& engine, std::optional<double> value);
[[nodiscard]] SetResult set_stress_hold_age(Engine& engine, std::optional<double> value);
[[nodiscard]] SetResult set_policy_path(Engine& engine, std::optional<double> value);
[[nodiscard]] SetResult set_policy_anticipation_priced(Engine& engine,
                                                       std::optional<double> value);
/// The six yields in snapshot order: the three flat marks, then the three projected ones.
[[nodiscard]] SetResult set_rate_live_marks(Engine& engine,
                                            const std::optional<std::array<double, 6>>& marks);

// ---- Macro memory ----------------------------------------------------------------------------

/// The drawdown watch; absent empties it whatever the dials.
[[nodiscard]] SetResult set_drawdown_state(Engine& engine,
                                           const std::optional<DrawdownState>& state);
/// The fixed-lag published-phase history, front first.
[[nodiscard]] SetResult set_cycle_history(Engine& engine,
                                          std::span<const economy::CyclePhase> phases);
/// The nowcast weights and, when given, the nowcast generator's position.
[[nodiscard]] SetResult set_cycle_nowcast(Engine& engine, const economy::PhaseTable& weights,
                                          const std::optional<RngParts>& generator);
[[nodiscard]] SetResult set_gdp_publication(Engine& engine, const GdpPublication& state);
[[nodiscard]] SetResult set_cycle_publication(Engine& engine, const CyclePublication& schedule);
/// The anticipation drift and its last raw value; the economy's earnings_anticipation becomes
/// raw - drift.
[[nodiscard]] SetResult set_anticipation_drift(Engine& engine, double drift, double raw);
/// The pin bits some dial of `params` reads the day after they were set (bit 14 always).
std::uint16_t pins_read_next_day(const ModelParams& params);
/// Today's pins reduced to those this model reads the next day, and the pinned corporate
/// spread (kept only with bit 14). Cannot fail.
void set_macro_pins_today(Engine& engine, std::uint16_t mask, std::optional<double> spread);

// ---- Book, news, day records -----------------------------------------------------------------

/// The agent book whole; its taken and memory tables hold 0 or n rows.
[[nodiscard]] SetResult set_book_state(Engine& engine, BookState book);
void set_session_news(Engine& engine, std::vector<market::NewsEvent> news);
/// Empties the day marks and the declared distributions: a restored engine starts neither.
void clear_day_marks(Engine& engine);
/// After a restore: the amount repriced since the last print is unknown (NaN) on a model that
/// can move a price between prints, else 0.0, per company and per rate index.
void forget_repriced(Engine& engine);

}  // namespace qv
