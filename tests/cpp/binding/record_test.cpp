/*
 * Tests for recording finished or unopened days, reading per-day columns, and running whole days,
 * all on a small three-company engine held in a BindingState. Most tests build a state, drive it
 * with sessions or market calls, then compare the stores, the order log and the state hash before
 * and after. Session tapes, the day's own paths and the recorded copies are checked separately,
 * because a session replaces its tape while the day keeps growing. Whole-day runs are first put
 * through check_days, then run_days, whose callbacks decide whether the next day starts.
 */
#include "binding/record.h"
#include "binding_support.h"

#include "binding/snapshot.h"
#include "opening_support.h"
#include "rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::binding {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

using test_support::refusal_text;
using test_support::same_bits;

// Builds a three-company state and, on request, adds the rate indices after the companies. That
// order fixes the column layout the tests rely on: slots 0 to 2 are equities and, with rates,
// slots 3 to 5 are rate indices, six entries in all.
BindingState small_state(bool with_rates = false) {
    const test::Opening opening = test::small_opening(3, test::reduced_model());
    Engine engine = test::build(11, opening);
    std::vector<std::string> tickers;
    for (const TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    if (with_rates) {
        set_rate_instruments(engine, spec_rate_instruments());
        for (const RateSpec& spec : RATE_SPECS) tickers.emplace_back(spec.ticker);
    }
    // The tickers are copied out of the roster above because the engine is moved from here and
    // must not be read afterwards.
    return new_state(std::move(engine), std::move(tickers));
}

// Follows the order a session needs: reserve the tape for the tick count, resolve the start time,
// then run. The callback runs the loop directly on this thread. A failed ASSERT returns from this
// helper only, so the calling test carries on after it.
void session(BindingState& state, std::uint64_t ticks, std::int64_t minute = 30) {
    SessionCall call;
    call.minute = minute;
    call.ticks = ticks;
    ASSERT_FALSE(reserve_tape(state, ticks, "Engine.run_session", "ticks").has_value());
    const ClockCheck clock = check_clock(state, call);
    run_session(state, call, clock.start, [](auto loop) { return loop(); });
}

// Covers calls that return a value or a refusal, beside the imported overload for calls that
// return only a refusal. Success becomes a fixed text, so a table can keep accepted and refused
// cases in one expected column.
template <class T>
std::string refusal_text(const Outcome<T>& outcome) {
    return outcome ? "(accepted)" : outcome.refusal().text;
}

// Reduces the log to operation names in the order they were logged, so tests can compare sequences
// without looking at each entry's arguments.
std::vector<std::string_view> log_ops(const BindingState& state) {
    std::vector<std::string_view> ops;
    for (const LogEntry& entry : state.order_log) ops.push_back(op_name(entry));
    return ops;
}

// ---- Recording ----

TEST(BindingRecord, ALabelRecordedTwiceIsStoredTwiceAndChangesNothingElse) {
    BindingState state = small_state();
    session(state, 4);
    // Taken before recording. The log gains two entries below while the hash must stay equal, so
    // recording counts as bookkeeping and not as a change to the simulated state.
    const std::string hash = state_hash_hex(state);
    const std::vector<double> prices = state.day.prices;
    record(state, 3);
    record(state, 3);

    ASSERT_EQ(state.recorded.size(), 2u);
    ASSERT_EQ(state.macro_rows.size(), 2u);
    // Both copies must hold the whole day: 4 ticks of 3 instruments, 12 prices, bit for bit those
    // of the live day.
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(state.recorded[k].day, 3u);
        EXPECT_EQ(state.macro_rows[k].day, 3u);
        EXPECT_EQ(state.recorded[k].paths.ticks, 4u);
        EXPECT_EQ(state.recorded[k].paths.instruments, 3u);
        EXPECT_TRUE(same_bits(state.recorded[k].paths.prices, prices));
    }
    EXPECT_EQ(log_ops(state).back(), "record");
    EXPECT_EQ(log_ops(state)[log_ops(state).size() - 2], "record");
    EXPECT_EQ(state_hash_hex(state), hash);
    EXPECT_TRUE(same_bits(state.day.prices, prices));

    // Selecting by a repeated label returns each match, not just the first or the latest, so
    // callers can't assume one row per label.
    const auto both = select_recorded(state, 3);
    ASSERT_TRUE(both);
    EXPECT_EQ(both.value().size(), 2u);
}

