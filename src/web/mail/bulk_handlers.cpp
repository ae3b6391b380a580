/*
 * Runs the five bulk message actions through one shared routine. The public methods only choose an
 * Op; run checks the edit right, decodes and validates the body, and sets the texts, job name and
 * count key for that Op. One transaction then applies the change, counts the affected ids, links
 * the archive folder if needed and queues the write-back job. Listeners are notified and the reply
 * is built only after that transaction has succeeded.
 */
#include "web/mail/bulk_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "auth/context.hpp"
#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "util/json.hpp"

namespace qv::web {

namespace {

// The defaults stand for absent keys: without is_read the messages are marked read, and a labelID
// of 0 means that no label was given.
struct BulkRequest {
    std::vector<int64_t> ids;
    bool isRead = true;
    int64_t labelID = 0;
};

// The bulkRequest shape; nullopt when the value does not have it (unknown keys are ignored).
std::optional<BulkRequest> parseBulkRequest(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    Members m(body);
    BulkRequest out;
    // A missing message_ids becomes an empty list, so run can answer "No message IDs provided"
    // rather than the general "Invalid request".
    out.ids = m.ids("message_ids").value_or(std::vector<int64_t>{});
    out.isRead = m.flag("is_read", true);
    out.labelID = m.id("label_id");
    // Asked after the getters have run, so one test covers all three keys.
    if (!m.ok()) return std::nullopt;
    return out;
}

}  // namespace

Reply BulkHandler::run(Op op, http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    nlohmann::json body;
    if (BodyRead read = decodeJSONBody(r, body, actions::kBulkBodyLimit); read != BodyRead::Ok)
        return bodyRefusal(read);
    auto req = parseBulkRequest(body);
    if (!req) return Reply::jsonError(400, "Invalid request");
    if (req->ids.empty()) return Reply::jsonError(400, "No message IDs provided");
    const bool labelOp = op == Op::AddLabel || op == Op::RemoveLabel;
    if (labelOp && req->labelID == 0) return Reply::jsonError(400, "label_id is required");

    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // A view into req->ids, not a copy: req must stay alive and its list unchanged until the
    // transaction ends.
    const std::span<const int64_t> ids(req->ids);
    // An empty jobOp means that no write-back job is queued, which is how the two label cases
    // leave it. jobBool carries a value only for Read, where false marks the messages unread.
    std::string_view failText, jobOp, action, countKey = "updated";
    bool jobBool = false;
    switch (op) {
        case Op::Archive:
            failText = "Failed to archive", jobOp = store::kOpMoveToArchive, action = "archive", countKey = "archived";
            break;
        case Op::Delete:
            failText = "Failed to delete", jobOp = store::kOpMoveToTrash, action = "delete", countKey = "deleted";
            break;
        case Op::Read:
            failText = "Failed to mark read", jobOp = store::kOpSetSeen, action = "mark_read";
            jobBool = req->isRead;
            break;
        case Op::AddLabel:
            failText = "Failed to add label", action = "label_add";
            break;
        case Op::RemoveLabel:
            failText = "Failed to remove label", action = "label_remove";
            break;
    }
    // The change, the archive folder's links and the write-back job are stored together.
    auto changed = store::inOneTransaction(*db, [&]() -> Result<int64_t> {
        Status st;
        switch (op) {
            case Op::Archive:
                st = store::BulkArchiveMessages(*db, email, ids);
                break;
            case Op::Delete:
                st = store::BulkDeleteMessages(*db, email, ids);
                break;
            case Op::Read:
                st = store::BulkMarkRead(*db, email, ids, req->isRead);
                break;
            case Op::AddLabel:
                st = store::BulkAddLabel(*db, email, ids, req->labelID);
                break;
            case Op::RemoveLabel:
                st = store::BulkRemoveLabel(*db, email, ids, req->labelID);
                break;
        }
        // Returning an error from the lambda, here or in a later step, makes the whole transaction
        // fail, so no job is queued for a change that was not stored.
        if (!st) return st.error();
        // The count says what changed: other accounts' ids, unknown ids and a foreign label change nothing.
        auto count =
            store::CountOwnedMessageIDs(*db, email, ids, labelOp ? std::optional<int64_t>(req->labelID) : std::nullopt);
        if (!count) return count.error();
        if (op == Op::Archive)
            if (Status linked = actions::linkArchiveFolder(*db, email, ids); !linked) return linked.error();
        if (!jobOp.empty())
            if (Status queued = store::EnqueueOutbox(*db, email, jobOp, ids, jobBool); !queued) return queued.error();
        return count;
    });
    if (!changed) return serverFailure("[mail] bulk", changed.error(), failText);
    // Sent only after the transaction succeeded. The event lists the ids as received, while the
    // reply counts the owned ones: three ids with one from another account give three in
    // messageIds and 2 in the count.
    deps_.labelsChanged(email, {{"action", std::string(action)}, {"email", email}, {"messageIds", req->ids}});
    nlohmann::ordered_json answer;
    // ordered_json keeps insertion order, so archiving two messages answers
    // {"success":true,"archived":2}.
    answer["success"] = true;
    answer[std::string(countKey)] = *changed;
    return Reply::json(200, answer);
}

Result<Reply> BulkHandler::Archive(http::Request& r) const { return run(Op::Archive, r); }
Result<Reply> BulkHandler::Delete(http::Request& r) const { return run(Op::Delete, r); }
Result<Reply> BulkHandler::MarkRead(http::Request& r) const { return run(Op::Read, r); }
Result<Reply> BulkHandler::AddLabel(http::Request& r) const { return run(Op::AddLabel, r); }
Result<Reply> BulkHandler::RemoveLabel(http::Request& r) const { return run(Op::RemoveLabel, r); }

}  // namespace qv::web
