// Chat fan-out over loopback through the real executable in its core mode, on the generated
// chat population (chat_population.hpp, fixed seed) with 20 channels of exactly 50 members
// added over its accounts:
//   (a) one send at a time into a 50-member channel whose 50 members each hold /api/events:
//       the time from writing the POST of /api/chat/messages/send until each member's stream
//       has the chat_message frame, every arrival one sample;
//   (b) the same samples with 10,000 more streams open (accounts of their own: half idle, half
//       members of the population's channels) while 100 sends a second go round the 20
//       channels, each from another member.
// Accounts are signed in the way sign-in leaves them: a session token under the core's secret
// and its session row in the store. One epoll thread reads every stream (stream_readers.hpp)
// and reports its own cost; the core's threads and CPU are read from /proc. Besides the
// samples, each send is split into the server's work before its fan-out (POST to its first
// frame) and the fan-out itself (first to last frame).
//
// A plain figures program: run it pinned, the core on other cores than the reader, e.g.
//   QV_BENCH_SERVER_CPUS=6,7 taskset -c 5 build/bench/bench/chat/chat_fanout_figures
//       [messages, default 1000000] [seconds of (b), default 30] [other streams of (b), default 10000]
// QV_BENCH_SERVER_CPUS (default "6,7", empty: not pinned) is where the core runs.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "chat_core_run.hpp"
#include "chat_population.hpp"
#include "integration/app/core_process.hpp"
#include "integration/app/idle_accounts.hpp"
#include "integration/http/test_client.hpp"
#include "sql/connect.hpp"
#include "store/chat/conversations.hpp"
#include "stream_readers.hpp"
#include "support/proc_stats.hpp"
#include "support/store_db.hpp"

namespace {

using namespace std::chrono_literals;
using qv::Result;
using qv::Status;
using qv::benchchat::monoNs;
using qv::desktop::coretest::Child;

constexpr int kChannels = 20, kMembers = 50, kOtherStreams = 10'000;
// Enough senders that a slow reply never holds back the next send's start: the POST is
// written at its time, whatever the replies before it do.
constexpr int kIsolatedSends = 200, kRate = 100, kSenders = 32;
constexpr int kFirstLoadedSend = 1001;  // sends of (b) are numbered from here

std::string idleAccount(int i) { return "idle" + std::to_string(i) + "@bench.test"; }

struct Fanout {
    std::vector<int64_t> channels;
    std::vector<std::vector<std::string>> members;  // per channel; the first is its owner
    std::vector<std::string> others;                // accounts of the extra streams
    std::map<std::string, std::string> cookie;      // "authToken=…" per account
};

// The 50-member channels over the population's accounts, the accounts of the other streams,
// and a session for every account that holds a stream.
Fanout addFanout(qv::sql::Pool& db, const qv::benchchat::Population& pop, const std::string& secret) {
    Fanout f;
    for (int k = 0; k < kChannels; ++k) {
        std::vector<std::string> m;
        for (int j = 0; j < kMembers; ++j) m.push_back(qv::benchchat::account(k * kMembers + j));
        const std::string name = "fanout-" + std::to_string(k);
        auto id = qv::store::CreateChatChannel(db, name, name, "", false, m[0]);
        if (!id) throw std::runtime_error("channel: " + id.error().message);
        for (size_t j = 1; j < m.size(); ++j)
            if (!qv::store::InviteToChatConversation(db, *id, m[j], "human", "member"))
                throw std::runtime_error("invite " + m[j]);
        f.channels.push_back(*id);
        f.members.push_back(std::move(m));
    }
    Status st = qv::sql::withTx(db, [&](qv::sql::Tx& tx) -> Status {
        for (int i = 0; i < kOtherStreams; ++i) {
            f.others.push_back(idleAccount(i));
            if (auto r = tx.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", f.others.back(), "Idle");
                !r)
                return r.error();
            // Half of them belong to channels that hear no send of the run.
            if (i % 2 == 1) {
                const int64_t conv = pop.conversations[10 + static_cast<size_t>(i) % 390];
                if (auto r = tx.exec("INSERT INTO chat_participants (conversation_id, email) VALUES (?, ?)", conv,
                                     f.others.back());
                    !r)
                    return r.error();
            }
        }
        return Status::Ok();
    });
    if (!st) throw std::runtime_error("other accounts: " + st.error().message);

    qv::config::Config cfg;
    cfg.JWTSecret = secret;
    auto signIn = [&](const std::string& email) {
        auto token = qv::auth::GenerateWebToken(email, 0, cfg);
        auto claims = token ? qv::auth::VerifyToken(*token, cfg) : Result<qv::auth::Claims>(token.error());
        if (!claims || !qv::auth::RecordSession(db, claims->ID, email, qv::auth::kClassWeb))
            throw std::runtime_error("session for " + email);
        f.cookie[email] = std::string(qv::auth::kAuthCookie) + "=" + *token;
    };
    for (const auto& m : f.members)
        for (const auto& e : m) signIn(e);
    for (const auto& e : f.others) signIn(e);
    return f;
}

// The POSTs of the run and their start times, by send number.
class Sends {
public:
    Sends(uint16_t port, std::string token, const Fanout& f) : port_(port), token_(std::move(token)), f_(f) {
        sentNs_.resize(kFirstLoadedSend + 3600 * kRate);
    }
    size_t capacity() const { return sentNs_.size(); }

