// The proxy front over a recording upstream: request rewriting, body repair, the sign-in
// shortcut, session capture and the redirect page; and the loopback upstream against a real
// listener behind the token gate.
#include "desktop/front/front.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/localcore/localcore.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::desktop::front::front_test {
namespace {

// Records the request it was given and answers with `reply`.
struct Recorder {
    // Guards the recorded fields, because the gate test below lets three threads reach the
    // upstream at once. The tests read seen and seenBody without the lock, which is fine once
    // serve has returned or the threads are joined.
    std::mutex mu;
    // Empty until a first request arrives and overwritten by each later one, so an expectation
    // speaks of the latest request only.
    std::optional<http::Request> seen;
    std::string seenBody;
    UpstreamResponse reply{200, {}, "ok"};
    bool fail = false;

    // The returned function keeps a pointer to this Recorder, so the Recorder must stay in place
    // and outlive the Front that calls it. In the fixture, up is declared before front and is
    // therefore destroyed after it.
    Upstream upstream() {
        return [this](const http::Request& r) -> Result<UpstreamResponse> {
            std::lock_guard lk(mu);
            seen = r;
            // "(none)" records a null body stream and "" a stream that held nothing;
            // BodyRepairTable needs to tell the two apart. At most 1 << 20 (1048576) bytes are
            // asked for, and a failed read also shows as "".
            seenBody = r.body ? r.body->readAll(1 << 20).value_or("") : "(none)";
            if (fail) return Error("connection refused");
            return reply;
        };
    }
};

// Members are built in declaration order: the session needs the directory of tmp, and front needs
// both up and session. Moving front higher would hand it objects that are not constructed yet.
struct FrontFixture : ::testing::Test {
    qv::testing::TempDir tmp;
    // Shared with the front, so a token set by a test is seen by the proxy, and a token the proxy
    // captures can be read back here.
    std::shared_ptr<DesktopSession> session = std::make_shared<DesktopSession>(tmp.path().string());
    Recorder up;
    Front front{up.upstream(), session};

    http::ResponseWriter serve(http::Request r) {
        http::ResponseWriter w;
        front.serve(r, w);
        return w;
    }
};

// Builds a POST as the web view may deliver it. With declared false there is no Content-Length, as
// when the body was lost on the way; mirror is the percent-encoded copy of the body, and an empty
// mirror adds no header at all.
http::Request post(std::string_view target, std::string body, std::string mirror = {}, bool declared = true) {
    http::Request r = http::Request::make("POST", target);
    // The length has to be read before body is moved into the stream below.
    if (declared) r.headers.set("Content-Length", std::to_string(body.size()));
    if (!mirror.empty()) r.headers.set(kMirrorHeader, mirror);
    r.body = http::Body::fromString(std::move(body));
    return r;
}

TEST_F(FrontFixture, MarksEveryRequestAsTheDesktopApp) {
    http::Request r = http::Request::make("GET", "/api/x");
    // A value sent by the client must be replaced, not joined by a second one, hence the count of
    // exactly one value afterwards.
    r.headers.set(kAppHeader, "client");
    serve(r);
    EXPECT_EQ(up.seen->headers.get(kAppHeader), "desktop");
    EXPECT_EQ(up.seen->headers.values(kAppHeader).size(), 1u);
}

TEST_F(FrontFixture, AddsTheSessionCookieWhenMissingOrEmpty) {
    session->Set("stored");
    struct Case {
        const char* cookie;
        const char* sent;
    } cases[] = {
        {nullptr, "stored"},
        {"theme=dark", "stored"},
        {"authToken=", "stored"},
        {"authToken=mine", "mine"},
    };
    // An authToken that is present but empty counts as missing, so "authToken=" still gets
    // "stored". Only a token with a value, "authToken=mine", is left as the client sent it.
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", "/api/x");
        if (c.cookie) r.headers.set("Cookie", c.cookie);
        serve(r);
        EXPECT_EQ(up.seen->cookie("authToken").value_or(""), c.sent) << (c.cookie ? c.cookie : "(none)");
    }
    // Adding the session cookie must extend the Cookie header rather than replace it, so the theme
    // cookie has to arrive as well.
    http::Request r = http::Request::make("GET", "/api/x");
    r.headers.set("Cookie", "theme=dark");
    serve(r);
    EXPECT_EQ(up.seen->cookie("theme").value_or(""), "dark");
}

