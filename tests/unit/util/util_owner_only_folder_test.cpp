/*
 * Checks that makeOwnerOnlyFolder leaves a folder with mode 0700 whether it was absent or already
 * there, and refuses a path where something else stands. The fixture gives each test an empty
 * root, and the modes are read back from the file system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/owner_only_folder.hpp"

namespace util_owner_only_folder_test {
namespace {

namespace fs = std::filesystem;
using qv::makeOwnerOnlyFolder;
using qv::OwnerOnlyFolder;
using qv::Status;

class OwnerOnlyFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders.
        root = fs::temp_directory_path() / ("qv-owner-only-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended early may have left under the same name.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    static unsigned modeOf(const fs::path& p) {
        // stat follows links, so for a link this would give the mode of its target.
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }
    fs::path root;
};

// New or left 0755 by an older version, the folder ends 0700; parents only when asked.
TEST_F(OwnerOnlyFolderTest, MadeOrNarrowedToTheOwner) {
    const fs::path fresh = root / "fresh";
    ASSERT_TRUE(makeOwnerOnlyFolder(fresh.string()).ok());
    EXPECT_EQ(modeOf(fresh), 0700u);

    const fs::path older = root / "older";
    // The umask decides the mode a new folder gets, so 0755 is then set outright.
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    ASSERT_TRUE(makeOwnerOnlyFolder(older.string()).ok());
    EXPECT_EQ(modeOf(older), 0700u);

    const fs::path deep = root / "a" / "b" / "c";
    // Without createParents the absent a and a/b make this fail, and the message must begin with
    // the path: rfind at position 0 is a starts-with test.
    Status flat = makeOwnerOnlyFolder(deep.string());
    ASSERT_FALSE(flat.ok());
    EXPECT_EQ(flat.error().message.rfind(deep.string() + ": ", 0), 0u) << flat.error().message;
    ASSERT_TRUE(makeOwnerOnlyFolder(deep.string(), {.createParents = true}).ok());
    // The parents made on the way must be as narrow as the folder itself.
    for (const auto& p : {root / "a", root / "a" / "b", deep}) EXPECT_EQ(modeOf(p), 0700u) << p;
}

// A file, or (unless links are taken) a link, where the folder should be is refused.
TEST_F(OwnerOnlyFolderTest, SomethingElseInThePlaceIsNotAFolder) {
    const fs::path file = root / "file";
    std::ofstream(file) << "x";
    Status onFile = makeOwnerOnlyFolder(file.string());
    ASSERT_FALSE(onFile.ok());
    EXPECT_EQ(onFile.error().message, file.string() + ": not a folder");

    const fs::path target = root / "target";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    const fs::path link = root / "link";
    fs::create_directory_symlink(target, link);
    Status onLink = makeOwnerOnlyFolder(link.string());
    ASSERT_FALSE(onLink.ok());
    EXPECT_EQ(onLink.error().message, link.string() + ": not a folder");
    // The refusal must leave the folder behind the link untouched; only followLink below may
    // narrow it.
    EXPECT_EQ(modeOf(target), 0755u);
    ASSERT_TRUE(makeOwnerOnlyFolder(link.string(), {.followLink = true}).ok());
    EXPECT_EQ(modeOf(target), 0700u);
}

}  // namespace

}  // namespace util_owner_only_folder_test
