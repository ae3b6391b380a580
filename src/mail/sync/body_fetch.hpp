// Fetching a stored message's source over IMAP and turning it into stored bodies, inline
// images and attachments.
//
// Each call that takes a password works on the account's warm session (warm_sessions.hpp),
// dialled through the environment's connector when there is none, and gives it back afterwards
// with its mailbox left open for the next fetch. Mailboxes are opened with EXAMINE and fetched
// with BODY.PEEK, so fetching never marks a message seen. Runs on the caller's thread; uses the
// caller's pool. Errors never carry the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::imap {
class Session;
}

namespace qv::mail::sync {

class WarmSessions;

struct FetchedBody {
    std::string Text;
    std::string HTML;
};

// Tries the message's mappings oldest first until one yields a non-empty source, parses it
// and stores bodies, parts and the attachment flag. Fails only before a source is fetched
// ("no IMAP mailbox mapping for message <id>", "imap connect: …", the last mapping's
// "select …"/"uid fetch …"/"empty RFC822 source …"); store failures afterwards are logged and
// the parsed bodies are still returned.
Result<FetchedBody> FetchMessageBody(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                     std::string_view password, int64_t messageID);

// True the first time it is asked about the id in this process, false after. Thread-safe.
bool ShouldRefetchEmptyBody(int64_t messageID);

// The raw header block (BODY.PEEK[HEADER]) from any one mapping; stores nothing.
Result<std::string> FetchMessageHeaders(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                        std::string_view password, int64_t messageID);

// The whole source from the first mapping that yields one; stores nothing.
Result<std::string> DumpMessageRaw(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                   std::string_view password, int64_t messageID);

// The eager fetch of a new INBOX message on the new-mail loop's session, whose INBOX the caller
// has selected: stores bodies, parts, the attachment flag and the raw header block, then
// re-scores the message for spam from that block. Never fails; failures are logged.
void fetchFullMessage(sql::Pool& db, std::string_view email, imap::Session& session, std::string_view mailbox,
                      int64_t uid, int64_t messageID);

// The raw header block of a source: everything before the first CR LF CR LF, else before the
// first LF LF, else the whole source.
std::string_view rawHeaderBlock(std::string_view source);

struct FromAndSubject {
    std::string From;     // address part of the first From address, as written; empty if none
    std::string Subject;  // the Subject field as it stands (encoded words not decoded)
};
// Sender and subject read from a raw source's header block; both empty when the header block
// cannot be read.
FromAndSubject parsedFromAndSubject(std::string_view source);

}  // namespace qv::mail::sync
