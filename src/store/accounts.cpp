/*
 * Reads and changes account rows and counts messages per account, mailbox and label, on the pool
 * the caller passes. No function opens a transaction, so one that sends several statements may see
 * changes made between them. Lookups of a single row turn "no row" into an empty optional, false
 * or 0 and hand other errors back unchanged. Functions that read many rows build their whole
 * result in memory, except GetMailboxMappings, which delivers it in chunks.
 */
#include "store/accounts.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/errors.hpp"
#include "sql/pool.hpp"

namespace qv::store {

namespace {

// The column order is tied to the scan in acctScanUser: a column added, removed or moved here must
// change there too. The text ends at the table name, so what a caller appends has to start with a
// blank.
constexpr std::string_view kAcctUserColumns =
    "SELECT email, display_name, encrypted_password, is_admin, last_sync_uid, backfill_complete, pwd_epoch, "
    "created_at, updated_at FROM users";

// Fills a User from one row of kAcctUserColumns, for single rows and query loops alike. Columns
// read through an optional turn NULL into an empty string, false, 0 or zeroTime(), after which the
// caller can't tell the two apart. Email and PwdEpoch are scanned directly and get no such
// default.
Result<User> acctScanUser(const sql::ColumnReader& r) {
    User u;
    std::optional<std::string> name, password;
    std::optional<bool> admin, backfill;
    std::optional<int64_t> lastUID;
    std::optional<Time> created, updated;
    if (Status st = r.scan(u.Email, name, password, admin, lastUID, backfill, u.PwdEpoch, created, updated); !st)
        return st.error();
    u.DisplayName = name.value_or("");
    u.EncryptedPassword = password.value_or("");
    u.IsAdmin = admin.value_or(false);
    u.LastSyncUID = lastUID.value_or(0);
    u.BackfillComplete = backfill.value_or(false);
    u.CreatedAt = created.value_or(zeroTime());
    u.UpdatedAt = updated.value_or(zeroTime());
    return u;
}

// One integer column of the account's row; 0 when the account does not exist.
Result<int64_t> acctIntColumn(sql::Pool& db, std::string_view query, std::string_view email) {
    auto row = db.queryRow(query, email);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return int64_t{0};
        return row.error();
    }
    // A NULL in the column ends as 0 as well, like a missing account.
    std::optional<int64_t> v;
    if (Status st = row->scan(v); !st) return st.error();
    return v.value_or(0);
}

}  // namespace

// A missing account is a success holding an empty optional, so callers test twice: the Result for
// failure, then the optional for existence.
Result<std::optional<User>> GetUser(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow(std::string(kAcctUserColumns) + " WHERE email = ?", email);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<User>();
        return row.error();
    }
    auto u = acctScanUser(*row);
    if (!u) return u.error();
    return std::optional<User>(std::move(*u));
}

Result<std::optional<User>> GetUserIgnoringCase(sql::Pool& db, std::string_view email) {
    auto exact = GetUser(db, email);
    // Errors and exact matches both end here. The exact spelling thus wins over an older account
    // that differs only in case, and `*exact` is read only once the Result is known to hold a
    // value.
    if (!exact || *exact) return exact;
    // Several accounts may differ only in case. Taking the first by created_at, then by email,
    // makes the choice repeatable.
    auto row = db.queryRow(
        std::string(kAcctUserColumns) + " WHERE LOWER(email) = LOWER(?) ORDER BY created_at, email LIMIT 1", email);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<User>();
        return row.error();
    }
    auto u = acctScanUser(*row);
    if (!u) return u.error();
    return std::optional<User>(std::move(*u));
}

// Fetches a constant from at most one row, so nothing is counted; finding no row is the answer
// false, not an error.
Result<bool> AnyAccountExists(sql::Pool& db) {
    auto row = db.queryRow("SELECT 1 FROM users LIMIT 1");
    if (!row) {
        if (row.error().is(sql::kNoRows)) return false;
        return row.error();
    }
    return true;
}

