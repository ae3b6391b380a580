/*
 * Turns chat store records into JSON objects, one toJSON overload per record type, with the
 * argument's type choosing the overload. ordered_json keeps members in the order they are
 * assigned, where plain nlohmann::json would sort them by name, so moving a line here changes the
 * answer. Two overloads build on others: the conversation with metadata extends the plain one, and
 * a message embeds its attachments. Most members are written whatever their value; those behind an
 * if are left out when zero, empty or unset, so a reader must treat them as optional.
 */
#include "web/chat/chat_records_json.hpp"

#include <nlohmann/json.hpp>

#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "store/json_forms.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web {

nlohmann::ordered_json toJSON(const store::ChatConversation& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.ID;
    j["kind"] = c.Kind;
    j["name"] = c.Name;
    j["slug"] = c.Slug;
    j["topic"] = c.Topic;
    j["is_private"] = c.IsPrivate;
    j["created_by"] = c.CreatedBy;
    j["created_at"] = store::timeJSON(c.CreatedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatConversationWithMeta& c) {
    // The cast to the base type picks the plain conversation overload; passing c as it is would
    // call this same function again without end. The per-caller members then follow the shared
    // ones.
    nlohmann::ordered_json j = toJSON(static_cast<const store::ChatConversation&>(c));
    j["is_member"] = c.IsMember;
    j["unread"] = c.Unread;
    j["last_msg_id"] = c.LastMsgID;
    j["my_role"] = c.MyRole;
    j["can_manage_members"] = c.CanManageMembers;
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatParticipant& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = p.ID;
    j["conversation_id"] = p.ConversationID;
    j["email"] = p.Email;
    j["participant_kind"] = p.ParticipantKind;
    j["role"] = p.Role;
    j["last_read_msg_id"] = p.LastReadMsgID;
    j["muted"] = p.Muted;
    j["joined_at"] = store::timeJSON(p.JoinedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatMember& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = m.Email;
    j["kind"] = m.Kind;
    j["role"] = m.Role;
    j["display_name"] = m.DisplayName;
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatUserEntry& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatAttachment& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.ID;
    j["message_id"] = a.MessageID;
    j["filename"] = a.Filename;
    j["content_type"] = a.ContentType;
    j["size"] = a.Size;
    // Width and height are tested separately, so a record with width 640 and height 0 yields
    // "width" alone.
    if (a.Width != 0) j["width"] = a.Width;
    if (a.Height != 0) j["height"] = a.Height;
    j["created_at"] = store::timeJSON(a.CreatedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatMessage& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.ID;
    j["conversation_id"] = m.ConversationID;
    j["sender_email"] = m.SenderEmail;
    j["sender_kind"] = m.SenderKind;
    j["body_md"] = m.BodyMD;
    j["body_html"] = m.BodyHTML;
    // Both ids are written unconditionally, so their members are present on each message, unlike
    // the ones behind an if below.
    j["thread_root_id"] = m.ThreadRootID;
    j["reply_to_id"] = m.ReplyToID;
    if (!m.FedOriginURL.empty()) j["fed_origin_url"] = m.FedOriginURL;
    if (!m.FedOriginSender.empty()) j["fed_origin_sender"] = m.FedOriginSender;
    // The two times are optional values, dereferenced after the test; a message never edited has
    // no "edited_at" at all, rather than a null.
    if (m.EditedAt) j["edited_at"] = store::timeJSON(*m.EditedAt);
    if (m.DeletedAt) j["deleted_at"] = store::timeJSON(*m.DeletedAt);
    j["created_at"] = store::timeJSON(m.CreatedAt);
    if (m.ReplyCount != 0) j["reply_count"] = m.ReplyCount;
    if (m.LastActivityID != 0) j["last_activity_id"] = m.LastActivityID;
    // A message without uploads has no "attachments" member, not an empty array. Otherwise the
    // entries keep the record's order.
    if (!m.Attachments.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& a : m.Attachments) list.push_back(toJSON(a));
        j["attachments"] = std::move(list);
    }
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatDMRule& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.ID;
    j["user_a"] = r.UserA;
    j["user_b"] = r.UserB;
    j["kind"] = r.Kind;
    // A link id of 0 counts as none and is left out; decided_by and decided_at below are likewise
    // tested one by one, so either can appear without the other.
    if (r.FedLinkID != 0) j["fed_link_id"] = r.FedLinkID;
    j["status"] = r.Status;
    j["requested_by"] = r.RequestedBy;
    if (!r.DecidedBy.empty()) j["decided_by"] = r.DecidedBy;
    j["created_at"] = store::timeJSON(r.CreatedAt);
    if (r.DecidedAt) j["decided_at"] = store::timeJSON(*r.DecidedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatBot& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = b.ID;
    j["chat_user_email"] = b.ChatUserEmail;
    j["name"] = b.Name;
    j["webhook_url"] = b.WebhookURL;
    j["created_by"] = b.CreatedBy;
    j["created_at"] = store::timeJSON(b.CreatedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatBotSubscription& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.ID;
    j["bot_email"] = s.BotEmail;
    j["conversation_id"] = s.ConversationID;
    j["mention_only"] = s.MentionOnly;
    return j;
}

}  // namespace qv::web
