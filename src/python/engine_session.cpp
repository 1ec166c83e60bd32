// Engine members that drive the market. This file only converts; the rules live in
// binding/state.h.
//
//     engine.open_market(day=None)     engine.close_market()     engine.set_day(5)
//     engine.tick(9, 30, 3, volatility=1.0, news=None, news_impacts=None, order_flow=None)
//     engine.run_session(9, 30, 3, 390, close_at_end=False, fills=None, flow_per_tick=None)
//     engine.run_until(ticker="AAA", above=110.0, below=None, max_ticks=390)
//     engine.keep_explanations(3, 5)   engine.prices(), engine.column("volume") -> packed doubles

#include "python/engine_session.h"

#include "binding/state.h"
#include "python/arrow.h"
#include "python/engine.h"
#include "python/engine_args.h"
#include "python/instrument.h"
#include "python/news.h"
#include "python/support.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <Python.h>

namespace qv::py {

using binding::BindingState;

namespace {

// ---- Session inputs ----

// The names a session's inputs are checked against, alive as long as this object.
struct Names {
    binding::RosterNames roster;
    // Set after roster, because it is built from roster's ids and sectors as well as the state's
    // tickers. Keep the whole object alive while any input is being built or logged against this
    // view.
    InputNames view;
};

// The roster's ids and sectors are copied only when some input will be checked against them:
// most minutes carry none, and the copy is two strings per company.
std::unique_ptr<Names> names_of(const BindingState& state, bool has_inputs) {
    // The roster is filled inside the heap object first, and the view is then taken from that same
    // member, so the two travel together when the pointer is returned. Taking the view before the
    // fill, or from a local roster, would break that pairing. With has_inputs false the ids and
    // sectors are those of an empty roster, while the tickers still come from the state.
    auto names = std::make_unique<Names>();
    if (has_inputs) names->roster = binding::roster_names(state.engine);
    names->view = InputNames{state.tickers, names->roster.ids, names->roster.sectors};
    return names;
}

}  // namespace

// ---- Driving ----

constexpr Param OPEN_PARAMS[] = {{"day", true, false}};
// constinit has the signature ready before any dynamic initialisation runs. The object itself
// stays mutable, unlike its parameter table.
constinit Signature OPEN{"Engine.open_market", OPEN_PARAMS};

// Opens a day. With day=5, both the check and the open get 5. With no day or None, check_open gets
// an empty optional and the open falls back to the loop's day_count, so a count of 12 opens day
// 12.
PyObject* engine_open_market(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = OPEN.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // Kept apart from the fallback value, so that check_open can tell a day the caller chose
        // from one that was left out.
        std::optional<std::int64_t> day;
        if (parsed->has(0) && (*parsed)[0] != Py_None) {
            const auto given = to_i64((*parsed)[0], parsed->name(0));
            if (!given) return nullptr;
            day = *given;
        }
        // A refusal leaves here, before open_market_on is reached.
        if (const auto refused = binding::check_open(state, day)) return none_after(refused);
        binding::open_market_on(state,
                                day.value_or(static_cast<std::int64_t>(state.loop.day_count)));
        return Py_NewRef(Py_None);
    });
}

// The order is a contract with engine_tick, which reads arguments by position: the clock from 0 to
// 2, volatility at 3, news at 4, news_impacts at 5 and order_flow at 6. A parameter inserted in
// the middle shifts the later positions, and nothing at compile time would catch a stale index.
constexpr Param TICK_PARAMS[] = {{"hour"},
                                 {"minute"},
                                 {"day_of_week"},
                                 {"volatility", true, false},
                                 {"news", true, false},
                                 {"news_impacts", true, false},
                                 {"order_flow", true, false}};
constinit Signature TICK{"Engine.tick", TICK_PARAMS};

