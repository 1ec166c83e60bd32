/*
 * Checks a PCG32 generator that yields uniforms and normals, together with its overlay of
 * substituted values, its draw log, seed derivation, name tables and the draw sources built on it.
 * Most tests run two generators in lockstep: one carries the feature under test, the other is a
 * copy or a state rebuilt from parts, and both must make the same draws in the same order for the
 * comparison to mean anything. A draw is addressed by its kind and its running index within that
 * kind, which is the address the overlay matches and the log records. Doubles are compared with
 * exact equality, so a difference in the last bit fails a test.
 */
#include "rng.h"

#include "invariant.h"
#include "portable_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::DrawKind;
using qv::DrawLog;
using qv::DrawOverlay;
using qv::DrawRecord;
using qv::DrawSite;
using qv::DrawStream;
using qv::GameRng;
using qv::RngParts;

// The multiplier of the PCG step: the next state is state * M + increment, modulo 2^64.
constexpr std::uint64_t M = 0x5851f42d4c957f2d;
// The root value at which seed derivation switches from its short form to its long form; the
// largest short root is one less.
constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;

// The published pcg32 demo: seed 42, sequence 54.
constexpr std::array<std::uint32_t, 6> PCG32_DEMO{0xa15c02b7, 0x7b47f409, 0xba1d3330,
                                                  0x83d2f293, 0xbfa4784b, 0xcbed606e};

// The scaling is exact, since a 32-bit integer fits a double and multiplying by a power of two
// changes only the exponent. Results lie in [0, 1): output 0 gives 0.0 and the largest output
// gives 1 - 2^-32.
double as_uniform(std::uint32_t output) { return static_cast<double>(output) * 0x1p-32; }

// Same position, no overlay or log: a reference that draws what the generator would have drawn.
GameRng bare_copy(const GameRng& rng) { return GameRng::from_parts(rng.parts()); }

// Draws one value of the kind chosen at run time, so a test can replay one list of kinds on two
// generators.
double take(GameRng& rng, DrawKind kind) {
    return kind == DrawKind::uniform ? rng.next_f64() : rng.next_normal();
}

// ---- Seeding and the PCG step ----

TEST(GameRng, RawStepsReproduceTheReferenceSequence) {
    // Raw steps return the 32-bit outputs themselves, before any scaling, so they can be compared
    // with the demo as integers.
    GameRng rng = GameRng::seeded(42, 54);
    for (const std::uint32_t expected : PCG32_DEMO) EXPECT_EQ(rng.next_u32_raw(), expected);
}

TEST(GameRng, UniformIsTheReferenceOutputTimesTwoToTheMinus32) {
    GameRng rng = GameRng::seeded(42, 54);
    for (std::size_t i = 0; i < PCG32_DEMO.size(); ++i) {
        SCOPED_TRACE(i);
        // The decimal factor is 2^-32 written out and rounds to exactly that double, which is why
        // plain equality holds here.
        EXPECT_EQ(rng.next_f64(), static_cast<double>(PCG32_DEMO[i]) * 2.3283064365386963e-10);
        EXPECT_EQ(rng.uniforms(), i + 1);
    }
    EXPECT_EQ(rng.normals(), 0u);
}

// The smallest seeding can be followed by hand. Sequence 0 gives increment 0 * 2 + 1 = 1. The
// first step turns state 0 into 1, adding seed 0 leaves 1, and the second step gives 1 * M + 1.
TEST(GameRng, SeedZeroSequenceZeroStartsAtMPlusOne) {
    const GameRng rng = GameRng::seeded(0, 0);
    EXPECT_EQ(rng.increment(), 1u);
    EXPECT_EQ(rng.state(), M + 1);
}

