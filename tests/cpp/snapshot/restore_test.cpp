/*
 * Checks that a snapshot restored onto an engine brings back the state it was taken from, and that
 * a damaged snapshot is refused with an exact text and leaves the engine as it was. The usual path
 * takes an EngineState, writes it with snapshot_with into a SnapshotMap, edits that map by dotted
 * path and restores it onto a copy of another engine built alike. The restore changes the engine
 * in place and hands back the DayLoop as the value of its Outcome, so a test that goes on must
 * take up both. Results are judged through a second snapshot, the state hash with pending values,
 * and a further day run on both engines.
 */
#include "snapshot/restore.h"

#include "economy/daily.h"
#include "economy/publication.h"
#include "engine/close.h"
#include "engine/columns.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/setters.h"
#include "message_format.h"
#include "nan_patterns.h"
#include "params.h"
#include "snapshot/keys.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
using qv::test::EngineState;
namespace snap = qv::snapshot;

// A quiet NaN for the edits that need some NaN. The test on NaN bit patterns doesn't use it: there
// the exact bits matter, and they come from NAN_PATTERNS.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The lookup is dereferenced without a check, so the name must be one that ModelParams knows. The
// result is a copy, which lets a test change single parameters, such as market_factor_sigma,
// without touching what the next call returns.
ModelParams preset(std::string_view name) { return *ModelParams::preset(name); }

// ---- Navigating and editing a snapshot --------------------------------------------------------

SnapshotValue* at(SnapshotMap& map, std::string_view path) { return qv::test::value_at(map, path); }

// Replaces the value at a dotted path, or adds the key when the path has none. For "economy.zz"
// the last dot is at 7, so the parent is the map at "economy" and the new key is "zz". The parent
// must already exist and be a Dict: only the last part of a path is created.
void set(SnapshotMap& map, std::string_view path, SnapshotValue value) {
    SnapshotValue* slot = at(map, path);
    // Assigning into the found slot keeps the entry at its place in the map, so an edit of an
    // existing key changes the value and not the order of the entries.
    if (slot != nullptr) {
        *slot = std::move(value);
        return;
    }
    const std::size_t dot = path.rfind('.');
    SnapshotMap* parent = &map;
    // A path without a dot names a top-level key, and then the parent stays the map itself.
    if (dot != std::string_view::npos)
        parent = &std::get<SnapshotValue::Dict>(at(map, path.substr(0, dot))->data).map;
    // With no dot the key starts at 0, and the test for npos keeps that case apart from the usual
    // dot + 1.
    parent->put(std::string(path.substr(dot == std::string_view::npos ? 0 : dot + 1)),
                std::move(value));
}

// Takes out the last part of a dotted path. An absent key leaves the map as it was, but the parent
// must exist, as in set. "economy.gdp_publication.sum" is cut at its last dot, so the parent is
// found two levels down.
void remove(SnapshotMap& map, std::string_view path) {
    const std::size_t dot = path.rfind('.');
    SnapshotMap* parent = &map;
    if (dot != std::string_view::npos)
        parent = &std::get<SnapshotValue::Dict>(at(map, path.substr(0, dot))->data).map;
    const std::string key(path.substr(dot == std::string_view::npos ? 0 : dot + 1));
    // Entries are matched by key alone, and the others keep their order. Removing a Dict's key
    // takes its whole subtree with it, since the children live inside the value.
    std::erase_if(parent->entries, [&key](const snap::SnapshotEntry& e) { return e.key == key; });
}

// Reads a field held as packed bytes. The path must exist and hold Bytes, since std::get throws on
// another kind. The caller gets its own vector, so an edit reaches the snapshot only once it's
// packed and set again.
std::vector<double> doubles_at(SnapshotMap& map, std::string_view path) {
    return snap::f64s_of(std::get<SnapshotValue::Bytes>(at(map, path)->data).value);
}

// Gives a list of floats, not packed bytes. Fields that travel as lists use it for well-typed
// edits, while the columns.high case uses it to put the wrong kind where bytes belong.
SnapshotValue numbers(std::vector<double> values) { return snap::float_list_value(values); }

// ---- Comparing engines ------------------------------------------------------------------------

void expect_same_state(const Engine& a, const DayLoop& la, const Engine& b, const DayLoop& lb) {
    // Each engine is written with its own loop, so a difference in the day loop shows up here as
    // well as one in the engine.
    const std::optional<std::string> difference =
        qv::test::first_difference(snap::snapshot_with(a, la), snap::snapshot_with(b, lb));
    // The message is evaluated only when the expectation fails, and then the optional holds a
    // path. On success nothing dereferences the empty optional. The other tests that stream
    // *difference rely on the same rule.
    EXPECT_FALSE(difference.has_value()) << "first difference at " << *difference;
    EXPECT_EQ(snap::state_hash_with_pending(a, la), snap::state_hash_with_pending(b, lb));
    // Draw positions are compared on their own because two engines can agree in what they hold and
    // still part on the next minute if one has drawn more numbers than the other.
    EXPECT_EQ(qv::test::draw_positions(a), qv::test::draw_positions(b));
    // Walks the whole COLUMN_FIELDS table, so a column added there is compared without a change
    // here. The trace names the column in a failure.
    for (std::size_t c = 0; c < qv::COLUMN_FIELDS.size(); ++c) {
        SCOPED_TRACE(qv::COLUMN_FIELDS[c]);
        const std::vector<double> x = qv::column(a, qv::column_field(c));
        const std::vector<double> y = qv::column(b, qv::column_field(c));
        // Must be an ASSERT, because the loop below indexes y by x's length. It leaves this helper
        // on a mismatch but not the calling test, which goes on with its next check.
        ASSERT_EQ(x.size(), y.size());
        // Values are compared by their bits and not with ==. A NaN then equals a NaN of the same
        // pattern, as a column without a value needs, while 0.0 and -0.0 count as different.
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x[i]), std::bit_cast<std::uint64_t>(y[i]));
    }
}

// An engine of the same build driven one day further and changed everywhere a snapshot may
// leave a value out: premium and floor, share counts, fundamentals, pins, live marks, logs,
// distributions.
void drive_further_and_change(Engine& engine, DayLoop& loop) {
    // An open day is finished first, because run_test_day below goes through a whole day with its
    // own open. The loop is passed along so that its day count and pending values move with the
    // engine.
    if (loop.market_open) {
        qv::test::tick_test_minutes(engine, 20);
        qv::test::close_test_day(engine, loop);
    }
    qv::test::run_test_day(engine, loop, 60);
    // The changes come after the day has run, so no further session or close works on them before
    // the caller restores. Each one must then be overwritten or cleared by the restore itself.
    qv::test::set_test_vix_target(engine, -3.0, 4.0, 9.0);
    qv::test::pin_test_macro(engine, 0x4001, 2.5);
    // The tests also use a roster of no companies, where front and back don't exist.
    if (!engine.roster.empty()) {
        // Tripling moves the count away from the opening one, so a restore that simply left share
        // counts alone would be noticed. With an opening count of 100 the target would stand at
        // 300 before the restore.
        engine.roster[0].stock.shares_outstanding *= 3.0;
        engine.roster.back().revenue_growth = 0.25;
    }
    // Six values: three yields of the open's projection, then three of the session. They are
    // distinct, so a swap between the two halves or between yields would show too.
    engine.rate_live_marks = qv::RateLiveMarks{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    engine.volatility.market_vol_cycle_log = 0.125;
    engine.days.distributions.push_back(qv::Distribution{"X", 0, 1, 2, 0.5});
    // The last two arguments are the first and last day logged. A window this wide covers the days
    // these tests run.
    qv::enable_draw_log(engine, qv::DrawStream::economy, 0, 99);
}

// ---- Round trip -------------------------------------------------------------------------------

TEST(Restore, EveryStateOfEveryModelRoundTripsOntoAnEngineDrivenFurther) {
    // Runs every pairing of a model, a company count and a state. The count of 0 is there for the
    // empty columns, which must survive the trip just as filled ones do.
    for (const auto& [model, params] : qv::test::snapshot_models()) {
        for (const std::size_t companies : {std::size_t{3}, std::size_t{0}}) {
            const std::vector<EngineState> states = qv::test::snapshot_states(params, companies);
            for (const EngineState& state : states) {
                SCOPED_TRACE(model + ", " + std::to_string(companies) + " companies, " +
                             state.name);
                // The fresh state has neither rate indices nor a population; the others do.
                const EngineState& build = state.name == "fresh" ? states.front() : states[1];
                // Engine and loop are copies, so driving them on leaves the shared states as they
                // were for the next pass. The target must come from the same build as the source,
                // because columns are matched by position.
                Engine target = build.engine;
                DayLoop target_loop = build.loop;
                drive_further_and_change(target, target_loop);
                // A restore keeps only the pins this model reads the next day.
                Engine source = state.engine;
                // The source's own pins are handed back to it through the setter, which brings it
                // to the form a restore would leave. Without this step, a pin the model doesn't
                // read would make source and target differ though the restore did its work.
                const qv::PendingValues& pins = source.pending;
                qv::set_macro_pins_today(source, pins.macro_pins_today,
                                         pins.pinned_corporate_spread);
                const SnapshotMap snapshot = snap::snapshot_with(source, state.loop);
                qv::Outcome<DayLoop> restored = snap::restore(target, snapshot);
                // Stops the test before value() is asked of a refusal, and prints the refusal's
                // text as the reason.
                ASSERT_TRUE(restored.ok()) << restored.refusal().text;
                const DayLoop loop = restored.value();
                // The snapshot that went in is compared with one taken from the target and the
                // returned loop. Any value the restore lost, or left over from the target's extra
                // day, appears as the first differing path.
                const std::optional<std::string> difference =
                    qv::test::first_difference(snapshot, snap::snapshot_with(target, loop));
                EXPECT_FALSE(difference.has_value()) << "first difference at " << *difference;
                EXPECT_EQ(snap::state_hash_with_pending(target, loop),
                          snap::state_hash_with_pending(source, state.loop));
                // These look at the returned DayLoop directly, so they hold without relying on
                // what snapshot_with writes for it.
                EXPECT_EQ(loop.pending_jump, state.loop.pending_jump);
                EXPECT_EQ(loop.day_count, state.loop.day_count);
                EXPECT_EQ(loop.market_open, state.loop.market_open);
            }
        }
    }
}

// ---- Continuation -----------------------------------------------------------------------------

// Where a run is paused: the minute it resumes at on an open day.
struct Paused {
    // Engine and loop are held by value: each pause point is frozen at its moment while the run it
    // came from goes on. The two belong together, and a snapshot of one with another point's loop
    // would describe no real state.
    Engine engine;
    DayLoop loop;
    // Counted from 0 at the open, so 35 means that minutes 0 to 34 have run. For the closed and
    // the opened points it's 0, since a whole session lies ahead.
    std::uint32_t minute;
};

// The same build as the original run, before any day: rate indices and a population. The
// earnings anticipation is derived as the build derives it: a restore derives it again.
Engine equipped(const ModelParams& params) {
    // A restore target must match the source in roster, model, rate indices and population, so the
    // original run and the fresh target are both built here. The anticipation is refreshed on the
    // assembled engine before rates and population are installed, and both engines go through the
    // same order.
    Engine engine = qv::test::assembled_engine(3, params);
    qv::economy::refresh_earnings_anticipation(engine);
    qv::test::install_test_rates(engine);
    qv::test::install_test_population(engine);
    return engine;
}

// The three pause points of one run: mid-session, closed before the next open, and opened
// before the first minute.
std::vector<std::pair<std::string, Paused>> pause_points(const ModelParams& params) {
    // One engine runs through all three points, and each push copies it together with its loop.
    // The later points therefore contain the history of the earlier ones, including the orders
    // placed in the first session.
    std::vector<std::pair<std::string, Paused>> points;
    Engine engine = equipped(params);
    // Patches and logs go on before the first open, so all three points carry them and the
    // continuations must agree under patched draws as well.
    qv::test::patch_and_log_test_draws(engine);
    DayLoop loop;
    qv::test::open_test_day(engine, loop);
    qv::test::tick_test_minutes(engine, 30);
    const double price = engine.roster[0].stock.price;
    // Half the current price is far below the market: at a price of 80 the order stands at 40.
    // Together with the agent's trade on the next line it gives the snapshot a book and a
    // population that have been used, not empty ones.
    qv::test::place_test_order(engine, "alice", 0, qv::Side::buy, 100.0, 0.5 * price);
    (void)qv::test::trade_as_agent(engine, "carol", 1, qv::Side::buy, 500.0);
    // Five minutes starting at minute 30 end after minute 34, which gives the resume minute of 35
    // stored with the next point.
    qv::test::tick_test_minutes(engine, 5, 30);
    points.push_back({"mid-session", {engine, loop, 35}});
    // 35 + 355 = 390, the full session. The close has to follow a complete day, as it does in
    // continue_both.
    qv::test::tick_test_minutes(engine, 355, 35);
    qv::test::close_test_day(engine, loop);
    points.push_back({"closed", {engine, loop, 0}});
    qv::test::open_test_day(engine, loop);
    points.push_back({"opened", {engine, loop, 0}});
    return points;
}

// The rest of the day from `minute`, a close, and one whole day more, comparing `a` and `b`
// after the minutes, after the close and after the day.
void continue_both(Paused a, Engine& b, DayLoop& lb) {
    // The original is taken by value, so the caller can use the same pause point for its second
    // target. The restored engine and loop are references and are moved on in place.
    DayLoop& la = a.loop;
    // The original's flag decides for both sides. If the restored loop had the wrong flag, the two
    // would do different things from here and the comparisons would show it.
    if (!la.market_open) {
        qv::test::open_test_day(a.engine, la);
        qv::test::open_test_day(b, lb);
    }
    // Both engines get the same start and count from the original's minute: from 35 that's 355
    // minutes, from 0 it's 390. The pair always ends at the same minute, so the close falls at the
    // same moment on both.
    qv::test::tick_test_minutes(a.engine, 390 - a.minute, a.minute);
    qv::test::tick_test_minutes(b, 390 - a.minute, a.minute);
    {
        // The braces end this trace before the next stage begins. Without them a failure after the
        // close would also be labelled with the session's minutes.
        SCOPED_TRACE("after the session's minutes");
        expect_same_state(a.engine, la, b, lb);
    }
    qv::test::close_test_day(a.engine, la);
    qv::test::close_test_day(b, lb);
    {
        SCOPED_TRACE("after the close");
        expect_same_state(a.engine, la, b, lb);
    }
    // A day beyond the close brings out values that are read only at the next open, such as
    // pending moves, and generator positions that a single comparison at the pause might not
    // reveal.
    qv::test::run_test_day(a.engine, la);
    qv::test::run_test_day(b, lb);
    SCOPED_TRACE("after a whole day");
    expect_same_state(a.engine, la, b, lb);
}

// Each pause point is restored twice, onto an engine that has run no day and onto a copy of the
// original that has run past the point. The first shows a value the snapshot failed to carry, the
// second a value the restore failed to overwrite.
TEST(Restore, ARestoredEngineContinuesExactlyAsTheOriginal) {
    for (const auto& [model, params] : qv::test::snapshot_models()) {
        for (const auto& [point, paused] : pause_points(params)) {
            SCOPED_TRACE(model + ", " + point);
            const SnapshotMap snapshot = snap::snapshot_with(paused.engine, paused.loop);

            // This engine has neither the patches nor the trades of the original run, so whatever
            // of them appears later has come through the snapshot.
            Engine fresh = equipped(params);
            qv::Outcome<DayLoop> onto_fresh = snap::restore(fresh, snapshot);
            ASSERT_TRUE(onto_fresh.ok()) << onto_fresh.refusal().text;
            DayLoop fresh_loop = onto_fresh.value();
            {
                SCOPED_TRACE("onto a fresh engine");
                continue_both(paused, fresh, fresh_loop);
            }

            // The fork starts from the paused state itself and is then changed, so it holds
            // plausible but wrong values in the places where a restore could forget to write.
            Engine fork = paused.engine;
            DayLoop fork_loop = paused.loop;
            drive_further_and_change(fork, fork_loop);
            qv::Outcome<DayLoop> onto_fork = snap::restore(fork, snapshot);
            ASSERT_TRUE(onto_fork.ok()) << onto_fork.refusal().text;
            // The loop of the extra day is replaced by the restored one. Going on with the old
            // loop would join the restored engine to a later day's count and pending values.
            fork_loop = onto_fork.value();
            SCOPED_TRACE("onto an engine driven a day further");
            continue_both(paused, fork, fork_loop);
        }
    }
}

// ---- What a restore installs for what a snapshot leaves out -----------------------------------

TEST(Restore, AbsentKeysInstallTheValueTheirAbsenceStandsFor) {
    // The states are used by index throughout: 1 is equipped, 2 is mid-day, 3 is closed and 4 is
    // pinned. A change in the order of snapshot_states would change what these tests cover.
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    const EngineState& source = states[3];  // closed: no premium, floor, pins or share changes
    const SnapshotMap snapshot = snap::snapshot_with(source.engine, source.loop);
    // The cast is needed because the lookup takes a mutable map, and it only reads here. The two
    // assertions make sure that the keys really are absent; otherwise the test would pass without
    // trying the case it's about.
    ASSERT_EQ(at(const_cast<SnapshotMap&>(snapshot), "vix_target_premium"), nullptr);
    ASSERT_EQ(at(const_cast<SnapshotMap&>(snapshot), "shares_outstanding"), nullptr);

    Engine target = states[4].engine;  // pinned: premium, floor, halved shares
    DayLoop target_loop = states[4].loop;
    // Leaves the target with a premium, live marks, a cycle level and a distribution set by hand,
    // so a restore that skipped an absent key would leave a visible trace of one of them.
    drive_further_and_change(target, target_loop);
    ASSERT_TRUE(snap::restore(target, snapshot).ok());
    EXPECT_EQ(target.policy.vix_target_premium.points, 0.0);
    EXPECT_EQ(target.policy.vix_target_premium.half_life, 0.0);
    EXPECT_FALSE(target.policy.vix_target_floor.has_value());
    // An absent share column stands for the counts the engine opened with, which the target keeps
    // in its own opening record. The count just tripled must go back to that, not stay and not
    // become 0.
    EXPECT_EQ(target.roster[0].stock.shares_outstanding, target.opening.shares_outstanding[0]);
    // These two are measured against the source and not against fixed numbers, since the closed
    // state itself decides whether it holds live marks and what its cycle level is.
    EXPECT_EQ(target.rate_live_marks.has_value(), source.engine.rate_live_marks.has_value());
    EXPECT_EQ(target.volatility.market_vol_cycle_log, source.engine.volatility.market_vol_cycle_log);
    EXPECT_TRUE(target.days.distributions.empty());
    EXPECT_TRUE(target.days.day_marks.empty());
}

// The mirror image of the test before: some settings belong to the engine and not to its history,
// and a restore must leave them with the target. The switch is turned on first so that a reset to
// false would be seen.
TEST(Restore, KeepsTheTargetsOwnValuesTheSnapshotDoesNotCarry) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    Engine target = states[5].engine;
    target.switches.depth_counterfactual = true;
    // Read before the restore, because the engine is changed in place and the old value couldn't
    // be had afterwards.
    const std::uint64_t market_draws = target.generators.market_draws;
    ASSERT_TRUE(snap::restore(target, snap::snapshot_with(states[2].engine, states[2].loop)).ok());
    EXPECT_TRUE(target.switches.depth_counterfactual);
    EXPECT_EQ(target.generators.market_draws, market_draws);
}

