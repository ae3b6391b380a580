/*
 * Drives the session guards against a real SQLite store and a fake clock, and checks who is
 * admitted, how the others are refused and which cookies go out. A request runs through Auth into
 * a probe handler that writes the acting account, the session account, the admin flag and the
 * delegation, so the reply body shows what the guard decided. Delegations come from a map in the
 * fixture, and counters show whether the lookup and the handler ran. Sessions and password epochs
 * live in the store, so tests sign in first and then alter rows or advance the clock.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "auth/guards.hpp"
#include "auth/sessions.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace qv::auth::guards_test {
namespace {

using namespace std::chrono_literals;

// Adds a controllable delegation lookup and a probe handler to the shared set-up. The counters
// build up over a test unless it resets them.
class GuardTest : public authtest::AuthTest {
protected:
    // delegator -> (delegate -> stored permissions)
    std::map<std::string, std::map<std::string, std::string>> delegations;
    // Makes the lookup return an error, which the guard must treat differently from a successful
    // lookup that finds no delegation.
    bool failLookups = false;
    // Counts failing lookups as well, so 0 proves that the guard did not ask.
    int lookups = 0;
    // Counts runs of the inner handler; a value still at 0 shows that a refusal came before the
    // route's own code.
    int calls = 0;

    // Copies the configuration pointer as it is now. A test that replaces cfg must call guard()
    // again, or the earlier guard goes on with the old configuration.
    GuardEnv env() {
        GuardEnv e;
        e.store = handle();
        e.cfg = cfg;
        e.clock = clock;
        // Three outcomes are possible: an error, an empty optional for no delegation, and the
        // stored permission text, which the guard has to parse itself. Using find instead of
        // operator[] keeps a lookup from adding entries to the map.
        e.delegations = [this](const std::string& from, const std::string& to) -> Result<std::optional<std::string>> {
            ++lookups;
            if (failLookups) return Error("database is locked");
            auto a = delegations.find(from);
            if (a == delegations.end()) return std::optional<std::string>();
            auto b = a->second.find(to);
            if (b == a->second.end()) return std::optional<std::string>();
            return std::optional<std::string>(b->second);
        };
        return e;
    }
    http::Handler guard(DelegatedUse use = DelegatedUse::None) {
        return Auth(
            env(),
            [this](http::Request& r, http::ResponseWriter& w) {
                ++calls;
                std::string perms;
                if (const auto* d = GetDelegation(r))
                    for (const auto& p : d->Permissions) perms += p + ",";
                w.write(GetEmail(r) + "|" + GetSessionEmail(r) + "|" + (GetIsAdmin(r) ? "admin" : "user") + "|" +
                        (GetDelegation(r) ? "delegated:" + perms : "own"));
            },
            use);
    }
    int64_t sessionRows(const std::string& cls) {
        // Revoked rows are counted too, since the query filters by class alone.
        return *pool().queryRow("SELECT COUNT(*) FROM auth_sessions WHERE class = ?", cls)->int64(0);
    }
};

// An unauthenticated request is answered in one of three forms: a 303 to the login page for a
// page, a 401 with HX-Redirect and an empty body for a fragment, and a 401 with JSON for an API
// call.
TEST_F(GuardTest, RejectionFormsWithoutACookie) {
    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* location;  // 303 target, or HX-Redirect for 401 fragments
        const char* body;      // exact body for the API form
    };
    // The path is decoded and encoded again for next, so "/a%20b" becomes "%2Fa+b". "/" needs no
    // next, and a path starting with two slashes or a slash and a backslash is dropped because
    // browsers read it as another host. "/api" without a further slash counts as a page. The
    // fragment form needs HX-Request to be exactly "true" and then outranks the API form: "True"
    // gives the page redirect and "1" the JSON.
    const Case cases[] = {
        {"GET", "/notes", {}, 303, "/login?next=%2Fnotes", nullptr},
        {"GET", "/settings/chat?tab=2", {}, 303, "/login?next=%2Fsettings%2Fchat%3Ftab%3D2", nullptr},
        {"GET", "/a%20b", {}, 303, "/login?next=%2Fa+b", nullptr},
        {"GET", "/", {}, 303, "/login", nullptr},
        {"GET", "//evil.example/x", {}, 303, "/login", nullptr},
        {"GET", "/%5Cevil.example", {}, 303, "/login", nullptr},
        {"GET", "/api", {}, 303, "/login?next=%2Fapi", nullptr},
        {"GET", "/notes", {{"HX-Request", "true"}}, 401, "/login", ""},
        {"GET", "/api/notes/get", {{"HX-Request", "true"}}, 401, "/login", ""},
        {"GET", "/notes", {{"HX-Request", "True"}}, 303, "/login?next=%2Fnotes", nullptr},
        {"GET", "/api/notes/get", {{"HX-Request", "1"}}, 401, nullptr, R"({"error":"Not authenticated"})"},
        {"POST", "/api/labels/create", {}, 401, nullptr, R"({"error":"Not authenticated"})"},
        {"DELETE", "/contacts", {}, 303, "/login?next=%2Fcontacts", nullptr},
    };
    auto g = guard();
    for (const auto& c : cases) {
        auto w = run(g, request(c.method, c.target, {}, c.headers));
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(w.status(), c.status);
        // The request carried no cookie, so there is none to clear.
        EXPECT_FALSE(w.header().has("Set-Cookie"));
        if (c.status == 303) {
            EXPECT_EQ(w.header().get("Location"), c.location);
        }
        // A 401 case with a location is the fragment form; the JSON form has a null location and
        // is checked by its body below.
        if (c.status == 401 && c.location) {
            EXPECT_EQ(w.header().get("HX-Redirect"), c.location);
            EXPECT_EQ(w.body(), "");
        }
        if (c.body && *c.body) {
            EXPECT_EQ(w.body(), c.body);
            EXPECT_EQ(w.header().get("Content-Type"), "application/json");
        }
    }
    EXPECT_EQ(calls, 0);
}

// A token that fails verification, by its content or its age, is answered with a cookie that
// deletes it from the browser, in the API form and in the page form alike.
TEST_F(GuardTest, DeadTokensGetTheClearingCookie) {
    addUser("a@example.test");
    const std::string token = signIn("a@example.test");
    std::string tampered = token;
    // Picks a letter that differs from the present one, so the token surely changes. The last
    // character is left alone because in base64url text it can hold bits that do not affect the
    // decoded bytes.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    auto g = guard();
    for (const std::string& bad : {tampered, std::string("garbage")}) {
        auto w = run(g, request("GET", "/api/labels", bad));
        EXPECT_EQ(w.status(), 401);
        EXPECT_EQ(setCookies(w), std::vector<std::string>{"authToken=; Path=/; Max-Age=0"});
    }
    // Advancing by exactly the lifetime is enough: the token is already expired at that second.
    clock->advance(std::chrono::seconds(kWebTokenSeconds));  // expired
    auto page = run(g, request("GET", "/settings/chat?tab=2", token));
    EXPECT_EQ(page.status(), 303);
    EXPECT_EQ(page.header().get("Location"), "/login?next=%2Fsettings%2Fchat%3Ftab%3D2");
    EXPECT_EQ(setCookies(page), std::vector<std::string>{"authToken=; Path=/; Max-Age=0"});

    // The clearing cookie must carry Secure once the origin is https. A new guard is built after
    // the swap because the earlier one holds the previous configuration.
    auto https = authtest::testConfig();
    https->Origin = "https://mail.example.test";
    cfg = https;
    auto secure = run(guard(), request("GET", "/api/labels", "garbage"));
    EXPECT_EQ(setCookies(secure), std::vector<std::string>{"authToken=; Path=/; Max-Age=0; Secure"});
    EXPECT_EQ(calls, 0);
}

// A session can end in two independent ways, and both are shown: its row is marked revoked, or the
// account's password epoch passes the one in the token.
TEST_F(GuardTest, RevokedSessionsAndOlderPasswordEpochsAreRefused) {
    addUser("a@example.test");
    auto g = guard();
    const std::string token = signIn("a@example.test");
    EXPECT_EQ(run(g, request("GET", "/api/labels", token)).status(), 200);

    // Rows are keyed by the ID inside the token, so it has to be read from the claims before the
    // session can be revoked.
    const std::string jti = VerifyToken(token, *cfg, *clock)->ID;
    ASSERT_TRUE(RevokeSession(pool(), jti).ok());
    auto revoked = run(g, request("GET", "/api/labels", token));
    EXPECT_EQ(revoked.status(), 401);
    EXPECT_EQ(setCookies(revoked).size(), 1u);
    // The log names a session by the first eight characters of its ID, not by the whole ID.
    EXPECT_EQ(logs.count("[auth] a@example.test: session " + jti.substr(0, 8) + " revoked — rejecting"), 1u);

    // A token whose row was never written is admitted; an older epoch is not.
    auto unrecorded = GenerateWebToken("a@example.test", 0, *cfg, *clock);
    EXPECT_EQ(run(g, request("GET", "/api/labels", *unrecorded)).status(), 200);
    // This token has no row that could be revoked, so the refusal below rests on the epoch
    // comparison alone: 0 in the token against 1 in the account.
    changePassword("a@example.test", "new-pw");
    auto outdated = run(g, request("GET", "/api/labels", *unrecorded));
    EXPECT_EQ(outdated.status(), 401);
    EXPECT_EQ(setCookies(outdated).size(), 1u);
    EXPECT_EQ(logs.count("[auth] a@example.test: token pwd_epoch=0 < account 1 — password changed, session revoked"),
              1u);
    const std::string current = signIn("a@example.test");  // minted at epoch 1
    EXPECT_EQ(run(g, request("GET", "/api/labels", current)).status(), 200);
    // Three requests reached the handler: the recorded token before its revocation, the unrecorded
    // one before the password change, and the one minted at epoch 1.
    EXPECT_EQ(calls, 3);
}

// What the guard learnt of a session serves only until the store is written: a revocation, a
// password change or a removed account written by another process sharing the store file (a
// desktop beside the local core) is refused at the very next request.
TEST_F(GuardTest, AnotherProcesssWriteIsRefusedAtTheNextRequestAndStreamCheck) {
    struct Case {
        const char* name;
        std::string sql;  // {jti} and {email} filled in
    };
    const Case cases[] = {
        {"session revoked", "UPDATE auth_sessions SET revoked = 1 WHERE jti = '{jti}'"},
        {"password changed", "UPDATE users SET pwd_epoch = pwd_epoch + 1 WHERE email = '{email}'"},
        {"account removed", "DELETE FROM users WHERE email = '{email}'"},
    };
    // Holds the number of requests expected to succeed and also makes the addresses distinct: the
    // three cases use p0, p2 and p4.
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = std::string("p") + std::to_string(served) + "@example.test";
        addUser(email);
        auto g = guard();
        const std::string token = signIn(email);
        // The second request gives the guard a chance to reuse what it learnt from the first,
        // which is the state the later write must invalidate.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(run(g, request("GET", "/api/labels", token)).status(), 200);
        EXPECT_EQ(CheckSession(pool(), token, *cfg, *clock), SessionCheck::Valid);
        served += 2;

        std::string sql = c.sql;
        // Replaces the one placeholder including both braces: for "{jti}" the positions differ by
        // 4, and the added 1 covers all 5 characters. The arguments are evaluated before the text
        // is altered, so the search for "{jti}" still sees the template.
        sql.replace(sql.find('{'), sql.find('}') - sql.find('{') + 1,
                    sql.find("{jti}") != std::string::npos ? VerifyToken(token, *cfg, *clock)->ID : email);
        sqlite3* other = nullptr;
        // A connection of its own bypasses the pool, just as another process would, so the change
        // can be noticed only through the store file.
        ASSERT_EQ(sqlite3_open_v2(db.path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        // One changed row proves that the statement hit its target, so the refusals below are
        // caused by this write.
        EXPECT_EQ(sqlite3_changes(other), 1);
        sqlite3_close(other);

        EXPECT_EQ(CheckSession(pool(), token, *cfg, *clock), SessionCheck::Invalid);
        EXPECT_EQ(run(g, request("GET", "/api/labels", token)).status(), 401);
    }
    // Two admitted requests in each of three cases make 6; the requests after the writes add
    // nothing.
    EXPECT_EQ(calls, served);
}

// A web token lives about seven days, so half of its life is 84 hours. At 72 hours no cookie is
// sent, and at 96 hours a fresh one is.
TEST_F(GuardTest, RenewalAtHalfLifeOnly) {
    addUser("a@example.test");
    auto g = guard();
    const std::string token = signIn("a@example.test");
    clock->advance(72h);
    auto early = run(g, request("GET", "/api/labels", token));
    EXPECT_EQ(early.status(), 200);
    EXPECT_TRUE(setCookies(early).empty());

    clock->advance(24h);  // four days old
    auto renewed = run(g, request("GET", "/api/labels", token));
    EXPECT_EQ(renewed.status(), 200);
    auto cookies = setCookies(renewed);
    ASSERT_EQ(cookies.size(), 1u);
    // Seven days are 604800 seconds, and the cookie lasts 120 seconds longer.
    EXPECT_EQ(maxAgeOf(cookies[0]), 604920);
    EXPECT_NE(cookies[0].find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookies[0].find("; SameSite=Lax"), std::string::npos);
    // The test origin is plain http, so the renewed cookie must come without Secure.
    EXPECT_EQ(cookies[0].find("; Secure"), std::string::npos);
    const std::string fresh = issuedToken(renewed);
    auto fc = VerifyToken(fresh, *cfg, *clock);
    ASSERT_TRUE(fc.ok());
    EXPECT_FALSE(isAppClass(&*fc));
    // Renewal adds a row for the new token and leaves the old one in place, which is why both
    // tokens are still accepted afterwards.
    EXPECT_EQ(sessionRows("web"), 2);
    EXPECT_EQ(logs.count("promoting"), 0u);
    // Both the old and the new token keep working.
    EXPECT_EQ(run(g, request("GET", "/api/labels", token)).status(), 200);
    // The fresh token has age zero, so using it does not start another renewal.
    EXPECT_TRUE(setCookies(run(g, request("GET", "/api/labels", fresh))).empty());
}

// A web token sent with the app shell's header is exchanged for an app token at once, without
// waiting for half of its life.
TEST_F(GuardTest, PromotionOnTheAppShellHeader) {
    addUser("a@example.test");
    auto g = guard();
    const std::string web = signIn("a@example.test");
    auto promoted = run(g, request("GET", "/api/labels", web, {{"X-QV-App", "client"}}));
    EXPECT_EQ(promoted.status(), 200);
    auto cookies = setCookies(promoted);
    ASSERT_EQ(cookies.size(), 1u);
    // An app cookie lasts 365 days, 31536000 seconds, plus the same 120 seconds as the web cookie.
    EXPECT_EQ(maxAgeOf(cookies[0]), 31536120);
    auto claims = VerifyToken(issuedToken(promoted), *cfg, *clock);
    EXPECT_TRUE(isAppClass(&*claims));
    EXPECT_EQ(sessionRows("app"), 1);
    EXPECT_EQ(logs.count("[auth] a@example.test: app shell on web-class token — promoting to app session"), 1u);

    const std::string app = signIn("a@example.test", true);
    // 200 days are past half of 365, yet no cookie follows: the half-life renewal of web tokens
    // does not apply to app tokens, with or without the header.
    clock->advance(200 * 24h);
    EXPECT_TRUE(setCookies(run(g, request("GET", "/api/labels", app, {{"X-QV-App", "client"}}))).empty());
    EXPECT_TRUE(setCookies(run(g, request("GET", "/api/labels", app))).empty());
}

TEST_F(GuardTest, MissingAccountIsRefusedWithoutClearing) {
    // No account is added first; the token is genuine and recorded, but its address has no row in
    // users.
    const std::string token = signIn("gone@example.test");
    auto g = guard();
    auto w = run(g, request("GET", "/api/labels", token));
    EXPECT_EQ(w.status(), 401);
    // The token itself verifies, so the cookie is left alone, unlike the answer to a tampered or
    // expired one.
    EXPECT_TRUE(setCookies(w).empty());

    clock->advance(96h);  // due for renewal: the renewed cookie still goes out with the refusal
    auto renewed = run(g, request("GET", "/api/labels", token));
    EXPECT_EQ(renewed.status(), 401);
    ASSERT_EQ(setCookies(renewed).size(), 1u);
    EXPECT_EQ(maxAgeOf(setCookies(renewed)[0]), 604920);
    EXPECT_EQ(calls, 0);
}

TEST_F(GuardTest, StoreFailuresFailClosed) {
    addUser("a@example.test");
    const std::string token = signIn("a@example.test");
    auto g = guard();
    // The store is closed after sign-in and after the guard is built, so the token is good and
    // just its check fails.
    pool().close();
    for (const char* target : {"/api/labels", "/notes"}) {
        auto w = run(g, request("GET", target, token));
        // Pages and API calls both get 503. A redirect to the login page or a clearing cookie
        // would sign the user out because of a passing outage.
        EXPECT_EQ(w.status(), 503) << target;
        EXPECT_TRUE(setCookies(w).empty()) << target;
    }
    EXPECT_EQ(calls, 0);
    // A separate result lets the caller tell an outage from a session that has really ended.
    EXPECT_EQ(CheckSession(pool(), token, *cfg, *clock), SessionCheck::Unavailable);
}

// What a route does with another account's address depends on its declared use: None ignores it,
// while Read, Edit and Send look up a delegation and demand the matching permission.
TEST_F(GuardTest, DelegationFollowsTheRoutesUse) {
    addUser("a@example.test");
    addUser("b@example.test", true);
    addUser("c@example.test");
    delegations["a@example.test"]["b@example.test"] = R"(["read","send"])";
    delegations["c@example.test"]["b@example.test"] = R"({"read":true})";  // not a list of strings
    const std::string b = signIn("b@example.test");

    struct Case {
        const char* name;
        DelegatedUse use;
        const char* target;
        int status;
        const char* body;
        int lookups;
    };
    // A foreign address in ?email is used first, and the caller's own address there gives way to
    // the one in the mailbox path. No lookup is made for the caller's own mailbox. Without a
    // delegation the request is served as the caller's own, with 200, whereas a delegation lacking
    // the needed permission, or one whose text is no list, gives 403.
    const Case cases[] = {
        {"read route, ?email", DelegatedUse::Read, "/api/labels?email=a%40example.test", 200,
         "a@example.test|b@example.test|admin|delegated:read,send,", 1},
        {"edit route, read-only grant", DelegatedUse::Edit, "/api/messages/archive?email=a%40example.test", 403,
         R"({"error":"delegation does not grant permission: edit"})", 1},
        {"send route", DelegatedUse::Send, "/api/compose?email=a%40example.test", 200,
         "a@example.test|b@example.test|admin|delegated:read,send,", 1},
        {"none route acts for the caller", DelegatedUse::None, "/api/chat/bootstrap?email=a%40example.test", 200,
         "b@example.test|b@example.test|admin|own", 0},
        {"mailbox page form", DelegatedUse::Read, "/mailbox/a@example.test/inbox", 200,
         "a@example.test|b@example.test|admin|delegated:read,send,", 1},
        {"own address in ?email falls to the path", DelegatedUse::Read,
         "/mailbox/a@example.test/inbox?email=b%40example.test", 200,
         "a@example.test|b@example.test|admin|delegated:read,send,", 1},
        {"own mailbox", DelegatedUse::Read, "/mailbox/b@example.test/inbox", 200,
         "b@example.test|b@example.test|admin|own", 0},
        {"no grant: acts for the caller", DelegatedUse::Read, "/api/labels?email=nobody%40example.test", 200,
         "b@example.test|b@example.test|admin|own", 1},
        {"unreadable permissions grant nothing", DelegatedUse::Read, "/api/labels?email=c%40example.test", 403,
         R"({"error":"delegation does not grant permission: read"})", 1},
    };
    for (const auto& c : cases) {
        // The counter starts again for each case, so the expected 0 or 1 belongs to a single
        // request.
        lookups = 0;
        auto w = run(guard(c.use), request("GET", c.target, b));
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(w.body(), c.body) << c.name;
        EXPECT_EQ(lookups, c.lookups) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(w.header().get("Content-Type"), "application/json") << c.name;
        }
    }
    // Of the cases above just "nobody" has no delegation entry. The logged values show a lookup
    // that succeeded and found nothing, not one that failed.
    EXPECT_EQ(logs.count(
                  R"(delegation: API ?email="nobody@example.test" denied for b@example.test (err=<nil> exists=false))"),
              1u);

    failLookups = true;
    EXPECT_EQ(run(guard(DelegatedUse::Read), request("GET", "/api/labels?email=a%40example.test", b)).status(), 503);
    // A None route does not ask for delegations, so it keeps working while the lookup fails; the
    // Read route above cannot decide and answers 503.
    EXPECT_EQ(run(guard(DelegatedUse::None), request("GET", "/api/labels?email=a%40example.test", b)).status(), 200);
}

// Reads fall back to the caller's own data when no delegation exists. A change must not, or
// something meant for another account would be written to the caller's.
TEST_F(GuardTest, AChangeForAnotherAccountNeedsItsRightAndNeverFallsToTheCallers) {
    addUser("a@example.test");
    addUser("b@example.test");
    delegations["a@example.test"]["b@example.test"] = R"(["read"])";
    // c is given no account in this test; the delegation entry alone is enough to act for that
    // address.
    delegations["c@example.test"]["b@example.test"] = R"(["read","edit"])";
    const std::string b = signIn("b@example.test");
    // The reading guard of a route whose reads and changes share it, then the change's check.
    auto chain = Auth(env(),
                      requireDelegatedRight(
                          [this](http::Request& r, http::ResponseWriter& w) {
                              ++calls;
                              w.write(GetEmail(r));
                          },
                          DelegatedUse::Edit),
                      DelegatedUse::Read);
    constexpr const char* kRefused = R"({"error":"delegation does not grant permission: edit"})";
    struct Case {
        const char* name;
        const char* target;
        const char* body;  // the acting account, or the refusal
    } cases[] = {
        {"own data", "/calendar/create", "b@example.test"},
        {"own address named", "/calendar/create?email=b%40example.test", "b@example.test"},
        {"delegation with edit", "/calendar/create?email=c%40example.test", "c@example.test"},
        {"delegation without edit", "/calendar/create?email=a%40example.test", kRefused},
        {"no delegation: not the caller's own data", "/calendar/create?email=nobody%40example.test", kRefused},
    };
    // The outer guard admits with read and settles the acting account, then the inner check asks
    // for edit. For "nobody" the outer guard chooses the caller, yet the inner check still refuses
    // because another address was named.
    for (const auto& c : cases) {
        calls = 0;
        auto w = run(chain, request("POST", c.target, b));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w.body(), c.body);
        // The string_view makes this a comparison of text and not of pointers.
        const bool refused = std::string_view(c.body) == kRefused;
        EXPECT_EQ(w.status(), refused ? 403 : 200);
        EXPECT_EQ(calls, refused ? 0 : 1);
    }
}

TEST_F(GuardTest, RequirePostInsideTheSessionGuard) {
    addUser("a@example.test");
    const std::string token = signIn("a@example.test");
    // The session guard is outermost, so a missing session is reported before a wrong method: the
    // anonymous GET below gets 401 without an Allow header.
    auto chain = Auth(env(), requirePost([this](http::Request&, http::ResponseWriter& w) {
                          ++calls;
                          w.write("done");
                      }),
                      DelegatedUse::Edit);
    // Method names are case-sensitive, so lower-case "post" is refused like the others.
    for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "post"}) {
        auto w = run(chain, request(m, "/api/messages/star?id=1", token));
        EXPECT_EQ(w.status(), 405) << m;
        EXPECT_EQ(w.header().get("Allow"), "POST") << m;
        EXPECT_EQ(w.body(), "{\"error\":\"Method not allowed\"}\n") << m;
        // The JSON text has 30 bytes and the newline makes 31; the reply is labelled text/plain
        // all the same.
        EXPECT_EQ(w.body().size(), 31u);
        EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    }
    auto anon = run(chain, request("GET", "/api/messages/star?id=1"));
    EXPECT_EQ(anon.status(), 401);
    EXPECT_FALSE(anon.header().has("Allow"));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(run(chain, request("POST", "/api/messages/star?id=1", token)).body(), "done");
}

// CheckSession takes the bare token and no request, so an open stream can be tested again between
// events. It answers with a result and sends no cookie or redirect.
TEST_F(GuardTest, StreamRecheck) {
    addUser("a@example.test");
    const std::string token = signIn("a@example.test");
    EXPECT_EQ(CheckSession(pool(), token, *cfg, *clock), SessionCheck::Valid);
    EXPECT_EQ(CheckSession(pool(), "junk", *cfg, *clock), SessionCheck::Invalid);
    // The change revokes the recorded row and raises the epoch, so the token is outdated on both
    // counts.
    changePassword("a@example.test", "other");
    EXPECT_EQ(CheckSession(pool(), token, *cfg, *clock), SessionCheck::Invalid);
}

// A next path must start with a single slash; an @ or a query is allowed.
TEST(NextPath, SameOriginPathsOnly) {
    for (const char* ok : {"/notes", "/mailbox/a@b/inbox", "/a?b=c"}) EXPECT_TRUE(isSafeNextPath(ok)) << ok;
    // Refused are empty and relative paths, absolute URLs, a leading double slash, a backslash at
    // any of the tried places since browsers may read it as a slash, and a line break, which must
    // not get into a header.
    for (const char* bad : {"", "notes", "//evil", "/\\evil", "/a\\b", "/a\nb", "https://evil"})
        EXPECT_FALSE(isSafeNextPath(bad)) << bad;
}

}  // namespace
}  // namespace qv::auth::guards_test
