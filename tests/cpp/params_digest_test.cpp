/*
 * Checks how a parameter vector becomes a SHA-256 digest and a short fingerprint, and which
 * relations between dials the identity claims hold it to. The digest tests change one dial of the
 * default preset and compare with pinned digests, which shows what values leave the hash alone.
 * The fingerprint follows from the digest: a shipped vector answers with its preset name, another
 * with custom- and the first eight digits. The claim tests go from the claim table, through the
 * image functions that compute a dial's expected value, to the list and text of broken claims.
 */
#include "params_digest.h"

#include "nan_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The default vector's digest, computed once and checked against a separate implementation
// (a plain SHA-256 over the same name/bit lines, built from the published values).
constexpr std::string_view DEFAULT_DIGEST =
    "2dc320687dc0cf278f7b9efaf4221c62b64c4fac1196e175398cd7563ef2490e";

// A missing preset is recorded as a failure without stopping the test, so the helper still has to
// return something: a default-constructed vector, on which the caller's later checks then run.
qv::ModelParams preset(std::string_view name) {
    const auto params = qv::ModelParams::preset(name);
    EXPECT_TRUE(params.has_value()) << name;
    return params.value_or(qv::ModelParams{});
}

// Starts from the default preset. A refused override is recorded as a failure and a
// default-constructed vector comes back, so the value of a failed outcome is not read.
qv::ModelParams overridden(std::string_view name, double value) {
    const auto outcome = preset(qv::DEFAULT_PRESET).with_override(name, value);
    EXPECT_TRUE(outcome.ok()) << name;
    return outcome.ok() ? outcome.value() : qv::ModelParams{};
}

// Accepts empty text, since all_of over nothing is true; a caller that needs digits has to check
// the length as well.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

// Pins the hash itself: a change to the hashed names, their order, the bits of a value or the
// silent lists shows up as a different digest here.
TEST(ParamsDigest, DefaultPresetDigestIsPinned) {
    const std::string digest = params_digest(preset(qv::DEFAULT_PRESET));
    EXPECT_EQ(digest, DEFAULT_DIGEST);
    EXPECT_EQ(params_fingerprint(preset(qv::DEFAULT_PRESET)), "pt-v21");
}

