// Label pages read from the links' kept sort times against the same pages read from the
// messages (the store without the kept order): same ids in the same order, same totals, after
// the fill and after each kind of write the triggers must follow.
#include <gtest/gtest.h>

#include "mail_seed.hpp"
#include "sql/link_order.hpp"
#include "sql/tx.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_lists.hpp"

namespace qv::storetest::list_order_test {
namespace {

struct ListCase {
    const char* slug;
    const char* sort;
};

// Pages of seven, so page edges fall inside runs of equal times.
constexpr int64_t kPageSize = 7;

class ListOrder : public MailStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), ann);
        addAccount(db(), bob);
        inbox = labelID(db(), ann, "inbox");
        spam = labelID(db(), ann, "spam");
        work = *store::CreateLabelForUser(db(), ann, "Work", "", std::nullopt);
        const int64_t bobInbox = labelID(db(), bob, "inbox");
        uint32_t rnd = 777;
        auto next = [&] { return rnd = rnd * 1103515245u + 12345u, (rnd >> 8) % 1000; };
        ASSERT_TRUE(sql::withTx(db(), [&](sql::Tx& tx) -> Status {
                        for (int i = 0; i < 260; ++i) {
                            const uint32_t r = next();
                            const bool own = r % 9 != 0;
                            // Few distinct times: many ties. Some have only a Date, some no time.
                            std::optional<Time> internal = at(next() % 40), date = at(next() % 40);
                            if (r % 11 == 0) internal.reset();
                            if (r % 23 == 0) internal.reset(), date.reset();
                            const std::string& email = own ? ann : bob;
                            auto m = tx.exec("INSERT INTO messages (email, date, internal_date) VALUES (?, ?, ?)",
                                             email, date, internal);
                            if (!m) return m.error();
                            const int64_t id = m->lastInsertId;
                            // Archived ones mostly keep their inbox link here: the page must leave them out.
                            const bool archived = r % 6 == 0;
                            if (auto f = tx.exec("INSERT INTO message_flags (email, message_id, is_archived) "
                                                 "VALUES (?, ?, ?)",
                                                 email, id, archived);
                                !f)
                                return f.error();
                            std::vector<int64_t> labels;
                            if (!own) labels = {bobInbox};
                            else {
                                if (r % 10 != 1) labels.push_back(inbox);
                                if (r % 3 == 0) labels.push_back(work);
                                if (r % 13 == 0) labels.push_back(spam);
                            }
                            for (int64_t label : labels)
                                if (auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) "
                                                     "VALUES (?, ?, ?)",
                                                     email, id, label);
                                    !l)
                                    return l.error();
                            if (own) annIDs.push_back(id);
                        }
                        return Status::Ok();
                    }).ok());
    }

    // Every page of the view up to one past the last, and the totals they report.
    struct Walk {
        std::vector<std::vector<int64_t>> pages;
        std::vector<int64_t> totals;
        bool operator==(const Walk&) const = default;
    };
    Walk walk(const ListCase& c) {
        Walk w;
        for (int64_t p = 1; p < 200; ++p) {
            auto page = store::GetMessageListSorted(db(), ann, c.slug, p, kPageSize, c.sort);
            EXPECT_TRUE(page.ok()) << page.error().message;
            if (!page) break;
            std::vector<int64_t> ids;
            for (const auto& m : page->Items) ids.push_back(m.ID);
            w.pages.push_back(ids);
            w.totals.push_back(page->Total);
            if (ids.empty()) break;
        }
        return w;
    }

    // Each view read with the kept order, then without it (the plain read), then with it again
    // as the fill makes it.
    void expectSameAsPlainRead(const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(sql::linkOrderKept(db()));
        std::vector<Walk> kept;
        for (const ListCase& c : kCases) kept.push_back(walk(c));
        ASSERT_TRUE(sql::dropLinkOrder(db()).ok());
        ASSERT_FALSE(sql::linkOrderKept(db()));
        for (size_t i = 0; i < std::size(kCases); ++i) {
            const Walk plain = walk(kCases[i]);
            EXPECT_GT(plain.pages.size(), 2u) << kCases[i].slug;
            EXPECT_EQ(kept[i], plain) << kCases[i].slug << " " << kCases[i].sort;
        }
        ASSERT_TRUE(sql::ensureLinkOrder(db()).ok());
        for (size_t i = 0; i < std::size(kCases); ++i)
            EXPECT_EQ(walk(kCases[i]), kept[i]) << "refilled: " << kCases[i].slug << " " << kCases[i].sort;
    }

    static constexpr ListCase kCases[] = {
        {"inbox", "desc"}, {"inbox", "asc"}, {"work", "desc"}, {"work", "asc"}, {"spam", "desc"},
    };
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
    int64_t inbox = 0, spam = 0, work = 0;
    std::vector<int64_t> annIDs;
};

