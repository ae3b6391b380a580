// Load run: the executable in its core mode watching many idle accounts on the loopback
// Dovecot, and what that costs it in threads and resident memory.
//
//   idle_accounts_load [--accounts N] [--exe PATH] [--settle SECONDS] [--window SECONDS]
//
// Needs a Dovecot started by scripts/test-servers/start-dovecot.sh with room for N IDLE
// connections (DOVECOT_IMAP_CLIENT_LIMIT / DOVECOT_PROCESS_LIMIT, see that script) and
// QV_TEST_SERVERS_DIR pointing at its state folder. --exe measures another build of the
// executable (an older checkout, say) with fresh accounts of its own.
//
// Prints one line: accounts, IDLE connections held, idle CPU (percent of one core over the
// window, which by default spans more than one safety-poll period of every loop), threads,
// resident KiB, open descriptors and the highest one. A core that dies on the way is reported
// with the tail of its log. bench/app/idle_figures.sh runs it at 500, 2,000 and 5,000 accounts.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/app/core_process.hpp"
#include "integration/app/idle_accounts.hpp"
#include "integration/http/test_client.hpp"
#include "support/proc_stats.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;

struct Args {
    size_t accounts = 1000;
    std::string exe = QV_EXE;
    int settleSeconds = 10;
    int windowSeconds = 150;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--accounts") a.accounts = std::stoul(v);
        else if (k == "--exe") a.exe = v;
        else if (k == "--settle") a.settleSeconds = std::stoi(v);
        else if (k == "--window") a.windowSeconds = std::stoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    qv::testing::TempDir tmp;
    const std::string home = tmp.file("home"), suite = tmp.file("suite");
    const std::string dataDir = home + "/.config/Quorvane";
    const auto imap = qv::testing::imapServer();

    std::printf("adding %zu accounts to Dovecot and the core's store...\n", args.accounts);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string secret = qv::desktop::coretest::writeCoreSecret(dataDir);
    qv::desktop::coretest::seedIdleAccounts(dataDir, secret, args.accounts, "load");
    std::printf("  done in %lld s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count()));

    Child core({"--core"}, qv::desktop::coretest::imapCoreEnv(tmp, imap), tmp.file("core.err"), args.exe);
    if (core.pid() <= 0) {
        std::fprintf(stderr, "could not start %s\n", args.exe.c_str());
        return 1;
    }
    const nlohmann::json info = qv::desktop::coretest::awaitDiscovery(suite + "/core.json").value_or(nullptr);
    if (info.is_null()) {
        std::fprintf(stderr, "the core did not start:\n%s\n", qv::testing::readFile(tmp.file("core.err")).c_str());
        return 1;
    }
    // The core stops itself after a minute without requests.
    std::atomic<bool> done{false};
    std::thread keepAlive([&] {
        const auto port = static_cast<uint16_t>(info["port"].get<int>());
        const std::string token = info["token"];
        while (!done) {
            qv::testing::fetch(port, "GET", "/core/ping", {{"X-Core-Token", token}});
            for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    const pid_t pid = core.pid();
    const auto started = std::chrono::steady_clock::now();
    size_t idle = 0;
    while (std::chrono::steady_clock::now() - started < 10min) {
        idle = qv::testing::establishedTo(pid, imap.tlsPort);
        if (idle >= args.accounts) break;
        std::printf("  %zu/%zu IDLE connections, %zu threads\n", idle, args.accounts, qv::testing::threadCount(pid));
        std::this_thread::sleep_for(2s);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::printf("%zu IDLE connections after %lld s\n", idle, static_cast<long long>(waited.count()));

    std::this_thread::sleep_for(std::chrono::seconds(args.settleSeconds));
    const double cpu0 = qv::testing::cpuSeconds(pid);
    const auto window0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(args.windowSeconds));
    const double windowSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - window0).count();
    const double cpuPercent = (qv::testing::cpuSeconds(pid) - cpu0) * 100 / windowSeconds;
    size_t threads = 0, fds = 0;
    long highestFd = -1;
    uint64_t rss = 0;
    for (int i = 0; i < 20; ++i) {
        threads = std::max(threads, qv::testing::threadCount(pid));
        rss = std::max(rss, qv::testing::residentKiB(pid));
        const auto [n, highest] = qv::testing::openFds(pid);
        fds = std::max(fds, n);
        highestFd = std::max(highestFd, highest);
        std::this_thread::sleep_for(250ms);
    }
    if (auto status = core.wait(0ms)) {
        const std::string err = qv::testing::readFile(tmp.file("core.err"));
        std::fprintf(stderr, "the core ended (status %d); its last words:\n%s\n", *status,
                     err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
        done = true;
        keepAlive.join();
        return 1;
    }
    std::printf("accounts=%zu idle_connections=%zu idle_cpu_percent=%.3f threads=%zu rss_kib=%llu fds=%zu "
                "highest_fd=%ld threads_per_account=%.2f\n",
                args.accounts, idle, cpuPercent, threads, static_cast<unsigned long long>(rss), fds, highestFd,
                args.accounts ? static_cast<double>(threads) / static_cast<double>(args.accounts) : 0.0);

    done = true;
    keepAlive.join();
    ::kill(pid, SIGTERM);
    if (!core.wait(60s)) std::fprintf(stderr, "the core did not stop within 60 s of SIGTERM\n");
    return idle >= args.accounts ? 0 : 1;
}
