/*
 * Checks that a session, which plays many market minutes in one call, moves an engine exactly as
 * the same minutes ticked singly would, and pins down its clock, fills, band stops, cancellation,
 * tape and refusals. Most tests build an engine, copy it, drive the copies by different routes and
 * compare them bit for bit, so the copy has to be taken before either one runs and both must get
 * equal inputs. Requests point into vectors owned by the test, which have to outlive the run. The
 * last tests chain whole trading days on a large roster to check value ranges and that a seed
 * fixes the result.
 */
#include "engine/session.h"

#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/tick.h"
#include "market/calendar.h"
#include "market/news.h"
#include "market/price_model.h"
#include "opening_support.h"
#include "outcome.h"
#include "params.h"
#include "rates.h"
#include "rng.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::DrawStream;
using qv::Engine;
using qv::ModelParams;
using qv::SessionBuffer;
using qv::SessionOutcome;
using qv::SessionRequest;
using qv::market::TickerVolume;

// Stands in for a missing mispricing when tape values are compared, since the tape stores plain
// doubles.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The upper price bound used when the parameters set no hard cap.
constexpr double INF = std::numeric_limits<double>::infinity();

// Returns a copy, so a test can change one coefficient without touching the preset that other
// tests read.
ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The rate instruments take up places in each tape row after the companies, so a row is wider than
// the roster: two companies give five names per row. With equal arguments two calls give engines
// that start alike, which the seed tests rely on.
Engine day_engine(std::size_t companies, const ModelParams& params = defaults(),
                  std::uint64_t seed = 42) {
    Engine engine = qv::test::assembled_engine(companies, params, seed);
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    return engine;
}

// Sets only the clock, the weekday and the length. Opening, closing, the band and the input lists
// stay at the request's defaults until a test sets them. Day 2 is a trading day; a test that needs
// a closed day overwrites it with 0.
SessionRequest session_at(std::uint64_t hour, std::uint64_t minute, std::uint64_t ticks) {
    SessionRequest request;
    request.hour = hour;
    request.minute = minute;
    request.day_of_week = 2;
    request.ticks = ticks;
    return request;
}

// Turns a refusal into a test failure and hands back an empty outcome, so the caller's later
// checks still run. It uses ADD_FAILURE because GoogleTest's fatal assertions need a function that
// returns void. Tests that expect a refusal call the session directly instead.
SessionOutcome run(Engine& engine, const SessionRequest& request, SessionBuffer& buffer) {
    qv::Outcome<SessionOutcome> outcome = qv::run_session(engine, request, buffer);
    if (!outcome.ok()) ADD_FAILURE() << outcome.refusal().text;
    return outcome.ok() ? outcome.value() : SessionOutcome{};
}

// Comparing bit patterns separates 0.0 from -0.0 and lets two identical NaNs match; == would get
// both cases the other way round.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
// An empty optional maps to 1, the pattern of the smallest subnormal double, so it differs from
// 0.0, from NaN and from ordinary values.
std::uint64_t bits(std::optional<double> x) { return x.has_value() ? bits(*x) : 1; }

// Every column's bytes, in the engine's one list of columns.
std::vector<std::vector<unsigned char>> column_bytes(const Engine& engine) {
    std::vector<std::vector<unsigned char>> out;
    // The lambda is generic because columns may differ in element type; turning each into raw
    // bytes lets them all share one result type.
    engine.names.for_each_column([&out](const auto& column, const auto&, qv::ColumnExtent) {
        const auto* first = reinterpret_cast<const unsigned char*>(column.data());
        // The sizeof operand is not evaluated, so an empty column is fine here and simply adds an
        // empty byte list.
        out.emplace_back(first, first + column.size() * sizeof(column[0]));
    });
    return out;
}

// Two engines agree bit for bit on what a day moves: prices and price state, every per-name
// column, the rate indices, the volatility states, the macro readings and every stream.
void expect_same_state(const Engine& a, const Engine& b) {
    // Fatal because the loop below indexes both rosters by one counter. It leaves only this
    // helper, so the calling test carries on after a mismatch.
    ASSERT_EQ(a.roster.size(), b.roster.size());
    for (std::size_t i = 0; i < a.roster.size(); ++i) {
        SCOPED_TRACE(i);
        const qv::TickStock& x = a.roster[i].stock;
        const qv::TickStock& y = b.roster[i].stock;
        EXPECT_EQ(bits(x.price), bits(y.price));
        EXPECT_EQ(bits(x.volume), bits(y.volume));
        EXPECT_EQ(bits(x.high), bits(y.high));
        EXPECT_EQ(bits(x.low), bits(y.low));
        EXPECT_EQ(bits(x.market_cap), bits(y.market_cap));
        EXPECT_EQ(bits(x.mispricing_s), bits(y.mispricing_s));
        EXPECT_EQ(bits(x.mispricing_s_prev_close), bits(y.mispricing_s_prev_close));
        EXPECT_EQ(bits(x.fair_value_offset), bits(y.fair_value_offset));
        EXPECT_EQ(bits(x.maker_inventory), bits(y.maker_inventory));
        EXPECT_EQ(bits(x.garch_variance), bits(y.garch_variance));
        EXPECT_EQ(bits(x.last_daily_return), bits(y.last_daily_return));
    }
    EXPECT_EQ(column_bytes(a), column_bytes(b));
    ASSERT_EQ(a.rates.instruments.size(), b.rates.instruments.size());
    for (std::size_t r = 0; r < a.rates.instruments.size(); ++r) {
        EXPECT_EQ(bits(a.rates.instruments[r].price), bits(b.rates.instruments[r].price));
        EXPECT_EQ(bits(a.rates.instruments[r].level), bits(b.rates.instruments[r].level));
    }
    const qv::market::MarketVarianceState& va = a.volatility.market_variance;
    const qv::market::MarketVarianceState& vb = b.volatility.market_variance;
    EXPECT_EQ(bits(va.variance), bits(vb.variance));
    EXPECT_EQ(bits(va.day_factor), bits(vb.day_factor));
    EXPECT_EQ(bits(a.volatility.universe_stress), bits(b.volatility.universe_stress));
    // Compared with == rather than by bits, so a NaN here would fail even if both engines held it.
    EXPECT_EQ(a.volatility.sector_variance, b.volatility.sector_variance);
    EXPECT_EQ(bits(a.economy.vix), bits(b.economy.vix));
    EXPECT_EQ(bits(a.economy.treasury_yield_10y), bits(b.economy.treasury_yield_10y));
    EXPECT_EQ(bits(a.economy.federal_funds_rate), bits(b.economy.federal_funds_rate));
    // Equal generator states mean that both routes used up the same draws from each stream, not
    // merely the same total. A draw moved from one stream to another would show here even if the
    // prices happened to agree.
    for (std::size_t s = 0; s < qv::DRAW_STREAM_COUNT; ++s) {
        SCOPED_TRACE(qv::DRAW_STREAMS[s]);
        EXPECT_EQ(a.generators.streams[s].parts(), b.generators.streams[s].parts());
    }
    EXPECT_EQ(a.generators.market_draws, b.generators.market_draws);
}

