/*
 * Turns stream and kind names into ids and uses them to patch, trace, read back and take random
 * draws. A function given names resolves them first and returns the refusal before it changes
 * anything. Patches, logs and counters live in the engine's generators, and the caller's own draw
 * is also written to the order log. The surgery functions stand apart from any engine: they derive
 * a seed from plain numbers and draw from a fresh generator.
 */
#include "binding/draws.h"

#include "binding/order_log.h"
#include "engine/columns.h"
#include "hash.h"
#include "message_format.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

namespace qv::binding {

namespace {

// A seed below this bound fits in 32 bits, so it can be shifted into the upper half of a word
// beside a salt or a stream id without losing bits.
constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;

// The bytes "SD64" and "SURG" / "SURGSD64": the surgery generator's salts, so its seeds can
// never coincide with the engine's own streams'.
constexpr std::uint64_t SD64 = 0x53443634;
constexpr std::uint64_t SURG = 0x53555247;
constexpr std::uint64_t SURG_SD64 = 0x5355524753443634;

bool is_patchable(DrawKind kind, double value) {
    if (kind == DrawKind::normal) return std::isfinite(value);
    return value >= 0.0 && value <= 1.0;  // false for NaN
}

std::string bad_patch(const NamedPatch& patch) {
    return "the patch at " + std::string(patch.stream) + " " + std::string(patch.kind) + " " +
           std::to_string(patch.index) + " is " + render_number(patch.value) +
           ". A normal must be finite and a uniform must lie in [0, 1]; nothing was installed.";
}

}  // namespace

Outcome<DrawStream> stream_id(std::string_view name) {
    if (const auto stream = draw_stream_from_name(name)) return *stream;
    return validation_refusal("unknown stream " + quote_name(name) + "; one of " +
                              join_names(DRAW_STREAMS));
}

Outcome<DrawKind> kind_id(std::string_view name) {
    if (const auto kind = draw_kind_from_name(name)) return *kind;
    return validation_refusal("unknown draw kind " + quote_name(name) + "; uniform or normal");
}

std::optional<Refusal> patch_draws(Engine& engine, std::span<const NamedPatch> patches) {
    // Parsed patches collect here while the rest are still being checked, so a bad one late in the
    // list returns before an earlier one has reached the engine.
    std::vector<InstalledPatch> checked;
    checked.reserve(patches.size());
    for (const NamedPatch& patch : patches) {
        const Outcome<DrawStream> stream = stream_id(patch.stream);
        if (!stream) return stream.refusal();
        const Outcome<DrawKind> kind = kind_id(patch.kind);
        if (!kind) return kind.refusal();
        if (!is_patchable(kind.value(), patch.value)) return validation_refusal(bad_patch(patch));
        checked.push_back({stream.value(), kind.value(), patch.index, patch.value});
    }
    for (const InstalledPatch& patch : checked) {
        patch_draw(engine, patch.stream, patch.kind, patch.index, patch.value);
    }
    return std::nullopt;
}

std::vector<InstalledPatch> draw_patches(const Engine& engine) {
    std::vector<InstalledPatch> listed;
    // The loop index doubles as the stream id in the cast below, so this relies on the streams
    // being stored in id order.
    for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        const DrawOverlay* overlay = engine.generators.streams[k].overlay();
        if (overlay == nullptr) continue;
        for (const DrawOverlay::Entry& entry : *overlay) {
            listed.push_back({static_cast<DrawStream>(k), entry.kind, entry.index, entry.value});
        }
    }
    return listed;
}

std::optional<Refusal> trace_draws(Engine& engine, std::string_view stream, std::int64_t from_day,
                                   std::int64_t to_day) {
    const Outcome<DrawStream> id = stream_id(stream);
    if (!id) return id.refusal();
    enable_draw_log(engine, id.value(), from_day, to_day);
    return std::nullopt;
}

Outcome<std::vector<DrawRecord>> draw_log(const Engine& engine, std::string_view stream,
                                          std::int64_t from_day, std::int64_t to_day) {
    const Outcome<DrawStream> id = stream_id(stream);
    if (!id) return id.refusal();
    std::vector<DrawRecord> kept;
    const DrawLog* log = engine.generators.stream(id.value()).log();
    if (log == nullptr) return kept;
    for (const DrawRecord& record : log->records) {
        if (from_day <= record.day && record.day <= to_day) kept.push_back(record);
    }
    return kept;
}

