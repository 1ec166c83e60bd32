// The portable math layer is musl's own code and is accurate: answers only musl gives, error
// against references computed in more precision, the special values, and the hardware square root.

#include "portable_math.h"

#include "math_sweep.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ios>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double largest = std::numeric_limits<double>::max();
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min();

// A function under test with its reference. Every function takes two arguments so that one table
// holds them all; functions of one argument ignore the second. References use the platform's
// long double functions (tests only): x87 extended on x86_64 (11 more bits than double),
// binary128 on aarch64. Measured against libquadmath, they are within 0.003 double ulp here.
struct Function {
    const char* name;
    int arity;
    double (*portable)(double, double);
    long double (*reference)(long double, long double);
    // Largest accepted error, in ulps of the double result (see error_ulps).
    double max_ulps;
};

// sin, cos, exp, log and pow: musl's are measured below 0.8 ulp (sin, cos) and 0.52 ulp (exp, log,
// pow) over millions of random inputs, so 1 ulp holds with margin.
constexpr Function sine{"sin", 1, [](double x, double) { return qv::math::sin(x); },
                        [](long double x, long double) { return std::sin(x); }, 1.0};
constexpr Function cosine{"cos", 1, [](double x, double) { return qv::math::cos(x); },
                          [](long double x, long double) { return std::cos(x); }, 1.0};
constexpr Function exponential{"exp", 1, [](double x, double) { return qv::math::exp(x); },
                               [](long double x, long double) { return std::exp(x); }, 1.0};
constexpr Function logarithm{"log", 1, [](double x, double) { return qv::math::log(x); },
                             [](long double x, long double) { return std::log(x); }, 1.0};
constexpr Function power{"pow", 2, [](double x, double y) { return qv::math::pow(x, y); },
                         [](long double x, long double y) { return std::pow(x, y); }, 1.0};
// musl's tgamma (a Lanczos sum scaled with pow and exp, reflection below 0.5) is not 1-ulp code:
// over 1.3e8 random inputs in [-171, 171.7] its worst error was 10.7 ulp, near -4.04. 12 ulp
// leaves room for unsampled inputs and still fails a broken Lanczos table, reflection or scaling,
// which cost far more. Telling musl from glibc (worst about 6 ulp) is the known answers' job.
constexpr Function gamma_function{"tgamma", 1, [](double x, double) { return qv::math::tgamma(x); },
                                  [](long double x, long double) { return std::tgamma(x); }, 12.0};
// musl's erfc (fdlibm's rational approximations times exp) reaches 3.2 ulp near x = 1.32 and
// 2.7 ulp in the positive tail, measured over 1.4e8 inputs in [-6, 27.3]; glibc's is as far off.
constexpr Function complementary_error{
    "erfc", 1, [](double x, double) { return qv::math::erfc(x); },
    [](long double x, long double) { return std::erfc(x); }, 4.0};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// |result - reference| in units of the last place of a double in the reference's binade. Below the
// normal range the unit is the smallest subnormal, the spacing of doubles there.
double error_ulps(double result, long double reference) {
    constexpr int lowest_binade = std::numeric_limits<double>::min_exponent - 1;
    constexpr int fraction_bits = std::numeric_limits<double>::digits - 1;
    const int binade = std::max(std::ilogb(reference), lowest_binade);
    const long double ulp = std::scalbn(1.0L, binade - fraction_bits);
    return static_cast<double>(std::fabs(static_cast<long double>(result) - reference) / ulp);
}

testing::Message describe(const Function& function, double x, double y) {
    testing::Message message;
    message << function.name << '(' << std::hexfloat << x;
    if (function.arity == 2) message << ", " << y;
    message << ')';
    return message;
}

