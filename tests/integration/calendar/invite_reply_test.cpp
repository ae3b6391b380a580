// Meeting invitations through the real executable against the Dovecot and SMTP fixtures: the
// card of a delivered REQUEST, the answers (a standard REPLY reaches the organizer alone, the
// Sent folder gets its copy, the Invites calendar follows), the one-time probe of mail that only
// looks like an invitation, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"
#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "mail/mime/body.hpp"
#include "sql/rows.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/mailbox_wait.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::coretest::invite_reply_test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// Builds a whole message with a text part and a calendar part. `from` is both the sender and the
// ORGANIZER, and the uid also forms the Message-ID, so each letter in a test needs its own uid.
std::string invitation(const std::string& from, const std::string& to, const std::string& uid,
                       const std::string& summary) {
    // The start uses a Windows zone name with no VTIMEZONE to define it, so the reader must know
    // the name itself: 09:00 there on 1 March is 08:00 UTC. There is no DTEND either, so the end
    // time the tests look for comes from a default length of one hour.
    const std::string ics =
        "BEGIN:VCALENDAR\r\nPRODID:-//Test//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + uid +
        "\r\nSEQUENCE:0\r\nSUMMARY:" + summary + "\r\nLOCATION:Room 4\r\nORGANIZER;CN=Olga Organizer:mailto:" + from +
        "\r\nATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + to +
        "\r\nDTSTART;TZID=W. Europe Standard Time:20250301T090000\r\nDTSTAMP:20250201T000000Z\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    return "From: Olga <" + from + ">\r\nTo: " + to + "\r\nSubject: Invitation: " + summary + "\r\nMessage-ID: <" +
           uid +
           "@invite.test>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "You are invited.\r\n--b1\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n" +
           ics + "--b1--\r\n";
}

// A test delivers its mail, starts the core with mailEnv() and calls signIn(), which fills in
// port, token, cookie and db. The request and store helpers below depend on those four, so none of
// them can be used earlier.
class InviteReply : public CoreWithMail {
protected:
    InviteReply() : CoreWithMail("attendee"), organizer(qv::testing::freshMailUser("organizer")) {}

