#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "integration/live/live_fixture.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/progress.hpp"
#include "mail/writeback/actions.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/connect.hpp"
#include "store/handle.hpp"
#include "store/mail/archive_baseline.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/sync_state.hpp"
#include "support/busy_imap.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"
#include "util/task_group.hpp"

using qv::testing::waitUntil;

namespace live_dovecot_test {

using qv::Status;
namespace store = qv::store;
namespace sql = qv::sql;
namespace config = qv::config;
namespace mail = qv::mail;
namespace synctest = qv::synctest;
using namespace qv::livetest;
using namespace std::chrono_literals;
namespace live = qv::mail::live;

class LiveDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        server = qv::testing::imapServer();
        cfg = liveConfig(server);
        account = std::make_unique<LiveAccount>(pool(), *cfg);
    }

    sql::Pool& pool() { return *db.pool(); }
    const std::string& email() const { return account->user.address; }

    live::LiveEnv env() {
        live::LiveEnv e;
        e.store = db.handle();
        e.ops = live::defaultMailOps(db.handle(), mail::sync::configuredConnector(cfg), nullptr);
        e.broadcast = events.sink();
        e.isMine = [](std::string_view) { return true; };
        e.timings.safetyPoll = 1h;
        return e;
    }

    std::unique_ptr<mail::imap::Session> open() { return openSession(server, account->user); }

    // Labels' slugs of a message, sorted.
    std::vector<std::string> slugs(int64_t id) {
        std::vector<std::string> out;
        auto labels = store::GetMessageLabels(pool(), email(), id);
        EXPECT_TRUE(labels.ok());
        if (labels)
            for (const auto& l : *labels) out.push_back(l.Slug);
        std::sort(out.begin(), out.end());
        return out;
    }
    int64_t idOf(const std::string& subject) {
        auto row = pool().queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", email(), subject);
        return row ? row->int64(0).value_or(0) : 0;
    }
    // One column of the message's flags row.
    bool flag(int64_t id, const std::string& column) {
        auto row = pool().queryRow("SELECT " + column + " FROM message_flags WHERE message_id = ?", id);
        return row && row->int64(0).value_or(0) == 1;
    }
    int64_t messages() {
        auto row = pool().queryRow("SELECT COUNT(*) FROM messages WHERE email = ?", email());
        return row ? row->int64(0).value_or(-1) : -1;
    }
    // A full synchronisation with the reconciliation, enforcement and clean-up it runs.
    Status fullSync(const live::LiveEnv& e) {
        mail::sync::FullSyncSteps steps;
        steps.reconcileINBOXPresence = [&e](std::string_view who, mail::imap::Session& c,
                                            const mail::imap::SelectedMailbox& inbox,
                                            bool catchUp) { live::reconcileINBOXPresence(e, who, c, &inbox, catchUp); };
        steps.enforceArchiveOnIMAP = [&e](std::string_view who, mail::imap::Session& c) {
            live::enforceArchiveOnIMAP(e, who, c);
        };
        steps.cleanupInboxLabels = [&e](std::string_view who) { live::cleanupInboxLabels(*e.db(), who); };
        mail::sync::ProgressTracker progress(qv::SystemClock::instance());
        return mail::sync::FullSync(pool(), progress, email(), account->user.password,
                                    mail::sync::configuredConnector(cfg), {}, steps);
    }
    // A message delivered to INBOX, stored, then archived here with its write-back carried out,
    // on an account whose enforcement baseline was recorded long ago.
    int64_t archivedHere(const live::LiveEnv& e, const std::string& subject) {
        EXPECT_TRUE(store::SetArchiveEnforcementBaseline(pool(), email(), {{}, "2026-01-01T00:00:00Z"}).ok());
        qv::testing::deliverMessage(email(), liveMessage(email(), subject));
        ingestInbox(e);
        const int64_t id = idOf(subject);
        EXPECT_TRUE(store::ArchiveMessage(pool(), email(), id).ok());
        const int64_t ids[] = {id};
        const Status moved = mail::writeback::IMAPMoveToArchive(pool(), email(), account->user.password,
                                                                mail::sync::configuredConnector(cfg), ids);
        EXPECT_TRUE(moved.ok()) << moved.error().message;
        EXPECT_TRUE(store::IsMessageMailboxCurrent(pool(), email(), id, "Archive").first);
        return id;
    }
    // How many messages the server's mailbox holds.
    size_t messagesIn(const std::string& mailbox) {
        auto s = open();
        size_t n = 0;
        if (s->examine(mailbox)) n = s->uidSearch({1, 0})->size();
        (void)s->logout();
        return n;
    }
    // Stores every INBOX message through one new-mail check.
    void ingestInbox(const live::LiveEnv& e) {
        auto s = open();
        auto sel = s->select("INBOX");
        ASSERT_TRUE(sel.ok());
        ASSERT_TRUE(live::checkNewMessages(e, email(), *s, *sel).ok());
        (void)s->logout();
    }

    qv::testing::StoreDB db;
    qv::testing::ImapServer server;
    std::shared_ptr<config::Config> cfg;
    std::unique_ptr<LiveAccount> account;
    LiveEvents events;
};

