/*
 * Turns HTTP requests for sign-in, sign-out, the session check, password re-entry and API keys
 * into calls on the sign-in service and the key store, and maps the outcomes to status codes and
 * JSON. Request bodies go through authFields, which yields the named text members in order or
 * nothing. The session token travels only in the auth cookie: sign-in and re-entry set it,
 * sign-out deletes it, and the replies here do not repeat it in their bodies. API keys belong to
 * the session's own user, taken from GetSessionEmail.
 */
#include "web/auth_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/api_keys.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "auth/tokens.hpp"
#include "http/cookies.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/text.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

constexpr uint64_t kAuthBodyLimit = 1 << 20;

// The text members of a JSON object body (null counts as {}): absent or null members read as
// empty. None for a body that is not an object or a member that is not text.
std::optional<std::vector<std::string>> authFields(const http::Request& r, std::initializer_list<const char*> names) {
    nlohmann::json j;
    // An absent or null member is fine, but a body that is an array, a number or a bare string is
    // refused even though it is valid JSON.
    if (decodeJSONBody(r, j, kAuthBodyLimit) != BodyRead::Ok || !(j.is_null() || j.is_object())) return std::nullopt;
    Members m(j);
    std::vector<std::string> out;
    // Values keep the order of names, so a caller that asks for email and password finds them at
    // index 0 and 1.
    for (const char* n : names) out.push_back(m.textOr(n));
    if (!m.ok()) return std::nullopt;
    return out;
}

// The success replies carry no content type of their own (the server sniffs one).
Reply authEncoded(const nlohmann::ordered_json& j) {
    Reply reply;
    reply.body = json::encode(j);
    return reply;
}

// The reply with a Set-Cookie line ahead of its own headers.
Reply withCookie(std::string setCookie, Reply reply) {
    reply.cookies.push_back(std::move(setCookie));
    return reply;
}

// A browser replaces a cookie only when name, domain and path match the stored one, so these
// attributes have to stay in step with auth::sessionCookie.
std::string authDeletingCookie(const config::Config& cfg) {
    http::Cookie c;
    c.name = std::string(auth::kAuthCookie);
    c.path = "/";
    c.maxAge = -1;
    c.httpOnly = true;
    c.secure = cfg.SecureCookies();
    return http::formatSetCookie(c);
}

// The result is a view into the caller's cookie string and must not outlive it. Passing
// r.cookie(...) directly works because the temporary lives until the end of the full expression.
std::optional<std::string_view> presentedToken(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    return std::string_view(*cookie);
}

// The constructors build service_ from d_ through this function, so d_ must stay declared before
// service_ in both classes; members are initialized in declaration order.
auth::SignInDeps signInDeps(const AuthDeps& d) { return {d.store, d.cfg, d.imapCheck, d.hooks, d.clock}; }

// The message is placed between the quotes without escaping, so pass only fixed text that has no
// double quote, backslash or control character.
Reply plainJSONError(int status, std::string_view message) {
    return Reply::plainError(status, "{\"error\":\"" + std::string(message) + "\"}");
}

// The answer to each way a sign-in can end.
Reply signInReply(const auth::SignInOutcome& o, const config::Config& cfg, const Clock& clock) {
    using S = auth::SignInStatus;
    // There is no default case, so a compiler with switch warnings on can point out a status added
    // later. SessionNotRecorded leaves the switch and shares the final 500.
    switch (o.status) {
        case S::SignedIn: {
            nlohmann::ordered_json reply;
            reply["email"] = o.email;
            reply["isAdmin"] = o.isAdmin;
            reply["success"] = true;
            return withCookie(auth::sessionCookie(o.token, cfg, clock), authEncoded(reply));
        }
        case S::MissingCredentials:
            return Reply::plainError(400, R"({"error":"Email and password required"})");
        case S::TooManyChecks:
            return plainJSONError(429, kTooManySignIns);
        case S::Refused:
            return Reply::plainError(401, R"({"error":"Invalid credentials"})");
        case S::MailServerUnavailable:
            return plainJSONError(503, kMailServerUnavailable);
        case S::MailServerNotFound:
            return plainJSONError(503, kMailServerNotFound);
        case S::LoginDisabled:
            return plainJSONError(503, kMailServerLoginDisabled);
        case S::CertificateRefused:
            return plainJSONError(503, kMailServerCertificateRefused);
        case S::StoreFailed:
            return Reply::plainError(500, R"({"error":"Database error"})");
        case S::SealFailed:
            return Reply::plainError(500, R"({"error":"Encryption error"})");
        case S::AccountNotCreated:
            return Reply::plainError(500, R"({"error":"Failed to create user"})");
        case S::LabelsNotCreated:
            return Reply::plainError(500, R"({"error":"Failed to create labels"})");
        case S::PasswordNotStored:
            return Reply::plainError(500, R"({"error":"Failed to update stored credentials"})");
        case S::TokenFailed:
            return Reply::plainError(500, R"({"error":"Token generation failed"})");
        case S::SessionNotRecorded:
            break;
    }
    return Reply::plainError(500, R"({"error":"Failed to record session"})");
}

}  // namespace

