// Compose and scheduled sending against a real SQLite store, with a recording stand-in for the
// SMTP submission and the Sent copy: the compose page's data and escaping, mailto prefill,
// request parsing and its limits, sending, quoted images, scheduling and the outbox.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "mail/outbox/message.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "store/user_settings.hpp"
#include "support/log_capture.hpp"
#include "support/route_rows.hpp"
#include "support/store_db.hpp"
#include "util/task_group.hpp"
#include "web/auth_routes.hpp"
#include "web/dispatchers.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/mail/outbox_handlers.hpp"

namespace qv::web::compose_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The requests below act for kUser unless a test says otherwise. kOther is a second real account
// with its own labels, so a refusal to it shows that ownership is checked, not merely that an
// account is unknown.
constexpr const char* kUser = "alice@example.test";
constexpr const char* kOther = "bob@example.test";

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
// The search restarts one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The templates are loaded on the first call and shared by the rest of the process. A failed load
// is reported in the test that came first, and the null result is then kept, so later tests get
// null without a second message.
const std::shared_ptr<const ComposeViews>& composeViews() {
    static auto v = [] {
        auto loaded = ComposeViews::loadEmbedded();
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
        return loaded.ok() ? *loaded : nullptr;
    }();
    return v;
}

const std::shared_ptr<const ShellTemplates>& composeShell() {
    static auto s = [] {
        auto loaded = ShellTemplates::loadEmbedded();
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
        return loaded.ok() ? *loaded : nullptr;
    }();
    return s;
}

// The constructor is there so that tests can write parts as brace lists: two strings make a plain
// field, and a non-empty third string turns the part into a file. An empty fourth string leaves
// the Content-Type line out, which is how a file without a declared type is made.
struct Part {
    Part(std::string n, std::string v, std::string f = {}, std::string t = {})
        : name(std::move(n)), value(std::move(v)), filename(std::move(f)), type(std::move(t)) {}
    std::string name;
    std::string value;
    std::string filename;  // set: a file part
    std::string type;
};

// Builds the body by plain concatenation. A field "to" with value "x" and boundary XyZ gives
// --XyZ, the disposition line, an empty line, x, and then the closing --XyZ--. Nothing is escaped,
// so names and filenames must not hold quotes, and values must not hold the boundary line.
std::string multipartBody(const std::vector<Part>& parts, const std::string& boundary) {
    std::string b;
    for (const auto& p : parts) {
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
        b += "\r\n";
        if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
        // The first CRLF makes the empty line that ends the part's headers. The last one belongs
        // to the delimiter that follows, not to the value, so "hello" arrives as exactly five
        // bytes; the exact file size test depends on this.
        b += "\r\n" + p.value + "\r\n";
    }
    return b + "--" + boundary + "--\r\n";
}

class ComposeTest : public ::testing::Test {
protected:
    // The key has to be set before the password is sealed, and the handlers share this same cfg,
    // so sending can turn the stored password back into "secret". A failed assertion here keeps
    // the test body from running.
    void SetUp() override {
        cfg->EncryptionKey = std::string(32, 'k');
        auto sealed = cfg->EncryptPassword("secret");
        ASSERT_TRUE(sealed.ok());
        for (const char* who : {kUser, kOther}) {
            ASSERT_TRUE(store::CreateUser(*db.pool(), who, "", *sealed, false).ok());
            ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), who).ok());
        }
    }

    // Builds a new handler from the fixture's present state. The task group is copied in here, so
    // a test must set tasks before calling this, while smtpError is read at the moment of sending
    // and may be set later. The callbacks and the clock point into the fixture, so a handler must
    // not outlive it.
    std::shared_ptr<const ComposeHandler> handler() {
        ComposeDeps d;
        d.cfg = cfg;
        d.store = db.handle();
        d.shellDeps.store = db.handle();
        // Records the message before it looks at smtpError, so sent also holds messages whose
        // submission was made to fail. On success the returned text is what the handler passes on
        // as the raw message for the Sent copy.
        d.send = [this](const mail::outbox::OutgoingMessage& m) -> Result<std::string> {
            std::lock_guard lk(mu);
            sent.push_back(m);
            if (!smtpError.empty()) return Error(smtpError);
            return std::string("RAW-BYTES");
        };
        d.appendToSent = [this](std::string_view email, std::string_view password, const config::Config&,
                                std::string_view raw) -> Status {
            // With a task group this callback runs on a worker thread, so the lists it fills are
            // guarded by mu.
            std::lock_guard lk(mu);
            appended.push_back(std::string(email) + "|" + std::string(password) + "|" + std::string(raw));
            // Pushed together with the line above, so the same index in appended and appendedOn
            // describes the same copy.
            appendedOn.push_back(std::this_thread::get_id());
            return Status::Ok();
        };
        d.tasks = tasks;
        d.clock = &clock;
        // A fixed value makes the generated Content-ID of quoted images predictable; the quoted
        // image test spells it out with 1234567 at its end.
        d.nowNanos = [] { return int64_t(1234567); };
        d.views = composeViews();
        d.shell = composeShell();
        d.shellDeps.assetVersion = [] { return std::string("t"); };
        auto h = std::make_shared<const ComposeHandler>(std::move(d));
        keep.push_back(h);
        return h;
    }

    // Signs the caller in without delegation by giving the same name twice. The first name is the
    // account acted for and the second the person acting; the delegation test swaps in two
    // different names to tell them apart.
    http::Request request(std::string method, std::string target, std::string who = kUser) {
        auto r = http::Request::make(std::move(method), target);
        auth::setCaller(r, who, who, false);
        return r;
    }
    http::Request jsonRequest(std::string target, const json& body) {
        auto r = request("POST", std::move(target));
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(body.dump());
        return r;
    }
    // The boundary in the header must be the one given to multipartBody, or the parser finds no
    // parts.
    http::Request formRequest(std::string target, const std::vector<Part>& parts) {
        auto r = request("POST", std::move(target));
        r.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
        r.body = http::Body::fromString(multipartBody(parts, "XyZ"));
        return r;
    }

    // M is deduced from the member pointer, so one helper serves the page, sending, scheduling and
    // outbox methods. Each call uses a new handler, so whatever carries over between two calls in
    // a test does so through the fixture: the database, the recorded messages and the task group.
    template <class M>
    http::ResponseWriter call(M m, http::Request& r) {
        http::ResponseWriter w;
        auto h = handler();
        bindMethod(h, m)(r, w);
        // Waits for work the handler started in the background, so a test may read appended
        // straight after the call returns.
        h->waitBackground();
        return w;
    }

    // Stores a message with its flags row and returns its id, or 0 after a reported failure. The
    // Message-ID is made from the subject, so messages in one test should have different subjects.
    int64_t message(const std::string& who, const std::string& subject) {
        auto id = store::InsertMessage(*db.pool(), who, "<" + subject + "@t>", "", "", subject, "carol@example.org",
                                       "Carol", "[]", "[]", "", std::nullopt, 10, unixSeconds(1700000000));
        EXPECT_TRUE(id.ok());
        if (!id.ok()) return 0;
        EXPECT_TRUE(store::InsertMessageFlags(*db.pool(), who, *id, true, false, false, false, false).ok());
        return *id;
    }

    qv::testing::StoreDB db;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    FakeClock clock{unixSeconds(1893456000)};  // 2030-01-01T00:00:00Z
    std::mutex mu;
    std::vector<mail::outbox::OutgoingMessage> sent;
    // One entry for each copy made, in the form account|password|raw message, so a single
    // comparison checks all three arguments.
    std::vector<std::string> appended;
    std::vector<std::thread::id> appendedOn;
    std::shared_ptr<util::TaskGroup> tasks;  // null: copies on the request's thread
    // Empty means that submission succeeds. Any other text becomes the error that the recording
    // send returns.
    std::string smtpError;
    // Keeps the handlers alive until the test ends. As the last member it is destroyed first,
    // before the clock, the lists and the database that the handlers' callbacks and handles refer
    // to.
    std::vector<std::shared_ptr<const ComposeHandler>> keep;
};

