// The notes and folder API over HTTP against the real executable in its core mode, with three
// accounts signed in through the Dovecot fixture: A owns, B is given shares, C is given nothing.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::desktop::coretest::notes_api_test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the notes routes with real HTTP requests and compares status, content type, body and
// stored effect. The fixture starts the core with three signed-in accounts before each test and
// stops it afterwards; call() sends one request as one of them and packs the reply into an Answer,
// and the other helpers build JSON or multipart bodies on top of it. Most tests set up notes
// through the API, walk a table of cases and then read the notes back. Rows in a table can depend
// on what earlier rows or the set-up stored, so their order matters. A few tests also open the
// store directly for what they check outside the API.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    qv::testing::RawResponse raw;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, for which
    // is_object() is false, so error() can call this on plain text too.
    json doc() const { return json::parse(body, nullptr, false); }
    // Some routes answer errors as JSON and others as plain text. This returns the "error" string
    // if there is one and otherwise the whole body, so one table can cover both forms.
    std::string error() const {
        auto d = doc();
        return d.is_object() && d.contains("error") && d["error"].is_string() ? d["error"].get<std::string>() : body;
    }
};

class NotesAPI : public CoreWithAccounts {
protected:
    NotesAPI()
        : CoreWithAccounts("notesa"),
          b(qv::testing::freshMailUser("notesb")),
          c(qv::testing::freshMailUser("notesc")) {}

    void SetUp() override { start(); }

    // The owner stands first in the list. The guide test relies on that account being the
    // administrator, to whom the seeded note belongs.
    void start() { startSignedIn(imapEnv(), {&user, &b, &c}); }
    void restart() {
        // A failed ASSERT leaves restart() alone, not the test that called it.
        ASSERT_TRUE(stopCore(*core_)) << coreLog();
        std::filesystem::remove(corePath());
        // The old core is dropped before the new one is started, which is why TearDown checks
        // core_ before it stops anything.
        core_.reset();
        start();
    }
    void TearDown() override {
        if (core_) {
            EXPECT_TRUE(stopCore(*core_)) << coreLog();
        }
    }

    // Sends one request on a connection of its own. The token is the same for all accounts; the
    // cookie, looked up by address, decides who is asking. If the request cannot be sent the
    // Answer keeps status 0, which matches none of the expected codes.
    Answer call(const qv::testing::MailUser& u, const std::string& method, const std::string& target,
                const std::string& body = {}, const std::string& contentType = "application/json") {
        Headers h{{"X-Core-Token", token_}, {"Cookie", cookies_[u.address]}};
        if (!body.empty()) h.emplace_back("Content-Type", contentType);
        qv::testing::TestClient client(port_, 20000);
        Answer a;
        if (!client.request(method, target, h, body)) return a;
        // A reply to HEAD may announce a length but carries no body, so the reader must be told
        // not to wait for one.
        a.raw = client.read(method == "HEAD");
        a.status = a.raw.status;
        a.contentType = a.raw.header("Content-Type");
        a.body = a.raw.body;
        return a;
    }
    // An empty object is sent as "{}", which is not an empty body, so the JSON content type goes
    // along even when all parameters are in the query.
    Answer post(const qv::testing::MailUser& u, const std::string& target, const json& body) {
        return call(u, "POST", target, body.dump());
    }
    // Creation is expected to succeed, but a failure is not fatal: an answer object without an id
    // gives 0, and the caller goes on with that.
    int64_t createNote(const qv::testing::MailUser& u, const json& body, const std::string& query = "") {
        auto a = post(u, "/api/notes/create" + query, body);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc().value("id", int64_t{0});
    }
    json getNote(const qv::testing::MailUser& u, int64_t id) {
        auto a = call(u, "GET", "/api/notes/get?id=" + std::to_string(id));
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc();
    }
    // A complete form with a single part named "file". The boundary XYZ must agree with the one in
    // the Content-Type header that the callers send.
    static std::string multipart(const std::string& type, const std::string& filename, const std::string& bytes) {
        return "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--XYZ--\r\n";
    }
    // Into the note `noteID` names, as the page pastes it (none: an upload of the image alone).
    Answer upload(const qv::testing::MailUser& u, const std::string& type, const std::string& filename,
                  const std::string& bytes, const std::string& noteID = "") {
        std::string form = multipart(type, filename, bytes);
        // The note_id part goes in front because the form already ends with its closing boundary;
        // anything appended after that would lie outside the form. The id is a string so that a
        // test can send a malformed one.
        if (!noteID.empty())
            form.insert(0, "--XYZ\r\nContent-Disposition: form-data; name=\"note_id\"\r\n\r\n" + noteID + "\r\n");
        return call(u, "POST", "/api/notes/image", form, "multipart/form-data; boundary=XYZ");
    }

    struct Part {
        std::string field, filename, bytes;
    };
    // Joins the parts, adds the folder if one is given and closes the form. The field name comes
    // from the part, so a test can send a file under a name that the route ignores. All parts are
    // declared as octet-stream, which leaves the filename and the bytes to tell what a file is.
    static std::string form(const std::vector<Part>& parts, const std::string& folder = "") {
        std::string out;
        for (const auto& p : parts)
            out += "--XYZ\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.bytes + "\r\n";
        if (!folder.empty())
            out += "--XYZ\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" + folder + "\r\n";
        return out + "--XYZ--\r\n";
    }
    Answer importFiles(const qv::testing::MailUser& u, const std::vector<Part>& parts, const std::string& folder = "") {
        return call(u, "POST", "/api/notes/import", form(parts, folder), "multipart/form-data; boundary=XYZ");
    }

    qv::testing::MailUser b, c;
};

