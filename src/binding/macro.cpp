/*
 * Pins macro series on request, reports the economy's figures and sets the VIX target's floor and
 * premium. A pin runs in a fixed order: the whole call is checked, the published marks are taken,
 * the call is logged, and then the economy is written, followed by the values that depend on it.
 * The economy holds rates in percent while callers use fractions, so writes multiply by 100 and
 * readers divide by it. A bit mask in the engine's pending state notes which series were pinned
 * today. The setters also check, log and then write.
 */
#include "binding/macro.h"

#include "binding/carried_domain.h"
#include "binding/record.h"
#include "domain_bounds.h"
#include "economy/daily.h"
#include "economy/daily_inputs.h"
#include "economy/publication.h"
#include "economy/repricing.h"
#include "engine/close.h"
#include "engine/macro.h"
#include "engine/setters.h"
#include "fair_value.h"
#include "market/index_var.h"
#include "message_format.h"
#include "numeric.h"
#include "params.h"
#include "portable_math.h"
#include "sectors.h"
#include "units.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace qv::binding {

namespace {

using economy::MacroPin;
using economy::pin_bit;

// A numeric keyword's value and the bit its pin sets.
struct SeriesPin {
    const std::optional<double>* value;
    MacroPin pin;
};

// ---- Checks ----

std::string vix_range_tail(double ceiling) {
    return render_number(ceiling) +
           ", the highest vix_ceiling of this model and the default preset";
}

// The ceiling a pinned VIX may reach: the larger of this model's and the default preset's.
double pinned_vix_ceiling(const ModelParams& params) {
    static const double default_ceiling = ModelParams::preset(DEFAULT_PRESET)->vix_ceiling;
    // With a model ceiling of 60 and a default of 80, a pin of 70 passes; with 90 and 80, anything
    // up to 90 does.
    return num_max(params.vix_ceiling, default_ceiling);
}

// Checks run from top to bottom and the first failure is the one reported. The engine is const
// here, so a refusal leaves it as it was.
std::optional<Refusal> check_pins(const Engine& engine, const MacroPinCall& call) {
    if (const auto& s = call.corporate_spread;
        s && !(std::isfinite(*s) && *s >= 0.0 && *s <= 0.2)) {
        return validation_refusal("corporate_spread must be a fraction in [0, 0.2], got " +
                                  render_number(*s));
    }
    // Both keywords end up in the economy's one corporate yield field, so a call giving both would
    // ask for two values at once.
    if (call.corporate_spread && call.corporate_bond_yield) {
        return validation_refusal(
            "pin the corporate yield's level or its spread over the 10-year, not both in one call");
    }
    const std::array<std::pair<std::string_view, const std::optional<double>*>, 8> rates{{
        {"federal_funds_rate", &call.federal_funds_rate},
        {"corporate_bond_yield", &call.corporate_bond_yield},
        {"inflation_rate", &call.inflation_rate},
        {"gdp_growth", &call.gdp_growth},
        {"unemployment_rate", &call.unemployment_rate},
        {"tariff_rate", &call.tariff_rate},
        {"treasury_yield_2y", &call.treasury_yield_2y},
        {"treasury_yield_10y", &call.treasury_yield_10y},
    }};
    for (const auto& [name, value] : rates) {
        if (!*value) continue;
        const Outcome<double> checked = units::check_rate(name, **value);
        if (!checked) return checked.refusal();
    }
    // These are levels, not rates, so they skip the rate check and need only be finite. The VIX
    // alone gets a range as well, and its comparisons below can rely on it not being NaN.
    const std::array<std::pair<std::string_view, const std::optional<double>*>, 4> levels{{
        {"vix", &call.vix},
        {"qe_pe_boost", &call.qe_pe_boost},
        {"qe_assets_ratio", &call.qe_assets_ratio},
        {"fear_greed_index", &call.fear_greed_index},
    }};
    for (const auto& [name, value] : levels) {
        if (*value && !std::isfinite(**value)) {
            return validation_refusal(not_finite_text(name, **value));
        }
    }
    if (call.vix) {
        const double vix = *call.vix;
        const double ceiling = pinned_vix_ceiling(engine.params);
        if (vix < 0.0) {
            return validation_refusal("vix cannot be negative, got " + render_number(vix) +
                                      ". It is the index level, such as 20, above 0 and at most " +
                                      vix_range_tail(ceiling) + ".");
        }
        // Zero is refused here, negatives having had their own message above; the ceiling itself
        // is accepted.
        if (!(vix > 0.0) || vix > ceiling) {
            return validation_refusal("vix must be above 0 and at most " + vix_range_tail(ceiling) +
                                      ", got " + render_number(vix) +
                                      ". A level past it is one no shipped chain produces, and a "
                                      "pin there prices the market off it.");
        }
    }
    if (const auto& oil = call.oil_price; oil && !(std::isfinite(*oil) && *oil > 0.0)) {
        return validation_refusal("oil_price must be finite and positive, got " +
                                  render_number(*oil) +
                                  ". It is a price in dollars, as macro_fields reports it, not a "
                                  "fraction or a multiplier.");
    }
    // The word none is valid though it is no sector's key, so it is let through before the lookup
    // and heads the list of valid keys.
    if (const auto& e = call.epicentre; e && *e != "none" && !sectors::index_of(*e)) {
        std::string keys = "none";
        for (const SectorSpec& sector : SECTORS) keys += ", " + std::string(sector.key);
        return validation_refusal("unknown epicentre " + quote_name(*e) + ". Valid: " + keys);
    }
    if (call.cycle && !economy::cycle_phase_from_name(*call.cycle)) {
        return validation_refusal("unknown cycle " + quote_name(*call.cycle) +
                                  ". Valid: expansion, peak, contraction, trough, recovery");
    }
    return std::nullopt;
}

// ---- The write ----

log_entry::PinMacro pin_entry(const MacroPinCall& call) {
    // Values go into the log as the caller gave them, with rates still fractions and the spread
    // not yet clamped. A keyword left out of the call adds no field.
    const std::array<std::pair<const char*, const std::optional<double>*>, 14> fields{{
        {"vix", &call.vix},
        {"federal_funds_rate", &call.federal_funds_rate},
        {"corporate_bond_yield", &call.corporate_bond_yield},
        {"inflation_rate", &call.inflation_rate},
        {"qe_pe_boost", &call.qe_pe_boost},
        {"qe_assets_ratio", &call.qe_assets_ratio},
        {"fear_greed_index", &call.fear_greed_index},
        {"gdp_growth", &call.gdp_growth},
        {"unemployment_rate", &call.unemployment_rate},
        {"tariff_rate", &call.tariff_rate},
        {"oil_price", &call.oil_price},
        {"treasury_yield_2y", &call.treasury_yield_2y},
        {"treasury_yield_10y", &call.treasury_yield_10y},
        {"corporate_spread", &call.corporate_spread},
    }};
    log_entry::PinMacro entry;
    entry.cycle = call.cycle;
    entry.epicentre = call.epicentre;
    entry.vix_sets_variance = call.vix_sets_variance;
    for (const auto& [name, value] : fields) {
        if (*value) entry.fields.emplace_back(name, **value);
    }
    return entry;
}

// The numeric series in the keyword table's order; rates are written in percent.
void write_series(economy::EconomyState& e, const MacroPinCall& call) {
    // An absent keyword leaves its field alone. A rate of 0.045 is stored as 4.5, while a level
    // such as a VIX of 20 is stored unchanged.
    const auto put = [](double& field, const std::optional<double>& value, double scale) {
        if (value) field = *value * scale;
    };
    put(e.vix, call.vix, 1.0);
    put(e.federal_funds_rate, call.federal_funds_rate, 100.0);
    put(e.corporate_bond_yield, call.corporate_bond_yield, 100.0);
    put(e.inflation_rate, call.inflation_rate, 100.0);
    put(e.qe_pe_boost, call.qe_pe_boost, 1.0);
    put(e.qe_assets_ratio, call.qe_assets_ratio, 1.0);
    put(e.fear_greed_index, call.fear_greed_index, 1.0);
    put(e.gdp_growth, call.gdp_growth, 100.0);
    put(e.unemployment_rate, call.unemployment_rate, 100.0);
    put(e.tariff_rate, call.tariff_rate, 100.0);
    put(e.oil_price, call.oil_price, 1.0);
    put(e.treasury_yield_2y, call.treasury_yield_2y, 100.0);
    put(e.treasury_yield_10y, call.treasury_yield_10y, 100.0);
}

// The rate book's corporate spread taken from the economy's corporate yield as it now stands.
void refresh_corporate_spread(Engine& engine) {
    // The spread belongs to the rate book, so with no rate index listed there is nothing to
    // refresh.
    if (engine.rates.instruments.empty()) return;
    const economy::EconomyState& e = engine.economy;
    // The yields are in percent and the spread is a fraction: a corporate yield of 6 over a
    // 10-year of 4 gives 0.02. The yield kept on the next line stays in percent, because curve
    // compares it with the live field to decide whether this spread still applies.
    engine.rates.ig_spread = e.corporate_bond_yield / 100.0 - e.treasury_yield_10y / 100.0;
    engine.rates.last_corporate = e.corporate_bond_yield;
}

void pin_corporate(Engine& engine, const MacroPinCall& call) {
    std::uint16_t& mask = engine.pending.macro_pins_today;
    const ModelParams& p = engine.params;
    if (call.corporate_spread) {
        // Converted to percentage points and held between 0.8 and 6. A pin of 0.02 becomes 2,
        // which over a 10-year of 4.2 makes the yield 6.2; a pin of 0.001 is raised from 0.1 to
        // 0.8, and the highest accepted pin, 0.2, is lowered from 20 to 6.
        const double s = num_min(num_max(*call.corporate_spread * 100.0, 0.8), 6.0);
        engine.pending.pinned_corporate_spread = s;
        engine.economy.corporate_bond_yield = s + engine.economy.treasury_yield_10y;
        // The level's bit and the spread's bit exclude each other, so the one is cleared as the
        // other is set, and the later pin of the day wins.
        mask = static_cast<std::uint16_t>((mask & ~pin_bit(MacroPin::corporate_bond_yield)) |
                                          pin_bit(MacroPin::corporate_spread));
    } else if (call.corporate_bond_yield) {
        // A level pinned after today's spread pin replaces it, so the spread's bit goes
        // whatever the dials; the level's own bit is set only where a dial reads it tomorrow.
        mask = static_cast<std::uint16_t>(mask & ~pin_bit(MacroPin::corporate_spread));
        if (p.macro_pins_hold != 0.0 || p.corporate_yield_daily != 0.0) {
            mask |= pin_bit(MacroPin::corporate_bond_yield);
        }
    } else {
        return;
    }
    refresh_corporate_spread(engine);
}

// The pinned VIX fed through to the fair-value discount and, while the corporate yield moves
// daily and is not pinned itself, to the corporate yield.
void pin_vix(Engine& engine, double vix, double vix_before, std::uint16_t allowed) {
    const ModelParams& p = engine.params;
    std::uint16_t& mask = engine.pending.macro_pins_today;
    // The bit is set only when the model's dials let the next day read a VIX pin; the effects
    // below do not depend on it.
    if ((allowed & pin_bit(MacroPin::vix)) != 0) mask |= pin_bit(MacroPin::vix);
    if (p.vix_stress_premium != 0.0) engine.volatility.vix_stress_memory = 0.0;

    const double f = p.pinned_vix_feedback;
    const double d = p.fair_value_vix_discount;
    // With any of these dials at zero the function ends here, so the corporate yield step further
    // down is skipped too.
    if (f == 0.0 || d == 0.0 || p.fair_value_vix_half_life == 0.0) return;
    economy::EconomyState& e = engine.economy;
    const double old = e.vix_feedback;
    double x = vix_excess(p.fair_value_vix_knee, vix);
    const double c = p.pinned_vix_calm_share;
    const double knee = p.pinned_vix_calm_knee;
    // Above the calm knee the excess is at least c times the log of vix over knee. With c = 0.5, a
    // knee of 15 and a VIX of 30 that is 0.5 × 0.693 = 0.347, used when the plain excess is
    // smaller. Requiring a positive knee keeps the division valid.
    if (c != 0.0 && knee > 0.0 && vix > knee) x = num_max(x, c * math::log(vix / knee));
    // Moves the share f of the way from the old feedback to the new excess: old 0.1, x 0.5 and f
    // 0.5 give 0.3. At f = 1 the excess is taken directly, without rounding through the old value.
    double t = f == 1.0 ? x : old + f * (x - old);
    // The cap stops repeated pins of one level from creeping towards the full excess. With old
    // 0.1, x 0.5 and f 0.5 the 0.3 from above is cut to f × x = 0.25, and a second pin stays at
    // 0.25. A feedback already higher than that is not pulled down by the cap, only kept from
    // rising.
    if (p.pinned_vix_priced_cap != 0.0) t = num_min(t, num_max(old, f * x));
    // Held at their bounds: a VIX past a million points under a model's higher ceiling gives a
    // larger excess, and many pins in a day add up their jumps.
    t = saturated(t, -LARGEST_VIX_EXCESS, LARGEST_VIX_EXCESS);
    e.vix_feedback = t;
    if (p.pinned_vix_variance_share != 0.0) {
        // Uses t after the cap and the bounds, so the jump matches the change really stored. With
        // d = 0.2 and a move from 0.1 to 0.25 it grows by 0.03, and a later pin that lowers the
        // feedback takes some of it back.
        engine.pending.pinned_vix_jump = saturated(engine.pending.pinned_vix_jump + d * (t - old),
                                                   -LARGEST_VIX, LARGEST_VIX);
    }

    const std::uint16_t corporate =
        pin_bit(MacroPin::corporate_bond_yield) | pin_bit(MacroPin::corporate_spread);
    // The mask already holds this call's corporate pin, because apply_pins runs pin_corporate
    // first, along with pins from earlier calls today. Either kind keeps the yield where it was
    // put; reversing the two calls would let the VIX move shift a yield pinned in the same call.
    if (p.macro_pins_hold == 0.0 || p.corporate_yield_daily == 0.0 || (mask & corporate) != 0) {
        return;
    }
    // With nowcasting and the cycle blend both off the priced multiplier is the phase's own.
    const double m = economy::priced_spread_multiplier(engine, e.cycle_phase);
    const double cut = p.corporate_spread_vix_cut;
    // Percentage points of yield for each point of VIX. With m = 1.5 and no cut it is 0.03, so a
    // VIX going from 20 to 30 adds 0.3; a cut of 0.5 halves that.
    const double k = cut != 0.0 ? m * (1.0 - cut) * 0.02 : m * 0.02;
    // A falling VIX lowers the yield, but not below 0.8 points over the 10-year, the same least
    // spread that pin_corporate allows.
    e.corporate_bond_yield =
        num_max(e.corporate_bond_yield + (vix - vix_before) * k, e.treasury_yield_10y + 0.8);
    refresh_corporate_spread(engine);
}

// Writes the checked pins; `marks` are the published macro marks taken before any write.
void apply_pins(Engine& engine, const MacroPinCall& call,
                const std::optional<std::vector<double>>& marks) {
    const ModelParams& p = engine.params;
    // Must be read before write_series replaces it, since pin_vix scales the corporate yield's
    // move by the change in the VIX.
    const double vix_before = engine.economy.vix;
    const std::uint16_t allowed = pins_read_next_day(p);
    std::uint16_t& mask = engine.pending.macro_pins_today;

    write_series(engine.economy, call);
    // The checks found the phase's name, so a given cycle always names one.
    const bool pins_cycle = call.cycle.has_value();
    const economy::CyclePhase phase =
        pins_cycle
            ? economy::cycle_phase_from_name(*call.cycle).value_or(engine.economy.cycle_phase)
            : engine.economy.cycle_phase;
    if (pins_cycle) {
        // Compared before the phase is overwritten: while pins hold, a new phase starts its month
        // count from zero, and pinning the current phase again leaves the count running.
        if (p.macro_pins_hold != 0.0 && phase != engine.economy.cycle_phase) {
            engine.economy.months_in_current_phase = 0.0;
        }
        engine.economy.cycle_phase = phase;
    }
    // Has to follow write_series, because a spread pin is added to the 10-year yield and this same
    // call may have just changed that.
    pin_corporate(engine, call);
    if (call.epicentre) {
        const std::optional<std::size_t> sector = sectors::index_of(*call.epicentre);
        // The word none has no sector index and is stored as -1; check_pins has already refused
        // any other unknown text.
        engine.crisis.crisis_epicentre_pin = sector ? static_cast<std::int32_t>(*sector) : -1;
    }
    // This only ever turns the flag on, so a later call without it does not cancel an earlier
    // request.
    if (call.vix_sets_variance) engine.pending.vix_sets_variance_pending = true;
    if (call.vix) pin_vix(engine, *call.vix, vix_before, allowed);

    if (pins_cycle) mask |= allowed & pin_bit(MacroPin::cycle);
    // The VIX and both corporate keywords are not in this list because pin_vix and pin_corporate
    // handle their bits. A series outside the allowed mask is still written to the economy but
    // leaves no bit.
    for (const SeriesPin& series : {
             SeriesPin{&call.treasury_yield_10y, MacroPin::treasury_yield_10y},
             SeriesPin{&call.treasury_yield_2y, MacroPin::treasury_yield_2y},
             SeriesPin{&call.federal_funds_rate, MacroPin::federal_funds_rate},
             SeriesPin{&call.inflation_rate, MacroPin::inflation_rate},
             SeriesPin{&call.gdp_growth, MacroPin::gdp_growth},
             SeriesPin{&call.unemployment_rate, MacroPin::unemployment_rate},
             SeriesPin{&call.fear_greed_index, MacroPin::fear_greed_index},
             SeriesPin{&call.oil_price, MacroPin::oil_price},
             SeriesPin{&call.qe_pe_boost, MacroPin::qe_pe_boost},
             SeriesPin{&call.qe_assets_ratio, MacroPin::qe_assets_ratio},
             SeriesPin{&call.tariff_rate, MacroPin::tariff_rate},
         }) {
        if (series.value->has_value()) mask |= allowed & pin_bit(series.pin);
    }
    // With nowcasting on, the pinned phase takes the whole weight, as if it were known for
    // certain, and the cycle bit is set even when the allowed mask lacks it.
    if (pins_cycle && p.cycle_nowcast_accuracy != 0.0) {
        engine.cycle.nowcast_weights.fill(0.0);
        engine.cycle.nowcast_weights[economy::phase_index(phase)] = 1.0;
        mask |= pin_bit(MacroPin::cycle);
    }

    economy::refresh_earnings_anticipation(engine);
    // The marks date from before the writes and so give the repricing the old side of the move; by
    // now the pins and the anticipation refreshed above are in place. Without marks no repricing
    // is done.
    if (marks) economy::reprice_to_published_macro(engine, *marks);
    // Marks held from before the pins could reflect the old yields, so they are dropped. The
    // remark below reads the economy and therefore comes after every write to it.
    engine.rate_live_marks.reset();
    if (p.rate_close_remark != 0.0 && !engine.rates.instruments.empty()) {
        engine.rates.remark_now(engine.economy);
    }
}

}  // namespace

