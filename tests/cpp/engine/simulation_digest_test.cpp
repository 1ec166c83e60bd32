// The fixed simulation digest: pinned known answers, the message it hashes, its refusals and
// its size checks.

#include "engine/simulation_digest.h"

#include "economy/state.h"
#include "engine/engine.h"
#include "engine/opening_cache.h"
#include "opening_support.h"
#include "params.h"
#include "sectors.h"
#include "sha256.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::FixedSimulation;

// Passed as a size or tick count that no allocation can satisfy, so a test reaching the size
// checks fails there at once instead of running for hours.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Two days of 390 minutes for five companies. Other tests copy this run and alter single fields,
// and the poll counts below follow from its days and ticks, so a change here breaks more than the
// pinned digest.
constexpr FixedSimulation TWO_DAYS{
    .size = 5, .universe_seed = 1, .seed = 7, .days = 2, .ticks = 390, .preset = "pt-v21"};
// With zero days no minute is simulated, so the digest covers the opening state alone. That makes
// the hashed message small enough to rebuild by hand in a test.
constexpr FixedSimulation NO_DAYS{
    .size = 5, .universe_seed = 1, .seed = 7, .days = 0, .ticks = 390, .preset = "pt-v21"};
// An empty roster is a valid run, not a refusal: it still has to produce a digest of its own.
constexpr FixedSimulation NO_COMPANIES{
    .size = 0, .universe_seed = 1, .seed = 7, .days = 2, .ticks = 390, .preset = "pt-v21"};

