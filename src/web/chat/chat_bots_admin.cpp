// Bot administration for site administrators: the bot list with its channels, the channels a
// bot can join, creation (address, API key and webhook secret shown once), invitation,
// removal, renaming and deletion.
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/api_keys.hpp"
#include "auth/context.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_request.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxBotNameBytes = 64;
constexpr std::string_view kNameRequired = "name required (max 64 chars)";

// The bot's membership of the conversation and its subscription there, stored together; on a
// failure `failed` is the answer's text for the step that failed.
Status inviteBot(sql::Pool& pool, int64_t conv, const std::string& email, bool mentionOnly, std::string_view& failed) {
    return store::inOneTransaction(pool, [&]() -> Status {
        failed = "invite failed";
        if (Status st = store::InviteToChatConversation(pool, conv, email, "bot", "member"); !st) return st;
        failed = "subscription failed";
        return store::SetChatBotSubscription(pool, email, conv, mentionOnly);
    });
}

bool badName(const std::string& name) { return name.empty() || name.size() > kMaxBotNameBytes; }

std::optional<Reply> refuseNonAdmin(bool botsBuilt, const http::Request& r) {
    if (!botsBuilt) return chatErr(404, "not found");
    if (!auth::GetIsAdmin(r)) return chatErr(403, "admin only");
    return std::nullopt;
}

}  // namespace

Result<Reply> ChatHandler::ChatBotsList(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    auto pool = db();
    auto bots = store::ListChatBots(*pool);
    if (!bots) {
        log::printf("[chat] bot list: {}", bots.error().message);
        return chatErr(500, "failed");
    }
    std::map<int64_t, std::string> channelNames;
    if (auto channels = store::ListAllChatChannels(*pool))
        for (const auto& c : *channels) channelNames[c.ID] = c.Name;
    ordered_json list = ordered_json::array();
    for (const auto& b : *bots) {
        ordered_json e{{"id", b.ID},
                       {"email", b.ChatUserEmail},
                       {"name", b.Name},
                       {"webhook_url", b.WebhookURL},
                       {"created_by", b.CreatedBy}};
        if (auto subs = store::ListChatBotSubscriptionsForBot(*pool, b.ChatUserEmail)) {
            ordered_json channels = ordered_json::array();
            for (const auto& s : *subs) {
                auto name = channelNames.find(s.ConversationID);
                channels.push_back({{"conversation_id", s.ConversationID},
                                    {"channel_name", name == channelNames.end() ? std::string() : name->second},
                                    {"mention_only", s.MentionOnly}});
            }
            e["channels"] = std::move(channels);
        }
        list.push_back(std::move(e));
    }
    return Reply::json(200, ordered_json{{"bots", std::move(list)}});
}

Result<Reply> ChatHandler::ChatBotChannels(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    auto channels = store::ListAllChatChannels(*db());
    if (!channels) {
        log::printf("[chat] bot channels: {}", channels.error().message);
        return chatErr(500, "failed");
    }
    ordered_json list = ordered_json::array();
    for (const auto& c : *channels) list.push_back({{"id", c.ID}, {"name", c.Name}, {"is_private", c.IsPrivate}});
    return Reply::json(200, ordered_json{{"channels", std::move(list)}});
}

Result<Reply> ChatHandler::ChatBotsCreate(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string name = text::trimSpace(b.textOr("name"));
    const std::string webhook = text::trimSpace(b.textOr("webhook_url"));
    const bool mentionOnly = b.flag("mention_only");
    const int64_t invite = b.id("invite_conversation_id");
    if (!(body.ok() && b.ok())) return chatErr(400, "invalid request");
    if (badName(name)) return chatErr(400, kNameRequired);
    if (auto over = store::tooLongFor("webhook_url", webhook, store::kBotWebhookChars)) return chatErr(400, *over);
    if (!webhook.empty()) {
        if (Status s = chat::bots::ValidateWebhookURL(webhook, *deps_.bots->resolver); !s)
            return chatErr(400, s.error().message);
    }
    const std::string secret = crypto::randomHex(24);
    std::string stored = secret;
    if (deps_.bots->sealSecret) {
        auto sealed = deps_.bots->sealSecret(secret);
        if (!sealed) {
            log::printf("[chat] bot create: {}", sealed.error().message);
            return chatErr(500, "failed");
        }
        stored = std::move(*sealed);
    }
    auto pool = db();
    const std::string admin = auth::GetSessionEmail(r);
    // The bot and its key are stored together: a failure answer leaves no bot without a key.
    std::optional<store::CreatedChatBot> created;
    std::optional<auth::CreatedKey> key;
    std::string_view failed = "failed";
    Status st = store::inOneTransaction(*pool, [&]() -> Status {
        failed = "failed";
        auto bot = store::CreateChatBot(*pool, name, webhook, stored, admin);
        if (!bot) return bot.error();
        failed = "key mint failed";
        auto minted = auth::CreateAPIKey(*pool, bot->Email, "chat-bot " + name);
        if (!minted) return minted.error();
        created = std::move(*bot);
        key = std::move(*minted);
        return Status::Ok();
    });
    if (!st) {
        log::printf("[chat] bot create: {}", st.error().message);
        return chatErr(500, failed);
    }
    // The bot stands without the invitation when that fails.
    if (invite > 0)
        if (Status s = inviteBot(*pool, invite, created->Email, mentionOnly, failed); !s)
            log::printf("[chat] bot invite: {}", s.error().message);
    return Reply::json(200, ordered_json{{"id", created->ID},
                                         {"bot_email", created->Email},
                                         {"name", name},
                                         {"api_key", key->key},
                                         {"webhook_secret", secret}});
}

