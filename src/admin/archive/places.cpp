// Server places of an imported message: kept only where the target's own server holds it.
#include <algorithm>

#include "admin/archive/archive.hpp"

namespace qv::admin::archive {

bool partWithinLimits(std::string_view filename, std::string_view contentType, std::string_view contentID,
                      size_t bytes) {
    // Sizes count bytes, not characters, and each limit is inclusive: a part of exactly
    // kMaxPartBytes passes.
    return bytes <= kMaxPartBytes && filename.size() <= kMaxPartFilename && contentType.size() <= kMaxPartTypeOrID &&
           contentID.size() <= kMaxPartTypeOrID;
}

void ServerMailboxes::addMailbox(const std::string& name, int64_t uidValidity) { validity_[name] = uidValidity; }

void ServerMailboxes::addMessage(const std::string& mailbox, int64_t uid, const std::string& messageID) {
    // A repeated UID replaces the id here, while the list below only grows, so each place should
    // be added once.
    at_[mailbox][uid] = messageID;
    // A message without an id is still found by UID, but never through placesOf.
    if (!messageID.empty()) byMessageID_[messageID].push_back({mailbox, uid});
}

std::optional<int64_t> ServerMailboxes::uidValidity(const std::string& mailbox) const {
    auto it = validity_.find(mailbox);
    if (it == validity_.end()) return std::nullopt;
    return it->second;
}

// Null means no message is known at that UID; a message lacking an id gives a pointer to an empty
// string.
const std::string* ServerMailboxes::messageIDAt(const std::string& mailbox, int64_t uid) const {
    auto box = at_.find(mailbox);
    if (box == at_.end()) return nullptr;
    auto it = box->second.find(uid);
    return it == box->second.end() ? nullptr : &it->second;
}

const std::vector<ServerPlace>* ServerMailboxes::placesOf(const std::string& messageID) const {
    auto it = byMessageID_.find(messageID);
    return it == byMessageID_.end() ? nullptr : &it->second;
}

std::vector<ServerPlace> placesOnServer(const std::vector<ArchivedPlace>& archived,
                                        const std::optional<std::string>& messageID, const ServerMailboxes& server) {
    std::vector<ServerPlace> out;
    if (!messageID || messageID->empty()) return out;
    for (const ArchivedPlace& a : archived) {
        // UIDs only identify a message under one UIDVALIDITY: UID 7 archived under 100 is skipped
        // when the server reports 200. An unknown mailbox yields nullopt, which matches nothing
        // that passed the preceding check.
        if (a.UID <= 0 || !a.UIDValidity || server.uidValidity(a.Mailbox) != a.UIDValidity) continue;
        const std::string* there = server.messageIDAt(a.Mailbox, a.UID);
        ServerPlace p{a.Mailbox, a.UID};
        if (there && *there == *messageID && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    if (!out.empty()) return out;
    // Reached only when no archived place was confirmed; one confirmed place keeps the message's
    // other server places out.
    if (const auto* found = server.placesOf(*messageID)) out = *found;
    return out;
}

}  // namespace qv::admin::archive
