// The address-book writes and lookups compose relies on, on the engine of this binary.
#include <gtest/gtest.h>

#include "engine_store.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"

namespace qv::storetest::contacts_test {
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
    auto row = db().queryRow(
        "SELECT contact_name IS NULL, company IS NULL, phone IS NULL, notes IS NULL FROM contacts "
        "WHERE id = ?",
        *first);
    ASSERT_TRUE(row.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(row->int64(i).value_or(-1), 0) << i;
}

TEST_F(ContactsStoreTest, AutocompleteMatchesAddressOrNameInNameOrderUpToTheLimit) {
    struct Seed {
        const char *owner, *addr, *name, *company;
    } seeds[] = {
        {"owner@example.test", "zed@x.org", "Bobby Zed", ""},     {"owner@example.test", "bob@x.org", "Amy", ""},
        {"owner@example.test", "carl@x.org", "Carl", "Bobcorp"},  {"owner@example.test", "dora@x.org", "Dora bob", ""},
        {"other@example.test", "bob@y.org", "Bob Elsewhere", ""},
    };
    for (const auto& s : seeds)
        ASSERT_TRUE(store::CreateContact(db(), s.owner, s.addr, s.name, s.company, "", "").ok());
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

// A phone, name or company longer than its MariaDB/MySQL column is cut to the column's width
// in characters on both stores, never inside a UTF-8 sequence, so the write succeeds on both.
TEST_F(ContactsStoreTest, LongTextsAreCutToTheColumnWidthOnACharacterBoundary) {
    std::string phone;
    for (int i = 0; i < 30; ++i) phone += "1\xE2\x80\x93";  // "1–" x 30: 60 characters, 120 bytes
    std::string name;
    for (int i = 0; i < 300; ++i) name += "\xC3\xA9";  // "é" x 300
    const std::string company(400, 'c');
    auto id = store::CreateContact(db(), "owner@example.test", "long@x.org", name, company, phone, "n\xFFote");
    ASSERT_TRUE(id.ok()) << id.error().message;
    auto read = [&] {
        auto page = store::GetContacts(db(), "owner@example.test", "", 1, 50);
        EXPECT_TRUE(page.ok());
        return page.ok() && !page->Contacts.empty() ? page->Contacts[0] : store::Contact{};
    };
    std::string phoneCut;
    for (int i = 0; i < 25; ++i) phoneCut += "1\xE2\x80\x93";
    store::Contact c = read();
    EXPECT_EQ(c.Phone, phoneCut);
    EXPECT_EQ(c.ContactName.size(), 255u * 2);
    EXPECT_EQ(c.Company, std::string(255, 'c'));
    EXPECT_EQ(c.Notes, "n\xEF\xBF\xBDote");  // an invalid byte becomes U+FFFD
    // Fifty characters exactly stay whole; the update cuts like the insert.
    const std::string fifty = "+49 " + std::string(46, '9');
    ASSERT_TRUE(store::UpdateContact(db(), "owner@example.test", *id, "long@x.org", "N", "", fifty, "").ok());
    EXPECT_EQ(read().Phone, fifty);
    ASSERT_TRUE(store::UpdateContact(db(), "owner@example.test", *id, "long@x.org", "N", "", phone + "9", "").ok());
    EXPECT_EQ(read().Phone, phoneCut);
}

}  // namespace
}  // namespace qv::storetest::contacts_test
