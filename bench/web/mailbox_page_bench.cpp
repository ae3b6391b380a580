// Server time of the mail list on one generated 100,000-message account (and a 10,000-message
// neighbour, so every read filters by account): the whole mailbox page inside the shell, the
// list fragment of the first and of a deep page, and a search fragment, each through its
// handler with the real templates, with p50/p95 per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/user_settings.hpp"
#include "support/store_db.hpp"
#include "web/mail/mailbox_handlers.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

// Loads three generated accounts into one store, then times mailbox requests and the parts they
// are made of. world() does the loading once, on its first call, and the benchmarks share the
// result, so a change made by one is seen by those after it. Request benchmarks go through
// pageRequest, which calls a handler method directly with a signed-in caller and keeps its own
// samples; store and template benchmarks use timed() instead. The registrations at the end fix the
// iteration counts.
constexpr const char* kAccount = "bench@example.org";
constexpr const char* kNeighbour = "other@example.org";
// Keeps an empty inbox: nearly everything archived, half of it never read, some spam.
constexpr const char* kArchiver = "archiver@example.org";

// Store, accounts and handler that the benchmarks share. The handler works on the same store
// through db.handle(), so flags that a benchmark changes through the pool are seen by its
// requests.
struct PageBenchWorld {
    testing::StoreDB db;
    std::shared_ptr<const web::MailboxHandler> handler;

    // Order matters: the user row and the system labels come first, because the fill functions
    // look up the inbox label and dereference the result. Missing templates abort, since nothing
    // could be rendered.
    PageBenchWorld() {
        sql::Pool& pool = *db.pool();
        for (auto [email, n] : {std::pair{kAccount, 100000}, std::pair{kNeighbour, 10000}}) {
            (void)pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", email, "Bench");
            (void)store::EnsureSystemLabels(pool, email);
            fill(pool, email, n);
        }
        (void)pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", kArchiver, "Bench");
        (void)store::EnsureSystemLabels(pool, kArchiver);
        fillArchived(pool, kArchiver, 100000);
        auto shell = web::ShellTemplates::loadEmbedded();
        auto views = web::MailViews::loadEmbedded();
        if (!shell || !views) std::abort();
        web::MailDeps deps;
        deps.store = db.handle();
        deps.cfg = std::make_shared<config::Config>();
        deps.shell = *shell;
        deps.shellDeps.store = db.handle();
        deps.shellDeps.assetVersion = [] { return std::string("bench"); };
        deps.views = *views;
        handler = std::make_shared<const web::MailboxHandler>(std::move(deps));
    }

