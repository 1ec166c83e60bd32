#include "engine/population.h"

#include "domain_bounds.h"
#include "engine/book.h"
#include "numeric.h"
#include "portable_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// An aligned name with no data to carry over.
constexpr std::size_t NEW_NAME = std::numeric_limits<std::size_t>::max();
// The spread cache's slot key counts five-minute slots, 78 to a session day.
constexpr std::uint32_t SPREAD_SLOT_MINUTES = 5;
constexpr double SPREAD_SLOTS_PER_DAY = 78.0;

bool is_label(std::string_view agent) { return agent.starts_with(POPULATION_LABEL_PREFIX); }

// floor(a / b) for b > 0: integer division truncates toward zero, and t − hold can be negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// k mod m taken in [0, m) for m > 0.
std::size_t wrap_bucket(std::int64_t k, std::int64_t m) {
    const std::int64_t r = k % m;
    return static_cast<std::size_t>(r < 0 ? r + m : r);
}

// x truncated toward zero to a whole number.
double whole_toward_zero(double x) { return x < 0.0 ? -math::floor(-x) : math::floor(x); }

// Fills `from` with, per company, the run roster position whose data it keeps, or NEW_NAME.
// Equal tickers pair up in order. A cursor follows the old order, so a listing or delisting
// costs one search, not one per name.
void match_tickers(std::span<const std::string> old, std::span<const TickCompany> companies,
                   std::vector<std::size_t>& from) {
    std::vector<unsigned char> is_used(old.size(), 0);
    from.assign(companies.size(), NEW_NAME);
    std::size_t cursor = 0;
    for (std::size_t j = 0; j < companies.size(); ++j) {
        const std::string& ticker = companies[j].ticker;
        std::size_t o = cursor;
        if (o >= old.size() || is_used[o] || old[o] != ticker) {
            o = 0;
            while (o < old.size() && (is_used[o] || old[o] != ticker)) ++o;
        }
        if (o == old.size()) continue;
        is_used[o] = 1;
        from[j] = o;
        cursor = o + 1;
    }
}

// Rebuilds rows of `width` values in the new roster order; a new name, or one whose old row
// is missing, takes `fill`.
template <class T>
void remap_rows(std::vector<T>& values, std::size_t width, std::span<const std::size_t> from,
                const T& fill) {
    std::vector<T> out;
    out.reserve(from.size() * width);
    for (const std::size_t o : from) {
        if (o != NEW_NAME && (o + 1) * width <= values.size()) {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(o * width);
            std::move(first, first + static_cast<std::ptrdiff_t>(width), std::back_inserter(out));
        } else {
            out.insert(out.end(), width, fill);
        }
    }
    values = std::move(out);
}

// Whether participant `index` acts at minute `t`: a crowd at its offset, any other at its
// index within the interval.
bool acts_at(const Participant& participant, std::size_t index, std::uint32_t t) {
    const std::uint32_t phase = t % participant.interval;
    if (participant.kind == ParticipantKind::crowd) return phase == participant.offset;
    return phase == index % participant.interval;
}

// The per-name figures decisions read: price, base size, daily sd and whether to trade it.
void measure_names(const BookContext& context, PopulationScratch& scratch) {
    const std::size_t n = context.roster.size();
    scratch.price.resize(n);
    scratch.base.resize(n);
    scratch.sigma.resize(n);
    scratch.is_tradable.resize(n);
    const double market_sd = math::sqrt(context.market_variance);
    for (std::size_t j = 0; j < n; ++j) {
        const TickCompany& company = context.roster[j];
        const TickStock& stock = company.stock;
        const double p = stock.price;
        const double b =
            market::daily_volume(stock.avg_volume, stock.volume, stock.shares_outstanding);
        // A company without a beta moves one for one with the market.
        const double m = market_sd * stock.beta.value_or(1.0);
        const double s = math::sqrt(m * m + num_max(stock.garch_variance, 0.0));
        scratch.price[j] = p;
        scratch.base[j] = b;
        scratch.sigma[j] = s;
        scratch.is_tradable[j] =
            company.is_active() && p > 0.0 && b > 0.0 && s > 0.0;
    }
}

