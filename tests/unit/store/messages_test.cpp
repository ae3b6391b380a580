/*
 * Exercises the store functions for single messages, and the JSON made from what they read. Tests
 * seed a message for one account, change it through the store, then compare the record, its flags
 * and its label links. Bodies get the closest look: how they are cleaned before storing and how a
 * limit cuts them on reading. A second account shows that reads of a foreign message come back
 * empty and changes to it succeed without effect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail_seed.hpp"
#include "store/mail/messages.hpp"
#include "web/mail/mail_records_json.hpp"

namespace qv::storetest::messages_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Gives each test two accounts and the ids of three labels of ann: the system labels inbox and
// trash, and a label of her own named Work.
class MessageRecord : public MailStoreTest {
protected:
    void SetUp() override {
        addAccount(db(), ann);
        addAccount(db(), bob);
        // The system labels are looked up by slug, which requires that addAccount has already
        // created them.
        inbox = labelID(db(), ann, "inbox");
        trash = labelID(db(), ann, "trash");
        work = *store::CreateLabelForUser(db(), ann, "Work", "", std::nullopt);
    }
    // An empty result means that the account has no such message. A read error gives the same
    // result but also fails the test, so the two are not confused.
    std::optional<store::Message> get(int64_t id, const std::string& email = "ann@example.org") {
        auto m = store::GetMessage(db(), email, id);
        EXPECT_TRUE(m.ok()) << m.error().message;
        return m.ok() ? *m : std::nullopt;
    }
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
    int64_t inbox = 0, trash = 0, work = 0;
};

TEST_F(MessageRecord, ReadsTheRecordWithinTheAccount) {
    // Two forms of no address: To holds the JSON text null and Cc is a database NULL. Both read as
    // an empty string and go out as JSON null.
    const int64_t id = addMessage(db(), ann, SeedMessage().Subject("Hi").At(5).To("null").Cc(std::nullopt));
    auto m = get(id);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Subject, "Hi");
    EXPECT_EQ(m->FromAddress, "sender@example.org");
    EXPECT_EQ(m->InternalDate, at(5));
    // The message has an internal date but no date of its own; the JSON then shows the zero time
    // with Valid set to false instead of leaving the member out.
    EXPECT_FALSE(m->Date.has_value());
    EXPECT_EQ(m->ToAddress, "");
    EXPECT_EQ(m->CcAddress, "");
    EXPECT_FALSE(m->BodyFetched);
    EXPECT_EQ(m->BodyText, "");

    auto j = web::toJSON(*m);
    EXPECT_TRUE(j["to_address"].is_null());
    EXPECT_TRUE(j["cc_address"].is_null());
    EXPECT_EQ(j["date"].dump(), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
    // Without a row in spam_scores, the verdict members are missing altogether rather than null or
    // zero.
    EXPECT_FALSE(j.contains("spam_score"));
    EXPECT_FALSE(j.contains("is_spam"));
    EXPECT_FALSE(j.contains("spam_reasons"));
    EXPECT_FALSE(j.contains("labels"));

    // A message of another account and an id that does not exist give the same answer: no error
    // and no record.
    EXPECT_FALSE(get(id, bob).has_value());
    EXPECT_FALSE(get(999999).has_value());
}

TEST_F(MessageRecord, AddressListsAndVerdictGoOutAsStored) {
    const int64_t id = addMessage(db(), ann, SeedMessage().To(R"([{"name":"A <b>","address":"a@x"}])").Cc("[]"));
    // A score of 62 that is still not spam: the score and reasons go out, while is_spam is left
    // out because it is false.
    ASSERT_TRUE(db().exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 62, "
                          "FALSE, '[\"Suspicious sender\"]')",
                          ann, id)
                    .ok());
    auto m = get(id);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->SpamScore, 62);
    EXPECT_FALSE(m->IsSpam);
    EXPECT_EQ(m->SpamReasons, R"(["Suspicious sender"])");
    auto j = web::toJSON(*m);
    // Address lists are sent as real JSON arrays, with the markup characters in the name
    // unchanged.
    EXPECT_EQ(j["to_address"][0]["name"], "A <b>");
    EXPECT_EQ(j["cc_address"].dump(), "[]");
    EXPECT_EQ(j["spam_score"], 62);
    EXPECT_FALSE(j.contains("is_spam"));
    // Unlike the address lists, the reasons stay one string that holds JSON text.
    EXPECT_EQ(j["spam_reasons"], R"(["Suspicious sender"])");
    // Detail members follow the list members.
    std::vector<std::string> keys;
    // The position checks below need the members in the order they were added, so toJSON must
    // return an object that keeps that order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.back(), "spam_reasons");
    EXPECT_EQ(keys[keys.size() - 6], "body_text");
}

// A not-spam verdict (score 0, no reasons) goes out like no verdict at all.
TEST_F(MessageRecord, ZeroScoreAndEmptyReasonsAreLeftOut) {
    const int64_t id = addMessage(db(), ann, SeedMessage());
    ASSERT_TRUE(db().exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 0, "
                          "FALSE, '[]')",
                          ann, id)
                    .ok());
    auto m = get(id);
    ASSERT_TRUE(m.has_value());
    auto j = web::toJSON(*m);
    EXPECT_FALSE(j.contains("spam_score"));
    EXPECT_FALSE(j.contains("is_spam"));
    EXPECT_FALSE(j.contains("spam_reasons"));
    // The cast picks the toJSON for list items, which must leave out a zero score just as the full
    // record does.
    EXPECT_FALSE(web::toJSON(static_cast<const store::MessageListItem&>(*m)).contains("spam_score"));
}

TEST_F(MessageRecord, BodiesHeadersAndFlags) {
    const int64_t id = addMessage(db(), ann, SeedMessage().Read());
    // Storing two empty bodies still sets BodyFetched, which tells a message known to be empty
    // from one whose body was never fetched.
    ASSERT_TRUE(store::SetMessageBody(db(), ann, id, "", "").ok());
    EXPECT_TRUE(get(id)->BodyFetched);

    // Headers that were never stored read as an empty string with an ok status, and so do those of
    // a message of another account further down.
    auto none = store::GetRawHeaders(db(), ann, id);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
    ASSERT_TRUE(store::SetRawHeaders(db(), ann, id, "Subject: x\r\n").ok());
    EXPECT_EQ(*store::GetRawHeaders(db(), ann, id), "Subject: x\r\n");
    EXPECT_EQ(*store::GetRawHeaders(db(), bob, id), "");

    // The message was seeded as read, so a change to unread can be seen.
    ASSERT_TRUE(store::MarkMessageRead(db(), ann, id, false).ok());
    EXPECT_FALSE(flag(db(), id, "is_read"));
    ASSERT_TRUE(store::ToggleMessageStarred(db(), ann, id, true).ok());
    EXPECT_TRUE(flag(db(), id, "is_starred"));

    // Another account's changes are silent no-ops.
    ASSERT_TRUE(store::MarkMessageRead(db(), bob, id, true).ok());
    ASSERT_TRUE(store::SetMessageBody(db(), bob, id, "stolen", "").ok());
    EXPECT_FALSE(flag(db(), id, "is_read"));
    // The body stored for ann was empty and must still be, although the call made for bob reported
    // success.
    EXPECT_EQ(get(id)->BodyText, "");
}

// A body limit reads only the first part of each body, in whole characters, and says so.
TEST_F(MessageRecord, BodyLimitReadsTheFirstPartInWholeCharacters) {
    struct Case {
        const char* name;
        std::string text, html;
        size_t limit;
        std::string wantText, wantHTML;
        bool cut;
    };
    // Ten characters of two bytes each. A limit of 7 falls inside the fourth one, so the result is
    // the first three, 6 bytes, and counts as cut.
    std::string umlauts;
    for (int i = 0; i < 10; ++i) umlauts += "\xC3\xA4";
    // The limit counts bytes and applies to each body by itself: a long text is cut while a short
    // HTML part beside it stays whole. Exactly 8 bytes under a limit of 8 is not a cut.
    const Case cases[] = {
        {"both within", "short", "<p>x</p>", 8, "short", "<p>x</p>", false},
        {"exactly at the limit", "12345678", "", 8, "12345678", "", false},
        {"text over", "123456789", "<p>x</p>", 8, "12345678", "<p>x</p>", true},
        {"html over", "", "<p>123456</p>", 8, "", "<p>12345", true},
        {"two-byte characters", umlauts, "", 7, umlauts.substr(0, 6), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = addMessage(db(), ann, SeedMessage());
        ASSERT_TRUE(store::SetMessageBody(db(), ann, id, c.text, c.html).ok());
        auto m = store::GetMessage(db(), ann, id, c.limit);
        ASSERT_TRUE(m.ok() && *m);
        EXPECT_EQ((*m)->BodyText, c.wantText);
        EXPECT_EQ((*m)->BodyHTML, c.wantHTML);
        EXPECT_EQ((*m)->BodyCut, c.cut);
        // The JSON member is present only when something was cut.
        EXPECT_EQ(web::toJSON(**m).contains("body_truncated"), c.cut);
        EXPECT_EQ(get(id)->BodyText, c.text);  // without a limit, all of it
    }
}

// Bodies are kept as valid UTF-8 without NULs, the same on both engines, so that what a fetch
// shows is what every later read gives (SQLite ended a text at its first NUL; MariaDB refused
// bytes that are not UTF-8 and the body was then never kept).
TEST_F(MessageRecord, OddBodiesAreKeptAsTheyAreShown) {
    // The replacement character U+FFFD in UTF-8, three bytes long.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string body, kept;
    };
    // NULs are dropped, while bytes that are not UTF-8 become a replacement mark. A run of 100
    // stray bytes gives one mark, and two separate bad letters give two. Bodies with a NUL inside
    // are built with an explicit length, since a plain literal would end there.
    const Case cases[] = {
        {"text",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80\r\n"},
        {"only NULs", std::string(100, '\0'), ""},
        {"a NUL inside", std::string("Hello\0World", 11), "HelloWorld"},
        {"a run of stray bytes", "Hi " + std::string(100, '\x80') + "!", "Hi " + fffd + "!"},
        {"Latin-1", "caf\xE9 cr\xE8me", "caf" + fffd + " cr" + fffd + "me"},
        {"a cut sequence and a NUL", std::string("a\xC3\0b", 4), "a" + fffd + "b"},
        {"an overlong form", "x\xC0\xAFy", "x" + fffd + "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A body is storable as it is exactly when cleaning would change nothing, so the two
        // functions must agree for every case.
        EXPECT_EQ(store::IsStorableBody(c.body), c.body == c.kept);
        EXPECT_EQ(store::StorableBody(c.body), c.kept);
        const int64_t id = addMessage(db(), ann, SeedMessage());
        // The same bytes go into the HTML part between tags, to show that both bodies are cleaned
        // and the text around the odd bytes survives.
        ASSERT_TRUE(store::SetMessageBody(db(), ann, id, c.body, "<p>" + c.body + "</p>").ok());
        auto m = get(id);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->BodyText, c.kept);
        EXPECT_EQ(m->BodyHTML, "<p>" + c.kept + "</p>");
        // The 100 stray bytes would exceed a limit of 64, but the kept form has only 7 bytes. The
        // limit thus works on the cleaned text.
        auto shown = store::GetMessage(db(), ann, id, 64);
        ASSERT_TRUE(shown.ok() && *shown);
        EXPECT_EQ((*shown)->BodyText, c.kept);
    }
}

// Archiving sets the flag and removes the inbox link, and touches no other label.
TEST_F(MessageRecord, ArchiveKeepsOtherLabels) {
    const int64_t id = addMessage(db(), ann);
    link(db(), ann, id, inbox);
    link(db(), ann, id, work);
    ASSERT_TRUE(store::ArchiveMessage(db(), ann, id).ok());
    EXPECT_TRUE(flag(db(), id, "is_archived"));
    EXPECT_THAT(linksOf(db(), id), ElementsAre(work));
}

TEST_F(MessageRecord, MoveToTrash) {
    const int64_t id = addMessage(db(), ann);
    link(db(), ann, id, inbox);
    link(db(), ann, id, work);
    ASSERT_TRUE(store::DeleteMessage(db(), ann, id).ok());
    // The second call must succeed without adding another trash link; the matcher below would fail
    // on a duplicate.
    ASSERT_TRUE(store::DeleteMessage(db(), ann, id).ok());
    EXPECT_THAT(linksOf(db(), id), UnorderedElementsAre(work, trash));
    EXPECT_FALSE(flag(db(), id, "is_archived"));
}

// If there is no trash label to move to, the inbox link has to stay, or the message would end up
// without any label.
TEST_F(MessageRecord, MoveToTrashWithoutTrashLabelChangesNothing) {
    ASSERT_TRUE(db().exec("DELETE FROM labels WHERE email = ? AND slug = 'trash'", ann).ok());
    const int64_t id = addMessage(db(), ann);
    link(db(), ann, id, inbox);
    ASSERT_TRUE(store::DeleteMessage(db(), ann, id).ok());
    EXPECT_THAT(linksOf(db(), id), ElementsAre(inbox));
}

TEST_F(MessageRecord, AnotherAccountsMessageIsNeverLinked) {
    const int64_t bobs = addMessage(db(), bob);
    const int64_t bobsInbox = labelID(db(), bob, "inbox");
    link(db(), bob, bobs, bobsInbox);
    ASSERT_TRUE(store::DeleteMessage(db(), ann, bobs).ok());
    // Both calls report success for a message that ann does not own, so only the unchanged links
    // and flag show that nothing happened.
    ASSERT_TRUE(store::ArchiveMessage(db(), ann, bobs).ok());
    EXPECT_THAT(linksOf(db(), bobs), ElementsAre(bobsInbox));
    EXPECT_FALSE(flag(db(), bobs, "is_archived"));
}

}  // namespace
}  // namespace qv::storetest::messages_test