// ---- Page ---------------------------------------------------------------------------------

TEST_F(ComposeTest, PageTitleFollowsReplyForwardAndReplyAll) {
    // The rows fix how the parameters combine. Both spellings of the reply-all key work, but "1"
    // is the accepted value and "true" is not. Forward wins the title over reply while both flags
    // stay set, and replyall without reply sets its flag but leaves the title at "New Message".
    struct Case {
        std::string query, title;
        bool isReply, isForward, replyAll;
    } cases[] = {
        {"", "New Message", false, false, false},
        {"?reply=5", "Reply", true, false, false},
        {"?reply=5&replyall=1", "Reply All", true, false, true},
        {"?reply=5&reply_all=1", "Reply All", true, false, true},
        {"?reply=5&replyall=true", "Reply", true, false, false},
        {"?forward=7&reply=5", "Forward", true, true, false},
        {"?replyall=1", "New Message", false, false, true},
    };
    for (const auto& c : cases) {
        auto r = request("GET", "/compose" + c.query);
        auto w = call(&ComposeHandler::Page, r);
        ASSERT_EQ(w.status(), 200) << c.query << w.body();
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        // The text is matched from the opening tag to the closing one, so a "Reply All" page
        // cannot pass for "Reply".
        EXPECT_TRUE(has(w.body(), "<title>" + c.title + " — Quorvane</title>")) << c.query;
        // The flags are looked for as the page's script receives them, so the title and the script
        // data are checked separately.
        EXPECT_TRUE(has(w.body(), std::string("isReply: ") + (c.isReply ? "true" : "false"))) << c.query;
        EXPECT_TRUE(has(w.body(), std::string("isForward: ") + (c.isForward ? "true" : "false"))) << c.query;
        EXPECT_TRUE(has(w.body(), std::string("replyAll: ") + (c.replyAll ? "true" : "false"))) << c.query;
    }
}

TEST_F(ComposeTest, PageWithoutAccountRedirectsToLogin) {
    // Made directly instead of through request(), because that helper would sign a caller in.
    auto r = http::Request::make("GET", "/compose");
    auto w = call(&ComposeHandler::Page, r);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.header().get("Location"), "/login");
}

TEST_F(ComposeTest, PageEscapesReflectedValuesForTheirContext) {
    // "</script>", quotes and U+2028 in the body prefill (script) and the subject (attribute).
    auto r =
        request("GET",
                "/compose?subject=%22%3E%3Cimg%20src%3Dx%3E&body=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E"
                "%E2%80%A8x%26y");
    auto w = call(&ComposeHandler::Page, r);
    ASSERT_EQ(w.status(), 200);
    const std::string page(w.body());
    // A raw closing tag inside the string would end the script element early, since HTML parsing
    // finds </script> without regard for JavaScript quotes.
    EXPECT_FALSE(has(page, "<script>alert(1)"));
    // These three bytes are U+2028 in UTF-8. Older JavaScript engines treat that character as a
    // line end, which breaks a string literal, so it must appear as an escape.
    EXPECT_FALSE(has(page, "\xE2\x80\xA8"));
    EXPECT_TRUE(
        has(page, R"(prefillBody: "\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\u2028x\u0026y")"))
        << page.substr(page.find("prefillBody"), 200);
    EXPECT_FALSE(has(page, "\"><img src=x>"));
    // The quote may be written as a numeric or a named entity; both mean the same in an attribute,
    // so either is accepted.
    EXPECT_TRUE(has(page, "value=\"&#34;&gt;&lt;img src=x&gt;\"") ||
                has(page, "value=\"&quot;&gt;&lt;img src=x&gt;\""));
}

TEST_F(ComposeTest, PageShowsTheSignatureOfNewMessagesOnlyAndCleansIt) {
    ASSERT_TRUE(store::GetUserSettings(*db.pool(), kUser).ok());
    // An UPDATE that matches no row still succeeds, so ok() alone does not prove that the
    // signature was stored. The settings row must exist by now, and the check for the bold name
    // below shows that it did.
    ASSERT_TRUE(db.pool()
                    ->exec("UPDATE user_settings SET signature = ? WHERE email = ?",
                           "<b>Alice</b><script>steal()</script><img src=x onerror=steal()>", kUser)
                    .ok());
    auto r = request("GET", "/compose");
    auto w = call(&ComposeHandler::Page, r);
    EXPECT_TRUE(has(w.body(), "<b>Alice</b>"));
    // The same text stands in the script element and in the onerror attribute, so this one check
    // covers both. It also fails if the script tags are removed but their content is left behind
    // as text.
    EXPECT_FALSE(has(w.body(), "steal()"));
    auto reply = request("GET", "/compose?reply=3");
    auto rw = call(&ComposeHandler::Page, reply);
    // A reply must leave out the whole preview element, so its id is looked for rather than the
    // signature's text.
    EXPECT_FALSE(has(rw.body(), "id=\"signature-preview\""));
}

TEST_F(ComposeTest, ForwardPageOffersTheOriginalsFiles) {
    const int64_t id = message(kUser, "with-files");
    // The content is eight bytes long, which is the "size":8 expected in the page below.
    auto att = store::InsertAttachment(*db.pool(), kUser, id, "report.pdf", "application/pdf", "", "%PDF-1.4");
    ASSERT_TRUE(att.ok());
    auto r = request("GET", "/compose?forward=" + std::to_string(id));
    auto w = call(&ComposeHandler::Page, r);
    EXPECT_TRUE(has(w.body(), "forwardAttachments: [{\"id\":" + std::to_string(*att) +
                                  ",\"filename\":\"report.pdf\",\"content_type\":\"application/pdf\",\"size\":8}]"))
        << w.body();
    // Another account's message offers nothing.
    auto other = request("GET", "/compose?forward=" + std::to_string(id), kOther);
    EXPECT_TRUE(has(call(&ComposeHandler::Page, other).body(), "forwardAttachments: []"));
}

// ---- Mailto -------------------------------------------------------------------------------

