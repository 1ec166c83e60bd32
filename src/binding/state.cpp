#include "binding/state.h"

#include "binding/record.h"
#include "economy/daily.h"
#include "engine/close.h"
#include "engine/columns.h"
#include "engine/macro.h"
#include "engine/open.h"
#include "invariant.h"
#include "market/calendar.h"
#include "message_format.h"
#include "numeric.h"
#include "out_of_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <variant>

namespace qv::binding {

namespace {

// After a close (which stepped with the engine's closing_day), the counter counts it and the
// engine learns the day the next close will step with.
void count_close(BindingState& state) {
    state.loop.day_count = snapshot::day_count_after_close(state.loop);
    set_closing_day(state.engine, snapshot::day_count_after_close(state.loop));
}

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

// a + b for an unsigned count b (a session's ticks), held within the signed range as the
// core's saturating_add holds a signed sum.
std::int64_t saturating_add_count(std::int64_t a, std::uint64_t b) {
    if (b > static_cast<std::uint64_t>(INT64_TOP)) return INT64_TOP;
    return saturating_add(a, static_cast<std::int64_t>(b));
}

constexpr std::size_t JUMP_SLOT = factor_slot(Factor::jump);

bool any_non_zero(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; });
}

// Room for `more` entries; grows geometrically so appending one at a time stays linear.
void reserve_log(std::vector<LogEntry>& log, std::size_t more) {
    const std::size_t needed = log.size() + more;
    if (log.capacity() >= needed) return;
    log.reserve(std::max(needed, log.capacity() * 2));
}

// Capacity for `needed` values, at least doubling, so a day of many short sessions reallocates
// each path a logarithmic number of times.
void reserve_growing(std::vector<double>& path, std::size_t needed) {
    if (path.capacity() >= needed) return;
    const std::size_t doubled = std::min(path.capacity() * 2, path.max_size());
    path.reserve(std::max(needed, doubled));
}

// The latest row of a tick-major `path` `width` instruments wide; empty when it has none.
std::vector<double> latest_row(const std::vector<double>& path, std::uint64_t width) {
    if (width == 0 || path.size() < width) return {};
    return std::vector<double>(path.end() - static_cast<std::ptrdiff_t>(width), path.end());
}

// Writes `row` back over the latest row of `path`.
void put_latest_row(std::vector<double>& path, const std::vector<double>& row) {
    if (row.empty() || path.size() < row.size()) return;
    std::copy(row.begin(), row.end(), path.end() - static_cast<std::ptrdiff_t>(row.size()));
}

// Where a state stands in its day: the minute count and day counters, every stream's position,
// and each instrument's print and running volume. Every minute of a day moves them, so two
// states of the same day's paths with equal progress stand after the same rows of them. The
// day's label is left out: set_day moves no path, so relabelling and snapshotting again notes
// no new point. Reads the engine in place and hashes with the caller's hasher, so it allocates
// nothing.
Sha256Digest day_progress(const BindingState& state, Sha256& hash) {
    const Engine& engine = state.engine;
    hash.update_u64_be(engine.tick_of_day());
    hash.update_u64_be(state.loop.day_count);
    hash.update_u64_be(state.loop.market_open ? 1 : 0);
    hash.update_u64_be(static_cast<std::uint64_t>(engine.days.elapsed_days));
    for (const GameRng& stream : engine.generators.streams) {
        const RngParts parts = stream.parts();
        hash.update_u64_be(parts.state);
        hash.update_u64_be(parts.increment);
        hash.update_u64_be(parts.uniforms);
        hash.update_u64_be(parts.normals);
        hash.update_u64_be(parts.spare.has_value() ? 1 : 0);
        hash.update_f64_bits(parts.spare.value_or(0.0));
    }
    for (const TickCompany& company : engine.roster) {
        hash.update_f64_bits(company.stock.price);
        hash.update_f64_bits(company.stock.volume);
    }
    for (const RateInstrument& index : engine.rates.instruments) {
        hash.update_f64_bits(index.price);
        hash.update_f64_bits(index.volume);
    }
    return hash.finish();
}

// Empties the day's paths: the next session starts them again.
void empty_day(DayBuffer& day) {
    for_each_day_path(day, [](std::vector<double>& path) { path.clear(); });
    day.ticks = 0;
    day.roster_edited = false;
}

// ---- The open ----

using KeptNode = std::map<std::int64_t, KeptOpen>::node_type;

// Everything an open needs allocated before anything is written.
struct PreparedOpen {
    std::int64_t day = 0;
    KeptNode kept;  // empty outside the explanation window
};

