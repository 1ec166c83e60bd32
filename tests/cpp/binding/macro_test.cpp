/*
 * Checks how pinned macro values enter a binding state and how the readers report them back. Calls
 * give rates as fractions, the economy keeps them in percent points, and the readers return
 * fractions again, so many expectations carry a factor of 100. A pin passes an ordered chain of
 * checks, is logged as given, then updates the economy, the pending pin mask and the prices; a
 * refusal must leave the state hash and the order log alone. The last tests hold the VIX floor and
 * premium setters to the same contract. Most cases build a fresh state, because an accepted call
 * leaves traces that would reach the next case.
 */
#include "binding/macro.h"
#include "binding_support.h"

#include "economy/daily_inputs.h"
#include "engine/columns.h"
#include "opening_support.h"
#include "rates.h"
#include "snapshot/state_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::binding {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

using economy::MacroPin;
using economy::pin_bit;
using test_support::refusal_text;

// Rate instruments and their tickers go in together and in RATE_SPECS order. The ticker list would
// stop matching the instruments if one were added without the other, or in another order.
BindingState small_state(bool with_rates = false) {
    BindingState state = test_support::small_state();
    if (with_rates) {
        set_rate_instruments(state.engine, spec_rate_instruments());
        for (const RateSpec& spec : RATE_SPECS) state.tickers.emplace_back(spec.ticker);
    }
    return state;
}

// Runs one tick through the same steps as a session call: reserve the tape, resolve the clock,
// then run from the start the clock check returned. The lambda calls the loop it is handed
// directly. A failed ASSERT here leaves this helper only, so the calling test would go on with a
// state that never ticked.
void one_tick(BindingState& state) {
    SessionCall call;
    call.minute = 30;
    call.ticks = 1;
    ASSERT_FALSE(reserve_tape(state, call.ticks, "Engine.run_session", "ticks").has_value());
    const ClockCheck clock = check_clock(state, call);
    run_session(state, call, clock.start, [](auto loop) { return loop(); });
}

// The digest takes the engine and the loop but not the order log, which is why the refusal tests
// check the log separately.
Sha256Digest hash_of(const BindingState& state) {
    return state_hash_with_pending(state.engine, state.loop);
}

// Every dial that carries a pin to the next day, off.
void carry_nothing(ModelParams& p) {
    // With these six at zero a test can turn one dial on and see which pin bits that dial alone
    // keeps. A dial left on would add its own bits to every expected mask.
    p.corporate_yield_daily = 0.0;
    p.pinned_vix_feedback = 0.0;
    p.macro_pins_hold = 0.0;
    p.cycle_nowcast_accuracy = 0.0;
    p.vix_stress_premium = 0.0;
    p.market_vol_cycle_ratio = 0.0;
}

// ---- pin_macro ----

