#include "mail/sync/trash_label.hpp"

#include <memory>

#include "mail/imap/naming.hpp"
#include "sql/store.hpp"
#include "store/labels.hpp"
#include "store/mailbox_labels.hpp"
#include "util/log.hpp"

namespace qv::mail::sync {

void stampTrashLabel(std::string_view email, int64_t messageID, std::string_view mailbox) {
    if (!imap::underTrashMailbox(mailbox)) return;
    const std::shared_ptr<sql::Pool> db = sql::db();
    auto label = store::GetLabelBySlug(*db, email, "trash");
    if (!label || !*label) return;
    if (Status st = store::InsertMessageLabel(*db, email, messageID, (*label)->ID); !st)
        log::printf("[sync] {}: stampTrashLabel({}) error: {}", email, mailbox, st.error().message);
}

}  // namespace qv::mail::sync