// Inputs where glibc 2.36's libm gives other bits than musl, on x86_64 with FMA and on aarch64,
// with musl's result as linked, recorded once. For exp, log and pow only glibc's FMA builds
// differ: its plain x86_64 code computes musl's bits. Debian's aarch64 musl takes fused
// multiply-add paths in log and pow, so these log inputs are among the few where both builds of
// musl agree. A swap to the platform's function, a wrong member or another musl changes the bits.
TEST(PortableMath, LinkedFunctionsAreMusls) {
    struct Case {
        const Function* function;
        double x;
        double y;
        std::uint64_t musl_bits;
    };
    const Case cases[] = {
        {&sine, 2.5, 0, 0x3fe326af0dcfcab0},
        {&sine, 18.0, 0, 0xbfe8081668131e27},
        {&sine, 41.5, 0, 0xbfe39a17bffb98c8},
        {&sine, 6e19, 0, 0x3fe7bd3d3fe97c81},
        {&sine, 6e20, 0, 0x3fec044bf78d1f72},
        {&cosine, 10.5, 0, 0xbfde6f3270721e3a},
        {&cosine, 29.0, 0, 0xbfe7f01658314e48},
        {&cosine, 47.5, 0, 0xbfedc361f19fb2ec},
        {&cosine, 1000.0, 0, 0x3fe1ff026793f1bc},
        {&cosine, 9e22, 0, 0xbfdccb75566b5a12},
        {&exponential, -0.6, 0, 0x3fe18fdd6b9604e4},
        {&exponential, -286.0, 0, 0x2624f476c6d7ca24},
        {&exponential, -488.0, 0, 0x13ef3aa7a8605558},
        {&exponential, 556.0, 0, 0x72119c88be195116},
        {&logarithm, 85.5936, 0, 0x4011cc66b2d639ff},
        {&logarithm, 1590.6738, 0, 0x401d7cd6c1879c42},
        {&logarithm, 1951.1511, 0, 0x401e4e00c34aea34},
        // 41^10 lies halfway between two doubles; musl rounds to the even one.
        {&power, 41.0, 10.0, 0x4347d7eb340fb568},
        {&power, 9.33, -3.0, 0x3f542c577c783e9e},
        {&power, 147.0, -3.0, 0x3e9520635a583b96},
        {&power, 8.89, 1.0 / 3.0, 0x40009295ba54bd7a},
        {&power, 9.85, 0.5, 0x40091b96aa5b1a22},
        {&power, 187.0, 0.25, 0x400d9563fbb05764},
        {&gamma_function, 0.5, 0, 0x3ffc5bf891b4ef6a},
        {&gamma_function, 1.5, 0, 0x3fec5bf891b4ef6d},
        {&gamma_function, 13.0, 0, 0x41bc8cfc00000000},
        {&gamma_function, 15.0, 0, 0x42344c3b28000000},
        {&gamma_function, -1.5, 0, 0x4002e7fb0bcdf4f0},
        {&gamma_function, -4.5, 0, 0xbfaebae3a168c496},
        {&complementary_error, -1.0, 0, 0x3ffd7bb3d3a08445},
        {&complementary_error, -0.34, 0, 0x3ff5e8eac7dd6764},
        {&complementary_error, 0.84, 0, 0x3fce0fcdbac3969c},
        {&complementary_error, 0.87, 0, 0x3fcbf9c775e9d44f},
        {&complementary_error, 1.09, 0, 0x3fbf89d4f8259c78},
        {&complementary_error, 1.38, 0, 0x3faa1a91fa638083},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(*c.function, c.x, c.y));
        const double result = c.function->portable(c.x, c.y);
        EXPECT_EQ(bits(result), c.musl_bits)
            << std::hexfloat << result << " instead of " << std::bit_cast<double>(c.musl_bits);
    }
}

