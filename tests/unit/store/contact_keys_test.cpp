// Contacts stored before each kept its address's caseless key: the upgrade keys them, keeps
// every row, and leaves the later of two addresses that differ only in letter case without a
// key; afterwards letter case answers alike on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/schema.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::contact_keys_test {
namespace {

constexpr const char* kOwner = "owner@example.test";
constexpr const char* kOther = "other@example.test";

class ContactKeysUpgrade : public EngineStoreTest {
protected:
    void SetUp() override {
        for (const char* who : {kOwner, kOther}) ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
    }

    void run(const std::vector<std::string>& statements) {
        for (const auto& s : statements) ASSERT_TRUE(db().exec(s).ok()) << s;
    }

    // The contacts table as it was before the key: on SQLite with its binary unique address, on
    // MariaDB without any unique address (`withAddressIndex` adds the one on the address's
    // collation, which kept letter-case pairs out there).
    void makeKeylessStore(bool withAddressIndex) {
        if (onMariaDB()) {
            run({"ALTER TABLE contacts DROP INDEX idx_contact_owner_key",
                 "ALTER TABLE contacts DROP COLUMN contact_email_key"});
            if (withAddressIndex)
                run({"ALTER TABLE contacts ADD UNIQUE INDEX idx_contact_owner_email (email, contact_email)"});
            return;
        }
        run({"DROP TABLE contacts",
             "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, contact_email TEXT "
             "NOT NULL, contact_name TEXT, company TEXT, phone TEXT, notes TEXT, is_user INTEGER DEFAULT 0, "
             "created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), updated_at DATETIME DEFAULT "
             "(strftime('%Y-%m-%dT%H:%M:%SZ','now')), UNIQUE (email, contact_email), FOREIGN KEY (email) "
             "REFERENCES users(email) ON DELETE CASCADE)"});
    }

    int64_t insertOld(const char* owner, const std::string& address) {
        auto r = db().exec("INSERT INTO contacts (email, contact_email, contact_name) VALUES (?, ?, ?)", owner, address,
                           "n:" + address);
        EXPECT_TRUE(r.ok()) << address << ": " << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }

    bool keyless(int64_t id) {
        auto row = db().queryRow("SELECT contact_email_key IS NULL FROM contacts WHERE id = ?", id);
        EXPECT_TRUE(row.ok()) << id;
        return row.ok() && row->int64(0).value_or(0) == 1;
    }

    int64_t count() {
        auto row = db().queryRow("SELECT COUNT(*) FROM contacts");
        return row.ok() ? row->int64(0).value_or(-1) : -1;
    }
};

TEST_F(ContactKeysUpgrade, NearDuplicatesKeepEveryRowAndTheOldestKeepsTheAddress) {
    makeKeylessStore(false);
    struct Old {
        const char* owner;
        std::string address;
        bool keyed;
    } rows[] = {
        {kOwner, "Ärger@x.org", true}, {kOwner, "ärger@x.org", false},  {kOwner, "ÄRGER@x.org", false},
        {kOwner, "ecole@x.org", true}, {kOwner, "école@x.org", true},   {kOwner, "bob@x.org", true},
        {kOwner, "bob@x.org ", true},  {kOwner, "STRASSE@x.org", true}, {kOwner, "straße@x.org", false},
        {kOther, "ärger@x.org", true},
    };
    std::vector<int64_t> ids;
    for (const Old& o : rows) ids.push_back(insertOld(o.owner, o.address));
    ASSERT_TRUE(sql::ApplySchema(db()).ok());

    auto filled = store::FillContactKeys(db());
    ASSERT_TRUE(filled.ok()) << filled.error().message;
    EXPECT_EQ(filled->Keyed, 7);
    EXPECT_EQ(filled->Keyless, 3);
    EXPECT_EQ(count(), 10);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(keyless(ids[i]), !rows[i].keyed) << rows[i].address;
        auto row = db().queryRow("SELECT contact_email, contact_name FROM contacts WHERE id = ?", ids[i]);
        ASSERT_TRUE(row.ok()) << rows[i].address;
        EXPECT_EQ(row->text(0).value_or(""), rows[i].address);
        EXPECT_EQ(row->text(1).value_or(""), "n:" + rows[i].address);
    }

