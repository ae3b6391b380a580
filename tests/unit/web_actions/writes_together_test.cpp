// Mail actions whose store change, rule edits and write-back job belong together store all of
// them or nothing, on the store of this run (SQLite, or MariaDB when registered by
// qv_test_on_mariadb): with a table that one of the later writes needs taken away, each action
// answers 500 with its fixed text, sends no event and leaves the store as it was; with the
// table back, the same request stores its change and queues its job.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/web_actions/table_rows.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"
#include "web/mail/spam_handlers.hpp"
#include "web/reply.hpp"

namespace qv::web::actiontest::writes_together_test {
namespace {

// Each case sends one request twice to the same seeded store: first with a table renamed away,
// then with the table back. SetUp() builds the two handlers, stores three messages and reports one
// of them as spam. The test body then compares whole-table snapshots around the failed request,
// and reads the job queue and the recorded events after the retry. The first snapshot and the
// highest job id have to be read before the table goes, because both queries need it in place.
constexpr const char* kUser = "alice@example.test";

// Each value stands for one request that run() knows how to build. The switch there has no default
// branch, so a new value needs its own case or the handler stays empty.
enum class Action { Spam, NotSpam, BulkNotSpam, EmptyTrash, SpamToTrash, DeleteWithIMAP, MarkAllRead };

// Holds pointers only, so the texts must outlive the parameter table. They are read as C strings
// and must end in a zero byte, including those taken with data().
struct Case {
    const char* name;
    Action action;
    const char* missing;   // the table a later write of the action needs
    const char* failText;  // the fixed text of its 500
    const char* job;       // the write-back job a success queues
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WritesTogetherTest : public storetest::EngineStoreTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kUser, "", "x", false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(db(), kUser).ok());
        ActionDeps deps;
        deps.store = handle();
        // Only the type of the event is kept, copied from the view into a string the fixture owns.
        deps.broadcast = [this](std::string_view, std::string_view type, const nlohmann::json&) {
            events.emplace_back(type);
        };
        spam = std::make_shared<const SpamHandler>(deps);
        ops = std::make_shared<const MailboxOpsHandler>(deps);
        // The three messages give the actions their starting points: one in the inbox, one that
        // gets reported below, and one already in the trash for EmptyTrash.
        inboxMsg = seed("carol@example.org", "inbox");
        reported = seed("Mallory <mallory@example.net>", "inbox");
        trashMsg = seed("dan@example.org", "trash");
        // A report before the case: the not-spam actions take it back, spam to trash moves it.
        ASSERT_EQ(run(Action::Spam, reported).status(), 200);
        // The report just made sent an event of its own. Dropping it lets the test ask for no
        // event after the failure and exactly one after the success.
        events.clear();
    }

    int seq = 0;
    // Stores a message, its flags and its label, and returns the message id. The checks are EXPECT
    // because ASSERT can't be used in a function that returns a value.
    int64_t seed(const std::string& from, const std::string& label) {
        // The counter keeps the message ids apart: the three calls in SetUp() give <1@t>, <2@t>
        // and <3@t>.
        auto id = store::InsertMessage(db(), kUser, "<" + std::to_string(++seq) + "@t>", "", "", "Subject", from, "",
                                       "[]", "[]", "", std::nullopt, 10, std::nullopt);
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(db(), kUser, *id, false, false, false, false, false).ok());
        auto l = store::GetLabelBySlug(db(), kUser, label);
        EXPECT_TRUE(l.ok() && *l) << label;
        EXPECT_TRUE(store::InsertMessageLabel(db(), kUser, *id, (*l)->ID).ok());
        return *id;
    }

    // Calls the handler's method directly, with no router or guard in between, and returns the
    // written answer. Only Action::Spam looks at `id`; the other actions have fixed messages or
    // take none.
    http::ResponseWriter run(Action a, int64_t id = 0) {
        std::string target = "/api/mailbox/x", body;
        std::function<Result<Reply>(http::Request&)> handler;
        switch (a) {
            case Action::Spam:
                // Zero means no id was given, so the test's run(Action::Spam) reports inboxMsg,
                // while SetUp() passes `reported`.
                target = "/api/messages/spam?id=" + std::to_string(id ? id : inboxMsg);
                handler = [this](http::Request& r) { return spam->MarkSpam(r); };
                break;
            case Action::NotSpam:
                target = "/api/messages/ham?id=" + std::to_string(reported);
                handler = [this](http::Request& r) { return spam->MarkHam(r); };
                break;
            case Action::BulkNotSpam:
                target = "/api/messages/bulk/not-spam";
                // Mixes a reported message with one that never was. With ids 2 and 1 the body is
                // {"message_ids":[2,1]}.
                body = nlohmann::json{{"message_ids", {reported, inboxMsg}}}.dump();
                handler = [this](http::Request& r) { return spam->BulkNotSpam(r); };
                break;
            case Action::EmptyTrash:
                handler = [this](http::Request& r) { return ops->EmptyTrash(r); };
                break;
            case Action::SpamToTrash:
                handler = [this](http::Request& r) { return ops->MoveSpamToTrash(r); };
                break;
            case Action::DeleteWithIMAP:
                target = "/api/messages/delete-imap?id=" + std::to_string(inboxMsg);
                handler = [this](http::Request& r) { return ops->DeleteMessageWithIMAP(r); };
                break;
            case Action::MarkAllRead:
                handler = [this](http::Request& r) { return ops->MarkAllRead(r); };
                break;
        }
        http::Request r = http::Request::make("POST", target);
        // No guard signs the request in here, so the caller is set by hand to the account that
        // owns the seeded messages.
        auth::setCaller(r, kUser, kUser, false);
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.body = http::Body::fromString(std::move(body));
        }
        http::ResponseWriter w;
        adaptReplyHandler(handler)(r, w);
        return w;
    }

    // Includes imap_outbox, so a job left behind by a failed action shows up as a difference.
    // Every listed table must exist, so this can't be called while one is taken away.
    std::vector<std::string> snapshot() {
        return tableRows(db(), {"messages", "message_flags", "message_labels", "labels", "spam_scores", "spam_learning",
                                "filters", "imap_outbox"});
    }

    // Returns the operations of the jobs with an id above the mark, in id order, which leaves out
    // the job of the report made in SetUp().
    std::vector<std::string> jobsSince(int64_t lastID) {
        auto rows = db().query("SELECT op FROM imap_outbox WHERE id > ? ORDER BY id", lastID);
        EXPECT_TRUE(rows.ok());
        std::vector<std::string> out;
        while (rows.ok() && rows->next()) out.push_back(rows->text(0).value_or("?"));
        return out;
    }
    int64_t lastJobID() {
        auto row = db().queryRow("SELECT COALESCE(MAX(id), 0) FROM imap_outbox");
        // An empty table gives 0 through COALESCE, so -1 remains only when the read fails.
        int64_t id = -1;
        if (row) (void)row->scan(id);
        return id;
    }

    std::shared_ptr<const SpamHandler> spam;
    std::shared_ptr<const MailboxOpsHandler> ops;
    std::vector<std::string> events;
    int64_t inboxMsg = 0, reported = 0, trashMsg = 0;
};

TEST_P(WritesTogetherTest, AFailedLaterWriteStoresNothingAndASuccessStoresChangeAndJob) {
    const Case& c = GetParam();
    const std::vector<std::string> before = snapshot();
    const int64_t lastJob = lastJobID();

    // Declared outside the block because the answer is checked after the table has come back.
    std::optional<http::ResponseWriter> refused;
    {
        // The destructor renames the table back at the closing brace, before snapshot() and the
        // retry need it.
        TableTakenAway away(db(), c.missing);
        refused = run(c.action);
    }
    EXPECT_EQ(refused->status(), 500);
    EXPECT_EQ(refused->body(), nlohmann::json({{"error", c.failText}}).dump() + "\n");
    EXPECT_EQ(snapshot(), before) << "a failure answer left part of the action stored";
    EXPECT_TRUE(events.empty());

    // The retry can only succeed if the failure used nothing up: a not-spam case, for instance,
    // still needs its message to be reported.
    auto done = run(c.action);
    EXPECT_EQ(done.status(), 200) << done.body();
    EXPECT_NE(snapshot(), before);
    const std::vector<std::string> queued = jobsSince(lastJob);
    ASSERT_FALSE(queued.empty()) << "the change was stored without its job";
    // An action may queue several jobs, but they must all be of the one expected kind.
    for (const std::string& op : queued) EXPECT_EQ(op, c.job);
    EXPECT_EQ(events, std::vector<std::string>{"labels_changed"});
}

const Case kCases[] = {
    {"SpamJobRefused", Action::Spam, "imap_outbox", kServerFailureText.data(), "move_to_junk"},
    {"SpamScoreRefused", Action::Spam, "spam_scores", kServerFailureText.data(), "move_to_junk"},
    {"NotSpamJobRefused", Action::NotSpam, "imap_outbox", kServerFailureText.data(), "move_to_inbox"},
    {"NotSpamRulesUnreadable", Action::NotSpam, "filters", kServerFailureText.data(), "move_to_inbox"},
    {"BulkNotSpamJobRefused", Action::BulkNotSpam, "imap_outbox", kServerFailureText.data(), "move_to_inbox"},
    {"EmptyTrashJobRefused", Action::EmptyTrash, "imap_outbox", "Failed to empty trash", "empty_trash"},
    {"SpamToTrashJobRefused", Action::SpamToTrash, "imap_outbox", "Failed to move spam to trash", "move_to_trash"},
    {"DeleteWithIMAPJobRefused", Action::DeleteWithIMAP, "imap_outbox", "Failed to delete", "move_to_trash"},
    {"MarkAllReadJobRefused", Action::MarkAllRead, "imap_outbox", kServerFailureText.data(), "set_seen"},
};

// The name becomes the last part of the test's name, as in
// Actions/WritesTogetherTest.<test>/SpamJobRefused, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Actions, WritesTogetherTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::web::actiontest::writes_together_test
