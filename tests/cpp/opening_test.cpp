// The opening build: beta normalisation, the opening VIX anchor, the calendar, the placed
// cycle, the macro prehistory and the warm-up on a re-keyed copy.

#include "economy/cycle.h"
#include "economy/daily.h"
#include "engine/build.h"
#include "engine/close.h"
#include "engine/engine.h"
#include "engine/macro.h"
#include "engine/open.h"
#include "engine/session.h"
#include "engine/tick.h"
#include "hash.h"
#include "market/factor_vol.h"
#include "opening_support.h"
#include "params.h"
#include "params_digest.h"
#include "rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using qv::Engine;
using qv::GameRng;
using qv::ModelParams;
using qv::RngParts;
using qv::economy::CyclePhase;
using qv::test::build;
using qv::test::reduced_model;
using qv::test::small_opening;

constexpr std::uint64_t SEED = 20240611;

// Flattens the generators into one comparable list, the streams in index order and the nowcast
// generator last, so that a single equality covers them. The earnings and publication keys are not
// in it, so a test that cares about them compares them separately.
std::vector<RngParts> generator_parts(const Engine& engine) {
    std::vector<RngParts> parts;
    for (const GameRng& rng : engine.generators.streams) parts.push_back(rng.parts());
    // This generator lives outside the streams array, so the loop above misses it; without this
    // line a stray draw from it would go unnoticed.
    parts.push_back(engine.generators.cycle_nowcast_rng.parts());
    return parts;
}

// Both counters are needed: a generator that has handed out only normals, or only uniforms, has
// still moved from its seed.
bool is_at_seed(const GameRng& rng) { return rng.uniforms() == 0 && rng.normals() == 0; }

// ---- Draws ----------------------------------------------------------------------------------

TEST(OpeningBuild, WarmUpDrawsNeverReachTheEngine) {
    // The first argument of reduced_model is the number of prehistory days and the second the
    // number of warm-up sessions. Both builds play the same 40 days, so a difference between them
    // can only come from the warm-up.
    const Engine without = build(SEED, small_opening(3, reduced_model(40.0, 0.0)));
    const Engine with = build(SEED, small_opening(3, reduced_model(40.0, 2.0)));
    // The warm-up played on its own generators: the engine's are where the prehistory left them.
    EXPECT_EQ(generator_parts(with), generator_parts(without));
    // The warm-up derives its own keys from these two, so the engine must still hold the values it
    // had before.
    EXPECT_EQ(with.generators.earnings_key, without.generators.earnings_key);
    EXPECT_EQ(with.generators.publication_key, without.generators.publication_key);
    // The prehistory has drawn from the economy stream by now, yet the count reads zero: it starts
    // at the opening, not at the seed.
    EXPECT_EQ(with.generators.draws_consumed(), 0U);
    EXPECT_EQ(without.generators.draws_consumed(), 0U);
    // The warm-up sets days and closes them on its copy. The engine must still open on day 0, with
    // no mark left by those sessions.
    EXPECT_TRUE(with.days.day_marks.empty());
    EXPECT_EQ(with.days.current_day, 0);
    EXPECT_EQ(with.days.elapsed_days, 0);
}

TEST(OpeningBuild, WithoutWarmUpOnlyTheEconomyStreamIsDrawn) {
    const Engine engine = build(SEED, small_opening(3, reduced_model(40.0, 0.0)));
    // Goes through the streams one by one, so that a failure names the stream that was drawn by
    // mistake.
    for (std::size_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
        SCOPED_TRACE(k);
        const GameRng& rng = engine.generators.streams[k];
        if (k == static_cast<std::size_t>(qv::DrawStream::economy)) {
            EXPECT_GT(rng.uniforms() + rng.normals(), 40U);  // the phase and 40 macro days
        } else {
            // A prehistory draw from another stream would shift the sequence the live run reads
            // from it.
            EXPECT_TRUE(is_at_seed(rng));
        }
    }
}

