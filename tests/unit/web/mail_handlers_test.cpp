// The mail reading routes against a real store (SQLite; MariaDB as MariaDB.MailHandlersTest): list
// pages and fragments, the "since" feed and search API, message display with a stand-in IMAP fetch, and attachment
// download.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/sync/progress.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "store/mail/sync_state.hpp"
#include "store/user_settings.hpp"
#include "support/disposition_cases.hpp"
#include "support/test_env.hpp"
#include "unit/store/engine_store.hpp"
#include "web/mail/attachment_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web::mail_handlers_test {
namespace {

constexpr const char* kUser = "alice@example.test";
constexpr const char* kOther = "bob@example.test";

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
// The search resumes one character after each match, not after its end, so overlapping matches
// would count: "aa" occurs twice in "aaa".
size_t countOf(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

struct Fixtures {
    std::shared_ptr<const ShellTemplates> shell;
    std::shared_ptr<const MailViews> views;
};
// The templates load once per process, on the first call, and the handlers of all tests share
// them. If loading fails, the expectation fails in the test that happened to call first and the
// pointer stays null for the later ones.
const Fixtures& fixtures() {
    static Fixtures f = [] {
        Fixtures out;
        auto s = ShellTemplates::loadEmbedded();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
        auto v = MailViews::loadEmbedded();
        EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
        if (s.ok()) out.shell = *s;
        if (v.ok()) out.views = *v;
        return out;
    }();
    return f;
}

// The defaults describe an unread inbox message whose body has not been fetched yet. A test
// changes only the fields it is about.
struct Seed {
    std::string subject = "Hello";
    std::string from = "carol@example.org";
    std::string fromName = "Carol Jones";
    std::string to = R"([{"name":"Dan","address":"dan@example.org"}])";
    std::string label = "inbox";
    // Minutes added to a fixed base time when the row is inserted. A larger value makes a newer
    // message, which is what the order checks rest on.
    int64_t minute = 0;
    bool read = false;
    // When false, text and html are ignored and nothing is stored as the body, so opening the
    // message has to fetch it.
    bool withBody = false;
    std::string text, html;
};

// Holds the store, the switches of the fake mail server and the counters. Handlers are usually
// made anew for each request, so whatever must last between two requests lives here or in the
// store.
class MailHandlersTest : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        // The key has to be in place before EncryptPassword runs, and the handlers get this same
        // config. The fetch in handler() can therefore check that the password reaches it
        // decrypted as "secret".
        cfg->EncryptionKey = std::string(32, 'k');
        auto sealed = cfg->EncryptPassword("secret");
        ASSERT_TRUE(sealed.ok());
        for (const char* who : {kUser, kOther}) {
            auto made = store::CreateUser(db(), who, "", *sealed, false);
            ASSERT_TRUE(made.ok()) << made.error().message;
            // seed() looks labels up by slug and uses the ID it finds, so the system labels must
            // exist for both accounts before any message is seeded.
            ASSERT_TRUE(store::EnsureSystemLabels(db(), who).ok());
        }
    }

    // Builds a handler wired to this fixture. The lambdas capture the fixture itself, so a switch
    // such as imapUp or queued takes effect even on a handler made earlier. The progress pointer
    // is copied instead: a test that replaces the tracker needs a new handler to see it.
    std::shared_ptr<const MailboxHandler> handler() {
        MailDeps d;
        d.store = handle();
        d.cfg = cfg;
        d.shell = fixtures().shell;
        d.shellDeps.store = handle();
        d.shellDeps.assetVersion = [] { return std::string("t"); };
        d.views = fixtures().views;
        d.syncWatch.progress = progress;
        // Only kUser can ever have a run queued, so the switch says nothing about the other
        // account.
        d.syncWatch.running = [this](std::string_view email) { return queued && email == kUser; };
        d.fetch.body = [this](std::string_view email, std::string_view password, const config::Config&,
                              int64_t id) -> Result<FetchedMail> {
            // Counted before the checks below, so a refused or failed fetch counts as a fetch too.
            ++fetches;
            if (password != "secret") return Error("bad password");
            if (!imapUp) return Error("imap connect: connection refused");
            // Like the real fetch: the bodies land in the store.
            EXPECT_TRUE(store::SetMessageBody(db(), email, id, fetchedText, fetchedHTML).ok());
            return FetchedMail{fetchedText, fetchedHTML};
        };
        d.fetch.headers = [this](std::string_view, std::string_view, const config::Config&,
                                 int64_t) -> Result<std::string> {
            ++headerFetches;
            return std::string("Subject: from imap\r\n");
        };
        // insert() reports true only the first time an id is added, so each message gets one retry
        // of an empty body. The set belongs to the fixture, so the limit holds across the handlers
        // made for separate requests.
        d.fetch.shouldRefetchEmpty = [this](int64_t id) { return refetchGate.insert(id).second; };
        // The one delegation known here runs from kOther to kUser, and only while delegatedPerms
        // is not empty. Any other pair gets a successful but empty answer, which means no
        // delegation, not an error.
        d.delegations = [this](const std::string& delegator,
                               const std::string& delegate) -> Result<std::optional<std::string>> {
            if (delegator == kOther && delegate == kUser && !delegatedPerms.empty())
                return std::optional<std::string>(delegatedPerms);
            return std::optional<std::string>();
        };
        return std::make_shared<const MailboxHandler>(std::move(d));
    }