// Holds the parts a kept opening copy leaves out (the window and the copies already kept, the
// recording stores, the day paths and the draw logs' records), putting them back on every way
// out. Held aside rather than emptied in the copy: a copied vector emptied in place keeps its
// allocation, so each kept copy would hold its day's whole draw log.
class HeldAside {
public:
    explicit HeldAside(BindingState& state) : state_(state) {
        day_.instruments = state.day.instruments;
        swap_all();
    }
    ~HeldAside() { swap_all(); }
    HeldAside(const HeldAside&) = delete;
    HeldAside& operator=(const HeldAside&) = delete;

private:
    void swap_all() noexcept {
        std::swap(state_.explanations, explanations_);
        std::swap(state_.recorded, recorded_);
        std::swap(state_.recorded_since_open, recorded_since_open_);
        std::swap(state_.macro_rows, macro_rows_);
        std::swap(state_.book_rows, book_rows_);
        std::swap(state_.day, day_);
        std::swap(state_.day_points, day_points_);
        std::array<GameRng, DRAW_STREAM_COUNT>& streams = state_.engine.generators.streams;
        for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id) {
            if (DrawLog* log = streams[id].log()) std::swap(log->records, draws_[id]);
        }
    }

    BindingState& state_;
    Explanations explanations_;
    std::vector<RecordedDay> recorded_;
    std::size_t recorded_since_open_ = 0;
    std::vector<MacroRow> macro_rows_;
    std::vector<BookRow> book_rows_;
    DayBuffer day_;
    std::vector<DayPoint> day_points_;
    std::array<std::vector<DrawRecord>, DRAW_STREAM_COUNT> draws_;  // stream-id order
};

bool in_window(const Explanations& explanations, std::int64_t day) {
    return explanations.window.has_value() && explanations.window->first <= day &&
           day <= explanations.window->second;
}

PreparedOpen prepare_open(BindingState& state, std::int64_t day) {
    PreparedOpen prepared{.day = day, .kept = {}};
    if (in_window(state.explanations, day)) {
        std::unique_ptr<BindingState> copy;
        {
            const HeldAside aside(state);
            copy = std::make_unique<BindingState>(state);
        }
        std::map<std::int64_t, KeptOpen> staging;
        staging.emplace(day, KeptOpen(std::move(copy), state.order_log.size()));
        prepared.kept = staging.extract(staging.begin());
    }
    reserve_log(state.order_log, 1);
    return prepared;
}

// Moves made between minutes (the open's overnight, fair-value and dividend moves, the close's
// jumps and fair-value shifts) enter the attribution of the day the open last reset, so they
// go on that day's paths, or the truth tape would not sum to the attribution: a close's onto
// the day's latest row and its whole-day recorded copies (record_day_jump), an open's, made
// before the day has a row, into the pending lists until the day's first session lands them on
// its first row. The lists hold only moves no minute of the day has taken: the open drops what
// an earlier day left, and a `tick` drops them, so a day of single ticks and the same day run
// as a session reach one state (and a day begun with ticks has a tape without the open's
// moves).
void take_open_moves(BindingState& state) {
    const DayColumns& moves = state.engine.names.day;
    snapshot::DayLoop& loop = state.loop;
    for (std::vector<double>* pending : pending_lists(loop)) pending->clear();
    if (any_non_zero(moves.overnight_move)) loop.pending_overnight = moves.overnight_move;
    if (any_non_zero(moves.fair_value_move)) loop.pending_fair_value = moves.fair_value_move;
    if (state.engine.params.dividend_payout_share != 0.0 && any_non_zero(moves.dividend_move)) {
        loop.pending_dividend = moves.dividend_move;
    }
}

void commit_open(BindingState& state, PreparedOpen prepared) {
    const std::int64_t day = prepared.day;
    if (!prepared.kept.empty()) {
        state.explanations.kept.erase(day);
        state.explanations.kept.insert(std::move(prepared.kept));
    }
    const auto counter = static_cast<std::int64_t>(state.loop.day_count);
    state.order_log.push_back(log_entry::OpenMarket{.day = day, .carries_day = day != counter});
    empty_day(state.day);
    state.ticks_before_paths = 0;
    state.day_points.clear();
    state.recorded_since_open = state.recorded.size();
    state.clock.reset();
    state.loop.market_open = true;
    qv::set_day(state.engine, day);
    set_elapsed_days(state.engine, counter);
    open_market(state.engine);
    take_open_moves(state);
}

// ---- The fold ----

// Appends values [from, to) of a tape column to `path`; nothing when the column is shorter.
void append_rows(std::vector<double>& path, const std::vector<double>& session, std::size_t from,
                 std::size_t to) {
    if (session.size() < to) return;
    path.insert(path.end(), session.begin() + static_cast<std::ptrdiff_t>(from),
                session.begin() + static_cast<std::ptrdiff_t>(to));
}

// Appends the tape's rows [from, to) to the day's paths, each column onto its path.
void fold_rows(BindingState& state, std::uint64_t from, std::uint64_t to) {
    const SessionBuffer& tape = state.session;
    DayBuffer& day = state.day;
    const auto begin = static_cast<std::size_t>(from * tape.names_per_row);
    const auto end = static_cast<std::size_t>(to * tape.names_per_row);
    append_rows(day.prices, tape.price, begin, end);
    append_rows(day.volumes, tape.volume, begin, end);
    append_rows(day.mispricing_s, tape.mispricing, begin, end);
    append_rows(day.fundamental_value, tape.fundamental, begin, end);
    append_rows(day.anchor_price, tape.anchor, begin, end);
    append_rows(day.shock, tape.shock, begin, end);
    append_rows(day.absorbed, tape.absorbed, begin, end);
    append_rows(day.clamp, tape.clamp, begin, end);
    append_rows(day.repriced, tape.repriced, begin, end);
    if (!tape.unbounded_print.empty()) {
        append_rows(day.unbounded_print, tape.unbounded_print, begin, end);
        append_rows(day.liquidity_share, tape.liquidity_share, begin, end);
    }
    // The tape carries the first eight factors and fair_value_shift; jump, overnight and
    // dividend happen between sessions and arrive only through the pending lists.
    for (std::size_t k = 0; k < factor_slot(Factor::jump); ++k) {
        append_rows(day.factors[k], tape.components[k], begin, end);
    }
    append_rows(day.factors[factor_slot(Factor::fair_value_shift)], tape.components[8], begin,
                end);
}

