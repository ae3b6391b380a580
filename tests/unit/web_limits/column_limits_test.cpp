// Texts at and past the widths of the MariaDB columns behind chat, calendar and mail-label
// routes: one table of cases, run on the store of this run (SQLite, or MariaDB when registered
// by qv_test_on_mariadb), with the same answers expected on both. A width counts characters,
// so the cases use letters of two and three bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/context.hpp"
#include "config/zone.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/calendar/calendars.hpp"
#include "store/chat/conversations.hpp"
#include "support/test_env.hpp"
#include "unit/store/engine_store.hpp"
#include "util/time.hpp"
#include "web/auth_handlers.hpp"
#include "web/calendar/calendar_handlers.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/contacts_handlers.hpp"
#include "web/mail/filter_handlers.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"
#include "web/push/push_handlers.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::web::column_limits_test {
namespace {

using nlohmann::json;

// Posts JSON bodies straight to the web handlers and checks how they treat text at a column's
// width and one character past it. SetUp puts a user, a calendar and a chat channel into one store
// and builds the handlers on it; request() makes a POST with the caller already set, and
// replying() turns whatever the route returns into a Reply. The table test walks its cases in
// order on that one store, so rows left by earlier cases are still there for later ones. The
// second test looks into the database itself, to see that a long rendered message was kept whole.
constexpr const char* kAdmin = "ada@example.test";

// n copies of a character given as its UTF-8 text.
std::string times(const std::string& ch, size_t n) {
    // The result has n characters but n * ch.size() bytes: 255 of a two-byte letter make 510
    // bytes. With n = 0 it is empty.
    std::string out;
    for (size_t i = 0; i < n; ++i) out += ch;
    return out;
}

// Each test gets a new fixture, so SetUp runs again and the IDs and handlers are its own. A failed
// ASSERT in SetUp ends it there, and GoogleTest then skips the test body, so no test runs with a
// handler left null.
class ColumnLimitsTest : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        // The user comes first, because the calendar and the channel below are created in this
        // user's name.
        ASSERT_TRUE(store::CreateUser(db(), kAdmin, "", "x", true).ok());
        auto shell = ShellTemplates::loadEmbedded();
        ASSERT_TRUE(shell.ok()) << shell.error().message;

        ChatDeps chatDeps;
        chatDeps.store = handle();
        chatDeps.attachmentDir = dir_.path().string();
        chatDeps.bots = std::make_shared<ChatBotDeps>();
        chat_ = std::make_unique<ChatHandler>(std::move(chatDeps));

        CalendarDeps calDeps;
        calDeps.store = handle();
        calDeps.shell = *shell;
        calDeps.shellDeps.store = handle();
        // Both zones are UTC and the clock stands still, so a start time without an offset, such
        // as 2026-03-05T09:00, does not depend on the machine's own settings.
        calDeps.displayZone = &config::UTCZone();
        calDeps.localZone = &config::UTCZone();
        calDeps.clock = std::make_shared<FakeClock>(*parseRFC3339("2026-03-05T10:00:00Z"));
        calendar_ = std::make_unique<CalendarHandler>(std::move(calDeps));

        LabelDeps labelDeps;
        labelDeps.actions.store = handle();
        labelDeps.shell = *shell;
        labels_ = std::make_unique<LabelHandler>(std::move(labelDeps));
        ContactsDeps contactDeps;
        contactDeps.store = handle();
        contactDeps.shell = *shell;
        contactDeps.shellDeps.store = handle();
        contacts_ = std::make_unique<ContactsHandler>(std::move(contactDeps));
        filters_ = std::make_unique<FilterHandler>(FilterDeps{handle(), {}});
        ActionDeps opsDeps;
        opsDeps.store = handle();
        mailboxOps_ = std::make_unique<MailboxOpsHandler>(std::move(opsDeps));
        apiKeys_ = std::make_unique<APIKeyHandler>(handle());
        push_ = std::make_unique<PushHandler>(handle());

