// Sign-in, sign-out and the session check (AuthHandler), mail-password re-entry
// (ReauthHandler) and the API-key settings endpoints (APIKeyHandler).
//
// Built once at assembly, immutable afterwards: any number of requests at once. Handlers
// that block (IMAP, store) run on the server's worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/imap_login.hpp"
#include "auth/signin_checks.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/auth_pages.hpp"

namespace qv::store {
class Handle;
}

namespace qv::web {

// The mail-sync subsystem's side of sign-in and re-entry; empty members do nothing.
struct AuthSyncHooks {
    // Starts a full synchronisation in the background and returns at once; done (may be
    // empty) is called with its outcome from the sync's own thread.
    std::function<void(const std::string& email, const std::string& password, std::function<void(Status)> done)>
        startFullSync;
    // Stops the account's new-mail loop, waiting at most `wait` for it to end.
    std::function<void(const std::string& email, std::chrono::seconds wait)> stopIdleLoop;
};

// Checks credentials against the mail server: AuthenticateWithIMAP in production.
using IMAPCheck = std::function<Status(std::string_view email, std::string_view password)>;
IMAPCheck imapCheckFor(std::shared_ptr<const config::Config> cfg, auth::IMAPCheckOptions opts = {});

struct AuthDeps {
    std::shared_ptr<store::Handle> store;  // never null
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const AuthPages> pages;
    IMAPCheck imapCheck;  // never empty: imapCheckFor(cfg) in production
    AuthSyncHooks hooks;
    std::shared_ptr<const Clock> clock;  // never null
    bool mailConfig = false;  // /api/desktop/mail-config is served (the sign-in page asks it)
};

// The message of a sign-in or re-entry whose mail server could not be reached.
inline constexpr std::string_view kMailServerUnavailable =
    "The mail server is busy or unreachable — try again in a moment";
// The message of a sign-in whose mail server presented a certificate this server does not trust.
inline constexpr std::string_view kMailServerCertificateRefused =
    "The mail server's certificate is not trusted. Ask your administrator to check its TLS certificate.";

// The answer (429) to a sign-in while the address already has its checks running.
inline constexpr std::string_view kTooManySignIns =
    "Too many sign-in attempts for this address at once. Please wait a moment and try again.";

class AuthHandler {
public:
    explicit AuthHandler(AuthDeps deps);
    // GET/HEAD: the sign-in page; POST: a sign-in; other methods 405.
    void Login(http::Request& r, http::ResponseWriter& w) const;
    // POST only: revokes the presented session and deletes the cookie.
    void Logout(http::Request& r, http::ResponseWriter& w) const;
    // Any method: whether the cookie's token names an existing account (signature and expiry).
    void Check(http::Request& r, http::ResponseWriter& w) const;
    void renderLoginPage(http::ResponseWriter& w) const;

private:
    AuthDeps d_;
    std::shared_ptr<auth::SignInChecks> checks_ = std::make_shared<auth::SignInChecks>();
};

class ReauthHandler {
public:
    explicit ReauthHandler(AuthDeps deps);
    // Behind the session guard. Any method: the re-entry page for the acting account.
    void Page(http::Request& r, http::ResponseWriter& w) const;
    // Behind the session guard. POST only: checks, stores and re-mints.
    void Update(http::Request& r, http::ResponseWriter& w) const;

private:
    AuthDeps d_;
};

// Behind the session guard; always the signed-in user's own keys.
class APIKeyHandler {
public:
    explicit APIKeyHandler(std::shared_ptr<store::Handle> store) : store_(std::move(store)) {}
    void Generate(http::Request& r, http::ResponseWriter& w) const;  // POST only
    void List(http::Request& r, http::ResponseWriter& w) const;      // any method
    void Revoke(http::Request& r, http::ResponseWriter& w) const;    // POST or DELETE

private:
    std::shared_ptr<store::Handle> store_;
};

}  // namespace qv::web