// Runs one minute in four stages: convert the arguments, check the clock and volatility, match the
// inputs against the roster's names, then hand the finished call to binding::tick. A failure in
// the first three stages returns before the engine is ticked.
PyObject* engine_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = TICK.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        // The second argument is the position of hour; minute and day_of_week follow it in the
        // parameter table. engine_run_until passes 4 for the same reason.
        const auto clock = clock_from(*parsed, 0);
        if (!clock) return nullptr;
        // A missing volatility becomes 1.0.
        const auto volatility = f64_or((*parsed)[3], parsed->name(3), 1.0);
        if (!volatility) return nullptr;
        // Every argument's shape is bound first: a TypeError precedes any value refusal.
        auto given_news = news_from((*parsed)[4], parsed->name(4));
        if (!given_news) return nullptr;
        auto given_impacts = impacts_from((*parsed)[5], parsed->name(5));
        if (!given_impacts) return nullptr;
        auto given_flow = flow_from((*parsed)[6], parsed->name(6));
        if (!given_flow) return nullptr;
        // The time is checked before the day and volatility, so a call that is wrong in both
        // reports the time.
        if (auto refused = binding::check_tick_time(clock->hour, clock->minute)) {
            return none_after(refused);
        }
        if (auto refused = binding::check_day_and_volatility(clock->day_of_week, *volatility)) {
            return none_after(refused);
        }
        // Built after the value checks, so a refused call does not pay for the copy. One non-empty
        // input is enough to need the names, and an empty list counts as no input. The flow's
        // emptiness has to be read here, because given_flow is moved from below.
        const std::unique_ptr<Names> names = names_of(
            state, !given_news->empty() || !given_impacts->empty() || !given_flow->empty());
        // The inputs are matched in the order news, impacts, flow, and the first that fails
        // decides which error the caller sees.
        auto news = build_news(*given_news, names->view);
        if (!news) return nullptr;
        auto impacts = build_impacts(*given_impacts, names->view);
        if (!impacts) return nullptr;
        // given_flow is consumed here and must not be read afterwards.
        auto flow = build_flow(*std::move(given_flow), names->view);
        if (!flow) return nullptr;
        // The built inputs are moved into the call. The log form starts empty because it is
        // derived from the news once that has reached its final place.
        binding::TickCall call{
            .hour = clock->hour,
            .minute = clock->minute,
            .day_of_week = clock->day_of_week,
            .volatility = *volatility,
            .news = *std::move(news),
            .news_impacts = *std::move(impacts),
            .order_flow = *std::move(flow),
            .news_log = {},
        };
        // Reads call.news, not the local news, which was moved from when the call was filled. It
        // also needs the names, so they must still be alive here.
        call.news_log = news_log_form(call.news, names->view);
        const TickOutcome outcome = binding::tick(state, call);
        return new_tick_result(outcome.status, outcome.draws_consumed, outcome.active.size());
    });
}

// engine_run_session reads these by position, as engine_tick does, but ticks sits at 3 and moves
// volatility to 4. The two tables cannot share indices beyond the clock.
constexpr Param SESSION_PARAMS[] = {{"hour"},
                                    {"minute"},
                                    {"day_of_week"},
                                    {"ticks"},
                                    {"volatility", true, false},
                                    {"close_at_end", true, false},
                                    {"news", true, false},
                                    {"news_impacts", true, false},
                                    {"fills", true, false},
                                    {"flow_per_tick", true, false},
                                    {"order_flow", true, false}};
constinit Signature SESSION{"Engine.run_session", SESSION_PARAMS};

