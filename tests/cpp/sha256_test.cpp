/*
 * Checks the streaming hasher against published digests and then against the one-shot sha256,
 * which serves as the reference once the published vectors hold. Most tests feed one message by
 * different routes (chunks, splits, numbers, copies, moves) and expect the digest of the same
 * bytes hashed at once. The generated messages come from a fixed seed, so a failure repeats
 * exactly.
 */
#include "sha256.h"

#include "invariant.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The FIPS 180-4 example messages and their published digests.
struct Vector {
    const char* name;
    std::string message;
    const char* digest_hex;
};

const std::vector<Vector>& fips_vectors() {
    // Built on the first call and shared by the tests that follow, so the million-byte message is
    // made once.
    static const std::vector<Vector> vectors = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits, two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return vectors;
}

// Borrows the text's storage without copying, so the text must outlive the span. It lets the tests
// reach the byte overloads with the same data as the text ones.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A message with no repeating period short of its length, so a misplaced chunk shows.
std::string varied_message(std::size_t size) {
    std::string message(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : message) {
        // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence well defined. The top
        // byte is taken because the low bits of such a generator repeat quickly; the lowest one
        // merely alternates.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return message;
}

std::string hex_of_chunked(std::string_view message, std::size_t chunk_size) {
    qv::Sha256 hasher;
    // `chunk_size` must be above zero or the loop never ends. The last chunk may be short: 56
    // bytes in chunks of 3 make 18 full updates and one of 2. An empty message makes no update at
    // all, so finish runs on an untouched hasher.
    for (std::size_t at = 0; at < message.size(); at += chunk_size) {
        hasher.update(message.substr(at, chunk_size));
    }
    return qv::lower_hex(hasher.finish());
}

}  // namespace

TEST(Sha256, FipsVectorsOneShot) {
    for (const Vector& v : fips_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(qv::lower_hex(qv::sha256(v.message)), v.digest_hex);
        EXPECT_EQ(qv::lower_hex(qv::sha256(bytes_of(v.message))), v.digest_hex);
    }
}

TEST(Sha256, FipsVectorsInChunksOfAnySize) {
    // Sizes around the internal buffer and the 64-byte block, and byte by byte.
    const std::size_t chunk_sizes[] = {1, 3, 63, 64, 65, 255, 256, 257, 511, 4096, 1'000'000};
    for (const Vector& v : fips_vectors()) {
        for (const std::size_t chunk_size : chunk_sizes) {
            SCOPED_TRACE(std::string(v.name) + ", chunks of " + std::to_string(chunk_size));
            EXPECT_EQ(hex_of_chunked(v.message, chunk_size), v.digest_hex);
        }
    }
}

TEST(Sha256, EverySplitGivesTheOneShotDigest) {
    const std::string message = varied_message(1300);
    const std::string expected = qv::lower_hex(qv::sha256(message));
    for (std::size_t chunk_size = 1; chunk_size <= 600; ++chunk_size) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk_size));
        // Fatal, so one broken size doesn't bring hundreds of repeated failures.
        ASSERT_EQ(hex_of_chunked(message, chunk_size), expected);
    }
    // Two parts split at every position, each part a single update.
    for (std::size_t split = 0; split <= message.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        qv::Sha256 hasher;
        // At split 0 this part is empty, and at split 1300 the next one is, so an empty update
        // must leave the state alone. The two parts also use the text and the byte overload within
        // one message.
        hasher.update(std::string_view(message).substr(0, split));
        hasher.update(bytes_of(std::string_view(message).substr(split)));
        ASSERT_EQ(qv::lower_hex(hasher.finish()), expected);
    }
}

TEST(Sha256, NumbersHashAsBigEndianBytes) {
    struct Case {
        const char* name;
        double value;
        std::vector<std::uint8_t> bytes;
    };
    // The bytes are the IEEE 754 pattern, highest byte first. For -2.5, which is -1.25 * 2^1, the
    // sign bit and the exponent 1 + 1023 = 0x400 give c00, and the fraction 0.25 gives the next
    // digit 4, hence c0 04. Zero and negative zero compare equal as doubles but must hash
    // differently, and a NaN keeps its payload.
    const Case cases[] = {
        {"one", 1.0, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"zero", 0.0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative zero", -0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"minus two and a half", -2.5, {0xc0, 0x04, 0, 0, 0, 0, 0, 0}},
        {"infinity", std::numeric_limits<double>::infinity(), {0x7f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"NaN with a payload", std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}),
         {0x7f, 0xf8, 0, 0, 0, 0, 0x01, 0x23}},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Sha256 hasher;
        hasher.update_f64_bits(c.value);
        EXPECT_EQ(hasher.finish(), qv::sha256(c.bytes));
    }

    qv::Sha256 hasher;
    hasher.update_u64_be(0x0123456789abcdefu);
    const std::vector<std::uint8_t> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(hasher.finish(), qv::sha256(bytes));
}

