/*
 * Turns a live engine and its day-loop values into one keyed map, the snapshot. Small builders
 * each render one part of the engine as a map or list, and the writer at the end puts them in a
 * fixed order under their top-level keys. Optional keys depend on the model parameters, on a value
 * having left its neutral setting, or on a difference from the opening baseline or from the day
 * the loop implies. The readers between builders and writer answer those last comparisons and work
 * out states that need a fallback. The engine is taken as const throughout, so writing a snapshot
 * does not advance a generator or clear a pending value.
 */
#include "snapshot/snapshot.h"

#include "engine/close.h"
#include "engine/columns.h"
#include "engine/population_state.h"
#include "message_format.h"
#include "numeric.h"
#include "snapshot/domains.h"
#include "snapshot/keys.h"

#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace qv::snapshot {

namespace {

// A u64 counter the layout writes as an Int holding its 64 bits as they are (book sequence
// numbers, crisis_sessions_under); neither comes near 2^63.
SnapshotValue bits_as_int(std::uint64_t value) {
    // The conversion keeps the value modulo 2^64: a sequence of 5 is written as 5, while 2^64 - 1
    // would be written as -1. Casting back to u64 gives the original in both cases.
    return int_value(static_cast<std::int64_t>(value));
}

// A generator word travels as a Float holding the integer's bits, never its value.
SnapshotValue word_value(std::uint64_t word) {
    // Some words, such as 0x7FF0000000000001, are NaN patterns when read as a double. Folding such
    // a word into the canonical NaN would change the generator's state, so words take
    // exact_float_value while ordinary numbers take float_value.
    return exact_float_value(std::bit_cast<double>(word));
}

// A phase is stored by its name, so reordering the enum does not alter what is written, but
// renaming a phase does.
SnapshotValue phase_value(economy::CyclePhase phase) {
    return str_value(std::string(economy::cycle_phase_name(phase)));
}

// An absent text becomes None with its key still present, which keeps it distinct from a text that
// is held but empty.
SnapshotValue opt_str_value(const std::optional<std::string>& text) {
    return text.has_value() ? str_value(*text) : none_value();
}

SnapshotValue opt_float_value(std::optional<double> value) {
    return value.has_value() ? float_value(*value) : none_value();
}

// The first `width` values of each row, row after row.
template <std::size_t W>
std::vector<double> flatten(const std::vector<std::array<double, W>>& rows, std::size_t width) {
    // Row i, column j lands at i * width + j. With width 11, two rows give 22 numbers and the
    // second row starts at index 11. The width must not exceed W, since the copy would otherwise
    // run past the end of the row.
    std::vector<double> flat;
    flat.reserve(rows.size() * width);
    for (const std::array<double, W>& row : rows)
        flat.insert(flat.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width));
    return flat;
}

// For rows written whole: the width is taken from the array type, so widening the row also widens
// what is written.
template <std::size_t W>
std::vector<double> flatten(const std::vector<std::array<double, W>>& rows) {
    return flatten(rows, W);
}

// One value per company from an optional field of its price state, 0.0 where none is held.
std::vector<double> per_company(const Engine& engine,
                                std::optional<double> TickStock::*field) {
    // Values follow roster order, one slot for each company, so the array lines up with the other
    // per-company arrays. A held 0.0 and an absent value come out the same.
    std::vector<double> values;
    values.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster)
        values.push_back((company.stock.*field).value_or(0.0));
    return values;
}

// The key is the column's name and the data is found by the same index c, so COLUMN_FIELDS and
// column_field must stay in step.
SnapshotMap columns_map(const Engine& engine) {
    SnapshotMap columns;
    // Walked from the table, so a column added to it is carried without another change.
    for (std::size_t c = 0; c < COLUMN_FIELDS.size(); ++c)
        columns.put(std::string(COLUMN_FIELDS[c]), packed_value(column(engine, column_field(c))));
    return columns;
}

// Three numbers for each stream with no names or separators: stream 2 starts at index 6. The order
// of the streams and of the three numbers is therefore part of the layout.
SnapshotValue rng_list(const Engine& engine) {
    std::vector<SnapshotValue> items;
    items.reserve(RNG_NUMBERS_PER_STREAM * DRAW_STREAM_COUNT);
    for (const GameRng& rng : engine.generators.streams) {
        items.push_back(word_value(rng.state()));
        items.push_back(word_value(rng.increment()));
        // NaN marks a generator that holds no spare. The slot is written regardless, because
        // leaving it out would shift every later stream by one place.
        items.push_back(float_value(rng.spare().value_or(NaN)));
    }
    return list_value(std::move(items));
}

