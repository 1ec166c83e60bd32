/*
 * Decides which keys a snapshot and the maps nested in it must or may hold for a given engine, and
 * how long some of its lists must be. Conditions on the model's dials become gates, each pairing a
 * key with whether this engine carries it and the words a refusal uses to say why. The check
 * functions build the gates afresh from the engine, join them to the fixed key tables and hand
 * both to the shared key checks, which return an error or nothing. Nothing is cached or changed
 * here, so an answer depends just on the arguments.
 */
#include "snapshot/keys.h"

#include "economy/daily.h"
#include "engine/columns.h"
#include "message_format.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace qv::snapshot {

namespace {

// "{dial} is not 0, and this engine's {dial} is {value}".
std::string dial_wording(std::string_view dial, double value) {
    // A clause rather than a sentence: the condition comes first, then this engine's own value, so
    // a reader sees at once which side of the condition the engine is on. For a dial of 0.4 the
    // text ends with the rendered 0.4, and the condition holds.
    return std::string(dial) + " is not 0, and this engine's " + std::string(dial) + " is " +
           render_number(value);
}

// "{dial} is not 0 and it holds something, and this engine's {dial} is {value}".
std::string held_wording(std::string_view dial, double value) {
    // The added "and it holds something" tells the reader that a set dial alone does not make the
    // key appear, which suits gates built by while_held.
    return std::string(dial) + " is not 0 and it holds something, and this engine's " +
           std::string(dial) + " is " + render_number(value);
}

// "{condition}, and this engine's are {a}, {b} and {c}": the dial values in the order the
// condition names the dials.
std::string values_wording(std::string_view condition, std::initializer_list<double> values) {
    // The names sit in `condition` and the numbers in `values`, with nothing to tie them together
    // but their order. A dial added to one must be added at the same place in the other, or the
    // refusal reports a number against the wrong dial.
    std::string text = std::string(condition) + ", and this engine's are ";
    std::size_t k = 0;
    for (const double value : values) {
        // The joiner is written before each value but the first. With three values, k = 1 gives ",
        // " since 2 is not 3, and k = 2 gives " and ", so the text reads "a, b and c"; with two
        // values, k = 1 gives " and " at once.
        if (k != 0) text += k + 1 == values.size() ? " and " : ", ";
        text += render_number(value);
        ++k;
    }
    return text;
}

// The last member, false here, marks a key that may not be missing while it is carried.
Gated exactly(std::string_view key, bool carried, std::string wording) {
    return Gated{std::string(key), std::move(wording), carried, false};
}

// The last member, true here, lets a carried key be missing: the writer leaves it out while there
// is nothing to hold, and restore has to accept that.
Gated while_held(std::string_view key, bool carried, std::string wording) {
    return Gated{std::string(key), std::move(wording), carried, true};
}

// Carried exactly while `exact` holds, and while held while only `wider` does: stored
// snapshots of a model with only the `wider` dials set may lack the key, and still restore.
Gated widened(std::string_view key, bool exact, bool wider, std::string wording) {
    // With `exact` true the result equals exactly(key, true); with `exact` false it equals
    // while_held(key, wider). So exact = false and wider = true gives a carried key that may be
    // missing, and both false gives a key that is not carried.
    return Gated{std::string(key), std::move(wording), exact || wider, !exact};
}

// A gate on one dial, carried exactly while the dial is set.
Gated on_dial(std::string_view key, std::string_view dial, double value) {
    // Condition and wording are made from the same `value`, so the refusal cannot name a number
    // other than the one that decided the gate. `dial` is plain text, though, and must be kept
    // equal to the name of the member passed in.
    return exactly(key, is_set(value), dial_wording(dial, value));
}

// The array sizes in these tables must match the number of names. Too many names fail to compile,
// but too few leave empty names at the end, which would then stand in the table as keys.
constexpr std::array<std::string_view, 8> CENTRAL_BANK_KEYS = {
    "last_meeting_date", "next_meeting_date", "target_inflation", "target_unemployment",
    "qe_active", "qe_monthly_purchases", "hawkish_dovish_score", "forward_guidance",
};
constexpr std::array<std::string_view, 3> SESSION_NEWS_KEYS = {"ticker", "sector",
                                                               "price_impact"};
constexpr std::array<std::string_view, 7> CYCLE_PUBLICATION_KEYS = {
    "key", "published", "last_true", "closes", "turns", "pending_closes", "pending_phases"};
constexpr std::array<std::string_view, 6> GDP_PUBLICATION_KEYS = {
    "published", "quarter", "count", "sum", "pending_days", "pending_values"};
constexpr std::array<std::string_view, 3> FUNDAMENTALS_KEYS = {"eps", "book_value_per_share",
                                                               "revenue_growth"};
constexpr std::array<std::string_view, 2> VIX_TARGET_PREMIUM_KEYS = {"points", "half_life"};
constexpr std::array<std::string_view, 4> RATES_KEYS = {"instruments", "ig_spread",
                                                        "last_corporate", "closed_since_open"};
// These are the keys of a single instrument's map; the map around the instruments has its own
// table, RATES_KEYS.
constexpr std::array<std::string_view, 15> RATE_INSTRUMENT_KEYS = {
    "ticker", "level", "marked_yield", "price", "previous_close", "open", "high", "low", "volume",
    "avg_volume", "units_outstanding", "maker_inventory", "day_carry", "day_duration",
    "day_convexity",
};
constexpr std::array<std::string_view, 3> POPULATION_KEYS = {"fingerprint", "tickers", "state"};
constexpr std::array<std::string_view, 2> IDIO_JUMP_MEMORY_KEYS = {"last_jump",
                                                                   "last_expected_variance"};

}  // namespace

