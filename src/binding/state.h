#pragma once
// What a Python Engine keeps beside its core engine: its own view of the trading day (the day
// counter, the market-open flag, the session clock, the pending per-name moves, the day's
// accumulated session paths), the order log, the kept opening copies and the recording stores,
// with every rule that drives them. The binding only converts; everything here is plain C++ so
// the rules can be tested without an interpreter.

#include "binding/order_log.h"
#include "cancel_hook.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "market/calendar.h"
#include "market/news.h"
#include "market/price_model.h"
#include "outcome.h"
#include "sha256.h"
#include "snapshot/snapshot.h"
#include "snapshot/value.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::binding {

/// Room for one more entry, growing geometrically so that appending one at a time stays linear.
template <class T>
void reserve_one_more(std::vector<T>& entries) {
    if (entries.capacity() > entries.size()) return;
    entries.reserve(std::max(entries.size() + 1, entries.capacity() * 2));
}

// ---- Day paths ------------------------------------------------------------------------------

/// The day's sessions since the open, folded together. A path holds ticks × instruments values,
/// tick-major (tick t, instrument i at t × instruments + i).
struct DayBuffer {
    std::vector<double> prices;
    std::vector<double> volumes;        // running volume totals after each tick
    std::vector<double> start_volumes;  // one per instrument, before the day's first session
    std::vector<double> mispricing_s;
    std::vector<double> fundamental_value;
    std::vector<double> anchor_price;
    std::array<std::vector<double>, FACTOR_COUNT> factors;  // FACTORS order
    std::vector<double> shock;
    std::vector<double> absorbed;
    std::vector<double> clamp;
    std::vector<double> repriced;
    std::vector<double> unbounded_print;  // only while the depth counterfactual runs
    std::vector<double> liquidity_share;  // only while the depth counterfactual runs
    std::uint64_t ticks = 0;              // ticks folded in since the open
    std::uint64_t instruments = 0;        // width of the last session folded in
    // A roster edit after the day's first tick: its paths then mix instrument grids, so the
    // tables refuse the day.
    bool roster_edited = false;
};

/// Calls visit(path) for every tick-major path of `day` (not start_volumes).
template <class Day, class F>
void for_each_day_path(Day& day, F&& visit) {
    visit(day.prices);
    visit(day.volumes);
    visit(day.mispricing_s);
    visit(day.fundamental_value);
    visit(day.anchor_price);
    for (auto& factor : day.factors) visit(factor);
    visit(day.shock);
    visit(day.absorbed);
    visit(day.clamp);
    visit(day.repriced);
    visit(day.unbounded_print);
    visit(day.liquidity_share);
}

// ---- Recording stores (filled by explicit calls only) ---------------------------------------

/// One recorded day: a copy of the day's paths (its `ticks` and `instruments` included) with the
/// open and dividend columns at the moment of recording, and the label it was recorded under.
struct RecordedDay {
    DayBuffer paths;
    std::vector<double> open;       // the all-instrument open column
    std::vector<double> dividends;  // empty on a model without dividends
    std::uint32_t day = 0;
};

/// One macro row, written with each recorded day; rates as fractions.
struct MacroRow {
    double vix = 0.0;
    double federal_funds_rate = 0.0;
    double corporate_bond_yield = 0.0;
    double inflation_rate = 0.0;
    double unemployment_rate = 0.0;
    double gdp_growth = 0.0;
    double qe_pe_boost = 0.0;
    double fear_greed_index = 0.0;
    double universe_stress = 0.0;
    std::uint32_t day = 0;
};

/// One book level of one instrument at one snapshot.
struct BookRow {
    double price = 0.0;
    double size = 0.0;
    std::uint32_t day = 0;
    std::uint32_t tick = 0;
    std::uint32_t instrument_id = 0;  // on the instrument axis
    std::uint32_t side = 0;           // 0 bids, 1 asks
    std::uint32_t level = 0;          // 0 at the touch
};

// ---- The state ------------------------------------------------------------------------------

/// The day's last session that did not close: its day of week and the minute it ended, counted
/// from midnight of the day the day's first compared session began (may pass 1440).
struct SessionClock {
    std::int64_t day_of_week = 0;
    std::int64_t end_minute = 0;
};

