#include "web/json_body.hpp"

#include <nlohmann/json.hpp>

#include "http/body.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "util/json.hpp"

namespace qv::web {

BodyRead decodeJSONBody(const http::Request& r, nlohmann::json& out, uint64_t limit) {
    auto body = r.body->readAll(limit);
    if (!body) return body.error().is(http::kBodyTooLargeKind) ? BodyRead::TooLarge : BodyRead::Invalid;
    out = nlohmann::json::parse(*body, nullptr, false);
    return out.is_discarded() ? BodyRead::Invalid : BodyRead::Ok;
}

BodyRead readJSONBodyMax(const http::Request& r, http::ResponseWriter& w, nlohmann::json& out, uint64_t limit) {
    const BodyRead read = decodeJSONBody(r, out, limit);
    if (read == BodyRead::TooLarge)
        http::writeError(w, json::encode(nlohmann::json{{"error", "request body too large"}}, {.trailingNewline = false}),
                         413);
    return read;
}

}  // namespace qv::web
