// The desktop mail-server settings of a server given a data folder: what a fresh install
// reads, what a save refuses, that the next sign-in goes to the servers saved (Dovecot fixture),
// and who may change them once an account exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services.hpp"
#include "config/config.hpp"
#include "desktop/data/mailconfig.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::app::mail_settings_test {
namespace {

class MailSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", imap.caFile.c_str(), 1);  // the fixture's test CA
        auto cfg = std::make_shared<config::Config>();
        cfg->DBName = "sqlite";
        cfg->SQLitePath = dir.file("store.db");
        cfg->JWTSecret = "0123456789abcdef0123456789abcdef-mail-settings";
        cfg->EncryptionKey = std::string(32, 'm');  // seals the mail password at sign-in
        // Nothing reachable until the settings are saved.
        cfg->SetMailServer({"127.0.0.1", 1, false, "127.0.0.1", 1, false});
        std::filesystem::create_directories(dir.file("data"));  // the desktop data folder exists
        Options opts;
        opts.env = config::mapEnv({});
        opts.connect.env = config::mapEnv({});
        opts.store = std::make_shared<store::Handle>();
        Services s = defaultServices(opts.env);
        s.newDesktopConfigHandler = desktop::newMailConfigHandler;
        s.startIdleLoopsForAllUsers = nullptr;
        s.ownershipReconciler = nullptr;
        auto built = NewDesktop(cfg, dir.file("data"), std::move(s), opts);
        ASSERT_TRUE(built.ok()) << built.error().message;
        app = std::move(*built);
    }
    void TearDown() override { app.reset(); }

    http::ResponseWriter call(const std::string& method, const std::string& target, std::string body = {},
                              const std::string& cookie = {}, const std::string& host = "127.0.0.1:5174") {
        http::Request r = http::Request::make(method, target, host);
        r.headers.set("Host", host);
        if (!cookie.empty()) r.headers.add("Cookie", "authToken=" + cookie);
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        app->Handler(r, w);
        return w;
    }
    std::string settings(int imapPort) const {
        return nlohmann::json{{"imapHost", imap.host}, {"imapPort", imapPort},       {"imapTls", true},
                              {"smtpHost", smtp.host}, {"smtpPort", smtp.plainPort}, {"smtpTls", false}}
            .dump();
    }
    // The session cookie of the sign-in, "" when it failed.
    std::string signIn(const testing::MailUser& who, int& status) {
        auto w =
            call("POST", "/api/auth/login", nlohmann::json{{"email", who.address}, {"password", who.password}}.dump());
        status = w.status();
        for (auto v : w.header().values("Set-Cookie")) {
            const std::string c(v);
            if (c.rfind("authToken=", 0) == 0 && c.size() > 11 && c[10] != ';') return c.substr(10, c.find(';') - 10);
        }
        return {};
    }

    testing::TempDir dir;
    testing::ImapServer imap = testing::imapServer();
    testing::SmtpServer smtp = testing::smtpServer();
    std::unique_ptr<App> app;
};

TEST_F(MailSettings, AFreshInstallSavesItsServersAndSignsInThroughThem) {
    const std::string file = dir.file("data") + "/mailserver.json";
    auto fresh = call("GET", "/api/desktop/mail-config");
    ASSERT_EQ(fresh.status(), 200);
    EXPECT_EQ(
        fresh.body(),
        R"({"config":{"imapHost":"","imapPort":0,"imapTls":false,"smtpHost":"","smtpPort":0,"smtpTls":false},"configured":false})"
        "\n");

    auto noImapPort = call("POST", "/api/desktop/mail-config",
                           R"({"imapHost":"127.0.0.1","imapPort":0,"smtpHost":"127.0.0.1","smtpPort":25})");
    EXPECT_EQ(noImapPort.status(), 400);
    EXPECT_EQ(noImapPort.body(), "{\"error\":\"IMAP and SMTP host/port are required\"}\n");
    EXPECT_EQ(call("POST", "/api/desktop/mail-config", std::string(1048577, ' ')).status(), 413);
    {
        testing::LogCapture logs;
        auto empty = call("POST", "/api/desktop/mail-config");
        EXPECT_EQ(empty.status(), 400);
        EXPECT_EQ(empty.body(),
                  "{\"error\":\"Request arrived empty (webview body loss). Please restart the app and try again.\"}\n");
        bool logged = false;
        for (const auto& l : logs.lines())
            logged = logged || l.find("no X-QV-Body-Mirror present: true") != std::string::npos;
        EXPECT_TRUE(logged);
    }
    auto rebinding = call("POST", "/api/desktop/mail-config", settings(imap.tlsPort), {}, "attacker.example");
    EXPECT_EQ(rebinding.status(), 403);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Nothing listens on port 1: the form says so and saves nothing, and the sign-in through the
    // servers in force (port 1 too) cannot reach the mail server.
    const testing::MailUser first = testing::freshMailUser("mailcfga");
    auto closed = call("POST", "/api/desktop/mail-config", settings(1));
    EXPECT_EQ(closed.status(), 400);
    EXPECT_EQ(closed.body(), "{\"error\":\"IMAP server: nothing answers at " + imap.host + " port 1\"}\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        // A data folder the file cannot be written in (a folder in its place, as this may run as
        // root): a fixed text in the window, the path and the system's error in the log.
        std::filesystem::create_directories(file + "/kept");
        testing::LogCapture logs;
        auto unwritable = call("POST", "/api/desktop/mail-config", settings(imap.tlsPort));
        EXPECT_EQ(unwritable.status(), 500);
        EXPECT_EQ(unwritable.body(), "{\"error\":\"" + std::string(desktop::kSaveFailedText) + "\"}\n");
        EXPECT_EQ(logs.matching(file).size(), 1u);
        std::filesystem::remove_all(file);
    }
    int status = 0;
    EXPECT_TRUE(signIn(first, status).empty());
    EXPECT_EQ(status, 503);
    ASSERT_EQ(call("POST", "/api/desktop/mail-config", settings(imap.tlsPort)).status(), 200);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string admin = signIn(first, status);
    ASSERT_FALSE(admin.empty()) << status;
    auto saved = nlohmann::json::parse(std::string(call("GET", "/api/desktop/mail-config").body()));
    EXPECT_EQ(saved["configured"], true);
    EXPECT_EQ(saved["config"]["imapPort"], imap.tlsPort);

    // An account exists now: only a signed-in administrator, on this computer, may change them.
    auto anonymous = call("POST", "/api/desktop/mail-config", settings(imap.tlsPort));
    EXPECT_EQ(anonymous.status(), 401);
    EXPECT_EQ(anonymous.body(), "{\"error\":\"Not authenticated\"}");
    EXPECT_EQ(call("POST", "/api/desktop/mail-config", settings(imap.tlsPort), admin, "attacker.example").status(),
              403);
    EXPECT_EQ(call("POST", "/api/desktop/mail-config", settings(imap.tlsPort), admin, "localhost:5174").status(), 200);
    const testing::MailUser second = testing::freshMailUser("mailcfgb");
    const std::string plain = signIn(second, status);
    ASSERT_FALSE(plain.empty()) << status;
    auto notAdmin = call("POST", "/api/desktop/mail-config", settings(1), plain);
    EXPECT_EQ(notAdmin.status(), 403);
    EXPECT_EQ(notAdmin.body(), "{\"error\":\"Admin access required\"}\n");
    EXPECT_EQ(nlohmann::json::parse(std::string(call("GET", "/api/desktop/mail-config").body()))["config"]["imapPort"],
              imap.tlsPort);  // the refused save changed nothing
}

}  // namespace
}  // namespace qv::app::mail_settings_test
