// Chat bots and their subscriptions: creation with the bot's own chat address, lookups,
// renaming, the webhook address, deletion, per-conversation subscriptions with their
// mention-only flag, the channel list the bot panel offers and the thread mention test.
//
// Plain functions on the caller's pool and thread; no locks and no transactions: the
// multi-statement operations stop at the first failing statement and leave earlier ones done.
// "Absent" is an empty optional and no error. The secret is stored as the caller gives it
// (the caller seals it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat/conversations.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Every bot address ends in this domain; ".invalid" can never be a mail domain.
inline constexpr std::string_view kBotDomain = "bots.quorvane.invalid";
// Suffixes tried after the bare word is taken: word2 … word49.
inline constexpr int kMaxBotAddressSuffix = 49;

struct ChatBot {
    int64_t ID = 0;
    std::string ChatUserEmail;
    std::string Name;
    std::string WebhookURL;
    std::string Secret;  // never serialised
    std::string CreatedBy;
    Time CreatedAt{};
};

struct ChatBotSubscription {
    int64_t ID = 0;
    std::string BotEmail;
    int64_t ConversationID = 0;
    bool MentionOnly = true;
};

struct CreatedChatBot {
    std::string Email;
    int64_t ID = 0;
};

// The bot address of a name: its first word lower-cased, the suffix (when above 1) and
// "@" kBotDomain.
std::string chatBotAddress(std::string_view name, int suffix = 1);

// The widest webhook address the column holds, in characters (callers refuse longer ones).
inline constexpr size_t kBotWebhookChars = 512;

// Inserts the bot under the first free address (word, word2 … word49) and its chat_users
// row (kept when one exists; its failure is ignored). All 49 taken: the last clash error.
Result<CreatedChatBot> CreateChatBot(sql::Pool& db, std::string_view name, std::string_view webhookURL,
                                     std::string_view secret, std::string_view createdBy);
Result<std::optional<ChatBot>> GetChatBotByEmail(sql::Pool& db, std::string_view email);
// The store's comparison: exact on SQLite, case-insensitive under the MariaDB collation.
Result<std::optional<ChatBot>> GetChatBotByName(sql::Pool& db, std::string_view name);
Result<std::vector<ChatBot>> ListChatBots(sql::Pool& db);
// The bot's name, then its chat display name.
Status RenameChatBot(sql::Pool& db, std::string_view email, std::string_view name);
Status SetChatBotWebhookURL(sql::Pool& db, std::string_view email, std::string_view url);
// Subscriptions, every membership, the bot row, then its chat identity.
Status DeleteChatBot(sql::Pool& db, std::string_view email);

Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForBot(sql::Pool& db, std::string_view email);
Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForConversation(sql::Pool& db, int64_t conversationID);
// Inserts, or on an existing pair changes only mention_only (the row keeps its id).
Status SetChatBotSubscription(sql::Pool& db, std::string_view email, int64_t conversationID, bool mentionOnly);
// The subscription, then the bot's membership row of that conversation.
Status RemoveChatBotSubscription(sql::Pool& db, std::string_view email, int64_t conversationID);
// False without a subscription.
Result<bool> GetChatBotSubscriptionMentionOnly(sql::Pool& db, std::string_view email, int64_t conversationID);
Result<bool> IsChatBotSubscribed(sql::Pool& db, std::string_view email, int64_t conversationID);

// Every channel, private ones included, by name (null as empty).
Result<std::vector<ChatConversation>> ListAllChatChannels(sql::Pool& db);
// Whether the root or one of its replies holds "@" followed by the name anywhere (LIKE, the
// name unescaped, case as the engine's LIKE treats it).
Result<bool> ChatThreadHasBotMention(sql::Pool& db, int64_t rootID, std::string_view botName);

}  // namespace qv::store