// Records once before the market opens and once after it opens with no session run. Both days have
// zero ticks and empty paths, yet the opening prices already have one entry for each of the three
// companies and three rate indices.
TEST(BindingRecord, ARecordBeforeAnySessionHoldsNoTicksButEveryOpen) {
    BindingState state = small_state(true);
    record(state, 0);
    open_market_on(state, 1);
    record(state, 1);
    for (const RecordedDay& day : state.recorded) {
        SCOPED_TRACE(day.day);
        EXPECT_EQ(day.paths.ticks, 0u);
        for_each_day_path(day.paths, [](const std::vector<double>& path) {
            EXPECT_TRUE(path.empty());
        });
        EXPECT_EQ(day.open.size(), 6u);
    }
}

// A payout share of zero stores an empty vector rather than a row of zeros, so readers must check
// for emptiness before indexing. With a share of 0.4 the vector spans all six instruments, and the
// rate index slots hold zero.
TEST(BindingRecord, DividendsAreRecordedOnlyOnAModelThatPaysThem) {
    BindingState state = small_state(true);
    state.engine.params.dividend_payout_share = 0.0;
    record(state, 0);
    EXPECT_TRUE(state.recorded.back().dividends.empty());
    state.engine.params.dividend_payout_share = 0.4;
    record(state, 1);
    const std::vector<double>& paid = state.recorded.back().dividends;
    ASSERT_EQ(paid.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(paid[i], 0.0);
}

TEST(BindingRecord, TheMacroRowHoldsRatesAsFractionsAndTheRestAsHeld) {
    BindingState state = small_state();
    Engine& engine = state.engine;
    // With the premium at zero the reported VIX is the economy's own 17.5, so the row can be
    // compared exactly. The zero lag likewise makes GDP come from the true growth.
    engine.params.vix_stress_premium = 0.0;
    engine.params.gdp_publication_lag = 0.0;
    economy::EconomyState& e = engine.economy;
    e.federal_funds_rate = 5.25;
    e.corporate_bond_yield = 6.5;
    e.inflation_rate = 3.0;
    e.unemployment_rate = 4.25;
    e.gdp_growth = 2.5;
    e.qe_pe_boost = 1.5;
    e.fear_greed_index = 61.0;
    e.vix = 17.5;
    engine.volatility.universe_stress = 2.25;
    // Set far from the true growth of 2.5 so that reading the wrong source shows at once: 0.025 is
    // expected without a lag and 0.09 with one.
    engine.cycle.gdp_publication.published = 9.0;

    const MacroRow row = macro_row(engine, 8);
    // Exact equality is fair here because the expected value is the same single division by 100.
    // Percent figures are scaled; the boost, the fear and greed index, the stress and the VIX are
    // passed through as they stand.
    EXPECT_EQ(row.federal_funds_rate, 5.25 / 100.0);
    EXPECT_EQ(row.corporate_bond_yield, 6.5 / 100.0);
    EXPECT_EQ(row.inflation_rate, 3.0 / 100.0);
    EXPECT_EQ(row.unemployment_rate, 4.25 / 100.0);
    EXPECT_EQ(row.gdp_growth, 2.5 / 100.0);
    EXPECT_EQ(row.qe_pe_boost, 1.5);
    EXPECT_EQ(row.fear_greed_index, 61.0);
    EXPECT_EQ(row.universe_stress, 2.25);
    EXPECT_EQ(row.vix, 17.5);
    EXPECT_EQ(row.day, 8u);

    // With a publication lag the row carries the released figure, not the true growth.
    engine.params.gdp_publication_lag = 63.0;
    EXPECT_EQ(macro_row(engine, 8).gdp_growth, 9.0 / 100.0);
}

TEST(BindingRecord, TheReportedVixIsTheEconomysVixUnderThePremiumAndCeiling) {
    // Premium 2, knee 0.5, cap 0.3, ceiling 80. Memory 0.8 gives the excess 0.3 and the log
    // premium 0.3 (1 - e^-2), below the cap.
    const double premium = 0.3 * (1.0 - std::exp(-2.0));
    struct Case {
        const char* name;
        double gain;
        double memory;
        double vix;
        double expected;
    };
    const Case cases[] = {
        {"premium off", 0.0, 0.8, 20.0, 20.0},
        {"memory at the knee", 2.0, 0.5, 20.0, 20.0},
        {"memory below the knee", 2.0, 0.1, 20.0, 20.0},
        {"NaN memory keeps the VIX", 2.0, NaN, 20.0, 20.0},
        {"raised", 2.0, 0.8, 20.0, 20.0 * std::exp(premium)},
        {"raised past the ceiling stops there", 2.0, 0.8, 75.0, 80.0},
        {"a VIX above the ceiling keeps its value", 2.0, 0.8, 95.0, 95.0},
        {"NaN VIX stays NaN", 2.0, 0.8, NaN, NaN},
    };
    BindingState state = small_state();
    Engine& engine = state.engine;
    engine.params.vix_stress_premium_knee = 0.5;
    engine.params.vix_stress_premium_cap = 0.3;
    engine.params.vix_ceiling = 80.0;
    // The ceiling limits only the raise: an economy VIX of 95 is already above 80 and comes back
    // as 95, not 80. A NaN memory adds no premium, while a NaN VIX is passed on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.params.vix_stress_premium = c.gain;
        engine.volatility.vix_stress_memory = c.memory;
        engine.economy.vix = c.vix;
        const double reported = macro_row(engine, 0).vix;
        // NaN compares unequal to everything, itself included, so this case needs its own branch.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(reported));
        } else {
            EXPECT_NEAR(reported, c.expected, 1e-13 * c.expected);
            // The premium may raise the VIX or leave it alone but must not lower it, whatever the
            // ceiling is.
            EXPECT_GE(reported, c.vix);
        }
        // The row and the direct call must agree exactly. Comparing bits also works for the NaN
        // case, where an ordinary equality check would fail.
        EXPECT_TRUE(same_bits({reported}, {reported_vix(engine)}));
    }
}