// Uniform and normal counts alternate in the same stream order as rng_list, so stream 3 has its
// counts at indices 6 and 7.
SnapshotValue draw_counts_list(const Engine& engine) {
    std::vector<SnapshotValue> items;
    items.reserve(DRAW_COUNTS_PER_STREAM * DRAW_STREAM_COUNT);
    for (const GameRng& rng : engine.generators.streams) {
        // Counts travel as doubles, which hold whole numbers exactly up to 2^53; above that,
        // neighbouring counts would start to merge.
        items.push_back(float_value(static_cast<double>(rng.uniforms())));
        items.push_back(float_value(static_cast<double>(rng.normals())));
    }
    return list_value(std::move(items));
}

// Streams without an overlay add nothing, so position says nothing about the stream here, unlike
// in rng_list. Each tuple carries its stream id for that reason, followed by kind, index and
// value.
SnapshotValue overlay_list(const Engine& engine) {
    std::vector<SnapshotValue> items;
    for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id) {
        const DrawOverlay* overlay = engine.generators.streams[id].overlay();
        if (overlay == nullptr) continue;
        for (const DrawOverlay::Entry& entry : *overlay) {
            // The index goes as Int-or-UInt: one from 2^63 written as a negative Int would be
            // refused by the engine's own restore.
            items.push_back(tuple_value({int_value(static_cast<std::int64_t>(id)),
                                         int_value(static_cast<std::int64_t>(entry.kind)),
                                         int_or_uint_value(entry.index),
                                         float_value(entry.value)}));
        }
    }
    return list_value(std::move(items));
}

SnapshotValue tickers_list(const Engine& engine) {
    std::vector<SnapshotValue> items;
    items.reserve(engine.roster.size());
    for (std::string& id : ids(engine)) items.push_back(str_value(std::move(id)));
    return list_value(std::move(items));
}

// The numbers are told apart by position alone. The leverage memory belongs to the same state but
// is not in this list: the writer gives it its own key, and only when its parameter is set.
SnapshotValue market_variance_list(const Engine& engine) {
    const market::MarketVarianceState& v = engine.volatility.market_variance;
    // The smoothed VIX is -1.0 while absent.
    const std::array<double, 6> values = {
        v.variance, v.day_factor, v.fast, v.slow, v.previous_day_factor,
        v.smoothed_vix.value_or(-1.0)};
    return float_list_value(values);
}

// One list of five holds both the generator's state and its draw counts, which for the engine's
// main streams are split between rng_list and draw_counts_list. NaN again stands for no spare.
SnapshotValue cycle_nowcast_rng_list(const GameRng& rng) {
    return list_value({word_value(rng.state()), word_value(rng.increment()),
                       float_value(rng.spare().value_or(NaN)),
                       float_value(static_cast<double>(rng.uniforms())),
                       float_value(static_cast<double>(rng.normals()))});
}

// Events keep their order. Of each event just these three fields are carried, and an absent one is
// written as None so that every item has the same keys.
SnapshotValue news_list(const Engine& engine) {
    std::vector<SnapshotValue> items;
    items.reserve(engine.pending.session_news.size());
    for (const market::NewsEvent& event : engine.pending.session_news) {
        SnapshotMap item;
        item.put("ticker", opt_str_value(event.ticker));
        item.put("sector", opt_str_value(event.sector));
        item.put("price_impact", opt_float_value(event.price_impact));
        items.push_back(dict_value(std::move(item)));
    }
    return list_value(std::move(items));
}

// Pending figures are split into two parallel lists. Entries (day 40, 2.1) and (day 130, 1.8)
// become days [40, 130] and values [2.1, 1.8], so both lists must keep the same length and order.
SnapshotMap gdp_publication_map(const GdpPublication& record) {
    std::vector<SnapshotValue> days;
    std::vector<SnapshotValue> values;
    days.reserve(record.pending.size());
    values.reserve(record.pending.size());
    for (const PendingGdp& pending : record.pending) {
        days.push_back(int_value(pending.release_day));
        values.push_back(float_value(pending.figure));
    }
    SnapshotMap map;
    map.put("published", float_value(record.published));
    map.put("quarter", int_value(record.quarter));
    map.put("count", int_value(record.count));
    map.put("sum", float_value(record.sum));
    map.put("pending_days", list_value(std::move(days)));
    map.put("pending_values", list_value(std::move(values)));
    return map;
}

