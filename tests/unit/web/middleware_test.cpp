/*
 * Runs the header, cache and cross-origin layers without a server: a handler is wrapped in the
 * layer under test and called with a made-up request, and the writer it leaves behind is
 * inspected. The innermost handler writes the body "inner", so that body shows a request got
 * through, while a refusal shows as a 403 with an error body. The layers are tested alone first
 * and then stacked by outerChain, where order matters because a refusal must still carry the
 * headers of the layers around it. The host helpers get small tables of their own.
 */
#include <gtest/gtest.h>

#include "http/reply.hpp"
#include "web/middleware/chain.hpp"
#include "web/middleware/no_cache.hpp"
#include "web/middleware/origin_check.hpp"
#include "web/middleware/security_headers.hpp"

namespace qv::web::middleware_test {
namespace {

using http::Request;
using http::ResponseWriter;

// Sets neither a header nor a status, so the headers a test finds come from the layers wrapped
// around it.
http::Handler ok() {
    return [](Request&, ResponseWriter& w) { w.write("inner"); };
}

// The request is taken by value because handlers want a modifiable reference and callers pass
// temporaries. The writer starts empty, so a test that needs headers already in place has to call
// the handler itself.
ResponseWriter run(const http::Handler& h, Request r) {
    ResponseWriter w;
    h(r, w);
    return w;
}

TEST(SecurityHeaders, ExactPolicyInOrderAndHstsOnlyForHttps) {
    // The length catches a lost or doubled character in the constant; an edit that keeps 251
    // characters is caught by the full text compared below.
    EXPECT_EQ(kContentSecurityPolicy.size(), 251u);
    auto plain = run(securityHeaders(false, ok()), Request::make("GET", "/"));
    std::vector<std::string> names;
    for (const auto& f : plain.header().fields()) names.push_back(f.name);
    // Comparing the whole list of names fails on an extra, a missing or a moved header alike,
    // which separate lookups would not.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Security-Policy", "X-Frame-Options", "Referrer-Policy",
                                               "X-Content-Type-Options"}));
    EXPECT_EQ(
        plain.header().get("Content-Security-Policy"),
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data: blob: https: http:; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
        "form-action 'self'; frame-ancestors 'none'");

    auto secure = run(securityHeaders(true, ok()), Request::make("GET", "/"));
    EXPECT_EQ(secure.header().get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    // Index 2 is the place Referrer-Policy holds in the plain case, so this header goes into the
    // middle of the list and is not appended.
    EXPECT_EQ(secure.header().fields()[2].name, "Strict-Transport-Security");

    // An inner handler may replace any of them.
    auto replaced = run(
        securityHeaders(false, [](Request&, ResponseWriter& w) { w.header().set("X-Frame-Options", "SAMEORIGIN"); }),
        Request::make("GET", "/"));
    // This holds only because the layer sets its headers before it calls the inner handler; set
    // afterwards, DENY would overwrite the inner value.
    EXPECT_EQ(replaced.header().get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(SecurityHeaders, HttpsIsDecidedFromTheConfiguredOrigin) {
    config::Config cfg;
    for (auto [origin, hsts] : std::vector<std::pair<std::string, bool>>{
             {"https://mail.example", true}, {"http://localhost:5174", false}, {"HTTPS://mail.example", false}}) {
        cfg.Origin = origin;
        auto w = run(outerChain(cfg, ok()), Request::make("GET", "/"));
        EXPECT_EQ(w.header().has("Strict-Transport-Security"), hsts) << origin;
    }
}

TEST(NoCache, DefaultOnlyWhenNothingIsSet) {
    auto w = run(noCacheHTML(ok()), Request::make("GET", "/"));
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");

    // The value has to be there before the layer runs, so the test prepares its own writer instead
    // of using run().
    ResponseWriter preset;
    preset.header().set("Cache-Control", "private");
    Request r = Request::make("GET", "/");
    noCacheHTML(ok())(r, preset);
    EXPECT_EQ(preset.header().get("Cache-Control"), "private");

    // A header that is present but empty counts as not set, so a check for mere presence in the
    // layer would fail here.
    ResponseWriter empty;
    empty.header().set("Cache-Control", "");
    noCacheHTML(ok())(r, empty);
    EXPECT_EQ(empty.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");

    // The default is in place before the inner handler runs, and a handler that sets its own value
    // replaces it.
    auto replaced = run(noCacheHTML([](Request&, ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }),
                        Request::make("GET", "/"));
    EXPECT_EQ(replaced.header().get("Cache-Control"), "no-store");
}

TEST(OriginCheck, Table) {
    const std::string shell(kShellOriginHost);
    struct Case {
        const char* name;
        std::string method;
        std::string host;
        std::vector<std::pair<std::string, std::string>> headers;
        bool passes;
    } cases[] = {
        {"GET foreign",
         "GET",
         "mail.example",
         {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"HEAD foreign", "HEAD", "mail.example", {{"Origin", "https://evil.example"}}, true},
        {"OPTIONS foreign", "OPTIONS", "mail.example", {{"Origin", "https://evil.example"}}, true},
        {"lower-case post", "post", "mail.example", {{"Origin", "https://evil.example"}}, true},
        {"POST no headers", "POST", "mail.example", {}, true},
        {"POST fetch none", "POST", "mail.example", {{"Sec-Fetch-Site", "none"}}, true},
        {"POST same-origin-ancestors", "POST", "mail.example", {{"Sec-Fetch-Site", "same-origin-ancestors"}}, true},
        {"POST cross-site", "POST", "mail.example", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"POST same-site", "POST", "mail.example", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"POST matching origin but same-site",
         "POST",
         "mail.example",
         {{"Origin", "https://mail.example"}, {"Sec-Fetch-Site", "same-site"}},
         false},
        {"POST matching origin", "POST", "mail.example", {{"Origin", "https://mail.example"}}, true},
        {"POST null origin", "POST", "mail.example", {{"Origin", "null"}}, false},
        {"POST unparsable origin", "POST", "mail.example", {{"Origin", "http://[::1"}}, false},
        {"POST origin port 80, host without", "POST", "example", {{"Origin", "https://example:80"}}, true},
        {"POST origin without port, host :443", "POST", "example:443", {{"Origin", "http://Example"}}, true},
        {"POST other port", "POST", "example", {{"Origin", "http://example:8080"}}, false},
        {"PUT foreign", "PUT", "mail.example", {{"Origin", "https://evil.example"}}, false},
        {"PATCH foreign", "PATCH", "mail.example", {{"Origin", "https://evil.example"}}, false},
        {"DELETE foreign", "DELETE", "mail.example", {{"Origin", "https://evil.example"}}, false},
        {"app shell header",
         "POST",
         "mail.example",
         {{"X-QV-App", "x"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"empty app shell header", "POST", "mail.example", {{"X-QV-App", ""}, {"Origin", "null"}}, false},
        {"shell origin",
         "POST",
         "mail.example",
         {{"Origin", "app://" + shell}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"shell origin :443",
         "POST",
         "mail.example",
         {{"Origin", "https://" + shell + ":443"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"shell origin other port", "POST", "mail.example", {{"Origin", "http://" + shell + ":9000"}}, false},
    };
    for (const auto& c : cases) {
        // The third argument is the host the Origin is compared with. Setting a header to "" still
        // sends it, which is what lets the "empty app shell header" row show that presence alone
        // is not enough.
        Request r = Request::make(c.method, "/api/x", c.host);
        for (const auto& [k, v] : c.headers) r.headers.set(k, v);
        auto w = run(OriginCheck(ok()), std::move(r));
        if (c.passes) {
            EXPECT_EQ(w.body(), "inner") << c.name;
        } else {
            // The refusal is JSON text sent as text/plain, and its closing newline is part of the
            // expected bytes.
            EXPECT_EQ(w.status(), 403) << c.name;
            EXPECT_EQ(w.body(), "{\"error\":\"cross-origin request rejected\"}\n") << c.name;
            EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff") << c.name;
        }
    }
}

TEST(OriginCheck, HostHelpers) {
    // Brackets stay part of the host, and colons inside them do not start a port: "[::1]:443"
    // gives "[::1]" and "443", while "[::1]" gives an empty port. A trailing colon without digits
    // is dropped.
    struct Split {
        const char* in;
        const char* host;
        const char* port;
    } splits[] = {
        {"example.com", "example.com", ""},
        {"example.com:8080", "example.com", "8080"},
        {"example.com:", "example.com", ""},
        {"[::1]:443", "[::1]", "443"},
        {"[::1]", "[::1]", ""},
        {"[fe80::1%25eth0]", "[fe80::1%25eth0]", ""},
    };
    for (const auto& s : splits) {
        auto [h, p] = splitHostPort(s.in);
        EXPECT_EQ(h, s.host) << s.in;
        EXPECT_EQ(p, s.port) << s.in;
    }
    // The comparison ignores case and lets a missing port stand for 80 or 443, so it is not
    // transitive: "example:80" equals "example" and "example" equals "example:443", yet
    // "example:80" and "example:443" differ. It must not be used as a key for grouping hosts.
    struct Eq {
        const char* a;
        const char* b;
        bool equal;
    } eqs[] = {
        {"Example.COM", "example.com", true}, {"example:80", "example", true},    {"example", "example:443", true},
        {"example:80", "example:443", false}, {"example:8080", "example", false}, {"a:1", "a:1", true},
        {"[::1]:80", "[::1]", true},          {"other", "example", false},
    };
    for (const auto& e : eqs) EXPECT_EQ(equalHost(e.a, e.b), e.equal) << e.a << " vs " << e.b;
    // An Origin that yields no host never matches, not even a Host with the same text or an empty
    // one. User info is left out of the comparison, so the last origin is compared as
    // "mail.example:80".
    EXPECT_FALSE(originMatchesHost("null", "null"));
    EXPECT_FALSE(originMatchesHost("http://", ""));
    EXPECT_TRUE(originMatchesHost("http://user:pw@mail.example:80", "mail.example"));
}

TEST(OuterChain, OrderIsHeadersThenNoCacheThenOriginCheck) {
    // A refusal of the innermost layer still carries what the outer two set.
    auto h = outerChain(true, ok());
    Request r = Request::make("DELETE", "/x", "mail.example");
    r.headers.set("Origin", "https://evil.example");
    auto w = run(h, std::move(r));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(w.header().get("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_TRUE(w.header().has("Strict-Transport-Security"));

    // The same headers can be had as a plain set, without running a handler; the argument decides
    // on Strict-Transport-Security as it does for the chain.
    auto errorHeaders = serverErrorHeaders(false);
    EXPECT_EQ(errorHeaders.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(errorHeaders.get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_FALSE(errorHeaders.has("Strict-Transport-Security"));
}

}  // namespace
}  // namespace qv::web::middleware_test
