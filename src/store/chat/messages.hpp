// Chat messages, thread pages, the two read marks (per conversation, per thread), the unread
// counts derived from them, and the attachment rows that wait for a message to claim them.
//
// Plain functions on the caller's pool and thread; no locks. Marks only move forward, in one
// statement each, so concurrent markers never move one back.
//
// The unread rule: for user U, message m is unread when U is a participant of m's conversation,
// m was not sent by U, m's id is above U's conversation mark and, for a reply, also above U's
// mark for its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
class ColumnReader;
class Rows;
}  // namespace qv::sql

namespace qv::store {

struct ChatAttachment {
    int64_t ID = 0;
    int64_t MessageID = 0;
    std::string Filename;
    std::string ContentType;
    int64_t Size = 0;
    std::string StoragePath;  // never serialised
    std::string ContentHash;  // never serialised
    int64_t Width = 0;
    int64_t Height = 0;
    Time CreatedAt{};
    std::string UploadedBy;      // empty for rows stored before uploaders were recorded; never serialised
    int64_t ConversationID = 0;  // the claiming message's conversation, 0 while free; never serialised
};

struct ChatMessage {
    int64_t ID = 0;
    int64_t ConversationID = 0;
    std::string SenderEmail;
    std::string SenderKind = "human";
    std::string BodyMD;
    std::string BodyHTML;
    int64_t ThreadRootID = 0;  // 0 for a top-level message
    int64_t ReplyToID = 0;
    std::string FedOriginURL;
    std::string FedOriginSender;
    std::optional<Time> EditedAt;
    std::optional<Time> DeletedAt;
    Time CreatedAt{};
    // Computed, never stored.
    int64_t ReplyCount = 0;
    int64_t LastActivityID = 0;
    std::vector<ChatAttachment> Attachments;
};

// The thirteen stored columns of a message read (prefix "m.").
extern const char* const kChatMessageColumns;
// Scans kChatMessageColumns from the current row.
Status scanChatMessage(const sql::ColumnReader& r, ChatMessage& m);
// Every row of a query selecting kChatMessageColumns, in order; the query's error unchanged.
Result<std::vector<ChatMessage>> readChatMessages(Result<sql::Rows> rows);

// A thread root or reply-to of 0 or less is stored as null; created_at is the database's.
Result<int64_t> InsertChatMessage(sql::Pool& db, const ChatMessage& m);

// MariaDB/MySQL: widens chat_messages.body_html of an older database to MEDIUMTEXT, since
// Markdown within the message limit can render to more than a TEXT column's 64 KiB. SQLite: nothing.
Status WidenChatBodyHTML(sql::Pool& db);
// A page of conversation C in ascending id order (the activity list: most recent activity
// first). thread > 0: the root and its replies, the root put in front of a first page that
// lost it; thread == 0: roots with reply counts; thread < 0: roots and replies mixed.
Result<std::vector<ChatMessage>> ListChatMessages(sql::Pool& db, int64_t conversationID, int64_t threadID,
                                                  int64_t beforeID, int limit, bool byActivity);
// Absent without error when no row has that id.
Result<std::optional<ChatMessage>> GetChatMessage(sql::Pool& db, int64_t id);
// Replies of one root (the root excluded).
Result<int64_t> CountChatThreadReplies(sql::Pool& db, int64_t rootID);
// Moves the participant's conversation mark up to `msgID`; no participant row changes nothing.
Status MarkChatRead(sql::Pool& db, int64_t conversationID, std::string_view email, int64_t msgID);
// Moves the user's mark of the thread up to `msgID`.
Status SetChatThreadRead(sql::Pool& db, int64_t rootID, std::string_view email, int64_t msgID);
// Root id to its unread replies, roots without any left out; never an error.
std::map<int64_t, int64_t> ChatThreadUnreadCounts(sql::Pool& db, int64_t conversationID, std::string_view email);
// Unread messages over all the user's conversations; 0 when the query fails. Cached until the
// next store write (the badge counts ask it on every page).
int64_t ChatUnreadTotal(sql::Pool& db, std::string_view email);
// Messages of people (no bots), not deleted, above `afterID` across conversations, ascending;
// a limit outside 1..500 is 100.
Result<std::vector<ChatMessage>> ListChatMessagesAfterID(sql::Pool& db, int64_t afterID, int limit);

// The widest file name the column holds, in characters (callers refuse longer ones).
inline constexpr size_t kChatFileNameChars = 512;

// An unclaimed attachment row (message id 0); a width or height of 0 or less and an empty
// uploader are stored null.
Result<int64_t> CreateChatAttachment(sql::Pool& db, std::string_view filename, std::string_view contentType,
                                     int64_t size, std::string_view storagePath, std::string_view contentHash,
                                     int64_t width, int64_t height, std::string_view uploadedBy = {});
// Removes an attachment row no message has claimed (an upload whose file could not be stored).
Status DeleteUnclaimedChatAttachment(sql::Pool& db, int64_t id);
Result<std::optional<ChatAttachment>> GetChatAttachment(sql::Pool& db, int64_t id);
// Binds each still unclaimed id to the message, in list order; stops at the first error. With
// an uploader, only rows uploaded by that address (or with none recorded) are bound.
Status ClaimChatAttachments(sql::Pool& db, int64_t messageID, std::span<const int64_t> ids,
                            std::string_view uploader = {});
Result<std::vector<ChatAttachment>> ListChatAttachmentsForMessage(sql::Pool& db, int64_t messageID);

}  // namespace qv::store