std::optional<Refusal> pin_macro(BindingState& state, const MacroPinCall& call) {
    if (std::optional<Refusal> refusal = check_pins(state.engine, call)) return refusal;
    // The marks are taken before the entry is logged, so running out of memory for them
    // leaves the log as it was.
    const std::optional<std::vector<double>> marks = economy::published_macro_marks(state.engine);
    // Only accepted calls reach the log, and the entry goes in before the engine changes, so a
    // failed append leaves the economy unpinned.
    state.order_log.push_back(pin_entry(call));
    apply_pins(state.engine, call, marks);
    return std::nullopt;
}

// ---- Readers ----

Curve curve(const Engine& engine) {
    const economy::EconomyState& e = engine.economy;
    Curve out{
        .policy_rate = e.federal_funds_rate / 100.0,
        .treasury_2y = e.treasury_yield_2y / 100.0,
        .treasury_10y = e.treasury_yield_10y / 100.0,
        .corporate = e.corporate_bond_yield / 100.0,
        .investment_grade = std::nullopt,
    };
    if (!engine.rates.instruments.empty()) {
        // The stored spread counts for as long as the corporate yield is exactly the one it was
        // taken with. If corporate stays at 6 while the 10-year goes from 4 to 4.5, the stored
        // 0.02 still applies and investment grade reads 0.065. Once the corporate yield differs,
        // the live gap is used and investment grade matches corporate.
        const double spread = e.corporate_bond_yield == engine.rates.last_corporate
                                  ? engine.rates.ig_spread
                                  : out.corporate - out.treasury_10y;
        out.investment_grade = out.treasury_10y + spread;
    }
    return out;
}

