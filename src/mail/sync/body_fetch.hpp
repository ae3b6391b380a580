// Fetching a stored message's source over IMAP and turning it into stored bodies, inline
// images and attachments.
//
// Each call that takes a password opens its own IMAP session (configured server, LOGIN as the
// account) and logs out on every way out. Mailboxes are opened with EXAMINE and fetched with
// BODY.PEEK, so fetching never marks a message seen. Runs on the caller's thread; uses the
// shared store (sql::db()). Errors never carry the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::config {
class Config;
}

namespace qv::mail::sync {

struct FetchedBody {
    std::string Text;
    std::string HTML;
};

// Tries the message's mappings oldest first until one yields a non-empty source, parses it
// and stores bodies, parts and the attachment flag. Fails only before a source is fetched
// ("no IMAP mailbox mapping for message <id>", "imap connect: …", the last mapping's
// "select …"/"uid fetch …"/"empty RFC822 source …"); store failures afterwards are logged and
// the parsed bodies are still returned.
Result<FetchedBody> FetchMessageBody(std::string_view email, std::string_view password,
                                     const config::Config& cfg, int64_t messageID);

// True the first time it is asked about the id in this process, false after. Thread-safe.
bool ShouldRefetchEmptyBody(int64_t messageID);

// The raw header block (BODY.PEEK[HEADER]) from any one mapping; stores nothing.
Result<std::string> FetchMessageHeaders(std::string_view email, std::string_view password,
                                        const config::Config& cfg, int64_t messageID);

// The whole source from the first mapping that yields one; stores nothing.
Result<std::string> DumpMessageRaw(std::string_view email, std::string_view password,
                                   const config::Config& cfg, int64_t messageID);

}  // namespace qv::mail::sync
