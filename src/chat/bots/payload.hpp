// BotWebhookPayload: what a bot is told of a person's chat message, by webhook or on its
// event stream, and the one frame the event stream writes for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/time.hpp"

namespace qv::store {
struct ChatMessage;
struct ChatConversation;
}  // namespace qv::store

namespace qv::chat::bots {

struct BotWebhookPayload {
    int64_t MessageID = 0;
    int64_t ConversationID = 0;
    std::string ConversationName;
    int64_t ThreadRootID = 0;  // the message's own id for a top-level message
    std::string SenderEmail;
    std::string SenderKind;
    std::string BodyMD;
    std::vector<std::string> Mentions;  // serialised as null when empty
    int64_t ReplyCount = 0;
    Time CreatedAt{};
};

BotWebhookPayload makePayload(const store::ChatMessage& msg, const store::ChatConversation& conv,
                              std::vector<std::string> mentions);

// Members in the published order, context_api last.
nlohmann::ordered_json toJSON(const BotWebhookPayload& p);
// The compact JSON text (no trailing line feed): the exact bytes that are signed.
std::string encodePayload(const BotWebhookPayload& p);
// "event: chat_event\ndata: <json>\n\n".
std::string eventFrame(const BotWebhookPayload& p);

}  // namespace qv::chat::bots
