// The first-run chooser's handler: the page, the choose route's bodies and files, the scheme
// check before any probe (a raw loopback recorder stands behind http_proxy and would see one),
// the version probe against loopback stand-ins over http and over TLS with a test CA, and
// jsonEscape as JSON readers see it.
#include "desktop/hosted/firstrun.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop/modes/chooser.hpp"
#include "http/server.hpp"
#include "support/h2_server.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::hosted::firstrun_test {
namespace {

using nlohmann::json;

// Shared by the tests of the choose route and of validateHostedScheme, so both must give the same
// wording, character for character.
constexpr std::string_view kInsecure =
    "Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). Remove http:// "
    "from the address or use the https:// version.";

// An instance on loopback answering /api/version (and a redirect to it) as told.
struct Instance {
    // Tests change status and body between probes, while no request is running; the handler reads
    // them afresh for each request.
    int status = 200;
    std::string body = R"({"version":"1.5.0"})";
    std::atomic<int> hits{0};
    // The handler captures this, so the fields it uses are declared before the server: they exist
    // before it can answer and outlive it on destruction. A base address ending in /old is
    // redirected to the real version path.
    http::Server server{http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
                            ++hits;
                            if (r.path == "/old/api/version") {
                                w.header().set("Location", "/api/version");
                                w.writeHeader(302);
                                return;
                            }
                            // Any other path answers 404, so a probe that builds its path wrongly
                            // fails even when status is 200.
                            w.writeHeader(r.path == "/api/version" ? status : 404);
                            w.write(body);
                        }};
    // Starting the server is part of member initialisation, which follows declaration order; this
    // line therefore has to stay below server.
    uint16_t port = server.start().value();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A bare TCP listener that only counts connections: with http_proxy pointing at it, any plain
// HTTP exchange of the process lands here, whatever host it names.
class Recorder {
public:
    Recorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one at bind, and getsockname reads it
        // back for port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "the recorder cannot listen on loopback";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket listens and the port is known; the thread uses fd_ without
        // a lock because nothing changes it afterwards.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms timeout lets the loop look at stop_ again. A poll without a timeout
                // would keep the destructor's join waiting for a connection that may never come.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                // Counted before the reply is written, so a client that has its answer can rely on
                // the count already including it.
                ++connections_;
                char buf[4096];
                (void)::read(c, buf, sizeof buf);
                // An empty body and "Connection: close" let the client finish at once. The 404 is
                // what the probe then reports. The write below sends one byte less than sizeof,
                // leaving out the terminating NUL.
                const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::write(c, reply, sizeof reply - 1);
                ::close(c);
            }
        });
    }
    ~Recorder() {
        // The thread is stopped and joined before the socket is closed, as it may still be polling
        // or accepting on that descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

struct ScopedEnv {
    std::string name;
    // The variable is set for the whole process, so it reaches code that reads the real
    // environment and not the map given in the options.
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Holds a handler that writes into a temporary suite folder and records each choice reported to
// it. Member order matters: suiteDir needs tmp, and handler, built last, needs suiteDir and
// captures this to reach mu and choices. A test may replace handler to try other options.
struct Chooser : ::testing::Test {
    qv::testing::TempDir tmp;
    std::string suiteDir = tmp.file("suite");
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> choices;
    http::Handler handler = make(suiteDir);

    http::Handler make(const std::string& dir) {
        FirstRunOptions o;
        // The suite folder comes from this map, so the tests write under tmp and not into the
        // user's own configuration.
        o.env = config::mapEnv({{"QV_SUITE_DIR", dir}});
        o.probeTimeout = std::chrono::seconds(3);
        return FirstRunHandler(
            [this](const std::string& mode, const std::string& url) {
                // The lock keeps the list intact should the callback run on another thread than
                // the test's.
                std::lock_guard lk(mu);
                choices.emplace_back(mode, url);
            },
            o);
    }
    // Calls the handler directly, with no server or socket between, and returns the filled writer.
    // The method can be changed to try the same route with a GET.
    http::ResponseWriter post(const std::string& body, const std::string& method = "POST") {
        http::Request r = http::Request::make(method, "/api/suite/choose");
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(body);
        http::ResponseWriter w;
        handler(r, w);
        return w;
    }
    std::string suiteFile() { return qv::testing::readFile(suiteDir + "/suite.json"); }
    // The text is inserted without escaping, so it must not hold quotes, backslashes or control
    // characters. Error bodies end with a line end; the success bodies in these tests do not.
    static std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }
};

TEST_F(Chooser, ThePageIsOneSelfContainedDocumentForEveryPath) {
    // The last path looks like an API route but is not the choose route, so it too must get the
    // page.
    for (const char* path : {"/", "/index.html", "/api/suite/other"}) {
        http::Request r = http::Request::make("GET", path);
        http::ResponseWriter w;
        handler(r, w);
        EXPECT_EQ(w.status(), 200) << path;
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
        const std::string page(w.body());
        for (const char* text : {"<title>Quorvane Suite — Get Started</title>", "Welcome to the Quorvane Suite",
                                 "How do you want to use this app?", "Connect to a hosted Quorvane instance",
                                 "The same web address you use in the browser.", "This computer only (direct IMAP)",
                                 ">Continue</button>", "type=\"url\"", "spellcheck=\"false\"", "/api/suite/choose"})
            EXPECT_NE(page.find(text), std::string::npos) << text;
        // Nothing from outside: no remote script, style, font or image.
        for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(http"})
            EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

// Opened for an address that cannot be used, or as a window's address form: the texts go into
// the page as one JSON object, escaped for a script element.
TEST_F(Chooser, ThePageOpensWithWhatItIsGiven) {
    FirstRunOptions o;
    o.env = config::mapEnv({{"QV_SUITE_DIR", suiteDir}});
    o.prefill = ChooserPrefill{"ftp://x</script>", "Only http:// and https:// addresses can be used, not ftp://"};
    http::Request r = http::Request::make("GET", "/");
    http::ResponseWriter w;
    // The callback may be null here because fetching the page makes no choice.
    FirstRunHandler(nullptr, o)(r, w);
    const std::string page(w.body());
    EXPECT_NE(
        page.find(R"(<script>window.__qvChooser = {"address":"ftp://x\u003c/script\u003e","error":"Only http:// )"
                  R"(and https:// addresses can be used, not ftp://","changeAddress":false,"next":"/"};</script>)"),
        std::string::npos)
        << page;
    EXPECT_EQ(page.find("ftp://x</script>"), std::string::npos);
    EXPECT_EQ(std::string(firstRunPage()).find("__qvChooser = {"), std::string::npos) << "the plain page sets nothing";
}

TEST_F(Chooser, LocalWritesTheSuiteFileAndAnswersRestart) {
    // The address sent along with local mode must not reach the file or the callback, and the
    // unknown key "extra" must not cause a refusal.
    auto w = post(R"({"mode":"local","instance_url":"ignored","extra":1})");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"success":true,"restart":"local"})");
    EXPECT_FALSE(w.header().has("Content-Type"));
    // The whole text is compared, which fixes the two-space indentation, the key order and the
    // final line end as well as the values.
    EXPECT_EQ(suiteFile(), "{\n  \"connection\": {\n    \"mode\": \"local\",\n    \"instance_url\": \"\"\n  }\n}\n");
    EXPECT_EQ(qv::testing::fileMode(suiteDir + "/suite.json"), 0600u);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0], std::make_pair(std::string("local"), std::string()));
}

