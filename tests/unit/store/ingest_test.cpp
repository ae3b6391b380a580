/*
 * Checks how incoming mail is written to and looked up in the message store, running against a
 * database that the fixture fills with two accounts. A test inserts through the ingest functions,
 * then reads the raw columns back with stored() or flag(), so it sees what the table holds and not
 * what another store function makes of it. The second account shows that lookups and updates stay
 * within the account they are given. Message rows come first, because the flags row and the later
 * updates refer to the id that the insert returns. The character-cutting helper is tested alone,
 * without a database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/errors.hpp"
#include "store/mail/ingest.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace ingest_test {

using namespace qv::store;
using namespace qv::storetest;
using qv::Status;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

// Holds one row of messages as read back. The text and time columns are optional so that a test
// can tell SQL NULL (no value) from an empty string, a difference several tests depend on.
struct Stored {
    std::optional<std::string> messageID, threadID, inReplyTo, subject, fromAddress, fromName, to, cc, bcc, replyTo,
        bodyText, bodyHTML, rawHeaders;
    std::optional<qv::Time> date, internalDate;
    int64_t size = 0;
    // Both start as true, so an expectation of false passes only once the scan has really written
    // the column.
    bool hasAttachments = true, bodyFetched = true;
};

class IngestStore : public EngineStoreTest {
protected:
    void SetUp() override {
        addUser(db(), kAnn);
        addUser(db(), kBob);
    }
    // A missing row or a failed scan is recorded as a test failure, yet a Stored is still
    // returned, so the calling test runs on and reports its own mismatches too.
    Stored stored(int64_t id) {
        auto row = db().queryRow(
            "SELECT message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
            "bcc_address, reply_to, body_text, body_html, raw_headers, date, internal_date, size, has_attachments, "
            "body_fetched FROM messages WHERE id = ?",
            id);
        EXPECT_TRUE(row.ok()) << row.error().message;
        Stored s;
        if (!row) return s;
        // Scanning goes by position: these 18 targets must stay in the order of the 18 columns in
        // the SELECT above. Most neighbours are optional strings, so a swapped pair would still
        // scan without an error.
        Status st = row->scan(s.messageID, s.threadID, s.inReplyTo, s.subject, s.fromAddress, s.fromName, s.to, s.cc,
                              s.bcc, s.replyTo, s.bodyText, s.bodyHTML, s.rawHeaders, s.date, s.internalDate, s.size,
                              s.hasAttachments, s.bodyFetched);
        EXPECT_TRUE(st.ok()) << st.error().message;
        return s;
    }
    // Shortcut for tests that care about few columns: the thread id repeats the Message-ID, and
    // one date serves as both the header date and the internal date. A failed insert yields 0.
    int64_t insert(const std::string& email, const std::string& messageID, const std::string& subject,
                   const std::string& from, std::optional<qv::Time> date) {
        auto id = InsertMessage(db(), email, messageID, messageID, "", subject, from, "Sender", "[]", "[]", "", date,
                                100, date);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.value_or(0);
    }
    int64_t byMessageID(const std::string& email, const std::string& messageID) {
        auto id = GetMessageByEmailAndMessageID(db(), email, messageID);
        EXPECT_TRUE(id.ok()) << id.error().message;
        // An error becomes -1 because 0 is already the lookup's answer for "no such message"; a
        // broken query therefore can't pass a test that expects 0.
        return id.value_or(-1);
    }
    int64_t byDedupKey(const std::string& email, const std::string& from, const std::string& subject, qv::Time date) {
        auto id = GetMessageByDedupKey(db(), email, from, subject, date);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.value_or(-1);
    }
};

TEST_F(IngestStore, InsertStoresEveryColumnAsGiven) {
    // The two times differ, so a mix-up of date and internal_date would show.
    const qv::Time date = at(1), internal = at(2);
    auto id =
        InsertMessage(db(), kAnn, "<a@x>", "<t@x>", "<p@x>", "Hello", "s@x", "Sam", R"([{"name":"","address":"a@x"}])",
                      R"([{"name":"C","address":"c@x"}])", "r@x", date, 4321, internal);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_GT(*id, 0);
    Stored s = stored(*id);
    EXPECT_EQ(s.messageID, "<a@x>");
    EXPECT_EQ(s.threadID, "<t@x>");
    EXPECT_EQ(s.inReplyTo, "<p@x>");
    EXPECT_EQ(s.subject, "Hello");
    EXPECT_EQ(s.fromAddress, "s@x");
    EXPECT_EQ(s.fromName, "Sam");
    EXPECT_EQ(s.to, R"([{"name":"","address":"a@x"}])");
    EXPECT_EQ(s.cc, R"([{"name":"C","address":"c@x"}])");
    // InsertMessage takes no Bcc argument; the column still gets an empty JSON list and not NULL.
    EXPECT_EQ(s.bcc, "[]");
    EXPECT_EQ(s.replyTo, "r@x");
    EXPECT_EQ(s.date, date);
    EXPECT_EQ(s.internalDate, internal);
    EXPECT_EQ(s.size, 4321);
    // The insert has no parameters for the bodies and raw headers either. They stay NULL, and
    // body_fetched false marks the row as one whose body has yet to arrive.
    EXPECT_FALSE(s.bodyText || s.bodyHTML || s.rawHeaders);
    EXPECT_FALSE(s.hasAttachments);
    EXPECT_FALSE(s.bodyFetched);
}

TEST_F(IngestStore, EmptyHeaderTextsBecomeNullButAddressListsStayAsGiven) {
    // The Cc argument is the four-letter text "null", which must come back as that text and not
    // turn into SQL NULL.
    auto id = InsertMessage(db(), kAnn, "", "", "", "", "", "", "[]", "null", "", std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().message;
    Stored s = stored(*id);
    EXPECT_FALSE(s.messageID || s.threadID || s.inReplyTo || s.subject || s.fromAddress || s.fromName || s.replyTo);
    EXPECT_EQ(s.to, "[]");
    EXPECT_EQ(s.cc, "null");
    EXPECT_EQ(s.bcc, "[]");
    EXPECT_FALSE(s.date || s.internalDate);
}

TEST_F(IngestStore, OverlongHeadersAreCutAtCharacterBoundariesToTheirColumns) {
    // 1 + 600 + 3 = 604 characters, so the cut to 512 also loses the closing "@x>".
    const std::string longID = "<" + std::string(600, 'i') + "@x>";
    std::string longName;
    for (int i = 0; i < 300; ++i) longName += "\xC3\xA9";  // é: 300 characters, 600 bytes
    // With the three-byte sign added the subject has 65537 bytes. After 65534 bytes only one more
    // fits into 65535, so the whole character goes and no partial sequence is left behind.
    std::string longSubject(65534, 's');
    longSubject += "\xE2\x82\xAC";  // € would end past byte 65535
    auto id = InsertMessage(db(), kAnn, longID, longID, longID, longSubject, std::string(700, 'f'), longName, "[]",
                            "[]", longID, at(0), 1, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().message;
    Stored s = stored(*id);
    EXPECT_EQ(s.messageID, longID.substr(0, 512));
    EXPECT_EQ(s.threadID, longID.substr(0, 512));
    EXPECT_EQ(s.inReplyTo, longID.substr(0, 512));
    EXPECT_EQ(s.replyTo, longID.substr(0, 512));
    EXPECT_EQ(s.fromAddress, std::string(512, 'f'));
    // This column is limited by characters or bytes in a way that keeps 510 bytes, which is 255
    // whole two-byte characters; a cut at 512 bytes would have kept one more.
    EXPECT_EQ(s.fromName, longName.substr(0, 510));
    EXPECT_EQ(s.subject, std::string(65534, 's'));

    // The full headers still find the message they were cut for.
    EXPECT_EQ(byMessageID(kAnn, longID), *id);
}

TEST(CutToChars, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        size_t max;
        std::string want;
    };
    // A four-byte emoji counts as one character, and bytes that are not valid UTF-8 count as one
    // each, so the limit of 2 keeps both \xFF and \xFE. That literal is written in two pieces
    // because the letter a would otherwise be read as a further hex digit of the escape.
    for (const Case& c : {Case{"abc", 5, "abc"}, Case{"abc", 2, "ab"}, Case{"\xC3\xA9\xC3\xA9x", 2, "\xC3\xA9\xC3\xA9"},
                          Case{"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
                          Case{"\xFF\xFE"
                               "a",
                               2, "\xFF\xFE"},
                          Case{"", 3, ""}, Case{"abc", 0, ""}}) {
        EXPECT_EQ(cutToChars(c.in, c.max), c.want) << c.in;
    }
}

TEST_F(IngestStore, MessageIDLookupIsPerAccountAndZeroWhenAbsent) {
    const int64_t mine = insert(kAnn, "<same@x>", "s", "f@x", at(0));
    const int64_t bobs = insert(kBob, "<same@x>", "s", "f@x", at(0));
    EXPECT_EQ(byMessageID(kAnn, "<same@x>"), mine);
    EXPECT_EQ(byMessageID(kBob, "<same@x>"), bobs);
    EXPECT_EQ(byMessageID(kAnn, "<other@x>"), 0);
}

TEST_F(IngestStore, DedupKeyMatchesOnlyMessagesWithoutMessageID) {
    const int64_t plain = insert(kAnn, "", "Report", "f@x", at(5));
    // Sender, subject and minute of this message equal the "Other" case below, which must still
    // find nothing, since a message with a Message-ID is not matched by the fallback key.
    insert(kAnn, "<has@x>", "Other", "f@x", at(5));
    insert(kBob, "", "Bob's", "f@x", at(5));
    struct Case {
        std::string from, subject;
        int64_t minute;
        int64_t want;
    };
    for (const Case& c : {Case{"f@x", "Report", 5, plain}, Case{"f@x", "Report", 6, 0}, Case{"g@x", "Report", 5, 0},
                          Case{"f@x", "Other", 5, 0}, Case{"f@x", "Bob's", 5, 0}}) {
        EXPECT_EQ(byDedupKey(kAnn, c.from, c.subject, at(c.minute)), c.want) << c.from << " " << c.subject;
    }
}

TEST_F(IngestStore, DedupKeyNeverMatchesAStoredNull) {
    insert(kAnn, "", "", "f@x", at(5));  // subject stored as NULL
    // In SQL a comparison with NULL is not true, so searching for an empty subject misses the row
    // although it was inserted with one.
    EXPECT_EQ(byDedupKey(kAnn, "f@x", "", at(5)), 0);
}

TEST_F(IngestStore, FlagsRowIsInsertedOnceWithArchiveOff) {
    const int64_t id = insert(kAnn, "<f@x>", "s", "f@x", at(0));
    // The flags go in as read, starred, answered, forwarded, draft; alternating values reveal two
    // neighbours that were swapped.
    ASSERT_TRUE(InsertMessageFlags(db(), kAnn, id, true, false, true, false, true).ok());
    EXPECT_TRUE(flag(db(), id, "is_read"));
    EXPECT_FALSE(flag(db(), id, "is_starred"));
    EXPECT_TRUE(flag(db(), id, "is_answered"));
    EXPECT_FALSE(flag(db(), id, "is_forwarded"));
    EXPECT_TRUE(flag(db(), id, "is_draft"));
    EXPECT_FALSE(flag(db(), id, "is_archived"));

    // The second call passes other values on purpose: it has to fail as a duplicate and not
    // overwrite the first row.
    Status again = InsertMessageFlags(db(), kAnn, id, false, false, false, false, false);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(qv::sql::kDuplicate)) << again.error().message;
}

TEST_F(IngestStore, UpdateHeadersStoresEmptyAsEmptyAndStaysInTheAccount) {
    const int64_t id = insert(kAnn, "<h@x>", "Old", "f@x", at(0));
    // Unlike the insert, which turns an empty subject into NULL, the update stores "" itself.
    ASSERT_TRUE(UpdateMessageHeaders(db(), kAnn, id, "", "New Name").ok());
    Stored s = stored(id);
    EXPECT_EQ(s.subject, "");
    EXPECT_EQ(s.fromName, "New Name");

    // With the wrong account the update matches no row. That is still reported as success, so the
    // unchanged subject is the real check.
    ASSERT_TRUE(UpdateMessageHeaders(db(), kBob, id, "Hijack", "X").ok());
    EXPECT_EQ(stored(id).subject, "");
}

TEST_F(IngestStore, PullForwardSetsFlagsButNeverClearsThem) {
    const int64_t id = insert(kAnn, "<p@x>", "s", "f@x", at(0));
    ASSERT_TRUE(InsertMessageFlags(db(), kAnn, id, false, true, false, false, true).ok());
    // InsertMessageFlags has no archive argument, so the flag is set directly to see whether the
    // update leaves it alone.
    ASSERT_TRUE(db().exec("UPDATE message_flags SET is_archived = 1 WHERE message_id = ?", id).ok());

    ASSERT_TRUE(UpdateMessageFlagsPullForward(db(), kAnn, id, false, false, false, false).ok());
    EXPECT_FALSE(flag(db(), id, "is_read"));
    EXPECT_TRUE(flag(db(), id, "is_starred"));

    // Arguments are read, starred, answered, forwarded. False means "leave as it is": starred
    // keeps the true it had, while read and forwarded are raised.
    ASSERT_TRUE(UpdateMessageFlagsPullForward(db(), kAnn, id, true, false, false, true).ok());
    EXPECT_TRUE(flag(db(), id, "is_read"));
    EXPECT_TRUE(flag(db(), id, "is_starred"));
    EXPECT_FALSE(flag(db(), id, "is_answered"));
    EXPECT_TRUE(flag(db(), id, "is_forwarded"));
    EXPECT_TRUE(flag(db(), id, "is_draft"));
    EXPECT_TRUE(flag(db(), id, "is_archived"));

    // Of the four flags passed, answered is the one still false at this point, so it alone could
    // show a write that crossed into the other account.
    ASSERT_TRUE(UpdateMessageFlagsPullForward(db(), kBob, id, true, true, true, true).ok());
    EXPECT_FALSE(flag(db(), id, "is_answered"));
}

}  // namespace ingest_test