TEST_F(LiveDovecot, DeliveredMessageIsAnnouncedStoredAndFetchedWhole) {
    qv::testing::LogCapture logs;
    live::LoopManager loops(env());
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    ASSERT_TRUE(waitUntil([&] { return logs.count(email() + ": IDLE loop started") == 1; }));
    std::this_thread::sleep_for(500ms);  // the initial check of the empty INBOX, then IDLE

    const auto delivered = std::chrono::steady_clock::now();
    qv::testing::deliverMessage(email(), liveMessage(email(), "Hello-live"));
    ASSERT_TRUE(waitUntil([&] { return !events.of("new_message").empty(); }, 5s));
    const auto ev = events.of("new_message").front();
    EXPECT_LT(ev.at - delivered, 2s);
    EXPECT_EQ(ev.email, email());

    const nlohmann::json& p = ev.data;
    const int64_t id = idOf("Hello-live");
    ASSERT_GT(id, 0);
    EXPECT_EQ(p["id"], id);
    EXPECT_EQ(p["subject"], "Hello-live");
    EXPECT_EQ(p["from"], "bob@example.org");
    EXPECT_EQ(p["fromName"], "Bob Sender");
    EXPECT_EQ(p["email"], email());
    EXPECT_EQ(p["isRead"], false);
    EXPECT_EQ(p["isStarred"], false);
    EXPECT_EQ(p["hasAttachments"], false);
    EXPECT_EQ(p["isArchived"], false);
    EXPECT_TRUE(p["internalDate"].is_string());
    ASSERT_TRUE(p["labels"].is_array());
    ASSERT_FALSE(p["labels"].empty());
    EXPECT_EQ(p["labels"][0]["slug"], "inbox");
    for (const char* key : {"id", "name", "slug", "color"}) EXPECT_TRUE(p["labels"][0].contains(key)) << key;
    EXPECT_TRUE(p.contains("spamScore"));
    EXPECT_TRUE(p.contains("isSpam"));

    ASSERT_TRUE(waitUntil([&] { return !events.of("sync_progress").empty(); }));
    EXPECT_EQ(events.of("sync_progress").front().data, (nlohmann::json{{"new_count", 1}, {"email", email()}}));
    EXPECT_EQ(events.of("labels_changed").front().data, (nlohmann::json{{"email", email()}}));
    // The eager full fetch stored the body on the loop's connection.
    ASSERT_TRUE(waitUntil([&] {
        auto row = pool().queryRow("SELECT body_text FROM messages WHERE id = ?", id);
        return row && row->text(0).value_or("").find("Body of Hello-live") != std::string::npos;
    }));
    EXPECT_GE(logs.count(email() + ": IDLE push notification received"), 1u);
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

// A new message's phone push runs on the task group, never on the loop's thread; a push the
// group refuses is dropped with a line saying why.
TEST_F(LiveDovecot, PhonePushesRunOnTheTaskGroupAndARefusedOneIsDroppedWithALine) {
    enum class Group { Free, Full, Stopping };
    const struct Case {
        const char* subject;
        Group group;
        const char* dropped;  // the reason in the log line; empty: pushed
    } cases[] = {
        {"push-free", Group::Free, ""},
        {"push-full", Group::Full, "full"},
        {"push-stopping", Group::Stopping, "stopping"},
    };
    struct Push {
        std::string account, body, title;
        int64_t id;
        std::thread::id thread;
    };
    auto pushesMu = std::make_shared<std::mutex>();
    auto pushes = std::make_shared<std::vector<Push>>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        pushes->clear();
        auto group = std::make_shared<qv::util::TaskGroup>(qv::util::TaskGroupOptions{1, 1, "t"});
        std::mutex gateMu;
        std::condition_variable gateCv;
        bool open = false;
        if (c.group == Group::Full) {
            std::atomic<bool> holding{false};
            ASSERT_TRUE(group->trySubmit([&](std::stop_token) {
                holding = true;
                std::unique_lock lk(gateMu);
                gateCv.wait(lk, [&] { return open; });
            }));
            while (!holding) std::this_thread::yield();
            ASSERT_TRUE(group->trySubmit([](std::stop_token) {}));
        }
        if (c.group == Group::Stopping) group->stop();

        live::LiveEnv e = env();
        e.tasks = group;
        e.ops.notifyIOS = [pushesMu, pushes](std::string_view account, std::string_view body, std::string_view title,
                                             int64_t id) {
            std::lock_guard lk(*pushesMu);
            pushes->push_back(
                {std::string(account), std::string(body), std::string(title), id, std::this_thread::get_id()});
        };
        qv::testing::deliverMessage(email(), liveMessage(email(), c.subject));
        qv::testing::LogCapture logs;
        ingestInbox(e);
        const int64_t id = idOf(c.subject);
        ASSERT_GT(id, 0);
        {
            std::lock_guard lk(gateMu);
            open = true;
        }
        gateCv.notify_all();
        group->join();

        std::lock_guard lk(*pushesMu);
        if (*c.dropped == 0) {
            ASSERT_EQ(pushes->size(), 1u);
            EXPECT_EQ((*pushes)[0].account, email());
            EXPECT_EQ((*pushes)[0].body, c.subject);
            EXPECT_EQ((*pushes)[0].title, "Bob Sender");
            EXPECT_EQ((*pushes)[0].id, id);
            EXPECT_NE((*pushes)[0].thread, std::this_thread::get_id());
            EXPECT_EQ(logs.count("phone push"), 0u) << logs.text();
        } else {
            EXPECT_TRUE(pushes->empty());
            EXPECT_TRUE(logs.has("[sync] " + email() + ": phone push for message " + std::to_string(id) +
                                 " dropped (background tasks " + c.dropped + ")"))
                << logs.text();
        }
    }
}

