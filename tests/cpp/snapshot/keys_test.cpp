/*
 * Checks which keys an engine's snapshot must, may or must not carry, and the words of the refusal
 * when a map breaks that. The tests begin with the gate dials off, turn on the dials in question,
 * assemble an engine and read its gate tables, where an entry holds a key, whether it is carried,
 * whether that is only while it holds something, and its wording. The later tests hand maps of
 * bare keys to the check functions, which return nothing on a match and a refusal otherwise. Many
 * texts are compared whole, so a change of wording, key order or number rendering shows up here.
 */
#include "snapshot/keys.h"

#include "engine/engine.h"
#include "message_format.h"
#include "params.h"
#include "snapshot/snapshot.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::Gated;
using qv::snapshot::NestedMap;
using qv::snapshot::SnapshotMap;
namespace snap = qv::snapshot;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The common baseline: each caller gets its own copy to change, and as the gate dials start at 0,
// a dial left alone shows as 0 in the expected wordings.
ModelParams gates_off() {
    return qv::test::without_gate_dials(*ModelParams::preset(qv::DEFAULT_PRESET));
}

// Looks a gate up by key rather than position, so the tests that use it do not depend on the
// table's order. A key that is not there throws with its name, which fails the test instead of
// reading past the end.
const Gated& find_gate(const std::vector<Gated>& gates, std::string_view key) {
    const auto it = std::find_if(gates.begin(), gates.end(),
                                 [key](const Gated& gate) { return gate.key == key; });
    if (it == gates.end()) throw std::runtime_error("no gate " + std::string(key));
    return *it;
}

// `wording` with each '%' replaced by the dial value's rendering.
std::string filled(std::string wording, const char* value) {
    // The search starts again at the front after each replacement, so the value itself must hold
    // no '%', or the loop would not end. With 2.5, "are % and %" becomes "are 2.5 and %" and then
    // "are 2.5 and 2.5".
    for (std::size_t at = wording.find('%'); at != std::string::npos; at = wording.find('%'))
        wording.replace(at, 1, value);
    return wording;
}

// One gate's expectations at the three probes. The dials are pointers to members, so a single loop
// can set them on the parameters of each probe.
struct GateCase {
    const char* key;
    bool is_economy;
    std::vector<double ModelParams::*> dials;  // all set to the probed value
    // The opening_carry row needs this: its gate asks as well for a model that can move a
    // fair-value level, so without opening_market_sigma at 1.0 it would stay shut at each probe.
    std::vector<double ModelParams::*> enablers;  // set to 1.0 so the probed dials decide
    // Expected alike at the three probes. A gate so marked lets the snapshot lack its key even
    // when carried is true, as the offset's test further down shows.
    bool while_held;
    const char* wording;                       // '%' stands for the probed value
    std::array<bool, 3> carried;               // at 0, 2.5 and NaN
};

