// Server assembly: its order, the secret refusal, the workers by cluster role, Stop's bounds,
// the one-time migrations in line and delayed, and the handler chain.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "events/hub.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/stream.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"

namespace qv::app::app_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::waitUntil;

// What the fakes saw, in order, from any thread.
class Journal {
public:
    // Loop threads and the test thread both write here, so the entry is added under the lock and
    // every waiter is woken to scan the list again.
    void add(std::string what) {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(what));
        cv_.notify_all();
    }
    // Returns a copy, so a test can walk the entries while loops are still adding more.
    std::vector<std::string> items() const {
        std::lock_guard lk(mu_);
        return items_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        items_.clear();
    }
    // Looks once and does not wait. A false result is final only when the thread that would write
    // the entry has been joined or is the calling one; otherwise use waitFor.
    bool has(const std::string& what) const {
        auto all = items();
        return std::find(all.begin(), all.end(), what) != all.end();
    }
    // Waits until `what` was recorded, at most `limit`.
    bool waitFor(const std::string& what, std::chrono::milliseconds limit = 3s) {
        // The predicate scans the whole list, so an entry recorded before the call counts at once.
        // False means the limit passed without it.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return std::find(items_.begin(), items_.end(), what) != items_.end(); });
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// A loop that records its start, waits for the signal like a real one, and records its end.
Loop recordingLoop(Journal& j, std::string name) {
    // The loop keeps a copy of the name but only a reference to the journal, so the journal must
    // outlive the thread that runs the loop.
    return [&j, name](Signal s) {
        j.add(name);
        // sleepFor gives true after a full sleep and false once the signal fires, so this repeats
        // until the stop and only then records the end.
        while (sleepFor(s, 10s)) {}
        j.add(name + " ended");
    };
}

// A worker without a thread of its own. It records Start and Cancel in the journal, and its
// WaitDone either reports success at once or plays a worker that never finishes.
class FakeWorker final : public Worker {
public:
    FakeWorker(Journal& j, std::string name, bool hangs) : j_(j), name_(std::move(name)), hangs_(hangs) {}
    void Start(Signal workers) override {
        // Kept so that Cancel can tell whether the workers' signal had already fired by the time
        // it was called.
        workers_ = workers;
        j_.add(name_ + " start");
    }
    // The entry's text depends on the order of the shutdown steps, which lets a test check that
    // order without timing anything.
    void Cancel() override {
        j_.add(name_ + (workers_.stop_requested() ? " cancel after signal" : " cancel before signal"));
    }
    // A hanging worker uses up the whole limit before it answers false, so the time Stop takes
    // shows which limit it passed in.
    bool WaitDone(std::chrono::milliseconds limit) override {
        if (!hangs_) return true;
        std::this_thread::sleep_for(limit);
        return false;
    }

private:
    Journal& j_;
    std::string name_;
    bool hangs_;
    Signal workers_;
};

// The `builds` flag is what Configure answers. A sender that answers false should never be given
// the device store, and the journal shows whether it was.
class FakePush final : public PushSender {
public:
    FakePush(Journal& j, std::string name, bool builds) : j_(j), name_(std::move(name)), builds_(builds) {}
    bool Configure() override {
        j_.add(name_ + " configure");
        return builds_;
    }
    void SetDeviceStore() override { j_.add(name_ + " device store"); }

private:
    Journal& j_;
    std::string name_;
    bool builds_;
};

// Serves fixed settings and short marker bodies, so a reply tells which method was reached. Save
// does not run the callback; a test calls onSave itself to play a save.
class FakeDesktopConfig final : public DesktopConfigHandler {
public:
    explicit FakeDesktopConfig(config::MailServerSettings current) : current_(std::move(current)) {}
    void SetOnSave(std::function<void(const config::MailServerSettings&)> cb) override { onSave = std::move(cb); }
    config::MailServerSettings Current() const override { return current_; }
    Result<web::Reply> Get(http::Request&) override { return web::Reply::html("get"); }
    Result<web::Reply> Save(http::Request&) override { return web::Reply::html("save"); }
    std::function<void(const config::MailServerSettings&)> onSave;

private:
    config::MailServerSettings current_;
};

// Exactly 32 characters, the shortest length the secret check accepts.
constexpr std::string_view kGoodSecret = "0123456789abcdef0123456789abcdef";

// Each test builds an App from faked services and a temporary SQLite file. The fixture holds the
// journal and the store handle itself, so both can still be examined after an App was refused or
// destroyed.
class AppTest : public ::testing::Test {
protected:
    // The App goes first because its threads may still use the pool; then the pool is taken out of
    // the handle and closed. Tests also call this between cases, so it has to work again when
    // there is no App left.
    void TearDown() override {
        app_.reset();
        store_->reset()->close();
    }

    // Each call names a new file, store1.db and then store2.db, so a test that starts twice on one
    // store must keep the returned config and pass it again.
    std::shared_ptr<config::Config> sqliteConfig(std::string_view secret = kGoodSecret) {
        auto cfg = std::make_shared<config::Config>();
        cfg->DBName = "sqlite";
        cfg->SQLitePath = dir_.file("store" + std::to_string(++stores_) + ".db");  // fresh per case
        cfg->JWTSecret = std::string(secret);
        return cfg;
    }

    // A store whose tables exist but whose one-time migrations never ran, as an older version
    // left it.
    std::shared_ptr<config::Config> olderStoreConfig() {
        // Connect creates the tables, and the pool is closed again before the config is returned.
        // NewDesktop then finds a store that already exists and treats its migrations as still to
        // be run.
        auto cfg = sqliteConfig();
        auto opened = sql::Connect(*cfg, options().connect);
        // EXPECT is used because ASSERT needs a function returning void; the check below keeps a
        // failed open from being dereferenced.
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        if (opened) {
            EXPECT_TRUE(opened->created);
            opened->pool->close();
        }
        return cfg;
    }

    // The variables given reach only the App's own environment, and the connect step gets an empty
    // one. Delays and limits are cut to milliseconds to keep the tests quick, and the shared
    // handle lets a test query the same store the App uses.
    Options options(std::map<std::string, std::string> env = {}) {
        Options o;
        o.env = config::mapEnv(std::move(env));
        o.connect.env = config::mapEnv({});
        o.delayedMigrationsAfter = 50ms;
        o.maintenanceEvery = 20ms;
        o.workerStopLimit = 150ms;
        o.store = store_;
        return o;
    }

    // Every collaborator faked and recording into journal_.
    Services recordingServices(bool hangingScheduler = false) {
        // The iOS sender answers true to Configure and the Android one false, so one start covers
        // both paths. The lambdas hold `this`, so the App must be gone before the fixture is.
        Services s;
        s.iosPush = std::make_unique<FakePush>(journal_, "ios", true);
        s.androidPush = std::make_unique<FakePush>(journal_, "android", false);
        s.heartbeat = recordingLoop(journal_, "heartbeat");
        s.ownershipReconciler = recordingLoop(journal_, "reconciler");
        s.newOutboxWorker = [this](const Env&) { return std::make_unique<FakeWorker>(journal_, "outbox", false); };
        s.newSchedulerWorker = [this, hangingScheduler](const Env&) {
            return std::make_unique<FakeWorker>(journal_, "scheduler", hangingScheduler);
        };
        s.startIdleLoopsForAllUsers = [this](const Env&) { journal_.add("idle loops"); };
        // The number of days becomes part of the entry, so "outbox cleanup 30" also checks the
        // retention the App passes in.
        s.outboxCleanup = [this](const Env&, Signal sig, int days) {
            recordingLoop(journal_, "outbox cleanup " + std::to_string(days))(sig);
        };
        s.schedulerCleanup = [this](const Env&, Signal sig, int days) {
            recordingLoop(journal_, "scheduler cleanup " + std::to_string(days))(sig);
        };
        s.cleanExpiredChallenges = [this](const Env&) { journal_.add("challenges"); };
        s.cleanupRelay = [this](const Env&) { journal_.add("relay rows"); };
        s.pruneClusterNodes = [this](const Env&) { journal_.add("cluster nodes"); };
        return s;
    }

    // The journal's entries that the calling thread of NewDesktop writes, in order.
    std::vector<std::string> inlineSteps() const {
        // Entries from loop threads can land anywhere between these, so only names from this list
        // are compared in order. "android device store" is listed although no test expects it:
        // were it recorded, the comparison would fail.
        static const std::set<std::string> inlineNames = {
            "ios configure", "ios device store", "android configure", "android device store",
            "outbox start",  "idle loops",       "scheduler start"};
        std::vector<std::string> out;
        for (const auto& e : journal_.items())
            if (inlineNames.count(e)) out.push_back(e);
        return out;
    }

    // Gives 1 or 0 for the migration's row and -1 when the query or the value fails, so a broken
    // query cannot pass for "not recorded".
    int64_t migrationRecorded(std::string_view name) const {
        auto row = store_->pool()->queryRow("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", name);
        if (!row) return -1;
        return row->int64(0).value_or(-1);
    }

    testing::TempDir dir_;
    int stores_ = 0;
    Journal journal_;
    std::unique_ptr<App> app_;
    std::shared_ptr<store::Handle> store_ = std::make_shared<store::Handle>();
};

// The cases sit on both sides of the limit: 31 characters are refused and 32 accepted. The
// built-in default is refused with its own message.
TEST_F(AppTest, SecretIsCheckedAfterTheStoreOpensAndBeforeAnythingElse) {
    struct Case {
        std::string secret;
        std::string error;  // empty: accepted
    };
    const std::string fix = " — set JWT_SECRET to 32+ random bytes";
    for (const Case& c : std::vector<Case>{
             {std::string(config::kDefaultJWTSecret), "refusing to start: JWT_SECRET is the insecure default" + fix},
             {std::string(31, 'x'), "refusing to start: JWT_SECRET is too short (<32 chars)" + fix},
             {std::string(32, 'x'), ""},
         }) {
        SCOPED_TRACE(c.secret);
        journal_.clear();
        auto built = NewDesktop(sqliteConfig(c.secret), "", recordingServices(), options());
        if (c.error.empty()) {
            ASSERT_TRUE(built.ok()) << built.error().message;
            app_ = std::move(*built);
            EXPECT_TRUE(journal_.has("ios configure"));
        } else {
            ASSERT_FALSE(built.ok());
            // rfind from position 0 matches only at the start, so the message must begin with the
            // expected text but may go on after it.
            EXPECT_EQ(built.error().message.rfind(c.error, 0), 0u) << built.error().message;
            EXPECT_TRUE(store_->connected()) << "the store stays open";
            EXPECT_TRUE(journal_.items().empty()) << "nothing after the check ran";
            // The count must be 0 and not -1: the migrations table is already there, but nothing
            // has been recorded in it yet.
            EXPECT_EQ(migrationRecorded("backfill_message_mailboxes_is_current"), 0);
        }
        // Each case needs its own App and pool, so both are released here and not only at the end
        // of the test.
        TearDown();
    }
}

TEST_F(AppTest, UnreachableStoreFailsBeforeTheSecretIsExamined) {
    // Both failures are possible with this config, so the message shows which check comes first.
    auto cfg = std::make_shared<config::Config>();  // MariaDB and the insecure default secret
    cfg->DBHost = "127.0.0.1";
    cfg->DBPort = testing::closedLoopbackPort();
    Options o = options();
    // One attempt and a sleep that does nothing make the closed port fail at once instead of going
    // through the retry waits.
    o.connect.attempts = 1;
    o.connect.sleep = [](std::chrono::milliseconds) {};
    auto built = NewDesktop(cfg, "", recordingServices(), o);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message.rfind("database: ", 0), 0u) << built.error().message;
    EXPECT_EQ(built.error().message.find("refusing"), std::string::npos);
    EXPECT_TRUE(journal_.items().empty());
}