// An upstream filter's verdict in the header block counts before the message is announced: mail
// it marks as spam is announced as spam, out of the inbox, and pushed to no phone.
TEST_F(LiveDovecot, UpstreamSpamVerdictIsKnownWhenTheMessageIsAnnounced) {
    const struct Case {
        const char* subject;
        const char* header;  // the extra header line, empty for none
        bool spam;
    } cases[] = {
        {"upstream-flag", "X-Spam-Flag: YES", true},
        {"upstream-flag-lower", "x-spam-flag: yes", true},
        {"upstream-status", "X-Spam-Status: Yes, score=9.1 required=5.0", true},
        {"upstream-clean", "X-Spam-Flag: NO", false},
        {"no-verdict", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        events.clear();
        std::atomic<int> pushes{0};
        live::LiveEnv e = env();
        e.ops.fetchFull = nullptr;  // the announcement alone must know the verdict
        e.ops.notifyIOS = [&pushes](std::string_view, std::string_view, std::string_view, int64_t) { ++pushes; };
        std::string raw = liveMessage(email(), c.subject);
        if (*c.header) raw.insert(0, std::string(c.header) + "\r\n");
        qv::testing::deliverMessage(email(), raw);
        ingestInbox(e);

        const auto announced = events.of("new_message");
        ASSERT_EQ(announced.size(), 1u);
        const nlohmann::json& p = announced[0].data;
        EXPECT_EQ(p["subject"], c.subject);
        EXPECT_EQ(p["isSpam"], c.spam);
        EXPECT_EQ(p["isArchived"], c.spam);
        const int64_t id = idOf(c.subject);
        EXPECT_EQ(slugs(id), c.spam ? std::vector<std::string>{"spam"} : std::vector<std::string>{"inbox"});
        EXPECT_EQ(pushes.load(), c.spam ? 0 : 1);
    }
}

TEST_F(LiveDovecot, ABacklogIsTakenTwoHundredAtATimeLowestFirst) {
    std::vector<std::string> msgs;
    for (int i = 1; i <= 450; ++i) msgs.push_back(synctest::testMessage(email(), "backlog", i));
    synctest::importMessages(email(), "INBOX", msgs);

    qv::testing::LogCapture logs;
    live::LiveEnv e = env();
    e.ops.fetchFull = nullptr;  // bodies are not what this test is about
    auto s = open();
    auto sel = s->select("INBOX");
    ASSERT_TRUE(sel.ok());
    ASSERT_EQ(sel->uidNext, 451u);
    ASSERT_TRUE(live::checkNewMessages(e, email(), *s, *sel).ok());
    EXPECT_TRUE(logs.has("[sync] " + email() + ": found 450 new messages (lastUID=0, uidNext=451)")) << logs.text();
    EXPECT_EQ(messages(), 200);
    EXPECT_EQ(events.of("new_message").size(), 200u);
    EXPECT_EQ(events.of("new_message").back().data["subject"], "backlog message 200");
    auto state = store::GetSyncStateForMailbox(pool(), email(), "INBOX");
    ASSERT_TRUE(state.ok() && state->has_value());
    EXPECT_EQ((*state)->HighestUID, 200);
    EXPECT_EQ((*state)->UIDValidity.value_or(0), sel->uidValidity);
    EXPECT_EQ(events.of("sync_progress").back().data["new_count"], 200);

    ASSERT_TRUE(live::checkNewMessages(e, email(), *s, *sel).ok());
    EXPECT_TRUE(logs.has("[sync] " + email() + ": found 250 new messages (lastUID=200, uidNext=451)")) << logs.text();
    EXPECT_EQ(messages(), 400);
    (void)s->logout();
}

// A burst larger than one check is worked off pass after pass on the wake it caused, not
// left for the safety poll.
TEST_F(LiveDovecot, ABurstOfFourHundredFiftyIsStoredOnOneWake) {
    live::LoopManager loops(env());  // safety poll: 1 h
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);  // the initial check of the empty INBOX, then IDLE

    std::vector<std::string> msgs;
    for (int i = 1; i <= 450; ++i) msgs.push_back(synctest::testMessage(email(), "burst", i));
    synctest::importMessages(email(), "INBOX", msgs);
    EXPECT_TRUE(waitUntil([&] { return messages() == 450; }, 10s)) << messages() << " of 450 stored";
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

// Another client reads one message and expunges another: the running loop follows both
// within seconds, leaving no message without a place behind.
TEST_F(LiveDovecot, AnotherClientsSeenFlagAndExpungeReachTheStore) {
    live::LoopManager loops(env());  // safety poll: 1 h
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);
    qv::testing::deliverMessage(email(), liveMessage(email(), "read-elsewhere"));
    qv::testing::deliverMessage(email(), liveMessage(email(), "expunged-elsewhere"));
    ASSERT_TRUE(waitUntil([&] { return messages() == 2; }, 5s));
    const int64_t read = idOf("read-elsewhere");
    const auto isRead = [&] {
        auto row = pool().queryRow("SELECT is_read FROM message_flags WHERE message_id = ?", read);
        return row && row->int64(0).value_or(0) == 1;
    };
    ASSERT_FALSE(isRead());
    std::this_thread::sleep_for(300ms);  // the loop is back in IDLE

    auto other = open();
    ASSERT_TRUE(other->select("INBOX").ok());
    auto uids = other->uidSearch({1, 0});
    ASSERT_TRUE(uids.ok() && uids->size() == 2u);
    ASSERT_TRUE(other->uidStore({uids->at(0)}, mail::imap::Session::FlagMode::Add, {"\\Seen"}).ok());
    EXPECT_TRUE(waitUntil(isRead, 5s)) << "\\Seen set elsewhere not followed";

    ASSERT_TRUE(other->uidStore({uids->at(1)}, mail::imap::Session::FlagMode::Add, {"\\Deleted"}).ok());
    ASSERT_TRUE(other->uidExpunge({uids->at(1)}).ok());
    (void)other->logout();
    EXPECT_TRUE(waitUntil([&] { return idOf("expunged-elsewhere") == 0; }, 5s)) << "the expunged message stayed";
    EXPECT_EQ(messages(), 1);
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

TEST_F(LiveDovecot, ChangedUidValidityRescansTheInboxFromTheStart) {
    // A position recorded under another UIDVALIDITY, far above the server's UIDs.
    ASSERT_TRUE(store::UpsertSyncState(pool(), email(), "INBOX", 1000, 4242).ok());
    qv::testing::deliverMessage(email(), liveMessage(email(), "after-reset"));
    auto s = open();
    auto sel = s->select("INBOX");
    ASSERT_TRUE(sel.ok());
    ASSERT_TRUE(live::checkNewMessages(env(), email(), *s, *sel).ok());
    EXPECT_GT(idOf("after-reset"), 0);
    auto state = store::GetSyncStateForMailbox(pool(), email(), "INBOX");
    ASSERT_TRUE(state.ok() && state->has_value());
    EXPECT_EQ((*state)->UIDValidity.value_or(0), sel->uidValidity);
    EXPECT_EQ((*state)->HighestUID, 1);
    (void)s->logout();
}

TEST_F(LiveDovecot, RejectedPasswordSendsOneAuthEventAndEndsTheLoop) {
    qv::testing::LogCapture logs;
    live::LoopManager loops(env());
    loops.spawnPollingLoop(email(), "not-the-password", cfg);
    ASSERT_TRUE(waitUntil([&] { return !events.of("imap_auth_failed").empty() && !loops.IsIdleRunning(email()); }))
        << logs.text();
    // The loop has ended: nothing is left to announce the refusal again.
    EXPECT_EQ(events.of("imap_auth_failed").size(), 1u);
    EXPECT_EQ(logs.count("IDLE auth failed, stopping loop"), 1u);
    EXPECT_EQ(logs.count("not-the-password"), 0u);
    EXPECT_EQ(logs.count("reconnecting in"), 0u);
}

// A loop started while the server is too busy to take it (the core started beside a Dovecot at
// its process limit) tries again with its back-off, says "retrying" meanwhile, and gets in once
// capacity is back, without a restart; only the server's refusal of the password ends it.
TEST_F(LiveDovecot, ALoopStartedAgainstABusyServerComesBackWithoutARestart) {
    using qv::testing::BusyAnswer;
    struct Case {
        const char* name;
        BusyAnswer answer;
    } cases[] = {
        {"dropped at the greeting", BusyAnswer::DropAtGreeting},       {"BYE greeting", BusyAnswer::ByeGreeting},
        {"unreadable LOGIN reply", BusyAnswer::UnreadableLogin},       {"BYE to LOGIN", BusyAnswer::ByeToLogin},
        {"NO [UNAVAILABLE] to LOGIN", BusyAnswer::UnavailableToLogin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        qv::testing::BusyImap busy(server.host, server.port, c.answer, 1000);
        auto busyCfg = qv::testing::imapServerConfig({server.host, busy.port(), 0, ""}, 'l');
        live::LiveEnv e = env();
        e.ops = live::defaultMailOps(db.handle(), mail::sync::configuredConnector(busyCfg), nullptr);
        e.timings.backoffFirst = 20ms;
        e.timings.backoffMax = 100ms;
        qv::testing::LogCapture logs;
        live::LoopManager loops(e);
        loops.spawnPollingLoop(email(), account->user.password, busyCfg);
        ASSERT_TRUE(waitUntil([&] { return busy.connections() >= 3 && loops.IsRetrying(email()); })) << logs.text();
        EXPECT_TRUE(loops.IsIdleRunning(email()));
        busy.admitFromNow();
        ASSERT_TRUE(waitUntil([&] { return !loops.IsRetrying(email()); })) << logs.text();
        const std::string subject = std::string("after-busy-") + std::to_string(static_cast<int>(c.answer));
        qv::testing::deliverMessage(email(), liveMessage(email(), subject));
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& ev : events.of("new_message"))
                if (ev.data["subject"] == subject) return true;
            return false;
        })) << logs.text();
        EXPECT_TRUE(events.of("imap_auth_failed").empty());
        EXPECT_EQ(logs.count("IDLE auth failed"), 0u) << logs.text();
        EXPECT_TRUE(loops.StopIdleLoop(email()));
    }
}

