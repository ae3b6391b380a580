// The single-process desktop as a user meets it: `quorvane` under Xvfb on a session bus whose
// notification server is python3-dbusmock's notification daemon, against the Dovecot and SMTP
// fixtures. The window is driven through its test-mode driver socket (typing, clicking, reading
// the page, screenshots); notifications are read back from the mock's call log.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"
#include "support/mailbox_wait.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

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
    d.waitFor(
        "document.body.innerText.indexOf('Connect your mail server') >= 0 && "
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

    // A body holding a file goes through the shell's upload service, whether it is a bare
    // blob, a form, a Request (or its copies) or an XHR; a copy given a text body of its own
    // is sent by the web view.
    auto uploads = [&] {
        const std::string log = d.log();
        size_t n = 0;
        for (size_t at = log.find("[desktop] upload /api/settings"); at != std::string::npos;
             at = log.find("[desktop] upload /api/settings", at + 1))
            ++n;
        return n;
    };
    struct RequestCase {
        const char* what;
        const char* js;  // an expression giving the fetch's promise
        bool uploaded;
    };
    const RequestCase requestCases[] = {
        {"Blob body", "fetch('/api/settings', {method: 'POST', body: new Blob(['x'])})", true},
        {"form with a file",
         "(() => { const f = new FormData(); f.append('file', new File(['x'], 'a.txt'));"
         "return fetch('/api/settings', {method: 'POST', body: f}); })()",
         true},
        {"Request with a Blob", "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}))", true},
        {"Request with a File", "fetch(new Request('/api/settings', {method: 'POST', body: new File(['x'], 'a.txt')}))",
         true},
        {"Request with a form",
         "(() => { const f = new FormData(); f.append('file', new File(['x'], 'a.txt'));"
         "return fetch(new Request('/api/settings', {method: 'POST', body: f})); })()",
         true},
        {"clone", "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}).clone())", true},
        {"copy", "fetch(new Request(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])})))", true},
        {"XHR with a form",
         "new Promise(res => { const x = new XMLHttpRequest(); x.open('POST', '/api/settings');"
         "x.onload = () => res(x.status); x.onerror = () => res('error');"
         "const f = new FormData(); f.append('file', new File(['x'], 'a.txt')); x.send(f); })",
         true},
        {"copy with a text body",
         "fetch(new Request(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}), "
         "{body: '{}', headers: {'Content-Type': 'application/json'}}))",
         false},
        {"request with a file, fetched with a text body",
         "fetch(new Request('/api/settings', {method: 'POST', body: new Blob(['x'])}), "
         "{body: '{}', headers: {'Content-Type': 'application/json'}})",
         false},
        {"text body", "fetch(new Request('/api/settings', {method: 'POST', body: '{}'}))", false},
    };
    for (const auto& c : requestCases) {
        const size_t before = uploads();
        json got = d.eval(std::string("return Promise.resolve(") + c.js +
                          ").then(r => typeof r === 'number' ? r : r.status, e => String(e))");
        EXPECT_TRUE(got.is_number()) << c.what << ": " << got.dump();
        EXPECT_EQ(uploads() - before, c.uploaded ? 1u : 0u) << c.what;
    }
    EXPECT_EQ(
        d.eval("let plain; try { Request('/x'); plain = 'called'; } catch (e) { plain = 'threw'; }"
               "return [new Request('/x') instanceof Request, new Request('/x').clone() instanceof Request, plain]"),
        json::array({true, true, "threw"}))
        << "Request keeps its native behaviour";
    EXPECT_EQ(d.eval("return navigator.sendBeacon('/api/settings', new Blob(['x']))"), false)
        << "a beacon cannot wait for the shell";
    EXPECT_EQ(d.eval("return 1 + 1"), 2);

    // An address outside the application goes to the default browser.
    d.eval(
        "const a = document.createElement('a'); a.href = 'https://example.org/outside?x=1'; a.textContent = 'x';"
        "document.body.appendChild(a); a.click(); return true;");
    (void)waitUntil([&] { return !readAll(d.home() + "/opened-urls.txt").empty(); }, {.limit = 10s, .every = 100ms});
    EXPECT_EQ(readAll(d.home() + "/opened-urls.txt"), "https://example.org/outside?x=1\n");
    EXPECT_EQ(d.eval("return location.protocol"), "app:");

    // SIGTERM ends it like closing the window; the next start opens the inbox signed in.
    EXPECT_EQ(d.stop(), 0) << d.log();
    const std::string stopped = d.log();
    EXPECT_NE(stopped.find("[outbox] worker stopped gracefully"), std::string::npos);
    EXPECT_NE(stopped.find("[scheduler] worker stopped gracefully"), std::string::npos);
    d.start();
    d.waitFor(
        "location.pathname.indexOf('/mailbox/') === 0 && "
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

// A signed-in start has the server render the start page once while the web view's processes
// start, so that the window's own request finds the store read and the page rendered before.
// Signed out there is nothing to render ahead; a token the server no longer takes still opens
// the sign-in.
TEST(Desktop, SignedInStartRendersItsStartPageAheadOfTheWindow) {
    auto user = qv::testing::freshMailUser("warm");
    append(user, 1, "", "Warm");
    Desktop d("warm");
    Desktop::Launch traced;
    traced.env["QV_START_TRACE"] = "1";
    d.start(traced);
    d.connectAndSignIn(user);
    const char* inbox =
        "location.pathname.indexOf('/mailbox/') === 0 && "
        "document.querySelectorAll('#message-list [data-message-id]').length === 1";
    d.waitFor(inbox, 30s, "the synced inbox");
    EXPECT_EQ(d.stop(), 0);

    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    size_t from = d.log().size();
    d.start(traced);
    d.waitFor(inbox, 30s, "the inbox after a restart");
    std::string log = d.log().substr(from);
    EXPECT_EQ(count(log, "desktop: start page warmed"), 1u) << log;
    // Both the early render and the window's own request were answered through the front.
    EXPECT_GE(count(log, "front: answered /mailbox/"), 2u) << log;
    EXPECT_EQ(d.stop(), 0);

    // A token the server does not take: the window lands on the sign-in all the same.
    const char* signIn =
        "document.getElementById('login-form') !== null && location.pathname.indexOf('/mailbox/') !== 0";
    std::ofstream(d.dataDir() + "/session.json", std::ios::trunc) << R"({"token":"not.a.token"})";
    d.start(traced);
    d.waitFor(signIn, 30s, "the sign-in with a refused token");
    EXPECT_EQ(d.stop(), 0);

    // Signed out: the window asks for the sign-in, nothing is rendered ahead of it.
    fs::remove(d.dataDir() + "/session.json");
    from = d.log().size();
    d.start(traced);
    d.waitFor(signIn, 30s, "the sign-in");
    log = d.log().substr(from);
    EXPECT_EQ(count(log, "desktop: start page warmed"), 0u) << log;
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
    d.waitFor(
        "(document.querySelector('#message-list [data-message-id]') || {}).dataset.messageId === '" + messageId + "'",
        5s, "the new row on top");
    EXPECT_EQ(d.eval("return document.querySelector('#message-list [data-message-id] .qv-subject').textContent"),
              "<b>&x");
    d.screenshot("new-mail-row.png");

    // The list reloads itself 300 ms after the arrival's labels_changed; a navigation racing that
    // reload can lose to it, so the click comes once it is done.
    std::this_thread::sleep_for(1500ms);
    // A click on the notification opens the message in the window, which has the focus.
    invokeAction(*stage->bus, notificationId(*stage->bus, 0), "default");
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
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - navigated).count()));
    EXPECT_EQ(d.eval("return document.getElementById('cw-status').className"), "ok");
    d.screenshot("cellweave-smoke-webkit.png");
    EXPECT_EQ(d.stop(), 0);
}

