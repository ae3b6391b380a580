/*
 * Turns request input into typed values, and the refusals that handlers share into Reply values. A
 * handler reads the body with readObjectBody, wraps its value in Members, takes the members it
 * needs and then checks ok(), because a wrong type only sets a flag and reading goes on. Refusals
 * that exist as writer-style functions run through Reply::capture, so that a reply handler can
 * return them.
 */
#include "web/request_kit.hpp"

#include <charconv>
#include <limits>

#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::web {

// The unsigned case comes first because is_number_integer() is also true for unsigned values, and
// get<int64_t>() would wrap them: 9223372036854775808 gives none here, not a negative number. A
// float such as 5.0 gives none too.
std::optional<int64_t> jsonInt64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// An array, a string or a bare null decodes well but is turned into Invalid, so callers can rely
// on ok() alone before they use value.
ObjectBody readObjectBody(const http::Request& r, uint64_t limit) {
    ObjectBody b;
    b.status = decodeJSONBody(r, b.value, limit);
    if (b.status == BodyRead::Ok && !b.value.is_object()) b.status = BodyRead::Invalid;
    return b;
}

// The pointer leads into the body object that Members refers to, so that object must outlive both.
const nlohmann::json* Members::member(std::string_view name) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> Members::text(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        fail();
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::string Members::textOr(std::string_view name, std::string_view fallback) {
    auto t = text(name);
    return t ? std::move(*t) : std::string(fallback);
}

// A wrong type also gives 0, as does a real 0 in the body; only ok() tells the wrong type apart.
int64_t Members::id(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return 0;
    auto n = jsonInt64(*v);
    if (!n) fail();
    return n.value_or(0);
}

bool Members::flag(std::string_view name, bool whenAbsent) {
    const nlohmann::json* v = member(name);
    if (!v) return whenAbsent;
    if (!v->is_boolean()) {
        fail();
        return whenAbsent;
    }
    return v->get<bool>();
}

// One element that is not a string empties the whole result, so no partial list gets out.
std::vector<std::string> Members::texts(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return {};
    if (!v->is_array()) {
        fail();
        return {};
    }
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) {
            fail();
            return {};
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Keeps an absent member apart from an empty list: no member gives none, [] gives an empty vector.
std::optional<std::vector<int64_t>> Members::ids(std::string_view name) {
    const nlohmann::json* v = member(name);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        fail();
        return std::nullopt;
    }
    std::vector<int64_t> out;
    for (const auto& e : *v) {
        auto n = jsonInt64(e);
        if (!n) {
            fail();
            return std::nullopt;
        }
        out.push_back(*n);
    }
    return out;
}

std::optional<int64_t> queryInt(const http::Request& r, std::string_view name) {
    return text::parseInt64(r.query().get(name));
}

// The end check refuses trailing text ("3x"), and a number too big for 64 bits sets ec; both give
// page 1.
int64_t queryPage(const http::Request& r) {
    const std::string_view raw = r.query().get("page");
    int64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size() || v < 1) return 1;
    return v;
}

void writeJSONError(http::ResponseWriter& w, int status, std::string_view message) {
    sendReply(w, Reply::jsonError(status, message));
}

Reply tooLargeReply() { return bodyRefusal(BodyRead::TooLarge); }

Reply bodyRefusal(BodyRead read, std::string_view invalidText, ErrorForm form) {
    if (read == BodyRead::TooLarge) return errorReply(form, 413, "request body too large");
    return errorReply(form, 400, invalidText);
}

Reply methodNotAllowedReply(std::string_view allow) {
    return Reply::capture([allow](http::ResponseWriter& w) {
        w.header().set("Allow", allow);
        http::methodNotAllowed(w);
    });
}

Reply redirectReply(const http::Request& r, std::string_view url, int code) {
    return Reply::capture([&](http::ResponseWriter& w) { http::redirect(r, w, url, code); });
}

std::optional<Reply> delegationRefusal(const http::Request& r, std::string_view perm) {
    if (auth::HasDelegationPerm(r, perm)) return std::nullopt;
    return Reply::capture([perm](http::ResponseWriter& w) { auth::rejectDelegation(w, perm); });
}

std::optional<Reply> adminRefusal(const http::Request& r) {
    if (auth::GetIsAdmin(r)) return std::nullopt;
    return Reply::jsonError(403, "Admin access required");
}

}  // namespace qv::web
