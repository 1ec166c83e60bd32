// Determinism: one seed reaches one state, by a straight run, through a deep copy midway and
// through the opening cache; another seed does not. The digest of the final prices and macro
// values is pinned. (Across compilers CI compares the fixed simulation digest instead.)

#include "engine.h"
#include "engine_day.h"
#include "opening_cache.h"
#include "opening_support.h"
#include "rates.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using qv::Engine;
using qv::test::Opening;

constexpr std::uint64_t SEED = 314159;
constexpr std::int64_t DAYS = 3;

// The prices and macro values after DAYS days from SEED: built and run with g++ -O0, g++ -O2
// and clang -O2 alike. A change of the model changes it; the failure prints the new value.
constexpr const char* GOLDEN_DIGEST =
    "5458044d8858b4a96fccdb0e097d62f82d8867f850289808747fa3a7e59ae09e";

Opening opening() { return qv::test::small_opening(4, qv::test::reduced_model(60.0, 2.0)); }

// An engine as the binding hands it out: the build, then the rate indices.
Engine ready(Engine engine) {
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    return engine;
}

// Whole days as a caller runs them: stamp, open, 390 minutes, close with the macro step.
void run_days(Engine& engine, std::int64_t first, std::int64_t last) {
    qv::SessionBuffer buffer;
    qv::SessionRequest request;
    request.hour = 9;
    request.minute = 30;
    request.ticks = 390;
    for (std::int64_t day = first; day <= last; ++day) {
        request.day_of_week = static_cast<std::uint64_t>(day % 5 + 1);
        qv::set_day(engine, day);
        qv::set_elapsed_days(engine, day);
        qv::open_market(engine);
        ASSERT_TRUE(qv::run_session(engine, request, buffer).ok());
        qv::close_day(engine, day + 1);
    }
}

// SHA-256 over each company's price (IEEE bits, roster order) and the whole macro state
// rendered field by field.
std::string market_digest(const Engine& engine) {
    qv::Sha256 hasher;
    for (const qv::TickCompany& company : engine.roster)
        hasher.update_f64_bits(company.stock.price);
    hasher.update(qv::opening_cache::key_text(0, {}, engine.economy, engine.central_bank, {},
                                              engine.params, true));
    return qv::lower_hex(hasher.finish());
}

Engine straight(std::uint64_t seed) {
    Engine engine = ready(qv::test::build(seed, opening()));
    run_days(engine, 0, DAYS - 1);
    return engine;
}

TEST(Determinism, OneSeedOneStateByEveryRoute) {
    const Engine reference = straight(SEED);
    const std::string expected = qv::test::engine_digest(reference);

    // Through a deep copy after the first day: the copy and the original go on alike.
    Engine original = ready(qv::test::build(SEED, opening()));
    run_days(original, 0, 0);
    Engine copy = original;
    run_days(copy, 1, DAYS - 1);
    run_days(original, 1, DAYS - 1);
    EXPECT_EQ(qv::test::engine_digest(copy), expected);
    EXPECT_EQ(qv::test::engine_digest(original), expected);

    // Through the cache: the miss that builds and the hit that copies.
    qv::opening_cache::set_capacity(qv::opening_cache::INITIAL_CAPACITY);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        Engine cached = ready(qv::test::build_cached(SEED, opening()));
        run_days(cached, 0, DAYS - 1);
        EXPECT_EQ(qv::test::engine_digest(cached), expected);
    }
}

TEST(Determinism, AnotherSeedAnotherState) {
    const Engine a = straight(SEED);
    const Engine b = straight(SEED + 1);
    EXPECT_NE(market_digest(a), market_digest(b));
    EXPECT_NE(a.roster[0].stock.price, b.roster[0].stock.price);
}

TEST(Determinism, PricesAndMacroValuesMatchTheGoldenDigest) {
    const std::string digest = market_digest(straight(SEED));
    EXPECT_EQ(digest, GOLDEN_DIGEST) << "the model's results changed; if that is intended, pin "
                                        "the new digest above";
}

}  // namespace