// The inputs that stress each algorithm: tiny arguments, cancellation near multiples of pi/2,
// huge arguments for the trigonometric reduction, arguments near 1 for log, results near
// overflow and in the subnormal range, integer and fractional exponents, negative and
// non-integer gamma, the tails of erfc.
TEST(PortableMath, AgreesWithHigherPrecisionReference) {
    struct Case {
        const Function* function;
        const char* why;
        double x;
        double y;
    };
    const Case cases[] = {
        {&sine, "subnormal", 0x1p-1070, 0},
        {&sine, "tiny", 1e-300, 0},
        {&sine, "small", -1e-8, 0},
        {&sine, "moderate", 0.75, 0},
        {&sine, "pi/2 rounded", 0x1.921fb54442d18p+0, 0},
        {&sine, "pi rounded: cancellation", 0x1.921fb54442d18p+1, 0},
        {&sine, "3pi/2 rounded", 0x1.2d97c7f3321d2p+2, 0},
        {&sine, "2pi rounded: cancellation", 0x1.921fb54442d18p+2, 0},
        {&sine, "100pi rounded: cancellation", 0x1.3a28c59d5433bp+8, 0},
        {&sine, "2^20 pi/2: end of the medium reduction", 0x1.921fb54442d18p+20, 0},
        {&sine, "1e6", 1e6, 0},
        {&sine, "1e22", 1e22, 0},
        {&sine, "-1e22", -1e22, 0},
        {&sine, "closest double to a multiple of pi/2", 0x1.6ac5b262ca1ffp+849, 0},
        {&sine, "largest double", largest, 0},
        {&cosine, "tiny", 1e-300, 0},
        {&cosine, "small", 1e-8, 0},
        {&cosine, "moderate", -0.75, 0},
        {&cosine, "pi/2 rounded: cancellation", 0x1.921fb54442d18p+0, 0},
        {&cosine, "pi rounded", 0x1.921fb54442d18p+1, 0},
        {&cosine, "3pi/2 rounded: cancellation", 0x1.2d97c7f3321d2p+2, 0},
        {&cosine, "101pi/2 rounded: cancellation", 0x1.3d4bb3a56ef6p+7, 0},
        {&cosine, "2^20 pi/2: end of the medium reduction", 0x1.921fb54442d18p+20, 0},
        {&cosine, "1e6", 1e6, 0},
        {&cosine, "1e22", 1e22, 0},
        {&cosine, "closest double to a multiple of pi/2", 0x1.6ac5b262ca1ffp+849, 0},
        {&cosine, "largest double", largest, 0},
        {&exponential, "tiny", 1e-300, 0},
        {&exponential, "small negative", -1e-10, 0},
        {&exponential, "one", 1.0, 0},
        {&exponential, "ln 2 rounded", 0x1.62e42fefa39efp-1, 0},
        {&exponential, "moderate negative", -10.5, 0},
        {&exponential, "large", 300.25, 0},
        {&exponential, "near overflow", 709.5, 0},
        {&exponential, "largest finite result", 0x1.62e42fefa39efp+9, 0},
        {&exponential, "near the smallest normal result", -708.3, 0},
        {&exponential, "subnormal result", -720.5, 0},
        {&exponential, "near the smallest subnormal result", -744.4, 0},
        {&logarithm, "smallest subnormal", smallest_subnormal, 0},
        {&logarithm, "subnormal", 0x1.8p-1060, 0},
        {&logarithm, "smallest normal", 0x1p-1022, 0},
        {&logarithm, "tiny", 1e-300, 0},
        {&logarithm, "half", 0.5, 0},
        {&logarithm, "next below 1", 0x1.fffffffffffffp-1, 0},
        {&logarithm, "next above 1", 0x1.0000000000001p+0, 0},
        {&logarithm, "1 - 1e-10", 1 - 1e-10, 0},
        {&logarithm, "1 + 1e-10", 1 + 1e-10, 0},
        {&logarithm, "below 1, inside the near-1 path", 0.96, 0},
        {&logarithm, "above 1, inside the near-1 path", 1.04, 0},
        {&logarithm, "above 1, just past the near-1 path", 1.045, 0},
        {&logarithm, "e rounded", 0x1.5bf0a8b145769p+1, 0},
        {&logarithm, "large", 1e300, 0},
        {&logarithm, "largest double", largest, 0},
        {&power, "square root of 2", 2.0, 0.5},
        {&power, "reciprocal square root", 2.0, -0.5},
        {&power, "cube root", 7.0, 1.0 / 3.0},
        {&power, "exact power of ten", 10.0, 22.0},
        {&power, "integer exponent, inexact", 3.0, 40.0},
        {&power, "negative base, odd exponent", -1.5, 7.0},
        {&power, "negative base, even exponent", -3.25, -12.0},
        {&power, "fractional both", 123.456, -7.89},
        {&power, "base near 1, huge exponent", 0x1.0000000000001p+0, 0x1p52},
        {&power, "base below 1, large exponent", 0.999, 5e5},
        {&power, "tiny base, fractional exponent", 1e-300, 0.5},
        {&power, "near overflow", 10.0, 308.2},
        {&power, "subnormal result", 10.0, -315.5},
        {&power, "smallest subnormal result", 0.5, 1074.0},
        {&gamma_function, "tiny", 1e-300, 0},
        {&gamma_function, "small", 1e-10, 0},
        {&gamma_function, "half", 0.5, 0},
        {&gamma_function, "between 1 and 2", 1.25, 0},
        {&gamma_function, "integer", 5.0, 0},
        {&gamma_function, "non-integer", 10.1, 0},
        {&gamma_function, "large", 100.5, 0},
        {&gamma_function, "near overflow", 171.6, 0},
        {&gamma_function, "minus a half", -0.5, 0},
        {&gamma_function, "just above -1", -0x1.ffffffcp-1, 0},
        {&gamma_function, "just below -2", -0x1.00000004p+1, 0},
        {&gamma_function, "negative non-integer", -2.5, 0},
        {&gamma_function, "worst measured", -0x1.028b0a84136cfp+2, 0},
        {&gamma_function, "negative, moderate", -10.3, 0},
        {&gamma_function, "negative, large", -100.5, 0},
        {&gamma_function, "negative, near underflow", -170.5, 0},
        {&gamma_function, "subnormal result", -172.5, 0},
        {&complementary_error, "zero", 0.0, 0},
        {&complementary_error, "tiny", 1e-300, 0},
        {&complementary_error, "small", 1e-10, 0},
        {&complementary_error, "quarter", 0.25, 0},
        {&complementary_error, "first break of the approximation", 0.84375, 0},
        {&complementary_error, "worst measured", 0x1.52d223d70d56ep+0, 0},
        {&complementary_error, "two", 2.0, 0},
        {&complementary_error, "last break of the approximation", 0x1.6db6db6db6db7p+1, 0},
        {&complementary_error, "tail", 5.0, 0},
        {&complementary_error, "far tail", 10.0, 0},
        {&complementary_error, "farther tail", 20.0, 0},
        {&complementary_error, "near the smallest normal result", 26.5, 0},
        {&complementary_error, "subnormal result", 27.0, 0},
        {&complementary_error, "negative", -0.5, 0},
        {&complementary_error, "negative, near 2", -3.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(*c.function, c.x, c.y) << ", " << c.why);
        const double result = c.function->portable(c.x, c.y);
        const long double reference = c.function->reference(c.x, c.y);
        EXPECT_LE(error_ulps(result, reference), c.function->max_ulps)
            << std::hexfloat << result << " against " << reference;
    }
}

