// Bot delivery costs:
// - StreamFrame: one person's message to a channel that 100 bots hear (all messages), each with
//   a live event stream: the time from NotifyBots to the last bot's frame queued (p50/p95).
// - WebhookRate: 1,000 signed webhook deliveries at once to one loopback HTTPS receiver through
//   the guarded client, each round waited for until every delivery has ended (answered or
//   given up); reports deliveries per second, the deliveries that failed, and the thread
//   growth of the delivering side only (the receiver's acceptor and connection threads are
//   left out of the count).
// - DraftFanout: 20 bots each sending 10 draft chunks a second of 8 KB into one channel of 50
//   people whose live streams are drained as the server's writer would; reports the CPU the
//   handler, the hub and the writer use (cores), the resident memory and its growth, and the
//   frames delivered against those fanned out.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "bench_timing.hpp"
#include "auth/context.hpp"
#include "chat/bots/drafts.hpp"
#include "chat/bots/notify.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/timer.hpp"
#include "chat/bots/webhook.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "events/client.hpp"
#include "events/hub.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"
#include "net/client.hpp"
#include "store/accounts.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "support/h2_server.hpp"
#include "support/proc_stats.hpp"
#include "support/store_db.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/time.hpp"
#include "web/chat/chat_handler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

void StreamFrame(benchmark::State& state) {
    testing::StoreDB store;
    sql::Pool& db = *store.pool();
    (void)store::CreateUser(db, "anna@example.test", "Anna", "x", true);
    const int64_t conv = store::CreateChatChannel(db, "busy", "busy", "", false, "anna@example.test").value_or(0);
    chat::bots::NotifyDeps deps;
    deps.streams = std::make_shared<chat::bots::BotStreamRegistry>();
    std::vector<std::shared_ptr<http::Stream>> streams;
    for (int i = 0; i < 100; ++i) {
        auto bot = store::CreateChatBot(db, "bot" + std::to_string(i), "", "s", "anna@example.test");
        (void)store::InviteToChatConversation(db, conv, bot->Email, "bot", "member");
        (void)store::SetChatBotSubscription(db, bot->Email, conv, false);
        streams.push_back(std::make_shared<http::Stream>(1 << 20));
        deps.streams->registerBotStream(bot->Email, streams.back());
    }
    auto conversation = store::GetChatConversation(db, conv);
    store::ChatMessage m;
    m.ConversationID = conv;
    m.SenderEmail = "anna@example.test";
    m.BodyMD = "deploying now @bot7";
    m.BodyHTML = "<p>deploying now</p>";
    m.ID = store::InsertChatMessage(db, m).value_or(0);
    bench::timedLoop(state, [&] {
        for (auto& s : streams) {
            bool closing = false;
            (void)s->takeFrames(closing);  // the writers caught up
        }
    }, [&] { chat::bots::NotifyBots(db, deps, m, **conversation); });
}
BENCHMARK(StreamFrame)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Failure lines of webhook delivery seen while a benchmark runs.
std::atomic<int> webhookFailures{0};
void countFailures(void*, std::string_view line) {
    if (line.find("webhook failed after") != std::string_view::npos) ++webhookFailures;
}

// The receiver's threads are told apart by name: its acceptor is named once it runs, and the
// connection threads it starts inherit the name.
constexpr const char* kReceiverName = "h2-receiver";