TEST_F(Chooser, RefusedRequestsAnswerTheirErrorAndSaveNothing) {
    struct Case {
        const char* name;
        std::string method, body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"not JSON", "POST", "mode=local", 400, errorBody("Invalid request")},
        {"empty body", "POST", "", 400, errorBody("Invalid request")},
        {"mode not a text", "POST", R"({"mode":7})", 400, errorBody("Invalid request")},
        {"unknown mode", "POST", R"({"mode":"cloud"})", 400, errorBody("Unknown mode")},
        {"mode compared exactly", "POST", R"({"mode":"Local"})", 400, errorBody("Unknown mode")},
        {"no address", "POST", R"({"mode":"hosted","instance_url":"   "})", 400, errorBody("Instance URL is required")},
        {"private address over http", "POST", R"({"mode":"hosted","instance_url":" http://10.1.2.3 "})", 400,
         errorBody(kInsecure)},
        {"another scheme", "POST", R"({"mode":"hosted","instance_url":"ftp://files.example.test"})", 400,
         errorBody("Only http:// and https:// addresses can be used, not ftp://")},
        {"a GET changes nothing", "GET", R"({"mode":"local"})", 405, errorBody("Method not allowed")},
    };
    for (const auto& c : cases) {
        auto w = post(c.body, c.method);
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(w.body(), c.reply) << c.name;
        // Refusals carry a JSON body but are labelled as plain text, unlike the success answer,
        // which sets no type at all.
        EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // Checked once after all cases, so a single refused request that saved or reported something
    // is enough to fail.
    EXPECT_FALSE(std::filesystem::exists(suiteDir + "/suite.json"));
    EXPECT_TRUE(choices.empty());
}

