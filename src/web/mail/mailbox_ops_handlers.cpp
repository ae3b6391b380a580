/*
 * Changes a mailbox in bulk, lists and counts message ids, and keeps the account's saved searches.
 * Handlers that mark, trash or empty messages share one path: delegationRefusal first, then
 * actions::changeWithJob with the store change and the job that carries it to the IMAP server,
 * then deps_.labelsChanged, then the JSON answer. A failed change returns before labelsChanged, so
 * open pages hear only of changes the store accepted. The E2E purge differs: it only queues a job
 * and announces nothing. The account is the one auth::GetEmail gives for the request.
 */
#include "web/mail/mailbox_ops_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/saved_searches.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/mail/mail_records_json.hpp"

namespace qv::web {

namespace {

// null for no ids, as the pages expect.
nlohmann::json opsIDList(const std::vector<int64_t>& ids) {
    // Without the test an empty vector would serialise as [] and not null; ids 4 and 9 give [4,9].
    return ids.empty() ? nlohmann::json(nullptr) : nlohmann::json(ids);
}

// Shared by emptying the trash, trashing spam and deleting one message, so listeners see "delete"
// for a move to trash as well. messageIds is null when the trash was already empty.
nlohmann::json opsDeleteEvent(const std::string& email, const std::vector<int64_t>& ids) {
    return {{"action", "delete"}, {"email", email}, {"messageIds", opsIDList(ids)}};
}

// A missing label and an empty one both mean "inbox".
std::string opsLabelParam(const http::Request& r) {
    std::string_view label = r.query().get("label");
    return label.empty() ? std::string("inbox") : std::string(label);
}

}  // namespace

Result<Reply> MailboxOpsHandler::MarkAllRead(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    const std::string label = opsLabelParam(r);
    // Only the exact text "false" marks as unread; a missing parameter or any other value marks as
    // read.
    const bool read = r.query().get("read") != "false";
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // The messages this changes, read with the change: one write-back job carries them to the
    // server, whose \Seen flags would otherwise stay as they were.
    Status st = store::inOneTransaction(*db, [&]() -> Status {
        // Selects by the opposite state: with read=true it fetches the ids still unread, so the
        // job names just the messages that will really change.
        auto changing = store::GetLabelMessageIDsByRead(*db, email, label, !read);
        if (!changing) return changing.error();
        // Nothing to change counts as success: no job is queued, yet the request still reaches
        // labelsChanged and answers 200.
        if (changing->empty()) return Status::Ok();
        return actions::changeWithJob(*db, email, store::kOpSetSeen, std::span<const int64_t>(*changing), read,
                                      [&] { return store::MarkAllReadInLabel(*db, email, label, read); });
    });
    // Must come before the general failure check, which would otherwise turn an unknown label into
    // a server error.
    if (!st && st.error().is(store::kLabelNotFound)) return Reply::jsonError(404, "Label not found");
    if (!st) return serverFailure("[mail] MarkAllRead", st.error());
    deps_.labelsChanged(email, {{"action", "mark_read"}, {"email", email}, {"label", label}});
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

Result<Reply> MailboxOpsHandler::EmptyTrash(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    std::vector<int64_t> ids;
    // The job carries no id list (nullopt), because the ids are known only once store::EmptyTrash
    // has run inside the callback. They are moved out to the outer vector, which the log line, the
    // event and the count read after success.
    Status st = actions::changeWithJob(*db, email, store::kOpEmptyTrash, std::nullopt, false, [&]() -> Status {
        auto deleted = store::EmptyTrash(*db, email);
        if (!deleted) return deleted.error();
        ids = std::move(*deleted);
        return Status::Ok();
    });
    if (!st) return serverFailure("[mail] EmptyTrash", st.error(), "Failed to empty trash");
    log::printf("[mailbox-ops] {}: emptied trash, deleted {} messages from DB", email, ids.size());
    deps_.labelsChanged(email, opsDeleteEvent(email, ids));
    nlohmann::ordered_json answer;
    answer["deleted"] = ids.size();
    answer["success"] = true;
    return Reply::json(200, answer);
}

Result<Reply> MailboxOpsHandler::MoveSpamToTrash(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // This one list feeds the job, the store change, the event and the count, so all four agree; a
    // message that becomes spam after this read is not included.
    auto ids = store::GetSpamMessageIDs(*db, email);
    if (!ids) return serverFailure("[mail] MoveSpamToTrash", ids.error(), "Failed to get spam messages");
    nlohmann::ordered_json answer;
    answer["moved"] = ids->size();
    answer["success"] = true;
    // With no spam the answer is moved 0, and neither a job nor an event is produced.
    if (ids->empty()) return Reply::json(200, answer);
    if (Status st = actions::changeWithJob(*db, email, store::kOpMoveToTrash, std::span<const int64_t>(*ids), false,
                                           [&] { return store::BulkDeleteMessages(*db, email, *ids); });
        !st)
        return serverFailure("[mail] MoveSpamToTrash", st.error(), "Failed to move spam to trash");
    log::printf("[mailbox-ops] {}: moved {} spam messages to trash in DB", email, ids->size());
    deps_.labelsChanged(email, opsDeleteEvent(email, *ids));
    return Reply::json(200, answer);
}

Result<Reply> MailboxOpsHandler::DeleteMessageWithIMAP(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // A one-element list lets a single deletion use the same job and event shape as the bulk ones.
    const std::vector<int64_t> ids{*id};
    if (Status st = actions::changeWithJob(*db, email, store::kOpMoveToTrash, ids, false,
                                           [&] { return store::DeleteMessage(*db, email, *id); });
        !st)
        return serverFailure("[mail] DeleteMessageWithIMAP", st.error(), "Failed to delete");
    deps_.labelsChanged(email, opsDeleteEvent(email, ids));
    return Reply{};
}

Result<Reply> MailboxOpsHandler::GetAllMessageIDs(http::Request& r) const {
    auto ids = store::GetAllMessageIDsByLabel(*deps_.db(), auth::GetEmail(r), opsLabelParam(r));
    if (!ids) return serverFailure("[mail] GetAllMessageIDs", ids.error());
    nlohmann::ordered_json answer;
    // For an empty label ids is null while total is 0, so callers must not expect an array.
    answer["ids"] = opsIDList(*ids);
    answer["total"] = ids->size();
    return Reply::json(200, answer);
}

Result<Reply> MailboxOpsHandler::E2ESeedCount(http::Request& r) const {
    // The same query as PurgeE2ESeeds uses, so the count is what a purge at this moment would
    // queue.
    auto ids = store::GetE2ESeedMessageIDs(*deps_.db(), auth::GetEmail(r));
    if (!ids) return serverFailure("[mail] E2ESeedCount", ids.error());
    return Reply::json(200, nlohmann::ordered_json{{"count", ids->size()}});
}

Result<Reply> MailboxOpsHandler::PurgeE2ESeeds(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto ids = store::GetE2ESeedMessageIDs(*db, email);
    if (!ids) return serverFailure("[mail] PurgeE2ESeeds", ids.error());
    if (!ids->empty()) {
        // The job deletes them on the IMAP server, then from the store.
        if (Status st =
                store::EnqueueOutbox(*db, email, store::kOpPurgeMessages, std::span<const int64_t>(*ids), false);
            !st)
            return serverFailure("[mail] PurgeE2ESeeds", st.error(), "Failed to queue purge");
        log::printf("[mailbox-ops] {}: queued purge of {} E2E seeds", email, ids->size());
    }
    nlohmann::ordered_json answer;
    // Counts the messages queued, not yet deleted: the rows stay in the store until the job has
    // run, so a count taken before then still includes them.
    answer["purged"] = ids->size();
    answer["success"] = true;
    return Reply::json(200, answer);
}

Result<Reply> MailboxOpsHandler::ListSavedSearches(http::Request& r) const {
    auto rows = store::GetSavedSearches(*deps_.db(), auth::GetEmail(r));
    if (!rows) return Reply::jsonError(500, "Failed to load saved searches");
    // Starts as null and becomes an array at the first push_back, so an account without saved
    // searches gets null, not [].
    nlohmann::ordered_json list = nullptr;
    for (const store::SavedSearch& s : *rows) list.push_back(web::toJSON(s));
    return Reply::json(200, list);
}

Result<Reply> MailboxOpsHandler::CreateSavedSearch(http::Request& r) const {
    if (r.method != "POST") return methodNotAllowedReply("POST");
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    ObjectBody body = readObjectBody(r, actions::kFormBodyLimit);
    Members m(body.value);
    const std::string name = m.textOr("name"), query = m.textOr("query");
    // Checks both the body's status and the member reads before either text is used, so a
    // malformed body gets its own refusal and not "Name and query required".
    if (!body.ok() || !m.ok()) return bodyRefusal(body.status);
    if (name.empty() || query.empty()) return Reply::jsonError(400, "Name and query required");
    // Both limits are evaluated up front and the first one exceeded is reported, so a request with
    // both texts too long hears about the name.
    for (auto over : {store::tooLongFor("Name", name, store::kSavedSearchNameChars),
                      store::tooLongFor("Query", query, store::kSavedSearchQueryChars)})
        if (over) return Reply::jsonError(400, *over);
    auto id = store::CreateSavedSearch(*deps_.db(), auth::GetEmail(r), name, query);
    if (!id) return serverFailure("[mail] CreateSavedSearch", id.error(), "Failed to create saved search");
    nlohmann::ordered_json answer;
    answer["id"] = *id;
    answer["name"] = name;
    answer["query"] = query;
    return Reply::json(201, answer);
}

Result<Reply> MailboxOpsHandler::DeleteSavedSearch(http::Request& r) const {
    // Yields either a refusal or the id from the route; target.id may be used only after the
    // refusal check. The account goes to the store along with the id.
    auto target = actions::deleteRouteID(r);
    if (target.refusal) return *target.refusal;
    if (Status st = store::DeleteSavedSearch(*deps_.db(), auth::GetEmail(r), target.id); !st)
        return Reply::jsonError(500, "Failed to delete");
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

}  // namespace qv::web
