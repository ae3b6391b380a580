// Message record and single-message changes: `messages` with its one `message_flags` row.
//
// Plain functions on the caller's pool and thread, confined to the given account: another
// account's message is absent for reads and a silent no-op for changes. Store errors come back
// unchanged. These touch only the store; the caller queues the IMAP write-back itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/mail/message.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
class ColumnReader;
}  // namespace qv::sql

namespace qv::store {

// The detail record with its spam verdict (a failed verdict read leaves it out); labels empty.
// With a body limit, each body is read only up to that many bytes (whole UTF-8 sequences) and
// BodyCut says whether either was longer: a page shows a bounded part whatever the mail.
// Cuts a body to at most `limit` bytes of whole UTF-8 sequences; true when it was longer.
bool CutShownBody(std::string& body, size_t limit);

Result<std::optional<Message>> GetMessage(sql::Pool& db, std::string_view email, int64_t id,
                                          std::optional<size_t> bodyLimit = std::nullopt);
// What the store keeps of a message body: valid UTF-8 without NUL characters. SQLite's text
// functions end a text at its first NUL and MariaDB refuses bytes that are not UTF-8, so a body
// kept as fetched would read back shorter on one engine and not be kept on the other, and a
// message would show one body when fetched and another when read back. NULs are dropped and
// each run of bytes that are not UTF-8 becomes one U+FFFD (one per run, not per byte: a body
// of tens of MiB of such bytes shrinks instead of tripling). Bodies already so come back
// unchanged.
bool IsStorableBody(std::string_view body);
std::string StorableBody(std::string_view body);

// Stores both bodies (as StorableBody makes them) and marks the body fetched, in one statement.
Status SetMessageBody(sql::Pool& db, std::string_view email, int64_t id, std::string_view bodyText,
                      std::string_view bodyHTML);
// Empty when the message is absent or has none stored.
Result<std::string> GetRawHeaders(sql::Pool& db, std::string_view email, int64_t id);
Status SetRawHeaders(sql::Pool& db, std::string_view email, int64_t id, std::string_view headers);
Status MarkMessageRead(sql::Pool& db, std::string_view email, int64_t id, bool read);
Status ToggleMessageStarred(sql::Pool& db, std::string_view email, int64_t id, bool starred);
// Sets is_archived and drops the inbox link, in one transaction; other labels stay.
Status ArchiveMessage(sql::Pool& db, std::string_view email, int64_t id);
// Moves to trash in one transaction: inbox link out, trash link in, other labels kept. Without
// a trash label nothing changes.
Status DeleteMessage(sql::Pool& db, std::string_view email, int64_t id);

namespace detail {

// The list-item columns over `messages m JOIN message_flags mf`, in MessageListItem order.
inline constexpr std::string_view kListItemColumns =
    "m.id, m.email, m.message_id, m.thread_id, m.subject, m.from_address, m.from_name, m.to_address, "
    "m.cc_address, m.date, m.internal_date, m.size, m.has_attachments, mf.is_read, mf.is_starred, "
    "mf.is_answered, mf.is_forwarded, mf.is_draft, mf.is_archived";
inline constexpr int kListItemWidth = 19;

// Reads kListItemColumns starting at column 0 (NULL texts as empty, address JSON kept only
// when not NULL, empty or "null").
Result<MessageListItem> scanListItem(const sql::ColumnReader& r);
// For a list's row whose values cannot be read (a time no reader accepts, say): logs it with
// its id (column 0) and answers Ok, so that the row is left out and the list still answers.
Status skipUnreadableRow(const sql::ColumnReader& r, const Error& cause);

// Removes inbox links of the account's messages; append "= ?" or "IN (…)" for the ids.
inline constexpr std::string_view kDeleteInboxLinksWhereId =
    "DELETE ml FROM message_labels ml JOIN labels l ON ml.label_id = l.id AND l.email = ml.email "
    "WHERE ml.email = ? AND l.slug = 'inbox' AND ml.message_id ";
// Links messages to a label when both belong to the account (bound: label id, account, ids);
// append "= ?" or "IN (…)". Existing links stay.
inline constexpr std::string_view kLinkOwnedWhereId =
    "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
    "SELECT m.email, m.id, l.id FROM messages m JOIN labels l ON l.email = m.email "
    "WHERE l.id = ? AND m.email = ? AND m.id ";

}  // namespace detail

}  // namespace qv::store