// A number the population adds to, held within the bounds of its state: positions, cash and
// variances grow with what a day brings and have no bound of their own. No natural run comes
// near them; NaN stays, standing for a value not known yet.
double saturated(double x) {
    return qv::saturated(x, -LARGEST_POPULATION_VALUE, LARGEST_POPULATION_VALUE);
}

// Session start: history rolls, crowds regain exposure, detector owners fold today in.
void start_session(PopulationRun& run, std::int64_t day) {
    const std::size_t n = run.roster.size();
    const std::size_t width = run.width;
    if (width > 0) {
        for (std::size_t j = 0; j < n; ++j) {
            double* row = run.history.data() + j * width;
            std::copy(row + 1, row + width, row);
            row[width - 1] = run.last_prices[j];
        }
    }
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        const Participant& participant = run.participants[i];
        ParticipantState& state = run.states[i];
        if (participant.kind == ParticipantKind::crowd && state.exposure < 1.0) {
            state.exposure = num_min(state.exposure + participant.recover, 1.0);
        }
        if (!run.owns_profiles(i)) continue;
        const std::size_t buckets = bucket_count(participant);
        const double a = half_life_decay(participant.memory);
        for (std::vector<double>& profile : state.profiles) {
            if (profile.empty()) continue;
            double* mean = profile.data();
            double* variance = mean + buckets;
            double* today = variance + buckets;
            for (std::size_t k = 0; k < buckets; ++k) {
                const double d = today[k] - mean[k];
                mean[k] = mean[k] + (1.0 - a) * d;
                variance[k] = saturated(a * (variance[k] + d * (1.0 - a) * d));
                today[k] = 0.0;
            }
        }
    }
    run.last_day = day;
}

// Agents' net flows since the last minute, in base sizes, into today's bucket of every
// detector that owns its profiles. The population's own flows are never observed.
void observe_flows(PopulationRun& run, const BookContext& context, std::uint32_t t) {
    bool has_owner = false;
    for (std::size_t i = 0; i < run.participants.size(); ++i) has_owner |= run.owns_profiles(i);
    if (!has_owner) return;
    for (const AgentFlow& flow : context.book.flows) {
        if (is_label(flow.agent)) continue;
        const double d = flow.bought - flow.sold;
        // A NaN net is no flow to learn from; it would poison the profile for good.
        if (!(std::fabs(d) > 0.0)) continue;
        std::size_t j = 0;
        while (j < run.roster.size() && run.roster[j] != flow.ticker) ++j;
        if (j == run.roster.size()) continue;
        const TickStock& stock = context.roster[j].stock;
        const double b =
            market::daily_volume(stock.avg_volume, stock.volume, stock.shares_outstanding);
        if (!(b > 0.0)) continue;
        for (std::size_t i = 0; i < run.participants.size(); ++i) {
            if (!run.owns_profiles(i)) continue;
            const Participant& participant = run.participants[i];
            const std::size_t buckets = bucket_count(participant);
            std::vector<double>& profile = run.states[i].profiles[j];
            if (profile.empty()) profile.assign(3 * buckets, 0.0);
            const std::size_t k = std::min<std::size_t>(t / participant.bucket, buckets - 1);
            profile[2 * buckets + k] = saturated(profile[2 * buckets + k] + d / b);
        }
    }
}

