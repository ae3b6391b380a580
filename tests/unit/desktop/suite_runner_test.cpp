// The suite application runner on a recording window shell against a loopback stand-in for the
// instance: what it registers and opens, the single-instance hand-over, the event stream reaching
// the page, and the move to a new core. SuiteService's answers as a table; the sibling lookup;
// the socket lock without a bus; CoreLink's keep-alive and replacement on fakes.
#include "desktop/modes/suite_runner.hpp"
#include "desktop/icons/app_icon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "desktop/localcore/core_link.hpp"
#include "desktop/process/instance_lock.hpp"
#include "fake_shell.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::runner_test::suite_runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeShell;

// A stand-in instance: records each request's path and X-Core-Token; /api/events answers the
// server's first frames and ends the stream.
struct Instance {
    // Guards seen, which the server's handler fills while the test counts.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;  // path, core token
    // The handler captures this and uses mu and seen, so both are declared before the server and
    // the struct has to stay where it was built.
    http::Server server{http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
                            {
                                // The lock covers the record alone and is released before the
                                // answer is written. A request without the header is recorded with
                                // an empty token.
                                std::lock_guard lk(mu);
                                seen.emplace_back(r.path, std::string(r.headers.get("X-Core-Token")));
                            }
                            if (r.path == "/api/events") {
                                w.header().set("Content-Type", "text/event-stream");
                                w.writeHeader(200);
                                w.write("retry: 3000\n\nevent: connected\ndata: {\"type\":\"connected\"}\n\n");
                                // Returning ends the stream after one event, so a client may
                                // connect again; tests therefore ask for at least one request and
                                // not for an exact number.
                                return;
                            }
                            w.writeHeader(200);
                            w.write("ok");
                        }};
    // Declared last, so the server starts once everything its handler touches exists.
    uint16_t port = server.start().value();
    // Stopped before the members go. Tests also use this to get an address where nothing answers:
    // they keep the port of an Instance that has ended.
    ~Instance() { server.stop(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    size_t count(const std::string& path, const std::string& token) {
        std::lock_guard lk(mu);
        return std::count(seen.begin(), seen.end(), std::make_pair(path, token));
    }
};

// The suite folder of the process for one test.
struct SuiteFolder {
    qv::testing::TempDir tmp;
    // The variable belongs to the whole process, so two of these must not overlap. It names a
    // folder below the temporary one that is not created here.
    SuiteFolder() { ::setenv("QV_SUITE_DIR", tmp.file("suite").c_str(), 1); }
    ~SuiteFolder() { ::unsetenv("QV_SUITE_DIR"); }
};

TEST(SuiteWindow, MainWindowRecord) {
    // Given the application alone, so the start path checked below is the default.
    WindowOptions w = suiteWindowOptions(suite::App::Notes);
    EXPECT_EQ(w.name, "main");
    EXPECT_EQ(w.title, "Jotterby");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.minWidth, 960);
    EXPECT_EQ(w.minHeight, 600);
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.fileDrops);
    EXPECT_EQ(w.startPath, "/");
}

