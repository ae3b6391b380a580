// The shared store records (accounts, their settings and counts, backups, contacts) as the JSON the
// API answers with. Member order is the wire order.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv::store {
struct Backup;
struct Contact;
struct ContactLabel;
struct LabelCount;
struct MailboxCount;
struct User;
struct UserSettings;
}  // namespace qv::store

namespace qv::web {

nlohmann::ordered_json toJSON(const store::User& u);
nlohmann::ordered_json toJSON(const store::MailboxCount& c);
nlohmann::ordered_json toJSON(const store::LabelCount& c);
nlohmann::ordered_json toJSON(const store::UserSettings& s);
// id, email, type, status, message_count, file_path, file_size, sha256, from_date and to_date
// (left out when absent), error (left out when empty), created_at, completed_at (left out when
// absent).
nlohmann::ordered_json toJSON(const store::Backup& b);
// id, email, contact_email, contact_name, company, phone, notes, is_user, and labels when
// there are any.
nlohmann::ordered_json toJSON(const store::Contact& c);
nlohmann::ordered_json toJSON(const store::ContactLabel& l);

}  // namespace qv::web
