// The sign-in steps behind the sign-in, re-entry, sign-out and session-check routes: the mail
// server's check of the credentials (at most kSignInChecksPerAddress of one address at once), the
// first-administrator rule, a new account's system labels and settings, re-sealing a password
// changed on the mail server, and the session token recorded before it is handed out. Each call
// returns what happened; the caller words the answer.
//
// Built once at assembly, immutable afterwards apart from its check slots: any number of calls
// at once. Calls block on the mail server and the store: run them on a worker thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/imap_login.hpp"
#include "auth/signin_checks.hpp"
#include "config/config.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::store {
class Handle;
}

namespace qv::auth {

// Checks credentials against the mail server: AuthenticateWithIMAP in production.
using IMAPCheck = std::function<Status(std::string_view email, std::string_view password)>;
IMAPCheck imapCheckFor(std::shared_ptr<const config::Config> cfg, IMAPCheckOptions opts = {});

// The mail-sync subsystem's side of sign-in and re-entry; empty members do nothing.
struct SyncHooks {
    // Starts a full synchronisation in the background and returns at once; done (may be
    // empty) is called with its outcome from the sync's own thread.
    std::function<void(const std::string& email, const std::string& password, std::function<void(Status)> done)>
        startFullSync;
    // Stops the account's new-mail loop, waiting at most `wait` for it to end.
    std::function<void(const std::string& email, std::chrono::seconds wait)> stopIdleLoop;
};

struct SignInDeps {
    std::shared_ptr<store::Handle> store;  // never null
    std::shared_ptr<const config::Config> cfg;
    IMAPCheck imapCheck;  // empty: every check fails as an unreachable server would
    SyncHooks hooks;
    std::shared_ptr<const Clock> clock;  // never null
};

// The session class a sign-in asks for: the application shells' long-lived one, or the web's.
enum class SessionClass { Web, App };

enum class SignInStatus {
    SignedIn,
    MissingCredentials,     // an empty address or password; nothing was asked
    TooManyChecks,          // the address already has its checks waiting on the mail server
    Refused,                // the mail server refused the credentials
    MailServerUnavailable,  // busy, unreachable, dropped or timed out: try again
    MailServerNotFound,     // the mail server's host name does not resolve: trying again cannot help
    LoginDisabled,          // the mail server takes no password on a connection without TLS
    CertificateRefused,     // the mail server's certificate is not trusted
    StoreFailed,            // the account could not be read
    SealFailed,             // the password could not be sealed
    AccountNotCreated,
    LabelsNotCreated,
    PasswordNotStored,  // the re-sealed password of a known account could not be saved
    TokenFailed,
    SessionNotRecorded,  // the token was made but its session row was not: it is not handed out
};

struct SignInOutcome {
    SignInStatus status = SignInStatus::StoreFailed;
    // SignedIn only: the account's address as it was created (whatever letter case was typed),
    // its role and the recorded session token.
    std::string email;
    bool isAdmin = false;
    std::string token;
};

enum class ReentryStatus {
    Saved,
    Refused,                // the mail server refused the password
    MailServerUnavailable,  // busy or unreachable: nothing was stored
    SealFailed,
    PasswordNotStored,
};

struct ReentryOutcome {
    ReentryStatus status = ReentryStatus::PasswordNotStored;
    // Saved: a fresh token of the presented token's class at the raised epoch, recorded; empty
    // when none was presented or the new one could not be made.
    std::string token;
};

// The account a session token names: its address and role.
struct SessionAccount {
    std::string email;
    bool isAdmin = false;
};

class SignInService {
public:
    explicit SignInService(SignInDeps deps);

    // Signs in with the typed address: the mail server decides. A first sign-in creates the
    // account (the very first one as administrator, even when several race); a known account
    // whose password changed on the mail server gets it re-sealed, its other sessions revoked
    // and its new-mail loop stopped. On success a full sync is started.
    SignInOutcome signIn(std::string_view typed, std::string_view password, SessionClass cls) const;

    // A signed-in account's new mail password: checked, stored (every other session ends), the
    // presented session replaced by one at the new epoch, the new-mail loop stopped and a full
    // sync started.
    ReentryOutcome reenter(const std::string& email, const std::string& password,
                           std::optional<std::string_view> presentedToken) const;

    // Revokes the session of a presented token that verifies; Ok when there is none to revoke.
    Status signOut(std::optional<std::string_view> presentedToken) const;

    // The account of a token whose signature and time hold (revocation is not asked), none when
    // it does not verify or names no account; errors are store failures.
    Result<std::optional<SessionAccount>> sessionAccount(std::optional<std::string_view> presentedToken) const;

private:
    Status check(std::string_view email, std::string_view password) const;

    SignInDeps d_;
    std::shared_ptr<SignInChecks> checks_ = std::make_shared<SignInChecks>();
};

}  // namespace qv::auth
