// Synchronisation control: one /api/sync run per account at a time, loops only where this node
// owns the account, the maintenance flag, and the state report.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "auth/context.hpp"
#include "http/router.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/sync_state.hpp"
#include "support/route_rows.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "web/auth_routes.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/mail/sync_handlers.hpp"

namespace qv::web::sync_control_test {
namespace {

// Drives SyncHandler with its synchronisation, polling loop, ownership and maintenance hooks
// replaced by lambdas over the fixture's fields. The replaced synchronisation blocks on a Gate,
// which keeps an account in the running state while the test makes its checks. A test that starts
// a run therefore has to release the gate before waitIdle(), or destroy the handler so that the
// run is told to stop. Most tests call the handler's methods directly through run(); the last one
// goes through the router and its guards.
constexpr const char* kUser = "alice@example.test";

// A full synchronisation that runs until the test opens the gate.
struct Gate {
    // Held by release(), close() and gatedSync() while they touch the fields below. Tests read the
    // fields without it only when no run is active.
    std::mutex mu;
    // The _any variant is needed because its wait accepts a stop_token, which
    // std::condition_variable does not.
    std::condition_variable_any cv;
    bool open = false;
    // Raised on entry, before the wait, so it counts runs begun and not runs finished.
    int runs = 0;
    bool stopped = false;
    std::string password;
    // The gate stays open afterwards, so later runs pass straight through until close() is called.
    void release() {
        std::lock_guard l(mu);
        open = true;
        cv.notify_all();
    }
    // Call it only once the earlier runs have ended. A run woken by release() checks open again
    // under the lock, and would go back to waiting if it found the gate already shut.
    void close() {
        std::lock_guard l(mu);
        open = false;
    }
};

class SyncControlTest : public authtest::AuthTest {
protected:
    // The hooks capture the fixture by pointer. Handlers are locals of the tests, so they are gone
    // before these fields are.
    Gate gate;
    bool maintenance = false;
    bool idle = false;
    bool retrying = false;
    bool mine = true;
    std::vector<std::string> loopsStarted;

    void SetUp() override { addUser(kUser, false, "imap-secret"); }

    // Ends when the gate opens, or with "stopped" when asked to stop first.
    Status gatedSync(const std::string& password, std::stop_token stop) {
        std::unique_lock l(gate.mu);
        ++gate.runs;
        gate.password = password;
        // Wakes a test that waits for the run to have begun, as
        // DestroyingTheHandlerStopsARunningSync does.
        gate.cv.notify_all();
        // Returns the predicate's last value, so false means a stop was asked for while the gate
        // was still shut. If the gate is open, the run ends the normal way even when a stop is
        // also pending.
        if (!gate.cv.wait(l, stop, [&] { return gate.open; })) {
            gate.stopped = true;
            return Error("stopped");
        }
        // A released run also ends in an error, which gives OneRunPerAccountAtATime a failure to
        // look for in the log.
        return Error("imap connect: refused");
    }

    std::shared_ptr<SyncHandler> handler(std::string role = "all",
                                         std::shared_ptr<mail::sync::BackgroundSyncs> syncs = nullptr) {
        SyncDeps d;
        d.store = handle();
        d.cfg = cfg;
        d.syncs = std::move(syncs);
        d.fullSync = [this](const std::string&, const std::string& password, const config::Config&,
                            std::stop_token stop) { return gatedSync(password, std::move(stop)); };
        d.startPollingLoop = [this](const std::string& email, const std::string& password,
                                    std::shared_ptr<const config::Config>) {
            // Shows that the loop receives the account's plain password as SetUp gave it to
            // addUser.
            EXPECT_EQ(password, "imap-secret");
            loopsStarted.push_back(email);
        };
        // This hook and the ones for retrying, ownership and maintenance read the fixture at the
        // time of the call. A test can therefore change a flag after building the handler; the
        // role, in contrast, is fixed here.
        d.isIdleRunning = [this](std::string_view) { return idle; };
        d.isRetrying = [this](std::string_view) { return retrying; };
        d.isMine = [this](std::string_view) { return mine; };
        d.role = std::move(role);
        d.inMaintenance = [this] { return maintenance; };
        return std::make_shared<SyncHandler>(std::move(d));
    }

