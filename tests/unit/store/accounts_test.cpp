/*
 * Runs the account functions of the store against a test database and checks both what they return
 * and what they leave in the tables. It covers creating and finding users, the password epoch with
 * its session revocation, the sync position, the per-account reports and the chunked stream of
 * mailbox mappings. Rows come from the store functions where those are being tested and from plain
 * SQL where a test needs a state they would not produce directly, such as fixed creation times.
 * The last tests cover the rule that only the first account becomes administrator, also when
 * several threads sign in at once.
 */
#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "mail_seed.hpp"
#include "sql/errors.hpp"
#include "store/accounts.hpp"
#include "web/records_json.hpp"

namespace qv::storetest {
namespace {

using store::MailboxMapping;
using ::testing::ElementsAre;

class AccountStore : public MailStoreTest {};

TEST_F(AccountStore, CreateAndReadBackWithDefaults) {
    ASSERT_TRUE(store::CreateUser(db(), "ann@example.org", "ann", "n:t:c", true).ok());
    auto u = store::GetUser(db(), "ann@example.org");
    ASSERT_TRUE(u.ok()) << u.error().message;
    // There are two layers to check before reading the user: the outer result says whether the
    // query worked, the inner optional whether a row was found.
    ASSERT_TRUE(u->has_value());
    const store::User& user = **u;
    EXPECT_EQ(user.Email, "ann@example.org");
    EXPECT_EQ(user.DisplayName, "ann");
    EXPECT_EQ(user.EncryptedPassword, "n:t:c");
    EXPECT_TRUE(user.IsAdmin);
    // The sync position, the backfill flag and the password epoch are not passed to CreateUser, so
    // these are the values a new row starts with.
    EXPECT_EQ(user.LastSyncUID, 0);
    EXPECT_FALSE(user.BackfillComplete);
    EXPECT_EQ(user.PwdEpoch, 0);
    EXPECT_FALSE(isZero(user.CreatedAt));

    // The JSON form: declared order, no password.
    auto j = web::toJSON(user);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // ElementsAre compares position by position, so a reordered field fails here as surely as an
    // added one. A password key would make a ninth entry.
    EXPECT_THAT(keys, ElementsAre("email", "display_name", "is_admin", "last_sync_uid", "backfill_complete",
                                  "pwd_epoch", "created_at", "updated_at"));
}

// Readers must not take a zero as proof that the account exists: an unknown address gives epoch 0
// and UID 0, just as a new account does. Toggling the admin flag of an unknown address changes no
// row and still succeeds.
TEST_F(AccountStore, UnknownAccountIsNoError) {
    auto u = store::GetUser(db(), "nobody@example.org");
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u->has_value());
    auto epoch = store::PasswordEpoch(db(), "nobody@example.org");
    ASSERT_TRUE(epoch.ok());
    EXPECT_EQ(*epoch, 0);
    auto uid = store::GetLastSyncUID(db(), "nobody@example.org");
    ASSERT_TRUE(uid.ok());
    EXPECT_EQ(*uid, 0);
    EXPECT_TRUE(store::ToggleUserAdmin(db(), "nobody@example.org").ok());
}

TEST_F(AccountStore, LookupIgnoringCasePrefersTheExactSpelling) {
    auto none = store::AnyAccountExists(db());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store::CreateUser(db(), "Ann.Lee@Example.org", "Ann", "x", false).ok());
    auto any = store::AnyAccountExists(db());
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(*any);
    // A null found means that no account may match. Where one matches, the address returned is the
    // stored spelling and not the one asked for, so callers can use it as the key for further
    // queries.
    struct Case {
        const char *asked, *found;
    } cases[] = {
        {"Ann.Lee@Example.org", "Ann.Lee@Example.org"},
        {"ann.lee@example.org", "Ann.Lee@Example.org"},
        {"ANN.LEE@EXAMPLE.ORG", "Ann.Lee@Example.org"},
        {"ann.lee@example.net", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto u = store::GetUserIgnoringCase(db(), c.asked);
        ASSERT_TRUE(u.ok()) << u.error().message;
        ASSERT_EQ(u->has_value(), c.found != nullptr) << c.asked;
        if (c.found) {
            EXPECT_EQ((*u)->Email, c.found);
        }
    }
}

TEST_F(AccountStore, DuplicateAddressFailsAndKeepsTheRow) {
    ASSERT_TRUE(store::CreateUser(db(), "ann@example.org", "ann", "first", false).ok());
    // Name, password and admin flag all differ from the first call, so an insert that overwrote
    // the row would show in the reads below.
    Status st = store::CreateUser(db(), "ann@example.org", "other", "second", true);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(sql::kDuplicate)) << st.error().message;
    auto u = store::GetUser(db(), "ann@example.org");
    ASSERT_TRUE(u.ok() && u->has_value());
    EXPECT_EQ((*u)->EncryptedPassword, "first");
    EXPECT_FALSE((*u)->IsAdmin);
}

