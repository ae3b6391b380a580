// The unread-badge engine on a fake clock against a stand-in instance on loopback: the tracker,
// the counts per application, the loop's interval and wake-ups, the live-event table, the
// new-mail notification with its settings cache, and the window hooks on a fake shell.
#include "desktop/badges/engine.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop/hosted/handler.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/notify/notify.hpp"
#include "fake_shell.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::badges::badges_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A stand-in instance: /api/counts and /api/settings from settable replies, every request
// recorded; close() holds counts requests until open().
struct Instance {
    std::mutex mu;
    std::condition_variable cv;
    int countsStatus = 200;
    std::string counts = R"({"mail_unread":3,"chat_unread":5,"cal_today":2})";
    int settingsStatus = 200;
    std::string settings = R"({"notifications_enabled":true})";
    bool gateOpen = true;
    int inFlight = 0;
    std::vector<http::Request> seen;
    http::Server server{http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }};
    uint16_t port = 0;

    Instance() { port = server.start().value(); }
    ~Instance() {
        open();
        server.stop();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    void serve(http::Request& r, http::ResponseWriter& w) {
        int status;
        std::string body;
        {
            std::unique_lock lk(mu);
            seen.push_back(r);
            if (r.path == "/api/counts") {
                ++inFlight;
                cv.notify_all();
                cv.wait(lk, [&] { return gateOpen; });
                --inFlight;
                status = countsStatus;
                body = counts;
            } else if (r.path == "/api/settings") {
                status = settingsStatus;
                body = settings;
            } else {
                status = 404;
                body = "{}";
            }
        }
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        w.write(body);
    }
    size_t requests(std::string_view path) {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (const auto& r : seen) n += r.path == path;
        return n;
    }
    void close() {
        std::lock_guard lk(mu);
        gateOpen = false;
    }
    void open() {
        std::lock_guard lk(mu);
        gateOpen = true;
        cv.notify_all();
    }
    bool awaitInFlight() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return inFlight > 0; });
    }
    template <class F>
    void set(F f) {
        std::lock_guard lk(mu);
        f(*this);
    }
};

