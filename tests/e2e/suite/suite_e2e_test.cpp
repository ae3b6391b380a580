// The suite applications as a user meets them: the real executable's windows under Xvfb on a
// session bus whose notification server is python3-dbusmock's daemon. A mail window against a
// TLS stand-in instance (test CA) shows its sign-in page and the update banner from a loopback
// feed; a second launch focuses the first window, with and without a session bus; in local mode
// against Dovecot the mail window signs in, opens its siblings, and outlives a killed core.
//
// Run by CTest under dbus-run-session (tests/e2e/suite/CMakeLists.txt).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "desktop/base64.hpp"
#include "desktop/updater/manifest.hpp"
#include "e2e/desktop/harness.hpp"
#include "http/server.hpp"
#include "support/h2_server.hpp"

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

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

// An Ed25519 pair made for the test, signing the manifest as the maker would.
class Signer {
public:
    Signer() {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        publicKey = desktop::encodeRawURLBase64(std::string(reinterpret_cast<char*>(raw), n));
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return desktop::encodeRawURLBase64(std::string(reinterpret_cast<char*>(sig), n));
    }
    std::string publicKey;

private:
    EVP_PKEY* key_ = nullptr;
};

// The update feed on loopback, offering 9.9.0 signed with the signer's key.
class Feed {
public:
    explicit Feed(const Signer& s) {
        desktop::updater::Manifest m;
        m.product = std::string(desktop::updater::kProduct);
        m.version = "9.9.0";
        m.notes = "Faster sync";
        m.url = "https://downloads.example/quorvane-suite-9.9.0.tar.gz";
        m.sha256 = std::string(64, 'a');
        m.size = 1048576;
        m.sig = s.sign(desktop::updater::Canonical(m));
        body_ = json{{"product", m.product}, {"version", m.version}, {"date", "2026-12-01"}, {"notes", m.notes},
                     {"url", m.url},         {"sha256", m.sha256},   {"size", m.size},        {"sig", m.sig}}
                    .dump();
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
            if (r.path != desktop::updater::kFeedPath) return w.writeHeader(404);
            w.header().set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write(body_);
        });
        port_ = *server_->start();
    }
    ~Feed() { server_->stop(); }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(desktop::updater::kFeedPath);
    }

private:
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
    EXPECT_NE(logOf(d, "mail").find("[suite] Quorvane (hosted mode → " + base + ") starting"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

// A plain loopback instance is enough to hold the lock.
class PlainInstance {
public:
    PlainInstance() {
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, [](http::Request& r, http::ResponseWriter& w) {
            if (r.path == "/login") {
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
        const pid_t second = spawn({QV_EXE, "--suite-hosted", instance.base()}, d.environment(l),
                                   d.home() + "/second.out");
        EXPECT_EQ(waitExit(second, 15s), 0);
        EXPECT_TRUE(eventually(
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
    const int64_t firstCore = corePid(d);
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
    ASSERT_TRUE(eventually(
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
        EXPECT_TRUE(eventually([&] { return ::kill(notes.pid(), 0) != 0; }, 30s));
    }

    // The core dies under the open window: a new core answers, still signed in.
    ASSERT_EQ(::kill(static_cast<pid_t>(firstCore), SIGKILL), 0);
    const auto killed = Clock::now();
    bool back = eventually(
        [&] {
            json r = d.cmd({{"op", "eval"}, {"js", "return fetch('/api/counts').then(r => r.status, () => 0)"}});
            return r["ok"] == true && r["value"] == 200;
        },
        25s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    ASSERT_TRUE(back) << logOf(d, "mail");
    EXPECT_LE(took.count(), 25000);
    const int64_t secondCore = corePid(d);
    EXPECT_NE(secondCore, firstCore);
    EXPECT_GT(secondCore, 0);
    d.cmd({{"op", "reload"}});
    d.waitFor("location.pathname.indexOf('/mailbox/') === 0 && "
              "document.querySelectorAll('#message-list [data-message-id]').length === 2",
              30s, "the inbox on the new core");
    d.screenshot("suite-local-after-core-crash.png");
    std::printf("window back on a new core %lld ms after the kill\n", static_cast<long long>(took.count()));

    EXPECT_EQ(d.stop(), 0);
    ::kill(static_cast<pid_t>(secondCore), SIGTERM);
}

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
