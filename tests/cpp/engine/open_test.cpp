/*
 * Runs the market open on small assembled engines and compares the state it leaves with values
 * worked out by hand. A typical test starts from parameters with every mechanism off, switches on
 * one or two, sets up companies, opens the day and reads prices, columns, day marks and draw
 * counts. Expected moves that depend on chance are rebuilt from the logged draws or fixed
 * beforehand through an overlay, so no test relies on a particular seed value. Logs and overlays
 * must therefore be in place before the open, and so must a fair value meant as the starting
 * point, since the helper reads the engine's current state.
 */
#include "engine/open.h"

#include "agent_book.h"
#include "earnings.h"
#include "engine/engine.h"
#include "fair_value.h"
#include "hash.h"
#include "params.h"
#include "rng.h"
#include "sectors.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::AgentOrder;
using qv::DrawKind;
using qv::DrawRecord;
using qv::DrawSite;
using qv::DrawStream;
using qv::Engine;
using qv::Factor;
using qv::ModelParams;
using qv::RestMode;
using qv::Side;
using qv::test::assembled_engine;

// NaN compares unequal to itself, so results that should be NaN are checked with std::isnan
// instead of EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t SECTOR_KEYS = 12;  // assembled_engine lists every SECTORS key

// Every mechanism off: a test turns on only what it checks. The caps keep mispricing and
// prices meaningful, and the market variance starts at 0.01².
ModelParams quiet() {
    // Value initialisation gives the fields not set below their defaults. Tests rely on this for
    // the shares, degrees of freedom and payout settings they do not mention, so a new mechanism
    // that defaults to on would shift draw counts and prices throughout.
    ModelParams p{};
    p.mispricing_cap = 5.0;
    p.price_hard_cap = 1e7;
    p.market_factor_sigma = 0.01;
    return p;
}

// Gives company i plain fundamentals and a mispricing, so both overnight laws move it.
void make_steady(Engine& engine, std::size_t i, double price, double mispricing) {
    // Price and mispricing are set independently, so the price need not equal e^mispricing times
    // fair value. A night that reprices the company then also closes that gap, which is why
    // expected prices below start from the fair value and not from the old price. The market cap
    // is derived from the price here, so a test that wants another cap must set it afterwards.
    qv::TickCompany& company = engine.roster[i];
    company.eps = 4.0;
    company.book_value_per_share = 20.0;
    company.revenue_growth = 0.05;
    company.stock.price = price;
    company.stock.market_cap = price * company.stock.shares_outstanding;
    company.stock.beta = 1.0;
    company.stock.mispricing_s = mispricing;
    company.stock.mispricing_s_prev_close = mispricing;
}

// Has to run before the open. Draws taken earlier would be missing from the records, and tests
// read record 0 as the first draw of the stream.
void log_stream(Engine& engine, DrawStream stream) {
    engine.generators.stream(stream).set_log(qv::DrawLog{});  // day 0 only, the day opened here
}

// Dereferences the stream's log without a check, so log_stream or set_log must have been called on
// that stream first. The reference points into the engine and must not outlive it.
const std::vector<DrawRecord>& logged(const Engine& engine, DrawStream stream) {
    return engine.generators.stream(stream).log()->records;
}

// Counts uniforms and normals together, for tests that care how far a stream moved and not which
// kind it drew. Patched draws count as well: an overlaid crisis uniform still gives 1.
std::uint64_t draws_of(const Engine& engine, DrawStream stream) {
    const qv::GameRng& rng = engine.generators.stream(stream);
    return rng.uniforms() + rng.normals();
}

// Evaluates fair value with the engine as it stands at the call. Called before the open it gives
// the starting value; called afterwards it includes the new fair value offset and dividend
// accrual, which the re-anchoring checks depend on.
double fair_value_of(const Engine& engine, std::size_t i, double price) {
    return qv::tick_fair_value(engine.params, engine.economy, engine.days.elapsed_days,
                               engine.roster[i], engine.policy.nominal_output_base, price);
}

// The dividend-cycle offset of a ticker, from its FNV-1a hash.
std::int64_t cycle_offset(const std::string& ticker) {
    // The remainder lies in 0 to 62. The cast to a signed type lets tests subtract from it, as in
    // offset - 84, and reach negative session numbers without wrapping round.
    return static_cast<std::int64_t>(qv::fnv1a64(ticker) % 63);
}

// Range orders stay in the book at the open even when their limit is beyond the price, unlike
// queue orders, so the dividend test can look at its five orders by position afterwards.
AgentOrder range_order(const char* id, const std::string& ticker, Side side, double limit) {
    return AgentOrder{id, "agent", ticker, side, limit, 10.0, 10.0, 0, RestMode::range};
}

// ---- Crisis -----------------------------------------------------------------------------------

