/*
 * Turns a checked participant list into a runnable population, and carries that population's run
 * state to and from one flat vector of doubles. Building checks the participants in list order,
 * derives labels, history width and profile sharing from them, and lets align key the per-name
 * data. Writing and reading walk the same fields in the same order, so a change to one side needs
 * the matching change in the other. The vector holds no participants, so a restore needs a run
 * already built from the same list. Reading fills locals and moves them into the run only after
 * the last check has passed.
 */
#include "engine/population_state.h"

#include "engine/engine.h"
#include "message_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace qv {

namespace {

// The marker travels as a double; these bound the signed 64-bit values it may carry. The
// largest days round up to 2^63, which reads back as the largest day.
constexpr double MARKER_LOW = -9223372036854775808.0;  // -2^63, representable
constexpr double MARKER_HIGH = 9223372036854775808.0;  // 2^63

// A character with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    // The range stops at 0x200A, so a zero-width space, 0x200B, does not count.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Whether UTF-8 `text` holds a white-space character. A byte that starts no well-formed
// sequence is taken alone and is not white space.
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t c = lead;
        // The lead byte's high bits give the length and its low bits start the code point. For the
        // bytes C2 A0, c starts as 0x02 and becomes (0x02 << 6) | 0x20 = 0xA0, a no-break space.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        }
        // A sequence cut off by the end of the text clears this flag, and the loop condition then
        // stops text[i + k] from reading past the end.
        bool is_whole = i + length <= text.size();
        for (std::size_t k = 1; is_whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            is_whole = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // The second test catches a stray byte such as 0x85 or 0xA0, whose bare value would
        // otherwise match a white-space character. Advancing by one byte, not by the claimed
        // length, keeps a real space visible: in E2 20 the E2 is skipped and the 0x20 is still
        // found.
        if (!is_whole || (lead >= 0x80 && length == 1)) {
            ++i;
            continue;
        }
        if (is_white_space(c)) return true;
        i += length;
    }
    return false;
}

// NaN fails both tests; infinity passes the comparison and is stopped only by isfinite.
bool is_positive(double x) { return std::isfinite(x) && x > 0.0; }

// The first of the participant's own checks that fails, as its refusal text.
std::optional<std::string> participant_fault(const Participant& p) {
    // The name is checked first because every later refusal text starts with it.
    if (p.name.empty() || has_white_space(p.name)) {
        return "a participant's name is non-empty with no spaces, got " + quote_name(p.name);
    }
    const auto fault = [&p](std::string_view rule) { return p.name + ": " + std::string(rule); };
    const std::string session = std::to_string(market::SESSION_MINUTES);
    if (!is_positive(p.size) || !is_positive(p.rate)) {
        return fault("size and rate must be finite and above zero");
    }
    // The lower bound also protects the divisions by interval in the crowd checks below and in
    // window_width.
    if (p.interval < 1 || p.interval > market::SESSION_MINUTES) {
        return fault("interval must be 1 to " + session + " ticks");
    }
    // The upper end is open: at a band of 1, a move from flat to the full position would be a gap
    // equal to the band and would never trade.
    if (!(std::isfinite(p.band) && p.band >= 0.0 && p.band < 1.0)) {
        return fault("band must be in [0, 1)");
    }
    // Only parameters the kind reads are checked, so leftovers in the other fields never cause a
    // refusal.
    switch (p.kind) {
        case ParticipantKind::trend:
        case ParticipantKind::reversion:
            if (p.lookback < 1 || p.lookback > MAX_LOOKBACK_SESSIONS) {
                return fault("lookback must be 1 to " + std::to_string(MAX_LOOKBACK_SESSIONS) +
                             " sessions");
            }
            if (!is_positive(p.scale)) return fault("scale must be finite and above zero");
            break;
        case ParticipantKind::liquidity:
            if (!is_positive(p.half_life) || !is_positive(p.scale)) {
                return fault("half_life and scale must be finite and above zero");
            }
            // The strict order leaves a span above zero between the two levels; equal values are
            // refused.
            if (!(std::isfinite(p.vix_calm) && std::isfinite(p.vix_stress) &&
                  p.vix_calm < p.vix_stress)) {
                return fault("vix_calm must be below vix_stress");
            }
            break;
        case ParticipantKind::detector:
            if (!is_positive(p.max_spread)) {
                return fault("max_spread must be finite and above zero");
            }
            if (!is_positive(p.memory)) return fault("memory must be finite and above zero");
            if (p.bucket < 1 || p.bucket > market::SESSION_MINUTES) {
                return fault("bucket must be 1 to " + session + " ticks");
            }
            // In 64 bits: a 32-bit sum would wrap a huge lead back under the bound.
            if (std::int64_t{p.lead} + std::int64_t{p.hold} >=
                std::int64_t{market::SESSION_MINUTES} - std::int64_t{p.bucket}) {
                // With a 30-minute bucket the bound is 390 - 30 = 360: a lead of 60 with a hold of
                // 299 passes, with a hold of 300 it is refused.
                return fault(
                    "lead and hold together must be shorter than a session less one bucket");
            }
            break;
        case ParticipantKind::crowd:
            if (market::SESSION_MINUTES % p.interval != 0) {
                return fault("a crowd's interval must divide the session's " + session + " ticks");
            }
            // Divisibility makes window_width exact: a lookback of 90 with an interval of 30 gives
            // 90 / 30 + 1 = 4 samples.
            if (p.lookback < 1 || p.lookback > MAX_CROWD_LOOKBACK || p.lookback % p.interval != 0) {
                return fault("a crowd's lookback is a whole number of intervals, at most " +
                             std::to_string(MAX_LOOKBACK_SESSIONS) + " sessions of " + session +
                             " ticks");
            }
            if (p.top_k < 1) return fault("top_k must be at least 1");
            // An interval of 1 therefore allows only offset 0.
            if (p.offset >= p.interval) return fault("offset must be below the interval");
            if (!(std::isfinite(p.stop) && p.stop >= 0.0)) {
                return fault("stop must be finite and not negative");
            }
            // NaN fails these comparisons and the upper bound excludes infinity, so no isfinite is
            // needed.
            if (!(p.recover > 0.0 && p.recover <= 1.0)) {
                return fault("recover must be above 0 and at most 1");
            }
            break;
    }
    return std::nullopt;
}