// The same stand-in refusing the password: one event, and the loop ends for good.
TEST_F(LiveDovecot, ALoopWhosePasswordTheServerRefusesStops) {
    qv::testing::BusyImap refusing(server.host, server.port, qv::testing::BusyAnswer::RefusedLogin, 1000);
    auto refusingCfg = qv::testing::imapServerConfig({server.host, refusing.port(), 0, ""}, 'l');
    live::LiveEnv e = env();
    e.ops = live::defaultMailOps(db.handle(), mail::sync::configuredConnector(refusingCfg), nullptr);
    e.timings.backoffFirst = 20ms;
    qv::testing::LogCapture logs;
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, refusingCfg);
    ASSERT_TRUE(waitUntil([&] { return !events.of("imap_auth_failed").empty() && !loops.IsIdleRunning(email()); }))
        << logs.text();
    EXPECT_EQ(refusing.connections(), 1);
    EXPECT_EQ(events.of("imap_auth_failed").size(), 1u);
    EXPECT_EQ(logs.count("IDLE auth failed, stopping loop"), 1u);
    EXPECT_EQ(logs.count("reconnecting in"), 0u);
}

TEST_F(LiveDovecot, StoppingAllLoopsReturnsWithinFiveSeconds) {
    LiveAccount second(pool(), *cfg), third(pool(), *cfg);
    live::LoopManager loops(env());
    for (const auto* u : {&account->user, &second.user, &third.user})
        loops.spawnPollingLoop(u->address, u->password, cfg);
    ASSERT_TRUE(waitUntil([&] { return loops.RunningIdleUsers().size() == 3; }));
    std::this_thread::sleep_for(700ms);  // in IDLE by now
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(loops.RunningIdleUsers().empty());
}

TEST_F(LiveDovecot, AMoveByAnotherClientReachesTheStoreAndThePage) {
    qv::testing::deliverMessage(email(), liveMessage(email(), "to-move"));
    qv::testing::deliverMessage(email(), liveMessage(email(), "to-stay"));
    {
        auto s = open();
        ASSERT_TRUE(s->createMailbox("Work").ok());
        (void)s->logout();
    }
    ASSERT_TRUE(store::EnsureMailboxLabel(pool(), email(), "Work", "work", "").ok());
    ingestInbox(env());
    const int64_t moved = idOf("to-move"), stays = idOf("to-stay");
    ASSERT_GT(moved, 0);
    EXPECT_EQ(slugs(moved), std::vector<std::string>{"inbox"});

    live::LoopManager loops(env());
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);

    // The other client: UID MOVE of the first message to "Work".
    auto other = open();
    ASSERT_TRUE(other->select("INBOX").ok());
    ASSERT_TRUE(other->uidMove({1}, "Work").ok());
    (void)other->logout();

    ASSERT_TRUE(waitUntil([&] {
        for (const auto& e : events.of("labels_changed"))
            if (e.data.value("action", "") == "external_move") return true;
        return false;
    }));
    nlohmann::json payload;
    for (const auto& e : events.of("labels_changed"))
        if (e.data.value("action", "") == "external_move") payload = e.data;
    EXPECT_EQ(payload, (nlohmann::json{{"action", "external_move"}, {"messageIds", {moved}}, {"email", email()}}));
    EXPECT_EQ(slugs(moved), std::vector<std::string>{"work"});
    EXPECT_EQ(slugs(stays), std::vector<std::string>{"inbox"});
    auto [inWork, st] = store::IsMessageMailboxCurrent(pool(), email(), moved, "Work");
    EXPECT_TRUE(inWork);
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

// Signing in rearranges nothing: INBOX mail that was there before the first full sync stays
// in the server's INBOX through the sync and the next wake, even the copies the store files
// without the inbox label (a duplicate of a Trash message, one an upstream filter marked spam).
TEST_F(LiveDovecot, FirstSyncAndWakeLeavePreExistingInboxMailInPlace) {
    const std::string to = email();
    qv::testing::deliverMessage(to, liveMessage(to, "plain-one"));
    qv::testing::deliverMessage(to, liveMessage(to, "twice"));
    qv::testing::deliverMessage(to, liveMessage(to, "twice"), "Trash");
    qv::testing::deliverMessage(to,
                                "From: Promo <promo@example.org>\r\nTo: " + to +
                                    "\r\nSubject: flagged-upstream\r\nMessage-ID: <flagged-upstream@example.org>\r\n"
                                    "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=25.0\r\n"
                                    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBuy now\r\n");
    qv::testing::deliverMessage(to, liveMessage(to, "plain-two"));
    std::vector<uint32_t> before;
    {
        auto s = open();
        ASSERT_TRUE(s->examine("INBOX").ok());
        before = *s->uidSearch({1, 0});
        (void)s->logout();
    }
    ASSERT_EQ(before.size(), 4u);

    const live::LiveEnv e = env();
    const Status synced = fullSync(e);
    ASSERT_TRUE(synced.ok()) << synced.error().message;

    // What a wake of the new-mail loop runs.
    auto s = open();
    auto sel = s->select("INBOX");
    ASSERT_TRUE(sel.ok());
    ASSERT_TRUE(live::checkNewMessages(e, email(), *s, *sel).ok());
    auto now = s->select("INBOX");
    ASSERT_TRUE(now.ok());
    live::reconcileINBOXPresence(e, email(), *s, &*now, true);
    live::enforceArchiveOnIMAP(e, email(), *s);
    ASSERT_TRUE(s->examine("INBOX").ok());
    EXPECT_EQ(*s->uidSearch({1, 0}), before);
    if (auto archive = s->status("Archive")) {
        EXPECT_EQ(archive->messages, 0u);
    }
    (void)s->logout();
}

TEST_F(LiveDovecot, ArchiveEnforcementRecordsABaselineThenMovesOnlyLaterUnlabelledMessages) {
    for (const char* subject : {"old-unlabelled", "later-unlabelled", "kept"})
        qv::testing::deliverMessage(email(), liveMessage(email(), subject));
    live::LiveEnv e = env();
    ingestInbox(e);
    const int64_t inbox = store::InboxLabelID(pool(), email()).value_or(0);
    const int64_t first = idOf("old-unlabelled"), later = idOf("later-unlabelled"), kept = idOf("kept");
    ASSERT_TRUE(store::RemoveMessageLabel(pool(), email(), first, inbox).ok());

    qv::testing::LogCapture logs;
    auto s = open();
    live::enforceArchiveOnIMAP(e, email(), *s);
    auto baseline = store::GetArchiveEnforcementBaseline(pool(), email());
    ASSERT_TRUE(baseline.ok() && baseline->has_value());
    EXPECT_EQ((*baseline)->ExemptUIDs, std::vector<int64_t>{1});
    EXPECT_TRUE(logs.has("[sync] " + email() +
                         ": enforce: recorded archive baseline, 1 pre-existing UID(s) exempt from auto-filing"));
    EXPECT_EQ(s->select("INBOX")->exists, 3u) << "the first run moves nothing";

    ASSERT_TRUE(store::RemoveMessageLabel(pool(), email(), later, inbox).ok());
    live::enforceArchiveOnIMAP(e, email(), *s);
    EXPECT_TRUE(
        logs.has("[sync] " + email() + ": enforce: 1 message(s) in IMAP INBOX without inbox label, moving to Archive"))
        << logs.text();
    auto left = s->select("INBOX");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->exists, 2u);
    EXPECT_EQ(*s->uidSearch({1, 0}), (std::vector<uint32_t>{1, 3}));
    auto enforced = events.of("labels_changed");
    ASSERT_FALSE(enforced.empty());
    EXPECT_EQ(enforced.back().data,
              (nlohmann::json{{"action", "archive_enforced"}, {"messageIds", {later}}, {"email", email()}}));
    auto [inArchive, st] = store::IsMessageMailboxCurrent(pool(), email(), later, "Archive");
    EXPECT_TRUE(inArchive);
    EXPECT_EQ(slugs(kept), std::vector<std::string>{"inbox"});
    (void)s->logout();
}