TEST(ComposeMailto, ParsesAddressesKeysAndEscapes) {
    // The rows show what is strict and what is not. The scheme may be in capitals, carry slashes
    // or be absent, but parameter keys are case-sensitive, so "Subject" is ignored. A "to"
    // parameter is added after the addresses of the path, and when a key is repeated the last
    // value wins, even an empty one.
    struct Case {
        std::string in;
        // Escapes are decoded after splitting. A plus in a parameter reads as a space, so
        // "line+one" gives "line one", while %2B in the path gives a real plus. A broken escape
        // such as %zz empties a parameter value, but in the path that address is kept as written.
        MailtoPrefill want;
    } cases[] = {
        {"", {}},
        {"mailto:a@x.org, b%40y.org?cc=c@z.org&subject=Hello%20World&to=d@w.org",
         {"a@x.org, b@y.org, d@w.org", "c@z.org", "", "Hello World", ""}},
        {"MAILTO://a@x.org?Subject=Ignored&body=line+one", {"a@x.org", "", "", "", "line one"}},
        {"a@x.org?subject=one&subject=", {"a@x.org", "", "", "", ""}},
        {"mailto:first%2Bsub@x.org?bad=%zz&cc=%zz&bcc=b@x.org", {"first+sub@x.org", "", "b@x.org", "", ""}},
        {"  mailto:bad%zz@x.org ,, ok@x.org ", {"bad%zz@x.org, ok@x.org", "", "", "", ""}},
        {":x@y.org", {":x@y.org", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        MailtoPrefill got = parseMailtoURL(c.in);
        EXPECT_EQ(got.to, c.want.to) << c.in;
        EXPECT_EQ(got.cc, c.want.cc) << c.in;
        EXPECT_EQ(got.bcc, c.want.bcc) << c.in;
        EXPECT_EQ(got.subject, c.want.subject) << c.in;
        EXPECT_EQ(got.body, c.want.body) << c.in;
    }
}

// The mailto value is encoded twice: %2520 becomes %20 when the query is decoded and a space when
// the mailto text is parsed. The direct subject then replaces the one from the mailto text, while
// cc, which has no direct parameter, keeps the mailto value.
TEST(ComposeMailto, DirectParametersReplaceTheMailtoValues) {
    auto r = http::Request::make(
        "GET",
        "/compose?mailto=mailto%3Aa%40x.org%3Fsubject%3DFrom%2520mailto%26cc%3Dc%40x.org&subject=Direct&to=me%2Bsub%40x.org");
    MailtoPrefill p = parseMailtoPrefill(r.query());
    EXPECT_EQ(p.subject, "Direct");
    EXPECT_EQ(p.cc, "c@x.org");
    // The query was decoded once already; a plus then reads as a space.
    EXPECT_EQ(p.to, "me sub@x.org");
}

TEST(ComposeSplit, TrimsAndDropsEmptyPieces) {
    EXPECT_EQ(splitAndTrim(""), std::vector<std::string>{});
    // Tabs, carriage returns and line feeds count as space around a piece, so pieces made of
    // nothing else are dropped.
    EXPECT_EQ(splitAndTrim(" ,\t, a@x.org ,\r\n,"), std::vector<std::string>{"a@x.org"});
    // Commas are the sole separator. Quotes do not protect a comma, so a quoted "Doe, J" is cut in
    // two, and a semicolon stays inside its piece.
    EXPECT_EQ(splitAndTrim("\"Doe, J\" <j@x.org>;k@x.org"),
              (std::vector<std::string>{"\"Doe", "J\" <j@x.org>;k@x.org"}));
}

// ---- Sending ------------------------------------------------------------------------------

TEST_F(ComposeTest, SendSubmitsWithTheAccountsCredentialsAndKeepsACopy) {
    // The empty piece between the two commas must vanish, leaving two recipients, and the unknown
    // key with a number as its value must not make the request invalid.
    auto r = jsonRequest("/api/compose", {{"to", " dan@x.org, , erin@y.org "},
                                          {"cc", "carl@x.org"},
                                          {"bcc", "hidden@x.org"},
                                          {"subject", "Plans"},
                                          {"body", "See you"},
                                          {"html", "<p>See you</p>"},
                                          {"unknown", 1}});
    auto w = call(&ComposeHandler::Send, r);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"success\":true}\n");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0];
    EXPECT_EQ(m.From, kUser);
    EXPECT_EQ(m.To, (std::vector<std::string>{"dan@x.org", "erin@y.org"}));
    EXPECT_EQ(m.Cc, std::vector<std::string>{"carl@x.org"});
    EXPECT_EQ(m.Bcc, std::vector<std::string>{"hidden@x.org"});
    EXPECT_EQ(m.Username, kUser);
    // SetUp stored this password sealed, so seeing it in the clear here proves that the handler
    // opened it with the configured key before submitting.
    EXPECT_EQ(m.Password, "secret");
    ASSERT_EQ(appended.size(), 1u);
    // The raw part is the text returned by the recording send, which shows that the copy holds
    // what was submitted and is not built a second time.
    EXPECT_EQ(appended[0], std::string(kUser) + "|secret|RAW-BYTES");
    // The To recipients joined the address book, Cc and Bcc did not; a second send is quiet.
    auto rows = db.pool()->query("SELECT contact_email FROM contacts WHERE email = ? ORDER BY contact_email", kUser);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> contacts;
    ASSERT_TRUE(rows->each([&](const sql::Rows& row) {
                        std::string s;
                        if (Status st = row.scan(s); !st) return st;
                        contacts.push_back(s);
                        return Status::Ok();
                    })
                    .ok());
    EXPECT_EQ(contacts, (std::vector<std::string>{"dan@x.org", "erin@y.org"}));
    // This recipient is already a contact, so the send must cope with an existing row. It also
    // shows that a message without any body text is accepted.
    auto again = jsonRequest("/api/compose", {{"to", "dan@x.org"}, {"subject", "Again"}});
    EXPECT_EQ(call(&ComposeHandler::Send, again).status(), 200);
}

