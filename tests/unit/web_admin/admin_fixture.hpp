// The admin and delegation routes behind their real guards (and mail's rows, for the delegated
// refusals), on the store of this run: SQLite, or MariaDB when registered by
// qv_test_on_mariadb. Full syncs go to a runner whose runs wait until the test lets them end.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "admin/count_cache.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "mail/outbox/message.hpp"
#include "mail/sync/background_syncs.hpp"
#include "mail/sync/progress.hpp"
#include "store/accounts.hpp"
#include "store/maintenance.hpp"
#include "support/route_rows.hpp"
#include "support/test_env.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "unit/store/engine_store.hpp"
#include "util/task_group.hpp"
#include "web/admin/admin_routes.hpp"
#include "web/auth_routes.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/shell.hpp"
#include "web/shell_lookups.hpp"

namespace qv::web::admintest {

// Builds a router in memory over the test's store and sends requests through it as one of four
// signed-in accounts. SetUp() creates the accounts, keeps a token for each and ends with
// buildRouter(), after which call() picks the token by address. Work that would reach outside is
// replaced by functions that record it: syncs block on a condition variable and mail goes into a
// list. Values handed over while the router is built, such as dbEnv and placement, must be set
// before SetUp() runs, while the idle loop functions may be set later.
inline constexpr const char* kAdmin = "ada@example.test";
inline constexpr const char* kUser = "bob@example.test";
inline constexpr const char* kOther = "cy@example.test";
inline constexpr const char* kElsewhere = "dee@other.test";

// The functions given to the handlers capture `this`, so background work has to end in TearDown(),
// before the members are destroyed.
class AdminRoutesTest : public storetest::EngineStoreTest {
protected:
    std::shared_ptr<config::Config> cfg = authtest::testConfig();
    // Shared by the sign-in, the guards, the count cache, the cluster page and the exports, so
    // advancing it moves them all together.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(unixSeconds(authtest::kStart));
    http::Router router;
    std::map<std::string, std::string> tokens;
    // Counts the calls of the cache's loader, which tells a cached answer from a fresh one.
    int countLoads = 0;

    // Full syncs: each run records its account and waits until released.
    std::mutex runMu;
    // Signals in both directions: a run announces that it has been recorded, and TearDown()
    // announces the release.
    std::condition_variable runCv;
    std::vector<std::string> runs;
    bool releaseRuns = false;
    std::shared_ptr<mail::sync::BackgroundSyncs> syncs;
    mail::sync::ProgressTracker progress{SystemClock::instance()};

    // The database switch's collaborators: its flag, its task group, the loops it stops and
    // restarts (recorded), and where it writes the override file.
    std::shared_ptr<store::MaintenanceFlag> maintenance = std::make_shared<store::MaintenanceFlag>();
    std::shared_ptr<util::TaskGroup> tasks = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{.threads = 2});
    // Both may stay empty. buildRouter() wraps them, so a test can assign them after SetUp().
    std::function<int(std::chrono::milliseconds)> stopAllIdleLoops;
    std::function<void()> startIdleLoopsForAllUsers;
    config::EnvLookup dbEnv = config::mapEnv({});
    config::ClusterConfig placement{};
    std::shared_ptr<const DBSwitchHandler> dbHandler;

    // Exports and seeding: archives under a folder of the test's, mail recorded instead of sent.
    qv::testing::TempDir exportsRoot;
    // Built from exportsRoot, which therefore has to be declared first.
    std::string exportsDir = exportsRoot.file("exports");
    std::mutex sentMu;
    std::vector<mail::outbox::OutgoingMessage> sent;

    void SetUp() override {
        for (const char* who : {kAdmin, kUser, kOther, kElsewhere}) {
            auto sealed = cfg->EncryptPassword("pw-" + std::string(who));
            ASSERT_TRUE(sealed.ok());
            // The name is the first two letters, "ad" for ada. The last argument compares
            // pointers, which works because the loop goes over the constants themselves.
            ASSERT_TRUE(store::CreateUser(db(), who, std::string(who).substr(0, 2), *sealed, who == kAdmin).ok());
            clock->advance(std::chrono::seconds(1));
            tokens[who] = signIn(who);
        }
        // Oldest first is by created_at, which the store sets; make the order certain.
        for (auto [who, at] : {std::pair{kAdmin, "2026-01-01 00:00:00"},
                               {kUser, "2026-01-02 00:00:00"},
                               {kOther, "2026-01-03 00:00:00"},
                               {kElsewhere, "2026-01-04 00:00:00"}})
            ASSERT_TRUE(db().exec("UPDATE users SET created_at = ? WHERE email = ?", at, who).ok());
        syncs = std::make_shared<mail::sync::BackgroundSyncs>(
            [this](const std::string& email, const std::string& password, std::stop_token) -> Status {
                // Records the account, wakes waitRuns() and then sleeps. Waiting gives up the
                // mutex, so the test can read `runs` meanwhile. The stop token is ignored, so only
                // releaseRuns ends a run.
                std::unique_lock lk(runMu);
                runs.push_back(email + " " + password);
                runCv.notify_all();
                runCv.wait(lk, [&] { return releaseRuns; });
                return Status::Ok();
            });
        buildRouter();
    }
    void TearDown() override {
        {
            // The flag changes under the mutex, so a run can't check it, miss the notification and
            // then sleep on. The release comes first because no run ends without it.
            std::lock_guard lk(runMu);
            releaseRuns = true;
        }
        runCv.notify_all();
        syncs.reset();
        // Null when buildRouter() stopped at a failed assertion. The handler uses this task group,
        // so its job is waited for before the group is stopped.
        if (dbHandler) dbHandler->waitIdle();
        tasks->stop();
    }

