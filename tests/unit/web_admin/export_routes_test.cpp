// Mailbox exports, download links and seeding through the admin routes behind their real
// guards, on the store of this run; the export-ready mail is recorded instead of sent.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "store/backups.hpp"
#include "store/mail/labels.hpp"
#include "support/disposition_cases.hpp"
#include "support/wait.hpp"
#include "unit/web_admin/admin_fixture.hpp"
#include "util/crypto.hpp"
#include "web/admin/admin_export_handlers.hpp"

namespace qv::web::admintest::export_routes_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
namespace fs = std::filesystem;

// Exports and seeds run in the background after their POST has answered, so the helpers here start
// one and then wait for its visible end: a recorded mail for an export, a finished job for a seed.
// Bob's mailbox starts with three inbox messages, and the counts of 3 in the tests rest on that.
class ExportRoutes : public AdminRoutesTest {
protected:
    void SetUp() override {
        AdminRoutesTest::SetUp();
        // The system labels have to exist before the inbox can be looked up, and its id is needed
        // for the links below.
        ASSERT_TRUE(store::EnsureSystemLabels(db(), kUser).ok());
        auto inbox = store::GetLabelBySlug(db(), kUser, "inbox");
        ASSERT_TRUE(inbox.ok() && inbox->has_value());
        // The loop gives <m1@x> to <m3@x> with dates one second apart, so no two messages share an
        // id or a time.
        for (int i = 1; i <= 3; ++i) {
            auto r = db().exec(
                "INSERT INTO messages (email, message_id, subject, from_address, to_address, cc_address, bcc_address, "
                "date, internal_date, size, body_text) VALUES (?, ?, ?, 'ada@example.test', '[]', '[]', '[]', ?, ?, "
                "10, 'hi')",
                kUser, "<m" + std::to_string(i) + "@x>", "Note " + std::to_string(i), unixSeconds(1790000000 + i),
                unixSeconds(1790000000 + i));
            ASSERT_TRUE(r.ok()) << r.error().message;
            // The link holds the row number the database gave the message, not the <m1@x> text,
            // although both columns are called message_id.
            ASSERT_TRUE(db().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", kUser,
                                  r->lastInsertId, (*inbox)->ID)
                            .ok());
        }
    }
    void TearDown() override {
        // Background work may still be using the database or the mail recorder, so it has to end
        // before the base fixture takes them down.
        tasks->join();
        AdminRoutesTest::TearDown();
    }
    // Sends a request without a login cookie, as someone following a mailed link would. The remote
    // address matters because failed lookups are counted per address: calls that keep the default
    // share one count.
    http::ResponseWriter anon(std::string method, std::string_view target, std::string remote = "192.0.2.7:5000",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        r.remoteAddr = std::move(remote);
        for (const auto& [k, v] : headers) r.headers.set(k, v);
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    }
    // A plain reply has its bytes in the body, a streamed one hands them out in frames. takeFrames
    // sets closing with the last batch, and that batch is still appended before the loop ends. The
    // frames are taken out of the stream, so read a response once and keep the result.
    static std::string drain(http::ResponseWriter& w) {
        std::string all;
        if (!w.stream()) return std::string(w.body());
        for (bool closing = false; !closing;)
            for (auto& f : w.stream()->takeFrames(closing)) all += f;
        return all;
    }
    // Exports kUser and waits for the mail; the link's token.
    std::string exportAndAwaitToken(int64_t* id = nullptr) {
        // The count is taken before the request, so a mail left by an earlier export in the same
        // test cannot be mistaken for this one.
        const size_t before = sentCount();
        // The address is given in capitals on purpose: the reply must name the account as stored.
        auto w = call(kAdmin, "POST", "/api/admin/export-mailbox?email=BOB@example.test");
        EXPECT_EQ(w.status(), 200) << w.body();
        auto j = parsed(w);
        EXPECT_EQ(j["email"], kUser);
        EXPECT_EQ(j["status"], "started");
        // A reply without the id leaves 0 here, which the download route refuses as a backup
        // number.
        if (id) *id = j.value("backupId", int64_t{0});
        (void)waitUntil([&] { return sentCount() != before; }, 10s);
        // The wait above has finished and sentCount has released its own lock, so the lock can be
        // taken here and held while the last mail is read. If the wait ran out, the count is
        // unchanged and the caller gets an empty token along with a failure.
        std::lock_guard lk(sentMu);
        if (sent.size() == before) {
            ADD_FAILURE() << "no mail";
            return {};
        }
        std::string token;
        // The newline after the 48 digits is part of the pattern, so a longer token would not
        // match with its end cut off.
        EXPECT_TRUE(
            RE2::PartialMatch(sent.back().BodyText, R"(http://localhost:5174/download/([0-9a-f]{48})\n)", &token))
            << sent.back().BodyText;
        return token;
    }
    // The mail is recorded while the test thread is waiting, so even reading the size needs the
    // lock. It is taken in here, so call this before locking sentMu, not while holding it.
    size_t sentCount() {
        std::lock_guard lk(sentMu);
        return sent.size();
    }
    // The target must be the same address as targetEmail in the body, since the job is looked up
    // by it. Seeding the same account twice relies on the POST replacing the earlier job before it
    // answers; otherwise the first poll would return the old result.
    nlohmann::json seedAndWait(const std::string& body, const std::string& target) {
        auto w = call(kAdmin, "POST", "/api/admin/seed-account", body);
        EXPECT_EQ(w.status(), 200) << w.body();
        nlohmann::json s;
        const auto ended = waitUntil(
            [&] {
                // The answer is kept outside the lambda, so the poll that ends the wait also
                // supplies the job. The key is tested first because an account without a job has
                // none to index.
                s = parsed(call(kAdmin, "GET", "/api/admin/seed-status?email=" + target));
                return s.contains("job") && s["job"]["state"] != "running";
            },
            {.limit = 10s, .every = 50ms, .what = "the seed job to end"});
        if (ended) return s["job"];
        ADD_FAILURE() << "seed did not end: " << ended.message();
        return {};
    }
    // The statement must have exactly one placeholder, for the address. A failed query gives -1,
    // which no expected count equals, so the failure shows in the caller's comparison.
    int64_t count(const std::string& sql, const std::string& email) {
        auto row = db().queryRow(sql, email);
        int64_t n = -1;
        if (row.ok()) {
            EXPECT_TRUE(row->scan(n).ok());
        }
        return n;
    }
};

