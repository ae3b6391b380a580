/*
 * Lists, adds and deletes saved searches with one statement per call, each bound to the account's
 * email, so one account neither sees nor removes another's rows.
 */
#include "store/mail/saved_searches.hpp"

#include "sql/pool.hpp"

namespace qv::store {

Result<std::vector<SavedSearch>> GetSavedSearches(sql::Pool& db, std::string_view email) {
    auto rows = db.query("SELECT id, email, name, query FROM saved_searches WHERE email = ? ORDER BY id", email);
    if (!rows) return rows.error();
    std::vector<SavedSearch> out;
    Status st = rows->each([&](const sql::Rows& r) {
        SavedSearch s;
        // The targets must follow the SELECT's column order. A row that cannot be read fails the
        // whole call instead of being left out of the list.
        if (Status rs = r.scan(s.ID, s.Email, s.Name, s.Query); !rs) return rs;
        out.push_back(std::move(s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<int64_t> CreateSavedSearch(sql::Pool& db, std::string_view email, std::string_view name,
                                  std::string_view query) {
    auto res = db.exec("INSERT INTO saved_searches (email, name, query) VALUES (?, ?, ?)", email, name, query);
    if (!res) return res.error();
    return res->lastInsertId;
}

Status DeleteSavedSearch(sql::Pool& db, std::string_view email, int64_t id) {
    auto res = db.exec("DELETE FROM saved_searches WHERE email = ? AND id = ?", email, id);
    if (!res) return res.error();
    return Status::Ok();
}

}  // namespace qv::store