// The bounds hold between the chosen inputs too: evenly spaced points over each range, x and y
// moving together from the first point to the last.
TEST(PortableMath, AgreesWithHigherPrecisionReferenceAcrossRanges) {
    struct Case {
        const Function* function;
        double x_first;
        double x_last;
        double y_first;
        double y_last;
    };
    constexpr int point_count = 2001;
    const Case cases[] = {
        {&sine, -10.0, 10.0, 0, 0},
        {&sine, 1e3, 1e6, 0, 0},
        {&sine, 1e15, 1e22, 0, 0},
        {&cosine, -10.0, 10.0, 0, 0},
        {&cosine, 1e3, 1e6, 0, 0},
        {&cosine, 1e15, 1e22, 0, 0},
        {&exponential, -1.0, 1.0, 0, 0},
        {&exponential, -745.0, 709.7, 0, 0},
        {&logarithm, 0.5, 2.0, 0, 0},
        {&logarithm, 1e-3, 1e6, 0, 0},
        {&power, 0.01, 100.0, -30.0, 30.0},
        {&power, 0.5, 2.0, 1000.0, -1000.0},
        {&power, -20.0, 20.0, 5.0, 5.0},
        {&gamma_function, -20.3, -0.1, 0, 0},
        {&gamma_function, 0.01, 171.6, 0, 0},
        {&complementary_error, -6.0, 27.0, 0, 0},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < point_count; ++i) {
            const double t = static_cast<double>(i) / (point_count - 1);
            const double x = c.x_first + (c.x_last - c.x_first) * t;
            const double y = c.y_first + (c.y_last - c.y_first) * t;
            const double result = c.function->portable(x, y);
            const long double reference = c.function->reference(x, y);
            EXPECT_LE(error_ulps(result, reference), c.function->max_ulps)
                << describe(*c.function, x, y) << " gave " << std::hexfloat << result << " against "
                << reference;
        }
    }
}