TEST_F(NotesAPI, SharesDecideWhoReadsAndWhoEdits) {
    // Reading the note back later shows the cleaning: the title loses its tags but keeps their
    // text, while the script element goes from the body together with its content.
    const int64_t shared = createNote(user, {{"title", "<b>Team</b> plan"}, {"body", "<p>hi</p><script>x()</script>"}});
    const int64_t secret = createNote(user, {{"title", "Secret"}, {"body", "mine"}});
    // The braces count here: the inner two pairs make an object and the outer pair puts it into an
    // array. The share names no edit right, so it gives reading alone, and "*" stands for the
    // other accounts.
    ASSERT_EQ(post(user, "/api/notes/set-shares", {{"id", shared}, {"shares", {{{"shared_with", "*"}}}}}).status, 200);

    json seen = getNote(b, shared);
    EXPECT_EQ(seen["title"], "Team plan");
    EXPECT_EQ(seen["body"], "<p>hi</p>");
    EXPECT_EQ(seen["can_edit"], false);
    EXPECT_EQ(seen["is_owner"], false);
    EXPECT_EQ(seen["owner_email"], user.address);
    EXPECT_EQ(seen["shared"], true);

    // The status tells two refusals apart. Who can see a note but lacks the right gets 403; who
    // cannot see it gets 404, the same as for a note that does not exist.
    struct Case {
        const char* name;
        qv::testing::MailUser* who;
        std::string target;
        json body;
        int status;
        std::string error;
    } cases[] = {
        {"B updates the read share",
         &b,
         "/api/notes/update",
         {{"id", shared}, {"body", "b"}},
         403,
         "You can view but not edit this note"},
        {"C updates a note it does not see",
         &c,
         "/api/notes/update",
         {{"id", secret}, {"body", "c"}},
         404,
         "Note not found"},
        {"B restores a version of a note it may only read",
         &b,
         "/api/notes/restore-version",
         {{"note_id", shared}, {"version_id", 1}},
         403,
         "You can view but not edit this note"},
        {"B manages sharing",
         &b,
         "/api/notes/set-shares",
         {{"id", shared}, {"shares", json::array()}},
         403,
         "Only the note owner can manage sharing"},
        {"an update without an id", &user, "/api/notes/update", {{"title", "x"}}, 400, "ID required"},
        {"a body of the wrong shape", &user, "/api/notes/update", {{"id", "seven"}}, 400, "Invalid request"},
    };
    for (const auto& k : cases) {
        // These refusals arrive as plain text, so error() returns the whole body, and a search
        // within it tolerates a trailing newline.
        auto a = post(*k.who, k.target, k.body);
        EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
        EXPECT_NE(a.error().find(k.error), std::string::npos) << k.name << ": " << a.body;
        EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << k.name;
    }
    auto c404 = call(c, "GET", "/api/notes/get?id=" + std::to_string(secret));
    EXPECT_EQ(c404.status, 404);
    // The read route reports the missing note as JSON, while the update route above reports it as
    // plain text. The exact comparison includes the final newline.
    EXPECT_EQ(c404.body, "{\"error\":\"Note not found\"}\n");
    // B is not the owner, yet the GET is answered with 405 and the POST with 403: the method is
    // refused before ownership comes into play.
    EXPECT_EQ(call(b, "GET", "/api/notes/delete?id=" + std::to_string(shared)).status, 405);
    auto bDelete = post(b, "/api/notes/delete?id=" + std::to_string(shared), json::object());
    EXPECT_EQ(bDelete.status, 403);
    EXPECT_EQ(bDelete.error(), "Only the note owner can delete it");

    // Saves by one editing session keep one version row; the owner reads them newest first.
    auto ok = post(user, "/api/notes/update", {{"id", secret}, {"body", "v2"}, {"session", "s1"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.contentType, "application/json");
    EXPECT_EQ(ok.body, "{\"success\":true}\n");
    post(user, "/api/notes/update", {{"id", secret}, {"body", "v3"}, {"session", "s1"}});
    auto versions = call(user, "GET", "/api/notes/versions?id=" + std::to_string(secret)).doc();
    // Creating the note with "mine" made one row, and the saves of v2 and v3 under session s1
    // share a second, so two remain and the newest holds v3. C's refused update left no row.
    ASSERT_EQ(versions["versions"].size(), 2u);
    EXPECT_EQ(versions["versions"][0]["body"], "v3");
    EXPECT_EQ(call(c, "GET", "/api/notes/versions?id=" + std::to_string(secret)).status, 404);
    auto shares = call(user, "GET", "/api/notes/shares?id=" + std::to_string(secret)).doc();
    // A note without shares lists null, not an empty array. The users offered beside it include at
    // least the two other accounts, and the lower bound leaves room for more.
    EXPECT_TRUE(shares["shares"].is_null());
    EXPECT_GE(shares["users"].size(), 2u);
}

// A note is the probe: after the refused requests it must still be there with its title, and then
// a POST to the very same address deletes it. That shows that the method alone made the
// difference.
TEST_F(NotesAPI, ChangingRoutesRefuseReadMethodsAndChangeNothing) {
    const int64_t id = createNote(user, {{"title", "Keep"}, {"body", "me"}});
    for (const char* method : {"GET", "HEAD"}) {
        auto a = call(user, method, "/api/notes/delete?id=" + std::to_string(id));
        EXPECT_EQ(a.status, 405) << method;
    }
    EXPECT_EQ(call(user, "GET", "/api/notes/create").status, 405);
    EXPECT_EQ(getNote(user, id)["title"], "Keep");
    auto del = post(user, "/api/notes/delete?id=" + std::to_string(id), json::object());
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(call(user, "GET", "/api/notes/get?id=" + std::to_string(id)).status, 404);
    // An id that is not a number is an error of its own, distinct from a number that finds no
    // note.
    EXPECT_EQ(call(user, "GET", "/api/notes/get?id=x").error(), "Invalid ID");
}

TEST_F(NotesAPI, LabelsGetSlugsAndColoursAreChecked) {
    // The rows run in order and share one account, so the first row creates the label that the
    // next two collide with. For a status of 200 the string is the expected slug, otherwise the
    // expected error.
    struct Case {
        json body;
        int status;
        std::string slugOrError;
    } cases[] = {
        {{{"name", "Work Items"}}, 200, "work-items"},
        {{{"name", "Work Items"}, {"color", "#00ff00"}}, 409, "Label already exists"},
        {{{"name", "work_items"}}, 409, "Label already exists"},
        {{{"name", "Ünïcode"}, {"color", "#ABCDEF"}}, 200, "ncode"},
        {{{"name", "!!!"}}, 200, "label"},
        {{{"name", "Red"}, {"color", "red"}}, 400, "Invalid color"},
        {{{"name", "  "}}, 400, "Name required"},
    };
    for (const auto& k : cases) {
        auto a = post(user, "/api/notes/labels/create", k.body);
        EXPECT_EQ(a.status, k.status) << k.body.dump() << " " << a.body;
        EXPECT_EQ(k.status == 200 ? a.doc().value("slug", std::string()) : a.error(), k.slugOrError) << k.body.dump();
    }
    // A label of the owner is linked at creation; B's label id is not.
    auto mine = post(user, "/api/notes/labels/create", {{"name", "Mine"}}).doc()["id"].get<int64_t>();
    auto theirs = post(b, "/api/notes/labels/create", {{"name", "Theirs"}}).doc()["id"].get<int64_t>();
    // The foreign label id does not make the request fail; it is left out, and the note is created
    // with the one label that its owner has.
    const int64_t id = createNote(user, {{"title", "t"}, {"label_ids", {mine, theirs}}});
    auto note = getNote(user, id);
    ASSERT_EQ(note["labels"].size(), 1u);
    EXPECT_EQ(note["labels"][0]["id"], mine);
    ASSERT_EQ(post(user, "/api/notes/update", {{"id", id}, {"label_ids", json::array()}}).status, 200);
    // With an empty list the links are removed, and the note then has no "labels" key at all, so
    // contains() is the right check rather than a comparison with an empty array.
    EXPECT_FALSE(getNote(user, id).contains("labels"));
}

TEST_F(NotesAPI, SheetBodiesAreDataAndNoteBodiesAreCleaned) {
    // Three cells: a, then b "q" with its quotes doubled as CSV demands, then <x>. Cleaning this
    // as HTML would remove the last cell, so an unchanged body proves that sheets are not cleaned.
    const std::string csv = "a,\"b \"\"q\"\"\",<x>";
    const int64_t sheet = createNote(user, {{"kind", "sheet"}, {"body", csv}});
    auto created = getNote(user, sheet);
    EXPECT_EQ(created["body"], csv);
    EXPECT_EQ(created["kind"], "sheet");
    // A sheet that has a body but no title keeps an empty title. The placeholder at the end of
    // this test appears for a sheet with neither.
    EXPECT_EQ(created["title"], "");
    ASSERT_EQ(post(user, "/api/notes/update", {{"id", sheet}, {"body", csv + "\n1,2"}}).status, 200);
    EXPECT_EQ(getNote(user, sheet)["body"], csv + "\n1,2");

    // Both rows update the same sheet. The malformed payload is refused first, then the
    // well-formed one replaces the CSV, and for a success the stored body is read back instead of
    // the error.
    struct Case {
        const char* name;
        json update;
        int status;
        std::string body;  // afterwards, or the error
    } cases[] = {
        {"bad base64 in a workbook", {{"encoding", "xlsx"}, {"body", "xlsx:b64:@@@"}}, 400, "Malformed sheet payload"},
        {"a workbook is stored as sent",
         {{"encoding", "xlsx"}, {"body", "xlsx:b64:UEsDBA=="}},
         200,
         "xlsx:b64:UEsDBA=="},
    };
    for (const auto& k : cases) {
        // The row is const, so the id is added to a copy.
        json body = k.update;
        body["id"] = sheet;
        auto a = post(user, "/api/notes/update", body);
        EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
        EXPECT_EQ(k.status == 200 ? getNote(user, sheet)["body"].get<std::string>() : a.error(), k.body) << k.name;
    }
    // A note's body passes the policy whatever its encoding.
    const int64_t note = createNote(user, {{"title", ""}, {"body", ""}});
    EXPECT_EQ(getNote(user, note)["title"], "Untitled note");
    // Claiming the workbook encoding does not turn a note into a sheet. The unknown tag is
    // removed, its text stays, and "<x>a,b</x>" becomes "a,b".
    ASSERT_EQ(post(user, "/api/notes/update", {{"id", note}, {"encoding", "xlsx"}, {"body", "<x>a,b</x>"}}).status,
              200);
    EXPECT_EQ(getNote(user, note)["body"], "a,b");
    // The kind is compared with its case: "Sheet" is not "sheet", so an ordinary note is created
    // and no error is raised.
    EXPECT_EQ(getNote(user, createNote(user, {{"kind", "Sheet"}}))["kind"], "note");
    EXPECT_EQ(getNote(user, createNote(user, {{"kind", "sheet"}}))["title"], "Untitled sheet");
}

TEST_F(NotesAPI, PastedImagesAreCheckedAndServedToTheirOwnerAlone) {
    // The length of 16 is given because the bytes contain zeros; without it the string would end
    // after the first eight.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    auto first = upload(user, "image/png", "shot.png", png);
    ASSERT_EQ(first.status, 200) << first.body;
    const int64_t id = first.doc()["id"];
    EXPECT_EQ(first.doc()["url"], "/api/notes/image/" + std::to_string(id));
    // The same bytes from the same account give the same id although the filename differs, so a
    // repeated paste does not add another image. Tests that need separate images must vary the
    // bytes.
    EXPECT_EQ(upload(user, "image/png", "again.png", png).doc()["id"], id);

    auto served = call(user, "GET", "/api/notes/image/" + std::to_string(id));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, png);
    EXPECT_EQ(served.contentType, "image/png");
    EXPECT_EQ(served.raw.header("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(served.raw.header("X-Content-Type-Options"), "nosniff");
    // A PNG is meant to be shown in the page, so it comes without a disposition. The SVG below is
    // sent as an attachment instead.
    EXPECT_FALSE(served.raw.has("Content-Disposition"));

    auto other = call(b, "GET", "/api/notes/image/" + std::to_string(id));
    // B gets the answer for an image that does not exist, not a 403, so the reply does not tell
    // that the id is taken.
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "Image not found\n");
    EXPECT_EQ(call(user, "GET", "/api/notes/image/abc").error(), "Invalid ID");

    // An SVG can carry script and is accepted as sent, so the protection lies in how it is served:
    // the sandbox policy, the attachment disposition and nosniff must all be present.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    auto svgUp = upload(user, "image/svg+xml", "x.svg", svg);
    ASSERT_EQ(svgUp.status, 200);
    auto svgServed = call(user, "GET", svgUp.doc()["url"].get<std::string>());
    EXPECT_EQ(svgServed.status, 200);
    EXPECT_EQ(svgServed.raw.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(svgServed.raw.header("Content-Disposition"), "attachment");
    EXPECT_EQ(svgServed.raw.header("X-Content-Type-Options"), "nosniff");

    // The bodies are built by hand because upload() cannot produce a broken form. 33 MiB is
    // 34603008 bytes, just over the limit of 33554432, and gets the same message as a body that is
    // no form at all.
    struct Case {
        const char* name;
        std::string body, contentType;
        std::string error;
    } cases[] = {
        {"a PDF part", multipart("application/pdf", "a.pdf", "%PDF-1.4"), "multipart/form-data; boundary=XYZ",
         "Only images can be pasted"},
        {"33 MiB", multipart("image/png", "big.png", std::string(33u << 20, 'x')), "multipart/form-data; boundary=XYZ",
         "Invalid upload (max 32MB)"},
        {"not a form", "{}", "application/json", "Invalid upload (max 32MB)"},
        {"no file part", "--XYZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--XYZ--\r\n",
         "multipart/form-data; boundary=XYZ", "Missing file"},
    };
    for (const auto& k : cases) {
        auto a = call(user, "POST", "/api/notes/image", k.body, k.contentType);
        EXPECT_EQ(a.status, 400) << k.name << ": " << a.body;
        EXPECT_EQ(a.error(), k.error) << k.name;
    }
}

// A note's readers load the images pasted into it, as the page does: the paste names the note,
// the body holds the address. Someone who merely knows an address gets nothing, even from a
// note of their own; a paste into a note the uploader may not edit is refused.
TEST_F(NotesAPI, ANotesReadersLoadItsPastedImagesAndNobodyElse) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const int64_t shared = createNote(user, {{"title", "Shared"}, {"body", "See the chart:"}});
    // The share has no edit right. B must be able to load the picture below while being refused a
    // paste into the same note.
    ASSERT_EQ(post(user, "/api/notes/set-shares", {{"id", shared}, {"shares", {{{"shared_with", b.address}}}}}).status,
              200);
    // Naming the note in the upload is what ties the image to it; the address in the body saved
    // next is what the readers' page uses to load it.
    auto pasted = upload(user, "image/png", "shot.png", png, std::to_string(shared));
    ASSERT_EQ(pasted.status, 200) << pasted.body;
    const std::string url = pasted.doc()["url"];
    const std::string body = "See the chart:\n\n![shot.png](" + url + ")\n";  // as the notes page writes it
    ASSERT_EQ(post(user, "/api/notes/update", {{"id", shared}, {"body", body}}).status, 200);
    // Fatal, because the cases below would mean little if cleaning had removed the address from
    // the body.
    ASSERT_NE(getNote(user, shared)["body"].get<std::string>().find(url), std::string::npos);  // the policy keeps it
    // C knows the address and writes it into a note of C's own.
    createNote(c, {{"title", "Mine"}, {"body", body}});

    // All three ask for the same address. The stranger has it in a note of their own as well, so
    // the 404 shows that holding the address gives no access.
    struct Case {
        const char* who;
        const qv::testing::MailUser* u;
        int status;
    } cases[] = {{"the owner", &user, 200}, {"the sharee", &b, 200}, {"a stranger", &c, 404}};
    for (const auto& k : cases) {
        auto a = call(*k.u, "GET", url);
        EXPECT_EQ(a.status, k.status) << k.who << ": " << a.body;
        if (k.status == 200) {
            EXPECT_EQ(a.body, png) << k.who;
            EXPECT_EQ(a.contentType, "image/png") << k.who;
        } else {
            EXPECT_EQ(a.body, "Image not found\n") << k.who;
        }
    }

    // The right to the note decides the answer as it does for an update: 403 where B may read, 404
    // where C sees nothing or no such note exists. An id that is not a number ends in 400.
    struct Refused {
        const char* what;
        const qv::testing::MailUser* u;
        std::string note;
        int status;
        std::string error;
    } refused[] = {
        {"into a note B only reads", &b, std::to_string(shared), 403, "You can view but not edit this note"},
        {"into a note C does not see", &c, std::to_string(shared), 404, "Note not found"},
        {"into no such note", &user, "987654", 404, "Note not found"},
        {"a malformed id", &user, "abc", 400, "Invalid ID"},
    };
    for (const auto& k : refused) {
        // The bytes differ from row to row, so no row can be answered with an image that an
        // earlier upload stored.
        auto a = upload(*k.u, "image/png", "x.png", "bytes of " + std::string(k.what), k.note);
        EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body;
        EXPECT_EQ(a.error(), k.error) << k.what;
    }
}

// An image becomes readable through a note only by its owner's paste into that note: text that
// someone else wrote naming it links nothing, not when the owner restores the version that
// held it, nor when the owner's page saves a stale copy still holding it.
TEST_F(NotesAPI, APlantedImageReferenceNeverPublishesTheImage) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Uploads an image made distinct by the given suffix, since equal bytes would return the
    // earlier image and let one scene influence another. Without a note the image belongs to none;
    // with one it counts as pasted there.
    auto imageURL = [&](const std::string& bytes, const std::string& note = "") {
        auto a = upload(user, "image/png", "p.png", png + bytes, note);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc().value("url", std::string());
    };
    // Grants the edit right, because B must be able to write the image's address into the note.
    // The assertion ends this lambda, not the scene that calls it.
    auto shareWithB = [&](int64_t note) {
        ASSERT_EQ(post(user, "/api/notes/set-shares",
                       {{"id", note}, {"shares", {{{"shared_with", b.address}, {"can_edit", true}}}}})
                      .status,
                  200);
    };
    // The session name decides which saves share a version, and it is also how a scene finds a
    // version again later.
    auto save = [&](const qv::testing::MailUser& u, int64_t note, const std::string& body, const std::string& session) {
        auto a = post(u, "/api/notes/update", {{"id", note}, {"body", body}, {"session", session}});
        ASSERT_EQ(a.status, 200) << a.body;
    };
    struct Case {
        const char* what;
        // Kept as a function so that it runs when the loop reaches its row, not while the table is
        // built.
        std::function<std::string()> scene;  // plays it, answers the image's address
        const qv::testing::MailUser* viewer;
        int status;
    };
    const Case cases[] = {
        {"B plants then removes it, A restores",
         [&] {
             const std::string url = imageURL("private 1");
             const int64_t note = createNote(user, {{"title", "Plan"}, {"body", "intro"}});
             shareWithB(note);
             save(b, note, "intro ![x](" + url + ")", "planted");
             save(b, note, "intro", "removed");
             auto versions = call(user, "GET", "/api/notes/versions?id=" + std::to_string(note)).doc()["versions"];
             int64_t planted = 0;
             // An update does not return the id of the version it made, so the planted text is
             // found by its session name. Had both saves used one session, the second would have
             // replaced the planted body and nothing could be restored.
             for (const auto& v : versions)
                 if (v["session"] == "planted") planted = v["id"];
             EXPECT_NE(planted, 0);
             // The restore succeeds and brings the address back into a note that B can read. The
             // case then expects B to be refused the image all the same.
             EXPECT_EQ(post(user, "/api/notes/restore-version", {{"note_id", note}, {"version_id", planted}}).status,
                       200);
             return url;
         },
         &b, 404},
        {"A saves a stale copy still holding it",
         [&] {
             const std::string url = imageURL("private 2");
             const int64_t note = createNote(user, {{"title", "Plan"}, {"body", "intro"}});
             shareWithB(note);
             save(b, note, "intro ![x](" + url + ")", "");
             save(b, note, "intro", "");
             // Here the owner's own save puts the address back. That the owner wrote it makes no
             // difference, as the image was not uploaded into this note.
             save(user, note, "intro, edited ![x](" + url + ")", "");
             return url;
         },
         &b, 404},
        {"a stranger names it in a note of their own",
         [&] {
             const std::string url = imageURL("private 3");
             // C can read this note, being its owner, but does not own the image.
             createNote(c, {{"title", "Look"}, {"body", "![x](" + url + ")"}});
             return url;
         },
         &c, 404},
        {"B reads an image A pasted into the note",
         [&] {
             // The counterpart to the refusals: the note exists first and the upload names it.
             // That B now gets 200 shows that the sharing works and that the missing paste is what
             // made the first two scenes end in 404.
             const int64_t note = createNote(user, {{"title", "Plan"}, {"body", "intro"}});
             shareWithB(note);
             const std::string url = imageURL("pasted 4", std::to_string(note));
             save(user, note, "intro ![x](" + url + ")", "");
             return url;
         },
         &b, 200},
    };
    for (const auto& k : cases) {
        const std::string url = k.scene();
        // An empty address means that the upload failed; asking for it would give a meaningless
        // status.
        ASSERT_FALSE(url.empty()) << k.what;
        EXPECT_EQ(call(*k.viewer, "GET", url).status, k.status) << k.what;
        // The owner must still get the image after each scene, so a 404 for the viewer is a
        // refusal and not a lost image.
        EXPECT_EQ(call(user, "GET", url).status, 200) << k.what;
    }
}

TEST_F(NotesAPI, FoldersKeepOneTreeWithUniqueNames) {
    // A parent of 0 means the top level. The set-up below builds Alpha with Zeta inside it and
    // Beta inside Zeta, and Work beside Alpha.
    auto create = [&](const std::string& name, int64_t parent = 0) {
        return post(user, "/api/notes/folders/create", {{"name", name}, {"parent_id", parent}});
    };
    const int64_t alpha = create("Alpha").doc()["id"];
    const int64_t zeta = create("Zeta", alpha).doc()["id"];
    const int64_t beta = create("Beta", zeta).doc()["id"];
    const int64_t work = create(" Work ").doc()["id"];
    std::string euros;
    // The euro sign takes three bytes in UTF-8, so 43 of them are 129 bytes, one over the limit.
    // The limit counts bytes; 43 characters would be far below it.
    for (int i = 0; i < 43; ++i) euros += "€";
    // The first row asks for "work" under Beta and still collides with Work at the top level:
    // names are unique across the whole tree and without regard to case. For the move, Beta lies
    // two levels below Alpha, so the check must look further than direct children.
    struct Case {
        const char* name;
        std::string target;
        json body;
        int status;
        std::string error;
        qv::testing::MailUser* who = nullptr;  // A when null
    } cases[] = {
        {"work beside Work",
         "/api/notes/folders/create",
         {{"name", "work"}, {"parent_id", beta}},
         409,
         "A folder with that name already exists"},
        {"129 bytes", "/api/notes/folders/create", {{"name", euros}}, 400, "folder name too long (max 128)"},
        {"no name", "/api/notes/folders/create", {{"name", " "}}, 400, "Name required"},
        {"into its grandchild",
         "/api/notes/folders/move",
         {{"id", alpha}, {"parent_id", beta}},
         400,
         "cannot move a folder into its own subfolder"},
        {"rename onto another's name",
         "/api/notes/folders/rename",
         {{"id", work}, {"name", "ALPHA"}},
         409,
         "A folder with that name already exists"},
        {"rename without an id", "/api/notes/folders/rename", {{"name", "x"}}, 400, "ID and name required"},
        {"B deletes A's folder", "/api/notes/folders/delete", {{"id", alpha}}, 404, "Folder not found", &b},
    };
    for (const auto& k : cases) {
        auto a = post(k.who ? *k.who : user, k.target, k.body);
        EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
        EXPECT_EQ(a.error(), k.error) << k.name;
    }
    EXPECT_EQ(create("Work").status, 409);

    auto tree = call(user, "GET", "/api/notes/folders/tree").doc()["tree"];
    // Two roots remain, so none of the refused requests left a folder behind. " Work " was trimmed
    // when it was stored, and a folder without children shows null rather than an empty array.
    ASSERT_EQ(tree.size(), 2u) << tree.dump();
    EXPECT_EQ(tree[0]["name"], "Alpha");
    EXPECT_EQ(tree[1]["name"], "Work");
    EXPECT_TRUE(tree[1]["children"].is_null());
    ASSERT_EQ(tree[0]["children"].size(), 1u);
    EXPECT_EQ(tree[0]["children"][0]["name"], "Zeta");
    ASSERT_EQ(tree[0]["children"][0]["children"].size(), 1u);
    EXPECT_EQ(tree[0]["children"][0]["children"][0]["id"], beta);

    // Either delete leaves the notes (and the files area's entries) unfiled.
    const int64_t inBeta = createNote(user, {{"title", "deep"}}, "?folder_id=" + std::to_string(beta));
    const int64_t inWork = createNote(user, {{"title", "w"}});
    auto setFolder = post(user, "/api/notes/set-folder", {{"note_id", inWork}, {"folder_id", work}});
    EXPECT_EQ(setFolder.status, 200);
    EXPECT_EQ(setFolder.contentType, "text/plain; charset=utf-8");
    // Folder 0 means unfiled. The refusal is about ownership and comes although the request names
    // no real folder.
    EXPECT_EQ(post(b, "/api/notes/set-folder", {{"note_id", inWork}, {"folder_id", 0}}).error(),
              "Only the note owner can move it");
    auto list = call(user, "GET", "/api/notes/folders").doc()["folders"];
    for (const auto& f : list) {
        if (f["id"] == work) {
            EXPECT_EQ(f["note_count"], 1);
        }
    }
    auto db = openCoreStore();
    ASSERT_TRUE(db);
    // The row is written straight into the store and placed in Zeta, the middle of the chain, so
    // deleting Alpha has to reach entries below the folder it names.
    auto file = db->exec("INSERT INTO user_files (email, name, folder_id) VALUES (?, 'f', ?)", user.address, zeta);
    ASSERT_TRUE(file.ok()) << file.error().message;

    // A plain delete of the root of the chain. The list is null at the end, so Zeta and Beta went
    // with Alpha, and the note in Beta survived without a folder.
    auto del = post(user, "/api/notes/folders/delete", {{"id", alpha}});
    EXPECT_EQ(del.status, 200) << del.body;
    auto delTree = post(user, "/api/notes/folders/delete-tree", {{"id", work}});
    EXPECT_EQ(delTree.status, 200) << delTree.body;
    EXPECT_EQ(delTree.contentType, "application/json");
    EXPECT_EQ(getNote(user, inBeta)["folder_id"], 0);
    EXPECT_EQ(getNote(user, inWork)["folder_id"], 0);
    // COALESCE turns a missing folder into 0, so the check holds whether the column was set to
    // null or to zero.
    auto fileFolder = db->queryRow("SELECT COALESCE(folder_id, 0) FROM user_files WHERE id = ?", file->lastInsertId);
    EXPECT_EQ(fileFolder.value().int64(0).value(), 0);
    closeCoreStore(db);
    EXPECT_TRUE(call(user, "GET", "/api/notes/folders").doc()["folders"].is_null());
    EXPECT_EQ(post(user, "/api/notes/folders/delete-tree", {{"id", work}}).error(), "Folder not found");
}

TEST_F(NotesAPI, BodiesAreBoundedAndThePageListsTheNotes) {
    const int64_t id = createNote(user, {{"title", "Tom & <i>Jerry</i>"}});
    auto page = call(user, "GET", "/notes");
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_NE(page.body.find("Tom \\u0026amp; Jerry"), std::string::npos);
    EXPECT_NE(page.body.find("\"id\":" + std::to_string(id)), std::string::npos);
    // A folder filter that is not a number does not make the page fail.
    EXPECT_EQ(call(user, "GET", "/notes?folder=abc").status, 200);

    auto tooBig =
        post(user, "/api/notes/set-shares", {{"id", id}, {"shares", {{{"shared_with", std::string(1u << 20, 'x')}}}}});
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.error(), "request body too large");
    // About 65 KiB is already too much for a folder request. The answer is 413 and not the 400 for
    // a long name, so the size of the body is checked before the name.
    auto bigFolder = post(user, "/api/notes/folders/create", {{"name", std::string(65u << 10, 'x')}});
    EXPECT_EQ(bigFolder.status, 413);
    // A workbook of several MiB still saves.
    auto big = post(user, "/api/notes/update", {{"id", id}, {"body", std::string(5u << 20, 'y')}});
    EXPECT_EQ(big.status, 200) << big.body.substr(0, 200);
}

