// The suite window's asset handler against a loopback recorder standing for the instance:
// scripts answered from the executable, the sign-in shortcut and start routes, session cookie,
// capture and sign-out, the core-token choice, and the response chain (relative Location,
// redirect pages, HTML rewrite with gzip), the window's own page for an instance that cannot
// show a page and its "Change address" form. BridgePayload as a table.
#include "desktop/hosted/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/hosted/rewrite.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::desktop::hosted::proxy_test::hosted_handler_test {
namespace {

// Members keep this order because the tests fill it as {status, headers, body}. Headers are a list
// of pairs, not a map, so that one answer can hold two Set-Cookie lines.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "ok";
};

// The instance: records every request and answers by path (a default otherwise).
struct Instance {
    // Guards the records, which the server's handler writes while the test thread reads them
    // through count() and last().
    std::mutex mu;
    std::vector<http::Request> seen;
    // Grows in step with seen: bodies[i] belongs to seen[i], and a request without a body stream
    // is stored as "".
    std::vector<std::string> bodies;
    std::map<std::string, Answer> byPath;
    Answer fallback;
    // The handler captures this, so an Instance must stay where it was built. The server is
    // declared after the data it uses and the destructor stops it first, so no request can reach
    // members that are already destroyed.
    http::Server server{http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }};
    uint16_t port = 0;

    Instance() { port = server.start().value(); }
    ~Instance() { server.stop(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    size_t count() {
        std::lock_guard lk(mu);
        return seen.size();
    }
    // Returns a copy, so the lock is not needed once it is back. At least one request must have
    // arrived, because back() on an empty vector is undefined; several tests therefore assert
    // count() first.
    http::Request last() {
        std::lock_guard lk(mu);
        return seen.back();
    }
    void serve(http::Request& r, http::ResponseWriter& w) {
        Answer a;
        {
            std::lock_guard lk(mu);
            seen.push_back(r);
            bodies.push_back(r.body ? r.body->readAll(1 << 20).value_or("") : "");
            // The lookup uses the path alone, without the query, and must match exactly. Unlisted
            // paths get fallback.
            auto it = byPath.find(r.path);
            a = it == byPath.end() ? fallback : it->second;
        }
        // The answer was copied under the lock and is sent after its release. The headers must all
        // be added before writeHeader, and add rather than set keeps repeated names.
        for (const auto& [k, v] : a.headers) w.header().add(k, v);
        w.writeHeader(a.status);
        w.write(a.body);
    }
};

struct HostedFixture : ::testing::Test {
    qv::testing::TempDir tmp;
    Instance inst;
    // Both the suite directory and HOME point into the temporary directory, so that session and
    // settings files are kept apart from those of the person running the tests.
    config::EnvLookup env = config::mapEnv({{"QV_SUITE_DIR", tmp.file("suite")}, {"HOME", tmp.path().string()}});

    // An empty base means the fixture's own instance. Tests pass another one for a closed port, a
    // path prefix or a second instance.
    std::unique_ptr<Handler> make(std::string_view slug = "mail", std::string coreToken = {}, std::string base = {}) {
        Handler::Options o;
        o.env = env;
        o.checkTimeout = std::chrono::milliseconds(2000);
        auto h = Handler::NewHandlerWithCoreToken(base.empty() ? inst.base() : base, slug, std::move(coreToken), o);
        // EXPECT instead of ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(h) << h.error().message;
        return std::move(*h);
    }
    // Tests call this before make(), so the handler finds the file in place from the start. The
    // record names the fixture's instance as its address.
    void saveSession(const std::string& token, const std::string& email = "ann@example.test") {
        ASSERT_TRUE(suite::Save(suite::Session{token, email, inst.base()}, env));
    }
    std::string sessionPath() const { return tmp.file("suite") + "/session.json"; }

    static http::ResponseWriter serve(Handler& h, http::Request r) {
        http::ResponseWriter w;
        h.ServeHTTP(r, w);
        return w;
    }
};

// The headers a browser sends when the window itself loads a page. The handler's page-only
// behaviour, such as redirect pages and its own error page, is tested with this request.
http::Request page(std::string_view target) {
    http::Request r = http::Request::make("GET", target);
    r.headers.set("Accept", "text/html,application/xhtml+xml");
    r.headers.set("Sec-Fetch-Dest", "document");
    r.headers.set("Sec-Fetch-Mode", "navigate");
    return r;
}

// The counterpart of page(): a request made by a script, which must see plain statuses and headers
// instead of a page made for people.
http::Request fetchJSON(std::string_view target) {
    http::Request r = http::Request::make("GET", target);
    r.headers.set("Accept", "application/json");
    r.headers.set("Sec-Fetch-Mode", "cors");
    return r;
}

TEST_F(HostedFixture, ScriptsComeFromTheExecutableWithoutASession) {
    auto h = make();
    for (const char* target :
         {"/static/js/qv-suite-bridge.js?v=14", "/static/js/desktop-update.js?v=1", "/static/js/desktop-update.js",
          "/static/js/desktop-bridge.js", "/static/js/desktop-runtime.js"}) {
        auto w = serve(*h, http::Request::make("GET", target));
        EXPECT_EQ(w.status(), 200) << target;
        EXPECT_EQ(w.header().get("Content-Type"), "application/javascript") << target;
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate") << target;
        EXPECT_FALSE(w.body().empty()) << target;
    }
    // None of the requests may reach the instance, with or without a ?v= query. The scripts thus
    // work before sign-in and while the instance is away.
    EXPECT_EQ(inst.count(), 0u);
    // The suite copy of the bridge: the shared core with the launcher, not the viewer opener.
    const std::string bridge(serve(*h, http::Request::make("GET", "/static/js/qv-suite-bridge.js")).body());
    EXPECT_NE(bridge.find("window.qvSuiteLaunch"), std::string::npos);
    EXPECT_NE(bridge.find("window.qvDesktopInitSSE"), std::string::npos);
    EXPECT_EQ(bridge.find("qvDesktopOpenViewer"), std::string::npos);
    // The placeholder must have been replaced when the variant was chosen; a leftover would show
    // that the script was served as a raw template.
    EXPECT_EQ(bridge.find("@@BRIDGE_VARIANT@@"), std::string::npos);
}

TEST_F(HostedFixture, WithoutSessionTheRootShowsTheSignInPage) {
    auto h = make();
    serve(*h, page("/"));
    // Checked fatally, since last() below needs a recorded request.
    ASSERT_EQ(inst.count(), 1u);
    EXPECT_EQ(inst.last().path, "/login");
    EXPECT_FALSE(inst.last().headers.has("Cookie"));
    EXPECT_EQ(inst.last().headers.get("X-QV-App"), "suite");

    http::Request frag = http::Request::make("GET", "/");
    // A fragment request keeps its path even without a session, because a sign-in page must not be
    // swapped into part of another page.
    frag.headers.set("HX-Request", "true");
    serve(*h, frag);
    EXPECT_EQ(inst.last().path, "/");
}

TEST_F(HostedFixture, StartRoutesByApplication) {
    saveSession("held");
    // The chat window starts at /chat, and the handler answers "/" itself: a page load gets a 200
    // page whose script moves the window, a script's request a plain 303. The instance sees
    // neither, as the count of 0 shows.
    auto chat = make("chat");
    auto w = serve(*chat, page("/"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_NE(std::string(w.body()).find("window.location.replace(\"/chat\")"), std::string::npos);
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
    w = serve(*chat, fetchJSON("/"));
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.header().get("Location"), "/chat");
    EXPECT_EQ(inst.count(), 0u);

    // For mail the start page is "/" itself, so the request is forwarded, now with the held token.
    auto mail = make("mail");
    serve(*mail, page("/"));
    ASSERT_EQ(inst.count(), 1u);
    EXPECT_EQ(inst.last().path, "/");
    EXPECT_EQ(inst.last().cookie("authToken").value_or(""), "held");
}

TEST_F(HostedFixture, TheHeldTokenIsAddedOnlyWhenTheRequestHasNone) {
    saveSession("held");
    auto h = make();
    struct Case {
        const char* cookie;
        const char* sent;
    } cases[] = {{nullptr, "held"}, {"theme=dark", "held"}, {"authToken=", "held"}, {"authToken=mine", "mine"}};
    // "authToken=" is present but empty and counts as none, so the held token is sent.
    // "authToken=mine" stays as it is.
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", "/api/x");
        if (c.cookie) r.headers.set("Cookie", c.cookie);
        // The client's value must be replaced by "suite" and not kept beside it, hence the count
        // of one.
        r.headers.set("X-QV-App", "other");
        serve(*h, r);
        EXPECT_EQ(inst.last().cookie("authToken").value_or(""), c.sent) << (c.cookie ? c.cookie : "(none)");
        EXPECT_EQ(inst.last().headers.values("X-QV-App").size(), 1u);
        EXPECT_EQ(inst.last().headers.get("X-QV-App"), "suite");
    }
}

TEST_F(HostedFixture, MirroredBodiesAreRebuilt) {
    auto h = make();
    qv::testing::LogCapture logs;
    http::Request r = http::Request::make("POST", "/api/x");
    // Decodes to {"a":1}, 7 bytes, which must show in Content-Length and in the log. The request
    // names no type, so JSON is filled in.
    r.headers.set("X-QV-Body-Mirror", "%7B%22a%22%3A1%7D");
    r.body = http::Body::fromString("");
    serve(*h, r);
    EXPECT_EQ(inst.bodies.back(), "{\"a\":1}");
    EXPECT_EQ(inst.last().headers.get("Content-Length"), "7");
    EXPECT_EQ(inst.last().headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(inst.last().headers.has("X-QV-Body-Mirror"));
    EXPECT_FALSE(logs.matching("[suite] body mirror used: POST /api/x (rebuilt 7 bytes)").empty());

    // A form keeps its type; a body that arrived is only stripped of the header.
    http::Request form = http::Request::make("POST", "/api/x");
    form.headers.set("X-QV-Body-Mirror", "a%3D1");
    form.headers.set("Content-Type", "application/x-www-form-urlencoded");
    form.body = http::Body::fromString("");
    serve(*h, form);
    EXPECT_EQ(inst.bodies.back(), "a=1");
    EXPECT_EQ(inst.last().headers.get("Content-Type"), "application/x-www-form-urlencoded");

    // The body that came with the request is the real one: "[]" must not be overwritten by the
    // mirror's "{}".
    http::Request arrived = http::Request::make("POST", "/api/x");
    arrived.headers.set("X-QV-Body-Mirror", "%7B%7D");
    arrived.headers.set("Content-Length", "2");
    arrived.body = http::Body::fromString("[]");
    serve(*h, arrived);
    EXPECT_EQ(inst.bodies.back(), "[]");
    EXPECT_FALSE(inst.last().headers.has("X-QV-Body-Mirror"));
}

TEST_F(HostedFixture, SignInSavesTheSessionWithTheCheckedAddress) {
    // The login answer carries the token but no address. The handler takes the token from the
    // authToken cookie, passing over theme, then asks /api/auth/check with that token for the
    // email and saves both together with the instance address.
    inst.byPath["/api/auth/login"] = {
        200,
        {{"Set-Cookie", "theme=dark; Path=/"}, {"Set-Cookie", "authToken=fresh; Path=/; Max-Age=31536000; HttpOnly"}},
        "{\"success\":true}"};
    inst.byPath["/api/auth/check"] = {200,
                                      {{"Content-Type", "application/json"}},
                                      "{\"authenticated\":true,\"email\":\"ann@example.test\",\"isAdmin\":false}"};
    auto h = make();
    qv::testing::LogCapture logs;
    http::Request r = http::Request::make("POST", "/api/auth/login");
    r.body = http::Body::fromString("{}");
    r.headers.set("Content-Length", "2");
    serve(*h, r);

    ASSERT_TRUE(h->Session());
    EXPECT_EQ(h->Session()->token, "fresh");
    EXPECT_EQ(h->Session()->email, "ann@example.test");
    EXPECT_EQ(h->Token(), "fresh");
    const std::string file = qv::testing::readFile(sessionPath());
    // The exact text is compared, so key order, two-space indentation and the final newline are
    // part of the file format and cannot change unnoticed.
    EXPECT_EQ(file, "{\n  \"token\": \"fresh\",\n  \"email\": \"ann@example.test\",\n  \"instance_url\": \"" +
                        inst.base() + "\"\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(sessionPath().c_str(), &st), 0);
    // The mask drops the file type bits. 0600 lets only the owner read the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(logs.matching("[suite] central session saved for ann@example.test").empty());
    // The check request carried the new token.
    bool checked = false;
    for (const auto& req : inst.seen)
        if (req.path == "/api/auth/check") checked = req.cookie("authToken").value_or("") == "fresh";
    EXPECT_TRUE(checked);
}

TEST_F(HostedFixture, RenewedTokensRewriteTheFileAndDeletionsNeverSave) {
    saveSession("old");
    auto h = make();
    qv::testing::LogCapture logs;
    // An ordinary answer that deletes the cookie must not end the session; the held token stays.
    // Only the sign-out route, tested below, drops it.
    inst.fallback = {200, {{"Set-Cookie", "authToken=; Path=/; Max-Age=0"}}, "ok"};
    serve(*h, http::Request::make("GET", "/api/x"));
    EXPECT_EQ(h->Token(), "old");

    // There is no Max-Age here: a cookie with a value and no lifetime still counts as a renewal
    // and is written to disk.
    inst.fallback = {200, {{"Set-Cookie", "authToken=renewed; Path=/; HttpOnly"}}, "ok"};
    serve(*h, http::Request::make("GET", "/api/x"));
    EXPECT_EQ(h->Token(), "renewed");
    auto onDisk = suite::LoadSession(env);
    // Two checks in one: the load itself must succeed, and it must have found a record.
    ASSERT_TRUE(onDisk && *onDisk);
    EXPECT_EQ((*onDisk)->token, "renewed");
    EXPECT_EQ((*onDisk)->email, "ann@example.test");  // the held record's address stays
    EXPECT_FALSE(logs.matching("[suite] rotated session token persisted").empty());
}

TEST_F(HostedFixture, SignOutForgetsTheSessionBeforeForwarding) {
    saveSession("held");
    auto h = make();
    inst.byPath["/api/auth/logout"] = {200, {{"Set-Cookie", "authToken=; Path=/; Max-Age=0; HttpOnly"}}, "{}"};
    // The forwarded request must still carry the token although the session is gone afterwards.
    // The cookie therefore has to be taken from the session before that is dropped; the other
    // order would send the sign-out without it.
    serve(*h, http::Request::make("POST", "/api/auth/logout"));
    EXPECT_EQ(inst.last().cookie("authToken").value_or(""), "held");  // the server can revoke it
    EXPECT_FALSE(h->Session());
    EXPECT_FALSE(std::filesystem::exists(sessionPath()));
    EXPECT_EQ(h->Token(), "");
}

TEST_F(HostedFixture, RedirectsBecomeRelativeAndPagesForNavigations) {
    saveSession("held");
    auto h = make();
    // The instance's own address is cut from the front, leaving /mailbox/inbox?x=1, so the window
    // stays on its own origin and does not leave the proxy.
    inst.byPath["/go"] = {302, {{"Location", inst.base() + "/mailbox/inbox?x=1"}}, ""};
    inst.byPath["/home"] = {302, {{"Location", inst.base()}}, ""};
    // Begins with the base address as text but names another host, since the base is followed by a
    // dot and not by a path. It must stay absolute.
    inst.byPath["/away"] = {302, {{"Location", inst.base() + ".evil.test/x"}}, ""};

    auto w = serve(*h, page("/go"));
    EXPECT_EQ(w.status(), 200);
    const std::string body(w.body());
    EXPECT_NE(body.find("window.location.replace(\"/mailbox/inbox?x=1\")"), std::string::npos);
    EXPECT_FALSE(w.header().has("Location"));
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_NE(body.find(std::string(kBridgeScriptName)), std::string::npos);  // rewritten like any page
    EXPECT_NE(body.find("__qvBodyMirrorInstalled"), std::string::npos);

    w = serve(*h, fetchJSON("/go"));
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().get("Location"), "/mailbox/inbox?x=1");

    // Cutting the base from a Location equal to it leaves an empty string. With no target there is
    // no redirect page, so even a navigation gets the 302 with an empty Location.
    w = serve(*h, page("/home"));
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().get("Location"), "");

    w = serve(*h, fetchJSON("/away"));
    EXPECT_EQ(w.header().get("Location"), inst.base() + ".evil.test/x");
}

std::string gzipOf(std::string_view text) {
    z_stream zs{};
    // In zlib, adding 16 to the window bits selects the gzip wrapper instead of the zlib one,
    // which is what Content-Encoding: gzip means.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can reach, with 64 bytes to spare, so the
    // single deflate call with Z_FINISH completes. The string is cut to the real length
    // afterwards.
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    // The cast is needed because next_in is a non-const pointer by default; zlib only reads from
    // it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST_F(HostedFixture, HtmlPagesAreRewrittenAndGzipDecoded) {
    saveSession("held");
    const std::string html = "<html><head><title>t</title></head><body>var QV_DESKTOP = false;</body></html>";
    inst.byPath["/plain"] = {
        200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "max-age=60"}}, html};
    inst.byPath["/zipped"] = {
        200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "gzip"}}, gzipOf(html)};
    // Labelled gzip but holding plain text, so decoding has to fail.
    inst.byPath["/broken"] = {200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, "not gzip at all"};
    // Contains <head> inside JSON: a rewrite that looked at the text and not at the type would
    // damage it.
    inst.byPath["/data"] = {200, {{"Content-Type", "application/json"}}, "{\"t\":\"<head>\"}"};
    auto h = make("notes");
    qv::testing::LogCapture logs;

    for (const char* path : {"/plain", "/zipped"}) {
        auto w = serve(*h, page(path));
        const std::string body(w.body());
        EXPECT_NE(body.find("var QV_DESKTOP = true;"), std::string::npos) << path;
        // rfind with position 0 tests for a prefix. The start route must come directly after
        // <head>, ahead of the page's own content, so that it is set before later scripts run;
        // "/notes" follows from the application name given to make.
        EXPECT_EQ(body.rfind("<html><head><script>window.__qvSuiteStartRoute = \"/notes\";</script>\n", 0), 0u) << path;
        // The rewritten body is plain text, so the gzip label has to go or the web view would try
        // to decode it again.
        EXPECT_FALSE(w.header().has("Content-Encoding")) << path;
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    }
    auto w = serve(*h, page("/broken"));
    // On a failed decode the body and its label stay together exactly as the instance sent them,
    // and no rewrite is tried.
    EXPECT_EQ(w.body(), "not gzip at all");
    EXPECT_EQ(w.header().get("Content-Encoding"), "gzip");
    EXPECT_FALSE(logs.matching("[suite] gzip decode failed: gunzip: ").empty());
    EXPECT_FALSE(logs.matching("— passing through").empty());

    w = serve(*h, fetchJSON("/data"));
    EXPECT_EQ(w.body(), "{\"t\":\"<head>\"}");
}