// The address goes into the path exactly as written, capitals and plus sign included. One with a
// slash, '?', '#', '%', a blank, a line end or a non-ASCII byte gives "/" instead, since it could
// change which path is opened. The other applications need just a token: Calendar opens its page
// with an empty address.
TEST(SuiteWindow, StartsAtTheStartPageWhenSignedIn) {
    const auto session = [](std::string token, std::string email) {
        return std::optional<suite::Session>(suite::Session{std::move(token), std::move(email), "http://127.0.0.1:1"});
    };
    struct Case {
        suite::App app;
        std::optional<suite::Session> session;
        std::string want;
    } cases[] = {
        {suite::App::Mail, session("t", "ada@example.test"), "/mailbox/ada@example.test/inbox"},
        {suite::App::Mail, session("t", "Ada.Lovelace+x@Example.Test"), "/mailbox/Ada.Lovelace+x@Example.Test/inbox"},
        {suite::App::Calendar, session("t", ""), "/calendar"},
        {suite::App::Notes, session("t", "ada@example.test"), "/notes"},
        {suite::App::Contacts, session("t", "ada@example.test"), "/contacts"},
        {suite::App::Chat, session("t", "ada@example.test"), "/chat"},
        // Signed out: the sign-in page through "/".
        {suite::App::Mail, std::nullopt, "/"},
        {suite::App::Chat, std::nullopt, "/"},
        {suite::App::Mail, session("", "ada@example.test"), "/"},
        // Mail without an address it can put in a path as it stands.
        {suite::App::Mail, session("t", ""), "/"},
        {suite::App::Mail, session("t", "not-an-address"), "/"},
        {suite::App::Mail, session("t", "a/../../api@x"), "/"},
        {suite::App::Mail, session("t", "a@x?next=/evil"), "/"},
        {suite::App::Mail, session("t", "a@x#top"), "/"},
        {suite::App::Mail, session("t", "a%2f@x"), "/"},
        {suite::App::Mail, session("t", "a b@x"), "/"},
        {suite::App::Mail, session("t", "a@x\n"), "/"},
        {suite::App::Mail, session("t", "\xc3\xa9@x"), "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suiteStartPath(c.app, c.session), c.want)
            << suite::key(c.app) << " " << (c.session ? c.session->email : "(no session)");
    // A path passed in explicitly reaches the window options unchanged.
    EXPECT_EQ(suiteWindowOptions(suite::App::Mail, "/mailbox/ada@example.test/inbox").startPath,
              "/mailbox/ada@example.test/inbox");
}

// LaunchApp from the mail window, with the executable and the spawn on fakes.
struct Launches : ::testing::Test {
    qv::testing::TempDir tmp;
    FakeShell shell;
    // Every start asked for, as executable and arguments, including those answered with an error.
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
    // The path is only a name, no file is created for it. It is built from tmp, which has to be
    // declared first.
    Result<std::string> exe = tmp.file("bin/quorvane");
    Result<pid_t> spawnAnswer = pid_t(4242);

    // Makes the folder beside the executable and a service for the mail application. The service
    // keeps pointers into the fixture, so it must not outlive it.
    SuiteService service() {
        fs::create_directories(tmp.file("bin"));
        SuiteService::Options o;
        // Read at each call and not copied, so a test can change exe or spawnAnswer after the
        // service is made.
        o.exePath = [this] { return exe; };
        o.spawn = [this](const std::string& e, const std::vector<std::string>& args) {
            spawned.emplace_back(e, args);
            return spawnAnswer;
        };
        return SuiteService(suite::App::Mail, shell, o);
    }
};

TEST_F(Launches, AnswersAndWhatStarts) {
    qv::testing::LogCapture logs;
    auto s = service();
    EXPECT_EQ(s.LaunchApp("Notes"), "ok");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].first, tmp.file("bin/quorvane"));  // no sibling: this executable, --app
    // "Notes" was asked for and "notes" is passed on: the argument is the application's key, not
    // the text received.
    EXPECT_EQ(spawned[0].second, (std::vector<std::string>{"--app", "notes"}));
    EXPECT_EQ(logs.count("[suite] launched Jotterby (pid 4242)"), 1u);

    // The mail window is asked for mail: nothing starts and the main window is focused. The second
    // call shows that the display name works as well as the key, with blanks around it ignored.
    EXPECT_EQ(s.LaunchApp("mail"), "self");
    EXPECT_EQ(s.LaunchApp(" Quorvane "), "self");
    EXPECT_EQ(shell.focused, (std::vector<std::string>{"main", "main"}));
    // The first "unknown app" is the service's prefix, the second belongs to the message it passes
    // on.
    EXPECT_EQ(s.LaunchApp("files"), "unknown app: unknown app \"files\" (want mail|calendar|notes|contacts|chat)");
    EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(Launches, ASiblingExecutableStartsWithoutArguments) {
    auto s = service();
    // Comes after service(), which makes the bin folder. The file gets no execute permission, so
    // finding a sibling depends on the file being there and not on its mode.
    std::ofstream(tmp.file("bin/Tidewick")) << "#!/bin/sh\n";
    EXPECT_EQ(s.LaunchApp("calendar"), "ok");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].first, tmp.file("bin/Tidewick"));
    EXPECT_TRUE(spawned[0].second.empty());
}

