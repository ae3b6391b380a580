// Messages: the page script's start-up data, message pages, sending and its fan-out, read
// marks and typing notices.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "chat/attachment_refs.hpp"
#include "chat/attachments.hpp"
#include "chat/markdown.hpp"
#include "chat/rules.hpp"
#include "http/reply.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "store/chat/notify_settings.hpp"
#include "store/handle.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/chat/chat_request.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

// Used by Bootstrap when the account's own list is empty or its settings cannot be read.
// Extensions are separated by commas, without dots or spaces.
constexpr std::string_view kDefaultUploadTypes =
    "png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml";

// What a message of `sender` in `conversation` may show of each referenced upload: others'
// pending uploads and files of other conversations stay unknown ids.
chat::AttachmentLookup attachmentLookup(std::shared_ptr<sql::Pool> db, std::string sender, int64_t conversation) {
    // The pool, sender and conversation are captured by value, so the returned lookup stays usable
    // after this function's arguments are gone.
    return [db = std::move(db), sender = std::move(sender),
            conversation](int64_t id) -> std::optional<chat::AttachmentInfo> {
        auto a = store::GetChatAttachment(*db, id);
        // A failed read and a missing row look the same to the renderer: an unknown id.
        if (!a || !*a) return std::nullopt;
        const store::ChatAttachment& row = **a;
        // Checked before the name or size is read, so a refused upload discloses neither.
        if (!chat::renderableFor({row.MessageID, row.UploadedBy, row.ConversationID}, sender, conversation))
            return std::nullopt;
        // The type comes from the file name's ending, and it also decides whether the reference is
        // shown as an image.
        const std::string type = chat::chatAttachmentContentType(row.Filename);
        return chat::AttachmentInfo{chat::isChatImageType(type), row.Filename, row.Size, type, row.Width, row.Height};
    };
}

// A participant's name for others: the chat identity's name, else the address.
std::string participantName(sql::Pool& db, const std::string& email) {
    // A failed lookup and an empty name both fall back to the full address; senderName below
    // shortens it instead.
    auto name = store::GetChatUserDisplayName(db, email);
    return name && !name->empty() ? *name : email;
}

// The name shown in live events and pushes: the chat identity's name, else the part of the address
// before the @.
std::string senderName(sql::Pool& db, const std::string& email) {
    if (auto name = store::GetChatUserDisplayName(db, email); name && !name->empty()) return *name;
    const size_t at = email.find('@');
    // With the @ at index 3, the first three characters are returned. An @ at index 0 would give
    // an empty name, so such an address is returned whole, as is one without an @.
    if (at != std::string::npos && at > 0) return email.substr(0, at);
    return email;
}

// The label of a direct conversation for one viewer: the first other person, else the first
// other participant, else "Direct message".
std::string dmLabel(sql::Pool& db, const std::vector<store::ChatParticipant>& parts, std::string_view viewer) {
    // Points into parts, which the caller keeps alive for the whole call. If a bot is listed
    // before a person, the person is still chosen, because the first pass skips bots.
    const store::ChatParticipant* pick = nullptr;
    for (const auto& p : parts)
        if (p.Email != viewer && p.ParticipantKind == "human") {
            pick = &p;
            break;
        }
    // Reached when the viewer's counterparts are all of another kind, as in a conversation with a
    // bot.
    if (!pick) {
        for (const auto& p : parts)
            if (p.Email != viewer) {
                pick = &p;
                break;
            }
    }
    // A viewer who is the sole participant has no pick and gets the fixed text.
    return pick ? participantName(db, pick->Email) : std::string("Direct message");
}

}  // namespace

Reply chatErr(int status, std::string_view text) { return errorReply(ErrorForm::JSON, status, text); }

// uploadFolder_ reads deps_ and not the moved-from parameter. This works because deps_ is declared
// first in the class and so is initialized first; keep that order.
ChatHandler::ChatHandler(ChatDeps deps) : deps_(std::move(deps)), uploadFolder_(deps_.attachmentDir + "/chat") {
    chat::InitMarkdown();
}

