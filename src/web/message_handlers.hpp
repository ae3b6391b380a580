// Message display helpers of MailboxHandler (the routes are declared in mailbox_handlers.hpp):
// the lazy body fetch decision and the body policy choice.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::store {
struct Message;
}

namespace qv::web {

// Whether opening the message fetches its body over IMAP, tested in order: never fetched; fetched
// empty and the process-wide gate says this is the first retry; a short (< 200 bytes) HTML body
// on a message without attachments. The gate and the count are asked only when needed.
template <typename Gate, typename Count>
bool shouldFetchBody(const store::Message& m, Gate&& firstRetry, Count&& attachmentCount);

// Remote images are held back in the spam view and for a stored score of 40 or more.
bool holdsBackImages(std::string_view labelSlug, const store::Message& m);

}  // namespace qv::web

#include "store/message.hpp"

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
