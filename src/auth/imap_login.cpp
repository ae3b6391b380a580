#include "auth/imap_login.hpp"

#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "util/text.hpp"

namespace qv::auth {

Status AuthenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg,
                            const IMAPCheckOptions& opts) {
    const config::MailServerSettings ms = cfg.MailServer();
    // The same security decision as every other connection of the account (sync, loops, body
    // fetch, write-back): a sign-in that succeeded must not be followed by syncs that cannot.
    mail::imap::Options o = mail::imap::serverOptions(ms.IMAPHost, static_cast<int>(ms.IMAPPort), ms.IMAPTLS);
    o.extraCAFile = opts.extraCAFile;
    o.connectTimeout = opts.connectTimeout;
    o.commandTimeout = opts.commandTimeout;
    // The whole check ends at the deadline, whichever wait it is in.
    auto deadline = std::make_shared<mail::imap::IdleSignal>(opts.deadline);
    o.cancel = deadline;

    mail::imap::Session s(std::move(o));
    const std::string late = "timed out after " + text::formatDuration(opts.deadline);
    // A refused certificate keeps its kind (kIMAPCertificateRefused) through the wrap.
    if (Status st = s.connect(); !st) {
        if (deadline->fired()) return Error("imap connect failed: " + late);
        return st.error().wrap("imap connect failed");
    }
    Status login = s.login(email, password);
    if (!login && deadline->fired()) return Error("imap login failed: " + late);
    (void)s.logout();
    // Only the server's refusal of the credentials keeps kind LoginRefused: a busy server that
    // drops or garbles its answer is an outage, not a wrong password.
    if (!login) return login.error().wrap("imap login failed");
    return Status::Ok();
}

bool IsAuthError(const Error* err) { return err && err->is(ErrorKind::LoginRefused); }

}  // namespace qv::auth
