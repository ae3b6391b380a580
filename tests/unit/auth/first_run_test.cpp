// The guard of a setting a fresh install needs: which Host headers name this computer, and who
// is let through before and after the first account exists.
#include "auth/first_run.hpp"

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "support/store_db.hpp"

namespace qv::auth::first_run_test {
namespace {

TEST(FirstRunGuard, OnlyLoopbackHostsAreThisComputer) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},         {"127.0.0.1:8080", true},
        {"127.3.4.5:1", true},       {"localhost", true},
        {"LocalHost:443", true},     {"[::1]", true},
        {"[::1]:5174", true},        {"::1", true},
        {"attacker.example", false}, {"localhost.attacker.example", false},
        {"128.0.0.1", false},        {"10.0.0.1:80", false},
        {"[::2]:80", false},         {"[::1", false},
        {"[::1]x", false},           {"", false},
        {"127.0.0.1.nip.io", false}, {"0.0.0.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// Both inner handlers write different bodies, so the body tells which one the guard chose. The
// host check holds in both phases: a foreign Host gets 403 before and after the first account
// exists.
TEST(FirstRunGuard, OpenUntilTheFirstAccountThenSignedInOnly) {
    qv::testing::StoreDB db;
    const http::Handler guard = FirstRunGuard(
        db.handle(), [](http::Request&, http::ResponseWriter& w) { w.write("first run"); },
        [](http::Request&, http::ResponseWriter& w) { w.write("signed in"); });
    auto call = [&](const std::string& host) {
        http::Request r = http::Request::make("POST", "/api/desktop/mail-config", host);
        r.headers.set("Host", host);
        http::ResponseWriter w;
        guard(r, w);
        return w;
    };
    EXPECT_EQ(call("127.0.0.1:5174").body(), "first run");
    auto rebinding = call("attacker.example");
    EXPECT_EQ(rebinding.status(), 403);
    EXPECT_EQ(rebinding.body(), "{\"error\":\"This setting can only be changed on this computer\"}\n");

    // The guard was built while the store had no accounts and is not rebuilt, so it has to notice
    // the new account at request time.
    ASSERT_TRUE(store::CreateUser(*db.pool(), "first@example.test", "first", "sealed", true).ok());
    EXPECT_EQ(call("localhost").body(), "signed in");
    EXPECT_EQ(call("attacker.example").status(), 403);

    // A store that cannot say fails closed.
    ASSERT_TRUE(db.pool()->exec("ALTER TABLE users RENAME TO users_gone").ok());
    // With the table renamed the account query fails although the pool is still open. A loopback
    // host is used so that the 503 comes from the store failure and not from the host check, and
    // the reply must not carry the table name from the SQL error.
    auto broken = call("127.0.0.1");
    EXPECT_EQ(broken.status(), 503);
    EXPECT_EQ(broken.body().find("users"), std::string::npos) << broken.body();
}

}  // namespace
}  // namespace qv::auth::first_run_test