// ---- AuthHandler ----

AuthHandler::AuthHandler(AuthDeps deps) : d_(std::move(deps)), service_(signInDeps(d_)) {
    // signInReply dereferences the clock for the session cookie, so a missing one is caught at
    // construction and not at the first sign-in.
    util::required(d_.clock, "the sign-in handler's clock");
}

Reply AuthHandler::loginPage() const {
    // Missing page templates are turned into an error value, so they take the same path as a
    // failed render: the detail goes to the log and the client sees only a plain 500.
    auto page = d_.pages ? d_.pages->login(d_.mailConfig) : Result<std::string>(Error("no pages loaded"));
    if (!page) {
        log::printf("[login] page: {}", page.error().message);
        return Reply::plainError(500, "Template error");
    }
    return Reply::html(std::move(*page));
}

Result<Reply> AuthHandler::Login(http::Request& r) const {
    if (r.method == "GET" || r.method == "HEAD") return loginPage();
    if (r.method != "POST") return methodNotAllowedReply("GET, HEAD, POST");
    auto fields = authFields(r, {"email", "password"});
    if (!fields) return Reply::plainError(400, R"({"error":"Invalid request"})");
    // The session class comes from the request itself, not from the body, and is passed on to the
    // service with the credentials.
    const auth::SessionClass cls = auth::IsAppRequest(&r) ? auth::SessionClass::App : auth::SessionClass::Web;
    // Empty or absent fields are not tested here; they reach signIn as empty strings, and its
    // MissingCredentials outcome is what becomes the 400.
    return signInReply(service_.signIn((*fields)[0], (*fields)[1], cls), *d_.cfg, *d_.clock);
}

Result<Reply> AuthHandler::Logout(http::Request& r) const {
    if (r.method != "POST") return methodNotAllowedReply("POST");
    // A request without the cookie still calls signOut, with no token, and the deleting cookie is
    // sent whatever the result.
    const Status revoked = service_.signOut(presentedToken(r.cookie(auth::kAuthCookie)));
    // The cookie is gone either way, but the token would stay valid: say so.
    if (!revoked)
        return withCookie(authDeletingCookie(*d_.cfg), Reply::plainError(500, R"({"error":"Failed to sign out"})"));
    nlohmann::ordered_json reply;
    reply["success"] = true;
    return withCookie(authDeletingCookie(*d_.cfg), authEncoded(reply));
}

Result<Reply> AuthHandler::Check(http::Request& r) const {
    auto account = service_.sessionAccount(presentedToken(r.cookie(auth::kAuthCookie)));
    // The outer layer failing means the session could not be checked, which is not the same as
    // being signed out; answering authenticated false here would mislead the client.
    if (!account) return Reply::capture([](http::ResponseWriter& w) { auth::rejectUnavailable(w); });
    nlohmann::ordered_json reply;
    if (*account) {
        reply["authenticated"] = true;
        reply["email"] = (*account)->email;
        reply["isAdmin"] = (*account)->isAdmin;
        return authEncoded(reply);
    }
    // Having no session is a normal answer of this endpoint, not an error, so the client reads the
    // flag and not the status code.
    reply["authenticated"] = false;
    return authEncoded(reply);
}

// ---- ReauthHandler ----

ReauthHandler::ReauthHandler(AuthDeps deps) : d_(std::move(deps)), service_(signInDeps(d_)) {}

Result<Reply> ReauthHandler::Page(http::Request& r) const {
    auto page = d_.pages ? d_.pages->reauth(auth::GetEmail(r)) : Result<std::string>(Error("no pages loaded"));
    if (!page) {
        log::printf("[reauth] page: {}", page.error().message);
        return Reply::plainError(500, "Template error");
    }
    Reply reply = Reply::html(std::move(*page));
    // The page is made for one account, so no-store keeps caches from holding it and showing it to
    // someone else.
    reply.headers.set("Cache-Control", "no-store");
    return reply;
}

