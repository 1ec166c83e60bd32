#include "snapshot/domains.h"

#include "domain_bounds.h"
#include "message_format.h"
#include "numeric.h"
#include "rng.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv::snapshot {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The population's flat state opens with five header values (layout, names, depth, marker).
constexpr std::size_t POPULATION_HEADER_VALUES = 5;
// The table's name for the spread values of the detectors' cache inside population.state.
constexpr std::string_view POPULATION_SPREAD = "population.state (a detector's spread)";

// Domains by what a value is.
constexpr Domain finite(std::string_view rule = "finite") {
    return Domain{.low = -INF, .high = INF, .rule = rule};
}
constexpr Domain from_to(double low, double high, std::string_view rule) {
    return Domain{.low = low, .high = high, .rule = rule};
}
constexpr Domain above(double low, double high, std::string_view rule) {
    return Domain{.low = low, .high = high, .above_low = true, .rule = rule};
}
// The same bounds with NaN standing for none.
constexpr Domain or_none(Domain domain, std::string_view rule) {
    domain.nan_is_none = true;
    domain.rule = rule;
    return domain;
}
// The same bounds with 0 standing for none.
constexpr Domain or_zero(Domain domain, std::string_view rule) {
    domain.zero_too = true;
    domain.rule = rule;
    return domain;
}
constexpr Domain integer() { return Domain{.reading = Reading::integer, .rule = "an integer"}; }
constexpr Domain word() {
    return Domain{.reading = Reading::word, .rule = "a generator word (any bits)"};
}

constexpr Domain PRICE =
    from_to(SMALLEST_DIVISOR, LARGEST_AMOUNT, "from 10**-50 to 10**50 (dollars)");
constexpr Domain PRICE_OR_NONE =
    or_none(PRICE, "from 10**-50 to 10**50 (dollars), or NaN for none");
constexpr Domain AMOUNT = from_to(0.0, LARGEST_AMOUNT, "from 0 to 10**50");
constexpr Domain SIGNED_AMOUNT =
    from_to(-LARGEST_AMOUNT, LARGEST_AMOUNT, "from -10**50 to 10**50");
// A daily volume the model sizes by: 0 stands for none (the next measure is taken).
constexpr Domain SIZING_VOLUME = or_zero(from_to(SMALLEST_DIVISOR, LARGEST_AMOUNT, ""),
                                         "0 (none) or from 10**-50 to 10**50 (shares)");
// A market cap, one name's or a sum of them: a sum at 0 is no reading (the watches' first check).
constexpr Domain CAPITALISATION = from_to(0.0, LARGEST_MARKET_CAP, "from 0 to 10**100");
constexpr Domain LOG = from_to(-LARGEST_LOG, LARGEST_LOG, "from -100 to 100 (a log)");
constexpr Domain VARIANCE = from_to(0.0, LARGEST_VARIANCE, "from 0 to 10000 (a daily variance)");
constexpr Domain MULTIPLIER =
    from_to(0.0, LARGEST_VARIANCE, "from 0 to 10000 (a variance multiplier)");
constexpr Domain RATE =
    from_to(-LARGEST_RATE_POINTS, LARGEST_RATE_POINTS, "from -100 to 100 (percent)");
constexpr Domain SPREAD_YIELD = from_to(-LARGEST_SPREAD_YIELD_POINTS, LARGEST_SPREAD_YIELD_POINTS,
                                        "from -200 to 200 (percent)");
constexpr Domain VIX_POINTS = from_to(0.0, LARGEST_VIX, "from 0 to 1000000 (VIX points)");
constexpr Domain SIGNED_VIX_POINTS =
    from_to(-LARGEST_VIX, LARGEST_VIX, "from -1000000 to 1000000 (VIX points)");
constexpr Domain SHARE = from_to(0.0, 1.0, "from 0 to 1 (a share)");
constexpr Domain MEMORY_FLOW = from_to(-LARGEST_MEMORY_FLOW, LARGEST_MEMORY_FLOW,
                                       "from -10000 to 10000 (daily volumes)");
constexpr Domain SPARE = or_none(from_to(-LARGEST_SPARE_NORMAL, LARGEST_SPARE_NORMAL, ""),
                                 "from -7 to 7 (a held normal), or NaN for none");
constexpr Domain DRAW_COUNT = Domain{.reading = Reading::count,
                                     .low = 0.0,
                                     .high = static_cast<double>(LARGEST_DRAW_COUNT),
                                     .rule = "a whole number from 0 to 2**53"};
constexpr Domain LEVEL = above(0.0, LARGEST_LEVEL, "above 0 and at most 10**50");
constexpr Domain FINITE_OR_NONE = or_none(finite(), "finite, or NaN for none");
constexpr Domain LOG_OR_NONE = or_none(LOG, "from -100 to 100 (a log), or NaN for none");