TEST(Sha256, ManyNumbersAfterAnOddPrefixCrossBufferBoundaries) {
    // Value i is the byte i eight times over, so the expected message is easy to write out.
    std::string message = "odd";
    qv::Sha256 hasher;
    hasher.update(message);
    for (std::uint64_t i = 0; i < 200; ++i) {
        // With i below 256 the product carries nothing between bytes: i = 2 gives
        // 0x0202020202020202. After the three-byte prefix, value 7 fills bytes 59 to 66 and so
        // straddles the first 64-byte block.
        hasher.update_u64_be(0x0101010101010101u * i);
        message.append(8, static_cast<char>(i));
    }
    EXPECT_EQ(hasher.finish(), qv::sha256(message));
}

TEST(Sha256, FinishStartsOverOnTheEmptyMessage) {
    qv::Sha256 hasher;
    hasher.update("some earlier state");
    (void)hasher.finish();
    // No update came since the last finish, so this must be the digest of no bytes, with nothing
    // left of the earlier text.
    EXPECT_EQ(qv::lower_hex(hasher.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    hasher.update("abc");
    EXPECT_EQ(qv::lower_hex(hasher.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, CopyContinuesIndependently) {
    const std::string message = varied_message(3000);
    const std::string_view view(message);
    // Prefixes that leave bytes buffered, fill the buffer exactly and pass it.
    const std::size_t prefix_sizes[] = {0, 10, 256, 700};
    for (const std::size_t prefix_size : prefix_sizes) {
        SCOPED_TRACE("prefix of " + std::to_string(prefix_size));
        qv::Sha256 original;
        original.update(view.substr(0, prefix_size));

        qv::Sha256 constructed(original);
        qv::Sha256 assigned;
        // Gives the target a state of its own, which the assignment has to discard and not extend.
        assigned.update("state to be replaced");
        assigned = original;

        // The three hashers now take different lengths of the same tail. Had a copy shared its
        // context with the original, these updates would mix and the digests below would differ.
        original.update(view.substr(prefix_size, 5));
        constructed.update(view.substr(prefix_size, 500));
        assigned.update(view.substr(prefix_size));

        EXPECT_EQ(original.finish(), qv::sha256(view.substr(0, prefix_size + 5)));
        EXPECT_EQ(constructed.finish(), qv::sha256(view.substr(0, prefix_size + 500)));
        EXPECT_EQ(assigned.finish(), qv::sha256(message));
    }
}

TEST(Sha256, MoveCarriesTheState) {
    qv::Sha256 source;
    source.update("ab");
    qv::Sha256 constructed(std::move(source));
    constructed.update("c");

    qv::Sha256 assigned;
    assigned.update("state to be replaced");
    assigned = std::move(constructed);
    EXPECT_EQ(qv::lower_hex(assigned.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A moved-from hasher holds no context; using it is our bug, not silently a fresh digest.
    EXPECT_THROW(constructed.update("x"), qv::InternalFailure);
    EXPECT_THROW((void)source.finish(), qv::InternalFailure);
    // Assigning a fresh hasher is enough to make a moved-from one usable again.
    source = qv::Sha256();
    EXPECT_EQ(qv::lower_hex(source.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, LowerHexWritesTwoLowerCaseDigitsPerByte) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"no bytes", {}, ""},
        {"zero keeps its leading digit", {0x00}, "00"},
        {"byte order kept", {0x01, 0x02, 0x0a}, "01020a"},
        {"both nibbles, lower case", {0x0f, 0xf0, 0xab, 0xcd, 0xef, 0xff}, "0ff0abcdefff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The published digests above are compared through lower_hex, so its format is pinned here
        // on bytes written out by hand.
        EXPECT_EQ(qv::lower_hex(c.bytes), c.expected);
    }
}