// Holds 28 of the 32 top-level gates and the 15 of the economy. The other four, fair_value_offset,
// earnings_key, population and rates, have tests of their own below, as they do not follow one set
// of dials in this way. A gate added to the engine's tables needs a row here, since the test goes
// by these rows and would not notice its absence; only the counts in TablesHoldTheirKeysInOrder
// would.
std::vector<GateCase> gate_cases() {
    using P = ModelParams;
    // The opening_z row sets the five together, so it shows that they open the gate jointly, not
    // that each would alone.
    const std::vector<double P::*> fair_value = {
        &P::fair_value_news_share, &P::fair_value_market_share, &P::opening_mispricing_sigma,
        &P::opening_market_sigma, &P::earnings_surprise_sigma};
    // NaN compares unequal to 0, so a dial of NaN counts as on for gates of the form "not 0". The
    // garch_cascade row differs because NaN is not 1 or more either, so it expects false there;
    // cycle_history expects false at NaN as well.
    const std::array<bool, 3> on = {false, true, true};
    const std::vector<GateCase> table = {
        {"vix_anchor_slow", false, {&P::vix_anchor_memory}, {}, false,
         "vix_anchor_memory is not 0, and this engine's vix_anchor_memory is %", on},
        {"vix_anchor", false, {&P::vix_level_identity}, {}, true,
         "vix_level_identity is not 0, and this engine's vix_level_identity is %", on},
        {"garch_cascade", false, {&P::garch_cascade_components}, {}, false,
         "garch_cascade_components is 1 or more, and this engine's garch_cascade_components is %",
         {false, true, false}},
        {"market_vol_leverage_memory", false, {&P::market_vol_leverage}, {}, false,
         "market_vol_leverage is not 0, and this engine's market_vol_leverage is %", on},
        {"market_vol_cycle_log", false, {&P::market_vol_cycle_ratio}, {}, true,
         "market_vol_cycle_ratio is not 0 and it holds something, and this engine's "
         "market_vol_cycle_ratio is %",
         on},
        {"vix_stress_memory", false, {&P::vix_stress_premium}, {}, false,
         "vix_stress_premium is not 0, and this engine's vix_stress_premium is %", on},
        {"cycle_nowcast_rng", false, {&P::cycle_nowcast_accuracy}, {}, false,
         "cycle_nowcast_accuracy is not 0, and this engine's cycle_nowcast_accuracy is %", on},
        {"fed_stress_vix_max", false, {&P::fed_stress_cut}, {}, false,
         "fed_stress_cut is not 0, and this engine's fed_stress_cut is %", on},
        {"fed_stress_hold_age", false, {&P::fed_stress_hold}, {}, false,
         "fed_stress_hold is not 0, and this engine's fed_stress_hold is %", on},
        {"treasury_policy_path", false, {&P::treasury_path_pricing}, {}, false,
         "treasury_path_pricing is not 0, and this engine's treasury_path_pricing is %", on},
        {"fed_drawdown_returns", false,
         {&P::fed_drawdown_hold, &P::market_vol_cycle_recovery_release}, {}, false,
         "fed_drawdown_hold or market_vol_cycle_recovery_release is not 0, and this engine's "
         "are % and %",
         on},
        {"fed_drawdown_mcap_prev", false,
         {&P::fed_drawdown_hold, &P::market_vol_cycle_recovery_release}, {}, false,
         "fed_drawdown_hold or market_vol_cycle_recovery_release is not 0, and this engine's "
         "are % and %",
         on},
        {"policy_anticipation_priced", false, {&P::policy_anticipation}, {}, false,
         "policy_anticipation is not 0, and this engine's policy_anticipation is %", on},
        {"rate_live_marks", false, {&P::rate_intraday_live}, {}, true,
         "rate_intraday_live is not 0 and it holds something, and this engine's "
         "rate_intraday_live is %",
         on},
        {"pinned_vix_jump", false, {&P::pinned_vix_variance_share}, {}, true,
         "pinned_vix_variance_share is not 0 and it holds something, and this engine's "
         "pinned_vix_variance_share is %",
         on},
        {"market_day_scale", false, {&P::market_day_tail_df}, {}, true,
         "market_day_tail_df is not 0 and it holds something, and this engine's "
         "market_day_tail_df is %",
         on},
        {"buyback_log_shares", false, {&P::buyback_accrual, &P::buyback_payout_share}, {}, false,
         "buyback_accrual and buyback_payout_share are both not 0, and this engine's are % and %",
         on},
        {"opening_carry", false, {&P::market_prehistory_valuation}, {&P::opening_market_sigma},
         false,
         "market_prehistory_valuation is not 0 on a model that can move a fair-value level, and "
         "this engine's market_prehistory_valuation is %",
         on},
        {"innovation_day", false, {&P::overnight_market_share, &P::overnight_idio_share}, {},
         false,
         "overnight_market_share or overnight_idio_share is not 0, and this engine's are % and %",
         on},
        {"dividend", false, {&P::dividend_payout_share}, {}, false,
         "dividend_payout_share is not 0, and this engine's dividend_payout_share is %", on},
        {"pending_dividend", false, {&P::dividend_payout_share}, {}, true,
         "dividend_payout_share is not 0 and it holds something, and this engine's "
         "dividend_payout_share is %",
         on},
        {"earnings_withheld", false,
         {&P::earnings_surprise_sigma, &P::earnings_cycle_report_share, &P::earnings_cycle_depth},
         {}, false,
         "earnings_surprise_sigma, earnings_cycle_report_share and earnings_cycle_depth are all "
         "not 0, and this engine's are %, % and %",
         on},
        {"night_market_factor", false,
         {&P::overnight_market_share, &P::market_beta_down_asym_lag,
          &P::market_beta_down_asym_lag_live},
         {}, false,
         "overnight_market_share, market_beta_down_asym_lag and market_beta_down_asym_lag_live "
         "are all not 0, and this engine's are %, % and %",
         on},
        {"idio_variance", false, {&P::idio_vol_alpha, &P::idio_vol_beta, &P::idio_vol_jump_bump},
         {}, false,
         "idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0, and this engine's are %, "
         "% and %",
         on},
        {"idio_jump_pending", false,
         {&P::idio_vol_alpha, &P::idio_vol_beta, &P::idio_vol_jump_bump}, {}, false,
         "idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0, and this engine's are %, "
         "% and %",
         on},
        {"idio_jump_var_pending", false,
         {&P::idio_vol_alpha, &P::idio_vol_beta, &P::idio_vol_jump_bump}, {}, false,
         "idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0, and this engine's are %, "
         "% and %",
         on},
        {"idio_jump_memory", false,
         {&P::idio_vol_alpha, &P::idio_vol_beta, &P::idio_vol_jump_bump}, {}, true,
         "idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0, and this engine's are %, "
         "% and %",
         on},
        // The economy's gates.
        {"earnings_cycle", true, {&P::earnings_cycle_depth}, {}, false,
         "earnings_cycle_depth is not 0, and this engine's earnings_cycle_depth is %", on},
        {"vix_feedback", true, {&P::fair_value_vix_discount, &P::fair_value_vix_half_life}, {},
         false,
         "fair_value_vix_discount and fair_value_vix_half_life are both not 0, and this engine's "
         "are % and %",
         on},
        {"qe_assets_ratio", true, {&P::qe_pe_stock_gain}, {}, false,
         "qe_pe_stock_gain is not 0, and this engine's qe_pe_stock_gain is %", on},
        {"cycle_history", true, {&P::cycle_publication_lag}, {}, false,
         "cycle_publication_lag is not 0 and cycle_publication_lag_draw is 0, and this engine's "
         "are % and 0",
         {false, true, false}},
        {"cycle_nowcast", true, {&P::cycle_nowcast_accuracy}, {}, false,
         "cycle_nowcast_accuracy is not 0, and this engine's cycle_nowcast_accuracy is %", on},
        {"cycle_publication", true, {&P::cycle_publication_lag_draw}, {}, false,
         "cycle_publication_lag_draw is not 0, and this engine's cycle_publication_lag_draw is %",
         on},
        {"anticipation_drift", true, {&P::earnings_anticipation_drift_share}, {}, false,
         "earnings_anticipation_drift_share is not 0, and this engine's "
         "earnings_anticipation_drift_share is %",
         on},
        {"anticipation_raw", true, {&P::earnings_anticipation_drift_share}, {}, false,
         "earnings_anticipation_drift_share is not 0, and this engine's "
         "earnings_anticipation_drift_share is %",
         on},
        {"intermeeting_return", true, {&P::fed_put_gain}, {}, false,
         "fed_put_gain is not 0, and this engine's fed_put_gain is %", on},
        {"fed_put", true, {&P::fed_put_gain}, {}, false,
         "fed_put_gain is not 0, and this engine's fed_put_gain is %", on},
        {"fed_put_owed", true, {&P::fed_put_gain}, {}, false,
         "fed_put_gain is not 0, and this engine's fed_put_gain is %", on},
        {"fed_put_mcap_prev", true, {&P::fed_put_gain}, {}, false,
         "fed_put_gain is not 0, and this engine's fed_put_gain is %", on},
        {"spread_equity_gap", true, {&P::corporate_spread_equity_gain, &P::cycle_equity_hazard},
         {}, false,
         "corporate_spread_equity_gain or cycle_equity_hazard is not 0, and this engine's are % "
         "and %",
         on},
        {"unemployment_impulse", true, {&P::unemployment_adjustment_half_life}, {}, false,
         "unemployment_adjustment_half_life is not 0, and this engine's "
         "unemployment_adjustment_half_life is %",
         on},
        {"gdp_publication", true, {&P::gdp_publication_lag}, {}, false,
         "gdp_publication_lag is not 0, and this engine's gdp_publication_lag is %", on},
    };
    std::vector<GateCase> all = table;
    // A null wording tells the test to build the text itself, because this gate ends in "can" or
    // "cannot" and shows no dial value for '%' to stand for.
    all.push_back(GateCase{"opening_z", false, fair_value, {}, false, nullptr, on});
    return all;
}

