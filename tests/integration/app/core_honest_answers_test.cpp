// Wrong ids through the real executable, two accounts on the Dovecot fixture: an id or label
// that does not exist, or that belongs to the other account, is answered 404 (400 when it is
// malformed) with a plain message, never the store's text, and nothing of the other account's
// changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"

namespace qv::desktop::coretest::core_honest_answers_test {
namespace {

using nlohmann::json;

// Sets up two signed-in accounts, lets `other` own one object of several kinds, and then sends a
// table of requests as `user` whose ids are unknown, malformed or owned by `other`. Both helpers
// go through call(), which picks the session by the address of the account it is given, so the
// same target can be tried from either side. startSignedIn must run first, because it fills the
// port, token and cookies that call() reads. After the table, `other` reads its own objects back
// to show they survived.
class CoreHonestAnswers : public CoreWithAccounts {
protected:
    CoreHonestAnswers() : CoreWithAccounts("honesta"), other(qv::testing::freshMailUser("honestb")) {}

    // Sends one request as `u` on a new connection and returns the answer, or a
    // default-constructed response when sending fails, so the caller's status check is what
    // reports it. The cookie lookup uses operator[], so an account that was never signed in sends
    // an empty Cookie header.
    qv::testing::RawResponse call(const qv::testing::MailUser& u, const std::string& method, const std::string& target,
                                  const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> h{{"X-Core-Token", token_}, {"Cookie", cookies_[u.address]}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        qv::testing::TestClient client(port_, 20000);
        if (!client.request(method, target, h, body)) return {};
        return client.read();
    }
    // The id in the answer of a create that must succeed.
    int64_t created(const qv::testing::MailUser& u, const std::string& target, const json& body) {
        // A refused create is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The parse does not throw on bad JSON; such a body, or an object without
        // an id, gives 0.
        auto r = call(u, "POST", target, body.dump());
        EXPECT_TRUE(r.status == 200 || r.status == 201) << target << ": " << r.body;
        auto doc = json::parse(r.body, nullptr, false);
        return doc.is_object() ? doc.value("id", int64_t{0}) : 0;
    }

    qv::testing::MailUser other;
};

TEST_F(CoreHonestAnswers, WrongIdsAreNotFoundAndChangeNothing) {
    startSignedIn(imapEnv(), {&user, &other});
    // An ASSERT inside startSignedIn returns only from that function, so without this check the
    // test would go on with no usable port or cookies.
    ASSERT_FALSE(HasFatalFailure());
    // The other account's objects.
    const auto note = std::to_string(created(other, "/api/notes/create", {{"title", "Theirs"}, {"body", "x"}}));
    const auto label = std::to_string(created(other, "/api/labels/create", {{"name", "Theirs"}, {"color", "#336699"}}));
    // Created active, so that the later update asking for is_active false would leave a visible
    // trace if it got through.
    const auto filter = std::to_string(
        created(other, "/api/filters/create",
                {{"name", "Theirs"}, {"is_active", true}, {"conditions", json::array()}, {"actions", json::array()}}));
    const auto contact = std::to_string(
        created(other, "/api/contacts/create", {{"contact_email", "pat@x.test"}, {"contact_name", "Pat"}}));
    const auto contactLabel = std::to_string(created(other, "/api/contacts/labels/create", {{"name", "Close"}}));
    const auto file =
        std::to_string(created(other, "/api/files/create", {{"name", "Theirs"}, {"kind", "doc"}, {"body", "x"}}));
    ASSERT_EQ(call(other, "POST", "/api/push/register", R"({"device_token":"tok-theirs"})").status, 200);
    // Links the contact to the label, so the later remove request names a pair that really exists
    // and can only be refused because of who owns it. The ids were kept as text for splicing into
    // targets and bodies; here they go back to numbers.
    ASSERT_EQ(call(other, "POST", "/api/contacts/labels/add",
                   json{{"contact_id", std::stoll(contact)}, {"label_id", std::stoll(contactLabel)}}.dump())
                  .status,
              200);
    const std::string me = user.address;
    // A real note of the caller's own, so in the set-folder case that uses it the folder id is the
    // only wrong part.
    const auto mine = std::to_string(created(user, "/api/notes/create", {{"title", "Mine"}, {"body", "x"}}));

    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string error;  // the message (a JSON error's text, else the body's first line)
    } cases[] = {
        // Unknown labels and ids.
        {"GET", "/mailbox/" + me + "/no-such-label", "", 404, "Label not found"},
        {"GET", "/api/messages/since?mailbox=no-such-label", "", 404, "Label not found"},
        {"POST", "/api/mailbox/mark-all-read?label=no-such-label", "", 404, "Label not found"},
        {"GET", "/api/notes/versions?id=999999", "", 404, "Note not found"},
        {"GET", "/api/notes/versions?id=abc", "", 400, "Invalid ID"},
        {"POST", "/api/notes/restore-version", R"({"note_id":999999,"version_id":1})", 404, "Version not found"},
        {"GET", "/api/notes/shares?id=999999", "", 404, "Note not found"},
        {"POST", "/api/notes/folders/rename", R"({"id":999999,"name":"New"})", 404, "Folder not found"},
        {"POST", "/api/notes/folders/delete", R"({"id":999999})", 404, "Folder not found"},
        {"GET", "/api/files/shares?id=999999", "", 404, "File not found"},
        {"POST", "/api/files/set-shares", R"({"id":999999,"shares":[]})", 404, "File not found"},
        {"POST", "/api/notes/set-folder", R"({"note_id":)" + mine + R"(,"folder_id":999999})", 404, "Folder not found"},
        {"POST", "/api/notes/set-folder", R"({"note_id":999999,"folder_id":0})", 404, "Note not found"},
        {"POST", "/api/notes/folders/move", R"({"id":999999,"parent_id":0})", 404, "Folder not found"},
        {"POST", "/api/notes/folders/delete-tree", R"({"id":999999})", 404, "Folder not found"},
        {"POST", "/api/compose/scheduled/cancel?id=999999", "", 404,
         "scheduled email not found or cannot be cancelled"},
        {"POST", "/calendar/update-settings", R"({"calendar_id":999999,"is_enabled":false})", 404,
         "Calendar not found"},
        {"POST", "/api/messages/ham?id=999999", "", 404, "Message not found"},
        // The other account's ids.
        {"GET", "/api/notes/versions?id=" + note, "", 404, "Note not found"},
        {"POST", "/api/labels/update", R"({"id":)" + label + R"(,"name":"Mine","color":"#000000"})", 404,
         "Label not found"},
        {"POST", "/api/labels/delete?id=" + label, "", 404, "Label not found"},
        {"PUT", "/api/filters/update?id=" + filter, R"({"is_active":false})", 404, "Filter not found"},
        {"DELETE", "/api/filters/delete?id=" + filter, "", 404, "Filter not found"},
        {"POST", "/api/contacts/update", R"({"id":)" + contact + R"(,"contact_email":"me@x.test"})", 404,
         "Contact not found"},
        {"POST", "/api/contacts/delete?id=" + contact, "", 404, "Contact not found"},
        {"POST", "/api/contacts/labels/delete?id=" + contactLabel, "", 404, "Label not found"},
        {"POST", "/api/contacts/labels/remove", R"({"contact_id":)" + contact + R"(,"label_id":)" + contactLabel + "}",
         404, "Contact or label not found"},
        {"POST", "/api/files/lease-release", R"({"id":)" + file + "}", 404, "File not found"},
        {"POST", "/api/push/register/unregister", R"({"device_token":"tok-theirs"})", 404, "device not found"},
        {"POST", "/api/push/scope", R"({"device_token":"tok-theirs","chat_notify_scope":"dm"})", 404,
         "device not found"},
        {"PUT", "/api/delegates", R"({"delegate_email":")" + other.address + R"(","permissions":["read"]})", 404,
         "Delegation not found"},
    };
    // The cases run in order against the same core, and EXPECT keeps one wrong answer from hiding
    // the rest.
    for (const auto& c : cases) {
        auto r = call(user, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        auto doc = json::parse(r.body, nullptr, false);
        // Reduces both answer styles to one message: {"error":"Label not found"} and a plain
        // "Label not found" followed by a newline both give "Label not found". With no newline,
        // find returns npos and substr keeps the whole body.
        const std::string text = doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>()
                                                                          : r.body.substr(0, r.body.find('\n'));
        EXPECT_EQ(text, c.error) << c.method << " " << c.target;
        // The search is case-sensitive, hence both spellings of sql, and it covers the whole body,
        // not just the extracted message.
        for (const char* storeText : {"sql", "SQL", "constraint", "no rows"})
            EXPECT_EQ(r.body.find(storeText), std::string::npos) << c.method << " " << c.target << ": " << r.body;
    }

    // Nothing of the other account's changed.
    auto labels = call(other, "GET", "/api/labels");
    // The update case tried to rename this label to "Mine" and the next one to delete it, so
    // finding the old name rules out both.
    EXPECT_NE(labels.body.find("\"Theirs\""), std::string::npos) << labels.body;
    auto filters = json::parse(call(other, "GET", "/api/filters").body, nullptr, false);
    // Must hold before indexing below; a body that is not JSON parses to a discarded value, which
    // is not an array.
    ASSERT_TRUE(filters.is_array()) << filters.dump();
    // Still true means that the PUT with is_active false did not reach this filter.
    EXPECT_TRUE(filters[0]["is_active"].get<bool>());
    auto contacts = call(other, "GET", "/api/contacts/autocomplete?q=pat");
    EXPECT_NE(contacts.body.find("pat@x.test"), std::string::npos) << contacts.body;
    // The same token got 404 when `user` asked; 200 here shows the unregister case left the device
    // registered to `other`.
    auto scope = call(other, "GET", "/api/push/scope?device_token=tok-theirs");
    EXPECT_EQ(scope.status, 200) << scope.body;
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_honest_answers_test