// Exact results and the edges, compared bit for bit (so the sign of zero counts); any NaN
// matches an expected NaN.
struct ExactCase {
    const char* call;
    double result;
    double expected;
};

void expect_exact(const std::vector<ExactCase>& cases) {
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.call);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(c.result)) << std::hexfloat << c.result;
        } else {
            EXPECT_EQ(bits(c.result), bits(c.expected))
                << std::hexfloat << c.result << " instead of " << c.expected;
        }
    }
}

TEST(PortableMath, SpecialValues) {
    using namespace qv;
    expect_exact({
        {"sin(NaN)", math::sin(quiet_nan), quiet_nan},
        {"sin(+0)", math::sin(0.0), 0.0},
        {"sin(-0)", math::sin(-0.0), -0.0},
        {"sin(inf)", math::sin(inf), quiet_nan},
        {"sin(-inf)", math::sin(-inf), quiet_nan},
        {"cos(NaN)", math::cos(quiet_nan), quiet_nan},
        {"cos(-0)", math::cos(-0.0), 1.0},
        {"cos(inf)", math::cos(inf), quiet_nan},
        {"cos(-inf)", math::cos(-inf), quiet_nan},
        {"exp(NaN)", math::exp(quiet_nan), quiet_nan},
        {"exp(-0)", math::exp(-0.0), 1.0},
        {"exp(-inf)", math::exp(-inf), 0.0},
        {"exp(inf)", math::exp(inf), inf},
        {"exp(710): overflow", math::exp(710.0), inf},
        {"exp(-746): underflow", math::exp(-746.0), 0.0},
        {"log(NaN)", math::log(quiet_nan), quiet_nan},
        {"log(+0)", math::log(0.0), -inf},
        {"log(-0)", math::log(-0.0), -inf},
        {"log(-1)", math::log(-1.0), quiet_nan},
        {"log(-inf)", math::log(-inf), quiet_nan},
        {"log(1)", math::log(1.0), 0.0},
        {"log(inf)", math::log(inf), inf},
        {"pow(0, 0)", math::pow(0.0, 0.0), 1.0},
        {"pow(NaN, 0)", math::pow(quiet_nan, 0.0), 1.0},
        {"pow(1, NaN)", math::pow(1.0, quiet_nan), 1.0},
        {"pow(NaN, 1)", math::pow(quiet_nan, 1.0), quiet_nan},
        {"pow(2, NaN)", math::pow(2.0, quiet_nan), quiet_nan},
        {"pow(-8, 1/3)", math::pow(-8.0, 1.0 / 3.0), quiet_nan},
        {"pow(-2, 0.5)", math::pow(-2.0, 0.5), quiet_nan},
        {"pow(-8, 3)", math::pow(-8.0, 3.0), -512.0},
        {"pow(4, 0.5): exact", math::pow(4.0, 0.5), 2.0},
        {"pow(+0, -1)", math::pow(0.0, -1.0), inf},
        {"pow(-0, -1)", math::pow(-0.0, -1.0), -inf},
        {"pow(-0, 3)", math::pow(-0.0, 3.0), -0.0},
        {"pow(-0, 2)", math::pow(-0.0, 2.0), 0.0},
        {"pow(-1, inf)", math::pow(-1.0, inf), 1.0},
        {"pow(0.5, -inf)", math::pow(0.5, -inf), inf},
        {"pow(2, -inf)", math::pow(2.0, -inf), 0.0},
        {"pow(-inf, 3)", math::pow(-inf, 3.0), -inf},
        {"pow(-inf, -3)", math::pow(-inf, -3.0), -0.0},
        {"pow(2, 1023)", math::pow(2.0, 1023.0), 0x1p1023},
        {"pow(2, 1024): overflow", math::pow(2.0, 1024.0), inf},
        {"pow(-2, 1025): overflow keeps the sign", math::pow(-2.0, 1025.0), -inf},
        {"pow(2, -1074)", math::pow(2.0, -1074.0), smallest_subnormal},
        {"pow(2, -1076): underflow", math::pow(2.0, -1076.0), 0.0},
        {"tgamma(NaN)", math::tgamma(quiet_nan), quiet_nan},
        {"tgamma(+0): pole", math::tgamma(0.0), inf},
        {"tgamma(-0): pole", math::tgamma(-0.0), -inf},
        {"tgamma(-1)", math::tgamma(-1.0), quiet_nan},
        {"tgamma(-2)", math::tgamma(-2.0), quiet_nan},
        {"tgamma(-170)", math::tgamma(-170.0), quiet_nan},
        {"tgamma(-2^60)", math::tgamma(-0x1p60), quiet_nan},
        {"tgamma(-inf)", math::tgamma(-inf), quiet_nan},
        {"tgamma(inf)", math::tgamma(inf), inf},
        {"tgamma(1)", math::tgamma(1.0), 1.0},
        {"tgamma(2)", math::tgamma(2.0), 1.0},
        {"tgamma(23): 22! exactly", math::tgamma(23.0), 1124000727777607680000.0},
        {"tgamma(171.7): overflow", math::tgamma(171.7), inf},
        {"tgamma(-184.5): underflow, negative", math::tgamma(-184.5), -0.0},
        {"tgamma(-185.5): underflow, positive", math::tgamma(-185.5), 0.0},
        {"erfc(NaN)", math::erfc(quiet_nan), quiet_nan},
        {"erfc(0)", math::erfc(0.0), 1.0},
        {"erfc(inf)", math::erfc(inf), 0.0},
        {"erfc(-inf)", math::erfc(-inf), 2.0},
        {"erfc(30): underflow", math::erfc(30.0), 0.0},
        {"erfc(-10)", math::erfc(-10.0), 2.0},
        {"floor(NaN)", math::floor(quiet_nan), quiet_nan},
        {"floor(+0)", math::floor(0.0), 0.0},
        {"floor(-0)", math::floor(-0.0), -0.0},
        {"floor(0.5)", math::floor(0.5), 0.0},
        {"floor(-0.5)", math::floor(-0.5), -1.0},
        {"floor(-1e-300)", math::floor(-1e-300), -1.0},
        {"floor(next below 1)", math::floor(0x1.fffffffffffffp-1), 0.0},
        {"floor(-(next above 1))", math::floor(-0x1.0000000000001p+0), -2.0},
        {"floor(-4.5)", math::floor(-4.5), -5.0},
        // 2^52 + 0.5 is not a double (it rounds to 2^52); 2^52 - 0.5 is the last half-integer.
        {"floor(2^52 - 0.5)", math::floor(0x1p52 - 0.5), 0x1p52 - 1},
        {"floor(-(2^52 - 0.5))", math::floor(-(0x1p52 - 0.5)), -0x1p52},
        {"floor(2^52 + 1)", math::floor(0x1p52 + 1), 0x1p52 + 1},
        {"floor(1e300)", math::floor(1e300), 1e300},
        {"floor(inf)", math::floor(inf), inf},
        {"floor(-inf)", math::floor(-inf), -inf},
        {"scalbn(NaN, 1)", math::scalbn(quiet_nan, 1), quiet_nan},
        {"scalbn(3, 0)", math::scalbn(3.0, 0), 3.0},
        {"scalbn(-0, 10)", math::scalbn(-0.0, 10), -0.0},
        {"scalbn(inf, -10)", math::scalbn(inf, -10), inf},
        {"scalbn(1.5, 1000)", math::scalbn(1.5, 1000), 0x1.8p1000},
        {"scalbn(1, 1023)", math::scalbn(1.0, 1023), 0x1p1023},
        {"scalbn(1, 1024): overflow", math::scalbn(1.0, 1024), inf},
        {"scalbn(-1, 1024): overflow", math::scalbn(-1.0, 1024), -inf},
        {"scalbn(1, INT_MAX): overflow", math::scalbn(1.0, std::numeric_limits<int>::max()), inf},
        {"scalbn(smallest subnormal, 2097)", math::scalbn(smallest_subnormal, 2097), 0x1p1023},
        {"scalbn(smallest subnormal, 1074)", math::scalbn(smallest_subnormal, 1074), 1.0},
        {"scalbn(1, -1074)", math::scalbn(1.0, -1074), smallest_subnormal},
        {"scalbn(3, -1074): exact subnormal", math::scalbn(3.0, -1074), 3 * smallest_subnormal},
        {"scalbn(1, -1075): tie, to even zero", math::scalbn(1.0, -1075), 0.0},
        {"scalbn(1.5, -1074): tie, to even 2", math::scalbn(1.5, -1074), 0x1p-1073},
        {"scalbn(next above 1, -1075): above the tie", math::scalbn(0x1.0000000000001p+0, -1075),
         smallest_subnormal},
        {"scalbn(largest, -2046): rounded once", math::scalbn(largest, -2046), 0x1p-1022},
        {"scalbn(1, INT_MIN): underflow", math::scalbn(1.0, std::numeric_limits<int>::min()), 0.0},
        {"scalbn(-1, -1100): underflow keeps the sign", math::scalbn(-1.0, -1100), -0.0},
    });
}

