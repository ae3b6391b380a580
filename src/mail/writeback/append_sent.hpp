// Keeping a copy of a sent message in the account's Sent folder.
//
// Called on a background task of its own by everything that submits mail (compose, invitation
// replies, scheduled sending) with the exact bytes that went out. Opens its own IMAP session
// through the connector (LOGIN as the account) and logs out on every way out; the password is
// never logged or put in an error. Blocks the calling thread for the whole exchange.
#pragma once

#include <string_view>

#include "mail/imap/connect.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::config {
class Config;
}

namespace qv::mail::writeback {

// Appends `raw` to the Sent folder flagged \Seen with the current time as its internal date,
// then synchronises that folder into the store (a failure there is only logged). The Sent
// folder is the first listed mailbox with the \Sent attribute or named "Sent", "Sent Items" or
// "Sent Messages" (any letter case); without one the append is skipped with a log line and
// the call succeeds. Errors: "imap connect: <cause>", "imap append to <folder>: <cause>".
Status AppendToSent(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                    std::string_view raw);
// The same on the configured server's connector (mail/sync/connector.hpp), for senders that
// hold the configuration only.
Status AppendToSent(sql::Pool& db, std::string_view email, std::string_view password, const config::Config& cfg,
                    std::string_view raw);

}  // namespace qv::mail::writeback
