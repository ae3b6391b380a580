// The device registry's routes behind the real session guard, on the store of this run
// (SQLite, or MariaDB when registered by qv_test_on_mariadb).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "http/router.hpp"
#include "store/accounts.hpp"
#include "store/push/devices.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "unit/store/engine_store.hpp"
#include "web/auth_routes.hpp"
#include "web/push/push_handlers.hpp"

namespace qv::web::push_route_tests {
namespace {

// Sends requests through the router and the session guards as one of two signed-in users, then
// reads the push_devices table to see what each request left there. SetUp gives both users a token
// with a recorded session and registers the push routes; call() attaches the caller's token as a
// cookie, and row() fetches a device by its token. The main test is one continuous story about a
// single device, in which every step starts from the state the step before it left.
constexpr const char* kAnn = "ann@example.test";
constexpr const char* kBob = "bob@example.test";

// The members below are initialised before SetUp runs, which relies on cfg, clock and router being
// ready.
class PushRoutesTest : public storetest::EngineStoreTest {
protected:
    std::shared_ptr<config::Config> cfg = authtest::testConfig();
    // Tokens are made and checked against this same clock, in SetUp and by the guards. With the
    // real time on one side, a token's age would depend on the day the test runs.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*parseRFC3339("2026-03-05T10:00:00Z"));
    http::Router router;
    // Keyed by address and filled in SetUp. call() looks up with [], so an address not set up
    // there would be sent with an empty token.
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        for (const char* who : {kAnn, kBob}) {
            ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
            auto t = auth::GenerateWebToken(who, 0, *cfg, *clock);
            ASSERT_TRUE(t.ok());
            // GenerateWebToken returns only the token text, so the token is verified once to get
            // at its ID. That ID is what RecordSession stores, tying the cookie to a session in
            // the database.
            auto c = auth::VerifyToken(*t, *cfg, *clock);
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(auth::RecordSession(db(), c->ID, who, "web").ok());
            tokens[who] = *t;
        }
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        // Ann has delegated her mailbox to Bob: the device routes still act for the signed-in user.
        env.delegations = [](const std::string& owner, const std::string& user) -> Result<std::optional<std::string>> {
            // The grant runs one way only: Bob may edit for Ann, while any other pair gets an
            // empty optional, which is a successful answer meaning no delegation.
            if (owner == kAnn && user == kBob) return std::optional<std::string>("edit");
            return std::optional<std::string>();
        };
        // env has to be filled in before this point, since the guards are built from it here.
        ASSERT_TRUE(registerRoutes(router, pushRoutes(std::make_shared<const PushHandler>(handle())), authGuards(env),
                                   TestRoutes::Skip)
                        .ok());
    }

    // Each call makes a new request and writer, so steps share nothing but the store and the
    // tokens. An empty body sends neither a body nor a Content-Type, which is how the steps test a
    // request without JSON. A query string goes in as part of target.
    http::ResponseWriter call(const char* who, std::string method, std::string_view target, std::string body = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        r.headers.add("Cookie", "authToken=" + tokens[who]);
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    }