    // Takes a pointer to a const member function, so one helper serves TriggerSync, StartIdle and
    // SyncStatus. The request is a POST to the same path for all of them, since no router looks at
    // it.
    static http::ResponseWriter run(const SyncHandler& h, Result<Reply> (SyncHandler::*fn)(http::Request&) const,
                                    const std::string& email = kUser) {
        http::Request r = http::Request::make("POST", "/api/sync");
        auth::setCaller(r, email, email, false);
        http::ResponseWriter w;
        adaptReplyHandler([&](http::Request& q) { return (h.*fn)(q); })(r, w);
        return w;
    }
};

TEST_F(SyncControlTest, OneRunPerAccountAtATime) {
    auto h = handler();
    auto first = run(*h, &SyncHandler::TriggerSync);
    EXPECT_EQ(first.body(), "{\"status\":\"syncing\",\"email\":\"alice@example.test\"}\n");
    EXPECT_EQ(first.header().get("Content-Type"), "application/json");
    // Nothing waits for the first run to reach the gate, so the account must already be marked as
    // syncing when the first reply is returned.
    auto second = run(*h, &SyncHandler::TriggerSync);
    EXPECT_EQ(second.body(), "{\"status\":\"already_syncing\",\"email\":\"alice@example.test\"}\n");
    EXPECT_TRUE(h->syncing(kUser));
    auto status = nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body());
    EXPECT_EQ(status["syncing"], true);

    // Has to come before waitIdle(), which would otherwise wait on a run that nothing ends.
    gate.release();
    h->waitIdle();
    EXPECT_EQ(gate.runs, 1);
    EXPECT_EQ(gate.password, "imap-secret");
    EXPECT_TRUE(logs.count("[sync] Background sync failed for alice@example.test: imap connect: refused") == 1);
    // The password reached the synchronisation but must not appear in the log.
    EXPECT_EQ(logs.count("imap-secret"), 0u);
    EXPECT_FALSE(h->syncing(kUser));
    // The mark of the first run is gone, so a new one may start; the gate is still open and lets
    // it finish by itself.
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "syncing");
    h->waitIdle();
}

// Sign-in and the route share one runner: a run started by either makes the other wait its turn.
TEST_F(SyncControlTest, SignInAndTheRouteShareOneRunPerAccount) {
    auto syncs = std::make_shared<mail::sync::BackgroundSyncs>(
        [this](const std::string&, const std::string& password, std::stop_token stop) {
            return gatedSync(password, std::move(stop));
        });
    auto h = handler("all", syncs);
    ASSERT_TRUE(syncs->start(kUser, "imap-secret"));  // as sign-in does
    // The runner itself refuses a second start for the same account, before the route is involved.
    EXPECT_FALSE(syncs->start(kUser, "imap-secret"));
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "already_syncing");
    gate.release();
    syncs->waitIdle();
    EXPECT_EQ(gate.runs, 1);
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "syncing");
    h->waitIdle();
}

// The status reports the runs /api/sync started, not the one sign-in started on the shared runner.
TEST_F(SyncControlTest, StatusCountsOnlyRunsTheRouteStarted) {
    auto syncs = std::make_shared<mail::sync::BackgroundSyncs>(
        [this](const std::string&, const std::string& password, std::stop_token stop) {
            return gatedSync(password, std::move(stop));
        });
    auto h = handler("all", syncs);
    ASSERT_TRUE(syncs->start(kUser, "imap-secret"));  // as sign-in does
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body())["syncing"], false);
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "already_syncing");
    // The refused trigger must not make the sign-in run count as the route's own, so the flag is
    // still false.
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body())["syncing"], false);
    gate.release();
    syncs->waitIdle();
    // Shut again so that the next run is held. With the gate open it could end before the status
    // is read, and the check for true would depend on timing.
    gate.close();

    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "syncing");
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body())["syncing"], true);
    gate.release();
    h->waitIdle();
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body())["syncing"], false);
}

// The real-time part of the status: a loop waiting to try a refused login again runs, but is
// not connected.
TEST_F(SyncControlTest, StatusSaysWhetherTheLoopIsConnectedOrRetrying) {
    struct Case {
        bool idle, retrying;
        const char* realtime;
    };
    const Case cases[] = {
        {false, false, R"({"active":false,"mode":"none"})"},
        {true, false, R"({"active":true,"mode":"idle"})"},
        {true, true, R"({"active":false,"mode":"retrying"})"},
    };
    auto h = handler();
    for (const Case& c : cases) {
        idle = c.idle;
        retrying = c.retrying;
        const auto body = nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body());
        // Follows the idle hook alone: in the third case it is true although realtimeSync reports
        // active as false.
        EXPECT_EQ(body["idleRunning"], c.idle);
        EXPECT_EQ(body["realtimeSync"], nlohmann::json::parse(c.realtime)) << c.idle << c.retrying;
    }
}

