// What a user with a large mailbox waits for, measured on the real executable in its core mode
// against the Dovecot test server: a fresh account of N generated messages (bench_messages.hpp)
// signs in, and while its first synchronisation runs
//   - sign-in to the newest message shown at the top of the inbox page,
//   - the inbox page and its htmx fragment, one request every 50 ms, until every message is stored
//     (each request one sample: the reads a user makes while the sync writes);
// then, the sync over, the fragment's throughput under wrk at 8, 16 and 32 connections, with the
// core's CPU time (all threads) per request served, and the same at 16 connections over every
// page of the inbox in turn (pages 1 to 200 at most), so that no request finds its page kept,
// and on the first page while another process commits to the store more often than requests
// come, so that hardly any request finds anything kept.
// Its memory is read at three moments (at start, idle a few seconds after the sync, after wrk):
// the resident set, and apart its anonymous part (heaps, caches) and its file-backed part (the
// store's mapped pages, the executable), from /proc.
// A plain figures program, not a test; it prints one table.
//
//   build/bench/bench/mail/mail_core_figures [messages, default 10000] [wrk seconds, default 10]
// QV_FIGURES_USER="<address> <password>" reuses an account an earlier run filled (it prints them);
// QV_FIGURES_LOG=<file> keeps the core's log; QV_FIGURES_EXE=<executable> runs another build's
// executable (a second build measured by the same program).
// Needs the Dovecot test server (scripts/test-servers/start-dovecot.sh) and wrk.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../percentile.hpp"
#include "bench_messages.hpp"
#include "raw_imap.hpp"
#include "chat/chat_core_run.hpp"
#include "integration/app/core_process.hpp"
#include "integration/http/test_client.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "support/test_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using qv::bench::percentile;

// Messages stored so far, read from the core's store file without writing to it.
int64_t storedMessages(const std::string& dbPath) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// The resident set and its anonymous and file-backed parts, in MiB.
struct Memory {
    double rss = 0, anon = 0, file = 0;
};

Memory memoryOf(int pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    auto mib = [](const std::string& l) { return std::atof(l.c_str() + l.find(':') + 1) / 1024; };
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss = mib(line);
        if (line.rfind("RssAnon:", 0) == 0) m.anon = mib(line);
        if (line.rfind("RssFile:", 0) == 0) m.file = mib(line);
    }
    return m;
}

// The CPU time the process has used so far, all its threads, in milliseconds.
double cpuMsOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A wrk script that asks for pages 1 to `pages` in turn, each of its threads a different part
// of them, so that no page comes again before the core has read every other one: requests that
// a page kept from an earlier request cannot answer.
std::string pagesInTurnScript(const std::string& dir, int pages) {
    const std::string path = dir + "/pages_in_turn.lua";
    std::ofstream(path) << "local threads = 0\n"
                           "function setup(thread) thread:set(\"first\", threads); threads = threads + 1 end\n"
                           "local n = 0\n"
                           "function request()\n"
                           "  local page = (first + n * 4) % "
                        << pages
                        << " + 1\n"
                           "  n = n + 1\n"
                           "  return wrk.format(nil, wrk.path .. \"?page=\" .. page)\n"
                           "end\n";
    return path;
}