    // Inserts the message, then its flags, then its label, since the last two need the new id. The
    // running number keeps Message-IDs distinct even for equal seeds. With minute 5 the internal
    // date is 1700000000 + 300 seconds. The slug must be one the account has.
    int64_t seed(const Seed& s, const std::string& who = kUser) {
        auto id =
            store::InsertMessage(db(), who, "<" + std::to_string(++seq) + "@t>", "", "", s.subject, s.from, s.fromName,
                                 s.to, "[]", "", std::nullopt, 10, unixSeconds(1700000000 + s.minute * 60));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(db(), who, *id, s.read, false, false, false, false).ok());
        auto label = store::GetLabelBySlug(db(), who, s.label);
        EXPECT_TRUE(label.ok() && *label);
        std::vector<int64_t> ids{*id};
        EXPECT_TRUE(store::BulkAddLabel(db(), who, ids, (*label)->ID).ok());
        if (s.withBody) {
            EXPECT_TRUE(store::SetMessageBody(db(), who, *id, s.text, s.html).ok());
        }
        return *id;
    }
    // Number and age go together: with n = 3, "Message 2" is the newest and "Message 0" the
    // oldest, so a test can read the order of a list from its subjects.
    void seedMany(int n) {
        for (int i = 0; i < n; ++i) {
            Seed s;
            s.subject = "Message " + std::to_string(i);
            s.minute = i;
            seed(s);
        }
    }

    // Sends one request as kUser acting for their own account, straight to the handler method
    // without a router. With fragment set it carries the HX-Request header. Tests that need no
    // caller, or a delegate, have to build the request themselves.
    template <class M>
    http::ResponseWriter call(M fn, std::string method, std::string_view target, bool fragment = false,
                              std::string body = {}) {
        http::Request r = http::Request::make(std::move(method), target);
        auth::setCaller(r, kUser, kUser, false);
        if (fragment) r.headers.set("HX-Request", "true");
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        // Without kept, each call gets a new handler, so nothing held inside a handler can carry
        // over from one call to the next.
        bindMethod(kept ? kept : handler(), fn)(r, w);
        return w;
    }
    // Gets the full page around a list. The status is only expected, not asserted, so a test goes
    // on with the body of a failed answer and the body is printed with the failure.
    std::string page(std::string_view target) {
        auto w = call(&MailboxHandler::MailboxView, "GET", target);
        EXPECT_EQ(w.status(), 200) << w.body();
        return std::string(w.body());
    }
    std::string fragment(std::string_view target) {
        auto w = call(&MailboxHandler::MessageListFragment, "GET", target, true);
        EXPECT_EQ(w.status(), 200) << w.body();
        return std::string(w.body());
    }
    // Opens the message as kUser through the full page. This has effects: it may fetch the body
    // and it marks the message read. Use stored() to look at a message without changing it.
    std::string openMessage(int64_t id, std::string_view label = "inbox") {
        auto w = call(&MailboxHandler::MessageDetail, "GET",
                      "/mailbox/" + std::string(kUser) + "/" + std::string(label) + "/" + std::to_string(id));
        EXPECT_EQ(w.status(), 200) << w.body();
        return std::string(w.body());
    }
    // Reads the row past the handlers. A missing message fails the expectation and gives an empty
    // Message, so the caller's own checks still run instead of reading through an empty result.
    store::Message stored(int64_t id) {
        auto m = store::GetMessage(db(), kUser, id);
        EXPECT_TRUE(m.ok() && *m);
        return m.ok() && *m ? **m : store::Message{};
    }

    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    // Tests may swap in a new tracker to drop earlier counts. A handler made before the swap keeps
    // the old one.
    std::shared_ptr<mail::sync::ProgressTracker> progress =
        std::make_shared<mail::sync::ProgressTracker>(SystemClock::instance());
    bool queued = false;  // the runner has the account's full synchronisation
    int seq = 0;
    // Calls made to the fake server, for bodies and for headers. Tests compare them to tell an
    // answer read from the store from one that was fetched.
    std::atomic<int> fetches{0}, headerFetches{0};
    // When false, body fetches fail with a connection error. Header fetches do not look at it.
    bool imapUp = true;
    // What the next body fetch returns and also writes to the store. By default there is text and
    // no HTML.
    std::string fetchedText = "Plain hello", fetchedHTML;
    // Ids whose empty body has already been granted its one retry.
    std::set<int64_t> refetchGate;
    // The permissions kOther grants kUser, as a JSON list such as ["read"]. Empty means there is
    // no delegation at all.
    std::string delegatedPerms;
    // One handler for every call when set (its kept list pages included), else a fresh one each.
    std::shared_ptr<const MailboxHandler> kept;
};

#define MAIL_TEST(name) TEST_F(MailHandlersTest, name)

// ---- List pages and fragments -----------------------------------------------------------------

MAIL_TEST(EmptyInboxShowsInboxZeroAndNoNextPage) {
    std::string body = page("/mailbox/alice@example.test/inbox");
    EXPECT_TRUE(has(body, "Inbox Zero — great job!"));
    EXPECT_TRUE(has(body, "You're all caught up. Enjoy the peace and quiet."));
    EXPECT_FALSE(has(body, "infinite-scroll-sentinel"));
    EXPECT_TRUE(has(body, "0 messages"));
    // The congratulation belongs to the inbox alone: another empty label gets neutral words.
    std::string other = fragment("/mailbox/alice@example.test/sent");
    EXPECT_TRUE(has(other, "Nothing here yet"));
    EXPECT_TRUE(has(other, "This folder is empty. Nice and tidy."));
}

