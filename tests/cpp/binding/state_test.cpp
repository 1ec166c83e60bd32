/*
 * Checks how a binding's state moves through days, sessions, ticks and closes, and which calls it
 * refuses. Nearly every test builds a fresh small state of three instruments and drives it through
 * open, session and close calls. It then reads the day's paths, the pending moves, the order log
 * or the session clock. A session first reserves its tape, then has its clock checked, then runs;
 * its rows are folded into the day's flat paths, three values to a row. Where two routes should
 * agree, their paths are compared bit for bit, and a small tolerance is used only where a jump has
 * been added to a value.
 */
#include "binding/state.h"

#include "binding/record.h"
#include "binding/snapshot.h"
#include "binding_support.h"
#include "opening_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::binding {
namespace {

// The largest signed value serves as a day label and, halved, as an hour whose minutes would
// overflow. The unsigned one serves for tick counts whose tape size cannot be represented or held.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using test_support::refusal_text;
using test_support::same_bits;
using test_support::small_state;

// Runs one plain session in the order the binding needs: reserve the tape, check the clock, run
// from the start the clock check worked out. Fields not set here, among them `day_of_week`, keep
// the defaults of `SessionCall`. The result is the number of minutes written, so callers can
// compare it with what they asked for.
std::uint64_t session(BindingState& state, std::int64_t hour, std::int64_t minute,
                      std::uint64_t ticks, bool close_at_end = false) {
    SessionCall call;
    call.hour = hour;
    call.minute = minute;
    call.ticks = ticks;
    call.close_at_end = close_at_end;
    // The reservation has to come first because the run writes its rows to the tape. EXPECT rather
    // than ASSERT is used since this function returns a value, and a fatal assertion can only
    // return void.
    EXPECT_FALSE(reserve_tape(state, ticks, "Engine.run_session", "ticks").has_value());
    const ClockCheck clock = check_clock(state, call);
    // The loop is called with no cancel hook, so nothing can stop the session early. Tests of
    // stopping pass their own lambda instead.
    return run_session(state, call, clock.start, [](auto loop) { return loop(); }).written;
}

// Replays the day-driving entries of `log` onto `state` through the calls that wrote them.
void replay(BindingState& state, const std::vector<LogEntry>& log) {
    // Order matters, because an entry acts on the state left by the ones before it. An entry of
    // another kind fails the test instead of being skipped, since a skipped one would make the
    // later comparison meaningless.
    for (const LogEntry& entry : log) {
        if (const auto* open = std::get_if<log_entry::OpenMarket>(&entry)) {
            // An open logged without its own day takes the counter of the state being replayed.
            // That counter is right only because the earlier closes in the log have already been
            // replayed onto it.
            open_market_on(state, open->carries_day ? open->day : state.loop.day_count);
        } else if (const auto* run = std::get_if<log_entry::RunSession>(&entry)) {
            // `session` has no way to pass news, flow or fills, so an entry carrying them would
            // replay as a different session. The assertion leaves `replay` alone, not the test
            // that called it.
            ASSERT_TRUE(run->news.empty() && run->flow_per_tick.empty() && run->fills.empty());
            (void)session(state, run->hour, run->minute, run->ticks, run->close_at_end);
        } else {
            ADD_FAILURE() << "no replay for " << op_name(entry);
        }
    }
}

// Two states agree on the market, the day loop, the day's paths and the session clock.
void expect_same_day(const BindingState& a, const BindingState& b) {
    // The hash covers the state as a whole; the checks after it name which part differs when the
    // two states diverge.
    EXPECT_EQ(state_hash_hex(a), state_hash_hex(b));
    EXPECT_EQ(a.loop.day_count, b.loop.day_count);
    EXPECT_EQ(a.loop.market_open, b.loop.market_open);
    EXPECT_EQ(a.day.ticks, b.day.ticks);
    // The paths of `a` are gathered as pointers, without copying, and the walk over `b` then
    // matches them by position. This relies on `for_each_day_path` visiting the same number of
    // paths in the same order for both days.
    std::vector<const std::vector<double>*> paths;
    for_each_day_path(a.day, [&](const std::vector<double>& path) { paths.push_back(&path); });
    std::size_t k = 0;
    for_each_day_path(b.day, [&](const std::vector<double>& path) {
        EXPECT_TRUE(same_bits(*paths[k], path)) << "day path " << k;
        ++k;
    });
    // This must be fatal: if just one side had a clock, the comparison below would dereference an
    // empty optional.
    ASSERT_EQ(a.clock.has_value(), b.clock.has_value());
    if (a.clock) {
        EXPECT_EQ(a.clock->day_of_week, b.clock->day_of_week);
        EXPECT_EQ(a.clock->end_minute, b.clock->end_minute);
    }
}

TEST(BindingState, ClockTextsPadEachNumberCountingTheSign) {
    // The tail is shared by the refused session starts, so those cases differ only in the time
    // they print.
    const std::string start_tail =
        ": it must fall between 00:00 and 23:59 (the minute may carry into the hour)";
    struct Case {
        const char* name;
        std::optional<Refusal> refusal;
        std::string expected;
    };
    // A tick needs a minute below 60, while a session lets minutes carry: 0 and 1439 is 23:59 and
    // passes, 23 and 60 is 1440 and does not. The sign counts towards the two-character width, so
    // hour -1 prints as -1 and not -01. An hour of I64_MAX / 2 would overflow when multiplied by
    // 60, yet it must be refused with its number intact. Negative zero passes as a volatility
    // because it does not compare below zero.
    const Case cases[] = {
        {"tick minute 60", check_tick_time(9, 60), "invalid time 09:60"},
        {"tick hour 24", check_tick_time(24, 0), "invalid time 24:00"},
        {"tick negative hour", check_tick_time(-1, 30), "invalid time -1:30"},
        {"tick 23:59", check_tick_time(23, 59), "(accepted)"},
        {"session 9 and 90", check_session_start(9, 90, 3, 1.0), "(accepted)"},
        {"session 0 and 1439", check_session_start(0, 1439, 3, 1.0), "(accepted)"},
        {"session 23 and 60", check_session_start(23, 60, 3, 1.0),
         "invalid session start 23:60" + start_tail},
        {"session -1 and 30", check_session_start(-1, 30, 3, 1.0),
         "invalid session start -1:30" + start_tail},
        {"session 24 and 0", check_session_start(24, 0, 3, 1.0),
         "invalid session start 24:00" + start_tail},
        {"session hour overflowing", check_session_start(I64_MAX / 2, 0, 3, 1.0),
         "invalid session start " + std::to_string(I64_MAX / 2) + ":00" + start_tail},
        {"day of week 7", check_session_start(9, 30, 7, 1.0),
         "day_of_week must be 0 (Sunday) to 6 (Saturday), got 7"},
        {"negative zero volatility", check_day_and_volatility(3, -0.0), "(accepted)"},
        {"NaN volatility", check_day_and_volatility(3, std::nan("")),
         "volatility must be finite and not negative, got NaN"},
        {"negative volatility", check_day_and_volatility(3, -0.5),
         "volatility must be finite and not negative, got -0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `refusal_text` gives "(accepted)" for an empty refusal, so accepted and refused cases
        // share one comparison.
        EXPECT_EQ(refusal_text(c.refusal), c.expected);
    }
}

// The end of the last session is held in minutes and can pass 1440, so it is reduced to a time of
// day before the comparison. An end of 23 × 60 + 120 = 1500 becomes 60, or 01:00: a start at 01:00
// resumes there, while 00:30 is earlier and warns. With an end of 960, or 16:00, a start at 09:30
// warns only on the same day of week.
TEST(BindingState, ClockWarningComparesWithinTheDay) {
    struct Case {
        const char* name;
        std::optional<SessionClock> clock;
        std::int64_t hour, minute, day_of_week;
        std::optional<std::string> times;  // "start|end" of the warning, or none
    };
    const Case cases[] = {
        {"first session", std::nullopt, 9, 30, 3, std::nullopt},
        {"repeated start", SessionClock{3, 960}, 9, 30, 3, "09:30|16:00"},
        {"resumes where it ended", SessionClock{3, 960}, 16, 0, 3, std::nullopt},
        {"another day of week", SessionClock{3, 960}, 9, 30, 4, std::nullopt},
        {"past midnight resumes", SessionClock{3, 23 * 60 + 120}, 1, 0, 3, std::nullopt},
        {"past midnight repeats", SessionClock{3, 23 * 60 + 120}, 0, 30, 3, "00:30|01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        // The open flag and the clock are set by hand, so each case reaches its end time without
        // running a session. An end past midnight would otherwise take a long run.
        state.loop.market_open = true;
        state.clock = c.clock;
        SessionCall call;
        call.hour = c.hour;
        call.minute = c.minute;
        call.day_of_week = c.day_of_week;
        const ClockCheck check = check_clock(state, call);
        if (!c.times) {
            EXPECT_FALSE(check.warning.has_value());
            continue;
        }
        ASSERT_TRUE(check.warning.has_value());
        // Both times are five characters wide with the separator at index 5, so the end starts at
        // index 6.
        const std::string start = c.times->substr(0, 5);
        const std::string end = c.times->substr(6);
        // `rfind` with position 0 can match only at the start, which makes this a prefix test. The
        // advice that follows the two times is left unchecked, so its wording can change freely.
        EXPECT_EQ(check.warning->rfind("run_session started at " + start +
                                           " but this day's previous session ran to " + end +
                                           ". ",
                                       0),
                  0u);
    }
}

// Splitting a session must not change the day: the second half continues from the state the first
// left, and its rows are appended after the first's. Both days must therefore hold 390 rows of
// three prices with equal bits.
TEST(BindingState, TwoHalfSessionsFoldLikeOneWholeSession) {
    BindingState whole = small_state();
    BindingState halves = small_state();
    EXPECT_EQ(session(whole, 9, 30, 390), 390u);
    EXPECT_EQ(session(halves, 9, 30, 195), 195u);
    // 195 minutes after 9:30 is 12:45.
    EXPECT_EQ(session(halves, 12, 45, 195), 195u);

    EXPECT_EQ(whole.day.ticks, 390u);
    EXPECT_EQ(halves.day.ticks, 390u);
    EXPECT_EQ(halves.day.instruments, 3u);
    EXPECT_EQ(halves.day.prices.size(), 390u * 3u);
    // The day's start volumes stay those of its first session, so they match here even though the
    // live base checked at the end does not.
    EXPECT_TRUE(same_bits(whole.day.start_volumes, halves.day.start_volumes));
    std::vector<const std::vector<double>*> whole_paths;
    for_each_day_path(whole.day, [&](const std::vector<double>& p) { whole_paths.push_back(&p); });
    std::size_t k = 0;
    for_each_day_path(halves.day, [&](const std::vector<double>& path) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(same_bits(*whole_paths[k], path));
        ++k;
    });
    // The second session's start column replaced the first's, so the two bases differ.
    EXPECT_FALSE(same_bits(whole.live_volume_base, halves.live_volume_base));
}

// The session runs with a hook that notes how much of the day has been folded at each poll.
// Afterwards the day's paths are compared with the tape.
TEST(BindingState, ALongSessionFoldsIntoTheDayWhileItsMinutesRun) {
    // Three chunks of rows and a part: the day's paths take the rows while the minutes run,
    // and end as the tape's rows with the pending moves on the first, as a session folded
    // after its last minute.
    struct DayAtPolls {
        // The observer reads the state through a pointer while the session is changing it. It must
        // stay in place for the whole run, because the hook holds its address.
        const BindingState* state = nullptr;
        std::vector<std::size_t> folded;  // the day's price values at each poll
        CancelHook hook() { return CancelHook{&DayAtPolls::poll, this}; }
        static bool poll(void* self) {
            auto* const seen = static_cast<DayAtPolls*>(self);
            seen->folded.push_back(seen->state->day.prices.size());
            // Returning false lets the session go on; a poll that returns true stops it.
            return false;
        }
    };
    BindingState state = small_state();
    open_market_on(state, 0);
    // Set after the open, because an open drops moves left waiting from before. The three values
    // differ from each other so that a move landing on the wrong company would show.
    state.loop.pending_jump = {0.01, -0.02, 0.03};
    state.loop.pending_fair_value = {0.5, 0.25, 0.125};
    const std::uint64_t width = 3;
    // FOLD_CHUNK_VALUES counts values, not rows. Multiplying before dividing gives
    // FOLD_CHUNK_VALUES + 7 ticks at width 3, which is three full chunks of values and 21 more.
    // The extra seven rows leave a part chunk to be folded at the end.
    const std::uint64_t ticks = 3 * FOLD_CHUNK_VALUES / width + 7;
    SessionCall call;
    call.ticks = ticks;
    ASSERT_FALSE(reserve_tape(state, ticks, "Engine.run_session", "ticks").has_value());
    DayAtPolls seen{.state = &state, .folded = {}};
    const SessionRun ran = run_session(state, call, check_clock(state, call).start,
                                       [&](auto loop) { return loop(seen.hook()); });
    EXPECT_EQ(ran.completion, Completion::finished);
    // The hook is polled between minutes, so a session of n minutes is polled n - 1 times.
    ASSERT_EQ(seen.folded.size(), ticks - 1);
    // After one minute there are three values, short of a chunk, so nothing has been folded yet.
    // By the last poll the three full chunks must be in, which a single fold at the end of the
    // session would fail.
    EXPECT_EQ(seen.folded.front(), 0u);
    EXPECT_GE(seen.folded.back(), 3 * FOLD_CHUNK_VALUES);

    const SessionBuffer& tape = state.session;
    // Comparing just the first ticks × 3 values keeps the check to this session's rows, whatever
    // length the tape's columns have.
    const auto n = static_cast<std::ptrdiff_t>(ticks * width);
    const auto rows = [n](const std::vector<double>& column) {
        return std::vector<double>(column.begin(), column.begin() + n);
    };
    EXPECT_EQ(state.day.ticks, ticks);
    EXPECT_TRUE(same_bits(state.day.prices, rows(tape.price)));
    EXPECT_TRUE(same_bits(state.day.volumes, rows(tape.volume)));
    EXPECT_TRUE(same_bits(state.day.repriced, rows(tape.repriced)));
    EXPECT_TRUE(same_bits(state.day.factors[0], rows(tape.components[0])));
    // The tape holds the fair value moves of the minutes themselves, without the pending ones.
    // Those are added to the first row below to build the column the day should hold.
    std::vector<double> fair_value = rows(tape.components[8]);
    const std::vector<double>& jump = state.day.factors[factor_slot(Factor::jump)];
    ASSERT_EQ(jump.size(), ticks * width);
    // Four values are enough to show where the moves end: the first three are row 0, and the
    // fourth is the first company of row 1, which must get nothing.
    EXPECT_EQ(std::vector<double>(jump.begin(), jump.begin() + 4),
              (std::vector<double>{0.01, -0.02, 0.03, 0.0}));
    const std::vector<double> pending_fair_value = {0.5, 0.25, 0.125};
    for (std::size_t k = 0; k < width; ++k) fair_value[k] += pending_fair_value[k];
    EXPECT_TRUE(same_bits(state.day.factors[factor_slot(Factor::fair_value_shift)], fair_value));
}

// Two sessions of two minutes give four rows, or 12 values for each factor. The first fold must
// use up the pending lists; if they stayed, the moves would appear again at index 6, where the
// second session starts.
TEST(BindingState, PendingMovesLandOnceOnTheNextSessionsFirstRow) {
    BindingState state = small_state();
    open_market_on(state, 0);
    state.loop.pending_jump = {0.01, -0.02, 0.03};
    // A list shorter than the roster is accepted: the first company takes 0.5 and the others take
    // zero.
    state.loop.pending_overnight = {0.5};
    EXPECT_EQ(session(state, 9, 30, 2), 2u);
    EXPECT_EQ(session(state, 9, 32, 2), 2u);

    const std::vector<double>& jump = state.day.factors[factor_slot(Factor::jump)];
    const std::vector<double>& overnight = state.day.factors[factor_slot(Factor::overnight)];
    const std::vector<double> expected_jump = {0.01, -0.02, 0.03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<double> expected_overnight = {0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(jump, expected_jump);
    EXPECT_EQ(overnight, expected_overnight);
    EXPECT_TRUE(state.loop.pending_jump.empty());
    EXPECT_TRUE(state.loop.pending_overnight.empty());
    // A factor with nothing pending still gets a value for each row, so the factor paths stay
    // aligned by index.
    EXPECT_EQ(state.day.factors[factor_slot(Factor::dividend)].size(), 12u);
}

// A state whose every close moves each company with a mispricing by a market jump of `jump`
// (no company jumps, no compensation), of which fair value takes `fair_value_share`.
BindingState jumping_state(double jump, double fair_value_share) {
    BindingState state = small_state();
    ModelParams& p = state.engine.params;
    // The spread is zero, so a market jump has exactly the size given. The company jumps, the
    // compensation and the news share are zero too, which lets the tests predict a close's effect
    // as a plain multiple of `jump`.
    p.jump_intensity_market = 1.0;
    p.jump_vix_coupling = 0.0;
    p.jump_mean_market = jump;
    p.jump_sigma_market = 0.0;
    p.jump_mean_compensated = 0.0;
    p.jump_intensity_idio = 0.0;
    p.fair_value_news_share = 0.0;
    p.fair_value_market_share = fair_value_share;
    p.fair_value_market_vol_cap = 0.0;
    return state;
}

// The day runs as two sessions of one minute, so indices 0 to 2 are the earlier row and 3 to 5 the
// latest. That separates a move landing on the right row from one landing on the first.
TEST(BindingState, ACloseLandsItsOwnMovesOnTheLatestRowOfItsDay) {
    // Each route closes the day after two rows. A close moves each mispricing by the jump J
    // (far inside the cap here) and fair value takes m × J of it back, so each close adds J to
    // the latest row's `jump` and -m × J to its `fair_value_shift` (up to rounding of s + J - s),
    // and nothing waits for the next day.
    struct Case {
        const char* name;
        double fair_value_share;  // m
        bool closing_session;
        int closes;  // close_market calls after the sessions, with no open between
    };
    // The last case closes twice, by its session and then by `close_market` with no open between.
    // Its latest row must gain 2 × 0.01 = 0.02 in `jump` and -2 × 0.25 × 0.01 = -0.005 in
    // `fair_value_shift`.
    const Case cases[] = {
        {"close_market", 0.0, false, 1},
        {"closing session", 0.0, true, 0},
        {"fair value takes a share", 0.25, false, 1},
        {"a second close lands only its own jumps", 0.25, true, 1},
    };
    constexpr double J = 0.01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = jumping_state(J, c.fair_value_share);
        open_market_on(state, 0);
        EXPECT_EQ(session(state, 9, 30, 1), 1u);
        // Taken by value, because the next session appends to the day's vector and may move its
        // storage.
        const std::vector<double> shift_before = state.day.factors[factor_slot(
            Factor::fair_value_shift)];
        EXPECT_EQ(session(state, 9, 31, 1, c.closing_session), 1u);
        // The tape holds just the latest session, one row here, so its first three values are the
        // fair value moves of that minute before a close adds to them.
        const std::vector<double> shift_session(
            state.session.components[8].begin(), state.session.components[8].begin() + 3);
        for (int k = 0; k < c.closes; ++k) close_market(state);

        // A closing session closes once by itself, on top of the explicit calls.
        const int closes = c.closes + (c.closing_session ? 1 : 0);
        const std::vector<double>& jump = state.day.factors[factor_slot(Factor::jump)];
        const std::vector<double>& shift =
            state.day.factors[factor_slot(Factor::fair_value_shift)];
        ASSERT_EQ(jump.size(), 6u);
        ASSERT_EQ(shift.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i) {
            // Were a mispricing within 2J of the cap, the cap could cut a jump short and the
            // expected multiples of J would not hold. This guards the numbers below if the small
            // state is ever changed.
            EXPECT_LT(std::fabs(state.engine.roster[i].stock.mispricing_s.value()),
                      state.engine.params.mispricing_cap - 2 * J);
            EXPECT_EQ(jump[i], 0.0);
            EXPECT_EQ(shift[i], shift_before[i]);
            EXPECT_NEAR(jump[3 + i], closes * J, 1e-15);
            EXPECT_NEAR(shift[3 + i] - shift_session[i], -closes * c.fair_value_share * J, 1e-15);
        }
        // A move still waiting here would land a second time, on the first row of the next
        // session.
        for (std::vector<double>* pending : pending_lists(state.loop)) {
            EXPECT_TRUE(pending->empty());
        }
    }
}

// The copy each case checks is labelled 9; other copies carry other labels.
constexpr std::uint32_t CHECKED = 9;

// Leaves the day open with one row run and copied, so that a later minute makes the live day
// longer than the copy.
void one_row_recorded(BindingState& state) {
    open_market_on(state, 0);
    (void)session(state, 9, 30, 1);
    record(state, CHECKED);
}

// The two rows come from two sessions, and the copy is taken before any close, so the close's
// moves have to reach it afterwards.
void two_rows_recorded(BindingState& state) {
    open_market_on(state, 0);
    (void)session(state, 9, 30, 1);
    (void)session(state, 9, 31, 1);
    record(state, CHECKED);
}

// Restores a snapshot of the present moment, so the state stays where it is and the restore itself
// is the one thing that happened. A failed assertion ends this helper but not the calling test.
void restore_here(BindingState& state) {
    ASSERT_FALSE(restore_state(state, handed_snapshot(state)).has_value());
}

TEST(BindingState, ACloseLandsItsMovesOnTheWholeDayCopiesRecordedSinceTheOpen) {
    // As above, every close adds J to the latest row's `jump` and -m × J to its
    // `fair_value_shift`. The checked copy is taken at the end of `before`; `after` runs the
    // rest of the day and its closes. A copy that takes them must then hold the live day's
    // paths; one that does not keeps its rows as recorded.
    struct Case {
        const char* name;
        // Plain function pointers are enough, since the helpers are free functions and the lambdas
        // in the table capture nothing.
        void (*before)(BindingState&);
        void (*after)(BindingState&);
        int closes_landed;  // closes whose moves the checked copy must hold
        bool same_as_live;  // the checked copy is of the live day, closes and all
    };
    const Case cases[] = {
        {"recorded after the day's last session", two_rows_recorded,
         [](BindingState& s) { close_market(s); }, 1, true},
        {"recorded twice",
         [](BindingState& s) {
             two_rows_recorded(s);
             // Both copies carry the checked label, and both must take the close. The last block
             // of the loop looks at each of them, not just the latest.
             record(s, CHECKED);
         },
         [](BindingState& s) { close_market(s); }, 1, true},
        {"closed twice", two_rows_recorded,
         [](BindingState& s) {
             close_market(s);
             close_market(s);
         },
         2, true},
        {"recorded mid-day", one_row_recorded,
         [](BindingState& s) {
             (void)session(s, 9, 31, 1);
             // By now the day has two rows and the copy one. The close's moves belong to a row the
             // copy does not hold, so adding them to its last row would be wrong.
             close_market(s);
         },
         0, false},
        {"recorded before a closing session", one_row_recorded,
         [](BindingState& s) { (void)session(s, 9, 31, 1, true); }, 0, false},
        {"recorded before a restore", two_rows_recorded,
         [](BindingState& s) {
             // Copies recorded before a restore no longer count as copies of the live day, even
             // though this restore changes nothing else. A copy made after the restore does count,
             // as the next case shows.
             restore_here(s);
             close_market(s);
         },
         0, false},
        {"recorded after a restore",
         [](BindingState& s) {
             open_market_on(s, 0);
             (void)session(s, 9, 30, 2);
             restore_here(s);
             record(s, CHECKED);
         },
         [](BindingState& s) { close_market(s); }, 1, true},
        {"the previous day's copy, as many ticks long",
         [](BindingState& s) {
             two_rows_recorded(s);
             close_market(s);
         },
         [](BindingState& s) {
             // The new day is also two rows long, so comparing lengths could not tell the old copy
             // from a copy of this day. The open has to be what separates them.
             open_market_on(s, 1);
             (void)session(s, 9, 30, 2);
             close_market(s);
         },
         0, false},
        {"recorded after clearing an earlier day's copy",
         [](BindingState& s) {
             two_rows_recorded(s);
             close_market(s);
             open_market_on(s, 1);
             (void)session(s, 9, 30, 2);
             // Clearing shortens the list, so the new copy takes index 0, where the earlier day's
             // copy stood at the open. It must still be recognised as recorded since that open.
             clear_recording(s);
             record(s, CHECKED);
         },
         [](BindingState& s) { close_market(s); }, 1, true},
    };
    constexpr double J = 0.01;
    constexpr double m = 0.25;
    constexpr std::size_t jump_slot = factor_slot(Factor::jump);
    constexpr std::size_t shift_slot = factor_slot(Factor::fair_value_shift);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = jumping_state(J, m);
        c.before(state);
        // Copied by value before `after` runs, since the closes write to the recorded copy in
        // place. The differences below are measured against this.
        const DayBuffer recorded = state.recorded.back().paths;
        c.after(state);
        ASSERT_EQ(state.recorded.back().day, CHECKED);
        const DayBuffer& copy = state.recorded.back().paths;
        ASSERT_EQ(copy.ticks, recorded.ticks);
        ASSERT_EQ(copy.factors[jump_slot].size(), 3 * copy.ticks);
        // The other factors must come through a close bit for bit, whether or not the copy takes
        // the moves.
        for (std::size_t k = 0; k < FACTOR_COUNT; ++k) {
            if (k == jump_slot || k == shift_slot) continue;
            EXPECT_TRUE(same_bits(copy.factors[k], recorded.factors[k])) << FACTORS[k];
        }
        // Index of the first company in the copy's last row: 3 for a copy of two rows, 0 for a
        // copy of one, in which case the loop over earlier rows does nothing.
        const std::size_t latest = 3 * (copy.ticks - 1);
        for (std::size_t i = 0; i < latest; ++i) {
            EXPECT_EQ(copy.factors[jump_slot][i], recorded.factors[jump_slot][i]);
            EXPECT_EQ(copy.factors[shift_slot][i], recorded.factors[shift_slot][i]);
        }
        for (std::size_t i = latest; i < latest + 3; ++i) {
            EXPECT_NEAR(copy.factors[jump_slot][i] - recorded.factors[jump_slot][i],
                        c.closes_landed * J, 1e-15);
            EXPECT_NEAR(copy.factors[shift_slot][i] - recorded.factors[shift_slot][i],
                        -c.closes_landed * m * J, 1e-15);
        }
        // The tolerance above would let a tiny change through, so a copy that takes no close is
        // also held to equal bits.
        if (c.closes_landed == 0) {
            EXPECT_TRUE(same_bits(copy.factors[jump_slot], recorded.factors[jump_slot]));
            EXPECT_TRUE(same_bits(copy.factors[shift_slot], recorded.factors[shift_slot]));
        }
        if (c.same_as_live) {
            for (const RecordedDay& each : state.recorded) {
                if (each.day != CHECKED) continue;
                for (std::size_t k = 0; k < FACTOR_COUNT; ++k) {
                    EXPECT_TRUE(same_bits(each.paths.factors[k], state.day.factors[k]))
                        << FACTORS[k];
                }
            }
        }
    }

    // Whole days: each day's copy, recorded before its close, ends as that day's paths.
    BindingState state = jumping_state(J, m);
    DaysCall call;
    call.days = 2;
    call.ticks_per_day = 3;
    ASSERT_FALSE(check_days(state, call).has_value());
    std::vector<DayBuffer> live_days;
    // The callback runs once a day and saves that day's paths, since the next open starts them
    // afresh. Returning true lets the run go on to the next day.
    ASSERT_TRUE(run_days(state, call, [](auto loop) { return loop(); }, [&] {
        live_days.push_back(state.day);
        return true;
    }));
    ASSERT_EQ(state.recorded.size(), 2u);
    for (std::size_t d = 0; d < 2; ++d) {
        for (std::size_t k = 0; k < FACTOR_COUNT; ++k) {
            EXPECT_TRUE(same_bits(state.recorded[d].paths.factors[k], live_days[d].factors[k]))
                << d << " " << FACTORS[k];
        }
        // Three ticks of three companies put the last row at index 6, where the first company's
        // jump must have landed.
        EXPECT_NEAR(state.recorded[d].paths.factors[jump_slot][6], J, 1e-15);
    }
}

// Pending moves wait for a session's first row, but an open or a tick makes them stale. The
// session after each step must then start with zeros, not with moves from before.
TEST(BindingState, PendingMovesLeftByAnEarlierDayOrTakenByATickAreDropped) {
    struct Case {
        const char* name;
        void (*step)(BindingState&);
    };
    const Case cases[] = {
        {"the next open", [](BindingState& state) { open_market_on(state, 1); }},
        {"a tick",
         [](BindingState& state) {
             TickCall call;
             call.hour = 9;
             call.minute = 30;
             call.day_of_week = 3;
             (void)tick(state, call);
         }},
        {"a closed minute's tick",
         [](BindingState& state) {
             TickCall call;
             // The hour and minute are left at their defaults: day 0 is a Sunday, so the market is
             // closed for this tick. The pending moves are dropped all the same.
             call.day_of_week = 0;
             (void)tick(state, call);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = jumping_state(0.0, 0.0);  // an open that moves nothing
        open_market_on(state, 0);
        state.loop.pending_jump = {0.01, -0.02, 0.03};
        state.loop.pending_overnight = {0.5, 0.0, 0.0};
        state.loop.pending_fair_value = {0.0, 0.1, 0.0};
        state.loop.pending_dividend = {0.0, 0.0, -0.2};
        c.step(state);
        for (std::vector<double>* pending : pending_lists(state.loop)) {
            EXPECT_TRUE(pending->empty());
        }
        // One minute gives one row, and the factors below must hold exactly three values. So the
        // ticks in the cases above must add no row to the day's paths.
        EXPECT_EQ(session(state, 9, 31, 1), 1u);
        // The fair value shift is left out because a session's own minutes write to it, so it need
        // not be zero here.
        for (const Factor factor : {Factor::jump, Factor::overnight, Factor::dividend}) {
            EXPECT_EQ(state.day.factors[factor_slot(factor)], std::vector<double>(3, 0.0));
        }
    }
}

// Stopping must leave a state that a shorter session could have produced. The test checks the
// loop, the log and the clock one by one, then replays the log onto a fresh state and compares the
// two.
TEST(BindingState, AStoppedSessionIsTheSessionOfTheMinutesItRan) {
    struct Case {
        const char* name;
        std::uint64_t stop_at;
        bool close_at_end;
    };
    const Case cases[] = {
        {"after the first minute", 1, false},
        {"mid-session", 6, false},
        {"a closing session, which does not close", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        SessionCall call;
        call.hour = 9;
        call.minute = 30;
        call.day_of_week = 3;
        call.ticks = 20;
        call.close_at_end = c.close_at_end;
        ASSERT_FALSE(reserve_tape(state, call.ticks, "Engine.run_session", "ticks").has_value());
        const ClockCheck check = check_clock(state, call);
        // The poll comes after a minute has run, so stopping at poll n leaves n minutes written.
        test::StopAtPoll counter{.stop_at = c.stop_at};
        const SessionRun ran = run_session(state, call, check.start,
                                           [&](auto loop) { return loop(counter.hook()); });
        EXPECT_EQ(ran.completion, Completion::cancelled);
        EXPECT_EQ(ran.written, c.stop_at);
        EXPECT_EQ(state.day.ticks, c.stop_at);
        // A stopped session does not close even when asked to: the counter stays at 0, the market
        // stays open and the rates are not marked closed.
        EXPECT_EQ(state.loop.day_count, 0u);
        EXPECT_TRUE(state.loop.market_open);
        EXPECT_FALSE(state.engine.rates.closed_since_open);

        // The log says what ran: the open, then the session of the minutes run, unclosed.
        ASSERT_EQ(state.order_log.size(), 2u);
        EXPECT_EQ(op_name(state.order_log[0]), "open_market");
        const auto& logged = std::get<log_entry::RunSession>(state.order_log[1]);
        EXPECT_EQ(logged.ticks, c.stop_at);
        EXPECT_FALSE(logged.close_at_end);
        EXPECT_EQ(logged.hour, 9);
        EXPECT_EQ(logged.minute, 30);

        // The clock ends after the minutes run, so the day resumes there without a warning.
        ASSERT_TRUE(state.clock.has_value());
        // 9:30 is minute 570, so a stop after 6 minutes ends the clock at 576, or 09:36. Resuming
        // at 09:36 gives no warning, and one minute earlier does.
        EXPECT_EQ(state.clock->end_minute, 570 + static_cast<std::int64_t>(c.stop_at));
        SessionCall resumed = call;
        resumed.minute = 30 + static_cast<std::int64_t>(c.stop_at);
        EXPECT_FALSE(check_clock(state, resumed).warning.has_value());
        resumed.minute -= 1;
        EXPECT_TRUE(check_clock(state, resumed).warning.has_value());

        BindingState replayed = small_state();
        // The replay sets no day of week, while the call above sets 3, and the comparison includes
        // the clock's day. The default of `SessionCall` therefore has to agree with the value used
        // here.
        replay(replayed, state.order_log);
        expect_same_day(state, replayed);
    }
}

// A stop at the fifth poll is compared with a run that was asked for five minutes from the start.
TEST(BindingState, AStoppedRunUntilLeavesWhatOneOfTheMinutesItRanLeaves) {
    BindingState stopped = small_state();
    UntilCall call;
    call.ticker = stopped.tickers[0];
    // The threshold is far beyond any price the small state reaches in 20 minutes, so the run can
    // end only by its limit or by the stop.
    call.above = 1e12;
    call.max_ticks = 20;
    test::StopAtPoll counter{.stop_at = 5};
    const Outcome<UntilRun> ran = run_until(stopped, call, counter.hook());
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran.value().completion, Completion::cancelled);
    EXPECT_FALSE(ran.value().fired.has_value());
    EXPECT_EQ(stopped.day.ticks, 5u);
    ASSERT_EQ(stopped.order_log.size(), 1u);  // only its open
    // `run_until` adds rows to the day but sets no session clock and writes no session entry,
    // unlike `run_session`.
    EXPECT_FALSE(stopped.clock.has_value());

    BindingState asked = small_state();
    // The same call is reused with just its limit lowered. Its ticker came from the other state,
    // which works because both states are built alike.
    call.max_ticks = 5;
    const Outcome<UntilRun> plain = run_until(asked, call);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().completion, Completion::finished);
    expect_same_day(stopped, asked);
}

// `accumulate_session` is called directly, with no tape rows behind it. There is no first row for
// the pending jump to land on, so it must keep waiting and not be lost.
TEST(BindingState, ASessionOfNoTicksOnlyReplacesTheStartColumn) {
    BindingState state = small_state();
    open_market_on(state, 0);
    state.loop.pending_jump = {0.25};
    accumulate_session(state, {1.0, 2.0, 3.0});
    EXPECT_EQ(state.live_volume_base, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(state.day.ticks, 0u);
    EXPECT_TRUE(state.day.prices.empty());
    EXPECT_EQ(state.loop.pending_jump, std::vector<double>{0.25});
}

TEST(BindingState, TheStoredNewsTripleSurvivesACopy) {
    BindingState state = small_state();
    TickCall call;
    call.hour = 9;
    call.minute = 30;
    call.day_of_week = 3;
    // The strings are built for this call alone, so the log entry has to keep its own.
    call.news_log = {NewsTriple{std::string("X"), std::string("technology"), 0.1}};
    (void)tick(state, call);
    const std::unique_ptr<BindingState> copy = deep_copy(state);
    // Clearing the original's log destroys its strings. If the copy merely referred to them, the
    // reads below would be of freed memory.
    state.order_log.clear();
    ASSERT_EQ(copy->order_log.size(), 1u);
    const auto& entry = std::get<log_entry::Tick>(copy->order_log[0]);
    ASSERT_EQ(entry.news.size(), 1u);
    EXPECT_EQ(std::get<0>(entry.news[0]), std::optional<std::string>("X"));
    EXPECT_EQ(std::get<1>(entry.news[0]), std::optional<std::string>("technology"));
    EXPECT_EQ(std::get<2>(entry.news[0]), 0.1);
    EXPECT_EQ(op_name(copy->order_log[0]), "tick");
}

// The size check has to hold up at each stage of its own arithmetic, and must come before any
// allocation.
TEST(BindingState, ATapeThatCannotFitIsRefusedAndChangesNothing) {
    BindingState state = small_state();
    const std::string tail =
        " is too many for one session of 3 instruments: its tape would not fit in memory. Run "
        "the day as several shorter sessions.";
    struct Case {
        const char* name;
        std::uint64_t ticks;
        const char* argument;
    };
    // With three instruments, U64_MAX × 3 wraps. U64_MAX / 3 times 3 is exactly U64_MAX, which
    // fits as a count but is more values than a vector can hold. Divided by 8 again, a single
    // column of doubles would still need 2^64 - 16 bytes.
    const Case cases[] = {
        {"product overflows", U64_MAX, "ticks"},
        {"past the largest vector", U64_MAX / 3, "max_ticks"},
        {"bytes overflow", U64_MAX / 3 / 8, "ticks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Refusal> refused =
            reserve_tape(state, c.ticks, "Engine.run_session", c.argument);
        // The text names the argument the caller passed in, so a refusal speaks of `ticks` or
        // `max_ticks` as the case may be.
        EXPECT_EQ(refusal_text(refused),
                  std::string(c.argument) + " = " + std::to_string(c.ticks) + tail);
        // Checked by capacity and not size, because a reservation that was made and then given up
        // would leave the size at zero.
        EXPECT_EQ(state.session.price.capacity(), 0u);
        EXPECT_EQ(state.day.prices.capacity(), 0u);
    }
}

// Follows one state through an open, two sessions, a second open and a close, asking at each stage
// whether another open is allowed.
TEST(BindingState, OpensAreSeenInTheLogUntilAClose) {
    BindingState state = small_state();
    EXPECT_FALSE(check_open(state, std::nullopt).has_value());
    open_market_on(state, 0);
    const std::string advice = "Call close_market() to end it before opening the next day.";
    // The label -1 is invalid as well, but an open day is reported first. The same label gets its
    // own refusal further down, once the day has closed.
    EXPECT_EQ(refusal_text(check_open(state, -1)),
              "the market is already open: day 0 is open and has not closed. " + advice);
    (void)session(state, 9, 30, 1);
    EXPECT_EQ(refusal_text(check_open(state, std::nullopt)),
              "the market is already open: day 0 has run 1 tick and has not closed. " + advice);
    (void)session(state, 9, 31, 2, true);
    // A closing session leaves `market_open` true while the counter moves on, so the flag cannot
    // tell whether a day is unfinished. After `close_market` it is false, as checked at the end.
    EXPECT_TRUE(state.loop.market_open);
    EXPECT_EQ(state.loop.day_count, 1u);
    EXPECT_FALSE(check_open(state, std::nullopt).has_value());
    EXPECT_EQ(refusal_text(check_open(state, -1)),
              "day must be 0 or more, got -1. It numbers the day for the draw log and the fills, "
              "and days count from 0.");
    open_market_on(state, 7);
    EXPECT_TRUE(check_open(state, std::nullopt).has_value());
    // Moving the mark to the end of the log puts the open of day 7 before it, and entries before
    // the mark no longer count. The next open is then accepted although that day was not closed.
    state.restore_mark = state.order_log.size();
    EXPECT_FALSE(check_open(state, std::nullopt).has_value());
    close_market(state);
    EXPECT_FALSE(state.loop.market_open);
    EXPECT_EQ(state.loop.day_count, 2u);
    // Index 3 follows the first open and the two sessions. The label stays 7 even though the
    // counter stood at 1, because an open given a day carries it into the log.
    const auto& open = std::get<log_entry::OpenMarket>(state.order_log[3]);
    EXPECT_EQ(open.day, 7);
    EXPECT_TRUE(open.carries_day);
}

// A restore decides whether the day is open from the state it installs, the log before the
// mark being another history: into the state that took the snapshot, after running on, or into a
// new one, open_market and run_days answer as the state that took it did.
TEST(BindingState, ARestoredDayIsOpenOrClosedAsWhereItWasTaken) {
    struct Case {
        const char* name;
        void (*end)(BindingState&);
        bool open;
    };
    // The two closed cases differ in `market_open` afterwards, so a restore that judged by the
    // flag alone would answer wrongly for one of them.
    const Case cases[] = {
        {"mid-day", [](BindingState&) {}, true},
        {"closed by its session", [](BindingState& s) { (void)session(s, 9, 33, 2, true); },
         false},
        {"closed by close_market", [](BindingState& s) { close_market(s); }, false},
    };
    DaysCall days;
    days.days = 1;
    days.ticks_per_day = 5;
    for (const Case& c : cases) {
        for (const bool into_new : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (into_new ? ", into a new state" : ", in place"));
            BindingState state = small_state();
            open_market_on(state, 0);
            (void)session(state, 9, 30, 3);
            c.end(state);
            const snapshot::SnapshotMap snapshot = handed_snapshot(state);
            // The answers are kept as text before the state is moved from, and the restored state
            // must repeat them word for word.
            const std::string open_text = refusal_text(check_open(state, std::nullopt));
            const std::string days_text = refusal_text(check_days(state, days));
            EXPECT_EQ(open_text != "(accepted)", c.open) << open_text;
            EXPECT_EQ(days_text != "(accepted)", c.open) << days_text;
            // In place, the target takes over the state that made the snapshot, history included.
            // After the move `state` is not read again.
            BindingState target = into_new ? small_state() : std::move(state);
            // Runs on past the snapshot, so that the restore has minutes and log entries to undo.
            if (!into_new) (void)session(target, 9, 40, 2);
            ASSERT_FALSE(restore_state(target, snapshot).has_value());
            EXPECT_EQ(refusal_text(check_open(target, std::nullopt)), open_text);
            EXPECT_EQ(refusal_text(check_days(target, days)), days_text);
        }
    }
}

// A day rewound on the state that ran it holds the straight run's paths; a state the day's
// paths never reached (another state's, or one its paths left behind) starts them empty.
TEST(BindingState, ARestoreCutsTheDaysPathsBackToTheStateItInstalls) {
    BindingState straight = small_state();
    open_market_on(straight, 0);
    (void)session(straight, 9, 30, 3);
    (void)session(straight, 9, 33, 2);

    BindingState rewound = small_state();
    open_market_on(rewound, 0);
    (void)session(rewound, 9, 30, 3);
    const snapshot::SnapshotMap at_three = handed_snapshot(rewound);
    (void)session(rewound, 9, 33, 4);
    // Taken at 3 + 4 = 7 minutes, on the branch that the next restore abandons.
    const snapshot::SnapshotMap at_seven = handed_snapshot(rewound);
    close_market(rewound);
    ASSERT_FALSE(restore_state(rewound, at_three).has_value());
    EXPECT_EQ(rewound.day.ticks, 3u);
    (void)session(rewound, 9, 33, 2);
    expect_same_day(rewound, straight);

    // at_seven's rows were dropped with the branch that ran them.
    ASSERT_FALSE(restore_state(rewound, at_seven).has_value());
    // The market returns to the seventh minute, but the rows that led there are gone, so the paths
    // start empty and not with rows of another branch. The clock is emptied too.
    EXPECT_EQ(rewound.day.ticks, 0u);
    EXPECT_FALSE(rewound.clock.has_value());
    BindingState elsewhere = small_state();
    ASSERT_FALSE(restore_state(elsewhere, at_seven).has_value());
    expect_same_day(rewound, elsewhere);
    // Those minutes still count in the day the refusal names.
    EXPECT_EQ(refusal_text(check_open(elsewhere, std::nullopt)),
              "the market is already open: day 0 has run 7 ticks and has not closed. Call "
              "close_market() to end it before opening the next day.");
}

// A point is noted per place the day's paths stand, not per snapshot: snapshots with no minute
// between them, relabelled or not, note one, and a relabelled one still rewinds the day.
TEST(BindingState, SnapshotsWithNoMinuteBetweenThemNoteOneDayPoint) {
    BindingState state = small_state();
    open_market_on(state, 0);
    (void)session(state, 9, 30, 3);
    (void)handed_snapshot(state);
    (void)handed_snapshot(state);
    // Changing the day's label makes the next snapshot different without adding a row, so it must
    // share the point already noted at three minutes.
    ASSERT_FALSE(set_day(state, 9).has_value());
    const snapshot::SnapshotMap relabelled = handed_snapshot(state);
    EXPECT_EQ(state.day_points.size(), 1u);
    (void)session(state, 9, 33, 2);
    (void)handed_snapshot(state);
    EXPECT_EQ(state.day_points.size(), 2u);
    ASSERT_FALSE(restore_state(state, relabelled).has_value());
    EXPECT_EQ(state.day.ticks, 3u);
    // The point at five minutes goes with the rows it marked; the one at three stays, so the day
    // can be rewound there again.
    EXPECT_EQ(state.day_points.size(), 1u);
}

// One recording is placed before the first open and one during day 0, so the copy kept at day 1's
// open has recordings it could wrongly take along.
TEST(BindingState, AKeptOpeningCopyLeavesTheRecordingsOut) {
    BindingState state = small_state();
    ASSERT_FALSE(keep_explanations(state, 1, 1).has_value());
    // The refused window must leave the earlier one of day 1 in force, as the single copy kept
    // below shows.
    EXPECT_EQ(refusal_text(keep_explanations(state, 5, 3)),
              "keep_explanations takes a window, and day 3 is before day 5");
    state.recorded.push_back(RecordedDay{});
    open_market_on(state, 0);
    (void)session(state, 9, 30, 2);
    state.recorded.push_back(RecordedDay{});
    close_market(state);
    open_market_on(state, 1);
    ASSERT_EQ(state.explanations.kept.size(), 1u);
    const KeptOpen& kept = state.explanations.kept.at(1);
    // The copy is tied to the log as it stood before day 1's open: the open, the session and the
    // close of day 0.
    EXPECT_EQ(kept.log_length, 3u);
    EXPECT_TRUE(kept.state->recorded.empty());
    EXPECT_EQ(kept.state->recorded_since_open, 0u);
    EXPECT_TRUE(kept.state->day.prices.empty());
    EXPECT_EQ(kept.state->day.ticks, 0u);
    // The copy has no window of its own, so a day run on it does not keep further copies inside
    // it.
    EXPECT_FALSE(kept.state->explanations.window.has_value());
    EXPECT_EQ(state.recorded.size(), 2u);
    // On the live state the mark moves to the end of the recordings at the open, so neither
    // earlier one counts as belonging to day 1.
    EXPECT_EQ(state.recorded_since_open, 2u);
    const std::unique_ptr<BindingState> copy = deep_copy(state);
    EXPECT_EQ(copy->explanations.kept.size(), 1u);
    // A deep copy must own its kept states. With a shared one, work on either side would show up
    // in the other.
    EXPECT_NE(copy->explanations.kept.at(1).state.get(), kept.state.get());
}

// A kept copy starts its day with empty draw logs and holds none of the memory the live logs
// grew to, so a window of W days costs memory linear in W; the live logs go on whole.
TEST(BindingState, AKeptOpeningCopyHoldsNoDrawLogMemory) {
    BindingState state = small_state();
    ASSERT_FALSE(keep_explanations(state, 0, 3).has_value());
    // Gathers pointers to the logs of the generator streams, so what is read is always the log's
    // present contents. The pointers must not outlive the state they came from.
    const auto logs_of = [](const BindingState& s) {
        std::vector<const DrawLog*> logs;
        for (const GameRng& stream : s.engine.generators.streams) logs.push_back(stream.log());
        return logs;
    };
    for (std::int64_t day = 0; day < 4; ++day) {
        std::size_t live_before = 0;
        for (const DrawLog* log : logs_of(state)) live_before += log->records.size();
        open_market_on(state, day);
        std::size_t live_after = 0;
        for (const DrawLog* log : logs_of(state)) live_after += log->records.size();
        // Keeping a copy at the open must not empty or trim the live logs. The count is taken on
        // both sides of the open alone, before the session draws more.
        EXPECT_GE(live_after, live_before);
        (void)session(state, 9, 30, 5, true);
        EXPECT_GT(live_after, 0u) << "day " << day;
    }
    // The fork is checked along with the original, because copying a state could bring the logs'
    // reserved memory back.
    const std::unique_ptr<BindingState> fork = deep_copy(state);
    for (const BindingState* holder : {&state, fork.get()}) {
        ASSERT_EQ(holder->explanations.kept.size(), 4u);
        for (const auto& [day, kept] : holder->explanations.kept) {
            SCOPED_TRACE("day " + std::to_string(day));
            for (const DrawLog* log : logs_of(*kept.state)) {
                ASSERT_NE(log, nullptr);  // the copy keeps tracing, with the window's days
                EXPECT_EQ(log->from_day, -1);
                EXPECT_EQ(log->to_day, 3);
                // Capacity is checked and not size: a cleared vector is empty but still holds its
                // memory, and that would be paid again for each kept day.
                EXPECT_EQ(log->records.capacity(), 0u);
            }
        }
    }
}

TEST(BindingState, IdsAndTickersTranslateOnlyWithinBothLists) {
    BindingState state = small_state();
    // Added to the tickers with no matching id, so it stands past the end of the id list. The
    // lookup must find the name and still give nothing.
    state.tickers.push_back("UST2Y");
    const std::string first = state.tickers[0];
    EXPECT_EQ(id_for(state, first), first + "-0");
    EXPECT_EQ(ticker_for_id(state, first + "-0"), first);
    EXPECT_EQ(id_for(state, "UST2Y"), std::nullopt);
    EXPECT_EQ(id_for(state, "NOPE"), std::nullopt);
    EXPECT_EQ(ticker_for_id(state, "NOPE-9"), std::nullopt);
}

// The counter is unsigned, so a plain increment at its largest would wrap to day 0. Both ways of
// closing must hold it there.
TEST(BindingState, TheDayCounterHoldsAtItsLargestThroughEveryClose) {
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    BindingState by_close = small_state();
    by_close.loop.day_count = largest;
    open_market_on(by_close, 0);
    close_market(by_close);
    EXPECT_EQ(by_close.loop.day_count, largest);

    BindingState by_session = small_state();
    by_session.loop.day_count = largest;
    SessionCall call;
    call.hour = 9;
    call.minute = 30;
    call.day_of_week = 3;
    call.ticks = 2;
    call.volatility = 1.0;
    call.close_at_end = true;
    ASSERT_FALSE(reserve_tape(by_session, call.ticks, "Engine.run_session", "ticks").has_value());
    const ClockCheck check = check_clock(by_session, call);
    (void)run_session(by_session, call, check.start, [](auto loop) { return loop(); });
    EXPECT_EQ(by_session.loop.day_count, largest);
}

// The live marks project tonight's close with the day the engine holds for it; every route
// that moves the day counter must leave there the day the next close will step with.
TEST(BindingState, TheEngineHoldsTheDayItsNextCloseStepsWith) {
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    const auto expect_next_close = [](const BindingState& state, const char* after) {
        SCOPED_TRACE(after);
        // The expected day comes from the same function a close counts with, so it includes the
        // hold at the largest value.
        EXPECT_EQ(state.engine.days.closing_day,
                  std::int64_t{snapshot::day_count_after_close(state.loop)});
    };
    // A close counts the very day the engine held for it.
    const auto close_as_held = [&](BindingState& state, auto close, const char* what) {
        // Read before the close, since the close moves it on. The counter must then equal the held
        // day, and the engine must already hold the day after.
        const std::int64_t held = state.engine.days.closing_day;
        close(state);
        EXPECT_EQ(std::int64_t{state.loop.day_count}, held) << what;
        expect_next_close(state, what);
    };
    const auto by_close = [](BindingState& state) { close_market(state); };
    const auto by_session = [](BindingState& state) { (void)session(state, 9, 30, 2, true); };

    // 0 and 7 count normally; the last two reach the largest value during the closes or begin at
    // it.
    for (const std::uint32_t start : {std::uint32_t{0}, std::uint32_t{7}, largest - 1, largest}) {
        SCOPED_TRACE(start);
        BindingState state = small_state();
        expect_next_close(state, "a new state");
        // Writing the counter directly does not go through a route that updates the engine's day.
        // The restore into a second state is what has to work it out again.
        state.loop.day_count = start;
        BindingState restored = small_state();
        ASSERT_FALSE(restore_state(restored, snapshot_of(state)).has_value());
        expect_next_close(restored, "a restore");

        // Labels far from the counter, a day closed twice, and closing sessions with no open.
        open_market_on(restored, 5);
        expect_next_close(restored, "an open");
        close_as_held(restored, by_session, "a closing session");
        close_as_held(restored, by_session, "a second closing session with no open");
        close_as_held(restored, by_close, "close_market after a closing session");
        // The label is as large as it can be, while the closing day still follows the counter. A
        // closing day taken from the label would fail here.
        open_market_on(restored, I64_MAX);
        close_as_held(restored, by_close, "close_market");
        // Four closes have run, so 7 ends at 11. The comparison with largest - 4 comes first so
        // that start + 4 is not computed where it would wrap.
        EXPECT_EQ(restored.loop.day_count, start >= largest - 4 ? largest : start + 4);
    }
}

}  // namespace
}  // namespace qv::binding
