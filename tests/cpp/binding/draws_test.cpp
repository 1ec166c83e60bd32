/*
 * Checks drawing, patching and tracing of random numbers by stream name, the layout of a market
 * day's normals, and the separate surgery sequences. Most tests take a fresh state from
 * small_state, install patches or trace windows, advance the state through open_market_on,
 * run_minutes or close_market, and then compare values, positions and logs. Patches and trace
 * windows go in before the draws they concern, since they act on draws still to come. Indices for
 * a patch are read from the stream's uniforms() and normals() counters, which count the two kinds
 * separately. Surgery tests need no state: seeds and a stream determine the result.
 */
#include "binding/draws.h"

#include "binding_support.h"
#include "engine/columns.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::binding {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// The smallest seed that no longer fits in 32 bits, 4294967296; the surgery cases step across it.
constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;

using test_support::refusal_text;
using test_support::small_state;

// Runs `ticks` regular-session minutes from 9:30 on the open day.
void run_minutes(BindingState& state, std::uint32_t ticks) {
    test::tick_test_minutes(state.engine, ticks);
}

TEST(BindingDraws, NamesMatchExactly) {
    EXPECT_EQ(stream_id("crisis_epicentre").value(), DrawStream::crisis_epicentre);
    EXPECT_EQ(kind_id("normal").value(), DrawKind::normal);
    // Names are case-sensitive, so "Market" is refused although "market" exists. The refusal text
    // also fixes the order in which the names are listed.
    EXPECT_EQ(stream_id("Market").refusal().text,
              "unknown stream \"Market\"; one of market, economy, external, jumps, volume, news, "
              "volume_idio, overnight, market_vol_level, crisis_epicentre");
    EXPECT_EQ(kind_id("Uniform").refusal().text,
              "unknown draw kind \"Uniform\"; uniform or normal");
}

TEST(BindingDraws, PatchesInstallAllOrNothing) {
    const NamedPatch good{"market", "normal", 4, 0.25};
    const std::string tail =
        ". A normal must be finite and a uniform must lie in [0, 1]; nothing was installed.";
    struct Case {
        const char* name;
        std::vector<NamedPatch> patches;
        std::string expected;
    };
    // The uniform cases sit outside [0, 1] on either side. The index 18446744073709551615 is 2^64
    // - 1, so the message must print all 64 bits and not a rounded double. The last case has two
    // faults, an unknown stream and a uniform of 9.0, and the stream is the one reported.
    const Case cases[] = {
        {"uniform above 1",
         {good, {"market", "uniform", 3, 1.5}},
         "the patch at market uniform 3 is 1.5" + tail},
        {"uniform below 0",
         {good, {"news", "uniform", 0, -0.0001}},
         "the patch at news uniform 0 is -0.0001" + tail},
        {"NaN uniform",
         {good, {"jumps", "uniform", 7, NaN}},
         "the patch at jumps uniform 7 is NaN" + tail},
        {"infinite normal",
         {good, {"economy", "normal", 18446744073709551615u, -INF}},
         "the patch at economy normal 18446744073709551615 is -inf" + tail},
        {"NaN normal",
         {good, {"volume", "normal", 2, NaN}},
         "the patch at volume normal 2 is NaN" + tail},
        {"unknown stream",
         {good, {"Market", "normal", 2, 0.0}},
         "unknown stream \"Market\"; one of market, economy, external, jumps, volume, news, "
         "volume_idio, overnight, market_vol_level, crisis_epicentre"},
        {"unknown kind",
         {good, {"market", "gauss", 2, 0.0}},
         "unknown draw kind \"gauss\"; uniform or normal"},
        {"stream checked before the value",
         {{"nowhere", "uniform", 1, 9.0}},
         "unknown stream \"nowhere\"; one of market, economy, external, jumps, volume, news, "
         "volume_idio, overnight, market_vol_level, crisis_epicentre"},
    };
    BindingState state = small_state();
    const std::optional<Refusal> first = patch_draws(state.engine, std::vector{good});
    ASSERT_FALSE(first.has_value());
    // Taken after the good patch is in, so the comparison runs against a non-empty listing. A
    // refused call must leave that listing as it was, which is also what lets the cases share one
    // state.
    const std::vector<InstalledPatch> before = draw_patches(state.engine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_text(patch_draws(state.engine, c.patches)), c.expected);
        EXPECT_EQ(draw_patches(state.engine), before);
    }
}