MacroFigures macro_figures(const Engine& engine) {
    const economy::EconomyState& e = engine.economy;
    // The VIX, growth and the cycle phase come from reporting functions and may differ from the
    // economy's own fields; the other figures are those fields, with rates turned back into
    // fractions.
    return MacroFigures{
        .vix = reported_vix(engine),
        .federal_funds_rate = e.federal_funds_rate / 100.0,
        .corporate_bond_yield = e.corporate_bond_yield / 100.0,
        .inflation_rate = e.inflation_rate / 100.0,
        .qe_pe_boost = e.qe_pe_boost,
        .qe_assets_ratio = e.qe_assets_ratio,
        .fear_greed_index = e.fear_greed_index,
        .gdp_growth = economy::published_gdp_growth(engine) / 100.0,
        .unemployment_rate = e.unemployment_rate / 100.0,
        .tariff_rate = e.tariff_rate / 100.0,
        .oil_price = e.oil_price,
        .cycle = economy::published_cycle_phase(engine),
        .treasury_yield_2y = e.treasury_yield_2y / 100.0,
        .treasury_yield_10y = e.treasury_yield_10y / 100.0,
    };
}

CrisisEpisode crisis_episode(const Engine& engine) {
    const CrisisState& c = engine.crisis;
    CrisisEpisode out{.in_episode = c.crisis_in_episode,
                      .sessions_under = c.crisis_sessions_under,
                      .epicentre = std::nullopt};
    // Outside an episode the epicentre stays absent, though the session count is still reported.
    if (!c.crisis_in_episode) return out;
    // A negative index reads as none, which differs from absent: inside an episode, absent means
    // the index lies past the sector table.
    if (c.crisis_epicentre < 0) {
        out.epicentre = "none";
    } else if (static_cast<std::size_t>(c.crisis_epicentre) < SECTORS.size()) {
        out.epicentre = SECTORS[static_cast<std::size_t>(c.crisis_epicentre)].key;
    }
    return out;
}