// Shutting down does not wait for a long synchronisation to finish: the run is asked to stop.
TEST_F(SyncControlTest, DestroyingTheHandlerStopsARunningSync) {
    auto h = handler();
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::TriggerSync).body())["status"], "syncing");
    {
        std::unique_lock l(gate.mu);
        // Waits until the run is inside gatedSync(). Destroying the handler earlier might stop the
        // run before it got there, and stopped would stay false. The lock is let go at the end of
        // the block because the run needs it to wake up.
        gate.cv.wait(l, [&] { return gate.runs == 1; });
    }
    // This is the only owner, so the handler is destroyed here. The check of stopped follows
    // directly, so the destructor must not return before the run has ended.
    h.reset();
    std::lock_guard l(gate.mu);
    EXPECT_TRUE(gate.stopped);
    // The gate was never opened, so the run can only have ended through the stop request.
    EXPECT_FALSE(gate.open);
}

TEST_F(SyncControlTest, CredentialFailuresLeaveNoMark) {
    // The stored password is plain text where a sealed one is expected, so the account exists but
    // its credentials cannot be decrypted.
    ASSERT_TRUE(store::CreateUser(pool(), "bob@example.test", "", "not-sealed", false).ok());
    auto h = handler();
    auto w = run(*h, &SyncHandler::TriggerSync, "bob@example.test");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"Failed to decrypt credentials\"}\n");
    EXPECT_FALSE(h->syncing("bob@example.test"));
    auto missing = run(*h, &SyncHandler::TriggerSync, "nobody@example.test");
    EXPECT_EQ(missing.body(), "{\"error\":\"User not found\"}\n");
    EXPECT_FALSE(h->syncing("nobody@example.test"));
    EXPECT_EQ(run(*h, &SyncHandler::TriggerSync, "").status(), 401);
    // The undecryptable password, the unknown account and the empty caller were all turned away
    // before a synchronisation began.
    EXPECT_EQ(gate.runs, 0);
}

TEST_F(SyncControlTest, MaintenanceRefusesStartsButNotStatus) {
    maintenance = true;
    auto h = handler();
    // Both members have the same type, so the braced list can be looped over directly.
    for (auto fn : {&SyncHandler::TriggerSync, &SyncHandler::StartIdle}) {
        auto w = run(*h, fn);
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(w.body(), "{\"error\":\"Maintenance in progress — try again in a moment\"}\n");
    }
    EXPECT_EQ(run(*h, &SyncHandler::SyncStatus).status(), 200);
    EXPECT_TRUE(loopsStarted.empty());
}

// The role and the ownership hook each suffice to refuse a loop: "web" is refused although mine is
// true, and "all" is refused when mine is false. An owned account whose loop already runs gets
// "already_running" and no second start.
TEST_F(SyncControlTest, LoopsStartOnlyWhereOwned) {
    struct Case {
        std::string role;
        bool mine, idle;
        const char* status;
        bool started;
    } cases[] = {
        {"all", true, false, "started", true},          {"worker", true, false, "started", true},
        {"web", true, false, "owned_elsewhere", false}, {"all", false, false, "owned_elsewhere", false},
        {"all", true, true, "already_running", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " " + c.status);
        mine = c.mine;
        idle = c.idle;
        loopsStarted.clear();
        // A new handler for each case, because the role is set when it is built. The temporary
        // lives until run() has returned.
        auto w = run(*handler(c.role), &SyncHandler::StartIdle);
        // Declining to start a loop is not an error; the caller has to read the status field to
        // tell the outcomes apart.
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(nlohmann::json::parse(w.body())["status"], c.status);
        EXPECT_EQ(loopsStarted.size(), c.started ? 1u : 0u);
    }
}