// ---- Model conditions -----------------------------------------------------------------------

bool can_move_fair_value_level(const ModelParams& p) {
    // Any one of the five dials is enough. The two earnings-session dials are left out on purpose
    // of this test, because opening_z and opening_carry hang on it and are not carried for those
    // dials alone.
    return is_set(p.fair_value_news_share) || is_set(p.fair_value_market_share) ||
           is_set(p.opening_mispricing_sigma) || is_set(p.opening_market_sigma) ||
           is_set(p.earnings_surprise_sigma);
}

// Kept apart from can_move_fair_value_level because these dials widen a gate instead of making it
// exact: a snapshot from a model with just these set may lack fair_value_offset and earnings_key.
bool moves_level_in_earnings_sessions(const ModelParams& p) {
    return is_set(p.earnings_session_sigma) || is_set(p.earnings_followthrough_sigma);
}

bool carries_fair_value_offset(const ModelParams& p) {
    // The same union that the fair_value_offset gate forms from its exact and wider conditions.
    // Change the two together, or the answer here and the key check will disagree.
    return can_move_fair_value_level(p) || moves_level_in_earnings_sessions(p);
}

bool carries_earnings_key(const ModelParams& p) {
    // Narrower than carries_fair_value_offset: of the five dials that move the level,
    // earnings_surprise_sigma alone brings the key. The earnings_key gate forms the same union and
    // has to stay in step.
    return is_set(p.earnings_surprise_sigma) || moves_level_in_earnings_sessions(p);
}

bool carries_opening_carry(const ModelParams& p) {
    // Needs the prehistory dial and one of the five level dials. With market_prehistory_valuation
    // at 1 and earnings_session_sigma as the sole level dial, the answer is false, although the
    // fair-value offset is carried.
    return can_move_fair_value_level(p) && is_set(p.market_prehistory_valuation);
}

bool carries_innovation_day(const ModelParams& p) {
    return is_set(p.overnight_market_share) || is_set(p.overnight_idio_share);
}

bool carries_buyback_log_shares(const ModelParams& p) {
    // Both dials are needed: with either at 0 the key is not carried, so a snapshot taken with
    // both set does not fit such an engine.
    return is_set(p.buyback_accrual) && is_set(p.buyback_payout_share);
}

