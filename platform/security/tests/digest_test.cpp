/*
 * Checks the SHA-256 and HMAC-SHA-256 functions against known answers. Each digest is turned into
 * lowercase hex, 64 characters for 32 bytes, so that a mismatch prints as readable text.
 */
#include "security/digest.h"

#include <gtest/gtest.h>

namespace trellis::security::detail {
namespace {

TEST(Digest, Sha256MatchesPublishedVectors) {
    struct Case {
        std::string data, expected;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padded block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    // The 1000-byte message covers many blocks: fifteen full ones of 64 bytes take 960, and the
    // remaining 40 still leave room for the padding and length in the sixteenth.
    for (const Case& c : cases) {
        auto d = sha256(c.data);
        EXPECT_EQ(hex(d.data(), d.size()), c.expected) << c.data.size() << " bytes";
    }
}

TEST(Digest, HmacMatchesPublishedVectors) {
    // A four-byte key is the short case: HMAC fills it up with zeros to the block size.
    auto d = hmacSha256("Jefe", "what do ya want for nothing?");
    EXPECT_EQ(hex(d.data(), d.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the block is hashed first.
    auto long_key = hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First");
    EXPECT_EQ(hex(long_key.data(), long_key.size()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace trellis::security::detail
