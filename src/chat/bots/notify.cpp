/*
 * Decides which bots hear of a message, once for live events and once for replay. NotifyBots()
 * walks the conversation's subscriptions, filters each bot, builds the payload and offers it to
 * the bot's stream before falling back to the webhook. botShouldReceive() applies the same
 * membership and mention rules to one bot and returns the payload instead of sending it, so a
 * change to the rules belongs in both.
 */
#include "chat/bots/notify.hpp"

#include "chat/bots/mentions.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/webhook.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "util/log.hpp"

namespace qv::chat::bots {

namespace {

int64_t threadRootOf(const store::ChatMessage& msg) { return msg.ThreadRootID > 0 ? msg.ThreadRootID : msg.ID; }

// The mention rule of a mention-only subscription: an extracted mention of the name, else
// "@name" anywhere in the thread. A failed thread test counts as not mentioned.
bool mentioned(sql::Pool& db, const std::vector<std::string>& mentions, const store::ChatMessage& msg,
               const std::string& botName) {
    if (mentionsName(mentions, botName)) return true;
    auto inThread = store::ChatThreadHasBotMention(db, threadRootOf(msg), botName);
    return inThread && *inThread;
}

bool isParticipant(sql::Pool& db, int64_t conversationID, const std::string& email) {
    auto p = store::IsChatParticipant(db, conversationID, email);
    return p && p->IsMember;
}

}  // namespace

void NotifyBots(sql::Pool& db, const NotifyDeps& deps, const store::ChatMessage& msg,
                const store::ChatConversation& conv) {
    // Messages from bots reach no bot, which keeps two bots from answering each other without end.
    if (msg.SenderKind == "bot") return;
    auto subs = store::ListChatBotSubscriptionsForConversation(db, conv.ID);
    if (!subs) {
        log::printf("[chat] bot subs conv={}: {}", conv.ID, subs.error().message);
        return;
    }
    if (subs->empty()) return;
    const std::vector<std::string> mentions = ExtractMentions(msg.BodyMD);
    for (const auto& sub : *subs) {
        auto bot = store::GetChatBotByEmail(db, sub.BotEmail);
        // The first test catches a failed lookup, the second a bot that no longer has a row.
        if (!bot || !*bot) continue;
        const store::ChatBot& b = **bot;
        // A bot with neither webhook nor stream is skipped here, before the participant and thread
        // queries are spent on it.
        if (b.WebhookURL.empty() && !deps.streams->HasBotStream(b.ChatUserEmail)) continue;
        // In a direct conversation membership decides and MentionOnly is not looked at; elsewhere
        // the subscription decides.
        if (conv.Kind == "dm") {
            if (!isParticipant(db, conv.ID, b.ChatUserEmail)) continue;
        } else if (sub.MentionOnly && !mentioned(db, mentions, msg, b.Name)) {
            continue;
        }
        BotWebhookPayload payload = makePayload(msg, conv, mentions);
        // True also covers an event the replay already wrote, so the webhook does not send it a
        // second time.
        if (deps.streams->pushBotEvent(b.ChatUserEmail, payload)) continue;
        if (deps.webhooks) deps.webhooks->deliver(b, payload);
    }
}

std::optional<BotWebhookPayload> botShouldReceive(sql::Pool& db, const store::ChatMessage& msg,
                                                  const store::ChatBot& bot) {
    if (msg.SenderKind == "bot") return std::nullopt;
    auto conv = store::GetChatConversation(db, msg.ConversationID);
    if (!conv || !*conv) return std::nullopt;
    const std::vector<std::string> mentions = ExtractMentions(msg.BodyMD);
    if ((*conv)->Kind == "dm") {
        if (!isParticipant(db, msg.ConversationID, bot.ChatUserEmail)) return std::nullopt;
    } else {
        auto subscribed = store::IsChatBotSubscribed(db, bot.ChatUserEmail, msg.ConversationID);
        if (!subscribed || !*subscribed) return std::nullopt;
        auto mentionOnly = store::GetChatBotSubscriptionMentionOnly(db, bot.ChatUserEmail, msg.ConversationID);
        if (!mentionOnly) return std::nullopt;
        if (*mentionOnly && !mentioned(db, mentions, msg, bot.Name)) return std::nullopt;
    }
    // Works on a copy, so the caller's message keeps its count while the replayed payload reports
    // 0 replies.
    store::ChatMessage replayed = msg;
    replayed.ReplyCount = 0;
    return makePayload(replayed, **conv, mentions);
}

}  // namespace qv::chat::bots
