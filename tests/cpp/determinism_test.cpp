// Determinism: one seed reaches one state, by a straight run, through a deep copy midway and
// through the opening cache; another seed does not. The digest of the final prices and macro
// values is pinned. (Across compilers CI compares the fixed simulation digest instead.) A wide
// market with news on many names reaches a state pinned before the news were indexed.

#include "engine/close.h"
#include "engine/engine.h"
#include "engine/open.h"
#include "engine/opening_cache.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "market/news.h"
#include "opening_support.h"
#include "rates.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::test::Opening;

constexpr std::uint64_t SEED = 314159;
constexpr std::int64_t DAYS = 3;

// The prices and macro values after DAYS days from SEED: built and run with g++ -O0, g++ -O2
// and clang -O2 alike. A change of the model changes it; the failure prints the new value.
constexpr const char* GOLDEN_DIGEST =
    "5458044d8858b4a96fccdb0e097d62f82d8867f850289808747fa3a7e59ae09e";

// Every minute's price of every instrument over the same run, the rate indices' included: the
// live marks price those indices each minute, and a close re-marks them to the curve, so only
// the minutes show the marks.
constexpr const char* MINUTE_PRICES_DIGEST =
    "68f93e07ea802151b122fc32eea5fc8861a2901d859544385b91d5fb8fcff8b3";

Opening opening() { return qv::test::small_opening(4, qv::test::reduced_model(60.0, 2.0)); }

// An engine as the binding hands it out: the build, then the rate indices.
Engine ready(Engine engine) {
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    return engine;
}

// Whole days as a caller runs them: stamp, open, 390 minutes, close with the macro step. With
// `minute_prices`, each session's prices (IEEE bits, minute by minute in roster order) go into it.
void run_days(Engine& engine, std::int64_t first, std::int64_t last,
              qv::Sha256* minute_prices = nullptr) {
    qv::SessionBuffer buffer;
    qv::SessionRequest request;
    request.hour = 9;
    request.minute = 30;
    request.ticks = 390;
    for (std::int64_t day = first; day <= last; ++day) {
        request.day_of_week = static_cast<std::uint64_t>(day % 5 + 1);
        qv::set_day(engine, day);
        qv::set_elapsed_days(engine, day);
        qv::set_closing_day(engine, day + 1);
        qv::open_market(engine);
        ASSERT_TRUE(qv::run_session(engine, request, buffer).ok());
        if (minute_prices != nullptr) {
            for (std::size_t i = 0; i < buffer.ticks * buffer.names_per_row; ++i)
                minute_prices->update_f64_bits(buffer.price[i]);
        }
        qv::close_day(engine);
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

TEST(Determinism, EveryMinutesPricesMatchTheirGoldenDigest) {
    Engine engine = ready(qv::test::build(SEED, opening()));
    ASSERT_EQ(engine.rates.instruments.size(), qv::RATE_SPECS.size());
    qv::Sha256 minute_prices;
    run_days(engine, 0, DAYS - 1, &minute_prices);
    EXPECT_EQ(qv::lower_hex(minute_prices.finish()), MINUTE_PRICES_DIGEST)
        << "the minutes' prices changed; if that is intended, pin the new digest above";
}

// A wide market whose news reach companies in many orders: 2,000 names, a quarter of them with a
// drawn event of the day, and ahead of those every minute request news of every scope, including
// two events for one name, a ticker filed under another sector and a ticker no company has. Good
// and bad news weigh differently on peers, so a peer's drive depends on the order of the events
// it reads.
constexpr std::size_t WIDE_NAMES = 2000;
constexpr std::uint64_t WIDE_MINUTES = 120;

// The wide session's engine digest, computed by the build that still scanned every news event
// for every company; reading them through any index must reach the same state.
constexpr const char* WIDE_NEWS_DIGEST =
    "8b7aa65831e2a7ace03f7eda0900b04ca628d656d93d68ff6b9cbc50b2e492e3";

TEST(Determinism, WideMarketWithNewsOnManyNamesMatchesItsPinnedDigest) {
    ModelParams params = *qv::ModelParams::preset(qv::DEFAULT_PRESET);
    params.endogenous_news_intensity = 0.25;
    params.news_peer_weight = 0.04;
    params.news_peer_weight_down = 0.11;
    Opening wide = qv::test::small_opening(WIDE_NAMES, params, 11);
    const std::vector<qv::TickCompany>& roster = wide.roster;
    ASSERT_NE(roster[11].sector, roster[20].sector);
    const auto event = [](std::optional<std::string> ticker, std::optional<std::string> sector,
                          std::optional<double> impact) {
        return qv::market::NewsEvent{.ticker = std::move(ticker), .sector = std::move(sector),
                                     .price_impact = impact};
    };
    const std::vector<qv::market::NewsEvent> news{
        event(std::nullopt, std::nullopt, 0.0031),
        event(std::nullopt, roster[5].sector, -0.0047),
        event(roster[10].id, roster[10].sector, 0.0123),
        event(roster[11].id, roster[20].sector, -0.0211),
        event(roster[12].id, std::nullopt, 0.0053),
        event("NO-SUCH-NAME", roster[30].sector, 0.0067),
        event(roster[10].id, std::nullopt, -0.0071),
        event(std::nullopt, std::nullopt, std::nullopt),
        event(roster[13].id, roster[13].sector, 0.0),
        event(std::nullopt, roster[40].sector, 0.0023),
        event(std::nullopt, std::nullopt, -0.0013),
    };
    Engine engine = qv::assemble_engine(SEED, std::move(wide.roster), wide.economy,
                                        wide.central_bank, std::move(wide.sectors), params);

    qv::set_day(engine, 1);
    qv::set_elapsed_days(engine, 1);
    qv::open_market(engine);
    ASSERT_GT(engine.pending.session_news.size(), WIDE_NAMES / 5);
    qv::SessionBuffer buffer;
    qv::SessionRequest request;
    request.news = news;
    request.ticks = WIDE_MINUTES;
    ASSERT_TRUE(qv::run_session(engine, request, buffer).ok());
    EXPECT_EQ(qv::test::engine_digest(engine), WIDE_NEWS_DIGEST);
}

}  // namespace
