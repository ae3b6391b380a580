// Compose against the real SMTP fixture delivering into Dovecot: a quoted inline image quoted
// twice travels as one inline part, and a message scheduled a few seconds ahead is sent by the
// scheduled-send worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/imap/session.hpp"
#include "mail/scheduler/worker.hpp"
#include "mail/smtp/sender.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "support/mailbox_wait.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "web/mail/compose_handlers.hpp"

namespace qv::web::compose_delivery_test {
namespace {

using namespace std::chrono_literals;
namespace imap = qv::mail::imap;

// Soft line breaks and "=3D" of quoted-printable undone, enough to read an HTML part.
std::string deliveryUnQP(std::string s) {
    // One pass from left to right. Both sequences are three characters long, so i moves on by two
    // and the loop adds the third. Other escapes such as =20 stay as they are, and an = at the
    // very end is copied, because compare() stops at the end of the text.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "=\r\n") == 0) {
            i += 2;
        } else if (s.compare(i, 3, "=3D") == 0) {
            out.push_back('=');
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Moves on by one character after a match, so overlapping ones count too: "aaa" holds "aa" twice.
size_t deliveryCount(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Joins a real compose handler to the SMTP and IMAP fixtures and a test database. post() sends a
// request as the user; the handler passes the message to the sender or stores it for later, and
// the tests then read the mailbox, the relay's spool or the database to see what came out. The
// fixture is built anew for each test, with its own pair of mail users.
class ComposeDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be set before EncryptPassword is called on the same config below.
        cfg->EncryptionKey = std::string(32, 'k');
        config::MailServerSettings ms;
        ms.SMTPHost = smtp.host;
        // The relay is reached on its STARTTLS port; the port for TLS from the first byte goes to
        // the sender separately, through SenderOptions.
        ms.SMTPPort = smtp.starttlsPort;
        ms.SMTPTLS = true;
        ms.IMAPHost = imapSrv.host;  // the Sent copy over plain IMAP: the test CA is not the system's
        ms.IMAPPort = imapSrv.port;
        ms.IMAPTLS = false;
        cfg->SetMailServer(ms);
        // The account is stored with the sealed password, never the plain one, and the sender
        // works with the same cfg that sealed it.
        auto sealed = cfg->EncryptPassword(user.password);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(store::CreateUser(*db.pool(), user.address, "", *sealed, false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), user.address).ok());
        mail::smtp::SenderOptions so;
        // The relay's certificate comes from the test CA, so the sender is told to accept that CA
        // as well.
        so.extraCAFile = smtp.caFile;
        so.implicitTLSPort = smtp.tlsPort;
        sender = std::make_shared<mail::smtp::Sender>(cfg, so);
        ComposeDeps d;
        d.cfg = cfg;
        // Real time is needed because the tests take their schedule_at values from the system
        // clock.
        d.clock = &SystemClock::instance();
        d.store = db.handle();
        d.shellDeps.store = db.handle();
        // The lambda holds its own shared_ptr, so the sender lives at least as long as the handler
        // that calls it.
        d.send = [s = sender](const mail::outbox::OutgoingMessage& m) { return s->SendGetRaw(m); };
        handler = std::make_shared<ComposeHandler>(std::move(d));
    }

    // Runs a JSON POST in memory as the logged-in user and returns the finished reply. The exact
    // target "/api/compose" goes to Send; whatever else is given goes to Schedule.
    http::ResponseWriter post(const std::string& target, const nlohmann::json& body) {
        auto r = http::Request::make("POST", target);
        auth::setCaller(r, user.address, user.address, false);
        r.headers.set("Content-Type", "application/json");
        // dump() writes characters below 0x20 as JSON escapes, so a NUL or a line break in a
        // recipient reaches the handler as it was given.
        r.body = http::Body::fromString(body.dump());
        http::ResponseWriter w;
        adaptReplyHandler([&](http::Request& req) {
            return target == "/api/compose" ? handler->Send(req) : handler->Schedule(req);
        })(r, w);
        return w;
    }

