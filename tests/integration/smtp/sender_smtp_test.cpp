/*
 * Sends mail through the running test SMTP server and checks the result from several sides: the
 * raw bytes the sender returns, the envelope and text the server spools, and the recipient's
 * mailbox read over IMAP. Server ports and the CA file are first turned into a configuration and
 * options, a message is built and sent, and the spool is then polled for it. The spool is shared,
 * so envelopes are found by recipient address, and each message looked up there needs a recipient
 * of its own. Failed sends are checked by the step named in their error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "mail/smtp/sender.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace smtp_sender_test {

using namespace std::chrono_literals;
using qv::mail::outbox::OutgoingMessage;
using qv::mail::smtp::Sender;
using qv::mail::smtp::SenderOptions;
using qv::testing::waitUntil;

// With tls set, the implicit TLS port starts with a handshake, while another port has to be
// upgraded through STARTTLS.
struct Relay {
    int port;
    bool tls;
};

std::shared_ptr<qv::config::Config> relayConfig(Relay r) {
    const auto srv = qv::testing::smtpServer();
    auto cfg = std::make_shared<qv::config::Config>();
    // This is a copy, so the changes take effect only through SetMailServer.
    qv::config::MailServerSettings s = cfg->MailServer();
    s.SMTPHost = srv.host;
    s.SMTPPort = r.port;
    s.SMTPTLS = r.tls;
    cfg->SetMailServer(s);
    return cfg;
}

SenderOptions testOptions() {
    SenderOptions o;
    // The servers' certificate comes from the test CA, so the sender has to be given that CA to
    // accept it.
    o.extraCAFile = qv::testing::smtpServer().caFile;
    // Tells the sender which port speaks TLS from the first byte; the fixture chooses its own
    // number for it.
    o.implicitTLSPort = qv::testing::smtpServer().tlsPort;
    o.connectTimeout = 5s;
    o.commandTimeout = 30s;
    o.dataTimeout = 60s;
    return o;
}

// The spooled envelope of the message sent to `rcpt`, waiting briefly for its .json.
std::optional<nlohmann::json> spooledFor(const std::string& rcpt, std::string* eml = nullptr) {
    const auto dir = qv::testing::smtpServer().spoolDir;
    std::optional<nlohmann::json> found;
    const auto spooled = [&] {
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            if (f.path().extension() != ".json") continue;
            std::ifstream in(f.path());
            // Parsing without exceptions lets a .json that is still being written count as not
            // found yet; the next poll reads it again.
            auto j = nlohmann::json::parse(in, nullptr, false);
            if (j.is_discarded()) continue;
            for (const auto& r : j["rcpt_tos"])
                if (r == rcpt) {
                    if (eml) {
                        auto p = f.path();
                        // The message text lies beside its envelope under the same base name.
                        // Binary mode keeps the CRLFs, which matters for the byte comparison.
                        std::ifstream m(p.replace_extension(".eml"), std::ios::binary);
                        std::stringstream ss;
                        ss << m.rdbuf();
                        *eml = ss.str();
                    }
                    // The first match wins, and directory order is unspecified, so an address used
                    // for two messages could give either envelope.
                    found = j;
                    return true;
                }
        }
        return false;
    };
    (void)waitUntil(spooled, {.limit = 5s, .every = 100ms});
    // Empty after 5 s without a match, so a check that nothing was spooled takes the full wait.
    return found;
}

std::vector<qv::mail::imap::FetchedMessage> mailboxOf(const qv::testing::MailUser& u, const std::string& box) {
    const auto srv = qv::testing::imapServer();
    qv::mail::imap::Options o;
    o.host = srv.host;
    o.port = srv.tlsPort;
    o.security = qv::mail::imap::Security::ImplicitTLS;
    o.extraCAFile = srv.caFile;
    qv::mail::imap::Session s(o);
    std::vector<qv::mail::imap::FetchedMessage> out;
    // A failed connection or login gives an empty list, so callers expecting mail check the size
    // before they index.
    if (!s.connect().ok() || !s.login(u.address, u.password).ok()) return out;
    // EXAMINE opens the mailbox read-only, so looking at it does not mark messages as seen.
    auto sel = s.examine(box);
    if (sel.ok())
        (void)s.fetch({1, 0}, qv::mail::imap::FetchBody | qv::mail::imap::FetchFlags,
                      [&](qv::mail::imap::FetchedMessage&& m) { out.push_back(std::move(m)); });
    (void)s.logout();
    return out;
}

OutgoingMessage messageFrom(const qv::testing::MailUser& sender) {
    // Recipients are left for the caller to set; as it stands the message has none.
    OutgoingMessage m;
    m.From = sender.address;
    m.Username = sender.address;
    m.Password = sender.password;
    m.Subject = "Status \xE2\x9C\x93";
    // The line holding a single dot would end the DATA phase early if the transport did not double
    // it; the lines before it show whether dots are lost or added.
    m.BodyText = "Line one\n.leading dot\n..two dots\n.\nend";
    m.BodyHTML = "<p>Line one</p>";
    // The attachment also has a line starting with a dot, so stuffing is tested outside the text
    // body too.
    m.Attachments.push_back({"notes.txt", "text/plain", qv::mail::outbox::bytesContent("a\r\n.b\r\n"), ""});
    return m;
}

TEST(SmtpSender, StartTLSDeliversTheReturnedBytesInRecipientOrder) {
    const auto srv = qv::testing::smtpServer();
    const auto sender = qv::testing::freshMailUser("from");
    const auto a = qv::testing::freshMailUser("to");
    // Only `a` is a Dovecot account: the fixture hands a message to LMTP once, and its LMTP
    // client cannot read the per-recipient replies of several local recipients.
    const qv::testing::MailUser b{"cc-" + a.address, ""};
    const qv::testing::MailUser c{"bcc-" + a.address, ""};
    OutgoingMessage m = messageFrom(sender);
    m.To = {a.address};
    m.Cc = {b.address};
    m.Bcc = {c.address};

    Sender s(relayConfig({srv.starttlsPort, true}), testOptions());
    auto raw = s.SendGetRaw(m);
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    // The Bcc recipient belongs on the envelope only; in the returned text the address would be
    // visible to the others.
    EXPECT_EQ(raw->find(c.address), std::string::npos);
    EXPECT_NE(raw->find("\r\n.leading dot\r\n"), std::string::npos);  // no transport dot left in

    std::string eml;
    auto env = spooledFor(a.address, &eml);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ((*env)["rcpt_tos"], nlohmann::json::array({a.address, b.address, c.address}));
    EXPECT_EQ((*env)["mail_from"], sender.address);
    EXPECT_EQ((*env)["auth_user"], sender.address);
    EXPECT_EQ((*env)["tls"], true);
    // The server removes the transport's extra dots before spooling, so its copy must equal the
    // returned bytes exactly.
    EXPECT_EQ(eml, *raw);

    auto inbox = mailboxOf(a, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // Delivery puts its own trace headers in front; the rest is ours byte for byte.
    const std::string& got = inbox[0].body;
    // Guards the subtraction below, which would wrap around if the delivered text were shorter.
    ASSERT_GE(got.size(), raw->size());
    EXPECT_EQ(got.substr(got.size() - raw->size()), *raw);
}

TEST(SmtpSender, ImplicitTLSAndPlainRelays) {
    const auto srv = qv::testing::smtpServer();
    const auto sender = qv::testing::freshMailUser("from");
    struct Case {
        Relay relay;
        bool wantTLS;
    } cases[] = {{{srv.tlsPort, true}, true}, {{srv.plainPort, false}, false}};
    for (const auto& c : cases) {
        // A new recipient for each round keeps spooledFor from finding the envelope of the round
        // before.
        const auto to = qv::testing::freshMailUser("to");
        OutgoingMessage m = messageFrom(sender);
        m.To = {to.address};
        auto raw = Sender(relayConfig(c.relay), testOptions()).SendGetRaw(m);
        ASSERT_TRUE(raw.ok()) << c.relay.port << ": " << raw.error().message;
        auto env = spooledFor(to.address);
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ((*env)["tls"], c.wantTLS);
    }
}

// Recipients typed with their names: the envelope carries the bare addresses, the headers
// the names as typed (quoted where a name holds a comma).
TEST(SmtpSender, DisplayNameRecipientsGoBareOnTheEnvelopeAndNamedInTheHeaders) {
    const auto srv = qv::testing::smtpServer();
    const auto sender = qv::testing::freshMailUser("from");
    const auto bob = qv::testing::freshMailUser("bob");
    const std::string cc = "cc-" + bob.address;  // not a mailbox: only the envelope is checked
    OutgoingMessage m = messageFrom(sender);
    m.To = {"Bob Builder <" + bob.address + ">"};
    m.Cc = {"\"Builder, Wendy\" <" + cc + ">"};

    auto raw = Sender(relayConfig({srv.plainPort, false}), testOptions()).SendGetRaw(m);
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    // The line breaks on both sides make this match the whole header line, so extra quoting or a
    // second address would fail.
    EXPECT_NE(raw->find("\r\nTo: Bob Builder <" + bob.address + ">\r\n"), std::string::npos) << *raw;
    // The quotes must survive, because a bare comma would split the name into two addresses.
    EXPECT_NE(raw->find("\r\nCc: \"Builder, Wendy\" <" + cc + ">\r\n"), std::string::npos) << *raw;
    auto env = spooledFor(bob.address);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ((*env)["rcpt_tos"], nlohmann::json::array({bob.address, cc}));

    auto inbox = mailboxOf(bob, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].body.find("To: Bob Builder <" + bob.address + ">"), std::string::npos);
}

TEST(SmtpSender, FailuresNameTheirStep) {
    const auto srv = qv::testing::smtpServer();
    const auto sender = qv::testing::freshMailUser("from");
    const auto to = qv::testing::freshMailUser("to");
    struct Case {
        const char* name;
        Relay relay;
        // May be empty, for cases where the relay alone causes the failure; the loop tests it
        // before calling.
        std::function<void(OutgoingMessage&, SenderOptions&)> change;
        std::string wantPrefix;
        std::string wantPart;
    } cases[] = {
        {"relay without STARTTLS",
         {srv.plainPort, true},
         nullptr,
         "smtp connect failed: smtp: server doesn't support STARTTLS",
         ""},
        {"certificate for another name",
         {srv.starttlsPort, true},
         [](OutgoingMessage&, SenderOptions& o) { o.serverName = "smtp.other.test"; },
         "smtp connect failed: tls: ",
         "hostname mismatch"},
        {"untrusted certificate",
         {srv.tlsPort, true},
         [](OutgoingMessage&, SenderOptions& o) { o.extraCAFile.clear(); },
         "smtp connect failed: tls: ",
         "certificate"},
        {"wrong password",
         {srv.starttlsPort, true},
         [](OutgoingMessage& m, SenderOptions&) { m.Password = "nope"; },
         "smtp auth failed: 535",
         ""},
        {"rejected after data",
         {srv.starttlsPort, true},
         [](OutgoingMessage& m, SenderOptions&) { m.To.push_back("reject-me@example.test"); },
         "smtp write failed: 554 5.7.1 Rejected by test rule",
         ""},
        {"temporary failure after data",
         {srv.plainPort, false},
         [](OutgoingMessage& m, SenderOptions&) { m.Cc = {"tempfail-x@example.test"}; },
         "smtp write failed: 451",
         ""},
        {"line break in a recipient",
         {srv.plainPort, false},
         [](OutgoingMessage& m, SenderOptions&) { m.Bcc = {"x@example.test\r\nRCPT TO:<y@example.test>"}; },
         "smtp RCPT TO x@example.test\r\nRCPT TO:<y@example.test> failed: smtp: A line must not contain CR or LF",
         ""},
        {"nothing listening", {1, false}, nullptr, "smtp connect failed: dial tcp", ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a message and options that would work, so only its relay or change
        // can explain the error.
        OutgoingMessage m = messageFrom(sender);
        m.To = {to.address};
        SenderOptions o = testOptions();
        if (c.change) c.change(m, o);
        auto raw = Sender(relayConfig(c.relay), o).SendGetRaw(m);
        ASSERT_FALSE(raw.ok()) << c.name;
        EXPECT_EQ(raw.error().message.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << raw.error().message;
        // An empty wantPart is found at position 0, so cases without one pass here on their prefix
        // alone.
        EXPECT_NE(raw.error().message.find(c.wantPart), std::string::npos) << c.name << ": " << raw.error().message;
        // Error texts may be shown or logged, so the sender's password must not appear in them.
        EXPECT_EQ(raw.error().message.find(sender.password), std::string::npos) << c.name;
    }
    // Checked once after all cases, since they share this recipient: even the messages refused
    // after their data must leave neither an envelope nor mail.
    EXPECT_FALSE(spooledFor(to.address).has_value());
    EXPECT_TRUE(mailboxOf(to, "INBOX").empty());
}

TEST(SmtpSender, EmptyPasswordSendsNoAuth) {
    const auto srv = qv::testing::smtpServer();
    const auto to = qv::testing::freshMailUser("to");
    OutgoingMessage m;
    m.From = "noreply@example.test";
    // The user name is set and the password left empty, which shows that the password decides
    // whether AUTH is sent.
    m.Username = "noreply@example.test";
    m.To = {to.address};
    m.BodyText = "hi";
    auto plain = Sender(relayConfig({srv.plainPort, false}), testOptions()).SendGetRaw(m);
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    // A null auth_user in the envelope confirms from the server's side that no login took place.
    EXPECT_TRUE((*spooledFor(to.address))["auth_user"].is_null());
    // The submission port insists on AUTH, so the missing login shows at MAIL FROM.
    auto sub = Sender(relayConfig({srv.starttlsPort, true}), testOptions()).SendGetRaw(m);
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().message.rfind("smtp MAIL FROM failed: 530", 0), 0u) << sub.error().message;
}

}  // namespace smtp_sender_test
