/*
 * Runs single simulated minutes on small engines and checks what they leave behind: draws used,
 * prices, news shares, opening mispricing, earnings moves, agent fills and impacts, and index
 * volumes. A typical test assembles an engine, adds a day mark, writes the state of interest
 * straight into it, calls the tick and reads the engine back. Expected values are worked out from
 * state read before the tick, because the tick consumes the waiting flows and opening draws and
 * moves the prices. Parameters that would blur an effect are set to zero first.
 */
#include "engine/tick.h"

#include "agent_book.h"
#include "earnings.h"
#include "engine/engine.h"
#include "fair_value.h"
#include "hash.h"
#include "market/factor_vol.h"
#include "market/factors.h"
#include "market/news.h"
#include "market/price_model.h"
#include "params.h"
#include "portable_math.h"
#include "rates.h"
#include "rng.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::AgentFlow;
using qv::AgentOrder;
using qv::Engine;
using qv::ModelParams;
using qv::TickRequest;
using qv::market::MarketStatus;
using qv::market::TickerVolume;
using qv::test::assembled_engine;

// Stands for "no value" in these tests: a company without a carried mispricing, or one whose fair
// value cannot be computed.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returned by value, so a test can zero single parameters without touching the preset that other
// tests use.
ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The default day 3 is a weekday. Days 0 and 6, Sunday and Saturday, are closed at any hour, so
// closed minutes are made by passing 6 or 0.
TickRequest at(std::int64_t hour, std::int64_t minute, std::int64_t day_of_week = 3) {
    TickRequest request;
    request.hour = hour;
    request.minute = minute;
    request.day_of_week = day_of_week;
    return request;
}

// What the open leaves for the day's ticks to count on.
void open_day_mark(Engine& engine) {
    // The tick counts on the last day mark, so its counter starts at 0 here and then equals the
    // number of minutes run.
    engine.days.day_marks.push_back(qv::DayMark{
        .active = {},
        .day = engine.days.current_day,
        .positions = {},
        .sectors = static_cast<std::uint32_t>(engine.sectors.size()),
        .ticks = 0,
    });
}

// The generator counts uniform and normal draws apart. Their sum is what a tick reports as its
// consumed draws.
std::uint64_t market_stream_draws(const Engine& engine) {
    const qv::GameRng& rng = engine.generators.stream(qv::DrawStream::market);
    return rng.uniforms() + rng.normals();
}

std::vector<double> prices(const Engine& engine) {
    std::vector<double> out;
    for (const qv::TickCompany& company : engine.roster) out.push_back(company.stock.price);
    return out;
}

// ---- Clock ----------------------------------------------------------------------------------

TEST(SessionClock, PhaseTable) {
    struct Case {
        const char* name;
        std::int64_t hour;
        std::int64_t minute;
        std::int64_t day_of_week;
        MarketStatus phase;
    };
    // Each phase includes its first minute and excludes its end. Minutes past 59 carry over: 8:90
    // is 570 minutes, the same as 9:30. Hours do not wrap round the day: 1000000000000 modulo 24
    // is 16, which would be after hours, yet the result must be closed.
    const Case cases[] = {
        {"6:59", 6, 59, 3, MarketStatus::closed},
        {"7:00", 7, 0, 3, MarketStatus::pre_market},
        {"9:29", 9, 29, 3, MarketStatus::pre_market},
        {"9:30", 9, 30, 3, MarketStatus::open},
        {"15:59", 15, 59, 3, MarketStatus::open},
        {"16:00", 16, 0, 3, MarketStatus::after_hours},
        {"19:59", 19, 59, 3, MarketStatus::after_hours},
        {"20:00", 20, 0, 3, MarketStatus::closed},
        {"8:90 is 9:30", 8, 90, 1, MarketStatus::open},
        {"Sunday 10:00", 10, 0, 0, MarketStatus::closed},
        {"Saturday 10:00", 10, 0, 6, MarketStatus::closed},
        {"Friday 10:00", 10, 0, 5, MarketStatus::open},
        {"negative hour", -3, 0, 2, MarketStatus::closed},
        {"far hour", 1000000000000, 0, 2, MarketStatus::closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::session_phase(c.hour, c.minute, c.day_of_week), c.phase);
    }
}

TEST(SessionClock, StatusNames) {
    EXPECT_EQ(qv::market_status_name(MarketStatus::closed), "closed");
    EXPECT_EQ(qv::market_status_name(MarketStatus::pre_market), "pre_market");
    EXPECT_EQ(qv::market_status_name(MarketStatus::open), "open");
    EXPECT_EQ(qv::market_status_name(MarketStatus::after_hours), "after_hours");
}

TEST(SessionClock, VarianceRemainingDecreasesToZero) {
    // Entry i is the variance left from minute i to the close, so 390 minutes need 391 entries and
    // the last one is exactly zero.
    const auto& table = qv::session_variance_remaining();
    ASSERT_EQ(table.size(), 391U);
    EXPECT_EQ(table[390], 0.0);
    // Strictly falling: each minute of the session carries some variance, so no two neighbouring
    // entries may be equal.
    for (std::size_t i = 0; i < 390; ++i) EXPECT_GT(table[i], table[i + 1]) << i;
    // The last minute alone: (1 + 0.2 (2·389/390 − 1)⁴)², written out.
    const double t = 2.0 * 389.0 / 390.0 - 1.0;
    // Here t is about 0.9949 and its fourth power about 0.9796, so w is about 1.196 and the entry
    // about 1.43.
    const double w = 1.0 + 0.2 * (t * t) * (t * t);
    EXPECT_DOUBLE_EQ(table[389], w * w);
    // The whole session over its length is the mean squared profile.
    EXPECT_NEAR(table[0] / 390.0, qv::market::intraday_variance_factor(), 1e-13);
}

// ---- Order volumes --------------------------------------------------------------------------