    // Members are built in this order and destroyed in reverse, so the handler goes first, while
    // the sender, the config and the database it uses are still there.
    qv::testing::SmtpServer smtp = qv::testing::smtpServer();
    qv::testing::ImapServer imapSrv = qv::testing::imapServer();
    qv::testing::MailUser user = qv::testing::freshMailUser("quoter");
    qv::testing::MailUser rcpt = qv::testing::freshMailUser("quoted");
    qv::testing::StoreDB db;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<mail::smtp::Sender> sender;
    std::shared_ptr<ComposeHandler> handler;
};

TEST_F(ComposeDeliveryTest, AnImageQuotedTwiceArrivesAsOneInlinePart) {
    auto msg = store::InsertMessage(*db.pool(), user.address, "<orig@t>", "", "", "Chart", "rita@example.org", "Rita",
                                    "[]", "[]", "", std::nullopt, 10, unixSeconds(1700000000));
    ASSERT_TRUE(msg.ok());
    ASSERT_TRUE(store::InsertMessageFlags(*db.pool(), user.address, *msg, true, false, false, false, false).ok());
    auto att =
        store::InsertAttachment(*db.pool(), user.address, *msg, "chart.png", "image/png", "chart@x", "\x89PNG-bytes");
    ASSERT_TRUE(att.ok());
    // The page shows a stored image by this address. Before sending, both uses have to become cid:
    // references, since the recipient cannot load it from here.
    const std::string src = "/api/attachments/" + std::to_string(*att);
    auto w = post("/api/compose",
                  {{"to", rcpt.address},
                   {"subject", "Quoted twice"},
                   {"body", "see below"},
                   {"html", "<p>Top</p><img src=\"" + src + "\"><blockquote><img src=\"" + src + "\"></blockquote>"}});
    ASSERT_EQ(w.status(), 200) << w.body();
    auto text = qv::testing::awaitMailboxMessage(rcpt, "INBOX", "Subject: Quoted twice", 30s);
    ASSERT_TRUE(text);
    // The encoding has to be undone first: quoted-printable writes = as =3D and may break a line
    // in the middle of a src attribute, which would hide matches from the counts below.
    const std::string plain = deliveryUnQP(text->body);
    // One Content-ID shows that the image travels once, and two cid: references show that both img
    // tags point to it. The searches end at the dash after the attachment's number, because the
    // rest of the identifier is not known here.
    EXPECT_EQ(deliveryCount(plain, "Content-ID: <quorvane-quote-" + std::to_string(*att) + "-"), 1u) << plain;
    EXPECT_EQ(deliveryCount(plain, "src=\"cid:quorvane-quote-" + std::to_string(*att) + "-"), 2u) << plain;
    EXPECT_EQ(plain.find("/api/attachments/"), std::string::npos);
    // And the sender keeps a read copy.
    handler->waitBackground();
    // The Sent copy is filed in the background after the reply, so that work is waited for above
    // before the sender's own mailbox is searched.
    EXPECT_TRUE(qv::testing::awaitMailboxMessage(user, "Sent", "Subject: Quoted twice", 20s));
}

TEST_F(ComposeDeliveryTest, AMessageScheduledSecondsAheadArrives) {
    // The text form has whole seconds, so the time is cut and one second is added. At 10.7 this
    // gives 12.7, then 12, then 13. The result lies two to three seconds ahead and cannot slip
    // into the past through the rounding.
    const auto at = std::chrono::system_clock::now() + 2s;
    const std::string when = formatRFC3339(truncateToSeconds(fromSystem(at)) + 1s);
    auto w = post("/api/compose/schedule",
                  {{"to", rcpt.address}, {"subject", "Later on"}, {"body", "scheduled"}, {"schedule_at", when}});
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(nlohmann::json::parse(w.body()).value("scheduled_at", ""), when);

    mail::scheduler::WorkerOptions opts;
    // A short tick lets the worker notice the due message soon after its time, well inside the 40
    // seconds allowed below.
    opts.tick = 500ms;
    auto worker = mail::scheduler::NewWorker(db.handle(), cfg, sender, opts);
    // Takes the part of the server's shutdown signal: the worker gets its token at the start and
    // ends after request_stop().
    std::stop_source server;
    worker->Start(server.get_token());
    auto text = qv::testing::awaitMailboxMessage(rcpt, "INBOX", "Subject: Later on", 40s);
    // The worker is stopped before text is checked, because a failing ASSERT leaves the test at
    // once and would skip the stop.
    server.request_stop();
    EXPECT_TRUE(worker->WaitDone(10s));
    ASSERT_TRUE(text);
    // Read after the worker has ended, so its last change to the row is already stored.
    auto row = db.pool()->queryRow("SELECT status FROM scheduled_emails WHERE email = ?", user.address);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->text(0).value_or(""), "sent");
}