// A failure is part of the returned text, so the page gets an answer to show in either case.
TEST_F(Launches, FailuresComeBackAsTexts) {
    auto s = service();
    spawnAnswer = Error("No such file or directory");
    EXPECT_EQ(s.LaunchApp("chat"), "launch failed: No such file or directory");
    // spawnAnswer is still an error here, so this text also shows that the path is asked for
    // before anything is spawned.
    exe = Error("executable path: gone");
    EXPECT_EQ(s.LaunchApp("chat"), "no executable path: executable path: gone");
}

TEST_F(Launches, AppInfoAndTheService) {
    auto s = service();
    EXPECT_EQ(s.AppInfo(), R"({"app":"mail","name":"Quorvane","slug":"mail"})");
    Service svc = s.service();
    EXPECT_EQ(svc.name, "SuiteService");
    ASSERT_EQ(svc.methods.size(), 2u);
    EXPECT_EQ(svc.methods[0].name, "LaunchApp");
    EXPECT_EQ(svc.methods[0].arity, 1u);
    EXPECT_EQ(svc.methods[0].call(nlohmann::json::array({"mail"})).value(), "self");
    // An argument of the wrong type is an error of the call itself, unlike a failed launch, which
    // is a successful call with a text.
    EXPECT_FALSE(svc.methods[0].call(nlohmann::json::array({7})));
    EXPECT_EQ(svc.methods[1].call(nlohmann::json::array()).value(), s.AppInfo());
}

// Candidates are created from the later to the earlier in the search order, so each new file has
// to win over the one found before it.
TEST(Siblings, FirstMatchInOrderAndFoldersDoNotCount) {
    qv::testing::TempDir tmp;
    const std::string bin = tmp.file("apps/suite/bin");
    fs::create_directories(bin);
    EXPECT_EQ(siblingAppPath(bin, suite::App::Chat), "");
    // Stays in place to the end, so every later lookup has to pass over it.
    fs::create_directories(bin + "/Murmelo");  // a folder of that name is not the program
    EXPECT_FALSE(fileExists(bin + "/Murmelo"));
    EXPECT_EQ(siblingAppPath(bin, suite::App::Chat), "");
    // From apps/suite/bin this is two folders up and then into a bundle, the layout of
    // applications lying side by side.
    const std::string bundle = tmp.file("apps/Murmelo.app/Contents/MacOS");
    fs::create_directories(bundle);
    std::ofstream(bundle + "/Murmelo") << "x";
    EXPECT_EQ(siblingAppPath(bin, suite::App::Chat), bundle + "/Murmelo");
    // A name in the executable's own folder comes before the bundle, which still exists.
    std::ofstream(bin + "/Murmelo.exe") << "x";
    EXPECT_EQ(siblingAppPath(bin, suite::App::Chat), bin + "/Murmelo.exe");
}

TEST(SocketLockTest, TheSecondLaunchTellsTheFirstAndTheLockOutlivesNoHolder) {
    qv::testing::TempDir tmp;
    std::atomic<int> told{0};
    // Acquire has three outcomes: an error, a null pointer when another holder was told, and a
    // lock when this caller is the holder. told is atomic because the callback may run on another
    // thread.
    auto first = SocketLock::Acquire(tmp.path().string(), "org.quorvane.Quorvane.suite.mail", [&] { ++told; });
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NE(*first, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("org.quorvane.Quorvane.suite.mail.sock").c_str(), &st), 0);
    // Only the owner may connect to the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (int i = 1; i <= 2; ++i) {
        auto second = SocketLock::Acquire(tmp.path().string(), "org.quorvane.Quorvane.suite.mail", [] {});
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(*second, nullptr);
        // Delivery is not immediate, so it is waited for. Comparing with i ties one notice to each
        // launch: 1 after the first, 2 after the second.
        EXPECT_TRUE(waitUntil([&] { return told.load() == i; }));
    }
    // Another application has a lock of its own.
    auto notes = SocketLock::Acquire(tmp.path().string(), "org.quorvane.Quorvane.suite.notes", [] {});
    ASSERT_TRUE(notes);
    EXPECT_NE(*notes, nullptr);

    // The reset must free both the lock and the name of the socket, or the next Acquire would not
    // become the holder.
    first->reset();  // the holder ends: the next launch holds it
    auto again = SocketLock::Acquire(tmp.path().string(), "org.quorvane.Quorvane.suite.mail", [] {});
    ASSERT_TRUE(again);
    EXPECT_NE(*again, nullptr);
}