TEST(MergeOrderVolumes, AddsByTickerAndAppendsTheRest) {
    struct Case {
        const char* name;
        std::vector<TickerVolume> first;
        std::vector<TickerVolume> second;
        std::vector<TickerVolume> merged;
    };
    // The result keeps the order of the first list, then appends unknown tickers in the order they
    // appear. With duplicates in the first list only the earliest entry takes the addition: {1, 0}
    // plus {1, 1} gives {2, 1}, while the second "A" stays {2, 0}.
    const std::vector<Case> cases = {
        {"two tickers",
         {{"A", {1, 0}}},
         {{"B", {0, 2}}, {"A", {3, 4}}},
         {{"A", {4, 4}}, {"B", {0, 2}}}},
        {"duplicates in the first stay apart",
         {{"A", {1, 0}}, {"A", {2, 0}}},
         {{"A", {1, 1}}},
         {{"A", {2, 1}}, {"A", {2, 0}}}},
        {"an appended entry takes later ones",
         {},
         {{"B", {1, 0}}, {"B", {2, 5}}},
         {{"B", {3, 5}}}},
        {"tickers compare byte for byte", {{"a", {1, 0}}}, {{"A", {1, 0}}},
         {{"a", {1, 0}}, {"A", {1, 0}}}},
        {"both empty", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TickerVolume> merged = qv::merge_order_volumes(c.first, c.second);
        // Checked first, since the loop indexes both lists with the same k.
        ASSERT_EQ(merged.size(), c.merged.size());
        for (std::size_t k = 0; k < merged.size(); ++k) {
            EXPECT_EQ(merged[k].ticker, c.merged[k].ticker);
            EXPECT_EQ(merged[k].volume.bought, c.merged[k].volume.bought);
            EXPECT_EQ(merged[k].volume.sold, c.merged[k].volume.sold);
        }
    }
}

// ---- Draws and phases -----------------------------------------------------------------------

TEST(EngineTick, ClosedMinuteDrawsNothingAndMovesNoPriceButCounts) {
    // Saturday and Sunday at a trading hour, then a weekday just after the late session and deep
    // in the night: both reasons for a closed minute are covered.
    const TickRequest closed_minutes[] = {at(10, 0, 6), at(10, 0, 0), at(20, 0), at(3, 15)};
    Engine engine = assembled_engine(4, defaults());
    open_day_mark(engine);
    const std::vector<double> before = prices(engine);
    for (const TickRequest& request : closed_minutes) {
        const qv::TickOutcome outcome = qv::tick(engine, request);
        EXPECT_EQ(outcome.status, MarketStatus::closed);
        EXPECT_EQ(outcome.draws_consumed, 0U);
        EXPECT_TRUE(outcome.active.empty());
        EXPECT_TRUE(outcome.model_prices.empty());
        EXPECT_TRUE(outcome.model_volumes.empty());
    }
    // Compared exactly: a closed minute must leave the prices untouched, not merely close.
    EXPECT_EQ(prices(engine), before);
    EXPECT_EQ(market_stream_draws(engine), 0U);
    EXPECT_EQ(engine.generators.market_draws, 0U);
    // The day's counter advances on closed minutes too, so it numbers the ticks run and not the
    // minutes traded.
    EXPECT_EQ(engine.days.day_marks.back().ticks, 4U);
    // The opening draws wait for the first minute that trades.
    EXPECT_FALSE(engine.names.day.opening_z.empty());
}

TEST(EngineTick, DrawsOneMarketEachSectorAndPerCompanyByPhase) {
    struct Case {
        const char* name;
        TickRequest request;
        MarketStatus phase;
        std::uint64_t per_company;
    };
    // The closing auction at 15:59 draws as much per company as another open minute, so the
    // stream's position does not depend on which open minute ran.
    const Case cases[] = {
        {"pre-market", at(8, 0), MarketStatus::pre_market, 2},
        {"open", at(10, 0), MarketStatus::open, 6},
        {"closing auction", at(15, 59), MarketStatus::open, 6},
        {"after hours", at(17, 0), MarketStatus::after_hours, 2},
    };
    for (const bool one_bankrupt : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", one bankrupt " << one_bankrupt);
            Engine engine = assembled_engine(5, defaults());
            open_day_mark(engine);
            // A bankrupt company leaves the active set and takes no draws. With S sectors an open
            // minute uses 1 + S + 6·5 draws for five companies and 1 + S + 6·4 here.
            if (one_bankrupt) engine.roster[2].is_bankrupt = true;
            const std::uint64_t active = one_bankrupt ? 4 : 5;
            const std::uint64_t sectors = engine.sectors.size();
            // The first minute also performs the opening re-anchor. Running a second one shows
            // that the re-anchor adds no draws, since its values were drawn beforehand.
            for (int minute = 0; minute < 2; ++minute) {
                const std::uint64_t before = market_stream_draws(engine);
                const qv::TickOutcome outcome = qv::tick(engine, c.request);
                EXPECT_EQ(outcome.status, c.phase);
                EXPECT_EQ(outcome.draws_consumed, 1 + sectors + c.per_company * active);
                EXPECT_EQ(market_stream_draws(engine) - before, outcome.draws_consumed);
                EXPECT_EQ(outcome.active.size(), active);
            }
            // The engine keeps its own running total beside the generator's counters, and it must
            // add up over both minutes.
            EXPECT_EQ(engine.generators.market_draws, 2 * (1 + sectors + c.per_company * active));
            EXPECT_EQ(engine.days.day_marks.back().ticks, 2U);
        }
    }
}

TEST(EngineTick, CountsOnTheSessionTickWithoutADayMark) {
    Engine engine = assembled_engine(2, defaults());
    (void)qv::tick(engine, at(10, 0));
    // Without a day mark and without a session count there is nothing to count on, and the tick
    // does not start a count by itself.
    EXPECT_FALSE(engine.days.session_tick.has_value());
    // Once set, the counter takes over when no day mark exists: 7 becomes 8 after the open minute
    // and 9 after the Saturday one, which is closed but still counted.
    engine.days.session_tick = 7;
    (void)qv::tick(engine, at(10, 1));
    (void)qv::tick(engine, at(10, 2, 6));
    EXPECT_EQ(engine.days.session_tick, 9U);
}

TEST(EngineTick, RunsWithoutAPopulationAndMakesNone) {
    Engine engine = assembled_engine(3, defaults());
    open_day_mark(engine);
    for (int minute = 0; minute < 3; ++minute) (void)qv::tick(engine, at(10, minute));
    // The population is optional, and a minute that finds none must not create one on the way.
    EXPECT_FALSE(engine.population.has_value());
}

// ---- News -----------------------------------------------------------------------------------

