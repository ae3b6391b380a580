// A handler whose store has no free connection within the pool's deadline answers 503 through
// the outer chain, in the guards' words; other store failures keep their 500. A write the store
// refuses while a live switch moves it answers 503 with Retry-After; reads go on.
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "sql/pool.hpp"
#include "sql/sqlite.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "support/route_rows.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "web/auth_routes.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/middleware/chain.hpp"

namespace qv::web::store_unavailable_test {
namespace {

constexpr const char* kOwner = "alice@example.test";

class StoreUnavailable : public authtest::AuthTest {
protected:
    CountsDeps countsDeps() {
        CountsDeps d;
        d.store = std::make_shared<store::Handle>(handlerStore);
        d.clock = SystemClock::shared();
        return d;
    }

    void SetUp() override {
        addUser(kOwner);
        ASSERT_TRUE(store::EnsureSystemLabels(pool(), kOwner).ok());
        token = signIn(kOwner);

        // The handlers' store: the same database through a one-connection pool that gives up
        // quickly; the guards keep the test store, so only the handler meets the wait.
        sql::PoolLimits limits;
        limits.maxOpen = 1;
        limits.maxIdle = 1;
        limits.acquireTimeout = std::chrono::milliseconds(100);
        handlerStore = sql::Pool::create(sql::sqlitedb::makeConnector(db.path()), limits);

        ActionDeps act;
        act.store = std::make_shared<store::Handle>(handlerStore);
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        MailRouteHandlers mail;
        mail.labels = std::make_shared<const LabelHandler>(LabelDeps{act, *shell});
        mail.counts = std::make_shared<const CountsHandler>(countsDeps());
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        auto rows = qv::testing::unbuiltAnswer404(mailRoutes(mail));
        ASSERT_TRUE(registerRoutes(router, std::move(rows), authGuards(env), TestRoutes::Skip).ok());
        chain = outerChain(false, router.handler());
    }

    http::ResponseWriter labels() {
        http::Request r = request("GET", "/api/labels", token);
        http::ResponseWriter w;
        chain(r, w);
        return w;
    }

    http::ResponseWriter createLabel(const std::string& name) {
        http::Request r = jsonRequest("POST", "/api/labels/create", "{\"name\":\"" + name + "\"}", token);
        http::ResponseWriter w;
        chain(r, w);
        return w;
    }

    std::string token;
    std::shared_ptr<sql::Pool> handlerStore;
    http::Router router;
    http::Handler chain;
};

TEST_F(StoreUnavailable, NoFreeConnectionInTimeAnswers503InTheGuardsWords) {
    {
        auto held = handlerStore->conn();  // every connection lent out
        ASSERT_TRUE(held.ok());
        auto w = labels();
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(w.body(), "{\"error\":\"Service temporarily unavailable\"}\n");
        // Still a reply of the outer chain: its headers are on it.
        EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
        EXPECT_EQ(handlerStore->stats().timeouts, 1);
    }
    // The connection is back: the same request is served.
    auto w = labels();
    EXPECT_EQ(w.status(), 200);
    EXPECT_NE(w.body().find("\"labels\""), std::string_view::npos);
}

TEST_F(StoreUnavailable, OtherStoreFailuresKeepTheirServerError) {
    handlerStore->close();
    auto w = labels();
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"Failed to load labels\"}\n");
}

TEST_F(StoreUnavailable, AWriteRefusedDuringASwitchAnswers503WithRetryAfterAndReadsGoOn) {
    ASSERT_TRUE(handlerStore->closeWrites(std::chrono::seconds(5)).ok());
    auto w = createLabel("Trips");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"The database is being switched \u2014 try again in a moment\"}\n");
    EXPECT_EQ(w.header().get("Retry-After"), "5");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
    auto read = labels();
    EXPECT_EQ(read.status(), 200);
    EXPECT_EQ(read.body().find("Trips"), std::string_view::npos) << "nothing was written";

    handlerStore->openWrites();
    auto again = createLabel("Trips");
    EXPECT_EQ(again.status(), 200) << again.body();
    EXPECT_EQ(again.header().get("Retry-After"), "");
    EXPECT_NE(labels().body().find("Trips"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::web::store_unavailable_test