// Reads a flat vector front to back; every read past the end fails.
class FlatReader {
public:
    // The reader only views the vector, which must outlive it.
    explicit FlatReader(std::span<const double> flat) : flat_(flat) {}

    bool next(double& out) {
        if (at_ >= flat_.size()) return false;
        out = flat_[at_++];
        return true;
    }
    // Compares with what is left instead of adding to at_, so a huge count cannot wrap. A refused
    // take leaves both the position and out as they were.
    bool take(std::size_t count, std::vector<double>& out) {
        if (count > flat_.size() - at_) return false;
        out.assign(flat_.begin() + static_cast<std::ptrdiff_t>(at_),
                   flat_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
        at_ += count;
        return true;
    }
    bool is_done() const { return at_ == flat_.size(); }

private:
    std::span<const double> flat_;
    // Never exceeds flat_.size(), which keeps the subtraction in take from wrapping.
    std::size_t at_ = 0;
};

// The reasons are string literals, so the views handed back to callers stay valid after the reader
// and its vector are gone.
constexpr std::string_view TOO_SHORT = "too short";
constexpr std::string_view ARRAY_LENGTH =
    "an array's length does not match this population and roster";

// A length field equal to `expected`, compared as doubles: NaN, negative, fractional and huge
// values all differ from every count.
bool is_length(double value, std::size_t expected) {
    return value == static_cast<double>(expected);
}

// One length-prefixed array of `expected` values; the reason when it is not.
std::optional<std::string_view> read_array(FlatReader& reader, std::size_t expected,
                                           std::string_view mismatch, std::vector<double>& out) {
    // The stored length is only compared, never used as a size: what gets allocated follows from
    // the population and the tickers, not from the vector's content.
    double length = 0.0;
    if (!reader.next(length)) return TOO_SHORT;
    if (!is_length(length, expected)) return mismatch;
    if (!reader.take(expected, out)) return TOO_SHORT;
    return std::nullopt;
}

// An empty array still writes its length, a single 0, which read_array accepts when it expects no
// values.
void write_array(std::vector<double>& out, const std::vector<double>& values) {
    out.push_back(static_cast<double>(values.size()));
    out.insert(out.end(), values.begin(), values.end());
}

}  // namespace

// Last prices, history and the spread cache carry no length of their own; set_flat derives their
// sizes from the name count and the width, so the run must be aligned when written. One name and
// one trend participant with a lookback of 2 give 5 + 1 + 2 leading values and 1 + 4 × 2 + 1 + 1
// for the participant, 19 in all.
std::vector<double> to_flat(const PopulationRun& run) {
    std::vector<double> out;
    out.push_back(POPULATION_LAYOUT_VERSION);
    out.push_back(static_cast<double>(run.roster.size()));
    out.push_back(static_cast<double>(run.width));
    // A separate flag keeps "no session seen yet" apart from day 0, since both write 0 as the
    // marker.
    out.push_back(run.last_day ? 1.0 : 0.0);
    out.push_back(run.last_day ? day_marker(*run.last_day) : 0.0);
    out.insert(out.end(), run.last_prices.begin(), run.last_prices.end());
    out.insert(out.end(), run.history.begin(), run.history.end());
    // set_flat tests the same condition; if the two differed, every later value would be read from
    // the wrong place.
    if (run.detector_count() >= 2) {
        out.insert(out.end(), run.spread_cache.begin(), run.spread_cache.end());
    }
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        const ParticipantState& state = run.states[i];
        out.push_back(state.orders);
        write_array(out, state.position);
        write_array(out, state.cash);
        write_array(out, state.volume);
        write_array(out, state.notional);
        write_array(out, state.level);
        // The outer count is 0 for a participant without profiles of its own. Each profile then
        // has its own length, because a name without observed flow keeps an empty one.
        out.push_back(static_cast<double>(state.profiles.size()));
        for (const std::vector<double>& profile : state.profiles) write_array(out, profile);
        // These values have no presence flag; the reader knows from the participant's kind whether
        // they follow.
        if (run.participants[i].kind == ParticipantKind::crowd) {
            write_array(out, state.window);
            out.insert(out.end(), {state.exposure, state.peak, state.stops, state.price_pnl});
        }
    }
    return out;
}