// The one function taken from the hardware: IEEE-754 makes it correctly rounded everywhere.
// Expected values were checked against 60-digit decimal square roots.
TEST(PortableMath, SquareRootIsCorrectlyRounded) {
    using qv::math::sqrt;
    expect_exact({
        {"sqrt(4)", sqrt(4.0), 2.0},
        {"sqrt(2)", sqrt(2.0), 0x1.6a09e667f3bcdp+0},
        {"sqrt(3)", sqrt(3.0), 0x1.bb67ae8584caap+0},
        {"sqrt(10)", sqrt(10.0), 0x1.94c583ada5b53p+1},
        {"sqrt(0.01)", sqrt(0.01), 0x1.999999999999ap-4},
        {"sqrt(next below 1)", sqrt(0x1.fffffffffffffp-1), 0x1.fffffffffffffp-1},
        {"sqrt(smallest subnormal)", sqrt(smallest_subnormal), 0x1p-537},
        {"sqrt(largest)", sqrt(largest), 0x1.fffffffffffffp+511},
        {"sqrt(-0)", sqrt(-0.0), -0.0},
        {"sqrt(inf)", sqrt(inf), inf},
        {"sqrt(-1)", sqrt(-1.0), quiet_nan},
        {"sqrt(-inf)", sqrt(-inf), quiet_nan},
        {"sqrt(NaN)", sqrt(quiet_nan), quiet_nan},
    });
}

