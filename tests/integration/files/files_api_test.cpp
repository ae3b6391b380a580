// The files API over HTTP against the real executable in its core mode, on SQLite and on the
// MariaDB test server, with three accounts signed in through the Dovecot fixture: A owns,
// B is given shares, C is given nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "support/disposition_cases.hpp"

namespace qv::desktop::coretest::files_api_test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts a core for each test, sends it requests as one of three accounts, and checks the replies
// and, in places, the stored files on disk. Requests go through call(), which adds the core token
// and the account's cookie and packs the reply into an Answer; the helpers for uploading,
// creating, reading and sharing build on it and record a failure when the status isn't 200.
// start() has to succeed before any of them, as they use the port, token and cookies of the
// running core. Each test runs once per database engine, chosen by the parameter.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    qv::testing::RawResponse raw;
    // Parses without exceptions: a body that isn't JSON gives a discarded value, for which
    // is_object() is false.
    json doc() const { return json::parse(body, nullptr, false); }
    // Falls back to the whole body, so a plain-text or unexpected reply still shows up in the
    // failed comparison.
    std::string error() const {
        auto d = doc();
        return d.is_object() && d.contains("error") && d["error"].is_string() ? d["error"].get<std::string>() : body;
    }
};

// One file of a multipart upload. The default type says nothing about the content, which lets a
// test see what the server derives from the extension.
struct Part {
    std::string filename, bytes, type = "application/octet-stream";
};

class FilesAPI : public CoreWithAccounts, public ::testing::WithParamInterface<std::string> {
protected:
    FilesAPI()
        : CoreWithAccounts("filesa"),
          b(qv::testing::freshMailUser("filesb")),
          c(qv::testing::freshMailUser("filesc")) {}

    bool onMariaDB() const { return GetParam() == "mariadb"; }

    void SetUp() override { start({}); }

    void start(std::map<std::string, std::string> extra) {
        auto env = imapEnv();
        env["QV_TEST_MODE"] = "true";
        // Extras are applied after the defaults and so can replace them; the MariaDB settings come
        // last.
        for (auto& [k, v] : extra) env[k] = v;
        if (onMariaDB()) useFreshMariaDB(env, "files");
        startSignedIn(env, {&user, &b, &c});
        // A fatal failure inside startSignedIn only leaves that function, so it has to be checked
        // for here.
        if (HasFatalFailure()) return;
        // Proves the engine under test is the one in use; a MariaDB run that silently used SQLite
        // would otherwise pass.
        ASSERT_NE(coreLog().find(onMariaDB() ? "[db] Connected to MariaDB" : "[db] Connected to SQLite"),
                  std::string::npos)
            << coreLog();
    }
    // Replaces the running core with one that has extra variables. start() builds the environment
    // anew, so nothing passed to an earlier start carries over, and the accounts are signed in
    // again.
    void restart(std::map<std::string, std::string> extra) {
        ASSERT_TRUE(stopCore(*core_)) << coreLog();
        std::filesystem::remove(corePath());
        core_.reset();
        start(std::move(extra));
    }
    void TearDown() override {
        // Empty when start() failed early or restart() stopped halfway.
        if (core_) {
            EXPECT_TRUE(stopCore(*core_)) << coreLog();
        }
    }