// Pending phases are split like the pending GDP figures: item i of the closes belongs to item i of
// the phases. The two lists are filled in one loop, which keeps them equally long.
SnapshotMap cycle_publication_map(const CyclePublication& record) {
    std::vector<SnapshotValue> closes;
    std::vector<SnapshotValue> phases;
    closes.reserve(record.pending.size());
    phases.reserve(record.pending.size());
    for (const PendingPhase& pending : record.pending) {
        closes.push_back(int_value(pending.close));
        phases.push_back(phase_value(pending.phase));
    }
    SnapshotMap map;
    map.put("key", int_or_uint_value(record.key));
    map.put("published", phase_value(record.published));
    map.put("last_true", phase_value(record.last_true));
    map.put("closes", int_value(record.closes));
    map.put("turns", int_or_uint_value(record.turns));
    map.put("pending_closes", list_value(std::move(closes)));
    map.put("pending_phases", list_value(std::move(phases)));
    return map;
}

SnapshotMap economy_map(const Engine& engine) {
    const ModelParams& p = engine.params;
    const economy::EconomyState& e = engine.economy;
    SnapshotMap map;
    for (std::size_t i = 0; i < ECONOMY_DOUBLES.size(); ++i) {
        // ECONOMY_DOUBLES can hold only members of type double, so this integer and the optional
        // market_pe are slipped in ahead of a given table index. Each index must lie below the
        // table's size, or its key would not be written at all. Adding a row above one of them
        // means moving the index too.
        if (i == OIL_OPEC_DAY_BEFORE) map.put("oil_last_opec_day", int_value(e.oil_last_opec_day));
        if (i == MARKET_PE_BEFORE) map.put("market_pe", opt_float_value(e.market_pe));
        map.put(std::string(ECONOMY_DOUBLES[i].key), float_value(e.*ECONOMY_DOUBLES[i].member));
    }
    map.put("gdp_trend", float_list_value(e.gdp_trend));
    map.put("cycle_phase", phase_value(e.cycle_phase));
    // From here on, keys depend on parameters and not on the values: with the parameter set, a
    // value of 0.0 is still written. Since restore checks the key sets, a condition changed here
    // has to change in the same way on the reading side.
    if (is_set(p.cycle_nowcast_accuracy))
        map.put("cycle_nowcast", float_list_value(engine.cycle.nowcast_weights));
    // The history goes out in its stored order, and an empty history is still written as an empty
    // list when the parameters call for the key.
    if (carries_cycle_history(p)) {
        std::vector<SnapshotValue> history;
        history.reserve(engine.cycle.cycle_history.size());
        for (const economy::CyclePhase phase : engine.cycle.cycle_history)
            history.push_back(phase_value(phase));
        map.put("cycle_history", list_value(std::move(history)));
    }
    if (is_set(p.unemployment_adjustment_half_life))
        map.put("unemployment_impulse", float_value(e.unemployment_impulse));
    if (is_set(p.gdp_publication_lag))
        map.put("gdp_publication", dict_value(gdp_publication_map(engine.cycle.gdp_publication)));
    if (is_set(p.cycle_publication_lag_draw)) {
        map.put("cycle_publication",
                dict_value(cycle_publication_map(engine.cycle.cycle_publication)));
    }
    if (is_set(p.earnings_anticipation_drift_share)) {
        map.put("anticipation_drift", float_value(engine.cycle.anticipation_drift));
        map.put("anticipation_raw", float_value(engine.cycle.anticipation_raw));
    }
    if (is_set(p.earnings_cycle_depth)) map.put("earnings_cycle", float_value(e.earnings_cycle));
    if (carries_vix_feedback(p)) map.put("vix_feedback", float_value(e.vix_feedback));
    if (is_set(p.qe_pe_stock_gain)) map.put("qe_assets_ratio", float_value(e.qe_assets_ratio));
    // These four values share one parameter and appear together or not at all.
    if (is_set(p.fed_put_gain)) {
        map.put("intermeeting_return", float_value(e.intermeeting_return));
        map.put("fed_put", float_value(e.fed_put));
        map.put("fed_put_owed", float_value(e.fed_put_owed));
        map.put("fed_put_mcap_prev", float_value(e.fed_put_mcap_prev));
    }
    if (carries_spread_equity_gap(p))
        map.put("spread_equity_gap", float_value(e.spread_equity_gap));
    return map;
}