TEST(SnapshotGates, EachGateCarriesAndWordsItsDialAtZeroTwoAndAHalfAndNaN) {
    // The index into these values is also the index into carried and into the rendered texts, so
    // the three orders have to change together.
    const double probes[] = {0.0, 2.5, NaN};
    const char* rendered[] = {"0", "2.5", "NaN"};
    const std::string fair_value_wording =
        "the model can move a fair-value level (fair_value_news_share, fair_value_market_share, "
        "opening_mispricing_sigma, opening_market_sigma or earnings_surprise_sigma is not 0), and "
        "this engine's model ";
    for (const GateCase& c : gate_cases()) {
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(c.key) + " at " + rendered[k]);
            ModelParams params = gates_off();
            for (double ModelParams::*dial : c.enablers) params.*dial = 1.0;
            for (double ModelParams::*dial : c.dials) params.*dial = probes[k];
            const Engine engine = qv::test::assembled_engine(1, params);
            const std::vector<Gated> gates =
                c.is_economy ? snap::economy_gates(engine) : snap::top_level_gates(engine);
            const Gated& gate = find_gate(gates, c.key);
            EXPECT_EQ(gate.carried, c.carried[k]);
            EXPECT_EQ(gate.while_held, c.while_held);
            const std::string expected =
                c.wording != nullptr
                    ? filled(c.wording, rendered[k])
                    : fair_value_wording + (c.carried[k] ? "can" : "cannot");
            EXPECT_EQ(gate.wording, expected);
        }
    }
}