TEST_F(AccountStore, PasswordChangeRaisesEpochAndRevokesSessions) {
    addUser(db(), "ann@example.org");
    addUser(db(), "bob@example.org");
    // Two sessions for ann and one for bob, so the test can tell revoking one account's sessions
    // from revoking them all.
    for (auto [jti, email] : {std::pair{"j1", "ann@example.org"}, {"j2", "ann@example.org"}, {"j3", "bob@example.org"}})
        ASSERT_TRUE(db().exec("INSERT INTO auth_sessions (jti, email) VALUES (?, ?)", jti, email).ok());
    std::vector<std::string> revoked;
    // UpdateUserPassword does not touch the sessions itself but calls this with the address. The
    // callback records each call and then marks the sessions, so both the call and its effect can
    // be checked.
    auto revoke = [&](const std::string& email) {
        revoked.push_back(email);
        (void)db().exec("UPDATE auth_sessions SET revoked = 1 WHERE email = ?", email);
    };

    ASSERT_TRUE(store::UpdateUserPassword(db(), "ann@example.org", "new", revoke).ok());
    EXPECT_EQ(*store::PasswordEpoch(db(), "ann@example.org"), 1);
    EXPECT_EQ((*store::GetUser(db(), "ann@example.org"))->EncryptedPassword, "new");
    // Exactly one call for one change, although ann has two sessions: the callback works per
    // account, not per session.
    EXPECT_THAT(revoked, ElementsAre("ann@example.org"));
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM auth_sessions WHERE email = 'ann@example.org' AND revoked = 0"), 0);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM auth_sessions WHERE email = 'bob@example.org' AND revoked = 0"), 1);

    ASSERT_TRUE(store::UpdateUserPassword(db(), "ann@example.org", "newer", revoke).ok());
    // Each change adds one to the epoch, so it goes 0, 1, 2 and never returns to a value used
    // before the change.
    EXPECT_EQ(*store::PasswordEpoch(db(), "ann@example.org"), 2);
}

TEST_F(AccountStore, FailedPasswordChangeLeavesEpochAndSessions) {
    addUser(db(), "ann@example.org");
    const bool sqlite = db().dialect() == sql::Dialect::SQLite;
    // The trigger makes every UPDATE on users fail while reads still work, which forces the
    // password change to fail at the database. The two engines raise an error from a trigger with
    // different syntax.
    ASSERT_TRUE(db().exec(sqlite ? "CREATE TRIGGER users_frozen BEFORE UPDATE ON users BEGIN "
                                   "SELECT RAISE(ABORT, 'frozen'); END"
                                 : "CREATE TRIGGER users_frozen BEFORE UPDATE ON users FOR EACH ROW "
                                   "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen'")
                    .ok());
    bool called = false;
    Status st = store::UpdateUserPassword(db(), "ann@example.org", "new", [&](const std::string&) { called = true; });
    (void)db().exec("DROP TRIGGER users_frozen");
    // Checked only after the trigger is dropped, so that a failed expectation cannot leave the
    // users table frozen.
    EXPECT_FALSE(st.ok());
    // The callback may run only once the new password is stored; otherwise a failed change would
    // sign the user out everywhere while the old password stayed valid.
    EXPECT_FALSE(called);
    EXPECT_EQ(*store::PasswordEpoch(db(), "ann@example.org"), 0);
}

TEST_F(AccountStore, SyncUIDOnlyGrowsAndAdminToggles) {
    addUser(db(), "ann@example.org");
    // The stored value goes 10, 10, 12, 12. A lower UID is not an error, it just has no effect, so
    // a late or repeated report cannot move the sync position back.
    for (int64_t uid : {10, 5, 12, 0}) ASSERT_TRUE(store::UpdateUserSyncUID(db(), "ann@example.org", uid).ok());
    EXPECT_EQ(*store::GetLastSyncUID(db(), "ann@example.org"), 12);

    ASSERT_TRUE(store::ToggleUserAdmin(db(), "ann@example.org").ok());
    EXPECT_TRUE((*store::GetUser(db(), "ann@example.org"))->IsAdmin);
    ASSERT_TRUE(store::ToggleUserAdmin(db(), "ann@example.org").ok());
    EXPECT_FALSE((*store::GetUser(db(), "ann@example.org"))->IsAdmin);
}