// Takes the participants, their profile owners and the width from the run as it stands, and uses
// them to decide which lengths are acceptable.
std::optional<std::string_view> set_flat(PopulationRun& run, std::vector<std::string> tickers,
                                         std::span<const double> flat) {
    // Guarantees the five header reads below, which is why their results are dropped.
    if (flat.size() < 5) return TOO_SHORT;
    FlatReader reader(flat);
    double version = 0.0;
    double count = 0.0;
    double depth = 0.0;
    double has_marker = 0.0;
    double marker = 0.0;
    (void)reader.next(version);
    (void)reader.next(count);
    (void)reader.next(depth);
    (void)reader.next(has_marker);
    (void)reader.next(marker);
    if (version != POPULATION_LAYOUT_VERSION) return "unknown layout version";
    const std::size_t n = tickers.size();
    // Only the number of tickers can be checked here. The vector holds no names, so the caller
    // must pass the tickers in the order the state was written.
    if (!is_length(count, n)) return "the name count does not match the tickers";
    if (!is_length(depth, run.width)) return "the close depth does not match this population";
    std::optional<std::int64_t> day;
    // Unless the flag is exactly 1, the marker is ignored and the restored run has no last day.
    if (has_marker == 1.0) {
        // Written as a negated range so that NaN is refused too; casting a double outside the
        // 64-bit range would be undefined.
        if (!(marker >= MARKER_LOW && marker <= MARKER_HIGH)) return "the marker is out of range";
        // 2^63 does not fit a signed 64-bit integer, so it is mapped by hand instead of cast. It
        // is what day_marker yields for the largest day, 2^63 - 1.
        day = marker == MARKER_HIGH ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(marker);
    }

    std::vector<double> prices;
    std::vector<double> closes;
    std::vector<double> cache;
    // The history is one block of run.width closes per name: 2 names at a width of 3 take 6
    // values.
    if (!reader.take(n, prices) || !reader.take(n * run.width, closes)) return TOO_SHORT;
    // With fewer than two detectors the cache stays empty, and the final move then clears the one
    // in the run.
    if (run.detector_count() >= 2 && !reader.take(2 * n, cache)) return TOO_SHORT;

    // Starts from default states, so nothing from the run's present state leaks into the restored
    // one.
    std::vector<ParticipantState> read(run.participants.size());
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        const Participant& participant = run.participants[i];
        ParticipantState& state = read[i];
        if (!reader.next(state.orders)) return TOO_SHORT;
        // The list order is the order in which to_flat writes these four arrays.
        for (std::vector<double>* array :
             {&state.position, &state.cash, &state.volume, &state.notional}) {
            if (const auto fault = read_array(reader, n, ARRAY_LENGTH, *array)) return fault;
        }
        // Any other kind must carry an array of length 0 here, not leave it out.
        const std::size_t levels = participant.kind == ParticipantKind::liquidity ? n : 0;
        if (const auto fault = read_array(reader, levels, ARRAY_LENGTH, state.level)) return fault;

        double profile_count = 0.0;
        if (!reader.next(profile_count)) return TOO_SHORT;
        const std::size_t profiles = run.owns_profiles(i) ? n : 0;
        if (!is_length(profile_count, profiles)) {
            return "the detector's profiles do not match this population and roster";
        }
        state.profiles.resize(profiles);
        for (std::vector<double>& profile : state.profiles) {
            double length = 0.0;
            if (!reader.next(length)) return TOO_SHORT;
            // An owner is a detector whose bucket was checked to be at least 1. A bucket of 100
            // gives (390 + 99) / 100 = 4 buckets, the last one shorter, and so 12 values.
            const std::size_t full = 3 * bucket_count(participant);
            if (!is_length(length, 0) && !is_length(length, full)) {
                return "a detector profile has the wrong length";
            }
            if (!reader.take(length == 0.0 ? 0 : full, profile)) return TOO_SHORT;
        }

        if (participant.kind != ParticipantKind::crowd) continue;
        if (const auto fault =
                read_array(reader, n * window_width(participant),
                           "a crowd's prices do not match this population and roster",
                           state.window)) {
            return fault;
        }
        for (double* value : {&state.exposure, &state.peak, &state.stops, &state.price_pnl}) {
            if (!reader.next(*value)) return TOO_SHORT;
        }
    }
    // Surplus values mean the vector was written for another layout or population, even if every
    // length so far matched.
    if (!reader.is_done()) return "too long";

    // Nothing below can fail, so the run is never left half replaced. The new roster may differ
    // from the engine's; align re-keys it at the next open minute.
    run.roster = std::move(tickers);
    run.last_day = day;
    run.last_prices = std::move(prices);
    run.history = std::move(closes);
    run.spread_cache = std::move(cache);
    run.states = std::move(read);
    return std::nullopt;
}

