#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace mailbox_labels_test {

using namespace qv::store;
using namespace qv::storetest;
using qv::Status;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

class MailboxLabelStore : public EngineStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), kAnn);
        addAccount(db(), kBob);
        msg_ = addMessage(db(), kAnn);
    }
    Label label(const std::string& slug, const std::string& email = kAnn) {
        auto l = GetLabelBySlug(db(), email, slug);
        EXPECT_TRUE(l.ok() && l->has_value()) << slug;
        return l.ok() && l->has_value() ? **l : Label{};
    }
    void ensure(const std::string& name, const std::string& slug, const std::string& parent,
                const std::string& email = kAnn) {
        Status st = EnsureMailboxLabel(db(), email, name, slug, parent);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    bool has(int64_t labelID) {
        auto [yes, st] = HasMessageLabel(db(), kAnn, msg_, labelID);
        EXPECT_TRUE(st.ok()) << st.error().message;
        return yes;
    }
    int64_t msg_ = 0;
};

TEST_F(MailboxLabelStore, CreatesAFolderLabelBelowAnExistingParent) {
    ensure("Work", "work", "");
    ensure("Projects", "work-projects", "work");
    const Label work = label("work"), child = label("work-projects");
    EXPECT_EQ(work.Name, "Work");
    EXPECT_EQ(work.Color, "#6366f1");
    EXPECT_FALSE(work.IsSystem);
    EXPECT_EQ(work.SortOrder, 100);
    EXPECT_FALSE(work.ParentID.has_value());
    EXPECT_EQ(child.ParentID, work.ID);
}

TEST_F(MailboxLabelStore, UnknownParentSlugInsertsWithoutParent) {
    ensure("2024", "work-projects-2024", "work-projects");
    EXPECT_FALSE(label("work-projects-2024").ParentID.has_value());
}

TEST_F(MailboxLabelStore, ChildSeenBeforeItsParentGetsLinkedLater) {
    ensure("Projects", "work-projects", "work");
    ensure("Work", "work", "");
    ensure("Projects", "work-projects", "work");
    EXPECT_EQ(label("work-projects").ParentID, label("work").ID);
}

TEST_F(MailboxLabelStore, ExistingLabelKeepsTheUsersChanges) {
    ensure("Work", "work", "");
    ensure("Other", "other", "");
    ensure("Projects", "work-projects", "");
    const int64_t projects = label("work-projects").ID;
    // Renamed by the user: not re-parented, name and colour stay.
    ASSERT_TRUE(UpdateLabel(db(), kAnn, projects, "My Projects", "#000000", std::nullopt).ok());
    ensure("Projects", "work-projects", "work");
    Label l = label("work-projects");
    EXPECT_EQ(l.Name, "My Projects");
    EXPECT_EQ(l.Color, "#000000");
    EXPECT_FALSE(l.ParentID.has_value());
    // Moved by the user below another parent: stays there.
    ASSERT_TRUE(UpdateLabel(db(), kAnn, projects, "Projects", "#000000", label("other").ID).ok());
    ensure("Projects", "work-projects", "work");
    EXPECT_EQ(label("work-projects").ParentID, label("other").ID);
}

TEST_F(MailboxLabelStore, ParentIsLookedUpInTheSameAccountOnly) {
    ensure("Work", "work", "", kBob);
    ensure("Projects", "work-projects", "work");
    EXPECT_FALSE(label("work-projects").ParentID.has_value());
}

TEST_F(MailboxLabelStore, ALabelIsNeverItsOwnParent) {
    ensure("Loop", "loop", "");
    ensure("Loop", "loop", "loop");
    EXPECT_FALSE(label("loop").ParentID.has_value());
}