// Files in the SMTP fixture's spool: every message it accepted.
// Spooled messages carrying this test's own subject: the relay's spool is shared with the other
// tests of the run, which deliver at the same time.
size_t spooledMessages(const std::string& dir, std::string_view subject) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // The spool also holds a .json file with the envelope beside a message, which must not be
        // counted as a second one.
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The comparison gives 0 or 1, so a message counts once however often the subject appears
        // in it.
        n += text.find("Subject: " + std::string(subject)) != std::string::npos;
    }
    return n;
}

TEST_F(ComposeDeliveryTest, RecipientsWithControlCharactersAreRefusedAndNothingIsSent) {
    const std::string subject = "Control " + std::to_string(::getpid());
    // The process id in the subject tells this run's messages from those of others in the shared
    // spool. The count taken now is compared with the one after the refused requests.
    const size_t before = spooledMessages(smtp.spoolDir, subject);
    // The values hold a NUL, a CR LF followed by a second RCPT TO command, an LF followed by a Bcc
    // line, the byte 0x01, a tab inside a name, and DEL (0x7F). Line breaks matter most, because
    // SMTP commands and mail headers end with them. The NUL is appended as a std::string, since in
    // a plain literal it would end the text.
    struct Case {
        const char* field;
        std::string value;
    } cases[] = {
        {"to", rcpt.address + std::string(1, '\0')},
        {"to", rcpt.address + "\r\nRCPT TO:<" + user.address + ">"},
        {"cc", rcpt.address + "\nBcc: " + user.address},
        {"bcc", "\x01" + rcpt.address},
        {"cc", "Ann\tB <" + rcpt.address + ">, " + user.address},
        {"bcc", rcpt.address + "\x7f"},
    };
    for (const char* route : {"/api/compose", "/api/compose/schedule"}) {
        for (const auto& c : cases) {
            // Starts from a message with a good recipient and a time one hour (3600 seconds)
            // ahead, so that the value put in below is the one reason for a refusal.
            nlohmann::json body = {
                {"to", rcpt.address},
                {"subject", subject},
                {"body", "no"},
                {"schedule_at",
                 formatRFC3339(truncateToSeconds(fromSystem(std::chrono::system_clock::now())) + 3600s)}};
            // Replaces the good address when the field is "to", and otherwise adds a cc or bcc
            // beside it.
            body[c.field] = c.value;
            auto w = post(route, body);
            EXPECT_EQ(w.status(), 400) << route << " " << c.field << " " << nlohmann::json(c.value).dump();
            EXPECT_EQ(nlohmann::json::parse(w.body(), nullptr, false).value("error", ""),
                      std::string("Invalid recipient in ") + c.field + ": control characters are not allowed")
                << w.body();
        }
    }
    // Nothing reached the relay and nothing waits to be sent.
    std::this_thread::sleep_for(500ms);
    // The pause above gives a message that was sent after all the time to show up in the spool.
    EXPECT_EQ(spooledMessages(smtp.spoolDir, subject), before);
    // The address was made for this test, so messages scheduled by other tests do not enter the
    // count.
    auto rows = db.pool()->queryRow("SELECT COUNT(*) FROM scheduled_emails WHERE email = ?", user.address);
    ASSERT_TRUE(rows.ok());
    // A missing value becomes -1, so that it cannot pass for a count of zero.
    EXPECT_EQ(rows->int64(0).value_or(-1), 0);
}