void fold_written_rows(void* context, const SessionBuffer& tape) {
    SessionFold& fold = *static_cast<SessionFold*>(context);
    if ((tape.ticks - fold.rows) * tape.names_per_row < FOLD_CHUNK_VALUES) return;
    fold_rows(*fold.state, fold.rows, tape.ticks);
    fold.rows = tape.ticks;
}

// Adds `moves` onto the latest row of a tick-major `path` `width` instruments wide.
void add_to_latest_row(std::vector<double>& path, std::uint64_t width,
                       std::span<const double> moves) {
    if (width == 0 || path.size() < width) return;
    const std::size_t row = path.size() - static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < width && k < moves.size(); ++k) path[row + k] += moves[k];
}

// Lands a close's jumps and fair-value shifts on the latest row of `day`. Writes only.
void land_close_moves(DayBuffer& day, std::span<const double> jumps,
                      std::span<const double> fair_value_moves) {
    add_to_latest_row(day.factors[JUMP_SLOT], day.instruments, jumps);
    add_to_latest_row(day.factors[factor_slot(Factor::fair_value_shift)], day.instruments,
                      fair_value_moves);
}

// Pads `path` to `length` and adds `pending` onto the row that starts at `row`, once.
void land_pending(std::vector<double>& path, std::vector<double>& pending, std::size_t row,
                  std::size_t length, std::uint64_t width) {
    path.resize(length, 0.0);
    if (pending.empty()) return;
    for (std::size_t k = 0; k < width && k < pending.size(); ++k) {
        if (row + k < path.size()) path[row + k] += pending[k];
    }
    pending.clear();
}

Refusal not_finite_positive(std::string_view name, double value) {
    return validation_refusal(std::string(name) + " must be finite and positive, got " +
                              render_number(value));
}

}  // namespace

std::uint64_t tape_width(const Engine& engine) {
    return engine.roster.size() + engine.rates.instruments.size();
}

// ---- The state ----

KeptOpen::KeptOpen(std::unique_ptr<BindingState> kept, std::size_t length)
    : state(std::move(kept)), log_length(length) {}
KeptOpen::KeptOpen(const KeptOpen& other)
    : state(other.state ? deep_copy(*other.state) : nullptr), log_length(other.log_length) {}
KeptOpen& KeptOpen::operator=(const KeptOpen& other) {
    KeptOpen copy(other);
    std::swap(state, copy.state);
    log_length = copy.log_length;
    return *this;
}
KeptOpen::KeptOpen(KeptOpen&&) noexcept = default;
KeptOpen& KeptOpen::operator=(KeptOpen&&) noexcept = default;
KeptOpen::~KeptOpen() = default;

BindingState new_state(Engine engine, std::vector<std::string> tickers) {
    return BindingState{.engine = std::move(engine), .tickers = std::move(tickers)};
}

std::unique_ptr<BindingState> deep_copy(const BindingState& state) {
    return std::make_unique<BindingState>(state);
}

// ---- Names ----

RosterNames roster_names(const Engine& engine) {
    RosterNames names;
    names.ids.reserve(engine.roster.size());
    names.sectors.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        names.ids.push_back(company.id);
        names.sectors.push_back(company.sector);
    }
    return names;
}

std::optional<std::string> id_for(const BindingState& state, std::string_view ticker) {
    const auto found = std::find(state.tickers.begin(), state.tickers.end(), ticker);
    const auto position = static_cast<std::size_t>(found - state.tickers.begin());
    if (found == state.tickers.end() || position >= state.engine.roster.size()) {
        return std::nullopt;
    }
    return state.engine.roster[position].id;
}

std::optional<std::string> ticker_for_id(const BindingState& state, std::string_view id) {
    const std::vector<TickCompany>& roster = state.engine.roster;
    const auto found = std::find_if(roster.begin(), roster.end(),
                                    [id](const TickCompany& company) { return company.id == id; });
    const auto position = static_cast<std::size_t>(found - roster.begin());
    if (found == roster.end() || position >= state.tickers.size()) return std::nullopt;
    return state.tickers[position];
}

// ---- Columns ----

