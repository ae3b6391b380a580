// INBOX copies of known messages that ingest kept out of the inbox: whether the message's other
// places on the server still hold it tells a copy delivered again from one another client put
// back.
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "util/log.hpp"

namespace qv::mail::live {

namespace {

constexpr std::string_view kReturnedInbox = "INBOX";

// Demotes the places of the messages, other than INBOX, that the server no longer holds. Leaves
// another mailbox selected when it looked at one; returns whether it did.
bool returnedDemoteGone(sql::Pool& db, std::string_view email, imap::Session& c,
                        const std::vector<store::OutboxMapping>& places) {
    std::map<std::string, std::vector<uint32_t>> byMailbox;
    for (const store::OutboxMapping& p : places)
        if (p.Mailbox != kReturnedInbox && p.UID > 0 && p.UID <= UINT32_MAX)
            byMailbox[p.Mailbox].push_back(static_cast<uint32_t>(p.UID));
    bool looked = false;
    for (const auto& [mailbox, uids] : byMailbox) {
        looked = true;
        if (auto sel = c.examine(mailbox); !sel) {
            log::printf("[sync] {}: returned copies: examine {}: {}", email, mailbox, sel.error().message);
            continue;
        }
        auto present = c.uidSearchSet(uids);
        if (!present) {
            log::printf("[sync] {}: returned copies: uid search {}: {}", email, mailbox, present.error().message);
            continue;
        }
        const std::unordered_set<uint32_t> there(present->begin(), present->end());
        std::vector<int64_t> gone;
        for (uint32_t uid : uids)
            if (!there.count(uid)) gone.push_back(uid);
        if (Status st = store::DemoteMailboxMappings(db, email, mailbox, gone); !st)
            log::printf("[sync] {}: returned copies: demote {}: {}", email, mailbox, st.error().message);
    }
    return looked;
}

// Not archived any more, and in the inbox unless it is in the trash or marked as spam here.
bool returnedShowInInbox(sql::Pool& db, std::string_view email, int64_t id, std::optional<int64_t> inbox) {
    if (Status st = store::SetMessageArchived(db, email, id, false); !st) {
        log::printf("[sync] {}: returned copies: unarchive {}: {}", email, id, st.error().message);
        return false;
    }
    for (std::string_view slug : {"trash", "spam"})
        if (auto [has, st] = store::HasLabel(db, email, id, slug); !st || has) return true;
    if (!inbox) return true;
    if (Status st = store::InsertMessageLabel(db, email, id, *inbox); !st)
        log::printf("[sync] {}: returned copies: insertMessageLabel(inbox) error: {}", email, st.error().message);
    return true;
}

}  // namespace

int followReturnedCopies(const LiveEnv& env, std::string_view email, imap::Session& c,
                         const std::vector<int64_t>& messageIDs) {
    if (messageIDs.empty()) return 0;
    const std::shared_ptr<sql::Pool> pool = env.db();
    sql::Pool& db = *pool;
    auto before = store::GetCurrentOutboxMappings(db, email, messageIDs);
    if (!before) {
        log::printf("[sync] {}: returned copies: mappings error: {}", email, before.error().message);
        return 0;
    }
    const imap::SelectedMailbox* cur = c.selection();
    const bool wasInbox = cur && cur->name == kReturnedInbox;
    const bool readOnly = cur && cur->readOnly;
    if (returnedDemoteGone(db, email, c, *before) && wasInbox)
        (void)(readOnly ? c.examine(kReturnedInbox) : c.select(kReturnedInbox));

    auto after = store::GetCurrentOutboxMappings(db, email, messageIDs);
    if (!after) {
        log::printf("[sync] {}: returned copies: mappings error: {}", email, after.error().message);
        return 0;
    }
    std::unordered_set<int64_t> inInbox, elsewhere;
    for (const store::OutboxMapping& p : *after)
        (p.Mailbox == kReturnedInbox ? inInbox : elsewhere).insert(p.MessageID);
    const std::optional<int64_t> inbox = store::InboxLabelID(db, email);
    std::vector<int64_t> back;
    for (int64_t id : messageIDs)
        if (inInbox.count(id) && !elsewhere.count(id) && returnedShowInInbox(db, email, id, inbox)) back.push_back(id);
    if (back.empty()) return 0;
    log::printf("[sync] {}: {} message(s) put back in INBOX by other client(s)", email, back.size());
    env.emit(email, "labels_changed",
             {{"action", "external_move"}, {"messageIds", back}, {"email", std::string(email)}});
    return static_cast<int>(back.size());
}

}  // namespace qv::mail::live