// wrk's requests per second, or 0 when it did not run; `requests` the requests it completed.
double wrkRate(int connections, int seconds, const std::string& url, const Headers& headers, std::string& latency,
               double& requests, const std::string& script = {}) {
    std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s --latency";
    if (!script.empty()) cmd += " -s '" + script + "'";
    for (const auto& [k, v] : headers) cmd += " -H '" + k + ": " + v + "'";
    cmd += " '" + url + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::string out;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) latency = m[1];
    if (out.find("Non-2xx") != std::string::npos) throw std::runtime_error("wrk met error replies:\n" + out);
    if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) requests = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int wrkSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    qv::benchchat::CoreFolders run;
    const auto imap = qv::testing::imapServer();
    qv::testing::MailUser user;
    if (const char* reuse = std::getenv("QV_FIGURES_USER")) {
        // An account an earlier run filled with the same number of messages: "address password".
        const std::string text = reuse;
        user = {text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)};
    } else {
        user = qv::testing::freshMailUser("mailfig");
        const auto t0 = Clock::now();
        // Oldest first, each with its own date, as mail arrives: message 1, the newest, has the
        // highest UID and the latest internal date.
        auto msgs = qv::benchmail::benchMessages(messages);
        std::reverse(msgs.begin(), msgs.end());
        qv::synctest::importMessages(user.address, "INBOX", msgs, true);
        std::fprintf(stderr, "imported %d messages into Dovecot for \"%s %s\" in %.1f s\n", messages,
                     user.address.c_str(), user.password.c_str(), msSince(t0) / 1000);
        // The server's first open of the imported INBOX, untimed: see warmMailbox.
        const auto t1 = Clock::now();
        qv::benchmail::warmMailbox(imap.host, imap.port, user.address, user.password);
        std::fprintf(stderr, "Dovecot's first open and header fetch of the imported INBOX: %.1f s\n",
                     msSince(t1) / 1000);
    }

    const char* exe = std::getenv("QV_FIGURES_EXE");
    qv::desktop::coretest::Child core({"--core"}, run.envWithImap(imap), run.errPath, exe ? exe : QV_EXE);
    auto info = qv::benchchat::awaitCoreInfo(run, std::chrono::seconds(60));
    if (!info) throw std::runtime_error("the core did not start:\n" + qv::testing::readFile(run.errPath));
    const Memory atStart = memoryOf(core.pid());
    const auto port = static_cast<uint16_t>((*info)["port"].get<int>());
    const std::string token = (*info)["token"];

    // Sign-in, as the page posts it; the first synchronisation starts behind it.
    const auto signInAt = Clock::now();
    const std::string cookie = qv::benchchat::signInCookie(port, token, user);
    const double signInMs = msSince(signInAt);

    const std::string inbox = "/mailbox/" + user.address + "/inbox";
    const Headers page = {{"X-Core-Token", token}, {"Cookie", cookie}};
    Headers fragment = page;
    fragment.emplace_back("HX-Request", "true");
    // The newest message's subject ends in " #1"; the list writes the subject as text.
    const std::regex newest(R"( #1(<|\s*</))");

    std::vector<double> pageMs, fragmentMs;
    double newestShownMs = -1, syncMs = -1;
    int64_t stored = 0;
    auto lastCount = Clock::now() - std::chrono::seconds(1);
    qv::testing::TestClient client(port, 30000);
    for (int i = 0; syncMs < 0; ++i) {
        if (msSince(signInAt) > 30 * 60 * 1000.0) throw std::runtime_error("the sync did not end within 30 minutes");
        const bool isFragment = i % 2 == 1;
        const auto t = Clock::now();
        if (!client.request("GET", inbox, isFragment ? fragment : page)) throw std::runtime_error("request failed");
        auto r = client.read();
        const double ms = msSince(t);
        if (r.status != 200) throw std::runtime_error("inbox answered " + std::to_string(r.status));
        (isFragment ? fragmentMs : pageMs).push_back(ms);
        if (newestShownMs < 0 && std::regex_search(r.body, newest)) newestShownMs = msSince(signInAt);
        if (msSince(lastCount) >= 250) {
            lastCount = Clock::now();
            stored = storedMessages(run.dbPath());
            if (stored >= messages) syncMs = msSince(signInAt);
        }
        std::this_thread::sleep_until(t + std::chrono::milliseconds(50));
    }
    client.close();
    // Idle: the sync over, nothing asked; what stays is what the process keeps.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Memory idle = memoryOf(core.pid());

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + inbox;
    struct LoadRun {
        int connections;
        double rate;
        std::string p99;
        double cpuMsPerRequest;
    };
    std::vector<LoadRun> rates;
    for (int c : {8, 16, 32}) {
        std::string p99;
        double requests = 0;
        const double cpu0 = cpuMsOf(core.pid());
        const double rate = wrkRate(c, wrkSeconds, url, fragment, p99, requests);
        const double cpu = cpuMsOf(core.pid()) - cpu0;
        rates.push_back({c, rate, p99, requests > 0 ? cpu / requests : 0});
    }
    // The same load over every page of the inbox in turn (up to 200 pages).
    const int pages = std::clamp(messages / 50, 1, 200);
    LoadRun inTurn{16, 0, {}, 0};
    {
        double requests = 0;
        const double cpu0 = cpuMsOf(core.pid());
        inTurn.rate = wrkRate(16, wrkSeconds, url, fragment, inTurn.p99, requests,
                              pagesInTurnScript(run.tmp.path().string(), pages));
        inTurn.cpuMsPerRequest = requests > 0 ? (cpuMsOf(core.pid()) - cpu0) / requests : 0;
    }
    // The same load on the first page while another process commits to the store more often
    // than requests come (a desktop beside the core, a backup): each commit moves the store's
    // generation, so that what the core kept of the page, its counts and the session does not
    // serve — the cost of a request that finds nothing kept.
    LoadRun underWrites{16, 0, {}, 0};
    double commitsPerRequest = 0;
    {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> commits{0};
        std::thread writer([&] {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(run.dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 1000);
                sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
                // A time nothing on the page shows, between two values: writing a value back
                // unchanged commits nothing.
                constexpr const char* kFlip =
                    "UPDATE users SET updated_at = CASE updated_at WHEN '2001-01-01T00:00:00Z' "
                    "THEN '2001-01-01T00:00:01Z' ELSE '2001-01-01T00:00:00Z' END";
                while (!stop) {
                    if (sqlite3_exec(db, kFlip, nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
                }
            }
            sqlite3_close(db);
        });
        double requests = 0;
        const double cpu0 = cpuMsOf(core.pid());
        underWrites.rate = wrkRate(16, wrkSeconds, url, fragment, underWrites.p99, requests);
        underWrites.cpuMsPerRequest = requests > 0 ? (cpuMsOf(core.pid()) - cpu0) / requests : 0;
        stop = true;
        writer.join();
        if (commits == 0) throw std::runtime_error("the writer beside the core committed nothing");
        commitsPerRequest = requests > 0 ? static_cast<double>(commits) / requests : 0;
    }
    const Memory afterLoad = memoryOf(core.pid());
    ::kill(core.pid(), SIGTERM);
    (void)core.wait(std::chrono::seconds(20));
    if (const char* keep = std::getenv("QV_FIGURES_LOG"))
        std::filesystem::copy_file(run.errPath, keep, std::filesystem::copy_options::overwrite_existing);

    std::printf("| measure, %d messages | figure |\n|---|---|\n", messages);
    std::printf("| sign-in answered | %.0f ms |\n", signInMs);
    std::printf("| sign-in to the newest message on the inbox page | %.0f ms |\n", newestShownMs);
    std::printf("| sign-in to every message stored | %.2f s |\n", syncMs / 1000);
    std::printf("| inbox page while the sync writes (%zu samples) | p50 %.1f ms, p95 %.1f ms, max %.1f ms |\n",
                pageMs.size(), percentile(pageMs, 0.5), percentile(pageMs, 0.95), percentile(pageMs, 1));
    std::printf("| inbox fragment while the sync writes (%zu samples) | p50 %.1f ms, p95 %.1f ms, max %.1f ms |\n",
                fragmentMs.size(), percentile(fragmentMs, 0.5), percentile(fragmentMs, 0.95),
                percentile(fragmentMs, 1));
    for (const LoadRun& r : rates)
        std::printf("| inbox fragment throughput, wrk %d connections | %.0f req/s (p99 %s), CPU %.3f ms a request |\n",
                    r.connections, r.rate, r.p99.c_str(), r.cpuMsPerRequest);
    std::printf(
        "| inbox fragment, pages 1 to %d in turn, wrk %d connections | %.0f req/s (p99 %s), CPU %.3f ms a request |\n",
        pages, inTurn.connections, inTurn.rate, inTurn.p99.c_str(), inTurn.cpuMsPerRequest);
    std::printf(
        "| inbox fragment, another process committing all the while (%.1f commits a request), wrk %d connections | "
        "%.0f req/s (p99 %s), CPU %.3f ms a request |\n",
        commitsPerRequest, underWrites.connections, underWrites.rate, underWrites.p99.c_str(),
        underWrites.cpuMsPerRequest);
    for (const auto& [label, m] : {std::pair{"at start", atStart}, std::pair{"idle after the sync", idle},
                                   std::pair{"after the wrk runs", afterLoad}})
        std::printf("| memory %s | RSS %.1f MiB: anonymous %.1f MiB, file-backed %.1f MiB |\n", label, m.rss, m.anon,
                    m.file);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "mail_core_figures: " << e.what() << "\n";
    return 1;
}