// Running the workers and draining the relay are separate decisions. The default and "worker" only
// run workers, "web" only drains, and "all" with 3 shards does both.
TEST_F(AppTest, BackgroundWorkFollowsTheClusterRole) {
    const std::vector<std::string> everyLoop = {"heartbeat", "reconciler", "outbox cleanup 30", "scheduler cleanup 30"};
    struct Case {
        std::map<std::string, std::string> env;
        bool runsWorkers;
        bool drainsRelay;
    };
    for (const Case& c : std::vector<Case>{
             {{}, true, false},
             {{{"CLUSTER_ROLE", "worker"}}, true, false},
             {{{"CLUSTER_ROLE", "all"}, {"CLUSTER_SHARD_COUNT", "3"}}, true, true},
             {{{"CLUSTER_ROLE", "web"}}, false, true},
         }) {
        SCOPED_TRACE(c.env.empty() ? "default" : c.env.begin()->second);
        journal_.clear();
        auto built = NewDesktop(sqliteConfig(), "", recordingServices(), options(c.env));
        ASSERT_TRUE(built.ok()) << built.error().message;
        app_ = std::move(*built);
        EXPECT_EQ(RunsWorkers(app_->cluster()), c.runsWorkers);
        EXPECT_EQ(app_->relayDrainRunning(), c.drainsRelay);
        EXPECT_EQ(app_->hub().cluster().Role, app_->cluster().Role) << "the hub carries the placement";

        // Heartbeat is the one loop expected in every role; the other three belong to nodes that
        // run workers.
        std::vector<std::string> expectLoops = {"heartbeat"};
        if (c.runsWorkers) {
            expectLoops = everyLoop;
            // There is no "android device store" because that sender's Configure answered false.
            // The order is exact: the senders are set up before the outbox starts, and the
            // scheduler comes last.
            EXPECT_EQ(inlineSteps(), (std::vector<std::string>{"ios configure", "ios device store", "android configure",
                                                               "outbox start", "idle loops", "scheduler start"}));
            // This is the last of the three purge steps, so once it is recorded the first pass is
            // complete and the other two can be looked up without waiting.
            EXPECT_TRUE(journal_.waitFor("cluster nodes")) << "the maintenance loop purges";
            auto all = journal_.items();
            // Gives the position of the first match, or the list's size when there is none, so a
            // missing earlier step fails the comparison too.
            auto at = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
            EXPECT_LT(at("challenges"), at("relay rows"));
            EXPECT_LT(at("relay rows"), at("cluster nodes"));
        }
        // Loops record their names from their own threads, so each one is awaited before Stop is
        // called.
        for (const auto& loop : expectLoops) EXPECT_TRUE(journal_.waitFor(loop)) << loop;
        if (!c.runsWorkers) {
            EXPECT_FALSE(app_->hasOutboxWorker());
            EXPECT_FALSE(app_->hasSchedulerWorker());
        }

        app_->Stop();
        for (const auto& loop : expectLoops) EXPECT_TRUE(journal_.waitFor(loop + " ended")) << loop;
        // Destroying the App joins its threads, which makes the journal complete before the
        // absence checks below.
        TearDown();
        // Every loop the App started has been joined, and each records its name first: what
        // the journal lacks now was never started.
        for (const auto& loop : everyLoop) {
            bool expected = std::find(expectLoops.begin(), expectLoops.end(), loop) != expectLoops.end();
            EXPECT_EQ(journal_.has(loop), expected) << loop;
        }
        if (!c.runsWorkers) {
            EXPECT_FALSE(journal_.has("idle loops"));
            EXPECT_FALSE(journal_.has("challenges")) << "a web node purges nothing";
        }
    }
}