/// Where the day stood when a snapshot left the object: the state's progress (day_progress) and
/// the day's paths, clock and flags then. A restore of that state cuts the day back to it, so
/// the day records as the straight run did. Every point held is a state the day's current
/// paths ran through: points go at each open, and a restore drops those taken after the one it
/// returns to (their rows are abandoned).
struct DayPoint {
    Sha256Digest progress{};
    std::vector<std::size_t> path_lengths;  // for_each_day_path order
    std::uint64_t ticks = 0;
    std::uint64_t instruments = 0;
    bool roster_edited = false;
    std::optional<SessionClock> clock;
    std::uint64_t ticks_before_paths = 0;  // BindingState's, at the point
    // What a restore forgets and this state knew: each company's repricing since its last print
    // and each rate index's remark, which the next print reports.
    std::vector<double> pending_repriced;
    std::vector<double> remark_returns;
    // The latest row of the jump and fair_value_shift paths as the point left it, kept when a
    // close first lands its moves there (empty until then): a restored day closes again.
    std::vector<double> jump_row;
    std::vector<double> fair_value_row;
};

struct BindingState;

/// A whole state as it stood just before a day's open, with the order log's length then.
struct KeptOpen {
    std::unique_ptr<BindingState> state;
    std::size_t log_length = 0;

    KeptOpen(std::unique_ptr<BindingState> kept, std::size_t length);
    KeptOpen(const KeptOpen& other);
    KeptOpen& operator=(const KeptOpen& other);
    KeptOpen(KeptOpen&&) noexcept;
    KeptOpen& operator=(KeptOpen&&) noexcept;
    ~KeptOpen();
};

/// The explanation window (inclusive days) and the opening copies kept inside it, by day.
struct Explanations {
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    std::map<std::int64_t, KeptOpen> kept;
};

/// The copy counter: changed atomically; a copied state starts its own count at 0.
struct CopyCounter {
    // Counted by calls that only read the state (a snapshot, a fork), hence mutable.
    mutable std::atomic<std::uint64_t> count{0};

    CopyCounter() = default;
    CopyCounter(const CopyCounter&) noexcept {}
    CopyCounter& operator=(const CopyCounter&) noexcept {
        count.store(0, std::memory_order_relaxed);
        return *this;
    }
};

/// Everything a Python Engine owns. Copying it is the deep copy of the whole object: the
/// engine, the log, the kept copies and the stores, with a copy counter of 0.
struct BindingState {
    Engine engine;
    std::vector<std::string> tickers{};  // equities in roster order, then the rate indices
    snapshot::DayLoop loop{};            // pending lists, day counter, market-open flag
    std::optional<SessionClock> clock{};
    std::size_t restore_mark = 0;  // log entries before it are not read for an open day
    bool open_at_mark = false;     // the state at the mark held a day no close had ended
    std::vector<LogEntry> order_log{};
    Explanations explanations{};
    DayBuffer day{};
    // Session ticks the day ran before its paths begin: those of a restored day that no noted
    // point held, which the already-open refusal still counts.
    std::uint64_t ticks_before_paths = 0;
    // Noted by a snapshot, which holds the state only shared; the interpreter lock, held for the
    // whole call, keeps two snapshots from noting at once.
    mutable std::vector<DayPoint> day_points{};
    std::vector<double> live_volume_base{};  // the volume column before the latest session
    std::vector<RecordedDay> recorded{};
    // Position in `recorded` of the first copy taken since the latest open or restore: only
    // those can be copies of the day a close ends.
    std::size_t recorded_since_open = 0;
    std::vector<MacroRow> macro_rows{};
    std::vector<BookRow> book_rows{};
    SessionBuffer session{};
    bool roster_edited_since_session = false;  // the live tables' counterpart of roster_edited
    CopyCounter copy_count{};
};

/// A new state around a freshly built engine: closed, day 0, everything empty.
BindingState new_state(Engine engine, std::vector<std::string> tickers);

/// The deep copy (copy counter 0). Throws std::bad_alloc when memory runs out.
std::unique_ptr<BindingState> deep_copy(const BindingState& state);

// ---- Names ----------------------------------------------------------------------------------

