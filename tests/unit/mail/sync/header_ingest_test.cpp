/*
 * Runs processMessageHeaders against a test store and checks the rows, labels, mailbox mappings
 * and spam scores it leaves behind. The fixture sets up one account with its system labels,
 * fetched() builds the server's message, ingest() passes it through, and the other helpers read
 * the store back. Most cases ingest twice, and the order matters: the first call stores the
 * message and yields its ID, while the second must recognise it. A recognised message comes back
 * as not new, so later checks go through the first outcome's ID. The last cases cover a failing
 * insert and several threads ingesting the same messages.
 */
#include "mail/sync/header_ingest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "sql/batch.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"

namespace qv::mail::sync::header_ingest_test {
namespace {

const std::string kAnn = "ann@example.org";

// Sender, recipients and both dates are fixed, so two messages without a Message-ID match as soon
// as their subjects are equal. Ann is among the recipients, so by default a message counts as
// addressed to the account itself.
imap::FetchedMessage fetched(uint32_t uid, std::string messageID, std::string subject,
                             std::vector<std::string> flags = {}) {
    imap::FetchedMessage m;
    m.uid = uid;
    m.hasEnvelope = true;
    m.envelope.messageID = std::move(messageID);
    m.envelope.subject = std::move(subject);
    // The envelope date lies 100 seconds before the internal date below, so a test can tell which
    // of the two was stored.
    m.envelope.date = unixSeconds(1700000000);
    m.envelope.from = {{"Bob", "bob", "example.net"}};
    m.envelope.to = {{"Ann", "ann", "example.org"}, {"", "carl", "example.com"}};
    m.envelope.cc = {{"", "dora", "example.com"}};
    m.envelope.replyTo = {{"", "replies", "example.net"}};
    m.envelope.inReplyTo = "<parent@example.net>";
    m.flags = std::move(flags);
    m.size = 1234;
    m.internalDate = unixSeconds(1700000100);
    return m;
}

class HeaderIngestTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no case starts without its
    // account and system labels.
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(pool(), kAnn, "Ann", "sealed", false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(pool(), kAnn).ok());
    }
    sql::Pool& pool() { return *db.pool(); }

    // A failed call is recorded and gives a default outcome, so the test goes on without
    // dereferencing an error.
    IngestOutcome ingest(std::string_view mailbox, const imap::FetchedMessage& m) {
        auto r = processMessageHeaders(pool(), kAnn, mailbox, &m);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : IngestOutcome{};
    }
    // The result wraps an optional: the first check covers a failed query, the second a missing
    // row. Either one fails the test and gives a default message.
    store::Message stored(int64_t id) {
        auto m = store::GetMessage(pool(), kAnn, id);
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : store::Message{};
    }
    // Labels are looked up by slug, not by display name: the filter test creates "Reports" and
    // asks for "reports".
    bool hasLabel(int64_t id, std::string_view slug) {
        auto [has, st] = store::HasLabel(pool(), kAnn, id, slug);
        EXPECT_TRUE(st.ok());
        return has;
    }
    // A failed query or unreadable column gives -1, which cannot pass for an expected count of 0.
    int64_t messageCount() {
        auto row = pool().queryRow("SELECT COUNT(*) FROM messages WHERE email = ?", kAnn);
        return row ? row->int64(0).value_or(-1) : -1;
    }
    // Mappings come oldest first, so index 0 is the mailbox of the first ingest and index 1 the
    // one added after it.
    std::vector<store::MessageMailbox> mappings(int64_t id) {
        auto m = store::GetMessageMailboxesOrdered(pool(), kAnn, id);
        EXPECT_TRUE(m);
        return m ? *m : std::vector<store::MessageMailbox>{};
    }

    // gtest builds a new fixture object for each test, so each one starts with its own StoreDB.
    qv::testing::StoreDB db;
};

