#pragma once
// Seeded draws. Every random number of a run comes from a GameRng: a PCG32 generator (XSH-RR
// output) that counts the uniforms and normals it delivers, can record them in a DrawLog for a
// window of days, and can deliver a substituted value at a draw address (DrawOverlay) while its
// state moves exactly as without it. A run is reproduced bit for bit from its seed because every
// consumer takes its draws in a fixed order from a fixed generator.

#include "invariant.h"

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

/// The two kinds of counted draw; each kind has its own counter, so its own index space.
enum class DrawKind : std::uint8_t { uniform = 0, normal = 1 };

inline constexpr std::array<std::string_view, 2> DRAW_KINDS{"uniform", "normal"};

/// "uniform" or "normal".
std::string_view draw_kind_name(DrawKind kind);
/// The kind with exactly this name (case-sensitive), or nothing.
std::optional<DrawKind> draw_kind_from_name(std::string_view name);

/// What a draw was taken for; callers set it on the generator before drawing, and the draw log
/// shows it by name. A site's code is its position in DRAW_SITES.
enum class DrawSite : std::uint8_t {
    unset = 0,
    market_factor_z = 1,
    sector_z = 2,
    factor_idio_z = 3,
    stash_u = 4,
    settle_u = 5,
    jump_market_u = 6,
    jump_market_z = 7,
    jump_company_u = 8,
    jump_company_z = 9,
    volume_z = 10,
    volume_idio_z = 11,
    news_u = 12,
    news_z = 13,
    economy_daily = 14,
    economy_cycle = 15,
    central_bank = 16,
    external = 17,
    overnight_market_z = 18,
    overnight_sector_z = 19,
    overnight_idio_z = 20,
    market_vol_level_z = 21,
    crisis_epicentre_u = 22,
    cycle_nowcast_u = 23,
    overnight_idio_chi2 = 24,
    market_day_tail_chi2 = 25,
};

inline constexpr std::size_t DRAW_SITE_COUNT = 26;

/// Site names in code order.
inline constexpr std::array<std::string_view, DRAW_SITE_COUNT> DRAW_SITES{
    "unset",
    "market_factor_z",
    "sector_z",
    "factor_idio_z",
    "stash_u",
    "settle_u",
    "jump_market_u",
    "jump_market_z",
    "jump_company_u",
    "jump_company_z",
    "volume_z",
    "volume_idio_z",
    "news_u",
    "news_z",
    "economy_daily",
    "economy_cycle",
    "central_bank",
    "external",
    "overnight_market_z",
    "overnight_sector_z",
    "overnight_idio_z",
    "market_vol_level_z",
    "crisis_epicentre_u",
    "cycle_nowcast_u",
    "overnight_idio_chi2",
    "market_day_tail_chi2",
};

/// The site's name. Precondition: `site` is one of the 26 codes.
std::string_view draw_site_name(DrawSite site);

/// The engine's named generators. The id is the stream's position in the engine and in
/// snapshots; the cycle nowcast's generator is not a named stream.
enum class DrawStream : std::uint8_t {
    market = 0,
    economy = 1,
    external = 2,
    jumps = 3,
    volume = 4,
    news = 5,
    volume_idio = 6,
    overnight = 7,
    market_vol_level = 8,
    crisis_epicentre = 9,
};

inline constexpr std::size_t DRAW_STREAM_COUNT = 10;

/// Stream names in id order.
inline constexpr std::array<std::string_view, DRAW_STREAM_COUNT> DRAW_STREAMS{
    "market", "economy", "external", "jumps", "volume",
    "news", "volume_idio", "overnight", "market_vol_level", "crisis_epicentre",
};

/// The stream's name. Precondition: `stream` is one of the ids 0 to 9.
std::string_view draw_stream_name(DrawStream stream);
/// The stream with exactly this name (case-sensitive), or nothing.
std::optional<DrawStream> draw_stream_from_name(std::string_view name);

/// One recorded draw.
struct DrawRecord {
    std::uint64_t index;  // the kind's counter before this draw: the first of each kind is 0
    double value;         // as delivered, after any substitution
    std::int64_t day;
    std::uint32_t tag;
    DrawSite site;
    DrawKind kind;

    friend bool operator==(const DrawRecord&, const DrawRecord&) = default;
};

/// Draw recording for an inclusive window of days.
struct DrawLog {
    std::vector<DrawRecord> records;  // in the order the draws were taken
    std::int64_t from_day = 0;
    std::int64_t to_day = 0;

    /// Whether draws taken on `day` are recorded (both ends included; empty when from > to).
    bool covers(std::int64_t day) const noexcept { return from_day <= day && day <= to_day; }

    friend bool operator==(const DrawLog&, const DrawLog&) = default;
};

/// Substituted values by draw address (kind, index), iterated by kind (uniform first) and then
/// by ascending index. An entry changes only the value delivered, never the generator's motion.
class DrawOverlay {
public:
    struct Entry {
        DrawKind kind;
        std::uint64_t index;
        double value;

