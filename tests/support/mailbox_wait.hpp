// Reading a Dovecot fixture mailbox over IMAP, for tests that check what was delivered. Header
// only: the tests that use it link the IMAP client themselves.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mail/imap/session.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace qv::testing {

// Every message of a mailbox, bodies and flags, or none when it cannot be read.
inline std::vector<qv::mail::imap::FetchedMessage> mailboxMessages(const MailUser& u, const std::string& box) {
    namespace imap = qv::mail::imap;
    const auto srv = imapServer();
    imap::Options o;
    o.host = srv.host;
    o.port = srv.tlsPort;
    o.security = imap::Security::ImplicitTLS;
    o.extraCAFile = srv.caFile;
    imap::Session s(o);
    std::vector<imap::FetchedMessage> out;
    if (!s.connect().ok() || !s.login(u.address, u.password).ok()) return out;
    if (s.examine(box).ok())
        (void)s.fetch({1, 0}, imap::FetchBody | imap::FetchFlags,
                      [&](imap::FetchedMessage&& m) { out.push_back(std::move(m)); });
    (void)s.logout();
    return out;
}

// The first message of the mailbox whose text holds `needle`, waiting up to `limit` for it.
inline std::optional<qv::mail::imap::FetchedMessage> awaitMailboxMessage(const MailUser& u, const std::string& box,
                                                                         const std::string& needle,
                                                                         std::chrono::seconds limit) {
    std::optional<qv::mail::imap::FetchedMessage> found;
    (void)waitUntil(
        [&] {
            for (auto& m : mailboxMessages(u, box))
                if (m.body.find(needle) != std::string::npos) {
                    found = std::move(m);
                    return true;
                }
            return false;
        },
        {.limit = limit, .every = std::chrono::milliseconds(500)});
    return found;
}

}  // namespace qv::testing