// The outbox fake finishes at once and the scheduler fake hangs for its full 150 ms, so one Stop
// shows both outcomes. The upper bound of 2 s only catches a wait that does not end at the limit.
TEST_F(AppTest, StopWaitsForEachWorkerWithinItsLimitAndLogsTheOutcome) {
    auto built = NewDesktop(sqliteConfig(), "", recordingServices(/*hangingScheduler=*/true), options());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
    // Starts after the App is built, so lines logged during assembly are not captured.
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    app_->Stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    // The filter "worker st" matches both "worker stopped" and "worker stop timed out". Comparing
    // the whole list also fixes their order and allows no extra line.
    EXPECT_EQ(logs.matching("worker st"), (std::vector<std::string>{"[outbox] worker stopped gracefully",
                                                                    "[scheduler] worker stop timed out after 150ms"}));
    EXPECT_TRUE(journal_.has("outbox cancel after signal")) << "the workers' signal fires first";
    EXPECT_TRUE(journal_.has("scheduler cancel after signal"));

    // Cleared so that whatever is found next can only come from the second Stop.
    logs.clear();
    app_->Stop();
    EXPECT_TRUE(logs.matching("worker st").empty()) << "a second Stop does nothing";
}

TEST_F(AppTest, StopOnAWebNodeOnlyFiresTheSignal) {
    // The scheduler fake is set to hang, so if a web node did start one, Stop would need at least
    // 150 ms and miss the 100 ms bound below.
    auto built = NewDesktop(sqliteConfig(), "", recordingServices(true), options({{"CLUSTER_ROLE", "web"}}));
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
    // Waits until the loop is really running, so that its end can be seen after the signal.
    ASSERT_TRUE(journal_.waitFor("heartbeat"));
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    app_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_TRUE(logs.matching("worker st").empty());
    EXPECT_TRUE(journal_.waitFor("heartbeat ended"));
}

