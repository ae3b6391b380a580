// The event bridge and NotifyService over the fake shell: which events notify, with what texts
// and links, and that every event reaches the pages.
#include "desktop/notify/bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/notify/notify.hpp"
#include "fake_shell.hpp"
#include "support/log_capture.hpp"

namespace qv::desktop::bridge_test {
namespace {

using nlohmann::json;
using testing::FakeShell;

// The service and the bridge share one fake shell, so a test reads raised notifications from
// shell.notified and page events from shell.emitted. The settings callbacks capture this, so
// changing enabled, lookupFails or scope in a test takes effect at the next event. Member order
// matters: notify is constructed from shell and clock and must stay below them.
struct BridgeFixture : ::testing::Test {
    FakeShell shell;
    // Starts 438,000 hours past the default time point and is moved by advance, so tests of time
    // windows need no sleeping.
    FakeClock clock{Time{} + std::chrono::hours(24 * 365 * 50)};
    NotifyService notify{shell, clock};
    bool enabled = true;
    bool lookupFails = false;
    std::string scope = "all";
    // The scope callback lets every kind through unless scope is "dm", in which case only kind
    // "dm" passes.
    SseBridge bridge{NotifySettings{
        [this](std::string_view) {
            // The flag and the status travel separately: a failing lookup still carries whatever
            // enabled holds, which lets a test pair "off" with an error and see which one wins.
            return std::pair<bool, Status>(enabled, lookupFails ? Status(Error("db down")) : Status::Ok());
        },
        [this](std::string_view, std::string_view kind) { return scope != "dm" || kind == "dm"; }}};

    // A failed ASSERT here makes gtest skip the test body, so no test runs against a shell without
    // its window. The name "main" matters, since the click test expects that window to be focused.
    void SetUp() override {
        WindowOptions main;
        main.name = "main";
        ASSERT_TRUE(shell.createWindow(main).ok());
        bridge.attach(&shell, &notify);
    }
};

// The defaults describe an unread, non-spam mail that does notify, so a test overrides just the
// field it is about. The merge is shallow: a key in extra replaces the default value whole.
json mail(json extra = json::object()) {
    json m = {{"id", 42},        {"subject", "Hello"}, {"from", "ann@example.org"}, {"fromName", "Ann"},
              {"isRead", false}, {"isSpam", false},    {"isArchived", false}};
    if (extra.is_object()) m.update(extra);
    return m;
}

// Overrides go to two levels: message is merged into the inner "message" object, extra into the
// outer payload. A "message" key inside extra would replace the whole inner object, sender
// included.
json chat(json extra = json::object(), json message = json::object()) {
    json msg = {{"sender_email", "bob@example.org"}, {"thread_root_id", 0}};
    // An argument written as {} becomes a JSON null, not an empty object, and update throws on a
    // null argument. The check is what lets callers write chat({}, ...) to keep the outer
    // defaults.
    if (message.is_object()) msg.update(message);
    json c = {{"conversation_id", 7}, {"message", msg},  {"kind", "channel"},
              {"sender_name", "Bob"}, {"preview", "hi"}, {"conv_name", "general"}};
    if (extra.is_object()) c.update(extra);
    return c;
}

TEST_F(BridgeFixture, NewMailNotifiesThenReachesThePage) {
    bridge.Event("me@example.org", "new_message", mail());
    ASSERT_EQ(shell.notified.size(), 1u);
    // The id is a fixed prefix followed by the link itself, so two mails with different links get
    // different ids.
    EXPECT_EQ(shell.notified[0].id, "quorvane-newmail-/mailbox/me%40example.org/inbox/42");
    EXPECT_EQ(shell.notified[0].title, "Ann");
    EXPECT_EQ(shell.notified[0].body, "Hello");
    EXPECT_EQ(shell.notified[0].url, "/mailbox/me%40example.org/inbox/42");
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].event, "qv:sse:new_message");
    // The argument is encoded twice: the first parse yields a string, and parsing that string
    // yields the object with email and data.
    auto arg = json::parse(shell.emitted[0].argument);
    ASSERT_TRUE(arg.is_string());  // one text argument holding the JSON
    auto inner = json::parse(arg.get<std::string>());
    EXPECT_EQ(inner["email"], "me@example.org");
    EXPECT_EQ(inner["data"]["id"], 42);
}