// The loop's time: a fake clock, and a wait that records its deadlines and threads and
// returns whenever the clock moves or poke() is called.
struct FakeTime {
    FakeClock clock{unixSeconds(1'800'000'000)};
    std::mutex mu;  // guards what follows
    std::condition_variable called;
    size_t calls = 0;
    uint64_t generation = 0;
    std::vector<Time> deadlines;
    std::set<std::thread::id> threads;
    std::mutex* engineMu = nullptr;
    std::condition_variable* engineCv = nullptr;

    Timing timing() {
        return Timing{&clock, [this](std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
                                     const std::function<bool()>& ready) {
                          uint64_t gen;
                          {
                              std::lock_guard g(mu);
                              ++calls;
                              deadlines.push_back(deadline);
                              threads.insert(std::this_thread::get_id());
                              engineMu = lk.mutex();
                              engineCv = &cv;
                              gen = generation;
                              called.notify_all();
                          }
                          cv.wait(lk, [&] {
                              std::lock_guard g(mu);
                              return ready() || clock.now() >= deadline || generation != gen;
                          });
                      }};
    }
    void poke() {
        std::mutex* m;
        std::condition_variable* c;
        {
            std::lock_guard g(mu);
            ++generation;
            m = engineMu;
            c = engineCv;
        }
        if (!m) return;
        { std::lock_guard lk(*m); }
        c->notify_all();
    }
    void advance(std::chrono::seconds d) {
        clock.advance(d);
        poke();
    }
    size_t waitCalls() {
        std::lock_guard g(mu);
        return calls;
    }
    // Until the loop has waited at least n times in all.
    bool awaitCalls(size_t n) {
        std::unique_lock g(mu);
        return called.wait_for(g, 10s, [&] { return calls >= n; });
    }
    // Lets the loop look at its signals once more and come back to its wait: whatever an
    // event posted has then been acted on.
    void settle() {
        const size_t n = waitCalls();
        poke();
        ASSERT_TRUE(awaitCalls(n + 1));
    }
};

struct Recorded {
    std::mutex mu;
    std::vector<std::pair<int64_t, bool>> changes;
    std::vector<bool> flashes;
    std::vector<std::array<std::string, 3>> toasts;
};

// An engine on the fake time against the instance, with recording hooks.
struct Rig {
    explicit Rig(std::string slug, std::string token = "tok") : engine(std::move(slug), time.timing()) {
        clearNotificationsCache();
        engine.BaseURL = inst.base();
        engine.Token = [token] { return token; };
        engine.Email = [this] { return email; };
        engine.Flash = [this](bool on) {
            std::lock_guard lk(rec.mu);
            rec.flashes.push_back(on);
        };
        engine.NotifyMail = [this](const std::string& t, const std::string& b, const std::string& l) {
            std::lock_guard lk(rec.mu);
            rec.toasts.push_back({t, b, l});
        };
    }
    // Starts the loop and waits for its first refresh to be done.
    void start() {
        engine.Start();
        ASSERT_TRUE(time.awaitCalls(1));
    }
    size_t toasts() {
        std::lock_guard lk(rec.mu);
        return rec.toasts.size();
    }

    Instance inst;
    FakeTime time;
    Recorded rec;
    std::string email = "ann@example.test";
    Engine engine;
};

TEST(BadgeTracker, CountsFlashAndReportsChangesOutsideItsLock) {
    Tracker t;
    std::vector<std::pair<int64_t, bool>> seen;
    t.OnChange = [&](int64_t c, bool f) {
        seen.emplace_back(c, f);
        EXPECT_EQ(t.snapshot(), std::make_pair(c, f));  // the lock is free here
    };
    EXPECT_FALSE(t.Set(0));
    EXPECT_TRUE(t.Set(4));
    EXPECT_FALSE(t.Set(4));
    EXPECT_TRUE(t.Set(-3));  // below 0 counts as 0
    EXPECT_EQ(t.snapshot().first, 0);
    EXPECT_FALSE(t.Increment(-1));
    EXPECT_TRUE(t.Increment(2));
    EXPECT_TRUE(t.Flash());
    EXPECT_FALSE(t.Flash());
    t.Focus();
    t.Focus();
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, bool>>{{4, false}, {0, false}, {2, false}, {2, true}, {2, false}}));
}

TEST(BadgePresenters, DoNothingAndSayWhy) {
    NoopPresenter a;
    noopPresenter b("no badge presenter on this platform");
    EXPECT_TRUE(a.Set(3));
    EXPECT_TRUE(b.Set(3));
    EXPECT_EQ(b.text(), "noop(no badge presenter on this platform)");
}

TEST(BadgeRefresh, EachApplicationTakesItsOwnCount) {
    struct Case {
        const char* slug;
        int64_t want;
    } cases[] = {{"mail", 3}, {"chat", 5}, {"calendar", 2}, {"notes", 0}, {"contacts", 0}};
    for (const auto& c : cases) {
        Rig rig(c.slug);
        rig.engine.CoreToken = "core-secret";
        qv::testing::LogCapture logs;
        rig.start();
        rig.engine.Refresh();
        EXPECT_EQ(rig.inst.requests("/api/counts"), 2u) << c.slug;
        EXPECT_EQ(rig.engine.Tracker->snapshot().first, c.want) << c.slug;
        const http::Request& r = rig.inst.seen.front();
        EXPECT_EQ(r.headers.get("Cookie"), "authToken=tok");
        EXPECT_EQ(r.headers.get("X-Core-Token"), "core-secret");
        const std::string line = "[badges:" + std::string(c.slug) + "] count=";
        // Logged on a change and while the count is not 0.
        EXPECT_EQ(logs.count(line), c.want ? 2u : 0u) << c.slug;
        std::lock_guard lk(rig.rec.mu);
        EXPECT_EQ(rig.rec.flashes.size(), c.want ? 1u : 0u) << c.slug << ": notes and contacts never change";
    }
}