// crowd_book into `targets` (resized to the roster), ranking in `ranked`; false for none.
bool crowd_targets(const PopulationRun& run, std::size_t index,
                   std::span<const TickCompany> companies,
                   std::vector<std::pair<double, std::uint32_t>>& ranked,
                   std::vector<double>& targets) {
    const Participant& participant = run.participants[index];
    if (participant.kind != ParticipantKind::crowd) return false;
    const ParticipantState& state = run.states[index];
    const std::size_t width = window_width(participant);
    const std::size_t k = width - 1;

    ranked.clear();
    for (std::size_t j = 0; j < companies.size(); ++j) {
        const TickCompany& company = companies[j];
        if (!company.is_active() || !(company.stock.price > 0.0)) continue;
        if ((j + 1) * width > state.window.size()) continue;
        const double w0 = state.window[j * width];
        const double wk = state.window[j * width + k];
        if (!(w0 > 0.0 && wk > 0.0)) continue;
        const double r = wk / w0 - 1.0;
        const double score = participant.signal == CrowdSignal::reversal ? r : -r;
        // Only infinite prices give a NaN score; such a name is not ranked, so the order
        // below stays a strict ordering.
        if (score != score) continue;
        ranked.emplace_back(score, static_cast<std::uint32_t>(j));
    }

    const std::uint64_t c = ranked.size();
    const std::uint64_t top = std::min<std::uint64_t>(c / 2, participant.top_k);
    if (top == 0) return false;
    const std::uint64_t held = std::min<std::uint64_t>(c / 2, top + participant.buffer);

    // Score, then ticker bytes, then roster position: a total order, so the unstable sort
    // gives the stable sort's result without its buffer.
    std::sort(ranked.begin(), ranked.end(), [&companies](const auto& a, const auto& b) {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        const int order = companies[a.second].ticker.compare(companies[b.second].ticker);
        return order != 0 ? order < 0 : a.second < b.second;
    });

    targets.assign(companies.size(), 0.0);
    for (std::uint64_t r = 0; r < c; ++r) {
        const std::uint32_t j = ranked[r].second;
        const double x = j < state.position.size() ? state.position[j] : 0.0;
        if (r < top || (r < held && x > 0.0)) {
            targets[j] = 1.0;
        } else if (r >= c - top || (r >= c - held && x < 0.0)) {
            targets[j] = -1.0;
        }
    }
    return true;
}

// Crowd bookkeeping at its decision minute: the window takes the price, price_pnl marks the
// position, and the stop may cut exposure. Leaves the minute's targets in the scratch.
void book_crowd(PopulationRun& run, std::size_t index, std::span<const TickCompany> companies) {
    const Participant& participant = run.participants[index];
    ParticipantState& state = run.states[index];
    PopulationScratch& scratch = run.scratch;
    const std::size_t width = window_width(participant);
    const std::size_t k = width - 1;
    const std::size_t rows = std::min(companies.size(), state.window.size() / width);
    for (std::size_t j = 0; j < rows; ++j) {
        double* row = state.window.data() + j * width;
        const double previous = row[k];
        std::copy(row + 1, row + width, row);
        const double p = scratch.price[j];
        row[k] = p > 0.0 ? p : NaN;
        const double x = state.position[j];
        if (p > 0.0 && x != 0.0 && previous > 0.0)
            state.price_pnl = saturated(state.price_pnl + x * (p - previous));
    }

    std::vector<double>& targets = scratch.crowd_targets[index];
    const bool has_targets = crowd_targets(run, index, companies, scratch.ranked, targets);
    scratch.has_targets[index] = has_targets;
    if (!(participant.stop > 0.0) || !has_targets) return;
    double gross = 0.0;
    for (std::size_t j = 0; j < targets.size(); ++j) {
        if (targets[j] != 0.0) gross += scratch.price[j] * (scratch.base[j] * participant.size);
    }
    if (!(gross > 0.0)) return;
    state.peak = num_max(state.peak, state.price_pnl);
    if (state.exposure > 0.0 && state.peak - state.price_pnl > participant.stop * gross) {
        state.exposure = 0.0;
        state.peak = state.price_pnl;
        state.stops += 1.0;
    }
}