        friend bool operator==(const Entry&, const Entry&) = default;
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    /// Sets the value delivered at (kind, index), replacing any earlier one there.
    void insert_or_assign(DrawKind kind, std::uint64_t index, double value);
    /// The value installed at (kind, index), or nothing.
    std::optional<double> find(DrawKind kind, std::uint64_t index) const;
    /// Removes the entry at (kind, index); false when there was none.
    bool erase(DrawKind kind, std::uint64_t index);
    void clear() noexcept { entries_.clear(); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    friend bool operator==(const DrawOverlay&, const DrawOverlay&) = default;

private:
    // Sorted by (kind code, index) with unique keys: lookups are a binary search, and ordered
    // iteration is a plain walk.
    std::vector<Entry> entries_;
};

/// A generator's position: everything that decides its future draws. Snapshots store this.
struct RngParts {
    std::optional<double> spare;  // second value of the last Box-Muller pair, if not yet taken
    std::uint64_t state;
    std::uint64_t increment;  // 2 × sequence + 1
    std::uint64_t uniforms;   // uniforms delivered so far
    std::uint64_t normals;    // normals delivered so far

    friend bool operator==(const RngParts&, const RngParts&) = default;
};

/// Seed and sequence of a derived generator.
struct DerivedSeed {
    std::uint64_t seed;
    std::uint64_t sequence;

    friend bool operator==(const DerivedSeed&, const DerivedSeed&) = default;
};

/// Seed and sequence of the engine's generator k, derived from the root seed. Roots below 2^32
/// use the short form, which takes any k; roots from 2^32 on need k to have a stream constant
/// (0 to 11 or 13), and any other k there is an internal failure.
DerivedSeed derive(std::uint64_t root, std::uint32_t k);

/// 2^53: the largest draw count a snapshot carries (it stores counts as doubles). A count holds
/// there rather than pass it, so every later draw of that kind shares its index.
inline constexpr std::uint64_t LARGEST_DRAW_COUNT = std::uint64_t{1} << 53;

/// PCG's 64-bit multiplier.
inline constexpr std::uint64_t PCG_MULTIPLIER = 0x5851f42d4c957f2d;

/// A counted, optionally logged and patched PCG32 generator. Copies are deep: a copy continues
/// the same sequence independently with its own counters, spare, overlay and log.
class GameRng {
public:
    /// The only way to start a sequence: the PCG32 reference seeding.
    static GameRng seeded(std::uint64_t seed, std::uint64_t sequence);
    static GameRng seeded(DerivedSeed derived) { return seeded(derived.seed, derived.sequence); }
    /// Resumes a stored position, with no overlay or log, day 0, tag 0 and site unset.
    static GameRng from_parts(const RngParts& parts);

    GameRng(const GameRng& other);
    GameRng& operator=(const GameRng& other);
    GameRng(GameRng&&) noexcept = default;
    GameRng& operator=(GameRng&&) noexcept = default;
    ~GameRng() = default;

    /// One uniform in [0, 1) (an overlay may deliver any value); counted as a uniform.
    double next_f64();
    /// One standard normal by Box-Muller, the pair's second value held for the next call;
    /// counted as a normal.
    double next_normal();
    /// One raw PCG32 output. Not counted, not logged, not patched; the spare stays held.
    std::uint32_t next_u32_raw() noexcept;

    RngParts parts() const { return {spare_, state_, increment_, uniforms_, normals_}; }

    std::optional<double> spare() const noexcept { return spare_; }
    std::uint64_t state() const noexcept { return state_; }
    std::uint64_t increment() const noexcept { return increment_; }
    /// Uniforms delivered so far: the index of the next uniform.
    std::uint64_t uniforms() const noexcept { return uniforms_; }
    /// Normals delivered so far: the index of the next normal.
    std::uint64_t normals() const noexcept { return normals_; }

    std::int64_t day() const noexcept { return day_; }
    std::uint32_t tag() const noexcept { return tag_; }
    DrawSite site() const noexcept { return site_; }
    /// The day stamped on recorded draws; the engine sets it to the day a run is on.
    void set_day(std::int64_t day) noexcept { day_ = day; }
    void set_tag(std::uint32_t tag) noexcept { tag_ = tag; }
    void set_site(DrawSite site) noexcept { site_ = site; }
    /// Labels the next draws: what they are for and whom (a roster or sector position, or 0).
    void label(DrawSite site, std::uint32_t tag) noexcept {
        site_ = site;
        tag_ = tag;
    }

    /// The installed overlay, or null. Installing, changing or removing it moves no draw.
    const DrawOverlay* overlay() const noexcept { return overlay_.get(); }
    DrawOverlay* overlay() noexcept { return overlay_.get(); }
    /// The installed overlay, an empty one installed first when there is none.
    DrawOverlay& ensure_overlay();
    /// Installs `overlay` in place of the current one; nothing given removes it.
    void set_overlay(std::optional<DrawOverlay> overlay);

    /// The installed log, or null. Installing or removing it moves no draw.
    const DrawLog* log() const noexcept { return log_.get(); }
    DrawLog* log() noexcept { return log_.get(); }
    /// Installs `log` in place of the current one; nothing given removes it.
    void set_log(std::optional<DrawLog> log);

private:
    GameRng() = default;

