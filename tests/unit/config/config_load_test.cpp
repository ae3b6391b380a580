#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace config_load_tests {
using namespace qv::config;

namespace {

// Loads with only the given variables, the setup and override files pointed into a
// private folder so the working folder's files never leak in.
struct Loaded {
    std::shared_ptr<Config> cfg;
    std::vector<std::string> errors;
};

Loaded load(std::map<std::string, std::string> env, const qv::testing::TempDir& dir) {
    if (!env.count("SETUP_PATH")) env["SETUP_PATH"] = dir.file("setup.json");
    if (!env.count("DBCONFIG_PATH")) env["DBCONFIG_PATH"] = dir.file("dbconfig.json");
    Loaded out;
    LoadOptions opts;
    opts.env = mapEnv(env);
    opts.errorLine = [&](std::string_view l) { out.errors.emplace_back(l); };
    out.cfg = Load(opts);
    return out;
}

}  // namespace

TEST(ConfigLoad, DefaultsWithEmptyEnvironment) {
    qv::testing::TempDir dir;
    auto r = load({}, dir);
    const Config& c = *r.cfg;
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(c.Domain, "localhost");
    EXPECT_EQ(c.Origin, "http://localhost:5174");
    auto m = c.MailServer();
    EXPECT_EQ(m.IMAPHost, "localhost");
    EXPECT_EQ(m.IMAPPort, 993);
    EXPECT_TRUE(m.IMAPTLS);
    EXPECT_EQ(m.SMTPHost, "localhost");
    EXPECT_EQ(m.SMTPPort, 587);
    EXPECT_TRUE(m.SMTPTLS);
    EXPECT_EQ(c.DBHost, "localhost");
    EXPECT_EQ(c.DBPort, 3306);
    EXPECT_EQ(c.DBName, "quorvane");
    EXPECT_EQ(c.DBUser, "quorvane");
    EXPECT_EQ(c.DBPass.size(), 8u);
    EXPECT_EQ(c.JWTSecret.size(), 27u);
    EXPECT_EQ(c.SyncInterval, 300);
    EXPECT_EQ(c.AttachmentDir, "./attachments");
    EXPECT_EQ(c.Port, "5174");
    EXPECT_FALSE(c.SpamLog);
    EXPECT_EQ(c.SpamLogDir, "./spam-logs");
    EXPECT_EQ(c.SQLitePath, "quorvane.db");
    EXPECT_EQ(c.AutoTLSDomains, "");
    EXPECT_FALSE(c.AutoTLSStaging);
    EXPECT_FALSE(c.DisableHTTP);
    EXPECT_EQ(c.EncryptionKey.size(), 32u);
    EXPECT_FALSE(c.SecureCookies());
    ASSERT_TRUE(c.ValidateJWTSecret().has_value());
    EXPECT_EQ(c.ValidateJWTSecret()->Reason, "JWT_SECRET is the insecure default");
}

TEST(ConfigLoad, IntegerValues) {
    qv::testing::TempDir dir;
    struct Case {
        std::optional<std::string> value;
        int64_t want;
    } cases[] = {{"abc", 993}, {"", 993}, {" 993", 993}, {"0", 0}, {"-1", -1}, {"1143", 1143}, {std::nullopt, 993}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.value) env["IMAP_PORT"] = *c.value;
        EXPECT_EQ(load(env, dir).cfg->MailServer().IMAPPort, c.want) << c.value.value_or("<unset>");
    }
}

TEST(ConfigLoad, BooleanWords) {
    qv::testing::TempDir dir;
    struct Case {
        std::optional<std::string> value;
        bool want;
    } cases[] = {{"TRUE", false},  {"on", false}, {"yes", true},        {"1", true},     {"true", true},
                 {" true", false}, {"", true},    {std::nullopt, true}, {"false", false}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.value) env["IMAP_TLS"] = *c.value;
        EXPECT_EQ(load(env, dir).cfg->MailServer().IMAPTLS, c.want) << c.value.value_or("<unset>");
    }
}

TEST(ConfigLoad, AutoTLSTextsAreTrimmedOthersNot) {
    qv::testing::TempDir dir;
    auto r = load({{"AUTO_TLS_DOMAINS", "  a.example  "}, {"DOMAIN", " d "}, {"ORIGIN", "https://x.example"}}, dir);
    EXPECT_EQ(r.cfg->AutoTLSDomains, "a.example");
    EXPECT_EQ(r.cfg->Domain, " d ");
    EXPECT_TRUE(r.cfg->SecureCookies());
}

TEST(ConfigLoad, SecretLengthBoundary) {
    qv::testing::TempDir dir;
    auto short31 = load({{"JWT_SECRET", std::string(31, 'a')}}, dir);
    ASSERT_TRUE(short31.cfg->ValidateJWTSecret().has_value());
    EXPECT_EQ(short31.cfg->ValidateJWTSecret()->Reason, "JWT_SECRET is too short (<32 chars)");
    EXPECT_EQ(short31.cfg->ValidateJWTSecret()->message(),
              "JWT_SECRET is too short (<32 chars) — set JWT_SECRET to 32+ random bytes (e.g. run the setup wizard "
              "or: openssl rand -hex 32) and restart");
    auto ok32 = load({{"JWT_SECRET", std::string(32, 'a')}}, dir);
    EXPECT_FALSE(ok32.cfg->ValidateJWTSecret().has_value());
}

TEST(ConfigLoad, APNSEnvironment) {
    EXPECT_EQ(APNSEnv(mapEnv({{"APNS_ENV", "sandbox"}})), "sandbox");
    EXPECT_EQ(APNSEnv(mapEnv({{"APNS_ENV", "Sandbox"}})), "production");
    EXPECT_EQ(APNSEnv(mapEnv({})), "production");
}

TEST(ConfigLoad, MailServerRewriteIsWholeAndConcurrentSafe) {
    qv::testing::TempDir dir;
    auto cfg = load({}, dir).cfg;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            MailServerSettings s;
            s.IMAPHost = i % 2 ? "a.example" : "b.example";
            s.IMAPPort = i % 2 ? 1 : 2;
            cfg->SetMailServer(s);
        }
        stop = true;
    });
    while (!stop) {
        auto s = cfg->MailServer();
        if (s.IMAPHost == "a.example") {
            EXPECT_EQ(s.IMAPPort, 1);
        } else if (s.IMAPHost == "b.example") {
            EXPECT_EQ(s.IMAPPort, 2);
        }
    }
    writer.join();
}

}  // namespace config_load_tests
