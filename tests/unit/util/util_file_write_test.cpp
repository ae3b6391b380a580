/*
 * Checks that files written, created or copied into place appear whole, with the mode asked for,
 * and with no temporary name left beside them. Each test works in its own TempDir and looks at the
 * outcome from outside: content read back, mode bits, inode numbers and the folder's listing.
 * fromString and unnamedFile supply the two halves of a ContentSource, the read callback and the
 * descriptor offered for linking, so the later tests can steer createFileFrom between linking and
 * copying. Without O_TMPFILE the link test is skipped and the others still run, with no file
 * offered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "util/file_write.hpp"

namespace util_file_write_test {
namespace {

using qv::testing::TempDir;

// Only the target is left in the folder: no temporary name survives success or failure.
std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> out;
    // Directory order is unspecified, so a listing is compared by value just where one entry is
    // expected, and by size where there are two.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
}

TEST(FileWrite, WriteReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.write("settings.json", "old");
    ASSERT_TRUE(qv::writeFileAtomic(path, "new content", 0600).ok());
    EXPECT_EQ(qv::testing::readFile(path), "new content");
    EXPECT_EQ(qv::testing::fileMode(path), 0600u);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.json"});
}

TEST(FileWrite, CreateMakesANewFileButNeverReplacesOne) {
    TempDir dir;
    const std::string path = dir.file("setup.json");
    ASSERT_TRUE(qv::createFileAtomic(path, "first", 0600).ok());
    EXPECT_EQ(qv::testing::fileMode(path), 0600u);

    // The same path a second time: the refusal must carry the Exists kind, so a caller can tell a
    // taken name from a failed disk, and the first content must stay.
    const qv::Status again = qv::createFileAtomic(path, "second", 0600);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(qv::ErrorKind::Exists)) << again.error().message;
    EXPECT_EQ(qv::testing::readFile(path), "first");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"setup.json"});
}

// Without the wait for the disk a write keeps every other promise; syncToDisk finishes it later.
TEST(FileWrite, UnsyncedWritesKeepTheirPromisesAndSyncLater) {
    for (qv::Durability d : {qv::Durability::Synced, qv::Durability::Unsynced}) {
        SCOPED_TRACE(d == qv::Durability::Synced ? "synced" : "unsynced");
        TempDir dir;
        const std::string path = dir.write("core.json", "old");
        ASSERT_TRUE(qv::writeFileAtomic(path, "new", 0600, d).ok());
        EXPECT_EQ(qv::testing::readFile(path), "new");
        EXPECT_EQ(qv::testing::fileMode(path), 0600u);
        // The write above left core.json in place, so a create on that name has to be refused with
        // either durability.
        const qv::Status again = qv::createFileAtomic(path, "other", 0600, d);
        EXPECT_TRUE(!again.ok() && again.error().is(qv::ErrorKind::Exists));
        ASSERT_TRUE(qv::createFileAtomic(dir.file("secret.key"), "s", 0600, d).ok());
        EXPECT_EQ(qv::testing::readFile(dir.file("secret.key")), "s");
        EXPECT_TRUE(qv::syncToDisk(dir.file("secret.key")).ok());
        // The two names are core.json and secret.key; a third would be a leftover.
        EXPECT_EQ(namesIn(dir).size(), 2u) << "no temporary name is left";
    }
    TempDir dir;
    const qv::Status missing = qv::syncToDisk(dir.file("gone.key"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("sync " + dir.file("gone.key") + ": No such file"), std::string::npos)
        << missing.error().message;
}

TEST(FileWrite, AMissingFolderFailsWithTheCause) {
    TempDir dir;
    const qv::Status st = qv::writeFileAtomic(dir.file("missing/x.json"), "x", 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos) << st.error().message;
    // Here the parent folder is absent, so the failure must not be mistaken for a name already
    // taken.
    EXPECT_FALSE(st.error().is(qv::ErrorKind::Exists));
}

// Content held in a string, read in pieces the way an upload is.
qv::ContentSource fromString(const std::string& s) {
    qv::ContentSource src;
    src.size = s.size();
    // The callback refers to s and holds no copy, so s has to outlive the source.
    src.readAt = [&s](uint64_t off, char* out, size_t n) -> qv::Result<size_t> {
        // string::copy throws when the offset lies past the end, so that case is answered with 0,
        // meaning no more content. Otherwise it copies at most n bytes and returns how many, which
        // may be fewer near the end.
        return off >= s.size() ? size_t{0} : s.copy(out, n, static_cast<size_t>(off));
    };
    return src;
}

// An unnamed file in `folder` holding `content`, as a spooled upload part is; -1 where the
// file system has no O_TMPFILE.
int unnamedFile(const std::string& folder, const std::string& content) {
    // O_TMPFILE takes a folder and makes an inode there without a name, so namesIn does not see
    // it. Without O_EXCL it may still be given a name later. The caller closes the descriptor.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    return fd;
}

// Works on a file without a name too, since fstat asks the descriptor and not a path.
ino_t inodeOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

TEST(FileWrite, AnUnnamedFileOfExactlyTheContentIsLinkedInPlaceNotCopied) {
    TempDir dir;
    const std::string content(3 << 20, 'u');
    const int fd = unnamedFile(dir.path(), content);
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
    qv::ContentSource src = fromString(content);
    // The callback and the descriptor offer the same bytes, so the content alone cannot show which
    // was used; the inode comparison below does.
    src.unnamedFd = fd;
    const std::string path = dir.file("stored");
    ASSERT_TRUE(qv::createFileFrom(path, src, 0644).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodeOf(fd));
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    // The unnamed file was opened with 0600, so 0644 here shows that linking also applies the
    // requested mode.
    EXPECT_EQ(qv::testing::fileMode(path), 0644u);
    ::close(fd);
    EXPECT_EQ(qv::testing::readFile(path), content);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"stored"});
}

TEST(FileWrite, ContentThatCannotBeLinkedIsCopiedInPieces) {
    TempDir dir;
    // 2,097,156 bytes, four past 2 MiB: a copy in pieces of, say, 64 KiB ends with a piece of four
    // bytes, which must not be lost.
    const std::string content = std::string(2 << 20, 'c') + "tail";
    struct Case {
        const char* what;
        int fd;  // offered for linking
    };
    // Seven bytes too many: linked as it is, the stored file would end in "framing". Without
    // O_TMPFILE this is -1 and the second case repeats the first.
    const int longer = unnamedFile(dir.path(), content + "framing");  // holds more than the content
    const Case cases[] = {{"no file offered", -1}, {"a file holding more", longer}};
    for (const Case& c : cases) {
        qv::ContentSource src = fromString(content);
        src.unnamedFd = c.fd;
        // The case's index in the array gives each its own name, copy-0 and copy-1, because a
        // create on an existing name is refused.
        const std::string path = dir.file(std::string("copy-") + std::to_string(&c - cases));
        ASSERT_TRUE(qv::createFileFrom(path, src, 0644).ok()) << c.what;
        EXPECT_EQ(qv::testing::readFile(path), content) << c.what;
        EXPECT_EQ(qv::testing::fileMode(path), 0644u) << c.what;
        if (c.fd >= 0) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_NE(st.st_ino, inodeOf(c.fd)) << c.what;
        }
    }
    if (longer >= 0) ::close(longer);
}

TEST(FileWrite, CreateFromNeverReplacesAndAReadErrorLeavesNothing) {
    TempDir dir;
    const std::string path = dir.write("taken", "first");
    const std::string content = "second";
    qv::ContentSource src = fromString(content);
    // Exactly the content, so this file qualifies for linking; the taken name must be refused on
    // that path as well.
    const int fd = unnamedFile(dir.path(), content);
    src.unnamedFd = fd;
    const qv::Status again = qv::createFileFrom(path, src, 0644);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(qv::ErrorKind::Exists)) << again.error().message;
    EXPECT_EQ(qv::testing::readFile(path), "first");
    if (fd >= 0) ::close(fd);

    qv::ContentSource broken;
    broken.size = 100;
    // Fails on the first read, before any of the promised 100 bytes arrive; the cause has to reach
    // the caller's message.
    broken.readAt = [](uint64_t, char*, size_t) -> qv::Result<size_t> { return qv::Error("disk gone"); };
    const qv::Status failed = qv::createFileFrom(dir.file("never"), broken, 0644);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("disk gone"), std::string::npos) << failed.error().message;
    qv::ContentSource shortSource = fromString("abc");
    shortSource.size = 10;  // promises more than it has
    EXPECT_FALSE(qv::createFileFrom(dir.file("short"), shortSource, 0644).ok());
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"taken"});
}

}  // namespace

}  // namespace util_file_write_test
