// ChatHandler: the chat API of signed-in users — channels and membership, direct
// conversations and their rules, search, message pages, sending, read marks and typing — and
// the live events these produce (chat_message, chat_read, chat_typing, chat_conversation).
//
// Every route acts for the signed-in user (a delegation resolved by the guard does not apply
// to chat). Errors are chatErr replies: the status and {"error": text} as JSON. Store changes
// come first, then events; an event never blocks (the hub drops it for a full stream).
//
// broadcastMessage sends chat_message to every participant at once, then hands one task per
// message to the task group, which reads the recipients' notification settings in one query
// and calls the phone-push and bot seams. Stateless after construction; any number of
// requests run at once.
//
// Files: uploads are stored once per content (chat/attachments.hpp); a message shows the name
// and size only of uploads its sender could claim or that are already in its conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
struct ChatConversation;
struct ChatMessage;
}  // namespace qv::store
namespace qv::util {
class TaskGroup;
}
namespace qv::http {
struct MultipartForm;
}
namespace qv::net {
class Resolver;
}
namespace qv::chat::bots {
class BotStreamRegistry;
class BotDrafts;
class WebhookDelivery;
class TimerThread;
struct BotStreamReq;
}  // namespace qv::chat::bots

namespace qv::web {

// chatErr: status and {"error": text} with the JSON content type.
Reply chatErr(int status, std::string_view text);

// One chat notification for one recipient's phones.
struct ChatPush {
    std::string recipient;
    std::string senderName;
    std::string convLabel;
    std::string preview;
    int64_t conversationID = 0;
    int64_t threadRootID = 0;
    std::string kind;  // "channel" or "dm"
};

using ChatBroadcast = std::function<void(std::string_view email, std::string_view type, const nlohmann::json& data)>;

// What the bot routes need beyond the chat's own deps.
struct ChatBotDeps {
    std::shared_ptr<chat::bots::BotStreamRegistry> streams;  // never null
    std::shared_ptr<net::Resolver> resolver;                 // the webhook guard's lookups; never null
    // A new webhook secret as it is stored (sealed); empty: stored as it is.
    std::function<Result<std::string>(std::string_view secret)> sealSecret;
    std::shared_ptr<chat::bots::BotDrafts> drafts;  // streaming drafts; never null
    // Where the draft reaper's turns are timed; never empty.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    // Webhook delivery (for the wiring's notification seam) and the timer behind `after`,
    // held here so they live as long as the routes.
    std::shared_ptr<chat::bots::WebhookDelivery> webhooks;
    std::shared_ptr<chat::bots::TimerThread> timer;
};

struct ChatDeps {
    std::shared_ptr<store::Handle> store;  // never null
    ChatBroadcast broadcast;               // one live event to one account; empty: none sent
    // Where the per-message notification task runs; null, full or stopping: it is skipped.
    std::shared_ptr<util::TaskGroup> tasks;
    // Phone push of one message to one recipient (both platforms); empty: no push.
    std::function<void(const ChatPush&)> notifyChat;
    // Bots of the conversation told of a person's message; empty: no bot is told.
    std::function<void(const store::ChatMessage&, const store::ChatConversation&)> notifyBots;
    // The bot routes; null: they answer 404.
    std::shared_ptr<const ChatBotDeps> bots;
    // Uploaded files live under <attachmentDir>/chat.
    std::string attachmentDir;
    // The /chat page: the shell around its content; a null shell answers 500.
    std::shared_ptr<const ShellTemplates> shell;
    ShellDeps shellDeps;
};

class ChatHandler {
public:
    explicit ChatHandler(ChatDeps deps);

    // Channels and membership.
    Result<Reply> Channels(http::Request& r) const;       // /api/chat/channels
    Result<Reply> CreateChannel(http::Request& r) const;  // /api/chat/channels/create
    Result<Reply> Join(http::Request& r) const;           // /api/chat/channels/join
    Result<Reply> Leave(http::Request& r) const;          // /api/chat/channels/leave
    Result<Reply> Members(http::Request& r) const;        // /api/chat/members?conversation_id=
    Result<Reply> InviteUsers(http::Request& r) const;    // /api/chat/invite-users?conversation_id=
    Result<Reply> Invite(http::Request& r) const;         // /api/chat/channels/invite
    Result<Reply> SetRole(http::Request& r) const;        // /api/chat/channels/set-role
    Result<Reply> Remove(http::Request& r) const;         // /api/chat/channels/remove

    // Direct conversations and search.
    Result<Reply> DMRequest(http::Request& r) const;  // /api/chat/dm/request
    Result<Reply> DMUsers(http::Request& r) const;    // /api/chat/dm/users?q=
    Result<Reply> DMRules(http::Request& r) const;    // /api/chat/dm/rules?status=
    Result<Reply> DMDecide(http::Request& r) const;   // /api/chat/dm/decide
    Result<Reply> Search(http::Request& r) const;     // /api/chat/search?q=