// A clock handed straight to a tick. Hours are not wrapped at midnight, so 24:00 is a valid value
// in these tests.
struct Clock {
    std::int64_t hour;
    std::int64_t minute;
};

// Ticks `engine` once per clock with the session's inputs; the first tick takes `first_flow`.
std::uint64_t tick_one_by_one(Engine& engine, const SessionRequest& session,
                              std::span<const Clock> clocks,
                              std::span<const TickerVolume> first_flow) {
    std::uint64_t draws = 0;
    // One tick per clock, so the length of `clocks` decides how many run. The session's own hour,
    // minute, tick count, band, open and close settings are ignored here; a caller handles those
    // itself.
    for (std::size_t t = 0; t < clocks.size(); ++t) {
        // `first_flow` applies to the first tick of each call, not of the day. A caller that
        // passes one clock per call therefore has to pass the standing flow as `first_flow` every
        // time.
        const qv::TickRequest minute{
            .hour = clocks[t].hour,
            .minute = clocks[t].minute,
            .day_of_week = static_cast<std::int64_t>(session.day_of_week),
            .volatility = session.volatility,
            .news = session.news,
            .news_impacts = session.news_impacts,
            .order_flow = t == 0 ? first_flow : session.flow_per_tick,
        };
        draws += qv::tick(engine, minute).draws_consumed;
    }
    return draws;
}

// Reads roster entries 0 and 2, so the engine needs at least three companies. Entry 1 is left
// without flow, which lets a fill for it test the case of a ticker that has no standing entry.
std::vector<TickerVolume> some_flow(const Engine& engine) {
    return {
        {.ticker = engine.roster[0].ticker, .volume = {.bought = 4000.0, .sold = 1000.0}},
        {.ticker = engine.roster[2].ticker, .volume = {.bought = 0.0, .sold = 2500.0}},
    };
}

// Every input a session of four companies can carry: standing flow, fills of the fourth, news
// of the second, and the close's lists with two overrides. A request points into them.
struct BusyInputs {
    std::vector<TickerVolume> flow;
    std::vector<TickerVolume> fills;
    std::vector<qv::market::NewsEvent> news;
    // One entry per company, as a closing session demands. Both set and empty entries are present,
    // so the close meets each kind.
    std::vector<std::optional<double>> overrides{0.01, std::nullopt, std::nullopt, -0.02};
    // The explicit constructor gives four copies of 0.0004; braces around the same two numbers
    // would give a list of two values, 4 and 0.0004.
    std::vector<double> base_variances = std::vector<double>(4, 0.0004);

    // Needs four companies, since the fill names roster entry 3. That company has no standing
    // flow, so its fill has no entry to be added to.
    explicit BusyInputs(const Engine& engine)
        : flow(some_flow(engine)),
          fills{{.ticker = engine.roster[3].ticker, .volume = {.bought = 20000.0, .sold = 0.0}}},
          news{{.ticker = engine.roster[1].id, .sector = std::nullopt, .price_impact = 0.01}} {}

    // Call this on an object that stays alive until the session has run. It sets the close's lists
    // even for sessions that do not close; opening and closing remain the caller's choice.
    void attach(SessionRequest& request) const {
        request.flow_per_tick = flow;
        request.fills = fills;
        request.news = news;
        request.innovation_overrides = overrides;
        request.sector_base_variances = base_variances;
    }
};

// ---- Equal to single ticks ------------------------------------------------------------------

