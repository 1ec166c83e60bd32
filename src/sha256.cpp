/*
 * Computes SHA-256 digests by streaming bytes through an OpenSSL context, with a small buffer in
 * front of it. Every update overload ends in the span one, which either gathers bytes or passes
 * them on. The digest depends on byte order alone, so gathered bytes must reach OpenSSL before any
 * later ones, and finish flushes before it finalises. The one-call functions run a temporary
 * hasher, and lower_hex turns bytes into text.
 */
#include "sha256.h"

#include "invariant.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <utility>

#include <openssl/evp.h>

namespace qv {

namespace {

// Fetched once and held for the life of the process: initialising from an explicitly fetched
// method skips the lookup OpenSSL would otherwise repeat on every initialisation.
const EVP_MD* sha256_method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    QV_ASSERT(method != nullptr);
    return method;
}

using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

ContextPtr new_context() {
    ContextPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr) throw std::bad_alloc();
    return context;
}

}  // namespace

Sha256::Sha256() : buffer_{} {
    ContextPtr context = new_context();
    // The smart pointer still owns the context here: if this step threw, the destructor of a
    // half-built hasher would not run to free it.
    QV_ASSERT(EVP_DigestInit_ex2(context.get(), sha256_method(), nullptr) == 1);
    context_ = context.release();
}

Sha256::Sha256(const Sha256& other)
    : buffered_count_(other.buffered_count_), buffer_(other.buffer_) {
    QV_ASSERT(other.context_ != nullptr);
    ContextPtr context = new_context();
    // With a valid source the only way the copy fails is the provider failing to allocate its
    // duplicate state, so it is reported as running out of memory.
    if (EVP_MD_CTX_copy_ex(context.get(), other.context_) != 1) throw std::bad_alloc();
    context_ = context.release();
}

Sha256& Sha256::operator=(const Sha256& other) {
    // The copy is complete before the move assignment touches this object, so a failed allocation
    // leaves the old state intact.
    if (this != &other) *this = Sha256(other);
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      buffered_count_(std::exchange(other.buffered_count_, 0)),
      buffer_(other.buffer_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        // Freeing null does nothing, so a moved-from hasher can be assigned to.
        EVP_MD_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
        buffered_count_ = std::exchange(other.buffered_count_, 0);
        buffer_ = other.buffer_;
    }
    return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::flush() {
    if (buffered_count_ == 0) return;
    QV_ASSERT(EVP_DigestUpdate(context_, buffer_.data(), buffered_count_) == 1);
    buffered_count_ = 0;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    QV_ASSERT(context_ != nullptr);
    // The count never exceeds 256, so the subtraction cannot wrap. With 250 bytes gathered, 10
    // more exceed the 6 free: the 250 are flushed and the 10 start a new buffer. Into an empty
    // buffer, 256 bytes still fit, while 300 go straight to OpenSSL.
    if (bytes.size() > buffer_size - buffered_count_) {
        flush();
        if (bytes.size() >= buffer_size) {
            QV_ASSERT(EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1);
            return;
        }
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + buffered_count_);
    buffered_count_ += bytes.size();
}

void Sha256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Sha256::update_u64_be(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Shifts run from 56 down to 0, so 0x0102 gives six zero bytes, then 01, 02.
        bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
    update(bytes);
}

void Sha256::update_f64_bits(double value) { update_u64_be(std::bit_cast<std::uint64_t>(value)); }

Sha256Digest Sha256::finish() {
    QV_ASSERT(context_ != nullptr);
    flush();
    Sha256Digest digest{};
    unsigned int length = 0;
    QV_ASSERT(EVP_DigestFinal_ex(context_, digest.data(), &length) == 1);
    QV_ASSERT(length == digest.size());
    // A finalised context takes no more data until initialised again; this makes the hasher
    // reusable.
    QV_ASSERT(EVP_DigestInit_ex2(context_, sha256_method(), nullptr) == 1);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest sha256(std::string_view text) {
    Sha256 hasher;
    hasher.update(text);
    return hasher.finish();
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        // High half first: 0xa5 becomes "a5".
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

}  // namespace qv
