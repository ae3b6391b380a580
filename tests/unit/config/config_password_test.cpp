#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/config.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace config_password_tests {
using namespace qv::config;

namespace {
std::shared_ptr<Config> withSecret(const std::optional<std::string>& secret) {
    qv::testing::TempDir dir;
    std::map<std::string, std::string> env{{"SETUP_PATH", dir.file("s.json")}, {"DBCONFIG_PATH", dir.file("d.json")}};
    if (secret) env["JWT_SECRET"] = *secret;
    LoadOptions o;
    o.env = mapEnv(env);
    return Load(o);
}
}  // namespace

TEST(PasswordSeal, FormatFreshnessAndRoundTrip) {
    auto cfg = withSecret(std::string(64, 'a'));
    auto a = cfg->EncryptPassword("hunter2");
    auto b = cfg->EncryptPassword("hunter2");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(RE2::FullMatch(*a, "^[0-9a-f]{24}:[0-9a-f]{32}:[0-9a-f]*$")) << *a;
    EXPECT_EQ(a->size(), 58u + 2 * 7);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*cfg->DecryptPassword(*a), "hunter2");
    EXPECT_EQ(*cfg->DecryptPassword(*b), "hunter2");
}

TEST(PasswordSeal, EmptyPassword) {
    auto cfg = withSecret(std::string(64, 'a'));
    auto s = cfg->EncryptPassword("");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(RE2::FullMatch(*s, "^[0-9a-f]{24}:[0-9a-f]{32}:$"));
    EXPECT_EQ(*cfg->DecryptPassword(*s), "");
}

TEST(PasswordSeal, UpperCaseHexOpens) {
    auto cfg = withSecret(std::string(64, 'a'));
    auto s = *cfg->EncryptPassword("pw");
    std::string upper = s;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*cfg->DecryptPassword(upper), "pw");
}

TEST(PasswordSeal, BadTextsGiveErrorsNeverCrash) {
    auto cfg = withSecret(std::string(64, 'a'));
    struct Case {
        std::string in, err;
    } cases[] = {
        {"", "invalid encrypted password format"},
        {"abcd", "invalid encrypted password format"},
        {"00:11", "invalid encrypted password format"},
        {"zz:00:00", "encoding/hex: invalid byte: U+007A \"z\""},
        {"000000000000000000000000:0:00", "encoding/hex: odd length hex string"},
        {":00000000000000000000000000000000:", "cipher: the nonce can't have zero length"},
        {"000000000000000000000000:00:00", "cipher: message authentication failed"},
        {"000000000000000000000000:00000000000000000000000000000000:00:00", "encoding/hex: invalid byte: U+003A \":\""},
    };
    for (const auto& c : cases) {
        auto r = cfg->DecryptPassword(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().message, c.err) << c.in;
    }
}

TEST(PasswordSeal, TamperedDigitFailsAuthentication) {
    auto cfg = withSecret(std::string(64, 'a'));
    std::string s = *cfg->EncryptPassword("password");
    for (size_t pos : {size_t(0), size_t(30), s.size() - 1}) {
        std::string t = s;
        t[pos] = t[pos] == '0' ? '1' : '0';
        EXPECT_EQ(cfg->DecryptPassword(t).error().message, "cipher: message authentication failed") << pos;
    }
}

TEST(PasswordSeal, KeyDependsOnEnvironmentSecret) {
    auto a = withSecret(std::string(64, 'a'));
    auto a2 = withSecret(std::string(64, 'a'));
    auto other = withSecret(std::string(64, 'b'));
    auto none = withSecret(std::nullopt);
    auto empty = withSecret(std::string());
    std::string s = *a->EncryptPassword("pw");
    EXPECT_EQ(*a2->DecryptPassword(s), "pw");
    EXPECT_FALSE(other->DecryptPassword(s).ok());
    // Unset and empty both derive from the placeholder.
    EXPECT_EQ(none->EncryptionKey, empty->EncryptionKey);
    EXPECT_NE(none->EncryptionKey, a->EncryptionKey);
}

// The key is derived when first used, and it is the key earlier versions derived at start:
// passwords they sealed must still open.
TEST(PasswordSeal, TheKeyDerivedOnFirstUseIsTheKeyStoredPasswordsWereSealedWith) {
    struct Case {
        std::optional<std::string> secret;
        std::string keyHex;
    };
    const Case cases[] = {
        {std::string(64, 'a'), "b27f7b9b58009815ade13f492e331279afe9345aa7e319e4db526786d2176952"},
        {std::nullopt, "f7a70b3b1ef14d402da40cff6bb60b2f4982f94b62b28dc00a1012e2a64bb31e"},
    };
    for (const auto& c : cases) {
        auto cfg = withSecret(c.secret);
        Config copy = *cfg;  // a copy shares the one derivation
        auto key = copy.EncryptionKey.value();
        ASSERT_TRUE(key.ok()) << key.error().message;
        EXPECT_EQ(qv::text::hexEncode(*key), c.keyHex);
        EXPECT_EQ(*cfg->EncryptionKey.value(), *key);
    }
}

TEST(PasswordSeal, AGivenKeySealsAndAMissingKeyIsAnErrorNotACrash) {
    Config cfg;
    auto none = cfg.EncryptPassword("pw");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "no password key configured");
    cfg.EncryptionKey = std::string(32, 'k');
    auto sealed = cfg.EncryptPassword("pw");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*cfg.DecryptPassword(*sealed), "pw");
}

}  // namespace config_password_tests
