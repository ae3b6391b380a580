// Streaming drafts of bots: chunks fanned out as chat_stream_chunk, typing notices, commits
// stored as ordinary bot messages, aborts, and the reaper of silent or old drafts.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "chat/bots/drafts.hpp"
#include "chat/markdown.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/chat/chat_request.hpp"

namespace qv::web {

namespace {

using chat::bots::BotStreamBuf;
using chat::bots::BotStreamReq;
using nlohmann::ordered_json;

// A whole draft, JSON-escaped at worst six bytes a byte, and the other members.
constexpr uint64_t kDraftBodyLimit = chat::bots::kMaxDraftBytes * 6 + 64 * 1024;

// The body is ok "1" by default; a stale chunk gets ok "stale" with the same status 200, so a bot
// has to read the value to tell them apart.
Reply streamAck(std::string_view value = "1") { return Reply::json(200, ordered_json{{"ok", value}}); }

nlohmann::json endEvent(const BotStreamBuf& d) {
    return {{"conversation_id", d.Conversation},
            {"thread_root_id", d.ThreadRootID},
            {"draft_id", d.DraftID},
            {"email", d.BotEmail}};
}

// chat_stream_end for the draft to every participant of its conversation, the bot included;
// nothing when they cannot be read.
void broadcastStreamEnd(sql::Pool& pool, const ChatBroadcast& broadcast, const BotStreamBuf& d) {
    // The broadcast function may be unset, and calling an empty one would throw if it is a
    // std::function; there is then nobody to tell.
    if (!broadcast) return;
    auto parts = store::ListChatParticipants(pool, d.Conversation);
    if (!parts) return;
    // Built once and sent unchanged to each participant.
    const nlohmann::json data = endEvent(d);
    for (const auto& p : *parts) broadcast(p.Email, "chat_stream_end", data);
}

// A failed lookup reads as not a member, so the chunk and typing handlers refuse with 403.
bool draftBotInConversation(sql::Pool& pool, int64_t conv, const std::string& email) {
    auto p = store::IsChatParticipant(pool, conv, email);
    return p && p->IsMember;
}

}  // namespace

// One endpoint for the four draft events. It reads the members they share, resolves the bot once,
// and hands over to the matching handler, which relies on that check and does not repeat it.
Result<Reply> ChatHandler::BotStream(http::Request& r) const {
    if (!deps_.bots) return chatErr(404, "not found");
    auto drafts = deps_.bots->drafts;
    // Called on each request, ahead of the body read, so even a request that is refused later has
    // asked for the reaper. The callback copies the store handle and the broadcast function and
    // captures neither this nor the request, because it runs after the request is over.
    drafts->startReaper(deps_.bots->after,
                        [store = deps_.store, broadcast = deps_.broadcast, weak = std::weak_ptr(drafts)] {
                            // The weak reference keeps the callback from holding the draft table
                            // alive; once the table is gone a late run does nothing.
                            auto table = weak.lock();
                            if (!table) return;
                            // Each draft that reap returns is announced as ended, so participants
                            // are told even though the bot sent neither commit nor abort.
                            for (const auto& d : table->reap()) {
                                log::printf("[chat] stream reaped (silence/ttl): bot={} draft={} conv={}", d.BotEmail,
                                            d.DraftID, d.Conversation);
                                broadcastStreamEnd(*store->pool(), broadcast, d);
                            }
                        });
    const ObjectBody body = readObjectBody(r, kDraftBodyLimit);
    web::Members b(body.value);
    BotStreamReq req;
    req.event = b.textOr("event");
    req.draftID = text::trimSpace(b.textOr("draft_id"));
    req.conversationID = b.id("conversation_id");
    req.threadRootID = b.id("thread_root_id");
    req.seq = b.id("seq");
    req.text = b.textOr("text");
    req.status = b.textOr("status");
    req.finalMD = b.textOr("final_md");
    // Tested before the general check, which would otherwise turn an oversized body into a plain
    // 400.
    if (body.status == BodyRead::TooLarge) return chatErr(413, "draft text too large");
    if (!(body.ok() && b.ok())) return chatErr(400, "invalid request");
    const std::string me = auth::GetEmail(r);
    auto bot = store::GetChatBotByEmail(*db(), me);
    if (!bot || !*bot) return chatErr(403, "not a bot identity");
    if (req.event == "abort") return botStreamAbort(me, req);
    if (req.event == "chunk") return botStreamChunk(me, req);
    if (req.event == "commit") return botStreamCommit(me, req);
    if (req.event == "typing") return botStreamTyping(me, req);
    return chatErr(400, "event must be chunk|typing|commit|abort");
}

// The draft table judges the chunk first; only an accepted one is fanned out. The event is built
// from the copy the table fills in, so it shows the draft as held there and not the raw request.
Result<Reply> ChatHandler::botStreamChunk(const std::string& bot, const BotStreamReq& req) const {
    if (req.draftID.empty() || req.conversationID <= 0) return chatErr(400, "draft_id and conversation_id required");
    // Two limits apply: this one on the text as sent, the next on the trimmed text, which is how a
    // commit will measure it.
    if (req.text.size() > chat::bots::kMaxDraftBytes) return chatErr(413, "draft text too large");
    // A draft is refused where the bot can still shorten it, not at its commit.
    if (text::trimSpace(req.text).size() > chat::kMaxMarkdownBytes) return chatErr(413, chat::kMarkdownTooLong);
    auto pool = db();
    // Has to come before the table sees the chunk, or a bot outside the conversation could open a
    // draft in it.
    if (!draftBotInConversation(*pool, req.conversationID, bot))
        return chatErr(403, "bot not invited to this conversation");
    BotStreamBuf copy;
    switch (deps_.bots->drafts->chunk(bot, req, copy)) {
        case chat::bots::BotDrafts::ChunkResult::Stale:
            // Answered as a success without any broadcast, so an outdated chunk does not replace
            // newer text on the participants' screens.
            return streamAck("stale");
        case chat::bots::BotDrafts::ChunkResult::TooMany:
            return chatErr(429, "too many concurrent streams");
        case chat::bots::BotDrafts::ChunkResult::Accepted:
            break;
    }
    auto parts = store::ListChatParticipants(*pool, copy.Conversation);
    if (!parts) {
        log::printf("[chat] stream chunk participants conv={}: {}", copy.Conversation, parts.error().message);
        // The draft has already taken the chunk, so the bot still gets its acknowledgement; only
        // the fan-out is lost.
        return streamAck();
    }
    nlohmann::json data{{"conversation_id", copy.Conversation},
                        {"thread_root_id", copy.ThreadRootID},
                        {"draft_id", copy.DraftID},
                        {"email", bot},
                        {"text", copy.Text}};
    if (!copy.Status.empty()) data["status"] = copy.Status;
    // The bot is left out because it wrote the text; broadcastStreamEnd, in contrast, includes it.
    for (const auto& p : *parts)
        if (p.Email != bot) publish(p.Email, "chat_stream_chunk", data);
    return streamAck();
}

// A draft is optional here. The notice goes out from the request's own conversation and thread
// ids, whether or not it names a draft.
Result<Reply> ChatHandler::botStreamTyping(const std::string& bot, const BotStreamReq& req) const {
    if (req.conversationID < 1) return chatErr(400, "conversation_id required");
    auto pool = db();
    if (!draftBotInConversation(*pool, req.conversationID, bot))
        return chatErr(403, "bot not invited to this conversation");
    // Passes the activity and status on to the named draft; a notice without a draft id leaves the
    // table alone.
    if (!req.draftID.empty()) deps_.bots->drafts->touch(bot, req.draftID, req.status);
    nlohmann::json data{
        {"conversation_id", req.conversationID}, {"thread_root_id", req.threadRootID}, {"email", bot}, {"kind", "bot"}};
    if (!req.status.empty()) data["status"] = req.status;
    // If the participants cannot be read the notice is dropped and the bot is still acknowledged.
    if (auto parts = store::ListChatParticipants(*pool, req.conversationID))
        for (const auto& p : *parts)
            if (p.Email != bot) publish(p.Email, "chat_typing", data);
    return streamAck();
}

// With a draft, the draft decides where the message goes; without one, the request's final_md and
// ids are used. The insert comes before the broadcasts, so a refusal reaches the bot alone.
Result<Reply> ChatHandler::botStreamCommit(const std::string& bot, const BotStreamReq& req) const {
    store::ChatMessage msg;
    msg.BodyMD = text::trimSpace(req.finalMD);
    msg.ConversationID = req.conversationID;
    msg.ThreadRootID = req.threadRootID;
    auto pool = db();
    // Taken so that a second commit of the same draft stores nothing; put back when this one is
    // refused, so the bot may still fix it or abort.
    auto draft = deps_.bots->drafts->take(bot, req.draftID);
    if (draft) {
        // final_md wins when it has text, and the draft's text is the fallback. The conversation
        // and thread are taken from the draft regardless: a draft opened in conversation 4 is
        // stored in 4 even if the commit names 9.
        if (msg.BodyMD.empty()) msg.BodyMD = draft->Text;
        msg.ConversationID = draft->Conversation;
        msg.ThreadRootID = draft->ThreadRootID;
    }
    // Moves the draft back into the table, so it may run once at most and the draft must not be
    // used afterwards. Both callers return at once.
    auto refuse = [&](Reply reply) {
        if (draft) deps_.bots->drafts->restore(std::move(*draft));
        return reply;
    };
    // Trimmed again because the draft's text was copied as it was; a draft of blanks alone ends
    // here with 400 and is put back.
    if (text::trimSpace(msg.BodyMD).empty()) return refuse(chatErr(400, "nothing to commit"));
    store::ChatConversation conv;
    if (auto refused = botInsertMessage(*pool, bot, msg, conv, "bot claim attachments")) return refuse(*refused);
    // Sent before the finished message, so participants are told the draft is over before the
    // stored message is announced.
    if (draft) broadcastStreamEnd(*pool, deps_.broadcast, *draft);
    broadcastMessage(conv, msg);
    return Reply::json(200, web::toJSON(msg));
}

// Drafts are taken under the bot's own address as well as the draft id. An unknown or already
// ended draft is acknowledged too, so an abort can be repeated; the end event goes out only when a
// draft was really taken.
Result<Reply> ChatHandler::botStreamAbort(const std::string& bot, const BotStreamReq& req) const {
    if (req.draftID.empty()) return chatErr(400, "draft_id required");
    if (auto draft = deps_.bots->drafts->take(bot, req.draftID)) broadcastStreamEnd(*db(), deps_.broadcast, *draft);
    return streamAck();
}

}  // namespace qv::web