TEST(OpenMarket, CrisisEpisodeFollowsItsTable) {
    // One row holds the state before the open, an optional patch for the first uniform, and the
    // state and draw count expected after it. The length setting end_sessions is a double so that
    // a row can pass NaN.
    struct Case {
        const char* name;
        double extra;
        bool in_episode;
        std::uint64_t under;
        std::int32_t epicentre;
        std::optional<std::int32_t> pin;
        double vix;
        double end_sessions;
        std::optional<double> patched_u;  // the crisis stream's first uniform
        bool expect_in;
        std::uint64_t expect_under;
        std::int32_t expect_epicentre;
        std::uint64_t expect_draws;
    };
    // With the threshold at 30, a VIX of exactly 30 counts as calm: it starts no episode and
    // lengthens the calm run of a current one. A calm open adds 1 to the count, so 3 becomes 4 and
    // the episode goes on, while 20 becomes 21, reaches the limit and clears the episode, count
    // and epicentre. A VIX of 31 puts the count back to 0 but keeps the epicentre. Only a start
    // without a pin draws a uniform.
    const Case cases[] = {
        {"switched off", 0.0, false, 0, -1, {}, 50.0, 21.0, {}, false, 0, -1, 0},
        {"switched off in episode", 0.0, true, 3, 1, {}, 10.0, 1.0, {}, true, 3, 1, 0},
        {"start, financial", 1.0, false, 7, -1, {}, 50.0, 21.0, 0.3, true, 0, 1, 1},
        {"start, at the boundary", 1.0, false, 0, -1, {}, 50.0, 21.0, 0.6, true, 0, -1, 1},
        {"start, no epicentre", 1.0, false, 0, -1, {}, 50.0, 21.0, 0.9, true, 0, -1, 1},
        {"start, patched below 0", 1.0, false, 0, -1, {}, 50.0, 21.0, -0.5, true, 0, 0, 1},
        {"start, patched NaN", 1.0, false, 0, -1, {}, 50.0, 21.0, NaN, true, 0, -1, 1},
        {"start, pinned", 1.0, false, 0, -1, 7, 50.0, 21.0, {}, true, 0, 7, 0},
        {"calm, at the threshold", 1.0, false, 0, -1, {}, 30.0, 21.0, {}, false, 0, -1, 0},
        {"episode calms", 1.0, true, 3, 1, {}, 20.0, 21.0, {}, true, 4, 1, 0},
        {"episode ends", 1.0, true, 20, 1, {}, 30.0, 21.0, {}, false, 0, -1, 0},
        {"episode ends on a NaN setting", 1.0, true, 0, 1, {}, 20.0, NaN, {}, false, 0, -1, 0},
        {"episode stressed again", 1.0, true, 5, 1, {}, 31.0, 21.0, {}, true, 0, 1, 0},
        {"NaN VIX changes nothing", 1.0, true, 5, 1, {}, NaN, 21.0, {}, true, 5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Engine and parameters are built anew for each row, so neither the stream position nor
        // the episode state of one case reaches the next.
        ModelParams p = quiet();
        p.crisis_epicentre_extra = c.extra;
        p.crisis_vix_threshold = 30.0;
        p.crisis_epicentre_end_sessions = c.end_sessions;
        Engine engine = assembled_engine(1, p);
        engine.economy.vix = c.vix;
        engine.crisis.crisis_in_episode = c.in_episode;
        engine.crisis.crisis_sessions_under = c.under;
        engine.crisis.crisis_epicentre = c.epicentre;
        engine.crisis.crisis_epicentre_pin = c.pin;
        // The overlay replaces the value at position 0 of the uniforms but the draw still takes
        // place, so the expected count stays 1. This is how values no generator returns, such as
        // -0.5 and NaN, reach the epicentre choice: the first picks sector 0, the second none.
        if (c.patched_u) {
            engine.generators.stream(DrawStream::crisis_epicentre)
                .ensure_overlay()
                .insert_or_assign(DrawKind::uniform, 0, *c.patched_u);
        }
        log_stream(engine, DrawStream::crisis_epicentre);

        qv::open_market(engine);

        EXPECT_EQ(engine.crisis.crisis_in_episode, c.expect_in);
        EXPECT_EQ(engine.crisis.crisis_sessions_under, c.expect_under);
        EXPECT_EQ(engine.crisis.crisis_epicentre, c.expect_epicentre);
        EXPECT_EQ(draws_of(engine, DrawStream::crisis_epicentre), c.expect_draws);
        // The day mark is taken after the crisis draw.
        const qv::StreamPosition& mark = engine.days.day_marks.back().positions[9];
        EXPECT_EQ(mark.uniforms, c.expect_draws);
        // Checks the labels of whatever was drawn. Rows that expect no draw make no pass here and
        // rest on the count above.
        for (const DrawRecord& record : logged(engine, DrawStream::crisis_epicentre)) {
            EXPECT_EQ(record.site, DrawSite::crisis_epicentre_u);
            EXPECT_EQ(record.tag, 0u);
        }
    }
}

// ---- Draws ------------------------------------------------------------------------------------

TEST(OpenMarket, DrawsFollowTheirStreamsOrderAndLabels) {
    // Turns on the mechanisms that draw at the open together, since the order between them can
    // only be seen when they share a run. The VIX of 40 set below is above the threshold of 30, so
    // a crisis starts and takes its one uniform.
    ModelParams p = quiet();
    p.endogenous_news_intensity = 0.5;
    p.endogenous_news_sigma = 0.02;
    p.market_day_tail_df = 5.0;
    p.market_vol_ceiling_multiple = 4.0;
    p.overnight_market_share = 0.5;
    p.overnight_idio_df = 4.0;
    p.crisis_epicentre_extra = 1.0;
    p.crisis_vix_threshold = 30.0;
    constexpr std::size_t n = 3;
    Engine engine = assembled_engine(n, p);
    engine.economy.vix = 40.0;
    // Logs every stream, including those that should stay still, before the open takes its first
    // draw.
    for (std::size_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
        engine.generators.streams[k].set_log(qv::DrawLog{});
    }

    qv::open_market(engine);

    // Stream 9: the crisis uniform; stream 5: a uniform and a normal per company.
    EXPECT_EQ(draws_of(engine, DrawStream::crisis_epicentre), 1u);
    const std::vector<DrawRecord>& news = logged(engine, DrawStream::news);
    // An assertion and not an expectation, because the loop below indexes up to 2n - 1 = 5.
    ASSERT_EQ(news.size(), 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(news[2 * i].site, DrawSite::news_u);
        EXPECT_EQ(news[2 * i].kind, DrawKind::uniform);
        EXPECT_EQ(news[2 * i].tag, i);
        EXPECT_EQ(news[2 * i + 1].site, DrawSite::news_z);
        EXPECT_EQ(news[2 * i + 1].kind, DrawKind::normal);
        EXPECT_EQ(news[2 * i + 1].tag, i);
    }

    // Stream 7: market, sectors, companies, the day scale's tries, four normals per company.
    const std::vector<DrawRecord>& night = logged(engine, DrawStream::overnight);
    // Index of the next unread record. With three companies the fixed part is 1 + 12 + 3 = 16
    // records, so the day scale's tries begin at index 16.
    std::size_t at = 0;
    // ASSERT_LT returns only from the lambda, so on a log that is too short the cursor stays put
    // and later calls fail as well, without reading past the end.
    const auto expect_next = [&](DrawSite site, std::uint32_t tag, DrawKind kind) {
        ASSERT_LT(at, night.size());
        EXPECT_EQ(night[at].site, site) << "record " << at;
        EXPECT_EQ(night[at].tag, tag) << "record " << at;
        EXPECT_EQ(night[at].kind, kind) << "record " << at;
        ++at;
    };
    expect_next(DrawSite::overnight_market_z, 0, DrawKind::normal);
    for (std::uint32_t s = 0; s < SECTOR_KEYS; ++s)
        expect_next(DrawSite::overnight_sector_z, s, DrawKind::normal);
    for (std::uint32_t i = 0; i < n; ++i)
        expect_next(DrawSite::overnight_idio_z, i, DrawKind::normal);
    const std::size_t tail_start = at;
    // The gamma draw retries until a candidate is accepted, so the number of records varies with
    // the seed. The loop takes the whole run by its site instead of expecting a count. The tag is
    // 0 because the scale belongs to the day and not to a company.
    while (at < night.size() && night[at].site == DrawSite::market_day_tail_chi2) {
        EXPECT_EQ(night[at].tag, 0u);
        ++at;
    }
    EXPECT_GT(at, tail_start);
    EXPECT_EQ(night[tail_start].kind, DrawKind::normal);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Four normals go with overnight_idio_df = 4, as a chi-square with 4 degrees of freedom is
        // a sum of four squared normals. The draws are grouped by company: all four of company 0
        // come before the first of company 1.
        for (int j = 0; j < 4; ++j) expect_next(DrawSite::overnight_idio_chi2, i, DrawKind::normal);
    }
    // Nothing may be left over: an extra draw at the end of the night would shift the positions of
    // all later draws on this stream.
    EXPECT_EQ(at, night.size());

    // No other stream moves at the open.
    for (const DrawStream other : {DrawStream::market, DrawStream::economy, DrawStream::external,
                                   DrawStream::jumps, DrawStream::volume, DrawStream::volume_idio,
                                   DrawStream::market_vol_level}) {
        EXPECT_EQ(draws_of(engine, other), 0u) << qv::draw_stream_name(other);
    }
    // The day mark comes before the news and overnight draws.
    const qv::DayMark& mark = engine.days.day_marks.back();
    // Positions 5 and 7 are still 0 although both streams have moved by now, while position 9
    // already holds the crisis uniform. A replay from this mark therefore repeats news and night
    // but not the crisis draw.
    EXPECT_EQ(mark.positions[5].uniforms, 0u);
    EXPECT_EQ(mark.positions[7].normals, 0u);
    EXPECT_EQ(mark.positions[9].uniforms, 1u);
}