// The company-news contribution of company 0 at each regular minute, with one session event of
// `impact` on it.
std::vector<double> company_news_by_minute(const ModelParams& params, double impact) {
    // A second company is present, but only company 0 gets the event, so its news component comes
    // from this event alone.
    Engine engine = assembled_engine(2, params);
    open_day_mark(engine);
    engine.pending.session_news.push_back(qv::market::NewsEvent{
        .ticker = engine.roster[0].id, .sector = std::nullopt, .price_impact = impact});
    std::vector<double> out;
    // Minute m counts from 9:30: m = 0 is 9:30, m = 30 is 10:00, m = 389 is 15:59 and m = 390 is
    // 16:00, the first minute after the session.
    for (std::int64_t m = 0; m <= 390; ++m) {
        (void)qv::tick(engine, at(9 + (30 + m) / 60, (30 + m) % 60));
        // Column 3 of a company's component row holds the company news. The row is rewritten by
        // the next tick, so it has to be read after each minute.
        out.push_back(engine.names.tick.tick_components[0][3]);
    }
    // The event stays queued with its full impact while the minutes take their shares, so the
    // amount absorbed is not subtracted from the stored event.
    EXPECT_EQ(engine.pending.session_news.size(), 1U);
    EXPECT_EQ(engine.pending.session_news[0].price_impact, impact);
    return out;
}

TEST(EngineTick, SessionNewsArriveInMinuteSharesThatSumToTheEvent) {
    const ModelParams params = defaults();
    // A half-life of zero selects the other rule, tested below, so this test would check nothing
    // useful if the preset had it.
    ASSERT_NE(params.news_absorption_half_life, 0.0);
    const double impact = 0.01;
    const std::vector<double> news = company_news_by_minute(params, impact);
    const double first_share = qv::market::news_absorbed_share(params, 1.0).share;
    // An open minute's news is the scaled share over the 390 minutes of the session. The two
    // factors of 390 cancel, leaving the impact times the first minute's absorbed share.
    EXPECT_DOUBLE_EQ(news[0], impact * (390.0 * first_share) / 390.0);
    double sum = 0.0;
    for (std::size_t m = 0; m < 390; ++m) sum += news[m];
    // The shares have to use up the whole event by the close: neither a remainder nor an excess
    // beyond rounding.
    EXPECT_NEAR(sum, impact, 1e-15);
    EXPECT_EQ(news[390], 0.0) << "16:00 is after the session: the share is 0";
}

TEST(EngineTick, SessionNewsPassWholeWithoutAHalfLife) {
    ModelParams params = defaults();
    params.news_absorption_half_life = 0.0;
    const std::vector<double> news = company_news_by_minute(params, 0.01);
    // Without absorption each checked minute gets 0.01 / 390, about 0.0000256. Unlike above, the
    // 16:00 minute gets it as well, because no session share is applied.
    for (const std::size_t m : {0U, 200U, 389U, 390U}) EXPECT_EQ(news[m], 0.01 / 390.0) << m;
}

// ---- Opening re-anchor ----------------------------------------------------------------------

// Each company's opening mispricing as the re-anchor leaves it (mispricing_s_prev_close, which
// the price model does not touch once set).
std::vector<double> anchored(const Engine& engine) {
    std::vector<double> out;
    for (const qv::TickCompany& company : engine.roster) {
        // A company that was not anchored yields NaN, which fails both exact and near comparisons
        // instead of passing as a zero.
        out.push_back(company.stock.mispricing_s_prev_close.value_or(NaN));
    }
    return out;
}

// The gap is positive when the price stands above fair value: a price of 110 on a fair value of
// 100 gives log 1.1, about 0.095. It must be taken before the tick, which moves the price and the
// fair value's offset.
double opening_gap(const Engine& engine, std::size_t i) {
    const qv::TickCompany& company = engine.roster[i];
    const double fair = qv::tick_fair_value(engine.params, engine.economy,
                                            engine.days.elapsed_days, company,
                                            engine.policy.nominal_output_base,
                                            company.stock.price);
    return qv::math::log(company.stock.price / fair);
}

TEST(OpeningReanchor, CompanyWithoutFairValueLeavesTheOthersFinite) {
    // The common level of the opening mispricing has two sources, a drawn one or the weighted mean
    // of the existing gaps, and a company without a fair value must spoil neither.
    for (const bool market_draw : {true, false}) {
        SCOPED_TRACE(market_draw ? "market sigma" : "weighted mean gap");
        ModelParams params = defaults();
        params.opening_mispricing_sigma = 0.05;
        // A market sigma of zero is what switches the re-anchor to the weighted mean gap.
        if (!market_draw) params.opening_market_sigma = 0.0;
        Engine engine = assembled_engine(4, params);
        open_day_mark(engine);
        engine.roster[1].stock.fair_value_offset = NaN;  // no finite fair value
        // Copied now, because the first trading minute consumes these draws and empties the
        // vector.
        const std::vector<double> z = engine.names.day.opening_z;
        // One draw per company and a last one for the market: with four companies, z[0] to z[3]
        // and z[4].
        ASSERT_EQ(z.size(), 5U);

        double weights = 0.0;
        double gaps = 0.0;
        double draws = 0.0;
        // Company 1 is left out of all three sums. A single NaN gap would otherwise make the mean,
        // and with it each company's anchor, NaN.
        for (const std::size_t i : {0U, 2U, 3U}) {
            const qv::TickStock& stock = engine.roster[i].stock;
            // The weight is the company's market value, price times shares outstanding, so large
            // companies dominate the level.
            const double w = stock.price * stock.shares_outstanding;
            weights += w;
            gaps += w * opening_gap(engine, i);
            draws += w * z[i];
        }
        const double mu = market_draw ? params.opening_market_sigma * z[4] : gaps / weights;
        // Subtracting the weighted mean makes the companies' own draws cancel in the weighted sum,
        // so they spread the companies around mu without shifting the market's level.
        const double z_bar = draws / weights;

        (void)qv::tick(engine, at(10, 0));
        const std::vector<double> s = anchored(engine);
        for (const std::size_t i : {0U, 2U, 3U}) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(s[i], mu + params.opening_mispricing_sigma * (z[i] - z_bar), 1e-15);
            EXPECT_TRUE(std::isfinite(engine.roster[i].stock.price));
            EXPECT_TRUE(std::isfinite(*engine.roster[i].stock.mispricing_s));
        }
        // The emptied draws keep a later minute from anchoring again: the re-anchor happens once
        // per set of opening draws.
        EXPECT_TRUE(engine.names.day.opening_z.empty());
        // Carried values are used up too and reset to NaN, so none can leak into the next opening.
        for (const double carried : engine.names.day.opening_carry) {
            EXPECT_TRUE(std::isnan(carried));
        }
    }
}

