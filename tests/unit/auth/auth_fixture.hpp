// Shared set-up of the authentication tests: a temporary SQLite store, a configuration with a
// real secret and sealing key, a fake clock, request helpers and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "util/time.hpp"

namespace qv::authtest {

// Every AuthTest clock begins at this moment, so token ages depend on how far a test advances the
// clock and not on the real time of the run.
inline constexpr int64_t kStart = 1800000000;  // 2027-01-15T08:00:00Z

// Builds a new object on each call, so a test may change Origin without touching another test's
// configuration. The plain http origin matters: cookie checks expect no Secure attribute until a
// test switches to https.
inline std::shared_ptr<config::Config> testConfig() {
    auto cfg = std::make_shared<config::Config>();
    cfg->JWTSecret = "0123456789abcdef0123456789abcdef-test-secret";
    cfg->EncryptionKey = std::string(32, 'k');
    cfg->Origin = "http://localhost:5174";
    return cfg;
}

// A web session token of the account, recorded as sign-in records it (epoch 0).
inline std::string recordedWebToken(sql::Pool& db, const std::string& email, const config::Config& cfg,
                                    const Clock& clock) {
    // The token is verified straight after minting because the session ID needed for the row is
    // read from its claims. Epoch 0 fits an account whose password has not changed; once it has,
    // the guard refuses such a token.
    auto t = auth::GenerateWebToken(email, 0, cfg, clock);
    EXPECT_TRUE(t.ok());
    auto c = auth::VerifyToken(*t, cfg, clock);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(auth::RecordSession(db, c->ID, email, "web").ok());
    return *t;
}

using testing::LogCapture;

// GoogleTest constructs a new fixture object for each test, so the store, configuration, clock and
// captured log start afresh and nothing carries over.
class AuthTest : public ::testing::Test {
protected:
    testing::StoreDB db;
    std::shared_ptr<config::Config> cfg = testConfig();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(unixSeconds(kStart));
    LogCapture logs;

    sql::Pool& pool() { return *db.pool(); }
    const std::shared_ptr<store::Handle>& handle() { return db.handle(); }

    void addUser(const std::string& email, bool admin = false, const std::string& password = "pw") {
        auto sealed = cfg->EncryptPassword(password);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(store::CreateUser(pool(), email, email.substr(0, email.find('@')), *sealed, admin).ok());
    }
    // Raises the account's password epoch the way a password change does.
    void changePassword(const std::string& email, const std::string& password) {
        auto sealed = cfg->EncryptPassword(password);
        ASSERT_TRUE(sealed.ok());
        // UpdateUserPassword receives session revocation as a callback, so a change has two
        // effects on older tokens: their recorded rows are revoked and the account's epoch moves
        // past theirs, for example from 0 to 1.
        auto revoke = [this](const std::string& e) { (void)auth::RevokeAllSessions(pool(), e); };
        ASSERT_TRUE(store::UpdateUserPassword(pool(), email, *sealed, revoke).ok());
    }
    // A lookup without a value yields -1, which cannot be mistaken for epoch 0 of an account whose
    // password is unchanged.
    int64_t epochOf(const std::string& email) { return store::PasswordEpoch(pool(), email).value_or(-1); }

    // A recorded token, as sign-in leaves it.
    std::string signIn(const std::string& email, bool app = false) {
        // Reading the stored epoch first lets a token minted after a password change pass the
        // guard. The fallback to 0 also allows signing in an address that has no account, which
        // the missing-account test relies on.
        int64_t epoch = store::PasswordEpoch(pool(), email).value_or(0);
        auto t = app ? auth::GenerateAppToken(email, epoch, *cfg, *clock)
                     : auth::GenerateWebToken(email, epoch, *cfg, *clock);
        EXPECT_TRUE(t.ok());
        auto c = auth::VerifyToken(*t, *cfg, *clock);
        EXPECT_TRUE(c.ok());
        EXPECT_TRUE(auth::RecordSession(pool(), c->ID, email, app ? "app" : "web").ok());
        return *t;
    }

    // An empty token means no Cookie header at all, which is how tests make an anonymous request.
    static http::Request request(std::string method, std::string_view target, const std::string& token = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        if (!token.empty()) r.headers.add("Cookie", "authToken=" + token);
        for (auto& [k, v] : headers) r.headers.add(k, v);
        return r;
    }
    static http::Request jsonRequest(std::string method, std::string_view target, std::string body,
                                     const std::string& token = {},
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = request(std::move(method), target, token, std::move(headers));
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(std::move(body));
        return r;
    }
    // Calls the handler directly, without a server or socket. The request is taken by value
    // because handlers receive it by mutable reference.
    static http::ResponseWriter run(const http::Handler& h, http::Request r) {
        http::ResponseWriter w;
        h(r, w);
        return w;
    }
    // Copies the values into strings so that they outlive a temporary writer, as in
    // setCookies(run(...)). Header order is kept.
    static std::vector<std::string> setCookies(const http::ResponseWriter& w) {
        std::vector<std::string> out;
        for (auto v : w.header().values("Set-Cookie")) out.emplace_back(v);
        return out;
    }
    // The authToken value a reply sets, "" when none.
    static std::string issuedToken(const http::ResponseWriter& w) {
        for (const auto& c : setCookies(w)) {
            if (c.rfind("authToken=", 0) != 0) continue;
            auto end = c.find(';');
            // 10 is the length of "authToken=". For "authToken=abc; Path=/" the semicolon is at
            // 13, so 3 characters, "abc", are returned. A clearing cookie gives "", and with two
            // such cookies the first one wins.
            return c.substr(10, end == std::string::npos ? std::string::npos : end - 10);
        }
        return {};
    }
    static int64_t maxAgeOf(const std::string& setCookie) {
        auto at = setCookie.find("Max-Age=");
        // 8 is the length of "Max-Age=", and stoll stops at the semicolon, so "Max-Age=604920;
        // HttpOnly" gives 604920. An absent attribute gives -1, distinct from the 0 of a clearing
        // cookie.
        return at == std::string::npos ? -1 : std::stoll(setCookie.substr(at + 8));
    }
};

}  // namespace qv::authtest
