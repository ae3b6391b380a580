// The SQLite schema text applied to a fresh file, checked by introspection against the
// expected-schema table; plus idempotence, the missing-column list and the cascades.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "schema_expectations.hpp"
#include "support/test_env.hpp"

namespace schema_sqlite_tests {

using nlohmann::json;
using qv::schematest::expected;
using qv::schematest::joined;
using qv::schematest::strings;

using Row = std::vector<std::optional<std::string>>;

// Outside the anonymous namespace: the fixture below holds one.
class Sqlite {
public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        run("PRAGMA foreign_keys = ON");
    }
    ~Sqlite() { sqlite3_close(db_); }
    // The object owns its handle and closes it in the destructor; a copy would close the same
    // handle a second time.
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // Empty on success, else SQLite's message.
    std::string run(const std::string& sql) {
        // SQLite allocates this text, so it is copied into `msg` before being released with
        // `sqlite3_free`.
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        return msg;
    }

    // Runs one statement to its end and returns every row as text, throwing on a prepare or step
    // error where `run` returns the message. Prepare compiles only the first statement of the
    // string, so a script of several belongs in `run`.
    std::vector<Row> rows(const std::string& sql, const std::vector<std::string>& args = {}) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        // Parameters count from 1, hence `i + 1`. Everything is bound as text; a column declared
        // INTEGER converts "2" to the number 2 through its affinity. SQLITE_TRANSIENT makes SQLite
        // take its own copy of each argument.
        for (size_t i = 0; i < args.size(); ++i)
            sqlite3_bind_text(st, int(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
        std::vector<Row> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Row r;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                // SQLite converts numbers to text here, which is why callers compare with "1" or
                // "2". A null pointer means SQL NULL and becomes an empty optional, so NULL stays
                // distinct from an empty string.
                auto* t = sqlite3_column_text(st, c);
                r.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt);
            }
            out.push_back(std::move(r));
        }
        // The message is taken before the finalize, since later calls on the connection may
        // replace it, and the throw comes after, so that a failing statement is released too.
        std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (!err.empty()) throw std::runtime_error(sql + ": " + err);
        return out;
    }

    // Gives the first column of the first row. No row at all and a NULL value both come back as
    // "<null>", so a test that must tell them apart has to count the rows as well.
    std::string one(const std::string& sql, const std::vector<std::string>& args = {}) {
        auto r = rows(sql, args);
        return r.empty() || r[0].empty() || !r[0][0] ? "<null>" : *r[0][0];
    }

    // Belongs to the latest successful insert on this connection, so it has to be read before the
    // next insert runs.
    sqlite3_int64 lastId() { return sqlite3_last_insert_rowid(db_); }

private:
    sqlite3* db_ = nullptr;
};