TEST(OpeningReanchor, ZeroTotalWeightCentresOnZero) {
    ModelParams params = defaults();
    params.opening_market_sigma = 0.0;
    params.opening_mispricing_sigma = 0.05;
    Engine engine = assembled_engine(3, params);
    open_day_mark(engine);
    // Every weight becomes zero, so both weighted means would be 0 / 0. The re-anchor has to take
    // zero for them instead of spreading NaN.
    for (qv::TickCompany& company : engine.roster) company.stock.shares_outstanding = 0.0;
    const std::vector<double> z = engine.names.day.opening_z;
    (void)qv::tick(engine, at(10, 0));
    const std::vector<double> s = anchored(engine);
    // With both means at zero only the company's own draw remains: a draw of 1.2 gives a
    // mispricing of 0.06.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i], 0.05 * (z[i] - 0.0)) << i;
}

TEST(OpeningReanchor, CarriedValuesWinAndStayOutOfTheMeans) {
    ModelParams params = defaults();
    params.opening_market_sigma = 0.0;
    params.opening_mispricing_sigma = 0.05;
    Engine engine = assembled_engine(3, params);
    open_day_mark(engine);
    // NaN means that nothing is carried. Company 1 keeps 0.125 as its opening mispricing, whatever
    // it would have drawn.
    engine.names.day.opening_carry = {NaN, 0.125, NaN};
    const std::vector<double> z = engine.names.day.opening_z;
    double weights = 0.0;
    double gaps = 0.0;
    double draws = 0.0;
    // The means run over companies 0 and 2 only, since a carried company takes part in neither the
    // mean gap nor the mean draw.
    for (const std::size_t i : {0U, 2U}) {
        const qv::TickStock& stock = engine.roster[i].stock;
        const double w = stock.price * stock.shares_outstanding;
        weights += w;
        gaps += w * opening_gap(engine, i);
        draws += w * z[i];
    }
    (void)qv::tick(engine, at(10, 0));
    const std::vector<double> s = anchored(engine);
    // Exact, because the carried value is taken over as it is and passes through no arithmetic.
    EXPECT_EQ(s[1], 0.125);
    for (const std::size_t i : {0U, 2U}) {
        EXPECT_NEAR(s[i], gaps / weights + 0.05 * (z[i] - draws / weights), 1e-15) << i;
    }
}

TEST(OpeningReanchor, FairValueTimesExpSIsThePrice) {
    struct Case {
        const char* name;
        std::optional<double> offset;
        double accrual;
    };
    // The re-anchor has to solve for a new offset given what is already in the fair value. An old
    // offset and a dividend accrual both enter it, so each is tried alone and then together.
    const Case cases[] = {
        {"no offset", std::nullopt, 0.0},
        {"an earlier offset", -0.2, 0.0},
        {"a dividend accrual", std::nullopt, 0.5},
        {"both", 0.1, 0.75},
    };
    ModelParams params = defaults();
    // Nothing else in the minute may move the fair value.
    params.fair_value_news_share = 0.0;
    params.fair_value_market_share = 0.0;
    params.earnings_session_sigma = 0.0;
    params.earnings_followthrough_sigma = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = assembled_engine(3, params);
        open_day_mark(engine);
        for (qv::TickCompany& company : engine.roster) {
            company.stock.fair_value_offset = c.offset;
            // A zero accrual leaves the dividend state unset, so the cases also cover companies
            // that have none.
            if (c.accrual != 0.0) {
                company.stock.dividend = qv::market::DividendState{.accrual = c.accrual};
            }
        }
        // The whole engine is copied because the check needs the price and company state from
        // before the minute.
        const Engine before = engine;
        (void)qv::tick(engine, at(10, 0));
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            qv::TickCompany anchored_company = before.roster[i];
            // The old company with only the new offset put in is the state the re-anchor valued.
            // Using the company after the tick would mix in the minute's own changes.
            anchored_company.stock.fair_value_offset = engine.roster[i].stock.fair_value_offset;
            const double price = before.roster[i].stock.price;
            const double fair = qv::tick_fair_value(
                params, engine.economy, engine.days.elapsed_days, anchored_company,
                engine.policy.nominal_output_base, price);
            const double s = *engine.roster[i].stock.mispricing_s_prev_close;
            // Checked as a ratio to 1, so the tolerance is relative and holds for high and low
            // prices alike.
            EXPECT_NEAR(fair * qv::math::exp(s) / price, 1.0, 1e-12);
        }
    }
}

// ---- Intraday earnings ----------------------------------------------------------------------

bool reacts_on(const Engine& engine, std::size_t i, std::int64_t session) {
    // The quarter is found by whole division of the session number. A company has one reaction
    // session per quarter, fixed by the earnings key and the hash of its id, and the session
    // counts only if it is that one.
    const auto s = static_cast<std::uint64_t>(session);
    return qv::reaction_session(engine.generators.earnings_key, qv::fnv1a64(engine.roster[i].id),
                                s / qv::SESSIONS_PER_QUARTER) == s;
}

