// The live database switch with its data at volume, through the admin routes: a MariaDB store of
// 20,000 messages (labels, flags, mailboxes) and 2,000 attachments of 100 KB — 500 of them three
// times the test server's 16 MiB max_allowed_packet — moved into another database of the test
// server. Every table must arrive row for row, the attachments byte for byte, and the counts the
// mail pages show must read the same on the new store.
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "sql/mail_counts.hpp"
#include "sql/mysql.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"
#include "unit/web_admin/admin_fixture.hpp"
#include "util/crypto.hpp"

using qv::testing::waitUntil;

namespace qv::web::admintest::db_switch_volume_test {
namespace {

constexpr int kMessages = 20000;
constexpr int kAttachments = 2000;
constexpr size_t kAttachmentBytes = 100 * 1024;
constexpr uint64_t kSeed = 20261215;

// Bytes of one attachment, the same on every run and for every reader.
std::string attachmentBytes(int n) {
    std::mt19937_64 gen(kSeed + static_cast<uint64_t>(n));
    std::string out(kAttachmentBytes, '\0');
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t word = gen();
        std::memcpy(out.data() + i, &word, std::min<size_t>(8, out.size() - i));
    }
    return out;
}

// A body of about 1 KB of words, drawn from the seeded generator.
std::string bodyText(std::mt19937_64& gen) {
    static const char* words[] = {"meeting", "Grüße", "invoice", "über",   "schedule", "naïve", "report",
                                  "📎",       "draft", "déjà",    "review", "東京",     "plan",  "note"};
    std::string out;
    while (out.size() < 1000) {
        if (!out.empty()) out += gen() % 9 == 0 ? "\n" : " ";
        out += words[gen() % std::size(words)];
    }
    return out;
}

std::string placeholders(int rows, int cols) {
    std::string group = "(";
    for (int c = 0; c < cols; ++c) group += c ? ", ?" : "?";
    group += ")";
    std::string out;
    for (int r = 0; r < rows; ++r) out += (r ? ", " : "") + group;
    return out;
}

// Per table: rows, and the XOR and the sum of a 64-bit digest of each row's every column.
struct TableDigest {
    int64_t rows = -1;
    std::string xorOf, sumOf;
    bool operator==(const TableDigest&) const = default;
};

std::map<std::string, TableDigest> digestAll(sql::Pool& db) {
    std::map<std::string, std::vector<std::string>> columns;
    auto cols = db.query(
        "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME, ORDINAL_POSITION");
    EXPECT_TRUE(cols.ok());
    while (cols && cols->next()) columns[cols->text(0).value_or("")].push_back(cols->text(1).value_or(""));
    std::map<std::string, TableDigest> out;
    for (const auto& [table, names] : columns) {
        std::string row;
        for (const auto& c : names) row += (row.empty() ? "" : ", ") + ("IFNULL(MD5(`" + c + "`), 'null')");
        const std::string digest = "CAST(CONV(LEFT(MD5(CONCAT_WS('|', " + row + ")), 16), 16, 10) AS UNSIGNED)";
        auto r = db.queryRow("SELECT COUNT(*), CAST(BIT_XOR(h) AS CHAR), CAST(SUM(h) AS CHAR) FROM (SELECT " + digest +
                             " AS h FROM `" + table + "`) d");
        EXPECT_TRUE(r.ok()) << table << ": " << (r ? "" : r.error().message);
        if (!r) continue;
        TableDigest d;
        d.rows = r->int64(0).value_or(-1);
        d.xorOf = r->text(1).value_or("");
        d.sumOf = r->text(2).value_or("");
        out[table] = d;
    }
    return out;
}

// (account, label) -> links, archived, unread_live, unread_all, read_live, from a SELECT of those
// seven columns.
using Counts = std::map<std::pair<std::string, int64_t>, std::vector<int64_t>>;
Counts countsOf(sql::Pool& db, const std::string& query) {
    Counts out;
    auto rows = db.query(query);
    EXPECT_TRUE(rows.ok()) << (rows ? "" : rows.error().message);
    while (rows && rows->next()) {
        std::vector<int64_t>& v = out[{rows->text(0).value_or(""), rows->int64(1).value_or(0)}];
        for (int c = 2; c < 7; ++c) v.push_back(rows->int64(c).value_or(-1));
    }
    return out;
}
// The kept rows that count something (a label whose links all went may keep a row of zeros).
Counts keptCounts(sql::Pool& db) {
    return countsOf(db,
                    "SELECT email, label_id, links, archived, unread_live, unread_all, read_live FROM label_counts "
                    "WHERE links > 0");
}

class DBSwitchVolume : public AdminRoutesTest {
protected:
    void SetUp() override {
        // The switch saves its settings (password included) here, not in the working folder.
        dbEnv = config::mapEnv({{"DBCONFIG_PATH", overrideDir.file("dbconfig.json")}});
        AdminRoutesTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(onMariaDB()) << "registered with the store on the MariaDB test server";
        populate();
    }

