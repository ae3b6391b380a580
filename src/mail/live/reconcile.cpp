#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mail/imap/naming.hpp"
#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/mail/archive_baseline.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "util/log.hpp"

namespace qv::mail::live {

namespace {

constexpr std::string_view kReconcileInbox = "INBOX";

bool reconcilePendingMoves(const LiveEnv& env, std::string_view email) {
    return env.ops.hasPendingMoveOps && env.ops.hasPendingMoveOps(email);
}

// After a complete catch-up, a message that left the INBOX and was found in no other mailbox
// was expunged by another client: it leaves the store too, instead of lingering without a
// label or a place.
void reconcileDropExpunged(sql::Pool& db, std::string_view email, const std::vector<int64_t>& gone) {
    auto ghosts = store::GetMessageIDsWithoutCurrentMapping(db, email, gone);
    if (!ghosts) {
        log::printf("[sync] {}: reconcile: expunged lookup error: {}", email, ghosts.error().message);
        return;
    }
    if (ghosts->empty()) return;
    if (Status st = store::PurgeMessages(db, email, *ghosts); !st) {
        log::printf("[sync] {}: reconcile: remove expunged error: {}", email, st.error().message);
        return;
    }
    log::printf("[sync] {}: reconcile: {} message(s) expunged by other client(s), removed", email, ghosts->size());
}

}  // namespace

bool reconcileCatchUpSync(const LiveEnv& env, std::string_view email, imap::Session& c) {
    auto boxes = c.listAll("*");
    if (!boxes) {
        log::printf("[sync] {}: reconcile: list mailboxes error: {}", email, boxes.error().message);
        return false;
    }
    if (!env.ops.syncMailbox) return false;
    bool all = true;
    for (const auto& box : *boxes) {
        if (box.hasAttribute("\\Noselect") || imap::skipMailbox(box.name)) continue;
        if (Status st = env.ops.syncMailbox(c, email, box.name); !st) {
            log::printf("[sync] {}: reconcile: catch-up sync {} error: {}", email, box.name, st.error().message);
            all = false;
        }
    }
    return all;
}

int reconcileINBOXPresence(const LiveEnv& env, std::string_view email, imap::Session& c,
                           const imap::SelectedMailbox* status, bool catchUp) {
    if (!status) return 0;
    if (reconcilePendingMoves(env, email)) {
        log::printf("[sync] {}: reconcile: skipping, own IMAP move ops queued", email);
        return 0;
    }
    const std::shared_ptr<sql::Pool> pool = env.db();
    auto mappings = store::GetCurrentINBOXMappings(*pool, email);
    if (!mappings) {
        log::printf("[sync] {}: reconcile: current INBOX mappings error: {}", email, mappings.error().message);
        return 0;
    }
    // Nothing stored yet (a first sync): no message can have left, and a large INBOX's UID list
    // is not asked for.
    if (mappings->empty()) return 0;
    auto present = c.uidSearch(imap::Range{1, status->uidNext});
    if (!present) {
        log::printf("[sync] {}: reconcile: uid search error: {}", email, present.error().message);
        return 0;
    }
    const std::unordered_set<uint32_t> onServer(present->begin(), present->end());
    std::vector<int64_t> gone;
    for (const auto& m : *mappings)
        if (m.UID <= 0 || m.UID > UINT32_MAX || !onServer.count(static_cast<uint32_t>(m.UID)))
            gone.push_back(m.MessageID);
    if (gone.empty()) return 0;

    log::printf("[sync] {}: reconcile: {} message(s) left INBOX via external client(s), repairing", email, gone.size());
    if (Status st = store::DemoteMessageIDsFromINBOX(*pool, email, gone); !st) {
        log::printf("[sync] {}: reconcile: demote error: {}", email, st.error().message);
        return 0;
    }
    if (catchUp && reconcileCatchUpSync(env, email, c)) reconcileDropExpunged(*pool, email, gone);
    cleanupInboxLabels(*pool, email);
    env.emit(email, "labels_changed",
             {{"action", "external_move"}, {"messageIds", gone}, {"email", std::string(email)}});
    return static_cast<int>(gone.size());
}

void enforceArchiveOnIMAP(const LiveEnv& env, std::string_view email, imap::Session& c) {
    if (reconcilePendingMoves(env, email)) return;
    // Looking needs INBOX selected either way; the callers mostly have it open already, and
    // opening a large mailbox again can cost the server a rescan. When it must be opened here,
    // read-only: that takes no \Recent from the user's other clients. The move selects the
    // mailbox itself.
    if (const imap::SelectedMailbox* cur = c.selection(); !cur || cur->name != kReconcileInbox)
        if (!c.examine(kReconcileInbox)) return;
    auto uids = c.uidSearch(imap::Range{1, 0});  // 1:*, whatever arrived since the selection
    if (!uids) {
        log::printf("[sync] {}: enforce: uid search error: {}", email, uids.error().message);
        return;
    }
    if (uids->empty()) return;

    const std::shared_ptr<sql::Pool> pool = env.db();
    auto mappings = store::GetCurrentINBOXMappings(*pool, email);
    if (!mappings) {
        log::printf("[sync] {}: enforce: mappings error: {}", email, mappings.error().message);
        return;
    }
    std::unordered_map<int64_t, int64_t> byUID;
    for (const auto& m : *mappings) byUID[m.UID] = m.MessageID;
    auto labelled = store::GetAllMessageIDsByLabel(*pool, email, "inbox");
    if (!labelled) {
        log::printf("[sync] {}: enforce: inbox label query error: {}", email, labelled.error().message);
        return;
    }
    const std::unordered_set<int64_t> inInbox(labelled->begin(), labelled->end());
    auto baseline = store::GetArchiveEnforcementBaseline(*pool, email);
    if (!baseline) {
        log::printf("[sync] {}: enforce: baseline lookup error: {}", email, baseline.error().message);
        return;
    }

    // A UID with a current mapping whose message has lost its inbox label.
    auto unlabelled = [&](uint32_t uid) {
        auto it = byUID.find(uid);
        return it != byUID.end() && !inInbox.count(it->second);
    };
    if (!baseline->has_value()) {
        // Everything the INBOX holds before enforcement first runs was put there by the user or
        // the server, not left behind by this store: exempt it, including the UIDs the store has
        // not ingested yet (a first full sync records this before storing any message).
        const auto preExisting = [&](uint32_t uid) { return !byUID.count(uid) || unlabelled(uid); };
        store::ArchiveEnforcementSnapshot snap;
        for (uint32_t uid : *uids)
            if (preExisting(uid)) snap.ExemptUIDs.push_back(uid);
        snap.RecordedAt = formatRFC3339(env.clock->now());
        if (Status st = store::SetArchiveEnforcementBaseline(*pool, email, snap); !st) {
            log::printf("[sync] {}: enforce: baseline write error: {}", email, st.error().message);
            return;
        }
        log::printf("[sync] {}: enforce: recorded archive baseline, {} pre-existing UID(s) exempt from auto-filing",
                    email, snap.ExemptUIDs.size());
        *baseline = std::move(snap);
    }
    std::unordered_set<int64_t> exempt((*baseline)->ExemptUIDs.begin(), (*baseline)->ExemptUIDs.end());
    // Copies that ingest kept out of the inbox (a list echoing a sent post, a second copy of an
    // archived or junked message): nobody archived them here, so they stay where they are.
    auto keptOut = store::GetExemptINBOXUIDs(*pool, email);
    if (!keptOut) {
        log::printf("[sync] {}: enforce: exempt copies lookup error: {}", email, keptOut.error().message);
        return;
    }
    exempt.insert(keptOut->begin(), keptOut->end());

    std::vector<uint32_t> candidates;
    std::vector<int64_t> ids;
    for (uint32_t uid : *uids) {
        if (exempt.count(uid) || !unlabelled(uid)) continue;
        candidates.push_back(uid);
        ids.push_back(byUID[uid]);
    }
    if (candidates.empty()) return;

    const std::string archive = env.ops.resolveArchiveMailbox ? env.ops.resolveArchiveMailbox(c, email) : "";
    if (archive.empty()) {
        log::printf("[sync] {}: enforce: no Archive mailbox available, skipping", email);
        return;
    }
    log::printf("[sync] {}: enforce: {} message(s) in IMAP INBOX without inbox label, moving to {}", email,
                candidates.size(), archive);
    Status moved = env.ops.moveUIDs ? env.ops.moveUIDs(c, email, kReconcileInbox, archive, candidates)
                                    : Status(Error("no move operation"));
    if (!moved) {
        log::printf("[sync] {}: enforce: move to {} failed: {}", email, archive, moved.error().message);
        return;
    }
    reconcileCatchUpSync(env, email, c);
    cleanupInboxLabels(*pool, email);
    env.emit(email, "labels_changed",
             {{"action", "archive_enforced"}, {"messageIds", ids}, {"email", std::string(email)}});
    log::printf("[sync] {}: enforce: moved {} message(s) to {}", email, candidates.size(), archive);
}

}  // namespace qv::mail::live
