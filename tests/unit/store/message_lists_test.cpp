#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_seed.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/search_messages.hpp"
#include "store/mail/spam_verdicts.hpp"

namespace qv::storetest::message_lists_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class ListViews : public MailStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), ann);
        addAccount(db(), bob);
        inbox = labelID(db(), ann, "inbox");
        spam = labelID(db(), ann, "spam");
        trash = labelID(db(), ann, "trash");
    }
    int64_t inInbox(SeedMessage m) {
        const int64_t id = addMessage(db(), ann, m);
        link(db(), ann, id, inbox);
        return id;
    }
    std::vector<int64_t> ids(const std::vector<store::MessageListItem>& items) {
        std::vector<int64_t> out;
        for (const auto& m : items) out.push_back(m.ID);
        return out;
    }
    std::vector<int64_t> page(const std::string& slug, int64_t n = 1, const std::string& sort = "desc") {
        auto p = store::GetMessageListSorted(db(), ann, slug, n, 50, sort);
        EXPECT_TRUE(p.ok()) << p.error().message;
        return p.ok() ? ids(p->Items) : std::vector<int64_t>{};
    }
    store::MessageNeighbors around(const std::string& slug, int64_t id) {
        auto n = store::GetMessageNeighbors(db(), ann, slug, id);
        EXPECT_TRUE(n.ok()) << n.error().message;
        return n.value_or({});
    }
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
    int64_t inbox = 0, spam = 0, trash = 0;
};

TEST_F(ListViews, PagesAndTotal) {
    std::vector<int64_t> newestFirst;
    for (int i = 0; i < 120; ++i) newestFirst.insert(newestFirst.begin(), inInbox(SeedMessage().At(i)));

    auto p2 = store::GetMessageListSorted(db(), ann, "inbox", 2, 50, "desc");
    ASSERT_TRUE(p2.ok()) << p2.error().message;
    EXPECT_EQ(p2->Total, 120);
    EXPECT_THAT(ids(p2->Items), ElementsAreArray(newestFirst.begin() + 50, newestFirst.begin() + 100));

    auto p4 = store::GetMessageListSorted(db(), ann, "inbox", 4, 50, "desc");
    ASSERT_TRUE(p4.ok());
    EXPECT_EQ(p4->Total, 120);
    EXPECT_THAT(p4->Items, IsEmpty());
}