TEST(GameRng, SeedingEqualsTheReferenceProcedure) {
    // Reference: state 0 with the increment, one step, add the seed, one step.
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::uint64_t sequence;
    };
    // The edge cases rely on unsigned wraparound. Sequence 2^63 doubled wraps to 0, so the
    // increment becomes 1. Sequence 2^64 - 1 doubled and or-ed with 1 is 2^64 - 1 again.
    const Case cases[] = {
        {"demo", 42, 54},
        {"universe sequence", 123456789, 21},
        {"largest seed", std::numeric_limits<std::uint64_t>::max(), 7},
        {"sequence whose doubling wraps", 5, std::uint64_t{1} << 63},
        {"largest both", std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The low bit is forced on because the generator reaches its full period only with an odd
        // increment.
        const std::uint64_t increment = (c.sequence << 1) | 1u;
        GameRng reference = GameRng::from_parts({std::nullopt, 0, increment, 0, 0});
        reference.next_u32_raw();
        // The seed goes in between the two steps, modulo 2^64, so the largest seed amounts to
        // subtracting 1 from the state. The generator is rebuilt from parts because the addition
        // has to act on the state directly.
        reference = GameRng::from_parts({std::nullopt, reference.state() + c.seed, increment, 0, 0});
        reference.next_u32_raw();

        const GameRng rng = GameRng::seeded(c.seed, c.sequence);
        EXPECT_EQ(rng.parts(), reference.parts());
    }
}

TEST(GameRng, SeededGeneratorStartsBlank) {
    const GameRng rng = GameRng::seeded(99, 3);
    // The increment for sequence 3 is 3 * 2 + 1 = 7. The state is taken from the generator itself,
    // so this line checks the other parts; the state value is covered by the seeding tests.
    EXPECT_EQ(rng.parts(), (RngParts{std::nullopt, rng.state(), 7, 0, 0}));
    EXPECT_EQ(rng.overlay(), nullptr);
    EXPECT_EQ(rng.log(), nullptr);
    EXPECT_EQ(rng.day(), 0);
    EXPECT_EQ(rng.tag(), 0u);
    EXPECT_EQ(rng.site(), DrawSite::unset);
}

// ---- Normals ----

TEST(GameRng, NormalPairTakesTwoStepsAndNoUniform) {
    GameRng rng = GameRng::seeded(42, 54);
    // Advances by raw steps alone, so comparing its state with that of the first generator counts
    // how many steps each normal used.
    GameRng steps = bare_copy(rng);

    rng.next_normal();
    steps.next_u32_raw();
    steps.next_u32_raw();
    EXPECT_EQ(rng.state(), steps.state());
    EXPECT_TRUE(rng.spare().has_value());

    rng.next_normal();  // the held spare: no step
    EXPECT_EQ(rng.state(), steps.state());
    EXPECT_FALSE(rng.spare().has_value());

    rng.next_normal();  // a fresh pair: two more steps
    steps.next_u32_raw();
    steps.next_u32_raw();
    EXPECT_EQ(rng.state(), steps.state());

    // The count includes the normal served from the spare: three normals were delivered for four
    // steps. Counters follow values handed out, not steps taken.
    EXPECT_EQ(rng.normals(), 3u);
    EXPECT_EQ(rng.uniforms(), 0u);
}

// Recomputes the Box-Muller transform by hand. The first demo output gives u1 of about 0.6303 and
// the second u2 of about 0.4816, so r is about 0.961 and theta about 3.026. The cosine half, about
// -0.954, is delivered first, and the sine half, about 0.111, is the spare.
TEST(GameRng, NormalPairIsCosineThenSineOfTheFirstTwoOutputs) {
    GameRng rng = GameRng::seeded(42, 54);
    const double u1 = as_uniform(PCG32_DEMO[0]);
    const double u2 = as_uniform(PCG32_DEMO[1]);
    // The project's own math functions are used so that the expected value goes through the same
    // rounding as the generator's.
    const double r = qv::math::sqrt(-2.0 * qv::math::log(u1));
    const double theta = 6.283185307179586 * u2;

    const double first = rng.next_normal();
    const double second = rng.next_normal();
    EXPECT_EQ(first, r * qv::math::cos(theta));
    EXPECT_EQ(second, r * qv::math::sin(theta));
    // Pinned bits: any change in the elementary functions or the pairing shows here.
    EXPECT_EQ(first, -0x1.e89edb3272057p-1);
    EXPECT_EQ(second, 0x1.c6c58b612f923p-4);
}