    void run(const std::string& sql) {
        auto r = db().exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }

    // Messages in multi-row inserts; flags, labels and mailboxes by rule of the id; the
    // attachments in batches well below a packet. The kept counts are filled once at the end
    // rather than by a trigger statement per row.
    void populate() {
        ASSERT_TRUE(sql::dropMailCounts(db()).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(db(), kUser).ok());
        for (const char* slug : {"work", "travel"})
            ASSERT_TRUE(store::CreateLabel(db(), kUser, slug, slug, "#123456", std::nullopt).ok());
        std::mt19937_64 gen(kSeed);
        constexpr int kBatch = 500;
        // One more than kept: the last is deleted, so the next id is not MAX(id) + 1.
        for (int from = 1; from <= kMessages + 1; from += kBatch) {
            const int n = std::min(kBatch, kMessages + 2 - from);
            std::vector<sql::Value> args;
            for (int id = from; id < from + n; ++id) {
                const Time at = unixSeconds(1700000000 + int64_t{id} * 37);
                args.insert(args.end(), {id, kUser, "<" + std::to_string(id) + "@volume.test>",
                                         "Subject №" + std::to_string(id) + " — Grüße",
                                         "sender" + std::to_string(id % 17) + "@ex.test",
                                         id % 2 ? sql::Value("Sender Name") : sql::Value(), R"(["bob@example.test"])",
                                         at, id % 3 ? sql::Value(at) : sql::Value(), int64_t{1000 + id % 500},
                                         (id - 1) % 10 == 0, bodyText(gen)});
            }
            auto r = db().execArgs(
                "INSERT INTO messages (id, email, message_id, subject, from_address, from_name, "
                "to_address, date, internal_date, size, has_attachments, body_text) VALUES " +
                    placeholders(n, 12),
                args);
            ASSERT_TRUE(r.ok()) << r.error().message;
        }
        run("DELETE FROM messages WHERE id = " + std::to_string(kMessages + 1));
        run("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) "
            "SELECT email, id, id % 3 = 0, id % 7 = 0, id % 11 = 0 FROM messages");
        run("INSERT INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, l.id FROM messages m "
            "JOIN labels l ON l.email = m.email WHERE (l.slug = 'inbox' AND m.id % 11 <> 0) "
            "OR (l.slug = 'work' AND m.id % 4 = 0) OR (l.slug = 'travel' AND m.id % 5 = 0)");
        run("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) SELECT email, id, "
            "IF(id % 11 = 0, 'Archive', 'INBOX'), id FROM messages");

        constexpr int kAttBatch = 40;  // 4 MB a statement
        for (int from = 0; from < kAttachments; from += kAttBatch) {
            std::vector<sql::Value> args;
            for (int i = from; i < from + kAttBatch; ++i) {
                const std::string bytes = attachmentBytes(i);
                args.insert(args.end(),
                            {messageOf(i), "file-" + std::to_string(i) + ".bin", "application/octet-stream",
                             static_cast<int64_t>(bytes.size()), crypto::sha256Hex(bytes), sql::Bytes{bytes}, kUser});
            }
            auto r = db().execArgs(
                "INSERT INTO attachments (message_id, filename, content_type, size, content_hash, "
                "content, email) VALUES " +
                    placeholders(kAttBatch, 7),
                args);
            ASSERT_TRUE(r.ok()) << r.error().message;
        }
        run("INSERT INTO message_inline_images (message_id, attachment_id, content_id) "
            "SELECT message_id, id, '' FROM attachments");
        ASSERT_TRUE(sql::ensureMailCounts(db()).ok());
    }

    static int64_t messageOf(int attachment) { return 1 + int64_t{attachment} * 10; }

    std::string settings(const std::string& name) const {
        const auto maria = qv::testing::mariadbServer();
        return nlohmann::json{
            {"host", maria.host}, {"port", maria.port}, {"name", name}, {"user", maria.user}, {"pass", maria.password}}
            .dump();
    }
    qv::testing::TempDir overrideDir;

