/*
 * Builds small engines in chosen states, has the writer turn each one into a snapshot map, and
 * checks which keys appear, in what order, and what each value holds. The first group of tests
 * pins single behaviours with hand-set values: key gating, bit patterns of NaNs and zeros,
 * ordering, and conditions for leaving a key out. The second group runs the writer's maps through
 * the key checks of the restore side and through a table of array lengths, over many models and
 * states. Small accessors at the top unpack the map and assume the key exists with the expected
 * type. An absent key therefore has to be tested with `map.get(key)` against null before an
 * accessor is used.
 */
#include "snapshot/snapshot.h"

#include "engine/columns.h"
#include "engine/engine.h"
#include "nan_patterns.h"
#include "params.h"
#include "snapshot/keys.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::NestedMap;
using qv::snapshot::SnapshotKind;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
using qv::test::EngineState;
namespace snap = qv::snapshot;

// A NaN never compares equal, even to itself, so tests that store this value check the result with
// `std::isnan`, by its bits, or through a comparison made for the purpose, not with a plain
// `EXPECT_EQ` on doubles.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The lookup result is dereferenced without a check, so the name must be that of an existing
// preset.
ModelParams preset(std::string_view name) { return *ModelParams::preset(name); }
ModelParams defaults() { return preset(qv::DEFAULT_PRESET); }

// Keeps the order of the entries, so comparing the result with a list checks write order and
// duplicates as well as membership.
std::vector<std::string> keys_of(const SnapshotMap& map) {
    std::vector<std::string> keys;
    for (const snap::SnapshotEntry& entry : map.entries) keys.push_back(entry.key);
    return keys;
}

// The result refers into the map passed in, so that map must outlive it. The key must be present,
// since `get` gives null for a missing one, and `std::get` throws if the value is not a dict.
const SnapshotMap& nested(const SnapshotMap& map, std::string_view key) {
    return std::get<SnapshotValue::Dict>(map.get(key)->data).map;
}

// Per-name numeric arrays are stored as packed bytes, not as lists of values. This unpacks them
// into a new vector, which stays valid after the map is gone.
std::vector<double> doubles(const SnapshotMap& map, std::string_view key) {
    return snap::f64s_of(std::get<SnapshotValue::Bytes>(map.get(key)->data).value);
}

// For values stored as a sequence of separate items, in contrast to the packed arrays that
// `doubles` reads. The reference points into the map, so it must not outlive it.
const std::vector<SnapshotValue>& items(const SnapshotMap& map, std::string_view key) {
    return *map.get(key)->items();
}

double float_of(const SnapshotValue& value) {
    return std::get<SnapshotValue::Float>(value.data).value;
}

// Accepts the signed alternative only. An integer the writer stored as `UInt` makes `std::get`
// throw here, so such values are read directly where they are expected.
std::int64_t int_of(const SnapshotMap& map, std::string_view key) {
    return std::get<SnapshotValue::Int>(map.get(key)->data).value;
}

// Every key the writer writes under the gates of a fresh, assembled engine, in write order.
const std::vector<std::string> ALWAYS_WRITTEN = {
    "state_schema", "columns", "rng", "draw_counts", "draw_overlay", "tickers", "model_fingerprint",
    "attribution", "tick_components", "tick_fundamental", "tick_anchor", "noise_parts",
    "noise_own_scale2", "jump_move", "market_open", "market_variance", "forced_flow_spent",
    "market_vol_log_level", "vix_log_level", "crisis_in_episode", "crisis_sessions_under",
    "crisis_epicentre", "crisis_epicentre_pin", "nominal_output_base", "volume_state",
    "universe_stress", "volume_idio", "sector_variance", "jump_excitation", "sector_day_factor",
    "sector_target_day", "pending_jump", "pending_overnight", "session_news", "economy",
    "central_bank", "day_count", "session_tick",
};

TEST(SnapshotWriter, FreshEngineWithoutGateDialsWritesTheAlwaysWrittenKeys) {
    // Clearing the gate dials removes the keys that depend on the model's settings, and the fresh
    // day loop removes those that depend on a session in progress, which leaves just the
    // unconditional ones.
    const Engine engine = qv::test::assembled_engine(3, qv::test::without_gate_dials(defaults()));
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    EXPECT_EQ(keys_of(map), ALWAYS_WRITTEN);
    std::vector<std::string> economy(snap::ECONOMY_REQUIRED.begin(), snap::ECONOMY_REQUIRED.end());
    // With the gates off, the economy map also shrinks to its required keys, in the order of
    // `ECONOMY_REQUIRED`.
    EXPECT_EQ(keys_of(nested(map, "economy")), economy);
}