TEST(Restore, ANaNOfAnySignReadFromASnapshotIsWrittenBackAsTheCanonicalOne) {
    // One company keeps tick_fundamental to a single double, so eight bytes make up the whole
    // field.
    const Engine fresh = qv::test::assembled_engine(1, preset("pt-v21"));
    const SnapshotMap original = snap::snapshot_with(fresh, DayLoop{});
    // The first pattern is the canonical NaN itself: every other one must hash as it does.
    std::optional<qv::Sha256Digest> canonical_hash;
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        // A caller's snapshot keeps its bits as given, in a Float (the first stream's held
        // spare, where a NaN stands for none) and in packed bytes (a fundamental value, NaN
        // before the day's first minute).
        const double nan = std::bit_cast<double>(p.bits);
        // Each pattern starts again from the unedited snapshot, so no pattern can be hidden or
        // helped by the one before it.
        SnapshotMap map = original;
        // Each stream takes three places in rng, as (state, increment, spare), so item 2 is the
        // spare of the first stream.
        std::get<SnapshotValue::List>(at(map, "rng")->data).items[2] = snap::exact_float_value(nan);
        std::vector<std::uint8_t> bytes(8);
        // Splits the pattern into bytes with the lowest first, the order of packed doubles. For
        // the bits 0x7ff8000000000000, bytes 0 to 5 are 0, byte 6 is 0xf8 and byte 7 is 0x7f.
        // Writing bytes also avoids passing the NaN through a conversion.
        for (std::size_t b = 0; b < 8; ++b)
            bytes[b] = static_cast<std::uint8_t>(p.bits >> (8 * b));
        set(map, "tick_fundamental", SnapshotValue{SnapshotValue::Bytes{bytes}});
        Engine target = fresh;
        const qv::Outcome<DayLoop> restored = snap::restore(target, map);
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;

        SnapshotMap again = snap::snapshot_with(target, restored.value());
        // A NaN in the spare's place must turn into no held spare. If it were kept as a number,
        // the next normal drawn from this stream would be NaN.
        EXPECT_FALSE(target.generators.streams[0].spare().has_value());
        const SnapshotValue& spare = std::get<SnapshotValue::List>(at(again, "rng")->data).items[2];
        // Bits are compared because a NaN is unequal to itself under ==, and because the sign and
        // payload are exactly what the test is about.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<SnapshotValue::Float>(spare.data).value),
                  qv::test::CANONICAL_NAN_BITS);
        const std::vector<double> fundamentals = doubles_at(again, "tick_fundamental");
        ASSERT_EQ(fundamentals.size(), 1U);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fundamentals[0]), qv::test::CANONICAL_NAN_BITS);
        const qv::Sha256Digest hash = snap::state_hash_with_pending(target, restored.value());
        // The first pass stores its hash and so compares it with itself. Later passes must reach
        // the same one, which shows that the bits a caller happened to use don't leak into the
        // hash.
        if (!canonical_hash) canonical_hash = hash;
        EXPECT_EQ(hash, *canonical_hash);
    }
}

TEST(Restore, AnEarningsKeyAboveTheSignedRangeRoundTrips) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    EngineState source = states[3];
    // 2^63 + 12345 is above the largest signed 64-bit integer, 2^63 - 1, and still fits the
    // unsigned key.
    source.engine.generators.earnings_key = (std::uint64_t{1} << 63) + 12345;
    SnapshotMap snapshot = snap::snapshot_with(source.engine, source.loop);
    // Confirms that the value travels as unsigned. Written as a signed integer it would be
    // negative, and a negative earnings key is refused by a restore.
    ASSERT_EQ(at(snapshot, "earnings_key")->kind(), snap::SnapshotKind::unsigned_integer);
    Engine target = states[1].engine;
    ASSERT_TRUE(snap::restore(target, snapshot).ok());
    EXPECT_EQ(target.generators.earnings_key, source.engine.generators.earnings_key);
}

TEST(Restore, TheRunningTickCountCarriesThroughTheClearedDayMarks) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    const EngineState& mid_day = states[2];  // 35 minutes into the day
    // The state is checked before it's used: the expectations of 35 and 36 below mean something
    // only if the source has run exactly 35 minutes.
    ASSERT_EQ(mid_day.engine.tick_of_day(), 35u);
    Engine target = states[1].engine;
    qv::Outcome<DayLoop> restored =
        snap::restore(target, snap::snapshot_with(mid_day.engine, mid_day.loop));
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(target.tick_of_day(), 35u);
    // One more minute has to count on from the restored 35. Were the count taken from the day
    // marks alone, which a restore clears, it would start again from 0 and read 1.
    qv::test::tick_test_minutes(target, 1, 35);
    EXPECT_EQ(target.tick_of_day(), 36u);
    SnapshotMap after = snap::snapshot_with(target, restored.value());
    // The count is also written out again, so a second snapshot of the restored engine carries 36
    // and a chain of restores doesn't lose minutes.
    EXPECT_EQ(std::get<SnapshotValue::Int>(at(after, "session_tick")->data).value, 36);
}

