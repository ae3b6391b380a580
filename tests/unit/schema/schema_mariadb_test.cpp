// The MariaDB schema text applied to a fresh database of the test server, checked through
// information_schema against the expected-schema table; plus idempotence and the cascades.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "schema_expectations.hpp"
#include "support/test_servers.hpp"

namespace schema_mariadb_tests {

using nlohmann::json;
using qv::schematest::expected;
using qv::schematest::joined;
using qv::schematest::strings;

namespace {

using Row = std::vector<std::optional<std::string>>;

// One connection to a database of its own, so tests don't see each other's tables. The destructor
// closes the handle, which is why copying is deleted: two owners would close it twice.
class Maria {
public:
    Maria() : name_(qv::testing::freshDatabase("schema")) {
        const auto server = qv::testing::mariadbServer();
        conn_ = mysql_init(nullptr);
        // Options take effect only between mysql_init and mysql_real_connect, so all of them are
        // set here. The character set also governs how quote() escapes.
        mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A statement that hangs fails with its own text instead of running into the test's timeout.
        const unsigned connectSeconds = 30, ioSeconds = 90;
        mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
        mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &ioSeconds);
        mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &ioSeconds);
        if (!mysql_real_connect(conn_, server.host.c_str(), server.user.c_str(), server.password.c_str(), name_.c_str(),
                                server.port, nullptr, 0))
            throw std::runtime_error(std::string("connect: ") + mysql_error(conn_));
    }
    ~Maria() { mysql_close(conn_); }
    Maria(const Maria&) = delete;
    Maria& operator=(const Maria&) = delete;

    // Empty on success, else the server's message.
    std::string run(const std::string& sql) {
        if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return mysql_error(conn_);
        // A result set has to be fetched and freed before the connection accepts the next
        // statement, otherwise that one fails as out of sync. Statements without a result give a
        // null pointer here and need no freeing.
        if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
        return {};
    }

    // Unlike run(), a failing query throws with its own text, so a broken catalogue lookup can't
    // pass for an empty answer. A statement that yields no result set returns an empty list.
    std::vector<Row> rows(const std::string& sql) {
        if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(conn_));
        MYSQL_RES* res = mysql_store_result(conn_);
        std::vector<Row> out;
        if (!res) return out;
        unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            Row r;
            // The client library marks SQL NULL with a null pointer. Keeping it as nullopt
            // separates it from the text "NULL", which information_schema reports as the default
            // of a nullable column.
            for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? std::optional<std::string>(row[i]) : std::nullopt);
            out.push_back(std::move(r));
        }
        mysql_free_result(res);
        return out;
    }

    // No row and an SQL NULL both come back as "<null>", so a caller that must tell them apart
    // needs rows().
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || !r[0][0] ? "<null>" : *r[0][0];
    }

    std::string quote(const std::string& s) {
        // Escaping can double every byte and adds a terminator, hence twice the size plus one. For
        // a'b the buffer has 7 bytes, the call returns 4, and the resize cuts the string to those
        // 4 before the quotes go round it.
        std::string out(s.size() * 2 + 1, '\0');
        out.resize(mysql_real_escape_string(conn_, out.data(), s.data(), s.size()));
        return "'" + out + "'";
    }

    // The value belongs to the latest statement on this connection, so read it right after the
    // insert. It is 0 when that statement generated no auto-increment value.
    unsigned long long lastId() { return mysql_insert_id(conn_); }

private:
    std::string name_;
    MYSQL* conn_ = nullptr;
};

std::vector<std::string> statements() {
    return qv::schematest::splitStatements(qv::schematest::schemaText("mysql.sql"));
}

// Applies the text one statement at a time, as the store does; returns the failing statements.
std::vector<std::string> apply(Maria& db, std::vector<std::string>* errors = nullptr) {
    std::vector<std::string> failed;
    // A failure doesn't stop the loop: later statements still run, and the tests decide which
    // failures are acceptable. When `errors` starts empty, errors[i] is the message for failed[i].
    for (const auto& s : statements())
        if (auto err = db.run(s); !err.empty()) {
            failed.push_back(s);
            if (errors) errors->push_back(err);
        }
    return failed;
}

