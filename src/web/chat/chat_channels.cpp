// Channels and membership: list, create, join, leave, members, candidates, invite, roles,
// removal, and the roster event that tells a channel's participants of each change.
#include <nlohmann/json.hpp>
#include <set>

#include "auth/context.hpp"
#include "chat/rules.hpp"
#include "store/chat/conversations.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/chat/chat_request.hpp"
#include "web/reply.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

// A conversation that exists, reads and is a channel; otherwise absent (404 "channel not found").
std::optional<store::ChatConversation> channelOf(sql::Pool& db, int64_t id) {
    // Three cases end as absent: a failed read, no such row, and a conversation of another kind.
    // The callers therefore answer 404 for a database error as well.
    auto conv = store::GetChatConversation(db, id);
    if (!conv || !*conv || (*conv)->Kind != "channel") return std::nullopt;
    return **conv;
}

// Why the signed-in caller may not manage the channel's members, when they may not: a member
// who is neither an administrator nor a manager of it is refused in `denied`'s words.
std::optional<Reply> managerRefusal(sql::Pool& db, http::Request& r, const store::ChatConversation& conv,
                                    std::string_view denied) {
    const std::string me = auth::GetSessionEmail(r);
    auto part = store::IsChatParticipant(db, conv.ID, me);
    // A failed lookup is told apart from no membership here, giving 500 and not 403.
    if (!part) return chatErr(500, "lookup failed");
    // Comes before the rights check, so even an administrator who is not in the channel is
    // refused.
    if (!part->IsMember) return chatErr(403, "not a participant");
    if (!chat::CanManageMembers(auth::GetIsAdmin(r), conv.CreatedBy, me, part->Role)) return chatErr(403, denied);
    return std::nullopt;
}

// The member's address as stored when one matches `address` ignoring case; else `address`.
// Addresses arrive lower-cased while accounts keep their own spelling.
std::string memberSpelling(sql::Pool& db, int64_t id, const std::string& address) {
    // If the list cannot be read, or nobody matches, the address goes on unchanged and the store
    // decides what to do with it.
    if (auto parts = store::ListChatParticipants(db, id)) {
        for (const auto& p : *parts)
            if (text::equalFoldASCII(p.Email, address)) return p.Email;
    }
    return address;
}

}  // namespace

// The store's list covers more kinds of conversation than channels, so it is filtered here. Each
// entry carries the caller's own standing beside the channel's data.
Result<Reply> ChatHandler::Channels(http::Request& r) const {
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    auto list = store::ListChatConversationsFor(*pool, me);
    if (!list) return chatErr(500, "failed");
    ordered_json out = ordered_json::array();
    for (const auto& c : *list) {
        if (c.Kind != "channel") continue;
        // can_manage_members comes from the same rule the handlers apply, but it does not test
        // membership, which is_member reports separately; the handlers decide for themselves when
        // a change is asked for.
        out.push_back(ordered_json{
            {"id", c.ID},
            {"name", c.Name},
            {"slug", c.Slug},
            {"topic", c.Topic},
            {"is_private", c.IsPrivate},
            {"is_member", c.IsMember},
            {"unread", c.Unread},
            {"my_role", c.MyRole},
            {"can_manage_members", chat::CanManageMembers(auth::GetIsAdmin(r), c.CreatedBy, me, c.MyRole)}});
    }
    return Reply::json(200, ordered_json{{"channels", std::move(out)}});
}

// The trimmed name is what gets measured, turned into a slug and stored; the topic is kept as
// sent. The slug is returned with the id because the client did not choose it.
Result<Reply> ChatHandler::CreateChannel(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string rawName = b.textOr("name");
    const std::string topic = b.textOr("topic");
    const bool isPrivate = b.flag("is_private");
    if (!(body.ok() && b.ok())) return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    const std::string name = text::trimSpace(rawName);
    if (name.empty()) return chatErr(400, "name required");
    if (auto over = store::tooLongFor("channel name", name, store::kChannelNameChars)) return chatErr(400, *over);
    if (auto over = store::tooLongFor("topic", topic, store::kChannelTopicChars)) return chatErr(400, *over);
    const std::string slug = chat::chatSlug(name);
    // A name can be non-empty and still yield no slug, so this needs its own check after the one
    // on the name.
    if (slug.empty()) return chatErr(400, "invalid channel name");
    auto id = store::CreateChatChannel(*db(), name, slug, topic, isPrivate, auth::GetSessionEmail(r));
    // Different names can lead to the same slug, so a clash is an expected outcome: it is named to
    // storeRefusal together with 409, apart from other store errors.
    if (!id) return storeRefusal("[chat] create channel", id.error(), 409, {store::kChatSlugTaken}, ErrorForm::JSON);
    return Reply::json(200, ordered_json{{"id", *id}, {"slug", slug}});
}

