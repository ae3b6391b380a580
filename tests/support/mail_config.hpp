// A configuration whose mail server is the IMAP test server (plain, no TLS), with an
// encryption key for sealing the accounts' passwords.
#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "support/test_servers.hpp"

namespace qv::testing {

inline std::shared_ptr<config::Config> imapServerConfig(const ImapServer& server, char keyFill = 'k') {
    auto cfg = std::make_shared<config::Config>();
    cfg->EncryptionKey = std::string(32, keyFill);
    config::MailServerSettings ms;
    ms.IMAPHost = server.host;
    ms.IMAPPort = server.port;
    ms.IMAPTLS = false;
    cfg->SetMailServer(ms);
    return cfg;
}

}  // namespace qv::testing