TEST(BindingDraws, BothEndsOfTheUniformRangeAreDelivered) {
    BindingState state = small_state();
    // The counter is the index of the next uniform to be drawn, so patches at next and next + 1
    // land on the first two draws below. The patched normal is never drawn here; 1e300 just has to
    // be accepted, since a normal need only be finite.
    const std::uint64_t next = state.engine.generators.stream(DrawStream::external).uniforms();
    const std::vector<NamedPatch> patches{{"external", "uniform", next, 0.0},
                                          {"external", "uniform", next + 1, 1.0},
                                          {"external", "normal", 0, 1e300}};
    ASSERT_FALSE(patch_draws(state.engine, patches).has_value());
    EXPECT_EQ(draw_external(state, DrawKind::uniform), 0.0);
    EXPECT_EQ(draw_external(state, DrawKind::uniform), 1.0);
    // This draw has index next + 2, which carries no patch, so it comes from the generator itself
    // and must fall below 1.
    EXPECT_LT(draw_external(state, DrawKind::uniform), 1.0);
}

TEST(BindingDraws, PatchesAreListedByStreamKindAndIndex) {
    BindingState state = small_state();
    // Given out of order on purpose of the listing, and with market normal 9 twice: a repeated key
    // is accepted, not refused, and the later value replaces the earlier.
    const std::vector<NamedPatch> patches{
        {"crisis_epicentre", "uniform", 1, 0.5}, {"market", "normal", 9, -1.0},
        {"market", "uniform", 30, 0.1},          {"market", "normal", 2, 2.0},
        {"economy", "normal", 0, 0.0},           {"market", "normal", 9, 3.0},
        {"market", "uniform", 4, 0.9},
    };
    ASSERT_FALSE(patch_draws(state.engine, patches).has_value());
    // A second call adds; the earlier patches stay.
    ASSERT_FALSE(
        patch_draws(state.engine, std::vector<NamedPatch>{{"news", "normal", 1, 0.5}}).has_value());
    // Sorted by stream, then uniform before normal, then rising index. So market uniform 30
    // precedes market normal 2, and the news patch from the second call sits before
    // crisis_epicentre instead of at the end.
    const std::vector<InstalledPatch> expected{
        {DrawStream::market, DrawKind::uniform, 4, 0.9},
        {DrawStream::market, DrawKind::uniform, 30, 0.1},
        {DrawStream::market, DrawKind::normal, 2, 2.0},
        {DrawStream::market, DrawKind::normal, 9, 3.0},  // the later of the two
        {DrawStream::economy, DrawKind::normal, 0, 0.0},
        {DrawStream::news, DrawKind::normal, 1, 0.5},
        {DrawStream::crisis_epicentre, DrawKind::uniform, 1, 0.5},
    };
    EXPECT_EQ(draw_patches(state.engine), expected);
}

// Company 0's jump at the day's close, with its jump uniform and jump normal patched.
double jump_at_close(const BindingState& opened, std::optional<double> uniform,
                     std::optional<double> normal) {
    // Working on a copy leaves the caller's state untouched, so repeated calls start from the same
    // opened day and differ just in the patches.
    BindingState state = *deep_copy(opened);
    const GameRng& jumps = state.engine.generators.stream(DrawStream::jumps);
    // The close draws the market jump's pair first, then each company's pair.
    const std::uint64_t u = jumps.uniforms() + 1;
    // Both indices must be read before the close, which moves the counters. If normals() is 6
    // here, the market jump takes normal 6 and company 0 takes normal 7.
    const std::uint64_t z = jumps.normals() + 1;
    std::vector<NamedPatch> patches;
    if (uniform) patches.push_back({"jumps", "uniform", u, *uniform});
    if (normal) patches.push_back({"jumps", "normal", z, *normal});
    // EXPECT is used because the ASSERT macros return without a value and cannot compile in a
    // function that returns a double.
    EXPECT_FALSE(patch_draws(state.engine, patches).has_value());
    EXPECT_FALSE(trace_draws(state.engine, "jumps", 0, 0).has_value());
    close_market(state);
    const std::vector<DrawRecord> log = draw_log(state.engine, "jumps", 0, 0).value();
    // The kind has to be compared as well as the index, because a uniform and a normal of the same
    // stream can share an index.
    const auto is_company_jump = [&](const DrawRecord& r) {
        return r.kind == DrawKind::uniform && r.index == u;
    };
    const auto record = std::find_if(log.begin(), log.end(), is_company_jump);
    EXPECT_NE(record, log.end());
    // A failed EXPECT_NE does not stop the function, so this guard keeps the end iterator from
    // being dereferenced.
    if (record != log.end()) {
        // Site and tag confirm that the patched index really is company 0's jump uniform. If the
        // order of draws at the close changed, the failure would show here and not just as an odd
        // jump value.
        EXPECT_EQ(record->site, DrawSite::jump_company_u);
        EXPECT_EQ(record->tag, 0u);
    }
    return state.engine.names.tick.attribution.at(0)[factor_slot(Factor::jump)];
}

