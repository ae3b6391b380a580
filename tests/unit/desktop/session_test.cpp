// The desktop session: session.json follows the token in memory.
#include "desktop/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.hpp"

namespace qv::desktop {
namespace {

std::string fileOf(const DesktopSession& s) { return qv::testing::readFile(s.path()); }

TEST(DesktopSession, SetWritesCompactOwnerOnlyJSONWithoutLineEnd) {
    qv::testing::TempDir tmp;
    DesktopSession s(tmp.path().string());
    EXPECT_EQ(s.Token(), "");
    s.Set("tok-1");
    EXPECT_EQ(s.Token(), "tok-1");
    EXPECT_EQ(fileOf(s), R"({"token":"tok-1"})");
    EXPECT_EQ(qv::testing::fileMode(s.path()), 0600u);
    EXPECT_EQ(DesktopSession(tmp.path().string()).Token(), "tok-1");  // a restart finds it
}

TEST(DesktopSession, SameTokenTwiceWritesOnce) {
    qv::testing::TempDir tmp;
    DesktopSession s(tmp.path().string());
    s.Set("a");
    ::unlink(s.path().c_str());  // a second write would bring it back
    s.Set("a");
    struct stat st {};
    EXPECT_NE(::stat(s.path().c_str(), &st), 0);
}

TEST(DesktopSession, ClearRemovesTheFile) {
    qv::testing::TempDir tmp;
    DesktopSession s(tmp.path().string());
    s.Set("a");
    s.Clear();
    EXPECT_EQ(s.Token(), "");
    struct stat st {};
    EXPECT_NE(::stat(s.path().c_str(), &st), 0);
    s.Clear();  // nothing there: no harm
}

TEST(DesktopSession, UnusableFilesGiveNoToken) {
    const char* cases[] = {"", "not json", "[]", R"({"token":""})", R"({"token":7})", R"({"other":"x"})"};
    for (const char* text : cases) {
        qv::testing::TempDir tmp;
        tmp.write("session.json", text);
        EXPECT_EQ(DesktopSession(tmp.path().string()).Token(), "") << text;
    }
    qv::testing::TempDir tmp;
    tmp.write("session.json", R"({"token":"kept","extra":1})");
    EXPECT_EQ(DesktopSession(tmp.path().string()).Token(), "kept");
}

}  // namespace
}  // namespace qv::desktop
