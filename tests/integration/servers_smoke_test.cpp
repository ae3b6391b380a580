// The test servers answer as later suites expect: IMAP (plain, STARTTLS, implicit TLS with the
// test CA), SMTP delivering into Dovecot, MariaDB with a per-test database, and the helpers of
// support/test_servers.hpp.
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qv::testing::waitUntil;

namespace qv::testing::servers_smoke_test {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest entry of this thread's OpenSSL error queue. The preset text covers an empty
// queue, as after a plain socket timeout, so a failed handshake still gives startTls a non-empty
// error.
std::string lastSslError() {
    char buf[256] = "no OpenSSL error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// One TCP connection to the loopback servers, optionally upgraded to TLS. Throws on I/O errors.
class Wire {
public:
    Wire(const std::string& host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};  // a stuck server fails the test instead of hanging it
        // The timeout belongs to the socket, so it also bounds SSL_connect and SSL_read, which
        // later read through the same descriptor.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // The destructor does not run when a constructor throws, so the descriptor has to be
            // closed here.
            close(fd_);
            throw std::runtime_error("connect " + host + ":" + std::to_string(port) + " failed");
        }
    }
    // SSL_set_fd leaves ownership of the descriptor with this class, so SSL_free does not close it
    // and the last line must.
    ~Wire() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        close(fd_);
    }
    // A copy would free the TLS objects and close the descriptor a second time.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Handshake verifying the chain against caFile (none: an empty trust store) and the peer
    // name, a DNS name or an IP address. Returns the error text, empty on success.
    std::string startTls(const std::string& caFile, const std::string& peerName) {
        // Call this once per connection: straight after connecting on an implicit TLS port, or
        // after reading the server's go-ahead to STARTTLS. Once ssl_ is set, send and readLine go
        // through TLS, even if the handshake failed, so give up the connection on an error.
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Without SSL_VERIFY_PEER an OpenSSL client completes the handshake whatever the chain
        // looks like, and the refusal tests would see success.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // The system's default CA paths are not loaded, so an empty caFile leaves no trusted
        // issuer and the handshake must fail.
        if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
            return "cannot load " + caFile;
        }
        ssl_ = SSL_new(ctx_);
        in_addr ip;
        // An IP address is matched against the certificate's IP entries instead of its DNS names,
        // and server name indication does not allow IP literals, hence the two branches. The
        // parsed value in ip is not used further.
        if (inet_pton(AF_INET, peerName.c_str(), &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peerName.c_str());
        } else {
            // This call only tells the server which name is wanted; it is the next one that makes
            // verification compare the name with the certificate.
            SSL_set_tlsext_host_name(ssl_, peerName.c_str());
            SSL_set1_host(ssl_, peerName.c_str());
        }
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            // The verify result comes first because it gives the precise reason, such as a
            // hostname mismatch, where the error queue has just a general verification failure.
            const long verify = SSL_get_verify_result(ssl_);
            return verify != X509_V_OK ? X509_verify_cert_error_string(verify) : lastSslError();
        }
        return "";
    }

    // A plain send may take only part of the data, so the loop continues from off. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process.
    void send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const long n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                                : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("write failed");
            off += static_cast<size_t>(n);
        }
    }

    // One line without its CRLF; throws on EOF or timeout.
    std::string readLine() {
        // Reads do not follow line boundaries, so surplus bytes stay in buf_ for the next call. If
        // one read brings "250-A\r\n250 B\r\n", this call returns "250-A" and the next returns
        // "250 B" without touching the socket.
        for (;;) {
            if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return line;
            }
            char chunk[4096];
            const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            // The unfinished text goes into the message, so a failing test shows how far the
            // server got.
            if (n <= 0) throw std::runtime_error("connection closed or timed out; have: " + buf_);
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

// Sends "<tag> <command>" and returns every line up to and including the tagged reply.
std::vector<std::string> imapCommand(Wire& w, const std::string& command) {
    // IMAP needs distinct tags within a connection; one counter for the whole process gives that
    // to every Wire without storing state in it.
    static int counter = 0;
    const std::string tag = "t" + std::to_string(++counter);
    w.send(tag + " " + command + "\r\n");
    std::vector<std::string> lines;
    for (;;) {
        lines.push_back(w.readLine());
        // The space after the tag keeps "t1" from matching a reply tagged "t10", and position 0
        // skips untagged lines that merely contain the tag.
        if (lines.back().rfind(tag + " ", 0) == 0) return lines;
    }
}

// Strips the tag, so "t7 OK Logged in" becomes "OK Logged in" and callers can test the status at
// position 0. The vector must not be empty, which imapCommand ensures by returning only after a
// tagged line.
std::string tagged(const std::vector<std::string>& lines) {
    const std::string& last = lines.back();
    return last.substr(last.find(' ') + 1);  // "OK ...", "NO ...", "BAD ..."
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

struct SmtpReply {
    int code = 0;
    std::string text;  // all lines, joined with '\n'
};

// A dash in the fourth column announces another line: "250-SIZE" continues, "250 AUTH PLAIN" ends
// the reply, and so does a bare "250". The code is taken from the last line; std::stoi throws if
// no number is there.
SmtpReply smtpRead(Wire& w) {
    SmtpReply r;
    for (;;) {
        const std::string line = w.readLine();
        r.text += line + "\n";
        if (line.size() < 4 || line[3] != '-') {
            r.code = std::stoi(line.substr(0, 3));
            return r;
        }
    }
}

// This also finishes a DATA transfer: the caller passes text ending in CRLF plus ".", and the CRLF
// added here completes the end-of-data line.
SmtpReply smtpCommand(Wire& w, const std::string& command) {
    w.send(command + "\r\n");
    return smtpRead(w);
}

std::string base64(const std::string& in) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // hence the extra byte. Five input bytes need 4 * 2 + 1 = 9; the returned length 8 leaves the
    // NUL out, and resize drops it.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The subject is also the left part of the Message-ID, so pass a plain token without spaces. The
// text ends in CRLF and has no line starting with a dot, so it can follow DATA without dot
// stuffing.
std::string message(const std::string& from, const std::string& to, const std::string& subject) {
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\nHello from the smoke test.\r\n";
}

// Number of messages in a mailbox, via IMAP STATUS.
int messageCount(const MailUser& user, const std::string& mailbox) {
    // Every call logs in on a new connection, so it can be polled and sees the mailbox as it is
    // now. STATUS leaves the mailbox unselected. The result is -1 if the server sends no STATUS
    // line, as for an unknown mailbox.
    const ImapServer imap = imapServer();
    Wire w(imap.host, imap.port);
    w.readLine();
    if (tagged(imapCommand(w, "LOGIN \"" + user.address + "\" \"" + user.password + "\"")).rfind("OK", 0) != 0) {
        throw std::runtime_error("LOGIN failed for " + user.address);
    }
    for (const auto& line : imapCommand(w, "STATUS \"" + mailbox + "\" (MESSAGES)")) {
        // "(MESSAGES " is 10 characters long, so p + 10 is the first digit, and stoi stops at the
        // closing bracket: "* STATUS INBOX (MESSAGES 3)" gives 3.
        if (auto p = line.find("(MESSAGES "); line.rfind("* STATUS", 0) == 0 && p != std::string::npos) {
            return std::stoi(line.substr(p + 10));
        }
    }
    return -1;
}

// Points the helpers at another state folder for the scope of a test.
class ServersDirOverride {
public:
    explicit ServersDirOverride(const std::string& dir) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("QV_TEST_SERVERS_DIR")) old_ = old;
        setenv("QV_TEST_SERVERS_DIR", dir.c_str(), 1);
    }
    ~ServersDirOverride() {
        // An empty old_ stands for a variable that was unset or empty; both end up unset.
        if (old_.empty()) {
            unsetenv("QV_TEST_SERVERS_DIR");
        } else {
            setenv("QV_TEST_SERVERS_DIR", old_.c_str(), 1);
        }
    }

private:
    std::string old_;
};

