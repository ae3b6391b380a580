// The address book's page and operations against a real store (SQLite, or MariaDB when
// registered by qv_test_on_mariadb): the page number rule, the list fragment, the fixed
// refusals, duplicates known on both engines, slugs, and changes confined to the caller's own rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "web/contacts_handlers.hpp"

namespace qv::web::contacts_tests {
namespace {

using nlohmann::json;
// The account the requests act as unless a test names another.
constexpr const char* kUser = "alice@example.test";
// A second account with its own address book, used to show that searches, duplicates and changes
// stop at the owner's rows.
constexpr const char* kOther = "bob@example.test";

// Spaces and underscores each turn into one hyphen without being merged, so "a  b" gives "a--b",
// while outer spaces are trimmed first. A typed hyphen is dropped ("followup"), and so is each
// non-ASCII letter, which is why "ÄBC" gives "bc" and not "abc". When nothing is left, as with
// "!!!", the slug falls back to "label".
TEST(ContactSlugify, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Close Friends", "close-friends"},
        {"VIP_2024", "vip-2024"},
        {"Follow-up", "followup"},
        {"Café", "caf"},
        {"!!!", "label"},
        {"a  b", "a--b"},
        {"  Team  ", "team"},
        {"ÄBC", "bc"},
    };
    for (const auto& c : cases) EXPECT_EQ(contactSlugify(c.in), c.out) << c.in;
}

// GoogleTest builds a new fixture for each test, and the tests rely on an address book that starts
// empty: totals such as 60 or 15 count only what the test itself created.
class ContactsHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here leaves SetUp with a fatal failure, and GoogleTest then skips the
        // test body, so no test runs with a null handler.
        for (const char* who : {kUser, kOther}) ASSERT_TRUE(store::CreateUser(*db.pool(), who, "", "x", false).ok());
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        ShellDeps sd;
        sd.store = db.handle();
        handler = std::make_shared<ContactsHandler>(ContactsDeps{db.handle(), *shell, sd});
    }
    // The caller is put straight on the request, with no login or session involved. The handlers
    // take the account from there, so passing another "who" is all it takes to act as someone
    // else.
    http::Request request(std::string method, std::string target, const char* who = kUser) {
        auto r = http::Request::make(std::move(method), target);
        auth::setCaller(r, who, who, false);
        return r;
    }
    // Runs one operation through a member pointer, which works because the operations share one
    // signature. The method is POST throughout, even where the id travels in the query string. A
    // refusal such as 404 or 409 is still an ok Result carrying a Reply; an error Result fails the
    // test here.
    Reply call(Result<Reply> (ContactsHandler::*m)(http::Request&) const, std::string target,
               const json* body = nullptr, const char* who = kUser) {
        auto r = request("POST", std::move(target), who);
        // Without a body the request has no Content-Type either, which is how the "Invalid
        // request" answer is provoked.
        if (body) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(body->dump());
        }
        auto got = ((*handler).*m)(r);
        EXPECT_TRUE(got.ok());
        // ASSERT macros can't be used in a function that returns a value, so a failure yields an
        // empty Reply and the caller's own checks go on without dereferencing an error.
        return got.ok() ? *got : Reply{};
    }
    // Fetches the page as the first account and returns its HTML. On an error it records a failure
    // and returns empty text, so a caller that only checks for absence would still pass, but the
    // test as a whole is already marked failed.
    std::string page(const std::string& target, bool fragment) {
        auto r = request("GET", target);
        // This header, which htmx sends with its requests, selects the list fragment instead of
        // the whole page.
        if (fragment) r.headers.set("HX-Request", "true");
        auto got = handler->Page(r);
        if (!got.ok()) {
            ADD_FAILURE() << got.error().message;
            return {};
        }
        EXPECT_EQ(got->status, 200) << got->body;
        if (fragment) {
            EXPECT_EQ(got->headers.get("Content-Type"), "text/html; charset=utf-8");
        }
        return got->body;
    }

    // Declared before the handler because members are destroyed in reverse order: the handler,
    // which was given this database's handle, goes first.
    qv::testing::EngineDB db{"contacts"};
    std::shared_ptr<ContactsHandler> handler;
};

