// Bodies of messages that header ingest stored: the lazy fetch when a message is opened, and the
// eager fetch of a new INBOX message on an open session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/body_fetch.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/warm_sessions.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "support/log_capture.hpp"

namespace qv::mail::sync::full_fetch_test {
namespace {

constexpr std::string_view kGif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
constexpr std::string_view kPdf = "JVBERi0xLjQKAAH+/yUlRU9GCg==";

std::string richMessage(const std::string& to, const std::string& id) {
    return "From: Bob <bob@example.org>\r\nTo: " + to + "\r\nSubject: Rich " + id + "\r\nMessage-ID: <" + id +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
           "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hi <img src=\"cid:logo@x\"></p>\r\n"
           "--rel\r\nContent-Type: image/gif\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           std::string(kGif) +
           "\r\n--rel--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
           "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           std::string(kPdf) + "\r\n--outer--\r\n";
}

class FullFetchTest : public qv::synctest::SyncFixture {
protected:
    // Takes the Message-ID with its angle brackets. A failed query, a missing row and an
    // unreadable column all give 0, so callers assert that the id is above 0 before using it.
    int64_t idOf(const std::string& messageID) {
        auto row =
            pool().queryRow("SELECT id FROM messages WHERE email = ? AND message_id = ?", user.address, messageID);
        return row ? row->int64(0).value_or(0) : 0;
    }
    // The check is non-fatal, so a failed read marks the test failed and hands back a default
    // Message instead of dereferencing nothing.
    store::Message stored(int64_t id) {
        auto m = store::GetMessage(pool(), user.address, id);
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : store::Message{};
    }
    // Stored parts of the message, inline images included.
    // Rows of the message's stored parts (the image and the PDF), and their link rows.
    std::pair<int64_t, int64_t> parts(int64_t id) {
        auto a = pool().queryRow("SELECT COUNT(*) FROM attachments WHERE message_id = ?", id);
        auto l = pool().queryRow("SELECT COUNT(*) FROM message_inline_images WHERE message_id = ?", id);
        EXPECT_TRUE(a && l);
        // -1 can't be a real count, so a failed query is not mistaken for a message without parts.
        return {a ? a->int64(0).value_or(-1) : -1, l ? l->int64(0).value_or(-1) : -1};
    }
};

TEST_F(FullFetchTest, OpeningAnIngestedMessageStoresItsBodyAndPartsOnce) {
    qv::testing::deliverMessage(user.address, richMessage(user.address, "lazy"), "INBOX");
    ASSERT_TRUE(FullSync(pool(), progress, user.address, user.password, connector()));
    const int64_t id = idOf("<lazy@example.org>");
    ASSERT_GT(id, 0);
    // Sync alone must leave the body out; otherwise the checks after the fetch would prove
    // nothing.
    EXPECT_FALSE(stored(id).BodyFetched);
    // An older mapping without a usable UID is passed over.
    ASSERT_TRUE(
        pool()
            .exec("UPDATE message_mailboxes SET id = id + 1000 WHERE email = ? AND message_id = ?", user.address, id)
            .ok());
    // With a NULL uid this row names no message, so the fetch below can only succeed through the
    // INBOX mapping.
    ASSERT_TRUE(pool()
                    .exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'Gone', NULL)",
                          user.address, id)
                    .ok());

    WarmSessions sessions(connector());
    auto got = FetchMessageBody(pool(), sessions, user.address, user.password, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->HTML.find("<p>Hi"), std::string::npos);
    const store::Message m = stored(id);
    EXPECT_TRUE(m.BodyFetched);
    EXPECT_TRUE(m.HasAttachments);
    const auto first = parts(id);
    // Two rows: the GIF and the PDF. The link count is not pinned to a number, only compared after
    // the second fetch.
    EXPECT_EQ(first.first, 2);

    ASSERT_TRUE(FetchMessageBody(pool(), sessions, user.address, user.password, id));
    // Comparing the whole pair catches a duplicated part as well as a duplicated link row.
    EXPECT_EQ(parts(id), first);
}

TEST_F(FullFetchTest, EagerFetchStoresBodyPartsAndHeaderBlockAndRescores) {
    // Delivery order matters: the fetches below use the literal UIDs 1 for this message and 2 for
    // the next.
    qv::testing::deliverMessage(user.address, richMessage(user.address, "eager"), "INBOX");
    qv::testing::deliverMessage(user.address, "From: solo@example.org\r\nSubject: no body\r\nMessage-ID: <solo@x>\r\n",
                                "INBOX");
    ASSERT_TRUE(FullSync(pool(), progress, user.address, user.password, connector()));
    const int64_t id = idOf("<eager@example.org>");
    const int64_t solo = idOf("<solo@x>");
    ASSERT_GT(id, 0);
    ASSERT_GT(solo, 0);

    auto s = open();
    ASSERT_TRUE(s->examine("INBOX").ok());
    // Created after the sync, because the exact counts below are meant for the direct calls. The
    // test takes no result from those calls and judges them by log lines and stored rows.
    qv::testing::LogCapture logs;
    fetchFullMessage(pool(), user.address, *s, "INBOX", 1, id);
    const auto once = parts(id);
    fetchFullMessage(pool(), user.address, *s, "INBOX", 1, id);  // again: no second copy of the parts
    EXPECT_EQ(parts(id), once);
    fetchFullMessage(pool(), user.address, *s, "INBOX", 2, solo);
    // Runs after solo's own fetch, so the header check at the end also shows that an empty source
    // leaves the stored block in place.
    fetchFullMessage(pool(), user.address, *s, "INBOX", 99, solo);  // no such UID: logged only
    (void)s->logout();

    const store::Message m = stored(id);
    EXPECT_TRUE(m.BodyFetched);
    EXPECT_EQ(parts(id).first, 2);
    auto raw = store::GetRawHeaders(pool(), user.address, id);
    ASSERT_TRUE(raw);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(raw->rfind("From: Bob <bob@example.org>\r\n", 0), 0u);
    // The header's boundary="outer" lacks the leading dashes, so only a delimiter line from the
    // body could match here.
    EXPECT_EQ(raw->find("--outer"), std::string::npos);
    EXPECT_NE(raw->find("Content-Type: multipart/mixed"), std::string::npos);
    auto score = store::GetSpamScore(pool(), user.address, id);
    ASSERT_TRUE(score);
    // The outer result tells whether the query worked, the inner optional whether a score exists.
    EXPECT_TRUE(score->has_value());
    // Both calls for uid=1 log this line, the repeat included; solo's fetch has another id and uid
    // and is not counted.
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: fetchFullMessage cached message {} (uid=1)", user.address, id)), 2u);
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: fetchFullMessage empty source uid=99", user.address)), 1u);

    // A source without a blank line is its own header block.
    auto soloRaw = store::GetRawHeaders(pool(), user.address, solo);
    ASSERT_TRUE(soloRaw);
    EXPECT_NE(soloRaw->find("Subject: no body"), std::string::npos);
}

}  // namespace
}  // namespace qv::mail::sync::full_fetch_test