TEST(BindingMacro, PinChecksRunInOrderAndARefusalChangesNothing) {
    // The default model's ceiling and the default preset's are both 181.3295.
    const std::string negative =
        "vix cannot be negative, got -1. It is the index level, such as 20, above 0 and at most "
        "181.3295, the highest vix_ceiling of this model and the default preset.";
    // The offending value sits between a fixed head and tail, so the zero case and the
    // past-the-ceiling case can share the wording. A negative vix has its own text above.
    const std::string range_head =
        "vix must be above 0 and at most 181.3295, the highest vix_ceiling of this model and "
        "the default preset, got ";
    const std::string range_tail =
        ". A level past it is one no shipped chain produces, and a pin there prices the market "
        "off it.";
    struct Case {
        const char* name;
        MacroPinCall call;
        std::string text;
    };
    // Many cases break two rules at once, and the text that comes back shows which check ran
    // first. The order they pin down is: spread range, level and spread together, rate ranges,
    // finiteness, vix range, oil, epicentre, cycle. For example, a funds rate of 2.5 with a
    // corporate yield of 9.0 is refused for the funds rate, with the percent hint turning 2.5 into
    // 0.025.
    const std::vector<Case> cases = {
        {"spread range before the pair",
         {.corporate_bond_yield = 0.05, .corporate_spread = 0.3},
         "corporate_spread must be a fraction in [0, 0.2], got 0.3"},
        {"NaN spread",
         {.corporate_spread = NaN},
         "corporate_spread must be a fraction in [0, 0.2], got NaN"},
        {"level and spread together before the rates",
         {.federal_funds_rate = 2.5, .corporate_bond_yield = 0.05, .corporate_spread = 0.01},
         "pin the corporate yield's level or its spread over the 10-year, not both in one call"},
        {"a percent rate, with the hint, before later rates",
         {.federal_funds_rate = 2.5, .corporate_bond_yield = 9.0},
         "federal_funds_rate = 2.5 is outside the plausible range [-0.05, 0.5] - this looks "
         "like a percent value. Rates are FRACTIONAL here: pass 0.025 for 2.5%."},
        {"inflation's lower bound",
         {.inflation_rate = -0.08},
         "inflation_rate = -0.08 is outside the plausible range [-0.05, 0.5]"},
        {"rates before finiteness",
         {.vix = INF, .treasury_yield_10y = NaN},
         "treasury_yield_10y is NaN"},
        {"vix finiteness first", {.vix = INF, .qe_pe_boost = NaN}, "vix must be finite, got inf"},
        {"finiteness before the vix range",
         {.vix = -1.0, .fear_greed_index = NaN},
         "fear_greed_index must be finite, got NaN"},
        {"negative vix before oil", {.vix = -1.0, .oil_price = 0.0}, negative},
        {"zero vix", {.vix = 0.0}, range_head + "0" + range_tail},
        {"vix past the ceiling", {.vix = 181.33}, range_head + "181.33" + range_tail},
        {"oil before the epicentre",
         {.oil_price = 0.0, .epicentre = "Technology"},
         "oil_price must be finite and positive, got 0. It is a price in dollars, as "
         "macro_fields reports it, not a fraction or a multiplier."},
        {"epicentre before the cycle",
         {.cycle = "Peak", .epicentre = "Technology"},
         "unknown epicentre \"Technology\". Valid: none, technology, financial_services, "
         "healthcare, energy, consumer_discretionary, consumer_staples, industrials, "
         "materials, real_estate, utilities, telecommunications, transportation"},
        {"cycle names are lower case",
         {.cycle = "Peak"},
         "unknown cycle \"Peak\". Valid: expansion, peak, contraction, trough, recovery"},
    };
    // One state serves every case, and its hash is taken once before the loop. A refusal that
    // wrote anything would therefore fail its own case and the ones after it.
    BindingState state = small_state(true);
    const Sha256Digest before = hash_of(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_text(pin_macro(state, c.call)), c.text);
        EXPECT_TRUE(state.order_log.empty());
        EXPECT_EQ(hash_of(state), before);
    }
}