TEST_F(LiveDovecot, TheSafetyPollFindsNewMailWhileTheIdleConnectionIsDown) {
    live::LiveEnv e = env();
    e.timings.safetyPoll = 300ms;
    e.timings.backoffFirst = 1h;
    // The loop's own thread (the first to connect) never gets a connection; the poll does.
    auto real = e.ops.connect;
    auto loopThread = std::make_shared<std::optional<std::thread::id>>();
    auto mu = std::make_shared<std::mutex>();
    e.ops.connect = [real, loopThread, mu](
                        std::string_view a, std::string_view p, const config::Config& c,
                        const mail::imap::Cancel& stop) -> qv::Result<std::unique_ptr<mail::imap::Session>> {
        {
            std::lock_guard lk(*mu);
            if (!*loopThread) *loopThread = std::this_thread::get_id();
            if (**loopThread == std::this_thread::get_id()) return qv::Error("connection refused (test)");
        }
        return real(a, p, c, stop);
    };
    qv::testing::LogCapture logs;
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    ASSERT_TRUE(waitUntil([&] { return logs.count("reconnecting in 1h0m0s") == 1; }));
    qv::testing::deliverMessage(email(), liveMessage(email(), "found-by-poll"));
    ASSERT_TRUE(waitUntil([&] { return !events.of("new_message").empty(); }, 5s)) << logs.text();
    EXPECT_EQ(events.of("new_message").front().data["subject"], "found-by-poll");
    EXPECT_EQ(logs.count("fallback poll"), 0u) << logs.text();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(loops.StopIdleLoop(email())) << "the back-off wait ends on the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(LiveDovecot, MailArrivingWhileAWakeIsHandledIsNotLeftForTheSafetyPoll) {
    live::LiveEnv e = env();  // safety poll: 1 h
    // The second message lands after the wake's new-mail check, while reconciliation runs:
    // the server reports it to the commands that follow, not to the next IDLE.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    const std::string to = email();
    e.ops.hasPendingMoveOps = [armed, to](std::string_view) {
        if (armed->exchange(false)) qv::testing::deliverMessage(to, liveMessage(to, "during-wake"));
        return false;
    };
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);
    armed->store(true);
    qv::testing::deliverMessage(email(), liveMessage(email(), "wakes-the-loop"));
    EXPECT_TRUE(waitUntil([&] { return events.of("new_message").size() == 2; }, 8s))
        << events.of("new_message").size() << " of 2 announced";
    EXPECT_FALSE(armed->load());
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

TEST_F(LiveDovecot, IdleOverImplicitTlsWakesOnDeliveryAndStopsOnRequest) {
    mail::imap::Options o;
    o.host = server.host;
    o.port = server.tlsPort;
    o.security = mail::imap::Security::ImplicitTLS;
    o.serverName = "localhost";
    o.extraCAFile = server.caFile;
    mail::imap::Session s(o);
    ASSERT_TRUE(s.connect().ok());
    ASSERT_TRUE(s.login(email(), account->user.password).ok());
    ASSERT_TRUE(s.select("INBOX").ok());
    mail::imap::IdleSignal stop;
    mail::imap::UpdateQueue updates;
    std::thread deliver([&] {
        std::this_thread::sleep_for(300ms);
        qv::testing::deliverMessage(email(), liveMessage(email(), "over-tls"));
    });
    auto woke = mail::imap::idle(s, stop, updates);
    deliver.join();
    ASSERT_TRUE(woke.ok()) << woke.error().message;
    EXPECT_EQ(*woke, mail::imap::IdleEnd::Update);
    EXPECT_FALSE(updates.empty());

    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.fire();
    });
    auto stopped = mail::imap::idle(s, stop, updates);
    stopper.join();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(*stopped, mail::imap::IdleEnd::Stopped);
    EXPECT_TRUE(s.select("INBOX").ok()) << "the session goes on after DONE";
    EXPECT_TRUE(s.logout().ok());
}