// The offset and the earnings key also move with the earnings-session dials; stored snapshots
// of a model with only those dials lack them, so there they are carried while held.
TEST(SnapshotGates, OffsetAndEarningsKeyOpenOnTheEarningsSessionDialsWhileHeld) {
    using P = ModelParams;
    // Here every dial has its own value, so a case can mix dials of both kinds: those that make a
    // key required and those that only allow it.
    struct Case {
        const char* key;
        std::vector<std::pair<double P::*, double>> dials;
        bool carried;
        bool while_held;
    };
    // With no dial on, neither key is carried, yet while_held is already true. Minus 0 equals 0,
    // so it leaves the gate shut, while NaN opens it. When earnings_surprise_sigma is on beside an
    // earnings-session dial, the stricter rule wins and while_held is false.
    const Case cases[] = {
        {"fair_value_offset", {}, false, true},
        {"fair_value_offset", {{&P::earnings_session_sigma, -0.0}}, false, true},
        {"fair_value_offset", {{&P::earnings_session_sigma, 2.5}}, true, true},
        {"fair_value_offset", {{&P::earnings_followthrough_sigma, NaN}}, true, true},
        {"fair_value_offset", {{&P::fair_value_news_share, 2.5}}, true, false},
        {"fair_value_offset", {{&P::fair_value_market_share, 2.5}}, true, false},
        {"fair_value_offset", {{&P::opening_mispricing_sigma, 2.5}}, true, false},
        {"fair_value_offset", {{&P::opening_market_sigma, 2.5}}, true, false},
        {"fair_value_offset",
         {{&P::earnings_surprise_sigma, 2.5}, {&P::earnings_followthrough_sigma, 1.0}}, true,
         false},
        {"earnings_key", {}, false, true},
        {"earnings_key", {{&P::earnings_session_sigma, 2.5}}, true, true},
        {"earnings_key", {{&P::earnings_followthrough_sigma, 2.5}}, true, true},
        {"earnings_key", {{&P::earnings_surprise_sigma, NaN}}, true, false},
        // The opening draws stay on the five dials of a fair-value level.
        {"opening_z", {{&P::earnings_session_sigma, 2.5}}, false, false},
    };
    for (const Case& c : cases) {
        ModelParams params = gates_off();
        std::string name = c.key;
        for (const auto& [dial, value] : c.dials) {
            params.*dial = value;
            name += " " + qv::render_number(value);
        }
        SCOPED_TRACE(name);
        const Gated& gate =
            find_gate(snap::top_level_gates(qv::test::assembled_engine(1, params)), c.key);
        EXPECT_EQ(gate.carried, c.carried);
        EXPECT_EQ(gate.while_held, c.while_held);
    }

    // The first test gives every dial of a gate the same value and so cannot tell if two were
    // swapped. Here two dials differ, which fixes the order in which a wording lists them.
    ModelParams params = gates_off();
    params.opening_market_sigma = 0.5;
    params.earnings_followthrough_sigma = 1.1;
    const std::vector<Gated> gates =
        snap::top_level_gates(qv::test::assembled_engine(1, params));
    EXPECT_EQ(find_gate(gates, "fair_value_offset").wording,
              "fair_value_news_share, fair_value_market_share, opening_mispricing_sigma, "
              "opening_market_sigma, earnings_surprise_sigma, earnings_session_sigma or "
              "earnings_followthrough_sigma is not 0, and this engine's are 0, 0, 0, 0.5, 0, 0 "
              "and 1.1");
    // The dial opening_market_sigma does not move this key, so its 0.5 does not appear here and
    // only 1.1 does, in the third place.
    EXPECT_EQ(find_gate(gates, "earnings_key").wording,
              "earnings_surprise_sigma, earnings_session_sigma or earnings_followthrough_sigma is "
              "not 0, and this engine's are 0, 0 and 1.1");
}