    void buildRouter() {
        auto page = AdminHandler::loadEmbeddedPage();
        ASSERT_TRUE(page.ok()) << page.error().message;
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        auto counts = std::make_shared<admin::MessageCountCache>(
            [this] {
                ++countLoads;
                return store::GetUserMessageCounts(db());
            },
            clock);
        AdminAPIDeps api;
        api.cfg = cfg;
        api.store = handle();
        api.syncs = syncs;
        // The written return type matters: without it the lambda would return a copy of the
        // tracker instead of a reference to the fixture's own.
        api.progress = [this]() -> const mail::sync::ProgressTracker& { return progress; };
        AdminRouteHandlers h;
        h.admin = std::make_shared<const AdminHandler>(handle(), counts, *page);
        h.api = std::make_shared<const AdminAPIHandler>(std::move(api));
        h.delegation = std::make_shared<const DelegationHandler>(handle());
        h.cluster = std::make_shared<const AdminClusterHandler>(handle(), placement, clock);
        DBSwitchDeps db;
        db.store = handle();
        db.maintenance = maintenance;
        db.tasks = tasks;
        // Looks the member up at each call, which is why a test may set it late. With none set, it
        // reports 0 loops stopped.
        db.stopAllIdleLoops = [this](std::chrono::milliseconds wait) {
            return stopAllIdleLoops ? stopAllIdleLoops(wait) : 0;
        };
        db.startIdleLoopsForAllUsers = [this] {
            if (startIdleLoopsForAllUsers) startIdleLoopsForAllUsers();
        };
        db.env = dbEnv;
        dbHandler = std::make_shared<const DBSwitchHandler>(std::move(db));
        h.db = dbHandler;
        ShellDeps deps;
        deps.store = handle();
        h.delegatesPage = std::make_shared<const DelegatesPageHandler>(*shell, std::make_shared<const ShellDeps>(deps));
        auth::GuardEnv env;
        // The guards get the same store, configuration and clock that signIn() uses, so they can
        // recognise its tokens.
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        env.delegations = storeDelegationLookup(handle());
        AdminExportDeps exports;
        exports.jobs.store = handle();
        exports.jobs.cfg = cfg;
        exports.jobs.clock = clock;
        exports.jobs.exportsDir = exportsDir;
        // Records the message and answers with success. The mutex is needed because an export job
        // may send from another thread.
        exports.jobs.send = [this](const mail::outbox::OutgoingMessage& m) -> Result<std::string> {
            std::lock_guard lk(sentMu);
            sent.push_back(m);
            return std::string("sent");
        };
        exports.maintenance = maintenance;
        exports.tasks = tasks;
        // The accounts' own server holds none of the archives' messages.
        exports.readServer = [](const std::string&) -> Result<admin::archive::ServerMailboxes> {
            return admin::archive::ServerMailboxes{};
        };
        h.exports = std::make_shared<const AdminExportHandler>(std::move(exports));
        std::vector<Registration> rows = adminRoutes(h);
        // The elements of an initializer list are const, so each family is copied into the loop
        // variable and its rows are moved out of that copy.
        for (auto family : {delegationRoutes(h), exportRoutes(h), qv::testing::unbuiltAnswer404(mailRoutes({}))})
            for (auto& r : family) rows.push_back(std::move(r));
        ASSERT_TRUE(registerRoutes(router, std::move(rows), authGuards(env), TestRoutes::Skip).ok());
    }

    std::string signIn(const std::string& email) { return authtest::recordedWebToken(db(), email, *cfg, *clock); }

    // Sends one request through routing and guards as `who`. An address that SetUp() didn't sign
    // in makes tokens.at() throw, instead of sending a request without a token.
    http::ResponseWriter call(const std::string& who, std::string method, std::string_view target,
                              std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        for (const auto& [name, value] : headers) r.headers.set(name, value);
        r.headers.add("Cookie", "authToken=" + tokens.at(who));
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        router.serve(r, w);
        return w;
    }
    static nlohmann::json parsed(const http::ResponseWriter& w) {
        // With exceptions turned off, a body that isn't JSON gives a discarded value, so a
        // comparison fails rather than the test being torn down by a throw.
        return nlohmann::json::parse(w.body(), nullptr, false);
    }

    // Waits up to ten seconds for at least `n` recorded runs. The condition is checked before
    // sleeping, so runs that came earlier count too.
    void waitRuns(size_t n) {
        std::unique_lock lk(runMu);
        ASSERT_TRUE(runCv.wait_for(lk, std::chrono::seconds(10), [&] { return runs.size() >= n; }));
    }
};

}  // namespace qv::web::admintest
