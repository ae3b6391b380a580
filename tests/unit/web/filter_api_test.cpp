// The filter rule API and page against a real SQLite store: raw rule texts kept byte for byte
// and answered compacted, the toggle-only update, the refusals, the delegation right, the
// inbox run through the real filter engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/filters/filters.hpp"
#include "store/accounts.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/messages.hpp"
#include "support/store_db.hpp"
#include "web/mail/filter_handlers.hpp"
#include "web/shell.hpp"

namespace qv::web::filterapitest::filter_api_test {
namespace {

// The mailbox in each API call belongs to kUser. kOther owns a rule that kUser must not reach, and
// kDelegate acts on kUser's mailbox with limited rights.
constexpr const char* kUser = "alice@example.test";
constexpr const char* kOther = "bob@example.test";
constexpr const char* kDelegate = "dora@example.test";

// Drives the handler's methods on a store of the test's own. GoogleTest builds a new fixture
// object for each TEST_F, so rules, rights and runError do not carry over from one test to the
// next. Requests go in through call, while only reads the stored row behind the API's back, which
// lets a test compare the reply with what was really kept.
class FilterAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system labels are needed as well as the accounts: the inbox test looks up the inbox
        // label by its slug before it files messages under it.
        for (const char* who : {kUser, kOther, kDelegate}) {
            ASSERT_TRUE(store::CreateUser(*db.pool(), who, "", "x", false).ok());
            ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), who).ok());
        }
        FilterDeps deps;
        deps.store = db.handle();
        // The run is handed in as a function, so a test can make it fail. runError is read at each
        // call, not at setup, so setting it in the middle of a test affects the next run.
        deps.runOnInbox = [this](std::string_view email) -> Result<FilterRunCounts> {
            if (!runError.empty()) return Error(runError);
            auto run = mail::filters::RunFiltersOnInbox(*db.pool(), email);
            if (!run) return run.error();
            return FilterRunCounts{run->Processed, run->Matched};
        };
        // deps is moved from here, so its members have to be set before this line.
        api = std::make_shared<const FilterHandler>(std::move(deps));
    }

    // Takes a pointer to a member function, so one helper serves List, Create, Update, Delete and
    // RunOnInbox. The mailbox stays kUser's whoever calls; another caller gets a delegation with
    // the rights that delegatedPerms holds at that moment.
    http::ResponseWriter call(Result<Reply> (FilterHandler::*fn)(http::Request&) const, std::string method,
                              std::string_view target, std::string body = {}, const char* caller = kUser) {
        http::Request r = http::Request::make(std::move(method), target);
        auth::setCaller(r, kUser, caller, false);
        // Compared as a string_view so that the text decides, not the addresses of two char
        // pointers.
        if (std::string_view(caller) != kUser) auth::setDelegation(r, {kUser, caller, delegatedPerms});
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        // The adapter turns the handler's Result into a written response, so tests compare status,
        // headers and exact bytes.
        adaptReplyHandler([&](http::Request& q) { return ((*api).*fn)(q); })(r, w);
        return w;
    }
    // Finds a rule by id in the store, with its condition and action texts as stored rather than
    // as the API prints them.
    store::Filter only(int64_t id, const char* who = kUser) {
        auto all = store::GetFilters(*db.pool(), who);
        EXPECT_TRUE(all.ok());
        for (auto& f : *all)
            if (f.ID == id) return f;
        // A fatal assertion cannot be used in a function that returns a value. The miss is
        // recorded as a failure and the caller goes on with a default rule.
        ADD_FAILURE() << "no rule " << id;
        return {};
    }
    // Takes the id from the 201 reply, so no test has to assume which number a new rule gets.
    int64_t create(const std::string& body) {
        auto w = call(&FilterHandler::Create, "POST", "/api/filters/create", body);
        EXPECT_EQ(w.status(), 201) << w.body();
        return nlohmann::json::parse(w.body())["id"].get<int64_t>();
    }

    // Declared before api and therefore destroyed after it, since the handler holds a handle to
    // this store.
    testing::StoreDB db;
    std::shared_ptr<const FilterHandler> api;
    // Read alone covers listing; the calls that change something ask for edit.
    std::vector<std::string> delegatedPerms{"read"};
    // While empty, the real filter run is used; other text becomes the error that the run returns.
    std::string runError;
};

