// The real executable: the headless core with its discovery file and gate, the refusal of an
// unusable secret, the modes this build does not offer yet, and finding or starting a core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop/localcore/localcore.hpp"
#include "integration/app/core_process.hpp"
#include "integration/http/test_client.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"
#include "util/time.hpp"

namespace qv::desktop::core_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
namespace fs = std::filesystem;
using coretest::Child;
using coretest::CoreProcess;
using qv::testing::fetch;
using qv::testing::readFile;
using qv::testing::TempDir;

// One core is followed through its whole life: its record, the secret it makes, the token gate, a
// SIGTERM and the log it leaves. The order matters, because the port and token read from the
// record are needed for the requests and again for the log checks after the exit.
TEST_F(CoreProcess, AnnouncesItselfAndServesOnlyRequestsWithItsToken) {
    Child core({"--core"}, env(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << readFile(errPath());

    EXPECT_EQ((*info)["pid"].get<int>(), core.pid());
    const int port = (*info)["port"].get<int>();
    EXPECT_GT(port, 0);
    const std::string token = (*info)["token"].get<std::string>();
    // 48 hexadecimal digits are 24 bytes.
    EXPECT_TRUE(coretest::isLowerHex(token, 48)) << token;
    const std::string started = (*info)["started"].get<std::string>();
    auto when = parseRFC3339(started);
    ASSERT_TRUE(when.ok()) << started;
    // Formatting the parsed time again must give the same text, so only the canonical form passes:
    // a fraction written as .120 would come back as .12 and fail.
    EXPECT_EQ(formatRFC3339Nano(*when), started) << "UTC with Z, fraction without trailing zeros";
    EXPECT_LT(std::chrono::abs(*when - fromSystem(std::chrono::system_clock::now())), 60s);
    // The record holds the token, so only its owner may read it. The fixture leaves the suite
    // folder uncreated, so the 0700 below is the mode it got during this start.
    EXPECT_EQ(qv::testing::fileMode(corePath()), 0600u);
    EXPECT_EQ(qv::testing::fileMode(suiteDir()), 0700u);

    const std::string secret = readFile(dataDir() + "/secret.key");
    EXPECT_TRUE(coretest::isLowerHex(secret, 64));
    EXPECT_EQ(qv::testing::fileMode(dataDir() + "/secret.key"), 0600u);

    struct Case {
        std::string method, target;
        // Without a value no X-Core-Token header is sent at all, which is a different request from
        // one with a wrong token.
        std::optional<std::string> token;
        int status;
        std::string body;
    };
    // The second case sends a token of the right length, so the refusal depends on its value. The
    // third shows that the gate also covers the server's ordinary API routes, not just those under
    // /core.
    for (const Case& c : std::vector<Case>{
             {"GET", "/core/health", std::nullopt, 401, "unauthorized\n"},
             {"GET", "/core/health", std::string(48, '0'), 401, "unauthorized\n"},
             {"GET", "/api/asset-version", std::nullopt, 401, "unauthorized\n"},
             {"GET", "/core/health", token, 200, R"({"ok":true})"},
             {"POST", "/core/ping", token, 200, R"({"ok":true})"},
         }) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.token) headers.emplace_back("X-Core-Token", *c.token);
        auto res = fetch(static_cast<uint16_t>(port), c.method, c.target, headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
    // Behind the gate, the assembled server with its outer chain.
    auto assets = fetch(static_cast<uint16_t>(port), "GET", "/api/asset-version", {{"X-Core-Token", token}});
    EXPECT_EQ(assets.status, 200);
    EXPECT_EQ(assets.body.rfind(R"({"version":")", 0), 0u) << assets.body;
    EXPECT_EQ(assets.header("X-Frame-Options"), "DENY");

    ::kill(core.pid(), SIGTERM);
    // Child::wait reports a death by signal as 128 plus its number, so a core simply killed by
    // SIGTERM (15) would give 143. Zero means that it handled the signal and ended by itself.
    EXPECT_EQ(core.wait(40s), 0);
    EXPECT_FALSE(fs::exists(corePath())) << "the core removes its own discovery file";

    // Read only after the exit, so that the closing line is in it and the search for the token and
    // the secret covers the whole run.
    const std::string log = readFile(dataDir() + "/mail.log");
    EXPECT_NE(log.find("starting (mail, version "), std::string::npos) << log;
    EXPECT_TRUE(
        coretest::hasCoreLine(log, "core listening on 127.0.0.1:" + std::to_string(port) + " (discovery written)"))
        << log;
    EXPECT_TRUE(coretest::hasCoreLine(log, "core exited")) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token never reaches the log";
    EXPECT_EQ(log.find(secret), std::string::npos);
}

// The headless core never maps the window toolkit, and maps the HTTP client, IMAP and MIME
// libraries only at their first use: mapping and relocating them was most of the core's start.
TEST_F(CoreProcess, TheCoreStartsWithoutTheWindowToolkitOrTheClientLibraries) {
    Child core({"--core"}, env(), errPath());
    ASSERT_TRUE(awaitCoreJSON()) << readFile(errPath());
    const std::string maps = readFile("/proc/" + std::to_string(core.pid()) + "/maps");
    // A text without any library names would satisfy each absence check below, so one library that
    // the core does load must be found first.
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << "the maps are readable";
    for (const char* lib :
         {"libwebkit2gtk", "libgtk-3", "libjavascriptcoregtk", "libsoup-3", "libcurl", "libetpan", "libgmime"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    ::kill(core.pid(), SIGTERM);
    EXPECT_EQ(core.wait(40s), 0);
}

TEST_F(CoreProcess, LeavesADiscoveryFileThatNamesAnotherCore) {
    Child core({"--core"}, env(), errPath());
    ASSERT_TRUE(awaitCoreJSON()) << readFile(errPath());
    // The record is replaced while the core still runs. Its pid and token both differ from the
    // core's own, so on exit the core must look at what the file says before removing it.
    localcore::Info other{core.pid() + 100000, 1, std::string(48, 'b'), {}};
    tmp_.write("suite/core.json", localcore::encodeInfo(other));
    ::kill(core.pid(), SIGTERM);
    EXPECT_EQ(core.wait(40s), 0);
    EXPECT_EQ(readFile(corePath()), localcore::encodeInfo(other));
}

// Both runs get the same home, as tmp_ lives as long as the test. The first run records the key
// and the second must find it unchanged.
TEST_F(CoreProcess, KeepsTheSecretAcrossStarts) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        Child core({"--core"}, env(), errPath());
        ASSERT_TRUE(awaitCoreJSON()) << readFile(errPath());
        if (run == 0) first = readFile(dataDir() + "/secret.key");
        EXPECT_EQ(readFile(dataDir() + "/secret.key"), first);
        ::kill(core.pid(), SIGTERM);
        // The first core must be gone before the next round: a core.json still in place would
        // satisfy awaitCoreJSON before the second core had written its own.
        ASSERT_EQ(core.wait(40s), 0);
    }
}

TEST_F(CoreProcess, RefusesToStartWithAnUnusableSessionSecret) {
    // The core puts secret.key into JWT_SECRET; a settings file can still override it.
    struct Case {
        std::string secret, reason;
    };
    // The first secret has 27 characters and would also fail the length rule, so its expected
    // reason shows that the check for the default comes first. The second has 31, one below the
    // limit.
    for (const Case& c : std::vector<Case>{
             {"change-this-insecure-secret", "JWT_SECRET is the insecure default"},
             {"only-thirty-one-characters-long", "JWT_SECRET is too short (<32 chars)"},
         }) {
        SCOPED_TRACE(c.reason);
        auto e = env();
        // Replaces the path of a file that does not exist, which env() gives, with a real settings
        // file. The second case overwrites the first one's file.
        e["SETUP_PATH"] = tmp_.write("setup.json", R"({"jwt_secret":")" + c.secret + R"("})");
        Child core({"--core"}, e, errPath());
        auto status = core.wait(40s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::string err = readFile(errPath());
        EXPECT_NE(err.find("core app: refusing to start: " + c.reason + " — set JWT_SECRET to 32+ random bytes"),
                  std::string::npos)
            << err;
        // A record left by a refused start would point clients at a core that is not there.
        EXPECT_FALSE(fs::exists(corePath()));
    }
}

// The child gets only the variables of env(), with no display among them, so the modes that open a
// window fail at that step even on a machine with a desktop.
TEST_F(CoreProcess, WindowModesAndUpdateSwitchesEndAtOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void()> prepare;
        int status;
        std::string says;
        bool startsCore = false;  // local mode makes sure of a core before its window
    };
    // The last two cases also pass --core, yet must end with status 1 and no discovery file: the
    // bad app name and the apply test are dealt with before the core would start.
    for (const Case& c : std::vector<Case>{
             // A first start shows the first-run chooser, which needs a display.
             {"chooser", {}, [] {}, 1, "[suite] first-run: window shell: cannot open display"},
             {"hosted",
              {"--suite-hosted", "https://mail.example.test"},
              [] {},
              1,
              "[suite] hosted mode failed: window shell: cannot open display"},
             {"local suite",
              {"--app", "notes"},
              [this] { tmp_.write("suite/suite.json", R"({"connection":{"mode":"local"}})"); },
              1,
              "[suite] local mode failed: window shell: cannot open display",
              true},
             {"desktop", {"--app", "chat"}, [] {}, 1, "[desktop] window shell: cannot open display"},
             {"bad app",
              {"--app", "bogus", "--core"},
              [] {},
              1,
              R"([suite] unknown app "bogus" (want mail|calendar|notes|contacts|chat))"},
             {"apply test",
              {"--update-apply-test", "--core"},
              [] {},
              1,
              "[update-apply-test] apply path is Windows-only (cmd script)"},
         }) {
        SCOPED_TRACE(c.name);
        fs::create_directories(suiteDir());
        c.prepare();
        Child run(c.args, env(), errPath());
        auto status = run.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
        EXPECT_NE(readFile(errPath()).find(c.says), std::string::npos) << readFile(errPath());
        // The run has already ended here, so a record still present belongs to a core that
        // outlives the process that started it.
        EXPECT_EQ(fs::exists(corePath()), c.startsCore);
        // That core is not a Child of this test and cannot be waited for, so its pid comes from
        // the record and the record's removal tells that it is stopping. The cases share one suite
        // folder, and a leftover core.json would fail the next one.
        if (c.startsCore) {
            auto doc = nlohmann::json::parse(readFile(corePath()), nullptr, false);
            ASSERT_TRUE(doc.is_object());
            ::kill(static_cast<pid_t>(doc.value("pid", 0)), SIGTERM);
            (void)waitUntil([&] { return !fs::exists(corePath()); }, {.limit = 10s, .every = 50ms});
            // Otherwise the cases that follow would still find the local-mode setting.
            fs::remove(suiteDir() + "/suite.json");
        }
    }
}

TEST_F(CoreProcess, RelaunchMarkerIsWrittenIntoTheSuiteFolder) {
    // The added --update-relaunched changes the outcome: --update-apply-test without it ends with
    // status 1 in the test above.
    Child run({"--update-relaunched", "--update-apply-test"}, env(), errPath());
    auto status = run.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string marker = readFile(suiteDir() + "/apply-test-relaunched.txt");
    EXPECT_EQ(marker.rfind("relaunched ", 0), 0u) << marker;
    // Skips the 11 characters of "relaunched " to reach the timestamp.
    EXPECT_TRUE(parseRFC3339(marker.substr(11)).ok()) << marker;
    EXPECT_EQ(qv::testing::fileMode(suiteDir() + "/apply-test-relaunched.txt"), 0600u);
    EXPECT_NE(readFile(errPath()).find("[update] APPLY-TEST RELAUNCH MARKER — full chain OK"), std::string::npos);
}

// EnsureRunning is called in this process, so the paths go in through setenv instead of env().
// They stay set afterwards, which the Child runs do not notice because each is given an explicit
// environment.
TEST_F(CoreProcess, EnsureRunningReplacesAStaleRecordWithALiveCore) {
    // This process's environment is what the started core inherits.
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("QV_SUITE_DIR", suiteDir().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("SETUP_PATH", tmp_.file("no-setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", tmp_.file("no-dbconfig.json").c_str(), 1);
    fs::create_directories(suiteDir());
    // The record is well formed but names a core that this test did not start, so reading it
    // successfully is not enough to accept it.
    const localcore::Info stale{999999, 1, std::string(48, 'c'), {}};
    tmp_.write("suite/core.json", localcore::encodeInfo(stale));

    auto info = localcore::EnsureRunning(QV_EXE);
    ASSERT_TRUE(info.ok()) << info.error().message;
    // A new token shows that the old record was not simply handed back.
    EXPECT_NE(info->token, stale.token);
    EXPECT_TRUE(localcore::Alive(*info));
    auto again = localcore::EnsureRunning(QV_EXE);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->pid, info->pid) << "a live core is reused";

    ::kill(static_cast<pid_t>(info->pid), SIGTERM);
    (void)waitUntil([&] { return !fs::exists(corePath()); }, {.limit = 20s, .every = 50ms});
    EXPECT_FALSE(fs::exists(corePath()));
    // The copy in memory still has the old port and token, so Alive must find out for itself that
    // the core has gone.
    EXPECT_FALSE(localcore::Alive(*info));
}

}  // namespace
}  // namespace qv::desktop::core_test