    // DISPLAY_TZ is fixed because a test compares the time printed on the card word for word; with
    // another zone that text would differ.
    std::map<std::string, std::string> mailEnv() const {
        auto env = imapEnv();
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.plainPort);
        env["SMTP_TLS"] = "false";
        env["DISPLAY_TZ"] = "UTC";
        return env;
    }

    // Signs the attendee in and returns once the store lists at least `inboxCount` messages in
    // INBOX. The count must match what the test delivers: too low and a test may look for a
    // message not yet synced, too high and the wait runs out.
    void signIn(int inboxCount) {
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        port = static_cast<uint16_t>((*info)["port"].get<int>());
        token = (*info)["token"];
        const nlohmann::json login = {{"email", user.address}, {"password", user.password}};
        auto signedIn =
            qv::testing::fetch(port, "POST", "/api/auth/login",
                               {{"X-Core-Token", token}, {"Content-Type", "application/json"}}, login.dump());
        ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();
        const std::string setCookie = signedIn.header("Set-Cookie");
        // Only the name=value pair goes back in a Cookie header; the attributes after the first
        // semicolon are meant for the browser.
        cookie = setCookie.substr(0, setCookie.find(';'));
        db = openCoreStore();
        ASSERT_TRUE(db);
        // Mail reaches the store in the background after sign-in, so the count is polled rather
        // than read once.
        ASSERT_TRUE(
            waitUntil([&] { return store::GetMessageMailboxCount(*db, user.address, "INBOX").first >= inboxCount; },
                      {.limit = 60s, .every = 100ms, .what = "the invitations in the inbox"}))
            << coreLog();
    }
    // db is still null when signIn stopped before opening the store.
    void TearDown() override {
        if (db) closeCoreStore(db);
    }

    // Each call uses a connection of its own. A failed connection or send gives a default response
    // instead of ending the test, so callers notice it through their own status check.
    qv::testing::RawResponse call(const std::string& method, const std::string& target) const {
        qv::testing::TestClient c(port, 30000);
        if (!c.connected() || !c.request(method, target, Headers{{"X-Core-Token", token}, {"Cookie", cookie}}))
            return {};
        return c.read(false);
    }
    // Gives -1 for no row as well as for a NULL value. An id can then be checked with > 0, and a
    // failed lookup can't pass for a count of 0.
    int64_t scalar(const std::string& sql, const std::vector<qv::sql::Value>& args = {}) const {
        auto row = db->queryRowArgs(sql, args);
        if (!row) return -1;
        return row->int64(0).value_or(-1);
    }
    // The subject is the only key, so it must be unique within a test. For letters made by
    // invitation() it is "Invitation: " followed by the summary.
    int64_t messageID(const std::string& subject) const {
        return scalar("SELECT id FROM messages WHERE email = ? AND subject = ?", {user.address, subject});
    }
    // The SMTP fixture's spooled messages to rcpt whose text holds `needle`.
    std::vector<std::pair<std::string, nlohmann::json>> spooled(const std::string& rcpt,
                                                                const std::string& needle) const {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        // The spool holds two files per message: a .json envelope and an .eml text with the same
        // base name. The loop goes by the envelopes, since the recipients are checked there and
        // not in the To header.
        for (const auto& e : fs::directory_iterator(smtp.spoolDir)) {
            if (e.path().extension() != ".json") continue;
            // Parsing without exceptions turns an unreadable envelope into a discarded value,
            // which is skipped instead of ending the test.
            nlohmann::json env = nlohmann::json::parse(qv::testing::readFile(e.path().string()), nullptr, false);
            if (env.is_discarded()) continue;
            bool toRcpt = false;
            for (const auto& r : env.value("rcpt_tos", nlohmann::json::array()))
                if (r == rcpt) toRcpt = true;
            if (!toRcpt) continue;
            auto eml = e.path();
            eml.replace_extension(".eml");
            std::string text = qv::testing::readFile(eml.string());
            // The search runs over the raw message, so a needle must appear there unencoded and on
            // one line.
            if (text.find(needle) != std::string::npos) out.emplace_back(std::move(text), std::move(env));
        }
        return out;
    }
    // The mirrored event is found by its recurrence_rule, which holds "INVITE:" and the uid
    // instead of a repeat rule. A count of 1 means the meeting is in the Invites calendar, 0 that
    // it is not.
    int64_t invitesEvents(const std::string& uid) const {
        return scalar(
            "SELECT COUNT(*) FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id "
            "WHERE c.email = ? AND c.name = 'Invites' AND e.recurrence_rule = ?",
            {user.address, "INVITE:" + uid});
    }

    // A fresh address for each test, so mail spooled for it can't come from another test's
    // organizer.
    qv::testing::MailUser organizer;
    qv::testing::SmtpServer smtp = qv::testing::smtpServer();
    std::shared_ptr<qv::sql::Pool> db;
    uint16_t port = 0;
    std::string token, cookie;
};

