// Server time of the badge and label count routes on an account of 100,000 messages (a tenth
// unread, a twentieth archived), read again unchanged and right after a change; and select-all
// then bulk archive of a 10,000-message view: the id list, the JSON request, the store
// transaction and the queued write-back job.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "support/store_db.hpp"
#include "web/mail/bulk_handlers.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"

using namespace qv;

namespace {

// Times count and bulk-archive routes by calling their handlers directly on one generated account.
// account() builds that account on first use and the benchmarks share it, including those that
// write. Plain count runs repeat a read on unchanged data, while the AfterWrite runs first write
// to one message in paused time. The archive run calls restoreBatch() before each iteration and
// once more at the end, because archiving changes the shared data.
constexpr const char* kAccount = "bench@example.org";
constexpr int kMessages = 100000;
// Size of the batch label's view. BM_SelectAllArchive10k compares the reported number with it, so
// it has to stay within the 95,000 messages that aren't archived.
constexpr int kBatch = 10000;

struct ActionsAccount {
    testing::StoreDB db;
    int64_t inbox = 0, batch = 0;
    // Ids of the first unarchived messages in insertion order, so front() is the lowest and back()
    // the highest.
    std::vector<int64_t> batchIDs;

    sql::Pool& pool() { return *db.pool(); }

    ActionsAccount() {
        (void)pool().exec("INSERT INTO users (email, display_name) VALUES (?, 'Bench')", kAccount);
        (void)store::EnsureSystemLabels(pool(), kAccount);
        // The inbox id comes from the system labels made just above; both label ids are needed
        // before the loop links messages to them.
        inbox = *store::InboxLabelID(pool(), kAccount);
        batch = *store::CreateLabelForUser(pool(), kAccount, "Batch", "", std::nullopt);
        Status st = sql::withTx(pool(), [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < kMessages; ++i) {
                auto m = tx.exec("INSERT INTO messages (email, message_id, subject, from_address, internal_date) "
                                 "VALUES (?, ?, ?, 'someone@example.org', ?)",
                                 kAccount, "<" + std::to_string(i) + "@bench>", "Message " + std::to_string(i),
                                 unixSeconds(1600000000 + int64_t{i} * 60));
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                // Archived messages are 19, 39, 59 and so on, 5,000 in all. Unread ones are
                // multiples of 10, so none of the 10,000 unread is archived.
                const bool archived = i % 20 == 19;
                if (auto f = tx.exec("INSERT INTO message_flags (email, message_id, is_read, is_archived) "
                                     "VALUES (?, ?, ?, ?)",
                                     kAccount, id, i % 10 != 0, archived);
                    !f)
                    return f.error();
                // Archived messages get no label row, so the inbox ends up with 95,000 messages.
                if (archived) continue;
                if (auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                                     kAccount, id, inbox);
                    !l)
                    return l.error();
                // The first 10,000 unarchived messages get the batch label on top of the inbox
                // one. Of every 20 messages 19 qualify, so the batch is full at i = 10525.
                if (static_cast<int>(batchIDs.size()) < kBatch) {
                    if (auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                                         kAccount, id, batch);
                        !l)
                        return l.error();
                    batchIDs.push_back(id);
                }
            }
            return Status::Ok();
        });
        // Stops on a failed load, so no timing is taken on a partly filled account.
        if (!st) throw std::runtime_error(st.error().message);
    }

    // Puts the batch back into the inbox, unarchived, and drops queued jobs.
    void restoreBatch() {
        (void)sql::withTx(pool(), [&](sql::Tx& tx) -> Status {
            auto r = tx.exec("UPDATE message_flags SET is_archived = FALSE WHERE email = ? AND message_id BETWEEN ? AND ?",
                             kAccount, batchIDs.front(), batchIDs.back());
            return r ? Status::Ok() : Status(r.error());
        });
        (void)store::BulkAddLabel(pool(), kAccount, batchIDs, inbox);
        (void)pool().exec("DELETE FROM imap_outbox WHERE email = ?", kAccount);
    }
};

ActionsAccount& account() {
    // If the constructor throws, the static stays uninitialised and the next call tries again.
    static ActionsAccount a;
    return a;
}

// The handlers' store: the account's.
web::ActionDeps actionDeps() {
    web::ActionDeps d;
    d.store = account().db.handle();
    return d;
}
web::CountsDeps countsDeps() {
    web::CountsDeps d;
    d.store = account().db.handle();
    d.clock = SystemClock::shared();
    return d;
}

http::Request signedIn(std::string method, std::string_view target, std::string body = {}) {
    http::Request r = http::Request::make(std::move(method), target);
    auth::setCaller(r, kAccount, kAccount, false);
    if (!body.empty()) r.body = http::Body::fromString(std::move(body));
    return r;
}