    // Messages.
    Result<Reply> Bootstrap(http::Request& r) const;  // /api/chat/bootstrap
    Result<Reply> Messages(http::Request& r) const;   // /api/chat/messages?conversation_id=…
    Result<Reply> Send(http::Request& r) const;       // /api/chat/messages/send
    Result<Reply> Read(http::Request& r) const;       // /api/chat/read
    Result<Reply> Typing(http::Request& r) const;     // /api/chat/typing

    // The page, and files: an upload belongs to its uploader until a message of theirs that
    // references it claims it; then the conversation's participants may download it.
    Result<Reply> Page(http::Request& r) const;                             // /chat
    Result<Reply> Upload(http::Request& r) const;                           // /api/chat/upload
    void ServeAttachment(http::Request& r, http::ResponseWriter& w) const;  // /api/chat/attachments/<id>
    // Where the server spools an upload's file part as it arrives: the folder the stored files
    // live under, so that the part's file becomes the stored one without a copy.
    const std::string& uploadSpoolFolder() const { return uploadFolder_; }

    // Bot administration (site administrators; 403 "admin only" otherwise). A bot's address,
    // API key and webhook secret are shown once, by creation; deletion revokes its keys and
    // ends its live stream.
    Result<Reply> ChatBotsList(http::Request& r) const;     // /api/chat/admin/bots
    Result<Reply> ChatBotChannels(http::Request& r) const;  // /api/chat/admin/bots/channels
    Result<Reply> ChatBotsCreate(http::Request& r) const;   // /api/chat/admin/bots/create
    Result<Reply> ChatBotInvite(http::Request& r) const;    // /api/chat/admin/bots/invite
    Result<Reply> ChatBotUninvite(http::Request& r) const;  // /api/chat/admin/bots/uninvite
    Result<Reply> ChatBotRename(http::Request& r) const;    // /api/chat/admin/bots/rename
    Result<Reply> ChatBotDelete(http::Request& r) const;    // /api/chat/admin/bots/delete

    // The bot API behind the API-key guard, acting for the key's owner.
    Result<Reply> BotRegister(http::Request& r) const;  // /api/chat/bot/register
    Result<Reply> BotSend(http::Request& r) const;      // /api/chat/bot/send
    Result<Reply> BotMessages(http::Request& r) const;  // /api/chat/bot/messages
    Result<Reply> BotUpload(http::Request& r) const;    // /api/chat/bot/upload
    Result<Reply> BotStream(http::Request& r) const;    // /api/chat/bot/stream (drafts)
    // The bot's event stream: replay after `since`, then live events and pings; the key is
    // checked again at each ping.
    void BotEventsSSE(http::Request& r, http::ResponseWriter& w) const;  // /api/chat/bot/events

    // The one fan-out of a new message (also the bot API's): chat_message to every
    // participant, then the notification task. Never fails its caller.
    void broadcastMessage(const store::ChatConversation& conv, const store::ChatMessage& msg) const;

private:
    std::shared_ptr<sql::Pool> db() const;
    void publish(std::string_view email, std::string_view type, const nlohmann::json& data) const;
    // chat_conversation {"action":"members_changed"} to the channel's participants, then to
    // `extra` (a removed member); each address once.
    void broadcastRosterChange(sql::Pool& db, int64_t conversationID, std::string_view extra) const;
    // Binds the referenced uploads to the message when every one is a free upload of the
    // sender; otherwise "attachment N unavailable" and nothing is bound.
    Status claimAttachments(sql::Pool& db, int64_t messageID, const std::vector<int64_t>& ids,
                            std::string_view sender) const;
    // Stores `msg` (its sender set) with the claims of `refs` and, when `markRead`, the sender's
    // read mark at it, in one transaction: all of it or nothing. Sets msg.ID, msg.CreatedAt and
    // msg.Attachments. A claim refused for a reason of its own is logged under `claimTag` and
    // leaves the files unclaimed; the message stands.
    Status storeMessage(sql::Pool& pool, store::ChatMessage& msg, const std::vector<int64_t>& refs,
                        std::string_view claimTag, bool markRead) const;

    // The upload of one file part by `uploader` under the type setting `allowed` (empty: the
    // built-in list); withRef adds the "[attachment:N]" text.
    Reply storeUpload(sql::Pool& pool, const http::MultipartForm& form, const std::string& uploader,
                      std::string_view allowed, bool withRef) const;

    // A message of the bot, checked, rendered, stored and its attachments claimed; not yet
    // broadcast. `claimTag` names the caller in the claim failure's log line.
    std::optional<Reply> botInsertMessage(sql::Pool& pool, const std::string& bot, store::ChatMessage& msg,
                                          store::ChatConversation& conv, std::string_view claimTag) const;

    // Drafts (chat_bot_stream.cpp).
    Result<Reply> botStreamChunk(const std::string& bot, const chat::bots::BotStreamReq& req) const;
    Result<Reply> botStreamTyping(const std::string& bot, const chat::bots::BotStreamReq& req) const;
    Result<Reply> botStreamCommit(const std::string& bot, const chat::bots::BotStreamReq& req) const;
    Result<Reply> botStreamAbort(const std::string& bot, const chat::bots::BotStreamReq& req) const;

    ChatDeps deps_;
    std::string uploadFolder_;  // <attachmentDir>/chat; the upload routes point at it
};

}  // namespace qv::web