TEST(Restore, ATracedDayRestoredToItsStartLogsOnlyItsSecondRun) {
    Engine engine = equipped(preset("pt-v21"));
    // The window from day 0 to day 5 covers both days run here, so neither is left out of the log
    // for its number.
    qv::enable_draw_log(engine, qv::DrawStream::market, 0, 5);
    DayLoop loop;
    qv::test::run_test_day(engine, loop, 60);
    // Taken between the two days: day 0 is closed and day 1 hasn't begun, so the day that follows
    // can be run twice from the same start.
    const SnapshotMap start = snap::snapshot_with(engine, loop);
    qv::test::run_test_day(engine, loop, 60);
    // The log also holds day 0, so the records of day 1 are picked out. They are copied because
    // the restore empties the log that holds them.
    std::vector<qv::DrawRecord> first_run;
    for (const qv::DrawRecord& record : engine.generators.stream(qv::DrawStream::market).log()->records)
        if (record.day == 1) first_run.push_back(record);
    // Without any record the last comparison would match one empty list against another and prove
    // nothing.
    ASSERT_FALSE(first_run.empty());

    qv::Outcome<DayLoop> restored = snap::restore(engine, start);
    ASSERT_TRUE(restored.ok());
    const qv::DrawLog* log = engine.generators.stream(qv::DrawStream::market).log();
    ASSERT_NE(log, nullptr);  // the trace stays on
    // The records go but the window stays. Kept records would leave the first run of day 1 in
    // front of the second, and the log would hold that day twice.
    EXPECT_TRUE(log->records.empty());
    EXPECT_EQ(log->from_day, 0);
    EXPECT_EQ(log->to_day, 5);
    loop = restored.value();
    qv::test::run_test_day(engine, loop, 60);
    // No filter by day is needed now, since the emptied log holds just the repeated day. Equal
    // records mean that the stream went on from the same position and drew the same values in the
    // same order.
    EXPECT_EQ(engine.generators.stream(qv::DrawStream::market).log()->records, first_run);
}

// ---- Refusals: the first defect, its exact text, and nothing changed ---------------------------

struct Corruption {
    // One row of the refusal table: a label for the trace, an edit made on a fresh copy of a good
    // snapshot, and the whole refusal text expected.
    const char* name;
    std::function<void(SnapshotMap&)> edit;
    // Compared in full, so a changed word in a message needs a change here. It is left empty for
    // the one row whose text depends on the rate tickers, and the test fills it in.
    std::string text;
};

// Shared by the swapped roster, the roster one company short and the precedence test. Order
// matters as much as membership, because columns hold values by position and carry no ticker of
// their own.
const std::string ROSTER_TEXT =
    "snapshot roster does not match this engine. Columns are positional, so restoring across "
    "rosters would attach every value to the wrong instrument.";

// Builds the rows from the engine that will refuse, so texts can quote its tickers and
// fingerprint. The numbers assume three companies, and many edits need keys that the pinned source
// state carries. A row added here must hold for that state or its lookup finds nothing.
std::vector<Corruption> corruptions(const Engine& engine) {
    const std::vector<std::string> ids = qv::ids(engine);
    const std::string fingerprint = engine.model_fingerprint();
    const auto int_v = snap::int_value;
    const auto str_v = [](const char* s) { return snap::str_value(s); };
    const auto bytes = [](std::vector<double> v) { return snap::packed_value(v); };
    // Wraps one entry as a list holding one tuple, the shape draw_overlay has. The entry itself
    // may have the wrong length or kinds, so a row can damage the inside while the outer shape
    // stays right.
    const auto overlay = [](std::vector<SnapshotValue> entry) {
        return snap::list_value({snap::tuple_value(std::move(entry))});
    };
    const std::string column_count = "expected 3 values for 3 companies, got 2";
    return {
        {"a missing required key",
         [](SnapshotMap& s) { remove(s, "jump_move"); },
         "this snapshot does not match the fields this engine's state carries: missing "
         "['jump_move'], unexpected []."},
        {"an unknown top-level key",
         [](SnapshotMap& s) { set(s, "zz_extra", snap::none_value()); },
         "this snapshot does not match the fields this engine's state carries: missing [], "
         "unexpected ['zz_extra']."},
        {"economy not a map",
         [=](SnapshotMap& s) { set(s, "economy", int_v(1)); },
         "snapshot field economy must be a dict"},
        {"an unknown economy key",
         [](SnapshotMap& s) { set(s, "economy.zz", snap::float_value(1.0)); },
         "this snapshot's economy does not match the fields this engine's state carries: "
         "missing [], unexpected ['zz']."},
        {"a central bank without its guidance",
         [](SnapshotMap& s) { remove(s, "central_bank.forward_guidance"); },
         "this snapshot's central_bank does not match the fields this engine's state carries: "
         "missing ['forward_guidance'], unexpected []."},
        {"a column too many",
         [=](SnapshotMap& s) { set(s, "columns.zz", bytes({})); },
         "this snapshot's columns does not match the fields this engine's state carries: "
         "missing [], unexpected ['zz']."},
        {"a ticker that is not text",
         [=](SnapshotMap& s) {
             // The list keeps its kind and length and only its second element is wrong, so this
             // row reaches the check on elements and not the one for a list.
             std::get<SnapshotValue::List>(at(s, "tickers")->data).items[1] = int_v(7);
         },
         "snapshot field tickers must be a list of tickers, and it holds a int"},
        {"tickers that are not a list",
         [=](SnapshotMap& s) { set(s, "tickers", str_v("ABC")); },
         "snapshot field tickers must be a list of tickers, got str"},
        {"two companies swapped",
         [=](SnapshotMap& s) {
             set(s, "tickers",
                 snap::list_value({snap::str_value(ids[1]), snap::str_value(ids[0]),
                                   snap::str_value(ids[2])}));
         },
         ROSTER_TEXT},
        {"a company too few",
         [=](SnapshotMap& s) {
             set(s, "tickers", snap::list_value({snap::str_value(ids[0]), snap::str_value(ids[1])}));
         },
         ROSTER_TEXT},
        {"another model",
         [=](SnapshotMap& s) { set(s, "model_fingerprint", str_v("other")); },
         "this snapshot was taken under model other and this engine runs " + fingerprint +
             ". Restoring across models would continue the frozen market under coefficients it "
             "was never priced with; build the engine with the snapshot's model instead."},
        {"a short price column",
         [=](SnapshotMap& s) { set(s, "columns.price", bytes({1.0, 2.0})); },
         "snapshot column \"price\": " + column_count},
        {"a column that is not bytes",
         [=](SnapshotMap& s) { set(s, "columns.high", numbers({1.0, 2.0, 3.0})); },
         "snapshot field columns.high must be bytes of little-endian f64s"},
        {"31 generator numbers",
         [=](SnapshotMap& s) {
             // Ten streams of three numbers make 30, so one more can't belong to any stream. The
             // count is refused before the numbers are shared out.
             std::get<SnapshotValue::List>(at(s, "rng")->data).items.push_back(int_v(1));
         },
         "snapshot field rng carries 31 numbers and version 1 carries 30: 10 generator streams, "
         "each as (state, increment, spare)."},
        {"19 draw counts",
         [=](SnapshotMap& s) {
             // Ten streams with a count of uniforms and a count of normals make 20. With 19, the
             // last stream would have no count of normals.
             std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items.pop_back();
         },
         "snapshot field draw_counts carries 19 numbers and version 1 carries 20, two per "
         "stream."},
        {"a fractional draw count",
         [=](SnapshotMap& s) {
             // Counts travel as doubles, so the kind is right here and it's the value that is
             // refused: 2.5 draws can't have been taken.
             std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items[3] =
                 snap::float_value(2.5);
         },
         "snapshot field draw_counts holds 2.5. Each is a count of draws taken: a whole number "
         "from 0."},
        {"a negative draw count",
         [=](SnapshotMap& s) {
             std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items[0] =
                 snap::float_value(-1.0);
         },
         "snapshot field draw_counts holds -1. Each is a count of draws taken: a whole number "
         "from 0."},
        {"an infinite draw count",
         [=](SnapshotMap& s) {
             std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items[5] =
                 snap::float_value(inf);
         },
         "snapshot field draw_counts holds inf. Each is a count of draws taken: a whole number "
         "from 0."},
        {"a draw count above 2^53",
         [=](SnapshotMap& s) {
             // 2^53 + 2 is the next double above 2^53, since 2^53 + 1 has no double of its own.
             // It's a whole number, so this row tests the upper limit and not the rule on
             // fractions.
             std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items[5] =
                 snap::float_value(9007199254740994.0);
         },
         "snapshot field draw_counts holds 9007199254740994. Each is a count of draws taken: a "
         "whole number from 0."},
        {"overlay stream 10",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay",
                 overlay({int_v(10), int_v(0), int_v(0), snap::float_value(0.5)}));
         },
         "snapshot field draw_overlay names stream 10, and there are 10."},
        {"overlay stream -1",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay",
                 overlay({int_v(-1), int_v(0), int_v(0), snap::float_value(0.5)}));
         },
         "snapshot field draw_overlay names stream -1, and there are 10."},
        {"overlay kind 2",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay",
                 overlay({int_v(1), int_v(2), int_v(0), snap::float_value(0.5)}));
         },
         "snapshot field draw_overlay has kind 2; a kind is 0 (uniform) or 1 (normal)."},
        {"overlay kind 256",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay",
                 overlay({int_v(1), int_v(256), int_v(0), snap::float_value(0.5)}));
         },
         "snapshot field draw_overlay must be a list of (stream, kind, index, value), and it "
         "holds a int"},
        {"overlay index -1",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay",
                 overlay({int_v(1), int_v(0), int_v(-1), snap::float_value(0.5)}));
         },
         "snapshot field draw_overlay must be a list of (stream, kind, index, value), and it "
         "holds a int"},
        {"overlay entry of three",
         [=](SnapshotMap& s) { set(s, "draw_overlay", overlay({int_v(1), int_v(0), int_v(0)})); },
         "snapshot field draw_overlay must be a list of (stream, kind, index, value), and it "
         "holds a tuple"},
        {"overlay value as text",
         [=](SnapshotMap& s) {
             set(s, "draw_overlay", overlay({int_v(1), int_v(0), int_v(0), str_v("x")}));
         },
         "snapshot field draw_overlay must be a list of (stream, kind, index, value), and it "
         "holds a str"},
        {"a short attribution",
         [=](SnapshotMap& s) { set(s, "attribution", bytes(std::vector<double>(35, 0.0))); },
         "snapshot field attribution carries 35 values and this engine holds 36."},
        {"noise parts of two companies",
         [=](SnapshotMap& s) { set(s, "noise_parts", bytes(std::vector<double>(6, 0.0))); },
         "noise_parts has 6 values, expected 9"},
        {"a jump move too few",
         [=](SnapshotMap& s) { set(s, "jump_move", bytes({0.0, 0.0})); },
         "jump_move has 2 values, expected 3"},
        {"a pending jump list of two on three companies",
         [=](SnapshotMap& s) { set(s, "pending_jump", bytes({0.1, 0.2})); },
         "snapshot field pending_jump carries 2 values and this engine holds 3."},
        {"a pending overnight list of four",
         [=](SnapshotMap& s) { set(s, "pending_overnight", bytes({0.1, 0.2, 0.3, 0.4})); },
         "snapshot field pending_overnight carries 4 values and this engine holds 3."},
        {"a pending fair-value list of one",
         [=](SnapshotMap& s) { set(s, "pending_fair_value", bytes({0.5})); },
         "snapshot field pending_fair_value carries 1 values and this engine holds 3."},
        {"a pending dividend list of two",
         [=](SnapshotMap& s) { set(s, "pending_dividend", bytes({0.01, 0.02})); },
         "snapshot field pending_dividend carries 2 values and this engine holds 3."},
        {"market_open as an integer",
         [=](SnapshotMap& s) { set(s, "market_open", int_v(1)); },
         "snapshot field market_open must be a bool, got int"},
        {"a NaN volume state",
         [=](SnapshotMap& s) { set(s, "volume_state", snap::float_value(NaN)); },
         "snapshot field volume_state is NaN, and it must be finite"},
        {"a sector table too short",
         [=](SnapshotMap& s) { set(s, "sector_day_factor", bytes({0.0})); },
         "this snapshot carries 1 per-sector day factors and this                  engine's "
         "sector table holds 12. The accumulators are                  positional against that "
         "table, so the restore is refused                  rather than padded or truncated."},
        {"an earnings key below 0",
         [=](SnapshotMap& s) { set(s, "earnings_key", int_v(-1)); },
         "snapshot field earnings_key must be a whole number from 0 to 2**64 - 1, got int"},
        {"news that is not a list",
         [=](SnapshotMap& s) { set(s, "session_news", int_v(0)); },
         "snapshot field session_news must be a list of dicts"},
        {"a zero VIX anchor",
         [=](SnapshotMap& s) { set(s, "vix_anchor", snap::float_value(0.0)); },
         "snapshot field vix_anchor must be above 0, got 0"},
        {"a crisis epicentre of -2",
         [=](SnapshotMap& s) {
             set(s, "crisis_sessions_under", int_v(0));
             set(s, "crisis_epicentre", int_v(-2));
             set(s, "crisis_epicentre_pin", int_v(-1));
         },
         "this snapshot's crisis episode is out of range: crisis_sessions_under 0 (from 0), "
         "crisis_epicentre -2 (from -1, which is none) and crisis_epicentre_pin -1 (from -2, "
         "which is no pin)."},
        {"a spread pin without its spread",
         [=](SnapshotMap& s) { remove(s, "pinned_corporate_spread"); },
         "this snapshot carries pinned_corporate_spread without its mark in macro_pins_today, "
         "or the mark without the spread. The engine writes both or neither."},
        {"five live marks",
         [=](SnapshotMap& s) { set(s, "rate_live_marks", numbers({1, 2, 3, 4, 5})); },
         "this snapshot's rate_live_marks carries 5 values; the live mark is six: the open's "
         "projection and the session's, three yields each."},
        {"a NaN live mark",
         [=](SnapshotMap& s) { set(s, "rate_live_marks", numbers({1, 2, NaN})); },
         "this snapshot's rate_live_marks holds NaN; the live mark is six finite yields."},
        {"market variance of five",
         [=](SnapshotMap& s) { set(s, "market_variance", numbers({0.0001, 1, NaN, 0, 0})); },
         "snapshot field market_variance must be six finite numbers (variance, day factor, the "
         "fast and slow components, the previous day's factor and the smoothed VIX), got "
         "[0.0001, 1, NaN, 0, 0]"},
        {"market variance as text",
         [=](SnapshotMap& s) { set(s, "market_variance", str_v("x")); },
         "snapshot field market_variance must be six finite numbers (variance, day factor, the "
         "fast and slow components, the previous day's factor and the smoothed VIX), got str"},
        {"an unknown cycle phase",
         [=](SnapshotMap& s) { set(s, "economy.cycle_phase", str_v("boom")); },
         "snapshot field economy.cycle_phase is \"boom\", which is not a cycle phase"},
        {"a cycle phase that is not text",
         [=](SnapshotMap& s) { set(s, "economy.cycle_phase", int_v(1)); },
         "snapshot field economy.cycle_phase must be a string, got int"},
        {"a GDP trend of three",
         [=](SnapshotMap& s) { set(s, "economy.gdp_trend", numbers({1, 2, 3})); },
         "snapshot field economy.gdp_trend must be 4 finite numbers, got [1, 2, 3]"},
        {"nowcast weights off one",
         [=](SnapshotMap& s) { set(s, "economy.cycle_nowcast", numbers({0.2, 0.2, 0.2, 0.2, 0.3})); },
         "a cycle nowcast is five finite non-negative weights summing to one, got [0.2, 0.2, "
         "0.2, 0.2, 0.3]"},
        {"a GDP publication without its sum",
         [](SnapshotMap& s) { remove(s, "economy.gdp_publication.sum"); },
         "snapshot field economy.gdp_publication does not match the fields this engine's state "
         "carries: missing ['sum'], unexpected []."},
        {"a GDP publication with an unknown key",
         [=](SnapshotMap& s) { set(s, "economy.gdp_publication.zz", int_v(0)); },
         "snapshot field economy.gdp_publication does not match the fields this engine's state "
         "carries: missing [], unexpected ['zz']."},
        {"a cycle publication with an unknown key and without its turns",
         [=](SnapshotMap& s) {
             set(s, "economy.cycle_publication.zz", str_v("x"));
             // With one key added and another taken out, the text has to list both. A check that
             // stopped at the first kind of mismatch would fail this row.
             remove(s, "economy.cycle_publication.turns");
         },
         "snapshot field economy.cycle_publication does not match the fields this engine's state "
         "carries: missing ['turns'], unexpected ['zz']."},
        {"a nowcast generator count of 1.5",
         [=](SnapshotMap& s) {
             // Items 0 to 2 are the generator's state, increment and spare, so item 3 is its first
             // draw count. This generator isn't part of rng and has its own field and its own
             // text.
             std::get<SnapshotValue::List>(at(s, "cycle_nowcast_rng")->data).items[3] =
                 snap::float_value(1.5);
         },
         "snapshot field cycle_nowcast_rng holds a draw count of 1.5. Each is a count of draws "
         "taken: a whole number from 0."},
        {"an unknown guidance",
         [=](SnapshotMap& s) { set(s, "central_bank.forward_guidance", str_v("loud")); },
         "snapshot field central_bank.forward_guidance is \"loud\", which is not a forward "
         "guidance"},
        {"a day count of -1",
         [=](SnapshotMap& s) { set(s, "day_count", int_v(-1)); },
         "this snapshot's day_count is -1. It counts the days the engine has closed, from 0."},
        {"a negative elapsed day",
         [=](SnapshotMap& s) { set(s, "elapsed_days", int_v(-3)); },
         "this snapshot's day numbers are 0 (current_day) and -3 (elapsed_days). Days count "
         "from 0."},
        {"an infinite fundamental",
         [=](SnapshotMap& s) {
             std::vector<double> eps = doubles_at(s, "fundamentals.eps");
             // NaN is allowed here, as it means that the company has no such figure. An infinity
             // has no such meaning and is refused, whichever its sign.
             eps[1] = -inf;
             set(s, "fundamentals.eps", snap::packed_value(eps));
         },
         "this snapshot's fundamentals hold an infinite value. Each is finite, or NaN where the "
         "company has none."},
        {"a zero share count",
         [=](SnapshotMap& s) {
             // The source state carries this column because its counts differ from the opening
             // ones. In the closed state the key is absent, and this read would have nothing to
             // work on.
             std::vector<double> shares = doubles_at(s, "shares_outstanding");
             shares[2] = 0.0;
             set(s, "shares_outstanding", snap::packed_value(shares));
         },
         "this snapshot's shares_outstanding[2] is 0; a share count is finite and above 0"},
        {"a premium of 0 points",
         [=](SnapshotMap& s) { set(s, "vix_target_premium.points", snap::float_value(0.0)); },
         "this snapshot's vix_target_premium is 0 points at a half-life of 10. A snapshot "
         "carries the premium only while it stands (not 0), and its half-life is 0 (held) or "
         "above."},
        {"a floor of 0",
         [=](SnapshotMap& s) { set(s, "vix_target_floor", snap::float_value(0.0)); },
         "this snapshot's vix_target_floor is 0; a floor is above 0"},
        {"rate indices out of order",
         [=](SnapshotMap& s) {
             // Swapping whole entries keeps each one sound in itself, so only the comparison of
             // names by position can catch it. With indices A, B, C the snapshot then reads B, A,
             // C.
             auto& list = std::get<SnapshotValue::List>(at(s, "rates.instruments")->data).items;
             std::swap(list[0], list[1]);
         },
         ""},  // filled below: names the engine's own rate tickers
        {"a book of another kind",
         [=](SnapshotMap& s) { set(s, "book", int_v(3)); },
         "snapshot field book must be a dict"},
        {"another population",
         [=](SnapshotMap& s) { set(s, "population.fingerprint", str_v("other")); },
         "this snapshot was taken with population other, and this engine holds population "
         "test-population. Build the engine with the population the snapshot came from."},
    };
}