// Loops started together take turns to set up their connections, and each hands its place on
// once it idles: every loop gets through its first check while no more than the bound ever
// connect at once.
TEST_F(LiveDovecot, LoopsStartedTogetherTakeTurnsToConnectAndEveryOneIdles) {
    constexpr int kLoops = 12;
    constexpr size_t kAtOnce = 3;
    qv::testing::deliverMessage(email(), liveMessage(email(), "one-for-each"));
    live::LiveEnv e = env();
    e.timings.connectingAtOnce = kAtOnce;
    const qv::testing::MailUser user = account->user;
    const qv::testing::ImapServer at = server;
    auto inFlight = std::make_shared<std::atomic<int>>(0), most = std::make_shared<std::atomic<int>>(0);
    e.ops = live::defaultMailOps(
        db.handle(),
        [user, at, inFlight, most](std::string_view, std::string_view, const mail::imap::Cancel& cancel) {
            const int now = ++*inFlight;
            for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {}
            mail::imap::Options o = mail::imap::serverOptions(at.host, at.port, false);
            o.cancel = cancel;
            auto session = mail::imap::connectIMAP(user.address, user.password, std::move(o));
            --*inFlight;
            return session;
        },
        nullptr);
    std::vector<std::string> addresses;
    for (int i = 0; i < kLoops; ++i) {
        addresses.push_back("turn-" + std::to_string(i) + "@example.org");
        ASSERT_TRUE(store::CreateUser(pool(), addresses.back(), "Ann", "sealed", false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(pool(), addresses.back()).ok());
        ASSERT_TRUE(store::UpsertSyncState(pool(), addresses.back(), "INBOX", 0, 0).ok());
    }
    live::LoopManager loops(e);
    for (const auto& a : addresses) loops.spawnPollingLoop(a, "pw", cfg);
    EXPECT_TRUE(waitUntil([&] { return events.of("new_message").size() == kLoops; }, 60s))
        << events.of("new_message").size() << " of " << kLoops << " loops got through their first check";
    EXPECT_LE(most->load(), static_cast<int>(kAtOnce));
    EXPECT_EQ(loops.StopAllIdleLoops(5s), kLoops);
}

// Three hundred loops of one Dovecot account (each under an address of its own, so each has
// its own store rows) stop together within seconds: nothing a stopping loop does waits on the
// server or queues behind the other loops.
TEST_F(LiveDovecot, ThreeHundredLoopsStopTogetherWithinSeconds) {
    constexpr int kLoops = 300;
    qv::testing::deliverMessage(email(), liveMessage(email(), "one-for-each"));
    live::LiveEnv e = env();
    const qv::testing::MailUser user = account->user;
    const qv::testing::ImapServer at = server;
    e.ops = live::defaultMailOps(
        db.handle(),
        [user, at](std::string_view, std::string_view, const mail::imap::Cancel& cancel) {
            mail::imap::Options o = mail::imap::serverOptions(at.host, at.port, false);
            o.cancel = cancel;
            return mail::imap::connectIMAP(user.address, user.password, std::move(o));
        },
        nullptr);
    std::vector<std::string> addresses;
    for (int i = 0; i < kLoops; ++i) {
        addresses.push_back("many-" + std::to_string(i) + "@example.org");
        ASSERT_TRUE(store::CreateUser(pool(), addresses.back(), "Ann", "sealed", false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(pool(), addresses.back()).ok());
        ASSERT_TRUE(store::UpsertSyncState(pool(), addresses.back(), "INBOX", 0, 0).ok());
    }
    live::LoopManager loops(e);
    for (const auto& a : addresses) loops.spawnPollingLoop(a, "pw", cfg);
    // Each loop announces the message at its first check, just before it starts to idle. On a
    // busy machine Dovecot may still be starting processes for the last ones after a minute:
    // those are stopped wherever they are (connecting, logging in, backing off) just the same.
    const auto allIdle = waitUntil([&] { return events.of("new_message").size() == kLoops; }, 90s);
    ASSERT_FALSE(events.of("new_message").empty()) << "no loop got through its first check";
    EXPECT_EQ(loops.RunningIdleUsers().size(), size_t{kLoops});
    if (allIdle) std::this_thread::sleep_for(500ms);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loops.StopAllIdleLoops(5s), kLoops);
    std::printf(
        "%zu of %d loops idled; stopping them all took %lld ms\n", events.of("new_message").size(), kLoops,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    EXPECT_TRUE(loops.RunningIdleUsers().empty()) << loops.RunningIdleUsers().size() << " still running";
    for (const std::string& a : {addresses.front(), addresses.back()}) {
        auto state = store::GetSyncStateForMailbox(pool(), a, "INBOX");
        ASSERT_TRUE(state.ok() && state->has_value());
        EXPECT_FALSE((*state)->IsIdling) << a;
    }
}

// ---- Flags read here and flags changed elsewhere ----

// A message opened here (read in the store, nothing queued) stays read while the loop follows
// another client's star on another message; a \Seen cleared elsewhere on a message read on the
// server is still followed.
TEST_F(LiveDovecot, AMessageReadHereStaysReadWhileAnotherClientsChangesAreFollowed) {
    for (const char* subject : {"opened-here", "starred-elsewhere", "read-there"})
        qv::testing::deliverMessage(email(), liveMessage(email(), subject));
    {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidStore({3}, mail::imap::Session::FlagMode::Add, {"\\Seen"}).ok());
        (void)other->logout();
    }
    live::LiveEnv e = env();
    e.timings.safetyPoll = 1s;  // a backstop for a change made before the loop idles
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    ASSERT_TRUE(waitUntil([&] { return messages() == 3; }));
    const int64_t opened = idOf("opened-here"), starred = idOf("starred-elsewhere"), readThere = idOf("read-there");
    ASSERT_TRUE(flag(readThere, "is_read"));
    ASSERT_TRUE(store::MarkMessageRead(pool(), email(), opened, true).ok());

    auto other = open();
    ASSERT_TRUE(other->select("INBOX").ok());
    ASSERT_TRUE(other->uidStore({2}, mail::imap::Session::FlagMode::Add, {"\\Flagged"}).ok());
    ASSERT_TRUE(waitUntil([&] { return flag(starred, "is_starred"); })) << "the star set elsewhere not followed";
    EXPECT_TRUE(flag(opened, "is_read")) << "the server's older unseen undid the read here";

    ASSERT_TRUE(other->uidStore({3}, mail::imap::Session::FlagMode::Remove, {"\\Seen"}).ok());
    (void)other->logout();
    EXPECT_TRUE(waitUntil([&] { return !flag(readThere, "is_read"); })) << "\\Seen cleared elsewhere not followed";
    EXPECT_TRUE(flag(opened, "is_read"));
    EXPECT_FALSE(flag(opened, "is_starred"));
    EXPECT_TRUE(loops.StopIdleLoop(email()));
}

// The flags last read from the server are kept in the store: after a restart a local read is
// still not undone, and a change another client made while the loop was down is followed.
TEST_F(LiveDovecot, FlagsReadFromTheServerAreKeptAcrossARestart) {
    for (const char* subject : {"read-while-down", "starred-while-down"})
        qv::testing::deliverMessage(email(), liveMessage(email(), subject));
    live::LiveEnv e = env();
    e.timings.safetyPoll = 1s;
    {
        live::LoopManager first(e);
        first.spawnPollingLoop(email(), account->user.password, cfg);
        ASSERT_TRUE(waitUntil([&] { return messages() == 2; }));
        ASSERT_TRUE(first.StopIdleLoop(email()));
    }
    const int64_t read = idOf("read-while-down"), starred = idOf("starred-while-down");
    ASSERT_TRUE(store::MarkMessageRead(pool(), email(), read, true).ok());
    {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidStore({2}, mail::imap::Session::FlagMode::Add, {"\\Flagged"}).ok());
        (void)other->logout();
    }

    qv::testing::LogCapture logs;
    live::LoopManager second(e);
    second.spawnPollingLoop(email(), account->user.password, cfg);
    EXPECT_TRUE(waitUntil([&] { return flag(starred, "is_starred"); })) << "a star set while down not followed";
    // The poll that followed the star has looked at the read message too.
    EXPECT_TRUE(flag(read, "is_read")) << logs.text();
    EXPECT_TRUE(second.StopIdleLoop(email()));
}

