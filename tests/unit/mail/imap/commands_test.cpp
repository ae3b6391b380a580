/*
 * Drives the IMAP client session against a scripted loopback server and checks both the values it
 * returns and the bytes it sends. Each command test builds canned replies, starts the server,
 * connects and logs in, then issues commands whose replies are converted into mailbox, status or
 * message values. Header text, date and flag conversion is tested directly, without a server. The
 * timeout tests use replies that never finish and require the session to drop the connection.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "mail/imap/connect.hpp"
#include "mail/imap/convert.hpp"
#include "mail/imap/session.hpp"
#include "support/test_env.hpp"
#include "unit/mail/imap/fake_imap_server.hpp"

namespace qv::mail::imap::commands_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapOptions;
using testing::FakeImapServer;

// A plain-text fake that accepts any LOGIN and answers with the given canned replies.
FakeImapOptions scripted(std::map<std::string, std::string> replies) {
    // TLS is off to match Security::None in plainOptions. The server puts the command's tag in
    // front of loginReply, so a login tagged A1 is answered with A1 OK logged in.
    FakeImapOptions fo;
    fo.tls = false;
    fo.loginReply = "OK logged in";
    fo.replies = std::move(replies);
    return fo;
}

// Tests that expect a hang pass a shorter commandTimeout, because they have to wait it out in
// full.
Options plainOptions(const FakeImapServer& srv, std::chrono::milliseconds commandTimeout = 2s) {
    Options o;
    o.host = "127.0.0.1";
    o.port = srv.port();
    o.security = Security::None;
    o.connectTimeout = 2s;
    o.commandTimeout = commandTimeout;
    return o;
}

// The fake server replaces $TAG with the tag of the command it answers; without a matching tagged
// line the client would go on waiting.
const char* const kSelected = "* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n$TAG OK [READ-WRITE] done\r\n";

// A failed ASSERT returns from this helper only, not from the calling test, which then carries on
// with a session that is not logged in. The macro also requires the helper to return void.
void loggedIn(Session& s) {
    ASSERT_TRUE(s.connect().ok());
    ASSERT_TRUE(s.login("alice@example.test", "pw").ok());
}

TEST(ImapHeaderText, DecodesEncodedWords) {
    struct Case {
        const char* raw;
        const char* want;
    };
    // White space between two adjacent encoded words is dropped, which gives sayshéllo, while a
    // space next to plain text stays. In Q encoding an underscore is a space, and the ISO-8859-1
    // byte F6 becomes the UTF-8 pair C3 B6. A byte that is not valid UTF-8 turns into U+FFFD.
    const Case cases[] = {
        {"plain subject", "plain subject"},
        {"=?UTF-8?B?aMOpbGxv?=", "h\xC3\xA9llo"},
        {"=?ISO-8859-1?Q?J=F6rg_says?= =?UTF-8?B?aMOpbGxv?=", "J\xC3\xB6rg saysh\xC3\xA9llo"},
        {"Re: =?utf-8?q?caf=C3=A9?= time", "Re: caf\xC3\xA9 time"},
        {"raw \xFF byte", "raw \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeHeaderText(c.raw), c.want) << c.raw;
}

TEST(ImapHeaderText, DatesAndFlags) {
    // Results are in UTC: 02:23:25 at -0700 is seven hours later, 09:23:25. The next case has no
    // weekday and goes back one hour across midnight, which changes the day, month and year.
    EXPECT_EQ(formatRFC3339(parseHeaderDate("Wed, 17 Jul 1996 02:23:25 -0700 (PDT)")), "1996-07-17T09:23:25Z");
    EXPECT_EQ(formatRFC3339(parseHeaderDate("1 Jan 2024 00:30:00 +0100")), "2023-12-31T23:30:00Z");
    EXPECT_TRUE(isZero(parseHeaderDate("not a date")));
    EXPECT_TRUE(isZero(parseHeaderDate("")));
    // A day the month does not have is refused and not rolled over into March.
    EXPECT_TRUE(isZero(parseHeaderDate("Mon, 31 Feb 2024 10:00:00 +0000")));
    // Years a stored time cannot hold are no date at all, like an unreadable one.
    for (const char* absurd :
         {"Thu, 31 Dec 9999999 23:59:60 +2400", "Sat, 1 Jan 32768 00:00:00 +0000", "Fri, 1 Jan 10000 00:00:00 +0000",
          "Fri, 31 Dec 9999 23:30:00 -2400", "Mon, 1 Jan 0001 00:10:00 +2359", "Mon, 1 Jan 0 00:00:00 +0000"})
        EXPECT_TRUE(isZero(parseHeaderDate(absurd))) << absurd;
    // The year limit applies after the offset: 23:30 at -2400 on the last day of 9999 would land
    // in year 10000, and 00:10 at +2359 on the first day of year 1 would land before it. These two
    // stay inside the range and must not be taken for zero.
    EXPECT_EQ(formatRFC3339(parseHeaderDate("Fri, 31 Dec 9999 23:59:59 +0000")), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatRFC3339(parseHeaderDate("Mon, 1 Jan 0001 10:00:00 +0000")), "0001-01-01T10:00:00Z");

    // The six system flags get one fixed spelling whatever case the server used. Other flags are
    // lower-cased as a whole, even when they start with a backslash.
    const std::pair<const char*, const char*> flags[] = {
        {"\\seen", "\\Seen"},         {"\\ANSWERED", "\\Answered"}, {"\\flagged", "\\Flagged"},
        {"\\DeLeTeD", "\\Deleted"},   {"\\draft", "\\Draft"},       {"\\RECENT", "\\Recent"},
        {"$Forwarded", "$forwarded"}, {"\\Custom", "\\custom"},     {"NonJunk", "nonjunk"},
    };
    for (const auto& [in, want] : flags) EXPECT_EQ(canonicalFlag(in), want) << in;
}

TEST(ImapCommands, ListDecodesNamesAndKeepsAttributes) {
    // INBOX is case-insensitive in IMAP, so inbox comes back in upper case. Other names are in
    // modified UTF-7: &APw- holds the 16-bit unit 00FC, which is ü, or C3 BC in UTF-8.
    FakeImapServer srv(scripted({{"LIST",
                                  "* LIST (\\HasNoChildren) \"/\" \"inbox\"\r\n"
                                  "* LIST (\\Noselect \\HasChildren) \"/\" \"Work\"\r\n"
                                  "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"
                                  "* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\"\r\n"
                                  "$TAG OK List completed.\r\n"}}));
    Session s(plainOptions(srv));
    loggedIn(s);
    auto boxes = s.listAll();
    ASSERT_TRUE(boxes.ok()) << boxes.error().message;
    ASSERT_EQ(boxes->size(), 4u);
    const auto& b = *boxes;
    EXPECT_EQ(b[0].name, "INBOX");
    EXPECT_TRUE(b[0].selectable());
    EXPECT_EQ(b[1].name, "Work");
    EXPECT_FALSE(b[1].selectable());
    // The server sent \Noselect, so this also proves that attributes are compared without regard
    // to case.
    EXPECT_TRUE(b[1].hasAttribute("\\noselect"));
    EXPECT_EQ(b[2].name, "Sent Items");
    EXPECT_TRUE(b[2].hasAttribute("\\Sent"));
    EXPECT_EQ(b[2].delimiter, '/');
    EXPECT_EQ(b[3].name, "Entw\xC3\xBCrfe");
    EXPECT_NE(srv.received().find("LIST \"\" \"*\""), std::string::npos) << srv.received();
}

TEST(ImapCommands, SelectStatusAndSearchValues) {
    FakeImapServer srv(scripted({
        {"SELECT",
         "* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
         "* OK [UIDNEXT 4392] Predicted next UID\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
         "$TAG OK [READ-WRITE] SELECT completed\r\n"},
        {"EXAMINE", "$TAG NO Mailbox doesn't exist: Nope\r\n"},
        {"STATUS", "* STATUS \"Entw&APw-rfe\" (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 7 UNSEEN 3)\r\n$TAG OK done\r\n"},
        // "9:*" also names the last message when no UID reaches 9: a server may answer 3.
        {"UID SEARCH", "* SEARCH 12 3 9\r\n$TAG OK done\r\n"},
    }));
    Session s(plainOptions(srv));
    loggedIn(s);

    auto sel = s.select("INBOX");
    ASSERT_TRUE(sel.ok()) << sel.error().message;
    EXPECT_EQ(sel->exists, 172u);
    // This value is above 2147483647, so a signed 32-bit parse would lose it.
    EXPECT_EQ(sel->uidValidity, 3857529045u);
    EXPECT_EQ(sel->uidNext, 4392u);
    EXPECT_FALSE(sel->readOnly);

    // A tagged NO fails the command but not the connection. The error carries the server's text
    // without tag and status word, and the session must still serve the STATUS that follows.
    auto missing = s.examine("Nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Mailbox doesn't exist: Nope");
    EXPECT_EQ(s.lastFailure(), Failure::Command);
    EXPECT_TRUE(s.connected());

    auto st = s.status("Entw\xC3\xBCrfe");
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->messages, 231u);
    EXPECT_EQ(st->uidNext, 44292u);
    EXPECT_EQ(st->uidValidity, 7u);
    EXPECT_EQ(st->unseen, 3u);
    // The name is encoded again on the way out, so callers pass UTF-8 and the wire carries
    // modified UTF-7.
    EXPECT_NE(srv.received().find("STATUS \"Entw&APw-rfe\" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)"), std::string::npos)
        << srv.received();

    // In IMAP a failed EXAMINE leaves no mailbox selected, so one is selected again before the
    // search.
    ASSERT_TRUE(s.select("INBOX").ok());
    // An upper bound of 0 means no upper limit and is sent as 9:*. From the answer 12 3 9 the
    // session drops 3, which is below the bound, and returns the rest in ascending order.
    auto uids = s.uidSearch({9, 0});
    ASSERT_TRUE(uids.ok()) << uids.error().message;
    EXPECT_EQ(*uids, (std::vector<uint32_t>{9, 12}));
    EXPECT_NE(srv.received().find("UID SEARCH UID 9:*"), std::string::npos) << srv.received();
}

TEST(ImapCommands, FetchStreamsConvertedMessages) {
    FakeImapServer srv(scripted({{"SELECT", kSelected},
                                 {"UID SEARCH", "* SEARCH 5 6\r\n$TAG OK done\r\n"},
                                 {"UID FETCH",
                                  "* 1 FETCH (UID 5 FLAGS (\\seen \\FLAGGED $Forwarded \\Recent) RFC822.SIZE 1234 "
                                  "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 "
                                  "-0700 (PDT)\" \"=?ISO-8859-1?Q?J=F6rg_says?= =?UTF-8?B?aMOpbGxv?=\" "
                                  "((\"=?UTF-8?Q?Ren=C3=A9?=\" NIL \"rene\" \"Example.COM\")) NIL NIL "
                                  "((NIL NIL \"team\" NIL)(\"Ann\" NIL \"ann\" \"example.org\")(NIL NIL \"bob\" "
                                  "\"example.org\")(NIL NIL NIL NIL)) NIL NIL \"<parent@x>\" \"<id1@x>\"))\r\n"
                                  "* 2 FETCH (FLAGS (\\Deleted))\r\n"  // unsolicited: no UID
                                  "* 3 FETCH (UID 3 FLAGS ())\r\n"     // below the range asked
                                  "* 4 FETCH (UID 6 FLAGS () RFC822.SIZE 10 ENVELOPE (NIL NIL NIL NIL NIL NIL "
                                  "NIL NIL NIL NIL))\r\n"
                                  "$TAG OK Fetch completed.\r\n"}}));
    Session s(plainOptions(srv));
    loggedIn(s);
    ASSERT_TRUE(s.select("INBOX").ok());
    std::vector<FetchedMessage> got;
    // The open range is first resolved by a search. It returns 5 and 6, so the fetch asks for 5:6
    // and not for 5:*.
    Status st = s.uidFetch(Range{5, 0}, kHeaderItems, [&](FetchedMessage&& m) { got.push_back(std::move(m)); });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_NE(srv.received().find("UID FETCH 5:6 (ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE)"), std::string::npos)
        << srv.received();
    // Four FETCH replies arrive but only two are delivered: the one without a UID and the one with
    // UID 3 do not belong to the request.
    ASSERT_EQ(got.size(), 2u);

    const FetchedMessage& m = got[0];
    EXPECT_EQ(m.uid, 5u);
    EXPECT_EQ(m.seq, 1u);
    EXPECT_EQ(m.flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "$forwarded", "\\Recent"}));
    EXPECT_EQ(m.size, 1234u);
    EXPECT_EQ(formatRFC3339(m.internalDate), "1996-07-17T09:44:25Z");
    ASSERT_TRUE(m.hasEnvelope);
    EXPECT_EQ(formatRFC3339(m.envelope.date), "1996-07-17T09:23:25Z");
    EXPECT_EQ(m.envelope.subject, "J\xC3\xB6rg saysh\xC3\xA9llo");
    ASSERT_EQ(m.envelope.from.size(), 1u);
    EXPECT_EQ(m.envelope.from[0].name, "Ren\xC3\xA9");
    EXPECT_EQ(m.envelope.from[0].address(), "rene@Example.COM");
    ASSERT_EQ(m.envelope.to.size(), 2u);  // group markers left out, members kept
    // The entry with only a mailbox name opens a group and the all-NIL entry closes it; neither is
    // an address, so Ann comes first.
    EXPECT_EQ(m.envelope.to[0].name, "Ann");
    EXPECT_EQ(m.envelope.to[1].address(), "bob@example.org");
    EXPECT_EQ(m.envelope.inReplyTo, "<parent@x>");
    EXPECT_EQ(m.envelope.messageID, "<id1@x>");

    EXPECT_EQ(got[1].uid, 6u);
    EXPECT_TRUE(got[1].flags.empty());
    // NIL envelope fields become a zero date and an empty subject, not an error.
    EXPECT_TRUE(isZero(got[1].envelope.date));
    EXPECT_EQ(got[1].envelope.subject, "");
}

TEST(ImapCommands, HungServerTimesOut) {
    struct Case {
        const char* command;
        std::string reply;  // the server says this much and then nothing more
    };
    // The replies stop at different points: inside the second message, after an untagged line but
    // before the tagged one, and before any byte. An empty entry still counts as an entry, so the
    // server stays silent and does not answer BAD.
    const Case cases[] = {
        {"UID FETCH", "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n* 2 FETCH (UID 8 FLAGS ("},
        {"SELECT", "* 3 EXISTS\r\n"},
        {"LIST", ""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> replies{{"SELECT", kSelected},
                                                   {"UID SEARCH", "* SEARCH 7 8\r\n$TAG OK done\r\n"}};
        // This replaces the working SELECT reply when SELECT is the command under test, which is
        // why the setup select below is skipped in that case.
        replies[c.command] = c.reply;
        FakeImapServer srv(scripted(replies));
        Session s(plainOptions(srv, 1s));
        loggedIn(s);
        if (std::string(c.command) != "SELECT") {
            ASSERT_TRUE(s.select("INBOX").ok());
        }
        std::vector<uint32_t> seen;
        const auto started = std::chrono::steady_clock::now();
        Status st;
        if (std::string(c.command) == "UID FETCH")
            st = s.uidFetch(Range{1, 0}, FetchFlags, [&](FetchedMessage&& m) { seen.push_back(m.uid); });
        else if (std::string(c.command) == "SELECT")
            st = s.select("INBOX").ok() ? Status::Ok() : Status(Error("select failed"));
        else st = s.listAll().ok() ? Status::Ok() : Status(Error("list failed"));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(st.ok()) << c.command;
        EXPECT_EQ(s.lastFailure(), Failure::Timeout) << c.command;
        EXPECT_FALSE(s.connected()) << c.command;
        // The command limit is 1s; the wide margin keeps a slow machine from failing the test
        // while still catching a real hang.
        EXPECT_LT(took, 5s) << c.command;
        // A batch is delivered only once its reply is complete.
        EXPECT_TRUE(seen.empty()) << c.command;
        // Once dropped, the session refuses further commands instead of hanging.
        EXPECT_FALSE(s.status("INBOX").ok());
    }
}

TEST(ImapCommands, TimeoutTextAndRefusedNames) {
    FakeImapServer srv(scripted({{"EXAMINE", ""}}));
    Session s(plainOptions(srv, 1s));
    loggedIn(s);
    // The line break would end the command early and start a second one. The name must be refused
    // before it reaches the wire, and the session has to remain usable for the next examine.
    auto bad = s.examine("Evil\r\nA1 DELETE INBOX");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(srv.received().find("DELETE"), std::string::npos);
    auto hung = s.examine("INBOX");
    ASSERT_FALSE(hung.ok());
    EXPECT_NE(hung.error().message.find("i/o timeout"), std::string::npos) << hung.error().message;
}

TEST(ImapConnect, LogsInOrReturnsTheLoginAnswer) {
    const Options plain = serverOptions("127.0.0.1", 143, false);
    EXPECT_EQ(plain.security, Security::None);
    EXPECT_EQ(serverOptions("imap.example.test", 993, true).security, Security::ImplicitTLS);

    // The default loginReply is a tagged NO, so no canned entry is needed. The server's text has
    // to reach the caller, but the password must not appear in the message.
    FakeImapOptions refuse;
    refuse.tls = false;
    FakeImapServer refusing(refuse);
    Options o = plainOptions(refusing);
    auto bad = connectIMAP("alice@example.test", "s3cret-pw", o);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("Authentication failed"), std::string::npos) << bad.error().message;
    EXPECT_EQ(bad.error().message.find("s3cret-pw"), std::string::npos);

    // An empty reply map is enough, since the server answers LOGIN and LOGOUT without an entry.
    FakeImapServer accepting(scripted({}));
    auto good = connectIMAP("alice@example.test", "pw", plainOptions(accepting));
    ASSERT_TRUE(good.ok()) << good.error().message;
    EXPECT_TRUE((*good)->authenticated());
    EXPECT_TRUE((*good)->logout().ok());

    // Nothing listens on this port, so the failure comes from dialling, before any IMAP exchange,
    // and the message names the address tried.
    auto down =
        connectIMAP("alice@example.test", "pw", serverOptions("127.0.0.1", testing::closedLoopbackPort(), false));
    ASSERT_FALSE(down.ok());
    EXPECT_NE(down.error().message.find("dial tcp 127.0.0.1:"), std::string::npos) << down.error().message;
}

}  // namespace
}  // namespace qv::mail::imap::commands_test