TEST(SocketLockTest, AHolderThatNeverAnswersAndADeepFolder) {
    qv::testing::TempDir tmp;
    // A holder that took the lock but has no socket (killed between the two): an error, not a
    // second window.
    const std::string lockPath = tmp.file("x.suite.mail.lock");
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // A flock belongs to the open file and not to the process, so it also keeps out the separate
    // open that Acquire makes in this same test.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The last argument shortens the wait for an answer, which has to run out here.
    auto r = SocketLock::Acquire(
        tmp.path().string(), "x.suite.mail", [] {}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("does not answer"), std::string::npos) << r.error().message;
    ::close(fd);

    // A folder deeper than a socket address can name still works.
    const std::string deep = tmp.file(std::string(60, 'd') + "/" + std::string(60, 'e'));
    fs::create_directories(deep);
    std::atomic<int> told{0};
    auto held = SocketLock::Acquire(deep, "x.suite.mail", [&] { ++told; });
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_NE(*held, nullptr);
    auto second = SocketLock::Acquire(deep, "x.suite.mail", [] {});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, nullptr);
    EXPECT_TRUE(waitUntil([&] { return told.load() == 1; }));
}

// CoreLink on fakes: which core answers, and what EnsureRunning would give.
struct Link : ::testing::Test {
    // Guards everything below: the link calls the fakes while the test reads and changes them.
    std::mutex mu;
    std::set<int64_t> alivePorts{5001};
    // What a start gives: the front entry, which stays in the list, or a failure when the list is
    // empty.
    std::vector<localcore::Info> ensured{localcore::Info{77, 5002, "t2", {}}};
    int ensureCalls = 0;
    int aliveCalls = 0;
    std::vector<localcore::Info> replaced;

    // With the default of an hour no ping comes during a test, so checks happen only when a
    // suspicion asks for them.
    CoreLink::Options opts(std::chrono::milliseconds every = 1h) {
        CoreLink::Options o;
        o.pingEvery = every;
        o.alive = [this](const localcore::Info& i) {
            std::lock_guard lk(mu);
            ++aliveCalls;
            return alivePorts.count(i.port) > 0;
        };
        o.ensure = [this]() -> Result<localcore::Info> {
            std::lock_guard lk(mu);
            ++ensureCalls;
            if (ensured.empty()) return Error("core did not become healthy in 20 s");
            auto next = ensured.front();
            // The new core counts as alive from here on; otherwise the next check would find it
            // dead and ask for another.
            alivePorts.insert(next.port);
            return next;
        };
        return o;
    }
    void onReplaced(const localcore::Info& i) {
        std::lock_guard lk(mu);
        replaced.push_back(i);
    }
    size_t replacements() {
        std::lock_guard lk(mu);
        return replaced.size();
    }
    int ensures() {
        std::lock_guard lk(mu);
        return ensureCalls;
    }
    // How often the link asked whether its core answers: each check asks first.
    int checks() {
        std::lock_guard lk(mu);
        return aliveCalls;
    }
    // Takes the port from the live ones; no process is involved.
    void kill(int64_t port) {
        std::lock_guard lk(mu);
        alivePorts.erase(port);
    }
};