// Every page of a mixed mailbox, both directions, against the sort key computed here: dense
// and sparse views, equal times, messages with only a Date or with no time at all, and pages
// on both sides of the depth where the reader switches strategy.
TEST_F(ListViews, EveryPageFollowsTheSortKey) {
    const int64_t sparse = *store::CreateLabelForUser(db(), ann, "Sparse", "", std::nullopt);
    struct Seeded {
        int64_t id;
        std::optional<Time> key;
        bool inbox, sparse, dated;
    };
    std::vector<Seeded> seeded;
    uint32_t rnd = 12345;
    auto next = [&] { return rnd = rnd * 1103515245u + 12345u, (rnd >> 8) % 1000; };
    ASSERT_TRUE(
        withTx(db(), [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < 1300; ++i) {
                const uint32_t r = next();
                const std::optional<Time> internal = r % 33 == 0 ? std::nullopt : std::optional(at(next() % 400));
                const std::optional<Time> date = r % 97 == 0 ? std::nullopt : std::optional(at(next() % 400));
                const bool archived = r % 10 == 0, inInbox = r % 7 != 0, inSparse = r % 20 == 3;
                auto m =
                    tx.exec("INSERT INTO messages (email, date, internal_date) VALUES (?, ?, ?)", ann, date, internal);
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                if (auto f = tx.exec("INSERT INTO message_flags (email, message_id, is_archived) VALUES (?, ?, ?)", ann,
                                     id, archived);
                    !f)
                    return f.error();
                for (auto [on, label] : {std::pair{inInbox, inbox}, {inSparse, sparse}}) {
                    if (!on) continue;
                    auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", ann,
                                     id, label);
                    if (!l) return l.error();
                }
                seeded.push_back(
                    {id, internal ? internal : date, inInbox && !archived, inSparse, internal.has_value()});
            }
            return Status::Ok();
        }).ok());

    // Walked once as seeded and once more without the messages lacking an internal date, when
    // a page is the dated messages' own slice.
    auto walkEveryPage = [&] {
        for (const char* slug : {"inbox", "sparse"}) {
            for (bool oldestFirst : {false, true}) {
                std::vector<Seeded> want;
                for (const Seeded& m : seeded)
                    if (std::string(slug) == "inbox" ? m.inbox : m.sparse) want.push_back(m);
                std::sort(want.begin(), want.end(), [&](const Seeded& a, const Seeded& b) {
                    return oldestFirst ? std::tie(a.key, a.id) < std::tie(b.key, b.id)
                                       : std::tie(b.key, b.id) < std::tie(a.key, a.id);
                });
                std::vector<int64_t> got;
                for (int64_t p = 1;; ++p) {
                    auto pg = store::GetMessageListSorted(db(), ann, slug, p, 50, oldestFirst ? "asc" : "desc");
                    ASSERT_TRUE(pg.ok()) << pg.error().message;
                    ASSERT_EQ(pg->Total, static_cast<int64_t>(want.size())) << slug;
                    if (pg->Items.empty()) break;
                    for (const auto& item : pg->Items) got.push_back(item.ID);
                }
                std::vector<int64_t> wantIDs;
                for (const Seeded& m : want) wantIDs.push_back(m.id);
                EXPECT_EQ(got, wantIDs) << slug << (oldestFirst ? " oldest first" : " newest first");
                if (oldestFirst) continue;
                // Neighbours walk the same order, whatever the user's setting.
                for (size_t i = 0; i < want.size(); i += 7) {
                    auto n = store::GetMessageNeighbors(db(), ann, slug, want[i].id);
                    ASSERT_TRUE(n.ok()) << n.error().message;
                    const bool timeless = !want[i].key.has_value();
                    EXPECT_EQ(n->Newer, timeless || i == 0 ? 0 : want[i - 1].id) << slug << " " << i;
                    const bool olderTimeless = i + 1 < want.size() && !want[i + 1].key.has_value();
                    EXPECT_EQ(n->Older, timeless || olderTimeless || i + 1 == want.size() ? 0 : want[i + 1].id)
                        << slug << " " << i;
                }
            }
        }
    };
    {
        SCOPED_TRACE("with undated messages");
        walkEveryPage();
    }
    ASSERT_TRUE(db().exec("DELETE FROM messages WHERE email = ? AND internal_date IS NULL", ann).ok());
    std::erase_if(seeded, [](const Seeded& m) { return !m.dated; });
    {
        SCOPED_TRACE("dated messages only");
        walkEveryPage();
    }
}

TEST_F(ListViews, SortKeyFallsBackToDateAndTiesBreakById) {
    const int64_t a = inInbox(SeedMessage().At(10));
    const int64_t b = inInbox(SeedMessage().At(10));
    const int64_t dateOnly = inInbox(SeedMessage().DateAt(20));
    const int64_t timeless = inInbox(SeedMessage());
    const int64_t late = inInbox(SeedMessage().At(30).DateAt(0));

    EXPECT_THAT(page("inbox"), ElementsAre(late, dateOnly, b, a, timeless));
    EXPECT_THAT(page("inbox", 1, "asc"), ElementsAre(timeless, a, b, dateOnly, late));
    EXPECT_THAT(page("inbox", 1, "ASC"), ElementsAre(late, dateOnly, b, a, timeless));
    EXPECT_THAT(page("inbox", 1, ""), ElementsAre(late, dateOnly, b, a, timeless));

    // Neighbours follow the same key, whatever the setting; equal times tie-break by id.
    EXPECT_EQ(around("inbox", a).Older, 0);
    EXPECT_EQ(around("inbox", a).Newer, b);
    EXPECT_EQ(around("inbox", b).Older, a);
    EXPECT_EQ(around("inbox", b).Newer, dateOnly);
    EXPECT_EQ(around("inbox", late).Newer, 0);
    // Without a time a message has no neighbours and is nobody's neighbour.
    EXPECT_EQ(around("inbox", timeless).Older, 0);
    EXPECT_EQ(around("inbox", timeless).Newer, 0);
}

