// Chat records (conversations, members, messages and attachments, direct-message rules, bots) as
// the JSON the API answers with. Member order is the wire order.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv::store {
struct ChatAttachment;
struct ChatBot;
struct ChatBotSubscription;
struct ChatConversation;
struct ChatConversationWithMeta;
struct ChatDMRule;
struct ChatMember;
struct ChatMessage;
struct ChatParticipant;
struct ChatUserEntry;
}  // namespace qv::store

namespace qv::web {

nlohmann::ordered_json toJSON(const store::ChatConversation& c);
nlohmann::ordered_json toJSON(const store::ChatConversationWithMeta& c);
nlohmann::ordered_json toJSON(const store::ChatParticipant& p);
nlohmann::ordered_json toJSON(const store::ChatMember& m);
nlohmann::ordered_json toJSON(const store::ChatUserEntry& u);
nlohmann::ordered_json toJSON(const store::ChatMessage& m);
nlohmann::ordered_json toJSON(const store::ChatAttachment& a);
nlohmann::ordered_json toJSON(const store::ChatDMRule& r);
nlohmann::ordered_json toJSON(const store::ChatBot& b);
nlohmann::ordered_json toJSON(const store::ChatBotSubscription& s);

}  // namespace qv::web