TEST(Restore, EachCorruptedFieldIsRefusedWithItsTextAndChangesNothing) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    // The pinned state is the richest source: the edits on the premium, the floor, the spread pin
    // and the shares all need keys that a plainer state leaves out.
    const EngineState& source = states[4];  // pinned: premium, floor, spread pin, shares
    const SnapshotMap snapshot = snap::snapshot_with(source.engine, source.loop);
    EngineState target = states[2];  // mid-day, with a book, logs and a population
    // Gives the target something that a successful restore would clear. If a restore cleared it
    // before all checks had passed, the count of 1 below would fail.
    target.engine.days.distributions.push_back(qv::Distribution{"X", 0, 1, 2, 0.5});
    // A copy and not a reference, since the target is handed to every restore that follows and
    // this one has to stay as it was.
    const Engine before = target.engine;
    const SnapshotMap before_snapshot = snap::snapshot_with(before, target.loop);
    const std::vector<std::string> rates = qv::rate_tickers(before);

    // The rows are changed in place to fill in the one open text, so they are taken by plain
    // reference. The vector returned by the call lives as long as the loop.
    for (Corruption& c : corruptions(before)) {
        SCOPED_TRACE(c.name);
        if (c.text.empty()) {
            // The snapshot's list comes first, with its first two names exchanged, and then the
            // engine's own in order. The names are taken from the engine so that the text doesn't
            // depend on which tickers the support code picks.
            c.text = "the snapshot's rate instruments are [" + rates[1] + ", " + rates[0] + ", " +
                     rates[2] + "] and this engine holds [" + rates[0] + ", " + rates[1] + ", " +
                     rates[2] + "]. Columns are positional, so they must match.";
        }
        SnapshotMap corrupted = snapshot;
        c.edit(corrupted);
        // The same target goes through all rows without being reset, so a change left by any
        // refusal would be caught at that row.
        const qv::Outcome<DayLoop> refused = snap::restore(target.engine, corrupted);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.refusal().text, c.text);

        const std::optional<std::string> difference = qv::test::first_difference(
            before_snapshot, snap::snapshot_with(target.engine, target.loop));
        EXPECT_FALSE(difference.has_value()) << *difference;
        EXPECT_EQ(snap::state_hash_with_pending(target.engine, target.loop),
                  snap::state_hash_with_pending(before, target.loop));
        // A successful restore empties logs, day marks and distributions, so they are checked on
        // the engine itself: an early clearing would be a change even if the snapshots still
        // agreed.
        EXPECT_EQ(target.engine.generators.stream(qv::DrawStream::market).log()->records,
                  before.generators.stream(qv::DrawStream::market).log()->records);
        EXPECT_EQ(target.engine.days.day_marks.size(), before.days.day_marks.size());
        EXPECT_EQ(target.engine.days.distributions.size(), 1u);
    }
    // The next minute of the untouched engine and of one that refused every corruption agree.
    Engine untouched = before;
    // The state is 35 minutes into its day, so the next minute is number 35. Running it shows that
    // nothing outside the compared values was disturbed either, such as a generator's position.
    qv::test::tick_test_minutes(untouched, 1, 35);
    qv::test::tick_test_minutes(target.engine, 1, 35);
    expect_same_state(untouched, target.loop, target.engine, target.loop);
}

// ---- Domains: what the model carries through a long run ----------------------------------------

// Sets item `i` of the number list at `path`.
void set_item(SnapshotMap& map, std::string_view path, std::size_t i, double value) {
    // The path must hold a list with an item i. The item becomes a float whatever its kind was
    // before, which suits the fields whose numbers travel as doubles.
    std::get<SnapshotValue::List>(at(map, path)->data).items[i] = snap::float_value(value);
}

// Sets values `first` to `first + count - 1` of the packed doubles at `path`.
void set_packed(SnapshotMap& map, std::string_view path, std::size_t first, std::size_t count,
                double value) {
    // Unpacks, changes a run of values and packs again. On dividend, first 0 and count 7 cover the
    // first company's seven values, while first 3 and count 1 touch a single one of them. The run
    // must lie within the field.
    std::vector<double> values = doubles_at(map, path);
    for (std::size_t i = first; i < first + count; ++i) values[i] = value;
    set(map, path, snap::packed_value(values));
}

// A draw_overlay of the one entry (stream, kind, 0, value).
SnapshotValue one_patch(std::int64_t stream, std::int64_t kind, double value) {
    // The index is fixed at 0, so a test chooses only the stream, the kind and the value. Kind 0
    // patches a uniform and kind 1 a normal, and each has its own range.
    return snap::list_value({snap::tuple_value({snap::int_value(stream), snap::int_value(kind),
                                                snap::int_value(0), snap::float_value(value)})});
}

// Sets `key` of rate index `i` in rates.instruments.
void set_rate_number(SnapshotMap& map, std::size_t i, std::string_view key, double value) {
    // The snapshot must carry rates, so callers on models that may lack them check first. The key
    // is set through set, which works on the entry's own map as if it were a top-level one.
    auto& items = std::get<SnapshotValue::List>(at(map, "rates.instruments")->data).items;
    set(std::get<SnapshotValue::Dict>(items[i].data).map, key, snap::float_value(value));
}

// Four companies and the rate indices, as a caller builds them: "equipped" and "mid-day".
std::vector<EngineState> domain_states(const ModelParams& params) {
    // Returns two states, so index 0 here is state 1 of the full list and index 1 is state 2.
    // Source and target of a restore have to come from the same parameters, or the fingerprint and
    // key sets wouldn't match.
    std::vector<EngineState> states = qv::test::snapshot_states(params, 4);
    return {states[1], states[2]};
}