// The detector's flow signal over buckets lo..hi of one name's profile (3 × buckets values).
double detector_signal(const std::vector<double>& profile, std::int64_t lo, std::int64_t hi,
                       std::size_t buckets) {
    const double* mean = profile.data();
    const double* variance = mean + buckets;
    double signal = 0.0;
    for (std::int64_t k = lo; k <= hi; ++k) {
        const std::size_t b = wrap_bucket(k, static_cast<std::int64_t>(buckets));
        const double m = mean[b];
        const double m2 = m * m;
        const double total = m2 + variance[b];
        if (!(total > 0.0)) continue;
        const double certainty = m2 / total;
        signal += m * (certainty * certainty);
    }
    return signal;
}

// Participant `index`'s decisions at minute t: one queued order per name whose gap to the
// target is wider than the band.
void decide(PopulationRun& run, std::size_t index, const BookContext& context, std::uint32_t t) {
    const Participant& participant = run.participants[index];
    const ParticipantState& state = run.states[index];
    PopulationScratch& scratch = run.scratch;
    const std::size_t n = std::min(run.roster.size(), scratch.price.size());
    const ParticipantKind kind = participant.kind;

    // What the kind reads for every name, worked out once.
    double horizon = 0.0;     // trend, reversion: sqrt(lookback); liquidity: sqrt(h / 390)
    double withdrawal = 0.0;  // liquidity: w
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    std::size_t buckets = 0;
    const std::vector<std::vector<double>>* profiles = nullptr;
    switch (kind) {
        case ParticipantKind::trend:
        case ParticipantKind::reversion:
            if (participant.lookback < 1 || participant.lookback > run.width) return;
            horizon = math::sqrt(static_cast<double>(participant.lookback));
            break;
        case ParticipantKind::liquidity:
            horizon =
                math::sqrt(participant.half_life / static_cast<double>(market::SESSION_MINUTES));
            withdrawal = nan_clamp((participant.vix_stress - context.vix) /
                                       (participant.vix_stress - participant.vix_calm),
                                   0.0, 1.0);
            break;
        case ParticipantKind::detector: {
            const std::int64_t bucket = participant.bucket;
            lo = floor_div(static_cast<std::int64_t>(t) - participant.hold, bucket);
            hi = floor_div(static_cast<std::int64_t>(t) + participant.lead, bucket);
            buckets = bucket_count(participant);
            profiles = &run.states[run.profile_owner[index]].profiles;
            break;
        }
        case ParticipantKind::crowd:
            break;
    }
    const bool has_targets = kind == ParticipantKind::crowd && scratch.has_targets[index];

    for (std::size_t j = 0; j < n; ++j) {
        if (!scratch.is_tradable[j]) continue;
        const double p = scratch.price[j];
        const double b = scratch.base[j];
        const double s = scratch.sigma[j];
        const double full = b * participant.size;
        double target = 0.0;
        switch (kind) {
            case ParticipantKind::trend:
            case ParticipantKind::reversion: {
                const double past = run.history[j * run.width + run.width - participant.lookback];
                if (!(past > 0.0)) continue;
                const double z =
                    nan_clamp(math::log(p / past) / (s * horizon) / participant.scale, -1.0, 1.0);
                target = kind == ParticipantKind::trend ? full * z : -full * z;
                break;
            }
            case ParticipantKind::liquidity: {
                const double level = state.level[j];
                if (level != level) continue;
                const double z = nan_clamp(
                    (math::log(p) - level) / (s * horizon) / participant.scale, -1.0, 1.0);
                target = -full * withdrawal * z;
                break;
            }
            case ParticipantKind::detector: {
                if (j < profiles->size() && !(*profiles)[j].empty()) {
                    const std::vector<double>& profile = (*profiles)[j];
                    const double signal = detector_signal(profile, lo, hi, buckets);
                    target = nan_clamp(b * signal, -full, full);
                }
                break;
            }
            case ParticipantKind::crowd:
                if (has_targets) target = full * scratch.crowd_targets[index][j] * state.exposure;
                break;
        }
        // A NaN target (a NaN VIX, say) trades nothing rather than a full position.
        if (target != target) continue;
        const double gap = target - state.position[j];
        if (!(std::fabs(gap) > full * participant.band)) continue;
        const double limit = participant.rate * b;
        const double q = whole_toward_zero(nan_clamp(gap, -limit, limit));
        if (q == 0.0 || q != q) continue;
        scratch.queue.push_back(QueuedOrder{static_cast<std::uint32_t>(index),
                                            static_cast<std::uint32_t>(j), q});
    }
}