// The steps build on each other: the card is read, two bad requests must leave no trace, then the
// same meeting is accepted, accepted again and declined. The counts of events and replies rely on
// that order.
TEST_F(InviteReply, CardAnswersAndTheOrganizersReply) {
    const std::string uid = "plan-" + user.address;
    qv::testing::deliverMessage(user.address, invitation(organizer.address, user.address, uid, "Quarterly planning"));
    Child core({"--core"}, mailEnv(), errPath());
    signIn(1);
    const int64_t id = messageID("Invitation: Quarterly planning");
    ASSERT_GT(id, 0);
    const std::string page = "/mailbox/" + user.address + "/inbox/" + std::to_string(id);

    auto shown = call("GET", page);
    ASSERT_EQ(shown.status, 200) << coreLog();
    // 09:00 in the invitation's zone is one hour ahead of UTC in winter, so the card shows 8:00
    // AM.
    EXPECT_NE(shown.body.find("Sat, Mar 1, 2025 · 8:00 AM (UTC)"), std::string::npos) << coreLog();
    for (const char* b : {"✓ Accept", "~ Tentative", "✕ Decline"})
        EXPECT_NE(shown.body.find(b), std::string::npos) << b;
    auto api = call("GET", "/api/invites/get?id=" + std::to_string(id));
    ASSERT_EQ(api.status, 200);
    auto inv = nlohmann::json::parse(api.body)["invite"];
    EXPECT_EQ(inv["method"], "REQUEST");
    EXPECT_EQ(inv["start_at"], "2025-03-01T08:00:00Z");
    EXPECT_EQ(inv["organizer_email"], organizer.address);

    const std::string rsvp = "/api/invites/rsvp?id=" + std::to_string(id) + "&action=";
    // Merely fetching the address must not answer the invitation, so GET is turned down and the
    // Allow header names the method to use.
    auto read = call("GET", rsvp + "accept");
    EXPECT_EQ(read.status, 405);
    EXPECT_EQ(read.header("Allow"), "POST");
    auto maybe = call("POST", rsvp + "maybe");
    EXPECT_EQ(maybe.status, 400);
    EXPECT_EQ(maybe.body, "{\"error\":\"Invalid action\"}\n");

    // The action is taken in any of the spellings used here: "Accept", and "accepted" further
    // down, both lead to the accepted state.
    auto accepted = call("POST", rsvp + "Accept");
    ASSERT_EQ(accepted.status, 200) << accepted.body << coreLog();
    EXPECT_EQ(nlohmann::json::parse(accepted.body),
              nlohmann::json::parse(R"({"success":true,"rsvp":"accepted","reply_sent":true})"));
    // Exactly one reply also proves that the refused GET and the invalid action before it mailed
    // nothing. The spool is read without waiting, as reply_sent was already true in the answer.
    auto replies = spooled(organizer.address, "Subject: Accepted: Quarterly planning");
    ASSERT_EQ(replies.size(), 1u);
    const std::string& text = replies[0].first;
    // The envelope is checked as well as the headers, because a blind copy would show only here.
    EXPECT_EQ(replies[0].second["rcpt_tos"].size(), 1u) << replies[0].second.dump();
    EXPECT_NE(text.find("invite-reply.ics"), std::string::npos);
    EXPECT_NE(text.find("text/calendar; method=REPLY"), std::string::npos);
    EXPECT_EQ(text.find("Cc:"), std::string::npos);
    // Relayed into the organizer's INBOX.
    EXPECT_EQ(replies[0].second["delivered_lmtp"], nlohmann::json::array({organizer.address}));
    const auto parts = qv::mail::mime::parseEmailBody(text);
    ASSERT_EQ(parts.Attachments.size(), 1u);
    EXPECT_EQ(parts.Attachments[0].ContentType, "text/calendar");
    EXPECT_EQ(parts.Attachments[0].Filename, "invite-reply.ics");
    // For this calendar part the expected ContentID is the calendar method, not an identifier from
    // the mail.
    EXPECT_EQ(parts.Attachments[0].ContentID, "METHOD:REPLY");
    // The attached reply is read back with the core's own calendar parser, so the fields are
    // compared after unfolding and unescaping rather than as raw text.
    auto answer = qv::calendar::ics::ParseCalendar(parts.Attachments[0].Data, "", qv::config::UTCZone());
    ASSERT_TRUE(answer.ok()) << parts.Attachments[0].Data;
    EXPECT_EQ(answer->Method, "REPLY");
    EXPECT_EQ(answer->UID, uid);
    ASSERT_EQ(answer->Attendees.size(), 1u);
    EXPECT_EQ(answer->Attendees[0].Email, user.address);  // the one long line folded back together
    EXPECT_EQ(answer->Attendees[0].PartStat, "ACCEPTED");
    EXPECT_EQ(formatRFC3339(answer->StartAt), "2025-03-01T08:00:00Z");
    EXPECT_EQ(invitesEvents(uid), 1);
    // Checks the mirrored event's times, 08:00 to 09:00 UTC, the end being the default hour after
    // the start, and the colour of the calendar that holds it.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id WHERE c.email = ? "
               "AND c.color = '#10b981' AND e.start_at = ? AND e.end_at = ?",
               {user.address, *parseRFC3339("2025-03-01T08:00:00Z"), *parseRFC3339("2025-03-01T09:00:00Z")}),
        1);
    // The Sent copy, read.
    auto sent = qv::testing::awaitMailboxMessage(user, "Sent", "Subject: Accepted: Quarterly planning", 30s);
    ASSERT_TRUE(sent) << coreLog();
    // Flags are compared by their IMAP names, backslash included.
    EXPECT_NE(std::find(sent->flags.begin(), sent->flags.end(), "\\Seen"), sent->flags.end());

    // Accepting twice must update the mirrored event, not add a second one.
    ASSERT_EQ(call("POST", rsvp + "accepted").status, 200);
    EXPECT_EQ(invitesEvents(uid), 1);

    // Declining takes the event out of the calendar again, yet the organizer still gets a reply of
    // their own for it.
    auto declined = call("POST", rsvp + "decline");
    ASSERT_EQ(declined.status, 200) << declined.body;
    EXPECT_EQ(invitesEvents(uid), 0);
    EXPECT_EQ(spooled(organizer.address, "Subject: Declined: Quarterly planning").size(), 1u);
    auto again = call("GET", page);
    EXPECT_NE(again.body.find("You declined this invite"), std::string::npos);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