// Open to any signed-in caller, but only for public channels; a private one is entered through
// Invite.
Result<Reply> ChatHandler::Join(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t id = b.id("conversation_id");
    // A readable body with an id of 0 or less is refused on the same path as an unreadable one.
    if (!(body.ok() && b.ok()) || id <= 0) return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    auto pool = db();
    auto conv = channelOf(*pool, id);
    if (!conv) return chatErr(404, "channel not found");
    if (conv->IsPrivate) return chatErr(403, "private channel \u2014 ask for an invite");
    if (!store::JoinChatChannel(*pool, id, auth::GetSessionEmail(r))) return chatErr(500, "join failed");
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

// No membership check is made here; the store call is given the channel and the caller's address
// and settles it.
Result<Reply> ChatHandler::Leave(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t id = b.id("conversation_id");
    if (!(body.ok() && b.ok()) || id <= 0) return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    auto pool = db();
    if (!channelOf(*pool, id)) return chatErr(404, "channel not found");
    if (!store::LeaveChatChannel(*pool, id, auth::GetSessionEmail(r))) return chatErr(500, "leave failed");
    // Sent after the store call, so the participants read for it are those who remain. No extra
    // address is passed: the caller already learns the outcome from the reply.
    broadcastRosterChange(*pool, id, {});
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

// One participant lookup serves three ends: a failure gives 500, no membership gives 403, and the
// role feeds both the rights check and my_role.
Result<Reply> ChatHandler::Members(http::Request& r) const {
    const int64_t id = queryInt(r, "conversation_id").value_or(0);
    if (id <= 0) return chatErr(400, "conversation_id required");
    auto pool = db();
    auto conv = channelOf(*pool, id);
    if (!conv) return chatErr(404, "channel not found");
    const std::string me = auth::GetSessionEmail(r);
    auto part = store::IsChatParticipant(*pool, id, me);
    if (!part) return chatErr(500, "lookup failed");
    if (!part->IsMember) return chatErr(403, "not a participant");
    auto members = store::ListChatMembers(*pool, id);
    if (!members) {
        log::printf("[chat] members conv={}: {}", id, members.error().message);
        return chatErr(500, "failed to load members");
    }
    // Worked out once for the caller, then combined with the facts of each member in the loop.
    const bool canManage = chat::CanManageMembers(auth::GetIsAdmin(r), conv->CreatedBy, me, part->Role);
    ordered_json list = ordered_json::array();
    for (const auto& m : *members) {
        ordered_json e = web::toJSON(m);
        // Compared exactly, letter case included, with the address stored as the channel's
        // creator.
        const bool owner = m.Email == conv->CreatedBy;
        e["is_owner"] = owner;
        // Hints for the page; Remove and SetRole check the caller again. To a manager, an ordinary
        // member shows both flags true, a bot can be removed but keeps its role, and the owner
        // shows both false.
        e["can_remove"] = canManage && !owner;
        e["can_change_role"] = canManage && !owner && m.Kind != "bot";
        list.push_back(std::move(e));
    }
    return Reply::json(200,
                       ordered_json{{"members", std::move(list)}, {"can_manage", canManage}, {"my_role", part->Role}});
}

// Any member may read the candidates, manager or not; the right to add them is tested in Invite.
Result<Reply> ChatHandler::InviteUsers(http::Request& r) const {
    const int64_t id = queryInt(r, "conversation_id").value_or(0);
    if (id <= 0) return chatErr(400, "conversation_id required");
    auto pool = db();
    if (!channelOf(*pool, id)) return chatErr(404, "channel not found");
    auto part = store::IsChatParticipant(*pool, id, auth::GetSessionEmail(r));
    if (!part) return chatErr(500, "lookup failed");
    if (!part->IsMember) return chatErr(403, "not a participant");
    auto users = store::ListChatInviteCandidates(*pool, id);
    if (!users) {
        log::printf("[chat] invite candidates conv={}: {}", id, users.error().message);
        return chatErr(500, "failed to load users");
    }
    ordered_json list = ordered_json::array();
    for (const auto& u : *users) list.push_back(web::toJSON(u));
    return Reply::json(200, ordered_json{{"users", std::move(list)}});
}

// Rights are checked once for the whole request, while the addresses are handled one by one, so
// some may be added and others skipped. The caller sees which from the added list in the reply.
Result<Reply> ChatHandler::Invite(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t id = b.id("conversation_id");
    const std::vector<std::string> emails = b.texts("emails");
    std::string role = b.textOr("role");
    if (!(body.ok() && b.ok()) || id <= 0 || emails.empty())
        return bodyRefusal(body.status, "conversation_id and emails required", ErrorForm::JSON);
    // The default is filled in before the check below, so leaving the role out gives "member" and
    // does not fail. The match is exact, so "Admin" is refused.
    if (role.empty()) role = "member";
    if (role != "admin" && role != "member" && role != "reply" && role != "view")
        return chatErr(400, "role must be admin, member, reply, or view");
    auto pool = db();
    auto conv = channelOf(*pool, id);
    if (!conv) return chatErr(404, "channel not found");
    if (auto refused = managerRefusal(*pool, r, *conv, "only channel admins can add members")) return *refused;
    ordered_json added = ordered_json::array();
    // A blank address, an unknown account and a failed insert are each skipped without ending the
    // loop. Of three addresses, one blank, one unknown and one valid, the reply is 200 with a
    // single entry in added.
    for (const auto& raw : emails) {
        const std::string wanted = chatreq::normalizeAddress(raw);
        if (wanted.empty()) continue;
        auto account = store::FindChatAccount(*pool, wanted);
        if (!account || !*account) continue;
        // Invites under the spelling the account lookup returned, not the one typed, so the
        // membership row matches the account.
        if (Status st = store::InviteToChatConversation(*pool, id, **account, "human", role); !st) {
            log::printf("[chat] invite conv={} {}: {}", id, **account, st.error().message);
            continue;
        }
        added.push_back(**account);
    }
    // When nothing was added the request fails as a whole, and no roster event goes out.
    if (added.empty()) return chatErr(400, "no valid users to add");
    // After the loop, so a batch causes one event per participant and the newly added are already
    // among those told.
    broadcastRosterChange(*pool, id, {});
    return Reply::json(200, ordered_json{{"ok", "1"}, {"added", std::move(added)}});
}

// Who may change roles is decided here; whether the role is valid, and whether the target may have
// it, is left to the store, whose refusals come back with 403.
Result<Reply> ChatHandler::SetRole(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t id = b.id("conversation_id");
    const std::string target = text::trimSpace(b.textOr("target"));
    const std::string role = b.textOr("role");
    if (!(body.ok() && b.ok()) || id <= 0 || target.empty() || role.empty())
        return bodyRefusal(body.status, "conversation_id, target and role required", ErrorForm::JSON);
    auto pool = db();
    auto conv = channelOf(*pool, id);
    if (!conv) return chatErr(404, "channel not found");
    if (auto refused = managerRefusal(*pool, r, *conv, "only channel admins can change member permissions"))
        return *refused;
    // The target is normalized first and then mapped to the spelling stored for the member;
    // without the second step a member stored with capitals would not match the lower-cased
    // address.
    if (Status st =
            store::SetChatMemberRole(*pool, id, memberSpelling(*pool, id, chatreq::normalizeAddress(target)), role);
        !st)
        return storeRefusal(
            "[chat] set member role", st.error(), 403,
            {"invalid role", "the channel owner's access level is fixed", "not a member of this channel"},
            ErrorForm::JSON);
    broadcastRosterChange(*pool, id, {});
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

// The stored spelling of the target is worked out once and used twice, for the removal and for
// telling the removed person.
Result<Reply> ChatHandler::Remove(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t id = b.id("conversation_id");
    // Normalized before the test for emptiness, so a target that normalizes to nothing is refused
    // with 400.
    const std::string target = chatreq::normalizeAddress(b.textOr("target"));
    if (!(body.ok() && b.ok()) || id <= 0 || target.empty())
        return bodyRefusal(body.status, "conversation_id and target required", ErrorForm::JSON);
    auto pool = db();
    auto conv = channelOf(*pool, id);
    if (!conv) return chatErr(404, "channel not found");
    const std::string me = auth::GetSessionEmail(r);
    // Only the role is read here, so a caller outside the channel is judged by the rights rule
    // alone and gets no separate "not a participant" answer.
    const std::string role = store::GetChatMemberRole(*pool, id, me);
    if (!chat::CanManageMembers(auth::GetIsAdmin(r), conv->CreatedBy, me, role))
        return chatErr(403, "only channel admins can remove members");
    // Stops the owner from removing themselves. The target is compared without regard to case
    // because it was normalized, while the caller's address keeps its own spelling. A manager who
    // is not the owner passes this test when naming themselves.
    if (text::equalFoldASCII(target, me) && me == conv->CreatedBy) return chatErr(400, "use leave channel instead");
    const std::string member = memberSpelling(*pool, id, target);
    if (Status st = store::RemoveChatMember(*pool, id, member); !st)
        return storeRefusal("[chat] remove member", st.error(), 403, {"the channel owner cannot be removed"},
                            ErrorForm::JSON);
    // The removed member is no longer in the participant list at this point, so they are passed as
    // the extra address; otherwise their open pages would not hear of the change.
    broadcastRosterChange(*pool, id, member);
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

// Call it after the change is stored, since the participants are read here. The event names just
// the channel and the action, not what changed, so a client has to load the members again for
// details.
void ChatHandler::broadcastRosterChange(sql::Pool& db, int64_t id, std::string_view extra) const {
    const nlohmann::json data{{"action", "members_changed"}, {"conversation_id", id}};
    // Holds the addresses already told, so one that appears twice in the list gets one event. The
    // comparison is exact, so two spellings count as two addresses.
    std::set<std::string, std::less<>> told;
    // If the participants cannot be read, the extra address below is still told.
    if (auto parts = store::ListChatParticipants(db, id)) {
        for (const auto& p : *parts) {
            if (p.Email.empty() || !told.insert(p.Email).second) continue;
            publish(p.Email, "chat_conversation", data);
        }
    }
    // The insert fails when the extra address was among the participants, which keeps it from
    // being told twice.
    if (!extra.empty() && told.insert(std::string(extra)).second) publish(extra, "chat_conversation", data);
}

}  // namespace qv::web
