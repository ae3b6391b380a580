// The suite applications as a user meets them: the real executable's windows under Xvfb on a
// session bus whose notification server is python3-dbusmock's daemon. A mail window against a
// TLS stand-in instance (test CA) shows its sign-in page and the update banner from a loopback
// feed; a second launch focuses the first window, with and without a session bus; in local mode
// against Dovecot the mail window signs in, opens its siblings (chat on its own page, signed in),
// and outlives a killed core; the shipped executable takes no test hooks.
//
// Run by CTest under dbus-run-session (tests/e2e/suite/CMakeLists.txt).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "desktop/updater/manifest.hpp"
#include "e2e/desktop/harness.hpp"
#include "http/server.hpp"
#include "support/h2_server.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"
#include "web/assets.hpp"

using qv::testing::waitUntil;

namespace qv::desktop_e2e {
namespace {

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

const std::string kSignInPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title><script>var QV_DESKTOP = false;</script>"
    "<style>body{font-family:sans-serif;background:#0f172a;color:#e2e8f0;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0}main{background:#1e293b;padding:40px;border-radius:16px}</style>"
    "</head><body><main><h1>Sign in to Quorvane</h1><p>Use your mail address and password.</p></main></body></html>";

std::string suiteDir(const Desktop& d) { return d.home() + "/.config/QuorvaneSuite"; }
std::string logOf(const Desktop& d, const std::string& slug) { return readAll(d.dataDir() + "/" + slug + ".log"); }

// An Ed25519 pair made for the test, signing the manifest as the maker would.
class Signer {
public:
    Signer() {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        publicKey = base64::encode(std::string(reinterpret_cast<char*>(raw), n), base64::kRawUrl);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64::encode(std::string(reinterpret_cast<char*>(sig), n), base64::kRawUrl);
    }
    std::string publicKey;

private:
    EVP_PKEY* key_ = nullptr;
};

// The update feed on loopback, offering 9.9.0 signed with the signer's key; with `installer`, a
// Linux entry for those bytes, served by the feed itself.
class Feed {
public:
    explicit Feed(const Signer& s, std::string installer = {}) : installer_(std::move(installer)) {
        server_ =
            std::make_unique<http::Server>(http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
                ++requests;
                if (r.path == kInstallerPath && !installer_.empty()) {
                    w.header().set("Content-Type", "application/octet-stream");
                    return w.setStaticBody(installer_);
                }
                if (r.path != desktop::updater::kFeedPath) return w.writeHeader(404);
                w.header().set("Content-Type", "application/json");
                w.writeHeader(200);
                w.write(body_);
            });
        port_ = *server_->start();
        desktop::updater::Manifest m;
        m.product = std::string(desktop::updater::kProduct);
        m.version = "9.9.0";
        m.notes = "Faster sync";
        m.url = "https://downloads.example/quorvane-suite-9.9.0.tar.gz";
        m.sha256 = std::string(64, 'a');
        m.size = 1048576;
        m.sig = s.sign(desktop::updater::Canonical(m));
        json body{{"product", m.product}, {"version", m.version}, {"date", "2026-12-01"}, {"notes", m.notes},
                  {"url", m.url},         {"sha256", m.sha256},   {"size", m.size},       {"sig", m.sig}};
        if (!installer_.empty()) {
            unsigned char md[32];
            unsigned n = 0;
            EVP_Digest(installer_.data(), installer_.size(), md, &n, EVP_sha256(), nullptr);
            std::string hex;
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned i = 0; i < n; ++i) {
                hex += kHex[md[i] >> 4];
                hex += kHex[md[i] & 15];
            }
            m.platforms["linux"] = {base() + kInstallerPath, hex, static_cast<int64_t>(installer_.size())};
            m.psig = s.sign(desktop::updater::PlatformsCanonical(m));
            body["platforms"] = {
                {"linux", {{"url", m.platforms["linux"].url}, {"sha256", hex}, {"size", installer_.size()}}}};
            body["psig"] = m.psig;
        }
        body_ = body.dump();
    }
    ~Feed() { server_->stop(); }
    std::string url() const { return base() + std::string(desktop::updater::kFeedPath); }
    std::atomic<int> requests{0};

private:
    static constexpr const char* kInstallerPath = "/quorvane/downloads/Quorvane-Suite-9.9.0-linux.tar.gz";
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    const std::string installer_;
    std::string body_;
    std::unique_ptr<http::Server> server_;
    int port_ = 0;
};

