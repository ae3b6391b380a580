// Mailbox names to label slugs: the fixed table, the folder slug rule (util/slug.hpp), parents,
// the trash test, the filter test and the skip list. Pure functions of the name, so every run
// gives the same slug for the same name (labels are found by slug). The hierarchy delimiter
// LIST reports is not consulted.
#pragma once

#include <string>
#include <string_view>

namespace qv::mail::imap {

// The fixed table entry for the exact (case-sensitive) name, else text::folderSlug(name).
std::string mailboxSlug(std::string_view name);
// Mailbox slug of the part before the last "/" (or, when there is no "/", the last "."); empty
// when there is no separator or it is the first character.
std::string parentMailboxSlug(std::string_view name);
// True for the trash mailbox itself and for mailboxes below a top-level trash mailbox.
bool underTrashMailbox(std::string_view name);
// False for mailboxes whose slug is "sent", "spam", "trash" or "drafts".
bool filtersApplyToMailbox(std::string_view name);
// True for names that are never synchronised (those beginning with "Shared/").
bool skipMailbox(std::string_view name);

}  // namespace qv::mail::imap