// A first sign-in's synchronisation still filling the store: an empty inbox says its mail is
// being fetched, with the run's progress, until INBOX's first pass is through.
MAIL_TEST(EmptyInboxDuringTheFirstSyncSaysMailIsBeingFetched) {
    // NoState means no sync_state row for INBOX, HalfWay a row that still has a lowest UID to go
    // below, and Through a row whose lowest is null because the first pass has ended.
    enum class Inbox { NoState, HalfWay, Through };
    struct Case {
        const char* what;
        bool running;
        Inbox inbox;
        bool oneMessage;
        std::string target;
        std::string shows;  // the empty state's words, or a row's subject
    };
    // The notice needs three things together: a run in progress, the inbox view without a search,
    // and a first pass not yet through. Each row that expects other words takes one of them away,
    // and the last has a message to list instead.
    const Case cases[] = {
        {"no sync runs", false, Inbox::NoState, false, "/mailbox/alice@example.test/inbox", "Inbox Zero — great job!"},
        {"before INBOX has a state", true, Inbox::NoState, false, "/mailbox/alice@example.test/inbox",
         "Fetching your mail…"},
        {"INBOX half-way", true, Inbox::HalfWay, false, "/mailbox/alice@example.test/inbox", "Fetching your mail…"},
        {"INBOX synchronised once already", true, Inbox::Through, false, "/mailbox/alice@example.test/inbox",
         "Inbox Zero — great job!"},
        {"another folder", true, Inbox::NoState, false, "/mailbox/alice@example.test/sent", "Nothing here yet"},
        {"a search", true, Inbox::NoState, false, "/mailbox/alice@example.test/inbox?q=zzz", "No messages found"},
        // Last: the row stays.
        {"a row landed", true, Inbox::NoState, true, "/mailbox/alice@example.test/inbox", "Hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one store and one account, so the state row and the tracker of the case
        // before must go. The handlers are made per request and so pick up the new tracker.
        ASSERT_TRUE(db().exec("DELETE FROM sync_state").ok());
        progress = std::make_shared<mail::sync::ProgressTracker>(SystemClock::instance());
        if (c.running) {
            progress->Start(kUser);
            progress->AddMailbox(kUser, "INBOX", 40);
            // Three of 40 messages are done, which is 7.5 percent. The bar below expects 7, so the
            // share is cut down to a whole number, not rounded up.
            for (int i = 0; i < 3; ++i) progress->Inc(kUser, "INBOX");
        }
        if (c.inbox != Inbox::NoState) {
            // The value 60 stands below the 90 given beside it, so the pass is still on its way
            // down. A null lowest marks it as finished.
            const std::optional<int64_t> lowest = c.inbox == Inbox::HalfWay ? std::optional<int64_t>(60) : std::nullopt;
            ASSERT_TRUE(store::UpsertSyncStateFull(db(), kUser, "INBOX", 90, lowest, 7).ok());
        }
        if (c.oneMessage) seed(Seed{});
        // The full page and the fragment must agree, or the notice would appear or vanish when the
        // list is refreshed in place.
        for (const std::string& body : {page(c.target), fragment(c.target)}) {
            EXPECT_TRUE(has(body, c.shows)) << body;
            const bool fetching = c.shows == "Fetching your mail…";
            EXPECT_EQ(has(body, "data-first-sync"), fetching);
            if (fetching) {
                EXPECT_TRUE(has(body, "3 of 40 messages so far"));
                EXPECT_TRUE(has(body, "aria-valuenow=\"7\""));
                EXPECT_FALSE(has(body, "Inbox Zero"));
            }
        }
    }
}

// From the moment sign-in asks for the run (before it counts anything) to its end.
MAIL_TEST(TheFirstSyncShowsFromSignInToItsEnd) {
    // Only the runner knows of the run at this point, and the tracker has not been started. The
    // notice must show all the same, without counts.
    queued = true;
    for (const std::string& body :
         {page("/mailbox/alice@example.test/inbox"), fragment("/mailbox/alice@example.test/inbox")}) {
        EXPECT_TRUE(has(body, "Fetching your mail…")) << body;
        EXPECT_TRUE(has(body, "Connecting to your mail server")) << body;
    }
    // A started run with no mailbox added has no total yet, so the text stays at connecting and
    // does not claim "0 of 0".
    progress->Start(kUser);
    EXPECT_TRUE(has(fragment("/mailbox/alice@example.test/inbox"), "Connecting to your mail server"));
    progress->AddMailbox(kUser, "INBOX", 5);
    EXPECT_TRUE(has(fragment("/mailbox/alice@example.test/inbox"), "0 of 5 messages so far"));
    // Starting again drops the counts of the run before: the total is 1, not 5 + 1 = 6. A total of
    // one also takes the singular "message".
    progress->Start(kUser);
    progress->AddMailbox(kUser, "INBOX", 1);
    EXPECT_TRUE(has(fragment("/mailbox/alice@example.test/inbox"), "0 of 1 message so far"));
    // The tracker and the runner both report the end here, and the still empty inbox returns to
    // its usual words.
    progress->Finish(kUser, std::nullopt);
    queued = false;
    EXPECT_TRUE(has(fragment("/mailbox/alice@example.test/inbox"), "Inbox Zero — great job!"));
}

// The list pages a handler keeps between requests never hide a change: each write below shows
// in the very next list, and a kept page reads exactly as a fresh one.
MAIL_TEST(KeptListPagesShowEveryChangeAtOnce) {
    // Set before the first request, so that all requests below go to one handler and meet the list
    // pages it has kept. With a new handler each time the test would prove nothing about stale
    // pages.
    kept = handler();
    const std::string inbox = "/mailbox/alice@example.test/inbox";
    Seed first;
    first.subject = "First one";
    const int64_t id = seed(first);
    auto work = store::CreateLabelForUser(db(), kUser, "Work", "", std::nullopt);
    ASSERT_TRUE(work.ok()) << work.error().message;
    std::vector<int64_t> ids{id};
    // The message now carries two labels, inbox and Work. The Work chip on its inbox row is what
    // the rename below has to change.
    ASSERT_TRUE(store::BulkAddLabel(db(), kUser, ids, *work).ok());

    const std::string before = fragment(inbox);
    EXPECT_EQ(fragment(inbox), before);
    {
        // Puts a handler with no kept pages in place for one request and then swaps the first one
        // back, its pages intact, for the changes that follow. Both must give the same bytes.
        auto fresh = handler();
        std::swap(fresh, kept);
        EXPECT_EQ(fragment(inbox), before);
        std::swap(fresh, kept);
    }
    EXPECT_TRUE(has(before, "First one"));
    EXPECT_TRUE(has(before, ">Work</span>"));
    EXPECT_TRUE(has(before, "data-is-read=\"false\""));

    struct Change {
        const char* what;
        std::function<void()> write;
        std::string shown;
    };
    // The changes build on each other in this order and cover three kinds of write: a new row, a
    // flag, and a label's name, which touches no message at all yet alters the rows.
    const std::vector<Change> changes = {
        {"a new message",
         [&] {
             Seed s;
             s.subject = "Second one";
             s.minute = 5;
             seed(s);
         },
         "Second one"},
        {"a flag change", [&] { ASSERT_TRUE(store::MarkMessageRead(db(), kUser, id, true).ok()); },
         "data-message-id=\"" + std::to_string(id) + "\" data-is-read=\"true\""},
        {"a label rename",
         [&] { ASSERT_TRUE(store::UpdateLabel(db(), kUser, *work, "Projects", "", std::nullopt).ok()); },
         ">Projects</span>"},
    };
    for (const Change& c : changes) {
        // This request does two jobs. It shows that the text is not there beforehand, and it
        // leaves the handler holding a list page from just before the write, which is the page
        // that must not be served next.
        EXPECT_FALSE(has(fragment(inbox), c.shown)) << c.what;
        c.write();
        EXPECT_TRUE(has(fragment(inbox), c.shown)) << c.what;
        EXPECT_TRUE(has(page(inbox), c.shown)) << c.what;
    }
}

MAIL_TEST(PagesOfFiftyAndForgivingPageNumbers) {
    // One more than a page holds, so the list splits into 50 and 1.
    seedMany(51);
    std::string first = page("/mailbox/alice@example.test/inbox");
    EXPECT_EQ(countOf(first, "data-message-id="), 50u);
    EXPECT_TRUE(has(first, "id=\"infinite-scroll-sentinel\""));
    EXPECT_TRUE(has(first, "51 messages"));
    // Newest first by default: message 50 leads.
    EXPECT_LT(first.find("Message 50"), first.find("Message 49"));

    // The second page holds the one message left, the oldest, and being the last it has no
    // sentinel to load more. As a fragment it also comes without the page frame.
    std::string second = fragment("/mailbox/alice@example.test/inbox?page=2");
    EXPECT_EQ(countOf(second, "data-message-id="), 1u);
    EXPECT_TRUE(has(second, "Message 0"));
    EXPECT_FALSE(has(second, "infinite-scroll-sentinel"));
    EXPECT_FALSE(has(second, "<html"));

    // A page value that is no positive whole number gives page 1 with its 50 rows, not an error.
    // Row ids are treated the other way: BadRowIdsAreRefused expects 400 for them.
    for (const char* bad : {"abc", "0", "-3", "1x"}) {
        std::string b = fragment("/mailbox/alice@example.test/inbox?page=" + std::string(bad));
        EXPECT_TRUE(has(b, "id=\"current-page\" name=\"current-page\" content=\"1\"")) << bad;
        EXPECT_EQ(countOf(b, "data-message-id="), 50u) << bad;
    }
}

MAIL_TEST(ExactlyFiftyIsOnePage) {
    seedMany(50);
    // With 50 messages there must be no sentinel, or scrolling down would ask for an empty second
    // page. The address also shows that a list opens with the label left blank.
    EXPECT_FALSE(has(page("/mailbox/alice@example.test/"), "infinite-scroll-sentinel"));
    // The division rounds up: 50 gives one page and 51 gives two, while an empty list has none,
    // not one.
    EXPECT_EQ(totalPages(50), 1);
    EXPECT_EQ(totalPages(51), 2);
    EXPECT_EQ(totalPages(0), 0);
}

MAIL_TEST(SortResolution) {
    struct Case {
        std::string_view param;
        Result<std::string> stored;
        std::string want;
    };
    // A parameter that is present decides alone, and only the exact "asc" means ascending: "ASC"
    // and "sideways" give "desc" even where the account has stored "asc". The stored value counts
    // only when the parameter is empty, and if reading it failed the result is "desc".
    const Case cases[] = {
        {"asc", std::string("desc"), "asc"}, {"ASC", std::string("asc"), "desc"},
        {"", std::string("asc"), "asc"},     {"", std::string("desc"), "desc"},
        {"", Error("db down"), "desc"},      {"sideways", std::string("asc"), "desc"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveListSort(c.param, c.stored), c.want) << c.param;

    seedMany(3);
    // Stores "asc" for the account. The request without a sort follows it and lists oldest first,
    // while ?sort=ASC counts as given but not ascending, and so turns the list back to newest
    // first.
    ASSERT_TRUE(store::UpdateUserSettingsNotifying(db(), kUser, false, "", false, false, true, "asc").ok());
    std::string oldest = fragment("/mailbox/alice@example.test/inbox");
    EXPECT_LT(oldest.find("Message 0"), oldest.find("Message 2"));
    EXPECT_TRUE(has(oldest, ">Oldest"));
    std::string newest = fragment("/mailbox/alice@example.test/inbox?sort=ASC");
    EXPECT_LT(newest.find("Message 2"), newest.find("Message 0"));
}

MAIL_TEST(RedirectsAndBadFragmentAddresses) {
    struct Case {
        std::string target, location;
    };
    // An address without an account is sent to the caller's own, with the rest taken as the label.
    // The label has to stay percent-encoded: a bare ? or # in the Location would cut the path
    // short there.
    const Case cases[] = {
        {"/mailbox/inbox", "/mailbox/alice@example.test/inbox"},
        {"/mailbox/", "/mailbox/alice@example.test/"},
        {"/mailbox/a%20b%3Fx%23", "/mailbox/alice@example.test/a%20b%3Fx%23"},
    };
    for (const auto& c : cases) {
        auto w = call(&MailboxHandler::MailboxView, "GET", c.target);
        EXPECT_EQ(w.status(), 303) << c.target;
        EXPECT_EQ(w.header().get("Location"), c.location) << c.target;
    }
    // A fragment request is not redirected as the page is: an address lacking the account or the
    // label is answered with 400.
    auto w = call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/x", true);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "Bad request\n");

    // Built by hand because call() sets a caller on each request. Without one, the page leads to
    // the login.
    http::Request anon = http::Request::make("GET", "/mailbox/a/inbox");
    http::ResponseWriter aw;
    bindMethod(handler(), &MailboxHandler::MailboxView)(anon, aw);
    EXPECT_EQ(aw.status(), 303);
    EXPECT_EQ(aw.header().get("Location"), "/login");
}

// A label the account does not have is the caller's mistake, told plainly: not the store's text.
MAIL_TEST(UnknownLabelIsNotFound) {
    auto w = call(&MailboxHandler::MailboxView, "GET", "/mailbox/alice@example.test/nope");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "Label not found\n");
    auto f = call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/alice@example.test/nope", true);
    EXPECT_EQ(f.status(), 404);
    EXPECT_EQ(f.body(), "Label not found\n");
}

// A query too long to run is the client's mistake: 400 with a clear text, never a store error.
MAIL_TEST(OverlongSearchIsRefused) {
    // The messages let the search at the limit run against a store that is not empty.
    seedMany(2);
    const std::string want = "Search query too long (at most 1000 characters)";
    const std::string longQ = std::string(50001, 'a');
    // The page and the fragment answer in plain text with a newline at the end, the API with the
    // same words in the error field of its JSON.
    auto page = call(&MailboxHandler::MailboxView, "GET", "/mailbox/alice@example.test/inbox?q=" + longQ);
    EXPECT_EQ(page.status(), 400);
    EXPECT_EQ(page.body(), want + "\n");
    auto frag = call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/alice@example.test/inbox?q=" + longQ, true);
    EXPECT_EQ(frag.status(), 400);
    auto api = call(&MailboxHandler::SearchAPI, "GET", "/api/search?q=" + longQ);
    EXPECT_EQ(api.status(), 400);
    EXPECT_EQ(nlohmann::json::parse(api.body())["error"], want);
    // At the limit the search runs.
    auto edge = call(&MailboxHandler::SearchAPI, "GET", "/api/search?q=" + std::string(1000, 'a'));
    EXPECT_EQ(edge.status(), 200);
    EXPECT_FALSE(nlohmann::json::parse(edge.body()).contains("error")) << edge.body();
}

MAIL_TEST(SearchNarrowsTheListAcrossLabels) {
    seedMany(4);
    Seed invoice;
    invoice.subject = "Invoice for March";
    // The one match lies in sent while the search below is made from the inbox address: a search
    // looks beyond the label it starts from. The count of 1 also shows that the four other
    // messages are left out.
    invoice.label = "sent";
    seed(invoice);
    std::string body = page("/mailbox/alice@example.test/inbox?q=invoice");
    EXPECT_EQ(countOf(body, "data-message-id="), 1u);
    EXPECT_TRUE(has(body, "Invoice for March"));
    EXPECT_TRUE(has(body, "Clear search"));
    EXPECT_TRUE(has(body, "content=\"invoice\""));
    std::string none = fragment("/mailbox/alice@example.test/inbox?q=zzzz");
    EXPECT_TRUE(has(none, "No messages match “zzzz”"));
}

MAIL_TEST(RowsShowSenderRecipientsSpamAndLabels) {
    Seed sent;
    sent.label = "sent";
    // Three recipients, of whom only the first has a name. The row names the first and counts the
    // rest, hence "Dan +2 more".
    sent.to =
        R"([{"name":"Dan","address":"dan@example.org"},{"name":"","address":"e@x.org"},{"name":"","address":"f@x.org"}])";
    seed(sent);
    EXPECT_TRUE(has(fragment("/mailbox/alice@example.test/sent"), "To: Dan +2 more"));

    Seed s;
    s.subject = "Cheap pills";
    const int64_t spam = seed(s);
    // A score of 90 with the spam flag gives the spam title and a struck-out subject. The 45
    // without the flag, below, gives only the suspicious title.
    ASSERT_TRUE(store::UpsertSpamScore(db(), kUser, spam, 90, true, {"r"}, false).ok());
    Seed w;
    w.subject = "Odd";
    const int64_t odd = seed(w);
    ASSERT_TRUE(store::UpsertSpamScore(db(), kUser, odd, 45, false, {}, false).ok());
    std::string inbox = fragment("/mailbox/alice@example.test/inbox");
    EXPECT_TRUE(has(inbox, "title=\"Spam (score: 90)\""));
    EXPECT_TRUE(has(inbox, "title=\"Suspicious (score: 45)\""));
    EXPECT_TRUE(has(inbox, "line-through\">Cheap pills"));
    EXPECT_TRUE(has(inbox, ">CJ<"));  // initials of Carol Jones
}

// ---- Row fragments ----------------------------------------------------------------------------

// The message ids of the rows in a list or row fragment, in page order.
std::vector<std::string> rowIDs(std::string_view html) {
    constexpr std::string_view kAttr = "data-message-id=\"";
    std::vector<std::string> out;
    for (size_t p = html.find(kAttr); p != std::string_view::npos; p = html.find(kAttr, p + 1)) {
        const size_t start = p + kAttr.size();
        out.emplace_back(html.substr(start, html.find('"', start) - start));
    }
    return out;
}

// Makes the comma-separated form the ids parameter takes: {"3", "1"} becomes 3,1. An empty list
// gives an empty string, which the handler refuses, so callers check for rows first.
std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

MAIL_TEST(RowFragmentsAreTheListsOwnRows) {
    // The messages are chosen so that each view below has at least one row and so that the rows
    // differ: unread, read with a coloured label, sent with two recipients, and spam whose subject
    // needs escaping.
    seedMany(3);
    Seed read;
    read.subject = "Read one";
    read.read = true;
    const int64_t readID = seed(read);
    auto work = store::CreateLabelForUser(db(), kUser, "Work", "#22c55e", std::nullopt);
    ASSERT_TRUE(work.ok());
    std::vector<int64_t> tagged{readID};
    ASSERT_TRUE(store::BulkAddLabel(db(), kUser, tagged, *work).ok());
    Seed sent;
    sent.label = "sent";
    sent.to = R"([{"name":"Dan","address":"dan@example.org"},{"name":"","address":"e@x.org"}])";
    seed(sent);
    Seed junk;
    junk.label = "spam";
    junk.subject = "Cheap <pills> & more";
    const int64_t junkID = seed(junk);
    ASSERT_TRUE(store::UpsertSpamScore(db(), kUser, junkID, 90, true, {"r"}, false).ok());

    // Each view renders its rows in its own way (recipients, spam, label chips, the address of a
    // search or a sort); the rows of any of its messages are the list's rows to the byte.
    const std::string base = "/mailbox/alice@example.test/";
    for (const char* view : {"inbox", "inbox?sort=asc", "inbox?q=message", "work", "sent", "spam", "all-mail"}) {
        const std::string list = fragment(base + view);
        const auto ids = rowIDs(list);
        // Asserted, because an empty ids parameter would be answered with 400 and the comparison
        // below would mean nothing.
        ASSERT_FALSE(ids.empty()) << view;
        // Some of the views already carry a query, so ids has to be joined with & there and with ?
        // elsewhere.
        const std::string sep = std::string(view).find('?') == std::string::npos ? "?" : "&";
        const std::string rows = fragment(base + view + sep + "ids=" + joined(ids));
        EXPECT_EQ(rowIDs(rows), ids) << view;
        // The whole answer must occur in the list as one unbroken piece. That covers the rows'
        // order and the space between them, not only each row on its own.
        EXPECT_NE(list.find(rows), std::string::npos) << view << "\nrows:\n" << rows << "\nlist:\n" << list;
        // Parts that surround the rows in a full list. A page that swaps single rows would
        // otherwise insert a second toolbar or sentinel.
        for (const char* notARow : {"mailbox-toolbar", "data-empty-state", "infinite-scroll-sentinel", "<style"})
            EXPECT_FALSE(has(rows, notARow)) << view << " " << notARow;
    }
    EXPECT_TRUE(has(fragment(base + "spam?ids=" + std::to_string(junkID)), "Cheap &lt;pills&gt; &amp; more"));
}

// Row requests name ids freely, so this pins down which ids are answered, in what order, and under
// which address the rows link.
MAIL_TEST(RowFragmentsInTheOrderAskedAndOnlyTheAccountsOwn) {
    Seed s;
    s.subject = "Mine";
    const int64_t first = seed(s);
    const int64_t second = seed(s);
    s.subject = "Not mine";
    const int64_t theirs = seed(s, kOther);
    Seed sent;
    sent.label = "sent";
    const int64_t elsewhere = seed(sent);

    // Whatever label a message has, its row renders in the view asked; unknown ids and another
    // account's messages are left out, and asking twice gives one row.
    const std::string ask = std::to_string(second) + "," + std::to_string(theirs) + ",999999," +
                            std::to_string(elsewhere) + "," + std::to_string(first) + "," + std::to_string(second);
    auto w = call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/alice@example.test/inbox?ids=" + ask, true);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    const std::string body(w.body());
    // Asked were second, theirs, 999999, elsewhere, first and second again. The unknown and the
    // foreign id drop out, and the id given twice keeps its last place, which leaves elsewhere,
    // first, second.
    EXPECT_EQ(rowIDs(body),
              (std::vector<std::string>{std::to_string(elsewhere), std::to_string(first), std::to_string(second)}));
    EXPECT_FALSE(has(body, "Not mine"));
    // The message is labelled sent, yet its link stays under inbox, the view that asked, so that
    // opening it does not move the reader to another label.
    EXPECT_TRUE(has(body, "data-href=\"/mailbox/alice@example.test/inbox/" + std::to_string(elsewhere) + "\""));

    // When no id is left, the answer is still 200 with an empty body, so a foreign id looks no
    // different from one that does not exist.
    auto none = call(&MailboxHandler::MessageListFragment, "GET",
                     "/mailbox/alice@example.test/inbox?ids=" + std::to_string(theirs), true);
    EXPECT_EQ(none.status(), 200);
    EXPECT_EQ(none.body(), "");

    // A delegate acting for the other account sees that account's rows, not its own.
    http::Request r = http::Request::make(
        "GET", "/mailbox/bob@example.test/inbox?ids=" + std::to_string(theirs) + "," + std::to_string(first));
    // The first address is the account acted for, the second the person signed in. Of the two ids
    // asked, only the one owned by the first account comes back, and the delegate's own message is
    // left out.
    auth::setCaller(r, kOther, kUser, false);
    r.headers.set("HX-Request", "true");
    http::ResponseWriter dw;
    bindMethod(handler(), &MailboxHandler::MessageListFragment)(r, dw);
    EXPECT_EQ(dw.status(), 200);
    EXPECT_EQ(rowIDs(dw.body()), std::vector<std::string>{std::to_string(theirs)});
}

MAIL_TEST(BadRowIdsAreRefused) {
    std::string tooMany;
    // Builds "1,2,...,51", which is one id more than the 50 rows of a list page.
    for (int i = 1; i <= 51; ++i) tooMany += (i > 1 ? "," : "") + std::to_string(i);
    // One bad entry refuses the whole request, and the good ids beside it are not rendered.
    // Refused are an empty list, an empty entry, a trailing comma, zero, a negative number, an
    // encoded space, a number too large for 64 bits, and too many ids.
    for (std::string ids : {std::string(), std::string("x"), std::string("1,,2"), std::string("-1"), std::string("0"),
                            std::string("1%202"), std::string("1,"), std::string("99999999999999999999"), tooMany}) {
        auto w =
            call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/alice@example.test/inbox?ids=" + ids, true);
        EXPECT_EQ(w.status(), 400) << ids;
        EXPECT_EQ(w.body(), "Bad request\n") << ids;
    }
    auto noLabel = call(&MailboxHandler::MessageListFragment, "GET", "/mailbox/x?ids=1", true);
    EXPECT_EQ(noLabel.status(), 400);
}

MAIL_TEST(SinceFeed) {
    seedMany(3);
    // With no parameters the feed starts from the beginning and gives the three seeded inbox
    // messages, newest first.
    auto all = call(&MailboxHandler::MessagesSince, "GET", "/api/messages/since");
    ASSERT_EQ(all.status(), 200);
    auto doc = nlohmann::json::parse(all.body());
    EXPECT_EQ(doc["count"], 3);
    EXPECT_EQ(doc["messages"][0]["subject"], "Message 2");
    EXPECT_EQ(doc["messages"][0]["labels"][0]["slug"], "inbox");
    // A message never scored has null here, which a reader can tell from a score of 0.
    EXPECT_TRUE(doc["messages"][0]["spamScore"].is_null());
    // The newest id, used below as the mark to ask after.
    const int64_t top = doc["messages"][0]["id"];

    // The same question can be posted as JSON. afterId is exclusive: asking after the newest id
    // gives nothing, and then messages is null, not an empty array, which a client has to allow
    // for.
    auto none = call(&MailboxHandler::MessagesSince, "POST", "/api/messages/since", false,
                     R"({"mailbox":"inbox","afterId":)" + std::to_string(top) + "}");
    auto nd = nlohmann::json::parse(none.body());
    EXPECT_EQ(nd["count"], 0);
    EXPECT_TRUE(nd["messages"].is_null());

    auto bad = call(&MailboxHandler::MessagesSince, "POST", "/api/messages/since", false, "{nope");
    EXPECT_EQ(bad.status(), 400);
    EXPECT_EQ(bad.body(), "{\"error\":\"Bad request\"}\n");

    // The malformed afterId does not lead to a 400 here: the unknown label decides the answer.
    auto unknown = call(&MailboxHandler::MessagesSince, "GET", "/api/messages/since?mailbox=nope&afterId=x");
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(unknown.body(), "{\"error\":\"Label not found\"}\n");

    // Neither an internal date nor a Date header: null.
    auto id = store::InsertMessage(db(), kUser, "<nodate@t>", "", "", "No date", "x@y", "", "[]", "[]", "",
                                   std::nullopt, 1, std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(store::InsertMessageFlags(db(), kUser, *id, false, false, false, false, false).ok());
    auto label = store::GetLabelBySlug(db(), kUser, "inbox");
    std::vector<int64_t> ids{*id};
    ASSERT_TRUE(store::BulkAddLabel(db(), kUser, ids, (*label)->ID).ok());
    // The feed goes by id and not by date, so a message with no date at all still comes after top
    // and is counted.
    auto nodate = nlohmann::json::parse(
        call(&MailboxHandler::MessagesSince, "GET", "/api/messages/since?afterId=" + std::to_string(top)).body());
    ASSERT_EQ(nodate["count"], 1);
    EXPECT_TRUE(nodate["messages"][0]["internalDate"].is_null());
}

MAIL_TEST(SearchAPI) {
    seedMany(2);
    // An empty query is not an error and does not list everything: the total is 0 and messages is
    // null, though two messages are stored.
    auto empty = nlohmann::json::parse(call(&MailboxHandler::SearchAPI, "GET", "/api/search").body());
    EXPECT_TRUE(empty["messages"].is_null());
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["per_page"], 50);
    // A negative page is taken as page 1, as in the lists.
    auto hits = nlohmann::json::parse(call(&MailboxHandler::SearchAPI, "GET", "/api/search?q=message&page=-2").body());
    EXPECT_EQ(hits["total"], 2);
    EXPECT_EQ(hits["page"], 1);
    EXPECT_EQ(hits["messages"][0]["subject"], "Message 1");
    // The date is an object with a Valid member, unlike internalDate in the since feed, which is
    // null when there is none.
    EXPECT_TRUE(hits["messages"][0]["date"].contains("Valid"));
}

// ---- Message display --------------------------------------------------------------------------

MAIL_TEST(OpeningFetchesTheBodyOnceAndMarksRead) {
    // This has to be at least 200 bytes long. A shorter HTML body without attachments is fetched
    // again on opening, and the second count below would then be 2.
    fetchedHTML =
        "<p>Hello <b>there</b>, this is the <a href=\"https://example.org/x\">fetched</a> body of the "
        "message, long enough that it is not a short HTML body that would be fetched again on every "
        "opening of the message by the reader.</p>";
    // Seeded without a body, so the first opening must fetch. The fetch also stores what it
    // returns, and that is where the second opening, made with a new handler, finds it.
    const int64_t id = seed(Seed{});
    std::string body = openMessage(id);
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(has(body, "<b>there</b>"));
    // The fetched link had no target. It is added on the way to the page, so that links open
    // outside the mail view.
    EXPECT_TRUE(has(body, "target=\"_blank\""));
    EXPECT_TRUE(stored(id).IsRead);
    EXPECT_TRUE(stored(id).BodyFetched);
    openMessage(id);
    EXPECT_EQ(fetches, 1);
}

MAIL_TEST(UnreachableImapStillRendersThePage) {
    // The failed fetch must not turn into an error page: the page and the fragment both come with
    // 200 and a placeholder where the body would be.
    imapUp = false;
    const int64_t id = seed(Seed{});
    std::string body = openMessage(id);
    EXPECT_TRUE(has(body, "Loading message body..."));
    auto frag = call(&MailboxHandler::MessageDetailFragment, "GET",
                     "/mailbox/alice@example.test/inbox/" + std::to_string(id), true);
    EXPECT_EQ(frag.status(), 200);
    EXPECT_TRUE(has(frag.body(), "Loading message body..."));
    EXPECT_FALSE(has(frag.body(), "<html"));
}

MAIL_TEST(FetchDecision) {
    struct Case {
        std::string name;
        std::string text, html;
        bool attachment;
        int wantFetches;
    };
    // Stored HTML below 200 bytes is fetched again, as 199 and 200 show, unless the message has an
    // attachment. Text without HTML is enough by itself, and a body with neither is fetched once
    // more.
    const Case cases[] = {
        {"short html", "", std::string(199, 'x'), false, 1},
        {"html of 200 bytes", "", std::string(200, 'x'), false, 0},
        {"short html with attachment", "", std::string(199, 'x'), true, 0},
        {"text only", "hi", "", false, 0},
        {"empty, first retry", "", "", false, 1},
    };
    for (const auto& c : cases) {
        fetches = 0;
        Seed s;
        s.withBody = true;
        s.text = c.text;
        s.html = c.html;
        const int64_t id = seed(s);
        if (c.attachment) {
            ASSERT_TRUE(store::InsertAttachment(db(), kUser, id, "a.pdf", "application/pdf", "", "%PDF").ok());
        }
        // The server returns what is already stored, so a fetch changes nothing in the row and
        // only the counter shows that it happened.
        fetchedText = c.text;
        fetchedHTML = c.html;
        openMessage(id);
        EXPECT_EQ(fetches, c.wantFetches) << c.name;
    }
    // The empty one is retried once per process only.
    Seed s;
    // A new message, as the gate remembers each id. The first opening is granted the retry and
    // gets an empty body again, so the second finds the id in the gate and the count stays at 1.
    s.withBody = true;
    const int64_t id = seed(s);
    fetchedText.clear();
    fetchedHTML.clear();
    fetches = 0;
    EXPECT_TRUE(has(openMessage(id), "This message has no text body."));
    openMessage(id);
    EXPECT_EQ(fetches, 1);
}

MAIL_TEST(SpamPolicyAndBanners) {
    // The upper-case, unquoted and srcset forms must not slip past the held-back view either.
    const std::string html =
        "<p>Look</p><img src=\"https://tracker.example/p.gif\"><img src=\"cid:logo\">"
        "<img SRC=https://tracker.example/u.gif><img srcset=\"https://tracker.example/s.gif 1x\">" +
        std::string(200, ' ');
    struct Case {
        std::string name, label;
        std::optional<int> score;
        bool isSpam;
        std::string banner;
        bool remoteKept;
    };
    // A message is held back for its score or for the label it is viewed under: 30 would draw no
    // warning by itself, but the spam label is enough. An empty banner means that none is checked.
    // No case sets the spam flag, so the banners follow from the score.
    const Case cases[] = {
        {"clean", "inbox", std::nullopt, false, "", true},
        {"suspicious 45", "inbox", 45, false, "Suspicious message (score: 45)", false},
        {"score 30 in spam view", "spam", 30, false, "", false},
        {"score 85", "inbox", 85, false, "This message was identified as spam (score: 85)", false},
    };
    for (const auto& c : cases) {
        Seed s;
        s.withBody = true;
        // The 200 spaces at the end keep this HTML above the length at which it would be fetched
        // again, so the page shows these images and not the fetch's default text.
        s.html = html;
        s.label = c.label;
        const int64_t id = seed(s);
        // The content ID matches cid:logo in the HTML, so the image can be pointed at this
        // attachment when images are shown.
        ASSERT_TRUE(store::InsertAttachment(db(), kUser, id, "logo.png", "image/png", "<logo>", "PNG").ok());
        if (c.score) {
            ASSERT_TRUE(store::UpsertSpamScore(db(), kUser, id, *c.score, c.isSpam, {}, false).ok());
        }
        std::string body = openMessage(id, c.label);
        if (!c.banner.empty()) {
            EXPECT_TRUE(has(body, c.banner)) << c.name;
        }
        // Checked both ways: remote images stay for an ordinary message and go for a held-back
        // one.
        EXPECT_EQ(has(body, "src=\"https://tracker.example/p.gif\""), c.remoteKept) << c.name;
        if (!c.remoteKept) {
            // Looks for the bare host name, so it covers all three remote images whatever the form
            // of their tags.
            EXPECT_FALSE(has(body, "tracker.example")) << c.name;
        }
        // The embedded logo follows the same rule: it is linked to its attachment only where
        // remote images are kept. In neither case may the raw cid address reach the page.
        EXPECT_EQ(has(body, "src=\"/api/attachments/"), c.remoteKept) << c.name;
        EXPECT_FALSE(has(body, "cid:logo")) << c.name;
    }
    Seed marked;
    marked.label = "spam";
    marked.withBody = true;
    marked.text = "buy";
    // The label without any score has its own banner, which names no number.
    EXPECT_TRUE(has(openMessage(seed(marked), "spam"), "This message is marked as spam"));
}

MAIL_TEST(BadMessageAddresses) {
    // A message that exists but belongs to the other account. It must get the very answer of an id
    // that does not exist, so that the reply does not reveal it.
    const int64_t foreign = seed(Seed{}, kOther);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // An empty or partly numeric id is malformed and gets 400, while a well-formed id with no
    // message for this account gets 404.
    const Case cases[] = {
        {"/mailbox/alice@example.test/inbox/", 400, "Invalid message ID\n"},
        {"/mailbox/alice@example.test/inbox/12x", 400, "Invalid message ID\n"},
        {"/mailbox/alice@example.test/inbox/999999", 404, "Message not found\n"},
        {"/mailbox/alice@example.test/inbox/" + std::to_string(foreign), 404, "Message not found\n"},
    };
    for (const auto& c : cases) {
        auto w = call(&MailboxHandler::MessageDetail, "GET", c.target);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(w.body(), c.body) << c.target;
    }
}

MAIL_TEST(NavigationAndHiddenFields) {
    seedMany(3);
    auto list = nlohmann::json::parse(call(&MailboxHandler::MessagesSince, "GET", "/api/messages/since").body());
    // The feed lists newest first, so the places 0, 1 and 2 are the newest, middle and oldest
    // message.
    const int64_t newest = list["messages"][0]["id"], middle = list["messages"][1]["id"],
                  oldest = list["messages"][2]["id"];
    // Opens the middle message as part of an ascending list, so previous is the older one and next
    // the newer, and the button's words follow that order.
    auto w = call(&MailboxHandler::MessageDetail, "GET",
                  "/mailbox/alice@example.test/inbox/" + std::to_string(middle) + "?sort=asc&q=message");
    std::string body(w.body());
    EXPECT_TRUE(has(body, "id=\"msg-prev-id\" value=\"" + std::to_string(oldest) + "\""));
    EXPECT_TRUE(has(body, "id=\"msg-next-id\" value=\"" + std::to_string(newest) + "\""));
    EXPECT_TRUE(has(body, "Older message (k)"));
    // The way back to the list keeps both the search and the sort, with q before sort although the
    // request had them the other way round.
    EXPECT_TRUE(has(body, "value=\"/mailbox/alice@example.test/inbox?q=message&sort=asc\""));
}

MAIL_TEST(MessageJSONLeavesReadStateAlone) {
    Seed s;
    s.withBody = true;
    // An event attribute and a script element, both to be gone from the JSON. The spaces bring the
    // body over 200 bytes, so it is taken from the store and not fetched.
    s.html = "<p onclick=\"x()\">Hi</p><script>alert(1)</script>" + std::string(200, ' ');
    const int64_t id = seed(s);
    auto w = call(&MailboxHandler::MessageJSON, "GET", "/api/messages/get?id=" + std::to_string(id));
    ASSERT_EQ(w.status(), 200);
    auto doc = nlohmann::json::parse(w.body());
    EXPECT_FALSE(doc["is_read"].get<bool>());
    EXPECT_FALSE(has(doc["body_html"].get<std::string>(), "script"));
    EXPECT_FALSE(has(doc["body_html"].get<std::string>(), "onclick"));
    // Read from the store as well, since the is_read in the answer could have been taken before a
    // change. Opening the same message as a page would have marked it read.
    EXPECT_FALSE(stored(id).IsRead);
    EXPECT_EQ(call(&MailboxHandler::MessageJSON, "GET", "/api/messages/get?id=x").body(),
              "{\"error\":\"Invalid message ID\"}\n");
    EXPECT_EQ(call(&MailboxHandler::MessageJSON, "GET", "/api/messages/get?id=424242").status(), 404);
}

// The quote of a reply or forward holds back remote images as the message view does.
MAIL_TEST(MessageJSONHoldsBackImagesOfSpam) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<int64_t> score;
        bool heldBack;
    };
    // The limit is 40, inclusive: 39 keeps the image and 40 drops it. The spam flag is false in
    // each scored case, so the score alone decides there, and the spam label is enough with no
    // score at all.
    const Case cases[] = {
        {"plain inbox mail", "inbox", std::nullopt, false},
        {"score 39", "inbox", 39, false},
        {"score 40", "inbox", 40, true},
        {"in the spam label", "spam", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seed s;
        s.label = c.label;
        s.withBody = true;
        s.html = "<p>hi</p><img src=\"http://tracker.example/p.png\">" + std::string(200, ' ');
        const int64_t id = seed(s);
        if (c.score) {
            ASSERT_TRUE(store::UpsertSpamScore(db(), kUser, id, *c.score, false, {}, false).ok());
        }
        auto w = call(&MailboxHandler::MessageJSON, "GET", "/api/messages/get?id=" + std::to_string(id));
        ASSERT_EQ(w.status(), 200);
        const std::string body = nlohmann::json::parse(w.body())["body_html"].get<std::string>();
        // Only the image is held back: the rest of the body has to remain for the quote.
        EXPECT_TRUE(has(body, "<p>hi</p>")) << body;
        EXPECT_EQ(has(body, "tracker.example"), !c.heldBack) << body;
    }
}