TEST(SnapshotWriter, FreshEngineUnderTheDefaultPresetWritesItsGatedKeysInPlace) {
    const Engine engine = qv::test::assembled_engine(3, defaults());
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    // Gated keys are written between the unconditional ones and not appended after them:
    // `innovation_day`, for example, falls between `noise_own_scale2` and `jump_move`. The list is
    // therefore spelled out in full, and a new gated key has to be added at its exact place.
    const std::vector<std::string> expected = {
        "state_schema", "columns", "rng", "draw_counts", "draw_overlay", "tickers",
        "model_fingerprint", "attribution", "tick_components", "tick_fundamental", "tick_anchor",
        "noise_parts", "noise_own_scale2", "innovation_day", "jump_move", "market_open",
        "market_variance", "forced_flow_spent", "market_vol_log_level", "vix_log_level",
        "vix_anchor", "vix_anchor_slow", "market_vol_leverage_memory", "vix_stress_memory",
        "crisis_in_episode", "crisis_sessions_under", "crisis_epicentre", "crisis_epicentre_pin",
        "cycle_nowcast_rng", "fed_stress_vix_max", "fed_stress_hold_age", "treasury_policy_path",
        "fed_drawdown_returns", "fed_drawdown_mcap_prev", "policy_anticipation_priced",
        "nominal_output_base", "volume_state", "universe_stress", "volume_idio", "sector_variance",
        "jump_excitation", "buyback_log_shares", "fair_value_offset", "opening_z", "opening_carry",
        "dividend", "earnings_key", "night_market_factor", "idio_variance", "idio_jump_memory",
        "idio_jump_pending", "idio_jump_var_pending", "sector_day_factor", "sector_target_day",
        "pending_jump", "pending_overnight", "session_news", "economy", "central_bank", "day_count",
        "session_tick",
    };
    EXPECT_EQ(keys_of(map), expected);
    std::vector<std::string> economy(snap::ECONOMY_REQUIRED.begin(), snap::ECONOMY_REQUIRED.end());
    // Unlike at the top level, the optional economy keys all come after the required ones, so the
    // expected list can be built by appending.
    for (const char* key : {"cycle_nowcast", "unemployment_impulse", "gdp_publication",
                            "cycle_publication", "anticipation_drift", "anticipation_raw",
                            "earnings_cycle", "vix_feedback", "intermeeting_return", "fed_put",
                            "fed_put_owed", "fed_put_mcap_prev", "spread_equity_gap"})
        economy.emplace_back(key);
    EXPECT_EQ(keys_of(nested(map, "economy")), economy);
    EXPECT_EQ(keys_of(nested(map, "central_bank")),
              (std::vector<std::string>{"last_meeting_date", "next_meeting_date",
                                        "target_inflation", "target_unemployment", "qe_active",
                                        "qe_monthly_purchases", "hawkish_dovish_score",
                                        "forward_guidance"}));
    // The columns map must mirror `COLUMN_FIELDS` in content and order, so a field added there is
    // expected here with no edit to this test.
    std::vector<std::string> columns(qv::COLUMN_FIELDS.begin(), qv::COLUMN_FIELDS.end());
    EXPECT_EQ(keys_of(nested(map, "columns")), columns);
}

TEST(SnapshotWriter, FreshValuesFollowTheLayout) {
    Engine engine = qv::test::assembled_engine(2, defaults());
    // Clears an optional reading so that the check below can show how it is written: the key stays
    // in the economy map with a value of kind none, instead of being left out.
    engine.economy.market_pe = std::nullopt;
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    EXPECT_EQ(int_of(map, "state_schema"), 1);
    EXPECT_EQ(int_of(map, "crisis_epicentre"), -1);
    EXPECT_EQ(int_of(map, "crisis_epicentre_pin"), -2);
    EXPECT_EQ(int_of(map, "session_tick"), 0);
    EXPECT_EQ(map.get("market_open")->kind(), SnapshotKind::boolean);
    const std::vector<SnapshotValue>& variance = items(map, "market_variance");
    // Asserts instead of expecting, because the next check indexes element 5 and would read past
    // the end of a shorter list.
    ASSERT_EQ(variance.size(), 6U);
    EXPECT_EQ(float_of(variance[5]), -1.0);  // no smoothed VIX yet
    EXPECT_EQ(nested(map, "economy").get("market_pe")->kind(), SnapshotKind::none);
    // Two companies at twelve values each give 24. The twelfth value belongs to dividends, which
    // the default preset has switched on.
    EXPECT_EQ(doubles(map, "attribution").size(), 24U);
    EXPECT_EQ(items(map, "tickers").size(), 2U);
    // The stored string is the ticker with a suffix, not the bare ticker, so code that matches
    // entries against the roster has to allow for it.
    EXPECT_EQ(std::get<SnapshotValue::Str>(items(map, "tickers")[1].data).value,
              engine.roster[1].ticker + "-1");
    EXPECT_EQ(std::get<SnapshotValue::Str>(map.get("model_fingerprint")->data).value, "pt-v21");
    // A pristine agent book and an unmoved roster leave their keys out.
    for (const char* key : {"book", "rates", "population", "fundamentals", "shares_outstanding",
                            "vix_target_premium", "vix_target_floor", "macro_pins_today",
                            "current_day", "elapsed_days", "pending_fair_value"})
        EXPECT_EQ(map.get(key), nullptr) << key;
}

