/*
 * Repairs the inbox labels of one account in the store, in a fixed order: links that no longer
 * belong are removed, archive-only messages are marked archived, and missing links are restored
 * last. The steps share the inbox label's id, without which nothing runs. Results go only to the
 * log, and a step that changed nothing logs nothing.
 */
#include "store/mail/inbox_cleanup.hpp"
#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "util/log.hpp"

namespace qv::mail::live {

namespace {

// Returns -1 both when the read fails and when the account has no such label; callers can't tell
// the two apart.
int64_t cleanupLabelID(sql::Pool& db, std::string_view email, std::string_view slug) {
    auto label = store::GetLabelBySlug(db, email, slug);
    if (!label || !label->has_value()) return -1;
    return (*label)->ID;
}

}  // namespace

int64_t spamLabelIDForHeal(sql::Pool& db, std::string_view email) { return cleanupLabelID(db, email, "spam"); }
int64_t trashLabelIDForHeal(sql::Pool& db, std::string_view email) { return cleanupLabelID(db, email, "trash"); }

void cleanupInboxLabels(sql::Pool& db, std::string_view email) {
    auto inbox = store::GetLabelBySlug(db, email, "inbox");
    if (!inbox || !inbox->has_value()) return;
    const int64_t inboxID = (*inbox)->ID;

    auto outside = store::RemoveInboxLinksOutsideInbox(db, email, inboxID);
    if (!outside) {
        log::printf("[sync] {}: cleanupInboxLabels error: {}", email, outside.error().message);
        // Only a failure of this first repair ends the clean-up. The later ones log their error
        // and let the next one run.
        return;
    }
    if (*outside > 0)
        log::printf("[sync] {}: cleanupInboxLabels removed {} inbox labels (messages no longer in INBOX)", email,
                    *outside);

    auto unmapped = store::RemoveInboxLinksWithoutMapping(db, email, inboxID);
    if (!unmapped) log::printf("[sync] {}: cleanupInboxLabels (no-mapping) error: {}", email, unmapped.error().message);
    else if (*unmapped > 0)
        log::printf("[sync] {}: cleanupInboxLabels removed {} stale inbox labels (no mapping)", email, *unmapped);

    // Without a readable spam label this repair is skipped silently, and the clean-up goes on.
    auto spam = store::GetLabelBySlug(db, email, "spam");
    if (spam && spam->has_value()) {
        auto spamLinks = store::RemoveInboxLinksOfSpam(db, email, inboxID, (*spam)->ID);
        if (!spamLinks) log::printf("[sync] {}: cleanupInboxLabels (spam) error: {}", email, spamLinks.error().message);
        else if (*spamLinks > 0)
            log::printf("[sync] {}: cleanupInboxLabels removed {} inbox labels from spam-labeled messages", email,
                        *spamLinks);
    }

    auto archived = store::MarkArchiveOnlyMessagesArchived(db, email);
    if (!archived)
        log::printf("[sync] {}: cleanupInboxLabels (set-archived) error: {}", email, archived.error().message);
    else if (*archived > 0)
        log::printf("[sync] {}: cleanupInboxLabels set {} messages as archived (Archive mapping)", email, *archived);

    // Runs after the removals and the archived marks, so it works on their results. Both label ids
    // are looked up afresh, and the call is made even when one is -1.
    auto healed =
        store::SelfHealInboxLinks(db, email, inboxID, spamLabelIDForHeal(db, email), trashLabelIDForHeal(db, email));
    if (!healed) log::printf("[sync] {}: cleanupInboxLabels (self-heal) error: {}", email, healed.error().message);
    else if (*healed > 0)
        log::printf("[sync] {}: cleanupInboxLabels self-healed {} missing inbox labels", email, *healed);
}

}  // namespace qv::mail::live