namespace {

std::vector<std::string> statements() {
    return qv::schematest::splitStatements(qv::schematest::schemaText("sqlite.sql"));
}

// Applies the text one statement at a time, as the store does; returns the failures.
std::vector<std::string> apply(Sqlite& db) {
    // A failing statement does not stop the loop. The older-store test depends on this: its index
    // statements fail while the statements after them must still run. Each entry holds the first
    // 60 characters of the statement and SQLite's message.
    std::vector<std::string> failures;
    for (const auto& s : statements())
        if (auto err = db.run(s); !err.empty()) failures.push_back(s.substr(0, 60) + "...: " + err);
    return failures;
}

const json& tables() { return expected()["sqlite"]["tables"]; }

// A name absent from the expectations throws, so a misspelt table stops the test instead of
// comparing against nothing.
const json& table(const std::string& name) {
    for (const auto& t : tables())
        if (t["name"] == name) return t;
    throw std::runtime_error("no expected table " + name);
}

// `generated` is "VIRTUAL", "STORED" or empty.
std::string columnText(const std::string& name, const std::string& type, bool notnull,
                       const std::optional<std::string>& dflt, int pk, const std::string& generated) {
    std::ostringstream s;
    s << name << " " << type << (notnull ? " NOT NULL" : "") << " default=" << dflt.value_or("<none>") << " pk=" << pk;
    if (!generated.empty()) s << " generated " << generated;
    return s.str();
}

std::string columnText(const json& c) {
    // `default` must be present and is null when the column has none, while `generated` may be
    // left out and then counts as an ordinary column.
    return columnText(c["name"], c["type"], c["notnull"],
                      c["default"].is_null() ? std::nullopt : std::optional<std::string>(c["default"]), c["pk"],
                      c.value("generated", ""));
}

// table_xinfo: table_info leaves generated columns out. Its hidden column is 2 for a virtual
// generated column and 3 for a stored one.
std::vector<std::string> actualColumns(Sqlite& db, const std::string& table) {
    std::vector<std::string> out;
    // Ordering by cid keeps the table's own column order, so callers compare positions as well as
    // declarations.
    for (auto& r :
         db.rows("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?) ORDER BY cid",
                 {table})) {
        const std::string generated = *r[5] == "2" ? "VIRTUAL" : *r[5] == "3" ? "STORED" : "";
        // `dflt_value` is passed on as an optional because it is NULL for a column without a
        // default; the other fields are dereferenced directly.
        out.push_back(columnText(*r[0], *r[1], *r[2] == "1", r[3], std::stoi(*r[4]), generated));
    }
    return out;
}

bool hasColumn(Sqlite& db, const std::string& table, const std::string& column) {
    // Column names are unique within a table, so the count is 0 or 1. Reading table_xinfo lets
    // generated columns be found too.
    return db.one("SELECT COUNT(*) FROM pragma_table_xinfo(?) WHERE name = ?", {table, column}) == "1";
}

std::vector<std::string> indexColumns(Sqlite& db, const std::string& index) {
    std::vector<std::string> cols;
    // seqno is the column's position in the index, and that order is part of what the tests
    // compare. The name is NULL for an expression or the rowid, so this expects indexes over plain
    // named columns.
    for (auto& r : db.rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index})) cols.push_back(*r[0]);
    return cols;
}

