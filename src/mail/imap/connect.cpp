/*
 * Turns server settings into session options, then connects and logs in, in that order, handing
 * out the session only if both succeed.
 */
#include "mail/imap/connect.hpp"

namespace qv::mail::imap {

Options serverOptions(std::string host, int port, bool tls) {
    Options o;
    o.host = std::move(host);
    o.port = port;
    o.security = tls ? Security::ImplicitTLS : Security::None;
    return o;
}

Result<std::unique_ptr<Session>> connectIMAP(std::string_view email, std::string_view password, Options opts) {
    auto s = std::make_unique<Session>(std::move(opts));
    if (Status st = s->connect(); !st) return st.error();
    if (Status st = s->login(email, password); !st) {
        // The connection is already open here, so it must be closed before returning.
        s->close();
        return st.error();
    }
    return s;
}

}  // namespace qv::mail::imap