TEST(Suite, HostedOverTLSShowsTheSignInPageAndTheUpdateBanner) {
    qv::testing::H2TestServer instance([](const qv::testing::H2Request& r) -> qv::testing::H2Reply {
        if (r.path == "/login") return {200, kSignInPage, {{"content-type", "text/html; charset=utf-8"}}};
        if (r.path == "/api/version") return {200, R"({"version":"1.0.0"})", {{"content-type", "application/json"}}};
        if (r.path.rfind("/api/events", 0) == 0) return {401, R"({"error":"unauthorized"})"};
        return {404, "not found", {{"content-type", "text/plain"}}};
    });
    Signer signer;
    Feed feed(signer);
    const std::string base = "https://127.0.0.1:" + std::to_string(instance.port());
    Desktop d("hosted-tls");
    Desktop::Launch l;
    l.args = {"--suite-hosted", base};
    l.env = {{"SSL_CERT_FILE", instance.caFile()},
             {"QV_TEST_UPDATE_FEED", feed.url()},
             {"QV_TEST_UPDATE_KEY", signer.publicKey},
             {"QV_TEST_VERSION", "1.0.0"},
             {"QV_TEST_UPDATE_FIRST_CHECK_MS", "300"}};
    d.start(l);
    json w = d.window();
    EXPECT_EQ(w["title"], "Quorvane");
    EXPECT_EQ(w["width"], 1280);
    EXPECT_EQ(w["height"], 800);
    d.waitFor("document.body.innerText.indexOf('Sign in to Quorvane') >= 0", 20s, "the instance's sign-in page");
    EXPECT_EQ(d.eval("return location.pathname"), "/");  // the address stays "/", the page is /login
    d.waitFor("document.body.innerText.indexOf('Quorvane Suite update available') >= 0", 20s, "the update banner");
    d.screenshot("suite-hosted-signin-update.png");
    // Without a Linux installer the banner points at the download page; "Remind me later" hides
    // it, with nothing pending to record.
    EXPECT_EQ(
        d.eval("return Array.from(document.querySelectorAll('#qv-update-actions button')).map(b => b.textContent)"),
        json::array({"Download page", "Remind me later"}));
    d.eval(
        "Array.from(document.querySelectorAll('#qv-update-actions button'))"
        ".find(b => b.textContent === 'Remind me later').click(); return true;");
    d.waitFor("!document.getElementById('qv-update-banner')", 10s, "the banner to go");
    EXPECT_FALSE(fs::exists(suiteDir(d) + "/updates.json"));
    EXPECT_NE(logOf(d, "mail").find("[suite] Quorvane (hosted mode → " + base + ") starting"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

// With a Linux installer on the feed the banner offers the installation: the window's
// UpdateService downloads and verifies it into the suite folder, answers that automatic install
// is not available here, and the banner follows the download.
TEST(Suite, TheUpdateBannerStagesTheInstallerThroughTheWindowsService) {
    qv::testing::H2TestServer instance([](const qv::testing::H2Request& r) -> qv::testing::H2Reply {
        if (r.path == "/login") return {200, kSignInPage, {{"content-type", "text/html; charset=utf-8"}}};
        if (r.path.rfind("/api/events", 0) == 0) return {401, R"({"error":"unauthorized"})"};
        return {404, "not found", {{"content-type", "text/plain"}}};
    });
    std::string installer(3 << 20, '\0');
    for (size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 13 + (i >> 9)) & 255);
    Signer signer;
    Feed feed(signer, installer);
    Desktop d("hosted-install");
    Desktop::Launch l;
    l.args = {"--suite-hosted", "https://127.0.0.1:" + std::to_string(instance.port())};
    l.env = {{"SSL_CERT_FILE", instance.caFile()},
             {"QV_TEST_UPDATE_FEED", feed.url()},
             {"QV_TEST_UPDATE_KEY", signer.publicKey},
             {"QV_TEST_VERSION", "1.0.0"},
             {"QV_TEST_UPDATE_FIRST_CHECK_MS", "300"}};
    d.start(l);
    d.waitFor("document.body.innerText.indexOf('Version 9.9.0 is ready to install.') >= 0", 20s, "the update banner");
    EXPECT_EQ(
        d.eval("return Array.from(document.querySelectorAll('#qv-update-actions button')).map(b => b.textContent)"),
        json::array({"Install update", "Remind me later"}));
    d.eval(
        "window.__qvStates = []; window.__qvRuntime.on('qv:update:state', e => window.__qvStates.push(e.data));"
        "Array.from(document.querySelectorAll('#qv-update-actions button'))"
        ".find(b => b.textContent === 'Install update').click(); return true;");

    const std::string staged = suiteDir(d) + "/Quorvane-Suite-9.9.0-linux.download";
    EXPECT_TRUE(waitUntil([&] { return fs::exists(staged); }, 20s)) << logOf(d, "mail");
    EXPECT_TRUE(readAll(staged) == installer) << "the staged installer differs";
    EXPECT_FALSE(fs::exists(staged + ".part"));
    // The banner ends by telling where the installer is and where to download the new version,
    // instead of staying at 100 %.
    d.waitFor(
        "document.getElementById('qv-update-title') && "
        "document.getElementById('qv-update-title').textContent === 'Update downloaded'",
        10s, "the banner's last state");
    EXPECT_EQ(
        d.eval("return document.getElementById('qv-update-body').textContent"),
        "Version 9.9.0 is saved in " + staged +
            ". Install it from there, or download it from https://downloads.quorvane.example/quorvane/downloads/.");
    EXPECT_EQ(
        d.eval("return Array.from(document.querySelectorAll('#qv-update-actions button')).map(b => b.textContent)"),
        json::array({"Download page", "Hide"}));
    json last = d.eval(
        "const s = window.__qvStates[window.__qvStates.length - 1]; return typeof s === 'string' ? JSON.parse(s) : s");
    EXPECT_EQ(last["status"], "staged");
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["file"], staged);
    EXPECT_NE(logOf(d, "mail").find("[update] install requested from webview"), std::string::npos);
    // The answer the page gets when it asks again: the installer is staged, installing is not
    // available on this platform.
    std::string text;
    (void)waitUntil(  // the first call may still be returning
        [&] {
            json again = d.eval("return window.__qvRuntime.call('main.UpdateService.InstallUpdate')");
            text = again.is_string() ? again.get<std::string>() : again.dump();
            return text.find("download already in progress") == std::string::npos;
        },
        {.limit = 5s, .every = 100ms});
    EXPECT_NE(text.find("automatic install is not supported on this platform yet"), std::string::npos) << text;
    d.screenshot("suite-update-staged.png");
    EXPECT_EQ(d.stop(), 0);
}

// What a stand-in instance answers at /api/version.
void answerVersion(http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"version":"1.5.0"})");
}