TEST(IntradayEarnings, MovesTheFairValueOfReportingCompaniesInOpenMinutes) {
    struct Case {
        const char* name;
        std::int64_t after_report;  // sessions since company 0's reaction session
        std::uint64_t kind;         // the private generator's key
    };
    const Case cases[] = {{"reaction session", 0, 3}, {"follow-through session", 1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.fair_value_news_share = 0.0;  // only the earnings move shifts fair values
        params.fair_value_market_share = 0.0;
        // The sigma of the other kind is switched off in each case, so a move can come from one
        // kind of session only.
        if (c.after_report == 0) params.earnings_followthrough_sigma = 0.0;
        if (c.after_report == 1) params.earnings_session_sigma = 0.0;
        Engine engine = assembled_engine(4, params);
        open_day_mark(engine);
        for (qv::TickCompany& company : engine.roster) {
            company.stock.mispricing_s = 0.0;  // valued already: no opening re-anchor
            company.stock.mispricing_s_prev_close = 0.0;
            company.stock.fair_value_offset = 0.0;
        }
        // Walks forward to company 0's first reaction session. The result depends only on the key
        // and the company's id, so it is the same in repeated runs.
        std::int64_t report = 1;
        while (!reacts_on(engine, 0, report)) ++report;
        const std::int64_t session = report + c.after_report;
        // The earnings schedule follows the elapsed days, not the day number set by set_day.
        qv::set_elapsed_days(engine, session);

        (void)qv::tick(engine, at(8, 0));
        for (const qv::TickCompany& company : engine.roster) {
            EXPECT_EQ(company.stock.fair_value_offset, 0.0) << "no move before the open";
        }

        // Company 0's move at 9:30, written out.
        const qv::TickStock& stock = engine.roster[0].stock;
        const double beta = stock.beta.value_or(1.0);
        const double sector_sigma =
            params.sector_factor_sigma *
            qv::market::vix_sigma_multiplier(params.sector_vix_coupling, engine.economy.vix,
                                             engine.volatility.vix_anchor);
        // The sector part grows with beta: at beta 1 the bracket is 1, and each step of beta away
        // from it adds the slope.
        const double sector_sd = params.sector_loading *
                                 ((beta - 1.0) * params.sector_loading_beta_slope + 1.0) *
                                 sector_sigma;
        // A zero exponent means that beta leaves the company's own sigma unscaled, which is why
        // the formula below has no such factor. A preset with another value would need it.
        ASSERT_EQ(params.idio_sigma_beta_exponent, 0.0);
        // The floor applies to the variance before the root is taken, so a company with almost no
        // variance still gets a move.
        const double idio_sd = std::sqrt(std::max(stock.garch_variance, params.idio_sigma_floor)) *
                               params.idio_sigma_scale *
                               qv::market::size_factor(params, stock.market_cap);
        // Taken from the reaction session even in the follow-through case, so the draw belongs to
        // the report's quarter although the minute runs a session later.
        const std::uint64_t quarter = static_cast<std::uint64_t>(report) / 63;
        // The kind sits below 256 and the quarter above it, so the pairs cannot collide: kind 3
        // gives 3 in quarter 0 and 259 in quarter 1.
        const std::uint64_t key = qv::mix((c.kind + 256 * quarter) ^ (std::uint64_t{1} << 40));
        const std::uint64_t name = qv::fnv1a64(engine.roster[0].id);
        // The draw comes from a private generator seeded by key, kind, quarter and company. It is
        // therefore the same however many market draws came before, and it uses none of them.
        const std::uint64_t seed = qv::mix(engine.generators.earnings_key ^ qv::mix(key ^ name));
        const double z = qv::GameRng::seeded(seed, 1280).next_normal();
        const double sigma = c.after_report == 0 ? params.earnings_session_sigma
                                                 : params.earnings_followthrough_sigma;
        // Dividing by the root of the session's total variance profile turns a move scaled to the
        // whole session into one scaled to a minute, the unit of the standard deviations below.
        const double shape = 1.2 / std::sqrt(390.0 * qv::market::intraday_variance_factor());
        const double x = shape * (sigma * z) *
                         std::sqrt(sector_sd * sector_sd + idio_sd * idio_sd);

        (void)qv::tick(engine, at(9, 30));
        // The offset takes x less half its square: x = 0.02 would give 0.0198. The tolerance is
        // scaled by x, since the move may be very small.
        EXPECT_NEAR(*engine.roster[0].stock.fair_value_offset, x - x * x / 2.0,
                    1e-12 * std::fabs(x));
        // Guards the check above, which would also pass if both sides were zero.
        EXPECT_NE(x, 0.0);
        for (std::size_t i = 1; i < 4; ++i) {
            // Another company may have its own reaction on one of these sessions and move rightly,
            // so only those without one are required to stay at zero.
            if (reacts_on(engine, i, report) || reacts_on(engine, i, session)) continue;
            EXPECT_EQ(engine.roster[i].stock.fair_value_offset, 0.0) << i;
        }
    }
}

// ---- Agents ---------------------------------------------------------------------------------

TEST(AgentMinute, OneImpactPerDrainedFlow) {
    Engine engine = assembled_engine(3, defaults());
    open_day_mark(engine);
    // A day and tick count other than zero, so that stamps left at their defaults would show up.
    engine.days.current_day = 17;
    engine.days.day_marks.back().ticks = 4;
    const std::string t0 = engine.roster[0].ticker;
    const std::string t1 = engine.roster[1].ticker;
    // The net flows are 3000 and -1000 on the first company, 0 on the second, and one on a ticker
    // outside the roster, which must still get its impact record.
    engine.book.flows = {
        AgentFlow{"alice", t0, 3000.0, 0.0},
        AgentFlow{"bob", t0, 0.0, 1000.0},
        AgentFlow{"alice", t1, 500.0, 500.0},
        AgentFlow{"carol", "NOPE", 100.0, 0.0},
    };
    // Copied before the tick drains the book, as the records are compared with the flows in their
    // original order.
    const std::vector<AgentFlow> flows = engine.book.flows;
    // House flow waiting on t0 gives its memory an impact this minute.
    engine.book.memory = {qv::BookRow{0.0, 0.0, 0.0, 40.0, 2000.0}};

    (void)qv::tick(engine, at(10, 0));
    EXPECT_TRUE(engine.book.flows.empty());
    ASSERT_EQ(engine.book.impacts.size(), flows.size());
    double transient_t0 = 0.0;
    for (std::size_t k = 0; k < flows.size(); ++k) {
        SCOPED_TRACE(k);
        const qv::AgentImpact& impact = engine.book.impacts[k];
        EXPECT_EQ(impact.agent, flows[k].agent);
        EXPECT_EQ(impact.ticker, flows[k].ticker);
        EXPECT_EQ(impact.bought, flows[k].bought);
        EXPECT_EQ(impact.sold, flows[k].sold);
        EXPECT_EQ(impact.day, 17);
        // The stamp is the count before this minute is added, so the first minute of a day is
        // stamped 0.
        EXPECT_EQ(impact.tick, 4U);
        ASSERT_TRUE(impact.transient.has_value()) << "the impact memory is on";
        if (k < 2) transient_t0 += *impact.transient;
    }
    // Buying pushes the price up for good and selling pushes it down, so the sign follows the net
    // flow.
    EXPECT_GT(engine.book.impacts[0].permanent, 0.0);
    EXPECT_LT(engine.book.impacts[1].permanent, 0.0);
    EXPECT_EQ(engine.book.impacts[2].permanent, 0.0) << "as much bought as sold";
    EXPECT_EQ(engine.book.impacts[3].permanent, 0.0) << "no such company";
    EXPECT_EQ(*engine.book.impacts[3].transient, 0.0);
    // The two flows on t0 share the company's memory impact by their net shares, 3 to -1.
    EXPECT_NEAR(*engine.book.impacts[1].transient, -*engine.book.impacts[0].transient / 3.0,
                1e-18);
    // Together they carry the company's whole memory impact: the displacement it now holds.
    EXPECT_GT(transient_t0, 0.0);
    EXPECT_NEAR(transient_t0, engine.book.memory[0][2], 1e-18);
}

TEST(AgentMinute, PermanentImpactOfFillPressureAlone) {
    ModelParams params = defaults();
    params.order_flow_coefficient = 0.0;  // the flow law adds nothing
    params.impact_memory_coefficient = 0.0;
    params.fill_impact_coefficient = 0.15;
    Engine engine = assembled_engine(2, params);
    open_day_mark(engine);
    // A copy, not a reference: the formula needs the variance and average volume from before the
    // minute.
    const qv::TickStock stock = engine.roster[1].stock;
    engine.book.flows = {AgentFlow{"alice", engine.roster[1].ticker, 2500.0, 500.0}};
    const double v = engine.volatility.market_variance.variance;
    const double beta_move = std::sqrt(v) * stock.beta.value_or(1.0);
    // The company's total sigma joins the market's variance scaled by beta with its own variance,
    // as independent parts.
    const double sigma = std::sqrt(beta_move * beta_move + stock.garch_variance);
    // The net flow is 2500 - 500 = 2000 shares, and the impact is linear in it relative to the
    // average volume.
    const double expected = 2000.0 * sigma * 0.15 / stock.avg_volume;

    (void)qv::tick(engine, at(8, 0));  // pre-market: no fills, no memory
    ASSERT_EQ(engine.book.impacts.size(), 1U);
    EXPECT_NEAR(engine.book.impacts[0].permanent, expected, 1e-15);
    // An unset transient means that the memory is switched off, which differs from a transient of
    // zero.
    EXPECT_FALSE(engine.book.impacts[0].transient.has_value());
}

TEST(AgentMinute, ClosedMinuteDrainsNothing) {
    Engine engine = assembled_engine(2, defaults());
    engine.book.flows = {AgentFlow{"alice", engine.roster[0].ticker, 10.0, 0.0}};
    (void)qv::tick(engine, at(10, 0, 6));
    // The flow stays for the next minute that trades, so orders sent while the market is closed
    // are not lost.
    EXPECT_EQ(engine.book.flows.size(), 1U);
    EXPECT_TRUE(engine.book.impacts.empty());
}

TEST(AgentMinute, ConsumedLiquidityRefillsInTheOpenPhase) {
    const ModelParams params = defaults();
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "pre-market");
        Engine engine = assembled_engine(2, params);
        open_day_mark(engine);
        // Each of the five columns shows a different outcome or start value. The fourth lies below
        // the cut-off of a millionth of a share, so it must end at exactly zero rather than shrink
        // for ever.
        engine.book.taken = {qv::BookRow{100.0, 200.0, 50.0, 1e-7, 30.0}};
        const std::optional<double> inventory = engine.roster[0].stock.maker_inventory;
        (void)qv::tick(engine, open ? at(10, 0) : at(8, 0));
        const qv::BookRow& row = engine.book.taken[0];
        if (!open) {
            // Outside the open phase the row stays equal to the bit: there is no refill and no
            // clean-up of the tiny value.
            EXPECT_EQ(row, (qv::BookRow{100.0, 200.0, 50.0, 1e-7, 30.0}));
            continue;
        }
        EXPECT_EQ(row[0], 0.0);
        EXPECT_EQ(row[1], 0.0);
        // One minute's decay by half-life: if that were 10 minutes, 50 would become about 46.65.
        EXPECT_DOUBLE_EQ(row[2], 50.0 * std::pow(0.5, 1.0 / params.book_refill_half_life));
        EXPECT_EQ(row[3], 0.0) << "below a millionth of a share";
        EXPECT_EQ(row[4], 0.0);
        // The company starts without an inventory, so its presence after the tick shows that the
        // minute itself created it.
        ASSERT_FALSE(inventory.has_value());
        // The settlement may add the maker's own fill to the inventory afterwards.
        EXPECT_TRUE(engine.roster[0].stock.maker_inventory.has_value());
    }
}

