/*
 * Checks the log file's line layout, its owner-only mode and its move aside when too large. The
 * log is reached through free functions, so each test opens its own file and closes it before
 * reading it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_env.hpp"
#include "util/log.hpp"

namespace util_log_test {

TEST(Log, FileLinesCarryPrefixAheadOfDate) {
    qv::testing::TempDir dir;
    std::string path = dir.file("app.log");
    ASSERT_TRUE(qv::log::openFile(path).ok());
    qv::log::write("[db] plain line");
    qv::log::setPrefix("[core] ");
    qv::log::printf("[sse] client {} connected", 7);
    // The prefix outlives the call that set it, so it is cleared here for whatever logs next.
    qv::log::setPrefix("");
    qv::log::closeFile();
    std::string text = qv::testing::readFile(path);
    auto second = text.find('\n') + 1;
    // "YYYY/MM/DD HH:MM:SS message"
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text[4], '/');
    // Date, time and the spaces after them take 10 + 1 + 8 + 1 = 20 characters, so the message
    // starts at offset 20.
    EXPECT_EQ(text.substr(20, 15), "[db] plain line");
    EXPECT_EQ(text.substr(second, 7), "[core] ");
    // On the second line the 7 characters of "[core] " come first, then the 20 of the date, then
    // the message.
    EXPECT_EQ(text.substr(second + 7 + 20, 25), "[sse] client 7 connected\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The log names people's addresses and subjects: one an older version left readable is narrowed.
TEST(Log, AnOpenLogIsNarrowedToItsOwner) {
    qv::testing::TempDir dir;
    const std::string path = dir.write("app.log", "old line\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(qv::log::openFile(path).ok());
    qv::log::closeFile();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, LargeFileMovedAsideOnOpen) {
    qv::testing::TempDir dir;
    std::string path = dir.file("app.log");
    dir.write("app.log", std::string(2048, 'x'));
    ASSERT_TRUE(qv::log::openFile(path, 1024).ok());
    qv::log::write("fresh");
    qv::log::closeFile();
    EXPECT_EQ(qv::testing::readFile(path + ".old").size(), 2048u);
    EXPECT_NE(qv::testing::readFile(path).find("fresh"), std::string::npos);
    // 20 characters of date and 6 of "fresh" with its newline: nothing of the old content remains.
    EXPECT_EQ(qv::testing::readFile(path).size(), 20u + 6u);
}

}  // namespace util_log_test