    struct Row {
        int64_t id = 0;
        std::string email, platform;
        // Optional so that SQL NULL and an empty string stay apart: a device registered without a
        // name holds "", while the scope "all" is kept as NULL.
        std::optional<std::string> name, scope;
    };
    // Asks by device token alone and not by owner, so a device that moved to another account is
    // still found.
    std::optional<Row> row(const std::string& token) {
        auto r = db().queryRow(
            "SELECT id, email, platform, device_name, chat_notify_scope FROM push_devices WHERE device_token = ?",
            token);
        if (!r) return std::nullopt;
        Row out;
        // scan fills its arguments by position, so their order must follow the SELECT list.
        EXPECT_TRUE(r->scan(out.id, out.email, out.platform, out.name, out.scope).ok());
        return out;
    }
    // Counts the devices of all users, not just those of one.
    int64_t rows() { return db().queryRow("SELECT COUNT(*) FROM push_devices").value().int64(0).value(); }
};

// Each step: who calls what, the answer, and what the registry then holds for "tok-1".
TEST_F(PushRoutesTest, RegistryEdgeCases) {
    struct Step {
        const char* name;
        const char* who;
        const char* method;
        std::string target;
        std::string body;
        int status;
        // Written without the newline that ends the real body. Empty means the body is not
        // compared, as in the two 405 steps.
        std::string reply;
        std::optional<std::string> owner;  // of tok-1 afterwards; nullopt: no row
        // Here nullopt stands for NULL in the column. When owner is nullopt too, there is no row
        // and this is not looked at.
        std::optional<std::string> scope;
    };
    // The order matters. Ann registers tok-1 and sets "dm"; Bob then registers the same token and
    // takes over the row, scope included, and sets it to "all", which is stored as NULL. The
    // refused requests that follow must all leave Bob's row as it was. The unregister by query
    // removes it, and the last two steps expect it to stay gone. A step moved or dropped changes
    // what the later ones should find.
    const std::vector<Step> steps = {
        {"register", kAnn, "POST", "/api/push/register",
         R"({"device_token":"tok-1","device_name":"Ann's phone","extra":1})", 200, R"({"ok":"1"})", kAnn, std::nullopt},
        {"scope dm", kAnn, "POST", "/api/push/scope", R"({"device_token":"tok-1","chat_notify_scope":"dm"})", 200,
         R"({"ok":"1"})", kAnn, "dm"},
        {"read scope", kAnn, "GET", "/api/push/scope?device_token=tok-1", "", 200, R"({"chat_notify_scope":"dm"})",
         kAnn, "dm"},
        {"register again keeps id and scope", kAnn, "POST", "/api/push/register", R"({"device_token":"tok-1"})", 200,
         R"({"ok":"1"})", kAnn, "dm"},
        {"another account moves the device with its scope", kBob, "POST", "/api/push/register",
         R"({"device_token":"tok-1","platform":"android"})", 200, R"({"ok":"1"})", kBob, "dm"},
        {"the old owner reads nothing", kAnn, "GET", "/api/push/scope?device_token=tok-1", "", 200,
         R"({"chat_notify_scope":""})", kBob, "dm"},
        {"all stores null", kBob, "PUT", "/api/push/scope", R"({"device_token":"tok-1","chat_notify_scope":"all"})",
         200, R"({"ok":"1"})", kBob, std::nullopt},
        {"then reads empty", kBob, "GET", "/api/push/scope?device_token=tok-1", "", 200, R"({"chat_notify_scope":""})",
         kBob, std::nullopt},
        {"ALL refused", kBob, "POST", "/api/push/scope", R"({"device_token":"tok-1","chat_notify_scope":"ALL"})", 400,
         R"({"error":"chat_notify_scope must be all or dm"})", kBob, std::nullopt},
        {"empty scope refused", kBob, "POST", "/api/push/scope", R"({"device_token":"tok-1","chat_notify_scope":""})",
         400, R"({"error":"chat_notify_scope must be all or dm"})", kBob, std::nullopt},
        {"scope without token", kBob, "POST", "/api/push/scope", R"({"chat_notify_scope":"dm"})", 400,
         R"({"error":"device_token required"})", kBob, std::nullopt},
        {"scope GET without token", kBob, "GET", "/api/push/scope", "", 400, R"({"error":"device_token required"})",
         kBob, std::nullopt},
        {"register without token", kBob, "POST", "/api/push/register", R"({"platform":"ios"})", 400,
         R"({"error":"device_token required"})", kBob, std::nullopt},
        {"register with a body that does not decode", kBob, "POST", "/api/push/register", R"({"device_token":5})", 400,
         R"({"error":"device_token required"})", kBob, std::nullopt},
        {"another account's unregister leaves it", kAnn, "POST", "/api/push/register/unregister",
         R"({"device_token":"tok-1"})", 404, R"({"error":"device not found"})", kBob, std::nullopt},
        {"another account's scope change leaves it", kAnn, "POST", "/api/push/scope",
         R"({"device_token":"tok-1","chat_notify_scope":"dm"})", 404, R"({"error":"device not found"})", kBob,
         std::nullopt},
        {"unregister without a token", kBob, "POST", "/api/push/register/unregister", "", 400,
         R"({"error":"device_token required"})", kBob, std::nullopt},
        {"the body's token wins over the query's", kBob, "POST", "/api/push/register/unregister?token=tok-1",
         R"({"device_token":"other"})", 404, R"({"error":"device not found"})", kBob, std::nullopt},
        {"unregister by ?token= with an empty body", kBob, "POST", "/api/push/register/unregister?token=tok-1", "", 200,
         R"({"ok":"1"})", std::nullopt, std::nullopt},
        {"registering is not served on GET", kBob, "GET", "/api/push/register?device_token=tok-1", "", 405, "",
         std::nullopt, std::nullopt},
        {"nor unregistering", kBob, "GET", "/api/push/register/unregister?token=tok-1", "", 405, "", std::nullopt,
         std::nullopt},
    };
    // Zero means no row has been seen yet. The first step sets it, and every later row must carry
    // the same id, so registering again or from another account has to update the row in place and
    // not delete and insert it.
    int64_t firstID = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto w = call(s.who, s.method, s.target, s.body);
        EXPECT_EQ(w.status(), s.status) << w.body();
        if (!s.reply.empty()) {
            // Successes and errors alike end their JSON with a newline.
            EXPECT_EQ(w.body(), s.reply + "\n");
        }
        auto r = row("tok-1");
        // An ASSERT, because *s.owner below may be read only when row and owner are both present.
        // When both are absent, the remaining checks are skipped.
        ASSERT_EQ(r.has_value(), s.owner.has_value());
        if (!r) continue;
        if (!firstID) firstID = r->id;
        EXPECT_EQ(r->id, firstID);
        EXPECT_EQ(r->email, *s.owner);
        // Compares optionals, so an empty string in the column would not pass for the expected
        // NULL.
        EXPECT_EQ(r->scope, s.scope);
        // Only tok-1 is ever registered in this test, so a second row would mean that the move to
        // Bob left Ann's copy behind.
        EXPECT_LE(rows(), 1);
    }
}

// An unknown platform is neither refused nor replaced by the default, which applies when the field
// is absent.
TEST_F(PushRoutesTest, RegisterDefaultsToIOSWithAnEmptyNameAndStoresOtherPlatformsAsGiven) {
    ASSERT_EQ(call(kAnn, "POST", "/api/push/register", R"({"device_token":"t-ios"})").status(), 200);
    ASSERT_EQ(
        call(kAnn, "POST", "/api/push/register", R"({"device_token":"t-win","platform":"windows","app_version":"9"})")
            .status(),
        200);
    EXPECT_EQ(row("t-ios")->platform, "ios");
    // An empty string and not NULL: an optional without a value would not equal "".
    EXPECT_EQ(row("t-ios")->name, "");
    EXPECT_EQ(row("t-win")->platform, "windows");
    auto v = db().queryRow("SELECT app_version FROM push_devices WHERE device_token = ?", "t-win");
    ASSERT_TRUE(v.ok());
    std::optional<std::string> version;
    ASSERT_TRUE(v->scan(version).ok());
    // The request sent app_version "9" and got a 200, yet the column stays NULL: the field is
    // accepted but not stored.
    EXPECT_FALSE(version.has_value());
}

// The error body is JSON text too, as the steps above show, but it is labelled text/plain. A
// client cannot tell from the Content-Type that an error can be parsed.
TEST_F(PushRoutesTest, ErrorsUseThePlainErrorWriterAndSuccessesJSON) {
    auto bad = call(kAnn, "POST", "/api/push/register", "{}");
    EXPECT_EQ(bad.header().get("Content-Type"), "text/plain; charset=utf-8");
    auto good = call(kAnn, "POST", "/api/push/register", R"({"device_token":"t"})");
    EXPECT_EQ(good.header().get("Content-Type"), "application/json");
}

TEST_F(PushRoutesTest, ADelegatedRequestStillActsForTheSignedInUser) {
    // The query names Ann's mailbox, and the delegation from SetUp allows Bob to act there. The
    // device must still be stored under Bob, or Ann's notifications could go to his phone.
    ASSERT_EQ(call(kBob, "POST", "/api/push/register?email=ann@example.test", R"({"device_token":"bobs"})").status(),
              200);
    EXPECT_EQ(row("bobs")->email, kBob);
}

}  // namespace
}  // namespace qv::web::push_route_tests
