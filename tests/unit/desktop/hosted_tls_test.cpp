// A hosted instance over https, behind a loopback TLS front with a test CA: the proxy and the
// event-stream client reach it when the CA is trusted and refuse it otherwise, and an https
// address on the core's port never gets the core token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "support/h2_server.hpp"
#include "support/test_env.hpp"

namespace qv::desktop::hosted::tls_test::hosted_tls_test {
namespace {

// Runs a real TLS server inside the test process and points either the proxy handler or the
// event-stream client at its https address. The server answers by path with fixed replies and
// records each request, so the tests check both what came out of the client and what reached the
// other side. Trust hangs on an environment variable: tests that must connect hold a TrustedCA
// from before the client is made until the end, and the refusal test leaves it out.
std::string gzipOf(std::string_view text) {
    z_stream zs{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own, which
    // is what a content-encoding of gzip promises.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after deflateInit2 because it depends on the chosen settings; with
    // room for the worst case, a single deflate call with Z_FINISH can end the stream.
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// SSL_CERT_FILE for the life of the test, as a user with a private CA sets it.
struct TrustedCA {
    // The final 1 replaces a value already set. The destructor removes the variable even when an
    // ASSERT leaves the test early, so the next test does not inherit the CA.
    explicit TrustedCA(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustedCA() { ::unsetenv("SSL_CERT_FILE"); }
};

struct HostedTLS : ::testing::Test {
    qv::testing::TempDir tmp;
    qv::testing::H2TestServer server{[](const qv::testing::H2Request& r) -> qv::testing::H2Reply {
        if (r.path == "/page")
            return {200,
                    gzipOf("<html><head></head><body>var QV_DESKTOP = false;</body></html>"),
                    {{"content-type", "text/html; charset=utf-8"}, {"content-encoding", "gzip"}}};
        if (r.path == "/go")
            return {302,
                    "",
                    {{"location", "https://127.0.0.1:" + r.authority.substr(r.authority.find(':') + 1) + "/inbox"}}};
        if (r.path == "/api/events?mailbox=inbox")
            return {200,
                    "retry: 3000\n\nevent: new_message\ndata: {\"id\":7}\n\n",
                    {{"content-type", "text/event-stream"}}};
        return {200, "ok", {{"content-type", "text/plain"}}};
    }};
    std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

    // The suite folder is placed under the temporary directory, so the handler does not work from
    // the user's own settings. The result is dereferenced right after the check, so it has to hold
    // a handler.
    std::unique_ptr<Handler> make(std::string coreToken = {}) {
        Handler::Options o;
        o.env = config::mapEnv({{"QV_SUITE_DIR", tmp.file("suite")}});
        auto h = Handler::NewHandlerWithCoreToken(base(), "mail", std::move(coreToken), o);
        EXPECT_TRUE(h);
        return std::move(*h);
    }
    // Calls the handler directly, with the headers a browser sends when it opens a page, so the
    // request counts as a navigation rather than a script's fetch.
    static http::ResponseWriter get(Handler& h, std::string_view target) {
        http::Request r = http::Request::make("GET", target);
        r.headers.set("Accept", "text/html");
        r.headers.set("Sec-Fetch-Dest", "document");
        http::ResponseWriter w;
        h.ServeHTTP(r, w);
        return w;
    }
};

TEST_F(HostedTLS, PagesAndRedirectsOfAnHttpsInstance) {
    TrustedCA ca(server.caFile());
    localcore::Info core;
    // The core record names the very port the https server listens on, so the scheme is what tells
    // the instance's address from the core's.
    core.port = server.port();
    core.token = "core-secret";
    auto h = make(CoreTokenFor(base(), core));
    auto w = get(*h, "/page");
    ASSERT_EQ(w.status(), 200) << w.body();
    // The server sent false inside a gzip body. Finding true here means the page was unpacked and
    // rewritten, and the encoding header must then be gone or a browser would try to unpack plain
    // text.
    EXPECT_NE(std::string(w.body()).find("var QV_DESKTOP = true;"), std::string::npos);
    EXPECT_FALSE(w.header().has("Content-Encoding"));
    w = get(*h, "/go");
    EXPECT_EQ(w.status(), 200);
    // The 302 comes back as a 200 page whose script moves the window, with the address cut down to
    // its path so that the window stays on the proxy.
    EXPECT_NE(std::string(w.body()).find("window.location.replace(\"/inbox\")"), std::string::npos);
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("x-core-token"), "") << r.path;
}

TEST_F(HostedTLS, AnUntrustedCertificateIsRefused) {
    auto h = make();
    EXPECT_EQ(get(*h, "/page").status(), 502);
    // The connection ended in the handshake: a 502 alone could also follow a request that had been
    // sent.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HostedTLS, TheEventStreamReadsAnHttpsInstance) {
    TrustedCA ca(server.caFile());
    SSEClient client(
        base(), [] { return std::string("tok"); }, "");
    // The callback that takes the delay stops the client and returns false, so Run returns after
    // one stream instead of connecting again.
    client.setTiming({{}, [&](std::chrono::milliseconds) {
                          client.Stop();
                          return false;
                      }});
    std::vector<std::pair<std::string, std::string>> got;
    client.Run([&](const std::string& t, const std::string& d) { got.emplace_back(t, d); });
    ASSERT_EQ(got.size(), 2u);
    // The server's stream holds only new_message, so the connected event with empty data comes
    // from the client itself.
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"connected", ""}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"new_message", "{\"id\":7}"}));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("cookie"), "authToken=tok");
}

}  // namespace
}  // namespace qv::desktop::hosted::tls_test::hosted_tls_test