const json& tables() { return expected()["mariadb"]["tables"]; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The declared type as information_schema reports it.
std::string reportedType(const std::string& declared) {
    // Types whose reported form is more than the declared one in lower case. The lookup needs the
    // exact declared text, so BIGINT becomes bigint(20) while VARCHAR(255) falls through to
    // varchar(255). JSON is an alias of LONGTEXT in MariaDB.
    static const std::map<std::string, std::string> widths{{"BIGINT", "bigint(20)"},
                                                           {"INT", "int(11)"},
                                                           {"TINYINT", "tinyint(4)"},
                                                           {"BOOLEAN", "tinyint(1)"},
                                                           {"JSON", "longtext"}};
    if (auto it = widths.find(declared); it != widths.end()) return it->second;
    std::string t = lower(declared);
    // The server lists enum values without a space after the comma, so ENUM('a', 'b') ends as
    // enum('a','b'). Each replacement removes one space, so the loop comes to an end. The values
    // were put in lower case too, so a declared value with capitals would not match.
    for (size_t p; (p = t.find("', '")) != std::string::npos;) t.replace(p, 4, "','");
    return t;
}

// The declared default as information_schema reports it ("NULL" text for a nullable column
// without one, SQL NULL for a NOT NULL column without one).
std::string reportedDefault(const json& c) {
    // "<null>" is the same marker expectTableMatches puts in for an SQL NULL default, so the two
    // sides compare as text.
    if (c["default"].is_null()) return c["nullable"] ? "NULL" : "<null>";
    std::string d = c["default"];
    if (d == "FALSE") return "0";
    if (d == "TRUE") return "1";
    if (d == "CURRENT_TIMESTAMP") return "current_timestamp()";
    // An expression default is declared in parentheses but reported without the outer pair:
    // (uuid()) becomes uuid(). The size test leaves a bare "()" as it is.
    if (d.size() > 2 && d.front() == '(' && d.back() == ')') return d.substr(1, d.size() - 2);
    return d;
}

// Both the expected and the actual column go through this one format, so a mismatch comes from the
// facts and not the layout. An auto-increment key reads: id bigint(20) NOT NULL default=<null>
// auto_increment.
std::string columnText(const std::string& name, const std::string& type, bool nullable, const std::string& dflt,
                       const std::string& extra) {
    return name + " " + type + (nullable ? " NULL" : " NOT NULL") + " default=" + dflt +
           (extra.empty() ? "" : " " + extra);
}

std::string expectedColumn(const json& c) {
    // At most one extra is produced, the first that applies. For a generated column the stored
    // word is completed, so STORED becomes "STORED GENERATED".
    std::string extra = c.value("auto_increment", false)                ? "auto_increment"
                        : c.value("on_update_current_timestamp", false) ? "on update current_timestamp()"
                        : c.contains("generated") ? c["generated"].get<std::string>() + " GENERATED"
                                                  : "";
    return columnText(c["name"], reportedType(c["type"]), c["nullable"], reportedDefault(c), extra);
}

// An index as the server reports it, with its columns in key order. A column indexed by prefix
// carries the length in its name.
struct Index {
    bool unique = false;
    std::string type;
    std::vector<std::string> columns;
};

std::map<std::string, Index> actualIndexes(Maria& db, const std::string& table) {
    std::map<std::string, Index> out;
    for (auto& r :
         db.rows("SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, INDEX_TYPE FROM information_schema.STATISTICS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                 db.quote(table) + " ORDER BY INDEX_NAME, SEQ_IN_INDEX")) {
        // The view has one row per key column. The first row of an index creates its entry and
        // later rows append to it, so the ordering by SEQ_IN_INDEX is what keeps the columns in
        // key order.
        auto& ix = out[*r[0]];
        ix.unique = *r[1] == "0";
        ix.type = *r[4];
        // SUB_PART is NULL when the whole column is indexed. With a prefix of 100, a column named
        // subject is listed as subject(100), the form the expected table has to use as well.
        ix.columns.push_back(*r[2] + (r[3] ? "(" + *r[3] + ")" : ""));
    }
    return out;
}

std::vector<std::string> actualForeignKeys(Maria& db, const std::string& table) {
    std::map<std::string, std::vector<Row>> byName;
    const std::string schema = db.quote(db.one("SELECT DATABASE()"));
    // Two queries, each with constants the server can answer from this table alone: a join of
    // the two views opens every table of every database, minutes once a test run has made
    // hundreds of them.
    std::map<std::string, std::string> deleteRules;
    for (auto& r : db.rows("SELECT CONSTRAINT_NAME, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                           "WHERE CONSTRAINT_SCHEMA = " +
                           schema + " AND TABLE_NAME = " + db.quote(table)))
        deleteRules[*r[0]] = *r[1];
    for (auto& r : db.rows("SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                           "FROM information_schema.KEY_COLUMN_USAGE "
                           "WHERE TABLE_SCHEMA = " +
                           schema + " AND TABLE_NAME = " + db.quote(table) +
                           " AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION")) {
        auto rule = deleteRules.find(*r[0]);
        // A key without a delete rule is left out, and the comparison in expectTableMatches then
        // shows it as missing.
        if (rule == deleteRules.end()) continue;
        // The rule becomes the fifth cell of the row, which is read back as index 4 when the text
        // is built.
        r.push_back(rule->second);
        byName[*r[0]].push_back(r);
    }
    std::vector<std::string> out;
    // A key over several columns has one row for each, already in ordinal order, so `from` and
    // `to` stay paired by position. The referenced table and the rule are the same in all rows of
    // a key and are taken from the first. One key gives, for example, (email) -> users(email) ON
    // DELETE CASCADE.
    for (auto& [name, keyRows] : byName) {
        std::vector<std::string> from, to;
        for (auto& p : keyRows) {
            from.push_back(*p[1]);
            to.push_back(*p[3]);
        }
        out.push_back(qv::schematest::fkText(from, *keyRows[0][2], to, *keyRows[0][4]));
    }
    // Constraint names aren't part of the text, so the list is ordered by the text itself, just as
    // expectedForeignKeys orders its own.
    std::sort(out.begin(), out.end());
    return out;
}

// Checks one table from the outside in: collation and engine, columns, JSON checks, indexes,
// foreign keys. A failing ASSERT leaves only this function, so the caller still goes on to the
// next table, and the trace puts the table's name on each failure.
void expectTableMatches(Maria& db, const json& t) {
    const std::string name = t["name"];
    SCOPED_TRACE(name);
    const std::string q = db.quote(name);

    std::string collation = db.one(
        "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + q);
    // A null collation in the expected table stands for the default of utf8mb4. That default
    // differs between server releases, so it is asked of the server and not written down here.
    if (t["collation"].is_null()) {
        EXPECT_EQ(
            collation,
            db.one(
                "SELECT DEFAULT_COLLATE_NAME FROM information_schema.CHARACTER_SETS WHERE CHARACTER_SET_NAME = 'utf8mb4'"));
    } else {
        EXPECT_EQ(collation, t["collation"]);
    }
    EXPECT_EQ(
        db.one("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + q),
        "InnoDB");

    std::vector<std::string> got, want, jsonChecks, wantJsonChecks;
    for (auto& r :
         db.rows("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                 q + " ORDER BY ORDINAL_POSITION"))
        got.push_back(columnText(*r[0], *r[1], *r[2] == "YES", r[3].value_or("<null>"), *r[4]));
    for (const auto& c : t["columns"]) {
        want.push_back(expectedColumn(c));
        // MariaDB adds a json_valid check to a column declared JSON, which is how such a column
        // can be told from a plain longtext. Both lists are sorted before comparing because the
        // checks come back by constraint name, not by column position.
        if (c["type"] == "JSON") wantJsonChecks.push_back("json_valid(`" + c["name"].get<std::string>() + "`)");
    }
    EXPECT_EQ(got, want);
    for (auto& r :
         db.rows("SELECT CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                 "AND TABLE_NAME = " +
                 q + " ORDER BY CONSTRAINT_NAME"))
        jsonChecks.push_back(*r[0]);
    std::sort(wantJsonChecks.begin(), wantJsonChecks.end());
    std::sort(jsonChecks.begin(), jsonChecks.end());
    EXPECT_EQ(jsonChecks, wantJsonChecks);

    auto indexes = actualIndexes(db, name);
    // Without this stop, the operator[] below would create an empty entry and report wrong columns
    // in place of a missing key.
    ASSERT_TRUE(indexes.count("PRIMARY"));
    EXPECT_EQ(indexes["PRIMARY"].columns, strings(t["primary_key"]));
    // Each index is erased once it has been matched, so whatever remains in the map at the end was
    // not declared.
    indexes.erase("PRIMARY");
    for (const auto& u : t["unique"]) {
        const std::string n = u["name"];
        ASSERT_TRUE(indexes.count(n)) << n;
        EXPECT_TRUE(indexes[n].unique) << n;
        EXPECT_EQ(indexes[n].columns, strings(u["columns"])) << n;
        indexes.erase(n);
    }
    for (const auto& ix : t["indexes"]) {
        const std::string n = ix["name"];
        ASSERT_TRUE(indexes.count(n)) << n;
        EXPECT_FALSE(indexes[n].unique) << n;
        EXPECT_EQ(indexes[n].type, ix["kind"]) << n;
        EXPECT_EQ(indexes[n].columns, strings(ix["columns"])) << n;
        indexes.erase(n);
    }
    // What is left can only be the index InnoDB adds for a foreign key that no declared index
    // leads with; it takes the column's name.
    for (auto& [n, ix] : indexes) {
        bool fkIndex = !ix.unique && ix.columns.size() == 1 && ix.columns[0] == n;
        bool uncovered = false;
        // Only a foreign key whose first column bears the index's name can account for the
        // leftover.
        for (const auto& fk : t["foreign_keys"]) uncovered = uncovered || fk["columns"][0] == n;
        EXPECT_TRUE(fkIndex && uncovered) << "unexpected index " << n << " (" << joined(ix.columns) << ")";
    }

    EXPECT_EQ(actualForeignKeys(db, name), qv::schematest::expectedForeignKeys(t));
}

// Views are excluded, and the order by name lets two lists from createStatements be compared
// position by position.
std::vector<std::string> tableNames(Maria& db) {
    std::vector<std::string> out;
    for (auto& r : db.rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                           "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME"))
        out.push_back(*r[0]);
    return out;
}

std::vector<std::string> createStatements(Maria& db) {
    std::vector<std::string> out;
    // SHOW CREATE TABLE answers with one row holding the name and then the full definition, hence
    // row 0, cell 1.
    for (const auto& t : tableNames(db)) out.push_back(*db.rows("SHOW CREATE TABLE " + t)[0][1]);
    return out;
}

}  // namespace

TEST(MariaDBSchemaText, HasItsStatementsAndOnlyTheExpectedFailuresOnANewDatabase) {
    EXPECT_EQ(statements().size(), expected()["mariadb"]["statements"].get<size_t>());

    Maria db;
    std::vector<std::string> errors;
    auto failed = apply(db, &errors);
    const auto prefixes = strings(expected()["mariadb"]["failing_on_new_database"]);
    // The count must be asserted before the loop, which indexes both lists with the same i. The
    // failures must also come in the listed order, and each statement is matched by its beginning
    // only.
    ASSERT_EQ(failed.size(), prefixes.size()) << joined(errors, "\n");
    for (size_t i = 0; i < failed.size(); ++i)
        EXPECT_EQ(failed[i].rfind(prefixes[i], 0), 0u) << failed[i].substr(0, 80) << ": " << errors[i];

    std::set<std::string> want;
    for (const auto& t : tables()) want.insert(t["name"]);
    auto names = tableNames(db);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want) << "the files area's tables included";
    // The set comparison above covers the names. This one holds the expected table's own count
    // against the database, so an edit to one without the other is noticed.
    EXPECT_EQ(names.size(), expected()["mariadb"]["table_count"].get<size_t>());
    for (const auto& t : tables()) expectTableMatches(db, t);
}

TEST(MariaDBSchemaText, LaterStartsChangeNothing) {
    Maria db;
    // Failures are ignored in this first pass because a new database is allowed some. The second
    // pass must have none: all tables exist by then, so an ALTER that came too early now finds its
    // table.
    apply(db);
    auto before = createStatements(db);
    EXPECT_EQ(apply(db), std::vector<std::string>{});
    EXPECT_EQ(createStatements(db), before);
    EXPECT_EQ(
        db.one(
            "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'schema_migrations'"),
        "0");
}

TEST(MariaDBSchemaText, OlderDatabaseGainsTheAlterColumnsInTheirPlaces) {
    Maria db;
    // Tables as an early release made them: the ALTER statements bring them up to date.
    ASSERT_EQ(
        db.run(
            "CREATE TABLE users (email VARCHAR(255) PRIMARY KEY, display_name VARCHAR(255), encrypted_password TEXT, "
            "last_sync_uid BIGINT DEFAULT 0, backfill_complete BOOLEAN DEFAULT FALSE, "
            "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"),
        "");
    // This row predates the ALTER statements, so the last check of the test can see which values
    // existing accounts receive in the added columns.
    ASSERT_EQ(db.run("INSERT INTO users (email) VALUES ('old@example.com')"), "");
    ASSERT_EQ(
        db.run(
            "CREATE TABLE user_settings (email VARCHAR(255) PRIMARY KEY, dark_mode BOOLEAN DEFAULT FALSE, "
            "signature LONGTEXT DEFAULT NULL, calendar_new_tab BOOLEAN DEFAULT FALSE, contacts_new_tab BOOLEAN DEFAULT FALSE, "
            "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
            "FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"),
        "");
    ASSERT_EQ(
        db.run(
            "CREATE TABLE note_folders (id BIGINT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255) NOT NULL, "
            "name VARCHAR(128) NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            "UNIQUE KEY idx_nfolder_email_name (email, name), FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"),
        "");

    ASSERT_EQ(
        db.run(
            "CREATE TABLE chat_messages (id BIGINT AUTO_INCREMENT PRIMARY KEY, conversation_id BIGINT NOT NULL, "
            "sender_email VARCHAR(255) NOT NULL, sender_kind VARCHAR(10) NOT NULL DEFAULT 'human', body_md TEXT NOT NULL, "
            "body_html TEXT NULL, thread_root_id BIGINT NULL, reply_to_id BIGINT NULL, fed_origin_url VARCHAR(512) NULL, "
            "fed_origin_sender VARCHAR(255) NULL, edited_at TIMESTAMP NULL, deleted_at TIMESTAMP NULL, "
            "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, KEY idx_chat_msg_conv (conversation_id, id), "
            "KEY idx_chat_msg_thread (thread_root_id, id)) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"),
        "");
    ASSERT_EQ(
        db.run("CREATE TABLE chat_participants (id BIGINT AUTO_INCREMENT PRIMARY KEY, conversation_id BIGINT NOT NULL, "
               "email VARCHAR(255) NOT NULL, participant_kind VARCHAR(10) NOT NULL DEFAULT 'human', "
               "role VARCHAR(10) NOT NULL DEFAULT 'member', last_read_msg_id BIGINT NOT NULL DEFAULT 0, "
               "muted TINYINT(1) NOT NULL DEFAULT 0, joined_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
               "UNIQUE KEY idx_chat_part_unique (conversation_id, email), KEY idx_chat_part_email (email)) "
               "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"),
        "");

    // push_devices comes after its ALTER; all else applies.
    std::vector<std::string> errors;
    auto failed = apply(db, &errors);
    ASSERT_EQ(failed.size(), 1u) << joined(errors, "\n");
    EXPECT_EQ(failed[0].rfind("ALTER TABLE push_devices ADD COLUMN IF NOT EXISTS chat_notify_scope", 0), 0u);

    // Gives the columns in table order, so the comparisons below also fail when a column was added
    // at the end instead of in its place, such as is_admin right after encrypted_password.
    auto columnsOf = [&](const std::string& t) {
        std::vector<std::string> out;
        for (
            auto& r : db.rows(
                "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                db.quote(t) + " ORDER BY ORDINAL_POSITION"))
            out.push_back(*r[0]);
        return joined(out);
    };
    EXPECT_EQ(
        columnsOf("users"),
        "email,display_name,encrypted_password,is_admin,last_sync_uid,backfill_complete,pwd_epoch,created_at,updated_at");
    EXPECT_EQ(
        columnsOf("user_settings"),
        "email,dark_mode,signature,calendar_new_tab,contacts_new_tab,notifications_enabled,chat_sound,chat_notify_scope,"
        "chat_upload_types,sort_order,updated_at");
    EXPECT_EQ(columnsOf("note_folders"), "id,email,name,parent_id,created_at");
    EXPECT_EQ(actualIndexes(db, "note_folders").count("idx_nfolder_parent"), 1u);
    EXPECT_EQ(joined(actualIndexes(db, "chat_messages")["idx_chat_msg_unread"].columns),
              "conversation_id,id,thread_root_id,sender_email");
    EXPECT_EQ(joined(actualIndexes(db, "chat_participants")["idx_chat_part_list"].columns),
              "conversation_id,id,email,participant_kind,role");
    // The old row must read 0 in both added columns. CONCAT yields NULL if either is NULL, which
    // one() would turn into "<null>".
    EXPECT_EQ(db.one("SELECT CONCAT(pwd_epoch, '/', is_admin) FROM users"), "0/0");
}

namespace {

// A value the column accepts, distinct per account where it could meet a unique key.
std::string valueFor(Maria& db, const json& c, int u) {
    const std::string type = c["type"];
    // The quotes are kept, as the result goes straight into a statement. For ENUM('a', 'b') the
    // search from 6 finds the closing quote at 7, so 7 - 4 = 3 characters from position 5 give 'a'
    // with its quotes.
    if (type.rfind("ENUM(", 0) == 0) return type.substr(5, type.find('\'', 6) - 4);  // the first listed value
    if (type == "JSON") return "'[]'";
    // The day is built with a fixed leading zero, so u must stay within 0 to 8. Account 0 gets
    // 2024-05-01.
    if (type == "TIMESTAMP" || type == "DATETIME") return "'2024-05-0" + std::to_string(u + 1) + " 08:30:00'";
    if (type.find("INT") != std::string::npos || type == "BOOLEAN") return std::to_string(u + 1);
    return db.quote("v" + std::to_string(u));
}

// The shared walk with MariaDB's required columns: the auto-increment key fills itself.
std::set<std::string> fillForAccount(Maria& db, int u, const std::string& email,
                                     std::map<std::pair<std::string, int>, unsigned long long>& ids) {
    auto insert = [&](const json& t, std::map<std::string, std::string>& values) {
        const std::string name = t["name"];
        auto pk = strings(t["primary_key"]);
        for (const auto& c : t["columns"]) {
            const std::string col = c["name"];
            bool inPk = std::find(pk.begin(), pk.end(), col) != pk.end();
            // Primary key columns are filled even when they have a default, since two accounts
            // taking the same default would collide.
            bool required = (!c["nullable"] && c["default"].is_null() && !c.value("auto_increment", false)) || inPk;
            // Foreign keys are already in `values` from the shared walk and must keep pointing at
            // this account's parent rows.
            if (!required || values.count(col) || c.value("auto_increment", false)) continue;
            // The users row needs the real address, because child rows refer to it and the
            // deletion later selects by it.
            values[col] = name == "users" && col == "email" ? db.quote(email) : valueFor(db, c, u);
        }
        std::string cols, vals;
        // Names and values are gathered in one pass over the map, so the two lists stay in step.
        for (auto& [k, v] : values) {
            cols += (cols.empty() ? "" : ", ") + k;
            vals += (vals.empty() ? "" : ", ") + v;
        }
        auto err = db.run("INSERT INTO " + name + " (" + cols + ") VALUES (" + vals + ")");
        // Stopping at once keeps a missing row from showing up later as a wrong count or as a
        // foreign key error in a child table.
        if (!err.empty()) throw std::runtime_error(name + ": " + err);
        // The walk stores this id under the table and account, and child rows use it as their
        // parent's key.
        return db.lastId();
    };
    return qv::schematest::fillForAccount(tables(), u, db.quote(email), ids, insert);
}

}  // namespace

TEST(MariaDBSchemaText, DeletingAnAccountRemovesExactlyTheRowsThatCascadeFromIt) {
    Maria db;
    apply(db);
    std::map<std::pair<std::string, int>, unsigned long long> ids;
    auto filled = fillForAccount(db, 0, "gone@example.com", ids);
    // The ids are keyed by table and account number, so both accounts share one map without mixing
    // their parent rows. The second account is what shows that a deletion doesn't reach too far.
    fillForAccount(db, 1, "stays@example.com", ids);
    // The walk leaves out a table whose parent never gets filled, and an omitted table would go
    // unchecked after the deletion. The sizes must therefore agree.
    EXPECT_EQ(filled.size(), tables().size()) << "every table's parents are in the text";

    auto cascades = qv::schematest::cascadeFromUsers(tables());
    qv::schematest::expectCascadesAsTheProseSays(cascades);
    EXPECT_TRUE(cascades.count("auth_sessions")) << "the MariaDB text declares the foreign key on auth_sessions";

    qv::schematest::expectDeletingTheAccountRemovesTheCascades(db, "gone@example.com", filled, cascades);
}

TEST(MariaDBSchemaText, AttachmentKeyRefusesADuplicateButNotNullContentIds) {
    // The key spans 512 + 255 characters, beyond InnoDB's key length: the server keeps it as a
    // hash, which must still refuse duplicates.
    Maria db;
    apply(db);
    ASSERT_EQ(db.run("INSERT INTO users (email) VALUES ('a@example.com')"), "");
    ASSERT_EQ(db.run("INSERT INTO messages (email) VALUES ('a@example.com')"), "");
    // Read before any other insert, since lastId() follows the latest statement.
    auto msg = std::to_string(db.lastId());
    std::string longName(500, 'n');
    // `cid` is pasted in as SQL, so the caller passes either a quoted text or the bare word NULL.
    auto insert = [&](const std::string& cid) {
        return db.run("INSERT INTO attachments (message_id, filename, content_id) VALUES (" + msg + ", '" + longName +
                      "', " + cid + ")");
    };
    ASSERT_EQ(insert("'<part1>'"), "");
    auto dup = insert("'<part1>'");
    EXPECT_NE(dup.find("Duplicate"), std::string::npos) << dup;
    // NULLs don't count as equal in a unique key, so the same message and filename may repeat
    // without a content id.
    EXPECT_EQ(insert("NULL"), "");
    EXPECT_EQ(insert("NULL"), "");
    // IGNORE turns the duplicate into a warning, so run() reports success although no row is
    // added.
    EXPECT_EQ(db.run("INSERT IGNORE INTO attachments (message_id, filename, content_id) VALUES (" + msg + ", '" +
                     longName + "', '<part1>')"),
              "");
    // One row with the content id and two with NULL; neither the refused nor the ignored duplicate
    // counts.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM attachments"), "3");
}

}  // namespace schema_mariadb_tests