TEST_F(ExportRoutes, OnlyAdministratorsAndNeverOnARead) {
    for (auto [method, target] : {std::pair{"POST", "/api/admin/export-mailbox?email=bob@example.test"},
                                  {"GET", "/api/admin/export-status"},
                                  {"GET", "/api/admin/export-download?backupId=1"},
                                  {"POST", "/api/admin/seed-account"},
                                  {"GET", "/api/admin/seed-status?email=bob@example.test"}}) {
        // The caller is logged in, so the 403 is about the role and not about a missing session.
        // The ids and addresses in the targets play no part, since the role is checked first.
        auto w = call(kUser, method, target);
        EXPECT_EQ(w.status(), 403) << target;
        EXPECT_EQ(w.body(), "{\"error\":\"Admin access required\"}\n") << target;
    }
    // Here the caller is an administrator, so the 405 can only come from the method: a plain link
    // or page load must not start an export or a seed.
    for (const char* target :
         {"/api/admin/export-mailbox?email=bob@example.test", "/api/admin/seed-upload", "/api/admin/seed-account"})
        EXPECT_EQ(call(kAdmin, "GET", target).status(), 405) << target;
    EXPECT_EQ(parsed(call(kAdmin, "POST", "/api/admin/export-mailbox?email=nobody@example.test"))["error"],
              "user not found");
    EXPECT_EQ(parsed(call(kAdmin, "POST", "/api/admin/export-mailbox"))["error"], "email required");
}

TEST_F(ExportRoutes, MaintenanceRefusesExportsAndSeeds) {
    maintenance->SetMaintenance(true);
    for (const char* target : {"/api/admin/export-mailbox?email=bob@example.test", "/api/admin/seed-account"}) {
        // The one body serves both routes, as the export takes its address from the query. This
        // test makes no backup, yet the seed answers 503 and not "backup not found", so
        // maintenance is checked before the source is looked up.
        auto w = call(kAdmin, "POST", target, R"({"targetEmail":"bob@example.test","sourceBackupId":1})");
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(parsed(w)["error"], "maintenance in progress — try again when the database switch finishes");
    }
    maintenance->SetMaintenance(false);
}

