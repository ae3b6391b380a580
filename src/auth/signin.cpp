#include "auth/signin.hpp"

#include <mutex>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/require.hpp"

namespace qv::auth {

namespace {

constexpr auto kIdleStopWait = std::chrono::seconds(5);

// Serialises "is this the first account?" with its creation, so that two first sign-ins at
// once cannot both become administrator.
std::mutex firstAccountMu;

std::string displayNameOf(const std::string& email) {
    size_t at = email.find('@');
    if (at == std::string::npos || at == 0) return email;
    return email.substr(0, at);
}

// A token of the class at the epoch, handed out only once its session row is recorded: a token
// without its row could never be revoked. SignedIn with the token, else the step that failed.
SignInStatus mintSession(sql::Pool& db, const config::Config& cfg, const Clock& clock, const std::string& email,
                         bool app, int64_t epoch, std::string& token) {
    auto made =
        generateToken(email, cfg, std::chrono::seconds(app ? kAppTokenSeconds : kWebTokenSeconds), epoch, clock);
    if (!made) return SignInStatus::TokenFailed;
    auto claims = VerifyToken(*made, cfg, clock);
    if (!claims || !RecordSession(db, claims->ID, email, app ? kClassApp : kClassWeb))
        return SignInStatus::SessionNotRecorded;
    token = std::move(*made);
    return SignInStatus::SignedIn;
}

// Seals and stores a new password; every session of the account ends with it.
Status storePassword(const std::shared_ptr<sql::Pool>& pool, const std::string& email, const std::string& sealed) {
    auto revokeAll = [pool](const std::string& e) { (void)RevokeAllSessions(*pool, e); };
    return store::UpdateUserPassword(*pool, email, sealed, revokeAll);
}

}  // namespace

IMAPCheck imapCheckFor(std::shared_ptr<const config::Config> cfg, IMAPCheckOptions opts) {
    return [cfg = std::move(cfg), opts = std::move(opts)](std::string_view email, std::string_view password) {
        return AuthenticateWithIMAP(email, password, *cfg, opts);
    };
}

SignInService::SignInService(SignInDeps deps) : d_(std::move(deps)) {
    util::required(d_.clock, "the sign-in service's clock");
}

Status SignInService::check(std::string_view email, std::string_view password) const {
    // Unset is a wiring mistake: answered as an unreachable server, never as a refusal.
    if (!d_.imapCheck) return Error("imap connect failed: no sign-in check");
    return d_.imapCheck(email, password);
}

SignInOutcome SignInService::signIn(std::string_view typedView, std::string_view passwordView, SessionClass cls) const {
    SignInOutcome out;
    auto fail = [&out](SignInStatus s) {
        out.status = s;
        return out;
    };
    if (typedView.empty() || passwordView.empty()) return fail(SignInStatus::MissingCredentials);
    const std::string typed(typedView);
    const std::string password(passwordView);
    const config::Config& cfg = *d_.cfg;

    // The slot is held through the check only: the rest of a sign-in waits on nothing remote.
    Status checked = Status::Ok();
    {
        auto ticket = checks_->tryBegin(typed);
        if (!ticket) return fail(SignInStatus::TooManyChecks);
        checked = check(typed, password);
    }
    if (!checked) {
        if (IsAuthError(&checked.error())) return fail(SignInStatus::Refused);
        // An outage must not read as a wrong password, nor a setting to change as an outage.
        log::printf("[login] {}: {}", typed, checked.error().message);
        const Error& e = checked.error();
        if (e.is(kIMAPCertificateRefused)) return fail(SignInStatus::CertificateRefused);
        if (e.is(ErrorKind::NameNotFound)) return fail(SignInStatus::MailServerNotFound);
        if (e.is(ErrorKind::LoginDisabled)) return fail(SignInStatus::LoginDisabled);
        return fail(SignInStatus::MailServerUnavailable);
    }

    const std::shared_ptr<sql::Pool> pool = d_.store->pool();
    // One mailbox is one account whatever the letter case it is typed in: the account keeps the
    // address it was created with, and the session, the reply and the sync carry that form.
    auto found = store::GetUserIgnoringCase(*pool, typed);
    if (!found) return fail(SignInStatus::StoreFailed);
    std::optional<store::User> user = std::move(*found);

    bool isAdmin = false;
    bool created = false;
    if (!user) {
        std::lock_guard lk(firstAccountMu);
        auto again = store::GetUserIgnoringCase(*pool, typed);  // a sign-in of the same address may have won the race
        if (!again) return fail(SignInStatus::StoreFailed);
        user = std::move(*again);
        if (!user) {
            auto sealed = cfg.EncryptPassword(password);
            if (!sealed) return fail(SignInStatus::SealFailed);
            auto admin = store::CreateUserAdminIfFirst(*pool, typed, displayNameOf(typed), *sealed);
            if (!admin) return fail(SignInStatus::AccountNotCreated);
            isAdmin = *admin;
            created = true;
        }
    }
    const std::string email = user ? user->Email : typed;
    if (created) {
        if (Status st = store::EnsureSystemLabels(*pool, email); !st) return fail(SignInStatus::LabelsNotCreated);
        (void)store::GetUserSettings(*pool, email);
    } else {
        isAdmin = user->IsAdmin;
        auto stored = cfg.DecryptPassword(user->EncryptedPassword);
        if (!stored || !crypto::constantTimeEquals(*stored, password)) {
            auto sealed = cfg.EncryptPassword(password);
            if (!sealed) return fail(SignInStatus::SealFailed);
            if (Status st = storePassword(pool, email, *sealed); !st) return fail(SignInStatus::PasswordNotStored);
            if (d_.hooks.stopIdleLoop) d_.hooks.stopIdleLoop(email, kIdleStopWait);
            log::printf("[login] {}: stored IMAP password refreshed (changed on mail server)", email);
        }
    }

    const int64_t epoch = store::PasswordEpoch(*pool, email).value_or(0);
    std::string token;
    if (SignInStatus st = mintSession(*pool, cfg, *d_.clock, email, cls == SessionClass::App, epoch, token);
        st != SignInStatus::SignedIn)
        return fail(st);
    if (d_.hooks.startFullSync) d_.hooks.startFullSync(email, password, nullptr);
    return SignInOutcome{SignInStatus::SignedIn, email, isAdmin, std::move(token)};
}

ReentryOutcome SignInService::reenter(const std::string& email, const std::string& password,
                                      std::optional<std::string_view> presentedToken) const {
    ReentryOutcome out;
    auto fail = [&out](ReentryStatus s) {
        out.status = s;
        return out;
    };
    const config::Config& cfg = *d_.cfg;
    const Clock& clock = *d_.clock;

    if (Status st = check(email, password); !st) {
        // A busy or unreachable server must not read as a wrong password.
        if (IsAuthError(&st.error())) return fail(ReentryStatus::Refused);
        log::printf("[reauth] {}: {}", email, st.error().message);
        return fail(ReentryStatus::MailServerUnavailable);
    }

    auto sealed = cfg.EncryptPassword(password);
    if (!sealed) return fail(ReentryStatus::SealFailed);
    const std::shared_ptr<sql::Pool> pool = d_.store->pool();
    if (Status st = storePassword(pool, email, *sealed); !st) return fail(ReentryStatus::PasswordNotStored);
    log::printf("[reauth] {}: IMAP password updated", email);

    // Keep this client signed in: a fresh token of the class it had, at the raised epoch.
    if (presentedToken && !presentedToken->empty()) {
        auto old = VerifyToken(*presentedToken, cfg, clock);
        auto epoch = store::PasswordEpoch(*pool, email);
        if (old && epoch) {
            const bool app = isAppClass(&*old);
            if (mintSession(*pool, cfg, clock, email, app, *epoch, out.token) == SignInStatus::SignedIn)
                log::printf("[reauth] {}: session re-minted at pwd_epoch={} (app={}) — no login bounce", email, *epoch,
                            app);
        }
    }

    if (d_.hooks.stopIdleLoop) d_.hooks.stopIdleLoop(email, kIdleStopWait);
    if (d_.hooks.startFullSync)
        d_.hooks.startFullSync(email, password, [email](Status st) {
            if (!st) log::printf("[reauth] {}: post-reauth sync failed: {}", email, st.error().message);
        });
    out.status = ReentryStatus::Saved;
    return out;
}

Status SignInService::signOut(std::optional<std::string_view> presentedToken) const {
    if (!presentedToken) return Status::Ok();
    auto claims = VerifyToken(*presentedToken, *d_.cfg, *d_.clock);
    if (!claims || claims->ID.empty()) return Status::Ok();
    return RevokeSession(*d_.store->pool(), claims->ID);
}

Result<std::optional<SessionAccount>> SignInService::sessionAccount(
    std::optional<std::string_view> presentedToken) const {
    if (!presentedToken) return std::optional<SessionAccount>();
    auto email = ResolveEmail(*presentedToken, *d_.cfg, *d_.clock);
    if (!email) return std::optional<SessionAccount>();
    auto user = store::GetUser(*d_.store->pool(), *email);
    if (!user) return user.error();
    if (!*user) return std::optional<SessionAccount>();
    return std::optional<SessionAccount>(SessionAccount{*email, (*user)->IsAdmin});
}

}  // namespace qv::auth
