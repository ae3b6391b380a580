// Mailbox archives written from and read into a real store (SQLite, and the MariaDB test server
// through the MariaDB registration), checked by reading the files with SQLite itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "admin/archive/archive.hpp"
#include "admin/archive/archive_schema.hpp"
#include "archive_file.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/sync_state.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace qv::admin::archive::archive_test {
namespace {

// Both accounts live in one store, so an archive exported from `kA` is imported into `kB` beside
// the rows it came from. Every query on the target therefore has to filter by email, or it would
// count the source's rows too. Tests usually call `seedA()`, then `Export`, then `Import`, and
// compare the target's tables with the numbers the seed implies.
class Archive : public ::testing::Test {
protected:
    // A constructor cannot use ASSERT_*, which returns from the function, so setup failures are
    // recorded with EXPECT and the test goes on. Only `kA` gets the system labels here; the label
    // totals of the export tests start from them.
    Archive() : store_("archive") {
        for (const char* who : {kA, kB}) EXPECT_TRUE(store::CreateUser(db(), who, "", "x", false).ok());
        EXPECT_TRUE(store::EnsureSystemLabels(db(), kA).ok());
    }
    sql::Pool& db() { return *store_.pool(); }
    // Looks the label up and returns its id. A missing label records a failure and gives 0; the
    // condition is tested again in the return because EXPECT does not stop the function and an
    // empty result must not be dereferenced.
    int64_t labelID(const std::string& email, const std::string& slug) {
        auto l = store::GetLabelBySlug(db(), email, slug);
        EXPECT_TRUE(l.ok() && l->has_value()) << email << " " << slug;
        return l.ok() && l->has_value() ? (*l)->ID : 0;
    }
    // Runs a one-value query whose single placeholder is the email. The result starts at -1 so
    // that a failed query or scan cannot pass for an expected count of 0.
    int64_t count(const std::string& sql, const std::string& email) {
        auto row = db().queryRow(sql, email);
        EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().message);
        int64_t n = -1;
        if (row.ok()) {
            EXPECT_TRUE(row->scan(n).ok());
        }
        return n;
    }
    // Inserts one message and returns its id, or 0 after recording a failure. A `nullptr` argument
    // is stored as NULL. `has_attachments` is fixed at 1 although no part is stored, which the
    // import tests rely on to see the flag corrected.
    int64_t addMessage(const std::string& email, const sql::Value& messageID, const sql::Value& subject,
                       const sql::Value& from, const sql::Value& to, const sql::Value& date) {
        // `date` is bound twice, for `date` and `internal_date`, so the seven placeholders take
        // seven arguments; adding a column means keeping both lists in step.
        auto r = db().exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, cc_address, "
            "bcc_address, date, internal_date, size, has_attachments, body_text, body_html) "
            "VALUES (?, ?, ?, ?, NULL, ?, '[]', '[]', ?, ?, 1234, 1, 'plain body', '<p>html body</p>')",
            email, messageID, subject, from, to, date, date);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    // Account A: a flagged message with links (one to B's label) and two mappings, one message
    // with NULL headers and no flag row, one with an empty Message-ID and a dedup key.
    void seedA() {
        // Labels come before the links, since `labelID` below looks them up. "work" brings A's
        // labels to 8, the 7 system ones and this; "elsewhere" is B's and must not show up in A's
        // archive.
        ASSERT_TRUE(store::CreateLabel(db(), kA, "Work", "work", "#123456", std::nullopt).ok());
        ASSERT_TRUE(store::CreateLabel(db(), kB, "Elsewhere", "elsewhere", "#654321", std::nullopt).ok());
        const Time when = unixSeconds(1796000000);
        m1 = addMessage(kA, "<m1@example.org>", "First", "ada@example.org", R"(["b@example.org"])", when);
        // With neither Message-ID nor sender, subject and date, nothing can identify this message
        // again, so a second import stores it once more.
        m2 = addMessage(kA, nullptr, nullptr, nullptr, nullptr, nullptr);
        // An empty Message-ID identifies nothing either, but sender, subject and date are all set,
        // so a repeated import recognises this message by those three.
        m3 = addMessage(kA, "", "Third", "cy@example.org", "[]", when);
        // Only m1 gets a flag row. True and false values are mixed so that an exchanged column
        // would show in the exported flags.
        ASSERT_TRUE(
            db().exec("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, "
                      "is_forwarded, is_draft, is_archived) VALUES (?, ?, TRUE, TRUE, FALSE, FALSE, FALSE, TRUE)",
                      kA, m1)
                .ok());
        // Five links, of which the one from m1 to B's label is dropped on export, leaving four.
        // The first element spells out `std::pair` because the element type cannot be deduced from
        // the bare braces after it.
        for (auto [msg, label] : {std::pair{m1, labelID(kA, "inbox")},
                                  {m1, labelID(kA, "work")},
                                  {m1, labelID(kB, "elsewhere")},
                                  {m2, labelID(kA, "inbox")},
                                  {m3, labelID(kA, "work")}})
            ASSERT_TRUE(
                db().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", kA, msg, label)
                    .ok());
        // One message in two folders: current in INBOX at UID 5, and no longer current in Archive
        // without a UID. This covers a NULL UID in the export, and UID 5 is what the placement
        // cases later look for on the server.
        ASSERT_TRUE(db().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                              "(?, ?, 'INBOX', 5, TRUE), (?, ?, 'Archive', NULL, FALSE)",
                              kA, m1, kA, m1)
                        .ok());
    }

    static constexpr const char* kA = "owner@example.org";
    static constexpr const char* kB = "seeded@example.org";
    // Ids given by the store, 0 until `seedA()` has run. Tests compare against these and not
    // against fixed numbers.
    int64_t m1 = 0, m2 = 0, m3 = 0;
    qv::testing::TempDir dir;
    ServerMailboxes noServer;  // the target's server holds none of the archive's messages

