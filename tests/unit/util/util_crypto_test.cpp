#include <gtest/gtest.h>

#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace qv::crypto;

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, ScryptVector) {
    // RFC 7914 vector: P="password", S="NaCl", N=1024, r=8, p=16, dkLen=64
    auto k = scrypt("password", "NaCl", 1024, 8, 16, 64);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(qv::text::hexEncode(*k).substr(0, 32), "fdbabe1c9d3472007856e7190d01e9fe");
}

TEST(Crypto, RandomHexIsFreshAndSized) {
    auto a = randomHex(24), b = randomHex(24);
    EXPECT_EQ(a.size(), 48u);
    EXPECT_NE(a, b);
}

TEST(Crypto, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_TRUE(constantTimeEquals("", ""));
}

TEST(Crypto, GcmRoundTripAndTamper) {
    std::string key(32, 'k'), nonce(12, 'n');
    auto s = aesGcmSeal(key, nonce, "secret");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*aesGcmOpen(key, nonce, s->ciphertext, s->tag), "secret");
    std::string bad = s->tag;
    bad[0] ^= 1;
    EXPECT_EQ(aesGcmOpen(key, nonce, s->ciphertext, bad).error().message, "cipher: message authentication failed");
    EXPECT_FALSE(aesGcmOpen(std::string(32, 'x'), nonce, s->ciphertext, s->tag).ok());
}
