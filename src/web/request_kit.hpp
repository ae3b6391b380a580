// What every application's handlers share to read a request and answer its errors: the
// bounded JSON object body, its typed members and its refusal, query integers and the page
// number, the JSON error forms and the delegation refusal. Handlers of any application include
// this, never another one's header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/handler.hpp"
#include "web/json_body.hpp"
#include "web/reply.hpp"

namespace qv::web {

// A JSON integer that fits in 64 bits signed.
std::optional<int64_t> jsonInt64(const nlohmann::json& v);

// A request body read as one JSON object within a byte limit.
struct ObjectBody {
    BodyRead status = BodyRead::Invalid;  // Ok only for a JSON object
    nlohmann::json value;
    bool ok() const { return status == BodyRead::Ok; }
};
ObjectBody readObjectBody(const http::Request& r, uint64_t limit);

// Typed members of a body object. Absent and null read as absent; any other wrong type marks
// the body undecodable (ok() becomes false) and reads as absent.
class Members {
public:
    explicit Members(const nlohmann::json& object) : j_(object) {}
    bool ok() const { return ok_; }

    std::optional<std::string> text(std::string_view name);
    std::string textOr(std::string_view name, std::string_view fallback = {});
    int64_t id(std::string_view name);  // absent: 0
    bool flag(std::string_view name, bool whenAbsent = false);
    std::vector<std::string> texts(std::string_view name);           // absent: empty
    std::optional<std::vector<int64_t>> ids(std::string_view name);  // absent: none
    // The member's value when present and not null.
    const nlohmann::json* member(std::string_view name) const;

private:
    void fail() { ok_ = false; }
    const nlohmann::json& j_;
    bool ok_ = true;
};

// The first value of a query parameter as a decimal 64-bit integer.
std::optional<int64_t> queryInt(const http::Request& r, std::string_view name);
// The "page" query value of a paged list: 1 when absent, not plain decimal digits, or below 1.
int64_t queryPage(const http::Request& r);

// {"error":"<message>"} as a plain error: the writer form of Reply::jsonError.
void writeJSONError(http::ResponseWriter& w, int status, std::string_view message);
// 413 {"error":"request body too large"}.
Reply tooLargeReply();
// The refusal of a request body the route cannot use: 413 {"error":"request body too large"}
// when it was over the route's limit, else 400 {"error":"<invalidText>"} (a body that did not
// decode, or decoded without what the route needs); in the route family's error form.
Reply bodyRefusal(BodyRead read, std::string_view invalidText = "Invalid request", ErrorForm form = ErrorForm::Plain);
// 405 {"error":"Method not allowed"} naming the route's own methods in Allow.
Reply methodNotAllowedReply(std::string_view allow);
// http::redirect's answer as a reply.
Reply redirectReply(const http::Request& r, std::string_view url, int code);

// None when the request is not delegated or its delegation grants perm; else the 403
// {"error":"delegation does not grant permission: <perm>"} as a reply.
std::optional<Reply> delegationRefusal(const http::Request& r, std::string_view perm);

// None for a signed-in administrator; else the 403 {"error":"Admin access required"} as a reply.
std::optional<Reply> adminRefusal(const http::Request& r);

}  // namespace qv::web
