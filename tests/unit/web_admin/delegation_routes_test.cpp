// Mailbox delegation through the route table: granting, listing, changing and removing, the
// refusals with their texts, and what the guard then lets a delegate do in the mailbox.
#include "unit/web_admin/admin_fixture.hpp"

#include "store/delegations.hpp"

namespace qv::web::admintest::delegation_routes_test {
namespace {

// The cast is fixed across these tests: kAdmin is ada and grants, kUser is bob and receives, and
// kOther is cy, who holds no grant on ada's mailbox. Requests go through the routes, while
// storedPerms reads the row behind them, so a test can tell what was answered from what was kept.
class DelegationRoutesTest : public AdminRoutesTest {
protected:
    // The stored list, spaces removed (MariaDB's JSON column may add them).
    std::string storedPerms(const char* delegator, const char* delegate) {
        // The result has two layers: the outer one says whether the query worked, the inner one
        // whether the pair has a row. A missing row is no error and gives "(none)", which no JSON
        // list can equal. A failed query gives the same text but also fails the test.
        auto got = store::HasDelegation(db(), delegator, delegate);
        EXPECT_TRUE(got.ok());
        if (!got.ok() || !*got) return "(none)";
        std::string out;
        // The first star opens the result and the second the optional inside it. Dropping the
        // spaces turns ["read", "send"] into ["read","send"], so one expected text fits however
        // the column spaces it.
        for (char c : **got)
            if (c != ' ') out += c;
        return out;
    }
};

TEST_F(DelegationRoutesTest, AGrantIsStoredWithSendForComposeAndOpensTheMailbox) {
    auto created = call(kAdmin, "POST", "/api/delegates",
                        R"({"delegate_email":"Bob@example.test","permissions":["read","compose"]})");
    // The body is parsed next, so a refusal has to stop the test here, with the server's text in
    // the failure message.
    ASSERT_EQ(created.status(), 201) << created.body();
    auto body = parsed(created);
    EXPECT_GT(body["id"].get<int64_t>(), 0);
    EXPECT_EQ(body["delegator_email"], kAdmin);
    EXPECT_EQ(body["delegate_email"], kUser);  // as the account spells it
    // The order of the request is kept and "compose" is stored under the name the guard checks:
    // read, compose becomes read, send.
    EXPECT_EQ(body["permissions"], nlohmann::json::parse(R"(["read","send"])"));
    EXPECT_EQ(storedPerms(kAdmin, kUser), R"(["read","send"])");

    // Granting again replaces the list on the same row.
    auto again = call(kAdmin, "POST", "/api/delegates",
                      R"({"delegate_email":"bob@example.test","permissions":["compose","reply"]})");
    ASSERT_EQ(again.status(), 201);
    // The same id shows that the second grant updated the row for this pair instead of adding
    // another. The status is 201 both times, so the status alone cannot tell a caller which
    // happened.
    EXPECT_EQ(parsed(again)["id"], body["id"]);
    // Both "compose" and "reply" become "send", and the repeat is kept, so two names in give two
    // names out. "read" is gone because the new list replaces the old one and is not merged into
    // it.
    EXPECT_EQ(storedPerms(kAdmin, kUser), R"(["send","send"])");

    // This list is seen from the delegate's side: bob asks, and the row names ada, the owner whose
    // mailbox he may open.
    auto accounts = call(kUser, "GET", "/api/delegates/accounts");
    ASSERT_EQ(accounts.status(), 200);
    EXPECT_EQ(
        parsed(accounts),
        nlohmann::json::parse(R"([{"email":"ada@example.test","displayName":"ad","permissions":["send","send"]}])"));

    auto sw = call(kUser, "POST", "/api/delegates/switch", R"({"target_email":"ada@example.test"})");
    ASSERT_EQ(sw.status(), 200);
    EXPECT_EQ(parsed(sw),
              nlohmann::json::parse(R"({"target_email":"ada@example.test","permissions":["send","send"]})"));
    // Cy is a real account with a valid login but has no row for ada, so the switch is refused on
    // the missing pair. The handlers' error bodies end in a newline, unlike those of the guard in
    // the next test, and the comparisons are exact.
    auto refused = call(kOther, "POST", "/api/delegates/switch", R"({"target_email":"ada@example.test"})");
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(refused.body(), "{\"error\":\"No delegation found\"}\n");
}

TEST_F(DelegationRoutesTest, TheGuardGivesADelegateOnlyTheRightsGranted) {
    ASSERT_EQ(call(kAdmin, "POST", "/api/delegates", R"({"delegate_email":"bob@example.test","permissions":["read"]})")
                  .status(),
              201);
    // The email in the query picks the mailbox acted on, while the cookie says who is acting.
    // Starring needs "edit", and bob was given "read" alone.
    auto star = call(kUser, "POST", "/api/messages/star?email=ada@example.test&id=1");
    EXPECT_EQ(star.status(), 403);
    EXPECT_EQ(star.body(), R"({"error":"delegation does not grant permission: edit"})");
    auto send = call(kUser, "POST", "/api/compose?email=ada@example.test", "{}");
    EXPECT_EQ(send.body(), R"({"error":"delegation does not grant permission: send"})");
    // Reading passes the guard (the mailbox page itself is not built in this table).
    EXPECT_EQ(call(kUser, "GET", "/mailbox/ada@example.test/inbox").status(), 404);
    // Someone without a delegation is not refused, only kept to their own mailbox.
    EXPECT_EQ(call(kOther, "POST", "/api/messages/star?email=ada@example.test&id=1").status(), 404);
}

// Every row here is meant to fail, so the rows can share one store without affecting each other,
// and a new row must not create a grant. The three "Delegates cannot" rows are refused although
// bob has no grant from ada here: naming her mailbox in the query is enough.
TEST_F(DelegationRoutesTest, RefusalsCarryTheirTexts) {
    struct Case {
        const char* who;
        const char *method, *target, *body;
        int status;
        const char* error;
    } cases[] = {
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":"dee@other.test","permissions":["read"]})", 400,
         "Delegation only allowed within the same domain"},
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":"bob@EXAMPLE.test","permissions":["read"]})", 400,
         "Delegation only allowed within the same domain"},
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":"ada@example.test"})", 400,
         "Cannot delegate to yourself"},
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":"Ada@example.test"})", 400,
         "Cannot delegate to yourself"},
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":"ghost@example.test"})", 400, "Delegate not found"},
        {kAdmin, "POST", "/api/delegates", R"({"permissions":["read"]})", 400, "delegate_email required"},
        {kAdmin, "POST", "/api/delegates", R"({"delegate_email":7})", 400, "Invalid request"},
        {kAdmin, "POST", "/api/delegates", "not json", 400, "Invalid request"},
        {kAdmin, "PUT", "/api/delegates", R"({"permissions":["read"]})", 400, "delegate_email required"},
        {kAdmin, "DELETE", "/api/delegates", R"([])", 400, "Invalid request"},
        {kUser, "POST", "/api/delegates?email=ada@example.test", R"({"delegate_email":"cy@example.test"})", 403,
         "Delegates cannot create delegations"},
        {kUser, "PUT", "/api/delegates?email=ada@example.test", R"({"delegate_email":"cy@example.test"})", 403,
         "Delegates cannot update delegations"},
        {kUser, "DELETE", "/api/delegates?email=ada@example.test", R"({"delegate_email":"cy@example.test"})", 403,
         "Delegates cannot delete delegations"},
        {kUser, "POST", "/api/delegates/switch", R"({})", 400, "target_email required"},
        {kUser, "POST", "/api/delegates/switch", R"({"target_email":"cy@example.test"})", 403, "No delegation found"},
    };
    // Status and text are checked without stopping, so one run reports each row that differs, and
    // the method, target and body in the message say which it was.
    for (const Case& c : cases) {
        auto w = call(c.who, c.method, c.target, c.body);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << c.body;
        // The opening is a raw string to spare the escapes, but the ending is an ordinary literal
        // because \n inside a raw string would be a backslash and an n.
        EXPECT_EQ(w.body(), std::string(R"({"error":")") + c.error + "\"}\n")
            << c.method << " " << c.target << " " << c.body;
    }
    auto patch = call(kAdmin, "PATCH", "/api/delegates", "{}");
    EXPECT_EQ(patch.status(), 405);
    EXPECT_EQ(patch.body(), "{\"error\":\"Method not allowed\"}\n");
    // Several refused rows named bob as the delegate, so an empty result shows that they were
    // turned away before anything was written.
    EXPECT_EQ(storedPerms(kAdmin, kUser), "(none)");
}