// A huge body gives a bounded page and JSON: the first part, with a note on the page.
MAIL_TEST(HugeBodyIsShownCutWithANote) {
    // Text and HTML are both tried. Each body is 6 << 20, or 6291456, letters, while the page and
    // the JSON must stay under 2 << 20, or 2097152, bytes.
    for (bool html : {false, true}) {
        SCOPED_TRACE(html ? "html" : "text");
        Seed s;
        s.withBody = true;
        (html ? s.html : s.text) = (html ? "<p>" : "") + std::string(6 << 20, 'x');
        const int64_t id = seed(s);
        const std::string page = openMessage(id);
        EXPECT_LT(page.size(), 2u << 20);
        EXPECT_TRUE(has(page, "This message is too long to show in full")) << page.size();
        auto w = call(&MailboxHandler::MessageJSON, "GET", "/api/messages/get?id=" + std::to_string(id));
        ASSERT_EQ(w.status(), 200);
        EXPECT_LT(w.body().size(), 2u << 20);
        auto doc = nlohmann::json::parse(w.body());
        EXPECT_TRUE(doc["body_truncated"].get<bool>());
        // Only the field of the kind stored is measured. The 200 bytes above kShownBodyBytes leave
        // room for markup such as the paragraph tags.
        EXPECT_LE(doc[html ? "body_html" : "body_text"].get<std::string>().size(), kShownBodyBytes + 200);
    }
    // An ordinary message carries no note.
    Seed small;
    small.withBody = true;
    small.text = "hello";
    EXPECT_FALSE(has(openMessage(seed(small)), "too long to show"));
}

