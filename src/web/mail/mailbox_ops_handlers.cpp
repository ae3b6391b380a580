#include "web/mail/mailbox_ops_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "store/column_text.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/saved_searches.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::web {

namespace {

using actions::writeErrorJSON;

// null for no ids, as the pages expect.
nlohmann::json opsIDList(const std::vector<int64_t>& ids) {
    return ids.empty() ? nlohmann::json(nullptr) : nlohmann::json(ids);
}

nlohmann::json opsDeleteEvent(const std::string& email, const std::vector<int64_t>& ids) {
    return {{"action", "delete"}, {"email", email}, {"messageIds", opsIDList(ids)}};
}

std::string opsLabelParam(const http::Request& r) {
    std::string_view label = r.query().get("label");
    return label.empty() ? std::string("inbox") : std::string(label);
}

}  // namespace

void MailboxOpsHandler::MarkAllRead(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    const std::string label = opsLabelParam(r);
    const bool read = r.query().get("read") != "false";
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    // The messages this changes, read before the change: one write-back job carries them to the
    // server, whose \Seen flags would otherwise stay as they were.
    auto changing = store::GetLabelMessageIDsByRead(*db, email, label, !read);
    if (!changing && changing.error().is(store::kLabelNotFound)) return writeErrorJSON(w, "Label not found", 404);
    if (!changing) return writeErrorJSON(w, "Failed: " + changing.error().message, 500);
    if (Status st = store::MarkAllReadInLabel(*db, email, label, read); !st)
        return writeErrorJSON(w, "Failed: " + st.error().message, 500);
    if (!changing->empty())
        if (Status st = store::EnqueueOutbox(*db, email, store::kOpSetSeen, std::span<const int64_t>(*changing), read); !st)
            log::printf("[mailbox-ops] {}: queue mark-all-read for the server: {}", email, st.error().message);
    deps_.labelsChanged(email, {{"action", "mark_read"}, {"email", email}, {"label", label}});
    http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
}

void MailboxOpsHandler::EmptyTrash(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto ids = store::EmptyTrash(*db, email);
    if (!ids) return writeErrorJSON(w, "Failed to empty trash: " + ids.error().message, 500);
    log::printf("[mailbox-ops] {}: emptied trash, deleted {} messages from DB", email, ids->size());
    (void)store::EnqueueOutbox(*db, email, store::kOpEmptyTrash, std::nullopt, false);
    deps_.labelsChanged(email, opsDeleteEvent(email, *ids));
    nlohmann::ordered_json answer;
    answer["deleted"] = ids->size();
    answer["success"] = true;
    http::writeJSON(w, 200, answer);
}

void MailboxOpsHandler::MoveSpamToTrash(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto ids = store::GetSpamMessageIDs(*db, email);
    if (!ids) return writeErrorJSON(w, "Failed to get spam messages: " + ids.error().message, 500);
    nlohmann::ordered_json answer;
    answer["moved"] = ids->size();
    answer["success"] = true;
    if (ids->empty()) return http::writeJSON(w, 200, answer);
    if (Status st = store::BulkDeleteMessages(*db, email, *ids); !st)
        return writeErrorJSON(w, "Failed to move spam to trash: " + st.error().message, 500);
    log::printf("[mailbox-ops] {}: moved {} spam messages to trash in DB", email, ids->size());
    (void)store::EnqueueOutbox(*db, email, store::kOpMoveToTrash, std::span<const int64_t>(*ids), false);
    deps_.labelsChanged(email, opsDeleteEvent(email, *ids));
    http::writeJSON(w, 200, answer);
}

void MailboxOpsHandler::DeleteMessageWithIMAP(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return writeErrorJSON(w, "Invalid ID", 400);
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    if (Status st = store::DeleteMessage(*db, email, *id); !st)
        return writeErrorJSON(w, "Failed to delete: " + st.error().message, 500);
    const std::vector<int64_t> ids{*id};
    (void)store::EnqueueOutbox(*db, email, store::kOpMoveToTrash, std::span<const int64_t>(ids), false);
    deps_.labelsChanged(email, opsDeleteEvent(email, ids));
    w.writeHeader(200);
}