TEST(BindingDraws, AUniformPatchedToOneStopsItsEvent) {
    BindingState state = small_state();
    open_market_on(state, 0);
    run_minutes(state, 5);
    // At 1.0 the jump does not fire, so its size (the normal) cannot matter; at 0.0 it fires.
    EXPECT_EQ(jump_at_close(state, 1.0, 3.0), jump_at_close(state, 1.0, -3.0));
    EXPECT_NE(jump_at_close(state, 0.0, 3.0), jump_at_close(state, 0.0, -3.0));
}

TEST(BindingDraws, CallerDrawsMoveTheExternalStreamAndAreLogged) {
    BindingState state = small_state();
    ASSERT_FALSE(trace_draws(state.engine, "external", 0, 0).has_value());
    const std::array<StreamPosition, DRAW_STREAM_COUNT> before = stream_positions(state.engine);
    const std::uint64_t consumed = state.engine.generators.draws_consumed();
    // A copy taken before any draw, so it starts at the same position and yields the same values.
    // A reference would advance along with the engine's stream and the comparison would break.
    GameRng twin = state.engine.generators.stream(DrawStream::external);

    EXPECT_EQ(draw_external(state, DrawKind::uniform), twin.next_f64());
    EXPECT_EQ(draw_external(state, DrawKind::normal), twin.next_normal());
    EXPECT_EQ(draw_external(state, DrawKind::normal), twin.next_normal());

    std::array<StreamPosition, DRAW_STREAM_COUNT> expected = before;
    // Slot 2 is the external stream. One uniform and two normals were drawn, so its counters rise
    // by 1 and 2 while the other streams must not move.
    expected[2] = {before[2].uniforms + 1, before[2].normals + 2};
    EXPECT_EQ(stream_positions(state.engine), expected);
    EXPECT_EQ(state.engine.generators.external_draws, 3u);
    // A normal counts as one draw here, like a uniform, so three calls add 3 to the total.
    EXPECT_EQ(state.engine.generators.draws_consumed(), consumed + 3);

    ASSERT_EQ(state.order_log.size(), 3u);
    EXPECT_EQ(op_name(state.order_log[0]), "draw_uniform");
    EXPECT_EQ(op_name(state.order_log[2]), "draw_normal");
    const std::vector<DrawRecord> log = draw_log(state.engine, "external", 0, 0).value();
    ASSERT_EQ(log.size(), 3u);
    for (const DrawRecord& record : log) {
        EXPECT_EQ(record.site, DrawSite::external);
        EXPECT_EQ(record.tag, 0u);
    }
    // log[0] is the uniform, so log[1] is the first normal, and its index continues the normal
    // counter without regard to the uniform before it.
    EXPECT_EQ(log[1].index, before[2].normals);
    EXPECT_EQ(log[2].index, before[2].normals + 1);
}

TEST(BindingDraws, TraceWindowsWidenAndKeepTheirRecords) {
    BindingState state = small_state();
    ASSERT_FALSE(trace_draws(state.engine, "market", 5, 7).has_value());
    ASSERT_FALSE(trace_draws(state.engine, "market", 2, 3).has_value());
    const DrawLog* log = state.engine.generators.stream(DrawStream::market).log();
    ASSERT_NE(log, nullptr);
    // The two windows merge into the one span that covers both, 2 to 7, which takes in day 4
    // although neither call asked for it.
    EXPECT_EQ(log->from_day, 2);
    EXPECT_EQ(log->to_day, 7);
    EXPECT_EQ(refusal_text(trace_draws(state.engine, "Market", 0, 1)),
              stream_id("Market").refusal().text);

    open_market_on(state, 2);
    run_minutes(state, 2);
    const std::size_t recorded = draw_log(state.engine, "market", 2, 2).value().size();
    EXPECT_GT(recorded, 0u);
    // Widening after records exist must keep them: the window now starts at 0 and day 2's records
    // are still counted below.
    ASSERT_FALSE(trace_draws(state.engine, "market", 0, 1).has_value());
    EXPECT_EQ(draw_log(state.engine, "market", 0, 9).value().size(), recorded);
    // Day 2 lies outside 3 to 9, a reversed range holds no day, and economy was never traced.
    // These give an empty list, not a refusal.
    EXPECT_TRUE(draw_log(state.engine, "market", 3, 9).value().empty());
    EXPECT_TRUE(draw_log(state.engine, "market", 2, 1).value().empty());
    EXPECT_TRUE(draw_log(state.engine, "economy", 0, 9).value().empty());
}