TEST_F(HeaderIngestTest, NewMessageStoresRowFlagsLabelAndMapping) {
    // The four system flags each set one boolean on the row. The keyword "custom" must neither
    // fail the ingest nor set the forwarded or archived flag.
    const auto m = fetched(7, "<a@example.net>", "Hello", {"\\Seen", "\\Flagged", "\\Answered", "\\Draft", "custom"});
    const IngestOutcome got = ingest("INBOX", m);
    ASSERT_TRUE(got.New);
    ASSERT_GT(got.ID, 0);

    const store::Message s = stored(got.ID);
    EXPECT_EQ(s.MessageID, "<a@example.net>");
    // In-Reply-To names a parent that is not in the store, and the thread ID is the message's own
    // Message-ID.
    EXPECT_EQ(s.ThreadID, "<a@example.net>");
    EXPECT_EQ(s.InReplyTo, "<parent@example.net>");
    EXPECT_EQ(s.Subject, "Hello");
    EXPECT_EQ(s.FromAddress, "bob@example.net");
    EXPECT_EQ(s.FromName, "Bob");
    // To and Cc are stored as JSON arrays in envelope order, with an empty name kept as "". Sender
    // and Reply-To are stored as bare addresses.
    EXPECT_EQ(s.ToAddress, R"([{"name":"Ann","address":"ann@example.org"},{"name":"","address":"carl@example.com"}])");
    EXPECT_EQ(s.CcAddress, R"([{"name":"","address":"dora@example.com"}])");
    EXPECT_EQ(s.ReplyTo, "replies@example.net");
    EXPECT_EQ(s.Date, unixSeconds(1700000000));
    EXPECT_EQ(s.InternalDate, unixSeconds(1700000100));
    EXPECT_EQ(s.Size, 1234);
    EXPECT_TRUE(s.IsRead);
    EXPECT_TRUE(s.IsStarred);
    EXPECT_TRUE(s.IsAnswered);
    EXPECT_TRUE(s.IsDraft);
    EXPECT_FALSE(s.IsForwarded);
    EXPECT_FALSE(s.IsArchived);
    EXPECT_FALSE(s.BodyFetched);
    EXPECT_TRUE(hasLabel(got.ID, "inbox"));
    const auto maps = mappings(got.ID);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].Mailbox, "INBOX");
    EXPECT_EQ(maps[0].UID, 7);
    auto [cur, st] = store::IsMessageMailboxCurrent(pool(), kAnn, got.ID, "INBOX");
    EXPECT_TRUE(cur);
    // The spam step ran for the new message.
    auto score = store::GetSpamScore(pool(), kAnn, got.ID);
    ASSERT_TRUE(score);
    EXPECT_TRUE(score->has_value());
}

TEST_F(HeaderIngestTest, NoMessageStoresNothing) {
    // A null message is not an error: the call succeeds with ID 0 and New false.
    auto r = processMessageHeaders(pool(), kAnn, "INBOX", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ID, 0);
    EXPECT_FALSE(r->New);
    EXPECT_EQ(messageCount(), 0);
}

TEST_F(HeaderIngestTest, EmptyEnvelopeValuesAndZeroDate) {
    // The envelope is left untouched, so sender, subject, Message-ID and recipients are all empty.
    imap::FetchedMessage m;
    m.uid = 3;
    m.internalDate = unixSeconds(1600000000);
    const IngestOutcome got = ingest("INBOX", m);
    ASSERT_TRUE(got.New);
    const store::Message s = stored(got.ID);
    EXPECT_EQ(s.ToAddress, "[]");
    EXPECT_EQ(s.CcAddress, "[]");
    EXPECT_EQ(s.Date, unixSeconds(1600000000));  // the zero envelope date falls back to INTERNALDATE
    // SQL is asked directly because it tells NULL from an empty string. Empty single values become
    // NULL, while the empty recipient lists above become "[]".
    auto nulls = pool().queryRow(
        "SELECT message_id IS NULL, subject IS NULL, from_address IS NULL, reply_to IS NULL FROM messages WHERE id = ?",
        got.ID);
    ASSERT_TRUE(nulls);
    // An unreadable column counts as 0 and so fails too; the streamed index names the column.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(nulls->int64(i).value_or(0), 1) << i;
}

// Being recognised adds the second mapping and that mailbox's label, and also refreshes subject,
// sender and read flag on the existing row. No second row appears.
TEST_F(HeaderIngestTest, SameMessageIDInAnotherMailboxGainsOnlyTheMapping) {
    // Ties the mailbox Archive to the slug "archive", which the label check after the second
    // ingest relies on.
    ASSERT_TRUE(store::EnsureMailboxLabel(pool(), kAnn, "Archive", "archive", "").ok());
    const IngestOutcome first = ingest("INBOX", fetched(1, "<same@x>", "Old subject"));
    ASSERT_TRUE(first.New);

    // Another sender, subject and date: the Message-ID alone recognises it.
    auto again = fetched(40, "<same@x>", "New subject", {"\\Seen"});
    again.envelope.from = {{"Someone Else", "else", "example.com"}};
    again.envelope.date = unixSeconds(1500000000);
    const IngestOutcome second = ingest("Archive", again);
    EXPECT_FALSE(second.New);
    // The outcome does not carry the known message's ID; 0 only says that nothing new was stored.
    EXPECT_EQ(second.ID, 0);
    EXPECT_EQ(messageCount(), 1);

    const auto maps = mappings(first.ID);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].Mailbox, "Archive");
    EXPECT_EQ(maps[1].UID, 40);
    EXPECT_TRUE(hasLabel(first.ID, "archive"));
    const store::Message s = stored(first.ID);
    EXPECT_EQ(s.Subject, "New subject");
    EXPECT_EQ(s.FromName, "Someone Else");
    EXPECT_TRUE(s.IsRead);

    // Unseen on the server later: the stored read flag stays.
    ingest("Archive", fetched(40, "<same@x>", "New subject"));
    EXPECT_TRUE(stored(first.ID).IsRead);
}

TEST_F(HeaderIngestTest, WithoutMessageIDRecognisedBySenderSubjectAndDate) {
    // The key here is sender, subject and date. fetched() fixes the first and last, so "Invoice"
    // alone makes the next message match although its mailbox and UID differ.
    const IngestOutcome first = ingest("INBOX", fetched(1, "", "Invoice"));
    ASSERT_TRUE(first.New);
    EXPECT_FALSE(ingest("Archive", fetched(9, "", "Invoice")).New);
    EXPECT_EQ(messageCount(), 1);
    EXPECT_EQ(mappings(first.ID).size(), 2u);

    // Without a subject there is no key: every fetch stores a new message, but for the one
    // already current at the same mailbox and UID.
    EXPECT_TRUE(ingest("INBOX", fetched(2, "", "")).New);
    EXPECT_TRUE(ingest("INBOX", fetched(3, "", "")).New);
    EXPECT_FALSE(ingest("INBOX", fetched(3, "", "")).New);
    // The three rows are the invoice and the subjectless messages at UID 2 and UID 3; the repeat
    // at UID 3 added none.
    EXPECT_EQ(messageCount(), 3);
}

// A message stored at a mailbox's UID by another writer meanwhile (another node's loop) is that
// message: ingest of the same place never stores a second one, whatever its headers say.
TEST_F(HeaderIngestTest, APlaceAlreadyCurrentIsTheMessageStoredThere) {
    const IngestOutcome first = ingest("INBOX", fetched(5, "<one@x>", "One"));
    ASSERT_TRUE(first.New);
    // Message-ID and subject both differ from the stored message, so only the mailbox and UID can
    // identify it.
    const IngestOutcome again = ingest("INBOX", fetched(5, "<other@x>", "Other"));
    EXPECT_FALSE(again.New);
    EXPECT_EQ(messageCount(), 1);
    EXPECT_EQ(mappings(first.ID).size(), 1u);
}

// In a batch the store is asked once whether the account has messages without a Message-ID;
// the batch's own such messages count from the moment they are stored.
TEST_F(HeaderIngestTest, ABatchRecognisesMessagesWithoutMessageIDsItStoredItself) {
    sql::BatchScope batch(pool());
    ASSERT_TRUE(batch.ok());
    // One IngestReads serves every call in the batch, so what an earlier call learned or stored is
    // known to the later ones.
    IngestReads reads;
    reads.inTransaction = true;
    auto run = [&](std::string_view mailbox, const imap::FetchedMessage& m) {
        auto r = processMessageHeaders(pool(), kAnn, mailbox, &m, &reads);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : IngestOutcome{};
    };
    EXPECT_TRUE(run("INBOX", fetched(1, "<plain@x>", "Plain")).New);  // none without an id yet
    // The first message left the batch with no message lacking a Message-ID. Storing this one has
    // to change that remembered answer, or the Archive copy below would be stored as a second
    // invoice.
    const IngestOutcome invoice = run("INBOX", fetched(2, "", "Invoice"));
    ASSERT_TRUE(invoice.New);
    EXPECT_FALSE(run("Archive", fetched(9, "", "Invoice")).New);
    // A message with a Message-ID is matched by the key against one stored without.
    EXPECT_FALSE(run("Sent", fetched(4, "<invoice@x>", "Invoice")).New);
    ASSERT_TRUE(batch.commit().ok());
    // Four calls leave two rows, "Plain" and "Invoice". The invoice holds three mappings: INBOX,
    // Archive and Sent.
    EXPECT_EQ(messageCount(), 2);
    EXPECT_EQ(mappings(invoice.ID).size(), 3u);
}

// Each case stores a message through its first mailbox and then ingests the same message from
// INBOX. The inbox label is expected unless the message is archived, is current in Archive or
// Junk, or was sent only to others.
TEST_F(HeaderIngestTest, KnownMessageNewlySeenInInboxGetsTheInboxLabelOnlyWhenNothingHoldsItBack) {
    struct Case {
        std::string name;
        std::string firstMailbox;
        std::vector<imap::Address> to;
        bool archive;
        bool wantInbox;
    };
    // "sent to self" spells the address as ANN at Example.org, so the comparison with the
    // account's address must ignore letter case.
    const std::vector<Case> cases = {
        {"plain", "Work", {{"", "ann", "example.org"}}, false, true},
        {"archived", "Work", {{"", "ann", "example.org"}}, true, false},
        {"current in Archive", "Archive", {{"", "ann", "example.org"}}, false, false},
        {"sent to others", "Sent", {{"", "carl", "example.com"}}, false, false},
        {"sent to self", "Sent", {{"Ann", "ANN", "Example.org"}}, false, true},
        {"current in Junk", "Junk", {{"", "ann", "example.org"}}, false, false},
    };
    uint32_t uid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        // Each case gets its own Message-ID from the counter, such as <101@x> for the first, so it
        // cannot be taken for the message of an earlier case.
        auto m = fetched(uid, "<" + std::to_string(uid) + "@x>", "S");
        m.envelope.to = c.to;
        const IngestOutcome first = ingest(c.firstMailbox, m);
        ASSERT_TRUE(first.New);
        // The spam step may have moved it; only the inbox rule is under test here.
        ASSERT_TRUE(pool().exec("DELETE FROM message_labels WHERE message_id = ?", first.ID).ok());
        // Archiving happens between the two ingests, because the second one must see the flag on
        // the stored row.
        if (c.archive) {
            ASSERT_TRUE(store::SetMessageArchived(pool(), kAnn, first.ID, true).ok());
        }
        EXPECT_FALSE(ingest("INBOX", m).New);
        EXPECT_EQ(hasLabel(first.ID, "inbox"), c.wantInbox);
    }
}

TEST_F(HeaderIngestTest, ARemovedLabelIsNotLinkedAgainByLaterPasses) {
    const IngestOutcome first = ingest("INBOX", fetched(5, "<r@x>", "S"));
    auto inbox = store::InboxLabelID(pool(), kAnn);
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(store::RemoveMessageLabel(pool(), kAnn, first.ID, *inbox).ok());
    // The message is already mapped at INBOX UID 5, so this pass finds nothing newly seen there.
    // Linking the label on every pass would undo a removal made by the user.
    ingest("INBOX", fetched(5, "<r@x>", "S"));
    EXPECT_FALSE(hasLabel(first.ID, "inbox"));
}