TEST(GameRng, ZeroFirstUniformOfAPairBecomesTenToTheMinus10) {
    // State 0 outputs 0, and so does the next state (the increment 1): u1 = u2 = 0.
    GameRng rng = GameRng::from_parts({std::nullopt, 0, 1, 0, 0});
    // The logarithm of 0 is minus infinity, so u1 is replaced by 1e-10 and r stays finite at about
    // 6.786. With u2 = 0 the cosine is 1 and the value is r itself.
    const double value = rng.next_normal();
    EXPECT_EQ(value, qv::math::sqrt(-2.0 * qv::math::log(1e-10)));
    EXPECT_EQ(value, 0x1.b2501fed3b4b3p+2);
    // The sine half is exactly 0.0, yet it must count as a held spare. Emptiness is carried by the
    // optional, not by a zero value.
    EXPECT_EQ(rng.spare(), std::optional<double>(0.0));
}

// The second generator draws the two normals back to back while the first puts a uniform between
// them. Equal normals show that the uniform neither used up nor recomputed the held spare.
TEST(GameRng, UniformBetweenTwoNormalsLeavesThePairIntact) {
    GameRng mixed = GameRng::seeded(42, 54);
    GameRng pair = bare_copy(mixed);

    EXPECT_EQ(mixed.next_normal(), pair.next_normal());
    // The pair took the first two outputs, so the uniform is the third.
    EXPECT_EQ(mixed.next_f64(), as_uniform(PCG32_DEMO[2]));
    EXPECT_EQ(mixed.next_normal(), pair.next_normal());

    EXPECT_EQ(mixed.uniforms(), 1u);
    EXPECT_EQ(mixed.normals(), 2u);
}

// ---- Overlay ----

TEST(DrawOverlay, OrdersByKindThenIndex) {
    // The largest index checks that entries are ordered as unsigned numbers: compared as signed,
    // it would be -1 and sort before index 2.
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    DrawOverlay overlay;
    overlay.insert_or_assign(DrawKind::normal, 3, 0.3);
    overlay.insert_or_assign(DrawKind::uniform, last, 0.9);
    overlay.insert_or_assign(DrawKind::normal, 0, 0.0);
    overlay.insert_or_assign(DrawKind::uniform, 2, 0.2);
    overlay.insert_or_assign(DrawKind::uniform, last, 0.8);  // replaces 0.9

    const std::vector<DrawOverlay::Entry> expected{
        {DrawKind::uniform, 2, 0.2},
        {DrawKind::uniform, last, 0.8},
        {DrawKind::normal, 0, 0.0},
        {DrawKind::normal, 3, 0.3},
    };
    // Five insertions leave four entries, because the second one at the same address overwrites
    // the first. Iteration gives uniforms before normals and ascending indexes within each kind,
    // whatever the insertion order.
    EXPECT_EQ(std::vector<DrawOverlay::Entry>(overlay.begin(), overlay.end()), expected);
}

// Both kind and index must match. Erasing reports whether an entry was there, so repeating an
// erase returns false and leaves the other entries in place.
TEST(DrawOverlay, FindsAndErasesByExactAddress) {
    DrawOverlay overlay;
    overlay.insert_or_assign(DrawKind::uniform, 4, 0.25);
    overlay.insert_or_assign(DrawKind::normal, 5, -1.5);

    EXPECT_EQ(overlay.find(DrawKind::uniform, 4), std::optional<double>(0.25));
    EXPECT_EQ(overlay.find(DrawKind::normal, 4), std::nullopt);  // same index, other kind
    EXPECT_EQ(overlay.find(DrawKind::uniform, 5), std::nullopt);

    EXPECT_FALSE(overlay.erase(DrawKind::normal, 4));
    EXPECT_TRUE(overlay.erase(DrawKind::uniform, 4));
    EXPECT_FALSE(overlay.erase(DrawKind::uniform, 4));
    EXPECT_EQ(overlay.size(), 1u);
    EXPECT_EQ(overlay.find(DrawKind::normal, 5), std::optional<double>(-1.5));
}