TEST(BadgeRefresh, FailuresAreLoggedAndKeepTheLastCount) {
    Rig rig("mail");
    rig.start();
    ASSERT_EQ(rig.engine.Tracker->snapshot().first, 3);
    qv::testing::LogCapture logs;

    rig.inst.set([](Instance& i) { i.countsStatus = 500; });
    rig.engine.Refresh();
    EXPECT_TRUE(logs.has("[badges:mail] counts status 500"));

    for (const char* bad : {"{bad", "[1]", R"({"mail_unread":"7"})", R"({"mail_unread":1.5})"}) {
        rig.inst.set([&](Instance& i) {
            i.countsStatus = 200;
            i.counts = bad;
        });
        logs.clear();
        rig.engine.Refresh();
        EXPECT_TRUE(logs.lines().empty()) << bad << ": silent";
    }
    EXPECT_EQ(rig.engine.Tracker->snapshot().first, 3);

    Engine gone("mail");
    gone.BaseURL = "http://127.0.0.1:1";
    gone.Token = [] { return std::string("tok"); };
    gone.Tracker = std::make_shared<Tracker>();
    gone.Refresh();
    EXPECT_EQ(logs.count("[badges:mail] counts fetch: "), 1u);

    Engine noSession("chat");
    noSession.BaseURL = rig.inst.base();
    noSession.Token = [] { return std::string(); };
    const size_t before = rig.inst.requests("/api/counts");
    noSession.Refresh();
    EXPECT_TRUE(logs.has("[badges:chat] refresh skipped: no session token"));
    EXPECT_EQ(rig.inst.requests("/api/counts"), before);
}

TEST(BadgeLoop, CalendarEverySixtySecondsOthersEveryFiveMinutesAndOnceAtStart) {
    for (auto [slug, every] : {std::pair{"calendar", 60}, std::pair{"mail", 300}, std::pair{"notes", 300}}) {
        Rig rig(slug);
        const Time t0 = rig.time.clock.now();
        rig.start();
        EXPECT_EQ(rig.inst.requests("/api/counts"), 1u) << slug << ": once at start";
        for (int tick = 1; tick <= 2; ++tick) {
            const size_t n = rig.time.waitCalls();
            rig.time.advance(std::chrono::seconds(every - 1));
            ASSERT_TRUE(rig.time.awaitCalls(n + 1));
            EXPECT_EQ(rig.inst.requests("/api/counts"), static_cast<size_t>(tick)) << slug << ": not yet";
            rig.time.advance(1s);
            ASSERT_TRUE(waitUntil([&] { return rig.inst.requests("/api/counts") == static_cast<size_t>(tick + 1); }))
                << slug << " tick " << tick;
            ASSERT_TRUE(rig.time.awaitCalls(n + 2));
            std::lock_guard g(rig.time.mu);
            EXPECT_EQ(rig.time.deadlines.back(), t0 + std::chrono::seconds(every * (tick + 1))) << slug;
        }
        rig.engine.Stop();
    }
}

TEST(BadgeLoop, ABurstOfWakeUpsCausesAtMostOneExtraRefresh) {
    Rig rig("chat");
    rig.inst.close();
    rig.engine.Start();
    ASSERT_TRUE(rig.inst.awaitInFlight());
    for (int i = 0; i < 50; ++i) rig.engine.TriggerRefresh();
    rig.inst.open();
    ASSERT_TRUE(rig.time.awaitCalls(1));
    rig.time.settle();
    EXPECT_EQ(rig.inst.requests("/api/counts"), 2u);
}

TEST(BadgeLoop, StopEndsTheLoopOnceAndWakeUpsBeforeStartAreDropped) {
    Rig rig("mail");
    rig.engine.TriggerRefresh();  // no slot yet
    rig.engine.HandleSSE("connected", json::object());
    rig.start();
    EXPECT_EQ(rig.inst.requests("/api/counts"), 1u);
    rig.engine.Stop();
    rig.engine.Stop();
    rig.time.advance(600s);
    rig.engine.TriggerRefresh();  // Stop joined the loop: nothing is left to answer it
    EXPECT_EQ(rig.inst.requests("/api/counts"), 1u);
    // A stopped engine started again runs one fresh loop.
    rig.engine.Start();
    ASSERT_TRUE(waitUntil([&] { return rig.inst.requests("/api/counts") == 2u; }));
}