TEST_F(FilterAPITest, NewAccountListsNull) {
    auto w = call(&FilterHandler::List, "GET", "/api/filters");
    EXPECT_EQ(w.status(), 200);
    // An account without rules is answered with null, not with an empty array, so a client has to
    // accept both null and an array.
    EXPECT_EQ(w.body(), "null\n");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
}

TEST_F(FilterAPITest, RawTextsAreKeptAndAnsweredCompacted) {
    const std::string conditions = "[ {\"field\": \"from\",\n  \"operator\": \"contains\", \"value\": \"<x&y>\"} ]";
    const std::string actions = "[{\"type\" : \"label\", \"value\":\"News\"}]";
    const std::string body =
        "{\"name\":\"News\", \"conditions\": " + conditions + ",\"actions\":" + actions + ", \"is_active\": true}";
    auto w = call(&FilterHandler::Create, "POST", "/api/filters/create", body);
    ASSERT_EQ(w.status(), 201) << w.body();
    const int64_t id = nlohmann::json::parse(w.body())["id"].get<int64_t>();
    // Whole strings are compared, which fixes the member order too. The create reply leaves out
    // email and sort_order; the list reply further down has both.
    EXPECT_EQ(
        w.body(),
        "{\"id\":" + std::to_string(id) +
            R"(,"name":"News","conditions":[{"field":"from","operator":"contains","value":"\u003cx\u0026y\u003e"}],"actions":[{"type":"label","value":"News"}],"is_active":true})"
            "\n");

    store::Filter f = only(id);
    EXPECT_EQ(f.Conditions, conditions);
    EXPECT_EQ(f.Actions, actions);
    EXPECT_EQ(f.SortOrder, 0);

    auto list = call(&FilterHandler::List, "GET", "/api/filters");
    EXPECT_EQ(
        list.body(),
        "[{\"id\":" + std::to_string(id) +
            R"(,"email":"alice@example.test","name":"News","is_active":true,"conditions":[{"field":"from","operator":"contains","value":"\u003cx\u0026y\u003e"}],"actions":[{"type":"label","value":"News"}],"sort_order":0}])"
            "\n");
}

TEST_F(FilterAPITest, CreateRefusals) {
    // A missing name counts as an empty one, and null conditions count as missing. Empty arrays
    // are accepted, as the quiet rule below shows. A member of the wrong type, such as 5 for the
    // name, gets the same general answer as broken JSON.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"not json", 400, "Invalid request"},
        {"[]", 400, "Invalid request"},
        {R"({"name":5,"conditions":[],"actions":[]})", 400, "Invalid request"},
        {R"({"name":"x","conditions":[],"actions":[],"is_active":"yes"})", 400, "Invalid request"},
        {R"({"conditions":[],"actions":[]})", 400, "Name required"},
        {R"({"name":"","conditions":[],"actions":[]})", 400, "Name required"},
        {R"({"name":"x","actions":[]})", 400, "Conditions and actions required"},
        {R"({"name":"x","conditions":[]})", 400, "Conditions and actions required"},
        {R"({"name":"x","conditions":null,"actions":[]})", 400, "Conditions and actions required"},
    };
    for (const Case& c : cases) {
        auto w = call(&FilterHandler::Create, "POST", "/api/filters/create", c.body);
        EXPECT_EQ(w.status(), c.status) << c.body;
        EXPECT_EQ(w.body(), (nlohmann::json{{"error", c.error}}.dump() + "\n")) << c.body;
    }
    // Still null, so none of the refused bodies left a rule behind.
    EXPECT_EQ(call(&FilterHandler::List, "GET", "/api/filters").body(), "null\n");

    // Without is_active the rule is created inactive.
    const int64_t id = create(R"({"name":"quiet","conditions":[],"actions":[]})");
    EXPECT_FALSE(only(id).IsActive);
}