// ((ask − bid) / mid) / s of company j's agent book, or +infinity without a two-sided book.
double measure_spread(const BookContext& context, std::size_t j, double s) {
    const std::optional<OrderBook> book = agent_book_at(context, j, std::nullopt);
    if (!book) return INF;
    const std::optional<double> bid = book->best_bid();
    const std::optional<double> ask = book->best_ask();
    if (!bid || !ask || !(s * s > 0.0) || !(*ask > *bid)) return INF;
    return ((*ask - *bid) / ((*ask + *bid) / 2.0)) / s;
}

// Company j's normalised spread for a detector, through the cache while it is held.
double detector_spread(PopulationRun& run, const BookContext& context, std::size_t j,
                       std::uint32_t t) {
    const double s = run.scratch.sigma[j];
    if (run.spread_cache.size() < 2 * (j + 1)) return measure_spread(context, j, s);
    const double key = day_marker(context.elapsed_days) * SPREAD_SLOTS_PER_DAY +
                       static_cast<double>(t / SPREAD_SLOT_MINUTES);
    double* entry = run.spread_cache.data() + 2 * j;
    if (entry[1] != key) {
        entry[0] = measure_spread(context, j, s);
        entry[1] = key;
    }
    return entry[0];
}

// The queued orders, in queue order, as market orders on the agent book.
void place_orders(PopulationRun& run, const BookContext& context, std::uint32_t t) {
    for (const QueuedOrder& order : run.scratch.queue) {
        const Participant& participant = run.participants[order.participant];
        ParticipantState& state = run.states[order.participant];
        const std::size_t j = order.name;
        const double q = order.quantity;
        if (participant.kind == ParticipantKind::detector) {
            const double x = state.position[j];
            const bool is_opening = x == 0.0 || (q > 0.0) == (x > 0.0);
            if (is_opening && !(detector_spread(run, context, j, t) <= participant.max_spread)) {
                continue;
            }
        }
        const Side side = q > 0.0 ? Side::buy : Side::sell;
        // The order id is never kept: the participants' fills are unrecorded.
        const MeetOrder market_order{
            .owner = run.labels[order.participant],
            .order_id = {},
            .side = side,
            .quantity = std::fabs(q),
            .limit = std::nullopt,
            .price_at_limit = false,
            .refill = false,
            .unrecorded = true,
        };
        const BookMeeting meeting = meet_book_as(context, j, market_order);
        state.orders += 1.0;
        const double sign = side == Side::buy ? 1.0 : -1.0;
        for (const AgentFill& fill : meeting.fills) {
            const double f = fill.quantity;
            const double money = f * fill.price;
            state.position[j] = saturated(state.position[j] + sign * f);
            state.cash[j] = saturated(state.cash[j] - sign * money);
            state.volume[j] = saturated(state.volume[j] + f);
            state.notional[j] = saturated(state.notional[j] + money);
        }
    }
}

void step(PopulationRun& run, const BookContext& context) {
    run.align(context.roster);
    const std::int64_t day = context.elapsed_days;
    if (!run.last_day || day_marker(*run.last_day) != day_marker(day)) start_session(run, day);
    const std::uint32_t t = context.tick;
    observe_flows(run, context, t);

    bool is_anyone_acting = false;
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        is_anyone_acting |= acts_at(run.participants[i], i, t);
    }
    if (!is_anyone_acting) return;

    PopulationScratch& scratch = run.scratch;
    measure_names(context, scratch);
    scratch.crowd_targets.resize(run.participants.size());
    scratch.has_targets.assign(run.participants.size(), 0);
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        const Participant& participant = run.participants[i];
        if (participant.kind == ParticipantKind::crowd && acts_at(participant, i, t)) {
            book_crowd(run, i, context.roster);
        }
    }
    scratch.queue.clear();
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        if (acts_at(run.participants[i], i, t)) decide(run, i, context, t);
    }
    place_orders(run, context, t);
}

}  // namespace

