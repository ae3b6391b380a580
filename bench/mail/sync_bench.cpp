// Header synchronisation of one IMAP mailbox of generated messages (10,000, or
// QV_BENCH_MESSAGES) from the Dovecot test server on loopback (start it with
// scripts/test-servers/start-dovecot.sh; the benchmark reads its servers.env like the tests do):
//   BM_FullSyncIntoSQLite   FullSync into a fresh SQLite store: headers ingested per second,
//                           the process's peak resident memory (getrusage), and when the newest
//                           page (the first window of a first sync) was stored (newest_page_ms),
//                           and the CPU time of the thread that ingests (sync_thread_cpu_ms, per
//                           run): what the store's side costs, apart from the fetching thread;
//                           the search index's catch-up that the caller runs after the sync
//                           (index_catchup_ms, per run), timed apart and not in the figure
//   BM_ClientHeaderFetch    the same UID FETCH through our IMAP client, nothing stored
//   BM_RawServerFetch       the same UID FETCH on a bare socket, reply read and dropped: what
//                           the server and the loopback deliver at most
//   BM_StoreRowsFloor       the rows a first sync stores for those messages (message, flags,
//                           folder link, mailbox mapping, spam verdict, after the lookup that
//                           recognises a message) written into the same schema with bare
//                           prepared statements, in transactions of 1,000 and with the
//                           per-row triggers off: what the store's schema costs at least,
//                           whatever the code around it does (FLOOR_MMAP=1: with the 1 GiB
//                           memory map the store's own connections use)
//   BM_FirstOpenWarm        the lazy fetch of an unfetched message (FETCH, parse, store) on the
//                           account's warm session, one new message per iteration
//   BM_RawServerBodyFetch   Dovecot's own UID FETCH BODY.PEEK[] of one message in a warm session
//                           on a bare socket: the figure the first open is measured against
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_messages.hpp"
#include "raw_imap.hpp"
#include "config/config.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/body_fetch.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/header_ingest.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/sync/warm_sessions.hpp"
#include "sql/search_index.hpp"
#include "sql/sqlite_time.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "support/proc_stats.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"

namespace {

const int kMessages = [] {
    const char* v = std::getenv("QV_BENCH_MESSAGES");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 10000;
}();

// One account filled once per process.
struct BenchMailbox {
    qv::testing::ImapServer server;
    qv::testing::MailUser user;
    qv::config::Config cfg;