struct BadgeEvents : ::testing::Test {
    // Hands one event to a started engine of that slug; the refreshes it caused.
    size_t refreshesFor(Rig& rig, std::string_view type, const json& payload) {
        const size_t before = rig.inst.requests("/api/counts");
        rig.engine.HandleSSE(type, payload);
        rig.time.settle();
        return rig.inst.requests("/api/counts") - before;
    }
};

TEST_F(BadgeEvents, TheTableOfWakeUps) {
    struct Case {
        const char* slug;
        const char* type;
        json payload;
        size_t refreshes;
    } cases[] = {
        {"mail", "connected", json::object(), 1},
        {"notes", "connected", json::object(), 1},
        {"mail", "labels_changed", {{"email", "ANN@Example.test"}}, 1},
        {"mail", "labels_changed", {{"email", "bob@example.test"}}, 0},
        {"mail", "labels_changed", json::object(), 0},
        {"chat", "chat_read", json::object(), 1},
        {"chat", "chat_typing", json::object(), 1},
        {"mail", "chat_message", json::object(), 0},
        {"calendar", "calendar_event_changed", json::object(), 1},
        {"mail", "calendar_event_changed", json::object(), 0},
        {"mail", "sync_progress", json::object(), 0},
        {"mail", "new_message", {{"id", 1}}, 0},  // counted up, not fetched
    };
    for (const auto& c : cases) {
        Rig rig(c.slug);
        rig.start();
        EXPECT_EQ(refreshesFor(rig, c.type, c.payload), c.refreshes) << c.slug << " " << c.type << " " << c.payload;
    }
}

TEST_F(BadgeEvents, NewMailCountsUpForTheUserOnlyAndNeverForSpam) {
    struct Case {
        const char* name;
        json payload;
        int64_t count;
        size_t toasts;
    } cases[] = {
        {"no email: the user's", {{"id", 9}, {"subject", "Hi"}}, 4, 1},
        {"blank email: the user's", {{"id", 9}, {"email", "  "}}, 4, 1},
        {"own address in another case", {{"id", 9}, {"email", "Ann@EXAMPLE.test"}}, 4, 1},
        {"another account's mail", {{"id", 9}, {"email", "boss@example.test"}}, 3, 0},
        {"spam", {{"id", 9}, {"isSpam", true}}, 3, 0},
        {"isSpam not a boolean", {{"id", 9}, {"isSpam", "true"}}, 4, 1},
        {"read already: counted, not notified", {{"id", 9}, {"isRead", true}}, 4, 0},
    };
    for (const auto& c : cases) {
        Rig rig("mail");
        rig.start();
        rig.engine.HandleSSE("new_message", c.payload);
        EXPECT_EQ(rig.engine.Tracker->snapshot().first, c.count) << c.name;
        EXPECT_EQ(rig.toasts(), c.toasts) << c.name;
        // The next refresh replaces the counted-up figure with the server's.
        rig.engine.Refresh();
        EXPECT_EQ(rig.engine.Tracker->snapshot().first, 3) << c.name;
    }
    Rig other("chat");
    other.start();
    other.engine.HandleSSE("new_message", {{"id", 1}});
    EXPECT_EQ(other.engine.Tracker->snapshot().first, 5);
    EXPECT_EQ(other.toasts(), 0u);
}

