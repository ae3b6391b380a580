// The address-book writes and lookups compose relies on, on the engine of this binary.
#include <gtest/gtest.h>

#include "engine_store.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"

namespace qv::storetest {
namespace {

class ContactsStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        for (const char* who : {"owner@example.test", "other@example.test"})
            ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
    }
};

TEST_F(ContactsStoreTest, CreateRefusesASecondContactWithTheSameAddressOfOneOwner) {
    auto first = store::CreateContact(db(), "owner@example.test", "dan@x.org", "", "", "", "");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_GT(*first, 0);
    auto again = store::CreateContact(db(), "owner@example.test", "dan@x.org", "Dan", "", "", "");
    ASSERT_FALSE(again.ok());
    const std::string& msg = again.error().message;
    EXPECT_TRUE(msg.find("UNIQUE constraint failed") != std::string::npos || msg.find("Duplicate") != std::string::npos)
        << msg;
    // Another owner may keep the same address.
    EXPECT_TRUE(store::CreateContact(db(), "other@example.test", "dan@x.org", "", "", "", "").ok());
    // Empty texts are written as empty, never left NULL.
    auto row = db().queryRow("SELECT contact_name IS NULL, company IS NULL, phone IS NULL, notes IS NULL FROM contacts "
                             "WHERE id = ?",
                             *first);
    ASSERT_TRUE(row.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(row->int64(i).value_or(-1), 0) << i;
}

TEST_F(ContactsStoreTest, AutocompleteMatchesAddressOrNameInNameOrderUpToTheLimit) {
    struct Seed {
        const char *owner, *addr, *name, *company;
    } seeds[] = {
        {"owner@example.test", "zed@x.org", "Bobby Zed", ""},
        {"owner@example.test", "bob@x.org", "Amy", ""},
        {"owner@example.test", "carl@x.org", "Carl", "Bobcorp"},
        {"owner@example.test", "dora@x.org", "Dora bob", ""},
        {"other@example.test", "bob@y.org", "Bob Elsewhere", ""},
    };
    for (const auto& s : seeds) ASSERT_TRUE(store::CreateContact(db(), s.owner, s.addr, s.name, s.company, "", "").ok());
    auto got = store::GetContactAutocomplete(db(), "owner@example.test", "bob", 10);
    ASSERT_TRUE(got.ok()) << got.error().message;
    std::vector<std::string> addrs;
    for (const auto& c : *got) addrs.push_back(c.ContactEmail);
    EXPECT_EQ(addrs, (std::vector<std::string>{"bob@x.org", "zed@x.org", "dora@x.org"}));
    auto limited = store::GetContactAutocomplete(db(), "owner@example.test", "bob", 2);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->size(), 2u);
    EXPECT_TRUE(store::GetContactAutocomplete(db(), "owner@example.test", "nothing", 10)->empty());
}

}  // namespace
}  // namespace qv::storetest