// A plain loopback instance is enough to hold the lock. It answers its version, and its sign-in
// page, or 503 for that page while it is "down".
class PlainInstance {
public:
    PlainInstance() {
        server_ =
            std::make_unique<http::Server>(http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
                if (r.path == "/api/version") return answerVersion(w);
                if (r.path == "/login") {
                    if (down) return w.writeHeader(503);
                    w.header().set("Content-Type", "text/html; charset=utf-8");
                    w.writeHeader(200);
                    w.write(kSignInPage);
                    return;
                }
                w.writeHeader(r.path == "/api/events" ? 401 : 404);
            });
        port_ = *server_->start();
    }
    ~PlainInstance() { server_->stop(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<bool> down{false};

private:
    std::unique_ptr<http::Server> server_;
    int port_ = 0;
};

TEST(Suite, ASecondLaunchFocusesTheFirstWithAndWithoutASessionBus) {
    PlainInstance instance;
    for (bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "session bus" : "no session bus");
        Desktop d(bus ? "single-bus" : "single-nobus");
        Desktop::Launch l;
        l.args = {"--suite-hosted", instance.base()};
        if (!bus) l.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + d.home() + "/no-bus";
        d.start(l);
        d.waitFor("document.body.innerText.indexOf('Sign in to Quorvane') >= 0", 20s, "the first window's page");
        const pid_t second =
            spawn({QV_EXE, "--suite-hosted", instance.base()}, d.environment(l), d.home() + "/second.out");
        EXPECT_EQ(waitExit(second, 15s), 0);
        EXPECT_TRUE(waitUntil(
            [&] { return logOf(d, "mail").find("[suite] second instance launch — focusing") != std::string::npos; },
            10s))
            << logOf(d, "mail");
        EXPECT_NE(logOf(d, "mail").find("[suite] Quorvane is already running — brought it to the front"),
                  std::string::npos);
        if (!bus) {
            EXPECT_TRUE(fs::exists(suiteDir(d) + "/org.quorvane.Quorvane.suite.mail.sock"));
        }
        EXPECT_EQ(d.window()["title"], "Quorvane");  // the first window still answers
        d.screenshot(bus ? "suite-single-bus.png" : "suite-single-nobus.png");
        EXPECT_EQ(d.stop(), 0);
    }
}

