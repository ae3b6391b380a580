// The address book (`contacts`): the writes compose makes for the people it sends to, and the
// lookup behind recipient suggestions.
//
// Plain functions on the caller's pool and thread, single statements, no locks and no
// transactions. Store errors come back unchanged (a duplicate contact is the database's
// unique-key error: "UNIQUE constraint failed" on SQLite, "Duplicate" on MariaDB/MySQL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct ContactLabel {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string Slug;
    std::string Color;
    int64_t ContactCount = 0;
};

struct Contact {
    int64_t ID = 0;
    std::string Email;  // the owner
    std::string ContactEmail;
    std::string ContactName;
    std::string Company;
    std::string Phone;
    std::string Notes;
    bool IsUser = false;
    std::vector<ContactLabel> Labels;
};

// A new contact of owner; the address is kept as given. Every text column is written, empty
// when not given. The new id, or the unique-key error when owner already has that address.
Result<int64_t> CreateContact(sql::Pool& db, std::string_view owner, std::string_view contactEmail,
                              std::string_view name, std::string_view company, std::string_view phone,
                              std::string_view notes);

// Up to limit of owner's contacts whose address or name contains text (LIKE, unescaped),
// ordered by name; without labels.
Result<std::vector<Contact>> GetContactAutocomplete(sql::Pool& db, std::string_view owner, std::string_view text,
                                                    int64_t limit);

// id, email, contact_email, contact_name, company, phone, notes, is_user, and labels when
// there are any.
nlohmann::ordered_json toJSON(const Contact& c);
nlohmann::ordered_json toJSON(const ContactLabel& l);

}  // namespace qv::store