// After the first sync, copies of stored messages arriving in INBOX (a list echoing a sent post,
// a second copy of an archived message, a copy of a Junk message) stay out of the inbox here,
// and archive enforcement leaves them in the server's INBOX through wakes and a safety poll.
TEST_F(LiveDovecot, CopiesOfStoredMailArrivingInTheInboxStayInTheServersInbox) {
    const std::string to = email();
    const std::string listPost =
        "From: Ann <" + to +
        ">\r\nTo: team@lists.example.org\r\nSubject: list-post\r\nMessage-ID: "
        "<list-post@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello list\r\n";
    qv::testing::deliverMessage(to, listPost, "Sent");
    qv::testing::deliverMessage(to, liveMessage(to, "archived-once"), "Archive");
    qv::testing::deliverMessage(to, liveMessage(to, "junk-once"), "Junk");
    qv::testing::deliverMessage(to, liveMessage(to, "plain"));

    const live::LiveEnv e = env();
    const Status synced = fullSync(e);
    ASSERT_TRUE(synced.ok()) << synced.error().message;
    ASSERT_EQ(messages(), 4);

    qv::testing::deliverMessage(to, listPost);
    qv::testing::deliverMessage(to, liveMessage(to, "archived-once"));
    qv::testing::deliverMessage(to, liveMessage(to, "junk-once"));

    qv::testing::LogCapture logs;
    auto s = open();
    // Two wakes of the loop, then what a safety poll runs.
    for (int pass = 0; pass < 3; ++pass) {
        auto sel = s->select("INBOX");
        ASSERT_TRUE(sel.ok());
        ASSERT_TRUE(live::checkNewMessages(e, email(), *s, *sel).ok());
        if (pass == 2) (void)live::followServerFlags(e, email(), *s);
        auto now = s->select("INBOX");
        ASSERT_TRUE(now.ok());
        live::reconcileINBOXPresence(e, email(), *s, &*now, true);
        live::enforceArchiveOnIMAP(e, email(), *s);
    }
    EXPECT_EQ(messages(), 4) << "the copies are the stored messages";
    for (const char* subject : {"list-post", "archived-once", "junk-once"}) {
        const int64_t id = idOf(subject);
        EXPECT_TRUE(store::IsMessageMailboxCurrent(pool(), email(), id, "INBOX").first) << subject;
        const auto labels = slugs(id);
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "inbox"), 0) << subject << ": shown in the inbox";
    }
    ASSERT_TRUE(s->examine("INBOX").ok());
    EXPECT_EQ(s->uidSearch({1, 0})->size(), 4u) << logs.text();
    ASSERT_TRUE(s->examine("Archive").ok());
    EXPECT_EQ(s->uidSearch({1, 0})->size(), 1u) << "only the archived original";
    EXPECT_EQ(logs.count("enforce: moved"), 0u) << logs.text();
    (void)s->logout();
}

// ---- Where a message is follows the server ----

// Archived here (the write-back moved it to the server's Archive), then put back in INBOX by
// another client: after the loop's wakes and a safety poll it is in the server's INBOX and in
// the inbox here; enforcement does not file it again.
TEST_F(LiveDovecot, AMessageAnotherClientPutsBackInTheInboxStaysThereAndShowsHere) {
    live::LiveEnv e = env();
    e.timings.safetyPoll = 1s;
    const int64_t id = archivedHere(e, "put-back");
    ASSERT_GT(id, 0);

    qv::testing::LogCapture logs;
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);
    {
        auto other = open();
        ASSERT_TRUE(other->select("Archive").ok());
        ASSERT_TRUE(other->uidMove(*other->uidSearch({1, 0}), "INBOX").ok());
        (void)other->logout();
    }
    ASSERT_TRUE(waitUntil([&] {
        const auto labels = slugs(id);
        return std::count(labels.begin(), labels.end(), "inbox") == 1;
    })) << "not shown in the inbox here: "
        << logs.text();
    std::this_thread::sleep_for(2500ms);  // wakes and at least one safety poll
    EXPECT_TRUE(loops.StopIdleLoop(email()));
    EXPECT_FALSE(flag(id, "is_archived"));
    EXPECT_EQ(messagesIn("INBOX"), 1u) << logs.text();
    EXPECT_EQ(messagesIn("Archive"), 0u) << "filed again: " << logs.text();
    EXPECT_EQ(logs.count("enforce: moved"), 0u) << logs.text();
}