// The envelope recipients of the spooled message with this subject; empty when none arrived.
std::vector<std::string> spooledRecipients(const std::string& dir, std::string_view subject) {
    // Finds the message by its subject, then reads the .json file of the same base name, where the
    // relay noted the envelope. That list is what the relay was really told, and it can hold
    // recipients that no header shows.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The line end belongs to the search, so that "Split 7 1" does not find "Split 7 10" as
        // well.
        if (text.find("Subject: " + std::string(subject) + "\r\n") == std::string::npos) continue;
        auto meta = std::filesystem::path(e.path()).replace_extension(".json");
        std::ifstream jin(meta);
        // With false as the last argument a failed parse gives a discarded value instead of
        // throwing. That is no object, so the search goes on with the next file.
        auto env = nlohmann::json::parse(jin, nullptr, false);
        if (env.is_object()) return env.value("rcpt_tos", std::vector<std::string>{});
    }
    return {};
}

// The value of a header (To, Cc) of the spooled message with this subject; empty when none.
std::string spooledHeader(const std::string& dir, std::string_view subject, std::string_view name) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("Subject: " + std::string(subject) + "\r\n") == std::string::npos) continue;
        // The line break in front ties the match to the start of a line; otherwise "To: " would
        // also be found inside "Reply-To: ".
        const std::string key = "\r\n" + std::string(name) + ": ";
        const size_t at = text.find(key);
        if (at == std::string::npos) return {};
        const size_t from = at + key.size();
        // Takes the text up to the next line break, so a header folded over several lines gives
        // its first line.
        return text.substr(from, text.find("\r\n", from) - from);
    }
    return {};
}

// Each recipient field is split and trimmed before it is judged: blanks, tabs and empty items
// around an address are no error; a control character or a "<"/">" left inside one is a 400
// naming the field, never a 500; a relay's refusal is a 502 in plain words.
TEST_F(ComposeDeliveryTest, RecipientFieldsAreSplitAndTrimmedBeforeTheyAreJudged) {
    const std::string pid = std::to_string(::getpid());
    // One row is one send. For status 200 the envelope is compared, and the To header too when
    // toHeader is filled; for the others the error text is compared and nothing may have reached
    // the relay. toHeader has a default, so rows may leave it out.
    struct Case {
        const char* name;
        std::string to, cc, bcc;
        int status;
        std::string error;                  // the refusal's message, for status != 200
        std::vector<std::string> envelope;  // what reached the relay, for 200
        std::string toHeader = {};          // the To header that went out, when not empty
    };
    const std::string& r = rcpt.address;
    const std::string& u = user.address;
    // Splitting comes first, which decides what an error names: a stray ">" before the comma and
    // "<" after it make two broken pieces, and the message quotes the first. Empty pieces are
    // dropped, so a tab, an address, a comma and a tab leave one recipient. A filled cc does not
    // make up for an empty to, which gives "No recipients".
    const Case cases[] = {
        {"tabs around one address", "\t" + r + ",\t", "", "", 200, "", {r}},
        {"commas, blanks and tabs around one", " , ,\t" + r + " ,, \t,", "", "", 200, "", {r}},
        {"tabbed cc and bcc", r, "\t" + u + "\t", " ,\t", 200, "", {r, u}},
        {"display name", "Ann B <" + r + ">", "", "", 200, "", {r}},
        {"empty to with cc", "", r, "", 400, "No recipients", {}},
        {"blank to with cc", " ,\t, ", r, "", 400, "No recipients", {}},
        {"NUL in to",
         r + std::string(1, '\0'),
         "",
         "",
         400,
         "Invalid recipient in to: control characters are not allowed",
         {}},
        {"tab inside a cc address",
         r,
         "Ann\tB <" + u + ">",
         "",
         400,
         "Invalid recipient in cc: control characters are not allowed",
         {}},
        {"brackets out of place",
         r + ">, <" + u,
         "",
         "",
         400,
         "Invalid recipient in to: " + r + "> (a < or > out of place)",
         {}},
        {"unclosed bracket in cc",
         r,
         "<" + u,
         "",
         400,
         "Invalid recipient in cc: <" + u + " (a < or > out of place)",
         {}},
        {"stray > in bcc", r, "", u + ">", 400, "Invalid recipient in bcc: " + u + "> (a < or > out of place)", {}},
        // Unicode blanks (no-break, ideographic, thin spaces) around an address or inside its
        // brackets are trimmed: neither the envelope nor the To header carries them.
        {"no-break spaces around", "\u00a0" + r + "\u00a0", "", "", 200, "", {r}, r},
        {"other blanks around a named one",
         "\u3000Ann B\u2003<\u00a0" + r + "\u202f>\u2009",
         "",
         "",
         200,
         "",
         {r},
         "Ann B <" + r + ">"},
        // An unquoted name with a comma goes to its address only, never to "Builder".
        {"unquoted comma in a name", "Builder, Bob <" + r + ">", "", "", 200, "", {r}, "\"Builder, Bob\" <" + r + ">"},
        {"semicolons between recipients", r + "; " + u + ";", "", "", 200, "", {r, u}, r + ", " + u},
        {"no @ in to", "bob", "", "", 400, "Invalid recipient in to: bob (not an email address)", {}},
        {"a word before an address in cc",
         r,
         "bob, " + u,
         "",
         400,
         "Invalid recipient in cc: bob (not an email address)",
         {}},
        {"bracketed word in bcc",
         r,
         "",
         "Bob <bob>",
         400,
         "Invalid recipient in bcc: Bob <bob> (not an email address)",
         {}},
        {"refused by the relay",
         "reject-" + pid + "@example.test",
         "",
         "",
         502,
         "Failed to send: the mail server did not accept the message. Nothing was sent.",
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The process id and a running number give each row its own subject, so a lookup in the
        // spool cannot return the message of an earlier row.
        const std::string subject = "Split " + pid + " " + std::to_string(++n);
        auto w =
            post("/api/compose", {{"to", c.to}, {"cc", c.cc}, {"bcc", c.bcc}, {"subject", subject}, {"body", "hi"}});
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        if (c.status == 200) {
            // Read without waiting, because the reply to Send comes after the relay has answered.
            // The comparison covers the order as well: to before cc.
            EXPECT_EQ(spooledRecipients(smtp.spoolDir, subject), c.envelope) << c.name;
            if (!c.toHeader.empty()) {
                EXPECT_EQ(spooledHeader(smtp.spoolDir, subject, "To"), c.toHeader) << c.name;
            }
        } else {
            EXPECT_EQ(nlohmann::json::parse(w.body(), nullptr, false).value("error", ""), c.error) << c.name;
            // The refusal has to stay in plain words, so the protocol's name, as it might appear
            // in a passed-on technical error, must not show up in the reply.
            EXPECT_EQ(w.body().find("smtp"), std::string::npos) << c.name << ": " << w.body();
            EXPECT_TRUE(spooledRecipients(smtp.spoolDir, subject).empty()) << c.name;
        }
    }
}

// A relay that cannot be reached is said as such, not as a refusal of the message: nothing was
// asked of it.
TEST_F(ComposeDeliveryTest, AnUnreachableRelayIsNotBlamedForRefusing) {
    // The subject is unique to this run, as in the tests above.
    const std::string subject = "Unreachable " + std::to_string(::getpid());
    // Two ways of not being reached: a closed port on the own machine refuses the connection, and
    // a name under .invalid, a domain reserved for this purpose, does not resolve.
    for (const char* host : {"127.0.0.1", "no-such-relay.invalid"}) {
        // Takes a copy of the current settings, changes host and port, and puts it back. The
        // sender shares this cfg, so the next send uses the new relay without a new sender being
        // built.
        config::MailServerSettings ms = cfg->MailServer();
        ms.SMTPHost = host;
        ms.SMTPPort = qv::testing::closedLoopbackPort();
        cfg->SetMailServer(ms);
        auto w = post("/api/compose", {{"to", rcpt.address}, {"subject", subject}, {"body", "hi"}});
        // A refusal by the relay gives 502 as well, so the error text below is what tells the two
        // apart.
        EXPECT_EQ(w.status(), 502) << host << ": " << w.body();
        EXPECT_EQ(nlohmann::json::parse(w.body(), nullptr, false).value("error", ""),
                  "Could not reach the mail server — nothing was sent")
            << host;
    }
}

}  // namespace
}  // namespace qv::web::compose_delivery_test
