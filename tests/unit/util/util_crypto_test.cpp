#include <gtest/gtest.h>

#include "support/test_keys.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace util_crypto_tests {
using namespace qv::crypto;

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, StreamedDigestEqualsTheWholeOneWhateverThePieces) {
    const std::string data(100000, 'q');
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, data.size()}) {
        Sha256Stream s;
        for (size_t at = 0; at < data.size(); at += piece) s.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(s.finishHex(), sha256Hex(data)) << piece;
    }
    Sha256Stream empty;
    EXPECT_EQ(empty.finishHex(), sha256Hex(""));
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
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20}) {
        const std::string x = randomBytes(n), y = randomBytes(n);
        EXPECT_EQ(x.size(), n);
        if (n >= 4096) {
            EXPECT_NE(x, y) << n;
            // Filled to the end, not only the first piece the kernel handed out.
            EXPECT_NE(x.substr(n - 64).find_first_not_of('\0'), std::string::npos) << n;
        }
    }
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

TEST(CryptoKeys, LoadingByFormTellsTheKind) {
    struct Case {
        const char* name;
        std::string pem;
        const char* blockType;
        bool pkcs1;
        PrivateKey::Kind kind;
        bool p256;
    };
    const std::vector<Case> cases = {
        {"EC P-256 PKCS#8", qv::testing::ecPKCS8PEM("P-256"), "PRIVATE KEY", false, PrivateKey::Kind::EC, true},
        {"EC P-384 PKCS#8", qv::testing::ecPKCS8PEM("P-384"), "PRIVATE KEY", false, PrivateKey::Kind::EC, false},
        {"RSA PKCS#8", qv::testing::rsaPKCS8PEM(), "PRIVATE KEY", false, PrivateKey::Kind::RSA, false},
        {"RSA PKCS#1", qv::testing::rsaPKCS1PEM(), "RSA PRIVATE KEY", true, PrivateKey::Kind::RSA, false},
        {"Ed25519 PKCS#8", qv::testing::ed25519PKCS8PEM(), "PRIVATE KEY", false, PrivateKey::Kind::Other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = firstPemBlock("leading text\n" + c.pem + "trailing");
        ASSERT_TRUE(block.ok());
        EXPECT_EQ(block->type, c.blockType);
        auto key = c.pkcs1 ? parsePKCS1RSA(block->der) : parsePKCS8(block->der);
        ASSERT_TRUE(key.ok()) << key.error().what();
        EXPECT_EQ(key->kind(), c.kind);
        EXPECT_EQ(key->isP256(), c.p256);
        // The other parser refuses the form it does not read.
        auto other = c.pkcs1 ? parsePKCS8(block->der) : parsePKCS1RSA(block->der);
        EXPECT_FALSE(other.ok());
    }
}

TEST(CryptoKeys, MalformedInputIsRefused) {
    EXPECT_EQ(firstPemBlock("no pem here").error().what(), "no PEM block");
    EXPECT_EQ(firstPemBlock("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n").error().what(),
              "no PEM block");
    EXPECT_EQ(parsePKCS8("garbage").error().what(), "malformed PKCS#8 private key");
    EXPECT_EQ(parsePKCS1RSA("garbage").error().what(), "malformed PKCS#1 RSA private key");
}

TEST(CryptoKeys, ES256SignsRawRAndSThatVerify) {
    auto key = parsePKCS8(firstPemBlock(qv::testing::ecPKCS8PEM()).value().der).value();
    auto a = signES256(key, "header.claims");
    auto b = signES256(key, "header.claims");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);  // fresh nonce each time
    EXPECT_TRUE(verifyES256(key.publicKeyPEM(), "header.claims", *a));
    EXPECT_TRUE(verifyES256(key.publicKeyPEM(), "header.claims", *b));
    EXPECT_FALSE(verifyES256(key.publicKeyPEM(), "header.claimz", *a));
    std::string flipped = *a;
    flipped[10] ^= 1;
    EXPECT_FALSE(verifyES256(key.publicKeyPEM(), "header.claims", flipped));
    auto p384 = parsePKCS8(firstPemBlock(qv::testing::ecPKCS8PEM("P-384")).value().der).value();
    EXPECT_FALSE(signES256(p384, "x").ok());
}

TEST(CryptoKeys, RS256SignsDeterministicallyAndVerifies) {
    auto key = parsePKCS1RSA(firstPemBlock(qv::testing::rsaPKCS1PEM()).value().der).value();
    auto a = signRS256(key, "header.claims");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->size(), 256u);
    EXPECT_EQ(*a, *signRS256(key, "header.claims"));
    EXPECT_TRUE(verifyRS256(key.publicKeyPEM(), "header.claims", *a));
    EXPECT_FALSE(verifyRS256(key.publicKeyPEM(), "other", *a));
    auto ec = parsePKCS8(firstPemBlock(qv::testing::ecPKCS8PEM()).value().der).value();
    EXPECT_FALSE(signRS256(ec, "x").ok());
    EXPECT_FALSE(verifyRS256(ec.publicKeyPEM(), "header.claims", *a));
}

TEST(CryptoKeys, Base64urlRoundTripsWithoutPadding) {
    for (std::string s :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)}) {
        auto enc = base64urlEncode(s);
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_EQ(*base64urlDecode(enc), s);
    }
    EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64urlDecode("ab+/").ok());
    EXPECT_FALSE(base64urlDecode("YQ==").ok());
}

}  // namespace util_crypto_tests
