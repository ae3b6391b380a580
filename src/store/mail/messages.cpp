/*
 * Reads and updates stored messages: the list row, the full message with its bodies and spam
 * verdict, raw headers, flags, and the label changes behind archiving and deleting. Columns are
 * decoded by position through the small readers at the top, which turn NULL into an empty string
 * or false. scanListItem decodes the part that GetMessage shares with list queries, and GetMessage
 * reads its extra columns right after it. Bodies pass through StorableBody on the way in when
 * needed, and through CutShownBody on the way out when the caller sets a limit. Archiving and
 * deleting group their writes in one transaction.
 */
#include "store/mail/messages.hpp"

#include <fmt/format.h>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "util/allocator.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// NULL, empty and the text "null" all mean "no list".
std::string msgAddressJSON(const std::optional<std::string>& v) {
    if (!v || v->empty() || *v == "null") return {};
    return *v;
}

// Reads through an optional because the column may be NULL. On a failed read `out` keeps its old
// value.
Status msgReadText(const sql::ColumnReader& r, int col, std::string& out) {
    std::optional<std::string> v;
    if (Status st = r.readInto(col, v); !st) return st;
    out = v ? std::move(*v) : std::string();
    return Status::Ok();
}

Status msgReadBool(const sql::ColumnReader& r, int col, bool& out) {
    std::optional<bool> v;
    if (Status st = r.readInto(col, v); !st) return st;
    out = v.value_or(false);
    return Status::Ok();
}

// Drops the count of affected rows, so an update that matches no message still reports Ok.
Status msgStatus(const Result<sql::ExecResult>& r) { return r ? Status::Ok() : Status(r.error()); }

}  // namespace

namespace detail {

// The indexes 0 to 18 must follow the order of detail::kListItemColumns; a column added there
// shifts those behind it. After the first failure the remaining reads are skipped, and that first
// error is returned.
Result<MessageListItem> scanListItem(const sql::ColumnReader& r) {
    MessageListItem m;
    std::optional<std::string> to, cc;
    std::optional<int64_t> size;
    Status st = r.readInto(0, m.ID);
    if (st) st = msgReadText(r, 1, m.Email);
    if (st) st = msgReadText(r, 2, m.MessageID);
    if (st) st = msgReadText(r, 3, m.ThreadID);
    if (st) st = msgReadText(r, 4, m.Subject);
    if (st) st = msgReadText(r, 5, m.FromAddress);
    if (st) st = msgReadText(r, 6, m.FromName);
    if (st) st = r.readInto(7, to);
    if (st) st = r.readInto(8, cc);
    if (st) st = r.readInto(9, m.Date);
    if (st) st = r.readInto(10, m.InternalDate);
    if (st) st = r.readInto(11, size);
    if (st) st = msgReadBool(r, 12, m.HasAttachments);
    if (st) st = msgReadBool(r, 13, m.IsRead);
    if (st) st = msgReadBool(r, 14, m.IsStarred);
    if (st) st = msgReadBool(r, 15, m.IsAnswered);
    if (st) st = msgReadBool(r, 16, m.IsForwarded);
    if (st) st = msgReadBool(r, 17, m.IsDraft);
    if (st) st = msgReadBool(r, 18, m.IsArchived);
    if (!st) return st.error();
    m.ToAddress = msgAddressJSON(to);
    m.CcAddress = msgAddressJSON(cc);
    m.Size = size.value_or(0);
    return m;
}

// Returns Ok so that a caller walking rows goes on with the next one. If the id cannot be read
// either, the log line shows 0.
Status skipUnreadableRow(const sql::ColumnReader& r, const Error& cause) {
    int64_t id = 0;
    (void)r.readInto(0, id);
    log::printf("[store] message {} left out of a list: unreadable row: {}", id, cause.message);
    return Status::Ok();
}

}  // namespace detail