TEST_F(ContactsHandlerTest, PageNumbersAndTheFragment) {
    for (int i = 0; i < 60; ++i) {
        char name[16];
        // The zero padding makes name order equal to number order, so P00 to P49 fill the first
        // page and P50 opens the second.
        std::snprintf(name, sizeof name, "P%02d", i);
        ASSERT_TRUE(store::CreateContact(*db.pool(), kUser, std::string(name) + "@x.org", name, "", "", "").ok());
    }
    // Zero, negative and non-numeric page numbers all show the first page rather than an error.
    // P00 proves which page it is, and the count is the total of 60, not the 50 rows shown.
    for (const char* p : {"0", "-3", "abc"}) {
        const std::string body = page(std::string("/contacts?page=") + p, true);
        EXPECT_NE(body.find("60 contacts"), std::string::npos) << p;
        EXPECT_NE(body.find("P00@x.org"), std::string::npos) << p;
        EXPECT_EQ(body.find("<html"), std::string::npos) << p;
    }
    const std::string second = page("/contacts?page=2", true);
    EXPECT_NE(second.find("P50@x.org"), std::string::npos);
    // P49 is the last row of page one; finding it here would mean the pages overlap by a row.
    EXPECT_EQ(second.find("P49@x.org"), std::string::npos);
    const std::string whole = page("/contacts", false);
    EXPECT_NE(whole.find("<html"), std::string::npos);
    EXPECT_NE(whole.find("All contacts"), std::string::npos);
}

TEST_F(ContactsHandlerTest, AutocompleteMatchesAddressOrName) {
    // The query is appended to the target without escaping, so it must stay plain letters as in
    // the calls below.
    const auto ask = [&](const std::string& q, const char* who = kUser) {
        auto r = request("GET", "/api/contacts/autocomplete?q=" + q, who);
        auto got = handler->Autocomplete(r);
        EXPECT_TRUE(got.ok());
        return got.ok() ? *got : Reply{};
    };
    Reply empty = ask("");
    // An empty query and a query without matches answer differently: "[]" with an empty
    // Content-Type here, and "null" further down. Both bodies end in a newline.
    EXPECT_EQ(empty.body, "[]\n");
    EXPECT_EQ(empty.headers.get("Content-Type"), "");
    // Each row tests one column: "bob" is in the name of the first, in the address of the second,
    // and only in the company of the third, which must not match.
    ASSERT_TRUE(db.pool()
                    ->exec("INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES "
                           "(?, 'zed@x.org', 'Bobby Zed', '', '', ''), (?, 'bob@x.org', 'Amy', '', '', ''), "
                           "(?, 'c@x.org', 'Carl', 'Bobcorp', '', '')",
                           kUser, kUser, kUser)
                    .ok());
    Reply r = ask("bob");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    auto list = json::parse(r.body);
    ASSERT_EQ(list.size(), 2u);
    // Results are ordered by name, not by address or insertion: Amy comes before Bobby Zed
    // although her row was added later. "Bobby" also shows that letter case is ignored.
    EXPECT_EQ(list[0]["contact_email"], "bob@x.org");
    EXPECT_EQ(list[1]["contact_email"], "zed@x.org");
    EXPECT_EQ(ask("nomatch").body, "null\n");
    EXPECT_EQ(ask("bob", kOther).body, "null\n");  // another account's address book
}

TEST_F(ContactsHandlerTest, AutocompleteGivesTheFirstTenByName) {
    // Inserted from 24 down to 0, so a list in insertion order would start with Sam 24 and fail.
    // With 25 matches, the limit of ten must be applied after sorting to give Sam 00 to Sam 09.
    for (int i = 24; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "Sam %02d", i);
        ASSERT_TRUE(store::CreateContact(*db.pool(), kUser, "s" + std::to_string(i) + "@x.org", name, "", "", "").ok());
    }
    auto r = request("GET", "/api/contacts/autocomplete?q=sam");
    auto got = handler->Autocomplete(r);
    ASSERT_TRUE(got.ok());
    auto list = json::parse(got->body);
    ASSERT_EQ(list.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(list[i]["contact_name"], "Sam 0" + std::to_string(i));
}