TEST_F(Link, ASuspicionOfALiveCoreChangesNothing) {
    CoreLink link(
        localcore::Info{1, 5001, "t1", {}}, [this](const localcore::Info& i) { onReplaced(i); }, opts());
    link.Suspect();
    // Waiting for the check first keeps the expectations below from passing merely because the
    // link had not looked yet.
    ASSERT_TRUE(waitUntil([&] { return checks() == 1; }, 3s, "the check the suspicion asks for"));
    EXPECT_EQ(ensures(), 0);
    EXPECT_EQ(link.current().port, 5001);
}

TEST_F(Link, ADeadCoreIsReplacedOnceForABurstOfSuspicions) {
    qv::testing::LogCapture logs;
    CoreLink link(
        localcore::Info{1, 5001, "t1", {}}, [this](const localcore::Info& i) { onReplaced(i); }, opts());
    kill(5001);
    // Most of these can arrive while the first is still being handled, and they must not each
    // start a core.
    for (int i = 0; i < 50; ++i) link.Suspect();
    ASSERT_TRUE(waitUntil([&] { return replacements() == 1; }));
    // One more suspicion, and its check: every earlier one has been answered by then.
    const int before = checks();
    link.Suspect();
    ASSERT_TRUE(waitUntil([&] { return checks() > before; }, 3s, "a check after the replacement"));
    EXPECT_EQ(replacements(), 1u);
    // The later check found port 5002 alive, so it asked for no further start.
    EXPECT_EQ(ensures(), 1);
    EXPECT_EQ(link.current().port, 5002);
    EXPECT_EQ(link.current().token, "t2");
    EXPECT_EQ(logs.count("[suite] local core now on port 5002 (pid 77)"), 1u);
}

TEST_F(Link, TheKeepAlivePingFindsADeadCoreAndAFailedStartIsTriedAgain) {
    {
        std::lock_guard lk(mu);
        // Emptied before the link exists, since its first ping may come 20 ms after it is made.
        ensured.clear();
    }
    CoreLink link(
        localcore::Info{1, 5001, "t1", {}}, [this](const localcore::Info& i) { onReplaced(i); }, opts(20ms));
    kill(5001);
    ASSERT_TRUE(waitUntil([&] { return ensures() >= 2; }));  // each tick tries again
    // A failed start reports no replacement, and the link keeps trying from the core it has.
    EXPECT_EQ(replacements(), 0u);
    {
        std::lock_guard lk(mu);
        // From now on a start succeeds, and the next tick picks it up without any suspicion.
        ensured.push_back(localcore::Info{78, 5003, "t3", {}});
    }
    ASSERT_TRUE(waitUntil([&] { return replacements() == 1; }));
    EXPECT_EQ(link.current().port, 5003);
}

TEST(HostedRetarget, RequestsFollowTheNewCoreAndAnUnreachableOneIsReported) {
    SuiteFolder folder;
    Instance a, b;
    auto h = hosted::Handler::NewHandlerWithCoreToken(a.base(), "mail", "ta").value();
    std::atomic<int> unreachable{0};
    h->onUnreachable([&] { ++unreachable; });
    // Hands a request straight to the handler, as a page's request would arrive, and gives back
    // the status.
    auto get = [&](const std::string& path) {
        http::Request r;
        r.method = "GET";
        (void)r.setTarget(path);
        http::ResponseWriter w;
        h->ServeHTTP(r, w);
        return w.status();
    };
    EXPECT_EQ(get("/api/counts"), 200);
    EXPECT_EQ(a.count("/api/counts", "ta"), 1u);
    ASSERT_TRUE(h->Retarget(b.base(), "tb"));
    EXPECT_EQ(h->BaseURL(), b.base());
    EXPECT_EQ(get("/api/counts"), 200);
    EXPECT_EQ(b.count("/api/counts", "tb"), 1u);
    // The address and the token change together: the new token is not sent to the old instance.
    EXPECT_EQ(a.count("/api/counts", "tb"), 0u);
    EXPECT_FALSE(h->Retarget("http://[", "x"));
    EXPECT_EQ(h->BaseURL(), b.base());  // a bad address leaves the target alone
    EXPECT_EQ(unreachable.load(), 0);

    uint16_t gone;
    {
        Instance c;
        // c ends with this block, so nothing listens on its port afterwards.
        gone = c.port;
    }
    ASSERT_TRUE(h->Retarget("http://127.0.0.1:" + std::to_string(gone), "tc"));
    // The page gets a 502 answer and the callback runs once for the one failed request. Retarget
    // itself succeeded, so it does not test whether the address answers.
    EXPECT_EQ(get("/api/counts"), 502);
    EXPECT_EQ(unreachable.load(), 1);
}