/// The equities' company ids and sector keys, in roster order.
struct RosterNames {
    std::vector<std::string> ids;
    std::vector<std::string> sectors;
};
RosterNames roster_names(const Engine& engine);

/// The id of the roster company at `ticker`'s position in the ticker list; none when the
/// ticker is not listed or its position is past the roster.
std::optional<std::string> id_for(const BindingState& state, std::string_view ticker);
/// The ticker at the position of the first roster company whose id is `id`; none when no
/// company carries it or its position is past the ticker list.
std::optional<std::string> ticker_for_id(const BindingState& state, std::string_view id);

// ---- Columns --------------------------------------------------------------------------------

/// One value per instrument: the engine's column for the companies, then each rate index's own
/// value of the field (NaN where an index has none, 0 for the mispricing fields).
std::vector<double> all_column(const Engine& engine, snapshot::PriceField field);
/// The cash dividend each company went ex for at this open (0 without a dividend state), then
/// 0 for each rate index.
std::vector<double> dividends_padded(const Engine& engine);

// ---- Checks and texts -----------------------------------------------------------------------

/// hour and minute, each at least two digits after any sign: "09:30", "-1:30".
std::string clock_text(std::int64_t hour, std::int64_t minute);

/// A tick's time: hour 0 to 23 and minute 0 to 59.
[[nodiscard]] std::optional<Refusal> check_tick_time(std::int64_t hour, std::int64_t minute);
/// The refusal of a volatility that is not finite or is below 0, naming it.
[[nodiscard]] Refusal volatility_refusal(double volatility);
/// day_of_week 0 to 6, then a finite volatility not below 0.
[[nodiscard]] std::optional<Refusal> check_day_and_volatility(std::int64_t day_of_week,
                                                              double volatility);
/// A session start: hour × 60 + minute in 0..1439 without overflow, then the day and volatility.
[[nodiscard]] std::optional<Refusal> check_session_start(std::int64_t hour, std::int64_t minute,
                                                         std::int64_t day_of_week,
                                                         double volatility);

/// The overlapping-session warning for a start and the previous session's end (minutes).
std::string repeated_clock_warning(std::int64_t start, std::int64_t previous_end);

/// The already-open refusal text for day label `day` after `ticks` session ticks.
std::string open_day_refusal(std::int64_t day, std::uint64_t ticks, std::string_view advice);

// ---- Driving a day --------------------------------------------------------------------------

/// Whether a day is open that no close has ended: the log since the restore mark, else the
/// state the mark restored.
bool day_is_open(const BindingState& state);

/// The session ticks the open day has run, for the already-open refusal: its paths' and those
/// a restore left out of them.
std::uint64_t day_ticks_run(const BindingState& state);

/// Notes where the day stands as a snapshot leaves the object (a DayPoint), so a restore of that
/// state can cut the day's paths back to it. Allocates before its first write.
void note_day_point(const BindingState& state);

/// After a restore: cuts the day's paths, flags and clock back to the latest point noted with the
/// restored state's progress, dropping the points after it; when none was, the day's paths start
/// empty (a record then holds the minutes run since the restore), every point goes, and the
/// clock is cleared. `hash` is a fresh hasher made before the restore: nothing here allocates.
void rewind_day(BindingState& state, Sha256& hash);

/// open_market's refusals: a day the log shows open, then a negative day.
[[nodiscard]] std::optional<Refusal> check_open(const BindingState& state,
                                                std::optional<std::int64_t> day);

/// Opens day `day`: keeps an opening copy inside the explanation window, logs the open,
/// empties the day paths, clears the clock, sets the flag, stamps the day and runs the open.
void open_market_on(BindingState& state, std::int64_t day);

/// Logs the close, clears the flag and the clock, counts the day, closes it in the engine
/// (macro step included) and lands the close's moves on the day's paths.
void close_market(BindingState& state);

/// The four pending per-name lists: jump, overnight, fair value, dividend. An empty list has
/// nothing pending.
std::array<std::vector<double>*, 4> pending_lists(snapshot::DayLoop& loop);