TEST_F(NotesAPI, TheGuideIsSeededAtTheNextStartAndOthersOnlyReadIt) {
    // The first account to sign in is the administrator: the next opening of the store seeds.
    restart();
    auto list = call(b, "GET", "/notes");
    ASSERT_EQ(list.status, 200);
    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto row = db->queryRow("SELECT id, email, pinned FROM notes WHERE title = 'Markdown Formatting Guide'");
    ASSERT_TRUE(row.ok()) << coreLog();
    const int64_t id = row->int64(0).value();
    // The guide is an ordinary row in the notes table with the first account as its owner; the id
    // found here is used to read it as B through the API.
    EXPECT_EQ(row->text(1).value(), user.address);
    closeCoreStore(db);
    auto guide = getNote(b, id);
    EXPECT_EQ(guide["can_edit"], false);
    EXPECT_EQ(post(b, "/api/notes/update", {{"id", id}, {"title", "Mine"}}).status, 403);
    EXPECT_NE(coreLog().find("[db] Seeded shared Markdown Formatting Guide (note " + std::to_string(id)),
              std::string::npos);
    restart();
    auto db2 = openCoreStore();
    ASSERT_TRUE(db2);
    // Counted after another restart: seeding must notice the guide that is already there, or each
    // start would add a copy.
    EXPECT_EQ(
        db2->queryRow("SELECT COUNT(*) FROM notes WHERE title = 'Markdown Formatting Guide'").value().int64(0).value(),
        1);
    closeCoreStore(db2);
}

