// The address book (`contacts`, `contact_labels`, `contact_label_map`): contacts with their
// labels page by page, the lookup behind recipient suggestions, the labels with their counts,
// and the writes. Every operation acts on the owner's own rows only.
//
// An owner has one contact per address, letter case aside ("Ärger@x.org" and "ärger@x.org",
// "STRASSE@x" and "straße@x" are one address; "ecole@x" and "école@x", or "bob@x" and "bob@x ",
// are two): each row keeps its address's caseless key (util/caseless_key.hpp) beside it, unique
// per owner on both engines.
//
// Plain functions on the caller's pool and thread, no locks and no transactions. Store errors
// come back unchanged (a duplicate contact is the database's unique-key error, kind Duplicate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The widest address, label name and label colour the columns hold, in characters (callers
// refuse longer ones; names, companies and phones are cut instead, as below).
inline constexpr size_t kContactEmailChars = 255;
inline constexpr size_t kContactLabelNameChars = 255;
inline constexpr size_t kContactLabelColorChars = 7;
// The widest caseless key of an address, in bytes, that the key column holds beside its owner
// in one index; only an address of rare symbols near the character limit comes close.
inline constexpr size_t kContactKeyBytes = 2040;

// "Email too long (max 255)" for an address wider than its column, or whose caseless key is
// wider than the key column; none when the address fits.
std::optional<std::string> contactAddressTooLong(std::string_view contactEmail);

// A new contact of owner; the address is kept as given, with its caseless key. Every text column
// is written, empty when not given; name and company are cut to 255 characters and phone to 50
// on a character boundary, as the MariaDB/MySQL columns hold (the same on SQLite). The new id,
// or the unique-key error when owner already has that address but for letter case. An address
// that does not fit (contactAddressTooLong) is the caller's to refuse.
Result<int64_t> CreateContact(sql::Pool& db, std::string_view owner, std::string_view contactEmail,
                              std::string_view name, std::string_view company, std::string_view phone,
                              std::string_view notes);

// The page (from 1) of owner's contacts whose address, name or company contains search (LIKE,
// unescaped; all when empty) or whose address is search but for letter case, by name, each with its labels (one query
// for the whole page), and the number of all matching contacts. A labelID other than 0 keeps the contacts carrying it.
struct ContactPage {
    std::vector<Contact> Contacts;
    int64_t Total = 0;
};
Result<ContactPage> GetContacts(sql::Pool& db, std::string_view owner, std::string_view search, int64_t page,
                                int64_t pageSize, int64_t labelID = 0);

// owner's labels by name, each with the number of contacts carrying it.
Result<std::vector<ContactLabel>> GetContactLabels(sql::Pool& db, std::string_view owner);
// The contact's labels by name (ContactCount 0).
Result<std::vector<ContactLabel>> GetContactLabelsForContact(sql::Pool& db, int64_t contactID);

// Replace all five texts of owner's contact id (empty ones too, cut as CreateContact cuts) and
// the address's key; "contact not found" (kind NotFound) and nothing changed for another's, the
// unique-key error when owner has another contact of that address but for letter case. A
// contact left without a key (FillContactKeys) stays so while its address stays as it is.
Status UpdateContact(sql::Pool& db, std::string_view owner, int64_t id, std::string_view contactEmail,
                     std::string_view name, std::string_view company, std::string_view phone, std::string_view notes);
// owner's contact id with its label links; "contact not found" (NotFound) for another's.
Status DeleteContact(sql::Pool& db, std::string_view owner, int64_t id);

// A new label of owner; the unique-key error when owner has one with that slug.
Result<int64_t> CreateContactLabel(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view slug,
                                   std::string_view color);
// owner's label id, gone from every contact; "label not found" (NotFound) for another's.
Status DeleteContactLabel(sql::Pool& db, std::string_view owner, int64_t id);
// Links owner's label to owner's contact (an existing link stays as it is), or unlinks them;
// "contact or label not found" (NotFound) and nothing changed when either is not owner's.
Status AddLabelToContact(sql::Pool& db, std::string_view owner, int64_t contactID, int64_t labelID);
Status RemoveLabelFromContact(sql::Pool& db, std::string_view owner, int64_t contactID, int64_t labelID);

// Up to limit of owner's contacts whose address or name contains text (LIKE, unescaped) or whose
// address is text but for letter case, ordered by name; without labels.
Result<std::vector<Contact>> GetContactAutocomplete(sql::Pool& db, std::string_view owner, std::string_view text,
                                                    int64_t limit);

// Gives every contact without a caseless key its key, oldest first, in one transaction. A
// contact whose key an older contact of the same owner holds already (two addresses that differ
// only in letter case, which stores kept apart before) keeps none: no row is lost or changed,
// and the pair stays as it was. On MariaDB/MySQL the unique index on the address's collation
// goes afterwards. Runs once, on upgrade; a second run finds only the keyless ones again.
struct ContactKeyFill {
    int64_t Keyed = 0;    // contacts given their key
    int64_t Keyless = 0;  // contacts left without one
};
Result<ContactKeyFill> FillContactKeys(sql::Pool& db);

}  // namespace qv::store
