/*
 * Changes one message at a time in the local store (star, archive, trash, read state) and queues
 * the matching IMAP job in the same transaction. Each handler checks the edit right, then the id,
 * runs the transaction, and broadcasts labels_changed only after it has succeeded; a failure is
 * logged and answered with 500. Three handlers leave the pairing of change and job to
 * changeWithJob. ToggleStar opens its own transaction because the value for its job is known only
 * after a read inside it.
 */
#include "web/mail/message_action_handlers.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "http/reply.hpp"
#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message.hpp"
#include "store/mail/messages.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::web {

std::shared_ptr<sql::Pool> ActionDeps::db() const { return store->pool(); }

void ActionDeps::labelsChanged(std::string_view email, const nlohmann::json& payload) const {
    if (broadcast) broadcast(email, "labels_changed", payload);
}

namespace actions {

Status linkArchiveFolder(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    // The first slug that has a label wins, so "archives" is looked up only when "archive" has
    // none.
    for (std::string_view slug : {std::string_view("archive"), std::string_view("archives")}) {
        auto label = store::GetLabelBySlug(db, email, slug);
        if (!label) {
            if (label.error().is(ErrorKind::Busy)) return label.error();
            log::printf("[mailbox] {}: archive folder label: {}", email, label.error().message);
            // A lookup error also ends the search; the second slug is not tried.
            return Status::Ok();
        }
        // The lookup worked but found no label, which is not an error.
        if (!*label) continue;
        Status st = store::BulkAddLabel(db, email, ids, (*label)->ID);
        if (!st && st.error().is(ErrorKind::Busy)) return st;
        if (!st) log::printf("[mailbox] {}: link archived messages to {}: {}", email, slug, st.error().message);
        return Status::Ok();
    }
    return Status::Ok();
}

Status changeWithJob(sql::Pool& db, std::string_view email, std::string_view op,
                     std::optional<std::span<const int64_t>> ids, bool value, const std::function<Status()>& change) {
    return store::inOneTransaction(db, [&]() -> Status {
        // The change goes first: if it fails, its status is returned and no job is queued.
        if (Status st = change(); !st) return st;
        return store::EnqueueOutbox(db, email, op, ids, value);
    });
}

// The order of the checks decides the answer: a caller without the edit right gets the
// delegation's refusal even when the id is bad too. On a refusal `id` stays 0, so callers must
// look at `refusal` first.
DeleteRouteID deleteRouteID(const http::Request& r) {
    if (r.method != "DELETE" && r.method != "POST") return {.refusal = methodNotAllowedReply("DELETE, POST")};
    if (auto refused = delegationRefusal(r, "edit")) return {.refusal = std::move(refused)};
    auto id = queryInt(r, "id");
    if (!id) return {.refusal = Reply::jsonError(400, "Invalid id")};
    return {.id = *id, .refusal = std::nullopt};
}

}  // namespace actions

namespace {

// messageIds is a list even for one message: starring message 42 sends "action":"star" and
// "messageIds":[42].
nlohmann::json actMessagePayload(std::string_view action, std::string_view email, const std::vector<int64_t>& ids) {
    return {{"action", std::string(action)}, {"email", std::string(email)}, {"messageIds", ids}};
}

}  // namespace

Result<Reply> MessageActionHandler::ToggleStar(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::plainError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // The job takes a span over this vector, so it has to outlive the transaction, repeated runs
    // included.
    const std::vector<int64_t> ids{*id};
    std::optional<bool> starred;  // unset: no such message
    Status st = store::inOneTransaction(*db, [&]() -> Status {
        // The block may run again after a write conflict. A value left from the earlier run would
        // hide that the message has gone in the meantime.
        starred.reset();
        auto msg = store::GetMessage(*db, email, *id);
        if (!msg) return msg.error();
        // A missing message ends the transaction as a success with nothing written; the unset
        // `starred` produces the 404 further down.
        if (!*msg) return Status::Ok();
        // Read and write share the transaction, so the flip starts from the current state. An
        // unstarred message gives true, and that same value goes to the store, the job and the
        // glyph in the answer.
        starred = !(*msg)->IsStarred;
        if (Status changed = store::ToggleMessageStarred(*db, email, *id, *starred); !changed) return changed;
        return store::EnqueueOutbox(*db, email, store::kOpSetFlagged, std::span<const int64_t>(ids), *starred);
    });
    if (!st) {
        log::printf("[mailbox] {}: star message {}: {}", email, *id, st.error().message);
        return Reply::plainError(500, "Failed to update");
    }
    if (!starred) return Reply::plainError(404, "Message not found");
    // Sent after the transaction, so a listener that reloads on the event finds the new state.
    deps_.labelsChanged(email, actMessagePayload("star", email, ids));
    return Reply::html(std::string(*starred ? actions::kStarred : actions::kUnstarred));
}

Result<Reply> MessageActionHandler::ArchiveMessage(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::plainError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    const std::vector<int64_t> ids{*id};
    Status st = actions::changeWithJob(*db, email, store::kOpMoveToArchive, ids, false, [&]() -> Status {
        if (Status archived = store::ArchiveMessage(*db, email, *id); !archived) return archived;
        // Part of the same block, so a rerun repeats both steps. Only a write conflict comes back
        // from here as a failure; a missing label or another store error does not undo the
        // archiving.
        return actions::linkArchiveFolder(*db, email, ids);
    });
    if (!st) {
        log::printf("[mailbox] {}: archive message {}: {}", email, *id, st.error().message);
        return Reply::plainError(500, "Failed to archive");
    }
    deps_.labelsChanged(email, actMessagePayload("archive", email, ids));
    return Reply{};
}

Result<Reply> MessageActionHandler::DeleteMessageHandler(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::plainError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    const std::vector<int64_t> ids{*id};
    // Nothing is read beforehand, so unlike ToggleStar this handler has no 404 of its own for an
    // unknown id.
    if (Status st = actions::changeWithJob(*db, email, store::kOpMoveToTrash, ids, false,
                                           [&] { return store::DeleteMessage(*db, email, *id); });
        !st) {
        log::printf("[mailbox] {}: delete message {}: {}", email, *id, st.error().message);
        return Reply::plainError(500, "Failed to delete");
    }
    deps_.labelsChanged(email, actMessagePayload("delete", email, ids));
    return Reply{};
}

Result<Reply> MessageActionHandler::MarkRead(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::plainError(400, "Invalid ID");
    // A missing value, "1" or "TRUE" therefore marks the message unread. The same flag goes to the
    // store and to the job, so both sides get the same state.
    const bool read = r.query().get("read") == "true";
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    const std::vector<int64_t> ids{*id};
    if (Status st = actions::changeWithJob(*db, email, store::kOpSetSeen, ids, read,
                                           [&] { return store::MarkMessageRead(*db, email, *id, read); });
        !st) {
        log::printf("[mailbox] {}: mark message {}: {}", email, *id, st.error().message);
        return Reply::plainError(500, "Failed to update");
    }
    // The action is "mark_read" in both directions; the payload does not tell listeners which one
    // it was.
    deps_.labelsChanged(email, actMessagePayload("mark_read", email, ids));
    return Reply{};
}

}  // namespace qv::web
