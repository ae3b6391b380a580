// The desktop's end-to-end harness: an Xvfb display and python3-dbusmock's notification daemon
// on the session bus of the process (which runs under dbus-run-session), a home folder per run
// with a stand-in default browser, the real executable driven through its test-mode driver
// socket, and the fixtures' mail delivered over IMAP. Used by the end-to-end tests and the
// desktop benchmarks (QV_EXE, QV_E2E_DIR and QV_E2E_ARTIFACTS come from their targets).
// Failures throw std::runtime_error.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_servers.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace qv::desktop_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string artifacts() {
    fs::create_directories(QV_E2E_ARTIFACTS);
    return QV_E2E_ARTIFACTS;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Spawns argv with the process environment plus `extra`; output to `logPath` (or inherited).
inline pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {},
                   const std::string& logPath = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!logPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + strerror(rc));
    return pid;
}

// Exit status, or -1 when it did not end within `limit` (then it is killed). A process that is
// not a child of the test (one a process started in its place) answers 0 once it is gone.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    const auto ended = [&] {
        int st = 0;
        const pid_t got = ::waitpid(pid, &st, WNOHANG);
        if (got == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else if (got < 0 && errno == ECHILD && ::kill(pid, 0) != 0) status = 0;
        return status.has_value();
    };
    if (qv::testing::waitUntil(ended, {.limit = limit, .every = 50ms})) return *status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// The session bus and the notification daemon's mock on it.
class Bus {
public:
    Bus() {
        GError* err = nullptr;
        conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!conn_)
            throw std::runtime_error(std::string("no session bus (run under dbus-run-session): ") +
                                     (err ? err->message : "?"));
    }
    ~Bus() { g_object_unref(conn_); }

    // Notifications the daemon numbered before its call log was last cleared.
    uint32_t notificationsBeforeLog = 0;

    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* replyType) {
        GError* err = nullptr;
        GVariant* out = g_dbus_connection_call_sync(conn_, dest, path, iface, method, args,
                                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!out) {
            std::string why = err ? err->message : "?";
            g_clear_error(&err);
            throw std::runtime_error(std::string(method) + ": " + why);
        }
        return out;
    }
    bool hasOwner(const char* name) {
        GVariant* v = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), "(b)");
        gboolean owned = FALSE;
        g_variant_get(v, "(b)", &owned);
        g_variant_unref(v);
        return owned;
    }

private:
    GDBusConnection* conn_ = nullptr;
};

struct NotifyCall {
    std::string app, summary, body, id;  // id: our x-quorvane-id hint
    uint32_t replaces = 0;
};

constexpr const char* kNotifName = "org.freedesktop.Notifications";
constexpr const char* kNotifPath = "/org/freedesktop/Notifications";

inline std::vector<NotifyCall> notifyCalls(Bus& bus) {
    GVariant* v = bus.call(kNotifName, kNotifPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr, "(a(tsav))");
    std::vector<NotifyCall> out;
    GVariantIter* it = nullptr;
    g_variant_get(v, "(a(tsav))", &it);
    guint64 ts;
    const gchar* method;
    GVariantIter* args;
    while (g_variant_iter_next(it, "(t&sav)", &ts, &method, &args)) {
        if (g_strcmp0(method, "Notify") == 0) {
            std::vector<GVariant*> a;
            GVariant* x;
            while ((x = g_variant_iter_next_value(args))) {
                a.push_back(g_variant_get_variant(x));
                g_variant_unref(x);
            }
            NotifyCall c;
            if (a.size() >= 7) {
                c.app = g_variant_get_string(a[0], nullptr);
                c.replaces = g_variant_get_uint32(a[1]);
                c.summary = g_variant_get_string(a[3], nullptr);
                c.body = g_variant_get_string(a[4], nullptr);
                const gchar* id = nullptr;
                if (g_variant_lookup(a[6], "x-quorvane-id", "&s", &id)) c.id = id;
            }
            for (GVariant* y : a) g_variant_unref(y);
            out.push_back(c);
        }
        g_variant_iter_free(args);
    }
    g_variant_iter_free(it);
    g_variant_unref(v);
    return out;
}

inline void clearCalls(Bus& bus) {
    for (const NotifyCall& c : notifyCalls(bus)) bus.notificationsBeforeLog += c.replaces == 0 ? 1 : 0;
    g_variant_unref(bus.call(kNotifName, kNotifPath, "org.freedesktop.DBus.Mock", "ClearCalls", nullptr, nullptr));
}

