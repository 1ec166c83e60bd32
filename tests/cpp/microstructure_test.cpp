/*
 * Runs qv::settle_inner on small books whose fills can be worked out by hand. The maker's ladder
 * is quoted around the view's price, the waiting agent orders then trade in the order given, and
 * four chunks of flow follow, each choosing its side with one uniform; the last fill sets the
 * printed price. Most tests go through settle, which supplies the uniforms and returns the
 * settlement with the agents' fills. Tests that count draws or compare live with predrawn ones
 * call settle_inner directly. Many expected prices and volumes are compared exactly, so a change
 * to the ladder, the matching order or the chunk size shows up here.
 */
#include "microstructure.h"

#include "market/price_model.h"
#include "market_maker.h"
#include "order_book.h"
#include "rng.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace qv {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in namespace qv
// with the type. It makes a failed comparison of fill vectors readable.
void PrintTo(const SettledAgentFill& fill, std::ostream* out) {
    *out << "{" << fill.agent << ", " << fill.order_id << ", " << fill.counterparty << ", "
         << fill.price << ", " << fill.quantity << ", " << side_name(fill.side) << ", "
         << (fill.taker ? "taker" : "maker") << "}";
}

}  // namespace qv

namespace {

using qv::Counting;
using qv::GameRng;
using qv::PredrawnUniforms;
using qv::RestingOrder;
using qv::SettledAgentFill;
using qv::Settlement;
using qv::SettleOptions;
using qv::Side;
using qv::market::MicroView;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A company at 100 quoting one share a level: no capitalisation puts it in the 30 bp tier, so
// its ladder is 99.85, 99.70, ... against 100.15, 100.30, ... (0.15 apart).
MicroView company(double price = 100.0) { return qv::test::plain_company(price); }

// The same ladder prices with 10,000 shares at the best level: small flows never run it dry.
MicroView deep_company() {
    MicroView view = company();
    // One quote unit is a hundredth of avg_volume, so 1e6 makes it 10,000 shares.
    view.avg_volume = 1e6;
    return view;
}

SettleOptions plain_options() {
    return SettleOptions{.bias = std::nullopt, .vix = 15.0, .blend = 0.0, .exponent = 0.0};
}

// One uniform for each of the four chunks. With u = 0.0 each chunk buys at any valid buy
// probability, as that is at least 0.05; with u = 0.9 each sells at even odds.
PredrawnUniforms all(double u) { return PredrawnUniforms({u, u, u, u}); }

struct Settled {
    Settlement settlement;
    std::vector<SettledAgentFill> fills;
};

// The start price comes from view, while model_price is where the model wants the price to go. The
// uniforms are taken by value, so each call works on its own set and a caller's copy is untouched.
// With resting left out, only the flow trades with the maker.
Settled settle(const MicroView& view, double model_price, double flow, PredrawnUniforms uniforms,
               std::span<const RestingOrder> resting = {},
               const SettleOptions& options = plain_options()) {
    Settled run{};
    run.settlement =
        qv::settle_inner(view, options, resting, uniforms, &run.fills, model_price, flow);
    return run;
}

// Stricter than ==, which treats 0.0 and -0.0 as equal, and also able to match two NaNs, provided
// their bits agree.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_same(const Settlement& a, const Settlement& b) {
    EXPECT_TRUE(same_bits(a.price, b.price)) << a.price << " vs " << b.price;
    EXPECT_TRUE(same_bits(a.volume, b.volume)) << a.volume << " vs " << b.volume;
    EXPECT_TRUE(same_bits(a.maker_fill, b.maker_fill)) << a.maker_fill << " vs " << b.maker_fill;
    EXPECT_TRUE(same_bits(a.shock, b.shock)) << a.shock << " vs " << b.shock;
    EXPECT_TRUE(same_bits(a.absorbed, b.absorbed)) << a.absorbed << " vs " << b.absorbed;
    EXPECT_EQ(a.traded, b.traded);
}

// Counts an agent's purchases or sales against the maker's quotes, leaving out trades between
// agents and fills of resting orders. One fill is recorded per level, so for a single sweeping
// order this is the number of levels it took.
std::size_t maker_takes(const std::vector<SettledAgentFill>& fills) {
    std::size_t count = 0;
    for (const SettledAgentFill& fill : fills)
        if (fill.taker && fill.counterparty == "mm") ++count;
    return count;
}