    BenchMailbox() {
        server = qv::testing::imapServer();
        user = qv::testing::freshMailUser("bench");
        qv::synctest::importMessages(user.address, "INBOX", qv::benchmail::benchMessages(kMessages));
        qv::benchmail::warmMailbox(server.host, server.port, user.address, user.password);
        qv::config::MailServerSettings ms;
        ms.IMAPHost = server.host;
        ms.IMAPPort = server.port;
        ms.IMAPTLS = false;
        cfg.SetMailServer(ms);
    }
    static BenchMailbox& get() {
        static BenchMailbox box;
        return box;
    }
};

// CPU time of the calling thread: less bent by a busy machine than the wall clock.
double threadCPUMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double peakRSSMiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_FullSyncIntoSQLite(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    // The seam is asked again once a window's checkpoint is written: the first such call for
    // 200 messages marks the newest page as stored.
    std::chrono::steady_clock::time_point started;
    double newestPageMs = 0;
    int calls200 = 0;
    double syncThreadMs = 0;
    double catchUpMs = 0;
    qv::mail::sync::setPassInterruptForTest([&](std::string_view, int64_t handled) {
        if (handled == 200 && ++calls200 == 2)
            newestPageMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        return false;
    });
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<qv::testing::StoreDB>();
        if (!qv::store::CreateUser(*db->pool(), box.user.address, "Bench", "sealed", false)) {
            state.SkipWithError("create user failed");
            break;
        }
        calls200 = 0;
        state.ResumeTiming();
        started = std::chrono::steady_clock::now();
        const double cpuBefore = threadCPUMs();
        qv::mail::sync::ProgressTracker progress(qv::SystemClock::instance());
        qv::Status st = qv::mail::sync::FullSync(
            *db->pool(), progress, box.user.address, box.user.password,
            qv::mail::sync::configuredConnector(std::make_shared<const qv::config::Config>(box.cfg)));
        syncThreadMs += threadCPUMs() - cpuBefore;
        if (!st) {
            state.SkipWithError(st.error().message.c_str());
            break;
        }
        state.PauseTiming();
        const auto catchUpStart = std::chrono::steady_clock::now();
        if (!qv::sql::indexPendingMessages(*db->pool())) state.SkipWithError("search index catch-up failed");
        catchUpMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - catchUpStart).count();
        auto n = db->pool()->queryRow("SELECT COUNT(*) FROM messages");
        if (!n || n->int64(0).value_or(0) != kMessages) state.SkipWithError("not every message was stored");
        db.reset();
        state.ResumeTiming();
    }
    qv::mail::sync::setPassInterruptForTest(nullptr);
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["peak_rss_MiB"] = peakRSSMiB();
    // Now, after the runs: what the process holds itself, apart from mapped store pages.
    state.counters["anon_MiB"] = static_cast<double>(qv::testing::anonymousKiB()) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(qv::testing::fileBackedKiB()) / 1024.0;
    state.counters["newest_page_ms"] = newestPageMs;
    state.counters["sync_thread_cpu_ms"] =
        state.iterations() > 0 ? syncThreadMs / static_cast<double>(state.iterations()) : 0;
    state.counters["index_catchup_ms"] =
        state.iterations() > 0 ? catchUpMs / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_FullSyncIntoSQLite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClientHeaderFetch(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    qv::mail::imap::Options o;
    o.host = box.server.host;
    o.port = box.server.port;
    o.security = qv::mail::imap::Security::None;
    qv::mail::imap::Session s(o);
    if (!s.connect() || !s.login(box.user.address, box.user.password) || !s.examine("INBOX")) {
        state.SkipWithError("imap session failed");
        return;
    }
    for (auto _ : state) {
        int64_t n = 0;
        qv::Status st = s.uidFetch(qv::mail::imap::Range{1, 0}, qv::mail::imap::kHeaderItems,
                                   [&](qv::mail::imap::FetchedMessage&& m) { n += m.uid > 0; });
        if (!st || n != kMessages) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    (void)s.logout();
}
BENCHMARK(BM_ClientHeaderFetch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawServerFetch(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    qv::benchmail::RawIMAP c(box.server.host, box.server.port);
    c.examineAs(box.user.address, box.user.password);
    int n = 3;
    c.bytes = 0;
    for (auto _ : state)
        c.command("a" + std::to_string(n++), std::string("UID FETCH 1:* ") + qv::benchmail::kHeaderFetchItems);
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(c.bytes);
}
BENCHMARK(BM_RawServerFetch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The values of one message's rows, made before the clock starts.
struct FloorRow {
    std::string messageID, subject, fromAddress, fromName, to, cc, date, internalDate;
    int64_t size = 0, uid = 0;
    bool seen = false;
};

std::vector<FloorRow> floorRows(BenchMailbox& box) {
    qv::mail::imap::Options o;
    o.host = box.server.host;
    o.port = box.server.port;
    o.security = qv::mail::imap::Security::None;
    qv::mail::imap::Session s(o);
    std::vector<FloorRow> rows;
    if (!s.connect() || !s.login(box.user.address, box.user.password) || !s.examine("INBOX")) return rows;
    (void)s.uidFetch(qv::mail::imap::Range{1, 0}, qv::mail::imap::kHeaderItems,
                     [&](qv::mail::imap::FetchedMessage&& m) {
                         const auto& e = m.envelope;
                         FloorRow r;
                         r.messageID = e.messageID;
                         r.subject = e.subject;
                         if (!e.from.empty()) {
                             r.fromAddress = e.from.front().address();
                             r.fromName = e.from.front().name;
                         }
                         r.to = qv::mail::sync::addressListJSON(e.to);
                         r.cc = qv::mail::sync::addressListJSON(e.cc);
                         r.date = qv::sql::sqlitedb::canonicalTimeText(e.date);
                         r.internalDate = qv::sql::sqlitedb::canonicalTimeText(m.internalDate);
                         r.size = static_cast<int64_t>(m.size);
                         r.uid = m.uid;
                         r.seen = m.hasFlag("\\Seen");
                         rows.push_back(std::move(r));
                     });
    (void)s.logout();
    // Newest first, as a first sync stores them.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

struct FloorStatements {
    sqlite3* db = nullptr;
    std::vector<sqlite3_stmt*> all;
    sqlite3_stmt* add(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        all.push_back(st);
        return st;
    }
    ~FloorStatements() {
        for (sqlite3_stmt* st : all) sqlite3_finalize(st);
    }
};

void floorText(sqlite3_stmt* st, int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(st, i);
    else sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void floorStep(sqlite3* db, sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void floorExec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// Writes the rows the way a first sync's batches do, on a connection of its own.
void floorStore(const std::string& path, const std::string& email, int64_t inbox, const std::vector<FloorRow>& rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("open failed");
    {
        floorExec(db, "PRAGMA foreign_keys(1)");
        floorExec(db, "PRAGMA synchronous(NORMAL)");
        if (std::getenv("FLOOR_MMAP")) floorExec(db, "PRAGMA mmap_size(1073741824)");
        floorExec(db, "PRAGMA cache_size(-32768)");
        floorExec(db, "PRAGMA wal_autocheckpoint(8000)");
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        FloorStatements s{db, {}};
        sqlite3_stmt* find = s.add("SELECT id FROM messages WHERE COALESCE(email, '') = ? AND message_id = ? LIMIT 1");
        sqlite3_stmt* msg = s.add(
            "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
            "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) "
            "VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?, '[]', NULL, ?, ?, NULL, NULL, ?)");
        sqlite3_stmt* flags = s.add(
            "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
            "is_archived) VALUES (?, ?, ?, 0, 0, 0, 0, 0)");
        sqlite3_stmt* link = s.add("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
        sqlite3_stmt* mailbox =
            s.add("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, 1)");
        sqlite3_stmt* verdict = s.add(
            "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder, computed_at) "
            "VALUES (?, ?, 0, 0, NULL, 0, strftime('%Y-%m-%dT%H:%M:%SZ','now'))");
        const int emailLen = static_cast<int>(email.size());
        for (sqlite3_stmt* st : s.all) sqlite3_bind_text(st, 1, email.data(), emailLen, SQLITE_STATIC);
        size_t n = 0;
        for (const FloorRow& r : rows) {
            if (n % 1000 == 0) floorExec(db, "BEGIN IMMEDIATE");
            floorText(find, 2, r.messageID);
            floorStep(db, find);
            floorText(msg, 2, r.messageID);
            floorText(msg, 3, r.messageID);
            floorText(msg, 4, r.subject);
            floorText(msg, 5, r.fromAddress);
            floorText(msg, 6, r.fromName);
            floorText(msg, 7, r.to);
            floorText(msg, 8, r.cc);
            floorText(msg, 9, r.date);
            sqlite3_bind_int64(msg, 10, r.size);
            floorText(msg, 11, r.internalDate);
            floorStep(db, msg);
            const int64_t id = sqlite3_last_insert_rowid(db);
            for (sqlite3_stmt* st : {flags, link, mailbox, verdict}) sqlite3_bind_int64(st, 2, id);
            sqlite3_bind_int(flags, 3, r.seen ? 1 : 0);
            floorStep(db, flags);
            sqlite3_bind_int64(link, 3, inbox);
            floorStep(db, link);
            sqlite3_bind_text(mailbox, 3, "INBOX", 5, SQLITE_STATIC);
            sqlite3_bind_int64(mailbox, 4, r.uid);
            floorStep(db, mailbox);
            floorStep(db, verdict);
            if (++n % 1000 == 0 || n == rows.size()) floorExec(db, "COMMIT");
        }
    }
    sqlite3_close_v2(db);
}

void BM_StoreRowsFloor(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    const std::vector<FloorRow> rows = floorRows(box);
    if (rows.size() != static_cast<size_t>(kMessages)) {
        state.SkipWithError("header fetch failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<qv::testing::StoreDB>();
        int64_t inbox = 0;
        if (qv::store::CreateUser(*db->pool(), box.user.address, "Bench", "sealed", false) &&
            qv::store::EnsureSystemLabels(*db->pool(), box.user.address))
            if (auto l = qv::store::GetLabelBySlug(*db->pool(), box.user.address, "inbox"); l && *l) inbox = (*l)->ID;
        if (inbox == 0) {
            state.SkipWithError("store set-up failed");
            break;
        }
        state.ResumeTiming();
        try {
            floorStore(db->path(), box.user.address, inbox, rows);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        auto n = db->pool()->queryRow("SELECT COUNT(*) FROM messages");
        if (!n || n->int64(0).value_or(0) != kMessages) state.SkipWithError("not every message was stored");
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreRowsFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A store synchronised once, whose messages are opened one after another.
struct SyncedStore {
    qv::testing::StoreDB db;
    std::vector<int64_t> ids;  // newest first, bodies not fetched

    SyncedStore() {
        BenchMailbox& box = BenchMailbox::get();
        if (!qv::store::CreateUser(*db.pool(), box.user.address, "Bench", "sealed", false))
            throw std::runtime_error("create user failed");
        qv::mail::sync::ProgressTracker progress(qv::SystemClock::instance());
        if (!qv::mail::sync::FullSync(
                *db.pool(), progress, box.user.address, box.user.password,
                qv::mail::sync::configuredConnector(std::make_shared<const qv::config::Config>(box.cfg))))
            throw std::runtime_error("sync failed");
        auto rows = db.pool()->query("SELECT id FROM messages ORDER BY id DESC");
        if (!rows) throw std::runtime_error(rows.error().message);
        while (rows->next()) ids.push_back(rows->int64(0).value_or(0));
    }
    static SyncedStore& get() {
        static SyncedStore s;
        return s;
    }
};

void BM_FirstOpenWarm(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    SyncedStore& store = SyncedStore::get();
    qv::mail::sync::WarmSessions sessions(
        qv::mail::sync::configuredConnector(std::make_shared<const qv::config::Config>(box.cfg)));
    // The first open dials; the figure is the opens after it.
    if (!qv::mail::sync::FetchMessageBody(*store.db.pool(), sessions, box.user.address, box.user.password,
                                          store.ids.back())) {
        state.SkipWithError("first fetch failed");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        if (next + 1 >= store.ids.size()) {
            state.SkipWithError("ran out of unfetched messages");
            break;
        }
        auto got = qv::mail::sync::FetchMessageBody(*store.db.pool(), sessions, box.user.address, box.user.password,
                                                    store.ids[next++]);
        if (!got) {
            state.SkipWithError(got.error().message.c_str());
            break;
        }
    }
    state.counters["dials"] = static_cast<double>(sessions.dials());
}
BENCHMARK(BM_FirstOpenWarm)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

void BM_RawServerBodyFetch(benchmark::State& state) {
    BenchMailbox& box = BenchMailbox::get();
    qv::benchmail::RawIMAP c(box.server.host, box.server.port);
    c.examineAs(box.user.address, box.user.password);
    int n = 3;
    uint32_t uid = static_cast<uint32_t>(kMessages);
    for (auto _ : state) {
        c.command("a" + std::to_string(n++), "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])");
        uid = uid > 1 ? uid - 1 : static_cast<uint32_t>(kMessages);
    }
}
BENCHMARK(BM_RawServerBodyFetch)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace
