#include "rng.h"

#include "domain_bounds.h"
#include "hash.h"
#include "numeric.h"
#include "portable_math.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

namespace {

// One stream constant per derived generator for roots of 2^32 and above. There is no k = 12:
// that generator was never derived this way, and inventing a constant would fix a stream the
// system does not have.
struct StreamConstant {
    std::uint32_t k;
    std::uint64_t c;
};

constexpr std::array<StreamConstant, 13> STREAM_CONSTANTS{{
    {0, 0xbfd072d908468bc5},
    {1, 0x564b4c4e6f7a3796},
    {2, 0xb0dd871a4e016571},
    {3, 0x8a769282ca0b801e},
    {4, 0xeca115411936284c},
    {5, 0x917a36a00677fc74},
    {6, 0xea44aa1c9877ab3e},
    {7, 0xba9219234d3b368f},
    {8, 0x5922412f59ca3363},
    {9, 0xc1a487165c3f3f33},
    {10, 0x22eb2ce12c9b3351},
    {11, 0x90405732b148ec20},
    {13, 0x57d2ff0aef8614b4},
}};

std::uint64_t stream_constant(std::uint32_t k) {
    const auto* const entry = std::find_if(STREAM_CONSTANTS.begin(), STREAM_CONSTANTS.end(),
                                           [k](const StreamConstant& e) { return e.k == k; });
    const bool k_has_stream_constant = entry != STREAM_CONSTANTS.end();
    QV_ASSERT(k_has_stream_constant);
    return entry->c;
}

// The first entry not ordered before (kind, index): where that key is or would go. Overlay order
// is kind code first, then index.
template <class Entries>
auto position(Entries& entries, DrawKind kind, std::uint64_t index) {
    return std::partition_point(entries.begin(), entries.end(), [&](const DrawOverlay::Entry& e) {
        return e.kind != kind ? e.kind < kind : e.index < index;
    });
}

// The name of a code: its entry in the code's name table.
template <class Code, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Code code) {
    const auto position = static_cast<std::size_t>(code);
    QV_ASSERT(position < N);
    return names[position];
}

// The code whose name is exactly `name` (case-sensitive), or nothing.
template <class Code, std::size_t N>
std::optional<Code> code_named(const std::array<std::string_view, N>& names,
                               std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Code>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view draw_kind_name(DrawKind kind) { return name_of(DRAW_KINDS, kind); }

std::optional<DrawKind> draw_kind_from_name(std::string_view name) {
    return code_named<DrawKind>(DRAW_KINDS, name);
}

std::string_view draw_site_name(DrawSite site) { return name_of(DRAW_SITES, site); }

std::string_view draw_stream_name(DrawStream stream) { return name_of(DRAW_STREAMS, stream); }

std::optional<DrawStream> draw_stream_from_name(std::string_view name) {
    return code_named<DrawStream>(DRAW_STREAMS, name);
}

void DrawOverlay::insert_or_assign(DrawKind kind, std::uint64_t index, double value) {
    const auto at = position(entries_, kind, index);
    if (at != entries_.end() && at->kind == kind && at->index == index) {
        at->value = value;
        return;
    }
    entries_.insert(at, Entry{kind, index, value});
}

std::optional<double> DrawOverlay::find(DrawKind kind, std::uint64_t index) const {
    const auto at = position(entries_, kind, index);
    if (at != entries_.end() && at->kind == kind && at->index == index) return at->value;
    return std::nullopt;
}

bool DrawOverlay::erase(DrawKind kind, std::uint64_t index) {
    const auto at = position(entries_, kind, index);
    if (at == entries_.end() || at->kind != kind || at->index != index) return false;
    entries_.erase(at);
    return true;
}

DerivedSeed derive(std::uint64_t root, std::uint32_t k) {
    constexpr std::uint64_t two_pow_32 = std::uint64_t{1} << 32;
    if (root >= two_pow_32) return {mix(root ^ stream_constant(k)), 768 + std::uint64_t{k}};
    // root × 2^32 cannot overflow here, and k fills the low 32 bits.
    return {mix(root * two_pow_32 + k) >> 32, 256 + std::uint64_t{k}};
}

GameRng GameRng::seeded(std::uint64_t seed, std::uint64_t sequence) {
    // The PCG32 reference seeding (state 0, one step, add the seed, one step), folded.
    GameRng rng;
    rng.increment_ = 2 * sequence + 1;
    rng.state_ = (rng.increment_ + seed) * PCG_MULTIPLIER + rng.increment_;
    return rng;
}

GameRng GameRng::from_parts(const RngParts& parts) {
    GameRng rng;
    rng.spare_ = parts.spare;
    rng.state_ = parts.state;
    rng.increment_ = parts.increment;
    rng.uniforms_ = parts.uniforms;
    rng.normals_ = parts.normals;
    return rng;
}

GameRng::GameRng(const GameRng& other)
    : spare_(other.spare_),
      state_(other.state_),
      increment_(other.increment_),
      uniforms_(other.uniforms_),
      normals_(other.normals_),
      overlay_(other.overlay_ ? std::make_unique<DrawOverlay>(*other.overlay_) : nullptr),
      log_(other.log_ ? std::make_unique<DrawLog>(*other.log_) : nullptr),
      day_(other.day_),
      tag_(other.tag_),
      site_(other.site_) {}

GameRng& GameRng::operator=(const GameRng& other) {
    // Copy first, then swap in: a failed allocation leaves this generator as it was.
    if (this != &other) *this = GameRng(other);
    return *this;
}

DrawOverlay& GameRng::ensure_overlay() {
    if (overlay_ == nullptr) overlay_ = std::make_unique<DrawOverlay>();
    return *overlay_;
}

void GameRng::set_overlay(std::optional<DrawOverlay> overlay) {
    overlay_ = overlay ? std::make_unique<DrawOverlay>(std::move(*overlay)) : nullptr;
}

void GameRng::set_log(std::optional<DrawLog> log) {
    log_ = log ? std::make_unique<DrawLog>(std::move(*log)) : nullptr;
}

double GameRng::draw_pair() {
    // Two steps in this order: u1 feeds the radius, u2 the angle.
    double u1 = static_cast<double>(next_u32_raw()) * 0x1p-32;
    const double u2 = static_cast<double>(next_u32_raw()) * 0x1p-32;
    // ln 0 would be -inf; 1e-10 lies below the smallest non-zero draw (2^-32).
    if (u1 == 0.0) u1 = 1e-10;
    const double r = math::sqrt(-2.0 * math::log(u1));
    const double theta = math::TWO_PI * u2;
    spare_ = r * math::sin(theta);
    return r * math::cos(theta);
}

double GameRng::patched(DrawKind kind, std::uint64_t index, double value) const {
    const std::optional<double> substitute = overlay_->find(kind, index);
    if (!substitute.has_value()) return value;
    // A caller may patch any finite normal: the model reads one saturated at its bound. No
    // caller patches a non-finite one; it is delivered as it is.
    if (kind == DrawKind::normal && std::isfinite(*substitute))
        return saturated(*substitute, -LARGEST_PATCHED_NORMAL, LARGEST_PATCHED_NORMAL);
    return *substitute;
}

void GameRng::record(DrawKind kind, std::uint64_t index, double value) {
    if (!log_->covers(day_)) return;
    log_->records.push_back(DrawRecord{index, value, day_, tag_, site_, kind});
}

double PredrawnUniforms::next_normal() {
    fail_invariant("PredrawnUniforms holds uniforms only; settlement takes no normal", __FILE__,
                   __LINE__);
}

}  // namespace qv