TEST(SSERetarget, TheNextConnectionGoesToTheNewAddressWithoutTheLongWait) {
    Instance b;
    uint16_t gone;
    {
        Instance c;
        gone = c.port;
    }
    hosted::SSEClient client("http://127.0.0.1:" + std::to_string(gone), nullptr, "tc");
    // Atomic, and types has a mutex, because both callbacks run on the thread that is inside Run.
    std::atomic<int> errors{0};
    client.onStreamError([&](const Error&) { ++errors; });
    std::vector<std::string> types;
    std::mutex mu;
    std::thread run([&] {
        client.Run([&](const std::string& type, const std::string&) {
            std::lock_guard lk(mu);
            types.push_back(type);
        });
    });
    // Let the back-off grow past a second or two, then move.
    ASSERT_TRUE(waitUntil([&] { return errors.load() >= 2; }, 10s));
    const auto moved = std::chrono::steady_clock::now();
    // The trailing slash must not be doubled: the instance has to see exactly /api/events.
    client.Retarget(b.base() + "/", "tb");
    ASSERT_TRUE(waitUntil([&] { return b.count("/api/events", "tb") >= 1; }, 3s));
    // A wait already begun has to be cut short; letting it run out could take longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - moved, 1500ms);
    // The server saw the request; the client reports the connection once it reads the answer.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard lk(mu);
            return !types.empty();
        },
        5s));
    // Run blocks until Stop, so the join has to come after it, and both before the variables its
    // callbacks use are gone.
    client.Stop();
    run.join();
    std::lock_guard lk(mu);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], "connected");
}

// The runner on the recording shell: the shell factory hands over the fake and keeps a pointer.
struct Runner : ::testing::Test {
    // Declared first, so the variable is set before the run and outlasts the instance.
    SuiteFolder folder;
    Instance inst;
    // Null until the factory has run, which one test relies on; the runner owns the shell, so use
    // it only while the run lasts.
    FakeShell* shell = nullptr;
    // Called inside the factory, so a test can set up the fake before the runner has it.
    std::function<void(FakeShell&)> prepare = [](FakeShell&) {};

    SuiteRunOptions options(suite::App app) {
        SuiteRunOptions o;
        o.app = app;
        o.instanceURL = inst.base();
        o.shells = [this](ShellOptions so) -> Result<std::unique_ptr<WindowShell>> {
            // The expected name and icon are those of Calendar, so a test that uses this factory
            // has to pass that application.
            EXPECT_EQ(so.appName, "Tidewick");
            EXPECT_TRUE(so.assets);
            EXPECT_EQ(so.iconPNG, std::string(AppIconPNG("calendar")));
            auto fake = std::make_unique<FakeShell>();
            shell = fake.get();
            prepare(*fake);
            return std::unique_ptr<WindowShell>(std::move(fake));
        };
        return o;
    }
};