TEST(Restore, ValuesTheModelCannotCarryAreRefusedWithTheirTextAndChangeNothing) {
    const std::vector<EngineState> states = domain_states(preset("pt-v21"));
    const SnapshotMap snapshot = snap::snapshot_with(states[1].engine, states[1].loop);
    // The target is the equipped state while the snapshot is from mid-day. The two differ, so a
    // restore that wrote even part of the snapshot before refusing would show up in the
    // comparison.
    const Engine& before = states[0].engine;
    const DayLoop& loop = states[0].loop;
    const SnapshotMap before_snapshot = snap::snapshot_with(before, loop);
    // The shared middle parts of the messages are kept once, so a row states just its field and
    // its number. The number is written as the refusal renders it, for example 7.5 or -inf.
    const std::string spare_rule = " must be from -7 to 7 (a held normal), or NaN for none, got ";
    const std::string variance_rule =
        "snapshot field market_variance[0] must be above 0 and at most 10000 (the market "
        "factor's daily variance; 0 only under a market_factor_sigma of 0), got ";
    const std::string dividend_rule =
        "snapshot field dividend[0] must be from 0 to 1 (a payout share), or NaN for none, got ";
    const std::string tiny = "1e-300";
    // The default preset's vix_ceiling (181.33) is below a million, so a million is the limit.
    const std::string vix_rule =
        "snapshot field economy.vix must be from 0 to 1000000 (VIX points: a million, or this "
        "model's vix_ceiling where higher), got ";
    const std::string rate_rule = " must be from -100 to 100 (percent), got ";
    const std::string log_rule = " must be from -100 to 100 (a log), got ";
    const std::string cap_rule = " must be from 0 to 10**100, got ";
    struct Case {
        const char* name;
        std::function<void(SnapshotMap&)> edit;
        std::string text;
    };
    // Many rows lie just outside a limit, such as 10.5 against 10 or 0.0099 against 0.01, and fix
    // where the limit is. Others are far outside or not finite. Each edit is otherwise sound, so
    // the stated rule is the first defect a restore meets.
    const std::vector<Case> cases = {
        {"a market variance of 0",
         [](SnapshotMap& s) { set_item(s, "market_variance", 0, 0.0); }, variance_rule + "0"},
        {"a negative market variance",
         [](SnapshotMap& s) { set_item(s, "market_variance", 0, -0.5); },
         variance_rule + "-0.5"},
        {"a VIX anchor of 1e-300",
         [](SnapshotMap& s) { set(s, "vix_anchor", snap::float_value(1e-300)); },
         "snapshot field vix_anchor must be from 0.01 to 1000000 (VIX points), got " + tiny},
        {"a VIX anchor just below a hundredth of a point",
         [](SnapshotMap& s) { set(s, "vix_anchor", snap::float_value(0.0099)); },
         "snapshot field vix_anchor must be from 0.01 to 1000000 (VIX points), got 0.0099"},
        {"a VIX anchor of 0 keeps its text",
         [](SnapshotMap& s) { set(s, "vix_anchor", snap::float_value(0.0)); },
         "snapshot field vix_anchor must be above 0, got 0"},
        {"a cycle level of 2^53 + 2",
         [](SnapshotMap& s) {
             set(s, "market_vol_cycle_log", snap::float_value(9007199254740994.0));
         },
         "snapshot field market_vol_cycle_log must be at most 10, got 9007199254740994"},
        {"a cycle level of 10.5",
         [](SnapshotMap& s) { set(s, "market_vol_cycle_log", snap::float_value(10.5)); },
         "snapshot field market_vol_cycle_log must be at most 10, got 10.5"},
        {"a market-volatility level of 101",
         [](SnapshotMap& s) { set(s, "market_vol_log_level", snap::float_value(101.0)); },
         "snapshot field market_vol_log_level must be from -100 to 100, got 101"},
        {"a VIX level of -1000",
         [](SnapshotMap& s) { set(s, "vix_log_level", snap::float_value(-1000.0)); },
         "snapshot field vix_log_level must be from -100 to 100, got -1000"},
        {"a company's seven dividend values at -inf",
         [](SnapshotMap& s) { set_packed(s, "dividend", 0, 7, -inf); }, dividend_rule + "-inf"},
        {"one dividend value at inf",
         [](SnapshotMap& s) { set_packed(s, "dividend", 3, 1, inf); },
         "snapshot field dividend[3] must be from 0 to 10**50 (dollars), or NaN for none, got "
         "inf"},
        {"a spare normal of inf",
         [](SnapshotMap& s) { set_item(s, "rng", 2, inf); },
         "snapshot field rng[2]" + spare_rule + "inf"},
        {"a spare normal of -inf on the last stream",
         [](SnapshotMap& s) { set_item(s, "rng", 29, -inf); },
         "snapshot field rng[29]" + spare_rule + "-inf"},
        {"a spare normal of 7.5",
         [](SnapshotMap& s) { set_item(s, "rng", 5, 7.5); },
         "snapshot field rng[5]" + spare_rule + "7.5"},
        {"a cycle-nowcast spare of inf",
         [](SnapshotMap& s) { set_item(s, "cycle_nowcast_rng", 2, inf); },
         "snapshot field cycle_nowcast_rng[2]" + spare_rule + "inf"},
        {"a rate index level of NaN",
         [](SnapshotMap& s) {
             // Sets the first index's level to NaN. The text names the field with empty brackets
             // and not with a position, so the same message would come from any of the indices.
             auto& items = std::get<SnapshotValue::List>(at(s, "rates.instruments")->data).items;
             set(std::get<SnapshotValue::Dict>(items[0].data).map, "level", snap::float_value(NaN));
         },
         "snapshot field rates.instruments[].level is NaN, and it must be finite"},
        {"a rate index price of inf",
         [](SnapshotMap& s) {
             // The third index is used here, which shows that the check goes beyond the first
             // entry of the list.
             auto& items = std::get<SnapshotValue::List>(at(s, "rates.instruments")->data).items;
             set(std::get<SnapshotValue::Dict>(items[2].data).map, "price", snap::float_value(inf));
         },
         "snapshot field rates.instruments[].price is inf, and it must be finite"},
        {"an IG spread of NaN",
         [](SnapshotMap& s) { set(s, "rates.ig_spread", snap::float_value(NaN)); },
         "snapshot field rates.ig_spread is NaN, and it must be finite"},
        {"a last corporate yield of inf",
         [](SnapshotMap& s) { set(s, "rates.last_corporate", snap::float_value(inf)); },
         "snapshot field rates.last_corporate is inf, and it must be finite"},
        {"a patched uniform of 1.5",
         [](SnapshotMap& s) { set(s, "draw_overlay", one_patch(4, 0, 1.5)); },
         "snapshot field draw_overlay[0][3] must be a uniform from 0 to 1, got 1.5"},
        {"a patched normal of -inf",
         [](SnapshotMap& s) { set(s, "draw_overlay", one_patch(8, 1, -inf)); },
         "snapshot field draw_overlay[0][3] must be a finite normal, got -inf"},
        {"a negative VIX",
         [](SnapshotMap& s) { set(s, "economy.vix", snap::float_value(-15.0)); },
         vix_rule + "-15"},
        {"a VIX just above a million points",
         [](SnapshotMap& s) { set(s, "economy.vix", snap::float_value(1000000.5)); },
         vix_rule + "1000000.5"},
        {"a policy rate above 100 points",
         [](SnapshotMap& s) { set(s, "economy.federal_funds_rate", snap::float_value(100.5)); },
         "snapshot field economy.federal_funds_rate" + rate_rule + "100.5"},
        {"a corporate yield below -200 points",
         [](SnapshotMap& s) { set(s, "economy.corporate_bond_yield", snap::float_value(-201.0)); },
         "snapshot field economy.corporate_bond_yield must be from -200 to 200 (percent), got "
         "-201"},
        {"a pinned corporate spread of 100.5 points",
         [](SnapshotMap& s) {
             set(s, "macro_pins_today", snap::int_value(0x4000));
             set(s, "pinned_corporate_spread", snap::float_value(100.5));
         },
         "snapshot field pinned_corporate_spread" + rate_rule + "100.5"},
        {"a 10-year yield of a million points",
         [](SnapshotMap& s) { set(s, "economy.treasury_yield_10y", snap::float_value(1e6)); },
         "snapshot field economy.treasury_yield_10y" + rate_rule + "1000000"},
        {"a 2-year yield just below -100 points",
         [](SnapshotMap& s) { set(s, "economy.treasury_yield_2y", snap::float_value(-100.25)); },
         "snapshot field economy.treasury_yield_2y" + rate_rule + "-100.25"},
        {"an inflation rate of 150 points",
         [](SnapshotMap& s) { set(s, "economy.inflation_rate", snap::float_value(150.0)); },
         "snapshot field economy.inflation_rate must be from -100 to 100 (percent: -100 to 100, "
         "or this model's inflation_floor and inflation_ceiling where wider), got 150"},
        {"a growth rate of -1e6 points",
         [](SnapshotMap& s) { set(s, "economy.gdp_growth", snap::float_value(-1e6)); },
         "snapshot field economy.gdp_growth" + rate_rule + "-1000000"},
        {"an earnings cycle of 101",
         [](SnapshotMap& s) { set(s, "economy.earnings_cycle", snap::float_value(101.0)); },
         "snapshot field economy.earnings_cycle" + log_rule + "101"},
        {"a Fed put owed of -200 points",
         [](SnapshotMap& s) { set(s, "economy.fed_put_owed", snap::float_value(-200.0)); },
         "snapshot field economy.fed_put_owed" + rate_rule + "-200"},
        {"a market cap at the last Fed put check of 2e100",
         [](SnapshotMap& s) { set(s, "economy.fed_put_mcap_prev", snap::float_value(2e100)); },
         "snapshot field economy.fed_put_mcap_prev" + cap_rule + "2e100"},
        {"a negative market cap at the last drawdown check",
         [](SnapshotMap& s) { set(s, "fed_drawdown_mcap_prev", snap::float_value(-1.0)); },
         "snapshot field fed_drawdown_mcap_prev" + cap_rule + "-1"},
        {"an anticipation of -150",
         [](SnapshotMap& s) { set(s, "economy.anticipation_raw", snap::float_value(-150.0)); },
         "snapshot field economy.anticipation_raw" + log_rule + "-150"},
        {"a market day move of 101",
         [](SnapshotMap& s) { set_item(s, "market_variance", 1, 101.0); },
         "snapshot field market_variance[1]" + log_rule + "101"},
        {"an inflation target of 0",
         [](SnapshotMap& s) { set(s, "central_bank.target_inflation", snap::float_value(0.0)); },
         "snapshot field central_bank.target_inflation must be from 0.01 to 100 (percent), got 0"},
        {"an IG spread of 3.5",
         [](SnapshotMap& s) { set(s, "rates.ig_spread", snap::float_value(3.5)); },
         "snapshot field rates.ig_spread must be from -3 to 3 (a fraction), got 3.5"},
        {"a marked yield of -4.5",
         [](SnapshotMap& s) { set_rate_number(s, 1, "marked_yield", -4.5); },
         "snapshot field rates.instruments[].marked_yield must be from -4 to 4 (a fraction), got "
         "-4.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        c.edit(edited);
        // Each row gets its own copy of the target. The untouched original is then at hand for the
        // hash comparison below without a second copy being kept.
        Engine target = before;
        const qv::Outcome<DayLoop> refused = snap::restore(target, edited);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.refusal().text, c.text);
        const std::optional<std::string> difference =
            qv::test::first_difference(before_snapshot, snap::snapshot_with(target, loop));
        EXPECT_FALSE(difference.has_value()) << *difference;
        EXPECT_EQ(snap::state_hash_with_pending(target, loop),
                  snap::state_hash_with_pending(before, loop));
    }
}