bool carries_earnings_withheld(const ModelParams& p) {
    // The session dials do not count here. An engine can therefore carry earnings_key through
    // earnings_session_sigma and still carry no earnings_withheld.
    return is_set(p.earnings_surprise_sigma) && is_set(p.earnings_cycle_report_share) &&
           is_set(p.earnings_cycle_depth);
}

bool carries_night_market_factor(const ModelParams& p) {
    // Three dials must be set together, so turning off any one of them drops the key. The gate's
    // wording lists all three values to show which one is 0.
    return is_set(p.overnight_market_share) && is_set(p.market_beta_down_asym_lag) &&
           is_set(p.market_beta_down_asym_lag_live);
}

bool carries_idio_vol_state(const ModelParams& p) {
    // One test for four keys: idio_variance, idio_jump_pending, idio_jump_var_pending and
    // idio_jump_memory come and go together, apart from the leeway the last one has to be missing.
    return is_set(p.idio_vol_alpha) || is_set(p.idio_vol_beta) || is_set(p.idio_vol_jump_bump);
}

// The test is borrowed from the economy code, while the refusal text in top_level_gates spells out
// its dials by hand. If watches_drawdown comes to depend on another dial, that text must be
// extended too.
bool carries_drawdown_state(const ModelParams& p) { return economy::watches_drawdown(p); }

// A threshold, not a test against 0: 0.5 components carry no key and 1.0 do. NaN fails the
// comparison and counts as no cascade.
bool carries_garch_cascade(const ModelParams& p) { return p.garch_cascade_components >= 1.0; }

// A set cycle_publication_lag_draw rules this key out, and the same dial brings in
// economy.cycle_publication, so an engine carries at most one of the two.
bool carries_cycle_history(const ModelParams& p) {
    // Compared as doubles: a lag of 1.0 or more truncates to at least 1, NaN never does.
    return !is_set(p.cycle_publication_lag_draw) && p.cycle_publication_lag >= 1.0;
}

bool carries_vix_feedback(const ModelParams& p) {
    // Takes both dials, unlike the pair in carries_spread_equity_gap, where one is enough.
    return is_set(p.fair_value_vix_discount) && is_set(p.fair_value_vix_half_life);
}

bool carries_spread_equity_gap(const ModelParams& p) {
    return is_set(p.corporate_spread_equity_gain) || is_set(p.cycle_equity_hazard);
}

// ---- Key tables -----------------------------------------------------------------------------

const std::array<std::string_view, 37> TOP_LEVEL_REQUIRED = {
    "columns", "rng", "tickers", "model_fingerprint", "attribution", "tick_components",
    "tick_fundamental", "tick_anchor", "noise_parts", "noise_own_scale2", "jump_move",
    "market_open", "market_variance", "forced_flow_spent", "market_vol_log_level", "vix_log_level",
    "crisis_in_episode", "crisis_sessions_under", "crisis_epicentre", "crisis_epicentre_pin",
    "nominal_output_base", "volume_state", "universe_stress", "volume_idio", "sector_variance",
    "jump_excitation", "sector_day_factor", "sector_target_day", "session_news", "economy",
    "central_bank", "day_count", "draw_counts", "draw_overlay", "pending_jump", "pending_overnight",
    "session_tick",
};

// These names have no gate, so no dial of the engine decides whether they appear. A key that
// depends on the model belongs in top_level_gates instead, where its absence can be refused.
const std::array<std::string_view, 12> TOP_LEVEL_OPTIONAL = {
    "state_schema", "book", "vix_sets_variance_pending", "macro_pins_today", "pending_fair_value",
    "current_day", "elapsed_days", "fundamentals", "shares_outstanding", "vix_target_premium",
    "vix_target_floor", "pinned_corporate_spread",
};