// Starts from a store with no migration recorded. One backfill must be done by the time NewDesktop
// returns, while the others follow on a background thread after the delay.
TEST_F(AppTest, OneTimeMigrationsRunInLineAndAfterTheDelay) {
    struct Case {
        bool chat;
        std::vector<std::string> recorded, absent;
    };
    for (const Case& c : std::vector<Case>{
             {true,
              {"backfill_message_mailboxes_is_current", "drop_prefix_indexes", "backfill_chat_attachment_html",
               "backfill_chat_attachment_img_dims", "backfill_chat_body_html", "normalize_calendar_colors"},
              {}},
             // Without a renderer the chat backfills wait for a build that has one.
             {false,
              {"backfill_message_mailboxes_is_current", "drop_prefix_indexes", "normalize_calendar_colors"},
              {"backfill_chat_attachment_html", "backfill_chat_attachment_img_dims", "backfill_chat_body_html"}},
         }) {
        SCOPED_TRACE(c.chat);
        Services s = recordingServices();
        if (c.chat) {
            s.chat.renderAndSanitize = [](std::string_view md) { return std::string(md); };
            s.chat.renderWithAttachments = [](std::string_view md, const sql::ChatAttachmentLookup&) {
                return std::string(md);
            };
            s.chat.readAttachment = [](int64_t) {
                return Result<std::optional<sql::ChatAttachmentRecord>>(std::nullopt);
            };
        }
        Options o = options();
        // Longer than the fixture's 50 ms, to leave time for checking that the delayed migrations
        // have not run when NewDesktop returns.
        o.delayedMigrationsAfter = 300ms;
        auto built = NewDesktop(olderStoreConfig(), "", std::move(s), o);
        ASSERT_TRUE(built.ok()) << built.error().message;
        app_ = std::move(*built);
        EXPECT_EQ(migrationRecorded("backfill_message_mailboxes_is_current"), 1);
        EXPECT_EQ(migrationRecorded("normalize_calendar_colors"), 0) << "not before the delay";
        // The delayed work runs on another thread, so each name is polled for up to 3 s. A count
        // of 0 or a failed query, which gives -1, just means another try.
        for (const auto& name : c.recorded)
            EXPECT_TRUE(waitUntil([&] { return migrationRecorded(name); }, [](int64_t n) { return n == 1; },
                                  {.limit = 3s, .what = name}));
        app_.reset();  // joins the delayed work: what is not recorded now never runs
        for (const auto& name : c.absent) EXPECT_EQ(migrationRecorded(name), 0) << name;
        TearDown();
    }
}