namespace {

// A rate index's own value of `field`: an index level is its own fair value, so the
// mispricing fields read 0, and fields an index does not have read NaN.
double rate_value(const RateInstrument& index, snapshot::PriceField field) {
    using snapshot::PriceField;
    switch (field) {
        case PriceField::price: return index.price;
        case PriceField::previous_close: return index.previous_close;
        case PriceField::open: return index.open;
        case PriceField::high: return index.high;
        case PriceField::low: return index.low;
        case PriceField::volume: return index.volume;
        case PriceField::avg_volume: return index.avg_volume;
        case PriceField::market_cap: return index.price * index.units_outstanding;
        case PriceField::maker_inventory: return index.maker_inventory;
        case PriceField::float_shares: return index.units_outstanding;
        case PriceField::mispricing_s:
        case PriceField::mispricing_s_prev_close:
        case PriceField::mispricing_momentum:
        case PriceField::short_interest: return 0.0;
        case PriceField::previous_tick_price:
        case PriceField::last_daily_return:
        case PriceField::garch_variance:
        case PriceField::beta: return NaN;
    }
    return NaN;
}

}  // namespace

std::vector<double> all_column(const Engine& engine, snapshot::PriceField field) {
    std::vector<double> values = column(engine, field);
    values.reserve(values.size() + engine.rates.instruments.size());
    for (const RateInstrument& index : engine.rates.instruments) {
        values.push_back(rate_value(index, field));
    }
    return values;
}

std::vector<double> dividends_padded(const Engine& engine) {
    std::vector<double> values;
    values.reserve(tape_width(engine));
    for (const TickCompany& company : engine.roster) {
        values.push_back(company.stock.dividend ? company.stock.dividend->paid_today : 0.0);
    }
    values.resize(tape_width(engine), 0.0);
    return values;
}

// ---- Checks and texts ----

std::string clock_text(std::int64_t hour, std::int64_t minute) {
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(hour),
                  static_cast<long long>(minute));
    return text;
}

std::optional<Refusal> check_tick_time(std::int64_t hour, std::int64_t minute) {
    if (hour >= 0 && hour < 24 && minute >= 0 && minute < 60) return std::nullopt;
    return validation_refusal("invalid time " + clock_text(hour, minute));
}

Refusal volatility_refusal(double volatility) {
    return validation_refusal("volatility must be finite and not negative, got " +
                              render_number(volatility));
}

std::optional<Refusal> check_day_and_volatility(std::int64_t day_of_week, double volatility) {
    if (day_of_week < 0 || day_of_week > 6) {
        return validation_refusal("day_of_week must be 0 (Sunday) to 6 (Saturday), got " +
                                  std::to_string(day_of_week));
    }
    if (!std::isfinite(volatility) || volatility < 0.0) return volatility_refusal(volatility);
    return std::nullopt;
}

std::optional<Refusal> check_session_start(std::int64_t hour, std::int64_t minute,
                                           std::int64_t day_of_week, double volatility) {
    std::int64_t hour_minutes = 0;
    std::int64_t start = 0;
    if (hour < 0 || minute < 0 ||
        __builtin_mul_overflow(hour, market::MINUTES_PER_DAY / 24, &hour_minutes) ||
        __builtin_add_overflow(hour_minutes, minute, &start) || start >= market::MINUTES_PER_DAY) {
        return validation_refusal("invalid session start " + clock_text(hour, minute) +
                                  ": it must fall between 00:00 and 23:59 (the minute may carry "
                                  "into the hour)");
    }
    return check_day_and_volatility(day_of_week, volatility);
}

std::string repeated_clock_warning(std::int64_t start, std::int64_t previous_end) {
    const auto text = [](std::int64_t minutes) {
        const std::int64_t day = market::MINUTES_PER_DAY;
        const std::int64_t m = ((minutes % day) + day) % day;
        return clock_text(m / 60, m % 60);
    };
    return "run_session started at " + text(start) + " but this day's previous session ran to " +
           text(previous_end) +
           ". The time of day sets the intraday activity profile, so those minutes run a second "
           "time and the day becomes a different market from one continuous session. Start each "
           "session where the last one ended. Pass (9 + m // 60, m % 60) as hour and minute, "
           "where m is 30 plus the ticks already run today.";
}

std::string open_day_refusal(std::int64_t day, std::uint64_t ticks, std::string_view advice) {
    const std::string phrase = ticks == 0   ? std::string("is open")
                               : ticks == 1 ? std::string("has run 1 tick")
                                            : "has run " + std::to_string(ticks) + " ticks";
    return "the market is already open: day " + std::to_string(day) + " " + phrase +
           " and has not closed. " + std::string(advice);
}

// ---- Driving a day ----

bool day_is_open(const BindingState& state) {
    return state.loop.market_open &&
           log_shows_open_day(state.order_log, state.restore_mark, state.open_at_mark);
}

void note_day_point(const BindingState& state) {
    const DayBuffer& day = state.day;
    Sha256 hash;
    const Sha256Digest progress = day_progress(state, hash);
    // The same state noted again (a search snapshots its root each time it returns there) would
    // only repeat the latest point: nothing that moves the day's paths leaves the progress alone.
    if (!state.day_points.empty() && state.day_points.back().progress == progress) return;
    DayPoint point{
        .progress = progress,
        .path_lengths = {},
        .ticks = day.ticks,
        .instruments = day.instruments,
        .roster_edited = day.roster_edited,
        .clock = state.clock,
        .ticks_before_paths = state.ticks_before_paths,
        .pending_repriced = state.engine.names.tick.pending_repriced,
        .remark_returns = {},
        .jump_row = {},
        .fair_value_row = {},
    };
    point.remark_returns.reserve(state.engine.rates.instruments.size());
    for (const RateInstrument& index : state.engine.rates.instruments) {
        point.remark_returns.push_back(index.remark_return);
    }
    for_each_day_path(day, [&](const std::vector<double>& path) {
        point.path_lengths.push_back(path.size());
    });
    reserve_one_more(state.day_points);
    state.day_points.push_back(std::move(point));
}