// The Sent copy runs on the task group; when the group refuses it, it is made on the request's
// thread (full) or logged as not made (stopping), never lost without a word.
TEST_F(ComposeTest, TheSentCopyGoesToTheTaskGroupAndARefusalIsNeverSilent) {
    // Group is the state the task group is in when Send runs, and Where is the outcome expected
    // from it. One table row pairs the two.
    enum class Group { None, Free, Full, Stopping };
    enum class Where { RequestThread, GroupThread, NotMade };
    const struct Case {
        const char* name;
        Group group;
        Where where;
    } cases[] = {
        {"no group", Group::None, Where::RequestThread},
        {"free group", Group::Free, Where::GroupThread},
        {"full group", Group::Full, Where::RequestThread},
        {"stopping group", Group::Stopping, Where::NotMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The fixture's lists live through the whole loop, so the copy of the previous row has
            // to be removed before this row is counted.
            std::lock_guard lk(mu);
            appended.clear();
            appendedOn.clear();
        }
        tasks =
            c.group == Group::None ? nullptr : std::make_shared<util::TaskGroup>(util::TaskGroupOptions{1, 1, "test"});
        // The blocked task below captures these by reference. They must outlive it, which the join
        // at the end of the loop body ensures.
        std::mutex gateMu;
        std::condition_variable gateCv;
        bool open = false;
        // The flag lives in this block although a task on another thread writes it. That is fine
        // because the task touches it once, and the loop below does not let the block end before
        // that write is seen.
        if (c.group == Group::Full) {
            // One task holds the only worker and one waits: the queue is full.
            std::atomic<bool> holding{false};
            ASSERT_TRUE(tasks->trySubmit([&](std::stop_token) {
                holding = true;
                std::unique_lock lk(gateMu);
                gateCv.wait(lk, [&] { return open; });
            }));
            while (!holding) std::this_thread::yield();
            // Must come after the wait for holding. Until the worker has taken the first task,
            // that task still fills the single queue place, and this submission could be refused.
            ASSERT_TRUE(tasks->trySubmit([](std::stop_token) {}));
        }
        // Stopped before the request is made, so the group turns the copy away when the handler
        // offers it.
        if (c.group == Group::Stopping) tasks->stop();
        qv::testing::LogCapture log;
        auto r = jsonRequest("/api/compose", {{"to", "dan@x.org"}, {"subject", "Copy"}});
        http::ResponseWriter w;
        // Created after tasks is set, since the handler takes its group at construction. The steps
        // of call() are written out here so that the reply can be checked before the background
        // work is waited for.
        auto h = handler();
        bindMethod(h, &ComposeHandler::Send)(r, w);
        EXPECT_EQ(w.status(), 200) << w.body() << "the message went out whatever became of the copy";
        // In the full case the gate is still closed at this point. The wait therefore has to cover
        // the handler's own work and not the whole group, or it would never return.
        h->waitBackground();
        {
            std::lock_guard lk(mu);
            if (c.where == Where::NotMade) {
                EXPECT_TRUE(appended.empty());
            } else {
                ASSERT_EQ(appended.size(), 1u);
                EXPECT_EQ(appended[0], std::string(kUser) + "|secret|RAW-BYTES");
                // Compares two truth values, so it checks both directions: the copy was made on
                // this thread if that was expected, and on another thread if it was not.
                EXPECT_EQ(appendedOn[0] == std::this_thread::get_id(), c.where == Where::RequestThread);
            }
        }
        // Also compared both ways: the line must be logged when no copy was made and must not be
        // logged in the other three cases.
        EXPECT_EQ(log.has(std::string("[compose] ") + kUser + ": failed to append to Sent: server stopping"),
                  c.where == Where::NotMade)
            << log.text();
        if (tasks) {
            {
                // The gate has to open before join, because the blocked task in the full group
                // would otherwise never finish. For the free and stopping groups nobody waits and
                // this does nothing.
                std::lock_guard lk(gateMu);
                open = true;
            }
            gateCv.notify_all();
            tasks->join();
        }
    }
    // Drops the last row's group, which has already been joined, so the fixture ends without one.
    tasks = nullptr;
}

TEST_F(ComposeTest, SendRefusalsLeaveNothingBehind) {
    // A Cc alone is not enough to send. A control character inside an address is named as such,
    // while one around an empty piece is trimmed away first. Bodies of an undeclared type are read
    // as JSON, so an array sent as text/plain is simply an invalid request. The multipart row
    // lacks its closing boundary and is reported as damaged in transit.
    struct Case {
        std::string contentType, body;
        int status;
        std::string message;
    } cases[] = {
        {"application/json", R"({"cc":"c@x.org","subject":"only cc"})", 400, "No recipients"},
        {"application/json", R"({"to":" , "})", 400, "No recipients"},
        // The list is split and trimmed first: tabs around nothing leave no recipient.
        {"application/json", R"({"to":" , \t "})", 400, "No recipients"},
        {"application/json", R"({"to":"a\tb@x.org"})", 400,
         "Invalid recipient in to: control characters are not allowed"},
        {"application/json", "", 400, "invalid request"},
        {"application/json", "{not json", 400, "invalid request"},
        {"application/json", R"({"to":["a@x.org"]})", 400, "invalid request"},
        {"text/plain", "[]", 400, "invalid request"},
        {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nx", 400,
         "attachment data did not arrive intact — please retry (transport error, not a size limit)"},
    };
    for (const auto& c : cases) {
        auto r = request("POST", "/api/compose");
        r.headers.set("Content-Type", c.contentType);
        // The body is set as raw text because the helpers would produce well-formed JSON or
        // multipart, and several rows depend on malformed input.
        r.body = http::Body::fromString(c.body);
        auto w = call(&ComposeHandler::Send, r);
        EXPECT_EQ(w.status(), c.status) << c.body;
        EXPECT_EQ(json::parse(w.body(), nullptr, false).value("error", ""), c.message) << c.body;
    }
    EXPECT_TRUE(sent.empty());
    // A failed read turns into -1, so it cannot be mistaken for an empty table.
    EXPECT_EQ(db.pool()->queryRow("SELECT COUNT(*) FROM contacts")->int64(0).value_or(-1), 0);
}

TEST_F(ComposeTest, SendReportsSmtpFailureAndStoresNothing) {
    smtpError = "smtp RCPT TO nobody@x.org failed: 550 no such user";
    auto r = jsonRequest("/api/compose", {{"to", "nobody@x.org"}});
    qv::testing::LogCapture log;
    auto w = call(&ComposeHandler::Send, r);
    // The relay's refusal is a bad gateway in plain words; its own text goes to the log.
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(json::parse(w.body()).value("error", ""),
              "Failed to send: the mail server did not accept the message. Nothing was sent.");
    EXPECT_EQ(
        log.count("[compose] alice@example.test: send failed: smtp RCPT TO nobody@x.org failed: 550 no such user"), 1u);
    // Only the copy and the contacts are checked to be empty. The recording send keeps a message
    // before it fails, so sent has one entry here.
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(db.pool()->queryRow("SELECT COUNT(*) FROM contacts")->int64(0).value_or(-1), 0);
}

TEST_F(ComposeTest, SendNeedsTheSendDelegationAndAnAccount) {
    auto r = jsonRequest("/api/compose", {{"to", "a@x.org"}});
    // Replaces the caller set by the helper: kUser now acts for kOther. Reading is granted and
    // sending is not, so the request must be refused.
    auth::setCaller(r, kOther, kUser, false);
    auth::setDelegation(r, {kOther, kUser, {"read"}});
    auto w = call(&ComposeHandler::Send, r);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "{\"error\":\"delegation does not grant permission: send\"}");

    auto granted = jsonRequest("/api/compose", {{"to", "a@x.org"}});
    auth::setCaller(granted, kOther, kUser, false);
    auth::setDelegation(granted, {kOther, kUser, {"read", "send"}});
    // Asserted rather than expected, because back() on an empty list in the next line would be
    // undefined.
    ASSERT_EQ(call(&ComposeHandler::Send, granted).status(), 200);
    // The sender is the account acted for, not the person who is signed in.
    EXPECT_EQ(sent.back().From, kOther);

    auto ghost = jsonRequest("/api/compose", {{"to", "a@x.org"}});
    // This account has a caller but no row in the store, so there is no password to send with. The
    // reply is a server error, not a refusal.
    auth::setCaller(ghost, "ghost@example.test", "ghost@example.test", false);
    auto gw = call(&ComposeHandler::Send, ghost);
    EXPECT_EQ(gw.status(), 500);
    EXPECT_EQ(json::parse(gw.body()).value("error", ""), "User not found");
}

