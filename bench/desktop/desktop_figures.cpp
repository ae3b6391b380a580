// Figures of the whole desktop, measured on the real executable under Xvfb with the notification
// daemon mock (the end-to-end harness): start to a painted sign-in page, delivery to Notify for
// 20 messages, a burst of 1,000 page events with a service call beside it, and the process's
// RSS with an open 10,000-message inbox (the web process apart); OpenCompose to the compose page
// painted; a 25 MiB attachment through the upload service from the page.
//
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/test/bench/desktop/desktop_figures [start|notify|burst|rss|compose|upload]...
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "e2e/desktop/harness.hpp"
#include "../percentile.hpp"

namespace {

using namespace qv::desktop_e2e;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using qv::bench::percentile;

// From the spawn to the sign-in page's first contentful paint as the page itself recorded it
// (Paint Timing, else the end of its load event), both on the wall clock.
void startToSignIn() {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        Desktop d("bench-start-" + std::to_string(i));
        const double t0 = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
        d.start();
        d.waitFor("document.readyState === 'complete' && document.getElementById('login-form')", 30s, "the sign-in page");
        json painted = d.eval(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "const nav = performance.getEntriesByType('navigation')[0];"
            "return {at: performance.timeOrigin + (p ? p.startTime : nav.loadEventEnd), fcp: !!p};");
        runs.push_back(painted["at"].get<double>() - t0);
        if (i == 0 && painted["fcp"] != true) std::printf("(no paint timing entry: the end of the load event is used)\n");
        d.stop();
    }
    std::printf("start -> sign-in page painted: median %.0f ms, max %.0f ms (5 starts)\n", percentile(runs, 0.5),
                percentile(runs, 1.0));
}

void signedIn(Desktop& d, const qv::testing::MailUser& u) {
    d.start();
    d.connectAndSignIn(u);
    const std::string settled =
        "(window.__qvSyncState = window.__qvSyncState || 'pending', "
        "fetch('/api/sync/status', {cache: 'no-store'}).then(r => r.json()).then(s => "
        "{ window.__qvSyncState = (!s.syncing && s.idleRunning) ? 'done' : 'busy'; }).catch(() => {}), "
        "window.__qvSyncState === 'done')";
    d.waitFor(settled, 600s, "the end of the full synchronisation");
}

