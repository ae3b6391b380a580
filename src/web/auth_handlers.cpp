#include "web/auth_handlers.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/api_keys.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "store/accounts.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/text.hpp"

namespace qv::web {

namespace {

constexpr uint64_t kAuthBodyLimit = 1 << 20;
constexpr auto kIdleStopWait = std::chrono::seconds(5);

// Serialises "is this the first account?" with its creation, so that two first sign-ins at
// once cannot both become administrator.
std::mutex firstAccountMu;

// The named text members of a JSON object body. Missing or null members read as empty; a body
// that is not an object, or a member that is not text, does not decode.
Result<std::vector<std::string>> authDecodeFields(const http::Request& r, std::initializer_list<const char*> names) {
    auto body = r.body->readAll(kAuthBodyLimit);
    if (!body) return body.error();
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return Error("invalid JSON");
    if (j.is_null()) j = nlohmann::json::object();
    if (!j.is_object()) return Error("not an object");
    std::vector<std::string> out;
    for (const char* n : names) {
        auto it = j.find(n);
        if (it == j.end() || it->is_null()) {
            out.emplace_back();
        } else if (it->is_string()) {
            out.push_back(it->get<std::string>());
        } else {
            return Error(std::string(n) + " is not text");
        }
    }
    return out;
}

// The success replies carry no content type of their own (the server sniffs one).
void authWriteEncoded(http::ResponseWriter& w, const nlohmann::ordered_json& j) { w.write(json::encode(j)); }

std::string authDisplayName(const std::string& email) {
    size_t at = email.find('@');
    if (at == std::string::npos || at == 0) return email;
    return email.substr(0, at);
}

void authSetDeletingCookie(http::ResponseWriter& w, const config::Config& cfg) {
    http::Cookie c;
    c.name = std::string(auth::kAuthCookie);
    c.path = "/";
    c.maxAge = -1;
    c.httpOnly = true;
    c.secure = cfg.SecureCookies();
    w.header().add("Set-Cookie", http::formatSetCookie(c));
}

Status authRunIMAPCheck(const AuthDeps& d, std::string_view email, std::string_view password) {
    // Unset is a wiring mistake: answered as an unreachable server, never as a refusal.
    if (!d.imapCheck) return Error("imap connect failed: no sign-in check");
    return d.imapCheck(email, password);
}

}  // namespace

IMAPCheck imapCheckFor(std::shared_ptr<const config::Config> cfg, auth::IMAPCheckOptions opts) {
    return [cfg = std::move(cfg), opts = std::move(opts)](std::string_view email, std::string_view password) {
        return auth::AuthenticateWithIMAP(email, password, *cfg, opts);
    };
}

// ---- AuthHandler ----

AuthHandler::AuthHandler(AuthDeps deps) : d_(std::move(deps)) {
    util::required(d_.clock, "the sign-in handler's clock");
}

void AuthHandler::renderLoginPage(http::ResponseWriter& w) const {
    auto page = d_.pages ? d_.pages->login(d_.mailConfig) : Result<std::string>(Error("no pages loaded"));
    if (!page) {
        log::printf("[login] page: {}", page.error().message);
        return http::writeError(w, "Template error", 500);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(*page);
}

void AuthHandler::Login(http::Request& r, http::ResponseWriter& w) const {
    if (r.method == "GET" || r.method == "HEAD") return renderLoginPage(w);
    if (r.method != "POST") {
        w.header().set("Allow", "GET, HEAD, POST");
        return http::methodNotAllowed(w);
    }
    const config::Config& cfg = *d_.cfg;
    const Clock& clock = *d_.clock;

    auto fields = authDecodeFields(r, {"email", "password"});
    if (!fields) return http::writeError(w, R"({"error":"Invalid request"})", 400);
    const std::string& typed = (*fields)[0];
    const std::string& password = (*fields)[1];
    if (typed.empty() || password.empty())
        return http::writeError(w, R"({"error":"Email and password required"})", 400);

    // The slot is held through the check only: the rest of a sign-in waits on nothing remote.
    Status checked = Status::Ok();
    {
        auto ticket = checks_->tryBegin(typed);
        if (!ticket) return http::writeError(w, "{\"error\":\"" + std::string(kTooManySignIns) + "\"}", 429);
        checked = authRunIMAPCheck(d_, typed, password);
    }
    if (Status st = std::move(checked); !st) {
        if (auth::IsAuthError(&st.error())) return http::writeError(w, R"({"error":"Invalid credentials"})", 401);
        // An outage must not read as a wrong password, nor a refused certificate as an outage.
        log::printf("[login] {}: {}", typed, st.error().message);
        const std::string_view message =
            st.error().is(auth::kIMAPCertificateRefused) ? kMailServerCertificateRefused : kMailServerUnavailable;
        return http::writeError(w, "{\"error\":\"" + std::string(message) + "\"}", 503);
    }

    const std::shared_ptr<sql::Pool> pool = d_.store->pool();
    // One mailbox is one account whatever the letter case it is typed in: the account keeps the
    // address it was created with, and the session, the reply and the sync carry that form.
    auto found = store::GetUserIgnoringCase(*pool, typed);
    if (!found) return http::writeError(w, R"({"error":"Database error"})", 500);
    std::optional<store::User> user = std::move(*found);

    bool isAdmin = false;
    bool created = false;
    if (!user) {
        std::lock_guard lk(firstAccountMu);
        auto again = store::GetUserIgnoringCase(*pool, typed);  // a sign-in of the same address may have won the race
        if (!again) return http::writeError(w, R"({"error":"Database error"})", 500);
        user = std::move(*again);
        if (!user) {
            auto sealed = cfg.EncryptPassword(password);
            if (!sealed) return http::writeError(w, R"({"error":"Encryption error"})", 500);
            auto admin = store::CreateUserAdminIfFirst(*pool, typed, authDisplayName(typed), *sealed);
            if (!admin) return http::writeError(w, R"({"error":"Failed to create user"})", 500);
            isAdmin = *admin;
            created = true;
        }
    }
    const std::string email = user ? user->Email : typed;
    if (created) {
        if (Status st = store::EnsureSystemLabels(*pool, email); !st)
            return http::writeError(w, R"({"error":"Failed to create labels"})", 500);
        (void)store::GetUserSettings(*pool, email);
    } else {
        isAdmin = user->IsAdmin;
        auto stored = cfg.DecryptPassword(user->EncryptedPassword);
        if (!stored || !crypto::constantTimeEquals(*stored, password)) {
            auto sealed = cfg.EncryptPassword(password);
            if (!sealed) return http::writeError(w, R"({"error":"Encryption error"})", 500);
            auto revokeAll = [pool](const std::string& e) { (void)auth::RevokeAllSessions(*pool, e); };
            if (Status st = store::UpdateUserPassword(*pool, email, *sealed, revokeAll); !st)
                return http::writeError(w, R"({"error":"Failed to update stored credentials"})", 500);
            if (d_.hooks.stopIdleLoop) d_.hooks.stopIdleLoop(email, kIdleStopWait);
            log::printf("[login] {}: stored IMAP password refreshed (changed on mail server)", email);
        }
    }

    int64_t epoch = store::PasswordEpoch(*pool, email).value_or(0);
    const bool app = auth::IsAppRequest(&r);
    auto token = auth::generateToken(
        email, cfg, std::chrono::seconds(app ? auth::kAppTokenSeconds : auth::kWebTokenSeconds), epoch, clock);
    if (!token) return http::writeError(w, R"({"error":"Token generation failed"})", 500);
    // A token without its session row could never be revoked: refuse rather than hand it out.
    auto claims = auth::VerifyToken(*token, cfg, clock);
    if (!claims || !auth::RecordSession(*pool, claims->ID, email, app ? auth::kClassApp : auth::kClassWeb))
        return http::writeError(w, R"({"error":"Failed to record session"})", 500);
    auth::setSessionCookie(w, *token, cfg, clock);

    nlohmann::ordered_json reply;
    reply["email"] = email;
    reply["isAdmin"] = isAdmin;
    reply["success"] = true;
    authWriteEncoded(w, reply);

    if (d_.hooks.startFullSync) d_.hooks.startFullSync(email, password, nullptr);
}

void AuthHandler::Logout(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        return http::methodNotAllowed(w);
    }
    const config::Config& cfg = *d_.cfg;
    Status revoked;
    if (auto cookie = r.cookie(auth::kAuthCookie)) {
        auto claims = auth::VerifyToken(*cookie, cfg, *d_.clock);
        if (claims && !claims->ID.empty()) revoked = auth::RevokeSession(*d_.store->pool(), claims->ID);
    }
    authSetDeletingCookie(w, cfg);
    // The cookie is gone either way, but the token would stay valid: say so.
    if (!revoked) return http::writeError(w, R"({"error":"Failed to sign out"})", 500);
    nlohmann::ordered_json reply;
    reply["success"] = true;
    authWriteEncoded(w, reply);
}

void AuthHandler::Check(http::Request& r, http::ResponseWriter& w) const {
    nlohmann::ordered_json reply;
    if (auto cookie = r.cookie(auth::kAuthCookie)) {
        auto email = auth::ResolveEmail(*cookie, *d_.cfg, *d_.clock);
        if (email) {
            auto user = store::GetUser(*d_.store->pool(), *email);
            if (!user) return auth::rejectUnavailable(w);
            if (*user) {
                reply["authenticated"] = true;
                reply["email"] = *email;
                reply["isAdmin"] = (*user)->IsAdmin;
                return authWriteEncoded(w, reply);
            }
        }
    }
    reply["authenticated"] = false;
    authWriteEncoded(w, reply);
}

// ---- ReauthHandler ----

ReauthHandler::ReauthHandler(AuthDeps deps) : d_(std::move(deps)) {}

void ReauthHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    auto page = d_.pages ? d_.pages->reauth(auth::GetEmail(r)) : Result<std::string>(Error("no pages loaded"));
    if (!page) {
        log::printf("[reauth] page: {}", page.error().message);
        return http::writeError(w, "Template error", 500);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(*page);
}

void ReauthHandler::Update(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST") return http::methodNotAllowed(w);
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::writeError(w, R"({"error":"Not authenticated"})", 401);
    auto fields = authDecodeFields(r, {"password"});
    if (!fields) return http::writeError(w, R"({"error":"Invalid request"})", 400);
    const std::string& password = (*fields)[0];
    if (password.empty()) return http::writeError(w, R"({"error":"Password required"})", 400);

    const config::Config& cfg = *d_.cfg;
    const Clock& clock = *d_.clock;

    if (Status st = authRunIMAPCheck(d_, email, password); !st) {
        nlohmann::ordered_json err;
        const bool refused = auth::IsAuthError(&st.error());
        // A busy or unreachable server must not read as a wrong password.
        err["error"] = refused ? std::string("Mail server rejected that password. Please check it and try again.")
                               : std::string(kMailServerUnavailable);
        if (!refused) log::printf("[reauth] {}: {}", email, st.error().message);
        return http::writeJSON(w, refused ? 401 : 503, err);
    }

    auto sealed = cfg.EncryptPassword(password);
    if (!sealed) return http::writeError(w, R"({"error":"Encryption error"})", 500);
    const std::shared_ptr<sql::Pool> pool = d_.store->pool();
    auto revokeAll = [pool](const std::string& e) { (void)auth::RevokeAllSessions(*pool, e); };
    if (Status st = store::UpdateUserPassword(*pool, email, *sealed, revokeAll); !st)
        return http::writeError(w, R"({"error":"Failed to save password"})", 500);
    log::printf("[reauth] {}: IMAP password updated", email);

    // Keep this client signed in: a fresh token of the class it had, at the raised epoch.
    if (auto cookie = r.cookie(auth::kAuthCookie); cookie && !cookie->empty()) {
        auto old = auth::VerifyToken(*cookie, cfg, clock);
        auto epoch = store::PasswordEpoch(*pool, email);
        if (old && epoch) {
            const bool app = auth::isAppClass(&*old);
            auto token = auth::generateToken(
                email, cfg, std::chrono::seconds(app ? auth::kAppTokenSeconds : auth::kWebTokenSeconds), *epoch, clock);
            auto fresh = token ? auth::VerifyToken(*token, cfg, clock) : Result<auth::Claims>(token.error());
            if (fresh && auth::RecordSession(*pool, fresh->ID, email, app ? auth::kClassApp : auth::kClassWeb)) {
                auth::setSessionCookie(w, *token, cfg, clock);
                log::printf("[reauth] {}: session re-minted at pwd_epoch={} (app={}) — no login bounce", email, *epoch,
                            app);
            }
        }
    }

    if (d_.hooks.stopIdleLoop) d_.hooks.stopIdleLoop(email, kIdleStopWait);
    if (d_.hooks.startFullSync)
        d_.hooks.startFullSync(email, password, [email](Status st) {
            if (!st) log::printf("[reauth] {}: post-reauth sync failed: {}", email, st.error().message);
        });

    nlohmann::ordered_json reply;
    reply["email"] = email;
    reply["success"] = true;
    http::writeJSON(w, 200, reply);
}

// ---- APIKeyHandler ----

void APIKeyHandler::Generate(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        return http::methodNotAllowed(w);
    }
    std::string name;
    if (auto fields = authDecodeFields(r, {"name"})) name = (*fields)[0];
    if (name.empty()) name = "Default";
    if (auto over = store::tooLongFor("Name", name, auth::kAPIKeyNameChars))
        return http::writeError(w, nlohmann::json{{"error", *over}}.dump(), 400);
    auto created = auth::CreateAPIKey(*store_->pool(), auth::GetSessionEmail(r), name);
    if (!created) {
        log::printf("[apikeys] create: {}", created.error().message);
        return http::writeError(w, R"({"error":"Failed to create API key"})", 500);
    }
    nlohmann::ordered_json reply;
    reply["success"] = true;
    reply["key"] = created->key;
    reply["id"] = created->record.ID;
    reply["name"] = created->record.Name;
    reply["prefix"] = created->record.KeyPrefix;
    reply["message"] = "Save this key securely — it won't be shown again.";
    http::writeJSON(w, 200, reply);
}

void APIKeyHandler::List(http::Request& r, http::ResponseWriter& w) const {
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
    http::writeJSON(w, 200, reply);
}

void APIKeyHandler::Revoke(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST" && r.method != "DELETE") {
        w.header().set("Allow", "POST, DELETE");
        return http::methodNotAllowed(w);
    }
    auto id = text::parseInt64(r.query().get("id"));
    if (!id) return http::writeError(w, R"({"error":"Invalid ID"})", 400);
    auto revoked = auth::RevokeAPIKey(*store_->pool(), auth::GetSessionEmail(r), *id);
    if (!revoked) return http::writeError(w, R"({"error":"Failed to revoke"})", 500);
    // Another user's key, or none at all: saying success would hide that nothing happened.
    if (!*revoked) return http::writeError(w, R"({"error":"API key not found"})", 404);
    nlohmann::ordered_json reply;
    reply["success"] = true;
    http::writeJSON(w, 200, reply);
}

}  // namespace qv::web
