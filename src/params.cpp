/*
 * Turns parameter names given as text into fields of ModelParams, and back into name and value
 * lists. One field list expands into a table of names and member pointers, and from it a sorted
 * index is built at compile time and checked against the list of settable names, so a mismatch
 * stops the build. At run time get and with_override share the same lookups: carried constants and
 * sector sigmas, then the index. with_override refuses a bad request or returns a changed copy,
 * recomputing the coefficients that depend on the one set. to_pairs gathers the readable values
 * into one list sorted by name.
 */
#include "params.h"

#include "exact_table.h"
#include "market/calendar.h"
#include "message_format.h"
#include "numeric.h"
#include "presets.h"
#include "sectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

namespace qv {

// The name text and the member pointer come from one token, so they cannot drift apart. The
// trailing comma belongs here because QV_MODEL_PARAM_FIELDS puts nothing between its entries.
#define QV_PARAM_FIELD_ENTRY(name) ParamField{#name, &ModelParams::name},
// The extern declaration in params.h comes first and gives this table external linkage; a
// constexpr variable at namespace scope would otherwise be private to its source file. Being
// constexpr lets the index and the checks below read it during compilation.
constexpr std::array<ParamField, MODEL_PARAM_COUNT> PARAM_FIELDS = {{
    QV_MODEL_PARAM_FIELDS(QV_PARAM_FIELD_ENTRY)
}};
#undef QV_PARAM_FIELD_ENTRY

// Not the field order: this is the order callers have always been shown (refusal texts, the
// Python list), so it is kept as it stands.
using SettableNames = std::array<std::string_view, SETTABLE_PARAM_COUNT>;
// A field added to QV_MODEL_PARAM_FIELDS must be added here as well, unless it is put in
// DERIVED_PARAM_NAMES; otherwise the build fails. The position in this list has no bearing on
// where the value is stored: SETTABLE_POSITIONS maps one to the other.
constexpr SettableNames SETTABLE_NAMES = exact_table<SettableNames>({
    "cascade_symmetry", "cascade_gain", "crash_amplifier_conditional_sigma",
    "market_vol_vix_excursion", "crash_amplifier_slope", "crash_amplifier_threshold",
    "crisis_blend_cap", "crisis_blend_gain", "crisis_blend_ramp", "crisis_blend_source",
    "garch_omega_sector_scaled", "garch_innovation_commensurate", "idio_sigma_floor",
    "crisis_blend_variance_damp", "crisis_vix_threshold", "crisis_epicentre_extra",
    "crisis_epicentre_end_sessions", "crowd_lean_cap", "crowd_momentum_gain",
    "crowd_valuation_gain", "daily_credit_floor_gain", "endogenous_news_intensity",
    "endogenous_news_sigma", "fair_value_book_floor", "earnings_nominal_growth", "garch_alpha",
    "garch_beta", "garch_beta_dispersion", "garch_cascade_components", "garch_cascade_ratio",
    "garch_cascade_weight", "garch_ceiling_multiple", "garch_floor_multiple", "garch_gamma",
    "garch_omega", "garch_vix_coupling", "garch_vix_exponent", "idio_sigma_beta_exponent",
    "idio_sigma_scale", "inflation_ceiling", "inflation_floor", "inflation_reversion",
    "informed_flow_fraction", "jump_intensity_idio", "jump_intensity_market",
    "jump_market_variance_share", "jump_mean_compensated", "jump_mean_market",
    "jump_momentum_share", "jump_sigma_idio", "jump_sigma_market", "jump_vix_coupling",
    "market_factor_sigma", "market_beta_normalise", "market_vol_alpha", "market_vol_beta",
    "market_vol_gamma", "market_vol_slow_gamma", "market_vol_leverage",
    "market_vol_leverage_half_life", "market_vol_leverage_down", "market_vol_leverage_standardise",
    "market_day_tail_df", "market_day_tail_state_share", "market_vol_alpha_excursion",
    "market_vol_level_persistence", "market_vol_level_sigma", "vix_level_persistence",
    "vix_level_sigma", "vix_level_loop_gain", "vix_anchor_reversion", "vix_anchor_weight",
    "vix_anchor_memory", "macro_compound_days_per_year", "macro_calendar_days_per_year",
    "cycle_us_calibration", "fed_liftoff_rule", "market_pe_buybacks", "vix_anchor_centre",
    "vix_anchor_weight_level", "vix_anchor_weight_level_cap", "vix_anchor_weight_level_knee",
    "vix_anchor_weight_level_below", "vix_anchor_weight_level_knee_fixed",
    "market_burn_in_sessions", "market_vol_ceiling_multiple", "market_vol_floor_multiple",
    "market_vol_slow_gain", "market_vol_slow_persistence", "market_vol_slow_vix_damp",
    "market_vol_slow_weight", "market_vol_vix_anchor", "market_vol_vix_smooth",
    "market_vol_vix_exponent", "market_vol_vix_exponent_below", "market_beta_down_asym",
    "market_beta_down_asym_lag", "market_beta_down_asym_lag_live",
    "market_beta_down_asym_recentre", "market_beta_down_asym_lag_recentre",
    "market_idio_down_suppress", "oil_opec_symmetry", "oil_seasonality_target",
    "cycle_hazard_per_month", "trough_growth_floor", "phase_target_range_draw",
    "neutral_discount_rate", "macro_burn_in_days", "cycle_stationary_opening",
    "buyback_payout_share", "oil_supply_response", "market_vol_vix_coupling", "mispricing_cap",
    "mispricing_half_life_days", "momentum_theta", "news_market_weight",
    "news_absorption_half_life", "news_absorption_drift_share", "news_absorption_drift_half_life",
    "news_quote_revision", "quote_model_weight", "closing_auction", "earnings_cycle_depth",
    "earnings_cycle_upside", "earnings_cycle_half_life", "earnings_cycle_sigma",
    "earnings_anticipation_half_life", "rate_pe_sensitivity", "cycle_publication_lag",
    "cycle_publication_lag_draw", "gdp_publication_lag", "unemployment_adjustment_half_life",
    "unemployment_natural_pull", "unemployment_okun_coefficient", "unemployment_natural_rate",
    "oil_inventory_reversion", "oil_inflation_passthrough", "fear_greed_published_inputs",
    "macro_publication_repricing", "treasury_10y_noise", "treasury_2y_noise",
    "flight_to_quality_gain", "flight_to_quality_day", "corporate_yield_daily",
    "cycle_nowcast_accuracy", "corporate_spread_cycle", "earnings_anticipation_drift_share",
    "earnings_anticipation_drift_half_life", "fed_growth_cut", "macro_pins_hold",
    "fair_value_news_share", "fair_value_market_share", "fair_value_market_linear",
    "fair_value_market_vol_cap", "fair_value_market_excess_share", "fair_value_vix_discount",
    "fair_value_vix_knee", "fair_value_vix_half_life", "fair_value_vix_release_half_life",
    "fair_value_relative_knee", "fair_value_relative_half_life", "pinned_vix_feedback",
    "pinned_vix_variance_share", "pinned_vix_calm_knee", "pinned_vix_calm_share",
    "pinned_vix_priced_cap", "buyback_yield_cap", "buyback_accrual", "rate_close_remark",
    "rate_intraday_live", "fed_stress_cut", "fed_stress_vix", "fed_stress_inflation_gap",
    "dividend_payout_share", "dividend_growth_cutoff", "dividend_adjustment_speed",
    "dividend_yield_ceiling", "dividend_buyback_substitution", "overnight_market_share",
    "overnight_idio_share", "overnight_idio_df", "earnings_surprise_sigma", "earnings_surprise_df",
    "earnings_session_sigma", "earnings_followthrough_sigma", "earnings_volume_multiple",
    "earnings_cycle_report_share", "market_vol_cycle_ratio", "market_vol_cycle_expansion",
    "market_vol_cycle_half_life", "market_vol_cycle_relative", "market_vol_cycle_relative_calm",
    "market_vol_cycle_cap_relative", "market_vol_cycle_pin_neutral", "market_vol_cycle_pin_phase",
    "market_vol_cycle_trough_release", "market_vol_cycle_release_half_life",
    "market_vol_cycle_recovery_release", "market_vol_cycle_recovery_scale", "vix_stress_premium",
    "vix_stress_premium_knee", "vix_stress_premium_cap", "fed_put_gain", "fed_put_threshold",
    "fed_put_half_life", "fed_put_emergency_vix", "treasury_put_pricing", "treasury_haven_gain",
    "fed_stress_hold", "treasury_path_pricing", "treasury_path_half_life",
    "treasury_policy_damping", "policy_anticipation", "policy_anticipation_cut_share",
    "corporate_spread_vix_cut", "corporate_spread_equity_gain",
    "corporate_spread_equity_half_life", "cycle_equity_hazard", "cycle_equity_hazard_knee",
    "cycle_equity_hazard_opening", "market_prehistory_sessions", "market_prehistory_valuation",
    "fed_put_carry", "fed_drawdown_hold", "opening_mispricing_sigma", "opening_market_sigma",
    "book_depth_coefficient", "book_depth_exponent", "book_depth_reach", "book_depth_nesting",
    "book_shared", "book_refill_half_life", "book_resting", "book_arrival_shuffle",
    "book_cross_at_limit", "fill_impact_coefficient", "impact_memory_coefficient",
    "impact_memory_half_life", "impact_memory_slow_half_life", "impact_memory_slow_weight",
    "impact_memory_crossover", "impact_memory_refill", "news_peer_vix_coupling",
    "news_peer_weight", "news_peer_weight_down", "news_sector_weight", "order_flow_coefficient",
    "order_flow_impact_law", "order_flow_depth_law", "overnight_variance_ratio",
    "price_breaker_fraction", "price_hard_cap", "qe_pe_gain", "qe_pe_stock_gain",
    "regime_stress_points", "sector_factor_sigma", "sector_loading", "sector_loading_beta_slope",
    "sector_vix_coupling", "size_effect_exponent", "size_effect_smoothness",
    "spread_size_exponent", "spread_size_smoothness", "universe_stress_decay",
    "universe_stress_weight", "usd_crisis_vix_threshold", "vix_cycle_amplitude",
    "vix_mean_reversion", "vix_decay_ratio", "vix_jump_intensity", "vix_jump_scale",
    "vix_return_level_exponent", "vix_return_exponent_up", "vix_return_level_exponent_up",
    "vix_innovation_sigma", "vix_innovation_return_sigma", "vix_jump_level_scale",
    "vix_jump_return_intensity", "sector_vol_alpha", "sector_vol_beta", "idio_vol_alpha",
    "idio_vol_beta", "idio_vol_jump_bump", "jump_idio_excitation", "jump_idio_excitation_decay",
    "jump_idio_vix_decoupled", "forced_flow_gain", "forced_flow_threshold",
    "forced_flow_beta_exponent", "forced_flow_reservoir", "forced_flow_replenish",
    "vix_realised_vol_weight", "vix_level_identity", "vix_variance_premium", "vix_return_clamp",
    "vix_return_gain", "vix_return_gain_up", "vix_return_exponent", "vix_return_source",
    "vix_target_shock_cap", "vix_ceiling", "vix_target_offset", "volume_idio_persistence",
    "volume_idio_sigma", "volume_idio_variance_gain", "volume_innovation_sigma", "volume_move_cap",
    "volume_move_floor", "volume_move_jump_share", "volume_move_noise", "volume_move_response",
    "volume_persistence", "volume_variance_gain",
});

namespace {

// Only these two are refused as derived; breaker_up and breaker_down are not names callers see
// at all, so they fall through to the unknown-name refusal.
constexpr bool is_recomputed_pair(std::string_view name) {
    // Both names are readable fields, so without this test with_override would find them through
    // readable_position and write a value that no longer matches the half-life.
    return name == "mispricing_phi" || name == "s_phi_tick";
}

constexpr bool is_derived(std::string_view name) {
    // Covers all four derived names, the breaker bounds included, unlike is_recomputed_pair. It
    // serves the compile-time check below; with_override does not use it.
    return std::find(DERIVED_PARAM_NAMES.begin(), DERIVED_PARAM_NAMES.end(), name) !=
           DERIVED_PARAM_NAMES.end();
}

// Names compare by length first, then by bytes: a lookup only ever compares bytes of names of
// the length asked for.
constexpr bool length_then_bytes(std::string_view a, std::string_view b) {
    // By this order "garch_beta" (10 bytes) comes before "garch_alpha" (11 bytes), the reverse of
    // plain alphabetical order. The sort that builds READABLE_INDEX and the search in
    // readable_position must both use it, or the binary search would miss names that exist.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The fields get answers for (all but breaker_up and breaker_down), as field positions in
// length-then-bytes order of their names.
inline constexpr std::size_t READABLE_FIELD_COUNT = MODEL_PARAM_COUNT - 2;

// Collects the field positions in declaration order, leaving out the two breaker bounds, then
// sorts the positions by the names they stand for. The fields themselves never move, since their
// order is the stored format.
constexpr std::array<std::size_t, READABLE_FIELD_COUNT> make_readable_index() {
    std::array<std::size_t, READABLE_FIELD_COUNT> index{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < MODEL_PARAM_COUNT; ++i) {
        const std::string_view name = PARAM_FIELDS[i].name;
        // The names skipped here must agree with the 2 taken off in READABLE_FIELD_COUNT. Skipping
        // fewer would write past the end of the array, which constant evaluation rejects; skipping
        // more would leave trailing zeros that repeat field 0.
        if (name != "breaker_up" && name != "breaker_down") index[count++] = i;
    }
    // The comparison looks through each position to its name, so it is positions that are sorted,
    // not names.
    std::sort(index.begin(), index.end(), [](std::size_t a, std::size_t b) {
        return length_then_bytes(PARAM_FIELDS[a].name, PARAM_FIELDS[b].name);
    });
    return index;
}

// Forcing the sort into compile time means a lookup needs no set-up at run time and does not
// depend on the order in which static objects are initialised.
constexpr std::array<std::size_t, READABLE_FIELD_COUNT> READABLE_INDEX = make_readable_index();

// Binary search over READABLE_INDEX. The result is a position in PARAM_FIELDS, not in the index,
// so callers can use it directly to reach the member.
constexpr std::optional<std::size_t> readable_position(std::string_view name) {
    const auto found = std::lower_bound(
        READABLE_INDEX.begin(), READABLE_INDEX.end(), name,
        [](std::size_t position, std::string_view key) {
            return length_then_bytes(PARAM_FIELDS[position].name, key);
        });
    // lower_bound gives the first name not ordered before the key, which for an unknown key is
    // merely its neighbour, so equality still has to be tested. The end test must come first,
    // because a key that sorts after the last name leaves nothing to dereference.
    if (found == READABLE_INDEX.end() || PARAM_FIELDS[*found].name != name) return std::nullopt;
    return *found;
}

// with_override treats every readable field but the recomputed pair as settable; that holds
// only while SETTABLE_NAMES is exactly the fields less the four derived ones. A repeat is found
// by the field it names, so the check costs a lookup a name, not a comparison a pair: the
// pairwise form exceeds the constant-evaluation step limit of some compilers.
constexpr bool settable_names_are_the_underived_fields() {
    // One flag per field position, raised when a settable name resolves to that field; meeting a
    // raised flag means the name is listed twice.
    std::array<bool, MODEL_PARAM_COUNT> named{};
    for (const std::string_view name : SETTABLE_NAMES) {
        const std::optional<std::size_t> position = readable_position(name);
        // The first test rejects misspelt names and also breaker_up and breaker_down, which are
        // not in the index. The second rejects the recomputed pair, which is. The third must come
        // after the first, as it uses the position found.
        if (!position || is_derived(name) || named[*position]) return false;
        named[*position] = true;
    }
    std::size_t underived = 0;
    // Counted from the field table rather than from SETTABLE_PARAM_COUNT, so a misspelt entry in
    // DERIVED_PARAM_NAMES shows up as a count that does not match.
    for (const ParamField& field : PARAM_FIELDS) underived += is_derived(field.name) ? 0 : 1;
    // The loop has shown that the listed names are distinct, existing and not derived. If there
    // are also as many of them as there are such fields, none can have been left out.
    return underived == SETTABLE_NAMES.size();
}
// Checked before make_settable_positions below, which dereferences each lookup without testing it.
static_assert(settable_names_are_the_underived_fields());

// Resolves each settable name once, at compile time. Entry i belongs to SETTABLE_NAMES[i], so the
// two arrays must always be walked with the same index.
constexpr std::array<std::size_t, SETTABLE_PARAM_COUNT> make_settable_positions() {
    std::array<std::size_t, SETTABLE_PARAM_COUNT> positions{};
    for (std::size_t i = 0; i < SETTABLE_NAMES.size(); ++i) {
        positions[i] = *readable_position(SETTABLE_NAMES[i]);
    }
    return positions;
}

constexpr std::array<std::size_t, SETTABLE_PARAM_COUNT> SETTABLE_POSITIONS =
    make_settable_positions();

// "sector_daily_sigma_<key>" for each row of SECTORS, kept for the process so to_pairs can hand
// out views of them.
const std::array<std::string, SECTOR_COUNT>& sector_sigma_names() {
    // Built on the first call and never changed or moved afterwards. That matters because views
    // into these strings are handed out, and moving a short string can move its characters too.
    static const std::array<std::string, SECTOR_COUNT> names = [] {
        std::array<std::string, SECTOR_COUNT> out;
        for (std::size_t i = 0; i < SECTOR_COUNT; ++i) {
            out[i] = std::string(SECTOR_DAILY_SIGMA_PREFIX) + std::string(SECTORS[i].key);
        }
        return out;
    }();
    return names;
}

// Joins the whole list, so the order of SETTABLE_NAMES is part of the text a caller reads when a
// name is read-only or unknown.
std::string settable_surface() { return join_names(SETTABLE_NAMES); }

Refusal non_finite_refusal(std::string_view name, double value) {
    return validation_refusal(not_finite_text(name, value));
}

Refusal derived_refusal(std::string_view name) {
    return validation_refusal(
        std::string(name) +
        " is a derived coefficient carried as recorded bits; it cannot be set directly. Override "
        "mispricing_half_life_days and both are recomputed from it \u2014 deterministically, but "
        "not bit-identically to the recorded constants.");
}

// Reached for carried constants and sector sigmas: names that get answers but that have no field
// in ModelParams to write to.
Refusal read_only_refusal(std::string_view name) {
    return validation_refusal(
        std::string(name) +
        " is in the preset but is not yet runtime-settable: it is compile-time in this build, and "
        "accepting an override the engine would ignore would make the fingerprint a lie. The "
        "settable surface is: " +
        settable_surface());
}

Refusal unknown_refusal(std::string_view name) {
    return validation_refusal("unknown model parameter " + quote_name(name) +
                              ". The settable surface is: " + settable_surface());
}

Refusal half_life_refusal(double value) {
    return validation_refusal("mispricing_half_life_days must be greater than zero, got " +
                              render_number(value));
}

Refusal breaker_fraction_refusal(double value) {
    return validation_refusal(
        "price_breaker_fraction must be inside [0, 1) for the band to exist, got " +
        render_number(value));
}

}  // namespace

// Takes the numbers as they are: nothing is checked and the derived fields are not recomputed, so
// a preset keeps its recorded mispricing_phi and s_phi_tick. The record starts uninitialised, and
// the loop fills it completely because PARAM_FIELDS has an entry for each field.
ModelParams ModelParams::from_values(const std::array<double, MODEL_PARAM_COUNT>& values) {
    ModelParams params;
    for (std::size_t i = 0; i < MODEL_PARAM_COUNT; ++i) params.*PARAM_FIELDS[i].member = values[i];
    return params;
}

// The inverse of from_values: both walk PARAM_FIELDS in the same order, so passing the result back
// gives the same record.
std::array<double, MODEL_PARAM_COUNT> ModelParams::values() const {
    std::array<double, MODEL_PARAM_COUNT> out;
    for (std::size_t i = 0; i < MODEL_PARAM_COUNT; ++i) out[i] = this->*PARAM_FIELDS[i].member;
    return out;
}

// Looks only at constants outside the record, so the answer is the same for every ModelParams.
// with_override also uses it as a test: a value here means the name exists but cannot be set.
std::optional<double> carried_read_only(std::string_view name) {
    if (name.starts_with(SECTOR_DAILY_SIGMA_PREFIX)) {
        const SectorSpec* sector = sectors::by_key(name.substr(SECTOR_DAILY_SIGMA_PREFIX.size()));
        // A name with the prefix but an unknown sector key ends here without trying the constants.
        // In with_override it then gets the unknown-name refusal rather than the read-only one.
        if (sector == nullptr) return std::nullopt;
        return sector->daily_sigma;
    }
    for (const auto& [constant, value] : CARRIED_READ_ONLY) {
        if (constant == name) return value;
    }
    return std::nullopt;
}

std::optional<ModelParams> ModelParams::preset(std::string_view name) {
    for (std::size_t i = 0; i < PRESET_NAMES.size(); ++i) {
        // Names and stored values are matched by index alone, so PRESET_NAMES and shipped_presets
        // must list the presets in the same order. The numbers in the names do not serve as
        // indexes, since the sequence skips one.
        if (PRESET_NAMES[i] == name) return from_values(shipped_presets()[i]);
    }
    return std::nullopt;
}

std::optional<double> ModelParams::get(std::string_view name) const {
    // An optional holding 0.0 still counts as present, so a constant of zero would be returned and
    // not mistaken for a missing name.
    if (const auto carried = carried_read_only(name)) return carried;
    if (const auto position = readable_position(name)) return this->*PARAM_FIELDS[*position].member;
    return std::nullopt;
}

// The order of the refusals decides which one a caller sees: a value that is not finite is
// reported even when the name is unknown as well. Past the name checks only the half-life and the
// breaker fraction have their range tested here; for other fields a finite value is stored as
// given.
Outcome<ModelParams> ModelParams::with_override(std::string_view name, double value) const {
    if (!std::isfinite(value)) return non_finite_refusal(name, value);
    if (is_recomputed_pair(name)) return derived_refusal(name);
    if (carried_read_only(name)) return read_only_refusal(name);
    const auto position = readable_position(name);
    // The recomputed pair was refused above, so every readable field left is settable.
    if (!position) return unknown_refusal(name);

    // A zero is one model whatever its sign: the record holds +0.0, so that the digest, the
    // fingerprint and every formula see one value. Refusals still show what was given.
    const double stored = value == 0.0 ? 0.0 : value;
    // Changes go into this copy. A range refusal further down simply drops it, so no half-changed
    // record can escape.
    ModelParams next = *this;
    // Comparing member pointers identifies the two special fields without comparing their names
    // again.
    double ModelParams::*const member = PARAM_FIELDS[*position].member;
    if (member == &ModelParams::mispricing_half_life_days) {
        // Refuses zero of either sign as well as negatives. What passes is not zero, so value and
        // stored are the same number in the rest of this branch.
        if (!(value > 0.0)) return half_life_refusal(value);
        // Equal bits keep the recorded pair, so restating a preset's own half-life leaves the
        // vector (and its fingerprint) exactly as shipped.
        if (std::bit_cast<std::uint64_t>(value) !=
            std::bit_cast<std::uint64_t>(mispricing_half_life_days)) {
            // Both coefficients express one half-life on two clocks: mispricing_phi takes it in
            // days, s_phi_tick in ticks. A half-life of 2 days is passed as 2 the first time and
            // as 2 * SESSION_MINUTES the second. Updating only one would make the two clocks
            // disagree.
            next.mispricing_phi = half_life_decay(value);
            const double ticks = value * market::SESSION_MINUTES;  // one-minute ticks
            next.s_phi_tick = half_life_decay(ticks);
        }
    } else if (member == &ModelParams::price_breaker_fraction) {
        // Only a width of one or more would leave a bound at or below zero here; a negative one
        // gets the invariants' refusal, so both texts name the one interval accepted.
        if (!(value > -1.0 && value < 1.0)) return breaker_fraction_refusal(value);
        // A fraction of 0.25 gives bounds of 1.25 and 0.75. They are stored beside the fraction
        // and must change with it, because code that reads the fields directly would otherwise see
        // the old band.
        next.breaker_up = 1.0 + stored;
        next.breaker_down = 1.0 - stored;
    }
    // The one place where the named field itself is written, for special and ordinary fields
    // alike. It also runs when the half-life is unchanged and the recorded pair was kept.
    next.*member = stored;
    return next;
}

// breaker_up and breaker_down are left out, as in get; they follow from price_breaker_fraction,
// which is in the list. The names are views of string literals or of the static sector names, so
// the list stays valid after this record is gone.
std::vector<ParamPair> ModelParams::to_pairs() const {
    std::vector<ParamPair> pairs;
    // The 2 stands for the recomputed pair added after the settable fields. The four terms match
    // the four groups pushed below, so the vector does not have to grow.
    pairs.reserve(SETTABLE_PARAM_COUNT + 2 + CARRIED_READ_ONLY.size() + SECTOR_COUNT);
    for (std::size_t i = 0; i < SETTABLE_PARAM_COUNT; ++i) {
        pairs.push_back({SETTABLE_NAMES[i], this->*PARAM_FIELDS[SETTABLE_POSITIONS[i]].member});
    }
    pairs.push_back({"mispricing_phi", mispricing_phi});
    pairs.push_back({"s_phi_tick", s_phi_tick});
    for (const auto& [name, value] : CARRIED_READ_ONLY) pairs.push_back({name, value});
    const auto& sigma_names = sector_sigma_names();
    for (std::size_t i = 0; i < SECTOR_COUNT; ++i) {
        pairs.push_back({sigma_names[i], SECTORS[i].daily_sigma});
    }
    // string_view compares as unsigned bytes, so this is byte order ("_" before "a").
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const ParamPair& a, const ParamPair& b) { return a.name < b.name; });
    return pairs;
}

namespace params {

std::vector<std::string_view> settable_names() {
    // Copies the views, not the text. The caller owns the vector and may reorder it without
    // touching SETTABLE_NAMES.
    return {SETTABLE_NAMES.begin(), SETTABLE_NAMES.end()};
}

}  // namespace params
}  // namespace qv