TEST_F(SyncControlTest, StatusReportsMailboxesAndTheLoop) {
    auto h = handler();
    auto none = nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body());
    // With no stored state the field is null and not an empty array, unlike failedWriteBacks.
    EXPECT_TRUE(none["mailboxes"].is_null());
    EXPECT_EQ(none["idleRunning"], false);
    EXPECT_EQ(none["realtimeSync"], (nlohmann::json{{"active", false}, {"mode", "none"}}));

    ASSERT_TRUE(store::UpsertSyncState(pool(), kUser, "INBOX", 42, 7).ok());
    idle = true;
    auto w = run(*h, &SyncHandler::SyncStatus);
    auto body = nlohmann::json::parse(w.body());
    ASSERT_EQ(body["mailboxes"].size(), 1u);
    EXPECT_EQ(body["mailboxes"][0]["mailbox"], "INBOX");
    EXPECT_EQ(body["mailboxes"][0]["highest_uid"], 42);
    EXPECT_EQ(body["realtimeSync"], (nlohmann::json{{"active", true}, {"mode", "idle"}}));
    EXPECT_EQ(body["syncing"], false);
}

// A change that could not be written to the mail server shows in the status with its reason;
// jobs still being tried, done ones and other accounts' do not.
TEST_F(SyncControlTest, StatusListsWriteBacksThatFailedForGood) {
    ASSERT_TRUE(store::CreateUser(pool(), "bob@example.test", "", "x", false).ok());
    const int64_t ids[] = {7};
    // Queues one job for the account and records the given number of failed attempts on it. The
    // job's id is taken as the highest in the table, which holds because nothing else adds jobs
    // between the two statements.
    const auto queue = [&](const char* who, std::string_view op, int failures, const std::string& reason) {
        EXPECT_TRUE(store::EnqueueOutbox(pool(), who, op, std::span<const int64_t>(ids), true).ok());
        auto row = pool().queryRow("SELECT MAX(id) FROM imap_outbox");
        const int64_t job = row ? row->int64(0).value_or(0) : 0;
        for (int i = 0; i < failures; ++i) EXPECT_TRUE(store::MarkOutboxFailed(pool(), job, reason).ok());
        return job;
    };
    auto h = handler();
    EXPECT_EQ(nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body())["failedWriteBacks"],
              nlohmann::json::array());
    // Of the four jobs only this one belongs to the caller and has used up its attempts. The next
    // has 2 failures, which must stay below kOutboxMaxAttempts for the test to hold, the third has
    // none, and the last is used up but belongs to another account.
    const int64_t lost = queue(kUser, store::kOpSetFlagged, store::kOutboxMaxAttempts, "message(s) [7] not found");
    queue(kUser, store::kOpSetSeen, 2, "retrying");
    queue(kUser, store::kOpMoveToArchive, 0, "");
    queue("bob@example.test", store::kOpSetSeen, store::kOutboxMaxAttempts, "bob's");
    const auto body = nlohmann::json::parse(run(*h, &SyncHandler::SyncStatus).body());
    EXPECT_EQ(body["failedWriteBacks"],
              (nlohmann::json::array({{{"id", lost}, {"op", "set_flagged"}, {"error", "message(s) [7] not found"}}})));
}

// Uses the real route table, since the allowed methods are set there and a direct call to the
// handler would not meet them.
TEST_F(SyncControlTest, StartsAnswerOnlyPost) {
    http::Router router;
    MailRouteHandlers mail;
    mail.sync = handler();
    auth::GuardEnv env;
    env.store = handle();
    env.cfg = cfg;
    env.clock = clock;
    auto rows = qv::testing::unbuiltAnswer404(mailRoutes(mail));
    ASSERT_TRUE(registerRoutes(router, std::move(rows), authGuards(env), TestRoutes::Skip).ok());
    const std::string token = signIn(kUser);
    for (const char* path : {"/api/sync", "/api/sync/start"}) {
        for (const char* method : {"GET", "PUT"}) {
            // Sent with a valid session, so a missing sign-in cannot be what refuses the request.
            http::Request r = request(method, path, token);
            http::ResponseWriter w;
            router.serve(r, w);
            EXPECT_EQ(w.status(), 405) << method << " " << path;
            EXPECT_EQ(w.header().get("Allow"), "POST");
        }
    }
    http::Request r = request("GET", "/api/sync/status", token);
    http::ResponseWriter w;
    router.serve(r, w);
    EXPECT_EQ(w.status(), 200);
    // None of the four refused requests, nor the status request, started a synchronisation.
    EXPECT_EQ(gate.runs, 0);
}

}  // namespace
}  // namespace qv::web::sync_control_test
