#include "mail/imap/naming.hpp"

#include <array>
#include <utility>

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

std::string slugify(std::string_view name) {
    const std::string low = text::toLower(name);
    std::string dashed;
    dashed.reserve(low.size());
    for (size_t i = 0; i < low.size();) {
        const char c = low[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            dashed += c;
            ++i;
            continue;
        }
        dashed += '-';
        // One dash per code point; an invalid byte counts as one character.
        size_t n = text::utf8SequenceLength(low, i);
        i += n == 0 ? 1 : n;
    }
    std::string out;
    out.reserve(dashed.size());
    for (size_t i = 0; i < dashed.size(); ++i) {
        if (dashed[i] == '-' && i + 1 < dashed.size() && dashed[i + 1] == '-') {
            out += '-';
            ++i;  // the pair is consumed: a run of three leaves two
            continue;
        }
        out += dashed[i];
    }
    size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return "folder";
    size_t e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1);
}

std::string mailboxSlug(std::string_view name) {
    for (const auto& [mailbox, slug] : kNamingSlugTable)
        if (mailbox == name) return std::string(slug);
    return slugify(name);
}

std::string parentMailboxSlug(std::string_view name) {
    size_t at = name.rfind('/');
    if (at == std::string_view::npos) at = name.rfind('.');
    if (at == std::string_view::npos || at == 0) return {};
    return mailboxSlug(name.substr(0, at));
}

bool underTrashMailbox(std::string_view name) {
    if (mailboxSlug(name) == "trash") return true;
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