        // The IDs are kept because the event cases send a calendar_id and the message cases a
        // conversation_id.
        auto cal = store::CreateCalendar(db(), kAdmin, "Work", "#03a9f4");
        ASSERT_TRUE(cal.ok()) << cal.error().message;
        calendarID_ = *cal;
        auto channel = store::CreateChatChannel(db(), "general", "general", "", false, kAdmin);
        ASSERT_TRUE(channel.ok()) << channel.error().message;
        channelID_ = *channel;
    }

    // No router or guard runs in front of the handlers here, so the caller has to be set on the
    // request by hand. dump() throws on broken UTF-8, so test texts must be built from whole
    // characters, as times() does.
    static http::Request request(const std::string& target, const json& body) {
        http::Request r = http::Request::make("POST", target);
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(body.dump());
        auth::setCaller(r, kAdmin, kAdmin, true);
        return r;
    }
    // Calls a const route through a member pointer, so one helper serves every handler class. The
    // target is just "/", since the route is picked by the pointer and not by a path. A Result
    // that holds an error becomes a 500 with its message, which lets the table compare a failed
    // call by status like any other.
    template <class Handler>
    Reply replying(const Handler& h, Result<Reply> (Handler::*route)(http::Request&) const, const json& body) {
        http::Request r = request("/", body);
        auto reply = (h.*route)(r);
        return reply ? *reply : Reply::jsonError(500, reply.error().message);
    }
    Reply chat(Result<Reply> (ChatHandler::*route)(http::Request&) const, const json& body) {
        return replying(*chat_, route, body);
    }

    // Declared before chat_, and so destroyed after it: the chat handler is given this directory
    // for its attachments and should not outlive it.
    testing::TempDir dir_;
    std::unique_ptr<ChatHandler> chat_;
    std::unique_ptr<CalendarHandler> calendar_;
    std::unique_ptr<LabelHandler> labels_;
    std::unique_ptr<ContactsHandler> contacts_;
    std::unique_ptr<FilterHandler> filters_;
    std::unique_ptr<MailboxOpsHandler> mailboxOps_;
    std::unique_ptr<APIKeyHandler> apiKeys_;
    std::unique_ptr<PushHandler> push_;
    int64_t calendarID_ = 0;
    int64_t channelID_ = 0;
};

