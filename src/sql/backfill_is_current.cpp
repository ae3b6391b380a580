/*
 * Rebuilds which mailbox is marked current for moved messages by replaying the finished move jobs
 * of the outbox. The jobs are first read in id order and flattened into one entry per message;
 * then, for each entry, the other mailboxes are demoted and the target is promoted. Order matters,
 * since the last move of a message decides its final state.
 */
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

struct MailboxMove {
    std::string email;
    int64_t messageId = 0;
    std::string mailbox;
};

// Covers the same four operations as the IN list of the query in BackfillIsCurrent. Another
// operation would give an empty mailbox name, so the two must be extended together.
std::string_view moveTarget(std::string_view op) {
    if (op == "move_to_trash") return "Trash";
    if (op == "move_to_archive") return "Archive";
    if (op == "move_to_junk") return "Junk";
    if (op == "move_to_inbox") return "INBOX";
    return {};
}

// A JSON array of integers (null reads as no ids); anything else is none.
std::optional<std::vector<int64_t>> decodeMessageIds(const std::string& text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    std::vector<int64_t> ids;
    if (doc.is_null()) return ids;
    if (!doc.is_array()) return std::nullopt;
    for (const auto& v : doc) {
        // The parser stores non-negative numbers as unsigned, and is_number_integer is true for
        // those as well, hence the second test. So -3 is taken here and 42 in the next branch,
        // while 9223372036854775808, one above the int64_t maximum, is refused there.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            ids.push_back(v.get<int64_t>());
        } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            ids.push_back(static_cast<int64_t>(v.get<uint64_t>()));
        } else {
            // One unusable element, such as 1.5 or a string, discards the whole list, not just
            // itself.
            return std::nullopt;
        }
    }
    return ids;
}

}  // namespace

Status BackfillIsCurrent(Pool& pool) {
    auto rows = pool.query(
        "SELECT id, email, op, message_ids FROM imap_outbox WHERE status = 'done' AND op IN "
        "('move_to_trash','move_to_archive','move_to_junk','move_to_inbox') ORDER BY id ASC");
    if (!rows) return rows.error().wrap("query outbox");
    std::vector<MailboxMove> moves;
    while (rows->next()) {
        int64_t id = 0;
        std::string email, op, messageIds;
        if (Status st = rows->scan(id, email, op, messageIds); !st) return st.error().wrap("scan outbox job");
        auto ids = decodeMessageIds(messageIds);
        // A job whose ids cannot be decoded is passed over without a log line, and the replay goes
        // on.
        if (!ids) continue;
        for (int64_t messageId : *ids) moves.push_back({email, messageId, std::string(moveTarget(op))});
    }
    if (!rows->status()) return rows->status().error().wrap("iterate outbox");
    // The result is closed before the updates begin on the same pool.
    rows->close();

    int64_t demoted = 0, promoted = 0;
    // If job 3 moved a message to Trash and job 9 moved it back to INBOX, the second entry demotes
    // Trash and promotes INBOX, so INBOX ends up current. There is no transaction around the
    // replay: a failure leaves the earlier moves applied.
    for (const MailboxMove& m : moves) {
        auto demote = pool.exec(
            "UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? AND message_id = ? AND is_current = TRUE "
            "AND mailbox != ?",
            m.email, m.messageId, m.mailbox);
        if (!demote) return demote.error().wrap("replay demote for msg " + std::to_string(m.messageId));
        auto promote = pool.exec(
            "UPDATE message_mailboxes SET is_current = TRUE WHERE email = ? AND message_id = ? AND mailbox = ?",
            m.email, m.messageId, m.mailbox);
        if (!promote) return promote.error().wrap("replay promote for msg " + std::to_string(m.messageId));
        if (demote->rowsAffected > 0) demoted += demote->rowsAffected;
        if (promote->rowsAffected > 0) promoted += promote->rowsAffected;
    }
    if (!moves.empty() || demoted > 0 || promoted > 0) {
        log::printf("[db] is_current backfill: replayed {} message-moves, {} demotions, {} promotions", moves.size(),
                    demoted, promoted);
    }
    return Status::Ok();
}

}  // namespace qv::sql