void BM_BadgeCounts(benchmark::State& state) {
    account();
    web::CountsHandler h{countsDeps()};
    for (auto _ : state) {
        http::Request r = signedIn("GET", "/api/counts");
        http::ResponseWriter w;
        web::adaptReplyHandler([&](http::Request& q) { return h.Get(q); })(r, w);
        if (w.status() != 200) state.SkipWithError("counts failed");
        benchmark::DoNotOptimize(w.body());
    }
}
BENCHMARK(BM_BadgeCounts)->Unit(benchmark::kMillisecond);

void BM_LabelCounts(benchmark::State& state) {
    account();
    web::LabelHandler h{web::LabelDeps{actionDeps(), nullptr}};
    for (auto _ : state) {
        http::Request r = signedIn("GET", "/api/labels/counts");
        http::ResponseWriter w;
        web::adaptReplyHandler([&](http::Request& q) { return h.Counts(q); })(r, w);
        if (w.status() != 200) state.SkipWithError("label counts failed");
        benchmark::DoNotOptimize(w.body());
    }
}
BENCHMARK(BM_LabelCounts)->Unit(benchmark::kMillisecond);

// The same two routes right after a change to the mailbox, so no count kept from an earlier
// read can answer: what a page asks for after every labels_changed event.
template <class Call>
void afterWrite(benchmark::State& state, Call call) {
    auto& a = account();
    const int64_t target = a.batchIDs.back();
    bool read = false;
    for (auto _ : state) {
        state.PauseTiming();
        // Alternating the value makes each write differ from the one before it in this loop. The
        // pause keeps the write out of the time, so what is measured is the request that follows.
        read = !read;
        (void)store::MarkMessageRead(a.pool(), kAccount, target, read);
        state.ResumeTiming();
        http::ResponseWriter w = call();
        if (w.status() != 200) state.SkipWithError("counts failed");
        benchmark::DoNotOptimize(w.body());
    }
}

void BM_BadgeCountsAfterWrite(benchmark::State& state) {
    web::CountsHandler h{countsDeps()};
    // The lambda builds the request as well as running it, so that small cost is in the time. The
    // writer is returned by value for afterWrite to check its status.
    afterWrite(state, [&] {
        http::Request r = signedIn("GET", "/api/counts");
        http::ResponseWriter w;
        web::adaptReplyHandler([&](http::Request& q) { return h.Get(q); })(r, w);
        return w;
    });
}
BENCHMARK(BM_BadgeCountsAfterWrite)->Unit(benchmark::kMillisecond);

void BM_LabelCountsAfterWrite(benchmark::State& state) {
    web::LabelHandler h{web::LabelDeps{actionDeps(), nullptr}};
    afterWrite(state, [&] {
        http::Request r = signedIn("GET", "/api/labels/counts");
        http::ResponseWriter w;
        web::adaptReplyHandler([&](http::Request& q) { return h.Counts(q); })(r, w);
        return w;
    });
}
BENCHMARK(BM_LabelCountsAfterWrite)->Unit(benchmark::kMillisecond);

// /api/messages/all-ids?label=batch, then /api/messages/bulk/archive with the ids as the page
// sends them.
void BM_SelectAllArchive10k(benchmark::State& state) {
    auto& a = account();
    web::MailboxOpsHandler ops{actionDeps()};
    web::BulkHandler bulk{actionDeps()};
    for (auto _ : state) {
        state.PauseTiming();
        // Archiving takes the batch out of the inbox and queues a job, so each iteration has to
        // start from the restored state; otherwise a later pass would meet messages already
        // archived.
        a.restoreBatch();
        state.ResumeTiming();
        http::Request ir = signedIn("GET", "/api/messages/all-ids?label=batch");
        http::ResponseWriter iw;
        web::adaptReplyHandler([&](http::Request& q) { return ops.GetAllMessageIDs(q); })(ir, iw);
        // Parsing the id list and writing the request body are timed too, so the figure includes
        // the client's JSON work on 10,000 ids.
        auto ids = nlohmann::json::parse(iw.body());
        http::Request br = signedIn("POST", "/api/messages/bulk/archive", nlohmann::json{{"message_ids", ids["ids"]}}.dump());
        http::ResponseWriter bw;
        web::adaptReplyHandler([&](http::Request& q) { return bulk.Archive(q); })(br, bw);
        // A status of 200 isn't enough: the count in the answer also has to equal 10,000, the
        // whole batch.
        if (bw.status() != 200 || nlohmann::json::parse(bw.body())["archived"] != kBatch)
            state.SkipWithError("select-all archive failed");
    }
    // Undoes the last iteration, so benchmarks that run later find the batch in the inbox and no
    // queued jobs.
    a.restoreBatch();
}
BENCHMARK(BM_SelectAllArchive10k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