TEST(SnapshotGates, TablesHoldTheirKeysInOrder) {
    // With the gate dials off the tables still have their full length, as a shut gate keeps its
    // entry and is just marked as not carried.
    const Engine engine = qv::test::assembled_engine(1, gates_off());
    const std::vector<Gated> top = snap::top_level_gates(engine);
    const std::vector<Gated> economy = snap::economy_gates(engine);
    // These sizes are asserted, not just expected, because the lines below index up to top[31].
    ASSERT_EQ(top.size(), 32U);
    ASSERT_EQ(economy.size(), 15U);
    EXPECT_EQ(top.front().key, "vix_anchor_slow");
    EXPECT_EQ(top[28].key, "idio_jump_var_pending");
    EXPECT_EQ(top[29].key, "idio_jump_memory");
    EXPECT_EQ(top[30].key, "population");
    EXPECT_EQ(top[31].key, "rates");
    EXPECT_EQ(economy.front().key, "earnings_cycle");
    EXPECT_EQ(economy.back().key, "gdp_publication");
    EXPECT_EQ(snap::TOP_LEVEL_REQUIRED.front(), "columns");
    EXPECT_EQ(snap::TOP_LEVEL_REQUIRED.back(), "session_tick");
    EXPECT_EQ(snap::ECONOMY_REQUIRED[30], "oil_last_opec_day");
    EXPECT_EQ(snap::ECONOMY_REQUIRED[34], "market_pe");
    EXPECT_EQ(snap::ECONOMY_REQUIRED[40], "recession_probability");
    EXPECT_EQ(snap::ECONOMY_REQUIRED[42], "cycle_phase");
    // No key is in two lists.
    std::vector<std::string_view> keys(snap::TOP_LEVEL_REQUIRED.begin(),
                                       snap::TOP_LEVEL_REQUIRED.end());
    keys.insert(keys.end(), snap::TOP_LEVEL_OPTIONAL.begin(), snap::TOP_LEVEL_OPTIONAL.end());
    for (const Gated& gate : top) keys.emplace_back(gate.key);
    // Sorting brings equal keys next to each other, which is what adjacent_find looks for. Only
    // the collected views are sorted, so the order of the tables is untouched.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    // 37 required, 12 optional and 32 gated keys make 81; a key added to one list has to change
    // its own number here.
    EXPECT_EQ(keys.size(), 37U + 12U + 32U);
}