TEST_F(ListViews, ArchivedLeavesTheInboxButNotSpam) {
    const int64_t kept = inInbox(SeedMessage().At(1));
    const int64_t archived = inInbox(SeedMessage().At(2).Archived());
    link(db(), ann, archived, spam);
    const int64_t starred = inInbox(SeedMessage().At(3).Starred());
    const int64_t starredArchived = addMessage(db(), ann, SeedMessage().At(4).Starred().Archived());

    EXPECT_THAT(page("inbox"), ElementsAre(starred, kept));
    EXPECT_THAT(page("spam"), ElementsAre(archived));
    EXPECT_THAT(page("starred"), ElementsAre(starred));
    EXPECT_THAT(page("all-mail"), ElementsAre(starredArchived, starred, archived, kept));
}

TEST_F(ListViews, TrashViewTakesItsSubtreeOnce) {
    auto sub = store::CreateLabelForUser(db(), ann, "Old stuff", "", trash);
    ASSERT_TRUE(sub.ok());
    const int64_t inTrash = addMessage(db(), ann, SeedMessage().At(1));
    link(db(), ann, inTrash, trash);
    const int64_t inSub = addMessage(db(), ann, SeedMessage().At(2));
    link(db(), ann, inSub, *sub);
    const int64_t inBoth = addMessage(db(), ann, SeedMessage().At(3));
    link(db(), ann, inBoth, trash);
    link(db(), ann, inBoth, *sub);

    auto p = store::GetMessageListSorted(db(), ann, "trash", 1, 50, "desc");
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_THAT(ids(p->Items), ElementsAre(inBoth, inSub, inTrash));
    EXPECT_EQ(p->Total, 3);
    EXPECT_EQ(around("trash", inSub).Older, inTrash);
    EXPECT_EQ(around("trash", inSub).Newer, inBoth);

    auto fresh = store::GetNewMessagesSince(db(), ann, "trash", 0, 50);
    ASSERT_TRUE(fresh.ok());
    EXPECT_THAT(ids(*fresh), ElementsAre(inBoth, inTrash));
}

TEST_F(ListViews, StarredAndAllMailWithoutTheirLabels) {
    ASSERT_TRUE(db().exec("DELETE FROM labels WHERE email = ? AND slug IN ('starred', 'all-mail')", ann).ok());
    const int64_t s = addMessage(db(), ann, SeedMessage().At(1).Starred());
    const int64_t t = addMessage(db(), ann, SeedMessage().At(2).Starred());

    auto list = store::GetMessageListSorted(db(), ann, "starred", 1, 50, "desc");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message, "label not found: starred");
    EXPECT_TRUE(list.error().is(store::kLabelNotFound));

    EXPECT_EQ(around("starred", s).Newer, t);
    EXPECT_EQ(around("all-mail", t).Older, s);
    auto fresh = store::GetNewMessagesSince(db(), ann, "starred", 0, 50);
    ASSERT_TRUE(fresh.ok());
    EXPECT_THAT(ids(*fresh), ElementsAre(t, s));

    for (const char* slug : {"nope", "trash-x"}) {
        EXPECT_EQ(store::GetMessageNeighbors(db(), ann, slug, s).error().message,
                  std::string("label not found: ") + slug);
        EXPECT_EQ(store::GetNewMessagesSince(db(), ann, slug, 0, 5).error().message,
                  std::string("label not found: ") + slug);
    }
}