// The id the daemon gave the logged Notify call at `index`: it numbers from 1, one id per call
// that replaces none, whatever earlier tests of the binary raised.
inline uint32_t notificationId(Bus& bus, size_t index) {
    const std::vector<NotifyCall> calls = notifyCalls(bus);
    if (calls.at(index).replaces != 0) return calls[index].replaces;
    uint32_t id = bus.notificationsBeforeLog;
    for (size_t i = 0; i <= index; ++i) id += calls[i].replaces == 0 ? 1 : 0;
    return id;
}

// The daemon's ActionInvoked signal, as a click on the notification with that server id.
inline void invokeAction(Bus& bus, uint32_t id, const char* action) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(action));
    g_variant_unref(bus.call(kNotifName, kNotifPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                             g_variant_new("(sssav)", kNotifName, "ActionInvoked", "us", &args), nullptr));
}

// One Xvfb display and the notification mock.
class Stage {
public:
    void SetUp() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                      {}, artifacts() + "/xvfb.log");
        ::close(fds[1]);
        char buf[16] = {};
        pollRead(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        display = std::string(":") + std::to_string(std::atoi(buf));
        mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"}, {},
                      artifacts() + "/dbusmock.log");
        bus = std::make_unique<Bus>();
        if (auto up = qv::testing::waitUntil([&] { return bus->hasOwner(kNotifName); },
                                             {.limit = 10s, .every = 50ms, .what = "the notification mock"});
            !up)
            throw std::runtime_error("the notification mock did not start: " + std::string(up.message()));
    }
    void TearDown() {
        bus.reset();
        for (pid_t p : {mock_, xvfb_}) {
            if (p <= 0) continue;
            ::kill(p, SIGTERM);
            waitExit(p, 5s);
        }
    }
    static void pollRead(int fd, char* buf, size_t n) {
        const auto end = Clock::now() + 10s;
        size_t got = 0;
        while (Clock::now() < end && got < n) {
            ssize_t r = ::read(fd, buf + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
            if (std::memchr(buf, '\n', got)) break;
        }
    }

    std::string display;
    std::unique_ptr<Bus> bus;

private:
    pid_t xvfb_ = -1, mock_ = -1;
};

inline Stage* stage = nullptr;  // the display and mock of this process

// A home folder with its own data folder, a stand-in default browser that writes the addresses
// it is given to opened-urls.txt, and one quorvane process at a time. The home holds a suite file
// that keeps it on the single-process desktop, unless it is a first run (nothing set up: the
// first-run chooser opens).
enum class Home { Desktop, FirstRun, Existing /* a second process in the same home */ };