// The executable as shipped takes nothing from QV_TEST_MODE: no driver socket, no feed or key
// from the environment (and, built without a feed or key, no update checks at all); the
// executable built for the tests keeps both hooks. Neither the hooks' code nor their names are
// in the shipped file.
TEST(Suite, TheShippedBuildIgnoresTheTestHooks) {
    PlainInstance instance;
    Signer signer;
    Feed feed(signer);
    struct Case {
        const char* exe;
        bool hooks;
    };
    for (const Case& c : {Case{QV_EXE, true}, Case{QV_SHIPPED_EXE, false}}) {
        SCOPED_TRACE(c.exe);
        const std::string binary = readAll(c.exe);
        for (const char* name : {"QV_DESKTOP_DRIVER", "QV_TEST_UPDATE_KEY", "QV_TEST_UPDATE_FEED"})
            EXPECT_EQ(binary.find(name) != std::string::npos, c.hooks) << name;

        feed.requests = 0;
        Desktop d(c.hooks ? "hooks-test-build" : "hooks-shipped");
        Desktop::Launch l;
        l.args = {"--suite-hosted", instance.base()};
        l.env = {{"QV_TEST_UPDATE_FEED", feed.url()},
                 {"QV_TEST_UPDATE_KEY", signer.publicKey},
                 {"QV_TEST_VERSION", "1.0.0"},
                 {"QV_TEST_UPDATE_FIRST_CHECK_MS", "0"},
                 {"QV_START_TRACE", "1"}};
        const pid_t pid =
            spawn({c.exe, "--suite-hosted", instance.base()}, d.environment(l), d.home() + "/quorvane.out");
        ASSERT_TRUE(waitUntil([&] { return logOf(d, "mail").find("shell: window shown") != std::string::npos; }, 30s))
            << readAll(d.home() + "/quorvane.out");
        if (c.hooks) {
            d.attach(pid, l.socket);
            d.waitFor("document.body.innerText.indexOf('Quorvane Suite update available') >= 0", 20s,
                      "the update banner");
            EXPECT_GE(feed.requests.load(), 1);
            EXPECT_EQ(d.stop(), 0);
            continue;
        }
        std::this_thread::sleep_for(2s);  // long past the first check the environment asks for
        EXPECT_FALSE(fs::exists(d.home() + "/" + l.socket)) << "no driver socket";
        EXPECT_EQ(feed.requests.load(), 0) << "no update checks";
        const std::string log = logOf(d, "mail");
        EXPECT_NE(log.find("[update] this build has no update feed or key \u2014 update checks are off"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("[update] check failed"), std::string::npos) << log;
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(pid, 30s), 0);
    }
}

// A hosted window whose instance cannot be reached shows why, with "Try again" and "Change
// address"; the address form moves the window to a live instance. An instance that answers its
// first page with 503 shows the same page, and "Try again" loads the page once it is back.
TEST(Suite, AnInstanceThatCannotShowItsPageSaysWhyWithTryAgainAndChangeAddress) {
    const std::string gone = "http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort());
    PlainInstance live;
    {
        Desktop d("hosted-unreachable");
        Desktop::Launch l;
        l.args = {"--suite-hosted", gone};
        d.start(l);
        d.waitFor("document.getElementById('try-again') && document.getElementById('change-address')", 20s,
                  "the page for an unreachable instance");
        EXPECT_EQ(d.eval("return document.title"), "Can’t reach your Quorvane instance");
        EXPECT_EQ(d.eval("return document.getElementById('address').textContent"), gone);
        EXPECT_EQ(d.eval("return document.getElementById('cause').textContent"),
                  "Nothing answered at this address: the server may be stopped, or the address may be wrong.");
        d.screenshot("suite-hosted-unreachable.png");

        // "Try again" asks again: the instance is still away, so the page comes back.
        d.eval("window.__qvBeforeRetry = true; return true;");
        d.click("#try-again");
        d.waitFor("!window.__qvBeforeRetry && document.getElementById('try-again')", 20s, "the page loaded again");

        d.click("#change-address");
        d.waitFor("document.getElementById('instance-url') && location.pathname === '/_suite/address'", 20s,
                  "the address form");
        EXPECT_EQ(d.eval("return document.getElementById('instance-url').value"), gone);
        EXPECT_EQ(d.eval("return document.getElementById('choice-local').hidden"), true);
        EXPECT_EQ(d.eval("return document.getElementById('title').textContent"), "Change the instance address");
        d.screenshot("suite-hosted-change-address.png");
        d.type("#instance-url", live.base());
        d.click("#continue");
        d.waitFor("document.body.innerText.indexOf('Sign in to Quorvane') >= 0", 20s,
                  "the live instance's sign-in page");
        EXPECT_EQ(readAll(suiteDir(d) + "/suite.json"),
                  "{\n  \"connection\": {\n    \"mode\": \"hosted\",\n    \"instance_url\": \"" + live.base() +
                      "\"\n  }\n}\n");
        EXPECT_NE(logOf(d, "mail").find("[suite] instance address changed to " + live.base()), std::string::npos);
        EXPECT_EQ(d.stop(), 0);
    }
    {
        live.down = true;
        Desktop d("hosted-server-error");
        Desktop::Launch l;
        l.args = {"--suite-hosted", live.base()};
        d.start(l);
        d.waitFor("document.getElementById('try-again')", 20s, "the page for an instance answering 503");
        EXPECT_EQ(d.eval("return document.title"), "Your Quorvane instance is having trouble");
        EXPECT_EQ(d.eval("return document.getElementById('cause').textContent"),
                  "It answered with an error (status 503).");
        d.screenshot("suite-hosted-server-error.png");
        live.down = false;
        d.click("#try-again");
        d.waitFor("document.body.innerText.indexOf('Sign in to Quorvane') >= 0", 20s, "the sign-in page once back");
        EXPECT_EQ(d.stop(), 0);
    }
}