TEST_F(FrontFixture, MirrorRebuildsABodyTheWebViewLost) {
    qv::testing::LogCapture log;
    // The mirror decodes to {"a":1}, which is 7 bytes; that number returns in Content-Length and
    // in the log line. The request names no content type, so the rebuilt body is expected to be
    // labelled JSON.
    http::Request r = post("/api/x", "", "%7B%22a%22%3A1%7D", /*declared=*/false);
    serve(r);
    EXPECT_EQ(up.seenBody, R"({"a":1})");
    EXPECT_EQ(up.seen->headers.get("Content-Length"), "7");
    EXPECT_EQ(up.seen->headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(up.seen->headers.has(kMirrorHeader));
    EXPECT_EQ(log.matching("[desktop] body mirror used: POST /api/x (rebuilt 7 bytes)").size(), 1u);
}

TEST_F(FrontFixture, RebuiltBodyKeepsItsContentType) {
    // Decodes to a=1&b=2. JSON is only the default for a rebuilt body; a type the request already
    // carries must win, or the server would parse a form as JSON.
    http::Request r = post("/api/x", "", "a%3D1%26b%3D2", false);
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    serve(r);
    EXPECT_EQ(up.seenBody, "a=1&b=2");
    EXPECT_EQ(up.seen->headers.get("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(FrontFixture, BodyRepairTable) {
    struct Case {
        const char* name;
        http::Request req;
        std::string body;      // what the server gets
        bool mirrorForwarded;  // the header reaches the server
        bool warned;
    };
    // A null stream is a different case from an empty one: the repair leaves such a request alone,
    // so even the mirror header travels on to the server.
    http::Request noStream = http::Request::make("POST", "/api/x");
    noStream.body = nullptr;
    noStream.headers.set(kMirrorHeader, "%7B%7D");
    http::Request emptyNoMirror = post("/api/x", "", {}, false);
    http::Request logoutEmpty = post("/api/auth/logout", "", {}, false);
    http::Request getEmpty = http::Request::make("GET", "/api/x");
    // "zz" are not hex digits, so decoding fails and the empty body goes on as it is. The header
    // was present, so the warning about a missing mirror must not appear either.
    http::Request badEscape = post("/api/x", "", "%zz", false);
    std::vector<Case> cases = {
        {"own body of 20 bytes wins over the mirror", post("/api/x", std::string(20, 'b'), "%7B%7D"),
         std::string(20, 'b'), false, false},
        {"no body stream: forwarded unchanged, header and all", noStream, "(none)", true, false},
        {"empty body, no mirror: warned", emptyNoMirror, "", false, true},
        {"logout with no body: no warning", logoutEmpty, "", false, false},
        {"GET: no warning", getEmpty, "", false, false},
        {"malformed mirror: body as it came, header removed", badEscape, "", false, false},
    };
    for (auto& c : cases) {
        // A new capture for each case, so a warning logged by an earlier row cannot be counted for
        // this one.
        qv::testing::LogCapture log;
        serve(c.req);
        EXPECT_EQ(up.seenBody, c.body) << c.name;
        EXPECT_EQ(up.seen->headers.has(kMirrorHeader), c.mirrorForwarded) << c.name;
        EXPECT_EQ(log.matching("arrived with empty body and no X-QV-Body-Mirror header").size(), c.warned ? 1u : 0u)
            << c.name;
    }
}

TEST_F(FrontFixture, FreshWindowGoesToSignIn) {
    qv::testing::LogCapture log;
    // The shortcut swaps the path on the way upstream; the window itself gets no redirect, and the
    // recorder sees /login directly.
    serve(http::Request::make("GET", "/"));
    EXPECT_EQ(up.seen->path, "/login");
    EXPECT_EQ(log.matching("[desktop] GET / → login (no session)").size(), 1u);

    // HX-Request marks a fragment that htmx puts into a page already on screen. A whole sign-in
    // page would be wrong there, so the path stays "/" even without a session.
    http::Request hx = http::Request::make("GET", "/");
    hx.headers.set("HX-Request", "true");
    serve(hx);
    EXPECT_EQ(up.seen->path, "/");

    // With a token held the shortcut is off and "/" goes through as asked.
    session->Set("tok");
    serve(http::Request::make("GET", "/"));
    EXPECT_EQ(up.seen->path, "/");
}

TEST_F(FrontFixture, LogoutClearsTheSessionBeforeTheServerAnswers) {
    session->Set("tok");
    bool goneFirst = false;
    // The check runs inside the upstream call, the one moment that shows whether clearing came
    // before forwarding; looking after serve would prove only that it happened at some point. The
    // 500 reply shows that clearing does not wait for the server's success.
    Front f(
        [&](const http::Request&) -> Result<UpstreamResponse> {
            // Both copies must be gone: the token in memory and the file on disk, whose mode then
            // reads as 0.
            goneFirst = session->Token().empty() && qv::testing::fileMode(session->path()) == 0;
            return UpstreamResponse{500, {}, ""};
        },
        session);
    http::Request r = http::Request::make("POST", "/api/auth/logout");
    http::ResponseWriter w;
    f.serve(r, w);
    EXPECT_TRUE(goneFirst);
}

TEST_F(FrontFixture, UpstreamFailureAnswers502) {
    // The upstream returns an Error instead of a response, so there is no status to pass on and
    // the front has to supply its own.
    up.fail = true;
    auto w = serve(http::Request::make("GET", "/api/x"));
    EXPECT_EQ(w.status(), 502);
}

// Requests of a window that opened before the server was ready wait for the front, then pass
// through it; a gate closed without a front answers them 503 instead of holding them.
TEST_F(FrontFixture, GateHoldsRequestsUntilTheFrontExists) {
    Gate gate;
    std::vector<std::thread> waiting;
    // Sized up front and never resized, because each thread keeps a reference to its own element
    // and a reallocation would leave it dangling.
    std::vector<http::ResponseWriter> answers(3);
    std::atomic<int> answered{0};
    for (auto& w : answers)
        waiting.emplace_back([&gate, &w, &answered] {
            http::Request r = http::Request::make("GET", "/api/x");
            gate.serve(r, w);
            ++answered;
        });
    // Room for a wrong answer to come: a request held in the gate shows no sign of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answered.load(), 0) << "answered before the front existed";
    // Opening must release all three waiting threads; if one stayed held, the joins below would
    // never return. After the joins the answers can be read without a lock.
    gate.open(std::make_shared<Front>(up.upstream(), session));
    for (auto& t : waiting) t.join();
    for (const auto& w : answers) {
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.body(), "ok");
    }
    EXPECT_EQ(up.seen->headers.get(kAppHeader), "desktop");

    Gate never;
    http::ResponseWriter held;
    std::thread waiter([&] {
        http::Request r = http::Request::make("GET", "/");
        never.serve(r, held);
    });
    // Close may run before or after the waiter has entered serve. Both orders must end in 503, so
    // the test needs no sleep here.
    never.close();
    waiter.join();
    EXPECT_EQ(held.status(), 503);
    http::ResponseWriter late;
    http::Request r = http::Request::make("GET", "/");
    // This call runs on the test's own thread after close. It must answer at once; a gate that
    // still waited would hang the test.
    never.serve(r, late);
    EXPECT_EQ(late.status(), 503);
}

TEST(ReadSetCookies, ParsesNamesValuesAndMaxAge) {
    http::Headers h;
    h.add("Set-Cookie", " authToken = abc ; Path=/; Max-Age=3600; HttpOnly");
    h.add("Set-Cookie", "noequals; Max-Age=5");
    h.add("Set-Cookie", "a=\"q\"; max-age=-1");
    h.add("Set-Cookie", "b=; Max-Age= 7");
    h.add("Set-Cookie", "c=1; Max-Age=7x");
    auto got = readSetCookies(h);
    // Five lines give four cookies: "noequals" has no "=" in its first part and is dropped, so
    // got[1] is the cookie named a. Spaces around name and value are trimmed, quotes belong to the
    // value, and the attribute name matches in either case. "7x" is no number and counts as 0.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "authToken");
    EXPECT_EQ(got[0].value, "abc");
    EXPECT_EQ(got[0].maxAge, 3600);
    EXPECT_EQ(got[1].value, "\"q\"");
    EXPECT_EQ(got[1].maxAge, -1);
    EXPECT_EQ(got[2].maxAge, 0);  // a space before the digits is not a number
    EXPECT_EQ(got[3].maxAge, 0);
}

TEST_F(FrontFixture, SessionFollowsTheServersCookies) {
    struct Case {
        std::vector<std::string> lines;
        std::string before, after;
    } cases[] = {
        {{"authToken=new; Path=/; Max-Age=31536000"}, "", "new"},
        {{"authToken=; Path=/; Max-Age=0"}, "old", ""},
        {{"authToken=x; Max-Age=-1"}, "old", ""},
        {{"authToken=; Max-Age=0", "authToken=second; Max-Age=60"}, "old", "second"},
        {{"other=v; Max-Age=60"}, "old", "old"},
        {{"authToken=; Max-Age=60"}, "old", "old"},
    };
    // An empty value with Max-Age=0 clears the session, and so does a negative Max-Age even when a
    // value is given. Lines apply in order, so a deletion followed by "second" ends with "second".
    // An empty value with a positive age changes nothing, nor does a cookie of another name.
    for (const auto& c : cases) {
        if (c.before.empty()) session->Clear();
        else session->Set(c.before);
        // The reply is rebuilt for each case because its Set-Cookie lines are added, not set, and
        // would otherwise pile up from row to row.
        up.reply = UpstreamResponse{200, {}, ""};
        for (const auto& l : c.lines) up.reply.headers.add("Set-Cookie", l);
        serve(http::Request::make("GET", "/api/x"));
        EXPECT_EQ(session->Token(), c.after) << c.lines.front();
    }
}

TEST_F(FrontFixture, RedirectOfAPageNavigationBecomesAPage) {
    up.reply = UpstreamResponse{302, {}, "moved"};
    up.reply.headers.set("Location", "/mailbox/me/inbox");
    up.reply.headers.add("Set-Cookie", "authToken=t; Max-Age=60");
    // A plain GET without Accept or Sec-Fetch headers is treated as a page navigation. The 302
    // then becomes a 200 whose script moves the window, and the upstream body "moved" is
    // discarded.
    auto w = serve(http::Request::make("GET", "/x"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.header().has("Location"));
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
    // The cookie must survive the change of status and body, since a sign-in answer can set the
    // token and redirect at the same time.
    EXPECT_EQ(w.header().get("Set-Cookie"), "authToken=t; Max-Age=60");
    EXPECT_EQ(std::string(w.body()), redirectPage("/mailbox/me/inbox"));
    EXPECT_NE(std::string(w.body()).find(R"(window.location.replace("/mailbox/me/inbox"))"), std::string::npos);
}

TEST_F(FrontFixture, RedirectOfOtherRequestsPassesUnchanged) {
    struct Case {
        const char* method;
        const char* header;
        const char* value;
    } cases[] = {{"GET", "Accept", "application/json"},
                 {"GET", "Sec-Fetch-Mode", "cors"},
                 {"GET", "HX-Request", "true"},
                 {"POST", nullptr, nullptr}};
    // Each row differs from a page navigation in one point: a JSON Accept, a cors fetch mode, the
    // htmx header or the POST method. One such sign is enough to keep the 302 and its Location.
    for (const auto& c : cases) {
        up.reply = UpstreamResponse{302, {}, ""};
        up.reply.headers.set("Location", "/mailbox/me/inbox");
        http::Request r = http::Request::make(c.method, "/x");
        if (c.header) r.headers.set(c.header, c.value);
        auto w = serve(r);
        EXPECT_EQ(w.status(), 302) << (c.header ? c.header : c.method);
        EXPECT_EQ(w.header().get("Location"), "/mailbox/me/inbox");
    }
}

TEST(RedirectPage, IsThreeLinesWithAnInertLiteral) {
    const std::string page = redirectPage("/x</script><script>alert(1)</script>\"&\u2028");
    EXPECT_EQ(
        page.rfind("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n", 0), 0u);
    // Two newlines and none at the end make three lines.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 2);
    EXPECT_NE(page.back(), '\n');
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(page.find(R"(\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e%22\u0026\u2028)"),
              std::string::npos);
}

TEST(RedirectPage, OnlyAppPathsAndWebAddressesMoveTheWindow) {
    struct Case {
        const char* location;
        const char* target;
    } cases[] = {{"/mailbox/a/inbox", "/mailbox/a/inbox"},
                 {"https://example.org/", "https://example.org/"},
                 {"HTTP://example.org", "HTTP://example.org"},
                 {"javascript:alert(1)", "/"},
                 {"//evil.example/", "/"},
                 {"/\\evil.example", "/"},
                 {"data:text/html,x", "/"},
                 {"relative", "/"}};
    // The scheme matches in either case and is returned as written. "//host" and "/\host" start
    // with a slash, but browsers read both as another host, so they fall back to "/" like unknown
    // schemes and relative paths.
    for (const auto& c : cases) EXPECT_EQ(safeRedirectTarget(c.location), c.target) << c.location;
}

TEST(DecodeMirror, PercentEscapesOnly) {
    // A plus sign stays a plus, unlike in form decoding. %E2%82%AC are the three UTF-8 bytes of
    // the euro sign.
    EXPECT_EQ(decodeMirror("a%20b+c%E2%82%AC").value_or("?"), "a b+c€");
    // A cut-off escape and a non-hex digit fail the whole decode, while an empty input is a valid
    // empty body and not a failure.
    EXPECT_FALSE(decodeMirror("%2").has_value());
    EXPECT_FALSE(decodeMirror("%g0").has_value());
    EXPECT_EQ(decodeMirror("").value_or("?"), "");
}

// The loopback upstream reaches a real listener through the token gate; without the token the
// listener answers 401.
TEST(LoopbackUpstream, CarriesTheTokenAndTheLoopbackHost) {
    localcore::ActivityStamp stamp{0};
    std::string seenHost, seenCookie, seenBody;
    // The handler captures the locals above by reference and is called by the server, so they are
    // declared before it and outlive it. They are read only after the response has come back.
    http::Server server(http::ServerOptions{},
                        localcore::gateHandler("secret-token", stamp, SystemClock::instance(),
                                               [&](http::Request& r, http::ResponseWriter& w) {
                                                   seenHost = std::string(r.headers.get("Host"));
                                                   seenCookie = r.cookie("authToken").value_or("");
                                                   seenBody = r.body->readAll(1 << 20).value_or("");
                                                   w.header().add("Set-Cookie", "a=1");
                                                   w.header().add("Set-Cookie", "b=2");
                                                   w.writeHeader(201);
                                                   w.write("made");
                                               }));
    auto port = server.start();
    ASSERT_TRUE(port.ok());
    http::Request r = post("/api/things?x=1", R"({"n":1})");
    r.headers.set("Cookie", "authToken=abc");
    auto resp = loopbackUpstream(*port, "secret-token")(r);
    ASSERT_TRUE(resp.ok()) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "made");
    // Set-Cookie lines must stay separate; joined into one value they could not be parsed
    // reliably.
    EXPECT_EQ(resp->headers.values("Set-Cookie").size(), 2u);
    EXPECT_EQ(seenHost, "127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(seenCookie, "abc");
    EXPECT_EQ(seenBody, R"({"n":1})");

    // A refusal by the gate is still an HTTP answer, so the result is ok and carries 401. Only a
    // failed connection, tried below after the server has stopped, gives an Error.
    auto refused = loopbackUpstream(*port, "wrong")(http::Request::make("GET", "/"));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
    server.stop();

    auto down = loopbackUpstream(*port, "secret-token")(http::Request::make("GET", "/"));
    EXPECT_FALSE(down.ok());
}

}  // namespace
}  // namespace qv::desktop::front::front_test