// One entry per field (row 1), or one per position of a field's rows.
constexpr FieldDomain one(std::string_view path, Domain domain) {
    return FieldDomain{path, 1, 0, domain};
}
constexpr FieldDomain at(std::string_view path, std::uint8_t row, std::uint8_t position,
                         Domain domain) {
    return FieldDomain{path, row, position, domain};
}

// In the snapshot's write order. A field without a bound is one the model only adds to,
// compares or clamps.
constexpr auto FIELD_DOMAINS = std::to_array<FieldDomain>({
    one("state_schema", integer()),
    // Per company in roster order; an optional column holds NaN where the company has none.
    one("columns.price", PRICE),
    one("columns.previous_close", PRICE),
    one("columns.previous_tick_price", PRICE_OR_NONE),
    one("columns.open", PRICE),
    one("columns.high", PRICE),
    one("columns.low", PRICE),
    one("columns.volume", from_to(0.0, INF, "from 0 (shares)")),
    one("columns.avg_volume", SIZING_VOLUME),
    one("columns.market_cap", CAPITALISATION),
    // The mispricing is exponentiated and its momentum multiplied up: bounded like a log.
    one("columns.mispricing_s", LOG_OR_NONE),
    one("columns.mispricing_s_prev_close", LOG_OR_NONE),
    one("columns.mispricing_momentum", LOG_OR_NONE),
    one("columns.last_daily_return", FINITE_OR_NONE),
    one("columns.maker_inventory", FINITE_OR_NONE),
    one("columns.garch_variance", VARIANCE),
    one("columns.beta", or_none(from_to(-LARGEST_BETA, LARGEST_BETA, ""),
                                "from -100 to 100 (a market beta), or NaN for none")),
    one("columns.short_interest", AMOUNT),
    one("columns.float_shares", AMOUNT),
    // Per stream: state word, increment word, held spare normal.
    at("rng", 3, 0, word()),
    at("rng", 3, 1, word()),
    at("rng", 3, 2, SPARE),
    one("draw_counts", DRAW_COUNT),
    // Per patch: stream, kind, draw index, value.
    at("draw_overlay[]", 4, 0, integer()),
    at("draw_overlay[]", 4, 1, integer()),
    at("draw_overlay[]", 4, 2, integer()),
    at("draw_overlay[]", 4, 3,
       Domain{.reading = Reading::patched_draw,
              .rule = "a uniform from 0 to 1, or a finite normal"}),
    // The day's records, in logs.
    one("attribution", from_to(-LARGEST_LOG_RECORD, LARGEST_LOG_RECORD,
                               "from -10**100 to 10**100 (a log)")),
    one("tick_components", finite()),
    // The minute's fair value as computed: the price is held within its band and cap whatever
    // it is, and inf is a fair value past every price.
    one("tick_fundamental",
        Domain{.low = 0.0,
               .high = INF,
               .nan_is_none = true,
               .infinity_too = true,
               .rule = "from 0 (dollars), inf, or NaN before the day's first minute"}),
    one("tick_anchor", or_none(PRICE, "from 10**-50 to 10**50 (dollars), or NaN before the "
                                      "day's first minute")),
    one("noise_parts", finite()),
    one("noise_own_scale2", finite()),
    one("innovation_day", finite()),
    one("jump_move", finite()),
    // variance, day factor, fast and slow components, previous day's factor, smoothed VIX.
    at("market_variance", 6, 0,
       Domain{.low = 0.0,
              .high = LARGEST_VARIANCE,
              .above_low = true,
              .widening = Widening::flat_market,
              .rule = "above 0 and at most 10000 (the market factor's daily variance; 0 only "
                      "under a market_factor_sigma of 0)"}),
    at("market_variance", 6, 1, LOG),
    at("market_variance", 6, 2, VARIANCE),
    at("market_variance", 6, 3, VARIANCE),
    at("market_variance", 6, 4, finite()),
    at("market_variance", 6, 5,
       from_to(-INF, LARGEST_VIX, "at most 1000000 (VIX points; below 0 for none)")),
    one("forced_flow_spent", SIGNED_VIX_POINTS),
    one("market_vol_log_level", from_to(-LARGEST_LOG, LARGEST_LOG, "from -100 to 100")),
    one("vix_log_level", from_to(-LARGEST_LOG, LARGEST_LOG, "from -100 to 100")),
    one("vix_anchor",
        from_to(SMALLEST_VIX_ANCHOR, LARGEST_VIX, "from 0.01 to 1000000 (VIX points)")),
    one("vix_anchor_slow", finite()),
    one("market_vol_leverage_memory", finite()),
    one("market_vol_cycle_log", from_to(-INF, LARGEST_CYCLE_LOG, "at most 10")),
    one("vix_stress_memory", finite()),
    one("crisis_sessions_under", integer()),
    one("crisis_epicentre", integer()),
    one("crisis_epicentre_pin", integer()),
    one("macro_pins_today", integer()),
    // state word, increment word, held spare normal, uniforms and normals taken.
    at("cycle_nowcast_rng", 5, 0, word()),
    at("cycle_nowcast_rng", 5, 1, word()),
    at("cycle_nowcast_rng", 5, 2, SPARE),
    at("cycle_nowcast_rng", 5, 3, DRAW_COUNT),
    at("cycle_nowcast_rng", 5, 4, DRAW_COUNT),
    one("fed_stress_vix_max", VIX_POINTS),
    one("fed_stress_hold_age", finite()),
    one("treasury_policy_path", RATE),
    one("fed_drawdown_returns", finite()),
    one("fed_drawdown_mcap_prev", CAPITALISATION),
    one("policy_anticipation_priced", RATE),
    // The open's projection and the session's: 2-year, 10-year and corporate yields.
    at("rate_live_marks", 3, 0, RATE),
    at("rate_live_marks", 3, 1, RATE),
    at("rate_live_marks", 3, 2, SPREAD_YIELD),
    one("pinned_vix_jump", SIGNED_VIX_POINTS),
    one("market_day_scale",
        above(0.0, LARGEST_VARIANCE, "above 0 and at most 10000 (a variance multiplier)")),
    one("pinned_corporate_spread", RATE),
    one("nominal_output_base", from_to(SMALLEST_NOMINAL_OUTPUT_BASE, LARGEST_NOMINAL_OUTPUT_BASE,
                                       "from 10**-100 to 10**100")),
    one("volume_state", finite()),
    one("universe_stress", SIGNED_VIX_POINTS),
    one("volume_idio", finite()),
    one("sector_variance", MULTIPLIER),
    one("jump_excitation", finite()),
    one("buyback_log_shares", LOG),
    one("fair_value_offset",
        from_to(-LARGEST_SHIFTED_LOG, LARGEST_SHIFTED_LOG, "from -300 to 300 (a log)")),
    one("opening_z", finite()),
    one("opening_carry", FINITE_OR_NONE),
    // Per company: payout, target_yield, price_ema, amount, declared, accrual, paid_today; all
    // seven NaN where the company holds no dividend state. The target yield is eps x payout /
    // price, unclamped: any share of a price an eps within its domain gives. The amounts it
    // sets (a yield times a price) saturate at the largest amount.
    at("dividend", 7, 0, or_none(SHARE, "from 0 to 1 (a payout share), or NaN for none")),
    at("dividend", 7, 1,
       or_none(from_to(0.0, LARGEST_DIVIDEND_YIELD, ""),
               "from 0 to 10**100 (a yield), or NaN for none")),
    at("dividend", 7, 2, PRICE_OR_NONE),
    at("dividend", 7, 3, or_none(AMOUNT, "from 0 to 10**50 (dollars), or NaN for none")),
    at("dividend", 7, 4, or_none(SHARE, "from 0 to 1 (1 when declared), or NaN for none")),
    at("dividend", 7, 5, or_none(AMOUNT, "from 0 to 10**50 (dollars), or NaN for none")),
    at("dividend", 7, 6, or_none(AMOUNT, "from 0 to 10**50 (dollars), or NaN for none")),
    one("earnings_key", integer()),
    one("earnings_withheld", finite()),
    one("night_market_factor", finite()),
    one("idio_variance", MULTIPLIER),
    one("idio_jump_memory.last_jump", finite()),
    one("idio_jump_memory.last_expected_variance", VARIANCE),
    one("idio_jump_pending", finite()),
    one("idio_jump_var_pending", VARIANCE),
    one("sector_day_factor", finite()),
    one("sector_target_day", VARIANCE),
    // The binding's records of moves made between sessions, in logs.
    one("pending_jump", finite()),
    one("pending_overnight", finite()),
    one("pending_fair_value", finite()),
    one("pending_dividend", finite()),
    one("session_news[].price_impact", LOG),
    // The economy: rates and growth in percent, levels, indices and counts.
    one("economy.federal_funds_rate", RATE),
    one("economy.prime_rate", SPREAD_YIELD),
    one("economy.corporate_bond_yield", SPREAD_YIELD),
    one("economy.treasury_yield_10y", RATE),
    one("economy.treasury_yield_2y", RATE),
    one("economy.mortgage_rate_30y", SPREAD_YIELD),
    one("economy.cpi", LEVEL),
    one("economy.inflation_rate",
        Domain{.low = -LARGEST_RATE_POINTS,
               .high = LARGEST_RATE_POINTS,
               .widening = Widening::inflation_clamp,
               .rule = "from {low} to {high} (percent: -100 to 100, or this model's "
                       "inflation_floor and inflation_ceiling where wider)"}),
    one("economy.core_inflation", RATE),
    one("economy.gdp_growth", RATE),
    one("economy.gdp", LEVEL),
    one("economy.unemployment_rate", RATE),
    one("economy.jobs_created", finite()),
    one("economy.labor_force_participation", RATE),
    one("economy.usd_index", finite()),
    one("economy.oil_price", finite()),
    one("economy.gold_price", finite()),
    one("economy.copper_price", finite()),
    one("economy.housing_index", finite()),
    one("economy.home_starts_monthly", finite()),
    one("economy.housing_transaction_volume", finite()),
    one("economy.long_term_unemployment_rate", RATE),
    one("economy.structural_unemployment", RATE),
    one("economy.consumer_confidence", finite()),
    one("economy.business_confidence", finite()),
    one("economy.fear_greed_index", finite()),
    one("economy.vix",
        Domain{.low = 0.0,
               .high = LARGEST_VIX,
               .widening = Widening::vix_ceiling,
               .rule = "from 0 to {high} (VIX points: a million, or this model's vix_ceiling "
                       "where higher)"}),
    one("economy.tariff_rate", RATE),
    one("economy.trade_balance", finite()),
    one("economy.oil_inventory_level", finite()),
    one("economy.oil_last_opec_day", integer()),
    one("economy.wage_growth", RATE),
    one("economy.previous_day_market_return", finite()),
    one("economy.rolling_market_return_30d", finite()),
    one("economy.market_pe", finite()),
    one("economy.qe_pe_boost", finite()),
    one("economy.fiscal_stimulus", finite()),
    one("economy.government_debt_to_gdp", finite()),
    one("economy.months_in_current_phase", finite()),
    one("economy.phase_gdp_target", RATE),
    one("economy.recession_probability", finite()),
    one("economy.gdp_trend", finite()),
    one("economy.cycle_nowcast", SHARE),
    one("economy.unemployment_impulse", RATE),
    one("economy.gdp_publication.published", RATE),
    one("economy.gdp_publication.quarter", integer()),
    one("economy.gdp_publication.count", integer()),
    one("economy.gdp_publication.sum", finite()),
    one("economy.gdp_publication.pending_days", integer()),
    one("economy.gdp_publication.pending_values", RATE),
    one("economy.cycle_publication.key", integer()),
    one("economy.cycle_publication.closes", integer()),
    one("economy.cycle_publication.turns", integer()),
    one("economy.cycle_publication.pending_closes", integer()),
    one("economy.anticipation_drift", LOG),
    one("economy.anticipation_raw", LOG),
    one("economy.earnings_cycle", LOG),
    one("economy.vix_feedback", from_to(-LARGEST_VIX_EXCESS, LARGEST_VIX_EXCESS,
                                        "from -1000 to 1000 (a log VIX excess)")),
    one("economy.qe_assets_ratio", finite()),
    one("economy.intermeeting_return", finite()),
    one("economy.fed_put", finite()),
    one("economy.fed_put_owed", RATE),
    one("economy.fed_put_mcap_prev", CAPITALISATION),
    one("economy.spread_equity_gap", finite()),
    one("central_bank.last_meeting_date", integer()),
    one("central_bank.next_meeting_date", integer()),
    one("central_bank.target_inflation",
        from_to(SMALLEST_TARGET_INFLATION, LARGEST_RATE_POINTS, "from 0.01 to 100 (percent)")),
    one("central_bank.target_unemployment", RATE),
    one("central_bank.qe_monthly_purchases", finite()),
    // Each meeting clamps the score to [-1, 1].
    one("central_bank.hawkish_dovish_score", from_to(-1.0, 1.0, "from -1 to 1")),
    one("day_count", integer()),
    // Each rate index: its level and prices are index points, like a price.
    one("rates.instruments[].level", PRICE),
    one("rates.instruments[].marked_yield",
        from_to(-LARGEST_MARKED_YIELD, LARGEST_MARKED_YIELD, "from -4 to 4 (a fraction)")),
    one("rates.instruments[].price", PRICE),
    one("rates.instruments[].previous_close", PRICE),
    one("rates.instruments[].open", PRICE),
    one("rates.instruments[].high", PRICE),
    one("rates.instruments[].low", PRICE),
    // The day's volume adds each minute's background share of the average and the flow
    // handed in, and saturates at the largest amount.
    one("rates.instruments[].volume", AMOUNT),
    one("rates.instruments[].avg_volume", AMOUNT),
    one("rates.instruments[].units_outstanding", AMOUNT),
    // Finite is enough: the maker's mark reads its inventory over the inventory cap, clamped
    // to [-1, 1], and a minute adds at most two amounts to it; the day's return components
    // add a capped yield change's terms, and only the recorder reads them.
    one("rates.instruments[].maker_inventory", finite()),
    one("rates.instruments[].day_carry", finite()),
    one("rates.instruments[].day_duration", finite()),
    one("rates.instruments[].day_convexity", finite()),
    one("rates.ig_spread",
        from_to(-LARGEST_IG_SPREAD, LARGEST_IG_SPREAD, "from -3 to 3 (a fraction)")),
    one("rates.last_corporate", SPREAD_YIELD),
    // The agents' book: counters, the consumed depth and memory rows (shares and log moves),
    // the waiting orders, flows, fills and impacts.
    one("book.sequence", integer()),
    one("book.fill_sequence", integer()),
    one("book.taken", SIGNED_AMOUNT),
    one("book.orders[].limit_price", PRICE),
    one("book.orders[].quantity", AMOUNT),
    one("book.orders[].remaining", AMOUNT),
    one("book.orders[].sequence", integer()),
    at("book.flow[]", 4, 2, AMOUNT),
    at("book.flow[]", 4, 3, AMOUNT),
    one("book.fills[].quantity", AMOUNT),
    one("book.fills[].price", PRICE),
    one("book.fills[].reference", PRICE_OR_NONE),
    one("book.fills[].day", integer()),
    one("book.fills[].tick", integer()),
    one("book.fills[].sequence", integer()),
    one("book.impacts[].bought", AMOUNT),
    one("book.impacts[].sold", AMOUNT),
    one("book.impacts[].permanent", finite()),
    one("book.impacts[].transient", finite()),
    one("book.impacts[].day", integer()),
    one("book.impacts[].tick", integer()),
    // Per company: the fast and slow memories (flows in units of daily volume), the held
    // displacement (a log price move the next minutes add to the price), the impact cost
    // (quantities times log moves) and the flow not yet sent to the market (shares). Each step
    // that adds to one, the memory minute and a fill's netting, saturates it at these bounds.
    at("book.memory", 5, 0, MEMORY_FLOW),
    at("book.memory", 5, 1, MEMORY_FLOW),
    at("book.memory", 5, 2, LOG),
    at("book.memory", 5, 3, from_to(0.0, LARGEST_MARKET_CAP, "from 0 to 10**100")),
    at("book.memory", 5, 4, SIGNED_AMOUNT),
    one("current_day", integer()),
    one("elapsed_days", integer()),
    one("session_tick", integer()),
    one("fundamentals.eps",
        or_none(SIGNED_AMOUNT, "from -10**50 to 10**50 (dollars), or NaN for none")),
    one("fundamentals.book_value_per_share",
        or_none(SIGNED_AMOUNT, "from -10**50 to 10**50 (dollars), or NaN for none")),
    one("fundamentals.revenue_growth", FINITE_OR_NONE),
    one("shares_outstanding",
        above(0.0, LARGEST_AMOUNT, "above 0 and at most 10**50 (a share count)")),
    one("vix_target_premium.points", SIGNED_VIX_POINTS),
    // Sessions; 0 holds the premium until it is written again.
    one("vix_target_premium.half_life", from_to(0.0, INF, "0 (held) or above")),
    // Above 0, as the setter holds it: no floor is None, never 0.
    one("vix_target_floor", above(0.0, LARGEST_VIX, "above 0 and at most 1000000 (VIX points)")),
    one("garch_cascade", VARIANCE),
    // NaN where a value is not known yet.
    one("population.state",
        or_none(from_to(-LARGEST_POPULATION_VALUE, LARGEST_POPULATION_VALUE, ""),
                "from -10**150 to 10**150, or NaN where it is not known yet")),
    // A normalised spread: inf where a detector found no two-sided book to measure one on,
    // NaN before the first measure.
    one(POPULATION_SPREAD, Domain{.low = 0.0,
                                  .high = LARGEST_POPULATION_VALUE,
                                  .nan_is_none = true,
                                  .infinity_too = true,
                                  .rule = "from 0 to 10**150, inf where no spread is measured, "
                                          "or NaN before the first measure"}),
});

}  // namespace

