// The address book's pages, labels and links on the engine of this binary: pages by name with
// the total of all matches, each contact with its labels, label counts, and writes that touch
// the owner's own rows only.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine_store.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"

namespace qv::storetest::contacts_pages_test {
namespace {

// Runs the contact store functions against a database with two accounts, so that a call can be
// tried both by a row's owner and by someone else. The fixture creates the accounts, its helpers
// create contacts and labels and hand back their ids, and the tests pass those ids to the link,
// update and delete calls. Results are mostly read back through the page helper. Totals are
// compared exactly, so the accounts must start with no contacts or labels.
constexpr const char* kBookOwner = "owner@example.test";
constexpr const char* kBookOther = "other@example.test";

// The helpers return values, so they cannot use ASSERT, which needs a void function. A failed call
// is recorded and the test carries on with id 0 or an empty page.
class ContactPagesTest : public EngineStoreTest {
protected:
    // Both accounts exist before a test adds rows for them; a failed ASSERT here keeps the test
    // body from running.
    void SetUp() override {
        for (const char* who : {kBookOwner, kBookOther}) ASSERT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
    }
    int64_t contact(const char* owner, const std::string& addr, const std::string& name,
                    const std::string& company = "") {
        auto id = store::CreateContact(db(), owner, addr, name, company, "", "");
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    int64_t label(const char* owner, const char* name, const char* slug) {
        auto id = store::CreateContactLabel(db(), owner, name, slug, "#22c55e");
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Page numbers start at 1 and a page holds up to 50 contacts. Label 0 means no label filter,
    // so unlabelled contacts are listed too.
    store::ContactPage page(const char* owner, const char* q, int64_t n, int64_t label = 0) {
        auto got = store::GetContacts(db(), owner, q, n, 50, label);
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
        return got.ok() ? *got : store::ContactPage{};
    }
};

TEST_F(ContactPagesTest, PagesOfFiftyByNameWithTheTotal) {
    // Inserted from 119 down to 0, so insertion order is the reverse of name order. The
    // three-digit padding makes text order equal number order.
    for (int i = 119; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "Person %03d", i);
        contact(kBookOwner, "p" + std::to_string(i) + "@x.org", name);
    }
    // Shares its name with the owner's first contact; if it leaked in, the total would be 121.
    contact(kBookOther, "theirs@x.org", "Person 000");
    // 120 contacts give 50 + 50 + 20. The fourth page is empty but must still report the total of
    // 120.
    const size_t sizes[] = {50, 50, 20, 0};
    for (int n = 1; n <= 4; ++n) {
        store::ContactPage p = page(kBookOwner, "", n);
        EXPECT_EQ(p.Total, 120);
        ASSERT_EQ(p.Contacts.size(), sizes[n - 1]) << n;
        if (!p.Contacts.empty()) {
            char first[16];
            // Page 3 starts at (3 - 1) * 50, so its first name is "Person 100".
            std::snprintf(first, sizeof first, "Person %03d", (n - 1) * 50);
            EXPECT_EQ(p.Contacts.front().ContactName, first);
        }
    }
}

TEST_F(ContactPagesTest, SearchCoversAddressNameAndCompanyIgnoringCase) {
    // This one matches only by its company, the next only by its address, and Bob by neither.
    contact(kBookOwner, "wile@coyote.org", "Wile", "ACME Corp");
    contact(kBookOwner, "acme-sales@x.org", "Sales");
    contact(kBookOwner, "bob@x.org", "Bob");
    store::ContactPage p = page(kBookOwner, "acme", 1);
    EXPECT_EQ(p.Total, 2);
    EXPECT_EQ(p.Contacts.size(), 2u);
    EXPECT_EQ(page(kBookOwner, "b_b", 1).Total, 1);  // an underscore is any one character
}

TEST_F(ContactPagesTest, LabelsCountsAndLinksOfTheOwnerOnly) {
    const int64_t a = contact(kBookOwner, "a@x.org", "A"), b = contact(kBookOwner, "b@x.org", "B"),
                  c = contact(kBookOwner, "c@x.org", "C");
    const int64_t theirs = contact(kBookOther, "t@x.org", "T");
    const int64_t friends = label(kBookOwner, "Friends", "friends"), work = label(kBookOwner, "Work", "work");
    const int64_t foreign = label(kBookOther, "Theirs", "theirs");
    for (int64_t id : {a, b, c}) ASSERT_TRUE(store::AddLabelToContact(db(), kBookOwner, id, friends).ok());
    ASSERT_TRUE(store::AddLabelToContact(db(), kBookOwner, a, friends).ok());  // again: one link
    ASSERT_TRUE(store::AddLabelToContact(db(), kBookOwner, a, work).ok());
    // Links across owners are never made: not found.
    auto notFound = [](const Status& st) { return !st.ok() && st.error().is(qv::ErrorKind::NotFound); };
    // Three refusals: another owner's contact, another owner's label, and a caller who owns the
    // label but not the contact.
    EXPECT_TRUE(notFound(store::AddLabelToContact(db(), kBookOwner, theirs, friends)));
    EXPECT_TRUE(notFound(store::AddLabelToContact(db(), kBookOwner, a, foreign)));
    EXPECT_TRUE(notFound(store::AddLabelToContact(db(), kBookOther, a, foreign)));

    auto labels = store::GetContactLabels(db(), kBookOwner);
    ASSERT_TRUE(labels.ok());
    ASSERT_EQ(labels->size(), 2u);
    EXPECT_EQ((*labels)[0].Name, "Friends");
    // Three contacts carry the label; the repeated add for the first did not raise this to 4.
    EXPECT_EQ((*labels)[0].ContactCount, 3);
    EXPECT_EQ((*labels)[1].ContactCount, 1);

    store::ContactPage p = page(kBookOwner, "", 1);
    ASSERT_EQ(p.Contacts.size(), 3u);
    ASSERT_EQ(p.Contacts[0].Labels.size(), 2u);
    EXPECT_EQ(p.Contacts[0].Labels[0].Name, "Friends");
    // Labels attached to a listed contact leave the count at 0; the real count comes from
    // GetContactLabels.
    EXPECT_EQ(p.Contacts[0].Labels[0].ContactCount, 0);
    EXPECT_EQ(page(kBookOwner, "", 1, work).Total, 1);

    auto own = store::GetContactLabelsForContact(db(), a);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->size(), 2u);