// These two gates follow what the engine holds, not a dial, so they are shut on the bare engine
// and open once rates and a population are installed.
TEST(SnapshotGates, PopulationAndRatesFollowTheEngineState) {
    Engine engine = qv::test::assembled_engine(2, gates_off());
    {
        const std::vector<Gated> gates = snap::top_level_gates(engine);
        EXPECT_FALSE(find_gate(gates, "population").carried);
        EXPECT_EQ(find_gate(gates, "population").wording, "the engine was built with a population");
        EXPECT_FALSE(find_gate(gates, "rates").carried);
        EXPECT_EQ(find_gate(gates, "rates").wording,
                  "the engine holds rate instruments, and this one holds none");
    }
    qv::test::install_test_rates(engine);
    qv::test::install_test_population(engine);
    // The gates are read again because a table describes the engine at the time of the call; the
    // one above was taken before the installs.
    const std::vector<Gated> gates = snap::top_level_gates(engine);
    EXPECT_TRUE(find_gate(gates, "population").carried);
    EXPECT_TRUE(find_gate(gates, "rates").carried);
    // The wording depends on the state too: with instruments present it lists their names and says
    // that the snapshot lacks them, where the bare engine says it holds none.
    EXPECT_EQ(find_gate(gates, "rates").wording,
              "the engine holds rate instruments. This engine holds UST2Y, UST10Y, IGCORP and the "
              "snapshot carries none of them; it was taken on a roster without them");
}

// Each value is none, which is enough here because the key checks accept the required keys with
// such values, as the next test shows.
SnapshotMap with_keys(std::span<const std::string_view> keys) {
    SnapshotMap map;
    for (const std::string_view key : keys) map.put(std::string(key), snap::none_value());
    return map;
}

TEST(SnapshotKeyChecks, UngatedEngineAcceptsTheRequiredKeysAlone) {
    const Engine engine = qv::test::assembled_engine(1, gates_off());
    SnapshotMap top = with_keys(snap::TOP_LEVEL_REQUIRED);
    EXPECT_FALSE(snap::check_top_level_keys(engine, top));
    // The economy's check takes the top-level map as well, as the refusal's closing paragraph
    // depends on whether state_schema is there.
    EXPECT_FALSE(snap::check_economy_keys(engine, top, with_keys(snap::ECONOMY_REQUIRED)));
    // A key of a gate that does not hold is unexpected and explained.
    top.put("vix_anchor_slow", snap::none_value());
    // The refusal lists both sides, then explains the one unexpected key by its gate's wording.
    // The version paragraph follows because this map has no state_schema.
    EXPECT_EQ(snap::check_top_level_keys(engine, top)->text,
              "this snapshot does not match the fields this engine's state carries: missing [], "
              "unexpected ['vix_anchor_slow']. vix_anchor_slow is carried exactly when "
              "vix_anchor_memory is not 0, and this engine's vix_anchor_memory is 0." +
                  std::string(snap::NO_VERSION_PARAGRAPH));
}