// ---- Lookup ---------------------------------------------------------------------------------

namespace {

// The longest row a field has: a field's positions fit in a fixed array.
constexpr std::size_t LONGEST_ROW = 7;
static_assert(std::ranges::all_of(FIELD_DOMAINS,
                                  [](const FieldDomain& field) {
                                      return field.row >= 1 && field.row <= LONGEST_ROW &&
                                             field.at < field.row;
                                  }),
              "every entry gives a position of a row of at most LONGEST_ROW");

// Whether each field's entries stand together, so that a field is one run of the table.
constexpr bool fields_stand_together() {
    for (std::size_t i = 1; i < FIELD_DOMAINS.size(); ++i) {
        if (FIELD_DOMAINS[i].path == FIELD_DOMAINS[i - 1].path) continue;
        for (std::size_t j = 0; j + 1 < i; ++j) {
            if (FIELD_DOMAINS[j].path == FIELD_DOMAINS[i].path) return false;
        }
    }
    return true;
}
static_assert(fields_stand_together(), "a field's entries stand together in the table");

constexpr std::size_t NO_ENTRY = std::numeric_limits<std::size_t>::max();

// One field of the table: per position of its row, the index of its entry in the table.
struct TableField {
    std::string_view path;
    std::size_t row;
    std::array<std::size_t, LONGEST_ROW> entries;  // NO_ENTRY where the table holds none
};

// The table's fields in its own order, their indexes in byte order of the paths, and the
// entry of the detectors' spread: built once.
struct FieldIndex {
    std::vector<TableField> fields;
    std::vector<std::size_t> by_path;
    std::size_t spread_entry = NO_ENTRY;
};

const FieldIndex& field_index() {
    static const FieldIndex index = [] {
        FieldIndex out;
        for (std::size_t i = 0; i < FIELD_DOMAINS.size(); ++i) {
            const FieldDomain& entry = FIELD_DOMAINS[i];
            if (out.fields.empty() || out.fields.back().path != entry.path) {
                out.fields.push_back(TableField{entry.path, entry.row, {}});
                out.fields.back().entries.fill(NO_ENTRY);
            }
            std::size_t& at = out.fields.back().entries[entry.at];
            if (at == NO_ENTRY) at = i;
            if (entry.path == POPULATION_SPREAD) out.spread_entry = i;
        }
        for (std::size_t f = 0; f < out.fields.size(); ++f) out.by_path.push_back(f);
        std::sort(out.by_path.begin(), out.by_path.end(), [&out](std::size_t a, std::size_t b) {
            return out.fields[a].path < out.fields[b].path;
        });
        return out;
    }();
    return index;
}

// The field at `path`, or null. `hint`, the index of the field expected there, is tried
// first: a snapshot is written in the table's order.
const TableField* find_field(std::string_view path, std::size_t hint = NO_ENTRY) {
    const FieldIndex& index = field_index();
    if (hint < index.fields.size() && index.fields[hint].path == path) return &index.fields[hint];
    const auto found = std::lower_bound(
        index.by_path.begin(), index.by_path.end(), path,
        [&index](std::size_t field, std::string_view key) {
            return index.fields[field].path < key;
        });
    if (found == index.by_path.end() || index.fields[*found].path != path) return nullptr;
    return &index.fields[*found];
}

// The slots of population.state that hold the detectors' shared spread cache, (spread, slot
// key) per name after the header, the last prices and the close history: the spreads are the
// even ones from `first` to `end`. The cache is held with two or more detectors only.
struct SpreadSlots {
    std::size_t first = 0;
    std::size_t end = 0;