TEST_F(BridgeFixture, NewMailRuleTable) {
    // The title and body default to empty and are compared only when notifies is true, so rows
    // that expect silence leave them out.
    struct Case {
        const char* name;
        json payload;
        bool on = true, fails = false;
        bool notifies;
        std::string title = "", body = "";
    };
    // Nearly every row changes one thing from a mail that would notify, so a failing row points at
    // one rule. The title falls back from fromName to from to "New message". The "lookup failed"
    // row has the flag off and an error, and must still notify: the error outweighs the flag.
    std::vector<Case> cases = {
        {"read", mail({{"isRead", true}}), true, false, false},
        {"spam", mail({{"isSpam", true}}), true, false, false},
        {"notifications off", mail(), false, false, false},
        {"lookup failed counts as on", mail(), false, true, true, "Ann", "Hello"},
        {"archived still notifies", mail({{"isArchived", true}}), true, false, true, "Ann", "Hello"},
        {"no names", mail({{"fromName", ""}, {"from", ""}}), true, false, true, "New message", "Hello"},
        {"address when no name", mail({{"fromName", ""}}), true, false, true, "ann@example.org", "Hello"},
        {"no subject", mail({{"subject", ""}}), true, false, true, "Ann", "(no subject)"},
        {"markup kept as text", mail({{"subject", "<b>&x"}}), true, false, true, "Ann", "<b>&x"},
        {"not a map", json::array({1, 2}), true, false, false},
    };
    for (const auto& c : cases) {
        // One shell serves all rows, so both lists are emptied first; otherwise the counts below
        // would add up from row to row.
        shell.notified.clear();
        shell.emitted.clear();
        enabled = c.on;
        lookupFails = c.fails;
        bridge.Event("me@example.org", "new_message", c.payload);
        EXPECT_EQ(shell.notified.size(), c.notifies ? 1u : 0u) << c.name;
        // Holds for the silent rows too: suppressing a notification must not keep the event from
        // the pages, even when the payload is an array.
        EXPECT_EQ(shell.emitted.size(), 1u) << c.name;
        // The EXPECT above does not stop the loop, so the emptiness check keeps a failed row from
        // indexing into an empty list.
        if (c.notifies && !shell.notified.empty()) {
            EXPECT_EQ(shell.notified[0].title, c.title) << c.name;
            EXPECT_EQ(shell.notified[0].body, c.body) << c.name;
        }
    }
}

TEST_F(BridgeFixture, AddressWithSpaceAndAtIsEscapedInTheLink) {
    bridge.Event("a b@example.org", "new_message", mail());
    ASSERT_EQ(shell.notified.size(), 1u);
    // The address is escaped query-style even though it sits in the path: the space turns into "+"
    // and "@" into "%40". The id below embeds the same escaped link.
    EXPECT_EQ(shell.notified[0].url, "/mailbox/a+b%40example.org/inbox/42");
    EXPECT_EQ(shell.notified[0].id, "quorvane-newmail-/mailbox/a+b%40example.org/inbox/42");
}

TEST_F(BridgeFixture, ChatRuleTable) {
    struct Case {
        const char* name;
        json payload;
        std::string scope;
        bool notifies;
        std::string title = "", url = "";
    };
    std::vector<Case> cases = {
        {"channel", chat(), "all", true, "Bob · general", "/chat?conv=7"},
        {"own message", chat({}, {{"sender_email", "me@example.org"}}), "all", false},
        {"direct message", chat({{"kind", "dm"}}), "all", true, "Bob", "/chat?conv=7"},
        {"scope dm hides channels", chat(), "dm", false},
        {"scope dm shows direct", chat({{"kind", "dm"}}), "dm", true, "Bob", "/chat?conv=7"},
        {"no sender name", chat({{"sender_name", ""}}), "all", true, "bob · general", "/chat?conv=7"},
        {"address without @", chat({{"sender_name", ""}}, {{"sender_email", "bob"}}), "all", true,
         "New chat message · general", "/chat?conv=7"},
        {"address starting with @", chat({{"sender_name", ""}, {"kind", "dm"}}, {{"sender_email", "@x"}}), "all", true,
         "New chat message", "/chat?conv=7"},
        {"unnamed conversation", chat({{"conv_name", ""}}), "all", true, "Bob · Chat", "/chat?conv=7"},
        {"thread reply", chat({}, {{"thread_root_id", 12}}), "all", true, "Bob · general", "/chat?conv=7&thread=12"},
    };
    for (const auto& c : cases) {
        shell.notified.clear();
        // The scope callback reads this member during Event, so it has to be set before the call.
        scope = c.scope;
        bridge.Event("me@example.org", "chat_message", c.payload);
        // ASSERT rather than EXPECT, because the lines below index the first notification; a wrong
        // count ends the whole table.
        ASSERT_EQ(shell.notified.size(), c.notifies ? 1u : 0u) << c.name;
        if (!c.notifies) continue;
        EXPECT_EQ(shell.notified[0].title, c.title) << c.name;
        EXPECT_EQ(shell.notified[0].url, c.url) << c.name;
        EXPECT_EQ(shell.notified[0].id, "quorvane-chat-" + c.url) << c.name;
        EXPECT_EQ(shell.notified[0].body, "hi") << c.name;
    }
}