bool PopulationRun::owns_profiles(std::size_t index) const {
    return participants[index].kind == ParticipantKind::detector && profile_owner[index] == index;
}

std::size_t PopulationRun::detector_count() const {
    std::size_t count = 0;
    for (const Participant& participant : participants) {
        count += participant.kind == ParticipantKind::detector ? 1 : 0;
    }
    return count;
}

void PopulationRun::align(std::span<const TickCompany> companies) {
    const bool is_same = roster.size() == companies.size() &&
                         std::equal(roster.begin(), roster.end(), companies.begin(),
                                    [](const std::string& ticker, const TickCompany& company) {
                                        return ticker == company.ticker;
                                    });
    if (is_same) return;

    std::vector<std::size_t> from;
    match_tickers(roster, companies, from);
    const std::size_t kept_prices = last_prices.size();
    remap_rows(last_prices, 1, from, NaN);
    for (std::size_t j = 0; j < from.size(); ++j) {
        const bool is_new = from[j] == NEW_NAME || from[j] >= kept_prices;
        if (is_new) last_prices[j] = companies[j].stock.price;
    }
    remap_rows(history, width, from, NaN);
    if (detector_count() >= 2) {
        remap_rows(spread_cache, 2, from, NaN);
    } else {
        spread_cache.clear();
    }
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const Participant& participant = participants[i];
        ParticipantState& state = states[i];
        remap_rows(state.position, 1, from, 0.0);
        remap_rows(state.cash, 1, from, 0.0);
        remap_rows(state.volume, 1, from, 0.0);
        remap_rows(state.notional, 1, from, 0.0);
        if (participant.kind == ParticipantKind::liquidity) {
            remap_rows(state.level, 1, from, NaN);
        }
        if (owns_profiles(i)) {
            remap_rows(state.profiles, 1, from, std::vector<double>{});
        }
        if (participant.kind == ParticipantKind::crowd) {
            remap_rows(state.window, window_width(participant), from, NaN);
        }
    }
    roster.clear();
    roster.reserve(companies.size());
    for (const TickCompany& company : companies) roster.push_back(company.ticker);
}

std::optional<std::vector<double>> PopulationRun::crowd_book(
    std::size_t participant, std::span<const TickCompany> companies) const {
    if (participant >= participants.size()) return std::nullopt;
    std::vector<std::pair<double, std::uint32_t>> ranked;
    std::vector<double> targets;
    if (!crowd_targets(*this, participant, companies, ranked, targets)) return std::nullopt;
    return targets;
}

void population_step(PopulationRun& run, const BookContext& context, market::MarketStatus phase) {
    if (phase != market::MarketStatus::open) return;
    step(run, context);
}

void population_end_of_minute(PopulationRun& run, std::span<const TickCompany> roster,
                              market::MarketStatus phase) {
    if (phase != market::MarketStatus::open) return;
    const std::size_t n = std::min(run.last_prices.size(), roster.size());
    for (std::size_t j = 0; j < n; ++j) run.last_prices[j] = roster[j].stock.price;
    for (std::size_t i = 0; i < run.participants.size(); ++i) {
        const Participant& participant = run.participants[i];
        if (participant.kind != ParticipantKind::liquidity) continue;
        std::vector<double>& level = run.states[i].level;
        const double a = half_life_decay(participant.half_life);
        const std::size_t names = std::min(level.size(), n);
        for (std::size_t j = 0; j < names; ++j) {
            const double p = roster[j].stock.price;
            if (!(p > 0.0)) continue;
            const double log_price = math::log(p);
            const double old = level[j];
            level[j] = old != old ? log_price : old + (1.0 - a) * (log_price - old);
        }
    }
}

}  // namespace qv