TEST_F(BadgeEvents, OwnChatMessagesInAnyCaseNeverFlash) {
    Rig rig("chat");
    bool focused = false;
    rig.engine.Focused = [&] { return focused; };
    rig.start();
    qv::testing::LogCapture logs;
    for (const char* own : {"ann@example.test", "ANN@EXAMPLE.TEST", "Ann@Example.Test"}) {
        rig.engine.HandleSSE("chat_message", {{"message", {{"sender_email", own}}}});
        EXPECT_TRUE(logs.has(std::string("[badges:chat] chat_message: OWN send (from ") + own + ") — no flash"));
    }
    EXPECT_FALSE(rig.engine.Tracker->snapshot().second);

    const json foreign = {{"message", {{"sender_email", "bob@example.test"}}}};
    rig.engine.HandleSSE("chat_message", foreign);
    EXPECT_TRUE(rig.engine.Tracker->snapshot().second);
    rig.engine.HandleSSE("chat_message", foreign);  // already on: no second change
    EXPECT_EQ(logs.count("[badges:chat] chat_message: unfocused → FLASH"), 2u);
    {
        std::lock_guard lk(rig.rec.mu);
        EXPECT_EQ(std::count(rig.rec.flashes.begin(), rig.rec.flashes.end(), true), 1);
    }
    rig.engine.Tracker->Focus();
    focused = true;
    rig.engine.HandleSSE("chat_message", foreign);
    EXPECT_TRUE(logs.has("[badges:chat] chat_message: window focused — no flash"));
    EXPECT_FALSE(rig.engine.Tracker->snapshot().second);
    // A sender-less message, and no focus hook at all, count as focused.
    rig.engine.Focused = nullptr;
    rig.engine.HandleSSE("chat_message", json::object());
    EXPECT_FALSE(rig.engine.Tracker->snapshot().second);
}

TEST(BadgeToast, TitleBodyAndLink) {
    struct Case {
        const char* name;
        json payload;
        std::string title, body, link;
    } cases[] = {
        {"name and address",
         {{"fromName", "Bob"}, {"from", "bob@x.test"}, {"subject", "Plan"}, {"id", 42}},
         "Bob (bob@x.test)",
         "Plan",
         "/mailbox/a b@example.test/inbox/42"},
        {"name only", {{"fromName", "Bob"}, {"id", 7.9}}, "Bob", "(no subject)", "/mailbox/a b@example.test/inbox/7"},
        {"address only",
         {{"from", "bob@x.test"}, {"subject", ""}, {"id", "5"}},
         "bob@x.test",
         "(no subject)",
         "/mailbox/a b@example.test/inbox/0"},
        {"nothing", json::object(), "New message", "(no subject)", "/mailbox/a b@example.test/inbox/0"},
    };
    for (const auto& c : cases) {
        Rig rig("mail");
        rig.email = "a b@example.test";  // the link carries the address as it stands
        rig.engine.NotificationsEnabled = [] { return true; };
        rig.engine.toastNewMail(c.payload);
        ASSERT_EQ(rig.toasts(), 1u) << c.name;
        EXPECT_EQ(rig.rec.toasts[0], (std::array<std::string, 3>{c.title, c.body, c.link})) << c.name;
    }
    Rig noAccount("mail");
    noAccount.email = "";
    noAccount.engine.NotificationsEnabled = [] { return true; };
    noAccount.engine.toastNewMail({{"id", 1}});
    EXPECT_EQ(noAccount.toasts(), 0u);
}

TEST(BadgeToast, NotificationsOffUntilTheCachedSettingIsFiveMinutesOld) {
    Rig rig("mail");
    rig.inst.set([](Instance& i) { i.settings = R"({"notifications_enabled":false,"theme":"dark"})"; });
    rig.start();
    rig.engine.HandleSSE("new_message", {{"id", 1}});
    EXPECT_EQ(rig.engine.Tracker->snapshot().first, 4) << "new mail still counts";
    EXPECT_EQ(rig.toasts(), 0u);
    EXPECT_EQ(rig.inst.requests("/api/settings"), 1u);
    EXPECT_EQ(rig.inst.seen.back().headers.get("Cookie"), "authToken=tok");

    rig.inst.set([](Instance& i) { i.settings = R"({"notifications_enabled":true})"; });
    rig.time.clock.advance(299s);
    rig.engine.HandleSSE("new_message", {{"id", 2}});
    EXPECT_EQ(rig.toasts(), 0u) << "the cached value holds";
    EXPECT_EQ(rig.inst.requests("/api/settings"), 1u);
    rig.time.clock.advance(1s);
    rig.engine.HandleSSE("new_message", {{"id", 3}});
    EXPECT_EQ(rig.toasts(), 1u);
    EXPECT_EQ(rig.inst.requests("/api/settings"), 2u);
}

