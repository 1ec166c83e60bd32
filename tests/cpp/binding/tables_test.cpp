/*
 * Checks the column tables built from a binding state: their row counts, values, bar arithmetic
 * and the exact wording of their refusals. Each test starts from small_state, then either pushes
 * hand_day results straight into state.recorded, or opens a market, runs session and calls record,
 * so the tables see hand-made numbers or real engine output. A table call returns an Outcome:
 * text_of turns it into comparable text, while only_batch and column read an accepted table by
 * position. Column positions and cell types are fixed in the tests, so a reordered or retyped
 * schema must be followed here.
 */
#include "binding/tables.h"
#include "binding_support.h"

#include "arrow/tables.h"
#include "binding/record.h"
#include "binding/roster.h"
#include "opening_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::binding {
namespace {

// NaN marks a missing print. It compares unequal to itself, so expectations on it go through
// std::isnan and not EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Builds a state over three instruments, a number the later row counts rely on (3 ticks give 9
// rows). The tickers are copied out of the roster before the engine is moved, since the moved-from
// engine could no longer be relied on to supply them.
BindingState small_state() {
    const test::Opening opening = test::small_opening(3, test::reduced_model());
    Engine engine = test::build(11, opening);
    std::vector<std::string> tickers;
    for (const TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    return new_state(std::move(engine), std::move(tickers));
}

// Runs `ticks` ticks on the already opened market. The tape is reserved first, then the clock
// check supplies the start that run_session takes, and the lambda simply runs the loop in place. A
// failed ASSERT here leaves only this helper: the calling test carries on.
void session(BindingState& state, std::uint64_t ticks) {
    SessionCall call;
    call.ticks = ticks;
    ASSERT_FALSE(reserve_tape(state, ticks, "Engine.run_session", "ticks").has_value());
    const ClockCheck clock = check_clock(state, call);
    run_session(state, call, clock.start, [](auto loop) { return loop(); });
}

// Maps acceptance to a fixed text, so comparing with an expected refusal fails readably when the
// call was accepted instead of reading a refusal that is not there.
template <class T>
std::string text_of(const Outcome<T>& outcome) {
    return outcome ? "(accepted)" : outcome.refusal().text;
}

// A day of `ticks` x `width` with print t + i / 10 and one share traded per tick, over a base
// of 100 shares per instrument.
RecordedDay hand_day(std::uint32_t label, std::size_t ticks, std::size_t width) {
    // Both paths are filled tick by tick, so instrument i at tick t sits at t * width + i. Volumes
    // are running totals: 101 at tick 0, 102 at tick 1, hence one share per tick over the base of
    // 100. The open and the counterfactual paths stay empty, and tests that need them fill them
    // in.
    RecordedDay day;
    day.day = label;
    day.paths.ticks = ticks;
    day.paths.instruments = width;
    day.paths.start_volumes.assign(width, 100.0);
    for (std::size_t t = 0; t < ticks; ++t) {
        for (std::size_t i = 0; i < width; ++i) {
            day.paths.prices.push_back(static_cast<double>(t) + static_cast<double>(i) / 10.0);
            day.paths.volumes.push_back(100.0 + static_cast<double>(t + 1));
        }
    }
    return day;
}

// The count check is an EXPECT because ASSERT cannot be used in a function that returns a value,
// so element 0 is read even after a mismatch. The result refers into the table, which must outlive
// it; callers keep the table in a local.
const arrow::RecordBatch& only_batch(const arrow::Table& table) {
    EXPECT_EQ(table.batches().size(), 1u);
    return table.batches()[0];
}

// Views column k as T without checking the type, so T must match how the column is stored: uint32
// for labels and bar numbers, double for prices and volumes. The span borrows the batch's buffer
// and does not look at validity.
template <class T>
std::span<const T> column(const arrow::RecordBatch& batch, std::size_t k) {
    const arrow::Column& c = batch.columns()[k];
    return {static_cast<const T*>(c.values->data()), c.length};
}

TEST(BindingTables, BarCountsFollowTheBarLength) {
    struct Case {
        const char* name;
        std::size_t ticks;
        std::uint64_t minutes;
        std::size_t bars;
        double last_volume;  // instrument 0's volume in the last bar
    };
    // The bar count is the ticks divided by the minutes, rounded up. 392 / 5 gives 78 full bars
    // plus one of 2 ticks, so 79 bars and a last volume of 2, as each tick trades one share.
    const Case cases[] = {
        {"390 ticks in 5 minutes", 390, 5, 78, 5.0},
        {"392 ticks in 5 minutes", 392, 5, 79, 2.0},
        {"a bar longer than the day", 7, 100, 1, 7.0},
        {"one-minute bars", 3, 1, 3, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        state.recorded.push_back(hand_day(4, c.ticks, 2));
        const auto table = bars_table(state, {.day = 4, .minutes = c.minutes, .grain = {}});
        ASSERT_TRUE(table) << text_of(table);
        const arrow::RecordBatch& batch = only_batch(table.value());
        ASSERT_EQ(batch.row_count(), c.bars * 2);
        const auto bar = column<std::uint32_t>(batch, 1);
        const auto volume = column<double>(batch, 7);
        // Rows run bar by bar with the instruments inside each bar, so this is instrument 0 of the
        // last bar: 79 bars of two instruments give 158 rows and index 156.
        const std::size_t last = (c.bars - 1) * 2;
        EXPECT_EQ(bar[last], c.bars - 1);
        EXPECT_EQ(volume[last], c.last_volume);
    }
}

TEST(BindingTables, DayGrainEqualsMinutesAtOrAboveTheDay) {
    BindingState state = small_state();
    state.recorded.push_back(hand_day(0, 9, 3));
    const auto day = bars_table(state, {.day = {}, .minutes = {}, .grain = "day"});
    const auto minutes = bars_table(state, {.day = {}, .minutes = 9, .grain = {}});
    const auto longer = bars_table(state, {.day = {}, .minutes = 50, .grain = {}});
    ASSERT_TRUE(day && minutes && longer);
    // A bar length of 9 equals the day and 50 exceeds it; both must collapse to one row per
    // instrument.
    for (const auto* other : {&minutes, &longer}) {
        const arrow::RecordBatch& a = only_batch(day.value());
        const arrow::RecordBatch& b = only_batch(other->value());
        ASSERT_EQ(a.row_count(), 3u);
        ASSERT_EQ(b.row_count(), 3u);
        // Columns 3 to 7 hold open, high, low, close and volume.
        for (std::size_t k = 3; k < 8; ++k) {
            for (std::size_t r = 0; r < 3; ++r) {
                EXPECT_EQ(column<double>(a, k)[r], column<double>(b, k)[r]);
            }
        }
    }
}

TEST(BindingTables, BarsRefuseSelectionFirstThenGrain) {
    struct Case {
        const char* name;
        BarsCall call;
        const char* text;
    };
    // Cases break several rules at once to pin the order of the checks. The first has an unknown
    // day, both selectors and zero minutes, yet reports the day; the second reports the clash of
    // selectors before the zero. Grain names are matched with case.
    const Case cases[] = {
        {"selection before minutes 0", {.day = 7, .minutes = 0, .grain = "day"},
         "day 7 was not recorded; recorded days are 1 to 3. A day reaches these tables through "
         "`record(day)`, and the label it was given there is what this selects on."},
        {"both given", {.day = {}, .minutes = 0, .grain = "day"},
         "pass either minutes or grain, not both"},
        {"minutes 0", {.day = {}, .minutes = 0, .grain = {}}, "minutes must be at least 1"},
        {"hour", {.day = {}, .minutes = {}, .grain = "hour"},
         "unknown grain \"hour\". Valid: \"tick\", \"day\", or minutes=N"},
        {"capital Tick", {.day = {}, .minutes = {}, .grain = "Tick"},
         "unknown grain \"Tick\". Valid: \"tick\", \"day\", or minutes=N"},
    };
    BindingState state = small_state();
    for (std::uint32_t label : {1u, 2u, 3u}) state.recorded.push_back(hand_day(label, 2, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(bars_table(state, c.call)), c.text);
    }
    // Storage order is now 1, 4, 3, while the message lists 1, 3, 4: labels are sorted, and a gap
    // turns the range form into a list.
    state.recorded[1].day = 4;
    EXPECT_EQ(text_of(bars_table(state, {.day = 7, .minutes = {}, .grain = {}})),
              "day 7 was not recorded; recorded days are 1, 3, 4. A day reaches these tables "
              "through `record(day)`, and the label it was given there is what this selects on.");
}

TEST(BindingTables, BarOpensHighsAndLowsFollowTheWalk) {
    BindingState state = small_state();
    RecordedDay day = hand_day(0, 4, 1);
    // With 2-tick bars, bar 0 covers {NaN, 5} and bar 1 covers {NaN, NaN}.
    day.paths.prices = {NaN, 5.0, NaN, NaN};
    day.open = {7.0};
    state.recorded.push_back(day);
    const auto table = bars_table(state, {.day = {}, .minutes = 2, .grain = {}});
    ASSERT_TRUE(table) << text_of(table);
    const arrow::RecordBatch& batch = only_batch(table.value());
    ASSERT_EQ(batch.row_count(), 2u);
    // Bar 0 opens at the recorded open, not its NaN first print; bar 1 is all NaN.
    EXPECT_EQ(column<double>(batch, 3)[0], 7.0);
    // The only finite print is 5, so a high of 7 shows that the recorded open takes part in the
    // extremes.
    EXPECT_EQ(column<double>(batch, 4)[0], 7.0);
    EXPECT_EQ(column<double>(batch, 5)[0], 5.0);
    EXPECT_EQ(column<double>(batch, 6)[0], 5.0);
    EXPECT_TRUE(std::isnan(column<double>(batch, 3)[1]));
    // NaN prints never replace the starting extremes, so a bar without a finite print keeps -INF
    // as its high and INF as its low.
    EXPECT_EQ(column<double>(batch, 4)[1], -INF);
    EXPECT_EQ(column<double>(batch, 5)[1], INF);
    EXPECT_TRUE(std::isnan(column<double>(batch, 6)[1]));

    // Without one open value per instrument the first print opens bar 0, even a NaN one.
    state.recorded[0].open = {7.0, 8.0};
    const auto no_open = bars_table(state, {.day = {}, .minutes = 2, .grain = {}});
    ASSERT_TRUE(no_open);
    EXPECT_TRUE(std::isnan(column<double>(only_batch(no_open.value()), 3)[0]));
}

TEST(BindingTables, TickVolumesSumToTheDayBar) {
    BindingState state = small_state();
    RecordedDay day = hand_day(2, 5, 2);
    // Read in pairs, instrument 0 runs 103, 104, 110, 120, 121 and instrument 1 runs 110, 110,
    // 111, 140, 141. Differences from the base give 3 + 1 + 6 + 10 + 1 = 21 and 110 + 0 + 1 + 29 +
    // 1 = 141.
    day.paths.volumes = {103, 110, 104, 110, 110, 111, 120, 140, 121, 141};
    day.paths.start_volumes = {100.0};  // instrument 1 has no base: 0
    state.recorded.push_back(day);
    const auto ticks = bars_table(state, {});
    const auto bars = bars_table(state, {.day = {}, .minutes = {}, .grain = "day"});
    ASSERT_TRUE(ticks && bars);
    // Volume is column 4 at tick grain but column 7 in bars. An empty call selects tick grain.
    const auto volume = column<double>(only_batch(ticks.value()), 4);
    EXPECT_EQ(volume[0], 3.0);
    EXPECT_EQ(volume[1], 110.0);
    double sums[2] = {0.0, 0.0};
    for (std::size_t r = 0; r < volume.size(); ++r) sums[r % 2] += volume[r];
    const auto day_volume = column<double>(only_batch(bars.value()), 7);
    EXPECT_EQ(sums[0], day_volume[0]);
    EXPECT_EQ(sums[1], day_volume[1]);
    EXPECT_EQ(day_volume[0], 21.0);
}

TEST(BindingTables, ShortDaysAreRefusedAtEveryGrain) {
    BindingState state = small_state();
    RecordedDay day = hand_day(0, 4, 2);
    // Leaves 7 volumes where 4 x 2 needs 8, while the prices stay complete. One short path is
    // enough for a refusal, even at a grain that would merge the ticks.
    day.paths.volumes.pop_back();
    state.recorded.push_back(day);
    for (const BarsCall& call : {BarsCall{}, BarsCall{.day = {}, .minutes = 2, .grain = {}},
                                 BarsCall{.day = {}, .minutes = {}, .grain = "day"}}) {
        EXPECT_EQ(text_of(bars_table(state, call)), "buffer shorter than 4 ticks x 2 instruments");
    }
}

TEST(BindingTables, PrintsRefuseDaysThatDisagreeOnTheCounterfactual) {
    BindingState state = small_state();
    for (std::uint32_t label : {1u, 2u, 3u}) {
        RecordedDay day = hand_day(label, 2, 1);
        // hand_day leaves these paths empty, so each gets one value for each of the day's 2 ticks.
        for (std::vector<double>* path : {&day.paths.anchor_price, &day.paths.shock,
                                          &day.paths.absorbed, &day.paths.clamp,
                                          &day.paths.repriced}) {
            path->assign(2, 0.0);
        }
        state.recorded.push_back(day);
    }
    // The length of unbounded_print against the 2 prints of a day tells the states apart: 0 values
    // is absent, 1 is switched, 2 is ran. Together the days need different schemas and are
    // refused; each one alone is accepted with its own.
    state.recorded[1].paths.unbounded_print = {1.0};  // switched on part way
    state.recorded[2].paths.unbounded_print = {1.0, 2.0};
    state.recorded[2].paths.liquidity_share = {1.0, 1.0};
    EXPECT_EQ(text_of(prints_table(state, std::nullopt)),
              "day 2 ran part way through the depth counterfactual and the rest ran without "
              "it. Ask for one day at a time, or re-run with one setting.");
    for (std::uint32_t label : {1u, 2u, 3u}) {
        SCOPED_TRACE(label);
        const auto alone = prints_table(state, label);
        ASSERT_TRUE(alone) << text_of(alone);
        const arrow::CounterfactualState expected[] = {arrow::CounterfactualState::absent,
                                                       arrow::CounterfactualState::switched,
                                                       arrow::CounterfactualState::ran};
        EXPECT_TRUE(arrow::same_fields(*alone.value().schema(),
                                       *arrow::prints_schema_with(expected[label - 1], false)));
    }
}

TEST(BindingTables, RosterEditInsideADayIsRefused) {
    const std::string text =
        "day 5 changed its roster part way through, so its rows are not one grid of ticks x "
        "instruments; list and delist between days to record them.";
    BindingState state = small_state();
    open_market_on(state, 5);
    session(state, 3);
    // The edit falls after the session but before the day is closed, which is what makes day 5
    // mixed. Recording it afterwards does not clear the condition, as the three calls below show.
    ASSERT_TRUE(delist(state, 0));
    // The live tables refuse too while the last session's tape predates the edit.
    EXPECT_EQ(text_of(bars_table(state, {.day = 5, .minutes = {}, .grain = {}})), text);
    record(state, 5);
    EXPECT_EQ(text_of(bars_table(state, {})), text);
    EXPECT_EQ(text_of(truth_table(state, std::nullopt)), text);
    EXPECT_EQ(text_of(prints_table(state, std::nullopt)), text);

    // Recorded before the edit, and the next day opened after it: both accepted.
    BindingState clean = small_state();
    open_market_on(clean, 1);
    session(clean, 3);
    record(clean, 1);
    // Closing first puts the delisting between days. Each day then keeps its own width, 3 ticks x
    // 3 instruments and 3 x 2, in a batch of its own.
    close_market(clean);
    ASSERT_TRUE(delist(clean, 0));
    open_market_on(clean, 2);
    session(clean, 3);
    record(clean, 2);
    const auto bars = bars_table(clean, {});
    ASSERT_TRUE(bars) << text_of(bars);
    EXPECT_EQ(bars.value().batches()[0].row_count(), 9u);
    EXPECT_EQ(bars.value().batches()[1].row_count(), 6u);
}

TEST(BindingTables, LiveFallbackLabelsRowsAndZeroesPendingFactors) {
    BindingState state = small_state();
    open_market_on(state, 0);
    session(state, 4);
    // Nothing is recorded, so the live tape is used and 9 serves as the label for its rows,
    // although the market was opened on day 0. Once days are recorded, an unknown label is refused
    // instead, as the bars tests show.
    const auto truth = truth_table(state, 9);
    ASSERT_TRUE(truth) << text_of(truth);
    const arrow::RecordBatch& batch = only_batch(truth.value());
    ASSERT_EQ(batch.row_count(), 12u);
    for (const std::uint32_t label : column<std::uint32_t>(batch, 0)) EXPECT_EQ(label, 9u);
    // Factor columns start at position 6 and follow factor_slot. These three must read exactly
    // zero in the live table.
    for (const Factor factor : {Factor::jump, Factor::overnight, Factor::dividend}) {
        for (const double value : column<double>(batch, 6 + factor_slot(factor))) {
            EXPECT_EQ(value, 0.0);
        }
    }
}

TEST(BindingTables, SnapshotBookCountsWhatItAppends) {
    BindingState state = small_state();
    // A refused call must leave the stored rows untouched, which the next check confirms.
    EXPECT_EQ(text_of(snapshot_book(state, 0, 0, 0)), "levels must be at least 1");
    EXPECT_TRUE(state.book_rows.empty());
    const auto one = snapshot_book(state, 3, 4, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one.value(), state.book_rows.size());
    EXPECT_EQ(one.value(), 6u);  // best bid and best ask of three two-sided books
    // Asks for more depth than before and appends after the first 6 rows. The return value counts
    // only the rows of this call, so the two results add up to the store's size.
    const auto deep = snapshot_book(state, 3, 5, 1000);
    ASSERT_TRUE(deep);
    EXPECT_EQ(one.value() + deep.value(), state.book_rows.size());
    // Levels count up from 0 on each side and prices move away from the touch.
    for (std::size_t r = 7; r < state.book_rows.size(); ++r) {
        const BookRow& row = state.book_rows[r];
        const BookRow& before = state.book_rows[r - 1];
        if (row.instrument_id != before.instrument_id || row.side != before.side) {
            EXPECT_EQ(row.level, 0u);
            continue;
        }
        EXPECT_EQ(row.level, before.level + 1);
        EXPECT_TRUE(row.side == 0 ? row.price < before.price : row.price > before.price);
    }
}

TEST(BindingTables, EmptyStoresGiveOneEmptyBatch) {
    BindingState state = small_state();
    // Empty stores still yield a batch, with zero rows, so readers can take batch 0 without a
    // special case.
    for (const auto& table : {book_table(state), macro_table(state),
                              distributions_table(state.engine, std::nullopt)}) {
        ASSERT_TRUE(table);
        EXPECT_EQ(only_batch(table.value()).row_count(), 0u);
    }
}

TEST(BindingTables, DistributionDaysSaturateAtTheColumnRange) {
    BindingState state = small_state();
    // Days are wide signed values here but uint32 in the table. Negative days clamp to 0 and
    // larger ones to 4294967295; a plain cast would instead turn 4294967300 into 4, a plausible
    // but wrong day.
    state.engine.days.distributions = {
        {.ticker = "A", .instrument_index = 0, .declared_day = -30, .ex_day = -9, .amount = 0.5},
        {.ticker = "B", .instrument_index = 1, .declared_day = 4'294'967'300LL,
         .ex_day = 5'000'000'000LL, .amount = 0.25},
    };
    const auto all = distributions_table(state.engine, std::nullopt);
    ASSERT_TRUE(all);
    const arrow::RecordBatch& batch = only_batch(all.value());
    ASSERT_EQ(batch.row_count(), 2u);
    EXPECT_EQ(column<std::uint32_t>(batch, 0)[0], 0u);
    EXPECT_EQ(column<std::uint32_t>(batch, 2)[0], 0u);
    EXPECT_EQ(column<std::uint32_t>(batch, 0)[1], 4294967295u);
    EXPECT_EQ(column<std::uint32_t>(batch, 2)[1], 4294967295u);
    // The filter compares the unclamped ex_day: -9 finds the first entry even though its column
    // shows 0. A day that matches nothing, such as 3, gives an accepted table with one empty
    // batch.
    const auto one = distributions_table(state.engine, -9);
    ASSERT_TRUE(one);
    EXPECT_EQ(only_batch(one.value()).row_count(), 1u);
    const auto none = distributions_table(state.engine, 3);
    ASSERT_TRUE(none);
    EXPECT_EQ(only_batch(none.value()).row_count(), 0u);
}

}  // namespace
}  // namespace qv::binding
