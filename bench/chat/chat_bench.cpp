// Chat costs against the generated population of chat_population.hpp, on SQLite or, with
// QV_TEST_ENGINE=mariadb, on the MariaDB test server:
//  - the bootstrap's store reads (the conversation list with unread counts, then every listed
//    conversation's participants in one query), p50/p95, and the whole reply as the handler
//    writes it (reads and JSON; reply_kb is its size);
//  - the unread total behind /api/counts and the chat badge, cached and right after a write;
//  - the busiest channel's first page in activity order and by id;
//  - what the kept unread counts cost a write in the busiest channel (200 members): a message
//    sent, and the user's mark moved to it;
//  - rendering each blow-up case of 32 KiB (the worst is the figure to hold under 1 s).
// QV_BENCH_CHAT_MESSAGES sets the message count (default 1,000,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "bench_timing.hpp"
#include "chat_population.hpp"
#include "chat/markdown.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/mail/counts_cache.hpp"
#include "support/store_db.hpp"
#include "web/chat/chat_handler.hpp"
#include "unit/chat/blowup_corpus.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

struct ChatBenchStore {
    testing::EngineDB db{"chatbench"};
    benchchat::Population pop;
    sql::Pool& pool() { return *db.pool(); }
    ChatBenchStore() {
        benchchat::PopulationSize size;
        if (const char* v = std::getenv("QV_BENCH_CHAT_MESSAGES")) size.messages = std::atoll(v);
        const auto start = std::chrono::steady_clock::now();
        pop = benchchat::generate(pool(), size);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "generated %lld messages in %.1f s\n", static_cast<long long>(size.messages), s);
    }
};

ChatBenchStore& population() {
    static ChatBenchStore s;
    return s;
}

void BM_BootstrapReads(benchmark::State& state) {
    auto& p = population();
    timedLoop(state, [] {},
              [&] {
                  auto list = store::ListChatConversationsFor(p.pool(), p.pop.me);
                  if (!list) return state.SkipWithError("list failed");
                  std::vector<int64_t> ids;
                  for (const auto& c : *list) ids.push_back(c.ID);
                  auto parts = store::ListChatParticipantsOf(p.pool(), ids);
                  if (!parts) return state.SkipWithError("participants failed");
                  benchmark::DoNotOptimize(parts);
              });
}
BENCHMARK(BM_BootstrapReads)->Unit(benchmark::kMillisecond);

void BM_BootstrapReply(benchmark::State& state) {
    auto& p = population();
    web::ChatDeps deps;
    deps.store = p.db.handle();
    const web::ChatHandler handler(std::move(deps));
    size_t bytes = 0;
    timedLoop(state, [] {},
              [&] {
                  http::Request r = http::Request::make("GET", "/api/chat/bootstrap");
                  auth::setCaller(r, p.pop.me, p.pop.me, false);
                  auto reply = handler.Bootstrap(r);
                  if (!reply || reply->status != 200) return state.SkipWithError("bootstrap failed");
                  bytes = reply->body.size();
              });
    state.counters["reply_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_BootstrapReply)->Unit(benchmark::kMillisecond);

// Arg 0: repeated reads without writes; 1: each right after a write (cache emptied).
void BM_UnreadTotal(benchmark::State& state) {
    auto& p = population();
    const bool cold = state.range(0) == 1;
    timedLoop(state, [&] { if (cold) store::countsCache().clear(); },
              [&] { benchmark::DoNotOptimize(store::ChatUnreadTotal(p.pool(), p.pop.me)); });
}
BENCHMARK(BM_UnreadTotal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 1: activity order (the page script's default for channels); 0: id order.
void BM_BusiestChannelPage(benchmark::State& state) {
    auto& p = population();
    const bool activity = state.range(0) == 1;
    timedLoop(state, [] {},
              [&] {
                  auto page = store::ListChatMessages(p.pool(), p.pop.conversations.front(), 0, 0, 0, activity);
                  if (!page || page->empty()) return state.SkipWithError("page failed");
                  benchmark::DoNotOptimize(page);
              });
}
BENCHMARK(BM_BusiestChannelPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 0: a member's message into the busiest channel; 1: the user's mark moved to the newest.
void BM_WriteInBusiestChannel(benchmark::State& state) {
    auto& p = population();
    const int64_t conv = p.pop.conversations.front();
    const std::string& sender = p.pop.members.front().front();
    int64_t newest = 0;
    auto send = [&] {
        store::ChatMessage m;
        m.ConversationID = conv;
        m.SenderEmail = sender;
        m.BodyMD = "bench";
        m.BodyHTML = "<p>bench</p>";
        auto id = store::InsertChatMessage(p.pool(), m);
        if (id) newest = *id;
        return id.ok();
    };
    if (state.range(0) == 0) {
        timedLoop(state, [] {}, [&] { if (!send()) state.SkipWithError("send failed"); });
    } else {
        timedLoop(state, [&] { (void)send(); },
                  [&] {
                      if (!store::MarkChatRead(p.pool(), conv, p.pop.me, newest)) state.SkipWithError("mark failed");
                  });
    }
}
BENCHMARK(BM_WriteInBusiestChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RenderBlowUp(benchmark::State& state) {
    const auto corpus = chattest::blowUpCorpus();
    const auto& [name, md] = corpus[static_cast<size_t>(state.range(0))];
    state.SetLabel(name);
    size_t out = 0;
    for (auto _ : state) out = chat::RenderAndSanitize(md).size();
    state.counters["html_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_RenderBlowUp)->DenseRange(0, static_cast<int>(chattest::blowUpCorpus().size()) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
