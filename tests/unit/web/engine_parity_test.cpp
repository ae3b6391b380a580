// The same names, searches, orders and sign-ins give the same answers on SQLite and on MariaDB:
// this binary runs once on a temporary SQLite store and again on the MariaDB test server
// (qv_test_on_mariadb), with one table of cases and one expected answer per case.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/calendar/calendars.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "store/contacts.hpp"
#include "store/handle.hpp"
#include "store/notes/note_folders.hpp"
#include "support/store_db.hpp"
#include "util/time.hpp"
#include "web/auth_handlers.hpp"

namespace engine_parity_test {

using namespace qv;

constexpr const char* kOwner = "olga@example.test";

class EngineParity : public ::testing::Test {
protected:
    qv::testing::EngineDB store{"parity"};
    std::shared_ptr<config::Config> cfg = [] {
        auto c = std::make_shared<config::Config>();
        c->JWTSecret = "0123456789abcdef0123456789abcdef-test-secret";
        c->EncryptionKey = std::string(32, 'k');
        c->Origin = "http://localhost";
        return c;
    }();
    int accounts = 0;

    sql::Pool& db() { return *store.pool(); }

    // A fresh account of its own for each case, so the cases do not see each other's rows.
    std::string account() {
        const std::string email = "case" + std::to_string(++accounts) + "@example.test";
        EXPECT_TRUE(store::CreateUser(db(), email, "Case", "sealed", false).ok());
        return email;
    }