TEST_F(ExportRoutes, AnExportMailsALinkThatServesTheArchiveOnce) {
    int64_t id = 0;
    const std::string token = exportAndAwaitToken(&id);
    // The rest builds links from the token, so an empty or short one has to stop the test here.
    ASSERT_EQ(token.size(), 48u);
    auto status = parsed(call(kAdmin, "GET", "/api/admin/export-status?email=bob@example.test"));
    ASSERT_EQ(status["exports"].size(), 1u) << status.dump();
    const auto rec = status["exports"][0];
    EXPECT_EQ(rec["status"], "completed");
    EXPECT_EQ(rec["message_count"], 3);
    const std::string path = rec["file_path"];
    // The recorded digest is compared with one computed afresh from the file on disk, so it must
    // have been taken over the finished archive.
    EXPECT_EQ(rec["sha256"], crypto::sha256Hex(qv::testing::readFile(path)));
    // The archive holds a whole mailbox, so the file and its folder are open to their owner alone.
    EXPECT_EQ(qv::testing::fileMode(path), 0600u);
    EXPECT_EQ(qv::testing::fileMode(exportsDir), 0700u);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(exportsDir));
    char sizeText[32];
    // The expected size follows the mail's format: bytes divided by 1048576, to one decimal. A
    // file of 1572864 bytes reads "1.5 MB", and a small one of 49152 bytes reads "0.0 MB".
    std::snprintf(sizeText, sizeof sizeText, "%.1f MB", static_cast<double>(fs::file_size(path)) / 1048576.0);
    EXPECT_EQ(rec["file_size"], fs::file_size(path));
    {
        // The lock lives in its own block so that it is released before the requests below.
        std::lock_guard lk(sentMu);
        const auto& m = sent.back();
        // The mail goes from the user to the same user with that account's own login, although an
        // administrator asked for the export.
        EXPECT_EQ(m.From, kUser);
        EXPECT_EQ(m.To, std::vector<std::string>{kUser});
        EXPECT_EQ(m.Subject, "Your mailbox download is ready");
        EXPECT_EQ(m.Username, kUser);
        EXPECT_EQ(m.Password, std::string("pw-") + kUser);
        // The expiry is worked out here, after the mail was written. It still matches because the
        // test has not moved the clock since the export.
        const std::string expiry = admin::ExpiryText(clock->now() + 24h, nullptr);
        EXPECT_EQ(m.BodyText, std::string("Your mailbox export is ready.\n\nMessages: 3\nSize: ") + sizeText +
                                  "\n\nDownload (valid until " + expiry + "):\nhttp://localhost:5174/download/" +
                                  token +
                                  "\n\nThis file contains your messages, labels and folder structure. It can be used "
                                  "to seed a new Quorvane account.\n— Quorvane");
        EXPECT_NE(m.BodyHTML.find("Download SQLite file"), std::string::npos);
    }
    // The stored value is the token's digest, never the token.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM downloads WHERE email = ? AND token = '" + store::hashDownloadToken(token) + "'",
              kUser),
        1);

    // The digest presented as a token finds nothing.
    EXPECT_EQ(anon("GET", "/download/" + store::hashDownloadToken(token)).status(), 404);
    // This is the fetch that uses up the link. The digest tried just before it did not, as it
    // matched no stored token.
    auto first = anon("GET", "/download/" + token);
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(first.header().get("Content-Type"), "application/vnd.sqlite3");
    EXPECT_EQ(first.header().get("Content-Disposition"),
              "attachment; filename=\"" + fs::path(path).filename().string() + "\"");
    EXPECT_EQ(drain(first), qv::testing::readFile(path));
    // Two tries show that the link stays used. The answer is 410 with a reason and not 404, so the
    // record of the token must outlive its use.
    for (int i = 0; i < 2; ++i) {
        auto again = anon("GET", "/download/" + token);
        EXPECT_EQ(again.status(), 410);
        EXPECT_EQ(again.body(), "This download link has already been used. Ask your admin to generate a new export.\n");
    }
    // The administrator's own download, with a byte range.
    auto part =
        call(kAdmin, "GET", "/api/admin/export-download?backupId=" + std::to_string(id), {}, {{"Range", "bytes=0-15"}});
    // The mailed link is spent by now, but the administrator's route goes by backup number and
    // does not depend on it.
    EXPECT_EQ(part.status(), 206);
    // The range counts both ends, so 0-15 is 16 bytes: the 15 characters of "SQLite format 3" and
    // the zero byte that ends SQLite's file header text. The zero is added on its own because a
    // string built from a literal stops before it.
    EXPECT_EQ(drain(part), "SQLite format 3" + std::string(1, '\0'));
}