TEST_F(AppTest, ANewStoreIsBornMigratedAndRunsNoMigrationThenOrLater) {
    const std::vector<std::string> every = {"backfill_message_mailboxes_is_current",
                                            "widen_sheet_ops_params",
                                            "link_pasted_note_images",
                                            "widen_chat_body_html",
                                            "exact_name_collation",
                                            "nopad_accent_collation",
                                            "backfill_chat_attachment_html",
                                            "backfill_chat_attachment_img_dims",
                                            "backfill_chat_body_html",
                                            "normalize_calendar_colors",
                                            "drop_prefix_indexes"};
    // With or without the chat renderer: a new store has no chat to re-render.
    for (bool chat : {true, false}) {
        // The config is made once per outer case and used for both starts: the first creates the
        // file and the second opens it again. Both must find all the names recorded.
        SCOPED_TRACE(chat);
        auto cfg = sqliteConfig();
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            LogCapture logs;
            Services s = recordingServices();
            // Only one of the chat functions is set, which is enough here because no backfill is
            // expected to run.
            if (chat) s.chat.renderAndSanitize = [](std::string_view md) { return std::string(md); };
            Options o = options();
            o.delayedMigrationsAfter = 30s;  // recorded at once, not after a delay
            auto built = NewDesktop(cfg, "", std::move(s), o);
            ASSERT_TRUE(built.ok()) << built.error().message;
            app_ = std::move(*built);
            for (const auto& name : every) EXPECT_EQ(migrationRecorded(name), 1) << name;
            // Together with the recorded rows, the absence of log lines shows that the names were
            // written down without the migrations being run.
            EXPECT_EQ(logs.count("one-time migration"), 0) << logs.text();
            TearDown();
        }
    }
}

TEST_F(AppTest, DelayedMigrationsNotYetBegunAreCancelledWhenTheAppGoes) {
    // With a delay of 30 s the work is surely still waiting when the App goes.
    Options o = options();
    o.delayedMigrationsAfter = 30s;
    auto built = NewDesktop(olderStoreConfig(), "", recordingServices(), o);
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
    app_->Stop();
    // Only the destruction is timed. It joins the waiting thread, so finishing within 1 s shows
    // that the signal cut the 30 s sleep short.
    auto t0 = std::chrono::steady_clock::now();
    app_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The store handle belongs to the fixture and is still open, so it can be queried after the
    // App is gone.
    EXPECT_EQ(migrationRecorded("normalize_calendar_colors"), 0);
}