TEST(GameRng, OverlaySubstitutesOnlyTheValueAtItsAddress) {
    // Normal indexes in this schedule: 0 fresh, 1 spare, 2 fresh, 3 spare, 4 fresh.
    const std::array<DrawKind, 8> schedule{DrawKind::normal,  DrawKind::uniform, DrawKind::normal,
                                           DrawKind::normal,  DrawKind::uniform, DrawKind::normal,
                                           DrawKind::uniform, DrawKind::normal};
    struct Case {
        const char* name;
        DrawKind kind;
        std::uint64_t index;
    };
    // The schedule makes three uniforms and five normals, so uniform indexes run from 0 to 2. An
    // entry for uniform 3 is therefore never used and the two generators must agree throughout.
    const Case cases[] = {
        {"first uniform", DrawKind::uniform, 0},
        {"last uniform", DrawKind::uniform, 2},
        {"fresh normal keeps the drawn spare", DrawKind::normal, 0},
        {"spare normal leaves the next pair alone", DrawKind::normal, 1},
        {"later fresh normal", DrawKind::normal, 4},
        {"address never reached", DrawKind::uniform, 3},
    };
    constexpr double substitute = 0.75;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameRng plain = GameRng::seeded(11, 5);
        // The copy is made before the overlay is added, so both start from the same position and
        // only this one is patched.
        GameRng patched = plain;
        patched.ensure_overlay().insert_or_assign(c.kind, c.index, substitute);

        std::uint64_t counts[2] = {0, 0};
        for (const DrawKind kind : schedule) {
            // The post-increment yields the zero-based index of this draw within its kind. Using
            // the kind as an array subscript relies on the two enumerators having the values 0 and
            // 1.
            const std::uint64_t index = counts[static_cast<int>(kind)]++;
            // The plain generator draws even where the substitute is expected; skipping it there
            // would put the two out of step for the rest of the schedule.
            const double expected = take(plain, kind);
            const bool at_address = kind == c.kind && index == c.index;
            EXPECT_EQ(take(patched, kind), at_address ? substitute : expected);
            // State, counters and spare move exactly as without the entry.
            EXPECT_EQ(patched.parts(), plain.parts());
        }
    }
}

// ---- Log ----

TEST(GameRng, LogRecordsOnlyDrawsOfItsWindowWithIndexesRunningAcrossDays) {
    GameRng rng = GameRng::seeded(5, 8);
    // The fields are the records, then the first and last day of the window, both inclusive. A
    // window of 5 to 5 therefore records day 5 alone.
    rng.set_log(DrawLog{{}, 5, 5});
    GameRng reference = bare_copy(rng);

    // Day 4 lies outside the window but its draws still count: they use up uniforms 0 and 1 and
    // normal 0. This is why the day 5 records begin at uniform 2 and normal 1.
    rng.set_day(4);
    rng.label(DrawSite::stash_u, 1);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rng.next_f64(), reference.next_f64());
    EXPECT_EQ(rng.next_normal(), reference.next_normal());

    rng.set_day(5);
    rng.label(DrawSite::settle_u, 3);
    const double u = rng.next_f64();
    rng.label(DrawSite::news_z, 9);
    const double z1 = rng.next_normal();  // the spare held since day 4
    const double z2 = rng.next_normal();

    rng.set_day(6);
    rng.next_f64();
    rng.next_normal();

    // Each record holds index, value, day, tag, site and kind. The last two share site and tag
    // because one label call stays in force until the next.
    const std::vector<DrawRecord> expected{
        {2, u, 5, 3, DrawSite::settle_u, DrawKind::uniform},
        {1, z1, 5, 9, DrawSite::news_z, DrawKind::normal},
        {2, z2, 5, 9, DrawSite::news_z, DrawKind::normal},
    };
    ASSERT_NE(rng.log(), nullptr);
    EXPECT_EQ(rng.log()->records, expected);
    // The reference has stopped just after the day 4 draws, so it must now repeat the day 5 draws
    // in their original order.
    EXPECT_EQ(u, reference.next_f64());
    EXPECT_EQ(z1, reference.next_normal());
    EXPECT_EQ(z2, reference.next_normal());
    // Drawing reads the labels and leaves them.
    EXPECT_EQ(rng.site(), DrawSite::news_z);
    EXPECT_EQ(rng.tag(), 9u);
}