TEST_F(Chooser, AnInsecureAddressIsRefusedBeforeAnyProbe) {
    // Declared before the environment changes, so on leaving the test the proxy variable is
    // removed first and the listener closed after it.
    Recorder recorder;
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(recorder.port()));
    ScopedEnv noProxy("no_proxy", "");
    auto w = post(R"({"mode":"hosted","instance_url":"http://10.1.2.3"})");
    EXPECT_EQ(w.body(), errorBody(kInsecure));
    EXPECT_EQ(recorder.connections(), 0);
    // The same road with an address that passes the check does reach the recorder.
    w = post(R"({"mode":"hosted","instance_url":"http://a.localhost:9"})");
    // This is the counter-check: without it, zero connections above could just mean that the proxy
    // setting was not used. Nothing needs to listen on port 9, because the recorder answers in its
    // place, and its 404 shows up in the message.
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), errorBody("http://a.localhost:9 answered status 404 — not a Quorvane instance?"));
    // The count covers both posts, so exactly one also confirms that the refused address added
    // none.
    EXPECT_EQ(recorder.connections(), 1);
}

TEST_F(Chooser, HostedProbesTheInstanceThenSaves) {
    Instance inst;
    auto w = post(R"({"mode":"hosted","instance_url":")" + inst.base() + R"(/"})");
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), R"({"success":true,"restart":"hosted"})");
    // The address is saved with the slash as it was entered, although the probe strips trailing
    // slashes before adding its own path.
    EXPECT_EQ(json::parse(suiteFile())["connection"], json({{"mode", "hosted"}, {"instance_url", inst.base() + "/"}}));
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].first, "hosted");
}

TEST_F(Chooser, ProbeAnswersAsTheInstanceDoes) {
    Instance inst;
    struct Case {
        const char* name;
        int status;
        std::string body, path, error;  // error empty: accepted
    };
    // The messages name the address without a trailing slash, which is why they are built from
    // this base.
    const std::string b = inst.base();
    const std::vector<Case> cases = {
        {"version", 200, R"({"version":"1.5.0","extra":true})", "", ""},
        {"trailing slashes removed", 200, R"({"version":"1"})", "///", ""},
        {"redirect followed", 200, R"({"version":"1"})", "/old", ""},
        {"not found", 404, "404 page not found", "", b + " answered status 404 — not a Quorvane instance?"},
        {"server error", 503, "", "", b + " answered status 503 — not a Quorvane instance?"},
        {"not JSON", 200, "<html>hello</html>", "", b + " is not a Quorvane instance (no version endpoint)"},
        {"empty version", 200, R"({"version":""})", "", b + " is not a Quorvane instance (no version endpoint)"},
        {"version not a text", 200, R"({"version":15})", "", b + " is not a Quorvane instance (no version endpoint)"},
        {"an array", 200, R"(["version"])", "", b + " is not a Quorvane instance (no version endpoint)"},
    };
    // One server serves all cases, taking its answer from the two fields set here. The "///" case
    // passes only if the slashes go before the version path is added; otherwise the server would
    // see another path and answer 404.
    for (const auto& c : cases) {
        inst.status = c.status;
        inst.body = c.body;
        // Called directly, so neither the scheme check nor the saving step of the choose route
        // takes part.
        Status st = ProbeInstance(b + c.path, std::chrono::seconds(3));
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message, c.error) << c.name;
        }
    }
    // Nothing listens on this port, so the connection itself fails. Just the start of the message
    // is compared, as what follows is left open here.
    Status down = ProbeInstance("http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort()));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message.rfind("cannot reach http://127.0.0.1:", 0), 0u) << down.error().message;
}