std::optional<IndexVarianceReading> index_variance_terms(const Engine& engine) {
    const std::optional<market::IndexVarianceTerms>& read = engine.volatility.index_variance;
    // Absent until the engine has index variance terms to read, which a caller can tell apart from
    // a variance of zero.
    if (!read) return std::nullopt;
    // Summed once and used twice, so the implied VIX below belongs to exactly the total reported
    // beside it.
    const double total = market::index_variance_total(*read);
    return IndexVarianceReading{
        .factor = read->market,
        .sector = read->sector,
        .idio = read->idiosyncratic,
        .crash = read->crash,
        .crisis = read->crisis,
        .tilt = read->asymmetry,
        .market_jump = read->market_jumps,
        .idio_jump = read->idiosyncratic_jumps,
        .news = read->news,
        .k = read->scale,
        .total = total,
        .implied = economy::identity_vix(engine.params, 1.0, total),
    };
}

double market_jump_intensity(const Engine& engine) {
    return qv::market_jump_intensity(engine.params, close_vix_ratio(engine));
}

std::vector<RateInstrumentRow> rate_instruments(const Engine& engine) {
    const std::vector<RateMark> marks = engine.rate_marks();
    const std::vector<RateInstrument>& indices = engine.rates.instruments;
    std::vector<RateInstrumentRow> rows;
    rows.reserve(indices.size());
    // Marks and indices are paired by position, and the loop stops at the shorter list, so an
    // index without a mark gets no row.
    for (std::size_t i = 0; i < indices.size() && i < marks.size(); ++i) {
        rows.push_back(RateInstrumentRow{.spec = indices[i].spec,
                                         .level = marks[i].level,
                                         .yield = marks[i].yield,
                                         .price = indices[i].price,
                                         .avg_volume = indices[i].avg_volume});
    }
    return rows;
}

