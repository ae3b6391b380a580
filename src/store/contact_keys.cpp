// The caseless keys of contacts written before the key column: FillContactKeys (store/contacts.hpp).
#include <string>
#include <vector>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/tx.hpp"
#include "store/contacts.hpp"
#include "store/exec_status.hpp"
#include "util/caseless_key.hpp"

namespace qv::store {

namespace {

struct KeylessContact {
    int64_t id = 0;
    std::string address;
};

Result<std::vector<KeylessContact>> keylessContacts(sql::Tx& tx) {
    auto rows = tx.query("SELECT id, contact_email FROM contacts WHERE contact_email_key IS NULL ORDER BY id");
    if (!rows) return rows.error();
    std::vector<KeylessContact> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        KeylessContact c;
        if (Status s = r.scan(c.id, c.address); !s) return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

Result<ContactKeyFill> FillContactKeys(sql::Pool& db) {
    auto filled = sql::withTx(db, [](sql::Tx& tx) -> Result<ContactKeyFill> {
        auto keyless = keylessContacts(tx);
        if (!keyless) return keyless.error().wrap("read contacts");
        ContactKeyFill out;
        // Oldest first: the unique index itself tells the later of two same addresses, as the
        // engine compares owners, and refusing it undoes that one statement only.
        for (const KeylessContact& c : *keyless) {
            const std::string key = text::caselessKey(c.address);
            if (key.size() > kContactKeyBytes) {
                ++out.Keyless;
                continue;
            }
            auto res = tx.exec("UPDATE contacts SET contact_email_key = ? WHERE id = ?", key, c.id);
            if (res) ++out.Keyed;
            else if (res.error().is(sql::kDuplicate)) ++out.Keyless;
            else return res.error().wrap("key contact");
        }
        return out;
    });
    if (!filled) return filled.error();
    // MariaDB/MySQL: the key decides now; the index on the address's collation would still
    // refuse what the key lets through, and differently from SQLite.
    if (!detail::onSQLite(db))
        if (auto r = db.exec("ALTER TABLE contacts DROP INDEX IF EXISTS idx_contact_owner_email"); !r)
            return r.error().wrap("drop the address index");
    return filled;
}

}  // namespace qv::store
