/*
 * Runs whole IMAP sessions against a fake server on the loopback address and checks what the
 * caller is told and what reached the server. A test sets the server's behaviour in
 * FakeImapOptions, builds matching session options with localOptions, then connects, logs in and
 * perhaps selects a mailbox. The outcome is read from the returned Status, the session's
 * lastFailure() and the bytes in received(). The last tests change CA files and environment
 * variables between connections, so their steps depend on running in order and on the variables
 * being unset at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "mail/imap/session.hpp"
#include "mail/imap/tls_verify.hpp"
#include "support/test_env.hpp"
#include "unit/mail/imap/fake_imap_server.hpp"

namespace qv::mail::imap::session_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapOptions;
using testing::FakeImapServer;

// Connects by address but checks the certificate against "localhost", and trusts the CA of this
// very server. Tests start from a setup that works and then change the one option they are about.
// The short time-outs keep a stuck step from holding up the run.
Options localOptions(const FakeImapServer& srv, Security sec) {
    Options o;
    o.host = "127.0.0.1";
    o.port = srv.port();
    o.security = sec;
    o.serverName = "localhost";
    o.extraCAFile = srv.caFile();
    o.connectTimeout = 2s;
    o.commandTimeout = 2s;
    return o;
}

TEST(ImapSessionTLS, CertificateChecksBeforeAnyCommand) {
    struct Case {
        const char* name;
        std::string certName;
        std::string serverName;  // empty: the connect address 127.0.0.1
        bool trustCA;
        bool ok;
        const char* why;
    };
    const Case cases[] = {
        {"dns name matches", "localhost", "localhost", true, true, ""},
        {"ip address matches", "127.0.0.1", "", true, true, ""},
        {"other host name", "imap.other.test", "localhost", true, false, "hostname mismatch"},
        {"dns name for an ip connect", "localhost", "", true, false, "mismatch"},
        {"unknown CA", "localhost", "localhost", false, false, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        FakeImapOptions fo;
        fo.certName = c.certName;
        FakeImapServer srv(fo);
        Options o = localOptions(srv, Security::ImplicitTLS);
        o.serverName = c.serverName;
        // localOptions has already trusted the server's CA, so it has to be taken out again for
        // the unknown CA row.
        if (!c.trustCA) o.extraCAFile.clear();
        Session s(o);
        Status st = s.connect();
        EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << (st.ok() ? "" : st.error().message);
        if (c.ok) {
            EXPECT_TRUE(s.encrypted()) << c.name;
            // connect() has already learned the capabilities by the time it returns; no further
            // call is needed.
            EXPECT_TRUE(s.hasCapability("auth=plain")) << c.name;
            (void)s.logout();
        } else {
            EXPECT_EQ(s.lastFailure(), Failure::TLS) << c.name;
            EXPECT_NE(st.error().message.find(c.why), std::string::npos) << c.name << ": " << st.error().message;
            EXPECT_FALSE(s.connected());
            // Refused right after the handshake: not one byte of IMAP reached the server.
            EXPECT_EQ(srv.received(), "") << c.name;
        }
    }
}

TEST(ImapSessionTLS, RefusedCertificateNeverSeesTheLogin) {
    FakeImapOptions fo;
    fo.certName = "imap.other.test";
    FakeImapServer srv(fo);
    Session s(localOptions(srv, Security::ImplicitTLS));
    ASSERT_FALSE(s.connect().ok());
    // Plays a caller that ignores the failed connect. login() has to fail by itself and must not
    // send the password over the refused connection.
    Status login = s.login("alice@example.test", "hunter2");
    EXPECT_FALSE(login.ok());
    EXPECT_EQ(srv.received().find("hunter2"), std::string::npos);
}

TEST(ImapSessionLogin, RefusalCarriesTheServersReplyWithoutThePassword) {
    FakeImapOptions fo;
    // The server repeats the password in its reply. The error has to keep the server's words for
    // the user and still leave the password out.
    fo.loginReply = "NO [AUTHENTICATIONFAILED] Authentication failed for s3cr3t-pw.";
    FakeImapServer srv(fo);
    Session s(localOptions(srv, Security::ImplicitTLS));
    ASSERT_TRUE(s.connect().ok());
    Status st = s.login("alice@example.test", "s3cr3t-pw");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.lastFailure(), Failure::Login);
    EXPECT_TRUE(st.error().is(ErrorKind::LoginRefused));
    EXPECT_NE(st.error().message.find("Authentication failed"), std::string::npos) << st.error().message;
    EXPECT_EQ(st.error().message.find("s3cr3t-pw"), std::string::npos) << st.error().message;
    // A refusal leaves the connection usable, so the logout is a real exchange that the server
    // sees.
    EXPECT_TRUE(s.logout().ok());
    EXPECT_NE(srv.received().find("LOGOUT"), std::string::npos);
}

// Only the server's refusal of the credentials is a refusal; a busy server's answers are
// outages the caller tries again after.
TEST(ImapSessionLogin, OnlyATaggedNoRefusesTheCredentials) {
    struct Case {
        const char* name;
        std::string reply;  // to LOGIN; "$TAG" is the command's tag
        bool refused;
        const char* text;  // in the error's message
    };
    const Case cases[] = {
        {"NO [AUTHENTICATIONFAILED]", "$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", true,
         "[AUTHENTICATIONFAILED] Authentication failed."},
        {"NO without a code", "$TAG NO Login failed.\r\n", true, "Login failed."},
        {"NO [UNAVAILABLE]", "$TAG NO [UNAVAILABLE] Temporary authentication failure.\r\n", false,
         "[UNAVAILABLE] Temporary authentication failure."},
        {"NO [SERVERBUG]", "$TAG NO [SERVERBUG] Internal error.\r\n", false, "[SERVERBUG]"},
        // Without the connection's end that libetpan reads as the start of more replies.
        {"BYE", "* BYE [UNAVAILABLE] Internal login failure.\r\n", false, "LOGIN: "},
        {"BAD", "$TAG BAD Error in IMAP command.\r\n", false, "(BAD)"},
        {"unreadable", "\x01\x02 ??? internal failure\r\n", false, "unreadable server reply"},
    };
    for (const auto& c : cases) {
        FakeImapOptions fo;
        // Unlike loginReply above, this is the raw reply, so each row brings its own tag and line
        // end. That lets a row leave out the tagged answer or send something that is no IMAP at
        // all.
        fo.replies["LOGIN"] = c.reply;
        FakeImapServer srv(fo);
        Session s(localOptions(srv, Security::ImplicitTLS));
        ASSERT_TRUE(s.connect().ok()) << c.name;
        Status st = s.login("alice@example.test", "pw");
        ASSERT_FALSE(st.ok()) << c.name;
        // Each row fails as Login; only the error's kind tells refused credentials from an outage.
        EXPECT_EQ(s.lastFailure(), Failure::Login) << c.name;
        EXPECT_EQ(st.error().is(ErrorKind::LoginRefused), c.refused) << c.name << ": " << st.error().message;
        EXPECT_NE(st.error().message.find(c.text), std::string::npos) << c.name << ": " << st.error().message;
        // After anything but a NO the protocol state is unknown: the connection is gone.
        const bool no = std::string_view(c.reply).substr(5, 2) == "NO";
        // "$TAG " is five characters long, so the two after it are the status word: "NO" in the
        // first four rows, which stay connected, and something else in the last three, which do
        // not.
        EXPECT_EQ(s.connected(), no) << c.name;
        (void)s.logout();
    }
}

TEST(ImapSessionLogin, QuotesSpecialCharactersAndRefusesLineBreaks) {
    FakeImapServer srv;
    {
        Session s(localOptions(srv, Security::ImplicitTLS));
        ASSERT_TRUE(s.connect().ok());
        (void)s.login("us er@example.test", R"(p"a\ss)");
        (void)s.logout();
    }
    // On the wire both arguments are quoted strings: the blank is kept as it is, and the quote and
    // the backslash in the password each get a backslash in front.
    EXPECT_NE(srv.received().find(R"(LOGIN "us er@example.test" "p\"a\\ss")"), std::string::npos) << srv.received();

    // Sent as it stands, the first value would end the LOGIN line and start a command of its own.
    // The third needs its explicit length, because a plain string literal would stop at the zero
    // byte.
    for (std::string bad : {std::string("a\r\nX1 DELETE INBOX"), std::string("a\nb"), std::string("a\0b", 3)}) {
        // A server for each value, so that its record holds nothing from the round before.
        FakeImapServer clean;
        Session s(localOptions(clean, Security::ImplicitTLS));
        ASSERT_TRUE(s.connect().ok());
        Status st = s.login("alice@example.test", bad);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::Login);
        EXPECT_TRUE(st.error().is(ErrorKind::LoginRefused));  // never sent, but the connection is fine
        // The user name goes through the same check as the password.
        Status st2 = s.login(bad, "pw");
        EXPECT_FALSE(st2.ok());
        (void)s.logout();
        // Neither call sent anything, not even the start of the command.
        EXPECT_EQ(clean.received().find("LOGIN"), std::string::npos) << clean.received();
        EXPECT_EQ(clean.received().find("DELETE"), std::string::npos);
    }
}

TEST(ImapSessionLogin, LoginDisabledIsASettingNotARefusalAndSendsNoCredentials) {
    FakeImapOptions fo;
    fo.tls = false;
    // The session has to act on the announced capability itself: it fails the login before a LOGIN
    // goes out in plain text.
    fo.capabilities = "IMAP4rev1 LOGINDISABLED";
    FakeImapServer srv(fo);
    Session s(localOptions(srv, Security::None));
    ASSERT_TRUE(s.connect().ok());
    Status st = s.login("alice@example.test", "pw");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.lastFailure(), Failure::Login);
    EXPECT_NE(st.error().message.find("LOGINDISABLED"), std::string::npos);
    // A kind of its own, so that the caller does not take a server's setting for wrong
    // credentials.
    EXPECT_TRUE(st.error().is(ErrorKind::LoginDisabled));
    EXPECT_FALSE(st.error().is(ErrorKind::LoginRefused));
    (void)s.logout();
    EXPECT_EQ(srv.received().find("LOGIN "), std::string::npos);
}

TEST(ImapSessionConnect, FailuresAreConnectionErrorsWithinTheirDeadlines) {
    {
        Options o;
        o.host = "127.0.0.1";
        // Nothing listens on this port, so the connect is refused straight away and no time-out is
        // involved.
        o.port = testing::closedLoopbackPort();
        Session s(o);
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::Connect);
        EXPECT_EQ(st.error().message, "dial tcp 127.0.0.1:" + std::to_string(o.port) + ": connect: Connection refused");
    }
    // A server that accepts, then stays silent: the step waiting on it times out.
    struct Silent {
        const char* name;
        Security security;
        // A pointer to a member, so that a row can name the option it shortens.
        std::chrono::milliseconds Options::*timeout;  // the one that bounds that step
        Failure failure;
    };
    const Silent cases[] = {
        {"the greeting", Security::None, &Options::commandTimeout, Failure::Greeting},
        {"the implicit TLS handshake", Security::ImplicitTLS, &Options::connectTimeout, Failure::TLS},
    };
    for (const auto& c : cases) {
        FakeImapOptions fo;
        // With TLS and the greeting both off, the server accepts and says nothing. The implicit
        // TLS row then waits for a handshake answer that does not come, the other for the
        // greeting.
        fo.tls = false;
        fo.greet = false;
        FakeImapServer srv(fo);
        Options o = localOptions(srv, c.security);
        // Reads as o.*(c.timeout): the row's own time-out drops to one second while the other
        // stays at two, so even both in a row would fit in the five seconds below.
        o.*c.timeout = 1s;
        Session s(o);
        auto t0 = std::chrono::steady_clock::now();
        Status st = s.connect();
        auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(s.lastFailure(), c.failure) << c.name << ": " << st.error().message;
        EXPECT_LT(took, 5s) << c.name;
    }
}

// A session's cancel ends whatever it waits for at once, long before the time-outs, and says so.
TEST(ImapSessionCancel, AStopEndsAnyWaitOnASilentServer) {
    struct Case {
        const char* name;
        Security security;
        bool greet;
        bool logIn;  // then SELECT, which the server leaves unanswered
        const char* error;
    };
    const Case cases[] = {
        {"waiting for the greeting", Security::None, false, false, "greeting: stopped"},
        {"in the implicit TLS handshake", Security::ImplicitTLS, false, false, "tls: handshake stopped"},
        {"waiting for a command's answer", Security::None, true, true, "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapOptions fo;
        fo.tls = false;
        fo.greet = c.greet;
        fo.loginReply = "OK logged in";
        // An untagged line without the tagged answer: the client gets data but the command never
        // completes, so it goes on waiting.
        fo.replies["SELECT"] = "* 3 EXISTS\r\n";
        FakeImapServer srv(fo);
        Options o = localOptions(srv, c.security);
        // Far above the five seconds allowed below, so that only the cancel can end the wait in
        // time.
        o.connectTimeout = 30s;
        o.commandTimeout = 30s;
        auto stop = std::make_shared<IdleSignal>();
        o.cancel = stop;
        Session s(o);
        Status st = Status::Ok();
        std::chrono::steady_clock::duration took{};
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop->fire();
        });
        const auto t0 = std::chrono::steady_clock::now();
        // Connecting and logging in have to be done before the signal fires at 200ms; the wait it
        // ends is the one for SELECT.
        if (c.logIn) {
            ASSERT_TRUE(s.connect().ok());
            ASSERT_TRUE(s.login("alice@example.test", "pw").ok());
            auto sel = s.select("INBOX");
            if (!sel) st = sel.error();
        } else {
            st = s.connect();
        }
        // Taken before the join, so that the stopper thread's own time does not count.
        took = std::chrono::steady_clock::now() - t0;
        stopper.join();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        // Stopped takes the place of the step's own failure: the same silent server gives Greeting
        // or TLS in the test before when the time-out ends the wait.
        EXPECT_EQ(s.lastFailure(), Failure::Stopped);
        EXPECT_FALSE(s.connected());
        EXPECT_LT(took, 5s);
    }
}

TEST(ImapSessionConnect, StartTLSModes) {
    FakeImapOptions fo;
    fo.tls = false;
    // STARTTLS is not on offer, and one server answers both sessions below. The strict mode must
    // fail and not go on in plain text, while the lenient one connects unencrypted.
    fo.capabilities = "IMAP4rev1";
    FakeImapServer srv(fo);
    {
        Session s(localOptions(srv, Security::StartTLS));
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::TLS);
        EXPECT_EQ(st.error().message, "tls: server does not offer STARTTLS");
    }
    {
        Session s(localOptions(srv, Security::StartTLSIfOffered));
        ASSERT_TRUE(s.connect().ok());
        EXPECT_FALSE(s.encrypted());
        (void)s.logout();
    }
}

// The trust the checks use is loaded once, yet follows the CA files as they stand: a file
// replaced or rewritten at the same path, and SSL_CERT_FILE set or unset, count from the next
// connection on.
TEST(ImapTLSVerify, TrustFollowsTheCAFilesAsTheyStandNow) {
    FakeImapServer a, b;  // each signed by a CA of its own
    qv::testing::TempDir dir;
    // A copy, so that the steps can replace or delete it without touching the file that belongs to
    // the server.
    const std::string trusted = dir.write("trusted.pem", qv::testing::readFile(a.caFile()));
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string extraCA;  // empty: the system roots alone
        bool aTrusted, bTrusted;
    };
    const auto rewriteInPlace = [&](const std::string& from) {
        std::this_thread::sleep_for(50ms);  // a later edit, not one within the clock's tick
        // Truncating keeps the same file under the path and changes its content and time. The
        // rename step does the opposite: it puts another file there.
        std::ofstream(trusted, std::ios::trunc) << qv::testing::readFile(from);
    };
    // The order matters, as each step starts from the files and variables the one before left
    // behind. The unchanged second step checks that trust already loaded still gives the same
    // answer.
    const Step steps[] = {
        {"first load", [] {}, trusted, true, false},
        {"again, as loaded", [] {}, trusted, true, false},
        {"replaced by rename",
         [&] { std::filesystem::rename(dir.write("next.pem", qv::testing::readFile(b.caFile())), trusted); }, trusted,
         false, true},
        {"rewritten in place", [&] { rewriteInPlace(a.caFile()); }, trusted, true, false},
        {"removed", [&] { std::filesystem::remove(trusted); }, trusted, false, false},
        {"system roots only", [] {}, "", false, false},
        {"SSL_CERT_FILE names a CA", [&] { ::setenv("SSL_CERT_FILE", b.caFile().c_str(), 1); }, "", false, true},
        {"SSL_CERT_FILE unset", [] { ::unsetenv("SSL_CERT_FILE"); }, "", false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Both servers are tried after each step, so a CA that is still trusted after its removal
        // shows up just as one that was not picked up.
        for (const auto& [srv, want] : {std::pair{&a, step.aTrusted}, std::pair{&b, step.bTrusted}}) {
            Options o = localOptions(*srv, Security::ImplicitTLS);
            // localOptions names the server's own CA, which would make each server trusted at each
            // step.
            o.extraCAFile = step.extraCA;
            Session s(o);
            Status st = s.connect();
            EXPECT_EQ(st.ok(), want) << (srv == &a ? "a" : "b") << ": " << (st.ok() ? "" : st.error().message);
            if (st.ok()) (void)s.logout();
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

// The name OpenSSL looks a CA up by in a folder: its subject's hash and ".0".
std::string hashedName(const std::string& pemFile) {
    // Both pointers may be null, if the file cannot be opened or holds no certificate; the
    // deleters are not run then.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    // The empty name is caught by the caller, which would otherwise be left with the bare folder
    // path.
    if (!cert) return {};
    char name[16];
    // Padded to eight hex digits; with ".0" and the closing zero that makes 11 bytes, inside the
    // 16 of the buffer.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

// The trust sources change under one running process: a CA added to the SSL_CERT_DIR folder is
// trusted from the next connection, one removed from it is refused from the next connection;
// a bundle rewritten in place with its size and modification time put back is read again.
TEST(ImapTLSVerify, TrustFollowsTheCAFolderAndBundleEntryByEntry) {
    FakeImapServer a, b;  // each signed by a CA of its own
    qv::testing::TempDir dir;
    const std::string folder = dir.file("certs");
    std::filesystem::create_directory(folder);
    const std::string aInFolder = folder + "/" + hashedName(a.caFile());
    ASSERT_NE(aInFolder, folder + "/");
    // Both subjects must hash alike, because a later step puts b's CA into the file named after
    // a's and expects it to be found.
    ASSERT_EQ(hashedName(a.caFile()), hashedName(b.caFile()));
    // Both CAs padded to one size (text after a PEM block is ignored), for the in-place rewrite.
    std::string aPEM = qv::testing::readFile(a.caFile()), bPEM = qv::testing::readFile(b.caFile());
    // The shorter text is filled up with line breaks to the length of the longer, so that swapping
    // one for the other does not show in the file's size.
    const size_t size = std::max(aPEM.size(), bPEM.size());
    aPEM.resize(size, '\n');
    bPEM.resize(size, '\n');
    const std::string bundle = dir.file("bundle.pem");
    // Swaps the content while inode, size and modification time stay as they were, and asserts
    // that they did. A cache that compares only these would go on trusting the old CA.
    const auto rewriteKeepingTimes = [&](const std::string& pem) {
        struct stat before {};
        ASSERT_EQ(::stat(bundle.c_str(), &before), 0);
        // Opening for reading and writing does not truncate, and the equal length overwrites each
        // old byte. The temporary closes at the end of the statement, before the times are put
        // back; a write after that would move the modification time again.
        std::ofstream(bundle, std::ios::in | std::ios::out) << pem;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(bundle.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    };
    ::setenv("SSL_CERT_FILE", dir.file("no-bundle.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool aTrusted, bTrusted;
    };
    // The steps build on each other. Until the bundle is named, SSL_CERT_FILE points to a file
    // that does not exist, so trust can come from the folder alone.
    const Step steps[] = {
        {"an empty folder", [] {}, false, false},
        {"a's CA added", [&] { std::ofstream(aInFolder, std::ios::trunc) << aPEM; }, true, false},
        {"again, as loaded", [] {}, true, false},
        {"a's CA removed", [&] { std::filesystem::remove(aInFolder); }, false, false},
        {"a's CA back", [&] { std::ofstream(aInFolder, std::ios::trunc) << aPEM; }, true, false},
        // The fixture's CAs share one subject, so b's CA now stands under the name a's did.
        {"its file rewritten in place with b's CA", [&] { std::ofstream(aInFolder) << bPEM; }, false, true},
        {"the bundle names a's CA",
         [&] {
             // By now this file holds b's CA. It has to go, or b would stay trusted through the
             // folder and a's bundle would not decide alone.
             std::filesystem::remove(aInFolder);
             std::ofstream(bundle, std::ios::trunc) << aPEM;
             ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
         },
         true, false},
        {"the bundle rewritten in place, same size and time", [&] { rewriteKeepingTimes(bPEM); }, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        for (const auto& [srv, want] : {std::pair{&a, step.aTrusted}, std::pair{&b, step.bTrusted}}) {
            Options o = localOptions(*srv, Security::ImplicitTLS);
            // Leaves the two environment variables as the only source of trust, since localOptions
            // adds each server's own CA.
            o.extraCAFile.clear();
            Session s(o);
            Status st = s.connect();
            EXPECT_EQ(st.ok(), want) << (srv == &a ? "a" : "b") << ": " << (st.ok() ? "" : st.error().message);
            if (st.ok()) (void)s.logout();
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
}

TEST(ImapTLSVerify, IPLiteralsAndEmptyChains) {
    EXPECT_TRUE(isIPLiteral("127.0.0.1"));
    EXPECT_TRUE(isIPLiteral("::1"));
    EXPECT_TRUE(isIPLiteral("[::1]"));
    EXPECT_FALSE(isIPLiteral("localhost"));
    EXPECT_FALSE(isIPLiteral("127.1"));
    // An empty chain must be an error of its own. With nothing to check there is also nothing to
    // fail, so it must not pass as verified.
    Status st = verifyPeerChain({}, "localhost", "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "tls: server presented no certificate");
}

}  // namespace
}  // namespace qv::mail::imap::session_test
