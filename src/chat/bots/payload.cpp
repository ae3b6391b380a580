/*
 * Turns a stored message and its conversation into the payload for bots, then into JSON and an
 * event-stream frame. Webhook body and frame both go through encodePayload(), so the two channels
 * carry the same text.
 */
#include "chat/bots/payload.hpp"

#include <nlohmann/json.hpp>

#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/json_forms.hpp"
#include "util/json.hpp"

namespace qv::chat::bots {

BotWebhookPayload makePayload(const store::ChatMessage& msg, const store::ChatConversation& conv,
                              std::vector<std::string> mentions) {
    BotWebhookPayload p;
    p.MessageID = msg.ID;
    p.ConversationID = conv.ID;
    p.ConversationName = conv.Name;
    p.ThreadRootID = msg.ThreadRootID > 0 ? msg.ThreadRootID : msg.ID;
    p.SenderEmail = msg.SenderEmail;
    p.SenderKind = msg.SenderKind;
    p.BodyMD = msg.BodyMD;
    p.Mentions = std::move(mentions);
    p.ReplyCount = msg.ReplyCount;
    p.CreatedAt = msg.CreatedAt;
    return p;
}

nlohmann::ordered_json toJSON(const BotWebhookPayload& p) {
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["event"] = "chat.message";
    j["message_id"] = p.MessageID;
    j["conversation_id"] = p.ConversationID;
    j["conversation_name"] = p.ConversationName;
    j["thread_root_id"] = p.ThreadRootID;
    nlohmann::ordered_json sender = nlohmann::ordered_json::object();
    sender["email"] = p.SenderEmail;
    sender["kind"] = p.SenderKind;
    j["sender"] = std::move(sender);
    j["body_md"] = p.BodyMD;
    j["mentions"] = p.Mentions.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.Mentions);
    j["reply_count"] = p.ReplyCount;
    j["created_at"] = store::timeJSON(p.CreatedAt);
    // Top-level message 7 in conversation 3 gives conversation_id=3&thread_id=7, because
    // makePayload() has set the root to the message's own id.
    j["context_api"] = "/api/chat/messages?conversation_id=" + std::to_string(p.ConversationID) +
                       "&thread_id=" + std::to_string(p.ThreadRootID);
    return j;
}

std::string encodePayload(const BotWebhookPayload& p) {
    return json::encode(toJSON(p), json::EncodeOptions{.trailingNewline = false});
}

// JSON escapes line feeds inside strings, so the compact text fits one data line; the blank line
// ends the event.
std::string eventFrame(const BotWebhookPayload& p) { return "event: chat_event\ndata: " + encodePayload(p) + "\n\n"; }

}  // namespace qv::chat::bots