// Takes a plain function pointer, so only lambdas without captures fit. If nothing is thrown the
// result is empty, and the callers' search for a text in it then fails the test. Exceptions not
// derived from std::runtime_error pass through.
std::string thrownMessage(void (*call)()) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ServersEnv, AServerThatIsNotRunningFailsTheTestNamingItsFixture) {
    TempDir dir;
    ServersDirOverride override(dir.path().string());
    EXPECT_NE(thrownMessage([] { imapServer(); }).find("servers.env is missing"), std::string::npos);

    // Only the IMAP and CA keys are present now, so the IMAP lookup must succeed while the others
    // name their own fixture. It also shows that the file is looked up again after the first
    // failure.
    dir.write("servers.env", "IMAP_HOST=127.0.0.1\nIMAP_PORT=1143\nIMAPS_PORT=1993\nTLS_CA_FILE=/ca.pem\n");
    EXPECT_EQ(imapServer().tlsPort, 1993);
    EXPECT_NE(thrownMessage([] { mariadbServer(); }).find("'mariadb' server is not running"), std::string::npos);
    EXPECT_NE(thrownMessage([] { smtpServer(); }).find("'smtp' server is not running"), std::string::npos);
    EXPECT_NE(thrownMessage([] { freshMailUser(); }).find("'dovecot' server is not running"), std::string::npos);
}

