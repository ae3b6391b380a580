#include "web/records_json.hpp"

#include <nlohmann/json.hpp>

#include "store/backups.hpp"
#include "store/contacts.hpp"
#include "store/json_forms.hpp"
#include "store/user.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web {

nlohmann::ordered_json toJSON(const store::User& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    j["is_admin"] = u.IsAdmin;
    j["last_sync_uid"] = u.LastSyncUID;
    j["backfill_complete"] = u.BackfillComplete;
    j["pwd_epoch"] = u.PwdEpoch;
    j["created_at"] = store::timeJSON(u.CreatedAt);
    j["updated_at"] = store::timeJSON(u.UpdatedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::MailboxCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mailbox"] = c.Mailbox;
    j["count"] = c.Count;
    return j;
}

nlohmann::ordered_json toJSON(const store::LabelCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["slug"] = c.Slug;
    j["name"] = c.Name;
    j["count"] = c.Count;
    return j;
}

nlohmann::ordered_json toJSON(const store::UserSettings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = s.Email;
    j["dark_mode"] = s.DarkMode;
    j["signature"] = s.Signature;
    j["calendar_new_tab"] = s.CalendarNewTab;
    j["contacts_new_tab"] = s.ContactsNewTab;
    j["notifications_enabled"] = s.NotificationsEnabled;
    j["chat_sound"] = s.ChatSound;
    j["chat_upload_types"] = s.ChatUploadTypes;
    j["chat_notify_scope"] = s.ChatNotifyScope;
    j["sort_order"] = s.SortOrder;
    return j;
}

nlohmann::ordered_json toJSON(const store::Backup& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = b.ID;
    j["email"] = b.Email;
    j["type"] = b.Type;
    j["status"] = b.Status;
    j["message_count"] = b.MessageCount;
    j["file_path"] = b.FilePath;
    j["file_size"] = b.FileSize;
    j["sha256"] = b.SHA256;
    if (b.FromDate) j["from_date"] = store::timeJSON(*b.FromDate);
    if (b.ToDate) j["to_date"] = store::timeJSON(*b.ToDate);
    if (!b.Error.empty()) j["error"] = b.Error;
    j["created_at"] = store::timeJSON(b.CreatedAt);
    if (b.CompletedAt) j["completed_at"] = store::timeJSON(*b.CompletedAt);
    return j;
}

nlohmann::ordered_json toJSON(const store::ContactLabel& l) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.ID;
    j["email"] = l.Email;
    j["name"] = l.Name;
    j["slug"] = l.Slug;
    j["color"] = l.Color;
    j["contact_count"] = l.ContactCount;
    return j;
}

nlohmann::ordered_json toJSON(const store::Contact& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.ID;
    j["email"] = c.Email;
    j["contact_email"] = c.ContactEmail;
    j["contact_name"] = c.ContactName;
    j["company"] = c.Company;
    j["phone"] = c.Phone;
    j["notes"] = c.Notes;
    j["is_user"] = c.IsUser;
    if (!c.Labels.empty()) {
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        for (const auto& l : c.Labels) labels.push_back(toJSON(l));
        j["labels"] = std::move(labels);
    }
    return j;
}

}  // namespace qv::web
