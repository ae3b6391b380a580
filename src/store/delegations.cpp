/*
 * Reads and writes the delegations table, whose rows pair a delegator with a delegate and hold the
 * permissions as JSON text. The writes address a row by that pair, while the list reads search by
 * one address. Only HasDelegationRead looks inside the JSON, on top of HasDelegation; the other
 * functions pass the text through raw. Nothing is kept between calls, so a permission check sees
 * what the table holds at that moment.
 */
#include "store/delegations.hpp"

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

Result<std::vector<Delegation>> GetDelegations(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT id, delegator_email, delegate_email, permissions FROM delegations "
        "WHERE delegator_email = ? OR delegate_email = ?",
        email, email);
    if (!rows) return rows.error();
    std::vector<Delegation> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        Delegation d;
        // The column may be NULL, so it is read through an optional and becomes an empty string.
        std::optional<std::string> perms;
        if (Status s = r.scan(d.ID, d.DelegatorEmail, d.DelegateEmail, perms); !s) return s;
        d.Permissions = perms.value_or("");
        out.push_back(std::move(d));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<int64_t> CreateDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate,
                                 std::string_view permissionsJSON) {
    // The update branch needs a unique key over the pair; without one, a second grant would add a
    // second row instead of replacing the permissions.
    auto res = db.exec(
        "INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE permissions = VALUES(permissions)",
        delegator, delegate, permissionsJSON);
    if (!res) return res.error();
    // The insert id of an upsert that updated need not be the row's: read the row's own.
    auto row =
        db.queryRow("SELECT id FROM delegations WHERE delegator_email = ? AND delegate_email = ?", delegator, delegate);
    if (!row) return row.error();
    int64_t id = 0;
    if (Status s = row->scan(id); !s) return s.error();
    return id;
}

Status UpdateDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate,
                        std::string_view permissionsJSON) {
    auto res = db.exec("UPDATE delegations SET permissions = ? WHERE delegator_email = ? AND delegate_email = ?",
                       permissionsJSON, delegator, delegate);
    // Setting ["read"] on a pair that already holds ["read"] can report 0 changed rows on MariaDB.
    // The lookup then finds the pair and the call succeeds; it runs only when no row was changed.
    return detail::changedOr(
        res,
        [&] {
            return db.queryRow("SELECT 1 FROM delegations WHERE delegator_email = ? AND delegate_email = ?", delegator,
                               delegate);
        },
        Error("delegation not found", ErrorKind::NotFound));
}

Status DeleteDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate) {
    auto res = db.exec("DELETE FROM delegations WHERE delegator_email = ? AND delegate_email = ?", delegator, delegate);
    // The count of removed rows is not looked at, so deleting the same pair twice succeeds both
    // times.
    if (!res) return res.error();
    return Status::Ok();
}

Result<bool> HasDelegationRead(sql::Pool& db, std::string_view delegator, std::string_view delegate) {
    auto perms = HasDelegation(db, delegator, delegate);
    if (!perms) return perms.error();
    if (!*perms) return false;
    // With exceptions turned off, text that does not parse, the empty string included, gives a
    // discarded value. That is no array, so the next check answers false, as it does for a JSON
    // object or a bare string.
    auto list = nlohmann::json::parse(**perms, nullptr, false);
    if (!list.is_array()) return false;
    // The type is tested first because get_ref throws on a value that is no string. The match is
    // exact: [1, "read"] grants, ["Read"] does not.
    for (const auto& p : list)
        if (p.is_string() && p.get_ref<const std::string&>() == "read") return true;
    return false;
}

Result<std::optional<std::string>> HasDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate) {
    auto rows = db.query("SELECT permissions FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                         delegator, delegate);
    if (!rows) return rows.error();
    std::optional<std::string> perms;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::optional<std::string> raw;
        if (Status s = r.scan(raw); !s) return s;
        // A row with NULL permissions gives an empty string, so that none keeps meaning that the
        // pair has no row.
        perms = raw.value_or("");
        return Status::Ok();
    });
    if (!st) return st.error();
    return perms;
}

Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(sql::Pool& db, std::string_view delegate) {
    // The LEFT JOIN keeps a delegation whose delegator has no users row; its display name is then
    // NULL, as for an account without one, and ends up empty.
    auto rows = db.query(
        "SELECT d.delegator_email, u.display_name, d.permissions FROM delegations d "
        "LEFT JOIN users u ON u.email = d.delegator_email WHERE d.delegate_email = ?",
        delegate);
    if (!rows) return rows.error();
    std::vector<DelegatedAccount> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        DelegatedAccount a;
        std::optional<std::string> name, perms;
        if (Status s = r.scan(a.Email, name, perms); !s) return s;
        a.DisplayName = name.value_or("");
        a.Permissions = perms.value_or("");
        out.push_back(std::move(a));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<std::string>> GetDelegators(sql::Pool& db, std::string_view delegate) {
    // The permissions are not consulted: a delegator is listed even when the list lacks "read".
    auto rows = db.query("SELECT delegator_email FROM delegations WHERE delegate_email = ?", delegate);
    if (!rows) return rows.error();
    std::vector<std::string> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string email;
        if (Status s = r.scan(email); !s) return s;
        out.push_back(std::move(email));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