// Builds the shared conditions and wordings first, then one gate per key. A new model-dependent
// key needs its gate here, with the same condition the writer uses, or snapshots the engine writes
// itself will fail the check.
std::vector<Gated> top_level_gates(const Engine& engine) {
    const ModelParams& p = engine.params;
    const bool fair_value = can_move_fair_value_level(p);
    const std::string fair_value_wording =
        std::string("the model can move a fair-value level (fair_value_news_share, "
                    "fair_value_market_share, opening_mispricing_sigma, opening_market_sigma or "
                    "earnings_surprise_sigma is not 0), and this engine's model ") +
        (fair_value ? "can" : "cannot");
    // The offset moves under two dials more than the opening draws, and the key is read with
    // them: each open minute of an earnings session moves the offset by draws the key seeds.
    const bool in_sessions = moves_level_in_earnings_sessions(p);
    // Lists the five dials of can_move_fair_value_level and then the two of
    // moves_level_in_earnings_sessions, names and values in the same order. A dial added to either
    // function has to be added to both lists here.
    const std::string offset_wording = values_wording(
        "fair_value_news_share, fair_value_market_share, opening_mispricing_sigma, "
        "opening_market_sigma, earnings_surprise_sigma, earnings_session_sigma or "
        "earnings_followthrough_sigma is not 0",
        {p.fair_value_news_share, p.fair_value_market_share, p.opening_mispricing_sigma,
         p.opening_market_sigma, p.earnings_surprise_sigma, p.earnings_session_sigma,
         p.earnings_followthrough_sigma});
    const std::string earnings_key_wording = values_wording(
        "earnings_surprise_sigma, earnings_session_sigma or earnings_followthrough_sigma is not 0",
        {p.earnings_surprise_sigma, p.earnings_session_sigma, p.earnings_followthrough_sigma});
    // Shared by the two drawdown gates, whose keys are carried under one condition.
    const std::string drawdown =
        values_wording("fed_drawdown_hold or market_vol_cycle_recovery_release is not 0",
                       {p.fed_drawdown_hold, p.market_vol_cycle_recovery_release});
    const std::string idio =
        values_wording("idio_vol_alpha, idio_vol_beta or idio_vol_jump_bump is not 0",
                       {p.idio_vol_alpha, p.idio_vol_beta, p.idio_vol_jump_bump});
    // The names serve twice: whether there are any decides the "rates" gate, and the names
    // themselves go into its refusal.
    const std::vector<std::string> rate_names = rate_tickers(engine);
    // The gate is exact, so it can fail in two ways, and each needs its own text. With no
    // instruments the snapshot must have brought some; with instruments the snapshot must lack
    // them, which is why the second text can say that it carries none.
    const std::string rates_wording =
        rate_names.empty()
            ? std::string("the engine holds rate instruments, and this one holds none")
            : "the engine holds rate instruments. This engine holds " + join_names(rate_names) +
                  " and the snapshot carries none of them; it was taken on a roster without them";

    std::vector<Gated> gates;
    // One slot for each gate pushed below. The number is just an allocation hint, so a stale count
    // costs a reallocation and nothing else.
    gates.reserve(32);
    gates.push_back(on_dial("vix_anchor_slow", "vix_anchor_memory", p.vix_anchor_memory));
    gates.push_back(while_held("vix_anchor", is_set(p.vix_level_identity),
                               dial_wording("vix_level_identity", p.vix_level_identity)));
    // If fair_value_news_share is set the key is required. If earnings_session_sigma alone is set
    // it is carried but may be missing, and with all seven dials at 0 it is not carried.
    gates.push_back(widened("fair_value_offset", fair_value, in_sessions, offset_wording));
    // Exact under the five level dials, with no leeway for the session dials, unlike the offset
    // above.
    gates.push_back(exactly("opening_z", fair_value, fair_value_wording));
    gates.push_back(exactly("garch_cascade", carries_garch_cascade(p),
                            "garch_cascade_components is 1 or more, and this engine's "
                            "garch_cascade_components is " +
                                render_number(p.garch_cascade_components)));
    gates.push_back(
        on_dial("market_vol_leverage_memory", "market_vol_leverage", p.market_vol_leverage));
    gates.push_back(while_held("market_vol_cycle_log", is_set(p.market_vol_cycle_ratio),
                               held_wording("market_vol_cycle_ratio", p.market_vol_cycle_ratio)));
    gates.push_back(on_dial("vix_stress_memory", "vix_stress_premium", p.vix_stress_premium));
    gates.push_back(
        on_dial("cycle_nowcast_rng", "cycle_nowcast_accuracy", p.cycle_nowcast_accuracy));
    gates.push_back(on_dial("fed_stress_vix_max", "fed_stress_cut", p.fed_stress_cut));
    gates.push_back(on_dial("fed_stress_hold_age", "fed_stress_hold", p.fed_stress_hold));
    gates.push_back(
        on_dial("treasury_policy_path", "treasury_path_pricing", p.treasury_path_pricing));
    gates.push_back(exactly("fed_drawdown_returns", carries_drawdown_state(p), drawdown));
    gates.push_back(exactly("fed_drawdown_mcap_prev", carries_drawdown_state(p), drawdown));
    gates.push_back(
        on_dial("policy_anticipation_priced", "policy_anticipation", p.policy_anticipation));
    gates.push_back(while_held("rate_live_marks", is_set(p.rate_intraday_live),
                               held_wording("rate_intraday_live", p.rate_intraday_live)));
    gates.push_back(
        while_held("pinned_vix_jump", is_set(p.pinned_vix_variance_share),
                   held_wording("pinned_vix_variance_share", p.pinned_vix_variance_share)));
    gates.push_back(while_held("market_day_scale", is_set(p.market_day_tail_df),
                               held_wording("market_day_tail_df", p.market_day_tail_df)));
    gates.push_back(exactly(
        "buyback_log_shares", carries_buyback_log_shares(p),
        values_wording("buyback_accrual and buyback_payout_share are both not 0",
                       {p.buyback_accrual, p.buyback_payout_share})));
    gates.push_back(exactly("opening_carry", carries_opening_carry(p),
                            "market_prehistory_valuation is not 0 on a model that can move a "
                            "fair-value level, and this engine's market_prehistory_valuation is " +
                                render_number(p.market_prehistory_valuation)));
    gates.push_back(exactly(
        "innovation_day", carries_innovation_day(p),
        values_wording("overnight_market_share or overnight_idio_share is not 0",
                       {p.overnight_market_share, p.overnight_idio_share})));
    gates.push_back(on_dial("dividend", "dividend_payout_share", p.dividend_payout_share));
    // Same dial as "dividend" but a looser gate: the dividend state is there whenever the dial is
    // set, while a pending dividend may or may not exist at the moment of the snapshot.
    gates.push_back(while_held("pending_dividend", is_set(p.dividend_payout_share),
                               held_wording("dividend_payout_share", p.dividend_payout_share)));
    gates.push_back(widened("earnings_key", is_set(p.earnings_surprise_sigma), in_sessions,
                            earnings_key_wording));
    gates.push_back(exactly(
        "earnings_withheld", carries_earnings_withheld(p),
        values_wording("earnings_surprise_sigma, earnings_cycle_report_share and "
                       "earnings_cycle_depth are all not 0",
                       {p.earnings_surprise_sigma, p.earnings_cycle_report_share,
                        p.earnings_cycle_depth})));
    gates.push_back(exactly(
        "night_market_factor", carries_night_market_factor(p),
        values_wording("overnight_market_share, market_beta_down_asym_lag and "
                       "market_beta_down_asym_lag_live are all not 0",
                       {p.overnight_market_share, p.market_beta_down_asym_lag,
                        p.market_beta_down_asym_lag_live})));
    gates.push_back(exactly("idio_variance", carries_idio_vol_state(p), idio));
    gates.push_back(exactly("idio_jump_pending", carries_idio_vol_state(p), idio));
    gates.push_back(exactly("idio_jump_var_pending", carries_idio_vol_state(p), idio));
    // Beside the layout's gates: the jump memory travels with the idiosyncratic volatility
    // state, and snapshots written before it existed restore with zeros in its place.
    gates.push_back(while_held("idio_jump_memory", carries_idio_vol_state(p), idio));
    // Depends on how the engine was built and not on a dial, so two engines with equal model
    // parameters can still differ on this key.
    gates.push_back(exactly("population", engine.population.has_value(),
                            "the engine was built with a population"));
    gates.push_back(exactly("rates", !rate_names.empty(), rates_wording));
    return gates;
}