// An archive's file name reaches the header as a name from outside would: the administrator's
// download of each (through a record, as the seed uploads and older versions leave them) keeps
// it inside its one parameter. A name longer than a file system takes cannot be on disk.
TEST_F(ExportRoutes, ArchiveNamesStayInsideTheDisposition) {
    // No export has run in this test, so the folder may not exist yet; if it does, the call
    // changes nothing.
    fs::create_directories(exportsDir);
    for (const auto& c : qv::testing::dispositionCases(false)) {
        const std::string path = (fs::path(exportsDir) / c.name).string();
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the download reads them. "archive" is 7 bytes long, the size put in the row
        // below.
        std::ofstream(path) << "archive";
        auto ins = db().exec(
            "INSERT INTO backups (email, type, status, file_path, file_size) VALUES (?, 'archive', 'completed', ?, 7)",
            kUser, path);
        ASSERT_TRUE(ins.ok()) << c.what << ": " << ins.error().message;
        auto w = call(kAdmin, "GET", "/api/admin/export-download?backupId=" + std::to_string(ins->lastInsertId));
        EXPECT_EQ(w.status(), 200) << c.what;
        EXPECT_EQ(w.header().get("Content-Disposition"), c.header) << c.what;
        EXPECT_EQ(drain(w), "archive") << c.what;
    }
}

TEST_F(ExportRoutes, ExpiredAndUnknownLinks) {
    const std::string token = exportAndAwaitToken();
    // The link is valid for 24 hours, so one second more is just past its end. It was never
    // fetched, which is why the text says expired and not already used.
    clock->advance(24h + 1s);
    auto expired = anon("GET", "/download/" + token);
    EXPECT_EQ(expired.status(), 410);
    EXPECT_EQ(expired.body(), "This download link has expired. Ask your admin to generate a new export.\n");

    EXPECT_EQ(anon("GET", "/download/a/b").status(), 404);  // neither looked up nor counted
    EXPECT_EQ(anon("GET", "/download/").status(), 404);
    // These twenty misses from one address use up its allowance while each is still answered 404;
    // the twenty-first gets 429. Had the two odd paths above been counted, the limit would have
    // struck at unknown19.
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(anon("GET", "/download/unknown" + std::to_string(i)).status(), 404) << i;
    auto limited = anon("GET", "/download/unknown21");
    EXPECT_EQ(limited.status(), 429);
    EXPECT_EQ(limited.body(), "{\"error\":\"too many attempts\"}\n");
    // Known links are never limited; another address is counted on its own.
    EXPECT_EQ(anon("GET", "/download/" + token).status(), 410);
    // Without its own count this address would get 429 as well, since the default one is still
    // limited at this point.
    EXPECT_EQ(anon("GET", "/download/unknown", "198.51.100.1:1").status(), 404);
    // Moving the clock just over a minute makes the limited address welcome again, so an unknown
    // link is back to 404.
    clock->advance(61s);
    EXPECT_EQ(anon("GET", "/download/unknown22").status(), 404);
}