    // Opens a new connection for each request, with a 60 s time-out that leaves room for the
    // uploads of over 200 MB. If sending fails, the Answer keeps status 0, which no test expects.
    Answer call(const qv::testing::MailUser& u, const std::string& method, const std::string& target,
                const std::string& body = {}, const std::string& contentType = "application/json") {
        Headers h{{"X-Core-Token", token_}, {"Cookie", cookies_[u.address]}};
        if (!body.empty()) h.emplace_back("Content-Type", contentType);
        qv::testing::TestClient client(port_, 60000);
        Answer a;
        if (!client.request(method, target, h, body)) return a;
        // A HEAD reply can announce a length without sending a body, so the reader must be told
        // not to wait for one.
        a.raw = client.read(method == "HEAD");
        a.status = a.raw.status;
        a.contentType = a.raw.header("Content-Type");
        a.body = a.raw.body;
        return a;
    }
    Answer post(const qv::testing::MailUser& u, const std::string& target, const json& body) {
        return call(u, "POST", target, body.dump());
    }
    // Builds the multipart body by hand. File names go in unescaped, so they must not hold quotes
    // or line breaks, and the bytes must not contain the boundary.
    Answer upload(const qv::testing::MailUser& u, const std::vector<Part>& parts, const std::string& folder = "") {
        std::string out;
        for (const auto& p : parts)
            out += "--XYZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + p.filename +
                   "\"\r\nContent-Type: " + p.type + "\r\n\r\n" + p.bytes + "\r\n";
        if (!folder.empty())
            out += "--XYZ\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" + folder + "\r\n";
        // With no parts and no folder this closing boundary is the entire body, a well-formed form
        // without files.
        out += "--XYZ--\r\n";
        return call(u, "POST", "/api/files/upload", out, "multipart/form-data; boundary=XYZ");
    }
    // Returns the id from the first outcome, or 0 if that outcome has none. EXPECT is used because
    // ASSERT can't be used in a function that returns a value.
    int64_t uploadOne(const qv::testing::MailUser& u, const std::string& name, const std::string& bytes,
                      const std::string& type = "application/octet-stream") {
        auto a = upload(u, {{name, bytes, type}});
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc()["outcomes"][0].value("id", int64_t{0});
    }
    int64_t create(const qv::testing::MailUser& u, const json& body) {
        auto a = post(u, "/api/files/create", body);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc().value("id", int64_t{0});
    }
    json get(const qv::testing::MailUser& u, int64_t id) {
        auto a = call(u, "GET", "/api/files/get?id=" + std::to_string(id));
        EXPECT_EQ(a.status, 200) << a.body;
        return a.doc();
    }
    // Shares as the owner. The ASSERT ends only this helper, so the calling test carries on after
    // a failure.
    void share(int64_t id, json shares) {
        auto a = post(user, "/api/files/set-shares", {{"id", id}, {"shares", std::move(shares)}});
        ASSERT_EQ(a.status, 200) << a.body;
    }
    std::string storageDir() const { return dataDir() + "/attachments/user_files"; }
    // Counts regular files directly in the directory, without descending into subdirectories.
    size_t storedFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(storageDir())) n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    // Permission bits only. A path that can't be read gives 0, which never equals the expected
    // 0700 or 0600.
    static unsigned mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    qv::testing::MailUser b, c;
};