TEST(SnapshotWriter, AttributionCarriesElevenValuesAPieceWithoutDividends) {
    ModelParams params = defaults();
    // A zero dial turns dividends off, which shortens the attribution row of each company from
    // twelve values to eleven and also drops the `dividend` key.
    params.dividend_payout_share = 0.0;
    Engine engine = qv::test::assembled_engine(3, params);
    // Marks the last of the eleven values of the second company, the spot that reveals a wrong row
    // width.
    engine.names.tick.attribution[1][10] = 7.0;
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    const std::vector<double> attribution = doubles(map, "attribution");
    ASSERT_EQ(attribution.size(), 33U);
    // Row 1 starts at 11, so the mark is found at 11 + 10 = 21. Had the rows kept a width of
    // twelve, it would sit at 12 + 10 = 22 instead.
    EXPECT_EQ(attribution[11 + 10], 7.0);
    EXPECT_EQ(map.get("dividend"), nullptr);
}

TEST(SnapshotWriter, GeneratorWordsTravelAsTheirBitsEvenWhenTheyFormNaNs) {
    Engine engine = qv::test::assembled_engine(1, defaults());
    // Generator words are 64-bit integers carried inside doubles, so some look like special
    // floating-point values. Here the first three states are NaNs of differing sign and payload
    // and the fourth is positive infinity. Turning such a NaN into the canonical one, as the
    // writer does for ordinary values, would lose the generator's position.
    const std::uint64_t states[] = {0x7FF0000000000001, 0x7FF8000000000000, 0xFFF4000000000123,
                                    0x7FF0000000000000};
    // The first two increments are NaN patterns as well, while 1 and 3 read as tiny subnormal
    // doubles, which would be lost if anything flushed them to zero.
    const std::uint64_t increments[] = {0xFFF0000000000001, 0x7FF4000000000001, 1, 3};
    for (std::size_t k = 0; k < 4; ++k) {
        engine.generators.streams[k] = qv::GameRng::from_parts(
            qv::RngParts{.spare = std::nullopt, .state = states[k], .increment = increments[k],
                         .uniforms = 0, .normals = 0});
    }
    // The separate nowcast generator gets a spare of negative zero and nonzero draw counts, so it
    // covers what the four streams above leave out: a spare that is present, and counts that must
    // come back.
    engine.generators.cycle_nowcast_rng = qv::GameRng::from_parts(qv::RngParts{
        .spare = -0.0, .state = states[0], .increment = increments[1], .uniforms = 5,
        .normals = 9});
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    const std::vector<SnapshotValue>& rng = items(map, "rng");
    // Each stream takes three consecutive values: state, increment and spare. Stream k starts at
    // 3k, so stream 2 occupies elements 6 to 8, and thirty values hold ten streams.
    ASSERT_EQ(rng.size(), 30U);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Compares bits, since a comparison of doubles would fail for a NaN even when the word had
        // been carried perfectly.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(float_of(rng[3 * k])), states[k]);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(float_of(rng[3 * k + 1])), increments[k]);
        // A stream with no spare has a NaN in that slot, which is how the reader can tell absence
        // from a real spare of zero.
        EXPECT_TRUE(std::isnan(float_of(rng[3 * k + 2])));
        // Read back as restore reads it: the same position.
        std::vector<double> words;
        for (const SnapshotValue& v : rng) words.push_back(float_of(v));
        std::vector<double> counts;
        for (const SnapshotValue& v : items(map, "draw_counts")) counts.push_back(float_of(v));
        // Closes the round trip: the parts rebuilt from the written words and counts must equal
        // those of the live stream, including the missing spare.
        EXPECT_EQ(snap::generator_from(words, counts, k), engine.generators.streams[k].parts());
    }
    const std::vector<SnapshotValue>& nowcast = items(map, "cycle_nowcast_rng");
    ASSERT_EQ(nowcast.size(), 5U);
    EXPECT_EQ(snap::generator_from_words(float_of(nowcast[0]), float_of(nowcast[1]),
                                         float_of(nowcast[2]), float_of(nowcast[3]),
                                         float_of(nowcast[4])),
              engine.generators.cycle_nowcast_rng.parts());
    // Only the sign bit is set, which is negative zero. An ordinary comparison treats it as equal
    // to positive zero and would not notice a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(float_of(nowcast[2])), 0x8000000000000000U);
}