TEST(GameRng, LogRecordsTheSubstitutedValue) {
    GameRng rng = GameRng::seeded(5, 8);
    // A new generator is on day 0, so a window of 0 to 0 records without any call to set the day.
    rng.set_log(DrawLog{{}, 0, 0});
    // A drawn uniform is always below 1, so 1.0 can only have come from the overlay.
    rng.ensure_overlay().insert_or_assign(DrawKind::uniform, 0, 1.0);
    rng.ensure_overlay().insert_or_assign(DrawKind::normal, 0, -4.0);
    EXPECT_EQ(rng.next_f64(), 1.0);
    EXPECT_EQ(rng.next_normal(), -4.0);
    ASSERT_EQ(rng.log()->records.size(), 2u);
    EXPECT_EQ(rng.log()->records[0].value, 1.0);
    EXPECT_EQ(rng.log()->records[1].value, -4.0);
}

TEST(GameRng, InvertedLogWindowRecordsNothing) {
    GameRng rng = GameRng::seeded(5, 8);
    rng.set_log(DrawLog{{}, 3, 2});
    // Each day meets one bound but not the other: 2 is not after the last day and 3 is not before
    // the first. Nothing is recorded because both bounds must hold.
    for (const std::int64_t day : {2, 3}) {
        rng.set_day(day);
        rng.next_f64();
    }
    EXPECT_TRUE(rng.log()->records.empty());
}

// ---- Copies, parts and raw steps ----

TEST(GameRng, CopyContinuesIdenticallyAndIndependently) {
    GameRng original = GameRng::seeded(77, 2);
    original.set_log(DrawLog{{}, 0, 10});
    original.ensure_overlay().insert_or_assign(DrawKind::normal, 1, 42.0);
    original.set_day(3);
    original.label(DrawSite::volume_z, 6);
    original.next_normal();  // leaves a spare, which the overlay will replace

    // Taken in mid-stream, with a spare held, an overlay entry waiting at normal 1 and one record
    // already logged, so all of that has to be carried over.
    GameRng copy = original;
    ASSERT_NE(copy.log(), nullptr);
    ASSERT_NE(copy.overlay(), nullptr);
    // The pointers must differ while the contents match: a copy owns its own overlay and log
    // instead of sharing them.
    EXPECT_NE(copy.log(), original.log());
    EXPECT_NE(copy.overlay(), original.overlay());
    EXPECT_EQ(*copy.overlay(), *original.overlay());
    EXPECT_EQ(copy.parts(), original.parts());
    EXPECT_EQ(copy.day(), 3);
    EXPECT_EQ(copy.site(), DrawSite::volume_z);
    EXPECT_EQ(copy.tag(), 6u);
    for (const DrawKind kind : {DrawKind::normal, DrawKind::uniform, DrawKind::normal}) {
        EXPECT_EQ(take(copy, kind), take(original, kind));
    }
    EXPECT_EQ(*copy.log(), *original.log());
    // Record 0 is the normal drawn before the copy. Record 1 is normal 1, where the overlay put
    // 42.0 in place of the spare.
    EXPECT_EQ(original.log()->records[1].value, 42.0);

    // Patching and drawing on the copy leaves the original's overlay and log alone.
    GameRng unpatched = bare_copy(original);
    copy.ensure_overlay().insert_or_assign(DrawKind::uniform, 1, 0.5);
    // The loop above used uniform 0, so this is uniform 1, the address just patched. The copy's
    // log grows to five records while the original stays at four.
    EXPECT_EQ(copy.next_f64(), 0.5);
    EXPECT_EQ(original.overlay()->size(), 1u);
    EXPECT_EQ(original.log()->records.size(), 4u);
    EXPECT_EQ(copy.log()->records.size(), 5u);
    // The original has no entry at uniform 1, so it must still deliver the value that a generator
    // without an overlay draws there.
    EXPECT_EQ(original.next_f64(), unpatched.next_f64());
}

