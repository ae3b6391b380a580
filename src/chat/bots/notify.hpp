// Which bots hear of a person's chat message, and how: the bot's live stream when it has room,
// else its signed webhook.
//
// NotifyBots runs on the caller's thread (the per-message notification task) and only reads
// the store; webhook deliveries it starts run on their own (webhook.hpp). Store errors skip the
// bot concerned (or, for the subscription list, every bot) with a log line.
#pragma once

#include <memory>
#include <optional>

#include "chat/bots/payload.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
struct ChatBot;
struct ChatConversation;
struct ChatMessage;
}  // namespace qv::store

namespace qv::chat::bots {

class BotStreamRegistry;
class WebhookDelivery;

struct NotifyDeps {
    std::shared_ptr<BotStreamRegistry> streams;  // never null
    std::shared_ptr<WebhookDelivery> webhooks;   // null: events that miss a stream are lost
};

void NotifyBots(sql::Pool& db, const NotifyDeps& deps, const store::ChatMessage& msg,
                const store::ChatConversation& conv);

// The replay filter of the event stream: the payload when the bot is entitled to the message
// (subscribed, and mentioned when mention-only; a participant for a direct conversation).
std::optional<BotWebhookPayload> botShouldReceive(sql::Pool& db, const store::ChatMessage& msg,
                                                  const store::ChatBot& bot);

}  // namespace qv::chat::bots