TEST(SnapshotWriter, EveryNaNIsWrittenAsTheCanonicalOne) {
    // The planted NaNs fall outside the value ranges that the writer asserts in some builds, where
    // taking the snapshot would stop the test run.
    if (qv::test::writer_asserts_domains())
        GTEST_SKIP() << "it snapshots an engine crafted outside the snapshot domains";
    const Engine fresh = qv::test::assembled_engine(2, defaults());
    Engine canonical = fresh;
    DayLoop canonical_loop;
    // The reference map comes from an engine with the canonical NaN in the same places, so the
    // maps built in the loop should match it everywhere, whichever NaN was planted.
    qv::test::plant_nan(canonical, canonical_loop, NaN);
    const SnapshotMap expected = snap::snapshot_with(canonical, canonical_loop);
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        // Starts from a clean copy for each pattern, so nothing planted in an earlier round can
        // influence this one.
        Engine engine = fresh;
        DayLoop loop;
        qv::test::plant_nan(engine, loop, std::bit_cast<double>(p.bits));
        const SnapshotMap map = snap::snapshot_with(engine, loop);
        const std::optional<std::string> difference = qv::test::first_difference(map, expected);
        // The message dereferences `difference`, which holds a value only on failure. That is fine
        // because googletest evaluates the streamed text only when the expectation fails.
        EXPECT_FALSE(difference.has_value()) << "first difference at " << *difference;
        // A Float and packed bytes hold the canonical NaN itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(float_of(*nested(map, "economy").get("vix"))),
                  qv::test::CANONICAL_NAN_BITS);
        for (const double value : doubles(map, "pending_jump"))
            EXPECT_EQ(std::bit_cast<std::uint64_t>(value), qv::test::CANONICAL_NAN_BITS);
    }
}

TEST(SnapshotWriter, ValuesDifferingFromTheReferenceOnlyByANaNsSignAreNotCarried) {
    Engine engine = qv::test::assembled_engine(1, defaults());
    // The two sides hold NaNs that differ only in sign. They must count as the same value,
    // otherwise an unchanged share count would be written as a change.
    engine.opening.shares_outstanding[0] = NaN;
    engine.roster[0].stock.shares_outstanding =
        std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
    EXPECT_FALSE(snap::shares_changed(engine));
    // Zeros are treated the other way round: 0.0 and -0.0 compare equal numerically but count as
    // changed. So the comparison is neither plain `==` nor raw bits, but bits with all NaNs taken
    // as one.
    engine.roster[0].stock.shares_outstanding = -0.0;
    engine.opening.shares_outstanding[0] = 0.0;
    EXPECT_TRUE(snap::shares_changed(engine));
}

TEST(SnapshotWriter, OverlayEntriesGoByStreamThenKeyWithLargeIndicesUnsigned) {
    Engine engine = qv::test::assembled_engine(1, defaults());
    // This index is above the largest signed 64-bit value, so it cannot be stored as `Int` and
    // must be written as `UInt`.
    const std::uint64_t huge = (std::uint64_t{1} << 63) + 5;
    // The patches are made in the reverse of the expected order, so a writer that simply kept
    // insertion order would fail.
    qv::patch_draw(engine, qv::DrawStream::volume_idio, qv::DrawKind::uniform, huge, 0.5);
    qv::patch_draw(engine, qv::DrawStream::news, qv::DrawKind::normal, 2, -1.0);
    qv::patch_draw(engine, qv::DrawStream::news, qv::DrawKind::uniform, 7, 0.25);
    const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
    const std::vector<SnapshotValue>& overlay = items(map, "draw_overlay");
    ASSERT_EQ(overlay.size(), 3U);
    // Returns a copy of the items, because the lambda's deduced return type is not a reference.
    // Each call below makes a temporary that lives until the end of its statement, so no reference
    // to its elements should be kept.
    const auto tuple = [&](std::size_t i) {
        return std::get<SnapshotValue::Tuple>(overlay[i].data).items;
    };
    const auto int_at = [](const std::vector<SnapshotValue>& t, std::size_t k) {
        return std::get<SnapshotValue::Int>(t[k].data).value;
    };
    // An entry reads stream, kind, index, value. Sorting goes by stream, then kind, then index:
    // (5, 0, 7) comes before (5, 1, 2) although 7 is greater than 2, since uniform (0) sorts ahead
    // of normal (1), and stream 6 comes last.
    EXPECT_EQ(int_at(tuple(0), 0), 5);
    EXPECT_EQ(int_at(tuple(0), 1), 0);
    EXPECT_EQ(int_at(tuple(0), 2), 7);
    EXPECT_EQ(int_at(tuple(1), 1), 1);
    EXPECT_EQ(int_at(tuple(2), 0), 6);
    EXPECT_EQ(std::get<SnapshotValue::UInt>(tuple(2)[2].data).value, huge);
    EXPECT_EQ(float_of(tuple(2)[3]), 0.5);
}