// A dial on the silent-at-zero list adds no line while it equals zero, so 0.0 and -0.0 hash alike;
// one with a silent default adds none while it equals that default. fed_stress_inflation_gap goes
// the other way: the preset holds another value, so setting 1.0 removes its line and the digest
// moves. A dial outside the lists is hashed at zero too, as order_flow_coefficient shows.
TEST(ParamsDigest, OneOverrideGivesTheDigestOfItsLines) {
    struct Case {
        const char* label;
        const char* name;
        double value;
        std::string_view digest;  // from the separate implementation
    };
    // book_arrival_shuffle is nonzero in the default preset, so both zeros drop its line and share
    // one new digest. 1e-300 and 0.4000000000000001 are here because silence is an exact
    // comparison: a tolerance, or a value printed with too few digits before hashing, would lose
    // them.
    const Case cases[] = {
        {"negative zero in a silent-at-zero dial", "market_vol_cycle_relative_calm", -0.0,
         DEFAULT_DIGEST},
        {"silent-at-zero dial at 0.0 already", "unemployment_natural_rate", 0.0, DEFAULT_DIGEST},
        {"silent-at-zero dial made nonzero", "market_vol_cycle_relative_calm", 1e-300,
         "c87e179d3c685e0c8539f619c67b7db801a971b68059c552c6bd244bbf2b1c0a"},
        {"silent-at-zero dial switched off", "book_arrival_shuffle", 0.0,
         "ca5bfdbaa77e6cbc14eec43f02a7f555685e4a6ee7dd98c678d0d3e0f333e00f"},
        {"silent-at-zero dial switched off by -0.0", "book_arrival_shuffle", -0.0,
         "ca5bfdbaa77e6cbc14eec43f02a7f555685e4a6ee7dd98c678d0d3e0f333e00f"},
        {"dial brought to its silent default", "fed_stress_inflation_gap", 1.0,
         "75aad649cee7e92c4908af8f3d8da04b8644bbd7c9765684d67554671b62c062"},
        {"silent default restated", "fed_stress_vix", 30.0, DEFAULT_DIGEST},
        {"silent default moved", "fed_stress_vix", 31.0,
         "9315f3b05ccc987084ea3de235f1ee8bfafa1231d8f66228b7435b89cc7fe469"},
        {"silent default moved by one ulp", "dividend_adjustment_speed", 0.4000000000000001,
         "ac0d32b9c1185a8b080aadc9495aee446169a14519e4a8092d4224cf7b8daf70"},
        {"zero outside the silent list", "order_flow_coefficient", 0.0,
         "0c5f219a716b34aa398de481c4ddbe436695c4a686f28bee7d1178699e3ce081"},
        {"plain field", "market_factor_sigma", -5.0,
         "835a5c63e4171d31d40ce53fbf18564c487586e0bf7d20e8c71b9f58532cf6f7"},
        {"breaker fraction (the band stays out)", "price_breaker_fraction", 0.3,
         "6d67a12708855b421cfefc38f3f23086817b2d9781268433c9c74e358f83b1f6"},
        {"half-life with its recomputed pair", "mispricing_half_life_days", 30.0,
         "fdcf8ee3f43d800bd56039d06ce652819fd9cdd431a148d0c1af215507c3dbf0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const qv::ModelParams params = overridden(c.name, c.value);
        const std::string digest = params_digest(params);
        EXPECT_EQ(digest, c.digest);
        // A row that lands back on the default digest has to read pt-v21 although an override was
        // applied, while market_factor_sigma at -5.0 reads custom-835a5c63.
        const std::string expected_fingerprint =
            c.digest == DEFAULT_DIGEST ? "pt-v21" : "custom-" + std::string(c.digest.substr(0, 8));
        EXPECT_EQ(params_fingerprint(params), expected_fingerprint);
    }
}

// NaN has many bit patterns and the hash is taken over bits, so the digest has to bring them to
// one form first; otherwise a NaN's sign or payload would show in the fingerprint.
TEST(ParamsDigest, ANaNDialHashesAlikeWhateverItsSignAndPayload) {
    // No public route stores a NaN (an override refuses it), but a vector built from values can.
    qv::ModelParams canonical = preset(qv::DEFAULT_PRESET);
    canonical.market_factor_sigma = std::numeric_limits<double>::quiet_NaN();
    const std::string expected = params_digest(canonical);
    // Guards the loop below: if a NaN dial were left out of the hash, the comparisons there would
    // hold without proving anything.
    EXPECT_NE(expected, DEFAULT_DIGEST);
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        qv::ModelParams params = preset(qv::DEFAULT_PRESET);
        // bit_cast keeps the listed sign and payload, which an arithmetic expression for a NaN
        // does not promise.
        params.market_factor_sigma = std::bit_cast<double>(p.bits);
        EXPECT_EQ(params_digest(params), expected);
    }
}

// If two presets hashed alike, a lookup by digest could give back just one of their names, and the
// other row would fail here.
TEST(ParamsDigest, EachShippedPresetFingerprintsAsItself) {
    for (const std::string_view name : qv::PRESET_NAMES) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(params_fingerprint(preset(name)), name);
    }
    EXPECT_NE(params_digest(preset("pt-v20")), params_digest(preset("pt-v21")));
}

// Entry i of the digest table belongs to name i, so both can be read with one index. The digests
// are recomputed from the presets, so a table entry that no longer matches its preset fails.
TEST(ParamsDigest, ShippedDigestsFollowThePresetNames) {
    const auto& shipped = qv::shipped_digests();
    // The counts have to match before the loop, which reads PRESET_NAMES with the table's index.
    ASSERT_EQ(shipped.size(), qv::PRESET_NAMES.size());
    for (std::size_t i = 0; i < shipped.size(); ++i) {
        SCOPED_TRACE(std::string(qv::PRESET_NAMES[i]));
        EXPECT_EQ(shipped[i].name, qv::PRESET_NAMES[i]);
        EXPECT_EQ(shipped[i].digest, params_digest(preset(qv::PRESET_NAMES[i])));
        // SHA-256 gives 32 bytes, hence 64 digits. The length needs its own check because
        // is_lower_hex accepts empty text.
        EXPECT_EQ(shipped[i].digest.size(), 64u);
        EXPECT_TRUE(is_lower_hex(shipped[i].digest));
    }
    // The same address on a second call shows that the table is kept and not rebuilt.
    EXPECT_EQ(&qv::shipped_digests(), &shipped);
}