// Asks the handle anew at each call. The caller holds the returned shared_ptr while it uses the
// pool.
std::shared_ptr<sql::Pool> ChatHandler::db() const { return deps_.store->pool(); }

// The one place that tests for an empty broadcast function, so callers in this class can publish
// without checking.
void ChatHandler::publish(std::string_view email, std::string_view type, const nlohmann::json& data) const {
    if (deps_.broadcast) deps_.broadcast(email, type, data);
}

// Two list reads, conversations and then their participants, are joined by conversation id while
// the JSON is written. Failure of either ends the request before any output is built.
Result<Reply> ChatHandler::Bootstrap(http::Request& r) const {
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto list = store::ListChatConversationsFor(*pool, me);
    if (!list) {
        log::printf("[chat] bootstrap list for {}: {}", me, list.error().message);
        return chatErr(500, "failed to load conversations");
    }
    // The ids are gathered so that participants come from one call for the whole list instead of
    // one per conversation.
    std::vector<int64_t> ids;
    ids.reserve(list->size());
    for (const auto& c : *list) ids.push_back(c.ID);
    auto parts = store::ListChatParticipantsOf(*pool, ids);
    if (!parts) {
        log::printf("[chat] bootstrap participants conv={}: {}", ids.empty() ? 0 : ids.front(), parts.error().message);
        return chatErr(500, "failed to load participants");
    }
    const bool admin = auth::GetIsAdmin(r);
    std::string uploadTypes;
    // Unreadable settings do not fail the page; the built-in list takes their place.
    if (auto s = store::GetUserSettings(*pool, me)) uploadTypes = s->ChatUploadTypes;
    if (uploadTypes.empty()) uploadTypes = kDefaultUploadTypes;
    // Written straight into the reply: the list can hold tens of thousands of participants,
    // and a value built first costs more than the text.
    std::string body;
    json::Writer out(body);
    out.beginObject().key("email").string(me).key("conversations").beginArray();
    for (auto& c : *list) {
        // Set per viewer from the site-admin flag, the creator and the viewer's role. It has to
        // precede toJSON, which turns the record into the fields written below.
        c.CanManageMembers = chat::CanManageMembers(admin, c.CreatedBy, me, c.MyRole);
        const ordered_json fields = web::toJSON(c);
        out.beginObject();
        // The record's fields are copied one by one into an object that stays open, so
        // participants can be added to it. The encoder's trailing newline is turned off because it
        // would land in the middle of the object.
        for (const auto& field : fields.items())
            out.key(field.key()).encoded(json::encode(field.value(), {.trailingNewline = false}));
        out.key("participants").beginArray();
        // A conversation absent from the map still gets an empty participants array.
        if (auto it = parts->find(c.ID); it != parts->end()) {
            for (const auto& p : it->second) {
                out.beginObject()
                    .key("email")
                    .string(p.Email)
                    .key("kind")
                    .string(p.ParticipantKind)
                    .key("role")
                    .string(p.Role);
                // A name lookup is made per bot and the result left out when empty or failed.
                // People are sent without display_name.
                if (p.ParticipantKind == "bot") {
                    if (auto name = store::GetChatUserDisplayName(*pool, p.Email); name && !name->empty())
                        out.key("display_name").string(*name);
                }
                out.endObject();
            }
        }
        out.endArray().endObject();
    }
    out.endArray().key("upload_types").string(uploadTypes).endObject();
    body.push_back('\n');
    return Reply::capture([&](http::ResponseWriter& w) { http::writeEncodedJSON(w, 200, body); });
}