// A bare host is saved with https:// in front, and the instance's certificate is checked: a
// private CA counts only when SSL_CERT_FILE names it.
TEST_F(Chooser, ABareHostIsSavedWithHttpsAndTheCertificateIsVerified) {
    qv::testing::H2TestServer tls([](const qv::testing::H2Request& r) -> qv::testing::H2Reply {
        if (r.path == "/api/version") return {200, R"({"version":"9.9.9"})", {{"content-type", "application/json"}}};
        return {404, "no"};
    });
    const std::string bare = "localhost:" + std::to_string(tls.port());
    auto w = post(R"({"mode":"hosted","instance_url":")" + bare + "\"}");
    EXPECT_EQ(w.status(), 400);
    // Parsed first so that the decoded text is compared, whichever way the typographic apostrophe
    // is written in the JSON.
    const std::string untrusted = json::parse(w.body())["error"];
    EXPECT_EQ(untrusted, "Could not connect to https://" + bare +
                             ". A secure connection could not be made: the server\u2019s certificate was not "
                             "accepted.");
    EXPECT_FALSE(std::filesystem::exists(suiteDir + "/suite.json"));

    // Set in the process environment after the handler was built, so the same handler must pick it
    // up for its next probe.
    ScopedEnv ca("SSL_CERT_FILE", tls.caFile());
    w = post(R"({"mode":"hosted","instance_url":")" + bare + "\"}");
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(json::parse(suiteFile())["connection"]["instance_url"], "https://" + bare);
}

// The window's own address form words a failed connection as the window's page does: the
// network library's text ("Couldn't connect to server: Failed to connect to … after 0 ms") goes
// to no one.
TEST_F(Chooser, TheChangeAddressFormWordsAFailedConnectionPlainly) {
    FirstRunOptions o;
    o.env = config::mapEnv({{"QV_SUITE_DIR", suiteDir}});
    o.probeTimeout = std::chrono::seconds(3);
    // This flag selects the plain wording. The direct probe of a closed port in the test above
    // yields "cannot reach ..." instead.
    o.prefill.changeAddress = true;
    handler = FirstRunHandler([](const std::string&, const std::string&) {}, o);
    const std::string gone = "http://127.0.0.1:" + std::to_string(qv::testing::closedLoopbackPort());
    auto w = post(R"({"mode":"hosted","instance_url":")" + gone + "\"}");
    EXPECT_EQ(w.status(), 400);
    // The expected text has the address as entered and a likely cause in plain words, and the
    // status is still 400 with nothing saved.
    EXPECT_EQ(w.body(), errorBody("Could not connect to " + gone +
                                  ". Nothing answered at this address: the server may be stopped, or the address may "
                                  "be wrong."));
    EXPECT_EQ(w.body().find("Couldn't connect"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(suiteDir + "/suite.json"));
    // An instance that answers, but is not one of ours, keeps its precise words.
    Instance inst;
    // A 404 means that the connection worked, so the plain wording for failed connections must not
    // replace the status.
    inst.status = 404;
    inst.body = "404 page not found";
    w = post(R"({"mode":"hosted","instance_url":")" + inst.base() + "\"}");
    EXPECT_EQ(w.body(), errorBody(inst.base() + " answered status 404 — not a Quorvane instance?"));
}

TEST_F(Chooser, ASuiteFolderThatCannotBeWrittenAnswers500) {
    // A regular file stands where the parent folder should be, so creating the suite folder fails
    // even for root, whom permission bits would not stop.
    const std::string blocker = tmp.write("not-a-folder", "x");
    handler = make(blocker + "/suite");
    auto w = post(R"({"mode":"local"})");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), errorBody("Could not save configuration"));
    // The callback must come after a successful save; otherwise the application would act on a
    // choice that is lost at the next start.
    EXPECT_TRUE(choices.empty());
}

TEST(HostedScheme, HttpOnlyForLoopbackHosts) {
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"http://[::1]:8080", true},
        {"http://localhost:9", true},
        {"http://a.localhost", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/path?q#f", true},
        {"  http://LOCALHOST/  ", true},
        {"http://[::1]", true},
        {"https://10.1.2.3", true},
        {"mail.example.com", true},
        {"ftp://10.1.2.3", true},
        {"http://10.1.2.3", false},
        {"http://192.168.1.20:8080", false},
        {"http://mail.example.com", false},
        {"http://localhost.example.com", false},
        {"http://.localhost", true},
        {"http://127.0.0.2", false},
        {"http://[::2]:80", false},
        {"http://10.1.2.3@a.localhost", false},
        {"http://localhost@10.1.2.3", false},
        {"http://10.1.2.3#@localhost", false},
        {"HTTP://10.1.2.3", true},  // not the plain-http prefix as written; the probe refuses it
    };
    for (const auto& c : cases) {
        Status st = validateHostedScheme(c.address);
        EXPECT_EQ(bool(st), c.ok) << c.address;
        if (!st) {
            EXPECT_EQ(st.error().message, kInsecure) << c.address;
        }
    }
}