    // Send number n into channel k from member m, on `client`; false when it was refused.
    bool post(qv::testing::TestClient& client, int n, int k, int m) {
        const std::string& who = f_.members[static_cast<size_t>(k)][static_cast<size_t>(m)];
        const std::string body = nlohmann::json{{"conversation_id", f_.channels[static_cast<size_t>(k)]},
                                                {"body_md", std::string(qv::benchchat::kSendMark) + std::to_string(n) +
                                                                "# status update from " + who}}
                                     .dump();
        const int64_t t0 = monoNs();
        sentNs_[static_cast<size_t>(n)] = t0;
        for (int64_t last = lastStartNs_.load(); last < t0 && !lastStartNs_.compare_exchange_weak(last, t0);) {
        }
        const bool sent = client.request("POST", "/api/chat/messages/send",
                                         {{"X-Core-Token", token_},
                                          {"Cookie", f_.cookie.at(who)},
                                          {"Content-Type", "application/json"}},
                                         body);
        const auto reply = client.read();
        std::lock_guard lk(mu_);
        replyMs_.push_back(static_cast<double>(monoNs() - t0) / 1e6);
        if (!sent || reply.status != 200) {
            ++refused_;
            return false;
        }
        return true;
    }
    int64_t sentNs(int n) const { return sentNs_[static_cast<size_t>(n)]; }
    int64_t lastStartNs() const { return lastStartNs_.load(); }
    std::vector<double> takeReplyMs() {
        std::lock_guard lk(mu_);
        return std::exchange(replyMs_, {});
    }
    int refused() const { return refused_; }
    uint16_t port() const { return port_; }

private:
    const uint16_t port_;
    const std::string token_;
    const Fanout& f_;
    std::vector<int64_t> sentNs_;  // each slot written by the one sender of that number
    std::atomic<int64_t> lastStartNs_{0};
    std::mutex mu_;                // guards replyMs_, refused_
    std::vector<double> replyMs_;
    int refused_ = 0;
};

void waitFor(const std::function<bool()>& done, std::chrono::seconds limit, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out: " + what);
        std::this_thread::sleep_for(2ms);
    }
}

// Opens the streams of `accounts`, a few hundred ahead of the server at most.
void openStreams(qv::benchchat::StreamReaders& readers, const Fanout& f, const std::vector<std::string>& accounts) {
    const size_t base = readers.requested();
    for (size_t i = 0; i < accounts.size(); ++i) {
        readers.open(f.cookie.at(accounts[i]));
        if (i % 100 == 99)
            waitFor([&] { return readers.connected() + readers.ended() + 300 > readers.requested(); }, 60s,
                    "streams to open");
    }
    waitFor([&] { return readers.connected() + readers.ended() >= base + accounts.size(); }, 120s, "streams to open");
    if (readers.ended() > 0) throw std::runtime_error(std::to_string(readers.ended()) + " streams refused");
}

// Besides every arrival, each send's first arrival (the server's work before its fan-out
// began) and the spread from its first to its last arrival (the fan-out itself).
struct Figure {
    std::string name;
    std::vector<double> ms, readerMs, firstMs, spreadMs;
    int64_t expected = 0;
};

Figure collect(const std::string& name, const qv::benchchat::StreamReaders& readers, const Sends& sends, int first,
               int last) {
    Figure out{name, {}, {}, {}, {}, static_cast<int64_t>(last - first + 1) * kMembers};
    std::map<int, std::pair<int64_t, int64_t>> bySend;  // first and last arrival
    for (const auto& a : readers.samples()) {
        if (a.send < first || a.send > last) continue;
        out.ms.push_back(static_cast<double>(a.atNs - sends.sentNs(a.send)) / 1e6);
        out.readerMs.push_back(static_cast<double>(a.readerNs) / 1e6);
        auto [it, added] = bySend.try_emplace(a.send, a.atNs, a.atNs);
        it->second.first = std::min(it->second.first, a.atNs);
        it->second.second = std::max(it->second.second, a.atNs);
    }
    for (const auto& [send, span] : bySend) {
        out.firstMs.push_back(static_cast<double>(span.first - sends.sentNs(send)) / 1e6);
        out.spreadMs.push_back(static_cast<double>(span.second - span.first) / 1e6);
    }
    return out;
}