// Serves one page of a conversation or of a thread in it, and may change membership on the way.
Result<Reply> ChatHandler::Messages(http::Request& r) const {
    // A missing or unparsable id becomes 0 and is refused with the same 400.
    const int64_t convID = queryInt(r, "conversation_id").value_or(0);
    if (convID <= 0) return chatErr(400, "conversation_id required");
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto part = store::IsChatParticipant(*pool, convID, me);
    if (!part) return chatErr(500, "lookup failed");
    auto conv = store::GetChatConversation(*pool, convID);
    // False when the conversation is missing or could not be read, so a non-member then gets 403
    // and is not joined.
    const bool publicChannel = conv && *conv && (*conv)->Kind == "channel" && !(*conv)->IsPrivate;
    // Private channels and direct conversations stop here for a non-member. In a public channel
    // the join must succeed before messages are read.
    if (!part->IsMember) {
        if (!publicChannel) return chatErr(403, "not a participant");
        // Reading a public channel joins it.
        if (!store::JoinChatChannel(*pool, convID, me)) return chatErr(500, "join failed");
    }
    const int64_t thread = queryInt(r, "thread_id").value_or(0);
    const int64_t before = queryInt(r, "before_id").value_or(0);
    const int64_t limit = queryInt(r, "limit").value_or(0);
    const bool isChannel = conv && *conv && (*conv)->Kind == "channel";
    // Activity order applies to a channel's main list unless sort=created is given. Threads and
    // direct conversations do not use it.
    const bool byActivity = thread == 0 && isChannel && r.query().get("sort") != "created";
    // Values from 1 to 1000 pass through; 0, a negative number or 1001 becomes 0, which leaves the
    // page size to the store. The range test comes before the cast, so a large 64-bit value is not
    // truncated.
    const int lim = limit > 0 && limit <= 1000 ? static_cast<int>(limit) : 0;
    auto page = store::ListChatMessages(*pool, convID, thread, before, lim, byActivity);
    if (!page) {
        log::printf("[chat] messages conv={}: {}", convID, page.error().message);
        return chatErr(500, "failed to load messages");
    }
    // Remains null for an empty page and turns into an array with the first message.
    ordered_json messages = nullptr;
    for (const auto& m : *page) messages.push_back(web::toJSON(m));
    ordered_json out{{"messages", std::move(messages)}};
    // Unread counts per thread go with the main list, not with a thread's own page. They are keyed
    // by root id as text, since JSON object keys are strings, and the member is left out when
    // there are none.
    if (thread == 0) {
        auto unread = store::ChatThreadUnreadCounts(*pool, convID, me);
        if (!unread.empty()) {
            ordered_json t = ordered_json::object();
            for (const auto& [root, n] : unread) t[std::to_string(root)] = n;
            out["thread_unread"] = std::move(t);
        }
    }
    return Reply::json(200, out);
}