TEST(SnapshotKeyChecks, TheOffsetIsOptionalOnlyWhereTheEarningsSessionsAloneMoveIt) {
    // Builds a map that is complete but for the offset, so the offset alone decides the result; an
    // accepted map gives an empty string. The null dial stands for every gate dial off.
    const auto checked = [](double ModelParams::*dial, bool with_offset) {
        ModelParams params = gates_off();
        if (dial != nullptr) params.*dial = 1.5;
        const Engine engine = qv::test::assembled_engine(1, params);
        SnapshotMap top = with_keys(snap::TOP_LEVEL_REQUIRED);
        // With state_schema present the version paragraph stays out, and the texts expected below
        // end after the gate's explanation.
        top.put("state_schema", snap::int_value(1));
        for (const Gated& gate : snap::top_level_gates(engine)) {
            // The dial earnings_surprise_sigma also opens opening_z and earnings_key, and their
            // keys have to be put in or the check would report them missing too.
            if (gate.carried && gate.key != "fair_value_offset")
                top.put(gate.key, snap::none_value());
        }
        if (with_offset) top.put("fair_value_offset", snap::none_value());
        const std::optional<qv::Refusal> refusal = snap::check_top_level_keys(engine, top);
        return refusal ? refusal->text : std::string();
    };
    // Both carried and while_held are true here, so the key may be there or not.
    for (double ModelParams::*dial :
         {&ModelParams::earnings_session_sigma, &ModelParams::earnings_followthrough_sigma}) {
        EXPECT_EQ(checked(dial, true), "");
        EXPECT_EQ(checked(dial, false), "");
    }
    EXPECT_EQ(checked(&ModelParams::earnings_surprise_sigma, true), "");
    // A fair-value dial makes the key required, so leaving it out is refused, and the text says
    // "exactly when". The probed 1.5 shows in fifth place, that of earnings_surprise_sigma.
    EXPECT_EQ(checked(&ModelParams::earnings_surprise_sigma, false),
              "this snapshot does not match the fields this engine's state carries: missing "
              "['fair_value_offset'], unexpected []. fair_value_offset is carried exactly when "
              "fair_value_news_share, fair_value_market_share, opening_mispricing_sigma, "
              "opening_market_sigma, earnings_surprise_sigma, earnings_session_sigma or "
              "earnings_followthrough_sigma is not 0, and this engine's are 0, 0, 0, 0, 1.5, 0 "
              "and 0.");
    EXPECT_EQ(checked(nullptr, false), "");
    // With the dials off the key is refused although the gate is marked while_held. For such a
    // gate the text says "only when", since the key may also be absent when the dials are on.
    EXPECT_EQ(checked(nullptr, true),
              "this snapshot does not match the fields this engine's state carries: missing [], "
              "unexpected ['fair_value_offset']. fair_value_offset is carried only when "
              "fair_value_news_share, fair_value_market_share, opening_mispricing_sigma, "
              "opening_market_sigma, earnings_surprise_sigma, earnings_session_sigma or "
              "earnings_followthrough_sigma is not 0, and this engine's are 0, 0, 0, 0, 0, 0 and "
              "0.");
}