    // Cold paths, out of line so an unpatched, unlogged draw stays a few instructions.
    double draw_pair();
    double patched(DrawKind kind, std::uint64_t index, double value) const;
    void record(DrawKind kind, std::uint64_t index, double value);

    // The first five fields are the position (RngParts): all that a plain draw changes.
    std::optional<double> spare_;
    std::uint64_t state_ = 0;
    std::uint64_t increment_ = 1;  // always odd when seeded
    std::uint64_t uniforms_ = 0;
    std::uint64_t normals_ = 0;
    std::unique_ptr<DrawOverlay> overlay_;  // null when absent
    std::unique_ptr<DrawLog> log_;          // null when absent
    std::int64_t day_ = 0;
    std::uint32_t tag_ = 0;
    DrawSite site_ = DrawSite::unset;
};

inline std::uint32_t GameRng::next_u32_raw() noexcept {
    // The output comes from the state before the step.
    const std::uint64_t old = state_;
    state_ = old * PCG_MULTIPLIER + increment_;
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<int>(old >> 59);
    return std::rotr(xorshifted, rotation);
}

inline double GameRng::next_f64() {
    // Exact: a 32-bit integer times 2^-32 never rounds.
    double value = static_cast<double>(next_u32_raw()) * 0x1p-32;
    const std::uint64_t index = uniforms_;
    if (index < LARGEST_DRAW_COUNT) ++uniforms_;
    if (overlay_ != nullptr) [[unlikely]]
        value = patched(DrawKind::uniform, index, value);
    if (log_ != nullptr) [[unlikely]]
        record(DrawKind::uniform, index, value);
    return value;
}

inline double GameRng::next_normal() {
    const std::uint64_t index = normals_;
    if (index < LARGEST_DRAW_COUNT) ++normals_;
    double value;
    if (spare_.has_value()) {
        value = *spare_;
        spare_.reset();
    } else {
        value = draw_pair();
    }
    // A patch replaces only the delivered value: a patched first value leaves the spare as drawn.
    if (overlay_ != nullptr) [[unlikely]]
        value = patched(DrawKind::normal, index, value);
    if (log_ != nullptr) [[unlikely]]
        record(DrawKind::normal, index, value);
    return value;
}

/// Where a step of the model takes its draws: a uniform and a standard normal.
template <class S>
concept DrawSource = requires(S& source) {
    { source.next_f64() } -> std::same_as<double>;
    { source.next_normal() } -> std::same_as<double>;
};

/// Live draws from a generator (counted, patched and logged by it), plus a count of the values
/// this source delivered. Holds the generator by reference: it must outlive the source.
class Counting {
public:
    explicit Counting(GameRng& rng) noexcept : rng_(&rng) {}

    double next_f64() {
        const double value = rng_->next_f64();
        ++count_;
        return value;
    }
    double next_normal() {
        const double value = rng_->next_normal();
        ++count_;
        return value;
    }
    /// Labels the generator's next draws (see GameRng::label).
    void label(DrawSite site, std::uint32_t tag) noexcept { rng_->label(site, tag); }

    /// Values delivered through this source, uniforms and normals together.
    std::uint64_t count() const noexcept { return count_; }
    GameRng& rng() const noexcept { return *rng_; }

private:
    GameRng* rng_;
    std::uint64_t count_ = 0;
};

/// The four uniforms of one settlement, drawn before it starts so its inner loop takes no live
/// draw; handed out in the order they were drawn. Holds no generator.
class PredrawnUniforms {
public:
    static constexpr std::size_t COUNT = 4;

    explicit PredrawnUniforms(const std::array<double, COUNT>& uniforms) noexcept
        : uniforms_(uniforms) {}

    /// Takes the four uniforms from `source`, in order.
    template <DrawSource S>
    static PredrawnUniforms draw_from(S& source) {
        std::array<double, COUNT> uniforms{};
        for (double& u : uniforms) u = source.next_f64();
        return PredrawnUniforms(uniforms);
    }

    /// The next of the four. A fifth request is an internal failure: settlement takes four.
    double next_f64() {
        QV_ASSERT(taken_ < COUNT);
        const double value = uniforms_[taken_];
        ++taken_;
        return value;
    }
    /// Always an internal failure: settlement asks for uniforms only.
    double next_normal();

private:
    std::array<double, COUNT> uniforms_;
    std::size_t taken_ = 0;
};

/// Draws with every random term at rest, for replaying a step without a generator: each normal
/// is 0 and each uniform the largest double below 1, so no chance event fires (a chance fires
/// when its uniform falls below it). Holds no generator and counts nothing.
class QuietDraws {
public:
    static constexpr double UNIFORM = 0x1.fffffffffffffp-1;

    double next_f64() const noexcept { return UNIFORM; }
    double next_normal() const noexcept { return 0.0; }
    /// Nothing to label: no generator is moved.
    void label(DrawSite, std::uint32_t) const noexcept {}
};

}  // namespace qv