    nlohmann::json status() { return parsed(call(kAdmin, "GET", "/api/admin/db-config/migration-status")); }
};

TEST_F(DBSwitchVolume, EveryTableAndAttachmentArrivesAndTheCountsReadTheSame) {
    std::shared_ptr<sql::Pool> a = handle()->pool();
    const std::string target = qv::testing::freshDatabase("volB");
    auto started = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(started.status(), 202) << started.body();

    // Under way: the state runs, the messages table is reported in steps, and a second switch
    // is turned away.
    bool sawRunning = false, sawMessages = false, refused = false;
    const auto ended = [&] {
        const auto s = status();
        if (s["state"] == "running") {
            sawRunning = true;
            EXPECT_TRUE(maintenance->InMaintenance());
            if (!refused) {
                auto again = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target),
                                  {{"X-Transfer-Data", "true"}});
                EXPECT_EQ(again.status(), 409);
                EXPECT_EQ(parsed(again)["error"], "a database migration is already in progress");
                refused = true;
            }
            const auto& p = s["progress"];
            if (p["currentTable"] == "messages" && p["tableRows"].get<int64_t>() > 0) {
                sawMessages = true;
                EXPECT_EQ(p["tableTotal"], kMessages);
                EXPECT_EQ(p["tableRows"].get<int64_t>() % 500, 0) << "whole batches of 1 KB rows";
            }
        }
        return s["state"] == "done" || s["state"] == "error";
    };
    EXPECT_TRUE(waitUntil(
        ended,
        {.limit = std::chrono::minutes(5), .every = std::chrono::milliseconds(20), .what = "the switch to end"}));
    dbHandler->waitIdle();
    const auto end = status();
    ASSERT_EQ(end["state"], "done") << end.dump();
    EXPECT_TRUE(sawRunning);
    EXPECT_TRUE(sawMessages);
    EXPECT_EQ(end["progress"]["tablesDone"], end["progress"]["tablesTotal"]);
    EXPECT_FALSE(maintenance->InMaintenance());
    std::shared_ptr<sql::Pool> b = handle()->pool();
    ASSERT_NE(a, b) << "the store handle now holds the new database";
    EXPECT_EQ(handle()->target().Name, target);

    // Row for row: same rows and the same digests of every column in every table.
    const auto fromA = digestAll(*a);
    const auto inB = digestAll(*b);
    ASSERT_GT(fromA.size(), 40u);
    for (const auto& [table, d] : fromA) {
        auto it = inB.find(table);
        ASSERT_NE(it, inB.end()) << table;
        if (table == "schema_migrations") {
            // The cutover records the label counts again (they are recounted on the new store).
            EXPECT_EQ(it->second.rows, d.rows) << table;
            continue;
        }
        EXPECT_EQ(it->second, d) << table << ": " << d.rows << " rows in A, " << it->second.rows << " in B";
    }
    EXPECT_EQ(inB.at("messages").rows, kMessages);
    EXPECT_EQ(inB.at("attachments").rows, kAttachments);

    // Byte for byte, through the store's own read.
    auto hashed =
        b->queryRow("SELECT COUNT(*), SUM(LENGTH(content)) FROM attachments WHERE SHA2(content, 256) = content_hash");
    ASSERT_TRUE(hashed.ok()) << hashed.error().message;
    EXPECT_EQ(hashed->int64(0).value_or(0), kAttachments);
    EXPECT_EQ(hashed->int64(1).value_or(0), int64_t{kAttachments} * int64_t{kAttachmentBytes});
    for (int i : {0, 1, 777, 1500, kAttachments - 1}) {
        auto ids = b->queryRow("SELECT id FROM attachments WHERE message_id = ?", messageOf(i));
        ASSERT_TRUE(ids.ok()) << ids.error().message;
        auto content = store::GetAttachmentContent(*b, kUser, ids->int64(0).value_or(0));
        ASSERT_TRUE(content.ok()) << content.error().message;
        EXPECT_TRUE(content->Content == attachmentBytes(i)) << "attachment " << i;
    }

    // The counts the pages read, and the kept counts against the links they count.
    auto labelsA = store::GetLabelCounts(*a, kUser), labelsB = store::GetLabelCounts(*b, kUser);
    ASSERT_TRUE(labelsA.ok() && labelsB.ok());
    ASSERT_EQ(labelsA->size(), labelsB->size());
    for (size_t i = 0; i < labelsA->size(); ++i) {
        EXPECT_EQ((*labelsB)[i].Slug, (*labelsA)[i].Slug);
        EXPECT_EQ((*labelsB)[i].Count, (*labelsA)[i].Count) << (*labelsA)[i].Slug;
    }
    auto inboxA = store::GetInboxCounts(*a, kUser), inboxB = store::GetInboxCounts(*b, kUser);
    ASSERT_TRUE(inboxA.ok() && inboxB.ok());
    EXPECT_EQ(inboxB->Total, kMessages - kMessages / 11);
    EXPECT_EQ(inboxB->Total, inboxA->Total);
    EXPECT_EQ(inboxB->Unread, inboxA->Unread);
    auto perUser = store::GetUserMessageCounts(*b);
    ASSERT_TRUE(perUser.ok());
    EXPECT_EQ((*perUser)[kUser], kMessages);
    ASSERT_TRUE(sql::mailCountsKept(*b));
    EXPECT_EQ(keptCounts(*b), countsOf(*b, sql::mailCountsRecount(*b))) << "kept counts that disagree with the links";

    // New rows continue after the source's ids, not over them.
    auto next = b->queryRow(
        "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'messages'");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->int64(0).value_or(0), kMessages + 2);

    // The administrator's session carried over: the same cookie still reads the admin routes.
    auto info = call(kAdmin, "GET", "/api/admin/db-config");
    ASSERT_EQ(info.status(), 200);
    EXPECT_EQ(parsed(info)["name"], target);
    EXPECT_EQ(parsed(info)["override"], true);
    b->close();
}

}  // namespace
}  // namespace qv::web::admintest::db_switch_volume_test
