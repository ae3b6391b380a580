// The session's write commands against Dovecot.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/writeback/writeback_fixture.hpp"

namespace qv::writebacktest::session_write_test {
namespace {

using mail::imap::FetchedMessage;
using Mode = mail::imap::Session::FlagMode;

// Builds on the fixture's fresh account, so each test starts with an empty INBOX and can predict
// exact message counts.
class SessionWrite : public WritebackDovecot {
protected:
    // Fetches flags and internal date of one message; the caller must already have a mailbox
    // selected or examined. If no message has that UID the callback never runs, and the result is
    // a default FetchedMessage.
    FetchedMessage fetchOne(mail::imap::Session& s, uint32_t uid) {
        FetchedMessage out;
        EXPECT_TRUE(s.uidFetch(std::vector<uint32_t>{uid}, mail::imap::FetchFlags | mail::imap::FetchInternalDate,
                               [&](FetchedMessage&& m) { out = std::move(m); })
                        .ok());
        return out;
    }
};

TEST_F(SessionWrite, AppendKeepsFlagsAndInternalDate) {
    auto s = open();
    const Time when = unixSeconds(1709618828);  // 2024-03-05T06:07:08Z
    Status st = s->append("INBOX", {"\\Seen", "$Forwarded"}, when, message("appended"));
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_TRUE(s->examine("INBOX").ok());
    // The range {1, 0} has an open upper end and covers the whole mailbox, so it finds the one
    // appended message.
    auto uids = s->uidSearch({1, 0});
    ASSERT_TRUE(uids && uids->size() == 1u);
    FetchedMessage m = fetchOne(*s, uids->front());
    EXPECT_TRUE(m.hasFlag("\\Seen"));
    // Stored as $Forwarded but asked for in lower case: hasFlag has to ignore case.
    EXPECT_TRUE(m.hasFlag("$forwarded"));
    EXPECT_EQ(m.internalDate, when);
}

TEST_F(SessionWrite, CopyReplaceFlagsAndSearchByHeaders) {
    const uint32_t a = deliver("alpha report", "INBOX", "carol@example.org");
    const uint32_t b = deliver("beta report");
    auto s = open();
    ASSERT_TRUE(s->select("INBOX").ok());
    ASSERT_TRUE(s->uidStore({a, b}, Mode::Add, {"\\Flagged", "\\Answered"}).ok());
    // After the Add both messages carry \Flagged and \Answered. Replace drops both from a and
    // leaves \Seen; Remove takes only \Answered from b, so \Flagged must survive there.
    ASSERT_TRUE(s->uidStore({a}, Mode::Replace, {"\\Seen"}).ok());
    ASSERT_TRUE(s->uidStore({b}, Mode::Remove, {"\\Answered"}).ok());
    FetchedMessage ma = fetchOne(*s, a), mb = fetchOne(*s, b);
    EXPECT_TRUE(ma.hasFlag("\\Seen"));
    EXPECT_FALSE(ma.hasFlag("\\Flagged"));
    EXPECT_TRUE(mb.hasFlag("\\Flagged"));
    EXPECT_FALSE(mb.hasFlag("\\Answered"));

    // The criteria are combined with AND and match substrings without regard to case: "REPORT"
    // fits both subjects, but only a comes from carol@.
    auto found = s->uidSearchHeaders({{"Subject", "REPORT"}, {"From", "carol@"}});
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(*found, std::vector<uint32_t>{a});

    ASSERT_TRUE(s->uidCopy({a, b}, "Archive").ok());
    ASSERT_TRUE(s->unselect().ok());
    (void)s->logout();
    EXPECT_EQ(uidsIn("Archive")->size(), 2u);
    // COPY leaves the source messages in place, unlike a move.
    EXPECT_EQ(uidsIn("INBOX")->size(), 2u);
}

TEST_F(SessionWrite, SurvivorSearchKeepsTheGivenOrder) {
    const uint32_t a = deliver("a"), b = deliver("b");
    auto s = open();
    ASSERT_TRUE(s->select("INBOX").ok());
    // 999999 is a UID the mailbox does not hold, so it drops out. b was delivered after a and has
    // the higher UID, so an ascending result would be {a, b} and fail the test.
    auto left = s->uidSearchSet({b, 999999, a});
    ASSERT_TRUE(left.ok()) << left.error().message;
    EXPECT_EQ(*left, (std::vector<uint32_t>{b, a}));
}

// Input that could end the command line early or make an unintended one is refused before
// anything is sent, and the session stays usable.
TEST_F(SessionWrite, UnsafeNamesFlagsAndUIDsAreRefused) {
    deliver("x");
    auto s = open();
    ASSERT_TRUE(s->select("INBOX").ok());
    struct Case {
        std::string what;
        Status st;
        std::string error;
    };
    // The calls run while this array is built, one after another on the same session, so a command
    // that broke the connection would also change the errors of the later cases.
    const Case cases[] = {
        {"flag with blank", s->uidStore({1}, Mode::Add, {"\\Seen \\Deleted"}), "invalid flag \\Seen \\Deleted"},
        {"flag with paren", s->uidStore({1}, Mode::Add, {"a)"}), "invalid flag a)"},
        {"uid 0", s->uidStore({0, 1}, Mode::Add, {"\\Seen"}), "uid 0 cannot stand in a set"},
        {"mailbox with line break", s->uidCopy({1}, "Archive\r\nA1 DELETE INBOX"),
         "mailbox name holds line breaks or NUL bytes"},
        {"delete with line break", s->deleteMailbox("x\r\n"), "mailbox name holds line breaks or NUL bytes"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.st.ok()) << c.what;
        EXPECT_EQ(c.st.error().message, c.error) << c.what;
    }
    auto search = s->uidSearchHeaders({{"Subject", "x\r\nA2 EXPUNGE"}});
    EXPECT_FALSE(search.ok());
    EXPECT_TRUE(s->uidSearchSet({1}).ok()) << "session still usable";
    EXPECT_EQ(uidsIn("INBOX")->size(), 1u);
}

TEST_F(SessionWrite, RefusedCommandsCarryTheServersAnswer) {
    auto s = open();
    // The name is well formed, so it passes the local checks and the refusal comes from the
    // server, whose text must reach the error message.
    Status st = s->deleteMailbox("No Such Box");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("No Such Box"), std::string::npos) << st.error().message;
    // A refused command is told apart from a lost connection: the failure kind is Command and the
    // session stays connected.
    EXPECT_EQ(s->lastFailure(), mail::imap::Failure::Command);
    EXPECT_TRUE(s->connected());
}

}  // namespace
}  // namespace qv::writebacktest::session_write_test