// p50, p95, p99 and the largest of the samples.
struct Spread {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
    return {at(0.50), at(0.95), at(0.99), v.back()};
}

void print(const Figure& f, const std::vector<double>& replyMs) {
    const Spread s = spread(f.ms), reader = spread(f.readerMs), reply = spread(replyMs);
    const Spread firstArrival = spread(f.firstMs), fan = spread(f.spreadMs);
    std::printf("%s: samples %zu of %lld, p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms\n", f.name.c_str(),
                f.ms.size(), static_cast<long long>(f.expected), s.p50, s.p95, s.p99, s.max);
    std::printf("%s: per send, POST to first frame p50 %.2f ms, p95 %.2f ms; first to last frame p50 %.2f ms, p95 "
                "%.2f ms, max %.2f ms\n",
                f.name.c_str(), firstArrival.p50, firstArrival.p95, fan.p50, fan.p95, fan.max);
    std::printf("%s: reader's own share of a sample p95 %.3f ms, max %.3f ms; POST reply p50 %.2f ms, p95 %.2f ms\n",
                f.name.c_str(), reader.p95, reader.max, reply.p50, reply.p95);
}

}  // namespace

int main(int argc, char** argv) try {
    const int64_t messages = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int loadedSeconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 30, 1, 3600);
    const size_t otherStreams = std::min<size_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kOtherStreams,
                                                 kOtherStreams);
    const char* cpus = std::getenv("QV_BENCH_SERVER_CPUS");
    const std::string serverCPUs = cpus ? cpus : "6,7";

    qv::benchchat::CoreFolders run;
    const std::string secret = qv::desktop::coretest::writeCoreSecret(run.dataDir);
    auto pool = qv::testing::openSQLiteStore(run.dbPath()).pool;
    qv::benchchat::PopulationSize size;
    size.messages = messages;
    auto t0 = std::chrono::steady_clock::now();
    const auto pop = qv::benchchat::generate(*pool, size);
    Fanout fan = addFanout(*pool, pop, secret);
    pool->close();
    pool.reset();
    std::fprintf(stderr, "populated %lld messages, %d channels of %d, %zu sessions in %.1f s\n",
                 static_cast<long long>(messages), kChannels, kMembers, fan.cookie.size(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    std::vector<std::string> args = {"--core"};
    std::string exe = QV_EXE;
    if (!serverCPUs.empty()) {
        args = {"-c", serverCPUs, QV_EXE, "--core"};
        exe = "/usr/bin/taskset";
    }
    Child core(args, run.env(), run.errPath, exe);
    auto info = qv::benchchat::awaitCoreInfo(run, 60s);
    if (!info) throw std::runtime_error("the core did not start:\n" + qv::testing::readFile(run.errPath));
    const auto port = static_cast<uint16_t>((*info)["port"].get<int>());
    const std::string token = (*info)["token"];
    std::fprintf(stderr, "core pid %d on cpus %s, port %u\n", core.pid(),
                 serverCPUs.empty() ? "any" : serverCPUs.c_str(), port);
    // A store the generator wrote has never had its chat HTML backfilled: the core does it once,
    // a few seconds after its start, holding the store's writer for each chunk. The figures are
    // the steady state after it.
    t0 = std::chrono::steady_clock::now();
    if (!qv::benchchat::awaitCoreLog(run, "one-time migration backfill_chat_body_html applied", 900s))
        throw std::runtime_error("the chat backfill did not end:\n" + qv::testing::readFile(run.errPath));
    std::fprintf(stderr, "the core's chat backfill ended after %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const size_t threadsIdle = qv::testing::threadCount(core.pid());

    Sends sends(port, token, fan);
    qv::benchchat::StreamReaders readers(port, token, kChannels * kMembers + kOtherStreams, sends.capacity());

    // (a): the first channel's 50 streams alone, one send at a time.
    openStreams(readers, fan, fan.members[0]);
    const size_t threadsA = qv::testing::threadCount(core.pid());
    {
        qv::testing::TestClient client(port);
        for (int n = 1; n <= kIsolatedSends; ++n) {
            sends.post(client, n, 0, n % kMembers);
            waitFor([&] { return readers.arrived(n) >= kMembers; }, 10s, "send " + std::to_string(n));
            std::this_thread::sleep_for(10ms);
        }
    }
    auto replyA = sends.takeReplyMs();

    // (b): every other stream, then 100 sends a second round the channels.
    std::vector<std::string> rest;
    for (int k = 1; k < kChannels; ++k) rest.insert(rest.end(), fan.members[k].begin(), fan.members[k].end());
    rest.insert(rest.end(), fan.others.begin(), fan.others.begin() + static_cast<std::ptrdiff_t>(otherStreams));
    t0 = std::chrono::steady_clock::now();
    openStreams(readers, fan, rest);
    std::fprintf(stderr, "%zu streams open in %.1f s; loaded phase starts\n", readers.connected(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(1s);
    const size_t threadsB = qv::testing::threadCount(core.pid());
    const int loadedSends = loadedSeconds * kRate;
    const int lastLoaded = kFirstLoadedSend + loadedSends - 1;
    std::atomic<size_t> threadsPeak{threadsB};
    std::atomic<bool> sendersDone{false};
    std::vector<double> lateMs;
    std::mutex lateMu;
    const double cpu0 = qv::testing::cpuSeconds(core.pid());
    const auto start = std::chrono::steady_clock::now() + 100ms;
    {
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                qv::testing::TestClient client(port);
                std::vector<double> late;
                for (int i = s; i < loadedSends; i += kSenders) {
                    const auto due = start + std::chrono::microseconds(1'000'000LL * i / kRate);
                    std::this_thread::sleep_until(due);
                    late.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
                    const int n = kFirstLoadedSend + i;
                    sends.post(client, n, i % kChannels, (i / kChannels) % kMembers);
                }
                std::lock_guard lk(lateMu);
                lateMs.insert(lateMs.end(), late.begin(), late.end());
            });
        }
        std::thread watch([&] {
            while (!sendersDone) {
                threadsPeak = std::max(threadsPeak.load(), qv::testing::threadCount(core.pid()));
                std::this_thread::sleep_for(200ms);
            }
        });
        for (auto& t : senders) t.join();
        sendersDone = true;
        watch.join();
    }
    // Over the schedule's length: the last send started one interval before its end.
    const double loadedWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double lastStart = static_cast<double>(sends.lastStartNs() - sends.sentNs(kFirstLoadedSend)) / 1e9;
    const double serverCores = (qv::testing::cpuSeconds(core.pid()) - cpu0) / loadedWall;
    auto replyB = sends.takeReplyMs();
    // The last frames settle; what has not arrived by then counts as missing.
    try {
        waitFor([&] { return readers.arrived(lastLoaded) >= kMembers; }, 5s, "the last send");
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(500ms);
    readers.stop();

    Figure a = collect("(a) 50 streams, one send at a time", readers, sends, 1, kIsolatedSends);
    Figure b = collect("(b) " + std::to_string(readers.connected()) + " streams, 100 sends/s", readers, sends,
                       kFirstLoadedSend, lastLoaded);
    std::printf("population: %lld messages, seed 20261215; server cpus %s\n", static_cast<long long>(messages),
                serverCPUs.empty() ? "any" : serverCPUs.c_str());
    print(a, replyA);
    print(b, replyB);
    const Spread late = spread(lateMs);
    std::printf("(b): %d sends started over %.2f s (%.1f/s), refused %d, start behind schedule p95 %.2f ms, max %.2f "
                "ms; server %.2f cores\n",
                loadedSends, lastStart, (loadedSends - 1) / lastStart, sends.refused(), late.p95, late.max,
                serverCores);
    std::printf("server threads: idle %zu, 50 streams %zu, %zu streams %zu, peak under load %zu\n", threadsIdle,
                threadsA, readers.connected(), threadsB, threadsPeak.load());
    std::printf("reader (one epoll thread): busy %.1f %% of wall, cpu %.1f %%\n", 100 * readers.busyShare(),
                100 * readers.cpuShare());

    ::kill(core.pid(), SIGTERM);
    if (!core.wait(30s)) std::fprintf(stderr, "the core did not stop within 30 s\n");
    // The core's log without the line each stream writes as it opens and ends.
    std::istringstream log(qv::testing::readFile(run.errPath));
    std::fprintf(stderr, "core log:\n");
    for (std::string line; std::getline(log, line);)
        if (line.find("[sse] Client ") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
} catch (const std::exception& e) {
    std::cerr << "chat_fanout_figures: " << e.what() << "\n";
    return 1;
}
