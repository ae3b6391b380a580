#include "store/chat/conversations.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/chat/counted_writes.hpp"
#include "store/chat/unread_counts.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"

namespace qv::store {

namespace {

constexpr const char* kConversationColumns =
    "c.id, c.kind, COALESCE(c.name, ''), COALESCE(c.slug, ''), COALESCE(c.topic, ''), c.is_private, c.created_by, "
    "c.created_at";

constexpr const char* kParticipantColumns =
    "id, conversation_id, email, participant_kind, role, last_read_msg_id, muted, joined_at";

Status scanConversation(const sql::Rows& r, ChatConversation& c) {
    return r.scan(c.ID, c.Kind, c.Name, c.Slug, c.Topic, c.IsPrivate, c.CreatedBy, c.CreatedAt);
}

Status scanParticipant(const sql::Rows& r, ChatParticipant& p) {
    return r.scan(p.ID, p.ConversationID, p.Email, p.ParticipantKind, p.Role, p.LastReadMsgID, p.Muted, p.JoinedAt);
}

// A channel the membership operations act on; the error texts the routes pass on.
Result<ChatConversation> readChannel(sql::Pool& db, int64_t id) {
    auto conv = GetChatConversation(db, id);
    if (!conv || !*conv) return Error("channel not found");
    return **conv;
}

bool assignableRole(std::string_view role) {
    return role == "admin" || role == "member" || role == "reply" || role == "view";
}

Result<std::vector<ChatUserEntry>> readUserEntries(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<ChatUserEntry> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatUserEntry u;
        if (Status s = r.scan(u.Email, u.DisplayName); !s) return s;
        out.push_back(std::move(u));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

Result<int64_t> CreateChatChannel(sql::Pool& db, std::string_view name, std::string_view slug, std::string_view topic,
                                  bool isPrivate, std::string_view creator) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<int64_t> {
        auto conv = tx.exec(
            "INSERT INTO chat_conversations (kind, name, slug, topic, is_private, created_by) "
            "VALUES ('channel', ?, ?, ?, ?, ?)",
            name, slug, topic, isPrivate, creator);
        if (!conv) {
            if (conv.error().is(sql::kDuplicate)) return Error(std::string(kChatSlugTaken));
            return conv.error();
        }
        const int64_t id = conv->lastInsertId;
        auto owner = tx.exec(
            "INSERT INTO chat_participants (conversation_id, email, participant_kind, role, last_read_msg_id) "
            "VALUES (?, ?, 'human', 'owner', 0)",
            id, creator);
        if (!owner) return owner.error();
        return id;
    });
}

Result<std::optional<ChatConversation>> GetChatConversation(sql::Pool& db, int64_t id) {
    auto rows =
        db.query(std::string("SELECT ") + kConversationColumns + " FROM chat_conversations c WHERE c.id = ?", id);
    if (!rows) return rows.error();
    std::optional<ChatConversation> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatConversation c;
        if (Status s = scanConversation(r, c); !s) return s;
        out = std::move(c);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<ChatConversationWithMeta>> ListChatConversationsFor(sql::Pool& db, std::string_view email) {
    // The last id as the index's last entry: for MAX() in a correlated subquery MariaDB reads
    // every message of the conversation.
    auto rows = db.query(
        std::string("SELECT ") + kConversationColumns +
            ", CASE WHEN p.id IS NULL THEN 0 ELSE 1 END, "
            "COALESCE((SELECT m.id FROM chat_messages m WHERE m.conversation_id = c.id ORDER BY m.id DESC LIMIT 1), 0), "
            "COALESCE(p.last_read_msg_id, 0), COALESCE(p.role, '') "
            "FROM chat_conversations c "
            "LEFT JOIN chat_participants p ON p.conversation_id = c.id AND p.email = ? "
            "WHERE p.id IS NOT NULL OR (c.kind = 'channel' AND c.is_private = 0) "
            "ORDER BY c.kind = 'dm', c.id",
        email);
    if (!rows) return rows.error();
    std::vector<ChatConversationWithMeta> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatConversationWithMeta c;
        if (Status s = r.scan(c.ID, c.Kind, c.Name, c.Slug, c.Topic, c.IsPrivate, c.CreatedBy, c.CreatedAt, c.IsMember,
                              c.LastMsgID, c.LastRead, c.MyRole);
            !s)
            return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    std::vector<detail::ChatReadMark> marks;
    for (const auto& c : out)
        if (c.IsMember && c.LastMsgID > c.LastRead) marks.push_back({c.ID, c.LastRead});
    // A failed count leaves every entry at 0, as a failed count per conversation would.
    if (auto unread = detail::chatUnreadAbove(db, email, marks)) {
        for (auto& c : out) {
            if (!c.IsMember) continue;
            if (auto it = unread->find(c.ID); it != unread->end()) c.Unread = it->second;
        }
    }
    return out;
}

Result<ChatParticipation> IsChatParticipant(sql::Pool& db, int64_t conversationID, std::string_view email) {
    auto row = db.queryRow("SELECT role FROM chat_participants WHERE conversation_id = ? AND email = ?", conversationID,
                           email);
    auto [found, err] = detail::foundRow(row);
    if (!err) return err.error();
    ChatParticipation out;
    if (!found) return out;
    if (Status s = row->scan(out.Role); !s) return s.error();
    out.IsMember = true;
    return out;
}

std::string GetChatMemberRole(sql::Pool& db, int64_t conversationID, std::string_view email) {
    auto p = IsChatParticipant(db, conversationID, email);
    return p ? p->Role : std::string();
}

Status JoinChatChannel(sql::Pool& db, int64_t conversationID, std::string_view email) {
    auto conv = readChannel(db, conversationID);
    if (!conv) return conv.error();
    if (conv->Kind != "channel") return Error("not a channel");
    return detail::execStatus(detail::chatCountedExec(
        db, detail::chatMemberCounts(conversationID, email),
        "INSERT IGNORE INTO chat_participants (conversation_id, email) VALUES (?, ?)", conversationID, email));
}

Status LeaveChatChannel(sql::Pool& db, int64_t conversationID, std::string_view email) {
    return detail::execStatus(detail::chatCountedExec(
        db, detail::chatMemberCounts(conversationID, email),
        "DELETE FROM chat_participants WHERE conversation_id = ? AND email = ?", conversationID, email));
}

Status RemoveChatMember(sql::Pool& db, int64_t conversationID, std::string_view email) {
    auto conv = readChannel(db, conversationID);
    if (!conv) return conv.error();
    if (email == conv->CreatedBy) return Error("the channel owner cannot be removed");
    return LeaveChatChannel(db, conversationID, email);
}

Status SetChatMemberRole(sql::Pool& db, int64_t conversationID, std::string_view email, std::string_view role) {
    auto conv = readChannel(db, conversationID);
    if (!conv) return conv.error();
    if (!assignableRole(role)) return Error("invalid role");
    if (email == conv->CreatedBy) return Error("the channel owner's access level is fixed");
    // MariaDB counts only changed rows, so a role set to what it was is told by a second look.
    auto res = db.exec("UPDATE chat_participants SET role = ? WHERE conversation_id = ? AND email = ?", role,
                       conversationID, email);
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    auto p = IsChatParticipant(db, conversationID, email);
    if (!p) return p.error();
    if (!p->IsMember) return Error("not a member of this channel");
    return Status::Ok();
}

Status InviteToChatConversation(sql::Pool& db, int64_t conversationID, std::string_view email, std::string_view kind,
                                std::string_view role) {
    return detail::execStatus(detail::chatCountedExec(
        db, detail::chatMemberCounts(conversationID, email),
        "INSERT IGNORE INTO chat_participants (conversation_id, email, participant_kind, role) VALUES (?, ?, ?, ?)",
        conversationID, email, kind.empty() ? std::string_view("human") : kind,
        role.empty() ? std::string_view("member") : role));
}

Result<std::vector<ChatMember>> ListChatMembers(sql::Pool& db, int64_t conversationID) {
    auto rows = db.query(
        "SELECT p.email, p.participant_kind, p.role, "
        "CASE WHEN u.display_name IS NULL OR u.display_name = '' THEN p.email ELSE u.display_name END "
        "FROM chat_participants p LEFT JOIN users u ON u.email = p.email "
        "WHERE p.conversation_id = ? "
        "ORDER BY CASE p.role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, p.email",
        conversationID);
    if (!rows) return rows.error();
    std::vector<ChatMember> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatMember m;
        if (Status s = r.scan(m.Email, m.Kind, m.Role, m.DisplayName); !s) return s;
        out.push_back(std::move(m));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<ChatUserEntry>> ListChatInviteCandidates(sql::Pool& db, int64_t conversationID) {
    return readUserEntries(db.query(
        "SELECT u.email, CASE WHEN u.display_name IS NULL OR u.display_name = '' THEN u.email ELSE u.display_name END "
        "FROM users u WHERE NOT EXISTS (SELECT 1 FROM chat_participants p "
        "WHERE p.conversation_id = ? AND p.email = u.email) ORDER BY u.email",
        conversationID));
}

Result<std::vector<ChatParticipant>> ListChatParticipants(sql::Pool& db, int64_t conversationID) {
    auto rows = db.query(
        std::string("SELECT ") + kParticipantColumns + " FROM chat_participants WHERE conversation_id = ? ORDER BY id",
        conversationID);
    if (!rows) return rows.error();
    std::vector<ChatParticipant> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatParticipant p;
        if (Status s = scanParticipant(r, p); !s) return s;
        out.push_back(std::move(p));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::map<int64_t, std::vector<ChatParticipantEntry>>> ListChatParticipantsOf(sql::Pool& db,
                                                                                    std::span<const int64_t> ids) {
    std::map<int64_t, std::vector<ChatParticipantEntry>> out;
    Status st = detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        // In the index's order: no sort, and no table row read.
        auto rows = db.queryArgs(
            "SELECT conversation_id, id, email, participant_kind, role FROM chat_participants "
            "WHERE conversation_id IN (" +
                detail::placeholders(chunk.size()) + ") ORDER BY conversation_id, id",
            detail::argsWithIds({}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) {
            int64_t conv = 0;
            ChatParticipantEntry p;
            if (Status s = r.scan(conv, p.ID, p.Email, p.ParticipantKind, p.Role); !s) return s;
            out[conv].push_back(std::move(p));
            return Status::Ok();
        });
    });
    if (!st) return st.error();
    return out;
}

Result<std::string> GetChatUserDisplayName(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow("SELECT display_name FROM chat_users WHERE email = ?", email);
    auto [found, err] = detail::foundRow(row);
    if (!err) return err.error();
    std::string name;
    if (!found) return name;
    if (Status s = row->scan(name); !s) return s.error();
    return name;
}

Result<std::optional<std::string>> FindChatAccount(sql::Pool& db, std::string_view address) {
    // The exact spelling first, so an index serves the usual case.
    auto rows = db.query(
        "SELECT email FROM users WHERE email = ? OR LOWER(email) = LOWER(?) ORDER BY email = ? DESC, email LIMIT 1",
        address, address, address);
    if (!rows) return rows.error();
    std::optional<std::string> out;
    Status st = rows->each([&](const sql::Rows& r) {
        std::string email;
        if (Status s = r.scan(email); !s) return s;
        out = std::move(email);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
