// Acknowledged writes against SIGKILL with the store read from outside: per round, a fresh core
// on its own SQLite store, one account signed in, 8 clients creating contacts, another
// process opening the store for one read every 300 acknowledged writes, and SIGKILL at a moment
// drawn at random within 12 s. Prints each round and the totals: acknowledged writes missing
// afterwards, 5xx answers before the kill, integrity_check.
//
//   store_sharing_figures [rounds, default 20]   (the Dovecot test server must be running)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "chat/chat_core_run.hpp"
#include "integration/app/core_process.hpp"
#include "integration/app/store_sharing.hpp"
#include "integration/http/test_client.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace qv::desktop::coretest;

struct Round {
    size_t acknowledged = 0;
    size_t lost = 0;
    int serverErrors = 0;
    int looks = 0;
    std::string integrity;
    double killedAfterSec = 0;
};

Round runRound(std::mt19937& rng) {
    qv::benchchat::CoreFolders run;
    const auto imap = qv::testing::imapServer();
    const auto user = qv::testing::freshMailUser("sharing");
    Child core({"--core"}, run.envWithImap(imap), run.errPath);
    auto info = qv::benchchat::awaitCoreInfo(run, std::chrono::seconds(60));
    if (!info) throw std::runtime_error("the core did not start:\n" + qv::testing::readFile(run.errPath));
    const auto port = static_cast<uint16_t>((*info)["port"].get<int>());
    const std::string token = (*info)["token"];
    const std::string cookie = qv::benchchat::signInCookie(port, token, user);

    Round r;
    std::atomic<int> looks{0};
    ContactWriters writers(port, {{"X-Core-Token", token}, {"Cookie", cookie}, {"Content-Type", "application/json"}},
                           8, "round");
    writers.onEvery(300, [&] {
        try {
            (void)outsideQuery(run.dbPath(), "SELECT count(*) FROM contacts");
            ++looks;
        } catch (const std::exception&) {
        }
    });
    r.killedAfterSec = std::uniform_real_distribution<double>(1.0, 12.0)(rng);
    std::this_thread::sleep_for(std::chrono::duration<double>(r.killedAfterSec));
    r.serverErrors = writers.serverErrors();
    ::kill(core.pid(), SIGKILL);
    core.wait(std::chrono::seconds(10));
    writers.stop();
    r.looks = looks;
    const auto acknowledged = writers.acknowledged();
    const auto stored = storedContacts(run.dbPath(), user.address);
    r.acknowledged = acknowledged.size();
    for (const auto& a : acknowledged) r.lost += stored.count(a) ? 0 : 1;
    r.integrity = integrityOf(run.dbPath());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::mt19937 rng(std::random_device{}());
    size_t acknowledged = 0, lost = 0;
    int errors = 0, unsound = 0;
    std::printf("| round | killed after | acknowledged | outside reads | lost | 5xx | integrity |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int i = 1; i <= rounds; ++i) {
        const Round r = runRound(rng);
        std::printf("| %d | %.1f s | %zu | %d | %zu | %d | %s |\n", i, r.killedAfterSec, r.acknowledged, r.looks, r.lost,
                    r.serverErrors, r.integrity.c_str());
        std::fflush(stdout);
        acknowledged += r.acknowledged;
        lost += r.lost;
        errors += r.serverErrors;
        unsound += r.integrity == "ok" ? 0 : 1;
    }
    std::printf("\n%d rounds: %zu acknowledged writes, %zu lost, %d answers 5xx, %d stores not ok\n", rounds, acknowledged,
                lost, errors, unsound);
    return lost == 0 && errors == 0 && unsound == 0 ? 0 : 1;
}