Result<Reply> ChatHandler::ChatBotInvite(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string email = chatreq::normalizeAddress(b.textOr("bot_email"));
    const int64_t conv = b.id("conversation_id");
    const bool mentionOnly = b.flag("mention_only");
    if (!(body.ok() && b.ok()) || email.empty() || conv <= 0) return chatErr(400, "invalid request");
    auto pool = db();
    auto bot = store::GetChatBotByEmail(*pool, email);
    if (!bot || !*bot) return chatErr(404, "bot not found");
    std::string_view failed;
    if (Status st = inviteBot(*pool, conv, email, mentionOnly, failed); !st) {
        log::printf("[chat] bot invite: {}", st.error().message);
        return chatErr(500, failed);
    }
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

Result<Reply> ChatHandler::ChatBotUninvite(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string email = chatreq::normalizeAddress(b.textOr("bot_email"));
    const int64_t conv = b.id("conversation_id");
    if (!(body.ok() && b.ok()) || email.empty() || conv <= 0) return chatErr(400, "invalid request");
    auto pool = db();
    auto bot = store::GetChatBotByEmail(*pool, email);
    if (!bot || !*bot) return chatErr(404, "bot not found");
    if (!store::RemoveChatBotSubscription(*pool, email, conv)) return chatErr(500, "failed");
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

Result<Reply> ChatHandler::ChatBotRename(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string email = chatreq::normalizeAddress(b.textOr("bot_email"));
    const std::string name = text::trimSpace(b.textOr("name"));
    if (!(body.ok() && b.ok()) || email.empty()) return chatErr(400, "invalid request");
    if (badName(name)) return chatErr(400, kNameRequired);
    auto pool = db();
    auto bot = store::GetChatBotByEmail(*pool, email);
    if (!bot || !*bot) return chatErr(404, "bot not found");
    auto same = store::GetChatBotByName(*pool, name);
    if (!same) return chatErr(500, "failed");
    if (*same && (*same)->ChatUserEmail != email) return chatErr(409, "a bot with that name already exists");
    if (!store::RenameChatBot(*pool, email, name)) return chatErr(500, "failed");
    return Reply::json(200, ordered_json{{"ok", "1"}, {"name", name}});
}

Result<Reply> ChatHandler::ChatBotDelete(http::Request& r) const {
    if (auto refused = refuseNonAdmin(deps_.bots != nullptr, r)) return *refused;
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string email = chatreq::normalizeAddress(b.textOr("bot_email"));
    if (!(body.ok() && b.ok()) || email.empty()) return chatErr(400, "invalid request");
    auto pool = db();
    auto bot = store::GetChatBotByEmail(*pool, email);
    if (!bot || !*bot) return chatErr(404, "bot not found");
    // Its keys and the bot go together: a failure answer leaves a bot that still has its keys.
    Status st = store::inOneTransaction(*pool, [&]() -> Status {
        auto keys = auth::ListAPIKeys(*pool, email);
        if (!keys) return keys.error();
        for (const auto& k : *keys)
            if (auto revoked = auth::RevokeAPIKey(*pool, email, k.ID); !revoked) return revoked.error();
        return store::DeleteChatBot(*pool, email);
    });
    if (!st) {
        log::printf("[chat] bot delete: {}", st.error().message);
        return chatErr(500, "failed");
    }
    // Its key is gone, so the stream could not reconnect; it ends now rather than at the next
    // heartbeat.
    deps_.bots->streams->closeBotStream(email);
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

}  // namespace qv::web