Result<std::optional<Message>> GetMessage(sql::Pool& db, std::string_view email, int64_t id,
                                          std::optional<size_t> bodyLimit) {
    // One character more than the limit in bytes: whatever the characters' widths, a body that
    // was longer then comes back longer than the limit, and no more than that is ever read.
    const std::string bodies =
        bodyLimit ? fmt::format("SUBSTR(m.body_text, 1, {0}), SUBSTR(m.body_html, 1, {0})", *bodyLimit + 1)
                  : std::string("m.body_text, m.body_html");
    auto row = db.queryRow(fmt::format("SELECT {}, m.reply_to, m.in_reply_to, {}, "
                                       "m.body_fetched FROM messages m JOIN message_flags mf ON mf.message_id = m.id "
                                       "AND mf.email = m.email WHERE m.email = ? AND m.id = ?",
                                       detail::kListItemColumns, bodies),
                           email, id);
    if (!row) {
        // A missing message is an empty optional, not an error. Because of the inner join, a
        // message without a message_flags row counts as missing too.
        if (row.error().is(sql::kNoRows)) return std::optional<Message>();
        return row.error();
    }
    auto item = detail::scanListItem(*row);
    if (!item) return item.error();
    Message m;
    // Fills only the list part of the message through its base class; the fields specific to
    // Message follow below.
    static_cast<MessageListItem&>(m) = std::move(*item);
    // The extra columns begin right behind the list columns, so kListItemWidth has to equal the
    // number of columns in kListItemColumns.
    const int c = detail::kListItemWidth;
    Status st = msgReadText(*row, c, m.ReplyTo);
    if (st) st = msgReadText(*row, c + 1, m.InReplyTo);
    if (st) st = msgReadText(*row, c + 2, m.BodyText);
    if (st) st = msgReadText(*row, c + 3, m.BodyHTML);
    if (st) st = msgReadBool(*row, c + 4, m.BodyFetched);
    if (!st) return st.error();
    if (bodyLimit) {
        // With a limit of 100, SUBSTR returns up to 101 characters. A body of 100 ASCII characters
        // comes back as 100 bytes and is left alone; a longer one comes back as 101 bytes and is
        // cut.
        const bool textCut = CutShownBody(m.BodyText, *bodyLimit);
        const bool htmlCut = CutShownBody(m.BodyHTML, *bodyLimit);
        // Both cuts are made before this line. Calling CutShownBody inside the || would skip the
        // HTML body whenever the text body was cut.
        m.BodyCut = textCut || htmlCut;
        // SUBSTR read the whole stored body into this thread's heap, which would keep it for
        // reuse: a body too long to show is rare enough to hand that back at once.
        if (m.BodyCut) ReleaseFreedMemory();
    }

    // The verdict is decoration: a failed read leaves it out.
    if (auto verdict = GetSpamScoreRow(db, email, id); verdict && *verdict) {
        m.SpamScore = (*verdict)->Score;
        m.IsSpam = (*verdict)->IsSpam;
        m.SpamReasons = (*verdict)->Reasons;
    }
    return std::optional<Message>(std::move(m));
}

bool CutShownBody(std::string& body, size_t limit) {
    if (body.size() <= limit) return false;
    // The new size comes from truncateUTF8 and not from `limit` itself, so that the cut does not
    // fall inside a multi-byte character; the result may therefore be a little shorter than the
    // limit.
    body.resize(text::truncateUTF8(body, limit).size());
    body.shrink_to_fit();  // a body of tens of MiB does not stay behind the part shown
    return true;
}

bool IsStorableBody(std::string_view body) {
    // NUL needs its own test because it is valid UTF-8.
    return body.find('\0') == std::string_view::npos && text::isValidUTF8(body);
}

// Removes NUL bytes and replaces each run of invalid bytes with a single U+FFFD. "a", FF, FE, "b"
// becomes "a", U+FFFD, "b"; "a", NUL, "b" becomes "ab". The result passes IsStorableBody.
std::string StorableBody(std::string_view body) {
    std::string out;
    // Only a starting size: a lone invalid byte grows to the three bytes of U+FFFD, so the output
    // can be longer than the input.
    out.reserve(body.size());
    bool inInvalidRun = false;
    for (size_t i = 0; i < body.size();) {
        const size_t n = text::utf8SequenceLength(body, i);
        if (n == 0) {
            if (!inInvalidRun) out += "\xEF\xBF\xBD";
            inInvalidRun = true;
            ++i;
            continue;
        }
        // A NUL ends a run as well, although it is not copied: FF, NUL, FF gives two replacement
        // characters.
        inInvalidRun = false;
        if (body[i] != '\0') out.append(body.substr(i, n));
        i += n;
    }
    return out;
}