TEST(GameRng, CopyAssignmentReplacesOverlayAndLog) {
    GameRng target = GameRng::seeded(1, 1);
    target.set_log(DrawLog{{}, 0, 0});
    target.ensure_overlay().insert_or_assign(DrawKind::uniform, 0, 0.5);
    GameRng source = GameRng::seeded(2, 2);

    // The source has neither overlay nor log, so assignment must drop those of the target. An
    // overlay left behind would make the next uniform 0.5.
    target = source;
    EXPECT_EQ(target.overlay(), nullptr);
    EXPECT_EQ(target.log(), nullptr);
    EXPECT_EQ(target.next_f64(), source.next_f64());
}

TEST(GameRng, PartsRoundTripResumesTheSequence) {
    GameRng rng = GameRng::seeded(31, 4);
    rng.next_f64();
    rng.next_normal();  // holds a spare
    rng.set_day(9);
    rng.label(DrawSite::central_bank, 2);
    rng.set_log(DrawLog{{}, 0, 100});
    // Uniform 7 is beyond the draws made below, so the overlay cannot make this generator differ
    // from the resumed one, which has none.
    rng.ensure_overlay().insert_or_assign(DrawKind::uniform, 7, 0.5);

    const RngParts parts = rng.parts();
    EXPECT_EQ(parts.uniforms, 1u);
    EXPECT_EQ(parts.normals, 1u);
    EXPECT_TRUE(parts.spare.has_value());

    // Parts carry the position in the sequence: state, increment, counters and spare. Day, label,
    // log and overlay are not among them, so a caller that needs these after resuming has to set
    // them again.
    GameRng resumed = GameRng::from_parts(parts);
    EXPECT_EQ(resumed.parts(), parts);
    EXPECT_EQ(resumed.overlay(), nullptr);
    EXPECT_EQ(resumed.log(), nullptr);
    EXPECT_EQ(resumed.day(), 0);
    EXPECT_EQ(resumed.tag(), 0u);
    EXPECT_EQ(resumed.site(), DrawSite::unset);
    for (const DrawKind kind : {DrawKind::normal, DrawKind::uniform, DrawKind::normal}) {
        EXPECT_EQ(take(resumed, kind), take(rng, kind));
    }
    EXPECT_EQ(resumed.parts(), rng.parts());
}

TEST(GameRng, RawStepLeavesCountersSpareLogAndOverlayAlone) {
    GameRng rng = GameRng::seeded(42, 54);
    rng.set_log(DrawLog{{}, 0, 0});
    rng.next_normal();  // takes the first two outputs and holds a spare
    rng.ensure_overlay().insert_or_assign(DrawKind::uniform, 0, 0.5);
    const std::optional<double> spare = rng.spare();

    // The normal took outputs 0 and 1, so this is output 2.
    EXPECT_EQ(rng.next_u32_raw(), PCG32_DEMO[2]);  // unpatched, though uniform 0 is patched
    EXPECT_EQ(rng.uniforms(), 0u);
    EXPECT_EQ(rng.normals(), 1u);
    EXPECT_EQ(rng.spare(), spare);
    EXPECT_EQ(rng.log()->records.size(), 1u);

    // The raw step used no uniform index: the first uniform is still the patched address.
    EXPECT_EQ(rng.next_f64(), 0.5);
    // The raw step moved the state between the two halves of the pair, yet the spare is unaffected
    // because it was computed when the pair was drawn.
    EXPECT_EQ(rng.next_normal(), *spare);
}

// ---- Derivation ----

TEST(Derive, RootsBelowAndFromTwoToThe32TakeTheirForms) {
    struct Case {
        const char* name;
        std::uint64_t root;
        std::uint32_t k;
        qv::DerivedSeed expected;
    };
    // The sequence is 256 + k for short roots and 768 + k for long ones, so k = 13 gives 269 and
    // 781. The two ranges keep the same k on different sequences on either side of the boundary.
    const Case cases[] = {
        {"root 0 gives the high half of mix(0)", 0, 0, {0xe220a839, 256}},
        {"largest short root, k 0", TWO_POW_32 - 1, 0, {0x219fc13d, 256}},
        {"largest short root, k 13", TWO_POW_32 - 1, 13, {0x63ccd1fb, 269}},
        {"short form needs no stream constant", 7, 12, {0xc810786a, 268}},
        {"smallest long root, k 0", TWO_POW_32, 0, {0x7547bee2b5881cec, 768}},
        {"smallest long root, k 13", TWO_POW_32, 13, {0xa1f5ed7cedf1a95e, 781}},
        {"large root, k 11", 12345678901234567890u, 11, {0x2eb704df290cc262, 779}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::derive(c.root, c.k), c.expected);
    }
}