// A reader's sheet in the window's WebKitGTK: the host script mounts the engine read-only on
// the smoke page; keys sent to the grid (typing, F2, Delete, bold, undo) and a paste change no
// cell, no Save shows, the grid says "read only" and the host never hears of a change.
TEST(Desktop, AReadersSheetRefusesTyping) {
    auto user = qv::testing::freshMailUser("deskreader");
    Desktop d("sheetreader");
    d.start();
    d.connectAndSignIn(user);
    d.eval("location.href = '/cellweave-test'; return true;");
    d.waitFor("document.getElementById('cw-status') && document.getElementById('cw-status').className === 'ok'", 30s,
              "the smoke page");
    d.eval(
        "const s = document.createElement('script'); s.src = '/static/js/cellweave-host.js?v=4';"
        "document.head.appendChild(s); return true;");
    d.waitFor("window.__qvCellweaveMount", 10s, "the host script");
    d.eval(R"JS(
        document.getElementById('cw-frame').remove();
        const host = document.createElement('div');
        host.id = 'host';
        host.style.cssText = 'flex:1;min-height:0;height:640px';
        document.body.appendChild(host);
        window.__log = { dirty: [], commands: [], saves: 0 };
        window.__ctl = window.__qvCellweaveMount(host, {
          body: 'item,cost\nvenue,1200\n', name: 'Budget', editable: false, author: 'reader@example.test', theme: 'light',
          onDirty: d => window.__log.dirty.push(d), onSave: () => { window.__log.saves++; },
          onCommands: c => window.__log.commands.push(...c.filter(x => !x.id.startsWith('selection.'))) });
        return true;)JS");
    const std::string engine = "document.querySelector('#host iframe').contentWindow";
    d.waitFor("(" + engine + ".__cellweave || {}).grid && " + engine + ".__cellweave.stats.opens > 0", 30s,
              "the reader's grid in WebKitGTK");
    EXPECT_EQ(d.eval("return " + engine + ".location.search.includes('mode=read')"), true);

    // Each attempt: keys as the grid receives them (on whatever holds the focus), from A2.
    struct Attempt {
        const char* what;
        const char* keys;  // a JSON list of [key, ctrl]
        bool paste;
    };
    const Attempt attempts[] = {
        {"typing", R"([["z",false],["z",false],["Enter",false]])", false},
        {"F2 and typing", R"([["F2",false],["y",false],["Enter",false]])", false},
        {"Delete", R"([["Delete",false]])", false},
        {"Backspace", R"([["Backspace",false]])", false},
        {"bold", R"([["b",true]])", false},
        {"undo", R"([["z",true]])", false},
        {"pasting", "[]", true},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        const std::string js =
            "const w = " + engine +
            ", doc = w.document, g = w.__cellweave.grid;"
            "g.sel = { row: 2, col: 1, row2: 2, col2: 1 }; g.scroller.focus();"
            "for (const [key, ctrl] of " +
            std::string(a.keys) +
            ") {"
            "  const at = doc.activeElement && doc.activeElement !== doc.body ? doc.activeElement : g.scroller;"
            "  at.dispatchEvent(new w.KeyboardEvent('keydown', { key, ctrlKey: ctrl, bubbles: true, cancelable: true }));"
            "}" +
            (a.paste
                 ? "const dt = new w.DataTransfer(); dt.setData('text/plain', 'p\\tq');"
                   "g.scroller.dispatchEvent(new w.ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));"
                 : "") +
            "const m = w.__cellweave.session.book.model;"
            "return [m.getCellContent(0, 1, 1), m.getCellContent(0, 2, 1), m.getCellContent(0, 2, 2),"
            "  String(!!m.getCellStyle(0, 2, 1).style.font.b), getComputedStyle(g.editor).display].join('|');";
        EXPECT_EQ(d.eval(js), "item|venue|1200|false|none");
    }
    EXPECT_EQ(d.eval("const doc = " + engine +
                     ".document;"
                     "return [...doc.querySelectorAll('button')].filter(b => b.textContent.trim() === 'Save').length"),
              0);
    EXPECT_EQ(d.eval("const m = " + engine +
                     ".document.querySelector('.cw-readonly');"
                     "return m && m.offsetParent !== null ? m.textContent : ''"),
              "read only");
    EXPECT_EQ(d.eval("return JSON.stringify(window.__log)"), R"({"dirty":[],"commands":[],"saves":0})");
    d.screenshot("cellweave-reader-webkit.png");
    EXPECT_EQ(d.stop(), 0);
}

