// Bot delivery costs:
// - StreamFrame: one person's message to a channel that 100 bots hear (all messages), each with
//   a live event stream: the time from NotifyBots to the last bot's frame queued (p50/p95).
// - WebhookRate: 1,000 signed webhook deliveries at once to one loopback HTTPS receiver through
//   the guarded client; reports deliveries per second and the process's thread growth.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "bench_timing.hpp"
#include "chat/bots/notify.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/webhook.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "http/stream.hpp"
#include "net/client.hpp"
#include "store/accounts.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "support/h2_server.hpp"
#include "support/store_db.hpp"
#include "util/task_group.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

int threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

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

void WebhookRate(benchmark::State& state) {
    testing::H2TestServer server([](const testing::H2Request&) { return testing::H2Reply{204, ""}; },
                                 {"hooks.example.test"});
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
    wd.after = [](std::chrono::milliseconds, std::function<void()> fn) { fn(); };
    auto delivery = std::make_shared<chat::bots::WebhookDelivery>(std::move(wd));
    chat::bots::BotWebhookPayload p;
    p.MessageID = 1;
    p.BodyMD = "hello";
    const int before = threads();
    int grown = 0;
    for (auto _ : state) {
        const size_t start = server.requestCount();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            store::ChatBot bot;
            bot.ChatUserEmail = "bot" + std::to_string(i % 50) + "@bots.quorvane.invalid";  // 20 each, under the 64
            bot.Name = "bot";
            bot.WebhookURL = "https://hooks.example.test/in";
            bot.Secret = "00112233445566778899aabbccddeeff0011223344556677";
            delivery->deliver(bot, p);
        }
        while (server.requestCount() < start + 1000) std::this_thread::sleep_for(1ms);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["deliveries_per_s"] = 1000.0 / secs;
        grown = std::max(grown, threads() - before);
    }
    state.counters["thread_growth"] = grown;
    state.counters["connections"] = static_cast<double>(server.connections());
}
BENCHMARK(WebhookRate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