TEST(OpenMarket, NewsEventsCarryTheCompanysIdAndScaledNormal) {
    ModelParams p = quiet();
    p.endogenous_news_intensity = 1.0;  // every uniform is below 1: one event per company
    p.endogenous_news_sigma = 0.03;
    Engine engine = assembled_engine(3, p);
    engine.roster[1].is_bankrupt = true;  // drawn for all the same
    log_stream(engine, DrawStream::news);

    qv::open_market(engine);

    const std::vector<DrawRecord>& draws = logged(engine, DrawStream::news);
    const std::vector<qv::market::NewsEvent>& news = engine.pending.session_news;
    ASSERT_EQ(news.size(), 3u);
    for (std::size_t i = 0; i < news.size(); ++i) {
        SCOPED_TRACE(i);
        // The event's ticker field is filled from the company's id, not from its ticker.
        EXPECT_EQ(news[i].ticker, engine.roster[i].id);
        EXPECT_EQ(news[i].sector, engine.roster[i].sector);
        // Records alternate uniform, normal, so company i's normal is at 2i + 1: index 5 for the
        // last of three. Exact equality holds because the test does the same single
        // multiplication.
        EXPECT_EQ(news[i].price_impact, 0.03 * draws[2 * i + 1].value);
    }

    // With intensity 0 no draw is made, but the list must still be emptied. The event pushed
    // beforehand stands for one left over from the previous session.
    p.endogenous_news_intensity = 0.0;
    Engine silent = assembled_engine(3, p);
    silent.pending.session_news.push_back(qv::market::NewsEvent{});
    qv::open_market(silent);
    EXPECT_TRUE(silent.pending.session_news.empty());
    EXPECT_EQ(draws_of(silent, DrawStream::news), 0u);
}