TEST(BindingRecord, ClearingEmptiesTheThreeStoresOnly) {
    BindingState state = small_state();
    session(state, 3);
    record(state, 1);
    // Pushed by hand, since nothing else in this test fills the book store and an already empty
    // one would prove nothing about clearing it.
    state.book_rows.push_back(BookRow{});
    const std::size_t log_length = state.order_log.size();
    const std::vector<double> tape = session_path(state.session, SessionPath::prices);
    clear_recording(state);
    EXPECT_TRUE(state.recorded.empty());
    EXPECT_TRUE(state.macro_rows.empty());
    EXPECT_TRUE(state.book_rows.empty());
    // The log, the day's ticks and the session tape must survive, so clearing is no rewind of the
    // simulation.
    EXPECT_EQ(state.order_log.size(), log_length);
    EXPECT_EQ(state.day.ticks, 3u);
    EXPECT_TRUE(same_bits(session_path(state.session, SessionPath::prices), tape));
}

// The refusal describes the recorded labels sorted and without repeats. An unbroken run becomes a
// range, so 3, 1, 2 reads "1 to 3" and a single 5 reads "5 to 5"; a gap turns it into a list, as
// in "1, 2, 5". The largest 32-bit label is included because adding one to it in 32 bits would
// wrap to zero.
TEST(BindingRecord, SelectingAnUnrecordedDayDescribesTheRecordedOnes) {
    const std::string tail =
        ". A day reaches these tables through `record(day)`, and the label it was given there "
        "is what this selects on.";
    struct Case {
        const char* name;
        std::vector<std::uint32_t> labels;
        std::string described;
    };
    const Case cases[] = {
        {"nothing recorded", {}, "none"},
        {"one run", {3, 1, 2}, "1 to 3"},
        {"a gap", {1, 2, 5}, "1, 2, 5"},
        {"a lone day", {5}, "5 to 5"},
        {"repeats", {2, 1, 2}, "1 to 2"},
        {"the top label", {4294967295u}, "4294967295 to 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        // The label is chosen by the caller and need not match the engine's day, so one unchanged
        // state can be recorded under many labels, in any order.
        for (const std::uint32_t label : c.labels) record(state, label);
        EXPECT_EQ(refusal_text(select_recorded(state, 7)),
                  "day 7 was not recorded; recorded days are " + c.described + tail);
        // Without a day the selection takes everything, repeats counted, and an empty store gives
        // an empty result instead of a refusal.
        const auto all = select_recorded(state, std::nullopt);
        ASSERT_TRUE(all);
        EXPECT_EQ(all.value().size(), c.labels.size());
    }
}

// ---- Per-day columns ----

TEST(BindingRecord, UnknownNamesAreRefusedQuotedWithTheValidOnes) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The refused name is quoted with inner quotes escaped, so id"io can't be mistaken for the end
    // of the name. Matching is case-sensitive, which is why "Momentum" is refused although
    // "momentum" is valid.
    const Case cases[] = {
        {"factor", refusal_text(factor_named("Momentum")),
         "unknown factor \"Momentum\". Valid: reversion, momentum, crowd_lean, company_news, "
         "order_flow_impact, short_squeeze_effect, random_noise, circuit_breaker, jump, "
         "overnight, fair_value_shift, dividend"},
        {"noise part", refusal_text(noise_part_named("id\"io")),
         "unknown noise part \"id\\\"io\". Valid: market, sector, idio"},
        {"rate component", refusal_text(rate_component_named("")),
         "unknown rate component \"\". Valid: carry, duration, convexity, flow"},
        {"known factor", refusal_text(factor_named("dividend")), "(accepted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
    // A name resolves to its position in the valid list, and that number indexes the columns: idio
    // is third, hence 2, and flow is fourth, hence 3. Reordering a list would change which column
    // a name reads.
    EXPECT_EQ(factor_named("jump").value(), factor_slot(Factor::jump));
    EXPECT_EQ(noise_part_named("idio").value(), 2u);
    EXPECT_EQ(rate_component_named("flow").value(), 3u);
}

TEST(BindingRecord, EquityColumnsReadTheDayAndZeroTheRateIndices) {
    BindingState state = small_state(true);
    session(state, 5);
    const Engine& engine = state.engine;
    // Goes through every factor slot, so a factor added later is checked as well. Equity values
    // come straight from the last tick's attribution table, and the rate index slots stay zero.
    for (std::size_t slot = 0; slot < FACTOR_COUNT; ++slot) {
        const std::vector<double> values = attribution(engine, slot);
        ASSERT_EQ(values.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(values[i], engine.names.tick.attribution[i][slot]);
        }
        for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(values[i], 0.0);
    }
    // The three noise parts sum to the random_noise attribution they split.
    const std::vector<double> noise = attribution(engine, factor_slot(Factor::random_noise));
    const std::vector<double> market = noise_split(engine, 0);
    const std::vector<double> sector = noise_split(engine, 1);
    const std::vector<double> idio = noise_split(engine, 2);
    for (std::size_t i = 0; i < 3; ++i) {
        // A small tolerance is needed because adding three parts can round differently from the
        // total.
        EXPECT_NEAR(market[i] + sector[i] + idio[i], noise[i], 1e-12);
    }
    // Guards the sum check above, which would also pass if the total and all its parts were zero.
    EXPECT_NE(noise[0], 0.0);
    for (const std::vector<double>& values :
         {garch_innovation(engine), earnings_surprises(engine), idio}) {
        ASSERT_EQ(values.size(), 6u);
        for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(values[i], 0.0);
    }
}

// Without rate instruments the column still has one zero for each company and no extra slots. With
// them, the first three entries stay zero and the indices follow.
TEST(BindingRecord, RateAttributionFillsOnlyTheRateIndexSlots) {
    BindingState plain = small_state();
    session(plain, 3);
    EXPECT_TRUE(same_bits(rate_attribution(plain.engine, 0), {0.0, 0.0, 0.0}));

    BindingState state = small_state(true);
    Engine& engine = state.engine;
    // Switches off the live terms, so duration and convexity must equal the stored day values and
    // nothing else.
    engine.params.rate_intraday_live = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        RateInstrument& index = engine.rates.instruments[k];
        // Each index and component gets its own value, so a swapped slot or component fails. For k
        // = 1 the carry is 0.002, the duration term -0.004 and the convexity term 0.0006.
        index.day_carry = 0.001 * static_cast<double>(k + 1);
        index.day_duration = -0.002 * static_cast<double>(k + 1);
        index.day_convexity = 0.0003 * static_cast<double>(k + 1);
    }
    const std::vector<RateMark> marks = engine.rate_marks();
    for (std::size_t component = 0; component < 4; ++component) {
        SCOPED_TRACE(RATE_COMPONENTS[component]);
        const std::vector<double> values = rate_attribution(engine, component);
        ASSERT_EQ(values.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(values[i], 0.0);
        for (std::size_t k = 0; k < 3; ++k) {
            const RateInstrument& index = engine.rates.instruments[k];
            // Listed in the order of the component numbers. The first three are stored terms,
            // while flow is derived as the price's relative distance from its mark: a price of 101
            // on a level of 100 would give 0.01.
            const double expected[] = {index.day_carry, index.day_duration, index.day_convexity,
                                       index.price / marks[k].level - 1.0};
            EXPECT_EQ(values[3 + k], expected[component]);
        }
    }
}

TEST(BindingRecord, LiveRateTermsMoveDurationAndConvexityCappedAtTheirRatio) {
    BindingState state = small_state(true);
    Engine& engine = state.engine;
    engine.params.rate_intraday_live = 1.0;
    // Clearing the stored terms leaves the live part alone in the result, so it can be checked
    // against the formula directly.
    for (RateInstrument& index : engine.rates.instruments) {
        index.day_duration = 0.0;
        index.day_convexity = 0.0;
    }
    // 2-year up 10 basis points; 10-year up 2000 (past D / C = 0.101...); corporate down 5.
    engine.rate_live_marks = RateLiveMarks{.flat = {4.0, 4.5, 5.5},
                                           .projected = {4.1, 24.5, 5.45}};
    const std::vector<double> duration = rate_attribution(engine, 1);
    const std::vector<double> convexity = rate_attribution(engine, 2);
    // Yields are in percent, so a move of 0.1 becomes 0.001. The 10-year move of 20 points would
    // be 0.2 but is held at 8.5 / 84, about 0.1012. There the duration loss of about 0.86 meets a
    // convexity gain of about 0.43; any larger move would make the price recover as yields rise.
    const double dy[] = {(4.1 - 4.0) / 100.0, 8.5 / 84.0, (5.45 - 5.5) / 100.0};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(RATE_SPECS[k].ticker);
        const double d = RATE_SPECS[k].duration;
        const double c = RATE_SPECS[k].convexity;
        EXPECT_NEAR(duration[3 + k], -d * dy[k], 1e-15);
        EXPECT_NEAR(convexity[3 + k], 0.5 * c * dy[k] * dy[k], 1e-15);
    }
    // Live yield moves must leave carry alone, so it still equals the stored value.
    EXPECT_TRUE(same_bits({rate_attribution(engine, 0)[3]},
                          {engine.rates.instruments[0].day_carry}));
}

TEST(BindingRecord, TheLastSessionsPathsAreCutToItsTicks) {
    BindingState state = small_state();
    EXPECT_TRUE(session_path(state.session, SessionPath::prices).empty());
    session(state, 6);
    // Starts at minute 36 because the first session began at minute 30 and ran 6 ticks. The new
    // session replaces the tape, which now covers 2 ticks of 3 names, hence the 6 values compared
    // with the end of the day.
    session(state, 2, 36);
    const std::vector<double> prices = session_path(state.session, SessionPath::prices);
    // The day holds both sessions; its last rows are the last session's.
    EXPECT_TRUE(same_bits(prices, std::vector<double>(state.day.prices.end() - 6,
                                                      state.day.prices.end())));

    // A tape holding more rows than its session wrote, and one holding fewer.
    SessionBuffer tape;
    // Two ticks of two names make 4 values. The longer price column is cut to those 4, the shorter
    // volume column comes back whole with its 3, and a column never filled comes back empty, so
    // the cut must not run past what is stored.
    tape.names_per_row = 2;
    tape.ticks = 2;
    tape.price = {1, 2, 3, 4, 5, 6, 7, 8};
    tape.volume = {1, 2, 3};
    EXPECT_EQ(session_path(tape, SessionPath::prices), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(session_path(tape, SessionPath::volumes), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(session_path(tape, SessionPath::mispricing_s).empty());
}

// ---- Whole days ----

DaysCall days_call(std::int64_t days) {
    // The fields left alone keep their defaults, which check_days accepts, so a refusal in the
    // tests below comes from what a case changes or from the state's open day.
    DaysCall call;
    call.days = days;
    call.ticks_per_day = 5;
    return call;
}

// Checks run in a fixed order: days, ticks, an open day, start time, day of week, volatility, tape
// size, last label. Several cases break two rules at once to pin which refusal wins; for example,
// an hour of 24 on an open day reports the open day.
TEST(BindingRecord, WholeDayRefusalsComeInOrderAndChangeNothing) {
    const std::string open_tail =
        " and has not closed. run_days runs whole days. Finish this one with run_session(...) "
        "and close_market(), or call close_market() now, then run_days().";
    const std::string start_tail =
        ": it must fall between 00:00 and 23:59 (the minute may carry into the hour)";
    struct Case {
        const char* name;
        std::uint64_t ticks_run;  // 0: the day only opened; none: closed
        bool is_open;
        DaysCall call;
        std::string expected;
    };
    // Takes the call by value and returns the changed copy, so each table row can state its
    // differences inline.
    const auto with = [](DaysCall call, auto&& change) {
        change(call);
        return call;
    };
    const Case cases[] = {
        {"no days before no ticks", 0, false,
         with(days_call(-1), [](DaysCall& c) { c.ticks_per_day = 0; }),
         "run_days: days must be 1 or more, got -1"},
        {"no ticks before a part-run day", 0, true,
         with(days_call(1), [](DaysCall& c) { c.ticks_per_day = -5; }),
         "ticks_per_day must be 1 or more, got -5"},
        {"a day just opened", 0, true,
         with(days_call(1), [](DaysCall& c) { c.hour = 24; }),
         "the market is already open: day 0 is open" + open_tail},
        {"a day of one tick", 1, true, days_call(1),
         "the market is already open: day 0 has run 1 tick" + open_tail},
        {"a day of 390 ticks", 390, true, days_call(1),
         "the market is already open: day 0 has run 390 ticks" + open_tail},
        {"the start before the tape", 0, false,
         with(days_call(1), [](DaysCall& c) {
             // The minute carries into the hour, so 23:60 means 24:00, just past the last allowed
             // start of 23:59. The oversized tick count below must not be reported first.
             c.hour = 23;
             c.minute = 60;
             c.ticks_per_day = I64_MAX;
         }),
         "invalid session start 23:60" + start_tail},
        {"the day of week", 0, false,
         with(days_call(1), [](DaysCall& c) { c.day_of_week = 7; }),
         "day_of_week must be 0 (Sunday) to 6 (Saturday), got 7"},
        {"the volatility", 0, false,
         with(days_call(1), [](DaysCall& c) { c.volatility = NaN; }),
         "volatility must be finite and not negative, got NaN"},
        {"the tape before the label", 0, false,
         with(days_call(2), [](DaysCall& c) {
             // Multiplied by 3 instruments, this count overflows even an unsigned 64-bit integer,
             // so the size check can't rely on a plain product.
             c.ticks_per_day = I64_MAX;
             // The last label is first_day + days - 1, here 4294967296, one past 32 bits. The tape
             // is checked earlier, so its refusal is the one returned.
             c.first_day = 4294967295u;
         }),
         "ticks_per_day = 9223372036854775807 is too many for one session of 3 instruments: "
         "its tape would not fit in memory. Run the day as several shorter sessions."},
        {"the last label past 32 bits", 0, false,
         with(days_call(2), [](DaysCall& c) { c.first_day = 4294967295u; }),
         "run_days: the last day would be labelled 4294967296, past 4294967295; run_days "
         "numbers its days in 32 bits. Start at a lower first_day or run fewer days."},
        {"the top label itself", 0, false,
         with(days_call(1), [](DaysCall& c) { c.first_day = 4294967295u; }), "(accepted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        if (c.is_open) {
            open_market_on(state, 0);
            if (c.ticks_run > 0) session(state, c.ticks_run);
        }
        const std::string hash = state_hash_hex(state);
        const std::size_t log_length = state.order_log.size();
        // The check only answers. Hash and log length must be the same afterwards, for the
        // accepted case as much as for the refused ones.
        EXPECT_EQ(refusal_text(check_days(state, c.call)), c.expected);
        EXPECT_EQ(state_hash_hex(state), hash);
        EXPECT_EQ(state.order_log.size(), log_length);
    }
}

// The open flag alone can't tell a part-run day from a finished one: a session that closes at its
// end leaves the flag set, yet whole days may follow. A check based on the flag only would wrongly
// refuse the first state.
TEST(BindingRecord, ADayClosedByItsSessionOrByCloseMarketIsNoPartRun) {
    BindingState closing = small_state();
    SessionCall call;
    call.ticks = 3;
    call.close_at_end = true;
    ASSERT_FALSE(reserve_tape(closing, 3, "Engine.run_session", "ticks").has_value());
    run_session(closing, call, 570, [](auto loop) { return loop(); });
    ASSERT_TRUE(closing.loop.market_open);  // a closing session leaves the flag set
    EXPECT_EQ(refusal_text(check_days(closing, days_call(1))), "(accepted)");

    BindingState closed = small_state();
    session(closed, 3);
    close_market(closed);
    EXPECT_EQ(refusal_text(check_days(closed, days_call(1))), "(accepted)");
}

TEST(BindingRecord, WholeDaysAreLabelledFromTheFirstDayAndEachIsClosed) {
    BindingState state = small_state();
    // Uses up one day beforehand, so the day counter and the labels differ: the run counts days 2,
    // 3 and 4 while recording them as 100, 101 and 102.
    open_market_on(state, 0);
    close_market(state);
    DaysCall call = days_call(3);
    call.first_day = 100;
    ASSERT_FALSE(check_days(state, call).has_value());
    std::vector<std::uint32_t> counters;
    const bool completed = run_days(
        state, call, [](auto loop) { return loop(); },
        [&] {
            // This callback runs once per day after the close, so it sees the counter of the day
            // just finished and a closed market.
            counters.push_back(state.loop.day_count);
            EXPECT_FALSE(state.loop.market_open);
            return true;
        });
    EXPECT_TRUE(completed);
    EXPECT_EQ(counters, (std::vector<std::uint32_t>{2, 3, 4}));
    ASSERT_EQ(state.recorded.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(state.recorded[k].day, 100 + k);
        EXPECT_EQ(state.macro_rows[k].day, 100 + k);
        EXPECT_EQ(state.recorded[k].paths.ticks, 5u);
    }
    const std::vector<std::string_view> day_ops = {"open_market", "run_session", "record",
                                                   "close_market"};
    const std::vector<std::string_view> ops = log_ops(state);
    // Two entries come from the opening and closing above, then four for each of three days, 14 in
    // all. Recording comes before the close in each day, and the modulo below checks that
    // repeating pattern.
    ASSERT_EQ(ops.size(), 2u + 3u * 4u);
    for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(ops[2 + k], day_ops[k % 4]);

    // Without recording, and labelled from the day counter.
    call.record = false;
    call.first_day = std::nullopt;
    call.days = 1;
    ASSERT_TRUE(run_days(state, call, [](auto loop) { return loop(); }, [] { return true; }));
    EXPECT_EQ(state.recorded.size(), 3u);
    // The market was first opened on day 0 and four whole days have followed, so the last is day
    // 4. The unrecorded day adds nothing to the store, which still holds three.
    EXPECT_EQ(state.engine.days.current_day, 4);
}

// Stopping may happen only between days, so an interrupted run must match a shorter run exactly:
// same hash, log, day counter and recordings, with the market closed.
TEST(BindingRecord, AStopBetweenDaysLeavesTheDaysRunAsACallForThatMany) {
    struct Case {
        const char* name;
        std::uint64_t stop_at;  // the poll that stops: poll k comes after day k
        std::int64_t days_run;
    };
    const Case cases[] = {
        {"after the first day", 1, 1},
        {"after the second day", 2, 2},
        {"never: no poll after the last day", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState stopped = small_state();
        DaysCall call = days_call(3);
        call.first_day = 40;
        ASSERT_FALSE(check_days(stopped, call).has_value());
        test::StopAtPoll counter{.stop_at = c.stop_at};
        const bool completed = run_days(
            stopped, call, [](auto loop) { return loop(); }, [] { return true; },
            counter.hook());
        EXPECT_EQ(completed, c.stop_at == 0);
        // A stopped run polls once per day it ran. An unstopped one skips the poll after its last
        // day, so three days give 3 - 1 = 2 polls; a stop there would report a completed run as
        // interrupted.
        EXPECT_EQ(counter.polls, static_cast<std::uint64_t>(c.days_run) - (c.stop_at == 0));

        BindingState asked = small_state();
        // Reuses the same call, first label included, and changes only the number of days, so any
        // difference between the two states comes from the stop.
        call.days = c.days_run;
        ASSERT_FALSE(check_days(asked, call).has_value());
        ASSERT_TRUE(run_days(asked, call, [](auto loop) { return loop(); }, [] { return true; }));
        EXPECT_EQ(state_hash_hex(stopped), state_hash_hex(asked));
        EXPECT_EQ(log_ops(stopped), log_ops(asked));
        EXPECT_EQ(stopped.loop.day_count, asked.loop.day_count);
        EXPECT_FALSE(stopped.loop.market_open);
        ASSERT_EQ(stopped.recorded.size(), asked.recorded.size());
        for (std::size_t k = 0; k < asked.recorded.size(); ++k) {
            EXPECT_EQ(stopped.recorded[k].day, asked.recorded[k].day);
            EXPECT_TRUE(
                same_bits(stopped.recorded[k].paths.prices, asked.recorded[k].paths.prices));
        }
    }
}

// When the after-close callback returns false, run_days reports an incomplete run and starts no
// further day. The callback comes after the close, so the failed day is already closed and logged,
// and of the three days asked for only one has run.
TEST(BindingRecord, ALedgerThatFailsEndsTheRunWithItsDayClosed) {
    BindingState state = small_state();
    int closes = 0;
    const bool completed = run_days(
        state, days_call(3), [](auto loop) { return loop(); },
        [&] {
            ++closes;
            return false;
        });
    EXPECT_FALSE(completed);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(state.loop.day_count, 1u);
    EXPECT_FALSE(state.loop.market_open);
    EXPECT_EQ(log_ops(state).back(), "close_market");
}

}  // namespace
}  // namespace qv::binding