private:
    // Declared after `dir`, so the store is closed before the temporary folder goes away.
    qv::testing::EngineDB store_;
};

// Follows one seeded account through the export and then reads the file with SQLite alone, so that
// a mistake shared by the project's own writer and reader cannot hide.
TEST_F(Archive, ExportWritesTheFormatOwnerOnly) {
    seedA();
    const std::string dest = (dir.path() / "out" / "a.sqlite").string();
    std::filesystem::create_directories(dir.path() / "out");
    dir.write("out/a.sqlite.tmp", "stale");  // removed before the export starts
    auto out = Export(db(), kA, dest);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->Stats.Messages, 3);
    // The 7 system labels plus "work"; B's "elsewhere" is not counted.
    EXPECT_EQ(out->Stats.Labels, 8);
    EXPECT_EQ(out->Stats.Mappings, 2);
    // The reported hash has to match the bytes at the destination, so it must cover the finished
    // file and not an earlier state of it.
    EXPECT_EQ(out->SHA256, crypto::sha256Hex(qv::testing::readFile(dest)));
    EXPECT_EQ(qv::testing::fileMode(dest), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));

    File f(dest);
    auto meta = f.rows("SELECT key, value FROM meta ORDER BY key");
    ASSERT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta[0], (std::vector<std::string>{"app", "quorvane-go"}));
    EXPECT_EQ(meta[1][0], "exported_at");
    // Twenty characters ending in Z means UTC in whole seconds, as in 2026-01-02T03:04:05Z; a
    // fraction or a numeric offset would change the length or the last character.
    EXPECT_TRUE(parseRFC3339(meta[1][1]).ok() && meta[1][1].size() == 20 && meta[1][1].back() == 'Z') << meta[1][1];
    EXPECT_EQ(meta[2], (std::vector<std::string>{"schema_version", "2"}));
    EXPECT_EQ(meta[3], (std::vector<std::string>{"source_email", kA}));

    std::vector<std::string> columns;
    for (auto& r : f.rows("SELECT name FROM pragma_table_info('messages') ORDER BY cid")) columns.push_back(r[0]);
    // The order of the columns is checked as well as their names. `bcc_address` is not among them,
    // so blind copies stay out of the archive, and an import has to fill that column itself.
    EXPECT_EQ(
        columns,
        (std::vector<std::string>{
            "id",         "message_id",    "thread_id", "in_reply_to", "subject",     "from_address",    "from_name",
            "to_address", "cc_address",    "reply_to",  "date",        "size",        "has_attachments", "body_text",
            "body_html",  "internal_date", "is_read",   "is_starred",  "is_answered", "is_forwarded",    "is_draft",
            "is_archived"}));
    auto msgs = f.rows(
        "SELECT id, message_id, subject, from_name, to_address, cc_address, date, has_attachments, "
        "body_text, is_read, is_starred, is_archived FROM messages ORDER BY id");
    ASSERT_EQ(msgs.size(), 3u);
    // SQLite returns every value as text here, so the flags and `has_attachments` compare as "1".
    // The address list keeps its JSON text unchanged.
    EXPECT_EQ(msgs[0], (std::vector<std::string>{std::to_string(m1), "<m1@example.org>", "First", "<null>",
                                                 R"(["b@example.org"])", "[]", formatRFC3339(unixSeconds(1796000000)),
                                                 "1", "plain body", "1", "1", "1"}));
    // NULL headers stay NULL; no flag row gives all flags 0; an empty Message-ID stays empty.
    EXPECT_EQ(msgs[1], (std::vector<std::string>{std::to_string(m2), "<null>", "<null>", "<null>", "<null>", "[]",
                                                 "<null>", "1", "plain body", "0", "0", "0"}));
    // `File::rows` shows NULL as "<null>", so an empty string here proves the empty Message-ID was
    // not turned into NULL.
    EXPECT_EQ(msgs[2][1], "");
    // The link to the other account's label is dropped.
    EXPECT_EQ(f.rows("SELECT message_id, label_slug FROM message_labels ORDER BY message_id, label_slug"),
              (Table{{std::to_string(m1), "inbox"},
                     {std::to_string(m1), "work"},
                     {std::to_string(m2), "inbox"},
                     {std::to_string(m3), "work"}}));
    // Sorting by mailbox puts Archive before INBOX. Both places of m1 are exported, the one that
    // is no longer current included.
    EXPECT_EQ(f.rows("SELECT message_id, mailbox, uid, is_current FROM message_mailboxes ORDER BY mailbox"),
              (Table{{std::to_string(m1), "Archive", "<null>", "0"}, {std::to_string(m1), "INBOX", "5", "1"}}));
    // The name filter leaves out the indexes SQLite makes by itself for keys, whose names begin
    // with "sqlite_".
    EXPECT_EQ(f.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (Table{{"idx_att_message"}, {"idx_ml_label"}, {"idx_mm_mailbox"}, {"idx_msg_date"}}));
}