TEST_F(ListViews, NewMessagesSinceAnId) {
    std::vector<int64_t> all;
    for (int i = 0; i < 8; ++i) all.push_back(inInbox(SeedMessage().At(100 - i)));  // ids rise, times fall
    const int64_t archived = inInbox(SeedMessage().At(200).Archived());

    auto newest = store::GetNewMessagesSince(db(), ann, "inbox", 0, 5);
    ASSERT_TRUE(newest.ok());
    EXPECT_THAT(ids(*newest), ElementsAre(all[7], all[6], all[5], all[4], all[3]));

    auto after = store::GetNewMessagesSince(db(), ann, "inbox", all[5], 50);
    ASSERT_TRUE(after.ok());
    EXPECT_THAT(ids(*after), ElementsAre(all[7], all[6]));

    auto allMail = store::GetNewMessagesSince(db(), ann, "all-mail", all[7], 50);
    ASSERT_TRUE(allMail.ok());
    EXPECT_THAT(ids(*allMail), ElementsAre(archived));
}

TEST_F(ListViews, ListItemsByIdInTheOrderAsked) {
    const int64_t a = inInbox(SeedMessage().At(1).Subject("First"));
    const int64_t b = addMessage(db(), ann, SeedMessage().At(2).Subject("Second").Starred());
    const int64_t c = inInbox(SeedMessage().At(3).Subject("Third"));
    const int64_t bobs = addMessage(db(), bob, SeedMessage().At(4));
    ASSERT_TRUE(store::UpsertSpamScore(db(), ann, c, 70, true, {"r"}, false).ok());

    // Any label or none; another account's message and an unknown id are left out.
    const std::vector<int64_t> asked{c, bobs, a, 999999, b};
    auto items = store::GetMessageListItems(db(), ann, asked);
    ASSERT_TRUE(items.ok()) << items.error().message;
    EXPECT_THAT(ids(*items), ElementsAre(c, a, b));
    EXPECT_EQ((*items)[0].Subject, "Third");
    ASSERT_EQ((*items)[0].Labels.size(), 1u);
    EXPECT_EQ((*items)[0].Labels[0].Slug, "inbox");
    EXPECT_TRUE((*items)[0].IsSpam);
    EXPECT_EQ((*items)[0].SpamScore, 70);
    EXPECT_THAT((*items)[2].Labels, IsEmpty());
    EXPECT_TRUE((*items)[2].IsStarred);

    auto none = store::GetMessageListItems(db(), ann, {});
    ASSERT_TRUE(none.ok());
    EXPECT_THAT(*none, IsEmpty());
}

TEST_F(ListViews, NeighboursAtTheEdgesAndAcrossAccounts) {
    const int64_t first = inInbox(SeedMessage().At(1));
    const int64_t mid = inInbox(SeedMessage().At(2));
    const int64_t last = inInbox(SeedMessage().At(3));
    EXPECT_EQ(around("inbox", first).Older, 0);
    EXPECT_EQ(around("inbox", first).Newer, mid);
    EXPECT_EQ(around("inbox", last).Older, mid);
    EXPECT_EQ(around("inbox", last).Newer, 0);

    // A message outside the view still anchors the walk.
    const int64_t outside = addMessage(db(), ann, SeedMessage().At(2));
    EXPECT_EQ(around("inbox", outside).Older, mid);
    EXPECT_EQ(around("inbox", outside).Newer, last);

    // Another account's message gives no reference time here.
    const int64_t bobs = addMessage(db(), bob, SeedMessage().At(2));
    EXPECT_EQ(around("inbox", bobs).Older, 0);
    EXPECT_EQ(around("inbox", bobs).Newer, 0);
}

TEST_F(ListViews, UnreadCountsAndInboxTotals) {
    auto user = store::CreateLabelForUser(db(), ann, "Receipts", "", std::nullopt);
    ASSERT_TRUE(user.ok());
    const int64_t archivedSpam = addMessage(db(), ann, SeedMessage().Archived());
    link(db(), ann, archivedSpam, spam);
    link(db(), ann, archivedSpam, *user);
    inInbox(SeedMessage());
    inInbox(SeedMessage());
    inInbox(SeedMessage().Read());
    inInbox(SeedMessage().Archived());
    const int64_t bobs = addMessage(db(), bob);
    link(db(), bob, bobs, labelID(db(), bob, "inbox"));

    // Only the trash label itself counts archived mail, not the labels below it.
    const int64_t below = *store::CreateLabelForUser(db(), ann, "Old", "", trash);
    const int64_t archivedTrash = addMessage(db(), ann, SeedMessage().Archived());
    link(db(), ann, archivedTrash, trash);
    link(db(), ann, archivedTrash, below);

    auto counts = store::GetUnreadCounts(db(), ann);
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{inbox, 2}, {spam, 1}, {trash, 1}}));
    EXPECT_EQ(*store::GetTotalUnread(db(), ann), 2);
    EXPECT_EQ(*store::GetTotalRead(db(), ann), 1);
}

// The archived messages that still carry the inbox, spam or trash label are found from
// whichever side is smaller; both sides give the same counts. The inbox's unread count is the
// same whether the per-label counts were read first or not.
TEST_F(ListViews, CountsAgreeWhicheverSideIsSmaller) {
    inInbox(SeedMessage());
    inInbox(SeedMessage());
    inInbox(SeedMessage());
    inInbox(SeedMessage().Read());
    inInbox(SeedMessage().Archived());  // archived elsewhere, its inbox label not yet gone
    for (int i = 0; i < 2; ++i) link(db(), ann, addMessage(db(), ann, SeedMessage().Archived()), spam);
    link(db(), ann, addMessage(db(), ann, SeedMessage().Archived().Read()), spam);
    link(db(), ann, addMessage(db(), ann, SeedMessage().Archived()), trash);

    auto expectCounts = [&] {
        EXPECT_EQ(*store::GetTotalUnread(db(), ann), 3);
        auto counts = store::GetUnreadCounts(db(), ann);
        ASSERT_TRUE(counts.ok()) << counts.error().message;
        EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{inbox, 3}, {spam, 2}, {trash, 1}}));
        EXPECT_EQ(*store::GetTotalUnread(db(), ann), 3);
        EXPECT_EQ(*store::GetTotalRead(db(), ann), 1);
        auto list = store::GetMessageListSorted(db(), ann, "inbox", 1, 50, "desc");
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(list->Total, 4);
    };
    {
        SCOPED_TRACE("few archived messages");
        expectCounts();
    }
    // A large unread archive without labels: now the labelled links are the smaller side.
    for (int i = 0; i < 40; ++i) addMessage(db(), ann, SeedMessage().Archived());
    {
        SCOPED_TRACE("large archive");
        expectCounts();
    }
}

TEST_F(ListViews, PagesCarryLabelsAndSpamScores) {
    const int64_t scored = inInbox(SeedMessage().At(2));
    const int64_t plain = inInbox(SeedMessage().At(1));
    link(db(), ann, scored, spam);
    ASSERT_TRUE(db().exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 85, "
                          "TRUE, '[\"x\"]')",
                          ann, scored)
                    .ok());
    auto p = store::GetMessageListSorted(db(), ann, "inbox", 1, 50, "desc");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->Items.size(), 2u);
    const auto& s = p->Items[0];
    EXPECT_EQ(s.ID, scored);
    ASSERT_EQ(s.Labels.size(), 2u);
    EXPECT_EQ(s.Labels[0].Slug, "inbox");
    EXPECT_EQ(s.Labels[1].Slug, "spam");
    EXPECT_EQ(s.SpamScore, 85);
    EXPECT_TRUE(s.IsSpam);
    EXPECT_EQ(p->Items[1].ID, plain);
    EXPECT_FALSE(p->Items[1].SpamScore.has_value());

    auto labels = store::GetMessageLabels(db(), ann, scored);
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(labels->size(), 2u);
    auto foreign = store::GetMessageLabels(db(), bob, scored);
    ASSERT_TRUE(foreign.ok());
    EXPECT_THAT(*foreign, IsEmpty());
}