TEST(AgentMinute, MemoryHoldsItsDisplacementOffHoursAndDecaysOpen) {
    const ModelParams params = defaults();
    // With a zero coefficient the displacement would be zero in both phases and the comparison
    // below would prove nothing.
    ASSERT_GT(params.impact_memory_coefficient, 0.0);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "pre-market");
        Engine engine = assembled_engine(2, params);
        open_day_mark(engine);
        // The first two columns are a fast and a slow part of the memory. The other three start at
        // zero, so no waiting flow adds to the decay being measured.
        engine.book.memory = {qv::BookRow{0.1, 0.02, 0.0, 0.0, 0.0}};
        const qv::TickStock stock = engine.roster[0].stock;
        const double v = engine.volatility.market_variance.variance;
        const double beta_move = std::sqrt(v) * stock.beta.value_or(1.0);
        const double sigma = std::sqrt(beta_move * beta_move + stock.garch_variance);
        // The fast part loses one minute of its half-life only in the open phase. Outside it the
        // memory stands still, so pressure built by the close does not fade over idle minutes.
        const double fast = open ? 0.1 * std::pow(0.5, 1.0 / params.impact_memory_half_life) : 0.1;
        const double slow =
            open ? 0.02 * std::pow(0.5, 1.0 / params.impact_memory_slow_half_life) : 0.02;
        const double w = params.impact_memory_slow_weight;
        // The two parts are blended by weight first and only then passed through the impact law,
        // so the law sees one pressure and is not applied twice.
        const double held = qv::impact_law(params, sigma, (1.0 - w) * fast + w * slow);

        (void)qv::tick(engine, open ? at(10, 0) : at(8, 0));
        const qv::BookRow& row = engine.book.memory[0];
        EXPECT_NEAR(row[0], fast, 1e-15);
        EXPECT_NEAR(row[1], slow, 1e-15);
        // A breaker hit would give part of the minute's impact back; none is near here.
        EXPECT_NEAR(row[2], held, 1e-15);
        EXPECT_GT(held, 0.0);
        // The memory may hold fewer rows than the roster when the minute begins: one row here for
        // two companies.
        EXPECT_EQ(engine.book.memory.size(), 2U) << "grown to the roster";
    }
}