// The folder the archives go into is owner-only: missing ones are made so with their parents,
// one an older version left open is narrowed.
TEST_F(Archive, TheExportFolderIsMadeOwnerOnly) {
    const std::filesystem::path open = dir.path() / "open";
    std::filesystem::create_directories(open);
    ::chmod(open.c_str(), 0755);
    auto out = Export(db(), kA, (open / "a.sqlite").string());
    ASSERT_TRUE(out.ok()) << out.error().message;
    // The folder existed with mode 0755, so the export has to narrow it and not merely create new
    // ones with the right mode.
    EXPECT_EQ(qv::testing::fileMode(open.string()), 0700u);

    const std::filesystem::path fresh = dir.path() / "new" / "exports";
    out = Export(db(), kA, (fresh / "a.sqlite").string());
    ASSERT_TRUE(out.ok()) << out.error().message;
    // Two levels were missing, "new" and "exports" below it. Checking both catches an export that
    // restricts only the innermost folder.
    for (const auto& p : {fresh.parent_path(), fresh}) EXPECT_EQ(qv::testing::fileMode(p.string()), 0700u) << p;
}

TEST_F(Archive, AnEmptyAccountGivesMetaAndLabelsOnly) {
    const std::string dest = dir.file("empty.sqlite");
    auto out = Export(db(), kA, dest);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->Stats.Messages, 0);
    // Just the system labels from the fixture's constructor, since `seedA()` is not called.
    EXPECT_EQ(out->Stats.Labels, 7);
    File f(dest);
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM messages"), (Table{{"0"}}));
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM meta"), (Table{{"4"}}));
}