TEST(OpenMarket, DayScaleFollowsItsGammaDraw) {
    // The expected scales follow (df - 2) / 2g. For df = 5 and g = 13/6 that is 3 / 4.333, about
    // 0.692; with the fallback g = 5/2 it is 0.6. For df = 3 the numerator is 1, so any g below
    // 0.125 passes the ceiling of 4.
    struct Case {
        const char* name;
        double df;
        double z;  // every try's normal
        double u;  // every try's uniform
        double expect_scale;
        std::uint64_t expect_uniforms;
    };
    // z = 0, u = 0.5 accepts at once with g = d = df/2 − 1/3. A hugely negative z makes w < 0
    // on every try, so no uniform is drawn and g falls back to df/2. z = −3 with u = 0.01
    // accepts a tiny g whose scale the ceiling cuts to 4 (market variance at its base).
    const Case cases[] = {
        {"accepted at once", 5.0, 0.0, 0.5, 3.0 / (5.0 - 2.0 / 3.0), 1},
        {"every try fails", 5.0, -1e9, 0.5, 3.0 / 5.0, 0},
        {"capped at the ceiling", 3.0, -3.0, 0.01, 4.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = quiet();
        p.market_day_tail_df = c.df;
        p.market_vol_ceiling_multiple = 4.0;
        // The roster is empty so that no company normals stand between the sector normals and the
        // tries, which fixes the first try's normal at position 13.
        Engine engine = assembled_engine(0, p);
        qv::DrawOverlay& overlay = engine.generators.stream(DrawStream::overnight).ensure_overlay();
        // The tries start after the market normal and the twelve sector normals.
        for (std::uint64_t k = 0; k < 64; ++k) {
            overlay.insert_or_assign(DrawKind::normal, 1 + SECTOR_KEYS + k, c.z);
            overlay.insert_or_assign(DrawKind::uniform, k, c.u);
        }
        qv::open_market(engine);
        EXPECT_NEAR(engine.policy.market_day_scale, c.expect_scale, 1e-15);
        EXPECT_EQ(engine.generators.stream(DrawStream::overnight).uniforms(), c.expect_uniforms);
    }

    ModelParams p = quiet();
    Engine engine = assembled_engine(2, p);
    // A value that no draw would leave behind by chance, so finding it unchanged shows the open
    // did not write the scale.
    engine.policy.market_day_scale = 1.7;
    qv::open_market(engine);
    EXPECT_EQ(engine.policy.market_day_scale, 1.7);  // df 0 keeps the scale
}

TEST(OpenMarket, EmptyRosterDrawsTheMarketAndSectorNormalsOnly) {
    // Enables mechanisms that work per company, to show that their loops cope with zero companies.
    // The day scale's tail stays off, so the night takes exactly 1 + 12 = 13 normals.
    ModelParams p = quiet();
    p.endogenous_news_intensity = 0.5;
    p.overnight_market_share = 0.5;
    p.overnight_idio_df = 4.0;
    p.dividend_payout_share = 1.0;
    Engine engine = assembled_engine(0, p);

    qv::open_market(engine);

    ASSERT_EQ(engine.days.day_marks.size(), 1u);
    EXPECT_TRUE(engine.days.day_marks[0].active.empty());
    EXPECT_EQ(engine.days.day_marks[0].sectors, SECTOR_KEYS);
    EXPECT_EQ(engine.generators.stream(DrawStream::overnight).normals(), 1 + SECTOR_KEYS);
    EXPECT_EQ(draws_of(engine, DrawStream::news), 0u);
    EXPECT_TRUE(engine.names.tick.attribution.empty());
    EXPECT_TRUE(engine.days.distributions.empty());
}

TEST(OpenMarket, OpeningTwicePushesTwoDayMarks) {
    ModelParams p = quiet();
    p.overnight_market_share = 0.5;
    Engine engine = assembled_engine(3, p);
    // Company 1 is not public and company 2 is bankrupt, so only index 0 is listed as active in
    // the day marks. Both still get their overnight normal.
    engine.roster[1].is_public = false;
    engine.roster[2].is_bankrupt = true;
    engine.days.current_day = 4;
    engine.days.session_tick = 17;

    qv::open_market(engine);
    EXPECT_FALSE(engine.days.session_tick.has_value());
    // Stands in for a day that ran 390 ticks. It has to be written between the opens, while back()
    // is still the first day's mark, and must survive the second open.
    engine.days.day_marks.back().ticks = 390;
    const std::uint64_t normals_after_first =
        engine.generators.stream(DrawStream::overnight).normals();
    engine.days.current_day = 5;
    qv::open_market(engine);

    ASSERT_EQ(engine.days.day_marks.size(), 2u);
    const qv::DayMark& first = engine.days.day_marks[0];
    const qv::DayMark& second = engine.days.day_marks[1];
    EXPECT_EQ(first.day, 4);
    EXPECT_EQ(second.day, 5);
    EXPECT_EQ(first.ticks, 390u);
    EXPECT_EQ(second.ticks, 0u);
    EXPECT_EQ(first.active, std::vector<std::uint32_t>{0});
    EXPECT_EQ(second.active, std::vector<std::uint32_t>{0});
    EXPECT_EQ(first.positions[7].normals, 0u);
    // The second mark starts where the first night ended, at 1 + 12 + 3 = 16 normals. Streams run
    // on from day to day and are not rewound at the open.
    EXPECT_EQ(second.positions[7].normals, normals_after_first);
    EXPECT_EQ(normals_after_first, 1 + SECTOR_KEYS + 3);
}

// ---- Accumulators and switches ----------------------------------------------------------------

TEST(OpenMarket, ResetsTheDayAccumulatorsAndKeepsPendingRemarks) {
    ModelParams p = quiet();
    Engine engine = assembled_engine(3, p);
    // Fills the columns with values unlike their reset state, so a column the open forgot would
    // show. No company is given a mispricing move or a dividend, which leaves the open's own reset
    // as the only writer.
    engine.names.tick.attribution[1][0] = 0.5;
    engine.names.tick.noise_parts[2][1] = 0.5;
    engine.names.tick.tick_fundamental.assign(3, 1.0);
    engine.names.tick.shock.assign(3, 1.0);
    engine.names.tick.pending_repriced = {0.25};  // shorter than the roster
    engine.names.tick.innovation_day = {1.0, 1.0, 1.0};
    engine.names.day.dividend_move = {0.1, 0.2, 0.3};
    engine.volatility.market_variance.day_factor = 0.4;

    qv::open_market(engine);

    const qv::TickColumns& t = engine.names.tick;
    EXPECT_EQ(t.attribution[1][0], 0.0);
    EXPECT_EQ(t.noise_parts[2][1], 0.0);
    EXPECT_TRUE(std::isnan(t.tick_fundamental[0]));
    EXPECT_TRUE(std::isnan(t.tick_anchor[2]));
    EXPECT_EQ(t.shock, (std::vector<double>{0.0, 0.0, 0.0}));
    // Remarks not yet consumed must survive the open: the first entry keeps its 0.25, and the
    // column is padded with zeros to the roster's size and not rebuilt.
    EXPECT_EQ(t.pending_repriced, (std::vector<double>{0.25, 0.0, 0.0}));
    EXPECT_TRUE(t.innovation_day.empty());  // both overnight shares are 0
    EXPECT_TRUE(t.unbounded_print.empty());
    EXPECT_TRUE(t.liquidity_share.empty());
    // Without dividends their column keeps what it held.
    EXPECT_EQ(engine.names.day.dividend_move, (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(engine.volatility.market_variance.day_factor, 0.0);

    // The second open finds both columns empty and must size them to the roster, with NaN where no
    // print exists yet and 0 for the liquidity share.
    engine.switches.depth_counterfactual = true;
    qv::open_market(engine);
    ASSERT_EQ(engine.names.tick.unbounded_print.size(), 3u);
    EXPECT_TRUE(std::isnan(engine.names.tick.unbounded_print[1]));
    EXPECT_EQ(engine.names.tick.liquidity_share, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(OpenMarket, CopiesTheClosingPricesAndDropsTheLiveMarks) {
    ModelParams p = quiet();
    Engine engine = assembled_engine(2, p);
    // The two prices differ, so a copy in the wrong order would be noticed.
    engine.names.day.closing_prices = {11.0, 12.0};
    engine.rate_live_marks = qv::RateLiveMarks{{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}};

    qv::open_market(engine);

    EXPECT_EQ(engine.names.day.open_closing_prices, (std::vector<double>{11.0, 12.0}));
    EXPECT_FALSE(engine.rate_live_marks.has_value());
}

// ---- Overnight laws ---------------------------------------------------------------------------

TEST(OpenMarket, SharesLawMovesByTheLoggedMarketDraw) {
    ModelParams p = quiet();
    // The idiosyncratic and sector parts stay at 0, so the whole move comes from the first normal
    // of the night and can be rebuilt from record 0 alone.
    p.overnight_market_share = 0.5;
    Engine engine = assembled_engine(3, p);
    make_steady(engine, 0, 50.0, 0.05);
    engine.roster[0].stock.beta = 1.5;
    make_steady(engine, 2, 30.0, 0.0);
    engine.roster[2].is_bankrupt = true;  // and company 1 has no mispricing: neither moves
    const double before1 = engine.roster[1].stock.price;
    // Taken before the open, at the old price of 50, because the night changes the state this
    // helper reads.
    const double fair = fair_value_of(engine, 0, 50.0);
    log_stream(engine, DrawStream::overnight);

    qv::open_market(engine);

    const double z_market = logged(engine, DrawStream::overnight)[0].value;
    // For a normal of 1 the market return is 0.7071 × 0.01, about 0.00707, and a beta of 1.5 makes
    // the company's move d about 0.0106. The day factor below holds r, before beta, while the
    // company's columns hold d.
    const double r = z_market * std::sqrt(0.5) * 0.01;  // √share × √(0.01²)
    const double d = 1.5 * r;
    const qv::TickStock& stock = engine.roster[0].stock;
    EXPECT_NEAR(*stock.mispricing_s, 0.05 + d, 1e-15);
    EXPECT_NEAR(*stock.mispricing_s_prev_close, 0.05 + d, 1e-15);
    EXPECT_NEAR(engine.names.day.overnight_move[0], d, 1e-15);
    EXPECT_NEAR(engine.names.tick.attribution[0][qv::factor_slot(Factor::overnight)], d, 1e-15);
    EXPECT_NEAR(engine.names.tick.innovation_day[0], d, 1e-15);
    EXPECT_NEAR(engine.names.tick.noise_parts[0][0], d, 1e-15);
    EXPECT_EQ(engine.names.tick.noise_parts[0][1], 0.0);
    EXPECT_EQ(engine.names.tick.noise_parts[0][2], 0.0);
    EXPECT_NEAR(engine.volatility.market_variance.day_factor, r, 1e-15);

    // The new price is the fair value times e^mispricing. It is not 50 × e^d, since 50 was never
    // tied to the fair value; the remark booked below is the full log change from 50.
    const double price = std::exp(0.05 + d) * fair;
    EXPECT_NEAR(stock.price, price, 1e-12 * price);
    EXPECT_NEAR(engine.names.tick.pending_repriced[0], std::log(price / 50.0), 1e-12);
    EXPECT_DOUBLE_EQ(stock.market_cap, stock.price * stock.shares_outstanding);
    // The previous close is the price before the night; the day's marks start after it.
    EXPECT_EQ(stock.previous_close, 50.0);
    EXPECT_EQ(stock.open, stock.price);
    EXPECT_EQ(stock.high, stock.price);
    EXPECT_EQ(stock.low, stock.price);

    EXPECT_EQ(engine.roster[1].stock.price, before1);
    EXPECT_EQ(engine.roster[2].stock.price, 30.0);
    EXPECT_EQ(engine.names.day.overnight_move[1], 0.0);
    EXPECT_EQ(engine.names.day.overnight_move[2], 0.0);
}

TEST(OpenMarket, SharesLawClipsTheMispricingAtItsCap) {
    ModelParams p = quiet();
    p.overnight_market_share = 0.5;
    p.mispricing_cap = 0.1;
    Engine engine = assembled_engine(1, p);
    make_steady(engine, 0, 50.0, 0.09);
    // A market draw of +10 sd moves far past the cap.
    engine.generators.stream(DrawStream::overnight).ensure_overlay().insert_or_assign(
        DrawKind::normal, 0, 10.0 / (std::sqrt(0.5) * 0.01));

    qv::open_market(engine);

    // Exact equality works because clipping assigns the cap itself. The booked overnight move is
    // only the part that fitted, 0.1 - 0.09 = 0.01, while the innovation column keeps the full 10.
    EXPECT_EQ(*engine.roster[0].stock.mispricing_s, 0.1);
    EXPECT_NEAR(engine.names.day.overnight_move[0], 0.01, 1e-15);
    EXPECT_NEAR(engine.names.tick.innovation_day[0], 10.0, 1e-12);  // the unclipped move
}

TEST(OpenMarket, FairValueShareMovesTheNightIntoTheOffset) {
    ModelParams p = quiet();
    p.overnight_market_share = 0.5;
    p.fair_value_market_share = 1.0;
    Engine engine = assembled_engine(1, p);
    make_steady(engine, 0, 50.0, 0.05);
    const double fair = fair_value_of(engine, 0, 50.0);
    log_stream(engine, DrawStream::overnight);

    qv::open_market(engine);

    // The share of 1.0 and a beta of 1 send all of d to the fair value. For d = 0.01 the
    // mispricing gains and then loses 0.01, the booked fair value move is -0.01, and the offset
    // becomes 0.01 - 0.00005 = 0.00995.
    const double d = logged(engine, DrawStream::overnight)[0].value * std::sqrt(0.5) * 0.01;
    const qv::TickStock& stock = engine.roster[0].stock;
    // The whole market move goes to fair value: the mispricing ends where it began.
    EXPECT_NEAR(*stock.mispricing_s, 0.05, 1e-15);
    EXPECT_NEAR(*stock.mispricing_s_prev_close, 0.05, 1e-15);
    EXPECT_NEAR(engine.names.day.fair_value_move[0], -d, 1e-15);
    EXPECT_NEAR(engine.names.tick.attribution[0][qv::factor_slot(Factor::fair_value_shift)], -d,
                1e-15);
    EXPECT_NEAR(*stock.fair_value_offset, d - d * d / 2.0, 1e-15);
    // Earnings scale with e^offset, so the fair value, and with it the price, follow.
    const double price = std::exp(0.05) * fair * std::exp(d - d * d / 2.0);
    EXPECT_NEAR(stock.price, price, 1e-12 * price);
}

TEST(OpenMarket, VarianceRatioLawPricesFromTheRestatedFairValue) {
    ModelParams p = quiet();
    p.overnight_variance_ratio = 0.25;
    // Buybacks, the accrual of 1.0 and day 100 are there only to pull the general fair value away
    // from earnings times the sector's multiple, so the two laws can be told apart.
    p.buyback_payout_share = 0.9;
    Engine engine = assembled_engine(1, p);
    make_steady(engine, 0, 50.0, 0.05);
    engine.roster[0].stock.beta = 2.0;
    engine.roster[0].stock.dividend = qv::market::DividendState{.accrual = 1.0};
    engine.days.elapsed_days = 100;
    // Earnings at the sector's multiple: this law leaves out buybacks and the accrual.
    const double fair = 4.0 * *engine.roster[0].sector_avg_pe;
    // Guards the test itself: if both fair values were equal, the price check below would pass
    // whichever one the law used.
    ASSERT_NE(fair_value_of(engine, 0, 50.0), fair);
    log_stream(engine, DrawStream::overnight);

    qv::open_market(engine);

    const double z_market = logged(engine, DrawStream::overnight)[0].value;
    // The ratio enters as a square root, √0.25 = 0.5. With a beta of 2, a normal of 1 moves the
    // mispricing by 0.5 × 0.02 = 0.01, from 0.05 to 0.06.
    const double after = 0.05 + 0.5 * (z_market * 0.01 * 2.0);
    const qv::TickStock& stock = engine.roster[0].stock;
    EXPECT_NEAR(*stock.mispricing_s, after, 1e-15);
    EXPECT_NEAR(engine.names.day.overnight_move[0], after - 0.05, 1e-15);
    const double price = fair * std::exp(after);
    EXPECT_NEAR(stock.price, price, 1e-12 * price);
    EXPECT_NEAR(engine.names.tick.pending_repriced[0], std::log(price / 50.0), 1e-12);
    EXPECT_EQ(stock.previous_close, stock.price);  // only the shares law keeps the old close
    EXPECT_TRUE(engine.names.tick.innovation_day.empty());
    EXPECT_EQ(engine.volatility.market_variance.day_factor, 0.0);
}

TEST(OpenMarket, WithoutALawNoCompanyMoves) {
    ModelParams p = quiet();
    Engine engine = assembled_engine(1, p);
    make_steady(engine, 0, 50.0, 0.05);
    // A high above the price and some volume from the day before, both of which the open must
    // clear even when no company moves.
    engine.roster[0].stock.high = 55.0;
    engine.roster[0].stock.volume = 1000.0;

    qv::open_market(engine);

    const qv::TickStock& stock = engine.roster[0].stock;
    EXPECT_EQ(*stock.mispricing_s, 0.05);
    for (const double mark : {stock.price, stock.previous_close, stock.open, stock.high, stock.low})
        EXPECT_EQ(mark, 50.0);
    EXPECT_EQ(stock.volume, 0.0);
    // The overnight draws are taken all the same.
    EXPECT_EQ(engine.generators.stream(DrawStream::overnight).normals(), 1 + SECTOR_KEYS + 1);
}

// ---- Earnings ---------------------------------------------------------------------------------

TEST(OpenMarket, EarningsReactionOnTheReportDayOnly) {
    ModelParams p = quiet();
    // The shares law is on with only its idiosyncratic part. It moves the mispricing but not the
    // fair value offset, so the offset checked below comes from the earnings reaction alone.
    p.overnight_idio_share = 0.1;
    p.earnings_surprise_sigma = 3.5;
    p.earnings_cycle_report_share = 1.0;
    p.earnings_cycle_depth = 1.0;
    p.idio_sigma_scale = 0.5;
    p.idio_sigma_floor = 0.0001;
    Engine engine = assembled_engine(1, p);
    make_steady(engine, 0, 50.0, 0.0);
    qv::TickStock& stock = engine.roster[0].stock;
    // Set after make_steady, which would overwrite it with price times shares.
    stock.market_cap = 5e9;  // size factor 1.3
    stock.garch_variance = 0.0004;
    engine.names.day.earnings_withheld = {0.02};
    const std::uint64_t key = engine.generators.earnings_key;
    const std::uint64_t h = qv::fnv1a64(engine.roster[0].id);
    // The report session depends on the engine's earnings key and the hash of the company's id.
    // Dividend cycles hash the ticker instead, so the two must not be mixed up.
    const auto report = static_cast<std::int64_t>(qv::reaction_session(key, h, 0));

    // Copied before either engine opens, so both have the same streams and the same withheld 0.02,
    // and differ only in the session number.
    Engine off_day = engine;
    off_day.days.elapsed_days = report + 1;
    engine.days.elapsed_days = report;
    qv::open_market(engine);
    qv::open_market(off_day);

    // Rebuilds the surprise generator from the id's hash and the earnings key, and takes its first
    // normal.
    qv::GameRng own = qv::GameRng::seeded(qv::mix(qv::mix(qv::mix(2) ^ h) ^ key), 1280);
    // With these inputs sigma is 3.5 × 0.02 × 0.65 = 0.0455, the floor being too low to bind.
    // Subtracting sigma²/2, about 0.00104, keeps the mean of e^move at 1.
    const double sigma = 3.5 * std::sqrt(0.0004) * (0.5 * 1.3);
    const double move = sigma * own.next_normal() - sigma * sigma / 2.0;
    EXPECT_NEAR(engine.names.day.earnings_move[0], move, 1e-15);
    // The report day releases the withheld 0.02 into the offset together with the surprise, then
    // sets the withheld amount to 0. On any other day it stays withheld and no offset is created.
    EXPECT_NEAR(*engine.roster[0].stock.fair_value_offset, 0.02 + move, 1e-15);
    EXPECT_EQ(engine.names.day.earnings_withheld[0], 0.0);

    EXPECT_EQ(off_day.names.day.earnings_move[0], 0.0);
    EXPECT_EQ(off_day.names.day.earnings_withheld[0], 0.02);
    EXPECT_FALSE(off_day.roster[0].stock.fair_value_offset.has_value());
    // The surprise has its own generator: the engine's streams move alike on both days.
    for (std::size_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
        EXPECT_EQ(engine.generators.streams[k].parts(), off_day.generators.streams[k].parts());
    }
}

// ---- Dividends --------------------------------------------------------------------------------

ModelParams paying() {
    // No overnight law is on, so the price changes in these tests come from dividends alone. The
    // growth cutoff of 10 lies far above the 0.05 that make_steady gives.
    ModelParams p = quiet();
    p.dividend_payout_share = 1.0;
    p.dividend_growth_cutoff = 10.0;
    p.dividend_adjustment_speed = 0.4;
    p.dividend_yield_ceiling = 2.0;
    return p;
}

TEST(OpenMarket, ExDividendDayPaysAndLowersWaitingBids) {
    struct Case {
        const char* name;
        bool declared;
    };
    for (const Case c : {Case{"declared before", true}, Case{"declared on the day", false}}) {
        SCOPED_TRACE(c.name);
        Engine engine = assembled_engine(2, paying());
        make_steady(engine, 0, 50.0, 0.05);
        const std::string ticker = engine.roster[0].ticker;
        const std::string other = engine.roster[1].ticker;
        engine.roster[0].stock.dividend = qv::market::DividendState{
            .payout = 0.5,
            .target_yield = 0.02,
            .price_ema = 50.0,
            .amount = 0.5,
            .declared = c.declared,
            .accrual = 0.3,
            .paid_today = 0.0,
        };
        // One full cycle past the offset, so the session number is positive and its distance from
        // the offset leaves remainder 0, an ex-date.
        engine.days.elapsed_days = cycle_offset(ticker) + 63;  // q = 0
        // One order for each path: a plain bid, a bid smaller than the dividend, a NaN limit, a
        // sell order, and a bid on another company that pays nothing today.
        engine.book.orders = {
            range_order("bid", ticker, Side::buy, 45.0),
            range_order("low bid", ticker, Side::buy, 0.3),
            range_order("NaN bid", ticker, Side::buy, NaN),
            range_order("offer", ticker, Side::sell, 55.0),
            range_order("other bid", other, Side::buy, 45.0),
        };

        qv::open_market(engine);

        // adj(0.5): toward 0.02 × 50 × 0.25 = 0.25 by 1 − 0.6^¼ of the gap, inside
        // [0, 50 × 0.02 × 2 × 0.25].
        const double amount = c.declared ? 0.5 : 0.5 + (1.0 - std::pow(0.6, 0.25)) * (0.25 - 0.5);
        const qv::TickStock& stock = engine.roster[0].stock;
        EXPECT_NEAR(stock.price, 50.0 - amount, 1e-12);
        EXPECT_NEAR(engine.names.tick.pending_repriced[0], std::log((50.0 - amount) / 50.0),
                    1e-12);
        EXPECT_EQ(stock.previous_close, stock.price);
        EXPECT_EQ(stock.open, stock.price);
        EXPECT_NEAR(stock.dividend->paid_today, amount, 1e-15);
        // Accrual and flag are cleared on payment, so the next cycle starts from zero and can
        // declare again.
        EXPECT_EQ(stock.dividend->accrual, 0.0);
        EXPECT_FALSE(stock.dividend->declared);

        // The mispricing is re-anchored to the new price and the change booked.
        EXPECT_NEAR(std::exp(*stock.mispricing_s) * fair_value_of(engine, 0, stock.price),
                    stock.price, 1e-12 * stock.price);
        // The price falls by the amount while the accrual leaves the fair value. The mispricing
        // takes up the difference, and the same change goes to the previous close's mispricing,
        // the dividend column and the attribution.
        const double change = *stock.mispricing_s - 0.05;
        EXPECT_NE(change, 0.0);
        EXPECT_DOUBLE_EQ(engine.names.day.dividend_move[0], change);
        EXPECT_DOUBLE_EQ(engine.names.tick.attribution[0][qv::factor_slot(Factor::dividend)],
                         change);
        EXPECT_DOUBLE_EQ(*stock.mispricing_s_prev_close, 0.05 + change);

        const std::vector<AgentOrder>& orders = engine.book.orders;
        ASSERT_EQ(orders.size(), 5u);
        EXPECT_NEAR(orders[0].limit_price, 45.0 - amount, 1e-12);
        // The bid of 0.3 less about 0.5 would be negative, so it is held at 0.01. The NaN limit
        // stays NaN, and sell orders and other tickers are not touched.
        EXPECT_EQ(orders[1].limit_price, 0.01);
        EXPECT_TRUE(std::isnan(orders[2].limit_price));
        EXPECT_EQ(orders[3].limit_price, 55.0);
        EXPECT_EQ(orders[4].limit_price, 45.0);

        std::size_t declared_here = 0;
        for (const qv::Distribution& d : engine.days.distributions) {
            // The second company can have declarations of its own, so only those of company 0 are
            // counted.
            if (d.instrument_index != 0) continue;
            ++declared_here;
            EXPECT_EQ(d.ticker, ticker);
            EXPECT_EQ(d.declared_day, engine.days.elapsed_days);
            EXPECT_EQ(d.ex_day, engine.days.elapsed_days);
            EXPECT_NEAR(d.amount, amount, 1e-15);
        }
        // A dividend declared before is not announced again. Otherwise exactly one entry appears,
        // with the declared day and the ex-day both equal to today.
        EXPECT_EQ(declared_here, c.declared ? 0u : 1u);
    }
}

// A ticker whose cycle offset leaves room for 22 sessions before its first ex-date.
std::string late_ticker() {
    // Searches 26 × 26 = 676 names. An empty result means none fitted, so callers assert on it
    // before using the offset. At 22 or more, offset - 22 is still a valid, non-negative session
    // number.
    for (char a = 'A'; a <= 'Z'; ++a) {
        for (char b = 'A'; b <= 'Z'; ++b) {
            const std::string ticker{'Q', a, b};
            if (cycle_offset(ticker) >= 22) return ticker;
        }
    }
    return {};
}

TEST(OpenMarket, FirstDividendStateStartsWhereItsCycleStands) {
    const std::string ticker = late_ticker();
    ASSERT_FALSE(ticker.empty());
    const std::int64_t offset = cycle_offset(ticker);
    struct Case {
        const char* name;
        std::int64_t elapsed;
        // Sessions since the last ex-date, counted from 0 to 62.
        std::int64_t q;
    };
    // Before the offset, and on negative session numbers, q is the non-negative remainder.
    const Case cases[] = {
        {"declares at once", offset - 21, 42},
        {"one session short", offset - 22, 41},
        {"first ex-date", offset, 0},
        {"after the ex-date", offset + 1, 1},
        {"negative, declares", offset - 84, 42},
        {"negative, ex-date", offset - 63, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = assembled_engine(1, paying());
        make_steady(engine, 0, 50.0, 0.05);
        // The cycle is hashed from the ticker, so it must be replaced before the open creates the
        // dividend state.
        engine.roster[0].ticker = ticker;
        engine.days.elapsed_days = c.elapsed;

        qv::open_market(engine);

        const qv::TickStock& stock = engine.roster[0].stock;
        ASSERT_TRUE(stock.dividend.has_value());
        // payout = min(1 × the sector's payout, 1); yield = eps × payout / price.
        const double payout = qv::sectors::by_key(engine.roster[0].sector)->payout;
        EXPECT_EQ(stock.dividend->payout, payout);
        // A new state starts right at its target, a quarter of the yearly payout. With eps 4 the
        // price cancels out and the amount equals the payout ratio: a ratio of 0.4 pays 1.6 a year
        // and 0.4 a quarter.
        const double amount = 50.0 * (4.0 * payout / 50.0) * 0.25;
        EXPECT_NEAR(stock.dividend->amount, amount, 1e-15);
        EXPECT_EQ(stock.dividend->paid_today, 0.0);
        EXPECT_EQ(stock.price, 50.0);  // a new state pays nothing
        EXPECT_EQ(stock.dividend->declared, c.q >= 42);
        if (c.q >= 42) {
            ASSERT_EQ(engine.days.distributions.size(), 1u);
            const qv::Distribution& d = engine.days.distributions[0];
            EXPECT_EQ(d.declared_day, c.elapsed);
            // Declared at 42, the ex-date lies 63 - 42 = 21 sessions ahead. For the negative case
            // that starts at offset - 84 it is offset - 63.
            EXPECT_EQ(d.ex_day, c.elapsed + 63 - c.q);
            EXPECT_EQ((d.ex_day - offset) % 63, 0);  // the ex-date is a session with q = 0
            // The accrual grows in a straight line over the cycle, so a state born at 42 already
            // holds two thirds of the amount.
            EXPECT_NEAR(stock.dividend->accrual, amount * 42.0 / 63.0, 1e-15);
        } else {
            EXPECT_TRUE(engine.days.distributions.empty());
        }
        if (c.q == 0) {
            EXPECT_EQ(stock.dividend->accrual, 0.0);
            EXPECT_EQ(*stock.mispricing_s, 0.05);
        } else {
            // The accrual enters the fair value and the mispricing absorbs it: no price move.
            EXPECT_GT(stock.dividend->accrual, 0.0);
            // The fair value is read after the open and so includes the accrual. The mispricing
            // must have shifted by just enough to bring the product back to 50.
            EXPECT_NEAR(std::exp(*stock.mispricing_s) * fair_value_of(engine, 0, 50.0), 50.0,
                        1e-12);
        }
    }
}

TEST(OpenMarket, ALossMakingCompanyAccruesNoDividend) {
    const std::string ticker = late_ticker();
    ASSERT_FALSE(ticker.empty());
    // Covers the ex-date, the day after, both sides of the declaration at 42, and the last session
    // of the cycle.
    for (const std::int64_t q : {0, 1, 41, 42, 62}) {
        SCOPED_TRACE(q);
        Engine engine = assembled_engine(1, paying());
        make_steady(engine, 0, 50.0, 0.05);
        engine.roster[0].ticker = ticker;
        engine.roster[0].eps = -4.0;
        engine.days.elapsed_days = cycle_offset(ticker) + q;

        qv::open_market(engine);

        const qv::TickStock& stock = engine.roster[0].stock;
        ASSERT_TRUE(stock.dividend.has_value());
        // Negative earnings give a payout of 0 and not a negative one. The state is still created,
        // but there is nothing to accrue, declare or pay, so the price holds even on the ex-date.
        EXPECT_EQ(stock.dividend->payout, 0.0);
        EXPECT_EQ(stock.dividend->target_yield, 0.0);
        EXPECT_EQ(stock.dividend->accrual, 0.0);
        EXPECT_TRUE(engine.days.distributions.empty());
        EXPECT_EQ(stock.price, 50.0);
    }
}

TEST(OpenMarket, DividendCyclePaysOnTheDeclaredExDay) {
    const std::string ticker = late_ticker();
    ASSERT_FALSE(ticker.empty());
    const std::int64_t offset = cycle_offset(ticker);
    Engine engine = assembled_engine(1, paying());
    make_steady(engine, 0, 50.0, 0.05);
    engine.roster[0].ticker = ticker;

    std::vector<double> paid;
    // The same engine is opened 24 times and its dividend state carries over. The first open, at
    // 41, creates the state; the second, at 42, declares; the 23rd, index 22, is the ex-date. No
    // ticks run in between, so the price difference across a call belongs to that open.
    for (std::int64_t day = offset - 22; day <= offset + 1; ++day) {
        engine.days.elapsed_days = day;
        const double before = engine.roster[0].stock.price;
        qv::open_market(engine);
        paid.push_back(before - engine.roster[0].stock.price);
    }

    // The declared flag must persist through the 21 sessions of waiting; if it were lost, later
    // opens would declare again and this count would rise.
    ASSERT_EQ(engine.days.distributions.size(), 1u);
    const qv::Distribution& d = engine.days.distributions[0];
    EXPECT_EQ(d.declared_day, offset - 21);
    EXPECT_EQ(d.ex_day, offset);
    EXPECT_GT(d.amount, 0.0);
    // Only the ex-date (the 23rd open) moves the price, by the declared amount.
    for (std::size_t k = 0; k < paid.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(paid[k], k == 22 ? d.amount : 0.0, 1e-12);
    }
}

// ---- Agent book -------------------------------------------------------------------------------

TEST(OpenMarket, HouseFlowReachesTheMakersAndTheRowsEmpty) {
    ModelParams p = quiet();
    Engine engine = assembled_engine(2, p);
    engine.roster[1].stock.maker_inventory = 3.0;
    // Three rows for a roster of two, so the last one has no company to go to.
    qv::grow_rows(engine.book.taken, 3);
    engine.book.taken[0][qv::TAKEN_MAKER_NET] = 5.0;
    engine.book.taken[0][qv::TAKEN_MM_BIDS] = 2.0;
    engine.book.taken[1][qv::TAKEN_MAKER_NET] = -1.0;
    engine.book.taken[2][qv::TAKEN_MAKER_NET] = 7.0;  // past the roster: dropped

    qv::open_market(engine);

    // The net flow is added to what the makers already hold: 3 - 1 = 2 for the second company.
    // Rows are then zeroed in full, including the bids column and the row past the roster, or the
    // next open would book the same flow twice.
    EXPECT_EQ(engine.roster[0].stock.maker_inventory, 5.0);
    EXPECT_EQ(engine.roster[1].stock.maker_inventory, 2.0);
    for (const qv::BookRow& row : engine.book.taken) EXPECT_EQ(row, qv::BookRow{});
}

TEST(OpenMarket, CrossesOnlyQueueOrdersThatBecameMarketable) {
    // Uses a full preset and not the quiet parameters, so the crossing runs with the other
    // mechanisms as that preset sets them.
    ModelParams p = *ModelParams::preset(qv::DEFAULT_PRESET);
    Engine engine = assembled_engine(2, p);
    const std::string ticker = engine.roster[0].ticker;
    const double price = engine.roster[0].stock.price;
    // Two orders bid 1.5 times the price and differ only in rest mode, which shows that the mode
    // decides and not the limit alone. The third, at half the price, is a queue order that cannot
    // trade.
    engine.book.orders = {
        AgentOrder{"cross", "a", ticker, Side::buy, price * 1.5, 10.0, 10.0, 0, RestMode::queue},
        AgentOrder{"wait", "b", ticker, Side::buy, price * 0.5, 10.0, 10.0, 1, RestMode::queue},
        AgentOrder{"range", "c", ticker, Side::buy, price * 1.5, 10.0, 10.0, 2, RestMode::range},
    };
    // Continues after the sequence numbers 0 to 2 given to the orders above.
    engine.book.sequence = 3;
    // Keep the price where it is: no overnight move, no dividend.
    engine.roster[0].stock.mispricing_s.reset();
    engine.roster[0].stock.dividend = qv::market::DividendState{};

    qv::open_market(engine);

    std::vector<std::string> left;
    for (const AgentOrder& order : engine.book.orders) left.push_back(order.order_id);
    // The remaining orders keep their relative order in the book.
    EXPECT_EQ(left, (std::vector<std::string>{"wait", "range"}));
    ASSERT_FALSE(engine.book.fills.empty());
    // The order may fill in several pieces, so the test asks for at least one fill and checks that
    // none belongs to another order.
    for (const qv::AgentFill& fill : engine.book.fills) EXPECT_EQ(fill.order_id, "cross");
}

}  // namespace
