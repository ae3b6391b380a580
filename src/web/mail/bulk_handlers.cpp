#include "web/mail/bulk_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "util/json.hpp"

namespace qv::web {

namespace {

struct BulkRequest {
    std::vector<int64_t> ids;
    bool isRead = true;
    std::optional<int64_t> labelID;
};

// The bulkRequest shape; nullopt when the value does not have it (unknown keys are ignored).
std::optional<BulkRequest> parseBulkRequest(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    BulkRequest out;
    if (auto it = body.find("message_ids"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        out.ids.reserve(it->size());
        for (const auto& v : *it) {
            auto id = actions::jsonInt64(v);
            if (!id) return std::nullopt;
            out.ids.push_back(*id);
        }
    }
    if (auto it = body.find("is_read"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        out.isRead = it->get<bool>();
    }
    if (auto it = body.find("label_id"); it != body.end() && !it->is_null()) {
        auto id = actions::jsonInt64(*it);
        if (!id) return std::nullopt;
        out.labelID = *id;
    }
    return out;
}

}  // namespace

void BulkHandler::run(Op op, http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    nlohmann::json body;
    switch (actions::readJSONBodyMax(r, w, body, actions::kBulkBodyLimit)) {
        case actions::BodyRead::Ok: break;
        case actions::BodyRead::TooLarge: return;
        case actions::BodyRead::Invalid: return actions::writeErrorJSON(w, "Invalid request", 400);
    }
    auto req = parseBulkRequest(body);
    if (!req) return actions::writeErrorJSON(w, "Invalid request", 400);
    if (req->ids.empty()) return actions::writeErrorJSON(w, "No message IDs provided", 400);
    const bool labelOp = op == Op::AddLabel || op == Op::RemoveLabel;
    if (labelOp && (!req->labelID || *req->labelID == 0)) return actions::writeErrorJSON(w, "label_id is required", 400);

    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    const std::span<const int64_t> ids(req->ids);
    Status st;
    std::string_view failText, jobOp, action, countKey = "updated";
    bool jobBool = false;
    switch (op) {
        case Op::Archive:
            st = store::BulkArchiveMessages(*db, email, ids);
            failText = "Failed to archive: ", jobOp = store::kOpMoveToArchive, action = "archive", countKey = "archived";
            break;
        case Op::Delete:
            st = store::BulkDeleteMessages(*db, email, ids);
            failText = "Failed to delete: ", jobOp = store::kOpMoveToTrash, action = "delete", countKey = "deleted";
            break;
        case Op::Read:
            st = store::BulkMarkRead(*db, email, ids, req->isRead);
            failText = "Failed to mark read: ", jobOp = store::kOpSetSeen, action = "mark_read";
            jobBool = req->isRead;
            break;
        case Op::AddLabel:
            st = store::BulkAddLabel(*db, email, ids, *req->labelID);
            failText = "Failed to add label: ", action = "label_add";
            break;
        case Op::RemoveLabel:
            st = store::BulkRemoveLabel(*db, email, ids, *req->labelID);
            failText = "Failed to remove label: ", action = "label_remove";
            break;
    }
    if (!st) return actions::writeErrorJSON(w, std::string(failText) + st.error().message, 500);
    // The count says what changed: other accounts' ids, unknown ids and a foreign label change nothing.
    auto changed = store::CountOwnedMessageIDs(*db, email, ids, labelOp ? req->labelID : std::nullopt);
    if (!changed) return actions::writeErrorJSON(w, std::string(failText) + changed.error().message, 500);
    if (op == Op::Archive) actions::linkArchiveFolder(*db, email, ids);
    if (!jobOp.empty()) (void)store::EnqueueOutbox(*db, email, jobOp, ids, jobBool);
    deps_.labelsChanged(email, {{"action", std::string(action)}, {"email", email}, {"messageIds", req->ids}});
    nlohmann::ordered_json answer;
    answer["success"] = true;
    answer[std::string(countKey)] = *changed;
    http::writeJSON(w, 200, answer);
}

void BulkHandler::Archive(http::Request& r, http::ResponseWriter& w) const { run(Op::Archive, r, w); }
void BulkHandler::Delete(http::Request& r, http::ResponseWriter& w) const { run(Op::Delete, r, w); }
void BulkHandler::MarkRead(http::Request& r, http::ResponseWriter& w) const { run(Op::Read, r, w); }
void BulkHandler::AddLabel(http::Request& r, http::ResponseWriter& w) const { run(Op::AddLabel, r, w); }
void BulkHandler::RemoveLabel(http::Request& r, http::ResponseWriter& w) const { run(Op::RemoveLabel, r, w); }

}  // namespace qv::web
