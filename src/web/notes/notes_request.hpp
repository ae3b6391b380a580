// What the notes handlers share to read requests and write their common replies (not part of
// the module's interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::web::notesreq {

// A request body read as one JSON object within a byte limit.
struct Body {
    std::optional<nlohmann::json> object;  // none: not a JSON object (or over the limit)
    bool tooLarge = false;                 // over the limit: answer tooLargeReply()
};
Body readBody(const http::Request& r, uint64_t limit);
// 413 {"error":"request body too large"}.
Reply tooLargeReply();

// Members of a body object. Absent and null read as absent; any other wrong type marks the
// body undecodable (ok becomes false).
class Members {
public:
    explicit Members(const nlohmann::json& object) : j_(object) {}
    bool ok() const { return ok_; }
    std::optional<std::string> text(std::string_view name);
    int64_t id(std::string_view name);
    bool flag(std::string_view name);
    std::optional<std::vector<int64_t>> ids(std::string_view name);
    // The member's value when present and not null.
    const nlohmann::json* member(std::string_view name) const;

private:
    const nlohmann::json& j_;
    bool ok_ = true;
};

// The "id" query value as a decimal 64-bit integer.
std::optional<int64_t> queryID(const http::Request& r, std::string_view name = "id");
// A decimal query value; anything else is 0.
int64_t queryNumberOrZero(const http::Request& r, std::string_view name);

// The store's "not authorized", found anywhere in the message.
bool notAuthorized(const Error& e);
// A note, version or folder that does not exist (the store's no-row error or kind NotFound).
bool notFound(const Error& e);

// {"success":true} as JSON.
Reply success();
// {"success":true} without a JSON content type.
Reply successPlain();

}  // namespace qv::web::notesreq
