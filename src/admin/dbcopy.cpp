/*
 * Copies every base table of one MySQL or MariaDB database into another and reports how far it has
 * got through a Tracker. CopyAll drives the work: it creates the tables the target lacks, empties
 * the target's copies of the source's tables, then copies them one after another over a single
 * target connection. For each table with a primary key, a reader thread fetches pages in key order
 * while the calling thread sends the rows on in batched INSERTs, one transaction per batch; a
 * table without a key is read as one result. CarryIdCounters is a separate step for after the
 * copy, and Tracker's methods hold the state that toJSON turns into a progress report.
 */
#include "admin/dbcopy.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sql/conn.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::admin {

namespace {

// A time not yet set is written as a fixed year-one timestamp, so the JSON field is a well-formed
// time even before the job has started or finished.
std::string rfc3339(Time t) { return isZero(t) ? "0001-01-01T00:00:00Z" : formatRFC3339Nano(t); }

// A backtick inside the name is doubled, so the name cannot end the quoting early: a`b becomes
// `a``b`. Placeholders stand for values only, so every table and column name put into a statement
// here has to come through this.
std::string quoteIdent(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// One column as the target defines it. `zero` is what rowOf sends instead of NULL when the
// target's column is NOT NULL, which happens when the source's column allows NULL and the target's
// does not.
struct ColMeta {
    std::string name;
    std::string dataType;
    bool notNull = false;
    sql::Value zero;
};

// The order of `cols` is shared by the SELECT list, the INSERT list and each row's values, so an
// index into it is valid in all three. `pk` follows the order of the key, which may differ from
// that of the columns.
struct TableDef {
    std::string name;
    std::vector<ColMeta> cols;
    std::vector<std::string> pk;
};

// Expects the type name in lower case. Any type outside the two sets, such as varchar or blob,
// gets the empty string.
sql::Value zeroFor(std::string_view dataType) {
    static const std::set<std::string_view> numbers = {
        "bit", "int", "year", "float", "bigint", "double", "decimal", "integer", "tinyint", "smallint", "mediumint"};
    static const std::set<std::string_view> times = {"date", "time", "datetime", "timestamp"};
    if (numbers.count(dataType)) return sql::Value(int64_t{0});
    if (times.count(dataType)) return sql::Value(zeroTime());
    return sql::Value(std::string());
}

// Views are left out by the BASE TABLE condition; only tables that hold rows are created, emptied
// and copied.
Result<std::vector<std::string>> listTables(sql::Pool& db) {
    auto rows = db.query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' "
        "ORDER BY TABLE_NAME");
    if (!rows) return rows.error();
    std::vector<std::string> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string name;
        if (Status s = r.scan(name); !s) return s;
        out.push_back(std::move(name));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Works out what can be copied for one table: the columns both sides have, with type and
// nullability from the target, which must accept the values, and the primary key from the source,
// which has to page through it.
Result<TableDef> describe(sql::Pool& source, sql::Conn& target, const std::string& table) {
    TableDef def;
    def.name = table;
    // The target computes its generated columns itself and refuses values for them.
    auto targetCols = target.query(
        "SELECT COLUMN_NAME, IS_NULLABLE, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND EXTRA NOT IN ('VIRTUAL GENERATED', 'STORED GENERATED') ORDER BY ORDINAL_POSITION",
        table);
    if (!targetCols) return targetCols.error();
    std::vector<ColMeta> all;
    Status st = targetCols->each([&](const sql::Rows& r) -> Status {
        ColMeta c;
        std::string nullable;
        if (Status s = r.scan(c.name, nullable, c.dataType); !s) return s;
        // zeroFor compares with lower-case names, so a server that reports DATETIME would
        // otherwise get an empty string for its zero value.
        std::transform(c.dataType.begin(), c.dataType.end(), c.dataType.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        c.notNull = nullable != "YES";
        c.zero = zeroFor(c.dataType);
        all.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    auto sourceCols = source.query(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", table);
    if (!sourceCols) return sourceCols.error();
    std::set<std::string> inSource;
    st = sourceCols->each([&](const sql::Rows& r) -> Status {
        std::string name;
        if (Status s = r.scan(name); !s) return s;
        inSource.insert(std::move(name));
        return Status::Ok();
    });
    if (!st) return st.error();
    // A column only the target has stays out of the INSERT, so the target fills in its default. A
    // column only the source has is not copied. Walking `all` keeps the target's column order.
    for (auto& c : all)
        if (inSource.count(c.name)) def.cols.push_back(std::move(c));
    auto keys = source.query(
        "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
        table);
    if (!keys) return keys.error();
    st = keys->each([&](const sql::Rows& r) -> Status {
        std::string name;
        if (Status s = r.scan(name); !s) return s;
        const bool copied =
            std::any_of(def.cols.begin(), def.cols.end(), [&](const ColMeta& c) { return c.name == name; });
        if (copied) def.pk.push_back(std::move(name));
        return Status::Ok();
    });
    if (!st) return st.error();
    return def;
}

// The bytes a value takes in an execute packet, roughly (its payload and a small header).
size_t wireSize(const sql::Value& v) {
    // The estimate only has to be good enough to split batches: text and bytes count their length
    // plus 9, and everything else a flat 16.
    if (const auto* t = v.asText()) return t->size() + 9;
    if (const auto* b = v.asBytes()) return b->data.size() + 9;
    return 16;
}

// Writes rows through the one target connection in bounded batches.
class BatchWriter {
public:
    // Builds the parts of the statement that stay the same for the whole table. For columns a and
    // b of table t, head_ is "INSERT INTO `t` (`a`, `b`) VALUES " and group_ is "(?, ?)". The
    // connection, definition and tracker are held by reference and must outlive the writer.
    BatchWriter(sql::Conn& target, const TableDef& def, Tracker& tracker, size_t maxRows, size_t maxBytes)
        : target_(target), def_(def), tracker_(tracker), maxRows_(maxRows), maxBytes_(maxBytes) {
        std::string cols;
        for (const auto& c : def.cols) {
            if (!cols.empty()) cols += ", ";
            cols += quoteIdent(c.name);
        }
        head_ = "INSERT INTO " + quoteIdent(def.name) + " (" + cols + ") VALUES ";
        group_ = "(";
        for (size_t i = 0; i < def.cols.size(); ++i) group_ += i ? ", ?" : "?";
        group_ += ")";
    }

    // Buffers the row, sending the waiting batch first if this one does not fit: with a limit of
    // 1000 bytes and 900 pending, a row of 200 triggers a flush and then starts the next batch.
    // The last rows stay buffered until the caller calls flush() itself.
    Status add(std::vector<sql::Value> row) {
        size_t bytes = 0;
        for (const auto& v : row) bytes += wireSize(v);
        // A row that would overflow the batch goes into the next one; a lone row always goes.
        if (rows_ > 0 && (rows_ >= maxRows_ || pendingBytes_ + bytes > maxBytes_))
            if (Status st = flush(); !st) return st;
        for (auto& v : row) values_.push_back(std::move(v));
        pendingBytes_ += bytes;
        ++rows_;
        return Status::Ok();
    }

    // Sends the buffered rows as one multi-row INSERT in its own transaction, so a failed
    // statement leaves none of the batch behind while earlier batches stay committed. With nothing
    // buffered it does nothing, as an INSERT without value groups would be invalid SQL.
    Status flush() {
        if (rows_ == 0) return Status::Ok();
        std::string sql = head_;
        sql.reserve(head_.size() + rows_ * (group_.size() + 2));
        for (size_t i = 0; i < rows_; ++i) {
            if (i) sql += ", ";
            sql += group_;
        }
        auto tx = target_.begin();
        if (!tx) return tx.error();
        auto r = tx->execArgs(sql, values_);
        if (!r) {
            (void)tx->rollback();
            return r.error();
        }
        if (Status st = tx->commit(); !st) return st;
        const auto written = static_cast<int64_t>(rows_);
        // Counted only after the commit, so the progress never includes rows that were rolled
        // back.
        tracker_.set([&](Progress& p) { p.TableDone += written; });
        values_.clear();
        rows_ = 0;
        pendingBytes_ = 0;
        return Status::Ok();
    }

private:
    sql::Conn& target_;
    const TableDef& def_;
    Tracker& tracker_;
    const size_t maxRows_;
    const size_t maxBytes_;
    std::string head_, group_;
    std::vector<sql::Value> values_;
    size_t rows_ = 0;
    size_t pendingBytes_ = 0;
};

// The current row of a result, NULLs of NOT NULL columns as their zero values.
std::vector<sql::Value> rowOf(const sql::Rows& rows, const TableDef& def) {
    std::vector<sql::Value> row;
    row.reserve(def.cols.size());
    for (size_t i = 0; i < def.cols.size(); ++i) {
        // The result's column i is def.cols[i], because copyTable builds its SELECT list from the
        // same vector. A query with another column order would put values into the wrong columns.
        sql::Value v = rows.value(static_cast<int>(i));
        if (v.isNull() && def.cols[i].notNull) v = def.cols[i].zero;
        row.push_back(std::move(v));
    }
    return row;
}

// Reads one whole result into the writer; returns the rows it gave.
Result<int64_t> streamInsert(sql::Rows& rows, const TableDef& def, BatchWriter& out) {
    int64_t n = 0;
    while (rows.next()) {
        if (Status st = out.add(rowOf(rows, def)); !st) return st.error();
        ++n;
    }
    // The loop also ends when the read breaks off, so without this check a lost connection would
    // pass for the end of the table and the copy would be silently short.
    if (Status st = rows.status(); !st) return st.error();
    return n;
}

// Reads a keyed table page by page in key order on a thread of its own, at most one page ahead
// of its consumer; an empty page ends the table. Destroying it stops the reading.
class PageReader {
public:
    struct Page {
        std::vector<std::vector<sql::Value>> rows;
    };

    // `next` takes the previous page's last key values; with `seek`, its first value once more
    // before them (the bound on the first key column).
    PageReader(sql::Pool& source, const TableDef& def, std::string first, std::string next, std::vector<size_t> keyPos,
               bool seek)
        : thread_([this, &source, &def, first = std::move(first), next = std::move(next), keyPos = std::move(keyPos),
                   seek](std::stop_token stop) { run(stop, source, def, first, next, keyPos, seek); }) {}

    // The stop request wakes a thread waiting to hand over its page; one in the middle of a query
    // finishes that query first. The join happens when thread_ is destroyed, ahead of the mutex,
    // the condition variable and the page it uses, because it is declared last.
    ~PageReader() {
        thread_.request_stop();
        cv_.notify_all();
    }

    // The next page, or the read's error.
    Result<Page> take() {
        // Blocks until the thread has put a page or an error into the slot, then empties it so
        // that the thread can go on. After an empty page or an error the thread has ended, so a
        // further call would wait forever.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ready_.has_value(); });
        Result<Page> out = std::move(*ready_);
        ready_.reset();
        cv_.notify_all();
        return out;
    }

private:
    void run(std::stop_token stop, sql::Pool& source, const TableDef& def, const std::string& first,
             const std::string& next, const std::vector<size_t>& keyPos, bool seek) {
        std::vector<sql::Value> lastKey;
        for (;;) {
            Result<Page> page = readPage(source, def, lastKey.empty() ? first : next, lastKey);
            // Only an empty page ends the table, not a short one: 2500 rows at 1000 a page arrive
            // as 1000, 1000, 500 and 0. An error is handed over in the same way and also ends the
            // reading.
            const bool last = !page || page->rows.empty();
            if (page && !last) {
                lastKey.clear();
                // The values must match the placeholders of `next` in number and order. For a key
                // (a, b) whose last row holds (7, 3), lastKey becomes 7, 7, 3: the bound on a,
                // then the row comparison. A one-column key gives just its value.
                if (seek) lastKey.push_back(page->rows.back()[keyPos.front()]);
                for (size_t k : keyPos) lastKey.push_back(page->rows.back()[k]);
            }
            // The lock is taken only after the query, so the consumer can pick up the ready page
            // while the next one is still being read.
            std::unique_lock lk(mu_);
            // Waits for an empty slot or a stop request. The wait also returns on a stop while the
            // slot is still full, hence the separate check below before the slot is written.
            cv_.wait(lk, stop, [&] { return !ready_.has_value(); });
            if (stop.stop_requested()) return;
            ready_ = std::move(page);
            cv_.notify_all();
            if (last) return;
        }
    }

    static Result<Page> readPage(sql::Pool& source, const TableDef& def, const std::string& query,
                                 const std::vector<sql::Value>& after) {
        // No key values means the first page, whose query has no placeholders.
        auto rows = after.empty() ? source.query(query) : source.queryArgs(query, after);
        if (!rows) return rows.error();
        Page page;
        while (rows->next()) page.rows.push_back(rowOf(*rows, def));
        if (Status st = rows->status(); !st) return st.error();
        return page;
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<Result<Page>> ready_;  // guarded by mu_
    std::jthread thread_;                // last: started once the rest exists
};

// The source's row count of `table`; 0 when it cannot be read (only the progress needs it).
int64_t rowCount(sql::Pool& source, const std::string& table) {
    int64_t total = 0;
    if (auto count = source.queryRow("SELECT COUNT(*) FROM " + quoteIdent(table))) (void)count->scan(total);
    return total;
}

// The catalogue's row estimate of each base table; empty when it cannot be read.
std::map<std::string, int64_t> rowEstimates(sql::Pool& source) {
    // The figures only feed the progress total, so a failed read is not an error: a table missing
    // here counts as 0 until its own count is taken.
    std::map<std::string, int64_t> out;
    auto rows = source.query(
        "SELECT TABLE_NAME, COALESCE(TABLE_ROWS, 0) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_TYPE = 'BASE TABLE'");
    if (!rows) return out;
    (void)rows->each([&](const sql::Rows& r) -> Status {
        std::string name;
        int64_t n = 0;
        if (Status st = r.scan(name, n); !st) return st;
        out[name] = n;
        return Status::Ok();
    });
    return out;
}

// Copies one table, which must already be empty on the target, and returns the number of rows
// read. `total` serves the progress display alone; the copy runs until the source has no more
// rows, whatever the count said.
Result<int64_t> copyTable(sql::Pool& source, sql::Conn& target, const std::string& table, int64_t total,
                          Tracker& tracker, const CopyOptions& opts, size_t maxBytes) {
    auto def = describe(source, target, table);
    if (!def) return def.error();
    // With no column in common there is neither a SELECT nor an INSERT to build, so the table
    // counts as copied with 0 rows.
    if (def->cols.empty()) return int64_t{0};
    const std::string qtable = quoteIdent(table);
    tracker.set([&](Progress& p) { p.TableTotal = total; });

    std::string select;
    for (const auto& c : def->cols) select += (select.empty() ? "" : ", ") + quoteIdent(c.name);
    select = "SELECT " + select + " FROM " + qtable;
    // The page size is also the batch's row limit, so a page normally travels as one INSERT unless
    // maxBytes splits it.
    BatchWriter out(target, *def, tracker, static_cast<size_t>(opts.pageRows), maxBytes);
    int64_t copied = 0;

    // Without a key there is no position to resume from, so the whole table is read as a single
    // result, sent on batch by batch as the rows arrive.
    if (def->pk.empty()) {
        auto rows = source.query(select);
        if (!rows) return rows.error();
        auto read = streamInsert(*rows, *def, out);
        if (!read) return read.error();
        if (opts.onRead) opts.onRead(table, *read);
        copied = *read;
    } else {
        std::vector<size_t> keyPos;
        std::string keyList, marks;
        // Collects the key's parts in key order. With columns a, b, c and the key (c, a), keyPos
        // is 2, 0, keyList is "`c`, `a`" and marks is "?, ?".
        for (const auto& k : def->pk) {
            for (size_t i = 0; i < def->cols.size(); ++i)
                if (def->cols[i].name == k) keyPos.push_back(i);
            keyList += (keyList.empty() ? "" : ", ") + quoteIdent(k);
            marks += marks.empty() ? "?" : ", ?";
        }
        // Paging relies on this order: the last row of a page holds its greatest key, so asking
        // for keys greater than it neither skips nor repeats a row.
        const std::string order = " ORDER BY " + keyList + " LIMIT " + std::to_string(opts.pageRows);
        const std::string first = select + order;
        // The server reads a row comparison of several columns by scanning the key from its
        // start: the first column's bound lets it seek, or every page costs all pages before it.
        const bool seek = def->pk.size() > 1;
        // For a key (a, b) the later pages ask for WHERE `a` >= ? AND (`a`, `b`) > (?, ?). The
        // first condition only narrows the search; the second decides which rows belong to the
        // page. A one-column key needs just (`a`) > (?).
        const std::string after = "(" + keyList + ") > (" + marks + ")";
        const std::string next =
            select + " WHERE " + (seek ? quoteIdent(def->pk[0]) + " >= ? AND " + after : after) + order;
        // The next page is read while the writer sends the current one: the two wait on
        // different servers (or connections), not on each other.
        PageReader reader(source, *def, first, next, keyPos, seek);
        // Any return from this loop destroys the reader first, which stops and joins its thread
        // before the definition that thread reads goes out of scope.
        for (;;) {
            auto page = reader.take();
            if (!page) return page.error();
            // The callback also hears of the closing empty page, with a count of 0.
            if (opts.onRead) opts.onRead(table, static_cast<int64_t>(page->rows.size()));
            if (page->rows.empty()) break;
            copied += static_cast<int64_t>(page->rows.size());
            for (auto& row : page->rows)
                if (Status st = out.add(std::move(row)); !st) return st.error();
        }
    }
    // The last batch is usually not full, so nothing else would send it.
    if (Status st = out.flush(); !st) return st.error();
    tracker.set([&](Progress& p) { p.TableDone = copied; });

    // The source's counter can be ahead of the highest id it still holds. If ids 41 to 50 were
    // deleted, the rows end at 40 but the counter stands at 51; without this step the target would
    // hand out 41 again. A table without a counter gives NULL and is skipped, and a failure is
    // only logged.
    if (def->pk.size() == 1 && copied > 0) {
        auto next = source.queryRow(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
            table);
        std::optional<int64_t> value;
        if (next && next->scan(value) && value && *value > 1) {
            auto r = target.exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", qtable, *value));
            if (!r) log::printf("[dbmigrate] set AUTO_INCREMENT on {}: {} (non-fatal)", table, r.error().message);
        }
    }
    return copied;
}

// Creates `table` on the target by the source's own definition; the target's foreign-key checks
// are off, so its parents need not exist yet.
Status createLikeSource(sql::Pool& source, sql::Conn& target, const std::string& table) {
    auto row = source.queryRow("SHOW CREATE TABLE " + quoteIdent(table));
    if (!row) return row.error();
    // SHOW CREATE TABLE answers with the table's name and then its statement; both have to be
    // scanned, though only the statement is used.
    std::string name, ddl;
    if (Status st = row->scan(name, ddl); !st) return st;
    if (auto r = target.exec(ddl); !r) return r.error();
    return Status::Ok();
}

// The tracker gets the message with its context for whoever watches the job, while the caller gets
// the underlying error unchanged.
Status failWith(Tracker& tracker, const std::string& message, Error cause) {
    tracker.Fail(message);
    return cause;
}

// Each table's next auto-increment value, for the tables that have one.
Result<std::map<std::string, int64_t>> nextIds(sql::Pool& db) {
    auto rows = db.query(
        "SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_TYPE = 'BASE TABLE' AND AUTO_INCREMENT IS NOT NULL");
    if (!rows) return rows.error();
    std::map<std::string, int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string name;
        int64_t next = 0;
        if (Status s = r.scan(name, next); !s) return s;
        out[name] = next;
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

// Raises the target's counters to the source's and never lowers one: 51 against 41 is moved, 51
// against 60 is left alone. This also covers tables that copyTable passes over, such as an empty
// one whose rows were all deleted. Unlike there, a failure is returned, with the counters moved so
// far staying moved.
Status CarryIdCounters(sql::Pool& source, sql::Pool& target) {
    auto from = nextIds(source);
    if (!from) return from.error().wrap("read the source's counters");
    auto to = nextIds(target);
    if (!to) return to.error().wrap("read the target's counters");
    for (const auto& [table, next] : *from) {
        auto have = to->find(table);
        // Skips a table that the target lacks, or that has no counter there, as well as one
        // already far enough along.
        if (have == to->end() || have->second >= next) continue;
        if (auto r = target.exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", quoteIdent(table), next)); !r)
            return r.error().wrap("move the counter of " + table);
    }
    return Status::Ok();
}

// The field names are what readers of the report rely on, and some differ from the members:
// TableDone goes out as "tableRows". "error" is present only when there is one. The moments at
// which writes closed and opened are not sent, just the wait computed from them, so pass in a
// Snapshot().
nlohmann::ordered_json toJSON(const Progress& p) {
    nlohmann::ordered_json j;
    j["state"] = p.State;
    j["phase"] = p.Phase;
    j["currentTable"] = p.CurrentTable;
    j["tablesDone"] = p.TablesDone;
    j["tablesTotal"] = p.TablesTotal;
    j["rowsCopied"] = p.RowsCopied;
    j["rowsTotal"] = p.RowsTotal;
    j["tableRows"] = p.TableDone;
    j["tableTotal"] = p.TableTotal;
    j["step"] = p.Step;
    j["stepsDone"] = p.StepsDone;
    j["stepsTotal"] = p.StepsTotal;
    if (!p.Error.empty()) j["error"] = p.Error;
    j["startedAt"] = rfc3339(p.StartedAt);
    j["finishedAt"] = rfc3339(p.FinishedAt);
    j["durationSec"] = p.DurationSec;
    j["writesWaitSec"] = p.WritesWaitSec;
    return j;
}

// Returns a copy taken under the lock, with both durations worked out at the time of the call. A
// span still open is measured up to now, a closed one up to its end: writes closed at 12:00:00 and
// opened at 12:00:46 give 46 seconds. The results go into the copy alone, not back into p_.
Progress Tracker::Snapshot() const {
    std::lock_guard lk(mu_);
    Progress p = p_;
    if (!isZero(p.StartedAt)) {
        const Time end = isZero(p.FinishedAt) ? SystemClock::instance().now() : p.FinishedAt;
        p.DurationSec = std::chrono::duration<double>(end - p.StartedAt).count();
    }
    if (!isZero(p.WritesClosedAt)) {
        const Time end = isZero(p.WritesOpenedAt) ? SystemClock::instance().now() : p.WritesOpenedAt;
        p.WritesWaitSec = std::chrono::duration<double>(end - p.WritesClosedAt).count();
    }
    return p;
}

// Replaces whatever state was there, and the finish time set here stops the duration from growing.
void Tracker::Fail(const std::string& message) {
    set([&](Progress& p) {
        p.State = "error";
        p.Error = message;
        p.FinishedAt = SystemClock::instance().now();
    });
}

void Tracker::MarkDone() {
    set([](Progress& p) {
        // An error already recorded stands, so a late call cannot turn a failed job into a
        // finished one. The empty state is accepted too, because a switch without a transfer gets
        // here without CopyAll ever having set "running".
        if (p.State.empty() || p.State == "running") {
            p.State = "done";
            p.Phase = "done";
            p.FinishedAt = SystemClock::instance().now();
        }
    });
}

std::shared_ptr<Tracker> NewTracker() { return std::make_shared<Tracker>(); }

// Replaces the contents of the source's tables on the target; tables that only the target has are
// left as they are. Each failure is put into the tracker before it is returned, so callers need
// not report it again. Batches already committed stay on the target after a failure, and a new run
// starts by emptying the tables again.
Status CopyAll(sql::Pool& source, sql::Pool& targetPool, Tracker& tracker, CopyOptions opts) {
    tracker.set([](Progress& p) {
        p.State = "running";
        p.Phase = "copying";
        p.StartedAt = SystemClock::instance().now();
    });
    // One connection does all the writing because FOREIGN_KEY_CHECKS belongs to the session: on
    // another connection of the pool the checks would still be on, and a child table copied before
    // its parent would be refused.
    auto target = targetPool.conn();
    if (!target) return failWith(tracker, target.error().message, target.error());
    if (auto r = target->exec("SET FOREIGN_KEY_CHECKS=0"); !r)
        return failWith(tracker, "disable FK checks: " + r.error().message, r.error());
    // Turns the checks back on at every way out, failures included, so the connection does not
    // keep them off for later use. Declared after `target`, it runs while the connection is still
    // held.
    struct Reenable {
        sql::Conn& c;
        ~Reenable() {
            if (auto r = c.exec("SET FOREIGN_KEY_CHECKS=1"); !r)
                log::printf("[dbmigrate] re-enable FK checks: {}", r.error().message);
        }
    } reenable{*target};

    auto fromTables = listTables(source);
    if (!fromTables) return failWith(tracker, "list source tables: " + fromTables.error().message, fromTables.error());
    auto toTables = listTables(targetPool);
    if (!toTables) return failWith(tracker, "list target tables: " + toTables.error().message, toTables.error());
    const std::vector<std::string>& tables = *fromTables;
    // Checked before anything on the target is emptied, so pointing the copy at an empty source by
    // mistake costs no data.
    if (tables.empty())
        return failWith(tracker, "no tables to copy — target schema missing?", Error("no tables to copy"));
    // A table the target's schema lacks is made as the source has it: what is not copied is lost.
    const std::set<std::string> onTarget(toTables->begin(), toTables->end());
    for (const auto& t : tables) {
        if (onTarget.count(t)) continue;
        if (Status st = createLikeSource(source, *target, t); !st)
            return failWith(tracker, fmt::format("create {} on the target: {}", t, st.error().message), st.error());
        log::printf("[dbmigrate] created {} on the target as the source has it", t);
    }

    // Batches stay well below the largest packet the target takes.
    int64_t packet = 16 << 20;
    // If the query fails, the 16 MiB above stays in force.
    if (auto row = target->queryRow("SELECT @@max_allowed_packet")) (void)row->scan(packet);
    // A packet of 16777216 bytes with a share of 4 gives batches of up to 4194304 bytes. A share
    // below 1 counts as 1, so there is no division by zero, and a batch is allowed at least 4096
    // bytes however small the packet.
    const size_t maxBytes =
        static_cast<size_t>(std::max<int64_t>(packet / std::max<int64_t>(opts.packetShare, 1), 4096));

    // The catalogue's estimates first (reading it waits on no table lock); each table's own count
    // replaces its estimate when its copy starts.
    std::map<std::string, int64_t> estimates = rowEstimates(source);
    int64_t rowsTotal = 0;
    // Looking up a table without an estimate adds it to the map as 0, and the correction in the
    // copy loop then subtracts that same 0.
    for (const auto& t : tables) rowsTotal += estimates[t];
    tracker.set([&](Progress& p) {
        p.TablesTotal = static_cast<int64_t>(tables.size());
        p.TablesDone = 0;
        p.RowsTotal = rowsTotal;
    });
    // All tables are emptied before the first is filled, so one that cannot be emptied fails the
    // job before any row is copied. DELETE is the fallback where TRUNCATE is refused; it does not
    // reset the table's auto-increment counter as TRUNCATE does.
    for (const auto& t : tables) {
        const std::string q = quoteIdent(t);
        auto wiped = target->exec("TRUNCATE TABLE " + q);
        if (!wiped) {
            auto deleted = target->exec("DELETE FROM " + q);
            if (!deleted)
                return failWith(
                    tracker,
                    fmt::format("wipe {}: {} (delete fallback: {})", t, wiped.error().message, deleted.error().message),
                    wiped.error());
        }
    }
    for (const auto& t : tables) {
        tracker.set([&](Progress& p) {
            p.CurrentTable = t;
            p.TableDone = 0;
            p.TableTotal = 0;
        });
        const int64_t total = rowCount(source, t);
        // Swaps the estimate for the real count within the sum: with a total of 1000 in which this
        // table was put at 300, a count of 320 makes it 1020.
        tracker.set([&](Progress& p) { p.RowsTotal += total - estimates[t]; });
        auto copied = copyTable(source, *target, t, total, tracker, opts, maxBytes);
        if (!copied) return failWith(tracker, fmt::format("copy {}: {}", t, copied.error().message), copied.error());
        tracker.set([&](Progress& p) {
            // RowsCopied moves only once a whole table is through; within a table it is TableDone
            // that advances.
            p.RowsCopied += *copied;
            ++p.TablesDone;
        });
        log::printf("[dbmigrate] copied {}: {} rows", t, *copied);
    }
    tracker.set([&](Progress& p) {
        p.TablesDone = p.TablesTotal;
        p.CopiedAt = SystemClock::instance().now();
    });
    // The database switch passes markDone as false, because it still has counters, triggers and
    // the move itself ahead; it marks the job done after those.
    if (opts.markDone) tracker.MarkDone();
    return Status::Ok();
}

}  // namespace qv::admin
