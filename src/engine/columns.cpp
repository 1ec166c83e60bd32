/*
 * Moves engine state in and out one piece at a time. Column reads and writes both resolve a field
 * code to a pointer to member and then walk the roster in order, so position i of a vector is
 * company i in either direction. The draw functions instead go through one bounds-checked lookup
 * that yields a reference into the engine's own generators, so their edits act on the live stream.
 * Repositioning the streams discards patches and logs, so it has to come before installing them.
 */
#include "engine/columns.h"

#include "invariant.h"
#include "message_format.h"
#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qv {

namespace {

// Where a column lives in a company's price state: exactly one of the two is set.
struct ColumnSlot {
    double TickStock::*plain = nullptr;
    // NaN stands for an absent value on this side only; a NaN in a plain field is an ordinary
    // stored value.
    std::optional<double> TickStock::*optional = nullptr;
};

// Both column directions depend on this mapping, so a field must sit on the side matching its
// declared type in the price state. A new field code needs a case here as well as a name in
// COLUMN_FIELDS.
ColumnSlot slot_of(PriceField field) {
    switch (field) {
    case PriceField::price: return {.plain = &TickStock::price};
    case PriceField::previous_close: return {.plain = &TickStock::previous_close};
    case PriceField::open: return {.plain = &TickStock::open};
    case PriceField::high: return {.plain = &TickStock::high};
    case PriceField::low: return {.plain = &TickStock::low};
    case PriceField::volume: return {.plain = &TickStock::volume};
    case PriceField::market_cap: return {.plain = &TickStock::market_cap};
    case PriceField::mispricing_s: return {.optional = &TickStock::mispricing_s};
    case PriceField::maker_inventory: return {.optional = &TickStock::maker_inventory};
    case PriceField::garch_variance: return {.plain = &TickStock::garch_variance};
    case PriceField::previous_tick_price: return {.optional = &TickStock::previous_tick_price};
    case PriceField::mispricing_s_prev_close:
        return {.optional = &TickStock::mispricing_s_prev_close};
    case PriceField::mispricing_momentum: return {.optional = &TickStock::mispricing_momentum};
    case PriceField::last_daily_return: return {.optional = &TickStock::last_daily_return};
    case PriceField::avg_volume: return {.plain = &TickStock::avg_volume};
    case PriceField::beta: return {.optional = &TickStock::beta};
    case PriceField::short_interest: return {.plain = &TickStock::short_interest};
    case PriceField::float_shares: return {.plain = &TickStock::float_shares};
    }
    QV_ASSERT(false && "PriceField holds one of its eighteen codes");
    return {};
}

GameRng& stream_of(Engine& engine, DrawStream stream) {
    const auto id = static_cast<std::size_t>(stream);
    // Checked before indexing, so a code outside the enum's range throws instead of reaching past
    // the stream array.
    if (id >= DRAW_STREAM_COUNT) throw InternalFailure("unknown stream " + std::to_string(id));
    return engine.generators.streams[id];
}

}  // namespace

PriceField column_field(std::size_t index) {
    const std::optional<PriceField> field = parse_column(COLUMN_FIELDS[index]);
    if (!field) throw InternalFailure("COLUMN_FIELDS names columns");
    return *field;
}

std::vector<double> column(const Engine& engine, PriceField field) {
    const ColumnSlot slot = slot_of(field);
    std::vector<double> values;
    values.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        values.push_back(slot.plain != nullptr ? company.stock.*slot.plain
                                               : (company.stock.*slot.optional).value_or(NaN));
    }
    return values;
}

std::optional<Refusal> set_column(Engine& engine, PriceField field,
                                  std::span<const double> values) {
    const std::size_t n = engine.roster.size();
    // The count is checked before the first write, so a refusal never leaves the roster half
    // updated.
    if (values.size() != n) {
        return validation_refusal("expected " + std::to_string(n) + " values for " +
                                  std::to_string(n) + " companies, got " +
                                  std::to_string(values.size()));
    }
    const ColumnSlot slot = slot_of(field);
    for (std::size_t i = 0; i < n; ++i) {
        // Nothing derived is recomputed: writing price leaves market_cap, high and low as they
        // were. For an optional field such as beta, the values {1.2, NaN} store 1.2 for the first
        // company and clear the second, which is how the output of column() restores absences.
        TickStock& stock = engine.roster[i].stock;
        if (slot.plain != nullptr) {
            stock.*slot.plain = values[i];
        } else if (std::isnan(values[i])) {
            (stock.*slot.optional).reset();
        } else {
            stock.*slot.optional = values[i];
        }
    }
    return std::nullopt;
}

std::vector<std::string> ids(const Engine& engine) {
    std::vector<std::string> out;
    out.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) out.push_back(company.id);
    return out;
}

std::vector<std::string> rate_tickers(const Engine& engine) {
    std::vector<std::string> out;
    out.reserve(engine.rates.instruments.size());
    for (const RateInstrument& instrument : engine.rates.instruments)
        out.emplace_back(instrument.spec.ticker);
    return out;
}

bool is_rate_index(const Engine& engine, std::string_view ticker) {
    return std::ranges::any_of(engine.rates.instruments, [&](const RateInstrument& index) {
        return index.spec.ticker == ticker;
    });
}

void patch_draw(Engine& engine, DrawStream stream, DrawKind kind, std::uint64_t index,
                double value) {
    // Edits the stream's overlay in place, so patches on other draws survive, unlike
    // set_draw_overlay, which swaps the whole overlay.
    stream_of(engine, stream).ensure_overlay().insert_or_assign(kind, index, value);
}

void enable_draw_log(Engine& engine, DrawStream stream, std::int64_t from_day,
                     std::int64_t to_day) {
    GameRng& rng = stream_of(engine, stream);
    if (DrawLog* log = rng.log()) {
        // The window is a single interval, so gaps get filled: a log on days 3 to 5 asked to cover
        // 8 to 9 becomes 3 to 9, and days 6 and 7 are logged too.
        log->from_day = std::min(log->from_day, from_day);
        log->to_day = std::max(log->to_day, to_day);
        return;
    }
    rng.set_log(DrawLog{.records = {}, .from_day = from_day, .to_day = to_day});
}

void set_draw_overlay(Engine& engine, DrawStream stream, std::optional<DrawOverlay> overlay) {
    // An empty overlay is turned into an absent one, so both ways of asking for no patches leave
    // the stream in the same state.
    if (overlay.has_value() && overlay->empty()) overlay.reset();
    stream_of(engine, stream).set_overlay(std::move(overlay));
}

void set_rng_state(Engine& engine, const std::array<RngParts, DRAW_STREAM_COUNT>& positions) {
    // from_parts starts without overlay or log, at day 0, tag 0 and site unset.
    for (std::size_t id = 0; id < DRAW_STREAM_COUNT; ++id)
        engine.generators.streams[id] = GameRng::from_parts(positions[id]);
}

}  // namespace qv
