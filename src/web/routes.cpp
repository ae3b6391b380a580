#include "web/routes.hpp"

namespace qv::web {

namespace {

Result<http::Handler> guarded(Registration& row, const GuardFactories& g) {
    auto missing = [&](const char* what) {
        return Error("routes: " + row.pattern + ": no " + what + " guard to build");
    };
    switch (row.guard) {
        case Guard::Open: return std::move(row.handler);
        case Guard::Session:
            if (!g.session) return missing("session");
            return g.session(std::move(row.handler), row.use);
        case Guard::SessionPostOnly:
            if (!g.session) return missing("session");
            if (!g.postOnly) return missing("POST-only");
            return g.session(g.postOnly(std::move(row.handler)), row.use);
        case Guard::APIKey:
            if (!g.apiKey) return missing("API-key");
            return g.apiKey(std::move(row.handler));
    }
    return missing("known");
}

}  // namespace

Status registerRoutes(http::Router& router, std::vector<Registration> rows, const GuardFactories& guards) {
    for (auto& row : rows) {
        auto h = guarded(row, guards);
        if (!h) return h.error();
        if (auto st = router.handle(row.pattern, std::move(*h), row.options); !st) return st;
    }
    return Status::Ok();
}

}  // namespace qv::web
