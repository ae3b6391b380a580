/*
 * Reads a request body up to the caller's limit and parses it without exceptions, so size, read
 * and syntax failures all come back as BodyRead values.
 */
#include "web/json_body.hpp"

#include <nlohmann/json.hpp>

#include "http/body.hpp"
#include "http/request.hpp"

namespace qv::web {

BodyRead decodeJSONBody(const http::Request& r, nlohmann::json& out, uint64_t limit) {
    auto body = r.body->readAll(limit);
    if (!body) return body.error().is(http::kBodyTooLargeKind) ? BodyRead::TooLarge : BodyRead::Invalid;
    out = nlohmann::json::parse(*body, nullptr, false);
    return out.is_discarded() ? BodyRead::Invalid : BodyRead::Ok;
}

}  // namespace qv::web