TEST_F(ListOrder, PagesEqualThePlainReadAfterEachKindOfWrite) {
    expectSameAsPlainRead("as seeded");

    // A message's dates change after it was linked: its links move with it.
    for (size_t i = 0; i < annIDs.size(); i += 5)
        ASSERT_TRUE(
            db().exec("UPDATE messages SET internal_date = ? WHERE id = ?", at(int64_t(i % 17)), annIDs[i]).ok());
    for (size_t i = 2; i < annIDs.size(); i += 9)
        ASSERT_TRUE(
            db().exec("UPDATE messages SET internal_date = NULL, date = ? WHERE id = ?", at(int64_t(i % 5)), annIDs[i])
                .ok());
    expectSameAsPlainRead("after date changes");

    // Links made now, and a link moved to another message.
    for (size_t i = 1; i < annIDs.size(); i += 4)
        ASSERT_TRUE(db().exec("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", ann,
                              annIDs[i], work)
                        .ok());
    ASSERT_TRUE(db().exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?", ann,
                          annIDs[3], work)
                    .ok());
    ASSERT_TRUE(
        db().exec("UPDATE message_labels SET message_id = ? WHERE email = ? AND message_id = ? AND label_id = ?",
                  annIDs[3], ann, annIDs[1], work)
            .ok());
    expectSameAsPlainRead("after new and moved links");

    // No archived message left in the inbox: the walk checks no flags at all.
    ASSERT_TRUE(db().exec("UPDATE message_flags SET is_archived = FALSE WHERE email = ?", ann).ok());
    expectSameAsPlainRead("nothing archived");
    ASSERT_TRUE(
        db().exec("UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id = ?", ann, annIDs[0])
            .ok());
    expectSameAsPlainRead("one archived again");
}

TEST_F(ListOrder, AFreshStoreKeepsTheOrderAndADroppedOneIsRefilledOnce) {
    EXPECT_TRUE(sql::linkOrderKept(db()));
    ASSERT_TRUE(sql::dropLinkOrder(db()).ok());
    // Links made while nothing keeps the order get their times from the fill.
    const int64_t late = addMessage(db(), ann, SeedMessage().At(500));
    link(db(), ann, late, inbox);
    ASSERT_TRUE(sql::ensureLinkOrder(db()).ok());
    ASSERT_TRUE(sql::ensureLinkOrder(db()).ok());
    EXPECT_EQ(
        count(db(), "SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {std::string(sql::kLinkOrderMigration)}),
        1);
    auto first = store::GetMessageListSorted(db(), ann, "inbox", 1, kPageSize, "desc");
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_FALSE(first->Items.empty());
    EXPECT_EQ(first->Items.front().ID, late);
}

// Links whose writer gives their time (the sync), links given a wrong one, and links given none
// all end in list order; a store whose insert trigger an earlier version wrote (it always wrote
// the link a second time) gets the current one at the next start.
TEST_F(ListOrder, LinksGivenTheirTimeByTheWriterStayInOrder) {
    if (!onMariaDB()) {
        ASSERT_TRUE(db().exec("DROP TRIGGER link_order_insert").ok());
        ASSERT_TRUE(db().exec("CREATE TRIGGER link_order_insert AFTER INSERT ON message_labels FOR EACH ROW BEGIN "
                              "UPDATE message_labels SET sort_time = (SELECT COALESCE(m.internal_date, m.date) FROM "
                              "messages m WHERE m.id = NEW.message_id) WHERE id = NEW.id; END")
                        .ok());
        ASSERT_TRUE(sql::ensureLinkOrder(db()).ok());
        EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'link_order_insert' AND sql LIKE ?",
                        {std::string("%WHEN NEW.sort_time IS NOT%")}),
                  1);
    }
    for (size_t i = 0; i < annIDs.size(); i += 3)
        ASSERT_TRUE(store::InsertMessageLabelInListOrder(db(), ann, annIDs[i], work).ok());
    for (size_t i = 1; i < annIDs.size(); i += 7)
        ASSERT_TRUE(db().exec("INSERT IGNORE INTO message_labels (email, message_id, label_id, sort_time) "
                              "VALUES (?, ?, ?, ?)",
                              ann, annIDs[i], spam, at(39))
                        .ok());
    expectSameAsPlainRead("links written with a time, a wrong one and none");
}

}  // namespace
}  // namespace qv::storetest::list_order_test