TEST(Session, EqualsTheSameTicksOneByOneBitForBit) {
    struct Case {
        const char* name;
        std::uint64_t hour;
        std::uint64_t minute;
        std::uint64_t ticks;
        bool counterfactual;
    };
    // The second case starts at 15:45 and its 30 ticks end at 16:14, so it covers both sides of
    // 16:00. The third turns on a switch that adds two more tape columns, which the other cases
    // expect to be absent.
    const Case cases[] = {
        {"the opening minutes", 9, 30, 40, false},
        {"across the close into after hours", 15, 45, 30, false},
        {"with the depth counterfactual", 11, 0, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine session_engine = day_engine(4);
        session_engine.switches.depth_counterfactual = c.counterfactual;
        qv::open_market(session_engine);
        // Copied after the switch is set and the day is opened, so both engines start from the
        // same open and only the way the minutes are run differs.
        Engine ticked = session_engine;

        SessionRequest request = session_at(c.hour, c.minute, c.ticks);
        const std::vector<TickerVolume> flow = some_flow(session_engine);
        const std::vector<qv::market::NewsEvent> news{
            {.ticker = session_engine.roster[1].id, .sector = std::nullopt, .price_impact = 0.01}};
        request.flow_per_tick = flow;
        request.news = news;
        SessionBuffer buffer;
        const SessionOutcome outcome = run(session_engine, request, buffer);

        // A tape row holds the companies first and the rate instruments after them. With four
        // companies and three rate instruments n is 7, so company 1 at tick 2 sits at 2 * 7 + 1 =
        // 15 and the first rate instrument at 2 * 7 + 4 = 18.
        const std::size_t n = ticked.roster.size() + ticked.rates.instruments.size();
        ASSERT_EQ(buffer.names_per_row, n);
        ASSERT_EQ(buffer.ticks, c.ticks);
        Clock clock{static_cast<std::int64_t>(c.hour), static_cast<std::int64_t>(c.minute)};
        std::uint64_t draws = 0;
        for (std::uint64_t t = 0; t < c.ticks; ++t) {
            SCOPED_TRACE(t);
            // One minute per call, because the engine keeps only its latest tick and each row has
            // to be checked before the next tick replaces it. Passing the standing flow as the
            // first flow gives each minute the same flow as in the session.
            draws += tick_one_by_one(ticked, request, std::span<const Clock>(&clock, 1), flow);
            // Works out the expected clock independently of the session: 15:59 is followed by
            // 16:00, not by 15:60.
            clock = clock.minute == 59 ? Clock{clock.hour + 1, 0}
                                       : Clock{clock.hour, clock.minute + 1};
            const std::size_t row = t * n;
            const qv::TickColumns& columns = ticked.names.tick;
            for (std::size_t i = 0; i < ticked.roster.size(); ++i) {
                const qv::TickStock& stock = ticked.roster[i].stock;
                EXPECT_EQ(bits(buffer.price[row + i]), bits(stock.price));
                EXPECT_EQ(bits(buffer.volume[row + i]), bits(stock.volume));
                // A company without a mispricing must appear on the tape as the quiet NaN pattern,
                // which only a comparison by bits can confirm.
                EXPECT_EQ(bits(buffer.mispricing[row + i]), bits(stock.mispricing_s.value_or(NaN)));
                EXPECT_EQ(bits(buffer.fundamental[row + i]), bits(columns.tick_fundamental[i]));
                EXPECT_EQ(bits(buffer.anchor[row + i]), bits(columns.tick_anchor[i]));
                EXPECT_EQ(bits(buffer.shock[row + i]), bits(columns.shock[i]));
                EXPECT_EQ(bits(buffer.absorbed[row + i]), bits(columns.absorbed[i]));
                EXPECT_EQ(bits(buffer.clamp[row + i]), bits(columns.clamp[i]));
                EXPECT_EQ(bits(buffer.repriced[row + i]), bits(columns.repriced[i]));
                // The index order differs on the two sides: the tape keeps one column per
                // component, while the engine keeps one set of nine components per company.
                for (std::size_t k = 0; k < 9; ++k) {
                    EXPECT_EQ(bits(buffer.components[k][row + i]),
                              bits(columns.tick_components[i][k]));
                }
                if (c.counterfactual) {
                    // Stops the test before the indexing below if the switch did not fill the
                    // engine's counterfactual columns.
                    ASSERT_EQ(columns.unbounded_print.size(), ticked.roster.size());
                    EXPECT_EQ(bits(buffer.unbounded_print[row + i]),
                              bits(columns.unbounded_print[i]));
                    EXPECT_EQ(bits(buffer.liquidity_share[row + i]),
                              bits(columns.liquidity_share[i]));
                }
            }
            for (std::size_t r = 0; r < ticked.rates.instruments.size(); ++r) {
                // Rate instruments share the companies' columns but give them other contents: the
                // level fills both fundamental and anchor, and the last re-mark return fills
                // repriced. Mispricing, clamp and the nine components have no counterpart here and
                // must be zero.
                const qv::RateInstrument& index = ticked.rates.instruments[r];
                const std::size_t at = row + ticked.roster.size() + r;
                EXPECT_EQ(bits(buffer.price[at]), bits(index.price));
                EXPECT_EQ(bits(buffer.volume[at]), bits(index.volume));
                EXPECT_EQ(buffer.mispricing[at], 0.0);
                EXPECT_EQ(bits(buffer.fundamental[at]), bits(index.level));
                EXPECT_EQ(bits(buffer.anchor[at]), bits(index.level));
                EXPECT_EQ(bits(buffer.shock[at]), bits(index.shock));
                EXPECT_EQ(bits(buffer.absorbed[at]), bits(index.absorbed));
                EXPECT_EQ(buffer.clamp[at], 0.0);
                EXPECT_EQ(bits(buffer.repriced[at]), bits(index.last_remark_return));
                for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(buffer.components[k][at], 0.0);
                if (c.counterfactual) {
                    // For a rate instrument the counterfactual print is simply its actual price,
                    // with no liquidity share.
                    EXPECT_EQ(bits(buffer.unbounded_print[at]), bits(index.price));
                    EXPECT_EQ(buffer.liquidity_share[at], 0.0);
                }
            }
        }
        // With the switch off the column must stay empty rather than hold zeros, so a reader can
        // tell that it was not recorded.
        EXPECT_EQ(buffer.unbounded_print.empty(), !c.counterfactual);
        EXPECT_EQ(outcome.status, 0u);
        // After a full run the outcome's tick is the number of ticks asked for. After a band stop
        // it is the zero-based index of the tick that fired, so the two need the status to be told
        // apart.
        EXPECT_EQ(outcome.tick, c.ticks);
        EXPECT_EQ(outcome.ticks_written, c.ticks);
        EXPECT_EQ(outcome.draws, draws);
        // Guards against an empty comparison in which both sides agree because nothing was drawn.
        EXPECT_GT(draws, 0u);
        expect_same_state(session_engine, ticked);
    }
}

// The session does not report its clock, so the test infers it: the minutes are ticked by hand at
// the expected clocks, and the final states agree only if the session used clocks with the same
// effect.
TEST(Session, ClockCarriesAndRollsIntoTheNextHourAtSixtyMinutes) {
    struct Case {
        const char* name;
        std::uint64_t hour;
        std::uint64_t minute;
        std::vector<Clock> clocks;
    };
    // A start minute past 59 is carried over before the first tick: 9:90 becomes 9 + 1 hours and
    // 30 minutes, and 9:150 becomes 9 + 2 hours and 30 minutes. Carrying only one hour would pass
    // the first of these but not the second.
    const Case cases[] = {
        {"into the open hour", 9, 58, {{9, 58}, {9, 59}, {10, 0}, {10, 1}}},
        {"into after hours", 15, 59, {{15, 59}, {16, 0}}},
        {"past midnight the hour goes on", 23, 59, {{23, 59}, {24, 0}}},
        {"a start past minute 59 carries into the hour", 9, 90, {{10, 30}, {10, 31}, {10, 32}}},
        {"a start of many hours' minutes", 9, 150, {{11, 30}, {11, 31}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine session_engine = day_engine(3);
        qv::open_market(session_engine);
        Engine ticked = session_engine;
        const SessionRequest request = session_at(c.hour, c.minute, c.clocks.size());
        SessionBuffer buffer;
        const SessionOutcome outcome = run(session_engine, request, buffer);
        const std::uint64_t draws = tick_one_by_one(ticked, request, c.clocks, {});
        EXPECT_EQ(outcome.draws, draws);
        expect_same_state(session_engine, ticked);
        // The latest day mark counts the ticks run since the open, and a carried clock must not
        // change that count.
        EXPECT_EQ(session_engine.days.day_marks.back().ticks, c.clocks.size());
    }
}

// ---- Fills ----------------------------------------------------------------------------------

TEST(Session, FillsWithoutImpactReachOnlyTheFirstTick) {
    ModelParams params = defaults();
    // With a coefficient of zero, fills are merged into the order flow of the first tick. A
    // positive one sends them to the agent book instead, as the next test shows.
    params.fill_impact_coefficient = 0.0;
    Engine session_engine = day_engine(3, params);
    qv::open_market(session_engine);
    Engine ticked = session_engine;
    // A third copy from the same open, ticked with the standing flow alone, shows what the market
    // does without the fills.
    Engine unfilled = session_engine;

    SessionRequest request = session_at(10, 0, 5);
    const std::vector<TickerVolume> flow = some_flow(session_engine);
    const std::vector<TickerVolume> fills{
        {.ticker = session_engine.roster[0].ticker, .volume = {.bought = 0.0, .sold = 50000.0}},
        {.ticker = session_engine.roster[1].ticker, .volume = {.bought = 70000.0, .sold = 0.0}},
    };
    request.flow_per_tick = flow;
    request.fills = fills;
    SessionBuffer buffer;
    run(session_engine, request, buffer);

    // The first tick's flow written out by hand: the standing flow, the fill of roster 0 added
    // to its entry, the fill of roster 1 appended.
    const std::vector<TickerVolume> first{
        {.ticker = flow[0].ticker, .volume = {.bought = 4000.0, .sold = 51000.0}},
        flow[1],
        fills[1],
    };
    const std::vector<Clock> clocks{{10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}};
    tick_one_by_one(ticked, request, clocks, first);
    expect_same_state(session_engine, ticked);
    // The fills did reach the market: without them the first company prints elsewhere.
    tick_one_by_one(unfilled, request, clocks, flow);
    EXPECT_NE(unfilled.roster[0].stock.price, session_engine.roster[0].stock.price);
}

TEST(Session, FillsWithImpactEnterTheAgentBookOnce) {
    ModelParams params = defaults();
    // Any test of the book path needs a coefficient above zero; at zero the fills would not be
    // entered there.
    params.fill_impact_coefficient = 0.5;
    Engine engine = day_engine(3, params);
    SessionRequest request = session_at(10, 0, 3);
    request.day_of_week = 0;  // a closed day: the flows wait in the book
    const std::vector<TickerVolume> fills{
        {.ticker = engine.roster[0].ticker, .volume = {.bought = 300.0, .sold = 100.0}},
        {.ticker = engine.roster[1].ticker, .volume = {.bought = 0.0, .sold = 200.0}},
    };
    request.fills = fills;
    SessionBuffer buffer;
    run(engine, request, buffer);

    // Three ticks ran, so exactly two entries show that the fills were entered once for the
    // session and not again at each minute.
    ASSERT_EQ(engine.book.flows.size(), 2u);
    EXPECT_EQ(engine.book.flows[0].agent, "");
    EXPECT_EQ(engine.book.flows[0].ticker, engine.roster[0].ticker);
    EXPECT_EQ(engine.book.flows[0].bought, 300.0);
    EXPECT_EQ(engine.book.flows[0].sold, 100.0);
    EXPECT_EQ(engine.book.flows[1].ticker, engine.roster[1].ticker);
    EXPECT_EQ(engine.book.flows[1].bought, 0.0);
    EXPECT_EQ(engine.book.flows[1].sold, 200.0);
}

// ---- Stopping and closing -------------------------------------------------------------------

TEST(Session, BandStopsTheSessionOnlyWhenItsCompanyLeavesIt) {
    struct Case {
        const char* name;
        qv::RunUntilBand band;
        std::uint64_t status;
        std::uint64_t tick;
        std::uint64_t rows;
    };
    // Prices are positive and far below 1e12, so the first two bands hold at once. Index 3 is the
    // first place past three companies. On the tape that place belongs to a rate instrument, whose
    // positive price would fire the band too if it were watched, so this case shows that only
    // companies are.
    const Case cases[] = {
        {"above 0 fires on the first tick", {.below = std::nullopt, .above = 0.0, .index = 1}, 1,
         0, 1},
        {"below a huge price fires on the first tick", {.below = 1e12, .above = std::nullopt,
                                                        .index = 0}, 1, 0, 1},
        {"a wide band never fires", {.below = 0.001, .above = 1e12, .index = 0}, 0, 5, 5},
        {"an index past the roster never fires", {.below = std::nullopt, .above = 0.0, .index = 3},
         0, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = day_engine(3);
        SessionRequest request = session_at(10, 0, 5);
        // The band is checked after a tick has run and its row has been written. A stop on the
        // first tick therefore reports tick 0 but one row written, and the day mark counts that
        // one tick.
        request.band = c.band;
        request.open = true;
        request.close_at_end = true;
        // Three empty overrides: a closing session requires one entry per company even when none
        // is overridden.
        const std::vector<std::optional<double>> overrides(3);
        const std::vector<double> base_variances(3, 0.0004);
        request.innovation_overrides = overrides;
        request.sector_base_variances = base_variances;
        SessionBuffer buffer;
        const SessionOutcome outcome = run(engine, request, buffer);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.tick, c.tick);
        EXPECT_EQ(outcome.ticks_asked, 5u);
        EXPECT_EQ(outcome.ticks_written, c.rows);
        EXPECT_EQ(buffer.ticks, c.rows);
        // The engine was not opened by hand, so the single mark also shows that the open is done
        // once.
        ASSERT_EQ(engine.days.day_marks.size(), 1u);  // the session opened the day
        EXPECT_EQ(engine.days.day_marks.back().ticks, c.rows);
        // Only a session that ran to its end closed the day.
        EXPECT_EQ(engine.rates.closed_since_open, c.status == 0);
    }
}

// With no minutes to run, the session goes straight to its close, so what changes here comes from
// the close alone.
TEST(Session, ZeroTicksTicksNothingButStillCloses) {
    Engine engine = day_engine(2);
    qv::open_market(engine);
    SessionRequest request = session_at(9, 30, 0);
    request.close_at_end = true;
    const std::vector<std::optional<double>> overrides{0.01, std::nullopt};
    const std::vector<double> base_variances(2, 0.0004);
    request.innovation_overrides = overrides;
    request.sector_base_variances = base_variances;
    // Read after the open, so that anything the open drew is not counted against the session.
    const std::uint64_t market_before = engine.generators.stream(DrawStream::market).uniforms();
    const std::uint64_t jumps_before = engine.generators.stream(DrawStream::jumps).uniforms();
    const qv::RngParts economy_before = engine.generators.stream(DrawStream::economy).parts();
    SessionBuffer buffer;
    const SessionOutcome outcome = run(engine, request, buffer);

    EXPECT_EQ(outcome.status, 0u);
    EXPECT_EQ(outcome.tick, 0u);
    // The outcome counts only the draws of ticks. The close does draw, as the jumps stream shows
    // below, yet the total stays zero.
    EXPECT_EQ(outcome.draws, 0u);
    EXPECT_EQ(buffer.ticks, 0u);
    // The row width is set even when no row is written: two companies and three rate instruments.
    EXPECT_EQ(buffer.names_per_row, 5u);
    EXPECT_TRUE(buffer.price.empty());
    EXPECT_EQ(engine.generators.stream(DrawStream::market).uniforms(), market_before);
    // The close moves this stream by exactly three uniforms, while the market stream stays put. A
    // change in what the close draws would shift every later day of a seeded run, and this count
    // would reveal it.
    EXPECT_EQ(engine.generators.stream(DrawStream::jumps).uniforms(), jumps_before + 3);
    EXPECT_TRUE(engine.rates.closed_since_open);
    // The macro step is the caller's: a closing session leaves the economy stream alone.
    EXPECT_EQ(engine.generators.stream(DrawStream::economy).parts(), economy_before);
}

TEST(Session, ReusedTapeKeepsEarlierRowsPastABandStop) {
    Engine engine = day_engine(2);
    qv::open_market(engine);
    SessionBuffer buffer;
    run(engine, session_at(10, 0, 4), buffer);
    // Copied out before the second session overwrites the start of the same buffer.
    const std::vector<double> first_prices = buffer.price;

    SessionRequest request = session_at(10, 4, 4);
    request.band = qv::RunUntilBand{.below = std::nullopt, .above = 0.0, .index = 0};
    run(engine, request, buffer);
    const std::size_t n = 5;
    // The column keeps room for all four rows asked for, 4 * 5 = 20 values, although only one new
    // row was written. A reader must go by the tick count: entries 0 to 4 are new here, and 5 to
    // 19 still belong to the earlier session.
    ASSERT_EQ(buffer.price.size(), 4 * n);
    EXPECT_EQ(buffer.ticks, 1u);
    for (std::size_t at = n; at < 4 * n; ++at) EXPECT_EQ(buffer.price[at], first_prices[at]);
}

// ---- Cancelled ------------------------------------------------------------------------------

TEST(Session, ACancelHookStopsBetweenMinutesAtTheSessionOfTheMinutesRun) {
    // Stopped at poll k, after minute k: the engine and the tape are those of a session asked
    // for k minutes, with the same flow, fills and news, and a closing session does not close.
    struct Case {
        const char* name;
        std::uint64_t stop_at;
        bool close_at_end;
    };
    // The session runs 12 minutes and is polled only between them, so poll 11 is the last that can
    // stop it. The cases that ask for a close show that a cancelled session leaves the day open
    // even with a single minute to go.
    const Case cases[] = {
        {"after the first minute", 1, false},
        {"mid-session, asked to close", 7, true},
        {"before the last minute, asked to close", 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine stopped = day_engine(4);
        // Copied before the open, because both sessions open the day themselves.
        Engine asked = stopped;
        SessionRequest request = session_at(15, 55, 12);  // runs across the 16:00 close of trade
        const BusyInputs inputs(stopped);
        inputs.attach(request);
        request.open = true;
        request.close_at_end = c.close_at_end;

        qv::test::StopAtPoll counter{.stop_at = c.stop_at};
        SessionBuffer tape;
        const qv::Outcome<SessionOutcome> ran =
            qv::run_session(stopped, request, tape, counter.hook());
        ASSERT_TRUE(ran.ok());
        const SessionOutcome& outcome = ran.value();
        EXPECT_EQ(counter.polls, c.stop_at);
        EXPECT_EQ(outcome.status, qv::SESSION_CANCELLED);
        // A cancelled session reports how many minutes it ran, unlike a band stop, which reports
        // the index of the tick that fired.
        EXPECT_EQ(outcome.tick, c.stop_at);
        EXPECT_EQ(outcome.ticks_asked, 12u);
        EXPECT_EQ(outcome.ticks_written, c.stop_at);
        EXPECT_EQ(tape.ticks, c.stop_at);
        EXPECT_FALSE(stopped.rates.closed_since_open);

        // The same request is reused with only its length and its close changed, so flow, fills
        // and news are identical in both runs.
        request.ticks = c.stop_at;
        request.close_at_end = false;
        SessionBuffer asked_tape;
        const SessionOutcome plain = run(asked, request, asked_tape);
        EXPECT_EQ(outcome.draws, plain.draws);
        EXPECT_EQ(qv::test::engine_digest(stopped), qv::test::engine_digest(asked));
        // The cancelled tape may be longer than the rows it wrote, so only the written part is
        // compared. The other tape is taken whole, and the four-iterator form of std::equal also
        // fails if the lengths differ.
        const auto rows = static_cast<std::ptrdiff_t>(c.stop_at * tape.names_per_row);
        EXPECT_TRUE(std::equal(tape.price.begin(), tape.price.begin() + rows,
                               asked_tape.price.begin(), asked_tape.price.end()));
        EXPECT_TRUE(std::equal(tape.volume.begin(), tape.volume.begin() + rows,
                               asked_tape.volume.begin(), asked_tape.volume.end()));
    }
}

// Runs twins with and without a hook. The number of polls must be one less than the number of
// minutes, so 20 minutes give 19 polls and a single minute gives none.
TEST(Session, AHookIsPolledOnlyBetweenMinutesAndMovesNothingUntilItStops) {
    struct Case {
        const char* name;
        std::uint64_t ticks;
        std::uint64_t stop_at;
        std::uint64_t polls;
    };
    // A stop_at of 0 matches no poll, so that hook only counts. In the second case the hook would
    // stop at poll 1, but that poll never comes and the session finishes.
    const Case cases[] = {
        {"never stopping, polled between each two of 20 minutes", 20, 0, 19},
        // Its one minute has no boundary after it, so it runs, and closes, as asked.
        {"one minute, with a hook that would stop at once", 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine polled = day_engine(3);
        Engine plain = polled;
        SessionRequest request = session_at(9, 30, c.ticks);
        const std::vector<std::optional<double>> overrides(3);
        const std::vector<double> base_variances(3, 0.0004);
        request.innovation_overrides = overrides;
        request.sector_base_variances = base_variances;
        request.open = true;
        request.close_at_end = true;

        qv::test::StopAtPoll counter{.stop_at = c.stop_at};
        SessionBuffer tape;
        const qv::Outcome<SessionOutcome> ran =
            qv::run_session(polled, request, tape, counter.hook());
        ASSERT_TRUE(ran.ok());
        EXPECT_EQ(counter.polls, c.polls);
        EXPECT_EQ(ran.value().status, qv::SESSION_FINISHED);
        EXPECT_EQ(ran.value().ticks_written, c.ticks);
        EXPECT_TRUE(polled.rates.closed_since_open);

        SessionBuffer plain_tape;
        run(plain, request, plain_tape);
        // Asking the hook must not draw, tick or change anything; otherwise a session that can be
        // cancelled would drift away from a plain one.
        EXPECT_EQ(qv::test::engine_digest(polled), qv::test::engine_digest(plain));
        EXPECT_EQ(tape.price, plain_tape.price);
    }
}

TEST(Session, ALongSessionsFirstPollComesAfterItsFirstMinuteWithOneRowWritten) {
    // The tape is only reserved before the first minute: nothing fills the 100,000 rows asked
    // for before the hook is first asked, and a stop there leaves one row.
    Engine engine = day_engine(2);
    // The length is large so that filling the whole tape up front would be visible in the column
    // sizes below.
    SessionRequest request = session_at(9, 30, 100'000);
    request.open = true;
    qv::test::StopAtPoll counter{.stop_at = 1};
    SessionBuffer tape;
    const qv::Outcome<SessionOutcome> ran = qv::run_session(engine, request, tape, counter.hook());
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran.value().status, qv::SESSION_CANCELLED);
    EXPECT_EQ(tape.ticks, 1u);
    EXPECT_EQ(tape.names_per_row, 5u);
    // Room for 100,000 rows of 5 names is set aside in advance, although only one row is filled.
    EXPECT_GE(tape.price.capacity(), 500'000u);
    // The nine named columns and the nine components make 18, and after one minute each must hold
    // exactly one row of 5 values. The two counterfactual columns are left out, since their switch
    // is off.
    std::vector<std::size_t> sizes = {tape.price.size(), tape.volume.size(),
                                      tape.mispricing.size(), tape.fundamental.size(),
                                      tape.anchor.size(), tape.shock.size(),
                                      tape.absorbed.size(), tape.clamp.size(),
                                      tape.repriced.size()};
    for (const std::vector<double>& column : tape.components) sizes.push_back(column.size());
    // Parentheses matter here: this is 18 entries that each equal 5, whereas braces would make a
    // list of the two numbers 18 and 5.
    EXPECT_EQ(sizes, std::vector<std::size_t>(18, 5));
}

TEST(Session, TheWatchSeesEveryRowAsItIsWritten) {
    struct Seen {
        std::vector<std::uint64_t> rows;
        std::vector<double> first_prices;  // each row's first price, as the watch read it
        // The callback is a plain function, so the receiver travels as an untyped pointer and is
        // cast back here. The tape's tick count already includes the new row when the watch is
        // called, so the newest row starts at (ticks - 1) * names_per_row.
        static void on_row(void* self, const SessionBuffer& tape) {
            auto* const seen = static_cast<Seen*>(self);
            seen->rows.push_back(tape.ticks);
            seen->first_prices.push_back(tape.price[(tape.ticks - 1) * tape.names_per_row]);
        }
    };
    Engine engine = day_engine(2);
    SessionRequest request = session_at(9, 30, 6);
    request.open = true;
    // A band that is checked but cannot be met, so the watch is exercised together with the band
    // without cutting the six minutes short.
    request.band = qv::RunUntilBand{.below = std::nullopt, .above = 1e12, .index = 0};
    Seen seen;
    SessionBuffer tape;
    ASSERT_TRUE(qv::run_session(engine, request, tape, {}, qv::TapeWatch{&Seen::on_row, &seen})
                    .ok());
    // The counts 1 to 6 in order show one call per row, with none skipped, repeated or held back
    // to the end.
    EXPECT_EQ(seen.rows, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    // A price read during the run must equal the finished tape, so a row is complete when the
    // watch sees it and is not changed later. The step of 5 is the row width for two companies.
    for (std::size_t t = 0; t < 6; ++t) EXPECT_EQ(seen.first_prices[t], tape.price[t * 5]);
}

// ---- Without a tape -------------------------------------------------------------------------

TEST(Session, WithoutTapeLeavesTheTapedSessionsStateAndOutcome) {
    // Each session opens the day and asks for the close, with standing flow, fills and news,
    // so the open, the first tick's flow, the band and the close all run on both paths.
    struct Case {
        const char* name;
        std::uint64_t hour;
        std::uint64_t minute;
        std::uint64_t ticks;
        double fill_impact;
        bool counterfactual;
        std::optional<qv::RunUntilBand> band;
        std::uint64_t ticks_run;
    };
    // The fill coefficient picks the route of the fills: 0.0 puts them into the first tick's flow
    // and 0.5 into the agent book. In the band case only one of five minutes runs, and the close
    // inputs are supplied but go unused.
    const Case cases[] = {
        {"a whole session from the open, as the warm-up plays it", 9, 30,
         qv::market::SESSION_MINUTES, 0.0, false, std::nullopt, qv::market::SESSION_MINUTES},
        {"fills into the agent book, across the close", 15, 45, 30, 0.5, false, std::nullopt, 30},
        {"with the depth counterfactual", 11, 0, 12, 0.0, true, std::nullopt, 12},
        {"the band stops it on its first tick, unclosed", 10, 0, 5, 0.0, false,
         qv::RunUntilBand{.below = std::nullopt, .above = 0.0, .index = 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.fill_impact_coefficient = c.fill_impact;
        Engine taped = day_engine(4, params);
        taped.switches.depth_counterfactual = c.counterfactual;
        // Copied after the switch is set, so both engines hold the same settings and neither has
        // been opened yet.
        Engine untaped = taped;

        SessionRequest request = session_at(c.hour, c.minute, c.ticks);
        const BusyInputs inputs(taped);
        inputs.attach(request);
        request.band = c.band;
        request.open = true;
        request.close_at_end = true;

        SessionBuffer buffer;
        const SessionOutcome with_tape = run(taped, request, buffer);
        const qv::Outcome<SessionOutcome> without_tape =
            qv::run_session_without_tape(untaped, request);
        ASSERT_TRUE(without_tape.ok()) << without_tape.refusal().text;

        // The expected values are checked first and the taped outcome second; two outcomes that
        // were wrong in the same way would pass the second check alone.
        const SessionOutcome& outcome = without_tape.value();
        EXPECT_EQ(outcome.status, c.band.has_value() ? 1u : 0u);
        EXPECT_EQ(outcome.ticks_written, c.ticks_run);
        EXPECT_EQ(outcome.status, with_tape.status);
        EXPECT_EQ(outcome.tick, with_tape.tick);
        EXPECT_EQ(outcome.ticks_asked, with_tape.ticks_asked);
        EXPECT_EQ(outcome.ticks_written, with_tape.ticks_written);
        EXPECT_EQ(outcome.draws, with_tape.draws);
        EXPECT_GT(outcome.draws, 0u);
        EXPECT_EQ(untaped.rates.closed_since_open, !c.band.has_value());
        // The field comparison names the value that differs, which the digest check after it
        // cannot do.
        expect_same_state(untaped, taped);
        EXPECT_EQ(qv::test::engine_digest(untaped), qv::test::engine_digest(taped));
    }
}

// ---- Refusals -------------------------------------------------------------------------------

TEST(Session, RefusesATapeThatCannotBeHeldBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::uint64_t ticks;
        const char* text;
        bool allocates;  // reaches the allocator
    };
    // Each size fails at a different limit. 2^63 * 5 does not fit in 64 bits. 2^61 * 5 does fit,
    // but at 8 bytes a value it is more than a vector can address. 2^46 * 5 values are
    // addressable, yet take about 2.5 pebibytes per column, so the allocation itself has to fail
    // and be turned into a refusal.
    const Case cases[] = {
        {"ticks × instruments overflows", std::uint64_t{1} << 63,
         "ticks must keep the session tape (ticks × instruments values a column) addressable, got "
         "9223372036854775808 ticks × 5 instruments",
         false},
        {"past the largest column", std::uint64_t{1} << 61,
         "ticks must keep the session tape (ticks × instruments values a column) addressable, got "
         "2305843009213693952 ticks × 5 instruments",
         false},
        {"more than memory holds", std::uint64_t{1} << 46,
         "ticks must keep the session tape (ticks × instruments values a column) allocatable, got "
         "70368744177664 ticks × 5 instruments",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sanitizer's allocator aborts on a request this size instead of failing it.
        if (c.allocates && qv::test::under_address_sanitizer()) continue;
        Engine engine = day_engine(2);
        SessionBuffer buffer;
        // Fills the tape with two real rows first, since an empty tape could not show that a
        // refusal leaves its contents alone. This session does not open the day, so the list of
        // day marks is still empty afterwards.
        run(engine, session_at(10, 0, 2), buffer);
        const SessionBuffer tape_before = buffer;
        const Engine before = engine;

        SessionRequest request = session_at(9, 30, c.ticks);
        request.open = true;
        const qv::Outcome<SessionOutcome> outcome = qv::run_session(engine, request, buffer);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.refusal().kind, qv::RefusalKind::overflow);
        EXPECT_EQ(outcome.refusal().text, c.text);
        // The request asked for an open, so an empty list shows that the refusal came before the
        // open and not only before the first tick.
        EXPECT_TRUE(engine.days.day_marks.empty());
        expect_same_state(engine, before);
        EXPECT_EQ(buffer.price, tape_before.price);
        EXPECT_EQ(buffer.ticks, tape_before.ticks);
        EXPECT_EQ(buffer.names_per_row, tape_before.names_per_row);
    }
}

TEST(Session, RefusesAClosingSessionWithoutOneCloseInputPerCompany) {
    struct Case {
        const char* name;
        std::size_t overrides;
        std::size_t base_variances;
        const char* text;
    };
    // The count has to match exactly: too many entries are refused just like too few. In each case
    // the other list has the right length of 3, so the message must come from the list under test.
    const Case cases[] = {
        {"no innovation overrides", 0, 3,
         "innovation_overrides must hold one innovation per company (3), got 0"},
        {"too many base variances", 3, 4,
         "sector_base_variances must hold one sector base variance per company (3), got 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = day_engine(3);
        const Engine before = engine;
        SessionRequest request = session_at(10, 0, 5);
        // Asking for an open makes an early refusal visible: if the lists were checked only at the
        // close, a day mark would already exist.
        request.open = true;
        request.close_at_end = true;
        const std::vector<std::optional<double>> overrides(c.overrides);
        const std::vector<double> base_variances(c.base_variances, 0.0004);
        request.innovation_overrides = overrides;
        request.sector_base_variances = base_variances;
        SessionBuffer buffer;
        const qv::Outcome<SessionOutcome> outcome = qv::run_session(engine, request, buffer);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(outcome.refusal().text, c.text);
        EXPECT_TRUE(engine.days.day_marks.empty());
        expect_same_state(engine, before);

        // The session without a tape refuses alike.
        const qv::Outcome<SessionOutcome> untaped = qv::run_session_without_tape(engine, request);
        ASSERT_FALSE(untaped.ok());
        EXPECT_EQ(untaped.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(untaped.refusal().text, c.text);
        EXPECT_TRUE(engine.days.day_marks.empty());
        expect_same_state(engine, before);
    }
}

// ---- Whole days -----------------------------------------------------------------------------

constexpr std::size_t DAY_COMPANIES = 108;
// Enough days for small errors in the state carried from one close to the next open to build up,
// and for each weekday to come round four times.
constexpr std::int64_t DAYS = 20;

// One trading day as the warm-up drives it: stamp, open, a full session, close with the macro
// step for the next day.
void run_day(Engine& engine, std::int64_t day, SessionBuffer& buffer) {
    // The dates are set before the open so that the whole day runs under them. The closing day is
    // one ahead because the close prepares the next day.
    qv::set_day(engine, day);
    qv::set_elapsed_days(engine, day);
    qv::set_closing_day(engine, day + 1);
    qv::open_market(engine);
    SessionRequest request = session_at(9, 30, qv::market::SESSION_MINUTES);
    // Gives weekdays 1 to 5 and never the closed day 0: day 1 gives 2, day 4 gives 5 and day 5
    // gives 1.
    request.day_of_week = static_cast<std::uint64_t>(day % 5 + 1);
    const std::vector<TickerVolume> flow = some_flow(engine);
    request.flow_per_tick = flow;
    // The request does not ask for a close, since the call after it closes the day.
    run(engine, request, buffer);
    qv::close_day(engine);
}

// The finiteness check matters when `hi` is infinite: an infinite price would otherwise satisfy x
// <= hi.
bool within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }

// Checks the written tape rows first, then the state that the close left behind. It is meant to be
// called after each day, so a value that leaves its range is caught on the day it happens.
void expect_inside_every_clamp(const Engine& engine, const SessionBuffer& buffer) {
    const ModelParams& p = engine.params;
    // A cap of zero or less means that prices have no upper limit.
    const double cap = p.price_hard_cap > 0.0 ? p.price_hard_cap : INF;
    // Goes by the tick count and not by the vector's size, which may include rows of an earlier
    // session. The check inside is fatal, so one bad price does not print thousands of failures.
    for (std::size_t at = 0; at < buffer.ticks * buffer.names_per_row; ++at) {
        ASSERT_TRUE(within(buffer.price[at], 0.01, cap)) << "tape entry " << at;
    }
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        SCOPED_TRACE(engine.roster[i].ticker);
        const qv::TickStock& stock = engine.roster[i].stock;
        EXPECT_TRUE(within(stock.price, 0.01, cap)) << stock.price;
        EXPECT_TRUE(within(stock.garch_variance, 0.0, 1.0)) << stock.garch_variance;
        // The range above includes zero, so this line is what rules out a variance that has
        // collapsed to nothing.
        EXPECT_GT(stock.garch_variance, 0.0);
        if (stock.mispricing_s.has_value()) {
            EXPECT_TRUE(within(*stock.mispricing_s, -p.mispricing_cap, p.mispricing_cap));
        }
        const double multiplier = engine.names.tick.idio_variance[i];
        // Exactly zero is accepted beside the clamped range, so the floor applies only to a
        // multiplier that is not zero. The sector variances below follow the same rule.
        EXPECT_TRUE(multiplier == 0.0 ||
                    within(multiplier, p.garch_floor_multiple, p.garch_ceiling_multiple));
    }
    // The limits are multiples of a variance, so sigma is squared first: a sigma of 0.01 would
    // give a base of 0.0001.
    const double base = p.market_factor_sigma * p.market_factor_sigma;
    EXPECT_TRUE(within(engine.volatility.market_variance.variance,
                       base * p.market_vol_floor_multiple, base * p.market_vol_ceiling_multiple));
    for (const double k : engine.volatility.sector_variance) {
        EXPECT_TRUE(k == 0.0 || within(k, p.garch_floor_multiple, p.garch_ceiling_multiple));
    }
    EXPECT_TRUE(within(engine.economy.vix, 0.0, 1000.0)) << engine.economy.vix;
    EXPECT_TRUE(within(engine.volatility.universe_stress, 0.0, 1000.0));
    // This and the two log levels may be negative, so only finiteness is required of them.
    EXPECT_TRUE(std::isfinite(engine.volatility.volume_state));
    EXPECT_TRUE(std::isfinite(engine.volatility.market_vol_log_level));
    EXPECT_TRUE(std::isfinite(engine.volatility.vix_log_level));
    for (const double v : engine.names.tick.volume_idio) EXPECT_TRUE(std::isfinite(v));
    for (const qv::RateInstrument& index : engine.rates.instruments) {
        EXPECT_TRUE(within(index.price, 0.01, 1e6)) << index.price;
    }
}

TEST(TradingDay, TwentyDaysStayFiniteAndInsideEveryClamp) {
    Engine engine = day_engine(DAY_COMPANIES);
    // A copy of the starting roster, needed for the final check that prices moved.
    const std::vector<qv::TickCompany> start = engine.roster;
    SessionBuffer buffer;
    for (std::int64_t day = 1; day <= DAYS; ++day) {
        SCOPED_TRACE(day);
        run_day(engine, day, buffer);
        ASSERT_EQ(buffer.ticks, qv::market::SESSION_MINUTES);
        expect_inside_every_clamp(engine, buffer);
        // Ends the test on the first bad day. The fatal checks in the helper leave only the
        // helper, so without this line the later days would repeat the same failure.
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(engine.days.day_marks.size(), static_cast<std::size_t>(DAYS));
    // The days did move the market.
    std::size_t moved = 0;
    for (std::size_t i = 0; i < start.size(); ++i)
        moved += engine.roster[i].stock.price != start[i].stock.price ? 1 : 0;
    // A market stuck at its starting prices would pass every range check, so more than half must
    // have moved: at least 55 of 108.
    EXPECT_GT(moved, DAY_COMPANIES / 2);
}

TEST(TradingDay, TwoEnginesWithOneSeedRunBitIdenticalDays) {
    Engine a = day_engine(DAY_COMPANIES, defaults(), 9001);
    Engine b = day_engine(DAY_COMPANIES, defaults(), 9001);
    SessionBuffer tape_a;
    SessionBuffer tape_b;
    for (std::int64_t day = 1; day <= DAYS; ++day) {
        SCOPED_TRACE(day);
        run_day(a, day, tape_a);
        run_day(b, day, tape_b);
        // The sizes must agree before the memory is compared, or memcmp could read past the
        // shorter tape.
        ASSERT_EQ(tape_a.price.size(), tape_b.price.size());
        ASSERT_EQ(std::memcmp(tape_a.price.data(), tape_b.price.data(),
                              tape_a.price.size() * sizeof(double)),
                  0);
        // Comparing memory also works where a company has no mispricing, because the NaN written
        // there would not equal itself under ==.
        ASSERT_EQ(std::memcmp(tape_a.mispricing.data(), tape_b.mispricing.data(),
                              tape_a.mispricing.size() * sizeof(double)),
                  0);
    }
    expect_same_state(a, b);
    // A different seed runs a different market.
    Engine c = day_engine(DAY_COMPANIES, defaults(), 9002);
    // The first two engines are already twenty days on, so a fresh engine with the old seed is run
    // for one day beside the new seed. The tapes then cover the same day and differ only through
    // the seed.
    SessionBuffer tape_c;
    run_day(c, 1, tape_c);
    Engine d = day_engine(DAY_COMPANIES, defaults(), 9001);
    SessionBuffer tape_d;
    run_day(d, 1, tape_d);
    EXPECT_NE(tape_c.price, tape_d.price);
}

}  // namespace
