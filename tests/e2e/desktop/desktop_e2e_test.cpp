// The single-process desktop as a user meets it: `quorvane` under Xvfb on a session bus whose
// notification server is python3-dbusmock's notification daemon, against the Dovecot and SMTP
// fixtures. The window is driven through its test-mode driver socket (typing, clicking, reading
// the page, screenshots); notifications are read back from the mock's call log.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"

namespace qv::desktop_e2e {
namespace {

// The display and the mock live as long as the binary.
class Session : public ::testing::Environment {
public:
    void SetUp() override {
        stage = new Stage;
        stage->SetUp();
    }
    void TearDown() override {
        stage->TearDown();
        delete stage;
        stage = nullptr;
    }
};

TEST(Desktop, FreshHomeConnectsSignsInAndStaysSignedIn) {
    auto user = qv::testing::freshMailUser("desk");
    append(user, 2, "", "Welcome");
    Desktop d("fresh");
    d.start();
    json w = d.window();
    EXPECT_EQ(w["title"], "Quorvane");
    EXPECT_EQ(w["width"], 1280);
    EXPECT_EQ(w["height"], 800);
    d.waitFor("document.body.innerText.indexOf('Connect your mail server') >= 0 && "
              "!document.getElementById('setup-panel').classList.contains('hidden')",
              15s, "the fresh home");
    d.screenshot("fresh-home.png");

    d.connectAndSignIn(user);
    const std::string mailserver = readAll(d.dataDir() + "/mailserver.json");
    EXPECT_EQ(mailserver.rfind("{\n  \"imapHost\": \"127.0.0.1\",\n  \"imapPort\": ", 0), 0u) << mailserver;
    EXPECT_NE(mailserver.back(), '\n');
    EXPECT_EQ(modeOf(d.dataDir() + "/mailserver.json"), 0600u);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length === 2", 30s, "the synced inbox");
    d.screenshot("signed-in-inbox.png");

    // The login survives in session.json: compact, owner-only, a 365-day token.
    const std::string session = readAll(d.dataDir() + "/session.json");
    ASSERT_EQ(session.rfind("{\"token\":\"", 0), 0u) << session;
    EXPECT_EQ(session.back(), '}');
    const std::string token = session.substr(10, session.size() - 12);
    const size_t dot1 = token.find('.'), dot2 = token.find('.', dot1 + 1);
    json claims = json::parse(base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_GE(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 365 * 86400 - 60);
    for (const char* f : {"session.json", "secret.key", "quorvane.db", "quorvane.db-wal", "quorvane.db-shm"})
        EXPECT_EQ(modeOf(d.dataDir() + "/" + f), 0600u) << f;

    // The loopback listener answers nobody without the front's token.
    const std::string log = d.log();
    const size_t at = log.find("[desktop] server listening on http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    const int port = std::atoi(log.c_str() + at + std::strlen("[desktop] server listening on http://127.0.0.1:"));
    pid_t curl = spawn({"curl", "-s", "-o", d.home() + "/direct.txt", "-w", "%{http_code}", "--max-time", "5",
                        "http://127.0.0.1:" + std::to_string(port) + "/api/auth/check"},
                       {}, d.home() + "/direct-status.txt");
    ASSERT_EQ(waitExit(curl, 10s), 0);
    EXPECT_EQ(readAll(d.home() + "/direct-status.txt"), "401");

    // A body holding a file is refused in the page with a clear error; the window lives on.
    json refused = d.eval(
        "return fetch('/api/settings', {method: 'POST', body: new Blob(['x'])}).then(() => 'sent', e => String(e))");
    EXPECT_EQ(refused, "TypeError: File uploads are not available in the desktop window yet");
    json form = d.eval(
        "const f = new FormData(); f.append('file', new File(['x'], 'a.txt'));"
        "return fetch('/api/settings', {method: 'POST', body: f}).then(() => 'sent', e => String(e))");
    EXPECT_EQ(form, "TypeError: File uploads are not available in the desktop window yet");
    // The same holds for a file body that travels inside a Request object, and for its copies;
    // a copy given a text body of its own is sent.
    struct RequestCase {
        const char* what;
        const char* js;  // an expression giving the fetch's promise
        const char* outcome;
    };
    const RequestCase requestCases[] = {
        {"Blob body", "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}))", "refused"},
        {"File body", "fetch(new Request('/api/settings', {method: 'POST', body: new File(['x'], 'a.txt')}))",
         "refused"},
        {"form with a file",
         "(() => { const f = new FormData(); f.append('file', new File(['x'], 'a.txt'));"
         "return fetch(new Request('/api/settings', {method: 'POST', body: f})); })()",
         "refused"},
        {"clone", "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}).clone())", "refused"},
        {"copy", "fetch(new Request(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])})))",
         "refused"},
        {"copy with a text body",
         "fetch(new Request(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}), "
         "{body: '{}', headers: {'Content-Type': 'application/json'}}))",
         "sent"},
        {"request with a file, fetched with a text body",
         "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}), "
         "{body: '{}', headers: {'Content-Type': 'application/json'}})",
         "sent"},
        {"text body", "fetch(new Request('/api/settings', {method: 'POST', body: '{}'}))", "sent"},
    };
    for (const auto& c : requestCases) {
        json got = d.eval(std::string("return ") + c.js +
                          ".then(() => 'sent', e => String(e) === 'TypeError: File uploads are not available in the "
                          "desktop window yet' ? 'refused' : String(e))");
        EXPECT_EQ(got, c.outcome) << c.what;
    }
    EXPECT_EQ(d.eval("let plain; try { Request('/x'); plain = 'called'; } catch (e) { plain = 'threw'; }"
                     "return [new Request('/x') instanceof Request, new Request('/x').clone() instanceof Request, plain]"),
              json::array({true, true, "threw"}))
        << "Request keeps its native behaviour";
    EXPECT_EQ(d.eval("return navigator.sendBeacon('/api/settings', new Blob(['x']))"), false);
    EXPECT_EQ(d.eval("return 1 + 1"), 2);

    // An address outside the application goes to the default browser.
    d.eval("const a = document.createElement('a'); a.href = 'https://example.org/outside?x=1'; a.textContent = 'x';"
           "document.body.appendChild(a); a.click(); return true;");
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && readAll(d.home() + "/opened-urls.txt").empty()) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(d.home() + "/opened-urls.txt"), "https://example.org/outside?x=1\n");
    EXPECT_EQ(d.eval("return location.protocol"), "app:");

    // SIGTERM ends it like closing the window; the next start opens the inbox signed in.
    EXPECT_EQ(d.stop(), 0) << d.log();
    const std::string stopped = d.log();
    EXPECT_NE(stopped.find("[outbox] worker stopped gracefully"), std::string::npos);
    EXPECT_NE(stopped.find("[scheduler] worker stopped gracefully"), std::string::npos);
    d.start();
    d.waitFor("location.pathname.indexOf('/mailbox/') === 0 && "
              "document.querySelectorAll('#message-list [data-message-id]').length === 2",
              30s, "the inbox after a restart");

    // Sign out removes the file; the window is back at the sign-in.
    d.waitFor("typeof window.qvSignOut === 'function'", 10s, "the page scripts");
    d.click("#sign-out-btn");
    d.waitFor("location.pathname === '/login'", 15s, "the sign-in page");
    EXPECT_FALSE(fs::exists(d.dataDir() + "/session.json"));
    // The sign-in reopens the mail-server panel with the saved settings.
    d.waitFor("!document.getElementById('mail-settings-open').classList.contains('hidden')", 10s, "the settings link");
    d.click("#mail-settings-open");
    EXPECT_EQ(d.eval("return [document.getElementById('imap-host').value, document.getElementById('smtp-port').value,"
                     "document.getElementById('imap-tls').checked, "
                     "document.getElementById('setup-panel').classList.contains('hidden')]"),
              json::array({"127.0.0.1", std::to_string(qv::testing::smtpServer().plainPort), false, false}));
    EXPECT_EQ(d.stop(), 0);
}

TEST(Desktop, DeliveredMailNotifiesAndTheClickOpensIt) {
    auto user = qv::testing::freshMailUser("desknote");
    append(user, 1, "", "Earlier");
    Desktop d("notify");
    d.start();
    d.connectAndSignIn(user);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length === 1", 30s, "the synced inbox");
    std::this_thread::sleep_for(1500ms);  // the new-mail loop is up
    clearCalls(*stage->bus);

    const auto sent = Clock::now();
    append(user, 1, "", "<b>&x", "Ann Example");
    auto calls = waitNotifies(1, 2s);
    const auto took = Clock::now() - sent;
    ASSERT_EQ(calls.size(), 1u) << "no notification within 2 s";
    EXPECT_LE(took, 2s);
    EXPECT_EQ(calls[0].app, "Quorvane");
    EXPECT_EQ(calls[0].summary, "Ann Example");
    EXPECT_EQ(calls[0].body, "&lt;b&gt;&amp;x");  // markup-escaped for the notification server
    const std::string prefix = "quorvane-newmail-/mailbox/" + user.address.substr(0, user.address.find('@')) + "%40";
    EXPECT_EQ(calls[0].id.rfind(prefix, 0), 0u) << calls[0].id;
    const std::string messageId = calls[0].id.substr(calls[0].id.rfind('/') + 1);

    // The row tops the open inbox and shows the subject as text.
    d.waitFor("(document.querySelector('#message-list [data-message-id]') || {}).dataset.messageId === '" + messageId +
                  "'",
              5s, "the new row on top");
    EXPECT_EQ(d.eval("return document.querySelector('#message-list [data-message-id] .qv-subject').textContent"),
              "<b>&x");
    d.screenshot("new-mail-row.png");

    // The list reloads itself 300 ms after the arrival's labels_changed; a navigation racing that
    // reload can lose to it, so the click comes once it is done.
    std::this_thread::sleep_for(1500ms);
    // A click on the notification opens the message in the window, which has the focus.
    invokeAction(*stage->bus, 1, "default");
    d.waitFor("document.querySelector('#message-view[data-message-id=\"" + messageId + "\"]')", 10s,
              "the clicked message");
    EXPECT_EQ(d.window()["active"], true);

    // Read mail does not notify; neither does anything once notifications are off.
    clearCalls(*stage->bus);
    append(user, 1, "\\Seen", "Already read");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(notifyCalls(*stage->bus).size(), 0u) << "read mail notified";

    // Mail an upstream filter marked as spam does not notify either.
    append(user, 1, "", "Cheap pills", "Spammer", "X-Spam-Flag: YES");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(notifyCalls(*stage->bus).size(), 0u) << "spam notified";

    EXPECT_EQ(d.eval("return fetch('/api/settings', {method: 'POST', headers: {'Content-Type': 'application/json'},"
                     "body: JSON.stringify({notifications_enabled: false})}).then(r => r.status)"),
              200);
    append(user, 1, "", "Quiet please");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(notifyCalls(*stage->bus).size(), 0u) << "notified with notifications off";
    EXPECT_EQ(d.stop(), 0);
}

TEST(Desktop, OldMailAtFirstSignInIsNotAnnounced) {
    auto user = qv::testing::freshMailUser("deskburst");
    append(user, 300, "", "Backlog");
    Desktop d("burst");
    d.start();
    clearCalls(*stage->bus);
    d.connectAndSignIn(user);
    // The full synchronisation has ended and the new-mail loop runs.
    const std::string settled =
        "(window.__qvSyncState = window.__qvSyncState || 'pending', "
        "fetch('/api/sync/status', {cache: 'no-store'}).then(r => r.json()).then(s => "
        "{ window.__qvSyncState = (!s.syncing && s.idleRunning) ? 'done' : 'busy'; }).catch(() => {}), "
        "window.__qvSyncState === 'done')";
    d.waitFor(settled, 120s, "the end of the full synchronisation");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(notifyCalls(*stage->bus).size(), 0u) << "old mail was announced at first sign-in";

    append(user, 1, "", "One more", "Late Sender");
    auto calls = waitNotifies(1, 3s);
    std::this_thread::sleep_for(2s);
    calls = notifyCalls(*stage->bus);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "One more");
    EXPECT_EQ(d.stop(), 0);
}

// The spreadsheet engine in the window's WebKitGTK: its smoke page reaches ready under the
// engine's own policy (WebAssembly, the module's integrity, the same-origin frame).
TEST(Desktop, SpreadsheetEngineReachesReady) {
    auto user = qv::testing::freshMailUser("desksheet");
    Desktop d("sheet");
    d.start();
    d.connectAndSignIn(user);
    const auto navigated = Clock::now();
    d.eval("location.href = '/cellweave-test'; return true;");
    d.waitFor("/^cellweave:ready \u2014 version \\S/.test(document.getElementById('cw-status').textContent)", 30s,
              "the engine's ready in WebKitGTK");
    std::printf("benchmark (WebKitGTK): smoke page to ready %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - navigated).count()));
    EXPECT_EQ(d.eval("return document.getElementById('cw-status').className"), "ok");
    d.screenshot("cellweave-smoke-webkit.png");
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
