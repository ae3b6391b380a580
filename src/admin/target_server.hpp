// What a seed's target account holds on its own IMAP server, read before its import: every
// selectable mailbox's UIDVALIDITY and the Message-ID of each message (envelopes only; nothing
// is changed there, mailboxes are opened with EXAMINE).
#pragma once

#include <memory>
#include <string>

#include "admin/seeds.hpp"
#include "mail/imap/connect.hpp"

namespace qv::config {
class Config;
}
namespace qv::store {
class Handle;
}

namespace qv::admin {

// On a logged-in session. A mailbox that cannot be opened is left out (nothing of the archive
// is placed there); a failed LIST or a lost connection fails the read.
Result<archive::ServerMailboxes> ReadServerMailboxes(mail::imap::Session& session);

// The reader a seed uses: signs in as the account (its stored password) through `connect`,
// reads, logs out. Errors: "user not found: …", "decrypt password: …", "imap connect: …",
// "list mailboxes: …".
ServerReader TargetServerReader(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg,
                                mail::imap::Connector connect);

}  // namespace qv::admin