TEST(JsonEscape, EveryErrorBodyStaysOneJSONObject) {
    // The explicit length 8 keeps the NUL inside the string; built from the literal alone, it
    // would end after "nul".
    const std::string texts[] = {"ends with a quote \"",      "back\\slash", "line\nbreak\ttab", "<script>&",
                                 std::string("nul\0byte", 8), "\x01\x1f",    "ünïcødé — ok",     "\""};
    for (const auto& t : texts) {
        const std::string body = "{\"error\":\"" + jsonEscape(t) + "\"}";
        json v;
        // The parser rejects raw control characters and stray quotes inside a string, so a
        // character left unescaped shows up here. The comparison after it catches text that parses
        // but has changed.
        ASSERT_NO_THROW(v = json::parse(body)) << body;
        EXPECT_EQ(v["error"], t) << body;
    }
    // Pins the exact escaped form, where the loop above accepts any spelling that decodes to the
    // same text.
    EXPECT_EQ(jsonEscape("say \"hi\""), "say \\\"hi\\\"");
}

TEST(ChooserWindow, NamedSizedAndTitledForTheApplication) {
    WindowOptions w = chooserWindowOptions(suite::App::Notes);
    EXPECT_EQ(w.name, "firstrun");
    // The title uses the application's product name, not the enum's: Notes gives Jotterby, and
    // Mail gives Quorvane.
    EXPECT_EQ(w.title, "Jotterby — Get Started");
    EXPECT_EQ(w.width, 560);
    EXPECT_EQ(w.height, 640);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.fileDrops);
    EXPECT_EQ(w.startPath, "/");
    EXPECT_EQ(chooserWindowOptions(suite::App::Mail).title, "Quorvane — Get Started");
}

// A shell whose loop runs until quit() or the user closes the window, and which keeps the asset
// handler it was built with so the test can play the page.
class LoopShell final : public WindowShell {
public:
    // The options hold the asset handler, which the tests call through opts.assets to send the
    // page's requests.
    explicit LoopShell(ShellOptions o) : opts(std::move(o)) {}
    ShellOptions opts;
    std::vector<WindowOptions> windows;
    std::mutex mu;
    std::condition_variable cv;
    bool quitting = false;
    bool running = false;

    void registerService(Service) override {}
    Status createWindow(const WindowOptions& o) override {
        windows.push_back(o);
        return Status::Ok();
    }
    Status run() override {
        std::unique_lock lk(mu);
        running = true;
        // The test and the loop wait on the same condition variable for different flags, so both
        // sides use notify_all and check their own flag.
        cv.notify_all();
        // The flag is tested before waiting, so a quit() that comes before the loop starts is not
        // lost and run() returns at once.
        cv.wait(lk, [&] { return quitting; });
        return Status::Ok();
    }
    void quit() override {
        std::lock_guard lk(mu);
        quitting = true;
        cv.notify_all();
    }
    void emit(std::string_view, std::string) override {}
    Status notify(const Notification&) override { return Status::Ok(); }
    void onNotificationResponse(std::function<void(const NotificationResponse&)>) override {}
    bool focusWindow(std::string_view) override { return false; }
    void openURL(std::string_view) override {}
    bool windowVisible(std::string_view) override { return true; }
    void setWindowTitle(std::string_view, std::string) override {}
    void loadInWindow(std::string_view, std::string) override {}
    void closeWindow(std::string_view) override {}
    void onFilesDropped(std::function<void(const FilesDropped&)>) override {}
    std::string_view shortName() const override { return "loop"; }
    bool windowFocused(std::string_view) override { return false; }
    uint64_t nativeWindowId(std::string_view) override { return 0; }
    void setUrgent(std::string_view, bool) override {}
    void onWindowFocusIn(std::function<void(const std::string&)>) override {}
    void onRuntimeReady(std::function<void(const std::string&)>) override {}
    Result<bool> holdSingleInstance(const std::string&, const std::string&, std::function<void()>) override {
        return true;
    }
};

