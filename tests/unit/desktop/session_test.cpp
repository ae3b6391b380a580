// The desktop session: session.json follows the token in memory.
#include "desktop/data/session.hpp"

#include "desktop/modes/desktop_mode.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.hpp"

namespace qv::desktop::session_test {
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

// Chat in local mode signs in with the suite's session of the local core, and only then.
TEST(DesktopSession, LocalModeChatTakesTheSuiteSessionOfTheCore) {
    const suite::Session core{"core-token", "ann@example.test", "http://127.0.0.1:40123"};
    const struct {
        const char* what;
        const char* own;  // the window's own token before
        std::optional<suite::Session> suite;
        bool taken;
        const char* after;
    } cases[] = {
        {"no session of its own", "", core, true, "core-token"},
        {"its own session stays", "mine", core, false, "mine"},
        {"no suite session", "", std::nullopt, false, ""},
        {"an empty suite token", "", suite::Session{"", "ann@example.test", "http://127.0.0.1:40123"}, false, ""},
        {"a hosted instance's session", "", suite::Session{"hosted", "ann@example.test", "https://mail.example.test"},
         false, ""},
        {"a look-alike host", "", suite::Session{"x", "a@b", "http://127.0.0.1.example.test:1"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::testing::TempDir tmp;
        DesktopSession s(tmp.path().string());
        if (*c.own) s.Set(c.own);
        EXPECT_EQ(adoptSuiteSession(s, c.suite), c.taken);
        EXPECT_EQ(s.Token(), c.after);
        EXPECT_EQ(DesktopSession(tmp.path().string()).Token(), c.after) << "kept in session.json";
    }
}

// A payload as the server writes it, signed with nothing: only the payload is read.
std::string tokenFor(const std::string& claims) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64::encode(claims, base64::kRawUrl) + ".c2ln";
}

TEST(DesktopMode, TheWindowOpensOnTheApplicationsOwnPage) {
    const std::string ann = tokenFor(R"({"email":"ann@example.test","exp":1})");
    const struct {
        suite::App app;
        std::string token, path;
    } cases[] = {
        {suite::App::Mail, "", "/"},
        {suite::App::Chat, "", "/chat"},
        {suite::App::Mail, ann, "/mailbox/ann@example.test/inbox"},
        {suite::App::Chat, ann, "/chat"},
        {suite::App::Notes, ann, "/notes"},
        // A token that does not read as one, or an address that is not one plain path element,
        // opens "/" and lets the server decide.
        {suite::App::Mail, "not-a-token", "/"},
        {suite::App::Mail, tokenFor("not json"), "/"},
        {suite::App::Mail, tokenFor(R"({"email":7})"), "/"},
        {suite::App::Mail, tokenFor(R"({"email":"a/b@example.test"})"), "/"},
        {suite::App::Mail, tokenFor(R"({"email":"../x@example.test?y"})"), "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(desktopStartPath(c.app, c.token), c.path);
    }
    EXPECT_EQ(tokenEmail(ann), "ann@example.test");
    EXPECT_EQ(mainWindowOptions("/chat").startPath, "/chat");
    EXPECT_EQ(mainWindowOptions().startPath, "/");
}

}  // namespace
}  // namespace qv::desktop::session_test
