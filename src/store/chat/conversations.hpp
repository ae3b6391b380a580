// Chat conversations, their members and roles: channels and direct conversations, the
// per-user conversation list with unread counts, joining, leaving, inviting, roles, the member
// list and the chat display names of non-account identities (bots).
//
// Plain functions on the caller's pool and thread; no locks. None checks the caller's rights
// (the routes do). Store errors come back unchanged except the texts each function names.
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
}

namespace qv::store {

struct ChatConversation {
    int64_t ID = 0;
    std::string Kind;  // "channel" or "dm"
    std::string Name;
    std::string Slug;
    std::string Topic;
    bool IsPrivate = false;
    std::string CreatedBy;
    Time CreatedAt{};
};

// One entry of a user's conversation list.
struct ChatConversationWithMeta : ChatConversation {
    bool IsMember = false;
    int64_t Unread = 0;             // 0 for non-members
    int64_t LastMsgID = 0;          // replies included
    int64_t LastRead = 0;           // not serialised
    std::string MyRole;             // empty for non-members
    bool CanManageMembers = false;  // never set by the store
};

struct ChatParticipant {
    int64_t ID = 0;
    int64_t ConversationID = 0;
    std::string Email;
    std::string ParticipantKind;
    std::string Role;
    int64_t LastReadMsgID = 0;
    bool Muted = false;
    Time JoinedAt{};
};

// A participant as conversation lists show it: what the participant-list index holds.
struct ChatParticipantEntry {
    int64_t ID = 0;
    std::string Email;
    std::string ParticipantKind;
    std::string Role;
};

struct ChatMember {
    std::string Email;
    std::string Kind;  // participant kind
    std::string Role;
    std::string DisplayName;  // the account's name, else the address
};

// An account offered for an invitation or a direct conversation.
struct ChatUserEntry {
    std::string Email;
    std::string DisplayName;
};

struct ChatParticipation {
    bool IsMember = false;
    std::string Role;  // empty when not a member
};

// Channel creation's error when the slug is taken.
inline constexpr std::string_view kChatSlugTaken = "a channel with that name already exists";

// The widest name and topic the columns hold, in characters (callers refuse longer ones).
inline constexpr size_t kChannelNameChars = 255;
inline constexpr size_t kChannelTopicChars = 512;

// Creates the channel and makes the creator its owner, both in one transaction; a taken slug
// fails with kChatSlugTaken.
Result<int64_t> CreateChatChannel(sql::Pool& db, std::string_view name, std::string_view slug, std::string_view topic,
                                  bool isPrivate, std::string_view creator);
// Absent without error when no row has that id.
Result<std::optional<ChatConversation>> GetChatConversation(sql::Pool& db, int64_t id);
// The user's conversations plus every public channel: channels first, then direct
// conversations, each by id; unread counts of member entries from one counting statement (a
// failed count leaves them 0).
Result<std::vector<ChatConversationWithMeta>> ListChatConversationsFor(sql::Pool& db, std::string_view email);
// A missing row is not a member and no error.
Result<ChatParticipation> IsChatParticipant(sql::Pool& db, int64_t conversationID, std::string_view email);
// Empty when there is no row or the read fails.
std::string GetChatMemberRole(sql::Pool& db, int64_t conversationID, std::string_view email);
// "channel not found" (missing or unreadable), "not a channel" (a direct conversation);
// joining twice keeps the row. Does not look at is_private.
Status JoinChatChannel(sql::Pool& db, int64_t conversationID, std::string_view email);
Status LeaveChatChannel(sql::Pool& db, int64_t conversationID, std::string_view email);
// "channel not found", "the channel owner cannot be removed"; a non-member is success.
Status RemoveChatMember(sql::Pool& db, int64_t conversationID, std::string_view email);
// "channel not found", "invalid role" (anything but admin, member, reply, view), "the channel
// owner's access level is fixed", "not a member of this channel".
Status SetChatMemberRole(sql::Pool& db, int64_t conversationID, std::string_view email, std::string_view role);
// Adds the row (kind "human", role "member" when empty); an existing row stays as it is.
Status InviteToChatConversation(sql::Pool& db, int64_t conversationID, std::string_view email, std::string_view kind,
                                std::string_view role);
// Owner, then admins, then everyone else; each by address.
Result<std::vector<ChatMember>> ListChatMembers(sql::Pool& db, int64_t conversationID);
// Accounts without a row in the conversation, by address.
Result<std::vector<ChatUserEntry>> ListChatInviteCandidates(sql::Pool& db, int64_t conversationID);
// In joining order.
Result<std::vector<ChatParticipant>> ListChatParticipants(sql::Pool& db, int64_t conversationID);
// The participants of many conversations in one query read from the index alone, each list in
// joining order; a conversation without participants has no entry.
Result<std::map<int64_t, std::vector<ChatParticipantEntry>>> ListChatParticipantsOf(sql::Pool& db,
                                                                                    std::span<const int64_t> ids);
// The chat_users name of a non-account identity; empty without a row.
Result<std::string> GetChatUserDisplayName(sql::Pool& db, std::string_view email);
// The account whose address equals `address` ignoring case, in the account's own spelling;
// absent when there is none.
Result<std::optional<std::string>> FindChatAccount(sql::Pool& db, std::string_view address);

}  // namespace qv::store