TEST_F(FilterAPITest, UpdateTogglesOrRewrites) {
    const std::string conds = R"([{"field":"subject","operator":"contains","value":"a"}])";
    const std::string acts = R"([{"type":"archive"}])";
    const int64_t id =
        create(R"({"name":"R","conditions":)" + conds + R"(,"actions":)" + acts + R"(,"is_active":true})");
    // Sort order 7 goes in through the store and serves as a marker: a toggle has to leave it at
    // 7, while a full rewrite puts it back to 0.
    ASSERT_TRUE(store::UpdateFilterForUser(*db.pool(), kUser, id, "R", true, conds, acts, 7).ok());
    const std::string target = "/api/filters/update?id=" + std::to_string(id);

    // Only is_active: the flag alone changes.
    auto w = call(&FilterHandler::Update, "PUT", target, R"({"is_active":false})");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"success\":true}\n");
    store::Filter f = only(id);
    EXPECT_FALSE(f.IsActive);
    EXPECT_EQ(f.Name, "R");
    EXPECT_EQ(f.Conditions, conds);
    EXPECT_EQ(f.SortOrder, 7);

    // An empty name with is_active: still only the flag; the conditions are not stored.
    ASSERT_EQ(call(&FilterHandler::Update, "PUT", target, R"({"name":"","is_active":true,"conditions":[]})").status(),
              200);
    // f is a copy taken before the request, so it has to be read again after each update.
    f = only(id);
    EXPECT_TRUE(f.IsActive);
    EXPECT_EQ(f.Conditions, conds);

    // A whole rule without is_active: rewritten, inactive, sort order 0.
    ASSERT_EQ(
        call(&FilterHandler::Update, "PUT", target, R"({"name":"S","conditions":[ ],"actions":[{"type":"mark_read"}]})")
            .status(),
        200);
    f = only(id);
    EXPECT_EQ(f.Name, "S");
    EXPECT_FALSE(f.IsActive);
    // The space between the brackets survives, so a rewrite keeps the raw text just as creation
    // does.
    EXPECT_EQ(f.Conditions, "[ ]");
    EXPECT_EQ(f.Actions, R"([{"type":"mark_read"}])");
    EXPECT_EQ(f.SortOrder, 0);

    // The id is checked before the body: the first row's body is no JSON, yet the answer is about
    // the id. The last row names the rule but has no actions, and it is refused as a whole instead
    // of being applied in part.
    struct Case {
        std::string target, body;
        std::string error;
    } cases[] = {
        {"/api/filters/update?id=abc", "not even read", "Invalid id"},
        {"/api/filters/update", "{}", "Invalid id"},
        {target, "{", "Invalid request"},
        {target, R"({"name":"T","conditions":[]})", "Conditions and actions required"},
    };
    for (const Case& c : cases) {
        auto r = call(&FilterHandler::Update, "PUT", c.target, c.body);
        EXPECT_EQ(r.status(), 400) << c.target << " " << c.body;
        EXPECT_EQ(r.body(), (nlohmann::json{{"error", c.error}}.dump() + "\n"));
    }
    // The name is still S, so the refused change to T stored nothing.
    EXPECT_EQ(only(id).Name, "S");
}

TEST_F(FilterAPITest, ForeignRulesAreUntouchedAndDeleteChecksItsMethods) {
    // Created through the store because call works on kUser's mailbox whoever the caller is.
    auto foreign = store::CreateFilter(*db.pool(), kOther, "theirs", true, "[]", "[]", 0);
    ASSERT_TRUE(foreign.ok());
    const std::string fid = std::to_string(*foreign);
    // Another account's rule is none of the caller's: not found, nothing changed.
    std::vector<http::ResponseWriter> answers;
    // Toggle, rewrite and delete are each tried on the foreign id. The rule is read once after all
    // three, so that one look covers the effects of each.
    answers.push_back(call(&FilterHandler::Update, "PUT", "/api/filters/update?id=" + fid, R"({"is_active":false})"));
    answers.push_back(call(&FilterHandler::Update, "PUT", "/api/filters/update?id=" + fid,
                           R"({"name":"x","conditions":[],"actions":[]})"));
    answers.push_back(call(&FilterHandler::Delete, "DELETE", "/api/filters/delete?id=" + fid));
    for (const auto& w : answers) {
        EXPECT_EQ(w.status(), 404);
        EXPECT_EQ(w.body(), "{\"error\":\"Filter not found\"}\n");
    }
    store::Filter f = only(*foreign, kOther);
    EXPECT_TRUE(f.IsActive);
    EXPECT_EQ(f.Name, "theirs");

    const int64_t mine = create(R"({"name":"mine","conditions":[],"actions":[]})");
    // A GET with a valid id must not delete. The POST further down names the same id and succeeds,
    // so the rule was still there.
    auto get = call(&FilterHandler::Delete, "GET", "/api/filters/delete?id=" + std::to_string(mine));
    EXPECT_EQ(get.status(), 405);
    EXPECT_EQ(get.header().get("Allow"), "DELETE, POST");
    EXPECT_EQ(get.body(), "{\"error\":\"Method not allowed\"}\n");
    // An id that is not a number is a bad request, kept apart from the 404 for a rule the caller
    // does not own.
    EXPECT_EQ(call(&FilterHandler::Delete, "DELETE", "/api/filters/delete?id=x").status(), 400);
    auto del = call(&FilterHandler::Delete, "POST", "/api/filters/delete?id=" + std::to_string(mine));
    EXPECT_EQ(del.status(), 200);
    EXPECT_EQ(del.body(), "{\"success\":true}\n");
    // Null although kOther's rule still exists: the list covers the mailbox's own rules and no
    // others.
    EXPECT_EQ(call(&FilterHandler::List, "GET", "/api/filters").body(), "null\n");
}