TEST_F(Archive, AFailedExportLeavesTheDestinationAsItWas) {
    const std::string dest = dir.write("keep.sqlite", "previous archive");
    // A folder where the temporary file must go makes the export fail at its first step.
    std::filesystem::create_directory(dest + ".tmp");
    // An empty folder could be cleared away by an ordinary remove; a file inside it prevents that,
    // so the export cannot make room for its temporary file.
    dir.write("keep.sqlite.tmp/x", "");
    auto out = Export(db(), kA, dest);
    ASSERT_FALSE(out.ok());
    // The earlier archive must still be readable in full, which rules out truncating or deleting
    // the destination before the new file is complete.
    EXPECT_EQ(qv::testing::readFile(dest), "previous archive");
}

// The first import goes into an account without these messages, the second repeats the same file.
// Comparing the two shows which messages can be recognised again and which cannot.
TEST_F(Archive, ImportSeedsAnotherAccountAndASecondImportAddsNothing) {
    seedA();
    const std::string path = dir.file("a.sqlite");
    ASSERT_TRUE(Export(db(), kA, path).ok());
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto first = Import(db(), path, kB, noServer, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->Messages, 3);
    EXPECT_EQ(first->Skipped, 0);
    EXPECT_EQ(first->Labels, 8);
    // `LabelMap` is not the number of links stored: it is 3 here, while the target ends up with
    // four link rows.
    EXPECT_EQ(first->LabelMap, 3);
    // `Mappings` is 2 although neither place is kept; `Placed` below tells how many were, and with
    // an empty server that is none.
    EXPECT_EQ(first->Mappings, 2);
    EXPECT_TRUE(calls.empty());  // fewer than 500 messages

    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?", kB), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_labels WHERE email = ?", kB), 4);
    // The source's places name messages of another server: the seeded ones are the store's alone.
    EXPECT_EQ(first->Placed, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", kB), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE email = ? AND slug = 'work'", kB), 1);
    // The NULL-header message and the empty Message-ID come in with NULLs.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id IS NULL", kB), 2);
    // Flagged as having parts but none stored at the source: none here either; the body is stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ? AND bcc_address = '[]' AND has_attachments = 0 "
                    "AND body_fetched = 1 AND body_html = '<p>html body</p>'",
                    kB),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read = TRUE AND is_starred = TRUE "
                    "AND is_archived = TRUE",
                    kB),
              1);

    auto again = Import(db(), path, kB, noServer);
    ASSERT_TRUE(again.ok()) << again.error().message;
    // The NULL-header message has neither a Message-ID nor a complete key: it comes in again.
    EXPECT_EQ(again->Messages, 1);
    // m1 is recognised by its Message-ID, m3 by sender, subject and date. Only m2 is added, so
    // messages go from 3 to 4 and links from 4 to 5 by its inbox link.
    EXPECT_EQ(again->Skipped, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?", kB), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_labels WHERE email = ?", kB), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", kB), 0);
}