// Each row's labels come in label order (sort order, then name, then id), as the message's own
// labels read, and only the account's own labels count.
TEST_F(ListViews, RowLabelsInLabelOrderAndOnlyTheAccountsOwn) {
    const int64_t id = inInbox(SeedMessage().At(1));
    const int64_t bare = inInbox(SeedMessage().At(2));
    std::vector<int64_t> made;
    for (const char* name : {"Zeta", "alpha", "Beta", "Beta", "Mid"}) {
        auto l = store::CreateLabelForUser(db(), ann, name, "", std::nullopt);
        ASSERT_TRUE(l.ok()) << l.error().message;
        made.push_back(*l);
    }
    // Equal sort orders: name then id decide; a lower sort order goes first.
    ASSERT_TRUE(db().exec("UPDATE labels SET sort_order = 50 WHERE email = ? AND id <> ?", ann, made[4]).ok());
    ASSERT_TRUE(db().exec("UPDATE labels SET sort_order = 40 WHERE id = ?", made[4]).ok());
    for (int64_t l : made) link(db(), ann, id, l);
    auto bobs = store::CreateLabelForUser(db(), bob, "Bob's", "", std::nullopt);
    ASSERT_TRUE(bobs.ok());
    ASSERT_TRUE(
        db().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", ann, id, *bobs).ok());

    auto expected = store::GetMessageLabels(db(), ann, id);
    ASSERT_TRUE(expected.ok());
    std::vector<int64_t> want;
    for (const auto& l : *expected) want.push_back(l.ID);
    ASSERT_EQ(want.size(), 6u);  // the inbox and the five, not bob's
    EXPECT_EQ(want[0], made[4]);

    auto p = store::GetMessageListSorted(db(), ann, "inbox", 1, 50, "desc");
    ASSERT_TRUE(p.ok()) << p.error().message;
    ASSERT_EQ(p->Items.size(), 2u);
    ASSERT_EQ(p->Items[1].ID, id);
    std::vector<int64_t> got;
    for (const auto& l : p->Items[1].Labels) got.push_back(l.ID);
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < got.size(); ++i) {
        const store::Label& a = p->Items[1].Labels[i];
        const store::Label& b = (*expected)[i];
        EXPECT_EQ(std::tie(a.Email, a.Name, a.Slug, a.Color, a.IsSystem),
                  std::tie(b.Email, b.Name, b.Slug, b.Color, b.IsSystem));
    }
    ASSERT_EQ(p->Items[0].ID, bare);
    ASSERT_EQ(p->Items[0].Labels.size(), 1u);
    EXPECT_EQ(p->Items[0].Labels[0].ID, inbox);
}

// A time text no reader accepts (as an older ingest wrote for an absurd Date header) costs its
// own row, never the lists it belongs to.
TEST_F(ListViews, UnreadableRowIsLeftOutOfEveryList) {
    if (qv::testing::onMariaDBEngine()) GTEST_SKIP() << "a DATETIME column refuses the damaged text itself";
    const int64_t good = inInbox(SeedMessage().At(1));
    const int64_t undated = inInbox(SeedMessage().DateAt(2));
    const int64_t damagedDated = inInbox(SeedMessage().At(3));
    const int64_t damagedUndated = inInbox(SeedMessage().DateAt(4));
    ASSERT_TRUE(
        db().exec("UPDATE messages SET internal_date = '-27009-12-31 23:59:60' WHERE id = ?", damagedDated).ok());
    ASSERT_TRUE(db().exec("UPDATE messages SET date = '-27009-12-31 23:59:60' WHERE id = ?", damagedUndated).ok());
    ASSERT_TRUE(db().exec("UPDATE messages SET date = '-27009-12-31 23:59:60' WHERE id = ?", damagedDated).ok());

    EXPECT_THAT(page("inbox"), ::testing::UnorderedElementsAre(good, undated));
    auto since = store::GetNewMessagesSince(db(), ann, "inbox", 0, 50);
    ASSERT_TRUE(since.ok()) << since.error().message;
    EXPECT_THAT(ids(*since), ::testing::UnorderedElementsAre(good, undated));
    auto hits = store::SearchMessagesSorted(db(), ann, "hello", 1, 50, "desc");
    ASSERT_TRUE(hits.ok()) << hits.error().message;
    EXPECT_THAT(ids(hits->Items), ::testing::UnorderedElementsAre(good, undated));
}

}  // namespace
}  // namespace qv::storetest::message_lists_test