TEST_F(BridgeFixture, ChatViewingSuppressesForThirtySeconds) {
    // The list is never cleared in this test, so the counts are running totals: conversation 7 is
    // silent at 0 s, conversation 8 gives 1, and conversation 7 is still silent at 29 s.
    notify.SetChatViewing(7);
    bridge.Event("me@example.org", "chat_message", chat());
    EXPECT_EQ(shell.notified.size(), 0u);
    bridge.Event("me@example.org", "chat_message", chat({{"conversation_id", 8}}));
    EXPECT_EQ(shell.notified.size(), 1u);
    clock.advance(std::chrono::seconds(29));
    bridge.Event("me@example.org", "chat_message", chat());
    EXPECT_EQ(shell.notified.size(), 1u);
    // This brings the clock to exactly 30 s, where the message notifies again: the window excludes
    // its end.
    clock.advance(std::chrono::seconds(1));
    bridge.Event("me@example.org", "chat_message", chat());
    EXPECT_EQ(shell.notified.size(), 2u);
    // Zero means no conversation is being viewed. The next event has conversation id 0 on purpose:
    // it must not be taken for a match with that zero, so the total rises to 3.
    notify.SetChatViewing(0);
    bridge.Event("me@example.org", "chat_message", chat({{"conversation_id", 0}}));
    EXPECT_EQ(shell.notified.size(), 3u);
}

TEST_F(BridgeFixture, NothingBeforeAttachOrAfterDetach) {
    // A second bridge on the same shell. The fixture's own bridge receives no event here, so the
    // empty lists speak for this one alone.
    SseBridge fresh{NotifySettings{}};
    fresh.Event("me@example.org", "new_message", mail());
    fresh.attach(&shell, &notify);
    fresh.detach();
    fresh.Event("me@example.org", "new_message", mail());
    EXPECT_TRUE(shell.emitted.empty());
    EXPECT_TRUE(shell.notified.empty());
}

// The one JSON encoder never fails: bytes that are not UTF-8 arrive as U+FFFD, and the event
// with its notification still goes out.
TEST_F(BridgeFixture, InvalidTextIsReplacedNotDropped) {
    // The JSON library stores the bad byte unchecked, and its default dump would throw on it. The
    // subject grows from 4 bytes to 6, as the one bad byte becomes the three of U+FFFD.
    bridge.Event("me@example.org", "new_message", mail({{"subject", std::string("ok \xff")}}));
    ASSERT_EQ(shell.emitted.size(), 1u);
    auto inner = json::parse(json::parse(shell.emitted[0].argument).get<std::string>());
    EXPECT_EQ(inner["data"]["subject"], "ok \xef\xbf\xbd");
    EXPECT_EQ(shell.notified.size(), 1u);
}

TEST_F(BridgeFixture, EveryEventTypeReachesThePagesInOrder) {
    const char* types[] = {"labels_changed", "sync_progress", "calendar_event_changed", "chat_typing",
                           "imap_auth_failed"};
    // All events are sent before anything is checked, so comparing emitted[i] with types[i]
    // verifies their order as well as their names. None of these types raises a notification.
    for (const char* t : types) bridge.Event("me@example.org", t, json{{"email", "me@example.org"}});
    ASSERT_EQ(shell.emitted.size(), std::size(types));
    for (size_t i = 0; i < std::size(types); ++i) EXPECT_EQ(shell.emitted[i].event, std::string("qv:sse:") + types[i]);
    EXPECT_TRUE(shell.notified.empty());
}

TEST_F(BridgeFixture, WithoutNotifyServiceTheEventStillArrives) {
    qv::testing::LogCapture log;
    // Replaces the attachment made in SetUp, keeping the shell but dropping the service. The log
    // capture is created first so that it sees the message from the event.
    bridge.attach(&shell, nullptr);
    bridge.Event("me@example.org", "new_message", mail());
    EXPECT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(log.matching("[desktop] notify: no NotifyService available").size(), 1u);
}