Result<std::vector<std::string>> GetAllUserEmails(sql::Pool& db) {
    // Ordered here: users has no index on created_at, and a sort by the database costs MariaDB a
    // filesort of the whole table on every request of the admin console. A missing time comes
    // first, as the database orders it.
    auto rows = db.query("SELECT email, created_at FROM users");
    if (!rows) return rows.error();
    std::vector<std::pair<std::optional<Time>, std::string>> found;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::pair<std::optional<Time>, std::string> row;
        // The pair keeps the time first for the sort, while the query returns the email first,
        // hence the swapped arguments.
        if (Status s = r.scan(row.second, row.first); !s) return s;
        found.push_back(std::move(row));
        return Status::Ok();
    });
    if (!st) return st.error();
    // An empty optional compares less than any time, which puts the missing ones first. Equal
    // times stay in the order the rows arrived, which the query does not fix.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& row : found) out.push_back(std::move(row.second));
    return out;
}

// The query has no filter: accounts with a NULL password are returned too, with an empty
// EncryptedPassword, and a caller that wants only those with one must sort them out.
Result<std::vector<SignedInAccount>> SignedInAccounts(sql::Pool& db) {
    auto rows = db.query("SELECT email, encrypted_password FROM users");
    if (!rows) return rows.error();
    std::vector<SignedInAccount> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        SignedInAccount a;
        std::optional<std::string> sealed;
        if (Status s = r.scan(a.Email, sealed); !s) return s;
        a.EncryptedPassword = sealed.value_or("");
        out.push_back(std::move(a));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Accounts with the same created_at come in no fixed order, as the query names no second sort
// column.
Result<std::vector<User>> GetAllUsers(sql::Pool& db) {
    auto rows = db.query(std::string(kAcctUserColumns) + " ORDER BY created_at ASC");
    if (!rows) return rows.error();
    std::vector<User> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto u = acctScanUser(r);
        if (!u) return u.error();
        out.push_back(std::move(*u));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Status CreateUser(sql::Pool& db, std::string_view email, std::string_view displayName,
                  std::string_view encryptedPassword, bool isAdmin) {
    auto r = db.exec("INSERT INTO users (email, display_name, encrypted_password, is_admin) VALUES (?, ?, ?, ?)", email,
                     displayName, encryptedPassword, isAdmin);
    if (!r) return r.error();
    return Status::Ok();
}

// The INSERT picks the role itself: with users empty, EXISTS is false and is_admin becomes 1; with
// a row already there it becomes 0. The caller learns the outcome from the stored row.
Result<bool> CreateUserAdminIfFirst(sql::Pool& db, std::string_view email, std::string_view displayName,
                                    std::string_view encryptedPassword) {
    auto r = db.exec(
        "INSERT INTO users (email, display_name, encrypted_password, is_admin) "
        "SELECT ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM users) THEN 0 ELSE 1 END",
        email, displayName, encryptedPassword);
    if (!r) return r.error();
    // The insert's result does not tell which branch was taken, so the row is read back. It may
    // have been deleted in between, which is reported as an error below.
    auto user = GetUser(db, email);
    if (!user) return user.error();
    if (!*user) return Error("account vanished after creation");
    return (*user)->IsAdmin;
}

// Grouping yields no row for an account without messages, so callers must take a missing key as 0.
Result<std::map<std::string, int64_t>> GetUserMessageCounts(sql::Pool& db) {
    auto rows = db.query("SELECT email, COUNT(*) FROM messages GROUP BY email");
    if (!rows) return rows.error();
    std::map<std::string, int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string email;
        int64_t n = 0;
        if (Status s = r.scan(email, n); !s) return s;
        out[email] = n;
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Password and epoch change in one statement, so no reader finds the new password with the old
// epoch. The revoker runs only after the update succeeded, and may be empty. An unknown email
// updates no row but is no error, so the revoker is called then too.
Status UpdateUserPassword(sql::Pool& db, std::string_view email, std::string_view encryptedPassword,
                          const SessionRevoker& revokeAllSessions) {
    auto r = db.exec(
        "UPDATE users SET encrypted_password = ?, pwd_epoch = pwd_epoch + 1, updated_at = NOW() WHERE email = ?",
        encryptedPassword, email);
    if (!r) return r.error();
    if (revokeAllSessions) revokeAllSessions(std::string(email));
    return Status::Ok();
}

// 0 may mean a missing account or a stored 0; GetUser tells them apart.
Result<int64_t> PasswordEpoch(sql::Pool& db, std::string_view email) {
    return acctIntColumn(db, "SELECT pwd_epoch FROM users WHERE email = ?", email);
}

// The database flips the flag in place, so two toggles at once cancel out, where reading first and
// writing later could lose one. An unknown email changes nothing and still returns Ok.
Status ToggleUserAdmin(sql::Pool& db, std::string_view email) {
    auto r = db.exec("UPDATE users SET is_admin = NOT is_admin WHERE email = ?", email);
    if (!r) return r.error();
    return Status::Ok();
}

// The stored UID only rises: with 500 stored, 480 leaves 500 and 520 makes it 520. A sync that
// reports late can't move it back, and this function can't reset it.
Status UpdateUserSyncUID(sql::Pool& db, std::string_view email, int64_t uid) {
    auto r = db.exec("UPDATE users SET last_sync_uid = GREATEST(last_sync_uid, ?) WHERE email = ?", uid, email);
    if (!r) return r.error();
    return Status::Ok();
}

Result<int64_t> GetLastSyncUID(sql::Pool& db, std::string_view email) {
    return acctIntColumn(db, "SELECT last_sync_uid FROM users WHERE email = ?", email);
}

// Only current mappings count, so a mailbox that has none is absent from the result, not listed
// with 0.
Result<std::vector<MailboxCount>> GetMailboxMessageCounts(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT mailbox, COUNT(*) FROM message_mailboxes WHERE email = ? AND is_current = TRUE "
        "GROUP BY mailbox ORDER BY mailbox ASC",
        email);
    if (!rows) return rows.error();
    std::vector<MailboxCount> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        MailboxCount c;
        if (Status s = r.scan(c.Mailbox, c.Count); !s) return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// The LEFT JOIN keeps labels without messages, and COUNT(ml.id) gives them 0 because it skips
// NULL; COUNT(*) would give 1. The test on ml.email belongs in the ON clause, since in WHERE it
// would drop those labels.
Result<std::vector<LabelCount>> GetLabelCounts(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT l.slug, l.name, COUNT(ml.id) FROM labels l "
        "LEFT JOIN message_labels ml ON ml.label_id = l.id AND ml.email = l.email "
        "WHERE l.email = ? GROUP BY l.id, l.slug, l.name, l.sort_order ORDER BY l.sort_order, l.name",
        email);
    if (!rows) return rows.error();
    std::vector<LabelCount> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        LabelCount c;
        if (Status s = r.scan(c.Slug, c.Name, c.Count); !s) return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Hands the mappings to `sink` in chunks, so memory stays bounded however many there are: 2500
// rows arrive as 1000, 1000 and 500. The order keeps a message's mappings together, but a chunk
// may end in the middle of them. The sink runs while the query is still open, and an error from it
// stops the reading and is returned.
Status GetMailboxMappings(sql::Pool& db, std::string_view email, const MailboxMappingSink& sink) {
    constexpr size_t kChunk = 1000;
    auto rows = db.query(
        "SELECT message_id, mailbox, uid, is_current FROM message_mailboxes WHERE email = ? ORDER BY message_id, id",
        email);
    if (!rows) return rows.error();
    std::vector<MailboxMapping> chunk;
    chunk.reserve(kChunk);
    while (rows->next()) {
        MailboxMapping m;
        std::optional<bool> current;
        if (Status st = rows->scan(m.MessageID, m.Mailbox, m.UID, current); !st) {
            // Reading stops before the last row here, so the result is closed by hand.
            rows->close();
            return st;
        }
        m.Current = current.value_or(false);
        chunk.push_back(std::move(m));
        if (chunk.size() == kChunk) {
            if (Status st = sink(chunk); !st) {
                rows->close();
                return st;
            }
            chunk.clear();
        }
    }
    // next() returns false at the end and on a failure alike; only the status tells which. It is
    // checked before the last partial chunk goes out, though full chunks delivered earlier are not
    // taken back.
    if (!rows->status()) return rows->status();
    // With no rows, or an exact multiple of kChunk, nothing is left, and the sink is not called
    // with an empty chunk.
    if (chunk.empty()) return Status::Ok();
    return sink(chunk);
}

}  // namespace qv::store