// A page load the instance cannot answer shows the window's own page (the address, the cause in
// plain words, "Try again"); a script's request keeps the bare 502.
TEST_F(HostedFixture, AnUnreachableInstanceShowsWhyForPageLoadsOnly) {
    // Nothing listens on this port, so the connection fails without any wait for a timeout.
    const std::string gone = "http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort());
    auto h = make("mail", "", gone);
    auto w = serve(*h, page("/x"));
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    const std::string body(w.body());
    // The address is looked for between ">" and "<", which shows that it stands as text of an
    // element and not merely inside an attribute.
    for (const std::string& text :
         {std::string("Can’t reach your Quorvane instance"), ">" + gone + "<",
          std::string("Nothing answered at this address: the server may be stopped, or the address may be wrong."),
          std::string(">Try again</button>")})
        EXPECT_NE(body.find(text), std::string::npos) << text;
    EXPECT_EQ(body.find("Change address"), std::string::npos) << "no change offered without the window's hook";
    EXPECT_EQ(body.find("Couldn't connect"), std::string::npos) << "the library's text stays in the log";

    w = serve(*h, fetchJSON("/api/counts"));
    EXPECT_EQ(w.status(), 502);
    // The status alone tells the script; a page of HTML would only confuse code that expects JSON.
    EXPECT_TRUE(w.body().empty());
}