TEST_F(FilterAPITest, ReadOnlyDelegateListsButChangesNothing) {
    const int64_t id = create(R"({"name":"R","conditions":[],"actions":[],"is_active":true})");
    auto list = call(&FilterHandler::List, "GET", "/api/filters", {}, kDelegate);
    EXPECT_EQ(list.status(), 200);
    EXPECT_EQ(nlohmann::json::parse(list.body()).size(), 1u);
    const std::string idq = "?id=" + std::to_string(id);
    // The ids exist and the body would do for both Create and Update, so the missing edit right is
    // what the 403 rests on. The message names that right.
    struct Case {
        Result<Reply> (FilterHandler::*fn)(http::Request&) const;
        std::string method, target;
    } cases[] = {
        {&FilterHandler::Create, "POST", "/api/filters/create"},
        {&FilterHandler::Update, "PUT", "/api/filters/update" + idq},
        {&FilterHandler::Delete, "DELETE", "/api/filters/delete" + idq},
        {&FilterHandler::RunOnInbox, "POST", "/api/filters/run-on-inbox"},
    };
    for (const Case& c : cases) {
        auto w =
            call(c.fn, c.method, c.target, R"({"name":"X","conditions":[],"actions":[],"is_active":false})", kDelegate);
        EXPECT_EQ(w.status(), 403) << c.target;
        EXPECT_EQ(nlohmann::json::parse(w.body())["error"], "delegation does not grant permission: edit");
    }
    // The body asked for an inactive rule named X. The rule is still active and still the only
    // one, so neither the update, the delete nor the create got through.
    EXPECT_TRUE(only(id).IsActive);
    EXPECT_EQ(nlohmann::json::parse(call(&FilterHandler::List, "GET", "/api/filters").body()).size(), 1u);
}