TEST_F(Runner, RegistersInOrderOpensTheWindowAndPassesEventsToThePage) {
    qv::testing::LogCapture logs;
    std::vector<std::string> serviceNames;
    // Copies taken during the run, because the shell belongs to the runner and may be gone once it
    // returns.
    std::vector<WindowOptions> windows;
    std::vector<std::string> lockIds;
    bool sawConnected = false;
    prepare = [&](FakeShell& f) {
        f.whileRunning = [&] {
            // The event travels from the instance's stream through the runner to the page; the
            // empty email is part of the exact argument expected.
            sawConnected = static_cast<bool>(waitUntil([&] {
                // Events are emitted while this loop reads the list, so each look takes the
                // shell's lock.
                std::lock_guard lk(f.mu_);
                for (const auto& e : f.emitted)
                    if (e.event == "qv:sse:connected" && e.argument == R"({"data":{"type":"connected"},"email":""})")
                        return true;
                return false;
            }));
            f.pageReady("main");  // a page load; the badge engine starts
            f.pageReady("main");  // and again on a reload
            std::lock_guard lk(f.mu_);
            for (const auto& s : f.services) serviceNames.push_back(s.name);
            windows = f.windows;
            lockIds = f.lockIds;
        };
    };
    ASSERT_TRUE(runSuiteHosted(options(suite::App::Calendar)));
    EXPECT_TRUE(sawConnected);
    EXPECT_EQ(serviceNames, (std::vector<std::string>{"SuiteService", "WindowService", "UploadService", "UpdateService",
                                                      "NotifyService"}));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "Tidewick");
    // The id ends in the application's key, which gives each application a lock of its own.
    EXPECT_EQ(lockIds, (std::vector<std::string>{"org.quorvane.Quorvane.suite.calendar"}));
    EXPECT_EQ(logs.count("[suite] Tidewick (hosted mode → " + inst.base() + ") starting"), 1u);
    // Not the core: no core token on any request.
    EXPECT_GE(inst.count("/api/events", ""), 1u);
}

TEST_F(Runner, TheWindowOpensAtTheStartPageOfTheSavedSession) {
    struct Case {
        bool signedIn;
        std::string want;
    } cases[] = {{false, "/"}, {true, "/calendar"}};
    for (const auto& c : cases) {
        if (c.signedIn) {
            // Saved with this instance's address, so the session belongs to the instance the
            // window opens on.
            ASSERT_TRUE(suite::Save(suite::Session{"tok", "ada@example.test", inst.base()}));
        } else ASSERT_TRUE(suite::ClearSession());
        std::vector<WindowOptions> windows;
        prepare = [&](FakeShell& f) {
            f.whileRunning = [&] {
                std::lock_guard lk(f.mu_);
                windows = f.windows;
            };
        };
        ASSERT_TRUE(runSuiteHosted(options(suite::App::Calendar)));
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].startPath, c.want) << "signed in: " << c.signedIn;
    }
}

TEST_F(Runner, ASecondLaunchHandsOverAndOpensNothing) {
    // Handing over is a success: the run returns without an error although it opened nothing.
    prepare = [](FakeShell& f) { f.lockHeldElsewhere = true; };
    ASSERT_TRUE(runSuiteHosted(options(suite::App::Calendar)));
    std::this_thread::sleep_for(50ms);  // a request sent would have reached the stand-in; nothing marks one not sent
    EXPECT_EQ(inst.count("/api/events", ""), 0u);
}

TEST_F(Runner, TheCoreTokenGoesOnlyToTheCoresOwnAddress) {
    // core.json names this stand-in's port: the plain loopback address gets the token.
    localcore::Info core{1, inst.port, std::string(48, 'a'), {}};
    ASSERT_TRUE(localcore::writeInfo(core));
    prepare = [&](FakeShell& f) {
        // Keeps the run going until the request has arrived, as the stream connects on its own
        // time.
        f.whileRunning = [&] { waitUntil([&] { return inst.count("/api/events", core.token) >= 1; }); };
    };
    ASSERT_TRUE(runSuiteHosted(options(suite::App::Calendar)));
    EXPECT_GE(inst.count("/api/events", core.token), 1u);

    // The same host spelled as a longer name is not the core.
    auto o = options(suite::App::Calendar);
    // The name begins with the loopback address, so comparing beginnings would take it for the
    // core. Names under .invalid do not resolve, and the run still ends without an error.
    o.instanceURL = "http://127.0.0.1.nip.invalid:" + std::to_string(inst.port);
    prepare = [](FakeShell&) {};
    ASSERT_TRUE(runSuiteHosted(o));
}