TEST_F(ContactsHandlerTest, CreateRefusalsAndDuplicates) {
    json c = {{"contact_email", "dan@x.org"}, {"contact_name", "Dan"}};
    Reply ok = call(&ContactsHandler::Create, "/api/contacts/create", &c);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["success"], true);
    // The very same body again, so the refusal comes from the address already being in this
    // account's book.
    Reply dup = call(&ContactsHandler::Create, "/api/contacts/create", &c);
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.body, "{\"error\":\"Contact already exists\"}\n");
    json empty = {{"contact_name", "x"}};
    Reply none = call(&ContactsHandler::Create, "/api/contacts/create", &empty);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "{\"error\":\"Email required\"}\n");
    Reply bad = call(&ContactsHandler::Create, "/api/contacts/create");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"Invalid request\"}\n");

    // The names differ but both slugs come out as "close-friends", so labels clash by slug and not
    // by name.
    json l1 = {{"name", "close_friends"}}, l2 = {{"name", "Close Friends"}};
    EXPECT_EQ(call(&ContactsHandler::CreateLabel, "/api/contacts/labels/create", &l1).status, 200);
    Reply clash = call(&ContactsHandler::CreateLabel, "/api/contacts/labels/create", &l2);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.body, "{\"error\":\"Label already exists\"}\n");
    auto labels = store::GetContactLabels(*db.pool(), kUser);
    ASSERT_TRUE(labels.ok());
    ASSERT_EQ(labels->size(), 1u);
    // Neither body gave a color, so this is the default one. The single label also shows that the
    // refused request stored nothing.
    EXPECT_EQ((*labels)[0].Color, "#6366f1");
}

// One address whatever its letter case, in every script, on both engines: a second contact is
// refused 409 on create and on update, and the lookup by the other spelling finds the first.
// Accents, trailing spaces and kana make other addresses.
TEST_F(ContactsHandlerTest, AddressesDifferingOnlyInLetterCaseAreOneContact) {
    // The matching pairs need more than lowercasing: ß equals "ss", both lowercase sigmas are one
    // letter, Cherokee folds towards its capitals, Deseret lies outside the 16-bit range, and a
    // composed É must equal "e" plus a combining accent. The others guard against a collation that
    // is too loose, for example one that ignores accents or trailing spaces.
    struct Pair {
        const char* what;
        std::string first, second;
        bool same;
    } pairs[] = {
        {"umlaut", "Ärger@x.org", "ärger@x.org", true},
        {"sharp s", "STRASSE@x.org", "straße@x.org", true},
        {"Greek final sigma", "ΣΟΦΟΣ@x.org", "σοφος@x.org", true},
        {"Cyrillic", "ПОЧТА@x.org", "почта@x.org", true},
        {"Cherokee", "\u13A0\u13A1@x.org", "\uAB70\uAB71@x.org", true},
        {"Deseret", "\U00010400@x.org", "\U00010428@x.org", true},
        {"precomposed and combining", "\u00E9mile@x.org", "e\u0301mile@x.org", true},
        {"accent", "ecole@x.org", "école@x.org", false},
        {"diaeresis", "zoe@x.org", "zoë@x.org", false},
        {"trailing space", "bob@x.org", "bob@x.org ", false},
        {"kana", "かな@x.org", "カナ@x.org", false},
    };
    const auto create = [&](const std::string& address, const char* who) {
        json c = {{"contact_email", address}};
        return call(&ContactsHandler::Create, "/api/contacts/create", &c, who);
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(create(p.first, kUser).status, 200) << p.what;
        Reply second = create(p.second, kUser);
        EXPECT_EQ(second.status, p.same ? 409 : 200) << p.what << ": " << second.body;
        if (p.same) {
            // Searching with the second spelling must return the contact under its first spelling,
            // so the address is kept as it was typed and not in folded form.
            auto found = store::GetContactAutocomplete(*db.pool(), kUser, p.second, 10);
            ASSERT_TRUE(found.ok()) << p.what;
            ASSERT_EQ(found->size(), 1u) << p.what;
            EXPECT_EQ(found->front().ContactEmail, p.first) << p.what;
        }
        // The other account changes a contact of its own to the second spelling.
        ASSERT_EQ(create(p.first, kOther).status, 200) << p.what;
        // The contact to be renamed starts with an unrelated address, so a 409 on the update can
        // come only from the row created just before it.
        auto spare = store::CreateContact(*db.pool(), kOther, "spare@x.org", "Spare", "", "", "");
        ASSERT_TRUE(spare.ok()) << p.what;
        json update = {{"id", *spare}, {"contact_email", p.second}, {"contact_name", "Spare"}};
        Reply changed = call(&ContactsHandler::Update, "/api/contacts/update", &update, kOther);
        EXPECT_EQ(changed.status, p.same ? 409 : 200) << p.what << ": " << changed.body;
        if (p.same) {
            EXPECT_EQ(changed.body, "{\"error\":\"Contact already exists\"}\n") << p.what;
        }
        ASSERT_TRUE(store::DeleteContact(*db.pool(), kOther, *spare).ok()) << p.what;
    }
    // Eleven first spellings plus the four second ones that count as other addresses (accent,
    // diaeresis, trailing space, kana) make 15. The page size of 100 does not affect the total.
    EXPECT_EQ(store::GetContacts(*db.pool(), kUser, "", 1, 100)->Total, 15);
}