TEST_F(AppTest, HandlerIsTheRouteTableInsideTheOuterChain) {
    Services s = recordingServices();
    // A route family is a function that NewDesktop calls with the assembled environment; it
    // returns the rows to add to the table.
    s.routes.push_back([](const Env&) {
        return std::vector<web::Registration>{
            {.pattern = "/family", .handler = [](http::Request&, http::ResponseWriter& w) { w.write("family"); }}};
    });
    auto built = NewDesktop(sqliteConfig(), "", std::move(s), options());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // One built-in route, one from the added family and one unknown path. The unknown one must
    // carry the security headers as well, which shows that the outer chain wraps the route table's
    // own 404.
    for (const Case& c : std::vector<Case>{
             {"/api/asset-version", 200, R"({"version":")" + AssetVersion() + R"("})"},
             {"/family", 200, "family"},
             {"/nowhere", 404, "404 page not found\n"},
         }) {
        SCOPED_TRACE(c.target);
        auto r = http::Request::make("GET", c.target);
        http::ResponseWriter w;
        app_->Handler(r, w);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
        EXPECT_FALSE(w.header().get("Content-Security-Policy").empty());
    }
    // The server asks for these apart from handling a request: route options by request, and the
    // headers for error replies that do not pass through the handler.
    EXPECT_TRUE(app_->routeOptions()(http::Request::make("GET", "/api/asset-version")).nonBlocking);
    EXPECT_FALSE(app_->errorHeaders().get("Content-Security-Policy").empty());
}

// One group, built from the options, reaches the routes, the mail loops and the scheduled-send
// worker; it is still open while the loops are unbound and joined when the App goes.
TEST_F(AppTest, OneTaskGroupReachesRoutesLoopsAndTheSchedulerAndIsJoinedLast) {
    // The test keeps its own shared pointers, so the group can still be examined after the App has
    // let go of it.
    std::shared_ptr<util::TaskGroup> routes, loops, scheduler;
    bool openAtUnbind = false;
    Services s = recordingServices();
    s.routes.push_back([&](const Env& env) {
        routes = env.tasks;
        return std::vector<web::Registration>{};
    });
    // The hook returns the function that unbinds the loops. The App runs it while going away, and
    // at that moment it notes whether the group had begun to stop.
    s.bindMailLoops = [&](const Env& env) {
        loops = env.tasks;
        return std::function<void()>([&] { openAtUnbind = !loops->stopping(); });
    };
    s.newSchedulerWorker = [&](const Env& env) {
        scheduler = env.tasks;
        return std::make_unique<FakeWorker>(journal_, "scheduler", false);
    };
    Options opts = options();
    // The thread count and capacity are read back below, to show that the group was built from
    // these options.
    opts.tasks = {.threads = 3, .capacity = 7, .name = "app"};
    auto built = NewDesktop(sqliteConfig(), "", std::move(s), opts);
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);

    // Checked first, because three null pointers would also compare equal.
    ASSERT_TRUE(routes);
    EXPECT_EQ(loops, routes);
    EXPECT_EQ(scheduler, routes);
    EXPECT_EQ(routes->threads(), 3u);
    EXPECT_EQ(routes->capacity(), 7u);

    std::atomic<bool> finished{false};
    // The task ignores its stop token and takes 100 ms, so it is still unfinished when the reset
    // begins. The flag can be true right after the reset only if the App waited for it.
    ASSERT_TRUE(routes->trySubmit([&](std::stop_token) {
        std::this_thread::sleep_for(100ms);
        finished = true;
    }));
    app_.reset();
    EXPECT_TRUE(openAtUnbind) << "the loops are unbound before the group stops";
    EXPECT_TRUE(finished.load()) << "the App waits for what the group accepted";
    EXPECT_FALSE(routes->trySubmit([](std::stop_token) {})) << "joined: later submits are refused";
}

// recordingServices sets no guards, so the route asks for one that cannot be supplied. The error
// must name the route, and the journal shows that neither workers nor loops were started.
TEST_F(AppTest, AGuardedRouteWithoutItsGuardStopsAssemblyBeforeTheWorkers) {
    Services s = recordingServices();
    s.routes.push_back([](const Env&) {
        return std::vector<web::Registration>{{.pattern = "/private",
                                               .guard = web::Guard::Session,
                                               .handler = [](http::Request&, http::ResponseWriter&) {}}};
    });
    auto built = NewDesktop(sqliteConfig(), "", std::move(s), options());
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().message.find("/private"), std::string::npos) << built.error().message;
    EXPECT_FALSE(journal_.has("outbox start"));
    EXPECT_FALSE(journal_.has("heartbeat"));
}