MAIL_TEST(HeadersFromStoreThenFromImapOnce) {
    // Seeded without stored headers, so the first request has to fetch them. The second is served
    // by a new handler, so the same answer with one fetch counted means that they were stored.
    const int64_t id = seed(Seed{});
    auto first = nlohmann::json::parse(
        call(&MailboxHandler::MessageHeaders, "GET", "/api/messages/headers?id=" + std::to_string(id)).body());
    EXPECT_EQ(first["headers"], "Subject: from imap\r\n");
    auto second = nlohmann::json::parse(
        call(&MailboxHandler::MessageHeaders, "GET", "/api/messages/headers?id=" + std::to_string(id)).body());
    EXPECT_EQ(second["headers"], "Subject: from imap\r\n");
    EXPECT_EQ(headerFetches, 1);
}

// ---- Attachments ------------------------------------------------------------------------------

// A part's name is the sender's: the download header keeps it inside its one parameter.
MAIL_TEST(ContentDispositionIsSafe) {
    const int64_t id = seed(Seed{});
    for (const auto& c : testing::dispositionCases()) {
        // Each case stores its name as the sender gave it and then downloads the attachment, so
        // the header is checked as it is really sent.
        auto att =
            store::InsertAttachment(db(), kUser, id, c.name, "application/pdf", "", std::string("%PDF-1.4 ") + c.what);
        ASSERT_TRUE(att.ok()) << c.what;
        auto w = call(&MailboxHandler::ServeAttachment, "GET", "/api/attachments/" + std::to_string(*att));
        EXPECT_EQ(w.status(), 200) << c.what;
        EXPECT_EQ(w.header().get("Content-Disposition"), c.header) << c.what;
    }
    // Showing in place takes both an image type such as PNG or JPEG and a content ID. Letter case
    // and parameters after the type do not matter. SVG is refused although it is an image, because
    // it can carry script, and so is HTML.
    EXPECT_TRUE(servesInline("image/png", "<a>"));
    EXPECT_TRUE(servesInline("IMAGE/JPEG; name=x", "<a>"));
    EXPECT_FALSE(servesInline("image/png", ""));
    EXPECT_FALSE(servesInline("image/svg+xml", "<a>"));
    EXPECT_FALSE(servesInline("text/html", "<a>"));
}

