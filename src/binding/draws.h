#pragma once
// An engine's draws as a caller reaches them: streams and kinds by name, patched values checked
// all together before any is installed, per-stream draw logs read back by day window, where a
// day's market-factor normals sit, the caller's own draws from the external stream, and the
// independent surgery generator a caller replaces chosen draws with.

#include "binding/state.h"
#include "engine/engine.h"
#include "outcome.h"
#include "rng.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::binding {

/// The stream with exactly this name; refuses any other text, listing the ten names.
[[nodiscard]] Outcome<DrawStream> stream_id(std::string_view name);
/// The draw kind with exactly this name; refuses any other text.
[[nodiscard]] Outcome<DrawKind> kind_id(std::string_view name);

/// One patch as the caller names it. The names are views the caller keeps alive.
struct NamedPatch {
    std::string_view stream;
    std::string_view kind;
    std::uint64_t index = 0;
    double value = 0.0;
};

/// Checks every patch in order (stream, kind, value: a finite normal, a uniform in [0, 1]) and
/// installs them all in order only when all pass; a refusal installs nothing.
[[nodiscard]] std::optional<Refusal> patch_draws(Engine& engine,
                                                 std::span<const NamedPatch> patches);

/// One installed patch.
struct InstalledPatch {
    DrawStream stream;
    DrawKind kind;
    std::uint64_t index;
    double value;

    friend bool operator==(const InstalledPatch&, const InstalledPatch&) = default;
};

/// Every installed patch: streams in id order, then uniforms before normals, ascending index.
std::vector<InstalledPatch> draw_patches(const Engine& engine);

/// Logs the named stream's draws on days [from_day, to_day], widening an existing window;
/// refuses an unknown stream.
[[nodiscard]] std::optional<Refusal> trace_draws(Engine& engine, std::string_view stream,
                                                 std::int64_t from_day, std::int64_t to_day);

/// The named stream's logged draws whose day lies in [from_day, to_day], in draw order; empty
/// when the stream logs nothing. Refuses an unknown stream.
[[nodiscard]] Outcome<std::vector<DrawRecord>> draw_log(const Engine& engine,
                                                        std::string_view stream,
                                                        std::int64_t from_day, std::int64_t to_day);

/// Each stream's (uniforms, normals) taken so far, in id order.
std::array<StreamPosition, DRAW_STREAM_COUNT> stream_positions(const Engine& engine);

/// Where one active company's market-stream normals lie on a day: the normal of tick t is
/// number first + t × stride.
struct LayoutRow {
    std::uint32_t company;  // roster position
    std::uint64_t first;
    std::uint64_t stride;
    std::uint32_t ticks;  // ticks run since that day's open
};

/// The layout of the latest opened day labelled `day`, one row per active company in the
/// mark's order; none when no open carried that label.
std::optional<std::vector<LayoutRow>> market_day_layout(const Engine& engine, std::int64_t day);

/// The caller's own draw: logged, counted as external, labelled `external` with tag 0, then
/// taken from the external stream (its patches and log apply).
double draw_external(BindingState& state, DrawKind kind);

/// Seed and sequence of the surgery generator for root `seed`, `stream` and `surgery_seed`:
/// sequence 512 + stream id when both seeds are below 2^32, else 1024 + stream id.
DerivedSeed surgery(std::uint64_t seed, DrawStream stream, std::uint64_t surgery_seed);

/// One draw per kind name, in order, from a fresh surgery generator. Refuses an unknown stream
/// first, then the first unknown kind; touches no engine.
[[nodiscard]] Outcome<std::vector<double>> surgery_draws(std::uint64_t seed,
                                                         std::string_view stream,
                                                         std::uint64_t surgery_seed,
                                                         std::span<const std::string_view> kinds);

}  // namespace qv::binding