std::vector<Gated> economy_gates(const Engine& engine) {
    const ModelParams& p = engine.params;
    // Doubles as the pattern for the three other fed_put_gain keys, and `drift` does the same for
    // anticipation_raw. Keys that share a dial thus cannot drift apart in condition or wording.
    const Gated fed_put = on_dial("intermeeting_return", "fed_put_gain", p.fed_put_gain);
    const Gated drift = on_dial("anticipation_drift", "earnings_anticipation_drift_share",
                                p.earnings_anticipation_drift_share);
    // Takes the gate by value, so the pattern it is called with keeps its own key and can be used
    // again.
    const auto renamed = [](Gated gate, std::string_view key) {
        gate.key = std::string(key);
        return gate;
    };

    std::vector<Gated> gates;
    gates.reserve(15);
    gates.push_back(on_dial("earnings_cycle", "earnings_cycle_depth", p.earnings_cycle_depth));
    gates.push_back(exactly(
        "vix_feedback", carries_vix_feedback(p),
        values_wording("fair_value_vix_discount and fair_value_vix_half_life are both not 0",
                       {p.fair_value_vix_discount, p.fair_value_vix_half_life})));
    gates.push_back(on_dial("qe_assets_ratio", "qe_pe_stock_gain", p.qe_pe_stock_gain));
    gates.push_back(exactly(
        "cycle_history", carries_cycle_history(p),
        values_wording("cycle_publication_lag is not 0 and cycle_publication_lag_draw is 0",
                       {p.cycle_publication_lag, p.cycle_publication_lag_draw})));
    gates.push_back(
        on_dial("cycle_nowcast", "cycle_nowcast_accuracy", p.cycle_nowcast_accuracy));
    gates.push_back(on_dial("cycle_publication", "cycle_publication_lag_draw",
                            p.cycle_publication_lag_draw));
    gates.push_back(drift);
    gates.push_back(renamed(drift, "anticipation_raw"));
    gates.push_back(fed_put);
    gates.push_back(renamed(fed_put, "fed_put"));
    gates.push_back(renamed(fed_put, "fed_put_owed"));
    gates.push_back(renamed(fed_put, "fed_put_mcap_prev"));
    gates.push_back(exactly(
        "spread_equity_gap", carries_spread_equity_gap(p),
        values_wording("corporate_spread_equity_gain or cycle_equity_hazard is not 0",
                       {p.corporate_spread_equity_gain, p.cycle_equity_hazard})));
    gates.push_back(on_dial("unemployment_impulse", "unemployment_adjustment_half_life",
                            p.unemployment_adjustment_half_life));
    gates.push_back(
        on_dial("gdp_publication", "gdp_publication_lag", p.gdp_publication_lag));
    return gates;
}

