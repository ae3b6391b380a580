// Following the flags other mail clients set or clear on INBOX messages.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "util/log.hpp"

namespace qv::mail::live {

namespace {

constexpr std::string_view kFlagsInbox = "INBOX";

struct ServerFlags {
    bool seen = false;
    bool flagged = false;
};

}  // namespace

int followServerFlags(const LiveEnv& env, std::string_view email, imap::Session& c) {
    const std::shared_ptr<sql::Pool> pool = env.db();
    auto sel = c.select(kFlagsInbox);
    if (!sel) {
        log::printf("[sync] {}: follow flags: select error: {}", email, sel.error().message);
        return 0;
    }
    if (sel->exists == 0) return 0;
    const uint32_t first = sel->exists > kFlagFollowWindow ? sel->exists - kFlagFollowWindow + 1 : 1;
    std::unordered_map<int64_t, ServerFlags> onServer;
    Status fetched = c.fetch(imap::Range{first, sel->exists}, imap::FetchFlags, [&](imap::FetchedMessage&& m) {
        if (m.uid > 0) onServer[m.uid] = {m.hasFlag("\\Seen"), m.hasFlag("\\Flagged")};
    });
    if (!fetched) {
        log::printf("[sync] {}: follow flags: fetch error: {}", email, fetched.error().message);
        return 0;
    }
    auto stored = store::GetCurrentMailboxFlags(*pool, email, kFlagsInbox);
    if (!stored) {
        log::printf("[sync] {}: follow flags: mappings error: {}", email, stored.error().message);
        return 0;
    }
    // A flag whose write-back job is queued or running is the job's: the server may still show
    // the value the job is about to change, and the job keeps the server's value when it ends.
    // Read after the stored flags, so a change made here meanwhile has its job listed.
    const store::FlagsOwnedByJobs owned = store::GetFlagsOwnedByJobs(*pool, email);
    if (owned.unknown) return 0;
    // A three-way merge: the store follows a flag only when the server's value moved away from
    // the one kept at the last look. A place never looked at only has its values kept, so a
    // local change the server never saw (a message opened here) is not undone.
    std::vector<int64_t> read, unread, changed;
    std::map<std::pair<store::ServerFlag, bool>, std::vector<int64_t>> keep;  // (flag, value) -> UIDs
    for (const store::MailboxFlags& f : *stored) {
        auto it = onServer.find(f.UID);
        if (it == onServer.end()) continue;
        const ServerFlags now = it->second;
        bool differs = false;
        if (f.ServerSeen != now.seen && !owned.ownsSeen(f.MessageID)) {
            keep[{store::ServerFlag::Seen, now.seen}].push_back(f.UID);
            if (f.ServerSeen && now.seen != f.IsRead) {
                (now.seen ? read : unread).push_back(f.MessageID);
                differs = true;
            }
        }
        if (f.ServerFlagged != now.flagged && !owned.ownsFlagged(f.MessageID)) {
            keep[{store::ServerFlag::Flagged, now.flagged}].push_back(f.UID);
            if (f.ServerFlagged && now.flagged != f.IsStarred) {
                if (Status st = store::ToggleMessageStarred(*pool, email, f.MessageID, now.flagged); !st)
                    log::printf("[sync] {}: follow flags: star {}: {}", email, f.MessageID, st.error().message);
                differs = true;
            }
        }
        if (differs) changed.push_back(f.MessageID);
    }
    for (const auto& [ids, value] : {std::pair{&read, true}, std::pair{&unread, false}})
        if (!ids->empty())
            if (Status st = store::BulkMarkRead(*pool, email, *ids, value); !st)
                log::printf("[sync] {}: follow flags: mark read: {}", email, st.error().message);
    // Kept after the store took the change: a failure in between shows the change again next time.
    for (const auto& [what, uids] : keep)
        if (Status st = store::KeepServerFlag(*pool, email, kFlagsInbox, what.first, what.second, uids); !st)
            log::printf("[sync] {}: follow flags: keep server flags: {}", email, st.error().message);
    if (changed.empty()) return 0;
    std::sort(changed.begin(), changed.end());
    log::printf("[sync] {}: follow flags: {} message(s) changed by other client(s)", email, changed.size());
    env.emit(email, "labels_changed",
             {{"action", "external_flags"}, {"messageIds", changed}, {"email", std::string(email)}});
    return static_cast<int>(changed.size());
}

}  // namespace qv::mail::live