TEST_P(FilesAPI, UploadsAreCappedPerFileStoredOnceByContentAndTyped) {
    // 104857600 is 100 * 1024 * 1024, the largest size accepted. The three files go in one request
    // of over 200 MB, which shows that the cap holds per file and not for the request.
    const std::string limit(104857600, 'x');
    auto big = upload(user, {{"exact.bin", limit}, {"over.bin", limit + "y"}, {"small.txt", "hello"}});
    ASSERT_EQ(big.status, 200) << big.body;
    auto outcomes = big.doc()["outcomes"];
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0]["filename"], "exact.bin");
    EXPECT_GT(outcomes[0].value("id", 0), 0);
    EXPECT_FALSE(outcomes[0].contains("error"));
    // The file one byte over is refused in its own outcome, while the request still answers 200
    // and the file after it is stored.
    EXPECT_EQ(outcomes[1]["error"], "file too large (max 100MB)");
    EXPECT_FALSE(outcomes[1].contains("id"));
    EXPECT_GT(outcomes[2].value("id", 0), 0);
    EXPECT_EQ(get(user, outcomes[0]["id"])["size"], 104857600);

    // The uploads above already left files here, so only the growth is compared.
    const size_t before = storedFiles();
    const int64_t a = uploadOne(user, "a.txt", "same");
    const int64_t bb = uploadOne(user, "b.txt", "same");
    EXPECT_NE(a, bb);
    // Two entries with different ids share one stored file, because both content and extension
    // match.
    EXPECT_EQ(storedFiles(), before + 1);
    uploadOne(user, "a.md", "same");
    // The same bytes under .md get a file of their own: the extension is part of what makes a
    // stored file the same.
    EXPECT_EQ(storedFiles(), before + 2);
    EXPECT_EQ(mode(storageDir()), 0700u);
    for (const auto& e : std::filesystem::directory_iterator(storageDir()))
        EXPECT_EQ(mode(e.path().string()), 0600u) << e.path();

    // The extension is split off and lowercased, so "Report.PDF" becomes name "Report" and ext
    // "pdf". Its type comes from the extension, since the part was sent as
    // application/octet-stream; "own.md" below keeps the specific type it was sent with.
    json report = get(user, uploadOne(user, "Report.PDF", "%PDF"));
    EXPECT_EQ(report["ext"], "pdf");
    EXPECT_EQ(report["name"], "Report");
    EXPECT_EQ(report["content_type"], "application/pdf");
    EXPECT_EQ(get(user, uploadOne(user, "notes.MD", "# hi"))["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(get(user, uploadOne(user, "own.md", "# hi", "text/markdown"))["content_type"], "text/markdown");
    EXPECT_EQ(upload(user, {}).error(), "No files");
    EXPECT_EQ(call(user, "POST", "/api/files/upload", "junk", "text/plain").error(), "Invalid upload (max 100MB)");
}

TEST_P(FilesAPI, SharesAndTheAccessMatrix) {
    const int64_t doc = create(user, {{"name", "Plan"}, {"kind", "doc"}, {"body", "<p>hi</p><script>x()</script>"}});
    // The script element is dropped together with its content when the document is created.
    EXPECT_EQ(get(user, doc)["body"], "<p>hi</p>");
    // The brace depth matters to nlohmann::json: this form is an array holding one object, and one
    // level fewer would be a bare object.
    auto star = post(user, "/api/files/set-shares", {{"id", doc}, {"shares", {{{"shared_with", "*"}}}}});
    EXPECT_EQ(star.status, 400);
    EXPECT_EQ(star.error(), "wildcard sharing is not available for files");
    share(doc, {{{"shared_with", b.address}, {"can_edit", false}}});
    // One known and one unknown account in the same list: the whole request is refused, and the
    // list read back below still holds only B, so C was not added on the way.
    auto unknown = post(user, "/api/files/set-shares",
                        {{"id", doc}, {"shares", {{{"shared_with", c.address}}, {{"shared_with", "x@y.org"}}}}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.error(), "unknown user: x@y.org");
    auto kept = call(user, "GET", "/api/files/shares?id=" + std::to_string(doc)).doc();
    ASSERT_EQ(kept["shares"].size(), 1u);
    EXPECT_EQ(kept["shares"][0]["shared_with"], b.address);
    EXPECT_EQ(call(b, "GET", "/api/files/shares?id=" + std::to_string(doc)).error(),
              "Only the file owner can manage sharing");

    const std::string id = std::to_string(doc);
    const std::string readOnly = "Read-only: shared by the owner without edit rights";
    struct Step {
        const char* name;
        std::string target;
        json body;
    };
    // All four writes aim at the same document, so a different answer can only come from who is
    // asking. Note that set-folder takes the document as file_id, not id.
    const std::vector<Step> writes = {
        {"update", "/api/files/update", {{"id", doc}, {"body", "<p>b</p>"}}},
        {"rename", "/api/files/rename", {{"id", doc}, {"name", "B's"}}},
        {"delete", "/api/files/delete", {{"id", doc}}},
        {"set-folder", "/api/files/set-folder", {{"file_id", doc}, {"folder_id", 0}}},
    };
    // C sees nothing; B reads.
    EXPECT_EQ(call(c, "GET", "/api/files/get?id=" + id).status, 404);
    // Download errors are plain text ending in a newline, not JSON, so the raw body is compared.
    EXPECT_EQ(call(c, "GET", "/api/files/download/" + id).body, "File not found\n");
    json seen = get(b, doc);
    EXPECT_EQ(seen["body"], "<p>hi</p>");
    EXPECT_EQ(seen["can_edit"], false);
    EXPECT_EQ(seen["is_owner"], false);
    EXPECT_EQ(call(b, "GET", "/api/files/download/" + id).body, "<p>hi</p>");
    for (const auto& s : writes) {
        auto a = post(b, s.target, s.body);
        // B can already see the file and is told it is read-only. C gets 404, the same answer as
        // for reading, which doesn't reveal that the document exists.
        EXPECT_EQ(a.status, 403) << s.name << ": " << a.body;
        EXPECT_EQ(a.error(), readOnly) << s.name;
        auto none = post(c, s.target, s.body);
        EXPECT_EQ(none.status, 404) << s.name << ": " << none.body;
    }
    // B becomes an editor: saves and renames, but neither deletes nor moves.
    share(doc, {{{"shared_with", b.address}, {"can_edit", true}}});
    EXPECT_EQ(get(b, doc)["can_edit"], true);
    // The .qvdoc suffix is taken off a name on saving too, so the owner reads back "Plan".
    auto save = post(b, "/api/files/update", {{"id", doc}, {"name", "Plan.qvdoc"}, {"body", "<p>by b</p>"}});
    EXPECT_EQ(save.status, 200) << save.body;
    EXPECT_EQ(get(user, doc)["name"], "Plan");
    EXPECT_EQ(get(user, doc)["body"], "<p>by b</p>");
    // B's save took the lease; B gives it back before the rename below.
    EXPECT_EQ(post(b, "/api/files/lease-release", {{"id", doc}}).status, 200);
    // Spaces are trimmed before the suffix is removed, giving "Plan 2"; in the other order the
    // trailing space would hide the suffix. The name " .qvdoc " below is left empty by the same
    // steps and refused.
    EXPECT_EQ(post(b, "/api/files/rename", {{"id", doc}, {"name", " Plan 2.qvdoc "}}).status, 200);
    EXPECT_EQ(get(user, doc)["name"], "Plan 2");
    EXPECT_EQ(post(b, "/api/files/rename", {{"id", doc}, {"name", " .qvdoc "}}).error(), "Name required");
    EXPECT_EQ(post(b, "/api/files/delete", {{"id", doc}}).error(), "Only the owner can delete this file");
    EXPECT_EQ(post(b, "/api/files/set-folder", {{"file_id", doc}, {"folder_id", 0}}).error(),
              "Only the owner can move this file");

    // One byte over 1 MiB: 413 and nothing else.
    const std::string prefix = "{\"id\":" + id + ",\"name\":\"";
    // The fill is the target size less the prefix and the two closing bytes. With a one-digit id
    // the prefix is 16 bytes, so 1048577 - 16 - 2 = 1048559 letters. The body stays valid JSON,
    // leaving its length as the only thing wrong.
    const std::string overBody = prefix + std::string((1 << 20) + 1 - prefix.size() - 2, 'n') + "\"}";
    ASSERT_EQ(overBody.size(), (1u << 20) + 1);
    auto over = call(user, "POST", "/api/files/rename", overBody);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "{\"error\":\"request body too large\"}\n");
    EXPECT_EQ(call(user, "GET", "/api/files/rename").status, 405);

    EXPECT_EQ(post(user, "/api/files/delete", {{"id", doc}}).status, 200);
    // The share doesn't outlive the file: B, an editor a moment ago, now gets 404.
    EXPECT_EQ(call(b, "GET", "/api/files/get?id=" + id).status, 404);
}

TEST_P(FilesAPI, LeasesLetOneEditorWriteASharedDocument) {
    const int64_t doc = create(user, {{"name", "Shared"}, {"kind", "doc"}, {"body", "<p>v1</p>"}});
    share(doc, {{{"shared_with", b.address}, {"can_edit", true}}});
    const std::string id = std::to_string(doc);
    ASSERT_EQ(call(user, "PUT", "/api/files/lease-acquire?id=" + id).status, 200);
    auto refused = call(b, "PUT", "/api/files/lease-acquire?id=" + id);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.doc(), (json{{"error", "Someone else is editing this document"}, {"holder", user.address}}));
    // Edit rights alone don't allow a save while another account holds the lease. The 409 names
    // the holder and offers a takeover, and the body read back below is unchanged.
    auto save = post(b, "/api/files/update", {{"id", doc}, {"body", "<p>b</p>"}});
    EXPECT_EQ(save.status, 409);
    EXPECT_EQ(save.doc()["takeover"], true);
    EXPECT_EQ(save.doc()["expires_s"], 60);
    EXPECT_EQ(save.doc()["holder"], user.address);
    EXPECT_EQ(get(user, doc)["body"], "<p>v1</p>");
    auto state = call(b, "GET", "/api/files/lease?id=" + id).doc();
    EXPECT_EQ(state["holder"], user.address);
    // A full lease is 60 s; the five seconds of slack are for a slow run.
    EXPECT_GE(state["expires_in"].get<int>(), 55);
    EXPECT_EQ(state["heartbeat_ms"], 15000);
    EXPECT_EQ(state["shared"], true);
    EXPECT_EQ(call(c, "GET", "/api/files/lease?id=" + id).status, 404);
    // Asking for the lease gives C 403, whereas reading its state just above gives 404.
    EXPECT_EQ(call(c, "PUT", "/api/files/lease-acquire?id=" + id).status, 403);
    EXPECT_EQ(call(user, "GET", "/api/files/lease-acquire?id=" + id).status, 405);

    // Twenty documents, both editors at once: one holder each.
    std::vector<int64_t> docs;
    // Everything is created and shared beforehand, so the threads below compete for nothing but
    // the lease.
    for (int i = 0; i < 20; ++i) {
        docs.push_back(create(user, {{"name", "Race " + std::to_string(i)}, {"kind", "doc"}}));
        share(docs.back(), {{{"shared_with", b.address}, {"can_edit", true}}});
    }
    for (int64_t d : docs) {
        // Either account may win, so only the totals count. One 200 and one 409 account for both
        // requests; a double grant, another status or a failed connection makes a total wrong.
        std::atomic<int> ok{0}, held{0};
        std::vector<std::thread> both;
        // The thread captures who by value, because the loop variable moves on while the thread is
        // running.
        for (auto* who : {&user, &b})
            both.emplace_back([&, who] {
                auto a = call(*who, "PUT", "/api/files/lease-acquire?id=" + std::to_string(d));
                if (a.status == 200) ++ok;
                if (a.status == 409) ++held;
            });
        // Both threads refer to the counters, so they must be joined before the totals are read
        // and the counters go out of scope.
        for (auto& t : both) t.join();
        EXPECT_EQ(ok.load(), 1) << d;
        EXPECT_EQ(held.load(), 1) << d;
    }
}

