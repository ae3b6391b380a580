// The mail action routes behind their real guards on a temporary SQLite store: signed-in
// requests through the route table, broadcasts captured, queued write-back jobs read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "support/route_rows.hpp"
#include "unit/auth/auth_fixture.hpp"
#include "web/auth_routes.hpp"
#include "web/mail/bulk_handlers.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web::actiontest {

// Seeds and lookups default to kOwner. kDelegate has an account and a session of its own, and
// reaches the owner's mailbox by naming it in the email query parameter.
inline constexpr const char* kOwner = "alice@example.test";
inline constexpr const char* kDelegate = "dave@example.test";

// One captured broadcast: the account it was addressed to, the event type and the payload.
struct Sent {
    std::string email, type;
    nlohmann::json data;
};

// The parts of a queued job that tests compare. The flag is the wanted state for set_seen and
// set_flagged jobs.
struct Job {
    std::string op;
    std::vector<int64_t> ids;
    bool flag = false;
};

// The broadcast and delegation callbacks capture this, so the router must not be used after the
// fixture ends. Through them later requests see a changed delegatedPerms at once, and their events
// collect in one list until a test clears it.
class ActionsTest : public authtest::AuthTest {
protected:
    std::unique_ptr<http::Router> router;
    std::vector<Sent> events;
    // Permissions JSON that kOwner granted kDelegate; empty: no delegation.
    std::string delegatedPerms;
    std::string ownerToken, delegateToken;
    // Read only in buildRouter, so a test that changes it must call buildRouter again.
    bool testMode = true;

    // The system labels must be there before any seeding, since link looks labels up by slug. Both
    // accounts are signed in before the router is built, and the tokens stay valid for a router
    // built later.
    void SetUp() override {
        for (const char* who : {kOwner, kDelegate}) {
            addUser(who);
            ASSERT_TRUE(store::EnsureSystemLabels(pool(), who).ok());
        }
        ownerToken = signIn(kOwner);
        delegateToken = signIn(kDelegate);
        buildRouter();
    }

    // Replaces the whole router and may be called again in the middle of a test. The store, events
    // and sessions are kept. A failed ASSERT here leaves this method, not the test that called it.
    void buildRouter() {
        router = std::make_unique<http::Router>();
        ActionDeps act;
        act.store = handle();
        act.broadcast = [this](std::string_view email, std::string_view type, const nlohmann::json& data) {
            // The views are copied into strings because the event is read long after the callback
            // has returned.
            events.push_back({std::string(email), std::string(type), data});
        };
        MailRouteHandlers mail;
        mail.actions = std::make_shared<const MessageActionHandler>(act);
        mail.bulk = std::make_shared<const BulkHandler>(act);
        CountsDeps counts;
        counts.store = handle();
        // The two accounts get different chat counts, so a test can tell whose chat was counted: 7
        // for the delegate, 2 for anyone else.
        counts.chatUnread = [](std::string_view who) { return who == kDelegate ? int64_t{7} : int64_t{2}; };
        counts.calendarToday = [](std::string_view) { return int64_t{3}; };
        counts.clock = SystemClock::shared();
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;
        mail.labels = std::make_shared<const LabelHandler>(LabelDeps{act, *shell});
        mail.counts = std::make_shared<const CountsHandler>(counts);
        mail.ops = std::make_shared<const MailboxOpsHandler>(act);
        auth::GuardEnv env;
        env.store = handle();
        env.cfg = cfg;
        env.clock = clock;
        env.delegations = [this](const std::string& delegator,
                                 const std::string& delegate) -> Result<std::optional<std::string>> {
            // The grant goes one way, from owner to delegate, and is looked up when a request asks
            // for it. An empty optional means there is no delegation, which differs from a grant
            // with few rights.
            if (delegator == kOwner && delegate == kDelegate && !delegatedPerms.empty())
                return std::optional<std::string>(delegatedPerms);
            return std::optional<std::string>();
        };
        ASSERT_TRUE(registerRoutes(*router, qv::testing::unbuiltAnswer404(mailRoutes(mail)), authGuards(env),
                                   testMode ? TestRoutes::Register : TestRoutes::Skip)
                        .ok());
    }

    // asDelegate changes just the session. The mailbox acted on still comes from the target, so a
    // delegate's call needs the owner's address in its query. Without a body no Content-Type is
    // set.
    http::ResponseWriter call(std::string method, std::string_view target, std::string body = {},
                              bool asDelegate = false) {
        http::Request r = request(std::move(method), target, asDelegate ? delegateToken : ownerToken);
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        router->serve(r, w);
        return w;
    }
    http::ResponseWriter post(std::string_view target, std::string body = {}) {
        return call("POST", target, std::move(body));
    }
    static nlohmann::json parsed(const http::ResponseWriter& w) {
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
        // parse exception.
        return nlohmann::json::parse(w.body(), nullptr, false);
    }

    // Makes each message id and date unique, with later seeds one second newer: the third seed is
    // <3@t> at 1700000003.
    int seq = 0;
    // Stores the message, then its flags, then its label link, because the last two refer to the
    // new id. The label must already exist for that account.
    int64_t seed(std::string_view label = "inbox", bool read = false, bool starred = false,
                 const std::string& who = kOwner, std::string subject = "Hello",
                 std::string from = "carol@example.org") {
        const int n = ++seq;
        auto id = store::InsertMessage(pool(), who, "<" + std::to_string(n) + "@t>", "", "", subject, from, "Carol",
                                       "[]", "[]", "", std::nullopt, 10, unixSeconds(1700000000 + n));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(pool(), who, *id, read, starred, false, false, false).ok());
        link(who, *id, label);
        return *id;
    }
    // Returns void because ASSERT needs it. An unknown slug ends this helper and marks the test
    // failed, but seed still returns its id.
    void link(const std::string& who, int64_t id, std::string_view slug) {
        auto label = store::GetLabelBySlug(pool(), who, slug);
        ASSERT_TRUE(label.ok() && *label) << slug;
        std::vector<int64_t> ids{id};
        ASSERT_TRUE(store::BulkAddLabel(pool(), who, ids, (*label)->ID).ok());
    }
    // Gives 0 both for a missing label and for a failed lookup, so a test can compare with 0 to
    // see that a label is gone.
    int64_t labelID(std::string_view slug, const std::string& who = kOwner) {
        auto l = store::GetLabelBySlug(pool(), who, slug);
        return l.ok() && *l ? (*l)->ID : 0;
    }
    std::vector<int64_t> idsIn(std::string_view slug, const std::string& who = kOwner) {
        auto ids = store::GetAllMessageIDsByLabel(pool(), who, slug);
        EXPECT_TRUE(ids.ok());
        std::vector<int64_t> out = ids.ok() ? *ids : std::vector<int64_t>{};
        // Sorting makes the comparison independent of the order in which the store lists the
        // messages.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every queued job, oldest first (claimed and ended, so each is read once and the account's
    // next one can be claimed).
    std::vector<Job> jobs() {
        std::vector<Job> out;
        while (true) {
            auto j = store::ClaimNextOutboxJob(pool());
            EXPECT_TRUE(j.ok());
            if (!j.ok() || !*j) break;
            // The queue is read across accounts, so a test that queues work for anyone but kOwner
            // must not drain it here.
            EXPECT_EQ((*j)->Email, kOwner);
            out.push_back({(*j)->Op, (*j)->MessageIDs, (*j)->BoolVal});
            EXPECT_TRUE(store::MarkOutboxDone(pool(), (*j)->ID).ok());
        }
        return out;
    }
};

}  // namespace qv::web::actiontest