std::vector<std::string> actualForeignKeys(Sqlite& db, const std::string& table) {
    // A key over several columns comes back as one row per column with a shared id. Grouping by id
    // turns those rows into a single text for the whole key.
    std::map<std::string, std::vector<Row>> byId;
    for (auto& r :
         db.rows("SELECT id, \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                 {table}))
        byId[*r[0]].push_back(r);
    std::vector<std::string> out;
    for (auto& [id, keyRows] : byId) {
        std::vector<std::string> from, to;
        for (auto& p : keyRows) {
            from.push_back(*p[1]);
            // "to" is NULL when the REFERENCES clause names only the table, which means the
            // parent's primary key.
            to.push_back(p[3].value_or("<pk>"));
        }
        out.push_back(qv::schematest::fkText(from, *keyRows[0][2], to, *keyRows[0][4]));
    }
    // SQLite numbers the keys itself, and the map orders the ids as text, with "10" before "2".
    // Sorting the finished texts makes the result independent of both.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class SqliteSchema : public ::testing::Test {
protected:
    // Declared before `db` so that the directory exists when the file is opened. Members are
    // destroyed in reverse, so the connection closes before the directory object goes away. Each
    // test gets a new fixture and with it an empty store.
    qv::testing::TempDir dir;
    Sqlite db{dir.file("store.db")};
};

TEST(SqliteSchemaText, StatementsFollowTheTableOrderAndPassTheRewriterUntouched) {
    auto stmts = statements();
    EXPECT_EQ(stmts.size(), expected()["sqlite"]["statements"].get<size_t>());

    // Each table statement followed by the index statements of that table.
    std::vector<std::string> want;
    for (const auto& t : tables()) {
        want.push_back("CREATE TABLE IF NOT EXISTS " + t["name"].get<std::string>());
        for (const auto& ix : t["indexes"])
            want.push_back(std::string(ix.value("unique", false) ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                           " IF NOT EXISTS " + ix["name"].get<std::string>() + " ON " + t["name"].get<std::string>());
    }
    std::vector<std::string> got;
    for (const auto& s : stmts) {
        // Cutting at the first parenthesis or newline leaves just the head: "CREATE INDEX i ON
        // t(a, b)" becomes "CREATE INDEX i ON t". The column lists are left to the introspection
        // test.
        auto words = s.substr(0, s.find_first_of("(\n"));
        got.push_back(qv::schematest::trimmed(words));
    }
    EXPECT_EQ(got, want);

    // The rewrite gate must pass over every statement so that it runs as written.
    const char* triggers[] = {"insert ignore", "on duplicate", "greatest",   "least",    "timestampdiff",
                              "power(",        "now()",        "for update", "truncate", "values(",
                              "values (",      "date_sub",     "interval",   "`"};
    for (const auto& s : stmts) {
        // The triggers are written in lower case, so the search runs on a lowered copy. It is a
        // plain substring search: a column name or an SQL comment containing "interval" would fail
        // the test as well.
        std::string lower = s;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const char* t : triggers) EXPECT_EQ(lower.find(t), std::string::npos) << t << " in " << s.substr(0, 80);
        // `rfind` with position 0 can match only at the start, so this rejects a statement that
        // begins with DELETE and still lets "ON DELETE CASCADE" through.
        EXPECT_NE(lower.rfind("delete ", 0), 0u) << s;
    }
}

TEST_F(SqliteSchema, FreshStoreHasExactlyTheExpectedTablesColumnsKeysAndIndexes) {
    // Comparing with an empty list, rather than checking a flag, prints the failing statements and
    // their messages.
    EXPECT_EQ(apply(db), std::vector<std::string>{});

    std::vector<std::string> names;
    for (auto& r :
         db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
        names.push_back(*r[0]);
    std::vector<std::string> wantNames;
    for (const auto& t : tables()) wantNames.push_back(t["name"]);
    EXPECT_EQ(names, wantNames);
    EXPECT_EQ(names.size(), expected()["sqlite"]["table_count"].get<size_t>());
    // Indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints have a NULL `sql`, so only
    // those from CREATE INDEX statements are counted.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
              std::to_string(expected()["sqlite"]["named_index_count"].get<int>()));

    for (const auto& t : tables()) {
        const std::string name = t["name"];
        SCOPED_TRACE(name);

        std::vector<std::string> wantCols;
        bool autoinc = false;
        for (const auto& c : t["columns"]) {
            wantCols.push_back(columnText(c));
            autoinc = autoinc || c.value("autoincrement", false);
        }
        EXPECT_EQ(actualColumns(db, name), wantCols);
        std::string sql = db.one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
        EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, autoinc);

        std::vector<std::string> named, uniques;
        for (auto& r : db.rows("SELECT name, \"unique\", origin FROM pragma_index_list(?)", {name})) {
            // Origin "c" marks an index from CREATE INDEX and "u" one from a UNIQUE constraint.
            // The latter has a name generated by SQLite, so it is compared by its columns alone.
            // Origin "pk" is passed over, because the key positions are already part of the column
            // texts.
            auto cols = "(" + joined(indexColumns(db, *r[0])) + ")";
            if (*r[2] == "c") named.push_back(*r[0] + cols + (*r[1] == "1" ? " unique" : ""));
            if (*r[2] == "u") uniques.push_back(cols);
        }
        std::vector<std::string> wantNamed, wantUniques;
        for (const auto& ix : t["indexes"])
            wantNamed.push_back(ix["name"].get<std::string>() + "(" + joined(strings(ix["columns"])) + ")" +
                                (ix.value("unique", false) ? " unique" : ""));
        for (const auto& u : t["unique"]) wantUniques.push_back("(" + joined(strings(u)) + ")");
        for (auto* v : {&named, &uniques, &wantNamed, &wantUniques}) std::sort(v->begin(), v->end());
        EXPECT_EQ(named, wantNamed);
        EXPECT_EQ(uniques, wantUniques);

        EXPECT_EQ(actualForeignKeys(db, name), qv::schematest::expectedForeignKeys(t));
    }
}

TEST_F(SqliteSchema, ApplyingTheTextAgainChangesNothing) {
    ASSERT_EQ(apply(db), std::vector<std::string>{});
    // A row in place before the second pass shows that applying the text keeps data as well as
    // structure.
    db.run("INSERT INTO users (email) VALUES ('a@example.com')");
    auto snapshot = [&] { return db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"); };
    auto before = snapshot();
    // SQLite raises this number with each schema change. It catches what the snapshot cannot, such
    // as an index dropped and made again with identical text.
    auto version = db.one("PRAGMA schema_version");

    EXPECT_EQ(apply(db), std::vector<std::string>{});
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(db.one("PRAGMA schema_version"), version);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(SqliteSchema, OlderChatStoreGainsTheUnreadIndexAndKeepsItsMessages) {
    // chat_messages as an earlier release made it, with its two indexes and a message.
    db.run(
        "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id INTEGER NOT NULL, "
        "sender_email TEXT NOT NULL, sender_kind TEXT NOT NULL DEFAULT 'human', body_md TEXT NOT NULL, body_html TEXT, "
        "thread_root_id INTEGER, reply_to_id INTEGER, fed_origin_url TEXT, fed_origin_sender TEXT, edited_at DATETIME, "
        "deleted_at DATETIME, created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))");
    db.run("CREATE INDEX idx_chat_msg_conv ON chat_messages(conversation_id, id)");
    db.run("CREATE INDEX idx_chat_msg_thread ON chat_messages(thread_root_id, id)");
    db.run("INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES (7, 'a@example.com', 'hi')");

    // IF NOT EXISTS works per object: the CREATE TABLE is skipped because the older table is
    // there, while an index whose name is missing is still built over it, covering the rows
    // already stored.
    ASSERT_EQ(apply(db), std::vector<std::string>{});
    EXPECT_EQ(joined(indexColumns(db, "idx_chat_msg_unread")), "conversation_id,id,thread_root_id,sender_email");
    EXPECT_EQ(db.one("SELECT body_md FROM chat_messages WHERE conversation_id = 7"), "hi");
}

TEST_F(SqliteSchema, OlderChatStoreGainsTheParticipantListIndexAndKeepsItsMembers) {
    // This older table carries its UNIQUE constraint inside the CREATE TABLE, and that statement
    // is skipped when the text is applied. The list index can reach such a store only because it
    // is a CREATE INDEX statement of its own.
    db.run(
        "CREATE TABLE chat_participants (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id INTEGER NOT NULL, "
        "email TEXT NOT NULL, participant_kind TEXT NOT NULL DEFAULT 'human', role TEXT NOT NULL DEFAULT 'member', "
        "last_read_msg_id INTEGER NOT NULL DEFAULT 0, muted INTEGER NOT NULL DEFAULT 0, "
        "joined_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), UNIQUE (conversation_id, email))");
    db.run("INSERT INTO chat_participants (conversation_id, email, role) VALUES (7, 'a@example.com', 'owner')");

    ASSERT_EQ(apply(db), std::vector<std::string>{});
    EXPECT_EQ(joined(indexColumns(db, "idx_chat_part_list")), "conversation_id,id,email,participant_kind,role");
    EXPECT_EQ(db.one("SELECT role FROM chat_participants WHERE conversation_id = 7"), "owner");
}

namespace {

// The shared walk with SQLite's required columns: the rowid key fills itself.
std::set<std::string> fillForAccount(Sqlite& db, int u, const std::string& email,
                                     std::map<std::pair<std::string, int>, sqlite3_int64>& ids) {
    // Called back by the shared walk for each row it wants. Columns already in `values` are kept;
    // only the other columns that SQLite would not fill by itself are added. Returns the new row's
    // id to the walk.
    auto insert = [&](const json& t, std::map<std::string, std::string>& values) {
        const std::string name = t["name"];
        // Only a sole INTEGER primary key is an alias of the rowid and fills itself. In a key of
        // two columns an INTEGER part is an ordinary column and needs a value, so the key columns
        // are counted first.
        int pkCols = 0;
        for (const auto& c : t["columns"]) pkCols += c["pk"].get<int>() > 0;
        for (const auto& c : t["columns"]) {
            const std::string col = c["name"];
            bool rowid = c["pk"] == 1 && pkCols == 1 && c["type"] == "INTEGER";
            // A NOT NULL column with a default is left to the default. Key columns other than the
            // rowid alias are always supplied, even if not marked NOT NULL, since SQLite may
            // accept NULL in them.
            bool required = (c["notnull"] && c["default"].is_null()) || (c["pk"].get<int>() > 0 && !rowid);
            if (!required || values.count(col)) continue;
            if (name == "users" && col == "email") values[col] = email;
            else if (c["type"] == "INTEGER") values[col] = std::to_string(u + 1);
            else values[col] = "v" + std::to_string(u);
        }
        std::string cols, marks;
        std::vector<std::string> args;
        // Names, marks and arguments are built in the same pass over the map, which keeps each
        // argument at the position of its column.
        for (auto& [k, v] : values) {
            cols += (cols.empty() ? "" : ", ") + k;
            marks += marks.empty() ? "?" : ", ?";
            args.push_back(v);
        }
        // SQL does not accept an empty column list, so a table with nothing to supply needs the
        // DEFAULT VALUES form.
        std::string sql = cols.empty() ? "INSERT INTO " + name + " DEFAULT VALUES"
                                       : "INSERT INTO " + name + " (" + cols + ") VALUES (" + marks + ")";
        // `rows` is used for an insert because it binds the arguments and throws on failure, so a
        // refused row cannot go unnoticed.
        db.rows(sql, args);
        return db.lastId();
    };
    return qv::schematest::fillForAccount(tables(), u, email, ids, insert);
}

}  // namespace

TEST_F(SqliteSchema, DeletingAnAccountRemovesExactlyTheRowsThatCascadeFromIt) {
    ASSERT_EQ(apply(db), std::vector<std::string>{});
    std::map<std::pair<std::string, int>, sqlite3_int64> ids;
    auto filled = fillForAccount(db, 0, "gone@example.com", ids);
    // A second account fills the same tables, so the deletion runs against a store that also holds
    // rows which do not belong to the deleted account.
    fillForAccount(db, 1, "stays@example.com", ids);
    EXPECT_EQ(filled.size(), tables().size()) << "every table's parents are in the text";

    auto cascades = qv::schematest::cascadeFromUsers(tables());
    qv::schematest::expectCascadesAsTheProseSays(cascades);
    EXPECT_FALSE(cascades.count("auth_sessions")) << "SQLite declares no foreign key on auth_sessions";

    qv::schematest::expectDeletingTheAccountRemovesTheCascades(db, "gone@example.com", filled, cascades);
}

TEST_F(SqliteSchema, FolderDeletionTakesSubfoldersAndClearsTheNotesFolder) {
    ASSERT_EQ(apply(db), std::vector<std::string>{});
    ASSERT_EQ(db.run("INSERT INTO users (email) VALUES ('a@example.com')"), "");
    ASSERT_EQ(db.run("INSERT INTO note_folders (email, name) VALUES ('a@example.com', 'top')"), "");
    // Read at once, because the next insert replaces the last id.
    auto top = std::to_string(db.lastId());
    ASSERT_EQ(db.run("INSERT INTO note_folders (email, name, parent_id) VALUES ('a@example.com', 'sub', " + top + ")"),
              "");
    auto sub = std::to_string(db.lastId());
    ASSERT_EQ(db.run("INSERT INTO notes (email, title, folder_id) VALUES ('a@example.com', 'n', " + sub + ")"), "");
    // A folder name is unique within the account whatever its parent.
    EXPECT_NE(db.run("INSERT INTO note_folders (email, name, parent_id) VALUES ('a@example.com', 'top', " + sub + ")"),
              "");

    // The note sits in "sub", not in the deleted folder. The delete first has to cascade from
    // "top" to "sub", and removing "sub" must then clear the note's folder_id, so the checks below
    // cover both actions in one chain.
    ASSERT_EQ(db.run("DELETE FROM note_folders WHERE id = " + top), "");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM note_folders"), "0");
    // The count comes first because `one` would answer "<null>" for a deleted note too; together
    // the two checks show that the note remains and has lost its folder.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM notes"), "1");
    EXPECT_EQ(db.one("SELECT folder_id FROM notes"), "<null>");
}

TEST_F(SqliteSchema, CreationDefaultsTakeTheirTextForms) {
    ASSERT_EQ(apply(db), std::vector<std::string>{});
    // d: a digit; every other character stands for itself.
    auto matches = [](const std::string& value, const std::string& shape) {
        // Equal length is required first, so the loop can index `value` by positions of `shape`.
        // It also turns away the "<null>" that `one` gives for a missing value.
        if (value.size() != shape.size()) return false;
        for (size_t i = 0; i < shape.size(); ++i)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(value[i])) : value[i] != shape[i])
                return false;
        return true;
    };
    struct Case {
        const char* insert;
        const char* select;
        const char* shape;
    };
    // The cases share one store and run in order, so the account made by the first exists for the
    // later rows carrying its email. Each select reads a table with a single row. The shapes
    // differ on purpose: T and Z, the same with milliseconds, a space without a zone, and two
    // empty JSON arrays joined into "[][]".
    const Case cases[] = {
        {"INSERT INTO users (email) VALUES ('a@example.com')", "SELECT created_at FROM users", "dddd-dd-ddTdd:dd:ddZ"},
        {"INSERT INTO sse_relay (email, event_type, payload) VALUES ('a', 'e', '{}')",
         "SELECT created_at FROM sse_relay", "dddd-dd-ddTdd:dd:ddZ"},
        {"INSERT INTO doc_leases (file_id, holder) VALUES (1, 'a')", "SELECT renewed_at FROM doc_leases",
         "dddd-dd-ddTdd:dd:dd.dddZ"},
        {"INSERT INTO note_folders (email, name) VALUES ('a@example.com', 'f')", "SELECT created_at FROM note_folders",
         "dddd-dd-dd dd:dd:dd"},
        {"INSERT INTO scheduled_emails (email, to_recipients, subject, scheduled_at) VALUES ('a@example.com', '[]', 's', 'x')",
         "SELECT cc_recipients || bcc_recipients FROM scheduled_emails", "[][]"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(db.run(c.insert), "") << c.insert;
        auto v = db.one(c.select);
        EXPECT_TRUE(matches(v, c.shape)) << c.select << " gave " << v;
    }
}

namespace {

struct AddedColumn {
    std::string table, column, statement;
};

std::vector<AddedColumn> addedColumnList() {
    std::vector<AddedColumn> out;
    std::istringstream in(qv::schematest::schemaText("sqlite_missing_columns.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Only the first two bars separate fields, so the statement may contain bars itself. For
        // "t|c|ALTER TABLE t ADD COLUMN c TEXT", a is 1 and b is 3, giving "t", "c" and everything
        // from position 4.
        auto a = line.find('|'), b = line.find('|', a + 1);
        out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

bool mentions(const std::string& line, const std::string& word) {
    // Finds whole identifiers only, with the underscore counted as part of a word: "kind" is not
    // found in "sender_kind TEXT" but is in "kind TEXT". After a partial hit the search resumes
    // one character further on, so a later real mention still counts.
    for (size_t p = line.find(word); p != std::string::npos; p = line.find(word, p + 1)) {
        auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        bool before = p == 0 || !isWord(line[p - 1]);
        bool after = p + word.size() >= line.size() || !isWord(line[p + word.size()]);
        if (before && after) return true;
    }
    return false;
}

// The table statement of the text as an older store had it: without the given columns and
// without the constraint lines that name them.
std::string olderTableStatement(const std::string& table, const std::vector<std::string>& dropped) {
    for (const auto& s : statements()) {
        // The space and parenthesis after the name keep a table from matching another whose name
        // merely starts the same way.
        if (s.rfind("CREATE TABLE IF NOT EXISTS " + table + " (", 0) != 0) continue;
        std::istringstream in(s);
        std::vector<std::string> kept;
        // Works by whole lines, so it relies on the text giving each column and each constraint a
        // line of its own. A line naming a dropped column in any role goes entirely.
        for (std::string line; std::getline(in, line);) {
            bool drop = false;
            for (const auto& c : dropped) drop = drop || mentions(line, c);
            if (!drop) kept.push_back(line);
        }
        // The line before the closing one must not end with a comma.
        auto& last = kept[kept.size() - 2];
        if (!last.empty() && last.back() == ',') last.pop_back();
        return joined(kept, "\n");
    }
    throw std::runtime_error("no table statement for " + table);
}

}  // namespace

TEST(SqliteMissingColumns, ListHoldsTheColumnsAddedSinceTheFirstStores) {
    auto list = addedColumnList();
    const auto& want = expected()["sqlite"]["added_columns"];
    // An assertion rather than an expectation, because the loop uses the same index in both lists.
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].table, want[i]["table"]);
        EXPECT_EQ(list[i].column, want[i]["column"]);
        // Position 0 makes this a prefix check, and the final space stops a column name from
        // passing as the start of a longer one.
        EXPECT_EQ(list[i].statement.rfind("ALTER TABLE " + list[i].table + " ADD COLUMN " + list[i].column + " ", 0),
                  0u)
            << list[i].statement;
    }
}

TEST(SqliteMissingColumns, OlderStoreGainsEachColumnAtTheEndWithItsDeclaration) {
    qv::testing::TempDir dir;
    Sqlite db(dir.file("old.db"));
    auto list = addedColumnList();
    // Grouped by table, with the columns of each table still in list order.
    std::map<std::string, std::vector<std::string>> dropped;
    for (const auto& a : list) dropped[a.table].push_back(a.column);

    // users first: the other older tables refer to it.
    ASSERT_EQ(db.run(olderTableStatement("users", dropped["users"])), "");
    for (auto& [t, cols] : dropped)
        if (t != "users") {
            ASSERT_EQ(db.run(olderTableStatement(t, cols)), "") << t;
        }
    // These rows exist before the columns are added, so the checks near the end can read what ADD
    // COLUMN gives to old rows.
    ASSERT_EQ(db.run("INSERT INTO users (email) VALUES ('old@example.com')"), "");
    ASSERT_EQ(db.run("INSERT INTO user_settings (email) VALUES ('old@example.com')"), "");
    ASSERT_EQ(db.run("INSERT INTO notes (email) VALUES ('old@example.com')"), "");

    // Only the indexes over a column the store still lacks fail; the column check of every start
    // adds what the table lacks, in list order, and the text applied again makes those indexes.
    std::vector<std::string> wantFailed;
    // Walks the statements in the order `apply` does and builds its entries in the same format, so
    // the two lists can be compared whole. The " ON table(" check keeps out indexes of other
    // tables that have a column of the same name.
    for (const auto& s : statements())
        for (const auto& a : list)
            if ((s.rfind("CREATE INDEX IF NOT EXISTS ", 0) == 0 ||
                 s.rfind("CREATE UNIQUE INDEX IF NOT EXISTS ", 0) == 0) &&
                mentions(s, a.column) && s.find(" ON " + a.table + "(") != std::string::npos)
                wantFailed.push_back(s.substr(0, 60) + "...: no such column: " + a.column);
    EXPECT_EQ(apply(db), wantFailed);
    for (const auto& a : list)
        if (!hasColumn(db, a.table, a.column)) {
            EXPECT_EQ(db.run(a.statement), "") << a.statement;
        }
    EXPECT_EQ(apply(db), std::vector<std::string>{});

    for (auto& [t, cols] : dropped) {
        SCOPED_TRACE(t);
        const auto& want = table(t);
        // ADD COLUMN appends, so the upgraded order differs from that of a fresh store. With
        // declared columns a, b, c and b added later, the expected order is a, c, b: first the
        // columns the old table had, then the added ones in list order.
        std::vector<std::string> wantCols, tail;
        for (const auto& c : want["columns"])
            if (std::find(cols.begin(), cols.end(), c["name"]) == cols.end()) wantCols.push_back(columnText(c));
        for (const auto& a : list)
            if (a.table == t)
                for (const auto& c : want["columns"])
                    if (c["name"] == a.column) wantCols.push_back(columnText(c));
        EXPECT_EQ(actualColumns(db, t), wantCols);
        // Holds only if the ALTER statements of referencing columns carry their REFERENCES clause
        // and delete action as well.
        EXPECT_EQ(actualForeignKeys(db, t), qv::schematest::expectedForeignKeys(want));
    }
    EXPECT_EQ(db.one("SELECT pwd_epoch FROM users"), "0");
    EXPECT_EQ(db.one("SELECT sort_order FROM user_settings"), "desc");
    // COALESCE is needed because joining with NULL gives NULL, which would hide the value of
    // `kind`.
    EXPECT_EQ(db.one("SELECT kind || '/' || COALESCE(folder_id, 'none') FROM notes"), "note/none");

    std::vector<std::string> wantIndexes, indexes;
    for (const auto& ix : table("calendar_events")["indexes"]) wantIndexes.push_back(ix["name"]);
    // Restricting the origin to "c" leaves out the indexes SQLite makes for constraints, which the
    // expected list of named indexes does not hold.
    for (auto& r : db.rows("SELECT name FROM pragma_index_list('calendar_events') WHERE origin = 'c'"))
        indexes.push_back(*r[0]);
    std::sort(wantIndexes.begin(), wantIndexes.end());
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, wantIndexes);

    // A second start finds every column and adds nothing.
    for (const auto& a : list) EXPECT_TRUE(hasColumn(db, a.table, a.column)) << a.table << "." << a.column;
}

}  // namespace schema_sqlite_tests