    // Mostly inbox mail, one in ten unread, one in ten also under a user label, one in twenty
    // with a spam verdict, one in ten archived.
    static void fill(sql::Pool& pool, const char* email, int n) {
        const int64_t inbox = *store::InboxLabelID(pool, email);
        const int64_t work = *store::CreateLabelForUser(pool, email, "Work", "#22c55e", std::nullopt);
        (void)sql::withTx(pool, [&](sql::Tx& tx) -> Status {
            // One transaction holds all rows, which avoids a commit per insert. A failed message
            // or flag insert returns its error from the body and ends the loop.
            for (int i = 0; i < n; ++i) {
                // Messages are one minute apart, so a higher i is newer and 100,000 of them span
                // about 69 days.
                const Time t = unixSeconds(1600000000 + int64_t(i) * 60);
                auto m = tx.exec(
                    "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, cc_address, "
                    "bcc_address, date, internal_date, size) VALUES (?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?)",
                    email, "<" + std::to_string(i) + "@bench>", "Quarterly planning notes, part " + std::to_string(i),
                    "sender" + std::to_string(i % 300) + "@example.org", "Sender " + std::to_string(i % 300),
                    R"([{"name":"Bench","address":"bench@example.org"}])", t, t, 4096);
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                // Archived rows have an i ending in 9 and unread ones an i ending in 0, so the two
                // never overlap: of 100,000 messages 10,000 are archived, all of them read, and
                // the 10,000 unread ones are not archived.
                const bool archived = i % 10 == 9;
                if (auto f = tx.exec("INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
                                     email, id, i % 10 != 0, archived);
                    !f)
                    return f.error();
                auto link = [&](int64_t label) {
                    return tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email, id,
                                   label);
                };
                // An archived message gets no inbox link, which leaves 90,000 inbox messages in
                // the large account and 9,000 in the neighbour.
                if (!archived) (void)link(inbox);
                if (i % 10 == 3) (void)link(work);
                // Messages 7, 27, 47 and so on get a score with is_spam false, so a verdict row
                // exists while the message keeps its inbox link.
                if (i % 20 == 7)
                    (void)tx.exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, ?, ?, ?)",
                                  email, id, 45, false, "[]");
            }
            return Status::Ok();
        });
    }

    // One in a hundred in the inbox, the rest archived (every other one unread), one in fifty
    // archived as spam.
    static void fillArchived(sql::Pool& pool, const char* email, int n) {
        const int64_t inbox = *store::InboxLabelID(pool, email);
        auto spam = store::GetLabelBySlug(pool, email, "spam");
        // Needs both a successful lookup and a label found; otherwise the id is 0.
        const int64_t spamID = (spam && *spam) ? (**spam).ID : 0;
        (void)sql::withTx(pool, [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < n; ++i) {
                const Time t = unixSeconds(1600000000 + int64_t(i) * 60);
                auto m = tx.exec("INSERT INTO messages (email, message_id, subject, from_address, date, internal_date) "
                                 "VALUES (?, ?, ?, 'list@example.org', ?, ?)",
                                 email, "<a" + std::to_string(i) + "@bench>", "Digest " + std::to_string(i), t, t);
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                // Messages 0, 100, 200 and so on stay in the inbox, 1,000 of 100,000. Their i is
                // even, so all of them are read, and the 50,000 unread messages are all archived.
                const bool inInbox = i % 100 == 0;
                (void)tx.exec("INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
                              email, id, i % 2 == 0, !inInbox);
                // The two cases can't meet: a multiple of 100 leaves 0 modulo 50, not 1. Messages
                // 1, 51, 101 and so on are the 2,000 spam ones, all odd and so unread; the other
                // archived messages get no label row.
                if (inInbox || i % 50 == 1)
                    (void)tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email,
                                  id, inInbox ? inbox : spamID);
            }
            return Status::Ok();
        });
    }
};

PageBenchWorld& world() {
    // Built on first use and kept until exit. Callers fetch it before their loop, so loading
    // 210,000 messages isn't timed.
    static PageBenchWorld w;
    return w;
}

// With `afterChange`, one message's read flag flips before each request (untimed), so every
// request pays for recomputing the counts the change made stale.
void pageRequest(benchmark::State& state, Result<web::Reply> (web::MailboxHandler::*fn)(http::Request&) const,
                 const std::string& target, bool fragment, bool afterChange = false,
                 const char* account = kAccount) {
    auto& w = world();
    std::vector<double> ms;
    size_t bytes = 0;
    for (auto _ : state) {
        // The subselect picks the last message loaded for the account, and 1 - is_read turns 0
        // into 1 and back. The update comes before start, so the p50 and p95 samples leave it out,
        // while the library's own loop time includes it.
        if (afterChange)
            (void)w.db.pool()->exec(
                "UPDATE message_flags SET is_read = 1 - is_read WHERE email = ? AND message_id = "
                "(SELECT MAX(id) FROM messages WHERE email = ?)",
                account, account);
        http::Request r = http::Request::make("GET", target);
        // Sets the caller on the request directly, because no sign-in step runs in front of the
        // handler here.
        auth::setCaller(r, account, account, false);
        if (fragment) r.headers.set("HX-Request", "true");
        http::ResponseWriter out;
        const auto start = std::chrono::steady_clock::now();
        web::sendReply(out, ((*w.handler).*fn)(r).value());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (out.status() != 200) state.SkipWithError("status not 200");
        bytes = out.body().size();
    }
    std::sort(ms.begin(), ms.end());
    // Picks a sample by index after the sort: with 200 samples p50 is ms[100] and p95 is ms[190].
    // The min keeps a q of 1 inside the vector; there has to be at least one sample.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MailboxPage(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MailboxView, "/mailbox/bench@example.org/inbox", false);
}
void BM_MailboxFragment(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MessageListFragment, "/mailbox/bench@example.org/inbox", true);
}
void BM_MailboxPageAfterChange(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MailboxView, "/mailbox/bench@example.org/inbox", false, true);
}
void BM_MailboxFragmentAfterChange(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MessageListFragment, "/mailbox/bench@example.org/inbox", true, true);
}
void BM_ArchiverPageAfterChange(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MailboxView, "/mailbox/archiver@example.org/inbox", false, true,
                kArchiver);
}
// At 50 rows a page the 90,000 inbox messages fill 1,800 pages, so page 1000 lies well inside the
// list.
void BM_MailboxFragmentDeepPage(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MessageListFragment, "/mailbox/bench@example.org/inbox?page=1000", true);
}
void BM_MailboxFragmentLabel(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MessageListFragment, "/mailbox/bench@example.org/work", true);
}
// The query decodes to a from: filter on sender7. Senders repeat every 300 messages, so 334
// messages of this account come from that sender, all of them in the inbox.
void BM_MailboxSearchFragment(benchmark::State& state) {
    pageRequest(state, &web::MailboxHandler::MessageListFragment,
                "/mailbox/bench@example.org/inbox?q=from%3Asender7%40example.org", true);
}