// Even threads ask for a shipped vector and odd ones for a custom one, so both outcomes are taken
// while the first computation may still be running. A thread that saw a half-built table could
// miss pt-v21 and answer custom- instead.
TEST(ParamsDigest, FirstUseFromManyThreadsAgrees) {
    // Each test runs in its own process, so these threads race for the first computation.
    constexpr std::size_t thread_count = 8;
    // Built before the threads start and not changed afterwards, so they can read it through a
    // reference without a lock.
    const qv::ModelParams custom = overridden("market_factor_sigma", -5.0);
    std::array<std::string, thread_count> fingerprints;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; by
        // reference, two threads could write to one slot of fingerprints.
        threads.emplace_back([&, t] {
            fingerprints[t] = params_fingerprint(t % 2 == 0 ? preset("pt-v21") : custom);
        });
    }
    // Joining comes before the checks: it makes the threads' writes visible here and keeps the
    // captured locals alive until the threads are done.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < thread_count; ++t) {
        EXPECT_EQ(fingerprints[t], t % 2 == 0 ? "pt-v21" : "custom-835a5c63") << t;
    }
}

// A misspelt entry in a silent list would fail to silence the dial it means, so each entry is
// looked up among the settable names.
TEST(ParamsDigest, SilentListsNameSettableDials) {
    std::set<std::string_view> zero(qv::DIGEST_SILENT_AT_ZERO.begin(),
                                    qv::DIGEST_SILENT_AT_ZERO.end());
    EXPECT_EQ(zero.size(), 94u);
    EXPECT_EQ(zero.size(), qv::DIGEST_SILENT_AT_ZERO.size());  // no name twice
    const std::set<std::string_view> settable(qv::SETTABLE_NAMES.begin(),
                                              qv::SETTABLE_NAMES.end());
    for (const std::string_view name : qv::DIGEST_SILENT_AT_ZERO) {
        EXPECT_TRUE(settable.contains(name)) << name;
    }
    struct Case {
        const char* name;
        double value;
    };
    // Order counts, since the loop compares by index. The values are compared exactly because 0.4
    // is silent and its neighbour 0.4000000000000001 is not.
    const Case defaults[] = {
        {"fed_stress_vix", 30.0},         {"dividend_growth_cutoff", 0.3},
        {"dividend_yield_ceiling", 2.0},  {"fed_stress_inflation_gap", 1.0},
        {"dividend_adjustment_speed", 0.4},
    };
    ASSERT_EQ(qv::DIGEST_SILENT_AT_DEFAULT.size(), std::size(defaults));
    for (std::size_t i = 0; i < std::size(defaults); ++i) {
        SCOPED_TRACE(defaults[i].name);
        EXPECT_EQ(qv::DIGEST_SILENT_AT_DEFAULT[i].name, defaults[i].name);
        EXPECT_EQ(qv::DIGEST_SILENT_AT_DEFAULT[i].value, defaults[i].value);
        EXPECT_TRUE(settable.contains(defaults[i].name));
    }
}

