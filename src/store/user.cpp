#include "store/user.hpp"

#include <nlohmann/json.hpp>

#include "store/json_forms.hpp"

namespace qv::store {

nlohmann::ordered_json toJSON(const User& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    j["is_admin"] = u.IsAdmin;
    j["last_sync_uid"] = u.LastSyncUID;
    j["backfill_complete"] = u.BackfillComplete;
    j["pwd_epoch"] = u.PwdEpoch;
    j["created_at"] = timeJSON(u.CreatedAt);
    j["updated_at"] = timeJSON(u.UpdatedAt);
    return j;
}

nlohmann::ordered_json toJSON(const MailboxCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mailbox"] = c.Mailbox;
    j["count"] = c.Count;
    return j;
}

nlohmann::ordered_json toJSON(const LabelCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["slug"] = c.Slug;
    j["name"] = c.Name;
    j["count"] = c.Count;
    return j;
}

}  // namespace qv::store
