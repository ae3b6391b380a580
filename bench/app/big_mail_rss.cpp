// Load run: the executable in its core mode opening one very large mail (41 MB of text by
// default) again and again, and what that does to its resident memory: before the first opening,
// the peak while opening (the first one fetches the body from IMAP and stores it) and a moment
// after the last.
//
//   big_mail_rss [--megabytes M] [--opens N] [--exe PATH]
//
// Needs the loopback Dovecot of scripts/test-servers/start-dovecot.sh with QV_TEST_SERVERS_DIR
// pointing at its state folder (bench/big_mail_rss.sh starts and stops one). Prints one line;
// exits 1 when an opening fails.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/app/big_mail.hpp"
#include "integration/app/core_process.hpp"
#include "integration/http/test_client.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;

struct Args {
    size_t megabytes = 41;
    int opens = 10;
    std::string exe = QV_EXE;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--megabytes") a.megabytes = std::stoul(v);
        else if (k == "--opens") a.opens = std::stoi(v);
        else if (k == "--exe") a.exe = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    return a;
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    qv::testing::TempDir tmp;
    const std::string suite = tmp.file("suite");
    const auto imap = qv::testing::imapServer();
    const auto user = qv::testing::freshMailUser("bigmail");
    {
        const std::string body = qv::desktop::coretest::bigTextBody(args.megabytes * 1000 * 1000);
        qv::testing::deliverMessage(user.address, "From: Ada <ada@example.org>\r\nTo: " + user.address +
                                                      "\r\nSubject: Big\r\nMessage-ID: <big@bench.test>\r\n"
                                                      "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\n" +
                                                      body + "\r\n");
    }

    Child core({"--core"}, qv::desktop::coretest::imapCoreEnv(tmp, imap), tmp.file("core.err"), args.exe);
    const nlohmann::json info = qv::desktop::coretest::awaitDiscovery(suite + "/core.json").value_or(nullptr);
    if (info.is_null()) {
        std::fprintf(stderr, "the core did not start:\n%s\n", qv::testing::readFile(tmp.file("core.err")).c_str());
        return 1;
    }
    const auto port = static_cast<uint16_t>(info["port"].get<int>());
    const std::string token = info["token"];
    const std::vector<std::pair<std::string, std::string>> tok{{"X-Core-Token", token},
                                                               {"Content-Type", "application/json"}};
    auto login = qv::testing::fetch(port, "POST", "/api/auth/login", tok,
                                    nlohmann::json{{"email", user.address}, {"password", user.password}}.dump());
    if (login.status != 200) {
        std::fprintf(stderr, "sign-in failed: %d %s\n", login.status, login.body.c_str());
        return 1;
    }
    const std::string cookie = login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));

    // The mirrored message's id, once the sign-in's sync has it.
    int64_t id = 0;
    for (int i = 0; i < 600 && id == 0; ++i) {
        auto list = qv::testing::fetch(port, "GET", "/api/messages/since?mailbox=inbox",
                                       {{"X-Core-Token", token}, {"Cookie", cookie}});
        auto doc = nlohmann::json::parse(list.body, nullptr, false);
        if (doc.is_object() && doc["messages"].is_array() && !doc["messages"].empty()) id = doc["messages"][0]["id"];
        else std::this_thread::sleep_for(100ms);
    }
    if (id == 0) {
        std::fprintf(stderr, "the message was not mirrored\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);  // the sync's own work settles

    const auto cost = qv::desktop::coretest::openRepeatedly(core.pid(), port, token, cookie,
                                                            "/mailbox/" + user.address + "/inbox/" + std::to_string(id),
                                                            args.opens);
    bool ok = true;
    for (int s : cost.statuses) ok = ok && s == 200;
    std::printf("mail_mb=%zu opens=%d rss_before_mib=%.1f rss_peak_mib=%.1f rss_after_mib=%.1f peak_growth_mib=%.1f "
                "kept_mib=%.1f anon_before_mib=%.1f anon_peak_growth_mib=%.1f anon_kept_mib=%.1f%s\n",
                args.megabytes, args.opens, mib(cost.beforeKiB), mib(cost.peakKiB), mib(cost.afterKiB),
                mib(cost.peakKiB) - mib(cost.beforeKiB), mib(cost.afterKiB) - mib(cost.beforeKiB),
                mib(cost.anonBeforeKiB), mib(cost.anonPeakKiB) - mib(cost.anonBeforeKiB),
                mib(cost.anonAfterKiB) - mib(cost.anonBeforeKiB),
                ok ? "" : " (an opening failed)");
    ::kill(core.pid(), SIGTERM);
    if (!core.wait(60s)) std::fprintf(stderr, "the core did not stop within 60 s of SIGTERM\n");
    return ok ? 0 : 1;
}
