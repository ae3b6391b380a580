#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "util/file_write.hpp"

namespace {

using qv::testing::TempDir;

// Only the target is left in the folder: no temporary name survives success or failure.
std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> out;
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

    const qv::Status again = qv::createFileAtomic(path, "second", 0600);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(qv::ErrorKind::Exists)) << again.error().message;
    EXPECT_EQ(qv::testing::readFile(path), "first");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"setup.json"});
}

TEST(FileWrite, AMissingFolderFailsWithTheCause) {
    TempDir dir;
    const qv::Status st = qv::writeFileAtomic(dir.file("missing/x.json"), "x", 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos) << st.error().message;
    EXPECT_FALSE(st.error().is(qv::ErrorKind::Exists));
}

}  // namespace
