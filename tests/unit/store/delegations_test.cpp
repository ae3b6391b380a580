/*
 * Runs the delegation functions against a real database holding a small set of accounts and
 * grants. The fixture inserts those rows with plain SQL, so reads are checked against data the
 * functions under test did not write. The tests then look pairs up in both directions, list them
 * by address, and change them through create, update, delete or the removal of an account. Each
 * test starts again from the same rows, so the exact lists and counts expected below depend on the
 * seed. The last test closes the pool to see failures come back as errors and not as empty
 * answers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sql/pool.hpp"
#include "store/delegations.hpp"
#include "unit/store/engine_store.hpp"

namespace delegations_test {

using namespace qv::store;

// The seed makes aide the delegate of boss and lead and also the delegator of other. A query that
// swaps the two address columns therefore gives a visibly different answer for aide. Adding a
// grant here changes the lists that several tests expect in full.
class DelegationStore : public qv::storetest::EngineStoreTest {
protected:
    // Accounts go in before grants, because the foreign key refuses a delegation whose delegate
    // has no account. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        for (const char* e : {"boss@example.org", "lead@example.org", "aide@example.org", "other@example.org"})
            ASSERT_TRUE(db().exec("INSERT INTO users (email) VALUES (?)", e).ok());
        // Boss gets a display name and lead does not, which gives the account listing one row of
        // each sort.
        ASSERT_TRUE(db().exec("UPDATE users SET display_name = 'The Boss' WHERE email = 'boss@example.org'").ok());
        grant("boss@example.org", "aide@example.org", R"(["read","send"])");
        grant("lead@example.org", "aide@example.org", R"(["read"])");
        grant("aide@example.org", "other@example.org", R"(["edit"])");
    }
    // Inserts directly instead of through CreateDelegation, so a test can store a permissions
    // value of any shape. A failed ASSERT returns from this helper alone; a calling test body goes
    // on with the failure recorded.
    void grant(const char* from, const char* to, const char* perms) {
        auto r = db().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                           from, to, perms);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

TEST_F(DelegationStore, HasDelegationFindsOnlyThatDirectionOfThePair) {
    struct Case {
        const char* delegator;
        const char* delegate;
        // nullopt stands for a pair without a row, which must come back as a successful result
        // holding nothing, not as an error.
        std::optional<std::string> perms;
    };
    const Case cases[] = {
        {"boss@example.org", "aide@example.org", R"(["read","send"])"},
        {"aide@example.org", "boss@example.org", std::nullopt},  // the other direction
        {"boss@example.org", "other@example.org", std::nullopt},
        {"nobody@example.org", "aide@example.org", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = HasDelegation(db(), c.delegator, c.delegate);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // Fatal, because the comparison below dereferences the inner optional whenever permissions
        // are expected.
        ASSERT_EQ(got->has_value(), c.perms.has_value()) << c.delegator << " -> " << c.delegate;
        // MariaDB may normalise the JSON column's spacing; the words are what count.
        if (c.perms) {
            std::string compact;
            // Drops the spaces before comparing: a stored ["read", "send"] becomes
            // ["read","send"], the text that was inserted.
            std::copy_if((*got)->begin(), (*got)->end(), std::back_inserter(compact),
                         [](char ch) { return ch != ' '; });
            EXPECT_EQ(compact, *c.perms);
        }
    }
}

TEST_F(DelegationStore, DelegatedAccountsCarryTheDelegatorsNameAndPermissions) {
    auto got = GetDelegatedAccounts(db(), "aide@example.org");
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    // The test assumes no order from the store; after sorting by address, boss is at index 0 and
    // lead at index 1.
    std::sort(got->begin(), got->end(), [](const auto& a, const auto& b) { return a.Email < b.Email; });
    EXPECT_EQ((*got)[0].Email, "boss@example.org");
    EXPECT_EQ((*got)[0].DisplayName, "The Boss");
    EXPECT_NE((*got)[0].Permissions.find("send"), std::string::npos);
    EXPECT_EQ((*got)[1].Email, "lead@example.org");
    EXPECT_EQ((*got)[1].DisplayName, "");  // NULL display name reads as empty

    // Boss hands out access but receives none, so grants in the outgoing direction must not show
    // up here.
    auto none = GetDelegatedAccounts(db(), "boss@example.org");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    auto delegators = GetDelegators(db(), "aide@example.org");
    ASSERT_TRUE(delegators.ok());
    std::sort(delegators->begin(), delegators->end());
    EXPECT_EQ(*delegators, (std::vector<std::string>{"boss@example.org", "lead@example.org"}));
}

TEST_F(DelegationStore, DeletingAnAccountRemovesTheDelegationsOnBothSides) {
    // Aide is the delegate in one pair checked below and the delegator in the other. Only the
    // users row is deleted by hand, so both delegations have to disappear along with it.
    ASSERT_TRUE(db().exec("DELETE FROM users WHERE email = 'aide@example.org'").ok());
    EXPECT_FALSE(HasDelegation(db(), "boss@example.org", "aide@example.org")->has_value());
    EXPECT_FALSE(HasDelegation(db(), "aide@example.org", "other@example.org")->has_value());
    EXPECT_TRUE(GetDelegatedAccounts(db(), "aide@example.org")->empty());
}

TEST_F(DelegationStore, ListingFindsTheAddressOnEitherSide) {
    // Aide matches three rows: once as delegator, towards other, and twice as delegate, from boss
    // and lead.
    auto got = GetDelegations(db(), "aide@example.org");
    ASSERT_TRUE(got.ok()) << got.error().message;
    std::vector<std::string> pairs;
    for (const Delegation& d : *got) {
        EXPECT_GT(d.ID, 0);
        // Joining both addresses into one string keeps the direction in the comparison and lets
        // the rows be sorted as plain text.
        pairs.push_back(d.DelegatorEmail + ">" + d.DelegateEmail);
    }
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs,
              (std::vector<std::string>{"aide@example.org>other@example.org", "boss@example.org>aide@example.org",
                                        "lead@example.org>aide@example.org"}));
    auto none = GetDelegations(db(), "nobody@example.org");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(DelegationStore, CreatingAnExistingPairReplacesItsListAndReportsItsOwnRow) {
    auto first = CreateDelegation(db(), "lead@example.org", "other@example.org", R"(["read"])");
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto again = CreateDelegation(db(), "lead@example.org", "other@example.org", R"(["edit"])");
    ASSERT_TRUE(again.ok()) << again.error().message;
    // The second call meets a row that already exists and must return the same value as the first,
    // so a caller can rely on it after a replacement too.
    EXPECT_EQ(*again, *first);
    auto perms = HasDelegation(db(), "lead@example.org", "other@example.org");
    ASSERT_TRUE(perms.ok() && perms->has_value());
    // The two checks together show replacement: a merged list would still hold read, an ignored
    // second call would lack edit.
    EXPECT_NE((*perms)->find("edit"), std::string::npos);
    EXPECT_EQ((*perms)->find("read"), std::string::npos);
    // A pair whose delegate has no account is refused by the foreign key.
    EXPECT_FALSE(CreateDelegation(db(), "lead@example.org", "ghost@example.org", "[]").ok());
}

TEST_F(DelegationStore, UpdateAndDeleteTouchOnlyTheirPair) {
    ASSERT_TRUE(UpdateDelegation(db(), "boss@example.org", "aide@example.org", R"(["edit"])").ok());
    // Updating a pair without a row is NotFound. Deleting one, further down, is a success.
    EXPECT_TRUE(UpdateDelegation(db(), "boss@example.org", "nobody@example.org", R"(["edit"])")
                    .error()
                    .is(qv::ErrorKind::NotFound));
    // The same permissions again change no row (MariaDB counts none): still no error.
    ASSERT_TRUE(UpdateDelegation(db(), "boss@example.org", "aide@example.org", R"(["edit"])").ok());
    EXPECT_NE(HasDelegation(db(), "boss@example.org", "aide@example.org")->value().find("edit"), std::string::npos);
    // Lead's grant to the same delegate must keep its own permissions, which fails if the update
    // matches on the delegate alone.
    EXPECT_NE(HasDelegation(db(), "lead@example.org", "aide@example.org")->value().find("read"), std::string::npos);
    ASSERT_TRUE(DeleteDelegation(db(), "boss@example.org", "aide@example.org").ok());
    ASSERT_TRUE(DeleteDelegation(db(), "boss@example.org", "aide@example.org").ok());  // again: fine
    EXPECT_FALSE(HasDelegation(db(), "boss@example.org", "aide@example.org")->has_value());
    EXPECT_TRUE(HasDelegation(db(), "lead@example.org", "aide@example.org")->has_value());
}

TEST_F(DelegationStore, ReadIsGrantedOnlyByAListHoldingRead) {
    // An object with a read key is valid JSON and contains the word, so a plain text search for it
    // would wrongly grant access.
    grant("lead@example.org", "other@example.org", R"({"read":true})");
    grant("other@example.org", "boss@example.org", R"(["Read","send"])");
    struct Case {
        const char *delegator, *delegate;
        bool read;
    } cases[] = {
        {"boss@example.org", "aide@example.org", true},   {"lead@example.org", "aide@example.org", true},
        {"aide@example.org", "other@example.org", false},  // edit only
        {"lead@example.org", "other@example.org", false},  // not a list
        {"other@example.org", "boss@example.org", false},  // names compare exactly
        {"aide@example.org", "boss@example.org", false},   // no row
    };
    for (const Case& c : cases) {
        auto got = HasDelegationRead(db(), c.delegator, c.delegate);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, c.read) << c.delegator << " -> " << c.delegate;
    }
}

TEST_F(DelegationStore, AStoreFailureIsReturned) {
    // After this the calls cannot reach the database. The arguments name seeded accounts, and the
    // pairs looked up, updated or deleted exist, so a missing row cannot explain the errors.
    db().close();
    EXPECT_FALSE(HasDelegation(db(), "boss@example.org", "aide@example.org").ok());
    EXPECT_FALSE(GetDelegatedAccounts(db(), "aide@example.org").ok());
    EXPECT_FALSE(GetDelegators(db(), "aide@example.org").ok());
    EXPECT_FALSE(GetDelegations(db(), "aide@example.org").ok());
    EXPECT_FALSE(CreateDelegation(db(), "boss@example.org", "lead@example.org", "[]").ok());
    EXPECT_FALSE(UpdateDelegation(db(), "boss@example.org", "aide@example.org", "[]").ok());
    EXPECT_FALSE(DeleteDelegation(db(), "boss@example.org", "aide@example.org").ok());
    EXPECT_FALSE(HasDelegationRead(db(), "boss@example.org", "aide@example.org").ok());
}

}  // namespace delegations_test