TEST_F(ExportRoutes, TheAdministratorsDownloadNamesItsBackupByAWholePositiveNumber) {
    // Each value fails in its own way: nothing given, zero, negative, digits with a letter after
    // them, no number at all, and twenty digits, which is more than a 64-bit integer holds. "1x"
    // must not be read as backup 1.
    for (const char* id : {"", "0", "-3", "1x", "abc", "99999999999999999999"}) {
        auto w = call(kAdmin, "GET", std::string("/api/admin/export-download?backupId=") + id);
        EXPECT_EQ(w.status(), 400) << id;
        EXPECT_EQ(w.body(), "{\"error\":\"backupId required\"}\n") << id;
    }
    // 999 is a proper number without a record, so it passes the check above and ends as a
    // plain-text 404 instead of a JSON error.
    auto unknown = call(kAdmin, "GET", "/api/admin/export-download?backupId=999");
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(unknown.body(), "404 page not found\n");
}

// The archive of bob's mailbox is exported, uploaded again as a file and seeded into cy's account,
// then seeded a second time from the backup record. The second run finds the same three messages
// and must add nothing.
TEST_F(ExportRoutes, UploadThenSeedAnotherAccountTwice) {
    const std::string token = exportAndAwaitToken();
    auto exported = parsed(call(kAdmin, "GET", "/api/admin/export-status?email=bob@example.test"));
    const std::string archive = exported["exports"][0]["file_path"];
    const std::string boundary = "XyZ";
    auto upload = [&](const std::string& name, const std::string& content) {
        // The multipart body is written out by hand. A part opens with --XyZ and the body closes
        // with --XyZ--. The line break before the closing mark belongs to the mark and not to the
        // file, so the archive arrives byte for byte.
        const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                                 boundary + "--\r\n";
        http::Request r = http::Request::make("POST", "/api/admin/seed-upload");
        r.headers.add("Cookie", "authToken=" + tokens.at(kAdmin));
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
        r.body = http::Body::fromString(body);
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    };
    // The extension is in capitals to show that its case does not matter.
    auto up = upload("My.SQLITE", qv::testing::readFile(archive));
    ASSERT_EQ(up.status(), 200) << up.body();
    const auto j = parsed(up);
    EXPECT_EQ(j["schemaVersion"], "2");
    EXPECT_EQ(j["status"], "ok");
    // The server chooses where the upload is stored, and the seed below has to use this path, not
    // the name that was sent.
    const std::string stored = j["filePath"];
    EXPECT_EQ(qv::testing::fileMode(stored), 0600u);
    // This one fails on its name, before its content could matter. The next has an accepted
    // extension and fails on its content.
    EXPECT_EQ(parsed(upload("noextension", "x"))["error"], "expected a .sqlite file");
    auto junk = upload("junk.db", "this is not a database file, not at all, not even close");
    EXPECT_EQ(junk.status(), 400);
    // rfind with position 0 matches only at the very start, so this is a test for a prefix; what
    // follows it is left open.
    EXPECT_EQ(parsed(junk)["error"].get<std::string>().rfind("not a valid Quorvane export file: ", 0), 0u);

    // The path lies in the exports folder, where the upload put it, as the seed route demands of
    // any source file.
    const nlohmann::json body{{"sourceFilePath", stored}, {"targetEmail", kOther}};
    auto job = seedAndWait(body.dump(), kOther);
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["source"], "uploaded file");
    EXPECT_EQ(job["stats"]["messages"], 3);
    EXPECT_EQ(job["stats"]["skipped"], 0);
    EXPECT_EQ(job["stats"]["labels"], 7);
    // Bob's three messages each carry the inbox label, so three links must arrive along with the
    // messages.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_labels WHERE email = ?", kOther), 3);

    // The source is now the backup record instead of the uploaded copy, so the messages must be
    // recognised by what they are and not by the file they came from.
    auto again = seedAndWait(
        nlohmann::json{{"sourceBackupId", exported["exports"][0]["id"]}, {"targetEmail", kOther}}.dump(), kOther);
    EXPECT_EQ(again["state"], "done") << again.dump();
    EXPECT_EQ(again["source"], "backup #" + std::to_string(exported["exports"][0]["id"].get<int64_t>()));
    EXPECT_EQ(again["stats"]["messages"], 0);
    EXPECT_EQ(again["stats"]["skipped"], 3);
    // The stats say what the job reports; these counts say what the tables hold. Still three of
    // each means the repeat doubled neither messages nor label links.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?", kOther), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_labels WHERE email = ?", kOther), 3);
    (void)token;
}