TEST(SnapshotWriter, ExpectedDayDecidesTheDayNumbersWritten) {
    struct Case {
        const char* name;
        std::uint32_t day_count;
        bool market_open;
        std::int64_t engine_day;
        bool written;
    };
    // The day numbers are written only when they differ from what the loop implies. With the
    // market open that is `day_count`; when closed it is `day_count` - 1, but not below 0. Three
    // closed days imply 2 while closed and 3 while open, so an engine on day 2 is written only in
    // the open case. The large counter implies 4294967294, which does not fit a signed 32-bit
    // integer.
    const Case cases[] = {
        {"nothing closed yet", 0, false, 0, false},
        {"day 0 closed market is still 0, not -1", 0, false, -1, true},
        {"three closed, none open", 3, false, 2, false},
        {"three closed, day open", 3, true, 2, true},
        {"three closed, day open on 3", 3, true, 3, false},
        {"large counter", 4294967295U, false, 4294967294LL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = qv::test::assembled_engine(1, defaults());
        // Both counters get the same value, so a single `written` flag can state the expectation
        // for both keys.
        qv::set_day(engine, c.engine_day);
        qv::set_elapsed_days(engine, c.engine_day);
        DayLoop loop;
        loop.day_count = c.day_count;
        loop.market_open = c.market_open;
        const SnapshotMap map = snap::snapshot_with(engine, loop);
        EXPECT_EQ(map.get("current_day") != nullptr, c.written);
        EXPECT_EQ(map.get("elapsed_days") != nullptr, c.written);
        // `int_of` dereferences the entry, so it may run only where the key is expected.
        if (c.written) {
            EXPECT_EQ(int_of(map, "current_day"), c.engine_day);
        }
        // The loop's own counter is written in every case, and as a signed 64-bit value it holds
        // the full unsigned 32-bit range.
        EXPECT_EQ(int_of(map, "day_count"), std::int64_t{c.day_count});
    }
}

TEST(SnapshotWriter, BookIsWrittenOnceAnyValueLeavesZero) {
    struct Case {
        const char* name;
        double value;
        bool written;
    };
    // The test for leaving the book out is numeric, not bitwise: -0.0 equals zero and does not
    // count, while NaN differs from zero and does. The value 1e-300 shows that no tolerance is
    // applied.
    const Case cases[] = {{"negative zero", -0.0, false}, {"1e-300", 1e-300, true},
                          {"NaN", NaN, true}};
    for (const Case& c : cases) {
        for (const bool in_memory : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_memory ? " in memory" : " in taken"));
            // A NaN row lies outside the rows' domains, which the writer asserts where it can.
            if (std::isnan(c.value) && qv::test::writer_asserts_domains()) continue;
            Engine engine = qv::test::assembled_engine(2, defaults());
            std::vector<qv::BookRow>& rows = in_memory ? engine.book.memory : engine.book.taken;
            rows.assign(2, qv::BookRow{});
            // One value in the second row is enough, so a scan that stopped after the first row or
            // the first fields would miss it.
            rows[1][3] = c.value;
            const SnapshotMap map = snap::snapshot_with(engine, DayLoop{});
            EXPECT_EQ(map.get("book") != nullptr, c.written);
        }
    }
}

