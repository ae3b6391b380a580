/*
 * Tests the sign-in, sign-out, password re-entry and API key handlers together with the session
 * guard, using a real store and a fake mail server. A login request goes through the handler to
 * FakeMailServer::check; on success the handler writes the account and session, starts a sync
 * through a hook and sets a cookie, which later requests carry through the guard. Handlers, guard
 * and tests share one store, configuration and clock, so a change made by one is seen by the
 * others. A test sets a mail password before signing in, then changes it there or takes the server
 * down to reach the other outcomes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/api_keys.hpp"
#include "auth/guards.hpp"
#include "support/wait.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "web/auth_handlers.hpp"
#include "web/auth_routes.hpp"

namespace qv::web::handlers_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// The mail server as the handlers see it: accounts with passwords, or an outage.
struct FakeMailServer {
    std::mutex mu;  // guards passwords
    std::map<std::string, std::string> passwords;
    // Atomic because handler threads read it without holding mu.
    std::atomic<bool> down{false};
    // Counts each check on entry, before any waiting, so held and failing attempts are included.
    std::atomic<int> logins{0};

    // Adds an account or replaces its password; calling it again plays the part of a password
    // changed at the mail server.
    void set(const std::string& email, const std::string& pw) {
        std::lock_guard lk(mu);
        passwords[email] = pw;
    }
    // While held, every check waits (as on a mail server's failure delay) until released.
    std::mutex holdMu;
    // The waiting has its own mutex, so a held check does not keep set() from changing passwords.
    std::condition_variable holdCv;
    bool held = false;
    std::atomic<int> waiting{0};
    void hold(bool on) {
        {
            std::lock_guard lk(holdMu);
            held = on;
        }
        // Several checks may be waiting, so all of them are woken; the flag was changed under the
        // lock and no waiter can miss it.
        holdCv.notify_all();
    }

    // An outage and a refusal differ by error kind: only the refusal carries LoginRefused, which
    // the handlers turn into 401, while the outage becomes 503. An unknown address and a wrong
    // password give the same refusal.
    Status check(std::string_view email, std::string_view pw) {
        ++logins;
        {
            std::unique_lock lk(holdMu);
            // Raised under the lock before waiting, so a test that reads 3 knows that three checks
            // have come this far.
            ++waiting;
            holdCv.wait(lk, [&] { return !held; });
            --waiting;
        }
        if (down) return Error("imap connect failed: dial tcp 127.0.0.1:1: connect: Connection refused");
        std::lock_guard lk(mu);
        // The lookup is exact, including letter case, so the server itself treats two spellings as
        // different accounts.
        auto it = passwords.find(std::string(email));
        if (it == passwords.end() || it->second != pw)
            return Error("imap login failed: [AUTHENTICATIONFAILED] Authentication failed.", ErrorKind::LoginRefused);
        return Status::Ok();
    }
};

// Runs the real handlers on the shared fixture. The handlers are built in member initialisers, so
// what their hooks capture, the mail server and the two record lists, is declared before them.
class HandlersTest : public authtest::AuthTest {
protected:
    FakeMailServer mail;
    std::vector<std::string> synced, stopped;
    std::mutex hookMu;  // guards synced, stopped

    AuthDeps deps() {
        AuthDeps d;
        d.store = handle();
        d.cfg = cfg;
        auto pages = AuthPages::loadEmbedded();
        EXPECT_TRUE(pages.ok()) << (pages.ok() ? "" : pages.error().message);
        if (pages) d.pages = *pages;
        // Password checks go to the fake server, so no test opens a network connection.
        d.imapCheck = [this](std::string_view e, std::string_view p) { return mail.check(e, p); };
        d.clock = clock;
        // Records the request and returns. The completion callback is left unnamed and is not
        // called, so no sync result ever arrives in these tests.
        d.hooks.startFullSync = [this](const std::string& e, const std::string& p, std::function<void(Status)>) {
            std::lock_guard lk(hookMu);
            synced.push_back(e + ":" + p);
        };
        d.hooks.stopIdleLoop = [this](const std::string& e, std::chrono::seconds wait) {
            std::lock_guard lk(hookMu);
            stopped.push_back(e + "@" + std::to_string(wait.count()));
        };
        return d;
    }
    std::shared_ptr<AuthHandler> auth = std::make_shared<AuthHandler>(deps());
    std::shared_ptr<ReauthHandler> reauth = std::make_shared<ReauthHandler>(deps());
    std::shared_ptr<APIKeyHandler> keys = std::make_shared<APIKeyHandler>(handle());

    http::Handler login() { return bindMethod(auth, &AuthHandler::Login).handler(); }
    // The environment has no delegation lookup, which is enough because the use is None and such a
    // route does not consult it.
    http::Handler guarded(http::Handler inner) {
        auth::GuardEnv e;
        e.store = handle();
        e.cfg = cfg;
        e.clock = clock;
        return auth::Auth(e, std::move(inner), auth::DelegatedUse::None);
    }
    // Admission shows as a 200 whose body is the acting address.
    http::Handler guardedProbe() {
        return guarded([](http::Request& r, http::ResponseWriter& w) { w.write(auth::GetEmail(r)); });
    }
    // Hides the fixture's signIn: this one goes through the login handler and returns the whole
    // reply, so the token must be taken out with issuedToken. The values are put into the JSON
    // unescaped, so a quote or backslash in them would break the body.
    http::ResponseWriter signIn(const std::string& email, const std::string& pw,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
        return run(login(),
                   jsonRequest("POST", "/api/auth/login", R"({"email":")" + email + R"(","password":")" + pw + R"("})",
                               {}, std::move(headers)));
    }
    std::string sessionClass(const std::string& token) {
        auto c = auth::VerifyToken(token, *cfg, *clock);
        auto row = pool().queryRow("SELECT class FROM auth_sessions WHERE jti = ?", c->ID);
        return row ? *row->text(0) : "<none>";
    }
    bool userExists(const std::string& email) { return store::GetUser(pool(), email)->has_value(); }
};

// One address gets at most two checks at the mail server at once; more are refused at once
// (429), whatever the letter case, while other addresses go on.
TEST_F(HandlersTest, ConcurrentChecksOfOneAddressAreLimited) {
    // The hold has to be in place before the threads start, or their checks could finish at once
    // and free their slots.
    mail.hold(true);
    std::vector<std::thread> running;
    std::vector<int> statuses(3);
    // Two spellings of one address and one other address. All three get through, so the limit of
    // two counts by address and is not a total.
    const char* first[] = {"eve@example.test", "Eve@Example.test", "zed@example.test"};
    // Each thread writes its own element of a vector whose size is fixed, so no lock is needed.
    for (int i = 0; i < 3; ++i) running.emplace_back([&, i] { statuses[i] = signIn(first[i], "wrong").status(); });
    (void)waitUntil([&] { return mail.waiting >= 3; }, 500ms);
    // All three must be inside the mail check before the next attempt is made; otherwise a slot
    // could still be free and the refusal would depend on timing.
    ASSERT_EQ(mail.waiting.load(), 3);

    auto refused = signIn("EVE@EXAMPLE.TEST", "wrong");
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(refused.body(), "{\"error\":\"" + std::string(kTooManySignIns) + "\"}\n");
    EXPECT_EQ(mail.logins.load(), 3);  // the refused one never reached the mail server

    // Released before joining, since the threads cannot return while their checks are held.
    mail.hold(false);
    for (auto& t : running) t.join();
    // No passwords have been set yet, so the three held attempts end as ordinary refusals.
    EXPECT_EQ(statuses, std::vector<int>(3, 401));
    // Slots are given back: the address signs in again.
    mail.set("eve@example.test", "right");
    EXPECT_EQ(signIn("eve@example.test", "right").status(), 200);
}

// GET on either address returns the page, although the second is also the target of the sign-in
// POST. A method outside these two gets 405.
TEST_F(HandlersTest, LoginPageIsServedOnGet) {
    for (const char* target : {"/login", "/api/auth/login"}) {
        auto w = run(login(), request("GET", target));
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(w.body().find("var QV_DESKTOP = false;"), std::string::npos);
        EXPECT_NE(w.body().find("/api/auth/login"), std::string::npos);
        EXPECT_EQ(w.body().find("/static/css/tailwind.css"), std::string::npos);  // inlined
    }
    EXPECT_EQ(run(login(), request("PUT", "/api/auth/login")).status(), 405);
}

// The page asks /api/desktop/mail-config only on a server that serves it (a desktop data
// folder); elsewhere that question would only meet a 404 on every visit.
TEST_F(HandlersTest, LoginPageAsksForDesktopMailSettingsOnlyWhereServed) {
    for (bool served : {false, true}) {
        // A fresh set of dependencies for each pass, because the page's flag follows the value the
        // handler is built with.
        AuthDeps d = deps();
        d.mailConfig = served;
        auto h = std::make_shared<AuthHandler>(d);
        auto w = run(bindMethod(h, &AuthHandler::Login).handler(), request("GET", "/login"));
        ASSERT_EQ(w.status(), 200);
        EXPECT_NE(w.body().find(served ? "var QV_MAIL_CONFIG = true;" : "var QV_MAIL_CONFIG = false;"),
                  std::string::npos)
            << "served " << served;
        // The conditional call is in the page in both cases; the variable checked above decides in
        // the browser whether it runs.
        EXPECT_NE(w.body().find("if (QV_MAIL_CONFIG) fetch('/api/desktop/mail-config'"), std::string::npos);
    }
}

TEST_F(HandlersTest, BodiesThatDoNotDecode) {
    struct Case {
        std::string body;
        const char* reply;
    };
    // JSON of the wrong shape, such as an array or a number for the address, counts as
    // undecodable. A well-formed object with a missing or empty value gets the other message.
    const Case cases[] = {
        {"", "{\"error\":\"Invalid request\"}\n"},
        {"not json", "{\"error\":\"Invalid request\"}\n"},
        {R"(["a@x","pw"])", "{\"error\":\"Invalid request\"}\n"},
        {R"({"email":5,"password":"pw"})", "{\"error\":\"Invalid request\"}\n"},
        {R"({"email":"a@example.test"})", "{\"error\":\"Email and password required\"}\n"},
        {R"({"email":"","password":"pw"})", "{\"error\":\"Email and password required\"}\n"},
    };
    for (const auto& c : cases) {
        auto w = run(login(), jsonRequest("POST", "/api/auth/login", c.body));
        EXPECT_EQ(w.status(), 400) << c.body;
        EXPECT_EQ(w.body(), c.reply) << c.body;
        EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    }
    // Every one of these bodies is refused before a password check is made.
    EXPECT_EQ(mail.logins, 0);
}

TEST_F(HandlersTest, FirstAccountBecomesAdministrator) {
    mail.set("alice@example.test", "pw-a");
    // A name without an @ is accepted and becomes the display name as it is.
    mail.set("bob", "pw-b");
    auto first = signIn("alice@example.test", "pw-a");
    ASSERT_EQ(first.status(), 200) << first.body();
    // The text is compared exactly, so the order of the fields and the final newline are part of
    // the expectation.
    EXPECT_EQ(first.body(), "{\"email\":\"alice@example.test\",\"isAdmin\":true,\"success\":true}\n");
    // The handler sets no content type on this reply, unlike the re-entry reply.
    EXPECT_FALSE(first.header().has("Content-Type"));
    auto cookies = setCookies(first);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0], "authToken=" + issuedToken(first) + "; Path=/; Max-Age=604920; HttpOnly; SameSite=Lax");
    EXPECT_EQ(sessionClass(issuedToken(first)), "web");

    auto u = store::GetUser(pool(), "alice@example.test");
    ASSERT_TRUE(u->has_value());
    EXPECT_EQ((*u)->DisplayName, "alice");
    // The stored value is sealed; opening it with the same configuration must give back the
    // password that was typed.
    EXPECT_EQ(*cfg->DecryptPassword((*u)->EncryptedPassword), "pw-a");
    // A first sign-in also creates the account's labels.
    EXPECT_GT(*pool().queryRow("SELECT COUNT(*) FROM labels WHERE email = ?", "alice@example.test")->int64(0), 0);
    // Checked before bob signs in, so the list holds the one sync that alice's sign-in started,
    // with the password as typed.
    EXPECT_EQ(synced, std::vector<std::string>{"alice@example.test:pw-a"});

    auto second = signIn("bob", "pw-b");
    EXPECT_EQ(second.body(), "{\"email\":\"bob\",\"isAdmin\":false,\"success\":true}\n");
    EXPECT_EQ((*store::GetUser(pool(), "bob"))->DisplayName, "bob");
}

// Deciding who is first must hold under concurrency: if two sign-ins both saw an empty store, both
// would become administrator.
TEST_F(HandlersTest, SimultaneousFirstSignInsMakeOneAdministrator) {
    constexpr int kUsers = 6;
    for (int i = 0; i < kUsers; ++i) mail.set("u" + std::to_string(i) + "@example.test", "pw");
    // Releases the threads together to make the race likely. Its count must equal the number of
    // threads, or they would wait for ever.
    std::barrier start(kUsers);
    std::vector<std::thread> threads;
    std::atomic<int> admins{0}, ok{0};
    for (int i = 0; i < kUsers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto w = signIn("u" + std::to_string(i) + "@example.test", "pw");
            if (w.status() == 200) ++ok;
            if (w.body().find("\"isAdmin\":true") != std::string::npos) ++admins;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kUsers);
    EXPECT_EQ(admins, 1);
    // The replies and the stored rows are checked separately, since a reply could claim a role
    // that the store does not hold.
    EXPECT_EQ(*pool().queryRow("SELECT COUNT(*) FROM users WHERE is_admin = 1")->int64(0), 1);
}

TEST_F(HandlersTest, RefusedAndUnreachableMailServersDiffer) {
    mail.set("alice@example.test", "right");
    auto wrong = signIn("alice@example.test", "wrong");
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.body(), "{\"error\":\"Invalid credentials\"}\n");
    EXPECT_TRUE(setCookies(wrong).empty());

    mail.down = true;
    // The password is correct this time, so the 503 comes from the outage alone.
    auto down = signIn("alice@example.test", "right");
    EXPECT_EQ(down.status(), 503);
    EXPECT_EQ(down.body(), "{\"error\":\"" + std::string(kMailServerUnavailable) + "\"}\n");
    // Neither the refused nor the failed attempt may leave an account or start a sync.
    EXPECT_FALSE(userExists("alice@example.test"));
    EXPECT_TRUE(synced.empty());
    // The word is the password of this test, so its presence in a log line would mean that the
    // password was logged.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("right"), std::string::npos) << l;
}

TEST_F(HandlersTest, AppShellSignInAndSecureCookies) {
    mail.set("alice@example.test", "pw");
    // The header makes the first token an app token; no later promotion is needed.
    auto app = signIn("alice@example.test", "pw", {{"X-QV-App", "client"}});
    ASSERT_EQ(app.status(), 200);
    // 365 days plus 120 seconds.
    EXPECT_EQ(maxAgeOf(setCookies(app)[0]), 31536120);
    EXPECT_EQ(sessionClass(issuedToken(app)), "app");

    // The handler shares this configuration object, so changing its origin affects the next
    // sign-in without building the handler again.
    cfg->Origin = "https://mail.example.test";
    auto secure = signIn("alice@example.test", "pw");
    EXPECT_NE(setCookies(secure)[0].find("; Secure"), std::string::npos);
}

// Signing in with a password that differs from the stored one counts as a password change: the
// account's epoch rises and the sessions made before it end.
TEST_F(HandlersTest, ChangedPasswordOnOneDeviceEndsTheOthers) {
    mail.set("alice@example.test", "old");
    const std::string deviceA = issuedToken(signIn("alice@example.test", "old"));
    EXPECT_EQ(run(guardedProbe(), request("GET", "/api/labels", deviceA)).status(), 200);

    mail.set("alice@example.test", "new");  // changed on the mail server
    // The mail server decides, so the old password fails although the store still holds it.
    EXPECT_EQ(signIn("alice@example.test", "old").status(), 401);
    auto deviceB = signIn("alice@example.test", "new");
    ASSERT_EQ(deviceB.status(), 200);
    // The first sign-in created the account at epoch 0; the refreshed password moves it to 1, and
    // the new token is minted there.
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    EXPECT_EQ(logs.count("[login] alice@example.test: stored IMAP password refreshed (changed on mail server)"), 1u);
    // One entry shows that creating the account stopped nothing and that the refresh stopped the
    // loop once, with a wait of 5 seconds.
    EXPECT_EQ(stopped, std::vector<std::string>{"alice@example.test@5"});

    auto refused = run(guardedProbe(), request("GET", "/api/labels", deviceA));
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(logs.count("[auth] alice@example.test: session "), 1u);  // its row was revoked
    EXPECT_EQ(run(guardedProbe(), request("GET", "/api/labels", issuedToken(deviceB))).body(), "alice@example.test");

    // The same password again writes nothing.
    ASSERT_EQ(signIn("alice@example.test", "new").status(), 200);
    // Only a differing password raises the epoch. If a repeated sign-in did so too, each new
    // device would sign out the others.
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    EXPECT_EQ(logs.count("stored IMAP password refreshed"), 1u);
}

TEST_F(HandlersTest, SignOutRevokesTheSession) {
    mail.set("alice@example.test", "pw");
    const std::string token = issuedToken(signIn("alice@example.test", "pw"));
    // Logout is called without the guard, so it has to deal with a missing cookie itself.
    auto logout = [this](http::Request r) {
        return run(bindMethod(auth, &AuthHandler::Logout).handler(), std::move(r));
    };
    // Refusing GET keeps a plain link or image from signing the user out.
    EXPECT_EQ(logout(request("GET", "/api/auth/logout", token)).status(), 405);
    auto out = logout(request("POST", "/api/auth/logout", token));
    EXPECT_EQ(out.status(), 200);
    EXPECT_EQ(out.body(), "{\"success\":true}\n");
    // This clearing cookie carries HttpOnly, while the one the guard sends below does not.
    EXPECT_EQ(setCookies(out), std::vector<std::string>{"authToken=; Path=/; Max-Age=0; HttpOnly"});

    // The same ended session is refused in each of the guard's three forms: JSON, page redirect
    // and fragment.
    auto json = run(guardedProbe(), request("GET", "/api/labels", token));
    EXPECT_EQ(json.status(), 401);
    EXPECT_EQ(json.body(), R"({"error":"Not authenticated"})");
    EXPECT_EQ(setCookies(json), std::vector<std::string>{"authToken=; Path=/; Max-Age=0"});
    auto page = run(guardedProbe(), request("GET", "/contacts?q=x", token));
    EXPECT_EQ(page.status(), 303);
    EXPECT_EQ(page.header().get("Location"), "/login?next=%2Fcontacts%3Fq%3Dx");
    auto fragment = run(guardedProbe(), request("GET", "/contacts", token, {{"HX-Request", "true"}}));
    EXPECT_EQ(fragment.status(), 401);
    EXPECT_EQ(fragment.header().get("HX-Redirect"), "/login");

    // Signing out without a session still succeeds and still sends a clearing cookie.
    auto anonymous = logout(request("POST", "/api/auth/logout"));
    EXPECT_EQ(anonymous.status(), 200);
    EXPECT_EQ(setCookies(anonymous).size(), 1u);
}

// The check endpoint runs without the guard and answers 200-style JSON in both cases, so the body
// alone tells whether the caller is signed in.
TEST_F(HandlersTest, SessionCheck) {
    mail.set("alice@example.test", "pw");
    const std::string token = issuedToken(signIn("alice@example.test", "pw"));
    auto check = [this](const std::string& t) {
        // Copied into a string because the reply it is read from is a temporary.
        return std::string(
            run(bindMethod(auth, &AuthHandler::Check).handler(), request("GET", "/api/auth/check", t)).body());
    };
    EXPECT_EQ(check(""), "{\"authenticated\":false}\n");
    EXPECT_EQ(check(token), "{\"authenticated\":true,\"email\":\"alice@example.test\",\"isAdmin\":true}\n");
    ASSERT_TRUE(auth::RevokeSession(pool(), auth::VerifyToken(token, *cfg, *clock)->ID).ok());
    // Revoking the row does not alter this endpoint's answer, although the guard would refuse the
    // same token; expiry does alter it.
    EXPECT_EQ(check(token), "{\"authenticated\":true,\"email\":\"alice@example.test\",\"isAdmin\":true}\n");
    // Eight days exceed the seven-day life of the web token.
    clock->advance(8 * 24h);
    EXPECT_EQ(check(token), "{\"authenticated\":false}\n");
}

TEST_F(HandlersTest, ReentryPage) {
    auto page = guarded(bindMethod(reauth, &ReauthHandler::Page).handler());
    // The address contains an apostrophe and an ampersand to show that the page escapes it: the
    // escaped form must be present and the raw form absent.
    mail.set("o'brien&co@example.test", "pw");
    const std::string token = issuedToken(signIn("o'brien&co@example.test", "pw"));
    auto w = run(page, request("GET", "/reauth", token));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body().find("o&#39;brien&amp;co@example.test"), std::string::npos);
    EXPECT_EQ(w.body().find("o'brien&co"), std::string::npos);
    EXPECT_NE(w.body().find("var QV_DESKTOP = false;"), std::string::npos);

    // Called without the guard, the request has no caller, and the page falls back to wording
    // without an address.
    http::ResponseWriter anon = run(bindMethod(reauth, &ReauthHandler::Page).handler(), request("GET", "/reauth"));
    EXPECT_NE(anon.body().find("Reconnect your account"), std::string::npos);
}

TEST_F(HandlersTest, ReentryKeepsTheClientSignedInWithItsClass) {
    auto update = guarded(bindMethod(reauth, &ReauthHandler::Update).handler());
    mail.set("alice@example.test", "old");
    // Three sessions of one account: a web and an app client that will re-enter the password, and
    // another device that will not.
    const std::string web = issuedToken(signIn("alice@example.test", "old"));
    const std::string app = issuedToken(signIn("alice@example.test", "old", {{"X-QV-App", "client"}}));
    const std::string other = issuedToken(signIn("alice@example.test", "old"));
    mail.set("alice@example.test", "new");
    const std::string reject = "{\"error\":\"Mail server rejected that password. Please check it and try again.\"}\n";

    EXPECT_EQ(run(update, request("GET", "/api/auth/reauth", web)).status(), 405);
    // An object without a password is told so before the mail server is asked.
    EXPECT_EQ(run(update, jsonRequest("POST", "/api/auth/reauth", "{}", web)).body(),
              "{\"error\":\"Password required\"}\n");
    auto wrong = run(update, jsonRequest("POST", "/api/auth/reauth", R"({"password":"nope"})", web));
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.body(), reject);
    EXPECT_EQ(wrong.header().get("Content-Type"), "application/json");
    mail.down = true;
    auto down = run(update, jsonRequest("POST", "/api/auth/reauth", R"({"password":"new"})", web));
    EXPECT_EQ(down.status(), 503);
    EXPECT_EQ(down.body(), "{\"error\":\"" + std::string(kMailServerUnavailable) + "\"}\n");
    // Neither the rejected password nor the outage may touch the stored one, or the sessions of
    // the other devices would end for nothing.
    EXPECT_EQ(epochOf("alice@example.test"), 0);
    mail.down = false;

    // No app header is sent, so the class of the new token has to come from the session in the
    // cookie.
    auto fromApp = run(update, jsonRequest("POST", "/api/auth/reauth", R"({"password":"new"})", app));
    ASSERT_EQ(fromApp.status(), 200);
    EXPECT_EQ(fromApp.body(), "{\"email\":\"alice@example.test\",\"success\":true}\n");
    EXPECT_EQ(fromApp.header().get("Content-Type"), "application/json");
    const std::string newApp = issuedToken(fromApp);
    EXPECT_EQ(maxAgeOf(setCookies(fromApp)[0]), 31536120);
    EXPECT_EQ(sessionClass(newApp), "app");
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    EXPECT_EQ(logs.count("[reauth] alice@example.test: IMAP password updated"), 1u);
    EXPECT_EQ(logs.count("[reauth] alice@example.test: session re-minted at pwd_epoch=1 (app=true) — no login bounce"),
              1u);
    EXPECT_EQ(stopped, std::vector<std::string>{"alice@example.test@5"});
    // The earlier sign-ins may have added entries of their own, so just the last one is compared.
    EXPECT_EQ(synced.back(), "alice@example.test:new");

    // Every other device is out; the re-entering client goes on.
    EXPECT_EQ(run(guardedProbe(), request("GET", "/api/labels", other)).status(), 401);
    EXPECT_EQ(run(guardedProbe(), request("GET", "/api/labels", newApp)).status(), 200);

    // From a web token: a web token. Without a cookie: stored, but no cookie.
    const std::string web2 = issuedToken(signIn("alice@example.test", "new"));
    mail.set("alice@example.test", "newer");
    auto fromWeb = run(update, jsonRequest("POST", "/api/auth/reauth", R"({"password":"newer"})", web2));
    EXPECT_EQ(maxAgeOf(setCookies(fromWeb)[0]), 604920);
    EXPECT_EQ(sessionClass(issuedToken(fromWeb)), "web");

    http::Request bare = jsonRequest("POST", "/api/auth/reauth", R"({"password":"newer"})");
    // Sets the caller as the guard would, but without a cookie. There is then no client session to
    // continue, so the reply sets none.
    auth::setCaller(bare, "alice@example.test", "alice@example.test", false);
    http::ResponseWriter noCookie = run(bindMethod(reauth, &ReauthHandler::Update).handler(), std::move(bare));
    EXPECT_EQ(noCookie.status(), 200);
    EXPECT_TRUE(setCookies(noCookie).empty());

    http::Request nobody = jsonRequest("POST", "/api/auth/reauth", R"({"password":"x"})");
    // Neither guard nor caller here: the handler refuses by itself.
    http::ResponseWriter unauth = run(bindMethod(reauth, &ReauthHandler::Update).handler(), std::move(nobody));
    EXPECT_EQ(unauth.status(), 401);
    EXPECT_EQ(unauth.body(), "{\"error\":\"Not authenticated\"}\n");
}

// A session the guard renews on the way in keeps the renewed cookie, and the re-minted one
// follows it, so that the browser ends with the one at the new epoch.
TEST_F(HandlersTest, ReentryAfterRenewalSendsTheRenewedCookieThenTheReMintedOne) {
    auto update = guarded(bindMethod(reauth, &ReauthHandler::Update).handler());
    mail.set("alice@example.test", "old");
    const std::string web = issuedToken(signIn("alice@example.test", "old"));
    // 96 hours exceed the 84-hour half of the web token's life, so the guard renews on the way in,
    // before the handler changes the password.
    clock->advance(4 * 24h);  // past half of the web token's life
    mail.set("alice@example.test", "new");
    auto w = run(update, jsonRequest("POST", "/api/auth/reauth", R"({"password":"new"})", web));
    ASSERT_EQ(w.status(), 200) << w.body();
    const auto cookies = setCookies(w);
    // issuedToken would return just the first cookie, so both are decoded below. A browser keeps
    // the last value of a repeated name, which makes their order matter.
    ASSERT_EQ(cookies.size(), 2u);
    auto epochIn = [this](const std::string& setCookie) {
        const std::string token = setCookie.substr(10, setCookie.find(';') - 10);
        auto claims = auth::VerifyToken(token, *cfg, *clock);
        // -1 marks a token that does not verify, so it cannot pass for epoch 0.
        return claims ? claims->PwdEpoch : -1;
    };
    EXPECT_EQ(epochIn(cookies[0]), 0);  // the guard's renewal
    EXPECT_EQ(epochIn(cookies[1]), 1);  // the re-entry's
    std::vector<std::string> names;
    for (const auto& f : w.header().fields()) names.push_back(f.name);
    // The complete header list is compared, so an additional header or another order fails the
    // test.
    EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "Set-Cookie", "Content-Type"}));
}

// Follows one key through its life: made, listed, used, left alone by another user, revoked and
// refused. The steps build on each other.
TEST_F(HandlersTest, APIKeyEndpoints) {
    mail.set("alice@example.test", "pw");
    const std::string token = issuedToken(signIn("alice@example.test", "pw"));
    // Wraps a handler method in the session guard, so these endpoints take the caller from the
    // cookie.
    auto bind = [this](Result<Reply> (APIKeyHandler::*m)(http::Request&) const) {
        return guarded(bindMethod(keys, m).handler());
    };
    auto generate = bind(&APIKeyHandler::Generate);
    auto list = bind(&APIKeyHandler::List);
    auto revoke = bind(&APIKeyHandler::Revoke);

    // An account without keys gets null, while the outage at the end gives an empty list.
    EXPECT_EQ(run(list, request("GET", "/api/api-keys/list", token)).body(), "{\"api_keys\":null}\n");
    EXPECT_EQ(run(generate, request("GET", "/api/api-keys/generate", token)).status(), 405);

    // A body that cannot be read is not an error here; the key is made under the name "Default".
    auto made = run(generate, jsonRequest("POST", "/api/api-keys/generate", "not json", token));
    ASSERT_EQ(made.status(), 200);
    auto j = nlohmann::json::parse(made.body());
    const std::string key = j["key"];
    EXPECT_EQ(j["name"], "Default");
    EXPECT_EQ(j["prefix"], key.substr(0, 12));
    EXPECT_EQ(j["message"], "Save this key securely — it won't be shown again.");
    // Checked on the raw text because a parsed object no longer shows the order of the fields.
    EXPECT_EQ(made.body().rfind("{\"success\":true,\"key\":\"qvl_", 0), 0u);

    auto listed = run(list, request("GET", "/api/api-keys/list", token));
    EXPECT_EQ(listed.body().find(key), std::string::npos);  // shown once, never again
    auto lj = nlohmann::json::parse(listed.body());
    ASSERT_EQ(lj["api_keys"].size(), 1u);
    EXPECT_EQ(lj["api_keys"][0]["key_prefix"], key.substr(0, 12));
    // This zero time stands for a key that has not been used yet.
    EXPECT_EQ(lj["api_keys"][0]["last_used_at"], "0001-01-01T00:00:00Z");

    // The bot route takes the key header alone, without a cookie, and acts for the account that
    // made the key.
    auto botRoute =
        auth::APIKeyAuth(handle(), [](http::Request& r, http::ResponseWriter& w) { w.write(auth::GetEmail(r)); });
    EXPECT_EQ(run(botRoute, request("POST", "/api/chat/bot/send", {}, {{"X-API-Key", key}})).body(),
              "alice@example.test");

    // An id that is not a number is a bad request, unlike a numeric one without a key, which gets
    // 404.
    EXPECT_EQ(run(revoke, request("POST", "/api/api-keys/revoke?id=abc", token)).status(), 400);
    EXPECT_EQ(run(revoke, request("GET", "/api/api-keys/revoke?id=1", token)).status(), 405);
    // Another user's key (or none) is not found, and stays active.
    mail.set("bob@example.test", "pw2");
    const std::string bobToken = issuedToken(signIn("bob@example.test", "pw2"));
    const std::string keyID = std::to_string(j["id"].get<int64_t>());
    auto foreign = run(revoke, request("POST", "/api/api-keys/revoke?id=" + keyID, bobToken));
    // A foreign key is answered like one that does not exist, so the reply does not reveal that
    // the id is taken.
    EXPECT_EQ(foreign.status(), 404);
    EXPECT_EQ(foreign.body(), "{\"error\":\"API key not found\"}\n");
    EXPECT_EQ(run(revoke, request("POST", "/api/api-keys/revoke?id=424242", token)).status(), 404);
    EXPECT_EQ(run(botRoute, request("POST", "/api/chat/bot/send", {}, {{"X-API-Key", key}})).status(), 200);
    auto gone = run(revoke, request("POST", "/api/api-keys/revoke?id=" + keyID, token));
    EXPECT_EQ(gone.body(), "{\"success\":true}\n");
    auto refused = run(botRoute, request("POST", "/api/chat/bot/send", {}, {{"X-API-Key", key}}));
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(refused.body(), R"({"error":"Invalid or revoked API key"})");

    // Comes last because every step above needs the store.
    pool().close();
    // A store outage lists nothing rather than failing the settings page.
    http::Request r = request("GET", "/api/api-keys/list");
    // The caller is set directly since the guard itself would answer 503 with the store closed,
    // and the handler would not be reached.
    auth::setCaller(r, "alice@example.test", "alice@example.test", false);
    http::ResponseWriter w = run(bindMethod(keys, &APIKeyHandler::List).handler(), std::move(r));
    EXPECT_EQ(w.body(), "{\"api_keys\":[]}\n");
}

}  // namespace
}  // namespace qv::web::handlers_test
