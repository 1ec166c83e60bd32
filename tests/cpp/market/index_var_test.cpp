/*
 * Checks the conditional variance of an index against closed forms and numerical integration. Some
 * tests hand over ready IndexName lists, sector sigmas and a crisis weight; others build a
 * VolatilityView from a roster and let the code pick constituents, weights, sigmas and crisis
 * weight. index_params switches mechanisms off, so a test turns on those it measures. The factor
 * and idiosyncratic terms are multiplied by the scale when totalled, the jump and news terms are
 * not. The last test runs the same path in steps, prepare, then sums, then terms, and demands
 * equality with one fresh call.
 */
#include "market/index_var.h"

#include "market/factor_vol.h"
#include "params.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::ModelParams;
using qv::TickCompany;
using qv::market::IndexName;
using qv::market::IndexVarianceTerms;
using qv::market::NO_SECTOR;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Every mechanism off but plain market, sector, idiosyncratic, jump and news terms.
ModelParams index_params() {
    ModelParams p = *ModelParams::preset(qv::DEFAULT_PRESET);
    // Market moves are measured against this sigma: q = sqrt(mv) / 0.01 is 1 at a market variance
    // of 1e-4, 1.5 at 2.25e-4 and 2 at 4e-4.
    p.market_factor_sigma = 0.01;
    p.idio_sigma_scale = 1.0;
    p.idio_sigma_beta_exponent = 0.0;
    p.idio_sigma_floor = 0.0;
    p.size_effect_smoothness = 0.0;
    p.sector_loading = 1.0;
    p.sector_loading_beta_slope = 0.0;
    p.crash_amplifier_slope = 0.0;
    p.crash_amplifier_threshold = 2.0;
    p.crash_amplifier_conditional_sigma = 0.0;
    p.market_beta_down_asym = 0.0;
    p.market_beta_down_asym_lag = 0.0;
    p.crisis_blend_source = 0.0;
    p.crisis_blend_gain = 0.0;
    p.jump_mean_market = -0.02;
    p.jump_sigma_market = 0.03;
    p.jump_intensity_market = 0.01;
    p.jump_vix_coupling = 0.0;
    p.jump_intensity_idio = 0.02;
    p.jump_sigma_idio = 0.05;
    p.jump_idio_vix_decoupled = 0.0;
    p.jump_idio_excitation = 0.0;
    // News adds sigma² times intensity, 1e-4 × 2 = 2e-4, for each unit of summed squared weights.
    p.endogenous_news_sigma = 0.01;
    p.endogenous_news_intensity = 2.0;
    p.sector_factor_sigma = 0.01;
    p.sector_vix_coupling = 0.0;
    p.sector_vol_alpha = 0.0;
    p.sector_vol_beta = 0.0;
    p.idio_vol_alpha = 0.0;
    p.idio_vol_beta = 0.0;
    p.idio_vol_jump_bump = 0.0;
    // The crisis weight grows from 0 at VIX 30 over a ramp of 20 points, so VIX 40 gives 0.5,
    // which the cap of 0.6 leaves alone. Tests at VIX 20 stay under the threshold.
    p.crisis_vix_threshold = 30.0;
    p.crisis_blend_ramp = 20.0;
    p.crisis_blend_cap = 0.6;
    p.universe_stress_weight = 0.0;
    return p;
}

// λ(μ² + σ²) − (λμ)² at λ = 0.01, μ = −0.02, σ = 0.03.
constexpr double MARKET_JUMPS = 0.01 * (0.0004 + 0.0009) - 0.0002 * 0.0002;

TickCompany company(const char* sector, double cap, std::optional<double> beta,
                    double variance) {
    qv::InstrumentInit init;
    init.ticker = "AAA";
    init.sector = sector;
    init.initial_price = 100.0;
    init.shares_outstanding = cap / 100.0;
    TickCompany c = qv::to_tick_company(init, 0);
    // Cap, beta and variance are written after the conversion, so the test's own numbers stand
    // whatever to_tick_company derives from price and shares. That also lets a test set a cap of 0
    // or NaN.
    c.stock.market_cap = cap;
    c.stock.beta = beta;
    c.stock.garch_variance = variance;
    return c;
}