TEST_F(ComposeTest, MultipartTakesFilesAndPrefersFormFieldsOverTheQuery) {
    // "to" is given in both places and the form must win; "subject" is given in the query alone
    // and must still be used.
    auto r = formRequest("/api/compose?to=query@x.org&subject=from-query",
                         {{"to", "form@x.org"},
                          {"files", "hello", "../../etc/notes.txt", "text/plain"},
                          {"other", "\x01\x02", "blob.bin", ""}});
    auto w = call(&ComposeHandler::Send, r);
    ASSERT_EQ(w.status(), 200) << w.body();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].To, std::vector<std::string>{"form@x.org"});
    EXPECT_EQ(sent[0].Subject, "from-query");
    ASSERT_EQ(sent[0].Attachments.size(), 2u);
    // The directories in the client's filename are dropped, so "../../etc/notes.txt" is sent as
    // "notes.txt".
    EXPECT_EQ(sent[0].Attachments[0].Filename, "notes.txt");
    EXPECT_EQ(sent[0].Attachments[0].ContentType, "text/plain");
    EXPECT_EQ(*mail::outbox::readContent(sent[0].Attachments[0].Content), "hello");
    // The second file came under the field name "other" and without a type. It shows that a file
    // part is attached whatever its field is called, and that a missing type gets this default.
    EXPECT_EQ(sent[0].Attachments[1].ContentType, "application/octet-stream");
    // An upload has no Content-ID; that is reserved for quoted images that the HTML refers to.
    EXPECT_TRUE(sent[0].Attachments[1].ContentID.empty());
}

TEST_F(ComposeTest, FileOfExactlyFiftyMebibytesPassesOneByteMoreIsRefusedByName) {
    // The limit is inclusive. The same string is used for both halves and grows by one byte in
    // between, so the two requests lie exactly on either side of it.
    std::string big(kComposeMaxFileBytes, 'a');
    {
        auto r =
            formRequest("/api/compose", {{"to", "a@x.org"}, {"files", big, "exact.bin", "application/octet-stream"}});
        auto w = call(&ComposeHandler::Send, r);
        ASSERT_EQ(w.status(), 200) << w.body();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(mail::outbox::readContent(sent[0].Attachments.at(0).Content)->size(), kComposeMaxFileBytes);
    }
    // Without this the message accepted above would still be listed, and the final check that
    // nothing was sent would fail.
    sent.clear();
    big.push_back('b');
    auto r = formRequest("/api/compose", {{"to", "a@x.org"}, {"files", big, "over.bin", "application/octet-stream"}});
    auto w = call(&ComposeHandler::Send, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json::parse(w.body()).value("error", ""), "file too large (max 50MB): over.bin");
    EXPECT_TRUE(sent.empty());
}

TEST_F(ComposeTest, OversizedBodiesAreAnsweredOnce413) {
    // JSON over 25 MiB: the single reply of the JSON reader.
    auto r = request("POST", "/api/compose");
    r.headers.set("Content-Type", "application/json");
    // The filler alone is as long as the limit, so the JSON around it pushes the body over.
    r.body = http::Body::fromString("{\"to\":\"a@x.org\",\"body\":\"" + std::string(kComposeJSONLimit, 'x') + "\"}");
    auto w = call(&ComposeHandler::Send, r);
    EXPECT_EQ(w.status(), 413);
    // The whole body is compared, so a second error written after the first would be noticed.
    EXPECT_EQ(w.body(), "{\"error\":\"request body too large\"}\n");
    // Any request over the route's total cap, however it is split into files.
    auto many = request("POST", "/api/compose");
    many.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
    // The filler is not valid multipart, yet the reply is 413 and not a parse error, so the size
    // must be checked before the form is read.
    many.body = http::Body::fromString(std::string(kComposeMaxRequestBytes + 1, 'x'));
    EXPECT_EQ(call(&ComposeHandler::Send, many).status(), 413);
    auto sched = request("POST", "/api/compose/schedule");
    sched.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
    sched.body = http::Body::fromString(std::string(kComposeMaxRequestBytes + 1, 'x'));
    EXPECT_EQ(call(&ComposeHandler::Schedule, sched).status(), 413);
    EXPECT_TRUE(sent.empty());
    // Too many text bytes in a form: the parser's size limit.
    auto text =
        formRequest("/api/compose", {{"to", "a@x.org"}, {"html", std::string(kComposeMultipartMemory + 1, 'h')}});
    auto tw = call(&ComposeHandler::Send, text);
    // This body is below the route's cap and fails later, in the form parser, which is why the
    // status is 400 and not 413.
    EXPECT_EQ(tw.status(), 400);
    EXPECT_EQ(json::parse(tw.body()).value("error", ""), "attachment upload failed (max 64MB)");
    // Too many parts, however small: the count is what the answer names.
    std::vector<Part> parts{{"to", "a@x.org"}};
    // With the recipient field this makes 10001 parts against a maximum of 1000. The files hold
    // one byte each, so the body stays far below the size limits and the count is what trips.
    for (int i = 0; i < 10000; ++i) parts.push_back({"files", "x", "f" + std::to_string(i) + ".txt", "text/plain"});
    auto crowd = formRequest("/api/compose", parts);
    auto cw = call(&ComposeHandler::Send, crowd);
    EXPECT_EQ(cw.status(), 400);
    EXPECT_EQ(json::parse(cw.body()).value("error", ""), "too many parts in the upload (max 1000 files and fields)");
    EXPECT_TRUE(sent.empty());
}

TEST_F(ComposeTest, RouteOptionsRaiseTheBodyCapOfSendingAndSchedulingOnly) {
    auto rows = mailRoutes({.compose = handler()});
    for (const auto& row : rows) {
        if (row.pattern == "/api/compose" || row.pattern == "/api/compose/schedule") {
            EXPECT_EQ(row.options.maxBodyBytes, kComposeMaxRequestBytes) << row.pattern;
        } else {
            // Zero is the value of a row that sets no cap of its own.
            EXPECT_EQ(row.options.maxBodyBytes, 0u) << row.pattern;
        }
    }
}

TEST_F(ComposeTest, HeaderValuesCannotCarryNewHeaders) {
    auto r = jsonRequest("/api/compose",
                         {{"to", "a@x.org"}, {"subject", "Hi\r\nBcc: evil@x.org\r\nX-Evil: 1"}, {"body", "b"}});
    ASSERT_EQ(call(&ComposeHandler::Send, r).status(), 200);
    auto text = mail::outbox::buildMessage(sent.at(0));
    ASSERT_TRUE(text.ok());
    // Cuts the message at the empty line that ends the headers. Adding 2 keeps the CRLF of the
    // last header and leaves the body out, so text in the body cannot affect the checks.
    const std::string headers = text->substr(0, text->find("\r\n\r\n") + 2);
    EXPECT_FALSE(has(headers, "\r\nBcc:"));
    EXPECT_FALSE(has(headers, "\r\nX-Evil:"));
    // The line breaks are removed and the rest is joined on, so the injected lines end up as
    // harmless-looking words inside the one Subject value.
    EXPECT_TRUE(has(headers, "Subject: HiBcc: evil@x.org"));
}

// ---- Quoted images ------------------------------------------------------------------------

