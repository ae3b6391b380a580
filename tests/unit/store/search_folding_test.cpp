// Searches and autocomplete set letter case and accents aside the same way on both engines:
// mail search (free words and the sender operator, before and after the substring index takes
// the messages in), notes search and contact autocomplete answer the same table of queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sql/search_index.hpp"
#include "store/contacts.hpp"
#include "store/mail/search_messages.hpp"
#include "store/notes/notes.hpp"
#include "unit/store/engine_store.hpp"
#include "util/search_fold.hpp"

namespace qv::store::search_folding_test {
namespace {

constexpr const char* kOwner = "fold@example.org";

// The texts each kind of record holds, and which of them every query must find.
const std::vector<std::string> kTexts = {"Résumé attached", "école du soir", "ÉCOLE NORMALE",
                                         "Ångström units",  "Ärger im Büro", "plain ascii"};

// The expected set is exact: an extra hit fails just as a missing one does, and an empty set means
// the query must find nothing.
struct FoldCase {
    std::string query;
    std::set<std::string> finds;
};

// The function-local static is built on the first call and then shared by later passes over the
// table.
const std::vector<FoldCase>& foldCases() {
    static const std::vector<FoldCase> cases = {
        {"resume", {"Résumé attached"}},
        {"RÉSUMÉ", {"Résumé attached"}},
        {"ecole", {"école du soir", "ÉCOLE NORMALE"}},
        {"école", {"école du soir", "ÉCOLE NORMALE"}},
        {"ÉCOLE", {"école du soir", "ÉCOLE NORMALE"}},
        {"angstrom", {"Ångström units"}},
        {"ärger", {"Ärger im Büro"}},
        {"buro", {"Ärger im Büro"}},
        {"nothing", {}},
    };
    return cases;
}

// Stores every text as a message, a note and a contact, so one table of expected results can be
// checked against each kind of search.
class SearchFolding : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(db().exec("INSERT INTO users (email) VALUES (?)", kOwner).ok());
        int n = 0;
        for (const std::string& t : kTexts) {
            ++n;
            // The sender's name carries the text too, for the operator the index narrows.
            auto r = db().exec(
                "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, cc_address, "
                "bcc_address, size, body_text) VALUES (?, ?, ?, ?, ?, '[]', '[]', '[]', 10, ?)",
                kOwner, "<" + std::to_string(n) + "@fold>", t, "s" + std::to_string(n) + "@example.org", t,
                "body of " + t);
            ASSERT_TRUE(r.ok()) << r.error().message;
            ASSERT_TRUE(
                db().exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", kOwner, r->lastInsertId).ok());
            ASSERT_TRUE(CreateNote(db(), kOwner, t, "note body").ok());
            auto c = CreateContact(db(), kOwner, "c" + std::to_string(n) + "@example.org", t, "", "", "");
            ASSERT_TRUE(c.ok()) << c.error().message;
        }
    }

    // Returns a set, so result order and repeated subjects do not matter. One page of 50 is ample
    // for six messages. A failed search is recorded and gives an empty set.
    std::set<std::string> mailSubjects(const std::string& query) {
        std::set<std::string> out;
        auto page = SearchMessages(db(), kOwner, query, 1, 50);
        EXPECT_TRUE(page.ok()) << query << ": " << page.error().message;
        if (page.ok())
            for (const auto& m : page->Items) out.insert(m.Subject);
        return out;
    }

    // The label tells the unindexed pass from the indexed one in failure messages. A failed notes
    // or contacts call leaves this function at once, skipping the remaining cases.
    void expectTable(const char* when) {
        for (const FoldCase& c : foldCases()) {
            EXPECT_EQ(mailSubjects(c.query), c.finds) << when << " mail: " << c.query;
            // The queries are single words, so the prefix applies to the whole query. It matches
            // through the sender's name, which holds the same text as the subject.
            EXPECT_EQ(mailSubjects("from:" + c.query), c.finds) << when << " from: " << c.query;
            std::set<std::string> notes;
            auto ns = GetNotes(db(), kOwner, "", c.query);
            ASSERT_TRUE(ns.ok()) << ns.error().message;
            for (const auto& n : *ns) notes.insert(n.Title);
            EXPECT_EQ(notes, c.finds) << "notes: " << c.query;
            std::set<std::string> contacts;
            // The limit of 20 is above the six contacts stored, so it cannot cut off an expected
            // match.
            auto cs = GetContactAutocomplete(db(), kOwner, c.query, 20);
            ASSERT_TRUE(cs.ok()) << cs.error().message;
            for (const auto& ct : *cs) contacts.insert(ct.ContactName);
            EXPECT_EQ(contacts, c.finds) << "contacts: " << c.query;
        }
    }
};

// Nothing has asked for indexing at this point, so the messages must be found without the index.
TEST_F(SearchFolding, TheTableFindsTheSameOnBothEngines) { expectTable("not yet indexed"); }

TEST_F(SearchFolding, TheSubstringIndexNarrowsWithoutLosingAccentedMessages) {
    // Takes in the messages SetUp inserted; the same table must then give the same answers,
    // showing that the index drops no accented match.
    ASSERT_TRUE(sql::indexPendingMessages(db()).ok());
    expectTable("indexed");
    // A subject changed after indexing is found by its new text.
    ASSERT_TRUE(db().exec("UPDATE messages SET subject = 'Café crème', from_name = 'Café crème' WHERE email = ? "
                          "AND subject = 'plain ascii'",
                          kOwner)
                    .ok());
    // Indexing is not called again after the update, so the new text has to be found without a
    // second explicit pass.
    EXPECT_EQ(mailSubjects("from:cafe"), (std::set<std::string>{"Café crème"}));
    EXPECT_EQ(mailSubjects("subject:CRÈME"), (std::set<std::string>{"Café crème"}));
}

TEST(SearchFold, FoldsCaseAndAccentsAndLeavesOtherTextAlone) {
    struct Row {
        const char* in;
        const char* out;
    };
    // The less obvious rows: one ß becomes two letters, a capital sigma at the end of a word
    // becomes σ and not the final form, and Ø and Ł are reduced although they have no accent that
    // could be split off. A combining accent after a plain e is dropped, Hangul stays whole, and
    // an invalid byte passes through unchanged.
    const Row rows[] = {
        {"Résumé", "resume"},  {"ÉCOLE", "ecole"},     {"Ångström", "angstrom"},
        {"Straße", "strasse"}, {"ΣΊΣΥΦΟΣ", "σισυφοσ"}, {"Øre Łódź", "ore lodz"},
        {"한국어", "한국어"},  {"e\xcc\x81", "e"},     {"bad \xff byte", "bad \xff byte"},
    };
    for (const Row& r : rows) EXPECT_EQ(text::searchFold(r.in), r.out) << r.in;
    // Only the searched text is folded here: "Ein ÄRGER" becomes "ein arger", which contains
    // "arger" but could never contain the unfolded "ärger".
    EXPECT_TRUE(text::searchFoldedContains("Ein ÄRGER", "arger"));
    EXPECT_FALSE(text::searchFoldedContains("Ein Ärger", "ärger"));  // the needle comes folded
}

}  // namespace
}  // namespace qv::store::search_folding_test