TEST(SnapshotWriter, BookItemsKeepTheirFieldsAndLeaveOutAMissingTransient) {
    Engine engine = qv::test::assembled_engine(2, defaults());
    qv::test::place_test_order(engine, "alice", 1, qv::Side::sell, 10.0, 1e6, qv::RestMode::range);
    // The two impacts differ in their optional transient part, absent in the first and 0.05 in the
    // second, so one map shows both layouts.
    engine.book.impacts.push_back(qv::AgentImpact{"a", "T", 1.0, 0.0, 0.1, std::nullopt, 3, 7});
    engine.book.impacts.push_back(qv::AgentImpact{"a", "T", 1.0, 0.0, 0.1, 0.05, 3, 8});
    // Copies the nested map on purpose. The snapshot is a temporary destroyed at the end of this
    // statement, so a reference from `nested` would dangle in the checks below.
    const SnapshotMap book = nested(snap::snapshot_with(engine, DayLoop{}), "book");
    EXPECT_EQ(keys_of(book), (std::vector<std::string>{"sequence", "fill_sequence", "taken",
                                                       "orders", "flow", "fills", "impacts",
                                                       "memory"}));
    const SnapshotMap& order = std::get<SnapshotValue::Dict>(items(book, "orders")[0].data).map;
    EXPECT_EQ(keys_of(order), (std::vector<std::string>{"order_id", "agent", "ticker", "side",
                                                        "limit_price", "quantity", "remaining",
                                                        "sequence", "mode"}));
    EXPECT_EQ(std::get<SnapshotValue::Str>(order.get("side")->data).value, "sell");
    EXPECT_EQ(std::get<SnapshotValue::Str>(order.get("mode")->data).value, "range");
    const SnapshotMap& plain = std::get<SnapshotValue::Dict>(items(book, "impacts")[0].data).map;
    const SnapshotMap& with = std::get<SnapshotValue::Dict>(items(book, "impacts")[1].data).map;
    // A missing transient leaves its key out altogether, unlike `market_pe` in the economy map,
    // which stays with a value of kind none. When present it stands between `permanent` and `day`.
    EXPECT_EQ(plain.get("transient"), nullptr);
    EXPECT_EQ(keys_of(with), (std::vector<std::string>{"agent", "ticker", "bought", "sold",
                                                       "permanent", "transient", "day", "tick"}));
}

TEST(SnapshotWriter, PendingListsFollowTheirConditions) {
    struct Case {
        const char* name;
        double dividend_dial;
        std::vector<double> fair_value;
        std::vector<double> dividend;
        bool fair_value_written;
        bool dividend_written;
    };
    // Pending fair values depend only on the list being non-empty, while pending dividends also
    // need the dividend dial. In the last case both lists are filled, yet only the fair values are
    // written.
    const Case cases[] = {
        {"both empty", 1.0, {}, {}, false, false},
        {"both held", 1.0, {1.0}, {2.0}, true, true},
        {"dividends off", 0.0, {1.0}, {2.0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.dividend_payout_share = c.dividend_dial;
        const Engine engine = qv::test::assembled_engine(1, params);
        DayLoop loop;
        loop.pending_fair_value = c.fair_value;
        loop.pending_dividend = c.dividend;
        const SnapshotMap map = snap::snapshot_with(engine, loop);
        EXPECT_EQ(map.get("pending_fair_value") != nullptr, c.fair_value_written);
        EXPECT_EQ(map.get("pending_dividend") != nullptr, c.dividend_written);
        // These two lists follow a different rule: their keys are there even when nothing is
        // pending, with zero bytes as the value. `doubles` would fail on a missing key, so the
        // call checks presence too.
        EXPECT_TRUE(doubles(map, "pending_jump").empty());
        EXPECT_TRUE(doubles(map, "pending_overnight").empty());
    }
}

TEST(SnapshotWriter, DividendStatesGiveSevenValuesOrSevenNaNs) {
    Engine engine = qv::test::assembled_engine(2, defaults());
    // The flag in fifth place is a bool and is written as 1.0, because the array holds nothing but
    // doubles.
    engine.roster[0].stock.dividend = qv::market::DividendState{0.3, 0.02, 50.0, 0.25, true,
                                                                0.1, 0.0};
    engine.roster[1].stock.dividend.reset();
    const std::vector<double> values = snap::dividend_states(engine);
    ASSERT_EQ(values.size(), 14U);
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 7),
              (std::vector<double>{0.3, 0.02, 50.0, 0.25, 1.0, 0.1, 0.0}));
    // A company without a dividend state still takes seven slots, all NaN. The fixed width means
    // company i starts at 7i, here element 7 for the second one.
    for (std::size_t k = 7; k < 14; ++k) EXPECT_TRUE(std::isnan(values[k]));
}

TEST(SnapshotWriter, DrawdownStateFollowsItsTwoDials) {
    ModelParams params = qv::test::without_gate_dials(defaults());
    Engine engine = qv::test::assembled_engine(1, params);
    // The engine holds a drawdown state, but with the dials off it must not be reported: the
    // settings decide, not whether the data exists.
    engine.policy.fed_drawdown = qv::DrawdownState{{0.01, -0.02}, 5e9};
    EXPECT_FALSE(snap::drawdown_state(engine).has_value());
    // A NaN dial counts as set. Turning on this one is enough, with the other gate dials still
    // cleared.
    engine.params.market_vol_cycle_recovery_release = NaN;
    ASSERT_TRUE(snap::drawdown_state(engine).has_value());
    EXPECT_EQ(snap::drawdown_state(engine)->returns, (std::vector<double>{0.01, -0.02}));
    engine.policy.fed_drawdown.reset();
    // With the dial on and no stored state, the result is an empty history with a capitalisation
    // of 0.0, not an absent value, so the gated keys can still be written.
    EXPECT_TRUE(snap::drawdown_state(engine)->returns.empty());
    EXPECT_EQ(snap::drawdown_state(engine)->mcap_prev, 0.0);
}