// A second IMAP client idling on the same inbox: when it hears of a delivery is the server's
// own part of the delivery figure (the server may wait before it tells idling clients).
class IdleWatch {
public:
    explicit IdleWatch(const qv::testing::MailUser& u) {
        const auto imap = qv::testing::imapServer();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(imap.port));
        ::inet_pton(AF_INET, imap.host.c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("idle watch: connect");
        line();
        command("w1 LOGIN \"" + u.address + "\" \"" + u.password + "\"", "w1 ");
        command("w2 SELECT INBOX", "w2 ");
        send("w3 IDLE");
        if (line().rfind("+", 0) != 0) throw std::runtime_error("idle watch: no IDLE");
        reader_ = std::thread([this] {
            for (;;) {
                std::string l = line();
                if (l.empty()) return;
                if (l.find(" EXISTS") != std::string::npos) {
                    std::lock_guard lk(mu_);
                    heard_.push_back(Clock::now());
                }
            }
        });
    }
    ~IdleWatch() {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    // The first EXISTS heard after `since`, waiting up to `limit`.
    std::optional<Clock::time_point> heardAfter(Clock::time_point since, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            {
                std::lock_guard lk(mu_);
                for (auto t : heard_)
                    if (t >= since) return t;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

private:
    void send(const std::string& l) {
        const std::string out = l + "\r\n";
        if (::write(fd_, out.data(), out.size()) < 0) throw std::runtime_error("idle watch: write");
    }
    void command(const std::string& l, const std::string& tag) {
        send(l);
        for (std::string r = line(); r.rfind(tag, 0) != 0; r = line())
            if (r.empty()) throw std::runtime_error("idle watch: closed");
    }
    std::string line() {  // empty when the connection ends
        std::string out;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            out += c;
            if (c == '\n') return out;
        }
        return {};
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;  // guards heard_
    std::vector<Clock::time_point> heard_;
};

// Delivery to Notify, next to when an idling client of the same server hears of the message:
// the difference is the desktop's own part (wake, check, store, bridge, notification call).
void deliveryToNotify() {
    auto user = qv::testing::freshMailUser("benchnote");
    Desktop d("bench-notify");
    signedIn(d, user);
    std::this_thread::sleep_for(1s);
    IdleWatch watch(user);
    std::vector<double> runs, server, own;
    for (int i = 0; i < 20; ++i) {
        clearCalls(*stage->bus);
        append(user, 1, "", "Bench " + std::to_string(i), "Bench Sender");
        const auto appended = Clock::now();
        auto calls = waitNotifies(1, 10s);
        if (calls.empty()) throw std::runtime_error("no Notify for message " + std::to_string(i));
        const auto notified = Clock::now();
        runs.push_back(ms(notified - appended));
        if (auto heard = watch.heardAfter(appended, 10s)) {
            server.push_back(ms(*heard - appended));
            own.push_back(ms(notified - *heard));
        }
    }
    std::printf("delivery -> Notify (20 messages, from the APPEND's answer): median %.0f ms, p99 %.0f ms\n",
                percentile(runs, 0.5), percentile(runs, 0.99));
    if (!server.empty())
        std::printf("  of which the IMAP server until an idling client hears of it: median %.0f ms, p99 %.0f ms; "
                    "the desktop after that: median %.0f ms, p99 %.0f ms\n",
                    percentile(server, 0.5), percentile(server, 0.99), percentile(own, 0.5), percentile(own, 0.99));
    d.stop();
}

void burst() {
    auto user = qv::testing::freshMailUser("benchburst");
    Desktop d("bench-burst");
    signedIn(d, user);
    d.eval("window.__qvBurst = []; window.__qvRuntime.on('qv:bench', e => window.__qvBurst.push(e.data)); return true;");
    // The service call starts as the burst is queued; its answer time is read in the page.
    d.eval("window.__qvCall = null; setTimeout(() => { const t = performance.now();"
           "window.__qvRuntime.call('main.NotifyService.CheckAuthorization').then(() => {"
           "window.__qvCall = performance.now() - t; }); }, 0); window.__qvT0 = performance.now(); return true;");
    d.cmd({{"op", "burst"}, {"event", "qv:bench"}, {"count", 1000}});
    d.waitFor("window.__qvBurst.length === 1000 && window.__qvCall !== null", 30s, "the burst");
    json out = d.eval(
        "let inOrder = true; for (let i = 0; i < 1000; i++) if (window.__qvBurst[i] !== i) inOrder = false;"
        "return {inOrder, call: window.__qvCall, all: performance.now() - window.__qvT0};");
    std::printf("1,000 page events: in order %s, all delivered within %.0f ms; service call beside them %.1f ms\n",
                out["inOrder"] == true ? "yes" : "NO", out["all"].get<double>(), out["call"].get<double>());
    d.stop();
}

// The named lines of /proc/<pid>/status in kB (Threads as a count); -1 when missing.
std::map<std::string, long> procStatus(pid_t pid, const std::vector<std::string>& names) {
    std::map<std::string, long> out;
    for (const auto& n : names) out[n] = -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (auto it = out.find(line.substr(0, colon)); it != out.end()) it->second = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

void rss() {
    auto user = qv::testing::freshMailUser("benchrss");
    const auto t0 = Clock::now();
    append(user, 10000, "", "Inbox filler");
    std::printf("(appended 10,000 messages in %.0f s)\n", ms(Clock::now() - t0) / 1000);
    Desktop d("bench-rss");
    const auto s0 = Clock::now();
    signedIn(d, user);
    std::printf("(signed in and fully synchronised in %.0f s)\n", ms(Clock::now() - s0) / 1000);
    d.eval("location.reload(); return true;");
    std::this_thread::sleep_for(3s);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length > 0", 30s, "the inbox");
    std::this_thread::sleep_for(5s);
    auto st = procStatus(d.pid(), {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"});
    auto mb = [&](const char* n) { return static_cast<double>(st[n]) / 1024.0; };
    std::printf("RSS with an open 10,000-message inbox: %.1f MB (quorvane process; web process apart): "
                "%.1f MB anonymous, %.1f MB file-backed, %.1f MB shared memory; %ld threads\n",
                mb("VmRSS"), mb("RssAnon"), mb("RssFile"), mb("RssShmem"), st["Threads"]);
    d.stop();
}

// From the page's call to OpenCompose to the compose page's first contentful paint in its own
// window, both read on the wall clock in the pages (performance.timeOrigin): a new window each
// time (the last one closed itself), then the open window reused (its page reloaded).
void composeOpen() {
    auto user = qv::testing::freshMailUser("benchcompose");
    Desktop d("bench-compose");
    d.start();
    d.connectAndSignIn(user);
    d.waitFor("typeof window.qvDesktopOpenCompose === 'function'", 10s, "the bridge");
    const std::string painted =
        "const p = performance.getEntriesByName('first-contentful-paint')[0];"
        "return [performance.timeOrigin, performance.timeOrigin + p.startTime];";
    auto openOnce = [&](int i) {
        d.target = "main";
        const double t0 = d.eval("const t = performance.timeOrigin + performance.now();"
                                 "window.qvDesktopOpenCompose('/compose?bench=" + std::to_string(i) + "'); return t;")
                              .get<double>();
        const auto end = Clock::now() + 15s;
        while (Clock::now() < end && d.windowNamed("compose").is_null()) std::this_thread::sleep_for(5ms);
        d.target = "compose";
        d.waitFor("location.search === '?bench=" + std::to_string(i) +
                      "' && performance.getEntriesByName('first-contentful-paint').length > 0",
                  15s, "the compose page painted");
        json at = d.eval(painted);
        // The page's time origin splits the figure: the window and its web process until the
        // navigation starts, then the page's load and first paint.
        return std::pair(at[1].get<double>() - t0, at[0].get<double>() - t0);
    };
    std::vector<double> fresh, freshToNavigation, reused;
    for (int i = 0; i < 12; ++i) {
        const auto [ms, toNavigation] = openOnce(i);
        if (i > 0) {  // the first also loads the compose page's code for the first time
            fresh.push_back(ms);
            freshToNavigation.push_back(toNavigation);
        }
        reused.push_back(openOnce(100 + i).first);
        // Once the answer is back: a window closing under a pending evaluation loses its result.
        d.eval("setTimeout(() => window.qvDesktopCloseWindow(), 100); return true;");
        d.target = "main";
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end && !d.windowNamed("compose").is_null()) std::this_thread::sleep_for(20ms);
    }
    std::printf("OpenCompose -> compose page painted: new window median %.0f ms, max %.0f ms (11 opens); "
                "reused window median %.0f ms, max %.0f ms (12)\n",
                percentile(fresh, 0.5), percentile(fresh, 1.0), percentile(reused, 0.5), percentile(reused, 1.0));
    std::printf("  new window: until its page's navigation starts (window, web process) median %.0f ms\n",
                percentile(freshToNavigation, 0.5));
    d.stop();
}

// A 25 MiB file posted by the chat page's code path (a form with the file) in the window: the
// runtime reads and encodes it, the shell's UploadService posts it to the in-process server,
// whose chat upload route stores it; timed in the page from the fetch to its answer.
void upload25() {
    auto user = qv::testing::freshMailUser("benchupload");
    Desktop d("bench-upload");
    d.start();
    d.connectAndSignIn(user);
    d.eval("const n = 25 * 1024 * 1024, b = new Uint8Array(n);"
           "for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 11)) & 255;"
           "window.__qvFile = new File([b], 'report.pdf', {type: 'application/pdf'}); return true;");
    std::vector<double> runs;
    for (int i = 0; i < 8; ++i) {
        d.eval("window.__qvUp = null; const f = new FormData(); f.append('file', window.__qvFile, 'report.pdf');"
               "const t = performance.now();"
               "fetch('/api/chat/upload', {method: 'POST', body: f}).then(r => r.json().then(j => {"
               "window.__qvUp = {ms: performance.now() - t, status: r.status, body: j}; }))"
               ".catch(e => { window.__qvUp = {error: String(e)}; }); return true;");
        d.waitFor("window.__qvUp !== null", 60s, "the upload's answer");
        json up = d.eval("return window.__qvUp");
        if (up.value("status", 0) != 200 || !up["body"].contains("id"))
            throw std::runtime_error("the upload failed: " + up.dump());
        runs.push_back(up["ms"].get<double>());
    }
    std::printf("25 MiB attachment through Upload (page fetch -> stored -> answer): median %.0f ms, max %.0f ms (8)\n",
                percentile(runs, 0.5), percentile(runs, 1.0));
    // Its parts: the page reading and encoding the file as the runtime does, then the service
    // call alone (the call crossing into the shell, the post and the server's answer).
    std::vector<double> encode, call;
    for (int i = 0; i < 4; ++i) {
        d.eval("window.__qvUp = null; const t0 = performance.now();"
               "(typeof Uint8Array.prototype.toBase64 === 'function'"
               " ? window.__qvFile.arrayBuffer().then(a => new Uint8Array(a).toBase64())"
               " : new Promise(res => { const r = new FileReader();"
               "   r.onload = () => { const u = String(r.result); res(u.slice(u.lastIndexOf(',') + 1)); };"
               "   r.readAsDataURL(window.__qvFile); })).then(b64 => {"
               "const t1 = performance.now();"
               "return window.__qvRuntime.call('main.UploadService.Upload', '/api/chat/upload',"
               "[{field: 'file', name: 'report.pdf', type: 'application/pdf', dataB64: b64}], {}).then(a => {"
               "window.__qvUp = {encode: t1 - t0, call: performance.now() - t1, status: a.status}; }); })"
               ".catch(e => { window.__qvUp = {error: String(e)}; }); return true;");
        d.waitFor("window.__qvUp !== null", 60s, "the upload's answer");
        json up = d.eval("return window.__qvUp");
        if (up.value("status", 0) != 200) throw std::runtime_error("the upload failed: " + up.dump());
        encode.push_back(up["encode"].get<double>());
        call.push_back(up["call"].get<double>());
    }
    std::printf("  of which the page's read and encoding: median %.0f ms; the service call: median %.0f ms (4)\n",
                percentile(encode, 0.5), percentile(call, 0.5));
    d.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty()) what = {"start", "notify", "burst", "rss", "compose", "upload"};
    stage = new Stage;
    try {
        stage->SetUp();
        for (const auto& w : what) {
            if (w == "start") startToSignIn();
            else if (w == "notify") deliveryToNotify();
            else if (w == "burst") burst();
            else if (w == "rss") rss();
            else if (w == "compose") composeOpen();
            else if (w == "upload") upload25();
        }
    } catch (const std::exception& e) {
        std::cerr << "desktop_figures: " << e.what() << "\n";
        stage->TearDown();
        return 1;
    }
    stage->TearDown();
    return 0;
}