void rewind_day(BindingState& state, Sha256& hash) {
    std::vector<DayPoint>& points = state.day_points;
    const Sha256Digest progress = day_progress(state, hash);
    const auto found = std::find_if(points.rbegin(), points.rend(), [&](const DayPoint& point) {
        return point.progress == progress;
    });
    if (found == points.rend()) {
        empty_day(state.day);
        points.clear();
        state.clock.reset();
        state.ticks_before_paths = state.engine.tick_of_day();
        return;
    }
    points.erase(found.base(), points.end());
    const DayPoint& point = points.back();
    DayBuffer& day = state.day;
    std::size_t k = 0;
    // The paths only grew since the point, and a close wrote only their latest row.
    for_each_day_path(day, [&](std::vector<double>& path) {
        QV_ASSERT(point.path_lengths[k] <= path.size());
        path.resize(point.path_lengths[k++]);
    });
    put_latest_row(day.factors[JUMP_SLOT], point.jump_row);
    put_latest_row(day.factors[factor_slot(Factor::fair_value_shift)], point.fair_value_row);
    day.ticks = point.ticks;
    day.instruments = point.instruments;
    day.roster_edited = point.roster_edited;
    state.clock = point.clock;
    state.ticks_before_paths = point.ticks_before_paths;
    // The same roster (a restore checks it), so these copy in place.
    std::vector<double>& repriced = state.engine.names.tick.pending_repriced;
    if (repriced.size() == point.pending_repriced.size()) {
        std::copy(point.pending_repriced.begin(), point.pending_repriced.end(), repriced.begin());
    }
    std::vector<RateInstrument>& indices = state.engine.rates.instruments;
    for (std::size_t i = 0; i < indices.size() && i < point.remark_returns.size(); ++i) {
        indices[i].remark_return = point.remark_returns[i];
    }
}

std::uint64_t day_ticks_run(const BindingState& state) {
    return state.ticks_before_paths + state.day.ticks;
}

std::optional<Refusal> check_open(const BindingState& state, std::optional<std::int64_t> day) {
    if (day_is_open(state)) {
        return validation_refusal(open_day_refusal(
            state.engine.days.current_day, day_ticks_run(state),
            "Call close_market() to end it before opening the next day."));
    }
    if (day.has_value() && *day < 0) {
        return validation_refusal("day must be 0 or more, got " + std::to_string(*day) +
                                  ". It numbers the day for the draw log and the fills, and days "
                                  "count from 0.");
    }
    return std::nullopt;
}

void open_market_on(BindingState& state, std::int64_t day) {
    commit_open(state, prepare_open(state, day));
}

void close_market(BindingState& state) {
    const std::vector<double> jumps_before = attribution(state.engine, JUMP_SLOT);
    reserve_log(state.order_log, 1);
    state.order_log.push_back(log_entry::CloseMarket{});
    state.loop.market_open = false;
    state.clock.reset();
    close_day(state.engine);
    count_close(state);
    record_day_jump(state, jumps_before);
}

std::array<std::vector<double>*, 4> pending_lists(snapshot::DayLoop& loop) {
    return {&loop.pending_jump, &loop.pending_overnight, &loop.pending_fair_value,
            &loop.pending_dividend};
}

void record_day_jump(BindingState& state, std::span<const double> jumps_before) {
    DayBuffer& day = state.day;
    if (day.ticks == 0) return;
    std::vector<double> jumps = attribution(state.engine, JUMP_SLOT);
    for (std::size_t i = 0; i < jumps.size() && i < jumps_before.size(); ++i) {
        jumps[i] -= jumps_before[i];
    }
    const std::span<const double> fair_value_moves = state.engine.names.day.close_fair_value_move;
    // A point noted at this row keeps the row as it stood, once: a restore of it closes again.
    const std::vector<double> jump_row = latest_row(day.factors[JUMP_SLOT], day.instruments);
    const std::vector<double> fair_value_row =
        latest_row(day.factors[factor_slot(Factor::fair_value_shift)], day.instruments);
    for (DayPoint& point : state.day_points) {
        if (point.ticks != day.ticks || !point.jump_row.empty()) continue;
        point.jump_row = jump_row;
        point.fair_value_row = fair_value_row;
    }
    land_close_moves(day, jumps, fair_value_moves);
    // A copy recorded before the close (each run_days day is) would otherwise never hold the
    // close's moves: the next open drops what is pending. One with the day's tick count is the
    // whole day; a mid-day copy ends before the row the moves land on, so it stays as it was.
    for (std::size_t k = state.recorded_since_open; k < state.recorded.size(); ++k) {
        DayBuffer& copy = state.recorded[k].paths;
        if (copy.ticks == day.ticks) land_close_moves(copy, jumps, fair_value_moves);
    }
}