TEST(Derive, LongFormWithoutStreamConstantIsInternalFailure) {
    // The values 12 and 14 surround 13, which the long form accepts above, so acceptance is not a
    // plain upper limit on k. The short form does accept 12.
    for (const std::uint32_t k : {12u, 14u, 0xffffffffu}) {
        SCOPED_TRACE(k);
        EXPECT_THROW(qv::derive(TWO_POW_32, k), qv::InternalFailure);
    }
}

TEST(Derive, DerivedGeneratorStartsBlankWithTheDerivedIncrement) {
    struct Case {
        const char* name;
        std::uint64_t root;
        std::uint64_t increment;
    };
    // The increment is twice the sequence plus 1. With k = 3 the short form gives 2 * (256 + 3) +
    // 1 = 519, and the long form gives 2 * (768 + 3) + 1 = 1543.
    const Case cases[] = {
        {"short form", 99, 0x201 + 2 * 3},
        {"long form", TWO_POW_32 + 99, 0x601 + 2 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::DerivedSeed derived = qv::derive(c.root, 3);
        GameRng rng = GameRng::seeded(derived);
        EXPECT_EQ(rng.increment(), c.increment);
        // Seeding from the derived pair must equal seeding with its two fields passed separately.
        EXPECT_EQ(rng.parts(), GameRng::seeded(derived.seed, derived.sequence).parts());
        EXPECT_EQ(rng.uniforms(), 0u);
        EXPECT_EQ(rng.normals(), 0u);
        EXPECT_FALSE(rng.spare().has_value());
    }
}

// ---- Names ----

TEST(DrawNames, SitesAreInCodeOrder) {
    struct Case {
        DrawSite site;
        const char* name;
    };
    const Case cases[] = {
        {DrawSite::unset, "unset"},
        {DrawSite::settle_u, "settle_u"},
        {DrawSite::news_u, "news_u"},
        {DrawSite::external, "external"},
        {DrawSite::market_day_tail_chi2, "market_day_tail_chi2"},
    };
    // The table is indexed by the numeric value of the site, so inserting or reordering a site
    // without changing both the enumeration and the table breaks the match.
    EXPECT_EQ(qv::DRAW_SITES.size(), 26u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::draw_site_name(c.site), c.name);
        EXPECT_EQ(qv::DRAW_SITES[static_cast<std::size_t>(c.site)], c.name);
    }
    // With 26 sites the valid codes are 0 to 25, so 26 is the first one out of range.
    EXPECT_THROW(qv::draw_site_name(static_cast<DrawSite>(26)), qv::InternalFailure);
}