TEST(BindingDraws, MarketDayLayoutLocatesEachCompanysNormals) {
    BindingState state = small_state(4);
    // A day that has not been opened has no layout; the same is asked of day 4 at the end.
    EXPECT_FALSE(market_day_layout(state.engine, 0).has_value());
    ASSERT_FALSE(trace_draws(state.engine, "market", 3, 3).has_value());
    open_market_on(state, 3);
    constexpr std::uint32_t ticks = 4;
    run_minutes(state, ticks);

    const DayMark& mark = state.engine.days.day_marks.back();
    const std::optional<std::vector<LayoutRow>> rows = market_day_layout(state.engine, 3);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), mark.active.size());
    // The number of normals the market stream uses per tick: one, plus one per sector, plus one
    // per active company. With 2 sectors and 4 active companies it is 7, so a company whose first
    // index is 10 is found at 10, 17, 24 and 31 over four ticks.
    const std::uint64_t stride = 1 + std::uint64_t{mark.sectors} + mark.active.size();
    const std::vector<DrawRecord> log = draw_log(state.engine, "market", 3, 3).value();
    for (std::size_t i = 0; i < rows->size(); ++i) {
        SCOPED_TRACE(i);
        const LayoutRow& row = (*rows)[i];
        EXPECT_EQ(row.company, mark.active[i]);
        EXPECT_EQ(row.stride, stride);
        EXPECT_EQ(row.ticks, ticks);
        // Within a tick the companies' normals lie side by side, in the order of the active list.
        if (i > 0) {
            EXPECT_EQ(row.first, (*rows)[i - 1].first + 1);
        }
        // The draw the layout names is the company's idiosyncratic normal at every tick.
        for (std::uint64_t t = 0; t < ticks; ++t) {
            const std::uint64_t index = row.first + t * row.stride;
            const auto found = std::find_if(log.begin(), log.end(), [&](const DrawRecord& r) {
                return r.kind == DrawKind::normal && r.index == index;
            });
            ASSERT_NE(found, log.end());
            EXPECT_EQ(found->site, DrawSite::factor_idio_z);
            EXPECT_EQ(found->tag, row.company);
        }
    }
    EXPECT_FALSE(market_day_layout(state.engine, 4).has_value());
}

TEST(BindingDraws, SurgerySequencesFollowTheSeedsSizes) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::uint64_t surgery_seed;
        std::uint64_t base;
    };
    // The base is 512 while both seeds are below 2^32 and 1024 as soon as either reaches it. The
    // sequence adds the stream's number: stream 3 gets 515 in the first case and 1027 in the
    // third.
    const Case cases[] = {
        {"both small", 7, 99, 512},
        {"both at the top of 32 bits", TWO_POW_32 - 1, TWO_POW_32 - 1, 512},
        {"root from 2^32", TWO_POW_32, 99, 1024},
        {"surgery seed from 2^32", 7, TWO_POW_32, 1024},
        {"both at 2^64 - 1", ~std::uint64_t{0}, ~std::uint64_t{0}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t k = 0; k < DRAW_STREAM_COUNT; ++k) {
            const DerivedSeed derived = surgery(c.seed, static_cast<DrawStream>(k), c.surgery_seed);
            EXPECT_EQ(derived.sequence, c.base + k);
            // With two small seeds the derived seed must itself stay within 32 bits; for the
            // larger seeds no bound is checked.
            if (c.base == 512) {
                EXPECT_LT(derived.seed, TWO_POW_32);
            }
        }
    }
}

TEST(BindingDraws, SurgeryDrawsAreRepeatableAndKeyedBySurgerySeed) {
    const std::vector<std::string_view> kinds{"normal", "normal", "uniform", "normal"};
    const std::vector<double> first = surgery_draws(7, "market", 99, kinds).value();
    EXPECT_EQ(surgery_draws(7, "market", 99, kinds).value(), first);
    EXPECT_NE(surgery_draws(7, "market", 100, kinds).value(), first);
    EXPECT_NE(surgery_draws(7, "economy", 99, kinds).value(), first);

    // One generator for all the kinds: the second normal is the first pair's spare.
    GameRng rng = GameRng::seeded(surgery(7, DrawStream::market, 99));
    const double z0 = rng.next_normal();
    const double z1 = rng.next_normal();
    const double u = rng.next_f64();
    // The last normal is drawn while the list is built, after z0, z1 and u, so the order matches
    // kinds. It needs a new pair, the first being used up.
    EXPECT_EQ(first, (std::vector<double>{z0, z1, u, rng.next_normal()}));

    EXPECT_TRUE(surgery_draws(7, "market", 99, {}).value().empty());
    const std::vector<std::string_view> bad{"uniform", "poisson"};
    // One bad kind refuses the whole request, even after a good one. With a bad stream as well,
    // the stream is reported.
    EXPECT_EQ(surgery_draws(7, "market", 99, bad).refusal().text,
              "unknown draw kind \"poisson\"; uniform or normal");
    EXPECT_EQ(surgery_draws(7, "Market", 99, bad).refusal().text,
              stream_id("Market").refusal().text);
}

}  // namespace
}  // namespace qv::binding