// Composite Simpson over [a, b] with n (even) panels.
double simpson(const std::function<double(double)>& f, double a, double b, int n = 20000) {
    const double h = (b - a) / n;
    double sum = f(a) + f(b);
    // Interior points alternate between weights 4 and 2, and the ends count once. An odd n would
    // give the last interior point the wrong weight. The error shrinks with the fourth power of h
    // only where f is smooth, so callers must split the range at kinks.
    for (int i = 1; i < n; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(a + i * h);
    return sum * h / 3.0;
}

double density(double z) { return std::exp(-z * z / 2.0) / std::sqrt(2.0 * std::numbers::pi); }

// The market move in standard units after the crash amplifier, as the tick applies it: a move
// of z standard deviations is |z| q market sigmas, amplified beyond the threshold.
double amplified(const ModelParams& p, double q, double z) {
    const double size = std::fabs(z) * q;
    // The factor is 1 at the threshold itself, so the move is continuous there but its slope
    // jumps. With q = 2, threshold 1.5 and slope 0.5, z = 1 has size 2 and becomes 1 × (1 + 0.5 ×
    // 0.5) = 1.25.
    if (size > p.crash_amplifier_threshold) {
        return z * (1.0 + (size - p.crash_amplifier_threshold) * p.crash_amplifier_slope);
    }
    return z;
}

// ∫ f(z) φ(z) dz over the line, split at the amplifier's kinks ±t and at 0.
double normal_expectation(const std::function<double(double)>& f, double t) {
    // Twelve units past the kink the density is below e^−72, about 5e-32, so the tails cut off do
    // not matter at a tolerance of 1e-10. The range is also split at 0 because an asymmetric beta
    // changes there.
    const double far = t + 12.0;
    const auto g = [&](double z) { return f(z) * density(z); };
    return simpson(g, -far, -t) + simpson(g, -t, 0.0) + simpson(g, 0.0, t) +
           simpson(g, t, far);
}

TEST(IndexVarianceTotal, ScalesTheSixFactorTermsAndAddsTheRest) {
    // The first six values sum to 21 and are halved; 7, 8 and 9 are added whole, which gives 34.5.
    // A field moved from one group to the other would change the total.
    const IndexVarianceTerms terms{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5, 7.0, 8.0, 9.0};
    EXPECT_EQ(qv::market::index_variance_total(terms), 21.0 * 0.5 + 24.0);
}

TEST(CrashMoments, AreOneWithoutSlopeOrScale) {
    struct Case {
        const char* name;
        double slope;
        double conditional;
        double mv;
    };
    // The moments are E[z A(z)] and E[A(z)²] for the amplified move A. Without amplification A(z)
    // = z, and both are E[z²] = 1. A zero variance gives q = 0 and never crosses the threshold; a
    // NaN variance must also give 1 and not spread.
    const Case cases[] = {
        {"no slope", 0.0, 0.0, 1e-4},
        {"no slope under conditional sigma", 0.0, 1.0, 1e-4},
        {"zero market variance", 0.3, 0.0, 0.0},
        {"zero market variance under conditional sigma", 0.3, 1.0, 0.0},
        {"NaN market variance", 0.3, 0.0, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.crash_amplifier_slope = c.slope;
        p.crash_amplifier_conditional_sigma = c.conditional;
        const auto moments = qv::market::crash_moments(p, c.mv);
        EXPECT_EQ(moments.first, 1.0);
        EXPECT_EQ(moments.second, 1.0);
    }
}

TEST(CrashMoments, MatchTheMomentsOfTheAmplifiedMoveByQuadrature) {
    struct Case {
        const char* name;
        double slope;
        double threshold;
        double mv;
        double conditional;
        double q;  // sigmas of σm per standard unit of the move
    };
    // The variance 4e-4 has sigma 0.02, twice the factor sigma, so q = 2; 0.25e-4 gives 0.5. Under
    // the conditional sigma the threshold counts in the move's own sigma, so q stays 1 even at
    // 9e-4.
    const Case cases[] = {
        {"at the base variance", 0.2, 2.0, 1e-4, 0.0, 1.0},
        {"high variance crosses early", 0.5, 1.5, 4e-4, 0.0, 2.0},
        {"low variance crosses late", 0.3, 2.5, 0.25e-4, 0.0, 0.5},
        {"conditional sigma ignores the variance", 0.4, 2.0, 9e-4, 1.0, 1.0},
        {"steep slope", 3.0, 1.0, 1e-4, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.crash_amplifier_slope = c.slope;
        p.crash_amplifier_threshold = c.threshold;
        p.crash_amplifier_conditional_sigma = c.conditional;
        const auto moments = qv::market::crash_moments(p, c.mv);
        // The kink lies where |z| q reaches the threshold: at 1.5 / 2 = 0.75 for the high variance
        // and 2.5 / 0.5 = 5 for the low one. That far out the moments exceed 1 by very little, so
        // a loose tolerance would also accept an unamplified result.
        const double t = c.threshold / c.q;
        const double m1 = normal_expectation([&](double z) { return z * amplified(p, c.q, z); }, t);
        const double m2 = normal_expectation(
            [&](double z) { return amplified(p, c.q, z) * amplified(p, c.q, z); }, t);
        EXPECT_GT(moments.first, 1.0);
        EXPECT_NEAR(moments.first, m1, 1e-10 * m1);
        EXPECT_NEAR(moments.second, m2, 1e-10 * m2);
    }
}

// Three constituents: two in active sectors 0 and 1, one outside the list.
std::vector<IndexName> three_names() {
    // The weights sum to 1, and the index beta is 0.6 + 0.24 + 0.3 = 1.14. The third name counts
    // in that beta but adds nothing to the sector sums. The caps give size factors of 1.0, 1.3 and
    // 0.8.
    return {
        {.weight = 0.5, .beta = 1.2, .sector = 0, .variance = 4e-4, .cap = 4e10},
        {.weight = 0.3, .beta = 0.8, .sector = 1, .variance = 1e-4, .cap = 5e9},
        {.weight = 0.2, .beta = 1.5, .sector = NO_SECTOR, .variance = 2e-4, .cap = 1e11},
    };
}

TEST(IndexConditionalVarianceTerms, FactorTermsAreTheVarianceOfTheIndexMove) {
    // The index's factor move is x(z) Z(z) sqrt(mv) + ℓc z sqrt(mv) + k2 Σ sums_s σ_s ε_s: the
    // crash-amplified market move with its up or down beta and crisis shift, the sector
    // loading the crisis moves onto the market, and the sector moves that remain.
    struct Case {
        const char* name;
        double slope;
        double cw;
        double source;
        double gain;
        double down;
        double lag;
        bool flag;
        double loading_slope;
    };
    const Case cases[] = {
        {"market and sector only", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false, 0.0},
        {"sector loading by beta", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false, 0.3},
        {"crash amplifier", 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, false, 0.0},
        {"crisis through the sectors", 0.0, 0.4, 0.0, 0.0, 0.0, 0.0, false, 0.0},
        {"crisis split with a beta shift", 0.3, 0.4, 0.5, 0.8, 0.0, 0.0, false, 0.3},
        {"down asymmetry", 0.0, 0.0, 0.0, 0.0, 0.3, 0.0, false, 0.0},
        {"lag off without the flag", 0.3, 0.0, 0.0, 0.0, 0.0, 0.2, false, 0.0},
        {"everything", 0.3, 0.3, 0.5, 1.0, 0.3, 0.2, true, 0.3},
    };
    const std::vector<double> sigmas = {0.012, 0.02};
    const double mv = 2.25e-4;  // q = 1.5
    const double q = 1.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.crash_amplifier_slope = c.slope;
        p.crash_amplifier_threshold = 2.0;
        p.crisis_blend_source = c.source;
        p.crisis_blend_gain = c.gain;
        p.market_beta_down_asym = c.down;
        p.market_beta_down_asym_lag = c.lag;
        p.sector_loading_beta_slope = c.loading_slope;
        p.sector_loading = 0.9;
        const auto names = three_names();
        // The two empty lists are the jump excitations and the idiosyncratic variance multipliers.
        // After the market variance come the VIX jump multiplier 1, the crisis weight, the scale
        // 0.7 and the down flag. The scale is returned beside the terms and not multiplied into
        // them, so the comparison below is unscaled.
        const auto terms = qv::market::index_conditional_variance_terms_with_states(
            p, names, sigmas, {}, {}, mv, 1.0, c.cw, 0.7, c.flag);

        double b = 0.0;
        double lambda = 0.0;
        double sums[2] = {0.0, 0.0};
        for (const IndexName& n : names) {
            b += n.weight * n.beta;
            const double loading = ((n.beta - 1.0) * c.loading_slope + 1.0) * 0.9;
            // NO_SECTOR is a marker and not an index, so it must be filtered out before sums is
            // addressed.
            if (n.sector != NO_SECTOR) {
                sums[n.sector] += n.weight * loading;
                lambda += n.weight * loading;
            }
        }
        const double s = sigmas[0] * sigmas[0] * sums[0] * sums[0] +
                         sigmas[1] * sigmas[1] * sums[1] * sums[1];
        // The flag switches the lagged asymmetry on, and it lifts beta for both signs of z, while
        // the other asymmetry acts on down moves alone. In the last case g = 1.2 and the shift is
        // 0.15, so the up beta is 1.368 + 0.15 = 1.518 and the down beta 1.368 × 1.3 + 0.15 =
        // 1.9284.
        const double g = c.flag ? 1.0 + c.lag : 1.0;
        const double shift = c.cw * c.source * c.gain;
        const double up_beta = g * b + shift;
        const double down_beta = g * b * (1.0 + c.down) + shift;
        // The source splits the crisis weight: one part shifts beta, the rest moves sector loading
        // onto the market. With cw = 0.4, source 0 and λ = 0.8 × 0.9 = 0.72, the market gains
        // 0.288 and each sector keeps 0.6 of its move, so 0.36 of its variance.
        const double onto_market = c.cw * lambda * (1.0 - c.source);
        const double kept = 1.0 - c.cw * (1.0 - c.source);
        const double market_part = normal_expectation(
            [&](double z) {
                // Only the beta part is amplified; the loading taken from the sectors follows
                // plain z. Squaring the sum leaves a cross term in z A(z), which is where the
                // first crash moment is needed beside the second.
                const double x = (z >= 0.0 ? up_beta : down_beta) * amplified(p, q, z) +
                                 onto_market * z;
                return x * x;
            },
            2.0 / q);
        const double expected = mv * market_part + kept * kept * s;

        // Only the sum is compared with the integral. Market and sector are then pinned to their
        // plain values, so the crash, crisis and asymmetry terms together must hold every
        // departure from them, cross terms included.
        const double factors = terms.market + terms.sector + terms.crash + terms.crisis +
                               terms.asymmetry;
        EXPECT_NEAR(factors, expected, 1e-10 * expected);
        EXPECT_DOUBLE_EQ(terms.market, mv * b * b);
        EXPECT_DOUBLE_EQ(terms.sector, s);
        EXPECT_EQ(terms.scale, 0.7);
        if (c.cw == 0.0) {
            EXPECT_EQ(terms.crisis, 0.0);
        }
        if (c.down == 0.0 && g == 1.0) {
            EXPECT_EQ(terms.asymmetry, 0.0);
        }
    }
}

TEST(IndexConditionalVarianceTerms, IdiosyncraticJumpAndNewsTermsByHand) {
    ModelParams p = index_params();
    p.idio_sigma_scale = 1.5;
    p.idio_sigma_beta_exponent = 0.5;
    p.idio_sigma_floor = 2e-4;
    const std::vector<IndexName> names = {
        {.weight = 0.75, .beta = 1.44, .sector = NO_SECTOR, .variance = 4e-4, .cap = 5e9},
        {.weight = 0.25, .beta = 0.0, .sector = NO_SECTOR, .variance = 1e-4, .cap = 1e11},
    };
    const std::vector<double> excitations = {0.5, 1.0};
    const std::vector<double> multipliers = {2.0};  // the second name takes 1
    const auto terms = qv::market::index_conditional_variance_terms_with_states(
        p, names, {}, excitations, multipliers, 1e-4, 1.0, 0.0, 1.0, false);
    // sqrt(4e-4) × 1.5 × 1.44^0.5 × 1.3 and sqrt(2e-4, the floor) × 1.5 × 0.8.
    const double first = 0.02 * 1.5 * 1.2 * 1.3;
    // The floor applies to the variance, not the sigma: 1e-4 is raised to 2e-4, while the first
    // name keeps its 4e-4. A beta of 0 takes no beta factor at all, where 0^0.5 would have wiped
    // the term out.
    const double second2 = 2e-4 * 1.5 * 1.5 * 0.8 * 0.8;
    EXPECT_DOUBLE_EQ(terms.idiosyncratic,
                     first * first * 0.5625 * 2.0 + second2 * 0.0625);
    const double w2 = 0.5625 + 0.0625;
    // Excitation e lifts a name's jump intensity by the factor 1 + e, so the weights come to 0.625
    // + 0.34375 = 0.96875. Handed in directly, the list counts even though jump_idio_excitation is
    // 0 in these parameters.
    const double excitation = 0.5625 * 0.5 + 0.0625 * 1.0;
    EXPECT_DOUBLE_EQ(terms.idiosyncratic_jumps, 0.0025 * 0.02 * (w2 + excitation));
    EXPECT_DOUBLE_EQ(terms.news, 1e-4 * w2 * 2.0);
    EXPECT_DOUBLE_EQ(terms.market_jumps, MARKET_JUMPS);
    EXPECT_EQ(terms.sector, 0.0);
}

TEST(IndexConditionalVarianceTerms, IdiosyncraticLoadingLimitsTheBetaPower) {
    // One name of weight 1 and size 1.0 (20 billion) at variance 1e-4:
    // k = 1.5 × clamp(b², 0.1, 4).
    struct Case {
        const char* name;
        double beta;
        double loading;  // k
    };
    // The squares are 1.44, 9 and 0.04, so the last two end at 4 and 0.1. The limits act on the
    // power before the scale of 1.5 is applied.
    const Case cases[] = {
        {"inside the limits", 1.2, 1.5 * 1.44},
        {"limited above", 3.0, 1.5 * 4.0},
        {"limited below", 0.2, 1.5 * 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.idio_sigma_scale = 1.5;
        p.idio_sigma_beta_exponent = 2.0;
        const std::vector<IndexName> names = {
            {.weight = 1.0, .beta = c.beta, .sector = NO_SECTOR, .variance = 1e-4, .cap = 2e10}};
        const auto terms = qv::market::index_conditional_variance_terms_with_states(
            p, names, {}, {}, {}, 1e-4, 1.0, 0.0, 1.0, false);
        EXPECT_DOUBLE_EQ(terms.idiosyncratic, 1e-4 * c.loading * c.loading);
    }
}

TEST(IndexConditionalVarianceTerms, JumpIntensitiesFollowTheVixMultiplier) {
    struct Case {
        const char* name;
        double coupling;
        double decoupled;
        double market_intensity;
        double idio_intensity;
    };
    // The call below passes a finished multiplier of 2.5, which gives 0.01 × 2.5 = 0.025 and 0.02
    // × 2.5 = 0.05. At this depth a coupling of 0.5 lets the multiplier through whole and does not
    // shrink it.
    const Case cases[] = {
        {"uncoupled ignores the multiplier", 0.0, 0.0, 0.01, 0.02},
        {"coupled", 0.5, 0.0, 0.025, 0.05},
        {"idiosyncratic decoupled", 0.5, 1.0, 0.025, 0.02},
    };
    const std::vector<IndexName> names = {
        {.weight = 1.0, .beta = 1.0, .sector = NO_SECTOR, .variance = 1e-4, .cap = 1e10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.jump_vix_coupling = c.coupling;
        p.jump_idio_vix_decoupled = c.decoupled;
        const auto terms = qv::market::index_conditional_variance_terms_with_states(
            p, names, {}, {}, {}, 1e-4, 2.5, 0.0, 1.0, false);
        const double lm = c.market_intensity;
        // The intensity enters the squared mean as well, so the term is not simply proportional to
        // it: 0.025 × 0.0013 − 0.0005² = 3.225e-5.
        EXPECT_DOUBLE_EQ(terms.market_jumps, lm * (0.0004 + 0.0009) - (lm * 0.02) * (lm * 0.02));
        EXPECT_DOUBLE_EQ(terms.idiosyncratic_jumps, 0.0025 * c.idio_intensity);
    }
}

TEST(IndexConditionalVariance, FlatSectorsAndNoCrisis) {
    ModelParams p = index_params();
    const auto names = three_names();
    // This entry takes a number of sectors and one sigma for all of them instead of a list: 2
    // sectors at 0.015, with scale 0.8. The sector term is 2.25e-4 × 0.34 = 7.65e-5.
    const double v = qv::market::index_conditional_variance(p, names, 2, false, 1e-4, 0.015, 0.8);
    const double b = 0.5 * 1.2 + 0.3 * 0.8 + 0.2 * 1.5;
    double idio = 0.0;
    const double sizes[] = {1.0, 1.3, 0.8};
    for (int i = 0; i < 3; ++i) {
        idio += names[i].variance * sizes[i] * sizes[i] * names[i].weight * names[i].weight;
    }
    const double sector = 0.015 * 0.015 * (0.25 + 0.09);
    // The 0.04 of the name without a sector belongs here, since jumps and news strike single
    // names, but not in the sector sum above.
    const double w2 = 0.25 + 0.09 + 0.04;
    const double expected = (1e-4 * b * b + sector + idio) * 0.8 + MARKET_JUMPS +
                            0.0025 * 0.02 * w2 + 1e-4 * w2 * 2.0;
    EXPECT_DOUBLE_EQ(v, expected);
}

TEST(IndexConditionalVariance, EmptyListIsTheMarketJumpTermAlone) {
    ModelParams p = index_params();
    // These dials work through the index beta, and an empty list has none, so they must add
    // nothing. The scale of 1.1 must not reach the jump term either.
    p.crash_amplifier_slope = 0.3;
    p.market_beta_down_asym = 0.3;
    p.market_beta_down_asym_lag = 0.2;
    EXPECT_DOUBLE_EQ(qv::market::index_conditional_variance(p, {}, 3, true, 1e-4, 0.02, 1.1),
                     MARKET_JUMPS);
}

// The engine fields of a small roster; `roster` must outlive the view.
qv::market::VolatilityView view_of(const ModelParams& p, const std::vector<TickCompany>& roster,
                                   const std::vector<std::size_t>& active,
                                   const std::vector<double>& sector_variances, double vix,
                                   const std::vector<double>& excitation = {},
                                   const std::vector<double>& idio_factor = {}) {
    // With the anchor at 20, a VIX of 20 is the neutral level where (VIX / anchor)² is 1; VIX 40
    // gives 4.
    return qv::market::VolatilityView{
        .params = p,
        .roster = roster,
        .active_sectors = active,
        .sector_variances = sector_variances,
        .vix = vix,
        .vix_anchor = 20.0,
        .universe_stress = 0.0,
        .jump_excitation = excitation,
        .idio_variance_factor = idio_factor,
    };
}

// Positions 1 to 3 are not constituents; position 5's sector is not active.
std::vector<TickCompany> mixed_roster() {
    std::vector<TickCompany> roster = {
        company("technology", 4e10, 1.2, 4e-4),
        company("energy", 3e10, 1.0, 1e-4),
        company("energy", 3e10, 1.0, 1e-4),
        company("energy", 0.0, 1.0, 1e-4),
        company("healthcare", 1e10, std::nullopt, 1e-4),
        company("utilities", 5e10, 0.7, 2e-4),
    };
    // Bankruptcy, not being public and the zero cap each exclude one company. The caps that
    // remain, 4e10, 1e10 and 5e10, sum to 1e11 and give the weights 0.4, 0.1 and 0.5.
    roster[1].is_bankrupt = true;
    roster[2].is_public = false;
    return roster;
}

// technology, healthcare, energy
const std::vector<std::size_t> ACTIVE = {0, 2, 3};

TEST(IndexVarianceNamesWith, WeighsTheListedSolventCompaniesByCap) {
    const ModelParams p = index_params();
    const auto roster = mixed_roster();
    // Overrides go by roster position, so index 4 belongs to healthcare, the second constituent. A
    // NaN entry is taken as it stands and does not mean "absent"; a position past the end falls
    // back to the company's own variance.
    const std::vector<double> overrides = {NaN, NaN, NaN, NaN, 9e-4};  // misses position 5
    const auto names = qv::market::index_variance_names_with(
        view_of(p, roster, ACTIVE, {1.0, 1.0, 1.0}, 20.0), overrides);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_DOUBLE_EQ(names[0].weight, 0.4);
    EXPECT_EQ(names[0].beta, 1.2);
    EXPECT_EQ(names[0].sector, 0u);
    EXPECT_TRUE(std::isnan(names[0].variance));
    EXPECT_EQ(names[0].cap, 4e10);
    EXPECT_DOUBLE_EQ(names[1].weight, 0.1);
    // The company has no beta and is given 1. Its sector is the place in ACTIVE, so healthcare,
    // listed second, yields 1 and not its own index 2.
    EXPECT_EQ(names[1].beta, 1.0);
    EXPECT_EQ(names[1].sector, 1u);
    EXPECT_EQ(names[1].variance, 9e-4);
    EXPECT_DOUBLE_EQ(names[2].weight, 0.5);
    EXPECT_EQ(names[2].sector, NO_SECTOR);
    EXPECT_EQ(names[2].variance, 2e-4);

    const auto own = qv::market::index_variance_names_with(
        view_of(p, roster, ACTIVE, {1.0, 1.0, 1.0}, 20.0), {});
    EXPECT_EQ(own[0].variance, 4e-4);
}

TEST(IndexVarianceNamesWith, EmptyWithoutCapitalisation) {
    const ModelParams p = index_params();
    // Neither cap can carry a weight: counting them would make the total 0 or NaN and every weight
    // a division by it.
    std::vector<TickCompany> roster = {company("technology", 0.0, 1.0, 1e-4),
                                       company("energy", NaN, 1.0, 1e-4)};
    EXPECT_TRUE(
        qv::market::index_variance_names_with(view_of(p, roster, ACTIVE, {}, 20.0), {}).empty());
}

TEST(IndexConditionalVarianceTermsWith, NoConstituentsLeaveOnlyTheMarketJumpTerm) {
    struct Case {
        const char* name;
        bool excluded_companies;
        double vix;
        double source;
        double sector_dial;
    };
    const Case cases[] = {
        {"empty roster", false, 20.0, 0.0, 0.0},
        {"only excluded companies", true, 20.0, 0.0, 0.0},
        {"in a crisis with a beta shift", false, 50.0, 0.5, 0.0},
        {"with sector dials", true, 50.0, 0.5, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        // The beta shift does not depend on any name's weight, so a crisis would give even an
        // empty index a market exposure unless the code leaves the shift out when there are no
        // constituents.
        p.crisis_blend_source = c.source;
        p.crisis_blend_gain = 1.0;
        p.crash_amplifier_slope = 0.3;
        p.market_beta_down_asym = 0.3;
        p.market_beta_down_asym_lag = 0.2;
        p.sector_vol_alpha = c.sector_dial;
        p.jump_idio_excitation = 1.0;
        p.idio_vol_alpha = 0.1;
        std::vector<TickCompany> roster;
        if (c.excluded_companies) {
            const auto mixed = mixed_roster();
            // The range is half open and takes positions 1 to 3, the three excluded companies.
            roster.assign(mixed.begin() + 1, mixed.begin() + 4);
        }
        const std::vector<double> excitation(roster.size(), 3.0);
        const auto terms = qv::market::index_conditional_variance_terms_with(
            view_of(p, roster, ACTIVE, {1.0, 2.0, 3.0}, c.vix, excitation), {}, 1e-4, true);
        EXPECT_EQ(terms.market, 0.0);
        EXPECT_EQ(terms.sector, 0.0);
        EXPECT_EQ(terms.idiosyncratic, 0.0);
        EXPECT_EQ(terms.crash, 0.0);
        EXPECT_EQ(terms.crisis, 0.0);
        EXPECT_EQ(terms.asymmetry, 0.0);
        EXPECT_EQ(terms.idiosyncratic_jumps, 0.0);
        EXPECT_EQ(terms.news, 0.0);
        EXPECT_DOUBLE_EQ(terms.market_jumps, MARKET_JUMPS);
        EXPECT_DOUBLE_EQ(qv::market::index_variance_total(terms), MARKET_JUMPS);
    }
}

TEST(IndexConditionalVarianceTermsWith, ReadsTheEngineColumnsByRosterPosition) {
    ModelParams p = index_params();
    p.jump_idio_excitation = 1.0;
    p.idio_vol_alpha = 0.1;
    p.jump_vix_coupling = 0.5;
    p.sector_vix_coupling = 0.5;
    const auto roster = mixed_roster();
    // Positions 1 to 3 would count if the columns were read by constituent.
    const std::vector<double> excitation = {1.0, 100.0, 100.0, 100.0, 2.0};
    // Position 4 holds −1 and position 5 NaN; neither is above 0, so both names count with a
    // factor of 1 and the term turns neither negative nor NaN.
    const std::vector<double> idio_factor = {3.0, 50.0, 50.0, 50.0, -1.0, NaN};
    const auto view = view_of(p, roster, ACTIVE, {}, 40.0, excitation, idio_factor);
    const auto terms = qv::market::index_conditional_variance_terms_with(view, {}, 1e-4, false);

    const double w2 = 0.16 + 0.01 + 0.25;
    const double x = 0.16 * 1.0 + 0.01 * 2.0;  // position 5 is not covered
    // j = 0.5 + 0.5 × 4 = 2.5 lifts both intensities.
    EXPECT_DOUBLE_EQ(terms.idiosyncratic_jumps, 0.0025 * 0.05 * (w2 + x));
    const double lm = 0.025;
    EXPECT_DOUBLE_EQ(terms.market_jumps, lm * (0.0004 + 0.0009) - (lm * 0.02) * (lm * 0.02));
    // Sizes 1.0, 1.3, 1.0; only the first name's factor is above 0.
    const double idio = 4e-4 * 0.16 * 3.0 + 1e-4 * 1.3 * 1.3 * 0.01 + 2e-4 * 0.25;
    EXPECT_DOUBLE_EQ(terms.idiosyncratic, idio);
    // Dials off: every active sector takes the flat coupled sigma, 0.01 × sqrt(2.5).
    EXPECT_DOUBLE_EQ(terms.sector, 1e-4 * 2.5 * (0.16 + 0.01));
    EXPECT_EQ(terms.scale, qv::market::intraday_variance_factor());
    // VIX 40 is half way up the ramp: cw = 0.5 moves half the sector loading onto the market.
    const double lambda = 0.4 + 0.1;
    const double b = 0.4 * 1.2 + 0.1 * 1.0 + 0.5 * 0.7;
    // The market takes over 0.5 × 0.5 = 0.25 of loading beside b = 0.93, which adds mv ((b + cl)²
    // − b²) = mv (cl² + 2 cl b). The sectors keep half their move and so a quarter of their
    // variance, hence 0.25 − 1.
    const double cl = 0.5 * lambda;
    EXPECT_DOUBLE_EQ(terms.crisis,
                     terms.sector * (0.25 - 1.0) + 1e-4 * (cl * cl + 2.0 * cl * b));
}

TEST(IndexConditionalVarianceTermsWith, SectorDialsUseTheSectorVariances) {
    ModelParams p = index_params();
    p.sector_vol_beta = 0.9;
    const auto roster = mixed_roster();
    // Each value multiplies the flat variance of 1e-4 at the same place in ACTIVE, so technology
    // has 4e-4. The 0 for healthcare is not used as a multiplier: that sector takes the flat 1e-4.
    const std::vector<double> variances = {4.0, 0.0, 1.0};
    const auto view = view_of(p, roster, ACTIVE, variances, 20.0);
    const auto sigmas = qv::market::sector_sigmas_now(view);
    EXPECT_EQ(sigmas, qv::market::sector_sigmas_now(p, 20.0, 20.0, variances));
    const auto terms = qv::market::index_conditional_variance_terms_with(view, {}, 1e-4, false);
    EXPECT_DOUBLE_EQ(terms.sector, 4e-4 * 0.16 + 1e-4 * 0.01);
}

// The terms the sums give at two market variances, each way of the down-asymmetry flag, equal
// to the bit those of a fresh call over the same variances.
void expect_terms_of_a_fresh_call(const ModelParams& p, const qv::market::VolatilityView& view,
                                  const std::vector<double>& variances,
                                  const qv::market::IndexVarianceSums& sums) {
    // The sums depend on neither the market variance nor the flag, so one set has to serve all
    // four combinations. A NaN leaking into a term would fail these comparisons too, since NaN
    // never equals NaN.
    for (const double mv : {1e-4, 4e-4}) {
        for (const bool down : {false, true}) {
            const IndexVarianceTerms shared = qv::market::index_variance_terms_at(p, sums, mv, down);
            const IndexVarianceTerms fresh =
                qv::market::index_conditional_variance_terms_with(view, variances, mv, down);
            EXPECT_EQ(shared.market, fresh.market);
            EXPECT_EQ(shared.sector, fresh.sector);
            EXPECT_EQ(shared.idiosyncratic, fresh.idiosyncratic);
            EXPECT_EQ(shared.crash, fresh.crash);
            EXPECT_EQ(shared.crisis, fresh.crisis);
            EXPECT_EQ(shared.asymmetry, fresh.asymmetry);
            EXPECT_EQ(shared.scale, fresh.scale);
            EXPECT_EQ(shared.market_jumps, fresh.market_jumps);
            EXPECT_EQ(shared.idiosyncratic_jumps, fresh.idiosyncratic_jumps);
            EXPECT_EQ(shared.news, fresh.news);
        }
    }
}

// The live marks prepare the constituents once, take the sums over two sets of variances and
// read them at several market variances, in storage kept from call to call: a later sum must
// not read the variances an earlier one set, nor a smaller or plainer preparation what a larger
// one left behind.
TEST(IndexVarianceSumsOver, ReusedScratchGivesTheTermsOfAFreshCall) {
    struct Case {
        const char* name;
        std::size_t roster_size;  // a prefix of the mixed roster
        std::vector<std::size_t> active;
        std::vector<double> sector_variances;
        double vix;
        bool dials;  // sector dials, excitation and idiosyncratic factors
    };
    // The order matters: the first case fills the scratch with the most names and sectors, the
    // next two need less and would expose leftovers, and the last grows it again.
    const Case cases[] = {
        {"every column read, in a crisis", 6, ACTIVE, {4.0, 0.0, 1.0}, 45.0, true},
        {"no column read, fewer names and sectors", 5, {0, 3}, {}, 20.0, false},
        {"no constituents", 1, ACTIVE, {1.0, 1.0, 1.0}, 20.0, true},
        {"every column read again", 6, ACTIVE, {1.0, 2.0, 3.0}, 30.0, true},
    };
    const auto mixed = mixed_roster();
    const std::vector<double> excitation = {1.0, 100.0, 100.0, 100.0, 2.0, 0.5};
    const std::vector<double> idio_factor = {3.0, 50.0, 50.0, 50.0, -1.0, 2.0};
    // The NaN entries sit on the excluded positions 1 to 3 and must not reach any term.
    const std::vector<double> overrides = {9e-4, NaN, NaN, NaN, 3e-4};
    const std::vector<double> short_overrides = {5e-4};
    const std::vector<double> no_overrides;
    // One scratch serves every case; declared inside the loop it would start empty each time and
    // test no reuse.
    qv::market::IndexVarianceScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams p = index_params();
        p.crisis_blend_source = 0.5;
        p.crisis_blend_gain = 1.0;
        p.crash_amplifier_slope = 0.3;
        p.market_beta_down_asym = 0.3;
        p.market_beta_down_asym_lag = 0.2;
        if (c.dials) {
            p.sector_vol_beta = 0.9;
            p.jump_idio_excitation = 1.0;
            p.idio_vol_alpha = 0.1;
        }
        std::vector<TickCompany> roster(mixed.begin(), mixed.begin() + c.roster_size);
        if (c.roster_size == 1) roster[0].stock.market_cap = 0.0;
        const auto view =
            view_of(p, roster, c.active, c.sector_variances, c.vix, excitation, idio_factor);
        // The preparation must run again whenever the view changes and before any sums are taken.
        // It does not receive the variances, so one run covers the three sets below.
        qv::market::index_variance_prepare(view, scratch);
        // The longest set comes first, so the empty one has to return to the companies' own
        // variances and the last may override position 0 alone. The sizes 5, 0 and 1 tell the sets
        // apart in a failure trace.
        for (const auto* variances : {&overrides, &no_overrides, &short_overrides}) {
            SCOPED_TRACE(variances->size());
            const auto sums = qv::market::index_variance_sums_over(view, *variances, scratch);
            expect_terms_of_a_fresh_call(p, view, *variances, sums);
        }
    }
}

}  // namespace