TEST_F(NotesAPI, ImportTurnsEachFileIntoANoteOrASheet) {
    // The script saves to the path in out, and the bytes of that file come back. The bold run
    // includes its trailing space, which matters for the Markdown checked at the end of this test.
    const std::string docx = qv::testing::pythonMade(R"PY(
import docx
d = docx.Document()
d.add_heading('Intro', 1)
p = d.add_paragraph()
p.add_run('Hello ').bold = True
p.add_run('world')
d.save(out)
)PY");
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
    // Ten parts are sent, nine under the field "files" and one under "other", which is ignored
    // without an outcome. Names and contents are chosen so that the kind, the title or the error
    // of each comes about in a different way.
    auto a = importFiles(user, {{"files", "notes.txt", ""},
                                {"files", "r.pdf", "%PDF-1.4"},
                                {"files", "budget.2024.csv", "a,\"<b>\"\r\n\"q\"\"\",x\n"},
                                {"files", "report", "text"},
                                {"files", ".md", "- item only"},
                                {"files", "P.MD", "## Plans\nbody"},
                                {"files", "w.docx", docx},
                                {"files", "fake.docx", "%PDF-1.4"},
                                {"files", "e.txt", euros},
                                {"other", "skipped.txt", "x"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    const json outcomes = a.doc()["outcomes"];
    // One outcome per accepted part, in the order sent. The table below is matched by index, so
    // this assertion also keeps the loop within it.
    ASSERT_EQ(outcomes.size(), 9u) << a.body;
    // An empty file takes its title from the name, where just the last extension is dropped, so
    // budget.2024 stays whole. P.MD shows that extensions ignore case and that a single # is
    // removed from the first line. A file named .md has nothing before its extension and gets the
    // placeholder.
    struct Expect {
        const char* filename;
        const char* kind;
        std::string title;  // or the error
    } expect[] = {
        {"notes.txt", "note", "notes"},
        {"r.pdf", "error", "unsupported file type (use .md .txt .docx .csv .xlsx)"},
        {"budget.2024.csv", "sheet", "budget.2024"},
        {"report", "error", "unsupported file type (use .md .txt .docx .csv .xlsx)"},
        {".md", "note", "Imported note"},
        {"P.MD", "note", "# Plans"},
        {"w.docx", "note", "Intro"},
        {"fake.docx", "error", "not a .docx file (missing word/document.xml)"},
        {"e.txt", "note", euros.substr(0, 198)},
    };
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const json& o = outcomes[i];
        EXPECT_EQ(o["filename"], expect[i].filename);
        EXPECT_EQ(o["kind"], expect[i].kind) << o.dump();
        // An outcome holds either an error or a note id, not both, and there is no note to fetch
        // for a failed file.
        if (std::string(expect[i].kind) == "error") {
            EXPECT_EQ(o["error"], expect[i].title);
            EXPECT_FALSE(o.contains("note_id"));
            continue;
        }
        EXPECT_FALSE(o.contains("error"));
        json note = getNote(user, o["note_id"].get<int64_t>());
        EXPECT_EQ(note["title"], expect[i].title) << expect[i].filename;
        EXPECT_EQ(note["kind"], expect[i].kind);
    }
    // A sheet keeps its data as CSV, quotes and angle brackets included.
    EXPECT_EQ(getNote(user, outcomes[2]["note_id"].get<int64_t>())["body"], "a,<b>\n\"q\"\"\",x\n");
    // The bold run was "Hello " with its space, yet the closing asterisks come before the space,
    // because Markdown does not close emphasis after one.
    EXPECT_EQ(getNote(user, outcomes[6]["note_id"].get<int64_t>())["body"], "# Intro\n\n**Hello** world");
}

TEST_F(NotesAPI, ImportRefusesLargeFilesForeignFoldersAndEmptyForms) {
    // The form as a whole is above 32 MB and is still accepted. The limit applies to the single
    // file, so the large one fails in its own outcome and the small one beside it is imported.
    auto big = importFiles(user, {{"files", "big.txt", std::string(40u << 20, 'x')}, {"files", "small.txt", "fine"}});
    ASSERT_EQ(big.status, 200) << big.body;
    EXPECT_EQ(big.doc()["outcomes"][0]["error"], "file too large (max 32MB)");
    EXPECT_EQ(big.doc()["outcomes"][1]["kind"], "note");

    auto folder = post(b, "/api/notes/folders/create", {{"name", "B's own"}});
    ASSERT_EQ(folder.status, 200) << folder.body;
    const std::string foreign = std::to_string(folder.doc()["id"].get<int64_t>());
    // A folder of another account refuses the whole import with 400 instead of reporting it per
    // file. The unusual filename allows the owner's page to be searched for a note that must not
    // exist.
    auto refused = importFiles(user, {{"files", "sneaky-import.txt", "x"}}, foreign);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Folder not found");
    EXPECT_EQ(call(user, "GET", "/notes").body.find("sneaky-import"), std::string::npos);
    // The same folder id works for B, which shows that the refusal came from ownership and not
    // from a bad id.
    auto intoOwn = importFiles(b, {{"files", "mine.txt", "x"}}, foreign);
    ASSERT_EQ(intoOwn.status, 200) << intoOwn.body;
    EXPECT_EQ(getNote(b, intoOwn.doc()["outcomes"][0]["note_id"].get<int64_t>())["folder_id"], std::stoll(foreign));

    // The field is "file" and not "files", so the form holds nothing to import.
    auto none = importFiles(user, {{"file", "a.txt", "x"}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.error(), "No files");
    EXPECT_EQ(call(user, "GET", "/api/notes/import").status, 405);
}

TEST_F(NotesAPI, SheetPreviewsShowAtMostTwoHundredRows) {
    std::string csv;
    for (int i = 0; i < 250; ++i) csv += "r" + std::to_string(i) + ",<b>\n";
    auto imported = importFiles(user, {{"files", "long.csv", csv}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string id = std::to_string(imported.doc()["outcomes"][0]["note_id"].get<int64_t>());
    // Counts occurrences by searching again from one position after the last hit.
    auto count = [](const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    auto preview = call(user, "GET", "/api/notes/sheet-preview?id=" + id);
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.contentType, "text/html; charset=utf-8");
    // 250 rows go in and 201 table rows come out: 200 from the data and one more. A single
    // ellipsis marks the cut, and the cell <b> appears escaped as text.
    EXPECT_EQ(count(preview.body, "<tr>"), 201u);
    EXPECT_EQ(count(preview.body, "&hellip;"), 1u);
    EXPECT_NE(preview.body.find("&lt;b&gt;"), std::string::npos);

    // A real workbook of 250 rows with one number in each, written in the prefixed base64 form in
    // which the update route takes a workbook.
    const std::string workbook = qv::testing::pythonMade(R"PY(
import base64, io, xlsxwriter
buf = io.BytesIO()
wb = xlsxwriter.Workbook(buf)
ws = wb.add_worksheet()
for r in range(250):
    ws.write_number(r, 0, r)
wb.close()
open(out, 'w').write('xlsx:b64:' + base64.b64encode(buf.getvalue()).decode())
)PY");
    ASSERT_EQ(
        post(user, "/api/notes/update", {{"id", std::stoll(id)}, {"encoding", "xlsx"}, {"body", workbook}}).status,
        200);
    preview = call(user, "GET", "/api/notes/sheet-preview?id=" + id);
    EXPECT_EQ(count(preview.body, "<tr>"), 201u);
    // The workbook preview has the ellipsis as a UTF-8 character, while the CSV preview wrote it
    // as an entity, hence the different search text.
    EXPECT_EQ(count(preview.body, "\xE2\x80\xA6"), 1u);

    // Versions preview with the history dialog's 25 rows: the imported CSV and the workbook.
    auto versions = call(user, "GET", "/api/notes/versions?id=" + id).doc()["versions"];
    // The import made the first version and the workbook update the second, so the loop below
    // previews one of each format.
    ASSERT_EQ(versions.size(), 2u);
    for (const auto& v : versions) {
        auto shown = call(user, "GET",
                          "/api/notes/sheet-preview?id=" + id + "&version=" + std::to_string(v["id"].get<int64_t>()));
        EXPECT_EQ(shown.status, 200) << shown.body;
        // 25 rows and one more, by the same pattern as the 201 above.
        EXPECT_EQ(count(shown.body, "<tr>"), 26u) << v["body"].get<std::string>().substr(0, 20);
    }
    EXPECT_EQ(call(user, "GET", "/api/notes/sheet-preview?id=" + id + "&version=999999").error(), "Version not found");
    // The version exists, but C cannot see the note it belongs to, so knowing a version id does
    // not help.
    EXPECT_EQ(call(c, "GET",
                   "/api/notes/sheet-preview?id=" + id + "&version=" + std::to_string(versions[0]["id"].get<int64_t>()))
                  .status,
              404);

    // No encoding is sent with this payload, and the broken base64 is stored; with the encoding
    // named, a malformed workbook is refused. The preview must then cope with a body it cannot
    // read, and answers 200 with a fallback.
    ASSERT_EQ(post(user, "/api/notes/update", {{"id", std::stoll(id)}, {"body", "xlsx:b64:!!"}}).status, 200);
    preview = call(user, "GET", "/api/notes/sheet-preview?id=" + id);
    EXPECT_EQ(preview.status, 200);
    EXPECT_EQ(preview.body, "<div class=\"qv-sheet-preview-fallback\">Sheet preview unavailable</div>");

    const int64_t note = createNote(user, {{"title", "plain"}, {"body", "x"}});
    // The owner asking for a preview of an ordinary note is told that it is not a sheet, while C,
    // asking for the real sheet, gets a plain 404.
    EXPECT_EQ(call(user, "GET", "/api/notes/sheet-preview?id=" + std::to_string(note)).error(), "Not a sheet");
    EXPECT_EQ(call(c, "GET", "/api/notes/sheet-preview?id=" + id).status, 404);
    EXPECT_EQ(call(user, "GET", "/api/notes/sheet-preview?id=x").error(), "Invalid ID");
}

}  // namespace
}  // namespace qv::desktop::coretest::notes_api_test
