/*
 * Checks minting, verification and the lifetime rules of session tokens against a clock that the
 * tests move by hand. Most tokens come from the generator functions; those the generators would
 * not produce are assembled by forge, which signs any header and payload with a chosen digest and
 * key. payloadOf reads a payload without verifying it, so the tests on claims can look at the raw
 * members and their order. No store takes part: revocation and accounts lie outside what these
 * functions see.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "auth/jws.hpp"
#include "auth/tokens.hpp"
#include "http/request.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace qv::auth::tokens_test {
namespace {

using authtest::kStart;
using authtest::testConfig;

// Returns the raw digest bytes, which may include zeros, so the string is built from the length
// that HMAC reports.
std::string hmacWith(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// A token with any header, signed by HMAC with md (or unsigned when md is null).
std::string forge(const std::string& header, const std::string& payload, const EVP_MD* md, std::string_view key) {
    std::string input = jws::base64urlEncode(header) + "." + jws::base64urlEncode(payload);
    // The dot after the payload is written even without a signature, so an unsigned token still
    // has three segments and is refused for its algorithm, not as malformed.
    return input + "." + (md ? jws::base64urlEncode(hmacWith(md, key, input)) : "");
}

// Decodes the middle segment without checking the signature. ordered_json keeps the members in the
// order in which they were written, which a plain json object would sort by name. The token must
// have both dots and a decodable payload, since nothing is checked here.
nlohmann::ordered_json payloadOf(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    auto decoded = jws::base64urlDecode(token.substr(first + 1, second - first - 1));
    return nlohmann::ordered_json::parse(*decoded);
}

class TokensTest : public ::testing::Test {
protected:
    std::shared_ptr<config::Config> cfg = testConfig();
    FakeClock clock{unixSeconds(kStart)};
    // Written by hand so that the forged tokens have known claims. The issue time is kStart and
    // the jti is fixed; only the expiry varies.
    std::string payload(int64_t exp) const {
        return R"({"email":"a@example.test","exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(kStart) +
               R"(,"jti":"00112233445566778899aabbccddeeff"})";
    }
};

TEST(Base64Url, RoundTripsAndRefusesOtherAlphabets) {
    // Lengths 0 to 4 cover each possible remainder of the three-byte groups. The last string holds
    // a zero byte, so its length is given explicitly.
    for (std::string s :
         {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)})
        EXPECT_EQ(*jws::base64urlDecode(jws::base64urlEncode(s)), s);
    // The bits 11111011 11111111 split into 62, 63 and, padded with two zero bits, 60. These are
    // "-", "_" and "8", so both characters that differ from ordinary base64 appear.
    EXPECT_EQ(jws::base64urlEncode("\xfb\xff"), "-_8");
    // Refused are padding, the two characters of the ordinary alphabet, a space, and a single
    // leftover character, whose 6 bits cannot fill a byte.
    for (const char* bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zm 9"}) EXPECT_FALSE(jws::base64urlDecode(bad).ok()) << bad;
}

TEST_F(TokensTest, MintedClaimsInOrderWithoutEmptyMembers) {
    auto t = GenerateWebToken("a@example.test", 0, *cfg, clock);
    ASSERT_TRUE(t.ok());
    auto p = payloadOf(*t);
    std::vector<std::string> names;
    for (auto it = p.begin(); it != p.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"email", "exp", "iat", "jti"}));  // pwd 0 left out
    EXPECT_EQ(p["iat"].get<int64_t>(), kStart);
    EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), kWebTokenSeconds);
    const std::string jti = p["jti"];
    // 32 lower case hex digits, which is 16 bytes.
    EXPECT_EQ(jti.size(), 32u);
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto header = jws::base64urlDecode(t->substr(0, t->find('.')));
    EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");

    auto app = GenerateAppToken("a@example.test", 7, *cfg, clock);
    auto pa = payloadOf(*app);
    names.clear();
    for (auto it = pa.begin(); it != pa.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"email", "pwd", "exp", "iat", "jti"}));
    EXPECT_EQ(pa["exp"].get<int64_t>() - pa["iat"].get<int64_t>(), kAppTokenSeconds);
    EXPECT_NE(pa["jti"], p["jti"]);

    auto c = VerifyToken(*app, *cfg, clock);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Email, "a@example.test");
    EXPECT_EQ(c->PwdEpoch, 7);
    // The epoch 0 was left out of the payload, and a missing pwd reads back as 0, so nothing is
    // lost.
    EXPECT_EQ(VerifyToken(*t, *cfg, clock)->PwdEpoch, 0);
}

TEST_F(TokensTest, ExpiryHasNoLeeway) {
    auto t = generateToken("a@example.test", *cfg, std::chrono::seconds(60), 0, clock);
    ASSERT_TRUE(t.ok());
    // One microsecond before the 60 seconds are over the token still passes; at exactly 60 it has
    // expired.
    clock.set(unixSeconds(kStart + 59) + std::chrono::microseconds(999999));
    EXPECT_TRUE(VerifyToken(*t, *cfg, clock).ok());
    clock.set(unixSeconds(kStart + 60));
    auto expired = VerifyToken(*t, *cfg, clock);
    ASSERT_FALSE(expired.ok());
    EXPECT_NE(expired.error().message.find("expired"), std::string::npos);

    // nbf in the future refuses; a token without exp passes the time checks.
    clock.set(unixSeconds(kStart));
    const std::string h = R"({"alg":"HS256","typ":"JWT"})";
    auto notYet = forge(h, R"({"email":"a@example.test","nbf":)" + std::to_string(kStart + 1) + "}", EVP_sha256(),
                        cfg->JWTSecret);
    EXPECT_FALSE(VerifyToken(notYet, *cfg, clock).ok());
    auto noExp = forge(h, R"({"email":"a@example.test"})", EVP_sha256(), cfg->JWTSecret);
    EXPECT_TRUE(VerifyToken(noExp, *cfg, clock).ok());
}

TEST_F(TokensTest, AlgorithmConfusionAndTamperingAreRefused) {
    // Used only as the bytes of an HMAC key. Nothing in this test parses it as a key.
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7x0bYzXn4Yy6mFh0Ff1m2N8p\n-----END PUBLIC KEY-----\n";
    const std::string good =
        forge(R"({"alg":"HS256","typ":"JWT"})", payload(kStart + 600), EVP_sha256(), cfg->JWTSecret);
    // Shows that the unchanged token is accepted, so the refusals of the variants made from it are
    // due to the change.
    ASSERT_TRUE(VerifyToken(good, *cfg, clock).ok());

    struct Case {
        const char* name;
        std::string token;
        const char* error;  // "" when accepted
    };
    std::string tampered = good;
    // The payload starts with "eyJ", so this turns the J into a K. That is still a base64url
    // character, so the segment can be decoded and the refusal comes from the signature.
    tampered[tampered.find('.') + 3] ^= 1;  // one payload character
    std::string badSig = good;
    badSig.back() = badSig.back() == 'A' ? 'B' : 'A';
    // The algorithm named in the header must be one of the HMAC family, and the signature must
    // then match under the configured secret. HS384 and HS512 pass on that basis. The RS256 case
    // is refused by name although its HMAC was computed, and the HS256 case with the same key
    // fails on the signature. The last case is signed correctly, so only the text value of pwd can
    // cause its refusal.
    const Case cases[] = {
        {"HS384 under the secret", forge(R"({"alg":"HS384"})", payload(kStart + 600), EVP_sha384(), cfg->JWTSecret),
         ""},
        {"HS512 under the secret", forge(R"({"alg":"HS512"})", payload(kStart + 600), EVP_sha512(), cfg->JWTSecret),
         ""},
        {"alg none", forge(R"({"alg":"none","typ":"JWT"})", payload(kStart + 600), nullptr, ""),
         "unexpected signing method: none"},
        {"RS256 header with HMAC by the public key",
         forge(R"({"alg":"RS256"})", payload(kStart + 600), EVP_sha256(), pem), "unexpected signing method: RS256"},
        {"HS256 made with the public key as secret",
         forge(R"({"alg":"HS256"})", payload(kStart + 600), EVP_sha256(), pem), "signature is invalid"},
        {"no alg", forge(R"({"typ":"JWT"})", payload(kStart + 600), EVP_sha256(), cfg->JWTSecret),
         "unexpected signing method: "},
        {"payload changed", tampered, "signature is invalid"},
        {"signature changed", badSig, "signature is invalid"},
        {"two segments", good.substr(0, good.rfind('.')), "token is malformed"},
        {"empty", "", "token is malformed"},
        {"pwd not a number",
         forge(R"({"alg":"HS256"})", R"({"email":"a@example.test","pwd":"9"})", EVP_sha256(), cfg->JWTSecret),
         "token has invalid claims"},
    };
    for (const auto& c : cases) {
        auto r = VerifyToken(c.token, *cfg, clock);
        if (*c.error == '\0') {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // rfind with position 0 tests for a prefix, so the message may go on after the
            // expected text.
            EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
        }
    }
    // A changed payload re-encoded keeps the original signature: refused as well.
    auto forgedEmail = good.substr(0, good.find('.') + 1) + jws::base64urlEncode(R"({"email":"admin@example.test"})") +
                       good.substr(good.rfind('.'));
    EXPECT_EQ(VerifyToken(forgedEmail, *cfg, clock).error().message, "signature is invalid");
}

TEST_F(TokensTest, CookieLifetimes) {
    auto web = GenerateWebToken("a@example.test", 0, *cfg, clock);
    auto app = GenerateAppToken("a@example.test", 0, *cfg, clock);
    // The cookie outlives the token by 120 seconds: 604800 + 120 for seven days and 31536000 + 120
    // for 365 days.
    EXPECT_EQ(CookieMaxAge(*web, *cfg, clock), 604920);
    EXPECT_EQ(CookieMaxAge(*app, *cfg, clock), 31536120);
    clock.advance(std::chrono::milliseconds(1500));
    // 604800 - 1.5 + 120 is 604918.5, cut to 604918.
    EXPECT_EQ(CookieMaxAge(*web, *cfg, clock), 604918);  // fraction dropped
    // A token that does not verify has no usable expiry, so the result is a flat seven days
    // without the extra 120 seconds.
    EXPECT_EQ(CookieMaxAge("not.a.token", *cfg, clock), 604800);
    clock.set(unixSeconds(kStart + kWebTokenSeconds));
    EXPECT_EQ(CookieMaxAge(*web, *cfg, clock), 604800);  // expired: does not verify

    Claims c;
    EXPECT_EQ(SessionCookieTTL(nullptr, clock), 604800);
    EXPECT_EQ(SessionCookieTTL(&c, clock), 604800);
    c.ExpiresAt = kStart;  // passed
    // The remaining time counts as 0 once the expiry has passed, not as a negative number, which
    // leaves the 120 seconds.
    EXPECT_EQ(SessionCookieTTL(&c, clock), 120);
}

TEST_F(TokensTest, ResolveEmailChecksOnlySignatureAndTime) {
    EXPECT_EQ(ResolveEmail("", *cfg, clock).error().message, "no token");
    // The epoch 3 belongs to no stored account. ResolveEmail gets no store to compare it with, so
    // the address is returned all the same.
    auto t = GenerateWebToken("a@example.test", 3, *cfg, clock);
    EXPECT_EQ(*ResolveEmail(*t, *cfg, clock), "a@example.test");
    auto other = testConfig();
    other->JWTSecret = "another-secret-of-enough-length-0000000000";
    EXPECT_FALSE(ResolveEmail(*t, *other, clock).ok());
}

TEST_F(TokensTest, EmptySecretNeitherSignsNorVerifies) {
    // Minted under the normal secret, so the configuration without one is handed a well-formed
    // token to refuse.
    auto t = GenerateWebToken("a@example.test", 0, *cfg, clock);
    auto empty = testConfig();
    empty->JWTSecret.clear();
    EXPECT_FALSE(GenerateWebToken("a@example.test", 0, *empty, clock).ok());
    EXPECT_FALSE(VerifyToken(*t, *empty, clock).ok());
    EXPECT_FALSE(VerifyToken(forge(R"({"alg":"HS256"})", payload(kStart + 600), EVP_sha256(), ""), *empty, clock).ok());
}

TEST_F(TokensTest, ClassAndRenewal) {
    struct Case {
        const char* name;
        std::optional<int64_t> iat, exp;
        int64_t age;  // seconds since kStart at the check
        bool app, renew;
    };
    const int64_t web = kWebTokenSeconds, app = kAppTokenSeconds;
    // Half of the 604800 seconds is 302400, or 3.5 days. A web token of 3 days is therefore kept,
    // one of 4 days is renewed, and the limit itself counts as due while one second less does not.
    // An app token is not renewed even at 300 of its 365 days. Without both times the lifetime is
    // unknown, and the token counts as neither app class nor due.
    const Case cases[] = {
        {"web token 3 days old", kStart, kStart + web, 3 * 86400, false, false},
        {"web token at half life", kStart, kStart + web, web / 2, false, true},
        {"web token 4 days old", kStart, kStart + web, 4 * 86400, false, true},
        {"web token just before half life", kStart, kStart + web, web / 2 - 1, false, false},
        {"app token old", kStart, kStart + app, 300 * 86400, true, false},
        {"issued in the future", kStart + 3600, kStart + 3600 + web, 0, false, false},
        {"no iat", std::nullopt, kStart + web, 5 * 86400, false, false},
        {"no exp", kStart, std::nullopt, 5 * 86400, false, false},
    };
    for (const auto& c : cases) {
        // Only the two times are set, so the class has to follow from them and not from a claim
        // that names it.
        Claims cl;
        cl.IssuedAt = c.iat;
        cl.ExpiresAt = c.exp;
        clock.set(unixSeconds(kStart + c.age));
        EXPECT_EQ(isAppClass(&cl), c.app) << c.name;
        EXPECT_EQ(needsRenewal(&cl, clock), c.renew) << c.name;
    }
    EXPECT_FALSE(isAppClass(nullptr));
    EXPECT_FALSE(needsRenewal(nullptr, clock));
}

// The value is not interpreted: "0" counts as much as "client". An empty value is treated like a
// missing header, and a null request gives false.
TEST(AppRequest, AnyNonEmptyHeaderValue) {
    for (auto [value, expect] : std::vector<std::pair<const char*, bool>>{{"client", true}, {"0", true}, {"", false}}) {
        http::Request r = http::Request::make("GET", "/");
        r.headers.set("X-QV-App", value);
        EXPECT_EQ(IsAppRequest(&r), expect) << value;
    }
    http::Request none = http::Request::make("GET", "/");
    EXPECT_FALSE(IsAppRequest(&none));
    EXPECT_FALSE(IsAppRequest(nullptr));
}

}  // namespace
}  // namespace qv::auth::tokens_test
