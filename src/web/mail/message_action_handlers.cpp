#include "web/mail/message_action_handlers.hpp"

#include <limits>
#include <nlohmann/json.hpp>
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

void writeErrorJSON(http::ResponseWriter& w, std::string_view message, int status) { writeJSONError(w, status, message); }

void linkArchiveFolder(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    for (std::string_view slug : {std::string_view("archive"), std::string_view("archives")}) {
        auto label = store::GetLabelBySlug(db, email, slug);
        if (!label) {
            log::printf("[mailbox] {}: archive folder label: {}", email, label.error().message);
            return;
        }
        if (!*label) continue;
        if (Status st = store::BulkAddLabel(db, email, ids, (*label)->ID); !st)
            log::printf("[mailbox] {}: link archived messages to {}: {}", email, slug, st.error().message);
        return;
    }
}

std::optional<int64_t> deleteRouteID(const http::Request& r, http::ResponseWriter& w) {
    if (r.method != "DELETE" && r.method != "POST") {
        w.header().set("Allow", "DELETE, POST");
        http::methodNotAllowed(w);
        return std::nullopt;
    }
    if (!requireDelegationPerm(r, w, "edit")) return std::nullopt;
    auto id = queryID(r, "id");
    if (!id) writeErrorJSON(w, "Invalid id", 400);
    return id;
}

}  // namespace actions

namespace {

using actions::writeErrorJSON;

nlohmann::json actMessagePayload(std::string_view action, std::string_view email, const std::vector<int64_t>& ids) {
    return {{"action", std::string(action)}, {"email", std::string(email)}, {"messageIds", ids}};
}

}  // namespace

void MessageActionHandler::ToggleStar(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return http::writeError(w, "Invalid ID", 400);
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto msg = store::GetMessage(*db, email, *id);
    if (!msg || !*msg) return http::writeError(w, "Message not found", 404);
    const bool starred = !(*msg)->IsStarred;
    if (!store::ToggleMessageStarred(*db, email, *id, starred)) return http::writeError(w, "Failed to update", 500);
    const std::vector<int64_t> ids{*id};
    (void)store::EnqueueOutbox(*db, email, store::kOpSetFlagged, std::span<const int64_t>(ids), starred);
    deps_.labelsChanged(email, actMessagePayload("star", email, ids));
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write(starred ? actions::kStarred : actions::kUnstarred);
}

void MessageActionHandler::ArchiveMessage(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return http::writeError(w, "Invalid ID", 400);
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    if (!store::ArchiveMessage(*db, email, *id)) return http::writeError(w, "Failed to archive", 500);
    const std::vector<int64_t> ids{*id};
    actions::linkArchiveFolder(*db, email, ids);
    (void)store::EnqueueOutbox(*db, email, store::kOpMoveToArchive, std::span<const int64_t>(ids), false);
    deps_.labelsChanged(email, actMessagePayload("archive", email, ids));
    w.writeHeader(200);
}

void MessageActionHandler::DeleteMessageHandler(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return http::writeError(w, "Invalid ID", 400);
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    if (!store::DeleteMessage(*db, email, *id)) return http::writeError(w, "Failed to delete", 500);
    const std::vector<int64_t> ids{*id};
    (void)store::EnqueueOutbox(*db, email, store::kOpMoveToTrash, std::span<const int64_t>(ids), false);
    deps_.labelsChanged(email, actMessagePayload("delete", email, ids));
    w.writeHeader(200);
}

void MessageActionHandler::MarkRead(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return http::writeError(w, "Invalid ID", 400);
    const bool read = r.query().get("read") == "true";
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    if (!store::MarkMessageRead(*db, email, *id, read)) return http::writeError(w, "Failed to update", 500);
    const std::vector<int64_t> ids{*id};
    (void)store::EnqueueOutbox(*db, email, store::kOpSetSeen, std::span<const int64_t>(ids), read);
    deps_.labelsChanged(email, actMessagePayload("mark_read", email, ids));
    w.writeHeader(200);
}

}  // namespace qv::web