// The attachment's bytes, made the same way in the page and here: a PDF header, then a pattern.
constexpr size_t kPdfSize = 5 * 1000 * 1000;
const char* const kPdfScript =
    "const n = 5000000, b = new Uint8Array(n); const head = '%PDF-1.4\\n';"
    "for (let i = 0; i < n; i++) b[i] = i < head.length ? head.charCodeAt(i) : (i * 7 + (i >> 11)) & 255;";
std::string pdfBytes() {
    const std::string head = "%PDF-1.4\n";
    std::string b(kPdfSize, '\0');
    for (size_t i = 0; i < kPdfSize; ++i)
        b[i] = i < head.size() ? head[i] : static_cast<char>((i * 7 + (i >> 11)) & 255);
    return b;
}

// The decoded bytes of the part named `filename` in a raw message; empty when there is none.
std::string attachmentOf(const std::string& raw, const std::string& filename) {
    const size_t at = raw.find("filename=\"" + filename + "\"");
    if (at == std::string::npos) return {};
    const size_t start = raw.find("\r\n\r\n", at);
    const size_t end = raw.find("\r\n--", start + 4);
    if (start == std::string::npos || end == std::string::npos) return {};
    std::string b64;
    for (char c : raw.substr(start + 4, end - start - 4))
        if (c != '\r' && c != '\n') b64 += c;
    gsize n = 0;
    guchar* bytes = g_base64_decode(b64.c_str(), &n);
    std::string out(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    return out;
}

TEST(Desktop, ComposeOpensBesideTheMailboxSendsAnAttachmentAndCloses) {
    auto user = qv::testing::freshMailUser("deskcomp");
    auto rcpt = qv::testing::freshMailUser("deskrcpt");
    append(user, 1, "", "Welcome");
    Desktop d("compose");
    d.start();
    d.connectAndSignIn(user);
    d.waitFor("typeof window.openCompose === 'function' && typeof window.qvDesktopOpenCompose === 'function'", 10s,
              "the page scripts");

    const size_t webProcessesBefore = webProcesses(d.pid());
    ASSERT_GE(webProcessesBefore, 1u);

    // A mail link opens the compose window with the link as its mailto parameter.
    d.eval("const a = document.createElement('a'); a.href = 'mailto:" + rcpt.address +
           "?subject=From%20a%20link'; a.textContent = 'm'; document.body.appendChild(a); a.click(); return true;");
    json w;
    (void)waitUntil([&] { return !(w = d.windowNamed("compose")).is_null(); }, {.limit = 15s, .every = 100ms});
    ASSERT_FALSE(w.is_null()) << "no compose window";
    EXPECT_EQ(w["title"], "Compose \u2014 Quorvane");
    EXPECT_EQ(w["width"], 1100);
    EXPECT_EQ(w["height"], 750);
    d.target = "compose";
    d.waitFor("document.getElementById('to') && document.getElementById('to').value.indexOf('" + rcpt.address +
                  "') >= 0 && typeof window.qvDesktopCloseWindow === 'function'",
              15s, "the compose page from the link");
    EXPECT_EQ(d.eval("return document.getElementById('subject').value"), "From a link");
    // The compose window shares the mailbox's web process: opening it starts none.
    EXPECT_EQ(webProcesses(d.pid()), webProcessesBefore);

    // A second call reuses the window: one window, its page reloaded.
    d.target = "main";
    d.eval("window.openCompose(); return true;");
    d.target = "compose";
    d.waitFor(
        "document.getElementById('to') && document.getElementById('to').value === '' && "
        "typeof window.qvDesktopCloseWindow === 'function'",
        15s, "the reloaded compose page");
    const std::string log = d.log();
    const std::string created = "[desktop] window \"compose\" created";
    ASSERT_NE(log.find(created), std::string::npos);
    EXPECT_EQ(log.find(created, log.find(created) + 1), std::string::npos) << "a second compose window";
    EXPECT_FALSE(d.windowNamed("main").is_null()) << "the mailbox stays beside it";

    // A 5 MB PDF attached through the file picker and sent.
    d.type("#to", rcpt.address);
    d.type("#subject", "Quarterly report");
    d.eval(std::string(kPdfScript) +
           "const dt = new DataTransfer(); dt.items.add(new File([b], 'report.pdf', {type: 'application/pdf'}));"
           "const input = document.getElementById('file-input'); input.files = dt.files;"
           "input.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    d.waitFor("document.getElementById('attachment-list').textContent.indexOf('report.pdf') >= 0", 10s,
              "the listed attachment");
    d.screenshot("compose-window.png");
    d.click("#send-btn");
    d.waitFor("document.getElementById('done-title').textContent === 'Sent!'", 60s, "the sent message");

    // The compose window closes itself; the main window stays.
    d.target = "main";
    (void)waitUntil([&] { return d.windowNamed("compose").is_null(); }, {.limit = 10s, .every = 100ms});
    EXPECT_TRUE(d.windowNamed("compose").is_null()) << "the compose window is still open";
    EXPECT_FALSE(d.windowNamed("main").is_null());
    EXPECT_NE(d.log().find("[desktop] upload /api/compose \u2192 200"), std::string::npos) << d.log();
    // The shared web process lives on with the mailbox, whose page still reaches the services.
    EXPECT_EQ(d.eval("return window.__qvRuntime.call('main.NotifyService.CheckAuthorization')"), true);
    EXPECT_EQ(d.eval("return fetch('/api/sync/status', {cache: 'no-store'}).then(r => r.status)"), 200);

    // A file dropped on the mailbox is the page's, never a chat upload.
    std::ofstream(d.home() + "/dropped.txt") << "dropped";
    EXPECT_EQ(d.cmd({{"op", "drop"}, {"paths", {d.home() + "/dropped.txt"}}, {"x", 300}, {"y", 300}})["ok"], true);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.log().find("chat drop"), std::string::npos);
    EXPECT_EQ(d.log().find("/api/chat/upload"), std::string::npos);

    // The recipient's copy and the Sent copy carry the file byte for byte.
    const std::string expected = pdfBytes();
    auto got = qv::testing::awaitMailboxMessage(rcpt, "INBOX", "Quarterly report", 60s);
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_TRUE(attachmentOf(got->body, "report.pdf") == expected) << "the delivered attachment differs";
    auto sent = qv::testing::awaitMailboxMessage(user, "Sent", "Quarterly report", 60s);
    ASSERT_TRUE(sent) << "no Sent copy";
    EXPECT_TRUE(attachmentOf(sent->body, "report.pdf") == expected) << "the Sent copy's attachment differs";
    EXPECT_EQ(d.stop(), 0);
}

