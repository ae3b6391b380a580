// The outer handler chain, the route table and the embedded static assets behind the real
// server, as a browser meets them.
#include <gtest/gtest.h>

#include "http/cache_static.hpp"
#include "http/server.hpp"
#include "test_client.hpp"
#include "web/assets.hpp"
#include "web/middleware/chain.hpp"
#include "web/middleware/security_headers.hpp"

namespace qv::web::web_chain_test {
namespace {

using qv::testing::fetch;
using qv::testing::RawResponse;
using qv::testing::TestClient;

// Gives each test its own router and a server started on it, while the asset version is worked out
// once for the whole suite. Tests talk to the server over a loopback socket, so redirects,
// refusals and parse errors are checked as they leave the wire.
class WebChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { version = new std::string(assets::AssetVersion()); }
    static void TearDownTestSuite() { delete version; }

    // Routes go in before the server starts, so no request can meet a half-filled table. A failed
    // ASSERT here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(assets::RegisterRoutes(router, *version).ok());
        ASSERT_TRUE(
            router.handle("/mailbox/", [](http::Request&, http::ResponseWriter& w) { w.write("mailbox"); }).ok());
        // Echoes the request method, which lets a test tell from the body that a request got
        // through the chain to the handler.
        ASSERT_TRUE(
            router.handle("/api/thing", [](http::Request& r, http::ResponseWriter& w) { w.write(r.method); }).ok());
        http::ServerOptions o;
        // The lambda holds this fixture and reads router on requests, so both must outlive the
        // server.
        o.routeOptions = [this](const http::Request& r) { return router.optionsFor(r); };
        // Replies the server writes before any handler runs take their headers from here. The same
        // false goes to outerChain below, so both kinds of reply are built with one setting.
        o.errorHeaders = serverErrorHeaders(false);
        server = std::make_unique<http::Server>(o, outerChain(false, router.handler()));
        auto p = server->start();
        ASSERT_TRUE(p.ok());
        port = *p;
    }

    RawResponse get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return fetch(port, "GET", target, headers);
    }
    RawResponse post(std::string_view target, std::vector<std::pair<std::string, std::string>> headers) {
        return fetch(port, "POST", target, headers, "{}");
    }
    // Includes the port because an origin is scheme, host and port together; without it the
    // same-origin case would not match.
    std::string hostWithPort() const { return "127.0.0.1:" + std::to_string(port); }

    // An absent header reads as "", so a missing one fails its comparison too. The EXPECT macros
    // report every mismatch, and what names the reply concerned.
    static void expectSecurityHeaders(const RawResponse& r, const std::string& what) {
        EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy) << what;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
        EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
        EXPECT_FALSE(r.has("Strict-Transport-Security")) << what << ": not an https origin";
    }

    static std::string* version;
    // Declared before server, and so destroyed after it: the running server still reaches the
    // router through its handler and routeOptions.
    http::Router router;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
};
std::string* WebChain::version = nullptr;

TEST_F(WebChain, RouterRedirectsAndNotFoundCarryTheOuterHeaders) {
    // The missing slash is added to the path, and the query has to survive unchanged behind it.
    auto slash = get("/mailbox?x=1&y=two");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.header("Location"), "/mailbox/?x=1&y=two");
    expectSecurityHeaders(slash, "subtree redirect");

    auto clean = get("/a/./b");
    EXPECT_EQ(clean.status, 301);
    EXPECT_EQ(clean.header("Location"), "/a/b");

    auto missing = get("/favicon.ico");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    expectSecurityHeaders(missing, "404");
}