TEST_F(AccountStore, AllUsersOldestFirstAndMessageCounts) {
    // The rows are inserted out of order, and the names are chosen so that sorting by address
    // (early, late, mid) differs from sorting by time (early, mid, late).
    ASSERT_TRUE(db().exec("INSERT INTO users (email, created_at) VALUES ('late@x', ?), ('early@x', ?), ('mid@x', ?)",
                          at(30), at(10), at(20))
                    .ok());
    auto all = store::GetAllUsers(db());
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::vector<std::string> emails;
    for (const auto& u : *all) emails.push_back(u.Email);
    EXPECT_THAT(emails, ElementsAre("early@x", "mid@x", "late@x"));
    auto addresses = store::GetAllUserEmails(db());
    ASSERT_TRUE(addresses.ok()) << addresses.error().message;
    // Both listings must agree on the order, not just on the set of accounts.
    EXPECT_EQ(*addresses, emails);
    // An account without a creation time comes first, as the database orders a missing value.
    ASSERT_TRUE(db().exec("INSERT INTO users (email, created_at) VALUES ('undated@x', NULL)").ok());
    addresses = store::GetAllUserEmails(db());
    ASSERT_TRUE(addresses.ok()) << addresses.error().message;
    EXPECT_THAT(*addresses, ElementsAre("undated@x", "early@x", "mid@x", "late@x"));

    addMessage(db(), "early@x");
    addMessage(db(), "early@x");
    addMessage(db(), "late@x");
    auto counts = store::GetUserMessageCounts(db());
    ASSERT_TRUE(counts.ok());
    // Accounts without messages, here mid@x and undated@x, have no entry at all, so a caller must
    // read a missing key as 0.
    EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"early@x", 2}, {"late@x", 1}}));
}

TEST_F(AccountStore, SignedInAccountsListEveryAccountOnceWithItsStoredPasswordSyncedOrNot) {
    ASSERT_TRUE(store::CreateUser(db(), "ann@x", "Ann", "sealed-ann", false).ok());
    ASSERT_TRUE(store::CreateUser(db(), "bob@x", "Bob", "sealed-bob", false).ok());
    ASSERT_TRUE(db().exec("INSERT INTO users (email) VALUES ('bare@x')").ok());  // no password stored
    // Two sync positions of one account; none of the others (their mailboxes were empty).
    for (const char* mailbox : {"INBOX", "Sent"})
        ASSERT_TRUE(
            db().exec("INSERT INTO sync_state (email, mailbox, highest_uid) VALUES ('ann@x', ?, 1)", mailbox).ok());
    // The account list must not depend on sync_state: ann has two rows there and still appears
    // once, bob and bare have none and still appear.
    auto all = store::SignedInAccounts(db());
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::map<std::string, std::string> got;
    // emplace reports false for a key already present, which is how an account listed twice is
    // noticed; the map alone would hide it.
    for (const auto& a : *all) EXPECT_TRUE(got.emplace(a.Email, a.EncryptedPassword).second) << a.Email << " twice";
    EXPECT_EQ(got,
              (std::map<std::string, std::string>{{"ann@x", "sealed-ann"}, {"bob@x", "sealed-bob"}, {"bare@x", ""}}));
}

TEST_F(AccountStore, MailboxAndLabelReports) {
    addAccount(db(), "ann@example.org");
    addAccount(db(), "bob@example.org");
    const int64_t m1 = addMessage(db(), "ann@example.org");
    const int64_t m2 = addMessage(db(), "ann@example.org", SeedMessage().Archived());
    const int64_t other = addMessage(db(), "bob@example.org");
    // The message id doubles as the UID, which keeps the UIDs distinct. The ASSERT leaves only the
    // lambda, not the test, so a failed insert shows up again in the counts below.
    auto mapTo = [&](const char* email, int64_t id, const char* mailbox, bool current) {
        ASSERT_TRUE(db().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                              "(?, ?, ?, ?, ?)",
                              email, id, mailbox, id, current)
                        .ok());
    };
    mapTo("ann@example.org", m1, "INBOX", true);
    mapTo("ann@example.org", m2, "INBOX", false);
    mapTo("ann@example.org", m2, "Archive", true);
    mapTo("bob@example.org", other, "INBOX", true);

    auto boxes = store::GetMailboxMessageCounts(db(), "ann@example.org");
    ASSERT_TRUE(boxes.ok());
    // m2 has moved from INBOX to Archive: its INBOX row is no longer current and must not count,
    // which leaves one message in each mailbox. Bob's INBOX message must not be added either.
    ASSERT_EQ(boxes->size(), 2u);
    // Archive comes before INBOX although its row was inserted later.
    EXPECT_EQ((*boxes)[0].Mailbox, "Archive");
    EXPECT_EQ((*boxes)[0].Count, 1);
    EXPECT_EQ((*boxes)[1].Mailbox, "INBOX");
    EXPECT_EQ((*boxes)[1].Count, 1);

    link(db(), "ann@example.org", m1, labelID(db(), "ann@example.org", "inbox"));
    link(db(), "ann@example.org", m2, labelID(db(), "ann@example.org", "inbox"));  // archived still counts
    link(db(), "bob@example.org", other, labelID(db(), "bob@example.org", "inbox"));
    auto labels = store::GetLabelCounts(db(), "ann@example.org");
    ASSERT_TRUE(labels.ok()) << labels.error().message;
    // Unlike the message counts per user, this report keeps entries that count 0: all seven labels
    // are there, and trash is the last of them with no messages.
    ASSERT_EQ(labels->size(), 7u);
    EXPECT_EQ((*labels)[0].Slug, "inbox");
    EXPECT_EQ((*labels)[0].Count, 2);
    EXPECT_EQ((*labels)[6].Slug, "trash");
    EXPECT_EQ((*labels)[6].Count, 0);
}