// Three letters share one run of the core, each with its own subject and Message-ID so that they
// can be told apart; signIn(3) waits until all of them are stored.
TEST_F(InviteReply, ProbeOnceAndRefusals) {
    qv::testing::deliverMessage(user.address,
                                "From: Olga <" + organizer.address + ">\r\nTo: " + user.address +
                                    "\r\nSubject: Updated meeting notes\r\nMessage-ID: <probe-" + user.address +
                                    ">\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nNo calendar here.\r\n");
    // The organizer is the account itself in other letters: recorded and mirrored, not mailed.
    std::string self = user.address;
    // Only the case differs from the account's address, so the organizer is recognised as the user
    // only if addresses are compared without regard to case.
    for (char& c : self) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    qv::testing::deliverMessage(user.address, invitation(self, user.address, "self-" + user.address, "Own meeting"));
    // A relay that refuses the organizer.
    qv::testing::deliverMessage(
        user.address, invitation("reject-" + organizer.address, user.address, "rej-" + user.address, "Refused"));
    Child core({"--core"}, mailEnv(), errPath());
    signIn(3);

    const int64_t probe = messageID("Updated meeting notes");
    ASSERT_GT(probe, 0);
    // The probe's outcome is kept under the account and message id; a value of 0 records that no
    // invitation was found.
    const std::string key = "invite_probe:" + user.address + ":" + std::to_string(probe);
    auto first = call("GET", "/api/invites/get?id=" + std::to_string(probe));
    ASSERT_EQ(first.status, 200);
    // Having no invitation is a normal answer to a read, 200 with null, while trying to answer
    // such a message is a 404.
    EXPECT_EQ(first.body, "{\"invite\":null}\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_meta WHERE k = ? AND v = '0'", {key}), 1);
    EXPECT_EQ(call("POST", "/api/invites/rsvp?id=" + std::to_string(probe) + "&action=accept").status, 404);

    const int64_t own = messageID("Invitation: Own meeting");
    // Answers come from the card: the message has been shown (its calendar part read) first.
    ASSERT_EQ(call("GET", "/api/invites/get?id=" + std::to_string(own)).status, 200);
    auto ownAnswer = call("POST", "/api/invites/rsvp?id=" + std::to_string(own) + "&action=tentative");
    ASSERT_EQ(ownAnswer.status, 200) << ownAnswer.body;
    // The request succeeds although no mail goes out, and the tentative answer still puts the
    // meeting in the calendar.
    EXPECT_EQ(nlohmann::json::parse(ownAnswer.body)["reply_sent"], false);
    EXPECT_EQ(invitesEvents("self-" + user.address), 1);

    const int64_t refused = messageID("Invitation: Refused");
    ASSERT_EQ(call("GET", "/api/invites/get?id=" + std::to_string(refused)).status, 200);
    // A reply the relay refuses does not undo the answer: the request still gives 200 and the
    // accepted state, and the failure is reported in reply_error. The previous case also has
    // reply_sent false, but there no mail was due.
    auto r = call("POST", "/api/invites/rsvp?id=" + std::to_string(refused) + "&action=accept");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["reply_sent"], false);
    EXPECT_TRUE(body.contains("reply_error")) << r.body;
    EXPECT_EQ(body["rsvp"], "accepted");
    EXPECT_EQ(call("GET", "/api/invites/get?id=x").status, 400);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