TEST_F(AppTest, SavedDesktopMailSettingsApplyWhenCompleteAndOnEverySave) {
    const config::MailServerSettings complete{"imap.example.test", 143, false, "smtp.example.test", 25, false};
    config::MailServerSettings incomplete = complete;
    // A port of 0 makes the settings incomplete while the IMAP host stays the same, so that host
    // tells below whether they were applied.
    incomplete.SMTPPort = 0;
    struct Case {
        std::string dataDir;
        config::MailServerSettings saved;
        bool applied, routed;
    };
    // Stored settings need both a data directory and complete values to be applied at start, while
    // the routes need only the directory. Incomplete settings therefore still leave the page
    // reachable to correct them.
    for (const Case& c : std::vector<Case>{
             {"desk", complete, true, true},
             {"desk", incomplete, false, true},
             {"", complete, false, false},
         }) {
        SCOPED_TRACE(c.dataDir + std::to_string(c.saved.SMTPPort));
        std::shared_ptr<FakeDesktopConfig> desk;
        std::string madeFor;
        Services s = recordingServices();
        // The desktop's routes are rows of the route table, behind the shared guards.
        s.routes.push_back(desktopConfigFamily());
        // The rows added above use guards, and recordingServices sets none. Without these,
        // assembly would be refused.
        s.guards = defaultServices(config::mapEnv({})).guards;
        s.newDesktopConfigHandler = [&](const std::string& dataDir) {
            madeFor = dataDir;
            desk = std::make_shared<FakeDesktopConfig>(c.saved);
            return desk;
        };
        auto cfg = sqliteConfig();
        // Read before NewDesktop runs, because the App shares this config and may change its mail
        // settings in place.
        const config::MailServerSettings before = cfg->MailServer();
        auto built = NewDesktop(cfg, c.dataDir, std::move(s), options());
        ASSERT_TRUE(built.ok()) << built.error().message;
        app_ = std::move(*built);
        EXPECT_EQ(madeFor, c.dataDir);
        EXPECT_EQ(cfg->MailServer().IMAPHost, c.applied ? complete.IMAPHost : before.IMAPHost);

        struct Call {
            std::string method;
            int status;
            std::string body;
        };
        // An empty body means that only the status is compared, as for PUT, which the route exists
        // for but does not accept.
        for (const Call& call : std::vector<Call>{{"GET", 200, "get"}, {"POST", 200, "save"}, {"PUT", 405, ""}}) {
            auto r = http::Request::make(call.method, "/api/desktop/mail-config");
            r.headers.set("Host", "127.0.0.1:5174");  // this computer, before any account
            http::ResponseWriter w;
            app_->Handler(r, w);
            // Without a data directory the path is unknown for every method, so even PUT gives 404
            // and not 405.
            if (!c.routed) {
                EXPECT_EQ(w.status(), 404);
                continue;
            }
            EXPECT_EQ(w.status(), call.status) << call.method;
            if (!call.body.empty()) {
                EXPECT_EQ(w.body(), call.body);
            }
        }
        // The pointer is set only if the App asked for a handler. In that case a callback must
        // have been installed, even when the stored settings were not applied at start.
        if (desk) {
            ASSERT_TRUE(desk->onSave);
            config::MailServerSettings next = complete;
            next.IMAPHost = "other.example.test";
            // Plays a save with a new host. It must show up in the shared config at once, without
            // a restart.
            desk->onSave(next);
            EXPECT_EQ(cfg->MailServer().IMAPHost, "other.example.test");
        }
        TearDown();
    }
}

TEST_F(AppTest, ThisBuildServesTheEventStreamBehindTheSessionGuard) {
    Services s = defaultServices(config::mapEnv({}));
    auto built = NewDesktop(sqliteConfig(), "", std::move(s), options());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
    // Covers a request with no cookie and one whose token cannot be read. Both must get 401 before
    // any stream is attached to the response.
    for (const std::string cookie : {"", "authToken=not-a-token"}) {
        auto r = http::Request::make("GET", "/api/events");
        if (!cookie.empty()) r.headers.set("Cookie", cookie);
        http::ResponseWriter w;
        app_->Handler(r, w);
        EXPECT_EQ(w.status(), 401) << cookie;
        EXPECT_EQ(w.stream(), nullptr) << "no stream opens without a session";
    }
}

