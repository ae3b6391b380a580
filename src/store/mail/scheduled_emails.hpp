// Scheduled messages: rows of scheduled_emails from creation through claiming by a sending
// worker to sent, failed or cancelled, and the daily clean-up.
//
// Plain functions on the caller's pool and thread. Store errors come back unchanged unless a
// context is named below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// A recipient list as stored: nullopt for JSON null (or a text that does not read as a list
// of texts); readers that send treat that as empty.
using RecipientList = std::optional<std::vector<std::string>>;

struct ScheduledEmail {
    int64_t ID = 0;
    std::string Email;
    RecipientList To, Cc, Bcc;
    std::string Subject;
    std::string BodyText;
    std::string BodyHTML;
    std::string AttachmentsJSON;  // NULL reads as empty
    Time ScheduleAt{};
    std::string Status;
    std::string Error;  // NULL reads as empty
    Time CreatedAt{};
    std::optional<Time> SentAt;
};

// One attachment inside attachments_json.
struct ScheduledAttachmentJSON {
    std::string Filename;     // "filename"
    std::string ContentType;  // "contentType"
    std::string DataB64;      // "dataB64": standard base64 with padding
};

// The longest subject the column holds: a TEXT column counts bytes (callers refuse longer ones).
inline constexpr size_t kScheduledSubjectBytes = 65535;

// A new "pending" row; the new id. Failure: "create scheduled email: …".
Result<int64_t> CreateScheduledEmail(sql::Pool& db, std::string_view email, const RecipientList& to,
                                     const RecipientList& cc, const RecipientList& bcc, std::string_view subject,
                                     std::string_view bodyText, std::string_view bodyHTML, Time scheduledAt,
                                     std::string_view attachmentsJSON);
// The account's pending and failed rows, earliest due first.
Result<std::vector<ScheduledEmail>> GetScheduledEmails(sql::Pool& db, std::string_view email);
// Every due pending row of every account, earliest due first, marked "sending" in one
// transaction (rows locked on MariaDB/MySQL, so two processes never claim the same row).
// On any failure nothing changes. CreatedAt, Status, Error and SentAt are not filled.
Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails(sql::Pool& db);
Status MarkScheduledSent(sql::Pool& db, int64_t id);
Status MarkScheduledFailed(sql::Pool& db, int64_t id, std::string_view error);
// Only the account's own pending row; else "scheduled email not found or cannot be cancelled".
Status CancelScheduledEmail(sql::Pool& db, int64_t id, std::string_view email);
// Only the account's own pending or failed row: new due time, back to pending, error cleared;
// else "scheduled email not found".
Status RescheduleScheduledEmail(sql::Pool& db, int64_t id, std::string_view email, Time scheduledAt);
// Rows left in "sending" back to "pending"; how many.
Result<int64_t> RequeueStaleScheduled(sql::Pool& db);
// Sent and cancelled rows created more than `days` days ago deleted; how many.
Result<int64_t> CleanupOldScheduledEmails(sql::Pool& db, int days);

// The attachments text decoded; an empty text is no attachments.
Result<std::vector<ScheduledAttachmentJSON>> ParseScheduledAttachments(std::string_view text);
// The array as the web interface writes it.
std::string EncodeScheduledAttachments(const std::vector<ScheduledAttachmentJSON>& list);

}  // namespace qv::store