// Shows which header combinations let a request reach the handler. A GET with a foreign Origin
// passes, as does a POST with neither Origin nor Sec-Fetch-Site. Origin "null" is refused on a
// plain POST, but accepted once X-QV-App: 1 comes with it.
TEST_F(WebChain, CrossOriginWritesAreRefused) {
    const std::string refusal = "{\"error\":\"cross-origin request rejected\"}\n";
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"POST Origin null", "POST", {{"Origin", "null"}}, 403},
        {"POST same-site", "POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"DELETE cross-site", "DELETE", {{"Origin", "https://evil.example"}}, 403},
        {"GET foreign origin", "GET", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
        {"POST same origin",
         "POST",
         {{"Origin", "http://" + hostWithPort()}, {"Host", hostWithPort()}, {"Sec-Fetch-Site", "same-origin"}},
         200},
        {"POST script without headers", "POST", {}, 200},
        {"POST from the app shell", "POST", {{"X-QV-App", "1"}, {"Origin", "null"}}, 200},
    };
    for (const auto& c : cases) {
        auto r = fetch(port, c.method, "/api/thing", c.headers, c.method == "GET" ? "" : "{}");
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 403) {
            // The refusal is JSON text, yet goes out as text/plain; both are compared exactly,
            // down to the final newline.
            EXPECT_EQ(r.body, refusal) << c.name;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.name;
            expectSecurityHeaders(r, c.name);
        } else {
            // The echoed method proves that the handler ran, which a bare 200 would not.
            EXPECT_EQ(r.body, c.method) << c.name;
        }
    }
}

TEST_F(WebChain, StaticAssetsAreCachedForADayUnderTheAssetVersion) {
    const std::string etag = "\"qv-" + *version + "\"";
    // The non-matching tag used further down has the same sixteen-character shape, so it differs
    // from the real one in value and not in form.
    ASSERT_EQ(version->size(), 16u);

    auto htmx = get("/static/js/htmx.min.js");
    ASSERT_EQ(htmx.status, 200);
    EXPECT_EQ(htmx.header("ETag"), etag);
    EXPECT_EQ(htmx.header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(htmx.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(htmx.body.find("version:\"2.0.4\""), std::string::npos) << "htmx 2.0.4 is embedded";
    expectSecurityHeaders(htmx, "static file");

    auto marked = get("/static/js/marked.min.js");
    EXPECT_NE(marked.body.find("marked v12.0.2"), std::string::npos);
    auto css = get("/static/css/tailwind.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");

    // If-None-Match compares weakly and takes a list, so the plain tag, its W/ form and a list
    // containing it must each give 304. That reply has no body but repeats ETag and Cache-Control.
    for (std::string inm : {etag, "W/" + etag, "\"other\", " + etag}) {
        auto r = get("/static/js/htmx.min.js", {{"If-None-Match", inm}});
        EXPECT_EQ(r.status, 304) << inm;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("ETag"), etag);
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=86400");
    }
    EXPECT_EQ(get("/static/js/htmx.min.js", {{"If-None-Match", "\"qv-0000000000000000\""}}).status, 200);

    // Range ends are inclusive: 0-9 is ten bytes, hence substr(0, 10). The number after the slash
    // is the size of the whole file.
    auto part = get("/static/js/htmx.min.js", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, htmx.body.substr(0, 10));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(htmx.body.size()));

    auto missing = get("/static/js/nope.js");
    EXPECT_EQ(missing.status, 404);
    // With the day-long Cache-Control of a found asset, a browser could go on treating the file as
    // missing after it appears.
    for (const char* h : {"Cache-Control", "ETag", "Last-Modified"}) EXPECT_FALSE(missing.has(h)) << h;
    expectSecurityHeaders(missing, "static 404");

    EXPECT_EQ(get("/static").header("Location"), "/static/");
}

TEST_F(WebChain, AssetVersionEndpointIsNeverCached) {
    for (const char* method : {"GET", "POST"}) {
        auto r = fetch(port, method, "/api/asset-version");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "{\"version\":\"" + *version + "\"}") << method;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // Exactly "no-store", and not the longer value the router's 404 carries: the endpoint's
        // own header has to win.
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
}

TEST_F(WebChain, RepliesWrittenBeforeTheChainStillCarryItsHeaders) {
    TestClient c(port);
    // Sent raw, since request() would build a well-formed request line. The parser rejects this
    // one before the chain is entered, so the headers checked below can come only from
    // errorHeaders in SetUp.
    ASSERT_TRUE(c.send("NOT A REQUEST\r\n\r\n"));
    auto r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
}

}  // namespace
}  // namespace qv::web::web_chain_test
