#include <gtest/gtest.h>

#include <chrono>

#include "auth/guards.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "store/accounts.hpp"
#include "support/busy_imap.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "web/auth_handlers.hpp"

namespace qv::web::signin_dovecot_test {
namespace {

class SignInDovecot : public ::testing::Test {
protected:
    testing::StoreDB db;
    testing::ImapServer imap = testing::imapServer();
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();

    void SetUp() override {
        cfg->JWTSecret = "integration-secret-0123456789abcdef0123";
        cfg->EncryptionKey = std::string(32, 's');
        useServer(imap.tlsPort, true);
    }
    void useServer(int port, bool tls) {
        config::MailServerSettings ms = cfg->MailServer();
        ms.IMAPHost = imap.host;
        ms.IMAPPort = port;
        ms.IMAPTLS = tls;
        cfg->SetMailServer(ms);
    }
    // The handler as production builds it: the system's trust roots only, its own time limits.
    AuthHandler productionHandler() {
        AuthDeps d;
        d.store = db.handle();
        d.cfg = cfg;
        d.clock = SystemClock::shared();
        d.imapCheck = auth::imapCheckFor(cfg);
        return AuthHandler(d);
    }
    AuthHandler handler() {
        AuthDeps d;
        d.store = db.handle();
        d.cfg = cfg;
        d.clock = SystemClock::shared();
        auth::IMAPCheckOptions o;
        o.extraCAFile = imap.caFile;  // the fixture's CA; verification itself stays on
        d.imapCheck = auth::imapCheckFor(cfg, o);
        return AuthHandler(d);
    }
    http::ResponseWriter signIn(const std::string& email, const std::string& pw,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = http::Request::make("POST", "/api/auth/login");
        r.headers.set("Content-Type", "application/json");
        for (auto& [k, v] : headers) r.headers.add(k, v);
        nlohmann_body(r, email, pw);
        http::ResponseWriter w;
        sendReply(w, *handler().Login(r));
        return w;
    }
    static void nlohmann_body(http::Request& r, const std::string& email, const std::string& pw) {
        r.body = http::Body::fromString(R"({"email":")" + email + R"(","password":")" + pw + R"("})");
    }
    static int64_t maxAge(const http::ResponseWriter& w) {
        std::string c(w.header().get("Set-Cookie"));
        auto at = c.find("Max-Age=");
        return at == std::string::npos ? -1 : std::stoll(c.substr(at + 8));
    }
};

TEST_F(SignInDovecot, FirstAddressIsAdministratorOverVerifiedTLS) {
    const auto first = testing::freshMailUser("first");
    const auto second = testing::freshMailUser("second");

    auto a = signIn(first.address, first.password);
    ASSERT_EQ(a.status(), 200) << a.body();
    EXPECT_EQ(a.body(), "{\"email\":\"" + first.address + "\",\"isAdmin\":true,\"success\":true}\n");
    std::string cookie(a.header().get("Set-Cookie"));
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
    EXPECT_NEAR(static_cast<double>(maxAge(a)), 604920, 2);

    auto b = signIn(second.address, second.password, {{"X-QV-App", "client"}});
    ASSERT_EQ(b.status(), 200) << b.body();
    EXPECT_EQ(b.body(), "{\"email\":\"" + second.address + "\",\"isAdmin\":false,\"success\":true}\n");
    EXPECT_NEAR(static_cast<double>(maxAge(b)), 31536120, 2);
}

TEST_F(SignInDovecot, WrongPasswordIsInvalidCredentials) {
    const auto user = testing::freshMailUser("wrong");
    auto w = signIn(user.address, user.password + "-nope");
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "{\"error\":\"Invalid credentials\"}\n");
    EXPECT_FALSE(w.header().has("Set-Cookie"));
    EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value());
}

TEST_F(SignInDovecot, UnreachableServerIsAnOutageNotAWrongPassword) {
    const auto user = testing::freshMailUser("down");
    useServer(testing::closedLoopbackPort(), true);
    auto w = signIn(user.address, user.password);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kMailServerUnavailable) + "\"}\n");
    EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value());
}