// Recorded once from this implementation; every build and platform must reproduce them. A
// change here is deliberate, with its reason in the commit.
TEST(SimulationDigest, MatchesThePinnedDigests) {
    struct Case {
        const char* name;
        FixedSimulation run;
        const char* digest;
    };
    const Case cases[] = {
        {"two days", TWO_DAYS,
         "b1da5ad26dcef368092220aa520d935f887f2a06dba4cd3a188c07c5541fc613"},
        {"no days", NO_DAYS, "1c53cef72a3ce0132f0283ca1ed00453a946b97ae2ac9e28489ce11497332b6a"},
        {"no companies", NO_COMPANIES,
         "8fc8c13f6ce807848799a1b3ae46aff4fed5842c3a34a061544100460355b6fb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::Outcome<std::string> digest = qv::fixed_simulation_digest(c.run);
        // The refusal text is streamed only on failure, and the assert stops the test before
        // value() is read from an outcome that holds a refusal.
        ASSERT_TRUE(digest.ok()) << digest.refusal().text;
        EXPECT_EQ(digest.value(), c.digest);
        // The CI's compiler comparison reads this line.
        std::printf("determinism digest %s: %s\n", c.name, digest.value().c_str());
    }
}

TEST(SimulationDigest, RepeatedCallIsServedFromTheCacheAndAgrees) {
    // The capacity is set first so that the result does not depend on what an earlier test left
    // configured.
    qv::opening_cache::set_capacity(qv::opening_cache::INITIAL_CAPACITY);
    const std::string first = qv::fixed_simulation_digest(TWO_DAYS).value();
    // Read after the first call, which may itself be a hit or a miss depending on the tests run
    // before. Only the step from here to the second call is compared.
    const std::uint64_t hits = qv::opening_cache::info().hits;
    EXPECT_EQ(qv::fixed_simulation_digest(TWO_DAYS).value(), first);
    EXPECT_EQ(qv::opening_cache::info().hits, hits + 1);
}

TEST(SimulationDigest, ACancelHookStopsItBetweenMinutesAndBetweenDays) {
    // The build is served from the cache, which never polls, so every poll is the days': 389
    // between the minutes of each day and one between the two days.
    qv::opening_cache::set_capacity(qv::opening_cache::INITIAL_CAPACITY);
    // Besides giving the expected digest, this call puts the opening in the cache for the cases
    // below.
    const std::string plain = qv::fixed_simulation_digest(TWO_DAYS).value();
    struct Case {
        const char* name;
        std::uint64_t stop_at;  // 0: never
        std::uint64_t polls;
    };
    // Two days give 2·389 + 1 = 779 polls. Poll 390 follows the 389 of the first day and falls
    // between the days; poll 779 comes before the last minute of the second.
    const Case cases[] = {
        {"never stopping: the plain digest", 0, 779},
        {"after the first minute", 1, 1},
        {"between the days", 390, 390},
        {"before the last minute", 779, 779},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::StopAtPoll counter{.stop_at = c.stop_at};
        const qv::Outcome<std::optional<std::string>> digest =
            qv::fixed_simulation_digest(TWO_DAYS, counter.hook());
        ASSERT_TRUE(digest.ok()) << digest.refusal().text;
        EXPECT_EQ(counter.polls, c.polls);
        if (c.stop_at == 0) {
            EXPECT_EQ(digest.value(), std::optional<std::string>(plain));
        } else {
            // A cancelled run is not a refusal: the outcome is ok and holds an empty optional, so
            // callers must test both levels.
            EXPECT_FALSE(digest.value().has_value());
        }
    }
}

TEST(SimulationDigest, WithoutDaysHashesTheBuiltPricesAndMacroBigEndian) {
    // The same opening (served by the cache), its message assembled byte by byte.
    std::vector<qv::TickCompany> roster;
    for (const qv::GeneratedInstrument& row : qv::random_universe(5, 1)) {
        // The roster's size before the push serves as the company's index, which gives 0 to 4 in
        // generation order.
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), roster.size()));
    }
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& sector : qv::SECTORS) sectors.emplace_back(sector.key);
    const qv::Engine engine = qv::with_params_from_opening(
        7, roster, qv::economy::create_initial_economy_state({}), qv::economy::CentralBankState{},
        sectors, *qv::ModelParams::preset("pt-v21"), true, true);

    std::vector<double> values;
    for (const qv::TickCompany& company : engine.roster) values.push_back(company.stock.price);
    const qv::economy::EconomyState& e = engine.economy;
    // The order is part of the message: the roster's prices come first, then these five values as
    // listed. Swapping two of them changes the digest.
    for (double v : {e.vix, e.federal_funds_rate, e.inflation_rate, e.corporate_bond_yield,
                     e.fear_greed_index}) {
        values.push_back(v);
    }
    std::vector<std::uint8_t> message;
    for (double v : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        // Shifting from 56 down to 0 puts the most significant byte first on any host. For 1.0,
        // whose bits are 3FF0000000000000, the bytes are 3F, F0 and six zeros.
        for (int shift = 56; shift >= 0; shift -= 8) {
            message.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    ASSERT_EQ(message.size(), 8u * (5 + 5));
    EXPECT_EQ(qv::fixed_simulation_digest(NO_DAYS).value(), qv::lower_hex(qv::sha256(message)));
}

TEST(SimulationDigest, OtherSeedsGiveOtherDigests) {
    const std::string base = qv::fixed_simulation_digest(NO_DAYS).value();
    // One field differs from the base in each copy, so an unequal digest shows that this very
    // field reaches the result.
    FixedSimulation other_seed = NO_DAYS;
    other_seed.seed = 8;
    FixedSimulation other_universe = NO_DAYS;
    other_universe.universe_seed = 2;
    EXPECT_NE(qv::fixed_simulation_digest(other_seed).value(), base);
    EXPECT_NE(qv::fixed_simulation_digest(other_universe).value(), base);
}

TEST(SimulationDigest, RefusesAnUnknownPresetQuotedBeforeBuilding) {
    struct Case {
        const char* name;
        std::string_view preset;
        const char* text;
    };
    // Names match by exact case, and the refusal quotes the name with escapes: a quote, a
    // backslash and a newline each become two characters, which keeps the text on one line.
    const Case cases[] = {
        {"other case", "PT-V21", "unknown preset \"PT-V21\""},
        {"empty", "", "unknown preset \"\""},
        {"escapes", "a\"b\\\n", "unknown preset \"a\\\"b\\\\\\n\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSimulation run = TWO_DAYS;
        run.preset = c.preset;
        run.size = U64_MAX;  // the name is refused before any size is checked
        const qv::Outcome<std::string> digest = qv::fixed_simulation_digest(run);
        ASSERT_FALSE(digest.ok());
        EXPECT_EQ(digest.refusal().kind, qv::RefusalKind::validation);
        EXPECT_EQ(digest.refusal().text, c.text);
    }
}

TEST(SimulationDigest, SizesNoVectorCanHoldFailBeforeTheBuild) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t days;
        std::uint64_t ticks;
    };
    // The first case has no days, so only the roster can fail. In the second, 5 · U64_MAX wraps
    // around 64 bits. In the third, 2 · (U64_MAX / 2) = U64_MAX - 1 still fits in 64 bits but
    // exceeds what a vector can hold, so an overflow check alone would miss it.
    const Case cases[] = {
        {"roster", U64_MAX, 0, 1},
        {"tape overflows", 5, 1, U64_MAX},
        {"tape past any vector", 2, 1, U64_MAX / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSimulation run = TWO_DAYS;
        run.size = c.size;
        run.days = c.days;
        run.ticks = c.ticks;
        const qv::opening_cache::CacheInfo before = qv::opening_cache::info();
        EXPECT_THROW((void)qv::fixed_simulation_digest(run), std::bad_alloc);
        const qv::opening_cache::CacheInfo after = qv::opening_cache::info();
        // Hits plus misses count the lookups. An unchanged sum shows that the failure came before
        // the opening was even asked for.
        EXPECT_EQ(after.hits + after.misses, before.hits + before.misses);
    }
    // Without days no tape is made, so any tick count passes.
    FixedSimulation no_days = NO_DAYS;
    no_days.ticks = U64_MAX;
    EXPECT_EQ(qv::fixed_simulation_digest(no_days).value(),
              qv::fixed_simulation_digest(NO_DAYS).value());
}

}  // namespace