TEST(QvSSEInt, ReadsNumbersOfEveryForm) {
    EXPECT_EQ(qvSSEInt(json(42)), 42);
    EXPECT_EQ(qvSSEInt(json(-3)), -3);
    EXPECT_EQ(qvSSEInt(json(uint64_t{7})), 7);
    // Fractions are cut toward zero: rounding would give 10, and rounding down would turn -9.9
    // into -10.
    EXPECT_EQ(qvSSEInt(json(9.9)), 9);
    EXPECT_EQ(qvSSEInt(json(-9.9)), -9);
    // This is 2^53 + 1, which a double cannot hold, so the text has to be read as an integer
    // without a detour through floating point.
    EXPECT_EQ(qvSSEInt(json("9007199254740993")), 9007199254740993LL);
    // Text must be a number as a whole; a leading "12" does not count. Empty text, booleans and
    // null give 0 as well.
    EXPECT_EQ(qvSSEInt(json("12a")), 0);
    EXPECT_EQ(qvSSEInt(json("")), 0);
    EXPECT_EQ(qvSSEInt(json(true)), 0);
    EXPECT_EQ(qvSSEInt(json()), 0);
}

// Emitting the link and focusing the window are separate outcomes. Without a url the window is
// still focused but nothing is emitted; with an error neither happens, although the action and url
// are those of a normal click.
TEST_F(BridgeFixture, ClickTable) {
    struct Case {
        const char* name;
        NotificationResponse r;
        bool emits, focuses;
    } cases[] = {
        {"click on the notification", {"DEFAULT_ACTION", "/mailbox/a/inbox/1", ""}, true, true},
        {"empty action", {"", "/chat?conv=1", ""}, true, true},
        {"other platform's default", {"com.apple.UNNotificationDefaultActionIdentifier", "/x", ""}, true, true},
        {"another action", {"Open", "/x", ""}, false, false},
        {"no url", {"DEFAULT_ACTION", "", ""}, false, true},
        {"error", {"DEFAULT_ACTION", "/x", "bus gone"}, false, false},
    };
    for (const auto& c : cases) {
        shell.emitted.clear();
        shell.focused.clear();
        shell.respond(c.r);
        EXPECT_EQ(shell.emitted.size(), c.emits ? 1u : 0u) << c.name;
        EXPECT_EQ(shell.focused.size(), c.focuses ? 1u : 0u) << c.name;
        if (c.emits && !shell.emitted.empty()) {
            EXPECT_EQ(shell.emitted[0].event, "quorvane:notification-click");
            // The url is sent as a JSON string, so it is parsed before the comparison.
            EXPECT_EQ(json::parse(shell.emitted[0].argument), c.r.url);
        }
        if (c.focuses && !shell.focused.empty()) {
            EXPECT_EQ(shell.focused[0], "main");
        }
    }
}

TEST_F(BridgeFixture, ServiceMethodsAndRefusals) {
    Service s = notify.service();
    EXPECT_EQ(s.name, "NotifyService");
    // Returns a reference into s.methods, valid as long as s lives. An unknown name throws, which
    // gtest reports as a failure of this test.
    auto find = [&](const std::string& name) -> const ServiceMethod& {
        for (const auto& m : s.methods)
            if (m.name == name) return m;
        throw std::runtime_error("no " + name);
    };
    EXPECT_EQ(*find("RequestAuthorization").call(json::array()), json(true));
    EXPECT_EQ(*find("CheckAuthorization").call(json::array()), json(true));
    EXPECT_EQ(find("NotifyNewMail").arity, 3u);
    EXPECT_TRUE(find("NotifyNewMail").call(json::array({"T", "B", "/u"})).ok());
    ASSERT_EQ(shell.notified.size(), 1u);
    EXPECT_EQ(shell.notified[0].id, "quorvane-newmail-/u");
    qv::testing::LogCapture log;
    // Goes through the same call path as the pages' arguments: an empty title is refused with one
    // log line, and below a number in the title's place is refused too.
    EXPECT_FALSE(find("NotifyNewMail").call(json::array({"", "B", "/u"})).ok());  // empty title refused
    EXPECT_EQ(log.matching("[desktop] send notification: notification title is empty").size(), 1u);
    EXPECT_FALSE(find("NotifyChat").call(json::array({1, "B", "/u"})).ok());
    EXPECT_TRUE(find("SetChatViewing").call(json::array({7})).ok());
    // Shows that the call made through the method table changed the same service object the bridge
    // consults.
    EXPECT_TRUE(notify.chatViewingActive(7));
}

}  // namespace
}  // namespace qv::desktop::bridge_test
