/*
 * Identifies a model vector by a SHA-256 over its named values and checks a vector against the
 * formulas a preset claims for some of its dials. params_digest hashes the pairs that is_silent
 * does not drop. shipped_digests runs it once over the presets, and params_fingerprint looks a
 * vector's digest up in that shared table. The image functions are reached through the function
 * pointers in IDENTITY_CLAIMS: identity_claims_of picks the rows of one preset, and
 * claimed_inconsistencies evaluates them on a vector.
 */
#include "params_digest.h"

#include "message_format.h"
#include "numeric.h"
#include "portable_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qv {
namespace {

bool is_silent(const ParamPair& pair) {
    // Numeric comparison on purpose: -0.0 switches a dial off just as 0.0 does.
    if (pair.value == 0.0 &&
        std::find(DIGEST_SILENT_AT_ZERO.begin(), DIGEST_SILENT_AT_ZERO.end(), pair.name) !=
            DIGEST_SILENT_AT_ZERO.end()) {
        return true;
    }
    // Bit patterns here: only the exact recorded default is the model that existed before.
    for (const SilentDefault& silent : DIGEST_SILENT_AT_DEFAULT) {
        // The first entry with the name decides. With fed_stress_vix at 30.0 the pair is dropped;
        // one bit away from 30.0 it is hashed.
        if (silent.name == pair.name) {
            return std::bit_cast<std::uint64_t>(pair.value) ==
                   std::bit_cast<std::uint64_t>(silent.value);
        }
    }
    return false;
}

}  // namespace

std::string params_digest(const ModelParams& params) {
    Sha256 hasher;
    for (const ParamPair& pair : params.to_pairs()) {
        if (is_silent(pair)) continue;
        // Pairs enter in to_pairs() order, so renaming or reordering hashed dials changes the
        // digest even when no value moves.
        hasher.update(pair.name);
        hasher.update(std::string_view("="));
        hasher.update_f64_bits(with_canonical_nan(pair.value));
        hasher.update(std::string_view("\n"));
    }
    const Sha256Digest bytes = hasher.finish();
    return lower_hex(bytes);
}

const std::vector<PresetDigest>& shipped_digests() {
    // A function-local static is the once-guard: engines are built on several threads at once
    // and every first caller waits for the one computation.
    static const std::vector<PresetDigest> digests = [] {
        std::vector<PresetDigest> out;
        out.reserve(PRESET_NAMES.size());
        for (const std::string_view name : PRESET_NAMES) {
            // A name that yields no preset is skipped, so the result can be shorter than
            // PRESET_NAMES and must not be indexed in parallel with it.
            if (const auto params = ModelParams::preset(name)) {
                out.push_back({name, params_digest(*params)});
            }
        }
        return out;
    }();
    return digests;
}

std::string params_fingerprint(const ModelParams& params) {
    std::string own = params_digest(params);
    for (const PresetDigest& shipped : shipped_digests()) {
        // If two presets share a digest, the earlier one in PRESET_NAMES gives the name.
        if (shipped.digest == own) return std::string(shipped.name);
    }
    return "custom-" + own.substr(0, 8);
}

double garch_beta_image(const ModelParams& params) {
    // Floating-point grouping matters here. With alpha 0.05 and gamma 0.1 it is 0.8916 - 0.05 =
    // 0.8416.
    return (0.9416 - params.garch_alpha) + (params.garch_gamma * -0.5);
}

double level_exponent_image(const ModelParams& params) {
    return params.vix_return_exponent + (-1.0);
}

double cap_image(const ModelParams& params) {
    return (params.vix_return_gain *
            math::pow(params.vix_return_clamp, params.vix_return_exponent)) *
           math::pow(10.0, -params.vix_return_level_exponent);
}

std::vector<IdentityClaim> identity_claims_of(std::string_view preset_name) {
    std::vector<IdentityClaim> claims;
    for (const IdentityClaim& claim : IDENTITY_CLAIMS) {
        if (claim.claimed_by == preset_name) claims.push_back(claim);
    }
    return claims;
}

std::vector<Inconsistency> claimed_inconsistencies(const ModelParams& params,
                                                   std::span<const IdentityClaim> claims) {
    std::vector<Inconsistency> broken;
    for (const IdentityClaim& claim : claims) {
        const double expected = claim.image(params);
        // An unreadable dial becomes NaN, so its claim is reported as broken instead of being
        // skipped.
        const double actual = params.get(claim.dial).value_or(std::numeric_limits<double>::quiet_NaN());
        const double gap = std::fabs(actual - expected);
        // Written as "holds" so a NaN gap falls through to broken.
        if (gap <= claim.tolerance) continue;
        broken.push_back({std::string(claim.dial), std::string(claim.identity),
                          std::string(claim.claimed_by), expected, actual, claim.tolerance});
    }
    return broken;
}

std::string to_string(const Inconsistency& inconsistency) {
    const double gap = std::fabs(inconsistency.actual - inconsistency.expected);
    return inconsistency.dial + " is " + render_number(inconsistency.actual) + " where " +
           inconsistency.claimed_by + " claims " + render_number(inconsistency.expected) + " (" +
           inconsistency.identity + "), a gap of " + render_number(gap) +
           " against a tolerance of " + render_number(inconsistency.tolerance);
}

}  // namespace qv
