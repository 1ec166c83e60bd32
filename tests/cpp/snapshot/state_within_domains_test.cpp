// An engine never holds a state its own snapshot refuses: from a value at its domain's edge, a
// patched normal of any finite size or a session at any finite volatility, whole days keep every
// price finite and the engine's snapshot restoring to the same state hash after the first minute
// and at every close.

#include "snapshot/domains.h"

#include "agent_book.h"
#include "domain_bounds.h"
#include "economy/daily_inputs.h"
#include "engine/close.h"
#include "engine/columns.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "fair_value.h"
#include "market/garch.h"
#include "params.h"
#include "rates.h"
#include "rng.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::economy::MacroPin;
using qv::economy::pin_bit;
using qv::snapshot::DayLoop;
namespace snap = qv::snapshot;

constexpr double LARGEST = std::numeric_limits<double>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t DAYS = 5;

// Values at a domain's edge, each written into an engine whose snapshot restore then accepts.
TEST(StateWithinDomains, FromADomainsEdgeWholeDaysRestoreThemselves) {
    struct Case {
        const char* name;
        const char* model;
        const char* state;  // "equipped" (before the first open) or "closed"
        std::function<void(Engine&)> edit;
    };
    const std::vector<Case> cases = {
        {"the price level at its bound", "pt-v21", "closed",
         [](Engine& e) { e.economy.cpi = qv::LARGEST_LEVEL; }},
        {"the price level at its bound, an early model", "pt-v3", "closed",
         [](Engine& e) { e.economy.cpi = qv::LARGEST_LEVEL; }},
        {"the output level at its bound", "pt-v21", "closed",
         [](Engine& e) { e.economy.gdp = qv::LARGEST_LEVEL; }},
        {"the corporate yield at its bound", "pt-v21", "equipped",
         [](Engine& e) { e.economy.corporate_bond_yield = qv::LARGEST_SPREAD_YIELD_POINTS; }},
        {"the corporate yield at its bound, after a close", "pt-v20", "closed",
         [](Engine& e) { e.economy.corporate_bond_yield = qv::LARGEST_SPREAD_YIELD_POINTS; }},
        {"the VIX at its bound", "pt-v20", "closed",
         [](Engine& e) { e.economy.vix = qv::LARGEST_VIX; }},
        {"the rate indices' levels at their bound", "pt-v21", "closed",
         [](Engine& e) {
             for (qv::RateInstrument& index : e.rates.instruments) index.level = qv::LARGEST_AMOUNT;
         }},
        {"the rate indices' levels at their low bound", "pt-v20", "closed",
         [](Engine& e) {
             for (qv::RateInstrument& index : e.rates.instruments)
                 index.level = qv::SMALLEST_DIVISOR;
         }},
        {"a price crash before the dividends are set", "pt-v21", "equipped",
         [](Engine& e) {
             for (qv::TickCompany& company : e.roster) company.stock.price = 0.001;
         }},
        {"the largest eps over the smallest price", "pt-v21", "equipped",
         [](Engine& e) {
             for (qv::TickCompany& company : e.roster) {
                 company.stock.price = qv::SMALLEST_DIVISOR;
                 company.eps = qv::LARGEST_AMOUNT;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::test::edited_state_restores_itself(*ModelParams::preset(c.model), c.state,
                                                         c.edit, DAYS),
                  "");
    }
}

// A dividend set from a low price or a large eps has a yield past 1: the yield and the amounts
// it sets stay within their domains.
TEST(StateWithinDomains, ADividendYieldAboveOneIsHeldAndRestored) {
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(*ModelParams::preset("pt-v21"));
    const qv::test::EngineState& equipped = states[1];
    // The companies that pay once the first open sets their dividends.
    Engine opened = equipped.engine;
    DayLoop opened_loop = equipped.loop;
    qv::test::open_test_day(opened, opened_loop);
    std::vector<std::size_t> payers;
    for (std::size_t i = 0; i < opened.roster.size(); ++i) {
        const auto& dividend = opened.roster[i].stock.dividend;
        if (dividend.has_value() && dividend->target_yield > 0.0) payers.push_back(i);
    }
    ASSERT_FALSE(payers.empty());
    struct Case {
        const char* name;
        double price;
        double eps;
    };
    const Case cases[] = {
        {"a low price", 0.5, 2.0},
        {"a large eps", 50.0, 200.0},
        {"the smallest price", qv::SMALLEST_DIVISOR, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = equipped.engine;
        DayLoop loop = equipped.loop;
        for (const std::size_t i : payers) {
            engine.roster[i].eps = c.eps;
            engine.roster[i].stock.price = c.price;
        }
        qv::test::open_test_day(engine, loop);
        EXPECT_GT(engine.roster[payers[0]].stock.dividend->target_yield, 1.0);
        EXPECT_EQ(qv::test::whole_days_restore_themselves(engine, loop, equipped.engine, DAYS),
                  "");
    }
}

// patch_draws takes any finite normal: the moves it makes saturate the fair value's offset, a
// news impact and the volatility and VIX log levels.
TEST(StateWithinDomains, AHugePatchedNormalKeepsTheStateWithinItsDomains) {
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(*ModelParams::preset("pt-v21"));
    const qv::test::EngineState& equipped = states[1];
    for (const qv::DrawStream stream :
         {qv::DrawStream::market, qv::DrawStream::overnight, qv::DrawStream::news,
          qv::DrawStream::market_vol_level}) {
        for (const double normal : {4.741e53, LARGEST, -LARGEST}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(stream)) + " " + std::to_string(normal));
            Engine engine = equipped.engine;
            for (std::uint64_t index = 0; index < 200; ++index) {
                qv::patch_draw(engine, stream, qv::DrawKind::normal, index, normal);
                // A uniform of 0 fires every company's news.
                if (stream == qv::DrawStream::news)
                    qv::patch_draw(engine, stream, qv::DrawKind::uniform, index, 0.0);
            }
            EXPECT_EQ(qv::test::whole_days_restore_themselves(engine, equipped.loop,
                                                              equipped.engine, DAYS),
                      "");
        }
    }
}

// A session takes any finite volatility (the batch checks none): its multiplier saturates.
TEST(StateWithinDomains, ASessionAtAHugeVolatilityKeepsTheStateWithinItsDomains) {
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(*ModelParams::preset("pt-v21"));
    const qv::test::EngineState& equipped = states[1];
    for (const double volatility : {4.381e52, LARGEST, -LARGEST}) {
        SCOPED_TRACE(volatility);
        Engine engine = equipped.engine;
        DayLoop loop = equipped.loop;
        qv::test::open_test_day(engine, loop);
        qv::SessionBuffer tape;
        qv::SessionRequest request;
        request.ticks = 390;
        request.volatility = volatility;
        ASSERT_TRUE(qv::run_session(engine, request, tape).ok());
        EXPECT_EQ(qv::test::non_finite_price(engine, "after the session"), "");
        EXPECT_EQ(qv::test::own_snapshot_restores(engine, loop, equipped.engine, "after the session"),
                  "");
        qv::test::close_test_day(engine, loop);
        EXPECT_EQ(qv::test::whole_days_restore_themselves(engine, loop, equipped.engine, DAYS),
                  "");
    }
}

// A saturation stops a number at its domain's edge and leaves a NaN a NaN: it never turns a
// fault upstream into a plausible value. Each case hands one saturation a NaN and reads what it
// made of it.
TEST(StateWithinDomains, ASaturationKeepsANaNANaN) {
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(*ModelParams::preset("pt-v21"));
    const Engine& equipped = states[1].engine;
    const Engine& closed = states[3].engine;
    ASSERT_EQ(states[3].name, "closed");
    // From an equipped engine: the day opened, `edit` applied, then one minute at `volatility`.
    const auto after_a_minute = [&](const std::function<void(Engine&)>& edit, double volatility) {
        Engine engine = equipped;
        DayLoop loop = states[1].loop;
        qv::test::open_test_day(engine, loop);
        edit(engine);
        qv::TickRequest minute = qv::test::session_minute(0);
        minute.volatility = volatility;
        (void)qv::tick(engine, minute);
        return engine;
    };
    // From a closed engine: the next day opened, `edit` applied, then one minute and the close.
    const auto after_a_day = [&](const std::function<void(Engine&)>& edit) {
        Engine engine = closed;
        DayLoop loop = states[3].loop;
        qv::test::open_test_day(engine, loop);
        edit(engine);
        qv::test::tick_test_minutes(engine, 1);
        qv::test::close_test_day(engine, loop);
        return engine;
    };
    struct Case {
        const char* name;
        std::function<double()> saturated_nan;
    };
    const std::vector<Case> cases = {
        {"the session's volatility multiplier, read by the price",
         [&] { return after_a_minute([](Engine&) {}, NaN).roster[0].stock.price; }},
        {"the sector target variance",
         [&] {
             return after_a_minute([](Engine& e) { e.params.sector_factor_sigma = NaN; }, 1.0)
                 .volatility.sector_target_day;
         }},
        {"a rate index's level",
         [&] {
             Engine engine = closed;
             engine.rates.instruments[0].level = NaN;
             engine.rates.sync(engine.economy, true);
             return engine.rates.instruments[0].level;
         }},
        {"a rate index's price",
         [&] {
             Engine engine = closed;
             engine.rates.instruments[0].level = NaN;
             engine.rates.remark_now(engine.economy);
             return engine.rates.instruments[0].price;
         }},
        {"the corporate yield",
         [&] {
             // Pinned, the spread over the 10-year sets it after every floor of the day.
             return after_a_day([](Engine& e) {
                        qv::test::pin_test_macro(e, pin_bit(MacroPin::corporate_spread), NaN);
                    })
                 .economy.corporate_bond_yield;
         }},
        {"the mortgage yield",
         [&] {
             // A pinned 10-year carries it by its change after every floor of the day.
             return after_a_day([](Engine& e) {
                        e.economy.treasury_yield_10y = NaN;
                        qv::test::pin_test_macro(e, pin_bit(MacroPin::treasury_yield_10y));
                    })
                 .economy.mortgage_rate_30y;
         }},
        {"the price level",
         [&] { return after_a_day([](Engine& e) { e.economy.cpi = NaN; }).economy.cpi; }},
        {"the output level",
         [&] { return after_a_day([](Engine& e) { e.economy.gdp = NaN; }).economy.gdp; }},
        {"a fair value's offset", [] { return qv::saturated_offset(NaN); }},
        {"a fair value's offset after a shift", [] { return qv::offset_shifted_by(NaN, 0.01); }},
        {"a patched normal",
         [&] {
             Engine engine = equipped;
             qv::patch_draw(engine, qv::DrawStream::market, qv::DrawKind::normal,
                            engine.generators.stream(qv::DrawStream::market).parts().normals, NaN);
             return engine.generators.stream(qv::DrawStream::market).next_normal();
         }},
        {"a name's variance at the close",
         [&] {
             std::array<double, qv::market::GARCH_CASCADE_CAPACITY> cascade{};
             return qv::closed_name_variance(equipped.params, NaN, cascade, 0.9, 0.01, NaN);
         }},
        {"a cascade's variance",
         [&] {
             std::array<double, qv::market::GARCH_CASCADE_CAPACITY> cascade{};
             ModelParams params = equipped.params;
             params.garch_cascade_components = 2.0;
             return qv::market::update_garch_cascade(params, cascade, 0.9, 0.01, NaN);
         }},
        {"an agent's flow",
         [] {
             qv::BookState book;
             book.add_flow("ann", "AAA", qv::Side::buy, NaN);
             return book.flows[0].bought;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::isnan(c.saturated_nan())) << c.saturated_nan();
    }
}

}  // namespace
