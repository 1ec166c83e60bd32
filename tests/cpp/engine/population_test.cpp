/*
 * Runs an engine's population of automated participants minute by minute and checks their orders,
 * state, installation and saved form. The fixtures build an engine with a fixed price and
 * volatility, install participants, overwrite parts of the returned PopulationRun and then play
 * open minutes, so the expected numbers can be worked out by hand. Tests that plant history,
 * profiles or exposure usually set last_day to the current elapsed day first; otherwise the first
 * open minute starts a session and changes what was planted. The later tests check that a refused
 * population or state vector leaves the engine as it was, and that a state written with to_flat
 * and read back continues bit for bit.
 */
#include "engine/population.h"

#include "agent_book.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/population_state.h"
#include "market/price_model.h"
#include "params.h"
#include "sectors.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::CrowdSignal;
using qv::Engine;
using qv::ModelParams;
using qv::Participant;
using qv::ParticipantKind;
using qv::PopulationRun;
using qv::PopulationSpec;
using qv::Side;
using qv::market::MarketStatus;

// Stands for an unknown value in the population's arrays, such as a past price, a level or a
// window sample. NaN is unequal to itself, so the tests check it with std::isnan or compare bit
// patterns.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Holds for the 5-minute bucket that detector() sets. A profile is three runs of this length for
// one name: the means, then the variances, then today's flows. Today's value of bucket b is
// therefore at 2 * 78 + b.
constexpr std::size_t DETECTOR_BUCKETS = 78;  // ceil(390 / 5)

// ---- Fixtures -------------------------------------------------------------------------------

// A company at 100 with sd 0.02 a day (no market variance) and `avg_volume` as its base size.
qv::TickCompany company(const std::string& ticker, std::size_t index, double avg_volume) {
    qv::InstrumentInit init;
    init.ticker = ticker;
    init.sector = "technology";
    init.initial_price = 100.0;
    init.shares_outstanding = 1e6;
    init.avg_volume = avg_volume;
    init.beta = 1.0;
    qv::TickCompany c = qv::to_tick_company(init, index);
    // With the sector's volatility cleared here and the market variance zeroed in market(), the
    // daily sd comes from the stock's own variance alone: the square root of 0.0004 is 0.02. The
    // spread tests rely on that number.
    c.sector_volatility = std::nullopt;
    c.stock.garch_variance = 0.0004;
    return c;
}

// An engine over `tickers`, each a company as above, on day 0 with no day mark.
Engine market(const std::vector<std::string>& tickers, double avg_volume = 1024.0) {
    // The default base size of 1024 is a power of two, so a signal written as 13.0 / 1024 is exact
    // in binary and turns back into exactly 13 shares. With a base such as 1000 the product could
    // land just under a whole number and truncate to one share less.
    std::vector<qv::TickCompany> roster;
    for (const std::string& ticker : tickers) {
        // The roster's size before the push is the new company's position, so the index stored in
        // a company matches its place in the roster.
        roster.push_back(company(ticker, roster.size(), avg_volume));
    }
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& sector : qv::SECTORS) sectors.emplace_back(sector.key);
    Engine engine = qv::assemble_engine(7, std::move(roster),
                                        qv::economy::create_initial_economy_state({}),
                                        qv::economy::CentralBankState{}, std::move(sectors),
                                        *ModelParams::preset(qv::DEFAULT_PRESET));
    // Has to follow assembly, because the variance belongs to the engine and not to the companies.
    // Left in place it would add to the sd of 0.02, and the spread measured in daily sds would no
    // longer be 0.15.
    engine.volatility.market_variance.variance = 0.0;
    return engine;
}

// Rate 1, band 0 and interval 1 let a participant trade its whole gap to the target in a single
// minute. A test can then read the target straight from the position after one open_minute.
Participant member(const char* name, ParticipantKind kind) {
    Participant p;
    p.name = name;
    p.kind = kind;
    p.size = 1.0;
    p.rate = 1.0;
    p.band = 0.0;
    p.interval = 1;
    return p;
}

// The lookback counts sessions and sets how many past closes the run keeps per name. At
// installation those closes are unknown, so a test that wants this participant to trade has to
// plant them in run.history.
Participant trend(const char* name, std::uint32_t lookback = 1) {
    Participant p = member(name, ParticipantKind::trend);
    p.lookback = lookback;
    p.scale = 1.0;
    return p;
}

// The two VIX bounds must stay in this order: installation refuses a vix_calm that is not below
// vix_stress, which the installation test provokes by making them equal.
Participant liquidity(const char* name) {
    Participant p = member(name, ParticipantKind::liquidity);
    p.half_life = 30.0;
    p.scale = 1.0;
    p.vix_calm = 15.0;
    p.vix_stress = 40.0;
    return p;
}

// A max_spread of 1e9 daily sds keeps the spread limit out of the way unless a test lowers it.
// Lead and hold sum to 20, well under the limit of 390 - 5 = 385 that installation enforces for
// this bucket.
Participant detector(const char* name) {
    Participant p = member(name, ParticipantKind::detector);
    p.bucket = 5;
    p.lead = 10;
    p.hold = 10;
    p.memory = 5.0;
    p.max_spread = 1e9;
    return p;
}

// A lookback of 60 minutes at an interval of 30 is two intervals, so the window keeps 60 / 30 + 1
// = 3 samples per name. With offset 0 the crowd acts at minutes 0, 30, 60 and so on. Tests index
// the window as 3 * j + k, so changing either number moves those offsets.
Participant crowd(const char* name) {
    Participant p = member(name, ParticipantKind::crowd);
    p.interval = 30;
    p.lookback = 60;
    p.offset = 0;
    p.top_k = 1;
    p.buffer = 0;
    p.stop = 0.0;
    p.recover = 0.5;
    p.signal = CrowdSignal::momentum;
    return p;
}

// One of every kind, the two detectors sharing a profile.
std::vector<Participant> every_kind() {
    // Order matters to the callers: index 2 is the first detector, which holds the shared
    // profiles, and index 3 is the second one, which holds none.
    return {trend("t", 2), liquidity("l"), detector("d1"), detector("d2"), crowd("c")};
}

// Returns a reference into the engine's own optional, so what a test writes through it is what the
// next minute reads. Copying the engine copies the population, and the reference keeps pointing at
// the first engine. Resetting the optional ends its life.
PopulationRun& install(Engine& engine, std::vector<Participant> participants) {
    const std::optional<qv::Refusal> refused =
        qv::set_population(engine, PopulationSpec{"fp", std::move(participants)});
    // EXPECT and not ASSERT, because ASSERT macros work only in functions that return void. The
    // text after << is evaluated only when the check fails, so the empty optional is not read on
    // success.
    EXPECT_FALSE(refused.has_value()) << refused->text;
    return *engine.population;
}

// One open minute at minute-of-day t: the step, then the end of the minute.
void open_minute(Engine& engine, std::uint32_t t) {
    // Moves only the minute, not the day. A test begins another session by raising
    // days.elapsed_days before calling this; a lower or equal minute on the same day does not
    // start one.
    engine.days.session_tick = t;
    qv::population_step(engine, MarketStatus::open);
    qv::population_end_of_minute(engine, MarketStatus::open);
}