// Checks run from cheap to costly: the body, then the conversation and membership, then role,
// direct-message rule and thread. Rendering and storing follow, and the broadcast comes after the
// commit.
Result<Reply> ChatHandler::Send(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    store::ChatMessage msg;
    msg.ConversationID = b.id("conversation_id");
    const std::string sent = b.textOr("body_md");
    msg.ThreadRootID = b.id("thread_root_id");
    msg.ReplyToID = b.id("reply_to_id");
    // Tested after the fields are read, so one check covers a bad body and a badly typed member
    // alike.
    if (!(body.ok() && b.ok())) return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    msg.BodyMD = text::trimSpace(sent);
    // The text was trimmed first, so a message of spaces counts as empty.
    if (msg.ConversationID <= 0 || msg.BodyMD.empty()) return chatErr(400, "conversation_id and body required");
    // The limit is in bytes, so text outside ASCII reaches it with fewer characters.
    if (msg.BodyMD.size() > chat::kMaxMarkdownBytes) return chatErr(413, chat::kMarkdownTooLong);

    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto conv = store::GetChatConversation(*pool, msg.ConversationID);
    if (!conv || !*conv) return chatErr(404, "conversation not found");
    auto part = store::IsChatParticipant(*pool, msg.ConversationID, me);
    if (!part) return chatErr(500, "lookup failed");
    if (!part->IsMember) return chatErr(403, "not a participant");
    const store::ChatConversation& c = **conv;
    // Site administrators skip the role rules but must still be participants, as checked above.
    if (c.Kind == "channel" && !auth::GetIsAdmin(r)) {
        const std::string& role = part->Role;
        // Starting a message needs the role member, admin or owner. A reply in a thread is open to
        // other roles too, except view and an empty role.
        if (msg.ThreadRootID <= 0) {
            if (role != "member" && role != "admin" && role != "owner")
                return chatErr(403, "reply-only members cannot post new messages in this channel");
        } else if (role == "view" || role.empty()) {
            return chatErr(403, "view-only members cannot reply in this channel");
        }
    }
    if (c.Kind == "dm") {
        auto parts = store::ListChatParticipants(*pool, c.ID);
        if (!parts) return chatErr(500, "lookup failed");
        // The rule concerns a pair, so it is looked up when there are exactly two participants.
        if (parts->size() == 2) {
            auto [allowed, err] = store::ChatDMAllowed(*pool, (*parts)[0].Email, (*parts)[1].Email);
            // An unreadable rule refuses the message here, whereas DMRequest treats it as no rule.
            if (!err.ok() || !allowed) return chatErr(403, "an administrator has blocked this DM");
        }
    }
    if (msg.ThreadRootID > 0) {
        auto root = store::GetChatMessage(*pool, msg.ThreadRootID);
        // The root must belong to this conversation; otherwise a reply could be filed under a
        // thread of another one.
        if (!root || !*root || (*root)->ConversationID != c.ID) return chatErr(400, "invalid thread_root_id");
    }

    // References are taken from the Markdown source; the same ids are later claimed for the stored
    // message.
    const std::vector<int64_t> refs = chat::AttachmentRefsInMD(msg.BodyMD);
    msg.BodyHTML = chat::RenderAndSanitize(msg.BodyMD);
    // Works on HTML that is already sanitized. The files are not claimed yet, so the lookup has to
    // accept the sender's own pending uploads.
    if (!refs.empty()) msg.BodyHTML = chat::RenderAttachmentRefs(msg.BodyHTML, attachmentLookup(pool, me, c.ID));
    msg.SenderEmail = me;
    msg.SenderKind = "human";
    // Fills in the id, time and attachments that the broadcast and the reply below send out.
    if (Status st = storeMessage(*pool, msg, refs, "claim attachments", true); !st) {
        log::printf("[chat] insert for {}: {}", me, st.error().message);
        return chatErr(500, "failed to send");
    }
    // Placed after the commit, so recipients are not told of a message that was rolled back.
    broadcastMessage(c, msg);
    return Reply::json(200, web::toJSON(msg));
}

Status ChatHandler::storeMessage(sql::Pool& pool, store::ChatMessage& msg, const std::vector<int64_t>& refs,
                                 std::string_view claimTag, bool markRead) const {
    // A refused send leaves nothing a retry would post twice.
    bool claimed = false;
    // The body may run more than once after a write conflict, so it leaves msg untouched and sets
    // claimed afresh on each claim attempt.
    auto id = store::inOneTransaction(pool, [&]() -> Result<int64_t> {
        auto inserted = store::InsertChatMessage(pool, msg);
        if (!inserted) return inserted;
        if (!refs.empty()) {
            Status st = claimAttachments(pool, *inserted, refs, msg.SenderEmail);
            // A write conflict ended the whole transaction, which runs again.
            if (!st && st.error().is(ErrorKind::Busy)) return st.error();
            // Other refusals, such as a file that is no longer free, are logged and the message is
            // kept with its files unclaimed.
            if (!st) log::printf("[chat] {} msg={}: {}", claimTag, *inserted, st.error().message);
            claimed = st.ok();
        }
        if (markRead) {
            // A reply moves the thread's mark and a main message the conversation's. For instance,
            // message 57 under root 40 marks thread 40 as read up to 57 and leaves the
            // conversation's mark alone.
            Status marked = msg.ThreadRootID > 0
                                ? store::SetChatThreadRead(pool, msg.ThreadRootID, msg.SenderEmail, *inserted)
                                : store::MarkChatRead(pool, msg.ConversationID, msg.SenderEmail, *inserted);
            if (!marked) return marked.error();
        }
        return inserted;
    });
    if (!id) return id.error();
    // Assigned once the transaction has succeeded, so a failed send does not leave an id in msg.
    msg.ID = *id;
    // Taken from this process's clock, in whole seconds, and not read back from the stored row.
    msg.CreatedAt = truncateToSeconds(fromSystem(std::chrono::system_clock::now()));
    if (claimed) {
        // If this read fails the message is still reported as sent, without its attachment list
        // filled in.
        if (auto list = store::ListChatAttachmentsForMessage(pool, msg.ID)) msg.Attachments = std::move(*list);
    }
    return Status::Ok();
}