// Runs up to ticks minutes in one call and returns the number written. The stages are those of
// engine_tick, followed by reserving the tape and checking the clock, both of which can end the
// call before the first minute.
PyObject* engine_run_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SESSION.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        binding::SessionCall call;
        const auto clock = clock_from(*parsed, 0);
        if (!clock) return nullptr;
        const auto ticks = to_u64((*parsed)[3], parsed->name(3));
        if (!ticks) return nullptr;
        const auto volatility = f64_or((*parsed)[4], parsed->name(4), 1.0);
        if (!volatility) return nullptr;
        // None is not treated as absent here: it goes to to_strict_bool like any other given
        // value. When the argument is missing, close_at_end keeps the value SessionCall starts
        // with.
        if (parsed->has(5)) {
            const auto close = to_strict_bool((*parsed)[5], parsed->name(5));
            if (!close) return nullptr;
            call.close_at_end = *close;
        }
        // Every argument's shape is bound first: a TypeError precedes any value refusal.
        auto given_news = news_from((*parsed)[6], parsed->name(6));
        if (!given_news) return nullptr;
        auto given_impacts = impacts_from((*parsed)[7], parsed->name(7));
        if (!given_impacts) return nullptr;
        auto given_fills = flow_from((*parsed)[8], parsed->name(8));
        if (!given_fills) return nullptr;
        auto given_per_tick = flow_from((*parsed)[9], parsed->name(9));
        if (!given_per_tick) return nullptr;
        // order_flow is not converted, so its shape is never examined. What matters is whether
        // something other than None was given, which check_session takes as its first argument.
        // The pointer is null when the argument is absent, hence the two tests.
        PyObject* order_flow = (*parsed)[10];
        const bool has_order_flow = order_flow != nullptr && order_flow != Py_None;
        // One call judges order_flow, ticks, clock and volatility together, before the roster's
        // names are copied.
        if (auto refused = binding::check_session(has_order_flow, *ticks, clock->hour,
                                                  clock->minute, clock->day_of_week,
                                                  *volatility)) {
            return none_after(refused);
        }
        // All four inputs count, and they are tested before the two flows are moved into
        // build_flow below.
        const std::unique_ptr<Names> names =
            names_of(state, !given_news->empty() || !given_impacts->empty() ||
                                !given_fills->empty() || !given_per_tick->empty());
        auto news = build_news(*given_news, names->view);
        if (!news) return nullptr;
        auto impacts = build_impacts(*given_impacts, names->view);
        if (!impacts) return nullptr;
        // flow_per_tick is matched before fills, the reverse of the order they were converted in.
        // If both name something wrong, the error is about flow_per_tick.
        auto per_tick = build_flow(*std::move(given_per_tick), names->view);
        if (!per_tick) return nullptr;
        auto fills = build_flow(*std::move(given_fills), names->view);
        if (!fills) return nullptr;
        call.hour = clock->hour;
        call.minute = clock->minute;
        call.day_of_week = clock->day_of_week;
        call.ticks = *ticks;
        call.volatility = *volatility;
        call.news = *std::move(news);
        call.news_impacts = *std::move(impacts);
        call.flow_per_tick = *std::move(per_tick);
        call.fills = *std::move(fills);
        // Taken from call.news after the move, as in engine_tick.
        call.news_log = news_log_form(call.news, names->view);

        // Done for the full tick count before anything runs, so a refusal ends the call with no
        // minute played. The two strings name the member and the argument for the refusal's text.
        if (auto refused =
                binding::reserve_tape(state, call.ticks, "Engine.run_session", "ticks")) {
            return none_after(refused);
        }
        // The check gives two things: an optional warning, and the start that run_session needs
        // below.
        const binding::ClockCheck check = binding::check_clock(state, call);
        // PyErr_WarnEx returns a negative value when the caller's warning filters turn the warning
        // into an exception. That exception is already set, so the call must stop here without
        // running a minute. Otherwise the warning is issued and the session goes on.
        if (check.warning &&
            PyErr_WarnEx(PyExc_RuntimeWarning, check.warning->c_str(), 1) < 0) {
            return nullptr;
        }
        // Ctrl-C is answered between two minutes.
        const binding::SessionRun ran =
            binding::run_session(state, call, check.start, [](auto loop) {
                // The lock is released around the loop alone, so other Python threads can run
                // during a long session. released must outlive the call to loop, which uses its
                // hook, and leaving the lambda ends the release. Code inside the loop must not
                // touch Python objects without the lock.
                ReleasedLock released(IfSignalThread{});
                return loop(released.interrupt_hook());
            });
        // Interrupted: the signal handler's exception is set, and the engine, the day, the
        // clock and the log entry hold the minutes that ran.
        if (ran.completion == Completion::cancelled) return nullptr;
        // The count comes from the run itself, not from the ticks the caller asked for.
        return PyLong_FromUnsignedLongLong(ran.written);
    });
}

// The clock starts at position 4 here, after the ticker, the two bounds and max_ticks. Unlike in
// tick and run_session, its three parts may be left out.
constexpr Param UNTIL_PARAMS[] = {{"ticker", true},
                                  {"above", true, false},
                                  {"below", true, false},
                                  {"max_ticks", true, false},
                                  {"hour", true, false},
                                  {"minute", true, false},
                                  {"day_of_week", true, false},
                                  {"volatility", true, false}};
constinit Signature UNTIL{"Engine.run_until", UNTIL_PARAMS};