// The two halves of the fragment: the store's page with its total, and the template alone.
void BM_StoreInboxPage(benchmark::State& state) {
    auto& w = world();
    timed(state, [&] {
        auto page = store::GetMessageListSorted(*w.db.pool(), kAccount, "inbox", 1, 50, "desc");
        benchmark::DoNotOptimize(page);
    });
}
void BM_StoreSidebarReads(benchmark::State& state) {
    auto& w = world();
    timed(state, [&] {
        auto side = web::mailview::readSidebar(*w.db.pool(), kAccount);
        auto settings = store::GetUserSettings(*w.db.pool(), kAccount);
        benchmark::DoNotOptimize(side);
        benchmark::DoNotOptimize(settings);
    });
}
// The sidebar's reads one by one.
void BM_StoreSidebarEach(benchmark::State& state) {
    auto& w = world();
    sql::Pool& db = *w.db.pool();
    // The argument picks the read: DenseRange(0, 3) gives one run per case, with 3 landing in
    // default. The label set after the loop has to follow the same numbering.
    const int which = static_cast<int>(state.range(0));
    timed(state, [&] {
        switch (which) {
            case 0: benchmark::DoNotOptimize(store::GetLabels(db, kAccount)); break;
            case 1: benchmark::DoNotOptimize(store::GetUnreadCounts(db, kAccount)); break;
            case 2: benchmark::DoNotOptimize(store::GetTotalUnread(db, kAccount)); break;
            default: benchmark::DoNotOptimize(store::GetTotalRead(db, kAccount)); break;
        }
    });
    state.SetLabel(which == 0 ? "GetLabels" : which == 1 ? "GetUnreadCounts" : which == 2 ? "GetTotalUnread" : "GetTotalRead");
}
void BM_RenderFragmentOnly(benchmark::State& state) {
    auto& w = world();
    auto page = store::GetMessageListSorted(*w.db.pool(), kAccount, "inbox", 1, 50, "desc");
    if (!page) return state.SkipWithError("list failed");
    auto views = web::MailViews::loadEmbedded();
    // Page and record are prepared once before timing, so the samples hold only template execution
    // into a new string.
    const tmpl::Value record = tmpl::Value::record({{"Messages", web::mailview::listItemsValue(page->Items)},
                                                    {"Page", 1},
                                                    {"TotalPages", web::totalPages(page->Total)},
                                                    {"Total", page->Total},
                                                    {"LabelSlug", "inbox"},
                                                    {"SearchQuery", ""},
                                                    {"SortOrder", "desc"},
                                                    {"Email", kAccount}});
    timed(state, [&] {
        std::string out;
        (void)(*views)->set().execute(out, "mailbox_content", record);
        benchmark::DoNotOptimize(out);
    });
}

}  // namespace

// Fixed counts set the number of samples and keep the library from rerunning the body to find a
// count of its own.
BENCHMARK(BM_StoreInboxPage)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_StoreSidebarReads)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_StoreSidebarEach)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RenderFragmentOnly)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_MailboxPage)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_MailboxFragment)->Unit(benchmark::kMillisecond)->Iterations(200);
// An even iteration count flips the read flag back to where it started, so later benchmarks see
// the same unread state.
BENCHMARK(BM_MailboxPageAfterChange)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_MailboxFragmentAfterChange)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ArchiverPageAfterChange)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_MailboxFragmentDeepPage)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_MailboxFragmentLabel)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_MailboxSearchFragment)->Unit(benchmark::kMillisecond)->Iterations(100);
