#include "auth/imap_login.hpp"

#include <array>

#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"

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

    mail::imap::Session s(std::move(o));
    if (Status st = s.connect(); !st) {
        const bool certificate = s.lastFailure() == mail::imap::Failure::TLS &&
                                 st.error().message.find("certificate") != std::string::npos;
        if (certificate) return Error(st.error().message, kIMAPCertificateRefused).wrap("imap connect failed");
        return st.error().wrap("imap connect failed");
    }
    Status login = s.login(email, password);
    (void)s.logout();
    if (!login) return login.error().wrap("imap login failed");
    return Status::Ok();
}

bool IsAuthError(const Error* err) {
    if (!err) return false;
    static constexpr std::array<std::string_view, 6> kPhrases = {
        "authentication failed", "AUTHENTICATIONFAILED", "invalid credentials",
        "INVALID credentials",   "login failed",         "LOGIN failed"};
    for (auto p : kPhrases)
        if (err->message.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace qv::auth
