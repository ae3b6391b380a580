/*
 * Checks how requests are routed by path shape, by HTTP method and by guard, using handlers that
 * just write a label, so the response body shows which handler ran. The dispatcher tests call a
 * handler directly through a small helper; the registration tests pass rows and guard factories to
 * registerRoutes, then ask the router what it holds or send requests through it. Guards built here
 * leave a trace too, in the body, a header or a list, which makes their nesting visible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "web/dispatchers.hpp"
#include "web/routes.hpp"

namespace qv::web::dispatchers_test {
namespace {

using http::Request;
using http::ResponseWriter;

// The label is captured by copy because the handler outlives the argument. Writes add up in the
// body, so a guard's mark followed by a label reads as an ordered trace.
http::Handler tag(std::string n) {
    return [n](Request&, ResponseWriter& w) { w.write(n); };
}

// Returns the writer by value, so status, headers and body can be checked once the request is
// gone. Each call has its own writer, which keeps the bodies of separate requests apart.
ResponseWriter run(const http::Handler& h, std::string method, std::string_view target,
                   std::string_view hxRequest = {}) {
    Request r = Request::make(std::move(method), target);
    // An empty value leaves the header out altogether: the cases with an empty hx test a missing
    // HX-Request, not a blank one.
    if (!hxRequest.empty()) r.headers.set("HX-Request", hxRequest);
    ResponseWriter w;
    h(r, w);
    return w;
}

TEST(MailboxDispatcher, CountsSegmentsAndReadsHxRequest) {
    // The six values have one type and are matched by position, so a swapped pair still compiles
    // and shows up only as a wrong name in the table below.
    auto h = mailboxDispatcher({tag("outbox-fragment"), tag("outbox-page"), tag("detail-fragment"), tag("detail"),
                                tag("list-fragment"), tag("view")});
    struct Case {
        const char* target;
        const char* hx;
        const char* target_name;
    } cases[] = {
        {"/mailbox/", "", "view"},
        {"/mailbox/me@example.com", "", "view"},
        {"/mailbox/me@example.com/inbox", "", "view"},
        {"/mailbox/me@example.com/inbox", "true", "list-fragment"},
        {"/mailbox/me@example.com/inbox", "True", "view"},
        {"/mailbox/me@example.com/inbox", "1", "view"},
        {"/mailbox/me@example.com/inbox/42", "", "detail"},
        {"/mailbox/me@example.com/inbox/42", "true", "detail-fragment"},
        {"/mailbox/me@example.com/inbox/", "", "detail"},  // trailing slash: an empty id
        {"/mailbox/me@example.com/outbox", "", "outbox-page"},
        {"/mailbox/me@example.com/outbox", "true", "outbox-fragment"},
        {"/mailbox/me@example.com/outbox/7", "", ""},  // nothing below the outbox: empty success
        {"/mailbox/me@example.com/outbox/", "true", ""},
    };
    for (const auto& c : cases) {
        auto w = run(h, "GET", c.target, c.hx);
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.body(), c.target_name) << c.target << " hx=" << c.hx;
    }
}

TEST(MethodDispatchers, FourRoutes) {
    // Bodies are compared whole, so the closing newline is part of the expected text.
    const std::string refused = "{\"error\":\"Method not allowed\"}\n";
    auto db = dbConfigDispatcher(tag("info"), tag("test"));
    EXPECT_EQ(run(db, "GET", "/api/admin/db-config").body(), "info");
    EXPECT_EQ(run(db, "POST", "/api/admin/db-config").body(), "test");
    auto del = run(db, "DELETE", "/api/admin/db-config");
    EXPECT_EQ(del.status(), 405);
    EXPECT_EQ(del.body(), refused);
    // This 405 comes without Allow, unlike the one for rows with writes set, tested further down.
    EXPECT_FALSE(del.header().has("Allow"));

    auto settings = settingsDispatcher(tag("get"), tag("update"));
    // The split is GET against the rest: even HEAD goes to update, and none of these methods is
    // refused.
    for (const char* m : {"HEAD", "PUT", "DELETE", "POST"})
        EXPECT_EQ(run(settings, m, "/api/settings").body(), "update") << m;
    EXPECT_EQ(run(settings, "GET", "/api/settings").body(), "get");

    auto delegates = delegatesDispatcher(tag("list"), tag("create"), tag("update"), tag("delete"));
    EXPECT_EQ(run(delegates, "PUT", "/api/delegates").body(), "update");
    EXPECT_EQ(run(delegates, "DELETE", "/api/delegates").body(), "delete");
    // PATCH does not fall through to update here: with a handler per method, an unlisted method
    // gets 405.
    EXPECT_EQ(run(delegates, "PATCH", "/api/delegates").status(), 405);
}

TEST(RegisterRoutes, EachRouteGetsItsOwnGuardInstances) {
    // Logs factory calls in the order they are made. The factories hold it by reference, so it has
    // to be declared before them and outlive their use.
    std::vector<std::string> built;
    GuardFactories g;
    g.session = [&](http::Handler inner, DelegatedUse use) {
        // The use is logged as its number, so the session:2 and session:1 expected below depend on
        // the enum values of Edit and Read.
        built.push_back("session:" + std::to_string(static_cast<int>(use)));
        return [inner](Request& r, ResponseWriter& w) {
            w.write("[auth]");
            inner(r, w);
        };
    };
    g.postOnly = [&](http::Handler inner) {
        built.push_back("post");
        return [inner](Request& r, ResponseWriter& w) {
            w.write("[post]");
            inner(r, w);
        };
    };
    g.apiKey = [&](http::Handler inner) {
        built.push_back("key");
        // Hands the handler back unwrapped: this guard shows in built but leaves no mark in a
        // response.
        return inner;
    };
    http::Router router;
    std::vector<Registration> rows;
    rows.push_back({.pattern = "/open", .handler = tag("open")});
    rows.push_back({.pattern = "/api/messages/star",
                    .guard = Guard::SessionPostOnly,
                    .use = DelegatedUse::Edit,
                    .handler = tag("star")});
    rows.push_back(
        {.pattern = "/api/messages/get", .guard = Guard::Session, .use = DelegatedUse::Read, .handler = tag("get")});
    rows.push_back({.pattern = "/api/chat/bot/send", .guard = Guard::APIKey, .handler = tag("bot")});
    ASSERT_TRUE(registerRoutes(router, rows, g, TestRoutes::Skip).ok());
    // Each row's guards are built twice: around its handler, and on their own for the head check.
    EXPECT_EQ(built, (std::vector<std::string>{"post", "session:2", "post", "session:2", "session:1", "session:1",
                                               "key", "key"}));
    // Building runs from the inside out, post before session, since session needs the finished
    // inner handler to wrap. A request takes the opposite way: session writes first, then post,
    // then the handler.
    EXPECT_EQ(run(router.handler(), "POST", "/api/messages/star").body(), "[auth][post]star");
    // The head check runs the guards and never the handler.
    Request head = Request::make("POST", "/api/messages/star");
    // The flag, not the method, marks a head check, so the request stays a POST. The run helper
    // builds its own request and could not carry the flag, hence the direct call to serve.
    head.headOnly = true;
    ResponseWriter w;
    router.serve(head, w);
    EXPECT_EQ(w.body(), "[auth][post]");
    EXPECT_EQ(run(router.handler(), "GET", "/open").body(), "open");
}

TEST(RegisterRoutes, AGuardedRouteWithoutItsGuardIsRefused) {
    http::Router router;
    GuardFactories none;
    auto st = registerRoutes(router, {{.pattern = "/secret", .guard = Guard::Session, .handler = tag("secret")}}, none,
                             TestRoutes::Skip);
    // A missing factory fails the registration instead of leaving the route open, and the pattern
    // must not have been added before the failure.
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(router.has("/secret"));
    EXPECT_FALSE(
        registerRoutes(router, {{.pattern = "/k", .guard = Guard::APIKey, .handler = tag("k")}}, none, TestRoutes::Skip)
            .ok());
}

// A row cannot leave its handler out (it does not compile); one bound to a handler object that
// was never built stops the registration, naming the route.
static_assert(!std::is_default_constructible_v<RouteHandler>);
static_assert(!std::is_default_constructible_v<Registration>);

struct Pages {
    void Get(Request&, ResponseWriter& w) const { w.write("page"); }
};

TEST(RegisterRoutes, ARowWhoseHandlerObjectWasNotBuiltIsRefused) {
    http::Router router;
    // bindMethod takes the null pointer without complaint; the refusal comes later, from
    // registerRoutes.
    std::shared_ptr<const Pages> missing;
    auto st = registerRoutes(router, {{.pattern = "/page", .handler = bindMethod(missing, &Pages::Get)}}, {},
                             TestRoutes::Skip);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("/page"), std::string::npos) << st.error().message;
    EXPECT_FALSE(router.has("/page"));

    // The same router then accepts the same pattern, which shows that the refused attempt left
    // nothing behind.
    auto built = std::make_shared<const Pages>();
    ASSERT_TRUE(
        registerRoutes(router, {{.pattern = "/page", .handler = bindMethod(built, &Pages::Get)}}, {}, TestRoutes::Skip)
            .ok());
    EXPECT_EQ(run(router.handler(), "GET", "/page").body(), "page");
}

TEST(RegisterRoutes, WritingRoutesRefuseReadMethodsInsideTheirGuards) {
    GuardFactories g;
    // The header marks a response that passed through the guard. Finding it on a 405 proves that
    // the method check sits inside the guard, so a caller must get past the guard before learning
    // which methods are accepted.
    g.session = [](http::Handler inner, DelegatedUse) {
        return [inner](Request& r, ResponseWriter& w) {
            w.header().set("X-Guarded", "yes");
            inner(r, w);
        };
    };
    http::Router router;
    ASSERT_TRUE(registerRoutes(router,
                               {{.pattern = "/write", .guard = Guard::Session, .writes = true, .handler = tag("wrote")},
                                {.pattern = "/read", .guard = Guard::Session, .handler = tag("read")}},
                               g, TestRoutes::Skip)
                    .ok());
    struct Case {
        std::string method, path;
        int status;
        std::string allow;
    };
    // OPTIONS is refused along with GET and HEAD. GET on /read passes because that row leaves
    // writes unset.
    for (const Case& c : std::vector<Case>{{"GET", "/write", 405, "POST, PUT, PATCH, DELETE"},
                                           {"HEAD", "/write", 405, "POST, PUT, PATCH, DELETE"},
                                           {"OPTIONS", "/write", 405, "POST, PUT, PATCH, DELETE"},
                                           {"POST", "/write", 200, ""},
                                           {"DELETE", "/write", 200, ""},
                                           {"GET", "/read", 200, ""}}) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto w = run(router.handler(), c.method, c.path);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("Allow"), c.allow);
        EXPECT_EQ(w.header().get("X-Guarded"), "yes");
    }
}

TEST(RegisterRoutes, TestOnlyRowsNeedTestRoutes) {
    std::vector<Registration> rows{{.pattern = "/api/testing/x", .testOnly = true, .handler = tag("x")},
                                   {.pattern = "/always", .handler = tag("a")}};
    // Both routers take the same rows, so a difference between them comes from the TestRoutes
    // value alone. Skip drops the testOnly row without failing the call.
    http::Router skip, with;
    ASSERT_TRUE(registerRoutes(skip, rows, {}, TestRoutes::Skip).ok());
    ASSERT_TRUE(registerRoutes(with, rows, {}, TestRoutes::Register).ok());
    EXPECT_FALSE(skip.has("/api/testing/x"));
    EXPECT_TRUE(skip.has("/always"));
    EXPECT_TRUE(with.has("/api/testing/x"));
}

}  // namespace
}  // namespace qv::web::dispatchers_test