    EXPECT_TRUE(notFound(store::RemoveLabelFromContact(db(), kBookOther, a, friends)));  // not theirs
    // The refused removal must leave the link in place, so the count is still 3.
    EXPECT_EQ(store::GetContactLabels(db(), kBookOwner)->at(0).ContactCount, 3);
    ASSERT_TRUE(store::RemoveLabelFromContact(db(), kBookOwner, a, friends).ok());
    EXPECT_EQ(store::GetContactLabels(db(), kBookOwner)->at(0).ContactCount, 2);
    EXPECT_TRUE(notFound(store::DeleteContactLabel(db(), kBookOther, friends)));  // not theirs
    ASSERT_TRUE(store::DeleteContactLabel(db(), kBookOwner, friends).ok());
    // Index 1 is B by name order. Friends was its only label, so deleting the label must take its
    // links along.
    EXPECT_EQ(page(kBookOwner, "", 1).Contacts[1].Labels.size(), 0u);
}

TEST_F(ContactPagesTest, UpdateAndDeleteOnlyTheOwnersContact) {
    const int64_t id = contact(kBookOwner, "a@x.org", "A", "Co");
    // Another owner's id is none of theirs: not found, nothing changed.
    for (const Status& st : {store::UpdateContact(db(), kBookOther, id, "evil@x.org", "", "", "", ""),
                             store::DeleteContact(db(), kBookOther, id)})
        EXPECT_TRUE(!st.ok() && st.error().is(qv::ErrorKind::NotFound));
    // Read back as the owner, to show that neither refused call touched the row.
    store::ContactPage p = page(kBookOwner, "", 1);
    ASSERT_EQ(p.Contacts.size(), 1u);
    EXPECT_EQ(p.Contacts[0].ContactEmail, "a@x.org");

    // An empty company overwrites the stored "Co"; it does not mean "keep the old value".
    ASSERT_TRUE(store::UpdateContact(db(), kBookOwner, id, "a2@x.org", "A2", "", "555", "notes").ok());
    // The same texts again change no row (MariaDB then counts none): still the owner's contact.
    ASSERT_TRUE(store::UpdateContact(db(), kBookOwner, id, "a2@x.org", "A2", "", "555", "notes").ok());
    p = page(kBookOwner, "", 1);
    EXPECT_EQ(p.Contacts[0].ContactEmail, "a2@x.org");
    EXPECT_EQ(p.Contacts[0].Company, "");
    EXPECT_EQ(p.Contacts[0].Notes, "notes");
    ASSERT_TRUE(store::DeleteContact(db(), kBookOwner, id).ok());
    EXPECT_EQ(page(kBookOwner, "", 1).Total, 0);
}

TEST_F(ContactPagesTest, LabelSlugsAreUniquePerOwner) {
    // The two names differ and only the slug is shared, so the refusal below comes from the slug.
    label(kBookOwner, "close_friends", "close-friends");
    auto again = store::CreateContactLabel(db(), kBookOwner, "Close Friends", "close-friends", "#6366f1");
    ASSERT_FALSE(again.ok());
    const std::string& m = again.error().message;
    // SQLite and MariaDB word a unique key violation differently; either text is accepted.
    EXPECT_TRUE(m.find("UNIQUE constraint failed") != std::string::npos || m.find("Duplicate") != std::string::npos)
        << m;
    EXPECT_TRUE(store::CreateContactLabel(db(), kBookOther, "Close Friends", "close-friends", "#6366f1").ok());
}

}  // namespace
}  // namespace qv::storetest::contacts_pages_test