// These values sit next to refused ones. A gdp_growth of -0.08 passes where an inflation_rate of
// -0.08 does not, and a vix of exactly 181.3295 passes where 181.33 is past the ceiling.
TEST(BindingMacro, PinAcceptsTheEdgesItsChecksAdmit) {
    struct Case {
        const char* name;
        MacroPinCall call;
    };
    const std::vector<Case> cases = {
        {"gdp's wider lower bound", {.gdp_growth = -0.08}},
        {"the ceiling itself", {.vix = 181.3295}},
        {"no epicentre", {.epicentre = "none"}},
        {"a spread of 0", {.corporate_spread = 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps the log at exactly one entry after the accepted call.
        BindingState state = small_state();
        EXPECT_EQ(refusal_text(pin_macro(state, c.call)), "(accepted)");
        EXPECT_EQ(state.order_log.size(), 1u);
    }
    // The epicentre is stored as a code: "none" becomes -1, and a sector becomes its zero-based
    // place in the list of valid names. Energy follows technology, financial_services and
    // healthcare, so it is 3. The second pin overwrites the first.
    BindingState state = small_state();
    ASSERT_FALSE(pin_macro(state, {.epicentre = "none"}).has_value());
    EXPECT_EQ(state.engine.crisis.crisis_epicentre_pin, -1);
    ASSERT_FALSE(pin_macro(state, {.epicentre = "energy"}).has_value());
    EXPECT_EQ(state.engine.crisis.crisis_epicentre_pin, 3);
}

TEST(BindingMacro, PinLogsTheCallAsGivenInFieldOrder) {
    BindingState state = small_state();
    ASSERT_FALSE(pin_macro(state, {.vix = 22.0,
                                   .corporate_bond_yield = 0.05,
                                   .oil_price = 80.0,
                                   .cycle = "peak",
                                   .vix_sets_variance = true,
                                   .treasury_yield_2y = 0.03})
                     .has_value());
    // This reference points into the order log, so it must not be used after another call appends
    // an entry, since growth can move the elements.
    const auto& entry = std::get<log_entry::PinMacro>(state.order_log.back());
    // The logged pairs follow the field order of the call struct, which is why the 2-year yield
    // comes after oil although it is a rate. Fields that were not given are absent rather than
    // logged as zero.
    const std::vector<std::pair<std::string, double>> fields = {{"vix", 22.0},
                                                                {"corporate_bond_yield", 0.05},
                                                                {"oil_price", 80.0},
                                                                {"treasury_yield_2y", 0.03}};
    EXPECT_EQ(entry.fields, fields);
    EXPECT_EQ(entry.cycle, "peak");
    EXPECT_FALSE(entry.epicentre.has_value());
    EXPECT_TRUE(entry.vix_sets_variance);
    EXPECT_TRUE(state.engine.pending.vix_sets_variance_pending);
    // The log keeps the caller's 0.03 while the economy holds 3.0, because yields are multiplied
    // by 100 on the way in. Oil is a price and is stored unscaled at 80.
    EXPECT_EQ(state.engine.economy.oil_price, 80.0);
    EXPECT_EQ(state.engine.economy.treasury_yield_2y, 3.0);
    EXPECT_EQ(state.engine.economy.cycle_phase, economy::CyclePhase::peak);
}

// A call with nothing in it is still accepted and logged. It sets no pin bits, yet it still runs
// the repricing and discards the live rate marks.
TEST(BindingMacro, NoKeywordsLogsNoFieldsSetsNoBitsAndDropsTheLiveMarks) {
    BindingState state = small_state(true);
    one_tick(state);
    // Default marks are put in place by hand so that the later check sees them removed; without
    // this line the optional could have been empty from the start.
    state.engine.rate_live_marks = RateLiveMarks{};
    const std::vector<double> prices = column(state.engine, snapshot::PriceField::price);
    ASSERT_FALSE(pin_macro(state, {}).has_value());
    const auto& entry = std::get<log_entry::PinMacro>(state.order_log.back());
    EXPECT_TRUE(entry.fields.empty());
    EXPECT_EQ(state.engine.pending.macro_pins_today, 0);
    EXPECT_FALSE(state.engine.rate_live_marks.has_value());
    // Nothing moved, so the repricing finds every equity's fair value where it was (the rate
    // indices are re-marked to the curve).
    EXPECT_TRUE(test_support::same_bits(column(state.engine, snapshot::PriceField::price), prices));
}

TEST(BindingMacro, APinnedPolicyRateRepricesTheEquities) {
    BindingState state = small_state();
    one_tick(state);  // an equity is valued once a minute has priced it
    const std::vector<double> before = all_column(state.engine, snapshot::PriceField::price);
    // The economy's figure is in percent points and the call wants a fraction, so it is divided by
    // 100 before the rise is added. A rate of 4.5 would become 0.045 + 0.02 = 0.065. The corporate
    // yield is raised by the same two points.
    const double rate = state.engine.economy.federal_funds_rate;
    ASSERT_FALSE(pin_macro(state, {.federal_funds_rate = rate / 100.0 + 0.02,
                                   .corporate_bond_yield =
                                       state.engine.economy.corporate_bond_yield / 100.0 + 0.02})
                     .has_value());
    const std::vector<double> after = all_column(state.engine, snapshot::PriceField::price);
    // A fatal check, since the loop below indexes both vectors with one counter and a shorter one
    // would be read past its end.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(after[i], before[i]);  // a higher discount rate lowers every fair value
    }
}

// The fraction becomes points and is then held between 0.8 and 6. An input of 0.2 is 20 points and
// is cut to 6, 0.001 is 0.1 point and is lifted to 0.8, and 0.02 passes through as 2. The input
// check admits 0 to 0.2, so a value can be accepted and still be stored as something else.
TEST(BindingMacro, ACorporateSpreadIsClampedIntoItsPointRange) {
    struct Case {
        const char* name;
        double spread;
        double points;
    };
    for (const Case& c : {Case{"the top of the check", 0.2, 6.0},
                          Case{"under the floor", 0.001, 0.8}, Case{"inside", 0.02, 2.0}}) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state(true);
        ASSERT_FALSE(pin_macro(state, {.treasury_yield_10y = 0.04, .corporate_spread = c.spread})
                         .has_value());
        const Engine& e = state.engine;
        EXPECT_EQ(e.pending.pinned_corporate_spread, c.points);
        // The 10-year yield pinned in the same call is 4 points, so the corporate yield lands on
        // 10, 4.8 or 6. The spread is therefore applied to the newly pinned 10-year and not to the
        // one the state started with.
        EXPECT_EQ(e.economy.corporate_bond_yield, c.points + 4.0);
        EXPECT_EQ(e.rates.last_corporate, c.points + 4.0);
        // The expected value repeats the division and subtraction in this exact form because the
        // comparison is bit for bit; an algebraically equal form such as points / 100 could differ
        // in the last digit.
        EXPECT_EQ(e.rates.ig_spread, (c.points + 4.0) / 100.0 - 0.04);
        EXPECT_TRUE(economy::is_pinned(e.pending.macro_pins_today, MacroPin::corporate_spread));
    }
}

