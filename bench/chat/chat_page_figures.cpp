// The chat page in Chromium on the chat population of chat_population.hpp: the time from
// navigating to /chat?conv=<first listed conversation> until that conversation's messages are
// on screen, as the page's own clock measures it (navigation start to the first frame showing
// them). A plain figures program, not a test: it runs the executable in its core mode on a
// store filled by the generator for a fresh Dovecot account, and the browser script beside it.
//
// Needs the Dovecot test server (scripts/test-servers/start-dovecot.sh) and node with
// playwright-core in web/node_modules:
//   build/bench/bench/chat/chat_page_figures [runs, default 20] [messages, default 1000000]
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "chat_core_run.hpp"
#include "chat_population.hpp"
#include "sql/connect.hpp"
#include "support/store_db.hpp"
#include "e2e/support/browser_script.hpp"
#include "integration/app/core_process.hpp"
#include "support/test_servers.hpp"

namespace {

using qv::desktop::coretest::Child;

// The generator's store for `me`, written where the core will find it.
void populate(const std::string& dbPath, const std::string& me, int64_t messages) {
    auto pool = qv::testing::openSQLiteStore(dbPath).pool;
    qv::benchchat::PopulationSize size;
    size.messages = messages;
    const auto t0 = std::chrono::steady_clock::now();
    auto pop = qv::benchchat::generate(*pool, size, 20261215, me);
    std::cerr << "populated " << messages << " messages, " << pop.myConversations.size() << " conversations of "
              << me << " in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    pool->close();
}

}  // namespace

int main(int argc, char** argv) try {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int64_t messages = argc > 2 ? std::atoll(argv[2]) : 1000000;
    qv::benchchat::CoreFolders run;
    auto& tmp = run.tmp;
    const auto user = qv::testing::freshMailUser("chatpage");
    const auto imap = qv::testing::imapServer();
    populate(run.dbPath(), user.address, messages);

    Child core({"--core"}, run.envWithImap(imap), run.errPath);
    auto info = qv::benchchat::awaitCoreInfo(run, std::chrono::seconds(60));
    if (!info) throw std::runtime_error("the core did not start:\n" + qv::testing::readFile(run.errPath));
    const int status = qv::e2etest::runBrowserScript(
        {QV_E2E_SCRIPT, QV_E2E_ARTIFACTS}, tmp.file("chromium-profile"), {{"QV_PORT", std::to_string((*info)["port"].get<int>())},
                                       {"QV_TOKEN", (*info)["token"].get<std::string>()},
                                       {"QV_EMAIL", user.address},
                                       {"QV_PASSWORD", user.password},
                                       {"QV_RUNS", std::to_string(runs)}});
    ::kill(core.pid(), SIGTERM);
    (void)core.wait(std::chrono::seconds(20));
    if (status != 0) std::cerr << "core log:\n" << qv::testing::readFile(run.errPath);
    return status == 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::cerr << "chat_page_figures: " << e.what() << "\n";
    return 1;
}