TEST_F(DelegationRoutesTest, ListingRewritesOldNamesAndAnswersNullWhenEmpty) {
    auto none = call(kAdmin, "GET", "/api/delegates");
    ASSERT_EQ(none.status(), 200);
    // With no rows the answer is the JSON word null and not an empty list, so a client has to
    // accept both. The raw body is compared because that difference is the point.
    EXPECT_EQ(none.body(), "null\n");
    EXPECT_EQ(call(kAdmin, "GET", "/api/delegates/accounts").body(), "null\n");

    // These rows go straight into the store, because the POST route would already have turned
    // "reply" into "send" and left nothing old to rewrite.
    ASSERT_TRUE(store::CreateDelegation(db(), kAdmin, kUser, R"(["reply"])").ok());
    // Here ada is the delegate, so her listing has to cover both directions to return two rows.
    ASSERT_TRUE(store::CreateDelegation(db(), kOther, kAdmin, R"({"read":true})").ok());
    // Until the first listing the guard sees "reply", which grants nothing.
    EXPECT_EQ(call(kUser, "POST", "/api/compose?email=ada@example.test", "{}").status(), 403);
    // This GET also writes: it saves the rewritten names, which is why the same compose call is
    // refused before it and let through after it.
    auto listed = parsed(call(kAdmin, "GET", "/api/delegates"));
    ASSERT_EQ(listed.size(), 2u);
    // The rows are told apart by their delegate, so the test does not depend on the order of the
    // list.
    for (const auto& row : listed) {
        if (row["delegate_email"] == kUser) {
            EXPECT_EQ(row["permissions"], nlohmann::json::parse(R"(["send"])"));
        } else {
            EXPECT_EQ(row["delegator_email"], kOther);
            EXPECT_EQ(row["permissions"], nlohmann::json::parse(R"({"read":true})"));  // not a list: as stored
        }
    }
    EXPECT_EQ(storedPerms(kAdmin, kUser), R"(["send"])");
    // Anything but 403 will do, since the point is that the guard now lets bob through; what
    // compose makes of an empty object is not checked.
    EXPECT_NE(call(kUser, "POST", "/api/compose?email=ada@example.test", "{}").status(), 403);
}