MAIL_TEST(ServesAttachments) {
    const int64_t id = seed(Seed{});
    auto png = store::InsertAttachment(db(), kUser, id, "logo.png", "image/png", "<logo>", "PNGDATA");
    auto pdf = store::InsertAttachment(db(), kUser, id, "report.pdf", "application/pdf", "", "%PDF-1.4");
    // Has a content ID like the logo, so only its type can be the reason that it is sent as a
    // download below.
    auto svg = store::InsertAttachment(db(), kUser, id, "x.svg", "image/svg+xml", "<svg>", "<svg/>");
    // No name and no type: the download falls back to application/octet-stream and to a
    // disposition without a filename.
    auto bare = store::InsertAttachment(db(), kUser, id, "", "", "", "raw");
    const int64_t foreignMsg = seed(Seed{}, kOther);
    auto foreign = store::InsertAttachment(db(), kOther, foreignMsg, "f.pdf", "application/pdf", "", "%PDF-f");
    // All five are asserted together, because their ids are read from the results from here on.
    ASSERT_TRUE(png.ok() && pdf.ok() && svg.ok() && bare.ok() && foreign.ok());

    auto get = [&](const std::string& target) { return call(&MailboxHandler::ServeAttachment, "GET", target); };
    auto w = get("/api/attachments/" + std::to_string(*png));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "PNGDATA");
    // An image shown in place may be kept by the browser for a day (86400 seconds), but not by
    // shared caches. Downloads get no such header.
    EXPECT_EQ(w.header().get("Cache-Control"), "private, max-age=86400");
    EXPECT_FALSE(w.header().has("Content-Disposition"));

    // What follows the id in the path is ignored. The file name in the header comes from the
    // stored row, not from the address.
    w = get("/api/attachments/" + std::to_string(*pdf) + "/anything");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "application/pdf");
    EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=\"report.pdf\"");
    EXPECT_EQ(w.header().get("Content-Security-Policy"), "sandbox");
    EXPECT_FALSE(w.header().has("Cache-Control"));

    w = get("/api/attachments/" + std::to_string(*svg));
    EXPECT_TRUE(w.header().has("Content-Disposition"));
    w = get("/api/attachments/" + std::to_string(*bare));
    EXPECT_EQ(w.header().get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.header().get("Content-Disposition"), "attachment");

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The other account's attachment and an id that does not exist get the same 404, so the answer
    // does not tell them apart.
    const Case cases[] = {
        {"/api/attachments/", 400, "Bad request\n"},
        {"/api/attachments/abc", 400, "Invalid attachment ID\n"},
        {"/api/attachments/" + std::to_string(*foreign), 404, "Attachment not found\n"},
        {"/api/attachments/987654", 404, "Attachment not found\n"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status(), c.status) << c.target;
        EXPECT_EQ(r.body(), c.body) << c.target;
    }
    // A delegation with read opens the other account's attachment; one without does not.
    delegatedPerms = R"(["edit"])";
    // A delegation alone is not enough. With edit but not read, the attachment looks as if it did
    // not exist.
    EXPECT_EQ(get("/api/attachments/" + std::to_string(*foreign)).status(), 404);
    delegatedPerms = R"(["read"])";
    EXPECT_EQ(get("/api/attachments/" + std::to_string(*foreign)).body(), "%PDF-f");
}