TEST_F(ExportRoutes, ACompletedExportWhoseFileIsGoneIsListedAsNoLongerAvailable) {
    fs::create_directories(exportsDir);
    const std::string here = exportsDir + "/here.sqlite";
    std::ofstream(here) << "an archive";
    std::map<std::string, int64_t> ids;
    // One path has a file behind it, one is absolute and missing, and one is relative and missing,
    // so both forms of stored path are covered.
    for (const std::string& path : {here, exportsDir + "/gone.sqlite", std::string("./exports/relative-gone.sqlite")}) {
        auto r = db().exec(
            "INSERT INTO backups (email, type, status, file_path, file_size) VALUES (?, 'archive', 'completed', ?, 10)",
            kUser, path);
        ASSERT_TRUE(r.ok()) << r.error().message;
        // The ids are kept by path so that the checks below can find each row without relying on
        // the order of the list.
        ids[path] = r->lastInsertId;
    }
    auto list = parsed(call(kAdmin, "GET", "/api/admin/export-status?email=" + std::string(kUser)));
    std::map<int64_t, nlohmann::json> byID;
    for (const auto& b : list["exports"]) byID[b["id"].get<int64_t>()] = b;
    EXPECT_EQ(byID[ids[here]]["status"], "completed");
    for (const std::string& gone : {exportsDir + "/gone.sqlite", std::string("./exports/relative-gone.sqlite")}) {
        // All three rows were stored as completed, so "unavailable" can only come from the listing
        // looking for the file and not finding it.
        EXPECT_EQ(byID[ids[gone]]["status"], "unavailable") << gone;
        EXPECT_EQ(byID[ids[gone]]["error"], "Export file is no longer available on the server.") << gone;
    }
}

