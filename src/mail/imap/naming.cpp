/*
 * Maps mailbox names to label slugs and answers the trash and filter questions from the slug, so
 * that "Deleted" and "Trash" are treated alike. The skip test alone looks at the raw name.
 */
#include "mail/imap/naming.hpp"

#include <array>
#include <utility>

#include "util/slug.hpp"
#include "util/text.hpp"

namespace qv::mail::imap {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNamingSlugTable{{
    {"INBOX", "inbox"},
    {"Sent", "sent"},
    {"Sent Messages", "sent"},
    {"Sent Items", "sent"},
    {"Drafts", "drafts"},
    {"Trash", "trash"},
    {"Deleted", "trash"},
    {"Spam", "spam"},
    {"Junk", "spam"},
}};

constexpr std::array<std::string_view, 1> kNamingSkipPrefixes{"Shared/"};

}  // namespace

std::string mailboxSlug(std::string_view name) {
    for (const auto& [mailbox, slug] : kNamingSlugTable)
        if (mailbox == name) return std::string(slug);
    return text::folderSlug(name);
}

std::string parentMailboxSlug(std::string_view name) {
    size_t at = name.rfind('/');
    // A dot counts only when there is no slash: "Work/a.b" has the parent "Work", not "Work/a".
    if (at == std::string_view::npos) at = name.rfind('.');
    if (at == std::string_view::npos || at == 0) return {};
    return mailboxSlug(name.substr(0, at));
}

bool underTrashMailbox(std::string_view name) {
    if (mailboxSlug(name) == "trash") return true;
    // Cuts at the first separator, unlike parentMailboxSlug, so "Trash/2023/May" is tested by its
    // top level, "Trash", at any depth.
    size_t at = name.find('/');
    if (at == std::string_view::npos || at == 0) at = name.find('.');
    if (at == std::string_view::npos || at == 0) return false;
    return mailboxSlug(name.substr(0, at)) == "trash";
}

bool filtersApplyToMailbox(std::string_view name) {
    const std::string slug = mailboxSlug(name);
    return slug != "sent" && slug != "spam" && slug != "trash" && slug != "drafts";
}

bool skipMailbox(std::string_view name) {
    for (std::string_view p : kNamingSkipPrefixes)
        if (text::startsWith(name, p)) return true;
    return false;
}

}  // namespace qv::mail::imap