TEST_F(ComposeTest, AQuotedImageQuotedTwiceBecomesOneInlinePart) {
    const int64_t msg = message(kUser, "pic");
    // The content type is stored empty, yet the inline part below must come out as image/png.
    auto att = store::InsertAttachment(*db.pool(), kUser, msg, "chart.png", "", "chart@x", "PNGDATA");
    ASSERT_TRUE(att.ok());
    const std::string a = std::to_string(*att);
    auto r = formRequest("/api/compose", {{"to", "a@x.org"},
                                          {"html", "<img src=\"/api/attachments/" + a +
                                                       "\"><p>again</p>"
                                                       "<img src=\"https://mail.example/api/attachments/" +
                                                       a + "\">"},
                                          {"files", "forwarded file", "notes.txt", "text/plain"}});
    ASSERT_EQ(call(&ComposeHandler::Send, r).status(), 200);
    const auto& m = sent.at(0);
    // The identifier is built from the attachment's id and the fixed nowNanos value, which is what
    // lets the test write it down in advance.
    const std::string cid = "quorvane-quote-" + a + "-1234567";
    EXPECT_EQ(m.BodyHTML, "<img src=\"cid:" + cid + "\"><p>again</p><img src=\"https://mail.examplecid:" + cid + "\">");
    // Three parts could be expected from one upload and two references; the repeated image is
    // attached once, and both references share its identifier.
    ASSERT_EQ(m.Attachments.size(), 2u);
    EXPECT_EQ(m.Attachments[0].Filename, "notes.txt");  // uploads first, then quoted images
    EXPECT_EQ(m.Attachments[1].Filename, "chart.png");
    EXPECT_EQ(m.Attachments[1].ContentType, "image/png");
    EXPECT_EQ(m.Attachments[1].ContentID, cid);
    EXPECT_EQ(*mail::outbox::readContent(m.Attachments[1].Content), "PNGDATA");
    auto text = mail::outbox::buildMessage(m);
    ASSERT_TRUE(text.ok());
    // The built message is searched as well, since a duplicate could also arise when the parts are
    // written out.
    EXPECT_EQ(countOf(*text, "Content-ID: <" + cid + ">"), 1u);
}

TEST_F(ComposeTest, AnotherAccountsImageLeavesTheHTMLAsItIsAndIsLogged) {
    const int64_t mine = message(kUser, "mine");
    const int64_t theirs = message(kOther, "theirs");
    auto ok = store::InsertAttachment(*db.pool(), kUser, mine, "a.png", "image/png", "a@x", "A");
    auto foreign = store::InsertAttachment(*db.pool(), kOther, theirs, "b.png", "image/png", "b@x", "B");
    ASSERT_TRUE(ok.ok() && foreign.ok());
    // One image belongs to the sender, one to the other account, and the link at the end has the
    // attachment path but no id. The last must not be taken for a reference.
    const std::string html = "<img src=\"/api/attachments/" + std::to_string(*ok) + "\"><img src=\"/api/attachments/" +
                             std::to_string(*foreign) + "\"><a href=\"/api/attachments/\">x</a>";
    qv::testing::LogCapture log;
    auto r = jsonRequest("/api/compose", {{"to", "a@x.org"}, {"html", html}});
    ASSERT_EQ(call(&ComposeHandler::Send, r).status(), 200);
    // Embedding is all or nothing: one image that cannot be loaded leaves even the sender's own
    // image as a plain reference, and the message is still sent.
    EXPECT_EQ(sent.at(0).BodyHTML, html);
    EXPECT_TRUE(sent.at(0).Attachments.empty());
    EXPECT_EQ(log.matching("[compose] " + std::string(kUser) + ": reembed attachment images: attachment " +
                           std::to_string(*foreign) + " not loadable")
                  .size(),
              1u);
}

// ---- Scheduling ---------------------------------------------------------------------------

TEST_F(ComposeTest, ScheduleAnswersTheDueTimeInTheClientsOffset) {
    // The client's offset is kept and fractions of a second are cut, while +00:00 is written as Z.
    // 09:00 at +02:00 is 07:00 UTC, seven hours after the fixture's clock, so it is accepted. A
    // time equal to the clock is refused: it must be strictly later. A date with a space and no
    // offset is a format error.
    struct Case {
        std::string at;
        int status;
        std::string reply;  // scheduled_at, or the error
    } cases[] = {
        {"2030-01-01T09:00:00.250+02:00", 200, "2030-01-01T09:00:00+02:00"},
        {"2030-06-30T23:59:59-09:30", 200, "2030-06-30T23:59:59-09:30"},
        {"2030-01-02T00:00:00+00:00", 200, "2030-01-02T00:00:00Z"},
        {"2030-01-02T00:00:00.5Z", 200, "2030-01-02T00:00:00Z"},
        {"2030-01-01 09:00", 400, "Invalid schedule time format. Use ISO 8601."},
        {"", 400, "Invalid schedule time format. Use ISO 8601."},
        {"2029-12-31T23:59:59Z", 400, "Schedule time must be in the future"},
        {"2030-01-01T00:00:00Z", 400, "Schedule time must be in the future"},
    };
    for (const auto& c : cases) {
        auto r = jsonRequest("/api/compose/schedule", {{"to", "a@x.org"}, {"subject", "s"}, {"schedule_at", c.at}});
        auto w = call(&ComposeHandler::Schedule, r);
        ASSERT_EQ(w.status(), c.status) << c.at << w.body();
        auto j = json::parse(w.body());
        if (c.status == 200) {
            EXPECT_EQ(j.value("scheduled_at", ""), c.reply) << c.at;
            EXPECT_TRUE(j.value("success", false));
            EXPECT_TRUE(j["id"].is_number_integer());
            // The reply is compared as text to fix the key order and the final newline, which the
            // parsed checks above cannot see.
            EXPECT_EQ(w.body(), "{\"id\":" + std::to_string(j["id"].get<int64_t>()) + ",\"scheduled_at\":\"" + c.reply +
                                    "\",\"success\":true}\n");
        } else {
            EXPECT_EQ(j.value("error", ""), c.reply) << c.at;
        }
    }
}