    bool holds(std::size_t slot) const {
        return slot >= first && slot < end && (slot - first) % 2 == 0;
    }
};

SpreadSlots spread_slots(const Engine& engine, std::string_view path) {
    if (path != "population.state" || !engine.population.has_value() ||
        engine.population->detector_count() < 2)
        return {};
    const PopulationRun& run = *engine.population;
    const std::size_t n = run.roster.size();
    const std::size_t first = POPULATION_HEADER_VALUES + n + n * run.width;
    return {first, first + 2 * n};
}

// The index of the entry of item or slot `slot` of `field` (null where the table holds none),
// with `spread` inside it; NO_ENTRY where the table gives none.
std::size_t entry_index(const TableField* field, const SpreadSlots& spread, std::size_t slot) {
    if (spread.holds(slot)) return field_index().spread_entry;
    if (field == nullptr) return NO_ENTRY;
    return field->entries[field->row == 1 ? 0 : slot % field->row];
}

const FieldDomain* entry_of(std::size_t index) {
    return index == NO_ENTRY ? nullptr : &FIELD_DOMAINS[index];
}

}  // namespace

std::span<const FieldDomain> field_domains() { return FIELD_DOMAINS; }

const FieldDomain* field_domain(std::string_view path, std::size_t slot) {
    return entry_of(entry_index(find_field(path), SpreadSlots{}, slot));
}