TEST(BadgeToast, TheSettingIsReadAsOnUnlessItSaysOff) {
    struct Case {
        int status;
        const char* body;
        bool want;
    } cases[] = {
        {200, R"({"notifications_enabled":false})", false},
        {200, R"({"notifications_enabled":true})", true},
        {200, R"({})", true},
        {200, R"({"notifications_enabled":"false"})", true},
        {200, "[false]", true},
        {500, R"({"notifications_enabled":false})", true},
    };
    for (const auto& c : cases) {
        Rig rig("mail");
        rig.inst.set([&](Instance& i) {
            i.settingsStatus = c.status;
            i.settings = c.body;
        });
        EXPECT_EQ(rig.engine.fetchNotificationsEnabled(), c.want) << c.status << " " << c.body;
        // Cached whatever the outcome, a failure included.
        rig.inst.set([](Instance& i) { i.settings = R"({"notifications_enabled":false})"; });
        EXPECT_EQ(rig.engine.fetchNotificationsEnabled(), c.want);
        EXPECT_EQ(rig.inst.requests("/api/settings"), 1u);
    }
    Rig noToken("mail", "");
    EXPECT_TRUE(noToken.engine.fetchNotificationsEnabled());
    EXPECT_EQ(noToken.inst.requests("/api/settings"), 0u);
}

// The window's hooks, on a fake shell, with a proxy whose suite session names the user.
struct BadgeWindow : ::testing::Test {
    void SetUp() override {
        clearNotificationsCache();
        ::setenv("QV_SUITE_DIR", tmp.file("suite").c_str(), 1);
        ASSERT_TRUE(suite::Save(suite::Session{"tok", "ann@example.test", inst.base()}));
        proxy = hosted::Handler::NewHandlerWithCoreToken(inst.base(), "mail", "").value();
    }
    void TearDown() override {
        SetProcessNotifyService(nullptr);
        ::unsetenv("QV_SUITE_DIR");
    }
    std::shared_ptr<Engine> engineFor(std::string slug) {
        auto e = std::make_shared<Engine>(std::move(slug), time.timing());
        e->BaseURL = proxy->BaseURL();
        e->Token = [p = proxy.get()] { return p->Token(); };
        return e;
    }

    qv::testing::TempDir tmp;
    Instance inst;
    FakeTime time;
    testing::FakeShell shell;
    std::unique_ptr<hosted::Handler> proxy;
};

TEST_F(BadgeWindow, NewBadgeEngineTakesTheProxyAndTheCoreTokenOnlyForTheCore) {
    auto e = newBadgeEngine(suite::App::Calendar, *proxy);
    EXPECT_EQ(e->AppSlug, "calendar");
    EXPECT_EQ(e->BaseURL, inst.base());
    EXPECT_EQ(e->Token(), "tok");
    EXPECT_EQ(e->CoreToken, "") << "no discovery record";
    EXPECT_FALSE(e->Presenter);
    EXPECT_FALSE(e->Flash);

    localcore::Info core{1, inst.port, "core-secret", unixSeconds(1)};
    ASSERT_TRUE(localcore::writeInfo(core));
    EXPECT_EQ(newBadgeEngine(suite::App::Mail, *proxy)->CoreToken, "core-secret");
    core.port = inst.port + 1;
    ASSERT_TRUE(localcore::writeInfo(core));
    EXPECT_EQ(newBadgeEngine(suite::App::Mail, *proxy)->CoreToken, "");
}

TEST_F(BadgeWindow, PresentersPerApplication) {
    for (auto app :
         {suite::App::Mail, suite::App::Calendar, suite::App::Chat, suite::App::Notes, suite::App::Contacts}) {
        auto e = engineFor(std::string(suite::identity(app).Slug));
        startBadgeEngine(e, app, &shell, *proxy);
        const bool says = app == suite::App::Mail || app == suite::App::Calendar || app == suite::App::Chat;
        auto* noop = dynamic_cast<noopPresenter*>(e->Presenter.get());
        EXPECT_EQ(noop != nullptr, says) << suite::key(app);
        EXPECT_EQ(dynamic_cast<NoopPresenter*>(e->Presenter.get()) != nullptr, !says) << suite::key(app);
        if (noop) {
            EXPECT_EQ(noop->text(), "noop(no badge presenter on this platform)");
        }
        e->Stop();
    }
    startBadgeEngine(nullptr, suite::App::Mail, &shell, *proxy);
    auto e = engineFor("mail");
    startBadgeEngine(e, suite::App::Mail, nullptr, *proxy);
    EXPECT_FALSE(e->Presenter) << "no window: nothing";
}