// A detector profile of 3 × 78 values with the given bucket means and zero variances.
std::vector<double> profile_with(std::initializer_list<std::pair<std::size_t, double>> means) {
    // Fills entries of the first run alone, so bucket numbers must stay below 78; a larger one
    // would land among the variances. Variances and today's flows stay at zero.
    std::vector<double> profile(3 * DETECTOR_BUCKETS, 0.0);
    for (const auto& [bucket, mean] : means) profile[bucket] = mean;
    return profile;
}

// The flat state as bit patterns, so NaNs compare equal to themselves.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    // Bit patterns also tell 0.0 from -0.0, which == treats as equal, so a comparison through this
    // function is stricter than one between doubles in both respects.
    std::vector<std::uint64_t> out;
    for (const double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Comparing these values covers the whole carried state at once: prices, history, positions,
// profiles, windows and the day marker. Tests use it to show that a call changed nothing. The
// unqualified to_flat is found through the namespace of its argument.
std::vector<std::uint64_t> flat_bits(const Engine& engine) {
    return bits(to_flat(*engine.population));
}

}  // namespace

// ---- The minute -----------------------------------------------------------------------------

TEST(Population, NothingHappensOutsideTheOpenSession) {
    // Both parts of the minute are called in three closed phases, each on its own copy so that one
    // phase cannot hide what another did. The unset last_day shows that no session began, and the
    // flow count of 1 shows that the population neither queued an order nor removed alice's flow.
    Engine engine = market({"AAA", "BBB"});
    install(engine, every_kind());
    engine.book.add_flow("alice", "AAA", Side::buy, 50.0);
    const std::vector<std::uint64_t> before = flat_bits(engine);

    for (const MarketStatus phase :
         {MarketStatus::closed, MarketStatus::pre_market, MarketStatus::after_hours}) {
        SCOPED_TRACE(static_cast<int>(phase));
        Engine copy = engine;
        copy.days.session_tick = 0;
        qv::population_step(copy, phase);
        qv::population_end_of_minute(copy, phase);
        EXPECT_EQ(flat_bits(copy), before);
        EXPECT_FALSE(copy.population->last_day.has_value());
        EXPECT_EQ(copy.book.flows.size(), 1u);
    }

    // The first open minute starts the session and observes the agent's flow.
    open_minute(engine, 0);
    EXPECT_EQ(engine.population->last_day, engine.days.elapsed_days);
    // State 2 is the first detector and its profile 0 belongs to AAA, the name alice bought. The
    // profile was empty until this flow and now has its full length of 3 × 78.
    EXPECT_EQ(engine.population->states[2].profiles[0].size(), 3 * DETECTOR_BUCKETS);

    // Without a population the minute is a no-op.
    Engine bare = market({"AAA"});
    qv::population_step(bare, MarketStatus::open);
    qv::population_end_of_minute(bare, MarketStatus::open);
    EXPECT_FALSE(bare.population.has_value());
}