TEST(Restore, TheEdgesOfEachDomainRunADayAndRestoreThemselves) {
    struct Case {
        const char* name;
        std::function<void(SnapshotMap&)> edit;
    };
    // Each edit only where the model carries its key.
    const auto where = [](const char* key, std::function<void(SnapshotMap&)> edit) {
        // Builds an edit that does its work only when the model carries the key. The key and the
        // inner edit are captured by value, as the wrapper is stored in the table and called long
        // after where has returned. On a model without the key the snapshot stays unedited and
        // must still restore and run.
        return [key, edit](SnapshotMap& s) {
            if (at(s, key) != nullptr) edit(s);
        };
    };
    const std::vector<Case> cases = {
        {"the least positive market variance",
         [](SnapshotMap& s) {
             // The smallest double above 0. The rule is "above 0", so this must pass while an
             // exact 0 is refused under a model that has a market factor.
             set_item(s, "market_variance", 0, std::numeric_limits<double>::denorm_min());
         }},
        {"a VIX anchor of 0.01",
         where("vix_anchor",
               [](SnapshotMap& s) { set(s, "vix_anchor", snap::float_value(0.01)); })},
        {"a cycle level of 10",
         where("market_vol_cycle_log",
               [](SnapshotMap& s) { set(s, "market_vol_cycle_log", snap::float_value(10.0)); })},
        {"a cycle level of -1e300",
         where("market_vol_cycle_log",
               [](SnapshotMap& s) { set(s, "market_vol_cycle_log", snap::float_value(-1e300)); })},
        {"log levels of 100 and -100",
         [](SnapshotMap& s) {
             set(s, "market_vol_log_level", snap::float_value(100.0));
             set(s, "vix_log_level", snap::float_value(-100.0));
         }},
        {"log levels of -100 and 100",
         [](SnapshotMap& s) {
             set(s, "market_vol_log_level", snap::float_value(-100.0));
             set(s, "vix_log_level", snap::float_value(100.0));
         }},
        // A count holds at 2^53, the most a snapshot carries, so one restored there stays.
        {"every draw count at 2^53",
         [](SnapshotMap& s) {
             // 2^53, one step of a double below the 2^53 + 2 that is refused. Up to here each
             // whole number has its own double, so no count is rounded on the way.
             const double high = 9007199254740992.0;
             // Both counts of all ten streams go to the top at once, so the day run afterwards
             // draws from streams that can't count any higher.
             for (std::size_t i = 0; i < 20; ++i) set_item(s, "draw_counts", i, high);
             if (at(s, "cycle_nowcast_rng") != nullptr) {
                 // The two draw counts follow the state, increment and spare of the nowcast
                 // generator, in places 3 and 4.
                 set_item(s, "cycle_nowcast_rng", 3, high);
                 set_item(s, "cycle_nowcast_rng", 4, high);
             }
         }},
        {"spare normals of 7 and -7",
         [](SnapshotMap& s) {
             // The spare is the third number of each stream: stream 0 has it at 2 and stream 9 at
             // 3 * 9 + 2 = 29. Even streams get 7 and odd ones -7, so both ends of the range are
             // used in one case.
             for (std::size_t i = 0; i < 10; ++i)
                 set_item(s, "rng", 3 * i + 2, i % 2 == 0 ? 7.0 : -7.0);
             if (at(s, "cycle_nowcast_rng") != nullptr) set_item(s, "cycle_nowcast_rng", 2, -7.0);
         }},
        {"patched uniforms of 0 and 1 and a patched normal of 6",
         [](SnapshotMap& s) {
             // Takes the single entry out of a list made by one_patch, so that three of them can
             // go into one overlay. The lambda returns a copy, made while the temporary list still
             // exists.
             const auto patch = [](std::int64_t stream, std::int64_t kind, double value) {
                 return one_patch(stream, kind, value).items()->front();
             };
             set(s, "draw_overlay",
                 snap::list_value({patch(0, 0, 0.0), patch(3, 0, 1.0), patch(8, 1, 6.0)}));
         }},
        {"a company without a dividend state",
         where("dividend", [](SnapshotMap& s) { set_packed(s, "dividend", 0, 7, NaN); })},
        {"a VIX of a million",
         [](SnapshotMap& s) { set(s, "economy.vix", snap::float_value(1e6)); }},
        // A Macro may start the VIX at 0, and an engine without prehistory writes it so.
        {"a VIX of 0", [](SnapshotMap& s) { set(s, "economy.vix", snap::float_value(0.0)); }},
        {"the least positive VIX",
         [](SnapshotMap& s) {
             set(s, "economy.vix", snap::float_value(std::numeric_limits<double>::denorm_min()));
         }},
        {"rates at 100 points either side",
         [](SnapshotMap& s) {
             set(s, "economy.federal_funds_rate", snap::float_value(100.0));
             set(s, "economy.corporate_bond_yield", snap::float_value(-200.0));
             set(s, "economy.treasury_yield_10y", snap::float_value(-100.0));
             set(s, "economy.treasury_yield_2y", snap::float_value(100.0));
             set(s, "economy.inflation_rate", snap::float_value(100.0));
             set(s, "economy.gdp_growth", snap::float_value(-100.0));
         }},
        {"rates at 100 points the other way",
         [](SnapshotMap& s) {
             set(s, "economy.federal_funds_rate", snap::float_value(-100.0));
             set(s, "economy.corporate_bond_yield", snap::float_value(200.0));
             set(s, "economy.treasury_yield_10y", snap::float_value(100.0));
             set(s, "economy.treasury_yield_2y", snap::float_value(-100.0));
             set(s, "economy.inflation_rate", snap::float_value(-100.0));
             set(s, "economy.gdp_growth", snap::float_value(100.0));
         }},
        {"a pinned spread of 100 over a pinned 10-year of 100",
         [](SnapshotMap& s) {
             set(s, "macro_pins_today", snap::int_value(0x4008));
             set(s, "pinned_corporate_spread", snap::float_value(100.0));
             set(s, "economy.treasury_yield_10y", snap::float_value(100.0));
         }},
        {"inflation targets of 0.01",
         [](SnapshotMap& s) { set(s, "central_bank.target_inflation", snap::float_value(0.01)); }},
        {"inflation targets of 100",
         [](SnapshotMap& s) { set(s, "central_bank.target_inflation", snap::float_value(100.0)); }},
        {"the rate book at its edges",
         where("rates",
               [](SnapshotMap& s) {
                   set(s, "rates.ig_spread", snap::float_value(-3.0));
                   // The yields alternate between the two ends of the range, so neighbouring
                   // indices pull as far apart as a snapshot allows.
                   set_rate_number(s, 0, "marked_yield", 4.0);
                   set_rate_number(s, 1, "marked_yield", -4.0);
                   set_rate_number(s, 2, "marked_yield", 4.0);
               })},
        {"logs at 100 and -100",
         [](SnapshotMap& s) {
             // Item 1 is the day factor, which is a logarithm. At -100 and 100 its exponential is
             // extreme but still finite in a double, about 4e-44 and 3e43.
             set_item(s, "market_variance", 1, -100.0);
             // These fields depend on the model, and set would add a missing key instead of
             // skipping it. The snapshot would then be refused for an unexpected key and the edge
             // wouldn't be tried.
             if (at(s, "economy.earnings_cycle") != nullptr)
                 set(s, "economy.earnings_cycle", snap::float_value(100.0));
             if (at(s, "economy.anticipation_raw") != nullptr)
                 set(s, "economy.anticipation_raw", snap::float_value(-100.0));
         }},
        {"logs at -100 and 100",
         [](SnapshotMap& s) {
             set_item(s, "market_variance", 1, 100.0);
             if (at(s, "economy.earnings_cycle") != nullptr)
                 set(s, "economy.earnings_cycle", snap::float_value(-100.0));
             if (at(s, "economy.anticipation_raw") != nullptr)
                 set(s, "economy.anticipation_raw", snap::float_value(100.0));
         }},
        {"the Fed put at its edges",
         where("economy.fed_put_owed",
               [](SnapshotMap& s) {
                   set(s, "economy.fed_put_owed", snap::float_value(100.0));
                   set(s, "economy.fed_put_mcap_prev", snap::float_value(1e-100));
               })},
        {"market caps at the last checks of 10**100",
         [](SnapshotMap& s) {
             // Each cap is set only if the model writes it, and on its own, since one may be
             // carried without the other.
             if (at(s, "economy.fed_put_mcap_prev") != nullptr)
                 set(s, "economy.fed_put_mcap_prev", snap::float_value(1e100));
             if (at(s, "fed_drawdown_mcap_prev") != nullptr)
                 set(s, "fed_drawdown_mcap_prev", snap::float_value(1e100));
         }},
        // The close count holds at the top of its 64-bit range rather than pass it.
        {"a cycle publication close count at the largest 64-bit integer",
         where("economy.cycle_publication", [](SnapshotMap& s) {
             set(s, "economy.cycle_publication.closes",
                 snap::int_value(std::numeric_limits<std::int64_t>::max()));
         })},
    };
    // Several models are needed because they carry different keys and follow different rules
    // through the day. Each one runs every edge from both states, so the number of days run is the
    // product of the three.
    for (const std::string_view model : {"pt-v21", "pt-v20", "pt-v19", "pt-v12", "pt-v3"}) {
        const std::vector<EngineState> states = domain_states(preset(model));
        for (const EngineState& source : states) {
            const SnapshotMap snapshot = snap::snapshot_with(source.engine, source.loop);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(model) + ", " + source.name + ", " + c.name);
                SnapshotMap edited = snapshot;
                c.edit(edited);
                Engine engine = states[0].engine;
                const qv::Outcome<DayLoop> restored = snap::restore(engine, edited);
                ASSERT_TRUE(restored.ok()) << restored.refusal().text;
                // An empty string means success, and otherwise the text that comes back is shown
                // by the failed comparison. It is stronger than the restore alone: a value may be
                // accepted and still lead, a day later, to a snapshot that the engine itself would
                // refuse.
                EXPECT_EQ(qv::test::a_day_later_restores_itself(engine, restored.value(),
                                                                states[0].engine),
                          "");
                DayLoop loop = restored.value();
                qv::test::run_test_day(engine, loop);
                // One infinite or NaN price would spread to whatever is computed from it, so
                // prices are checked by name for each company and then for each rate index.
                for (const qv::TickCompany& company : engine.roster)
                    EXPECT_TRUE(std::isfinite(company.stock.price)) << company.ticker;
                for (const qv::RateInstrument& index : engine.rates.instruments)
                    EXPECT_TRUE(std::isfinite(index.price)) << index.spec.ticker;
            }
        }
    }
}