const FieldDomain* field_domain(const Engine& engine, std::string_view path, std::size_t slot) {
    return entry_of(entry_index(find_field(path), spread_slots(engine, path), slot));
}

Domain domain_on(const Domain& domain, const ModelParams& params) {
    Domain out = domain;
    switch (domain.widening) {
    case Widening::none: break;
    case Widening::vix_ceiling: out.high = num_max(domain.high, params.vix_ceiling); break;
    case Widening::inflation_clamp:
        out.low = num_min(domain.low, params.inflation_floor);
        out.high = num_max(domain.high, params.inflation_ceiling);
        break;
    case Widening::flat_market: out.zero_too = params.market_factor_sigma == 0.0; break;
    }
    return out;
}

bool is_within(const Domain& domain, double value) {
    switch (domain.reading) {
    case Reading::word:
    case Reading::integer: return true;
    case Reading::patched_draw: return std::isfinite(value);
    case Reading::count: return is_draw_count(value);
    case Reading::number: break;
    }
    // A NaN or +inf only where it has a meaning.
    if (std::isnan(value)) return domain.nan_is_none;
    if (std::isinf(value)) return value > 0.0 && domain.infinity_too;
    if (domain.zero_too && value == 0.0) return true;
    const bool above = domain.above_low ? value > domain.low : value >= domain.low;
    return above && value <= domain.high;
}