// A delegate who may only read the mailbox sees the invitation but may not answer it: the
// answer is refused before anything is recorded, mirrored or mailed.
TEST_F(InviteReply, ADelegateWithOnlyReadMayNotAnswer) {
    const std::string uid = "deleg-" + user.address;
    qv::testing::deliverMessage(user.address, invitation(organizer.address, user.address, uid, "Read only"));
    Child core({"--core"}, mailEnv(), errPath());
    signIn(1);
    const int64_t id = messageID("Invitation: Read only");
    ASSERT_GT(id, 0);
    // The delegate has an account once signed in; then the grant of read alone.
    const nlohmann::json login = {{"email", organizer.address}, {"password", organizer.password}};
    auto signedIn = qv::testing::fetch(port, "POST", "/api/auth/login",
                                       {{"X-Core-Token", token}, {"Content-Type", "application/json"}}, login.dump());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();
    const std::string delegateCookie = signedIn.header("Set-Cookie").substr(0, signedIn.header("Set-Cookie").find(';'));
    // The inner braces make a JSON array with one entry, so the grant holds read and nothing else.
    const nlohmann::json grant = {{"delegate_email", organizer.address}, {"permissions", {"read"}}};
    auto granted = qv::testing::fetch(
        port, "POST", "/api/delegates",
        {{"X-Core-Token", token}, {"Cookie", cookie}, {"Content-Type", "application/json"}}, grant.dump());
    ASSERT_EQ(granted.status, 201) << granted.body << coreLog();
    // The core token is the same for both users; the cookie alone makes this request the
    // delegate's.
    const auto asDelegate = [&](const std::string& method, const std::string& target) {
        return qv::testing::fetch(port, method, target, {{"X-Core-Token", token}, {"Cookie", delegateCookie}}, "");
    };
    // The email parameter names the mailbox to act on. Without it the request would not say that
    // the owner's mailbox is meant.
    const std::string q = "?email=" + user.address + "&id=" + std::to_string(id);

    auto seen = asDelegate("GET", "/api/invites/get" + q);
    ASSERT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(nlohmann::json::parse(seen.body)["invite"]["uid"], uid);
    auto refused = asDelegate("POST", "/api/invites/rsvp" + q + "&action=accept");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    // The permission named is send, since answering an invitation mails a reply in the owner's
    // name. This body has no newline at its end, unlike the "Invalid action" error above.
    EXPECT_EQ(refused.body, R"({"error":"delegation does not grant permission: send"})");
    // Looks for the row with an empty status rather than for no row at all: the delegate's read
    // has stored the invitation, and the refused answer must leave it unanswered.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_invites WHERE email = ? AND message_id = ? AND rsvp_status = ''",
                     {user.address, id}),
              1);
    EXPECT_EQ(invitesEvents(uid), 0);
    EXPECT_TRUE(spooled(organizer.address, "Subject: Accepted: Read only").empty());
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::invite_reply_test
