/*
 * Writes and finds message rows for header ingest. A message is looked up by its Message-ID, or by
 * sender, subject and date when it has none; if neither finds it, InsertMessage creates the row
 * and its returned id goes to InsertMessageFlags. For a message already stored, the two update
 * functions refresh its headers and add flags. Inserts, lookups and updates pass their texts
 * through the same cutting helpers, and the inserts store empty headers as NULL, which the lookups
 * for messages without a Message-ID depend on.
 */
#include "store/mail/ingest.hpp"

#include <algorithm>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// NULL for an empty text.
sql::Value ingNullIfEmpty(std::string_view s) {
    // The NULL matters for message_id: GetMessageByDedupKey and HasMessageWithoutMessageID test
    // for IS NULL, so an empty string stored there would hide the row from both.
    if (s.empty()) return sql::Value();
    return sql::Value(s);
}

// The id in the first column of the query's row; 0 when there is none.
Result<int64_t> ingFindID(Result<sql::Row> row) {
    // Only the "no rows" error becomes 0; other store errors pass through, so a failed lookup is
    // not mistaken for a new message. This relies on real ids being above 0.
    if (!row) {
        if (row.error().is(sql::kNoRows)) return int64_t{0};
        return row.error();
    }
    return row->int64(0);
}

// Shared by the insert, the header update and the duplicate lookup, which must cut alike or a long
// subject would no longer equal its stored form.
std::string_view ingSubject(std::string_view s) { return text::truncateUTF8(s, kSubjectBytes); }

}  // namespace

std::string_view cutToChars(std::string_view s, size_t maxChars) {
    // Steps over whole UTF-8 sequences, so the cut never splits a character: "héllo" with maxChars
    // 2 moves pos to 1, then 3, and returns the three bytes of "hé". The minimum step of 1 keeps
    // the loop moving if the sequence length comes back as 0. The result points into s and must
    // not outlive it.
    size_t pos = 0;
    for (size_t n = 0; n < maxChars && pos < s.size(); ++n)
        pos += std::max<size_t>(1, text::utf8SequenceLength(s, pos));
    return s.substr(0, pos);
}

Result<int64_t> GetMessageByEmailAndMessageID(sql::Pool& db, std::string_view email, std::string_view messageID) {
    // The account test goes through COALESCE (email is NOT NULL, so the result is the same) so
    // that the engine finds the row by its Message-ID: otherwise SQLite walks an account index
    // over every message of the account, which makes ingest of a large mailbox quadratic.
    return ingFindID(db.queryRow("SELECT id FROM messages WHERE message_id = ? AND COALESCE(email, '') = ? LIMIT 1",
                                 cutToChars(messageID, kMessageIDChars), email));
}

Result<int64_t> GetMessageByDedupKey(sql::Pool& db, std::string_view email, std::string_view fromAddress,
                                     std::string_view subject, Time date) {
    // InsertMessage stores an empty sender or subject as NULL, so a lookup with either one empty
    // does not find such a row.
    return ingFindID(db.queryRow(
        "SELECT id FROM messages WHERE email = ? AND message_id IS NULL AND from_address = ? AND subject = ? "
        "AND date = ? LIMIT 1",
        email, cutToChars(fromAddress, kFromAddressChars), ingSubject(subject), date));
}

Result<bool> HasMessageWithoutMessageID(sql::Pool& db, std::string_view email) {
    // Through the Message-ID index, as above: its NULLs come first.
    auto id = ingFindID(
        db.queryRow("SELECT id FROM messages WHERE message_id IS NULL AND COALESCE(email, '') = ? LIMIT 1", email));
    if (!id) return id.error();
    // A false answer lets the caller skip GetMessageByDedupKey for the account, as that lookup
    // could find nothing.
    return *id > 0;
}

Result<int64_t> InsertMessage(sql::Pool& db, std::string_view email, std::string_view messageID,
                              std::string_view threadID, std::string_view inReplyTo, std::string_view subject,
                              std::string_view fromAddress, std::string_view fromName, std::string_view toList,
                              std::string_view ccList, std::string_view replyTo, std::optional<Time> date, int64_t size,
                              std::optional<Time> internalDate) {
    // The values are bound by position, so their order must follow the column list below. The "[]"
    // is bcc_address and the two nullptr are body_text and body_html.
    const sql::Value args[] = {
        email,
        ingNullIfEmpty(cutToChars(messageID, kMessageIDChars)),
        ingNullIfEmpty(cutToChars(threadID, kMessageIDChars)),
        ingNullIfEmpty(cutToChars(inReplyTo, kMessageIDChars)),
        ingNullIfEmpty(ingSubject(subject)),
        ingNullIfEmpty(cutToChars(fromAddress, kFromAddressChars)),
        ingNullIfEmpty(cutToChars(fromName, kFromNameChars)),
        toList,
        ccList,
        "[]",
        ingNullIfEmpty(cutToChars(replyTo, kMessageIDChars)),
        date,
        size,
        nullptr,
        nullptr,
        internalDate,
    };
    auto r = db.execArgs(
        "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
        "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!r) return r.error();
    // This id is what InsertMessageFlags needs as messageID; the flag row is a separate statement
    // and has to follow this one.
    return r->lastInsertId;
}

Status InsertMessageFlags(sql::Pool& db, std::string_view email, int64_t messageID, bool read, bool starred,
                          bool answered, bool forwarded, bool draft) {
    return detail::execStatus(db.exec(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, FALSE)",
        email, messageID, read, starred, answered, forwarded, draft));
}

Status UpdateMessageHeaders(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view subject,
                            std::string_view fromName) {
    // Unlike the insert, an empty subject or name is written as an empty string, not NULL.
    return detail::execStatus(db.exec("UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
                                      ingSubject(subject), cutToChars(fromName, kFromNameChars), email, messageID));
}

Status UpdateMessageFlagsPullForward(sql::Pool& db, std::string_view email, int64_t messageID, bool read, bool starred,
                                     bool answered, bool forwarded) {
    // A true argument sets its flag and a false one writes the stored value back. With is_read
    // stored as true, a call with read false and starred true leaves the message read and makes it
    // starred. Doing this in one statement avoids a separate read whose result could be outdated
    // by the time of the write.
    return detail::execStatus(
        db.exec("UPDATE message_flags SET is_read = CASE WHEN ? THEN TRUE ELSE is_read END, "
                "is_starred = CASE WHEN ? THEN TRUE ELSE is_starred END, "
                "is_answered = CASE WHEN ? THEN TRUE ELSE is_answered END, "
                "is_forwarded = CASE WHEN ? THEN TRUE ELSE is_forwarded END "
                "WHERE email = ? AND message_id = ?",
                read, starred, answered, forwarded, email, messageID));
}

}  // namespace qv::store