TEST_F(BadgeWindow, TwentyReloadsLeaveOneLoop) {
    auto e = engineFor("mail");
    inst.close();
    startBadgeEngine(e, suite::App::Mail, &shell, *proxy);
    ASSERT_TRUE(inst.awaitInFlight());
    for (int i = 0; i < 19; ++i) startBadgeEngine(e, suite::App::Mail, &shell, *proxy);
    inst.open();
    ASSERT_TRUE(time.awaitCalls(1));
    time.settle();
    EXPECT_EQ(inst.requests("/api/counts"), 2u) << "the start's refresh and one for the reloads";
    std::lock_guard g(time.mu);
    EXPECT_EQ(time.threads.size(), 1u);
    EXPECT_EQ(std::set<Time>(time.deadlines.begin(), time.deadlines.end()).size(), 1u) << "one interval";
}

TEST_F(BadgeWindow, ChatFlashSetsTheUrgencyHintAndFocusClearsItAndRefreshes) {
    auto e = engineFor("chat");
    qv::testing::LogCapture logs;
    startBadgeEngine(e, suite::App::Chat, &shell, *proxy);
    ASSERT_TRUE(time.awaitCalls(1));
    e->HandleSSE("chat_message", {{"message", {{"sender_email", "bob@example.test"}}}});
    time.settle();
    EXPECT_TRUE(logs.has("[suite:chat] IsFocused() = false"));
    EXPECT_TRUE(logs.has("[suite:chat] FlashWindowEx(true) ok (hwnd=4242)"));
    EXPECT_TRUE(shell.urgentNow("main"));
    const size_t before = inst.requests("/api/counts");

    shell.focusIn("other");  // another window: nothing
    EXPECT_TRUE(e->Tracker->snapshot().second);
    shell.focusIn("main");
    time.settle();
    EXPECT_TRUE(logs.has("[suite:chat] focus event + foreground → clear flash, refresh"));
    EXPECT_FALSE(e->Tracker->snapshot().second);
    EXPECT_FALSE(shell.urgentNow("main"));
    EXPECT_EQ(inst.requests("/api/counts"), before + 1);

    shell.focusedNow = true;
    e->HandleSSE("chat_message", {{"message", {{"sender_email", "bob@example.test"}}}});
    EXPECT_TRUE(logs.has("[suite:chat] IsFocused() = true"));
    EXPECT_FALSE(shell.urgentNow("main"));
}

TEST_F(BadgeWindow, NewMailNotifiesThroughTheCurrentNotifyService) {
    auto e = engineFor("mail");
    startBadgeEngine(e, suite::App::Mail, &shell, *proxy);
    ASSERT_TRUE(time.awaitCalls(1));
    e->HandleSSE("new_message", {{"id", 7}, {"fromName", "Bob"}, {"subject", "Lunch"}});
    EXPECT_TRUE(shell.notified.empty()) << "no NotifyService yet: nothing";

    NotifyService notify(shell, SystemClock::instance());
    SetProcessNotifyService(&notify);
    e->HandleSSE("new_message", {{"id", 8}, {"fromName", "Bob"}, {"from", "bob@x.test"}, {"subject", "Lunch"}});
    ASSERT_EQ(shell.notified.size(), 1u);
    EXPECT_EQ(shell.notified[0].id, "quorvane-newmail-/mailbox/ann@example.test/inbox/8");
    EXPECT_EQ(shell.notified[0].url, "/mailbox/ann@example.test/inbox/8");
    EXPECT_EQ(shell.notified[0].title, "Bob (bob@x.test)");
    EXPECT_EQ(shell.notified[0].body, "Lunch");
    EXPECT_EQ(e->Tracker->snapshot().first, 5);
}

}  // namespace
}  // namespace qv::desktop::badges::badges_test