TapeWatch fold_watch(SessionFold& fold) { return TapeWatch{&fold_written_rows, &fold}; }

void accumulate_session(BindingState& state, std::vector<double> start_column,
                        std::uint64_t folded_rows) {
    state.live_volume_base = std::move(start_column);
    const SessionBuffer& tape = state.session;
    const std::uint64_t n = tape.ticks;
    if (n == 0) return;
    state.roster_edited_since_session = false;
    DayBuffer& day = state.day;
    if (day.ticks == 0) day.start_volumes.assign(state.live_volume_base.begin(),
                                                 state.live_volume_base.end());
    const std::uint64_t width = tape.names_per_row;
    day.instruments = width;
    day.ticks += n;

    constexpr std::size_t fair_value_slot = factor_slot(Factor::fair_value_shift);
    const std::size_t fair_value_row =
        day.factors[fair_value_slot].size() - static_cast<std::size_t>(folded_rows * width);
    fold_rows(state, folded_rows, n);

    const std::size_t length = day.factors[factor_slot(Factor::reversion)].size();
    snapshot::DayLoop& loop = state.loop;
    land_pending(day.factors[fair_value_slot], loop.pending_fair_value, fair_value_row, length,
                 width);
    const std::pair<Factor, std::vector<double>*> between_sessions[] = {
        {Factor::jump, &loop.pending_jump},
        {Factor::overnight, &loop.pending_overnight},
        {Factor::dividend, &loop.pending_dividend},
    };
    for (const auto& [factor, pending] : between_sessions) {
        std::vector<double>& path = day.factors[factor_slot(factor)];
        land_pending(path, *pending, path.size(), length, width);
    }
}

Refusal tape_refusal(std::string_view argument, std::uint64_t ticks, std::uint64_t width) {
    return validation_refusal(std::string(argument) + " = " + std::to_string(ticks) +
                              " is too many for one session of " + std::to_string(width) +
                              " instruments: its tape would not fit in memory. Run the day as "
                              "several shorter sessions.");
}

std::string tape_shortfall_text(std::string_view call, std::string_view argument,
                               std::uint64_t ticks, std::uint64_t width, std::size_t engines) {
    std::string what = engines == 1 ? "a tape of " : "the tapes of its " +
                                                         std::to_string(engines) + " members, ";
    what += std::to_string(ticks) + " ticks x " + std::to_string(width) + " instruments";
    if (engines != 1) what += " each";
    return out_of_memory_text(call, std::string(argument) + "=" + std::to_string(ticks), what);
}

std::uint64_t tape_path_count(bool counterfactual) { return 18 + (counterfactual ? 2 : 0); }

void reserve_tape_columns(SessionBuffer& tape, bool counterfactual, std::size_t length) {
    for (std::vector<double>* column : {&tape.price, &tape.volume, &tape.mispricing,
                                        &tape.fundamental, &tape.anchor, &tape.shock,
                                        &tape.absorbed, &tape.clamp, &tape.repriced}) {
        column->reserve(length);
    }
    for (std::vector<double>& column : tape.components) column.reserve(length);
    if (counterfactual) {
        tape.unbounded_print.reserve(length);
        tape.liquidity_share.reserve(length);
    }
}

std::optional<Refusal> reserve_tape(BindingState& state, std::uint64_t ticks,
                                    std::string_view call, std::string_view argument) {
    const std::uint64_t width = tape_width(state.engine);
    const bool counterfactual = state.engine.switches.depth_counterfactual;
    const std::uint64_t max_count = std::vector<double>().max_size();
    const auto refused = [&] { return tape_refusal(argument, ticks, width); };
    // With no instrument left the tape has no width, and a huge call would spin holding the
    // engine while writing nothing.
    if (width == 0) return refused();
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(ticks, width, &cells) || cells > max_count) return refused();
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(cells, tape_path_count(counterfactual) * sizeof(double), &bytes)) {
        return refused();
    }
    // Every day path ends at the reversion path's length plus this call's rows.
    const std::uint64_t day_rows = state.day.factors[0].size();
    bool overflows = false;
    for_each_day_path(state.day, [&](const std::vector<double>& path) {
        std::uint64_t needed = 0;
        std::uint64_t path_bytes = 0;
        overflows = overflows ||
                    __builtin_add_overflow(std::max<std::uint64_t>(path.size(), day_rows), cells,
                                           &needed) ||
                    needed > max_count ||
                    __builtin_mul_overflow(needed, sizeof(double), &path_bytes) ||
                    __builtin_add_overflow(bytes, path_bytes, &bytes);
    });
    if (overflows) return refused();

    const auto length = static_cast<std::size_t>(cells);
    try {
        reserve_tape_columns(state.session, counterfactual, length);
        const auto grown = [&](std::size_t size) {
            return std::max<std::size_t>(size, static_cast<std::size_t>(day_rows)) + length;
        };
        for_each_day_path(state.day, [&](std::vector<double>& path) {
            const bool is_counterfactual =
                &path == &state.day.unbounded_print || &path == &state.day.liquidity_share;
            if (!is_counterfactual || counterfactual) reserve_growing(path, grown(path.size()));
        });
        state.day.start_volumes.reserve(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(tape_shortfall_text(call, argument, ticks, width, 1));
    }
    return std::nullopt;
}

