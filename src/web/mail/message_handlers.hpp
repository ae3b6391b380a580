// Message display helpers of MailboxHandler (the routes are declared in mailbox_handlers.hpp):
// the lazy body fetch decision and the message's inline images for the cid: rewrite.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "html/html.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
struct Message;
}

namespace qv::web {

// Whether opening the message fetches its body over IMAP, tested in order: never fetched; fetched
// empty and the process-wide gate says this is the first retry; a short (< 200 bytes) HTML body
// on a message without attachments. The gate and the count are asked only when needed.
template <typename Gate, typename Count>
bool shouldFetchBody(const store::Message& m, Gate&& firstRetry, Count&& attachmentCount);

// The account's inline images of the message, as html::rewriteCIDRefs takes them. The store is
// read only when `html` refers to one ("cid:"); a failed read gives none, so the references
// stay and the sanitiser drops those images.
std::vector<html::InlineImageRef> inlineImageRefs(sql::Pool& db, std::string_view email, int64_t messageID,
                                                  std::string_view html);

}  // namespace qv::web

#include "store/mail/message.hpp"

namespace qv::web {

template <typename Gate, typename Count>
bool shouldFetchBody(const store::Message& m, Gate&& firstRetry, Count&& attachmentCount) {
    if (!m.BodyFetched) return true;
    if (m.BodyText.empty() && m.BodyHTML.empty()) {
        if (firstRetry(m.ID)) return true;
    }
    return !m.BodyHTML.empty() && m.BodyHTML.size() < 200 && !m.HasAttachments && attachmentCount(m.ID) == 0;
}

}  // namespace qv::web
