// Sign-in, sign-out and the session check (AuthHandler), mail-password re-entry
// (ReauthHandler) and the API-key settings endpoints (APIKeyHandler): the HTTP side of them. The
// sign-in steps themselves are auth::SignInService's.
//
// Built once at assembly, immutable afterwards: any number of requests at once. Handlers
// that block (IMAP, store) run on the server's worker pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/signin.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/auth_pages.hpp"
#include "web/reply.hpp"

namespace qv::store {
class Handle;
}

namespace qv::web {

struct AuthDeps {
    std::shared_ptr<store::Handle> store;  // never null
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const AuthPages> pages;
    auth::IMAPCheck imapCheck;  // never empty: auth::imapCheckFor(cfg) in production
    auth::SyncHooks hooks;
    std::shared_ptr<const Clock> clock;  // never null
    bool mailConfig = false;             // /api/desktop/mail-config is served (the sign-in page asks it)
};

// The message of a sign-in or re-entry whose mail server could not be reached.
inline constexpr std::string_view kMailServerUnavailable =
    "The mail server is busy or unreachable — try again in a moment";
// The message of a sign-in whose mail server's host name does not resolve.
inline constexpr std::string_view kMailServerNotFound =
    "The mail server's name cannot be found — check the mail server address in the settings";
// The message of a sign-in whose mail server takes no password on a connection without TLS.
inline constexpr std::string_view kMailServerLoginDisabled =
    "The mail server refuses sign-in without TLS on this connection — turn on TLS (SSL) for IMAP in the mail "
    "server settings, or ask your administrator";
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
    Result<Reply> Login(http::Request& r) const;
    // POST only: revokes the presented session and deletes the cookie.
    Result<Reply> Logout(http::Request& r) const;
    // Any method: whether the cookie's token names an existing account (signature and expiry).
    Result<Reply> Check(http::Request& r) const;

private:
    Reply loginPage() const;

    AuthDeps d_;
    auth::SignInService service_;
};

class ReauthHandler {
public:
    explicit ReauthHandler(AuthDeps deps);
    // Behind the session guard. Any method: the re-entry page for the acting account.
    Result<Reply> Page(http::Request& r) const;
    // Behind the session guard. POST only: checks, stores and re-mints.
    Result<Reply> Update(http::Request& r) const;

private:
    AuthDeps d_;
    auth::SignInService service_;
};

// Behind the session guard; always the signed-in user's own keys.
class APIKeyHandler {
public:
    explicit APIKeyHandler(std::shared_ptr<store::Handle> store) : store_(std::move(store)) {}
    Result<Reply> Generate(http::Request& r) const;  // POST only
    Result<Reply> List(http::Request& r) const;      // any method
    Result<Reply> Revoke(http::Request& r) const;    // POST or DELETE

private:
    std::shared_ptr<store::Handle> store_;
};

}  // namespace qv::web
