// Account store: the `users` table and three read-only per-account reports.
//
// Plain functions on the caller's pool and thread; no state, no locks. Addresses are used
// exactly as given. A missing account is no error (no record, or 0). Store errors come back
// unchanged; callers add their own context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/user.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Marks every session of the account revoked; logs its own failures (the auth module's
// RevokeAllSessions). Injected so the store does not depend on the auth module.
using SessionRevoker = std::function<void(const std::string& email)>;

// Receives one chunk of at most 1000 mappings. The chunk's storage is reused for the next
// call, and the walk's result set stays open meanwhile: copy what you keep and do not use a
// one-connection pool from inside.
using MailboxMappingSink = std::function<Status(std::span<const MailboxMapping>)>;

Result<std::optional<User>> GetUser(sql::Pool& db, std::string_view email);
// The account spelled exactly so, else one whose address differs only in ASCII letter case
// (addresses are identities as signed in; a typed address may differ in case). None: no such
// account.
Result<std::optional<User>> GetUserIgnoringCase(sql::Pool& db, std::string_view email);
// Whether any account exists.
Result<bool> AnyAccountExists(sql::Pool& db);
// Every account's address, oldest first: the account list without the rest of each row.
Result<std::vector<std::string>> GetAllUserEmails(sql::Pool& db);
// Oldest first. A failure while reading returns the error alone.
Result<std::vector<User>> GetAllUsers(sql::Pool& db);
// An account (it exists once it has signed in) with its stored, sealed password.
struct SignedInAccount {
    std::string Email;
    std::string EncryptedPassword;
};
// Every account, in no set order: one statement without a sort, for callers deciding about
// many accounts at once.
Result<std::vector<SignedInAccount>> SignedInAccounts(sql::Pool& db);
// Fails with the store's duplicate-key error when the address exists.
Status CreateUser(sql::Pool& db, std::string_view email, std::string_view displayName,
                  std::string_view encryptedPassword, bool isAdmin);
// Creates the account, as administrator only when no other account exists. One statement, so
// two first sign-ins at once (on any node) cannot both become administrator. Answers whether
// this account became administrator; the store's duplicate-key error when the address exists.
Result<bool> CreateUserAdminIfFirst(sql::Pool& db, std::string_view email, std::string_view displayName,
                                    std::string_view encryptedPassword);
// Address -> number of messages; accounts without messages are absent.
Result<std::map<std::string, int64_t>> GetUserMessageCounts(sql::Pool& db);
// Stores the new password, raises pwd_epoch by one and stamps updated_at in one statement,
// then revokes all sessions. The revocation never fails the change.
Status UpdateUserPassword(sql::Pool& db, std::string_view email, std::string_view encryptedPassword,
                          const SessionRevoker& revokeAllSessions);
Result<int64_t> PasswordEpoch(sql::Pool& db, std::string_view email);
Status ToggleUserAdmin(sql::Pool& db, std::string_view email);
// last_sync_uid only grows, also under concurrent callers.
Status UpdateUserSyncUID(sql::Pool& db, std::string_view email, int64_t uid);
Result<int64_t> GetLastSyncUID(sql::Pool& db, std::string_view email);
// Current mappings per IMAP mailbox, by mailbox name.
Result<std::vector<MailboxCount>> GetMailboxMessageCounts(sql::Pool& db, std::string_view email);
// Links per label, every label of the account (0 included), in label-list order.
Result<std::vector<LabelCount>> GetLabelCounts(sql::Pool& db, std::string_view email);
// Every mapping of the account by message id, in chunks of at most 1000; the first error
// (the store's or the sink's) ends the walk and is returned.
Status GetMailboxMappings(sql::Pool& db, std::string_view email, const MailboxMappingSink& sink);

}  // namespace qv::store