TEST(OpeningBuild, NoBurnInPlaysNoMacroDay) {
    // Runs with and without warm-up sessions: the warm-up closes its days with macro steps, and
    // none of those may reach an engine that asked for no prehistory.
    for (const double sessions : {0.0, 2.0}) {
        SCOPED_TRACE(sessions);
        const qv::test::Opening opening = small_opening(3, reduced_model(0.0, sessions));
        const Engine engine = build(SEED, opening);
        // Assembling without the build's later steps gives the untouched starting state, so equal
        // generators mean that the build drew nothing.
        const Engine assembled =
            qv::assemble_engine(SEED, opening.roster, opening.economy, opening.central_bank,
                                opening.sectors, opening.params);
        // No phase is drawn without a prehistory to settle into it, and no day is played.
        EXPECT_EQ(generator_parts(engine), generator_parts(assembled));
        EXPECT_EQ(engine.economy.cycle_phase, opening.economy.cycle_phase);
        EXPECT_EQ(engine.economy.months_in_current_phase, 0.0);
        EXPECT_EQ(engine.economy.oil_last_opec_day, 0);
        EXPECT_EQ(engine.central_bank.last_meeting_date, 0);
        // With no day played, output and prices are still the caller's, so the base is their plain
        // product.
        EXPECT_EQ(engine.policy.nominal_output_base, opening.economy.gdp * opening.economy.cpi);
    }
}

TEST(OpeningBuild, BuildingTwiceGivesTheSameEngine) {
    // The settings include both a prehistory and a warm-up, so the digests cover each phase of the
    // build that draws random numbers.
    const qv::test::Opening opening = small_opening(3, reduced_model(40.0, 2.0));
    EXPECT_EQ(qv::test::engine_digest(build(SEED, opening)),
              qv::test::engine_digest(build(SEED, opening)));
    // The inequality guards the check above: a digest blind to the seed would pass the first
    // comparison for the wrong reason.
    EXPECT_NE(qv::test::engine_digest(build(SEED, opening)),
              qv::test::engine_digest(build(SEED + 1, opening)));
}