TEST_F(MailboxLabelStore, LinksAreIdempotentAndConfinedToTheAccount) {
    const int64_t work = (ensure("Work", "work", ""), label("work").ID);
    ASSERT_TRUE(InsertMessageLabel(db(), kAnn, msg_, work).ok());
    ASSERT_TRUE(InsertMessageLabel(db(), kAnn, msg_, work).ok());
    EXPECT_TRUE(has(work));
    EXPECT_EQ(linksOf(db(), msg_), std::vector<int64_t>{work});

    // Neither another account's label nor another account's message gets linked.
    const int64_t bobInbox = label("inbox", kBob).ID;
    ASSERT_TRUE(InsertMessageLabel(db(), kAnn, msg_, bobInbox).ok());
    ASSERT_TRUE(InsertMessageLabel(db(), kBob, msg_, bobInbox).ok());
    EXPECT_EQ(linksOf(db(), msg_), std::vector<int64_t>{work});
}

TEST_F(MailboxLabelStore, HasLabelJoinsOnTheSlug) {
    ensure("Work", "work", "");
    ASSERT_TRUE(InsertMessageLabel(db(), kAnn, msg_, label("work").ID).ok());
    struct Case {
        std::string slug;
        bool want;
    };
    for (const Case& c : {Case{"work", true}, Case{"inbox", false}, Case{"nope", false}}) {
        auto [yes, st] = HasLabel(db(), kAnn, msg_, c.slug);
        ASSERT_TRUE(st.ok()) << st.error().message;
        EXPECT_EQ(yes, c.want) << c.slug;
    }
    auto [bobs, st] = HasLabel(db(), kBob, msg_, "work");
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(bobs);
}

TEST_F(MailboxLabelStore, RemovingOneOrAllLinks) {
    const int64_t inbox = label("inbox").ID, starred = label("starred").ID;
    const int64_t other = addMessage(db(), kAnn);
    for (int64_t id : {msg_, other}) {
        ASSERT_TRUE(InsertMessageLabel(db(), kAnn, id, inbox).ok());
        ASSERT_TRUE(InsertMessageLabel(db(), kAnn, id, starred).ok());
    }
    ASSERT_TRUE(RemoveMessageLabel(db(), kAnn, msg_, inbox).ok());
    ASSERT_TRUE(RemoveMessageLabel(db(), kAnn, msg_, inbox).ok());
    EXPECT_EQ(linksOf(db(), msg_), std::vector<int64_t>{starred});
    ASSERT_TRUE(RemoveAllMessageLabels(db(), kBob, msg_).ok());
    EXPECT_EQ(linksOf(db(), msg_), std::vector<int64_t>{starred});
    ASSERT_TRUE(RemoveAllMessageLabels(db(), kAnn, msg_).ok());
    EXPECT_TRUE(linksOf(db(), msg_).empty());
    EXPECT_EQ(linksOf(db(), other).size(), 2u);
}

TEST_F(MailboxLabelStore, ArchiveFlagReadsAndWritesTheFlagRow) {
    auto a = IsMessageArchived(db(), kAnn, msg_);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(*a);
    ASSERT_TRUE(SetMessageArchived(db(), kAnn, msg_, true).ok());
    EXPECT_TRUE(IsMessageArchived(db(), kAnn, msg_).value_or(false));
    ASSERT_TRUE(SetMessageArchived(db(), kBob, msg_, false).ok());
    EXPECT_TRUE(IsMessageArchived(db(), kAnn, msg_).value_or(false));
    ASSERT_TRUE(SetMessageArchived(db(), kAnn, msg_, false).ok());
    EXPECT_FALSE(IsMessageArchived(db(), kAnn, msg_).value_or(true));
}

TEST_F(MailboxLabelStore, NoFlagRowMeansNotArchivedAndNothingWritten) {
    ASSERT_TRUE(db().exec("DELETE FROM message_flags WHERE message_id = ?", msg_).ok());
    ASSERT_TRUE(SetMessageArchived(db(), kAnn, msg_, true).ok());
    auto a = IsMessageArchived(db(), kAnn, msg_);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_FALSE(*a);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_flags WHERE message_id = ?", {msg_}), 0);
}

}  // namespace mailbox_labels_test
