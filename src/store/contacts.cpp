#include "store/contacts.hpp"

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"

namespace qv::store {

Result<int64_t> CreateContact(sql::Pool& db, std::string_view owner, std::string_view contactEmail,
                              std::string_view name, std::string_view company, std::string_view phone,
                              std::string_view notes) {
    auto res = db.exec(
        "INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES (?, ?, ?, ?, ?, ?)",
        owner, contactEmail, name, company, phone, notes);
    if (!res) return res.error();
    return res->lastInsertId;
}

Result<std::vector<Contact>> GetContactAutocomplete(sql::Pool& db, std::string_view owner, std::string_view text,
                                                    int64_t limit) {
    const std::string pattern = "%" + std::string(text) + "%";
    auto rows = db.query(
        "SELECT id, email, contact_email, COALESCE(contact_name, ''), COALESCE(company, ''), COALESCE(phone, ''), "
        "COALESCE(notes, ''), COALESCE(is_user, 0) FROM contacts "
        "WHERE email = ? AND (contact_email LIKE ? OR contact_name LIKE ?) ORDER BY contact_name ASC LIMIT ?",
        owner, pattern, pattern, limit);
    if (!rows) return rows.error();
    std::vector<Contact> out;
    Status st = rows->each([&](const sql::Rows& r) {
        Contact c;
        if (Status rs = r.scan(c.ID, c.Email, c.ContactEmail, c.ContactName, c.Company, c.Phone, c.Notes, c.IsUser);
            !rs)
            return rs;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

nlohmann::ordered_json toJSON(const ContactLabel& l) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.ID;
    j["email"] = l.Email;
    j["name"] = l.Name;
    j["slug"] = l.Slug;
    j["color"] = l.Color;
    j["contact_count"] = l.ContactCount;
    return j;
}

nlohmann::ordered_json toJSON(const Contact& c) {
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

}  // namespace qv::store