TEST_F(Archive, ImportRefusesWhatIsNoArchiveOfThisVersion) {
    const std::string v3 = dir.file("v3.sqlite");
    {
        File f(v3);
        // The full schema is created so that the version number is the only thing the import can
        // object to.
        f.exec(std::string(kArchiveSchema));
        f.exec("INSERT INTO meta (key, value) VALUES ('schema_version', '3')");
    }
    const std::string plain = dir.file("plain.sqlite");
    { File(plain).exec("CREATE TABLE t (x)"); }
    const std::string text = dir.write("text.sqlite", "not a database at all, just text that is long enough....");
    // `want` is the beginning of the message, not all of it: what follows "open export file: "
    // comes from the failed open.
    struct Case {
        std::string path, want;
    } cases[] = {
        {v3, "unsupported export schema version \"3\" (want 2)"},
        {plain, "missing schema_version — not a Quorvane export file: no such table: meta"},
        {text, "missing schema_version — not a Quorvane export file: file is not a database"},
        {dir.file("missing.sqlite"), "open export file: "},
    };
    for (const Case& c : cases) {
        auto r = Import(db(), c.path, kB, noServer);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << r.error().message;
    }
    // None of the four refusals may leave a message behind in the target.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ?", kB), 0);

    // `ReadMeta` works on a file whose version the import refuses, so the version can still be
    // reported. "app" is missing because this hand-made file holds a single meta row.
    auto version = ReadMeta(v3, "schema_version");
    ASSERT_TRUE(version.ok()) << version.error().message;
    EXPECT_EQ(*version, "3");
    auto none = ReadMeta(v3, "app");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "meta key \"app\" not found");
}

TEST_F(Archive, AnUploadedFileRunsNoneOfItsOwnSchemaCode) {
    const std::string path = dir.file("hostile.sqlite");
    {
        File f(path);
        f.exec(std::string(kArchiveSchema));
        // A valid version row takes the import past the version check, so that it is the reading
        // of the labels that has to fail.
        f.exec("INSERT INTO meta (key, value) VALUES ('schema_version', '1')");
        // A view standing in for a table and a trigger would run inside this process.
        f.exec(
            "DROP TABLE labels; CREATE VIEW labels AS SELECT 1 AS id, 'x' AS name, 'x' AS slug, NULL AS color, "
            "0 AS is_system");
    }
    auto r = Import(db(), path, kB, noServer);
    ASSERT_FALSE(r.ok());
    // The message must name the labels step; an import failing earlier for another reason would
    // not show that the view was turned down.
    EXPECT_NE(r.error().message.find("read labels"), std::string::npos) << r.error().message;
}

TEST_F(Archive, ProgressEvery500AndOneMessagePerMessageID) {
    const std::string path = dir.file("big.sqlite");
    {
        File f(path);
        f.exec(std::string(kArchiveSchema));
        f.exec("INSERT INTO meta (key, value) VALUES ('schema_version', '1')");
        f.exec("INSERT INTO labels (id, name, slug) VALUES (1, 'Inbox', 'inbox'), (2, 'Fresh', 'fresh')");
        // One transaction for all the rows, since SQLite would otherwise commit to disk after each
        // of the 1,250 inserts.
        f.exec("BEGIN");
        for (int i = 1; i <= 1250; ++i)
            f.exec("INSERT INTO messages (id, message_id, subject, date) VALUES (" + std::to_string(i) + ", '<" +
                   std::to_string(i) + "@bulk>', 'n', '2026-01-02T03:04:05Z')");
        f.exec("COMMIT");
        // Two archive rows share one Message-ID: the second only adds its link (its place is on
        // no server of the target's).
        f.exec("INSERT INTO messages (id, message_id, subject) VALUES (2000, '<1@bulk>', 'dup')");
        // Of these three links, 'fresh' moves to the message already stored for <1@bulk>, 'inbox'
        // is kept, and 'unknown' matches no label and is dropped. That leaves the two counted
        // below.
        f.exec("INSERT INTO message_labels VALUES (2000, 'fresh'), (1, 'inbox'), (1, 'unknown')");
        f.exec("INSERT INTO message_mailboxes (message_id, mailbox, uid, is_current) VALUES (2000, 'Old', NULL, 0)");
    }
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto r = Import(db(), path, kB, noServer, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The total of 1251 includes the duplicate row. Progress is reported at full steps of 500
    // only, so the last 251 rows bring no call and a caller must not wait for one where done
    // equals total.
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{500, 1251}, {1000, 1251}}));
    EXPECT_EQ(r->Messages, 1250);
    EXPECT_EQ(r->Skipped, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_labels WHERE email = ?", kB), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", kB), 0);
}

