#include "web/chat/chat_request.hpp"

#include "util/text.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web::chatreq {

const nlohmann::json* Body::member(std::string_view name) const {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Body::text(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return {};
    if (!v->is_string()) {
        ok = false;
        return {};
    }
    return v->get<std::string>();
}

int64_t Body::id(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return 0;
    auto n = jsonInt64(*v);
    if (!n) {
        ok = false;
        return 0;
    }
    return *n;
}

bool Body::flag(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return false;
    if (!v->is_boolean()) {
        ok = false;
        return false;
    }
    return v->get<bool>();
}

std::vector<std::string> Body::texts(std::string_view name) {
    std::vector<std::string> out;
    const nlohmann::json* v = member(name);
    if (!v) return out;
    if (!v->is_array()) {
        ok = false;
        return out;
    }
    for (const auto& e : *v) {
        if (!e.is_string()) {
            ok = false;
            return {};
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

Body readBody(const http::Request& r, uint64_t limit) {
    Body b;
    switch (decodeJSONBody(r, b.value, limit)) {
        case BodyRead::TooLarge: b.status = BodyStatus::TooLarge; break;
        case BodyRead::Invalid: b.status = BodyStatus::Invalid; break;
        case BodyRead::Ok: b.status = b.value.is_object() ? BodyStatus::Ok : BodyStatus::Invalid; break;
    }
    return b;
}

int64_t queryInt(const http::Request& r, std::string_view name) {
    return text::parseInt64(r.query().get(name)).value_or(0);
}

std::string normalizeAddress(std::string_view address) { return text::toLowerASCII(text::trimSpace(address)); }

}  // namespace qv::web::chatreq