// Quantity and remaining are passed apart so that an order can stand as partly filled. The agent
// and the sequence number are the same for all orders made here.
AgentOrder waiting(std::string id, std::string ticker, qv::Side side, double limit,
                   double quantity, double remaining, qv::RestMode mode) {
    return AgentOrder{
        .order_id = std::move(id),
        .agent = "alice",
        .ticker = std::move(ticker),
        .side = side,
        .limit_price = limit,
        .quantity = quantity,
        .remaining = remaining,
        .sequence = 0,
        .mode = mode,
    };
}

// One order may fill in several pieces within a minute, so the quantities are summed. An unknown
// order id gives 0.
double filled(const Engine& engine, std::string_view order_id) {
    double total = 0.0;
    for (const qv::AgentFill& fill : engine.book.fills) {
        if (fill.order_id == order_id) total += fill.quantity;
    }
    return total;
}

TEST(AgentMinute, PartlyFilledOrderNeverFillsBeyondItsRemainder) {
    Engine engine = assembled_engine(3, defaults());
    open_day_mark(engine);
    const double price = engine.roster[0].stock.price;
    // A limit at twice the price can trade at once. Of 1000 shares only 10 are still open, and a
    // fill measured by the original quantity would overshoot.
    engine.book.orders = {
        waiting("o1", engine.roster[0].ticker, qv::Side::buy, 2.0 * price, 1000.0, 10.0,
                qv::RestMode::queue),
    };
    engine.book.sequence = 1;
    (void)qv::tick(engine, at(10, 0));
    EXPECT_EQ(filled(engine, "o1"), 10.0);
    // An order with nothing left is taken off the book instead of resting there with a remainder
    // of zero.
    EXPECT_TRUE(engine.book.orders.empty());
    // Without this the loop could pass by checking no fills at all.
    ASSERT_FALSE(engine.book.fills.empty());
    for (std::size_t k = 0; k < engine.book.fills.size(); ++k) {
        const qv::AgentFill& fill = engine.book.fills[k];
        EXPECT_EQ(fill.agent, "alice");
        EXPECT_EQ(fill.ticker, engine.roster[0].ticker);
        EXPECT_EQ(fill.liquidity, qv::Liquidity::taker);
        EXPECT_EQ(fill.sequence, k);
        EXPECT_EQ(fill.reference, price) << "the company's price at the start of the minute";
    }
    // Fills are numbered from 0 without gaps, so the counter holds the next free number, which
    // equals the number of fills so far.
    EXPECT_EQ(engine.book.fill_sequence, engine.book.fills.size());
}

TEST(AgentMinute, QueueOrdersWaitOutsideTheOpenPhase) {
    Engine engine = assembled_engine(2, defaults());
    open_day_mark(engine);
    const double price = engine.roster[0].stock.price;
    // The limit would trade at once in the open phase, so only the pre-market phase can be what
    // holds the order back.
    engine.book.orders = {waiting("o1", engine.roster[0].ticker, qv::Side::buy, 2.0 * price,
                                  100.0, 100.0, qv::RestMode::queue)};
    engine.book.sequence = 1;
    (void)qv::tick(engine, at(8, 0));
    EXPECT_TRUE(engine.book.fills.empty());
    ASSERT_EQ(engine.book.orders.size(), 1U);
    EXPECT_EQ(engine.book.orders[0].remaining, 100.0);
}

TEST(AgentMinute, RangeOrdersFillTheirRemainderWhereThePriceReachedThem) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "after hours");
        Engine engine = assembled_engine(2, defaults());
        open_day_mark(engine);
        const std::string ticker = engine.roster[1].ticker;
        const double price = engine.roster[1].stock.price;
        // Both limits are 0.01, far below the market. The minute's prices are above it, which
        // satisfies the sell and leaves the buy out of reach.
        engine.book.orders = {
            waiting("reached", ticker, qv::Side::sell, 0.01, 500.0, 120.0, qv::RestMode::range),
            waiting("far", ticker, qv::Side::buy, 0.01, 80.0, 80.0, qv::RestMode::range),
        };
        engine.book.sequence = 2;
        (void)qv::tick(engine, open ? at(11, 0) : at(17, 0));
        // The minute after hours moves prices too, but range orders are settled in the open phase
        // only, so both stay on the book.
        if (!open) {
            EXPECT_EQ(engine.book.orders.size(), 2U);
            EXPECT_TRUE(engine.book.fills.empty());
            continue;
        }
        ASSERT_EQ(engine.book.fills.size(), 1U);
        const qv::AgentFill& fill = engine.book.fills[0];
        EXPECT_EQ(fill.order_id, "reached");
        // The fill takes the whole remainder of 120, not the original 500, and does so at the
        // order's own limit instead of the better market price.
        EXPECT_EQ(fill.quantity, 120.0);
        EXPECT_EQ(fill.price, 0.01);
        EXPECT_EQ(fill.liquidity, qv::Liquidity::range);
        EXPECT_EQ(fill.counterparty, "range");
        EXPECT_EQ(fill.reference, price);
        ASSERT_EQ(engine.book.orders.size(), 1U);
        EXPECT_EQ(engine.book.orders[0].order_id, "far");
    }
}

// ---- Rate indices ---------------------------------------------------------------------------