// ---- VIX target setters ----

std::optional<Refusal> set_vix_target_floor(BindingState& state, std::optional<double> floor) {
    // An absent floor passes both checks; it is logged like any other call and clears the floor.
    if (floor && !(std::isfinite(*floor) && *floor > 0.0)) {
        return validation_refusal("the VIX target floor must be finite and above 0, got " +
                                  render_number(*floor));
    }
    // The finite check above has its own wording, so a value refused here is a finite one above 0
    // that the snapshot could not take back.
    if (const snapshot::Domain& domain = carried_domain("vix_target_floor");
        floor && !snapshot::is_within(domain, *floor)) {
        return validation_refusal(outside_domain_text("the VIX target floor", domain, *floor));
    }
    state.order_log.push_back(log_entry::SetVixTargetFloor{.floor = floor});
    state.engine.policy.vix_target_floor = floor;
    return std::nullopt;
}

std::optional<Refusal> set_vix_target_premium(BindingState& state, double points,
                                              double half_life_sessions) {
    if (!std::isfinite(points)) {
        return validation_refusal("the VIX target premium must be finite, got " +
                                  render_number(points));
    }
    if (const snapshot::Domain& domain = carried_domain("vix_target_premium.points");
        !snapshot::is_within(domain, points)) {
        return validation_refusal(outside_domain_text("the VIX target premium", domain, points));
    }
    const double h = half_life_sessions;
    // Uses the snapshot's domain for the test but its own words for the refusal. The half-life is
    // checked even when the points are 0 and it will not be kept.
    if (!snapshot::is_within(carried_domain("vix_target_premium.half_life"), h)) {
        return validation_refusal(
            "the VIX target premium's half-life must be 0.0 (held) or a finite number of "
            "sessions above 0, got " +
            render_number(h));
    }
    state.order_log.push_back(
        log_entry::SetVixTargetPremium{.points = points, .half_life_sessions = h});
    // Zero points store the default premium, so the half-life given with them is dropped from the
    // policy, while the log keeps it: points 0 with a half-life of 5 logs the 5.
    state.engine.policy.vix_target_premium =
        points == 0.0 ? VixTargetPremium{} : VixTargetPremium{.points = points, .half_life = h};
    return std::nullopt;
}

}  // namespace qv::binding
