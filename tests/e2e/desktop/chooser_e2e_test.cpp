// The first start on a fresh home: `quorvane` under Xvfb shows the first-run chooser, refuses a
// plain-http private address on the page, and after "This computer only" writes suite.json and
// starts itself again, so the chosen mode opens. Closing the chooser without a choice writes
// nothing.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"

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

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(Chooser, FreshHomeChoosesThisComputerAndStartsAgain) {
    Desktop d("chooser-local", Home::FirstRun);
    d.start("firstrun");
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
    } catch (const std::runtime_error&) {
    }

    ASSERT_TRUE(waitUntil([&] { return fs::exists(d.suiteDir() + "/suite.json"); }, 10s)) << d.log();
    EXPECT_EQ(readAll(d.suiteDir() + "/suite.json"),
              "{\n  \"connection\": {\n    \"mode\": \"local\",\n    \"instance_url\": \"\"\n  }\n}\n");
    EXPECT_EQ(modeOf(d.suiteDir() + "/suite.json"), 0600u);

    // The same process starts itself again and decides for the local suite mode instead of
    // showing the chooser again (until the suite runner lands, that mode says it is not built).
    const std::string out = d.home() + "/quorvane.out";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string now = readAll(out);
            return now.find("(local mode → core http://127.0.0.1:") != std::string::npos ||
                   now.find("suite applications against the local core are not available") != std::string::npos;
        },
        30s))
        << readAll(out);
    const std::string said = readAll(out);
    const size_t choice = said.find("[suite] first-run choice: local — exiting for restart");
    ASSERT_NE(choice, std::string::npos) << said;
    EXPECT_LT(choice, said.find("[suite] restarting to open the chosen mode")) << said;
    EXPECT_EQ(count(said, "first-run choice"), 1u) << said;
    d.stop();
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