Result<Reply> ReauthHandler::Update(http::Request& r) const {
    if (r.method != "POST") return Reply::capture([](http::ResponseWriter& w) { http::methodNotAllowed(w); });
    const std::string email = auth::GetEmail(r);
    // Tested before the body is read, so a request without an account gets 401 whatever it sends.
    if (email.empty()) return Reply::plainError(401, R"({"error":"Not authenticated"})");
    auto fields = authFields(r, {"password"});
    if (!fields) return Reply::plainError(400, R"({"error":"Invalid request"})");
    const std::string& password = (*fields)[0];
    if (password.empty()) return Reply::plainError(400, R"({"error":"Password required"})");

    // Held in a local because presentedToken returns a view into this string, which has to stay
    // valid while reenter runs.
    const std::optional<std::string> cookie = r.cookie(auth::kAuthCookie);
    const auth::ReentryOutcome outcome = service_.reenter(email, password, presentedToken(cookie));
    using S = auth::ReentryStatus;
    if (outcome.status == S::Refused || outcome.status == S::MailServerUnavailable) {
        const bool refused = outcome.status == S::Refused;
        nlohmann::ordered_json err;
        err["error"] = refused ? std::string("Mail server rejected that password. Please check it and try again.")
                               : std::string(kMailServerUnavailable);
        // A refused password gives 401, so the user should type it again; an unreachable mail
        // server gives 503, where the same password may work later.
        return Reply::json(refused ? 401 : 503, err);
    }
    if (outcome.status == S::SealFailed) return Reply::plainError(500, R"({"error":"Encryption error"})");
    if (outcome.status == S::PasswordNotStored) return Reply::plainError(500, R"({"error":"Failed to save password"})");

    // Whatever status was not tested above is answered as success from here on, so a new failure
    // value in ReentryStatus needs its own test before this line.
    nlohmann::ordered_json reply;
    reply["email"] = email;
    reply["success"] = true;
    Reply saved = Reply::json(200, reply);
    // Without a new token no Set-Cookie is sent, and the browser keeps the cookie it already has.
    if (outcome.token.empty()) return saved;
    return withCookie(auth::sessionCookie(outcome.token, *d_.cfg, *d_.clock), std::move(saved));
}

// ---- APIKeyHandler ----

Result<Reply> APIKeyHandler::Generate(http::Request& r) const {
    if (r.method != "POST") return methodNotAllowedReply("POST");
    std::string name;
    // The name is optional, so an unreadable body is not refused: no body, broken JSON and an
    // empty name all end up as "Default".
    if (auto fields = authFields(r, {"name"})) name = (*fields)[0];
    if (name.empty()) name = "Default";
    // tooLongFor returns the message when the name exceeds the limit. It is built at run time, so
    // it goes through the JSON library for escaping and not through plainJSONError.
    if (auto over = store::tooLongFor("Name", name, auth::kAPIKeyNameChars))
        return Reply::plainError(400, nlohmann::json{{"error", *over}}.dump());
    auto created = auth::CreateAPIKey(*store_->pool(), auth::GetSessionEmail(r), name);
    if (!created) {
        log::printf("[apikeys] create: {}", created.error().message);
        return Reply::plainError(500, R"({"error":"Failed to create API key"})");
    }
    nlohmann::ordered_json reply;
    reply["success"] = true;
    reply["key"] = created->key;
    reply["id"] = created->record.ID;
    // Name and prefix come from the created record, not from the request, so the reply shows what
    // CreateAPIKey returned.
    reply["name"] = created->record.Name;
    reply["prefix"] = created->record.KeyPrefix;
    reply["message"] = "Save this key securely — it won't be shown again.";
    return Reply::json(200, reply);
}

// Answers 200 in each case: api_keys is an empty array when the read fails, null when the user has
// no keys, and a filled array otherwise. Clients have to accept null as well as an array.
Result<Reply> APIKeyHandler::List(http::Request& r) const {
    nlohmann::ordered_json reply;
    auto keys = auth::ListAPIKeys(*store_->pool(), auth::GetSessionEmail(r));
    if (!keys) {
        reply["api_keys"] = nlohmann::ordered_json::array();
    } else if (keys->empty()) {
        reply["api_keys"] = nullptr;
    } else {
        auto list = nlohmann::ordered_json::array();
        for (const auto& k : *keys) list.push_back(auth::toJSON(k));
        reply["api_keys"] = std::move(list);
    }
    return Reply::json(200, reply);
}

Result<Reply> APIKeyHandler::Revoke(http::Request& r) const {
    if (r.method != "POST" && r.method != "DELETE") return methodNotAllowedReply("POST, DELETE");
    // The id comes from the query string for both methods, so a DELETE needs no body. Text that
    // does not parse as a 64-bit integer, such as "abc", gives 400 before the store is asked.
    auto id = text::parseInt64(r.query().get("id"));
    if (!id) return Reply::plainError(400, R"({"error":"Invalid ID"})");
    // The session user's address goes along with the id, which ties the revocation to that user's
    // keys. The result has two layers: a store failure gives 500, and false, meaning nothing was
    // revoked, gives 404.
    auto revoked = auth::RevokeAPIKey(*store_->pool(), auth::GetSessionEmail(r), *id);
    if (!revoked) return Reply::plainError(500, R"({"error":"Failed to revoke"})");
    // Another user's key, or none at all: saying success would hide that nothing happened.
    if (!*revoked) return Reply::plainError(404, R"({"error":"API key not found"})");
    nlohmann::ordered_json reply;
    reply["success"] = true;
    return Reply::json(200, reply);
}

}  // namespace qv::web
