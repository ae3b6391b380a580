#include <gtest/gtest.h>

#include "http/reply.hpp"
#include "http/router.hpp"

namespace qv::http::router_test {
namespace {

Handler tag(std::string name) {
    return [name](Request&, ResponseWriter& w) { w.write(name); };
}

Request req(std::string method, std::string_view target) {
    Request r = Request::make(std::move(method), target);
    EXPECT_FALSE(r.rawPath.empty()) << target;
    return r;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"/mailbox/", "/calendar", "/calendar/", "/api/sync", "/api/sync/status",
                              "/api/notes/image", "/api/notes/image/", "/api/push/register",
                              "/api/push/register/unregister", "/static/", "POST /api/admin/toggle-admin"})
            ASSERT_TRUE(router.handle(p, tag(p)).ok()) << p;
    }
    ResponseWriter serve(std::string method, std::string_view target) {
        Request r = req(std::move(method), target);
        ResponseWriter w;
        router.serve(r, w);
        return w;
    }
    Router router;
};

TEST_F(RouterTest, LongestPatternWinsAndExactPatternsMatchOnlyThemselves) {
    struct Case {
        const char* method;
        const char* target;
        const char* route;  // "" = not found
    } cases[] = {
        {"GET", "/mailbox/", "/mailbox/"},
        {"GET", "/mailbox/me@example.com/inbox/42", "/mailbox/"},
        {"GET", "/calendar", "/calendar"},
        {"GET", "/calendar/", "/calendar/"},
        {"GET", "/calendar/events", "/calendar/"},
        {"GET", "/api/sync", "/api/sync"},
        {"GET", "/api/sync/status", "/api/sync/status"},
        {"GET", "/api/sync/other", ""},
        {"GET", "/api/notes/image", "/api/notes/image"},
        {"GET", "/api/notes/image/", "/api/notes/image/"},
        {"GET", "/api/notes/image/17", "/api/notes/image/"},
        {"GET", "/api/push/register/unregister", "/api/push/register/unregister"},
        {"POST", "/api/admin/toggle-admin", "POST /api/admin/toggle-admin"},
        {"GET", "/api/admin/toggle-admin", ""},
        {"HEAD", "/api/admin/toggle-admin", ""},
        {"GET", "/favicon.ico", ""},
        {"GET", "/mail%62ox/x", "/mailbox/"},  // escapes are decoded for matching
        {"GET", "/mailbox%2Fx", ""},           // but an escaped slash never splits a segment
        {"GET", "/static/css/app.css?v=3", "/static/"},
    };
    for (const auto& c : cases) {
        auto w = serve(c.method, c.target);
        if (*c.route) {
            EXPECT_EQ(w.status(), 200) << c.method << " " << c.target;
            EXPECT_EQ(w.body(), c.route) << c.method << " " << c.target;
        } else {
            EXPECT_EQ(w.status(), 404) << c.method << " " << c.target;
            EXPECT_EQ(w.body(), "404 page not found\n") << c.method << " " << c.target;
        }
    }
}

TEST_F(RouterTest, RedirectsSubtreeWithoutSlashAndUncleanPathsKeepingTheQuery) {
    struct Case {
        const char* target;
        const char* location;
    } cases[] = {
        {"/mailbox", "/mailbox/"},        {"/mailbox?x=1&y=%20", "/mailbox/?x=1&y=%20"},
        {"/static", "/static/"},          {"/a/./b", "/a/b"},
        {"/a//b?q=1", "/a/b?q=1"},        {"/x/../mailbox/m", "/mailbox/m"},
        {"/mailbox/./a/", "/mailbox/a/"}, {"/mailbox/..", "/"},
        {"//calendar", "/calendar"},      {"/a%20b//c", "/a%20b/c"},
    };
    for (const auto& c : cases) {
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.status(), 301) << c.target;
        EXPECT_EQ(w.header().get("Location"), c.location) << c.target;
    }
    // /calendar is an exact route of its own: no redirect to /calendar/.
    EXPECT_EQ(serve("GET", "/calendar").status(), 200);
}

TEST_F(RouterTest, RedirectReplyHasShortHtmlBodyOnlyForGet) {
    auto get = serve("GET", "/mailbox?a=1");
    EXPECT_EQ(get.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.body(), "<a href=\"/mailbox/?a=1\">Moved Permanently</a>.\n\n");
    auto post = serve("POST", "/mailbox");
    EXPECT_EQ(post.status(), 301);
    EXPECT_EQ(post.body(), "");
}

TEST_F(RouterTest, NotFoundIsPlainTextWithNosniff) {
    auto w = serve("GET", "/nothing/here");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, RootPatternTakesWhatNothingElseMatches) {
    ASSERT_TRUE(router.handle("/", tag("root")).ok());
    EXPECT_EQ(serve("GET", "/favicon.ico").body(), "root");
    EXPECT_EQ(serve("GET", "/api/admin/toggle-admin").body(), "root");
    EXPECT_EQ(serve("POST", "/api/admin/toggle-admin").body(), "POST /api/admin/toggle-admin");
    // A subtree path without its slash is still redirected, although "/" matches it.
    EXPECT_EQ(serve("GET", "/mailbox").status(), 301);
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
    Router r;
    EXPECT_TRUE(r.handle("/a", tag("a")).ok());
    EXPECT_FALSE(r.handle("/a", tag("again")).ok());
    for (const char* bad : {"", "a", "/a/../b", "/a//b", "post /x", "POST /x/", "POST "})
        EXPECT_FALSE(r.handle(bad, tag("x")).ok()) << bad;
    EXPECT_FALSE(r.handle("/b", nullptr).ok());
    EXPECT_EQ(r.size(), 1u);
}

TEST(Router, OptionsForFollowTheRouteARequestReaches) {
    Router r;
    ASSERT_TRUE(r.handle("/up/", tag("up"), {.maxBodyBytes = 500, .nonBlocking = false}).ok());
    ASSERT_TRUE(r.handle("/fast", tag("fast"), {.maxBodyBytes = 0, .nonBlocking = true}).ok());
    EXPECT_EQ(r.optionsFor(Request::make("POST", "/up/file")).maxBodyBytes, 500u);
    EXPECT_TRUE(r.optionsFor(Request::make("GET", "/fast")).nonBlocking);
    EXPECT_EQ(r.optionsFor(Request::make("POST", "/up")).maxBodyBytes, 0u);  // answered by a redirect
    EXPECT_EQ(r.optionsFor(Request::make("POST", "/other")).maxBodyBytes, 0u);
}

}  // namespace
}  // namespace qv::http::router_test
