/*
 * Exercises the label functions of the store against a seeded database, then the JSON form of one
 * label. Database tests start from two seeded accounts: ann's labels are created, moved and
 * deleted, while bob's show that slugs, parents and edits stay within one account. Results are
 * checked both through the store's own lookups and by raw SQL, which also sets up states such as a
 * parent loop. The JSON test needs no database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail_seed.hpp"
#include "sql/errors.hpp"
#include "store/mail/labels.hpp"
#include "web/mail/mail_records_json.hpp"

namespace qv::storetest::labels_test {
namespace {

using ::testing::ElementsAre;

class LabelStore : public MailStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), ann);
        addAccount(db(), bob);
    }
    // Creates a label for ann with no colour given. A failed create is recorded without stopping
    // the test and yields id 0, so later checks on that id fail too.
    int64_t userLabel(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
        auto id = store::CreateLabelForUser(db(), ann, name, "", parent);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.value_or(0);
    }
    // Reads the column directly, past the store. A missing row and a NULL parent both come back as
    // nullopt, so an empty result alone does not prove the label exists.
    std::optional<int64_t> parentOf(int64_t id) {
        auto row = db().queryRow("SELECT parent_id FROM labels WHERE id = ?", id);
        std::optional<int64_t> p;
        if (row) (void)row->scan(p);
        return p;
    }
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
};

TEST_F(LabelStore, SystemLabelsExactlyOnce) {
    auto labels = store::GetLabels(db(), ann);
    ASSERT_TRUE(labels.ok());
    std::vector<std::string> slugs;
    for (const auto& l : *labels) {
        slugs.push_back(l.Slug);
        EXPECT_TRUE(l.IsSystem);
    }
    // Order matters here: the checks below pick Inbox by index 0 and spam by index 5.
    EXPECT_THAT(slugs, ElementsAre("inbox", "starred", "sent", "drafts", "all-mail", "spam", "trash"));
    EXPECT_EQ((*labels)[0].Name, "Inbox");
    EXPECT_EQ((*labels)[5].Color, "#f44336");

    // The labels already exist from the account's seeding, so a repeated call must succeed and
    // leave the count at 7.
    ASSERT_TRUE(store::EnsureSystemLabels(db(), ann).ok());
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ?", {ann}), 7);
}

TEST_F(LabelStore, ExistingSlugIsLeftAsItIs) {
    // This user must start without system labels, or the slug "trash" would already be taken when
    // the next line claims it.
    addUser(db(), "cat@example.org");
    ASSERT_TRUE(store::CreateLabel(db(), "cat@example.org", "My trash", "trash", "#000000", std::nullopt).ok());
    ASSERT_TRUE(store::EnsureSystemLabels(db(), "cat@example.org").ok());
    auto trash = store::GetLabelBySlug(db(), "cat@example.org", "trash");
    ASSERT_TRUE(trash.ok() && trash->has_value());
    EXPECT_FALSE((*trash)->IsSystem);
    EXPECT_EQ((*trash)->Name, "My trash");
    // Seven system slugs less the one the user's own label holds leaves 6.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = 'cat@example.org' AND is_system = TRUE"), 6);
}

TEST_F(LabelStore, UserLabelsGetUniqueSlugsAndTheNextSortOrder) {
    // Makes the highest sort order a known number, so the next two labels must get 101 and 102
    // whatever values the seeding used.
    ASSERT_TRUE(db().exec("UPDATE labels SET sort_order = 100 WHERE email = ? AND slug = 'trash'", ann).ok());
    const int64_t a = userLabel("Work");
    const int64_t b = userLabel("Work");
    // Differs from "Work" only in case, so it yields the same base slug and takes the next free
    // suffix, "work-2".
    const int64_t c = userLabel("work");
    auto labels = store::GetLabels(db(), ann);
    ASSERT_TRUE(labels.ok());
    std::map<int64_t, store::Label> byID;
    // Indexing by an id that was not listed inserts a default label, so a missing label shows up
    // below as a failed comparison.
    for (const auto& l : *labels) byID[l.ID] = l;
    EXPECT_EQ(byID[a].Slug, "work");
    EXPECT_EQ(byID[b].Slug, "work-1");
    EXPECT_EQ(byID[c].Slug, "work-2");
    EXPECT_EQ(byID[a].SortOrder, 101);
    EXPECT_EQ(byID[b].SortOrder, 102);
    EXPECT_EQ(byID[a].Color, "#6b7280");
    EXPECT_FALSE(byID[a].IsSystem);

    // A slug belongs to its account: bob's "work" is free.
    auto bobs = store::CreateLabelForUser(db(), bob, "Work", "#112233", std::nullopt);
    ASSERT_TRUE(bobs.ok());
    EXPECT_EQ((*store::GetLabelBySlug(db(), bob, "work"))->Color, "#112233");

    // CreateLabel takes the slug as given: a taken one is refused as a duplicate, not suffixed as
    // CreateLabelForUser does.
    auto dup = store::CreateLabel(db(), ann, "Again", "work", "#000000", std::nullopt);
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().is(sql::kDuplicate)) << dup.error().message;
}

TEST_F(LabelStore, SystemAndForeignLabelsAreNotChanged) {
    const int64_t inbox = labelID(db(), ann, "inbox");
    const int64_t bobsLabel = *store::CreateLabelForUser(db(), bob, "Bob's", "", std::nullopt);
    // Changing or deleting a system label reports success yet does nothing; the name check at the
    // end proves it, unlike the not-found error for foreign ids.
    ASSERT_TRUE(store::UpdateLabel(db(), ann, inbox, "Renamed", "#000000", std::nullopt).ok());
    ASSERT_TRUE(store::DeleteLabel(db(), ann, inbox).ok());
    // Another account's label is none of ann's: not found, and nothing changes.
    for (Status st : {store::UpdateLabel(db(), ann, bobsLabel, "Mine now", "#000000", std::nullopt),
                      store::DeleteLabel(db(), ann, bobsLabel), store::DeleteLabel(db(), ann, 987654)})
        EXPECT_TRUE(!st.ok() && st.error().is(store::kLabelNotFound));
    EXPECT_EQ((*store::GetLabelBySlug(db(), ann, "inbox"))->Name, "Inbox");
    EXPECT_EQ((*store::GetLabelBySlug(db(), bob, "bobs"))->Name, "Bob's");
}

TEST_F(LabelStore, DeletingAParentRemovesSubtreeAndLinksButNotMessages) {
    const int64_t parent = userLabel("Projects");
    const int64_t child = userLabel("Alpha", parent);
    const int64_t grandchild = userLabel("Docs", child);
    const int64_t m1 = addMessage(db(), ann);
    const int64_t m2 = addMessage(db(), ann);
    link(db(), ann, m1, parent);
    // Linked two levels below the deleted label, so its link goes only if the whole subtree is
    // removed; the inbox link must survive.
    link(db(), ann, m2, grandchild);
    link(db(), ann, m2, labelID(db(), ann, "inbox"));

    ASSERT_TRUE(store::DeleteLabel(db(), ann, parent).ok());
    // Ten labels less the three in the subtree leaves the 7 system ones.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ?", {ann}), 7);
    EXPECT_TRUE(linksOf(db(), m1).empty());
    EXPECT_THAT(linksOf(db(), m2), ElementsAre(labelID(db(), ann, "inbox")));
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM messages WHERE email = ?", {ann}), 2);
}

TEST_F(LabelStore, SubtreeIsBreadthFirstInListOrder) {
    const int64_t trash = labelID(db(), ann, "trash");
    const int64_t a = userLabel("A", trash);
    const int64_t b = userLabel("B", trash);
    const int64_t c = userLabel("C", a);
    ASSERT_TRUE(db().exec("UPDATE labels SET sort_order = 1 WHERE id = ?", a).ok());
    ASSERT_TRUE(db().exec("UPDATE labels SET sort_order = 2 WHERE id = ?", b).ok());
    auto ids = store::labelSubtreeIDs(db(), ann, "trash");
    ASSERT_TRUE(ids.ok());
    // A depth-first walk would give trash, a, c, b; here both children come before the grandchild,
    // and a precedes b by sort order 1 and 2.
    EXPECT_THAT(*ids, ElementsAre(trash, a, b, c));

    // An unknown slug is an empty result, not an error.
    auto none = store::labelSubtreeIDs(db(), ann, "no-such");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(LabelStore, SubtreeWalkEndsOnStoredCycles) {
    const int64_t a = userLabel("A");
    const int64_t b = userLabel("B", a);
    // A loop written behind the store's back (older data) must not hang the walk.
    ASSERT_TRUE(db().exec("UPDATE labels SET parent_id = ? WHERE id = ?", b, a).ok());
    auto ids = store::labelSubtreeIDs(db(), ann, "a");
    ASSERT_TRUE(ids.ok());
    // From a the walk reaches b, whose child is a again; each id is listed once.
    EXPECT_THAT(*ids, ElementsAre(a, b));
}

TEST_F(LabelStore, ParentMustBeTheAccountsOwn) {
    const int64_t bobsLabel = *store::CreateLabelForUser(db(), bob, "Bob's", "", std::nullopt);
    const int64_t mine = userLabel("Mine");

    auto created = store::CreateLabelForUser(db(), ann, "Under bob", "", bobsLabel);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().is(store::kInvalidParent));
    auto plain = store::CreateLabel(db(), ann, "Filter label", "filter-label", "#000000", bobsLabel);
    ASSERT_FALSE(plain.ok());
    EXPECT_TRUE(plain.error().is(store::kInvalidParent));
    // No label has this id; only the refusal is checked, not its kind.
    auto unknown = store::CreateLabel(db(), ann, "Nowhere", "nowhere", "#000000", 999999);
    EXPECT_FALSE(unknown.ok());

    Status moved = store::UpdateLabel(db(), ann, mine, "Mine", "#000000", bobsLabel);
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(moved.error().is(store::kInvalidParent));
    EXPECT_FALSE(parentOf(mine).has_value());
    // Seven system labels plus "Mine": none of the three refused creates left a row.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ?", {ann}), 8);
}

TEST_F(LabelStore, NoCycleCanBeMade) {
    const int64_t a = userLabel("A");
    const int64_t b = userLabel("B", a);
    const int64_t c = userLabel("C", b);
    // Covers the label itself, its child and its grandchild, so a check of only the direct parent
    // would not pass.
    for (int64_t target : {a, b, c}) {
        Status st = store::UpdateLabel(db(), ann, a, "A", "#000000", target);
        ASSERT_FALSE(st.ok()) << target;
        EXPECT_TRUE(st.error().is(store::kInvalidParent));
    }
    EXPECT_FALSE(parentOf(a).has_value());

    // Moving within the tree and back to the top still works.
    ASSERT_TRUE(store::UpdateLabel(db(), ann, c, "C", "#123456", a).ok());
    EXPECT_EQ(parentOf(c), a);
    ASSERT_TRUE(store::UpdateLabel(db(), ann, c, "C2", "#123456", std::nullopt).ok());
    EXPECT_FALSE(parentOf(c).has_value());
    // Found by "c" although now named "C2": renaming keeps the slug.
    EXPECT_EQ((*store::GetLabelBySlug(db(), ann, "c"))->Name, "C2");
}

TEST_F(LabelStore, LookupsOfMissingLabels) {
    auto l = store::GetLabelBySlug(db(), ann, "nothing");
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(l->has_value());
    addUser(db(), "bare@example.org");
    EXPECT_FALSE(store::InboxLabelID(db(), "bare@example.org").has_value());
    EXPECT_EQ(store::InboxLabelID(db(), ann), labelID(db(), ann, "inbox"));
}

TEST(LabelJSON, ParentInObjectFormAndUnreadOnlyWhenSet) {
    store::Label l{.ID = 4,
                   .Email = "a@x",
                   .Name = "N",
                   .Slug = "n",
                   .Color = "#000000",
                   .IsSystem = false,
                   .IsHidden = false,
                   .SortOrder = 3,
                   .ParentID = 2,
                   .UnreadCount = 0};
    auto j = web::toJSON(l);
    // Compares the whole text, so key order counts, and a zero unread count must leave its key
    // out.
    EXPECT_EQ(j.dump(), R"({"id":4,"email":"a@x","name":"N","slug":"n","color":"#000000","is_system":false,)"
                        R"("is_hidden":false,"sort_order":3,"parent_id":{"Int64":2,"Valid":true}})");
    l.ParentID.reset();
    l.UnreadCount = 5;
    j = web::toJSON(l);
    // Without a parent the object is still written, with Valid false and a zero number, rather
    // than as null.
    EXPECT_EQ(j["parent_id"].dump(), R"({"Int64":0,"Valid":false})");
    EXPECT_EQ(j["unread_count"], 5);
}

}  // namespace
}  // namespace qv::storetest::labels_test