// Account A's message m1 with two parts (an inline image linked a second time from m3), its
// INBOX's UIDVALIDITY 77; exported, then imported into B against `server`.
class ArchiveParts : public Archive {
protected:
    // The order matters: the parts need the ids from `seedA()`, and the export comes last so that
    // the file holds the parts and the UIDVALIDITY. Each test then starts with a finished archive
    // at `path`.
    void SetUp() override {
        seedA();
        ASSERT_TRUE(store::InsertAttachment(db(), kA, m1, "report.pdf", "application/pdf", "", kPDF).ok());
        ASSERT_TRUE(store::InsertAttachment(db(), kA, m1, "logo.png", "image/png", "logo@x", kPNG).ok());
        ASSERT_TRUE(store::InsertAttachment(db(), kA, m3, "logo.png", "image/png", "logo@x", kPNG).ok());
        ASSERT_TRUE(store::UpsertSyncState(db(), kA, "INBOX", 5, 77).ok());
        ASSERT_TRUE(Export(db(), kA, path).ok());
    }
    std::vector<std::string> partsOf(const std::string& subject) {
        std::vector<std::string> out;
        auto id = db().queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", kB, subject);
        EXPECT_TRUE(id.ok());
        int64_t mid = 0;
        if (!id.ok() || !id->scan(mid).ok()) return out;
        auto list = store::GetInlineAttachments(db(), kB, mid);
        EXPECT_TRUE(list.ok());
        if (list.ok())
            for (const auto& a : *list)
                out.push_back(a.Filename + "|" + a.ContentType + "|" + a.ContentID + "|" +
                              a.Content.value_or("<none>"));
        // Sorted so that the comparison does not depend on the order in which the store lists the
        // parts.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The length is given because the literal contains a NUL byte: without it the string would end
    // after the 8 characters of "%PDF-1.4". The full count is 8 + 3 control bytes + 7 for "
    // binary" = 18.
    static inline const std::string kPDF = std::string("%PDF-1.4\0\x01\xff binary", 18);
    // Ends in two NUL bytes, which only the explicit length of 10 keeps; cutting trailing zeros on
    // the way would change the comparison.
    static inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
    // May use `dir` in its initializer because the base class, and with it the temporary folder,
    // is built first.
    std::string path = dir.file("parts.sqlite");
};

TEST_F(ArchiveParts, PartsTravelByteForByte) {
    auto r = Import(db(), path, kB, noServer);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(partsOf("First"),
              (std::vector<std::string>{"logo.png|image/png|logo@x|" + kPNG, "report.pdf|application/pdf||" + kPDF}));
    // The image also belongs to m3, so it has to arrive there as well and not just with the first
    // message that has it.
    EXPECT_EQ(partsOf("Third"), (std::vector<std::string>{"logo.png|image/png|logo@x|" + kPNG}));
    // Here `has_attachments` stays 1 since parts came along; in the import without stored parts
    // the same source flag becomes 0. The subjects leave out m2, which has none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ? AND has_attachments = 1 AND body_fetched = 1 AND "
                    "subject IN ('First', 'Third')",
                    kB),
              2);
}

TEST_F(ArchiveParts, AFirstFormatArchiveStillImportsWithoutParts) {
    {
        // The inner block closes this connection before the import opens the same file.
        File f(path);
        // Turns the exported file into one of the first format: no tables for parts and mailboxes,
        // and version 1.
        f.exec(
            "DROP TABLE attachments; DROP TABLE mailboxes; UPDATE meta SET value = '1' WHERE key = "
            "'schema_version'");
    }
    auto r = Import(db(), path, kB, noServer);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Messages, 3);
    // The source rows still say `has_attachments` = 1, but with no parts in the file the import
    // stores 0, so the target does not promise attachments it lacks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE email = ? AND has_attachments = 0 AND body_fetched = 1", kB),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE email = ?", kB), 0);
}