// A server too busy to take the LOGIN, or one that drops the connection at its greeting, is
// an outage: 503 with the message the sign-in page shows, never "Invalid credentials". Only its
// refusal of the credentials is a wrong password.
TEST_F(SignInDovecot, ABusyServerIsAnOutageAndOnlyItsRefusalIsAWrongPassword) {
    struct Case {
        const char* name;
        testing::BusyAnswer answer;
        int status;
        std::string body;
    };
    const std::string busy = "{\"error\":\"" + std::string(kMailServerUnavailable) + "\"}\n";
    const Case cases[] = {
        {"dropped at the greeting", testing::BusyAnswer::DropAtGreeting, 503, busy},
        {"BYE greeting", testing::BusyAnswer::ByeGreeting, 503, busy},
        {"unreadable LOGIN reply", testing::BusyAnswer::UnreadableLogin, 503, busy},
        {"BYE to LOGIN", testing::BusyAnswer::ByeToLogin, 503, busy},
        {"NO [UNAVAILABLE]", testing::BusyAnswer::UnavailableToLogin, 503, busy},
        {"NO [AUTHENTICATIONFAILED]", testing::BusyAnswer::RefusedLogin, 401, "{\"error\":\"Invalid credentials\"}\n"},
    };
    for (const auto& c : cases) {
        const auto user = testing::freshMailUser("busy");
        testing::BusyImap stand(imap.host, imap.port, c.answer, 1);
        useServer(stand.port(), false);
        auto w = signIn(user.address, user.password);
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        EXPECT_EQ(w.body(), c.body) << c.name;
        EXPECT_FALSE(w.header().has("Set-Cookie")) << c.name;
        EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value()) << c.name;
        // Capacity back: the same sign-in gets in through the stand-in.
        if (c.status == 503) {
            auto again = signIn(user.address, user.password);
            EXPECT_EQ(again.status(), 200) << c.name << ": " << again.body();
        }
    }
}

// IMAP_TLS false means plain IMAP, for the sign-in as for every later connection: a server
// that offers STARTTLS with a certificate nobody here trusts still lets its users in.
TEST_F(SignInDovecot, PlainSettingStaysPlainWhereSTARTTLSIsOffered) {
    const auto user = testing::freshMailUser("plain");
    useServer(imap.port, false);
    AuthHandler untrusting = productionHandler();  // without the fixture's CA
    http::Request r = http::Request::make("POST", "/api/auth/login");
    nlohmann_body(r, user.address, user.password);
    http::ResponseWriter w;
    sendReply(w, *untrusting.Login(r));
    EXPECT_EQ(w.status(), 200) << w.body();
}

// IMAP_TLS true with a certificate that is not trusted: the answer names the certificate,
// not an unreachable server.
TEST_F(SignInDovecot, UntrustedCertificateIsNamedInTheAnswer) {
    const auto user = testing::freshMailUser("untrusted");
    useServer(imap.tlsPort, true);
    AuthHandler untrusting = productionHandler();
    http::Request r = http::Request::make("POST", "/api/auth/login");
    nlohmann_body(r, user.address, user.password);
    http::ResponseWriter w;
    sendReply(w, *untrusting.Login(r));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kMailServerCertificateRefused) + "\"}\n");
    EXPECT_NE(w.body().find("certificate"), std::string::npos);
    EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value());
}

// A server that accepts the connection and then says nothing, at its greeting or to LOGIN, is an
// outage within 15 s (with the handler's own time limits, as in production), not a 40 s wait.
TEST_F(SignInDovecot, ASilentServerIsAnOutageWithinFifteenSeconds) {
    const std::string busy = "{\"error\":\"" + std::string(kMailServerUnavailable) + "\"}\n";
    for (auto answer : {testing::BusyAnswer::SilentGreeting, testing::BusyAnswer::SilentToLogin}) {
        const auto user = testing::freshMailUser("silent");
        testing::BusyImap stand(imap.host, imap.port, answer, 1);
        useServer(stand.port(), false);
        AuthHandler production = productionHandler();
        http::Request r = http::Request::make("POST", "/api/auth/login");
        nlohmann_body(r, user.address, user.password);
        http::ResponseWriter w;
        const auto start = std::chrono::steady_clock::now();
        sendReply(w, *production.Login(r));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(w.status(), 503) << static_cast<int>(answer) << ": " << w.body();
        EXPECT_EQ(w.body(), busy);
        EXPECT_LT(took, std::chrono::seconds(16)) << static_cast<int>(answer);
        EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value());
    }
}

// LOGINDISABLED is a server setting (no password without TLS on this connection), and a host
// name that does not resolve is one to correct: each answer says so, neither is "Invalid
// credentials" nor "try again in a moment".
TEST_F(SignInDovecot, SettingsToChangeAreNamedNotWrongPasswordsOrOutages) {
    const auto user = testing::freshMailUser("setting");
    {
        testing::BusyImap stand(imap.host, imap.port, testing::BusyAnswer::LoginDisabled, 1);
        useServer(stand.port(), false);
        auto w = signIn(user.address, user.password);
        EXPECT_EQ(w.status(), 503) << w.body();
        EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kMailServerLoginDisabled) + "\"}\n");
        EXPECT_NE(w.body().find("without TLS"), std::string::npos);
    }
    {
        config::MailServerSettings ms = cfg->MailServer();
        ms.IMAPHost = "no-such-mail-host.invalid";
        cfg->SetMailServer(ms);
        auto w = signIn(user.address, user.password);
        EXPECT_EQ(w.status(), 503) << w.body();
        EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kMailServerNotFound) + "\"}\n");
    }
    EXPECT_FALSE(store::GetUser(*db.pool(), user.address)->has_value());
}

}  // namespace
}  // namespace qv::web::signin_dovecot_test
