// Mailbox exports, the mailed one-time link and seeding through the real executable in its core
// mode: accounts synced from the Dovecot fixture, the ready mail caught by the SMTP fixture.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "mail/imap/session.hpp"
#include "store/mail/attachments.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::core_export_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string note(const std::string& to, const std::string& id) {
    return messageFromAda(to, "Archived " + id, id + "@export.test", "Mon, 07 Dec 2026 10:00:00 +0000",
                          "Body of " + id + ".");
}

// Quoted-printable soft breaks and escapes undone.
std::string unQP(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An "=" before CRLF is a soft break and vanishes. Both branches need two more characters
        // after the "=", so one cut off at the end of the text is copied as it is.
        if (s[i] == '=' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
            i += 2;
        } else if (s[i] == '=' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // "=3D" becomes "=" and "=E2=80=94" becomes the three bytes of the em dash that the
            // ready-mail check looks for. The step of 2 plus the loop's own ++i skips the whole
            // escape. The isxdigit checks come first because std::stoi throws when it finds no
            // digit.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The digest comes from the system's sha256sum tool, so the value the core records is checked
// against a separate implementation. The result is "" when the command cannot be run or prints
// nothing.
std::string sha256sum(const std::string& path) {
    std::string out;
    if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[128];
        // The tool prints 64 hex digits, then the file name. One fgets into 128 bytes holds all
        // the digits even when a long path is cut off.
        if (std::fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
        ::pclose(p);
    }
    return out;
}

// Fixture for exports and seeding with two mail accounts, the inherited `user` and `other`.
// start() launches the core and stores its port and token, send() needs both, and signIn() gives
// the cookie value that the admin and mailbox calls pass on. Exports and seeds run in the
// background, so the await helpers poll the core's status routes, while scalar() and messageIDOf()
// read its store directly.
class CoreExport : public CoreWithMail {
protected:
    CoreExport() : CoreWithMail("exporta"), other(qv::testing::freshMailUser("exportb")) {}

    // Base environment for the tests; those about the default exports folder erase EXPORTS_DIR
    // from the returned copy before they start the core.
    std::map<std::string, std::string> coreEnv() const {
        auto env = imapEnv();
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.plainPort);
        env["SMTP_TLS"] = "false";
        env["EXPORTS_DIR"] = exportsDir;
        // The trailing "/" is deliberate: the mailed link must still have a single slash before
        // "download".
        env["ORIGIN"] = "http://mail.example.test/";
        return env;
    }
    // `exe`: the executable to run (it works in its own folder).
    void start(const std::map<std::string, std::string>& env, const std::string& exe = QV_EXE) {
        // emplace() destroys any Child still held before it builds the new one. Tests that restart
        // have already waited for the old process to end by then.
        core.emplace(std::vector<std::string>{"--core"}, env, errPath(), exe);
        auto info = awaitCoreJSON();
        // A failed ASSERT leaves start() but not the test that called it, so callers check the
        // sign-in or the stop that follows with an ASSERT of their own.
        ASSERT_TRUE(info) << coreLog();
        // Port and token belong to this run of the core. After a restart both are replaced, and
        // send() uses the new ones without further change.
        port = static_cast<uint16_t>((*info)["port"].get<int>());
        token = (*info)["token"];
    }
    void start() { start(coreEnv()); }
    // Every request carries the core token. `cookie` is the bare value as signIn() returns it, and
    // an empty one sends the request signed out, which the download link tests rely on.
    qv::testing::RawResponse send(const std::string& method, const std::string& target, const std::string& cookie = {},
                                  const std::string& body = {}, Headers extra = {}) {
        Headers h = {{"X-Core-Token", token}};
        if (!cookie.empty()) h.emplace_back("Cookie", "authToken=" + cookie);
        for (auto& e : extra) h.push_back(std::move(e));
        // JSON is assumed for a body unless the caller brought headers, as the multipart upload
        // does with its own Content-Type. Moving the pairs out in the loop above leaves the
        // vector's size alone, so extra.empty() still answers correctly here.
        if (!body.empty() && extra.empty()) h.emplace_back("Content-Type", "application/json");
        return qv::testing::fetch(port, method, target, h, body);
    }
    // Returns the session's cookie value, or "" when the answer sets no authToken cookie. Tests
    // assert that it is not empty before they use it.
    std::string signIn(const qv::testing::MailUser& who) {
        auto r = send("POST", "/api/auth/login", {},
                      nlohmann::json{{"email", who.address}, {"password", who.password}}.dump());
        // "authToken=" is 10 characters long. In "authToken=abc; Path=/" the ";" is at 13, so 13 -
        // 10 = 3 characters are taken: "abc". Without a ";" the count is huge and substr stops at
        // the end of the string.
        for (const auto& [k, v] : r.headers)
            if (k == "Set-Cookie" && v.rfind("authToken=", 0) == 0) return v.substr(10, v.find(';') - 10);
        return {};
    }
    // Parsing does not throw: a body that is not JSON gives a discarded value, for which
    // contains() is false, so the polls that ask contains() first just try again.
    static nlohmann::json json(const qv::testing::RawResponse& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    void awaitSyncIdle(const std::string& admin, const std::string& email) {
        if (!waitUntil(
                [&] {
                    // A missing "progress" or a missing "active" counts as still running, so an
                    // answer given before the sync has reported anything does not end the wait.
                    // Running out of time records a failure but lets the test go on.
                    auto p = json(send("GET", "/api/admin/sync-progress?email=" + email, admin));
                    return p.contains("progress") && !p["progress"].value("active", true);
                },
                {.limit = 60s, .every = 100ms}))
            ADD_FAILURE() << "the sync of " << email << " did not end\n" << coreLog();
    }
    // The export-ready mail to the account whose link is not `seen`, as decoded text.
    std::string awaitReadyMail(const std::string& rcpt, const std::string& notToken) {
        std::string found;
        const auto ready = [&] {
            // The spool is scanned afresh on each poll. A message is a pair of files with the same
            // stem: the .json holds the envelope, the .eml the text.
            for (const auto& e : fs::directory_iterator(smtp.spoolDir)) {
                if (e.path().extension() != ".json") continue;
                auto env = nlohmann::json::parse(qv::testing::readFile(e.path().string()), nullptr, false);
                // A file read while half written parses as discarded and gets another chance on
                // the next poll. That test comes first because value() throws on a discarded
                // value. The recipient list must be exactly this one address.
                if (env.is_discarded() ||
                    env.value("rcpt_tos", nlohmann::json::array()) != nlohmann::json::array({rcpt}))
                    continue;
                auto eml = e.path();
                eml.replace_extension(".eml");
                // Decoded before any search, since quoted-printable may break the link or the
                // sentences in the middle with "=" and CRLF.
                const std::string text = unQP(qv::testing::readFile(eml.string()));
                if (text.find("Subject: Your mailbox download is ready") == std::string::npos) continue;
                // With an empty notToken any ready mail to the account will do; otherwise mails
                // holding that token are passed over as already seen.
                if (!notToken.empty() && text.find(notToken) != std::string::npos) continue;
                found = text;
                return true;
            }
            return false;
        };
        if (waitUntil(ready, {.limit = 60s, .every = 200ms})) return found;
        ADD_FAILURE() << "no ready mail for " << rcpt << "\n" << coreLog();
        return {};
    }
    // Waits until the first export listed is neither pending nor running and returns its record. A
    // failed export ends the wait too, so the caller must check "status" itself.
    nlohmann::json awaitExport(const std::string& admin, const std::string& email) {
        nlohmann::json s;
        if (waitUntil(
                [&] {
                    s = json(send("GET", "/api/admin/export-status?email=" + email, admin));
                    // operator[] on a missing "exports" yields null with size 0, so an empty or
                    // absent list means wait on.
                    return s["exports"].size() > 0 && s["exports"][0]["status"] != "pending" &&
                           s["exports"][0]["status"] != "running";
                },
                {.limit = 60s, .every = 100ms}))
            return s["exports"][0];
        ADD_FAILURE() << "export did not end\n" << coreLog();
        return {};
    }
    // Starts a seed and waits for its job to leave "running". `target` must be the address given
    // as targetEmail in the body, because the status is asked for by that address. The job may
    // have failed, so callers check "state".
    nlohmann::json seed(const std::string& admin, const nlohmann::json& body, const std::string& target) {
        auto r = send("POST", "/api/admin/seed-account", admin, body.dump());
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(r.status, 200) << r.body;
        nlohmann::json s;
        if (waitUntil(
                [&] {
                    s = json(send("GET", "/api/admin/seed-status?email=" + target, admin));
                    return s.contains("job") && s["job"]["state"] != "running";
                },
                {.limit = 60s, .every = 100ms}))
            return s["job"];
        ADD_FAILURE() << "seed did not end\n" << coreLog();
        return {};
    }
    // Runs a query for one number on the core's own store. The address is the single bound
    // parameter, so callers write further values such as message ids into the SQL text. No store,
    // a failed query or no row gives -1, which no COUNT can return, so a wait for 0 does not end
    // on an error.
    int64_t scalar(const std::string& sql, const std::string& email) {
        auto db = openCoreStore();
        if (!db) return -1;
        int64_t n = -1;
        if (auto row = db->queryRow(sql, email); row.ok()) (void)row->scan(n);
        closeCoreStore(db);
        return n;
    }

    // A session on the fixture's server as `who`, for reading what the server holds.
    std::unique_ptr<mail::imap::Session> serverAs(const qv::testing::MailUser& who) {
        mail::imap::Options o;
        o.host = imap.host;
        o.port = imap.port;
        o.security = mail::imap::Security::None;
        auto s = std::make_unique<mail::imap::Session>(o);
        // Null when either the connection or the sign-in fails; callers must test for it before
        // using the session.
        if (!s->connect().ok() || !s->login(who.address, who.password).ok()) return nullptr;
        return s;
    }
    // "<uid> <Message-ID> <flagged>" of each message in the mailbox, "" when it does not exist.
    std::vector<std::string> serverMailbox(const qv::testing::MailUser& who, const std::string& mailbox) {
        std::vector<std::string> out;
        auto s = serverAs(who);
        // A marker instead of an empty list: otherwise a failed sign-in would pass the checks that
        // Trash and Archive hold nothing.
        if (!s) return {"no session"};
        // EXAMINE opens the mailbox read-only, so looking at it changes no flags. A mailbox that
        // does not exist and one without messages both end as an empty list.
        if (auto sel = s->examine(mailbox); sel.ok() && sel->exists > 0)
            (void)s->fetch({1, 0}, mail::imap::FetchEnvelope | mail::imap::FetchFlags,
                           [&](mail::imap::FetchedMessage&& m) {
                               out.push_back(std::to_string(m.uid) + " " + m.envelope.messageID + " " +
                                             (m.hasFlag("\\Flagged") ? "flagged" : "-"));
                           });
        (void)s->logout();
        return out;
    }
    // Finds a message's local id by its exact subject within one account, 0 when there is none.
    // The tests give their messages distinct subjects so that the answer is clear.
    int64_t messageIDOf(const std::string& email, const std::string& subject) {
        auto db = openCoreStore();
        int64_t id = 0;
        if (auto row = db->queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", email, subject);
            row.ok())
            (void)row->scan(id);
        closeCoreStore(db);
        return id;
    }
    // Must come before any look at the server after a local change: a job still queued could alter
    // the mailbox later, and the check would have passed too early. Jobs in any other state,
    // failed ones included, count as ended.
    void awaitNoQueuedJobs(const std::string& email) {
        if (!waitUntil(
                [&] {
                    return scalar(
                               "SELECT COUNT(*) FROM imap_outbox WHERE email = ? AND status IN ('pending', "
                               "'processing')",
                               email) == 0;
                },
                {.limit = 60s, .every = 100ms}))
            ADD_FAILURE() << "write-back jobs of " << email << " did not end\n" << coreLog();
    }

    qv::testing::MailUser other;
    qv::testing::SmtpServer smtp = qv::testing::smtpServer();
    // Built from tmp_, a base class member, which is ready before this initialiser runs. The
    // folder is left for the core to create, so its mode can be checked.
    std::string exportsDir = tmp_.file("exports");
    // Optional so that a test can drop the process and start another one within the same fixture,
    // on the same store and folders.
    std::optional<Child> core;
    uint16_t port = 0;
    std::string token;
};

// Follows one archive from start to end: export, ready mail, one-time download, limit on wrong
// tokens, upload, two seeds into the other account and, last, a new export after the core was
// killed. Later steps use the record and file of the first export, so their order matters.
TEST_F(CoreExport, ExportMailsAOneTimeLinkAndTheArchiveSeedsAnotherAccount) {
    // Delivered before the core starts, so the first sync already brings in all three.
    for (const char* id : {"e1", "e2", "e3"}) qv::testing::deliverMessage(user.address, note(user.address, id));
    start();
    // This account must sign in first: the first account is the administrator, and the other one
    // serves as the ordinary user who is refused below.
    const std::string admin = signIn(user);
    const std::string plain = signIn(other);
    ASSERT_FALSE(admin.empty() || plain.empty()) << coreLog();
    awaitSyncIdle(admin, user.address);
    awaitSyncIdle(admin, other.address);

    // A message without a flag row and with NULL headers, and a link to the other account's label.
    {
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        auto ins = db->exec("INSERT INTO messages (email, size) VALUES (?, 0)", user.address);
        ASSERT_TRUE(ins.ok()) << ins.error().message;
        // The link row carries the first account's address but the id of the second account's
        // inbox label. The archive must leave it out, as the count of links below shows.
        ASSERT_TRUE(db->exec("INSERT INTO message_labels (email, message_id, label_id) SELECT ?, ?, id FROM labels "
                             "WHERE email = ? AND slug = 'inbox'",
                             user.address, ins->lastInsertId, other.address)
                        .ok());
        closeCoreStore(db);
    }

    auto refused = send("POST", "/api/admin/export-mailbox?email=" + user.address, plain);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"Admin access required\"}\n");
    EXPECT_EQ(send("GET", "/api/admin/export-mailbox?email=" + user.address, admin).status, 405);

    auto started = send("POST", "/api/admin/export-mailbox?email=" + user.address, admin);
    ASSERT_EQ(started.status, 200) << started.body;
    const auto record = awaitExport(admin, user.address);
    ASSERT_EQ(record["status"], "completed") << record.dump() << coreLog();
    // Three delivered messages and the one inserted by hand.
    EXPECT_EQ(record["message_count"], 4);
    const std::string path = record["file_path"];
    EXPECT_EQ(qv::testing::fileMode(path), 0600u);
    EXPECT_EQ(qv::testing::fileMode(exportsDir), 0700u);
    EXPECT_EQ(record["sha256"], sha256sum(path));
    {
        sqlite3* f = nullptr;
        // Opened read-only so that the file keeps its bytes; it is compared with the download and
        // uploaded further down.
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &f, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // Gives the first column of the first row as text, "" when the statement fails or finds no
        // row. The statement is finalized on both paths, and sqlite3_finalize accepts null.
        auto scalarText = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            std::string out;
            if (sqlite3_prepare_v2(f, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
            return out;
        };
        // group_concat promises no order of its own, so the keys are sorted in the inner query
        // first.
        EXPECT_EQ(scalarText("SELECT group_concat(key) FROM (SELECT key FROM meta ORDER BY key)"),
                  "app,exported_at,schema_version,source_email");
        EXPECT_TRUE(RE2::FullMatch(scalarText("SELECT value FROM meta WHERE key = 'exported_at'"),
                                   R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
        // Pins the names and the order of the archive's columns; a change to the format has to be
        // made here too.
        EXPECT_EQ(scalarText("SELECT group_concat(name) FROM pragma_table_info('messages')"),
                  "id,message_id,thread_id,in_reply_to,subject,from_address,from_name,to_address,cc_address,reply_to,"
                  "date,size,has_attachments,body_text,body_html,internal_date,is_read,is_starred,is_answered,"
                  "is_forwarded,is_draft,is_archived");
        // The hand-made message is the one without a subject. Having no flag row, it is exported
        // as unread rather than left out or given NULL.
        EXPECT_EQ(scalarText("SELECT COUNT(*) FROM messages WHERE subject IS NULL AND is_read = 0"), "1");
        // Four links existed, one for each delivered message and the one to the foreign label: 4 -
        // 1 = 3.
        EXPECT_EQ(scalarText("SELECT COUNT(*) FROM message_labels"), "3");  // the foreign link dropped
        sqlite3_close(f);
    }

    // The ready mail: ten text lines with a link built from the origin without its "/".
    const std::string mail = awaitReadyMail(user.address, {});
    std::string link;
    // The pattern has two groups but one output, which RE2 allows; `link` receives the outer
    // group, the whole address. The CRLF on both sides shows that it stands alone on its line.
    ASSERT_TRUE(RE2::PartialMatch(mail, R"(\r\n(http://mail\.example\.test/download/([0-9a-f]{48}))\r\n)", &link))
        << mail;
    const std::string linkToken = link.substr(link.size() - 48);
    // The link goes through QuoteMeta because its dots would otherwise match any character. The
    // closing dash matches as decoded UTF-8 bytes.
    EXPECT_TRUE(RE2::PartialMatch(
        mail,
        "Your mailbox export is ready\\.\\r\\n\\r\\nMessages: 4\\r\\nSize: 0\\.\\d MB\\r\\n\\r\\nDownload "
        "\\(valid until \\w{3} \\d{1,2}, \\d{4} \\d{1,2}:\\d\\d [AP]M\\):\\r\\n" +
            RE2::QuoteMeta(link) +
            "\\r\\n\\r\\nThis file contains your messages, labels and folder structure\\. It can be used to "
            "seed a new Quorvane account\\.\\r\\n— Quorvane"))
        << mail;

    // No cookie is sent: the token in the path is what admits the download. The first request uses
    // it up, so the same address answers 410 the next time.
    auto first = send("GET", "/download/" + linkToken);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/vnd.sqlite3");
    // EXPECT_TRUE on the comparison prints the size on failure instead of two whole binary files.
    EXPECT_TRUE(first.body == qv::testing::readFile(path)) << first.body.size();
    auto second = send("GET", "/download/" + linkToken);
    EXPECT_EQ(second.status, 410);
    EXPECT_EQ(second.body, "This download link has already been used. Ask your admin to generate a new export.\n");

    // Unknown tokens: the stored digest is one of them; "a/b" is not counted.
    EXPECT_EQ(send("GET", "/download/" + record["sha256"].get<std::string>()).status, 404);
    EXPECT_EQ(send("GET", "/download/a/b").status, 404);
    // The digest above was the first wrong token and nope2 to nope20 are 19 more, 20 in all, each
    // answered 404. nope21 is the 21st and meets the limit. The used link's 410 does not count
    // either, or the limit would come sooner.
    for (int i = 2; i <= 20; ++i) EXPECT_EQ(send("GET", "/download/nope" + std::to_string(i)).status, 404) << i;
    auto limited = send("GET", "/download/nope21");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "{\"error\":\"too many attempts\"}\n");

    // Upload the archive and seed the other account from it, twice.
    const std::string boundary = "qvBoundary7";
    // The multipart body is put together by hand around the raw archive; std::string keeps the NUL
    // bytes in it.
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mine.sqlite\"\r\n"
                             "Content-Type: application/vnd.sqlite3\r\n\r\n" +
                             qv::testing::readFile(path) + "\r\n--" + boundary + "--\r\n";
    // The explicit Content-Type carries the boundary and also keeps send() from labelling the form
    // as JSON.
    auto up = send("POST", "/api/admin/seed-upload", admin, form,
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    ASSERT_EQ(up.status, 200) << up.body;
    const auto uploaded = json(up);
    EXPECT_EQ(uploaded["schemaVersion"], "2");
    EXPECT_EQ(uploaded["status"], "ok");
    const auto done =
        seed(admin, {{"sourceFilePath", uploaded["filePath"]}, {"targetEmail", other.address}}, other.address);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["stats"]["messages"], 4);
    EXPECT_EQ(done["stats"]["skipped"], 0);
    // Counts after the first seed, kept to show that the second one adds neither links nor places.
    const int64_t links = scalar("SELECT COUNT(*) FROM message_labels WHERE email = ?", other.address);
    const int64_t maps = scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", other.address);
    auto page = send("GET", "/mailbox/" + other.address + "/inbox", plain);
    EXPECT_NE(page.body.find("Archived e2"), std::string::npos);
    // The same archive again, this time named by its export record instead of the uploaded file.
    // The three messages with a Message-ID are recognised and skipped: 3 + 1 = 4.
    const auto again = seed(admin, {{"sourceBackupId", record["id"]}, {"targetEmail", other.address}}, other.address);
    EXPECT_EQ(again["state"], "done") << again.dump();
    EXPECT_EQ(again["stats"]["skipped"], 3);  // the NULL-header message has no key to match
    // The NULL-header message comes in again; its only link was to another account's label.
    EXPECT_EQ(again["stats"]["messages"], 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels WHERE email = ?", other.address), links);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", other.address), maps);

    // An address that never signed in has no account to fill, so the seed is refused at once and
    // no job starts.
    auto never = send("POST", "/api/admin/seed-account", admin,
                      nlohmann::json{{"sourceBackupId", record["id"]}, {"targetEmail", "never@example.test"}}.dump());
    EXPECT_EQ(never.status, 404);
    EXPECT_EQ(json(never)["error"], "target user not found — the account must log in once before it can be seeded");
    // The path begins in the exports folder but climbs out of it through "..", so a comparison of
    // the beginning alone would let it pass.
    auto escape =
        send("POST", "/api/admin/seed-account", admin,
             nlohmann::json{{"sourceFilePath", exportsDir + "/../stderr.txt"}, {"targetEmail", other.address}}.dump());
    EXPECT_EQ(escape.status, 400);

    // An export left running by a core that died: the next start lets that account export again.
    ::kill(core->pid(), SIGKILL);
    // SIGKILL gives the core no chance to tidy up. The wait makes sure it is gone before the test
    // writes to its store.
    core->wait(10s);
    fs::remove(corePath());
    {
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        // The row an interrupted export would leave behind is written directly, which avoids
        // having to kill the core at just the right moment.
        ASSERT_TRUE(
            db->exec("INSERT INTO backups (email, type, status) VALUES (?, 'archive', 'running')", user.address).ok());
        closeCoreStore(db);
    }
    core.reset();
    start();
    const std::string again2 = signIn(user);
    ASSERT_FALSE(again2.empty()) << coreLog();
    // 200 here means that the leftover "running" row no longer blocks the account.
    EXPECT_EQ(send("POST", "/api/admin/export-mailbox?email=" + user.address, again2).status, 200) << coreLog();
    EXPECT_EQ(awaitExport(again2, user.address)["status"], "completed");
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

// A part whose bytes are not text, and a message carrying it.
const std::string kPartBytes = std::string("%PDF-1.4\0\x01\x02\xfe\xff seeded part", 25);
// kPartBytes is built with its length, 25, since it holds a NUL at which a plain C string would
// end. Its other bytes are not valid text either, so any conversion on the way through sync,
// export and seed would show.
std::string withPart(const std::string& to, const std::string& subject, const std::string& id) {
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < kPartBytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes. "%PD" is 0x255044, giving 9, 21,
        // 1, 4 and so "JVBE". The casts to uint8_t matter because a signed char such as \xfe would
        // fill the upper bits with ones.
        uint32_t n = static_cast<uint8_t>(kPartBytes[i]) << 16;
        if (i + 1 < kPartBytes.size()) n |= static_cast<uint8_t>(kPartBytes[i + 1]) << 8;
        if (i + 2 < kPartBytes.size()) n |= static_cast<uint8_t>(kPartBytes[i + 2]);
        b64 += kB64[(n >> 18) & 63];
        b64 += kB64[(n >> 12) & 63];
        // Padding for the last group: 25 bytes are eight full groups and one byte over, here "t",
        // which becomes "dA==".
        b64 += i + 1 < kPartBytes.size() ? kB64[(n >> 6) & 63] : '=';
        b64 += i + 2 < kPartBytes.size() ? kB64[n & 63] : '=';
    }
    return "From: Ada <ada@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           ">\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
           "boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nBody of " +
           subject +
           ".\r\n--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: "
           "attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64 + "\r\n--b1--\r\n";
}

// The target's INBOX holds its own messages at the UIDs the source's have: the seeded copies
// keep no place there, so nothing done to them reaches the target's own mail; restoring the
// source into itself keeps its places and writes back.
TEST_F(CoreExport, SeededMessagesNeverReachTheTargetsOwnMailOnTheServer) {
    // The order of delivery sets the UIDs: the source gets s1 and s2 at 1 and 2, and the target's
    // own two messages get the same numbers in its own INBOX.
    qv::testing::deliverMessage(user.address, withPart(user.address, "Seeded one", "s1@export.test"));
    qv::testing::deliverMessage(user.address, note(user.address, "s2"));
    qv::testing::deliverMessage(other.address, messageFromAda(other.address, "Own one", "o1@own.test",
                                                              "Mon, 07 Dec 2026 09:00:00 +0000", "Own body one."));
    qv::testing::deliverMessage(other.address, messageFromAda(other.address, "Own two", "o2@own.test",
                                                              "Mon, 07 Dec 2026 09:00:00 +0000", "Own body two."));
    start();
    const std::string admin = signIn(user);
    const std::string plain = signIn(other);
    ASSERT_FALSE(admin.empty() || plain.empty()) << coreLog();
    awaitSyncIdle(admin, user.address);
    awaitSyncIdle(admin, other.address);
    // The source's bodies and parts are stored by opening its messages.
    for (const char* subject : {"Seeded one", "Archived s2"})
        ASSERT_EQ(
            send("GET", "/api/messages/get?id=" + std::to_string(messageIDOf(user.address, subject)), admin).status,
            200);
    const auto ownBefore = serverMailbox(other, "INBOX");
    // The clash of UIDs is the whole point of the test, so it is asserted before anything is
    // seeded.
    ASSERT_EQ(ownBefore, (std::vector<std::string>{"1 <o1@own.test> -", "2 <o2@own.test> -"}));

    ASSERT_EQ(send("POST", "/api/admin/export-mailbox?email=" + user.address, admin).status, 200);
    const auto record = awaitExport(admin, user.address);
    ASSERT_EQ(record["status"], "completed") << record.dump() << coreLog();
    const auto done = seed(admin, {{"sourceBackupId", record["id"]}, {"targetEmail", other.address}}, other.address);
    ASSERT_EQ(done["state"], "done") << done.dump() << coreLog();
    EXPECT_EQ(done["stats"]["messages"], 2);
    // Both messages were copied, but neither was given a place in a server mailbox, because those
    // UIDs stand for other mail in the target's account.
    EXPECT_EQ(done["stats"]["placed"], 0);

    const int64_t one = messageIDOf(other.address, "Seeded one"), two = messageIDOf(other.address, "Archived s2");
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    // With no row here a seeded message has no server UID, so fetching it or changing it has
    // nothing on the server to aim at.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id IN (" +
                         std::to_string(one) + ", " + std::to_string(two) + ")",
                     other.address),
              0);
    // Opening each shows the seeded body, never the target's message at that UID.
    for (auto [id, text] : {std::pair{one, "Body of Seeded one."}, {two, "Body of s2."}}) {
        auto got = send("GET", "/api/messages/get?id=" + std::to_string(id), plain);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_NE(got.body.find(text), std::string::npos) << got.body;
        EXPECT_EQ(got.body.find("Own body"), std::string::npos) << got.body;
    }
    // The part came from the archive, byte for byte.
    {
        // Read straight from the store, so the check covers what the seed wrote rather than how a
        // route presents it.
        auto db = openCoreStore();
        auto parts = store::GetInlineAttachments(*db, other.address, one);
        ASSERT_TRUE(parts.ok());
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].Filename, "report.pdf");
        EXPECT_EQ((*parts)[0].ContentType, "application/pdf");
        EXPECT_TRUE((*parts)[0].Content == kPartBytes);
        closeCoreStore(db);
    }

    // Starring, archiving and deleting the seeded ones change none of the target's own messages.
    const std::string idOne = std::to_string(one), idTwo = std::to_string(two);
    // The three actions that would normally be written back to the server. Message one is starred
    // and then deleted, message two is archived.
    EXPECT_EQ(send("POST", "/api/messages/star?id=" + idOne, plain).status, 200);
    EXPECT_EQ(send("POST", "/api/messages/archive?id=" + idTwo, plain).status, 200);
    EXPECT_EQ(send("POST", "/api/messages/delete?id=" + idOne, plain).status, 200);
    awaitNoQueuedJobs(other.address);
    EXPECT_EQ(serverMailbox(other, "INBOX"), ownBefore) << coreLog();
    // An empty list also covers a mailbox that was never created, and both mean that nothing was
    // moved there.
    EXPECT_TRUE(serverMailbox(other, "Trash").empty());
    EXPECT_TRUE(serverMailbox(other, "Archive").empty());
    // Their local change stands.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_starred = TRUE AND message_id = " + idOne,
               other.address),
        1);

    // A flag set elsewhere on the target's own message at UID 1 is followed there, not on the seeded one.
    ASSERT_EQ(send("POST", "/api/sync/start", plain).status, 200) << coreLog();
    {
        auto s = serverAs(other);
        ASSERT_TRUE(s);
        // Selected for writing, unlike the EXAMINE in serverMailbox(), because a flag cannot be
        // stored in a read-only mailbox.
        ASSERT_TRUE(s->select("INBOX").ok());
        // Set through a session of its own, as another mail client would do it, so the core has to
        // learn of it from the server.
        ASSERT_TRUE(s->uidStore({1}, mail::imap::Session::FlagMode::Add, {"\\Flagged"}).ok());
        (void)s->logout();
    }
    const int64_t ownOne = messageIDOf(other.address, "Own one");
    // (Followed at the latest by the safety poll, every two minutes; the pings keep the core up.)
    EXPECT_TRUE(waitUntil(
        [&] {
            (void)send("GET", "/core/ping");
            return scalar("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_starred = TRUE AND message_id = " +
                              std::to_string(ownOne),
                          other.address) == 1;
        },
        {.limit = 150s, .every = 500ms}))
        << coreLog();
    // Asked of message two because message one already carries the star given above.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_starred = TRUE AND message_id = " + idTwo,
               other.address),
        0);

    // Restored into itself: the places match and are kept, and write-back reaches the server.
    const int64_t placesBefore =
        scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND uid > 0", user.address);
    const auto restored = seed(admin, {{"sourceBackupId", record["id"]}, {"targetEmail", user.address}}, user.address);
    ASSERT_EQ(restored["state"], "done") << restored.dump() << coreLog();
    // Both messages are already in the source account, so nothing is copied, yet both are matched
    // to the places they have on the server.
    EXPECT_EQ(restored["stats"]["skipped"], 2);
    EXPECT_EQ(restored["stats"]["placed"], 2);
    // The same count as before: matching a place must not add a second row for it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND uid > 0", user.address), placesBefore);
    const int64_t mine = messageIDOf(user.address, "Archived s2");
    EXPECT_EQ(send("POST", "/api/messages/star?id=" + std::to_string(mine), admin).status, 200);
    awaitNoQueuedJobs(user.address);
    auto mineOnServer = serverMailbox(user, "INBOX");
    // Should fewer than two messages be there, resize() fills up with empty strings and the
    // comparison below fails as it should.
    mineOnServer.resize(2);  // the export-ready mail came after them
    EXPECT_EQ(mineOnServer, (std::vector<std::string>{"1 <s1@export.test> -", "2 <s2@export.test> flagged"}))
        << coreLog();
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