TEST(ImapServer, PlainPortGreetsAndUpgradesWithStartTls) {
    const ImapServer imap = imapServer();
    Wire w(imap.host, imap.port);
    const std::string greeting = w.readLine();
    EXPECT_EQ(greeting.rfind("* OK", 0), 0u) << greeting;
    EXPECT_NE(greeting.find("STARTTLS"), std::string::npos) << greeting;

    // The server's OK must be read before the handshake starts, because the bytes after it belong
    // to TLS.
    ASSERT_EQ(tagged(imapCommand(w, "STARTTLS")).rfind("OK", 0), 0u);
    ASSERT_EQ(w.startTls(imap.caFile, "localhost"), "");
    // Capabilities learned in plain text do not count after STARTTLS, so the client asks again
    // inside TLS.
    const auto caps = imapCommand(w, "CAPABILITY");
    EXPECT_EQ(tagged(caps).rfind("OK", 0), 0u);
    EXPECT_NE(joinLines(caps).find("AUTH=PLAIN"), std::string::npos);
}

TEST(ImapServer, ImplicitTlsVerifiesOnlyAgainstTheTestCaAndItsNames) {
    const ImapServer imap = imapServer();
    struct Case {
        const char* peerName;
        bool trustTestCa;
        bool ok;
    };
    // The first two cases take the DNS and the IP branch of startTls; the other two break the name
    // check and the issuer check separately.
    const Case cases[] = {
        {"localhost", true, true},
        {"127.0.0.1", true, true},
        {"mail.example.test", true, false},  // name not in the certificate
        {"localhost", false, false},         // issuer not trusted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peerName) + (c.trustTestCa ? " with test CA" : " without CA"));
        Wire w(imap.host, imap.tlsPort);
        // On this port TLS comes first, so the greeting can be read only after the handshake.
        const std::string error = w.startTls(c.trustTestCa ? imap.caFile : "", c.peerName);
        if (c.ok) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(w.readLine().rfind("* OK", 0), 0u);
        } else {
            EXPECT_NE(error, "");
        }
    }
}