// A text that fits must be accepted however many bytes it takes, and one character more must give
// a 400 with the exact message. Where a case tests a refusal, only one of its texts is too long,
// so the expected message can name only that field.
TEST_F(ColumnLimitsTest, EveryTextUpToItsColumnIsStoredAndALongerOneIsRefusedAlikeOnBothEngines) {
    const std::string e = "\xC3\xA9";       // é, two bytes
    const std::string ji = "\xE6\x97\xA5";  // 日, three bytes
    struct Case {
        std::string what;
        // The request is held back in a function so that it is sent inside the loop, in table
        // order and under its own trace, and not while the table is being built.
        std::function<Reply()> call;
        int status;
        std::string error;  // the error text of a refusal
    };
    // Adds the calendar and the start time to the fields of a case, so that the event cases differ
    // only in title and location.
    auto event = [&](const json& fields) {
        json body = fields;
        body["calendar_id"] = calendarID_;
        body["start_at"] = "2026-03-05T09:00";
        return replying(*calendar_, &CalendarHandler::CreateEvent, body);
    };
    // The lambdas capture by reference. That holds because e, ji and event are declared before the
    // table and outlive it.
    const std::vector<Case> cases = {
        {"channel name of 255",
         [&] {
             // 1 + 254 = 255 characters, but 1 + 508 = 509 bytes: a limit counted in bytes would
             // wrongly refuse this name.
             return chat(&ChatHandler::CreateChannel, {{"name", "a" + times(e, 254)}});
         },
         200, ""},
        {"channel name of 256",
         [&] {
             return chat(&ChatHandler::CreateChannel, {{"name", "b" + times(e, 255)}});
         },
         400, "channel name too long (max 255)"},
        {"topic of 512",
         [&] {
             // 512 characters of three bytes are 1,536 bytes, which still fits a width of 512.
             return chat(&ChatHandler::CreateChannel, {{"name", "c"}, {"topic", times(ji, 512)}});
         },
         200, ""},
        {"topic of 513",
         [&] {
             return chat(&ChatHandler::CreateChannel, {{"name", "d"}, {"topic", times(ji, 513)}});
         },
         400, "topic too long (max 512)"},
        {"bot webhook of 513",
         [&] {
             // The scheme, host and slash take 20 characters, and 20 + 493 = 513, one past the
             // limit.
             return chat(&ChatHandler::ChatBotsCreate,
                         {{"name", "Echo"}, {"webhook_url", "https://example.com/" + std::string(493, 'w')}});
         },
         400, "webhook_url too long (max 512)"},
        {"bot's own webhook of 513",
         [&] {
             return chat(&ChatHandler::BotRegister, {{"webhook_url", "https://example.com/" + std::string(493, 'w')}});
         },
         400, "webhook_url too long (max 512)"},
        // 32,000 ampersands render to 160 KB of HTML: beyond a TEXT column's 64 KiB.
        {"message whose HTML passes 64 KiB",
         [&] {
             // Only the answer is checked here. The test after this one sends the same body and
             // measures the stored row.
             return chat(&ChatHandler::Send, {{"conversation_id", channelID_}, {"body_md", std::string(32000, '&')}});
         },
         200, ""},
        {"calendar name of 255",
         [&] {
             return replying(*calendar_, &CalendarHandler::CreateCalendar, {{"name", times(e, 255)}});
         },
         200, ""},
        {"calendar name of 256",
         [&] {
             return replying(*calendar_, &CalendarHandler::CreateCalendar, {{"name", times(e, 256)}});
         },
         400, "Name too long (max 255)"},
        {"event title and location of 512",
         [&] {
             // Both fields stand at their limit in one request: 1,536 bytes of title and 1,024 of
             // location.
             return event({{"title", times(ji, 512)}, {"location", times(e, 512)}});
         },
         200, ""},
        {"event title of 513",
         [&] {
             return event({{"title", times(ji, 513)}});
         },
         400, "Title too long (max 512)"},
        {"event location of 513",
         [&] {
             return event({{"title", "T"}, {"location", times(e, 513)}});
         },
         400, "Location too long (max 512)"},
        {"label name of 255",
         [&] {
             return replying(*labels_, &LabelHandler::Create, {{"name", std::string(255, 'a')}});
         },
         200, ""},
        {"the same label name again (its slug, suffix and all, fits)",
         [&] {
             // Must stay after the case above: the name is only a repeat because that case has
             // already stored it. The second label is expected to be accepted, not refused as a
             // duplicate.
             return replying(*labels_, &LabelHandler::Create, {{"name", std::string(255, 'a')}});
         },
         200, ""},
        {"label name of 255 wide letters",
         [&] {
             return replying(*labels_, &LabelHandler::Create, {{"name", times(e, 255)}});
         },
         200, ""},
        {"label name of 256",
         [&] {
             return replying(*labels_, &LabelHandler::Create, {{"name", times(e, 256)}});
         },
         400, "Name too long (max 255)"},
        {"label colour with alpha",
         [&] {
             // Nine characters where #RRGGBB has seven. This route answers that the colour is
             // invalid, while the contact label route further down reports a length.
             return replying(*labels_, &LabelHandler::Create, {{"name", "A"}, {"color", "#11223344"}});
         },
         400, "Invalid color"},
        {"filter name of 255",
         [&] {
             // Filters and saved searches answer 201 on success where the other routes in the
             // table answer 200, so the status is written out for each case. Empty conditions and
             // actions are accepted.
             return replying(*filters_, &FilterHandler::Create,
                             {{"name", times(e, 255)}, {"conditions", json::array()}, {"actions", json::array()}});
         },
         201, ""},
        {"filter name of 256",
         [&] {
             return replying(*filters_, &FilterHandler::Create,
                             {{"name", times(e, 256)}, {"conditions", json::array()}, {"actions", json::array()}});
         },
         400, "Name too long (max 255)"},
        {"saved search of 255 and 1,024",
         [&] {
             return replying(*mailboxOps_, &MailboxOpsHandler::CreateSavedSearch,
                             {{"name", times(e, 255)}, {"query", times(e, 1024)}});
         },
         201, ""},
        {"saved search name of 256",
         [&] {
             return replying(*mailboxOps_, &MailboxOpsHandler::CreateSavedSearch,
                             {{"name", times(e, 256)}, {"query", "q"}});
         },
         400, "Name too long (max 255)"},
        {"saved search query of 1,025",
         [&] {
             return replying(*mailboxOps_, &MailboxOpsHandler::CreateSavedSearch,
                             {{"name", "n"}, {"query", times(e, 1025)}});
         },
         400, "Query too long (max 1024)"},
        {"contact address of 256",
         [&] {
             // The part from the @ on has 10 characters, and 246 + 10 = 256, one too many.
             return replying(*contacts_, &ContactsHandler::Create, {{"contact_email", times(e, 246) + "@x.example"}});
         },
         400, "Email too long (max 255)"},
        {"contact label of 255",
         [&] {
             return replying(*contacts_, &ContactsHandler::CreateLabel, {{"name", "a" + times(e, 254)}});
         },
         200, ""},
        {"contact label name of 256",
         [&] {
             return replying(*contacts_, &ContactsHandler::CreateLabel, {{"name", "b" + times(e, 255)}});
         },
         400, "Name too long (max 255)"},
        {"contact label colour of 8",
         [&] {
             // A # and seven digits make eight characters, one past the limit of seven.
             return replying(*contacts_, &ContactsHandler::CreateLabel, {{"name", "c"}, {"color", "#1122334"}});
         },
         400, "Color too long (max 7)"},
        {"API key name of 255",
         [&] {
             return replying(*apiKeys_, &APIKeyHandler::Generate, {{"name", times(ji, 255)}});
         },
         200, ""},
        {"API key name of 256",
         [&] {
             return replying(*apiKeys_, &APIKeyHandler::Generate, {{"name", times(ji, 256)}});
         },
         400, "Name too long (max 255)"},
        {"push device of 255 and platform of 10",
         [&] {
             // Three fields at their limits at once. The platform is ten characters and no real
             // platform's name, so the 200 also shows that the route does not insist on a known
             // one.
             return replying(
                 *push_, &PushHandler::Register,
                 {{"device_token", std::string(255, 't')}, {"platform", "android123"}, {"device_name", times(e, 255)}});
         },
         200, ""},
        {"push token of 256",
         [&] {
             return replying(*push_, &PushHandler::Register, {{"device_token", std::string(256, 't')}});
         },
         400, "device_token too long (max 255)"},
        {"push platform of 11",
         [&] {
             return replying(*push_, &PushHandler::Register, {{"device_token", "t2"}, {"platform", "android1234"}});
         },
         400, "platform too long (max 10)"},
        {"push device name of 256",
         [&] {
             return replying(*push_, &PushHandler::Register, {{"device_token", "t3"}, {"device_name", times(e, 256)}});
         },
         400, "device_name too long (max 255)"},
    };
    // Each case adds to what the earlier ones stored, as SetUp ran once for the whole table. The
    // trace puts the name of the case into any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = c.call();
        // An EXPECT, so one wrong status does not keep the remaining cases from running.
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status >= 400) {
            // With false as the last argument a body that is not JSON gives a discarded value and
            // no exception. The ASSERT then stops the test before value() is called on something
            // that is not an object.
            const json doc = json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << reply.body;
            EXPECT_EQ(doc.value("error", ""), c.error);
        }
    }
}

// A 200 alone would not show a loss: MariaDB outside strict mode cuts an overlong text and only
// warns. So this test measures what the column holds.
TEST_F(ColumnLimitsTest, AMessageRenderedPast64KiBReadsBackWhole) {
    const Reply sent =
        chat(&ChatHandler::Send, {{"conversation_id", channelID_}, {"body_md", std::string(32000, '&')}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The highest id is the message just sent. LENGTH counts characters in SQLite and bytes in
    // MariaDB, which comes to the same for plain ASCII such as &amp;.
    auto row = db().queryRow("SELECT LENGTH(body_html) FROM chat_messages ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(row.ok()) << row.error().message;
    // Each & becomes the five bytes of &amp;, so 32,000 of them need at least 160,000, well past
    // the 65,535 of a TEXT column. The check is "at least" to leave room for markup around the
    // text, and a null length counts as 0 and fails.
    EXPECT_GE(row->int64(0).value_or(0), 32000 * 5) << "every &amp; kept";
}

}  // namespace
}  // namespace qv::web::column_limits_test