// The assembled event stream of a delegate also carries the events of the accounts that
// delegated their mailbox to it.
TEST_F(AppTest, ADelegatesEventStreamCarriesItsDelegatorsEvents) {
    auto cfg = sqliteConfig();
    auto built = NewDesktop(cfg, "", defaultServices(config::mapEnv({})), options());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
    auto db = app_->env().store->pool();
    const std::string owner = "owner@example.test", helper = "helper@example.test";
    // The two accounts and the delegation are written straight to the App's own store; no
    // delegation handler takes part.
    for (const auto& who : {owner, helper}) ASSERT_TRUE(store::CreateUser(*db, who, "", "sealed", false).ok());
    ASSERT_TRUE(db->exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                         owner, helper, R"(["read"])")
                    .ok());
    // The session is recorded under the ID inside the token, so the new token is verified first to
    // read that ID back.
    auto token = auth::GenerateWebToken(helper, 0, *app_->env().cfg);
    ASSERT_TRUE(token.ok());
    auto claims = auth::VerifyToken(*token, *app_->env().cfg);
    ASSERT_TRUE(claims.ok());
    ASSERT_TRUE(auth::RecordSession(*db, claims->ID, helper, "web").ok());

    auto r = http::Request::make("GET", "/api/events");
    r.headers.set("Cookie", "authToken=" + *token);
    http::ResponseWriter w;
    app_->Handler(r, w);
    // The reply must carry an open stream. If it does not, the status and body in the message tell
    // why.
    ASSERT_NE(w.stream(), nullptr) << w.status() << " " << w.body();
    // Sent to the owner only, while the open stream is the helper's. The delegation row is the one
    // link between the two.
    app_->hub().Broadcast(owner, "labels_changed", nlohmann::json{{"email", owner}});
    std::string all;
    (void)waitUntil(
        [&] {
            // takeFrames hands over the frames waiting at that moment, so the text is gathered in
            // `all` across polls; an event may also arrive after other frames.
            bool closing = false;
            for (auto& f : w.stream()->takeFrames(closing)) all += f;
            return all.find("labels_changed") != std::string::npos;
        },
        2s);
    // The result of the wait is ignored because these checks fail on a timeout as well, and they
    // print what did arrive.
    EXPECT_NE(all.find("event: labels_changed"), std::string::npos) << all;
    EXPECT_NE(all.find(owner), std::string::npos) << all;
    w.stream()->close();
}

// An empty path counts as not configured, just like a missing one. With a path set, the reason
// changes to the sender not being part of the build.
TEST(PushSenders, AbsentSendersSayWhyPushIsOff) {
    struct Case {
        bool ios;
        std::map<std::string, std::string> env;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {true, {}, "[apns] disabled: no APNS_KEY_PATH configured"},
             {true, {{"APNS_KEY_PATH", ""}}, "[apns] disabled: no APNS_KEY_PATH configured"},
             {true,
              {{"APNS_KEY_PATH", "/keys/apns.p8"}},
              "[apns] disabled: sender not built into this server (push will not be sent)"},
             {false, {}, "[fcm] disabled: no FCM_KEY_PATH configured"},
             {false,
              {{"FCM_KEY_PATH", "/keys/fcm.json"}},
              "[fcm] disabled: sender not built into this server (android push will not be sent)"},
         }) {
        SCOPED_TRACE(c.line);
        // Capturing starts before the sender is made, so comparing the whole list shows that
        // construction and Configure together log exactly one line.
        LogCapture logs;
        auto sender = c.ios ? disabledIOSSender(config::mapEnv(c.env)) : disabledAndroidSender(config::mapEnv(c.env));
        EXPECT_FALSE(sender->Configure());
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
    }
}

// sleepFor answers true when the whole time has passed and false when the signal ended it, which
// is what lets loops use it as their condition.
TEST(Background, SleepEndsEarlyOnTheSignalAndJoinWaitsForEveryThread) {
    std::stop_source stop;
    EXPECT_TRUE(sleepFor(stop.get_token(), 10ms));
    std::atomic<int> ended{0};
    Background bg;
    for (int i = 0; i < 3; ++i)
        bg.spawn([&, tok = stop.get_token()] {
            // Counts only threads woken by the signal, so 3 means that none slept its full 30 s
            // and that join waited for all of them.
            if (!sleepFor(tok, 30s)) ended++;
        });
    auto t0 = std::chrono::steady_clock::now();
    // The signal has to come before the join, which otherwise would wait out the 30 s sleeps.
    stop.request_stop();
    bg.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(ended.load(), 3);
    // A signal that has already fired still counts: a sleep begun afterwards also answers false.
    EXPECT_FALSE(sleepFor(stop.get_token(), 10s));
}

}  // namespace
}  // namespace qv::app::app_test