TEST_F(AccountStore, MailboxMappingsStreamInChunks) {
    addUser(db(), "ann@example.org");
    addUser(db(), "bob@example.org");
    // One transaction for all 5000 inserts, as a commit for each would make the test slow.
    ASSERT_TRUE(withTx(db(), [&](sql::Tx& tx) -> Status {
                    for (int i = 0; i < 2500; ++i) {
                        auto m = tx.exec("INSERT INTO messages (email) VALUES ('ann@example.org')");
                        if (!m) return m.error();
                        // Every third mapping has no UID (i = 0, 3, up to 2499, so 834 rows). They
                        // must be streamed like the others, which the sizes below confirm: 1000 +
                        // 1000 + 500 = 2500.
                        auto r = tx.exec(
                            "INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES "
                            "('ann@example.org', ?, 'INBOX', ?)",
                            m->lastInsertId, i % 3 == 0 ? std::optional<int64_t>() : i);
                        if (!r) return r.error();
                    }
                    return Status::Ok();
                }).ok());

    std::vector<size_t> sizes;
    int64_t last = 0;
    bool ordered = true;
    Status st = store::GetMailboxMappings(db(), "ann@example.org", [&](std::span<const MailboxMapping> chunk) {
        sizes.push_back(chunk.size());
        for (const auto& m : chunk) {
            // last carries over from one chunk to the next, so a row repeated or out of order at a
            // chunk boundary is noticed as well as one inside a chunk.
            ordered = ordered && m.MessageID > last;
            last = m.MessageID;
        }
        return Status::Ok();
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_THAT(sizes, ElementsAre(1000u, 1000u, 500u));
    EXPECT_TRUE(ordered);

    int calls = 0;
    // An error from the callback must stop the stream after the first of the three chunks and
    // reach the caller with its message unchanged.
    st = store::GetMailboxMappings(db(), "ann@example.org", [&](std::span<const MailboxMapping>) {
        ++calls;
        return Status(Error("export full"));
    });
    EXPECT_EQ(st.error().message, "export full");
    EXPECT_EQ(calls, 1);

    st = store::GetMailboxMappings(db(), "bob@example.org", [&](std::span<const MailboxMapping>) {
        ++calls;
        return Status::Ok();
    });
    EXPECT_TRUE(st.ok());
    // Still 1 from the run before: an account without mappings succeeds without a call, so the
    // callback never has to deal with an empty chunk from it.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv::storetest

namespace qv::storetest {
namespace {

class AccountStoreFirstAdmin : public EngineStoreTest {};

// The result tells whether the new account became administrator, so success with false is the
// normal answer for every later account.
TEST_F(AccountStoreFirstAdmin, OnlyTheFirstAccountBecomesAdministrator) {
    auto& pool = db();
    auto first = store::CreateUserAdminIfFirst(pool, "first@example.test", "First", "sealed");
    auto second = store::CreateUserAdminIfFirst(pool, "second@example.test", "Second", "sealed");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    // Repeating the first address must fail as a duplicate instead of reporting once more that it
    // is the administrator.
    auto again = store::CreateUserAdminIfFirst(pool, "first@example.test", "First", "sealed");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(ErrorKind::Duplicate));
}

TEST_F(AccountStoreFirstAdmin, ConcurrentFirstSignInsMakeOneAdministrator) {
    std::vector<std::thread> threads;
    std::atomic<int> admins{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run; by reference,
        // several threads could build the same address.
        threads.emplace_back([&, i] {
            auto r = store::CreateUserAdminIfFirst(db(), "user" + std::to_string(i) + "@example.test", "U", "s");
            // Only the number of administrators matters here. A check for existing users made
            // apart from the insert would let two threads both find the table empty and both
            // count.
            if (r.ok() && *r) ++admins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admins.load(), 1);
}

}  // namespace
}  // namespace qv::storetest