// A part of a page that cannot be loaded (a folder's list, a poll) after the page was shown:
// the window loads the page it shows again, which brings the page above while the instance is
// away, instead of keeping a stale list. The same for a gateway's 502/503/504.
TEST_F(HostedFixture, APartOfAPageThatFailsLoadsThePageAgain) {
    // Imitates an htmx request. HX-Current-URL names the page on screen, and an empty current
    // leaves the header out.
    auto fragment = [](std::string_view target, std::string current) {
        http::Request r = http::Request::make("GET", target);
        r.headers.set("HX-Request", "true");
        if (!current.empty()) r.headers.set("HX-Current-URL", current);
        return r;
    };
    const std::string gone = "http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort());
    auto h = make("mail", "", gone);
    struct Case {
        std::string current, redirect;
    } cases[] = {
        {"app://mail/mailbox/ann@example.test/inbox?page=2#top", "/mailbox/ann@example.test/inbox?page=2"},
        {"", "/"},
        {"app://mail//evil.example/x", "/"},
        {"app://mail", "/"},
    };
    for (const Case& c : cases) {
        // The fragment asked for is sent, but the redirect must name the page on screen, the
        // inbox. Going to the fragment's own address would load a part as if it were a page.
        auto w = serve(*h, fragment("/mailbox/ann@example.test/sent", c.current));
        EXPECT_EQ(w.status(), 502) << c.current;
        EXPECT_EQ(w.header().get("HX-Redirect"), c.redirect) << c.current;
    }
    EXPECT_FALSE(serve(*h, fetchJSON("/api/counts")).header().has("HX-Redirect")) << "scripts' own requests";

    auto up = make();
    // Here the instance does answer. Its status is passed on in each case, and only the gateway
    // codes gain the HX-Redirect header, which makes htmx load the page anew.
    for (int status : {502, 503, 504, 500}) {
        inst.fallback = Answer{status, {}, "gateway"};
        auto w = serve(*up, fragment("/mailbox/ann@example.test/sent", "app://mail/mailbox/ann@example.test/inbox"));
        EXPECT_EQ(w.status(), status);
        EXPECT_EQ(w.header().has("HX-Redirect"), status != 500) << status << ": the instance's own 500 is its own";
    }
}

