/*
 * Checks how attachments are stored once per account and linked to messages, and who may read
 * them. The first fixture works on the database: content lives in attachments, and each use of it
 * by a message is a row in message_inline_images, so tests compare the two row counts to tell
 * sharing from copying. The second works on a temporary folder and checks that reading an
 * attachment by its storage path never leaves the attachment folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail_seed.hpp"
#include "sql/errors.hpp"
#include "store/mail/attachments.hpp"
#include "util/crypto.hpp"

namespace qv::storetest::attachments_test {
namespace {

using ::testing::IsEmpty;

class AttachmentStore : public MailStoreTest {
protected:
    void SetUp() override {
        addUser(db(), ann);
        addUser(db(), bob);
    }
    // Returns the attachment id, or -1 after a failed insert. An id of 0 is not a failure: it is
    // the store's answer when the message belongs to another account.
    int64_t put(const std::string& email, int64_t message, const std::string& filename, const std::string& type,
                const std::string& cid, const std::string& content) {
        auto id = store::InsertAttachment(db(), email, message, filename, type, cid, content);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.value_or(-1);
    }
    int64_t rows() { return count(db(), "SELECT COUNT(*) FROM attachments"); }
    int64_t links() { return count(db(), "SELECT COUNT(*) FROM message_inline_images"); }
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
};

TEST_F(AttachmentStore, SameContentIsStoredOnceAndLinkedTwice) {
    const int64_t m1 = addMessage(db(), ann);
    const int64_t m2 = addMessage(db(), ann);
    const int64_t a = put(ann, m1, "report.pdf", "application/pdf", "", "%PDF-1");
    const int64_t b = put(ann, m2, "copy.pdf", "application/pdf", "<c2>", "%PDF-1");
    // The same id for both, although file name and content id differ: within an account, the
    // content alone decides what is shared.
    EXPECT_EQ(a, b);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(links(), 2);

    auto listed = store::GetAttachments(db(), ann, m2);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, a);
    EXPECT_EQ((*listed)[0].MessageID, m1);  // the owner
    // The file name comes from the shared row, so m2 lists report.pdf although it was added as
    // copy.pdf. The content id belongs to the link and stays m2's own.
    EXPECT_EQ((*listed)[0].Filename, "report.pdf");
    EXPECT_EQ((*listed)[0].ContentID, "<c2>");
    // Listings leave the content unset; it has to be fetched separately by id.
    EXPECT_FALSE((*listed)[0].Content.has_value());
    EXPECT_EQ(*store::GetAttachmentCount(db(), ann, m1), 1);
    EXPECT_EQ(*store::GetAttachmentCount(db(), ann, m2), 1);

    // Per account: bob's copy is a row of its own.
    const int64_t bobs = addMessage(db(), bob);
    EXPECT_NE(put(bob, bobs, "report.pdf", "application/pdf", "", "%PDF-1"), a);
    EXPECT_EQ(rows(), 2);
}

TEST_F(AttachmentStore, OneContentTwiceInAMessageKeepsTheFirstLink) {
    const int64_t m = addMessage(db(), ann);
    put(ann, m, "a.png", "image/png", "<first>", "PNG");
    put(ann, m, "b.png", "image/png", "<second>", "PNG");
    // A message links to a given content at most once, so the second insert adds nothing and its
    // content id <second> is dropped.
    EXPECT_EQ(links(), 1);
    auto inl = store::GetInlineAttachments(db(), ann, m);
    ASSERT_TRUE(inl.ok());
    ASSERT_EQ(inl->size(), 1u);
    EXPECT_EQ((*inl)[0].ContentID, "<first>");
    EXPECT_EQ((*inl)[0].Content, "PNG");
}

TEST_F(AttachmentStore, InlineImagesAndFilesAreTold) {
    struct Case {
        const char* type;
        const char* cid;
        bool inlineImage;
    } cases[] = {{"IMAGE/PNG", "<logo>", true}, {"image/jpeg", "", false}, {"application/pdf", "<doc>", false}};
    // An inline image needs both an image type, in any letter case, and a content id. An image
    // without an id and a PDF with one both count as files.
    for (const Case& c : cases) {
        EXPECT_EQ(store::isInlineImage(c.cid, c.type), c.inlineImage) << c.type << " " << c.cid;
        const int64_t m = addMessage(db(), ann);
        // The type is part of the content so that each case gets a row of its own; equal content
        // would be shared and would carry over the type of the first case.
        put(ann, m, "part", c.type, c.cid, std::string("content of ") + c.type);
        auto files = store::GetAttachments(db(), ann, m);
        ASSERT_TRUE(files.ok());
        EXPECT_EQ(files->size(), c.inlineImage ? 0u : 1u) << c.type;
        EXPECT_EQ(*store::HasFileAttachments(db(), ann, m), !c.inlineImage) << c.type;
        EXPECT_TRUE(*store::HasInlineAttachments(db(), ann, m)) << c.type;  // every stored part is linked
    }
}

TEST_F(AttachmentStore, EmptyContentIsOneRowForTheAccount) {
    const int64_t m1 = addMessage(db(), ann);
    const int64_t m2 = addMessage(db(), ann);
    // Empty content follows the same rule as any other: it is hashed, stored with size 0 and
    // shared by both messages.
    const int64_t a = put(ann, m1, "empty.txt", "text/plain", "", "");
    EXPECT_EQ(put(ann, m2, "nothing.txt", "text/plain", "", ""), a);
    auto row = db().queryRow("SELECT size, content_hash FROM attachments WHERE id = ?", a);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->int64(0), 0);
    EXPECT_EQ(*row->text(1), crypto::sha256Hex(""));
}

TEST_F(AttachmentStore, ReadsAreOwnerChecked) {
    const int64_t m = addMessage(db(), ann);
    const int64_t a = put(ann, m, "secret.pdf", "application/pdf", "", "SECRET");

    auto mine = store::GetAttachmentContentWithOwner(db(), ann, a);
    ASSERT_TRUE(mine.ok() && mine->has_value());
    EXPECT_EQ((*mine)->OwnerEmail, ann);
    EXPECT_EQ((*mine)->Content, "SECRET");
    EXPECT_EQ(store::GetAttachmentContent(db(), ann, a)->Content, "SECRET");
    EXPECT_EQ(**store::GetAttachmentOwner(db(), a), ann);

    // For an account that is not the owner, the attachment looks as if it did not exist. This call
    // answers with an empty optional, GetAttachmentContent with a kNoRows error, and both answer
    // an unknown id in the same way.
    auto theirs = store::GetAttachmentContentWithOwner(db(), bob, a);
    ASSERT_TRUE(theirs.ok());
    EXPECT_FALSE(theirs->has_value());
    auto content = store::GetAttachmentContent(db(), bob, a);
    ASSERT_FALSE(content.ok());
    EXPECT_TRUE(content.error().is(sql::kNoRows));
    EXPECT_THAT(*store::GetAttachments(db(), bob, m), IsEmpty());
    EXPECT_THAT(*store::GetInlineAttachments(db(), bob, m), IsEmpty());
    EXPECT_EQ(*store::GetAttachmentCount(db(), bob, m), 0);
    EXPECT_FALSE(*store::HasFileAttachments(db(), bob, m));

    // Unknown ids.
    EXPECT_FALSE(store::GetAttachmentContentWithOwner(db(), ann, 999999)->has_value());
    EXPECT_TRUE(store::GetAttachmentContent(db(), ann, 999999).error().is(sql::kNoRows));
    EXPECT_FALSE(store::GetAttachmentOwner(db(), 999999)->has_value());
}

TEST_F(AttachmentStore, NothingIsStoredUnderAnotherAccountsMessage) {
    const int64_t mine = addMessage(db(), ann);
    put(ann, mine, "a.pdf", "application/pdf", "", "SHARED?");
    const int64_t bobs = addMessage(db(), bob);
    // Refused although ann already has this content stored: finding the shared row must not be
    // enough to link it to bob's message. The second put tries the same with new content, and
    // neither may leave a row or a link.
    EXPECT_EQ(put(ann, bobs, "a.pdf", "application/pdf", "", "SHARED?"), 0);
    EXPECT_EQ(put(ann, bobs, "b.pdf", "application/pdf", "", "NEW"), 0);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(links(), 1);
}

TEST_F(AttachmentStore, HasAttachmentsFlag) {
    const int64_t m = addMessage(db(), ann);
    ASSERT_TRUE(store::SetHasAttachments(db(), ann, m, true).ok());
    // Succeeds but changes nothing, since the message is ann's. Without the account in the
    // condition, this call would clear the flag set just before.
    ASSERT_TRUE(store::SetHasAttachments(db(), bob, m, false).ok());
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM messages WHERE id = ? AND has_attachments = TRUE", {m}), 1);
}

TEST_F(AttachmentStore, UniqueKeyRefusalReturnsTheError) {
    const int64_t m = addMessage(db(), ann);
    put(ann, m, "a.txt", "text/plain", "<x>", "one");
    // Message, file name and content id repeat but the content differs, so there is no row to
    // share and the insert runs into the unique key. The caller must see that error and not an id.
    auto second = store::InsertAttachment(db(), ann, m, "a.txt", "text/plain", "<x>", "two");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(sql::kDuplicate));
}

class AttachmentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvatt-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl
        // holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root / "attachments";
        std::filesystem::create_directories(dir / "sub");
        write(dir / "sub" / "inside.bin", "INSIDE");
        write(root / "outside.bin", "OUTSIDE");
        // A link that lies inside the folder by name but leads to a file outside it.
        std::filesystem::create_symlink(root / "outside.bin", dir / "escape.bin");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // a test reads them.
    static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    // Leaves Content unset, so that the bytes have to come from the storage path.
    Result<std::string> read(const std::string& storagePath) {
        store::Attachment a;
        a.StoragePath = storagePath;
        return store::ReadAttachmentBytes(dir.string(), a);
    }
    std::filesystem::path root, dir;
};

TEST_F(AttachmentFiles, StoredContentComesFirst) {
    store::Attachment a;
    // An empty string is still content that is set, so it is returned as it is. Testing for
    // emptiness instead would make the reader turn to the path.
    a.Content = "";
    a.StoragePath = (root / "outside.bin").string();
    EXPECT_EQ(*store::ReadAttachmentBytes(dir.string(), a), "");
}

TEST_F(AttachmentFiles, OnlyFilesInsideTheFolderAreRead) {
    EXPECT_EQ(*read("sub/inside.bin"), "INSIDE");
    // An absolute path is accepted as long as it points into the folder.
    EXPECT_EQ(*read((dir / "sub" / "inside.bin").string()), "INSIDE");
    // Paths that lead outside directly, through .. or through the link are refused, and so are a
    // folder, a file that does not exist and an empty path. Comparing the text of the path would
    // not be enough, as escape.bin looks like any file inside.
    for (const std::string& bad :
         {(root / "outside.bin").string(), std::string("../outside.bin"), std::string("sub/../../outside.bin"),
          std::string("escape.bin"), std::string("sub"), std::string("missing.bin"), std::string("")}) {
        auto r = read(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
}

}  // namespace
}  // namespace qv::storetest::attachments_test
