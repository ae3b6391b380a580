// The unread-badge engine with a real window: the GTK shell under Xvfb on a session bus whose
// notification server is python3-dbusmock's daemon. A stand-in instance on loopback answers
// the counts, the settings and the page; new mail through the engine must reach the daemon as
// a notification linking the message, and a chat message in an unfocused window must set the
// window's urgency hint on the X server until the window is focused.
//
// The suite mail window against Dovecot (the executable in local suite mode) is the last case,
// disabled until the suite runner is in the executable.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/badges/engine.hpp"
#include "desktop/hosted/handler.hpp"
#include "desktop/notify/notify.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "harness.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"
#include "x11_hints.hpp"

using qv::testing::waitUntil;

namespace qv::desktop_e2e {
namespace {

namespace badges = qv::desktop::badges;
namespace suite = qv::desktop::suite;

class Session : public ::testing::Environment {
public:
    void SetUp() override {
        stage = new Stage;
        stage->SetUp();
        ::setenv("DISPLAY", stage->display.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        stage->TearDown();
        delete stage;
        stage = nullptr;
    }
};

// A stand-in instance: counts, settings and a plain page for anything else.
struct Instance {
    http::Server server{http::ServerOptions{}, [](http::Request& r, http::ResponseWriter& w) {
                            if (r.path == "/api/counts" || r.path == "/api/settings") {
                                w.header().set("Content-Type", "application/json");
                                w.writeHeader(200);
                                w.write(r.path == "/api/counts" ? R"({"mail_unread":3,"chat_unread":1,"cal_today":0})"
                                                                : R"({"notifications_enabled":true})");
                                return;
                            }
                            w.header().set("Content-Type", "text/html; charset=utf-8");
                            w.writeHeader(200);
                            w.write("<!doctype html><html><body><h1>Inbox</h1></body></html>");
                        }};
    uint16_t port = server.start().value();
    ~Instance() { server.stop(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A suite window of `app` in this process: the shell, its NotifyService as the process's
// current one, the proxy to the instance and the engine started as at a page load. scenario
// runs off the main thread while the window loop runs; the loop ends when it returns.
struct SuiteWindow {
    explicit SuiteWindow(suite::App app) : app(app) {
        ::setenv("QV_SUITE_DIR", tmp.file("suite").c_str(), 1);
        if (!suite::Save(suite::Session{"tok", "ann@example.test", inst.base()}))
            throw std::runtime_error("suite session not saved");
        proxy = desktop::hosted::Handler::NewHandlerWithCoreToken(inst.base(), suite::identity(app).Slug, "").value();
        desktop::ShellOptions opts;
        opts.appName = std::string(suite::identity(app).Name);
        opts.assets = proxy->handler();
        shell = desktop::shell::NewGtkShell(std::move(opts)).value();
        notify = std::make_unique<desktop::NotifyService>(*shell, SystemClock::instance());
        desktop::SetProcessNotifyService(notify.get());
        // Small and away from the pointer (the screen's centre): no focus until asked.
        desktop::WindowOptions w;
        w.name = "main";
        w.title = std::string(suite::identity(app).Name);
        w.width = 400;
        w.height = 300;
        if (!shell->createWindow(w)) throw std::runtime_error("no window");
        engine = badges::newBadgeEngine(app, *proxy);
        badges::startBadgeEngine(engine, app, shell.get(), *proxy);
    }
    ~SuiteWindow() {
        engine->Stop();
        desktop::SetProcessNotifyService(nullptr);
        engine.reset();
        notify.reset();
        shell.reset();
        ::unsetenv("QV_SUITE_DIR");
    }
    void run(const std::function<void()>& scenario) {
        std::thread t([&] {
            scenario();
            shell->quit();
        });
        (void)shell->run();
        t.join();
    }

    suite::App app;
    qv::testing::TempDir tmp;
    Instance inst;
    std::unique_ptr<desktop::hosted::Handler> proxy;
    std::unique_ptr<desktop::WindowShell> shell;
    std::unique_ptr<desktop::NotifyService> notify;
    std::shared_ptr<badges::Engine> engine;
};

TEST(BadgeWindow, NewMailThroughTheEngineIsANotificationLinkingTheMessage) {
    clearCalls(*stage->bus);
    qv::testing::LogCapture logs;
    SuiteWindow w(suite::App::Mail);
    std::vector<NotifyCall> calls;
    w.run([&] {
        EXPECT_TRUE(waitUntil([&] { return logs.has("[badges:mail] count=3"); }, 10s)) << "the first refresh";
        w.engine->HandleSSE("new_message", {{"id", 42},
                                            {"fromName", "Bob"},
                                            {"from", "bob@example.test"},
                                            {"subject", "Lunch on Friday"},
                                            {"isRead", false},
                                            {"isSpam", false}});
        w.engine->HandleSSE("new_message", {{"id", 43}, {"subject", "Cheap pills"}, {"isSpam", true}});
        w.engine->HandleSSE("new_message", {{"id", 44}, {"subject", "Delegated"}, {"email", "boss@example.test"}});
        calls = waitNotifies(1, 10s);
        std::this_thread::sleep_for(300ms);  // a wrong second notification would show by now
        calls = notifyCalls(*stage->bus);
    });
    ASSERT_EQ(calls.size(), 1u) << "spam and another account's mail notify nothing";
    EXPECT_EQ(calls[0].id, "quorvane-newmail-/mailbox/ann@example.test/inbox/42");
    EXPECT_EQ(calls[0].summary, "Bob (bob@example.test)");
    EXPECT_EQ(calls[0].body, "Lunch on Friday");
    EXPECT_EQ(calls[0].app, "Quorvane");
    EXPECT_EQ(w.engine->Tracker->snapshot().first, 4) << "counted up until the next refresh";
}

TEST(BadgeWindow, UnseenChatMessageSetsTheUrgencyHintUntilTheWindowIsFocused) {
    qv::testing::LogCapture logs;
    SuiteWindow w(suite::App::Chat);
    w.run([&] {
        const uint64_t xid = w.shell->nativeWindowId("main");
        ASSERT_NE(xid, 0u);
        EXPECT_FALSE(w.shell->windowFocused("main"));
        EXPECT_FALSE(urgencyHint(stage->display, xid));
        w.engine->HandleSSE("chat_message", {{"message", {{"sender_email", "ANN@example.test"}}}});
        EXPECT_TRUE(logs.has("[badges:chat] chat_message: OWN send (from ANN@example.test) — no flash"));
        w.engine->HandleSSE("chat_message", {{"message", {{"sender_email", "bob@example.test"}}}});
        EXPECT_TRUE(logs.has("[suite:chat] FlashWindowEx(true) ok (hwnd=" + std::to_string(xid) + ")"));
        EXPECT_TRUE(waitUntil([&] { return urgencyHint(stage->display, xid); }, 5s)) << "urgency hint set";

        EXPECT_TRUE(w.shell->focusWindow("main"));
        EXPECT_TRUE(waitUntil([&] { return w.shell->windowFocused("main"); }, 5s)) << "focus-in seen";
        EXPECT_TRUE(waitUntil([&] { return !urgencyHint(stage->display, xid); }, 5s)) << "urgency hint cleared";
        EXPECT_TRUE(logs.has("[suite:chat] focus event + foreground → clear flash, refresh"));
        EXPECT_FALSE(w.engine->Tracker->snapshot().second);
    });
}

// The suite mail window of the executable in local mode against Dovecot: sign-in, then a
// delivered message is counted and notified.
TEST(BadgeSuiteWindow, SuiteMailWindowCountsAndNotifiesDeliveredMail) {
    auto user = qv::testing::freshMailUser("badge");
    Desktop d("suite-badges");
    fs::create_directories(d.home() + "/.config/QuorvaneSuite");
    std::ofstream(d.home() + "/.config/QuorvaneSuite/suite.json")
        << R"({"connection":{"mode":"local","instance_url":""}})";
    clearCalls(*stage->bus);
    d.start();
    d.connectAndSignIn(user);
    // The event stream polls for the session every 15 s after its first 401: mail delivered
    // before it connects is counted at the next refresh, not notified.
    ASSERT_TRUE(waitUntil([&] { return d.log().find("[suite-sse] connected") != std::string::npos; }, 30s)) << d.log();
    append(user, 1, "", "Badge check", "Bob");
    // A real IMAP sync: allow a minute.
    auto calls = waitNotifies(1, 60s);
    ASSERT_FALSE(calls.empty()) << d.log();
    const std::string prefix = "quorvane-newmail-/mailbox/" + user.address + "/inbox/";
    EXPECT_EQ(calls[0].id.rfind(prefix, 0), 0u) << calls[0].id;
    EXPECT_EQ(calls[0].body, "Badge check");
    EXPECT_TRUE(waitUntil([&] { return d.log().find("[badges:mail] count=1") != std::string::npos; }, 10s)) << d.log();
    d.screenshot("suite-badges-mail.png");
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
