// The desktop's child reaper: children end and are reaped, none is left defunct, and its end
// joins its thread at once while a child still runs.
#include "desktop/process/spawn.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using qv::testing::waitUntil;

// POSIX leaves this declaration to the program; it hands the test's own environment to the
// children.
extern char** environ;

namespace qv::desktop::spawn_test {
namespace {

using namespace std::chrono_literals;

// The process started is a direct child of the test, so the test itself can wait for it and see
// whether somebody else already has.
pid_t startSleep(const char* seconds) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

// 'Z' for a defunct child, 0 when the process is gone altogether.
char processState(pid_t pid) {
    // When the process is gone the file does not open, the text stays empty and no parenthesis is
    // found, which gives 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The last parenthesis is searched because the command name may contain one. In "4242 (sleep)
    // Z 1" it is at 11 and the state at 13.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(ChildReaper, ChildrenThatEndAreReapedAndNoneStaysDefunct) {
    struct Case {
        const char* name;
        std::vector<const char*> sleeps;
    };
    // In the second case the child handed over first ends last, so the order of ending differs
    // from the order of handing over.
    const Case cases[] = {
        {"one child", {"0"}},
        {"children ending at different times", {"0.3", "0", "0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildReaper reaper;
        std::vector<pid_t> pids;
        for (const char* s : c.sleeps) {
            pids.push_back(startSleep(s));
            reaper.reap(pids.back());
        }
        EXPECT_TRUE(waitUntil([&] { return reaper.waiting() == 0; }));
        for (pid_t pid : pids) {
            EXPECT_EQ(processState(pid), 0) << "pid " << pid;
            // Cleared so that ECHILD can come from this waitpid alone; it says the child was
            // already collected.
            errno = 0;
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
            EXPECT_EQ(errno, ECHILD);
        }
    }
}

TEST(ChildReaper, ItsEndJoinsAtOnceAndLeavesARunningChildAlone) {
    const pid_t pid = startSleep("30");
    const auto t0 = std::chrono::steady_clock::now();
    {
        ChildReaper reaper;
        reaper.reap(pid);
        EXPECT_EQ(reaper.waiting(), 1u);
    }
    // Far below the child's 30 seconds: an end that waited for the child could not meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(processState(pid), 0) << "the child still runs";
    ::kill(pid, SIGKILL);
    // Getting the pid back shows the reaper had not collected the child, and it clears the killed
    // process away.
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid) << "and is still this process's to reap";
}

TEST(ChildReaper, ASpawnedProcessIsReapedByTheProcesssReaper) {
    auto pid = spawnDetached("/bin/true", {});
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    // No reaper is made in this test and nothing here waits for the child, so it would stay in
    // state 'Z' unless the process-wide one collects it.
    EXPECT_TRUE(waitUntil([&] { return processState(*pid) == 0; })) << "state " << processState(*pid);
}

}  // namespace
}  // namespace qv::desktop::spawn_test