// A 5xx answer to a page load: the window's page while no page of the instance was shown yet,
// and for a gateway's 502/503/504 at any time; afterwards an instance's own 500 page passes.
TEST_F(HostedFixture, ServerErrorsOfPageLoads) {
    auto h = make();
    // One handler takes all steps, so their order matters. The first 500 and the 503 come before
    // any page was shown and get the window's page. The 200 changes that, so the next 500 passes
    // as sent. 502 and 504 are replaced even then, while 404 is no 5xx and passes.
    const struct {
        int status;
        bool ours;
    } steps[] = {{500, true}, {503, true}, {200, false}, {500, false}, {502, true}, {504, true}, {404, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        inst.fallback = Answer{step.status, {{"Content-Type", "text/plain; charset=utf-8"}}, "instance text"};
        auto w = serve(*h, page("/mailbox/ann@example.test/inbox"));
        // The window's page replaces the body only; the status stays that of the instance.
        EXPECT_EQ(w.status(), step.status);
        const std::string body(w.body());
        EXPECT_EQ(body.find("Your Quorvane instance is having trouble") != std::string::npos, step.ours) << body;
        if (step.ours) {
            EXPECT_NE(body.find("It answered with an error (status " + std::to_string(step.status) + ")."),
                      std::string::npos);
            EXPECT_NE(body.find(">" + inst.base() + "<"), std::string::npos);
        } else {
            EXPECT_EQ(body, "instance text");
        }
    }
    inst.fallback = Answer{500, {}, "instance text"};
    // Asked after a page has been shown and by a script, so the body must come through untouched.
    EXPECT_EQ(serve(*h, fetchJSON("/api/x")).body(), "instance text") << "scripts see the instance's answer";
}

// With the window's hook, the page offers "Change address": the chooser's address form, whose
// choice is probed, saved, forgets the old instance's session and moves the window.
TEST_F(HostedFixture, ChangeAddressOpensTheFormAndMovesTheWindow) {
    const std::string gone = "http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort());
    saveSession("old-instance-token");
    auto h = make("mail", "", gone);
    std::vector<std::string> moved;
    // Registering the hook is what makes the handler offer the button and answer the two paths
    // below itself. The vector records each call, so a repeated call would be noticed too.
    h->onAddressChange([&](const std::string& address) { moved.push_back(address); });

    const std::string body(serve(*h, page("/")).body());
    EXPECT_NE(body.find(R"(id="change-address" class="secondary" data-href="/_suite/address">Change address</button>)"),
              std::string::npos)
        << body;

    auto form = serve(*h, page("/_suite/address"));
    EXPECT_EQ(form.status(), 200);
    // The form learns its state from this object: the current address to prefill, no error yet,
    // and "/" as the place to go afterwards.
    EXPECT_NE(
        std::string(form.body())
            .find(R"(window.__qvChooser = {"address":")" + gone + R"(","error":"","changeAddress":true,"next":"/"};)"),
        std::string::npos);

    auto choose = [&](const std::string& json) {
        http::Request r = http::Request::make("POST", "/api/suite/choose");
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(json);
        return serve(*h, std::move(r));
    };
    // The form changes only the address of a hosted instance, so local mode is refused here.
    // Errors come as one JSON object with a newline at the end.
    EXPECT_EQ(choose(R"({"mode":"local"})").body(), "{\"error\":\"Unknown mode\"}\n");
    EXPECT_EQ(choose(R"({"mode":"hosted","instance_url":"ftp://files.example.test"})").body(),
              "{\"error\":\"Only http:// and https:// addresses can be used, not ftp://\"}\n");
    // A refused choice must have no effect: the hook stays silent and no instance is contacted.
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(inst.count(), 0u) << "the form and its route are the window's own";

    // The chosen address is probed before it is accepted, so the recorder must answer the version
    // route with a version and not with its default "ok".
    inst.byPath["/api/version"] = Answer{200, {}, R"({"version":"1.5.0"})"};
    auto w = choose(R"({"mode":"hosted","instance_url":")" + inst.base() + R"("})");
    EXPECT_EQ(w.status(), 200) << w.body();
    // Exactly one call, with the new address.
    EXPECT_EQ(moved, std::vector<std::string>{inst.base()});
    // Compared as parsed JSON, so only the values under "connection" count and not the layout of
    // the file.
    EXPECT_EQ(nlohmann::json::parse(qv::testing::readFile(tmp.file("suite") + "/suite.json"))["connection"],
              nlohmann::json({{"mode", "hosted"}, {"instance_url", inst.base()}}));
    EXPECT_EQ(h->Token(), "") << "the old instance's token never reaches the new one";
    EXPECT_FALSE(std::filesystem::exists(sessionPath()));
}

// Without the hook (local mode) the two paths are the instance's like any other.
TEST_F(HostedFixture, WithoutTheHookTheFormsPathsAreForwarded) {
    auto h = make();
    serve(*h, page("/_suite/address"));
    serve(*h, http::Request::make("POST", "/api/suite/choose"));
    // Both requests must reach the instance; without the hook the handler claims neither path.
    EXPECT_EQ(inst.count(), 2u);
}

TEST_F(HostedFixture, TheInstancePathAndQueryAreJoined) {
    // The trailing slash and the query are left out of BaseURL. For a request the paths join with
    // one slash, "/suite" and "/api/x" giving /suite/api/x, and the address's own query comes
    // first: tenant=a&y=2.
    auto h = make("mail", "", inst.base() + "/suite/?tenant=a");
    EXPECT_EQ(h->BaseURL(), inst.base() + "/suite");
    serve(*h, http::Request::make("GET", "/api/x?y=2"));
    EXPECT_EQ(inst.last().path, "/suite/api/x");
    EXPECT_EQ(inst.last().rawQuery, "tenant=a&y=2");
    // Host must name the instance and not the window's own origin, since a server may choose its
    // site by it.
    EXPECT_EQ(inst.last().headers.get("Host"), "127.0.0.1:" + std::to_string(inst.port));
}

TEST_F(HostedFixture, AddressesWithoutSchemeAreHttps) {
    auto h = make("mail", "", "mail.example.test");
    EXPECT_EQ(h->BaseURL(), "https://mail.example.test");
    Handler::Options o;
    o.env = env;
    EXPECT_FALSE(Handler::NewHandlerWithCoreToken("http://", "mail", "", o));
}

TEST(InstanceAddress, OnlyAddressesWithAHostMakeAProxy) {
    const struct {
        const char* address;
        const char* error;  // empty: usable
    } cases[] = {
        {"https://mail.example.test", ""},
        {"mail.example.test", ""},
        {"http://127.0.0.1:8080/suite", ""},
        {"", "instance address: no host: \"\""},
        {"http://", "instance address: no host: \"http://\""},
        {"https://exa mple.test", "instance address: "},
        {"HTTPS://mail.example.test", ""},
        {"ftp://files.example.test", "instance address: Only http:// and https:// addresses can be used, not ftp://"},
        {"File:///etc/passwd", "instance address: Only http:// and https:// addresses can be used, not file://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Status st = CheckInstanceAddress(c.address);
        // An empty expected text stands for a usable address.
        if (*c.error == 0) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
        }
    }
}

TEST_F(HostedFixture, TheCoreTokenGoesOnlyToTheLocalCore) {
    localcore::Info core;
    core.port = inst.port;
    core.token = "core-secret";
    const std::string p = std::to_string(inst.port);
    struct Case {
        std::string url;
        bool gets;
    } cases[] = {
        {"http://127.0.0.1:" + p, true},
        {"http://127.0.0.1:" + p + "/", true},
        {"https://127.0.0.1:" + p, false},
        {"http://127.0.0.1:" + std::to_string(inst.port == 65535 ? 1 : inst.port + 1), false},
        {"http://127.0.0.1.evil.test:" + p, false},
        {"http://127.0.0.1:" + p + "@evil.test", false},
        {"http://localhost:" + p, false},
        {"HTTP://127.0.0.1:" + p, false},
        {"http://127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CoreTokenFor(c.url, core), c.gets ? "core-secret" : "") << c.url;
    // A default Info describes no running core, so an address with port 0 must not count as a
    // match.
    localcore::Info none;
    EXPECT_EQ(CoreTokenFor("http://127.0.0.1:0", none), "");

    // What the instance sees: the token on the local core, never elsewhere; the request's own
    // X-Core-Token is never passed on.
    Instance other;
    for (const auto& [url, inst2] :
         std::vector<std::pair<std::string, Instance*>>{{inst.base(), &inst}, {other.base(), &other}}) {
        // The token is chosen for each address from the same core, so the first handler gets
        // "core-secret" and the second an empty string.
        auto h = make("mail", CoreTokenFor(url, core), url);
        http::Request r = http::Request::make("GET", "/api/x");
        // The client's value must vanish in both cases: replaced by the real token on the core,
        // removed for the other instance.
        r.headers.set("X-Core-Token", "forged");
        serve(*h, r);
        ASSERT_GE(inst2->count(), 1u);
        EXPECT_EQ(inst2->last().headers.get("X-Core-Token"), inst2 == &inst ? "core-secret" : "") << url;
    }
}

TEST(BridgePayload, EventsBecomePagePayloads) {
    struct Case {
        const char* data;
        const char* want;
    } cases[] = {
        {"", R"({"data":null,"email":""})"},
        {R"({"id":1,"email":"  ann@example.test "})",
         R"({"data":{"id":1,"email":"  ann@example.test "},"email":"ann@example.test"})"},
        {R"({"z":1,"a":"<b>&"})", R"({"data":{"z":1,"a":"\u003cb\u003e\u0026"},"email":""})"},
        {R"({"email":5})", R"({"data":{"email":5},"email":""})"},
        {"[1,2]", R"({"data":[1,2],"email":""})"},
        {"not json", R"({"email":"","data":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(BridgePayload("new_message", c.data), c.want) << c.data;
}

}  // namespace
}  // namespace qv::desktop::hosted::proxy_test::hosted_handler_test
