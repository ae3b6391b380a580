// The bot API behind the API-key guard: registering a webhook, posting, reading a
// conversation, and the bot's event stream.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/api_keys.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "chat/attachment_refs.hpp"
#include "chat/bots/notify.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "chat/markdown.hpp"
#include "http/response.hpp"
#include "http/stream.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/chat/chat_request.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

// Messages a reconnecting stream replays at most, counted before the bot's filter.
constexpr int kReplayLimit = 200;

// A failed lookup counts the same as no membership, so the callers answer 403 and not 500 when the
// store cannot be read.
bool botInConversation(sql::Pool& pool, int64_t conv, const std::string& email) {
    auto p = store::IsChatParticipant(pool, conv, email);
    return p && p->IsMember;
}

}  // namespace

// Shared by BotSend and botStreamCommit. A returned reply is a refusal to pass on; nullopt means
// the message was stored, with conv filled from the store and msg carrying its rendered body and
// sender. It does not broadcast: that is left to the caller, which can first do work of its own.
// msg may already be altered when a refusal comes back.
std::optional<Reply> ChatHandler::botInsertMessage(sql::Pool& pool, const std::string& bot, store::ChatMessage& msg,
                                                   store::ChatConversation& conv, std::string_view claimTag) const {
    // Trimmed before both checks, so a body of spaces counts as empty and the size limit is
    // measured on the text that will be stored.
    msg.BodyMD = text::trimSpace(msg.BodyMD);
    if (msg.ConversationID <= 0 || msg.BodyMD.empty()) return chatErr(400, "conversation_id and body required");
    if (msg.BodyMD.size() > chat::kMaxMarkdownBytes) return chatErr(413, chat::kMarkdownTooLong);
    auto found = store::GetChatConversation(pool, msg.ConversationID);
    if (!found || !*found) return chatErr(404, "conversation not found");
    conv = **found;
    // Membership is settled before the thread root is looked up, so a bot outside the conversation
    // gets 403 whatever root it names.
    if (!botInConversation(pool, conv.ID, bot)) return chatErr(403, "bot not invited to this conversation");
    // A root must lie in the same conversation: with message 12 in conversation 3, a post to
    // conversation 4 naming root 12 gets 400. Zero or less means the message is not in a thread,
    // and nothing is looked up.
    if (msg.ThreadRootID > 0) {
        auto root = store::GetChatMessage(pool, msg.ThreadRootID);
        if (!root || !*root || (*root)->ConversationID != conv.ID) return chatErr(400, "invalid thread_root_id");
    }
    // Read from the Markdown, not the HTML. The same list decides whether references are rendered
    // and tells storeMessage which attachments the message refers to.
    const std::vector<int64_t> refs = chat::AttachmentRefsInMD(msg.BodyMD);
    // Sanitizing comes first and the attachment references are rendered into its result, so their
    // markup does not pass through the sanitizer. Swapping the two steps would change what
    // survives of it.
    msg.BodyHTML = chat::RenderAndSanitize(msg.BodyMD);
    if (!refs.empty())
        msg.BodyHTML = chat::RenderAttachmentRefs(msg.BodyHTML, chatreq::attachmentLookupFor(db(), bot, conv.ID));
    // Sender and kind are set here from the bot the caller resolved, replacing whatever msg held.
    msg.SenderEmail = bot;
    msg.SenderKind = "bot";
    // The store's error text goes to the log with the conversation id; the bot gets a plain 500.
    if (Status st = storeMessage(pool, msg, refs, claimTag, false); !st) {
        log::printf("[chat] bot insert conv={}: {}", conv.ID, st.error().message);
        return chatErr(500, "failed");
    }
    return std::nullopt;
}

// The URL goes through three gates before it is saved: a readable body, the column's length, and
// the webhook guard with the shared resolver. The account is looked up only after those, so a bad
// URL is refused before the database is asked.
Result<Reply> ChatHandler::BotRegister(http::Request& r) const {
    if (!deps_.bots) return chatErr(404, "not found");
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string url = text::trimSpace(b.textOr("webhook_url"));
    // Checked once after the member reads, since b gathers their outcome; an unreadable body and a
    // member of the wrong type give the same answer.
    if (!(body.ok() && b.ok())) return chatErr(400, "invalid request");
    if (auto over = store::tooLongFor("webhook_url", url, store::kBotWebhookChars)) return chatErr(400, *over);
    if (Status s = chat::bots::ValidateWebhookURL(url, *deps_.bots->resolver); !s)
        return chatErr(400, s.error().message);
    auto pool = db();
    const std::string me = auth::GetEmail(r);
    // The account comes from the identity of the request, not from the body, so a key can change
    // the webhook of its own bot alone.
    auto bot = store::GetChatBotByEmail(*pool, me);
    if (!bot || !*bot) return chatErr(404, "bot not found");
    if (!store::SetChatBotWebhookURL(*pool, me, url)) return chatErr(500, "failed");
    // The log gets the redacted form of the URL, while the reply below returns it whole to the bot
    // that sent it.
    log::printf("[chat] bot {} registered webhook {}", me, chat::bots::redactWebhookURL(url));
    return Reply::json(200, ordered_json{{"ok", "1"}, {"bot_email", me}, {"webhook_url", url}});
}

