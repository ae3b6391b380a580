/*
 * Reads and changes an account's filter rules with one main statement per call. Reads return the
 * rules in the order of their sort number. Changes match id and account together, and a change
 * that reports no row goes through a shared check that tells a missing rule from one that already
 * had the given values.
 */
#include "store/mail/filter_rules.hpp"

#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

// Equal sort numbers fall back to the id, so the order is the same on each read. An account
// without rules gives an empty list, and a row that cannot be read fails the whole call instead of
// shortening the list.
Result<std::vector<Filter>> GetFilters(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT id, email, name, is_active, conditions, actions, sort_order FROM filters "
        "WHERE email = ? ORDER BY sort_order ASC, id ASC",
        email);
    if (!rows) return rows.error();
    std::vector<Filter> out;
    Status st = rows->each([&](const sql::Rows& r) {
        Filter f;
        if (Status rs = r.scan(f.ID, f.Email, f.Name, f.IsActive, f.Conditions, f.Actions, f.SortOrder); !rs) {
            return rs;
        }
        out.push_back(std::move(f));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Returns the id the database gave the new row. The two documents are bound as plain text, without
// parsing.
Result<int64_t> CreateFilter(sql::Pool& db, std::string_view email, std::string_view name, bool isActive,
                             std::string_view conditions, std::string_view actions, int sortOrder) {
    auto res = db.exec(
        "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, ?, ?, ?, ?)",
        email, name, isActive, conditions, actions, sortOrder);
    if (!res) return res.error();
    return res->lastInsertId;
}

namespace {

Error filterNotFound() { return Error("filter not found", ErrorKind::NotFound); }

// Success when the change touched the account's filter or the account has it unchanged.
Status filterChanged(sql::Pool& db, const Result<sql::ExecResult>& res, std::string_view email, int64_t id) {
    // An UPDATE that sets the values a row already has can report zero rows affected, so the count
    // alone does not prove the rule is missing; the SELECT settles it.
    return detail::changedOr(
        res, [&] { return db.queryRow("SELECT 1 FROM filters WHERE id = ? AND email = ?", id, email); },
        filterNotFound());
}

}  // namespace

// Replaces all editable fields at once, so the caller has to pass the unchanged ones too.
Status UpdateFilterForUser(sql::Pool& db, std::string_view email, int64_t id, std::string_view name, bool isActive,
                           std::string_view conditions, std::string_view actions, int sortOrder) {
    auto res = db.exec(
        "UPDATE filters SET name = ?, is_active = ?, conditions = ?, actions = ?, sort_order = ? "
        "WHERE id = ? AND email = ?",
        name, isActive, conditions, actions, sortOrder, id, email);
    return filterChanged(db, res, email, id);
}

// Touches the active flag alone, leaving name, documents and order as they are.
Status UpdateFilterActiveForUser(sql::Pool& db, std::string_view email, int64_t id, bool isActive) {
    auto res = db.exec("UPDATE filters SET is_active = ? WHERE id = ? AND email = ?", isActive, id, email);
    return filterChanged(db, res, email, id);
}

// A DELETE counts each row it removes, so zero rows means not found and no second lookup is
// needed, unlike for the updates.
Status DeleteFilterForUser(sql::Pool& db, std::string_view email, int64_t id) {
    return detail::removedOr(db.exec("DELETE FROM filters WHERE id = ? AND email = ?", id, email), filterNotFound());
}

}  // namespace qv::store