TEST_F(ComposeTest, ScheduleChecksTimeBeforeRecipientsAndStoresWhatWasSent) {
    // This request has two faults, a past time and no "to" recipient. The time is the one
    // reported, which fixes the order of the checks.
    auto both = jsonRequest("/api/compose/schedule", {{"cc", "c@x.org"}, {"schedule_at", "2020-01-01T00:00:00Z"}});
    EXPECT_EQ(json::parse(call(&ComposeHandler::Schedule, both).body()).value("error", ""),
              "Schedule time must be in the future");
    auto noTo = jsonRequest("/api/compose/schedule", {{"cc", "c@x.org"}, {"schedule_at", "2031-01-01T00:00:00Z"}});
    EXPECT_EQ(json::parse(call(&ComposeHandler::Schedule, noTo).body()).value("error", ""), "No recipients");
    // There is no time in this request either, so the answer shows that a value of the wrong type
    // is rejected before the time is looked at.
    auto bad = jsonRequest("/api/compose/schedule", {{"to", 5}});
    EXPECT_EQ(json::parse(call(&ComposeHandler::Schedule, bad).body()).value("error", ""), "Invalid request");

    // JSON: no attachments, empty Cc and Bcc stored as null, the HTML as sent.
    auto r = jsonRequest("/api/compose/schedule", {{"to", "a@x.org, b@x.org"},
                                                   {"subject", "Later"},
                                                   {"html", "<img src=\"/api/attachments/9\">"},
                                                   {"schedule_at", "2030-01-01T09:00:00Z"}});
    ASSERT_EQ(call(&ComposeHandler::Schedule, r).status(), 200);
    auto list = request("GET", "/api/compose/scheduled");
    auto lw = call(&ComposeHandler::ListScheduled, list);
    ASSERT_EQ(lw.status(), 200);
    auto rows = json::parse(lw.body());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["to"], json::array({"a@x.org", "b@x.org"}));
    EXPECT_TRUE(rows[0]["cc"].is_null());
    EXPECT_TRUE(rows[0]["bcc"].is_null());
    EXPECT_FALSE(rows[0].contains("attachments_json"));
    // The reference to an attachment is stored as it came; scheduling does not turn it into an
    // inline image.
    EXPECT_EQ(rows[0]["body_html"], "<img src=\"/api/attachments/9\">");
    EXPECT_EQ(rows[0]["status"], "pending");
    // An unsent message has a zero time marked as not valid rather than a null, and clients have
    // to read the Valid field.
    EXPECT_EQ(rows[0]["sent_at"], json({{"Time", "0001-01-01T00:00:00Z"}, {"Valid", false}}));
    // Scheduling on its own neither submits the message nor adds its recipients to the contacts.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(db.pool()->queryRow("SELECT COUNT(*) FROM contacts")->int64(0).value_or(-1), 0);
}

TEST_F(ComposeTest, MultipartScheduleKeepsFilesAsBase64AndNeedsATime) {
    // Without the field the time is empty, so it fails as a format error and not as a missing
    // value.
    auto missing = formRequest("/api/compose/schedule", {{"to", "a@x.org"}});
    EXPECT_EQ(json::parse(call(&ComposeHandler::Schedule, missing).body()).value("error", ""),
              "Invalid schedule time format. Use ISO 8601.");
    auto r =
        formRequest("/api/compose/schedule?schedule_at=2031-01-01T00:00:00Z",
                    {{"to", "a@x.org"}, {"files", "hello", "a.txt", "text/plain"}, {"files", "", "empty.bin", ""}});
    auto w = call(&ComposeHandler::Schedule, r);
    ASSERT_EQ(w.status(), 200) << w.body();
    // Read from the store because the listing endpoint leaves the attachment data out.
    auto rows = store::GetScheduledEmails(*db.pool(), kUser);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    auto atts = store::ParseScheduledAttachments((*rows)[0].AttachmentsJSON);
    ASSERT_TRUE(atts.ok());
    ASSERT_EQ(atts->size(), 2u);
    EXPECT_EQ((*atts)[0].Filename, "a.txt");
    EXPECT_EQ((*atts)[0].ContentType, "text/plain");
    // Five bytes of "hello" become eight Base64 characters, the last of them padding.
    EXPECT_EQ((*atts)[0].DataB64, "aGVsbG8=");
    EXPECT_EQ((*atts)[1].ContentType, "application/octet-stream");
    // The empty file is kept as an attachment with empty data and is not dropped.
    EXPECT_EQ((*atts)[1].DataB64, "");
}

TEST_F(ComposeTest, OutboxListsReschedulesAndCancels) {
    auto empty = request("GET", "/api/compose/scheduled");
    // An empty outbox is answered with null, not with an empty array.
    EXPECT_EQ(call(&ComposeHandler::ListScheduled, empty).body(), "null\n");

    // The due time, 1893459600, is 3600 seconds after the fixture's clock, so the entries are
    // still in the future. Creating them through the store lets the test mark them failed or sent
    // without a real delivery.
    auto make = [&](const std::string& subject) {
        auto id = store::CreateScheduledEmail(*db.pool(), kUser, std::vector<std::string>{"a@x.org"}, std::nullopt,
                                              std::nullopt, subject, "text", "", unixSeconds(1893459600), "");
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : 0;
    };
    const int64_t pending = make("pending"), failed = make("failed"), done = make("done");
    ASSERT_TRUE(store::MarkScheduledFailed(*db.pool(), failed, "smtp DATA failed: 554 rejected").ok());
    ASSERT_TRUE(store::MarkScheduledSent(*db.pool(), done).ok());

    auto reschedule = [&](int64_t id, const std::string& at, const std::string& who = kUser) {
        auto r = jsonRequest("/api/compose/scheduled/reschedule", {{"id", id}, {"schedule_at", at}});
        // The JSON helper signs in kUser, so the caller is replaced here for the attempts made by
        // the other account.
        auth::setCaller(r, who, who, false);
        return call(&ComposeHandler::RescheduleScheduled, r);
    };
    auto cancel = [&](const std::string& id, const std::string& who = kUser) {
        auto r = request("POST", "/api/compose/scheduled/cancel?id=" + id, who);
        return call(&ComposeHandler::CancelScheduled, r);
    };
    auto errorOf = [](const http::ResponseWriter& w) { return json::parse(w.body()).value("error", ""); };

    auto ok = reschedule(pending, "2030-02-01T10:00:00.999+01:00");
    EXPECT_EQ(ok.body(), "{\"scheduled_at\":\"2030-02-01T10:00:00+01:00\",\"success\":true}\n");
    EXPECT_EQ(errorOf(reschedule(pending, "2030-02-01 10:00")), "Invalid schedule time format");
    EXPECT_EQ(errorOf(reschedule(pending, "2029-01-01T00:00:00Z")), "Schedule time must be in the future");
    // Another account gets the same answer as for a sent message, so the reply does not tell it
    // that the entry exists.
    EXPECT_EQ(errorOf(reschedule(pending, "2030-02-01T10:00:00Z", kOther)), "scheduled email not found");
    // A sent message never comes back.
    EXPECT_EQ(errorOf(reschedule(done, "2030-02-01T10:00:00Z")), "scheduled email not found");

    // A failed message cannot be cancelled but can be retried.
    EXPECT_EQ(errorOf(cancel(std::to_string(failed))), "scheduled email not found or cannot be cancelled");
    ASSERT_EQ(reschedule(failed, "2030-03-01T00:00:00Z").status(), 200);
    auto row = db.pool()->queryRow("SELECT status, error FROM scheduled_emails WHERE id = ?", failed);
    ASSERT_TRUE(row.ok());
    // Rescheduling a failed entry has to put it back to pending and clear its error, or the old
    // failure would still be shown beside the new time.
    EXPECT_EQ(*row->text(0), "pending");
    // Null and empty text both count as cleared. If the column cannot be read the fallback "x"
    // makes the check fail.
    EXPECT_TRUE(row->isNull(1) || row->text(1).value_or("x").empty());

    EXPECT_EQ(errorOf(cancel("abc")), "Invalid ID");
    EXPECT_EQ(errorOf(cancel("")), "Invalid ID");
    EXPECT_EQ(errorOf(cancel(std::to_string(pending), kOther)), "scheduled email not found or cannot be cancelled");
    EXPECT_EQ(cancel(std::to_string(pending)).body(), "{\"success\":true}\n");
    // Cancelling works once; the second attempt finds nothing that can be cancelled.
    EXPECT_EQ(errorOf(cancel(std::to_string(pending))), "scheduled email not found or cannot be cancelled");

    auto list = request("GET", "/api/compose/scheduled");
    auto rows = json::parse(call(&ComposeHandler::ListScheduled, list).body());
    // Of the three entries one was cancelled and one sent, and neither is listed. What remains is
    // the failed one that was rescheduled above.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], failed);
}