MAIL_TEST(FileBackedAttachmentsStayInsideTheFolder) {
    // Both files exist: inside.bin in the attachment folder and outside.bin next to that folder. A
    // refusal of the second therefore cannot come from the file being absent.
    testing::TempDir tmp;
    cfg->AttachmentDir = tmp.file("att");
    std::filesystem::create_directories(cfg->AttachmentDir);
    std::ofstream(cfg->AttachmentDir + "/inside.bin") << "INSIDE";
    std::ofstream(tmp.file("outside.bin")) << "OUTSIDE";
    const int64_t id = seed(Seed{});
    auto row = store::InsertAttachment(db(), kUser, id, "f.bin", "application/octet-stream", "", "x");
    ASSERT_TRUE(row.ok());
    // Points the one row at a file. The content has to be set to NULL as well, since the row was
    // inserted with "x" as its content and is meant to be read from disk.
    auto setPath = [&](const std::string& p) {
        ASSERT_TRUE(db().exec("UPDATE attachments SET content = NULL, storage_path = ? WHERE id = ?", p, *row).ok());
    };
    auto get = [&] {
        return call(&MailboxHandler::ServeAttachment, "GET", "/api/attachments/" + std::to_string(*row));
    };
    setPath("inside.bin");
    EXPECT_EQ(get().body(), "INSIDE");
    // One step up from the folder leads to a file that is really there. The answer is that of a
    // missing file, and its contents must not appear.
    setPath("../outside.bin");
    EXPECT_EQ(get().body(), "Attachment file not found\n");
    // With neither content nor a path there is nothing to look for, and that has a message of its
    // own.
    setPath("");
    EXPECT_EQ(get().body(), "Attachment content not available\n");
}

}  // namespace
}  // namespace qv::web::mail_handlers_test
