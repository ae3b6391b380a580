// Opening a logged-in connection for the mail features (sync, new-mail loops, body fetch,
// write-back), from the configured server settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail/imap/session.hpp"
#include "util/result.hpp"

namespace qv::mail::imap {

// Options for the configured server (IMAPHost, IMAPPort, IMAPTLS): implicit TLS from the
// first byte with the host as the verified name when tls is set, else plain TCP. STARTTLS is
// never attempted. The connect and command time-outs keep their defaults (Options), so a
// hung server cannot hold a sync forever.
Options serverOptions(std::string host, int port, bool tls);

// Opens a logged-in session for an account (address as the user name, its password) on the
// mail server the connector was built for; the caller owns the session and ends it with
// logout(). Built once by the application (mail/sync/connector.hpp) and handed to every
// feature that dials; tests hand in their own. Errors as connectIMAP's. Thread-safe.
using Connector =
    std::function<Result<std::unique_ptr<Session>>(std::string_view email, std::string_view password)>;

// Connects and logs in with the account's address as the user name. The caller owns the
// session and ends it with logout(). On failure no connection stays open and the error is
// the dial's, the TLS check's or the server's LOGIN answer, unwrapped.
Result<std::unique_ptr<Session>> connectIMAP(std::string_view email, std::string_view password, Options opts);

}  // namespace qv::mail::imap