TEST_F(ComposeTest, CancelIsRefusedOnReadMethodsAndNeedsSend) {
    auto id = store::CreateScheduledEmail(*db.pool(), kUser, std::vector<std::string>{"a@x.org"}, std::nullopt,
                                          std::nullopt, "s", "", "", unixSeconds(1893459600), "");
    ASSERT_TRUE(id.ok());
    // Taken from the route table so that the handler runs with the method rule its row declares,
    // but without the router and its guards.
    auto rows = mailRoutes({.compose = handler()});
    http::Handler cancel;
    for (auto& row : rows)
        if (row.pattern == "/api/compose/scheduled/cancel") cancel = withMethodRule(row);
    // Stops the test if no row has this path. Calling an empty handler would throw and hide the
    // reason.
    ASSERT_TRUE(cancel);
    auto get = request("GET", "/api/compose/scheduled/cancel?id=" + std::to_string(*id));
    http::ResponseWriter w;
    cancel(get, w);
    EXPECT_EQ(w.status(), 405);

    auto delegated = request("POST", "/api/compose/scheduled/cancel?id=" + std::to_string(*id));
    // kOther acts for kUser, who owns the entry, so ownership is in order and the refusal comes
    // from the permission alone.
    auth::setCaller(delegated, kUser, kOther, false);
    auth::setDelegation(delegated, {kUser, kOther, {"read"}});
    http::ResponseWriter dw;
    cancel(delegated, dw);
    EXPECT_EQ(dw.status(), 403);
    // Read once after both refusals: neither the GET nor the delegated POST may have changed the
    // entry.
    EXPECT_EQ(db.pool()->queryRow("SELECT status FROM scheduled_emails WHERE id = ?", *id)->text(0).value_or(""),
              "pending");
}

// As registered, the cancel route sits behind the POST-only guard: every other method is told
// which one it takes.
TEST_F(ComposeTest, CancelAnswersOtherMethodsWithAllowPost) {
    auto id = store::CreateScheduledEmail(*db.pool(), kUser, std::vector<std::string>{"a@x.org"}, std::nullopt,
                                          std::nullopt, "s", "", "", unixSeconds(1893459600), "");
    ASSERT_TRUE(id.ok());
    GuardFactories g;
    // The session and API key guards let everything through, so the 405 and its Allow header can
    // be traced to the one real guard, postOnly.
    g.session = [](http::Handler inner, DelegatedUse) { return inner; };
    g.postOnly = [](http::Handler inner) { return auth::requirePost(std::move(inner)); };
    g.apiKey = [](http::Handler inner) { return inner; };
    http::Router router;
    Status registered =
        registerRoutes(router, testing::unbuiltAnswer404(mailRoutes({.compose = handler()})), g, TestRoutes::Skip);
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        auto r = request(method, "/api/compose/scheduled/cancel?id=" + std::to_string(*id));
        http::ResponseWriter w;
        router.handler()(r, w);
        EXPECT_EQ(w.status(), 405) << method;
        EXPECT_EQ(w.header().get("Allow"), "POST") << method;
    }
    EXPECT_EQ(db.pool()->queryRow("SELECT status FROM scheduled_emails WHERE id = ?", *id)->text(0).value_or(""),
              "pending");
}

TEST_F(ComposeTest, OutboxViewShowsCardsOrTheEmptyState) {
    const http::Handler mailbox = [](http::Request&, http::ResponseWriter& w) { w.write("mailbox"); };
    auto compose = handler();
    auto dispatch = mailboxDispatcher({.OutboxFragment = bindMethod(compose, &ComposeHandler::OutboxFragment).handler(),
                                       .OutboxPage = bindMethod(compose, &ComposeHandler::OutboxPage).handler(),
                                       .MessageDetailFragment = mailbox,
                                       .MessageDetail = mailbox,
                                       .MessageListFragment = mailbox,
                                       .MailboxView = mailbox});
    auto fragment = [&](const std::string& path) {
        auto r = request("GET", path);
        // This header is what htmx sends with its requests. With it the dispatcher picks the
        // fragment, without it the full page, as the last request of this test shows.
        r.headers.set("HX-Request", "true");
        http::ResponseWriter w;
        dispatch(r, w);
        return w;
    };
    auto empty = fragment("/mailbox/alice@example.test/outbox");
    EXPECT_EQ(empty.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(empty.body(), "Outbox is empty"));
    EXPECT_TRUE(has(empty.body(), "0 scheduled"));

    auto id = store::CreateScheduledEmail(*db.pool(), kUser, std::vector<std::string>{"a@x.org", "b@x.org"},
                                          std::nullopt, std::nullopt, "Quarterly <plan>", "First line\nsecond", "",
                                          unixSeconds(1893459600), "");
    ASSERT_TRUE(id.ok());
    // Marked as failed so that the card has an error to show. The subject and the error both
    // contain angle brackets, to check that each is escaped.
    ASSERT_TRUE(store::MarkScheduledFailed(*db.pool(), *id, "smtp DATA failed: 554 <rejected>").ok());
    auto full = fragment("/mailbox/alice@example.test/outbox");
    const std::string body(full.body());
    // A failed entry still counts towards the total shown as scheduled.
    EXPECT_TRUE(has(body, "1 scheduled"));
    EXPECT_TRUE(has(body, "data-scheduled-id=\"" + std::to_string(*id) + "\""));
    EXPECT_TRUE(has(body, "To: a@x.org, b@x.org"));
    EXPECT_TRUE(has(body, ">Failed<"));
    EXPECT_TRUE(has(body, "Quarterly &lt;plan&gt;"));
    EXPECT_TRUE(has(body, "Sends at:"));
    EXPECT_TRUE(has(body, "554 &lt;rejected&gt;"));
    EXPECT_TRUE(has(body, ">Reschedule<"));
    EXPECT_TRUE(has(body, ">Delete<"));

    EXPECT_EQ(fragment("/mailbox/alice@example.test/outbox/extra").body(), "");
    EXPECT_EQ(fragment("/mailbox/alice@example.test/outbox/extra").status(), 200);
    EXPECT_EQ(fragment("/mailbox/alice@example.test/inbox").body(), "mailbox");

    auto page = request("GET", "/mailbox/alice@example.test/outbox");
    http::ResponseWriter pw;
    dispatch(page, pw);
    ASSERT_EQ(pw.status(), 200) << pw.body();
    // The full page must hold both the outbox view and the document around it, which tells it
    // apart from the fragment.
    EXPECT_TRUE(has(pw.body(), "id=\"outbox-view\""));
    EXPECT_TRUE(has(pw.body(), "<!DOCTYPE html>"));
}

}  // namespace
}  // namespace qv::web::compose_tests