TEST_F(Runner, ALocalWindowComesUpWhileTheCoreStartsThenServesFromIt) {
    const localcore::Info core{1, inst.port, std::string(48, 'b'), {}};
    auto o = options(suite::App::Calendar);
    // With no address given, the run takes it from what awaitCore returns.
    o.instanceURL.clear();
    http::Handler assets;
    // Copied before o.shells is replaced, or the wrapper would end up calling itself. The wrapper
    // keeps the asset handler so that the test can send a request as the page would.
    auto makeShell = o.shells;
    o.shells = [&](ShellOptions so) {
        assets = so.assets;
        return makeShell(std::move(so));
    };
    size_t windowsWhenAsked = 0;
    o.awaitCore = [&]() -> Result<localcore::Info> {
        std::lock_guard lk(shell->mu_);
        // Counted at the moment the core is asked for; one window here means it did not wait for
        // the core.
        windowsWhenAsked = shell->windows.size();
        return core;
    };
    bool eventsFromTheCore = false;
    prepare = [&](FakeShell& f) {
        f.whileRunning = [&] {
            eventsFromTheCore =
                static_cast<bool>(waitUntil([&] { return inst.count("/api/events", core.token) >= 1; }));
            // Sent after the stream has reached the core, so the handler has its address by then
            // and passes the request on with the core's token.
            http::Request r = http::Request::make("GET", "/api/version");
            http::ResponseWriter w;
            assets(r, w);
            EXPECT_EQ(w.status(), 200);
        };
    };
    ASSERT_TRUE(runSuiteHosted(o));
    EXPECT_EQ(windowsWhenAsked, 1u);  // the window came first
    EXPECT_TRUE(eventsFromTheCore);
    EXPECT_EQ(inst.count("/api/version", core.token), 1u);
}

// Both ways of ending early are covered: the shell cannot be made, which is an error, and another
// instance holds the lock, which is not.
TEST_F(Runner, ARunThatEndsEarlyStillWaitsForTheStartingCore) {
    struct Case {
        std::string name;
        bool shellFails, lockElsewhere;
        bool ok;
    };
    for (const Case& c : {Case{"no shell", true, false, false}, Case{"another instance", false, true, true}}) {
        SCOPED_TRACE(c.name);
        auto o = options(suite::App::Calendar);
        // This factory replaces the fixture's, so prepare is not called in that case.
        if (c.shellFails)
            o.shells = [](ShellOptions) -> Result<std::unique_ptr<WindowShell>> {
                return Error("cannot open display");
            };
        prepare = [&](FakeShell& f) { f.lockHeldElsewhere = c.lockElsewhere; };
        int asked = 0;
        o.awaitCore = [&]() -> Result<localcore::Info> {
            ++asked;
            return localcore::Info{1, inst.port, std::string(48, 'b'), {}};
        };
        Status st = runSuiteHosted(o);
        EXPECT_EQ(st.ok(), c.ok);
        if (c.shellFails) {
            EXPECT_EQ(st.error().message, "window shell: cannot open display");
        }
        // Exactly once in both cases: the start already under way is waited for, not left behind
        // and not asked for twice.
        EXPECT_EQ(asked, 1);
    }
    std::this_thread::sleep_for(50ms);  // a request sent would have reached the stand-in; nothing marks one not sent
    // The core was ready, yet a run that has ended opens no event stream to it.
    EXPECT_EQ(inst.count("/api/events", std::string(48, 'b')), 0u);
}

TEST_F(Runner, AnAddressThatDoesNotParseEndsTheRunBeforeAnyWindow) {
    auto o = options(suite::App::Calendar);
    o.instanceURL = "http://[";
    Status st = runSuiteHosted(o);
    ASSERT_FALSE(st);
    // A search that may match only at position 0, so this tests the beginning and leaves the
    // parser's own words open.
    EXPECT_EQ(st.error().message.rfind("hosted handler: instance address: ", 0), 0u) << st.error().message;
    // The factory never ran, so the address is checked before a shell is made.
    EXPECT_EQ(shell, nullptr);
}

}  // namespace
}  // namespace qv::desktop::runner_test::suite_runner_test
