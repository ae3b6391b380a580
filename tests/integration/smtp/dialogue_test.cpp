/*
 * Runs the SMTP sender against a scripted relay in the same process, so a test can choose the
 * server's answer at a given step and then check the sender's result and the exact lines it sent.
 * The relay takes one connection on its own thread, passes command lines to a callback and records
 * them, with the message data, under a mutex. Tests start the relay first, point a sender at its
 * port, and read the records after the send has returned. Each relay serves a single send.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "mail/smtp/sender.hpp"

namespace smtp_dialogue_test {

using namespace std::chrono_literals;
using qv::mail::outbox::OutgoingMessage;

// A one-connection relay on loopback: answers each command line through `answer` (an empty
// answer: stay silent), reads DATA up to the end-of-data line, and records everything.
class ScriptedRelay {
public:
    using Answer = std::function<std::string(const std::string& line)>;

    explicit ScriptedRelay(Answer answer, std::string greeting = "220 relay.test ready\r\n")
        : answer_(std::move(answer)), greeting_(std::move(greeting)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        // The port was left at 0, so the kernel picked a free one at bind; getsockname reads it
        // back for the sender.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last because serve uses the descriptor and the members. The socket is
        // already listening, so a client may connect before the thread reaches accept.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag lets the thread leave its 50 ms polls, join waits for it, and
    // only then is the listening descriptor closed under nobody's feet.
    ~ScriptedRelay() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, since the relay thread may still be appending.
    std::vector<std::string> commands() {
        std::lock_guard lk(mu_);
        return commands_;
    }
    std::string data() {
        std::lock_guard lk(mu_);
        return data_;
    }

private:
    // Appends whatever arrives next to buf. A poll timeout just loops, so stop_ is noticed within
    // about 50 ms; false means stop, end of connection or an error, and ends the dialogue.
    bool readMore(int c, std::string& buf) {
        for (;;) {
            if (stop_) return false;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
    }
    void serve() {
        int c = -1;
        // A test whose sender never connects still finishes, because stop_ ends this wait too.
        while (!stop_ && c < 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) c = ::accept(fd_, nullptr, nullptr);
        }
        if (c < 0) return;
        ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        std::string buf;
        bool inData = false;
        for (;;) {
            if (inData) {
                // The first two of these five characters end the last text line, so they are kept
                // in data_ while all five leave the buffer. "Hi\r\n.\r\n" gives end = 2 and data
                // "Hi\r\n". Doubled dots stay as sent.
                size_t end = buf.find("\r\n.\r\n");
                if (end == std::string::npos) {
                    if (!readMore(c, buf)) break;
                    continue;
                }
                {
                    std::lock_guard lk(mu_);
                    data_ = buf.substr(0, end + 2);
                }
                buf.erase(0, end + 5);
                inData = false;
                // The end of data reaches the callback as "." but is not recorded in commands_, so
                // command lists end with DATA.
                std::string r = answer_(".");
                ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                continue;
            }
            size_t nl = buf.find("\r\n");
            if (nl == std::string::npos) {
                if (!readMore(c, buf)) break;
                continue;
            }
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 2);
            {
                std::lock_guard lk(mu_);
                // Recorded before the answer goes out, so a sender that has seen a reply can rely
                // on its command being in the list.
                commands_.push_back(line);
            }
            std::string r = answer_(line);
            // The reply decides, not the command: a DATA refused with 554 leaves the relay reading
            // commands.
            if (r.rfind("354", 0) == 0) inData = true;
            if (!r.empty()) ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    Answer answer_;
    std::string greeting_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the test's thread and read by the relay's without mu_, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;  // guards commands_, data_
    std::vector<std::string> commands_;
    std::string data_;
};

// A relay that accepts everything; EHLO answers with `ehlo`.
ScriptedRelay::Answer accepting(std::string ehlo = "250-relay.test\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n") {
    // The callback outlives this call, so it holds its own copy of the EHLO reply.
    return [ehlo](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return ehlo;
        if (line.rfind("HELO", 0) == 0) return "250 relay.test\r\n";
        if (line.rfind("AUTH", 0) == 0) return "235 2.7.0 ok\r\n";
        // DATA and the final dot take no arguments and are compared whole; commands with arguments
        // match by prefix, and MAIL and RCPT fall through to the general 250.
        if (line == "DATA") return "354 go ahead\r\n";
        if (line == ".") return "250 2.0.0 queued\r\n";
        return "250 2.1.0 ok\r\n";
    };
}

// The one timeout covers commands and data alike, so tests with a silent relay can shorten both.
qv::mail::smtp::Sender plainSender(int port, std::chrono::milliseconds commandTimeout = 5s) {
    auto cfg = std::make_shared<qv::config::Config>();
    auto s = cfg->MailServer();
    s.SMTPHost = "127.0.0.1";
    s.SMTPPort = port;
    s.SMTPTLS = false;
    cfg->SetMailServer(s);
    qv::mail::smtp::SenderOptions o;
    o.connectTimeout = 2s;
    o.commandTimeout = commandTimeout;
    o.dataTimeout = commandTimeout;
    return qv::mail::smtp::Sender(cfg, o);
}

OutgoingMessage threeRecipients() {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"a@example.net"};
    m.Cc = {"b@example.net"};
    m.Bcc = {"c@example.net"};
    m.Username = "ann@example.org";
    m.Password = "pw";
    // Lines starting with one dot and two dots, and a last dot without a line break, exercise dot
    // stuffing in the middle and at the very end.
    m.BodyHTML = "<p>one</p>\n.two\n..three\n.";
    return m;
}

TEST(SmtpDialogue, CommandsInOrderAndTheTextUnstuffedOnReturn) {
    ScriptedRelay relay(accepting());
    auto raw = plainSender(relay.port()).SendGetRaw(threeRecipients());
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    // Recipients must follow the order To, Cc, Bcc, and BODY=8BITMIME is there because the relay
    // announced that extension.
    EXPECT_EQ(relay.commands(),
              (std::vector<std::string>{"EHLO localhost", "AUTH PLAIN AGFubkBleGFtcGxlLm9yZwBwdw==",
                                        "MAIL FROM:<ann@example.org> BODY=8BITMIME", "RCPT TO:<a@example.net>",
                                        "RCPT TO:<b@example.net>", "RCPT TO:<c@example.net>", "DATA"}));
    // Single-part HTML ends without a line break: the transport adds one before the final dot.
    EXPECT_EQ(raw->substr(raw->size() - 3), "\r\n.");
    // Rebuilds what should have crossed the wire by doubling a dot at the start of a line: ".two"
    // becomes "..two" and the final "." becomes "..".
    std::string stuffed;
    bool lineStart = true;
    for (char ch : *raw) {
        if (lineStart && ch == '.') stuffed.push_back('.');
        stuffed.push_back(ch);
        lineStart = ch == '\n';
    }
    EXPECT_EQ(relay.data(), stuffed + "\r\n");
    EXPECT_NE(relay.data().find("\r\n..two\r\n...three\r\n"), std::string::npos);
}

TEST(SmtpDialogue, HeloAfterUnknownEhloAndNoAuthWithoutPassword) {
    ScriptedRelay relay([base = accepting()](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "502 5.5.1 unknown command\r\n";
        return base(line);
    });
    OutgoingMessage m = threeRecipients();
    m.Password.clear();
    auto raw = plainSender(relay.port()).SendGetRaw(m);
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    auto cmds = relay.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "EHLO localhost");
    EXPECT_EQ(cmds[1], "HELO localhost");
    EXPECT_EQ(cmds[2], "MAIL FROM:<ann@example.org>");  // no 8BITMIME announced, no AUTH sent
}

TEST(SmtpDialogue, SecondRecipientRefusedEndsTheCallBeforeData) {
    // The copied base callback handles everything except the one command under test.
    ScriptedRelay relay([base = accepting()](const std::string& line) -> std::string {
        if (line == "RCPT TO:<b@example.net>") return "550-5.1.1 no such user\r\n550 5.1.1 really\r\n";
        return base(line);
    });
    auto raw = plainSender(relay.port()).SendGetRaw(threeRecipients());
    ASSERT_FALSE(raw.ok());
    // The basic code appears once, while each line keeps its enhanced code and the lines are
    // joined with a line feed.
    EXPECT_EQ(raw.error().message, "smtp RCPT TO b@example.net failed: 550 5.1.1 no such user\n5.1.1 really");
    auto cmds = relay.commands();
    // Neither the third recipient nor DATA may follow the refusal.
    EXPECT_EQ(cmds.back(), "RCPT TO:<b@example.net>");
}

TEST(SmtpDialogue, RefusalsAtEachStepAndASilentRelay) {
    struct Case {
        std::string refuse;  // command prefix answered with a refusal ("" : never answer DATA's end)
        std::string reply;
        std::string want;
    } cases[] = {
        {"AUTH", "535 5.7.8 bad credentials\r\n", "smtp auth failed: 535 5.7.8 bad credentials"},
        {"MAIL", "553 5.1.8 bad sender\r\n", "smtp MAIL FROM failed: 553 5.1.8 bad sender"},
        {"DATA", "554 5.5.1 no valid recipients\r\n", "smtp DATA failed: 554 5.5.1 no valid recipients"},
        {".", "554 5.7.1 spam\r\n", "smtp write failed: 554 5.7.1 spam"},
        {".", "", "smtp write failed: i/o timeout"},
        {"EHLO", "", "smtp connect failed: i/o timeout"},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay([c, base = accepting()](const std::string& line) -> std::string {
            // No command starts with a dot, so the prefix "." matches only the end of data. An
            // empty reply sends nothing and leaves the sender to its timeout.
            if (line.rfind(c.refuse, 0) == 0) return c.reply;
            return base(line);
        });
        // 300 ms keeps the two silent cases short; the others are answered at once.
        auto raw = plainSender(relay.port(), 300ms).SendGetRaw(threeRecipients());
        ASSERT_FALSE(raw.ok()) << c.refuse;
        EXPECT_EQ(raw.error().message, c.want);
    }
}

TEST(SmtpDialogue, RequiredStartTLSIsRefusedWhenNotOffered) {
    ScriptedRelay relay(accepting());
    auto cfg = std::make_shared<qv::config::Config>();
    auto s = cfg->MailServer();
    s.SMTPHost = "127.0.0.1";
    s.SMTPPort = relay.port();
    s.SMTPTLS = true;
    cfg->SetMailServer(s);
    auto raw = qv::mail::smtp::Sender(cfg).SendGetRaw(threeRecipients());
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message, "smtp connect failed: smtp: server doesn't support STARTTLS");
    // Nothing follows EHLO, so neither the login nor the message went out unencrypted.
    EXPECT_EQ(relay.commands(), std::vector<std::string>{"EHLO localhost"});
}

TEST(SmtpDialogue, AddressesThatWouldAddParametersAreRefused) {
    ScriptedRelay relay(accepting());
    OutgoingMessage m = threeRecipients();
    // The ">" would close the address early and turn the rest into a parameter of RCPT TO.
    m.Cc = {"b@example.net> NOTIFY=NEVER"};
    auto raw = plainSender(relay.port()).SendGetRaw(m);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message,
              "smtp RCPT TO b@example.net> NOTIFY=NEVER failed: smtp: address must not contain < or >");
    for (const auto& c : relay.commands()) EXPECT_EQ(c.find("NOTIFY"), std::string::npos);
}

}  // namespace smtp_dialogue_test
