#include "web/notes/notes_request.hpp"

#include "util/json.hpp"
#include "util/text.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web::notesreq {

Body readBody(const http::Request& r, uint64_t limit) {
    nlohmann::json value;
    switch (decodeJSONBody(r, value, limit)) {
        case BodyRead::TooLarge: return Body{std::nullopt, true};
        case BodyRead::Invalid: return Body{};
        case BodyRead::Ok: break;
    }
    if (!value.is_object()) return Body{};
    return Body{std::move(value), false};
}

Reply tooLargeReply() { return Reply::jsonError(413, "request body too large"); }

const nlohmann::json* Members::member(std::string_view name) const {
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> Members::text(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        ok_ = false;
        return std::nullopt;
    }
    return v->get<std::string>();
}

int64_t Members::id(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return 0;
    auto n = jsonInt64(*v);
    if (!n) ok_ = false;
    return n.value_or(0);
}

bool Members::flag(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return false;
    if (!v->is_boolean()) {
        ok_ = false;
        return false;
    }
    return v->get<bool>();
}

std::optional<std::vector<int64_t>> Members::ids(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        ok_ = false;
        return std::nullopt;
    }
    std::vector<int64_t> out;
    for (const auto& item : *v) {
        auto n = jsonInt64(item);
        if (!n) {
            ok_ = false;
            return std::nullopt;
        }
        out.push_back(*n);
    }
    return out;
}

std::optional<int64_t> queryID(const http::Request& r, std::string_view name) {
    return text::parseInt64(r.query().get(name));
}

int64_t queryNumberOrZero(const http::Request& r, std::string_view name) {
    return text::parseInt64(r.query().get(name)).value_or(0);
}

bool notAuthorized(const Error& e) { return e.message.find("not authorized") != std::string::npos; }

bool notFound(const Error& e) { return e.is(ErrorKind::NoRows) || e.is(ErrorKind::NotFound); }

Reply success() { return Reply::json(200, nlohmann::ordered_json{{"success", true}}); }

Reply successPlain() {
    Reply r;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = json::encode(nlohmann::ordered_json{{"success", true}});
    return r;
}

}  // namespace qv::web::notesreq
