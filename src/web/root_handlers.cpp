/*
 * Answers the root path with a redirect chosen by the session cookie, and the version endpoint
 * with a small JSON body.
 */
#include "web/root_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/tokens.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "util/json.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

Result<Reply> RootHandler::ServeHTTP(http::Request& r) const {
    if (r.path != "/") return Reply::capture([](http::ResponseWriter& w) { http::notFound(w); });
    // No cookie, no configuration, a token that does not resolve and an empty address all fall
    // through to /login.
    if (auto token = r.cookie("authToken"); token && cfg_) {
        auto email = auth::ResolveEmail(*token, *cfg_);
        if (email && !email->empty()) return redirectReply(r, "/mailbox/" + *email + "/inbox", 303);
    }
    return redirectReply(r, "/login", 303);
}

Result<Reply> VersionAPI(http::Request&) {
    Reply reply;
    reply.headers.set("Content-Type", "application/json");
    reply.body = json::encode(nlohmann::ordered_json{{"version", config::Version}}, {.trailingNewline = false});
    return reply;
}

}  // namespace qv::web