// Runs the chooser on a second thread while the test plays the user. The shells factory hands the
// shell to the chooser and publishes a bare pointer in shell, through which the test posts choices
// or closes the window.
struct ChooserRun : ::testing::Test {
    qv::testing::TempDir tmp;
    std::atomic<LoopShell*> shell{nullptr};
    ChooserRunOptions opts() {
        ChooserRunOptions o;
        o.app = suite::App::Calendar;
        o.env = config::mapEnv({{"QV_SUITE_DIR", tmp.file("suite")}});
        o.settle = std::chrono::milliseconds(0);
        // Ownership passes to the chooser, so the pointer kept here must not be used once
        // runFirstRunChooser may have returned, that is, after the join.
        o.shells = [this](ShellOptions so) -> Result<std::unique_ptr<WindowShell>> {
            auto s = std::make_unique<LoopShell>(std::move(so));
            shell = s.get();
            return std::unique_ptr<WindowShell>(std::move(s));
        };
        return o;
    }
    LoopShell& awaitShell() {
        // Polls because the shell is made on the runner's thread. The limit of 30 seconds turns a
        // chooser that never asks for a shell into an error instead of a hang.
        if (auto up = waitUntil([&] { return shell.load() != nullptr; }, std::chrono::seconds(30), "the window shell");
            !up)
            throw std::runtime_error(up.message());
        LoopShell& s = *shell.load();
        // Waiting for running under the shell's lock also makes the windows recorded before the
        // loop visible to the test thread.
        std::unique_lock lk(s.mu);
        s.cv.wait(lk, [&] { return s.running; });  // the window exists and the loop runs
        return s;
    }
    static int post(LoopShell& s, const std::string& body) {
        http::Request r = http::Request::make("POST", "/api/suite/choose");
        r.body = http::Body::fromString(body);
        http::ResponseWriter w;
        // Runs the handler on the test's thread while the loop waits on the runner's, so a choice
        // must be able to end the loop from another thread.
        s.opts.assets(r, w);
        return w.status();
    }
};

TEST_F(ChooserRun, TheFirstChoiceEndsTheLoopAndIsAnswered) {
    // Three layers: the outer optional is filled when the chooser returns, the Result tells
    // success from error, and the inner optional holds the chosen mode, if there is one. It is
    // written by the runner, so it is read after the join.
    std::optional<Result<std::optional<std::string>>> out;
    std::thread runner([&] { out = runFirstRunChooser(opts()); });
    LoopShell& s = awaitShell();
    EXPECT_EQ(s.opts.appName, "Tidewick");
    EXPECT_TRUE(s.opts.runtimeScript.empty());
    EXPECT_EQ(post(s, R"({"mode":"cloud"})"), 400);  // a refused choice keeps the window open
    EXPECT_EQ(post(s, R"({"mode":"local"})"), 200);
    // The test never calls quit() itself, so the join returns only if the accepted choice ended
    // the loop.
    runner.join();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, std::optional<std::string>("local"));
    EXPECT_TRUE(std::filesystem::exists(tmp.file("suite") + "/suite.json"));
}

TEST_F(ChooserRun, ClosingWithoutAChoiceAnswersNothing) {
    std::optional<Result<std::optional<std::string>>> out;
    std::thread runner([&] { out = runFirstRunChooser(opts()); });
    LoopShell& s = awaitShell();
    ASSERT_EQ(s.windows.size(), 1u);
    EXPECT_EQ(s.windows[0].title, "Tidewick — Get Started");
    s.quit();  // the user closed the window
    runner.join();
    ASSERT_TRUE(out && *out);
    // Closing the window is a success without a value, not an error, so callers can tell it from a
    // shell that failed to start.
    EXPECT_FALSE(**out);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("suite") + "/suite.json"));
}

TEST(ChooserRunFailure, AShellThatCannotStartIsAnError) {
    ChooserRunOptions o;
    // The factory fails before there is a loop to wait in, so the chooser can be called on the
    // test's own thread. Its error is passed on with "window shell: " in front.
    o.shells = [](ShellOptions) -> Result<std::unique_ptr<WindowShell>> { return Error("cannot open display"); };
    auto out = runFirstRunChooser(o);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "window shell: cannot open display");
}

}  // namespace
}  // namespace qv::desktop::hosted::firstrun_test