TEST_P(FilesAPI, AShortenedLeaseLapsesAndFreesTheDocument) {
    // SetUp has already started a core with the normal lease, so it's replaced by one whose leases
    // last 3 s.
    restart({{"QV_TEST_LEASE_SECONDS", "3"}});
    const int64_t doc = create(user, {{"name", "Short"}, {"kind", "doc"}});
    share(doc, {{{"shared_with", b.address}, {"can_edit", true}}});
    const std::string id = std::to_string(doc);
    ASSERT_EQ(call(user, "PUT", "/api/files/lease-acquire?id=" + id).status, 200);
    // Has to run within 3 s of the acquire above, while the lease still stands.
    EXPECT_EQ(call(b, "PUT", "/api/files/lease-acquire?id=" + id).status, 409);
    // 4.5 s is the 3 s lease plus 1.5 s of margin. The first holder neither renews nor releases,
    // so only expiry can free the document for B.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(call(b, "PUT", "/api/files/lease-acquire?id=" + id).status, 200);
    EXPECT_EQ(post(b, "/api/files/update", {{"id", doc}, {"body", "<p>b</p>"}}).status, 200);
}

// A file's name is whatever its owner typed: the download header keeps it inside its one
// parameter, whatever it holds.
TEST_P(FilesAPI, DownloadNamesStayInsideTheDisposition) {
    for (const auto& c : qv::testing::dispositionCases()) {
        // The text after the last dot. Without a dot, npos + 1 wraps to 0 and the whole name is
        // taken.
        const std::string ext = c.name.substr(c.name.rfind('.') + 1);
        // Uploaded under a plain name and renamed through JSON, because upload() can't carry
        // quotes or line breaks in a file name.
        const int64_t id = uploadOne(user, "seed." + ext, "named");
        ASSERT_EQ(post(user, "/api/files/rename", {{"id", id}, {"name", c.name}}).status, 200) << c.what;
        auto dl = call(user, "GET", "/api/files/download/" + std::to_string(id));
        ASSERT_EQ(dl.status, 200) << c.what << ": " << dl.body;
        EXPECT_EQ(dl.raw.header("Content-Disposition"), c.header) << c.what;
    }
}