// An earlier version recorded exports as "./exports/…" from its working folder (the executable's
// own): the first start of this one from that folder moves them into the exports folder, so they
// still download when an executable elsewhere runs next; one whose file is gone is listed as no
// longer available.
TEST_F(CoreExport, ExportsRecordedByRelativePathMoveIntoTheExportsFolder) {
    const std::string oldHome = tmp_.file("old-home");
    fs::create_directories(oldHome + "/exports");
    // 33 characters, the file_size written into the records below.
    std::ofstream(oldHome + "/exports/kept-1.sqlite") << "an export made before the upgrade";
    const std::string upgraded = oldHome + "/quorvane";
    // The core works in its executable's folder, so a copy placed here makes "./exports" mean this
    // old folder. A start of QV_EXE itself would look elsewhere.
    fs::copy_file(QV_EXE, upgraded);
    fs::permissions(upgraded, fs::perms::owner_all);
    auto env = coreEnv();
    // Without the variable the core uses its default, the exports folder in the data folder, which
    // is where the old files should move.
    env.erase("EXPORTS_DIR");
    // The records come first: the store and the account are made by a first start.
    start(env, upgraded);
    ASSERT_FALSE(signIn(user).empty()) << coreLog();
    // The core is stopped before the old records are written, so that the next start is the first
    // to see them.
    ASSERT_TRUE(stopCore(*core)) << coreLog();
    fs::remove(corePath());
    int64_t kept = 0, gone = 0;
    {
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        for (auto [path, out] :
             {std::pair<std::string, int64_t*>{"./exports/kept-1.sqlite", &kept}, {"./exports/gone-2.sqlite", &gone}}) {
            // Two records of the old form: kept-1 has a file behind it, gone-2 never had one.
            // Their ids are saved through the pointers for the checks at the end.
            auto ins = db->exec(
                "INSERT INTO backups (email, type, status, file_path, file_size) VALUES (?, 'archive', 'completed', ?, "
                "33)",
                user.address, path);
            ASSERT_TRUE(ins.ok()) << ins.error().message;
            *out = ins->lastInsertId;
        }
        closeCoreStore(db);
    }
    core.reset();
    // This start does the move; nothing else is asked of it, so it is stopped again right away.
    start(env, upgraded);
    ASSERT_TRUE(stopCore(*core)) << coreLog();
    fs::remove(corePath());
    const std::string moved = dataDir() + "/exports/kept-1.sqlite";
    EXPECT_TRUE(fs::exists(moved));
    // Moved, not copied: the old folder no longer has the file.
    EXPECT_FALSE(fs::exists(oldHome + "/exports/kept-1.sqlite"));
    EXPECT_EQ(qv::testing::fileMode(moved), 0600u);

    // Later, the executable of another folder.
    fs::remove(upgraded);
    core.reset();
    // The default executable runs from a different folder, where the old relative path would lead
    // nowhere. The download works if the record now names the moved file.
    start(env);
    const std::string admin = signIn(user);
    ASSERT_FALSE(admin.empty()) << coreLog();
    auto got = send("GET", "/api/admin/export-download?backupId=" + std::to_string(kept), admin);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "an export made before the upgrade");
    auto list = json(send("GET", "/api/admin/export-status?email=" + user.address, admin));
    // Keyed by id so that the checks do not depend on the order in which the exports are listed.
    std::map<int64_t, std::string> status;
    for (const auto& b : list["exports"]) status[b["id"].get<int64_t>()] = b["status"];
    EXPECT_EQ(status[kept], "completed");
    EXPECT_EQ(status[gone], "unavailable") << list.dump();
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

