// The IMAP connector of the configured mail server, the one way the mail features dial.
#pragma once

#include <memory>

#include "mail/imap/connect.hpp"

namespace qv::config {
class Config;
}

namespace qv::mail::sync {

// Reads the server settings at each call (a settings change takes effect at the next
// connection) and dials with the account's one security setting: implicit TLS when IMAPTLS,
// plain otherwise (imap::serverOptions). A refused LOGIN is of kind ErrorKind::LoginRefused.
// The caller's cancel goes into the session's options: firing it ends the connect, the login
// and every later wait of that session at once.
imap::Connector configuredConnector(std::shared_ptr<const config::Config> cfg);

}  // namespace qv::mail::sync