// Gives every series except the corporate yield's level, which may not share a call with the
// spread. What remains in the mask then depends on the dials and not on what was passed.
TEST(BindingMacro, TheMaskKeepsOnlyThePinsSomeDialCarries) {
    const MacroPinCall everything = {
        .vix = 25.0,
        .federal_funds_rate = 0.03,
        .inflation_rate = 0.02,
        .qe_pe_boost = 0.5,
        .qe_assets_ratio = 1.1,
        .fear_greed_index = 40.0,
        .gdp_growth = 0.02,
        .unemployment_rate = 0.05,
        .tariff_rate = 0.03,
        .oil_price = 70.0,
        .cycle = "contraction",
        .treasury_yield_2y = 0.03,
        .treasury_yield_10y = 0.04,
        .corporate_spread = 0.02,
    };
    const std::uint16_t vix = pin_bit(MacroPin::vix);
    const std::uint16_t cycle = pin_bit(MacroPin::cycle);
    const std::uint16_t spread = pin_bit(MacroPin::corporate_spread);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*dial)(ModelParams&);
        std::uint16_t mask;
    };
    // The spread's bit is kept with every dial off, so it appears in each expected mask. With the
    // hold dial on, fifteen bits less the corporate level's leave fourteen, one for each value
    // given above. The casts are needed because bitwise operators widen their operands to int.
    const std::vector<Case> cases = {
        {"nothing carried", [](ModelParams&) {}, spread},
        {"held: every given series, the spread not the level",
         [](ModelParams& p) { p.macro_pins_hold = 1.0; },
         static_cast<std::uint16_t>(0x7FFF & ~pin_bit(MacroPin::corporate_bond_yield))},
        {"the nowcast carries the cycle", [](ModelParams& p) { p.cycle_nowcast_accuracy = 0.4; },
         static_cast<std::uint16_t>(spread | cycle)},
        {"the stress premium carries the vix", [](ModelParams& p) { p.vix_stress_premium = 3.0; },
         static_cast<std::uint16_t>(spread | vix)},
        {"the volatility cycle's neutral pin carries the vix",
         [](ModelParams& p) {
             // This case sets three dials because the neutral and phase settings are not among
             // those that carry_nothing resets.
             p.market_vol_cycle_ratio = 2.0;
             p.market_vol_cycle_pin_neutral = 1.0;
             p.market_vol_cycle_pin_phase = 0.0;
         },
         static_cast<std::uint16_t>(spread | vix)},
        {"a daily corporate yield carries the vix",
         [](ModelParams& p) { p.corporate_yield_daily = 1.0; },
         static_cast<std::uint16_t>(spread | vix)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        // The clearing must come before the case's own dial, or it would wipe out the setting
        // under test. Both must come before the pin, which reads the dials when it decides which
        // bits to keep.
        carry_nothing(state.engine.params);
        c.dial(state.engine.params);
        ASSERT_FALSE(pin_macro(state, everything).has_value());
        EXPECT_EQ(state.engine.pending.macro_pins_today, c.mask);
    }
}

