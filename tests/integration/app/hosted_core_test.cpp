// A suite window's proxy and event-stream client against the real executable in core mode,
// signed in on the Dovecot fixture: the sign-in page at "/", the suite session written at
// sign-in and removed at sign-out, the core token on every request, start routes, the inbox
// page rewritten for the window, and new mail reaching the window's event handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/rewrite.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "integration/app/core_mail.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::hosted_core_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// Counts overlapping hits, because each search resumes one character after the last hit: "aa" is
// found twice in "aaa". The inbox test uses it to require that an injected script appears exactly
// once, which a plain find could not show.
size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Carries the headers a browser sends when it navigates, as the proxy answers a navigation
// differently from a script's fetch: the first test gets a 200 redirect page for this request and
// a 303 for one that accepts JSON.
http::Request page(std::string_view target) {
    http::Request r = http::Request::make("GET", target);
    r.headers.set("Accept", "text/html,application/xhtml+xml");
    r.headers.set("Sec-Fetch-Dest", "document");
    r.headers.set("Sec-Fetch-Mode", "navigate");
    return r;
}

// Calls the handler directly, with no socket between test and proxy, and returns the writer so
// that status, headers and body can be checked.
http::ResponseWriter serve(hosted::Handler& h, http::Request r) {
    http::ResponseWriter w;
    h.ServeHTTP(r, w);
    return w;
}

// The target of a redirect page's location.replace("…").
std::string redirectTarget(std::string_view body) {
    const std::string_view open = "window.location.replace(\"";
    const size_t at = body.find(open);
    // An empty result means "not a redirect page"; the inbox test ends its loop on it.
    if (at == std::string_view::npos) return {};
    const size_t end = body.find('"', at + open.size());
    return std::string(body.substr(at + open.size(), end - at - open.size()));
}

// Runs one core per test and keeps what a window needs to reach it. Handlers made by one test
// share suiteEnv, and so the same suite folder and session file, which is how two of them act as
// two windows of one suite.
class HostedCore : public CoreWithMail {
protected:
    HostedCore() : CoreWithMail("hosted") {}

    void SetUp() override {
        core = std::make_unique<Child>(std::vector<std::string>{"--core"}, imapEnv(), errPath());
        // The core has to have announced itself before LoadInfo below can read its details from
        // the suite folder.
        ASSERT_TRUE(awaitCoreJSON()) << coreLog();
        suiteEnv = config::mapEnv({{"QV_SUITE_DIR", suiteDir()}, {"HOME", home()}});
        auto loaded = localcore::LoadInfo(suiteEnv);
        // Two layers are checked before the double dereference: the load itself may fail, or it
        // may succeed and find nothing.
        ASSERT_TRUE(loaded && *loaded);
        info = **loaded;
        base = localcore::Addr(info);
    }
    void TearDown() override {
        if (core) stopCore(*core);
    }

    std::unique_ptr<hosted::Handler> handler(std::string_view slug) {
        hosted::Handler::Options o;
        o.env = suiteEnv;
        auto h = hosted::Handler::NewHandlerWithCoreToken(base, slug, hosted::CoreTokenFor(base, info), o);
        EXPECT_TRUE(h);
        return std::move(*h);
    }

    // Signs in through the window's proxy rather than straight at the core, so that the handler
    // sees the reply and can store the session. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void signIn(hosted::Handler& h) {
        http::Request r = http::Request::make("POST", "/api/auth/login");
        const std::string body = nlohmann::json{{"email", user.address}, {"password", user.password}}.dump();
        r.headers.set("Content-Type", "application/json");
        r.headers.set("Content-Length", std::to_string(body.size()));
        r.body = http::Body::fromString(body);
        auto w = serve(h, r);
        ASSERT_EQ(w.status(), 200) << w.body() << coreLog();
    }

    std::unique_ptr<Child> core;
    config::EnvLookup suiteEnv = config::mapEnv({});
    localcore::Info info;
    std::string base;
};