TEST(ImapServer, LoginAcceptsTheRightPasswordAndRefusesOthersAtOnce) {
    const ImapServer imap = imapServer();
    const MailUser alice = mailUsers().at(0);
    struct Case {
        std::string user, password;
        bool ok;
    };
    const Case cases[] = {
        {alice.address, alice.password, true},
        {alice.address, alice.password + "-wrong", false},
        {"nobody@example.test", "whatever", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        Wire w(imap.host, imap.port);
        // Reading the greeting before the clock starts keeps connection set-up out of the measured
        // login time.
        w.readLine();
        const auto start = Clock::now();
        const std::string reply = tagged(imapCommand(w, "LOGIN \"" + c.user + "\" \"" + c.password + "\""));
        const auto elapsed = Clock::now() - start;
        if (c.ok) {
            ASSERT_EQ(reply.rfind("OK", 0), 0u) << reply;
            const std::string caps = joinLines(imapCommand(w, "CAPABILITY"));
            // The leading space makes each name match at the start of a word in the capability
            // line.
            for (const char* cap : {" IDLE", " MOVE", " UIDPLUS", " SPECIAL-USE"}) {
                EXPECT_NE(caps.find(cap), std::string::npos) << cap;
            }
        } else {
            // NO means the credentials were refused; BAD would mean the command itself was
            // malformed.
            EXPECT_EQ(reply.rfind("NO", 0), 0u) << reply;
            // Dovecot's default delay is 2 s (plus a 0.5 s flush tick); the fixture sets it to 0.
            EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
        }
    }
}

TEST(MailFixtures, FreshUserHasSpecialUseMailboxesAndDeliveredMail) {
    const MailUser user = freshMailUser("smoke");
    deliverMessage(user.address, message("alice@example.test", user.address, "fixture-inbox"));
    deliverMessage(user.address, message("alice@example.test", user.address, "fixture-archive"), "Archive");

    const ImapServer imap = imapServer();
    Wire w(imap.host, imap.port);
    w.readLine();
    ASSERT_EQ(tagged(imapCommand(w, "LOGIN \"" + user.address + "\" \"" + user.password + "\"")).rfind("OK", 0), 0u);
    const std::string list = joinLines(imapCommand(w, "LIST \"\" \"*\""));
    // The backslash makes this look for the special-use attribute, so a mailbox that is merely
    // named Trash does not pass.
    for (const char* use : {"\\Drafts", "\\Sent", "\\Trash", "\\Junk", "\\Archive"}) {
        EXPECT_NE(list.find(use), std::string::npos) << use << " in\n" << list;
    }
    // The user is new, so exactly one message in each mailbox proves that neither delivery went to
    // the wrong one or to both.
    EXPECT_EQ(messageCount(user, "INBOX"), 1);
    EXPECT_EQ(messageCount(user, "Archive"), 1);
}

TEST(MailFixtures, HelpersRefuseWhatTheyCannotDo) {
    const MailUser user = freshMailUser("smoke");
    // An existing address is refused even with a different password, instead of having its
    // password replaced.
    EXPECT_THROW(addMailUser(user.address, "other"), std::runtime_error);
    EXPECT_THROW(addMailUser("colon:in@example.test", "pw"), std::runtime_error);
    EXPECT_THROW(deliverMessage(user.address, message("a@example.test", user.address, "x"), "NoSuchFolder"),
                 std::runtime_error);
}

TEST(SmtpServer, StartTlsAndAuthPlainDeliverIntoTheInbox) {
    const SmtpServer smtp = smtpServer();
    const MailUser sender = mailUsers().at(0);
    const MailUser rcpt = freshMailUser("smtp");
    Wire w(smtp.host, smtp.starttlsPort);
    ASSERT_EQ(smtpRead(w).code, 220);
    ASSERT_EQ(smtpCommand(w, "EHLO client.test").code, 250);
    ASSERT_EQ(smtpCommand(w, "STARTTLS").code, 220);
    ASSERT_EQ(w.startTls(smtp.caFile, "localhost"), "");
    // TLS resets the SMTP session, so the client greets again; AUTH is expected in this second
    // reply.
    const SmtpReply ehlo = smtpCommand(w, "EHLO client.test");
    ASSERT_NE(ehlo.text.find("AUTH"), std::string::npos) << ehlo.text;
    // The PLAIN text is an empty authorization identity, the user and the password, separated by
    // NULs. The first NUL is built with a count because the literal "\0" would convert to an empty
    // string.
    EXPECT_EQ(
        smtpCommand(w, "AUTH PLAIN " + base64(std::string(1, '\0') + sender.address + '\0' + sender.password)).code,
        235);
    EXPECT_EQ(smtpCommand(w, "MAIL FROM:<" + sender.address + ">").code, 250);
    EXPECT_EQ(smtpCommand(w, "RCPT TO:<" + rcpt.address + ">").code, 250);
    EXPECT_EQ(smtpCommand(w, "DATA").code, 354);
    EXPECT_EQ(smtpCommand(w, message(sender.address, rcpt.address, "smtp-smoke") + ".").code, 250);
    smtpCommand(w, "QUIT");

    // The message may show up in IMAP later than the server's 250, so the count is polled. The
    // wait ends on any non-zero value, and the check below then tells one message from -1 or a
    // duplicate.
    int count = 0;
    (void)waitUntil([&] { return (count = messageCount(rcpt, "INBOX")) != 0; },
                    {.limit = std::chrono::seconds(3), .every = std::chrono::milliseconds(100)});
    EXPECT_EQ(count, 1);

    // The spool keeps the envelope for assertions.
    bool spooled = false;
    for (const auto& f : std::filesystem::directory_iterator(smtp.spoolDir)) {
        if (f.path().extension() != ".json") continue;
        std::stringstream json;
        json << std::ifstream(f.path()).rdbuf();
        // The spool may hold envelopes of other tests; the address made for this test picks out
        // the right one.
        if (json.str().find(rcpt.address) != std::string::npos) {
            spooled = true;
            EXPECT_NE(json.str().find("\"tls\": true"), std::string::npos) << json.str();
            EXPECT_NE(json.str().find("\"auth_user\": \"" + sender.address + "\""), std::string::npos) << json.str();
        }
    }
    // Without this check a loop that matched no file would pass unnoticed.
    EXPECT_TRUE(spooled);
}

TEST(SmtpServer, SubmissionPortWantsTlsBeforeAuth) {
    const SmtpServer smtp = smtpServer();
    const MailUser sender = mailUsers().at(0);
    Wire w(smtp.host, smtp.starttlsPort);
    smtpRead(w);
    const SmtpReply ehlo = smtpCommand(w, "EHLO client.test");
    EXPECT_NE(ehlo.text.find("STARTTLS"), std::string::npos) << ehlo.text;
    EXPECT_EQ(ehlo.text.find("AUTH"), std::string::npos) << ehlo.text;
    // Leaving AUTH out of the list is not enough: a client that sends it anyway must be refused
    // before TLS, and so must MAIL FROM.
    EXPECT_EQ(
        smtpCommand(w, "AUTH PLAIN " + base64(std::string(1, '\0') + sender.address + '\0' + sender.password)).code,
        538);
    EXPECT_EQ(smtpCommand(w, "MAIL FROM:<" + sender.address + ">").code, 530);
}

TEST(SmtpServer, ImplicitTlsRefusesAWrongPassword) {
    const SmtpServer smtp = smtpServer();
    const MailUser sender = mailUsers().at(0);
    Wire w(smtp.host, smtp.tlsPort);
    ASSERT_EQ(w.startTls(smtp.caFile, "localhost"), "");
    smtpRead(w);
    smtpCommand(w, "EHLO client.test");
    // The length 6 counts the NUL and the five letters of "wrong"; without it the string would end
    // at the leading NUL.
    EXPECT_EQ(
        smtpCommand(w, "AUTH PLAIN " + base64(std::string(1, '\0') + sender.address + std::string("\0wrong", 6))).code,
        535);
}

TEST(SmtpServer, PlainPortRelaysWithoutStartTlsAndAppliesTheTestRules) {
    const SmtpServer smtp = smtpServer();
    const MailUser local = freshMailUser("relay");
    struct Case {
        std::string rcpt;
        int dataReply;
    };
    const Case cases[] = {
        {local.address, 250},
        {"someone@elsewhere.test", 250},  // spooled only
        {"reject-me@elsewhere.test", 554},
        {"tempfail-me@elsewhere.test", 451},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rcpt);
        Wire w(smtp.host, smtp.plainPort);
        smtpRead(w);
        const SmtpReply ehlo = smtpCommand(w, "EHLO client.test");
        EXPECT_EQ(ehlo.text.find("STARTTLS"), std::string::npos) << ehlo.text;
        EXPECT_EQ(smtpCommand(w, "MAIL FROM:<robot@elsewhere.test>").code, 250);
        // The relay accepts every recipient here, so the rules for rejected and deferred addresses
        // show only in the reply to the data.
        EXPECT_EQ(smtpCommand(w, "RCPT TO:<" + c.rcpt + ">").code, 250);
        EXPECT_EQ(smtpCommand(w, "DATA").code, 354);
        EXPECT_EQ(smtpCommand(w, message("robot@elsewhere.test", c.rcpt, "relay-smoke") + ".").code, c.dataReply);
    }
    // Only the first case is addressed to this user, so the other three must leave the inbox
    // alone.
    EXPECT_EQ(messageCount(local, "INBOX"), 1);
}