TEST_F(FilterAPITest, RunOnInboxAppliesTheRules) {
    auto inbox = store::GetLabelBySlug(*db.pool(), kUser, "inbox");
    // Two things are checked: that the query worked, and that it found a label. Both must hold
    // before the label's ID is read below.
    ASSERT_TRUE(inbox.ok() && *inbox);
    std::vector<int64_t> ids;
    for (const char* subject : {"Weekly digest", "Lunch?"}) {
        auto id = store::InsertMessage(*db.pool(), kUser, std::string("<") + subject + "@t>", "", "", subject,
                                       "news@example.org", "", "[]", "[]", "", std::nullopt, 10, std::nullopt);
        ASSERT_TRUE(id.ok());
        // The flags all start false, so a message that turns up as read later was changed by the
        // rule.
        ASSERT_TRUE(store::InsertMessageFlags(*db.pool(), kUser, *id, false, false, false, false, false).ok());
        ASSERT_TRUE(store::InsertMessageLabel(*db.pool(), kUser, *id, (*inbox)->ID).ok());
        ids.push_back(*id);
    }
    // The condition fits "Weekly digest" and not "Lunch?", so the second message serves as the
    // control: it must stay unread after the run.
    create(
        R"({"name":"Digests","is_active":true,"conditions":[{"field":"subject","operator":"contains","value":"digest"}],"actions":[{"type":"mark_read"}]})");

    auto get = call(&FilterHandler::RunOnInbox, "GET", "/api/filters/run-on-inbox");
    EXPECT_EQ(get.status(), 405);
    // Allow names POST alone here, while the delete call also takes DELETE.
    EXPECT_EQ(get.header().get("Allow"), "POST");

    auto w = call(&FilterHandler::RunOnInbox, "POST", "/api/filters/run-on-inbox");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"success\":true,\"processed\":2,\"matched\":2}\n");
    auto digest = store::GetMessage(*db.pool(), kUser, ids[0]);
    ASSERT_TRUE(digest.ok() && *digest);
    EXPECT_TRUE((*digest)->IsRead);
    auto lunch = store::GetMessage(*db.pool(), kUser, ids[1]);
    ASSERT_TRUE(lunch.ok() && *lunch);
    EXPECT_FALSE((*lunch)->IsRead);

    // Makes the next run fail on the same handler. The reply is compared whole, so a piece of this
    // text showing up in it would fail the test.
    runError = "get inbox message ids: \"db\" <down>";
    auto failed = call(&FilterHandler::RunOnInbox, "POST", "/api/filters/run-on-inbox");
    EXPECT_EQ(failed.status(), 500);
    // The cause goes to the log only.
    EXPECT_EQ(failed.body(), R"({"error":"Failed to run filters"})"
                             "\n");
}

TEST_F(FilterAPITest, PageRendersInsideTheShell) {
    auto shell = ShellTemplates::loadEmbedded();
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    ShellDeps deps;
    deps.store = db.handle();
    // A fixed version string; the script address checked below ends in v=5 and so does not depend
    // on it.
    deps.assetVersion = [] { return std::string("t"); };
    FiltersPageHandler page(*shell, deps);
    // One page handler serves both requests, which differ in the HX-Request header alone. The
    // page's own texts must be in both answers; the delegates link belongs to the sidebar and must
    // be missing from the fragment.
    for (bool fragment : {false, true}) {
        http::Request r = http::Request::make("GET", "/filters");
        auth::setCaller(r, kUser, kUser, false);
        if (fragment) r.headers.set("HX-Request", "true");
        http::ResponseWriter w;
        adaptReplyHandler([&](http::Request& q) { return page.Page(q); })(r, w);
        ASSERT_EQ(w.status(), 200) << w.body();
        const std::string body(w.body());
        for (std::string_view want : {"Message Filters", "Run on Inbox", "New Filter", "/static/js/filters.js?v=5"})
            EXPECT_NE(body.find(want), std::string::npos) << want;
        // The shell's sidebar only around the full page.
        EXPECT_EQ(body.find("/settings/delegates") != std::string::npos, !fragment);
    }
}

TEST(RawJSONMembers, KeepsEachValuesBytes) {
    // The first value holds }] and an escaped quote inside a string. A scan that counted those as
    // real brackets would end the array too early and lose the members after it.
    auto m = rawJSONMembers(" { \"a\" : [1, {\"b\": \"}]\\\"\"}] ,\"c\":true,\"a\":\"x\",\"d\" : -1.50e3 } ");
    ASSERT_TRUE(m);
    // The key a comes twice and the later value wins. It keeps its quotes, because values are
    // returned as source text, not decoded.
    EXPECT_EQ(m->at("a"), "\"x\"");
    EXPECT_EQ(m->at("c"), "true");
    // Parsing the number and printing it again could change this spelling, so the check shows that
    // the bytes were copied.
    EXPECT_EQ(m->at("d"), "-1.50e3");
    auto nested = rawJSONMembers(R"({"conditions":[ {"v":"]"} ],"k\u0065y":{}})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->at("conditions"), R"([ {"v":"]"} ])");
    EXPECT_EQ(nested->at("key"), "{}");
    // A top-level array gives no result at all, whereas an empty object gives a result without
    // members, so a caller can tell a wrong shape from an object with nothing in it.
    EXPECT_FALSE(rawJSONMembers("[1]"));
    EXPECT_TRUE(rawJSONMembers("{}")->empty());
}

}  // namespace
}  // namespace qv::web::filterapitest::filter_api_test
