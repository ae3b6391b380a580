/*
 * Reads the messages a view gained above a given id and turns the list rows into JSON objects.
 * MissedNewMail makes the store read and passes the rows one at a time to newMessagePayload, so
 * the payloads keep the order in which the store returned them.
 */
#include "web/mail/missed_mail.hpp"

#include <nlohmann/json.hpp>

#include "store/mail/message_lists.hpp"
#include "util/time.hpp"

namespace qv::web {

namespace {

// A message without a date gets an empty internalDate string, and one without labels gets an empty
// array, so both members are present in the object either way.
nlohmann::json newMessagePayload(const std::string& email, const store::MessageListItem& m) {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& l : m.Labels)
        labels.push_back({{"color", l.Color}, {"id", l.ID}, {"name", l.Name}, {"slug", l.Slug}});
    return {
        {"email", email},
        {"from", m.FromAddress},
        {"fromName", m.FromName},
        {"hasAttachments", m.HasAttachments},
        {"id", m.ID},
        {"internalDate", m.InternalDate ? formatRFC3339(*m.InternalDate) : std::string()},
        {"isArchived", m.IsArchived},
        {"isRead", m.IsRead},
        {"isSpam", m.IsSpam},
        {"isStarred", m.IsStarred},
        {"labels", std::move(labels)},
        {"subject", m.Subject},
    };
}

}  // namespace

Result<std::vector<nlohmann::json>> MissedNewMail(sql::Pool& db, const std::string& email, const std::string& view,
                                                  int64_t lastId, int64_t limit) {
    auto msgs = store::GetNewMessagesSince(db, email, view, lastId, limit);
    // Zero rows are not an error: they give an empty vector.
    if (!msgs) return msgs.error();
    std::vector<nlohmann::json> out;
    out.reserve(msgs->size());
    for (const auto& m : *msgs) out.push_back(newMessagePayload(email, m));
    return out;
}

}  // namespace qv::web