bool is_draw_count(double value) {
    if (!(value >= 0.0 && value <= static_cast<double>(LARGEST_DRAW_COUNT))) return false;
    // In range, the conversion is exact for a whole number and defined for any other.
    return static_cast<double>(static_cast<std::uint64_t>(value)) == value;
}

// ---- The walk -------------------------------------------------------------------------------

namespace {

// One entry's domain on an engine, and the values it holds by two comparisons alone: the
// finite ones from its low bound (above it where it says so) to its high one. The rest (NaN,
// infinities, a 0 that stands for none, a draw count) go to is_within.
struct Check {
    const FieldDomain* entry = nullptr;
    Domain domain;  // as the engine's model widens it
    double low = 1.0;
    double high = 0.0;

    Check() = default;
    Check(const FieldDomain& field, const ModelParams& params)
        : entry(&field), domain(domain_on(field.domain, params)) {
        const double largest = std::numeric_limits<double>::max();
        if (domain.reading == Reading::count) return;  // whole numbers only: no range
        if (domain.reading != Reading::number) {
            low = -largest;
            high = largest;
            return;
        }
        low = num_max(domain.above_low ? std::nextafter(domain.low, INF) : domain.low, -largest);
        high = num_min(domain.high, largest);
    }

    bool holds(double x) const { return (x >= low && x <= high) || is_within(domain, x); }
};

// The numbers of a snapshot in its own order, each against the domain of its path. The path of
// the value at hand is kept in one buffer, each field is looked up once for all of its numbers
// (the next field of the table first), and a number's own path ("columns.price[2]") is written
// only for a fault.
class DomainWalk {
public:
    explicit DomainWalk(const Engine& engine) : engine_(engine) {
        checks_.reserve(FIELD_DOMAINS.size());
        for (const FieldDomain& field : FIELD_DOMAINS) checks_.emplace_back(field, engine.params);
    }