// ---- The writer against restore's own demands, over presets, models and states ---------------

// Fails the test when a map `key` the writer wrote is not a map of exactly its keys.
void expect_nested(const SnapshotMap& root, const SnapshotMap& parent, std::string_view key,
                   NestedMap which) {
    // An absent map passes here, since whether the key may be missing is judged by the top-level
    // and economy checks in `expect_consistent`.
    if (parent.get(key) == nullptr) return;
    // A fatal failure returns from this helper only, and the caller goes on with its next check.
    // Stopping here keeps `nested` from throwing on a value that is not a dict.
    ASSERT_EQ(parent.get(key)->kind(), SnapshotKind::dict) << key;
    const std::optional<qv::Refusal> refused =
        snap::check_nested_keys(root, which, nested(parent, key));
    EXPECT_FALSE(refused.has_value()) << refused->text;
}

// The lengths restore demands of every per-name array the writer wrote.
void expect_restorable_lengths(const Engine& engine, const SnapshotMap& map) {
    const std::size_t n = engine.roster.size();
    const std::size_t sectors = engine.sectors.size();
    const bool dividends = snap::is_set(engine.params.dividend_payout_share);
    struct Length {
        const char* key;
        std::size_t length;
        bool may_be_empty;
    };
    // Most lengths scale with the roster, those named for sectors with the number of sectors.
    // `opening_z` has one value more than there are companies, so three companies need 4 values,
    // or none at all where an empty array is allowed.
    const Length exact[] = {
        {"attribution", (dividends ? 12 : 11) * n, false},
        {"tick_components", 9 * n, false},
        {"tick_fundamental", n, false},
        {"tick_anchor", n, false},
        {"noise_parts", 3 * n, false},
        {"noise_own_scale2", n, false},
        {"innovation_day", n, true},
        {"jump_move", n, false},
        {"volume_idio", n, false},
        {"jump_excitation", n, false},
        {"sector_variance", sectors, false},
        {"sector_day_factor", sectors, false},
        {"fair_value_offset", n, false},
        {"opening_z", n + 1, true},
        {"opening_carry", n, true},
        {"dividend", 7 * n, false},
        {"buyback_log_shares", n, false},
        {"earnings_withheld", n, false},
        {"idio_variance", n, false},
        {"idio_jump_pending", n, false},
        {"idio_jump_var_pending", n, false},
        {"garch_cascade", 8 * n, false},
        {"shares_outstanding", n, false},
    };
    for (const Length& l : exact) {
        // Gated arrays may be missing. The loop checks only the size of what was written and
        // leaves the question of presence to the key checks.
        if (map.get(l.key) == nullptr) continue;
        const std::size_t carried = doubles(map, l.key).size();
        EXPECT_TRUE(carried == l.length || (l.may_be_empty && carried == 0))
            << l.key << " carries " << carried << ", restore demands " << l.length;
    }
    for (const std::string_view name : qv::COLUMN_FIELDS)
        EXPECT_EQ(doubles(nested(map, "columns"), name).size(), n) << name;
    if (map.get("fundamentals") != nullptr) {
        for (const char* key : {"eps", "book_value_per_share", "revenue_growth"})
            EXPECT_EQ(doubles(nested(map, "fundamentals"), key).size(), n) << key;
    }
    if (map.get("idio_jump_memory") != nullptr) {
        for (const char* key : {"last_jump", "last_expected_variance"})
            EXPECT_EQ(doubles(nested(map, "idio_jump_memory"), key).size(), n) << key;
    }
    if (map.get("fed_drawdown_returns") != nullptr) {
        // The return history grows up to a cap, so only its upper limit can be checked.
        EXPECT_LE(doubles(map, "fed_drawdown_returns").size(), 252U);
    }
    // These counts do not depend on the number of companies and must hold even for an empty
    // roster.
    EXPECT_EQ(items(map, "rng").size(), 30U);
    EXPECT_EQ(items(map, "draw_counts").size(), 20U);
    EXPECT_EQ(items(map, "market_variance").size(), 6U);
    if (map.get("rate_live_marks") != nullptr) {
        EXPECT_EQ(items(map, "rate_live_marks").size(), 6U);
    }
    if (map.get("cycle_nowcast_rng") != nullptr) {
        EXPECT_EQ(items(map, "cycle_nowcast_rng").size(), 5U);
    }
    if (map.get("book") != nullptr) {
        const SnapshotMap& book = nested(map, "book");
        for (const char* key : {"taken", "memory"}) {
            // A book row packs five doubles. The book can hold no rows or one for each company,
            // but nothing in between, because rows are matched to companies by position.
            const std::size_t rows = doubles(book, key).size() / 5;
            EXPECT_TRUE(rows == 0 || rows == n) << key << " holds " << rows << " rows";
        }
    }
}