// Typed mail in the compose window is never thrown away unasked: the window's close button and
// Discard ask in the page's own dialog, "Keep editing" keeps window and text, and "Discard"
// closes the window (it never shows the mailbox in its place). An untouched draft closes at once.
TEST(Desktop, ComposeWindowAsksBeforeTypedTextIsThrownAway) {
    auto user = qv::testing::freshMailUser("deskdisc");
    append(user, 1, "", "Welcome");
    Desktop d("discard");
    d.start();
    d.connectAndSignIn(user);
    d.waitFor("typeof window.openCompose === 'function' && typeof window.qvDesktopOpenCompose === 'function'", 10s,
              "the page scripts");
    const auto openCompose = [&] {
        d.target = "main";
        d.eval("window.openCompose(); return true;");
        (void)waitUntil([&] { return !d.windowNamed("compose").is_null(); }, {.limit = 15s, .every = 100ms});
        d.target = "compose";
        d.waitFor(
            "typeof window.qvDesktopBeforeClose === 'function' && typeof window.qvDesktopCloseWindow === 'function'",
            15s, "the compose page");
    };
    const auto closed = [&] {
        return waitUntil([&] { return d.windowNamed("compose").is_null(); }, {.limit = 10s, .every = 100ms});
    };
    const std::string asking = "!document.getElementById('discard-modal').classList.contains('hidden')";

    // Nothing typed: the close button closes at once.
    openCompose();
    ASSERT_EQ(d.cmd({{"op", "close"}})["ok"], true);
    EXPECT_TRUE(closed()) << "an untouched compose window stays open";

    // Typed text: the close button asks; "Keep editing" keeps the window and the text.
    openCompose();
    d.type("#subject", "Half a thought");
    d.eval("document.getElementById('editor').textContent = 'Dear team, about the'; return true;");
    ASSERT_EQ(d.cmd({{"op", "close"}})["ok"], true);
    d.waitFor(asking, 10s, "the question on closing");
    d.screenshot("compose-window-discard.png");
    d.click("#discard-keep");
    std::this_thread::sleep_for(std::chrono::seconds(4));  // beyond the shell's wait for the page's answer
    ASSERT_FALSE(d.windowNamed("compose").is_null()) << "Keep editing lost the window";
    EXPECT_EQ(d.eval("return document.getElementById('subject').value"), "Half a thought");
    EXPECT_EQ(d.eval("return document.getElementById('editor').textContent"), "Dear team, about the");

    // Discard asks too; discarding closes the window.
    d.click("#discard-btn");
    d.waitFor(asking, 10s, "the question on Discard");
    d.click("#discard-confirm");
    EXPECT_TRUE(closed()) << "Discard left the compose window open";
    d.target = "main";
    EXPECT_FALSE(d.windowNamed("main").is_null());
    EXPECT_EQ(d.stop(), 0);
}