    std::optional<DomainFault> map(const SnapshotMap& map) {
        const std::size_t mark = path_.size();
        for (const SnapshotEntry& entry : map.entries) {
            path_ += entry.key;
            std::optional<DomainFault> fault = value(entry.value);
            path_.resize(mark);
            if (fault) return fault;
        }
        return std::nullopt;
    }

private:
    // The field at `path_`, looked up once for all of its numbers.
    struct Field {
        const TableField* field;
        SpreadSlots spread;
    };

    // The field at path_; its successor in the table is the next one tried.
    Field look_up() {
        const TableField* field = find_field(path_, next_field_);
        if (field != nullptr)
            next_field_ = static_cast<std::size_t>(field - field_index().fields.data()) + 1;
        return {field, spread_slots(engine_, path_)};
    }

    // The check of item or slot `slot` of `field`: an entry's, or none_.
    const Check& check_at(const Field& field, std::size_t slot) const {
        const std::size_t index = entry_index(field.field, field.spread, slot);
        return index == NO_ENTRY ? none_ : checks_[index];
    }

    std::optional<DomainFault> value(const SnapshotValue& value) {
        switch (value.kind()) {
        case SnapshotKind::boolean:
        case SnapshotKind::integer:
        case SnapshotKind::unsigned_integer:
        case SnapshotKind::real: return number(value, look_up(), 0, false);
        case SnapshotKind::bytes: {
            const std::vector<std::uint8_t>& bytes =
                std::get<SnapshotValue::Bytes>(value.data).value;
            const Field field = look_up();
            // Each value read in place from its bytes.
            for (std::size_t k = 0; k < bytes.size() / 8; ++k) {
                const double x = f64_le_at(bytes, 8 * k);
                const Check& check = check_at(field, k);
                if (check.entry == nullptr || !check.holds(x))
                    return fault(x, check.entry, k, true);
            }
            return std::nullopt;
        }
        case SnapshotKind::dict: {
            path_ += '.';
            return map(std::get<SnapshotValue::Dict>(value.data).map);
        }
        case SnapshotKind::list:
        case SnapshotKind::tuple: return items(*value.items());
        default: return std::nullopt;
        }
    }