// Pairs each map with its key table and the label refusals use for it. The tables are constants
// that live as long as the program, so a view of one stays valid after the return.
NestedKeys nested_keys(NestedMap map) {
    switch (map) {
    case NestedMap::central_bank: return {"this snapshot's central_bank", CENTRAL_BANK_KEYS};
    case NestedMap::columns: return {"this snapshot's columns", COLUMN_FIELDS};
    case NestedMap::session_news_item: return {"snapshot field session_news[]", SESSION_NEWS_KEYS};
    case NestedMap::cycle_publication:
        return {"snapshot field economy.cycle_publication", CYCLE_PUBLICATION_KEYS};
    case NestedMap::gdp_publication:
        return {"snapshot field economy.gdp_publication", GDP_PUBLICATION_KEYS};
    case NestedMap::fundamentals: return {"snapshot field fundamentals", FUNDAMENTALS_KEYS};
    case NestedMap::vix_target_premium:
        return {"snapshot field vix_target_premium", VIX_TARGET_PREMIUM_KEYS};
    case NestedMap::rates: return {"snapshot field rates", RATES_KEYS};
    case NestedMap::rate_instrument:
        return {"a rate instrument in this snapshot", RATE_INSTRUMENT_KEYS};
    case NestedMap::population: return {"this snapshot's population", POPULATION_KEYS};
    case NestedMap::idio_jump_memory:
        return {"snapshot field idio_jump_memory", IDIO_JUMP_MEMORY_KEYS};
    }
    // Reached just by a value that is none of the enumerators. The switch has no default, which
    // lets the compiler warn when a new NestedMap code lacks a case.
    QV_ASSERT(false && "NestedMap holds one of its codes");
    return {};
}