TEST(MariaDB, TestUserWorksInAFreshDatabaseOverTcpAndSocket) {
    const MariaDBServer db = mariadbServer();
    const std::string name = freshDatabase("smoke");
    EXPECT_EQ(name.rfind(db.databasePrefix, 0), 0u);
    // The same hint must give a different database each time, or tests would share tables.
    EXPECT_NE(freshDatabase("smoke"), name);

    for (bool overSocket : {false, true}) {
        SCOPED_TRACE(overSocket ? "socket" : "tcp");
        MYSQL* conn = mysql_init(nullptr);
        // The emoji takes four bytes in UTF-8, which needs utf8mb4, and the option has to be set
        // before connecting.
        mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A null host together with a socket path selects the Unix socket; the port is then
        // irrelevant.
        ASSERT_NE(
            mysql_real_connect(conn, overSocket ? nullptr : db.host.c_str(), db.user.c_str(), db.password.c_str(),
                               name.c_str(), overSocket ? 0 : db.port, overSocket ? db.socket.c_str() : nullptr, 0),
            nullptr)
            << mysql_error(conn);
        // Both rounds use the same database, so each needs a table name of its own.
        const std::string table = overSocket ? "t_socket" : "t_tcp";
        ASSERT_EQ(mysql_query(conn, ("CREATE TABLE " + table + " (s VARCHAR(50))").c_str()), 0) << mysql_error(conn);
        ASSERT_EQ(mysql_query(conn, ("INSERT INTO " + table + " VALUES ('Grüße 🎉')").c_str()), 0) << mysql_error(conn);
        ASSERT_EQ(mysql_query(conn, ("SELECT s FROM " + table).c_str()), 0) << mysql_error(conn);
        // The result is fetched whole and must be freed; until it has been read, the connection
        // can take no further query.
        MYSQL_RES* res = mysql_store_result(conn);
        ASSERT_NE(res, nullptr);
        MYSQL_ROW row = mysql_fetch_row(res);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row[0], "Grüße 🎉");
        mysql_free_result(res);
        // Grants stop at the prefix.
        EXPECT_NE(mysql_query(conn, "CREATE DATABASE outside_the_prefix"), 0);
        mysql_close(conn);
    }
}

}  // namespace
}  // namespace qv::testing::servers_smoke_test
