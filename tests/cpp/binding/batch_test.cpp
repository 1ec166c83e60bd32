/*
 * Builds small EngineBatch objects from generated companies, steps them with ticks and sessions,
 * and compares the result with a reference: an engine built alone from the same seed, a second
 * batch, or the batch's own state beforehand. State is compared through per-member digests or
 * hashes, so one changed member shows up at its own position. A batch starts unopened and its
 * first session opens it. A refused or cancelled step must leave members, the opened flag and the
 * draw counts as they were. The cancellation tests count the polls of a stop hook, so they also
 * pin down where a build or session can be interrupted.
 */
#include "binding/batch.h"

#include "binding_support.h"
#include "engine/columns.h"
#include "engine/open.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "opening_support.h"
#include "snapshot/state_hash.h"
#include "snapshot_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::binding {
namespace {

using test_support::refusal_text;
using test_support::same_bits;

// The two ends of int64 are used as clock values: a tick has to refuse them as an invalid time,
// while a session has to run from them without signed overflow.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A batch over `companies` generated companies of the reduced model.
BatchOpening small_batch_opening(std::vector<std::uint64_t> seeds, std::size_t companies = 3) {
    // Tests call small_opening again with the same count and model to build engines alone, so they
    // rely on it giving equal inputs on each call.
    const test::Opening o = test::small_opening(companies, test::reduced_model());
    std::vector<std::string> tickers;
    // Tickers are taken in roster order, so entry i of both lists is the same company.
    for (const TickCompany& company : o.roster) tickers.push_back(company.ticker);
    return BatchOpening{
        .seeds = std::move(seeds),
        .roster = o.roster,
        .tickers = std::move(tickers),
        .economy = o.economy,
        .sectors = o.sectors,
        .params = o.params,
        .use_cache = true,
    };
}

// Every member's whole market state, in member order.
std::vector<std::string> member_digests(const EngineBatch& batch) {
    // One digest per engine rather than one for the batch: a failed comparison then tells which
    // member differs, and members in the wrong order fail too.
    std::vector<std::string> digests;
    for (const Engine& engine : batch.engines) digests.push_back(test::engine_digest(engine));
    return digests;
}

// Every member's state hash, in member order.
std::vector<Sha256Digest> member_hashes(const EngineBatch& batch) {
    // The opened flag is kept on the batch and not in an engine, so it is copied into the loop
    // that the hash takes. Two batches with equal engines but different flags are therefore hashed
    // with different loops.
    snapshot::DayLoop loop;
    loop.market_open = batch.opened;
    std::vector<Sha256Digest> hashes;
    for (const Engine& engine : batch.engines)
        hashes.push_back(snapshot::state_hash_with_pending(engine, loop));
    return hashes;
}

// Only ticker and sector vary between the cases; price and share count are fixed positive values
// so that they give no reason of their own for a refusal.
InstrumentInit listed(std::string ticker, std::string sector) {
    InstrumentInit instrument;
    instrument.ticker = std::move(ticker);
    instrument.sector = std::move(sector);
    instrument.initial_price = 100.0;
    instrument.shares_outstanding = 1e6;
    return instrument;
}

// The first case breaks two rules at once, no seeds and an empty universe, and expects the seed
// message, which fixes the order of the checks. In the third case the rate instrument stands
// between two equities, so looking at just the first or last entry would miss it.
TEST(BindingBatch, MemberChecksRefuseInTheirOrder) {
    const std::vector<InstrumentInit> equity = {listed("AAA", "technology")};
    const std::vector<InstrumentInit> with_rate = {listed("AAA", "technology"),
                                                   listed("UST10Y", "rates"),
                                                   listed("AAA", "technology")};
    const std::vector<std::uint64_t> none;
    const std::vector<std::uint64_t> two = {9, 2};
    // The spans only view the vectors declared above, so those vectors have to outlive the table.
    // The empty braces give an empty universe.
    struct Case {
        const char* name;
        std::span<const std::uint64_t> seeds;
        std::span<const InstrumentInit> universe;
        std::string expected;
    };
    const Case cases[] = {
        {"no seeds before an empty universe", none, {}, "no seeds given"},
        {"empty universe", two, {}, "universe is empty"},
        {"a rate index wherever it stands", two, with_rate,
         "UST10Y is a rate index, and EngineBatch runs equities only. Run a roster with rate "
         "instruments on Engine, or through a loop of Engines, one seed per engine."},
        {"equities", two, equity, "(accepted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_text(check_members(c.seeds, c.universe)), c.expected);
    }
    // The two 7s are not neighbours, so comparing each seed with the one before it would find
    // nothing.
    const std::vector<std::uint64_t> repeated = {7, 3, 7};
    EXPECT_EQ(refusal_text(check_distinct_seeds(repeated)),
              "seeds must be distinct - a repeated seed is the same market twice, which reads "
              "as two samples and is one");
    EXPECT_EQ(refusal_text(check_distinct_seeds(two)), "(accepted)");
}

// The seeds are given in descending order, 9 then 2, so a build that sorted them would put the
// digests in the wrong places and fail.
TEST(BindingBatch, MembersAreTheEnginesOfTheSeedsInTheOrderGiven) {
    const BatchOpening opening = small_batch_opening({9, 2});
    const EngineBatch batch = build_batch(opening);
    EXPECT_EQ(batch.seeds, (std::vector<std::uint64_t>{9, 2}));
    EXPECT_FALSE(batch.opened);
    const test::Opening o = test::small_opening(3, test::reduced_model());
    EXPECT_EQ(member_digests(batch),
              (std::vector<std::string>{test::engine_digest(test::build(9, o)),
                                        test::engine_digest(test::build(2, o))}));
}

TEST(BindingBatch, ACancelledBuildKeepsNoMember) {
    // Off the cache, so every member plays its two warm-up sessions: polls 1-2 are member 0's
    // sessions, 3 the gap before member 1, 4-5 its sessions, 6 the gap, 7-8 member 2's.
    BatchOpening opening = small_batch_opening({1, 2, 3});
    // With the cache on, the warm-up sessions might not be played and the poll numbers below would
    // not hold.
    opening.use_cache = false;
    struct Case {
        const char* name;
        std::uint64_t stop_at;  // 0: never
        std::uint64_t polls;
    };
    // Without a stop there are 3 × 2 session polls and 2 gaps, 8 in total. The last case stops at
    // poll 8, so it polls as often as the full build and yet must return no batch: a stop on the
    // final poll still counts.
    const Case cases[] = {
        {"never stopping", 0, 8},
        {"inside the first member's warm-up", 1, 1},
        {"between members", 3, 3},
        {"before the last warm-up session", 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StopAtPoll counter{.stop_at = c.stop_at};
        const std::optional<EngineBatch> batch = build_batch(opening, counter.hook());
        EXPECT_EQ(counter.polls, c.polls);
        // The value is present only when nothing stopped the build; two finished members are not
        // handed out when the third is cancelled.
        ASSERT_EQ(batch.has_value(), c.stop_at == 0);
        if (batch) {
            // The reference build takes no hook, so equal digests show that polling leaves the
            // built members unchanged.
            EXPECT_EQ(member_digests(*batch), member_digests(build_batch(opening)));
        }
    }
}

TEST(BindingBatch, ASessionStoppedAnywherePutsEveryMemberBack) {
    // A session of 4 minutes polls 3 times between its minutes, and the step once between two
    // members: 3 members poll 3 + 1 + 3 + 1 + 3 = 11 times, 1 member 3 times.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> seeds;
        std::uint64_t stop_at;
    };
    // With three members, polls 1-3 fall in the first session, 4 in the gap, 5-7 in the second, 8
    // in the gap and 9-11 in the third. Stop 6 is thus halfway through the second member, and stop
    // 11 comes when two members have already finished and must be put back as well.
    const std::vector<Case> cases = {
        {"inside the first member's session", {1, 2, 3}, 1},
        {"between the first two members", {1, 2, 3}, 4},
        {"inside the second member's session", {1, 2, 3}, 6},
        {"inside the last member's session", {1, 2, 3}, 11},
        {"inside a lone member's session", {5}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchOpening opening = small_batch_opening(c.seeds);
        EngineBatch batch = build_batch(opening);
        const std::vector<std::string> built = member_digests(batch);
        test::StopAtPoll counter{.stop_at = c.stop_at};
        const Outcome<Completion> ran = run_session(batch, 9, 30, 3, 4, 1.0, counter.hook());
        // A cancelled session is a successful outcome holding Completion::cancelled, not a
        // refusal, so ok() has to be checked before value() and does not mean that the members
        // moved.
        ASSERT_TRUE(ran.ok());
        EXPECT_EQ(ran.value(), Completion::cancelled);
        // Equality here also shows that the hook is not polled again once it has asked to stop.
        EXPECT_EQ(counter.polls, c.stop_at);
        // None has moved, and the batch is still unopened.
        EXPECT_EQ(member_digests(batch), built);
        EXPECT_FALSE(batch.opened);

        // A hook that never stops is polled at every gap, and the step is the plain one,
        // opening included; so is the step after the stopped one.
        test::StopAtPoll never;
        // The same batch is run again after the stop. Anything left over from the cancelled
        // attempt, such as consumed draws or a half-done opening, would make it differ from the
        // fresh batch below.
        const Outcome<Completion> whole = run_session(batch, 9, 30, 3, 4, 1.0, never.hook());
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(whole.value(), Completion::finished);
        // Each member polls 3 times and there is one gap fewer than members: 3n + (n - 1) = 4n -
        // 1, which gives 11 for three members and 3 for one.
        EXPECT_EQ(never.polls, 4 * c.seeds.size() - 1);
        EngineBatch plain = build_batch(opening);
        // Without a hook run_session returns an optional refusal, so having no value means that
        // the session was accepted and ran.
        ASSERT_FALSE(run_session(plain, 9, 30, 3, 4, 1.0).has_value());
        EXPECT_EQ(member_digests(batch), member_digests(plain));
        EXPECT_TRUE(batch.opened);
    }
}

// A one-minute step is as short as a tick step and, like it, polls nothing: no stop can come
// inside it, so it runs whole and needs no copy of the members to put back.
TEST(BindingBatch, AOneMinuteSessionPollsNothingAndRunsWhole) {
    // The three-member list checks that the gaps between members are not polled either; the single
    // seed covers a batch that has no gaps.
    for (const std::vector<std::uint64_t>& seeds :
         {std::vector<std::uint64_t>{1, 2, 3}, std::vector<std::uint64_t>{5}}) {
        SCOPED_TRACE(seeds.size());
        const BatchOpening opening = small_batch_opening(seeds);
        EngineBatch batch = build_batch(opening);
        EngineBatch plain = build_batch(opening);
        // Minute 30 is the session that opens the batch and minute 31 runs on a day already open,
        // so both paths are covered.
        for (const std::int64_t minute : {30, 31}) {
            // This hook would stop at its very first poll, so a single poll anywhere would show up
            // as a cancelled session.
            test::StopAtPoll first{.stop_at = 1};
            const Outcome<Completion> ran =
                run_session(batch, 9, minute, 3, 1, 1.0, first.hook());
            ASSERT_TRUE(ran.ok());
            EXPECT_EQ(ran.value(), Completion::finished);
            EXPECT_EQ(first.polls, 0u);
            ASSERT_FALSE(run_session(plain, 9, minute, 3, 1, 1.0).has_value());
            EXPECT_EQ(member_hashes(batch), member_hashes(plain));
        }
        EXPECT_TRUE(batch.opened);
    }
}

// The members are opened first, so the time is the only thing wrong with these ticks. Digests are
// compared after each case because the cases share one batch, and a change made by one would
// otherwise carry into the next.
TEST(BindingBatch, AnInvalidTimeMovesNoMember) {
    EngineBatch batch = build_batch(small_batch_opening({1, 2, 3}));
    open_market(batch);
    const std::vector<std::string> before = member_digests(batch);
    struct Case {
        const char* name;
        std::int64_t hour, minute, day_of_week;
    };
    // The cases lie just outside each range, 0-23 for the hour, 0-59 for the minute and 0-6 for
    // the day, and then at the ends of int64, where narrowing the value before the check could
    // bring it back into range.
    const Case cases[] = {
        {"hour 24", 24, 0, 3},          {"minute 60", 9, 60, 3},
        {"day 7", 9, 30, 7},            {"hour -1", -1, 30, 3},
        {"minute -1", 9, -1, 3},        {"day -1", 9, 30, -1},
        {"lowest hour", I64_MIN, 0, 3}, {"highest minute", 9, I64_MAX, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_text(tick(batch, c.hour, c.minute, c.day_of_week, 1.0)),
                  "invalid time");
        EXPECT_EQ(member_digests(batch), before);
    }
    // The highest and lowest valid times are both accepted. The second tick is earlier than the
    // first, so the check covers the ranges and not the order of ticks.
    EXPECT_EQ(refusal_text(tick(batch, 23, 59, 6, 1.0)), "(accepted)");
    EXPECT_EQ(refusal_text(tick(batch, 0, 0, 0, 1.0)), "(accepted)");
}

TEST(BindingBatch, ATapeThatCannotFitIsRefusedAsTheEngineRefusesItBeforeAnyOpen) {
    EngineBatch batch = build_batch(small_batch_opening({1, 2, 3}));
    const std::vector<std::string> before = member_digests(batch);
    // Draws are recorded separately so that a refusal that had already taken random numbers from a
    // member would be noticed.
    const std::vector<std::uint64_t> draws = draws_consumed(batch);
    // Three members of 3 names: 2e16 ticks fit one member's 18 columns in 64-bit bytes but
    // not three members' together; 2^63 ticks overflow one member's cell count.
    const std::uint64_t too_many[] = {20'000'000'000'000'000u, std::uint64_t{1} << 63};
    BindingState alone = test_support::small_state(3);
    for (const std::uint64_t ticks : too_many) {
        SCOPED_TRACE(ticks);
        const std::optional<Refusal> refused = run_session(batch, 9, 30, 3, ticks, 1.0);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->kind, RefusalKind::validation);
        // Only the second count is too large for an engine on its own, so only there can the
        // batch's text be compared with the one a single engine gives.
        if (ticks == too_many[1]) {
            EXPECT_EQ(refused->text,
                      refusal_text(reserve_tape(alone, ticks, "Engine.run_session", "ticks")));
        }
        EXPECT_FALSE(batch.opened);
        EXPECT_EQ(member_digests(batch), before);
        EXPECT_EQ(draws_consumed(batch), draws);
        // Capacity, unlike size, would also reveal a tape that was reserved for an early member
        // before a later one was found not to fit.
        for (const SessionBuffer& tape : batch.sessions) EXPECT_EQ(tape.price.capacity(), 0u);
    }
    // Zero ticks are refused before the opening too, so the batch is still unopened afterwards.
    EXPECT_EQ(refusal_text(run_session(batch, 9, 30, 3, 0, 1.0)),
              "ticks must be greater than zero");
    EXPECT_FALSE(batch.opened);
}

TEST(BindingBatch, OnlyTheFirstSessionOpensTheMembers) {
    EngineBatch batch = build_batch(small_batch_opening({4, 5}));
    ASSERT_FALSE(run_session(batch, 9, 30, 3, 2, 1.0).has_value());
    EXPECT_TRUE(batch.opened);
    // The counts are taken after the first session because that session does the opening; a second
    // opening would be expected to show as further day marks.
    const std::vector<std::size_t> marks = {batch.engines[0].days.day_marks.size(),
                                            batch.engines[1].days.day_marks.size()};
    ASSERT_FALSE(run_session(batch, 9, 32, 3, 2, 1.0).has_value());
    EXPECT_EQ(batch.engines[0].days.day_marks.size(), marks[0]);
    EXPECT_EQ(batch.engines[1].days.day_marks.size(), marks[1]);
    // The tape describes the latest session alone: after two sessions of 2 ticks it reads 2, not
    // 4.
    for (const SessionBuffer& tape : batch.sessions) EXPECT_EQ(tape.ticks, 2u);
}

// The batch and the lone engines go through the same steps: open, a tick at 9:30, five session
// minutes from 9:31 to 9:35, and a tick at 9:36. Each lone engine runs its whole day before the
// next one starts, whereas the batch takes its members through each step together, so anything
// shared between members would break the match.
TEST(BindingBatch, EachMemberMatchesItsSeedDrivenAlone) {
    const BatchOpening opening = small_batch_opening({3, 8});
    EngineBatch batch = build_batch(opening);
    const test::Opening o = test::small_opening(3, test::reduced_model());
    std::vector<Engine> alone = {test::build(3, o), test::build(8, o)};
    std::vector<SessionBuffer> tapes(2);
    // Three empty optionals, one for each company, mean that no innovation is overridden.
    const std::vector<std::optional<double>> overrides(3);
    // The variances are read from the first engine before it opens and then used for both seeds,
    // so the match relies on them not depending on the seed.
    const std::vector<double> bases = sector_base_variances(alone[0]);

    open_market(batch);
    ASSERT_FALSE(tick(batch, 9, 30, 3, 1.0).has_value());
    ASSERT_FALSE(run_session(batch, 9, 31, 3, 5, 0.5).has_value());
    ASSERT_FALSE(tick(batch, 9, 36, 3, 2.0).has_value());
    SessionRequest request;
    request.innovation_overrides = overrides;
    request.sector_base_variances = bases;
    request.hour = 9;
    request.minute = 31;
    request.day_of_week = 3;
    request.ticks = 5;
    request.volatility = 0.5;
    // No volatility is set here, so the default has to equal the 1.0 that the batch's first tick
    // passes.
    TickRequest first;
    first.hour = 9;
    first.minute = 30;
    first.day_of_week = 3;
    // Copied from the first tick, so only the minute and the volatility differ.
    TickRequest last = first;
    last.minute = 36;
    last.volatility = 2.0;
    for (std::size_t m = 0; m < alone.size(); ++m) {
        open_market(alone[m]);
        (void)qv::tick(alone[m], first);
        ASSERT_TRUE(qv::run_session(alone[m], request, tapes[m]).ok());
        (void)qv::tick(alone[m], last);
    }
    EXPECT_EQ(member_digests(batch), (std::vector<std::string>{test::engine_digest(alone[0]),
                                                               test::engine_digest(alone[1])}));
    // A batch column is the members' columns laid end to end: three volumes of seed 3, then three
    // of seed 8.
    std::vector<double> expected = column(alone[0], snapshot::PriceField::volume);
    const std::vector<double> second = column(alone[1], snapshot::PriceField::volume);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(same_bits(column(batch, snapshot::PriceField::volume), expected));
    // Equal draw counts show that each member's generators stand at the same point as the lone
    // engine's, which equal prices alone would not prove.
    EXPECT_EQ(draws_consumed(batch), (std::vector<std::uint64_t>{
                                         alone[0].generators.draws_consumed(),
                                         alone[1].generators.draws_consumed()}));
}

// Drives a batch through a tick, a session, a second open, and again, at `volatility`; the
// sanitized build fails on any undefined behaviour on the way.
std::vector<double> drive(double volatility, std::vector<std::string>* digests = nullptr) {
    // The checks in this function are EXPECT and not ASSERT because a fatal assertion needs a
    // function that returns void. The first tick runs before anything has opened the batch; the
    // session after it does the opening.
    EngineBatch batch = build_batch(small_batch_opening({1, 2}));
    EXPECT_FALSE(tick(batch, 9, 30, 3, volatility).has_value());
    EXPECT_FALSE(run_session(batch, 9, 31, 3, 20, volatility).has_value());
    // Opens a second day explicitly, since a session on a batch already opened does not open it
    // again.
    open_market(batch);
    EXPECT_FALSE(tick(batch, 9, 30, 4, volatility).has_value());
    EXPECT_FALSE(run_session(batch, 9, 31, 4, 20, volatility).has_value());
    // Prices go in first, so the leading 2 × 3 = 6 values are the prices; one caller relies on
    // this.
    std::vector<double> values = prices(batch);
    for (const std::string_view field : COLUMN_FIELDS) {
        // The parse result is dereferenced unchecked, so each name in COLUMN_FIELDS has to be one
        // that parse_column knows.
        const std::vector<double> more = column(batch, *snapshot::parse_column(field));
        values.insert(values.end(), more.begin(), more.end());
    }
    if (digests != nullptr) *digests = member_digests(batch);
    return values;
}

TEST(BindingBatch, AnyVolatilityButNaNRunsDefinedAndMinusZeroIsZero) {
    const double volatilities[] = {INF, -INF, -1.0, 1e308};
    for (const double volatility : volatilities) {
        SCOPED_TRACE(volatility);
        // Two members of three companies give 6 values for the prices and for each of 18 columns:
        // 6 × 19 = 114. Only the count is checked, because with infinite volatility the values
        // themselves need not be finite.
        EXPECT_EQ(drive(volatility).size(), 2u * 3u * 19u);
    }
    std::vector<std::string> minus_zero;
    std::vector<std::string> zero;
    // The comparison is by bits, so a minus zero that leaked into a result would fail here
    // although it compares equal to 0.0.
    EXPECT_TRUE(same_bits(drive(-0.0, &minus_zero), drive(0.0, &zero)));
    EXPECT_EQ(minus_zero, zero);
    const std::vector<double> still = drive(0.0);
    // Covers only the six leading prices; the other columns are not required to be finite.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(still[i])) << i;
}

// The batch checks no volatility: at any finite one a session leaves every member with finite
// prices and a snapshot that restores to the same hash, and so after whole days.
TEST(BindingBatch, AnyFiniteVolatilityLeavesMembersTheirSnapshotsRestore) {
    // Built once and copied for each volatility, so the cases start from equal members and the
    // untouched engines stay available for the restore checks.
    const EngineBatch built = build_batch(small_batch_opening({1, 2}));
    const double largest = std::numeric_limits<double>::max();
    for (const double volatility : {4.381e52, largest, -largest}) {
        SCOPED_TRACE(volatility);
        EngineBatch batch = built;
        EXPECT_FALSE(tick(batch, 9, 30, 3, volatility).has_value());
        // The tick at 9:30 and 389 session minutes from 9:31 make 390 minutes, ending with 15:59,
        // so a full trading day runs at the extreme volatility.
        EXPECT_FALSE(run_session(batch, 9, 31, 3, 389, volatility).has_value());
        for (std::size_t m = 0; m < batch.engines.size(); ++m) {
            SCOPED_TRACE(m);
            snapshot::DayLoop loop;
            loop.market_open = true;
            const Engine& member = batch.engines[m];
            // These helpers return text describing what went wrong and an empty string when
            // nothing did, so comparing with "" prints the reason on failure.
            EXPECT_EQ(test::non_finite_price(member, "after the session"), "");
            EXPECT_EQ(test::own_snapshot_restores(member, loop, built.engines[m],
                                                  "after the session"),
                      "");
            EXPECT_EQ(test::whole_days_restore_themselves(member, loop, built.engines[m], 5), "");
        }
    }
}

// A NaN volatility would price every member NaN: both steps refuse it as an Engine does, after
// their own earlier checks and before any member opens or moves.
TEST(BindingBatch, ANaNVolatilityIsRefusedBeforeAnyMemberMoves) {
    const std::string refused = "volatility must be finite and not negative, got NaN";
    const EngineBatch built = build_batch(small_batch_opening({1, 2, 3}));
    // A copy taken through a 2-tick session, so the cases cover both an unopened batch and one
    // that already has an open day and a filled tape.
    EngineBatch opened = built;
    ASSERT_FALSE(run_session(opened, 9, 30, 3, 2, 1.0).has_value());
    struct Case {
        const char* name;
        // Points at one of the two batches above, which serve as the starting state and as the
        // reference afterwards, so a case must never step them directly.
        const EngineBatch* start;
        std::function<std::optional<Refusal>(EngineBatch&)> step;
        std::string expected;
    };
    // Captured by reference in the polling case and checked after the loop: a refusal has to come
    // before the first poll.
    test::StopAtPoll never;
    const std::vector<Case> cases = {
        {"a first session", &built,
         [](EngineBatch& b) { return run_session(b, 9, 30, 3, 5, NaN); }, refused},
        {"a first session that polls", &built,
         [&](EngineBatch& b) {
             const Outcome<Completion> ran = run_session(b, 9, 30, 3, 5, NaN, never.hook());
             // The polling form returns an Outcome, turned here into an optional refusal so that
             // both forms fit one table.
             return ran ? std::nullopt : std::optional<Refusal>(ran.refusal());
         },
         refused},
        {"a one-minute first session", &built,
         [](EngineBatch& b) { return run_session(b, 9, 30, 3, 1, NaN); }, refused},
        {"a session on an open day", &opened,
         [](EngineBatch& b) { return run_session(b, 9, 32, 3, 5, NaN); }, refused},
        {"ticks 0 first", &built, [](EngineBatch& b) { return run_session(b, 9, 30, 3, 0, NaN); },
         "ticks must be greater than zero"},
        {"a tick before any open", &built, [](EngineBatch& b) { return tick(b, 9, 30, 3, NaN); },
         refused},
        {"a tick on an open day", &opened, [](EngineBatch& b) { return tick(b, 9, 32, 3, NaN); },
         refused},
        {"an invalid time first", &opened, [](EngineBatch& b) { return tick(b, 24, 0, 3, NaN); },
         "invalid time"},
        {"a negative NaN", &opened,
         [](EngineBatch& b) { return tick(b, 9, 32, 3, -std::numeric_limits<double>::quiet_NaN()); },
         refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case steps its own copy, which leaves the starting batch unchanged for the
        // comparisons below.
        EngineBatch batch = *c.start;
        const std::optional<Refusal> refusal = c.step(batch);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->kind, RefusalKind::validation);
        EXPECT_EQ(refusal->text, c.expected);
        EXPECT_EQ(batch.opened, c.start->opened);
        EXPECT_EQ(member_hashes(batch), member_hashes(*c.start));
        EXPECT_EQ(member_digests(batch), member_digests(*c.start));
        EXPECT_EQ(draws_consumed(batch), draws_consumed(*c.start));
        for (std::size_t m = 0; m < batch.sessions.size(); ++m) {
            // The opened batch already holds a tape of 2 ticks, and it must still read 2 after a
            // refused session of 5.
            EXPECT_EQ(batch.sessions[m].ticks, c.start->sessions[m].ticks);
            EXPECT_EQ(batch.sessions[m].price.capacity(), c.start->sessions[m].price.capacity());
        }
    }
    EXPECT_EQ(never.polls, 0u);
}

// Unlike a tick, a session does not refuse a clock outside the usual ranges, so its minute and
// hour arithmetic has to stay defined from any starting value.
TEST(BindingBatch, AnyClockRunsASessionWithoutOverflow) {
    struct Case {
        const char* name;
        std::int64_t hour, minute, day_of_week;
    };
    // Four ticks are enough to cross an hour in the cases near its end. From minute 58 they run
    // 58, 59 and then roll over, and hour -1 taken as unsigned is 2^64 - 1, so adding one wraps to
    // 0. With the highest hour and minute 59 the second tick already has to go past the int64
    // maximum.
    const Case cases[] = {
        {"all negative", -1, -1, -1},
        {"highest hour", I64_MAX, 59, 3},
        {"lowest of each", I64_MIN, I64_MIN, I64_MIN},
        {"highest minute", 9, I64_MAX, 3},
        {"minute rolls the highest unsigned hour", -1, 58, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBatch batch = build_batch(small_batch_opening({6}));
        EXPECT_FALSE(run_session(batch, c.hour, c.minute, c.day_of_week, 4, 1.0).has_value());
        // The full count shows that the session ran to its end and did not stop short at the
        // rollover.
        EXPECT_EQ(batch.sessions[0].ticks, 4u);
    }
}

}  // namespace
}  // namespace qv::binding