// Runs minutes until the ticker's price meets a bound or max_ticks is used up. There are four
// endings: a refusal raises, an interruption passes on the handler's exception, a bound that was
// met returns its number, and no hit returns None.
PyObject* engine_run_until(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = UNTIL.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto ticker = to_str((*parsed)[0], parsed->name(0));
        if (!ticker) return nullptr;
        // Two levels are in play: the outer one says whether the conversion worked, the inner one
        // whether a bound was given. With above=110.0 and below=None both outer tests pass, and
        // the call gets 110.0 and an empty below.
        const auto above = to_optional_f64((*parsed)[1], parsed->name(1));
        if (!above) return nullptr;
        const auto below = to_optional_f64((*parsed)[2], parsed->name(2));
        if (!below) return nullptr;
        // A missing max_ticks means one full session. An explicit None is not taken as missing and
        // goes to to_u64. The braces give the default the exact type that the conversion's result
        // wraps.
        const auto max_ticks =
            parsed->has(3) ? to_u64((*parsed)[3], parsed->name(3))
                           : std::uint64_t{market::SESSION_MINUTES};
        if (!max_ticks) return nullptr;
        const auto clock = clock_from(*parsed, 4);
        if (!clock) return nullptr;
        const auto volatility = f64_or((*parsed)[7], parsed->name(7), 1.0);
        if (!volatility) return nullptr;
        // A named local, because its hook is handed to the run and the poll must last until the
        // run returns.
        MinuteSignalPoll interrupts;
        const Outcome<binding::UntilRun> ran = binding::run_until(
            state,
            binding::UntilCall{
                .ticker = *ticker,
                .above = *above,
                .below = *below,
                .max_ticks = *max_ticks,
                .hour = clock->hour,
                .minute = clock->minute,
                .day_of_week = clock->day_of_week,
                .volatility = *volatility,
            },
            interrupts.hook());
        // Must come first: value() below is meaningful only when the run was not refused.
        if (!ran) {
            set_refusal(ran.refusal());
            return nullptr;
        }
        // Interrupted: the signal handler's exception is set, and the day holds the minutes
        // that ran.
        if (ran.value().completion == Completion::cancelled) return nullptr;
        // Tests whether fired holds a number, not whether the number is nonzero, so a value of 0
        // is returned as 0 and not as None.
        if (!ran.value().fired) return Py_NewRef(Py_None);
        return PyLong_FromUnsignedLongLong(*ran.value().fired);
    });
}

// Takes the state exclusively, since closing changes it. There is no refusal to convert, so the
// result is None.
PyObject* engine_close_market(PyObject* self, PyObject*) {
    return with_exclusive(self, [](BindingState& state) -> PyObject* {
        binding::close_market(state);
        return Py_NewRef(Py_None);
    });
}

constexpr Param SET_DAY_PARAMS[] = {{"day"}};
constinit Signature SET_DAY{"Engine.set_day", SET_DAY_PARAMS};

// Converts to a signed 64-bit day, so a negative number passes the conversion and it is
// binding::set_day that accepts or refuses it.
PyObject* engine_set_day(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = SET_DAY.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto day = to_i64((*parsed)[0], parsed->name(0));
        if (!day) return nullptr;
        return none_after(binding::set_day(state, *day));
    });
}

constexpr Param KEEP_PARAMS[] = {{"from_day"}, {"to_day"}};
constinit Signature KEEP{"Engine.keep_explanations", KEEP_PARAMS};

// Both ends are converted before either is used, so a bad to_day leaves the state as it was. How
// the two relate is judged by binding::keep_explanations.
PyObject* engine_keep_explanations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return with_exclusive(self, [&](BindingState& state) -> PyObject* {
        const auto parsed = KEEP.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto from_day = to_i64((*parsed)[0], parsed->name(0));
        if (!from_day) return nullptr;
        const auto to_day = to_i64((*parsed)[1], parsed->name(1));
        if (!to_day) return nullptr;
        return none_after(binding::keep_explanations(state, *from_day, *to_day));
    });
}

// ---- Columns ----

constexpr Param COLUMN_PARAMS[] = {{"field"}};
constinit Signature COLUMN{"Engine.column", COLUMN_PARAMS};

// Holds the state shared, since it only reads, and returns the column as packed doubles in a bytes
// object.
PyObject* engine_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_shared(self, [&](const BindingState& state) -> PyObject* {
        const auto parsed = COLUMN.parse(args, nargs, kwnames);
        if (!parsed) return nullptr;
        const auto name = to_str((*parsed)[0], parsed->name(0));
        if (!name) return nullptr;
        constexpr std::string_view dividend = "dividend";
        // dividend has its own reader and is not fetched through a PriceField, so it is answered
        // before the name is parsed as one.
        if (*name == dividend) return f64_bytes(binding::dividends_padded(state.engine));
        const auto field = parse_field(*name, dividend);
        if (!field) return nullptr;
        return f64_bytes(binding::all_column(state.engine, *field));
    });
}

// The same read as engine_column makes for a price field, with the field fixed and so no name to
// parse or refuse.
PyObject* engine_prices(PyObject* self, PyObject*) {
    return with_shared(self, [](const BindingState& state) -> PyObject* {
        return f64_bytes(binding::all_column(state.engine, snapshot::PriceField::price));
    });
}

}  // namespace qv::py