// Stores through botInsertMessage, then broadcasts. The reply is the message as it stands after
// the insert, rendered body included.
Result<Reply> ChatHandler::BotSend(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    store::ChatMessage msg;
    msg.ConversationID = b.id("conversation_id");
    msg.BodyMD = b.textOr("body_md");
    msg.ThreadRootID = b.id("thread_root_id");
    msg.ReplyToID = b.id("reply_to_id");
    if (!(body.ok() && b.ok())) return chatErr(400, "invalid request");
    // Tested before the bot lookup, so an incomplete request gets 400 and not 403.
    // botInsertMessage tests it again because commits of drafts reach it by another path.
    if (msg.ConversationID <= 0 || text::trimSpace(msg.BodyMD).empty())
        return chatErr(400, "conversation_id and body required");
    auto pool = db();
    const std::string me = auth::GetEmail(r);
    auto bot = store::GetChatBotByEmail(*pool, me);
    if (!bot || !*bot) return chatErr(403, "not a bot identity");
    store::ChatConversation conv;
    if (auto refused = botInsertMessage(*pool, me, msg, conv, "bot send claim attachments")) return *refused;
    // Reached only after the insert succeeded, so participants are not told of a message that was
    // refused.
    broadcastMessage(conv, msg);
    return Reply::json(200, web::toJSON(msg));
}

// Access rests on membership of the conversation alone; unlike BotSend, no bot account is looked
// up here.
Result<Reply> ChatHandler::BotMessages(http::Request& r) const {
    const int64_t conv = queryInt(r, "conversation_id").value_or(0);
    const int64_t thread = queryInt(r, "thread_id").value_or(0);
    int64_t limit = queryInt(r, "limit").value_or(0);
    // Out of range falls back to 50 and is not clamped: 0, -5 and 201 all become 50, while 200
    // stays. The bound also keeps the later cast to int from losing digits.
    if (limit < 1 || limit > 200) limit = 50;
    if (conv <= 0) return chatErr(400, "conversation_id required");
    auto pool = db();
    if (!botInConversation(*pool, conv, auth::GetEmail(r))) return chatErr(403, "bot not invited to this conversation");
    auto page = store::ListChatMessages(*pool, conv, thread, 0, static_cast<int>(limit), false);
    if (!page) {
        log::printf("[chat] bot messages conv={}: {}", conv, page.error().message);
        return chatErr(500, "failed");
    }
    ordered_json list = ordered_json::array();
    for (const auto& m : *page) list.push_back(web::toJSON(m));
    return Reply::json(200, ordered_json{{"messages", std::move(list)}});
}

// The order matters: the stream is registered as held, missed messages are replayed, then it is
// released with the highest ID the replay looked at. Registering after the replay would lose
// messages that arrive between the two.
void ChatHandler::BotEventsSSE(http::Request& r, http::ResponseWriter& w) const {
    const std::string me = auth::GetEmail(r);
    if (me.empty()) return sendReply(w, chatErr(401, "api key required"));
    if (!deps_.bots) return sendReply(w, chatErr(404, "not found"));
    auto pool = db();
    auto found = store::GetChatBotByEmail(*pool, me);
    if (!found || !*found) return sendReply(w, chatErr(404, "no bot account for this API key"));
    const store::ChatBot bot = **found;
    // The ID of the last message the client has seen; absent, unreadable or 0 means live events
    // only, with no replay.
    const int64_t since = queryInt(r, "since").value_or(0);

    // The headers are set before startStream, since they have to go out ahead of the first bytes
    // of the body.
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Connection", "keep-alive");
    // Asks an nginx proxy in front not to buffer the response, which would hold events back.
    w.header().set("X-Accel-Buffering", "no");
    // Room for the greeting, a whole replay and a few pings beside the 64 live events.
    auto stream = w.startStream(chat::bots::kBotStreamQueue + kReplayLimit + 8);
    (void)stream->push(": connected bot=" + bot.Name + "\n\n");

    // The key that opened the stream must still stand (and still be this bot's) at each ping.
    chat::bots::KeyCheck check = [store = deps_.store, key = auth::extractAPIKey(r), me] {
        auto pool = store->pool();
        // The key is resolved anew from the text captured at opening, so one that no longer
        // resolves fails the check even though the stream began with it.
        auto k = auth::ResolveAPIKey(*pool, key);
        if (!k || k->Email != me) return false;
        auto b = store::GetChatBotByEmail(*pool, me);
        // Both a failed query and an absent account give false; has_value tells a found bot from a
        // query that worked but matched nothing.
        return b && b->has_value();
    };
    auto registry = deps_.bots->streams;
    registry->registerBotStream(me, stream, std::move(check), /*held=*/true);
    // Weak references let the callback outlive the registry, and keep the stream from owning
    // itself through its own close handler.
    stream->onClose([weak = std::weak_ptr<chat::bots::BotStreamRegistry>(registry), me,
                     weakStream = std::weak_ptr<http::Stream>(stream)](http::StreamEnd) {
        auto reg = weak.lock();
        auto s = weakStream.lock();
        if (reg && s) reg->unregisterBotStream(me, s);
    });

    int64_t replayedUpTo = 0;  // a live event for a message the replay looked at is not sent twice
    if (since > 0) {
        auto missed = store::ListChatMessagesAfterID(*pool, since, kReplayLimit);
        if (!missed) {
            // A failed replay is only logged; the stream stays open and goes on to live events.
            log::printf("[chat] bot events replay scan bot={}: {}", bot.Name, missed.error().message);
        } else {
            for (const auto& m : *missed) {
                // Raised before the filter, so messages not meant for the bot count too. With
                // since 500 and messages 501, 502 and 503, of which only 502 passes, one frame is
                // sent and the mark ends at 503.
                replayedUpTo = std::max(replayedUpTo, m.ID);
                if (auto p = chat::bots::botShouldReceive(*pool, m, bot))
                    (void)stream->push(chat::bots::eventFrame(*p));
            }
        }
    }
    // Runs on each path from here, with or without a replay, since the stream was registered as
    // held. With no replay the mark is 0, so it rules out no live event.
    registry->release(me, stream, replayedUpTo);
}

}  // namespace qv::web
