// The first start on a fresh home: `quorvane` under Xvfb shows the first-run chooser, refuses a
// plain-http private address on the page, and after "This computer only" or a probed hosted
// instance writes suite.json and starts the chosen mode beside itself, keeping its window until
// the new one's first page is up. Closing the chooser without a choice writes nothing.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <functional>

#include "harness.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop_e2e {
namespace {

class Session : public ::testing::Environment {
public:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // a driver that goes away with its process must not end the test
        stage = new Stage;
        stage->SetUp();
    }
    void TearDown() override {
        stage->TearDown();
        delete stage;
        stage = nullptr;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The process the chooser started for the chosen mode, from its log line; 0 when none within 30 s.
pid_t successor(const std::string& out) {
    const std::string line = "[suite] opening the chosen mode (pid ";
    pid_t pid = 0;
    (void)waitUntil(
        [&] {
            const std::string said = readAll(out);
            if (size_t at = said.find(line); at != std::string::npos) pid = std::atoi(said.c_str() + at + line.size());
            return pid != 0;
        },
        {.limit = 30s, .every = 50ms});
    return pid;
}

TEST(Chooser, FreshHomeChoosesThisComputerAndStartsAgain) {
    Desktop d("chooser-local", Home::FirstRun);
    Desktop::Launch traced;
    traced.env = {{"QV_START_TRACE", "1"}};
    d.start(traced, "mail", "firstrun");
    d.target = "firstrun";
    json w = d.windowNamed("firstrun");
    EXPECT_EQ(w["title"], "Quorvane — Get Started");
    EXPECT_EQ(w["width"], 560);
    EXPECT_EQ(w["height"], 640);
    EXPECT_EQ(w["resizable"], false);
    EXPECT_TRUE(d.windowNamed("main").is_null());
    d.waitFor("document.title === 'Quorvane Suite — Get Started' && document.getElementById('continue')", 15s,
              "the chooser page");
    EXPECT_EQ(d.eval("return document.getElementById('choice-hosted').getAttribute('aria-checked')"), "true");
    EXPECT_EQ(d.eval("return document.getElementById('hosted-fields').hidden"), false);
    d.screenshot("chooser.png");

    // A plain-http private address is refused on the page; the button comes back.
    d.type("#instance-url", "http://10.1.2.3");
    d.click("#continue");
    d.waitFor("document.getElementById('error').textContent.indexOf('Insecure URL') === 0", 15s, "the refusal");
    EXPECT_EQ(d.eval("return document.getElementById('continue').disabled"), false);
    d.screenshot("chooser-refused.png");
    EXPECT_FALSE(fs::exists(d.suiteDir() + "/suite.json"));

    d.click("#choice-local");
    d.waitFor("document.getElementById('hosted-fields').hidden", 5s, "the address field hidden");
    EXPECT_EQ(d.eval("return document.getElementById('error').textContent"), "");
    std::this_thread::sleep_for(300ms);  // the selection's transition
    d.screenshot("chooser-local.png");
    d.click("#continue");
    // The answer's notice shows until the window closes, moments later.
    try {
        d.waitFor("document.getElementById('status').classList.contains('ok')", 3s, "the set-up notice");
        d.screenshot("chooser-local-chosen.png");
        // Progress goes on showing while the chosen window comes up.
        EXPECT_EQ(d.eval("return document.getElementById('progress').hidden;"), false);
    } catch (const std::runtime_error&) {}

    ASSERT_TRUE(waitUntil([&] { return fs::exists(d.suiteDir() + "/suite.json"); }, 10s)) << d.log();
    EXPECT_EQ(readAll(d.suiteDir() + "/suite.json"),
              "{\n  \"connection\": {\n    \"mode\": \"local\",\n    \"instance_url\": \"\"\n  }\n}\n");
    EXPECT_EQ(modeOf(d.suiteDir() + "/suite.json"), 0600u);

    // A process of the same executable starts beside the chooser and decides for the local suite
    // mode instead of showing the chooser again; the chooser's window stays until the new
    // window's first page is up, then the chooser ends.
    const std::string out = d.home() + "/quorvane.out";
    const pid_t next = successor(out);
    ASSERT_GT(next, 0) << readAll(out);
    EXPECT_EQ(waitExit(d.pid(), 40s), 0) << readAll(out);
    const std::string said = readAll(out);
    const size_t choice = said.find("[suite] first-run choice: local — exiting for restart");
    ASSERT_NE(choice, std::string::npos) << said;
    EXPECT_LT(choice, said.find("[suite] opening the chosen mode (pid ")) << said;
    EXPECT_EQ(count(said, "first-run choice"), 1u) << said;
    EXPECT_NE(said.find("(local mode → core http://127.0.0.1:"), std::string::npos) << said;
    // The new window showed its page before the chooser's went away.
    const size_t shown = said.find(" handoff: first page shown"), gone = said.find(" chooser: window gone");
    ASSERT_NE(shown, std::string::npos) << said;
    EXPECT_LT(shown, gone) << said;
    d.target = "main";
    d.attach(next, "driver.sock");
    EXPECT_EQ(d.stop(), 0);
}

// A hosted instance on loopback that answers every request with its version, over plain HTTP
// (allowed for loopback), counting the requests.
class VersionInstance {
public:
    VersionInstance() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                (void)::read(c, buf, sizeof buf);
                ++requests_;
                const std::string body = R"({"version":"1.5.0"})";
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)::write(c, reply.data(), reply.size());
                ::close(c);
            }
        });
    }
    ~VersionInstance() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(Chooser, AHostedInstanceIsProbedSavedAndOpened) {
    VersionInstance instance;
    Desktop d("chooser-hosted", Home::FirstRun);
    d.start("firstrun");
    d.target = "firstrun";
    d.waitFor("document.getElementById('continue')", 15s, "the chooser page");
    d.type("#instance-url", "  " + instance.base() + "  ");
    d.click("#continue");
    try {
        d.waitFor("document.getElementById('status').classList.contains('ok')", 10s, "the connected notice");
        d.screenshot("chooser-hosted-chosen.png");
    } catch (const std::runtime_error&) {  // the window may already be closing
    }
    ASSERT_TRUE(waitUntil([&] { return fs::exists(d.suiteDir() + "/suite.json"); }, 15s)) << d.log();
    EXPECT_EQ(readAll(d.suiteDir() + "/suite.json"),
              "{\n  \"connection\": {\n    \"mode\": \"hosted\",\n    \"instance_url\": \"" + instance.base() +
                  "\"\n  }\n}\n");
    EXPECT_GE(instance.requests(), 1);
    const std::string out = d.home() + "/quorvane.out";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string now = readAll(out);
            return now.find("(hosted mode → " + instance.base() + ") starting") != std::string::npos ||
                   now.find("suite applications against a hosted instance are not available") != std::string::npos;
        },
        30s))
        << readAll(out);
    EXPECT_NE(readAll(out).find("[suite] first-run choice: hosted — exiting for restart"), std::string::npos);
    const pid_t next = successor(out);
    ASSERT_GT(next, 0) << readAll(out);
    EXPECT_EQ(waitExit(d.pid(), 40s), 0) << readAll(out);
    d.target = "main";
    d.attach(next, "driver.sock");
    EXPECT_EQ(d.stop(), 0);
}

