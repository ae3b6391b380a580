/*
 * Stores and reads chat messages, read marks and attachment rows. Message queries share one column
 * list, and the readers fill fields by position, so list and scans must change together.
 * ListChatMessages pages by id, or for the activity order first collects a small set of candidate
 * roots and lets the database rank them. New messages and mark changes go through chatCountedExec
 * together with the counts they affect, while the unread total is read through a cache.
 * Attachments begin with message id 0 and are bound to a message later by ClaimChatAttachments.
 */
#include "store/chat/messages.hpp"

#include <algorithm>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/chat/counted_writes.hpp"
#include "store/chat/unread_counts.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "store/mail/counts_cache.hpp"

namespace qv::store {

// Null text and ids come back as '' and 0 to fit plain fields; edited_at and deleted_at stay null
// for their optionals. The order is repeated in scanChatMessage and in the scan of activityList,
// so a new column has to be added in all three places.
const char* const kChatMessageColumns =
    "m.id, m.conversation_id, m.sender_email, m.sender_kind, m.body_md, COALESCE(m.body_html, ''), "
    "COALESCE(m.thread_root_id, 0), COALESCE(m.reply_to_id, 0), COALESCE(m.fed_origin_url, ''), "
    "COALESCE(m.fed_origin_sender, ''), m.edited_at, m.deleted_at, m.created_at";

// ReplyCount, LastActivityID and Attachments are not part of the row and keep their defaults until
// a caller fills them.
Status scanChatMessage(const sql::ColumnReader& r, ChatMessage& m) {
    return r.scan(m.ID, m.ConversationID, m.SenderEmail, m.SenderKind, m.BodyMD, m.BodyHTML, m.ThreadRootID,
                  m.ReplyToID, m.FedOriginURL, m.FedOriginSender, m.EditedAt, m.DeletedAt, m.CreatedAt);
}

// Takes the query result by value so that callers can pass db.query(...) straight in. A row that
// fails to scan ends the read with its error, and the messages gathered so far are dropped.
Result<std::vector<ChatMessage>> readChatMessages(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<ChatMessage> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatMessage m;
        if (Status s = scanChatMessage(r, m); !s) return s;
        out.push_back(std::move(m));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

namespace {

// Read by position in readAttachments. Null sizes become 0, and a missing uploader becomes ''. The
// conversation id comes from the joined message, so it is 0 when the join finds none.
constexpr const char* kAttachmentColumns =
    "a.id, a.message_id, a.filename, a.content_type, a.size, a.storage_path, a.content_hash, COALESCE(a.width, 0), "
    "COALESCE(a.height, 0), a.created_at, COALESCE(a.uploaded_by, ''), COALESCE(am.conversation_id, 0)";
// The claiming message joined for its conversation (none while free).
constexpr const char* kAttachmentFrom =
    " FROM chat_attachments a LEFT JOIN chat_messages am ON am.id = a.message_id AND a.message_id <> 0 ";

Result<std::vector<ChatAttachment>> readAttachments(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<ChatAttachment> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatAttachment a;
        if (Status s = r.scan(a.ID, a.MessageID, a.Filename, a.ContentType, a.Size, a.StoragePath, a.ContentHash,
                              a.Width, a.Height, a.CreatedAt, a.UploadedBy, a.ConversationID);
            !s)
            return s;
        out.push_back(std::move(a));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Ends in a space so that a WHERE clause can be appended directly; conditions must use the alias
// m.
std::string messageSelect() { return std::string("SELECT ") + kChatMessageColumns + " FROM chat_messages m "; }

// The roots' reply counts in one grouped query; a failed count leaves them 0.
void fillReplyCounts(sql::Pool& db, std::vector<ChatMessage>& page) {
    if (page.empty()) return;
    std::vector<int64_t> ids;
    ids.reserve(page.size());
    for (const auto& m : page) ids.push_back(m.ID);
    std::map<int64_t, int64_t> counts;
    // The ids are sent in chunks to bound the number of placeholders. Message ids on a page are
    // distinct, so each root is counted whole within one chunk and its count can be assigned
    // instead of added up.
    Status st = detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        auto rows = db.queryArgs("SELECT thread_root_id, COUNT(*) FROM chat_messages WHERE thread_root_id IN (" +
                                     detail::placeholders(chunk.size()) + ") GROUP BY thread_root_id",
                                 detail::argsWithIds({}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) {
            int64_t root = 0, n = 0;
            if (Status s = r.scan(root, n); !s) return s;
            counts[root] = n;
            return Status::Ok();
        });
    });
    // Counts are copied to the page after the last chunk has succeeded, so a failure halfway
    // leaves no mix of real and zero counts.
    if (!st) return;
    for (auto& m : page) {
        if (auto it = counts.find(m.ID); it != counts.end()) m.ReplyCount = it->second;
    }
}

// The roots that can be among the `limit` most active (a root's activity is its last reply's id,
// or its own when it has no later reply): the `limit` newest roots, and the roots of the newest
// replies until `limit` distinct ones are found. A root outside both has at least `limit` roots
// more active than itself, so the page is drawn from at most 2 * limit rows instead of sorting
// every root of the conversation.
Result<std::vector<int64_t>> activityCandidates(sql::Pool& db, int64_t conv, int64_t before, int limit) {
    std::vector<int64_t> out;
    std::string q = "SELECT id FROM chat_messages WHERE conversation_id = ? AND thread_root_id IS NULL ";
    std::vector<sql::Value> args{conv};
    // The bound is on the root's own id, not on its activity. With before = 100, root 40 stays in
    // even if its last reply is 500, and root 120 is out. The reply loop below applies the same
    // test to the roots it finds.
    if (before > 0) {
        q += "AND id < ? ";
        args.emplace_back(before);
    }
    q += "ORDER BY id DESC LIMIT ?";
    args.emplace_back(static_cast<int64_t>(limit));
    auto newest = db.queryArgs(q, args);
    if (!newest) return newest.error();
    while (newest->next()) out.push_back(newest->int64(0).value_or(0));
    if (Status st = newest->status(); !st) return st.error();

    // Replies newest first, a page at a time (a store that buffers whole results reads no more
    // than it needs).
    constexpr int64_t kReplyPage = 1000;
    std::vector<int64_t> roots;
    // A cursor of 0 means no upper bound, for the first round. Afterwards it holds the lowest
    // reply id read, and the next round starts just below it.
    for (int64_t cursor = 0;;) {
        std::string rq =
            "SELECT id, thread_root_id FROM chat_messages WHERE conversation_id = ? "
            "AND thread_root_id IS NOT NULL ";
        std::vector<sql::Value> rargs{conv};
        if (cursor > 0) {
            rq += "AND id < ? ";
            rargs.emplace_back(cursor);
        }
        rq += "ORDER BY id DESC LIMIT ?";
        rargs.emplace_back(kReplyPage);
        auto replies = db.queryArgs(rq, rargs);
        if (!replies) return replies.error();
        int64_t read = 0;
        while (replies->next()) {
            ++read;
            // Count and cursor are updated before any skip, because the end test below needs the
            // number of rows read, not the number of roots kept.
            cursor = replies->int64(0).value_or(0);
            const int64_t root = replies->int64(1).value_or(0);
            if (static_cast<int>(roots.size()) >= limit || (before > 0 && root >= before)) continue;
            // Replies arrive newest first, so a root's first appearance is its latest reply, and
            // the roots are collected in order of activity.
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
        }
        if (Status st = replies->status(); !st) return st.error();
        // A short page means there are no older replies. With 2500 replies and too few roots, the
        // rounds read 1000, 1000 and 500 rows, and the third ends the loop.
        if (read < kReplyPage || static_cast<int>(roots.size()) >= limit) break;
    }
    // A root can be both new and recently answered, so it is added once. With limit 2, newest
    // roots 9 and 8 and answered roots 3 and 9 give 9, 8, 3. This order does not matter, as
    // activityList sorts again.
    for (int64_t root : roots)
        if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
    return out;
}

// The unary plus keeps the conversation test off the conversation index: the candidates are
// reached by id (and their replies by the thread index) instead of scanning the conversation.
Result<std::vector<ChatMessage>> activityList(sql::Pool& db, int64_t conv, int64_t before, int limit) {
    auto candidates = activityCandidates(db, conv, before, limit);
    if (!candidates) return candidates.error();
    std::vector<ChatMessage> out;
    // Needed before the query is built: an IN list with no placeholders is not valid SQL.
    if (candidates->empty()) return out;
    const std::string in = detail::placeholders(candidates->size());
    // Root 40 with last reply 95 has activity 95 and comes before root 90 with no replies, whose
    // activity is its own id. The left join keeps roots without replies, and their missing count
    // becomes 0.
    std::string q = std::string("SELECT ") + kChatMessageColumns +
                    ", COALESCE(a.n, 0), CASE WHEN a.last_id IS NULL OR a.last_id < m.id THEN m.id ELSE a.last_id "
                    "END AS activity "
                    "FROM chat_messages m "
                    "LEFT JOIN (SELECT thread_root_id, MAX(id) AS last_id, COUNT(*) AS n FROM chat_messages "
                    "WHERE +conversation_id = ? AND thread_root_id IN (" +
                    in +
                    ") GROUP BY thread_root_id) a "
                    "ON a.thread_root_id = m.id "
                    "WHERE +m.conversation_id = ? AND m.thread_root_id IS NULL AND m.id IN (" +
                    in + ") ";
    // Values must follow the placeholders: conversation and candidates for the inner query, the
    // same again for the outer one, then the limit. Conversation 5 with candidates 9, 8, 3 and
    // limit 2 gives 5, 9, 8, 3, 5, 9, 8, 3, 2.
    std::vector<sql::Value> args = detail::argsWithIds({conv}, *candidates);
    args.emplace_back(conv);
    args = detail::argsWithIds(std::move(args), *candidates);
    q += "ORDER BY activity DESC, m.id DESC LIMIT ?";
    args.emplace_back(static_cast<int64_t>(limit));
    auto rows = db.queryArgs(q, args);
    if (!rows) return rows.error();
    Status st = rows->each([&](const sql::Rows& r) {
        ChatMessage m;
        // The thirteen message columns in the order of kChatMessageColumns, followed by the two
        // computed ones.
        if (Status s = r.scan(m.ID, m.ConversationID, m.SenderEmail, m.SenderKind, m.BodyMD, m.BodyHTML, m.ThreadRootID,
                              m.ReplyToID, m.FedOriginURL, m.FedOriginSender, m.EditedAt, m.DeletedAt, m.CreatedAt,
                              m.ReplyCount, m.LastActivityID);
            !s)
            return s;
        out.push_back(std::move(m));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

Result<int64_t> InsertChatMessage(sql::Pool& db, const ChatMessage& m) {
    // Null matters here: pages of roots select on thread_root_id IS NULL, so a stored 0 would keep
    // a top-level message out of them.
    const sql::Value root = m.ThreadRootID > 0 ? sql::Value(m.ThreadRootID) : sql::Value();
    const sql::Value replyTo = m.ReplyToID > 0 ? sql::Value(m.ReplyToID) : sql::Value();
    // Seven columns are taken from m; an ID, CreatedAt or FedOrigin value set by the caller is
    // ignored. An empty SenderKind is stored as "human".
    auto res = detail::chatCountedExec(
        db, detail::chatConversationCounts(m.ConversationID),
        "INSERT INTO chat_messages (conversation_id, sender_email, sender_kind, body_md, body_html, thread_root_id, "
        "reply_to_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
        m.ConversationID, m.SenderEmail, m.SenderKind.empty() ? std::string("human") : m.SenderKind, m.BodyMD,
        m.BodyHTML, root, replyTo);
    if (!res) return res.error();
    return res->lastInsertId;
}

Result<std::vector<ChatMessage>> ListChatMessages(sql::Pool& db, int64_t conv, int64_t thread, int64_t before,
                                                  int limit, bool byActivity) {
    // A limit out of range falls back to the default rather than to the nearest bound: 2000 gives
    // 500 in a thread and 50 elsewhere.
    if (thread > 0) {
        if (limit < 1 || limit > 1000) limit = 500;
    } else if (limit < 1 || limit > 200) {
        limit = 50;
    }
    // Comes after the limit is settled, so activityCandidates gets 1 to 200 and returns at most
    // 400 ids. For a thread or a mixed page, byActivity has no effect.
    if (byActivity && thread == 0) return activityList(db, conv, before, limit);

    std::string q = messageSelect() + "WHERE m.conversation_id = ? ";
    std::vector<sql::Value> args{conv};
    // A negative thread adds no condition, which is what mixes roots and replies.
    if (thread == 0) {
        q += "AND m.thread_root_id IS NULL ";
    } else if (thread > 0) {
        q += "AND (m.id = ? OR m.thread_root_id = ?) ";
        args.emplace_back(thread);
        args.emplace_back(thread);
    }
    if (before > 0) {
        q += "AND m.id < ? ";
        args.emplace_back(before);
    }
    // Descending order makes LIMIT keep the newest messages, and the reversal below restores
    // reading order. For ids 1 to 10 and limit 3 the query reads 10, 9, 8 and the page is 8, 9,
    // 10.
    q += "ORDER BY m.id DESC LIMIT ?";
    args.emplace_back(static_cast<int64_t>(limit));
    auto page = readChatMessages(db.queryArgs(q, args));
    if (!page) return page.error();
    std::reverse(page->begin(), page->end());

    // A root is older than its replies, so a long thread pushes it off the newest page. With 60
    // replies and limit 50 the page holds 50 replies, and adding the root makes 51, so callers
    // must accept one message above the limit.
    if (thread > 0 && before == 0 && !page->empty() && page->front().ID != thread) {
        auto root = GetChatMessage(db, thread);
        if (!root) return root.error();
        // The id came from the caller, so the root is added if it belongs to this conversation. A
        // root that no longer exists leaves the page as it is.
        if (*root && (*root)->ConversationID == conv) page->insert(page->begin(), std::move(**root));
    }
    if (thread == 0) fillReplyCounts(db, *page);
    return page;
}

// Deleted messages are returned too; callers that must not show them have to check DeletedAt.
Result<std::optional<ChatMessage>> GetChatMessage(sql::Pool& db, int64_t id) {
    auto list = readChatMessages(db.query(messageSelect() + "WHERE m.id = ?", id));
    if (!list) return list.error();
    if (list->empty()) return std::optional<ChatMessage>();
    return std::optional<ChatMessage>(std::move(list->front()));
}

// Counts every reply row, including those with deleted_at set, just as fillReplyCounts does.
Result<int64_t> CountChatThreadReplies(sql::Pool& db, int64_t rootID) {
    const sql::Value args[] = {rootID};
    return detail::queryCount(db, "SELECT COUNT(*) FROM chat_messages WHERE thread_root_id = ?", args);
}

// GREATEST is evaluated inside the update, so no separate read is needed: a mark at 50 stays there
// when 30 arrives late.
Status MarkChatRead(sql::Pool& db, int64_t conv, std::string_view email, int64_t msgID) {
    return detail::execStatus(
        detail::chatCountedExec(db, detail::chatMemberCounts(conv, email),
                                "UPDATE chat_participants SET last_read_msg_id = GREATEST(last_read_msg_id, ?) "
                                "WHERE conversation_id = ? AND email = ?",
                                msgID, conv, email));
}

// The first visit to a thread inserts the mark, and later ones meet the duplicate key and keep the
// higher value. updated_at is refreshed even when the mark does not move.
Status SetChatThreadRead(sql::Pool& db, int64_t rootID, std::string_view email, int64_t msgID) {
    return detail::execStatus(detail::chatCountedExec(
        db, detail::chatThreadMemberCounts(rootID, email),
        "INSERT INTO chat_thread_reads (root_id, email, last_read_msg_id, updated_at) VALUES (?, ?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE last_read_msg_id = GREATEST(last_read_msg_id, VALUES(last_read_msg_id)), "
        "updated_at = NOW()",
        rootID, email, msgID));
}

std::map<int64_t, int64_t> ChatThreadUnreadCounts(sql::Pool& db, int64_t conv, std::string_view email) {
    std::map<int64_t, int64_t> out;
    // Stays 0 when the user has no participant row or the read fails, and then replies by others
    // are measured against their thread marks alone.
    int64_t convMark = 0;
    if (auto row = db.queryRow("SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = ? AND email = ?",
                               conv, email)) {
        convMark = row->int64(0).value_or(0);
    }
    // Holds the user's marks for threads of all conversations; the lookups below use roots of this
    // conversation, so the rest go unused.
    std::map<int64_t, int64_t> threadMarks;
    if (auto rows = db.query("SELECT root_id, last_read_msg_id FROM chat_thread_reads WHERE email = ?", email)) {
        while (rows->next()) {
            auto root = rows->int64(0);
            auto mark = rows->int64(1);
            if (root && mark) threadMarks[*root] = *mark;
        }
    }
    // Filtering by the conversation mark in SQL loses nothing, because the mark applied below is
    // at least that high.
    auto rows = db.query(
        "SELECT id, thread_root_id FROM chat_messages WHERE conversation_id = ? AND thread_root_id IS NOT NULL "
        "AND sender_email <> ? AND id > ?",
        conv, email, convMark);
    if (!rows) return out;
    while (rows->next()) {
        auto id = rows->int64(0);
        auto root = rows->int64(1);
        if (!id || !root) return out;
        // The higher of the two marks decides. With conversation mark 100 and thread mark 120,
        // reply 110 is read and 130 unread; a thread mark of 80 leaves the bound at 100.
        int64_t mark = convMark;
        if (auto it = threadMarks.find(*root); it != threadMarks.end()) mark = std::max(mark, it->second);
        if (*id > mark) ++out[*root];
    }
    return out;
}

int64_t ChatUnreadTotal(sql::Pool& db, std::string_view email) {
    auto n = cachedCount<int64_t>(db, email, "chat unread", [&] { return detail::chatUnreadTotal(db, email); });
    return n.value_or(0);
}

// Reads upwards from the lowest id, so passing the last returned ID as the next afterID continues
// the walk. The filters apply before the limit, so bot and deleted messages take up no room in a
// batch.
Result<std::vector<ChatMessage>> ListChatMessagesAfterID(sql::Pool& db, int64_t afterID, int limit) {
    if (limit < 1 || limit > 500) limit = 100;
    return readChatMessages(db.query(messageSelect() +
                                         "WHERE m.id > ? AND m.sender_kind <> 'bot' AND m.deleted_at IS NULL "
                                         "ORDER BY m.id ASC LIMIT ?",
                                     afterID, static_cast<int64_t>(limit)));
}

Result<int64_t> CreateChatAttachment(sql::Pool& db, std::string_view filename, std::string_view contentType,
                                     int64_t size, std::string_view storagePath, std::string_view contentHash,
                                     int64_t width, int64_t height, std::string_view uploadedBy) {
    const sql::Value w = width > 0 ? sql::Value(width) : sql::Value();
    const sql::Value h = height > 0 ? sql::Value(height) : sql::Value();
    // A null uploader has an effect later: ClaimChatAttachments lets any uploader bind such a row.
    const sql::Value by = uploadedBy.empty() ? sql::Value() : sql::Value(std::string(uploadedBy));
    // Message id 0 marks the row as free, and both claiming and deleting test for it.
    auto res = db.exec(
        "INSERT INTO chat_attachments (message_id, filename, content_type, size, storage_path, content_hash, width, "
        "height, uploaded_by) VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?)",
        filename, contentType, size, storagePath, contentHash, w, h, by);
    if (!res) return res.error();
    return res->lastInsertId;
}

// The test for message id 0 is part of the DELETE, so a row claimed just before is left alone.
// Matching no row also counts as success.
Status DeleteUnclaimedChatAttachment(sql::Pool& db, int64_t id) {
    if (auto r = db.exec("DELETE FROM chat_attachments WHERE id = ? AND message_id = 0", id); !r) return r.error();
    return Status::Ok();
}

// Finds free and claimed rows alike; MessageID is 0 for a free one.
Result<std::optional<ChatAttachment>> GetChatAttachment(sql::Pool& db, int64_t id) {
    auto list =
        readAttachments(db.query(std::string("SELECT ") + kAttachmentColumns + kAttachmentFrom + "WHERE a.id = ?", id));
    if (!list) return list.error();
    if (list->empty()) return std::optional<ChatAttachment>();
    return std::optional<ChatAttachment>(std::move(list->front()));
}

// Each id is its own update, so ids bound before an error stay bound. An id that is missing,
// already claimed or uploaded by someone else is passed over without an error;
// ListChatAttachmentsForMessage shows what was really bound.
Status ClaimChatAttachments(sql::Pool& db, int64_t messageID, std::span<const int64_t> ids, std::string_view uploader) {
    for (int64_t id : ids) {
        // The free test sits inside the UPDATE, so when two messages claim the same id, the first
        // one keeps it.
        auto res =
            uploader.empty()
                ? db.exec("UPDATE chat_attachments SET message_id = ? WHERE id = ? AND message_id = 0", messageID, id)
                : db.exec(
                      "UPDATE chat_attachments SET message_id = ? WHERE id = ? AND message_id = 0 AND "
                      "(uploaded_by IS NULL OR uploaded_by = ?)",
                      messageID, id, uploader);
        if (Status st = detail::execStatus(std::move(res)); !st) return st;
    }
    return Status::Ok();
}

// Pass a real message id: 0 would select the unclaimed rows of all uploads.
Result<std::vector<ChatAttachment>> ListChatAttachmentsForMessage(sql::Pool& db, int64_t messageID) {
    return readAttachments(
        db.query(std::string("SELECT ") + kAttachmentColumns + kAttachmentFrom + "WHERE a.message_id = ? ORDER BY a.id",
                 messageID));
}

Status WidenChatBodyHTML(sql::Pool& db) {
    // SQLite does not enforce a declared text width, so there is nothing to widen.
    if (db.dialect() == sql::Dialect::SQLite) return Status::Ok();
    // Repeating this sets the same type again, so the current width need not be checked first. The
    // column stays nullable, and message reads turn null into ''.
    return detail::execStatus(db.exec("ALTER TABLE chat_messages MODIFY COLUMN body_html MEDIUMTEXT NULL"));
}

}  // namespace qv::store