TEST_P(FilesAPI, DownloadsConversionsAndPreviews) {
    const int64_t gone = uploadOne(user, "gone.txt", "soon gone");
    // Removes the content behind the server's back while the database entry stays. That is why the
    // answer is 410 and not the 404 given for an unknown file.
    for (const auto& e : std::filesystem::directory_iterator(storageDir())) std::filesystem::remove(e.path());
    auto missing = call(user, "GET", "/api/files/download/" + std::to_string(gone));
    EXPECT_EQ(missing.status, 410);
    EXPECT_EQ(missing.body, "File content missing\n");

    const int64_t odd = uploadOne(user, "odd.txt", "odd");
    ASSERT_EQ(post(user, "/api/files/rename", {{"id", odd}, {"name", "a\"b\\c\r\nd"}}).status, 200);
    auto dl = call(user, "GET", "/api/files/download/" + std::to_string(odd));
    ASSERT_EQ(dl.status, 200) << dl.body;
    // The quote and the backslash are escaped, CR and LF are dropped so that the name can't start
    // a new header line, and the extension missing from the new name is added back.
    EXPECT_EQ(dl.raw.header("Content-Disposition"), "attachment; filename=\"a\\\"b\\\\cd.txt\"");
    // If a browser shows the file after all, sandbox keeps its scripts from running and nosniff
    // keeps the browser from guessing another type.
    EXPECT_EQ(dl.raw.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(dl.raw.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(dl.body, "odd");
    // Several send chunks long: streamed from its file, byte for byte.
    std::string big(3 << 20, '\0');
    // A repeating alphabet over 3 MiB. Since 26 doesn't divide a power of two, a lost or swapped
    // chunk of such a size would shift the letters and show up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const int64_t large = uploadOne(user, "big.txt", big);
    auto bigDl = call(user, "GET", "/api/files/download/" + std::to_string(large));
    ASSERT_EQ(bigDl.status, 200);
    EXPECT_EQ(bigDl.body.size(), big.size());
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(bigDl.body == big);

    const int64_t md = uploadOne(user, "plan.md", "# Plan\n<script>x()</script>");
    auto toDoc = post(user, "/api/files/convert", {{"id", md}, {"kind", "doc"}});
    ASSERT_EQ(toDoc.status, 200) << toDoc.body;
    EXPECT_EQ(toDoc.doc()["kind"], "doc");
    json converted = get(user, toDoc.doc()["id"]);
    EXPECT_EQ(converted["name"], "plan");
    EXPECT_EQ(converted["body"].get<std::string>().find("<script"), std::string::npos);
    // Conversion replaces its source: the Markdown file can no longer be fetched by its old id.
    EXPECT_EQ(call(user, "GET", "/api/files/get?id=" + std::to_string(md)).status, 404);

    const int64_t csv = uploadOne(user, "t.csv", "a,b\n1,2\n");
    // The refused conversion leaves the file in place, so the next call can convert the same id.
    EXPECT_EQ(post(user, "/api/files/convert", {{"id", csv}, {"kind", "doc"}}).error(), ".csv converts to sheet");
    auto toSheet = post(user, "/api/files/convert", {{"id", csv}, {"kind", "sheet"}});
    ASSERT_EQ(toSheet.status, 200) << toSheet.body;
    const int64_t sheet = toSheet.doc()["id"];
    EXPECT_EQ(get(user, sheet)["kind"], "sheet");
    const int64_t pdf = uploadOne(user, "x.pdf", "%PDF");
    EXPECT_EQ(post(user, "/api/files/convert", {{"id", pdf}, {"kind", "doc"}}).error(),
              "This file type cannot be converted (use .md .txt .docx .csv .xlsx)");
    const int64_t theirs = uploadOne(b, "b.md", "# b");
    // B's file was never shared with the caller, so it is reported as missing, not as forbidden.
    EXPECT_EQ(post(user, "/api/files/convert", {{"id", theirs}, {"kind", "doc"}}).status, 404);

    EXPECT_EQ(call(user, "GET", "/api/files/preview?id=x").error(), "Invalid ID");
    // The id is a JSON number, so dump() gives its bare digits for the query.
    EXPECT_EQ(call(user, "GET", "/api/files/preview?id=" + toDoc.doc()["id"].dump()).error(), "Not a sheet");
    const int64_t bSheet = create(b, {{"name", "B"}, {"kind", "sheet"}, {"body", "x"}});
    EXPECT_EQ(call(user, "GET", "/api/files/preview?id=" + std::to_string(bSheet)).status, 404);
    // A sheet body that can't be decoded still previews with 200, as an empty table.
    const int64_t bad = create(user, {{"name", "Bad"}, {"kind", "sheet"}, {"body", "xlsx:b64:!!"}});
    auto empty = call(user, "GET", "/api/files/preview?id=" + std::to_string(bad));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "<table class=\"qv-sheet-preview\"></table>");
    std::string rows;
    for (int i = 0; i < 150; ++i) rows += "r" + std::to_string(i) + ",v\n";
    const int64_t tall = create(user, {{"name", "Tall"}, {"kind", "sheet"}, {"body", rows}});
    auto preview = call(user, "GET", "/api/files/preview?id=" + std::to_string(tall));
    EXPECT_EQ(preview.contentType, "text/html; charset=utf-8");
    size_t trs = 0;
    // Starting again at at + 1 steps past the match just counted, which ends the loop after the
    // last row.
    for (size_t at = preview.body.find("<tr>"); at != std::string::npos; at = preview.body.find("<tr>", at + 1)) ++trs;
    // 150 rows are cut to 100, r0 to r99, plus one row more; the ellipsis checked below marks the
    // cut.
    EXPECT_EQ(trs, 101u);
    EXPECT_NE(preview.body.find("&hellip;"), std::string::npos);
    EXPECT_EQ(preview.body.find("r100,"), std::string::npos);
}

// The parameter doubles as the test name suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engines, FilesAPI, ::testing::Values("sqlite", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::desktop::coretest::files_api_test