TEST(DrawNames, StreamsListInIdOrderAndLookUpByExactName) {
    // The order the binding's "unknown stream" message lists them in.
    std::string joined;
    for (const std::string_view name : qv::DRAW_STREAMS) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    EXPECT_EQ(joined,
              "market, economy, external, jumps, volume, news, volume_idio, overnight, "
              "market_vol_level, crisis_epicentre");

    // Goes from id to name and back for each stream, which also shows that no two streams share a
    // name.
    for (std::size_t id = 0; id < qv::DRAW_STREAM_COUNT; ++id) {
        const auto stream = static_cast<DrawStream>(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(qv::draw_stream_from_name(qv::draw_stream_name(stream)), stream);
    }
    EXPECT_EQ(qv::draw_stream_from_name("crisis_epicentre"), DrawStream::crisis_epicentre);
    // Matching is exact: a capital letter, a trailing space or an empty string finds nothing. An
    // unknown name gives an empty optional, whereas an id outside the enumeration throws.
    for (const char* name : {"Market", "market ", "", "nowcast", "cycle_nowcast"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qv::draw_stream_from_name(name), std::nullopt);
    }
    EXPECT_THROW(qv::draw_stream_name(static_cast<DrawStream>(10)), qv::InternalFailure);
}

TEST(DrawNames, KindsLookUpByExactName) {
    EXPECT_EQ(qv::draw_kind_name(DrawKind::uniform), "uniform");
    EXPECT_EQ(qv::draw_kind_name(DrawKind::normal), "normal");
    EXPECT_EQ(qv::draw_kind_from_name("uniform"), DrawKind::uniform);
    EXPECT_EQ(qv::draw_kind_from_name("normal"), DrawKind::normal);
    for (const char* name : {"Normal", "gaussian", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qv::draw_kind_from_name(name), std::nullopt);
    }
}

// ---- Draw sources ----

static_assert(qv::DrawSource<GameRng>);
static_assert(qv::DrawSource<qv::Counting>);
static_assert(qv::DrawSource<qv::PredrawnUniforms>);
// Shows that the concept really rejects a type without the draw methods; the assertions above
// would also pass if it accepted everything.
static_assert(!qv::DrawSource<int>);

// Generic code over a source, as the model steps are written.
template <qv::DrawSource S>
std::array<double, 3> uniform_normal_uniform(S& source) {
    // Each draw is a statement of its own, which fixes the order. On a fresh generator the first
    // uniform takes output 0, the normal outputs 1 and 2, and the last uniform output 3.
    const double a = source.next_f64();
    const double b = source.next_normal();
    const double c = source.next_f64();
    return {a, b, c};
}

TEST(Counting, DeliversTheGeneratorsDrawsAndCountsThem) {
    GameRng rng = GameRng::seeded(3, 9);
    // Copied before the overlay entry is added, so it supplies the unpatched values.
    GameRng reference = rng;
    rng.ensure_overlay().insert_or_assign(DrawKind::normal, 0, 2.5);

    // The wrapper draws through the generator it is given, so the counters and labels of that
    // generator change as well. Its own count adds both kinds together: two uniforms and one
    // normal make 3.
    qv::Counting source(rng);
    source.label(DrawSite::economy_daily, 4);
    const std::array<double, 3> drawn = uniform_normal_uniform(source);
    const std::array<double, 3> expected = uniform_normal_uniform(reference);

    EXPECT_EQ(drawn[0], expected[0]);
    EXPECT_EQ(drawn[1], 2.5);  // the generator's overlay applies
    EXPECT_EQ(drawn[2], expected[2]);
    EXPECT_EQ(source.count(), 3u);
    EXPECT_EQ(rng.uniforms(), 2u);
    EXPECT_EQ(rng.normals(), 1u);
    EXPECT_EQ(rng.site(), DrawSite::economy_daily);
    EXPECT_EQ(rng.tag(), 4u);
}

TEST(PredrawnUniforms, HandsOutFourInDrawOrderThenFails) {
    GameRng rng = GameRng::seeded(8, 1);
    GameRng reference = rng;
    qv::Counting live(rng);
    // All four uniforms are taken from the live source here, at once, and handed out later from
    // storage. The generator has therefore already moved on by four uniforms, even if fewer are
    // used.
    qv::PredrawnUniforms predrawn = qv::PredrawnUniforms::draw_from(live);
    EXPECT_EQ(live.count(), 4u);
    EXPECT_EQ(rng.uniforms(), 4u);

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(predrawn.next_f64(), reference.next_f64());
    }
    EXPECT_THROW(predrawn.next_f64(), qv::InternalFailure);
    EXPECT_EQ(rng.uniforms(), 4u);  // it never reaches back into a generator
}

// The failed request must not use up a stored value: 0.1 is still next after the first exception
// and 0.2 after the second.
TEST(PredrawnUniforms, NormalIsInternalFailureAndTakesNothing) {
    qv::PredrawnUniforms predrawn({0.1, 0.2, 0.3, 0.4});
    EXPECT_THROW(predrawn.next_normal(), qv::InternalFailure);
    EXPECT_EQ(predrawn.next_f64(), 0.1);
    EXPECT_THROW(predrawn.next_normal(), qv::InternalFailure);
    EXPECT_EQ(predrawn.next_f64(), 0.2);
}

}  // namespace