SnapshotMap central_bank_map(const economy::CentralBankState& bank) {
    SnapshotMap map;
    map.put("last_meeting_date", int_value(bank.last_meeting_date));
    map.put("next_meeting_date", int_value(bank.next_meeting_date));
    map.put("target_inflation", float_value(bank.target_inflation));
    map.put("target_unemployment", float_value(bank.target_unemployment));
    map.put("qe_active", bool_value(bank.qe_active));
    map.put("qe_monthly_purchases", float_value(bank.qe_monthly_purchases));
    map.put("hawkish_dovish_score", float_value(bank.hawkish_dovish_score));
    map.put("forward_guidance",
            str_value(std::string(economy::forward_guidance_name(bank.forward_guidance))));
    return map;
}

// Of an instrument's spec only the ticker is written; the other spec fields are not carried in the
// snapshot. The numbers are the instrument's changing state.
SnapshotMap rates_map(const RateBook& book) {
    std::vector<SnapshotValue> instruments;
    instruments.reserve(book.instruments.size());
    for (const RateInstrument& r : book.instruments) {
        SnapshotMap item;
        item.put("ticker", str_value(std::string(r.spec.ticker)));
        // Key and field sit side by side, and the rows set the order of the keys. The count must
        // match the rows: one row too many does not compile, but one too few leaves a
        // value-initialised pair that would be written as 0.0 under an empty key.
        const std::array<std::pair<std::string_view, double>, 14> numbers = {{
            {"level", r.level},
            {"marked_yield", r.marked_yield},
            {"price", r.price},
            {"previous_close", r.previous_close},
            {"open", r.open},
            {"high", r.high},
            {"low", r.low},
            {"volume", r.volume},
            {"avg_volume", r.avg_volume},
            {"units_outstanding", r.units_outstanding},
            {"maker_inventory", r.maker_inventory},
            {"day_carry", r.day_carry},
            {"day_duration", r.day_duration},
            {"day_convexity", r.day_convexity},
        }};
        for (const auto& [key, value] : numbers) item.put(std::string(key), float_value(value));
        instruments.push_back(dict_value(std::move(item)));
    }
    SnapshotMap map;
    map.put("instruments", list_value(std::move(instruments)));
    map.put("ig_spread", float_value(book.ig_spread));
    map.put("last_corporate", float_value(book.last_corporate));
    map.put("closed_since_open", bool_value(book.closed_since_open));
    return map;
}

SnapshotValue side_value(Side side) { return str_value(std::string(side_name(side))); }

// Builds the lists first, each in the book's own order, and then puts them in the map with the two
// counters and the flattened arrays.
SnapshotMap book_map(const BookState& book) {
    std::vector<SnapshotValue> orders;
    orders.reserve(book.orders.size());
    for (const AgentOrder& o : book.orders) {
        SnapshotMap item;
        item.put("order_id", str_value(o.order_id));
        item.put("agent", str_value(o.agent));
        item.put("ticker", str_value(o.ticker));
        item.put("side", side_value(o.side));
        item.put("limit_price", float_value(o.limit_price));
        item.put("quantity", float_value(o.quantity));
        item.put("remaining", float_value(o.remaining));
        item.put("sequence", bits_as_int(o.sequence));
        item.put("mode", str_value(std::string(rest_mode_name(o.mode))));
        orders.push_back(dict_value(std::move(item)));
    }
    std::vector<SnapshotValue> flows;
    flows.reserve(book.flows.size());
    for (const AgentFlow& f : book.flows) {
        // Flows are bare tuples, unlike the orders, fills and impacts around them, so the order
        // agent, ticker, bought, sold carries the meaning.
        flows.push_back(tuple_value(
            {str_value(f.agent), str_value(f.ticker), float_value(f.bought), float_value(f.sold)}));
    }
    std::vector<SnapshotValue> fills;
    fills.reserve(book.fills.size());
    for (const AgentFill& f : book.fills) {
        SnapshotMap item;
        item.put("agent", str_value(f.agent));
        item.put("order_id", str_value(f.order_id));
        item.put("ticker", str_value(f.ticker));
        item.put("side", side_value(f.side));
        item.put("quantity", float_value(f.quantity));
        item.put("price", float_value(f.price));
        item.put("liquidity", str_value(std::string(liquidity_name(f.liquidity))));
        item.put("counterparty", str_value(f.counterparty));
        item.put("reference", float_value(f.reference));
        item.put("day", int_value(f.day));
        item.put("tick", int_value(f.tick));
        item.put("sequence", bits_as_int(f.sequence));
        fills.push_back(dict_value(std::move(item)));
    }
    std::vector<SnapshotValue> impacts;
    impacts.reserve(book.impacts.size());
    for (const AgentImpact& a : book.impacts) {
        SnapshotMap item;
        item.put("agent", str_value(a.agent));
        item.put("ticker", str_value(a.ticker));
        item.put("bought", float_value(a.bought));
        item.put("sold", float_value(a.sold));
        item.put("permanent", float_value(a.permanent));
        // An impact without a transient part lacks the key altogether, rather than holding None as
        // the optional news fields do. A transient part of 0.0 is still written.
        if (a.transient.has_value()) item.put("transient", float_value(*a.transient));
        item.put("day", int_value(a.day));
        item.put("tick", int_value(a.tick));
        impacts.push_back(dict_value(std::move(item)));
    }
    SnapshotMap map;
    map.put("sequence", bits_as_int(book.sequence));
    map.put("fill_sequence", bits_as_int(book.fill_sequence));
    map.put("taken", packed_value(flatten(book.taken)));
    map.put("orders", list_value(std::move(orders)));
    map.put("flow", list_value(std::move(flows)));
    map.put("fills", list_value(std::move(fills)));
    map.put("impacts", list_value(std::move(impacts)));
    map.put("memory", packed_value(flatten(book.memory)));
    return map;
}