Outcome<PopulationRun> build_population(PopulationSpec spec,
                                        std::span<const TickCompany> companies) {
    // Refers into spec, whose list is moved into the run further down; from there on only
    // run.participants may be used.
    std::vector<Participant>& participants = spec.participants;
    if (participants.empty()) {
        return validation_refusal("a population needs at least one participant");
    }
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const Participant& participant = participants[i];
        if (std::optional<std::string> fault = participant_fault(participant)) {
            return validation_refusal(std::move(*fault));
        }
        // Looks only at earlier entries, so each pair is compared once. Names must differ byte for
        // byte; a difference in case is enough.
        for (std::size_t e = 0; e < i; ++e) {
            if (participants[e].name == participant.name) {
                return validation_refusal("two participants are named " +
                                          quote_name(participant.name));
            }
        }
    }

    PopulationRun run;
    run.fingerprint = std::move(spec.fingerprint);
    run.participants = std::move(participants);
    const std::size_t count = run.participants.size();
    run.labels.reserve(count);
    run.profile_owner.resize(count);
    run.states.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Participant& participant = run.participants[i];
        run.labels.push_back(std::string(POPULATION_LABEL_PREFIX) + participant.name);
        const bool is_sessions = participant.kind == ParticipantKind::trend ||
                                 participant.kind == ParticipantKind::reversion;
        // Lookbacks of 5 and 20 sessions give a width of 20. A crowd's lookback is in minutes and
        // must stay out of this; without trend or reversion participants the width is 0.
        if (is_sessions) run.width = std::max<std::uint64_t>(run.width, participant.lookback);
        // A crowd starts with its full book; the default of 0 would mean that it holds none of it.
        if (participant.kind == ParticipantKind::crowd) run.states[i].exposure = 1.0;

        // Memories must match bit for bit, not merely compare equal.
        std::size_t owner = i;
        // The search includes the participant itself, so it always finds an owner, and the
        // earliest match wins. Three matching detectors at 0, 2 and 3 all get owner 0, and an
        // owner is always its own owner.
        if (participant.kind == ParticipantKind::detector) {
            for (std::size_t e = 0; e <= i; ++e) {
                const Participant& other = run.participants[e];
                if (other.kind == ParticipantKind::detector && other.bucket == participant.bucket &&
                    std::bit_cast<std::uint64_t>(other.memory) ==
                        std::bit_cast<std::uint64_t>(participant.memory)) {
                    owner = e;
                    break;
                }
            }
        }
        run.profile_owner[i] = owner;
    }
    // Comes last because the per-name vectors live inside the states and the history is sized by
    // the width, so both must be settled first.
    run.align(companies);
    return run;
}

// The run is built apart from the engine, so a refusal leaves the population already installed
// untouched. On success its positions, cash and history are replaced by fresh ones, not carried
// over.
std::optional<Refusal> set_population(Engine& engine, PopulationSpec spec) {
    Outcome<PopulationRun> built = build_population(std::move(spec), engine.roster);
    if (!built) return built.refusal();
    engine.population = std::move(built).value();
    return std::nullopt;
}

std::optional<Refusal> set_population_state(Engine& engine, std::vector<std::string> tickers,
                                            std::span<const double> flat) {
    // A state can only be laid over an installed population, so set_population has to come first.
    if (!engine.population) return validation_refusal("this engine holds no population");
    if (const auto reason = set_flat(*engine.population, std::move(tickers), flat)) {
        return validation_refusal("snapshot field population.state is malformed: " +
                                  std::string(*reason));
    }
    return std::nullopt;
}

// Suits a vector written while the run was keyed to this same roster in this order; otherwise use
// the overload that takes the tickers.
std::optional<Refusal> set_population_state(Engine& engine, std::span<const double> flat) {
    std::vector<std::string> tickers;
    tickers.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    return set_population_state(engine, std::move(tickers), flat);
}

}  // namespace qv