// A pin leaves no doubt about the phase, so even at an accuracy of 0.4 the whole weight goes to
// the pinned one. Trough is fourth in the order expansion, peak, contraction, trough, recovery,
// hence the 1 at index 3.
TEST(BindingMacro, APinnedCycleUnderTheNowcastIsCertain) {
    BindingState state = small_state();
    state.engine.params.cycle_nowcast_accuracy = 0.4;
    ASSERT_FALSE(pin_macro(state, {.cycle = "trough"}).has_value());
    const economy::PhaseTable certain = {0.0, 0.0, 0.0, 1.0, 0.0};
    EXPECT_EQ(state.engine.cycle.nowcast_weights, certain);
}

// The first call leaves the spread's bit set, as it needs no dial to be kept. The second must
// clear that bit, and since no dial carries the level either, the mask ends at 0. If the old bit
// stayed, the mask would still claim a pinned spread beside the new level.
TEST(BindingMacro, ALevelPinnedAfterASpreadReplacesItsBit) {
    BindingState state = small_state();
    carry_nothing(state.engine.params);
    ASSERT_FALSE(pin_macro(state, {.corporate_spread = 0.02}).has_value());
    ASSERT_FALSE(pin_macro(state, {.corporate_bond_yield = 0.06}).has_value());
    EXPECT_EQ(state.engine.pending.macro_pins_today, 0);
    EXPECT_EQ(state.engine.economy.corporate_bond_yield, 6.0);
}

// Pinning the vix resets the stress memory to 0 rather than letting the earlier 0.9 persist beside
// the new level.
TEST(BindingMacro, APinnedVixClearsTheStressMemory) {
    BindingState state = small_state();
    state.engine.volatility.vix_stress_memory = 0.9;
    ASSERT_FALSE(pin_macro(state, {.vix = 30.0}).has_value());
    EXPECT_EQ(state.engine.volatility.vix_stress_memory, 0.0);
    EXPECT_EQ(state.engine.economy.vix, 30.0);
}

// ---- Readers ----

TEST(BindingMacro, TheCurveShowsInvestmentGradeOnlyWithRateIndices) {
    BindingState bare = small_state();
    EXPECT_FALSE(curve(bare.engine).investment_grade.has_value());

    BindingState rates = small_state(true);
    Engine& e = rates.engine;
    e.economy.treasury_yield_10y = 4.0;
    e.economy.corporate_bond_yield = 5.5;
    // Setting this equal to the economy's corporate yield marks the book's spread as current, so
    // the reader uses 0.0125 and reports 0.04 + 0.0125 = 0.0525.
    e.rates.last_corporate = 5.5;
    e.rates.ig_spread = 0.0125;
    const Curve held = curve(e);
    EXPECT_EQ(held.corporate, 0.055);
    EXPECT_EQ(held.investment_grade, 0.04 + 0.0125);  // the book's spread while it is current
    // The economy now says 6.0 while the book last saw 5.5, so the stored spread is stale. The
    // reader falls back to the plain gap between the corporate and 10-year yields, 0.06 - 0.04,
    // and not to 0.0125.
    e.economy.corporate_bond_yield = 6.0;
    EXPECT_EQ(curve(e).investment_grade, 0.04 + (0.06 - 0.04));
}