// The tickers come from the population's own roster, not from the engine's, and go out beside the
// fingerprint and the flat state.
SnapshotMap population_map(const PopulationRun& population) {
    std::vector<SnapshotValue> tickers;
    tickers.reserve(population.roster.size());
    for (const std::string& ticker : population.roster) tickers.push_back(str_value(ticker));
    SnapshotMap map;
    map.put("fingerprint", str_value(population.fingerprint));
    map.put("tickers", list_value(std::move(tickers)));
    map.put("state", packed_value(to_flat(population)));
    return map;
}

// Equal as written: bit for bit, so -0.0 and 0.0 differ, but any two NaNs alike, since every NaN
// is written as the canonical one; whether a key is carried must not follow a NaN's sign.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(with_canonical_nan(a)) ==
           std::bit_cast<std::uint64_t>(with_canonical_nan(b));
}

// Absent matches absent, but absent and 0.0 differ. Once the first test has passed, both sides
// agree on holding a value, so checking the live one is enough before reading both.
bool same_optional(const std::optional<double>& live, const std::optional<double>& opening) {
    if (live.has_value() != opening.has_value()) return false;
    return !live.has_value() || same_bits(*live, *opening);
}

}  // namespace

// ---- Readers --------------------------------------------------------------------------------

std::int64_t expected_day(const DayLoop& loop) {
    // The day an engine should stand on, given the loop. With day_count 5 it is 5 while the market
    // is open and 4 once it has closed; with day_count 0 it is 0 either way. The count is widened
    // to 64 signed bits before 1 is taken off.
    if (loop.day_count > 0 && !loop.market_open) return std::int64_t{loop.day_count} - 1;
    return loop.day_count;
}

// The open flag alone does not settle it; the engine's elapsed days must also match. With
// day_count 5 and an open market, 5 elapsed days gives true and 6 gives false.
bool day_left_open(const Engine& engine, const DayLoop& loop) {
    return loop.market_open && engine.days.elapsed_days == std::int64_t{loop.day_count};
}

