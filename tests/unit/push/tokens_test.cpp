/*
 * Mints the two kinds of push token with test keys and takes them apart again to check them.
 * Header and claims are compared as exact text, so key order and spacing count as well as values,
 * and the signature is verified with the public half of the same key. The last test swaps the key
 * types and expects an error that names the failing step.
 */
#include "push/tokens.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_keys.hpp"
#include "util/text.hpp"

namespace qv::push::tokens_test {
namespace {

struct Parts {
    std::string header, claims, input, signature;
};

Parts split(const std::string& token) {
    auto p = text::split(token, ".");
    EXPECT_EQ(p.size(), 3u);
    // `input` keeps the first two parts in their encoded form with the dot between them, since
    // those are the bytes a JWT signature covers.
    return {*crypto::base64urlDecode(p[0]), *crypto::base64urlDecode(p[1]), p[0] + "." + p[1],
            *crypto::base64urlDecode(p[2])};
}

TEST(PushTokens, ProviderTokenIsES256WithKidIatAndIss) {
    auto key = *crypto::parsePKCS8(crypto::firstPemBlock(testing::ecPKCS8PEM()).value().der);
    auto token = MintProviderToken(key, "KEY123", "TEAM456", unixSeconds(1'700'000'000));
    ASSERT_TRUE(token.ok());
    auto p = split(*token);
    EXPECT_EQ(p.header, R"({"alg":"ES256","kid":"KEY123"})");
    EXPECT_EQ(p.claims, R"({"iat":1700000000,"iss":"TEAM456"})");
    // ES256 in a JWT is the raw pair r and s, 32 bytes each, not the DER form whose length varies.
    EXPECT_EQ(p.signature.size(), 64u);
    EXPECT_TRUE(crypto::verifyES256(key.publicKeyPEM(), p.input, p.signature));
}

TEST(PushTokens, OAuthAssertionIsRS256WithItsFiveClaims) {
    auto key = *crypto::parsePKCS1RSA(crypto::firstPemBlock(testing::rsaPKCS1PEM()).value().der);
    auto token = MintOAuthAssertion(key, "svc@proj.iam.example", "https://oauth2.example/token",
                                    "https://scope.example/fcm", unixSeconds(1'700'000'000));
    ASSERT_TRUE(token.ok());
    auto p = split(*token);
    EXPECT_EQ(p.header, R"({"alg":"RS256","typ":"JWT"})");
    // The expiry is one hour after the issue time: 1700000000 + 3600 = 1700003600.
    EXPECT_EQ(p.claims, R"({"aud":"https://oauth2.example/token","exp":1700003600,"iat":1700000000,)"
                        R"("iss":"svc@proj.iam.example","scope":"https://scope.example/fcm"})");
    EXPECT_TRUE(crypto::verifyRS256(key.publicKeyPEM(), p.input, p.signature));
}

TEST(PushTokens, AWrongKeyFailsWithTheContext) {
    auto rsa = *crypto::parsePKCS1RSA(crypto::firstPemBlock(testing::rsaPKCS1PEM()).value().der);
    auto ec = *crypto::parsePKCS8(crypto::firstPemBlock(testing::ecPKCS8PEM()).value().der);
    // rfind(prefix, 0) can match only at position 0, so a result of 0 means the message starts
    // with the prefix.
    EXPECT_EQ(MintProviderToken(rsa, "k", "t", unixSeconds(0)).error().what().rfind("apns: sign: ", 0), 0u);
    EXPECT_EQ(MintOAuthAssertion(ec, "a", "b", "c", unixSeconds(0)).error().what().rfind("fcm: sign jwt: ", 0), 0u);
}

}  // namespace
}  // namespace qv::push::tokens_test
