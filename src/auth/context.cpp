/*
 * Keeps the caller's identity as one entry in the request's context and answers handlers from it.
 * setCaller writes a whole new entry; setDelegation copies the present one, swaps the acting
 * account and stores it again. So setCaller must run first: called later, it would drop the
 * delegation. Without an entry the getters give empty text, false or null.
 */
#include "auth/context.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/request.hpp"

namespace qv::auth {

namespace {

// The module-private context entry; no other module can name this type.
struct CallerEntry {
    std::string email;
    std::string sessionEmail;
    bool isAdmin = false;
    std::optional<DelegationContext> delegation;
};

const CallerEntry* ctxCaller(const http::Request& r) { return r.context.get<CallerEntry>(); }

}  // namespace

bool DelegationContext::has(std::string_view perm) const {
    return std::find(Permissions.begin(), Permissions.end(), perm) != Permissions.end();
}

bool DelegationContext::HasRead() const { return has("read"); }

std::string GetEmail(const http::Request& r) {
    const auto* c = ctxCaller(r);
    return c ? c->email : std::string();
}

std::string GetSessionEmail(const http::Request& r) {
    const auto* c = ctxCaller(r);
    return c ? c->sessionEmail : std::string();
}

bool GetIsAdmin(const http::Request& r) {
    const auto* c = ctxCaller(r);
    return c && c->isAdmin;
}

const DelegationContext* GetDelegation(const http::Request& r) {
    const auto* c = ctxCaller(r);
    // The pointer leads into the stored entry, so do not keep it across a call that sets the entry
    // again.
    return c && c->delegation ? &*c->delegation : nullptr;
}

bool HasDelegationPerm(const http::Request& r, std::string_view perm) {
    const auto* d = GetDelegation(r);
    return !d || d->has(perm);
}

void setCaller(http::Request& r, std::string email, std::string sessionEmail, bool isAdmin) {
    CallerEntry e;
    e.email = std::move(email);
    e.sessionEmail = std::move(sessionEmail);
    e.isAdmin = isAdmin;
    r.context.set(std::move(e));
}

void setDelegation(http::Request& r, DelegationContext d) {
    const auto* cur = ctxCaller(r);
    CallerEntry e = cur ? *cur : CallerEntry{};
    // Copied before the next line moves d away.
    e.email = d.DelegatorEmail;
    e.delegation = std::move(d);
    r.context.set(std::move(e));
}

std::vector<std::string> parsePerms(std::string_view raw) {
    std::vector<std::string> out;
    if (raw.empty()) return out;
    // The last argument turns exceptions off: malformed text comes back as a discarded value.
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return out;
    for (const auto& v : j) {
        // One element of another type voids the whole list: ["read", 5] grants nothing, not
        // "read".
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace qv::auth