// Calls crowd_book directly on a planted window, so neither sampling nor trading plays a part.
// Names with a usable return are ranked, and the two ends become targets of 1 and -1. A side holds
// at most half the ranked names: with three names and top_k 5, half of 3 rounds down to 1, giving
// one long and one short. A single ranked name leaves no room for either side, so there is no book
// at all.
TEST(Population, CrowdRanksByReturnThenTickerBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> tickers;
        std::vector<double> returns;    // over the window; NaN leaves the row unknown
        std::vector<char> status;       // ' ' trades, 'b' bankrupt, 'd' delisted, 'z' price 0
        std::vector<double> positions;  // held shares
        CrowdSignal signal;
        std::uint32_t top_k;
        std::uint32_t buffer;
        std::vector<double> expected;  // empty for no targets
    };
    // In the buffer cases four names allow two per side. With top_k 1 and buffer 1, BBB ranks
    // second and stays long only because it is already held long; CCC mirrors it on the short
    // side. Held long in the lower half, CCC gets 0. The buffer 4294967295 plus top_k 1 is 2^32,
    // which does not fit in 32 bits, so the sum must not wrap. In the tie case the byte order is
    // MMM, ZZZ, aaa, hence long MMM and short aaa.
    const Case cases[] = {
        {"three ranked names with top_k 5 hold one long and one short",
         {"AAA", "BBB", "CCC"}, {0.1, 0.0, -0.1}, {' ', ' ', ' '}, {0, 0, 0},
         CrowdSignal::momentum, 5, 0, {1, 0, -1}},
        {"reversal takes the other side",
         {"AAA", "BBB", "CCC"}, {0.1, 0.0, -0.1}, {' ', ' ', ' '}, {0, 0, 0},
         CrowdSignal::reversal, 5, 0, {-1, 0, 1}},
        {"one ranked name gives no targets",
         {"AAA", "BBB", "CCC"}, {0.1, NaN, NaN}, {' ', ' ', ' '}, {0, 0, 0},
         CrowdSignal::momentum, 5, 0, {}},
        {"equal scores rank by ticker bytes, upper case first",
         {"aaa", "ZZZ", "MMM"}, {0.0, 0.0, 0.0}, {' ', ' ', ' '}, {0, 0, 0},
         CrowdSignal::momentum, 1, 0, {-1, 0, 1}},
        {"a held name keeps its side within the buffer",
         {"AAA", "BBB", "CCC", "DDD"}, {0.3, 0.2, 0.1, 0.0}, {' ', ' ', ' ', ' '},
         {0, 10, -10, 0}, CrowdSignal::momentum, 1, 1, {1, 1, -1, -1}},
        {"without holdings the buffer keeps nothing",
         {"AAA", "BBB", "CCC", "DDD"}, {0.3, 0.2, 0.1, 0.0}, {' ', ' ', ' ', ' '},
         {0, 0, 0, 0}, CrowdSignal::momentum, 1, 1, {1, 0, 0, -1}},
        {"the largest buffer stays within half the ranked names",
         {"AAA", "BBB", "CCC", "DDD"}, {0.3, 0.2, 0.1, 0.0}, {' ', ' ', ' ', ' '},
         {0, 10, 10, 0}, CrowdSignal::momentum, 1, 4294967295u, {1, 1, 0, -1}},
        {"bankrupt, delisted and unpriced names are not ranked",
         {"AAA", "BBB", "CCC", "DDD", "EEE"}, {0.1, -0.1, 0.9, 0.8, 0.7},
         {' ', ' ', 'b', 'd', 'z'}, {0, 0, 0, 0, 0}, CrowdSignal::momentum, 3, 0,
         {1, -1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market(c.tickers);
        Participant p = crowd("c");
        p.signal = c.signal;
        p.top_k = c.top_k;
        p.buffer = c.buffer;
        // The trend at index 1 is there for the last check of the loop, which asks crowd_book for
        // a participant of another kind and expects no targets.
        PopulationRun& run = install(engine, {p, trend("t")});
        for (std::size_t j = 0; j < c.tickers.size(); ++j) {
            qv::TickCompany& name = engine.roster[j];
            name.is_bankrupt = c.status[j] == 'b';
            name.is_public = c.status[j] != 'd';
            if (c.status[j] == 'z') name.stock.price = 0.0;
            // The window holds k + 1 = 3 samples: the first and last decide the return.
            run.states[0].window[3 * j] = 100.0;
            // A NaN return makes this last sample NaN, which leaves the name unranked. A return of
            // 0 gives exactly 100 in both samples, so the scores in the tie case are truly equal
            // and the ticker decides. The middle sample is not written, since it has no part in
            // the return.
            run.states[0].window[3 * j + 2] = 100.0 * (1.0 + c.returns[j]);
            run.states[0].position[j] = c.positions[j];
        }
        const std::optional<std::vector<double>> targets = run.crowd_book(0, engine.roster);
        if (c.expected.empty()) {
            EXPECT_FALSE(targets.has_value());
        } else {
            ASSERT_TRUE(targets.has_value());
            EXPECT_EQ(*targets, c.expected);
        }
        EXPECT_FALSE(run.crowd_book(1, engine.roster).has_value()) << "a trend is no crowd";
    }
}

// A position is sized in shares as size times the base of 1000 and then cut to whole shares. Size
// 0.0006 gives 0.6, which becomes 0 and queues no order; size 0.0012 gives 1.2, which becomes 1.
// The order count must stay at 0 in the first case, so an empty trade is not counted either.
TEST(Population, ATradeUnderOneShareQueuesNothing) {
    struct Case {
        const char* name;
        double size;  // full position in base sizes of 1000 shares
        double past;  // the price one session back
        double orders;
        double position;
    };
    const Case cases[] = {
        {"0.6 shares truncate to nothing", 0.0006, 50.0, 0.0, 0.0},
        {"1.2 shares trade one", 0.0012, 50.0, 1.0, 1.0},
        {"no past price, no trade", 0.0012, NaN, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA"}, 1000.0);
        Participant p = trend("t");
        p.size = c.size;
        p.scale = 1e-6;  // any rise is a full long
        PopulationRun& run = install(engine, {p});
        // Marks the session as already started. Without it the first open minute would roll the
        // history, pushing out the planted past price in favour of the last one, and the trend
        // would see no rise from 50 to 100.
        run.last_day = engine.days.elapsed_days;
        run.history[0] = c.past;
        open_minute(engine, 0);
        EXPECT_EQ(run.states[0].orders, c.orders);
        EXPECT_EQ(run.states[0].position[0], c.position);
        // A participant's fills are not kept; its flow carries its label.
        EXPECT_TRUE(engine.book.fills.empty());
        // Just one flow when a share trades and none otherwise. The label made from "population:"
        // and the name is what lets the detectors leave the population's own flows out of what
        // they observe.
        ASSERT_EQ(engine.book.flows.size(), c.orders == 0.0 ? 0u : 1u);
        if (c.orders > 0.0) {
            EXPECT_EQ(engine.book.flows[0].agent, "population:t");
        }
    }
}

// Since the means are distinct powers of two, the final position tells exactly which buckets were
// added: 13 is 8 + 4 + 1, so buckets 77, 76 and 0. Bucket 75 carries 16 and appears in no expected
// sum, so reading one bucket too far back would show.
TEST(Population, DetectorEarlyInTheDayReadsTheBucketsBeforeTheOpen) {
    // Bucket means in units of 1/1024 of the base size of 1024 shares, so each bucket adds
    // its own power of two to the order; variances 0 give full certainty.
    const auto means = {std::pair<std::size_t, double>{0, 1.0 / 1024},
                        {1, 2.0 / 1024},
                        {2, 32.0 / 1024},
                        {75, 16.0 / 1024},
                        {76, 4.0 / 1024},
                        {77, 8.0 / 1024}};
    struct Case {
        const char* name;
        std::uint32_t t;
        std::uint32_t hold;
        std::uint32_t lead;
        double shares;
    };
    // The buckets read run from floor((t - hold) / 5) to floor((t + lead) / 5), and negative ones
    // count back from the end of the day. At t 2 with hold 10 that is -2 to 0, or 76, 77 and 0.
    // Integer division in C++ rounds toward zero and would turn -8 / 5 into -1, giving 9 shares
    // instead of 13. At t 7 with lead 3 the range is 1 to 2, so 2 + 32 = 34.
    const Case cases[] = {
        {"lo = floor(-8 / 5) = -2 reads buckets 76, 77 and 0", 2, 10, 0, 13.0},
        {"lo = -1 reads bucket 77 and 0", 0, 5, 0, 9.0},
        {"a lead inside the first bucket", 0, 6, 4, 13.0},
        {"no hold reads forward only", 7, 0, 3, 34.0},
        {"one bucket", 3, 3, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA"});
        Participant p = detector("d");
        p.hold = c.hold;
        p.lead = c.lead;
        PopulationRun& run = install(engine, {p});
        // The session must count as started before the profile is planted. A session start would
        // fold today's zero flows into the means and shrink them, and the sums would no longer be
        // whole powers of two.
        run.last_day = engine.days.elapsed_days;
        run.states[0].profiles[0] = profile_with(means);
        open_minute(engine, c.t);
        EXPECT_EQ(run.states[0].orders, 1.0);
        EXPECT_EQ(run.states[0].position[0], c.shares);
    }
}

TEST(Population, DetectorObservesAgentFlowsButNotThePopulations) {
    struct Case {
        const char* name;
        std::uint32_t t;
        std::size_t bucket;
    };
    // The bucket is the minute divided by 5, held to the last one: 12 / 5 is 2, while 400 / 5 is
    // 80 and becomes 77. Without that limit a late minute would write past the end of the profile.
    const Case cases[] = {{"minute 12 is bucket 2", 12, 2}, {"a late minute is the last", 400, 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA", "BBB"});
        PopulationRun& run = install(engine, {detector("d1"), detector("d2")});
        run.last_day = engine.days.elapsed_days;
        // Of the four flows only alice's and carol's count: the second carries the population's
        // label and the third names a ticker outside the roster. The net is 50 - 20 = 30 shares,
        // stored as 30 / 1024 of the base size.
        engine.book.add_flow("alice", "BBB", Side::buy, 50.0);
        engine.book.add_flow("population:x", "BBB", Side::buy, 70.0);
        engine.book.add_flow("bob", "ZZZ", Side::buy, 70.0);
        engine.book.add_flow("carol", "BBB", Side::sell, 20.0);
        open_minute(engine, c.t);

        ASSERT_EQ(run.states[0].profiles.size(), 2u);
        // AAA had no agent flow, so its profile stays empty instead of becoming a row of zeros. An
        // empty profile means no signal, and it is also much shorter in the flat state.
        EXPECT_TRUE(run.states[0].profiles[0].empty());
        const std::vector<double>& profile = run.states[0].profiles[1];
        ASSERT_EQ(profile.size(), 3 * DETECTOR_BUCKETS);
        std::vector<double> expected(3 * DETECTOR_BUCKETS, 0.0);
        expected[2 * DETECTOR_BUCKETS + c.bucket] = 30.0 / 1024;
        EXPECT_EQ(profile, expected);
        EXPECT_TRUE(run.states[1].profiles.empty()) << "the second detector shares the first's";
    }
}

// The spread limit applies when a trade would enlarge the holding. With a target of 13 shares,
// going from 0 or 5 up to 13 is held back at a limit of 0.1, since 0.15 exceeds it, while going
// from 50 down to 13 trades. An empty profile means a target of 0, so a holding is sold whatever
// the spread.
TEST(Population, DetectorOpensOnlyIntoANarrowSpreadButAlwaysReduces) {
    struct Case {
        const char* name;
        double held;
        double signal_shares;  // the profile's signal, in shares; 0 leaves the profile empty
        double max_spread;
        double orders;
    };
    // The maker quotes this company 0.3% wide, 0.15 of its daily sd of 2%.
    const Case cases[] = {
        {"opening into a narrow enough spread", 0.0, 13.0, 0.2, 1.0},
        {"opening into a wider spread", 0.0, 13.0, 0.1, 0.0},
        {"adding into a wider spread", 5.0, 13.0, 0.1, 0.0},
        {"reducing whatever the spread", 50.0, 13.0, 0.1, 1.0},
        {"an empty profile flattens a holding", 50.0, 0.0, 0.1, 1.0},
        {"an empty profile leaves no holding alone", 0.0, 0.0, 0.2, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA"});
        Participant p = detector("d");
        p.max_spread = c.max_spread;
        // Zero hold and zero lead narrow the signal to the bucket of the current minute, which is
        // bucket 0 here and the only one the profile fills.
        p.hold = 0;
        p.lead = 0;
        PopulationRun& run = install(engine, {p});
        run.last_day = engine.days.elapsed_days;
        run.states[0].position[0] = c.held;
        if (c.signal_shares != 0.0) {
            run.states[0].profiles[0] = profile_with({{0, c.signal_shares / 1024}});
        }
        open_minute(engine, 0);
        EXPECT_EQ(run.states[0].orders, c.orders);
    }
}

TEST(Population, TwoDetectorsShareOneSpreadPerFiveMinuteSlot) {
    struct Case {
        const char* name;
        std::size_t detectors;
        double cached_key;  // NaN: nothing cached
        double orders;      // of the first detector
    };
    // A cached spread of 1e300 in this slot blocks the opening; any other slot's is measured
    // again (0.15 ≤ 0.2).
    const double slot = 3.0 * 78.0 + 1.0;  // day 3, minute 7
    const Case cases[] = {
        {"a fresh cache is measured", 2, NaN, 1.0},
        {"this slot's entry is read", 2, slot, 0.0},
        {"another slot's entry is measured again", 2, slot - 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA"});
        engine.days.elapsed_days = 3;
        Participant first = detector("d1");
        first.max_spread = 0.2;
        first.hold = 0;
        first.lead = 0;
        Participant second = first;
        second.name = "d2";
        PopulationRun& run = install(engine, {first, second});
        run.last_day = engine.days.elapsed_days;
        run.states[0].profiles[0] = profile_with({{1, 13.0 / 1024}});
        ASSERT_EQ(run.spread_cache.size(), 2u);
        // With one name the cache is a spread followed by the slot it was measured in. A spread of
        // 1e300 is far above the limit of 0.2, so the detector trades only if it ignored this
        // entry and measured again.
        run.spread_cache = {1e300, c.cached_key};
        open_minute(engine, 7);
        EXPECT_EQ(run.states[0].orders, c.orders);
        // After the minute the key is the current slot in all three cases, whether the entry was
        // kept or replaced.
        EXPECT_EQ(run.spread_cache[1], slot);
    }

    Engine engine = market({"AAA"});
    // A single detector keeps no cache, as there is nobody to share a measurement with. It
    // measures the spread afresh, which the last test of the suite depends on.
    EXPECT_TRUE(install(engine, {detector("d")}).spread_cache.empty());
}

// Starting a session does three things, checked here on planted values. The history drops its
// oldest close and takes the last recorded price, so 80, 90 and 95 become 90, 95. The crowd's
// exposure grows by its recover value, from 0.25 to 0.75. The detector folds today's flows into
// its means and variances and clears them. All of it must happen once per elapsed day, however
// many minutes are played.
TEST(Population, SessionStartRollsHistoryRegainsExposureAndFoldsProfiles) {
    Engine engine = market({"AAA"});
    Participant d = detector("d");
    d.memory = 1.0;  // today weighs a half
    Participant c = crowd("c");
    c.offset = 29;  // does not act at the minutes below
    PopulationRun& run = install(engine, {trend("t", 2), c, d});
    run.history = {80.0, 90.0};
    run.last_prices = {95.0};
    run.states[1].exposure = 0.25;
    std::vector<double> profile(3 * DETECTOR_BUCKETS, 0.0);
    profile[2 * DETECTOR_BUCKETS + 0] = 2.0;  // today 2 against mean 0, variance 0
    profile[1] = 1.0;
    profile[DETECTOR_BUCKETS + 1] = 1.0;
    profile[2 * DETECTOR_BUCKETS + 1] = 1.0;  // today equal to the mean
    run.states[2].profiles[0] = profile;

    engine.days.elapsed_days = 5;
    open_minute(engine, 1);
    EXPECT_EQ(run.last_day, 5);
    EXPECT_EQ(run.history, (std::vector<double>{90.0, 95.0}));
    EXPECT_EQ(run.states[1].exposure, 0.75);
    const std::vector<double>& folded = run.states[2].profiles[0];
    EXPECT_EQ(folded[0], 1.0);                           // mean 0 + 0.5 × 2
    EXPECT_EQ(folded[DETECTOR_BUCKETS + 0], 1.0);        // 0.5 × (0 + 2 × 0.5 × 2)
    EXPECT_EQ(folded[1], 1.0);                           // no surprise, no move
    EXPECT_EQ(folded[DETECTOR_BUCKETS + 1], 0.5);        // the variance decays
    EXPECT_EQ(folded[2 * DETECTOR_BUCKETS + 0], 0.0);    // today starts over
    EXPECT_EQ(folded[2 * DETECTOR_BUCKETS + 1], 0.0);

    open_minute(engine, 2);  // the same day: no second start
    EXPECT_EQ(run.states[1].exposure, 0.75);
    EXPECT_EQ(run.history, (std::vector<double>{90.0, 95.0}));
    // Sessions are told apart by elapsed_days, not by current_day. If the label were used,
    // relabelling a day would fold the profiles and raise the exposure a second time.
    engine.days.current_day = 6;
    open_minute(engine, 3);  // a new label on the same day: no start either
    EXPECT_EQ(run.last_day, 5);
    EXPECT_EQ(run.states[1].exposure, 0.75);
    engine.days.elapsed_days = 6;
    // Exposure would reach 0.75 + 0.5 = 1.25 and is held at 1. The close entering the history is
    // 100, the price recorded at the end of the previous session's minutes, and no longer the
    // planted 95.
    open_minute(engine, 1);
    EXPECT_EQ(run.states[1].exposure, 1.0) << "capped at a full book";
    EXPECT_EQ(run.history, (std::vector<double>{95.0, 100.0}));
}

TEST(Population, LiquidityLevelFollowsThePricesTheMinutePrinted) {
    Engine engine = market({"AAA", "BBB"});
    Participant l = liquidity("l");
    l.half_life = 1.0;  // each minute's price weighs a half
    // The level starts as NaN, and the first priced minute sets it to that price's log directly
    // instead of averaging with an unknown. BBB at price 0 keeps NaN, since the log of 0 is minus
    // infinity and would spoil later averages.
    PopulationRun& run = install(engine, {l});
    EXPECT_TRUE(std::isnan(run.states[0].level[0]));
    engine.roster[1].stock.price = 0.0;

    open_minute(engine, 0);
    EXPECT_NEAR(run.states[0].level[0], std::log(100.0), 1e-15);
    EXPECT_TRUE(std::isnan(run.states[0].level[1])) << "no price, no level";
    EXPECT_EQ(run.last_prices, (std::vector<double>{100.0, 0.0}));

    engine.roster[0].stock.price = 121.0;
    // Called without a step to show that the level moves at the end of the minute, on the price
    // the minute ended with. The average of log 100 and log 121 is the log of the square root of
    // 12100, which is 110. The tolerances allow for rounding in the logarithms.
    qv::population_end_of_minute(engine, MarketStatus::open);
    EXPECT_NEAR(run.states[0].level[0], std::log(110.0), 1e-14);  // halfway in logs
    EXPECT_EQ(run.last_prices[0], 121.0);
}

// Follows one crowd through a loss that exceeds its stop. Minute 0 is one of its acting minutes:
// it takes a sample, books the loss, drops its exposure to 0 and so trades toward a flat book. The
// new session then gives back half the exposure, while minute 1 is not an acting minute and
// changes nothing else.
TEST(Population, CrowdStoppedOutTradesTowardFlatAndRegainsExposure) {
    Engine engine = market({"AAA", "BBB"}, 10000.0);
    Participant c = crowd("c");
    c.stop = 0.0001;
    c.rate = 1.0;
    PopulationRun& run = install(engine, {c});
    // A session start in this minute would run the recovery as well as the stop. Marking the day
    // as started keeps it to the next day, where it is checked by itself.
    run.last_day = engine.days.elapsed_days;
    // After this minute's sample AAA has risen 80% over the window and BBB not at all, so
    // AAA is the long and BBB the short; AAA fell from 100 to 90 since the last sample.
    run.states[0].window = {40.0, 50.0, 100.0, 100.0, 100.0, 100.0};
    run.states[0].position = {100.0, -100.0};
    engine.roster[0].stock.price = 90.0;

    open_minute(engine, 0);
    // A reference and not a copy, so the last check reads the exposure after the second day's
    // minute.
    const qv::ParticipantState& state = run.states[0];
    EXPECT_EQ(state.window, (std::vector<double>{50.0, 100.0, 90.0, 100.0, 100.0, 100.0}));
    // price_pnl = 100 × (90 − 100) = −1000 exceeds 0.0001 × (90 + 100) × 10000 = 190.
    EXPECT_EQ(state.price_pnl, -1000.0);
    // The stop also resets the peak to the current profit of -1000, so the next loss is measured
    // from there. If the peak stayed higher, the same old loss would stop the crowd again as soon
    // as it regained exposure. The two orders are the sale of 100 AAA and the purchase of 100 BBB.
    EXPECT_EQ(state.exposure, 0.0);
    EXPECT_EQ(state.peak, -1000.0);
    EXPECT_EQ(state.stops, 1.0);
    EXPECT_EQ(state.orders, 2.0);
    EXPECT_EQ(state.position, (std::vector<double>{0.0, 0.0}));

    engine.days.elapsed_days = 1;
    open_minute(engine, 1);
    EXPECT_EQ(state.exposure, 0.5);
}

// Gives each name its own recognisable values, then moves the run to another roster. CCC goes from
// place 2 to 0, AAA from 0 to 1, BBB leaves and DDD is new. Rows must follow the ticker and not
// the index, or a holding would pass to another company.
TEST(Population, AlignKeepsKeptNamesAndStartsNewOnesFresh) {
    Engine engine = market({"AAA", "BBB", "CCC"});
    PopulationRun& run = install(engine, {trend("t", 2), liquidity("l"), crowd("c")});
    for (std::size_t j = 0; j < 3; ++j) {
        const double v = static_cast<double>(j + 1);
        run.last_prices[j] = 10.0 * v;
        run.history[2 * j] = run.history[2 * j + 1] = 20.0 * v;
        run.states[0].position[j] = v;
        run.states[1].level[j] = v;
        for (std::size_t k = 0; k < 3; ++k) run.states[2].window[3 * j + k] = 30.0 * v;
    }

    Engine next = market({"CCC", "AAA", "DDD"});
    next.roster[2].stock.price = 77.0;
    run.align(next.roster);
    EXPECT_EQ(run.roster, (std::vector<std::string>{"CCC", "AAA", "DDD"}));
    // The new name takes its own current price as its last price, so its next session's close is
    // known. Its past closes, level and window samples are NaN, because it has no record to trade
    // on, and its position is 0.
    EXPECT_EQ(run.last_prices, (std::vector<double>{30.0, 10.0, 77.0}));
    EXPECT_EQ(run.history[0], 60.0);
    EXPECT_EQ(run.history[2], 20.0);
    EXPECT_TRUE(std::isnan(run.history[4]) && std::isnan(run.history[5]));
    EXPECT_EQ(run.states[0].position, (std::vector<double>{3.0, 1.0, 0.0}));
    EXPECT_EQ(run.states[0].cash.size(), 3u);
    EXPECT_TRUE(run.states[0].level.empty()) << "a trend keeps no level";
    EXPECT_EQ(run.states[1].level[0], 3.0);
    EXPECT_TRUE(std::isnan(run.states[1].level[2]));
    // Window rows are three samples long, so index 0 is CCC's first sample, 3 is AAA's first and 8
    // is DDD's last.
    EXPECT_EQ(run.states[2].window[0], 90.0);
    EXPECT_EQ(run.states[2].window[3], 30.0);
    EXPECT_TRUE(std::isnan(run.states[2].window[8]));
}

// ---- Installation ---------------------------------------------------------------------------

TEST(PopulationInstall, RefusesEachFaultWithItsText) {
    using Edit = void (*)(Participant&);
    struct Case {
        const char* name;
        Participant (*make)(const char*);
        Edit edit;
        const char* text;  // nullptr: accepted
    };
    // Wrapped in lambdas to fit the function pointer in Case. The address of trend itself would
    // not convert, because its type still has the second parameter even though that has a default.
    // The edits convert too, as they capture nothing.
    const auto make_trend = [](const char* n) { return trend(n); };
    const auto make_liquidity = [](const char* n) { return liquidity(n); };
    const auto make_detector = [](const char* n) { return detector(n); };
    const auto make_crowd = [](const char* n) { return crowd(n); };
    // Pairs sit on both sides of many limits, and a null text marks the accepted side. A crowd
    // lookback of 23400 is 60 × 390 and 780 intervals; 23430 is still a whole 781 intervals but
    // exceeds the cap, and 45 is one and a half intervals. The NaN cases matter because
    // comparisons with NaN are false, so a check written as "refuse if below" would let it
    // through.
    const Case cases[] = {
        {"empty name", make_trend, [](Participant& p) { p.name = ""; },
         "a participant's name is non-empty with no spaces, got \"\""},
        {"space", make_trend, [](Participant& p) { p.name = "a b"; },
         "a participant's name is non-empty with no spaces, got \"a b\""},
        {"tab", make_trend, [](Participant& p) { p.name = "a\tb"; },
         "a participant's name is non-empty with no spaces, got \"a\\tb\""},
        {"no-break space", make_trend, [](Participant& p) { p.name = "a\u00a0b"; },
         "a participant's name is non-empty with no spaces, got \"a\u00a0b\""},
        {"ideographic space", make_trend, [](Participant& p) { p.name = "a\u3000b"; },
         "a participant's name is non-empty with no spaces, got \"a\u3000b\""},
        {"next line", make_trend, [](Participant& p) { p.name = "a\u0085b"; },
         "a participant's name is non-empty with no spaces, got \"a\\u{85}b\""},
        {"accented name", make_trend, [](Participant& p) { p.name = "z\u00e9ro"; }, nullptr},
        {"name checked first", make_trend,
         [](Participant& p) {
             // Two faults at once, so the text shows which check comes first. The name has to come
             // first because the later messages begin with it.
             p.name = " ";
             p.size = 0.0;
         },
         "a participant's name is non-empty with no spaces, got \" \""},
        {"size 0", make_trend, [](Participant& p) { p.size = 0.0; },
         "x: size and rate must be finite and above zero"},
        {"rate NaN", make_trend, [](Participant& p) { p.rate = NaN; },
         "x: size and rate must be finite and above zero"},
        {"size infinite", make_trend, [](Participant& p) { p.size = INF; },
         "x: size and rate must be finite and above zero"},
        {"interval 0", make_trend, [](Participant& p) { p.interval = 0; },
         "x: interval must be 1 to 390 ticks"},
        {"interval 391", make_trend, [](Participant& p) { p.interval = 391; },
         "x: interval must be 1 to 390 ticks"},
        {"band 1", make_trend, [](Participant& p) { p.band = 1.0; }, "x: band must be in [0, 1)"},
        {"band negative", make_trend, [](Participant& p) { p.band = -0.1; },
         "x: band must be in [0, 1)"},
        {"band NaN", make_trend, [](Participant& p) { p.band = NaN; },
         "x: band must be in [0, 1)"},
        {"band 0", make_trend, [](Participant& p) { p.band = 0.0; }, nullptr},
        {"lookback 0", make_trend, [](Participant& p) { p.lookback = 0; },
         "x: lookback must be 1 to 60 sessions"},
        {"lookback 61", make_trend, [](Participant& p) { p.lookback = 61; },
         "x: lookback must be 1 to 60 sessions"},
        {"lookback 60", make_trend, [](Participant& p) { p.lookback = 60; }, nullptr},
        {"scale 0", make_trend, [](Participant& p) { p.scale = 0.0; },
         "x: scale must be finite and above zero"},
        {"half_life infinite", make_liquidity, [](Participant& p) { p.half_life = INF; },
         "x: half_life and scale must be finite and above zero"},
        {"liquidity scale negative", make_liquidity, [](Participant& p) { p.scale = -1.0; },
         "x: half_life and scale must be finite and above zero"},
        {"vix_calm equal to vix_stress", make_liquidity,
         [](Participant& p) { p.vix_calm = p.vix_stress; }, "x: vix_calm must be below vix_stress"},
        {"vix_stress NaN", make_liquidity, [](Participant& p) { p.vix_stress = NaN; },
         "x: vix_calm must be below vix_stress"},
        {"max_spread 0", make_detector, [](Participant& p) { p.max_spread = 0.0; },
         "x: max_spread must be finite and above zero"},
        {"memory NaN", make_detector, [](Participant& p) { p.memory = NaN; },
         "x: memory must be finite and above zero"},
        {"bucket 0", make_detector, [](Participant& p) { p.bucket = 0; },
         "x: bucket must be 1 to 390 ticks"},
        {"bucket 391", make_detector, [](Participant& p) { p.bucket = 391; },
         "x: bucket must be 1 to 390 ticks"},
        {"bucket 390 whatever lead and hold", make_detector,
         [](Participant& p) {
             // The sum of lead and hold must be below 390 less the bucket. For a bucket of 390
             // that bound is 0, and even a sum of 0 is not below it.
             p.bucket = 390;
             p.lead = 0;
             p.hold = 0;
         },
         "x: lead and hold together must be shorter than a session less one bucket"},
        {"lead 4294967295 with hold 1", make_detector,
         [](Participant& p) {
             // In 32 bits 4294967295 + 1 wraps to 0, which would pass the limit. The refusal shows
             // that the sum is taken without wrapping.
             p.lead = 4294967295u;
             p.hold = 1;
         },
         "x: lead and hold together must be shorter than a session less one bucket"},
        {"lead and hold 385 with bucket 5", make_detector,
         [](Participant& p) {
             // 381 + 4 = 385 equals the bound 390 - 5 and is refused; the next case, with 384, is
             // the longest accepted.
             p.lead = 381;
             p.hold = 4;
         },
         "x: lead and hold together must be shorter than a session less one bucket"},
        {"lead and hold 384 with bucket 5", make_detector,
         [](Participant& p) {
             p.lead = 380;
             p.hold = 4;
         },
         nullptr},
        {"crowd interval 7", make_crowd, [](Participant& p) { p.interval = 7; },
         "x: a crowd's interval must divide the session's 390 ticks"},
        {"crowd lookback 23400", make_crowd, [](Participant& p) { p.lookback = 23400; }, nullptr},
        {"crowd lookback 23430", make_crowd, [](Participant& p) { p.lookback = 23430; },
         "x: a crowd's lookback is a whole number of intervals, at most 60 sessions of 390 "
         "ticks"},
        {"crowd lookback not a whole number of intervals", make_crowd,
         [](Participant& p) { p.lookback = 45; },
         "x: a crowd's lookback is a whole number of intervals, at most 60 sessions of 390 "
         "ticks"},
        {"crowd lookback 0", make_crowd, [](Participant& p) { p.lookback = 0; },
         "x: a crowd's lookback is a whole number of intervals, at most 60 sessions of 390 "
         "ticks"},
        {"top_k 0", make_crowd, [](Participant& p) { p.top_k = 0; },
         "x: top_k must be at least 1"},
        {"offset at the interval", make_crowd, [](Participant& p) { p.offset = 30; },
         "x: offset must be below the interval"},
        {"stop negative", make_crowd, [](Participant& p) { p.stop = -0.5; },
         "x: stop must be finite and not negative"},
        {"stop infinite", make_crowd, [](Participant& p) { p.stop = INF; },
         "x: stop must be finite and not negative"},
        {"recover 0", make_crowd, [](Participant& p) { p.recover = 0.0; },
         "x: recover must be above 0 and at most 1"},
        {"recover above 1", make_crowd, [](Participant& p) { p.recover = 1.5; },
         "x: recover must be above 0 and at most 1"},
        {"recover NaN", make_crowd, [](Participant& p) { p.recover = NaN; },
         "x: recover must be above 0 and at most 1"},
        {"recover 1", make_crowd, [](Participant& p) { p.recover = 1.0; }, nullptr},
        {"a second participant named alike", make_crowd, [](Participant& p) { p.name = "ab"; },
         "two participants are named \"ab\""},
        {"names are case-sensitive", make_crowd, [](Participant& p) { p.name = "AB"; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = market({"AAA"});
        // A population is already in place, so a refusal can be seen to leave it whole: the
        // fingerprint, the first participant and the state bits must all be the old ones. An
        // installer that replaced participants before checking the last of them would fail here.
        install(engine, {liquidity("held")});
        const std::vector<std::uint64_t> before = flat_bits(engine);
        Participant p = c.make("x");
        c.edit(p);
        const std::optional<qv::Refusal> refused =
            qv::set_population(engine, PopulationSpec{"next", {trend("ab"), p}});
        if (c.text == nullptr) {
            EXPECT_FALSE(refused.has_value()) << refused->text;
            EXPECT_EQ(engine.population->fingerprint, "next");
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text, c.text);
        EXPECT_EQ(refused->kind, qv::RefusalKind::validation);
        EXPECT_EQ(engine.population->fingerprint, "fp");
        EXPECT_EQ(engine.population->participants[0].name, "held");
        EXPECT_EQ(flat_bits(engine), before);
    }

    Engine engine = market({"AAA"});
    const std::optional<qv::Refusal> refused = qv::set_population(engine, PopulationSpec{"fp", {}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, "a population needs at least one participant");
    EXPECT_FALSE(engine.population.has_value());
}

// Detectors share profiles only when their profile settings are exactly alike. The next double
// above 5.0 is enough to give d3 its own, and d4 differs in its bucket.
TEST(PopulationInstall, SharesProfilesAndStartsCrowdsFullyExposed) {
    Engine engine = market({"AAA", "BBB"});
    Participant d3 = detector("d3");
    d3.memory = std::nextafter(5.0, 6.0);
    Participant d4 = detector("d4");
    d4.bucket = 10;
    const std::string fingerprint = "pop \xE2\x98\x83 v1";
    ASSERT_FALSE(qv::set_population(engine, PopulationSpec{fingerprint,
                                                           {detector("d1"), trend("t", 3),
                                                            detector("d2"), d3, d4, crowd("c"),
                                                            trend("r", 7)}}));
    const PopulationRun& run = *engine.population;
    EXPECT_EQ(run.fingerprint, fingerprint);
    // Each entry is the index of the participant whose profiles are used. The second detector, at
    // index 2, points to 0; the others point to themselves, including those that have no profiles.
    EXPECT_EQ(run.profile_owner, (std::vector<std::size_t>{0, 1, 0, 3, 4, 5, 6}));
    // The largest trend lookback sets how many closes are kept per name, so 7 wins over 3 and the
    // history has 2 × 7 = 14 values. The crowd's lookback of 60 does not count, since it is in
    // minutes and has its own window.
    EXPECT_EQ(run.width, 7u);
    EXPECT_FALSE(run.last_day.has_value());
    EXPECT_EQ(run.labels[5], "population:c");
    EXPECT_EQ(run.roster, (std::vector<std::string>{"AAA", "BBB"}));
    EXPECT_EQ(run.last_prices, (std::vector<double>{100.0, 100.0}));
    EXPECT_EQ(run.history.size(), 14u);
    EXPECT_EQ(run.spread_cache.size(), 4u);
    const std::size_t profiles[] = {2, 0, 0, 2, 2, 0, 0};
    for (std::size_t i = 0; i < run.states.size(); ++i) {
        SCOPED_TRACE(i);
        const qv::ParticipantState& state = run.states[i];
        EXPECT_EQ(state.profiles.size(), profiles[i]);
        EXPECT_EQ(state.position, (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(state.exposure, i == 5 ? 1.0 : 0.0);
        EXPECT_EQ(state.window.size(), i == 5 ? 6u : 0u);
        EXPECT_EQ(state.peak + state.stops + state.price_pnl + state.orders, 0.0);
    }
}

// ---- Flat state -----------------------------------------------------------------------------

TEST(PopulationFlat, RoundTripsEveryKindBitForBit) {
    Engine engine = market({"AAA", "BBB", "CCC"});
    install(engine, every_kind());
    // 65 minutes take the crowd through its acting minutes 0, 30 and 60, enough to fill its three
    // samples. Flows and price moves rotate over the names so that the rows differ and a swapped
    // row would show.
    for (std::uint32_t t = 0; t < 65; ++t) {
        engine.book.add_flow("alice", t % 2 == 0 ? "AAA" : "BBB", Side::buy, 40.0 + t);
        engine.roster[t % 3].stock.price *= t % 2 == 0 ? 1.01 : 0.995;
        open_minute(engine, t);
        // The population's minute leaves flows in the book. Without clearing them, the detector
        // would count the earlier minutes' flows again.
        engine.book.flows.clear();
    }
    const std::vector<double> flat = to_flat(*engine.population);
    // Guards the test itself: if nobody had traded, the round trip would mostly compare zeros.
    ASSERT_GT(engine.population->states[0].orders + engine.population->states[1].orders, 0.0);

    Engine restored = market({"AAA", "BBB", "CCC"});
    // The flat vector holds state but no participant settings, so the same population has to be
    // installed before it is read back.
    install(restored, every_kind());
    ASSERT_FALSE(qv::set_population_state(restored, flat));
    EXPECT_EQ(flat_bits(restored), bits(flat));
    EXPECT_EQ(restored.population->last_day, engine.population->last_day);
}

TEST(PopulationFlat, CarriesTheSharedBlockOnlyWithTwoDetectors) {
    Engine engine = market({"AAA", "BBB"});
    // Header 5, prices 2; a detector: orders 1, four arrays 4 × 3, level 1, profile count 1
    // and two empty profiles 2.
    install(engine, {detector("d1")});
    // An array is written as its length followed by its values, 3 numbers for two names, and an
    // empty profile is a lone 0. The detector therefore takes 1 + 12 + 1 + 1 + 2 = 17, and with
    // the header and prices that makes 24.
    EXPECT_EQ(to_flat(*engine.population).size(), 24u);

    // The shared block's 4 values follow the prices; the second detector has no profiles.
    install(engine, {detector("d1"), detector("d2")});
    const std::vector<double> flat = to_flat(*engine.population);
    ASSERT_EQ(flat.size(), 5u + 2u + 4u + 17u + 15u);
    EXPECT_TRUE(std::isnan(flat[7]) && std::isnan(flat[10]));
    EXPECT_EQ(flat.back(), 0.0) << "the second detector's profile count";
}

TEST(PopulationFlat, RefusesEachMalformedVectorAndChangesNothing) {
    // Two names; trend (width 2), liquidity, one detector, crowd (window 2 × 3). Offsets:
    // header 0-4, prices 5-6, history 7-10, trend 11-25, liquidity 26-42, detector 43-59,
    // crowd 60-85.
    Engine engine = market({"AAA", "BBB"});
    install(engine, {trend("t", 2), liquidity("l"), detector("d"), crowd("c")});
    // Playing a minute sets last_day, so the vector says that a marker is held. Otherwise value 4
    // would not be read and the marker cases would all be accepted.
    open_minute(engine, 0);
    const std::vector<double> good = to_flat(*engine.population);
    ASSERT_EQ(good.size(), 86u);

    struct Case {
        const char* name;
        std::size_t index;  // the value changed; SIZE_MAX changes the length instead
        double value;       // or the new length
        const char* reason;  // nullptr: accepted
    };
    constexpr std::size_t LENGTH = SIZE_MAX;
    // Offsets follow from the layout. The trend starts with its order count at 11, then has
    // lengths at 12, 15, 18 and 21, its level length at 24 and its profile count at 25. The
    // detector's two profile lengths are at 58 and 59, and a valid one is 0 or 3 × 78 = 234. The
    // crowd's window length, 6, is at 75. Doubles are spaced 2048 apart just above 2^63, so
    // 9223372036854777856 is the first value past the marker's range.
    const Case cases[] = {
        {"fewer than five values", LENGTH, 4, "too short"},
        {"one value short", LENGTH, 85, "too short"},
        {"one value over", LENGTH, 87, "too long"},
        {"layout 2", 0, 2.0, "unknown layout version"},
        {"layout NaN", 0, NaN, "unknown layout version"},
        {"three names", 1, 3.0, "the name count does not match the tickers"},
        {"a fractional name count", 1, 2.5, "the name count does not match the tickers"},
        {"a NaN name count", 1, NaN, "the name count does not match the tickers"},
        {"a negative name count", 1, -2.0, "the name count does not match the tickers"},
        {"a huge name count", 1, 1e300, "the name count does not match the tickers"},
        {"depth 3", 2, 3.0, "the close depth does not match this population"},
        {"a NaN marker", 4, NaN, "the marker is out of range"},
        {"a marker of 2^63, the largest day rounded", 4, 9223372036854775808.0, nullptr},
        {"a marker above 2^63", 4, 9223372036854777856.0, "the marker is out of range"},
        {"a marker below -2^63", 4, -1e19, "the marker is out of range"},
        {"a fractional marker truncates", 4, 2.7, nullptr},
        {"an unheld marker is not read", 3, 0.5, nullptr},
        {"the trend's position one long", 12, 3.0, "an array's length does not match this "
                                                   "population and roster"},
        {"a NaN array length", 15, NaN, "an array's length does not match this population and "
                                        "roster"},
        {"a fractional array length", 18, 1.5, "an array's length does not match this "
                                               "population and roster"},
        {"a trend with levels", 24, 2.0, "an array's length does not match this population and "
                                         "roster"},
        {"a liquidity participant without levels", 39, 0.0, "an array's length does not match "
                                                            "this population and roster"},
        {"a trend with profiles", 25, 2.0, "the detector's profiles do not match this population "
                                           "and roster"},
        {"a detector with one profile", 57, 1.0, "the detector's profiles do not match this "
                                                 "population and roster"},
        {"a NaN profile length", 58, NaN, "a detector profile has the wrong length"},
        {"a short profile", 58, 233.0, "a detector profile has the wrong length"},
        {"a full profile past the end", 59, 234.0, "too short"},
        {"a crowd window one short", 75, 5.0, "a crowd's prices do not match this population and "
                                              "roster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> flat = good;
        if (c.index == LENGTH) {
            flat.resize(static_cast<std::size_t>(c.value), 0.0);
        } else {
            flat[c.index] = c.value;
        }
        // Each vector is tried on a copy, so an accepted case does not change the starting state
        // of the next one. The bits compared after a refusal show that nothing is written before
        // the whole vector has been checked.
        Engine copy = engine;
        const std::vector<std::uint64_t> before = flat_bits(copy);
        const std::optional<qv::Refusal> refused = qv::set_population_state(copy, flat);
        if (c.reason == nullptr) {
            EXPECT_FALSE(refused.has_value()) << refused->text;
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text,
                  std::string("snapshot field population.state is malformed: ") + c.reason);
        EXPECT_EQ(flat_bits(copy), before);
    }

    std::vector<double> marked = good;
    // The cases above only show that these markers are accepted; here the resulting day is read.
    // 2.7 is cut to 2. The largest 64-bit day, 2^63 - 1, has no exact double and is written as
    // 2^63, which does not fit back into the type, so reading it has to yield the maximum.
    marked[4] = 2.7;
    ASSERT_FALSE(qv::set_population_state(engine, marked));
    EXPECT_EQ(engine.population->last_day, 2);
    marked[4] = 9223372036854775808.0;
    ASSERT_FALSE(qv::set_population_state(engine, marked));
    EXPECT_EQ(engine.population->last_day, std::numeric_limits<std::int64_t>::max());

    // Five values naming no names still owe every participant's state.
    const std::optional<qv::Refusal> empty =
        qv::set_population_state(engine, {}, std::vector<double>{1.0, 0.0, 2.0, 0.0, 0.0});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->text, "snapshot field population.state is malformed: too short");

    Engine bare = market({"AAA"});
    const std::optional<qv::Refusal> none = qv::set_population_state(bare, good);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->text, "this engine holds no population");
    EXPECT_FALSE(bare.population.has_value());
}

// Saves and restores in the middle of a five-minute slot. The cached spread has to travel with the
// state: with two detectors, a restored run that measured again would find 0.075 and trade at
// minute 6, while the uninterrupted run still waits on 0.15.
TEST(PopulationFlat, RestoredInsideASpreadSlotContinuesBitForBit) {
    struct Case {
        const char* name;
        std::size_t detectors;
        double orders_at_six;  // the first detector's orders after minute 6
    };
    // At minute 5 the spread is 0.15 daily sds, above the 0.1 allowed; at minute 6 the sd has
    // doubled and it is 0.075. One detector measures again and opens; two read the slot's
    // cached 0.15 and wait, restored or not.
    const Case cases[] = {{"one detector", 1, 1.0}, {"two detectors", 2, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Participant d = detector("d1");
        d.max_spread = 0.1;
        d.hold = 0;
        d.lead = 0;
        std::vector<Participant> participants{d};
        if (c.detectors == 2) {
            participants.push_back(d);
            participants.back().name = "d2";
        }
        Engine engine = market({"AAA"});
        PopulationRun& run = install(engine, participants);
        run.last_day = engine.days.elapsed_days;
        run.states[0].profiles[0] = profile_with({{1, 13.0 / 1024}});
        open_minute(engine, 5);
        ASSERT_EQ(run.states[0].orders, 0.0);
        // Doubles the daily sd from 0.02 to 0.04, since the square root of 0.0016 is 0.04. The
        // same 0.3% spread is then half as wide in daily sds.
        engine.roster[0].stock.garch_variance = 0.0016;

        Engine restored = engine;
        // The copy brings the prices, the variance and the book along. Dropping its population and
        // installing a new one makes sure that whatever the restored run knows came through the
        // flat vector.
        restored.population.reset();
        install(restored, participants);
        ASSERT_FALSE(qv::set_population_state(restored, to_flat(*engine.population)));

        // Minutes 6 to 9 lie in the same slot as minute 5, so the entry cached there stays valid
        // to the end. Comparing after each minute shows where two runs first part, not just that
        // they did.
        for (std::uint32_t t = 6; t < 10; ++t) {
            open_minute(engine, t);
            open_minute(restored, t);
            if (t == 6) {
                EXPECT_EQ(engine.population->states[0].orders, c.orders_at_six);
            }
            EXPECT_EQ(flat_bits(restored), flat_bits(engine)) << "minute " << t;
        }
        // Equal state does not prove equal orders, so the flows queued in the two books are
        // compared as well. The length comes first and is an ASSERT, because the loop indexes both
        // books by the first one's size.
        ASSERT_EQ(restored.book.flows.size(), engine.book.flows.size());
        for (std::size_t k = 0; k < engine.book.flows.size(); ++k) {
            EXPECT_EQ(restored.book.flows[k].agent, engine.book.flows[k].agent);
            EXPECT_EQ(restored.book.flows[k].bought, engine.book.flows[k].bought);
        }
    }
}