// Runs in two stages: live events are published on the caller's thread, and slower notification
// work is collected on the way and handed to a task.
void ChatHandler::broadcastMessage(const store::ChatConversation& conv, const store::ChatMessage& msg) const {
    auto pool = db();
    auto parts = store::ListChatParticipants(*pool, conv.ID);
    // The message is already stored, so a failed read costs the live events and notifications but
    // not the message.
    if (!parts) {
        log::printf("[chat] broadcast participants conv={}: {}", conv.ID, parts.error().message);
        return;
    }
    int64_t replyCount = msg.ReplyCount;
    // For a reply the thread is counted anew, including the message just stored; a failed count is
    // sent as 0.
    if (msg.ThreadRootID > 0) replyCount = store::CountChatThreadReplies(*pool, msg.ThreadRootID).value_or(0);
    const std::string sender = senderName(*pool, msg.SenderEmail);
    const std::string preview = chat::chatPreview(msg.BodyMD);
    // Built once for all recipients, because the message and preview are the same for them. The
    // empty conv_name is replaced in the loop before each publish.
    nlohmann::json data{{"conversation_id", conv.ID},
                        {"message", nlohmann::json(web::toJSON(msg))},
                        {"thread_root_id", msg.ThreadRootID},
                        {"reply_count", replyCount},
                        {"kind", conv.Kind},
                        {"sender_name", sender},
                        {"preview", preview},
                        {"conv_name", ""}};
    std::vector<ChatPush> pushes;
    for (const auto& p : *parts) {
        // A channel has one name for everyone, while a direct conversation is labelled per viewer:
        // between two people, each sees the other's name.
        const std::string label = conv.Kind == "channel" ? conv.Name : dmLabel(*pool, *parts, p.Email);
        data["conv_name"] = label;
        publish(p.Email, "chat_message", data);
        // The sender does get the live event, which keeps their other open pages current, but no
        // push. Bots have no push either; they are reached through notifyBots.
        if (p.Email != msg.SenderEmail && p.ParticipantKind != "bot")
            pushes.push_back(ChatPush{p.Email, sender, label, preview, conv.ID, msg.ThreadRootID, conv.Kind});
    }
    // A bot's message is not passed to notifyBots, so on this path bots do not set one another
    // off.
    const bool tellBots = msg.SenderKind != "bot" && deps_.notifyBots;
    // No task is queued when it would have neither a push to send nor a bot to tell.
    if ((pushes.empty() || !deps_.notifyChat) && !tellBots) return;
    if (!deps_.tasks) return;
    // One task per message: the recipients' settings in one query, then the seams.
    const bool accepted = deps_.tasks->trySubmit([store = deps_.store, notifyChat = deps_.notifyChat,
                                                  notifyBots = tellBots ? deps_.notifyBots : nullptr,
                                                  pushes = std::move(pushes), conv, msg](std::stop_token) {
        // Runs later on the task group, so it works on captured copies of the message,
        // conversation and functions. It also takes the pool from the store handle at that time,
        // not from the request.
        if (notifyChat && !pushes.empty()) {
            std::vector<std::string> emails;
            for (const auto& p : pushes) emails.push_back(p.recipient);
            auto settings = store::ChatNotifySettingsFor(*store->pool(), emails);
            if (!settings) log::printf("[chat] notify settings conv={}: {}", conv.ID, settings.error().message);
            for (const auto& p : pushes) {
                // Unreadable settings still send.
                if (settings) {
                    auto it = settings->find(p.recipient);
                    // A recipient without a settings row counts as enabled; a row that switches
                    // notifications off is what stops the push.
                    if (it != settings->end() && !it->second.NotificationsEnabled) continue;
                }
                notifyChat(p);
            }
        }
        // Comes after the pushes, and does not depend on whether the settings could be read.
        if (notifyBots) notifyBots(msg, conv);
    });
    // A full or stopping group costs the pushes and bot notices; the live events have already gone
    // out.
    if (!accepted) log::printf("[chat] notify task refused conv={} msg={}", conv.ID, msg.ID);
}

