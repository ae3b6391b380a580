/*
 * Builds each row's handler chain from the inside out and hands it to the router. A request meets
 * the row's guard first, then the method rule, then the administrator check, and the handler last.
 * The chain is built twice per row, once around the real handler and once around one that does
 * nothing, so the head check applies the same rules as the request itself.
 */
#include "web/routes.hpp"

#include "http/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

http::Handler withAdminRule(const Registration& row, http::Handler inner) {
    if (!row.adminOnly) return inner;
    // When requireAdmin returns false it has already written the 403, so nothing more may be
    // written here.
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (requireAdmin(r, w)) inner(r, w);
    };
}

// The row's guards around `innermost` (its handler, or on a head check a handler that writes
// nothing, which lets the request in).
Result<http::Handler> guarded(const Registration& row, const GuardFactories& g, http::Handler innermost) {
    auto missing = [&](const char* what) {
        return Error("routes: " + row.pattern + ": no " + what + " guard to build");
    };
    auto methodRule = [&row](http::Handler h) { return row.writes ? refuseReadMethods(std::move(h)) : h; };
    // `innermost` is copied, not moved, because the FirstRun case below wraps it a second time
    // without the administrator check.
    http::Handler inner = methodRule(withAdminRule(row, innermost));
    switch (row.guard) {
        case Guard::Open:
            return inner;
        case Guard::Session:
            if (!g.session) return missing("session");
            return g.session(std::move(inner), row.use);
        case Guard::SessionPostOnly:
            if (!g.session) return missing("session");
            if (!g.postOnly) return missing("POST-only");
            return g.session(g.postOnly(std::move(inner)), row.use);
        case Guard::APIKey:
            if (!g.apiKey) return missing("API-key");
            return g.apiKey(std::move(inner));
        case Guard::FirstRun:
            if (!g.session) return missing("session");
            if (!g.firstRun) return missing("first-run");
            // Before any account there is no one to be an administrator.
            return g.firstRun(methodRule(std::move(innermost)), g.session(std::move(inner), row.use));
    }
    // Reached only for a value outside the enum; it becomes an error instead of a route without a
    // guard.
    return missing("known");
}

}  // namespace

bool requireAdmin(const http::Request& r, http::ResponseWriter& w) {
    const std::optional<Reply> refusal = adminRefusal(r);
    if (refusal) sendReply(w, *refusal);
    return !refusal;
}

http::Handler refuseReadMethods(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") {
            w.header().set("Allow", "POST, PUT, PATCH, DELETE");
            return http::methodNotAllowed(w);
        }
        inner(r, w);
    };
}

// Adds neither the guards nor the administrator check.
http::Handler withMethodRule(const Registration& row) {
    if (!row.writes) return row.handler.handler();
    return refuseReadMethods(row.handler.handler());
}

Status registerRoutes(http::Router& router, std::vector<Registration> rows, const GuardFactories& guards,
                      TestRoutes testRoutes) {
    // The first bad row ends the loop with its error; rows already handed to the router are not
    // taken back here.
    for (const auto& row : rows) {
        if (row.testOnly && testRoutes == TestRoutes::Skip) continue;
        if (!row.handler) return Error("routes: " + row.pattern + ": no handler bound");
        auto h = guarded(row, guards, row.handler.handler());
        if (!h) return h.error();
        auto admit = guarded(row, guards, [](http::Request&, http::ResponseWriter&) {});
        if (!admit) return admit.error();
        if (auto st = router.handle(row.pattern, std::move(*h), row.options, std::move(*admit)); !st) return st;
    }
    return Status::Ok();
}

}  // namespace qv::web
