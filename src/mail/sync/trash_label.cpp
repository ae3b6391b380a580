/*
 * Tests the mailbox name before anything else, so messages outside the trash cost no query.
 */
#include "mail/sync/trash_label.hpp"

#include <memory>

#include "mail/imap/naming.hpp"
#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "util/log.hpp"

namespace qv::mail::sync {

void stampTrashLabel(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox) {
    if (!imap::underTrashMailbox(mailbox)) return;
    auto label = store::GetLabelBySlug(db, email, "trash");
    // The first test catches a failed lookup, the second one that found no label, so the link
    // below always has an ID.
    if (!label || !*label) return;
    if (Status st = store::InsertMessageLabel(db, email, messageID, (*label)->ID); !st)
        log::printf("[sync] {}: stampTrashLabel(db, {}) error: {}", email, mailbox, st.error().message);
}

}  // namespace qv::mail::sync