// ---- List lengths ---------------------------------------------------------------------------

std::optional<std::size_t> fixed_list_length(const Engine& engine, std::string_view path) {
    // The one length taken from the engine itself; the others are constants. Restoring onto a
    // roster of another size therefore fails on this list's length.
    if (path == "tickers") return engine.roster.size();
    // Both this length and that of draw_counts scale with DRAW_STREAM_COUNT, so adding a stream
    // changes the two together and older lists no longer fit.
    if (path == "rng") return RNG_NUMBERS_PER_STREAM * DRAW_STREAM_COUNT;
    if (path == "draw_counts") return DRAW_COUNTS_PER_STREAM * DRAW_STREAM_COUNT;
    if (path == "market_variance") return MARKET_VARIANCE_NUMBERS;
    if (path == "economy.gdp_trend") return GDP_TREND_NUMBERS;
    if (path == "economy.cycle_nowcast") return CYCLE_NOWCAST_NUMBERS;
    if (path == "cycle_nowcast_rng") return CYCLE_NOWCAST_RNG_NUMBERS;
    if (path == "rate_live_marks") return RATE_LIVE_MARK_NUMBERS;
    // A path ending in "[]" means one entry of the list: this is the number of parts in each
    // entry, and the list itself may have any number of entries as far as this function is
    // concerned.
    if (path == "draw_overlay[]") return OVERLAY_ENTRY_PARTS;
    if (path == "book.flow[]") return FLOW_ENTRY_PARTS;
    // No value means that this function sets no length for the path, not that the list must be
    // empty.
    return std::nullopt;
}

// ---- Checks ---------------------------------------------------------------------------------

std::optional<SnapshotError> check_top_level_keys(const Engine& engine,
                                                  const SnapshotMap& snapshot) {
    const std::vector<Gated> gates = top_level_gates(engine);
    // The snapshot is passed twice, once as the whole and once as the map under check, because
    // here the two are the same.
    return check_snapshot_keys(snapshot, "this snapshot", snapshot, TOP_LEVEL_REQUIRED, gates,
                               TOP_LEVEL_OPTIONAL);
}

std::optional<SnapshotError> check_economy_keys(const Engine& engine,
                                                const SnapshotMap& snapshot,
                                                const SnapshotMap& economy) {
    const std::vector<Gated> gates = economy_gates(engine);
    // The economy has no optional table, so the last list is empty: a key of this map is either
    // required or decided by a gate.
    return check_snapshot_keys(snapshot, "this snapshot's economy", economy, ECONOMY_REQUIRED,
                               gates, {});
}

std::optional<SnapshotError> check_nested_keys(const SnapshotMap& snapshot, NestedMap which,
                                               const SnapshotMap& map) {
    const NestedKeys keys = nested_keys(which);
    // These two maps go through the check that also takes the whole snapshot, with no gates and no
    // optional keys. The other maps are checked against their table alone, and `snapshot` goes
    // unused for them.
    if (which == NestedMap::central_bank || which == NestedMap::columns)
        return check_snapshot_keys(snapshot, keys.label, map, keys.keys, {}, {});
    return check_keys(keys.label, map, keys.keys);
}

}  // namespace qv::snapshot