    // "created" or "taken" for each name in turn (note folders).
    std::string folders(const std::vector<std::string>& names) {
        const std::string a = account();
        std::string out;
        for (const auto& n : names) {
            auto id = store::CreateNoteFolder(db(), a, n, 0);
            out += std::string(out.empty() ? "" : " ") + (id                                      ? "created"
                                                          : store::IsFolderNameExists(id.error()) ? "taken"
                                                                                                  : id.error().message);
        }
        return out;
    }
    std::string calendars(const std::vector<std::string>& names) {
        const std::string a = account();
        std::string out;
        for (const auto& n : names) {
            auto id = store::CreateCalendar(db(), a, n, "#112233");
            out += std::string(out.empty() ? "" : " ") + (id ? "created" : "taken");
        }
        return out;
    }
    // "created" or "taken" (the unique-key refusal the contacts API answers 409) for each
    // address in turn.
    std::string contacts(const std::vector<std::string>& addresses) {
        const std::string a = account();
        std::string out;
        for (const auto& addr : addresses) {
            auto id = store::CreateContact(db(), a, addr, "", "", "", "");
            const bool duplicate = !id && (id.error().message.find("Duplicate") != std::string::npos ||
                                           id.error().message.find("UNIQUE constraint failed") != std::string::npos);
            out += std::string(out.empty() ? "" : " ") + (id ? "created" : duplicate ? "taken" : id.error().message);
        }
        return out;
    }
    // The addresses autocomplete offers for the text, among contacts given as {address, name}.
    std::string autocomplete(const std::vector<std::pair<std::string, std::string>>& book, const std::string& text) {
        const std::string a = account();
        for (const auto& [addr, name] : book) EXPECT_TRUE(store::CreateContact(db(), a, addr, name, "", "", "").ok());
        auto found = store::GetContactAutocomplete(db(), a, text, 10);
        EXPECT_TRUE(found.ok());
        std::string out;
        for (const auto& c : found.value_or(std::vector<store::Contact>{}))
            out += (out.empty() ? "" : "|") + c.ContactEmail;
        return out;
    }
    // The folder list's names, in its order.
    std::string folderOrder(const std::vector<std::string>& names) {
        const std::string a = account();
        for (const auto& n : names) EXPECT_TRUE(store::CreateNoteFolder(db(), a, n, 0).ok()) << n;
        auto list = store::GetNoteFolders(db(), a);
        EXPECT_TRUE(list.ok());
        std::string out;
        for (const auto& f : list.value_or(std::vector<store::NoteFolder>{})) out += (out.empty() ? "" : " ") + f.Name;
        return out;
    }
    // Which of the messages (by body) a search finds, newest first.
    std::string chatSearch(const std::vector<std::string>& bodies, const std::string& text) {
        const std::string a = account();
        auto channel = store::CreateChatChannel(db(), "c" + std::to_string(accounts), "c" + std::to_string(accounts),
                                                "", false, a);
        EXPECT_TRUE(channel.ok());
        for (const auto& b : bodies) {
            store::ChatMessage m;
            m.ConversationID = channel.value_or(0);
            m.SenderEmail = a;
            m.BodyMD = b;
            m.BodyHTML = "<p>" + b + "</p>";
            EXPECT_TRUE(store::InsertChatMessage(db(), m).ok());
        }
        auto found = store::SearchChatMessages(db(), a, text, 50);
        EXPECT_TRUE(found.ok());
        std::string out;
        for (const auto& m : found.value_or(std::vector<store::ChatMessage>{}))
            out += (out.empty() ? "" : "|") + m.BodyMD;
        return out;
    }
    // Signs in with each typed address in turn (the mail server accepts them all); the accounts
    // the replies name, and how many accounts exist afterwards.
    std::string signIns(const std::vector<std::string>& typed) {
        web::AuthDeps d;
        d.store = store.handle();
        d.cfg = cfg;
        d.clock = std::make_shared<FakeClock>(unixSeconds(1800000000));
        d.imapCheck = [](std::string_view, std::string_view) { return Status::Ok(); };
        web::AuthHandler auth(d);
        const auto before = store::GetAllUsers(db());
        std::string out;
        for (const auto& t : typed) {
            http::Request r = http::Request::make("POST", "/api/auth/login");
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(nlohmann::json{{"email", t}, {"password", "pw"}}.dump());
            http::ResponseWriter w;
            web::sendReply(w, *auth.Login(r));
            const auto reply = nlohmann::json::parse(w.body(), nullptr, false);
            out +=
                (out.empty() ? "" : " ") + (w.status() == 200 && reply.is_object() ? reply["email"].get<std::string>()
                                                                                   : std::to_string(w.status()));
        }
        const auto after = store::GetAllUsers(db());
        return out + " +" +
               std::to_string(after.value_or(std::vector<store::User>{}).size() -
                              before.value_or(std::vector<store::User>{}).size());
    }
};

TEST_F(EngineParity, NamesOrdersSearchesAndSignInsAnswerAlike) {
    struct Case {
        const char* name;
        std::function<std::string()> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Distinct texts are distinct names; letter case alone is not (the folders' rule).
        {"folder accents",
         [&] {
             return folders({"Resume", "Résumé"});
         },
         "created created"},
        {"folder sharp s",
         [&] {
             return folders({"Strasse", "Straße"});
         },
         "created created"},
        {"folder kana",
         [&] {
             return folders({"カナ", "かな"});
         },
         "created created"},
        {"folder emoji",
         [&] {
             return folders({"📁", "📂", "🎉"});
         },
         "created created created"},
        {"folder letter case",
         [&] {
             return folders({"Work", "WORK", "work"});
         },
         "created taken taken"},
        {"folder accented letter case",
         [&] {
             return folders({"Émile", "émile", "Emile"});
         },
         "created taken created"},
        {"calendar names",
         [&] {
             return calendars({"Resume", "Résumé", "Strasse", "Straße", "カナ", "かな", "😀", "😃"});
         },
         "created created created created created created created created"},
        {"calendar same name",
         [&] {
             return calendars({"Team", "Team"});
         },
         "created taken"},
        // Trailing spaces are part of a calendar's name (names are not trimmed).
        {"calendar trailing space",
         [&] {
             return calendars({"a", "a ", "a  ", "a "});
         },
         "created created created taken"},
        // A contact's address as typed: accents and trailing spaces make another contact.
        {"contact accents",
         [&] {
             return contacts({"rene@example.test", "rené@example.test", "rené@example.test"});
         },
         "created created taken"},
        // Letter case alone makes no other contact, on both.
        {"contact letter case",
         [&] {
             return contacts({"rené@example.test", "RENÉ@example.test", "Rene\u0301@example.test"});
         },
         "created taken taken"},
        {"contact trailing space",
         [&] {
             return contacts({"bob@example.test", "bob@example.test ", "bob@example.test "});
         },
         "created created taken"},
        // Autocomplete: letter case and accents aside, on both.
        {"autocomplete sets accents aside",
         [&] {
             return autocomplete({{"rene@example.test", "Rene"}, {"r2@example.test", "René"}}, "rene");
         },
         "rene@example.test|r2@example.test"},
        {"autocomplete accented",
         [&] {
             return autocomplete({{"rene@example.test", "Rene"}, {"r2@example.test", "René"}}, "René");
         },
         "rene@example.test|r2@example.test"},
        {"autocomplete accented address",
         [&] {
             return autocomplete({{"zoe@example.test", "Z"}, {"zoë@example.test", "Z"}}, "zoë");
         },
         "zoe@example.test|zoë@example.test"},
        {"autocomplete letter case",
         [&] {
             return autocomplete({{"rene@example.test", "Rene"}, {"r2@example.test", "René"}}, "RÉNE");
         },
         "rene@example.test|r2@example.test"},
        // The folder list: code point order, capitals first, on both.
        {"folder order",
         [&] {
             return folderOrder({"b", "Résumé", "a", "Resume", "Zed", "é", "かな", "Émile", "カナ"});
         },
         "Resume Résumé Zed a b Émile é かな カナ"},
        // Chat search: letter case aside, the text as typed.
        {"search ignores letter case",
         [&] {
             return chatSearch({"Cafe opens", "other"}, "CAFE");
         },
         "Cafe opens"},
        {"search keeps accents",
         [&] {
             return chatSearch({"café", "cafe"}, "cafe");
         },
         "cafe"},
        {"search accented letter case",
         [&] {
             return chatSearch({"CAFÉ", "cafe"}, "café");
         },
         "CAFÉ"},
        {"search sharp s",
         [&] {
             return chatSearch({"Straße", "Strasse"}, "strasse");
         },
         "Strasse"},
        {"search kana",
         [&] {
             return chatSearch({"かな", "カナ"}, "カナ");
         },
         "カナ"},
        {"search emoji",
         [&] {
             return chatSearch({"party 🎉", "party 😀"}, "🎉");
         },
         "party 🎉"},
        {"search wildcards literal",
         [&] {
             return chatSearch({"100% sure", "1000 sure"}, "100%");
         },
         "100% sure"},
        // One mailbox is one account whatever the letter case typed; it keeps its first form.
        {"sign-in letter case",
         [&] {
             return signIns({"alice@example.test", "ALICE@Example.Test", "Alice@EXAMPLE.test"});
         },
         "alice@example.test alice@example.test alice@example.test +1"},
        {"sign-in first form kept",
         [&] {
             return signIns({"Bob@Example.Test", "bob@example.test"});
         },
         "Bob@Example.Test Bob@Example.Test +1"},
        {"sign-in other addresses",
         [&] {
             return signIns({"carol@example.test", "carol2@example.test"});
         },
         "carol@example.test carol2@example.test +2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer(), c.expected) << c.name << (store.onMariaDB() ? " (MariaDB)" : " (SQLite)");
}

// A MariaDB database made before names compared as on SQLite is brought to it once; the rows
// stay. Each older form is a collation an earlier schema text gave the column.
TEST_F(EngineParity, OlderDatabasesGetExactNames) {
    if (store.onMariaDB()) {
        for (const char* older :
             {"ALTER TABLE note_folders MODIFY COLUMN name VARCHAR(128) COLLATE utf8mb4_unicode_ci NOT NULL",
              "ALTER TABLE calendars MODIFY COLUMN name VARCHAR(255) COLLATE utf8mb4_bin NOT NULL",
              "ALTER TABLE contacts MODIFY COLUMN contact_email VARCHAR(255) COLLATE utf8mb4_unicode_ci NOT NULL",
              "ALTER TABLE contacts MODIFY COLUMN contact_name VARCHAR(255) COLLATE utf8mb4_unicode_ci",
              "ALTER TABLE contacts MODIFY COLUMN company VARCHAR(255) COLLATE utf8mb4_unicode_ci"})
            ASSERT_TRUE(db().exec(older).ok()) << older;
    }
    const std::string a = account();
    ASSERT_TRUE(store::CreateNoteFolder(db(), a, "Resume", 0).ok());
    ASSERT_TRUE(store::CreateCalendar(db(), a, "Resume", "#112233").ok());
    ASSERT_TRUE(store::CreateCalendar(db(), a, "a", "#112233").ok());
    ASSERT_TRUE(store::CreateContact(db(), a, "rene@example.test", "Rene", "", "", "").ok());
    ASSERT_TRUE(sql::ExactNameCollation(db()).ok());
    ASSERT_TRUE(sql::ExactNameCollation(db()).ok()) << "a second run changes nothing";
    EXPECT_TRUE(store::CreateNoteFolder(db(), a, "Résumé", 0).ok());
    EXPECT_TRUE(store::CreateCalendar(db(), a, "Résumé", "#112233").ok());
    EXPECT_TRUE(store::CreateCalendar(db(), a, "a ", "#112233").ok());
    EXPECT_TRUE(store::CreateContact(db(), a, "rené@example.test", "René", "", "", "").ok());
    EXPECT_TRUE(store::CreateContact(db(), a, "rene@example.test ", "", "", "", "").ok());
    auto list = store::GetNoteFolders(db(), a);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "Resume");
    // Three contacts kept apart by accents and a trailing space; autocomplete sets accents aside.
    auto found = store::GetContactAutocomplete(db(), a, "René", 10);
    ASSERT_TRUE(found.ok());
    std::set<std::string> addresses;
    for (const auto& c : *found) addresses.insert(c.ContactEmail);
    EXPECT_EQ(addresses, (std::set<std::string>{"rene@example.test", "rene@example.test ", "rené@example.test"}));
}

}  // namespace engine_parity_test