TEST(SnapshotKeyChecks, VersionParagraphOnlyOnTheFourMapsRestoreNames) {
    const Engine engine = qv::test::assembled_engine(1, gates_off());
    const SnapshotMap bare = with_keys(snap::TOP_LEVEL_REQUIRED);  // no state_schema
    SnapshotMap versioned = bare;
    versioned.put("state_schema", snap::int_value(1));
    // One unknown key and none of the required ones, so each check given this map has to refuse.
    const SnapshotMap odd = with_keys(std::vector<std::string_view>{"misspelt"});
    struct Case {
        const char* name;
        bool has_paragraph;
        std::function<std::optional<qv::Refusal>(const SnapshotMap&)> check;
    };
    const Case cases[] = {
        {"top level", true,
         [&](const SnapshotMap& root) {
             // At the top level the root is itself the map under check, so the unknown key goes
             // into a copy of it.
             SnapshotMap top = root;
             top.put("misspelt", snap::none_value());
             return snap::check_top_level_keys(engine, top);
         }},
        {"economy", true,
         [&](const SnapshotMap& root) { return snap::check_economy_keys(engine, root, odd); }},
        {"central bank", true,
         [&](const SnapshotMap& root) {
             return snap::check_nested_keys(root, NestedMap::central_bank, odd);
         }},
        {"columns", true,
         [&](const SnapshotMap& root) {
             return snap::check_nested_keys(root, NestedMap::columns, odd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<qv::Refusal> plain = c.check(versioned);
        const std::optional<qv::Refusal> bare_refusal = c.check(bare);
        ASSERT_TRUE(plain && bare_refusal);
        // A missing state_schema only appends the paragraph; the text before it stays the same to
        // the letter.
        EXPECT_EQ(bare_refusal->text, plain->text + std::string(snap::NO_VERSION_PARAGRAPH));
    }
    // With central_bank and columns above, these nine make up the eleven maps listed in the next
    // test. They are checked against the root without state_schema, where the paragraph would
    // appear if they had it.
    const NestedMap others[] = {NestedMap::session_news_item, NestedMap::cycle_publication,
                                NestedMap::gdp_publication,   NestedMap::fundamentals,
                                NestedMap::vix_target_premium, NestedMap::rates,
                                NestedMap::rate_instrument,   NestedMap::population,
                                NestedMap::idio_jump_memory};
    for (const NestedMap which : others) {
        SCOPED_TRACE(static_cast<int>(which));
        const std::optional<qv::Refusal> refusal = snap::check_nested_keys(bare, which, odd);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->text.find("state_schema"), std::string::npos);
        EXPECT_TRUE(refusal->text.starts_with(std::string(snap::nested_keys(which).label) +
                                              " does not match"));
    }
}

TEST(SnapshotKeyChecks, NestedMapsNameThemselvesAndListTheirKeys) {
    struct Case {
        NestedMap map;
        const char* label;
        std::size_t key_count;
    };
    const Case cases[] = {
        {NestedMap::central_bank, "this snapshot's central_bank", 8},
        {NestedMap::columns, "this snapshot's columns", 18},
        {NestedMap::session_news_item, "snapshot field session_news[]", 3},
        {NestedMap::cycle_publication, "snapshot field economy.cycle_publication", 7},
        {NestedMap::gdp_publication, "snapshot field economy.gdp_publication", 6},
        {NestedMap::fundamentals, "snapshot field fundamentals", 3},
        {NestedMap::vix_target_premium, "snapshot field vix_target_premium", 2},
        {NestedMap::rates, "snapshot field rates", 4},
        {NestedMap::rate_instrument, "a rate instrument in this snapshot", 15},
        {NestedMap::population, "this snapshot's population", 3},
        {NestedMap::idio_jump_memory, "snapshot field idio_jump_memory", 2},
    };
    const SnapshotMap root = with_keys(std::vector<std::string_view>{"state_schema"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const snap::NestedKeys keys = snap::nested_keys(c.map);
        EXPECT_EQ(keys.label, c.label);
        EXPECT_EQ(keys.keys.size(), c.key_count);
        // Feeds each map's own key list back to its check, so the list that nested_keys gives and
        // the one the check uses have to agree.
        EXPECT_FALSE(snap::check_nested_keys(root, c.map, with_keys(keys.keys)));
    }
    // The map needs points and half_life. The key points matches and is not mentioned, so the
    // refusal names only the differences: half_life as missing and hl as unexpected.
    EXPECT_EQ(snap::check_nested_keys(root, NestedMap::vix_target_premium,
                                      with_keys(std::vector<std::string_view>{"points", "hl"}))
                  ->text,
              "snapshot field vix_target_premium does not match the fields this engine's state "
              "carries: missing ['half_life'], unexpected ['hl'].");
}

}  // namespace