TEST(EngineTick, RateMinuteRunsOnlyWithInstrumentsAndOutsideTheClosedPhase) {
    Engine bare = assembled_engine(2, defaults());
    open_day_mark(bare);
    (void)qv::tick(bare, at(10, 0));
    // The tick must not set up instruments by itself when the engine has none.
    EXPECT_TRUE(bare.rates.instruments.empty());

    // The same minute with and without flow on the 10-year index.
    const TickerVolume flow[] = {{"UST10Y", {5000.0, 0.0}}};
    std::vector<std::vector<double>> volumes;
    for (const bool with_flow : {false, true}) {
        Engine engine = assembled_engine(2, defaults());
        open_day_mark(engine);
        qv::set_rate_instruments(engine, qv::spec_rate_instruments());
        // The closed minute carries the flow in both runs, so the two engines reach the open
        // minute with the same history, and the flow must leave no volume behind.
        TickRequest saturday = at(10, 0, 6);
        saturday.order_flow = flow;
        (void)qv::tick(engine, saturday);
        for (const qv::RateInstrument& index : engine.rates.instruments) {
            EXPECT_EQ(index.volume, 0.0);
        }
        TickRequest request = at(10, 0);
        if (with_flow) request.order_flow = flow;
        (void)qv::tick(engine, request);
        volumes.emplace_back();
        for (const qv::RateInstrument& index : engine.rates.instruments) {
            EXPECT_GT(index.volume, 0.0) << "background volume at least";
            volumes.back().push_back(index.volume);
        }
    }
    // The flow on the second index raises that index alone. The neighbours match exactly, which
    // also shows that the flow did not shift the random draws behind their background volume.
    EXPECT_EQ(volumes[1][0], volumes[0][0]);
    EXPECT_GT(volumes[1][1], volumes[0][1]);
    EXPECT_EQ(volumes[1][2], volumes[0][2]);
}

// ---- Columns and day numbers ----------------------------------------------------------------

TEST(EngineTick, PerNameColumnsFollowTheMinute) {
    Engine engine = assembled_engine(3, defaults());
    open_day_mark(engine);
    // A company that is not public drops out of the active set but keeps its place in the roster
    // and in the columns.
    engine.roster[2].is_public = false;
    // The tick moves the pending values into the repriced column and clears them, including that
    // of the inactive third company.
    engine.names.tick.pending_repriced = {0.01, -0.02, 0.03};
    const qv::TickOutcome outcome = qv::tick(engine, at(10, 0));
    // A reference, so the checks after the second tick see the columns as that tick leaves them.
    const qv::TickColumns& t = engine.names.tick;
    EXPECT_EQ(t.repriced, (std::vector<double>{0.01, -0.02, 0.03}));
    EXPECT_EQ(t.pending_repriced, (std::vector<double>{0.0, 0.0, 0.0}));
    ASSERT_EQ(outcome.active.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // The outcome's prices are packed by active company, while the columns are indexed by
        // roster position. The active list maps one to the other.
        const std::size_t i = outcome.active[k];
        EXPECT_EQ(t.tick_anchor[i], outcome.model_prices[k]);
        EXPECT_TRUE(std::isfinite(t.tick_fundamental[i]));
        // The mispricing moved by exactly its components this first minute after the anchor.
        double moved = 0.0;
        // The nine components have to account for the whole change in mispricing, so a new effect
        // that skips them would fail here.
        for (std::size_t j = 0; j < 9; ++j) moved += t.tick_components[i][j];
        EXPECT_NEAR(*engine.roster[i].stock.mispricing_s -
                        *engine.roster[i].stock.mispricing_s_prev_close,
                    moved, 1e-12);
        EXPECT_EQ(t.attribution[i][6], t.tick_components[i][6]);
    }
    // An inactive company gets a row of zeros, but its anchor is NaN, since zero could be mistaken
    // for a price.
    EXPECT_EQ(t.tick_components[2], qv::ComponentRow{});
    EXPECT_TRUE(std::isnan(t.tick_anchor[2]));

    (void)qv::tick(engine, at(10, 1, 6));
    // The columns describe the latest minute only. A closed one clears them, so the previous
    // minute's contributions are not counted twice.
    EXPECT_EQ(t.tick_components[0], qv::ComponentRow{}) << "a closed minute contributes nothing";
    EXPECT_EQ(t.shock[0], 0.0);
}

TEST(DayNumbers, SetDayStampsTheTenStreamsButNotTheNowcast) {
    Engine engine = assembled_engine(1, defaults());
    // Remembered before the change, so the check shows that the generator kept its own day rather
    // than a particular number.
    const std::int64_t nowcast_day = engine.generators.cycle_nowcast_rng.day();
    // A negative day is accepted and handed on unchanged to the streams.
    qv::set_day(engine, -4);
    EXPECT_EQ(engine.days.current_day, -4);
    for (const qv::GameRng& stream : engine.generators.streams) EXPECT_EQ(stream.day(), -4);
    EXPECT_EQ(engine.generators.cycle_nowcast_rng.day(), nowcast_day);
    EXPECT_EQ(engine.days.elapsed_days, 0);
    // The two numbers are independent: setting the elapsed days leaves the current day at -4, just
    // as setting the day left the elapsed days at 0.
    qv::set_elapsed_days(engine, 130);
    EXPECT_EQ(engine.days.elapsed_days, 130);
    EXPECT_EQ(engine.days.current_day, -4);
}

TEST(EngineTick, TwoEnginesOfOneSeedStayBitIdentical) {
    Engine a = assembled_engine(5, defaults());
    Engine b = assembled_engine(5, defaults());
    open_day_mark(a);
    open_day_mark(b);
    // One hour from 9:30 to 10:29, so the run includes the opening re-anchor and many ordinary
    // minutes in which a difference could build up.
    for (std::int64_t m = 0; m < 60; ++m) {
        const TickRequest request = at(9 + (30 + m) / 60, (30 + m) % 60);
        (void)qv::tick(a, request);
        (void)qv::tick(b, request);
    }
    for (std::size_t i = 0; i < 5; ++i) {
        // Comparing the bits is stricter than comparing the doubles, which would treat 0.0 and
        // -0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.roster[i].stock.price),
                  std::bit_cast<std::uint64_t>(b.roster[i].stock.price));
    }
    // Equal prices alone could hide a stray draw that has not yet had an effect, so the draw
    // totals must agree too.
    EXPECT_EQ(a.generators.market_draws, b.generators.market_draws);
}

}  // namespace
