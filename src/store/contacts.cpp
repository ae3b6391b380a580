#include "store/contacts.hpp"

#include <initializer_list>
#include <map>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/search_match.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "util/caseless_key.hpp"

namespace qv::store {

namespace {

// The MariaDB/MySQL widths (characters) of the free-text contact columns; longer texts are cut
// there and here alike, and invalid UTF-8 (which MariaDB/MySQL refuses) is replaced. The address
// is the contact's identity and is passed as given.
constexpr size_t kNameChars = 255, kCompanyChars = 255, kPhoneChars = 50;

constexpr const char* kContactColumns =
    "id, email, contact_email, COALESCE(contact_name, ''), COALESCE(company, ''), COALESCE(phone, ''), "
    "COALESCE(notes, ''), COALESCE(is_user, FALSE)";

Status scanContact(const sql::Rows& r, Contact& c) {
    return r.scan(c.ID, c.Email, c.ContactEmail, c.ContactName, c.Company, c.Phone, c.Notes, c.IsUser);
}

// The labels of each listed contact, by name, in one query.
Result<std::map<int64_t, std::vector<ContactLabel>>> labelsOf(sql::Pool& db, const std::vector<Contact>& contacts) {
    std::map<int64_t, std::vector<ContactLabel>> out;
    if (contacts.empty()) return out;
    std::string sql =
        "SELECT m.contact_id, l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1') FROM contact_label_map m "
        "JOIN contact_labels l ON l.id = m.label_id WHERE m.contact_id IN (";
    std::vector<sql::Value> args;
    for (size_t i = 0; i < contacts.size(); ++i) {
        sql += i ? ", ?" : "?";
        args.emplace_back(contacts[i].ID);
    }
    sql += ") ORDER BY l.name ASC, l.id ASC";
    auto rows = db.queryArgs(sql, args);
    if (!rows) return rows.error();
    Status st = rows->each([&](const sql::Rows& r) {
        int64_t contactID = 0;
        ContactLabel l;
        if (Status s = r.scan(contactID, l.ID, l.Email, l.Name, l.Slug, l.Color); !s) return s;
        out[contactID].push_back(std::move(l));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// The search condition over `columns` for text, or the address itself letter case aside (by its
// key, so that both engines find it alike whatever the script); appends its values to args.
std::string searchOrAddress(sql::Pool& db, std::initializer_list<std::string_view> columns, std::string_view text,
                            std::vector<sql::Value>& args) {
    std::string match = sql::searchAnyOf(db.dialect(), columns, "%" + std::string(text) + "%", args);
    args.emplace_back(text::caselessKey(text));
    return "(" + match + " OR contact_email_key = ?)";
}

}  // namespace

Result<ContactPage> GetContacts(sql::Pool& db, std::string_view owner, std::string_view search, int64_t page,
                                int64_t pageSize, int64_t labelID) {
    std::string where = " FROM contacts WHERE email = ?";
    std::vector<sql::Value> args{owner};
    if (labelID) {
        where += " AND id IN (SELECT contact_id FROM contact_label_map WHERE label_id = ?)";
        args.emplace_back(labelID);
    }
    if (!search.empty()) {
        where += " AND " + searchOrAddress(db, {"contact_email", "contact_name", "company"}, search, args);
    }
    ContactPage out;
    auto total = detail::queryCount(db, "SELECT COUNT(*)" + where, args);
    if (!total) return total.error();
    out.Total = *total;
    if (page < 1) page = 1;
    args.emplace_back(pageSize);
    args.emplace_back((page - 1) * pageSize);
    // The rows are read to the end before the label query, so a pool of one connection serves both.
    auto rows = db.queryArgs(
        std::string("SELECT ") + kContactColumns + where + " ORDER BY contact_name ASC, id ASC LIMIT ? OFFSET ?", args);
    if (!rows) return rows.error();
    Status st = rows->each([&](const sql::Rows& r) {
        Contact c;
        if (Status s = scanContact(r, c); !s) return s;
        out.Contacts.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    // A failed label read leaves the page without labels.
    if (auto labels = labelsOf(db, out.Contacts)) {
        for (auto& c : out.Contacts) {
            auto it = labels->find(c.ID);
            if (it != labels->end()) c.Labels = std::move(it->second);
        }
    }
    return out;
}

Result<std::vector<ContactLabel>> GetContactLabels(sql::Pool& db, std::string_view owner) {
    auto rows = db.query(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), "
        "(SELECT COUNT(*) FROM contact_label_map m WHERE m.label_id = l.id) FROM contact_labels l "
        "WHERE l.email = ? ORDER BY l.name ASC, l.id ASC",
        owner);
    if (!rows) return rows.error();
    std::vector<ContactLabel> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ContactLabel l;
        if (Status s = r.scan(l.ID, l.Email, l.Name, l.Slug, l.Color, l.ContactCount); !s) return s;
        out.push_back(std::move(l));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<ContactLabel>> GetContactLabelsForContact(sql::Pool& db, int64_t contactID) {
    Contact c;
    c.ID = contactID;
    auto labels = labelsOf(db, {c});
    if (!labels) return labels.error();
    auto it = labels->find(contactID);
    if (it == labels->end()) return std::vector<ContactLabel>{};
    return std::move(it->second);
}

namespace {

Error contactNotFound() { return Error("contact not found", ErrorKind::NotFound); }

// Whether owner has both the contact and the label.
Result<sql::Row> ownerContactAndLabel(sql::Pool& db, std::string_view owner, int64_t contactID, int64_t labelID) {
    return db.queryRow(
        "SELECT 1 FROM contacts c JOIN contact_labels l ON l.email = c.email WHERE c.id = ? AND l.id = ? AND "
        "c.email = ?",
        contactID, labelID, owner);
}

// The address's caseless key; an error for one the key column cannot hold, which callers refuse
// beforehand (contactAddressTooLong).
Result<std::string> addressKey(std::string_view contactEmail) {
    std::string key = text::caselessKey(contactEmail);
    if (key.size() > kContactKeyBytes) return Error("contact address too long for its key");
    return key;
}

}  // namespace

std::optional<std::string> contactAddressTooLong(std::string_view contactEmail) {
    if (auto over = tooLongFor("Email", contactEmail, kContactEmailChars)) return over;
    if (!addressKey(contactEmail)) return "Email too long (max " + std::to_string(kContactEmailChars) + ")";
    return std::nullopt;
}

Status UpdateContact(sql::Pool& db, std::string_view owner, int64_t id, std::string_view contactEmail,
                     std::string_view name, std::string_view company, std::string_view phone, std::string_view notes) {
    auto key = addressKey(contactEmail);
    if (!key) return key.error();
    auto row = db.queryRow("SELECT contact_email, contact_email_key IS NULL FROM contacts WHERE id = ? AND email = ?",
                           id, owner);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st;
    if (!found) return contactNotFound();
    std::string stored;
    bool keyless = false;
    if (Status s = row->scan(stored, keyless); !s) return s;
    // A contact left without a key beside an older one of the same address keeps none while its
    // address stays: its other texts stay editable.
    const sql::Value keyValue = keyless && stored == contactEmail ? sql::Value() : sql::Value(*key);
    auto res = db.exec(
        "UPDATE contacts SET contact_email = ?, contact_email_key = ?, contact_name = ?, company = ?, phone = ?, "
        "notes = ?, updated_at = NOW() WHERE id = ? AND email = ?",
        contactEmail, keyValue, columnText(name, kNameChars), columnText(company, kCompanyChars),
        columnText(phone, kPhoneChars), columnText(notes, 0), id, owner);
    return detail::changedOr(
        res, [&] { return db.queryRow("SELECT 1 FROM contacts WHERE id = ? AND email = ?", id, owner); },
        contactNotFound());
}

Status DeleteContact(sql::Pool& db, std::string_view owner, int64_t id) {
    auto res = db.exec("DELETE FROM contacts WHERE id = ? AND email = ?", id, owner);
    return detail::removedOr(res, contactNotFound());
}

Result<int64_t> CreateContactLabel(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view slug,
                                   std::string_view color) {
    auto res =
        db.exec("INSERT INTO contact_labels (email, name, slug, color) VALUES (?, ?, ?, ?)", owner, name, slug, color);
    if (!res) return res.error();
    return res->lastInsertId;
}

Status DeleteContactLabel(sql::Pool& db, std::string_view owner, int64_t id) {
    auto res = db.exec("DELETE FROM contact_labels WHERE id = ? AND email = ?", id, owner);
    return detail::removedOr(res, Error("label not found", ErrorKind::NotFound));
}

Status AddLabelToContact(sql::Pool& db, std::string_view owner, int64_t contactID, int64_t labelID) {
    auto res = db.exec(
        "INSERT IGNORE INTO contact_label_map (contact_id, label_id) SELECT c.id, l.id FROM contacts c "
        "JOIN contact_labels l ON l.email = c.email WHERE c.id = ? AND l.id = ? AND c.email = ?",
        contactID, labelID, owner);
    return detail::changedOr(
        res, [&] { return ownerContactAndLabel(db, owner, contactID, labelID); },
        Error("contact or label not found", ErrorKind::NotFound));
}

Status RemoveLabelFromContact(sql::Pool& db, std::string_view owner, int64_t contactID, int64_t labelID) {
    auto res = db.exec(
        "DELETE FROM contact_label_map WHERE contact_id = ? AND label_id = ? "
        "AND contact_id IN (SELECT id FROM contacts WHERE id = ? AND email = ?)",
        contactID, labelID, contactID, owner);
    return detail::changedOr(
        res, [&] { return ownerContactAndLabel(db, owner, contactID, labelID); },
        Error("contact or label not found", ErrorKind::NotFound));
}

Result<int64_t> CreateContact(sql::Pool& db, std::string_view owner, std::string_view contactEmail,
                              std::string_view name, std::string_view company, std::string_view phone,
                              std::string_view notes) {
    auto key = addressKey(contactEmail);
    if (!key) return key.error();
    auto res = db.exec(
        "INSERT INTO contacts (email, contact_email, contact_email_key, contact_name, company, phone, notes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        owner, contactEmail, *key, columnText(name, kNameChars), columnText(company, kCompanyChars),
        columnText(phone, kPhoneChars), columnText(notes, 0));
    if (!res) return res.error();
    return res->lastInsertId;
}

Result<std::vector<Contact>> GetContactAutocomplete(sql::Pool& db, std::string_view owner, std::string_view text,
                                                    int64_t limit) {
    std::vector<sql::Value> args{owner};
    const std::string match = searchOrAddress(db, {"contact_email", "contact_name"}, text, args);
    args.emplace_back(limit);
    auto rows = db.queryArgs(
        "SELECT id, email, contact_email, COALESCE(contact_name, ''), COALESCE(company, ''), COALESCE(phone, ''), "
        "COALESCE(notes, ''), COALESCE(is_user, 0) FROM contacts WHERE email = ? AND " +
            match + " ORDER BY contact_name ASC, id ASC LIMIT ?",
        args);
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

}  // namespace qv::store