// A second delivery of a message archived here is a later act: it stays in the server's INBOX
// through the loop's wakes and a safety poll, while the archived copy stays in Archive.
TEST_F(LiveDovecot, ASecondDeliveryOfAnArchivedMessageStaysInTheServersInbox) {
    live::LiveEnv e = env();
    e.timings.safetyPoll = 1s;
    const int64_t id = archivedHere(e, "delivered-twice");
    ASSERT_GT(id, 0);

    qv::testing::LogCapture logs;
    live::LoopManager loops(e);
    loops.spawnPollingLoop(email(), account->user.password, cfg);
    std::this_thread::sleep_for(700ms);
    qv::testing::deliverMessage(email(), liveMessage(email(), "delivered-twice"));
    ASSERT_TRUE(waitUntil([&] { return store::IsMessageMailboxCurrent(pool(), email(), id, "INBOX").first; }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(loops.StopIdleLoop(email()));
    EXPECT_EQ(messagesIn("INBOX"), 1u) << logs.text();
    EXPECT_EQ(messagesIn("Archive"), 1u) << logs.text();
    EXPECT_EQ(logs.count("enforce: moved"), 0u) << logs.text();
}

// "Not spam", star, unstar behind a deep queue of other jobs: the IDLE pass that takes in the
// moved copy while the server still shows the star leaves the flag to the unstar job, so the
// store and the server end up agreeing.
TEST_F(LiveDovecot, AQueuedFlagJobIsNotUndoneByTheMovedCopy) {
    qv::testing::deliverMessage(email(), liveMessage(email(), "busy-other"));
    qv::testing::deliverMessage(email(), liveMessage(email(), "not-spam"), "Junk");
    live::LiveEnv e = env();
    ASSERT_TRUE(fullSync(e).ok());
    const int64_t other = idOf("busy-other"), id = idOf("not-spam");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(store::IsMessageMailboxCurrent(pool(), email(), id, "Junk").first);

    const auto queue = [&](std::string_view op, int64_t message, bool value) {
        const int64_t one[] = {message};
        ASSERT_TRUE(store::EnqueueOutbox(pool(), email(), op, std::span<const int64_t>(one), value).ok());
    };
    for (int i = 0; i < 200; ++i) queue(store::kOpSetSeen, other, i % 2 == 0);
    queue(store::kOpMoveToInbox, id, false);
    ASSERT_TRUE(store::ToggleMessageStarred(pool(), email(), id, true).ok());
    queue(store::kOpSetFlagged, id, true);
    ASSERT_TRUE(store::ToggleMessageStarred(pool(), email(), id, false).ok());
    queue(store::kOpSetFlagged, id, false);

    mail::writeback::Worker worker(db.handle(), cfg);
    const auto pendingJobs = [&] {
        auto row = pool().queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status <> 'done'");
        return row ? row->int64(0).value_or(-1) : -1;
    };
    // The queue up to the star: the server now holds the moved copy, starred.
    for (int turn = 0; turn < 400 && pendingJobs() > 1; ++turn) worker.processOne();
    ASSERT_EQ(pendingJobs(), 1);
    // An IDLE pass takes in the moved copy; then the unstar reaches the server.
    ingestInbox(e);
    worker.processOne();
    ASSERT_EQ(pendingJobs(), 0);
    // What the next wakes run.
    auto s = open();
    ASSERT_TRUE(s->select("INBOX").ok());
    (void)live::followServerFlags(e, email(), *s);
    bool onServer = true;
    ASSERT_TRUE(s->uidFetch(mail::imap::Range{1, 0}, mail::imap::FetchFlags | mail::imap::FetchEnvelope,
                            [&](mail::imap::FetchedMessage&& m) {
                                if (m.envelope.subject == "not-spam") onServer = m.hasFlag("\\Flagged");
                            })
                    .ok());
    (void)s->logout();
    EXPECT_FALSE(onServer);
    EXPECT_FALSE(flag(id, "is_starred")) << "starred here, unstarred on the server";
}

// The mailbox places as the previous version stored them: no server flags kept, no exempt mark.
constexpr const char* kPreviousMailboxPlaces =
    "CREATE TABLE message_mailboxes (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, "
    "message_id INTEGER NOT NULL, mailbox TEXT NOT NULL, uid INTEGER, is_current INTEGER DEFAULT 1, "
    "UNIQUE (email, message_id, mailbox), FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE, "
    "FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE)";

// A store the previous version wrote (its enforcement baseline recorded long ago) holding a list
// echo of a sent post and the INBOX copy of a message archived here, both kept out of the inbox:
// after the upgrade's one-time migration and the first sign-in both stay in the server's INBOX,
// and a flag another client changes after that first sync is followed.
TEST_F(LiveDovecot, AnUpgradedStoreKeepsItsInboxCopiesAndFollowsFlagsAfterTheFirstSync) {
    const std::string to = email();
    const std::string listPost = "From: Ann <" + to +
                                 ">\r\nTo: team@lists.example.org\r\nSubject: old-list-post\r\nMessage-ID: "
                                 "<old-list-post@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHi\r\n";
    qv::testing::deliverMessage(to, listPost, "Sent");
    qv::testing::deliverMessage(to, liveMessage(to, "old-archived"), "Archive");
    qv::testing::deliverMessage(to, listPost);
    qv::testing::deliverMessage(to, liveMessage(to, "old-archived"));
    std::map<std::string, std::pair<uint32_t, uint32_t>> where;  // mailbox -> (UIDVALIDITY, highest UID)
    {
        auto s = open();
        for (const char* mb : {"INBOX", "Sent", "Archive"}) {
            auto sel = s->examine(mb);
            ASSERT_TRUE(sel.ok());
            const auto uids = *s->uidSearch({1, 0});
            where[mb] = {sel->uidValidity, uids.empty() ? 0 : uids.back()};
        }
        (void)s->logout();
    }
    ASSERT_EQ(where["INBOX"].second, 2u);

    const std::string path = db.path() + "-previous.db";
    {
        auto previous = qv::testing::openSQLiteStore(path);
        sql::Pool& p = *previous.pool;
        ASSERT_TRUE(p.exec("DROP TABLE message_mailboxes").ok());
        ASSERT_TRUE(p.exec(kPreviousMailboxPlaces).ok());
        ASSERT_TRUE(store::CreateUser(p, to, "Ann", *cfg->EncryptPassword(account->user.password), false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(p, to).ok());
        ASSERT_TRUE(store::SetArchiveEnforcementBaseline(p, to, {{}, "2026-01-01T00:00:00Z"}).ok());
        const auto stored = [&](const std::string& subject, const std::string& from, const std::string& other,
                                uint32_t otherUID, uint32_t inboxUID) {
            auto id = store::InsertMessage(p, to, "<" + subject + "@example.org>", "", "", subject, from, "", "[]",
                                           "[]", "", std::nullopt, 100, std::nullopt);
            EXPECT_TRUE(id.ok());
            EXPECT_TRUE(store::InsertMessageFlags(p, to, *id, false, false, false, false, false).ok());
            for (const auto& [mailbox, uid] : {std::pair{other, otherUID}, std::pair{std::string("INBOX"), inboxUID}})
                EXPECT_TRUE(p.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                                   "VALUES (?, ?, ?, ?, 1)",
                                   to, *id, mailbox, uid)
                                .ok());
            return *id;
        };
        stored("old-list-post", to, "Sent", where["Sent"].second, 1);
        const int64_t archived = stored("old-archived", "bob@example.org", "Archive", where["Archive"].second, 2);
        ASSERT_TRUE(store::SetMessageArchived(p, to, archived, true).ok());
        for (const auto& [mailbox, state] : where)
            ASSERT_TRUE(store::UpsertSyncState(p, to, mailbox, state.second, state.first).ok());
    }

    // The start of the new version: the store's upgrade, then its one-time migration.
    auto opened = qv::testing::openSQLiteStore(path);
    sql::Pool& p = *opened.pool;
    ASSERT_TRUE(store::MarkWithheldInboxCopiesExempt(p).ok());
    auto handle = std::make_shared<store::Handle>(opened.pool, opened.target);
    live::LiveEnv e = env();
    e.store = handle;
    e.ops = live::defaultMailOps(handle, mail::sync::configuredConnector(cfg), nullptr);

    // The sign-in's full sync, then a wake of the loop.
    qv::testing::LogCapture logs;
    mail::sync::FullSyncSteps steps;
    steps.reconcileINBOXPresence = [&e](std::string_view who, mail::imap::Session& c,
                                        const mail::imap::SelectedMailbox& inbox,
                                        bool catchUp) { live::reconcileINBOXPresence(e, who, c, &inbox, catchUp); };
    steps.enforceArchiveOnIMAP = [&e](std::string_view who, mail::imap::Session& c) {
        live::enforceArchiveOnIMAP(e, who, c);
    };
    steps.cleanupInboxLabels = [&e](std::string_view who) { live::cleanupInboxLabels(*e.db(), who); };
    mail::sync::ProgressTracker progress(qv::SystemClock::instance());
    ASSERT_TRUE(
        mail::sync::FullSync(p, progress, to, account->user.password, mail::sync::configuredConnector(cfg), {}, steps)
            .ok());
    auto s = open();
    auto sel = s->select("INBOX");
    ASSERT_TRUE(sel.ok());
    ASSERT_TRUE(live::checkNewMessages(e, to, *s, *sel).ok());
    live::reconcileINBOXPresence(e, to, *s, &*sel, true);
    live::enforceArchiveOnIMAP(e, to, *s);
    ASSERT_TRUE(s->examine("INBOX").ok());
    EXPECT_EQ(s->uidSearch({1, 0})->size(), 2u) << logs.text();
    EXPECT_EQ(logs.count("enforce: moved"), 0u) << logs.text();

    // Another client stars the archived message's INBOX copy and reads the list echo.
    ASSERT_TRUE(s->select("INBOX").ok());
    ASSERT_TRUE(s->uidStore({2}, mail::imap::Session::FlagMode::Add, {"\\Flagged"}).ok());
    ASSERT_TRUE(s->uidStore({1}, mail::imap::Session::FlagMode::Add, {"\\Seen"}).ok());
    EXPECT_EQ(live::followServerFlags(e, to, *s), 2) << logs.text();
    (void)s->logout();
    const auto column = [&](const char* subject, const char* name) {
        auto row = p.queryRow(std::string("SELECT f.") + name +
                                  " FROM message_flags f JOIN messages m ON m.id = f.message_id WHERE m.subject = ?",
                              subject);
        return row && row->int64(0).value_or(0) == 1;
    };
    EXPECT_TRUE(column("old-archived", "is_starred"));
    EXPECT_TRUE(column("old-list-post", "is_read"));
}

}  // namespace live_dovecot_test