// floor is computed inline rather than by musl: that is sound only if the two agree exactly, so
// they are compared bit for bit (NaN payloads and signs, -0 included) over every sweep the
// cross-architecture check uses, whichever function's, plus every integer's neighbours.
// The constants are written out because no square root is constexpr: they must be 2π rounded
// and the root of that double as the model's own sqrt takes it, or the laws that divide by the
// constant move off the ones that took the root at run time.
TEST(PortableMath, CircleConstantsAreTheRoundedValues) {
    EXPECT_EQ(bits(qv::math::TWO_PI), bits(2.0 * 3.141592653589793));
    EXPECT_EQ(bits(qv::math::SQRT_TWO_PI), bits(qv::math::sqrt(qv::math::TWO_PI)));
}

TEST(PortableMath, InlineFloorIsMuslsBitForBit) {
    const char* sweeps[] = {"floor", "sin", "exp", "log", "pow", "tgamma", "erfc", "scalbn"};
    std::size_t checked = 0;
    for (const char* name : sweeps) {
        SCOPED_TRACE(name);
        const qv::test::Arguments args = qv::test::sweep_arguments(name);
        for (const std::vector<double>* values : {&args.x, &args.y}) {
            for (double x : *values) {
                const std::uint64_t inline_bits = bits(qv::math::floor(x));
                const std::uint64_t musl_bits = bits(qv_musl_floor(x));
                if (inline_bits != musl_bits) {
                    FAIL() << std::hexfloat << "floor(" << x << "): inline " << std::hex
                           << inline_bits << ", musl " << musl_bits;
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, std::size_t{8'000'000});
}

}  // namespace
