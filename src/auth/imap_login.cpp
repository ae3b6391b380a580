#include "auth/imap_login.hpp"

#include <array>

#include "mail/imap/session.hpp"

namespace qv::auth {

Status AuthenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg,
                            const IMAPCheckOptions& opts) {
    const config::MailServerSettings ms = cfg.MailServer();
    mail::imap::Options o;
    o.host = ms.IMAPHost;
    o.port = static_cast<int>(ms.IMAPPort);
    o.security = ms.IMAPTLS ? mail::imap::Security::ImplicitTLS : mail::imap::Security::StartTLSIfOffered;
    o.extraCAFile = opts.extraCAFile;
    o.connectTimeout = opts.connectTimeout;
    o.commandTimeout = opts.commandTimeout;

    mail::imap::Session s(std::move(o));
    if (Status st = s.connect(); !st) return st.error().wrap("imap connect failed");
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