TEST(BindingMacro, TheReportedVixCarriesTheStressPremium) {
    struct Case {
        const char* name;
        double premium;
        double memory;
        double vix;
        bool is_raised;
    };
    // Three ways to get no increase: the premium is zero, the memory is exactly at the knee so the
    // excess is zero, or the vix of 200 is already past the ceiling. Only memory 1.0 over the knee
    // of 0.6 gives an excess, 0.4.
    for (const Case& c : {Case{"premium off", 0.0, 2.0, 20.0, false},
                          Case{"memory at the knee", 3.0, 0.6, 20.0, false},
                          Case{"memory above the knee", 3.0, 1.0, 20.0, true},
                          Case{"already above the ceiling", 3.0, 1.0, 200.0, false}}) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        Engine& e = state.engine;
        e.params.vix_stress_premium = c.premium;
        e.params.vix_stress_premium_knee = 0.6;
        e.volatility.vix_stress_memory = c.memory;
        e.economy.vix = c.vix;
        const double reported = macro_figures(e).vix;
        if (c.is_raised) {
            // cap (1 − e^(−3 × 0.4 / cap)) over the economy's 20, by hand.
            const double cap = e.params.vix_stress_premium_cap;
            // The exponent flattens out towards the cap. Were the cap 1, it would be 1 - e^-1.2,
            // about 0.699, and a vix of 20 would be reported near 40.2.
            EXPECT_DOUBLE_EQ(reported, 20.0 * std::exp(cap * (1.0 - std::exp(-1.2 / cap))));
        } else {
            // Exact equality, because an unraised vix has to come back untouched and not
            // multiplied by a factor that merely rounds to 1.
            EXPECT_EQ(reported, c.vix);
        }
    }
}

TEST(BindingMacro, MacroReadersShowRatesAsFractionsAndThePublishedPhase) {
    BindingState state = small_state();
    Engine& e = state.engine;
    e.economy.cycle_phase = economy::CyclePhase::trough;
    e.params.cycle_publication_lag_draw = 0.0;
    e.params.cycle_publication_lag = 5.0;
    // The lag of 5 reaches further back than the two recorded phases, and the reader then settles
    // on the first entry, peak. The live phase is trough, so the two answers cannot be confused.
    e.cycle.cycle_history = {economy::CyclePhase::peak, economy::CyclePhase::contraction};
    e.economy.federal_funds_rate = 4.5;
    e.economy.oil_price = 81.0;
    const MacroFigures figures = macro_figures(e);
    EXPECT_EQ(figures.cycle, economy::CyclePhase::peak);
    EXPECT_EQ(figures.federal_funds_rate, 0.045);
    EXPECT_EQ(figures.oil_price, 81.0);
    // With no history there is nothing to lag, and the current phase is reported instead.
    e.cycle.cycle_history.clear();
    EXPECT_EQ(macro_figures(e).cycle, economy::CyclePhase::trough);
}

