/*
 * Registers the application's route tables on a router and checks which guard, method rule and
 * lane a request meets. The fixture builds the guards and registers two groups: the guarded
 * families, and the sign-in routes kept apart from them. Tests then walk the same guarded rows,
 * send a request for each and derive the expected answer from the row's guard, path and write
 * flag. Families without a handler answer 404, so a 404 shows that a request got past its guard.
 */
#include <gtest/gtest.h>

#include <set>

#include "http/router.hpp"
#include "support/route_rows.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "util/text.hpp"
#include "web/auth_routes.hpp"
#include "web/cellweave_handlers.hpp"
#include "web/chat/chat_routes.hpp"
#include "web/contacts_handlers.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/notes/notes_routes.hpp"
#include "web/platform_routes.hpp"
#include "web/push/push_handlers.hpp"

namespace qv::web::registry_test {
namespace {

class RegistryTest : public authtest::AuthTest {
protected:
    http::Router router;
    AuthRouteHandlers handlers;

    void SetUp() override {
        AuthDeps d;
        d.store = handle();
        d.cfg = cfg;
        d.clock = clock;
        // Refuses any credentials without contacting a mail server.
        d.imapCheck = [](std::string_view, std::string_view) { return Status(Error("imap login failed: no")); };
        handlers.auth = std::make_shared<AuthHandler>(d);
        handlers.reauth = std::make_shared<ReauthHandler>(d);
        handlers.apiKeys = std::make_shared<APIKeyHandler>(handle());
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        // Has to come before the registrations below, which take the guards; they are kept as a
        // member because one test registers on a second router.
        guards = authGuards(env);
        ASSERT_TRUE(registerRoutes(router, guardedRoutes(), guards, TestRoutes::Register).ok());
        ASSERT_TRUE(registerRoutes(router, authRoutes(handlers), guards, TestRoutes::Register).ok());
    }
    // Every guarded route of re-entry, the live events, mail, notes, the engine bundle and the applications still to
    // come, with only the re-entry handlers built: the others answer 404 behind their guards.
    std::vector<Registration> guardedRoutes() const {
        std::vector<Registration> rows;
        for (auto family :
             {reauthRoutes(handlers), plannedRoutes(), mailRoutes({}), contactsRoutes(nullptr), chatRoutes(nullptr),
              eventRoutes({}), notesRoutes(nullptr), cellweaveRoutes(nullptr), pushRoutes(nullptr)})
            rows.insert(rows.end(), family.begin(), family.end());
        // Runs on the merged list, so rows from any family without a handler get the 404 answer
        // the tests look for.
        return qv::testing::unbuiltAnswer404(std::move(rows));
    }
    GuardFactories guards;
    static std::string probePath(std::string_view pattern) {
        std::string p(pattern);
        // back() needs a non-empty pattern. For example, "/x/" becomes "/x/probe", while "/x" is
        // left as it is.
        if (p.back() == '/') p += "probe";  // a path below a tree pattern
        return p;
    }
};

// Sign-ins wait on the mail server, so they run on the server's separate lane; nothing else does.
TEST_F(RegistryTest, OnlySignInsTakeTheSlowLane) {
    for (const char* path : {"/login", "/api/auth/login"})
        EXPECT_TRUE(router.optionsFor(request("POST", path)).slowLane) << path;
    for (const char* path : {"/api/auth/logout", "/api/auth/check", "/api/api-keys/list", "/api/labels"})
        EXPECT_FALSE(router.optionsFor(request("POST", path)).slowLane) << path;
}

TEST_F(RegistryTest, EveryGuardedRouteAnswersWithItsGuardsRefusal) {
    auto rows = guardedRoutes();
    // An exact count, so adding or removing a guarded route means updating it, along with the
    // smaller count in TestOnlyRoutesNeedTestMode.
    EXPECT_EQ(rows.size(), 128u);
    std::set<std::string_view> patterns;
    // insert reports false for a pattern already in the set, so a route listed by two families
    // fails here by name.
    for (const auto& g : rows) EXPECT_TRUE(patterns.insert(g.pattern).second) << g.pattern;

    for (const auto& g : rows) {
        const std::string path = probePath(g.pattern);
        // Both methods must get the same refusal: the guard answers before the method rule, so a
        // signed-out GET to a POST-only route gives 401, not 405.
        for (const char* method : {"GET", "POST"}) {
            http::Request r = request(method, path);
            http::ResponseWriter w;
            router.serve(r, w);
            SCOPED_TRACE(std::string(method) + " " + path);
            // Tested before the path, because a key-guarded route under /api/ must give the key
            // message and not the session one.
            if (g.guard == Guard::APIKey) {
                EXPECT_EQ(w.status(), 401);
                EXPECT_EQ(w.body(),
                          R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})");
            } else if (path.rfind("/api/", 0) == 0) {
                EXPECT_EQ(w.status(), 401);
                EXPECT_EQ(w.body(), R"({"error":"Not authenticated"})");
            } else {
                EXPECT_EQ(w.status(), 303);
                EXPECT_EQ(w.header().get("Location"), "/login?next=" + text::queryEscape(path));
            }
            // An Allow header here would mean the method rule had run ahead of the guard.
            EXPECT_FALSE(w.header().has("Allow"));
        }
    }
}

TEST_F(RegistryTest, SignedInRequestsMeetTheMethodRules) {
    addUser("a@example.test");
    const std::string token = signIn("a@example.test");
    int postOnly = 0, writes = 0;
    for (const auto& g : guardedRoutes()) {
        // The request carries a session token and no API key, so these rows are left out.
        if (g.guard == Guard::APIKey) continue;
        http::Request r = request("GET", probePath(g.pattern), token);
        http::ResponseWriter w;
        router.serve(r, w);
        SCOPED_TRACE(std::string(g.pattern));
        // Rows with this guard must also name POST in Allow; the write routes below are checked
        // for the status alone.
        if (g.guard == Guard::SessionPostOnly) {
            ++postOnly;
            EXPECT_EQ(w.status(), 405);
            EXPECT_EQ(w.header().get("Allow"), "POST");
        } else if (g.writes || g.pattern == "/api/auth/reauth") {
            // /api/auth/reauth is counted here by its pattern, whatever its writes flag says.
            ++writes;
            EXPECT_EQ(w.status(), 405);
        } else if (g.pattern != "/reauth") {
            EXPECT_EQ(w.status(), 404);  // guard passed; the family's handler is not built yet
        }
    }
    // The counts prove that the branches above really ran; with no matching rows the loop would
    // pass without checking anything.
    EXPECT_EQ(postOnly, 27);
    EXPECT_GT(writes, 40);
    // A POST to a data-changing route passes the method rule.
    http::Request r = request("POST", "/api/contacts/create", token);
    http::ResponseWriter w;
    router.serve(r, w);
    // 404 comes from behind the guard and the method rule; a 401 or 405 would mean one of them had
    // stopped the request.
    EXPECT_EQ(w.status(), 404);
}

TEST_F(RegistryTest, TestOnlyRoutesNeedTestMode) {
    // A fresh router is needed because the fixture's own already holds the test-only routes.
    http::Router plain;
    ASSERT_TRUE(registerRoutes(plain, guardedRoutes(), guards, TestRoutes::Skip).ok());
    // Three fewer than the 128 guarded rows, so three of them are test-only.
    EXPECT_EQ(plain.size(), 125u);
    EXPECT_FALSE(plain.has("/cellweave-test"));
}

TEST_F(RegistryTest, SignInRoutesAreOpenAndKeyRoutesAreGuarded) {
    http::Request page = request("GET", "/login");
    http::ResponseWriter w;
    router.serve(page, w);
    EXPECT_NE(w.status(), 401);
    // A guard's redirect leads to /login, so guarding this page would send signed-out visitors
    // round in a loop.
    EXPECT_NE(w.status(), 303);

    http::Request check = request("GET", "/api/auth/check");
    http::ResponseWriter c;
    router.serve(check, c);
    // The handler itself reports the signed-out state, unlike a guard's "Not authenticated" error;
    // the trailing newline is part of the expected body.
    EXPECT_EQ(c.body(), "{\"authenticated\":false}\n");

    // Registered together with the open sign-in routes, yet these must still refuse a request that
    // has no session.
    for (const char* path : {"/api/api-keys/generate", "/api/api-keys/list", "/api/api-keys/revoke"}) {
        http::Request r = request("POST", path);
        http::ResponseWriter k;
        router.serve(r, k);
        EXPECT_EQ(k.status(), 401) << path;
    }
}

}  // namespace
}  // namespace qv::web::registry_test
