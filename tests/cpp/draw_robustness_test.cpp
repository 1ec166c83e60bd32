// Draws the engine cannot trust: a patch may deliver any double, so every consumer must stay
// defined (no endless loop, no undefined conversion, no index outside its table) when a uniform
// arrives as NaN, an infinity or a value outside [0, 1) and a normal as NaN or an infinity. The
// engine's own counters stop at the largest count a snapshot holds instead of wrapping.
// Run under the sanitizers, these tests are what shows the absence of undefined behaviour.

#include "economy/daily.h"
#include "engine/columns.h"
#include "engine/open.h"
#include "engine/tick.h"
#include "numeric.h"
#include "params.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::DrawKind;
using qv::DrawStream;
using qv::Engine;
using qv::ModelParams;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto COUNT_MAX = static_cast<std::uint64_t>(I64_MAX);

constexpr std::size_t COMPANIES = 3;
constexpr std::uint32_t SESSION = 390;  // minutes of a full regular session

struct BadDraw {
    const char* name;
    DrawKind kind;
    double value;
};

constexpr BadDraw BAD_DRAWS[] = {
    {"uniform NaN", DrawKind::uniform, NaN},   {"uniform +inf", DrawKind::uniform, INF},
    {"uniform -inf", DrawKind::uniform, -INF}, {"uniform 1.5", DrawKind::uniform, 1.5},
    {"uniform -0.5", DrawKind::uniform, -0.5}, {"normal +inf", DrawKind::normal, INF},
    {"normal -inf", DrawKind::normal, -INF},   {"normal NaN", DrawKind::normal, NaN},
};

ModelParams preset(const char* name) {
    const std::optional<ModelParams> params = ModelParams::preset(name);
    QV_ASSERT(params.has_value());
    return *params;
}

// A model the table runs, and whether each company is settled again against unbounded depth.
struct Model {
    std::string name;
    ModelParams params;
    bool depth_counterfactual;
};

// Different dials reach different consumers: the presets, then the draw consumers no preset
// switches on (fat-tailed day scale, excited jumps, VIX jumps, the drawn phase target, the
// earnings cycle's noise, t-distributed surprises, the variance-ratio overnight law). Older
// presets get the crisis and news draws back, so every stream but the external one has a
// consumer in every model.
std::vector<Model> models() {
    std::vector<Model> out;
    for (const char* name : {"pt-v21", "pt-v20", "pt-v19", "pt-v12", "pt-v1"}) {
        ModelParams params = preset(name);
        if (params.crisis_epicentre_extra == 0.0) params.crisis_epicentre_extra = 0.5;
        if (params.endogenous_news_intensity == 0.0) params.endogenous_news_intensity = 0.2;
        out.push_back(Model{name, params, false});
    }
    ModelParams every = preset("pt-v21");
    every.market_day_tail_df = 5.0;
    every.jump_idio_excitation = 0.5;
    every.jump_idio_excitation_decay = 0.5;
    every.vix_jump_intensity = 20.0;
    every.phase_target_range_draw = 1.0;
    every.earnings_cycle_depth = 0.1;
    every.earnings_cycle_sigma = 0.05;
    every.earnings_surprise_df = 5.0;
    out.push_back(Model{"every draw dial", every, true});
    ModelParams ratio = preset("pt-v20");
    ratio.overnight_variance_ratio = 0.3;
    out.push_back(Model{"variance-ratio law", ratio, false});
    return out;
}

// The small engine every case starts from: three companies, the rate indices, a population.
Engine small_engine(const ModelParams& params, bool depth_counterfactual = false) {
    Engine engine = qv::test::assembled_engine(COMPANIES, params);
    qv::test::install_test_rates(engine);
    qv::test::install_test_population(engine);
    engine.switches.depth_counterfactual = depth_counterfactual;
    return engine;
}

void run_days(Engine& engine, std::uint32_t days, std::uint32_t minutes) {
    qv::snapshot::DayLoop loop;
    for (std::uint32_t d = 0; d < days; ++d) qv::test::run_test_day(engine, loop, minutes);
}

// Which draws of the patched kind are replaced: every `stride`-th index below `end`.
struct Patch {
    std::uint64_t end;
    std::uint64_t stride;
};

// The first draws of a kind, all of them.
constexpr Patch FIRST_DRAWS{200, 1};

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct PatchedRun {
    std::size_t delivered;  // patched values the stream delivered, read from its draw log
    std::uint64_t drawn;    // draws of the patched kind the stream took in all
};