std::optional<Refusal> set_day(BindingState& state, std::int64_t day) {
    if (day < 0) {
        return validation_refusal("day must be 0 or more, got " + std::to_string(day) +
                                  ". It numbers the draws and the fills, and days count from 0.");
    }
    reserve_log(state.order_log, 1);
    state.order_log.push_back(log_entry::SetDay{.day = day});
    qv::set_day(state.engine, day);
    return std::nullopt;
}

std::optional<Refusal> keep_explanations(BindingState& state, std::int64_t from_day,
                                         std::int64_t to_day) {
    if (to_day < from_day) {
        return validation_refusal("keep_explanations takes a window, and day " +
                                  std::to_string(to_day) + " is before day " +
                                  std::to_string(from_day));
    }
    state.explanations.window = {from_day, to_day};
    // One day early: the jump a day's truth carries was drawn at the close before it.
    const std::int64_t first = saturating_add(from_day, std::int64_t{-1});
    for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
        enable_draw_log(state.engine, static_cast<DrawStream>(k), first, to_day);
    }
    return std::nullopt;
}

TickOutcome tick(BindingState& state, const TickCall& call) {
    LogEntry entry = log_entry::Tick{
        .hour = call.hour,
        .minute = call.minute,
        .day_of_week = call.day_of_week,
        .volatility = call.volatility,
        .news = call.news_log,
        .order_flow = call.order_flow,
    };
    reserve_log(state.order_log, 1);
    state.order_log.push_back(std::move(entry));
    for (std::vector<double>* pending : pending_lists(state.loop)) pending->clear();
    return qv::tick(state.engine, TickRequest{
                                      .hour = call.hour,
                                      .minute = call.minute,
                                      .day_of_week = call.day_of_week,
                                      .volatility = call.volatility,
                                      .news = call.news,
                                      .news_impacts = call.news_impacts,
                                      .order_flow = call.order_flow,
                                  });
}

std::optional<Refusal> check_session(bool has_order_flow, std::uint64_t ticks, std::int64_t hour,
                                     std::int64_t minute, std::int64_t day_of_week,
                                     double volatility) {
    if (has_order_flow) {
        return validation_refusal(
            "run_session no longer takes order_flow (0.8.5). It held the flow on every tick of "
            "the session, so an agent's fills passed through it were counted once a minute for "
            "the whole step. Pass an agent's trades as fills={ticker: (bought, sold)}, which "
            "reaches the market once, on the session's first tick. Pass flow_per_tick= for a "
            "standing rate of shares a minute held for the whole session, which is what "
            "order_flow= did.");
    }
    if (ticks == 0) return validation_refusal("ticks must be greater than zero");
    return check_session_start(hour, minute, day_of_week, volatility);
}

ClockCheck check_clock(const BindingState& state, const SessionCall& call) {
    const std::int64_t start = call.hour * 60 + call.minute;  // checked: 0..1439
    const std::optional<SessionClock>& clock = state.clock;
    if (!clock.has_value() || !state.loop.market_open || clock->day_of_week != call.day_of_week) {
        return ClockCheck{.start = start, .warning = std::nullopt};
    }
    const std::int64_t end = clock->end_minute;
    std::int64_t days = end / market::MINUTES_PER_DAY;
    if (end % market::MINUTES_PER_DAY < 0) days -= 1;
    const std::int64_t shifted = saturating_add(start, days * market::MINUTES_PER_DAY);
    ClockCheck check{.start = shifted, .warning = std::nullopt};
    if (shifted < end) check.warning = repeated_clock_warning(start, end);
    return check;
}

namespace {

// The per-company lists a session request carries for its close.
void fill_close_inputs(const Engine& engine, SessionPlan& plan) {
    plan.innovation_overrides.assign(engine.roster.size(), std::nullopt);
    plan.sector_base_variances = sector_base_variances(engine);
    plan.start_column.reserve(static_cast<std::size_t>(tape_width(engine)));
}

}  // namespace

void begin_session(BindingState& state, const SessionCall& call, std::int64_t clock_start,
                   SessionPlan& plan) {
    plan.clock_start = clock_start;
    plan.fold.state = &state;
    fill_close_inputs(state.engine, plan);
    LogEntry entry = log_entry::RunSession{
        .hour = call.hour,
        .minute = call.minute,
        .day_of_week = call.day_of_week,
        .ticks = call.ticks,
        .volatility = call.volatility,
        .close_at_end = call.close_at_end,
        .news = call.news_log,
        .flow_per_tick = call.flow_per_tick,
        .fills = call.fills,
    };
    std::optional<PreparedOpen> open;
    if (!state.loop.market_open) {
        open = prepare_open(state, static_cast<std::int64_t>(state.loop.day_count));
    }
    reserve_log(state.order_log, 2);

    if (open.has_value()) commit_open(state, std::move(*open));
    plan.log_index = state.order_log.size();
    state.order_log.push_back(std::move(entry));
    plan.start_column = all_column(state.engine, snapshot::PriceField::volume);
    if (call.close_at_end) plan.jumps_before = attribution(state.engine, JUMP_SLOT);
    plan.request = SessionRequest{
        .band = std::nullopt,
        .news = call.news,
        .news_impacts = call.news_impacts,
        .flow_per_tick = call.flow_per_tick,
        .fills = call.fills,
        .innovation_overrides = plan.innovation_overrides,
        .sector_base_variances = plan.sector_base_variances,
        .hour = static_cast<std::uint64_t>(call.hour),
        .minute = static_cast<std::uint64_t>(call.minute),
        .day_of_week = static_cast<std::uint64_t>(call.day_of_week),
        .ticks = call.ticks,
        .volatility = call.volatility,
        .close_at_end = call.close_at_end,
        .open = false,
    };
}