TEST_F(HostedCore, SignInSignOutAndStartRoutesThroughTheProxy) {
    auto mail = handler("mail");
    auto w = serve(*mail, page("/"));
    EXPECT_EQ(w.status(), 200) << coreLog();  // the core accepted the token: its gate answers 401 otherwise
    EXPECT_NE(std::string(w.body()).find("/api/auth/login"), std::string::npos) << w.body();

    // Has to be in place before the sign-in, whose log line is checked below.
    qv::testing::LogCapture logs;
    signIn(*mail);
    const std::string sessionFile = suiteDir() + "/session.json";
    // With exceptions turned off, a missing or broken file gives a discarded value, which the
    // is_object check reports as an ordinary failure.
    auto saved = nlohmann::json::parse(qv::testing::readFile(sessionFile), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["email"], user.address);
    EXPECT_EQ(saved["instance_url"], base);
    EXPECT_FALSE(saved["token"].get<std::string>().empty());
    // The raw text is compared because the parsed object sorts its keys and drops the layout:
    // these 13 characters pin both the two-space indent and "token" as the first key.
    EXPECT_EQ(qv::testing::readFile(sessionFile).substr(0, 13), "{\n  \"token\": ");
    struct stat st {};
    ASSERT_EQ(::stat(sessionFile.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(logs.matching("[suite] central session saved for " + user.address).empty());

    // Another window of the suite picks the session up from the file.
    auto chat = handler("chat");
    w = serve(*chat, page("/"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(redirectTarget(w.body()), "/chat");
    http::Request fetch = http::Request::make("GET", "/");
    fetch.headers.set("Accept", "application/json");
    w = serve(*chat, fetch);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.header().get("Location"), "/chat");

    w = serve(*mail, http::Request::make("POST", "/api/auth/logout"));
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_FALSE(std::filesystem::exists(sessionFile));
    EXPECT_EQ(mail->Token(), "");
    // Checked last, so that it covers the core's log for sign-in and sign-out alike.
    EXPECT_EQ(coreLog().find(user.password), std::string::npos);
}

TEST_F(HostedCore, TheInboxPageIsRewrittenForTheWindow) {
    auto mail = handler("mail");
    signIn(*mail);
    // "/" leads to the inbox; follow the redirect pages as the window would.
    std::string target = "/";
    http::ResponseWriter w;
    // A redirect page also has status 200, so only an empty redirect target marks the real page.
    // The limit of four requests keeps a redirect cycle from hanging the test.
    for (int hop = 0; hop < 4; ++hop) {
        w = serve(*mail, page(target));
        const std::string next = redirectTarget(w.body());
        if (next.empty() || w.status() != 200) break;
        target = next;
    }
    ASSERT_EQ(w.status(), 200) << target;
    ASSERT_NE(target, "/") << w.body();
    const std::string body(w.body());
    EXPECT_NE(body.find("var QV_DESKTOP = true;"), std::string::npos) << target;
    EXPECT_EQ(body.find("var QV_DESKTOP = false;"), std::string::npos);
    EXPECT_EQ(count(body, hosted::loaderScript()), 1u);
    EXPECT_EQ(count(body, "window.__qvBodyMirrorInstalled = true"), 1u);
    EXPECT_EQ(body.find("qv-passkey"), std::string::npos);
    EXPECT_EQ(body.find(" target=\"_blank\""), std::string::npos);
    // The layout's switcher links launch the sibling windows instead of navigating this one.
    for (const char* app : {"chat", "calendar", "notes", "contacts", "mail"})
        EXPECT_NE(body.find(std::string("toggleNavSwitcher();qvSuiteLaunch('") + app + "');return false;"),
                  std::string::npos)
            << app;
    EXPECT_EQ(w.header().get("Content-Length"), "");  // the server sets the length of what it sends
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST_F(HostedCore, NewMailReachesTheWindowsEventHandler) {
    auto mail = handler("mail");
    signIn(*mail);
    ASSERT_FALSE(mail->Token().empty());
    // The new-mail loop is started as the page starts it, through the window's proxy.
    http::Request start = http::Request::make("POST", "/api/sync/start");
    start.headers.set("Content-Length", "0");
    ASSERT_EQ(serve(*mail, start).status(), 200) << coreLog();
    (void)waitUntil(
        [&] { return coreLog().find("[sync] " + user.address + ": IDLE loop started") != std::string::npos; },
        {.limit = 60s, .every = 50ms});
    // The wait's own result is dropped; this repeats the check so that a timeout fails with the
    // core's log.
    ASSERT_NE(coreLog().find("IDLE loop started"), std::string::npos) << coreLog();
    std::this_thread::sleep_for(1s);  // the loop's first check and IDLE command: the loop shows no sign of them

    hosted::SSEClient client(
        base, [&] { return mail->Token(); }, hosted::CoreTokenFor(base, info));
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    std::string payload;
    std::chrono::steady_clock::time_point arrived;
    // Run occupies this thread until Stop is called. Its callback runs here too, so mu guards
    // connected, payload and arrived, which the test thread waits on.
    std::thread runner([&] {
        client.Run([&](const std::string& type, const std::string& data) {
            std::lock_guard lk(mu);
            if (type == "connected" && data.empty()) connected = true;
            // Only the first new message is kept, so a later event cannot overwrite the payload or
            // its arrival time.
            if (type == "new_message" && payload.empty()) {
                payload = hosted::BridgePayload(type, data);
                arrived = std::chrono::steady_clock::now();
            }
            cv.notify_all();
        });
    });
    {
        std::unique_lock lk(mu);
        // Mail is delivered only once the stream is open; otherwise its event could be sent before
        // the client listens.
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return connected; })) << coreLog();
    }
    // Taken before the delivery call, so the printed time includes the delivery itself.
    const auto delivered = std::chrono::steady_clock::now();
    qv::testing::deliverMessage(user.address, "From: Ada <ada@example.org>\r\nTo: " + user.address +
                                                  "\r\nSubject: Live one\r\nMessage-ID: <live1@hosted.test>\r\n"
                                                  "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n");
    // Lives outside the block so that the lock is released before the join, since the callback
    // needs mu to finish. The result is asserted only after the join, because destroying a
    // joinable thread ends the process.
    bool got;
    {
        std::unique_lock lk(mu);
        got = cv.wait_for(lk, 60s, [&] { return !payload.empty(); });
    }
    client.Stop();
    runner.join();
    ASSERT_TRUE(got) << coreLog();
    std::printf(
        "new mail reached the window's handler %lld ms after delivery\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - delivered).count()));
    // The ordered variant keeps the keys as written; the plain one would sort "data" before
    // "email" whatever the payload's order.
    auto doc = nlohmann::ordered_json::parse(payload, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << payload;
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "data");
    EXPECT_TRUE(doc["data"].is_object()) << payload;
    EXPECT_EQ(doc["email"], user.address) << payload;
}

}  // namespace
}  // namespace qv::desktop::coretest::hosted_core_test