// Which of the archived places the import keeps, by what the target's server holds.
TEST_F(ArchiveParts, PlacesKeptOnlyWhereTheTargetsServerHoldsTheMessage) {
    // Each case fills a server listing and names the places "First" should then have. The archive
    // itself says INBOX, UID 5, under UIDVALIDITY 77.
    struct Case {
        std::string name;
        std::function<void(ServerMailboxes&)> server;
        Table want;  // B's mappings of "First": mailbox, uid
    } cases[] = {
        {"same UIDVALIDITY and Message-ID at the UID",
         [](ServerMailboxes& s) {
             // UIDVALIDITY 77 equals the archived one, so UID 5 still means the same message, and
             // the matching Message-ID confirms it.
             s.addMailbox("INBOX", 77);
             s.addMessage("INBOX", 5, "<m1@example.org>");
         },
         {{"INBOX", "5"}}},
        {"another message at that UID, none with the Message-ID",
         [](ServerMailboxes& s) {
             // The UIDVALIDITY and UID agree, yet the Message-ID there is another one. A matching
             // UID alone must not attach the message to that place.
             s.addMailbox("INBOX", 77);
             s.addMessage("INBOX", 5, "<own@target>");
         },
         {}},
        {"another UIDVALIDITY: found by Message-ID elsewhere",
         [](ServerMailboxes& s) {
             // With 78 instead of 77 the archived UID has no meaning any more, so places come from
             // the Message-ID. It is found twice, at INBOX 5 and Saved 9, and both are kept; that
             // INBOX gives 5 again is only because the case puts it there.
             s.addMailbox("INBOX", 78);
             s.addMessage("INBOX", 5, "<m1@example.org>");
             s.addMailbox("Saved", 3);
             s.addMessage("Saved", 9, "<m1@example.org>");
         },
         {{"INBOX", "5"}, {"Saved", "9"}}},
        {"an empty server", [](ServerMailboxes&) {}, {}},
    };
    for (const Case& c : cases) {
        // Empties the target between cases, so that each import stores "First" anew instead of
        // skipping it as already present.
        ASSERT_TRUE(db().exec("DELETE FROM messages WHERE email = ?", kB).ok());
        ServerMailboxes server;
        c.server(server);
        auto r = Import(db(), path, kB, server);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        // Only current mappings count, and sorting by mailbox makes the rows comparable with
        // `want`. The join limits them to messages that exist in this round.
        auto rows = db().query(
            "SELECT x.mailbox, x.uid FROM message_mailboxes x JOIN messages m ON m.id = x.message_id "
            "WHERE x.email = ? AND m.subject = 'First' AND x.is_current = TRUE ORDER BY x.mailbox",
            kB);
        ASSERT_TRUE(rows.ok());
        Table got;
        while (rows->next()) {
            std::string mailbox;
            int64_t uid = 0;
            ASSERT_TRUE(rows->scan(mailbox, uid).ok());
            got.push_back({mailbox, std::to_string(uid)});
        }
        EXPECT_EQ(got, c.want) << c.name;
        // Messages without a Message-ID are never placed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM message_mailboxes x JOIN messages m ON m.id = x.message_id WHERE "
                        "x.email = ? AND m.message_id IS NULL",
                        kB),
                  0)
            << c.name;
    }
}

// "@" becomes "-at-", while "/", ":" and "." each become one dash. Dashes are not merged: "../x@y"
// gives three for "../", then "x-at-y". An empty input stays empty, so a caller gets no substitute
// name.
TEST(SanitizeFilename, ReplacesAddressCharacters) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ada@example.org", "ada-at-example-org"},
        {"a/b:c.d", "a-b-c-d"},
        {"../x@y", "---x-at-y"},
        {"", ""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(SanitizeFilename(in), want) << in;
}

}  // namespace
}  // namespace qv::admin::archive::archive_test