// Damaged snapshots a long fuzz run once accepted although a day later the engine's own
// snapshot no longer restored (a NaN market variance, an infinite rate index level). Each is
// now refused before anything changes.
TEST(Restore, SnapshotsThatOnceBrokeTheRoundTripADayLaterAreRefused) {
    // The two models are found by their exact names in the shared list. If a name there changes,
    // the matching variable keeps its default parameters and the case runs on another model than
    // its label says.
    ModelParams history;
    ModelParams level;
    for (const auto& [name, params] : qv::test::snapshot_models()) {
        if (name == "history, cascade, tails") history = params;
        if (name == "fair-value level without prehistory") level = params;
    }
    const std::string vix_rule =
        "snapshot field economy.vix must be from 0 to 1000000 (VIX points: a million, or this "
        "model's vix_ceiling where higher), got ";
    const std::string rate_rule = " must be from -100 to 100 (percent), got ";
    const std::string huge = "1e308";
    struct Case {
        const char* name;
        ModelParams params;
        std::size_t state;  // 0 equipped, 1 mid-day
        std::function<void(SnapshotMap&)> edit;
        // Empty when the text depends on the VIX that the state held, and then the loop below
        // builds it from the value read before the edit.
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the VIX negated, on pt-v20 mid-day", preset("pt-v20"), 1,
         [](SnapshotMap& s) {
             set(s, "current_day", snap::int_value(std::numeric_limits<std::int64_t>::max()));
             set(s, "economy.vix", snap::float_value(-at(s, "economy.vix")->number().value()));
         },
         ""},
        {"the VIX negated, on pt-v3", preset("pt-v3"), 0,
         [](SnapshotMap& s) {
             set(s, "economy.vix", snap::float_value(-at(s, "economy.vix")->number().value()));
         },
         ""},
        {"a VIX of 1e308", preset("pt-v20"), 1,
         [](SnapshotMap& s) { set(s, "economy.vix", snap::float_value(1e308)); },
         vix_rule + huge},
        {"a 10-year yield of 1e308 and a maker inventory of 1e308", level, 0,
         [](SnapshotMap& s) {
             set(s, "economy.treasury_yield_10y", snap::float_value(1e308));
             // Two values are damaged in this row and the expected text names the yield. Only the
             // first defect is reported.
             set_rate_number(s, 2, "maker_inventory", 1e308);
         },
         "snapshot field economy.treasury_yield_10y" + rate_rule + huge},
        {"a 2-year yield of -1e308 on pt-v19", preset("pt-v19"), 0,
         [](SnapshotMap& s) { set(s, "economy.treasury_yield_2y", snap::float_value(-1e308)); },
         "snapshot field economy.treasury_yield_2y" + rate_rule + "-" + huge},
        {"a business confidence and a marked yield of 1e308", history, 0,
         [](SnapshotMap& s) {
             set(s, "economy.business_confidence", snap::float_value(1e308));
             // As above, two fields are extreme, and the text expected is the one for the marked
             // yield.
             set_rate_number(s, 0, "marked_yield", 1e308);
         },
         "snapshot field rates.instruments[].marked_yield must be from -4 to 4 (a fraction), got " +
             huge},
        {"an inflation target of 0", history, 0,
         [](SnapshotMap& s) { set(s, "central_bank.target_inflation", snap::float_value(0.0)); },
         "snapshot field central_bank.target_inflation must be from 0.01 to 100 (percent), got 0"},
        {"the VIX and the equity gap negated", history, 1,
         [](SnapshotMap& s) {
             set(s, "economy.vix", snap::float_value(-at(s, "economy.vix")->number().value()));
             set(s, "economy.spread_equity_gap",
                 snap::float_value(-at(s, "economy.spread_equity_gap")->number().value()));
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<EngineState> states = domain_states(c.params);
        SnapshotMap snapshot = snap::snapshot_with(states[c.state].engine, states[c.state].loop);
        // Must be read before the edit, since some edits replace this very value with its
        // negative.
        const double vix = at(snapshot, "economy.vix")->number().value();
        c.edit(snapshot);
        Engine engine = states[0].engine;
        const qv::Outcome<DayLoop> restored = snap::restore(engine, snapshot);
        ASSERT_FALSE(restored.ok());
        // A negated VIX shows the VIX the state held.
        const std::string text = c.text.empty() ? vix_rule + qv::render_number(-vix) : c.text;
        EXPECT_EQ(restored.refusal().text, text);
        EXPECT_EQ(snap::state_hash_with_pending(engine, states[0].loop),
                  snap::state_hash_with_pending(states[0].engine, states[0].loop));
    }
}

// The counterpart of the refusal of a market variance of 0: with a market_factor_sigma of 0 the
// same number is the natural state. It must restore, and a day later the engine's own snapshot
// must restore again.
TEST(Restore, AMarketVarianceOfZeroIsTheStateOfAModelWithoutAMarketFactor) {
    ModelParams flat = preset("pt-v20");
    flat.market_factor_sigma = 0.0;
    const std::vector<EngineState> states = domain_states(flat);
    SnapshotMap snapshot = snap::snapshot_with(states[1].engine, states[1].loop);
    // Written by hand even though the model may already give 0, so the case doesn't depend on how
    // the support code builds the state.
    set_item(snapshot, "market_variance", 0, 0.0);
    Engine engine = states[0].engine;
    const qv::Outcome<DayLoop> restored = snap::restore(engine, snapshot);
    ASSERT_TRUE(restored.ok()) << restored.refusal().text;
    EXPECT_EQ(qv::test::a_day_later_restores_itself(engine, restored.value(), states[0].engine),
              "");
}

// ---- Precedence -------------------------------------------------------------------------------

TEST(Restore, TheVersionIsCheckedFirstAndMustBeTheIntegerOne) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    const SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    struct Case {
        const char* name;
        SnapshotValue version;
        std::string text;  // empty: restores
    };
    // The rows differ in kind as well as in value. A float of 1.0 and a bool are refused although
    // both equal 1 as numbers, and 2^63 is refused because it doesn't fit a signed 64-bit integer
    // and so travels as unsigned.
    const std::vector<Case> cases = {
        {"2", snap::int_value(2),
         "this snapshot's state_schema is 2, newer than this build reads (1). Upgrade quorvantis "
         "rather than restoring it in part."},
        {"0", snap::int_value(0), "this snapshot's state_schema is 0, and versions run from 1."},
        {"-1", snap::int_value(-1), "this snapshot's state_schema is -1, and versions run from 1."},
        {"1.0", snap::float_value(1.0), "snapshot field state_schema must be an integer, got float"},
        {"True", snap::bool_value(true), "snapshot field state_schema must be an integer, got bool"},
        {"2^63", snap::int_or_uint_value(std::uint64_t{1} << 63),
         "snapshot field state_schema must be an integer, got int"},
        {"1", snap::int_value(1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        set(edited, "state_schema", c.version);
        remove(edited, "jump_move");  // a key-set defect behind the version
        Engine target = states[1].engine;
        const qv::Outcome<DayLoop> result = snap::restore(target, edited);
        // No row restores, since each snapshot also lacks jump_move. A bad version must hide that
        // defect behind its own text, while version 1 passes and lets the missing key come to
        // light.
        ASSERT_FALSE(result.ok());
        if (c.text.empty()) {
            // Part of the message is enough here: the point is which check spoke, and the full
            // key-set text is compared in other tests.
            EXPECT_NE(result.refusal().text.find("missing ['jump_move']"), std::string::npos);
        } else {
            EXPECT_EQ(result.refusal().text, c.text);
        }
    }
}

TEST(Restore, ASnapshotWithoutAVersionRestoresAsVersionOne) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    remove(snapshot, "state_schema");
    Engine target = states[1].engine;
    ASSERT_TRUE(snap::restore(target, snapshot).ok());
    // Both hashes use the source's loop, so this compares the engines alone. What the restore
    // returned as its loop plays no part in it.
    EXPECT_EQ(snap::state_hash_with_pending(target, states[3].loop),
              snap::state_hash_with_pending(states[3].engine, states[3].loop));

    // The target has been restored once by now, which doesn't matter for the second half: a
    // refusal depends on the snapshot and on the engine's build.
    remove(snapshot, "jump_move");
    const qv::Outcome<DayLoop> refused = snap::restore(target, snapshot);
    ASSERT_FALSE(refused.ok());
    // A snapshot that names no version gets an extra paragraph after the key-set text. It is taken
    // from the library's constant so that its wording is kept in one place.
    EXPECT_EQ(refused.refusal().text,
              "this snapshot does not match the fields this engine's state carries: missing "
              "['jump_move'], unexpected []." +
                  std::string(snap::NO_VERSION_PARAGRAPH));
}

TEST(Restore, KeySetsComeBeforeTheRosterAndTheRosterBeforeTheModel) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    set(snapshot, "model_fingerprint", snap::str_value("other"));
    set(snapshot, "tickers", snap::list_value({}));
    Engine target = states[1].engine;
    // The snapshot has an empty roster and a foreign fingerprint, and the roster speaks first. The
    // unknown key added next then comes before both. The target can be used again because a
    // refusal leaves it unchanged.
    EXPECT_EQ(snap::restore(target, snapshot).refusal().text, ROSTER_TEXT);
    set(snapshot, "zz_extra", snap::none_value());
    EXPECT_NE(snap::restore(target, snapshot).refusal().text.find("unexpected ['zz_extra']"),
              std::string::npos);
}

TEST(Restore, ASnapshotOfAnotherModelGetsTheKeySetTextWithItsGate) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    const SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    ModelParams other = preset("pt-v21");
    other.vix_anchor_memory = 0.0;  // vix_anchor_slow is no longer carried
    std::vector<EngineState> other_states = qv::test::snapshot_states(other);
    Engine target = other_states[1].engine;
    const std::string text = snap::restore(target, snapshot).refusal().text;
    // rfind with a start of 0 can match only at the beginning, so this tests for a prefix. The
    // text must open with the mismatch and the parameter that decides it, and may go on after
    // that.
    EXPECT_EQ(text.rfind("this snapshot does not match the fields this engine's state carries: "
                         "missing [], unexpected ['vix_anchor_slow']. vix_anchor_slow is carried "
                         "exactly when vix_anchor_memory is not 0, and this engine's "
                         "vix_anchor_memory is 0.",
                         0),
              0u)
        << text;
}

TEST(Restore, AnEngineRestoredAtTheLargestCountersRunsADayWithoutOverflow) {
    for (const std::string_view model : {"pt-v21", "pt-v19", "pt-v12"}) {
        SCOPED_TRACE(model);
        std::vector<EngineState> states = qv::test::snapshot_states(preset(model));
        SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
        // The largest signed 64-bit value, used for the day numbers and the crisis count. The day
        // count is narrower: 4294967295 is the top of 32 unsigned bits.
        const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        set(snapshot, "day_count", snap::int_value(4294967295));
        set(snapshot, "current_day", snap::int_value(largest));
        set(snapshot, "elapsed_days", snap::int_value(largest));
        set(snapshot, "crisis_sessions_under", snap::int_value(largest));
        Engine engine = states[1].engine;
        qv::Outcome<DayLoop> restored = snap::restore(engine, snapshot);
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;
        // The day numbers as restored, not stamped again, and a close stepping the largest
        // day: the open, the minutes and the close must stay defined at the ends of their
        // ranges.
        qv::open_market(engine);
        qv::test::tick_test_minutes(engine, 390);
        // The closing day is set by hand to the largest one, and close_day then has no higher
        // number to step to. The elapsed days must stay there, since stepping a signed integer
        // past its end is undefined.
        qv::set_closing_day(engine, largest);
        qv::close_day(engine);
        EXPECT_EQ(engine.days.elapsed_days, largest);
        // Compared as unsigned, so a count that had gone past the signed range would be larger
        // than the limit and fail. Any smaller count passes, because the close may also set it
        // back.
        EXPECT_EQ(engine.crisis.crisis_sessions_under <= std::uint64_t(largest), true);
    }
}

TEST(Restore, EachCounterASnapshotCarriesHoldsAtItsLargestAndStillRestores) {
    static constexpr std::uint32_t u32_top = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::int64_t i64_top = std::numeric_limits<std::int64_t>::max();
    static constexpr std::uint64_t draw_top = std::uint64_t{1} << 53;  // counts travel as doubles
    using qv::economy::CyclePhase;
    struct Case {
        const char* name;
        // Does two things in order: puts one counter at its top, then performs the action that
        // would raise it. A counter that wrapped or went on would differ from the expected value
        // straight away.
        std::function<void(Engine&)> set_at_top;  // then counts once more
        // Reads the same counter from any engine, so it serves for the source after the extra
        // count and again for the target after the restore.
        std::function<std::uint64_t(const Engine&)> counter;
        std::uint64_t expected;
    };
    const auto cycle = [](const Engine& e) -> const qv::CyclePublication& {
        return e.cycle.cycle_publication;
    };
    const auto market = [](const Engine& e) -> const qv::GameRng& {
        return e.generators.stream(qv::DrawStream::market);
    };
    const std::vector<Case> cases = {
        {"the running minute count",
         [](Engine& e) {
             // The day marks are cleared so that the running count has to carry the minutes. With
             // marks still present, the count could be derived from them and the value set here
             // might not be used.
             qv::clear_day_marks(e);
             e.days.session_tick = u32_top;
             qv::test::tick_test_minutes(e, 1, 40);
         },
         [](const Engine& e) { return std::uint64_t{*e.days.session_tick}; }, u32_top},
        {"a stream's normals",
         [&](Engine& e) {
             // A generator is taken apart, given new counts and built again from the same state,
             // so its draws stay what they were and only the tally moves to the top.
             qv::RngParts parts = market(e).parts();
             parts.uniforms = draw_top;
             parts.normals = draw_top;
             e.generators.stream(qv::DrawStream::market) = qv::GameRng::from_parts(parts);
             // A full minute is run here instead of a single draw, as the minute itself takes
             // normals from the market stream.
             qv::test::tick_test_minutes(e, 1, 40);
         },
         [&](const Engine& e) { return market(e).normals(); }, draw_top},
        {"a stream's uniforms", [](Engine& e) {
             qv::RngParts parts = e.generators.stream(qv::DrawStream::economy).parts();
             parts.uniforms = draw_top;
             e.generators.stream(qv::DrawStream::economy) = qv::GameRng::from_parts(parts);
             (void)e.generators.stream(qv::DrawStream::economy).next_f64();
         },
         [](const Engine& e) { return e.generators.stream(qv::DrawStream::economy).uniforms(); },
         draw_top},
        {"the cycle publication's closes",
         [](Engine& e) {
             e.cycle.cycle_publication.closes = i64_top;
             // The last true phase is made equal to the current one, so publishing sees no turn
             // and does nothing but count a close. That keeps this row apart from the ones about
             // turns.
             e.cycle.cycle_publication.last_true = e.economy.cycle_phase;
             qv::economy::publish_cycle(e, e.economy.cycle_phase);
         },
         [&](const Engine& e) { return std::uint64_t(cycle(e).closes); }, std::uint64_t(i64_top)},
        {"a turn's release near the largest close holds at it, after the close",
         [](Engine& e) {
             // Ten closes remain before the top, so the release of a new turn would be dated past
             // the largest integer. It has to be held at the largest one.
             e.cycle.cycle_publication.closes = i64_top - 10;
             // With the list emptied, the last pending entry read below can only be the turn that
             // this call adds.
             e.cycle.cycle_publication.pending.clear();
             // Picks a phase that differs from the current one, so the call must see a turn:
             // trough if the economy is at a peak, and peak in every other case.
             e.cycle.cycle_publication.last_true = e.economy.cycle_phase == CyclePhase::peak
                                                       ? CyclePhase::trough
                                                       : CyclePhase::peak;
             qv::economy::publish_cycle(e, e.economy.cycle_phase);
         },
         [&](const Engine& e) {
             // With nothing pending it gives 0, which fails the comparison. Without the test,
             // back() would be called on an empty list.
             return cycle(e).pending.empty() ? 0 : std::uint64_t(cycle(e).pending.back().close);
         },
         std::uint64_t(i64_top)},
        {"the cycle publication's turns",
         [](Engine& e) {
             // The count is unsigned in the engine, yet its top here is the signed maximum, since
             // that is the largest value the test expects it to hold.
             e.cycle.cycle_publication.turns = std::uint64_t(i64_top);
             e.cycle.cycle_publication.last_true = e.economy.cycle_phase == CyclePhase::peak
                                                       ? CyclePhase::trough
                                                       : CyclePhase::peak;
             qv::economy::publish_cycle(e, e.economy.cycle_phase);
         },
         [&](const Engine& e) { return cycle(e).turns; }, std::uint64_t(i64_top)},
        {"the GDP quarter's reading count",
         [](Engine& e) {
             qv::GdpPublication& gdp = e.cycle.gdp_publication;
             gdp.quarter = 5;  // the same day again: a reading within the quarter
             gdp.count = u32_top;
             qv::economy::publish_gdp(e, 5, 63);
         },
         [](const Engine& e) { return std::uint64_t{e.cycle.gdp_publication.count}; }, u32_top},
    };
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on its own copy of the mid-day state, so a counter raised to its top in
        // one row is back to normal in the next.
        EngineState state = states[2];  // mid-day
        c.set_at_top(state.engine);
        EXPECT_EQ(c.counter(state.engine), c.expected);
        Engine target = states[1].engine;
        const qv::Outcome<DayLoop> restored =
            snap::restore(target, snap::snapshot_with(state.engine, state.loop));
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;
        // The second check matters as much as the first. A counter that held in the engine but was
        // refused or narrowed on its way through the snapshot would make the engine impossible to
        // restore.
        EXPECT_EQ(c.counter(target), c.expected);
    }
}