TEST(OpeningBuild, CancelHookIsPolledBeforeEachWarmUpSessionAndStopsTheBuild) {
    struct Case {
        const char* name;
        double sessions;
        // Polls are counted from 1, so a value of 3 lets two sessions run and stops the build at
        // the third poll.
        std::uint64_t stop_at;  // 0: never
        std::uint64_t polls;
        bool built;
    };
    // The first row would stop at the first poll, yet the build succeeds, because with zero
    // sessions the hook is not asked at all. The last row stops with only one session left and
    // must still return nothing rather than a partly warmed engine.
    const Case cases[] = {
        {"no warm-up, no poll", 0.0, 1, 0, true},
        {"never stopping: one poll per session", 3.0, 0, 3, true},
        {"stopped before the first session", 3.0, 1, 1, false},
        {"stopped before the last session", 3.0, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::test::Opening o = small_opening(3, reduced_model(40.0, c.sessions));
        // The counter is read again after the build, so it has to be a named object and not a
        // temporary.
        qv::test::StopAtPoll counter{.stop_at = c.stop_at};
        const std::optional<Engine> engine = qv::build_from_opening(
            SEED, o.roster, o.economy, o.central_bank, o.sectors, o.params, true, counter.hook());
        EXPECT_EQ(counter.polls, c.polls);
        // This has to be an ASSERT, since the optional is dereferenced below when a build is
        // expected.
        ASSERT_EQ(engine.has_value(), c.built);
        // A hook that never stops changes nothing the build makes.
        if (c.built) {
            EXPECT_EQ(qv::test::engine_digest(*engine), qv::test::engine_digest(build(SEED, o)));
        }
    }
}

// ---- Beta normalisation ---------------------------------------------------------------------

double cap_weighted_beta(const Engine& engine) {
    // An absent beta weighs in as 1, the same reading the normalisation uses. A cap of 1e9 without
    // a beta and one of 3e9 at beta 2 give (1 + 6) / 4 = 1.75. The roster must hold some
    // capitalisation, or the division yields NaN.
    double weighted = 0.0;
    double caps = 0.0;
    for (const qv::TickCompany& company : engine.roster) {
        weighted += company.stock.market_cap * company.stock.beta.value_or(1.0);
        caps += company.stock.market_cap;
    }
    return weighted / caps;
}

TEST(OpeningBuild, BetaNormalisationDividesByThePoweredMeanBeta) {
    ModelParams params = reduced_model(0.0, 0.0);
    // Exponent 0 switches the normalisation off, so the mean measured below is that of the
    // fixture's raw betas.
    params.market_beta_normalise = 0.0;
    const qv::test::Opening raw = small_opening(5, params);
    const double mean = cap_weighted_beta(build(SEED, raw));
    // With a mean near 1 the three cases would expect nearly the same number, and the test could
    // not tell the exponents apart.
    ASSERT_GT(std::fabs(mean - 1.0), 0.01);  // the fixture's betas are not already normalised

    struct Case {
        const char* name;
        double exponent;
        double expected_mean;  // the mean beta is divided by mean^exponent
    };
    // Dividing each beta by mean^e leaves a weighted mean of mean^(1 − e). A raw mean of 1.44
    // would become 1 at exponent 1, 1.2 at exponent 0.5 and stay 1.44 at exponent 0.
    const Case cases[] = {
        {"exponent 1: the index beta becomes 1", 1.0, 1.0},
        {"exponent 0.5: the mean's square root stays", 0.5, std::sqrt(mean)},
        {"exponent 0: untouched", 0.0, mean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the raw betas; reusing one opening would mix the settings of
        // one case into the next.
        qv::test::Opening opening = raw;
        opening.params.market_beta_normalise = c.exponent;
        EXPECT_NEAR(cap_weighted_beta(build(SEED, opening)), c.expected_mean, 1e-12);
    }
}

TEST(OpeningBuild, BetaNormalisationGivesAnAbsentBetaTheFactor) {
    qv::test::Opening opening = small_opening(2, reduced_model(0.0, 0.0));
    // An absent beta must come out with a value, not stay absent, because it has to shrink by the
    // same factor as the others.
    opening.roster[0].stock.beta = std::nullopt;
    opening.roster[1].stock.beta = 2.0;
    opening.roster[0].stock.market_cap = 1e9;
    opening.roster[1].stock.market_cap = 3e9;
    // mean = (1 × 1 + 3 × 2) / 4 = 1.75
    const Engine engine = build(SEED, opening);
    // The new betas are about 0.5714 and 1.1429, and their weighted mean is (0.5714 + 3 × 1.1429)
    // / 4 = 1. Leaving the absent beta at an implied 1 would put the index above 1.
    EXPECT_NEAR(*engine.roster[0].stock.beta, 1.0 / 1.75, 1e-15);
    EXPECT_NEAR(*engine.roster[1].stock.beta, 2.0 / 1.75, 1e-15);
}

// ---- The opening VIX anchor -----------------------------------------------------------------

TEST(OpeningBuild, OpeningAnchorIsTheIndexVixAtStationaryVariances) {
    // One company, with jumps, news, crashes and asymmetries off: the index variance is the
    // market, sector and idiosyncratic terms, s (σm² + (L σs)² + v k² z²), with s the intraday
    // factor, k the idiosyncratic scale and z the size class. The GARCH step
    // v' = ω + a s (σm² + (L σs)² + v k² z²) + β v (a = α + γ/2) is linear in v: from the base b
    // it reaches v* + ρ^32 (b − v*) in 32 rounds, ρ = β + a s k² z², v* = (ω + a s (σm² +
    // (L σs)²)) / (1 − ρ).
    struct Case {
        const char* name;
        double alpha;
        double gamma;
    };
    // In the first row a = 0, so ρ = 0.5 and v* = 1e-4 / 0.5 = 2e-4. In the second a = 0.05 + 0.1
    // / 2 = 0.1, which brings the shock terms into both ρ and v*.
    const Case cases[] = {
        {"no shocks: v* = ω / (1 − β)", 0.0, 0.0},
        {"shocks, the negative half with γ", 0.05, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings below strip the model down to the closed form above; a term left on would
        // add variance that the formula does not count.
        ModelParams params = reduced_model(0.0, 0.0);
        params.garch_alpha = c.alpha;
        params.garch_gamma = c.gamma;
        params.garch_beta = 0.5;
        params.garch_beta_dispersion = 0.0;
        params.garch_omega = 1e-4;
        params.garch_omega_sector_scaled = 0.0;
        // The recursion is linear only while no clamp binds, so the floor and ceiling multiples
        // are set far apart.
        params.garch_floor_multiple = 0.01;
        params.garch_ceiling_multiple = 100.0;
        params.jump_intensity_market = 0.0;
        params.jump_intensity_idio = 0.0;
        params.endogenous_news_sigma = 0.0;
        params.crash_amplifier_slope = 0.0;
        params.market_beta_down_asym = 0.0;
        params.market_beta_down_asym_lag = 0.0;
        params.sector_loading_beta_slope = 0.0;
        params.idio_sigma_beta_exponent = 0.0;
        // Smoothness 0 keeps the size effect at its class value, here the 1.3 used in kz below.
        params.size_effect_smoothness = 0.0;
        params.market_beta_normalise = 1.0;  // the one beta becomes exactly 1
        params.vix_level_identity = 1.0;
        qv::test::Opening opening = small_opening(1, params);
        opening.roster[0].sector = "technology";   // daily sigma 0.025
        opening.roster[0].stock.market_cap = 5e9;  // size class 1.3

        // Taken from the library instead of being written out, so this test checks how the factor
        // is used and not its value.
        const double s = qv::market::intraday_variance_factor();
        const double sm = params.market_factor_sigma;
        const double ss = params.sector_factor_sigma * params.sector_loading;
        const double kz = params.idio_sigma_scale * 1.3;
        const double a = c.alpha + c.gamma / 2.0;
        const double rho = 0.5 + a * s * kz * kz;
        // The fixed point solves v = ω + a s (σm² + (L σs)²) + ρ v, which needs ρ below 1.
        const double fixed = (1e-4 + a * s * (sm * sm + ss * ss)) / (1.0 - rho);
        const double b = 0.025 * 0.025;
        // The remainder after 32 rounds is kept on purpose. In the first case it is 0.5^32 ×
        // (6.25e-4 − 2e-4), about 1e-13 or 5e-10 of v, while the tolerance below is a relative
        // 1e-12. A change in the number of rounds can therefore show.
        const double v = fixed + std::pow(rho, 32) * (b - fixed);
        // The closed form ignores the idiosyncratic floor, so it applies only while v stays above
        // it.
        ASSERT_GT(v, params.idio_sigma_floor);
        const double index = (sm * sm + ss * ss + v * kz * kz) * s;
        // Turns a daily variance into annual volatility in percentage points, raised by the
        // premium. A daily variance of 1e-4 gives sqrt(0.0252) × 100, about 15.87, before the
        // premium.
        const double expected =
            std::sqrt(252.0 * index) * (1.0 + params.vix_variance_premium) * 100.0;

        const Engine engine = build(SEED, opening);
        EXPECT_NEAR(engine.volatility.vix_anchor, expected, expected * 1e-12);
    }
}

TEST(OpeningBuild, OpeningAnchorLeavesTheModelAndItsFingerprint) {
    const ModelParams params = reduced_model(0.0, 0.0);
    // If the identity were off, the build would use the model's anchor and the checks below would
    // say nothing about the computed one.
    ASSERT_NE(params.vix_level_identity, 0.0);
    const Engine engine = build(SEED, small_opening(4, params));
    // The computed anchor belongs to the engine's volatility state. Writing it into the parameters
    // would change the fingerprint, and the engine would no longer match the model it was built
    // from.
    EXPECT_EQ(engine.params.values(), params.values());
    EXPECT_EQ(engine.model_fingerprint(), params_fingerprint(params));
    EXPECT_NE(engine.volatility.vix_anchor, params.market_vol_vix_anchor);
    EXPECT_TRUE(std::isfinite(engine.volatility.vix_anchor));
    EXPECT_GT(engine.volatility.vix_anchor, 0.0);

    // With the identity off the configured number is taken as it stands, hence an exact
    // comparison.
    ModelParams off = params;
    off.vix_level_identity = 0.0;
    EXPECT_EQ(build(SEED, small_opening(4, off)).volatility.vix_anchor, off.market_vol_vix_anchor);
}

TEST(OpeningBuild, EmptyIndexKeepsTheModelAnchor) {
    qv::test::Opening opening = small_opening(2, reduced_model(0.0, 0.0));
    // A company that is not public has no weight in the index, so this empties the index while the
    // roster keeps its two entries.
    for (qv::TickCompany& company : opening.roster) company.is_public = false;
    // Only the jump and news terms remain; with those off the index has no variance at all.
    opening.params.jump_intensity_market = 0.0;
    opening.params.jump_intensity_idio = 0.0;
    opening.params.endogenous_news_sigma = 0.0;
    // A zero variance would give an anchor of zero; the build falls back to the model's value
    // instead.
    EXPECT_EQ(build(SEED, opening).volatility.vix_anchor, opening.params.market_vol_vix_anchor);
}

// ---- Calendar and cycle ---------------------------------------------------------------------

TEST(OpeningBuild, FirstMeetingKeepsItsShareOfTheYear) {
    // Meeting dates are in minutes, 1440 to a day, so 64800 is day 45 of a 365-day year. The same
    // share of 252 days is 45 × 252 / 365 = 31.07, cut to 31, and of 360 days 44.38, cut to 44.
    // The rescaling applies only to the pair 0 and 64800: a last meeting at 1440 leaves the next
    // date alone.
    struct Case {
        const char* name;
        double days_per_year;
        std::int64_t last;
        std::int64_t next;
        std::int64_t expected_next;
    };
    const Case cases[] = {
        {"252 days: 31 of them", 252.0, 0, 64800, 31 * 1440},
        {"360 days: 44 of them", 360.0, 0, 64800, 44 * 1440},
        {"365 days: unchanged", 365.0, 0, 64800, 64800},
        {"another spacing: unchanged", 252.0, 1440, 64800, 64800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::Opening opening = small_opening(1, reduced_model(0.0, 0.0));
        opening.params.macro_calendar_days_per_year = c.days_per_year;
        opening.central_bank.last_meeting_date = c.last;
        opening.central_bank.next_meeting_date = c.next;
        EXPECT_EQ(build(SEED, opening).central_bank.next_meeting_date, c.expected_next);
    }
}

TEST(OpeningBuild, StationaryCycleWeighsThePhaseMultipliersByDuration) {
    const ModelParams params = reduced_model(0.0, 0.0);
    const Engine engine = build(SEED, small_opening(1, params));
    // The flag is false here and true in the test of the opening draw: the live engine's rates and
    // the shares that the opening phase is drawn from come from different hazards.
    const qv::economy::PhaseDurations durations =
        qv::economy::stationary_phase_shares_for(qv::economy::cycle_hazard_params(params, false));
    // Listed in phase index order, the same order as the durations; reordering the phases would
    // pair them wrongly.
    const std::array<double, 5> multipliers = {1.0, 1.1, 2.8, 3.5, 1.4};
    double expected = 0.0;
    for (std::size_t q = 0; q < 5; ++q) {
        SCOPED_TRACE(q);
        // A phase that lasts 50 steps on average ends with a chance of 1 / 50 = 0.02 at each step.
        EXPECT_DOUBLE_EQ(engine.cycle.exit_rates[q], 1.0 / durations.steps[q]);
        expected += durations.steps[q] / durations.sum * multipliers[q];
    }
    EXPECT_DOUBLE_EQ(engine.cycle.stationary_spread_multiplier, expected);
    EXPECT_FALSE(engine.cycle.in_opening);
}

TEST(OpeningBuild, OpeningPhaseFollowsTheStationaryShares) {
    // One prehistory day lets the phase be drawn; the day itself cannot end a phase younger
    // than its minimum duration, and rarely ends an older one.
    const ModelParams params = reduced_model(1.0, 0.0);
    const qv::test::Opening opening = small_opening(1, params);
    const qv::economy::PhaseDurations durations =
        qv::economy::stationary_phase_shares_for(qv::economy::cycle_hazard_params(params, true));
    constexpr int builds = 400;
    std::array<int, 5> counts{};
    for (int k = 0; k < builds; ++k) {
        // Each build gets its own seed, from 1 to 400, so the counts come from separate draws and
        // yet are the same on every run.
        const Engine engine = build(static_cast<std::uint64_t>(k) + 1, opening);
        ++counts[qv::economy::phase_index(engine.economy.cycle_phase)];
    }
    for (std::size_t q = 0; q < 5; ++q) {
        SCOPED_TRACE(q);
        const double share = durations.steps[q] / durations.sum;
        // The binomial spread of a share. For a share of 0.2 it is sqrt(0.16 / 400) = 0.02, so the
        // band is 4 × 0.02 + 0.01 = 0.09; the extra 0.01 leaves room for phases that turn on the
        // one day played.
        const double sd = std::sqrt(share * (1.0 - share) / builds);
        EXPECT_NEAR(counts[q] / static_cast<double>(builds), share, 4.0 * sd + 0.01);
    }
}

TEST(OpeningBuild, CallersMacroStateKeepsItsPhase) {
    qv::test::Opening opening = small_opening(1, reduced_model(1.0, 0.0));
    opening.economy.cycle_phase = CyclePhase::trough;
    // Several seeds, because a single phase drawn by mistake could happen to be the trough.
    for (const std::uint64_t seed : {1U, 2U, 3U, 4U, 5U}) {
        SCOPED_TRACE(seed);
        // The false is what keeps the caller's phase; the default would draw one as soon as there
        // is a prehistory day.
        const Engine engine = build(seed, opening, false);
        EXPECT_EQ(engine.economy.cycle_phase, CyclePhase::trough);
        // One day of a 252-day calendar: 21 steps a month.
        EXPECT_DOUBLE_EQ(engine.economy.months_in_current_phase, 1.0 / 21.0);
    }
}

// ---- Prehistory -----------------------------------------------------------------------------

TEST(OpeningBuild, PrehistoryLeavesNoStampInTheLiveFuture) {
    const ModelParams params = reduced_model(400.0, 0.0);
    // Without a publication lag no release would be left waiting at the opening, and the checks on
    // pending releases would have nothing to test.
    ASSERT_NE(params.gdp_publication_lag, 0.0);
    Engine engine = build(SEED, small_opening(2, params));

    const qv::economy::CentralBankState& bank = engine.central_bank;
    // The prehistory runs on days before the opening, so its past events must be stamped at or
    // before 0 and the next meeting after it. A last date in the future would hold back the live
    // schedule.
    EXPECT_LE(bank.last_meeting_date, 0);
    EXPECT_GT(bank.next_meeting_date, 0);
    EXPECT_LE(engine.economy.oil_last_opec_day, 0);
    EXPECT_LE(engine.cycle.gdp_publication.quarter, 0);
    // The base is taken after the prehistory has moved output and prices, so that the live run
    // starts from its own level and not from the caller's.
    EXPECT_EQ(engine.policy.nominal_output_base, engine.economy.gdp * engine.economy.cpi);
    const qv::economy::PhaseTable& weights = engine.cycle.nowcast_weights;
    for (std::size_t q = 0; q < 5; ++q) {
        const bool current = q == qv::economy::phase_index(engine.economy.cycle_phase);
        // The opening nowcast is certain of the true phase: weight 1 there and 0 elsewhere, with
        // no mixture left over from the prehistory.
        EXPECT_EQ(weights[q], current ? 1.0 : 0.0) << q;
    }

    // The live days go on from day 1: every pending release is due later, in release order,
    // and releases keep coming.
    const double published_at_open = engine.cycle.gdp_publication.published;
    // A release is recognised by a change in the published value.
    int releases = 0;
    double published = published_at_open;
    for (std::int64_t day = 1; day <= 150; ++day) {
        SCOPED_TRACE(day);
        (void)qv::economy::advance_macro_day_with_shocks(engine, day);
        const std::vector<qv::PendingGdp>& pending = engine.cycle.gdp_publication.pending;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            // Strictly later: a release due today must already have been taken off the list by
            // today's step.
            EXPECT_GT(pending[k].release_day, day);
            if (k > 0) {
                EXPECT_GT(pending[k].release_day, pending[k - 1].release_day);
            }
        }
        if (engine.cycle.gdp_publication.published != published) ++releases;
        published = engine.cycle.gdp_publication.published;
        // The stamp is in minutes and the day in days, hence the factor 1440.
        EXPECT_LE(engine.central_bank.last_meeting_date, day * 1440);
    }
    // A quarter of a 252-day year is 63 days, so 150 days span more than two of them and a release
    // has time to appear.
    EXPECT_GE(releases, 1);
    // A meeting dated in the live run: the spacing law holds from the first live meeting on.
    EXPECT_GT(engine.central_bank.last_meeting_date, 0);
}

// ---- Warm-up --------------------------------------------------------------------------------

TEST(OpeningBuild, WarmUpSettlesVolatilityButNotPrices) {
    const Engine cold = build(SEED, small_opening(3, reduced_model(40.0, 0.0)));
    const Engine warm = build(SEED, small_opening(3, reduced_model(40.0, 3.0)));
    // The settled volatility must differ from the cold one, or the warm-up was not carried back at
    // all.
    EXPECT_NE(warm.volatility.market_variance.variance, cold.volatility.market_variance.variance);
    EXPECT_NE(warm.volatility.vix_log_level, 0.0);
    EXPECT_NE(warm.economy.vix, cold.economy.vix);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const qv::TickStock& w = warm.roster[i].stock;
        const qv::TickStock& c = cold.roster[i].stock;
        EXPECT_NE(w.garch_variance, c.garch_variance);
        // The sessions did move prices on the copy, but the engine keeps the opening ones: the
        // caller's prices are inputs and not something to settle.
        EXPECT_EQ(w.price, c.price);
        EXPECT_EQ(w.beta, c.beta);
        EXPECT_EQ(w.mispricing_s, c.mispricing_s);
    }
    // The macro state the warm-up played is its own; the engine keeps the prehistory's.
    EXPECT_EQ(warm.economy.gdp, cold.economy.gdp);
    EXPECT_EQ(warm.central_bank.next_meeting_date, cold.central_bank.next_meeting_date);
    EXPECT_EQ(warm.economy.cycle_phase, cold.economy.cycle_phase);
}

TEST(OpeningBuild, WarmUpIsTheReKeyedCopysSessionsCarriedBack) {
    // The engine the warm-up copies is the build without a warm-up. The copy takes fresh
    // generators and keys and plays whole Wednesday sessions, each opened before and closed
    // with its macro step after, in the phase and age of the prehistory day it replays (the
    // record aligned to its end: the day that a build with that many days ends on). The engine
    // takes the settled states back. The copy here plays sessions that write their tape, so the
    // build's warm-up, which writes none, must leave every state it carries back alike.
    constexpr std::int64_t sessions = 3;
    struct Case {
        const char* name;
        std::int64_t burn_in;
        std::uint64_t seed;
    };
    // The three rows cover the ways of choosing a replayed day: none to replay, fewer days than
    // sessions, and a full record in which the phase changes between two sessions.
    const Case cases[] = {
        {"no prehistory: the phase stays", 0, SEED},
        {"more sessions than days: the first day stands in", 2, SEED},
        {"a phase turns on day 6 of 7", 7, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t burn_in = c.burn_in;
        const std::uint64_t seed = c.seed;
        ModelParams params = reduced_model(static_cast<double>(burn_in), sessions);
        // Switched on so that the build keeps the warm-up's mispricings, which are compared at the
        // end.
        params.market_prehistory_valuation = 1.0;
        qv::test::Opening opening = small_opening(3, params);
        const Engine built = build(seed, opening);
        // This has to follow the build above and precede the ones below: the reference is warmed
        // up, while the copy and the replayed days must come from builds that are not.
        opening.params.market_prehistory_sessions = 0.0;
        // Finds the macro state at the end of a given prehistory day by building with just that
        // many days. It works because the same seed draws the same days in the same order.
        const auto replayed_day = [&opening, seed](std::int64_t day) {
            qv::test::Opening shorter = opening;
            shorter.params.macro_burn_in_days = static_cast<double>(day);
            return build(seed, shorter).economy;
        };

        if (burn_in == 7) {
            // Guards the choice of seed: if the phase no longer turned here, an alignment that was
            // off by a day could pass unnoticed.
            ASSERT_NE(replayed_day(5).cycle_phase, replayed_day(6).cycle_phase);
        }

        Engine copy = build(seed, opening);
        // The copy was built with zero sessions; the full parameters go back so that it plays
        // under the same model as the build's own warm-up.
        copy.params = params;
        for (std::uint32_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
            copy.generators.streams[k] = qv::warm_up_generator(seed, k);
        }
        copy.generators.cycle_nowcast_rng =
            qv::warm_up_generator(seed, qv::CYCLE_NOWCAST_GENERATOR);
        constexpr std::uint64_t prehpreh = 0x5052454850524548;
        // The new keys are derived from the engine's own, so they follow the seed but differ from
        // the ones the live run will use.
        copy.generators.earnings_key = qv::mix(copy.generators.earnings_key ^ prehpreh);
        copy.generators.publication_key = qv::mix(copy.generators.publication_key ^ prehpreh);
        const std::vector<double> base_variances = qv::sector_base_variances(copy);
        qv::SessionBuffer buffer;
        qv::SessionRequest request;
        request.sector_base_variances = base_variances;
        request.day_of_week = 3;
        request.ticks = 390;
        for (std::int64_t i = 0; i < sessions; ++i) {
            if (burn_in > 0) {
                // Aligns the last session with the last prehistory day. With 7 days and 3 sessions
                // it replays days 5, 6 and 7; with 2 days the formula gives 0, 1 and 2, and the
                // lower bound turns that into 1, 1 and 2.
                const qv::economy::EconomyState day =
                    replayed_day(std::max<std::int64_t>(burn_in - sessions + 1 + i, 1));
                // Only the phase and its age come from the record; the rest of the macro state
                // goes on evolving on the copy.
                copy.economy.cycle_phase = day.cycle_phase;
                copy.economy.months_in_current_phase = day.months_in_current_phase;
            }
            // The day counters must be set before the market opens, and the closing day is one
            // ahead of the trading day because the macro step at the close belongs to the next
            // day.
            qv::set_day(copy, i);
            qv::set_elapsed_days(copy, i);
            qv::set_closing_day(copy, i + 1);
            qv::open_market(copy);
            ASSERT_TRUE(qv::run_session(copy, request, buffer).ok());
            qv::close_day(copy);
        }

        const qv::VolatilityStates& v = built.volatility;
        // Exact equality is intended: both sides run the same arithmetic on the same draws, so
        // even a rounding difference means that the two paths have parted.
        EXPECT_EQ(v.market_variance.variance, copy.volatility.market_variance.variance);
        EXPECT_EQ(v.vix_log_level, copy.volatility.vix_log_level);
        EXPECT_EQ(v.vix_anchor_slow, copy.volatility.vix_anchor_slow);
        EXPECT_EQ(v.market_vol_log_level, copy.volatility.market_vol_log_level);
        EXPECT_EQ(v.vix_stress_memory, copy.volatility.vix_stress_memory);
        EXPECT_EQ(v.market_vol_cycle_log, copy.volatility.market_vol_cycle_log);
        EXPECT_EQ(v.sector_variance, copy.volatility.sector_variance);
        EXPECT_EQ(v.volume_state, copy.volatility.volume_state);
        EXPECT_EQ(built.economy.vix, copy.economy.vix);
        EXPECT_EQ(built.economy.spread_equity_gap, copy.economy.spread_equity_gap);
        EXPECT_EQ(built.cycle.nowcast_weights, copy.cycle.nowcast_weights);
        ASSERT_EQ(built.names.day.opening_carry.size(), 3U);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(built.roster[i].stock.garch_variance, copy.roster[i].stock.garch_variance);
            EXPECT_EQ(built.names.tick.idio_variance[i], copy.names.tick.idio_variance[i]);
            // The carry holds the mispricings of the copy's last session, one for each company in
            // roster order.
            EXPECT_EQ(built.names.day.opening_carry[i], *copy.roster[i].stock.mispricing_s);
            EXPECT_NE(built.roster[i].stock.price, copy.roster[i].stock.price);
        }
    }
}

TEST(OpeningBuild, OpeningCarryHoldsTheWarmUpMispricingsWhenAsked) {
    for (const double valuation : {0.0, 1.0}) {
        SCOPED_TRACE(valuation);
        ModelParams params = reduced_model(40.0, 2.0);
        params.market_prehistory_valuation = valuation;
        const Engine engine = build(SEED, small_opening(3, params));
        const std::vector<double>& carry = engine.names.day.opening_carry;
        // With the valuation off the carry stays empty instead of being filled with zeros, so its
        // size tells whether it was asked for.
        ASSERT_EQ(carry.size(), valuation != 0.0 ? 3U : 0U);
        for (std::size_t i = 0; i < carry.size(); ++i) {
            SCOPED_TRACE(i);
            // The warm-up's first minute anchored every listed company's mispricing.
            EXPECT_TRUE(std::isfinite(carry[i]));
            EXPECT_LE(std::fabs(carry[i]), params.mispricing_cap);
        }
        // The engine's own opening draws wait for its own first minute.
        EXPECT_EQ(engine.names.day.opening_z.size(), 4U);
    }
}

TEST(OpeningBuild, WarmUpGeneratorsAreTheEnginesOwnNeverItsStreams) {
    // The two roots are 2^32 − 1 and 2^32, the last value of one seeding form and the first of the
    // other.
    for (const std::uint64_t root : {std::uint64_t{4294967295}, std::uint64_t{4294967296}}) {
        SCOPED_TRACE(root);
        const qv::EngineGenerators engine = qv::seed_generators(root);
        for (std::uint32_t k = 0; k < qv::DRAW_STREAM_COUNT; ++k) {
            SCOPED_TRACE(k);
            const GameRng warm = qv::warm_up_generator(root, k);
            EXPECT_TRUE(is_at_seed(warm));
            EXPECT_NE(warm.parts(), engine.streams[k].parts());
            // The sequence tells the forms apart: 512 + k below 2^32, 1024 + k from it on.
            const std::uint64_t sequence = root < (std::uint64_t{1} << 32) ? 512 + k : 1024 + k;
            // The increment is odd by construction: stream 0 gives 2 × 512 + 1 = 1025 below the
            // boundary and 2 × 1024 + 1 = 2049 from it on.
            EXPECT_EQ(warm.parts().increment, 2 * sequence + 1);
        }
        // The nowcast generator has an index of its own beyond the streams, so the loop above does
        // not reach it.
        EXPECT_NE(qv::warm_up_generator(root, qv::CYCLE_NOWCAST_GENERATOR).parts(),
                  engine.cycle_nowcast_rng.parts());
    }
}

}  // namespace
