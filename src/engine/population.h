#pragma once
// The simulated trading population an engine may carry: its participants, their per-name
// ledgers and the shared run state they decide from, and their minute. The engine holds at
// most one run; an engine without one pays nothing per minute.
//
// Layout. Per-name state is keyed to the run's own roster of tickers, which `align` re-keys to
// the engine's roster at every open minute. Participants are cold and fixed after
// installation; their states are the hot part. A participant carries only the state its kind
// reads: `level` only as a liquidity participant, `profiles` only as a detector that owns its
// profiles, `window` and the four crowd values only as a crowd.

#include "market/calendar.h"
#include "market/price_model.h"
#include "universe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct BookContext;

/// What a participant trades on. The code is the stored form.
enum class ParticipantKind : std::uint8_t {
    trend = 0,
    reversion = 1,
    liquidity = 2,
    detector = 3,
    crowd = 4,
};

/// A crowd's ranking direction. The code is the stored form.
enum class CrowdSignal : std::uint8_t { reversal = 0, momentum = 1 };

/// Longest trend or reversion lookback, in sessions.
inline constexpr std::uint32_t MAX_LOOKBACK_SESSIONS = 60;
/// Longest crowd lookback, in minutes: 60 sessions.
inline constexpr std::uint32_t MAX_CROWD_LOOKBACK = MAX_LOOKBACK_SESSIONS * market::SESSION_MINUTES;
/// The owner label of a participant's orders is this prefix and its name.
inline constexpr std::string_view POPULATION_LABEL_PREFIX = "population:";
/// The one flat-state layout this build writes and reads.
inline constexpr double POPULATION_LAYOUT_VERSION = 1.0;

/// One participant as specified; fixed after installation. Only the kind's own parameters are
/// read; the others keep whatever the caller left in them.
struct Participant {
    std::string name;  // non-empty, no white space, unique in the population
    ParticipantKind kind = ParticipantKind::trend;
    double size = 0.0;           // full position per name, in base sizes
    double rate = 0.0;           // largest trade per decision, in base sizes
    double band = 0.0;           // no trade while the gap is at most band × full position
    std::uint32_t interval = 1;  // minutes between decisions
    // trend, reversion: sessions; crowd: minutes, a whole number of intervals.
    std::uint32_t lookback = 0;
    double scale = 0.0;  // trend, reversion, liquidity: z-score scale
    // liquidity
    double half_life = 0.0;  // minutes, of its log-price average
    double vix_calm = 0.0;   // VIX points where it trades fully
    double vix_stress = 0.0;  // VIX points where it has withdrawn
    // detector
    std::uint32_t bucket = 0;  // profile bucket width, minutes
    std::uint32_t lead = 0;    // minutes looked ahead
    std::uint32_t hold = 0;    // minutes looked back
    double memory = 0.0;       // profile half-life, sessions
    double max_spread = 0.0;   // widest normalised spread it opens a position into
    // crowd
    CrowdSignal signal = CrowdSignal::momentum;
    std::uint32_t offset = 0;  // minute within the interval at which it acts
    std::uint32_t top_k = 0;   // names held long and as many short
    std::uint32_t buffer = 0;  // extra ranks a held name may slip before it is let go
    double stop = 0.0;         // loss limit, a share of the gross book; 0 = none
    double recover = 0.0;      // exposure regained per session
};

/// Values in a crowd's window row: its last k + 1 samples, k = lookback / interval.
/// Precondition: interval ≥ 1.
inline std::size_t window_width(const Participant& participant) {
    return participant.lookback / participant.interval + 1;
}

/// Buckets B of a detector's profile: ceil(390 / bucket). Precondition: bucket ≥ 1.
inline std::size_t bucket_count(const Participant& participant) {
    return (market::SESSION_MINUTES + participant.bucket - 1) / participant.bucket;
}

