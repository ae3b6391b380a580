#include "store/delegations.hpp"

#include "sql/pool.hpp"

namespace qv::store {

Result<std::optional<std::string>> HasDelegation(sql::Pool& db, std::string_view delegator,
                                                 std::string_view delegate) {
    auto rows = db.query("SELECT permissions FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                         delegator, delegate);
    if (!rows) return rows.error();
    std::optional<std::string> perms;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::optional<std::string> raw;
        if (Status s = r.scan(raw); !s) return s;
        perms = raw.value_or("");
        return Status::Ok();
    });
    if (!st) return st.error();
    return perms;
}

Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(sql::Pool& db, std::string_view delegate) {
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