// Without EXPORTS_DIR, exports go to the "exports" folder of the data folder (owner-only), not
// beside the program (the core works in the executable's folder); a record written before, to
// a folder EXPORTS_DIR named then, keeps its path and still downloads.
TEST_F(CoreExport, WithoutExportsDirExportsLandInTheDataFolder) {
    qv::testing::deliverMessage(user.address, note(user.address, "d1"));
    const std::string earlierFolder = tmp_.file("earlier-exports");
    fs::create_directories(earlierFolder);
    // 15 characters, the size given in the record further down.
    std::ofstream(earlierFolder + "/old-1.sqlite") << "an older export";
    auto env = coreEnv();
    env.erase("EXPORTS_DIR");
    start(env);
    const std::string admin = signIn(user);
    ASSERT_FALSE(admin.empty()) << coreLog();
    awaitSyncIdle(admin, user.address);

    ASSERT_EQ(send("POST", "/api/admin/export-mailbox?email=" + user.address, admin).status, 200) << coreLog();
    const auto record = awaitExport(admin, user.address);
    ASSERT_EQ(record["status"], "completed") << record.dump() << coreLog();
    const std::string path = record["file_path"];
    // Where the file would be if "./exports" were still taken relative to the executable's folder.
    // The name comes from the real record, so files of other runs do not disturb the check.
    const fs::path besideProgram = fs::path(QV_EXE).parent_path() / "exports" / fs::path(path).filename();
    EXPECT_FALSE(fs::exists(besideProgram));
    if (fs::path(path).is_relative()) fs::remove(besideProgram);  // what an older core leaves there
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dataDir()) / "exports");
    EXPECT_EQ(qv::testing::fileMode(dataDir() + "/exports"), 0700u);
    EXPECT_EQ(qv::testing::fileMode(path), 0600u);

    int64_t old = 0;
    {
        // Added while the core runs and not followed by a restart, so the record is served just as
        // it was written, with its absolute path.
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        auto ins = db->exec(
            "INSERT INTO backups (email, type, status, file_path, file_size) VALUES (?, 'archive', 'completed', ?, ?)",
            user.address, earlierFolder + "/old-1.sqlite", int64_t{15});
        ASSERT_TRUE(ins.ok()) << ins.error().message;
        old = ins->lastInsertId;
        closeCoreStore(db);
    }
    // The file lies outside the folder that exports go to now, so the download has to follow the
    // path in the record instead of building one from the current folder.
    auto earlier = send("GET", "/api/admin/export-download?backupId=" + std::to_string(old), admin);
    EXPECT_EQ(earlier.status, 200) << earlier.body;
    EXPECT_EQ(earlier.body, "an older export");
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_export_test
