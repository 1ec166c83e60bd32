// The opening cache: hits equal fresh builds, the counters, eviction by capacity and by names,
// the bypasses, the key's injectivity and concurrent builds.

#include "engine/engine.h"
#include "engine/opening_cache.h"
#include "opening_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Engine;
using qv::opening_cache::CacheInfo;
using qv::test::build_cached;
using qv::test::engine_digest;
using qv::test::Opening;
using qv::test::reduced_model;
using qv::test::small_opening;

constexpr std::uint64_t SEED = 99;

// An empty cache at the initial capacity. The counters run for the process, so tests compare
// them with the values read here.
CacheInfo fresh_cache() {
    qv::opening_cache::set_capacity(0);
    qv::opening_cache::set_capacity(qv::opening_cache::INITIAL_CAPACITY);
    return qv::opening_cache::info();
}

// A short opening of `company_count` names of which only the first is listed: unlisted names
// count toward the names limit but cost the warm-up almost nothing.
Opening wide_opening(std::size_t company_count) {
    Opening opening = small_opening(company_count, reduced_model(0.0, 1.0));
    for (std::size_t i = 1; i < opening.roster.size(); ++i) opening.roster[i].is_public = false;
    return opening;
}

struct Delta {
    std::uint64_t hits;
    std::uint64_t misses;
};

Delta since(const CacheInfo& before) {
    const CacheInfo now = qv::opening_cache::info();
    return Delta{now.hits - before.hits, now.misses - before.misses};
}

TEST(OpeningCache, HitEqualsAFreshBuild) {
    const CacheInfo before = fresh_cache();
    const Opening opening = small_opening(3, reduced_model());
    const Engine fresh = qv::test::build(SEED, opening);
    const Engine first = build_cached(SEED, opening);
    const Engine second = build_cached(SEED, opening);
    EXPECT_EQ(engine_digest(first), engine_digest(fresh));
    EXPECT_EQ(engine_digest(second), engine_digest(fresh));
    EXPECT_EQ(since(before).hits, 1U);
    EXPECT_EQ(since(before).misses, 1U);
    const CacheInfo info = qv::opening_cache::info();
    EXPECT_EQ(info.entries, 1U);
    EXPECT_EQ(info.names, 3U);
    EXPECT_EQ(info.capacity, 16U);
}

TEST(OpeningCache, ACancelledBuildKeepsNothingAndCountsNothing) {
    const CacheInfo before = fresh_cache();
    const Opening o = small_opening(3, reduced_model(10.0, 3.0));
    const auto cached = [&](qv::test::StopAtPoll& counter) {
        return qv::with_params_from_opening(SEED, o.roster, o.economy, o.central_bank, o.sectors,
                                            o.params, true, true, counter.hook());
    };
    qv::test::StopAtPoll stopping{.stop_at = 2};
    EXPECT_FALSE(cached(stopping).has_value());
    // Nothing kept or counted, and the lock is free: info() takes it.
    EXPECT_EQ(qv::opening_cache::info(), before);

    // The next build of that opening plays it whole, once.
    qv::test::StopAtPoll never;
    const std::optional<Engine> built = cached(never);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(never.polls, 3U);
    EXPECT_EQ(engine_digest(*built), engine_digest(qv::test::build(SEED, o)));
    EXPECT_EQ(since(before).misses, 1U);
    EXPECT_EQ(qv::opening_cache::info().entries, 1U);

    // A hit copies at once and never polls, so even a hook that would stop gets its engine.
    qv::test::StopAtPoll would_stop{.stop_at = 1};
    const std::optional<Engine> hit = cached(would_stop);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(would_stop.polls, 0U);
    EXPECT_EQ(engine_digest(*hit), engine_digest(*built));
    EXPECT_EQ(since(before).hits, 1U);
}

TEST(OpeningCache, CapacityZeroEmptiesAndBypasses) {
    const CacheInfo before = fresh_cache();
    const Opening opening = small_opening(2, reduced_model());
    (void)build_cached(SEED, opening);
    qv::opening_cache::set_capacity(0);
    EXPECT_EQ(qv::opening_cache::info(), (CacheInfo{0, 0, 0, before.hits, before.misses + 1}));
    // Built twice with the cache off: the same engine, and the cache untouched.
    const Engine a = build_cached(SEED, opening);
    const Engine b = build_cached(SEED, opening);
    EXPECT_EQ(engine_digest(a), engine_digest(b));
    EXPECT_EQ(qv::opening_cache::info(), (CacheInfo{0, 0, 0, before.hits, before.misses + 1}));
    qv::opening_cache::set_capacity(16);
}