// One stream, one bad value: the patched draws replaced, the VIX raised above the crisis
// threshold when the crisis stream is patched (it draws only when an episode starts), then
// whole days run.
PatchedRun run_patched(const Model& model, DrawStream stream, const BadDraw& bad, Patch patch,
                       std::uint32_t days, std::uint32_t minutes) {
    Engine engine = small_engine(model.params, model.depth_counterfactual);
    if (stream == DrawStream::crisis_epicentre) {
        engine.economy.vix = model.params.crisis_vix_threshold + 20.0;
    }
    for (std::uint64_t index = 0; index < patch.end; index += patch.stride) {
        qv::patch_draw(engine, stream, bad.kind, index, bad.value);
    }
    qv::enable_draw_log(engine, stream, 0, days);
    run_days(engine, days, minutes);

    const qv::GameRng& rng = engine.generators.stream(stream);
    PatchedRun run{0, bad.kind == DrawKind::uniform ? rng.uniforms() : rng.normals()};
    for (const qv::DrawRecord& record : rng.log()->records) {
        if (record.kind == bad.kind && record.index < patch.end &&
            record.index % patch.stride == 0 && same_value(record.value, bad.value)) {
            ++run.delivered;
        }
    }
    return run;
}

TEST(DrawRobustness, EveryStreamTakesAnyPatchedValueThroughWholeDays) {
    for (const Model& model : models()) {
        for (std::size_t id = 0; id < qv::DRAW_STREAM_COUNT; ++id) {
            const auto stream = static_cast<DrawStream>(id);
            const std::string where = model.name + " " + std::string(qv::DRAW_STREAMS[id]);
            std::size_t reached = 0;
            for (const BadDraw& bad : BAD_DRAWS) {
                SCOPED_TRACE(where + " " + bad.name);
                reached += run_patched(model, stream, bad, FIRST_DRAWS, 2, 30).delivered;
            }
            // The external stream is the caller's alone: no engine step draws from it.
            if (stream != DrawStream::external) {
                EXPECT_GT(reached, 0u) << where << ": no patched value was ever delivered";
            }
        }
    }
}

TEST(DrawRobustness, MarketStreamTakesAnyPatchedValueThroughAFullSession) {
    // The closing auction and the late-session rate marks come only in a full session. Every
    // fifth draw is patched, so bad values meet state that earlier good draws left finite, from
    // the first minute to the last.
    const Model model{"pt-v21", preset("pt-v21"), true};
    const Patch every_fifth{SESSION * 40, 5};
    for (const BadDraw& bad : BAD_DRAWS) {
        SCOPED_TRACE(bad.name);
        const PatchedRun run = run_patched(model, DrawStream::market, bad, every_fifth, 1, SESSION);
        EXPECT_LE(run.drawn, every_fifth.end) << "the patch must reach the session's last minute";
        EXPECT_EQ(run.delivered, (run.drawn + every_fifth.stride - 1) / every_fifth.stride);
    }
}