std::string threadName(long id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The threads of this process that are not the receiver's.
size_t ownThreads() {
    size_t n = 0;
    for (long id : testing::threadIds())
        if (threadName(id) != kReceiverName) ++n;
    return n;
}

void WebhookRate(benchmark::State& state) {
    const auto beforeServer = testing::threadIds();
    testing::H2TestServer server([](const testing::H2Request&) { return testing::H2Reply{204, ""}; },
                                 {"hooks.example.test"});
    for (long id : testing::threadIds())
        if (std::find(beforeServer.begin(), beforeServer.end(), id) == beforeServer.end())
            std::ofstream("/proc/self/task/" + std::to_string(id) + "/comm") << kReceiverName;
    auto group = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{8, 4096, "bench"});
    net::ClientOptions o;
    o.resolver = chat::bots::guardedResolver(
        net::newFunctionResolver([](const std::string&) -> Result<net::Addresses> { return net::Addresses{"192.0.2.10"}; }));
    o.check = chat::bots::judgeWebhookAddresses;
    o.dial = [&server](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", server.port()); };
    o.extraCAFile = server.caFile();
    o.callbacks = group;
    chat::bots::WebhookDeps wd;
    wd.client = std::make_shared<net::Client>(std::move(o));
    // Retries wait on a timer as the server's do (steps of 100 ms rather than 2 s): an attempt
    // that failed with its connection starts again once the receiver has closed it, never at
    // once into the same teardown.
    auto timer = std::make_shared<chat::bots::TimerThread>();
    wd.after = [timer](std::chrono::milliseconds d, std::function<void()> fn) { timer->after(d, std::move(fn)); };
    wd.retryStep = std::chrono::milliseconds(100);
    auto delivery = std::make_shared<chat::bots::WebhookDelivery>(std::move(wd));
    chat::bots::BotWebhookPayload p;
    p.MessageID = 1;
    p.BodyMD = "hello";
    auto bot = [](int i) {
        store::ChatBot b;
        b.ChatUserEmail = "bot" + std::to_string(i % 50) + "@bots.quorvane.invalid";  // 20 each, under the 64
        b.Name = "bot" + std::to_string(i % 50);
        b.WebhookURL = "https://hooks.example.test/in";
        b.Secret = "00112233445566778899aabbccddeeff0011223344556677";
        return b;
    };
    // Every delivery handed over has ended, answered or given up.
    auto settled = [&] {
        for (int i = 0; i < 50; ++i)
            if (delivery->inFlight(bot(i).ChatUserEmail) > 0) return false;
        return true;
    };
    webhookFailures = 0;
    log::setCaptureSink(countFailures, nullptr);
    // One delivery first: the client's loop thread and the workers start with the first request.
    delivery->deliver(bot(0), p);
    while (!settled()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the completion's worker back to idle
    const size_t before = ownThreads();
    long grown = 0;
    size_t requests = 0;
    for (auto _ : state) {
        const size_t start = server.requestCount();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) delivery->deliver(bot(i), p);
        while (!settled()) {
            std::this_thread::sleep_for(1ms);
            grown = std::max(grown, static_cast<long>(ownThreads()) - static_cast<long>(before));
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["deliveries_per_s"] = 1000.0 / secs;
        requests += server.requestCount() - start;
    }
    log::setCaptureSink(nullptr, nullptr);
    grown = std::max(grown, static_cast<long>(ownThreads()) - static_cast<long>(before));
    state.counters["thread_growth"] = static_cast<double>(grown);
    state.counters["connections"] = static_cast<double>(server.connections());
    state.counters["requests_per_delivery"] = static_cast<double>(requests) / (1000.0 * static_cast<double>(state.iterations()));
    state.counters["failed"] = webhookFailures.load();
}
BENCHMARK(WebhookRate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// CPU time of the whole process so far, in seconds.
double processCPU() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The server's writer for a set of streams: woken when any has frames, it takes them all.
class Writer : public http::detail::StreamSink, public std::enable_shared_from_this<Writer> {
public:
    void wake() override {
        {
            std::lock_guard lk(mu_);
            woken_ = true;
        }
        cv_.notify_one();
    }
    void attach(const std::shared_ptr<http::Stream>& s) {
        streams_.push_back(s);
        s->attach(weak_from_this());
    }
    void start() {
        thread_ = std::thread([this] {
            std::unique_lock lk(mu_);
            while (!stop_) {
                cv_.wait(lk, [&] { return woken_ || stop_; });
                woken_ = false;
                lk.unlock();
                for (auto& s : streams_) {
                    bool closing = false;
                    for (auto& f : s->takeFrames(closing)) {
                        ++frames;
                        bytes += f.size();
                    }
                }
                lk.lock();
            }
            cpu = threadCPU();
        });
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    std::atomic<uint64_t> frames{0}, bytes{0};
    double cpu = 0;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false, stop_ = false;
    std::vector<std::shared_ptr<http::Stream>> streams_;
    std::thread thread_;
};

void DraftFanout(benchmark::State& state) {
    constexpr int kBots = 20, kPeople = 50, kChunksPerSecond = 10;
    constexpr size_t kChunkBytes = 8 * 1024;
    const auto seconds = std::chrono::seconds(state.range(0));
    testing::StoreDB store;
    sql::Pool& db = *store.pool();
    (void)store::CreateUser(db, "p0@example.test", "P0", "x", true);
    const int64_t conv = store::CreateChatChannel(db, "drafts", "drafts", "", false, "p0@example.test").value_or(0);
    events::Hub hub;
    auto writer = std::make_shared<Writer>();
    std::vector<events::Subscription> subs;
    for (int i = 0; i < kPeople; ++i) {
        const std::string email = "p" + std::to_string(i) + "@example.test";
        if (i > 0) {
            (void)store::CreateUser(db, email, "P", "x", false);
            (void)store::InviteToChatConversation(db, conv, email, "human", "member");
        }
        auto stream = std::make_shared<http::Stream>(events::Client::kQueueSize + events::Client::kControlRoom);
        writer->attach(stream);
        subs.push_back(hub.subscribe(std::make_shared<events::Client>(email, stream), {email}));
    }
    std::vector<std::string> bots;
    for (int i = 0; i < kBots; ++i) {
        auto bot = store::CreateChatBot(db, "drafter" + std::to_string(i), "", "s", "p0@example.test");
        (void)store::InviteToChatConversation(db, conv, bot->Email, "bot", "member");
        bots.push_back(bot->Email);
    }
    web::ChatBotDeps botDeps;
    botDeps.streams = std::make_shared<chat::bots::BotStreamRegistry>();
    botDeps.drafts = std::make_shared<chat::bots::BotDrafts>(SystemClock::shared());
    botDeps.after = [](std::chrono::milliseconds, std::function<void()>) {};  // no reaper turns in a run
    web::ChatDeps deps;
    deps.store = store.handle();
    deps.broadcast = [&hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
        hub.Broadcast(email, type, data);
    };
    deps.bots = std::make_shared<const web::ChatBotDeps>(std::move(botDeps));
    auto handler = std::make_shared<const web::ChatHandler>(std::move(deps));
    writer->start();

    const uint64_t rssBefore = testing::residentKiB();
    uint64_t rssPeak = rssBefore;
    std::atomic<uint64_t> accepted{0}, refused{0};
    double clientCPU = 0, cpuStart = 0, wall = 0;
    for (auto _ : state) {
        std::mutex mu;
        std::vector<std::thread> agents;
        const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        cpuStart = processCPU();
        for (int b = 0; b < kBots; ++b) {
            agents.emplace_back([&, b] {
                double own = 0;  // this agent's cost of building its requests: the client's, not the server's
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(b * 100 / kBots));
                const auto start = std::chrono::steady_clock::now();
                const int chunks = static_cast<int>(seconds.count()) * kChunksPerSecond;
                for (int seq = 1; seq <= chunks; ++seq) {
                    const double c0 = threadCPU();
                    std::string text(kChunkBytes, static_cast<char>('a' + (seq % 26)));
                    text.replace(0, 12, "chunk " + std::to_string(100000 + seq));
                    http::Request r = http::Request::make("POST", "/api/chat/bot/stream");
                    auth::setCaller(r, bots[b], bots[b], false);
                    r.headers.set("Content-Type", "application/json");
                    r.body = http::Body::fromString(nlohmann::json{{"event", "chunk"},
                                                                   {"draft_id", "answer"},
                                                                   {"conversation_id", conv},
                                                                   {"seq", seq},
                                                                   {"text", text}}
                                                        .dump());
                    own += threadCPU() - c0;
                    auto reply = handler->BotStream(r);
                    (reply && reply->status == 200 ? accepted : refused)++;
                    std::this_thread::sleep_until(start + seq * std::chrono::milliseconds(1000 / kChunksPerSecond));
                }
                std::lock_guard lk(mu);
                clientCPU += own;
            });
        }
        uint64_t peak = 0;
        while (std::chrono::steady_clock::now() < t0 + seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak = std::max(peak, testing::residentKiB());
        }
        for (auto& t : agents) t.join();
        rssPeak = std::max(rssPeak, peak);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double serverCPU = processCPU() - cpuStart - clientCPU;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer takes the last frames
    const uint64_t rssAfter = testing::residentKiB();
    writer->stop();
    state.counters["cpu_cores"] = serverCPU / wall;
    state.counters["writer_cpu_cores"] = writer->cpu / wall;
    state.counters["rss_mb"] = static_cast<double>(rssAfter) / 1024.0;
    state.counters["rss_peak_mb"] = static_cast<double>(rssPeak) / 1024.0;
    state.counters["rss_growth_mb"] = (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / 1024.0;
    state.counters["chunks_per_s"] = static_cast<double>(accepted.load()) / wall;
    state.counters["refused"] = static_cast<double>(refused.load());
    state.counters["frames_delivered_pct"] =
        100.0 * static_cast<double>(writer->frames.load()) / static_cast<double>(accepted.load() * kPeople);
    state.counters["MB_per_s_out"] = static_cast<double>(writer->bytes.load()) / 1e6 / wall;
}
BENCHMARK(DraftFanout)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
