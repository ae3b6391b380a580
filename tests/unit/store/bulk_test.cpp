/*
 * Exercises the store's bulk mail operations (archive, trash, read flags, labels, purge, emptying
 * trash) and its message id lists against a real test database. Tests seed rows through the
 * fixture's helpers, run a store call on a list of ids, then read label links, flags and row
 * counts back with direct queries. Two accounts share that database, so a call made for one can be
 * checked against the other's rows. Attachment tests depend on insertion order, because the first
 * message to bring a piece of content owns it and later ones share its id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mail_seed.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/labels.hpp"

namespace qv::storetest::bulk_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The label ids belong to ann; a test that needs one of bob's labels has to look it up or create
// it itself.
class BulkOps : public MailStoreTest {
protected:
    // Accounts come first because the label lookups and the new label depend on them. The result
    // of creating "Work" is dereferenced unchecked, so a failure here is a broken setup rather
    // than a test result.
    void SetUp() override {
        addAccount(db(), ann);
        addAccount(db(), bob);
        inbox = labelID(db(), ann, "inbox");
        spam = labelID(db(), ann, "spam");
        trash = labelID(db(), ann, "trash");
        work = *store::CreateLabelForUser(db(), ann, "Work", "", std::nullopt);
    }
    // Seeds a message for ann and links exactly the given labels. An empty list gives a message
    // without links, which several tests use to cover mail that sits under no label.
    int64_t msg(std::initializer_list<int64_t> labels, SeedMessage m = {}) {
        const int64_t id = addMessage(db(), ann, m);
        for (int64_t l : labels) link(db(), ann, id, l);
        return id;
    }
    // Every row a message has in the mail tables, for "untouched" checks.
    int64_t footprint(int64_t id) {
        // The counts are by message id alone, without an account filter, so rows left behind under
        // either address show up. A total of 0 proves that nothing remains in the eight tables; an
        // equal total before and after is the check for an untouched message.
        int64_t n = 0;
        for (const char* q :
             {"SELECT COUNT(*) FROM messages WHERE id = ?", "SELECT COUNT(*) FROM message_flags WHERE message_id = ?",
              "SELECT COUNT(*) FROM message_labels WHERE message_id = ?",
              "SELECT COUNT(*) FROM message_mailboxes WHERE message_id = ?",
              "SELECT COUNT(*) FROM spam_scores WHERE message_id = ?",
              "SELECT COUNT(*) FROM spam_learning WHERE message_id = ?",
              "SELECT COUNT(*) FROM attachments WHERE message_id = ?",
              "SELECT COUNT(*) FROM message_inline_images WHERE message_id = ?"})
            n += count(db(), q, {id});
        return n;
    }
    // Gives a message rows in the tables that msg() leaves out, so that a purge has something to
    // miss. It returns void because ASSERT macros need that, and a failure inside ends this helper
    // but not the calling test.
    void fill(const std::string& email, int64_t id, int64_t label) {
        link(db(), email, id, label);
        ASSERT_TRUE(
            db().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'INBOX', ?)",
                      email, id, id)
                .ok());
        ASSERT_TRUE(db().exec("INSERT INTO spam_scores (email, message_id, score) VALUES (?, ?, 1)", email, id).ok());
        ASSERT_TRUE(
            db().exec("INSERT INTO spam_learning (email, message_id, classification) VALUES (?, ?, 'ham')", email, id)
                .ok());
        // The id is part of the content to keep it different for each message: 5 stores "content
        // 5". Equal content within one account would share a single attachment row, and the
        // footprint of the second message would come out smaller.
        auto att = store::InsertAttachment(db(), email, id, "f.txt", "text/plain", "", "content " + std::to_string(id));
        ASSERT_TRUE(att.ok() && *att > 0);
    }
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
    int64_t inbox = 0, spam = 0, trash = 0, work = 0;
};

// An empty id list must succeed and change nothing. It is the case where a generated "IN ()"
// clause would be malformed SQL or a missing filter would hit the whole account.
TEST_F(BulkOps, EmptyListsDoNothing) {
    const int64_t id = msg({inbox});
    const std::vector<int64_t> none;
    // The pairs carry a name so that a failing entry can be told apart in the output. The lambdas
    // capture by reference and run while the message still has its inbox link and its unread flag.
    const std::pair<const char*, std::function<Status()>> ops[] = {
        {"archive", [&] { return store::BulkArchiveMessages(db(), ann, none); }},
        {"delete", [&] { return store::BulkDeleteMessages(db(), ann, none); }},
        {"read", [&] { return store::BulkMarkRead(db(), ann, none, true); }},
        {"add", [&] { return store::BulkAddLabel(db(), ann, none, work); }},
        {"remove", [&] { return store::BulkRemoveLabel(db(), ann, none, inbox); }},
        {"purge", [&] { return store::PurgeMessages(db(), ann, none); }},
    };
    for (const auto& [name, op] : ops) EXPECT_TRUE(op().ok()) << name;
    EXPECT_THAT(linksOf(db(), id), ElementsAre(inbox));
    EXPECT_FALSE(flag(db(), id, "is_read"));
}

// Archiving removes the inbox link and sets the flag; trashing swaps the inbox link for the trash
// link without setting it. Other labels such as "Work" survive both.
TEST_F(BulkOps, ArchiveAndTrashAreAtomicAndKeepOtherLabels) {
    const int64_t a = msg({inbox, work});
    const int64_t notInInbox = msg({work});
    // The second message has no inbox link to remove, yet it must still be flagged as archived, so
    // the flag cannot depend on how many links were deleted.
    ASSERT_TRUE(store::BulkArchiveMessages(db(), ann, std::vector<int64_t>{a, notInInbox}).ok());
    EXPECT_THAT(linksOf(db(), a), ElementsAre(work));
    EXPECT_TRUE(flag(db(), a, "is_archived"));
    EXPECT_TRUE(flag(db(), notInInbox, "is_archived"));

    const int64_t b = msg({inbox, work});
    const int64_t already = msg({trash});
    // One message is in the trash already. Adding the link again must neither fail on the existing
    // row nor leave two, hence the single element expected for it below.
    ASSERT_TRUE(store::BulkDeleteMessages(db(), ann, std::vector<int64_t>{b, already}).ok());
    EXPECT_THAT(linksOf(db(), b), UnorderedElementsAre(work, trash));
    EXPECT_THAT(linksOf(db(), already), ElementsAre(trash));
    EXPECT_FALSE(flag(db(), b, "is_archived"));
}

// A missing trash label is no error: the inbox link goes, nothing replaces it, and {inbox, work}
// becomes {work}.
TEST_F(BulkOps, TrashWithoutTrashLabelOnlyLeavesTheInbox) {
    ASSERT_TRUE(db().exec("DELETE FROM labels WHERE email = ? AND slug = 'trash'", ann).ok());
    const int64_t a = msg({inbox, work});
    ASSERT_TRUE(store::BulkDeleteMessages(db(), ann, std::vector<int64_t>{a}).ok());
    EXPECT_THAT(linksOf(db(), a), ElementsAre(work));
}

// Ownership is checked on both sides of a link. Foreign ids in the list, or a foreign label, are
// skipped quietly and the call still reports success.
TEST_F(BulkOps, OnlyTheAccountsMessagesAndLabelsAreLinked) {
    const int64_t mine = msg({inbox});
    const int64_t bobs = addMessage(db(), bob);
    const int64_t bobsWork = *store::CreateLabelForUser(db(), bob, "Work", "", std::nullopt);

    // The list mixes ann's message with bob's: the first gains the label and the second stays
    // unlinked, so one foreign id does not block the rest.
    ASSERT_TRUE(store::BulkAddLabel(db(), ann, std::vector<int64_t>{mine, bobs}, work).ok());
    ASSERT_TRUE(store::BulkAddLabel(db(), ann, std::vector<int64_t>{mine}, bobsWork).ok());
    ASSERT_TRUE(store::BulkDeleteMessages(db(), ann, std::vector<int64_t>{bobs}).ok());
    EXPECT_THAT(linksOf(db(), mine), UnorderedElementsAre(inbox, work));
    EXPECT_THAT(linksOf(db(), bobs), IsEmpty());
    // Counted by label id across both accounts, which would also catch a link stored under ann's
    // address but pointing at bob's label.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_labels WHERE label_id = ?", {bobsWork}), 0);

    ASSERT_TRUE(store::BulkRemoveLabel(db(), ann, std::vector<int64_t>{mine}, work).ok());
    EXPECT_THAT(linksOf(db(), mine), ElementsAre(inbox));
}

// With 2500 ids the work has to be split into several statements, while the outcome must still be
// all or nothing.
TEST_F(BulkOps, LongListsAreChunkedInOneTransaction) {
    std::vector<int64_t> ids;
    ASSERT_TRUE(
        withTx(db(), [&](sql::Tx& tx) -> Status {
            // The rows are inserted directly inside one transaction, sparing 2500 separate
            // commits. The ids are collected in insertion order, and the guard trigger further
            // down relies on the last one.
            for (int i = 0; i < 2500; ++i) {
                auto m = tx.exec("INSERT INTO messages (email) VALUES (?)", ann);
                if (!m) return m.error();
                ids.push_back(m->lastInsertId);
                if (auto f =
                        tx.exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", ann, m->lastInsertId);
                    !f)
                    return f.error();
                if (auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", ann,
                                     m->lastInsertId, inbox);
                    !l)
                    return l.error();
            }
            return Status::Ok();
        }).ok());
    ASSERT_TRUE(store::BulkMarkRead(db(), ann, ids, true).ok());
    ASSERT_TRUE(store::BulkAddLabel(db(), ann, ids, work).ok());
    ASSERT_TRUE(store::BulkArchiveMessages(db(), ann, ids).ok());
    EXPECT_EQ(
        count(db(), "SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read = TRUE AND is_archived = TRUE",
              {ann}),
        2500);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?", {ann, work}), 2500);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?", {ann, inbox}), 0);

    // Archived messages with no inbox link still belong to "all-mail", and the long result comes
    // back whole.
    auto all = store::GetAllMessageIDsByLabel(db(), ann, "all-mail");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 2500u);

    // A failure in a late chunk undoes the early ones.
    const bool sqlite = db().dialect() == sql::Dialect::SQLite;
    // The trigger rejects an update of the last id, so earlier rows have been changed by the time
    // the failure comes. The two engines need different syntax for raising an error from a
    // trigger.
    ASSERT_TRUE(db().exec(sqlite ? "CREATE TRIGGER flags_guard BEFORE UPDATE ON message_flags WHEN NEW.message_id = " +
                                       std::to_string(ids.back()) + " BEGIN SELECT RAISE(ABORT, 'guard'); END"
                                 : "CREATE TRIGGER flags_guard BEFORE UPDATE ON message_flags FOR EACH ROW "
                                   "IF NEW.message_id = " +
                                       std::to_string(ids.back()) +
                                       " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'guard'; END IF")
                    .ok());
    EXPECT_FALSE(store::BulkMarkRead(db(), ann, ids, false).ok());
    // The failed call tried to mark messages unread. Finding 2500 still read shows that the rows
    // changed before the error were rolled back too.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read = TRUE", {ann}), 2500);
    (void)db().exec("DROP TRIGGER flags_guard");
}

// The label is addressed by slug, and an unknown slug is an error here, whereas
// GetAllMessageIDsByLabel answers an unknown one with an empty list.
TEST_F(BulkOps, MarkAllReadInOneLabel) {
    const int64_t a = msg({work});
    const int64_t b = msg({inbox});
    ASSERT_TRUE(store::MarkAllReadInLabel(db(), ann, "work", true).ok());
    EXPECT_TRUE(flag(db(), a, "is_read"));
    EXPECT_FALSE(flag(db(), b, "is_read"));
    Status st = store::MarkAllReadInLabel(db(), ann, "nope", true);
    EXPECT_EQ(st.error().message, "label not found: nope");
}

// The lists differ in how they treat sub-labels and archived mail, so the seven messages are laid
// out to tell those rules apart.
TEST_F(BulkOps, IdLists) {
    const int64_t sub = *store::CreateLabelForUser(db(), ann, "Old", "", trash);
    const int64_t t1 = msg({trash});
    const int64_t t2 = msg({trash, sub});
    const int64_t t3 = msg({sub});
    const int64_t s1 = msg({spam}, SeedMessage().Archived());
    const int64_t star = msg({inbox}, SeedMessage().Starred());
    const int64_t starArchived = msg({}, SeedMessage().Starred().Archived());
    const int64_t archivedInbox = msg({inbox}, SeedMessage().Archived());

    // The trash list follows sub-labels: t3 is linked only to "Old" below trash and is still
    // included. The lookup by slug "trash" further down takes direct links and leaves t3 out.
    EXPECT_THAT(*store::GetTrashMessageIDs(db(), ann), UnorderedElementsAre(t1, t2, t3));
    EXPECT_THAT(*store::GetSpamMessageIDs(db(), ann), ElementsAre(s1));
    // Archived mail is left out of "starred", so starArchived is missing, yet "inbox" keeps
    // archivedInbox because its link still exists.
    EXPECT_THAT(*store::GetAllMessageIDsByLabel(db(), ann, "starred"), ElementsAre(star));
    EXPECT_THAT(*store::GetAllMessageIDsByLabel(db(), ann, "inbox"), UnorderedElementsAre(star, archivedInbox));
    EXPECT_THAT(*store::GetAllMessageIDsByLabel(db(), ann, "trash"), UnorderedElementsAre(t1, t2));
    // This count takes in trash, spam and archived messages: t1, t2, t3, s1, star, starArchived
    // and archivedInbox make 7.
    EXPECT_EQ(store::GetAllMessageIDsByLabel(db(), ann, "all-mail")->size(), 7u);
    EXPECT_THAT(*store::GetAllMessageIDsByLabel(db(), ann, "unknown"), IsEmpty());
    (void)starArchived;

    // An account made with addUser instead of addAccount must get empty lists rather than errors;
    // each result is dereferenced, so it has to be a success.
    addUser(db(), "bare@example.org");
    EXPECT_THAT(*store::GetTrashMessageIDs(db(), "bare@example.org"), IsEmpty());
    EXPECT_THAT(*store::GetSpamMessageIDs(db(), "bare@example.org"), IsEmpty());
    EXPECT_THAT(*store::EmptyTrash(db(), "bare@example.org"), IsEmpty());
}

// Emptying the trash follows the label tree to any depth tested here: "Older" sits below "Old",
// which sits below trash, and its message t3 goes as well.
TEST_F(BulkOps, EmptyTrashDeletesSubLabelsAndTheirMessages) {
    const int64_t sub = *store::CreateLabelForUser(db(), ann, "Old", "", trash);
    const int64_t subChild = *store::CreateLabelForUser(db(), ann, "Older", "", sub);
    // A system label is moved below trash to show that it survives although its place in the tree
    // would mark it for deletion.
    ASSERT_TRUE(db().exec("UPDATE labels SET parent_id = ? WHERE email = ? AND slug = 'drafts'", trash, ann).ok());
    const int64_t t1 = msg({});
    fill(ann, t1, trash);
    const int64_t t2 = msg({trash, sub});
    const int64_t t3 = msg({subChild});
    const int64_t kept = msg({inbox});
    fill(ann, kept, work);
    const int64_t bobs = addMessage(db(), bob);
    fill(bob, bobs, labelID(db(), bob, "trash"));

    // The baselines are taken before the call, since kept carries two label links and its total
    // differs from that of bob's message.
    const int64_t keptBefore = footprint(kept), bobsBefore = footprint(bobs);

    auto deleted = store::EmptyTrash(db(), ann);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    EXPECT_THAT(*deleted, UnorderedElementsAre(t1, t2, t3));  // t2 once
    for (int64_t id : {t1, t2, t3}) EXPECT_EQ(footprint(id), 0) << id;
    EXPECT_EQ(footprint(kept), keptBefore);
    EXPECT_EQ(footprint(bobs), bobsBefore);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE id IN (?, ?)", {sub, subChild}), 0);
    // The seven system labels include the trash itself and the moved "drafts"; user-made
    // sub-labels are the ones that go.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ? AND is_system = TRUE", {ann}), 7);
}

// The list holds an own id, a foreign id and one that matches no seeded message. The last two are
// passed over without an error.
TEST_F(BulkOps, PurgeTouchesNothingOfAnotherAccount) {
    const int64_t mine = msg({});
    fill(ann, mine, inbox);
    const int64_t bobs = addMessage(db(), bob);
    fill(bob, bobs, labelID(db(), bob, "inbox"));
    ASSERT_TRUE(store::PurgeMessages(db(), ann, std::vector<int64_t>{mine, bobs, 999999}).ok());
    EXPECT_EQ(footprint(mine), 0);
    // One message with a single label link, put through fill(), adds up to 8 rows over the eight
    // tables counted.
    EXPECT_EQ(footprint(bobs), 8);
}

// Equal content in one account is stored once, under the message that brought it first. When that
// message is deleted, the content must pass to a message that remains.
TEST_F(BulkOps, DeletingTheOwnerKeepsSharedAttachmentContent) {
    const int64_t owner = msg({trash});
    const int64_t sharer = msg({inbox});
    const int64_t doomedToo = msg({trash});
    const int64_t att = *store::InsertAttachment(db(), ann, owner, "photo.jpg", "image/jpeg", "<o>", "JPEG");
    // This message shares the content but is in the trash too, so handing it ownership would lose
    // the content in the same run. The surviving sharer is the one valid heir.
    ASSERT_EQ(*store::InsertAttachment(db(), ann, doomedToo, "p.jpg", "image/jpeg", "<d>", "JPEG"), att);
    ASSERT_EQ(*store::InsertAttachment(db(), ann, sharer, "p.jpg", "image/jpeg", "<s>", "JPEG"), att);
    const int64_t lonely = *store::InsertAttachment(db(), ann, owner, "only.txt", "text/plain", "", "ONLY");

    ASSERT_TRUE(store::EmptyTrash(db(), ann).ok());
    auto content = store::GetAttachmentContent(db(), ann, att);
    ASSERT_TRUE(content.ok()) << content.error().message;
    EXPECT_EQ(content->Content, "JPEG");
    // The attachment keeps its id while its owning message changes, so references by id go on
    // working.
    EXPECT_EQ(content->MessageID, sharer);
    auto inl = store::GetInlineAttachments(db(), ann, sharer);
    ASSERT_TRUE(inl.ok());
    ASSERT_EQ(inl->size(), 1u);
    EXPECT_EQ((*inl)[0].ContentID, "<s>");
    // Content without another user is removed together with its owner, and the single inline row
    // left is the sharer's.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM attachments WHERE id = ?", {lonely}), 0);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM message_inline_images"), 1);
}

// Passing ownership on must work even where the new owner already has an attachment of the same
// name and content id.
TEST_F(BulkOps, SharedContentFindsAnOwnerDespiteNameClash) {
    const int64_t owner = msg({});
    const int64_t sharer = msg({});
    // The sharer already owns a different part under the same name and content id.
    const int64_t shared = *store::InsertAttachment(db(), ann, owner, "image.png", "image/png", "", "A");
    // A higher id shows that different content got a row of its own despite the matching name; the
    // next insert, with content "A", returns the first row's id.
    ASSERT_GT(*store::InsertAttachment(db(), ann, sharer, "image.png", "image/png", "", "B"), shared);
    ASSERT_EQ(*store::InsertAttachment(db(), ann, sharer, "image.png", "image/png", "", "A"), shared);

    ASSERT_TRUE(store::PurgeMessages(db(), ann, std::vector<int64_t>{owner}).ok());
    auto content = store::GetAttachmentContent(db(), ann, shared);
    ASSERT_TRUE(content.ok()) << content.error().message;
    EXPECT_EQ(content->MessageID, sharer);
    EXPECT_EQ(*store::GetAttachmentCount(db(), ann, sharer), 2);
}

// Seed mail needs the tag at the start of the subject and the account itself as sender, both
// compared without regard to case. The second message fails on the sender, the third on the "Re: "
// before the tag.
TEST_F(BulkOps, SeedMessagesAreTheAccountsOwn) {
    const int64_t seed = msg({}, SeedMessage().Subject("[e2e-auto] run 1").From("ANN@example.org"));
    msg({}, SeedMessage().Subject("[E2E-AUTO] run 2").From("someone@else.org"));
    msg({}, SeedMessage().Subject("Re: [E2E-AUTO] run").From(ann));
    EXPECT_THAT(*store::GetE2ESeedMessageIDs(db(), ann), ElementsAre(seed));
}

}  // namespace
}  // namespace qv::storetest::bulk_test