TEST(DrawRobustness, CycleNowcastTakesAnyPatchedUniform) {
    for (const char* name : {"pt-v21", "pt-v19"}) {
        ModelParams params = preset(name);
        params.cycle_nowcast_accuracy = 0.7;
        for (const BadDraw& bad : BAD_DRAWS) {
            if (bad.kind != DrawKind::uniform) continue;
            SCOPED_TRACE(std::string(name) + " " + bad.name);
            Engine engine = small_engine(params);
            qv::GameRng& rng = engine.generators.cycle_nowcast_rng;
            const std::uint64_t first = rng.uniforms();
            for (std::uint64_t k = 0; k < FIRST_DRAWS.end; ++k) {
                rng.ensure_overlay().insert_or_assign(DrawKind::uniform, first + k, bad.value);
            }
            run_days(engine, 3, 5);
            EXPECT_GT(engine.generators.cycle_nowcast_rng.uniforms(), first);
            // The weights stay a distribution over the phases whatever the report was.
            double sum = 0.0;
            for (const double w : engine.cycle.nowcast_weights) {
                EXPECT_TRUE(w >= 0.0 && w <= 1.0) << w;
                sum += w;
            }
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
    }
}

// ---- Counters ---------------------------------------------------------------------------

TEST(CounterSaturation, IncrementStopsAtTheLargestSnapshotCount) {
    struct Case {
        const char* name;
        std::uint64_t before;
        std::uint64_t after;
    };
    const Case cases[] = {
        {"zero", 0, 1},
        {"one below the cap", COUNT_MAX - 1, COUNT_MAX},
        {"at the cap", COUNT_MAX, COUNT_MAX},
        {"above the cap", COUNT_MAX + 5, COUNT_MAX + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t counter = c.before;
        EXPECT_EQ(qv::saturating_increment(counter), c.before) << "returns the value before";
        EXPECT_EQ(counter, c.after);
    }
    std::int64_t day = I64_MAX;
    EXPECT_EQ(qv::saturating_increment(day), I64_MAX);
    EXPECT_EQ(day, I64_MAX);
    day = -1;
    EXPECT_EQ(qv::saturating_increment(day), -1);
    EXPECT_EQ(day, 0);
}

TEST(CounterSaturation, CrisisSessionsUnderStayAtTheCap) {
    ModelParams params = preset("pt-v21");
    params.crisis_epicentre_extra = 1.0;
    params.crisis_epicentre_end_sessions = INF;  // the episode never ends by count
    Engine engine = small_engine(params);
    engine.crisis.crisis_in_episode = true;
    engine.crisis.crisis_sessions_under = COUNT_MAX;
    engine.economy.vix = params.crisis_vix_threshold - 1.0;
    qv::snapshot::DayLoop loop;
    qv::test::open_test_day(engine, loop);
    EXPECT_TRUE(engine.crisis.crisis_in_episode);
    EXPECT_EQ(engine.crisis.crisis_sessions_under, COUNT_MAX);
}

// Every way an agent's fill is numbered: a market order meeting the book, a queue order
// crossing in the minute's settlement, a range order reached by the minute's price.
TEST(CounterSaturation, FillSequenceStaysAtTheCap) {
    struct Case {
        const char* name;
        qv::Liquidity liquidity;  // a fill of this kind must be booked
        void (*act)(Engine&);
    };
    const Case cases[] = {
        {"market order meets the book", qv::Liquidity::taker,
         [](Engine& engine) {
             (void)qv::test::trade_as_agent(engine, "alice", 0, qv::Side::buy, 500.0);
         }},
        {"queue order settles in a minute", qv::Liquidity::taker,
         [](Engine& engine) {
             const double price = engine.roster[0].stock.price;
             qv::test::place_test_order(engine, "alice", 0, qv::Side::buy, 50.0, 2.0 * price);
             qv::test::tick_test_minutes(engine, 3);
         }},
        {"range order is reached", qv::Liquidity::range,
         [](Engine& engine) {
             const double price = engine.roster[0].stock.price;
             qv::test::place_test_order(engine, "alice", 0, qv::Side::buy, 50.0, 2.0 * price,
                                        qv::RestMode::range);
             qv::test::tick_test_minutes(engine, 3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = small_engine(preset("pt-v21"));
        qv::snapshot::DayLoop loop;
        qv::test::open_test_day(engine, loop);
        engine.book.fill_sequence = COUNT_MAX;
        c.act(engine);
        bool booked = false;
        for (const qv::AgentFill& fill : engine.book.fills) {
            EXPECT_EQ(fill.sequence, COUNT_MAX);
            booked |= fill.liquidity == c.liquidity;
        }
        EXPECT_TRUE(booked) << "the case must book a fill";
        EXPECT_EQ(engine.book.fill_sequence, COUNT_MAX);
    }
}

TEST(CounterSaturation, LiveRateMarksAtTheLastDayLabel) {
    // The live marks price the close labelled one day after the current one; the last label
    // has no successor and prices its own.
    ModelParams params = preset("pt-v21");
    params.rate_intraday_live = 1.0;
    Engine engine = small_engine(params);
    qv::set_day(engine, I64_MAX);
    qv::open_market(engine);
    qv::test::tick_test_minutes(engine, 6);
    EXPECT_EQ(engine.days.current_day, I64_MAX);
    ASSERT_TRUE(engine.rate_live_marks.has_value());
    for (const double mark : engine.rate_live_marks->projected) EXPECT_TRUE(std::isfinite(mark));
}

TEST(CounterSaturation, CloseMinuteIsHeldAtTheEndsOfItsRange) {
    struct Case {
        const char* name;
        std::int64_t day;
        std::int64_t minute;
    };
    constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"day 3", 3, 3 * 1440},
        {"day -2", -2, -2 * 1440},
        {"last day with a minute", I64_MAX / 1440, I64_MAX / 1440 * 1440},
        {"first day past the range", I64_MAX / 1440 + 1, I64_MAX},
        {"largest label", I64_MAX, I64_MAX},
        {"smallest label", I64_MIN, I64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::economy::MacroShocks shocks = qv::economy::close_shocks(0.5, c.day);
        EXPECT_EQ(shocks.day, c.day);
        EXPECT_EQ(shocks.minute, c.minute);
    }
}

}  // namespace