/// After a close: adds its jumps and fair-value shifts onto the latest row of the day's paths,
/// the day whose attribution they entered, and onto the latest row of every copy recorded since
/// the latest open or restore that holds as many ticks as the day (a whole-day copy; one taken
/// mid-day stays as it was); a day with no row has no place for them. `jumps_before` is the
/// `jump` attribution taken just before the close: only closes add to it, so the difference is
/// this close's own jumps even when the day closed twice. Allocates before its first write.
void record_day_jump(BindingState& state, std::span<const double> jumps_before);

/// Folds the latest session into the day paths, past its first `folded_rows` rows that a
/// fold_watch already copied, and lands the pending moves on its first row. `start_column`
/// (the volume column before it ran) becomes the live volume base.
void accumulate_session(BindingState& state, std::vector<double> start_column,
                        std::uint64_t folded_rows = 0);

/// The instruments a session's row holds: the companies in roster order, then the rate
/// indices.
std::uint64_t tape_width(const Engine& engine);

/// The refusal of a session of `ticks` rows of `width` instruments whose tape cannot fit,
/// naming the `argument` that asked for it.
Refusal tape_refusal(std::string_view argument, std::uint64_t ticks, std::uint64_t width);

/// The MemoryError text of a session tape that could not be allocated: "{call}({argument}=
/// {ticks}) could not allocate a tape of {ticks} ticks x {width} instruments: memory ran out",
/// or the tapes of all `engines` of a batch.
std::string tape_shortfall_text(std::string_view call, std::string_view argument,
                                std::uint64_t ticks, std::uint64_t width, std::size_t engines);

/// The paths a session's tape holds per cell: nine paths and nine components, and the
/// depth counterfactual's two when it is on.
std::uint64_t tape_path_count(bool counterfactual);

/// Reserves `length` values in every tape column the next session fills; throws
/// std::bad_alloc when the memory is not there, changing no value.
void reserve_tape_columns(SessionBuffer& tape, bool counterfactual, std::size_t length);

/// Reserves the session tape and the day paths for a call of `ticks` rows, so the session and
/// the fold cannot allocate; refuses a tape with no instruments or whose size overflows,
/// naming `argument`. Throws OutOfMemory naming `call` and `argument` when the memory is not
/// there. Changes no value.
[[nodiscard]] std::optional<Refusal> reserve_tape(BindingState& state, std::uint64_t ticks,
                                                  std::string_view call,
                                                  std::string_view argument);

/// The logged `set_day`; refuses a negative day.
[[nodiscard]] std::optional<Refusal> set_day(BindingState& state, std::int64_t day);

/// Stores the window and logs every stream's draws over from_day - 1 to to_day; refuses a
/// window that ends before it starts.
[[nodiscard]] std::optional<Refusal> keep_explanations(BindingState& state,
                                                       std::int64_t from_day,
                                                       std::int64_t to_day);

/// One minute's converted inputs.
struct TickCall {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t day_of_week = 0;
    double volatility = 1.0;
    std::vector<market::NewsEvent> news;
    std::vector<market::NewsImpact> news_impacts;
    std::vector<market::TickerVolume> order_flow;
    std::vector<NewsTriple> news_log;  // `news` in its log form
};

/// Logs and runs one minute (checked by the caller), and drops the pending moves: the minute
/// has taken them but writes no row. The outcome's spans stay valid until the engine's next
/// tick.
TickOutcome tick(BindingState& state, const TickCall& call);

/// A session's converted inputs.
struct SessionCall {
    std::int64_t hour = 9;
    std::int64_t minute = 30;
    std::int64_t day_of_week = 3;
    std::uint64_t ticks = 0;
    double volatility = 1.0;
    bool close_at_end = false;
    std::vector<market::NewsEvent> news;
    std::vector<market::NewsImpact> news_impacts;
    std::vector<market::TickerVolume> flow_per_tick;
    std::vector<market::TickerVolume> fills;
    std::vector<NewsTriple> news_log;
};

/// The session's refusals before its inputs are converted: order_flow given, no ticks, a bad
/// start.
[[nodiscard]] std::optional<Refusal> check_session(bool has_order_flow, std::uint64_t ticks,
                                                   std::int64_t hour, std::int64_t minute,
                                                   std::int64_t day_of_week, double volatility);