TEST(OpeningCache, UnusableOpeningsNeverTouchTheCache) {
    struct Case {
        const char* name;
        double sessions;
        bool use_cache;
        double market_pe;  // the economy's, NaN for a NaN field
    };
    const Case cases[] = {
        {"the caller's macro state", 2.0, false, 18.0},
        {"a model without warm-up", 0.0, true, 18.0},
        {"a NaN economy field", 2.0, true, std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CacheInfo before = fresh_cache();
        Opening opening = small_opening(2, reduced_model(10.0, c.sessions));
        opening.economy.market_pe = c.market_pe;
        (void)build_cached(SEED, opening, c.use_cache);
        (void)build_cached(SEED, opening, c.use_cache);
        EXPECT_EQ(qv::opening_cache::info(), before);
    }
}

TEST(OpeningCache, CapacityOneKeepsTheLatest) {
    const CacheInfo before = fresh_cache();
    qv::opening_cache::set_capacity(1);
    const Opening a = small_opening(2, reduced_model(), 1);
    const Opening b = small_opening(2, reduced_model(), 2);
    (void)build_cached(SEED, a);
    (void)build_cached(SEED, b);
    (void)build_cached(SEED, a);
    EXPECT_EQ(since(before).misses, 3U);
    EXPECT_EQ(since(before).hits, 0U);
    (void)build_cached(SEED, a);
    EXPECT_EQ(since(before).hits, 1U);
    EXPECT_EQ(qv::opening_cache::info().entries, 1U);
    qv::opening_cache::set_capacity(16);
}

TEST(OpeningCache, SettingTheCapacityDropsTheOldest) {
    const CacheInfo before = fresh_cache();
    const Opening a = small_opening(1, reduced_model(), 1);
    const Opening b = small_opening(2, reduced_model(), 2);
    const Opening c = small_opening(3, reduced_model(), 3);
    (void)build_cached(SEED, a);
    (void)build_cached(SEED, b);
    (void)build_cached(SEED, c);
    (void)build_cached(SEED, a);  // a hit: a becomes the most recent, b the oldest
    qv::opening_cache::set_capacity(2);
    CacheInfo info = qv::opening_cache::info();
    EXPECT_EQ(info.entries, 2U);
    EXPECT_EQ(info.names, 4U);  // c and a
    (void)build_cached(SEED, c);
    (void)build_cached(SEED, a);
    EXPECT_EQ(since(before).hits, 3U);
    EXPECT_EQ(since(before).misses, 3U);
    (void)build_cached(SEED, b);
    EXPECT_EQ(since(before).misses, 4U);
    qv::opening_cache::set_capacity(16);
}

TEST(OpeningCache, NamesLimitEvictsFromTheFront) {
    const CacheInfo before = fresh_cache();
    // Too wide to keep: built directly, neither looked up nor counted.
    (void)build_cached(SEED, wide_opening(2001));
    EXPECT_EQ(qv::opening_cache::info(), before);

    const Opening large = wide_opening(1500);
    const Opening small = wide_opening(600);
    (void)build_cached(SEED, large);
    EXPECT_EQ(qv::opening_cache::info().names, 1500U);
    (void)build_cached(SEED, small);
    const CacheInfo info = qv::opening_cache::info();
    EXPECT_EQ(info.entries, 1U);
    EXPECT_EQ(info.names, 600U);
    (void)build_cached(SEED, small);
    EXPECT_EQ(since(before).hits, 1U);
    EXPECT_EQ(since(before).misses, 2U);
}

TEST(OpeningCache, KeyTextKeepsAPipeInsideATicker) {
    // Joined raw by "|", tickers "A|B", "C" and "A", "B|C" read alike.
    Opening first = small_opening(2, reduced_model());
    Opening second = first;
    first.roster[0].ticker = "A|B";
    first.roster[1].ticker = "C";
    second.roster[0].ticker = "A";
    second.roster[1].ticker = "B|C";
    const auto key = [](const Opening& o) {
        return qv::opening_cache::key_of(SEED, o.roster, o.economy, o.central_bank, o.sectors,
                                         o.params, true);
    };
    ASSERT_TRUE(key(first).has_value());
    ASSERT_TRUE(key(second).has_value());
    EXPECT_NE(*key(first), *key(second));

    const CacheInfo before = fresh_cache();
    (void)build_cached(SEED, first);
    (void)build_cached(SEED, second);
    EXPECT_EQ(since(before).misses, 2U);
    EXPECT_EQ(qv::opening_cache::info().entries, 2U);
}

TEST(OpeningCache, KeyTextNamesEveryValue) {
    const Opening opening = small_opening(1, reduced_model());
    const std::string text =
        qv::opening_cache::key_text(SEED, opening.roster, opening.economy, opening.central_bank,
                                    opening.sectors, opening.params, true);
    for (const char* entry :
         {"seed=99;", "ticker=3:AAA;", "recession_probability=0.1;", "next_meeting_date=64800;",
          "key=10:technology;", "macro_burn_in_days=40;", "breaker_down=", "default_macro=true;",
          "cycle_phase=9:expansion;", "dividend=4:none;"}) {
        EXPECT_NE(text.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(text.find("NaN"), std::string::npos);
    Opening other = opening;
    other.params.garch_alpha = std::nextafter(other.params.garch_alpha, 1.0);
    EXPECT_NE(qv::opening_cache::key_text(SEED, other.roster, other.economy, other.central_bank,
                                          other.sectors, other.params, true),
              text);
}

TEST(OpeningCache, ConcurrentBuildsKeepOneEntryPerOpening) {
    // Eight threads race over two openings, four each: every build equals a fresh one, every
    // build counts once, and each opening ends as one entry however the races fall.
    const CacheInfo before = fresh_cache();
    const Opening openings[2] = {small_opening(3, reduced_model()),
                                 small_opening(2, reduced_model(0.0, 1.0))};
    constexpr std::size_t thread_count = 8;
    std::string digests[thread_count];
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&openings, &digests, t] {
            digests[t] = engine_digest(build_cached(SEED, openings[t % 2]));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < thread_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(digests[t], engine_digest(qv::test::build(SEED, openings[t % 2])));
    }
    const Delta delta = since(before);
    EXPECT_EQ(delta.hits + delta.misses, thread_count);
    EXPECT_GE(delta.misses, 2U);
    EXPECT_EQ(qv::opening_cache::info().entries, 2U);
}

}  // namespace