TEST(BindingMacro, TheCrisisEpisodeTellsNoEpicentreFromNoEpisode) {
    struct Case {
        const char* name;
        bool in_episode;
        std::int32_t code;
        std::optional<std::string_view> epicentre;
    };
    // A sector code counts only during an episode, so code 3 outside one yields no name. Within an
    // episode -1 reads as "none", 0 to 11 are the twelve sectors, and 12 yields an empty optional.
    // The caller must check in_episode to tell that last case from having no episode.
    for (const Case& c : {Case{"no episode", false, 3, std::nullopt},
                          Case{"an episode without epicentre", true, -1, "none"},
                          Case{"the first sector", true, 0, "technology"},
                          Case{"the last sector", true, 11, "transportation"},
                          Case{"a code past the sectors", true, 12, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        state.engine.crisis.crisis_in_episode = c.in_episode;
        state.engine.crisis.crisis_epicentre = c.code;
        state.engine.crisis.crisis_sessions_under = 7;
        const CrisisEpisode episode = crisis_episode(state.engine);
        EXPECT_EQ(episode.in_episode, c.in_episode);
        EXPECT_EQ(episode.sessions_under, 7u);
        EXPECT_EQ(episode.epicentre, c.epicentre);
    }
}

TEST(BindingMacro, IndexVarianceTermsAddUpToTheirImpliedVix) {
    BindingState state = small_state();
    Engine& e = state.engine;
    // Without stored terms the reader returns an empty optional and not a row of zeros.
    e.volatility.index_variance.reset();
    EXPECT_FALSE(index_variance_terms(e).has_value());
    e.params.vix_variance_premium = 0.25;
    e.volatility.index_variance = market::IndexVarianceTerms{.market = 1e-4,
                                                             .sector = 2e-5,
                                                             .idiosyncratic = 3e-6,
                                                             .crash = 0.0,
                                                             .crisis = 4e-6,
                                                             .asymmetry = 1e-6,
                                                             .scale = 2.0,
                                                             .market_jumps = 5e-6,
                                                             .idiosyncratic_jumps = 6e-7,
                                                             .news = 7e-8};
    const auto read = index_variance_terms(e);
    ASSERT_TRUE(read.has_value());
    // Three terms change name on the way out: market is read as factor, asymmetry as tilt and
    // scale as k.
    EXPECT_EQ(read->factor, 1e-4);
    EXPECT_EQ(read->tilt, 1e-6);
    EXPECT_EQ(read->k, 2.0);
    // The scale multiplies the first six terms, which sum to 1.28e-4, but not the jumps (5e-6 +
    // 6e-7) or the news. The total is 2.56e-4 + 5.6e-6 + 7e-8 = 2.6167e-4.
    const double total = 2.0 * 1.28e-4 + 5.6e-6 + 7e-8;
    EXPECT_DOUBLE_EQ(read->total, total);
    // The daily variance is annualised over 252 days, rooted, raised by one plus the premium of
    // 0.25 and put in points, which gives about 32.1.
    EXPECT_DOUBLE_EQ(read->implied, std::sqrt(252.0 * total) * 1.25 * 100.0);
}

TEST(BindingMacro, MarketJumpIntensityCouplesToTheVix) {
    BindingState state = small_state();
    Engine& e = state.engine;
    e.params.jump_intensity_market = 0.004;
    e.volatility.vix_anchor = 15.0;
    e.economy.vix = 30.0;
    e.params.jump_vix_coupling = 0.0;
    EXPECT_EQ(market_jump_intensity(e), 0.004);
    e.params.jump_vix_coupling = 0.5;
    // The coupling blends the base rate with the squared ratio of the vix to its anchor. Here (30
    // / 15) squared is 4, so the factor is 0.5 + 0.5 × 4 = 2.5 and the intensity 0.01. With a
    // coupling of 0 the base comes back exactly.
    EXPECT_DOUBLE_EQ(market_jump_intensity(e), 0.004 * (0.5 + 0.5 * 4.0));
}

// Rows, specs, instruments and marks are all matched by position, so reordering one of them would
// pair an index with another's mark. A state without rate instruments gives no rows.
TEST(BindingMacro, RateInstrumentsPairEachIndexWithItsMark) {
    EXPECT_TRUE(rate_instruments(small_state().engine).empty());
    BindingState state = small_state(true);
    const std::vector<RateInstrumentRow> rows = rate_instruments(state.engine);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const RateInstrument& index = state.engine.rates.instruments[i];
        EXPECT_EQ(rows[i].spec.ticker, RATE_SPECS[i].ticker);
        EXPECT_EQ(rows[i].price, index.price);
        EXPECT_EQ(rows[i].level, state.engine.rate_marks()[i].level);
        EXPECT_EQ(rows[i].yield, state.engine.rate_marks()[i].yield);
    }
}

// ---- VIX target setters ----

TEST(BindingMacro, TheFloorSetterRefusesAndLogsOnlyWhatItStores) {
    BindingState state = small_state();
    // The next double above a million is about 1.2e-10 away, and the message prints it with enough
    // digits to tell it from the limit. Zero, negative and non-finite floors get the first rule's
    // text, and only a finite positive one reaches the domain check.
    const double past_a_million = std::nextafter(1e6, INF);
    struct Case {
        double floor;
        std::string text;
    };
    const std::string rule = "the VIX target floor must be finite and above 0, got ";
    const std::string domain = "the VIX target floor must be above 0 and at most 1000000 (VIX points), got ";
    for (const Case& c : {Case{0.0, rule + "0"}, Case{-1.0, rule + "-1"}, Case{NaN, rule + "NaN"},
                          Case{INF, rule + "inf"},
                          Case{past_a_million, domain + "1000000.0000000001"}}) {
        SCOPED_TRACE(c.floor);
        const Sha256Digest before = snapshot::state_hash_with_pending(state.engine, state.loop);
        EXPECT_EQ(refusal_text(set_vix_target_floor(state, c.floor)), c.text);
        EXPECT_EQ(snapshot::state_hash_with_pending(state.engine, state.loop), before);
    }
    EXPECT_TRUE(state.order_log.empty());
    ASSERT_FALSE(set_vix_target_floor(state, 25.0).has_value());
    EXPECT_EQ(state.engine.policy.vix_target_floor, 25.0);
    ASSERT_FALSE(set_vix_target_floor(state, std::nullopt).has_value());
    EXPECT_FALSE(state.engine.policy.vix_target_floor.has_value());
    // Five refusals and two accepted calls leave two entries. Clearing the floor counts as a call
    // and is logged with an empty value.
    ASSERT_EQ(state.order_log.size(), 2u);
    EXPECT_EQ(std::get<log_entry::SetVixTargetFloor>(state.order_log[0]).floor, 25.0);
    EXPECT_FALSE(std::get<log_entry::SetVixTargetFloor>(state.order_log[1]).floor.has_value());
    ASSERT_FALSE(set_vix_target_floor(state, 1e6).has_value());  // the domain's edge
    EXPECT_EQ(state.engine.policy.vix_target_floor, 1e6);
}

TEST(BindingMacro, ThePremiumIsReplacedAndZeroPointsClearIt) {
    const std::string half_life =
        "the VIX target premium's half-life must be 0.0 (held) or a finite number of sessions "
        "above 0, got ";
    const std::string domain =
        "the VIX target premium must be from -1000000 to 1000000 (VIX points), got ";
    struct Case {
        const char* name;
        double points;
        double half_life;
        std::string text;
    };
    // The checks run in the order points finite, points within their domain, half-life. The first
    // and fourth cases also carry a bad half-life of -1, yet are refused for their points.
    for (const Case& c :
         {Case{"infinite points first", INF, -1.0,
               "the VIX target premium must be finite, got inf"},
          Case{"NaN points", NaN, 5.0, "the VIX target premium must be finite, got NaN"},
          Case{"points above their domain", std::nextafter(1e6, INF), 5.0,
               domain + "1000000.0000000001"},
          Case{"points below their domain before the half-life", std::nextafter(-1e6, -INF),
               -1.0, domain + "-1000000.0000000001"},
          Case{"negative half-life", 4.0, -1.0, half_life + "-1"},
          Case{"infinite half-life", 4.0, INF, half_life + "inf"},
          Case{"NaN half-life", 4.0, NaN, half_life + "NaN"}}) {
        SCOPED_TRACE(c.name);
        BindingState state = small_state();
        EXPECT_EQ(refusal_text(set_vix_target_premium(state, c.points, c.half_life)), c.text);
        EXPECT_TRUE(state.order_log.empty());
    }
    BindingState state = small_state();
    // The lower edge of the domain is itself accepted. The next two calls show that a premium
    // replaces the one before it: 4 then 2 leaves 2, not 6.
    ASSERT_FALSE(set_vix_target_premium(state, -1e6, 10.0).has_value());
    ASSERT_FALSE(set_vix_target_premium(state, 4.0, 10.0).has_value());
    ASSERT_FALSE(set_vix_target_premium(state, 2.0, 0.0).has_value());
    EXPECT_EQ(state.engine.policy.vix_target_premium.points, 2.0);
    EXPECT_EQ(state.engine.policy.vix_target_premium.half_life, 0.0);
    ASSERT_FALSE(set_vix_target_premium(state, 0.0, 5.0).has_value());
    EXPECT_EQ(state.engine.policy.vix_target_premium.points, 0.0);
    // Zero points reset the stored half-life as well, so the 5 passed in does not survive in the
    // policy. The log still records that 5.
    EXPECT_EQ(state.engine.policy.vix_target_premium.half_life, 0.0);
    const auto& logged = std::get<log_entry::SetVixTargetPremium>(state.order_log.back());
    EXPECT_EQ(logged.points, 0.0);
    EXPECT_EQ(logged.half_life_sessions, 5.0);  // as given
}

}  // namespace
}  // namespace qv::binding