// The ids are real but belong to the first account, while the second one sends the requests. Each
// operation must answer 404 as if the row did not exist.
TEST_F(ContactsHandlerTest, AnotherAccountsIdIsNotFoundAndChangesNothing) {
    auto id = store::CreateContact(*db.pool(), kUser, "dan@x.org", "Dan", "", "", "");
    ASSERT_TRUE(id.ok());
    auto label = store::CreateContactLabel(*db.pool(), kUser, "Close", "close", "#6366f1");
    ASSERT_TRUE(label.ok());
    ASSERT_TRUE(store::AddLabelToContact(*db.pool(), kUser, *id, *label).ok());
    json update = {{"id", *id}, {"contact_email", "taken@x.org"}, {"contact_name", "Taken"}};
    json link = {{"contact_id", *id}, {"label_id", *label}};
    struct Case {
        Result<Reply> (ContactsHandler::*fn)(http::Request&) const;
        std::string target;
        json* body;
        const char* error;
    } cases[] = {
        {&ContactsHandler::Update, "/api/contacts/update", &update, "Contact not found"},
        {&ContactsHandler::Delete, "/api/contacts/delete?id=" + std::to_string(*id), nullptr, "Contact not found"},
        {&ContactsHandler::DeleteLabel, "/api/contacts/labels/delete?id=" + std::to_string(*label), nullptr,
         "Label not found"},
        {&ContactsHandler::AddLabel, "/api/contacts/labels/add", &link, "Contact or label not found"},
        {&ContactsHandler::RemoveLabel, "/api/contacts/labels/remove", &link, "Contact or label not found"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.fn, c.target, c.body, kOther);
        EXPECT_EQ(r.status, 404) << c.target;
        EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.target;
    }
    // The 404 alone would not prove that nothing was written, so the owner's rows are read back:
    // the name is still Dan, and a label count of 1 shows that the link was not removed.
    auto list = store::GetContacts(*db.pool(), kUser, "", 1, 50);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->Total, 1);
    EXPECT_EQ(list->Contacts[0].ContactName, "Dan");
    EXPECT_EQ(store::GetContactLabels(*db.pool(), kUser)->at(0).ContactCount, 1);

    // An id that is not a number is a bad request, not a missing contact. The owner's delete that
    // follows shows the same id does work for the right account.
    EXPECT_EQ(call(&ContactsHandler::Delete, "/api/contacts/delete?id=x").status, 400);
    EXPECT_EQ(call(&ContactsHandler::Delete, "/api/contacts/delete?id=" + std::to_string(*id)).status, 200);
    EXPECT_EQ(store::GetContacts(*db.pool(), kUser, "", 1, 50)->Total, 0);
}

TEST_F(ContactsHandlerTest, LabelLinkFiltersTheList) {
    auto a = store::CreateContact(*db.pool(), kUser, "a@x.org", "Ann", "", "", "");
    // Ben never gets the label; he is there to be missing from the filtered list and present in
    // the full one.
    auto b = store::CreateContact(*db.pool(), kUser, "b@x.org", "Ben", "", "", "");
    json l = {{"name", "VIP_2024"}, {"color", "#ef4444"}};
    Reply made = call(&ContactsHandler::CreateLabel, "/api/contacts/labels/create", &l);
    ASSERT_EQ(made.status, 200);
    const int64_t label = json::parse(made.body)["id"];
    json link = {{"contact_id", *a}, {"label_id", label}};
    EXPECT_EQ(call(&ContactsHandler::AddLabel, "/api/contacts/labels/add", &link).status, 200);
    // The filter takes the slug, not the name or the id: "VIP_2024" was stored with the slug
    // "vip-2024".
    const std::string filtered = page("/contacts?label=vip-2024", true);
    EXPECT_NE(filtered.find("a@x.org"), std::string::npos);
    EXPECT_EQ(filtered.find("b@x.org"), std::string::npos);
    // The angle brackets pin the whole text of the element, so neither "1 contacts" nor "11
    // contact" could pass. The count follows the filter: 1 here, 2 without it.
    EXPECT_NE(filtered.find(">1 contact<"), std::string::npos) << "one contact, in the singular";
    EXPECT_NE(page("/contacts", true).find(">2 contacts<"), std::string::npos);
    (void)b;
}

}  // namespace
}  // namespace qv::web::contacts_tests