TEST_F(DelegationRoutesTest, UpdateAndDeleteChangeOnlyTheCallersOwnGrants) {
    ASSERT_EQ(call(kAdmin, "POST", "/api/delegates", R"({"delegate_email":"bob@example.test","permissions":["read"]})")
                  .status(),
              201);
    // The account is found whatever the case of the name before the @, and the reply spells it as
    // stored. As with a grant, the new list replaces the old and "compose" becomes "send".
    auto upd = call(kAdmin, "PUT", "/api/delegates",
                    R"({"delegate_email":"BOB@example.test","permissions":["read","edit","compose"]})");
    ASSERT_EQ(upd.status(), 200) << upd.body();
    EXPECT_EQ(
        parsed(upd),
        nlohmann::json::parse(
            R"({"delegator_email":"ada@example.test","delegate_email":"bob@example.test","permissions":["read","edit","send"]})"));
    EXPECT_EQ(storedPerms(kAdmin, kUser), R"(["read","edit","send"])");
    // A pair that does not exist is not found, and is not made.
    auto missing =
        call(kAdmin, "PUT", "/api/delegates", R"({"delegate_email":"cy@example.test","permissions":["read"]})");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "{\"error\":\"Delegation not found\"}\n");
    // This is where PUT and POST part: POST creates a missing pair, PUT leaves it missing.
    EXPECT_EQ(storedPerms(kAdmin, kOther), "(none)");
    // The caller is taken as the delegator, so this asks for the pair cy to bob, which does not
    // exist. Deleting nothing still answers success, so the stored row has to be read to see that
    // ada's grant survived.
    EXPECT_EQ(call(kOther, "DELETE", "/api/delegates", R"({"delegate_email":"bob@example.test"})").body(),
              "{\"success\":true}\n");
    EXPECT_EQ(storedPerms(kAdmin, kUser), R"(["read","edit","send"])");  // not cy's to remove
    EXPECT_EQ(call(kAdmin, "DELETE", "/api/delegates", R"({"delegate_email":"bob@example.test"})").status(), 200);
    EXPECT_EQ(storedPerms(kAdmin, kUser), "(none)");
}

TEST_F(DelegationRoutesTest, ThePageShowsTheFormAndBothLists) {
    auto w = call(kUser, "GET", "/settings/delegates");
    ASSERT_EQ(w.status(), 200);
    for (const char* text : {"Mailboxes you've shared", "Mailboxes shared with you", "View mailbox contents",
                             "Mark read/unread, star, labels, delete, archive, spam", "Compose, reply, forward",
                             "/static/js/delegates.js"})
        EXPECT_NE(w.body().find(text), std::string::npos) << text;
    // This request is built by hand so that it can carry the HX-Request header, with which htmx
    // marks its own calls. The login cookie then has to be added here too.
    http::Request r = http::Request::make("GET", "/settings/delegates");
    r.headers.add("Cookie", "authToken=" + tokens.at(kUser));
    r.headers.add("HX-Request", "true");
    http::ResponseWriter frag;
    router.serve(r, frag);
    EXPECT_EQ(frag.body().find("<html"), std::string::npos);
    // Without this check an empty body would pass the one above, which looks only for the absence
    // of the page shell.
    EXPECT_NE(frag.body().find("delegates-page"), std::string::npos);
}

}  // namespace
}  // namespace qv::web::admintest::delegation_routes_test