class Desktop {
public:
    explicit Desktop(std::string name, Home kind = Home::Desktop) : home_(artifacts() + "/" + name) {
        if (kind != Home::Existing) fs::remove_all(home_);
        fs::create_directories(home_ + "/.local/share/applications");
        fs::create_directories(home_ + "/.config");
        std::ofstream(home_ + "/.local/share/applications/qv-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\n"
            << "Exec=/bin/sh -c 'echo \"$1\" >> " << home_ << "/opened-urls.txt' sh %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(home_ + "/.config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=qv-test-browser.desktop\n"
            << "x-scheme-handler/http=qv-test-browser.desktop\n";
        if (kind == Home::Desktop) {
            fs::create_directories(suiteDir());
            std::ofstream(suiteDir() + "/suite.json") << "{\"connection\":{\"mode\":\"desktop\"}}\n";
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    ~Desktop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string dataDir() const { return home_ + "/.config/Quorvane"; }
    std::string suiteDir() const { return home_ + "/.config/QuorvaneSuite"; }
    pid_t pid() const { return pid_; }
    std::string home() const { return home_; }
    std::string log() const { return readAll(dataDir() + "/mail.log"); }

    // How a process is started: its arguments, environment beyond the home's, and its driver
    // socket ("{slug}" in the name gives each suite application its own).
    struct Launch {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string socket = "driver.sock";
    };

    // The environment of a process in this home.
    std::map<std::string, std::string> environment(const Launch& l) const {
        std::map<std::string, std::string> env{{"HOME", home_},
                                               {"XDG_CONFIG_HOME", home_ + "/.config"},
                                               {"XDG_DATA_HOME", home_ + "/.local/share"},
                                               {"DISPLAY", stage->display},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"QV_TEST_MODE", "1"},
                                               {"QV_DESKTOP_DRIVER", home_ + "/" + l.socket},
                                               // The fixtures' certificates come from the test CA.
                                               {"SSL_CERT_FILE", qv::testing::imapServer().caFile}};
        for (const auto& [k, v] : l.env) env[k] = v;
        return env;
    }

    void start() { start(Launch{}); }
    // Starts the process and waits until its window of that name exists.
    void start(const std::string& window) { start(Launch{}, "mail", window); }
    void start(const Launch& l, const std::string& slug = "mail", const std::string& window = "main") {
        std::string sock = l.socket;
        if (size_t at = sock.find("{slug}"); at != std::string::npos) sock.replace(at, 6, slug);
        ::unlink((home_ + "/" + sock).c_str());
        std::vector<std::string> argv;
        // QV_E2E_WRAP: a command put in front of the executable, to look at a start from outside
        // ("strace -D -f -o …"; a tracer that stays the executable's own process keeps pid() right).
        if (const char* wrap = std::getenv("QV_E2E_WRAP")) {
            std::istringstream words(wrap);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        argv.push_back(QV_EXE);
        argv.insert(argv.end(), l.args.begin(), l.args.end());
        pid_ = spawn(argv, environment(l), home_ + "/quorvane.out");
        attach(pid_, sock, window);
    }

    // Drives a process already running in this home through its driver socket.
    void attach(pid_t pid, const std::string& socketName, const std::string& window = "main") {
        pid_ = pid;
        socket_ = socketName;
        awaitWindow(window, 30s);
    }

    // (Re)connects to the driver socket, whichever process serves it now (a process that started
    // itself again serves a new one), until the window of that name exists.
    void awaitWindow(const std::string& window, std::chrono::milliseconds limit) {
        const std::string sock = home_ + "/" + socket_;
        const auto answered = [&] {
            if (fd_ < 0) connectDriver(sock);
            try {
                return fd_ >= 0 && cmd({{"op", "window"}, {"window", window}})["ok"] == true;
            } catch (const std::runtime_error&) {
                ::close(fd_);  // the driver went away: ask the next one
                fd_ = -1;
                return false;
            }
        };
        if (qv::testing::waitUntil(answered, limit)) return;
        throw std::runtime_error("the desktop's driver never answered; output: " + readAll(home_ + "/quorvane.out"));
    }

    // SIGTERM; the exit status.
    int stop() {
        ::close(fd_);
        fd_ = -1;
        ::kill(pid_, SIGTERM);
        const int st = waitExit(pid_, 40s);
        pid_ = -1;
        return st;
    }

    // The window that eval, waitFor, type, click and screenshot act on ("main" unless set).
    std::string target = "main";

    json cmd(json c) {
        if (target != "main" && !c.contains("window")) c["window"] = target;
        const std::string line = c.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) < 0) throw std::runtime_error("driver write failed");
        std::string buf;
        char chunk[65536];
        while (buf.empty() || buf.back() != '\n') {
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("driver closed");
            buf.append(chunk, static_cast<size_t>(n));
        }
        return json::parse(buf);
    }
    json eval(const std::string& js) {
        json r = cmd({{"op", "eval"}, {"js", js}});
        if (!r["ok"].get<bool>()) throw std::runtime_error("eval failed: " + r.dump() + " for " + js);
        return r["value"];
    }
    // Polls the page until the expression is truthy.
    void waitFor(const std::string& expr, std::chrono::milliseconds limit, const std::string& what) {
        const auto truthy = [&] {
            json r = cmd({{"op", "eval"}, {"js", "try { return !!(" + expr + "); } catch (e) { return false; }"}});
            return r["ok"].get<bool>() && r["value"] == true;
        };
        if (qv::testing::waitUntil(truthy, {.limit = limit, .every = 100ms})) return;
        throw std::runtime_error("timed out waiting for " + what + " (" + expr + "); page: " +
                                 eval("return location.href + ' ' + document.body.innerText.slice(0, 300)").dump());
    }
    void type(const std::string& selector, const std::string& text) {
        json r = cmd({{"op", "type"}, {"selector", selector}, {"text", text}});
        if (!r["ok"].get<bool>()) throw std::runtime_error("type " + selector + ": " + r.dump());
    }
    void click(const std::string& selector) {
        json r = cmd({{"op", "click"}, {"selector", selector}});
        if (!r["ok"].get<bool>()) throw std::runtime_error("click " + selector + ": " + r.dump());
    }
    std::string screenshot(const std::string& name) {
        const std::string path = artifacts() + "/" + name;
        json r = cmd({{"op", "screenshot"}, {"path", path}});
        if (!r["ok"].get<bool>()) throw std::runtime_error("screenshot: " + r.dump());
        return path;
    }
    json window() { return cmd({{"op", "window"}})["value"]; }
    // The named window's title, size, focus and address; null when there is no such window.
    json windowNamed(const std::string& name) {
        json r = cmd({{"op", "window"}, {"window", name}});
        return r["ok"] == true ? r["value"] : json();
    }

    // "Connect your mail server" with the fixtures' plain ports, then the sign-in.
    void connectAndSignIn(const qv::testing::MailUser& user) {
        waitFor("!document.getElementById('setup-panel').classList.contains('hidden')", 15s, "the mail-server panel");
        const auto imap = qv::testing::imapServer();
        const auto smtp = qv::testing::smtpServer();
        type("#imap-host", imap.host);
        type("#imap-port", std::to_string(imap.port));
        eval("document.getElementById('imap-tls').checked = false; return true;");
        type("#smtp-host", smtp.host);
        type("#smtp-port", std::to_string(smtp.plainPort));
        eval("document.getElementById('smtp-tls').checked = false; return true;");
        click("#setup-submit");
        waitFor("!document.getElementById('login-panel').classList.contains('hidden')", 15s, "the sign-in form");
        signIn(user);
    }
    void signIn(const qv::testing::MailUser& user) {
        type("#email", user.address);
        type("#password", user.password);
        click("#login-submit");
        waitFor("location.pathname.indexOf('/mailbox/') === 0 && document.getElementById('message-list')", 30s,
                "the inbox");
    }
    int rows() { return eval("return document.querySelectorAll('#message-list [data-message-id]').length").get<int>(); }

private:
    bool connectDriver(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    std::string home_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string socket_ = "driver.sock";  // the driver socket's name in the home
};

// Appends `count` messages over plain IMAP (flags such as "" or "\\Seen"; one extra header line).
inline void append(const qv::testing::MailUser& u, int count, const std::string& flags, const std::string& subject,
                   const std::string& fromName = "Sender", const std::string& header = "") {
    const auto imap = qv::testing::imapServer();
    pid_t p = spawn({"/usr/bin/python3", QV_E2E_DIR "/imap_append.py", imap.host, std::to_string(imap.port), u.address,
                     u.password, std::to_string(count), flags, subject, fromName, header});
    if (waitExit(p, 300s) != 0) throw std::runtime_error("appending " + std::to_string(count) + " messages failed");
}

// Waits until the mock has recorded `n` Notify calls in all; the calls.
inline std::vector<NotifyCall> waitNotifies(size_t n, std::chrono::milliseconds limit) {
    std::vector<NotifyCall> calls;
    (void)qv::testing::waitUntil([&] { return (calls = notifyCalls(*stage->bus)).size() >= n; },
                                 {.limit = limit, .every = 20ms});
    return calls;
}

// The web processes WebKit started for the process `parent` (its children of that name).
inline size_t webProcesses(pid_t parent) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "<pid> (<comm>) <state> <ppid> ...": the name may hold spaces, the last ")" ends it.
        const std::string stat = readAll("/proc/" + pid + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
        if (std::atol(stat.c_str() + close + 4) == parent) ++n;
    }
    return n;
}

// The children of `parent` that have ended and were never reaped (state Z), by name.
inline std::vector<std::string> defunctChildren(pid_t parent) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readAll("/proc/" + pid + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat[close + 2] == 'Z' && std::atol(stat.c_str() + close + 4) == parent)
            out.push_back(stat.substr(open + 1, close - open - 1) + " " + pid);
    }
    return out;
}

inline std::string base64urlDecode(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    gsize n = 0;
    guchar* raw = g_base64_decode(s.c_str(), &n);
    std::string out(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return out;
}

}  // namespace qv::desktop_e2e