// Applies the restore side's rules to a map the writer made, so writer and reader cannot drift
// apart on which keys a given engine has. The outer maps are checked first, then each nested one
// against its own key set.
void expect_consistent(const Engine& engine, const SnapshotMap& map) {
    const std::optional<qv::Refusal> top = snap::check_top_level_keys(engine, map);
    EXPECT_FALSE(top.has_value()) << top->text;
    const std::optional<qv::Refusal> economy =
        snap::check_economy_keys(engine, map, nested(map, "economy"));
    EXPECT_FALSE(economy.has_value()) << economy->text;
    const SnapshotMap& e = nested(map, "economy");
    expect_nested(map, map, "central_bank", NestedMap::central_bank);
    expect_nested(map, map, "columns", NestedMap::columns);
    expect_nested(map, e, "cycle_publication", NestedMap::cycle_publication);
    expect_nested(map, e, "gdp_publication", NestedMap::gdp_publication);
    expect_nested(map, map, "fundamentals", NestedMap::fundamentals);
    expect_nested(map, map, "vix_target_premium", NestedMap::vix_target_premium);
    expect_nested(map, map, "rates", NestedMap::rates);
    expect_nested(map, map, "population", NestedMap::population);
    expect_nested(map, map, "idio_jump_memory", NestedMap::idio_jump_memory);
    // The jump memory and the idiosyncratic variance share a gate, so one without the other would
    // be an inconsistent snapshot.
    EXPECT_EQ(map.get("idio_jump_memory") != nullptr, map.get("idio_variance") != nullptr);
    // Needs no guard for a missing key, since `session_news` is among the keys that are always
    // written. An empty list just skips the loop.
    for (const SnapshotValue& item : items(map, "session_news")) {
        const std::optional<qv::Refusal> refused = snap::check_nested_keys(
            map, NestedMap::session_news_item, std::get<SnapshotValue::Dict>(item.data).map);
        EXPECT_FALSE(refused.has_value()) << refused->text;
    }
    if (map.get("rates") != nullptr) {
        for (const SnapshotValue& item : items(nested(map, "rates"), "instruments")) {
            const std::optional<qv::Refusal> refused = snap::check_nested_keys(
                map, NestedMap::rate_instrument, std::get<SnapshotValue::Dict>(item.data).map);
            EXPECT_FALSE(refused.has_value()) << refused->text;
        }
    }
    // The economy map may carry the cycle history or the cycle publication, but not both. Having
    // neither is allowed.
    EXPECT_FALSE(e.get("cycle_history") != nullptr && e.get("cycle_publication") != nullptr);
    expect_restorable_lengths(engine, map);
}

TEST(SnapshotWriter, EveryStateOfEveryModelPassesItsOwnKeyChecksAndLengths) {
    for (const auto& [model, params] : qv::test::snapshot_models()) {
        // An empty roster is the edge case for the length rules: arrays sized by company shrink to
        // nothing, while `opening_z` may still hold its one extra value.
        for (const std::size_t companies : {std::size_t{3}, std::size_t{0}}) {
            for (const EngineState& state : qv::test::snapshot_states(params, companies)) {
                // The checks sit in shared helpers, so a failure would otherwise not say which
                // model, size and state produced it.
                SCOPED_TRACE(model + ", " + std::to_string(companies) + " companies, " +
                             state.name);
                expect_consistent(state.engine, snap::snapshot_with(state.engine, state.loop));
            }
        }
    }
}

TEST(SnapshotWriter, WritingChangesNeitherTheEngineNorItsDayLoop) {
    std::vector<EngineState> states = qv::test::snapshot_states(defaults());
    // Picks a state by position, so the helper must return at least three. Reordering its list
    // changes which state is tested here.
    EngineState& state = states[2];
    const SnapshotMap first = snap::snapshot_with(state.engine, state.loop);
    const SnapshotMap second = snap::snapshot_with(state.engine, state.loop);
    EXPECT_EQ(keys_of(first), keys_of(second));
    // Runs after two snapshots, so it shows both that the pending jumps were copied faithfully and
    // that writing did not empty the loop's list.
    EXPECT_EQ(doubles(first, "pending_jump"), state.loop.pending_jump);
    EXPECT_TRUE(state.engine.fingerprint.is_kept());
}

}  // namespace
