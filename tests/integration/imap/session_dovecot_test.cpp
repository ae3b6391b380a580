/*
 * Checks the IMAP session's connection side against a live Dovecot: transports, login, certificate
 * checks, IDLE and fetching a message source in pieces. Tests take their settings from dovecot()
 * and change single fields to provoke a failure. Sessions go through connect, login and, where
 * mail is read, a mailbox selection, in that order. IDLE blocks its caller, so it runs on a second
 * thread while the test delivers mail or fires the stop signal.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>

#include "mail/imap/session.hpp"
#include "support/high_fds.hpp"
#include "support/test_servers.hpp"

namespace qv::mail::imap::session_dovecot_test {
namespace {

using namespace std::chrono_literals;

// Implicit TLS has a port of its own; the other modes start on the plain port, where STARTTLS may
// then upgrade the connection.
Options dovecot(Security sec) {
    const auto srv = testing::imapServer();
    Options o;
    o.host = srv.host;
    o.port = sec == Security::ImplicitTLS ? srv.tlsPort : srv.port;
    o.security = sec;
    o.extraCAFile = srv.caFile;
    o.connectTimeout = 5s;
    o.commandTimeout = 10s;
    return o;
}

TEST(ImapSessionDovecot, LogsInOverEachTransport) {
    const auto user = testing::mailUsers().at(0);
    for (Security sec : {Security::ImplicitTLS, Security::StartTLS, Security::StartTLSIfOffered}) {
        Session s(dovecot(sec));
        Status st = s.connect();
        ASSERT_TRUE(st.ok()) << st.error().message;
        // Holds for StartTLSIfOffered as well: this server offers STARTTLS, so the optional mode
        // must not stay in plain text.
        EXPECT_TRUE(s.encrypted());
        // Read after connect() has finished any upgrade, so it concerns the capabilities that
        // apply to the login that follows.
        EXPECT_FALSE(s.hasCapability("LOGINDISABLED"));
        Status login = s.login(user.address, user.password);
        EXPECT_TRUE(login.ok()) << login.error().message;
        EXPECT_TRUE(s.authenticated());
        EXPECT_TRUE(s.logout().ok());
        EXPECT_FALSE(s.connected());
    }
}

TEST(ImapSessionDovecot, WrongPasswordCarriesTheServersReply) {
    const auto user = testing::mailUsers().at(0);
    Session s(dovecot(Security::ImplicitTLS));
    ASSERT_TRUE(s.connect().ok());
    Status st = s.login(user.address, "definitely-not-" + user.password);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.lastFailure(), Failure::Login);
    EXPECT_TRUE(st.error().is(ErrorKind::LoginRefused));
    EXPECT_NE(st.error().message.find("Authentication failed"), std::string::npos) << st.error().message;
    // The wrong password contains the right one, so this catches an error text that repeats either
    // of them.
    EXPECT_EQ(st.error().message.find(user.password), std::string::npos);
    (void)s.logout();
}

std::string uniqueAddress(const std::string& prefix) {
    static int n = 0;
    // The process id separates parallel runs, the clock separates later runs that reuse an id, and
    // the counter separates calls within one clock tick.
    return prefix + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" + std::to_string(++n) +
           "@" + testing::serverSetting("MAIL_DOMAIN");
}

TEST(ImapSessionDovecot, PasswordsWithQuotesAndNonASCII) {
    // The first password holds characters with a meaning in IMAP syntax, such as the quote,
    // backslash, braces and wildcards. The second has bytes above 127, which an IMAP4rev1 quoted
    // string may not contain.
    for (const std::string& pw : {std::string(R"(p"a\ss{w}rd%*)"), std::string("p\xc3\xa4ssw\xc3\xb6rd")}) {
        const auto user = testing::addMailUser(uniqueAddress("quote"), pw);
        Session s(dovecot(Security::ImplicitTLS));
        ASSERT_TRUE(s.connect().ok());
        Status st = s.login(user.address, pw);
        EXPECT_TRUE(st.ok()) << pw << ": " << st.error().message;
        (void)s.logout();
    }
}

TEST(ImapSessionDovecot, CertificateMustNameTheServerAndChainToATrustedCA) {
    {
        Options o = dovecot(Security::ImplicitTLS);
        o.serverName = "imap.other.test";  // Dovecot's certificate names localhost and 127.0.0.1 only
        Session s(o);
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::TLS);
        EXPECT_NE(st.error().message.find("hostname mismatch"), std::string::npos) << st.error().message;
        // After a failed connect, login must answer with an error; the credentials have no
        // connection to go out on.
        EXPECT_FALSE(s.login("x@example.test", "pw").ok());
    }
    {
        Options o = dovecot(Security::StartTLS);
        o.extraCAFile.clear();  // the test CA is not a system root
        Session s(o);
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::TLS);
    }
    {
        Options o = dovecot(Security::ImplicitTLS);
        // The counterpart to the two failures: with a name the certificate does carry and the test
        // CA in place, the same check passes.
        o.serverName = "localhost";
        Session s(o);
        EXPECT_TRUE(s.connect().ok());
    }
}

// Every transport on a descriptor above FD_SETSIZE (where a select() wait aborts the process):
// sign-in, a mailbox, and IDLE woken by a delivery and then by the stop signal.
TEST(ImapSessionDovecot, EveryTransportWorksOnDescriptorsAboveFdSetSize) {
    // Comes before the sessions, so that it is in force when their sockets are opened.
    testing::HighDescriptors high;
    const auto user = testing::freshMailUser("highfd");
    for (Security sec : {Security::None, Security::StartTLS, Security::ImplicitTLS}) {
        SCOPED_TRACE(static_cast<int>(sec));
        Session s(dovecot(sec));
        Status st = s.connect();
        ASSERT_TRUE(st.ok()) << st.error().message;
        EXPECT_EQ(s.encrypted(), sec != Security::None);
        ASSERT_TRUE(s.login(user.address, user.password).ok());
        auto sel = s.select("INBOX");
        ASSERT_TRUE(sel.ok()) << sel.error().message;
        // The account is shared by the three rounds and each delivers one message, so this is 0, 1
        // and 2 in turn, and the EXISTS expected below is one higher.
        const uint32_t before = sel->exists;

        // Declared ahead of the futures, so both outlive the idle threads that refer to them, even
        // when an ASSERT leaves the loop early.
        IdleSignal stop;
        UpdateQueue updates;
        // idle() returns on an update or on the stop signal. Until the future is ready the session
        // belongs to that thread, and the test must not touch it.
        auto woken = std::async(std::launch::async, [&] { return idle(s, stop, updates); });
        std::this_thread::sleep_for(300ms);  // the IDLE command is under way
        testing::deliverMessage(user.address, "Subject: wake " + std::to_string(static_cast<int>(sec)) +
                                                  "\r\nFrom: a@example.test\r\n\r\nbody\r\n");
        ASSERT_EQ(woken.wait_for(15s), std::future_status::ready);
        auto end = woken.get();
        ASSERT_TRUE(end.ok()) << end.error().message;
        EXPECT_EQ(*end, IdleEnd::Update);
        bool sawExists = false;
        // Looks for one matching entry, because the server may report other changes along with the
        // new count.
        for (const auto& u : updates.take())
            if (u.kind == MailboxUpdate::Kind::Exists && u.number == before + 1) sawExists = true;
        EXPECT_TRUE(sawExists);

        // Idles again on the same session, which works only if the first IDLE was properly ended.
        // This time no mail comes, so the signal alone must wake it.
        auto stopped = std::async(std::launch::async, [&] { return idle(s, stop, updates); });
        std::this_thread::sleep_for(300ms);
        stop.fire();
        ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
        auto end2 = stopped.get();
        ASSERT_TRUE(end2.ok()) << end2.error().message;
        EXPECT_EQ(*end2, IdleEnd::Stopped);
        EXPECT_TRUE(s.logout().ok());
    }
}

// A source asked for in pieces is byte for byte the source asked for whole, whatever the
// piece size against the message's (a divisor, not one, the whole size, more than it).
TEST(ImapSessionDovecot, ASourceFetchedInPiecesEqualsTheWholeFetch) {
    const auto user = testing::freshMailUser("pieces");
    std::string body;
    // Numbered lines make pieces that are swapped, repeated or off by a few bytes show up as a
    // difference.
    for (int i = 0; body.size() < 300 * 1024; ++i) body += "line " + std::to_string(i) + " of a long message\r\n";
    testing::deliverMessage(user.address, "Subject: pieces\r\nMessage-ID: <pieces@test>\r\n\r\n" + body);

    Session s(dovecot(Security::ImplicitTLS));
    ASSERT_TRUE(s.connect().ok());
    ASSERT_TRUE(s.login(user.address, user.password).ok());
    ASSERT_TRUE(s.examine("INBOX").ok());
    auto uids = s.uidSearch(Range{1, 0});
    ASSERT_TRUE(uids.ok() && uids->size() == 1);
    const uint32_t uid = uids->front();
    std::string whole;
    // The reference comes from the ordinary body fetch, so the pieces are compared with what the
    // server returns and not with what was delivered.
    ASSERT_TRUE(s.uidFetch(std::vector<uint32_t>{uid}, FetchBody, [&](FetchedMessage&& m) { whole = m.body; }).ok());
    ASSERT_GT(whole.size(), body.size());

    // For a source of 1000 bytes, the first sizes would be 250 (four equal pieces), 334 (334 + 334
    // + 332), 1000 (ending exactly on the boundary) and 1001 (one short piece).
    for (size_t piece : {whole.size() / 4, whole.size() / 3 + 1, whole.size(), whole.size() + 1, size_t{64 * 1024}}) {
        auto got = s.uidFetchSource(uid, piece);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->size(), whole.size()) << "piece " << piece;
        // EXPECT_TRUE keeps a mismatch from printing two strings of over 300 KiB.
        EXPECT_TRUE(*got == whole) << "piece " << piece;
    }
    // A UID that no message has is not an error: the answer is an empty source. UID 0, which IMAP
    // does not allow, must fail.
    auto missing = s.uidFetchSource(uid + 100);
    ASSERT_TRUE(missing.ok()) << missing.error().message;
    EXPECT_TRUE(missing->empty());
    EXPECT_FALSE(s.uidFetchSource(0).ok());
    (void)s.logout();
}

}  // namespace
}  // namespace qv::mail::imap::session_dovecot_test