    // From now on one address whatever its letter case.
    auto again = store::CreateContact(db(), kOwner, "ärger@X.ORG", "", "", "", "");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(ErrorKind::Duplicate)) << again.error().message;
    // A keyless contact stays editable while its address stays; another spelling of a taken
    // address is refused, a free address gives it its key.
    EXPECT_TRUE(store::UpdateContact(db(), kOwner, ids[1], "ärger@x.org", "Renamed", "", "", "").ok());
    EXPECT_TRUE(keyless(ids[1]));
    Status respelt = store::UpdateContact(db(), kOwner, ids[1], "ÄrGer@x.org", "Renamed", "", "", "");
    ASSERT_FALSE(respelt.ok());
    EXPECT_TRUE(respelt.error().is(ErrorKind::Duplicate)) << respelt.error().message;
    EXPECT_TRUE(store::UpdateContact(db(), kOwner, ids[1], "aerger@x.org", "Renamed", "", "", "").ok());
    EXPECT_FALSE(keyless(ids[1]));

    // A second run finds only the two keyless ones, and leaves them so.
    auto second = store::FillContactKeys(db());
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->Keyed, 0);
    EXPECT_EQ(second->Keyless, 2);
    EXPECT_EQ(count(), 10);
}

// MariaDB: the unique index on the address's collation goes once the keys are in, so that the
// key alone decides, as on SQLite.
TEST_F(ContactKeysUpgrade, TheAddressCollationIndexGoes) {
    if (!onMariaDB()) GTEST_SKIP() << "MariaDB's index";
    makeKeylessStore(true);
    insertOld(kOwner, "dan@x.org");
    insertOld(kOwner, "dán@x.org");
    ASSERT_TRUE(sql::ApplySchema(db()).ok());
    auto filled = store::FillContactKeys(db());
    ASSERT_TRUE(filled.ok()) << filled.error().message;
    EXPECT_EQ(filled->Keyed, 2);
    EXPECT_EQ(filled->Keyless, 0);
    auto left = db().queryRow(
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'contacts' AND INDEX_NAME = 'idx_contact_owner_email'");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->int64(0).value_or(-1), 0);
    EXPECT_FALSE(store::CreateContact(db(), kOwner, "DAN@x.org", "", "", "", "").ok());
    EXPECT_TRUE(store::CreateContact(db(), kOwner, "dan@x.org ", "", "", "", "").ok());
}

// The key column holds the key of an address of the widest expanding letters up to the column's
// width; an address whose key would not fit is refused as too long before it is written.
TEST_F(ContactKeysUpgrade, TheWidestKeysFitAndWiderAddressesAreRefused) {
    std::string greek;  // each "ᾂ" keys to four code points, eight bytes
    for (int i = 0; i < 250; ++i) greek += "\u1F82";
    greek += "@x";
    EXPECT_EQ(store::contactAddressTooLong(greek), std::nullopt);
    auto id = store::CreateContact(db(), kOwner, greek, "", "", "", "");
    ASSERT_TRUE(id.ok()) << id.error().message;
    // The same address in capitals, its marks spelt apart in another order.
    auto again = store::CreateContact(db(), kOwner, "\u0391\u0345\u0313\u0300" + greek.substr(3), "", "", "", "");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(ErrorKind::Duplicate)) << again.error().message;

    std::string notes;  // each musical note keys to three code points, twelve bytes
    for (int i = 0; i < 200; ++i) notes += "\U0001D160";
    EXPECT_EQ(store::contactAddressTooLong(notes), "Email too long (max 255)");
    EXPECT_EQ(store::contactAddressTooLong(std::string(256, 'a')), "Email too long (max 255)");
    EXPECT_FALSE(store::CreateContact(db(), kOwner, notes, "", "", "", "").ok());
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace qv::storetest::contact_keys_test