// An instance with a page of htmx fragments (the sign-in page stands in for the mailbox): a
// folder link loads its list into the page, as the mail pages' links do. It can go away for
// good (its listener closed) after its first page was shown.
class FragmentInstance {
public:
    FragmentInstance() {
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, [](http::Request& r, http::ResponseWriter& w) {
            if (r.path == "/api/version") return answerVersion(w);
            // As the server's own answers: nothing kept by the web view between clicks. No
            // connection outlives its answer, so that once gone the instance refuses at once.
            w.header().set("Cache-Control", "no-store");
            w.header().set("Connection", "close");
            if (r.path == "/static/js/htmx.min.js") {
                const embed::File* f = web::assets::All().find("js/htmx.min.js");
                w.header().set("Content-Type", "application/javascript");
                w.writeHeader(f ? 200 : 404);
                if (f) w.write(f->data);
                return;
            }
            if (r.path == "/mailbox/me/sent") {
                w.header().set("Content-Type", "text/html; charset=utf-8");
                w.writeHeader(200);
                w.write("<p id=\"sent-list\">Sent list</p>");
                return;
            }
            if (r.path == "/login" || r.path == "/mailbox/me/inbox") {
                w.header().set("Content-Type", "text/html; charset=utf-8");
                w.writeHeader(200);
                w.write(
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Inbox</title>"
                    "<script src=\"/static/js/htmx.min.js\"></script></head><body>"
                    "<a id=\"sent\" href=\"#\" hx-get=\"/mailbox/me/sent\" hx-target=\"#list\">Sent</a>"
                    "<div id=\"list\"><p>Inbox list</p></div></body></html>");
                return;
            }
            w.writeHeader(r.path == "/api/events" ? 401 : 404);
        });
        port_ = *server_->start();
    }
    ~FragmentInstance() { goAway(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The server and its listening socket go: a connection is refused from then on.
    void goAway() { server_.reset(); }

private:
    std::unique_ptr<http::Server> server_;
    int port_ = 0;
};

// An instance that goes away after its first page was shown: a click that asks it for part of
// the page (a folder's list) leads to the same page of ours as a window that could never reach
// it (the address, the cause in plain words, "Try again", "Change address"), not a stale list
// that no click changes.
TEST(Suite, AnInstanceThatGoesAwayAfterItsFirstPageIsShownSaysSo) {
    FragmentInstance instance;
    Desktop d("hosted-gone");
    Desktop::Launch l;
    l.args = {"--suite-hosted", instance.base()};
    d.start(l);
    d.waitFor("window.htmx && document.getElementById('sent')", 20s, "the instance's first page");
    d.click("#sent");
    d.waitFor("document.getElementById('sent-list')", 20s, "the folder's list while the instance is there");

    instance.goAway();
    d.click("#sent");
    // Refused at once, or (a kept connection that no one answers any more) after the 20 s a page
    // load may take before its first byte.
    d.waitFor("document.getElementById('try-again') && document.getElementById('change-address')", 50s,
              "our page once the instance has gone");
    EXPECT_EQ(d.eval("return document.title"), "Can’t reach your Quorvane instance");
    EXPECT_EQ(d.eval("return document.getElementById('address').textContent"), instance.base());
    const std::string cause = d.eval("return document.getElementById('cause').textContent");
    EXPECT_TRUE(cause == "Nothing answered at this address: the server may be stopped, or the address may be wrong." ||
                cause == "The server did not answer in time.")
        << cause;
    d.screenshot("suite-hosted-gone.png");
    EXPECT_EQ(d.stop(), 0);
}

// An instance that takes the connection and never answers: our page says so within 25 s, not
// after the exchange's limit of minutes.
TEST(Suite, AnInstanceThatNeverAnswersIsShownAsNotAnsweringWithinTwentyFiveSeconds) {
    const qv::testing::LoopbackListener silent = qv::testing::listenOnLoopback(64);  // never accepts
    const std::string address = "http://127.0.0.1:" + std::to_string(silent.port);
    Desktop d("hosted-silent");
    Desktop::Launch l;
    l.args = {"--suite-hosted", address};
    const auto started = Clock::now();
    d.start(l);
    d.waitFor("document.getElementById('try-again')",
              std::chrono::duration_cast<std::chrono::milliseconds>(26s - (Clock::now() - started)),
              "our page for an instance that never answers");
    EXPECT_LT(Clock::now() - started, 25s);
    EXPECT_EQ(d.eval("return document.title"), "Can’t reach your Quorvane instance");
    EXPECT_EQ(d.eval("return document.getElementById('cause').textContent"), "The server did not answer in time.");
    EXPECT_EQ(d.eval("return document.getElementById('address').textContent"), address);
    d.screenshot("suite-hosted-silent.png");
    EXPECT_EQ(d.stop(), 0);
    ::close(silent.fd);
}

// A suite file naming another scheme opens the chooser's address form with the reason.
TEST(Suite, AnAddressOfAnotherSchemeAsksForAnotherAddress) {
    Desktop d("hosted-ftp", Home::FirstRun);
    fs::create_directories(suiteDir(d));
    std::ofstream(suiteDir(d) + "/suite.json")
        << R"({"connection":{"mode":"hosted","instance_url":"ftp://files.example.test"}})";
    d.start("firstrun");
    d.target = "firstrun";
    d.waitFor("document.getElementById('continue') && document.getElementById('error').textContent !== ''", 20s,
              "the address form with its reason");
    EXPECT_EQ(d.eval("return document.getElementById('error').textContent"),
              "Only http:// and https:// addresses can be used, not ftp://");
    EXPECT_EQ(d.eval("return document.getElementById('instance-url').value"), "ftp://files.example.test");
    d.screenshot("suite-hosted-ftp.png");
    EXPECT_EQ(d.stop(), 0);
}

int64_t corePid(const Desktop& d) {
    auto j = json::parse(readAll(suiteDir(d) + "/core.json"), nullptr, false);
    return j.is_object() ? j.value("pid", int64_t(0)) : 0;
}

TEST(Suite, LocalModeSignsInOpensSiblingsAndOutlivesItsCore) {
    auto user = qv::testing::freshMailUser("suite");
    append(user, 2, "", "Welcome");
    Desktop d("local");
    fs::create_directories(suiteDir(d));
    std::ofstream(suiteDir(d) + "/suite.json") << R"({"connection":{"mode":"local","instance_url":""}})";
    Desktop::Launch l;
    l.socket = "{slug}.sock";
    d.start(l);
    EXPECT_EQ(d.window()["title"], "Quorvane");
    // The window comes up while the core starts beside it.
    int64_t firstCore = 0;
    EXPECT_TRUE(waitUntil([&] { return (firstCore = corePid(d)) > 0; }, 20s));
    ASSERT_GT(firstCore, 0) << "core.json appears";
    d.screenshot("suite-local-signin.png");
    d.connectAndSignIn(user);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length === 2", 30s, "the synced inbox");
    d.screenshot("suite-local-inbox.png");
    EXPECT_TRUE(fs::exists(suiteDir(d) + "/session.json"));

    auto launch = [&](const std::string& name) {
        return d.eval("return window.__qvRuntime.call('main.SuiteService.LaunchApp', " + json(name).dump() + ")");
    };
    EXPECT_EQ(launch("mail"), "self");
    EXPECT_EQ(launch("files"), "unknown app: unknown app \"files\" (want mail|calendar|notes|contacts|chat)");
    EXPECT_EQ(d.eval("return window.__qvRuntime.call('main.SuiteService.AppInfo')"),
              R"({"app":"mail","name":"Quorvane","slug":"mail"})");
    EXPECT_EQ(launch("Notes"), "ok");
    std::smatch m;
    std::string log;
    ASSERT_TRUE(waitUntil(
        [&] {
            log = logOf(d, "mail");
            return std::regex_search(log, m, std::regex(R"(\[suite\] launched Jotterby \(pid (\d+)\))"));
        },
        5s))
        << log;
    {
        Desktop notes("local", Home::Existing);
        notes.attach(static_cast<pid_t>(std::stoi(m[1].str())), "notes.sock");
        EXPECT_EQ(notes.window()["title"], "Jotterby");
        notes.waitFor("location.pathname.indexOf('/notes') === 0", 30s, "the notes page, signed in");
        notes.screenshot("suite-local-notes.png");
        ::kill(notes.pid(), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(notes.pid(), 0) != 0; }, 30s));
    }

    // Chat is the single-process desktop on the core's store: it opens on the chat page, signed
    // in with the session the mail window holds, without a second sign-in.
    EXPECT_EQ(launch("chat"), "ok");
    ASSERT_TRUE(waitUntil(
        [&] {
            log = logOf(d, "mail");
            return std::regex_search(log, m, std::regex(R"(\[suite\] launched Murmelo \(pid (\d+)\))"));
        },
        5s))
        << log;
    {
        Desktop chat("local", Home::Existing);
        chat.attach(static_cast<pid_t>(std::stoi(m[1].str())), "chat.sock");
        chat.waitFor("location.pathname.indexOf('/chat') === 0 && !document.getElementById('login-form')", 30s,
                     "the chat page, signed in");
        EXPECT_NE(logOf(d, "chat").find("[desktop] signed in with the suite's session at the local core"),
                  std::string::npos)
            << logOf(d, "chat");
        chat.screenshot("suite-local-chat.png");
        ::kill(chat.pid(), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(chat.pid(), 0) != 0; }, 30s));
    }

    // The core dies under the open window: a new core answers, still signed in.
    ASSERT_EQ(::kill(static_cast<pid_t>(firstCore), SIGKILL), 0);
    const auto killed = Clock::now();
    const auto back = waitUntil(
        [&] {
            json r = d.cmd({{"op", "eval"}, {"js", "return fetch('/api/counts').then(r => r.status, () => 0)"}});
            return r["ok"] == true && r["value"] == 200;
        },
        {.limit = 25s, .every = 100ms, .what = "a new core answering"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    ASSERT_TRUE(back) << logOf(d, "mail");
    EXPECT_LE(took.count(), 25000);
    const int64_t secondCore = corePid(d);
    EXPECT_NE(secondCore, firstCore);
    EXPECT_GT(secondCore, 0);
    d.cmd({{"op", "reload"}});
    d.waitFor(
        "location.pathname.indexOf('/mailbox/') === 0 && "
        "document.querySelectorAll('#message-list [data-message-id]').length === 2",
        30s, "the inbox on the new core");
    d.screenshot("suite-local-after-core-crash.png");
    std::printf("window back on a new core %lld ms after the kill\n", static_cast<long long>(took.count()));

    EXPECT_EQ(d.stop(), 0);
    ::kill(static_cast<pid_t>(secondCore), SIGTERM);
}

// The switcher's mail badge of every suite window tells the same number after a message is read
// in the mail window: the mail window's own badge follows its read (which sends no event), and
// the calendar and notes windows opened afterwards show the same count.
TEST(Suite, SwitcherBadgesAgreeAcrossWindowsAfterARead) {
    auto user = qv::testing::freshMailUser("badgeread");
    append(user, 3, "", "Unread");
    Desktop d("badge-read");
    fs::create_directories(suiteDir(d));
    std::ofstream(suiteDir(d) + "/suite.json") << R"({"connection":{"mode":"local","instance_url":""}})";
    Desktop::Launch l;
    l.socket = "{slug}.sock";
    d.start(l);
    d.connectAndSignIn(user);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length === 3", 30s, "the synced inbox");
    const std::string badge =
        "(function () { var b = document.querySelector('[data-badge=\"mail\"]');"
        " return b && !b.hidden ? b.textContent : ''; })()";
    // The page's own minute-long refresh brings it there at the latest.
    d.waitFor(badge + " === '3'", 70s, "the mail badge at 3");

    d.click("#message-list [data-message-id]");
    d.waitFor("location.pathname.split('/').length === 5", 20s, "the opened message");

    std::map<std::string, std::string> shown;
    for (const std::string app : {"calendar", "notes"}) {
        EXPECT_EQ(d.eval("return window.__qvRuntime.call('main.SuiteService.LaunchApp', " + json(app).dump() + ")"),
                  "ok");
        const std::string name = app == "calendar" ? "Tidewick" : "Jotterby";
        std::smatch m;
        std::string log;
        ASSERT_TRUE(waitUntil(
            [&] {
                log = logOf(d, "mail");
                return std::regex_search(log, m, std::regex("\\[suite\\] launched " + name + " \\(pid (\\d+)\\)"));
            },
            5s))
            << log;
        Desktop sibling("badge-read", Home::Existing);
        sibling.attach(static_cast<pid_t>(std::stoi(m[1].str())), app + ".sock");
        sibling.waitFor("location.pathname.indexOf('/" + app + "') === 0 && " + badge + " !== ''", 30s,
                        "the " + app + " page with its mail badge");
        shown[app] = sibling.eval("return " + badge).get<std::string>();
        sibling.screenshot("suite-badge-" + app + ".png");
        ::kill(sibling.pid(), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(sibling.pid(), 0) != 0; }, 30s));
    }
    EXPECT_EQ(shown["calendar"], "2");
    EXPECT_EQ(shown["notes"], "2");
    try {
        d.waitFor(badge + " === '2'", 10s, "the mail window's own badge after the read");
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what() << "; the mail window shows " << d.eval("return " + badge).dump();
    }
    d.screenshot("suite-badge-mail.png");
    const int64_t core = corePid(d);
    EXPECT_EQ(d.stop(), 0);
    if (core > 0) ::kill(static_cast<pid_t>(core), SIGTERM);
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