/// One participant's run state. Per-name vectors are by the run's roster position.
struct ParticipantState {
    std::vector<double> position;  // shares held
    std::vector<double> cash;      // from its trades in the name
    std::vector<double> volume;    // shares traded
    std::vector<double> notional;  // dollars traded
    std::vector<double> level;     // liquidity: log-price average; NaN until the first price
    // Detector profile owner: per name, empty until its first observed flow, else 3 × B values
    // (B = ceil(390 / bucket)): B bucket means, then B variances, then B of today's sums.
    std::vector<std::vector<double>> profiles;
    std::vector<double> window;  // crowd: per name the last k + 1 sampled prices, oldest first
    double exposure = 0.0;       // crowd: share of the full book held
    double peak = 0.0;           // crowd: high-water mark of price_pnl
    double stops = 0.0;          // crowd: stop-outs
    double price_pnl = 0.0;      // crowd: mark-to-market gain between its decisions
    double orders = 0.0;         // orders placed
};

/// One order a participant's decision queued for this minute.
struct QueuedOrder {
    std::uint32_t participant;
    std::uint32_t name;  // roster position
    double quantity;     // whole shares, + buys
};

/// Working memory of one minute, kept between minutes so its capacity carries over. Not run
/// state: nothing in it survives to the next minute's decisions.
struct PopulationScratch {
    std::vector<double> price;   // per name, the company's price
    std::vector<double> base;    // per name, its base size b
    std::vector<double> sigma;   // per name, its daily sd s
    std::vector<unsigned char> is_tradable;  // public, solvent, p, b and s above 0
    std::vector<std::vector<double>> crowd_targets;  // per participant; crowds only
    std::vector<unsigned char> has_targets;          // per participant, for this minute
    std::vector<std::pair<double, std::uint32_t>> ranked;  // crowd ranking: (score, name)
    std::vector<QueuedOrder> queue;
};

/// A day as the population's state carries it: a double. Days are compared as markers, so a
/// run restored from its own state starts its sessions where the original does, at any day.
inline double day_marker(std::int64_t day) { return static_cast<double>(day); }

/// An installed population and its run state. The engine keeps it as an optional value, so a
/// copy of the engine copies it whole.
struct PopulationRun {
    std::string fingerprint;  // the caller's text, stored and returned unchanged
    // The engine's elapsed_days at the last session start seen; never the day label, which
    // prices nothing.
    std::optional<std::int64_t> last_day;
    std::vector<Participant> participants;
    std::vector<std::string> labels;  // per participant, "population:" + name
    std::vector<std::string> roster;  // the tickers per-name state is keyed to, in order
    std::vector<double> last_prices;  // per name, its price after the last open minute
    std::vector<double> history;      // per name, `width` session-end prices, oldest first
    std::vector<ParticipantState> states;  // one per participant
    // Per participant: for a detector the first detector with its bucket and bit-identical
    // memory (possibly itself), whose profiles it reads; for any other its own index.
    std::vector<std::size_t> profile_owner;
    // Per name (last normalised spread, slot key), shared by the detectors. Held only with two
    // or more detectors; with fewer, each use measures afresh, so a restore inside a slot
    // reads what the uninterrupted run read.
    std::vector<double> spread_cache;
    std::uint64_t width = 0;  // sessions of history: the longest trend or reversion lookback
    PopulationScratch scratch;

    /// Re-keys every per-name structure to `companies`' tickers: a kept ticker keeps its data,
    /// a new one starts fresh, a dropped one loses its data. Nothing changes when the tickers
    /// already match in order. Invalidates spans into the per-name vectors.
    void align(std::span<const TickCompany> companies);

    /// Participant `participant`'s crowd target per name (+1, −1 or 0) over `companies`, which
    /// the run is aligned to; none for a participant that is not a crowd or when fewer than
    /// two names can be ranked.
    std::optional<std::vector<double>> crowd_book(std::size_t participant,
                                                  std::span<const TickCompany> companies) const;

    /// Whether participant `index` keeps its own detector profiles.
    bool owns_profiles(std::size_t index) const;
    /// Number of detectors among the participants.
    std::size_t detector_count() const;
};

/// The minute's population step on `run` (sampling, decisions and orders) when `phase` is open;
/// otherwise nothing. It reads the market through `context` and sends its orders to the
/// context's book, never writing the run's own state through it.
void population_step(PopulationRun& run, const BookContext& context, market::MarketStatus phase);

/// The end of a minute whose population step ran (`phase` open): last prices and the liquidity
/// participants' averages follow the prices `roster` printed.
void population_end_of_minute(PopulationRun& run, std::span<const TickCompany> roster,
                              market::MarketStatus phase);

}  // namespace qv