TEST_F(HeaderIngestTest, TrashFoldersGetTheTrashLabel) {
    // The subfolder has a label of its own, so a message in it must carry both that label and the
    // general trash label.
    ASSERT_TRUE(store::EnsureMailboxLabel(pool(), kAnn, "Trash/2019", "trash-2019", "trash").ok());
    const IngestOutcome a = ingest("Trash", fetched(1, "<t1@x>", "S"));
    EXPECT_TRUE(hasLabel(a.ID, "trash"));
    const IngestOutcome b = ingest("Trash/2019", fetched(1, "<t2@x>", "S"));
    EXPECT_TRUE(hasLabel(b.ID, "trash-2019"));
    EXPECT_TRUE(hasLabel(b.ID, "trash"));
    // "Deleted Items" does not count as a trash folder here. UID 1 can recur in all three
    // mailboxes because a UID identifies a message only within its mailbox.
    const IngestOutcome c = ingest("Deleted Items", fetched(1, "<t3@x>", "S"));
    EXPECT_FALSE(hasLabel(c.ID, "trash"));
}

TEST_F(HeaderIngestTest, FiltersRunForNewMessagesOutsideSentSpamTrashAndDrafts) {
    ASSERT_TRUE(store::CreateFilter(pool(), kAnn, "tag", true,
                                    R"([{"field":"subject","operator":"contains","value":"report"}])",
                                    R"([{"type":"label","value":"Reports"}])", 0)
                    .ok());
    const IngestOutcome inbox = ingest("INBOX", fetched(1, "<f1@x>", "Weekly report"));
    EXPECT_TRUE(hasLabel(inbox.ID, "reports"));
    for (const char* mailbox : {"Sent", "Sent Items", "Drafts", "Trash", "Junk"}) {
        // The mailbox name goes into the Message-ID so that each message is new. A recognised one
        // would skip the filters anyway and prove nothing about the mailbox.
        const IngestOutcome o = ingest(mailbox, fetched(2, std::string("<f-") + mailbox + "@x>", "Weekly report"));
        EXPECT_FALSE(hasLabel(o.ID, "reports")) << mailbox;
        auto score = store::GetSpamScore(pool(), kAnn, o.ID);
        ASSERT_TRUE(score);
        EXPECT_TRUE(score->has_value()) << mailbox << ": the spam step runs everywhere";
    }
    // A known message does not run the filters again.
    ASSERT_TRUE(pool().exec("DELETE FROM message_labels WHERE message_id = ?", inbox.ID).ok());
    ingest("Work", fetched(3, "<f1@x>", "Weekly report"));
    EXPECT_FALSE(hasLabel(inbox.ID, "reports"));
}

TEST_F(HeaderIngestTest, AFailedInsertIsReportedAndStoresNothing) {
    // The trigger aborts any insert with this subject, which makes the message insert fail inside
    // an otherwise working store.
    ASSERT_TRUE(pool()
                    .exec("CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.subject = 'poison' "
                          "BEGIN SELECT RAISE(ABORT, 'poisoned'); END")
                    .ok());
    const auto m = fetched(1, "<p@x>", "poison");
    auto r = processMessageHeaders(pool(), kAnn, "INBOX", &m);
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix: the error must begin with the name of the step
    // that failed.
    EXPECT_EQ(r.error().message.rfind("insertMessage: ", 0), 0u) << r.error().message;
    EXPECT_EQ(messageCount(), 0);
}

// Two threads race for the same places in INBOX, and a third brings the same Message-IDs through
// Archive. The 180 calls must leave 60 rows.
TEST_F(HeaderIngestTest, ConcurrentIngestOfOneAccountStoresEachMessageOnce) {
    std::vector<imap::FetchedMessage> msgs;
    for (uint32_t i = 1; i <= 60; ++i) msgs.push_back(fetched(i, "<c" + std::to_string(i) + "@x>", "S"));
    auto run = [&](std::string mailbox) {
        // Single results are dropped because which thread stores a message first is not fixed;
        // only the final count is.
        for (const auto& m : msgs) (void)processMessageHeaders(pool(), kAnn, mailbox, &m);
    };
    { std::jthread a(run, "INBOX"), b(run, "INBOX"), c(run, "Archive"); }
    // The threads have been joined at the end of the block above, so no ingest is still running
    // when the rows are counted.
    EXPECT_EQ(messageCount(), 60);
}

}  // namespace
}  // namespace qv::mail::sync::header_ingest_test