Status SetMessageBody(sql::Pool& db, std::string_view email, int64_t id, std::string_view bodyText,
                      std::string_view bodyHTML) {
    // Copies only a body that needs it; the fetch hands over bodies it has made storable already.
    std::string textCopy, htmlCopy;
    // The view is pointed at the local copy, which is why both copies are declared outside the
    // ifs: they must live until the statement below has run.
    if (!IsStorableBody(bodyText)) bodyText = textCopy = StorableBody(bodyText);
    if (!IsStorableBody(bodyHTML)) bodyHTML = htmlCopy = StorableBody(bodyHTML);
    return msgStatus(
        db.exec("UPDATE messages SET body_text = ?, body_html = ?, body_fetched = TRUE WHERE id = ? AND email = ?",
                sql::TextRef{bodyText}, sql::TextRef{bodyHTML}, id, email));
}

// An empty string stands for three cases: no such message, NULL headers, and headers stored as
// empty.
Result<std::string> GetRawHeaders(sql::Pool& db, std::string_view email, int64_t id) {
    auto row = db.queryRow("SELECT raw_headers FROM messages WHERE id = ? AND email = ?", id, email);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::string();
        return row.error();
    }
    std::string out;
    if (Status st = msgReadText(*row, 0, out); !st) return st.error();
    return out;
}

Status SetRawHeaders(sql::Pool& db, std::string_view email, int64_t id, std::string_view headers) {
    return msgStatus(db.exec("UPDATE messages SET raw_headers = ? WHERE id = ? AND email = ?", headers, id, email));
}

// Changes only the local flag. The server flags kept in message_mailboxes are not touched, so the
// two may differ afterwards.
Status MarkMessageRead(sql::Pool& db, std::string_view email, int64_t id, bool read) {
    return msgStatus(
        db.exec("UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id = ?", read, email, id));
}

// Sets the given value and does not flip the stored one, so repeating a call has no further
// effect.
Status ToggleMessageStarred(sql::Pool& db, std::string_view email, int64_t id, bool starred) {
    return msgStatus(
        db.exec("UPDATE message_flags SET is_starred = ? WHERE email = ? AND message_id = ?", starred, email, id));
}

// Sets the archived flag, clears the exemption that MarkInboxExempt may have set, and removes the
// inbox label links, all in one transaction. A failing step returns its status to sql::withTx
// before the later steps run.
Status ArchiveMessage(sql::Pool& db, std::string_view email, int64_t id) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (Status st = msgStatus(
                tx.exec("UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id = ?", email, id));
            !st)
            return st;
        // This archive is newer than the server's INBOX copy: enforcement may file that copy.
        if (Status st = msgStatus(tx.exec("UPDATE message_mailboxes SET inbox_exempt = FALSE "
                                          "WHERE email = ? AND message_id = ? AND mailbox = 'INBOX'",
                                          email, id));
            !st)
            return st;
        return msgStatus(tx.exec(std::string(detail::kDeleteInboxLinksWhereId) + "= ?", email, id));
    });
}

// The message row itself stays: its inbox links are removed and it is linked to the account's
// trash label. An account without that label gets no change at all, so a message does not lose its
// inbox link without gaining the trash one.
Status DeleteMessage(sql::Pool& db, std::string_view email, int64_t id) {
    // Looked up before the transaction: nothing here reads through the pool while a
    // transaction holds a connection.
    std::optional<int64_t> trashID;
    if (auto trash = GetLabelBySlug(db, email, "trash"); trash && *trash) trashID = (*trash)->ID;
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (!trashID) return Status::Ok();
        if (Status st = msgStatus(tx.exec(std::string(detail::kDeleteInboxLinksWhereId) + "= ?", email, id)); !st)
            return st;
        // The label id is bound first here, ahead of the email and message id that the delete
        // above takes.
        return msgStatus(tx.exec(std::string(detail::kLinkOwnedWhereId) + "= ?", *trashID, email, id));
    });
}

}  // namespace qv::store