/// Where a session starts on the day's clock, and the warning when it repeats minutes.
struct ClockCheck {
    std::int64_t start = 0;  // the start minute in the clock's frame
    std::optional<std::string> warning;
};
ClockCheck check_clock(const BindingState& state, const SessionCall& call);

/// How much of a running session's tape is already in the day's paths: its watch (fold_watch)
/// copies the rows over a chunk at a time while the minutes run, so that no copy of the whole
/// tape waits after the last minute, and accumulate_session copies the rest.
struct SessionFold {
    BindingState* state = nullptr;  // whose tape and day paths
    std::uint64_t rows = 0;         // the tape's first `rows` rows are in the day's paths
};

/// The values a day path gathers on the tape before a fold_watch copies them over: 512 KiB a
/// path, a copy far shorter than the pause Ctrl-C may take to answer and far longer than the
/// call that starts it.
inline constexpr std::uint64_t FOLD_CHUNK_VALUES = std::uint64_t{1} << 16;

/// The watch that folds `fold`'s session into the day's paths as the tape fills, copying
/// nothing until a chunk of rows is waiting. Valid while `fold` lives; the day paths must have
/// room for the whole tape (reserve_tape), so it never allocates.
TapeWatch fold_watch(SessionFold& fold);

/// A session opened and logged, ready for the engine's loop. `request` points into this plan
/// and into the call: neither may move until the loop has run.
struct SessionPlan {
    std::int64_t clock_start = 0;
    std::size_t log_index = 0;  // the session's entry in the order log
    std::vector<double> start_column;
    std::vector<std::optional<double>> innovation_overrides;
    std::vector<double> sector_base_variances;
    std::vector<double> jumps_before;  // `jump` attribution before a closing loop
    SessionRequest request;
    SessionFold fold;
};

/// Prepares every allocation, then opens the day when the flag is clear, logs the call and
/// takes the start column. Call after reserve_tape and check_clock.
void begin_session(BindingState& state, const SessionCall& call, std::int64_t clock_start,
                   SessionPlan& plan);

/// What a session call left.
struct SessionRun {
    std::uint64_t written = 0;  // ticks written to the tape
    Completion completion = Completion::finished;
};

/// Folds the session in, then records the clock or closes the day. A session the cancel hook
/// stopped is made the session of the minutes it ran: its log entry holds those ticks and
/// close_at_end false, the clock ends after them, and the day stays open.
SessionRun finish_session(BindingState& state, const SessionCall& call, SessionPlan& plan,
                          const Outcome<SessionOutcome>& outcome);

/// A whole session after its checks, reservation and clock check; `around(loop)` runs the
/// engine's loop and returns its outcome (the binding releases its lock there). `loop` takes
/// an optional cancel hook, polled between two minutes; without one the session runs to its end.
template <class Around>
SessionRun run_session(BindingState& state, const SessionCall& call, std::int64_t clock_start,
                       Around&& around) {
    SessionPlan plan;
    begin_session(state, call, clock_start, plan);
    const Outcome<SessionOutcome> outcome = around([&](const CancelHook& cancel = CancelHook{}) {
        return qv::run_session(state.engine, plan.request, state.session, cancel,
                               fold_watch(plan.fold));
    });
    return finish_session(state, call, plan, outcome);
}

/// run_until's converted arguments.
struct UntilCall {
    std::string_view ticker;
    std::optional<double> above;
    std::optional<double> below;
    std::uint64_t max_ticks = market::SESSION_MINUTES;
    std::int64_t hour = 9;
    std::int64_t minute = 30;
    std::int64_t day_of_week = 3;
    double volatility = 1.0;
};

/// How a run_until call ended.
struct UntilRun {
    std::optional<std::uint64_t> fired;  // the tick the band fired after; none when it did not
    Completion completion = Completion::finished;
};

/// Runs ticks until the equity's price leaves the band: the tick it fired after, or none when
/// every tick ran. Between two minutes `cancel` is polled, and a stop leaves what a call with
/// max_ticks of the minutes run leaves. Refuses, changing nothing, before it opens the day.
[[nodiscard]] Outcome<UntilRun> run_until(BindingState& state, const UntilCall& call,
                                          const CancelHook& cancel = {});

}  // namespace qv::binding