void MailboxOpsHandler::GetAllMessageIDs(http::Request& r, http::ResponseWriter& w) const {
    auto ids = store::GetAllMessageIDsByLabel(*deps_.db(), auth::GetEmail(r), opsLabelParam(r));
    if (!ids) return writeErrorJSON(w, "Failed: " + ids.error().message, 500);
    nlohmann::ordered_json answer;
    answer["ids"] = opsIDList(*ids);
    answer["total"] = ids->size();
    http::writeJSON(w, 200, answer);
}

void MailboxOpsHandler::E2ESeedCount(http::Request& r, http::ResponseWriter& w) const {
    auto ids = store::GetE2ESeedMessageIDs(*deps_.db(), auth::GetEmail(r));
    if (!ids) return writeErrorJSON(w, "Failed: " + ids.error().message, 500);
    http::writeJSON(w, 200, nlohmann::ordered_json{{"count", ids->size()}});
}

void MailboxOpsHandler::PurgeE2ESeeds(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto ids = store::GetE2ESeedMessageIDs(*db, email);
    if (!ids) return writeErrorJSON(w, "Failed: " + ids.error().message, 500);
    if (!ids->empty()) {
        // The job deletes them on the IMAP server, then from the store.
        if (Status st = store::EnqueueOutbox(*db, email, store::kOpPurgeMessages, std::span<const int64_t>(*ids), false);
            !st)
            return writeErrorJSON(w, "Failed to queue purge: " + st.error().message, 500);
        log::printf("[mailbox-ops] {}: queued purge of {} E2E seeds", email, ids->size());
    }
    nlohmann::ordered_json answer;
    answer["purged"] = ids->size();
    answer["success"] = true;
    http::writeJSON(w, 200, answer);
}

void MailboxOpsHandler::ListSavedSearches(http::Request& r, http::ResponseWriter& w) const {
    auto rows = store::GetSavedSearches(*deps_.db(), auth::GetEmail(r));
    if (!rows) return writeErrorJSON(w, "Failed to load saved searches", 500);
    nlohmann::ordered_json list = nullptr;
    for (const store::SavedSearch& s : *rows) list.push_back(store::toJSON(s));
    http::writeJSON(w, 200, list);
}

void MailboxOpsHandler::CreateSavedSearch(http::Request& r, http::ResponseWriter& w) const {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        return http::methodNotAllowed(w);
    }
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    nlohmann::json body;
    switch (actions::readJSONBodyMax(r, w, body, actions::kFormBodyLimit)) {
        case actions::BodyRead::Ok: break;
        case actions::BodyRead::TooLarge: return;
        case actions::BodyRead::Invalid: return writeErrorJSON(w, "Invalid request", 400);
    }
    if (!body.is_object()) return writeErrorJSON(w, "Invalid request", 400);
    std::string name, query;
    for (auto [key, out] : {std::pair{"name", &name}, std::pair{"query", &query}}) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) return writeErrorJSON(w, "Invalid request", 400);
        *out = it->get<std::string>();
    }
    if (name.empty() || query.empty()) return writeErrorJSON(w, "Name and query required", 400);
    for (auto over : {store::tooLongFor("Name", name, store::kSavedSearchNameChars),
                      store::tooLongFor("Query", query, store::kSavedSearchQueryChars)})
        if (over) return writeErrorJSON(w, *over, 400);
    auto id = store::CreateSavedSearch(*deps_.db(), auth::GetEmail(r), name, query);
    if (!id) return writeErrorJSON(w, "Failed to create saved search: " + id.error().message, 500);
    nlohmann::ordered_json answer;
    answer["id"] = *id;
    answer["name"] = name;
    answer["query"] = query;
    http::writeJSON(w, 201, answer);
}

void MailboxOpsHandler::DeleteSavedSearch(http::Request& r, http::ResponseWriter& w) const {
    auto id = actions::deleteRouteID(r, w);
    if (!id) return;
    if (Status st = store::DeleteSavedSearch(*deps_.db(), auth::GetEmail(r), *id); !st)
        return writeErrorJSON(w, "Failed to delete", 500);
    http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
}

}  // namespace qv::web
