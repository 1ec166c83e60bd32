#pragma once
// Reaching an engine's state from outside, one piece at a time: one per-instrument column
// across the roster, the roster's company ids, and the ten named draw streams' patches, logs
// and positions. The snapshot writer, restore, the state hash and the binding share these.

#include "engine/engine.h"
#include "exact_table.h"
#include "outcome.h"
#include "price_field.h"
#include "rng.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// The eighteen per-instrument columns in the order they are listed and written.
inline constexpr std::array<std::string_view, PRICE_FIELD_COUNT> COLUMN_FIELDS =
    exact_table<std::array<std::string_view, PRICE_FIELD_COUNT>>({
    "price",
    "previous_close",
    "previous_tick_price",
    "open",
    "high",
    "low",
    "volume",
    "avg_volume",
    "market_cap",
    "mispricing_s",
    "mispricing_s_prev_close",
    "mispricing_momentum",
    "last_daily_return",
    "maker_inventory",
    "garch_variance",
    "beta",
    "short_interest",
    "float_shares",
});

/// The field COLUMN_FIELDS names at `index`. A name parse_column does not know is a broken
/// build: an internal failure, "COLUMN_FIELDS names columns". Precondition: index < 18.
PriceField column_field(std::size_t index);

/// One value per roster company: the field, NaN where an optional field is absent.
std::vector<double> column(const Engine& engine, PriceField field);

/// Writes one value per roster company into that field alone: a plain field takes the value
/// as is, an optional one becomes absent for NaN. Refuses any other count, changing nothing.
[[nodiscard]] std::optional<Refusal> set_column(Engine& engine, PriceField field,
                                                std::span<const double> values);

/// Each roster company's id ("{ticker}-{position}"), in roster order.
std::vector<std::string> ids(const Engine& engine);

/// The rate indices' tickers, in book order.
std::vector<std::string> rate_tickers(const Engine& engine);

/// Whether `ticker` names one of the engine's rate indices.
bool is_rate_index(const Engine& engine, std::string_view ticker);

/// Sets the value delivered at (kind, index) of `stream`'s draws, replacing an earlier patch
/// of the same draw. Precondition: `stream` is one of the ten ids.
void patch_draw(Engine& engine, DrawStream stream, DrawKind kind, std::uint64_t index,
                double value);

/// Logs `stream`'s draws on days [from_day, to_day]; a stream that already logs keeps its
/// records and widens its window to cover both. Precondition: `stream` is one of the ten ids.
void enable_draw_log(Engine& engine, DrawStream stream, std::int64_t from_day,
                     std::int64_t to_day);

/// Replaces `stream`'s overlay: a non-empty one is installed, an empty or absent one leaves the
/// stream unpatched.
void set_draw_overlay(Engine& engine, DrawStream stream, std::optional<DrawOverlay> overlay);

/// Puts each of the ten streams at its position (stream-id order), without overlay or log, at
/// day 0, tag 0 and site unset. The cycle nowcast's generator is not touched.
void set_rng_state(Engine& engine, const std::array<RngParts, DRAW_STREAM_COUNT>& positions);

}  // namespace qv