// Files dropped from the system on the chat page's message box: the shell uploads them to the
// chat upload route and the page hears of them once, in one event; the good file becomes an
// attachment reference in the box the files fell on, the folder and the refused type come back
// as errors. Back on the inbox a drop uploads nothing.
TEST(Desktop, FilesDroppedOnTheChatPageBecomeAttachments) {
    auto user = qv::testing::freshMailUser("deskdrop");
    Desktop d("chatdrop");
    d.start();
    d.connectAndSignIn(user);
    d.eval("location.href = '/chat'; return true;");
    d.waitFor(
        "location.pathname === '/chat' && document.getElementById('chat-new-channel-btn') && "
        "typeof window.qvDesktopSetChatViewing === 'function'",
        15s, "the chat page");
    d.click("#chat-new-channel-btn");
    d.type("#chat-channel-name", "drops");
    d.click("#chat-channel-create");
    d.waitFor(
        "!document.getElementById('chat-view').classList.contains('hidden') && "
        "document.getElementById('chat-input').getBoundingClientRect().width > 0",
        15s, "the open channel");
    d.eval(
        "window.__qvDrops = []; window.__qvRuntime.on('qv:chat:uploaded', e => window.__qvDrops.push(e.data));"
        "return true;");

    const std::string notes = "Minutes of the drop meeting\n";
    std::ofstream(d.home() + "/minutes.txt") << notes;
    fs::create_directories(d.home() + "/dir");
    std::ofstream(d.home() + "/x.exe") << "MZ";
    json at = d.eval(
        "const r = document.getElementById('chat-input').getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    json paths = {d.home() + "/dir", d.home() + "/minutes.txt", d.home() + "/x.exe"};
    ASSERT_EQ(d.cmd({{"op", "drop"}, {"paths", paths}, {"x", at[0]}, {"y", at[1]}})["ok"], true);
    d.waitFor("window.__qvDrops.length > 0", 15s, "the uploaded event");
    d.waitFor("/\\[attachment:\\d+\\]/.test(document.getElementById('chat-input').value)", 5s,
              "the attachment in the message box");
    std::this_thread::sleep_for(500ms);  // a second event would have come by now

    json drops = d.eval("return window.__qvDrops");
    ASSERT_EQ(drops.size(), 1u) << drops.dump();
    json ev = json::parse(drops[0].get<std::string>());
    EXPECT_EQ(ev["target"], "chat-input");
    ASSERT_EQ(ev["files"].size(), 1u) << ev.dump();
    EXPECT_EQ(ev["files"][0]["filename"], "minutes.txt");
    const int64_t id = ev["files"][0]["id"].get<int64_t>();
    ASSERT_EQ(ev["errors"].size(), 2u) << ev.dump();
    EXPECT_EQ(ev["errors"][0], "dir: directory (dropped a folder?)");
    EXPECT_EQ(ev["errors"][1].get<std::string>().rfind("x.exe: upload failed (415 ", 0), 0u) << ev.dump();
    EXPECT_EQ(d.eval("return document.getElementById('chat-input').value"), "[attachment:" + std::to_string(id) + "]");
    EXPECT_EQ(d.eval("return document.activeElement.id"), "chat-input");
    // Sent, the message carries the attachment: the stored file, byte for byte.
    d.click("#chat-send-btn");
    d.waitFor("document.querySelector('#chat-messages a.chat-attachment-link')", 15s, "the sent attachment");
    EXPECT_EQ(d.eval("const a = document.querySelector('#chat-messages a.chat-attachment-link');"
                     "return fetch(a.getAttribute('href')).then(r => r.text())"),
              notes);
    d.screenshot("chat-drop.png");

    // On the inbox the drop is the page's: no upload, no event.
    d.eval("location.href = '/'; return true;");
    d.waitFor("location.pathname.indexOf('/mailbox/') === 0 && document.getElementById('message-list')", 15s,
              "the inbox");
    d.eval(
        "window.__qvDrops = []; window.__qvRuntime.on('qv:chat:uploaded', e => window.__qvDrops.push(e.data));"
        "return true;");
    auto chatDropLines = [&] {
        const std::string log = d.log();
        size_t n = 0;
        for (size_t p = log.find("[desktop] chat drop"); p != std::string::npos;
             p = log.find("[desktop] chat drop", p + 1))
            ++n;
        return n;
    };
    const size_t before = chatDropLines();
    EXPECT_EQ(before, 2u) << "the folder and the refused file";
    EXPECT_EQ(d.cmd({{"op", "drop"}, {"paths", {d.home() + "/x.exe"}}, {"x", 300}, {"y", 300}})["ok"], true);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.eval("return window.__qvDrops.length"), 0);
    EXPECT_EQ(chatDropLines(), before) << "a drop on the inbox was uploaded";
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
