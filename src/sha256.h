#pragma once
// SHA-256 (FIPS 180-4) for state digests, computed by OpenSSL's libcrypto. The OpenSSL headers
// stay in sha256.cpp: includers see only the opaque context type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's own tag for EVP_MD_CTX, declared here so no includer needs <openssl/evp.h>.
struct evp_md_ctx_st;

namespace qv {

/// A SHA-256 digest, in the byte order the standard defines.
using Sha256Digest = std::array<std::uint8_t, 32>;

/// Incremental SHA-256 hasher. Small updates are gathered in a local buffer before they reach
/// OpenSSL, so hashing a large state one number at a time stays cheap.
/// A moved-from hasher may only be assigned to or destroyed; any other use is a broken invariant.
class Sha256 {
public:
    /// A hasher over the empty message. Throws std::bad_alloc when no context can be allocated.
    Sha256();
    /// Copies the state, so a digest of a common prefix can be continued two ways.
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    /// The bytes of text as they are (UTF-8 for names), without a terminator or length.
    void update(std::string_view text);
    /// The value as eight bytes, most significant first.
    void update_u64_be(std::uint64_t value);
    /// The double's IEEE-754 bit pattern as eight bytes, most significant first: -0.0 and 0.0
    /// differ, and each NaN hashes by its own payload.
    void update_f64_bits(double value);

    /// The digest of everything passed since construction or the previous finish; the hasher
    /// then starts over on the empty message.
    [[nodiscard]] Sha256Digest finish();

private:
    void flush();

    // Bytes gathered since the last flush: buffer_[0, buffered_count_).
    static constexpr std::size_t buffer_size = 256;
    evp_md_ctx_st* context_ = nullptr;  // owned; null only when moved from
    std::size_t buffered_count_ = 0;
    std::array<std::uint8_t, buffer_size> buffer_;
};

/// SHA-256 of bytes in one call.
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
/// SHA-256 of the bytes of text.
[[nodiscard]] Sha256Digest sha256(std::string_view text);

/// Two lower-case hex characters per byte, in byte order ("" for no bytes).
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace qv