// Byte i is i * 8 + 7, which ends at 31 * 8 + 7 = 255 and so fits. Byte 1 is 15 and must come out
// as 0f with its leading zero; byte 2 is 23, or 0x17, and would read 71 if the low half came
// first.
TEST(ParamsDigest, LowerHexWritesHighHalfFirst) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
    // Replaces the computed 7, so that a byte with two zero halves is covered too.
    bytes[0] = 0x00;
    bytes[31] = 0xff;
    EXPECT_EQ(qv::params::lower_hex(bytes),
              "000f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST(IdentityClaims, RowsAsPublished) {
    struct Case {
        const char* dial;
        const char* identity;
        double (*image)(const qv::ModelParams&);
        double tolerance;
    };
    const Case cases[] = {
        {"vix_target_shock_cap",
         "vix_return_gain * vix_return_clamp ** vix_return_exponent * 10 ** "
         "-vix_return_level_exponent, the down spike's supremum at the VIX state floor",
         &qv::cap_image, 0.001},
        {"vix_return_level_exponent", "vix_return_exponent - 1, the standardised down law",
         &qv::level_exponent_image, 1e-9},
        {"garch_beta",
         "0.9416 - garch_alpha - garch_gamma / 2, the GJR persistence identity at the tape's "
         "per-name decay rate",
         &qv::garch_beta_image, 0.0001},
    };
    ASSERT_EQ(qv::IDENTITY_CLAIMS.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].dial);
        const qv::IdentityClaim& claim = qv::IDENTITY_CLAIMS[i];
        EXPECT_EQ(claim.dial, cases[i].dial);
        EXPECT_EQ(claim.identity, cases[i].identity);
        EXPECT_EQ(claim.claimed_by, "pt-v19");
        // Compares function addresses, so another function with equal results would still fail.
        EXPECT_EQ(claim.image, cases[i].image);
        EXPECT_EQ(claim.tolerance, cases[i].tolerance);
    }
}

// The name is matched exactly: other case, a trailing space or an empty name gives an empty list
// and no error. pt-v20 and pt-v21 claim nothing themselves, although their values satisfy the
// claims.
TEST(IdentityClaims, OnlyPtV19Claims) {
    struct Case {
        std::string name;
        std::size_t claim_count;
    };
    const Case cases[] = {
        {"pt-v19", 3}, {"pt-v18", 0}, {"pt-v20", 0}, {"pt-v21", 0},
        {"PT-V19", 0}, {"pt-v19 ", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto claims = qv::identity_claims_of(c.name);
        ASSERT_EQ(claims.size(), c.claim_count);
        for (std::size_t i = 0; i < claims.size(); ++i) {
            EXPECT_EQ(claims[i].dial, qv::IDENTITY_CLAIMS[i].dial);
        }
    }
}

// Floating-point operations are not associative, so regrouping an image changes its last bits.
// With alpha 0.03 and gamma 0.11 the terms come off one after the other, (0.9416 - 0.03) - 0.055,
// which gives 0.8565999999999999.
TEST(IdentityClaims, ImagesKeepTheirOrderOfOperations) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, double>> overrides;
        double (*image)(const qv::ModelParams&);
        double expected;
    };
    const Case cases[] = {
        {"garch beta on the default", {}, &qv::garch_beta_image, 0.7905001070794508},
        // 0.9416 - (0.03 + 0.055) would give 0.8566.
        {"garch beta, grouping shows",
         {{"garch_alpha", 0.03}, {"garch_gamma", 0.11}},
         &qv::garch_beta_image,
         0.8565999999999999},
        {"level exponent on the default", {}, &qv::level_exponent_image, 0.4482999999999999},
        {"cap on the default", {}, &qv::cap_image, 158.8523609999241},
        // gain * (clamp ** exponent * 10 ** -level) would give 46.316224651753295.
        {"cap, grouping shows",
         {{"vix_return_gain", 3.14},
          {"vix_return_clamp", 13.2},
          {"vix_return_exponent", 1.4},
          {"vix_return_level_exponent", 0.4}},
         &qv::cap_image,
         46.31622465175329},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qv::ModelParams params = preset(qv::DEFAULT_PRESET);
        for (const auto& [name, value] : c.overrides) {
            auto next = params.with_override(name, value);
            // Stops here on a refusal, before the value is taken out of the outcome. The next
            // override then builds on this one, so the changes add up.
            ASSERT_TRUE(next.ok());
            params = std::move(next).value();
        }
        // Compares bits because EXPECT_DOUBLE_EQ accepts values up to four ulps apart, and the
        // grouping rows look for a difference of that size. The decimal value is printed because
        // the two integers say little.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(c.image(params)),
                  std::bit_cast<std::uint64_t>(c.expected))
            << c.image(params);
    }
}