// Saturates instead of wrapping: 7 becomes 8, but 4294967295 stays as it is, where adding 1 would
// give 0 and look like a fresh start.
std::uint32_t day_count_after_close(const DayLoop& loop) {
    const std::uint32_t count = loop.day_count;
    return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool fundamentals_changed(const Engine& engine) {
    const OpeningBaseline& opening = engine.opening;
    const std::size_t n = engine.roster.size();
    // A roster of a different length from the baseline counts as changed. This test also guards
    // the loop below, which uses one index for the roster and all three baseline arrays.
    if (n != opening.eps.size() || n != opening.book_value_per_share.size() ||
        n != opening.revenue_growth.size())
        return true;
    for (std::size_t i = 0; i < n; ++i) {
        const TickCompany& company = engine.roster[i];
        // The comparison is bitwise through same_optional, so a field that went from 0.0 to -0.0,
        // or from absent to held, counts as a change.
        if (!same_optional(company.eps, opening.eps[i]) ||
            !same_optional(company.book_value_per_share, opening.book_value_per_share[i]) ||
            !same_optional(company.revenue_growth, opening.revenue_growth[i]))
            return true;
    }
    return false;
}

// Follows fundamentals_changed: a length mismatch is a change, and the early return keeps the
// indexing below within both arrays.
bool shares_changed(const Engine& engine) {
    const std::vector<double>& opening = engine.opening.shares_outstanding;
    if (engine.roster.size() != opening.size()) return true;
    for (std::size_t i = 0; i < opening.size(); ++i) {
        if (!same_bits(engine.roster[i].stock.shares_outstanding, opening[i])) return true;
    }
    return false;
}

// Separates two cases: nullopt when the parameters do not carry this state, and an empty state
// with a previous value of 0.0 when they do but nothing has been recorded yet. In the second case
// the writer still puts both keys.
std::optional<DrawdownState> drawdown_state(const Engine& engine) {
    if (!carries_drawdown_state(engine.params)) return std::nullopt;
    return engine.policy.fed_drawdown.value_or(DrawdownState{.returns = {}, .mcap_prev = 0.0});
}

std::vector<double> dividend_states(const Engine& engine) {
    std::vector<double> values;
    values.reserve(7 * engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        if (!company.stock.dividend.has_value()) {
            // A company without dividend state fills its seven slots with NaN, so company i always
            // starts at index 7 * i. Skipping it would shift everyone after it.
            values.insert(values.end(), 7, NaN);
            continue;
        }
        const market::DividendState& d = *company.stock.dividend;
        // The order of the seven numbers is the layout, and their count must agree with the NaN
        // filler and the reserve above. The declared flag becomes 1.0 or 0.0 because the array
        // holds doubles.
        values.insert(values.end(), {d.payout, d.target_yield, d.price_ema, d.amount,
                                     d.declared ? 1.0 : 0.0, d.accrual, d.paid_today});
    }
    return values;
}

// ---- The writer -----------------------------------------------------------------------------

SnapshotMap snapshot_with(const Engine& engine, const DayLoop& loop) {
    const ModelParams& p = engine.params;
    const VolatilityStates& vol = engine.volatility;
    const PolicyMemory& policy = engine.policy;
    const PendingValues& pending = engine.pending;
    const TickColumns& tick = engine.names.tick;
    const DayColumns& day = engine.names.day;
    const bool fair_value = can_move_fair_value_level(p);
    const bool dividends = is_set(p.dividend_payout_share);

    SnapshotMap map;
    // This sets aside room and nothing more; it does not limit the number of keys or decide which
    // are written.
    map.entries.reserve(81);
    map.put("state_schema", int_value(STATE_SCHEMA));
    map.put("columns", dict_value(columns_map(engine)));
    map.put("rng", rng_list(engine));
    map.put("draw_counts", draw_counts_list(engine));
    map.put("draw_overlay", overlay_list(engine));
    map.put("tickers", tickers_list(engine));
    map.put("model_fingerprint", str_value(engine.model_fingerprint()));
    // The twelfth attribution column is written only when the dividend parameter is set. Three
    // rows give 36 numbers with it and 33 without, so the array cannot be split into rows without
    // knowing that parameter.
    map.put("attribution", packed_value(flatten(tick.attribution, dividends ? 12 : 11)));
    map.put("tick_components", packed_value(flatten(tick.tick_components)));
    map.put("tick_fundamental", packed_value(tick.tick_fundamental));
    map.put("tick_anchor", packed_value(tick.tick_anchor));
    map.put("noise_parts", packed_value(flatten(tick.noise_parts)));
    map.put("noise_own_scale2", packed_value(tick.noise_own_scale2));
    if (carries_innovation_day(p)) map.put("innovation_day", packed_value(tick.innovation_day));
    map.put("jump_move", packed_value(tick.jump_move));
    map.put("market_open", bool_value(loop.market_open));
    map.put("market_variance", market_variance_list(engine));
    map.put("forced_flow_spent", float_value(pending.forced_flow_spent));
    map.put("market_vol_log_level", float_value(vol.market_vol_log_level));
    map.put("vix_log_level", float_value(vol.vix_log_level));
    if (is_set(p.vix_level_identity)) map.put("vix_anchor", float_value(vol.vix_anchor));
    if (is_set(p.vix_anchor_memory)) map.put("vix_anchor_slow", float_value(vol.vix_anchor_slow));
    if (is_set(p.market_vol_leverage)) {
        map.put("market_vol_leverage_memory",
                float_value(vol.market_variance.leverage_memory));
    }
    // Needs the parameter and a held value. With the parameter set, an absent key therefore means
    // that no level is held yet.
    if (is_set(p.market_vol_cycle_ratio) && vol.market_vol_cycle_log.has_value())
        map.put("market_vol_cycle_log", float_value(*vol.market_vol_cycle_log));
    if (is_set(p.vix_stress_premium))
        map.put("vix_stress_memory", float_value(vol.vix_stress_memory));
    map.put("crisis_in_episode", bool_value(engine.crisis.crisis_in_episode));
    map.put("crisis_sessions_under", bits_as_int(engine.crisis.crisis_sessions_under));
    map.put("crisis_epicentre", int_value(engine.crisis.crisis_epicentre));
    // -2 stands for no pin, which keeps the key present in every snapshot. A pin must not itself
    // take that value, or the two would read alike.
    map.put("crisis_epicentre_pin", int_value(engine.crisis.crisis_epicentre_pin.value_or(-2)));
    // Written only when true, so an absent key means false.
    if (pending.vix_sets_variance_pending) map.put("vix_sets_variance_pending", bool_value(true));
    if (pending.macro_pins_today != 0)
        map.put("macro_pins_today", int_value(pending.macro_pins_today));
    if (is_set(p.cycle_nowcast_accuracy)) {
        map.put("cycle_nowcast_rng", cycle_nowcast_rng_list(engine.generators.cycle_nowcast_rng));
    }
    if (is_set(p.fed_stress_cut))
        map.put("fed_stress_vix_max", float_value(policy.fed_stress_vix_max));
    if (is_set(p.fed_stress_hold))
        map.put("fed_stress_hold_age", float_value(policy.fed_stress_hold_age));
    if (is_set(p.treasury_path_pricing))
        map.put("treasury_policy_path", float_value(policy.treasury_policy_path));
    // Both drawdown keys come from one optional and so appear together, even when the returns are
    // still empty.
    if (const std::optional<DrawdownState> drawdown = drawdown_state(engine)) {
        map.put("fed_drawdown_returns", packed_value(drawdown->returns));
        map.put("fed_drawdown_mcap_prev", float_value(drawdown->mcap_prev));
    }
    if (is_set(p.policy_anticipation))
        map.put("policy_anticipation_priced", float_value(policy.policy_anticipation_priced));
    if (is_set(p.rate_intraday_live) && engine.rate_live_marks.has_value()) {
        const RateLiveMarks& marks = *engine.rate_live_marks;
        // Three flat yields followed by three projected ones, told apart by position: projected[0]
        // is at index 3.
        const std::array<double, 6> yields = {marks.flat[0],      marks.flat[1],
                                              marks.flat[2],      marks.projected[0],
                                              marks.projected[1], marks.projected[2]};
        map.put("rate_live_marks", float_list_value(yields));
    }
    // 0.0 is the neutral value and is left out. The test is numeric and not bitwise, so -0.0 is
    // left out as well.
    if (pending.pinned_vix_jump != 0.0)
        map.put("pinned_vix_jump", float_value(pending.pinned_vix_jump));
    // The neutral scale is 1.0, not 0.0, so a scale of 0.0 is written.
    if (policy.market_day_scale != 1.0)
        map.put("market_day_scale", float_value(policy.market_day_scale));
    // The mask bit decides, not the number, so a spread pinned at 0.0 is still carried. A mask of
    // 0x4001 passes and 0x0001 does not. Whenever this key is written the mask is nonzero, so
    // macro_pins_today has been written too.
    if ((pending.macro_pins_today & 0x4000) != 0)
        map.put("pinned_corporate_spread", float_value(pending.pinned_corporate_spread));
    map.put("nominal_output_base", float_value(policy.nominal_output_base));
    map.put("volume_state", float_value(vol.volume_state));
    map.put("universe_stress", float_value(vol.universe_stress));
    map.put("volume_idio", packed_value(tick.volume_idio));
    map.put("sector_variance", packed_value(vol.sector_variance));
    map.put("jump_excitation", packed_value(day.jump_excitation));
    if (carries_buyback_log_shares(p)) {
        map.put("buyback_log_shares",
                packed_value(per_company(engine, &TickStock::buyback_log_shares)));
    }
    if (carries_fair_value_offset(p)) {
        map.put("fair_value_offset",
                packed_value(per_company(engine, &TickStock::fair_value_offset)));
    }
    if (fair_value) map.put("opening_z", packed_value(day.opening_z));
    if (carries_opening_carry(p)) map.put("opening_carry", packed_value(day.opening_carry));
    if (dividends) map.put("dividend", packed_value(dividend_states(engine)));
    if (carries_earnings_key(p))
        map.put("earnings_key", int_or_uint_value(engine.generators.earnings_key));
    if (carries_earnings_withheld(p))
        map.put("earnings_withheld", packed_value(day.earnings_withheld));
    if (carries_night_market_factor(p))
        map.put("night_market_factor", float_value(vol.night_market_factor));
    // One condition covers the variance, the nested jump memory and both pending arrays, so these
    // keys are present or absent as a group.
    if (carries_idio_vol_state(p)) {
        map.put("idio_variance", packed_value(tick.idio_variance));
        // The two further per-name arrays of the state: the next close reads them.
        SnapshotMap memory;
        memory.put("last_jump", packed_value(day.idio_last_jump));
        memory.put("last_expected_variance", packed_value(day.idio_last_jump_variance));
        map.put("idio_jump_memory", dict_value(std::move(memory)));
        map.put("idio_jump_pending", packed_value(day.idio_jump_pending));
        map.put("idio_jump_var_pending", packed_value(day.idio_jump_var_pending));
    }
    map.put("sector_day_factor", packed_value(vol.sector_day_factor));
    map.put("sector_target_day", float_value(vol.sector_target_day));
    map.put("pending_jump", packed_value(loop.pending_jump));
    map.put("pending_overnight", packed_value(loop.pending_overnight));
    // An empty array means nothing is pending and gets no key, whereas pending_jump and
    // pending_overnight above are written even when empty.
    if (!loop.pending_fair_value.empty())
        map.put("pending_fair_value", packed_value(loop.pending_fair_value));
    if (dividends && !loop.pending_dividend.empty())
        map.put("pending_dividend", packed_value(loop.pending_dividend));
    map.put("session_news", news_list(engine));
    map.put("economy", dict_value(economy_map(engine)));
    map.put("central_bank", dict_value(central_bank_map(engine.central_bank)));
    map.put("day_count", int_value(loop.day_count));
    // With no instruments the whole rate map is left out, including its spread, last corporate
    // figure and closed flag.
    if (!engine.rates.instruments.empty()) map.put("rates", dict_value(rates_map(engine.rates)));
    if (!engine.book.is_pristine()) map.put("book", dict_value(book_map(engine.book)));
    // The two day counters are written only when they depart from the day the loop implies. With
    // day_count 5 and a closed market, the expected day is 4: a counter at 4 is omitted and one at
    // 7 is written.
    const std::int64_t expected = expected_day(loop);
    if (engine.days.current_day != expected)
        map.put("current_day", int_value(engine.days.current_day));
    if (engine.days.elapsed_days != expected)
        map.put("elapsed_days", int_value(engine.days.elapsed_days));
    map.put("session_tick", int_value(engine.tick_of_day()));
    // One changed field in one company is enough to write all three columns for the whole roster,
    // so the arrays stay in roster order without a list of which entries changed.
    if (fundamentals_changed(engine)) {
        FundamentalColumns columns = fundamentals(engine);
        SnapshotMap values;
        values.put("eps", packed_value(columns.eps));
        values.put("book_value_per_share", packed_value(columns.book_value_per_share));
        values.put("revenue_growth", packed_value(columns.revenue_growth));
        map.put("fundamentals", dict_value(std::move(values)));
    }
    // As with the fundamentals, a single difference writes the share count of every company.
    if (shares_changed(engine)) {
        std::vector<double> shares;
        shares.reserve(engine.roster.size());
        for (const TickCompany& company : engine.roster)
            shares.push_back(company.stock.shares_outstanding);
        map.put("shares_outstanding", packed_value(shares));
    }
    // The points alone decide: when they are 0.0, the half-life is dropped with them, whatever it
    // holds.
    if (policy.vix_target_premium.points != 0.0) {
        SnapshotMap premium;
        premium.put("points", float_value(policy.vix_target_premium.points));
        premium.put("half_life", float_value(policy.vix_target_premium.half_life));
        map.put("vix_target_premium", dict_value(std::move(premium)));
    }
    // Presence is taken from the optional and not from the number, so a floor of 0.0 is carried.
    if (policy.vix_target_floor.has_value())
        map.put("vix_target_floor", float_value(*policy.vix_target_floor));
    if (carries_garch_cascade(p)) map.put("garch_cascade", packed_value(garch_cascade(engine)));
    if (engine.population.has_value())
        map.put("population", dict_value(population_map(*engine.population)));
#ifndef NDEBUG
    // Every number written lies in its domain, so restore takes back whatever the engine
    // writes. A walk of the whole map: asserts-on builds only.
    if (const std::optional<DomainFault> fault = first_domain_fault(map, engine)) {
        // The message names the path and the number at fault. A null field means that no domain
        // covers that number, so adding a numeric key without giving it a domain stops an
        // asserts-on build here as soon as the key is written.
        const std::string what = "every number a snapshot carries lies in its domain: " +
                                 fault->path + " is " + render_number(fault->value) +
                                 (fault->field == nullptr ? ", a number without a domain" : "");
        fail_invariant(what.c_str(), __FILE__, __LINE__);
    }
#endif
    return map;
}

}  // namespace qv::snapshot