// ---- decompose ----

TEST(Microstructure, DecomposeSplitsTheLogReturnAtTheModelPrice) {
    constexpr double LN2 = 0.6931471805599453;
    struct Case {
        const char* name;
        double start, model, print;
        double shock, absorbed;
    };
    // The shock is ln(model / start) and the absorbed part ln(print / model), so the two add up to
    // the whole log return. For 2, 1, 2 that is ln(1/2) and ln(2/1), which cancel. A zero price
    // gives an infinity on the side where it enters, and a negative ratio or zero over zero gives
    // NaN.
    const Case cases[] = {
        {"no move is exactly zero twice", 100, 100, 100, 0.0, 0.0},
        {"model doubles, print doubles again", 1, 2, 4, LN2, LN2},
        {"model halves, print returns to start", 2, 1, 2, -LN2, LN2},
        {"model price zero", 100, 0, 5, -INF, INF},
        {"print zero", 100, 50, 0, -LN2, -INF},
        {"start zero", 0, 5, 5, INF, 0.0},
        {"negative model price", 100, -5, 5, NaN, NaN},
        {"zero over zero", 0, 0, 0, NaN, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::ReturnSplit split = qv::decompose(c.start, c.model, c.print);
        // NaN gets its own test because the sign and payload of a computed NaN are not fixed, so a
        // bit comparison could fail on a right answer.
        EXPECT_TRUE(same_bits(split.shock, c.shock) ||
                    (std::isnan(c.shock) && std::isnan(split.shock)))
            << split.shock;
        EXPECT_TRUE(same_bits(split.absorbed, c.absorbed) ||
                    (std::isnan(c.absorbed) && std::isnan(split.absorbed)))
            << split.absorbed;
    }
}

// ---- The flow's sides ----

TEST(Microstructure, BuyProbabilityIsHeldBetweenFiveAndNinetyFivePercent) {
    struct Case {
        const char* name;
        double model;  // start is 100
        std::optional<double> bias;
        double expected;  // NaN: NaN
    };
    // The rows follow 0.5 + 40 * (model / start - 1) + 10 * bias, held to the range 0.05 to 0.95.
    // At 101 with bias -0.04 that is 0.5 + 0.4 - 0.4 = 0.5; at 110 it is 0.5 + 4 = 4.5, cut to
    // 0.95. The limits apply to the sum, not to each term.
    const Case cases[] = {
        {"model at start: even odds", 100, std::nullopt, 0.5},
        {"0.5% up adds 0.2", 100.5, std::nullopt, 0.7},
        {"bias 0.02 adds 0.2", 100, 0.02, 0.7},
        {"1% up offset by bias -0.04", 101, -0.04, 0.5},
        {"10% up is 4.5, held at 0.95", 110, std::nullopt, 0.95},
        {"10% up with bias -0.1 is 3.5, held at 0.95", 110, -0.1, 0.95},
        {"bias -0.1 at start is -0.5, held at 0.05", 100, -0.1, 0.05},
        {"10% down is -3.5, held at 0.05", 90, std::nullopt, 0.05},
        {"NaN bias stays NaN", 100, NaN, NaN},
        {"NaN model price stays NaN", NaN, std::nullopt, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double p = qv::flow_buy_probability(100.0, c.model, c.bias);
        // NaN needs its own branch, since EXPECT_DOUBLE_EQ fails for NaN on either side.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(p)) << p;
        } else {
            EXPECT_DOUBLE_EQ(p, c.expected);
        }
    }
}

TEST(Microstructure, ChunkBuysOnlyWhenItsUniformIsBelowTheBuyProbability) {
    // Four one-share chunks against a deep book: the maker's net is -4 when all buy, +4 when
    // all sell.
    struct Case {
        const char* name;
        double model;
        std::optional<double> bias;
        double u;
        bool buys;
    };
    // std::nextafter gives the largest double below the limit, so each pair of rows pins a strict
    // less-than: one step below buys, equality sells. A comparison with NaN is false, which is why
    // NaN odds sell even when the uniform is 0.
    const Case cases[] = {
        {"even odds, just below a half", 100, std::nullopt, std::nextafter(0.5, 0.0), true},
        {"even odds, exactly a half", 100, std::nullopt, 0.5, false},
        {"held at 0.95, just below", 110, std::nullopt, std::nextafter(0.95, 0.0), true},
        {"held at 0.95, exactly 0.95", 110, std::nullopt, 0.95, false},
        {"held at 0.05, just below", 90, std::nullopt, std::nextafter(0.05, 0.0), true},
        {"held at 0.05, exactly 0.05", 90, std::nullopt, 0.05, false},
        {"NaN odds sell even at zero", 100, NaN, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettleOptions options = plain_options();
        options.bias = c.bias;
        // A flow of 4 makes four chunks of one share, and one uniform value for all sends them the
        // same way. maker_fill is the maker's net change in shares, so it goes down when the flow
        // buys.
        const Settled run = settle(deep_company(), c.model, 4.0, all(c.u), {}, options);
        EXPECT_EQ(run.settlement.maker_fill, c.buys ? -4.0 : 4.0);
        EXPECT_EQ(run.settlement.price, c.buys ? 100.15 : 99.85);
    }
}

// ---- Exits before the book trades ----

TEST(Microstructure, EarlyExitsPrintTheModelPriceAndDrawNothing) {
    // Fields are order id, agent, limit price, quantity and side. At a start of 100 this buy would
    // cross the maker's 100.15 ask, so an exit that came after matching would leave fills behind.
    const RestingOrder waiting[] = {{"a1", "alice", 101.0, 5.0, Side::buy}};
    struct Case {
        const char* name;
        double start, model, flow, depth_mult;
    };
    const Case cases[] = {
        {"no flow", 100, 105, 0, 1},
        {"negative flow", 100, 105, -3, 1},
        {"NaN flow", 100, 105, NaN, 1},
        {"model price zero", 100, 0, 10, 1},
        {"NaN model price", 100, NaN, 10, 1},
        {"no start price", 0, 5, 10, 1},
        {"NaN start price", NaN, 5, 10, 1},
        {"depth multiplier 0: an empty book", 100, 105, 10, 0},
        {"negative depth multiplier: an empty book", 100, 105, 10, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameRng rng = GameRng::seeded(42, 54);
        Counting draws(rng);
        SettleOptions options = plain_options();
        options.depth_mult = c.depth_mult;
        std::vector<SettledAgentFill> fills;
        const Settlement s =
            qv::settle_inner(company(c.start), options, waiting, draws, &fills, c.model, c.flow);
        // With no trade the model price is also the print. Computing the split with the same
        // function lets the NaN rows match bit for bit.
        const qv::ReturnSplit split = qv::decompose(c.start, c.model, c.model);
        expect_same(s, Settlement{c.model, 0.0, 0.0, split.shock, split.absorbed, false});
        // A draw taken on an early exit would shift every later number from the same generator, so
        // the count is checked both at the wrapper and at the generator itself.
        EXPECT_EQ(draws.count(), 0u);
        EXPECT_EQ(rng.uniforms(), 0u);
        EXPECT_TRUE(fills.empty());
    }
}

TEST(Microstructure, NoFlowKeepsTheWholeMoveAsShock) {
    const Settled run = settle(company(), 105.0, 0.0, all(0.0));
    EXPECT_EQ(run.settlement.price, 105.0);
    EXPECT_DOUBLE_EQ(run.settlement.shock, 0.04879016416943205);  // ln 1.05
    EXPECT_EQ(run.settlement.absorbed, 0.0);
    EXPECT_FALSE(run.settlement.traded);
}

// ---- Sizing ----

TEST(Microstructure, ChunkIsAQuarterOfTheFlowAndAtLeastOneShare) {
    struct Case {
        const char* name;
        double flow;
        double volume;  // four buying chunks
    };
    // The chunk is the flow divided by 4 and rounded down, but at least 1, and the volume is four
    // chunks. A flow of 7 gives 1.75, so 1 and a volume of 4; 1001 gives 250.25, so 250 and a
    // volume of 1000. Small flows therefore trade more than they ask for.
    const Case cases[] = {
        {"half a share", 0.5, 4}, {"one share", 1, 4},     {"seven shares", 7, 4},
        {"eight shares", 8, 8},   {"a hundred", 100, 100}, {"a remainder is dropped", 1001, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settled run = settle(deep_company(), 100.0, c.flow, all(0.0));
        EXPECT_EQ(run.settlement.volume, c.volume);
        EXPECT_EQ(run.settlement.maker_fill, -c.volume);
        EXPECT_EQ(run.settlement.price, 100.15);
        EXPECT_TRUE(run.settlement.traded);
    }
}

TEST(Microstructure, FlowOfTenInOneShareUnitsOffersEightShares) {
    // Ten levels of one share; chunks of two, all buying: eight asks are taken.
    const Settled run = settle(company(), 100.0, 10.0, all(0.0));
    EXPECT_EQ(run.settlement.volume, 8.0);
    EXPECT_EQ(run.settlement.maker_fill, -8.0);
    // The eighth ask is 100.15 + 7 * 0.15.
    EXPECT_EQ(run.settlement.price, 101.20);
}

TEST(Microstructure, FlowSellingThroughAPennyLadderTakesOnlyBidsAboveZero) {
    // At 0.05 the half-spread is under a cent: both quotes round to 0.05 and the step is a cent,
    // so the ten bid rungs are 0.05 down to 0.01 and then nothing. The first selling chunk takes
    // those five shares; the other three find an empty side.
    const Settled run = settle(company(0.05), 0.05, 1e9, all(0.9));
    // Each chunk wants 250 million shares. Volume counts what was filled, so the unfilled part
    // disappears instead of resting in the book or raising the total.
    EXPECT_EQ(run.settlement.volume, 5.0);
    EXPECT_EQ(run.settlement.maker_fill, 5.0);
    EXPECT_EQ(run.settlement.price, 0.01);
    EXPECT_TRUE(run.settlement.traded);
}

TEST(Microstructure, LadderDepthFollowsTheFlowUpToTenLevels) {
    // An agent buying far above the ladder takes every ask the maker quoted, one fill a level.
    const RestingOrder sweep[] = {{"s1", "sweeper", 1000.0, 1e6, Side::buy}};
    struct Case {
        const char* name;
        double avg_volume;  // 100 per quote unit
        double flow;
        double depth_mult;
        std::size_t levels;
    };
    // The level count is one more than the flow in quote units rounded up, and at most 10. For 250
    // shares at 100 a unit that is 1 + 3 = 4. The multiplier applies afterwards, again rounding up
    // and stopping at 10: 3 * 0.5 = 1.5 gives 2, and 4 * 3 = 12 gives 10. An infinite or NaN
    // multiplier ends at the cap as well.
    const Case cases[] = {
        {"half a unit: two", 100, 0.5, 1, 2},
        {"one unit: two", 100, 1, 1, 2},
        {"two units: three", 100, 2, 1, 3},
        {"2.5 units of 100 round up: four", 10000, 250, 1, 4},
        {"ten units: ten", 100, 10, 1, 10},
        {"far more: ten", 100, 1e9, 1, 10},
        {"three levels halved round up: two", 100, 2, 0.5, 2},
        {"four levels tripled: ten, not twelve", 100, 3, 3, 10},
        {"infinite multiplier: ten", 100, 1, INF, 10},
        {"NaN multiplier: ten", 100, 1, NaN, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicroView view = company();
        view.avg_volume = c.avg_volume;
        SettleOptions options = plain_options();
        options.depth_mult = c.depth_mult;
        // The sweep runs before the flow, so it meets the full ladder. Its unfilled remainder then
        // rests, and the selling chunks may hit it, but those fills have taker false and
        // maker_takes leaves them out.
        const Settled run = settle(view, 100.0, c.flow, all(0.9), sweep, options);
        EXPECT_EQ(maker_takes(run.fills), c.levels);
    }
}

// ---- Draws ----

struct Scenario {
    const char* name;
    MicroView view;
    double model;
    double flow;
    std::optional<double> bias;
    std::vector<RestingOrder> resting;
};

// Each row must lead to at least one trade, because the next test requires traded to be true and
// exactly four draws.
std::vector<Scenario> trading_scenarios() {
    return {
        {"one share, no agents", company(), 100.2, 1.0, std::nullopt, {}},
        {"large flow, no agents", deep_company(), 99.0, 5e5, std::nullopt, {}},
        {"flow beyond the whole book", company(), 101.0, 1e9, std::nullopt, {}},
        {"NaN bias: all sells", company(), 100.0, 3.0, NaN, {}},
        {"agents crossing and resting",
         company(),
         100.1,
         6.0,
         0.01,
         {{"a1", "alice", 100.50, 5.0, Side::buy},
          {"b1", "bob", 100.05, 2.0, Side::sell},
          {"c1", "carol", 101.00, 10.0, Side::sell},
          {"a2", "alice", 99.00, 4.0, Side::sell}}},
    };
}

// The number of draws must not depend on what the book can fill. Even when a huge flow empties its
// side early, the later chunks still take their uniforms, so whatever uses the generator next
// starts from the same place.
TEST(Microstructure, TradingSettlementTakesExactlyFourUniforms) {
    for (const Scenario& s : trading_scenarios()) {
        SCOPED_TRACE(s.name);
        GameRng rng = GameRng::seeded(42, 54);
        Counting draws(rng);
        std::vector<SettledAgentFill> fills;
        const Settlement settled =
            qv::settle_inner(s.view, {.bias = s.bias, .vix = 20.0, .blend = 0.0, .exponent = 0.0},
                             s.resting, draws, &fills, s.model, s.flow);
        EXPECT_TRUE(settled.traded);
        EXPECT_EQ(draws.count(), qv::SETTLE_UNIFORMS);
        EXPECT_EQ(rng.uniforms(), qv::SETTLE_UNIFORMS);
        EXPECT_EQ(rng.normals(), 0u);
    }
}

TEST(Microstructure, PredrawnUniformsSettleExactlyAsLiveDraws) {
    for (const Scenario& s : trading_scenarios()) {
        SCOPED_TRACE(s.name);
        const SettleOptions options{.bias = s.bias, .vix = 20.0, .blend = 0.0, .exponent = 0.0};
        // Both runs copy this generator and so start from the same state without affecting each
        // other.
        const GameRng seeded = GameRng::seeded(7, 3);

        GameRng live_rng = seeded;
        Counting live(live_rng);
        std::vector<SettledAgentFill> live_fills;
        const Settlement by_live =
            qv::settle_inner(s.view, options, s.resting, live, &live_fills, s.model, s.flow);

        GameRng early_rng = seeded;
        Counting early(early_rng);
        // All four numbers are drawn before settlement starts. Equal results then show that
        // settle_inner uses them in the order drawn and that nothing else in it touches the
        // generator.
        PredrawnUniforms predrawn = PredrawnUniforms::draw_from(early);
        std::vector<SettledAgentFill> predrawn_fills;
        const Settlement by_predrawn = qv::settle_inner(s.view, options, s.resting, predrawn,
                                                        &predrawn_fills, s.model, s.flow);

        expect_same(by_predrawn, by_live);
        EXPECT_EQ(predrawn_fills, live_fills);
        // Equal results are not enough: the generators must also end in the same state, or later
        // draws would differ between the two ways of running.
        EXPECT_EQ(early_rng.parts(), live_rng.parts());
    }
}

// ---- Prints ----

TEST(Microstructure, OneShareChunksAlternateSidesAndTheLastFillPrints) {
    const Settled run = settle(company(), 100.0, 1.0, PredrawnUniforms({0.1, 0.9, 0.1, 0.9}));
    // Buy 100.15, sell 99.85, buy 100.30, sell 99.70.
    EXPECT_EQ(run.settlement.price, 99.70);
    EXPECT_EQ(run.settlement.volume, 4.0);
    EXPECT_EQ(run.settlement.maker_fill, 0.0);
    EXPECT_EQ(run.settlement.shock, 0.0);
    // Model and start are both 100, so the shock is ln 1 = 0 and the whole move to 99.70 counts as
    // absorbed.
    EXPECT_DOUBLE_EQ(run.settlement.absorbed, -0.0030045090202987243);  // ln 0.997
    EXPECT_TRUE(run.settlement.traded);
}

// ---- Agents ----

TEST(Microstructure, AgentSweepRestsItsRemainderForLaterFlowToFill) {
    // Two asks of one share at 100.15 and 100.30. Alice takes both and rests 3 at 100.50, where
    // three selling chunks fill her before the fourth reaches the maker's 99.85.
    const RestingOrder waiting[] = {{"a1", "alice", 100.50, 5.0, Side::buy}};
    const Settled run = settle(company(), 100.0, 1.0, all(0.9), waiting);

    // Fields are agent, order id, counterparty, price, quantity, side and whether the agent was
    // the taker. The flow's fourth sale, to the maker at 99.85, involves no agent, so it has no
    // record here although it sets the print.
    const std::vector<SettledAgentFill> expected{
        {"alice", "a1", "mm", 100.15, 1.0, Side::buy, true},
        {"alice", "a1", "mm", 100.30, 1.0, Side::buy, true},
        {"alice", "a1", "flow", 100.50, 1.0, Side::buy, false},
        {"alice", "a1", "flow", 100.50, 1.0, Side::buy, false},
        {"alice", "a1", "flow", 100.50, 1.0, Side::buy, false},
    };
    EXPECT_EQ(run.fills, expected);
    // Alice's 2 shares from the maker plus four flow chunks of one share.
    EXPECT_EQ(run.settlement.volume, 6.0);
    EXPECT_EQ(run.settlement.maker_fill, -1.0);  // sold 2 to alice, bought 1 from the flow
    EXPECT_EQ(run.settlement.price, 99.85);

    // Without a fill vector the settlement is the same; only the record is missing.
    PredrawnUniforms again = all(0.9);
    // A null pointer turns recording off; the matching itself must not depend on it.
    const Settlement unrecorded =
        qv::settle_inner(company(), plain_options(), waiting, again, nullptr, 100.0, 1.0);
    expect_same(unrecorded, run.settlement);
}

TEST(Microstructure, AgentsTradeWithEachOtherButNeverWithThemselves) {
    const RestingOrder waiting[] = {
        {"a1", "alice", 100.05, 3.0, Side::sell},  // inside the spread: rests as the best ask
        {"b1", "bob", 100.10, 2.0, Side::buy},     // takes 2 of alice's ask
        {"a2", "alice", 100.10, 1.0, Side::buy},   // passes her own ask; rests as the best bid
    };
    // Alice's second order leaves her bid at 100.10 above her own ask at 100.05, and the crossed
    // pair stays in the book. The flow then buys her last share at 100.05, sells to her bid at
    // 100.10, buys the maker's 100.15 and sells at 99.85, which is the print.
    const Settled run =
        settle(company(), 100.0, 1.0, PredrawnUniforms({0.1, 0.9, 0.1, 0.9}), waiting);

    // A trade between two agents gives two records, the taker's first and then the resting side's,
    // but its shares count once in the volume: 2 between the agents and 4 from the flow make 6.
    const std::vector<SettledAgentFill> expected{
        {"bob", "b1", "alice", 100.05, 2.0, Side::buy, true},
        {"alice", "a1", "bob", 100.05, 2.0, Side::sell, false},
        {"alice", "a1", "flow", 100.05, 1.0, Side::sell, false},
        {"alice", "a2", "flow", 100.10, 1.0, Side::buy, false},
    };
    EXPECT_EQ(run.fills, expected);
    EXPECT_EQ(run.settlement.volume, 6.0);
    EXPECT_EQ(run.settlement.maker_fill, 0.0);
    EXPECT_EQ(run.settlement.price, 99.85);
}

TEST(Microstructure, AgentPassingItsOwnAskTakesTheOrdersBehindIt) {
    // Asks before alice's buy: alice 100.05, bob 100.10, then the maker's 100.15 and 100.30.
    // Her buy passes her own ask and takes bob's and the maker's first, each from behind it;
    // the first buying chunk then takes her ask and the second the maker's last.
    const RestingOrder waiting[] = {
        {"a1", "alice", 100.05, 1.0, Side::sell},
        {"b1", "bob", 100.10, 1.0, Side::sell},
        {"a2", "alice", 100.20, 2.0, Side::buy},
    };
    const Settled run = settle(company(), 100.0, 1.0, all(0.0), waiting);

    const std::vector<SettledAgentFill> expected{
        {"alice", "a2", "bob", 100.10, 1.0, Side::buy, true},
        {"bob", "b1", "alice", 100.10, 1.0, Side::sell, false},
        {"alice", "a2", "mm", 100.15, 1.0, Side::buy, true},
        {"alice", "a1", "flow", 100.05, 1.0, Side::sell, false},
    };
    EXPECT_EQ(run.fills, expected);
    // Two shares go to alice and two to the flow. The third and fourth buying chunks find no asks
    // left, so they add nothing and the print stays at the second chunk's 100.30.
    EXPECT_EQ(run.settlement.volume, 4.0);
    EXPECT_EQ(run.settlement.maker_fill, -2.0);
    EXPECT_EQ(run.settlement.price, 100.30);
}

TEST(Microstructure, RemaindersBeyondAFullSideAreCutFromTheFarEnd) {
    // A flow of 9 asks for ten one-share bid levels, 99.85 down to 98.50. Bob's 22 bids below
    // them fill the side to 32; carol's worse bid is dropped at once and her better one pushes
    // bob's worst out. Sam's sell then sweeps the side as it stands.
    std::vector<std::string> ids;
    // The ids are kept beside the orders because the expected list at the end is built from them
    // again.
    for (int j = 0; j < 22; ++j) ids.push_back("b" + std::to_string(j));
    std::vector<RestingOrder> waiting;
    for (int j = 0; j < 22; ++j)
        waiting.push_back({ids[static_cast<std::size_t>(j)], "bob", 90.00 - 0.01 * j, 1.0,
                           Side::buy});
    waiting.push_back({"c0", "carol", 89.00, 1.0, Side::buy});
    waiting.push_back({"c1", "carol", 95.00, 1.0, Side::buy});
    waiting.push_back({"s1", "sam", 0.01, 100.0, Side::sell});
    // Bob's bids run from 90.00 down to 89.79. Carol's 89.00 is below them all and finds the side
    // full; her 95.00 goes in and b21 at 89.79 drops out. Sam then takes the maker's ten, c1 and
    // b0 to b20, which is 10 + 1 + 21 = 32 shares. No bid is left for the selling chunks, so his
    // last fill is the print.
    const Settled run = settle(company(), 100.0, 9.0, all(0.9), waiting);

    std::vector<std::string> makers;  // whose bids sam took, in the order he took them
    std::size_t from_maker = 0;
    // Sam's trade with another agent shows up twice, so only the resting side's record is used for
    // the order ids, while the maker's levels are counted from sam's own records.
    for (const SettledAgentFill& fill : run.fills) {
        if (!fill.taker) makers.push_back(fill.order_id);
        if (fill.taker && fill.counterparty == "mm") ++from_maker;
    }
    std::vector<std::string> expected{"c1"};
    for (int j = 0; j < 21; ++j) expected.push_back(ids[static_cast<std::size_t>(j)]);
    EXPECT_EQ(from_maker, 10u);
    EXPECT_EQ(makers, expected);
    EXPECT_EQ(run.settlement.volume, 32.0);
    // Written with the same expression as b20's limit price, so the two doubles agree to the last
    // bit.
    EXPECT_EQ(run.settlement.price, 90.00 - 0.01 * 20);
}

TEST(Microstructure, WithAgentsWaitingFlowNeverBuysBeyondTheMakersDeepestAsk) {
    // Carol's ask at 101 rests behind the two maker asks; four buying chunks take the maker's
    // two and leave hers alone.
    const RestingOrder waiting[] = {{"c1", "carol", 101.00, 10.0, Side::sell}};
    const Settled run = settle(company(), 100.0, 1.0, all(0.0), waiting);
    EXPECT_TRUE(run.fills.empty());
    // The third and fourth chunks buy nothing, although carol still offers ten shares at 101. With
    // an agent order waiting, the flow's limit is the maker's deepest ask, here 100.30.
    EXPECT_EQ(run.settlement.volume, 2.0);
    EXPECT_EQ(run.settlement.maker_fill, -2.0);
    EXPECT_EQ(run.settlement.price, 100.30);
}

TEST(Microstructure, AgentRemaindersDoNotOutliveTheMinute) {
    const Settled before = settle(company(), 100.0, 1.0, all(0.9));
    // Alice's 3-share remainder is left resting at 100.50 when this one ends.
    const RestingOrder waiting[] = {{"a1", "alice", 100.50, 5.0, Side::buy}};
    // Buying chunks leave alice's bid alone, so her remainder is still there when the call ends;
    // selling chunks would have filled it.
    const Settled with_agent = settle(company(), 100.0, 1.0, all(0.0), waiting);
    // Two fills of one share out of five prove that a remainder was left. Without this the
    // comparison below could pass with nothing to carry over.
    ASSERT_EQ(with_agent.fills.size(), 2u);
    const Settled after = settle(company(), 100.0, 1.0, all(0.9));
    // A bid surviving at 100.50 would take the first selling chunks ahead of the maker's 99.85 and
    // 99.70, changing the maker's fill and the print.
    expect_same(after.settlement, before.settlement);
    EXPECT_EQ(after.settlement.price, 99.70);
}

}  // namespace