TEST(IdentityClaims, ShippedPresetsKeepOrBreakTheirClaims) {
    struct Case {
        const char* preset;
        std::vector<std::string> broken_dials;
    };
    // pt-v18 breaks the first and third claims while the second, on vix_return_level_exponent,
    // holds. The broken dials come back in table order.
    const Case cases[] = {
        {"pt-v21", {}},
        {"pt-v20", {}},
        {"pt-v19", {}},
        {"pt-v18", {"vix_target_shock_cap", "garch_beta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        // Passes the whole table: identity_claims_of would return nothing for pt-v18, pt-v20 and
        // pt-v21, and no value would be tested.
        const auto broken = claimed_inconsistencies(preset(c.preset), qv::IDENTITY_CLAIMS);
        std::vector<std::string> dials;
        for (const qv::Inconsistency& inconsistency : broken) dials.push_back(inconsistency.dial);
        EXPECT_EQ(dials, c.broken_dials);
    }
}

// The image of garch_beta does not read garch_beta, so the expected value stays at the default's
// 0.7905001070794508. The gap of about 0.0095 is past 0.0001, and the other two claims still hold,
// so one row comes back.
TEST(IdentityClaims, BrokenClaimsListedAndDisplayed) {
    const qv::ModelParams params = overridden("garch_beta", 0.8);
    const auto broken = claimed_inconsistencies(params, qv::identity_claims_of("pt-v19"));
    ASSERT_EQ(broken.size(), 1u);
    const qv::Inconsistency& inconsistency = broken[0];
    EXPECT_EQ(inconsistency.dial, "garch_beta");
    EXPECT_EQ(inconsistency.claimed_by, "pt-v19");
    EXPECT_EQ(inconsistency.actual, 0.8);
    EXPECT_EQ(inconsistency.expected, 0.7905001070794508);
    EXPECT_EQ(inconsistency.tolerance, 0.0001);
    EXPECT_EQ(qv::to_string(inconsistency),
              "garch_beta is 0.8 where pt-v19 claims 0.7905001070794508 (0.9416 - garch_alpha - "
              "garch_gamma / 2, the GJR persistence identity at the tape's per-name decay rate), "
              "a gap of 0.009499892920549202 against a tolerance of 0.0001");
}

// The bound is inclusive: a gap equal to the tolerance holds, and a tolerance one double lower
// breaks. A dial that can't be read gives NaN, which must break the claim even under an infinite
// tolerance. A test for gap > tolerance would miss it, since a NaN compares false.
TEST(IdentityClaims, GapAtToleranceHoldsAndNanBreaks) {
    const qv::ModelParams params = overridden("garch_beta", 0.8);
    // The double that 0.8 less the image gives; a rounded literal would miss the equality row.
    const double gap = 0.009499892920549202;
    struct Case {
        const char* label;
        const char* dial;
        double tolerance;
        bool is_broken;
    };
    const Case cases[] = {
        {"gap equal to the tolerance", "garch_beta", gap, false},
        {"tolerance one step short", "garch_beta", std::nextafter(gap, 0.0), true},
        {"unreadable dial", "breaker_up", std::numeric_limits<double>::infinity(), true},
        {"unknown dial", "no_such_dial", 1e6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The image is garch_beta_image whatever the dial, which is why the messages for the other
        // dials still claim 0.7905001070794508.
        const qv::IdentityClaim claim{c.dial, "test identity", "pt-test", &qv::garch_beta_image,
                                      c.tolerance};
        const auto broken = claimed_inconsistencies(params, std::span(&claim, 1));
        ASSERT_EQ(broken.size(), c.is_broken ? 1u : 0u);
        // The string_view makes this a comparison of text and not of pointers. The broken
        // garch_beta row is left out because its actual value is a number.
        if (c.is_broken && std::string_view(c.dial) != "garch_beta") {
            EXPECT_TRUE(std::isnan(broken[0].actual));
            EXPECT_EQ(qv::to_string(broken[0]),
                      std::string(c.dial) +
                          " is NaN where pt-test claims 0.7905001070794508 (test identity), a gap "
                          "of NaN against a tolerance of " +
                          (c.tolerance == 1e6 ? "1000000" : "inf"));
        }
    }
}