std::array<StreamPosition, DRAW_STREAM_COUNT> stream_positions(const Engine& engine) {
    std::array<StreamPosition, DRAW_STREAM_COUNT> positions{};
    for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        const GameRng& rng = engine.generators.streams[k];
        positions[k] = {rng.uniforms(), rng.normals()};
    }
    return positions;
}

std::optional<std::vector<LayoutRow>> market_day_layout(const Engine& engine, std::int64_t day) {
    const std::vector<DayMark>& marks = engine.days.day_marks;
    // The latest open wins: two opens may carry one label.
    const auto found = std::find_if(marks.rbegin(), marks.rend(),
                                    [day](const DayMark& mark) { return mark.day == day; });
    if (found == marks.rend()) return std::nullopt;
    const DayMark& mark = *found;
    // Counts wrap modulo 2^64 as the generator's own counters do, so a position restored near
    // the top still names the draw the generator will number so.
    const std::uint64_t open_normals =
        mark.positions[static_cast<std::size_t>(DrawStream::market)].normals;
    const std::uint64_t sectors = mark.sectors;
    // One tick takes one normal, then one per sector, then one per active company. With 3 sectors
    // and 4 active companies the stride is 8; if 100 normals were taken before the open, the
    // company at i = 2 has its first at 100 + 1 + 3 + 2 = 106 and its next at 114.
    const std::uint64_t stride = 1 + sectors + mark.active.size();
    std::vector<LayoutRow> rows;
    rows.reserve(mark.active.size());
    for (std::size_t i = 0; i < mark.active.size(); ++i) {
        rows.push_back({.company = mark.active[i],
                        .first = open_normals + 1 + sectors + i,
                        .stride = stride,
                        .ticks = mark.ticks});
    }
    return rows;
}

double draw_external(BindingState& state, DrawKind kind) {
    // The entry goes in before the generator moves, so if the log cannot grow, the external count
    // and the stream stay as they were.
    state.order_log.push_back(log_entry::Draw{.kind = kind});
    EngineGenerators& generators = state.engine.generators;
    ++generators.external_draws;
    GameRng& rng = generators.stream(DrawStream::external);
    rng.label(DrawSite::external, 0);
    return kind == DrawKind::normal ? rng.next_normal() : rng.next_f64();
}

DerivedSeed surgery(std::uint64_t seed, DrawStream stream, std::uint64_t surgery_seed) {
    const auto k = static_cast<std::uint64_t>(stream);
    // A small root seed shares one word with the stream id: seed 7 and stream 2 pack to (7 << 32)
    // | 2. A larger seed would lose its high bits in that shift, so it is xored whole with a
    // salted mix of the id.
    const std::uint64_t base =
        seed >= TWO_POW_32 ? mix(seed ^ mix(k | (SD64 << 32))) : mix(k | (seed << 32));
    // One large seed is enough for the wide form, even when base was packed from a small root,
    // because the narrow form below shifts surgery_seed up by 32 bits.
    if (seed >= TWO_POW_32 || surgery_seed >= TWO_POW_32) {
        return {mix(mix(surgery_seed ^ SURG_SD64) ^ base), 1024 + k};
    }
    // The final shift keeps the upper half of the mix, so this form's seed is itself below 2^32.
    // The sequence keeps the two forms apart: stream 3 gets 515 here and 1027 in the wide form.
    return {mix(base ^ ((surgery_seed << 32) | SURG)) >> 32, 512 + k};
}

Outcome<std::vector<double>> surgery_draws(std::uint64_t seed, std::string_view stream,
                                           std::uint64_t surgery_seed,
                                           std::span<const std::string_view> kinds) {
    const Outcome<DrawStream> id = stream_id(stream);
    if (!id) return id.refusal();
    std::vector<DrawKind> parsed;
    parsed.reserve(kinds.size());
    for (const std::string_view name : kinds) {
        const Outcome<DrawKind> kind = kind_id(name);
        if (!kind) return kind.refusal();
        parsed.push_back(kind.value());
    }
    // Seeded anew on each call, so equal arguments give equal draws, and adding kinds at the end
    // of the list leaves the earlier values unchanged.
    GameRng rng = GameRng::seeded(surgery(seed, id.value(), surgery_seed));
    std::vector<double> values;
    values.reserve(parsed.size());
    for (const DrawKind kind : parsed) {
        values.push_back(kind == DrawKind::normal ? rng.next_normal() : rng.next_f64());
    }
    return values;
}

}  // namespace qv::binding