// Stores the marks, then computes the new unread counts and sends them both as the reply and as an
// event.
Result<Reply> ChatHandler::Read(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t convID = b.id("conversation_id");
    const int64_t msgID = b.id("msg_id");
    const int64_t root = b.id("thread_root_id");
    const int64_t threadMsg = b.id("thread_msg_id");
    if (!(body.ok() && b.ok())) return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    if (convID <= 0 || msgID <= 0) return chatErr(400, "conversation_id and msg_id required");
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto part = store::IsChatParticipant(*pool, convID, me);
    // A failed membership lookup is answered like a non-member, with 403.
    if (!part || !part->IsMember) return chatErr(403, "not a participant");
    // The conversation's mark and the thread's are stored together: a failure answer moves neither.
    std::string_view failed = "failed";
    // The lambda records in failed which step it is at, and that text becomes the error reply. It
    // is reset at the top because the transaction may run again, and a retry could fail at the
    // other step.
    Status marked = store::inOneTransaction(*pool, [&]() -> Status {
        failed = "failed";
        if (Status st = store::MarkChatRead(*pool, convID, me, msgID); !st) return st;
        // Without a thread the conversation's mark is committed alone.
        if (root <= 0) return Status::Ok();
        failed = "thread read failed";
        // The thread has its own position if one is given: with msg_id 90, a thread_msg_id of 85
        // marks 85, and 0 falls back to 90.
        return store::SetChatThreadRead(*pool, root, me, threadMsg > 0 ? threadMsg : msgID);
    });
    if (!marked) {
        log::printf("[chat] read mark for {}: {}", me, marked.error().message);
        return chatErr(500, failed);
    }
    // Read after the commit so that it reflects the new mark. It stays 0 if the list cannot be
    // read or no longer holds the conversation.
    int64_t convUnread = 0;
    if (auto list = store::ListChatConversationsFor(*pool, me)) {
        for (const auto& c : *list)
            if (c.ID == convID) convUnread = c.Unread;
    }
    const int64_t unread = store::ChatUnreadTotal(*pool, me);
    // Addressed to the reader's own account, so that other open pages of theirs can update their
    // counters.
    publish(me, "chat_read",
            nlohmann::json{{"conversation_id", convID},
                           {"msg_id", msgID},
                           {"thread_root_id", root},
                           {"conv_unread", convUnread},
                           {"unread", unread}});
    return Reply::json(200, ordered_json{{"ok", "1"}, {"unread", unread}, {"conv_unread", convUnread}});
}

// Passes a typing notice on to the other participants. Nothing is stored, so a missed notice is
// not repeated.
Result<Reply> ChatHandler::Typing(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t convID = b.id("conversation_id");
    if (!(body.ok() && b.ok()) || convID <= 0)
        return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto part = store::IsChatParticipant(*pool, convID, me);
    if (!part || !part->IsMember) return chatErr(403, "not a participant");
    auto conv = store::GetChatConversation(*pool, convID);
    if (!conv || !*conv) return chatErr(404, "not found");
    // If participants cannot be read the notices are dropped and the reply is still ok.
    if (auto parts = store::ListChatParticipants(*pool, convID)) {
        const nlohmann::json data{{"conversation_id", convID}, {"email", me}};
        // The typist is left out, so their own pages do not show them as typing.
        for (const auto& p : *parts)
            if (p.Email != me) publish(p.Email, "chat_typing", data);
    }
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

namespace chatreq {
// Makes the file-local lookup available to other sources, so that they apply the same visibility
// rule for uploads as Send.
chat::AttachmentLookup attachmentLookupFor(std::shared_ptr<sql::Pool> db, std::string sender, int64_t conversation) {
    return attachmentLookup(std::move(db), std::move(sender), conversation);
}
}  // namespace chatreq

}  // namespace qv::web