SessionRun finish_session(BindingState& state, const SessionCall& call, SessionPlan& plan,
                          const Outcome<SessionOutcome>& outcome) {
    // reserve_tape sized the tape first, so only running out of memory can refuse it now.
    if (!outcome) throw std::bad_alloc();
    const bool stopped = outcome.value().status == SESSION_CANCELLED;
    const std::uint64_t ran = stopped ? outcome.value().tick : call.ticks;
    if (stopped) {
        // The log then replays to this very state: the minutes that ran, and no close.
        auto& entry = std::get<log_entry::RunSession>(state.order_log[plan.log_index]);
        entry.ticks = ran;
        entry.close_at_end = false;
    }
    accumulate_session(state, std::move(plan.start_column), plan.fold.rows);
    if (call.close_at_end && !stopped) {
        economy::advance_macro_day_with_shocks(state.engine, state.engine.days.closing_day);
        count_close(state);
        record_day_jump(state, plan.jumps_before);
        state.clock.reset();
    } else {
        state.clock = SessionClock{.day_of_week = call.day_of_week,
                                   .end_minute = saturating_add_count(plan.clock_start, ran)};
    }
    return SessionRun{
        .written = outcome.value().ticks_written,
        .completion = stopped ? Completion::cancelled : Completion::finished,
    };
}

Outcome<UntilRun> run_until(BindingState& state, const UntilCall& call,
                            const CancelHook& cancel) {
    if (!call.above.has_value() && !call.below.has_value()) {
        return validation_refusal(
            "give at least one of above= or below= - a run_until with no condition is just "
            "run_session");
    }
    if (call.above.has_value() && !(std::isfinite(*call.above) && *call.above > 0.0)) {
        return not_finite_positive("above", *call.above);
    }
    if (call.below.has_value() && !(std::isfinite(*call.below) && *call.below > 0.0)) {
        return not_finite_positive("below", *call.below);
    }
    if (call.above.has_value() && call.below.has_value() && *call.above <= *call.below) {
        return validation_refusal("below (" + render_number(*call.below) +
                                  ") must be under above (" + render_number(*call.above) +
                                  ") - an inverted band fires immediately and always");
    }
    if (call.max_ticks == 0) return validation_refusal("max_ticks must be greater than zero");
    if (auto refused =
            check_session_start(call.hour, call.minute, call.day_of_week, call.volatility)) {
        return *std::move(refused);
    }
    const auto found = std::find(state.tickers.begin(), state.tickers.end(), call.ticker);
    if (found == state.tickers.end()) {
        return validation_refusal("no instrument with ticker " + quote_name(call.ticker) +
                                  " in this universe");
    }
    const auto position = static_cast<std::size_t>(found - state.tickers.begin());
    if (position >= state.engine.roster.size()) {
        return validation_refusal(std::string(call.ticker) +
                                  " is a rate index, and run_until stops on an equity's print.");
    }
    SessionPlan plan;
    fill_close_inputs(state.engine, plan);
    if (auto refused = reserve_tape(state, call.max_ticks, "Engine.run_until", "max_ticks")) {
        return *std::move(refused);
    }
    if (!state.loop.market_open) {
        open_market_on(state, static_cast<std::int64_t>(state.loop.day_count));
    }
    plan.start_column = all_column(state.engine, snapshot::PriceField::volume);
    SessionRequest& request = plan.request;
    request.band = RunUntilBand{.below = call.below, .above = call.above, .index = position};
    request.innovation_overrides = plan.innovation_overrides;
    request.sector_base_variances = plan.sector_base_variances;
    request.day_of_week = static_cast<std::uint64_t>(call.day_of_week);
    request.ticks = call.max_ticks;
    request.volatility = call.volatility;
    request.hour = static_cast<std::uint64_t>(call.hour);
    request.minute = static_cast<std::uint64_t>(call.minute);
    plan.fold.state = &state;
    const Outcome<SessionOutcome> outcome =
        qv::run_session(state.engine, plan.request, state.session, cancel, fold_watch(plan.fold));
    if (!outcome) throw std::bad_alloc();
    accumulate_session(state, std::move(plan.start_column), plan.fold.rows);
    const std::uint64_t status = outcome.value().status;
    return UntilRun{
        .fired = status == SESSION_BAND_FIRED ? std::optional<std::uint64_t>(outcome.value().tick)
                                              : std::nullopt,
        .completion = status == SESSION_CANCELLED ? Completion::cancelled : Completion::finished,
    };
}

}  // namespace qv::binding
