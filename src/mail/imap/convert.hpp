// libetpan's parsed replies to this module's plain values. Private to mail/imap.
#pragma once

#include <string>
#include <string_view>

#include "mail/imap/types.hpp"

struct mailimap_mailbox_list;
struct mailimap_msg_att;
struct mailimap_envelope;

namespace qv::mail::imap {

// Decodes RFC 2047 encoded words to UTF-8; text that cannot be decoded is kept as sent
// (invalid UTF-8 bytes replaced by U+FFFD).
std::string decodeHeaderText(std::string_view raw);
// An RFC 5322 date; the zero time when unreadable or outside the years 1 to 9999.
Time parseHeaderDate(std::string_view raw);
// "\Seen" etc. in their canonical case, any other flag lower-cased.
std::string canonicalFlag(std::string_view flag);

MailboxInfo convertMailbox(const mailimap_mailbox_list& mb);
Envelope convertEnvelope(const mailimap_envelope& env);
FetchedMessage convertMessage(const mailimap_msg_att& att);

}  // namespace qv::mail::imap
