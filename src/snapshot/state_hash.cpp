/*
 * Flattens an engine's market state and the day-loop values into bytes and digests them. HashBytes
 * appends primitive encodings to a vector the caller owns; write_state_bytes fixes the sequence
 * and hands whole sections to the write_ helpers, which share that one writer. Few values carry a
 * label, so their meaning comes from their position: moving, adding or dropping a write changes
 * the digest. Optional sections are switched by model parameters or by a value being away from its
 * neutral state, and several of them open with a numeric marker or a text tag.
 * state_hash_with_pending runs the writer over a fresh buffer and hashes the result.
 */
#include "snapshot/state_hash.h"

#include "engine/close.h"
#include "engine/columns.h"
#include "engine/population_state.h"
#include "numeric.h"
#include "snapshot/keys.h"

#include <array>
#include <bit>
#include <limits>
#include <span>
#include <string>

namespace qv::snapshot {

namespace {

// Appends the encodings of the byte layout; multi-byte values big-endian.
class HashBytes {
public:
    // Holds a reference, so the vector must outlive the writer, and bytes already in it stay in
    // front of what is appended.
    explicit HashBytes(std::vector<std::uint8_t>& out) : out_(out) {}

    // I8: an integer's 64 bits.
    void i8(std::uint64_t value) {
        std::array<std::uint8_t, 8> bytes;
        // The first pass shifts by 56 and so takes the top byte: 0x0102 comes out as six zero
        // bytes, then 01 and 02.
        for (std::size_t k = 0; k < 8; ++k)
            bytes[k] = static_cast<std::uint8_t>(value >> (56 - 8 * k));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    // The cast keeps the two's complement bits, so -1 is written as eight ff bytes.
    void i8(std::int64_t value) { i8(static_cast<std::uint64_t>(value)); }
    // F: the double's bits, every NaN as the canonical one.
    void f(double value) { b(with_canonical_nan(value)); }
    // B: the double's bits with no NaN rule.
    void b(double value) { i8(std::bit_cast<std::uint64_t>(value)); }
    // IF: the integer converted to the nearest double, then F.
    void signed_if(std::int64_t value) { f(static_cast<double>(value)); }
    // A count written this way is a double, not an integer: 3 becomes the bits of 3.0, starting 40
    // 08. Integers up to 2^53 convert exactly.
    void unsigned_if(std::uint64_t value) { f(static_cast<double>(value)); }
    // Keeps the low 32 bits of the count, high byte first: 258 becomes 00 00 01 02.
    void n32(std::size_t count) {
        const auto value = static_cast<std::uint32_t>(count);
        for (int shift = 24; shift >= 0; shift -= 8)
            out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void boolean(bool value) { out_.push_back(value ? 1 : 0); }
    // The length goes first so that neighbouring texts cannot run together: "ab" then "c" gives
    // other bytes than "a" then "bc".
    void str(std::string_view text) {
        n32(text.size());
        out_.insert(out_.end(), text.begin(), text.end());
    }
    // Absent is the single byte 00, while a held 0.0 is 01 followed by eight zero bytes, so the
    // two stay distinct.
    void opt_f(const std::optional<double>& value) {
        boolean(value.has_value());
        if (value) f(*value);
    }
    // A marker is encoded like any other double; it announces an optional section by number.
    void marker(double m) { f(m); }
    // Fs: each value, no count.
    void fs(std::span<const double> values) {
        for (const double value : values) f(value);
    }
    // N32+Fs.
    void counted(std::span<const double> values) {
        n32(values.size());
        fs(values);
    }
    // A generator's held spare by its bits, or the canonical NaN when none is held.
    void spare(const std::optional<double>& value) {
        if (value) {
            b(*value);
        } else {
            f(std::numeric_limits<double>::quiet_NaN());
        }
    }
    // Lets a function that takes a plain buffer, such as hash_opt_str, append in sequence to the
    // same string.
    std::vector<std::uint8_t>& bytes() { return out_; }

private:
    std::vector<std::uint8_t>& out_;
};

// Writes the row count but not the width W, which the array type fixes.
template <std::size_t W>
void rows(HashBytes& h, const std::vector<std::array<double, W>>& table) {
    h.n32(table.size());
    for (const std::array<double, W>& row : table) h.fs(row);
}

void write_columns(HashBytes& h, const Engine& engine) {
    // Gathered per column, then written company by company.
    std::array<std::vector<double>, COLUMN_FIELDS.size()> columns;
    for (std::size_t c = 0; c < COLUMN_FIELDS.size(); ++c)
        columns[c] = column(engine, column_field(c));
    // Indexes columns by roster position, so a column must hold a value for each company. With two
    // companies the bytes are all columns of company 0, then all columns of company 1. No count is
    // written here; the roster size follows later.
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        for (const std::vector<double>& values : columns) h.f(values[i]);
    }
}

void write_economy(HashBytes& h, const Engine& engine) {
    const ModelParams& p = engine.params;
    const economy::EconomyState& e = engine.economy;
    // The table holds plain doubles only. Two values of other types are slotted in ahead of fixed
    // indices: the integer oil_last_opec_day and the optional market_pe. Reordering
    // ECONOMY_DOUBLES therefore moves bytes here as well.
    for (std::size_t i = 0; i < ECONOMY_DOUBLES.size(); ++i) {
        if (i == OIL_OPEC_DAY_BEFORE) h.i8(e.oil_last_opec_day);
        if (i == MARKET_PE_BEFORE) h.opt_f(e.market_pe);
        h.f(e.*ECONOMY_DOUBLES[i].member);
    }
    h.fs(e.gdp_trend);
    // Phases are hashed by name, so renumbering the enum leaves the bytes alone while renaming a
    // phase changes them.
    h.str(economy::cycle_phase_name(e.cycle_phase));
    // A section gated by a parameter adds no bytes when the parameter is unset, not even a
    // placeholder.
    if (is_set(p.cycle_nowcast_accuracy)) {
        h.fs(engine.cycle.nowcast_weights);
        const GameRng& rng = engine.generators.cycle_nowcast_rng;
        h.i8(rng.state());
        h.i8(rng.increment());
        h.spare(rng.spare());
        // The draw counts go through the double encoding, unlike the generator's two words above,
        // which keep their 64 bits as integers.
        h.unsigned_if(rng.uniforms());
        h.unsigned_if(rng.normals());
    }
    if (carries_cycle_history(p)) {
        h.n32(engine.cycle.cycle_history.size());
        for (const economy::CyclePhase phase : engine.cycle.cycle_history)
            h.str(economy::cycle_phase_name(phase));
    }
    if (is_set(p.unemployment_adjustment_half_life)) h.f(e.unemployment_impulse);
    if (is_set(p.gdp_publication_lag)) {
        const GdpPublication& g = engine.cycle.gdp_publication;
        h.f(g.published);
        h.i8(g.quarter);
        h.n32(g.count);
        h.f(g.sum);
        // The count before the pairs separates pending releases from the fields that follow; an
        // empty list still writes four zero bytes.
        h.n32(g.pending.size());
        for (const PendingGdp& pending : g.pending) {
            h.i8(pending.release_day);
            h.f(pending.figure);
        }
    }
    if (is_set(p.cycle_publication_lag_draw)) {
        const CyclePublication& c = engine.cycle.cycle_publication;
        // The key is written as a full 64-bit integer, since a double could not hold large keys
        // exactly.
        h.i8(c.key);
        h.str(economy::cycle_phase_name(c.published));
        h.str(economy::cycle_phase_name(c.last_true));
        h.i8(c.closes);
        h.i8(c.turns);
        h.n32(c.pending.size());
        for (const PendingPhase& pending : c.pending) {
            h.i8(pending.close);
            h.str(economy::cycle_phase_name(pending.phase));
        }
    }
    if (is_set(p.earnings_anticipation_drift_share)) {
        h.f(engine.cycle.anticipation_drift);
        h.f(engine.cycle.anticipation_raw);
    }
}

// Written unconditionally and without a tag, directly after the economy section.
void write_central_bank(HashBytes& h, const economy::CentralBankState& bank) {
    h.i8(bank.last_meeting_date);
    h.i8(bank.next_meeting_date);
    h.f(bank.target_inflation);
    h.f(bank.target_unemployment);
    h.boolean(bank.qe_active);
    h.f(bank.qe_monthly_purchases);
    h.f(bank.hawkish_dovish_score);
    h.str(economy::forward_guidance_name(bank.forward_guidance));
}

// Reached only when the book has instruments, so an engine without them gets neither the tag nor a
// zero count.
void write_rates(HashBytes& h, const RateBook& book) {
    h.str("rates");
    h.n32(book.instruments.size());
    for (const RateInstrument& r : book.instruments) {
        h.str(r.spec.ticker);
        // The 14 doubles carry no names or count; their order in this list is part of the layout.
        h.fs(std::array<double, 14>{r.level, r.marked_yield, r.price, r.previous_close, r.open,
                                    r.high, r.low, r.volume, r.avg_volume, r.units_outstanding,
                                    r.maker_inventory, r.day_carry, r.day_duration,
                                    r.day_convexity});
    }
    h.f(book.ig_spread);
    h.f(book.last_corporate);
    h.boolean(book.closed_since_open);
}

// Reached only when the book is not pristine. After the tag come both sequence counters and then
// counted lists, with empty lists still writing their zero count.
void write_book(HashBytes& h, const BookState& book) {
    h.str("book");
    h.i8(book.sequence);
    h.i8(book.fill_sequence);
    rows(h, book.taken);
    h.n32(book.orders.size());
    for (const AgentOrder& o : book.orders) {
        h.str(o.order_id);
        h.str(o.agent);
        h.str(o.ticker);
        h.str(side_name(o.side));
        h.f(o.limit_price);
        h.f(o.quantity);
        h.f(o.remaining);
        h.i8(o.sequence);
        h.str(rest_mode_name(o.mode));
    }
    h.n32(book.flows.size());
    for (const AgentFlow& flow : book.flows) {
        h.str(flow.agent);
        h.str(flow.ticker);
        h.f(flow.bought);
        h.f(flow.sold);
    }
    h.n32(book.fills.size());
    for (const AgentFill& fill : book.fills) {
        h.str(fill.agent);
        h.str(fill.order_id);
        h.str(fill.ticker);
        h.str(side_name(fill.side));
        h.f(fill.quantity);
        h.f(fill.price);
        h.str(liquidity_name(fill.liquidity));
        h.str(fill.counterparty);
        h.f(fill.reference);
        h.i8(fill.day);
        h.i8(fill.sequence);
    }
    h.n32(book.impacts.size());
    for (const AgentImpact& impact : book.impacts) {
        h.str(impact.agent);
        h.str(impact.ticker);
        h.f(impact.bought);
        h.f(impact.sold);
        h.f(impact.permanent);
        // The word is written only together with a value, so an impact without a transient part
        // goes straight from permanent to day.
        if (impact.transient.has_value()) {
            h.str("transient");
            h.f(*impact.transient);
        }
        h.i8(impact.day);
    }
    // An empty memory leaves neither a tag nor a count, unlike the lists above.
    if (!book.memory.empty()) {
        h.str("memory");
        rows(h, book.memory);
    }
}

// Tickers are written with their own count, then the run's numeric state as one counted run of
// doubles from to_flat.
void write_population(HashBytes& h, const PopulationRun& population) {
    h.str("population");
    h.str(population.fingerprint);
    h.n32(population.roster.size());
    for (const std::string& ticker : population.roster) h.str(ticker);
    h.counted(to_flat(population));
}

}  // namespace

void write_state_bytes(const Engine& engine, const DayLoop& loop, std::vector<std::uint8_t>& out) {
    const ModelParams& p = engine.params;
    const VolatilityStates& vol = engine.volatility;
    const PolicyMemory& policy = engine.policy;
    const PendingValues& pending = engine.pending;
    const TickColumns& tick = engine.names.tick;
    const DayColumns& day = engine.names.day;
    const economy::EconomyState& e = engine.economy;
    const std::size_t n = engine.roster.size();
    const bool fair_value = can_move_fair_value_level(p);
    HashBytes h(out);

    write_columns(h, engine);
    // Only the generators' positions go here; their draw counts and overlays come near the end,
    // after the day counter.
    for (const GameRng& rng : engine.generators.streams) {
        h.i8(rng.state());
        h.i8(rng.increment());
        h.spare(rng.spare());
    }
    // Also gives the length context for per-name blocks below that are written with fs and so have
    // no count of their own.
    h.n32(n);
    for (const TickCompany& company : engine.roster) h.str(company.id);
    h.str(engine.model_fingerprint());
    // Slots 0 to 9 are unconditional. Slots 10 and 11 are held back for the conditional blocks
    // below, as is slot 8 of the component rows.
    for (const FactorRow& row : tick.attribution)
        h.fs(std::span<const double>(row).first(10));
    for (const ComponentRow& row : tick.tick_components)
        h.fs(std::span<const double>(row).first(8));
    // NaN compares unequal to 0.0 and so counts as nonzero, while -0.0 counts as zero. An empty
    // table gives false.
    const auto any_nonzero = [](const auto& table, std::size_t slot) {
        for (const auto& row : table) {
            if (row[slot] != 0.0) return true;
        }
        return false;
    };
    // One nonzero value in either table brings in the extra slot of both, for all rows, so the two
    // are present or absent together.
    if (fair_value || any_nonzero(tick.attribution, 10) ||
        any_nonzero(tick.tick_components, 8)) {
        for (const FactorRow& row : tick.attribution) h.f(row[10]);
        for (const ComponentRow& row : tick.tick_components) h.f(row[8]);
    }
    // A nonzero slot is hashed even with the parameter unset, so a value left in the rows still
    // shows in the digest.
    if (is_set(p.dividend_payout_share) || any_nonzero(tick.attribution, 11)) {
        for (const FactorRow& row : tick.attribution) h.f(row[11]);
    }
    h.fs(tick.tick_fundamental);
    h.fs(tick.tick_anchor);
    for (const NoiseRow& row : tick.noise_parts) h.fs(row);
    h.fs(tick.noise_own_scale2);
    if (!tick.innovation_day.empty()) h.counted(tick.innovation_day);
    h.fs(tick.jump_move);
    h.boolean(loop.market_open);
    const market::MarketVarianceState& mv = vol.market_variance;
    // An absent smoothed_vix is written as -1.0, which keeps this block at six doubles.
    h.fs(std::array<double, 6>{mv.variance, mv.day_factor, mv.fast, mv.slow,
                               mv.previous_day_factor, mv.smoothed_vix.value_or(-1.0)});
    h.f(vol.volume_state);
    h.fs(tick.volume_idio);
    h.counted(vol.sector_variance);
    h.counted(day.jump_excitation);
    h.counted(vol.sector_day_factor);
    h.f(vol.sector_target_day);
    h.f(vol.universe_stress);
    h.f(pending.forced_flow_spent);
    h.f(vol.market_vol_log_level);
    h.f(vol.vix_log_level);
    if (is_set(p.vix_anchor_memory)) h.f(vol.vix_anchor_slow);
    if (is_set(p.market_vol_leverage)) h.f(mv.leverage_memory);
    // Needs both the parameter and a held value; with the parameter set but nothing held yet, no
    // bytes are written.
    if (is_set(p.market_vol_cycle_ratio) && vol.market_vol_cycle_log)
        h.f(*vol.market_vol_cycle_log);
    if (is_set(p.vix_stress_premium)) h.f(vol.vix_stress_memory);
    if (is_set(p.earnings_cycle_depth)) h.f(e.earnings_cycle);
    if (carries_vix_feedback(p)) h.f(e.vix_feedback);
    // An absent buyback_log_shares and one of 0.0 give the same bytes.
    if (carries_buyback_log_shares(p)) {
        for (const TickCompany& company : engine.roster)
            h.f(company.stock.buyback_log_shares.value_or(0.0));
    }
    if (carries_earnings_key(p)) h.i8(engine.generators.earnings_key);
    if (carries_earnings_withheld(p)) h.counted(day.earnings_withheld);
    if (carries_night_market_factor(p)) h.f(vol.night_market_factor);
    if (is_set(p.fed_put_gain)) {
        h.fs(std::array<double, 4>{e.intermeeting_return, e.fed_put, e.fed_put_owed,
                                   e.fed_put_mcap_prev});
    }
    if (carries_spread_equity_gap(p)) h.f(e.spread_equity_gap);
    if (carries_fair_value_offset(p)) {
        for (const TickCompany& company : engine.roster)
            h.f(company.stock.fair_value_offset.value_or(0.0));
    }
    // Uses the same flag as the slot 10 block above. opening_carry drops out entirely when empty,
    // whereas opening_z writes its count regardless.
    if (fair_value) {
        h.counted(day.opening_z);
        if (!day.opening_carry.empty()) h.counted(day.opening_carry);
    }
    if (is_set(p.dividend_payout_share)) h.fs(dividend_states(engine));
    if (carries_idio_vol_state(p)) {
        h.counted(tick.idio_variance);
        h.counted(day.idio_jump_pending);
        h.counted(day.idio_jump_var_pending);
        // Beyond the shared byte layout, kept by choice: the idio_jump_memory lists (last_jump,
        // then last_expected_variance), each a count and its values like the three above. Two
        // states that differ only in the jump memory run differently, so they must not hash
        // equal.
        h.counted(day.idio_last_jump);
        h.counted(day.idio_last_jump_variance);
    }
    h.boolean(engine.crisis.crisis_in_episode);
    h.signed_if(static_cast<std::int64_t>(engine.crisis.crisis_sessions_under));
    h.signed_if(engine.crisis.crisis_epicentre);
    // With no pin the value written is -2.0.
    h.signed_if(engine.crisis.crisis_epicentre_pin.value_or(-2));
    // A false flag writes nothing rather than 00, so the default state adds no byte.
    if (pending.vix_sets_variance_pending) h.boolean(true);
    // The pin mask follows the marker as a number, and the spread only when bit 14 is set: 0x4001
    // writes 7.0, 16385.0 and the spread, while 0x0001 stops after 1.0.
    if (pending.macro_pins_today != 0) {
        h.marker(7.0);
        h.unsigned_if(pending.macro_pins_today);
        if ((pending.macro_pins_today & 0x4000) != 0) h.f(pending.pinned_corporate_spread);
    }
    if (is_set(p.fed_stress_cut)) {
        h.marker(8.0);
        h.f(policy.fed_stress_vix_max);
    }
    if (is_set(p.fed_stress_hold)) {
        h.marker(10.0);
        h.f(policy.fed_stress_hold_age);
    }
    if (is_set(p.treasury_path_pricing)) {
        h.marker(11.0);
        h.f(policy.treasury_policy_path);
    }
    // Presence is decided inside drawdown_state. The window length is written as a double here,
    // not as the four-byte count used by counted.
    if (const std::optional<DrawdownState> drawdown = drawdown_state(engine)) {
        h.marker(32.0);
        h.unsigned_if(drawdown->returns.size());
        h.fs(drawdown->returns);
        h.f(drawdown->mcap_prev);
    }
    if (is_set(p.policy_anticipation)) {
        h.marker(31.0);
        h.f(policy.policy_anticipation_priced);
    }
    // Requires the parameter and existing live marks, so the section is absent until marks are
    // held.
    if (is_set(p.rate_intraday_live) && engine.rate_live_marks) {
        h.marker(9.0);
        h.fs(engine.rate_live_marks->flat);
        h.fs(engine.rate_live_marks->projected);
    }
    if (pending.pinned_vix_jump != 0.0) {
        h.marker(10.0);
        h.f(pending.pinned_vix_jump);
    }
    // A scale of exactly 1.0 is the neutral value and leaves no bytes.
    if (policy.market_day_scale != 1.0) {
        h.marker(12.0);
        h.f(policy.market_day_scale);
    }
    // These two lists write a count even when empty; the next two are skipped when empty.
    h.counted(loop.pending_jump);
    h.counted(loop.pending_overnight);
    if (!loop.pending_fair_value.empty()) h.counted(loop.pending_fair_value);
    if (!loop.pending_dividend.empty()) h.counted(loop.pending_dividend);
    h.f(policy.nominal_output_base);
    h.n32(pending.session_news.size());
    for (const market::NewsEvent& event : pending.session_news) {
        hash_opt_str(h.bytes(), event.ticker);
        hash_opt_str(h.bytes(), event.sector);
        h.opt_f(event.price_impact);
    }
    write_economy(h, engine);
    write_central_bank(h, engine.central_bank);
    h.n32(loop.day_count);
    for (const GameRng& rng : engine.generators.streams) {
        h.unsigned_if(rng.uniforms());
        h.unsigned_if(rng.normals());
    }
    // The total over all streams is needed before the entries, because they are written as one
    // list. A null overlay and an empty one both add zero.
    std::size_t patches = 0;
    for (const GameRng& rng : engine.generators.streams)
        patches += rng.overlay() != nullptr ? rng.overlay()->size() : 0;
    h.n32(patches);
    for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id) {
        const DrawOverlay* overlay = engine.generators.streams[id].overlay();
        if (overlay == nullptr) continue;
        for (const DrawOverlay::Entry& entry : *overlay) {
            // An entry takes 24 bytes: stream and kind at four each, index and value at eight
            // each. The stream number lets entries of different streams share the list.
            h.n32(id);
            h.n32(static_cast<std::size_t>(entry.kind));
            h.i8(entry.index);
            h.f(entry.value);
        }
    }
    if (!engine.rates.instruments.empty()) write_rates(h, engine.rates);
    if (!engine.book.is_pristine()) write_book(h, engine.book);
    // Day numbers are written only when they depart from the expected day. With day_count 5 and no
    // open day the expected value is 4: a current_day of 4 adds nothing, 5 adds the tag and the
    // number.
    const std::int64_t expected = expected_day(loop);
    if (engine.days.current_day != expected) {
        h.str("current_day");
        h.i8(engine.days.current_day);
    }
    if (engine.days.elapsed_days != expected) {
        h.str("elapsed_days");
        h.i8(engine.days.elapsed_days);
    }
    // One changed company brings in the whole roster's values. Absent figures become NaN, which f
    // writes in its canonical form.
    if (fundamentals_changed(engine)) {
        h.str("fundamentals");
        h.n32(n);
        for (const TickCompany& company : engine.roster) {
            h.f(company.eps.value_or(std::numeric_limits<double>::quiet_NaN()));
            h.f(company.book_value_per_share.value_or(std::numeric_limits<double>::quiet_NaN()));
            h.f(company.revenue_growth.value_or(std::numeric_limits<double>::quiet_NaN()));
        }
    }
    if (shares_changed(engine)) {
        h.str("shares_outstanding");
        h.n32(n);
        for (const TickCompany& company : engine.roster) h.f(company.stock.shares_outstanding);
    }
    // With zero points the half-life is not hashed either.
    if (policy.vix_target_premium.points != 0.0) {
        h.str("vix_target_premium");
        h.f(policy.vix_target_premium.points);
        h.f(policy.vix_target_premium.half_life);
    }
    // Tested by presence, not by value, so a floor of 0.0 is still written.
    if (policy.vix_target_floor) {
        h.str("vix_target_floor");
        h.f(*policy.vix_target_floor);
    }
    if (carries_garch_cascade(p)) {
        h.str("garch_cascade");
        h.counted(garch_cascade(engine));
    }
    if (engine.population) write_population(h, *engine.population);
}

// The reservation is 640 bytes per company plus 4096, so 100 companies reserve 68096 bytes. It is
// a capacity hint; a longer string just grows the vector.
Sha256Digest state_hash_with_pending(const Engine& engine, const DayLoop& loop) {
    std::vector<std::uint8_t> bytes;
    // Most of the string is eight bytes per per-name value: reserving for the columns and the
    // per-name rows up front saves most regrowth.
    bytes.reserve(4096 + 8 * 80 * engine.roster.size());
    write_state_bytes(engine, loop, bytes);
    return sha256(bytes);
}

// Wraps the caller's buffer in a temporary writer, so the bytes land directly after what is
// already there.
void hash_opt_str(std::vector<std::uint8_t>& buffer, std::optional<std::string_view> text) {
    HashBytes h(buffer);
    h.boolean(text.has_value());
    if (text) h.str(*text);
}

}  // namespace qv::snapshot
