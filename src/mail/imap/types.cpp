/*
 * Answers queries by scanning the stored strings, loosely for mailbox attributes and exactly for
 * message flags.
 */
#include "mail/imap/types.hpp"

#include "util/text.hpp"

namespace qv::mail::imap {

bool MailboxInfo::hasAttribute(std::string_view attr) const {
    if (!attr.empty() && attr.front() == '\\') attr.remove_prefix(1);
    for (const auto& a : attributes) {
        std::string_view v = a;
        // Only one backslash is dropped per side, so a stored "\Sent" matches "sent".
        if (!v.empty() && v.front() == '\\') v.remove_prefix(1);
        if (text::equalFoldASCII(v, attr)) return true;
    }
    return false;
}

bool MailboxInfo::selectable() const { return !hasAttribute("Noselect") && !hasAttribute("NonExistent"); }

// Compares byte for byte: "\Seen" is found by "\Seen", not by "\seen" or "Seen".
bool FetchedMessage::hasFlag(std::string_view flag) const {
    for (const auto& f : flags)
        if (f == flag) return true;
    return false;
}

}  // namespace qv::mail::imap