// Most refusals come straight back from the POST. A file in the right place but with the wrong
// content is different: the job is accepted and then ends in an error, so it is tested on its own
// at the end.
TEST_F(ExportRoutes, SeedRefusals) {
    fs::create_directories(exportsDir);
    // The file really exists, so its refusal is about where it lies and not about a missing file.
    const std::string outside = exportsRoot.write("outside.sqlite", "x");
    fs::create_directories(exportsRoot.file("exports2"));
    // "exports2" begins with the letters of "exports", so comparing the paths as plain text would
    // take this file for one inside the folder.
    const std::string sibling = exportsRoot.write("exports2/a.sqlite", "x");
    // By name the link lies inside the folder, but it leads outside, so the path has to be
    // resolved before it is judged.
    fs::create_symlink(outside, exportsDir + "/link.sqlite");
    const std::string noMeta = exportsDir + "/nometa.sqlite";
    {
        // This is a sound SQLite file in the right folder that lacks the export's schema_version.
        // It passes the path check and can therefore reach the later ones.
        sqlite3* f = nullptr;
        ASSERT_EQ(sqlite3_open(noMeta.c_str(), &f), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(f, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(f);
    }
    // The last row uses that file, so its 404 is owed to the account alone. The same file with an
    // existing account starts a job, as the end of the test shows.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"not json", 400, "invalid request body"},
        {R"({"sourceFilePath":"/x"})", 400, "targetEmail required"},
        {R"({"targetEmail":"cy@example.test"})", 400, "sourceBackupId or sourceFilePath required"},
        {R"({"targetEmail":"cy@example.test","sourceBackupId":999})", 404, "backup not found"},
        // The backup is named by a whole number, never a text or a fraction of one.
        {R"({"targetEmail":"cy@example.test","sourceBackupId":"1"})", 400, "invalid request body"},
        {R"({"targetEmail":"cy@example.test","sourceBackupId":1.5})", 400, "invalid request body"},
        {R"({"targetEmail":7,"sourceBackupId":1})", 400, "invalid request body"},
        {nlohmann::json{{"targetEmail", kOther}, {"sourceFilePath", outside}}.dump(), 400,
         "sourceFilePath must be a file inside the exports folder"},
        {nlohmann::json{{"targetEmail", kOther}, {"sourceFilePath", exportsDir + "/../outside.sqlite"}}.dump(), 400,
         "sourceFilePath must be a file inside the exports folder"},
        {nlohmann::json{{"targetEmail", kOther}, {"sourceFilePath", sibling}}.dump(), 400,
         "sourceFilePath must be a file inside the exports folder"},
        {nlohmann::json{{"targetEmail", kOther}, {"sourceFilePath", exportsDir + "/link.sqlite"}}.dump(), 400,
         "sourceFilePath must be a file inside the exports folder"},
        {nlohmann::json{{"targetEmail", "never@example.test"}, {"sourceFilePath", noMeta}}.dump(), 404,
         "target user not found — the account must log in once before it can be seeded"},
    };
    for (const Case& c : cases) {
        auto w = call(kAdmin, "POST", "/api/admin/seed-account", c.body);
        EXPECT_EQ(w.status(), c.status) << c.body;
        EXPECT_EQ(parsed(w)["error"], c.error) << c.body;
    }
    // A new record is pending until its export has run, and nothing runs it here, so the seed
    // finds a backup that exists but has no finished archive.
    auto pending = store::CreateBackup(db(), kUser, "archive");
    ASSERT_TRUE(pending.ok());
    auto w = call(kAdmin, "POST", "/api/admin/seed-account",
                  nlohmann::json{{"targetEmail", kOther}, {"sourceBackupId", *pending}}.dump());
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(parsed(w)["error"], "backup not completed (status: pending)");

    // seedAndWait expects 200, so reaching the job at all shows that the request was accepted and
    // the content was judged later, in the background.
    auto job = seedAndWait(nlohmann::json{{"targetEmail", kOther}, {"sourceFilePath", noMeta}}.dump(), kOther);
    EXPECT_EQ(job["state"], "error");
    EXPECT_EQ(job["error"].get<std::string>().rfind("missing schema_version — not a Quorvane export file: ", 0), 0u)
        << job.dump();
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/seed-status?email=nobody@example.test"))["state"], "none");
}

TEST_F(ExportRoutes, ARunningExportRefusesAnotherUntilItEnds) {
    // The record is marked running by hand with no task behind it, so it stays that way for as
    // long as the test needs and the 409 does not depend on timing.
    auto running = store::CreateBackup(db(), kUser, "archive");
    ASSERT_TRUE(running.ok());
    ASSERT_TRUE(store::SetBackupRunning(db(), *running).ok());
    auto w = call(kAdmin, "POST", "/api/admin/export-mailbox?email=bob@example.test");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(parsed(w)["error"], "an export is already running for this user");
    // What a restarted lone server does with it.
    auto failed = store::FailUnfinishedBackups(db(), "interrupted by a server restart", clock->now());
    ASSERT_TRUE(failed.ok());
    // Exactly one record was unfinished, the one made above. With it marked as failed, nothing
    // blocks the account and the next export runs through to its mail.
    EXPECT_EQ(*failed, 1);
    EXPECT_FALSE(exportAndAwaitToken().empty());
}

TEST(ResolveInside, ComparesRealPathsByElement) {
    qv::testing::TempDir root;
    fs::create_directories(root.path() / "exports" / "sub");
    const std::string inside = root.write("exports/sub/a.sqlite", "x");
    // The result is the real path, so the expected one is made canonical too; a temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(resolveInside(root.file("exports"), inside), fs::canonical(inside).string());
    // A trailing slash on the folder and a ".." that stays inside it do not count against a file,
    // since both sides are resolved before they are compared.
    EXPECT_TRUE(resolveInside(root.file("exports") + "/", root.file("exports/sub/../sub/a.sqlite")));
    EXPECT_FALSE(resolveInside(root.file("exports"), root.file("exports")));          // the folder itself
    EXPECT_FALSE(resolveInside(root.file("exports"), root.file("exports/sub")));      // not a file
    EXPECT_FALSE(resolveInside(root.file("exports"), root.file("exports/missing")));  // nothing there
    // A folder that does not exist contains nothing, even when the file asked for is real.
    EXPECT_FALSE(resolveInside(root.file("missing"), inside));
}

}  // namespace
}  // namespace qv::web::admintest::export_routes_test