    // A list's items: records (maps, or tuples of mixed items) each at "{path}[]", or numbers
    // at "{path}[k]".
    std::optional<DomainFault> items(const std::vector<SnapshotValue>& items) {
        const std::size_t mark = path_.size();
        std::optional<Field> numbers;  // the list's own, at its first number
        std::optional<Field> tuples;   // its tuple records', at the first
        for (std::size_t k = 0; k < items.size(); ++k) {
            const SnapshotValue& item = items[k];
            std::optional<DomainFault> found;
            if (item.kind() == SnapshotKind::dict) {
                path_ += "[].";
                found = map(std::get<SnapshotValue::Dict>(item.data).map);
            } else if (const std::vector<SnapshotValue>* inner = item.items()) {
                path_ += "[]";
                if (!tuples) tuples = look_up();
                found = record(*inner, *tuples);
            } else if (item.number()) {
                if (!numbers) numbers = look_up();
                found = number(item, *numbers, k, true);
            }
            path_.resize(mark);
            if (found) return found;
        }
        return std::nullopt;
    }

    // The items of one tuple record ("draw_overlay[]", "book.flow[]"): texts and numbers.
    std::optional<DomainFault> record(const std::vector<SnapshotValue>& items,
                                      const Field& field) {
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].kind() == SnapshotKind::text) continue;
            if (auto found = number(items[k], field, k, true, &items)) return found;
        }
        return std::nullopt;
    }

    // Item or slot `slot` of the field at hand; `indexed` where its path names the slot.
    std::optional<DomainFault> number(const SnapshotValue& value, const Field& field,
                                      std::size_t slot, bool indexed,
                                      const std::vector<SnapshotValue>* siblings = nullptr) {
        const std::optional<double> x = value.number();
        if (!x) return std::nullopt;
        const Check& check = check_at(field, slot);
        // A Bool is a number only where the table says so: market_open is not one.
        if (check.entry == nullptr && value.kind() == SnapshotKind::boolean) return std::nullopt;
        if (check.entry != nullptr && check.holds(*x) &&
            is_within_patch(check.domain, *x, siblings))
            return std::nullopt;
        return fault(*x, check.entry, slot, indexed);
    }

    // A patched uniform lies from 0 to 1: the entry's kind (item 1) says which it is.
    static bool is_within_patch(const Domain& domain, double x,
                                const std::vector<SnapshotValue>* siblings) {
        if (domain.reading != Reading::patched_draw || siblings == nullptr ||
            siblings->size() <= 1 || (*siblings)[1].number() != 0.0)
            return true;
        return x >= 0.0 && x <= 1.0;
    }

    DomainFault fault(double x, const FieldDomain* field, std::size_t slot, bool indexed) const {
        std::string path = path_;
        if (indexed) path.append("[").append(std::to_string(slot)).append("]");
        return DomainFault{std::move(path), x, field};
    }

    const Engine& engine_;
    std::vector<Check> checks_;  // one per entry of the table, in its order
    const Check none_{};         // where the table holds no entry
    std::string path_;           // the path of the value at hand, as refusals name it
    std::size_t next_field_ = 0;  // the table's field after the last one looked up
};

// The rule with "{low}" and "{high}" replaced by the bounds.
std::string rendered_rule(const Domain& domain) {
    std::string rule(domain.rule);
    for (const auto& [mark, bound] : {std::pair{std::string_view("{low}"), domain.low},
                                      std::pair{std::string_view("{high}"), domain.high}}) {
        const std::size_t at = rule.find(mark);
        if (at != std::string::npos) rule.replace(at, mark.size(), render_number(bound));
    }
    return rule;
}

}  // namespace

std::optional<DomainFault> first_domain_fault(const SnapshotMap& snapshot, const Engine& engine) {
    return DomainWalk(engine).map(snapshot);
}

SnapshotError domain_refusal(const DomainFault& fault, const ModelParams& params) {
    QV_ASSERT(fault.field != nullptr);
    const Domain domain = domain_on(fault.field->domain, params);
    // A non-finite value the domain gives no meaning is refused as not finite; one beside a
    // NaN that means none, by the rule that says so.
    if (!std::isfinite(fault.value) && !domain.nan_is_none && !domain.infinity_too &&
        domain.reading == Reading::number)
        return not_finite_refusal(fault.path, fault.value);
    return outside_domain(fault.path, rendered_rule(domain), fault.value);
}

}  // namespace qv::snapshot