// A suite file in hosted mode without an address (or with one that names no host) opens the
// chooser's window on its address form instead of ending; the address given there is probed,
// saved, and the hosted window opens.
TEST(Chooser, HostedModeWithoutAnAddressAsksForIt) {
    VersionInstance instance;
    for (const char* address : {"", "http://"}) {
        SCOPED_TRACE(std::string("instance_url \"") + address + "\"");
        Desktop d(*address ? "hosted-no-host" : "hosted-no-address", Home::FirstRun);
        fs::create_directories(d.suiteDir());
        std::ofstream(d.suiteDir() + "/suite.json")
            << R"({"connection":{"mode":"hosted","instance_url":")" << address << R"("}})";
        d.start("firstrun");
        d.target = "firstrun";
        d.waitFor("document.getElementById('continue') && !document.getElementById('hosted-fields').hidden", 15s,
                  "the address form");
        EXPECT_NE(d.log().find("[suite] hosted mode: instance address: no host"), std::string::npos) << d.log();
        if (*address) {  // the first round has shown the form; the second also uses it
            d.type("#instance-url", instance.base());
            d.click("#continue");
            const std::string out = d.home() + "/quorvane.out";
            ASSERT_TRUE(waitUntil(
                [&] {
                    return readAll(out).find("(hosted mode → " + instance.base() + ") starting") != std::string::npos;
                },
                30s))
                << readAll(out);
            EXPECT_EQ(readAll(d.suiteDir() + "/suite.json"),
                      "{\n  \"connection\": {\n    \"mode\": \"hosted\",\n    \"instance_url\": \"" + instance.base() +
                          "\"\n  }\n}\n");
            const pid_t next = successor(out);
            ASSERT_GT(next, 0) << readAll(out);
            EXPECT_EQ(waitExit(d.pid(), 40s), 0) << readAll(out);
            d.target = "main";
            d.attach(next, "driver.sock");  // the hosted window, whose loop ends on SIGTERM
        } else {
            d.screenshot("chooser-hosted-no-address.png");
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(Chooser, ClosingWithoutAChoiceWritesNothing) {
    Desktop d("chooser-closed", Home::FirstRun);
    d.start("firstrun");
    d.target = "firstrun";
    d.waitFor("document.getElementById('continue')", 15s, "the chooser page");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(fs::exists(d.suiteDir() + "/suite.json"));
    EXPECT_EQ(count(d.log(), "starting (mail, version"), 1u) << d.log();
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