TEST(Restore, AJumpMemoryOnAModelWithoutIdiosyncraticVolatilityIsUnexpected) {
    // The key is carried when any of these three is not 0, so all of them have to be cleared. With
    // one left over, the snapshot would rightly contain the memory and the test would lose its
    // subject.
    ModelParams quiet = preset("pt-v21");
    quiet.idio_vol_alpha = 0.0;
    quiet.idio_vol_beta = 0.0;
    quiet.idio_vol_jump_bump = 0.0;
    std::vector<EngineState> states = qv::test::snapshot_states(quiet);
    const SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    ASSERT_EQ(snapshot.get("idio_jump_memory"), nullptr);
    SnapshotMap memory;
    memory.put("last_jump", snap::packed_value(std::vector<double>(3, 0.0)));
    memory.put("last_expected_variance", snap::packed_value(std::vector<double>(3, 0.0)));
    struct Case {
        const char* name;
        SnapshotValue memory;
    };
    // One row has the wrong kind and the other is just what another model would write. Both get
    // the same text, because the key is refused for being there before its content is looked at.
    const Case cases[] = {
        {"a string", snap::str_value("x")},
        {"the map an idiosyncratic model writes", snap::dict_value(memory)},
    };
    const EngineState& target = states[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        set(edited, "idio_jump_memory", c.memory);
        Engine engine = target.engine;
        const qv::Outcome<DayLoop> refused = snap::restore(engine, edited);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.refusal().text,
                  "this snapshot does not match the fields this engine's state carries: missing "
                  "[], unexpected ['idio_jump_memory']. idio_jump_memory is carried only when "
                  "idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0, and this "
                  "engine's are 0, 0 and 0.");
        EXPECT_EQ(snap::state_hash_with_pending(engine, target.loop),
                  snap::state_hash_with_pending(target.engine, target.loop));
    }
}

TEST(Restore, ADayScaleIsAPositiveFiniteMultiplier) {
    ModelParams tails = preset("pt-v21");
    // The day scale is written under this setting, so the parameter is changed before the states
    // are made.
    tails.market_day_tail_df = 5.0;
    std::vector<EngineState> states = qv::test::snapshot_states(tails);
    const SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    // 0 and a negative number are the two ways to miss "positive" with a finite value. The text
    // shows the number as render_number writes it, so the expected string is built with the same
    // function.
    for (const double scale : {0.0, -1.0}) {
        SnapshotMap edited = snapshot;
        set(edited, "market_day_scale", snap::float_value(scale));
        Engine target = states[1].engine;
        EXPECT_EQ(snap::restore(target, edited).refusal().text,
                  "this snapshot's market_day_scale is " + qv::render_number(scale) +
                      "; the engine writes a positive finite multiplier.");
    }
    SnapshotMap absent = snapshot;
    remove(absent, "market_day_scale");
    Engine target = states[1].engine;
    // The target gets a scale of 2 first. The absent key must bring it back to 1, the multiplier
    // that changes nothing, and a restore that left the field alone would still show 2.
    target.policy.market_day_scale = 2.0;
    ASSERT_TRUE(snap::restore(target, absent).ok());
    EXPECT_EQ(target.policy.market_day_scale, 1.0);
}

TEST(Restore, TheGeneratorCountIsCheckedBeforeTheDrawCounts) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    // Both generator fields are damaged: rng is one number short and draw_counts isn't even a
    // list. Only the text on rng may come, which fixes the order of the two checks.
    std::get<SnapshotValue::List>(at(snapshot, "rng")->data).items.pop_back();
    set(snapshot, "draw_counts", snap::str_value("not even a list"));
    Engine target = states[1].engine;
    EXPECT_EQ(snap::restore(target, snapshot).refusal().text,
              "snapshot field rng carries 29 numbers and version 1 carries 30: 10 generator "
              "streams, each as (state, increment, spare).");
}

TEST(Restore, AcceptedEdgeValues) {
    std::vector<EngineState> states = qv::test::snapshot_states(preset("pt-v21"));
    SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    // The jump memory is carried, and non-zero, so its absence is seen.
    ASSERT_NE(at(snapshot, "idio_jump_memory"), nullptr);
    std::vector<double> last_jump = doubles_at(snapshot, "idio_jump_memory.last_jump");
    // Every value becomes 0.5, with the length kept, so the rows that don't touch this key carry a
    // memory that differs from the zeros an absent key stands for.
    last_jump.assign(last_jump.size(), 0.5);
    set(snapshot, "idio_jump_memory.last_jump", snap::packed_value(last_jump));
    struct Case {
        const char* name;
        std::function<void(SnapshotMap&)> edit;
        // Receives the restored engine and the loop returned by the restore, since some values,
        // like the pending lists, live only in the loop.
        std::function<void(const Engine&, const DayLoop&)> check;
    };
    const std::vector<Case> cases = {
        {"a draw count of -0.0 and one of 2^53, the largest a restore takes",
         [](SnapshotMap& s) {
             auto& items = std::get<SnapshotValue::List>(at(s, "draw_counts")->data).items;
             // Items 18 and 19 belong to stream 9, at 2 * 9 and 2 * 9 + 1, the uniforms first. A
             // -0.0 equals 0 in comparison, so it isn't refused as negative and becomes a count of
             // 0.
             items[18] = snap::float_value(-0.0);
             items[19] = snap::float_value(9007199254740992.0);
         },
         [](const Engine& e, const DayLoop&) {
             EXPECT_EQ(e.generators.streams[9].uniforms(), 0u);
             EXPECT_EQ(e.generators.streams[9].normals(), 9007199254740992u);
         }},
        {"an empty overlay clears every patch",
         [](SnapshotMap& s) { set(s, "draw_overlay", snap::list_value({})); },
         [](const Engine& e, const DayLoop&) {
             // An empty list and an absent patch come to the same thing: each stream ends without
             // an overlay, not with an overlay that has no entries.
             for (const qv::GameRng& rng : e.generators.streams) EXPECT_EQ(rng.overlay(), nullptr);
         }},
        {"an overlay index of 2^64 - 1 as a UInt",
         [](SnapshotMap& s) {
             set(s, "draw_overlay",
                 snap::list_value({snap::list_value(
                     {snap::bool_value(true), snap::int_value(1),
                      snap::int_or_uint_value(std::numeric_limits<std::uint64_t>::max()),
                      snap::int_value(3)})}));
         },
         [](const Engine& e, const DayLoop&) {
             // The entry is looser than what the engine writes: a list in place of a tuple, true
             // as stream 1 and an integer as the value. It is accepted, and the index at the top
             // of the unsigned range isn't cut down to a signed one.
             ASSERT_NE(e.generators.streams[1].overlay(), nullptr);
         }},
        {"a smoothed VIX of -1 is none",
         [](SnapshotMap& s) {
             // The smoothed VIX is the sixth number. The field has no way to leave one out, so -1
             // stands for none and must come back as an empty optional, not as a level of -1.
             auto& items = std::get<SnapshotValue::List>(at(s, "market_variance")->data).items;
             items[5] = snap::float_value(-1.0);
         },
         [](const Engine& e, const DayLoop&) {
             EXPECT_FALSE(e.volatility.market_variance.smoothed_vix.has_value());
         }},
        {"day_count 5 closed without day numbers is day 4",
         [](SnapshotMap& s) {
             set(s, "day_count", snap::int_value(5));
             // With both day numbers gone they are derived from the count and the market flag.
             // Days start at 0, so five closed days are days 0 to 4 and the engine stands at 4.
             // With the market open, the sixth day is running and its number is 5.
             remove(s, "current_day");
             remove(s, "elapsed_days");
         },
         [](const Engine& e, const DayLoop& loop) {
             EXPECT_EQ(loop.day_count, 5u);
             EXPECT_EQ(e.days.current_day, 4);
             EXPECT_EQ(e.days.elapsed_days, 4);
         }},
        {"day_count 5 open without day numbers is day 5",
         [](SnapshotMap& s) {
             set(s, "day_count", snap::int_value(5));
             set(s, "market_open", snap::bool_value(true));
         },
         [](const Engine& e, const DayLoop&) { EXPECT_EQ(e.days.current_day, 5); }},
        {"a snapshot written before the jump memory existed restores it as zeros",
         [](SnapshotMap& s) { remove(s, "idio_jump_memory"); },
         [](const Engine& e, const DayLoop&) {
             // Zeros are expected in place of an error, as this is the one key removed here that a
             // restore treats as optional for this model. Both halves of the memory have to be
             // reset together.
             for (const double x : e.names.day.idio_last_jump) EXPECT_EQ(x, 0.0);
             for (const double x : e.names.day.idio_last_jump_variance) EXPECT_EQ(x, 0.0);
         }},
        {"empty pending lists mean nothing pending",
         [](SnapshotMap& s) {
             // An empty list is a valid length next to the roster's own. Any length between or
             // beyond, such as 2 or 4 on three companies, is refused in the corruption table.
             for (const char* key :
                  {"pending_jump", "pending_overnight", "pending_fair_value", "pending_dividend"})
                 set(s, key, snap::packed_value({}));
         },
         [](const Engine&, const DayLoop& loop) {
             EXPECT_TRUE(loop.pending_jump.empty());
             EXPECT_TRUE(loop.pending_overnight.empty());
             EXPECT_TRUE(loop.pending_fair_value.empty());
             EXPECT_TRUE(loop.pending_dividend.empty());
         }},
        {"pending lists of the roster's length",
         [](SnapshotMap& s) {
             for (const char* key :
                  {"pending_jump", "pending_overnight", "pending_fair_value", "pending_dividend"})
                 set(s, key, snap::packed_value(std::vector<double>{0.25, -0.5, 1.0}));
         },
         [](const Engine&, const DayLoop& loop) {
             // One expected list serves for all four, and its values differ in size and sign, so a
             // wrong order within a list would be seen.
             const std::vector<double> expected = {0.25, -0.5, 1.0};
             EXPECT_EQ(loop.pending_jump, expected);
             EXPECT_EQ(loop.pending_overnight, expected);
             EXPECT_EQ(loop.pending_fair_value, expected);
             EXPECT_EQ(loop.pending_dividend, expected);
         }},
        {"day_count 0 is day 0",
         [](SnapshotMap& s) { set(s, "day_count", snap::int_value(0)); },
         [](const Engine& e, const DayLoop&) { EXPECT_EQ(e.days.current_day, 0); }},
        {"the largest counters",
         [](SnapshotMap& s) {
             set(s, "day_count", snap::int_value(4294967295));
             set(s, "crisis_sessions_under",
                 snap::int_value(std::numeric_limits<std::int64_t>::max()));
             set(s, "current_day", snap::int_value(std::numeric_limits<std::int64_t>::max()));
             set(s, "elapsed_days", snap::int_value(std::numeric_limits<std::int64_t>::max()));
         },
         [](const Engine& e, const DayLoop& loop) {
             // The top of 32 unsigned bits arrives unchanged. Read as a signed 32-bit number on
             // the way it would have come out as -1.
             EXPECT_EQ(loop.day_count, 4294967295u);
             EXPECT_EQ(e.days.current_day, std::numeric_limits<std::int64_t>::max());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        c.edit(edited);
        // A new copy for each row, since a successful restore changes its target and the next
        // row's check must not see the values of this one.
        Engine target = states[1].engine;
        const qv::Outcome<DayLoop> restored = snap::restore(target, edited);
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;
        c.check(target, restored.value());
    }
}

}  // namespace
